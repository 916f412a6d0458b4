// The Cypress 82C693's IDE functions: function 1 carries the primary
// channel and function 2 the secondary, each attaching as its own
// one-channel controller.  PIO timing lives in each function's register
// 0x4C; the DMA timing of both in the south bridge's indexed registers.

#include "arch/cats/cy82c693.h"
#include "dev/pci/pciide_cy693_reg.h"
#include "dev/pci/pciidevar.h"
#include "lib/libkern/kassert.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Matches the chip's two IDE functions, maps one channel for each and programs the drive timing.
// cypide_attach hands the matching table entry to pciide_common_attach, and cy693_chip_map,
// carried in that entry, fills the softc: compatibility channel, DMA support, south bridge handle
// and the single ata_channel. cy693_setup_channel is installed as the set_modes hook and depends
// on what the mapping left in sc_cy_compatchan, sc_cy_handle and sc_dma_iot. Without bus-master
// support or the south bridge handle, the channel is still attached, but for PIO.
constexpr pcireg_t kVendorContaq = 0x1080;

void cy693_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);

const struct pciide_product_desc pciide_cypress_products[] = {
    {0xc693, IDE_16BIT_IOSPACE, "Cypress 82C693 IDE Controller", cy693_chip_map},
    {0, 0, nullptr, nullptr},
};

// Recovery and pulse counts go into the read and write fields alike, so a drive has the same
// timing in both directions. The shifts depend on the drive number, which lets cy693_setup_channel
// OR two drives into one register value. pio_mode indexes both tables, hence the check ahead of
// the lookups.
uint32_t cy_drive_timing(int drive, uint8_t pio_mode) {
    KASSERT(pio_mode < sizeof cy_pio_rec);
    const uint32_t rec = cy_pio_rec[pio_mode];
    const uint32_t pulse = cy_pio_pulse[pio_mode];
    return rec << CY_CMD_CTRL_IOW_REC_OFF(drive) | pulse << CY_CMD_CTRL_IOW_PULSE_OFF(drive) |
           rec << CY_CMD_CTRL_IOR_REC_OFF(drive) | pulse << CY_CMD_CTRL_IOR_PULSE_OFF(drive);
}

}  // namespace

void cy693_setup_channel(struct ata_channel* chp);

int cypide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    // The vendor alone is not enough: class and subclass must say IDE as well, and the product
    // must be in the table. The answer 2 outranks a driver that answers 1 for the same device.
    if (PCI_VENDOR(pa->pai_id) == kVendorContaq && PCI_CLASS(pa->pai_class) == PCI_CLASS_MASS_STORAGE &&
        PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE &&
        pciide_lookup_product(pa->pai_id, pciide_cypress_products) != nullptr)
        return 2;
    return 0;
}

void cypide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_cypress_products));
}

struct cfattach cypide_ca = {
    "cypide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, cypide_match, cypide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

namespace {

void cy693_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    const pcireg_t interface = PCI_INTERFACE(pa->pai_class);

    if (!pciide_chipen(sc, pa)) return;

    // One channel per function: function 1 is the primary, 2 the secondary.
    switch (pa->pai_function) {
    case 1:
        // This number later picks the legacy channel for pciide_mapregs_compat and the DMA timing
        // index in cy693_setup_channel. The ata_channel itself is numbered 0 in either function.
        sc->sc_cy_compatchan = 0;
        break;
    case 2:
        sc->sc_cy_compatchan = 1;
        break;
    default:
        aprint_error_dev(dev, "unexpected PCI function %d\n", pa->pai_function);
        return;
    }

    if (interface & PCIIDE_INTERFACE_BUS_MASTER_DMA) {
        aprint_verbose_dev(dev, "bus-master DMA support present\n");
        pciide_mapreg_dma(sc, pa);
    } else {
        aprint_normal_dev(dev, "hardware does not support DMA\n");
        sc->sc_dma_ok = 0;
    }

    // Without the south bridge the DMA timing cannot be programmed.
    sc->sc_cy_handle = cy82c693_init(pa->pai_iot);
    if (sc->sc_cy_handle == nullptr) {
        aprint_error_dev(dev, "unable to map hyperCache control registers\n");
        sc->sc_dma_ok = 0;
    }

    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    // This test has to follow both places above that clear sc_dma_ok, or DMA would be advertised
    // without a way to program its timing.
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->udma_cap = 0;
    atac->set_modes = cy693_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = 1;
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);

    // Both functions call their channel "primary".
    struct pciide_channel* cp = &sc->pciide_channels[0];
    struct ata_channel* chp = &cp->ata_channel;
    sc->wdc_chanarray[0] = chp;
    cp->name = PCIIDE_CHANNEL_NAME(0);
    chp->channel = 0;
    chp->atac = atac;
    chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
    if (chp->queue == nullptr) {
        aprint_error("%s primary channel: can't allocate memory for command queue", device_xname(dev));
        return;
    }

    aprint_normal_dev(dev, "primary channel %s to ",
                      (interface & PCIIDE_INTERFACE_SETTABLE(0)) ? "configured" : "wired");
    if (interface & PCIIDE_INTERFACE_PCI(0)) {
        aprint_normal("native-PCI mode\n");
        pciide_mapregs_native(pa, cp, pciide_pci_intr);
    } else {
        aprint_normal("compatibility mode\n");
        pciide_mapregs_compat(pa, cp, sc->sc_cy_compatchan);
        // A channel that the register mapping marked disabled gets no interrupt.
        if ((chp->flags & CHF_DISABLED) == 0) pciide_map_compat_intr(pa, cp, sc->sc_cy_compatchan);
    }
    wdcattach(chp);
}

}  // namespace

void cy693_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    // Minus one stands for "no DMA drive seen yet"; 0 could not, being a mode a drive may really
    // have.
    int dma_mode = -1;
    uint32_t cy_cmd_ctrl = 0;
    uint8_t idedma_ctl = 0;

    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("cy693_chip_map: old timings reg 0x%x\n",
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, CY_CMD_CTRL));

    pciide_channel_dma_setup(cp);

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        if (drvp->drive_flags & DRVF_DMA) {
            // With drives at DMA modes 2 and 1 the channel ends at 1, in either order.
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
            // One DMA timing for the channel: the slower drive's.
            if (dma_mode == -1 || drvp->dma_mode <= dma_mode) dma_mode = drvp->dma_mode;
        }
        cy_cmd_ctrl |= cy_drive_timing(drive, drvp->pio_mode);
    }
    // Written once after the loop, because the register holds both drives. The fields of an absent
    // drive become zero.
    pci_conf_write(sc->sc_pc, sc->sc_tag, CY_CMD_CTRL, cy_cmd_ctrl);

    // Every drive record reports the channel's DMA mode (0xff: none).
    for (int drive = 0; drive < ndrives; drive++) chp->drives[drive].dma_mode = (uint8_t)dma_mode;
    // The drive records are filled before this line, while -1 still turns into 0xff; the timing
    // register then gets mode 0 instead.
    if (dma_mode == -1) dma_mode = 0;
    if (sc->sc_cy_handle != nullptr)
        cy82c693_write(sc->sc_cy_handle, CY_DMA_IDX(sc->sc_cy_compatchan), (uint8_t)dma_mode);

    if (idedma_ctl != 0)
        bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);

    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("cy693_chip_map: new timings reg 0x%x\n",
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, CY_CMD_CTRL));
}
