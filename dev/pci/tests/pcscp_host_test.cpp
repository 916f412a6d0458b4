// The Am53c974 front end's DMA engine over a register file: the MDL it
// builds for a buffer, the residual and the odd byte after a short read,
// DMA errors, and the bounded waits on an engine or FIFO that never settle.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/bus_funcs.h>

#include "dev/pci/pcscpvar.h"
#include "host_kernel.h"
#include "sys/cons.h"
#include "sys/systm.h"

namespace {

// Writes to core registers are only logged in core_writes and never change what a later read
// returns, so a test scripts the answers beforehand. The 32-bit engine registers differ only at
// 0x40, where the last value written is read back.
struct regfile {
    // Core registers as the chip answers them; a queue per register gives
    // successive reads (the last value repeats).
    std::deque<uint8_t> core[16];
    uint32_t dma_stat = 0;
    std::vector<std::pair<uint32_t, uint32_t>> dma_writes;  // (offset, value)
    std::vector<std::pair<unsigned, uint8_t>> core_writes;
    uint32_t dma_cmd = 0;
    int stat_reads = 0;

    // Picks out the values written to one offset in the order they were written, so back() is the
    // last one and comparing with a one-element vector also proves there was a single write.
    std::vector<uint32_t> dma_writes_to(uint32_t off) const {
        std::vector<uint32_t> v;
        for (auto& [o, x] : dma_writes)
            if (o == off) v.push_back(x);
        return v;
    }
};
// The bus hooks ignore the tag and handle they are given and find the registers through this
// pointer. SetUp points it at the fixture's r and TearDown clears it, so register access works
// only inside a running test.
regfile* chip;

uint8_t rd1(void*, bus_space_handle_t, bus_size_t o) {
    // Core registers lie four bytes apart, so offset 0x0c selects queue 3.
    std::deque<uint8_t>& q = chip->core[(o >> 2) & 15];
    // A register that no test has scripted reads as zero.
    if (q.empty()) return 0;
    const uint8_t v = q.front();
    // The last value is never popped. A queue of {2, 2, 1} reads 2, 2, 1, 1 and so on, and a queue
    // of one value models a register that is stuck.
    if (q.size() > 1) q.pop_front();
    return v;
}
void wr1(void*, bus_space_handle_t, bus_size_t o, uint8_t v) { chip->core_writes.emplace_back(unsigned(o >> 2), v); }
uint32_t rd4(void*, bus_space_handle_t, bus_size_t o) {
    // Reading the engine status does not clear or advance it: dma_stat stays as the test set it
    // however often the driver polls.
    if (o == 0x54) {
        chip->stat_reads++;
        return chip->dma_stat;
    }
    if (o == 0x40) return chip->dma_cmd;
    return 0;
}
void wr4(void*, bus_space_handle_t, bus_size_t o, uint32_t v) {
    chip->dma_writes.emplace_back(uint32_t(o), v);
    if (o == 0x40) chip->dma_cmd = v;
}

// Bus addresses are the low 32 bits of host addresses; loads cut at pages.
struct fake_map {
    struct arm32_bus_dmamap map;
    bus_dma_segment_t segs[32];
};
struct dma_log {
    int loads = 0, unloads = 0;
    std::vector<int> syncs;  // ops in order
    std::vector<int> load_flags;
} dmalog;

int map_create(bus_dma_tag_t, bus_size_t size, int nsegs, bus_size_t maxsegsz, bus_size_t boundary, int,
               bus_dmamap_t* mp) {
    auto* f = new fake_map{};
    f->map.map_size = size;
    f->map.map_segcnt = nsegs;
    f->map.map_maxmaxsegsz = maxsegsz;
    f->map.map_boundary = boundary;
    f->map.dm_segs = f->segs;
    *mp = &f->map;
    return 0;
}
void map_destroy(bus_dma_tag_t, bus_dmamap_t m) { delete reinterpret_cast<fake_map*>(m); }
// Cuts the buffer into one segment per page touched. 8192 bytes starting 0x234 (564) into a page
// become segments of 3532, 4096 and 564 bytes. A zero length succeeds with no segments.
int map_load(bus_dma_tag_t, bus_dmamap_t m, void* buf, bus_size_t len, struct proc*, int flags) {
    uintptr_t a = reinterpret_cast<uintptr_t>(buf);
    int n = 0;
    while (len > 0) {
        // Tested before the segment is stored, so a buffer needing more than map_segcnt pieces
        // fails without writing past the limit. The failed load is not counted in dmalog, and
        // dm_nsegs keeps its old value.
        if (n == m->map_segcnt) return EFBIG;
        const bus_size_t room = 4096 - (a & 4095);
        const bus_size_t l = len < room ? len : room;
        m->dm_segs[n].ds_addr = bus_addr_t(uint32_t(a));
        m->dm_segs[n].ds_len = l;
        n++;
        a += l;
        len -= l;
    }
    m->dm_nsegs = n;
    // By now len has counted down to zero, so the mapped size is worked out from how far a has
    // moved.
    m->dm_mapsize = bus_size_t(a - reinterpret_cast<uintptr_t>(buf));
    dmalog.loads++;
    dmalog.load_flags.push_back(flags);
    return 0;
}
void map_unload(bus_dma_tag_t, bus_dmamap_t m) {
    m->dm_nsegs = 0;
    m->dm_mapsize = 0;
    dmalog.unloads++;
}
// One hook serves both the pre and the post operations, so syncs holds them in a single sequence
// and their relative order can be checked.
void map_sync(bus_dma_tag_t, bus_dmamap_t, bus_addr_t, bus_size_t, int ops) { dmalog.syncs.push_back(ops); }

// Builds a softc by hand and calls pcscp_glue directly, with neither attach nor the
// chip-independent driver involved. The test plays the chip by scripting r, and plays the core
// driver by setting sc_espstat before gl_dma_intr.
struct Pcscp : ::testing::Test {
    regfile r;
    struct bus_space st {};
    struct arm32_bus_dma_tag dmat {};
    struct device dev {};
    pcscp_softc esc {};
    // Points into esc, so what the glue changes through the sc it is handed shows up in the esc
    // fields the tests inspect.
    ncr53c9x_adapter* sc = &esc.sc_ncr53c9x;
    uint32_t mdl[17] = {};
    struct consdev* saved = nullptr;
    uint8_t* pages = nullptr;

    void SetUp() override {
        chip = &r;
        dmalog = {};
        saved = cn_tab;
        // Driver messages go to the capturing console so that tests can search them; TearDown puts
        // the previous console back.
        cn_tab = &host::capture_cons;
        (void)host::console_take();
        st.bs_r_1 = rd1;
        st.bs_w_1 = wr1;
        st.bs_r_4 = rd4;
        st.bs_w_4 = wr4;
        dmat.dmamap_create = map_create;
        dmat.dmamap_destroy = map_destroy;
        dmat.dmamap_load = map_load;
        dmat.dmamap_unload = map_unload;
        dmat.dmamap_sync_pre = map_sync;
        dmat.dmamap_sync_post = map_sync;
        kern::snprintf(dev.dv_xname, sizeof dev.dv_xname, "pcscp0");
        sc->sc_dev = &dev;
        sc->sc_glue = &pcscp_glue;
        esc.sc_st = &st;
        esc.sc_dmat = &dmat;
        // 64K is 16 pages, and a buffer that starts inside a page touches one more, hence 17
        // segments and 17 entries in mdl.
        ASSERT_EQ(bus_dmamap_create(&dmat, 65536, 17, 4096, 4096, 0, &esc.sc_xfermap), 0);
        ASSERT_EQ(bus_dmamap_create(&dmat, sizeof mdl, 1, sizeof mdl, 0, 0, &esc.sc_mdldmap), 0);
        ASSERT_EQ(bus_dmamap_load(&dmat, esc.sc_mdldmap, mdl, sizeof mdl, nullptr, 0), 0);
        esc.sc_mdladdr = mdl;
        // Page alignment makes an offset added to pages the same as the offset within the page,
        // which the tests expect to see in register 0x48. The 0xee fill shows up bytes that were
        // never written.
        pages = static_cast<uint8_t*>(aligned_alloc(4096, 4 * 4096));
        memset(pages, 0xee, 4 * 4096);
        // Forgets the load of the MDL itself, so that the counts a test sees come from its own
        // transfers.
        dmalog = {};
    }
    void TearDown() override {
        bus_dmamap_destroy(&dmat, esc.sc_xfermap);
        bus_dmamap_destroy(&dmat, esc.sc_mdldmap);
        free(pages);
        cn_tab = saved;
        chip = nullptr;
    }
    // Cuts an address to its low 32 bits just as map_load does, so the two agree on a 64-bit host
    // too.
    static uint32_t bus(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
    void core(int reg, std::deque<uint8_t> reads) { r.core[reg] = std::move(reads); }
};

TEST_F(Pcscp, MdlStartsAtTheOffsetIntoTheFirstPage) {
    uint8_t* addr = pages + 0x234;
    size_t len = 8192, size = 8192;
    ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 1, &size), 0);
    EXPECT_EQ(size, 8192u);
    // The first segment begins at pages + 0x234, but the MDL holds page addresses only. The offset
    // goes to 0x48 and the byte count to 0x44, and mdl[0] is the bare page.
    EXPECT_EQ(r.dma_writes_to(0x48), std::vector<uint32_t>{0x234});
    EXPECT_EQ(r.dma_writes_to(0x44), std::vector<uint32_t>{8192});
    EXPECT_EQ(mdl[0], bus(pages));
    EXPECT_EQ(mdl[1], bus(pages + 4096));
    EXPECT_EQ(mdl[2], bus(pages + 8192));
    EXPECT_EQ(dmalog.load_flags.back() & (BUS_DMA_READ | BUS_DMA_WRITE | BUS_DMA_NOWAIT),
              BUS_DMA_READ | BUS_DMA_NOWAIT);
    pcscp_glue.gl_dma_go(sc);
    // The address of the MDL is expected in 0x58 once the transfer has been started.
    EXPECT_EQ(r.dma_writes_to(0x58), std::vector<uint32_t>{bus(mdl)});
    const std::vector<uint32_t> cmds = r.dma_writes_to(0x40);
    ASSERT_GE(cmds.size(), 2u);
    // Only the last two commands are pinned down; set-up or go may write others before them.
    EXPECT_EQ(cmds[cmds.size() - 2], 0x90u);
    EXPECT_EQ(cmds.back(), 0x93u);
    EXPECT_TRUE(pcscp_glue.gl_dma_isactive(sc));
    // The buffer is readied for the device to write, the MDL for it to read.
    EXPECT_EQ(dmalog.syncs, (std::vector<int>{BUS_DMASYNC_PREREAD, BUS_DMASYNC_PREWRITE}));
}

// A message or command out of a read command still goes to the device.
TEST_F(Pcscp, OutgoingTransfersAreMappedForTheDeviceToRead) {
    uint8_t* addr = pages;
    size_t len = 5, size = 5;
    ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 0, &size), 0);
    // sc_bounce is still null in this test, so even five bytes have to be mapped. Had they been
    // copied, load_flags would be empty here.
    EXPECT_EQ(dmalog.load_flags.back() & (BUS_DMA_READ | BUS_DMA_WRITE), BUS_DMA_WRITE);
    pcscp_glue.gl_dma_go(sc);
    EXPECT_EQ(dmalog.syncs.front(), BUS_DMASYNC_PREWRITE);
    // The same start command as for a read, 0x93, but without 0x80, which is set for transfers
    // towards memory.
    EXPECT_EQ(r.dma_writes_to(0x40).back(), 0x13u);
}

// A short transfer to the device (a CDB, a message) goes from a copy
// behind the MDL: no map of its own, the bytes as they were at set-up, and
// the MDL page synchronised around it; a longer one is mapped.
TEST_F(Pcscp, ShortOutgoingTransfersGoFromTheBounceArea) {
    struct row {
        size_t size;
        bool bounced;
    };
    // 32 and 33 bytes sit on either side of the limit for copying.
    const row rows[] = {{1, true}, {12, true}, {32, true}, {33, false}, {512, false}};
    // Page aligned, so the copy at area + 96 must appear as page area in mdl[0] and offset 96 in
    // register 0x48.
    alignas(4096) static uint8_t area[4096];
    for (const row& r0 : rows) {
        dmalog = {};
        r.dma_writes.clear();
        memset(area, 0, sizeof area);
        esc.sc_bounce = area + 96;
        esc.sc_bounce_pa = bus(area) + 96;
        // At 0x123 even the 512-byte row stays inside the first page, so the mapped rows need one
        // segment.
        uint8_t* src = pages + 0x123;
        for (size_t i = 0; i < r0.size; i++) src[i] = uint8_t(0x40 + i);
        uint8_t* addr = src;
        size_t len = r0.size, size = r0.size;
        ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 0, &size), 0);
        EXPECT_EQ(r.dma_writes_to(0x44), std::vector<uint32_t>{uint32_t(r0.size)});
        if (r0.bounced) {
            EXPECT_EQ(dmalog.loads, 0) << r0.size;
            EXPECT_EQ(memcmp(area + 96, src, r0.size), 0) << r0.size;
            EXPECT_EQ(r.dma_writes_to(0x48), std::vector<uint32_t>{96});
            EXPECT_EQ(mdl[0], bus(area));
        } else {
            EXPECT_EQ(dmalog.loads, 1) << r0.size;
            EXPECT_EQ(r.dma_writes_to(0x48), std::vector<uint32_t>{0x123});
            EXPECT_EQ(mdl[0], bus(pages));
        }
        memset(src, 0xee, r0.size);  // what the device reads was taken at set-up
        pcscp_glue.gl_dma_go(sc);
        EXPECT_EQ(r.dma_writes_to(0x40).back(), 0x13u);
        // The copy shares the MDL's page, so one sync covers both. A mapped buffer needs its own
        // sync besides the one for the MDL.
        const std::vector<int> want_syncs =
            r0.bounced ? std::vector<int>{BUS_DMASYNC_PREWRITE} : std::vector<int>{BUS_DMASYNC_PREWRITE, BUS_DMASYNC_PREWRITE};
        EXPECT_EQ(dmalog.syncs, want_syncs) << r0.size;
        if (r0.bounced) {
            EXPECT_EQ(area[96], 0x40);
        }
        sc->sc_espstat = NCRSTAT_TC;
        core(NCR_FFLAG, {0});
        r.dma_stat = 0x08;
        EXPECT_EQ(pcscp_glue.gl_dma_intr(sc), 0);
        EXPECT_EQ(len, 0u) << r0.size;
        EXPECT_EQ(addr, src + r0.size) << r0.size;
        // A bounced transfer loaded no map, so there is none to unload.
        EXPECT_EQ(dmalog.unloads, r0.bounced ? 0 : 1) << r0.size;
        EXPECT_EQ(dmalog.syncs.back(), BUS_DMASYNC_POSTWRITE);
        EXPECT_FALSE(esc.sc_bounced);
        // A transfer into memory is never bounced.
        addr = src;
        // gl_dma_intr advanced addr and took len down to zero, so the arguments are set afresh.
        // Eight bytes would be short enough to bounce if they were outgoing.
        len = size = 8;
        dmalog = {};
        ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 1, &size), 0);
        EXPECT_EQ(dmalog.loads, 1);
        EXPECT_FALSE(esc.sc_bounced);
        // This transfer is set up but never started, so it is ended by a reset and not by
        // gl_dma_intr.
        pcscp_glue.gl_dma_reset(sc);
    }
    esc.sc_bounce = nullptr;
}

TEST_F(Pcscp, OddByteIsDeliveredAfterTheBlast) {
    uint8_t* buf = pages + 100;
    uint8_t* addr = buf;
    size_t len = 8, size = 8;
    ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 1, &size), 0);
    pcscp_glue.gl_dma_go(sc);
    // The target sent 7 of 8 bytes: 6 went to memory, one waits in the FIFO.
    memcpy(buf, "\x01\x02\x03\x04\x05\x06", 6);
    sc->sc_espstat = DATA_IN_PHASE;  // no terminal count
    // Two polls see 2 bytes and all later ones see 1, so the wait ends with the odd byte still in
    // the FIFO.
    core(NCR_FFLAG, {2, 2, 1});      // drains to one byte
    // One byte of the eight was never sent, so 8 - 1 = 7 were moved. The byte fetched by hand is
    // the seventh and belongs in buf[6], and buf[7] keeps its fill.
    core(NCR_TCL, {1});
    core(NCR_FIFO, {0x5a});
    r.dma_stat = 0x20;  // blast complete
    EXPECT_EQ(pcscp_glue.gl_dma_intr(sc), 0);
    EXPECT_EQ(buf[6], 0x5a);
    EXPECT_EQ(buf[7], 0xee);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(addr, buf + 7);
    const std::vector<uint32_t> cmds = r.dma_writes_to(0x40);
    // 0x91 may come anywhere among the commands, but the engine must be left at 0x80.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), 0x91u), cmds.end());
    EXPECT_EQ(cmds.back(), 0x80u);  // idle, towards memory
    EXPECT_EQ(dmalog.unloads, 1);
    EXPECT_EQ(dmalog.syncs.back(), BUS_DMASYNC_POSTREAD);
}

TEST_F(Pcscp, ResidualOfAShortTransfer) {
    struct row {
        int datain;
        uint8_t fifo, tcl;
        bool tc;
        size_t moved;
    };
    // Outgoing, the 3 bytes in the FIFO and the 5 in the counter are all unsent: 16 - 8 = 8.
    // Incoming, only the counter matters: 16 - 6 = 10. With the terminal count nothing is left. In
    // the last row the counter says 64 of 16, and the transfer counts as fully moved.
    const row rows[] = {
        {0, 3, 5, false, 8},  // out: FIFO bytes never reached the bus
        {1, 0, 6, false, 10},
        {1, 0, 0, true, 16},
        // A counter beyond the transfer: nothing moved beyond it, and no
        // hand-fetched byte lands past the buffer.
        {1, 1, 0x40, false, 16},
    };
    for (const row& w : rows) {
        // Assigned in place, so chip still points at r while the logs and scripted registers start
        // empty for each row.
        r = regfile{};
        uint8_t* addr = pages;
        size_t len = 16, size = 16;
        // Guard byte just past the 16-byte buffer; the 0x77 waiting in the FIFO must not land
        // here.
        pages[16] = 0xee;
        ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, w.datain, &size), 0);
        pcscp_glue.gl_dma_go(sc);
        sc->sc_espstat = w.tc ? NCRSTAT_TC : 0;
        core(NCR_FFLAG, {w.fifo});
        core(NCR_TCL, {w.tcl});
        core(NCR_FIFO, {0x77});
        r.dma_stat = 0x28;
        EXPECT_EQ(pcscp_glue.gl_dma_intr(sc), 0);
        EXPECT_EQ(16 - len, w.moved) << w.datain << " " << int(w.fifo) << " " << int(w.tcl);
        EXPECT_EQ(addr, pages + w.moved);
        EXPECT_EQ(pages[16], 0xee);
    }
}

TEST_F(Pcscp, DmaErrorAbortsAndReportsMinusOne) {
    uint8_t* addr = pages;
    size_t len = 512, size = 512;
    ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 1, &size), 0);
    pcscp_glue.gl_dma_go(sc);
    r.dma_stat = 0x02;
    EXPECT_EQ(pcscp_glue.gl_dma_intr(sc), -1);
    EXPECT_EQ(r.dma_writes_to(0x40).back(), 0x82u);
    EXPECT_NE(host::console_take().find("pcscp0: error: DMA error detected; Aborting."), std::string::npos);
    EXPECT_EQ(dmalog.unloads, 1);
    // A failed transfer leaves the caller's length as it was, though its map is unloaded.
    EXPECT_EQ(len, 512u);
}

// An engine that never reports done and a FIFO that never drains end the
// transfer as a DMA error after a bounded number of polls.
TEST_F(Pcscp, WaitsOnTheEngineAreBounded) {
    struct row {
        bool tc;
        uint8_t fifo;
        const char* says;
    };
    // With the terminal count set, the wait is on the engine, whose status stays 0. Without it,
    // the wait is on the FIFO, whose count reads 5 for ever. Either loop would hang the test if it
    // had no limit.
    const row rows[] = {{true, 0, "DMA did not complete"}, {false, 5, "FIFO did not drain"}};
    for (const row& w : rows) {
        r = regfile{};
        uint8_t* addr = pages;
        size_t len = 64, size = 64;
        ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 1, &size), 0);
        pcscp_glue.gl_dma_go(sc);
        sc->sc_espstat = w.tc ? NCRSTAT_TC : 0;
        core(NCR_FFLAG, {w.fifo});
        r.dma_stat = 0;
        EXPECT_EQ(pcscp_glue.gl_dma_intr(sc), -1);
        EXPECT_NE(host::console_take().find(w.says), std::string::npos);
        EXPECT_EQ(r.dma_writes_to(0x40).back(), 0x82u);
        // After the error the glue must no longer regard a transfer as active, and len still holds
        // the full 64 bytes.
        EXPECT_EQ(esc.sc_active, 0);
        EXPECT_EQ(len, 64u);
    }
}

TEST_F(Pcscp, PadTransferTouchesNoMemory) {
    uint8_t* addr = nullptr;
    size_t len = 0, size = 0;
    // A size of zero with a null address must pass through set-up, go and interrupt without a map
    // being loaded or an MDL address written.
    ASSERT_EQ(pcscp_glue.gl_dma_setup(sc, &addr, &len, 0, &size), 0);
    pcscp_glue.gl_dma_go(sc);
    EXPECT_EQ(dmalog.loads, 0);
    EXPECT_TRUE(r.dma_writes_to(0x58).empty());
    EXPECT_EQ(pcscp_glue.gl_dma_intr(sc), 0);
}

TEST_F(Pcscp, InterruptPendingFollowsTheCoreStatus) {
    core(NCR_STAT, {0x00});
    EXPECT_EQ(pcscp_glue.gl_dma_isintr(sc), 0);
    core(NCR_STAT, {0x91});
    // The answer is exactly 1, not the bits found in the status.
    EXPECT_EQ(pcscp_glue.gl_dma_isintr(sc), 1);
    pcscp_glue.gl_write_reg(sc, NCR_CMD, 0x42);
    // wr1 logs the offset divided by four, so the 3 shows that the register number was scaled to
    // offset 0x0c.
    EXPECT_EQ(r.core_writes.back(), (std::pair<unsigned, uint8_t>{3, 0x42}));
}

}  // namespace
