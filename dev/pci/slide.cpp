// Symphony Labs 82C105 IDE function, also the IDE core of the Winbond
// W83C553F south bridge: one command-pulse word per drive.  Early bridge
// revisions cannot do DMA.

#include "dev/pci/pciide_sl82c105_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Matches and attaches the PCI IDE function, then sets its drive timings. The match and attach
// routines share one vendor-keyed lookup, and the product row it returns names the chip map
// routine. That routine decides whether DMA may be used, fills in the controller's capabilities
// and maps the enabled channels. It also installs the mode-setting hook, which later turns each
// drive's negotiated modes into a timing word in configuration space. The DMA decision must come
// first, because the advertised capabilities depend on it.
constexpr pcireg_t kVendorSymphony = 0x10ad, kVendorWinbond = 0x1050;
constexpr uint32_t kProduct82C105 = 0x0105, kProductW83C553F = 0x0565;

const struct pciide_product_desc pciide_symphony_products[] = {
    {kProduct82C105, 0, "Symphony Labs 82C105 IDE controller", sl82c105_chip_map},
    {0, 0, nullptr, nullptr},
};
// The IDE function has the same product number under either vendor ID; the W83C553F number belongs
// to the bridge and is used in the revision check instead.
const struct pciide_product_desc pciide_winbond_products[] = {
    {kProduct82C105, 0, "Winbond W83C553F IDE controller", sl82c105_chip_map},
    {0, 0, nullptr, nullptr},
};

const struct pciide_product_desc* slide_lookup(pcireg_t id) {
    switch (PCI_VENDOR(id)) {
    case kVendorSymphony: return pciide_lookup_product(id, pciide_symphony_products);
    case kVendorWinbond: return pciide_lookup_product(id, pciide_winbond_products);
    default: return nullptr;
    }
}

}  // namespace

// Used as a pci_find_device predicate, so it sees other devices than the IDE function. Revision 5
// matches, revision 6 does not.
int sl82c105_bugchk(const struct pci_attach_info* pa) {
    return PCI_VENDOR(pa->pai_id) == kVendorWinbond && PCI_PRODUCT(pa->pai_id) == kProductW83C553F &&
           PCI_REVISION(pa->pai_class) < 6;
}

int slide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    return slide_lookup(pa->pai_id) != nullptr ? 2 : 0;
}

void slide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // Set before the common attach, since the chip map routine reads the device from here for its
    // messages.
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, slide_lookup(pa->pai_id));
}

struct cfattach slide_ca = {
    "slide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, slide_match, slide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

void sl82c105_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const pcireg_t interface = PCI_INTERFACE(pa->pai_class);

    if (!pciide_chipen(sc, pa)) return;

    aprint_verbose_dev(dev, "bus-master DMA support present");
    struct pci_attach_info bridge;
    // The result alone matters; the copy of the bridge's attach data is not used afterwards.
    if (pci_find_device(&bridge, sl82c105_bugchk)) {
        aprint_verbose(" but disabled due to 83c553 rev. <= 0x05");
        sc->sc_dma_ok = 0;
    } else {
        pciide_mapreg_dma(sc, pa);
    }
    aprint_verbose("\n");

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    atac->pio_cap = 4;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        atac->dma_cap = 2;
    }
    atac->set_modes = sl82c105_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);

    const pcireg_t idecr = pci_conf_read(sc->sc_pc, sc->sc_tag, SYMPH_IDECSR);
    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        // A channel whose enable bit is clear is reported as ignored and never mapped.
        if ((channel == 0 && (idecr & IDECR_P0EN) == 0) || (channel == 1 && (idecr & IDECR_P1EN) == 0)) {
            pciide_channel_ignored(sc, cp);
            continue;
        }
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

void sl82c105_setup_channel(struct ata_channel* chp) {
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int chan = chp->channel;

    pciide_channel_dma_setup(CHAN_TO_PCHAN(chp));

    // Slots past this count get a null drive below, so the drives array is not read beyond its
    // end.
    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < 2; drive++) {
        const int reg = SYMPH_DRVCR(chan, drive);
        pcireg_t word = pci_conf_read(sc->sc_pc, sc->sc_tag, reg) & ~PxDx_TIMING_MASK;
        struct ata_drive* drvp = drive < ndrives ? &chp->drives[drive] : nullptr;
        if (drvp == nullptr || drvp->drive_type == DRVT_NONE) {
            // An absent drive still has its timing field cleared, while the other bits of the word
            // are kept.
            pci_conf_write(sc->sc_pc, sc->sc_tag, reg, word);
            continue;
        }
        // Multiword DMA runs with the PIO timing, so it must not be faster;
        // mode 0 is not worth it beside PIO 3 or 4.
        if (drvp->drive_flags & DRVF_DMA) {
            if (drvp->pio_mode < 3) {
                pciide_clear_drive_flags(drvp, DRVF_DMA);
            } else {
                // PIO 3 with DMA 2 is lowered to DMA 1; PIO 4 with DMA 2 stays, since 2 + 2 does
                // not exceed 4.
                if (drvp->dma_mode + 2 > drvp->pio_mode) drvp->dma_mode = drvp->pio_mode - 2;
                if (drvp->dma_mode == 0) pciide_clear_drive_flags(drvp, DRVF_DMA);
            }
        }
        // The flag is tested again because the steps above may have dropped DMA, in which case the
        // PIO row applies.
        const struct symph_cycle& t =
            (drvp->drive_flags & DRVF_DMA) ? symph_mw_dma_times[drvp->dma_mode] : symph_pio_times[drvp->pio_mode];
        word |= (pcireg_t)t.cmd_on << PxDx_CMD_ON_SHIFT | t.cmd_off;
        pci_conf_write(sc->sc_pc, sc->sc_tag, reg, word);
    }
}
