// Promise SATA150/SATA300 and the later Ultra/133 chips.  Everything a
// channel has sits in one memory window: the task file (one register every
// four bytes), the DMA engine with its own start, stop and acknowledge
// protocol, the SATA registers and a global interrupt status word.

#include "dev/pci/pciide_pdcsata_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

constexpr pcireg_t kVendorPromise = 0x105a;

// pciide_lookup_product walks this list both at match and at attach, and the zero entry ends it. A
// product added here also needs a case in setup_of; without one it matches and attaches, but
// pdcsata_chip_map then gives up on it as unknown.
const struct pciide_product_desc pciide_pdcsata_products[] = {
    {0x3318, 0, "Promise PDC20318 SATA150 controller", pdcsata_chip_map},
    {0x3319, 0, "Promise PDC20319 SATA150 controller", pdcsata_chip_map},
    {0x3371, 0, "Promise PDC20371 SATA150 controller", pdcsata_chip_map},
    {0x3375, 0, "Promise PDC20375 SATA150 controller", pdcsata_chip_map},
    {0x3376, 0, "Promise PDC20376 SATA150 controller", pdcsata_chip_map},
    {0x3377, 0, "Promise PDC20377 SATA150 controller", pdcsata_chip_map},
    {0x3373, 0, "Promise PDC20378 SATA150 controller", pdcsata_chip_map},
    {0x3372, 0, "Promise PDC20379 SATA150 controller", pdcsata_chip_map},
    {0x3d18, 0, "Promise PDC40518 SATA150 controller", pdcsata_chip_map},
    {0x3519, 0, "Promise PDC40519 SATA 150 controller", pdcsata_chip_map},
    {0x3d17, 0, "Promise PDC40718 SATA300 controller", pdcsata_chip_map},
    {0x3515, 0, "Promise PDC40719 SATA300 controller", pdcsata_chip_map},
    {0x3577, 0, "Promise PDC40779 SATA300 controller", pdcsata_chip_map},
    {0x3571, 0, "Promise PDC20571 SATA150 controller", pdcsata_chip_map},
    {0x3d75, 0, "Promise PDC20575 SATA150 controller", pdcsata_chip_map},
    {0x3574, 0, "Promise PDC20579 SATA150 controller", pdcsata_chip_map},
    {0x3570, 0, "Promise PDC20771 SATA300 controller", pdcsata_chip_map},
    {0x3d73, 0, "Promise PDC20775 SATA300 controller", pdcsata_chip_map},
    {0x6617, 0, "Promise PDC2020617 Ultra/133 controller", pdcsata_chip_map},
    {0x6626, 0, "Promise PDC20618 Ultra/133 controller", pdcsata_chip_map},
    {0x6629, 0, "Promise PDC20619 Ultra/133 controller", pdcsata_chip_map},
    {0x6620, 0, "Promise PDC20620 Ultra/133 controller", pdcsata_chip_map},
    {0x6621, 0, "Promise PDC20621 Ultra/133 controller", pdcsata_chip_map},
    {0, 0, nullptr, nullptr},
};

// S: four SATA ports; C: two SATA ports and a parallel one; P: parallel
// only.  1 and 2 are the two generations of the set-up word.
enum pdcsata_setup { SETUP_NONE, SETUP_S1, SETUP_S2, SETUP_C1, SETUP_C2, SETUP_P };

// Picks the set-up word, the channel count and the probe routine in pdcsata_chip_map. Product
// 0x3373, for instance, gives SETUP_C1: the first-generation word, three channels and the combo
// probe.
pdcsata_setup setup_of(pcireg_t product) {
    switch (product) {
    case 0x3318:
    case 0x3319: return SETUP_S1;
    case 0x3371:
    case 0x3375:
    case 0x3376:
    case 0x3377:
    case 0x3373:
    case 0x3372: return SETUP_C1;
    case 0x3d18:
    case 0x3519:
    case 0x3d17:
    case 0x3515:
    case 0x3577: return SETUP_S2;
    case 0x3571:
    case 0x3d75:
    case 0x3574:
    case 0x3570:
    case 0x3d73: return SETUP_C2;
    case 0x6617:
    case 0x6626:
    case 0x6629:
    case 0x6620:
    case 0x6621: return SETUP_P;
    default: return SETUP_NONE;
    }
}

device_t sc_dev(struct pciide_softc* sc) { return sc->sc_wdcdev.ata.dev; }

// Offsets count bytes from the start of the window and are not checked here. What covers them is
// the PDC203xx_WINDOW_MIN test in pdcsata_chip_map, which refuses a shorter window.
uint32_t win_read_4(struct pciide_softc* sc, bus_size_t off) {
    return bus_space_read_4(sc->sc_ba5_st, sc->sc_ba5_sh, off);
}
void win_write_4(struct pciide_softc* sc, bus_size_t off, uint32_t v) {
    bus_space_write_4(sc->sc_ba5_st, sc->sc_ba5_sh, off, v);
}

// A handle on [off, off + width) of the window, which must cover it.
int win_subregion(struct pciide_softc* sc, bus_space_tag_t t, bus_size_t off, bus_size_t width,
                  bus_space_handle_t* hp) {
    // The end may touch the end of the window but not pass it: in a window of 0x1000 bytes, offset
    // 0xffc with width 4 is accepted and 0xffd is refused.
    if (off + width > sc->sc_ba5_ss) return EINVAL;
    return bus_space_subregion(t, sc->sc_ba5_sh, off, width, hp);
}

// The handle is a slice of the IDE window made by pdcsata_chan_regs, while the tag comes from the
// bus-master BAR. The two go together because both BARs are mapped as memory space. A channel
// whose set-up failed early has no such handle, so callers must leave disabled channels alone.
uint32_t dma_cmd_read(struct pciide_softc* sc, struct pciide_channel* cp) {
    return bus_space_read_4(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CMD], 0);
}
void dma_cmd_write(struct pciide_softc* sc, struct pciide_channel* cp, uint32_t v) {
    bus_space_write_4(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CMD], 0, v);
}

// Works from the probe routine, so it gives the right answer only once pdcsata_chip_map has set
// atac->probe. With the combo probe channels 0 and 1 are SATA and channel 2 is not; with
// wdc_drvprobe no channel is.
bool sata_port(struct pciide_softc* sc, int channel) {
    const struct ata_controller* atac = &sc->sc_wdcdev.ata;
    return atac->probe == wdc_sataprobe || (atac->probe == pdc203xx_combo_probe && channel < 2);
}

// Sets up channel n; false with its message when a register cannot be had.
bool pdcsata_chan_regs(struct pciide_softc* sc, int n) {
    struct pciide_channel* cp = &sc->pciide_channels[n];
    struct wdc_channel_regs* wdr = &sc->sc_wdcdev.regs[n];
    device_t dev = sc_dev(sc);
    const bus_size_t base = PDC203xx_CHAN_BASE(n);

    wdr->cmd_iot = sc->sc_ba5_st;
    wdr->ctl_iot = sc->sc_ba5_st;
    if (win_subregion(sc, wdr->ctl_iot, base + PDC203xx_CTL, 1, &wdr->ctl_ioh) != 0) {
        aprint_error_dev(dev, "couldn't map channel %d ctl regs\n", n);
        return false;
    }
    for (int r = 0; r < WDC_NREG; r++) {
        // Registers lie four bytes apart, but only the data register gets a handle four bytes
        // wide; the others are accessed as single bytes.
        if (win_subregion(sc, wdr->cmd_iot, base + PDC203xx_TF(r), r == wd_data ? 4 : 1, &wdr->cmd_iohs[r]) != 0) {
            aprint_error_dev(dev, "couldn't map channel %d cmd regs\n", n);
            return false;
        }
    }
    // Copies handles to the names that share an address with another register, such as status with
    // command, so it must follow the loop that creates them.
    wdc_init_shadow_regs(&cp->ata_channel);
    if (win_subregion(sc, sc->sc_dma_iot, base + PDC203xx_DMA_CMD, 4, &cp->dma_iohs[IDEDMA_CMD]) != 0 ||
        win_subregion(sc, sc->sc_dma_iot, base + PDC203xx_DMA_TBL, 4, &cp->dma_iohs[IDEDMA_TBL]) != 0) {
        aprint_normal("%s channel %d: can't subregion DMA registers\n", device_xname(dev), n);
        return false;
    }
    // Only SATA ports have status, error and control registers. On a parallel channel these
    // handles stay unset.
    if (sata_port(sc, n)) {
        wdr->sata_iot = sc->sc_ba5_st;
        wdr->sata_baseioh = sc->sc_ba5_sh;
        if (win_subregion(sc, wdr->sata_iot, PDC203xx_SATA_STATUS(n), 4, &wdr->sata_status) != 0) {
            aprint_error_dev(dev, "couldn't map channel %d sata_status regs\n", n);
            return false;
        }
        if (win_subregion(sc, wdr->sata_iot, PDC203xx_SATA_ERROR(n), 4, &wdr->sata_error) != 0) {
            aprint_error_dev(dev, "couldn't map channel %d sata_error regs\n", n);
            return false;
        }
        if (win_subregion(sc, wdr->sata_iot, PDC203xx_SATA_CONTROL(n), 4, &wdr->sata_control) != 0) {
            aprint_error_dev(dev, "couldn't map channel %d sata_control regs\n", n);
            return false;
        }
    }
    return true;
}

}  // namespace

int pdcsata_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    // Autoconfiguration takes the driver with the highest answer, so 2 wins over a generic driver
    // that answers 1.
    if (PCI_VENDOR(pa->pai_id) == kVendorPromise && pciide_lookup_product(pa->pai_id, pciide_pdcsata_products))
        return 2;
    return 0;
}

// The device pointer has to be stored first: the common attach code calls pdcsata_chip_map from
// the product entry, and that reads it back through sc_dev for its messages. The lookup cannot
// fail here, as pdcsata_match has already found the same id.
void pdcsata_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_pdcsata_products));
}

// DEVF_PRIV_ALLOC makes autoconf allocate the softc, with the size given here, before attach runs;
// device_private then returns it.
struct cfattach pdcsata_ca = {
    "pdcsata", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, pdcsata_match, pdcsata_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

// Takes the interrupt, the bus-master BAR and the IDE window in that order, then describes the
// controller to the ata layer, writes the chip's set-up word and brings up the channels one by
// one. When either mapping fails, what was taken before it is given back in reverse order.
void pdcsata_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc_dev(sc);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(dev, "couldn't map interrupt\n");
        return;
    }
    char buf[64];
    const char* intrstr = pci_intr_string(pa->pai_pc, ih, buf, sizeof buf);
    sc->sc_pci_ih = pci_intr_establish(pa->pai_pc, ih, SPL_VM, pdcsata_pci_intr, sc);
    if (sc->sc_pci_ih == nullptr) {
        aprint_error_dev(dev, "couldn't establish native-PCI interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return;
    }
    aprint_normal_dev(dev, "interrupting at %s\n", intrstr != nullptr ? intrstr : "unknown interrupt");

    sc->sc_dma_ok = pci_mapreg_map(pa, PDC203xx_BAR_BM, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0,
                                   &sc->sc_dma_iot, &sc->sc_dma_ioh, nullptr, &sc->sc_dma_ios) == 0;
    if (!sc->sc_dma_ok) {
        sc->sc_dma_ios = 0;
        aprint_error_dev(dev, "couldn't map bus-master DMA registers\n");
        pci_intr_disestablish(sc->sc_pc, sc->sc_pci_ih);
        sc->sc_pci_ih = nullptr;
        return;
    }
    sc->sc_dmat = pa->pai_dmat;

    const bool mapped = pci_mapreg_map(pa, PDC203xx_BAR_IDE, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0,
                                       &sc->sc_ba5_st, &sc->sc_ba5_sh, nullptr, &sc->sc_ba5_ss) == 0;
    // A window that ends before the last port's registers is no window.
    if (mapped && sc->sc_ba5_ss < PDC203xx_WINDOW_MIN) bus_space_unmap(sc->sc_ba5_st, sc->sc_ba5_sh, sc->sc_ba5_ss);
    // After the unmap above sc_ba5_ss still holds the short size, so this one test catches both a
    // failed mapping and a window that was too small. The size is zeroed only afterwards.
    if (!mapped || sc->sc_ba5_ss < PDC203xx_WINDOW_MIN) {
        sc->sc_ba5_ss = 0;
        aprint_error_dev(dev, "couldn't map IDE registers\n");
        bus_space_unmap(sc->sc_dma_iot, sc->sc_dma_ioh, sc->sc_dma_ios);
        sc->sc_dma_ios = 0;
        sc->sc_dma_ok = 0;
        pci_intr_disestablish(sc->sc_pc, sc->sc_pci_ih);
        sc->sc_pci_ih = nullptr;
        return;
    }

    aprint_verbose_dev(dev, "bus-master DMA support present\n");
    atac->cap = ACAP_DATA16 | ACAP_DMA | ACAP_UDMA;
    if (PCI_CLASS(pa->pai_class) == PCI_CLASS_MASS_STORAGE &&
        PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_RAID)
        atac->cap |= ACAP_RAID;
    // These are the highest mode numbers offered: multiword DMA 2, PIO 4 and Ultra DMA 6, which is
    // Ultra/133. They are the same for all chips in the table.
    atac->dma_cap = 2;
    atac->pio_cap = 4;
    atac->udma_cap = 6;
    atac->set_modes = pdc203xx_setup_channel;
    atac->channels = sc->wdc_chanarray;
    // This limit holds for the whole controller, not per channel. The pure SATA set-ups lower it
    // to 1, as a SATA port carries one drive; the combo chips keep 2 because their third channel
    // is parallel and can have a master and a slave.
    sc->sc_wdcdev.maxdrives = 2;
    sc->sc_wdcdev.irqack = pdc203xx_irqack;
    sc->sc_wdcdev.reset = pdcsata_do_reset;

    // Each case must set nchannels and probe before the code below runs: the register allocation,
    // the channel loop and sata_port depend on them.
    switch (setup_of(PCI_PRODUCT(sc->sc_pci_id))) {
    case SETUP_S1:
        win_write_4(sc, PDC203xx_SETUP_S1C1, PDC203xx_SETUP_S1C1_VAL);
        atac->nchannels = 4;
        atac->probe = wdc_sataprobe;
        sc->sc_wdcdev.maxdrives = 1;
        break;
    case SETUP_S2:
        win_write_4(sc, PDC203xx_SETUP_S2C2, PDC203xx_SETUP_S2C2_VAL);
        atac->nchannels = 4;
        atac->probe = wdc_sataprobe;
        sc->sc_wdcdev.maxdrives = 1;
        break;
    case SETUP_C1:
        win_write_4(sc, PDC203xx_SETUP_S1C1, PDC203xx_SETUP_S1C1_VAL);
        atac->nchannels = 3;
        atac->probe = pdc203xx_combo_probe;
        break;
    case SETUP_C2:
        win_write_4(sc, PDC203xx_SETUP_S2C2, PDC203xx_SETUP_S2C2_VAL);
        atac->nchannels = 3;
        atac->probe = pdc203xx_combo_probe;
        break;
    case SETUP_P: {
        const uint32_t w = win_read_4(sc, PDC203xx_PATA_CHANS);
        // Two channels are always there, and each of the two low bits adds one: 0 gives 2, 1 or 2
        // gives 3, and 3 gives 4.
        atac->nchannels = 2 + (int)(w & 0x1) + (int)((w >> 1) & 0x1);
        atac->probe = wdc_drvprobe;
        break;
    }
    case SETUP_NONE:
        aprint_error_dev(dev, "unknown promise product 0x%x\n", (unsigned)PCI_PRODUCT(sc->sc_pci_id));
        // With no channels the loop in pdcsata_pci_intr has nothing to visit, which matters
        // because the interrupt stays established.
        atac->nchannels = 0;
        return;
    }

    // Sizes the register array from nchannels, so it comes after the switch and before
    // pdcsata_chan_regs writes to that array.
    wdc_allocate_regs(&sc->sc_wdcdev);
    sc->sc_wdcdev.dma_arg = sc;
    sc->sc_wdcdev.dma_init = pdc203xx_dma_init;
    sc->sc_wdcdev.dma_start = pdc203xx_dma_start;
    sc->sc_wdcdev.dma_finish = pdc203xx_dma_finish;

    for (int n = 0; n < atac->nchannels; n++) {
        struct pciide_channel* cp = &sc->pciide_channels[n];
        struct ata_channel* chp = &cp->ata_channel;
        // Filled in for every channel, even one that ends up disabled, because atac->channels
        // points at this array and is indexed by channel number.
        sc->wdc_chanarray[n] = chp;
        cp->ih = sc->sc_pci_ih;
        cp->name = nullptr;
        chp->channel = n;
        chp->atac = atac;
        // M_NONBLOCK means the allocation can fail at once instead of waiting. That costs only
        // this channel; the others are still set up.
        chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
        if (chp->queue == nullptr) {
            aprint_error("%s channel %d: can't allocate memory for command queue\n", device_xname(dev), n);
            chp->flags |= CHF_DISABLED;
            continue;
        }
        if (!pdcsata_chan_regs(sc, n)) {
            chp->flags |= CHF_DISABLED;
            continue;
        }
        // Attaching needs the complete set of handles, so it comes after pdcsata_chan_regs. The
        // acknowledgement that follows also puts the channel's own number plus one into its DMA
        // command register.
        wdcattach(chp);
        pdc203xx_irqack(chp);
    }
}

// No timing registers are programmed here; choosing a mode comes down to drive flags. A drive that
// can do both kinds of DMA keeps DRVF_UDMA and loses DRVF_DMA, so just one of them is in force.
// The loop stops at PCIIDE_MAX_DRIVES even if ndrives is larger.
void pdc203xx_setup_channel(struct ata_channel* chp) {
    pciide_channel_dma_setup(CHAN_TO_PCHAN(chp));
    for (int d = 0; d < chp->ndrives && d < PCIIDE_MAX_DRIVES; d++) {
        struct ata_drive* drvp = &chp->drives[d];
        if (drvp->drive_type == DRVT_NONE) continue;
        if (drvp->drive_flags & DRVF_UDMA) pciide_clear_drive_flags(drvp, DRVF_DMA);
    }
}

// Returns 1 when at least one channel's wdcintr took the interrupt and 0 otherwise, which on a
// shared line leaves it to the other handlers.
int pdcsata_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    uint32_t status = win_read_4(sc, PDC203xx_INTR_STATUS);
    // All ones: the chip is gone (or not ours to read).
    if (status == 0xffffffffu) return 0;
    status &= 0xffff;
    // The bits are written back before any channel is served. Done after the loop, the write could
    // wipe out an event that arrived while the channels were being handled.
    win_write_4(sc, PDC203xx_INTR_STATUS, status);
    if (status == 0) return 0;

    int rv = 0;
    for (int n = 0; n < sc->sc_wdcdev.ata.nchannels; n++) {
        struct pciide_channel* cp = &sc->pciide_channels[n];
        struct ata_channel* chp = &cp->ata_channel;
        if ((status & PDC203xx_INTR_CHAN(n)) == 0) continue;
        // A disabled channel may lack its DMA handles, so it has to be skipped before anything
        // below touches them.
        if (chp->flags & CHF_DISABLED) continue;
        const uint32_t chan_status = win_read_4(sc, PDC203xx_CHAN_BASE(n) + PDC203xx_CHAN_STATUS);
        if (chan_status & PDC203xx_CHAN_STATUS_ERR) {
            const uint32_t cmd = dma_cmd_read(sc, cp);
            // Pulses the reset bit with the other command bits unchanged. The read afterwards
            // forces the posted writes out to the chip before the handler moves on.
            dma_cmd_write(sc, cp, cmd | PDC203xx_DMA_CMD_RESET);
            dma_cmd_write(sc, cp, cmd & ~PDC203xx_DMA_CMD_RESET);
            (void)dma_cmd_read(sc, cp);
            continue;
        }
        if (wdcintr(chp) == 0) {
            aprint_error("%s:%d: bogus intr (reg 0x%x)\n", device_xname(sc_dev(sc)), n, (unsigned)status);
        } else {
            rv = 1;
        }
    }
    return rv;
}

void pdc203xx_irqack(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const uint32_t cmd = dma_cmd_read(sc, cp);
    // Keeps the bits under PDC203xx_DMA_CMD_ACKMASK and puts in the channel number plus one:
    // channel 0 writes 1, channel 3 writes 4. The channel's own acknowledge register is written
    // after that.
    dma_cmd_write(sc, cp, (cmd & PDC203xx_DMA_CMD_ACKMASK) | (uint32_t)(chp->channel + 1));
    win_write_4(sc, PDC203xx_INTR_ACK(chp->channel), 1);
}

int pdc203xx_dma_init(void* v, int channel, int drive, void* databuf, size_t datalen, int flags) {
    // The last descriptor must exist.
    if (datalen == 0) return EINVAL;
    return pciide_dma_dmamap_setup(static_cast<struct pciide_softc*>(v), channel, drive, databuf, datalen, flags);
}

// Expects the map that pdc203xx_dma_init loaded for the same drive. The table address goes in
// before the start bit, since the engine may fetch the first descriptor as soon as it is started.
void pdc203xx_dma_start(void* v, int channel, int drive) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    const struct pciide_dma_maps* dma_maps = &cp->dma_maps[drive];
    bus_space_write_4(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_TBL], 0,
                      (uint32_t)dma_maps->dmamap_table->dm_segs[0].ds_addr);
    // Clears the direction left by the previous transfer as well as the start bit. A read from the
    // disk then starts with TODEV clear, a write to it with TODEV set, and start and direction
    // reach the chip in one write.
    const uint32_t cmd = dma_cmd_read(sc, cp) & ~(PDC203xx_DMA_CMD_START | PDC203xx_DMA_CMD_TODEV);
    dma_cmd_write(sc, cp,
                  cmd | PDC203xx_DMA_CMD_START | ((dma_maps->dma_flags & WDC_DMA_READ) ? 0 : PDC203xx_DMA_CMD_TODEV));
}

// The order matters: the engine is stopped first, then the buffer is synced, and only then is the
// map unloaded. Unloading earlier could release the mapping while the engine was still moving
// data. The unnamed last argument is ignored, so the engine is stopped on every call.
int pdc203xx_dma_finish(void* v, int channel, int drive, int) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    struct pciide_dma_maps* dma_maps = &cp->dma_maps[drive];
    dma_cmd_write(sc, cp, dma_cmd_read(sc, cp) & ~PDC203xx_DMA_CMD_START);
    const bool read = (dma_maps->dma_flags & WDC_DMA_READ) != 0;
    bus_dmamap_sync(sc->sc_dmat, dma_maps->dmamap_xfer, 0, dma_maps->dmamap_xfer->dm_mapsize,
                    read ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    bus_dmamap_unload(sc->sc_dmat, dma_maps->dmamap_xfer);
    return 0;
}

// Resets the channel's DMA engine before the drives, so that no transfer is running when
// wdc_do_reset takes over.
void pdcsata_do_reset(struct ata_channel* chp, int poll) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    uint32_t cmd = 0;
    // Sets the reset bit again and again until it reads back as set. Each miss costs 100
    // microseconds, so eleven tries take about 1.1 ms at most, after which the reset goes ahead
    // anyway.
    for (int i = 0; i < 11; i++) {
        cmd = dma_cmd_read(sc, cp);
        if (cmd & PDC203xx_DMA_CMD_RESET) break;
        delay(100);
        dma_cmd_write(sc, cp, cmd | PDC203xx_DMA_CMD_RESET);
    }
    // Uses the value read last, so the other command bits survive. The read back makes sure the
    // chip has left reset before the task file is used.
    dma_cmd_write(sc, cp, cmd & ~PDC203xx_DMA_CMD_RESET);
    (void)dma_cmd_read(sc, cp);
    wdc_do_reset(chp, poll);
}

void pdc203xx_combo_probe(struct ata_channel* chp) {
    // The split at channel 2 must stay the same as in sata_port, or a channel would be probed as
    // SATA without having SATA register handles.
    if (chp->channel < 2) {
        wdc_sataprobe(chp);
    } else {
        wdc_drvprobe(chp);
    }
}
