// CMD Technology PCI0640/064x and Silicon Image 0680 IDE functions.  The
// 064x chips time each drive with one byte and signal their interrupts in
// configuration bytes; on all but the 0649 the two channels are not
// independent and share one command queue.  The 0680 takes 16-bit timing
// words per mode and drive.

#include "dev/pci/pciide_cmd_reg.h"
#include "dev/pci/pciidevar.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include <machine/intr.h>

namespace {

// Drives three families of chips through one product table, whose chip maps set the capabilities,
// prepare the channels and name the function that later programs drive timings. The 0640 and the
// 0643 to 0649 go through cmd_channel_map and take interrupts in cmd_pci_intr; the 0680 has its
// own channel loop and uses the common handler. Timings live in PCI configuration space, reached
// bytewise through cfg_read and cfg_write. Channels are mapped in ascending order because channel
// 1 may borrow channel 0's queue, and cmdide_detach has to undo that sharing before the queues are
// freed.
constexpr pcireg_t kVendorCmdTech = 0x1095;
constexpr uint32_t kProduct0640 = 0x0640, kProduct0643 = 0x0643, kProduct0646 = 0x0646, kProduct0648 = 0x0648,
                   kProduct0649 = 0x0649, kProduct0680 = 0x0680;

// The row with the null chip map ends the table. Products listed with the same chip map are told
// apart inside it by product number and revision.
const struct pciide_product_desc pciide_cmd_products[] = {
    {kProduct0640, 0, "CMD Technology PCI0640", cmd_chip_map},
    {kProduct0643, 0, "CMD Technology PCI0643", cmd0643_9_chip_map},
    {kProduct0646, 0, "CMD Technology PCI0646", cmd0643_9_chip_map},
    {kProduct0648, 0, "CMD Technology PCI0648", cmd0643_9_chip_map},
    {kProduct0649, 0, "CMD Technology PCI0649", cmd0643_9_chip_map},
    {kProduct0680, 0, "Silicon Image 0680", cmd680_chip_map},
    {0, 0, nullptr, nullptr},
};

uint8_t cfg_read(struct pciide_softc* sc, int reg) { return pciide_pci_read(sc->sc_pc, sc->sc_tag, reg); }
void cfg_write(struct pciide_softc* sc, int reg, uint8_t v) { pciide_pci_write(sc->sc_pc, sc->sc_tag, reg, v); }

// Channel 1 runs its commands through channel 0's queue.
bool cmd_shares_queue(const struct pciide_softc* sc) { return PCI_PRODUCT(sc->sc_pci_id) != kProduct0649; }

}  // namespace

// The table is keyed by product alone, so the vendor is compared first. The 2 outbids a driver
// that matches the same function with 1.
int cmdide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorCmdTech && pciide_lookup_product(pa->pai_id, pciide_cmd_products) != nullptr)
        return 2;
    return 0;
}

void cmdide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // The chip maps read the device from here for their messages, so it must be set before the
    // common attachment calls them.
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_cmd_products));
}

int cmdide_detach(device_t self, int flags) {
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    for (int chan = 0; chan < atac->nchannels; chan++) {
        // Checked for all channels before anything is torn down, so a refusal with EBUSY leaves
        // the device working as it was.
        if (sc->pciide_channels[chan].compat) return EBUSY;
    }
    // Both buses go while the shared queue still exists; then the queue is
    // released once, through channel 0.
    const int error = wdcdetach(self, flags);
    // On an error the queue pointers are still untouched, so the channels that remain keep a valid
    // queue.
    if (error) return error;
    if (atac->nchannels > 1) {
        struct ata_channel* chp1 = &sc->pciide_channels[1].ata_channel;
        // Clearing channel 1's pointer prevents a double free of the shared queue. On the 0649 and
        // 0680 each channel has its own queue, the pointers differ and both stay in place to be
        // released separately.
        if (chp1->queue != nullptr && chp1->queue == sc->pciide_channels[0].ata_channel.queue) chp1->queue = nullptr;
    }
    return pciide_detach(self, flags);
}

struct cfattach cmdide_ca = {
    "cmdide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, cmdide_match, cmdide_attach,
    cmdide_detach, nullptr, nullptr, nullptr,
};

// Prepares one channel for every chip but the 0680. Must be called for channel 0 first, since
// channel 1 may take over its queue.
void cmd_channel_map(const struct pci_attach_info* pa, struct pciide_softc* sc, int channel) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    struct ata_channel* chp = &cp->ata_channel;
    const uint8_t ctrl = cfg_read(sc, CMD_CTRL);

    pcireg_t interface;
    // The programming interface byte has its IDE meaning only under the IDE subclass. For any
    // other subclass an equivalent value is built: both channels count as settable, and the DSA1
    // bit decides whether both are native or both in compatibility mode.
    if (PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE) {
        interface = PCI_INTERFACE(pa->pai_class);
    } else {
        interface = PCIIDE_INTERFACE_SETTABLE(0) | PCIIDE_INTERFACE_SETTABLE(1);
        if (cfg_read(sc, CMD_CONF) & CMD_CONF_DSA1) interface |= PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    }

    sc->wdc_chanarray[channel] = chp;
    cp->name = PCIIDE_CHANNEL_NAME(channel);
    chp->channel = channel;
    chp->atac = &sc->sc_wdcdev.ata;

    if (channel == 0 || !cmd_shares_queue(sc)) {
        chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
    } else {
        // If channel 0 got no queue, this copies a null pointer, and channel 1 gives up at the
        // same test below.
        chp->queue = sc->pciide_channels[0].ata_channel.queue;
    }
    if (chp->queue == nullptr) {
        aprint_error("%s %s channel: can't allocate memory for command queue", device_xname(dev), cp->name);
        return;
    }

    aprint_normal_dev(dev, "%s channel %s to %s mode\n", cp->name,
                      (interface & PCIIDE_INTERFACE_SETTABLE(channel)) ? "configured" : "wired",
                      (interface & PCIIDE_INTERFACE_PCI(channel)) ? "native-PCI" : "compatibility");

    // Channel 0 is always on.
    if (channel == 1 && (ctrl & CMD_CTRL_2PORT) == 0) {
        pciide_channel_ignored(sc, cp);
        return;
    }
    pciide_mapchan(pa, cp, interface, cmd_pci_intr);
}

// One handler serves both native channels. It returns 1 if at least one channel claimed the
// interrupt and 0 otherwise, which lets other devices on a shared line be tried.
int cmd_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    int rv = 0;
    // Each channel reports in a different register: channel 0 in CMD_CONF, channel 1 in
    // CMD_ARTTIM23. Both are sampled once, before any channel is serviced.
    const uint8_t priirq = cfg_read(sc, CMD_CONF);
    const uint8_t secirq = cfg_read(sc, CMD_ARTTIM23);
    for (int i = 0; i < sc->sc_wdcdev.ata.nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        struct ata_channel* chp = &cp->ata_channel;
        // Compatibility channels have their own handlers; a disabled one
        // has no registers to read.
        if (cp->compat || (chp->flags & CHF_DISABLED)) continue;
        const bool pending = i == 0 ? (priirq & CMD_CONF_DRV0_INTR) != 0 : (secirq & CMD_ARTTIM23_IRQ) != 0;
        if (!pending) continue;
        if (wdcintr(chp) == 0) {
            aprint_error("%s:%d: bogus intr\n", device_xname(sc->sc_wdcdev.ata.dev), i);
            // Nothing claimed the interrupt, so it is acknowledged here to drop the pending state.
            // The pointer is null where no DMA was set up, as on the 0640, hence the test.
            if (sc->sc_wdcdev.irqack != nullptr) sc->sc_wdcdev.irqack(chp);
        } else {
            rv = 1;
        }
    }
    return rv;
}

// The PIO-only path: it offers neither DMA nor 32-bit data and leaves irqack unset, but shares the
// channel mapping and interrupt handler with the later chips.
void cmd_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;

    aprint_normal_dev(dev, "hardware does not support DMA\n");
    sc->sc_dma_ok = 0;

    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    atac->cap = ACAP_DATA16;
    sc->sc_wdcdev.maxdrives = 2;
    wdc_allocate_regs(&sc->sc_wdcdev);

    for (int channel = 0; channel < atac->nchannels; channel++) cmd_channel_map(pa, sc, channel);
}

// DMA capability depends on the registers having been mapped, which pciide_mapreg_dma_verbose
// reports in sc_dma_ok. The Ultra-DMA limit then follows from the product, and on the 0646 also
// from the revision: revision 5 gets mode 2, revision 4 multiword DMA only.
void cmd0643_9_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const uint32_t product = PCI_PRODUCT(pa->pai_id);
    const int rev = PCI_REVISION(pa->pai_class);

    pciide_mapreg_dma_verbose(sc, pa);

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        switch (product) {
        case kProduct0649:
            atac->cap |= ACAP_UDMA;
            atac->udma_cap = 5;
            sc->sc_wdcdev.irqack = cmd646_9_irqack;
            break;
        case kProduct0648:
            atac->cap |= ACAP_UDMA;
            atac->udma_cap = 4;
            sc->sc_wdcdev.irqack = cmd646_9_irqack;
            break;
        case kProduct0646:
            if (rev >= 5) {
                atac->cap |= ACAP_UDMA;
                atac->udma_cap = 2;
            } else if (rev >= 3) {
                // Ultra-DMA of these revisions does not work.
                cfg_write(sc, CMD_UDMATIM(0), 0);
                cfg_write(sc, CMD_UDMATIM(1), 0);
            }
            sc->sc_wdcdev.irqack = cmd646_9_irqack;
            break;
        default:
            // Of the products routed here this leaves the 0643, which gets multiword DMA and the
            // plain acknowledgement without the extra configuration write.
            sc->sc_wdcdev.irqack = pciide_irqack;
            break;
        }
    }

    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->set_modes = cmd0643_9_setup_channel;
    sc->sc_wdcdev.maxdrives = 2;

    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("cmd0643_9_chip_map: old timings reg 0x%x 0x%x\n",
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, 0x54),
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, 0x58));

    // Needs the channel count set above and must precede the mapping of the channels, which fills
    // the register records.
    wdc_allocate_regs(&sc->sc_wdcdev);
    for (int channel = 0; channel < atac->nchannels; channel++) cmd_channel_map(pa, sc, channel);

    // Multiple DMA; this also clears the interrupt-disable and reset bits.
    cfg_write(sc, CMD_DMA_MODE, CMD_DMA_MULTIPLE);
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("cmd0643_9_chip_map: timings reg now 0x%x 0x%x\n",
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, 0x54),
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, 0x58));
}

// Turns the modes chosen for each drive into timing bytes, and may lower a mode in the drive
// record when cable or timing cannot carry it. DMA bits are gathered over both drives and written
// once at the end.
void cmd0643_9_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const int chan = chp->channel;
    uint8_t idedma_ctl = 0;

    pciide_channel_dma_setup(cp);

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        // The PIO timing is the default and is also what an Ultra-DMA drive keeps, since its DMA
        // timing goes into a separate register. Only multiword DMA replaces it.
        uint8_t tim = cmd0643_9_data_tim_pio[drvp->pio_mode];
        if (drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) {
            if (drvp->drive_flags & DRVF_UDMA) {
                // A drive may arrive with both DMA flags set; dropping the multiword one leaves a
                // single mode in force.
                pciide_clear_drive_flags(drvp, DRVF_DMA);
                uint8_t udma_reg = cfg_read(sc, CMD_UDMATIM(chan));
                // A 40-wire cable carries Ultra-DMA 2 at most.
                if (drvp->udma_mode > 2 && (cfg_read(sc, CMD_BICSR) & CMD_BICSR_80(chan)) == 0)
                    drvp->udma_mode = 2;
                // The UDMA33 bit is cleared for modes above 2 and set for slower ones, but only on
                // chips that can go beyond mode 2. On a 0646, whose limit is 2, the bit is left as
                // read.
                if (drvp->udma_mode > 2) {
                    udma_reg &= ~CMD_UDMATIM_UDMA33(drive);
                } else if (atac->udma_cap > 2) {
                    udma_reg |= CMD_UDMATIM_UDMA33(drive);
                }
                udma_reg |= CMD_UDMATIM_UDMA(drive);
                // The old timing field must be cleared before the new value is ORed in, or bits of
                // both would mix. The other drive's fields in this shared register are preserved.
                udma_reg &= ~(CMD_UDMATIM_TIM_MASK << CMD_UDMATIM_TIM_OFF(drive));
                udma_reg |= cmd0646_9_tim_udma[drvp->udma_mode] << CMD_UDMATIM_TIM_OFF(drive);
                cfg_write(sc, CMD_UDMATIM(chan), udma_reg);
            } else {
                if (atac->cap & ACAP_UDMA) {
                    const uint8_t udma_reg = cfg_read(sc, CMD_UDMATIM(chan));
                    // Switches off an Ultra-DMA enable left from an earlier setup of this drive.
                    // Chips without the capability skip the access.
                    cfg_write(sc, CMD_UDMATIM(chan), udma_reg & ~CMD_UDMATIM_UDMA(drive));
                }
                // Multiword DMA and PIO share the timing byte.
                if (drvp->pio_mode >= 3 && drvp->dma_mode + 2 > drvp->pio_mode)
                    drvp->dma_mode = drvp->pio_mode - 2;
                tim = cmd0643_9_data_tim_dma[drvp->dma_mode];
            }
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
        cfg_write(sc, CMD_DATA_TIM(chan, drive), tim);
    }
    // With no DMA drive nothing is written; the DMA handles need not exist when DMA could not be
    // mapped.
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}

// Acknowledges in two places: first the chip's pending bit in configuration space, in the register
// that cmd_pci_intr tests for this channel, then the bus-master status through the common routine.
void cmd646_9_irqack(struct ata_channel* chp) {
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    // Writing the pending bit back clears it.
    const int reg = chp->channel == 0 ? CMD_CONF : CMD_ARTTIM23;
    cfg_write(sc, reg, cfg_read(sc, reg));
    pciide_irqack(chp);
}

// Unlike the 064x maps, this gives each channel its own queue and the common interrupt handler,
// and first checks that the chip is enabled.
void cmd680_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;

    if (!pciide_chipen(sc, pa)) return;

    pciide_mapreg_dma_verbose(sc, pa);

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA | ACAP_UDMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        atac->udma_cap = 6;
    }
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    atac->pio_cap = 4;
    atac->dma_cap = 2;
    atac->set_modes = cmd680_setup_channel;
    sc->sc_wdcdev.maxdrives = 2;

    // The chip-wide mode and clock registers are set before any channel is mapped. The clock
    // register is read first so that its other bits survive.
    cfg_write(sc, CMD680_MODE(0), 0);
    cfg_write(sc, CMD680_0x84, 0);
    cfg_write(sc, CMD680_CLOCK, cfg_read(sc, CMD680_CLOCK) | CMD680_CLOCK_SET);

    wdc_allocate_regs(&sc->sc_wdcdev);
    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        struct ata_channel* chp = &cp->ata_channel;
        // Outside the IDE subclass the interface byte cannot be used, so both channels are taken
        // as settable and native.
        const pcireg_t interface = PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE
                                       ? PCI_INTERFACE(pa->pai_class)
                                       : PCIIDE_INTERFACE_SETTABLE(0) | PCIIDE_INTERFACE_PCI(0) |
                                             PCIIDE_INTERFACE_SETTABLE(1) | PCIIDE_INTERFACE_PCI(1);
        sc->wdc_chanarray[channel] = chp;
        cp->name = PCIIDE_CHANNEL_NAME(channel);
        chp->channel = channel;
        chp->atac = atac;
        chp->queue = static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
        if (chp->queue == nullptr) {
            aprint_error("%s %s channel: can't allocate memory for command queue", device_xname(dev), cp->name);
            // Only this channel is given up; its initial register values are not written and it is
            // not mapped.
            continue;
        }
        for (unsigned i = 0; i < sizeof cmd680_init_val; i++) cfg_write(sc, CMD680_INIT(channel) + i, cmd680_init_val[i]);
        aprint_normal_dev(dev, "%s channel %s to %s mode\n", cp->name,
                          (interface & PCIIDE_INTERFACE_SETTABLE(channel)) ? "configured" : "wired",
                          (interface & PCIIDE_INTERFACE_PCI(channel)) ? "native-PCI" : "compatibility");
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

// Builds the channel's mode byte from a two-bit field per drive and writes the matching timing. A
// drive that is absent keeps its field as read, because it is skipped before the field is cleared.
void cmd680_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int chan = chp->channel;
    uint8_t idedma_ctl = 0;

    pciide_channel_dma_setup(cp);
    uint8_t mode = cfg_read(sc, CMD680_MODE(chan));

    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        mode &= ~(0x03 << CMD680_MODE_OFF(drive));
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            // Without the 80-wire indication a drive asking for mode 5 is lowered to 2. This comes
            // before the clock test, so such a drive never asks for the fast clock.
            if (drvp->udma_mode > 2 && (cfg_read(sc, CMD680_CABLE(chan)) & CMD680_CABLE_80) == 0)
                drvp->udma_mode = 2;
            uint8_t clock = cfg_read(sc, CMD680_CLOCK);
            // Ultra-DMA 6 needs the fast clock; try to switch it on.
            if (drvp->udma_mode == 6 && (clock & CMD680_CLOCK_FAST) == 0) {
                cfg_write(sc, CMD680_CLOCK, clock | CMD680_CLOCK_SET);
                // The register is read back because the request may not take effect. If the fast
                // clock is still off, the drive falls back to mode 5, and the table below is
                // chosen by the clock actually running.
                clock = cfg_read(sc, CMD680_CLOCK);
                if ((clock & CMD680_CLOCK_FAST) == 0) drvp->udma_mode = 5;
            }
            mode |= CMD680_MODE_UDMA << CMD680_MODE_OFF(drive);
            const int reg = CMD680_UDMA_TIM(chan, drive);
            const uint8_t tim = (clock & CMD680_CLOCK_FAST) ? cmd680_udma2_tbl[drvp->udma_mode]
                                                              : cmd680_udma_tbl[drvp->udma_mode];
            // Only the timing bits change; those covered by CMD680_UDMA_KEEP are carried over from
            // the register.
            cfg_write(sc, reg, (cfg_read(sc, reg) & CMD680_UDMA_KEEP) | tim);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else if (drvp->drive_flags & DRVF_DMA) {
            mode |= CMD680_MODE_MDMA << CMD680_MODE_OFF(drive);
            const int reg = CMD680_DMA_TIM(chan, drive);
            // The timing is a 16-bit word but configuration writes here are bytewise, so the low
            // byte goes to reg and the high byte to reg + 1. A word 0x1234 would be stored as
            // 0x34, then 0x12.
            cfg_write(sc, reg, cmd680_dma_tbl[drvp->dma_mode] & 0xff);
            cfg_write(sc, reg + 1, cmd680_dma_tbl[drvp->dma_mode] >> 8);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else {
            mode |= CMD680_MODE_PIO << CMD680_MODE_OFF(drive);
            const int reg = CMD680_PIO_TIM(chan, drive);
            cfg_write(sc, reg, cmd680_pio_tbl[drvp->pio_mode] & 0xff);
            cfg_write(sc, reg + 1, cmd680_pio_tbl[drvp->pio_mode] >> 8);
        }
    }
    // Written once after both drives, so the chip sees the new modes only when the timings they
    // select are in place.
    cfg_write(sc, CMD680_MODE(chan), mode);
    if (idedma_ctl != 0) bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_CTL], 0, idedma_ctl);
}
