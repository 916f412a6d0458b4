// Silicon Image SATALink.  The two-port chips are ordinary PCI IDE
// functions whose SATA registers sit in the extra BA5 space, reached by
// memory or, when BA5 is off or cannot be mapped, through an address/data
// pair in configuration space.  The four-port chip runs entirely through
// BA5, one fixed block of registers per port.

#include "dev/ata/satavar.h"
#include "dev/pci/pciide_sii3112_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Matches Silicon Image PCI functions, resets the chip and hands its ports to the shared pciide
// and wdc code. The product row picked in satalink_attach carries the chip map routine: the
// two-port one lets pciide map channels and DMA, the four-port one builds both by hand out of BA5.
// Order matters in both: sc_ba5_en is settled before ba5_read_4 or ba5_write_4 run, and sc_dma_ok
// before sii_caps turns it into capabilities. sii_caps also installs the probe and mode hooks,
// which serve both families and find their registers by channel number in satalink_ba5_regmap.
constexpr pcireg_t kVendorCmdTech = 0x1095;

// The last field picks the two-port or four-port bring-up. The zero row ends the table, so new
// chips go above it.
const struct pciide_product_desc pciide_satalink_products[] = {
    {0x3112, 0, "Silicon Image SATALink 3112", sii3112_chip_map},
    {0x0240, 0, "Silicon Image SATALink Sil240", sii3112_chip_map},
    {0x3512, 0, "Silicon Image SATALink 3512", sii3112_chip_map},
    {0x0240, 0, "Adaptec AAR-1210SA serial ATA RAID controller", sii3112_chip_map},
    {0x3114, 0, "Silicon Image SATALink 3114", sii3114_chip_map},
    {0x436e, 0, "ATI IXP 300 SATA", sii3112_chip_map},
    {0, 0, nullptr, nullptr},
};

device_t sc_dev(struct pciide_softc* sc) { return sc->sc_wdcdev.ata.dev; }

// A device without a configuration record counts as having no flags set, so DMA is not forced off
// for it.
int cf_flags(struct pciide_softc* sc) {
    const struct cfdata* cf = device_cfdata(sc_dev(sc));
    return cf != nullptr ? cf->cf_flags : 0;
}

// Picks the route on each call from sc_ba5_en: nonzero means the BA5 handle is mapped, zero sends
// the access through the configuration-space pair.
uint32_t ba5_read_4(struct pciide_softc* sc, bus_size_t off) {
    if (sc->sc_ba5_en) return bus_space_read_4(sc->sc_ba5_st, sc->sc_ba5_sh, off);
    return ba5_read_4_ind(sc, off);
}

void ba5_write_4(struct pciide_softc* sc, bus_size_t off, uint32_t v) {
    if (sc->sc_ba5_en) {
        bus_space_write_4(sc->sc_ba5_st, sc->sc_ba5_sh, off, v);
    } else {
        ba5_write_4_ind(sc, off, v);
    }
}

// Pulses the chip's reset bits, keeping only the one status bit; returns
// the register as it was.
pcireg_t sii_reset(struct pciide_softc* sc, pcireg_t resets) {
    // Taken before the reset, because the final write below drops every other bit; callers still
    // need BA5_EN and M66EN as they were.
    const pcireg_t scs = pci_conf_read(sc->sc_pc, sc->sc_tag, SII3112_SCS_CMD);
    pci_conf_write(sc->sc_pc, sc->sc_tag, SII3112_SCS_CMD, scs | resets);
    // delay() counts microseconds, so the reset bits are held for 50 ms, and the chip gets another
    // 50 ms after they are released.
    delay(50 * 1000);
    // Releases the reset: masking the saved value with BA5_EN writes the reset bits as zero and
    // leaves the BA5 decode as it was found.
    pci_conf_write(sc->sc_pc, sc->sc_tag, SII3112_SCS_CMD, scs & SCS_CMD_BA5_EN);
    delay(50 * 1000);
    return scs;
}

// Fills in the controller capabilities and hooks common to both families. Call it after sc_dma_ok
// has its final value, since DMA and Ultra-DMA are advertised from that flag, and before the ports
// are set up.
void sii_caps(struct pciide_softc* sc, int nchannels) {
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    atac->cap |= ACAP_DATA16 | ACAP_DATA32;
    atac->pio_cap = 4;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        atac->dma_cap = 2;
        atac->udma_cap = 6;
    }
    atac->probe = sii3112_drv_probe;
    // One drive per channel, in line with sii3112_drv_probe, which allocates a single drive entry.
    sc->sc_wdcdev.maxdrives = 1;
    atac->set_modes = sii3112_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = nchannels;
    // Comes after nchannels is set and before the port code, which fills in sc_wdcdev.regs[n].
    wdc_allocate_regs(&sc->sc_wdcdev);
}

// BA5 as a memory window; one too small for every port's registers is
// treated as unmappable.
bool sii_map_ba5(struct pciide_softc* sc, const struct pci_attach_info* pa, bus_size_t min_size) {
    if (pci_mapreg_map(pa, SII3112_BAR_BA5, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_ba5_st,
                       &sc->sc_ba5_sh, nullptr, &sc->sc_ba5_ss) != 0) {
        // A zero size marks the window as absent.
        sc->sc_ba5_ss = 0;
        return false;
    }
    if (sc->sc_ba5_ss < min_size) {
        // The unmap needs the real size, so sc_ba5_ss is cleared only afterwards.
        bus_space_unmap(sc->sc_ba5_st, sc->sc_ba5_sh, sc->sc_ba5_ss);
        sc->sc_ba5_ss = 0;
        return false;
    }
    return true;
}

const char* const sii3114_port_names[4] = {"port 0", "port 1", "port 2", "port 3"};

// Port n of the four-port chip; false with its message on a failure.
bool sii3114_port_regs(struct pciide_softc* sc, int n) {
    struct pciide_channel* cp = &sc->pciide_channels[n];
    struct wdc_channel_regs* wdr = &sc->sc_wdcdev.regs[n];
    device_t dev = sc_dev(sc);
    // All offsets for this port come from its row; n must be 0 to 3.
    const struct sii_ba5_port& port = satalink_ba5_regmap[n];

    wdr->cmd_iot = sc->sc_ba5_st;
    // The end of the range is compared with the mapped size first, so a short window fails here
    // instead of yielding a handle beyond it.
    if (port.ba5_IDE_TF0 + 9u > sc->sc_ba5_ss ||
        bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, port.ba5_IDE_TF0, 9, &wdr->cmd_baseioh) != 0) {
        aprint_error_dev(dev, "couldn't subregion %s cmd base\n", cp->name);
        return false;
    }
    wdr->ctl_iot = sc->sc_ba5_st;
    if (port.ba5_IDE_TF8 + 1u > sc->sc_ba5_ss ||
        bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, port.ba5_IDE_TF8, 1, &cp->ctl_baseioh) != 0) {
        aprint_error_dev(dev, "couldn't subregion %s ctl base\n", cp->name);
        return false;
    }
    // The control handle is kept twice, in the pciide channel and in the wdc register set, and
    // both must name the same register.
    wdr->ctl_ioh = cp->ctl_baseioh;
    for (int i = 0; i < WDC_NREG; i++) {
        // The data register gets a 4-byte handle because it is reused below for 32-bit transfers;
        // the other registers are one byte wide.
        if (bus_space_subregion(wdr->cmd_iot, wdr->cmd_baseioh, i, i == wd_data ? 4 : 1, &wdr->cmd_iohs[i]) != 0) {
            aprint_error_dev(dev, "couldn't subregion %s channel cmd regs\n", cp->name);
            return false;
        }
    }
    wdc_init_shadow_regs(&cp->ata_channel);
    wdr->data32iot = wdr->cmd_iot;
    // 32-bit data goes through the same register as 16-bit data, which is what lets sii_caps
    // advertise ACAP_DATA32 for these ports.
    wdr->data32ioh = wdr->cmd_iohs[wd_data];
    return true;
}

}  // namespace

// Reads a BA5 register in two steps: its offset goes into the address register, then the data
// register returns its contents. The pair is shared by all offsets, so splvm() keeps an interrupt
// handler at that level from changing the address between the steps.
uint32_t ba5_read_4_ind(struct pciide_softc* sc, bus_size_t off) {
    const int s = splvm();
    pci_conf_write(sc->sc_pc, sc->sc_tag, SII3112_BA5_IND_ADDR, (pcireg_t)off);
    const uint32_t v = pci_conf_read(sc->sc_pc, sc->sc_tag, SII3112_BA5_IND_DATA);
    splx(s);
    return v;
}

// The write counterpart, with the same rule: address and data writes stay together under splvm(),
// or the value could land in another register.
void ba5_write_4_ind(struct pciide_softc* sc, bus_size_t off, uint32_t v) {
    const int s = splvm();
    pci_conf_write(sc->sc_pc, sc->sc_tag, SII3112_BA5_IND_ADDR, (pcireg_t)off);
    pci_conf_write(sc->sc_pc, sc->sc_tag, SII3112_BA5_IND_DATA, v);
    splx(s);
}

// Converts a PCI cache line size, counted in 4-byte words, to 32-byte units rounded up, and gives
// the size the PCI register should hold. For cls 16 that is 64 bytes and 2 units; for cls 9 it is
// 36 bytes, also 2 units.
uint8_t sii_cacheline_units(uint8_t cls, uint8_t* newcls) {
    const unsigned bytes = cls * 4u;
    *newcls = cls;
    // 7 units of 32 bytes is the most the 3-bit field can express. A cls of 255 means 1020 bytes,
    // so it is cut to 56 words and 7 units.
    if (bytes > 224) {
        *newcls = 224 / 4;
        return 7;
    }
    // Matters for a cls of 0, which would otherwise give 0 units; 4 to 28 bytes would round up to
    // 1 anyway.
    if (bytes < 32) return 1;
    return static_cast<uint8_t>((bytes + 31) / 32);
}

// Brings the PCI cache line register and the per-port BA5 registers into agreement. It goes
// through ba5_read_4 and ba5_write_4, so the choice between mapped and indirect access must
// already be made.
void sii_fixup_cacheline(struct pciide_softc* sc, const struct pci_attach_info* pa, int nports) {
    const pcireg_t bhlc = pci_conf_read(pa->pai_pc, pa->pai_tag, PCI_BHLC_REG);
    uint8_t newcls;
    const uint8_t t = sii_cacheline_units(PCI_CACHELINE(bhlc), &newcls);
    if (newcls != PCI_CACHELINE(bhlc))
        pci_conf_write(pa->pai_pc, pa->pai_tag, PCI_BHLC_REG, (bhlc & ~0xffu) | newcls);
    // The second bound protects the four-entry register table whatever nports says.
    for (int i = 0; i < nports && i < 4; i++) {
        const uint32_t v = ba5_read_4(sc, satalink_ba5_cacheline[i]);
        // A port whose 3-bit field already holds t or more is not written.
        if ((v & 0x7) < t) ba5_write_4(sc, satalink_ba5_cacheline[i], (v & 0x7) | t);
    }
}

int satalink_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorCmdTech && pciide_lookup_product(pa->pai_id, pciide_satalink_products))
        return 2;
    return 0;
}

void satalink_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // The device pointer is set before the common attach because the chip map routines in the
    // product table fetch it through sc_dev().
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_satalink_products));
}

// DEVF_PRIV_ALLOC together with the softc size has autoconfiguration allocate the record that
// satalink_attach gets from device_private().
struct cfattach satalink_ca = {
    "satalink", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, satalink_match,
    satalink_attach, pciide_detach, nullptr, nullptr, nullptr,
};

// Brings up a two-port chip. Losing the BA5 mapping is not fatal here, because the task file and
// DMA registers are mapped by pciide from the ordinary BARs.
void sii3112_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc_dev(sc);
    if (!pciide_chipen(sc, pa)) return;

    const pcireg_t scs = sii_reset(sc, SCS_CMD_RESETS_3112);
    // With BA5 decoding off there is no window to map, so the indirect pair is switched on and
    // sc_ba5_en is left alone.
    if ((scs & SCS_CMD_BA5_EN) == 0) {
        aprint_verbose_dev(dev, "SATALink BA5 register space disabled\n");
        pci_conf_write(sc->sc_pc, sc->sc_tag, SII3112_PCI_CFGCTL,
                       pci_conf_read(sc->sc_pc, sc->sc_tag, SII3112_PCI_CFGCTL) | CFGCTL_BA5INDEN);
    } else {
        aprint_verbose_dev(dev, "SATALink BA5 register space enabled\n");
        if (!sii_map_ba5(sc, pa, SII3112_BA5_SIZE_MIN)) {
            aprint_error_dev(dev, "unable to map SATALink BA5 register space\n");
        } else {
            // Set once the handle exists, because the accessors use that handle as soon as the
            // flag is nonzero.
            sc->sc_ba5_en = 1;
        }
    }

    aprint_verbose_dev(dev, "bus-master DMA support present");
    // Must precede sii_caps, which reads the resulting sc_dma_ok.
    pciide_mapreg_dma(sc, pa);
    aprint_verbose("\n");

    // Early revisions lose data on a DMA segment across an 8 KiB boundary.
    const pcireg_t product = PCI_PRODUCT(sc->sc_pci_id);
    // Revisions 0 and 1 of these two products take the limits; the 3512 does not.
    if ((product == 0x3112 || product == 0x0240) && PCI_REVISION(pa->pai_class) <= 0x01) {
        // Length and boundary are both limited: 12 KiB starting 4 KiB past a boundary becomes one
        // 4 KiB and one 8 KiB segment.
        sc->sc_dma_maxsegsz = 8192;
        sc->sc_dma_boundary = 8192;
    }
    sii_fixup_cacheline(sc, pa, 2);
    sii_caps(sc, PCIIDE_NUM_COMPAT_CHANNELS);

    pcireg_t interface;
    // The interface byte describes IDE channels only under the IDE subclass. For another subclass,
    // such as RAID, both channels are declared native PCI with bus-master DMA.
    if (PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE) {
        interface = PCI_INTERFACE(pa->pai_class);
    } else {
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    }
    for (int channel = 0; channel < sc->sc_wdcdev.ata.nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        // A channel that cannot be set up is skipped, and the other one is still tried.
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

// Brings up the four-port chip. Task files, control and DMA registers all lie in BA5, so a failed
// mapping ends the attachment; there is no indirect fallback as in sii3112_chip_map.
void sii3114_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc_dev(sc);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    if (!pciide_chipen(sc, pa)) return;

    const pcireg_t scs = sii_reset(sc, SCS_CMD_RESETS_3114);
    if (!sii_map_ba5(sc, pa, SII3114_BA5_SIZE_MIN)) {
        aprint_error_dev(dev, "unable to map SATALink BA5 register space\n");
        return;
    }
    sc->sc_ba5_en = 1;
    // Uses the value from before the reset, since sii_reset writes M66EN back as zero.
    aprint_verbose_dev(dev, "%dMHz PCI bus\n", (scs & SCS_CMD_M66EN) ? 66 : 33);

    // Interrupt steering: without it only ports 0 and 1 interrupt.
    bus_space_write_1(sc->sc_ba5_st, sc->sc_ba5_sh, satalink_ba5_regmap[2].ba5_IDEDMA_CMD, IDEDMA_CMD_INT_STEER);

    aprint_verbose_dev(dev, "bus-master DMA support present");
    // The DMA hooks are installed by hand because the bus-master registers sit in BA5 and not in
    // the BAR that pciide_mapreg_dma handles.
    sc->sc_wdcdev.dma_arg = sc;
    sc->sc_wdcdev.dma_init = pciide_dma_init;
    sc->sc_wdcdev.dma_start = pciide_dma_start;
    sc->sc_wdcdev.dma_finish = pciide_dma_finish;
    sc->sc_dma_iot = sc->sc_ba5_st;
    // Stays 0 until the registers of all four ports are mapped; sii_caps then offers PIO alone.
    sc->sc_dma_ok = 0;
    if (cf_flags(sc) & PCIIDE_OPTIONS_NODMA) {
        aprint_verbose(", but unused (forced off by config file)");
    } else {
        bool ok = true;
        for (int chan = 0; chan < 4 && ok; chan++) {
            struct pciide_channel* cp = &sc->pciide_channels[chan];
            for (int reg = 0; reg < IDEDMA_NREGS; reg++) {
                const bus_size_t off = satalink_ba5_regmap[chan].ba5_IDEDMA_CMD + reg;
                // Offsets 0 to 3 get 4-byte windows. From 4 on the size shrinks with the offset,
                // so each window ends exactly at the end of the register block.
                const bus_size_t size = reg < 4 ? 4 : IDEDMA_NREGS - reg;
                if (off + size > sc->sc_ba5_ss ||
                    bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, off, size, &cp->dma_iohs[reg]) != 0) {
                    aprint_verbose(", but can't subregion offset %lu size %lu", (unsigned long)off,
                                   (unsigned long)size);
                    ok = false;
                    break;
                }
            }
        }
        // One flag covers the controller, so a single failed window turns DMA off for all four
        // ports.
        if (ok) {
            sc->sc_dmat = pa->pai_dmat;
            sc->sc_dma_ok = 1;
        }
    }
    aprint_verbose("\n");

    sii_fixup_cacheline(sc, pa, 4);
    sii_caps(sc, 4);

    // Without the interrupt no port is entered: the controller has none.
    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(dev, "couldn't map native-PCI interrupt\n");
        // Undoes the count of 4 that sii_caps stored, so users of the controller see no channels.
        atac->nchannels = 0;
        return;
    }
    char buf[64];
    const char* intrstr = pci_intr_string(pa->pai_pc, ih, buf, sizeof buf);
    // One handler serves all ports and gets the softc as its argument. SPL_VM is the level that
    // splvm() blocks in the register and drive-table code.
    sc->sc_pci_ih = pci_intr_establish(pa->pai_pc, ih, SPL_VM, pciide_pci_intr, sc);
    if (sc->sc_pci_ih == nullptr) {
        aprint_error_dev(dev, "couldn't establish native-PCI interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        atac->nchannels = 0;
        return;
    }
    aprint_normal_dev(dev, "using %s for native-PCI interrupt\n", intrstr != nullptr ? intrstr : "unknown interrupt");

    for (int n = 0; n < atac->nchannels; n++) {
        struct pciide_channel* cp = &sc->pciide_channels[n];
        struct ata_channel* chp = &cp->ata_channel;
        sc->wdc_chanarray[n] = chp;
        cp->name = sii3114_port_names[n];
        // Records the steering bit written to port 2's DMA command register above, so the
        // channel's copy agrees with the chip.
        if (n == 2) cp->idedma_cmd = IDEDMA_CMD_INT_STEER;
        chp->channel = n;
        chp->atac = atac;
        // A non-sleeping allocation may return null; that port is then disabled and skipped, and
        // the loop goes on to the next.
        chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
        if (chp->queue == nullptr) {
            aprint_error("%s %s channel: can't allocate memory for command queue", device_xname(dev), cp->name);
            chp->flags |= CHF_DISABLED;
            continue;
        }
        cp->compat = 0;
        cp->ih = sc->sc_pci_ih;
        // The flag has to be set before wdcattach, which is called even for a port whose registers
        // could not be mapped.
        if (!sii3114_port_regs(sc, n)) chp->flags |= CHF_DISABLED;
        wdcattach(chp);
    }
}

// Applies the negotiated modes to one port. There are no timings to compute: the drive's DMA
// enable bit and the port's transfer mode register are all that is set.
void sii3112_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    uint8_t idedma_ctl = 0;
    uint32_t dtm = 0;

    pciide_channel_dma_setup(cp);
    for (int d = 0; d < chp->ndrives && d < PCIIDE_MAX_DRIVES; d++) {
        struct ata_drive* drvp = &chp->drives[d];
        if (drvp->drive_type == DRVT_NONE) continue;
        // Ultra-DMA wins when both flags are set; dropping DRVF_DMA leaves one DMA mode selected.
        if (drvp->drive_flags & DRVF_UDMA) pciide_clear_drive_flags(drvp, DRVF_DMA);
        if (drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) {
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(d);
            dtm = IDE_DTM_DMA;
        }
    }
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
    // Written even when dtm is 0, so a port that falls back to PIO does not keep an earlier DMA
    // setting.
    ba5_write_4(sc, satalink_ba5_regmap[chp->channel & 3].ba5_IDE_DTM, dtm);
}

// Resets the link of one port, reads from SStatus whether a device answered, and classifies the
// device by its signature. A drive entry is created only when communication is established.
void sii3112_drv_probe(struct ata_channel* chp) {
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    device_t dev = sc_dev(sc);
    const int port = chp->channel;
    const struct sii_ba5_port& regs = satalink_ba5_regmap[port & 3];

    // Interface initialisation at any speed, power-management transitions off.
    ba5_write_4(sc, regs.ba5_SControl, SControl_IPM_NONE | SControl_DET_INIT);
    ata_delay(50, "sii3112", CMDF_WAIT);
    // Dropping DET_INIT ends the initialisation and lets the link come up; the power-management
    // setting is repeated because the whole register is written.
    ba5_write_4(sc, regs.ba5_SControl, SControl_IPM_NONE);
    ata_delay(50, "sii3112", CMDF_WAIT);

    // Read after the second wait, so that the link has had time to settle.
    const uint32_t sstatus = ba5_read_4(sc, regs.ba5_SStatus);
    switch (sstatus & SStatus_DET_mask) {
    case SStatus_DET_NODEV: break;
    case SStatus_DET_DEV_NE:
        aprint_error_dev(dev, "port %d: device connected, but communication not established\n", port);
        break;
    case SStatus_DET_DEV: {
        // Selects drive 0, so the cylinder registers read next are the ones holding its signature.
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_sdh], 0, WDSD_IBM);
        delay(10);
        const uint8_t cl = bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[wd_cyl_lo], 0);
        const uint8_t ch = bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[wd_cyl_hi], 0);
        if (atabus_alloc_drives(chp, 1) != 0) return;
        const int s = splvm();
        // Both bytes must match for ATAPI; any other pair is taken as a plain ATA drive.
        chp->drives[0].drive_type =
            (cl == WDC_SIG_ATAPI_CYL_LO && ch == WDC_SIG_ATAPI_CYL_HI) ? DRVT_ATAPI : DRVT_ATA;
        splx(s);
        aprint_normal_dev(dev, "port %d: device present, speed: %s\n", port, sata_speed(sstatus));
        break;
    }
    case SStatus_DET_OFFLINE: aprint_error_dev(dev, "port %d: PHY offline\n", port); break;
    default:
        aprint_error_dev(dev, "port %d: unknown SStatus: 0x%08x\n", port, (unsigned)sstatus);
        break;
    }
}
