// The OPTi 82C621 family: timing registers hidden behind each channel's
// task-file ports, reached by an unlock sequence.  Both drives of a
// channel share one address-setup field.

#include "dev/pci/pciide_opti_reg.h"
#include "dev/pci/pciidevar.h"
#include "lib/libkern/kassert.h"
#include "sys/systm.h"

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/intr.h>

namespace {

// Sets up an IDE controller and programs its drive timings. The match and attach functions look
// the device up in one product table, whose entries carry opti_chip_map; that function decides
// whether DMA may be used, maps the channels and installs opti_setup_channel as the mode-setting
// hook. The hook turns each drive's PIO or DMA mode into an index into the timing tables and
// writes the result through opti_read_config and opti_write_config. Those two go through
// opti_access, which opens the hidden registers for one access and closes them again.
constexpr pcireg_t kVendorOpti = 0x1045;

// The entry with a null name and null function ends the table, so new products go above it.
const struct pciide_product_desc pciide_opti_products[] = {
    {0xc621, 0, "OPTi 82c621 PCI IDE controller", opti_chip_map},
    {0xc568, 0, "OPTi 82c568 (82c621 compatible) PCI IDE controller", opti_chip_map},
    {0xd568, 0, "OPTi 82d568 (82c621 compatible) PCI IDE controller", opti_chip_map},
    {0, 0, nullptr, nullptr},
};

// The access sequence: nothing else may touch the channel's task-file
// ports in between, so every interrupt is held off for its length.
template <typename Access>
uint8_t opti_access(struct ata_channel* chp, Access access) {
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    // Held until after the closing write: an interrupt handler that used the task-file ports while
    // the registers are open would reach the timing registers instead.
    const int s = splhigh();
    // The knock's halfword reads are at the odd features port, which this
    // CPU refuses with an alignment fault while those are on: they are off
    // for the two reads alone.
    const u_int aflt = cpu_control(CPU_CONTROL_AFLT_ENABLE, 0) & CPU_CONTROL_AFLT_ENABLE;
    (void)bus_space_read_2(wdr->cmd_iot, wdr->cmd_iohs[wd_features], 0);
    (void)bus_space_read_2(wdr->cmd_iot, wdr->cmd_iohs[wd_features], 0);
    (void)cpu_control(CPU_CONTROL_AFLT_ENABLE, aflt);
    // The knock and this write together open the hidden registers; from here to the closing write
    // the ports no longer act as the drive's task file.
    bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_seccnt], 0, OPTI_UNLOCK_OPEN);
    const uint8_t rv = access(wdr);
    // Closing comes before splx, so the ports are ordinary task-file ports again by the time a
    // handler can run. The callback must therefore return normally and not leave early.
    bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_seccnt], 0, OPTI_UNLOCK_CLOSE);
    splx(s);
    return rv;
}

// The register number is an index into the channel's task-file handles; the same port gives a
// configuration register just because opti_access has opened it. Each call runs the whole unlock
// sequence.
uint8_t opti_read_config(struct ata_channel* chp, int reg) {
    return opti_access(chp, [reg](struct wdc_channel_regs* wdr) {
        return bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[reg], 0);
    });
}

void opti_write_config(struct ata_channel* chp, int reg, uint8_t val) {
    (void)opti_access(chp, [reg, val](struct wdc_channel_regs* wdr) {
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[reg], 0, val);
        // opti_access expects a byte back from its callback; a write has none to give, so a dummy
        // zero is returned and dropped.
        return uint8_t{0};
    });
}

}  // namespace

// The class is checked as well as the product. Autoconfiguration takes the highest match value, so
// 2 wins over a generic IDE driver that answers 1.
int optiide_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    if (PCI_VENDOR(pa->pai_id) == kVendorOpti && PCI_CLASS(pa->pai_class) == PCI_CLASS_MASS_STORAGE &&
        PCI_SUBCLASS(pa->pai_class) == PCI_SUBCLASS_MASS_STORAGE_IDE &&
        pciide_lookup_product(pa->pai_id, pciide_opti_products) != nullptr)
        return 2;
    return 0;
}

void optiide_attach(device_t, device_t self, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    // Set before the common attach, because opti_chip_map takes the device for its messages from
    // this field.
    sc->sc_wdcdev.ata.dev = self;
    pciide_common_attach(sc, pa, pciide_lookup_product(pa->pai_id, pciide_opti_products));
}

struct cfattach optiide_ca = {
    "optiide", {nullptr, nullptr}, sizeof(struct pciide_softc), DEVF_PRIV_ALLOC, optiide_match, optiide_attach,
    pciide_detach, nullptr, nullptr, nullptr,
};

// Chooses the controller's capabilities first and maps the channels last, so the channels are
// mapped with the final DMA decision and mode hook in place.
void opti_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    device_t dev = sc->sc_wdcdev.ata.dev;
    struct ata_controller* atac = &sc->sc_wdcdev.ata;

    if (!pciide_chipen(sc, pa)) return;

    aprint_verbose_dev(dev, "bus-master DMA support present");
    // Early revisions corrupt data by DMA.
    if (PCI_REVISION(pa->pai_class) <= 0x12) {
        aprint_verbose(" but disabled due to chip rev. <= 0x12");
        sc->sc_dma_ok = 0;
    } else {
        // Here the mapping routine settles sc_dma_ok; the test further down sees either its answer
        // or the zero from the other branch.
        pciide_mapreg_dma(sc, pa);
    }
    aprint_verbose("\n");

    atac->cap = ACAP_DATA16 | ACAP_DATA32;
    atac->pio_cap = 4;
    // Without usable DMA, ACAP_DMA stays clear and the controller is offered as PIO only, up to
    // mode 4.
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        sc->sc_wdcdev.irqack = pciide_irqack;
        atac->dma_cap = 2;
    }
    atac->set_modes = opti_setup_channel;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    sc->sc_wdcdev.maxdrives = 2;

    const uint8_t init_ctrl = pciide_pci_read(sc->sc_pc, sc->sc_tag, OPTI_REG_INIT_CONTROL);
    const pcireg_t interface = PCI_INTERFACE(pa->pai_class);
    wdc_allocate_regs(&sc->sc_wdcdev);

    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        // Only the second channel has a disable bit in this register. A channel switched off there
        // is flagged CHF_DISABLED and left unmapped, and the loop goes on.
        if (channel == 1 && (init_ctrl & OPTI_INIT_CONTROL_CH2_DISABLE)) {
            aprint_normal_dev(dev, "%s channel ignored (disabled)\n", cp->name);
            cp->ata_channel.flags |= CHF_DISABLED;
            continue;
        }
        pciide_mapchan(pa, cp, interface, pciide_pci_intr);
    }
}

// Runs in three stages: settle a mode for each drive, reconcile the two where they share a field,
// then write the timings. The channel's timings are disabled at the start and enabled at the end,
// so a new early return in between would leave them off.
void opti_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    const int channel = chp->channel;

    // These bits are kept aside and ORed back each time the miscellaneous register is written
    // below, which preserves the settings that are not timings.
    const uint8_t mr = opti_read_config(chp, OPTI_REG_MISC) & OPTI_MISC_KEEP_MASK;
    // Timings are off while they change.
    opti_write_config(chp, OPTI_REG_CONTROL, OPTI_CONTROL_DISABLE);
    // The PCI clock setting picks the row in the timing tables, since the same cycle time takes a
    // different number of clocks at each bus speed.
    const int spd = opti_read_config(chp, OPTI_REG_STRAP) & OPTI_STRAP_PCI_SPEED_MASK;

    pciide_channel_dma_setup(cp);

    // The mode array has two entries, so the drive count is capped to match.
    const int ndrives = chp->ndrives < 2 ? chp->ndrives : 2;
    // A mode of -1 stands for no drive, and both later stages skip such an entry.
    int mode[2] = {-1, -1};
    for (int drive = 0; drive < ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        if (drvp->drive_flags & DRVF_DMA) {
            // Multiword DMA and PIO share the drive's cycle timings.
            if (drvp->pio_mode > drvp->dma_mode + 2) drvp->pio_mode = drvp->dma_mode + 2;
            // Together with the step above, this leaves DMA 2 with PIO 4, DMA 1 with PIO 3, or
            // both at 0. PIO 4 with DMA 1 drops to PIO 3; PIO 3 with DMA 2 drops to DMA 1; PIO 2
            // with DMA 2 ends as 0 and 0, because PIO below 3 has no matching DMA mode above 0.
            if (drvp->dma_mode + 2 > drvp->pio_mode) drvp->dma_mode = drvp->pio_mode >= 3 ? drvp->pio_mode - 2 : 0;
            if (drvp->dma_mode == 0) drvp->pio_mode = 0;
            // DMA modes follow the PIO modes in the tables, so one index covers both kinds.
            mode[drive] = drvp->dma_mode + OPTI_MODE_DMA_BASE;
        } else {
            mode[drive] = drvp->pio_mode;
        }
        // The mode is used as a table index from here on, without a further range check.
        KASSERT(mode[drive] < OPTI_NMODES);
    }

    // One address-setup field serves both drives: the faster drive is
    // slowed to the other's mode.
    if (mode[0] >= 0 && mode[1] >= 0 && opti_tim_as[spd][mode[0]] != opti_tim_as[spd][mode[1]]) {
        // A larger address-setup value means a slower drive. Drives that differ in mode but share
        // the same value never get here and keep their own modes.
        const int slow = opti_tim_as[spd][mode[0]] > opti_tim_as[spd][mode[1]] ? 0 : 1;
        const int fast = 1 - slow;
        struct ata_drive* drvp = &chp->drives[fast];
        drvp->pio_mode = chp->drives[slow].pio_mode;
        // The faster drive loses DMA altogether and takes the slower one's PIO mode; copying the
        // table index as well makes both drives ask for the same address setup.
        drvp->dma_mode = 0;
        pciide_clear_drive_flags(drvp, DRVF_DMA);
        mode[fast] = mode[slow];
    }

    for (int drive = 0; drive < ndrives; drive++) {
        const int m = mode[drive];
        if (m < 0) continue;
        // The miscellaneous register selects whose timings the cycle
        // registers hold.
        opti_write_config(chp, OPTI_REG_MISC, mr | drive | (opti_tim_as[spd][m] << OPTI_MISC_ADDR_SETUP_SHIFT));
        // Pulse width and recovery time are packed into one byte, and the same byte serves reads
        // and writes.
        const uint8_t tim = (opti_tim_cp[spd][m] << OPTI_PULSE_WIDTH_SHIFT) | (opti_tim_rt[spd][m] << OPTI_RECOVERY_TIME_SHIFT);
        opti_write_config(chp, OPTI_REG_READ_CYCLE_TIMING, tim);
        opti_write_config(chp, OPTI_REG_WRITE_CYCLE_TIMING, tim);

        // This register is in PCI configuration space and holds a field for each channel and
        // drive, so the old value is read and only this drive's field is replaced.
        uint8_t em = pciide_pci_read(sc->sc_pc, sc->sc_tag, OPTI_REG_ENH_MODE);
        em &= ~OPTI_ENH_MODE_MASK(channel, drive);
        em |= opti_tim_em[m] << OPTI_ENH_MODE_SHIFT(channel, drive);
        pciide_pci_write(sc->sc_pc, sc->sc_tag, OPTI_REG_ENH_MODE, em);
    }

    opti_write_config(chp, OPTI_REG_CONTROL, OPTI_CONTROL_ENABLE);
}
