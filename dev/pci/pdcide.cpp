// Promise Ultra parallel-ATA chips, always run in native mode.  The old
// chips (Ultra33/66/100) take explicit timing words and flag interrupts in
// a system control word; the new ones (Ultra100TX2, Ultra133) take their
// modes from the SET FEATURES commands they snoop.  Ultra66 and Ultra100
// need the transfer length spelled out for 48-bit DMA.
//
// Several chip registers live in the bus-master block next to the DMA
// engine.  When that block is not mapped nothing here touches them: the
// timing words still go to configuration space, and interrupts go to every
// native channel's handler.

#include "dev/pci/pciide_pdc202xx_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

constexpr pcireg_t kVendorPromise = 0x105a;

enum pdc_class { PDC_U33, PDC_U66, PDC_U100, PDC_U100TX2, PDC_U133 };

const struct pciide_product_desc pciide_promise_products[] = {
    {0x4d33, 0, "Promise Ultra33/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x4d38, 0, "Promise Ultra66/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x4d30, 0, "Promise Ultra100/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x0d30, 0, "Promise Ultra100/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x4d68, 0, "Promise Ultra100TX2/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x6268, 0, "Promise Ultra100TX2v2/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x4d69, 0, "Promise Ultra133/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x5275, 0, "Promise Ultra133TX2/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x1275, 0, "Promise Ultra133/ATA Bus Master IDE Accelerator (MB)", pdc202xx_chip_map},
    {0x6269, 0, "Promise Ultra133TX2v2/ATA Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0x7275, 0, "Promise Fasttrak133 Lite Bus Master IDE Accelerator", pdc202xx_chip_map},
    {0, 0, nullptr, nullptr},
};

pdc_class class_of(const struct pciide_softc* sc) {
    switch (PCI_PRODUCT(sc->sc_pci_id)) {
    case 0x4d33: return PDC_U33;
    case 0x4d38: return PDC_U66;
    case 0x4d30:
    case 0x0d30: return PDC_U100;
    case 0x4d68:
    case 0x6268: return PDC_U100TX2;
    default: return PDC_U133;
    }
}

bool is_new(pdc_class c) { return c == PDC_U100TX2 || c == PDC_U133; }
bool is_u66_family(pdc_class c) { return c == PDC_U66 || c == PDC_U100; }

uint8_t udma_cap_of(pdc_class c) {
    switch (c) {
    case PDC_U33: return 2;
    case PDC_U66: return 4;
    case PDC_U133: return 6;
    default: return 5;
    }
}

bool channel_enabled(pdc_class c, pcireg_t state, int chan) {
    if (is_new(c)) return true;
    if (c == PDC_U33) return (state & PDC2xx_STATE_EN(chan)) != 0;
    return (state & PDC262_STATE_EN(chan)) != 0;
}

// A chip register at `off` in the bus-master block is there to touch.
bool bm_has(const struct pciide_softc* sc, bus_size_t off, bus_size_t width) {
    return sc->sc_dma_ios != 0 && off + width <= sc->sc_dma_ios;
}

uint8_t bm_read_1(struct pciide_softc* sc, bus_size_t off) {
    return bus_space_read_1(sc->sc_dma_iot, sc->sc_dma_ioh, off);
}
void bm_write_1(struct pciide_softc* sc, bus_size_t off, uint8_t v) {
    bus_space_write_1(sc->sc_dma_iot, sc->sc_dma_ioh, off, v);
}
uint32_t bm_read_4(struct pciide_softc* sc, bus_size_t off) {
    return bus_space_read_4(sc->sc_dma_iot, sc->sc_dma_ioh, off);
}
void bm_write_4(struct pciide_softc* sc, bus_size_t off, uint32_t v) {
    bus_space_write_4(sc->sc_dma_iot, sc->sc_dma_ioh, off, v);
}

bool drive_present(const struct ata_drive* drvp) { return drvp->drive_type != DRVT_NONE; }

// The channel's ATAPI control word: Ultra-DMA for ATAPI transfers unless
// one drive runs Ultra-DMA while the other runs multiword DMA.
uint32_t atapi_word(struct ata_channel* chp) {
    bool atapi = false, udma = false, mwdma = false;
    for (int d = 0; d < chp->ndrives && d < PCIIDE_MAX_DRIVES; d++) {
        const struct ata_drive* drvp = &chp->drives[d];
        if (!drive_present(drvp)) continue;
        if (drvp->drive_type == DRVT_ATAPI) atapi = true;
        if (drvp->drive_flags & DRVF_UDMA) {
            udma = true;
        } else if (drvp->drive_flags & DRVF_DMA) {
            mwdma = true;
        }
    }
    if (!atapi) return 0;
    return udma && mwdma ? 0 : PDC262_ATAPI_UDMA;
}

// The channel's interrupt bit, read where the chip keeps it.
using pending_fn = bool (*)(struct pciide_softc* sc, int chan, uint32_t scr);

int pdc_intr_common(struct pciide_softc* sc, bool readable, uint32_t scr, pending_fn pending, bool show_scr) {
    int rv = 0;
    for (int i = 0; i < sc->sc_wdcdev.ata.nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        struct ata_channel* chp = &cp->ata_channel;
        if (cp->compat || (chp->flags & CHF_DISABLED)) continue;
        if (!readable) {
            // Nothing says which channel interrupted: ask each.
            if (wdcintr(chp) != 0) rv = 1;
            continue;
        }
        if (!pending(sc, i, scr)) continue;
        if (wdcintr(chp) == 0) {
            if (show_scr) {
                aprint_error("%s:%d: bogus intr (reg 0x%x)\n", device_xname(sc->sc_wdcdev.ata.dev), i,
                             (unsigned)scr);
            } else {
                aprint_error("%s:%d: bogus intr\n", device_xname(sc->sc_wdcdev.ata.dev), i);
            }
        } else {
            rv = 1;
        }
    }
    return rv;
}

}  // namespace

uint32_t pdc202xx_drive_timing(const struct ata_drive* drvp, int drive) {
    uint32_t mode;
    if (drvp->drive_flags & DRVF_UDMA) {
        const unsigned m = drvp->udma_mode < sizeof pdc2xx_udma_mb ? drvp->udma_mode : sizeof pdc2xx_udma_mb - 1;
        mode = PDC2xx_TIM_MB(pdc2xx_udma_mb[m]) | PDC2xx_TIM_MC(pdc2xx_udma_mc[m]);
    } else if (drvp->drive_flags & DRVF_DMA) {
        const unsigned m = drvp->dma_mode < sizeof pdc2xx_dma_mb ? drvp->dma_mode : sizeof pdc2xx_dma_mb - 1;
        mode = PDC2xx_TIM_MB(pdc2xx_dma_mb[m]) | PDC2xx_TIM_MC(pdc2xx_dma_mc[m]);
    } else {
        mode = PDC2xx_TIM_PIO_ONLY;
    }
    const unsigned p = drvp->pio_mode < sizeof pdc2xx_pa ? drvp->pio_mode : sizeof pdc2xx_pa - 1;
    mode |= PDC2xx_TIM_PA(pdc2xx_pa[p]) | PDC2xx_TIM_PB(pdc2xx_pb[p]);
    if (drvp->drive_type == DRVT_ATA) mode |= PDC2xx_TIM_PRE;
    mode |= PDC2xx_TIM_SYNC | PDC2xx_TIM_ERRDY;
    if (drvp->pio_mode >= 3) {
        mode |= PDC2xx_TIM_IORDY;
        if (drive == 0) mode |= PDC2xx_TIM_IORDYp;
    }
    return mode;
}

int pdcide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorPromise && pciide_lookup_product(pa->pai_id, pciide_promise_products))
        return 2;
    return 0;
}

void pdcide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_promise_products));
}

struct cfattach pdcide_ca = {
    "pdcide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, pdcide_match, pdcide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

void pdc202xx_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const pdc_class cls = class_of(sc);
    const bool debug = (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE) != 0;

    pcireg_t state;
    if (!is_new(cls)) {
        state = pci_conf_read(sc->sc_pc, sc->sc_tag, PDC2xx_STATE);
        if (debug) kern::printf("pdc202xx_setup_chip: controller state 0x%x\n", (unsigned)state);
        if (state & PDC2xx_STATE_IDERAID) {
            if (debug) kern::printf("pdc202xx_setup_chip: turning off RAID mode\n");
            state &= ~PDC2xx_STATE_IDERAID;
            pci_conf_write(sc->sc_pc, sc->sc_tag, PDC2xx_STATE, state);
        }
    } else {
        state = PDC268_STATE_ASSUMED;
    }

    if (!pciide_chipen(sc, pa)) return;

    pcireg_t interface = PCIIDE_INTERFACE_SETTABLE(0) | PCIIDE_INTERFACE_SETTABLE(1);
    if (state & PDC2xx_STATE_NATIVE) interface |= PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);

    aprint_verbose_dev(dev, "bus-master DMA support present");
    pciide_mapreg_dma(sc, pa);
    aprint_verbose("\n");

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    if (PCI_CLASS(pa->pai_class) == PCI_CLASS_MASS_STORAGE &&
        PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_RAID)
        atac->cap |= ACAP_RAID;
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->udma_cap = udma_cap_of(cls);
    atac->set_modes = is_new(cls) ? pdc20268_setup_channel : pdc202xx_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);
    if (is_u66_family(cls) && sc->sc_dma_ok) {
        sc->sc_wdcdev.dma_start = pdc20262_dma_start;
        sc->sc_wdcdev.dma_finish = pdc20262_dma_finish;
    }

    if (!is_new(cls)) {
        for (int chan = 0; chan < PCIIDE_NUM_COMPAT_CHANNELS; chan++) {
            const pcireg_t d0 = pci_conf_read(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, 0));
            pci_conf_write(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, 0), PDC2xx_TIM_SAFE_D0);
            const pcireg_t d1 = pci_conf_read(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, 1));
            pci_conf_write(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, 1), PDC2xx_TIM_SAFE_D1);
            if (debug) {
                kern::printf("pdc202xx_setup_chip: channel %d drive 0 initial timings  0x%x, now 0x%x\n", chan,
                             (unsigned)d0, (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, 0)));
                kern::printf("pdc202xx_setup_chip: channel %d drive 1 initial timings  0x%x, now 0x%x\n", chan,
                             (unsigned)d1, (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, 1)));
            }
        }
        if (bm_has(sc, PDC2xx_SCR, 4)) {
            const uint32_t scr0 = bm_read_4(sc, PDC2xx_SCR);
            const uint32_t scr = cls == PDC_U100 ? PDC265_SCR_U100 : cls == PDC_U66 ? PDC262_SCR_U66 : PDC2xx_SCR_U33;
            bm_write_4(sc, PDC2xx_SCR, scr);
            if (debug)
                kern::printf("pdc202xx_setup_chip: initial SCR  0x%x, now 0x%x\n", (unsigned)scr0,
                             (unsigned)bm_read_4(sc, PDC2xx_SCR));
        }
        if (bm_has(sc, PDC2xx_SM, 1)) {
            uint8_t mode = bm_read_1(sc, PDC2xx_PM);
            if (debug) kern::printf("pdc202xx_setup_chip: primary mode 0x%x", mode);
            bm_write_1(sc, PDC2xx_PM, mode | PDC2xx_MODE_BM_COMPAT);
            mode = bm_read_1(sc, PDC2xx_SM);
            if (debug) kern::printf(", secondary mode 0x%x\n", mode);
            bm_write_1(sc, PDC2xx_SM, mode | PDC2xx_MODE_BM_COMPAT);
        }
    }

    int (*intr)(void*) = cls == PDC_U33 || cls == PDC_U66 ? pdc202xx_pci_intr : pdc20265_pci_intr;
    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        if (!channel_enabled(cls, state, channel)) {
            aprint_normal_dev(dev, "%s channel ignored (disabled)\n", cp->name);
            cp->ata_channel.flags |= CHF_DISABLED;
            continue;
        }
        pciide_mapchan(pa, cp, interface, intr);
        if (bm_has(sc, IDEDMA_SCH_OFFSET * channel + IDEDMA_CTL, 1))
            bm_write_1(sc, IDEDMA_SCH_OFFSET * channel + IDEDMA_CTL, IDEDMA_CTL_INTR);
    }
}

void pdc202xx_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const pdc_class cls = class_of(sc);
    const int chan = chp->channel;
    const int ndrives = chp->ndrives < PCIIDE_MAX_DRIVES ? chp->ndrives : PCIIDE_MAX_DRIVES;
    const bool debug = (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE) != 0;
    uint8_t idedma_ctl = 0;

    pciide_channel_dma_setup(cp);
    const bool chip_regs = bm_has(sc, PDC262_ATAPI(chan), 4);
    if (debug && chip_regs)
        kern::printf("pdc202xx_setup_channel %s: scr 0x%x\n", device_xname(sc->sc_wdcdev.ata.dev),
                     bm_read_1(sc, PDC262_U66));

    if (is_u66_family(cls) && chip_regs) {
        uint8_t u66 = bm_read_1(sc, PDC262_U66);
        const pcireg_t state = pci_conf_read(sc->sc_pc, sc->sc_tag, PDC2xx_STATE);
        bool slow = (state & PDC262_STATE_80P(chan)) != 0;
        for (int d = 0; d < ndrives; d++) {
            const struct ata_drive* drvp = &chp->drives[d];
            if (drive_present(drvp) && (drvp->drive_flags & DRVF_UDMA) && drvp->udma_mode <= 2) slow = true;
        }
        bool fast = false;
        for (int d = 0; d < ndrives; d++) {
            struct ata_drive* drvp = &chp->drives[d];
            if (!drive_present(drvp)) continue;
            if (slow && drvp->udma_mode > 2) drvp->udma_mode = 2;
            if ((drvp->drive_flags & DRVF_UDMA) && drvp->udma_mode > 2) fast = true;
        }
        if (fast) {
            u66 |= PDC262_U66_EN(chan);
        } else {
            u66 &= ~PDC262_U66_EN(chan);
        }
        bm_write_1(sc, PDC262_U66, u66);

        bool atapi = false;
        for (int d = 0; d < ndrives; d++) atapi |= chp->drives[d].drive_type == DRVT_ATAPI;
        if (atapi) {
            const uint32_t word = atapi_word(chp);
            if (debug)
                kern::printf("pdc202xx_setup_channel %s:%d: ATAPI 0x%x\n", device_xname(sc->sc_wdcdev.ata.dev),
                             chan, (unsigned)word);
            bm_write_4(sc, PDC262_ATAPI(chan), word);
        }
    }

    for (int d = 0; d < ndrives; d++) {
        struct ata_drive* drvp = &chp->drives[d];
        if (!drive_present(drvp)) continue;
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(d);
        } else if (drvp->drive_flags & DRVF_DMA) {
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(d);
        }
        const uint32_t mode = pdc202xx_drive_timing(drvp, d);
        if (debug)
            kern::printf("pdc202xx_setup_channel: %s:%d:%d timings 0x%x\n", device_xname(sc->sc_wdcdev.ata.dev),
                         chan, d, (unsigned)mode);
        pci_conf_write(sc->sc_pc, sc->sc_tag, PDC2xx_TIM(chan, d), mode);
    }
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}

void pdc20268_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int chan = chp->channel;
    const int ndrives = chp->ndrives < PCIIDE_MAX_DRIVES ? chp->ndrives : PCIIDE_MAX_DRIVES;
    uint8_t idedma_ctl = 0;

    pciide_channel_dma_setup(cp);
    bool cable40 = false;
    if (bm_has(sc, PDC268_DATA(chan), 1)) {
        bm_write_1(sc, PDC268_INDEX(chan), PDC268_INDEX_MODES);
        cable40 = (bm_read_1(sc, PDC268_DATA(chan)) & PDC268_DATA_CABLE40) != 0;
    }
    for (int d = 0; d < ndrives; d++) {
        struct ata_drive* drvp = &chp->drives[d];
        if (!drive_present(drvp)) continue;
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(d);
            if (cable40 && drvp->udma_mode > 2) drvp->udma_mode = 2;
        } else if (drvp->drive_flags & DRVF_DMA) {
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(d);
        }
    }
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}

namespace {

bool scr_pending(struct pciide_softc*, int chan, uint32_t scr) { return (scr & PDC2xx_SCR_INT(chan)) != 0; }

bool bm_status_pending(struct pciide_softc* sc, int chan, uint32_t) {
    return (bm_read_1(sc, IDEDMA_SCH_OFFSET * chan + IDEDMA_CTL) & IDEDMA_CTL_INTR) != 0;
}

}  // namespace

int pdc202xx_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    const bool readable = bm_has(sc, PDC2xx_SCR, 4);
    const uint32_t scr = readable ? bm_read_4(sc, PDC2xx_SCR) : 0;
    return pdc_intr_common(sc, readable, scr, scr_pending, true);
}

int pdc20265_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    const bool readable = bm_has(sc, IDEDMA_SCH_OFFSET * (sc->sc_wdcdev.ata.nchannels - 1) + IDEDMA_CTL, 1);
    return pdc_intr_common(sc, readable, 0, bm_status_pending, false);
}

void pdc20262_dma_start(void* v, int channel, int drive) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    const struct pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    if ((dma_maps->dma_flags & WDC_DMA_LBA48) && bm_has(sc, PDC262_ATAPI(channel), 4)) {
        const uint32_t word = ((dma_maps->dma_flags & WDC_DMA_READ) ? PDC262_ATAPI_LBA48_READ
                                                                     : PDC262_ATAPI_LBA48_WRITE) |
                              (uint32_t)(dma_maps->dmamap_xfer->dm_mapsize / 2);
        bm_write_4(sc, PDC262_ATAPI(channel), word);
    }
    pciide_dma_start(v, channel, drive);
}

int pdc20262_dma_finish(void* v, int channel, int drive, int force) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    const struct pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    const bool lba48 = (dma_maps->dma_flags & WDC_DMA_LBA48) != 0;
    const int rv = pciide_dma_finish(v, channel, drive, force);
    // A transfer that has not finished keeps the length it runs with.
    if (force == DMAEND_END && rv == DMAST_NOIRQ) return rv;
    if (lba48 && bm_has(sc, PDC262_ATAPI(channel), 4))
        bm_write_4(sc, PDC262_ATAPI(channel), atapi_word(&sc->pciide_channels[channel].ata_channel));
    return rv;
}
