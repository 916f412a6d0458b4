// The Acer Labs M5229 IDE function: read-only bits unlocked at attach,
// compatibility mode forced by a board property, the 48-bit DMA and reset
// work-arounds of early revisions, the 40-wire cable test, and per-drive
// PIO and Ultra-DMA timings.

#include "dev/pci/pciide_acer_reg.h"
#include "dev/pci/pciidevar.h"
#include "lib/libkern/kassert.h"
#include "sys/errno.h"
#include "sys/proplib.h"
#include "sys/systm.h"

#include <machine/cpu.h>
#include <machine/intr.h>

namespace {

// Attaches the M5229 to the shared pciide code and works around the differences between its
// revisions. acer_chip_map does most of the deciding: from the revision it picks the Ultra-DMA
// limit, the DMA start routine, the reset routine and the interrupt handler, and it installs
// acer_setup_channel as the set_modes callback. It also unlocks and rewrites the class register
// before any channel is mapped, since the interface byte read back tells how to map them. The
// reset routine depends on the ISA bridge found during that step.
constexpr pcireg_t kVendorAli = 0x10b9;
constexpr pcireg_t kProductM1533 = 0x1533;

// The controller record followed by the ISA bridge the reset
// work-around reaches.
struct aceride_softc {
    // Must stay first: the shared code sees the device's private memory as a pciide_softc, and
    // this driver casts that pointer back to the larger record.
    struct pciide_softc pciide_sc;
    // Filled by the bridge search in acer_chip_map, which runs on revision ACER_REV_C3 alone;
    // acer_do_reset is its one reader.
    struct pci_attach_info pcib_pa;
};
static_assert(offsetof(struct aceride_softc, pciide_sc) == 0);

const struct pciide_product_desc pciide_acer_products[] = {
    {0x5229, 0, "Acer Labs M5229 UDMA IDE Controller", acer_chip_map},
    {0, 0, nullptr, nullptr},
};

// The table has Ultra-DMA modes 0-5; later revisions announce 6, which it
// cannot time, so they run at 5.
constexpr uint8_t kAcerUdmaMax = sizeof acer_udma - 1;

}  // namespace

// Each bound is the first revision of the next step, so ACER_REV_C4 itself already gets 5. From
// ACER_REV_C7 on the value 6 is cut to 5, the last index of the six-entry timing table.
uint8_t acer_udma_cap(int rev) {
    uint8_t cap;
    if (rev < ACER_REV_UDMA) {
        cap = 0;
    } else if (rev < ACER_REV_C2) {
        cap = 2;
    } else if (rev < ACER_REV_C4) {
        cap = 4;
    } else if (rev < ACER_REV_C7) {
        cap = 5;
    } else {
        cap = 6;
    }
    return cap < kAcerUdmaMax ? cap : kAcerUdmaMax;
}

// Predicate for pci_find_device: accepts the M1533 only when it also shows itself as a PCI-ISA
// bridge.
int acer_pcib_match(const struct pci_attach_info* pa) {
    return PCI_CLASS(pa->pai_class) == PCI_CLASS_BRIDGE && PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_BRIDGE_ISA &&
           PCI_VENDOR(pa->pai_id) == kVendorAli && PCI_PRODUCT(pa->pai_id) == kProductM1533;
}

int aceride_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorAli && PCI_CLASS(pa->pai_class) == PCI_CLASS_MASS_STORAGE &&
        PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE &&
        pciide_lookup_product(pa->pai_id, pciide_acer_products) != nullptr)
        return 2;
    return 0;
}

void aceride_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_acer_products));
}

// The size is that of aceride_softc, not pciide_softc, because the bridge record behind the common
// part needs room too.
struct cfattach aceride_ca = {
    "aceride", {nullptr, nullptr}, sizeof(struct aceride_softc), DEVF_PRIV_ALLOC, aceride_match, aceride_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

// Installed as dma_init up to ACER_REV_C4. The limit is that of 28-bit addressing, 2^28 sectors of
// 512 bytes or about 137 GB; requests without the 48-bit flag pass on unchanged.
int acer_dma_init(void* v, int channel, int drive, void* databuf, size_t datalen, int flags) {
    // 48-bit commands go by PIO on these revisions.
    if (flags & WDC_DMA_LBA48) return EINVAL;
    return pciide_dma_init(v, channel, drive, databuf, datalen, flags);
}

// Installed only once the bridge has been found, so pcib_pa is filled whenever this runs. The
// normal reset comes first, as the pulse repairs what it leaves behind.
void acer_do_reset(struct ata_channel* chp, int poll) {
    auto* acer_sc = reinterpret_cast<struct aceride_softc*>(CHAN_TO_PCIIDE(chp));
    const struct pci_attach_info* pb = &acer_sc->pcib_pa;

    wdc_do_reset(chp, poll);
    // Revision 0xC3 loses the channel's state machine on a reset: pulse
    // its enable low for a millisecond.
    const uint8_t reg = pciide_pci_read(pb->pai_pc, pb->pai_tag, ACER_PCIB_CTRL);
    // Only this channel's enable bit drops, and the saved value then restores the register. The
    // other channel stays enabled throughout.
    pciide_pci_write(pb->pai_pc, pb->pai_tag, ACER_PCIB_CTRL, reg & ~ACER_PCIB_CTRL_ENCHAN(chp->channel));
    delay(1000);
    pciide_pci_write(pb->pai_pc, pb->pai_tag, ACER_PCIB_CTRL, reg);
}

// Interrupt handler for revisions before ACER_REV_C2. It reads the channel interrupt bits once and
// offers the interrupt to each native channel whose bit is set; the result is 1 if at least one
// channel claimed it.
int acer_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    int rv = 0;
    const uint8_t chids = pciide_pci_read(sc->sc_pc, sc->sc_tag, ACER_CHIDS);
    for (int i = 0; i < sc->sc_wdcdev.ata.nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        struct ata_channel* chp = &cp->ata_channel;
        // Compatibility channels have their own handlers; a disabled one
        // has no registers to read.
        if (cp->compat || (chp->flags & CHF_DISABLED)) continue;
        if ((chids & ACER_CHIDS_INT(i)) == 0) continue;
        if (wdcintr(chp) == 0) {
            aprint_error("%s:%d: bogus intr\n", device_xname(sc->sc_wdcdev.ata.dev), i);
            // Nobody handled the interrupt, so it is acknowledged here; the acknowledge works on
            // the DMA registers and therefore needs sc_dma_ok.
            if (sc->sc_dma_ok) pciide_irqack(chp);
        } else {
            rv = 1;
        }
    }
    return rv;
}

void acer_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    auto* acer_sc = reinterpret_cast<struct aceride_softc*>(sc);
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const int rev = PCI_REVISION(pa->pai_class);

    if (!pciide_chipen(sc, pa)) return;

    aprint_verbose_dev(dev, "bus-master DMA support present");
    pciide_mapreg_dma(sc, pa);
    aprint_verbose("\n");

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        // Revisions before ACER_REV_UDMA keep multiword DMA but never announce Ultra-DMA.
        if (rev >= ACER_REV_UDMA) {
            atac->cap |= ACAP_UDMA;
            atac->udma_cap = acer_udma_cap(rev);
        }
        if (rev <= ACER_REV_C4) {
            sc->sc_wdcdev.dma_init = acer_dma_init;
            aprint_verbose_dev(dev,
                               "using PIO transfers above 137GB as workaround for 48bit DMA access bug, "
                               "expect reduced performance\n");
        }
    }
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->set_modes = acer_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;

    pci_chipset_tag_t pc = sc->sc_pc;
    pcitag_t tag = sc->sc_tag;
    // One write both enables DMA and clears the FIFO disable bit, leaving the rest of the byte as
    // found.
    pciide_pci_write(pc, tag, ACER_0x53,
                     (pciide_pci_read(pc, tag, ACER_0x53) | ACER_0x53_DMAEN) & ~ACER_0x53_FIFODIS);
    // Unlock the read-only bits.
    pciide_pci_write(pc, tag, ACER_CCAR1, pciide_pci_read(pc, tag, ACER_CCAR1) | ACER_CCAR1_CLASSWR);
    pciide_pci_write(pc, tag, ACER_CHANSTATUS_RO,
                     pciide_pci_read(pc, tag, ACER_CHANSTATUS_RO) & ~ACER_CHANSTATUSREGS_RO);
    pciide_pci_write(pc, tag, ACER_CHANSTATUS_ROREG,
                     pciide_pci_read(pc, tag, ACER_CHANSTATUS_ROREG) & ~ACER_CHANSTATUS_ROREG_RO);

    // Make the channel enables visible in the interface byte and, when the
    // board asks for it, put both channels in compatibility mode.
    pcireg_t cr = pci_conf_read(pc, tag, PCI_CLASS_REG);
    // These bits take a write only after the unlocking above, so the order of the two steps
    // matters.
    cr |= ACER_CLASS_CHANEN;
    // Starts false so that a board without the property keeps the mode the class register already
    // shows.
    bool force_compat = false;
    if (prop_dictionary_get_bool(device_properties(dev), "ali1543-ide-force-compat-mode", &force_compat) &&
        force_compat)
        cr &= ~ACER_CLASS_NATIVE_BOTH;
    pci_conf_write(pc, tag, PCI_CLASS_REG, cr);
    // Read back rather than taken from cr, so that the channels are mapped by what the chip
    // actually accepted.
    const pcireg_t interface = PCI_INTERFACE(pci_conf_read(pc, tag, PCI_CLASS_REG));

    if (rev >= ACER_REV_C2)
        pciide_pci_write(pc, tag, ACER_0x4B, pciide_pci_read(pc, tag, ACER_0x4B) | ACER_0x4B_CDETECT);

    wdc_allocate_regs(&sc->sc_wdcdev);
    // If the bridge is missing, the reset routine is not replaced: acer_do_reset would otherwise
    // write through a bridge record that was never filled.
    if (rev == ACER_REV_C3) {
        if (pci_find_device(&acer_sc->pcib_pa, acer_pcib_match) == 0) {
            aprint_error_dev(dev, "WARNING: can't find pci-isa bridge\n");
        } else {
            sc->sc_wdcdev.reset = acer_do_reset;
        }
    }

    // Older revisions need the handler that consults ACER_CHIDS; from ACER_REV_C2 on the common
    // one serves.
    int (*intr)(void*) = rev >= ACER_REV_C2 ? pciide_pci_intr : acer_pci_intr;
    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        if ((interface & ACER_INTERFACE_CHANEN(channel)) == 0) {
            aprint_normal_dev(dev, "%s channel ignored (disabled)\n", cp->name);
            // The flag keeps acer_pci_intr away from the channel, whose registers are not mapped
            // because the loop moves on here.
            cp->ata_channel.flags |= CHF_DISABLED;
            continue;
        }
        pciide_mapchan(pa, cp, interface, intr);
    }
}

// Programs FIFO, Ultra-DMA and PIO timing for the drives of one channel. The FIFO and Ultra-DMA
// register covers both channels, so it is read once, changed drive by drive and written back at
// the end, while each drive's timing byte is written inside the loop.
void acer_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    pci_chipset_tag_t pc = sc->sc_pc;
    pcitag_t tag = sc->sc_tag;
    const int chan = chp->channel;
    uint8_t idedma_ctl = 0;

    uint32_t acer_fifo_udma = pci_conf_read(pc, tag, ACER_FTH_UDMA);
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("acer_setup_channel: old fifo/udma reg 0x%x\n", (unsigned)acer_fifo_udma);
    pciide_channel_dma_setup(cp);

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    uint16_t any_flags = 0;
    for (int drive = 0; drive < ndrives; drive++) any_flags |= chp->drives[drive].drive_flags;
    // A 40-wire cable carries Ultra-DMA 2 at most.
    if ((any_flags & DRVF_UDMA) && (pciide_pci_read(pc, tag, ACER_0x4A) & ACER_0x4A_80PIN(chan))) {
        for (int drive = 0; drive < ndrives; drive++) {
            if (chp->drives[drive].udma_mode > 2) chp->drives[drive].udma_mode = 2;
        }
    }

    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
            kern::printf("acer_setup_channel: old timings reg for channel %d drive %d 0x%x\n", chan, drive,
                         (unsigned)pciide_pci_read(pc, tag, ACER_IDETIM(chan, drive)));
        // Clears the drive's old threshold, Ultra-DMA enable and timing first, since the new
        // values are ORed in. A drive that falls back to PIO thus also loses its Ultra-DMA enable.
        acer_fifo_udma &=
            ~(ACER_FTH_VAL(chan, drive, 0x3) | ACER_UDMA_EN(chan, drive) | ACER_UDMA_TIM(chan, drive, 0x7));

        if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) == 0) {
            acer_fifo_udma |= ACER_FTH_VAL(chan, drive, ACER_FTH_FIFO_PIO);
        } else {
            acer_fifo_udma |= ACER_FTH_VAL(chan, drive, ACER_FTH_FIFO_DMA);
            if (drvp->drive_flags & DRVF_UDMA) {
                pciide_clear_drive_flags(drvp, DRVF_DMA);
                // Keeps the index inside acer_udma; a drive asking for mode 6 is timed and
                // recorded as mode 5.
                if (drvp->udma_mode > kAcerUdmaMax) drvp->udma_mode = kAcerUdmaMax;
                acer_fifo_udma |= ACER_UDMA_EN(chan, drive) | ACER_UDMA_TIM(chan, drive, acer_udma[drvp->udma_mode]);
                // Modes above 2 need this extra bit. It is a chip-wide byte, so it is read first
                // to keep its other bits.
                if (drvp->udma_mode >= 3)
                    pciide_pci_write(pc, tag, ACER_0x4B, pciide_pci_read(pc, tag, ACER_0x4B) | ACER_0x4B_UDMA66);
            } else {
                // Multiword DMA and PIO share the drive's timing byte.
                if (drvp->pio_mode > drvp->dma_mode + 2) drvp->pio_mode = drvp->dma_mode + 2;
                // Together with the line above this leaves PIO equal to DMA plus 2. PIO 4 with DMA
                // 1 becomes 3 and 1, PIO 3 with DMA 2 also 3 and 1, and PIO 4 with DMA 2 stays.
                if (drvp->dma_mode + 2 > drvp->pio_mode) drvp->dma_mode = drvp->pio_mode >= 3 ? drvp->pio_mode - 2 : 0;
                // DMA 0 has no matching faster PIO mode, so both fall to 0: PIO 4 with DMA 0 first
                // becomes 2, then 0.
                if (drvp->dma_mode == 0) drvp->pio_mode = 0;
            }
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
        // The table has one byte per mode, so its size is also the number of valid modes.
        KASSERT(drvp->pio_mode < sizeof acer_pio);
        pciide_pci_write(pc, tag, ACER_IDETIM(chan, drive), acer_pio[drvp->pio_mode]);
    }

    // Written after the loop, so the chip takes the settings of both drives in a single step.
    pci_conf_write(pc, tag, ACER_FTH_UDMA, acer_fifo_udma);
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("acer_setup_channel: new fifo/udma reg 0x%x\n", (unsigned)acer_fifo_udma);
    // Both drives' DMA bits go out in one byte; a channel with PIO drives alone leaves the
    // register untouched.
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}
