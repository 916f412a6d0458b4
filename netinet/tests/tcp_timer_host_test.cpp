// TCP's clock and timers on a block of the test's own, fired by the real
// callout wheel in virtual time with tcp_now kept by its own callout.
// What the handlers call in the rest of TCP, ICMP and the pcb layer is
// recorded (linked with --wrap, whoever defines it).

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/tests/net_host_setup.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_icmp.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/tcp_host_record.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "tests/host/host_threads.h"

using tcp_host::rec;

namespace {

const int kTicksPerSlow = 50;  // hz 100

struct in_addr ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    struct in_addr x;
    const uint8_t v[4] = {a, b, c, d};
    memcpy(&x, v, 4);
    return x;
}

void cc_slow_retransmit(struct tcpcb* tp) {
    rec.trace.push_back("slow_retransmit");
    rec.snd_nxt_at_slow = tp->snd_nxt;
}
const struct congctl_ops kTestCC = {nullptr, cc_slow_retransmit, nullptr, nullptr, nullptr};

struct TcpTimer : ::testing::Test {
    struct socket so = {};
    struct inpcb inp = {};
    struct tcpcb tp = {};

    void SetUp() override {
        net_host_setup();
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        rec = {};
        tcp_compat_42 = 0;
        tcp_now = 1000;
        tcp_keepinit = tcp_keepidle = tcp_keepintvl = tcp_keepcnt = tcp_maxpersistidle = tcp_delack_ticks = 0;
        tcp_timer_init();

        inp.head.family = AF_INET;
        inp.head.socket = &so;
        inp.head.proto_pcb = &tp;
        inpcb_faddr(&inp) = ip4(192, 0, 2, 7);
        tp.family = AF_INET;
        tp.inpcb = &inp;
        for (int i = 0; i < TCPT_NTIMERS; i++) {
            callout_init(&tp.timers[i], CALLOUT_MPSAFE);
            callout_setfunc(&tp.timers[i], tcp_timer_funcs[i], &tp);
        }
        callout_init(&tp.delack_callout, CALLOUT_MPSAFE);
        // As the template leaves a new block.
        tp.state = TCPS_ESTABLISHED;
        tp.partial_acks = -1;
        tp.rtt_min = TCPTV_MIN;
        tp.rttvar = 48;
        tp.rexmt_cur = 12;
        tp.our_mss = tp.seg_size = 1460;
        tp.keep_init = tcp_keepinit;
        tp.keep_idle = tcp_keepidle;
        tp.keep_intvl = tcp_keepintvl;
        tp.keep_cnt = tcp_keepcnt;
        tp.max_idle = tp.keep_cnt * tp.keep_intvl;
        tp.msl = TCPTV_MSL;
        tp.congctl = &kTestCC;
        tp.snd_una = 5000;
        tp.snd_nxt = tp.snd_max = 8000;
        tp.rcv_nxt = 90000;
        tp.last_rcv_time = tcp_now;
        tp.mtudisc = 1;

        // The clock, as TCP's start leaves it: it ticks between the
        // expiries of the block's timers, which the tests arm off its phase.
        callout_init(&tcp_slowtimo_ch, CALLOUT_MPSAFE);
        callout_reset(&tcp_slowtimo_ch, 1, tcp_slowtimo, nullptr);
        host::clock_advance(10);
    }
    void TearDown() override {
        (void)callout_stop(&tcp_slowtimo_ch);
        for (int i = 0; i < TCPT_NTIMERS; i++) (void)callout_stop(&tp.timers[i]);
        (void)callout_stop(&tp.delack_callout);
        tcp_compat_42 = 0;
    }

    // Runs the wheel a slow tick at a time until the block is dropped or
    // closed, or limit slow ticks have passed; returns how many passed.
    uint32_t run_until_gone(uint32_t limit) {
        uint32_t n = 0;
        while ((tp.flags & TCPF_DEAD) == 0 && n < limit) {
            host::clock_advance(kTicksPerSlow);
            n++;
        }
        return n;
    }
};

// ---- The tables and defaults.

TEST_F(TcpTimer, BackoffDoublesToSixtyFourAndSumsToTheTotal) {
    const int want[TCP_NBACKOFF] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};
    int sum = 0;
    for (int i = 0; i < TCP_NBACKOFF; i++) {
        EXPECT_EQ(tcp_backoff[i], want[i]) << i;
        sum += tcp_backoff[i];
    }
    EXPECT_EQ(tcp_totbackoff, sum);
    EXPECT_EQ(tcp_totbackoff, 511);
    EXPECT_EQ(tcp_timer_funcs[TCPT_REXMT], tcp_timer_rexmt);
    EXPECT_EQ(tcp_timer_funcs[TCPT_PERSIST], tcp_timer_persist);
    EXPECT_EQ(tcp_timer_funcs[TCPT_KEEP], tcp_timer_keep);
    EXPECT_EQ(tcp_timer_funcs[TCPT_2MSL], tcp_timer_2msl);
}

TEST_F(TcpTimer, InitFillsOnlyTheSettingsStillZero) {
    EXPECT_EQ(tcp_keepinit, 150);
    EXPECT_EQ(tcp_keepidle, 14400);
    EXPECT_EQ(tcp_keepintvl, 150);
    EXPECT_EQ(tcp_keepcnt, 8);
    EXPECT_EQ(tcp_maxpersistidle, 14400);
    EXPECT_EQ(tcp_delack_ticks, hz / 5);
    tcp_keepidle = 7;
    tcp_delack_ticks = 3;
    tcp_timer_init();
    EXPECT_EQ(tcp_keepidle, 7);
    EXPECT_EQ(tcp_delack_ticks, 3);
    EXPECT_EQ(tcp_keepintvl, 150);
}

// Every 500 ms: the clock and the ISS base move under the lock, and the
// callout re-arms itself.
TEST_F(TcpTimer, ClockTicksEveryHalfSecondAndAdvancesTheIssBase) {
    const uint32_t now0 = tcp_now;
    const tcp_seq iss0 = tcp_iss_seq;
    host::clock_advance(3 * kTicksPerSlow);
    EXPECT_EQ(tcp_now - now0, 3u);
    EXPECT_EQ(tcp_iss_seq - iss0, 3u * 0x1000000u);
    host::clock_advance(kTicksPerSlow - 10);  // the clock's phase: SetUp left it 9 ticks in
    EXPECT_EQ(tcp_now - now0, 3u);
    host::clock_advance(1);
    EXPECT_EQ(tcp_now - now0, 4u);
    EXPECT_TRUE(callout_pending(&tcp_slowtimo_ch));
}

TEST_F(TcpTimer, ArmingConvertsSlowTicksToClockTicks) {
    tcp_timer_arm(&tp, TCPT_2MSL, 3);
    EXPECT_TRUE(tcp_timer_isarmed(&tp, TCPT_2MSL));
    tp.state = TCPS_FIN_WAIT_2;  // re-arms with keep_intvl when it fires
    host::clock_advance(3 * kTicksPerSlow - 1);
    EXPECT_EQ(rec.sack_frees, 0);
    host::clock_advance(1);
    EXPECT_EQ(rec.sack_frees, 1);
}

// Settings as long as the socket options allow (u_int slow ticks) never
// wrap into a short wait.
TEST_F(TcpTimer, LongTimeoutsDoNotWrap) {
    so.so_options = SO_KEEPALIVE;
    const uint32_t longest[] = {43000000u, 0x7fffffffu, 0xffffffffu};
    for (const uint32_t n : longest) {
        tcp_timer_arm(&tp, TCPT_KEEP, n);
        host::clock_advance(100 * kTicksPerSlow);
        EXPECT_TRUE(tcp_timer_isarmed(&tp, TCPT_KEEP)) << n;
        EXPECT_EQ(rec.stats[TCP_STAT_KEEPTIMEO], 0u) << n;
    }
}

TEST_F(TcpTimer, CancelStopsTheFourTimersButNotTheDelayedAck) {
    for (int i = 0; i < TCPT_NTIMERS; i++) tcp_timer_arm(&tp, i, 1 + i);
    tcp_delack_arm(&tp);
    tcp_canceltimers(&tp);
    for (int i = 0; i < TCPT_NTIMERS; i++) EXPECT_FALSE(tcp_timer_isarmed(&tp, i)) << i;
    EXPECT_TRUE(callout_pending(&tp.delack_callout));
}

// ---- Stale expiries.

TEST_F(TcpTimer, HandlersOfAClosedBlockDoNothing) {
    for (int i = 0; i < TCPT_NTIMERS; i++) tcp_timer_arm(&tp, i, 1);
    tp.flags |= TCPF_DEAD | TCPF_DELAYED_ACK;
    tcp_delack_arm(&tp);
    const struct tcpcb before = tp;
    host::clock_advance(2 * kTicksPerSlow);
    EXPECT_TRUE(rec.trace.empty());
    EXPECT_EQ(rec.stats[TCP_STAT_REXMTTIMEO] + rec.stats[TCP_STAT_PERSISTTIMEO] + rec.stats[TCP_STAT_KEEPTIMEO], 0u);
    EXPECT_EQ(tp.rexmt_shift, before.rexmt_shift);
    EXPECT_EQ(tp.flags, before.flags);
}

// A handler whose callout was re-armed (or stopped) after it fired finds
// it not expired and leaves the block alone.
TEST_F(TcpTimer, HandlersOfAReArmedCalloutDoNothing) {
    tcp_timer_arm(&tp, TCPT_REXMT, 5);
    tcp_timer_arm(&tp, TCPT_KEEP, 5);
    tcp_timer_arm(&tp, TCPT_PERSIST, 5);
    tcp_timer_arm(&tp, TCPT_2MSL, 5);
    tp.flags |= TCPF_DELAYED_ACK;
    tcp_delack_arm(&tp);
    tcp_timer_rexmt(&tp);
    tcp_timer_persist(&tp);
    tcp_timer_keep(&tp);
    tcp_timer_2msl(&tp);
    tcp_delack(&tp);
    EXPECT_TRUE(rec.trace.empty());
    EXPECT_EQ(tp.rexmt_shift, 0);
    EXPECT_EQ(tp.flags & TCPF_ACK_NOW, 0u);
    EXPECT_EQ(rec.sack_frees, 0);
}

// ---- Retransmission.

// From the default 12 slow ticks: each timeout doubles the interval up to
// the 64 s cap, the twelfth still retransmits, the thirteenth drops.
TEST_F(TcpTimer, RetransmitBacksOffThenDropsAfterTwelve) {
    tp.mtudisc = 0;
    tcp_timer_arm(&tp, TCPT_REXMT, tp.rexmt_cur);
    const uint32_t want_cur[12] = {24, 48, 96, 128, 128, 128, 128, 128, 128, 128, 128, 128};
    uint32_t at = 0;
    uint32_t wait = 12;
    for (int i = 0; i < 12; i++) {
        host::clock_advance(static_cast<int>(wait) * kTicksPerSlow - 1);
        ASSERT_EQ(rec.outputs, i) << "early, before timeout " << i + 1;
        host::clock_advance(1);
        ASSERT_EQ(rec.outputs, i + 1) << "timeout " << i + 1;
        at += wait;
        EXPECT_EQ(tp.rexmt_shift, i + 1);
        EXPECT_EQ(tp.rexmt_cur, want_cur[i]) << "timeout " << i + 1;
        wait = tp.rexmt_cur;
    }
    EXPECT_EQ(at, 12u + 24 + 48 + 96 + 8 * 128);
    EXPECT_EQ(rec.stats[TCP_STAT_REXMTTIMEO], 12u);
    EXPECT_TRUE(rec.drops.empty());
    host::clock_advance(static_cast<int>(wait) * kTicksPerSlow);
    ASSERT_EQ(rec.drops.size(), 1u);
    EXPECT_EQ(rec.drops[0], ETIMEDOUT);
    EXPECT_EQ(tp.rexmt_shift, TCP_MAXRXTSHIFT);
    EXPECT_EQ(rec.stats[TCP_STAT_TIMEOUTDROP], 1u);
    EXPECT_EQ(rec.stats[TCP_STAT_REXMTTIMEO], 12u);
    EXPECT_EQ(rec.outputs, 12);
}

// The drop reports the error an ICMP message left during setup.
TEST_F(TcpTimer, RetransmitDropReportsTheSoftError) {
    const struct {
        int16_t soft;
        int want;
    } cases[] = {{0, ETIMEDOUT}, {EHOSTUNREACH, EHOSTUNREACH}, {ENETUNREACH, ENETUNREACH}};
    for (const auto& c : cases) {
        rec.drops.clear();
        tp.flags &= ~TCPF_DEAD;
        tp.rexmt_shift = TCP_MAXRXTSHIFT;
        tp.soft_error = c.soft;
        tcp_timer_arm(&tp, TCPT_REXMT, 1);
        host::clock_advance(kTicksPerSlow);
        ASSERT_EQ(rec.drops.size(), 1u) << c.soft;
        EXPECT_EQ(rec.drops[0], c.want);
    }
}

// What each timeout leaves behind: the send point back at snd_una, no
// RTT measurement, the recovery bound, the SACK board freed, the
// algorithm told before output runs; in SYN-SENT the SYN mark.
TEST_F(TcpTimer, RetransmitRewindsAndTellsTheAlgorithmBeforeOutput) {
    tp.rtt_start = 1234;
    tp.snd_fack = 7000;
    tp.state = TCPS_SYN_SENT;
    tcp_timer_arm(&tp, TCPT_REXMT, 1);
    host::clock_advance(kTicksPerSlow);
    EXPECT_EQ(tp.snd_nxt, 5000u);
    EXPECT_EQ(tp.snd_fack, 5000u);
    EXPECT_EQ(tp.rtt_start, 0u);
    EXPECT_EQ(tp.rexmt_high, 8000u);
    EXPECT_NE(tp.flags & TCPF_SYN_RETRANSMITTED, 0u);
    EXPECT_EQ(rec.sack_frees, 1);
    EXPECT_EQ(rec.snd_nxt_at_slow, 5000u) << "the algorithm sees the rewound send point";
    EXPECT_EQ(rec.trace, (std::vector<std::string>{"slow_retransmit", "output"}));
    EXPECT_TRUE(tcp_timer_isarmed(&tp, TCPT_REXMT));
}

// The timeout is SRTT + 4 RTTVAR times the backoff, between rtt_min and
// 128 slow ticks.
TEST_F(TcpTimer, RetransmitTimeoutFollowsTheEstimateWithinItsBounds) {
    const struct {
        int32_t srtt, rttvar;
        uint32_t rtt_min;
        int16_t shift0;
        uint32_t want;
    } cases[] = {
        {96, 24, 2, 0, 18},       // ((12 + 24) >> 2) = 9, x2
        {0, 0, 2, 0, 4},          // nothing measured: rtt_min, x2
        {0, 0, 5, 0, 10},         // the route's floor, x2
        {8, 1, 2, 0, 4},          // rto 0 raised to rtt_min before the backoff
        {96, 24, 2, 5, 128},      // 9 x 64 capped
        {0, 1 << 30, 2, 5, 128},  // a huge variance times 64 is capped, not wrapped
    };
    for (const auto& c : cases) {
        tp.srtt = c.srtt;
        tp.rttvar = c.rttvar;
        tp.rtt_min = c.rtt_min;
        tp.rexmt_shift = c.shift0;
        tp.mtudisc = 0;
        tcp_timer_arm(&tp, TCPT_REXMT, 1);
        host::clock_advance(kTicksPerSlow);
        EXPECT_EQ(tp.rexmt_cur, c.want) << c.srtt << "/" << c.rttvar << " shift " << c.shift0;
    }
}

// The third consecutive timeout turns path-MTU discovery off, once; from
// the fourth on the route hears it is losing and the estimate restarts.
TEST_F(TcpTimer, BlackHoleAfterTwoAndLosingAfterThree) {
    tp.srtt = 160;
    tp.rttvar = 20;
    const struct {
        int mtudisc;
        uint64_t blackholes;
        int losing;
        int32_t srtt, rttvar;
    } after[] = {
        {1, 0, 0, 160, 20},
        {1, 0, 0, 160, 20},
        {0, 1, 0, 160, 20},
        {0, 1, 1, 0, 40},
        {0, 1, 2, 0, 40},
    };
    for (int i = 0; i < 5; i++) {
        tcp_timer_arm(&tp, TCPT_REXMT, 1);
        host::clock_advance(kTicksPerSlow);
        ASSERT_EQ(tp.rexmt_shift, i + 1);
        EXPECT_EQ(tp.mtudisc, after[i].mtudisc) << "timeout " << i + 1;
        EXPECT_EQ(rec.stats[TCP_STAT_PMTUBLACKHOLE], after[i].blackholes) << "timeout " << i + 1;
        EXPECT_EQ(rec.losing, after[i].losing) << "timeout " << i + 1;
        EXPECT_EQ(tp.srtt, after[i].srtt) << "timeout " << i + 1;
        EXPECT_EQ(tp.rttvar, after[i].rttvar) << "timeout " << i + 1;
    }
    EXPECT_EQ(rec.losing_pcb, &inp);
}

// A held-back fragmentation-needed report quoting data still in flight is
// acted on by the timeout in place of a retransmission.
TEST_F(TcpTimer, RetransmitConfirmsAHeldPathMtuReport) {
    const struct {
        tcp_seq seq;
        bool v4;
        bool applied;
    } cases[] = {
        {4999, true, false},        // already acknowledged
        {5000, true, true},         // snd_una
        {5000 + 1459, true, true},  // the last byte of the first segment
        {5000 + 1460, true, false}, // beyond it
        {5000, false, false},       // no IPv4 pcb
    };
    for (const auto& c : cases) {
        rec = {};
        tp.rexmt_shift = 0;
        tp.flags |= TCPF_PMTU_PENDING;
        tp.pmtu_icmp_seq = c.seq;
        tp.pmtu_icmp_mtu = htons(1280);
        tp.pmtu_icmp_iplen = htons(1500);
        tp.pmtu_icmp_iphl = 5;
        tp.inpcb = c.v4 ? &inp : nullptr;
        icmpsrc.sin_addr.s_addr = 0;
        tcp_timer_arm(&tp, TCPT_REXMT, 1);
        host::clock_advance(kTicksPerSlow);
        SCOPED_TRACE(c.seq);
        if (c.applied) {
            EXPECT_EQ(tp.flags & TCPF_PMTU_PENDING, 0u);
            ASSERT_EQ(rec.mtudisc.size(), 1u);
            EXPECT_EQ(ntohs(rec.mtudisc[0].nextmtu), 1280);
            EXPECT_EQ(ntohs(rec.mtudisc[0].iplen), 1500);
            EXPECT_EQ(rec.mtudisc[0].iphl, 5);
            EXPECT_EQ(rec.mtudisc[0].faddr.s_addr, ip4(192, 0, 2, 7).s_addr);
            EXPECT_EQ(rec.mtudisc[0].icmpsrc.s_addr, ip4(192, 0, 2, 7).s_addr) << "the route it updates";
            ASSERT_EQ(rec.notified.size(), 1u);
            EXPECT_EQ(rec.notified[0].error, EMSGSIZE);
            EXPECT_EQ(rec.notified[0].notify, tcp_mtudisc);
            EXPECT_EQ(rec.notified[0].table, &tcbtable);
            EXPECT_EQ(tp.rexmt_shift, 0);
            EXPECT_EQ(rec.outputs, 0);
        } else {
            EXPECT_TRUE(rec.mtudisc.empty());
            EXPECT_NE(tp.flags & TCPF_PMTU_PENDING, 0u);
            EXPECT_EQ(tp.rexmt_shift, 1);
            EXPECT_EQ(rec.outputs, 1);
        }
        tp.flags &= ~TCPF_PMTU_PENDING;
        (void)callout_stop(&tp.timers[TCPT_REXMT]);
    }
}

// ---- Persist.

TEST_F(TcpTimer, PersistProbesWithForcedOutput) {
    tcp_timer_arm(&tp, TCPT_PERSIST, 10);
    host::clock_advance(10 * kTicksPerSlow);
    EXPECT_EQ(rec.stats[TCP_STAT_PERSISTTIMEO], 1u);
    EXPECT_EQ(rec.trace, (std::vector<std::string>{"setpersist", "output"}));
    ASSERT_EQ(rec.force_at_output.size(), 1u);
    EXPECT_EQ(rec.force_at_output[0], 1);
    EXPECT_EQ(tp.force_send, 0);
    EXPECT_TRUE(rec.drops.empty());
}

// At full backoff the connection goes once idle for tcp_maxpersistidle,
// or for the whole backoff series of its timeout, whichever comes first.
TEST_F(TcpTimer, PersistDropsAfterMaxIdleAtFullBackoff) {
    const struct {
        int16_t shift;
        uint32_t idle;
        int32_t srtt, rttvar;
        bool drop;
    } cases[] = {
        {11, 20000, 0, 1 << 20, false},   // not at full backoff yet
        {12, 14399, 0, 1 << 20, false},   // series far longer, idle just short
        {12, 14400, 0, 1 << 20, true},    // tcp_maxpersistidle
        {12, 1021, 0, 0, false},          // rtt_min 2 x 511 = 1022
        {12, 1022, 0, 0, true},           // the whole series
        {12, 2555, 96, 24, false},        // rto 9 (SRTT + 4 RTTVAR) x 511 = 4599
        {12, 4599, 96, 24, true},
    };
    for (const auto& c : cases) {
        rec = {};
        tp.flags &= ~TCPF_DEAD;
        tp.rexmt_shift = c.shift;
        tp.srtt = c.srtt;
        tp.rttvar = c.rttvar;
        tp.last_rcv_time = tcp_now + 1 - c.idle;  // the clock ticks once before the expiry
        tcp_timer_arm(&tp, TCPT_PERSIST, 1);
        host::clock_advance(kTicksPerSlow);
        SCOPED_TRACE(c.idle);
        if (c.drop) {
            ASSERT_EQ(rec.drops.size(), 1u);
            EXPECT_EQ(rec.drops[0], ETIMEDOUT);
            EXPECT_EQ(rec.stats[TCP_STAT_PERSISTDROPS], 1u);
            EXPECT_EQ(rec.outputs, 0);
        } else {
            EXPECT_TRUE(rec.drops.empty());
            EXPECT_EQ(rec.outputs, 1);
        }
    }
}

// ---- Keepalive.

TEST_F(TcpTimer, EstablishmentTimeoutDropsInSynSent) {
    tp.state = TCPS_SYN_SENT;
    tcp_timer_arm(&tp, TCPT_KEEP, tp.keep_init);
    EXPECT_EQ(run_until_gone(1000), 150u);
    ASSERT_EQ(rec.drops.size(), 1u);
    EXPECT_EQ(rec.drops[0], ETIMEDOUT);
    EXPECT_EQ(rec.stats[TCP_STAT_KEEPTIMEO], 1u);
    EXPECT_EQ(rec.stats[TCP_STAT_KEEPDROPS], 1u);
    EXPECT_TRUE(rec.probes.empty());
}

// Without the socket option, or past CLOSE-WAIT, the timer only re-arms
// for another idle period.
TEST_F(TcpTimer, KeepaliveWithoutTheOptionOnlyReArms) {
    const struct {
        short options;
        int16_t state;
    } cases[] = {{0, TCPS_ESTABLISHED}, {SO_KEEPALIVE, TCPS_FIN_WAIT_1}, {SO_KEEPALIVE, TCPS_CLOSING}};
    for (const auto& c : cases) {
        rec = {};
        so.so_options = c.options;
        tp.state = c.state;
        tp.last_rcv_time = tcp_now - 100000;  // idle for days
        tcp_timer_arm(&tp, TCPT_KEEP, 1);
        host::clock_advance(kTicksPerSlow);
        SCOPED_TRACE(c.state);
        EXPECT_EQ(rec.stats[TCP_STAT_KEEPTIMEO], 1u);
        EXPECT_TRUE(rec.probes.empty());
        EXPECT_TRUE(rec.drops.empty());
        // The next expiry is a whole idle period away.
        host::clock_advance(static_cast<int>(tp.keep_idle) * kTicksPerSlow - 1);
        EXPECT_EQ(rec.stats[TCP_STAT_KEEPTIMEO], 1u);
        host::clock_advance(1);
        EXPECT_EQ(rec.stats[TCP_STAT_KEEPTIMEO], 2u);
        (void)callout_stop(&tp.timers[TCPT_KEEP]);
    }
}

// A silent peer: two hours idle, eight probes 75 s apart, and the drop at
// the first expiry 2 h 10 min after the last segment.
TEST_F(TcpTimer, KeepaliveProbesThenDropsAfterTheCount) {
    so.so_options = SO_KEEPALIVE;
    tp.last_rcv_time = tcp_now;
    tcp_timer_arm(&tp, TCPT_KEEP, tp.keep_idle);
    const uint32_t gone = run_until_gone(20000);
    EXPECT_EQ(gone, 14400u + 1200u);
    ASSERT_EQ(rec.probes.size(), 8u);
    for (size_t i = 0; i < rec.probes.size(); i++) {
        EXPECT_EQ(rec.probes[i].idle, 14400u + 150u * i) << "probe " << i;
        EXPECT_EQ(rec.probes[i].ack, 90000u);
        EXPECT_EQ(rec.probes[i].seq, 4999u) << "just left of the window";
        EXPECT_EQ(rec.probes[i].flags, 0);
        EXPECT_FALSE(rec.probes[i].had_packet);
        EXPECT_EQ(rec.probes[i].tp, &tp);
    }
    ASSERT_EQ(rec.drops.size(), 1u);
    EXPECT_EQ(rec.drops[0], ETIMEDOUT);
    EXPECT_EQ(rec.stats[TCP_STAT_KEEPPROBE], 8u);
    EXPECT_EQ(rec.stats[TCP_STAT_KEEPTIMEO], 9u);
    EXPECT_EQ(rec.stats[TCP_STAT_KEEPDROPS], 1u);
}

// An answer to a probe moves last_rcv_time (input's doing) and the
// probing goes on without a drop.
TEST_F(TcpTimer, KeepaliveAnsweredProbeKeepsTheConnection) {
    so.so_options = SO_KEEPALIVE;
    tp.last_rcv_time = tcp_now - 14400 - 1050;  // seven probes already unanswered
    tcp_timer_arm(&tp, TCPT_KEEP, 1);
    host::clock_advance(kTicksPerSlow);
    ASSERT_EQ(rec.probes.size(), 1u);
    tp.last_rcv_time = tcp_now;  // the peer answered
    host::clock_advance(150 * kTicksPerSlow);
    EXPECT_TRUE(rec.drops.empty());
    EXPECT_EQ(rec.probes.size(), 2u);
}

TEST_F(TcpTimer, KeepaliveProbeAcksOneLessInCompatibilityMode) {
    so.so_options = SO_KEEPALIVE;
    tcp_compat_42 = 1;
    tp.last_rcv_time = tcp_now - 14400;
    tcp_timer_arm(&tp, TCPT_KEEP, 1);
    host::clock_advance(kTicksPerSlow);
    ASSERT_EQ(rec.probes.size(), 1u);
    EXPECT_EQ(rec.probes[0].ack, 89999u);
}

// ---- 2MSL and FIN-WAIT-2.

TEST_F(TcpTimer, TimeWaitClosesAfterTwiceTheMsl) {
    tp.state = TCPS_TIME_WAIT;
    tcp_timer_arm(&tp, TCPT_2MSL, 2 * tp.msl);
    EXPECT_EQ(run_until_gone(1000), 120u);
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(rec.sack_frees, 1);
    EXPECT_TRUE(rec.drops.empty());
}

// A closed socket in FIN-WAIT-2 is looked at every keep_intvl and closed
// at the first look after max_idle without a segment.
TEST_F(TcpTimer, FinWait2ClosesOnceIdleLongerThanMaxIdle) {
    const struct {
        uint32_t idle;   // at the expiry
        uint32_t max_idle;
        bool close;
    } cases[] = {
        {1200, 1200, false},  // at most max_idle: looked at again later
        {1201, 1200, true},
        {100000, 0, false},   // no limit
    };
    for (const auto& c : cases) {
        rec = {};
        tp.flags &= ~TCPF_DEAD;
        tp.state = TCPS_FIN_WAIT_2;
        tp.max_idle = c.max_idle;
        tp.last_rcv_time = tcp_now + 1 - c.idle;
        tp.snd_fack = 7777;
        tcp_timer_arm(&tp, TCPT_2MSL, 1);
        host::clock_advance(kTicksPerSlow);
        SCOPED_TRACE(c.idle);
        EXPECT_EQ(rec.closes, c.close ? 1 : 0);
        EXPECT_EQ(tp.snd_fack, tp.snd_una);
        EXPECT_EQ(rec.sack_frees, 1);
        if (!c.close) {
            host::clock_advance(static_cast<int>(tp.keep_intvl) * kTicksPerSlow - 1);
            EXPECT_EQ(rec.sack_frees, 1);
            host::clock_advance(1);
            EXPECT_EQ(rec.sack_frees, 2) << "looked at again after keep_intvl";
        }
        (void)callout_stop(&tp.timers[TCPT_2MSL]);
    }
}

// The whole FIN-WAIT-2 life in virtual time: armed with max_idle when the
// socket closed, closed 1200 + 150 slow ticks after the last segment.
TEST_F(TcpTimer, FinWait2IdleTimelineEndsAtTheFirstLookPastMaxIdle) {
    tp.state = TCPS_FIN_WAIT_2;
    tp.last_rcv_time = tcp_now;
    tcp_timer_arm(&tp, TCPT_2MSL, tp.max_idle);
    EXPECT_EQ(run_until_gone(5000), 1200u + 150u);
    EXPECT_EQ(rec.closes, 1);
}

// ---- Delayed ACK.

TEST_F(TcpTimer, DelayedAckSendsAfterTheDelayWhenOwed) {
    const struct {
        uint32_t flags;
        bool sends;
    } cases[] = {{TCPF_DELAYED_ACK, true}, {0, false}, {TCPF_DELAYED_ACK | TCPF_DEAD, false}};
    for (const auto& c : cases) {
        rec = {};
        tp.flags = c.flags;
        tcp_delack_arm(&tp);
        host::clock_advance(tcp_delack_ticks - 1);
        EXPECT_EQ(rec.outputs, 0);
        host::clock_advance(1);
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(rec.outputs, c.sends ? 1 : 0);
        EXPECT_EQ((tp.flags & TCPF_ACK_NOW) != 0, c.sends);
        if (c.sends) {
            EXPECT_NE(rec.flags_at_output[0] & TCPF_ACK_NOW, 0u);
        }
    }
}

}  // namespace
