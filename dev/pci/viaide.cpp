// The VIA south bridges' IDE and SATA functions, and the AMD and NVIDIA
// functions that copied VIA's timing registers.  VIA parallel-ATA chips
// are told apart by the ISA bridge beside them, whose product and revision
// say how fast Ultra-DMA may run; the timing block sits at a base that
// differs by vendor and is saved across suspend.  The SATA functions keep
// their PHY registers in base address register 0x24; the VT6421 maps
// every window itself and adds a parallel channel to its two SATA ones.

#include "arch/cats/pciide_machdep.h"
#include "dev/ata/satavar.h"
#include "dev/pci/pciide_apollo_reg.h"
#include "dev/pci/pciidevar.h"
#include "lib/libkern/kassert.h"
#include "sys/malloc.h"
#include "sys/pmf.h"
#include "sys/proplib.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

constexpr pcireg_t kVendorVia = 0x1106;
constexpr pcireg_t kVendorAmd = 0x1022;
constexpr pcireg_t kVendorNvidia = 0x10de;

constexpr pcireg_t kProductVt6410 = 0x3164;
constexpr pcireg_t kProductVx900 = 0x9001;
constexpr pcireg_t kProductAmd756 = 0x7409;
constexpr int kAmd756MwdmaRev = 4;  // below it multiword DMA is broken

// The parallel chips carry no name because via_chip_map prints one itself, worked out from the ISA
// bridge. The function in each row does the mapping for that chip. The all-zero row closes the
// table, so new rows belong above it.
const struct pciide_product_desc pciide_via_products[] = {
    {0x1571, 0, nullptr, via_chip_map},
    {0x0571, 0, nullptr, via_chip_map},
    {0x0581, 0, nullptr, via_chip_map},
    {0x5324, 0, nullptr, via_chip_map},
    {0x9001, 0, nullptr, via_chip_map},
    {0x3164, 0, nullptr, via_chip_map},
    {0x3249, 0, "VIA Technologies VT6421 Serial ATA RAID Controller", via_sata_chip_map_new},
    {0x3149, 0, "VIA Technologies VT8237 SATA Controller", via_sata_chip_map_7},
    {0x0591, 0, "VIA Technologies VT8237A SATA Controller", via_sata_chip_map_7},
    {0x5337, 0, "VIA Technologies VT8237A (5337) SATA Controller", via_sata_chip_map_7},
    {0x3349, 0, "VIA Technologies VT8237R SATA Controller", via_sata_chip_map_7},
    {0x5372, 0, "VIA Technologies VT8237S SATA Controller", via_sata_chip_map_7},
    {0, 0, nullptr, nullptr},
};

const struct pciide_product_desc pciide_amd_products[] = {
    {0x7409, 0, "AMD AMD756 IDE Controller", via_chip_map},
    {0x7411, 0, "AMD AMD766 IDE Controller", via_chip_map},
    {0x7441, 0, "AMD AMD768 IDE Controller", via_chip_map},
    {0x7469, 0, "AMD AMD8111 IDE Controller", via_chip_map},
    {0x209a, 0, "AMD CS5536 IDE Controller", via_chip_map},
    {0, 0, nullptr, nullptr},
};

const struct pciide_product_desc pciide_nvidia_products[] = {
    {0x01bc, 0, "NVIDIA nForce IDE Controller", via_chip_map},
    {0x0065, 0, "NVIDIA nForce2 IDE Controller", via_chip_map},
    {0x0085, 0, "NVIDIA nForce2 Ultra 400 IDE Controller", via_chip_map},
    {0x008e, 0, "NVIDIA nForce2 Ultra 400 Serial ATA Controller", via_sata_chip_map_6},
    {0x00d5, 0, "NVIDIA nForce3 IDE Controller", via_chip_map},
    {0x00e5, 0, "NVIDIA nForce3 250 IDE Controller", via_chip_map},
    {0x00e3, 0, "NVIDIA nForce3 250 Serial ATA Controller", via_sata_chip_map_6},
    {0x00ee, 0, "NVIDIA nForce3 250 Serial ATA Controller", via_sata_chip_map_6},
    {0x0053, 0, "NVIDIA nForce4 IDE Controller", via_chip_map},
    {0x0054, 0, "NVIDIA nForce4 Serial ATA Controller", via_sata_chip_map_6},
    {0x0055, 0, "NVIDIA nForce4 Serial ATA Controller", via_sata_chip_map_6},
    {0x0265, 0, "NVIDIA nForce430 IDE Controller", via_chip_map},
    {0x0266, 0, "NVIDIA nForce430 Serial ATA Controller", via_sata_chip_map_6},
    {0x0267, 0, "NVIDIA nForce430 Serial ATA Controller", via_sata_chip_map_6},
    {0x0035, 0, "NVIDIA MCP04 IDE Controller", via_chip_map},
    {0x0036, 0, "NVIDIA MCP04 Serial ATA Controller", via_sata_chip_map_6},
    {0x003e, 0, "NVIDIA MCP04 Serial ATA Controller", via_sata_chip_map_6},
    {0x036e, 0, "NVIDIA MCP55 IDE Controller", via_chip_map},
    {0x037e, 0, "NVIDIA MCP55 Serial ATA Controller", via_sata_chip_map_6},
    {0x037f, 0, "NVIDIA MCP55 Serial ATA Controller", via_sata_chip_map_6},
    {0x03ec, 0, "NVIDIA MCP61 IDE Controller", via_chip_map},
    {0x03e7, 0, "NVIDIA MCP61 Serial ATA Controller", via_sata_chip_map_6},
    {0x03f6, 0, "NVIDIA MCP61 Serial ATA Controller", via_sata_chip_map_6},
    {0x03f7, 0, "NVIDIA MCP61 Serial ATA Controller", via_sata_chip_map_6},
    {0x0448, 0, "NVIDIA MCP65 IDE Controller", via_chip_map},
    {0x045c, 0, "NVIDIA MCP65 Serial ATA Controller", via_sata_chip_map_6},
    {0x045d, 0, "NVIDIA MCP65 Serial ATA Controller", via_sata_chip_map_6},
    {0x045e, 0, "NVIDIA MCP65 Serial ATA Controller", via_sata_chip_map_6},
    {0x045f, 0, "NVIDIA MCP65 Serial ATA Controller", via_sata_chip_map_6},
    {0x056c, 0, "NVIDIA MCP73 IDE Controller", via_chip_map},
    {0x0759, 0, "NVIDIA MCP77 IDE Controller", via_chip_map},
    {0x0560, 0, "NVIDIA MCP67 IDE Controller", via_chip_map},
    {0x0550, 0, "NVIDIA MCP67 Serial ATA Controller", via_sata_chip_map_6},
    {0x0551, 0, "NVIDIA MCP67 Serial ATA Controller", via_sata_chip_map_6},
    {0x0552, 0, "NVIDIA MCP67 Serial ATA Controller", via_sata_chip_map_6},
    {0x0553, 0, "NVIDIA MCP67 Serial ATA Controller", via_sata_chip_map_6},
    {0, 0, nullptr, nullptr},
};
// The 1 is the closing all-zero row. Adding or removing a chip means changing the 36 as well, or
// the build stops here.
static_assert(sizeof pciide_nvidia_products / sizeof pciide_nvidia_products[0] == 36 + 1);

// The VIA chips by the ISA bridge beside them; a row with a threshold
// revision has a slower variant below it.
struct via_bridge_row {
    // Compared with the product half of the bridge's ID register, not with that of the IDE
    // function.
    pcireg_t product;
    int rev;  // 0: any revision
    const char* model;
    const char* fast;
    uint8_t fast_cap;
    const char* slow;  // below rev
    uint8_t slow_cap;
};
// The caps are the highest Ultra-DMA mode: 2 for ATA33, 4 for ATA66, 5 for ATA100 and 6 for
// ATA133, with 0 for none. A null slow text marks a row without a slower variant, and such a row
// ignores the revision.
constexpr via_bridge_row via_bridges[] = {
    {0x0586, 0x02, "VT82C586 (Apollo VP) ", "ATA33 controller\n", 2, "controller\n", 0},
    {0x0596, 0x12, "VT82C596A (Apollo Pro) ", "ATA66 controller\n", 4, "ATA33 controller\n", 2},
    {0x0686, 0x40, "VT82C686A (Apollo KX133) ", "ATA100 controller\n", 5, "ATA66 controller\n", 4},
    {0x8231, 0, "", "VT8231 ATA100 controller\n", 5, nullptr, 0},
    {0x3074, 0, "", "VT8233 ATA100 controller\n", 5, nullptr, 0},
    {0x3147, 0, "", "VT8233A ATA133 controller\n", 6, nullptr, 0},
    {0x3177, 0, "", "VT8235 ATA133 controller\n", 6, nullptr, 0},
    {0x3227, 0, "", "VT8237 ATA133 controller\n", 6, nullptr, 0},
    {0x3337, 0, "", "VT8237A ATA133 controller\n", 6, nullptr, 0},
    {0x8324, 0, "", "CX700 ATA133 controller\n", 6, nullptr, 0},
    {0x3287, 0, "", "VT8251 ATA133 controller\n", 6, nullptr, 0},
};

constexpr const char kUnknownVia[] = "unknown VIA ATA controller\n";

device_t sc_dev(const struct pciide_softc* sc) { return sc->sc_wdcdev.ata.dev; }

bool is_raid(const struct pci_attach_info* pa) {
    return PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_RAID;
}

// Marks the controller's native interrupt as taken, so that mapping a
// native channel establishes none: its interrupt is the legacy one.
int compat_native_placeholder;

// The controller's SATA window: 0 when mapped.
int map_sata_window(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    // Accepts a 32-bit memory or an I/O register and refuses other types, 64-bit memory included.
    // The tag and handle left in the softc are what map_sata_regs cuts its pieces from, so this
    // has to succeed first.
    device_t dev = sc_dev(sc);
    const pcireg_t maptype = pci_mapreg_type(pa->pai_pc, pa->pai_tag, VIA_SATA_REG_BAR);
    if (maptype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT)) {
        const pcireg_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
        // A memory window does not answer while memory decoding is off in the command register. It
        // is switched on only when the attach flags say that memory space may be used on this bus.
        if ((csr & PCI_COMMAND_MEM_ENABLE) == 0 && (pa->pai_flags & PCIF_MEM) != 0)
            pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr | PCI_COMMAND_MEM_ENABLE);
    } else if (maptype != PCI_MAPREG_TYPE_IO) {
        aprint_error_dev(dev, "couldn't map sata regs, unsupported maptype (0x%x)\n", (unsigned)maptype);
        return 1;
    }
    if (pci_mapreg_map(pa, VIA_SATA_REG_BAR, maptype, 0, &sc->sc_ba5_st, &sc->sc_ba5_sh, nullptr,
                       &sc->sc_ba5_ss) != 0) {
        sc->sc_ba5_ss = 0;
        aprint_error_dev(dev, "couldn't map sata regs\n");
        return 1;
    }
    return 0;
}

// Channel chan's SStatus, SError and SControl in the SATA window; 0 when
// all three are there.
int map_sata_regs(struct pciide_softc* sc, int chan, int shift) {
    device_t dev = sc_dev(sc);
    struct wdc_channel_regs* wdr = &sc->sc_wdcdev.regs[chan];
    // Each channel's registers begin at its number shifted left by the chip's own shift: with a
    // shift of 6, channel 1 starts at 0x40 and channel 2 at 0x80.
    const bus_size_t base = static_cast<bus_size_t>(chan) << shift;
    wdr->sata_iot = sc->sc_ba5_st;
    wdr->sata_baseioh = sc->sc_ba5_sh;
    if (bus_space_subregion(wdr->sata_iot, wdr->sata_baseioh, base + VIA_SATA_SSTATUS, 4, &wdr->sata_status) != 0) {
        aprint_error_dev(dev, "couldn't map channel %d sata_status regs\n", chan);
        return 1;
    }
    if (bus_space_subregion(wdr->sata_iot, wdr->sata_baseioh, base + VIA_SATA_SERROR, 4, &wdr->sata_error) != 0) {
        aprint_error_dev(dev, "couldn't map channel %d sata_error regs\n", chan);
        return 1;
    }
    if (bus_space_subregion(wdr->sata_iot, wdr->sata_baseioh, base + VIA_SATA_SCONTROL, 4, &wdr->sata_control) !=
        0) {
        aprint_error_dev(dev, "couldn't map channel %d sata_control regs\n", chan);
        return 1;
    }
    return 0;
}

// Shared by the two-channel SATA chips, which differ here only in the spacing of their PHY
// registers, passed as shift. A chip that cannot be enabled, or whose SATA window cannot be
// mapped, ends up with no channels; a channel that fails by itself is skipped and the other still
// tried.
void via_sata_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa, int shift) {
    struct ata_controller* atac = &sc->sc_wdcdev.ata;

    if (!pciide_chipen(sc, pa)) return;

    pciide_mapreg_dma_verbose(sc, pa);
    // sc_dma_ok is settled by the DMA mapping just above, so the DMA capabilities can be claimed
    // only after that call.
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    atac->set_modes = sata_setup_channel;
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->udma_cap = 6;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    atac->cap |= ACAP_DATA16 | ACAP_DATA32;
    if (is_raid(pa)) atac->cap |= ACAP_RAID;
    wdc_allocate_regs(&sc->sc_wdcdev);

    if (map_sata_window(sc, pa) != 0) return;

    pcireg_t interface = PCI_INTERFACE(pa->pai_class);
    // An interface byte of 0 would read as two legacy channels without bus mastering. The
    // controller is taken instead to have both channels in native mode with bus-master DMA.
    if (interface == 0) {
        if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE) kern::printf("via_sata_chip_map interface == 0\n");
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    }

    atac->probe = wdc_sataprobe;
    // A SATA link carries one drive, so there is no second drive to look for on a channel, unlike
    // the parallel case in via_chip_map.
    sc->sc_wdcdev.maxdrives = 1;
    for (int chan = 0; chan < atac->nchannels; chan++) {
        struct pciide_channel* cp = &sc->pciide_channels[chan];
        if (pciide_chansetup(sc, chan, interface) == 0) continue;
        if (map_sata_regs(sc, chan, shift) != 0) continue;
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

// The cycle value of the drive's Ultra-DMA mode; a mode beyond the table
// (configuration flags can ask for one) runs at the table's fastest.
template <size_t N>
uint8_t udma_cycle(const uint8_t (&tab)[N], struct ata_drive* drvp) {
    // The clamped mode is stored back in the drive, so the recorded mode agrees with the timing
    // programmed. With a five-entry table, mode 6 becomes 4 and the last entry is returned.
    if (drvp->udma_mode >= N) drvp->udma_mode = N - 1;
    return tab[drvp->udma_mode];
}

// The VT6421 has no names for its channels: they go by number.
constexpr const char* kVt6421ChannelNames[VT6421_NCHANNELS] = {"0", "1", "2"};

}  // namespace

// ---- Identification.

const struct pciide_product_desc* viaide_lookup(pcireg_t id) {
    // The vendor picks the table, since product numbers are unique only within one vendor. A null
    // result, for an unknown vendor or product, makes viaide_match refuse the device.
    switch (PCI_VENDOR(id)) {
    case kVendorNvidia: return pciide_lookup_product(id, pciide_nvidia_products);
    case kVendorVia: return pciide_lookup_product(id, pciide_via_products);
    case kVendorAmd: return pciide_lookup_product(id, pciide_amd_products);
    default: return nullptr;
    }
}

// Predicate that via_chip_map gives to pci_find_device: it accepts an ISA bridge made by VIA,
// whatever its product, and leaves telling the models apart to via_bridge_udma_cap.
int via_pcib_match(const struct pci_attach_info* pa) {
    return PCI_CLASS(pa->pai_class) == PCI_CLASS_BRIDGE && PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_BRIDGE_ISA &&
           PCI_VENDOR(pa->pai_id) == kVendorVia;
}

// Returns the highest Ultra-DMA mode for the bridge and sets both strings on every path, so the
// caller can print them unchecked. Product 0x0686 at revision 0x22 is below its threshold of 0x40
// and gets 4; at 0x40 it gets 5. An unlisted bridge gets 0, for which via_chip_map does not claim
// Ultra-DMA.
uint8_t via_bridge_udma_cap(pcireg_t bridge_id, int rev, const char** model, const char** text) {
    for (const via_bridge_row& r : via_bridges) {
        if (PCI_PRODUCT(bridge_id) != r.product) continue;
        const bool fast = r.slow == nullptr || rev >= r.rev;
        *model = r.model;
        *text = fast ? r.fast : r.slow;
        return fast ? r.fast_cap : r.slow_cap;
    }
    *model = "";
    *text = kUnknownVia;
    return 0;
}

int viaide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    // Autoconfiguration gives a device to the driver with the highest match value, so 2 beats a
    // generic driver that answers 1.
    return viaide_lookup(pa->pai_id) != nullptr ? 2 : 0;
}

bool viaide_suspend(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pciide_softc*>(device_private(dv));
    // The slot numbers are a contract with viaide_resume, which writes each value back to the
    // register it came from. A register added here needs the same slot there.
    sc->sc_pm_reg[0] = pci_conf_read(sc->sc_pc, sc->sc_tag, APO_IDECONF(sc));
    sc->sc_pm_reg[1] = pci_conf_read(sc->sc_pc, sc->sc_tag, APO_DATATIM(sc));
    sc->sc_pm_reg[2] = pci_conf_read(sc->sc_pc, sc->sc_tag, APO_CTLMISC(sc));
    sc->sc_pm_reg[3] = pci_conf_read(sc->sc_pc, sc->sc_tag, APO_MISCTIM(sc));
    return true;
}

bool viaide_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pciide_softc*>(device_private(dv));
    pci_conf_write(sc->sc_pc, sc->sc_tag, APO_IDECONF(sc), sc->sc_pm_reg[0]);
    pci_conf_write(sc->sc_pc, sc->sc_tag, APO_DATATIM(sc), sc->sc_pm_reg[1]);
    pci_conf_write(sc->sc_pc, sc->sc_tag, APO_CTLMISC(sc), sc->sc_pm_reg[2]);
    pci_conf_write(sc->sc_pc, sc->sc_tag, APO_MISCTIM(sc), sc->sc_pm_reg[3]);
    return true;
}

void viaide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // Set before anything else because the mapping functions reach the device through sc_dev(),
    // for their messages and for its properties.
    sc->sc_wdcdev.ata.dev = self;
    const struct pciide_product_desc* pp = viaide_lookup(pa->pai_id);
    // viaide_match accepted the device through this same lookup, so a null row here would mean
    // that the two no longer agree.
    KASSERT(pp != nullptr);
    pciide_common_attach(sc, pa, pp);
    if (!pmf_device_register1(self, viaide_suspend, viaide_resume, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

struct cfattach viaide_ca = {
    "viaide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, viaide_match, viaide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

// ---- Parallel ATA.

void via_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    // Works in a fixed order: enable the chip, find its Ultra-DMA limit and timing register base
    // from the vendor, map the DMA registers, publish the capabilities, then map and attach each
    // channel. The register base has to be chosen before the first APO_* access, as those offsets
    // depend on it.
    device_t dev = sc_dev(sc);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    pci_chipset_tag_t pc = sc->sc_pc;
    pcitag_t tag = sc->sc_tag;

    if (!pciide_chipen(sc, pa)) return;
    pcireg_t interface = PCI_INTERFACE(pci_conf_read(pc, tag, PCI_CLASS_REG));

    const pcireg_t product = PCI_PRODUCT(pa->pai_id);
    switch (PCI_VENDOR(pa->pai_id)) {
    case kVendorVia:
        if (product == kProductVt6410) {
            aprint_normal_dev(dev, "VIA Technologies VT6410 IDE controller\n");
            atac->udma_cap = 6;
            // Whatever the class register says, both channels of this chip are handled as native
            // PCI ones with bus mastering.
            interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
        } else if (product == kProductVx900) {
            aprint_normal_dev(dev, "VIA Technologies VX900 ATA133 controller\n");
            atac->udma_cap = 6;
        } else {
            struct pci_attach_info pcib{};
            // The IDE function's own ID does not tell how fast the chip is, so the speed comes
            // from the ISA bridge in the same machine. If none is found, the cap of 0 leaves only
            // PIO and multiword DMA.
            if (pci_find_device(&pcib, via_pcib_match) == 0) {
                aprint_normal_dev(dev, "%s", kUnknownVia);
                atac->udma_cap = 0;
            } else {
                const char* model;
                const char* text;
                atac->udma_cap = via_bridge_udma_cap(pcib.pai_id, PCI_REVISION(pcib.pai_class), &model, &text);
                aprint_normal_dev(dev, "VIA Technologies ");
                aprint_normal("%s%s", model, text);
            }
        }
        sc->sc_apo_regbase = APO_VIA_REGBASE;
        break;
    case kVendorAmd:
        switch (product) {
        case 0x7469: atac->udma_cap = 6; break;
        case 0x7411:
        case 0x7441:
        case 0x209a: atac->udma_cap = 5; break;
        // Only the 0x7409 entry of the AMD table arrives here. A newly added AMD product would
        // too, and be held to mode 4, unless it gets a case of its own.
        default: atac->udma_cap = 4; break;
        }
        sc->sc_apo_regbase = APO_AMD_REGBASE;
        break;
    case kVendorNvidia:
        atac->udma_cap = product == 0x01bc ? 5 : 6;
        sc->sc_apo_regbase = APO_NVIDIA_REGBASE;
        break;
    default: panic("via_chip_map: unknown vendor");
    }

    pciide_mapreg_dma_verbose(sc, pa);

    // A plain assignment that drops earlier capability bits, so the DMA, Ultra-DMA and RAID bits
    // must be added after it.
    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        // Kept apart from ACAP_DMA because an old or unknown VIA bridge gives a cap of 0.
        // via_setup_channel then puts DMA drives on multiword timing instead.
        if (atac->udma_cap > 0) atac->cap |= ACAP_UDMA;
    }
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->set_modes = via_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    if (is_raid(pa)) atac->cap |= ACAP_RAID;
    wdc_allocate_regs(&sc->sc_wdcdev);

    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("via_chip_map: old APO_IDECONF=0x%x, APO_CTLMISC=0x%x, APO_DATATIM=0x%x, APO_UDMA=0x%x\n",
                     (unsigned)pci_conf_read(pc, tag, APO_IDECONF(sc)),
                     (unsigned)pci_conf_read(pc, tag, APO_CTLMISC(sc)),
                     (unsigned)pci_conf_read(pc, tag, APO_DATATIM(sc)), (unsigned)pci_conf_read(pc, tag, APO_UDMA(sc)));

    bool compat_irq = false;
    // True only if the property is present and also set to true; a property set to false counts
    // the same as none.
    const bool has_prop =
        prop_dictionary_get_bool(device_properties(dev), "use-compat-native-irq", &compat_irq) && compat_irq;
    const pcireg_t ideconf = pci_conf_read(pc, tag, APO_IDECONF(sc));
    for (int chan = 0; chan < atac->nchannels; chan++) {
        struct pciide_channel* cp = &sc->pciide_channels[chan];
        struct ata_channel* chp = &cp->ata_channel;
        if (pciide_chansetup(sc, chan, interface) == 0) continue;
        // The chip has its own enable bit for each channel, separate from the interface byte. A
        // channel switched off there is reported as ignored and never reaches wdcattach.
        if ((ideconf & APO_IDECONF_EN(chan)) == 0) {
            pciide_channel_ignored(sc, cp);
            continue;
        }
        // A clear bit means that the channel sits at the legacy ports with a legacy interrupt. The
        // interrupt is hooked up only if mapping the registers did not disable the channel.
        if ((interface & PCIIDE_INTERFACE_PCI(chan)) == 0) {
            pciide_mapregs_compat(pa, cp, chan);
            if ((chp->flags & CHF_DISABLED) == 0) pciide_map_compat_intr(pa, cp, chan);
        } else if (!has_prop) {
            pciide_mapregs_native(pa, cp, pciide_pci_intr);
        } else {
            // The board wires native channels to the legacy interrupts.
            if (sc->sc_pci_ih == nullptr) sc->sc_pci_ih = &compat_native_placeholder;
            pciide_mapregs_native(pa, cp, nullptr);
            // The registers are native but the interrupt is not, so the channel is marked as a
            // compatibility one and gets its own handler below, which is passed the channel and
            // not the controller.
            cp->compat = 1;
            cp->ih = nullptr;
            if ((chp->flags & CHF_DISABLED) == 0) {
                cp->ih = pciide_machdep_compat_intr_establish(dev, pa, chan, pciide_compat_intr, cp);
                if (cp->ih == nullptr) {
                    aprint_error_dev(dev, "no compatibility interrupt for use by %s channel\n", cp->name);
                    chp->flags |= CHF_DISABLED;
                }
            }
            // Replaces the placeholder with the real handle, so the softc does not go on pointing
            // at a dummy integer. If this channel got no handle the field returns to null, and the
            // next native channel puts the placeholder in again.
            sc->sc_pci_ih = cp->ih;
        }
        wdcattach(chp);
    }
}

// Works out the timing of both drives on a channel in local copies of two configuration registers
// and writes each back once at the end. Along the way it lowers the drives' recorded modes to what
// was really programmed.
void via_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    pci_chipset_tag_t pc = sc->sc_pc;
    pcitag_t tag = sc->sc_tag;
    const int chan = chp->channel;
    const pcireg_t vendor = PCI_VENDOR(sc->sc_pci_id);
    uint8_t idedma_ctl = 0;

    const int rev = PCI_REVISION(pci_conf_read(pc, tag, PCI_CLASS_REG));
    // Both registers hold the timing of both channels. Only this channel's bits are cleared, so
    // the other channel keeps its setting, and a drive that is absent contributes no bits.
    uint32_t datatim = pci_conf_read(pc, tag, APO_DATATIM(sc)) & ~APO_CHAN_MASK(chan);
    uint32_t udmatim = pci_conf_read(pc, tag, APO_UDMA(sc)) & ~APO_CHAN_MASK(chan);

    pciide_channel_dma_setup(cp);

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        int mode;
        // A drive with neither DMA flag needs only its PIO timing; its DMA bit in idedma_ctl stays
        // clear.
        if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) == 0) {
            mode = drvp->pio_mode;
        } else if ((atac->cap & ACAP_UDMA) && (drvp->drive_flags & DRVF_UDMA)) {
            // Each branch leaves at most one DMA kind flagged on the drive: here multiword DMA is
            // dropped, and in the branch below Ultra-DMA is.
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            udmatim |= APO_UDMA_EN(chan, drive);
            uint8_t cycle;
            if (vendor == kVendorVia) {
                // VIA's cycle values are relative to the clock of each chip generation, so the
                // table follows the cap. Only the ATA66 parts also need the channel's 66 MHz clock
                // bit. A cap of 2 takes the default case.
                switch (atac->udma_cap) {
                case 6: cycle = udma_cycle(via_udma133_tim, drvp); break;
                case 5: cycle = udma_cycle(via_udma100_tim, drvp); break;
                case 4:
                    cycle = udma_cycle(via_udma66_tim, drvp);
                    udmatim |= APO_UDMA_CLK66(chan);
                    break;
                default: cycle = udma_cycle(via_udma33_tim, drvp); break;
                }
            } else {
                // AMD and NVIDIA functions share a single table for all their speeds.
                cycle = udma_cycle(amd7x6_udma_tim, drvp);
            }
            udmatim |= APO_UDMA_TIME(chan, drive, cycle);
            mode = drvp->pio_mode;
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else {
            pciide_clear_drive_flags(drvp, DRVF_UDMA);
            if (vendor == kVendorAmd && PCI_PRODUCT(sc->sc_pci_id) == kProductAmd756 && rev < kAmd756MwdmaRev) {
                aprint_normal("%s:%d:%d: multi-word DMA disabled due to chip revision\n",
                              device_xname(sc_dev(sc)), chan, drive);
                pciide_clear_drive_flags(drvp, DRVF_DMA);
                mode = drvp->pio_mode;
            } else {
                // One data timing must suit both kinds of transfer, so the slower one decides,
                // counting multiword mode n as equal to PIO mode n + 2. PIO 4 with DMA 1 gives 3;
                // PIO 4 with DMA 2 gives 4.
                mode = drvp->pio_mode < drvp->dma_mode + 2 ? drvp->pio_mode : drvp->dma_mode + 2;
                idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
            }
        }
        // PIO and multiword DMA share the drive's data timing.  Modes set
        // by configuration flags may lie beyond what the chip can time.
        if (mode >= (int)sizeof apollo_pio_set) mode = sizeof apollo_pio_set - 1;
        // Modes 0 to 2 all run with the timing of mode 0, and the drive's records are lowered to
        // match. Above that both are derived from the result: mode 3 is stored as PIO 3 and DMA 1,
        // mode 4 as PIO 4 and DMA 2.
        if (mode <= 2) {
            drvp->pio_mode = 0;
            drvp->dma_mode = 0;
            mode = 0;
        } else {
            drvp->pio_mode = mode;
            drvp->dma_mode = mode - 2;
        }
        datatim |= APO_DATATIM_PULSE(chan, drive, apollo_pio_set[mode]) |
                   APO_DATATIM_RECOV(chan, drive, apollo_pio_rec[mode]);
    }
    // Gathers the DMA bits of both drives into one write, which is left out when no drive on the
    // channel uses DMA.
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
    pci_conf_write(pc, tag, APO_DATATIM(sc), datatim);
    pci_conf_write(pc, tag, APO_UDMA(sc), udmatim);
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("via_chip_map: APO_DATATIM=0x%x, APO_UDMA=0x%x\n",
                     (unsigned)pci_conf_read(pc, tag, APO_DATATIM(sc)), (unsigned)pci_conf_read(pc, tag, APO_UDMA(sc)));
}

// ---- SATA.

void via_sata_chip_map_6(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    via_sata_chip_map(sc, pa, VIA_SATA_SHIFT_NVIDIA);
}

void via_sata_chip_map_7(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    via_sata_chip_map(sc, pa, VIA_SATA_SHIFT_VT8237);
}

// Does by hand what the other SATA chips leave to the shared pciide helpers, because here each
// channel has a base address register of its own. The order is SATA window, DMA window,
// capabilities, one interrupt, then the channels. Without the SATA window or the interrupt no
// channel is attached, while losing DMA only means going on without it.
void via_sata_chip_map_new(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc_dev(sc);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;

    if (!pciide_chipen(sc, pa)) return;
    sc->sc_apo_regbase = APO_VIA_VT6421_REGBASE;

    if (pci_mapreg_map(pa, VIA_SATA_REG_BAR, PCI_MAPREG_TYPE_IO, 0, &sc->sc_ba5_st, &sc->sc_ba5_sh, nullptr,
                       &sc->sc_ba5_ss) != 0) {
        sc->sc_ba5_ss = 0;
        aprint_error_dev(dev, "couldn't map SATA regs\n");
        return;
    }

    aprint_verbose_dev(dev, "bus-master DMA support present");
    // DMA counts as off until its window is mapped. The configuration flag or a failed subregion
    // below can still turn it off again, so the capabilities are not set until after all of them.
    sc->sc_dma_ok = 0;
    if (pci_mapreg_map(pa, VT6421_DMA_BAR, PCI_MAPREG_TYPE_IO, 0, &sc->sc_dma_iot, &sc->sc_dma_ioh, nullptr,
                       &sc->sc_dma_ios) != 0) {
        sc->sc_dma_ios = 0;
        aprint_verbose(", but unused (couldn't map registers)");
    } else {
        sc->sc_dmat = pa->pai_dmat;
        sc->sc_dma_ok = 1;
        sc->sc_wdcdev.dma_arg = sc;
        sc->sc_wdcdev.dma_init = pciide_dma_init;
        sc->sc_wdcdev.dma_start = pciide_dma_start;
        sc->sc_wdcdev.dma_finish = pciide_dma_finish;
        const struct cfdata* cf = device_cfdata(dev);
        if (cf != nullptr && (cf->cf_flags & PCIIDE_OPTIONS_NODMA)) {
            aprint_verbose(", but unused (forced off by config file)");
            sc->sc_dma_ok = 0;
        }
    }
    if (sc->sc_dma_ok) {
        // The sc_dma_ok test in the loop condition matters: the break below leaves only the inner
        // loop, and clearing the flag ends this one.
        for (int chan = 0; chan < PCIIDE_MAX_CHANNELS && sc->sc_dma_ok; chan++) {
            struct pciide_channel* cp = &sc->pciide_channels[chan];
            for (int reg = 0; reg < IDEDMA_NREGS; reg++) {
                // Registers below 4 get a four-byte window. From 4 on, the width shrinks to what
                // is left before IDEDMA_NREGS, so that no window reaches beyond the channel's own
                // block.
                const bus_size_t width = reg < 4 ? 4 : IDEDMA_NREGS - reg;
                if (bus_space_subregion(sc->sc_dma_iot, sc->sc_dma_ioh, IDEDMA_SCH_OFFSET * chan + reg, width,
                                        &cp->dma_iohs[reg]) != 0) {
                    sc->sc_dma_ok = 0;
                    aprint_verbose(", but can't subregion offset %d size %lu", reg, (unsigned long)width);
                    break;
                }
            }
        }
    }
    aprint_verbose("\n");

    atac->cap |= ACAP_DATA16 | ACAP_DATA32;
    atac->pio_cap = 4;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        atac->dma_cap = 2;
        atac->udma_cap = 6;
    }
    atac->set_modes = sata_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = VT6421_NCHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(dev, "couldn't map native-PCI interrupt\n");
        return;
    }
    char buf[64];
    const char* intrstr = pci_intr_string(pa->pai_pc, ih, buf, sizeof buf);
    // One handler, given the whole controller, serves all the channels. Each channel's ih is set
    // to this same handle in the loop below.
    sc->sc_pci_ih = pci_intr_establish(pa->pai_pc, ih, SPL_VM, pciide_pci_intr, sc);
    if (sc->sc_pci_ih == nullptr) {
        aprint_error_dev(dev, "couldn't establish native-PCI interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return;
    }
    aprint_normal_dev(dev, "using %s for native-PCI interrupt\n", intrstr != nullptr ? intrstr : "unknown interrupt");

    for (int chan = 0; chan < atac->nchannels; chan++) {
        struct pciide_channel* cp = &sc->pciide_channels[chan];
        struct ata_channel* chp = &cp->ata_channel;
        struct wdc_channel_regs* wdr = &sc->sc_wdcdev.regs[chan];
        // The loop fills in the channel's identity, its controller link and its command queue
        // itself, since pciide_chansetup is not called for this chip.
        sc->wdc_chanarray[chan] = chp;
        cp->name = kVt6421ChannelNames[chan];
        chp->channel = chan;
        chp->atac = atac;
        // A non-blocking allocation can fail, so the null test is needed; the queue starts out
        // zeroed.
        chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
        if (chp->queue == nullptr) {
            aprint_error("%s channel %d: can't allocate memory for command queue", device_xname(dev), chan);
            continue;
        }
        if (map_sata_regs(sc, chan, VIA_SATA_SHIFT_VT6421) != 0) {
            chp->flags |= CHF_DISABLED;
            continue;
        }
        cp->compat = 0;
        cp->ih = sc->sc_pci_ih;
        if (pci_mapreg_map(pa, VT6421_CMD_BAR(chan), PCI_MAPREG_TYPE_IO, 0, &wdr->cmd_iot, &wdr->cmd_baseioh,
                           nullptr, &wdr->cmd_ios) != 0) {
            wdr->cmd_ios = 0;
            aprint_error_dev(dev, "couldn't map %s channel regs\n", cp->name);
            chp->flags |= CHF_DISABLED;
            continue;
        }
        // The control register lies in the same window as the command registers, at
        // VT6421_CTL_OFFSET, so it shares their tag and needs no mapping of its own.
        wdr->ctl_iot = wdr->cmd_iot;
        for (int i = 0; i < WDC_NREG; i++) {
            // The data register gets four bytes because its handle is used again below as the
            // 32-bit data port; the other registers are one byte wide.
            if (bus_space_subregion(wdr->cmd_iot, wdr->cmd_baseioh, i, i == wd_data ? 4 : 1, &wdr->cmd_iohs[i]) !=
                0) {
                aprint_error_dev(dev, "couldn't subregion %s channel cmd regs\n", cp->name);
                return;
            }
        }
        if (bus_space_subregion(wdr->cmd_iot, wdr->cmd_baseioh, VT6421_CTL_OFFSET, 1, &wdr->ctl_ioh) != 0) {
            aprint_error_dev(dev, "couldn't map channel %d ctl regs\n", chan);
            return;
        }
        // Has to wait until the command register handles are all in place, as the shadow registers
        // are aliases of them.
        wdc_init_shadow_regs(chp);
        wdr->data32iot = wdr->cmd_iot;
        wdr->data32ioh = wdr->cmd_iohs[wd_data];
        wdcattach(chp);
    }
}
