// Option parsing of received segments and the RTT estimator, on blocks of
// the test's own.  Option lists live in buffers of exactly their length,
// so a read past the end trips the address sanitizer.

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kern/tests/msgbuf_capture.h"
#include "net/tests/net_host_setup.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/tcp_host_record.h"

using tcp_host::rec;

namespace {

using bytes = std::vector<uint8_t>;

struct cleared_msgbuf {
    cleared_msgbuf() { memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf); }
};
struct log_capture : cleared_msgbuf, ktest_log::own_msgbuf {};

struct Parsed {
    struct tcpcb tp;
    struct tcp_opt_info oi;
};

// Parses opts (copied into a heap buffer of exactly their size) for a
// segment with th_flags in a block in state.
Parsed parse(const bytes& opts, uint8_t th_flags, int16_t state = TCPS_LISTEN, uint32_t flags = 0) {
    Parsed p = {};
    p.tp.state = state;
    p.tp.flags = flags;
    struct tcphdr th = {};
    th.th_flags = th_flags;
    auto* buf = new uint8_t[opts.empty() ? 1 : opts.size()];
    if (!opts.empty()) memcpy(buf, opts.data(), opts.size());
    EXPECT_EQ(tcp_dooptions(&p.tp, buf, static_cast<int>(opts.size()), &th, &p.oi), 0);
    delete[] buf;
    return p;
}

const bytes kMss1460 = {TCPOPT_MAXSEG, 4, 0x05, 0xb4};
const bytes kWscale3 = {TCPOPT_WINDOW, 3, 3};
const bytes kSackOk = {TCPOPT_SACK_PERMITTED, 2};
const bytes kTs = {TCPOPT_TIMESTAMP, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

bytes cat(std::initializer_list<bytes> parts) {
    bytes r;
    for (const bytes& b : parts) r.insert(r.end(), b.begin(), b.end());
    return r;
}

struct TcpOptions : ::testing::Test {
    void SetUp() override {
        net_host_setup();
        rec = {};
        tcp_now = 777;
        tcp_do_sack = 1;
    }
    void TearDown() override { tcp_do_sack = 1; }
};

// A SYN's full set: everything the peer offers is learnt.
TEST_F(TcpOptions, SynOffersAreLearnt) {
    const Parsed p = parse(cat({kMss1460, {TCPOPT_NOP}, kWscale3, kSackOk, kTs}), TH_SYN);
    EXPECT_EQ(p.oi.maxseg, 1460);
    EXPECT_EQ(p.tp.req_snd_shift, 3);
    EXPECT_EQ(p.tp.flags, static_cast<uint32_t>(TCPF_WSCALE_RECEIVED | TCPF_SACK_PERMITTED | TCPF_SACK_ON |
                                                 TCPF_TS_RECEIVED));
    EXPECT_EQ(p.tp.flags & 0xa00u, 0xa00u);
    EXPECT_EQ(p.oi.ts_present, 1);
    EXPECT_EQ(p.oi.ts_val, 0x11223344u);
    EXPECT_EQ(p.oi.ts_ecr, 0x55667788u);
    EXPECT_EQ(p.tp.ts_recent, 0x11223344u);
    EXPECT_EQ(p.tp.ts_recent_time, 777u);
}

// Later segments (or a SYN once SYN-RECEIVED is reached) change nothing in
// the block; a timestamp is still reported for the segment itself.
TEST_F(TcpOptions, SynOnlyOptionsAreIgnoredLater) {
    const bytes all = cat({kMss1460, kWscale3, kSackOk, kTs});
    const struct {
        uint8_t th_flags;
        int16_t state;
    } cases[] = {
        {TH_ACK, TCPS_ESTABLISHED},
        {TH_ACK, TCPS_SYN_SENT},
        {TH_SYN | TH_ACK, TCPS_SYN_RECEIVED},
        {TH_SYN, TCPS_ESTABLISHED},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(all, c.th_flags, c.state, TCPF_WSCALE_REQUESTED);
        SCOPED_TRACE(c.state);
        EXPECT_EQ(p.oi.maxseg, 0);
        EXPECT_EQ(p.tp.flags, static_cast<uint32_t>(TCPF_WSCALE_REQUESTED));
        EXPECT_EQ(p.tp.req_snd_shift, 0);
        EXPECT_EQ(p.tp.ts_recent, 0u);
        EXPECT_EQ(p.tp.ts_recent_time, 0u);
        EXPECT_EQ(p.oi.ts_present, 1);
        EXPECT_EQ(p.oi.ts_val, 0x11223344u);
        EXPECT_EQ(p.oi.ts_ecr, 0x55667788u);
    }
    // In SYN-SENT the peer's SYN-ACK is still a SYN.
    const Parsed p = parse(all, TH_SYN | TH_ACK, TCPS_SYN_SENT);
    EXPECT_EQ(p.oi.maxseg, 1460);
}

TEST_F(TcpOptions, SackPermittedNeedsSackOn) {
    tcp_do_sack = 0;
    EXPECT_EQ(parse(kSackOk, TH_SYN).tp.flags, 0u);
    tcp_do_sack = 1;
    EXPECT_EQ(parse(kSackOk, TH_SYN).tp.flags, 0xa00u);
}

// Lines a second at most: 255 comes within the second of 15's (this
// world's clock stands still).
TEST_F(TcpOptions, WindowShiftAboveFourteenIsLoggedAndCut) {
    const struct {
        uint8_t shift;
        uint8_t want;
        int logged;
    } cases[] = {{14, 14, 0}, {15, 14, 1}, {255, 14, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        log_capture mb;
        const Parsed p = parse({TCPOPT_WINDOW, 3, c.shift}, TH_SYN);
        SCOPED_TRACE(c.shift);
        EXPECT_EQ(p.tp.req_snd_shift, c.want);
        EXPECT_NE(p.tp.flags & TCPF_WSCALE_RECEIVED, 0u);
        char msg[64];
        snprintf(msg, sizeof msg, "TCP: invalid wscale %d, assuming 14\n", c.shift);
        EXPECT_EQ(mb.count(msg), c.logged);
    }
}

// Any peer can send such SYNs at any rate: the console hears of them once
// a second, not once each.
TEST_F(TcpOptions, WindowShiftFloodIsLoggedOnceASecond) {
    log_capture mb;
    for (int i = 0; i < 200; i++) {
        const Parsed p = parse({TCPOPT_WINDOW, 3, 200}, TH_SYN);
        EXPECT_EQ(p.tp.req_snd_shift, 14);
    }
    EXPECT_EQ(mb.count("TCP: invalid wscale 200, assuming 14\n"), 1);
}

// The walk: what stops it, what it skips.  Buffers end where the list
// ends, so a parser reading past a truncated option would be caught.
TEST_F(TcpOptions, MalformedListsStopAndUnknownKindsAreSkipped) {
    const bytes sig18 = {TCPOPT_SIGNATURE, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const struct {
        const char* what;
        bytes opts;
        uint16_t maxseg;
        uint8_t shift;  // 0xff: no window option taken
    } cases[] = {
        {"signature option skipped", cat({sig18, kMss1460}), 1460, 0xff},
        {"unknown kind skipped", cat({{30, 6, 0, 0, 0, 0}, kMss1460}), 1460, 0xff},
        {"NOPs skipped", cat({{1, 1, 1}, kMss1460}), 1460, 0xff},
        {"end of list stops", cat({{0}, kMss1460}), 0, 0xff},
        {"length 1 stops", cat({{30, 1}, kMss1460}), 0, 0xff},
        {"length 0 stops", cat({{30, 0}, kMss1460}), 0, 0xff},
        {"length past the end stops", cat({kMss1460, {TCPOPT_WINDOW, 4, 7}}), 1460, 0xff},
        {"lone kind byte at the end", cat({kMss1460, {TCPOPT_WINDOW}}), 1460, 0xff},
        {"truncated MSS", {TCPOPT_MAXSEG, 4, 0x05}, 0, 0xff},
        {"truncated timestamp", {TCPOPT_TIMESTAMP, 10, 1, 2, 3, 4, 5, 6, 7}, 0, 0xff},
        {"wrong length of a known kind skipped", cat({{TCPOPT_MAXSEG, 3, 0x05}, kWscale3}), 0, 3},
        {"wrong window length skipped", cat({{TCPOPT_WINDOW, 4, 9, 9}, kMss1460}), 1460, 0xff},
        {"later options after a good one", cat({kWscale3, sig18, kMss1460}), 1460, 3},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.opts, TH_SYN);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p.oi.maxseg, c.maxseg);
        if (c.shift == 0xff) {
            EXPECT_EQ(p.tp.flags & TCPF_WSCALE_RECEIVED, 0u);
        } else {
            EXPECT_EQ(p.tp.req_snd_shift, c.shift);
        }
        EXPECT_EQ(p.oi.ts_present, 0);
    }
}

TEST_F(TcpOptions, NothingToParse) {
    Parsed p = {};
    struct tcphdr th = {};
    th.th_flags = TH_SYN;
    EXPECT_EQ(tcp_dooptions(&p.tp, nullptr, 4, &th, &p.oi), 0);
    const uint8_t b[4] = {TCPOPT_MAXSEG, 4, 5, 0xb4};
    EXPECT_EQ(tcp_dooptions(&p.tp, b, 0, &th, &p.oi), 0);
    EXPECT_EQ(tcp_dooptions(&p.tp, b, -4, &th, &p.oi), 0);
    EXPECT_EQ(p.oi.maxseg, 0);
}

// SACK blocks go to the scoreboard whatever their length, SYN or not.
TEST_F(TcpOptions, SackBlocksReachTheScoreboard) {
    const bytes one = {TCPOPT_SACK, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    const bytes odd = {TCPOPT_SACK, 5, 0, 0, 0};
    (void)parse(cat({{1, 1}, one, odd}), TH_ACK, TCPS_ESTABLISHED);
    EXPECT_EQ(rec.sack_options, (std::vector<int>{10, 5}));
}

// ---- RTT estimation.

struct TcpRtt : ::testing::Test {
    struct tcpcb tp = {};
    void SetUp() override {
        rec = {};
        tp.rtt_min = TCPTV_MIN;
        tp.msl = 2;
        tcp_rttlocal = 0;
    }
    void TearDown() override { tcp_rttlocal = 0; }
};

TEST_F(TcpRtt, FirstSampleOfThreeTicks) {
    tp.rtt_start = 55;
    tp.rexmt_shift = 4;
    tp.soft_error = 65;
    tcp_xmit_timer(&tp, 3);
    EXPECT_EQ(tp.srtt, 96);
    EXPECT_EQ(tp.rttvar, 24);
    EXPECT_EQ(tp.rexmt_cur, 9u);  // ((96 >> 3) + 24) >> 2, above max(3 + 2, rtt_min)
    EXPECT_EQ(tp.rtt_start, 0u);
    EXPECT_EQ(tp.rexmt_shift, 0);
    EXPECT_EQ(tp.soft_error, 0);
    EXPECT_EQ(rec.stats[TCP_STAT_RTTUPDATED], 1u);
}

// Later samples: gains of 1/8 and 1/4 in the scaled units; the timeout no
// lower than the sample plus 2 or rtt_min, no higher than 128.
TEST_F(TcpRtt, LaterSamplesAndTheTimeoutBounds) {
    const struct {
        int32_t srtt, rttvar;
        uint32_t rtt_min, rtt;
        int32_t want_srtt, want_rttvar;
        uint32_t want_cur;
    } cases[] = {
        {96, 24, 2, 3, 96, 18, 7},      // steady: the variance decays
        {96, 24, 2, 1, 88, 26, 9},      // faster: delta -8
        {96, 24, 2, 11, 128, 50, 16},   // slower: delta +32
        {96, 24, 2, 20, 164, 86, 26},   // above the floor of 22
        {96, 24, 2, 40, 244, 166, 49},
        {4, 4, 2, 0, 4, 3, 2},          // collapsed: stays positive, floor 2
        {4, 4, 4, 0, 4, 3, 4},          // the route's floor
        {8, 1, 2, 0, 7, 2, 2},
        {32, 8, 2, 10, 68, 42, 12},
        {320, 3, 2, 10, 320, 3, 12},    // steady: rto 10 raised to the sample plus 2
    };
    for (const auto& c : cases) {
        tp.srtt = c.srtt;
        tp.rttvar = c.rttvar;
        tp.rtt_min = c.rtt_min;
        tcp_xmit_timer(&tp, c.rtt);
        SCOPED_TRACE(testing::Message() << c.srtt << "/" << c.rttvar << " rtt " << c.rtt);
        EXPECT_EQ(tp.srtt, c.want_srtt);
        EXPECT_EQ(tp.rttvar, c.want_rttvar);
        EXPECT_EQ(tp.rexmt_cur, c.want_cur);
    }
}

// A long run of zero samples never drives the estimate to zero or below,
// and the timeout stays at the floor.
TEST_F(TcpRtt, ZeroSamplesKeepTheEstimatePositive) {
    tcp_xmit_timer(&tp, 3);
    for (int i = 0; i < 200; i++) {
        tcp_xmit_timer(&tp, 0);
        ASSERT_GT(tp.srtt, 0) << i;
        ASSERT_GT(tp.rttvar, 0) << i;
        ASSERT_GE(tp.rexmt_cur, 2u) << i;
    }
    EXPECT_EQ(tp.rexmt_cur, 2u);
}

// An RTT beyond 63 s still gives a timeout of 64 s at most.
TEST_F(TcpRtt, TimeoutNeverAboveSixtyFourSeconds) {
    tcp_xmit_timer(&tp, 200);
    EXPECT_EQ(tp.srtt, 6400);
    EXPECT_EQ(tp.rttvar, 1600);
    EXPECT_EQ(tp.rexmt_cur, 128u);
    // Steady at 100 s: the floor of the sample plus 2 is itself capped.
    tp.srtt = 6400;
    tp.rttvar = 3;
    tcp_xmit_timer(&tp, 200);
    EXPECT_EQ(tp.srtt, 6400);
    EXPECT_EQ(tp.rexmt_cur, 128u);
    tcp_xmit_timer(&tp, 4147200);  // the longest sample input passes on
    EXPECT_GT(tp.srtt, 0);
    EXPECT_GT(tp.rttvar, 0);
    EXPECT_EQ(tp.rexmt_cur, 128u);
}

// With the local-RTT rule on, a connection that turns out to be far away
// gets the remote MSL (only from a second sample on).
TEST_F(TcpRtt, RemoteMslOnceTheRttIsLong) {
    tcp_rttlocal = 1;
    tcp_xmit_timer(&tp, 1);  // first sample: srtt 32
    EXPECT_EQ(tp.msl, 2u);
    tcp_xmit_timer(&tp, 1);
    EXPECT_EQ(tp.msl, static_cast<uint32_t>(tcp_msl_remote));
    struct tcpcb near = {};
    near.rtt_min = 2;
    near.msl = 2;
    near.srtt = 1;
    near.rttvar = 4;
    tcp_xmit_timer(&near, 0);  // srtt stays at most the threshold
    EXPECT_EQ(near.msl, 2u);
    tcp_rttlocal = 0;
    struct tcpcb off = {};
    off.rtt_min = 2;
    off.msl = 2;
    off.srtt = 96;
    off.rttvar = 24;
    tcp_xmit_timer(&off, 3);
    EXPECT_EQ(off.msl, 2u);
}

}  // namespace
