// SiS IDE (5513/5518) and SATA (180/96x) functions.  The IDE function's
// timing layout depends on the host bridge it is paired with, and on some
// bridges on the south bridge behind it.

#include "dev/pci/pciide_sis_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Drives the SiS IDE and SATA functions through the shared pciide code. For IDE, sis_chip_map
// searches the PCI bus for a known host bridge, turns it into sis_type and udma_cap, and picks the
// mode hook for that layout. sis_setup_channel packs both drives of a channel into one timing
// register, while sis96x_setup_channel writes one register per drive. The bridge search reports
// its row through the global sis_hostbr_type_match, so that pointer is read right after the
// search. The SATA functions need no bridge and no timing tables here.
constexpr pcireg_t kVendorSis = 0x1039;
// 5518 is the identity an IDE function may show once its hide bit is cleared, and 0008 is a bridge
// identity handled specially by both bridge matchers.
constexpr uint32_t kProductSis5513 = 0x5513, kProductSis5518 = 0x5518, kProductSis0008 = 0x0008;
constexpr pcireg_t kCommandIntrDisable = 0x400;

// Names are null because the two chip map routines print their own. The zero row ends the table.
const struct pciide_product_desc pciide_sis_products[] = {
    {kProductSis5513, 0, nullptr, sis_chip_map},
    {0x0180, 0, nullptr, sis_sata_chip_map},
    {0x0181, 0, nullptr, sis_sata_chip_map},
    {0x0182, 0, nullptr, sis_sata_chip_map},
    {0, 0, nullptr, nullptr},
};

uint8_t cfg_read(struct pciide_softc* sc, int reg) { return pciide_pci_read(sc->sc_pc, sc->sc_tag, reg); }
void cfg_write(struct pciide_softc* sc, int reg, uint8_t v) { pciide_pci_write(sc->sc_pc, sc->sc_tag, reg, v); }

// The modes of a multiword DMA drive share one timing: PIO no faster than
// DMA allows, DMA no faster than PIO.
void sis_couple_dma(struct ata_drive* drvp, bool pio_follows) {
    // PIO mode n + 2 is paired with DMA mode n: PIO 4 with DMA 1 becomes PIO 3.
    if (drvp->pio_mode > drvp->dma_mode + 2) drvp->pio_mode = drvp->dma_mode + 2;
    // The other direction: DMA 2 with PIO 3 becomes DMA 1, and with PIO 2 or lower it becomes DMA
    // 0.
    if (drvp->dma_mode + 2 > drvp->pio_mode) drvp->dma_mode = drvp->pio_mode >= 3 ? drvp->pio_mode - 2 : 0;
    // Where the timing is looked up by PIO mode alone, DMA 0 needs the slowest entry, as PIO 2
    // timing would be too fast for it.
    if (pio_follows && drvp->dma_mode == 0) drvp->pio_mode = 0;
}

}  // namespace

// Each row gives the bridge's product, lowest revision, highest Ultra-DMA mode, name and layout
// type. Rows for one product must stand in rising revision order, because the lookup keeps the
// last that fits. SIS_TYPE_SOUTH is a request to look further, which sis_chip_map resolves to a
// real layout.
const struct sis_hostbr_type sis_hostbr_type[] = {
    {0x0530, 0x00, 4, "530", SIS_TYPE_66},      {0x0540, 0x00, 4, "540", SIS_TYPE_66},
    {0x0550, 0x00, 4, "550", SIS_TYPE_66},      {0x0620, 0x00, 4, "620", SIS_TYPE_66},
    {0x0630, 0x00, 4, "630", SIS_TYPE_66},      {0x0630, 0x30, 5, "630S", SIS_TYPE_100NEW},
    {0x0633, 0x00, 5, "633", SIS_TYPE_100NEW},  {0x0635, 0x00, 5, "635", SIS_TYPE_100NEW},
    {0x0640, 0x00, 4, "640", SIS_TYPE_SOUTH},   {0x0645, 0x00, 6, "645", SIS_TYPE_SOUTH},
    {0x0646, 0x00, 6, "645DX", SIS_TYPE_SOUTH}, {0x0648, 0x00, 6, "648", SIS_TYPE_SOUTH},
    {0x0650, 0x00, 6, "650", SIS_TYPE_SOUTH},   {0x0651, 0x00, 6, "651", SIS_TYPE_SOUTH},
    {0x0652, 0x00, 6, "652", SIS_TYPE_SOUTH},   {0x0655, 0x00, 6, "655", SIS_TYPE_SOUTH},
    {0x0658, 0x00, 6, "658", SIS_TYPE_SOUTH},   {0x0661, 0x00, 6, "661", SIS_TYPE_SOUTH},
    {0x0730, 0x00, 5, "730", SIS_TYPE_100OLD},  {0x0733, 0x00, 5, "733", SIS_TYPE_100NEW},
    {0x0735, 0x00, 5, "735", SIS_TYPE_100NEW},  {0x0740, 0x00, 5, "740", SIS_TYPE_SOUTH},
    {0x0741, 0x00, 5, "741", SIS_TYPE_SOUTH},   {0x0745, 0x00, 5, "745", SIS_TYPE_100NEW},
    {0x0746, 0x00, 6, "746", SIS_TYPE_100NEW},  {0x0748, 0x00, 6, "748", SIS_TYPE_SOUTH},
    {0x0750, 0x00, 6, "750", SIS_TYPE_SOUTH},   {0x0751, 0x00, 6, "751", SIS_TYPE_SOUTH},
    {0x0752, 0x00, 6, "752", SIS_TYPE_SOUTH},   {0x0755, 0x00, 6, "755", SIS_TYPE_SOUTH},
    {0x0760, 0x00, 6, "760", SIS_TYPE_133NEW},  {0x0962, 0x00, 6, "962", SIS_TYPE_133NEW},
    {0x0963, 0x00, 6, "963", SIS_TYPE_133NEW},  {0x0964, 0x00, 6, "964", SIS_TYPE_133NEW},
    {0x0965, 0x00, 6, "965", SIS_TYPE_133NEW},
};
const size_t sis_hostbr_type_count = sizeof sis_hostbr_type / sizeof sis_hostbr_type[0];
// Carries the row from the search callback to sis_chip_map, as the callback itself can return only
// yes or no. A later search overwrites it.
const struct sis_hostbr_type* sis_hostbr_type_match;

// Returns the last row for the product whose revision is not above rev, or null. Product 0x0630 at
// revision 0x2f gives the 630 row, and at 0x30 or above the 630S row.
const struct sis_hostbr_type* sis_hostbr_lookup(uint16_t product, uint8_t rev) {
    const struct sis_hostbr_type* found = nullptr;
    for (size_t i = 0; i < sis_hostbr_type_count; i++) {
        if (sis_hostbr_type[i].id == product && sis_hostbr_type[i].rev <= rev) found = &sis_hostbr_type[i];
    }
    return found;
}

// Callback for pci_find_device: nonzero stops the search with the row left in
// sis_hostbr_type_match. For product 0008 it also writes to the bridge's configuration space in
// order to learn the real identity.
int sis_hostbr_match(const struct pci_attach_info* pa) {
    if (PCI_VENDOR(pa->pai_id) != kVendorSis) return 0;
    uint32_t product = PCI_PRODUCT(pa->pai_id);
    if (product == kProductSis0008) {
        // This bridge shows its real identifier only while bit 0x40 of
        // register 0x40 is set.
        const pcireg_t reg = pci_conf_read(pa->pai_pc, pa->pai_tag, 0x40);
        // The old value stays in reg so that the switch can be undone.
        pci_conf_write(pa->pai_pc, pa->pai_tag, 0x40, reg | SIS_HOSTBR_SWITCH);
        const uint32_t shown = PCI_PRODUCT(pci_conf_read(pa->pai_pc, pa->pai_tag, PCI_ID_REG));
        // An identity in one of these ranges replaces 0008 for the lookup, and the register stays
        // switched.
        if ((shown >= 0x0960 && shown <= 0x096f) || shown == 0x0018) {
            product = shown;
        } else {
            // Puts the register back. The product remains 0008, which has no row, so the bridge
            // does not match.
            pci_conf_write(pa->pai_pc, pa->pai_tag, 0x40, reg);
        }
    }
    // Stored even when null, so a SiS device without a row clears the result of an earlier one.
    sis_hostbr_type_match = sis_hostbr_lookup((uint16_t)product, (uint8_t)PCI_REVISION(pa->pai_class));
    return sis_hostbr_type_match != nullptr;
}

// Recognises a south bridge by product 0008 at revision 0x10 or higher. sis_chip_map uses it to
// tell the older Ultra-DMA 133 layout from the 100 one.
int sis_south_match(const struct pci_attach_info* pa) {
    return PCI_VENDOR(pa->pai_id) == kVendorSis && PCI_PRODUCT(pa->pai_id) == kProductSis0008 &&
           PCI_REVISION(pa->pai_class) >= 0x10;
}

int siside_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorSis && pciide_lookup_product(pa->pai_id, pciide_sis_products) != nullptr)
        return 2;
    return 0;
}

void siside_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // The chip map routines take the device pointer from here, so it is set before the common
    // attach.
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_sis_products));
    const pcireg_t csr = pci_conf_read(pa->pai_pc, pa->pai_tag, PCI_COMMAND_STATUS_REG);
    // Interrupts on the function's pin are blocked while this command bit is set; it is cleared
    // after the attachment, and the register is written only if needed.
    if (csr & kCommandIntrDisable)
        pci_conf_write(pa->pai_pc, pa->pai_tag, PCI_COMMAND_STATUS_REG, csr & ~kCommandIntrDisable);
}

struct cfattach siside_ca = {
    "siside", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, siside_match, siside_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

// Works out the timing layout, then sets capabilities, the mode hook and the channels. sis_type
// must be final before the capability and register setup, since both depend on it.
void sis_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const pcireg_t interface = PCI_INTERFACE(pa->pai_class);
    const int rev = PCI_REVISION(pa->pai_class);

    // Kept for the channel loop at the end, which tests the two channel enable bits.
    const uint8_t sis_ctr0 = cfg_read(sc, SIS_CTRL0);
    if (!pciide_chipen(sc, pa)) return;

    aprint_normal_dev(dev, "Silicon Integrated Systems ");
    struct pci_attach_info bridge;
    // Success means the callback stored a row; without a known bridge the function's own revision
    // decides below.
    if (pci_find_device(&bridge, sis_hostbr_match) && sis_hostbr_type_match != nullptr) {
        const struct sis_hostbr_type* row = sis_hostbr_type_match;
        if (row->type == SIS_TYPE_SOUTH) {
            // Clearing the hide bit changes what the ID register returns, so the ID is read again
            // from the chip; pai_id still holds the earlier value.
            cfg_write(sc, SIS_REG_57, cfg_read(sc, SIS_REG_57) & ~SIS_REG_57_HIDE);
            // With the bit clear the function shows what it is.
            if (PCI_PRODUCT(pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_ID_REG)) == kProductSis5518) {
                aprint_normal("96X UDMA%d ", row->udma_cap);
                sc->sis_type = SIS_TYPE_133NEW;
            } else {
                struct pci_attach_info south;
                // A function that does not turn into a 5518 is classed by its south bridge: 133OLD
                // if the matching one is found, else 100NEW.
                sc->sis_type = pci_find_device(&south, sis_south_match) ? SIS_TYPE_133OLD : SIS_TYPE_100NEW;
            }
        } else {
            sc->sis_type = row->type;
        }
        atac->udma_cap = row->udma_cap;
        // The new Ultra-DMA 100 layout times modes 0-5 only.
        if (sc->sis_type == SIS_TYPE_100NEW && atac->udma_cap > sizeof sis_udma100new_tim - 1)
            atac->udma_cap = sizeof sis_udma100new_tim - 1;
        aprint_normal("%s", row->name);
    } else {
        aprint_normal("5597/5598");
        // From revision 0xd0 the function does Ultra-DMA up to mode 2 with the 66 layout; older
        // ones get SIS_TYPE_NOUDMA.
        if (rev >= 0xd0) {
            atac->udma_cap = 2;
            sc->sis_type = SIS_TYPE_66;
        } else {
            atac->udma_cap = 0;
            sc->sis_type = SIS_TYPE_NOUDMA;
        }
    }
    aprint_normal(" IDE controller (rev. 0x%02x)\n", rev);
    pciide_mapreg_dma_verbose(sc, pa);

    // A plain assignment, so it must come before the DMA bits are added.
    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        // Withholding ACAP_UDMA matters for SIS_TYPE_NOUDMA, because sis_setup_channel has no
        // Ultra-DMA timing for that type.
        if (sc->sis_type != SIS_TYPE_NOUDMA) atac->cap |= ACAP_UDMA;
    }
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    // Switches the chip to the register layout that the chosen hook will write, each group through
    // its own configuration bits.
    switch (sc->sis_type) {
    case SIS_TYPE_NOUDMA:
    case SIS_TYPE_66:
    case SIS_TYPE_100OLD:
        atac->set_modes = sis_setup_channel;
        cfg_write(sc, SIS_REG_52, cfg_read(sc, SIS_REG_52) | SIS_REG_52_OLD);
        break;
    case SIS_TYPE_100NEW:
    case SIS_TYPE_133OLD:
        atac->set_modes = sis_setup_channel;
        cfg_write(sc, SIS_REG_49, cfg_read(sc, SIS_REG_49) | SIS_REG_49_UDMA100);
        break;
    case SIS_TYPE_133NEW:
        atac->set_modes = sis96x_setup_channel;
        cfg_write(sc, SIS_REG_50, cfg_read(sc, SIS_REG_50) & ~SIS_REG_5x_EFI);
        cfg_write(sc, SIS_REG_52, cfg_read(sc, SIS_REG_52) & ~SIS_REG_5x_EFI);
        break;
    }

    // Needs nchannels, and comes before the loop that maps the channels.
    wdc_allocate_regs(&sc->sc_wdcdev);
    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        // Channel 0 and channel 1 each have an enable bit in the value saved above; a disabled
        // channel is reported as ignored and not mapped.
        if ((channel == 0 && (sis_ctr0 & SIS_CTRL0_CHAN0_EN) == 0) ||
            (channel == 1 && (sis_ctr0 & SIS_CTRL0_CHAN1_EN) == 0)) {
            pciide_channel_ignored(sc, cp);
            continue;
        }
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

// Builds the channel's 32-bit timing value from zero, adding fields for each drive present, and
// writes it once. Drive modes may be lowered on the way to what cable, table and layout allow.
void sis_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int chan = chp->channel;
    uint8_t idedma_ctl = 0;
    uint32_t sis_tim = 0;

    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("sis_setup_channel: old timings reg for channel %d 0x%x\n", chan,
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, SIS_TIM(chan)));
    pciide_channel_dma_setup(cp);

    // The register has fields for two drives, and the shift macros are used with drive 0 or 1.
    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            // Modes above 2 need the 80-conductor cable, so with the 33 bit set for this channel a
            // drive at mode 5 drops to 2.
            if ((cfg_read(sc, SIS_REG_CBL) & SIS_REG_CBL_33(chan)) && drvp->udma_mode > 2) drvp->udma_mode = 2;
            switch (sc->sis_type) {
            case SIS_TYPE_66:
            case SIS_TYPE_100OLD:
                // Keeps the index inside the table: a mode past the end takes the last entry, and
                // the drive's record is lowered to match.
                if (drvp->udma_mode >= sizeof sis_udma66_tim) drvp->udma_mode = sizeof sis_udma66_tim - 1;
                sis_tim |= (uint32_t)sis_udma66_tim[drvp->udma_mode] << SIS_TIM66_UDMA_OFF(drive);
                break;
            case SIS_TYPE_100NEW:
                if (drvp->udma_mode >= sizeof sis_udma100new_tim) drvp->udma_mode = sizeof sis_udma100new_tim - 1;
                sis_tim |= (uint32_t)sis_udma100new_tim[drvp->udma_mode] << SIS_TIM100_UDMA_OFF(drive);
                break;
            case SIS_TYPE_133OLD:
                sis_tim |= (uint32_t)sis_udma133old_tim[drvp->udma_mode] << SIS_TIM100_UDMA_OFF(drive);
                break;
            default:
                aprint_error("unknown SiS IDE type %d\n", sc->sis_type);
                break;
            }
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else if (drvp->drive_flags & DRVF_DMA) {
            // These layouts time multiword DMA with the PIO fields chosen below, so coupling must
            // come first and must push its result into pio_mode.
            sis_couple_dma(drvp, true);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
        // Runs for PIO, DMA and Ultra-DMA drives alike, adding active and recovery times for the
        // PIO mode at the offsets of the layout.
        switch (sc->sis_type) {
        case SIS_TYPE_NOUDMA:
        case SIS_TYPE_66:
        case SIS_TYPE_100OLD:
            sis_tim |= (uint32_t)sis_pio_act[drvp->pio_mode] << SIS_TIM66_ACT_OFF(drive) |
                       (uint32_t)sis_pio_rec[drvp->pio_mode] << SIS_TIM66_REC_OFF(drive);
            break;
        case SIS_TYPE_100NEW:
        case SIS_TYPE_133OLD:
            sis_tim |= (uint32_t)sis_pio_act[drvp->pio_mode] << SIS_TIM100_ACT_OFF(drive) |
                       (uint32_t)sis_pio_rec[drvp->pio_mode] << SIS_TIM100_REC_OFF(drive);
            break;
        default:
            aprint_error("unknown SiS IDE type %d\n", sc->sis_type);
            break;
        }
    }
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("sis_setup_channel: new timings reg for channel %d 0x%x\n", chan, (unsigned)sis_tim);
    // Replaces the whole register, so fields of an absent drive become zero.
    pci_conf_write(sc->sc_pc, sc->sc_tag, SIS_TIM(chan), sis_tim);
    // The DMA enable bits of both drives go out together; the write is skipped when neither uses
    // DMA.
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}

// Sets modes on the 133NEW layout, where each drive has a timing register of its own and PIO, DMA
// and Ultra-DMA have separate tables.
void sis96x_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int chan = chp->channel;
    uint8_t idedma_ctl = 0;

    pciide_channel_dma_setup(cp);
    // The chip can place its timing registers at 0x70 or 0x40; the bit is read on each call, and
    // SIS_TIM133 takes the result.
    const int base = (cfg_read(sc, SIS_REG_57) & SIS_REG_57_BASE70) ? 0x70 : 0x40;

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        const int reg = SIS_TIM133(base, chan, drive);
        uint32_t tim;
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            // Each channel has its own cable register here; the limit to mode 2 is the same as in
            // sis_setup_channel.
            if ((cfg_read(sc, SIS_REG_CBL133(chan)) & SIS_REG_CBL133_33) && drvp->udma_mode > 2)
                drvp->udma_mode = 2;
            // PIO and Ultra-DMA timings share the register, so both table values are combined.
            tim = sis_pio133new_tim[drvp->pio_mode] | sis_udma133new_tim[drvp->udma_mode];
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else if (drvp->drive_flags & DRVF_DMA) {
            // Passes false because the timing comes from the DMA table by dma_mode, so DMA 0 need
            // not force PIO down to 0.
            sis_couple_dma(drvp, false);
            tim = sis_dma133new_tim[drvp->dma_mode];
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else {
            tim = sis_pio133new_tim[drvp->pio_mode];
        }
        if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
            kern::printf("sis96x_setup_channel: new timings reg for channel %d drive %d: 0x%x (reg 0x%x)\n", chan,
                         drive, (unsigned)tim, (unsigned)reg);
        // Written per drive inside the loop; the register of an absent drive is left untouched.
        pci_conf_write(sc->sc_pc, sc->sc_tag, reg, tim);
    }
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}

// Brings up a SATA function with fixed limits (PIO 4, DMA 2, Ultra-DMA 6) and the generic
// sata_setup_channel hook, so none of the SiS timing registers are written.
void sis_sata_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    pcireg_t interface = PCI_INTERFACE(pa->pai_class);

    if (!pciide_chipen(sc, pa)) return;
    // An interface byte of 0 would mean no bus mastering and compatibility-mode channels; it is
    // replaced by native PCI for both channels plus bus-master DMA.
    if (interface == 0) {
        if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE) kern::printf("sis_sata_chip_map interface == 0\n");
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    }
    aprint_normal_dev(dev, "Silicon Integrated Systems 180/96X SATA controller (rev. 0x%02x)\n",
                      (unsigned)PCI_REVISION(pa->pai_class));
    pciide_mapreg_dma_verbose(sc, pa);

    // Needs the result of the DMA mapping just above; without it the capabilities stay at PIO.
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    atac->cap |= ACAP_DATA16 | ACAP_DATA32;
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->udma_cap = 6;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;
    atac->set_modes = sata_setup_channel;
    wdc_allocate_regs(&sc->sc_wdcdev);

    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        // As on the IDE side, a channel that fails its setup is passed over and the loop
        // continues.
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}
