// The PCI IDE layer every chip driver shares: attach, channel mapping in
// compatibility or native mode, the bus-master engine with its
// descriptor tables, the interrupt handlers, the generic chip mapping and
// detach.
//
// Uniprocessor: the DMA hooks run with the channel's interrupt blocked
// (the task-file core calls them at splbio); drive flags are changed here
// at splvm(), the block-I/O level.  Nothing sleeps once attach is over.

#include "arch/cats/pciide_machdep.h"
#include "dev/pci/pciidevar.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include <machine/intr.h>

// Brings up PCI IDE controllers and moves their data by bus-master DMA. pciide_common_attach
// selects a product record and calls its chip_map; default_chip_map is the generic one, which maps
// the channels' registers, sets up interrupts and hands the channels to wdcattach. A transfer
// passes through pciide_dma_init, pciide_dma_start and pciide_dma_finish in that order, using
// descriptor tables that pciide_dma_table_setup must have built before. The softc's sc_dma_ok says
// whether DMA is usable, and a mapped size of 0 marks a register block as not mapped. Detach
// removes the buses first, then the tables and mappings.
int atadebug_pciide_mask = 0;

// Arguments in order: device name, channel, the verb for the failed step, drive, error code.
const char dmaerrfmt[] = "%s:%d: unable to %s table DMA map for drive %d, error=%d\n";

// Stands in when no product record is given. default_chip_map compares sc_pp with this address to
// tell an unknown chip from one that merely shares the generic mapping.
const struct pciide_product_desc default_product_desc = {
    0, 0, "Generic PCI IDE controller", default_chip_map,
};

namespace {

// Descriptors are little-endian, as is every machine this runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptors are stored unswapped");
constexpr uint32_t le32(uint32_t v) { return v; }

// From offset 4 on, offset plus width is exactly IDEDMA_NREGS, so those handles end with the
// channel's own registers.
constexpr bus_size_t dma_reg_width(int offset) { return offset < 4 ? 4 : IDEDMA_NREGS - offset; }

device_t sc_dev(const struct pciide_softc* sc) { return sc->sc_wdcdev.ata.dev; }

struct pciide_softc* chan_sc(struct pciide_channel* cp) { return CHAN_TO_PCIIDE(&cp->ata_channel); }

struct wdc_channel_regs* chan_regs(struct pciide_channel* cp) { return CHAN_TO_WDC_REGS(&cp->ata_channel); }

// A device without configuration data counts as having no flags set: DMA is then neither forced
// off nor asked for.
int cf_flags(const struct pciide_softc* sc) {
    const struct cfdata* cf = device_cfdata(sc_dev(sc));
    return cf != nullptr ? cf->cf_flags : 0;
}

// Each register has a handle of its own, hence the access at offset 0. The handles are valid only
// after pciide_mapreg_dma, or a chip driver in its place, has filled dma_iohs.
uint8_t dma_read_1(struct pciide_softc* sc, struct pciide_channel* cp, int reg) {
    return bus_space_read_1(sc->sc_dma_iot, cp->dma_iohs[reg], 0);
}

void dma_write_1(struct pciide_softc* sc, struct pciide_channel* cp, int reg, uint8_t v) {
    bus_space_write_1(sc->sc_dma_iot, cp->dma_iohs[reg], 0, v);
}

// Register subregions of a mapped command block, the shadow registers and
// the 32-bit data path.  0 on success.
int pciide_cmd_subregions(struct pciide_channel* cp) {
    struct wdc_channel_regs* wdr = chan_regs(cp);
    for (int i = 0; i < WDC_NREG; i++) {
        // The data register gets 4 bytes because its handle also serves as the 32-bit data path
        // below; the others are single bytes.
        if (bus_space_subregion(wdr->cmd_iot, wdr->cmd_baseioh, i, i == wd_data ? 4 : 1, &wdr->cmd_iohs[i]) != 0)
            return 1;
    }
    wdc_init_shadow_regs(&cp->ata_channel);
    wdr->data32iot = wdr->cmd_iot;
    wdr->data32ioh = wdr->cmd_iohs[wd_data];
    return 0;
}

void pciide_unmap_cmd(struct pciide_channel* cp) {
    struct wdc_channel_regs* wdr = chan_regs(cp);
    // The size doubles as the "mapped" mark. Clearing it makes a second call harmless, which
    // matters as both the error paths and pciide_release come here.
    if (wdr->cmd_ios != 0) bus_space_unmap(wdr->cmd_iot, wdr->cmd_baseioh, wdr->cmd_ios);
    wdr->cmd_ios = 0;
}

// The control register of a compatibility channel or the control block
// of a native one.
void pciide_unmap_ctl(struct pciide_channel* cp) {
    struct wdc_channel_regs* wdr = chan_regs(cp);
    // In compatibility mode ctl_ioh is the mapping itself. In native mode it is only a one-byte
    // subregion, so the whole block has to be unmapped through ctl_baseioh with the size kept in
    // the channel, not in the register record.
    if (cp->compat) {
        if (wdr->ctl_ios != 0) bus_space_unmap(wdr->ctl_iot, wdr->ctl_ioh, wdr->ctl_ios);
        wdr->ctl_ios = 0;
    } else {
        if (cp->ctl_ios != 0) bus_space_unmap(wdr->ctl_iot, cp->ctl_baseioh, cp->ctl_ios);
        cp->ctl_ios = 0;
    }
}

void pciide_disable(struct pciide_channel* cp) { cp->ata_channel.flags |= CHF_DISABLED; }

}  // namespace

// ---- Attach.

const struct pciide_product_desc* pciide_lookup_product(pcireg_t id, const struct pciide_product_desc* pp) {
    // The table ends at the entry whose chip_map is null, so every real entry needs one. Only the
    // product half of the identifier is compared; the caller has to pass a table that fits the
    // vendor.
    for (; pp->chip_map != nullptr; pp++) {
        if (PCI_PRODUCT(id) == pp->ide_product) return pp;
    }
    return nullptr;
}

// Fills in what the chip mapping relies on (product record, configuration tag, DMA limits) before
// calling it. A null pp selects the generic record; a record with a null ide_name leaves the
// description to the chip mapping.
void pciide_common_attach(struct pciide_softc* sc, const struct pci_attach_info* pa,
                          const struct pciide_product_desc* pp) {
    sc->sc_pci_id = pa->pai_id;
    if (pp == nullptr) {
        sc->sc_pp = &default_product_desc;
    } else {
        sc->sc_pp = pp;
    }
    if (pp != nullptr && pp->ide_name == nullptr) {
        // The chip mapping prints its own description.
        aprint_naive("disk controller\n");
        aprint_normal("\n");
    } else {
        pci_aprint_devinfo_fancy(pa, "disk controller", pp != nullptr ? pp->ide_name : nullptr, 1);
    }

    sc->sc_pc = pa->pai_pc;
    sc->sc_tag = pa->pai_tag;
    // Defaults set ahead of chip_map, so that a chip mapping can still replace them. After the
    // first table is built the segment size must stay put: pciide_dma_table_teardown computes the
    // table's size from it again.
    sc->sc_dma_maxsegsz = IDEDMA_BYTE_COUNT_MAX;
    sc->sc_dma_boundary = IDEDMA_BYTE_COUNT_ALIGN;

    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE) pci_conf_print(sc->sc_pc, sc->sc_tag, nullptr);

    sc->sc_pp->chip_map(sc, pa);

    // The function may master the bus only once the mapping has ended with DMA usable. The
    // register is read afresh here, so changes made by chip_map are kept.
    if (sc->sc_dma_ok) {
        const pcireg_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
        pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr | PCI_COMMAND_MASTER_ENABLE);
    }
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("pciide: command/status register=%x\n",
                     (unsigned)pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG));
}

// Returns 1 when I/O space is enabled both on the path to the device and in its own command
// register, otherwise 0 after a message. It only tests and enables nothing itself.
int pciide_chipen(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    if ((pa->pai_flags & PCIF_IO) == 0) {
        aprint_normal_dev(sc_dev(sc), "I/O access disabled at bridge\n");
        return 0;
    }
    const pcireg_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
    if ((csr & PCI_COMMAND_IO_ENABLE) == 0) {
        aprint_normal_dev(sc_dev(sc), "I/O access disabled at device\n");
        return 0;
    }
    return 1;
}

// Maps the bus-master registers, installs the DMA hooks and cuts out one handle per register and
// channel. The result is left in sc_dma_ok, which is 1 only if every step worked. The messages
// continue a line the caller has begun and must end, as pciide_mapreg_dma_verbose does.
void pciide_mapreg_dma(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    const pcireg_t maptype = pci_mapreg_type(pa->pai_pc, pa->pai_tag, PCIIDE_REG_BUS_MASTER_DMA);
    sc->sc_dma_ok = 0;

    bool mappable = false;
    if (maptype == PCI_MAPREG_TYPE_IO) {
        bus_addr_t addr = 0;
        bus_size_t size = 0;
        int flags = 0;
        // The address is queried before mapping because chips marked IDE_16BIT_IOSPACE cannot use
        // ports beyond 16 bits: a block at 0xfff0 is accepted, one at 0x10000 is refused.
        if (pci_mapreg_info(pa->pai_pc, pa->pai_tag, PCIIDE_REG_BUS_MASTER_DMA, PCI_MAPREG_TYPE_IO, &addr, &size,
                            &flags) != 0) {
            aprint_verbose(", but unused (couldn't query registers)");
        } else if ((sc->sc_pp->ide_flags & IDE_16BIT_IOSPACE) != 0 && addr >= 0x10000) {
            aprint_verbose(", but unused (registers at unsafe address %#lx)", (unsigned long)addr);
        } else {
            mappable = true;
        }
    } else if (maptype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT)) {
        mappable = true;
    } else {
        aprint_verbose(", but unsupported register maptype (0x%x)", (unsigned)maptype);
    }
    if (!mappable) return;

    sc->sc_dma_ok = pci_mapreg_map(pa, PCIIDE_REG_BUS_MASTER_DMA, maptype, 0, &sc->sc_dma_iot, &sc->sc_dma_ioh,
                                   nullptr, &sc->sc_dma_ios) == 0;
    sc->sc_dmat = pa->pai_dmat;
    if (!sc->sc_dma_ok) {
        // A zero size keeps pciide_release from unmapping a window that was never mapped.
        sc->sc_dma_ios = 0;
        aprint_verbose(", but unused (couldn't map registers)");
        return;
    }
    sc->sc_wdcdev.dma_arg = sc;
    sc->sc_wdcdev.dma_init = pciide_dma_init;
    sc->sc_wdcdev.dma_start = pciide_dma_start;
    sc->sc_wdcdev.dma_finish = pciide_dma_finish;
    if (cf_flags(sc) & PCIIDE_OPTIONS_NODMA) {
        aprint_verbose(", but unused (forced off by config file)");
        // The window stays mapped and sc_dma_ios stays set, so pciide_release still gives it back.
        // That is why release looks at the size and not at sc_dma_ok.
        sc->sc_dma_ok = 0;
        return;
    }

    // Chips with more than two channels take the handles of the others
    // themselves.
    for (int chan = 0; chan < PCIIDE_NUM_COMPAT_CHANNELS; chan++) {
        struct pciide_channel* cp = &sc->pciide_channels[chan];
        for (int reg = 0; reg < IDEDMA_NREGS; reg++) {
            const bus_size_t width = dma_reg_width(reg);
            // The channels' register sets lie IDEDMA_SCH_OFFSET apart in one window; register 2 of
            // channel 1 is at IDEDMA_SCH_OFFSET + 2.
            if (bus_space_subregion(sc->sc_dma_iot, sc->sc_dma_ioh, IDEDMA_SCH_OFFSET * chan + reg, width,
                                    &cp->dma_iohs[reg]) != 0) {
                sc->sc_dma_ok = 0;
                aprint_verbose(", but can't subregion offset %d size %lu", reg, (unsigned long)width);
                return;
            }
        }
    }
}

// Links the channel into the controller and gives it a zeroed command queue, which pciide_release
// frees. Returns 1, or 0 when there is no memory for the queue; the caller then skips the channel.
// The interface bits only choose the words of the message. It has to run before the mapping
// functions, which use the name and the channel number set here.
int pciide_chansetup(struct pciide_softc* sc, int channel, pcireg_t interface) {
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    sc->wdc_chanarray[channel] = &cp->ata_channel;
    cp->name = PCIIDE_CHANNEL_NAME(channel);
    cp->ata_channel.channel = channel;
    cp->ata_channel.atac = &sc->sc_wdcdev.ata;
    cp->ata_channel.queue =
        static_cast<struct ata_queue*>(kern_malloc(sizeof(struct ata_queue), M_NONBLOCK | M_ZEROFILL));
    if (cp->ata_channel.queue == nullptr) {
        aprint_error("%s %s channel: can't allocate memory for command queue", device_xname(sc_dev(sc)),
                     cp->name);
        return 0;
    }
    aprint_verbose_dev(sc_dev(sc), "%s channel %s to %s mode\n", cp->name,
                       (interface & PCIIDE_INTERFACE_SETTABLE(channel)) ? "configured" : "wired",
                       (interface & PCIIDE_INTERFACE_PCI(channel)) ? "native-PCI" : "compatibility");
    return 1;
}

void pciide_mapregs_compat(const struct pci_attach_info* pa, struct pciide_channel* cp, int compatchan) {
    struct pciide_softc* sc = chan_sc(cp);
    struct wdc_channel_regs* wdr = chan_regs(cp);
    device_t dev = sc_dev(sc);

    // Set before anything can fail: pciide_unmap_ctl chooses the handle by it, pciide_pci_intr
    // skips such channels and pciide_detach refuses them.
    cp->compat = 1;
    wdr->cmd_iot = pa->pai_iot;
    if (bus_space_map(wdr->cmd_iot, PCIIDE_COMPAT_CMD_BASE(compatchan), PCIIDE_COMPAT_CMD_SIZE, 0,
                      &wdr->cmd_baseioh) != 0) {
        aprint_error_dev(dev, "couldn't map %s channel cmd regs\n", cp->name);
        pciide_disable(cp);
        return;
    }
    wdr->cmd_ios = PCIIDE_COMPAT_CMD_SIZE;

    wdr->ctl_iot = pa->pai_iot;
    if (bus_space_map(wdr->ctl_iot, PCIIDE_COMPAT_CTL_BASE(compatchan), PCIIDE_COMPAT_CTL_SIZE, 0,
                      &wdr->ctl_ioh) != 0) {
        aprint_error_dev(dev, "couldn't map %s channel ctl regs\n", cp->name);
        // pciide_release passes over disabled channels, so the command block already mapped is
        // given back here.
        pciide_unmap_cmd(cp);
        pciide_disable(cp);
        return;
    }
    wdr->ctl_ios = PCIIDE_COMPAT_CTL_SIZE;

    if (pciide_cmd_subregions(cp) != 0) {
        aprint_error_dev(dev, "couldn't subregion %s channel cmd regs\n", cp->name);
        pciide_disable(cp);
    }
}

// Maps a channel whose registers come from the function's own base address registers. Failure is
// reported through CHF_DISABLED, not a return value, so callers look at the flag or leave it to
// wdcattach.
void pciide_mapregs_native(const struct pci_attach_info* pa, struct pciide_channel* cp, int (*pci_intr)(void*)) {
    struct pciide_softc* sc = chan_sc(cp);
    struct wdc_channel_regs* wdr = chan_regs(cp);
    device_t dev = sc_dev(sc);
    const int chan = cp->ata_channel.channel;

    cp->compat = 0;
    // All native channels share one interrupt. The first to get here establishes it with the softc
    // as argument; later ones reuse the handle, and the handler they pass is not looked at. If
    // establishing fails, the handle stays null and the next native channel tries again.
    if (sc->sc_pci_ih == nullptr) {
        pci_intr_handle_t ih;
        if (pci_intr_map(pa, &ih) != 0) {
            aprint_error_dev(dev, "couldn't map native-PCI interrupt\n");
            pciide_disable(cp);
            return;
        }
        char buf[64];
        const char* intrstr = pci_intr_string(pa->pai_pc, ih, buf, sizeof buf);
        sc->sc_pci_ih = pci_intr_establish(pa->pai_pc, ih, SPL_VM, pci_intr, sc);
        if (sc->sc_pci_ih != nullptr) {
            aprint_normal_dev(dev, "using %s for native-PCI interrupt\n",
                              intrstr != nullptr ? intrstr : "unknown interrupt");
        } else {
            aprint_error_dev(dev, "couldn't establish native-PCI interrupt");
            if (intrstr != nullptr) aprint_error(" at %s", intrstr);
            aprint_error("\n");
            pciide_disable(cp);
            return;
        }
    }
    cp->ih = sc->sc_pci_ih;

    if (pci_mapreg_map(pa, PCIIDE_REG_CMD_BASE(chan), PCI_MAPREG_TYPE_IO, 0, &wdr->cmd_iot, &wdr->cmd_baseioh,
                       nullptr, &wdr->cmd_ios) != 0) {
        wdr->cmd_ios = 0;
        aprint_error_dev(dev, "couldn't map %s channel cmd regs\n", cp->name);
        pciide_disable(cp);
        return;
    }
    if (pci_mapreg_map(pa, PCIIDE_REG_CTL_BASE(chan), PCI_MAPREG_TYPE_IO, 0, &wdr->ctl_iot, &cp->ctl_baseioh,
                       nullptr, &cp->ctl_ios) != 0) {
        cp->ctl_ios = 0;
        aprint_error_dev(dev, "couldn't map %s channel ctl regs\n", cp->name);
        // Undone in reverse order of mapping, since the channel is about to be disabled and
        // release will not visit its registers.
        pciide_unmap_cmd(cp);
        pciide_disable(cp);
        return;
    }
    // The device control register is byte 2 of the control block.
    if (bus_space_subregion(wdr->ctl_iot, cp->ctl_baseioh, PCIIDE_CTL_OFFSET, 1, &wdr->ctl_ioh) != 0) {
        aprint_error_dev(dev, "unable to subregion %s channel ctl regs\n", cp->name);
        pciide_unmap_ctl(cp);
        pciide_unmap_cmd(cp);
        pciide_disable(cp);
        return;
    }
    if (pciide_cmd_subregions(cp) != 0) {
        aprint_error_dev(dev, "couldn't subregion %s channel cmd regs\n", cp->name);
        pciide_disable(cp);
    }
}

// Unlike the native interrupt, this one belongs to a single channel: the handler gets the channel,
// not the softc. It is established only for a channel whose registers are mapped, as the handler
// reads them.
void pciide_map_compat_intr(const struct pci_attach_info* pa, struct pciide_channel* cp, int compatchan) {
    struct pciide_softc* sc = chan_sc(cp);
    cp->ih = pciide_machdep_compat_intr_establish(sc_dev(sc), pa, compatchan, pciide_compat_intr, cp);
    if (cp->ih == nullptr) {
        aprint_error_dev(sc_dev(sc), "no compatibility interrupt for use by %s channel\n", cp->name);
        pciide_disable(cp);
    }
}

// The board cannot take a compatibility interrupt back.
void pciide_unmap_compat_intr(pci_chipset_tag_t, struct pciide_channel*, int) {}

void pciide_mapreg_dma_verbose(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    aprint_verbose_dev(sc->sc_wdcdev.ata.dev, "bus-master DMA support present");
    pciide_mapreg_dma(sc, pa);
    aprint_verbose("\n");
}

void pciide_channel_ignored(struct pciide_softc* sc, struct pciide_channel* cp) {
    aprint_normal_dev(sc->sc_wdcdev.ata.dev, "%s channel ignored (disabled)\n", cp->name);
    cp->ata_channel.flags |= CHF_DISABLED;
}

// The usual per-channel step for chip drivers, after pciide_chansetup: native or compatibility
// mapping according to the channel's interface bit, then wdcattach. There is no probing for
// foreign hardware here, as there is in default_chip_map.
void pciide_mapchan(const struct pci_attach_info* pa, struct pciide_channel* cp, pcireg_t interface,
                    int (*pci_intr)(void*)) {
    struct ata_channel* wdc_cp = &cp->ata_channel;
    if (interface & PCIIDE_INTERFACE_PCI(wdc_cp->channel)) {
        pciide_mapregs_native(pa, cp, pci_intr);
    } else {
        pciide_mapregs_compat(pa, cp, wdc_cp->channel);
        // A channel that failed to map must not get an interrupt, because its handler would touch
        // registers that are not there.
        if ((wdc_cp->flags & CHF_DISABLED) == 0) pciide_map_compat_intr(pa, cp, wdc_cp->channel);
    }
    wdcattach(wdc_cp);
}

// ---- Interrupts.

int pciide_compat_intr(void* arg) {
    auto* cp = static_cast<struct pciide_channel*>(arg);
    return wdcintr(&cp->ata_channel);
}

// Serves every native channel from the one shared interrupt. The result is 1 if any channel
// claimed it, else the first other non-zero answer, else 0: answers of 0, -1 and 1 give 1,
// whatever their order.
int pciide_pci_intr(void* arg) {
    auto* sc = static_cast<struct pciide_softc*>(arg);
    int rv = 0;
    for (int i = 0; i < sc->sc_wdcdev.ata.nchannels; i++) {
        struct pciide_channel* cp = &sc->pciide_channels[i];
        struct ata_channel* wdc_cp = &cp->ata_channel;
        // A compatibility channel has a handler of its own.
        if (cp->compat) continue;
        // The line may be raised for the other channel or another device, so a channel that
        // expects no interrupt is left alone.
        if ((wdc_cp->flags & CHF_IRQ_WAIT) == 0) continue;
        const int crv = wdcintr(wdc_cp);
        if (crv == 0) continue;
        if (crv == 1) {
            rv = 1;
        } else if (rv == 0) {
            rv = crv;
        }
    }
    return rv;
}

// Reaches the status register through dma_iohs, so it may be installed as the irqack hook only
// while the DMA registers are mapped.
void pciide_irqack(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    // Writing the bits back clears interrupt and error.
    dma_write_1(sc, cp, IDEDMA_CTL, dma_read_1(sc, cp, IDEDMA_CTL));
}

// ---- Bus-master DMA.

void pciide_channel_dma_setup(struct pciide_channel* cp) {
    // Makes the drive flags honest: after this, a drive that still has a DMA flag has a descriptor
    // table, and the controller can do DMA. Others lose both flags and fall back to PIO. Repeated
    // calls cost little, because an existing table is kept.
    struct pciide_softc* sc = chan_sc(cp);
    struct ata_channel* chp = &cp->ata_channel;
    for (int drive = 0; drive < chp->ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        if ((drvp->drive_flags & (DRVF_DMA | DRVF_UDMA)) == 0 || sc->sc_dma_ok == 0) {
            pciide_clear_drive_flags(drvp, DRVF_DMA | DRVF_UDMA);
            continue;
        }
        if (pciide_dma_table_setup(sc, chp->channel, drive) != 0) pciide_clear_drive_flags(drvp, DRVF_DMA | DRVF_UDMA);
    }
}

// Builds one drive's descriptor table and the map for its data buffers. Returns 0 when the set is
// complete, also when it was built earlier, or the error of the step that failed. The steps depend
// on each other: memory, kernel mapping, map for the table, its load to learn the bus address, and
// last the map for transfers.
int pciide_dma_table_setup(struct pciide_softc* sc, int channel, int drive) {
    struct pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    // A non-null dma_table stands for the whole set, which is why it is assigned only after the
    // last step.
    if (dma_maps->dma_table != nullptr) return 0;

    const int nsegs = IDEDMA_NSEGS(sc->sc_dma_maxsegsz);
    const bus_size_t dma_table_size = sizeof(struct idedma_table) * nsegs;
    const char* xname = device_xname(sc_dev(sc));
    int error;

    // What a failed step leaves behind is released here, so that no later
    // attempt can find a half-built set and call it complete.
    error = bus_dmamem_alloc(sc->sc_dmat, dma_table_size, IDEDMA_TBL_ALIGN, IDEDMA_TBL_ALIGN,
                             &dma_maps->dmamap_table_seg, 1, &dma_maps->dmamap_table_nseg, BUS_DMA_NOWAIT);
    if (error) {
        aprint_error(dmaerrfmt, xname, channel, "allocate", drive, error);
        return error;
    }
    void* kva = nullptr;
    error = bus_dmamem_map(sc->sc_dmat, &dma_maps->dmamap_table_seg, dma_maps->dmamap_table_nseg, dma_table_size,
                           &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (error) {
        aprint_error(dmaerrfmt, xname, channel, "map", drive, error);
        goto free_mem;
    }
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("pciide_dma_table_setup: table at %p len %lu, phy 0x%lx\n", kva,
                     (unsigned long)dma_table_size, (unsigned long)dma_maps->dmamap_table_seg.ds_addr);
    // The table has to be a single segment that does not cross an IDEDMA_TBL_ALIGN boundary, as
    // the engine is given just one start address for it.
    error = bus_dmamap_create(sc->sc_dmat, dma_table_size, 1, dma_table_size, IDEDMA_TBL_ALIGN, BUS_DMA_NOWAIT,
                              &dma_maps->dmamap_table);
    if (error) {
        aprint_error(dmaerrfmt, xname, channel, "create", drive, error);
        goto unmap_mem;
    }
    error = bus_dmamap_load(sc->sc_dmat, dma_maps->dmamap_table, kva, dma_table_size, nullptr, BUS_DMA_NOWAIT);
    if (error) {
        aprint_error(dmaerrfmt, xname, channel, "load", drive, error);
        goto destroy_table;
    }
    if (atadebug_pciide_mask & PCIIDE_DEBUG_PROBE)
        kern::printf("pciide_dma_table_setup: phy addr of table 0x%lx\n",
                     (unsigned long)dma_maps->dmamap_table->dm_segs[0].ds_addr);
    // The map allows no more segments than the table has entries, so filling the table cannot run
    // past its end. One transfer is limited to IDEDMA_BYTE_COUNT_MAX bytes; the load in
    // pciide_dma_dmamap_setup fails for more.
    error = bus_dmamap_create(sc->sc_dmat, IDEDMA_BYTE_COUNT_MAX, nsegs, sc->sc_dma_maxsegsz,
                              sc->sc_dma_boundary, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &dma_maps->dmamap_xfer);
    if (error) {
        aprint_error(dmaerrfmt, xname, channel, "create xfer", drive, error);
        goto unload_table;
    }
    dma_maps->dma_table = static_cast<struct idedma_table*>(kva);
    return 0;

// The labels fall through, each undoing one step and then all earlier ones. A failed load, for
// example, enters at destroy_table and goes on to unmap and free the memory.
unload_table:
    bus_dmamap_unload(sc->sc_dmat, dma_maps->dmamap_table);
destroy_table:
    bus_dmamap_destroy(sc->sc_dmat, dma_maps->dmamap_table);
    dma_maps->dmamap_table = nullptr;
unmap_mem:
    bus_dmamem_unmap(sc->sc_dmat, kva, dma_table_size);
free_mem:
    bus_dmamem_free(sc->sc_dmat, &dma_maps->dmamap_table_seg, dma_maps->dmamap_table_nseg);
    return error;
}

// Takes a complete set apart, users before what they use: the table's map is unloaded before it is
// destroyed, and the memory goes last. Without a table it does nothing, so it can be called for
// every possible drive.
void pciide_dma_table_teardown(struct pciide_softc* sc, int channel, int drive) {
    struct pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    if (dma_maps->dma_table == nullptr) return;
    const bus_size_t dma_table_size = sizeof(struct idedma_table) * IDEDMA_NSEGS(sc->sc_dma_maxsegsz);
    bus_dmamap_destroy(sc->sc_dmat, dma_maps->dmamap_xfer);
    bus_dmamap_unload(sc->sc_dmat, dma_maps->dmamap_table);
    bus_dmamap_destroy(sc->sc_dmat, dma_maps->dmamap_table);
    bus_dmamem_unmap(sc->sc_dmat, dma_maps->dma_table, dma_table_size);
    bus_dmamem_free(sc->sc_dmat, &dma_maps->dmamap_table_seg, dma_maps->dmamap_table_nseg);
    dma_maps->dmamap_xfer = nullptr;
    dma_maps->dmamap_table = nullptr;
    dma_maps->dma_table = nullptr;
}

// Loads the data buffer and writes one descriptor per segment. The drive's table must exist. A
// success here has to be matched by pciide_dma_finish getting as far as its unload before the same
// drive's map is loaded again.
int pciide_dma_dmamap_setup(struct pciide_softc* sc, int channel, int drive, void* databuf, size_t datalen,
                            int flags) {
    struct pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    const bool read = (flags & WDC_DMA_READ) != 0;

    int error = bus_dmamap_load(sc->sc_dmat, dma_maps->dmamap_xfer, databuf, datalen, nullptr,
                                BUS_DMA_NOWAIT | BUS_DMA_STREAMING | (read ? BUS_DMA_READ : BUS_DMA_WRITE));
    if (error) {
        aprint_error(dmaerrfmt, device_xname(sc_dev(sc)), channel, "load xfer", drive, error);
        return error;
    }
    // The sync must come before the engine starts: for a write it makes the data visible to the
    // device, for a read it prepares the memory to be overwritten.
    bus_dmamap_sync(sc->sc_dmat, dma_maps->dmamap_xfer, 0, dma_maps->dmamap_xfer->dm_mapsize,
                    read ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);

    const int nsegs = dma_maps->dmamap_xfer->dm_nsegs;
    for (int seg = 0; seg < nsegs; seg++) {
        const bus_dma_segment_t& ds = dma_maps->dmamap_xfer->dm_segs[seg];
        // A 64 KiB segment is written as count 0.
        dma_maps->dma_table[seg].base_addr = le32((uint32_t)ds.ds_addr);
        dma_maps->dma_table[seg].byte_count = le32((uint32_t)ds.ds_len & IDEDMA_BYTE_COUNT_MASK);
        if (atadebug_pciide_mask & PCIIDE_DEBUG_DMA)
            kern::printf("\t seg %d len %d addr 0x%x\n", seg, (int)ds.ds_len, (unsigned)ds.ds_addr);
    }
    // The mark on the last entry is what ends the engine's walk; without it the engine would go on
    // into stale descriptors of an earlier, longer transfer. At least one segment is needed, hence
    // the check for zero length in pciide_dma_init.
    dma_maps->dma_table[nsegs - 1].byte_count |= le32(IDEDMA_BYTE_COUNT_EOT);

    // Comes after the last store to the table, so that the engine reads finished descriptors.
    bus_dmamap_sync(sc->sc_dmat, dma_maps->dmamap_table, 0, dma_maps->dmamap_table->dm_mapsize,
                    BUS_DMASYNC_PREWRITE);
    // Kept for pciide_dma_finish, which gets no direction of its own and needs it to choose the
    // matching sync.
    dma_maps->dma_flags = flags;
    return 0;
}

// Prepares a transfer without starting it: descriptors first, then old status, table address and
// direction. On an error the engine's registers have not been touched and no data map is left
// loaded.
int pciide_dma_init(void* v, int channel, int drive, void* databuf, size_t datalen, int flags) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    struct pciide_dma_maps* dma_maps = &cp->dma_maps[drive];

    // The last descriptor must exist.
    if (datalen == 0) return EINVAL;
    const int error = pciide_dma_dmamap_setup(sc, channel, drive, databuf, datalen, flags);
    if (error) return error;

    // Clears interrupt and error bits left from before. A stale interrupt bit would make
    // pciide_dma_finish take the new transfer for finished.
    dma_write_1(sc, cp, IDEDMA_CTL, dma_read_1(sc, cp, IDEDMA_CTL));
    bus_space_write_4(sc->sc_dma_iot, cp->dma_iohs[IDEDMA_TBL], 0,
                      (uint32_t)dma_maps->dmamap_table->dm_segs[0].ds_addr);
    // Sets the direction and the channel's extra command bits, but not the start bit. TOMEM is
    // named from the memory's side, so it goes with a read from the drive.
    dma_write_1(sc, cp, IDEDMA_CMD, ((flags & WDC_DMA_READ) ? IDEDMA_CMD_TOMEM : 0) | cp->idedma_cmd);
    return 0;
}

// The drive is not needed, as a channel has one engine and pciide_dma_init has already pointed it
// at the drive's table.
void pciide_dma_start(void* v, int channel, int) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    if (atadebug_pciide_mask & PCIIDE_DEBUG_XFERS) kern::printf("pciide_dma_start\n");
    // Read and written back so that the direction set by pciide_dma_init survives.
    dma_write_1(sc, cp, IDEDMA_CMD, dma_read_1(sc, cp, IDEDMA_CMD) | IDEDMA_CMD_START);
}

// Ends a transfer and returns DMAST_ bits, 0 meaning a full and clean one. With DMAEND_END it
// first checks that the interrupt has come; other values of force stop the engine regardless.
// DMAEND_ABORT_QUIET does the same cleanup but reports nothing.
int pciide_dma_finish(void* v, int channel, int drive, int force) {
    auto* sc = static_cast<struct pciide_softc*>(v);
    struct pciide_channel* cp = &sc->pciide_channels[channel];
    struct pciide_dma_maps* dma_maps = &cp->dma_maps[drive];

    // Sampled before the engine is stopped, so that the active bit still tells whether descriptors
    // were left over.
    const uint8_t status = dma_read_1(sc, cp, IDEDMA_CTL);
    if (atadebug_pciide_mask & PCIIDE_DEBUG_XFERS) kern::printf("pciide_dma_finish: status 0x%x\n", status);

    // Not done yet: the engine keeps running and the map stays loaded.
    if (force == DMAEND_END && (status & IDEDMA_CTL_INTR) == 0) return DMAST_NOIRQ;

    // The engine has to stop before the map is unloaded, or it could still move data to or from
    // memory that is no longer set aside for it.
    dma_write_1(sc, cp, IDEDMA_CMD, dma_read_1(sc, cp, IDEDMA_CMD) & ~IDEDMA_CMD_START);

    const bool read = (dma_maps->dma_flags & WDC_DMA_READ) != 0;
    // Uses the direction saved at setup. For a read, the processor may rely on the buffer's
    // contents only after this sync.
    bus_dmamap_sync(sc->sc_dmat, dma_maps->dmamap_xfer, 0, dma_maps->dmamap_xfer->dm_mapsize,
                    read ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    bus_dmamap_unload(sc->sc_dmat, dma_maps->dmamap_xfer);

    if (force == DMAEND_ABORT_QUIET) return 0;

    int error = 0;
    const char* xname = device_xname(sc_dev(sc));
    // The bits add up: a forced end with the error bit set and no interrupt returns DMAST_ERR and
    // DMAST_NOIRQ together, while interrupt and active alone give just DMAST_UNDER.
    if (status & IDEDMA_CTL_ERR) {
        aprint_error("%s:%d:%d: bus-master DMA error: status=0x%x\n", xname, channel, drive, status);
        error |= DMAST_ERR;
    }
    if ((status & IDEDMA_CTL_INTR) == 0) {
        aprint_error("%s:%d:%d: bus-master DMA error: missing interrupt, status=0x%x\n", xname, channel, drive,
                     status);
        error |= DMAST_NOIRQ;
    }
    // The device stopped before the descriptors ran out (ordinary for
    // ATAPI).
    if (status & IDEDMA_CTL_ACT) error |= DMAST_UNDER;
    return error;
}

// ---- The generic chip mapping and the SATA mode hook.

void default_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa) {
    // Maps any controller that follows the standard IDE interface. It runs in two passes: first
    // each channel is mapped, probed if in compatibility mode, and attached; then, if DMA is
    // usable, descriptor tables are built for all drive positions.
    device_t dev = sc_dev(sc);
    const pcireg_t interface = PCI_INTERFACE(pa->pai_class);

    if (!pciide_chipen(sc, pa)) return;

    if (interface & PCIIDE_INTERFACE_BUS_MASTER_DMA) {
        aprint_verbose_dev(dev, "bus-master DMA support present");
        // An unknown chip gets DMA only when the configuration sets PCIIDE_OPTIONS_DMA. A product
        // record of its own that uses this mapping is not held to that.
        if (sc->sc_pp == &default_product_desc && (cf_flags(sc) & PCIIDE_OPTIONS_DMA) == 0) {
            aprint_verbose(", but unused (no driver support)");
            sc->sc_dma_ok = 0;
        } else {
            pciide_mapreg_dma(sc, pa);
            if (sc->sc_dma_ok) aprint_verbose(", used without full driver support");
        }
    } else {
        aprint_verbose_dev(dev, "hardware does not support DMA");
        sc->sc_dma_ok = 0;
    }
    aprint_verbose("\n");

    struct ata_controller* atac = &sc->sc_wdcdev.ata;
    if (sc->sc_dma_ok) {
        atac->cap |= ACAP_DMA;
        // Installed only with DMA, as the hook needs the bus-master registers to be mapped.
        sc->sc_wdcdev.irqack = pciide_irqack;
    }
    atac->pio_cap = 0;
    atac->dma_cap = 0;
    atac->channels = sc->wdc_chanarray;
    atac->nchannels = PCIIDE_NUM_COMPAT_CHANNELS;
    atac->cap |= ACAP_DATA16;
    sc->sc_wdcdev.maxdrives = 2;
    // Needs the controller's channel count from above, and has to precede the loop, where the
    // mapping functions fill in the channels' register records.
    wdc_allocate_regs(&sc->sc_wdcdev);

    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        struct ata_channel* chp = &cp->ata_channel;
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        if (interface & PCIIDE_INTERFACE_PCI(channel)) {
            pciide_mapregs_native(pa, cp, pciide_pci_intr);
            // Native channels attach even when disabled, as every other
            // path does: wdcattach leaves a disabled channel alone.
            wdcattach(chp);
            continue;
        }
        pciide_mapregs_compat(pa, cp, channel);
        // The registers could not be mapped, so probing them is out of the question.
        if (chp->flags & CHF_DISABLED) {
            wdcattach(chp);
            continue;
        }
        const char* failreason = nullptr;
        if (wdcprobe(chp) == 0) {
            failreason = "not responding; disabled or no drives?";
        } else {
            // Ports that still answer with the function's I/O decoding off
            // belong to another device.
            const pcireg_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
            pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr & ~PCI_COMMAND_IO_ENABLE);
            if (wdcprobe(chp)) failreason = "other hardware responding at addresses";
            // Restored whatever the second probe found, because the channel may be used from here
            // on and the other channel needs the decoding too.
            pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr);
        }
        if (failreason == nullptr) {
            // Left until the channel has proved to be ours, since pciide_unmap_compat_intr cannot
            // take the interrupt back.
            pciide_map_compat_intr(pa, cp, channel);
        } else {
            aprint_error_dev(dev, "%s channel ignored (%s)\n", cp->name, failreason);
            chp->flags |= CHF_DISABLED;
            // The addresses may belong to another device, so both blocks are given up at once;
            // pciide_release will pass over this channel.
            pciide_unmap_ctl(cp);
            pciide_unmap_cmd(cp);
        }
        wdcattach(chp);
    }

    if (sc->sc_dma_ok == 0) return;
    // Tables are built for both drive positions whether or not a drive is there. One failure turns
    // DMA off for the whole controller and ends the pass; tables built so far stay until
    // pciide_release.
    for (int channel = 0; channel < atac->nchannels; channel++) {
        struct pciide_channel* cp = &sc->pciide_channels[channel];
        uint8_t idedma_ctl = 0;
        for (int drive = 0; drive < sc->sc_wdcdev.maxdrives; drive++) {
            if (pciide_dma_table_setup(sc, channel, drive) != 0) {
                aprint_error("%s:%d:%d: can't allocate DMA maps, using PIO transfers\n", device_xname(dev),
                             channel, drive);
                sc->sc_dma_ok = 0;
                atac->cap &= ~ACAP_DMA;
                sc->sc_wdcdev.irqack = nullptr;
                break;
            }
            // Tells the controller which drives can do DMA: bits for both are gathered first and
            // written in one go.
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
        if (idedma_ctl != 0) dma_write_1(sc, cp, IDEDMA_CTL, idedma_ctl);
        if (sc->sc_dma_ok == 0) break;
    }
}

// Mode hook for SATA functions: it programs no timings and only settles which drives use DMA. A
// drive with both flags keeps Ultra-DMA and loses DMA.
void sata_setup_channel(struct ata_channel* chp) {
    struct pciide_channel* cp = CHAN_TO_PCHAN(chp);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(chp);
    uint8_t idedma_ctl = 0;

    // Has to come first, since it removes the flags of drives that have no table, and the loop
    // trusts the flags.
    pciide_channel_dma_setup(cp);
    for (int drive = 0; drive < chp->ndrives; drive++) {
        struct ata_drive* drvp = &chp->drives[drive];
        if (drvp->drive_type == DRVT_NONE) continue;
        if (drvp->drive_flags & DRVF_UDMA) {
            pciide_clear_drive_flags(drvp, DRVF_DMA);
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        } else if (drvp->drive_flags & DRVF_DMA) {
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
    }
    // A non-zero value means that some drive kept a DMA flag, which implies sc_dma_ok and thus
    // mapped registers. With nothing gathered the register must not be touched, as it may not be
    // mapped.
    if (idedma_ctl != 0) dma_write_1(sc, cp, IDEDMA_CTL, idedma_ctl);
}

// ---- Detach.

namespace {

// What attach mapped and allocated, once the channels' buses are gone.
void pciide_release(struct pciide_softc* sc) {
    for (int chan = 0; chan < sc->sc_wdcdev.ata.nchannels; chan++) {
        struct pciide_channel* cp = &sc->pciide_channels[chan];
        struct ata_channel* chp = &cp->ata_channel;
        // A channel that default_chip_map ignored has already given its registers back, and one
        // marked by pciide_channel_ignored before mapping never had them.
        if ((chp->flags & CHF_DISABLED) == 0) {
            pciide_unmap_cmd(cp);
            pciide_unmap_ctl(cp);
        }
        // A channel ignored at attach may still have tables and its queue.
        for (int drive = 0; drive < PCIIDE_MAX_DRIVES; drive++) pciide_dma_table_teardown(sc, chan, drive);
        kern_free(chp->queue);
        chp->queue = nullptr;
        chp->atabus = nullptr;
    }
    // Tested by size because the window can be mapped while sc_dma_ok is 0, for instance when the
    // configuration forbids DMA.
    if (sc->sc_dma_ios != 0) {
        bus_space_unmap(sc->sc_dma_iot, sc->sc_dma_ioh, sc->sc_dma_ios);
        sc->sc_dma_ios = 0;
    }
    if (sc->sc_ba5_ss != 0) {
        bus_space_unmap(sc->sc_ba5_st, sc->sc_ba5_sh, sc->sc_ba5_ss);
        sc->sc_ba5_ss = 0;
    }
}

}  // namespace

// Detaches a controller whose interrupt was set up by pciide_mapregs_native. One compatibility
// channel is enough to refuse with EBUSY, and this is checked for all channels before anything is
// changed.
int pciide_detach(device_t self, int flags) {
    auto* sc = static_cast<struct pciide_softc*>(device_private(self));
    for (int chan = 0; chan < sc->sc_wdcdev.ata.nchannels; chan++) {
        // The board cannot remove a compatibility interrupt.
        if (sc->pciide_channels[chan].compat) return EBUSY;
    }
    // The buses go first: a refused detach keeps the controller working,
    // interrupt included.
    const int error = wdcdetach(self, flags);
    if (error) return error;
    // Comes before pciide_release, so that the handler cannot run once the registers it reads are
    // unmapped.
    if (sc->sc_pci_ih != nullptr) {
        pci_intr_disestablish(sc->sc_pc, sc->sc_pci_ih);
        sc->sc_pci_ih = nullptr;
    }
    pciide_release(sc);
    return 0;
}

// The part of detach for drivers that manage their interrupt themselves: it neither disestablishes
// sc_pci_ih nor checks for compatibility channels, so both are up to the caller. On an error
// nothing has been released.
int pciide_common_detach(struct pciide_softc* sc, int flags) {
    const int error = wdcdetach(sc_dev(sc), flags);
    if (error) return error;
    pciide_release(sc);
    return 0;
}
