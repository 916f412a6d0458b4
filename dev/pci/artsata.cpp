// Intel 31244 Serial ATA controller: a plain PCI IDE function in IDE mode,
// or, with programming interface 0 (DPA mode), four ports in one memory
// window whose 48-bit register pairs are written 16 bits at a time.

#include "dev/pci/artsatareg.h"
#include "dev/pci/pciidevar.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Recognises the controller and brings it up in whichever of two modes its programming interface
// reports. The product table leads to artisea_chip_map: a nonzero interface goes to
// artisea_ide_mode and the common channel mapping, while zero maps one register window from which
// the helpers carve each port's registers. The steps share the softc: the sc_ba5 fields hold the
// window, sc_dma_ok the DMA verdict and sc_pci_ih the one interrupt. The window must be mapped
// before the helpers run, and sc_dma_ok settled before artisea_dma_caps reads it.
constexpr pcireg_t kVendorIntel = 0x8086;

// The row with the null chip map ends the table, so new products go above it. Rows hold no vendor,
// which is why artsata_match tests the vendor itself.
const struct pciide_product_desc pciide_artsata_products[] = {
    {0x3200, 0, "Intel 31244 Serial ATA Controller", artisea_chip_map},
    {0, 0, nullptr, nullptr},
};

device_t sc_dev(struct pciide_softc* sc) { return sc->sc_wdcdev.ata.dev; }

// A device without a configuration record counts as having no flags, so DMA is not forced off for
// it.
int cf_flags(struct pciide_softc* sc) {
    const struct cfdata* cf = device_cfdata(sc_dev(sc));
    return cf != nullptr ? cf->cf_flags : 0;
}

// Serves both modes and relies on sc_dma_ok being final. Without DMA only the data widths and PIO
// modes are advertised and irqack is not set. The channel count is left to the callers.
void artisea_dma_caps(struct pciide_softc* sc) {
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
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
}

// The DMA registers of every port; false when one cannot be had.
bool artisea_dma_regs(struct pciide_softc* sc) {
    // Port 2 has its base at 0x600, so its command, status and table registers lie at 0x670, 0x672
    // and 0x674. A failure part way leaves earlier handles filled in, but the caller then keeps
    // sc_dma_ok at zero and DMA is not advertised.
    for (int n = 0; n < 4; n++) {
        struct pciide_channel* cp = &sc->pciide_channels[n];
        const bus_size_t base = ARTISEA_DPA_PORT_BASE(n);
        if (bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, base + ARTISEA_SUPDDMA_CMD, 2,
                                &cp->dma_iohs[IDEDMA_CMD]) != 0 ||
            bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, base + ARTISEA_SUPDDMA_STS, 1,
                                &cp->dma_iohs[IDEDMA_CTL]) != 0 ||
            bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, base + ARTISEA_SUPDDMA_TBL, 4,
                                &cp->dma_iohs[IDEDMA_TBL]) != 0)
            return false;
    }
    return true;
}

// The shared native interrupt, on the first port that needs it.
bool artisea_intr(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    // The handle in the softc makes this run once: the first port establishes the interrupt and
    // later ports return here. After a failure the handle is still null, so the next port tries
    // again.
    if (sc->sc_pci_ih != nullptr) return true;
    device_t dev = sc_dev(sc);
    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(dev, "couldn't map native-PCI interrupt\n");
        return false;
    }
    char buf[64];
    // The string may point into buf, so it must not be kept beyond this function. It may also be
    // null, hence the tests before each print.
    const char* intrstr = pci_intr_string(pa->pai_pc, ih, buf, sizeof buf);
    sc->sc_pci_ih = pci_intr_establish(pa->pai_pc, ih, SPL_VM, pciide_pci_intr, sc);
    if (sc->sc_pci_ih == nullptr) {
        aprint_error_dev(dev, "couldn't establish native-PCI interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return false;
    }
    aprint_normal_dev(dev, "using %s for native-PCI interrupt\n", intrstr != nullptr ? intrstr : "unknown interrupt");
    return true;
}

// Fills in the register handles of port n from the mapped window and stops at the first failure;
// the caller then disables that channel and goes on with the next port.
bool artisea_port_regs(struct pciide_softc* sc, int n) {
    struct pciide_channel* cp = &sc->pciide_channels[n];
    struct wdc_channel_regs* wdr = &sc->sc_wdcdev.regs[n];
    device_t dev = sc_dev(sc);
    const bus_size_t base = ARTISEA_DPA_PORT_BASE(n);

    wdr->cmd_iot = sc->sc_ba5_st;
    if (bus_space_subregion(sc->sc_ba5_st, sc->sc_ba5_sh, base, ARTISEA_DPA_PORT_SIZE, &wdr->cmd_baseioh) != 0) {
        aprint_error_dev(dev, "couldn't map %s channel cmd regs\n", cp->name);
        return false;
    }
    wdr->ctl_iot = sc->sc_ba5_st;
    // Carved from the port's own block, so the offset is relative to the port: for port 0 the
    // register is at 0x200 + 0x29 = 0x229 in the window.
    if (bus_space_subregion(wdr->cmd_iot, wdr->cmd_baseioh, ARTISEA_SUPDDCTLR, 1, &wdr->ctl_ioh) != 0) {
        aprint_error_dev(dev, "couldn't map %s channel ctl regs\n", cp->name);
        return false;
    }
    // The registers are neither adjacent nor equally wide, so each gets its own handle with the
    // table's offset and width. The sector count of port 1, for example, is two bytes at 0x400 +
    // 0x08 = 0x408.
    for (int i = 0; i < WDC_NREGS; i++) {
        if (bus_space_subregion(wdr->cmd_iot, wdr->cmd_baseioh, artisea_dpa_cmd_map[i].off,
                                artisea_dpa_cmd_map[i].width, &wdr->cmd_iohs[i]) != 0) {
            aprint_error_dev(dev, "couldn't subregion %s channel cmd regs\n", cp->name);
            return false;
        }
    }
    // The data register was mapped four bytes wide above, so 32-bit transfers can use the same
    // handle. This has to follow the loop that fills it.
    wdr->data32iot = wdr->cmd_iot;
    wdr->data32ioh = wdr->cmd_iohs[wd_data];
    wdr->sata_iot = wdr->cmd_iot;
    wdr->sata_baseioh = wdr->cmd_baseioh;
    if (bus_space_subregion(wdr->sata_iot, wdr->sata_baseioh, ARTISEA_SUPDSSSR, 4, &wdr->sata_status) != 0) {
        aprint_error_dev(dev, "couldn't map channel %d sata_status regs\n", n);
        return false;
    }
    if (bus_space_subregion(wdr->sata_iot, wdr->sata_baseioh, ARTISEA_SUPDSSER, 4, &wdr->sata_error) != 0) {
        aprint_error_dev(dev, "couldn't map channel %d sata_error regs\n", n);
        return false;
    }
    if (bus_space_subregion(wdr->sata_iot, wdr->sata_baseioh, ARTISEA_SUPDSSCR, 4, &wdr->sata_control) != 0) {
        aprint_error_dev(dev, "couldn't map channel %d sata_control regs\n", n);
        return false;
    }
    return true;
}

// pciide_mapreg_dma decides sc_dma_ok, so it must run before artisea_dma_caps. The verbose line is
// left open around it so that its remarks land on the same line.
void artisea_ide_mode(struct pciide_softc* sc, const struct pci_attach_info* pa, pcireg_t interface) {
    aprint_verbose_dev(sc_dev(sc), "bus-master DMA support present");
    pciide_mapreg_dma(sc, pa);
    aprint_verbose("\n");
    artisea_dma_caps(sc);
    sc->sc_wdcdev.ata.nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    // A plain PCI IDE function to the ATA layer: two drives a channel, as
    // every such function has, though only the first can answer here.
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);
    for (int channel = 0; channel < PCIIDE_NUM_COMPAT_CHANNELS; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        // Zero means the channel could not be set up; it is skipped and the other one still gets
        // its chance.
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

}  // namespace

int artsata_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorIntel && pciide_lookup_product(pa->pai_id, pciide_artsata_products))
        return 2;
    // Zero declines the device. Autoconfiguration gives it to the driver with the highest match
    // value, so the 2 above wins over a driver that answers 1.
    return 0;
}

void artsata_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // Set before the common attachment, because the chip map it leads to takes the device for its
    // messages and flags from here.
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_artsata_products));
}

struct cfattach artsata_ca = {
    "artsata", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, artsata_match, artsata_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

void artisea_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc_dev(sc);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    if (!pciide_chipen(sc, pa)) return;

    const pcireg_t interface = PCI_INTERFACE(pa->pai_class);
    if (interface != 0) {
        artisea_ide_mode(sc, pa, interface);
        return;
    }

    aprint_normal_dev(dev, "interface wired in DPA mode\n");
    if (pci_mapreg_map(pa, ARTISEA_BAR_DPA, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_64BIT, 0, &sc->sc_ba5_st,
                       &sc->sc_ba5_sh, nullptr, &sc->sc_ba5_ss) != 0) {
        // A zero size records that no window is mapped; the path below does the same after
        // unmapping.
        sc->sc_ba5_ss = 0;
        return;
    }
    // A window too small for the four ports is no window.
    if (sc->sc_ba5_ss < ARTISEA_DPA_PORT_BASE(4)) {
        bus_space_unmap(sc->sc_ba5_st, sc->sc_ba5_sh, sc->sc_ba5_ss);
        sc->sc_ba5_ss = 0;
        return;
    }

    aprint_verbose_dev(dev, "bus-master DMA support present");
    // DMA starts as unusable and is switched on only in the last branch below, once the cache line
    // size is set, the configuration allows it and all register handles exist.
    sc->sc_dma_ok = 0;
    if (PCI_CACHELINE(pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_BHLC_REG)) == 0) {
        aprint_verbose(", but unused (cacheline size not set in PCI conf)\n");
    } else {
        pci_conf_write(sc->sc_pc, sc->sc_tag, ARTISEA_PCI_DMACR,
                       pci_conf_read(sc->sc_pc, sc->sc_tag, ARTISEA_PCI_DMACR) | ARTISEA_DMACR_DPA_DMA);
        sc->sc_wdcdev.dma_arg = sc;
        sc->sc_wdcdev.dma_init = pciide_dma_init;
        sc->sc_wdcdev.dma_start = pciide_dma_start;
        sc->sc_wdcdev.dma_finish = pciide_dma_finish;
        sc->sc_dma_iot = sc->sc_ba5_st;
        sc->sc_dmat = pa->pai_dmat;
        if (cf_flags(sc) & PCIIDE_OPTIONS_NODMA) {
            aprint_verbose(", but unused (forced off by config file)\n");
        } else if (!artisea_dma_regs(sc)) {
            aprint_verbose(", but can't subregion registers\n");
        } else {
            aprint_verbose("\n");
            sc->sc_dma_ok = 1;
        }
    }

    artisea_dma_caps(sc);
    sc->sc_wdcdev.cap = WDC_CAP_WIDEREGS;
    atac->probe = wdc_sataprobe;
    // The channel count must be in place before wdc_allocate_regs, which allocates the per-channel
    // register records that artisea_port_regs fills.
    atac->nchannels = 4;
    sc->sc_wdcdev.maxdrives = 1;
    wdc_allocate_regs(&sc->sc_wdcdev);

    if (bus_space_read_4(sc->sc_ba5_st, sc->sc_ba5_sh, ARTISEA_SUPERSET) & ARTISEA_SUPERSET_SSC_EN) {
        aprint_error_dev(dev, "Spread-specturm clocking not supported by device\n");
        // With no channels the loop below does not run, so no port is attached.
        atac->nchannels = 0;
        return;
    }
    pci_conf_write(sc->sc_pc, sc->sc_tag, ARTISEA_PCI_SUDCSCR,
                   pci_conf_read(sc->sc_pc, sc->sc_tag, ARTISEA_PCI_SUDCSCR) & ~ARTISEA_SUDCSCR_DMA_WCAE);

    for (int n = 0; n < atac->nchannels; n++) {
        struct pciide_channel* cp = &sc->pciide_channels[n];
        struct ata_channel* chp = &cp->ata_channel;
        sc->wdc_chanarray[n] = chp;
        cp->name = PCIIDE_CHANNEL_NAME(n);
        chp->channel = n;
        chp->atac = atac;
        // The allocation does not sleep and may fail. Such a port is disabled and never reaches
        // wdcattach, while the remaining ports carry on.
        chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
        if (chp->queue == nullptr) {
            aprint_error("%s %s channel: can't allocate memory for command queue", device_xname(dev), cp->name);
            chp->flags |= CHF_DISABLED;
            continue;
        }
        cp->compat = 0;
        // A port without interrupt or registers is marked disabled but still passed to wdcattach,
        // which leaves disabled channels alone.
        if (artisea_intr(sc, pa)) {
            cp->ih = sc->sc_pci_ih;
            if (!artisea_port_regs(sc, n)) chp->flags |= CHF_DISABLED;
        } else {
            chp->flags |= CHF_DISABLED;
        }
        wdcattach(chp);
    }
}
