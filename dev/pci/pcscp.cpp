// The AMD Am53c974 PCI SCSI controller: a 53C9x core at every fourth I/O
// port and a scatter/gather DMA engine that walks a memory descriptor list
// (MDL) of page addresses.  The core driver does the SCSI work; this front
// end maps the chip, runs the DMA engine for it and hooks up the interrupt.
//
// Every wait on the engine is bounded: a chip that never reports done, or
// a FIFO that never drains, ends the transfer as a DMA error (the core then
// resets the bus) instead of holding the block-I/O level for ever.

#include <machine/bus_funcs.h>
#include <machine/cpu.h>  // delay
#include <machine/intr.h>
#include <machine/param.h>

#include "dev/pci/pcscpvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr int kBarIo = 0x10;
constexpr uint16_t kVendorAmd = 0x1022, kProductPcscp = 0x2020;

// DMA engine registers.
constexpr bus_size_t DMA_CMD = 0x40, DMA_STC = 0x44, DMA_SPA = 0x48, DMA_STAT = 0x54, DMA_SMDLA = 0x58;
constexpr uint32_t DMACMD_IDLE = 0x00, DMACMD_BLAST = 0x01, DMACMD_ABORT = 0x02, DMACMD_START = 0x03,
                   DMACMD_MASK = 0x03, DMACMD_MDL = 0x10, DMACMD_DIR = 0x80;
constexpr uint32_t DMASTAT_ERR = 0x02, DMASTAT_ABT = 0x04, DMASTAT_DONE = 0x08, DMASTAT_BCMPLT = 0x20;

constexpr int kMdlEntries = 17;
constexpr bus_size_t kMdlSize = kMdlEntries * 4;
// Behind the MDL, in the same coherent page: the bounce area for short
// transfers towards the device (a CDB, a message), copied there instead of
// mapped, so that they cost no map load and unload of their own.
constexpr bus_size_t kBounceOff = 96, kBounceSize = 32, kMdlArea = kBounceOff + kBounceSize;
static_assert(kMdlSize <= kBounceOff);
constexpr bus_size_t kMaxMap = 65536, kPage = 4096;
// Polls, 1 us apart, before a wait on the engine or the FIFO counts as lost.
// MDL entries are little-endian words.
constexpr uint32_t htole32(uint32_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return __builtin_bswap32(v);
    return v;
}
constexpr int kBlastPolls = 1000, kDonePolls = 1000, kDrainPolls = 1000;

}  // namespace


namespace {

inline pcscp_softc* front(ncr53c9x_adapter* sc) { return reinterpret_cast<pcscp_softc*>(sc); }
inline uint32_t dma_read(pcscp_softc* esc, bus_size_t r) {
    if (esc->sc_win != nullptr) return *reinterpret_cast<volatile uint32_t*>(esc->sc_win + r);
    return bus_space_read_4(esc->sc_st, esc->sc_sh, r);
}
inline void dma_write(pcscp_softc* esc, bus_size_t r, uint32_t v) {
    if (esc->sc_win != nullptr) {
        *reinterpret_cast<volatile uint32_t*>(esc->sc_win + r) = v;
        return;
    }
    bus_space_write_4(esc->sc_st, esc->sc_sh, r, v);
}
inline uint32_t dir(pcscp_softc* esc) { return esc->sc_datain ? DMACMD_DIR : 0; }

uint8_t pcscp_read_reg(ncr53c9x_adapter* sc, int reg) {
    pcscp_softc* esc = front(sc);
    if (esc->sc_win != nullptr) return esc->sc_win[bus_size_t(reg) << 2];
    return bus_space_read_1(esc->sc_st, esc->sc_sh, bus_size_t(reg) << 2);
}

void pcscp_write_reg(ncr53c9x_adapter* sc, int reg, uint8_t v) {
    pcscp_softc* esc = front(sc);
    if (esc->sc_win != nullptr) {
        esc->sc_win[bus_size_t(reg) << 2] = v;
        return;
    }
    bus_space_write_1(esc->sc_st, esc->sc_sh, bus_size_t(reg) << 2, v);
}

int pcscp_dma_isintr(ncr53c9x_adapter* sc) { return (pcscp_read_reg(sc, NCR_STAT) & NCRSTAT_INT) != 0; }

void unload(pcscp_softc* esc) {
    esc->sc_bounced = false;
    if (!esc->sc_loaded) return;
    bus_dmamap_unload(esc->sc_dmat, esc->sc_xfermap);
    esc->sc_loaded = false;
}

void pcscp_dma_reset(ncr53c9x_adapter* sc) {
    pcscp_softc* esc = front(sc);
    dma_write(esc, DMA_CMD, DMACMD_IDLE);
    unload(esc);
    esc->sc_active = 0;
}

int pcscp_dma_setup(ncr53c9x_adapter* sc, uint8_t** addr, size_t* len, int datain, size_t* dmasize) {
    pcscp_softc* esc = front(sc);
    esc->sc_datain = datain;
    dma_write(esc, DMA_CMD, dir(esc));
    esc->sc_dmaaddr = addr;
    esc->sc_dmalen = len;
    esc->sc_dmasize = *dmasize;
    if (esc->sc_dmasize == 0) return 0;  // a transfer pad moves no memory

    // Only what the chip is told to move is mapped, and never more than
    // the map (and the MDL) can describe.
    size_t size = *dmasize;
    if (size > *len) size = *len;
    if (size > kMaxMap) size = kMaxMap;
    esc->sc_dmasize = *dmasize = size;
    unload(esc);
    if (!datain && size <= kBounceSize && esc->sc_bounce != nullptr) {
        memcpy(esc->sc_bounce, *addr, size);
        esc->sc_bounced = true;
        dma_write(esc, DMA_STC, uint32_t(size));
        dma_write(esc, DMA_SPA, esc->sc_bounce_pa & (kPage - 1));
        esc->sc_mdladdr[0] = htole32(esc->sc_bounce_pa & ~uint32_t(kPage - 1));
        return 0;
    }
    // The core calls with its spin mutex held: the load must not sleep.
    // The direction is the transfer's own (a message or command out of a
    // read command goes to the device).
    const int error = bus_dmamap_load(esc->sc_dmat, esc->sc_xfermap, *addr, size, nullptr,
                                      BUS_DMA_NOWAIT | BUS_DMA_STREAMING | (datain ? BUS_DMA_READ : BUS_DMA_WRITE));
    if (error != 0) {
        kern::printf("%s: unable to load dmamap, error = %d\n", device_xname(sc->sc_dev), error);
        return error;
    }
    esc->sc_loaded = true;

    bus_dmamap_t map = esc->sc_xfermap;
    dma_write(esc, DMA_STC, uint32_t(size));
    const uint32_t first = uint32_t(map->dm_segs[0].ds_addr);
    dma_write(esc, DMA_SPA, first & (kPage - 1));
    esc->sc_mdladdr[0] = htole32(first & ~uint32_t(kPage - 1));
    for (int i = 1; i < map->dm_nsegs && i < kMdlEntries; i++) esc->sc_mdladdr[i] = htole32(uint32_t(map->dm_segs[i].ds_addr));
    return 0;
}

void pcscp_dma_go(ncr53c9x_adapter* sc) {
    pcscp_softc* esc = front(sc);
    if (esc->sc_dmasize == 0) return;
    bus_dmamap_t map = esc->sc_xfermap;
    if (esc->sc_bounced) {
        // MDL entry 0 and the bytes behind it.
        bus_dmamap_sync(esc->sc_dmat, esc->sc_mdldmap, 0, kMdlArea, BUS_DMASYNC_PREWRITE);
    } else {
        bus_dmamap_sync(esc->sc_dmat, map, 0, map->dm_mapsize,
                        esc->sc_datain ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
        bus_dmamap_sync(esc->sc_dmat, esc->sc_mdldmap, 0, bus_size_t(map->dm_nsegs) * 4, BUS_DMASYNC_PREWRITE);
    }
    dma_write(esc, DMA_SMDLA, uint32_t(esc->sc_mdldmap->dm_segs[0].ds_addr));
    dma_write(esc, DMA_CMD, DMACMD_MDL | dir(esc));
    dma_write(esc, DMA_CMD, DMACMD_MDL | dir(esc) | DMACMD_START);
    esc->sc_active = 1;
}

void pcscp_dma_stop(ncr53c9x_adapter* sc) {
    pcscp_softc* esc = front(sc);
    dma_write(esc, DMA_CMD, DMACMD_ABORT | dir(esc));
    unload(esc);
    esc->sc_active = 0;
}

int pcscp_dma_isactive(ncr53c9x_adapter* sc) { return (dma_read(front(sc), DMA_CMD) & DMACMD_MASK) != 0; }

// Gives up on the engine: abort it and report a DMA error to the core.
int dma_fail(pcscp_softc* esc, const char* what) {
    kern::printf("%s: %s; aborting DMA\n", device_xname(esc->sc_ncr53c9x.sc_dev), what);
    dma_write(esc, DMA_CMD, DMACMD_ABORT | dir(esc));
    unload(esc);
    esc->sc_active = 0;
    return -1;
}

int pcscp_dma_intr(ncr53c9x_adapter* sc) {
    pcscp_softc* esc = front(sc);
    const char* name = device_xname(sc->sc_dev);

    const uint32_t dmastat = dma_read(esc, DMA_STAT);
    if (dmastat & DMASTAT_ERR) {
        dma_write(esc, DMA_CMD, DMACMD_ABORT | dir(esc));
        kern::printf("%s: error: DMA error detected; Aborting.\n", name);
        unload(esc);
        esc->sc_active = 0;
        return -1;
    }
    if (dmastat & DMASTAT_ABT) {
        kern::printf("%s: %s: DMA aborted.\n", name, "pcscp_dma_intr");
        dma_write(esc, DMA_CMD, DMACMD_IDLE | dir(esc));
        unload(esc);
        esc->sc_active = 0;
        return 0;
    }

    esc->sc_active = 0;
    const size_t size = esc->sc_dmasize;
    if (size == 0) return 0;

    size_t resid = 0;
    bool odd = false;
    if (!esc->sc_datain) resid = pcscp_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF;
    if (!(sc->sc_espstat & NCRSTAT_TC)) {
        if (esc->sc_datain) {
            int n = 0;
            while ((pcscp_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF) > 1) {
                if (++n > kDrainPolls) return dma_fail(esc, "FIFO did not drain");
                delay(1);
            }
            dma_write(esc, DMA_CMD, DMACMD_BLAST | DMACMD_MDL | dir(esc));
            for (n = 0; n < kBlastPolls && !(dma_read(esc, DMA_STAT) & DMASTAT_BCMPLT); n++) delay(1);
            // The engine moves words; a last odd byte stays in the FIFO.
            if ((pcscp_read_reg(sc, NCR_FFLAG) & NCRFIFO_FF) == 1) {
                odd = true;
                resid = 1;
            }
        }
        resid += size_t(pcscp_read_reg(sc, NCR_TCL)) | size_t(pcscp_read_reg(sc, NCR_TCM)) << 8 |
                 size_t(pcscp_read_reg(sc, NCR_TCH)) << 16;
    } else {
        int n = 0;
        while (!(dma_read(esc, DMA_STAT) & DMASTAT_DONE)) {
            if (++n > kDonePolls) return dma_fail(esc, "DMA did not complete");
            delay(1);
        }
    }

    dma_write(esc, DMA_CMD, DMACMD_IDLE | dir(esc));
    bus_dmamap_t map = esc->sc_xfermap;
    if (esc->sc_bounced) {
        bus_dmamap_sync(esc->sc_dmat, esc->sc_mdldmap, 0, kMdlArea, BUS_DMASYNC_POSTWRITE);
    } else {
        bus_dmamap_sync(esc->sc_dmat, esc->sc_mdldmap, 0, bus_size_t(map->dm_nsegs) * 4, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_sync(esc->sc_dmat, map, 0, map->dm_mapsize,
                        esc->sc_datain ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    }
    unload(esc);

    // The counts come from the chip: a residual beyond the transfer means
    // nothing moved, and the hand-fetched byte lands only inside it.
    size_t trans = resid <= size ? size - resid : size;
    if (odd && resid <= size && trans < size) {
        (*esc->sc_dmaaddr)[trans] = pcscp_read_reg(sc, NCR_FIFO);
        trans++;
    }
    if (trans > *esc->sc_dmalen) trans = *esc->sc_dmalen;
    *esc->sc_dmalen -= trans;
    *esc->sc_dmaaddr += trans;
    return 0;
}

}  // namespace

extern "C" const struct ncr53c9x_front_ops pcscp_glue = {
    pcscp_read_reg, pcscp_write_reg, pcscp_dma_isintr,   pcscp_dma_reset,    pcscp_dma_intr,
    pcscp_dma_setup, pcscp_dma_go,   pcscp_dma_stop,     pcscp_dma_isactive, nullptr,
};

namespace {

int pcscp_match(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    return PCI_VENDOR(pa->pai_id) == kVendorAmd && PCI_PRODUCT(pa->pai_id) == kProductPcscp ? 1 : 0;
}

void pcscp_attach(device_t, device_t self, void* aux) {
    auto* esc = static_cast<pcscp_softc*>(device_private(self));
    ncr53c9x_adapter* sc = &esc->sc_ncr53c9x;
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_handle pc = pa->pai_pc;

    pci_aprint_devinfo_fancy(pa, "SCSI controller", nullptr, 1);
    aprint_normal("%s", device_xname(self));
    if (pci_mapreg_map(pa, kBarIo, PCI_MAPREG_TYPE_IO, 0, &esc->sc_st, &esc->sc_sh, nullptr, nullptr) != 0) {
        aprint_error(": unable to map registers\n");
        return;
    }
    esc->sc_win = static_cast<volatile uint8_t*>(bus_space_vaddr(esc->sc_st, esc->sc_sh));
    sc->sc_dev = self;
    sc->sc_glue = &pcscp_glue;
    esc->sc_dmat = pa->pai_dmat;
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_IO_ENABLE |
                       PCI_COMMAND_MASTER_ENABLE);

    sc->sc_id = 7;
    sc->sc_cfg1 = uint8_t(sc->sc_id | 0x10);  // parity checking
    sc->sc_cfg2 = 0x48;
    sc->sc_cfg3 = 0x88;
    sc->sc_cfg3_fscsi = NCRAMDCFG3_FCLK;
    sc->sc_cfg4 = 0x04;
    sc->sc_rev = NCR_VARIANT_AM53C974;
    sc->sc_features = NCR_F_FASTSCSI;
    sc->sc_freq = 40;
    sc->sc_minsync = 1000 / sc->sc_freq;
    sc->sc_maxxfer = 16 * 1024 * 1024;

    int error, rseg = 0, stage = 0;
    void* kva = nullptr;
    pci_intr_handle_t ih;
    char intrbuf[64];
    const char* intrstr;
    if (bus_dmamap_create(esc->sc_dmat, kMaxMap, kMdlEntries, kPage, kPage, BUS_DMA_NOWAIT, &esc->sc_xfermap) != 0) {
        aprint_error(": can't create DMA maps\n");
        return;
    }
    if ((error = bus_dmamem_alloc(esc->sc_dmat, kMdlArea, PAGE_SIZE, 0, &esc->sc_mdlseg, 1, &rseg,
                                  BUS_DMA_NOWAIT)) != 0) {
        aprint_error(": unable to allocate memory for the MDL, error = %d\n", error);
        goto fail;
    }
    stage = 1;
    if ((error = bus_dmamem_map(esc->sc_dmat, &esc->sc_mdlseg, rseg, kMdlArea, &kva,
                                BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        aprint_error(": unable to map the MDL memory, error = %d\n", error);
        goto fail;
    }
    esc->sc_mdladdr = static_cast<uint32_t*>(kva);
    stage = 2;
    if ((error = bus_dmamap_create(esc->sc_dmat, kMdlArea, 1, kMdlArea, 0, BUS_DMA_NOWAIT, &esc->sc_mdldmap)) != 0) {
        aprint_error(": unable to map_create for the MDL, error = %d\n", error);
        goto fail;
    }
    stage = 3;
    if ((error = bus_dmamap_load(esc->sc_dmat, esc->sc_mdldmap, kva, kMdlArea, nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error(": unable to load for the MDL, error = %d\n", error);
        goto fail;
    }
    stage = 4;

    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error(": couldn't map interrupt\n");
        goto fail;
    }
    intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    esc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, ncr53c9x_intr, sc);
    if (esc->sc_ih == nullptr) {
        aprint_error(": couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        goto fail;
    }
    if (intrstr != nullptr) {
        aprint_normal(": interrupting at %s\n", intrstr);
        aprint_normal("%s", device_xname(self));
    }

    // The core's registers are byte n * 4 of the window: it may reach them
    // itself.
    sc->sc_regwin = esc->sc_win;
    sc->sc_regshift = 2;
    esc->sc_bounce = static_cast<uint8_t*>(kva) + kBounceOff;
    esc->sc_bounce_pa = uint32_t(esc->sc_mdldmap->dm_segs[0].ds_addr) + kBounceOff;

    sc->sc_adapter.adapt_request = ncr53c9x_scsipi_request;
    sc->sc_adapter.adapt_minphys = minphys;
    ncr53c9x_attach(sc);
    // The selection bytes and the CDB go by DMA from now on.
    sc->sc_features |= NCR_F_DMASELECT;
    return;

fail:
    if (stage >= 4) bus_dmamap_unload(esc->sc_dmat, esc->sc_mdldmap);
    if (stage >= 3) bus_dmamap_destroy(esc->sc_dmat, esc->sc_mdldmap);
    if (stage >= 2) bus_dmamem_unmap(esc->sc_dmat, kva, kMdlArea);
    if (stage >= 1) bus_dmamem_free(esc->sc_dmat, &esc->sc_mdlseg, rseg);
    bus_dmamap_destroy(esc->sc_dmat, esc->sc_xfermap);
}

}  // namespace

extern "C" {
struct cfattach pcscp_ca = {
    "pcscp", {nullptr, nullptr}, sizeof(struct pcscp_softc), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, pcscp_match,
    pcscp_attach, nullptr, nullptr, nullptr, nullptr,
};
}
