// Acard ATP850U/860/865 IDE functions: active and recovery nibbles per
// drive and an Ultra-DMA field per drive, in one of two register layouts.

#include "dev/pci/pciide_acard_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Attaches the Acard IDE functions to the shared pciide code and programs their drive timings.
// Match and attach look the PCI id up in one product table, whose rows lead to acard_chip_map.
// That routine maps the DMA registers, announces the modes the product can do, and installs
// acard_setup_channel as the set_modes callback. The callback later turns each drive's negotiated
// mode into register fields. The product id decides throughout which of the two register layouts
// applies.
constexpr pcireg_t kVendorAcard = 0x1191;
constexpr uint32_t kAtp850U = 0x0005, kAtp860 = 0x0006, kAtp860A = 0x0007, kAtp865 = 0x0008, kAtp865A = 0x0009;

const struct pciide_product_desc pciide_acard_products[] = {
    {kAtp850U, 0, "Acard ATP850U Ultra33 IDE Controller", acard_chip_map},
    {kAtp860, 0, "Acard ATP860 Ultra66 IDE Controller", acard_chip_map},
    {kAtp860A, 0, "Acard ATP860-A Ultra66 IDE Controller", acard_chip_map},
    {kAtp865, 0, "Acard ATP865 Ultra133 IDE Controller", acard_chip_map},
    {kAtp865A, 0, "Acard ATP865-A Ultra133 IDE Controller", acard_chip_map},
    {0, 0, nullptr, nullptr},
};

bool acard_is_850(const struct pciide_softc* sc) { return PCI_PRODUCT(sc->sc_pci_id) == kAtp850U; }

}  // namespace

// The vendor is tested apart from the lookup because the table rows hold product numbers alone,
// which another vendor could use too.
int acardide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorAcard && pciide_lookup_product(pa->pai_id, pciide_acard_products) != nullptr)
        return 2;
    return 0;
}

void acardide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_acard_products));
}

struct cfattach acardide_ca = {
    "acardide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, acardide_match, acardide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

void acard_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const uint32_t product = PCI_PRODUCT(pa->pai_id);

    if (!pciide_chipen(sc, pa)) return;

    // Only the IDE subclass gives the interface byte its IDE meaning. Under another subclass the
    // byte is not used, and both channels are taken as native PCI with bus-master DMA.
    const pcireg_t interface = PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE
                                   ? PCI_INTERFACE(pa->pai_class)
                                   : PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) |
                                         PCIIDE_INTERFACE_PCI(1);

    pciide_mapreg_dma_verbose(sc, pa);

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    // sc_dma_ok is the outcome of mapping the DMA registers, so this must follow that step.
    // Without it the controller announces PIO only and the drives are set up that way.
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    switch (product) {
    case kAtp850U: atac->udma_cap = 2; break;
    case kAtp860:
    case kAtp860A: atac->udma_cap = 4; break;
    default: atac->udma_cap = 6; break;
    }
    // The channel array and count go in before wdc_allocate_regs, which is handed nothing but
    // sc_wdcdev.
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    atac->set_modes = acard_setup_channel;
    wdc_allocate_regs(&sc->sc_wdcdev);

    for (int i = 0; i < atac->nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        if (pciide_chansetup(sc, i, interface) == 0) continue;
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }

    // Done after the loop, when the channels have been given their interrupt handler. Reading
    // first keeps the other control bits, and the ATP850U is left out because the bit belongs to
    // the other layout.
    if (product != kAtp850U) {
        const pcireg_t ctrl = pci_conf_read(sc->sc_pc, sc->sc_tag, ATP8x0_CTRL);
        pci_conf_write(sc->sc_pc, sc->sc_tag, ATP8x0_CTRL, ctrl & ~ATP860_CTRL_INT);
    }
}

// Computes the timing of both drives of a channel and writes the shared registers once at the end.
// A drive gets Ultra-DMA, else multiword DMA, else PIO, and its flags are trimmed to the mode
// chosen.
void acard_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    pci_chipset_tag_t pc = sc->sc_pc;
    pcitag_t tag = sc->sc_tag;
    const int chan = chp->channel;
    const bool atp850 = acard_is_850(sc);
    uint8_t idedma_ctl = 0;

    pciide_channel_dma_setup(cp);

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    uint32_t idetime, udma_mode;
    // The ATP850U has a timing register per channel, so that value is built from zero. The
    // registers shared by both channels are read and masked, which keeps the other channel's
    // settings.
    if (atp850) {
        idetime = 0;
        udma_mode = pci_conf_read(pc, tag, ATP850_UDMA) & ~ATP850_UDMA_MASK(chan);
    } else {
        idetime = pci_conf_read(pc, tag, ATP860_IDETIME) & ~ATP860_IDETIME_MASK(chan);
        udma_mode = pci_conf_read(pc, tag, ATP860_UDMA) & ~ATP860_UDMA_MASK(chan);
        uint16_t any_flags = 0;
        for (int drive = 0; drive < ndrives; drive++) any_flags |= chp->drives[drive].drive_flags;
        // A 40-wire cable carries Ultra-DMA 2 at most.
        if ((any_flags & DRVF_UDMA) && (pci_conf_read(pc, tag, ATP8x0_CTRL) & ATP860_CTRL_80P(chan))) {
            // Both drives hang on the same cable, so both are lowered, and before the table
            // lookups below. Drives at modes 5 and 4 would both be timed as mode 2.
            for (int drive = 0; drive < ndrives; drive++) {
                if (chp->drives[drive].udma_mode > 2) chp->drives[drive].udma_mode = 2;
            }
        }
    }

    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        // An empty position adds nothing, so its fields stay cleared.
        if (drvp->drive_type == DRVT_NONE) continue;
        uint8_t act, rec;
        if ((atac->cap & ACAP_UDMA) && (drvp->drive_flags & DRVF_UDMA)) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            // The mode is a direct index into the timing tables, so it must already be within what
            // the chip map announced.
            act = acard_act_udma[drvp->udma_mode];
            rec = acard_rec_udma[drvp->udma_mode];
            const uint8_t conf = acard_udma_conf[drvp->udma_mode];
            udma_mode |= atp850 ? ATP850_UDMA_MODE(chan, drive, conf) : ATP860_UDMA_MODE(chan, drive, conf);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else if ((atac->cap & ACAP_DMA) && (drvp->drive_flags & DRVF_DMA)) {
            pciide_clear_drive_flags(drvp, DRVF_UDMA);
            act = acard_act_dma[drvp->dma_mode];
            rec = acard_rec_dma[drvp->dma_mode];
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else {
            pciide_clear_drive_flags(drvp, DRVF_DMA | DRVF_UDMA);
            act = acard_act_pio[drvp->pio_mode];
            rec = acard_rec_pio[drvp->pio_mode];
            // Written at once rather than collected, and read back each time so that the other
            // channel's bit and the cable bits survive.
            pci_conf_write(pc, tag, ATP8x0_CTRL, pci_conf_read(pc, tag, ATP8x0_CTRL) | ATP8x0_CTRL_EN(chan));
        }
        idetime |= atp850 ? ATP850_SETTIME(drive, act, rec) : ATP860_SETTIME(chan, drive, act, rec);
    }

    // One byte holds the DMA bits of both drives, hence the single write after the loop. With no
    // DMA drive the register is left alone.
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
    if (atp850) {
        pci_conf_write(pc, tag, ATP850_IDETIME(chan), idetime);
        pci_conf_write(pc, tag, ATP850_UDMA, udma_mode);
    } else {
        pci_conf_write(pc, tag, ATP860_IDETIME, idetime);
        pci_conf_write(pc, tag, ATP860_UDMA, udma_mode);
    }
}
