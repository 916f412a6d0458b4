// The Hifn 7751 family of PCI crypto processors as a hardware driver of
// the crypto framework: DES, 3DES, AES and ARC4 with MD5, SHA1 and their
// 96-bit HMACs, one cipher and one hash per request, over mbuf chains and
// uio buffers.  Requests go to the chip through four descriptor rings in
// one DMA area; the interrupt retires them in ring order.  Chips with a
// random-number generator feed it to the entropy pool on demand.
//
// The DMA area is mapped uncached: the chip clears descriptor valid bits
// in words the host shares a cache line with, which a write-back of a
// neighbouring descriptor would undo.  Request data is cached and synced.

#include "dev/pci/hifn7751var.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>
#include <machine/param.h>

#include "dev/pci/pcireg.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/bus.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
// Drives the chip from probe to detach. hifn_process turns a request into a hifn_command,
// hifn_crypto maps its buffer and fills descriptors, and hifn_intr passes finished ones to
// hifn_callback, which copies results back and frees the command. Each ring has three numbers in
// the DMA area: the one ending in i is the next slot to fill, k the next to retire, u the slots in
// use. sc_mtx guards rings, sessions and cached maps. Bringing the chip up takes a fixed order, in
// attach as in hifn_abort: reset the board, set up the ring pointers, load the registers.
struct hifn_stats hifnstats;
}

namespace {

struct hifn_product {
    uint16_t vendor, product;
    int flags;
    const char* name;
};

// hifn_lookup stops at the row with the null name, so new rows belong above it. Probe and attach
// search the same table, which is why attach treats a failed lookup as impossible.
constexpr hifn_product hifn_products[] = {
    {0x14e1, 0x0005, 0, "Invertex AEON"},
    {0x13a3, 0x0005, 0, "Hifn 7751"},
    {0x1660, 0x7751, 0, "Hifn 7751 (NetSec)"},
    {0x13a3, 0x0007, HIFN_IS_7811 | HIFN_HAS_RNG | HIFN_HAS_LEDS | HIFN_NO_BURSTWRITE, "Hifn 7811"},
    {0x13a3, 0x0012, HIFN_HAS_RNG | HIFN_HAS_PUBLIC, "Hifn 7951"},
    {0x13a3, 0x0020, HIFN_HAS_RNG | HIFN_HAS_PUBLIC | HIFN_IS_7956 | HIFN_HAS_AES, "Hifn 7955"},
    {0x13a3, 0x001d, HIFN_HAS_RNG | HIFN_HAS_PUBLIC | HIFN_IS_7956 | HIFN_HAS_AES, "Hifn 7956"},
    {0, 0, 0, nullptr},
};
// These totals pin the flag values combined in the 7811 row and in the 7955 and 7956 rows.
// Changing one of the constants so that a total moves stops the build here.
static_assert(HIFN_IS_7811 + HIFN_HAS_RNG + HIFN_HAS_LEDS + HIFN_NO_BURSTWRITE == 0x69);
static_assert(HIFN_HAS_RNG + HIFN_HAS_PUBLIC + HIFN_IS_7956 + HIFN_HAS_AES == 0x17);

constexpr int kNetsecVendor = 0x1660, kNetsecProduct = 0x7751;
// At 10 microseconds a poll, hifn_ram_op waits about 100 ms before it gives a test command up.
constexpr int kRamTestPolls = 10001;

const hifn_product* hifn_lookup(pcireg_t id) {
    for (const hifn_product* hp = hifn_products; hp->name != nullptr; hp++)
        if (PCI_VENDOR(id) == hp->vendor && PCI_PRODUCT(id) == hp->product) return hp;
    return nullptr;
}

// ---- Register access.  The chips without PCI burst writes must never
// see two writes to consecutive words of one window: a write to the
// revision register goes between.

uint32_t hifn_read_4(struct hifn_softc* sc, int group, bus_size_t reg) {
    // A read separates the writes around it, so the remembered write is forgotten. The value -1
    // matches neither register window.
    sc->sc_waw_lastgroup = -1;
    return group == 0 ? bus_space_read_4(sc->sc_st0, sc->sc_sh0, reg) : bus_space_read_4(sc->sc_st1, sc->sc_sh1, reg);
}

void hifn_write_4(struct hifn_softc* sc, int group, bus_size_t reg, uint32_t val) {
    if (sc->sc_flags & HIFN_NO_BURSTWRITE) {
        // After a write to offset 0x10 of window 1, a write to 0x14 of window 1 puts one to the
        // revision register in between; a write to 0x18, or to 0x14 of window 0, goes straight
        // out. The remembered offset is the requested one, not that of the extra write.
        if (sc->sc_waw_lastgroup == group && sc->sc_waw_lastreg + 4 == reg)
            bus_space_write_4(sc->sc_st1, sc->sc_sh1, HIFN_1_REVID, val);
        sc->sc_waw_lastgroup = group;
        sc->sc_waw_lastreg = reg;
    }
    if (group == 0)
        bus_space_write_4(sc->sc_st0, sc->sc_sh0, reg, val);
    else
        bus_space_write_4(sc->sc_st1, sc->sc_sh1, reg, val);
}

inline uint32_t READ_REG_0(struct hifn_softc* sc, bus_size_t r) { return hifn_read_4(sc, 0, r); }
inline uint32_t READ_REG_1(struct hifn_softc* sc, bus_size_t r) { return hifn_read_4(sc, 1, r); }
inline void WRITE_REG_0(struct hifn_softc* sc, bus_size_t r, uint32_t v) { hifn_write_4(sc, 0, r, v); }
inline void WRITE_REG_1(struct hifn_softc* sc, bus_size_t r, uint32_t v) { hifn_write_4(sc, 1, r, v); }

// Only the low 16 bits are cleared; the upper half of the configuration word is written back as
// read, so 0x12348040 becomes 0x12340000. hifn_set_retry repeats this after each board reset and
// before the rings are set up.
void clear_retry_timeouts(struct hifn_softc* sc) {
    const pcireg_t v = pci_conf_read(sc->sc_pci_pc, sc->sc_pci_tag, HIFN_TRDY_TIMEOUT);
    pci_conf_write(sc->sc_pci_pc, sc->sc_pci_tag, HIFN_TRDY_TIMEOUT, v & 0xffff0000u);
}

// ---- The DMA area.

inline bus_addr_t dma_addr(struct hifn_softc* sc, const void* p) {
    // Adds the pointer's offset within the area to the bus address of segment 0. This holds only
    // for pointers into *sc_dma, and only because attach creates the map with a single segment.
    return sc->sc_dmamap->dm_segs[0].ds_addr +
           static_cast<bus_addr_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(sc->sc_dma));
}

inline void dma_sync(struct hifn_softc* sc, const void* p, size_t len, int ops) {
    const bus_addr_t off =
        static_cast<bus_addr_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(sc->sc_dma));
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, off, len, ops);
}

inline void desc_put(struct hifn_softc* sc, struct hifn_desc* d, uint32_t l) {
    // The length and the valid bit share this word, so storing it hands the descriptor to the
    // chip. The address in p must be in place before the call.
    d->l = l;
    dma_sync(sc, d, sizeof *d, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

inline bool desc_valid(struct hifn_softc* sc, struct hifn_desc* d) {
    dma_sync(sc, d, sizeof *d, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    const bool v = (d->l & HIFN_D_VALID) != 0;
    // A descriptor still owned by the chip is prepared for reading again, since the caller will
    // come back and look at it later.
    if (v) dma_sync(sc, d, sizeof *d, BUS_DMASYNC_PREREAD);
    return v;
}

// Sits in the extra slot behind each ring's last real one, whose address hifn_init_dma points at
// the ring's start. It is made valid anew at each wrap and never counts as a slot in use.
constexpr uint32_t kJumpDesc = HIFN_D_VALID | HIFN_D_JUMP | HIFN_D_MASKDONEIRQ | HIFN_D_LAST;

void hifn_puc_wait(struct hifn_softc* sc) {
    int i;
    // Up to 5000 polls of a microsecond each. Breaking out leaves i at 1 or more, so 0 after the
    // loop can only mean a timeout, which is reported but does not stop the caller.
    for (i = 5000; i > 0; i--) {
        delay(1);
        if (!(READ_REG_0(sc, HIFN_0_PUCTRL) & HIFN_PUCTRL_RESET)) break;
    }
    if (i == 0) printf("%s: proc unit did not reset\n", device_xname(sc->sc_dv));
}

void hifn_reset_puc(struct hifn_softc* sc) {
    WRITE_REG_0(sc, HIFN_0_PUCTRL, HIFN_PUCTRL_DMAENA);
    hifn_puc_wait(sc);
}

void hifn_set_retry(struct hifn_softc* sc) { clear_retry_timeouts(sc); }

// The full variant resets everything at once; the other resets the DMA side and then the
// processing unit by itself. Either way the DMA area is wiped, so hifn_init_dma and
// hifn_init_pci_registers must run before the rings are used again.
void hifn_reset_board(struct hifn_softc* sc, int full) {
    WRITE_REG_1(sc, HIFN_1_DMA_CNFG, HIFN_DMACNFG_RESET);
    delay(1000);
    if (full) {
        WRITE_REG_1(sc, HIFN_1_DMA_CNFG, HIFN_DMACNFG_FULLRESET);
        delay(1000);
    } else {
        WRITE_REG_1(sc, HIFN_1_DMA_CNFG, HIFN_DMACNFG_DMARESET);
        hifn_reset_puc(sc);
    }
    // Clears descriptors, ring counters, command pointers, keys and results alike. hifn_abort
    // therefore has to deal with outstanding commands before it resets the board, or their
    // pointers would be lost.
    explicit_memset(sc->sc_dma, 0, sizeof *sc->sc_dma);
    WRITE_REG_1(sc, HIFN_1_DMA_CNFG, HIFN_DMACNFG_RESET);
    hifn_puc_wait(sc);
    hifn_set_retry(sc);
    if (sc->sc_flags & HIFN_IS_7811) {
        int reg;
        // Waits up to a second, 1000 polls of a millisecond, for the 7811 to report its memory
        // initialised. The counter reaches 1000 only when no poll succeeded.
        for (reg = 0; reg < 1000; reg++) {
            if (READ_REG_1(sc, HIFN_1_7811_MIPSRST) & HIFN_MIPSRST_CRAMINIT) break;
            delay(1000);
        }
        if (reg == 1000) printf(": cram init timeout\n");
    }
}

void hifn_init_dma(struct hifn_softc* sc) {
    struct hifn_dma* dma = sc->sc_dma;
    hifn_set_retry(sc);
    // Command and result slots have fixed buffers, so their addresses are set once here. Source
    // and destination addresses change with each request and are filled in when it is queued.
    for (int i = 0; i < HIFN_D_CMD_RSIZE; i++)
        dma->cmdr[i].p = static_cast<uint32_t>(dma_addr(sc, dma->command_bufs[i]));
    for (int i = 0; i < HIFN_D_RES_RSIZE; i++)
        dma->resr[i].p = static_cast<uint32_t>(dma_addr(sc, dma->result_bufs[i]));
    // The entry past the last real slot points back to slot 0. Together with kJumpDesc this is
    // what closes each ring.
    dma->cmdr[HIFN_D_CMD_RSIZE].p = static_cast<uint32_t>(dma_addr(sc, &dma->cmdr[0]));
    dma->srcr[HIFN_D_SRC_RSIZE].p = static_cast<uint32_t>(dma_addr(sc, &dma->srcr[0]));
    dma->dstr[HIFN_D_DST_RSIZE].p = static_cast<uint32_t>(dma_addr(sc, &dma->dstr[0]));
    dma->resr[HIFN_D_RES_RSIZE].p = static_cast<uint32_t>(dma_addr(sc, &dma->resr[0]));
    // With all counters at zero the next slot to fill and the next to retire are both 0, matching
    // the ring bases that hifn_init_pci_registers loads next.
    dma->cmdu = dma->srcu = dma->dstu = dma->resu = 0;
    dma->cmdi = dma->srci = dma->dsti = dma->resi = 0;
    dma->cmdk = dma->srck = dma->dstk = dma->resk = 0;
    // The sync ends before hifn_commands, which holds host pointers for the driver's own use.
    dma_sync(sc, dma, offsetof(struct hifn_dma, hifn_commands), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

void hifn_init_pci_registers(struct hifn_softc* sc) {
    struct hifn_dma* dma = sc->sc_dma;
    WRITE_REG_0(sc, HIFN_0_PUCTRL, HIFN_PUCTRL_DMAENA);
    WRITE_REG_0(sc, HIFN_0_FIFOCNFG, HIFN_FIFOCNFG_THRESHOLD);
    WRITE_REG_0(sc, HIFN_0_PUIER, HIFN_PUIER_DSTOVER);
    // The chip starts at these base addresses, so the index fields must be zero when they are
    // loaded; hifn_init_dma has to run first.
    WRITE_REG_1(sc, HIFN_1_DMA_CRAR, static_cast<uint32_t>(dma_addr(sc, dma->cmdr)));
    WRITE_REG_1(sc, HIFN_1_DMA_SRAR, static_cast<uint32_t>(dma_addr(sc, dma->srcr)));
    WRITE_REG_1(sc, HIFN_1_DMA_DRAR, static_cast<uint32_t>(dma_addr(sc, dma->dstr)));
    WRITE_REG_1(sc, HIFN_1_DMA_RRAR, static_cast<uint32_t>(dma_addr(sc, dma->resr)));
    delay(2000);

    uint32_t csr = HIFN_DMACSR_CLEAR;
    if (sc->sc_flags & HIFN_HAS_PUBLIC) csr |= HIFN_DMACSR_PUBDONE;
    if (sc->sc_flags & HIFN_IS_7811) csr |= HIFN_DMACSR_ILLW | HIFN_DMACSR_ILLR;
    WRITE_REG_1(sc, HIFN_1_DMA_CSR, csr);
    // The busy flags mirror which rings are enabled. After a reset none is, and clearing the flags
    // makes enable_ring switch each ring on again with the next request.
    sc->sc_d_busy = sc->sc_r_busy = sc->sc_s_busy = sc->sc_c_busy = 0;
    // Bits are added to the mask rather than assigned, so the public-key interrupt that attach
    // enables later survives the repeat of this function in hifn_abort.
    sc->sc_dmaier |= HIFN_DMAIER_BASE;
    if (sc->sc_flags & HIFN_IS_7811) sc->sc_dmaier |= HIFN_DMACSR_ILLW | HIFN_DMACSR_ILLR;
    // Nothing is queued now, so an interrupt about a waiting command ring would carry no news.
    // hifn_crypto sets the bit again with each request.
    sc->sc_dmaier &= ~HIFN_DMACSR_C_WAIT;
    WRITE_REG_1(sc, HIFN_1_DMA_IER, sc->sc_dmaier);
    if (sc->sc_flags & HIFN_HAS_LEDS) WRITE_REG_1(sc, HIFN_1_7811_MIPSRST, 0);

    if (sc->sc_flags & HIFN_IS_7956) {
        WRITE_REG_0(sc, HIFN_0_PUCNFG, HIFN_PUCNFG_7956);
        WRITE_REG_1(sc, HIFN_1_PLL, HIFN_PLL_7956);
    } else {
        // On the first pass sc_drammodel is still 0 and the SRAM setting is used. Later passes,
        // after a reset, use the type that was found.
        WRITE_REG_0(sc, HIFN_0_PUCNFG, sc->sc_drammodel ? HIFN_PUCNFG_DRAM : HIFN_PUCNFG_SRAM);
    }
    WRITE_REG_0(sc, HIFN_0_PUISR, HIFN_PUISR_DSTOVER);
    WRITE_REG_1(sc, HIFN_1_DMA_CNFG, HIFN_DMACNFG_SERVICE);
}

int hifn_enable_level(struct hifn_softc* sc) {
    const uint32_t cfg = READ_REG_0(sc, HIFN_0_PUCNFG);
    // The status register is read while the chip ID bit is set, and the old configuration is put
    // back afterwards. Shifting by 8 brings the field down to the values the HIFN_PUSTAT_ENA cases
    // compare with.
    WRITE_REG_0(sc, HIFN_0_PUCNFG, cfg | HIFN_PUCNFG_CHIPID);
    const uint32_t ena = READ_REG_0(sc, HIFN_0_PUSTAT) & HIFN_PUSTAT_CHIPENA_MASK;
    WRITE_REG_0(sc, HIFN_0_PUCNFG, cfg);
    return static_cast<int>(ena >> 8);
}

// ---- The chip's RAM, through its test commands.

// One slot in every ring; each wraps through its jump descriptor.
void hifn_alloc_slot(struct hifn_softc* sc, int* cmdp, int* srcp, int* dstp, int* resp) {
    struct hifn_dma* dma = sc->sc_dma;
    // The index may rest at the ring size after the last slot was used. It is brought back to 0
    // only when another slot is needed, and the jump descriptor is made valid at that moment.
    if (dma->cmdi == HIFN_D_CMD_RSIZE) {
        dma->cmdi = 0;
        desc_put(sc, &dma->cmdr[HIFN_D_CMD_RSIZE], kJumpDesc);
    }
    *cmdp = dma->cmdi++;
    // The retire index follows at once and the use count is left alone: hifn_ram_op waits for its
    // own command, so its slot is never retired by the interrupt. Normal requests later start with
    // both indexes equal.
    dma->cmdk = dma->cmdi;
    if (dma->srci == HIFN_D_SRC_RSIZE) {
        dma->srci = 0;
        desc_put(sc, &dma->srcr[HIFN_D_SRC_RSIZE], kJumpDesc);
    }
    *srcp = dma->srci++;
    dma->srck = dma->srci;
    if (dma->dsti == HIFN_D_DST_RSIZE) {
        dma->dsti = 0;
        desc_put(sc, &dma->dstr[HIFN_D_DST_RSIZE], kJumpDesc);
    }
    *dstp = dma->dsti++;
    dma->dstk = dma->dsti;
    if (dma->resi == HIFN_D_RES_RSIZE) {
        dma->resi = 0;
        desc_put(sc, &dma->resr[HIFN_D_RES_RSIZE], kJumpDesc);
    }
    *resp = dma->resi++;
    dma->resk = dma->resi;
}

constexpr uint32_t kTestDesc = HIFN_D_VALID | HIFN_D_LAST | HIFN_D_MASKDONEIRQ;

// Moves 8 bytes to or from the chip's RAM with one command through the rings, polling for the end.
// It returns -1 on a timeout and takes no lock; attach uses it before the interrupt is
// established.
int hifn_ram_op(struct hifn_softc* sc, uint32_t addr, uint8_t* data, bool write) {
    struct hifn_dma* dma = sc->sc_dma;
    int cmdi, srci, dsti, resi;
    hifn_alloc_slot(sc, &cmdi, &srci, &dsti, &resi);
    WRITE_REG_1(sc, HIFN_1_DMA_CSR, HIFN_DMACSR_ALL_ENA);

    struct hifn_base_command bc = {};
    // The address is split in two: the session field takes the part above 14 bits, a count field
    // the low 14. Address 0x8010 gives session 2 and offset 0x10. For a write the offset goes into
    // the destination count, for a read into the source count.
    bc.session_num = static_cast<uint16_t>(addr >> 14);
    if (write) {
        bc.masks = HIFN_BASE_CMD_RAMWRITE;
        bc.total_source_count = 8;
        bc.total_dest_count = static_cast<uint16_t>(addr & 0x3fff);
        memcpy(&dma->test_src, data, 8);
    } else {
        bc.masks = HIFN_BASE_CMD_RAMREAD;
        bc.total_source_count = static_cast<uint16_t>(addr & 0x3fff);
        bc.total_dest_count = 8;
        // Both words are cleared so that a read that delivers nothing cannot return the bytes of
        // an earlier test.
        dma->test_src = 0;
        dma->test_dst = 0;
    }
    uint8_t* cb = dma->command_bufs[cmdi];
    memset(cb, 0, 16);
    memcpy(cb, &bc, sizeof bc);
    dma_sync(sc, cb, HIFN_MAX_COMMAND, BUS_DMASYNC_PREWRITE);
    // The 16 bytes cover test_src and test_dst together.
    dma_sync(sc, &dma->test_src, 16, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    dma_sync(sc, dma->result_bufs[resi], HIFN_MAX_RESULT, BUS_DMASYNC_PREREAD);

    dma->srcr[srci].p = static_cast<uint32_t>(dma_addr(sc, &dma->test_src));
    dma->dstr[dsti].p = static_cast<uint32_t>(dma_addr(sc, &dma->test_dst));
    // The buffers are filled and synced, and the data addresses set, before the first valid bit
    // goes out. The rings are already enabled, so the chip may start on a descriptor as soon as it
    // is valid.
    desc_put(sc, &dma->cmdr[cmdi], (write ? 16u : 8u) | kTestDesc);
    desc_put(sc, &dma->srcr[srci], 8u | kTestDesc);
    desc_put(sc, &dma->dstr[dsti], (write ? 4u : 8u) | kTestDesc);
    desc_put(sc, &dma->resr[resi], (write ? 4u : static_cast<uint32_t>(HIFN_MAX_RESULT)) | kTestDesc);

    int r;
    for (r = 0; r < kRamTestPolls; r++) {
        delay(10);
        // The result descriptor is the one to watch: its valid bit goes away when the chip has
        // finished the command.
        if (!desc_valid(sc, &dma->resr[resi])) break;
    }
    if (r == kRamTestPolls) {
        printf("%s: %s -- result[%d](addr %d) still valid\n", device_xname(sc->sc_dv),
               write ? "writeramaddr" : "readramaddr", resi, static_cast<int>(addr));
        return -1;
    }
    if (!write) {
        dma_sync(sc, &dma->test_src, 16, BUS_DMASYNC_POSTREAD);
        memcpy(data, &dma->test_dst, 8);
    }
    explicit_memset(cb, 0, 16);
    WRITE_REG_1(sc, HIFN_1_DMA_CSR, HIFN_DMACSR_ALL_DIS);
    return 0;
}

int hifn_writeramaddr(struct hifn_softc* sc, int addr, uint8_t* data) {
    return hifn_ram_op(sc, static_cast<uint32_t>(addr), data, true);
}
int hifn_readramaddr(struct hifn_softc* sc, int addr, uint8_t* data) {
    return hifn_ram_op(sc, static_cast<uint32_t>(addr), data, false);
}

// 0: SRAM, 1: DRAM, -1: a test command failed.
int hifn_ramtype(struct hifn_softc* sc) {
    // Writes a pattern and its complement at address 0 and reads each back, so that each bit is
    // tried as 0 and as 1. This relies on the rings and registers being set up already.
    uint8_t data[8], dataexpect[8];
    static constexpr uint8_t kPatterns[] = {0x55, 0xaa};
    for (uint8_t pat : kPatterns) {
        memset(data, pat, sizeof data);
        memcpy(dataexpect, data, sizeof data);
        if (hifn_writeramaddr(sc, 0, data) < 0) return -1;
        if (hifn_readramaddr(sc, 0, data) < 0) return -1;
        if (memcmp(data, dataexpect, sizeof data) != 0) {
            // The answer is left in sc_drammodel. The return value is 0 for either type and
            // negative only when a test command timed out, which is what attach checks.
            sc->sc_drammodel = 1;
            return 0;
        }
    }
    return 0;
}

constexpr int kSramStep = 16384, kSramSteps = 2048;

int hifn_sramsize(struct hifn_softc* sc) {
    uint8_t data[8], dataexpect[8];
    for (int i = 0; i < static_cast<int>(sizeof data); i++) data[i] = dataexpect[i] = static_cast<uint8_t>(i ^ 0x5a);
    // Each step is tagged with its own number, from the top down, so that where addresses wrap the
    // lowest step is written last and wins. If RAM wraps at 128 KB, step 8 lands on step 0 and
    // reads back 0 instead of 8, giving a size of 8 * 16384 = 131072 bytes. The largest size it
    // can find is 2048 * 16384, or 32 MB.
    for (int i = kSramSteps - 1; i >= 0; i--) {
        const uint32_t a = static_cast<uint32_t>(i);
        memcpy(data, &a, sizeof a);
        if (hifn_writeramaddr(sc, i * kSramStep, data) < 0) return -1;
    }
    sc->sc_ramsize = 0;
    for (int i = 0; i < kSramSteps; i++) {
        const uint32_t a = static_cast<uint32_t>(i);
        memcpy(dataexpect, &a, sizeof a);
        // A failed read ends the search like a mismatch does, keeping the size proved so far,
        // while a failed write above makes attach give up.
        if (hifn_readramaddr(sc, i * kSramStep, data) < 0) return 0;
        if (memcmp(data, dataexpect, sizeof data) != 0) return 0;
        sc->sc_ramsize = (i + 1) * kSramStep;
    }
    return 0;
}

int hifn_dramsize(struct hifn_softc* sc) {
    if (sc->sc_flags & HIFN_IS_7956) {
        sc->sc_ramsize = 32768;
    } else {
        const uint32_t cnfg = READ_REG_0(sc, HIFN_0_PUCNFG) & HIFN_PUCNFG_DSZ_MASK;
        // The field counts doublings from 256 KB: 0 gives 1 << 18 = 262144 bytes and 2 gives 1 <<
        // 20, one megabyte.
        sc->sc_ramsize = 1 << ((cnfg >> HIFN_PUCNFG_DSZ_SHIFT) + 18);
    }
    return 0;
}

void hifn_sessions(struct hifn_softc* sc) {
    const uint32_t pucnfg = READ_REG_0(sc, HIFN_0_PUCNFG);
    // With this bit set, sessions take 128 or 512 bytes behind a 32 KB area: 128 KB of RAM and
    // 128-byte contexts give 1 + 98304 / 128 = 769. With it clear they take 16 KB each, so the
    // same RAM holds 8. The 7956 kind divides a fixed 32 KB instead, into 256 or 64.
    if (pucnfg & HIFN_PUCNFG_COMPSING) {
        const int ctxsize = (pucnfg & HIFN_PUCNFG_ENCCNFG) ? 128 : 512;
        if (sc->sc_flags & HIFN_IS_7956)
            sc->sc_maxses = 32768 / ctxsize;
        else
            sc->sc_maxses = 1 + (sc->sc_ramsize - 32768) / ctxsize;
    } else {
        sc->sc_maxses = sc->sc_ramsize / 16384;
    }
    // The upper limit comes from HIFN_SESSIONS_MAX, the lower from the subtraction above: 16 KB of
    // RAM with 128-byte contexts works out at -127. Zero sessions makes hifn_newsession fail with
    // ENOMEM rather than index the table.
    if (sc->sc_maxses > HIFN_SESSIONS_MAX) sc->sc_maxses = HIFN_SESSIONS_MAX;
    if (sc->sc_maxses < 0) sc->sc_maxses = 0;
}

// ---- Random numbers.

void hifn_rng_locked(struct hifn_softc* sc) {
    // Runs from the callout with sc_mtx held by hifn_rng. Once the demand is met the callout is
    // stopped, and hifn_rng_get starts it again.
    if (sc->sc_rng_need <= 0) {
        callout_stop(&sc->sc_rngto);
        return;
    }
    if (sc->sc_flags & HIFN_IS_7811) {
        // At most five pairs of words are taken per call. If the generator is not ready the demand
        // stays as it was, and the callout set at the end tries again.
        for (int i = 0; i < 5; i++) {
            const uint32_t sts = READ_REG_1(sc, HIFN_1_7811_RNGSTS);
            if (sts & HIFN_7811_RNGSTS_UFL) {
                printf("%s: RNG underflow: disabling\n", device_xname(sc->sc_dv));
                // Returning here skips the callout at the end, so polling stops until the pool
                // asks again.
                return;
            }
            if (!(sts & HIFN_7811_RNGSTS_RDY)) break;
            uint32_t num[2];
            num[0] = READ_REG_1(sc, HIFN_1_7811_RNGDAT);
            num[1] = READ_REG_1(sc, HIFN_1_7811_RNGDAT);
            rnd_add_data(&sc->sc_rnd_source, num, sizeof num, 3);
            explicit_memset(num, 0, sizeof num);
            sc->sc_rng_need -= 3;
        }
    } else {
        int nwords = sc->sc_rng_need * 8 / 17;
        if (nwords > HIFN_RNG_WORDS_MAX) nwords = HIFN_RNG_WORDS_MAX;
        // Two words are the least ever read, and they credit 2 * 32 / 17 = 3. The demand therefore
        // falls on each call and the polling comes to an end.
        if (nwords < 2) nwords = 2;
        uint32_t num[HIFN_RNG_WORDS_MAX];
        for (int i = 0; i < nwords; i++) {
            // Only every eighth value is kept: successive ones correlate.
            for (int j = 0; j < 8; j++) num[i] = READ_REG_1(sc, HIFN_1_RNG_DATA);
        }
        const int bits = nwords * 32 / 17;
        rnd_add_data(&sc->sc_rnd_source, num, static_cast<uint32_t>(nwords) * 4, static_cast<uint32_t>(bits));
        // The words now belong to the entropy pool, so no copy is left on the stack.
        explicit_memset(num, 0, sizeof num);
        sc->sc_rng_need -= bits;
    }
    if (sc->sc_rng_need > 0) callout_reset(&sc->sc_rngto, sc->sc_rnghz, hifn_rng, sc);
}

// ---- Requests.

bool hifn_dmamap_aligned(bus_dmamap_t map) {
    // The chip can write in place only if each segment starts on a 4-byte boundary and each but
    // the last is a multiple of 4 long. An odd length at the very end is allowed, because
    // hifn_crypto sends those bytes through a slop word.
    for (int i = 0; i < map->dm_nsegs; i++) {
        if (map->dm_segs[i].ds_addr & 3) return false;
        if (i != map->dm_nsegs - 1 && (map->dm_segs[i].ds_len & 3)) return false;
    }
    return true;
}

// Writes the command for cmd into buf; its length.
unsigned hifn_write_command(const struct hifn_command* cmd, uint8_t* buf) {
    uint8_t* p = buf;
    const uint32_t slen = static_cast<uint32_t>(cmd->src_map->dm_mapsize);
    uint32_t dlen = static_cast<uint32_t>(cmd->dst_map->dm_mapsize);
    // The chip writes a whole word for the tail. For 1002 bytes sloplen is 2, and the destination
    // count becomes 1002 - 2 + 4 = 1004.
    if (cmd->sloplen) dlen = dlen - static_cast<uint32_t>(cmd->sloplen) + 4;

    struct hifn_base_command bc = {};
    bc.masks = cmd->base_masks;
    // The counts in the command do not hold lengths past 16 bits, so bits 16 and 17 of both
    // lengths travel beside the session number.
    bc.session_num = static_cast<uint16_t>((cmd->session_num & HIFN_BASE_CMD_SESSIONMASK) |
                                           (((dlen >> 16) & 3) << HIFN_BASE_CMD_DSTLEN_S) |
                                           (((slen >> 16) & 3) << HIFN_BASE_CMD_SRCLEN_S));
    bc.total_source_count = static_cast<uint16_t>(slen & HIFN_BASE_CMD_LENMASK_LO);
    bc.total_dest_count = static_cast<uint16_t>(dlen & HIFN_BASE_CMD_LENMASK_LO);
    memcpy(p, &bc, sizeof bc);
    p += sizeof bc;

    const bool using_mac = cmd->base_masks & HIFN_BASE_CMD_MAC;
    const bool using_crypt = cmd->base_masks & HIFN_BASE_CMD_CRYPT;
    if (using_mac) {
        const uint32_t len = static_cast<uint32_t>(cmd->maccrd->crd_len);
        struct hifn_mac_command mc = {};
        // A MAC length of 0x12345 is sent as 0x2345 in source_count and 1 in the high-length bits
        // of masks. The cipher command below splits its length the same way, and desc_fits has
        // refused anything longer than 18 bits.
        mc.masks = static_cast<uint16_t>(cmd->mac_masks | (((len >> 16) & 3) << HIFN_MAC_CMD_SRCLEN_S));
        mc.header_skip = static_cast<uint16_t>(cmd->maccrd->crd_skip);
        mc.source_count = static_cast<uint16_t>(len & 0xffff);
        memcpy(p, &mc, sizeof mc);
        p += sizeof mc;
    }
    if (using_crypt) {
        const uint32_t len = static_cast<uint32_t>(cmd->enccrd->crd_len);
        struct hifn_crypt_command cc = {};
        cc.masks = static_cast<uint16_t>(cmd->cry_masks | (((len >> 16) & 3) << HIFN_CRYPT_CMD_SRCLEN_S));
        cc.header_skip = static_cast<uint16_t>(cmd->enccrd->crd_skip);
        cc.source_count = static_cast<uint16_t>(len & 0xffff);
        memcpy(p, &cc, sizeof cc);
        p += sizeof cc;
    }
    // The variable parts follow the fixed commands in a set order: MAC key, cipher key, IV. The
    // parts carry no tags here; what is present shows only in the mask bits, so bits and bytes
    // must agree.
    if (using_mac && (cmd->mac_masks & HIFN_MAC_CMD_NEW_KEY)) {
        memcpy(p, cmd->mac, HIFN_MAC_KEY_LENGTH);
        p += HIFN_MAC_KEY_LENGTH;
    }
    if (using_crypt && (cmd->cry_masks & HIFN_CRYPT_CMD_NEW_KEY)) {
        switch (cmd->cry_masks & 3) {
        case HIFN_CRYPT_CMD_ALG_RC4: {
            // The key repeated over 256 bytes, then 4 zero bytes.
            for (int done = 0; done < HIFN_ARC4_KEY_LENGTH; done += cmd->cklen) {
                // A 5-byte key is copied 51 times, which makes 255 bytes, and the last turn copies
                // the single byte left. key_fits has refused an empty ARC4 key, with which this
                // loop would not move on.
                const int n = HIFN_ARC4_KEY_LENGTH - done < cmd->cklen ? HIFN_ARC4_KEY_LENGTH - done : cmd->cklen;
                memcpy(p + done, cmd->ck, static_cast<size_t>(n));
            }
            p += HIFN_ARC4_KEY_LENGTH;
            memset(p, 0, 4);
            p += 4;
            break;
        }
        default: {
            // DES 8, 3DES 24, AES 16/24/32 bytes; a short key is zero-padded
            // rather than read past.
            const int field = (cmd->cry_masks & 3) == HIFN_CRYPT_CMD_ALG_DES    ? HIFN_DES_KEY_LENGTH
                              : (cmd->cry_masks & 3) == HIFN_CRYPT_CMD_ALG_3DES ? HIFN_3DES_KEY_LENGTH
                                                                                : cmd->cklen;
            memset(p, 0, static_cast<size_t>(field));
            // The field is as long as the algorithm wants, whatever the caller gave: a 7-byte DES
            // key is followed by one zero byte, and a longer one is cut at 8. For AES the field is
            // the key itself, whose length hifn_process has checked.
            memcpy(p, cmd->ck, static_cast<size_t>(cmd->cklen < field ? cmd->cklen : field));
            p += field;
            break;
        }
        }
    }
    if (using_crypt && (cmd->cry_masks & HIFN_CRYPT_CMD_NEW_IV)) {
        memcpy(p, cmd->iv, static_cast<size_t>(cmd->ivlen));
        p += cmd->ivlen;
    }
    // A command with neither a MAC nor a cipher part is given 8 zero bytes. hifn_process always
    // sets at least one of the two.
    if (!using_mac && !using_crypt) {
        memset(p, 0, 8);
        p += 8;
    }
    return static_cast<unsigned>(p - buf);
}

void copy_to_buf(struct hifn_command* cmd, int flags, int off, int len, const void* from) {
    if (flags & CRYPTO_F_IMBUF)
        m_copyback(static_cast<struct mbuf*>(cmd->crp->crp_buf), off, len, from);
    else
        cuio_copyback(static_cast<struct uio*>(cmd->crp->crp_buf), off, len, from);
}

void copy_from_buf(struct hifn_command* cmd, int flags, int off, int len, void* to) {
    if (flags & CRYPTO_F_IMBUF)
        m_copydata(static_cast<struct mbuf*>(cmd->crp->crp_buf), off, len, to);
    else
        cuio_copydata(static_cast<struct uio*>(cmd->crp->crp_buf), off, len, to);
}

// A fresh chain of the source's length, for a source the chip cannot
// write in place; NULL when memory is short.
struct mbuf* hifn_new_chain(struct mbuf* src, int totlen) {
    // Packet header and tags are carried over when the source has them. The lengths are rounded up
    // to whole mbufs or clusters, so the chain can be longer than the request; hifn_callback trims
    // it to size.
    struct mbuf* m0;
    int len;
    if (src->m_flags & M_PKTHDR) {
        len = MHLEN;
        m0 = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m0 != nullptr) {
            m0->m_pkthdr = src->m_pkthdr;
            // The structure copy above also copied the pointer to the source's tags. It is dropped
            // before anything can free m0, which would otherwise take the source's tags along, and
            // m_tag_copy_chain then makes separate ones.
            m0->m_pkthdr.tags = nullptr;
            if (src->m_pkthdr.tags != nullptr && m_tag_copy_chain(m0, src) == 0) {
                m_freem(m0);
                return nullptr;
            }
        }
    } else {
        len = MLEN;
        m0 = m_get(MBUF_NOWAIT, MT_DATA);
    }
    if (m0 == nullptr) return nullptr;
    struct mbuf* mlast = m0;
    struct mbuf* m = m0;
    bool first = true;
    for (;;) {
        if (!first) {
            m = m_get(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                m_freem(m0);
                return nullptr;
            }
            len = MLEN;
        }
        if (totlen >= MINCLSIZE) {
            m_clget(m, MBUF_NOWAIT);
            if (!(m->m_flags & M_EXT)) {
                // A later mbuf is not linked into the chain yet, so it needs freeing by itself.
                // The first one is m0, and m_freem takes care of it.
                if (!first) m_free(m);
                m_freem(m0);
                return nullptr;
            }
            len = MCLBYTES;
        }
        // The full capacity is recorded, not the bytes needed, since the DMA map is loaded from
        // these lengths. With 2048-byte clusters a 5000-byte request fills two and has 904 bytes
        // to go for the next turn.
        m->m_len = len;
        if (!first) mlast->m_next = m;
        mlast = m;
        first = false;
        totlen -= len;
        if (totlen <= 0) break;
    }
    if (m0->m_flags & M_PKTHDR) {
        // The copied header still gave the source's length; it is set to the sum of the new chain
        // until the request is done.
        int total = 0;
        for (struct mbuf* n = m0; n != nullptr; n = n->m_next) total += n->m_len;
        m0->m_pkthdr.pktlen = total;
    }
    return m0;
}

void hifn_map_release(struct hifn_softc* sc, bus_dmamap_t map);

// Unloads the request's maps and releases them (a map that failed to
// load is released unloaded).
void release_maps(struct hifn_softc* sc, struct hifn_command* cmd) {
    // When the chip works in place both pointers name one map, which must be unloaded and released
    // once. Clearing both at the end makes a second call do nothing.
    if (cmd->dst_map != nullptr && cmd->dst_map != cmd->src_map) {
        bus_dmamap_unload(sc->sc_dmat, cmd->dst_map);
        hifn_map_release(sc, cmd->dst_map);
    }
    if (cmd->src_map != nullptr) {
        bus_dmamap_unload(sc->sc_dmat, cmd->src_map);
        hifn_map_release(sc, cmd->src_map);
    }
    cmd->src_map = cmd->dst_map = nullptr;
}

void free_command(struct hifn_command* cmd) {
    // The command holds an IV, a MAC key and a pointer to the cipher key, so it is wiped before
    // the memory goes back.
    explicit_memset(cmd, 0, sizeof *cmd);
    kmem_free(cmd, sizeof *cmd);
}

void sync_maps(struct hifn_softc* sc, struct hifn_command* cmd, bool pre) {
    // One shared map is both read and written by the chip and needs both directions. With separate
    // maps the source is only read and the destination only written, so each gets one.
    if (cmd->src_map == cmd->dst_map) {
        bus_dmamap_sync(sc->sc_dmat, cmd->src_map, 0, cmd->src_map->dm_mapsize,
                        pre ? BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE
                            : BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        return;
    }
    bus_dmamap_sync(sc->sc_dmat, cmd->src_map, 0, cmd->src_map->dm_mapsize,
                    pre ? BUS_DMASYNC_PREWRITE : BUS_DMASYNC_POSTWRITE);
    bus_dmamap_sync(sc->sc_dmat, cmd->dst_map, 0, cmd->dst_map->dm_mapsize,
                    pre ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_POSTREAD);
}

void enable_ring(struct hifn_softc* sc, int* busy, uint32_t bit, uint32_t led) {
    // A ring stays enabled between requests, and the flag saves the register write. hifn_tick
    // clears it when it switches an idle ring off.
    if (*busy) return;
    WRITE_REG_1(sc, HIFN_1_DMA_CSR, bit);
    *busy = 1;
    if (led != 0 && (sc->sc_flags & HIFN_HAS_LEDS))
        WRITE_REG_1(sc, HIFN_1_7811_MIPSRST, READ_REG_1(sc, HIFN_1_7811_MIPSRST) | led);
}

constexpr bus_size_t kSrcMapMax = 0x3ffff, kDstMapMax = 0x3fffc0;

// A map for len bytes, at most max.  A map of this board's tag holds a
// bounce buffer as large as the map, which making it allocates: maps are
// made for the request's size in whole pages rather than for the largest
// transfer, and small ones are kept for the next requests.
int hifn_map_create(struct hifn_softc* sc, bus_size_t len, bus_size_t max, bus_dmamap_t* mp) {
    *mp = nullptr;
    if (len > max) return ENOMEM;
    for (int i = 0; i < sc->sc_nmaps; i++) {
        // The first cached map that is large enough is taken, not the best fit. The last entry
        // moves into its place, so the array stays dense and its order means nothing.
        if (sc->sc_map_sizes[i] < len) continue;
        *mp = sc->sc_maps[i];
        sc->sc_nmaps--;
        sc->sc_maps[i] = sc->sc_maps[sc->sc_nmaps];
        sc->sc_map_sizes[i] = sc->sc_map_sizes[sc->sc_nmaps];
        sc->sc_maps[sc->sc_nmaps] = nullptr;
        return 0;
    }
    const bus_size_t page_mask = static_cast<bus_size_t>(PAGE_SIZE - 1);
    // With 4096-byte pages, 5000 bytes ask for a map of 8192, and anything up to a page, even zero
    // bytes, for 4096. Rounding makes a kept map fit more of the later requests.
    const bus_size_t size = len <= PAGE_SIZE ? PAGE_SIZE : (len + page_mask) & ~page_mask;
    if (bus_dmamap_create(sc->sc_dmat, size, 64, 0xffff, 0, BUS_DMA_NOWAIT, mp) != 0) {
        *mp = nullptr;
        return ENOMEM;
    }
    return 0;
}

// An unloaded map back to the cache, or destroyed.
void hifn_map_release(struct hifn_softc* sc, bus_dmamap_t map) {
    const bus_size_t size = map->map_size;
    // The map must be unloaded already. Its created size is remembered rather than the last
    // request's length, because that is what hifn_map_create compares with. Large maps, and those
    // beyond the cache's room, are destroyed at once.
    if (size <= HIFN_MAP_CACHE_BYTES && sc->sc_nmaps < HIFN_MAP_CACHE) {
        sc->sc_maps[sc->sc_nmaps] = map;
        sc->sc_map_sizes[sc->sc_nmaps] = size;
        sc->sc_nmaps++;
        return;
    }
    bus_dmamap_destroy(sc->sc_dmat, map);
}

void hifn_map_cache_drain(struct hifn_softc* sc) {
    while (sc->sc_nmaps > 0) {
        sc->sc_nmaps--;
        bus_dmamap_destroy(sc->sc_dmat, sc->sc_maps[sc->sc_nmaps]);
        sc->sc_maps[sc->sc_nmaps] = nullptr;
    }
}

// Adds up the mbuf lengths or the iovec lengths, depending on which source pointer is set.
// hifn_process checks regions against this sum, and hifn_crypto picks the size of the source map
// by it.
bus_size_t buffer_len(const struct hifn_command* cmd) {
    bus_size_t len = 0;
    if (cmd->src_m != nullptr) {
        for (const struct mbuf* m = cmd->src_m; m != nullptr; m = m->m_next) len += static_cast<bus_size_t>(m->m_len);
    } else {
        for (int i = 0; i < cmd->src_io->uio_iovcnt; i++) len += cmd->src_io->uio_iov[i].iov_len;
    }
    return len;
}

// Puts cmd on the rings; sc_mtx held.  0 or an error, with nothing of cmd
// left on the chip.
int hifn_crypto(struct hifn_softc* sc, struct hifn_command* cmd, struct cryptop* crp) {
    struct hifn_dma* dma = sc->sc_dma;
    int err;

    if (hifn_map_create(sc, buffer_len(cmd), kSrcMapMax, &cmd->src_map) != 0) return ENOMEM;
    if (crp->crp_flags & CRYPTO_F_IMBUF)
        err = bus_dmamap_load_mbuf(sc->sc_dmat, cmd->src_map, cmd->src_m, BUS_DMA_NOWAIT);
    else
        err = bus_dmamap_load_uio(sc->sc_dmat, cmd->src_map, cmd->src_io, BUS_DMA_NOWAIT);
    if (err != 0) {
        release_maps(sc, cmd);
        return ENOMEM;
    }

    // An aligned buffer is its own destination, and the 0 to 3 odd bytes at its end are noted in
    // sloplen. On the other path sloplen stays 0, from the zeroed allocation of the command.
    if (hifn_dmamap_aligned(cmd->src_map)) {
        cmd->sloplen = static_cast<int>(cmd->src_map->dm_mapsize & 3);
        cmd->dst_map = cmd->src_map;
        cmd->dst_m = cmd->src_m;
        cmd->dst_io = cmd->src_io;
    } else {
        // Only mbufs can be replaced by a new chain; an unaligned uio has no substitute and the
        // request is refused.
        if (crp->crp_flags & CRYPTO_F_IOV) {
            release_maps(sc, cmd);
            return EINVAL;
        }
        cmd->dst_m = hifn_new_chain(cmd->src_m, static_cast<int>(cmd->src_map->dm_mapsize));
        if (cmd->dst_m == nullptr) {
            release_maps(sc, cmd);
            return ENOMEM;
        }
        {
            bus_size_t dlen = 0;
            for (const struct mbuf* m = cmd->dst_m; m != nullptr; m = m->m_next)
                dlen += static_cast<bus_size_t>(m->m_len);
            if (hifn_map_create(sc, dlen, kDstMapMax, &cmd->dst_map) != 0) {
                err = ENOMEM;
                goto fail;
            }
        }
        if (bus_dmamap_load_mbuf(sc->sc_dmat, cmd->dst_map, cmd->dst_m, BUS_DMA_NOWAIT) != 0) {
            err = ENOMEM;
            goto fail;
        }
    }
    sync_maps(sc, cmd, true);

    // Room is checked in all four rings before a descriptor is written, so failing here leaves
    // nothing to take back. The destination ring is held one slot short because a slop word can
    // add a descriptor: three segments with a tail may need four.
    if (dma->cmdu >= HIFN_D_CMD_RSIZE || dma->resu >= HIFN_D_RES_RSIZE ||
        dma->srcu + cmd->src_map->dm_nsegs > HIFN_D_SRC_RSIZE ||
        dma->dstu + cmd->dst_map->dm_nsegs > HIFN_D_DST_RSIZE - 1) {
        err = ENOMEM;
        goto fail;
    }

    {
        // The command.
        if (dma->cmdi == HIFN_D_CMD_RSIZE) {
            dma->cmdi = 0;
            desc_put(sc, &dma->cmdr[HIFN_D_CMD_RSIZE], kJumpDesc);
        }
        const int cmdi = dma->cmdi++;
        const unsigned cmdlen = hifn_write_command(cmd, dma->command_bufs[cmdi]);
        dma_sync(sc, dma->command_bufs[cmdi], HIFN_MAX_COMMAND, BUS_DMASYNC_PREWRITE);
        // The interrupt is masked for the command, source and destination descriptors; the result
        // descriptor alone reports a finished request.
        desc_put(sc, &dma->cmdr[cmdi], cmdlen | HIFN_D_VALID | HIFN_D_LAST | HIFN_D_MASKDONEIRQ);
        dma->cmdu++;
        enable_ring(sc, &sc->sc_c_busy, HIFN_DMACSR_C_CTRL_ENA, HIFN_MIPSRST_LED0);
        // hifn_intr drops this bit when nothing is outstanding, so each request has to put it
        // back.
        sc->sc_dmaier |= HIFN_DMACSR_C_WAIT;
        WRITE_REG_1(sc, HIFN_1_DMA_IER, sc->sc_dmaier);

        // The source.
        hifnstats.hst_ipackets++;
        hifnstats.hst_ibytes += cmd->src_map->dm_mapsize;
        const int nsegs = cmd->src_map->dm_nsegs;
        for (int i = 0; i < nsegs; i++) {
            if (dma->srci == HIFN_D_SRC_RSIZE) {
                dma->srci = 0;
                desc_put(sc, &dma->srcr[HIFN_D_SRC_RSIZE], kJumpDesc);
            }
            const int idx = dma->srci++;
            dma->srcr[idx].p = static_cast<uint32_t>(cmd->src_map->dm_segs[i].ds_addr);
            uint32_t l = static_cast<uint32_t>(cmd->src_map->dm_segs[i].ds_len) | HIFN_D_VALID | HIFN_D_MASKDONEIRQ;
            // The last flag marks the end of this request's source data; without it the chip would
            // not know where the next request begins.
            if (i == nsegs - 1) l |= HIFN_D_LAST;
            desc_put(sc, &dma->srcr[idx], l);
        }
        dma->srcu += nsegs;
        enable_ring(sc, &sc->sc_s_busy, HIFN_DMACSR_S_CTRL_ENA, HIFN_MIPSRST_LED1);

        // The result.
        if (dma->resi == HIFN_D_RES_RSIZE) {
            dma->resi = 0;
            desc_put(sc, &dma->resr[HIFN_D_RES_RSIZE], kJumpDesc);
        }
        const int resi = dma->resi++;
        // The command is filed under its result slot before that descriptor becomes valid, since
        // this is where hifn_intr and hifn_abort look it up.
        dma->hifn_commands[resi] = cmd;
        dma_sync(sc, dma->result_bufs[resi], HIFN_MAX_RESULT, BUS_DMASYNC_PREREAD);
        desc_put(sc, &dma->resr[resi], HIFN_MAX_RESULT | HIFN_D_VALID | HIFN_D_LAST);
        dma->resu++;
        enable_ring(sc, &sc->sc_r_busy, HIFN_DMACSR_R_CTRL_ENA, HIFN_MIPSRST_LED2);
        // The slop word shares the result slot's number, which keeps it apart from other requests
        // in flight. This is why the result slot is taken before the destination is written.
        if (cmd->sloplen) cmd->slopidx = resi;

        // The destination.
        const int dsegs = cmd->dst_map->dm_nsegs;
        auto put_dst = [&](uint32_t addr, uint32_t l) {
            if (dma->dsti == HIFN_D_DST_RSIZE) {
                dma->dsti = 0;
                desc_put(sc, &dma->dstr[HIFN_D_DST_RSIZE], kJumpDesc);
            }
            const int idx = dma->dsti++;
            dma->dstr[idx].p = addr;
            desc_put(sc, &dma->dstr[idx], l);
            dma->dstu++;
        };
        for (int i = 0; i < dsegs - 1; i++)
            put_dst(static_cast<uint32_t>(cmd->dst_map->dm_segs[i].ds_addr),
                    static_cast<uint32_t>(cmd->dst_map->dm_segs[i].ds_len) | HIFN_D_VALID | HIFN_D_MASKDONEIRQ);
        const bus_dma_segment_t* last = &cmd->dst_map->dm_segs[dsegs - 1];
        if (cmd->sloplen == 0) {
            put_dst(static_cast<uint32_t>(last->ds_addr),
                    static_cast<uint32_t>(last->ds_len) | HIFN_D_VALID | HIFN_D_MASKDONEIRQ | HIFN_D_LAST);
        } else {
            // Earlier segments are multiples of 4, so the odd bytes all sit in the last one. A
            // last segment of 10 bytes with sloplen 2 gives a descriptor of 8 and then the 4-byte
            // slop word. If the segment is just the 2 odd bytes, rest is 0 and no empty descriptor
            // is written.
            const uint32_t rest = static_cast<uint32_t>(last->ds_len) - static_cast<uint32_t>(cmd->sloplen);
            if (rest != 0)
                put_dst(static_cast<uint32_t>(last->ds_addr), rest | HIFN_D_VALID | HIFN_D_MASKDONEIRQ);
            put_dst(static_cast<uint32_t>(dma_addr(sc, &dma->slop[cmd->slopidx])),
                    4u | HIFN_D_VALID | HIFN_D_MASKDONEIRQ | HIFN_D_LAST);
            dma_sync(sc, &dma->slop[cmd->slopidx], 4, BUS_DMASYNC_PREREAD);
        }
        enable_ring(sc, &sc->sc_d_busy, HIFN_DMACSR_D_CTRL_ENA, 0);
    }
    // hifn_tick counts this down once a second, so the rings are looked at for switching off on
    // the fifth tick after the last request.
    sc->sc_active = 5;
    return 0;

fail:
    // A destination that is the caller's own chain must survive a failure; only one made by
    // hifn_new_chain is freed. The caller still owns the command and frees it.
    if (cmd->dst_m != nullptr && cmd->dst_m != cmd->src_m) m_freem(cmd->dst_m);
    cmd->dst_m = nullptr;
    release_maps(sc, cmd);
    return err;
}

// Finishes one request after the chip is done with it: syncs the maps, puts results in the buffer,
// saves the next IV, frees what the request held and reports it. The command is gone on return.
void hifn_callback(struct hifn_softc* sc, struct hifn_command* cmd, uint8_t* resbuf) {
    struct hifn_dma* dma = sc->sc_dma;
    struct cryptop* crp = cmd->crp;

    sync_maps(sc, cmd, false);
    struct mbuf* old = nullptr;
    if ((crp->crp_flags & CRYPTO_F_IMBUF) && cmd->src_m != cmd->dst_m) {
        // The caller gets the new chain in place of its own. The old one is kept until the end,
        // because its header and map are still read below.
        crp->crp_buf = cmd->dst_m;
        int totlen = static_cast<int>(cmd->src_map->dm_mapsize);
        for (struct mbuf* m = cmd->dst_m; m != nullptr; m = m->m_next) {
            // Cuts the rounded-up chain back to the request's length: 1500 bytes in one 2048-byte
            // cluster leave m_len at 1500, and mbufs after that point get 0.
            if (totlen < m->m_len) {
                m->m_len = totlen;
                totlen = 0;
            } else {
                totlen -= m->m_len;
            }
        }
        if ((cmd->dst_m->m_flags & M_PKTHDR) && (cmd->src_m->m_flags & M_PKTHDR))
            cmd->dst_m->m_pkthdr.pktlen = cmd->src_m->m_pkthdr.pktlen;
        old = cmd->src_m;
    }

    if (cmd->sloplen != 0) {
        dma_sync(sc, &dma->slop[cmd->slopidx], 4, BUS_DMASYNC_POSTREAD);
        // The chip wrote the tail into the slop word. For 1002 bytes with sloplen 2, two bytes are
        // copied to offset 1000, and the other two bytes of the word are ignored.
        copy_to_buf(cmd, crp->crp_flags, static_cast<int>(cmd->src_map->dm_mapsize) - cmd->sloplen, cmd->sloplen,
                    &dma->slop[cmd->slopidx]);
        dma->slop[cmd->slopidx] = 0;
    }

    {
        // Destination slots are retired here, not in hifn_intr, which walks the other three rings.
        // The walk goes on to the first descriptor still valid, so it may free slots of later
        // requests as well. The jump slot is stepped over without lowering the count.
        int i = dma->dstk, u = dma->dstu;
        while (u != 0) {
            if (desc_valid(sc, &dma->dstr[i])) break;
            if (i != HIFN_D_DST_RSIZE) u--;
            if (++i == HIFN_D_DST_RSIZE + 1) i = 0;
        }
        dma->dstk = i;
        dma->dstu = u;
    }

    hifnstats.hst_obytes += cmd->dst_map->dm_mapsize;

    // True for encryption only. In CBC the last ciphertext block can serve as the next IV, so it
    // is read back from the buffer: with skip 24, length 64 and an 8-byte IV, from offset 80.
    // desc_fits made sure there is at least one whole block.
    if ((cmd->base_masks & (HIFN_BASE_CMD_CRYPT | HIFN_BASE_CMD_DECODE)) == HIFN_BASE_CMD_CRYPT) {
        for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next) {
            if (crd->crd_alg != CRYPTO_DES_CBC && crd->crd_alg != CRYPTO_3DES_CBC && crd->crd_alg != CRYPTO_AES_CBC)
                continue;
            const int ivlen = crd->crd_alg == CRYPTO_AES_CBC ? HIFN_AES_IV_LENGTH : HIFN_IV_LENGTH;
            // A session freed meanwhile keeps its record clear.
            if (sc->sc_sessions[cmd->session_num].hs_state != HS_STATE_FREE)
                copy_from_buf(cmd, crp->crp_flags, crd->crd_skip + crd->crd_len - ivlen, ivlen,
                              sc->sc_sessions[cmd->session_num].hs_iv);
            break;
        }
    }

    if (cmd->base_masks & HIFN_BASE_CMD_MAC) {
        for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next) {
            int len;
            if (crd->crd_alg == CRYPTO_MD5)
                len = 16;
            else if (crd->crd_alg == CRYPTO_SHA1)
                len = 20;
            else if (crd->crd_alg == CRYPTO_MD5_HMAC_96 || crd->crd_alg == CRYPTO_SHA1_HMAC_96)
                len = 12;
            else
                continue;
            // The MAC goes to the inject offset of an mbuf chain. For a uio it goes to crp_mac if
            // that is given, else to the inject offset too. The HMACs take the first 12 bytes,
            // plain MD5 16 and SHA1 20.
            const uint8_t* macbuf = resbuf + HIFN_MAC_RES_OFFSET;
            if (crp->crp_flags & CRYPTO_F_IMBUF)
                m_copyback(static_cast<struct mbuf*>(crp->crp_buf), crd->crd_inject, len, macbuf);
            else if (crp->crp_mac != nullptr)
                memcpy(crp->crp_mac, macbuf, static_cast<size_t>(len));
            else
                // Not dropped: where the software driver puts it too.
                cuio_copyback(static_cast<struct uio*>(crp->crp_buf), crd->crd_inject, len, macbuf);
            break;
        }
    }
    explicit_memset(resbuf, 0, HIFN_MAX_RESULT);

    // The maps go before the old chain, since the source map still refers to its memory.
    release_maps(sc, cmd);
    if (old != nullptr) m_freem(old);
    free_command(cmd);
    crypto_done(crp);
}

// Salvages what the chip finished, fails the rest and resets the chip;
// sc_mtx held.
void hifn_abort(struct hifn_softc* sc) {
    // Walks the result ring from the oldest entry and completes each command in one of two ways.
    // When it returns the rings are empty and the chip is set up again.
    struct hifn_dma* dma = sc->sc_dma;
    int i = dma->resk, u = dma->resu;
    while (u != 0) {
        struct hifn_command* cmd = i != HIFN_D_RES_RSIZE ? dma->hifn_commands[i] : nullptr;
        if (i != HIFN_D_RES_RSIZE) dma->hifn_commands[i] = nullptr;
        if (cmd != nullptr) {
            struct cryptop* crp = cmd->crp;
            // A cleared valid bit means the result arrived before the trouble, so the request
            // completes normally.
            if (!desc_valid(sc, &dma->resr[i])) {
                dma_sync(sc, dma->result_bufs[i], HIFN_MAX_RESULT, BUS_DMASYNC_POSTREAD);
                hifn_callback(sc, cmd, dma->result_bufs[i]);
                hifnstats.hst_opackets++;
            } else {
                sync_maps(sc, cmd, false);
                struct mbuf* old = nullptr;
                if ((crp->crp_flags & CRYPTO_F_IMBUF) && cmd->src_m != cmd->dst_m) {
                    old = cmd->src_m;
                    // The source chain is about to be freed, so the request is pointed at the new
                    // chain first; otherwise crp_buf would name freed memory.
                    crp->crp_buf = cmd->dst_m;
                }
                crp->crp_etype = ENOMEM;
                release_maps(sc, cmd);
                if (old != nullptr) m_freem(old);
                free_command(cmd);
                crypto_done(crp);
            }
        }
        if (i != HIFN_D_RES_RSIZE) u--;
        if (++i == HIFN_D_RES_RSIZE + 1) i = 0;
    }
    dma->resk = i;
    dma->resu = u;

    // The reset loses the keys held on the chip. Going back to the used state makes the next
    // request of each session send its key again. Free sessions stay free.
    for (int s = 0; s < sc->sc_maxses; s++)
        if (sc->sc_sessions[s].hs_state == HS_STATE_KEY) sc->sc_sessions[s].hs_state = HS_STATE_USED;

    hifn_reset_board(sc, 1);
    hifn_init_dma(sc);
    hifn_init_pci_registers(sc);
}

bool is_hash(int alg) {
    return alg == CRYPTO_MD5 || alg == CRYPTO_SHA1 || alg == CRYPTO_MD5_HMAC_96 || alg == CRYPTO_SHA1_HMAC_96;
}
bool is_cipher(int alg) {
    return alg == CRYPTO_DES_CBC || alg == CRYPTO_3DES_CBC || alg == CRYPTO_AES_CBC || alg == CRYPTO_ARC4;
}
bool is_hmac(int alg) { return alg == CRYPTO_MD5_HMAC_96 || alg == CRYPTO_SHA1_HMAC_96; }

// The length is compared with total - off rather than adding off and len, so large values cannot
// overflow. With a total of 100, offset 90 allows a length of up to 10, and offset 100 only 0.
bool range_fits(long off, long len, long total) { return off >= 0 && len >= 0 && off <= total && len <= total - off; }

// Whether a descriptor's regions lie in the buffer of total bytes: what
// the chip processes, the IV the driver reads or writes at the inject
// offset (and the last block it keeps as the next IV, so a block cipher
// covers whole blocks, at least one), the MAC it writes there.
bool desc_fits(const struct cryptop* crp, const struct cryptodesc* crd, long total, bool cipher) {
    if (!range_fits(crd->crd_skip, crd->crd_len, total)) return false;
    // 0x3ffff is 18 bits, all that a command can express: 16 in the count and 2 in the mask word.
    if (crd->crd_len > 0x3ffff) return false;
    if (cipher) {
        if (crd->crd_alg == CRYPTO_ARC4) return true;
        const int ivlen = crd->crd_alg == CRYPTO_AES_CBC ? HIFN_AES_IV_LENGTH : HIFN_IV_LENGTH;
        const int block = crd->crd_alg == CRYPTO_AES_CBC ? 16 : 8;
        if (crd->crd_len == 0 || crd->crd_len % block != 0) return false;
        // When encrypting, the driver writes the IV into the buffer unless it is already present;
        // when decrypting, it reads the IV from there unless one was given explicitly. Only in
        // these cases does the inject offset have to fit.
        const bool touches_buffer = (crd->crd_flags & CRD_F_ENCRYPT) ? !(crd->crd_flags & CRD_F_IV_PRESENT)
                                                                    : !(crd->crd_flags & CRD_F_IV_EXPLICIT);
        return !touches_buffer || range_fits(crd->crd_inject, ivlen, total);
    }
    const int maclen = crd->crd_alg == CRYPTO_MD5 ? 16 : crd->crd_alg == CRYPTO_SHA1 ? 20 : 12;
    // A uio request with its own MAC buffer never uses the inject offset, so there is nothing to
    // check.
    if ((crp->crp_flags & CRYPTO_F_IOV) && crp->crp_mac != nullptr) return true;
    return range_fits(crd->crd_inject, maclen, total);
}

// What the key fields can carry: an HMAC key fills at most the 64-byte MAC
// key field; the ARC4 expansion needs at least one byte.
bool key_fits(int alg, int klen_bits, const void* key) {
    if (klen_bits < 0) return false;
    // Lengths arrive in bits and are cut down to bytes: 512 bits just fill a 64-byte field. An
    // HMAC without a key is accepted, a key length without a pointer is not. hifn_newsession and
    // hifn_process both apply these limits.
    if (is_hmac(alg)) return klen_bits / 8 <= HIFN_MAC_KEY_LENGTH && (klen_bits == 0 || key != nullptr);
    if (alg == CRYPTO_ARC4) return klen_bits / 8 >= 1 && key != nullptr;
    if (is_cipher(alg)) return key != nullptr || klen_bits == 0;
    return true;
}

}  // namespace

extern "C" {

int hifn_newsession(void* arg, uint32_t* sidp, struct cryptoinit* cri) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    if (sidp == nullptr || cri == nullptr || sc == nullptr) return EINVAL;

    mutex_spin_enter(&sc->sc_mtx);
    int session = -1;
    // Takes the lowest free slot. The lock is held until the slot is marked used, so two callers
    // cannot get the same one.
    for (int i = 0; i < sc->sc_maxses; i++)
        if (sc->sc_sessions[i].hs_state == HS_STATE_FREE) {
            session = i;
            break;
        }
    if (session == -1) {
        mutex_spin_exit(&sc->sc_mtx);
        return ENOMEM;
    }
    bool mac = false, cry = false;
    uint8_t iv[HIFN_MAX_IV_LENGTH];
    int ivlen = 0;
    for (struct cryptoinit* c = cri; c != nullptr; c = c->cri_next) {
        if (is_hash(c->cri_alg)) {
            // One hash and one cipher is the most a session can have; a second of either kind is
            // refused, and so is an unknown algorithm.
            if (mac) goto einval;
            mac = true;
        } else if (is_cipher(c->cri_alg)) {
            if (cry) goto einval;
            cry = true;
            // Block ciphers start with a random IV, which hifn_process uses until the first
            // encryption leaves its last block here. ARC4 has no IV.
            if (c->cri_alg != CRYPTO_ARC4) {
                ivlen = c->cri_alg == CRYPTO_AES_CBC ? HIFN_AES_IV_LENGTH : HIFN_IV_LENGTH;
                (void)cprng_fast(iv, static_cast<size_t>(ivlen));
            }
        } else {
            goto einval;
        }
        if (!key_fits(c->cri_alg, c->cri_klen, c->cri_key)) goto einval;
    }
    if (!mac && !cry) goto einval;
    {
        struct hifn_session* ses = &sc->sc_sessions[session];
        // The slot is touched only after the whole list has been accepted, so a refused call
        // leaves it free.
        explicit_memset(ses, 0, sizeof *ses);
        if (ivlen) memcpy(ses->hs_iv, iv, static_cast<size_t>(ivlen));
        ses->hs_state = HS_STATE_USED;
    }
    explicit_memset(iv, 0, sizeof iv);
    *sidp = static_cast<uint32_t>(HIFN_SID(device_unit(sc->sc_dv), session));
    mutex_spin_exit(&sc->sc_mtx);
    return 0;

einval:
    explicit_memset(iv, 0, sizeof iv);
    mutex_spin_exit(&sc->sc_mtx);
    return EINVAL;
}

int hifn_freesession(void* arg, uint64_t tid) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    if (sc == nullptr) return EINVAL;
    const int session = static_cast<int>(HIFN_SESSION(static_cast<uint32_t>(tid)));
    mutex_spin_enter(&sc->sc_mtx);
    // The session number comes from the caller's ID and is checked against the table before use.
    // Clearing the record is meant to leave it in the free state that hifn_newsession searches
    // for, and it wipes the saved IV too.
    if (session >= sc->sc_maxses) {
        mutex_spin_exit(&sc->sc_mtx);
        return EINVAL;
    }
    explicit_memset(&sc->sc_sessions[session], 0, sizeof sc->sc_sessions[session]);
    mutex_spin_exit(&sc->sc_mtx);
    return 0;
}

int hifn_process(void* arg, struct cryptop* crp, int) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    // Without a request or a callback there is nobody to report to, so this error alone is
    // returned directly. Later failures go into crp_etype and through crypto_done, with 0
    // returned.
    if (crp == nullptr || crp->crp_callback == nullptr) {
        hifnstats.hst_invalid++;
        return EINVAL;
    }
    int err = 0;
    struct hifn_command* cmd = nullptr;
    struct cryptodesc* crd1 = nullptr;
    struct cryptodesc* crd2 = nullptr;
    struct cryptodesc* maccrd = nullptr;
    struct cryptodesc* enccrd = nullptr;
    const int session = static_cast<int>(HIFN_SESSION(static_cast<uint32_t>(crp->crp_sid)));
    if (sc == nullptr) {
        crp->crp_etype = EINVAL;
        crypto_done(crp);
        return 0;
    }

    mutex_spin_enter(&sc->sc_mtx);
    if (session >= sc->sc_maxses) {
        err = EINVAL;
        goto errout;
    }
    // The allocation must not sleep, as the spin mutex is held. The zeroed memory matters: masks,
    // sloplen and the map pointers are expected to start at 0.
    cmd = static_cast<struct hifn_command*>(kmem_zalloc(sizeof *cmd, KM_NONBLOCK));
    if (cmd == nullptr) {
        hifnstats.hst_nomem++;
        err = ENOMEM;
        goto errout;
    }
    if (crp->crp_flags & CRYPTO_F_IMBUF) {
        cmd->src_m = static_cast<struct mbuf*>(crp->crp_buf);
        cmd->dst_m = cmd->src_m;
    } else if (crp->crp_flags & CRYPTO_F_IOV) {
        cmd->src_io = static_cast<struct uio*>(crp->crp_buf);
        cmd->dst_io = cmd->src_io;
    } else {
        err = EINVAL;
        goto errout;
    }

    crd1 = crp->crp_desc;
    if (crd1 == nullptr) {
        err = EINVAL;
        goto errout;
    }
    crd2 = crd1->crd_next;
    // A single descriptor is either a hash or a cipher. With two, the order has to fit the
    // direction: cipher then hash for encryption, hash then cipher for decryption, so that the MAC
    // covers the ciphertext either way.
    if (crd2 == nullptr) {
        if (is_hash(crd1->crd_alg)) {
            maccrd = crd1;
            cmd->base_masks = HIFN_BASE_CMD_MAC;
        } else if (is_cipher(crd1->crd_alg)) {
            enccrd = crd1;
            cmd->base_masks = HIFN_BASE_CMD_CRYPT;
            if (!(crd1->crd_flags & CRD_F_ENCRYPT)) cmd->base_masks |= HIFN_BASE_CMD_DECODE;
        } else {
            err = EINVAL;
            goto errout;
        }
    } else {
        if (crd2->crd_next != nullptr) {
            err = EINVAL;
            goto errout;
        }
        if (is_hash(crd1->crd_alg) && is_cipher(crd2->crd_alg) && !(crd2->crd_flags & CRD_F_ENCRYPT)) {
            cmd->base_masks = HIFN_BASE_CMD_DECODE;
            maccrd = crd1;
            enccrd = crd2;
        } else if (is_cipher(crd1->crd_alg) && (crd1->crd_flags & CRD_F_ENCRYPT) && is_hash(crd2->crd_alg)) {
            enccrd = crd1;
            maccrd = crd2;
        } else {
            // The MAC may only come first when decrypting.
            err = EINVAL;
            goto errout;
        }
        cmd->base_masks |= HIFN_BASE_CMD_MAC | HIFN_BASE_CMD_CRYPT;
    }

    {
        // Nothing the chip or the copies below would reach lies outside
        // the buffer.
        const long total = static_cast<long>(buffer_len(cmd));
        // Checked before any IV is copied into or out of the buffer. An empty buffer is refused
        // even if the regions would fit in it.
        if ((enccrd != nullptr && !desc_fits(crp, enccrd, total, true)) ||
            (maccrd != nullptr && !desc_fits(crp, maccrd, total, false)) || total == 0) {
            err = EINVAL;
            goto errout;
        }
    }

    if (enccrd != nullptr) {
        struct hifn_session* ses = &sc->sc_sessions[session];
        cmd->enccrd = enccrd;
        cmd->cry_masks = 0;
        if (!key_fits(enccrd->crd_alg, enccrd->crd_klen, enccrd->crd_key)) {
            err = EINVAL;
            goto errout;
        }
        switch (enccrd->crd_alg) {
        case CRYPTO_ARC4:
            cmd->cry_masks |= HIFN_CRYPT_CMD_ALG_RC4;
            // The cipher state on the chip runs on from request to request. A change between
            // encrypting and decrypting therefore forces the key to be loaded anew, which starts
            // the stream afresh.
            if ((enccrd->crd_flags & CRD_F_ENCRYPT) != ses->hs_prev_op) ses->hs_state = HS_STATE_USED;
            break;
        case CRYPTO_DES_CBC:
            cmd->cry_masks |= HIFN_CRYPT_CMD_ALG_DES | HIFN_CRYPT_CMD_MODE_CBC | HIFN_CRYPT_CMD_NEW_IV;
            break;
        case CRYPTO_3DES_CBC:
            cmd->cry_masks |= HIFN_CRYPT_CMD_ALG_3DES | HIFN_CRYPT_CMD_MODE_CBC | HIFN_CRYPT_CMD_NEW_IV;
            break;
        case CRYPTO_AES_CBC:
            cmd->cry_masks |= HIFN_CRYPT_CMD_ALG_AES | HIFN_CRYPT_CMD_MODE_CBC | HIFN_CRYPT_CMD_NEW_IV;
            break;
        default:
            err = EINVAL;
            goto errout;
        }
        if (enccrd->crd_alg != CRYPTO_ARC4) {
            const int ivlen = enccrd->crd_alg == CRYPTO_AES_CBC ? HIFN_AES_IV_LENGTH : HIFN_IV_LENGTH;
            cmd->ivlen = ivlen;
            if (enccrd->crd_flags & CRD_F_ENCRYPT) {
                // An explicit IV wins; otherwise the session's saved one is used, which is random
                // at first and later the last block of an earlier encryption.
                if (enccrd->crd_flags & CRD_F_IV_EXPLICIT)
                    memcpy(cmd->iv, enccrd->crd_iv, static_cast<size_t>(ivlen));
                else
                    memcpy(cmd->iv, ses->hs_iv, static_cast<size_t>(ivlen));
                // The receiver needs the IV, so it is written into the buffer unless the caller
                // says it is already there.
                if (!(enccrd->crd_flags & CRD_F_IV_PRESENT)) {
                    if (crp->crp_flags & CRYPTO_F_IMBUF)
                        m_copyback(cmd->src_m, enccrd->crd_inject, ivlen, cmd->iv);
                    else
                        cuio_copyback(cmd->src_io, enccrd->crd_inject, ivlen, cmd->iv);
                }
            } else {
                if (enccrd->crd_flags & CRD_F_IV_EXPLICIT)
                    memcpy(cmd->iv, enccrd->crd_iv, static_cast<size_t>(ivlen));
                else if (crp->crp_flags & CRYPTO_F_IMBUF)
                    m_copydata(cmd->src_m, enccrd->crd_inject, ivlen, cmd->iv);
                else
                    cuio_copydata(cmd->src_io, enccrd->crd_inject, ivlen, cmd->iv);
            }
        }
        cmd->ck = static_cast<const uint8_t*>(enccrd->crd_key);
        cmd->cklen = enccrd->crd_klen / 8;
        if (enccrd->crd_alg == CRYPTO_AES_CBC) {
            // A length of 16 bytes needs no extra bits; 24 and 32 add their size code. Anything
            // else is refused, because hifn_write_command copies exactly cklen bytes.
            switch (cmd->cklen) {
            case 16: break;
            case 24: cmd->cry_masks |= HIFN_CRYPT_CMD_KSZ_192; break;
            case 32: cmd->cry_masks |= HIFN_CRYPT_CMD_KSZ_256; break;
            default:
                err = EINVAL;
                goto errout;
            }
        }
        // The key is sent only while the session is in the used state. Afterwards the chip has it
        // in the session's context, and the key in a later request is checked but not sent.
        if (ses->hs_state == HS_STATE_USED) cmd->cry_masks |= HIFN_CRYPT_CMD_NEW_KEY;
    }

    if (maccrd != nullptr) {
        cmd->maccrd = maccrd;
        cmd->mac_masks = HIFN_MAC_CMD_RESULT | HIFN_MAC_CMD_POS_IPSEC;
        switch (maccrd->crd_alg) {
        case CRYPTO_MD5: cmd->mac_masks |= HIFN_MAC_CMD_ALG_MD5 | HIFN_MAC_CMD_MODE_HASH; break;
        case CRYPTO_SHA1: cmd->mac_masks |= HIFN_MAC_CMD_MODE_HASH; break;
        case CRYPTO_MD5_HMAC_96: cmd->mac_masks |= HIFN_MAC_CMD_ALG_MD5 | HIFN_MAC_CMD_TRUNC; break;
        case CRYPTO_SHA1_HMAC_96: cmd->mac_masks |= HIFN_MAC_CMD_TRUNC; break;
        }
        if (is_hmac(maccrd->crd_alg)) {
            if (!key_fits(maccrd->crd_alg, maccrd->crd_klen, maccrd->crd_key)) {
                err = EINVAL;
                goto errout;
            }
            // The same state decides for the MAC key, so cipher and MAC key go out with the same
            // request. Padding with zeros to the full 64 bytes is also what HMAC prescribes for a
            // short key.
            if (sc->sc_sessions[session].hs_state == HS_STATE_USED) {
                cmd->mac_masks |= HIFN_MAC_CMD_NEW_KEY;
                const int klen = maccrd->crd_klen / 8;
                memcpy(cmd->mac, maccrd->crd_key, static_cast<size_t>(klen));
                memset(cmd->mac + klen, 0, static_cast<size_t>(HIFN_MAC_KEY_LENGTH - klen));
            }
        }
    }

    cmd->crp = crp;
    cmd->session_num = static_cast<uint16_t>(session);
    cmd->softc = sc;

    err = hifn_crypto(sc, cmd, crp);
    if (err != 0) goto errout;
    // The session changes only once the request is on the rings. If hifn_crypto fails, the state
    // stays as it was and the next request sends the keys again.
    if (enccrd != nullptr) sc->sc_sessions[session].hs_prev_op = enccrd->crd_flags & CRD_F_ENCRYPT;
    if (sc->sc_sessions[session].hs_state == HS_STATE_USED) sc->sc_sessions[session].hs_state = HS_STATE_KEY;
    mutex_spin_exit(&sc->sc_mtx);
    return 0;

errout:
    // hifn_crypto has already released maps and any new chain by the time it fails, so only the
    // command itself is left. The lock is dropped before crypto_done.
    if (cmd != nullptr) free_command(cmd);
    if (err == EINVAL)
        hifnstats.hst_invalid++;
    else
        hifnstats.hst_nomem++;
    crp->crp_etype = err;
    mutex_spin_exit(&sc->sc_mtx);
    crypto_done(crp);
    return 0;
}

int hifn_intr(void* arg) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    struct hifn_dma* dma = sc->sc_dma;

    const uint32_t dmacsr = READ_REG_1(sc, HIFN_1_DMA_CSR);
    mutex_spin_enter(&sc->sc_mtx);
    // None of the enabled causes is set, so the interrupt came from another device on the line,
    // and 0 says so.
    if ((dmacsr & sc->sc_dmaier) == 0) {
        mutex_spin_exit(&sc->sc_mtx);
        return 0;
    }
    // The causes are acknowledged before the rings are walked. A request that finishes during the
    // walk then raises a new interrupt instead of being missed.
    WRITE_REG_1(sc, HIFN_1_DMA_CSR, dmacsr & sc->sc_dmaier);

    if (dmacsr & HIFN_DMACSR_ENGINE) WRITE_REG_0(sc, HIFN_0_PUISR, READ_REG_0(sc, HIFN_0_PUISR));
    if ((sc->sc_flags & HIFN_HAS_PUBLIC) && (dmacsr & HIFN_DMACSR_PUBDONE))
        WRITE_REG_1(sc, HIFN_1_PUB_STATUS, READ_REG_1(sc, HIFN_1_PUB_STATUS) | HIFN_PUBSTS_DONE);

    const uint32_t restart = dmacsr & (HIFN_DMACSR_R_OVER | HIFN_DMACSR_D_OVER);
    if (restart) printf("%s: overrun %x\n", device_xname(sc->sc_dv), static_cast<unsigned>(dmacsr));
    if (sc->sc_flags & HIFN_IS_7811) {
        if (dmacsr & HIFN_DMACSR_ILLR) printf("%s: illegal read\n", device_xname(sc->sc_dv));
        if (dmacsr & HIFN_DMACSR_ILLW) printf("%s: illegal write\n", device_xname(sc->sc_dv));
    }

    const uint32_t aborts =
        dmacsr & (HIFN_DMACSR_C_ABORT | HIFN_DMACSR_S_ABORT | HIFN_DMACSR_D_ABORT | HIFN_DMACSR_R_ABORT);
    // The abort path empties and rebuilds the rings by itself, so the walks below are skipped.
    if (aborts) {
        printf("%s: abort, resetting.\n", device_xname(sc->sc_dv));
        hifnstats.hst_abort++;
        hifn_abort(sc);
        mutex_spin_exit(&sc->sc_mtx);
        return 1;
    }

    if ((dmacsr & HIFN_DMACSR_C_WAIT) && dma->resu == 0) {
        // Nothing outstanding: no need to hear that the chip waits.
        sc->sc_dmaier &= ~HIFN_DMACSR_C_WAIT;
        WRITE_REG_1(sc, HIFN_1_DMA_IER, sc->sc_dmaier);
    }

    {
        int i = dma->resk, u = dma->resu;
        while (u != 0) {
            // Results come back in ring order, so the first descriptor still valid ends the walk.
            // A jump slot that the chip has not passed yet ends it too.
            if (desc_valid(sc, &dma->resr[i])) break;
            if (i != HIFN_D_RES_RSIZE) {
                dma_sync(sc, dma->result_bufs[i], HIFN_MAX_RESULT, BUS_DMASYNC_POSTREAD);
                struct hifn_command* cmd = dma->hifn_commands[i];
                dma->hifn_commands[i] = nullptr;
                u--;
                // The slot is given up and the counters stored before the callback runs, so the
                // ring is consistent when the request is handed back. If i is the last real slot,
                // resk points at the jump slot, which the next step passes over.
                dma->resk = i + 1;
                dma->resu = u;
                if (cmd != nullptr) {
                    hifn_callback(sc, cmd, dma->result_bufs[i]);
                    hifnstats.hst_opackets++;
                }
            }
            if (++i == HIFN_D_RES_RSIZE + 1) i = 0;
        }
        dma->resk = i;
        dma->resu = u;
    }
    {
        int i = dma->srck, u = dma->srcu;
        while (u != 0) {
            // Sources are counted by segment, not by request, so a request may be retired in parts
            // over several interrupts. Nothing else needs doing, since the maps belong to
            // hifn_callback.
            if (desc_valid(sc, &dma->srcr[i])) break;
            if (i != HIFN_D_SRC_RSIZE) u--;
            if (++i == HIFN_D_SRC_RSIZE + 1) i = 0;
        }
        dma->srck = i;
        dma->srcu = u;
    }
    {
        int i = dma->cmdk, u = dma->cmdu;
        while (u != 0) {
            if (desc_valid(sc, &dma->cmdr[i])) break;
            if (i != HIFN_D_CMD_RSIZE) {
                u--;
                dma_sync(sc, dma->command_bufs[i], HIFN_MAX_COMMAND, BUS_DMASYNC_POSTWRITE);
                // The command held keys: none stays in the area once done.
                explicit_memset(dma->command_bufs[i], 0, HIFN_MAX_COMMAND);
            }
            if (++i == HIFN_D_CMD_RSIZE + 1) i = 0;
        }
        dma->cmdk = i;
        dma->cmdu = u;
    }
    mutex_spin_exit(&sc->sc_mtx);
    return 1;
}

void hifn_tick(void* arg) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    mutex_spin_enter(&sc->sc_mtx);
    // The counter drops by one each second and the idle test runs in the same tick in which it
    // reaches 0. From then on the test repeats each second until a new request sets it to 5.
    if (sc->sc_active > 0) {
        sc->sc_active--;
    }
    if (sc->sc_active == 0) {
        struct hifn_dma* dma = sc->sc_dma;
        uint32_t r = 0, leds = 0;
        // A ring is switched off only when no slot is in use, and its flag is cleared with it so
        // that enable_ring turns it on again. Rings still in use are left for a later tick.
        if (dma->cmdu == 0 && sc->sc_c_busy) {
            sc->sc_c_busy = 0;
            r |= HIFN_DMACSR_C_CTRL_DIS;
            leds |= HIFN_MIPSRST_LED0;
        }
        if (dma->srcu == 0 && sc->sc_s_busy) {
            sc->sc_s_busy = 0;
            r |= HIFN_DMACSR_S_CTRL_DIS;
            leds |= HIFN_MIPSRST_LED1;
        }
        if (dma->dstu == 0 && sc->sc_d_busy) {
            sc->sc_d_busy = 0;
            r |= HIFN_DMACSR_D_CTRL_DIS;
        }
        if (dma->resu == 0 && sc->sc_r_busy) {
            sc->sc_r_busy = 0;
            r |= HIFN_DMACSR_R_CTRL_DIS;
            leds |= HIFN_MIPSRST_LED2;
        }
        if (leds != 0 && (sc->sc_flags & HIFN_HAS_LEDS))
            WRITE_REG_1(sc, HIFN_1_7811_MIPSRST, READ_REG_1(sc, HIFN_1_7811_MIPSRST) & ~leds);
        // The disable bits of all idle rings are collected and written at once; with none there is
        // no write.
        if (r) WRITE_REG_1(sc, HIFN_1_DMA_CSR, r);
    }
    mutex_spin_exit(&sc->sc_mtx);
    callout_reset(&sc->sc_tickto, hz, hifn_tick, sc);
}

void hifn_rng(void* arg) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    mutex_spin_enter(&sc->sc_mtx);
    hifn_rng_locked(sc);
    mutex_spin_exit(&sc->sc_mtx);
}

// The entropy pool asks (with its lock held): note the demand, poll soon.
void hifn_rng_get(size_t bytes, void* arg) {
    auto* sc = static_cast<struct hifn_softc*>(arg);
    mutex_spin_enter(&sc->sc_mtx);
    // The cap keeps the arithmetic in hifn_rng_locked within an int: 0x100000 * 8 is 0x800000. A
    // new demand replaces the old one rather than adding to it.
    sc->sc_rng_need = static_cast<int>(bytes > 0x100000 ? 0x100000 : bytes);
    // The generator is read from the callout and not here, because hifn_rng_locked calls back into
    // the pool, whose lock is held now.
    callout_reset(&sc->sc_rngto, 0, hifn_rng, sc);
    mutex_spin_exit(&sc->sc_mtx);
}

}  // extern "C"

// ---- Autoconfiguration.

namespace {

int hifn_probe(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    return hifn_lookup(pa->pai_id) != nullptr ? 1 : 0;
}

void release_dma_area(struct hifn_softc* sc, int stage) {
    // Each stage includes the ones below it, so the steps are undone from the given stage
    // downwards. Stage 2, for instance, unmaps and frees the memory but has no DMA map to destroy.
    if (stage >= 4) bus_dmamap_unload(sc->sc_dmat, sc->sc_dmamap);
    if (stage >= 3) bus_dmamap_destroy(sc->sc_dmat, sc->sc_dmamap);
    if (stage >= 2) bus_dmamem_unmap(sc->sc_dmat, sc->sc_dma, sizeof *sc->sc_dma);
    if (stage >= 1) bus_dmamem_free(sc->sc_dmat, sc->sc_dmasegs, 1);
    sc->sc_dma = nullptr;
}

void hifn_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct hifn_softc*>(device_private(self));
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_handle pc = pa->pai_pc;

    const hifn_product* hp = hifn_lookup(pa->pai_id);
    if (hp == nullptr) panic("hifn_attach: impossible");
    pci_aprint_devinfo_fancy(pa, "Crypto processor", hp->name, 1);

    sc->sc_dv = self;
    sc->sc_pci_pc = pc;
    sc->sc_pci_tag = pa->pai_tag;
    sc->sc_flags = hp->flags;
    // Both -1 values mean "none yet": no earlier register write and no crypto driver ID. The first
    // must be set before any register access.
    sc->sc_waw_lastgroup = -1;
    sc->sc_cid = -1;

    // The chip fetches descriptors and data by itself, which needs bus mastering; the other
    // command bits are kept.
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    if (pci_mapreg_map(pa, HIFN_BAR0, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_st0, &sc->sc_sh0,
                       nullptr, &sc->sc_iosz0) != 0) {
        aprint_error_dev(self, "can't map mem space %d\n", 0);
        return;
    }
    if (pci_mapreg_map(pa, HIFN_BAR1, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_st1, &sc->sc_sh1,
                       nullptr, &sc->sc_iosz1) != 0) {
        aprint_error_dev(self, "can't find mem space %d\n", 1);
        bus_space_unmap(sc->sc_st0, sc->sc_sh0, sc->sc_iosz0);
        return;
    }
    clear_retry_timeouts(sc);

    sc->sc_dmat = pa->pai_dmat;
    // stage records how far the DMA area has come and is raised after each step that succeeds, so
    // that fail_dma undoes just that much.
    int rseg = 0, stage = 0;
    void* kva = nullptr;
    char intrbuf[64];
    const char* intrstr = nullptr;
    pci_intr_handle_t ih;
    int ena;
    const char* capability;
    if (bus_dmamem_alloc(sc->sc_dmat, sizeof(struct hifn_dma), PAGE_SIZE, 0, sc->sc_dmasegs, 1, &rseg,
                         BUS_DMA_NOWAIT) != 0) {
        aprint_error_dev(self, "can't alloc DMA buffer\n");
        goto fail_io;
    }
    stage = 1;
    if (bus_dmamem_map(sc->sc_dmat, sc->sc_dmasegs, rseg, sizeof(struct hifn_dma), &kva,
                       BUS_DMA_NOWAIT | BUS_DMA_COHERENT) != 0) {
        aprint_error_dev(self, "can't map DMA buffers (%lu bytes)\n", static_cast<u_long>(sizeof(struct hifn_dma)));
        goto fail_dma;
    }
    sc->sc_dma = static_cast<struct hifn_dma*>(kva);
    stage = 2;
    if (bus_dmamap_create(sc->sc_dmat, sizeof(struct hifn_dma), 1, sizeof(struct hifn_dma), 0, BUS_DMA_NOWAIT,
                          &sc->sc_dmamap) != 0) {
        aprint_error_dev(self, "can't create DMA map\n");
        goto fail_dma;
    }
    stage = 3;
    if (bus_dmamap_load(sc->sc_dmat, sc->sc_dmamap, kva, sizeof(struct hifn_dma), nullptr, BUS_DMA_NOWAIT) != 0) {
        aprint_error_dev(self, "can't load DMA map\n");
        goto fail_dma;
    }
    stage = 4;
    memset(sc->sc_dma, 0, sizeof *sc->sc_dma);
    // The lock exists before anything can reach the chip's routines.
    mutex_init(&sc->sc_mtx, MUTEX_SPIN, SPL_VM);

    // The area is mapped and its lock exists by now, and both are needed: the reset clears the
    // area through sc_dma.
    hifn_reset_board(sc, 0);

    ena = hifn_enable_level(sc);
    switch (ena) {
    case HIFN_PUSTAT_ENA_2: capability = (sc->sc_flags & HIFN_HAS_AES) ? "3DES/AES" : "3DES"; break;
    case HIFN_PUSTAT_ENA_1: capability = "DES"; break;
    case HIFN_PUSTAT_ENA_0: capability = "LZS-only (no encr/auth)"; break;
    default: capability = "disabled"; break;
    }

    hifn_reset_puc(sc);
    // The ring pointers must be written before the registers tell the chip where the rings are.
    // The RAM tests that follow go through these rings.
    hifn_init_dma(sc);
    hifn_init_pci_registers(sc);

    // The 7956 kind is taken as DRAM without a test. For the others hifn_ramtype decides, and the
    // size is then found by writing to SRAM or by reading the DRAM configuration.
    if (sc->sc_flags & HIFN_IS_7956)
        sc->sc_drammodel = 1;
    else if (hifn_ramtype(sc) != 0)
        goto fail_mem;
    if (sc->sc_drammodel == 0) {
        if (hifn_sramsize(sc) != 0) goto fail_mem;
    } else {
        hifn_dramsize(sc);
    }
    // Revision 0x61 of this one product counts for half the RAM found. The halving must come
    // before hifn_sessions, which works out the number of sessions from it.
    if (PCI_VENDOR(pa->pai_id) == kNetsecVendor && PCI_PRODUCT(pa->pai_id) == kNetsecProduct &&
        PCI_REVISION(pa->pai_class) == 0x61)
        sc->sc_ramsize >>= 1;

    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        goto fail_mem;
    }
    intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    // Established only after the RAM tests, which poll for their results, and once the rings and
    // lock that hifn_intr uses are ready.
    sc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, hifn_intr, sc);
    if (sc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        goto fail_mem;
    }

    hifn_sessions(sc);
    if (sc->sc_ramsize >= 1024 * 1024)
        aprint_normal_dev(self, "%s, %d%cB %cRAM, interrupting at %s\n", capability, sc->sc_ramsize / (1024 * 1024),
                          'M', sc->sc_drammodel ? 'D' : 'S', intrstr != nullptr ? intrstr : "?");
    else
        aprint_normal_dev(self, "%s, %d%cB %cRAM, interrupting at %s\n", capability, sc->sc_ramsize / 1024, 'K',
                          sc->sc_drammodel ? 'D' : 'S', intrstr != nullptr ? intrstr : "?");

    // A negative ID means the framework has no room. The interrupt is taken down here, as the
    // shared failure labels do not do it.
    sc->sc_cid = crypto_get_driverid(0);
    if (sc->sc_cid < 0) {
        aprint_error_dev(self, "couldn't get crypto driver id\n");
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        goto fail_mem;
    }

    WRITE_REG_0(sc, HIFN_0_PUCNFG, READ_REG_0(sc, HIFN_0_PUCNFG) | HIFN_PUCNFG_CHIPID);
    ena = static_cast<int>((READ_REG_0(sc, HIFN_0_PUSTAT) & HIFN_PUSTAT_CHIPENA_MASK) >> 8);
    switch (ena) {
    case HIFN_PUSTAT_ENA_2:
        (void)crypto_register(static_cast<uint32_t>(sc->sc_cid), CRYPTO_3DES_CBC, 0, 0, hifn_newsession,
                              hifn_freesession, hifn_process, sc);
        (void)crypto_register(static_cast<uint32_t>(sc->sc_cid), CRYPTO_ARC4, 0, 0, hifn_newsession,
                              hifn_freesession, hifn_process, sc);
        if (sc->sc_flags & HIFN_HAS_AES)
            (void)crypto_register(static_cast<uint32_t>(sc->sc_cid), CRYPTO_AES_CBC, 0, 0, hifn_newsession,
                                  hifn_freesession, hifn_process, sc);
        // The higher level includes the lower: a chip that does 3DES and ARC4 also registers DES
        // and the hashes. At other levels nothing is registered, though the device stays attached.
        [[fallthrough]];
    case HIFN_PUSTAT_ENA_1:
        static constexpr int kDesClass[] = {CRYPTO_MD5, CRYPTO_SHA1, CRYPTO_MD5_HMAC_96, CRYPTO_SHA1_HMAC_96,
                                            CRYPTO_DES_CBC};
        for (int alg : kDesClass)
            (void)crypto_register(static_cast<uint32_t>(sc->sc_cid), alg, 0, 0, hifn_newsession, hifn_freesession,
                                  hifn_process, sc);
        break;
    default:
        break;
    }

    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, 0, sc->sc_dmamap->dm_mapsize,
                    BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    if (sc->sc_flags & (HIFN_HAS_PUBLIC | HIFN_HAS_RNG)) {
        bool ok = true;
        if (!(sc->sc_flags & HIFN_IS_7811)) {
            WRITE_REG_1(sc, HIFN_1_PUB_RESET, READ_REG_1(sc, HIFN_1_PUB_RESET) | HIFN_PUBRST_RESET);
            int i;
            // Up to 100 polls of a millisecond for the reset bit to clear. On failure neither the
            // random-number source nor the public-key interrupt is set up, but the ciphers and
            // hashes stay.
            for (i = 0; i < 100; i++) {
                delay(1000);
                if (!(READ_REG_1(sc, HIFN_1_PUB_RESET) & HIFN_PUBRST_RESET)) break;
            }
            if (i == 100) {
                printf("%s: public key init failed\n", device_xname(self));
                ok = false;
            }
        }
        if (ok && (sc->sc_flags & HIFN_HAS_RNG)) {
            if (sc->sc_flags & HIFN_IS_7811) {
                uint32_t r = READ_REG_1(sc, HIFN_1_7811_RNGENA);
                // A generator that is already running is switched off before its configuration is
                // written, and on again afterwards.
                if (r & HIFN_7811_RNGENA_ENA) {
                    r &= ~HIFN_7811_RNGENA_ENA;
                    WRITE_REG_1(sc, HIFN_1_7811_RNGENA, r);
                }
                WRITE_REG_1(sc, HIFN_1_7811_RNGCFG, HIFN_7811_RNGCFG_DEFL);
                r |= HIFN_7811_RNGENA_ENA;
                WRITE_REG_1(sc, HIFN_1_7811_RNGENA, r);
            } else {
                WRITE_REG_1(sc, HIFN_1_RNG_CONFIG, READ_REG_1(sc, HIFN_1_RNG_CONFIG) | HIFN_RNGCFG_ENA);
            }
            delay(4000);
            sc->sc_rnd_source.get = hifn_rng_get;
            sc->sc_rnd_source.getarg = sc;
            rnd_attach_source(&sc->sc_rnd_source, device_xname(self), RND_TYPE_RNG,
                              RND_FLAG_COLLECT_VALUE | RND_FLAG_HASCB);
            sc->sc_rng_attached = true;
            // Aims at a poll each 10 ms: 10 ticks at hz 1000 and 1 at hz 100. Below 100 the
            // division would give 0, so 1 is used.
            sc->sc_rnghz = hz >= 100 ? hz / 100 : 1;
            callout_init(&sc->sc_rngto, CALLOUT_MPSAFE);
        }
        if (ok && (sc->sc_flags & HIFN_HAS_PUBLIC)) {
            WRITE_REG_1(sc, HIFN_1_PUB_IEN, HIFN_PUBIEN_DONE);
            // The interrupt is live by now and hifn_intr changes sc_dmaier too, so the mask and
            // its register are updated under the lock.
            mutex_spin_enter(&sc->sc_mtx);
            sc->sc_dmaier |= HIFN_DMACSR_PUBDONE;
            WRITE_REG_1(sc, HIFN_1_DMA_IER, sc->sc_dmaier);
            mutex_spin_exit(&sc->sc_mtx);
        }
    }

    callout_init(&sc->sc_tickto, CALLOUT_MPSAFE);
    callout_reset(&sc->sc_tickto, hz, hifn_tick, sc);
    // Set last, so that hifn_detach does nothing for a device whose attach failed and has already
    // released its resources.
    sc->sc_attached = true;
    return;

fail_mem:
    mutex_destroy(&sc->sc_mtx);
fail_dma:
    release_dma_area(sc, stage);
    WRITE_REG_1(sc, HIFN_1_DMA_CNFG, HIFN_DMACNFG_RESET);
fail_io:
    bus_space_unmap(sc->sc_st0, sc->sc_sh0, sc->sc_iosz0);
    bus_space_unmap(sc->sc_st1, sc->sc_sh1, sc->sc_iosz1);
}

int hifn_detach(device_t self, int) {
    auto* sc = static_cast<struct hifn_softc*>(device_private(self));
    if (!sc->sc_attached) return 0;
    mutex_spin_enter(&sc->sc_mtx);
    // Outstanding requests are completed or failed first, so their callers hear of them. The
    // second reset stops the chip again, since hifn_abort leaves it set up for service.
    hifn_abort(sc);
    hifn_reset_board(sc, 1);
    mutex_spin_exit(&sc->sc_mtx);
    pci_intr_disestablish(sc->sc_pci_pc, sc->sc_ih);
    sc->sc_ih = nullptr;
    crypto_unregister_all(static_cast<uint32_t>(sc->sc_cid));
    if (sc->sc_rng_attached) rnd_detach_source(&sc->sc_rnd_source);
    callout_halt(&sc->sc_tickto, nullptr);
    if (sc->sc_rng_attached) callout_halt(&sc->sc_rngto, nullptr);
    // By now hifn_abort has released the maps of outstanding requests, some of them into this
    // cache; draining it any earlier would leave those behind.
    hifn_map_cache_drain(sc);
    // Attach finished all four stages, so the whole area is released.
    release_dma_area(sc, 4);
    bus_space_unmap(sc->sc_st0, sc->sc_sh0, sc->sc_iosz0);
    bus_space_unmap(sc->sc_st1, sc->sc_sh1, sc->sc_iosz1);
    mutex_destroy(&sc->sc_mtx);
    sc->sc_attached = false;
    return 0;
}

}  // namespace

extern "C" {

// With DEVF_PRIV_ALLOC the softc is allocated by the autoconfiguration code, so hifn_attach just
// fetches it with device_private.
struct cfattach hifn_ca = {
    "hifn", {nullptr, nullptr}, sizeof(struct hifn_softc), DEVF_PRIV_ALLOC, hifn_probe, hifn_attach,
    hifn_detach, nullptr, nullptr, nullptr,
};

int hifn_modcmd(modcmd_t cmd, void*) {
    // Loading and unloading succeed without doing anything here; other commands get ENOTTY.
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

extern const modinfo_t modinfo_hifn = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, hifn_modcmd, "hifn", "pci,opencrypto"};
