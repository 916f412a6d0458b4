// The 53c8xx common layer on a fake register file: the attach's channel
// and period limits, chip reset with the clock doubler and quadrupler, the
// table block of a command, negotiation replies, residuals after phase
// mismatches, saved data pointers, ignored wide residues and the bus-level
// helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "dev/ic/siopreg.h"
#include "dev/ic/siopvar_common.h"
#include "dev/pci/siop_pci_common.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/usb/tests/usb_host_dma.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "tests/host/host_kernel.h"

namespace {

// One logged register write. The defaulted comparison lets a test hold the whole write log against
// a literal list, so a missing, extra or swapped write shows up as inequality.
struct reg_write {
    unsigned reg;
    uint32_t value;
    bool operator==(const reg_write&) const = default;
};

// A byte register file with the chip behaviours the layer relies on.
struct FakeChip {
    // Zeroed at the start. Tests preset registers here directly, which leaves no entry in the
    // write log; writes through the tag change both.
    std::array<uint8_t, 256> regs{};
    std::vector<reg_write> writes;
    uint32_t dbc = 0;  // DBC as a 32-bit read (DCMD in the top byte)
    uint16_t dfbc = 0;
    // The read is counted before it is compared, so with 3 the first three reads lack the lock bit
    // and the fourth has it; 0 shows the lock on the first read.
    int lock_after = 0;  // STEST4 reads before the quadrupler locks; -1: never
    int stest4_reads = 0;
    int clf_after = 0;  // CTEST3 reads before CLF clears itself; -1: never
    int ctest3_reads = 0;
    std::vector<uint8_t> sist1_reads;  // SIST1 values in order (then 0)
    std::vector<std::pair<unsigned, uint32_t>> ram_writes;
    // Both cookies hold the address of this object. A copied chip would have accessors that still
    // act on the original, which is one reason Rig forbids copying.
    bus_space tag{}, ram_tag{};

    FakeChip() {
        tag.bs_cookie = this;
        tag.bs_r_1 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeChip*>(t)->r1(o); };
        // Multi-byte reads are assembled little-endian from the byte file: with regs[o] = 0x34 and
        // regs[o + 1] = 0x12 the result is 0x1234. DFBC comes from its own field instead, so a
        // test can set it without touching neighbouring registers.
        tag.bs_r_2 = [](void* t, bus_space_handle_t, bus_size_t o) -> uint16_t {
            auto* c = static_cast<FakeChip*>(t);
            return o == SIOP_DFBC ? c->dfbc : static_cast<uint16_t>(c->regs[o] | c->regs[o + 1] << 8);
        };
        tag.bs_r_4 = [](void* t, bus_space_handle_t, bus_size_t o) -> uint32_t {
            auto* c = static_cast<FakeChip*>(t);
            // DBC bypasses the byte file so that a test can put a command byte above the 24-bit
            // count and see whether the layer masks it off.
            if (o == SIOP_DBC) return c->dbc;
            return c->regs[o] | c->regs[o + 1] << 8 | c->regs[o + 2] << 16 | uint32_t(c->regs[o + 3]) << 24;
        };
        tag.bs_w_1 = [](void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
            auto* c = static_cast<FakeChip*>(t);
            c->writes.push_back({static_cast<unsigned>(o), v});
            c->regs[o] = v;
        };
        ram_tag.bs_cookie = this;
        // RAM writes are recorded but not stored. They go to their own list, so script memory
        // traffic does not disturb the order of the register log.
        ram_tag.bs_w_4 = [](void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
            static_cast<FakeChip*>(t)->ram_writes.push_back({static_cast<unsigned>(o), v});
        };
    }
    uint8_t r1(bus_size_t o) {
        switch (o) {
            case SIOP_STEST4: {
                uint8_t v = regs[o];
                stest4_reads++;
                // The lock bit is added to a copy. The stored register keeps just the mode bits
                // the test chose, and a later read of the mode gets those from the same place.
                if (lock_after >= 0 && stest4_reads > lock_after) v |= STEST4_LOCK;
                return v;
            }
            case SIOP_CTEST3:
                // The order of the conditions matters: a read is counted only while CLF is set and
                // clearing is enabled. With clf_after at 0 the first such read makes the count 1,
                // clears the bit and already returns it clear, so a polling loop ends at once.
                if ((regs[o] & CTEST3_CLF) != 0 && clf_after >= 0 && ++ctest3_reads > clf_after) regs[o] &= ~CTEST3_CLF;
                return regs[o];
            case SIOP_SIST1: {
                // An exhausted list reads as no condition pending, which lets a loop that waits
                // for the bus mode to settle come to an end.
                if (sist1_reads.empty()) return 0;
                const uint8_t v = sist1_reads.front();
                sist1_reads.erase(sist1_reads.begin());
                return v;
            }
            default:
                return regs[o];
        }
    }
    // Values written to one register, oldest first, taken from the log and not from the register
    // file. Intermediate values that a later write replaced are therefore still visible.
    std::vector<uint32_t> written(unsigned reg) const {
        std::vector<uint32_t> v;
        for (const reg_write& w : writes)
            if (w.reg == reg) v.push_back(w.value);
        return v;
    }
};

// Shared by the tests in this file. Rig names it siop0, and the expected console texts depend on
// that name.
struct device fake_dev;

// A loaded map with room for a table block's segments.
struct TestMap {
    struct arm32_bus_dmamap map {};
    bus_dma_segment_t segs[SIOP_NSG] = {};
    // The map points into its own object, so a copy would still refer to the segments of the first
    // one; copying is deleted for that reason.
    TestMap() { map.dm_segs = segs; }
    TestMap(const TestMap&) = delete;
    TestMap& operator=(const TestMap&) = delete;
};

// A controller with one target record and one command's table block.
struct Rig {
    FakeChip chip;
    struct siop_common_state sc {};
    struct siop_common_tgt tgt {};
    struct siop_common_xfer tables {};
    struct siop_common_cmd cmd {};
    struct scsipi_periph periph {};
    struct scsipi_xfer xs {};
    TestMap cmdmap, datamap;
    // Transfer modes announced through the bus type's callback, in order. Tests use the count to
    // tell whether the layer reported a mode at all.
    std::vector<struct scsipi_xfer_mode> modes;

    // Builds a controller that is already attached. The default clock of 125 gives
    // single-transition factors 12 to 50 and no DT range; tests that need DT pass 62, which gives
    // 9 to 25.
    explicit Rig(uint32_t features = 0, int clock = 125, int maxoff = 16, bool host_script = false) {
        strlcpy(fake_dev.dv_xname, "siop0", sizeof fake_dev.dv_xname);
        sc.sc_dev = &fake_dev;
        sc.features = features;
        sc.clock_period = clock;
        sc.maxoff = maxoff;
        sc.clock_div = 3;
        sc.sc_rt = &chip.tag;
        sc.sc_ramt = &chip.ram_tag;
        sc.sc_dmat = usbhostdma::tag();
        // The attach takes the adapter's own id from SCID, so this has to be set before the call.
        chip.regs[SIOP_SCID] = 7;
        // The script lives in on-chip RAM unless a test asks for host memory.
        if ((features & SF_CHIP_RAM) == 0 && !host_script) sc.features |= SF_CHIP_RAM;
        EXPECT_EQ(siop_common_attach(&sc), 0);
        // Takes back the chip RAM bit that may have been lent for the attach, so the calls under
        // test see exactly the features the test asked for.
        sc.features = features;
        // Set after the attach so that the recording bus type is the one in place when modes are
        // reported. The member's initializer has already run by the time this body executes,
        // although it is declared last.
        sc.sc_chan.chan_bustype = &bustype;
        // The slot, periph_target and the id word below must all say 2, because the layer reaches
        // the target record from the command, from the periph and by target number.
        sc.targets[2] = &tgt;
        periph.periph_target = 2;
        periph.periph_lun = 1;
        periph.periph_channel = &sc.sc_chan;
        xs.xs_periph = &periph;
        cmd.siop_sc = &sc;
        cmd.siop_target = &tgt;
        cmd.xs = &xs;
        cmd.siop_tables = &tables;
        cmd.dmamap_cmd = &cmdmap.map;
        cmd.dmamap_data = &datamap.map;
        cmdmap.map.dm_nsegs = 1;
        cmdmap.segs[0].ds_addr = 0x1000;
        cmdmap.segs[0].ds_len = 10;
        xs.cmdlen = 10;
        // The selection word holds SCNTL3 in its top byte, the target number in the next and
        // SCNTL4 in the lowest. Target 2 with a divider of 3 gives 0x03020000; negotiation later
        // changes the bytes around the target number.
        tgt.id = 2u << 16 | uint32_t(sc.clock_div) << 24;
        // The callback gets no pointer to the rig, so the most recently built one receives the
        // reported modes.
        current = this;
    }
    ~Rig() {
        // A script in chip RAM allocated no DMA memory and there is nothing to give back.
        // Otherwise the map is unloaded before it is destroyed, and the page is unmapped before it
        // is freed.
        if (sc.sc_scriptdma == nullptr) return;
        bus_dmamap_unload(sc.sc_dmat, sc.sc_scriptdma);
        bus_dmamap_destroy(sc.sc_dmat, sc.sc_scriptdma);
        bus_dmamem_unmap(sc.sc_dmat, sc.sc_script, 4096);
        bus_dmamem_free(sc.sc_dmat, &sc.sc_scriptseg, 1);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    // A message received from the target, in the message-in bytes.
    void msg_in(std::initializer_list<uint8_t> m) {
        // Cleared first so that bytes beyond a short message are zero and not left from a longer
        // one received earlier.
        memset(tables.msg_in, 0, sizeof tables.msg_in);
        size_t i = 0;
        for (uint8_t b : m) tables.msg_in[i++] = b;
    }
    std::vector<uint8_t> msg_out() const {
        // The length is stored in the chip's byte order and has to be converted before it can
        // serve as an end offset. The result covers everything queued for the target, from the
        // identify byte to the negotiation message.
        return {tables.msg_out, tables.msg_out + siop_ctoh32(&sc, tables.t_msgout.count)};
    }
    void data(std::initializer_list<uint32_t> counts, uint32_t control = XC_DATA_IN) {
        // Entries are spaced 0x1000 apart so that an address tells which entry it came from:
        // counts {512, 512} give 0x10000 and 0x11000. The residual starts at the full 1024, as if
        // nothing had moved yet.
        xs.xs_control = control;
        int i = 0, total = 0;
        for (uint32_t c : counts) {
            tables.data[i].count = c;
            tables.data[i].addr = 0x10000 + 0x1000 * i;
            total += static_cast<int>(c);
            i++;
        }
        xs.datalen = xs.resid = total;
    }

    static Rig* current;
    static void xfer_mode(struct scsipi_channel*, void* arg) {
        // Copies the mode out of the argument, so the record remains valid after the reporting
        // function returns.
        current->modes.push_back(*static_cast<struct scsipi_xfer_mode*>(arg));
    }
    struct scsipi_bustype bustype = {SCSIPI_BUSTYPE_SCSI, nullptr, nullptr, nullptr, nullptr, xfer_mode};
};
Rig* Rig::current = nullptr;

class Siop : public ::testing::Test {
protected:
    // Discards text left by an earlier test; the console checks below compare the complete output
    // and would fail on a leftover line.
    void SetUp() override { (void)host::console_take(); }
};

TEST_F(Siop, AttachTakesTheOwnIdAndThePeriodLimitsOfItsClock) {
    // SCID 0 and an id of 9 on a narrow bus both fall back to 7, while a wide bus accepts 9. A DT
    // range of 255 to 0 is empty, since its minimum lies above its maximum, so no factor can match
    // it. Of these clocks, 62 alone gives a usable DT range.
    struct Case {
        uint32_t features;
        uint8_t scid;
        int clock;
        int id, st_min, st_max, dt_min, dt_max;
    } const cases[] = {
        {0, 0, 125, 7, 12, 50, 255, 0},
        {0, 3, 250, 3, 25, 75, 255, 0},
        {0, 9, 125, 7, 12, 50, 255, 0},
        {SF_BUS_WIDE, 9, 62, 9, 10, 25, 9, 25},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        chip.regs[SIOP_SCID] = c.scid;
        struct siop_common_state sc {};
        sc.sc_dev = &fake_dev;
        // With the script in chip RAM the attach takes no host page, so this loop has none to
        // release.
        sc.features = c.features | SF_CHIP_RAM;
        sc.clock_period = c.clock;
        sc.sc_rt = &chip.tag;
        ASSERT_EQ(siop_common_attach(&sc), 0);
        EXPECT_EQ(sc.sc_chan.chan_id, c.id) << int(c.scid);
        EXPECT_EQ(sc.sc_chan.chan_ntargets, (c.features & SF_BUS_WIDE) ? 16 : 8);
        EXPECT_EQ(sc.sc_chan.chan_flags, uint32_t(CF_CANGROW));
        EXPECT_EQ(sc.sc_adapt.adapt_ioctl, &siop_ioctl);
        EXPECT_EQ(sc.st_minsync, c.st_min);
        EXPECT_EQ(sc.st_maxsync, c.st_max);
        EXPECT_EQ(sc.dt_minsync, c.dt_min);
        EXPECT_EQ(sc.dt_maxsync, c.dt_max);
    }
}

TEST_F(Siop, AHostMemoryScriptGetsOnePage) {
    Rig r(0, 125, 16, true);
    EXPECT_NE(r.sc.sc_script, nullptr);
    EXPECT_EQ(r.sc.ram_size, 4096);
    // The bus address the chip fetches from and the CPU pointer the driver writes through must
    // name the same page, or the chip would run something other than the loaded script.
    EXPECT_EQ(usbhostdma::host_of(r.sc.sc_scriptaddr, 4096), r.sc.sc_script);
}

TEST_F(Siop, ResetWritesTheRegistersInOrderAndLocksTheQuadrupler) {
    // The hook is a plain function pointer, so the lambda cannot capture and needs a static
    // counter. It is zeroed explicitly because a static keeps its value when the test is repeated
    // in one process.
    static int resets;
    resets = 0;
    Rig r(SF_CHIP_QUAD | SF_CHIP_PF | SF_CHIP_FIFO | SF_BUS_ULTRA3 | SF_CHIP_RAM);
    // A small size keeps the RAM clearing countable: 16 bytes at four per write are the 4 RAM
    // writes expected below.
    r.sc.ram_size = 16;
    r.sc.sc_reset = [](struct siop_common_state*) { resets++; };
    r.chip.lock_after = 3;
    r.chip.regs[SIOP_STEST4] = STEST4_MODE_LVD;
    // A stale bit that the reset must drop: the expected first value for STEST3 is 0x80, not 0x81.
    r.chip.regs[SIOP_STEST3] = 0x01;
    // Forgets whatever the attach wrote, so the log starts with the reset's own first write.
    r.chip.writes.clear();
    siop_common_reset(&r.sc);
    // The software reset is raised and released before anything else is programmed, as it would
    // undo earlier settings. SCNTL3 takes the divider 3, and RESPID0 takes 1 << 7 = 0x80 for id 7.
    // STEST3 carries 0x20 just around the write that moves STEST1 from 0x08 to 0x0c, so the clock
    // source changes inside that window.
    const std::vector<reg_write> want = {
        {SIOP_ISTAT, ISTAT_SRST},   {SIOP_ISTAT, 0},      {SIOP_SCNTL0, 0xca}, {SIOP_SCNTL1, 0},
        {SIOP_SCNTL3, 3},           {SIOP_SXFER, 0},      {SIOP_DIEN, 0xff},   {SIOP_SIEN0, 0x8f},
        {SIOP_SIEN1, 0xfc},         {SIOP_STEST2, 0},     {SIOP_STEST3, 0x80}, {SIOP_STIME0, 0x0b},
        {SIOP_SCID, 7 | 0x40},      {SIOP_RESPID0, 0x80}, {SIOP_DCNTL, 0x21},  {SIOP_STEST1, 0x08},
        {SIOP_STEST3, 0x80 | 0x20}, {SIOP_STEST1, 0x0c},  {SIOP_STEST3, 0x80}, {SIOP_CTEST5, 0x20},
        {SIOP_SCNTL4, 0},
    };
    EXPECT_EQ(r.chip.writes, want);
    EXPECT_EQ(r.chip.stest4_reads,
              4 + 1);  // three polls without the lock, one with, the mode
    EXPECT_EQ(r.sc.mode, STEST4_MODE_LVD);
    EXPECT_EQ(r.chip.ram_writes.size(), 4u);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(Siop, AQuadruplerThatNeverLocksDoesNotHoldTheReset) {
    Rig r(SF_CHIP_QUAD);
    // The lock bit stays away for good, so the reset returns only if its polling is bounded.
    r.chip.lock_after = -1;
    siop_common_reset(&r.sc);
    EXPECT_EQ(host::console_take(), "siop0: clock quadrupler not locked\n");
    // After the timeout the sequence still goes on to 0x0c; the missing lock is reported but does
    // not leave the set-up half done.
    EXPECT_EQ(r.chip.written(SIOP_STEST1), (std::vector<uint32_t>{0x08, 0x0c}));
}

TEST_F(Siop, TheDoublerWaitsAndTheRestTakeTheirBits) {
    Rig r(SF_CHIP_DBLR | SF_CHIP_USEPCIC | SF_CHIP_LED0 | SF_CHIP_AAIP);
    // Preset with several bits to show a read-modify-write: the expected 0x0e clears bit 0 and
    // keeps the other three.
    r.chip.regs[SIOP_GPCNTL] = 0x0f;
    siop_common_reset(&r.sc);
    EXPECT_EQ(r.chip.stest4_reads, 1);  // only the mode
    // The first two values match the quadrupler's, but no lock polls were counted above. The third
    // write adds 0x80 and keeps 0x0c, so the doubler stays selected.
    EXPECT_EQ(r.chip.written(SIOP_STEST1), (std::vector<uint32_t>{0x08, 0x0c, 0x8c}));
    EXPECT_EQ(r.chip.written(SIOP_GPCNTL), std::vector<uint32_t>{0x0e});
    EXPECT_EQ(r.chip.written(SIOP_AIPCNTL1), std::vector<uint32_t>{0x08});
    EXPECT_EQ(r.chip.written(SIOP_DCNTL), std::vector<uint32_t>{0x01});
}

TEST_F(Siop, TablesCarryIdentifyTagAndTheNegotiationToStart) {
    // The message starts with identify: 0x80, plus 0x40 where disconnecting is allowed, plus lun
    // 1, giving 0xc1 or 0x81. A tag pair follows if there is one, then the extended message. In
    // the PPR row 9 is the factor, 16 the offset, 1 the width and 2 the DT option.
    struct Case {
        uint32_t features;
        int tflags;
        int mode;
        uint32_t control;
        uint8_t tag_type;
        std::vector<uint8_t> msg;
        int state;
    } const cases[] = {
        // Disconnect allowed; WDTR first for a wide-capable target.
        {0, TARF_WIDE | TARF_SYNC, STEST4_MODE_SE, XC_DATA_IN, 0, {0xc1, 1, 2, 3, 1}, TARST_WIDE_NEG},
        // A REQUEST SENSE may not disconnect.
        {0, TARF_SYNC, STEST4_MODE_SE, XC_REQSENSE | XC_DATA_IN, 0, {0x81, 1, 3, 1, 12, 16}, TARST_SYNC_NEG},
        // The gross-error erratum keeps a narrow target connected.
        {SF_CHIP_GEBUG, 0, STEST4_MODE_SE, 0, 0, {0x81}, TARST_OK},
        // A tagged command with PPR on an LVD bus.
        {0,
         TARF_DT | TARF_WIDE | TARF_TAG,
         STEST4_MODE_LVD,
         0,
         MSG_SIMPLE_Q_TAG,
         {0xc1, 0x20, 5, 1, 6, 4, 9, 0, 16, 1, 2},
         TARST_PPR_NEG},
        // DT wanted but the bus is single-ended: WDTR.
        {0, TARF_DT | TARF_WIDE, STEST4_MODE_SE, 0, 0, {0xc1, 1, 2, 3, 1}, TARST_WIDE_NEG},
    };
    for (const Case& c : cases) {
        // The LVD row needs clock 62 because 125 leaves the DT range empty; its fastest DT factor
        // is the 9 in the expected message.
        Rig r(c.features, c.mode == STEST4_MODE_LVD ? 62 : 125);
        r.sc.mode = c.mode;
        r.tgt.flags = c.tflags;
        // Starting from the asynchronous state makes the set-up choose a negotiation from the
        // target's flags; a target already in TARST_OK would not be expected to start one.
        r.tgt.status = TARST_ASYNC;
        r.xs.xs_control = c.control;
        r.xs.xs_tag_type = c.tag_type;
        r.cmd.tag = 5;
        // The data map is loaded in every case, even for commands without a direction, so the
        // check on entry 1 shows that the control flags and not the map decide whether segments
        // are copied.
        r.datamap.map.dm_nsegs = 2;
        r.datamap.segs[0].ds_addr = 0x20000;
        r.datamap.segs[0].ds_len = 512;
        r.datamap.segs[1].ds_addr = 0x30000;
        r.datamap.segs[1].ds_len = 100;
        siop_setuptables(&r.cmd);
        EXPECT_EQ(r.msg_out(), c.msg) << c.tflags;
        EXPECT_EQ(r.tgt.status, c.state);
        // The block starts zeroed, so 0xff shows that the set-up itself presets the status.
        EXPECT_EQ(r.tables.status, 0xffu);
        EXPECT_EQ(r.tables.cmd.count, 10u);
        EXPECT_EQ(r.tables.cmd.addr, 0x1000u);
        EXPECT_EQ((r.cmd.flags & CMDFL_TAG) != 0, c.tag_type != 0);
        const bool data = (c.control & (XC_DATA_IN | XC_DATA_OUT)) != 0;
        EXPECT_EQ(r.tables.data[1].count, data ? 100u : 0u);
        // A mode is reported right away only if there is nothing to negotiate. In the other rows
        // the outcome is unknown until the target replies, and the reply handlers report it.
        EXPECT_EQ(r.modes.size(), c.state == TARST_OK ? 1u : 0u);
    }
}

// A table block serves one command after another: the data entries past
// this command's own are emptied, so a target that sends more than asked,
// or data on a command without any, meets an empty move (which the chip
// refuses) and never a buffer an earlier command left there.
TEST_F(Siop, DataEntriesPastTheCommandsOwnAreEmptied) {
    Rig r(0, 125);
    r.tgt.status = TARST_OK;
    // An earlier command of the block used every entry.
    auto earlier_used_all = [&r] {
        for (int i = 0; i < SIOP_NSG; i++) r.tables.data[i] = {0x200, static_cast<uint32_t>(0x40000 + 0x1000 * i)};
        // The entries and the count of used ones change together, because the checks below expect
        // each set-up to leave data_used equal to the command's own entries.
        r.cmd.data_used = SIOP_NSG;
    };
    earlier_used_all();
    struct Case {
        uint32_t control;
        int nsegs;
    } const cases[] = {{XC_DATA_IN, 3}, {XC_DATA_OUT, 1}, {0, 2}, {XC_DATA_IN, SIOP_NSG}};
    // The third row has two loaded segments but no direction, so the command owns no entries and
    // all must be emptied. The last row is the upper bound: the command fills the table and
    // nothing is left to empty.
    for (const Case& c : cases) {
        r.xs.xs_control = c.control;
        r.datamap.map.dm_nsegs = c.nsegs;
        // Four addresses are enough: of the command's own entries the checks look at the first
        // alone, so the remaining segments of the full-table row may stay zero.
        for (int i = 0; i < c.nsegs && i < 4; i++) {
            r.datamap.segs[i].ds_addr = static_cast<bus_addr_t>(0x20000 + 0x1000 * i);
            r.datamap.segs[i].ds_len = 512;
        }
        siop_setuptables(&r.cmd);
        const int own = c.control != 0 ? c.nsegs : 0;
        for (int i = own; i < SIOP_NSG; i++) {
            EXPECT_EQ(r.tables.data[i].count, 0u) << "entry " << i << " of " << own;
            EXPECT_EQ(r.tables.data[i].addr, 0u) << "entry " << i << " of " << own;
        }
        if (own > 0) { EXPECT_EQ(r.tables.data[0].addr, 0x20000u); }
        EXPECT_EQ(r.cmd.data_used, own);
        // What the next command finds.
        earlier_used_all();
    }
    // One command after another on the same block: the second, with fewer
    // entries, empties what the first left past its own.
    r.xs.xs_control = XC_DATA_IN;
    // No helper runs between these two calls, so the second has to work from the bookkeeping the
    // first left. The first keeps 3 entries, the second keeps 1, and entries 1 and 2 must come out
    // empty.
    r.datamap.map.dm_nsegs = 3;
    siop_setuptables(&r.cmd);
    r.datamap.map.dm_nsegs = 1;
    siop_setuptables(&r.cmd);
    for (int i = 1; i < SIOP_NSG; i++) {
        EXPECT_EQ(r.tables.data[i].count, 0u) << "entry " << i;
        EXPECT_EQ(r.tables.data[i].addr, 0u) << "entry " << i;
    }
}

// SDTR answers on a 53c875 (clock 125, offsets up to 16).
TEST_F(Siop, SynchronousRepliesPickTheClockFactorOrReject) {
    // In TARST_SYNC_NEG the adapter asked, so a good reply is acknowledged and an unusable one
    // gets message reject, 0x07. In TARST_OK the target asked and gets a full SDTR back: 10/31 is
    // limited to 12/16, while factor 60 or offset 0 is answered with 0/0, meaning asynchronous.
    // Factor 13 lies inside 12 to 50 but has no table row, and being in range is not enough.
    struct Case {
        uint32_t features;
        int state;
        uint8_t factor, offset;
        int result;
        int period, off;
        uint32_t scntl3_sync;  // clock-factor and Ultra bits of the selection word
        std::vector<uint8_t> answer;
    } const cases[] = {
        {0, TARST_SYNC_NEG, 12, 15, SIOP_NEG_ACK, 12, 15, 0x10 | SCNTL3_ULTRA, {}},
        {SF_BUS_ULTRA3, TARST_SYNC_NEG, 12, 15, SIOP_NEG_ACK, 12, 15, 0x10, {}},
        {0, TARST_SYNC_NEG, 25, 8, SIOP_NEG_ACK, 25, 8, 0x30, {}},
        {0, TARST_SYNC_NEG, 12, 20, SIOP_NEG_MSGOUT, 0, 0, 0, {0x07}},  // offset above the limit
        {0, TARST_SYNC_NEG, 13, 8, SIOP_NEG_MSGOUT, 0, 0, 0, {0x07}},   // no row
                                                                        // for 13
        {0, TARST_SYNC_NEG, 60, 8, SIOP_NEG_MSGOUT, 0, 0, 0, {0x07}},   // slower than the slowest
        // The target asked.
        {0, TARST_OK, 10, 31, SIOP_NEG_MSGOUT, 12, 16, 0x10 | SCNTL3_ULTRA, {1, 3, 1, 12, 16}},
        {0, TARST_OK, 25, 0, SIOP_NEG_MSGOUT, 0, 0, 0, {1, 3, 1, 0, 0}},
        {0, TARST_OK, 60, 8, SIOP_NEG_MSGOUT, 0, 0, 0, {1, 3, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + "/" + std::to_string(c.offset));
        Rig r(c.features);
        r.tgt.status = c.state;
        r.tgt.id |= 0x00000080u;  // a stale SCNTL4 byte
        r.msg_in({1, 3, 1, c.factor, c.offset});
        EXPECT_EQ(siop_sdtr_neg(&r.cmd), c.result);
        EXPECT_EQ(r.tgt.status, TARST_OK);
        EXPECT_EQ(r.tgt.period, c.period);
        EXPECT_EQ(r.tgt.offset, c.off);
        // Clock factor and Ultra bit are checked apart from the divider that shares this byte. A
        // rejected or asynchronous result must leave both at zero, so no timing from an earlier
        // agreement survives.
        EXPECT_EQ(SIOP_ID_SCNTL3(r.tgt.id) & (SCNTL3_SCF_MASK | SCNTL3_ULTRA), c.scntl3_sync);
        EXPECT_EQ(SIOP_ID_SXFER(r.tgt.id), uint32_t(c.off));
        EXPECT_EQ(SIOP_ID_SCNTL4(r.tgt.id), 0u);
        if (c.result == SIOP_NEG_MSGOUT) {
            EXPECT_EQ(r.msg_out(), c.answer);
        }
        // The command's table has its own copy of the selection word. It has to follow the
        // target's, or the next selection from this block would load the old timing.
        EXPECT_EQ(r.tables.id, r.tgt.id);
        // The chip is still connected to the target, so the new offset must also reach the live
        // register and not just the word used at the next selection.
        EXPECT_EQ(r.chip.written(SIOP_SXFER).back(), uint32_t(c.off));
        // Reported once in every row, rejections included, since falling back to asynchronous is
        // also a result the upper layer has to learn.
        EXPECT_EQ(r.modes.size(), 1u);
    }
}

TEST_F(Siop, WideRepliesSetTheWidthAndGoOnToSynchronous) {
    // The exponent gives the width: 0 is 8 bits, 1 is 16, and 2 is refused. In the first row the
    // agreed width does not end the exchange, because the target also does synchronous transfers:
    // the result is another message out, carrying SDTR, and not an acknowledge. When the target
    // asked, the answer is a WDTR with the width the adapter settles for.
    struct Case {
        int state, tflags;
        uint8_t exponent;
        int result;
        bool wide;
        std::vector<uint8_t> answer;
        int next_state;
        const char* message;
    } const cases[] = {
        {TARST_WIDE_NEG, TARF_WIDE | TARF_SYNC, 1, SIOP_NEG_MSGOUT, true, {1, 3, 1, 12, 16}, TARST_SYNC_NEG, ""},
        {TARST_WIDE_NEG, TARF_WIDE, 0, SIOP_NEG_ACK, false, {}, TARST_OK, ""},
        {TARST_WIDE_NEG,
         TARF_WIDE,
         2,
         SIOP_NEG_MSGOUT,
         false,
         {0x07},
         TARST_OK,
         "siop0: rejecting invalid wide negotiation from target 2 (2)\n"},
        // A target asking for 16 bits on a narrow-only configuration.
        {TARST_OK, TARF_SYNC, 1, SIOP_NEG_MSGOUT, false, {1, 2, 3, 0}, TARST_OK, ""},
        {TARST_OK, TARF_WIDE, 1, SIOP_NEG_MSGOUT, true, {1, 2, 3, 1}, TARST_OK, ""},
    };
    for (const Case& c : cases) {
        Rig r;
        r.tgt.status = c.state;
        r.tgt.flags = c.tflags;
        r.msg_in({1, 2, 3, c.exponent});
        EXPECT_EQ(siop_wdtr_neg(&r.cmd), c.result);
        EXPECT_EQ((r.tgt.flags & TARF_ISWIDE) != 0, c.wide);
        // The flag and the EWS bit of the selection word must agree; if they differed, the two
        // sides would transfer with different widths.
        EXPECT_EQ((SIOP_ID_SCNTL3(r.tgt.id) & SCNTL3_EWS) != 0, c.wide);
        if (c.result == SIOP_NEG_MSGOUT) {
            EXPECT_EQ(r.msg_out(), c.answer);
        }
        EXPECT_EQ(r.tgt.status, c.next_state);
        EXPECT_EQ(host::console_take(), c.message);
    }
}

TEST_F(Siop, PprRepliesTakeDtOrRejectWithTheReason) {
    // An unsolicited PPR is refused and the state stays TARST_OK. Factor 8 is below the minimum of
    // 9 and leaves the state as it was. The other refusals drop to TARST_ASYNC: no DT option,
    // factor 11, which is in range but has no row for this clock, and a narrow width, which DT
    // does not permit.
    struct Case {
        int state;
        uint8_t factor, offset, width, options;
        int result;
        int next_state;
        const char* message;
    } const cases[] = {
        {TARST_PPR_NEG, 9, 31, 1, 2, SIOP_NEG_ACK, TARST_OK, ""},
        {TARST_OK, 9, 31, 1, 2, SIOP_NEG_MSGOUT, TARST_OK, "siop0: rejecting invalid PPR negotiation from target 2\n"},
        {TARST_PPR_NEG, 9, 31, 1, 0, SIOP_NEG_MSGOUT, TARST_ASYNC,
         "siop0: ppr negotiation for target 2: no DT option\n"},
        {TARST_PPR_NEG, 8, 31, 1, 2, SIOP_NEG_MSGOUT, TARST_PPR_NEG,
         "siop0: ppr negotiation for target 2: offset (31) or sync (8) out of "
         "range\n"},
        {TARST_PPR_NEG, 11, 31, 1, 2, SIOP_NEG_MSGOUT, TARST_ASYNC,
         "siop0: ppr negotiation for target 2: sync (11) incompatible with "
         "adapter\n"},
        {TARST_PPR_NEG, 10, 31, 0, 2, SIOP_NEG_MSGOUT, TARST_ASYNC,
         "siop0: ppr negotiation for target 2: transfer width (0) incompatible "
         "with dt\n"},
    };
    for (const Case& c : cases) {
        // Clock 62 opens the DT range 9 to 25, and a limit of 31 makes the offset in the rows the
        // largest one allowed, so neither causes a refusal by itself.
        Rig r(SF_CHIP_DT | SF_BUS_WIDE, 62, 31);
        r.tgt.status = c.state;
        r.tgt.flags = TARF_DT | TARF_WIDE;
        r.msg_in({1, 6, 4, c.factor, 0, c.offset, c.width, c.options});
        EXPECT_EQ(siop_ppr_neg(&r.cmd), c.result);
        EXPECT_EQ(r.tgt.status, c.next_state);
        EXPECT_EQ(host::console_take(), c.message);
        if (c.result == SIOP_NEG_ACK) {
            EXPECT_EQ(r.tgt.flags & (TARF_ISWIDE | TARF_ISDT), TARF_ISWIDE | TARF_ISDT);
            // Divider 3, the wide bit and clock factor 1 share this byte. The Ultra3 bit goes to
            // SCNTL4 instead, and SXFER takes the plain offset of 31.
            EXPECT_EQ(SIOP_ID_SCNTL3(r.tgt.id), uint32_t(3 | SCNTL3_EWS | 1 << 4));
            EXPECT_EQ(r.chip.written(SIOP_SCNTL4), std::vector<uint32_t>{SCNTL4_ULTRA3});
            EXPECT_EQ(r.chip.written(SIOP_SXFER), std::vector<uint32_t>{31});
            ASSERT_EQ(r.modes.size(), 1u);
            // The tag capability is absent because this target's flags lack TARF_TAG; the report
            // reflects the flags and not just the negotiated values.
            EXPECT_EQ(r.modes[0].xm_mode, uint32_t(PCAP_WIDE16 | PCAP_SYNC));
            EXPECT_EQ(r.modes[0].xm_period, 9);
        } else {
            EXPECT_EQ(r.msg_out(), std::vector<uint8_t>{0x07});
        }
    }
}

TEST_F(Siop, TransferModeReportsTagsOnlyWhereTheErratumAllows) {
    // The same erratum decides the identify message: a narrow target on such a chip may not
    // disconnect, and tagged commands depend on disconnecting. Once the target is wide the
    // restriction is gone and tags are reported again.
    struct Case {
        uint32_t features;
        int tflags;
        uint32_t mode;
    } const cases[] = {
        {0, TARF_TAG, PCAP_TAGGED},
        {SF_CHIP_GEBUG, TARF_TAG, 0},
        {SF_CHIP_GEBUG, TARF_TAG | TARF_ISWIDE, PCAP_TAGGED | PCAP_WIDE16},
    };
    for (const Case& c : cases) {
        Rig r(c.features);
        r.tgt.flags = c.tflags;
        siop_update_xfer_mode(&r.sc, 2);
        ASSERT_EQ(r.modes.size(), 1u);
        EXPECT_EQ(r.modes[0].xm_mode, c.mode);
        EXPECT_EQ(r.modes[0].xm_target, 2);
    }
}

// The bytes left of a data entry after a phase mismatch: the count left in
// DBC plus, for writes, what sits in the FIFO and the output latches.
TEST_F(Siop, PhaseMismatchCountsWhatTheChipStillHolds) {
    // A read counts DBC alone: 0xff000100 loses its top byte and gives 0x100, whatever the FIFO
    // and latch registers show. In the third row (0x10 - 0x105) & 0x7f is 11, so 261 + 11 + 1
    // latched byte gives 273. With the large FIFO, CTEST5 supplies the upper bits (0x210) and the
    // mask grows to 0x3ff; a wide target adds the two latches in SSTAT2.
    struct Case {
        uint32_t features;
        uint32_t control;
        bool wide;
        uint32_t dbc;
        uint8_t dfifo, ctest5, sstat0, sstat2;
        uint16_t dfbc;
        int resid;
    } const cases[] = {
        {0, XC_DATA_IN, false, 0xff000100, 0x7f, 0, 0x60, 0, 0, 0x100},
        {SF_CHIP_DFBC, XC_DATA_OUT, false, 0x100, 0, 0, 0x60, 0, 7, 0x100 + 7 + 1},
        {0, XC_DATA_OUT, false, 0x105, 0x10, 0, 0x20, 0, 0, 0x105 + ((0x10 - 0x105) & 0x7f) + 1},
        {SF_CHIP_FIFO, XC_DATA_OUT, true, 0x105, 0x10, 0x02, 0x40, 0x60, 0, 0x105 + ((0x210 - 0x105) & 0x3ff) + 1 + 2},
    };
    for (const Case& c : cases) {
        Rig r(c.features);
        r.data({512, 512}, c.control);
        if (c.wide) r.tgt.flags |= TARF_ISWIDE;
        // The script keeps the index of the current data entry in this register; 1 selects the
        // second of the two entries.
        r.chip.regs[SIOP_SCRATCHA1] = 1;
        r.chip.dbc = c.dbc;
        r.chip.dfbc = c.dfbc;
        r.chip.regs[SIOP_DFIFO] = c.dfifo;
        r.chip.regs[SIOP_CTEST5] = c.ctest5;
        r.chip.regs[SIOP_SSTAT0] = c.sstat0;
        r.chip.regs[SIOP_SSTAT2] = c.sstat2;
        siop_ma(&r.cmd);
        EXPECT_EQ(r.cmd.resid, c.resid);
        EXPECT_TRUE(r.cmd.flags & CMDFL_RESID);
        // Bytes caught in the FIFO on a write were counted as unsent and must be cleared, or they
        // would go out ahead of the next transfer. A read needs no clearing here.
        EXPECT_EQ(!r.chip.written(SIOP_CTEST3).empty(), c.control == XC_DATA_OUT);
    }
}

TEST_F(Siop, AnIndexPastTheDataEntriesIsReportedAndIgnored) {
    Rig r;
    r.data({512});
    r.chip.regs[SIOP_SCRATCHA1] = 17;
    siop_ma(&r.cmd);
    EXPECT_EQ(host::console_take(), "siop0: bad offset in siop_sdp (17)\n");
    EXPECT_FALSE(r.cmd.flags & CMDFL_RESID);
    // Saved pointers at 17 leave the tables as they are.
    const struct siop_common_xfer before = r.tables;
    // With the flag set siop_sdp has a partial entry to deal with, so unchanged tables come from
    // its index check and not from having nothing to do.
    r.cmd.flags |= CMDFL_RESID;
    siop_sdp(&r.cmd, 17);
    EXPECT_EQ(memcmp(&before, &r.tables, sizeof before), 0);
    EXPECT_EQ(r.xs.resid, 512);
}

TEST_F(Siop, SavedPointersMoveThePartEntryToTheFront) {
    Rig r;
    r.data({100, 200, 300, 400});
    r.cmd.flags |= CMDFL_RESID;
    // Entry 2 has 300 bytes and 50 remain, so 250 went out. The new first entry is 50 bytes at
    // 0x12000 + 250, entry 3 moves up behind it, and the residual is 50 + 400 = 450.
    r.cmd.resid = 50;  // of entry 2
    siop_sdp(&r.cmd, 2);
    EXPECT_EQ(r.xs.resid, 1000 - 100 - 200 - 250);
    // The saved residual is used up by the move. Were the flag to stay, another save would apply
    // the same 50 bytes to an entry already shortened.
    EXPECT_FALSE(r.cmd.flags & CMDFL_RESID);
    EXPECT_EQ(r.tables.data[0].count, 50u);
    EXPECT_EQ(r.tables.data[0].addr, 0x12000u + 250);
    EXPECT_EQ(r.tables.data[1].count, 400u);
    EXPECT_EQ(r.tables.data[1].addr, 0x13000u);
}

TEST_F(Siop, IgnoredWideResidueGrowsTheResidualByOneByte) {
    // Without a partial entry the index points past the last finished one. In the first row that
    // is entry 1 with an even count, so its last byte was real: the index goes back to 1 with one
    // byte left. An odd count of 511 means the ignored byte was padding. A partial entry grows
    // from 40 to 41 and keeps its index.
    struct Case {
        bool wide;
        std::vector<uint32_t> counts;
        uint8_t index;
        bool resid_before;
        int result;
        int resid;
        uint8_t index_after;
    } const cases[] = {
        {true, {512, 512}, 2, false, SIOP_NEG_ACK, 1, 1},  // even entry: one byte
                                                           // back
        {true, {511, 512}, 1, false, SIOP_NEG_ACK, 0, 1},  // odd entry: nothing to
                                                           // do
        {true, {512, 512}, 1, true, SIOP_NEG_ACK, 41, 1},  // partial entry: one
                                                           // more left
        {false, {512}, 1, false, SIOP_NEG_MSGOUT, 0, 1},   // not wide: rejected
    };
    for (const Case& c : cases) {
        Rig r;
        if (c.wide) r.tgt.flags |= TARF_ISWIDE;
        r.xs.xs_control = XC_DATA_IN;
        for (size_t i = 0; i < c.counts.size(); i++) r.tables.data[i].count = c.counts[i];
        r.chip.regs[SIOP_SCRATCHA1] = c.index;
        if (c.resid_before) {
            r.cmd.flags |= CMDFL_RESID;
            r.cmd.resid = 40;
        }
        EXPECT_EQ(siop_iwr(&r.cmd), c.result);
        EXPECT_EQ(r.cmd.resid, c.resid);
        // The index is changed in the chip register itself, because that is where the script picks
        // up the entry to resume.
        EXPECT_EQ(r.chip.regs[SIOP_SCRATCHA1], c.index_after);
        if (c.result == SIOP_NEG_MSGOUT) {
            EXPECT_EQ(r.msg_out(), std::vector<uint8_t>{0x07});
        }
    }
}

TEST_F(Siop, FifoClearingAndModeChangesAreBounded) {
    Rig r;
    r.chip.clf_after = -1;
    siop_clearfifo(&r.sc);
    EXPECT_EQ(host::console_take(), "clear fifo failed\n");
    // The fake does not clear the bit in this setting, so finding it clear shows that the function
    // took it back itself before giving up.
    EXPECT_EQ(r.chip.regs[SIOP_CTEST3] & CTEST3_CLF, 0);

    // One SBMC reading followed by none counts as settled; five in a row outlast the wait, and the
    // change fails before the mode is used. A mode value of 0 also fails, with its own message.
    struct Case {
        std::vector<uint8_t> sist1;
        uint8_t stest4;
        int result;
        const char* message;
        bool dif;
    } const cases[] = {
        {{SIST1_SBMC}, STEST4_MODE_LVD, 1, "siop0: switching to LVD mode\n", false},
        {{}, STEST4_MODE_DIF, 1, "siop0: switching to differential mode\n", true},
        {{}, STEST4_MODE_SE, 1, "siop0: switching to single-ended mode\n", false},
        {{}, 0, 0, "siop0: invalid SCSI mode 0x0\n", false},
        {{SIST1_SBMC, SIST1_SBMC, SIST1_SBMC, SIST1_SBMC, SIST1_SBMC},
         STEST4_MODE_LVD,
         0,
         "siop0: timeout waiting for DIFFSENSE to stabilise\n",
         false},
    };
    for (const Case& c : cases) {
        Rig m;
        m.chip.sist1_reads = c.sist1;
        m.chip.regs[SIOP_STEST4] = c.stest4;
        // Preset to the opposite of the expected result, so a function that left the bit alone
        // would fail in both directions.
        m.chip.regs[SIOP_STEST2] = c.dif ? 0 : STEST2_DIF;
        EXPECT_EQ(siop_modechange(&m.sc), c.result);
        EXPECT_EQ(host::console_take(), c.message);
        if (c.result == 1) {
            EXPECT_EQ((m.chip.regs[SIOP_STEST2] & STEST2_DIF) != 0, c.dif);
        }
    }
}

TEST_F(Siop, BusResetPulsesRstAndTheIoctlAbortsTheScript) {
    Rig r;
    r.chip.regs[SIOP_SCNTL1] = 0x02;
    siop_resetbus(&r.sc);
    // The bus reset bit 0x08 is added to the preset 0x02 and then removed, so the other bits of
    // the register survive the pulse.
    EXPECT_EQ(r.chip.written(SIOP_SCNTL1), (std::vector<uint32_t>{0x0a, 0x02}));
    EXPECT_EQ(siop_ioctl(&r.sc.sc_chan, SCBUSIORESET, nullptr, 0, nullptr), 0);
    // The ioctl does not pulse the bus itself. It asks the chip to abort the script, and this is
    // the first write to ISTAT since the rig was built.
    EXPECT_EQ(r.chip.written(SIOP_ISTAT), std::vector<uint32_t>{ISTAT_ABRT});
    EXPECT_EQ(siop_ioctl(&r.sc.sc_chan, 0x20005502, nullptr, 0, nullptr), ENOTTY);
}

// ---- The PCI products table and reset callback.

TEST_F(Siop, ProductsAreFoundByProductAndTheHighestRevisionAtMostTheChips) {
    // The id has the product in its upper half and the vendor in the lower. An entry matches from
    // its own revision upward: revision 7 of the 53c875 takes the same features as revision 2,
    // while revision 1 lacks 0x400. A known product number under another vendor must not match.
    struct Case {
        uint32_t id;
        int rev;
        const char* name;
        uint32_t features;
    } const cases[] = {
        {0x00011000, 0x12, "Symbios Logic 53c810a (fast scsi)", 0x500a000},
        {0x00011000, 0x05, "Symbios Logic 53c810 (fast scsi)", 0x1008000},
        {0x000f1000, 0x01, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1b01f003},
        {0x000f1000, 0x02, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1b01f403},
        {0x000f1000, 0x07, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1b01f403},
        {0x00201000, 0x00, "Symbios Logic 53c1010-33 rev 0 (ultra3-wide scsi)", 0x1b0bf609},
        {0x00201000, 0x01, "Symbios Logic 53c1010-33 (ultra3-wide scsi)", 0x1b0ff609},
        {0x000f1001, 0x02, nullptr, 0},  // another vendor
        {0x00991000, 0x00, nullptr, 0},  // no such product
    };
    for (const Case& c : cases) {
        const struct siop_product_desc* pp = siop_lookup_product(c.id, c.rev);
        if (c.name == nullptr) {
            EXPECT_EQ(pp, nullptr) << std::hex << c.id;
            continue;
        }
        // Stops the test on a null result, since the lines below read through the pointer.
        ASSERT_NE(pp, nullptr) << std::hex << c.id;
        EXPECT_STREQ(pp->name, c.name);
        EXPECT_EQ(pp->features, c.features) << c.name << " rev " << c.rev;
        EXPECT_EQ(pp->features & SF_CHIP_DBLR, c.features & SF_CHIP_DBLR);
    }
}

TEST_F(Siop, TheResetCallbackSetsThePciBurstAndCacheBits) {
    // A burst of 7 puts 0x80 in the top bits of DMODE and 4 puts 0xc0, in line with the low two
    // bits of burst - 1 (6 & 3 = 2, 3 & 3 = 3). The remaining DMODE bits come from the PCI feature
    // flags. A burst of 0 turns bursting off through 0x80 in CTEST4.
    struct Case {
        uint32_t features;
        int burst;
        uint8_t dmode, dcntl, ctest3, ctest4, ctest5;
    } const cases[] = {
        {SF_PCI_RL | SF_PCI_RM | SF_PCI_BOF | SF_PCI_CLS | SF_PCI_WRI, 7, 0x80 | 0x0e, 0x80, 0x01, 0x00, 0x00},
        {SF_PCI_RL, 4, 0xc0 | 0x08, 0, 0, 0x00, 0x00},
        {0, 0, 0x00, 0, 0, 0x80, 0x40},
    };
    for (const Case& c : cases) {
        Rig r(c.features);
        r.sc.maxburst = c.burst;
        // Starts as the opposite of what the reset must leave: set where a burst length is given,
        // clear where there is none. Both directions therefore need an actual change.
        r.chip.regs[SIOP_CTEST4] = c.burst != 0 ? 0x80 : 0;
        r.chip.regs[SIOP_CTEST5] = 0x40;
        siop_pci_reset(&r.sc);
        EXPECT_EQ(r.chip.regs[SIOP_DMODE], c.dmode) << c.features;
        EXPECT_EQ(r.chip.regs[SIOP_DCNTL], c.dcntl);
        EXPECT_EQ(r.chip.regs[SIOP_CTEST3], c.ctest3);
        EXPECT_EQ(r.chip.regs[SIOP_CTEST4], c.ctest4);
        EXPECT_EQ(r.chip.regs[SIOP_CTEST5], c.ctest5);
    }
}

}  // namespace
