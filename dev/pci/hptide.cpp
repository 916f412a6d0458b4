// HighPoint HPT36x/37x/302 IDE functions: one 32-bit timing word per
// drive from the chip's own tables.  The HPT366 and HPT368 carry one
// channel per PCI function.

#include "dev/pci/pciide_hpt_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

constexpr pcireg_t kVendorTriones = 0x1103;
constexpr uint32_t kHpt366 = 0x0004, kHpt372A = 0x0005, kHpt302 = 0x0006, kHpt371 = 0x0007, kHpt374 = 0x0008;
constexpr int kRev366 = 1, kRev368 = 2, kRev370 = 3, kRev370A = 4, kRev372 = 5;

const struct pciide_product_desc pciide_triones_products[] = {
    {kHpt366, 0, nullptr, hpt_chip_map}, {kHpt372A, 0, nullptr, hpt_chip_map}, {kHpt302, 0, nullptr, hpt_chip_map},
    {kHpt371, 0, nullptr, hpt_chip_map}, {kHpt374, 0, nullptr, hpt_chip_map}, {0, 0, nullptr, nullptr},
};

struct hpt_tables {
    const uint32_t* pio;
    uint8_t npio;
    const uint32_t* dma;
    uint8_t ndma;
    const uint32_t* udma;
    uint8_t nudma;
};

template <size_t P, size_t D, size_t U>
constexpr hpt_tables tables(const uint32_t (&p)[P], const uint32_t (&d)[D], const uint32_t (&u)[U]) {
    return {p, P, d, D, u, U};
}

const hpt_tables hpt366_tables = tables(hpt366_pio, hpt366_dma, hpt366_udma);
const hpt_tables hpt370_tables = tables(hpt370_pio, hpt370_dma, hpt370_udma);
const hpt_tables hpt372_tables = tables(hpt372_pio, hpt372_dma, hpt372_udma);
const hpt_tables hpt374_tables = tables(hpt374_pio, hpt374_dma, hpt374_udma);

const hpt_tables& hpt_tables_for(uint32_t product, int rev) {
    switch (product) {
    case kHpt366:
        if (rev == kRev370 || rev == kRev370A) return hpt370_tables;
        if (rev == kRev372) return hpt372_tables;
        return hpt366_tables;
    case kHpt374: return hpt374_tables;
    default: return hpt372_tables;
    }
}

// The HPT368 and everything after it: interrupts masked until attach
// unmasks them, and a function of another class is native on both
// channels.
bool hpt_newer(uint32_t product, int rev) {
    return (product == kHpt366 && rev >= kRev368 && rev <= kRev372) || (product >= kHpt372A && product <= kHpt374);
}

}  // namespace

int hpt_identify(uint32_t product, int rev, const char** text, int* nchannels, uint8_t* udma_cap) {
    *nchannels = 2;
    *udma_cap = 6;
    *text = nullptr;
    switch (product) {
    case kHpt366:
        switch (rev) {
        case kRev366: *text = "HPT366 IDE Controller\n"; *nchannels = 1; *udma_cap = 4; break;
        case kRev368: *text = "HPT368 IDE Controller\n"; *nchannels = 1; *udma_cap = 4; break;
        case kRev370: *text = "HPT370 IDE Controller\n"; *udma_cap = 5; break;
        case kRev370A: *text = "HPT370A IDE Controller\n"; *udma_cap = 5; break;
        case kRev372: *text = "HPT372 IDE Controller\n"; break;
        default: *udma_cap = 5; break;  // unknown revision
        }
        break;
    case kHpt372A: *text = "HPT372A IDE Controller\n"; break;
    case kHpt302: *text = "HPT302 IDE Controller\n"; break;
    case kHpt371: *text = "HPT371 IDE Controller\n"; break;
    case kHpt374: *text = "HPT374 IDE Controller\n"; break;
    default: *udma_cap = 5; break;
    }
    // The announced mode never goes beyond what the timing table covers.
    const hpt_tables& t = hpt_tables_for(product, rev);
    if (*udma_cap > t.nudma - 1) *udma_cap = t.nudma - 1;
    return *text != nullptr;
}

uint8_t hpt_pio_cap(uint32_t product, int rev) {
    const hpt_tables& t = hpt_tables_for(product, rev);
    return t.npio - 1 < 4 ? t.npio - 1 : 4;
}

int hptide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorTriones && pciide_lookup_product(pa->pai_id, pciide_triones_products) != nullptr)
        return 2;
    return 0;
}

void hptide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_triones_products));
}

struct cfattach hptide_ca = {
    "hptide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, hptide_match, hptide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

void hpt_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const uint32_t product = PCI_PRODUCT(pa->pai_id);
    const int rev = PCI_REVISION(pa->pai_class);

    if (!pciide_chipen(sc, pa)) return;

    const char* text;
    int nchannels;
    uint8_t udma_cap;
    aprint_normal_dev(dev, "Triones/Highpoint ");
    if (hpt_identify(product, rev, &text, &nchannels, &udma_cap)) {
        aprint_normal("%s", text);
    } else {
        aprint_normal("unknown HPT IDE controller rev %d\n", rev);
    }

    pcireg_t interface;
    if (PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE) {
        interface = PCI_INTERFACE(pa->pai_class);
    } else if (hpt_newer(product, rev)) {
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    } else {
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0);
    }

    pciide_mapreg_dma_verbose(sc, pa);

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    atac->set_modes = hpt_setup_channel;
    atac->pio_cap = hpt_pio_cap(product, rev);
    atac->dma_cap = 2;
    atac->udma_cap = udma_cap;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = nchannels;
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);

    for (int i = 0; i < nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        struct ata_channel* chp = &cp->ata_channel;
        int compatchan;
        if (nchannels == 1) {
            // Each function carries one channel: function 0 the primary,
            // function 1 the secondary.
            compatchan = pa->pai_function;
            if (compatchan != 0 && compatchan != 1) {
                aprint_error_dev(dev, "unexpected PCI function %d\n", pa->pai_function);
                return;
            }
            if (pciide_chansetup(sc, i, interface) == 0) continue;
        } else {
            if (pciide_chansetup(sc, i, interface) == 0) continue;
            if ((pciide_pci_read(sc->sc_pc, sc->sc_tag, HPT370_CTRL1(i)) & HPT370_CTRL1_EN) == 0) {
                aprint_normal("%s: %s channel ignored (disabled)\n", device_xname(dev), cp->name);
                chp->flags |= CHF_DISABLED;
                wdcattach(chp);
                continue;
            }
            compatchan = i;
        }
        if (interface & PCIIDE_INTERFACE_PCI(i)) {
            pciide_mapregs_native(pa, cp, hpt_pci_intr);
        } else {
            pciide_mapregs_compat(pa, cp, compatchan);
            if ((chp->flags & CHF_DISABLED) == 0) pciide_map_compat_intr(pa, cp, compatchan);
        }
        wdcattach(chp);
    }

    pci_chipset_tag_t pc = sc->sc_pc;
    pcitag_t tag = sc->sc_tag;
    if (hpt_newer(product, rev))
        pciide_pci_write(pc, tag, HPT_CSEL, pciide_pci_read(pc, tag, HPT_CSEL) & ~HPT_CSEL_IRQDIS);
    if ((product == kHpt366 && rev == kRev372) || (product >= kHpt372A && product <= kHpt374))
        pciide_pci_write(pc, tag, HPT_SC2, (pciide_pci_read(pc, tag, HPT_SC2) & HPT_SC2_MAEN) | HPT_SC2_OSC_EN);
}

void hpt_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int chan = chp->channel;
    uint8_t idedma_ctl = 0;

    const int rev = PCI_REVISION(pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_CLASS_REG));
    const uint8_t cable = pciide_pci_read(sc->sc_pc, sc->sc_tag, HPT_CSEL);
    pciide_channel_dma_setup(cp);
    const hpt_tables& t = hpt_tables_for(PCI_PRODUCT(sc->sc_pci_id), rev);

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        // The HPT366 tables stop below the modes other chips reach.
        if (drvp->pio_mode >= t.npio) drvp->pio_mode = t.npio - 1;
        uint32_t word;
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            if ((cable & HPT_CSEL_CBLID(chan)) && drvp->udma_mode > 2) drvp->udma_mode = 2;
            if (drvp->udma_mode >= t.nudma) drvp->udma_mode = t.nudma - 1;
            word = t.udma[drvp->udma_mode];
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else if (drvp->drive_flags & DRVF_DMA) {
            if (drvp->pio_mode >= 3 && drvp->dma_mode + 2 > drvp->pio_mode) drvp->dma_mode = drvp->pio_mode - 2;
            if (drvp->dma_mode >= t.ndma) drvp->dma_mode = t.ndma - 1;
            word = t.dma[drvp->dma_mode];
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else {
            word = t.pio[drvp->pio_mode];
        }
        const int reg = HPT_IDETIM(chan, drive);
        if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
            kern::printf("%s: bus speed register set to 0x%08x (BIOS 0x%08x)\n",
                         device_xname(sc->sc_wdcdev.ata.dev), (unsigned)word,
                         (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, reg));
        pci_conf_write(sc->sc_pc, sc->sc_tag, reg, word);
    }
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}

int hpt_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    // Without the bus-master block nothing tells which channel asked:
    // every waiting native channel is served.
    if (!sc->sc_dma_ok) return pciide_pci_intr(arg);
    int rv = 0;
    for (int i = 0; i < sc->sc_wdcdev.ata.nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        struct ata_channel* chp = &cp->ata_channel;
        if (chp->flags & CHF_DISABLED) continue;
        const uint8_t status = bus_space_read_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0);
        // Interrupting, engine stopped.
        if ((status & (IDEDMA_CTL_ACT | IDEDMA_CTL_INTR)) != IDEDMA_CTL_INTR) continue;
        if (wdcintr(chp) == 0) {
            aprint_error("%s:%d: bogus intr\n", device_xname(sc->sc_wdcdev.ata.dev), i);
            bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, status);
        } else {
            rv = 1;
        }
    }
    return rv;
}
