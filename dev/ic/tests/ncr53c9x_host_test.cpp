// The 53C9x core over a scripted chip: each test raises the interrupts a
// real chip would (status, sequence step, interrupt register, FIFO bytes)
// and reads back the commands, FIFO bytes and register values the core
// wrote.  The transfers are the midlayer's own, on a channel with its
// completion thread.
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/ncr53c9xvar.h"
#include "dev/scsipi/scsiconf.h"
#include "host_kernel.h"
#include "host_threads.h"
#include "sys/cons.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

struct chip {
    uint8_t stat = 0, step = 0, intr = 0;
    bool pending = false;
    // The FAS366's FIFO is 16 bits wide: the flags count words, status 2
    // tells an odd byte and an empty FIFO, and what the host writes is not
    // read back.
    bool wide = false;
    // FIFO reads ("r"), FIFO writes ("w") and commands ("cNN") in order.
    std::vector<std::string> ops;
    std::deque<uint8_t> fifo;           // what the chip holds for the host to read
    std::vector<uint8_t> fifo_written;  // what the host put in
    std::vector<uint8_t> cmds;
    std::vector<std::pair<int, uint8_t>> writes;
    // DMA.
    bool active = false;
    int dma_result = 0;
    struct setup_rec {
        uint8_t* addr;
        size_t len, size;
        int datain;
        std::vector<uint8_t> bytes;  // what an outgoing transfer carries
    };
    std::vector<setup_rec> setups;
    uint8_t** dma_addr = nullptr;
    size_t* dma_len = nullptr;
    size_t dma_size = 0;
    size_t dma_moved = SIZE_MAX;  // what the next transfer moves (default: all)

    std::vector<uint8_t> writes_to(int reg) const {
        std::vector<uint8_t> v;
        for (auto& [r, b] : writes)
            if (r == reg) v.push_back(b);
        return v;
    }
};
chip* cur;

uint8_t rd(ncr53c9x_adapter*, int reg) {
    switch (reg) {
    case NCR_STAT: return uint8_t(cur->stat | (cur->pending ? NCRSTAT_INT : 0));
    case NCR_STEP: return cur->step;
    case NCR_INTR: {
        cur->pending = false;
        const uint8_t v = cur->intr;
        cur->intr = 0;
        return v;
    }
    case NCR_FFLAG: return uint8_t((cur->wide ? cur->fifo.size() / 2 : cur->fifo.size()) & NCRFIFO_FF);
    case NCR_STAT2:
        if (!cur->wide) return 0;
        return uint8_t((cur->fifo.empty() ? NCRFAS_STAT2_EMPTY : 0) | (cur->fifo.size() & 1 ? NCRFAS_STAT2_ODD : 0));
    case NCR_FIFO: {
        cur->ops.push_back("r");
        if (cur->fifo.empty()) return 0;
        const uint8_t v = cur->fifo.front();
        cur->fifo.pop_front();
        return v;
    }
    default: return 0;
    }
}
void wr(ncr53c9x_adapter*, int reg, uint8_t v) {
    cur->writes.emplace_back(reg, v);
    if (reg == NCR_FIFO) cur->ops.push_back("w");
    if (reg == NCR_CMD) {
        char op[8];
        kern::snprintf(op, sizeof op, "c%02x", v);
        cur->ops.push_back(op);
        cur->cmds.push_back(v);
        if ((v & 0x7f) == NCRCMD_FLUSH) cur->fifo.clear();
    }
    if (reg == NCR_FIFO) cur->fifo_written.push_back(v);
}
int isintr(ncr53c9x_adapter*) { return cur->pending; }
void dma_reset(ncr53c9x_adapter*) { cur->active = false; }
int dma_intr(ncr53c9x_adapter*) {
    cur->active = false;
    if (cur->dma_result != 0) return cur->dma_result;
    size_t n = cur->dma_moved < cur->dma_size ? cur->dma_moved : cur->dma_size;
    cur->dma_moved = SIZE_MAX;
    *cur->dma_len -= n;
    *cur->dma_addr += n;
    return 0;
}
int dma_setup(ncr53c9x_adapter*, uint8_t** addr, size_t* len, int datain, size_t* size) {
    cur->dma_addr = addr;
    cur->dma_len = len;
    cur->dma_size = *size;
    chip::setup_rec r{*addr, *len, *size, datain, {}};
    if (!datain && *addr != nullptr) r.bytes.assign(*addr, *addr + *size);
    cur->setups.push_back(r);
    return 0;
}
void dma_go(ncr53c9x_adapter*) { cur->active = cur->dma_size != 0; }
void dma_stop(ncr53c9x_adapter*) { cur->active = false; }
int dma_isactive(ncr53c9x_adapter*) { return cur->active; }

constexpr ncr53c9x_front_ops kGlue = {rd, wr, isintr, dma_reset, dma_intr, dma_setup, dma_go, dma_stop, dma_isactive,
                                      nullptr};

// A parent offering no attribute: the bus node finds no row and the
// attach goes on without it.
struct cfdriver test_cd = {{}, {}, nullptr, "ncrtest", 0, 0, nullptr};

struct rig {
    chip c;
    struct device dev {};
    ncr53c9x_adapter sc {};
    std::vector<struct scsipi_periph*> periphs;
    std::vector<struct scsipi_xfer*> xfers;
    std::vector<uint8_t> imess;  // the message-in buffer, exactly the size given
    std::string console;

    explicit rig(int freq = 40, int cfflags = 0, bool dmaselect = false, int variant = NCR_VARIANT_AM53C974)
        : imess(NCR_IMSG_LEN) {
        cur = &c;
        c.wide = variant == NCR_VARIANT_FAS366;
        kern::snprintf(dev.dv_xname, sizeof dev.dv_xname, "esp0");
        dev.dv_cfdriver = &test_cd;
        cfdata.cf_flags = cfflags;
        dev.dv_cfdata = &cfdata;
        sc.sc_dev = &dev;
        sc.sc_glue = &kGlue;
        sc.sc_rev = variant;
        sc.sc_freq = freq;
        sc.sc_id = 7;
        sc.sc_cfg1 = 0x17;
        sc.sc_cfg2 = 0x48;
        sc.sc_cfg3 = 0x88;
        sc.sc_cfg3_fscsi = 0x10;
        sc.sc_cfg4 = 0x04;
        sc.sc_features = NCR_F_FASTSCSI;
        sc.sc_minsync = 25;
        sc.sc_maxxfer = 16 * 1024 * 1024;
        sc.sc_imess = imess.data();
        sc.sc_imess_size = imess.size();
        sc.sc_adapter.adapt_request = ncr53c9x_scsipi_request;
        struct scsipi_channel* chan = &sc.sc_channel;
        chan->chan_adapter = &sc.sc_adapter;
        chan->chan_bustype = &scsi_bustype;
        chan->chan_name = "scsibus0";
        chan->chan_ntargets = variant == NCR_VARIANT_FAS366 ? 16 : 8;
        chan->chan_nluns = 8;
        chan->chan_id = 7;
        sc.sc_adapter.adapt_dev = &dev;
        sc.sc_adapter.adapt_nchannels = 1;
        sc.sc_adapter.adapt_openings = 256;
        sc.sc_adapter.adapt_max_periph = 256;
        EXPECT_EQ(scsipi_channel_init(chan), 0);
        host::run_ready();
        ncr53c9x_attach(&sc);
        if (dmaselect) sc.sc_features |= NCR_F_DMASELECT;
        // The core's own bus reset comes back.
        raise(0, NCRINTR_SBR);
        console = host::console_take();
        clear_log();
    }
    void clear_log() {
        c.cmds.clear();
        c.writes.clear();
        c.fifo_written.clear();
        c.ops.clear();
    }
    ~rig() {
        callout_halt(&sc.sc_watchdog, nullptr);
        for (struct scsipi_xfer* xs : xfers) callout_halt(&xs->xs_callout, nullptr);
        mutex_enter(&sc.sc_lock);
        ncr53c9x_clear(&sc, XE_DRIVER_FAILURE);
        mutex_exit(&sc.sc_lock);
        const int s = splbio();
        for (struct scsipi_xfer* xs : xfers) scsipi_put_xs(xs);
        splx(s);
        for (struct scsipi_periph* p : periphs) {
            scsipi_remove_periph(&sc.sc_channel, p);
            callout_halt(&p->periph_callout, nullptr);
            callout_destroy(&p->periph_callout);
            kmem_free(p, sizeof *p);
        }
        scsipi_channel_shutdown(&sc.sc_channel);
        cur = nullptr;
    }

    // The chip interrupts with these registers.
    void raise(uint8_t stat, uint8_t intr, uint8_t step = 0, std::vector<uint8_t> fifo = {}) {
        c.stat = stat;
        c.intr = intr;
        c.step = step;
        for (uint8_t b : fifo) c.fifo.push_back(b);
        c.pending = true;
        EXPECT_EQ(ncr53c9x_intr(&sc), 1);
    }

    struct scsipi_periph* periph(int target, int lun) {
        for (struct scsipi_periph* p : periphs)
            if (p->periph_target == target && p->periph_lun == lun) return p;
        struct scsipi_periph* p = scsipi_alloc_periph(0);
        p->periph_channel = &sc.sc_channel;
        p->periph_target = target;
        p->periph_lun = lun;
        p->periph_openings = 16;
        scsipi_insert_periph(&sc.sc_channel, p);
        periphs.push_back(p);
        return p;
    }

    // Hands the core a command; tag_type 0 untagged.
    struct scsipi_xfer* issue(int target, int lun = 0, uint8_t tag_type = 0, uint8_t tag_id = 0,
                              uint8_t* data = nullptr, int datalen = 0) {
        struct scsipi_xfer* xs = scsipi_get_xs(periph(target, lun), XC_NOSLEEP);
        EXPECT_NE(xs, nullptr);
        static const uint8_t kTur[6] = {};
        memcpy(xs->cmdstore, kTur, sizeof kTur);
        xs->cmd = xs->cmdstore;
        xs->cmdlen = 6;
        xs->data = data;
        xs->datalen = datalen;
        xs->timeout = 10000;
        xs->xs_tag_type = tag_type;
        xs->xs_tag_id = tag_id;
        xs->xs_control |= data ? XC_DATA_IN : 0;
        xfers.push_back(xs);
        ncr53c9x_scsipi_request(&sc.sc_channel, AREQ_RUN_XFER, xs);
        return xs;
    }

    void set_mode(int target, uint32_t mode) {
        struct scsipi_xfer_mode xm = {};
        xm.xm_target = target;
        xm.xm_mode = mode;
        ncr53c9x_scsipi_request(&sc.sc_channel, AREQ_SET_XFER_MODE, &xm);
    }

    // The selection ends with the target in `phase` after `step`.
    void selected(uint8_t phase, uint8_t step = 4) { raise(phase, NCRINTR_FC | NCRINTR_BS, step); }
    // The target sends `bytes` as one message-in phase's worth: REQ for the
    // first byte, then the bytes in the FIFO.
    void message_in(std::vector<uint8_t> bytes) {
        raise(MESSAGE_IN_PHASE, NCRINTR_BS);
        raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, std::move(bytes));
    }
    ncr53c9x_ecb* ready_head() { return sc.ready_list.tqh_first; }

    struct cfdata cfdata {};
};

struct Ncr53c9x : ::testing::Test {
    struct consdev* saved = nullptr;
    void SetUp() override {
        saved = cn_tab;
        cn_tab = &host::capture_cons;
        (void)host::console_take();
    }
    void TearDown() override { cn_tab = saved; }
};

// ---- Attach: clock conversion factor and selection time-out.

TEST_F(Ncr53c9x, ClockFactorAndSelectionTimeoutFollowTheClock) {
    struct row {
        int mhz;
        uint8_t ccf, timeout;
    };
    // c = (MHz + 4) / 5 (at least 2), written modulo 8; time-out counts
    // 8192 * c clocks per unit for 250 ms.
    const row rows[] = {{40, 0, 152}, {25, 5, 152}, {10, 2, 152}, {5, 2, 76}, {16, 4, 122}};
    for (const row& r : rows) {
        rig g(r.mhz);
        EXPECT_EQ(g.sc.sc_ccf, r.ccf) << r.mhz;
        EXPECT_EQ(g.sc.sc_timeout, r.timeout) << r.mhz;
        EXPECT_NE(g.console.find(": AM53C974, " + std::to_string(r.mhz) + "MHz, SCSI ID 7"), std::string::npos)
            << g.console;
    }
    // The reset programs both, and the chip's configuration.
    rig g(40);
    g.sc.sc_state = NCR_IDLE;
    mutex_enter(&g.sc.sc_lock);
    ncr53c9x_reset(&g.sc);
    mutex_exit(&g.sc.sc_lock);
    EXPECT_EQ(g.c.writes_to(NCR_CCF), std::vector<uint8_t>{0});
    EXPECT_EQ(g.c.writes_to(NCR_TIMEOUT), std::vector<uint8_t>{152});
    EXPECT_EQ(g.c.writes_to(NCR_CFG4), std::vector<uint8_t>{0x04});
    EXPECT_EQ(g.c.cmds, (std::vector<uint8_t>{NCRCMD_RSTCHIP, NCRCMD_NOP}));
}

// ---- Selection.

TEST_F(Ncr53c9x, IdentifyCarriesDisconnectUnlessTheTargetForbidsIt) {
    struct row {
        int target, lun;
        int cfflags;
        uint8_t tag;
        uint8_t identify, command;
        std::vector<uint8_t> fifo;  // beyond IDENTIFY: the CDB (or tag and CDB)
    };
    const std::vector<uint8_t> cdb(6, 0);
    std::vector<uint8_t> tagged = {0x20, 9};
    tagged.insert(tagged.end(), cdb.begin(), cdb.end());
    const row rows[] = {
        {2, 3, 0, 0, 0xc3, NCRCMD_SELATN, cdb},
        {2, 3, 1 << 2, 0, 0x83, NCRCMD_SELATN, cdb},
        // Tagged queuing on: three message bytes; forbidden disconnection
        // drops the tag with the privilege.
        {1, 0, 0, 0x20, 0xc0, NCRCMD_SELATN3, tagged},
        {1, 0, 1 << 1, 0x20, 0x80, NCRCMD_SELATN, cdb},
    };
    for (const row& r : rows) {
        rig g(40, r.cfflags);
        if (r.tag) g.set_mode(r.target, PCAP_TAGGED);
        g.issue(r.target, r.lun, r.tag, 9);
        ASSERT_FALSE(g.c.fifo_written.empty());
        EXPECT_EQ(g.c.fifo_written[0], r.identify) << r.target << " flags " << r.cfflags;
        EXPECT_EQ(std::vector<uint8_t>(g.c.fifo_written.begin() + 1, g.c.fifo_written.end()), r.fifo);
        EXPECT_EQ(g.c.cmds.back(), r.command);
        EXPECT_EQ(g.c.writes_to(NCR_SELID).back(), r.target);
    }
}

TEST_F(Ncr53c9x, DmaSelectionSendsIdentifyAndCdbAsOneBlock) {
    rig g(40, 0, true);
    g.issue(4, 1);
    ASSERT_EQ(g.c.setups.size(), 1u);
    EXPECT_EQ(g.c.setups[0].bytes, (std::vector<uint8_t>{0xc1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g.c.setups[0].datain, 0);
    EXPECT_EQ(g.c.cmds, (std::vector<uint8_t>{NCRCMD_DMA | NCRCMD_NOP, NCRCMD_DMA | NCRCMD_SELATN}));
    EXPECT_TRUE(g.c.active);
}

// A reselection that wins the bus over our selection: ours goes back to the
// head of the queue and the reselecting target is served.
TEST_F(Ncr53c9x, ReselectionBeatingOurSelectionRequeuesItAtTheHead) {
    rig g;
    struct scsipi_xfer* away = g.issue(2);
    g.selected(MESSAGE_IN_PHASE);
    g.message_in({0x04});                 // DISCONNECT
    g.raise(0, NCRINTR_DIS);
    ASSERT_EQ(g.sc.sc_state, NCR_IDLE);
    struct scsipi_xfer* later = g.issue(1);
    struct scsipi_xfer* last = g.issue(3);
    ASSERT_EQ(g.sc.sc_state, NCR_SELECTING);
    ASSERT_EQ(g.sc.sc_nexus->xs, later);

    g.raise(MESSAGE_IN_PHASE, NCRINTR_RESEL | NCRINTR_FC, 0, {0x80 | 0x04, 0x80});
    EXPECT_EQ(g.sc.sc_state, NCR_CONNECTED);
    ASSERT_NE(g.sc.sc_nexus, nullptr);
    EXPECT_EQ(g.sc.sc_nexus->xs, away);
    ASSERT_NE(g.ready_head(), nullptr);
    EXPECT_EQ(g.ready_head()->xs, later);
    EXPECT_TRUE(g.ready_head()->flags & ECB_READY);
    EXPECT_EQ(g.ready_head()->chain.tqe_next->xs, last);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_MSGOK);

    // The reselected command finishes; ours is selected next.
    g.raise(STATUS_PHASE, NCRINTR_BS);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x00, 0x00});
    g.raise(0, NCRINTR_DIS);
    EXPECT_TRUE(away->xs_status & XST_DONE);
    EXPECT_EQ(away->error, XE_NOERROR);
    EXPECT_EQ(g.sc.sc_state, NCR_SELECTING);
    EXPECT_EQ(g.sc.sc_nexus->xs, later);
    EXPECT_EQ(g.c.writes_to(NCR_SELID).back(), 1);
}

TEST_F(Ncr53c9x, ReselectionThatCannotBeMatchedIsRefused) {
    struct row {
        std::vector<uint8_t> fifo;
        const char* says;
    };
    const row rows[] = {
        {{0x80 | 0x0c, 0x80}, "reselect with invalid selid 8c; sending DEVICE RESET"},  // two IDs besides ours
        {{0x80 | 0x20, 0x80}, "reselect from target 5 lun 0 tag 0:0 with no nexus; sending ABORT"},
    };
    for (const row& r : rows) {
        rig g;
        g.raise(MESSAGE_IN_PHASE, NCRINTR_RESEL | NCRINTR_FC, 0, r.fifo);
        EXPECT_NE(host::console_take().find(r.says), std::string::npos);
        // The core gives up on the bus after refusing.
        EXPECT_EQ(g.sc.sc_state, NCR_SBR);
        EXPECT_NE(std::find(g.c.cmds.begin(), g.c.cmds.end(), NCRCMD_RSTSCSI), g.c.cmds.end());
    }
}

// ---- Synchronous negotiation.

TEST_F(Ncr53c9x, SdtrAnsweredWithOffsetZeroEndsAsynchronous) {
    rig g;
    g.set_mode(3, PCAP_SYNC);
    g.issue(3);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELATNS);
    g.selected(MESSAGE_OUT_PHASE, 1);
    ASSERT_EQ(g.c.setups.size(), 1u);
    EXPECT_EQ(g.c.setups[0].bytes, (std::vector<uint8_t>{0x01, 0x03, 0x01, 25, 15}));
    EXPECT_TRUE(g.sc.sc_flags & NCR_SYNCHNEGO);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_BS);  // the SDTR went out
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x01, 0x03, 0x01, 50, 0});
    const ncr53c9x_tinfo& ti = g.sc.sc_tinfo[3];
    EXPECT_FALSE(ti.flags & (T_SYNCMODE | T_NEGOTIATE));
    EXPECT_EQ(ti.offset, 0);
    EXPECT_EQ(g.sc.sc_msgpriq, 0);  // no further message
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_MSGOK);
    EXPECT_EQ(std::count(g.c.cmds.begin(), g.c.cmds.end(), NCRCMD_SETATN), 1);  // the one at step 1
    EXPECT_EQ(g.c.writes_to(NCR_SYNCOFF).back(), 0);
}

TEST_F(Ncr53c9x, TargetSdtrIsAnsweredWithinOurLimits) {
    struct row {
        uint8_t period, offset;
        uint8_t want_period, want_offset;
        uint8_t want_synctp;
    };
    // The period rounds up to whole clocks (25 ns at 40 MHz) and to at
    // least our minimum; the offset stops at 15; the Am53c974 programs one
    // clock less.
    const row rows[] = {{12, 20, 25, 15, 3}, {50, 8, 50, 8, 7}, {31, 15, 31, 15, 4}};
    for (const row& r : rows) {
        rig g;
        g.issue(5);
        g.selected(MESSAGE_IN_PHASE);
        g.message_in({0x01, 0x03, 0x01, r.period, r.offset});
        EXPECT_EQ(g.sc.sc_msgpriq, SEND_SDTR);
        EXPECT_EQ(g.c.cmds[g.c.cmds.size() - 2], NCRCMD_SETATN);
        g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
        ASSERT_FALSE(g.c.setups.empty());
        EXPECT_EQ(g.c.setups.back().bytes, (std::vector<uint8_t>{0x01, 0x03, 0x01, r.want_period, r.want_offset}))
            << int(r.period) << "/" << int(r.offset);
        EXPECT_TRUE(g.sc.sc_tinfo[5].flags & T_SYNCMODE);
        EXPECT_EQ(g.c.writes_to(NCR_SYNCOFF).back(), r.want_offset);
        EXPECT_EQ(g.c.writes_to(NCR_SYNCTP).back(), r.want_synctp);
    }
}

TEST_F(Ncr53c9x, TargetWdtrOnANarrowChipIsAnsweredNarrow) {
    rig g;
    g.issue(5);
    g.selected(MESSAGE_IN_PHASE);
    g.message_in({0x01, 0x02, 0x03, 0x01});
    EXPECT_EQ(g.sc.sc_tinfo[5].width, 0);
    g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
    EXPECT_EQ(g.c.setups.back().bytes, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x00}));
}

// ---- Messages in.

TEST_F(Ncr53c9x, MessageAboveSevenBytesIsRejectedAndTheRestDropped) {
    rig g;
    g.issue(2);
    g.selected(MESSAGE_IN_PHASE);
    // An extended message of 9 bytes, one byte per REQ.
    const std::vector<uint8_t> m = {0x01, 0x07, 0x7f, 1, 2, 3, 4, 5, 6};
    g.raise(MESSAGE_IN_PHASE, NCRINTR_BS);
    for (size_t i = 0; i < m.size(); i++) {
        if (i) g.raise(MESSAGE_IN_PHASE, NCRINTR_BS);
        g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {m[i]});
        EXPECT_EQ(g.c.cmds.back(), NCRCMD_MSGOK) << i;
    }
    EXPECT_EQ(g.sc.sc_msgpriq, SEND_REJECT);
    EXPECT_EQ(std::count(g.c.cmds.begin(), g.c.cmds.end(), NCRCMD_SETATN), 1);
    EXPECT_NE(host::console_take().find("<dropping msg byte 6>"), std::string::npos);
    g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
    EXPECT_EQ(g.c.setups.back().bytes, std::vector<uint8_t>{0x07});
}

// The chip may hold more bytes than the message-in buffer: the reader
// takes them all off the FIFO, stores none beyond the buffer (an exact-size
// buffer under the address sanitizer) and the message is rejected.
TEST_F(Ncr53c9x, FifoFullerThanTheBufferIsReadButNotStored) {
    rig g;
    g.issue(2);
    g.selected(MESSAGE_IN_PHASE);
    std::vector<uint8_t> burst(16);
    burst[0] = 0x01;
    burst[1] = 14;
    for (size_t i = 2; i < burst.size(); i++) burst[i] = uint8_t(0xa0 + i);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_BS);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, burst);
    EXPECT_TRUE(g.c.fifo.empty());
    EXPECT_EQ(g.sc.sc_msgpriq, SEND_REJECT);
    EXPECT_TRUE(g.sc.sc_flags & NCR_DROP_MSGI);
    EXPECT_EQ(g.sc.sc_imlen, 0u);
    // A reselection with a stuffed FIFO is not taken for one.
    rig h;
    std::vector<uint8_t> stuffed(12, 0x80);
    stuffed[0] = 0x84;
    h.raise(MESSAGE_IN_PHASE, NCRINTR_RESEL | NCRINTR_FC, 0, stuffed);
    EXPECT_EQ(h.sc.sc_state, NCR_SBR);
}

TEST_F(Ncr53c9x, UnknownMessagesAreRejected) {
    const std::vector<std::vector<uint8_t>> rows = {{0x0a}, {0x01, 0x02, 0x7f, 0x00}, {0x01, 0x04, 0x01, 1, 2, 3}};
    for (const auto& m : rows) {
        rig g;
        g.issue(2);
        g.selected(MESSAGE_IN_PHASE);
        g.message_in(m);
        EXPECT_EQ(g.sc.sc_msgpriq, SEND_REJECT) << int(m[0]);
    }
}

// ---- Tags.

TEST_F(Ncr53c9x, TaggedCommandsWaitBehindAnUntaggedOne) {
    rig g;
    g.set_mode(1, PCAP_TAGGED);
    struct scsipi_xfer* untagged = g.issue(1);
    g.selected(MESSAGE_IN_PHASE);
    g.message_in({0x04});  // DISCONNECT
    g.raise(0, NCRINTR_DIS);
    struct scsipi_xfer* tagged = g.issue(1, 0, 0x20, 3);
    EXPECT_EQ(g.sc.sc_state, NCR_IDLE);
    ASSERT_NE(g.ready_head(), nullptr);
    EXPECT_EQ(g.ready_head()->xs, tagged);
    // The untagged one comes back and completes; the tagged one goes.
    g.raise(MESSAGE_IN_PHASE, NCRINTR_RESEL | NCRINTR_FC, 0, {0x80 | 0x02, 0x80});
    EXPECT_EQ(g.sc.sc_nexus->xs, untagged);
    g.raise(STATUS_PHASE, NCRINTR_BS);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x00, 0x00});
    g.raise(0, NCRINTR_DIS);
    EXPECT_TRUE(untagged->xs_status & XST_DONE);
    ASSERT_NE(g.sc.sc_nexus, nullptr);
    EXPECT_EQ(g.sc.sc_nexus->xs, tagged);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELATN3);
}

TEST_F(Ncr53c9x, RejectedTagMakesTheCommandUntagged) {
    rig g;
    g.set_mode(1, PCAP_TAGGED);
    g.issue(1, 0, 0x20, 7);
    ASSERT_EQ(g.c.cmds.back(), NCRCMD_SELATN3);
    g.selected(MESSAGE_IN_PHASE, 2);
    g.message_in({0x07});  // MESSAGE REJECT of the tag
    EXPECT_NE(host::console_take().find("esp0: tagged queuing rejected: target 1"), std::string::npos);
    ncr53c9x_linfo* li = g.sc.sc_tinfo[1].lun[0];
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->untagged, g.sc.sc_nexus);
    EXPECT_EQ(li->busy, LUN_BUSY);
    EXPECT_EQ(li->queued[7], nullptr);
    EXPECT_EQ(li->used, 0);
    EXPECT_FALSE(g.sc.sc_tinfo[1].flags & T_TAG);
}

// ---- Completion, sense, time-outs.

TEST_F(Ncr53c9x, StatusEndsTheCommand) {
    struct row {
        uint8_t status;
        scsipi_xfer_result_t error;
    };
    const row rows[] = {{SCSI_OK, XE_NOERROR}, {SCSI_BUSY, XE_BUSY}, {SCSI_QUEUE_FULL, XE_BUSY}};
    for (const row& r : rows) {
        rig g;
        struct scsipi_xfer* xs = g.issue(1);
        g.selected(STATUS_PHASE);
        EXPECT_EQ(g.c.cmds.back(), NCRCMD_ICCS);
        g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {r.status, 0x00});
        g.raise(0, NCRINTR_DIS);
        EXPECT_TRUE(xs->xs_status & XST_DONE);
        EXPECT_EQ(xs->error, r.error) << int(r.status);
        EXPECT_EQ(xs->status, r.status);
    }
}

TEST_F(Ncr53c9x, CheckConditionFetchesSenseThroughTheUntaggedSlot) {
    rig g;
    g.set_mode(1, PCAP_TAGGED);
    uint8_t buf[512];
    struct scsipi_xfer* xs = g.issue(1, 0, 0x20, 4, buf, sizeof buf);
    g.selected(STATUS_PHASE);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {SCSI_CHECK, 0x00});
    struct scsipi_xfer* queued = g.issue(1, 0, 0x20, 5);  // waits: the bus is busy
    g.raise(0, NCRINTR_DIS);
    // The REQUEST SENSE goes at once, untagged and without ATN.
    EXPECT_FALSE(xs->xs_status & XST_DONE);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELNATN);
    EXPECT_EQ(std::vector<uint8_t>(g.c.fifo_written.end() - 6, g.c.fifo_written.end()),
              (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));
    ncr53c9x_linfo* li = g.sc.sc_tinfo[1].lun[0];
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->untagged, g.sc.sc_nexus);
    EXPECT_EQ(li->queued[4], nullptr);
    // Sense data in; the tagged command waits for it.
    g.selected(DATA_IN_PHASE);
    EXPECT_EQ(g.c.setups.back().size, 32u);
    EXPECT_EQ(g.c.setups.back().addr, reinterpret_cast<uint8_t*>(&xs->sense.scsi_sense));
    g.raise(STATUS_PHASE | NCRSTAT_TC, NCRINTR_BS);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x00, 0x00});
    EXPECT_EQ(g.ready_head()->xs, queued);
    g.raise(0, NCRINTR_DIS);
    EXPECT_TRUE(xs->xs_status & XST_DONE);
    EXPECT_EQ(xs->error, XE_SENSE);
    EXPECT_EQ(xs->resid, 512);
    EXPECT_EQ(g.sc.sc_nexus->xs, queued);
}

TEST_F(Ncr53c9x, SelectionTimeoutEndsTheCommand) {
    rig g;
    struct scsipi_xfer* xs = g.issue(6);
    g.raise(0, NCRINTR_DIS);
    EXPECT_TRUE(xs->xs_status & XST_DONE);
    EXPECT_EQ(xs->error, XE_SELTIMEOUT);
    EXPECT_EQ(g.sc.sc_tinfo[6].lun[0], nullptr);  // nothing left for it
    EXPECT_EQ(g.sc.sc_state, NCR_IDLE);
}

// A target that is selected and then lets the bus go has not timed out:
// its sense is fetched, and sense that explains nothing leaves the command
// failed (to be retried) with nothing counted as moved.
TEST_F(Ncr53c9x, TargetLettingTheBusGoAfterSelectionIsAskedForSense) {
    struct row {
        uint8_t key;
        scsipi_xfer_result_t error;
    };
    const row rows[] = {{SKEY_NO_SENSE, XE_TIMEOUT}, {SKEY_MEDIUM_ERROR, XE_SENSE}};
    for (const row& r : rows) {
        rig g;
        uint8_t buf[64];
        struct scsipi_xfer* xs = g.issue(2, 0, 0, 0, buf, sizeof buf);
        g.raise(0, NCRINTR_FC | NCRINTR_DIS, 4);
        EXPECT_NE(host::console_take().find("unexpected disconnect"), std::string::npos);
        EXPECT_FALSE(xs->xs_status & XST_DONE);
        EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELNATN);
        g.selected(DATA_IN_PHASE);
        xs->sense.scsi_sense.response_code = 0x70;
        xs->sense.scsi_sense.flags = r.key;
        g.raise(STATUS_PHASE | NCRSTAT_TC, NCRINTR_BS);
        g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x00, 0x00});
        g.raise(0, NCRINTR_DIS);
        ASSERT_TRUE(xs->xs_status & XST_DONE);
        EXPECT_EQ(xs->error, r.error) << int(r.key);
        EXPECT_EQ(xs->resid, 64);
    }
}

TEST_F(Ncr53c9x, SecondTimeoutResetsTheBus) {
    rig g;
    struct scsipi_xfer* xs = g.issue(2);
    g.selected(DATA_IN_PHASE);
    ncr53c9x_ecb* ecb = g.sc.sc_nexus;
    ncr53c9x_timeout(ecb);
    EXPECT_EQ(xs->error, XE_TIMEOUT);
    EXPECT_TRUE(ecb->flags & ECB_ABORT);
    EXPECT_EQ(g.sc.sc_msgpriq, SEND_ABORT);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_SETATN);
    EXPECT_FALSE(xs->xs_status & XST_DONE);
    EXPECT_EQ(std::count(g.c.cmds.begin(), g.c.cmds.end(), NCRCMD_RSTSCSI), 0);
    ncr53c9x_timeout(ecb);
    EXPECT_NE(host::console_take().find(" AGAIN"), std::string::npos);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_RSTSCSI);
    EXPECT_TRUE(xs->xs_status & XST_DONE);
    EXPECT_EQ(xs->error, XE_TIMEOUT);
    EXPECT_EQ(g.sc.sc_state, NCR_SBR);
}

// A disconnected command that never comes back still meets its second
// time-out.
TEST_F(Ncr53c9x, AbortedDisconnectedCommandIsTimedOutAgain) {
    rig g;
    struct scsipi_xfer* xs = g.issue(2);
    g.selected(MESSAGE_IN_PHASE);
    g.message_in({0x04});
    g.raise(0, NCRINTR_DIS);
    ncr53c9x_timeout(g.sc.sc_tinfo[2].lun[0]->untagged);
    EXPECT_TRUE(callout_pending(&xs->xs_callout));
}

TEST_F(Ncr53c9x, DmaErrorResetsTheBus) {
    rig g;
    uint8_t buf[64];
    struct scsipi_xfer* xs = g.issue(2, 0, 0, 0, buf, sizeof buf);
    g.selected(DATA_IN_PHASE);
    ASSERT_TRUE(g.c.active);
    g.c.dma_result = -1;
    g.raise(STATUS_PHASE, NCRINTR_BS);
    EXPECT_NE(host::console_take().find("esp0: DMA error; resetting"), std::string::npos);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_RSTSCSI);
    EXPECT_EQ(xs->error, XE_TIMEOUT);
}

TEST_F(Ncr53c9x, DataPhasesMoveByDmaAndLeaveTheResidual) {
    rig g;
    uint8_t buf[100];
    struct scsipi_xfer* xs = g.issue(2, 0, 0, 0, buf, sizeof buf);
    g.selected(DATA_IN_PHASE);
    ASSERT_EQ(g.c.setups.size(), 1u);
    EXPECT_EQ(g.c.setups[0].size, 100u);
    EXPECT_EQ(g.c.setups[0].datain, 1);
    EXPECT_EQ(g.c.writes_to(NCR_TCL).back(), 100);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_DMA | NCRCMD_TRANS);
    g.c.dma_moved = 60;  // the target stops short
    g.raise(STATUS_PHASE, NCRINTR_BS);
    g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x00, 0x00});
    g.raise(0, NCRINTR_DIS);
    EXPECT_EQ(xs->error, XE_NOERROR);
    EXPECT_EQ(xs->resid, 40);
}

TEST_F(Ncr53c9x, BusResetIoctlReinitialises) {
    rig g;
    EXPECT_EQ(ncr53c9x_ioctl(&g.sc.sc_channel, SCBUSIORESET, nullptr, 0, nullptr), 0);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_RSTSCSI);
    EXPECT_EQ(ncr53c9x_ioctl(&g.sc.sc_channel, 0x20005502UL, nullptr, 0, nullptr), ENOTTY);
}


// ---- The FAS366: sixteen targets, a FIFO of words, status 2, wide.

std::vector<uint8_t> padded(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> v;
    for (uint8_t b : bytes) {
        v.push_back(b);
        v.push_back(0);
    }
    return v;
}
size_t index_of(const std::vector<std::string>& ops, const std::string& op) {
    return size_t(std::find(ops.begin(), ops.end(), op) - ops.begin());
}
constexpr int kFas = NCR_VARIANT_FAS366;

TEST_F(Ncr53c9x, EachVariantsResetProgramsItsOwnRegisters) {
    struct row {
        int variant;
        const char* name;
        int targets;
        std::vector<uint8_t> cfg2, cfg3, cfg4;
        int features;
    };
    // The rig's front end asks for configuration 2 = 0x48, 3 = 0x88, 4 =
    // 0x04 and 5 = 0.
    const row rows[] = {
        {NCR_VARIANT_ESP100, "ESP100", 8, {}, {}, {}, 0},
        {NCR_VARIANT_ESP100A, "ESP100A", 8, {0x48}, {}, {}, NCR_F_SELATN3},
        {NCR_VARIANT_NCR53C94, "NCR53C94", 8, {0x48}, {0x88}, {}, NCR_F_HASCFG3 | NCR_F_SELATN3},
        {NCR_VARIANT_FAS408, "FAS408", 8, {0x48}, {0x88}, {0x04, 0x04}, NCR_F_HASCFG3 | NCR_F_SELATN3},
        {NCR_VARIANT_AM53C974, "AM53C974", 8, {0x48}, {0x88}, {0x04}, NCR_F_HASCFG3 | NCR_F_SELATN3},
        // Configuration 3 fixed with its own fast-SCSI bit, configuration 2
        // cleared, whatever the front end asked for.
        {kFas, "FAS366/HME", 16, {0x00}, {0x81}, {}, NCR_F_HASCFG3 | NCR_F_SELATN3 | NCR_F_FASTSCSI},
        {NCR_VARIANT_NCR53C90_86C01, "NCR53C90 (86C01)", 8, {}, {}, {}, 0},
    };
    for (const row& r : rows) {
        rig g(40, 0, false, r.variant);
        EXPECT_NE(g.console.find(std::string(": ") + r.name + ", 40MHz, SCSI ID 7"), std::string::npos) << r.name;
        EXPECT_EQ(g.sc.sc_ntarg, r.targets) << r.name;
        EXPECT_EQ(g.sc.sc_channel.chan_ntargets, r.targets) << r.name;
        g.sc.sc_features = 0;
        mutex_enter(&g.sc.sc_lock);
        ncr53c9x_reset(&g.sc);
        mutex_exit(&g.sc.sc_lock);
        EXPECT_EQ(g.c.writes_to(NCR_CFG2), r.cfg2) << r.name;
        EXPECT_EQ(g.c.writes_to(NCR_CFG3), r.cfg3) << r.name;
        EXPECT_EQ(g.c.writes_to(NCR_CFG4), r.cfg4) << r.name;
        EXPECT_EQ(g.sc.sc_features, r.features) << r.name;
        EXPECT_EQ(g.c.writes_to(NCR_CFG1), std::vector<uint8_t>{0x17}) << r.name;
        if (r.variant == kFas) {
            EXPECT_EQ(g.sc.sc_cfg3_fscsi, NCRFASCFG3_FASTSCSI);
        }
    }
}

// Selection on the FAS366: the FIFO is flushed before the bus ID goes in
// with 0x10, and every byte written to the FIFO is followed by a pad.
TEST_F(Ncr53c9x, Fas366SelectionFlagsTheBusIdAndPadsTheFifo) {
    struct row {
        int target;
        uint8_t tag;
        uint8_t command;
        std::vector<uint8_t> fifo;
    };
    const row rows[] = {
        {12, 0, NCRCMD_SELATN, padded({0xc0, 0, 0, 0, 0, 0, 0})},
        {15, 0x20, NCRCMD_SELATN3, padded({0xc0, 0x20, 5, 0, 0, 0, 0, 0, 0})},
        {3, 0, NCRCMD_SELATN, padded({0xc0, 0, 0, 0, 0, 0, 0})},
    };
    for (const row& r : rows) {
        rig g(40, 0, false, kFas);
        if (r.tag) g.set_mode(r.target, PCAP_TAGGED);
        g.clear_log();
        g.issue(r.target, 0, r.tag, 5);
        EXPECT_EQ(g.c.writes_to(NCR_SELID), std::vector<uint8_t>{uint8_t(r.target | 0x10)}) << r.target;
        EXPECT_EQ(g.c.ops.front(), "c01") << r.target;
        EXPECT_EQ(g.c.fifo_written, r.fifo) << r.target;
        EXPECT_EQ(g.c.cmds.back(), r.command) << r.target;
        // Sixteen targets means a selection of 12 is no out-of-range one.
        EXPECT_EQ(g.sc.sc_state, NCR_SELECTING);
    }
}

TEST_F(Ncr53c9x, TransferCounterRegistersFollowTheVariant) {
    struct row {
        int variant;
        uint8_t cfg2;
        std::vector<uint8_t> tch, tcx;
    };
    const row rows[] = {
        {NCR_VARIANT_AM53C974, 0x48, {0x01}, {}},  // features enable: 24 bits
        {NCR_VARIANT_ESP100A, 0x00, {}, {}},
        {kFas, 0x48, {0x01}, {0x00}},  // always 24 bits, and the extension cleared
    };
    for (const row& r : rows) {
        std::vector<uint8_t> buf(0x10203);
        rig g(40, 0, false, r.variant);
        g.sc.sc_cfg2 = r.cfg2;
        if (r.variant == kFas) g.sc.sc_cfg2 = 0;
        g.issue(2, 0, 0, 0, buf.data(), int(buf.size()));
        g.clear_log();
        g.selected(DATA_IN_PHASE);
        EXPECT_EQ(g.c.writes_to(NCR_TCL), std::vector<uint8_t>{0x03}) << r.variant;
        EXPECT_EQ(g.c.writes_to(NCR_TCM), std::vector<uint8_t>{0x02}) << r.variant;
        EXPECT_EQ(g.c.writes_to(NCR_TCH), r.tch) << r.variant;
        EXPECT_EQ(g.c.writes_to(NCR_TCX), r.tcx) << r.variant;
        EXPECT_EQ(g.c.cmds.back(), NCRCMD_DMA | NCRCMD_TRANS);
    }
}

// The FAS366 sends its messages through the FIFO, never by DMA.
TEST_F(Ncr53c9x, Fas366MessageOutGoesThroughThePaddedFifo) {
    rig g(40, 0, false, kFas);
    g.set_mode(3, PCAP_SYNC);
    g.issue(3);
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELATNS);
    EXPECT_EQ(g.c.fifo_written, padded({0xc0}));
    g.clear_log();
    g.selected(MESSAGE_OUT_PHASE, 1);
    EXPECT_TRUE(g.c.setups.empty());
    EXPECT_EQ(g.c.fifo_written, padded({0x01, 0x03, 0x01, 25, 15}));
    EXPECT_EQ(g.c.cmds.back(), NCRCMD_TRANS);
    EXPECT_LT(index_of(g.c.ops, "c01"), index_of(g.c.ops, "w"));  // flushed first
}

// The reader takes two bytes per count of the flags, and an odd byte the
// chip announces in status 2: the byte, a pad written, the pad read, the
// FIFO flushed.  Nothing lands past the buffer.
TEST_F(Ncr53c9x, Fas366FifoReaderTakesWordsAndTheOddByte) {
    struct row {
        std::vector<uint8_t> fifo;
        int taken;
        std::vector<uint8_t> stored;
        std::vector<std::string> ops;
        bool overflow;
    };
    std::vector<uint8_t> full(24);
    for (size_t i = 0; i < full.size(); i++) full[i] = uint8_t(i + 1);
    const row rows[] = {
        {{0x00, 0x00}, 2, {0x00, 0x00}, {"r", "r"}, false},
        {{0x04}, 1, {0x04}, {"r", "w", "r", "c01"}, false},
        {{0x01, 0x03, 0x01, 25, 8}, 5, {0x01, 0x03, 0x01, 25, 8}, {"r", "r", "r", "r", "r", "w", "r", "c01"}, false},
        {full, 24, std::vector<uint8_t>(full.begin(), full.begin() + NCR_IMSG_LEN), std::vector<std::string>(24, "r"),
         true},
    };
    for (const row& r : rows) {
        rig g(40, 0, false, kFas);
        for (uint8_t b : r.fifo) g.c.fifo.push_back(b);
        g.sc.sc_espstat2 = uint8_t(r.fifo.size() & 1 ? NCRFAS_STAT2_ODD : 0);
        mutex_enter(&g.sc.sc_lock);
        const int taken = ncr53c9x_rdfifo(&g.sc, NCR_RDFIFO_START);
        mutex_exit(&g.sc.sc_lock);
        EXPECT_EQ(taken, r.taken) << r.fifo.size();
        EXPECT_EQ(std::vector<uint8_t>(g.imess.begin(), g.imess.begin() + std::ptrdiff_t(g.sc.sc_imlen)), r.stored)
            << r.fifo.size();
        EXPECT_EQ(g.c.ops, r.ops) << r.fifo.size();
        EXPECT_EQ(g.sc.sc_imoverflow, r.overflow);
        EXPECT_TRUE(g.c.fifo.empty());
    }
}

// A message-in REQ: the FAS366 flushes only a FIFO its status 2 says is
// not empty; the others always flush.
TEST_F(Ncr53c9x, MessageInFlushesTheFifoUnlessTheFas366SaysItIsEmpty) {
    struct row {
        int variant;
        std::vector<uint8_t> stale;
        std::vector<uint8_t> cmds;
    };
    const row rows[] = {
        {kFas, {}, {NCRCMD_TRANS}},
        {kFas, {0x55, 0x66}, {NCRCMD_FLUSH, NCRCMD_TRANS}},
        {NCR_VARIANT_AM53C974, {}, {NCRCMD_FLUSH, NCRCMD_TRANS}},
    };
    for (const row& r : rows) {
        rig g(40, 0, false, r.variant);
        g.issue(2);
        g.selected(MESSAGE_IN_PHASE);
        g.clear_log();
        g.raise(MESSAGE_IN_PHASE, NCRINTR_BS, 0, r.stale);
        EXPECT_EQ(g.c.cmds, r.cmds) << r.variant << " " << r.stale.size();
        // The byte that follows is taken whole.
        g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {0x04});
        EXPECT_EQ(g.sc.sc_state, NCR_DISCONNECT) << r.variant;
    }
}

// The FAS366 reports the reselecting target by number.
TEST_F(Ncr53c9x, Fas366ReselectionNamesTheTargetByNumber) {
    struct row {
        uint8_t id;
        bool found;
        const char* says;
    };
    const row rows[] = {
        {12, true, nullptr},
        {0x1c, false, "reselect with invalid selid 1c; sending DEVICE RESET"},
        {10, false, "reselect from target 10 lun 0 tag 0:0 with no nexus; sending ABORT"},
    };
    for (const row& r : rows) {
        rig g(40, 0, false, kFas);
        struct scsipi_xfer* xs = g.issue(12);
        g.selected(MESSAGE_IN_PHASE);
        g.message_in({0x04});  // DISCONNECT
        g.raise(0, NCRINTR_DIS);
        ASSERT_EQ(g.sc.sc_state, NCR_IDLE);
        (void)host::console_take();
        g.raise(MESSAGE_IN_PHASE, NCRINTR_RESEL | NCRINTR_FC, 0, {r.id, 0x80});
        if (r.found) {
            EXPECT_EQ(g.sc.sc_state, NCR_CONNECTED);
            ASSERT_NE(g.sc.sc_nexus, nullptr);
            EXPECT_EQ(g.sc.sc_nexus->xs, xs);
        } else {
            EXPECT_NE(host::console_take().find(r.says), std::string::npos) << int(r.id);
            EXPECT_EQ(g.sc.sc_state, NCR_SBR);
        }
    }
}

// Synchronous parameters on the FAS366: its fast-SCSI bit below period
// 0x33, no one-clock adjustment (that is the Am53c974's).
TEST_F(Ncr53c9x, Fas366SyncProgramsItsFastScsiBit) {
    struct row {
        uint8_t period;
        uint8_t cfg3, synctp;
    };
    const row rows[] = {{25, 0x83, 4}, {50, 0x83, 8}, {0x33, 0x81, 9}};
    for (const row& r : rows) {
        rig g(40, 0, false, kFas);
        g.issue(5);
        g.selected(MESSAGE_IN_PHASE);
        g.message_in({0x01, 0x03, 0x01, r.period, 8});
        g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
        EXPECT_TRUE(g.sc.sc_tinfo[5].flags & T_SYNCMODE);
        EXPECT_EQ(g.c.writes_to(NCR_CFG3).back(), r.cfg3) << int(r.period);
        EXPECT_EQ(g.c.writes_to(NCR_SYNCTP).back(), r.synctp) << int(r.period);
        EXPECT_EQ(g.c.writes_to(NCR_SYNCOFF).back(), 8);
    }
}

TEST_F(Ncr53c9x, SenseSelectionByDmaSkipsTheDmaNopOnTheFas366) {
    struct row {
        int variant;
        std::vector<uint8_t> cmds;
    };
    const row rows[] = {
        {kFas, {NCRCMD_DMA | NCRCMD_SELNATN}},
        {NCR_VARIANT_AM53C974, {NCRCMD_DMA | NCRCMD_NOP, NCRCMD_DMA | NCRCMD_SELNATN}},
    };
    for (const row& r : rows) {
        rig g(40, 0, true, r.variant);
        struct scsipi_xfer* xs = g.issue(2);
        g.selected(STATUS_PHASE);
        g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, {SCSI_CHECK, 0x00});
        g.clear_log();
        g.c.setups.clear();
        g.raise(0, NCRINTR_DIS);
        EXPECT_FALSE(xs->xs_status & XST_DONE);
        const std::vector<uint8_t> sel(std::find(g.c.cmds.begin(), g.c.cmds.end(), uint8_t(NCRCMD_DMA | NCRCMD_NOP)) ==
                                               g.c.cmds.end()
                                           ? g.c.cmds.end() - 1
                                           : std::find(g.c.cmds.begin(), g.c.cmds.end(), uint8_t(NCRCMD_DMA | NCRCMD_NOP)),
                                       g.c.cmds.end());
        EXPECT_EQ(sel, r.cmds) << r.variant;
        ASSERT_EQ(g.c.setups.size(), 1u);
        EXPECT_EQ(g.c.setups[0].bytes, (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0}));
    }
}

// Wide agreements on the FAS366, host- and target-initiated: the width
// agreed is the one the chip moves (configuration 3 bit 0x40) and the one
// the midlayer is told; a narrow answer or a reject after a wide agreement
// takes the chip back to 8 bits.
TEST_F(Ncr53c9x, Fas366WideAgreementIsTheWidthTheChipMoves) {
    {
        // Only the FAS366 offers 16 bits.
        rig n;
        n.set_mode(3, PCAP_WIDE16);
        EXPECT_FALSE(n.sc.sc_tinfo[3].flags & T_WIDE);
        EXPECT_EQ(n.sc.sc_tinfo[3].width, 0);
    }
    struct row {
        const char* what;
        bool host_starts;
        bool wide_before;  // a wide agreement already stands
        std::vector<uint8_t> answer;
        uint8_t width, cfg3;
        std::vector<uint8_t> reply;  // what goes out next
    };
    const row rows[] = {
        {"host, wide", true, false, {0x01, 0x02, 0x03, 0x01}, 1, 0xc1, {}},
        {"host, narrow", true, false, {0x01, 0x02, 0x03, 0x00}, 0, 0x81, {}},
        {"host, rejected", true, false, {0x07}, 0, 0x81, {}},
        {"target, wide", false, false, {0x01, 0x02, 0x03, 0x01}, 1, 0xc1, padded({0x01, 0x02, 0x03, 0x01})},
        {"target, narrow after wide", false, true, {0x01, 0x02, 0x03, 0x00}, 0, 0x81, padded({0x01, 0x02, 0x03, 0x00})},
        {"target, 32 bits", false, false, {0x01, 0x02, 0x03, 0x02}, 0, 0x81, padded({0x01, 0x02, 0x03, 0x00})},
    };
    for (const row& r : rows) {
        rig g(40, 0, false, kFas);
        struct scsipi_periph* p = g.periph(9, 0);
        p->periph_cap = PCAP_WIDE16 | PCAP_SYNC | PCAP_TAGGED;
        ncr53c9x_tinfo& ti = g.sc.sc_tinfo[9];
        if (r.wide_before) {
            ti.width = 1;
            ti.cfg3 = NCRFASCFG3_WIDE;
        }
        if (r.host_starts) {
            g.set_mode(9, PCAP_WIDE16);
            EXPECT_TRUE(ti.flags & T_WIDE);
            g.issue(9);
            EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELATNS);
            g.clear_log();
            g.selected(MESSAGE_OUT_PHASE, 1);
            EXPECT_EQ(g.c.fifo_written, padded({0x01, 0x02, 0x03, 0x01})) << r.what;
            EXPECT_TRUE(ti.flags & T_WIDE_SENT);
            g.raise(MESSAGE_IN_PHASE, NCRINTR_BS);
            g.raise(MESSAGE_IN_PHASE, NCRINTR_FC, 0, r.answer);
        } else {
            g.issue(9);
            g.selected(MESSAGE_IN_PHASE);
            g.message_in(r.answer);
        }
        EXPECT_EQ(ti.width, r.width) << r.what;
        EXPECT_FALSE(ti.flags & (T_WIDE | T_WIDE_SENT)) << r.what;
        ASSERT_FALSE(g.c.writes_to(NCR_CFG3).empty()) << r.what;
        EXPECT_EQ(g.c.writes_to(NCR_CFG3).back(), r.cfg3) << r.what;
        EXPECT_EQ((p->periph_mode & PCAP_WIDE16) != 0, r.width == 1) << r.what;
        g.clear_log();
        if (r.reply.empty()) {
            EXPECT_EQ(g.sc.sc_msgpriq, 0) << r.what;
        } else {
            EXPECT_EQ(g.sc.sc_msgpriq, SEND_WDTR) << r.what;
            g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
            EXPECT_EQ(g.c.fifo_written, r.reply) << r.what;
        }
    }
}

// A bus reset or a BUS DEVICE RESET puts the target back to 8 bits: the
// chip's width for it and the mode the midlayer is told go with it.
TEST_F(Ncr53c9x, Fas366ResetsTakeTheTargetBackToNarrow) {
    for (const bool device_reset : {false, true}) {
        rig g(40, 0, false, kFas);
        struct scsipi_periph* p = g.periph(9, 0);
        p->periph_cap = PCAP_WIDE16 | PCAP_SYNC | PCAP_TAGGED;
        g.issue(9);
        g.selected(MESSAGE_IN_PHASE);
        g.message_in({0x01, 0x02, 0x03, 0x01});
        g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
        ncr53c9x_tinfo& ti = g.sc.sc_tinfo[9];
        ASSERT_EQ(ti.width, 1);
        ASSERT_TRUE(p->periph_mode & PCAP_WIDE16);
        g.clear_log();
        if (device_reset) {
            // Queued while the target still holds message out after the
            // WDTR reply went from the FIFO: it goes next, not the reply
            // again.
            mutex_enter(&g.sc.sc_lock);
            g.sc.sc_msgpriq |= SEND_DEV_RESET;
            mutex_exit(&g.sc.sc_lock);
            g.raise(MESSAGE_OUT_PHASE, NCRINTR_BS);
            EXPECT_EQ(g.c.fifo_written, padded({0x0c}));
        } else {
            g.raise(0, NCRINTR_SBR);
        }
        EXPECT_EQ(ti.width, 0) << device_reset;
        EXPECT_FALSE(ti.cfg3 & NCRFASCFG3_WIDE) << device_reset;
        EXPECT_FALSE(p->periph_mode & PCAP_WIDE16) << device_reset;
    }
}


// A front end that gives its registers as a window (register n at byte
// n << shift) has the core make its accesses there, none through its
// register operations.
TEST_F(Ncr53c9x, RegisterWindowTakesTheCoresAccesses) {
    rig g;
    alignas(4) static volatile uint8_t window[64];
    for (auto& b : window) b = 0;
    g.sc.sc_regwin = window;
    g.sc.sc_regshift = 2;
    window[NCR_STAT << 2] = NCRSTAT_TC | DATA_IN_PHASE;
    mutex_enter(&g.sc.sc_lock);
    ncr53c9x_reset(&g.sc);
    const int taken = ncr53c9x_rdfifo(&g.sc, NCR_RDFIFO_START);
    mutex_exit(&g.sc.sc_lock);
    g.sc.sc_regwin = nullptr;
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(g.c.writes.empty());
    EXPECT_EQ(window[NCR_CFG1 << 2], 0x17);
    EXPECT_EQ(window[NCR_CFG2 << 2], 0x48);
    EXPECT_EQ(window[NCR_CFG3 << 2], 0x88);
    EXPECT_EQ(window[NCR_CFG4 << 2], 0x04);
    EXPECT_EQ(window[NCR_TIMEOUT << 2], 152);
    EXPECT_EQ(window[NCR_CMD << 2], NCRCMD_NOP);  // the last command of the reset
}


// A transfer asking for a device reset selects the target with IDENTIFY
// alone, sends BUS DEVICE RESET and no CDB, and succeeds when the target
// lets the bus go; the target is then back to asynchronous transfers.
TEST_F(Ncr53c9x, ResetTransferSendsBusDeviceResetAndNoCdb) {
    for (const int variant : {NCR_VARIANT_AM53C974, kFas}) {
        rig g(40, 0, false, variant);
        struct scsipi_xfer* xs = scsipi_get_xs(g.periph(4, 2), XC_NOSLEEP);
        ASSERT_NE(xs, nullptr);
        g.xfers.push_back(xs);
        xs->cmd = xs->cmdstore;
        xs->cmdlen = 0;
        xs->timeout = 10000;
        xs->xs_control |= 0x400;
        g.sc.sc_tinfo[4].flags |= T_SYNCMODE;
        ncr53c9x_scsipi_request(&g.sc.sc_channel, AREQ_RUN_XFER, xs);
        EXPECT_EQ(g.c.cmds.back(), NCRCMD_SELATNS) << variant;
        const std::vector<uint8_t> identify = variant == kFas ? padded({0xc2}) : std::vector<uint8_t>{0xc2};
        EXPECT_EQ(g.c.fifo_written, identify) << variant;
        g.clear_log();
        g.c.setups.clear();
        g.selected(MESSAGE_OUT_PHASE, 1);
        const std::vector<uint8_t> sent = variant == kFas ? g.c.fifo_written
                                          : g.c.setups.empty() ? std::vector<uint8_t>{} : g.c.setups.back().bytes;
        EXPECT_EQ(sent, variant == kFas ? padded({0x0c}) : std::vector<uint8_t>{0x0c}) << variant;
        EXPECT_FALSE(g.sc.sc_tinfo[4].flags & T_SYNCMODE);
        g.raise(MESSAGE_OUT_PHASE | NCRSTAT_TC, NCRINTR_DIS);
        ASSERT_TRUE(xs->xs_status & XST_DONE) << variant;
        EXPECT_EQ(xs->error, XE_NOERROR) << variant;
        EXPECT_EQ(g.sc.sc_state, NCR_IDLE);
        EXPECT_EQ(std::count(g.c.cmds.begin(), g.c.cmds.end(), NCRCMD_RSTSCSI), 0);
    }
}

}  // namespace
