// TCP on the board against scripted segments over etest1 (the harness of
// netinet/tests/tcp_script.h), the clock running so that the timers'
// timelines pass in the emulator's virtual time.

#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tcp_vtw.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "netinet/tests/tcp_script.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/percpu.h"
#include "sys/socketvar.h"
#include "sys/uio.h"

using namespace tcp_script;
using ktest_clock::running_clock;

namespace {

struct mbuf* name_of(uint32_t addr, uint16_t port) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(addr);
    memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

// A TCP socket listening on port with options (SO_* bits) set.
struct socket* listener(uint16_t port, short options) {
    struct socket* so = nullptr;
    if (socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr) != 0) return nullptr;
    struct mbuf* nam = name_of(kLocal, port);
    int error = sobind(so, nam, curlwp);
    m_freem(nam);
    if (error == 0) error = solisten(so, 5, curlwp);
    if (error != 0) {
        soclose(so);
        return nullptr;
    }
    solock(so);
    so->so_options |= options;
    sounlock(so);
    return so;
}

uint64_t tcp_stat(u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(tcpstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(tcpstat_percpu);
    return v;
}

const uint8_t kMss1460[4] = {TCPOPT_MAXSEG, 4, 0x05, 0xb4};

// The far end's three-way handshake with the listener on c.local_port
// (window 8192, MSS 1460); run's result.
int handshake_1460(conn& c) {
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    return run(c, handshake, 3);
}

// The first connection lso has queued; taken off the queue when take, the
// test then closing it as the application would.
struct socket* first_queued(struct socket* lso, bool take) {
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    if (take && aso != nullptr) (void)soqremque(aso, 1);
    sounlock(lso);
    return aso;
}

// Shortened keepalive settings for the connections made while it lives.
struct keep_settings {
    const int idle = tcp_keepidle, intvl = tcp_keepintvl, cnt = tcp_keepcnt;
    keep_settings(int i, int v, int c) { set(i, v, c); }
    ~keep_settings() { set(idle, intvl, cnt); }
    static void set(int i, int v, int c) {
        mutex_enter(softnet_lock);
        tcp_keepidle = i;
        tcp_keepintvl = v;
        tcp_keepcnt = c;
        tcp_tcpcb_template();
        mutex_exit(softnet_lock);
    }
};

}  // namespace

// A SYN to a port nobody listens on is refused with a reset that
// acknowledges it.
KTEST_AT(tcp_board, syn_to_a_closed_port_is_reset, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    conn c;
    c.local_port = 9;
    const step script[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_RST | TH_ACK, 0, 1, nullptr, 10, 0},
    };
    KT_EXPECT_EQ(run(c, script, 2), -1);
    KT_EXPECT_EQ(bad_checksums, 0);
}

// The handshake with a listener, data acknowledged after the delayed-ACK
// delay, then a peer gone silent: with SO_KEEPALIVE and idle 10 s,
// interval 2 s and 3 probes, three bare ACKs just left of the window go
// out 10, 12 and 14 s after the last segment and the connection is reset
// at 16 s, its socket reporting ETIMEDOUT.
namespace {

// The reset that ends the keepalive probes, within 20 ticks.  Idle time
// is counted on the 500 ms clock: when that clock and the connection's
// timer fall due in one tick, the timer can run first and see one tick
// less, and one more probe comes an interval before the reset.
bool reset_follows(const conn& c, int interval) {
    static segment last;
    last = segment{};
    if (!next_sent(&last, 20)) return false;
    if (last.flags == TH_ACK && last.seq == c.our_iss && !next_sent(&last, interval + 20)) return false;
    return last.flags == (TH_RST | TH_ACK) && last.seq == c.our_iss + 1;
}

}  // namespace

KTEST_AT(tcp_board, keepalive_probes_a_silent_peer_then_resets, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    keep_settings keep(20, 4, 3);
    struct socket* lso = listener(7001, SO_KEEPALIVE);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7001;
    static segment synack;
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
    };
    KT_ASSERT_EQ(run(c, handshake, 2, &synack), -1);
    const uint8_t* mss = synack.option(TCPOPT_MAXSEG);
    KT_EXPECT_TRUE(mss != nullptr);
    if (mss != nullptr) KT_EXPECT_EQ(mss[1], 4);

    const int slow = hz / PR_SLOWHZ;
    const step script[] = {
        {op::send, TH_ACK, 1, 1},
        {op::send, TH_PUSH | TH_ACK, 1, 1, "hello"},
        // The ACK waits for the delayed-ACK timer (200 ms).
        {op::expect_none, 0, 0, 0, nullptr, hz / 5 - 5},
        {op::expect, TH_ACK, 1, 6, nullptr, 10},
        // Idle 10 s from the data: the probes, then the reset.
        {op::expect_none, 0, 0, 0, nullptr, 20 * slow - hz / 5 - 10},
        {op::expect, TH_ACK, 0, 6, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 4 * slow - 10},
        {op::expect, TH_ACK, 0, 6, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 4 * slow - 10},
        {op::expect, TH_ACK, 0, 6, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 4 * slow - 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_TRUE(reset_follows(c, 4 * slow));
    KT_EXPECT_EQ(bad_checksums, 0);

    // The connection waits, dropped, on the listener's queue; closing the
    // listener takes it too.
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    KT_EXPECT_TRUE(aso != nullptr);
    if (aso != nullptr) KT_EXPECT_EQ(aso->so_error, ETIMEDOUT);
    sounlock(lso);
    soclose(lso);
}

namespace {

int ksend(struct socket* so, const void* data, size_t len) {
    struct iovec iov = {const_cast<void*>(data), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curlwp);
}

}  // namespace

// Data the peer never acknowledges: sent, then retransmitted 12 times
// with the timeout doubling from 6 s to its 64 s cap (6, 12, 24, 48, then
// 64 s), and the connection reset at the thirteenth timeout, its socket
// reporting ETIMEDOUT: 666 s of virtual time.  From the third timeout on
// the path is taken for a black hole for large packets: the segments go
// without don't-fragment.
KTEST_AT(tcp_board, unacknowledged_data_is_retransmitted_twelve_times_then_reset, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7002, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7002;
    KT_ASSERT_EQ(handshake_1460(c), -1);
    struct socket* aso = first_queued(lso, false);
    KT_ASSERT_TRUE(aso != nullptr);
    const uint64_t rexmt0 = tcp_stat(TCP_STAT_REXMTTIMEO);
    KT_ASSERT_EQ(ksend(aso, "x", 1), 0);

    const uint64_t blackholes0 = tcp_stat(TCP_STAT_PMTUBLACKHOLE);
    const int slow = hz / PR_SLOWHZ;
    const int timeouts[13] = {12, 24, 48, 96, 128, 128, 128, 128, 128, 128, 128, 128, 128};
    static segment sent;
    const step first = {op::expect, TH_PUSH | TH_ACK, 1, 1, "x", 10};
    KT_EXPECT_EQ(run(c, &first, 1, &sent), -1);
    KT_EXPECT_TRUE(sent.df);
    for (int i = 0; i < 13; i++) {
        const step again[] = {
            {op::expect_none, 0, 0, 0, nullptr, timeouts[i] * slow - 10},
            i < 12 ? step{op::expect, TH_PUSH | TH_ACK, 1, 1, "x", 20}
                   : step{op::expect, TH_RST | TH_ACK, 2, 1, nullptr, 20},
        };
        KT_EXPECT_EQ(run(c, again, 2, &sent), -1);
        if (i < 12) KT_EXPECT_EQ(sent.df, i < 2);  // the third timeout turns discovery off
    }
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_REXMTTIMEO) - rexmt0, 12u);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_PMTUBLACKHOLE) - blackholes0, 1u);
    KT_EXPECT_EQ(aso->so_error, ETIMEDOUT);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// A peer that closes its window: the data waits, and window probes of one
// byte go out on the persist timer's backed-off intervals (5, 6 and 12 s
// with the default estimate); when the window opens the data follows.
KTEST_AT(tcp_board, closed_window_is_probed_on_the_persist_timer, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7003, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7003;
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1, nullptr, 0, 0},  // window 0
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    struct socket* aso = first_queued(lso, false);
    KT_ASSERT_TRUE(aso != nullptr);
    const uint64_t probes0 = tcp_stat(TCP_STAT_SNDPROBE);
    KT_ASSERT_EQ(ksend(aso, "abc", 3), 0);
    const int slow = hz / PR_SLOWHZ;
    const step script[] = {
        {op::expect_none, 0, 0, 0, nullptr, 10 * slow - 10},
        {op::expect, TH_ACK, 1, 1, "a", 20},
        {op::send, TH_ACK, 1, 1, nullptr, 0, 0},  // still closed
        {op::expect_none, 0, 0, 0, nullptr, 12 * slow - 20},
        {op::expect, TH_ACK, 1, 1, "a", 20},
        {op::send, TH_ACK, 1, 1, nullptr, 0, 0},
        {op::expect_none, 0, 0, 0, nullptr, 24 * slow - 20},
        {op::expect, TH_ACK, 1, 1, "a", 20},
        // The window opens: everything goes.
        {op::send, TH_ACK, 1, 1, nullptr, 0, 8192},
        {op::expect, TH_PUSH | TH_ACK, 1, 1, "abc", 20},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_SNDPROBE) - probes0, 3u);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// A SYN-ACK nobody answers is sent 5 times (0, 3, 9, 21 and 45 s) and the
// entry expires at 93 s: the late ACK then finds nothing and is reset.
KTEST_AT(tcp_board, unanswered_syn_ack_is_retransmitted_then_expires, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7004, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7004;
    const uint64_t expired0 = tcp_stat(TCP_STAT_SC_TIMED_OUT);
    const step script[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::expect_none, 0, 0, 0, nullptr, 3 * hz - 10},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 6 * hz - 20},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 12 * hz - 20},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 24 * hz - 20},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 20},
        {op::expect_none, 0, 0, 0, nullptr, 48 * hz + 10},
        {op::send, TH_ACK, 1, 1},
        {op::expect, TH_RST, 1, 0, nullptr, 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_SC_TIMED_OUT) - expired0, 1u);
    KT_EXPECT_EQ(lso->so_qlen, 0);
    soclose(lso);
}

// Our side closes first: FIN-WAIT-2 lasts until a look, every keep_intvl
// once max_idle (here 3 x 2 s) has passed, finds the peer silent for more
// than max_idle; a segment from the peer puts it off.  The block goes
// quietly and the peer's next segment is reset.
KTEST_AT(tcp_board, fin_wait_2_without_the_peer_ends_after_max_idle, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    keep_settings keep(20, 4, 3);
    struct socket* lso = listener(7005, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7005;
    KT_ASSERT_EQ(handshake_1460(c), -1);
    struct socket* aso = first_queued(lso, true);
    KT_ASSERT_TRUE(aso != nullptr);
    KT_ASSERT_EQ(soclose(aso), 0);
    const int slow = hz / PR_SLOWHZ;
    const step script[] = {
        {op::expect, TH_FIN | TH_ACK, 1, 1, nullptr, 10},
        {op::slow_tick, 0, 0, 0},
        {op::wait, 0, 0, 0, nullptr, slow / 2},
        {op::send, TH_ACK, 1, 2},  // FIN-WAIT-2 from here
        // Max idle is 12 slow ticks (6 s); the look at 6 s finds the peer
        // idle exactly that long and looks again 2 s later, which closes.
        {op::expect_none, 0, 0, 0, nullptr, 15 * slow},
        {op::send, TH_ACK, 1, 2},  // at 7.5 s: still there, nothing to say
        {op::expect_none, 0, 0, 0, nullptr, 2 * slow},
        // Idle again from 7.5 s: looked at every 2 s from 8 s on, until
        // the look at 14 s finds 6.5 s of silence and closes.
        {op::expect_none, 0, 0, 0, nullptr, 14 * slow},
        {op::send, TH_ACK, 1, 2},
        {op::expect, TH_RST, 2, 0, nullptr, 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    soclose(lso);
}

// Our side closes first and the peer's FIN puts the connection in
// TIME-WAIT for 2 x MSL, 10 s for a peer on the attached network: a
// retransmitted FIN 9 s in is acknowledged again and starts the 10 s
// afresh, at whose end the block is gone and the peer is reset.
KTEST_AT(tcp_board, time_wait_lasts_twice_the_msl_from_the_last_segment, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7006, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7006;
    KT_ASSERT_EQ(handshake_1460(c), -1);
    struct socket* aso = first_queued(lso, true);
    KT_ASSERT_TRUE(aso != nullptr);
    KT_ASSERT_EQ(soclose(aso), 0);
    const step script[] = {
        {op::expect, TH_FIN | TH_ACK, 1, 1, nullptr, 10},
        {op::send, TH_FIN | TH_ACK, 1, 2},
        {op::expect, TH_ACK, 2, 2, nullptr, 10},  // TIME-WAIT
        {op::expect_none, 0, 0, 0, nullptr, 9 * hz},
        {op::send, TH_FIN | TH_ACK, 1, 2},  // our ACK was lost, say
        {op::expect, TH_ACK, 2, 2, nullptr, 10},
        {op::expect_none, 0, 0, 0, nullptr, 10 * hz + hz / 2},
        {op::send, TH_ACK, 2, 2},
        {op::expect, TH_RST, 2, 0, nullptr, 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    soclose(lso);
}

// Data for a socket the application has closed resets the connection at
// once (counted as received after close) and the block is gone.
KTEST_AT(tcp_board, data_after_close_is_reset, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7007, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7007;
    KT_ASSERT_EQ(handshake_1460(c), -1);
    struct socket* aso = first_queued(lso, true);
    KT_ASSERT_TRUE(aso != nullptr);
    KT_ASSERT_EQ(soclose(aso), 0);
    const uint64_t after0 = tcp_stat(TCP_STAT_RCVAFTERCLOSE);
    const step script[] = {
        {op::expect, TH_FIN | TH_ACK, 1, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 2},  // FIN-WAIT-2
        {op::expect_none, 0, 0, 0, nullptr, hz / 2},
        {op::send, TH_PUSH | TH_ACK, 1, 2, "late"},
        {op::expect, TH_RST, 2, 0, nullptr, 10},
        {op::send, TH_ACK, 5, 2},  // nothing left to take it
        {op::expect, TH_RST, 2, 0, nullptr, 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_RCVAFTERCLOSE) - after0, 1u);
    soclose(lso);
}

// A reset whose sequence number is in the window but not the next one
// expected only draws an acknowledgement (RFC 5961's challenge); the
// connection goes on, and the exact reset ends it with ECONNRESET.
KTEST_AT(tcp_board, inexact_reset_draws_a_challenge_ack, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7008, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7008;
    KT_ASSERT_EQ(handshake_1460(c), -1);
    struct socket* aso = first_queued(lso, false);
    KT_ASSERT_TRUE(aso != nullptr);
    const step script[] = {
        {op::send, TH_RST, 101, 0},
        {op::expect, TH_ACK, 1, 1, nullptr, 10},
        {op::send, TH_PUSH | TH_ACK, 1, 1, "still"},
        {op::expect, TH_ACK, 1, 6, nullptr, hz / 2},
        {op::send, TH_RST, 6, 0},
        {op::expect_none, 0, 0, 0, nullptr, hz / 2},
        {op::send, TH_PUSH | TH_ACK, 6, 1, "gone"},
        {op::expect, TH_RST, 1, 0, nullptr, 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(aso->so_error, ECONNRESET);
    soclose(lso);
}

// A connection attempt nobody answers: the SYN is sent again 6, 18 and 42
// s in, and the establishment timer (75 s) ends the attempt; the host
// unreachable reported early on is what the socket then reports.
KTEST_AT(tcp_board, unanswered_connect_times_out_with_the_remembered_unreachable, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* so = nullptr;
    KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr), 0);
    conn c;
    struct mbuf* nam = name_of(kPeer, c.peer_port);
    solock(so);
    const int error = soconnect(so, nam, curlwp);
    sounlock(so);
    m_freem(nam);
    KT_ASSERT_EQ(error, 0);
    static segment syn;
    KT_ASSERT_TRUE(next_sent(&syn, 10));
    KT_EXPECT_EQ(syn.flags, TH_SYN);
    c.local_port = syn.sport;
    c.our_iss = syn.seq;
    c.our_iss_known = true;
    inject_icmp(3, 1, syn);  // host unreachable
    pass_ticks(2);
    KT_EXPECT_EQ(so->so_error, 0);  // remembered, not reported yet
    const step script[] = {
        {op::expect_none, 0, 0, 0, nullptr, 6 * hz - 20},
        {op::expect, TH_SYN, 0, 0, nullptr, 30},
        {op::expect_none, 0, 0, 0, nullptr, 12 * hz - 30},
        {op::expect, TH_SYN, 0, 0, nullptr, 30},
        {op::expect_none, 0, 0, 0, nullptr, 24 * hz - 30},
        {op::expect, TH_SYN, 0, 0, nullptr, 30},
        // Dropped at 75 s, before the next SYN would go at 90 s.
        {op::expect_none, 0, 0, 0, nullptr, 34 * hz},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(so->so_error, EHOSTUNREACH);
    KT_EXPECT_EQ(so->so_state & SS_ISCONNECTING, 0);
    soclose(so);
}

// A fragmentation-needed report below what the path has already carried
// is held back, not believed; the retransmission timeout that follows
// confirms it: the route's MTU drops to 576 and the unacknowledged data
// goes again from its start in a segment of 536 bytes, without a
// retransmission timeout counted.
KTEST_AT(tcp_board, held_path_mtu_report_is_applied_at_the_retransmit_timeout, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7009, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7009;
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 65535, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    struct socket* aso = first_queued(lso, false);
    KT_ASSERT_TRUE(aso != nullptr);

    static char a[1001], b[1001], b1[537];
    memset(a, 'a', 1000);
    memset(b, 'b', 1000);
    memset(b1, 'b', 536);
    static segment sent;
    KT_ASSERT_EQ(ksend(aso, a, 1000), 0);
    const step first[] = {
        {op::expect, TH_PUSH | TH_ACK, 1, 1, a, 10},
        {op::send, TH_ACK, 1, 1001},  // 1000 bytes got through
    };
    KT_ASSERT_EQ(run(c, first, 2), -1);
    KT_ASSERT_EQ(ksend(aso, b, 1000), 0);
    const step second = {op::expect, TH_PUSH | TH_ACK, 1001, 1, b, 10};
    KT_ASSERT_EQ(run(c, &second, 1, &sent), -1);
    KT_EXPECT_TRUE(sent.df);
    const uint64_t rexmt0 = tcp_stat(TCP_STAT_REXMTTIMEO);
    inject_icmp(3, 4, sent, 576);
    const step script[] = {
        {op::expect_none, 0, 0, 0, nullptr, hz / 2},  // held back
        {op::expect, TH_ACK, 1001, 1, b1, 7 * hz},
    };
    KT_EXPECT_EQ(run(c, script, 2), -1);
    // How the rest of the burst goes is output's business.
    pass_ticks(hz / 2);
    flush();
    const step done[] = {
        {op::send, TH_ACK, 1, 2001},
        {op::expect_none, 0, 0, 0, nullptr, hz / 2},
    };
    KT_EXPECT_EQ(run(c, done, 2), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_REXMTTIMEO), rexmt0);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// ---- Input processing seen from the wire: prediction, PAWS, SYNs and
// probes in a live window, TIME-WAIT reuse, urgent data, fast
// retransmit, vestiges.

namespace {

// A listener on port, the handshake from the far end (its SYN with window
// win and options opts), and the connection it queued; NULL on failure.
struct socket* established(conn& c, struct socket* lso, uint16_t port, uint16_t win, const uint8_t* opts,
                           uint8_t optlen, segment* synack = nullptr) {
    c.local_port = port;
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, win, opts, optlen},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
    };
    if (run(c, handshake, 2, synack) != -1) return nullptr;
    const step ack = {op::send, TH_ACK, 1, 1, nullptr, 0, win};
    if (run(c, &ack, 1) != -1) return nullptr;
    struct socket* aso = first_queued(lso, false);
    return aso;
}

int krecv(struct socket* so, char* buf, size_t len, int flags) {
    struct iovec iov = {buf, len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int f = flags | MSG_DONTWAIT;
    const int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &f);
    return error != 0 ? -error : static_cast<int>(len - uio.uio_resid);
}

struct tcpcb* tcpcb_of(struct socket* so) { return intotcpcb(sotoinpcb(so)); }

// NOP, NOP, timestamp val and echo.
struct ts_opt {
    uint8_t b[12];
    ts_opt(uint32_t val, uint32_t ecr) : b{TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP} {
        for (int i = 0; i < 4; i++) {
            b[4 + i] = static_cast<uint8_t>(val >> (24 - 8 * i));
            b[8 + i] = static_cast<uint8_t>(ecr >> (24 - 8 * i));
        }
    }
};

uint32_t ts_ecr_of(const segment& s) {
    const uint8_t* o = s.option(TCPOPT_TIMESTAMP);
    if (o == nullptr) return 0;
    return static_cast<uint32_t>(o[6]) << 24 | static_cast<uint32_t>(o[7]) << 16 | static_cast<uint32_t>(o[8]) << 8 | o[9];
}

}  // namespace

// A pure ACK of new data and in-sequence data are taken on the predicted
// path (the peer's window of 1024 below the congestion window, also
// when earlier connections left the route a small MTU, so that an ACK may
// be predicted); data that also carries ECE or CWR takes the full path,
// and is still delivered.
KTEST_AT(tcp_board, bulk_segments_take_the_predicted_path, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7010, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    struct socket* aso = established(c, lso, 7010, 1024, kMss1460, sizeof kMss1460);
    KT_ASSERT_TRUE(aso != nullptr);
    KT_ASSERT_EQ(ksend(aso, "abc", 3), 0);
    const step out = {op::expect, TH_PUSH | TH_ACK, 1, 1, "abc", 10};
    KT_ASSERT_EQ(run(c, &out, 1), -1);

    const uint64_t predack0 = tcp_stat(TCP_STAT_PREDACK), preddat0 = tcp_stat(TCP_STAT_PREDDAT);
    const step ack = {op::send, TH_ACK, 1, 4, nullptr, 0, 1024};
    KT_EXPECT_EQ(run(c, &ack, 1), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_PREDACK) - predack0, 1u);
    KT_EXPECT_EQ(aso->so_snd.sb_cc, 0u);
    const step data[] = {
        {op::send, TH_PUSH | TH_ACK, 1, 4, "hello", 0, 1024},
        {op::expect, TH_ACK, 4, 6, nullptr, hz / 5 + 10},
    };
    KT_EXPECT_EQ(run(c, data, 2), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_PREDDAT) - preddat0, 1u);

    struct {
        uint8_t flag;
        const char* data;
        uint32_t seq;
    } const cases[] = {{TH_ECE, "ece", 6}, {TH_CWR, "cwr", 9}};
    for (const auto& k : cases) {
        const uint64_t preddat = tcp_stat(TCP_STAT_PREDDAT), rcvpack = tcp_stat(TCP_STAT_RCVPACK);
        const step flagged[] = {
            {op::send, static_cast<uint8_t>(k.flag | TH_PUSH | TH_ACK), k.seq, 4, k.data, 0, 1024},
            {op::expect, TH_ACK, 4, k.seq + 3, nullptr, hz / 5 + 10},
        };
        KT_EXPECT_EQ(run(c, flagged, 2), -1);
        KT_EXPECT_EQ(tcp_stat(TCP_STAT_PREDDAT), preddat);
        KT_EXPECT_EQ(tcp_stat(TCP_STAT_RCVPACK) - rcvpack, 1u);
    }
    static char got[16];
    KT_EXPECT_EQ(krecv(aso, got, sizeof got, 0), 11);
    KT_EXPECT_EQ(memcmp(got, "helloececwr", 11), 0);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// A segment whose timestamp is older than the one last recorded is
// dropped with an immediate ACK (counted as a PAWS drop and a duplicate);
// once the recorded timestamp has been idle for more than 24 days (aged
// here by hand) the same segment is taken and its timestamp echoed.
KTEST_AT(tcp_board, old_timestamp_is_dropped_with_an_ack, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7011, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    static uint8_t synopts[16];
    memcpy(synopts, kMss1460, 4);
    memcpy(synopts + 4, ts_opt(1000, 0).b, 12);
    c.local_port = 7011;
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, synopts, sizeof synopts},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
    };
    static segment sent;
    KT_ASSERT_EQ(run(c, handshake, 2, &sent), -1);
    KT_ASSERT_TRUE(sent.option(TCPOPT_TIMESTAMP) != nullptr);
    const ts_opt now(1001, 0), old(999, 0);
    const step script[] = {
        {op::send, TH_ACK, 1, 1, nullptr, 0, kAnyWin, now.b, 12},
        {op::send, TH_PUSH | TH_ACK, 1, 1, "new", 0, kAnyWin, now.b, 12},
        {op::expect, TH_ACK, 1, 4, nullptr, hz / 5 + 10},
    };
    KT_ASSERT_EQ(run(c, script, 3), -1);
    struct socket* aso = first_queued(lso, false);
    KT_ASSERT_TRUE(aso != nullptr);

    const uint64_t paws0 = tcp_stat(TCP_STAT_PAWSDROP), dup0 = tcp_stat(TCP_STAT_RCVDUPPACK);
    const step stale[] = {
        {op::send, TH_PUSH | TH_ACK, 4, 1, "old", 0, kAnyWin, old.b, 12},
        {op::expect, TH_ACK, 1, 4, nullptr, 3},
    };
    KT_EXPECT_EQ(run(c, stale, 2, &sent), -1);
    KT_EXPECT_EQ(ts_ecr_of(sent), 1001u);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_PAWSDROP) - paws0, 1u);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_RCVDUPPACK) - dup0, 1u);
    KT_EXPECT_EQ(aso->so_rcv.sb_cc, 3u);

    mutex_enter(softnet_lock);
    tcpcb_of(aso)->ts_recent_time = tcp_now - 4147201u;
    mutex_exit(softnet_lock);
    const step aged[] = {
        {op::send, TH_PUSH | TH_ACK, 4, 1, "old", 0, kAnyWin, old.b, 12},
        {op::expect, TH_ACK, 1, 7, nullptr, hz / 5 + 10},
    };
    KT_EXPECT_EQ(run(c, aged, 2, &sent), -1);
    KT_EXPECT_EQ(ts_ecr_of(sent), 999u);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_PAWSDROP) - paws0, 1u);
    KT_EXPECT_EQ(aso->so_rcv.sb_cc, 6u);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// A SYN on an established connection: at the next expected sequence
// number it draws an ACK whose sequence number is the SYN's
// acknowledgement less one and whose acknowledgement is 0; elsewhere in
// the window, the usual (rate-limited) ACK.  The connection goes on.
KTEST_AT(tcp_board, syn_in_the_window_draws_an_ack, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7012, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    struct socket* aso = established(c, lso, 7012, 8192, kMss1460, sizeof kMss1460);
    KT_ASSERT_TRUE(aso != nullptr);
    const step script[] = {
        {op::send, TH_SYN | TH_ACK, 1, 1},
        {op::expect, TH_ACK, 0, 0u - c.peer_iss, nullptr, 3},
        {op::send, TH_SYN | TH_ACK, 50, 1},
        {op::expect, TH_ACK, 1, 1, nullptr, 3},
        {op::send, TH_PUSH | TH_ACK, 1, 1, "on"},
        {op::expect, TH_ACK, 1, 3, nullptr, hz / 5 + 10},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(aso->so_error, 0);
    KT_EXPECT_EQ(tcpcb_of(aso)->state, TCPS_ESTABLISHED);
    soclose(lso);
}

// A receive buffer of 16 bytes filled by the peer: our ACK closes the
// window, and a one-byte probe into it is counted, trimmed and
// acknowledged at once without moving the window; once the application
// reads, the window opens and the byte is taken.
KTEST_AT(tcp_board, window_probe_into_a_zero_window_is_acknowledged, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7013, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    solock(lso);
    KT_ASSERT_EQ(soreserve(lso, lso->so_snd.sb_hiwat, 16), 0);
    sounlock(lso);
    conn c;
    struct socket* aso = established(c, lso, 7013, 8192, kMss1460, sizeof kMss1460);
    KT_ASSERT_TRUE(aso != nullptr);
    const uint64_t probes0 = tcp_stat(TCP_STAT_RCVWINPROBE);
    const step script[] = {
        {op::send, TH_PUSH | TH_ACK, 1, 1, "0123456789abcdef"},
        {op::expect, TH_ACK, 1, 17, nullptr, hz / 5 + 10, 0},
        {op::send, TH_ACK, 17, 1, "x"},
        {op::expect, TH_ACK, 1, 17, nullptr, 3, 0},
    };
    KT_EXPECT_EQ(run(c, script, 4), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_RCVWINPROBE) - probes0, 1u);
    KT_EXPECT_EQ(aso->so_rcv.sb_cc, 16u);
    static char got[32];
    KT_EXPECT_EQ(krecv(aso, got, sizeof got, 0), 16);
    const step opened[] = {
        {op::expect, TH_ACK, 1, 17, nullptr, 10, 16},
        {op::send, TH_ACK, 17, 1, "x"},
        {op::expect, TH_ACK, 1, 18, nullptr, hz / 5 + 10, 15},
    };
    KT_EXPECT_EQ(run(c, opened, 3), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_RCVWINPROBE) - probes0, 1u);
    KT_EXPECT_EQ(krecv(aso, got, sizeof got, 0), 1);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// A SYN beyond the window of a connection in TIME-WAIT is a new
// connection: the old block closes and the listener answers the SYN with
// a SYN-ACK of a new connection, which completes.
KTEST_AT(tcp_board, new_syn_in_time_wait_reaches_the_listener, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7014, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    struct socket* aso = established(c, lso, 7014, 8192, kMss1460, sizeof kMss1460);
    KT_ASSERT_TRUE(aso != nullptr);
    solock(lso);
    (void)soqremque(aso, 1);
    sounlock(lso);
    KT_ASSERT_EQ(soclose(aso), 0);
    const step close[] = {
        {op::expect, TH_FIN | TH_ACK, 1, 1, nullptr, 10},
        {op::send, TH_FIN | TH_ACK, 1, 2},
        {op::expect, TH_ACK, 2, 2, nullptr, 10},  // TIME-WAIT
        {op::send, TH_ACK, 2, 2},                 // in the window: nothing to say
        {op::expect_none, 0, 0, 0, nullptr, hz / 2},
    };
    KT_ASSERT_EQ(run(c, close, 5), -1);
    conn again = c;
    again.peer_iss = c.peer_iss + 0x100000u;
    again.our_iss_known = false;
    const step reuse[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
        {op::send, TH_PUSH | TH_ACK, 1, 1, "again"},
        {op::expect, TH_ACK, 1, 6, nullptr, hz / 5 + 10},
    };
    KT_EXPECT_EQ(run(again, reuse, 5), -1);
    solock(lso);
    struct socket* nso = lso->so_q.tqh_first;
    sounlock(lso);
    KT_EXPECT_TRUE(nso != nullptr);
    if (nso != nullptr) KT_EXPECT_EQ(nso->so_rcv.sb_cc, 5u);
    soclose(lso);
}

// Urgent data: the byte before the urgent pointer is taken out of the
// stream and kept aside, the mark set before it; reading stops at the
// mark, which the socket then reports being at, and the byte is read out
// of band.  Its sequence space is acknowledged with the rest.
KTEST_AT(tcp_board, urgent_byte_is_taken_out_of_band, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7015, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    struct socket* aso = established(c, lso, 7015, 8192, kMss1460, sizeof kMss1460);
    KT_ASSERT_TRUE(aso != nullptr);
    static segment urg;
    urg = segment{};
    urg.sport = c.peer_port;
    urg.dport = c.local_port;
    urg.seq = c.peer_iss + 1;
    urg.ack = c.our_iss + 1;
    urg.flags = TH_URG | TH_PUSH | TH_ACK;
    urg.win = 8192;
    urg.urp = 4;
    memcpy(urg.data, "abcXdef", 7);
    urg.len = 7;
    inject(urg);
    const step ack = {op::expect, TH_ACK, 1, 8, nullptr, hz / 5 + 10};
    KT_EXPECT_EQ(run(c, &ack, 1), -1);
    KT_EXPECT_EQ(aso->so_oobmark, 3u);
    KT_EXPECT_EQ(aso->so_rcv.sb_cc, 6u);
    static char got[16];
    KT_EXPECT_EQ(krecv(aso, got, sizeof got, 0), 3);
    KT_EXPECT_EQ(memcmp(got, "abc", 3), 0);
    KT_EXPECT_NE(aso->so_state & SS_RCVATMARK, 0);
    KT_EXPECT_EQ(krecv(aso, got, 1, MSG_OOB), 1);
    KT_EXPECT_EQ(got[0], 'X');
    KT_EXPECT_EQ(krecv(aso, got, sizeof got, 0), 3);
    KT_EXPECT_EQ(memcmp(got, "def", 3), 0);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// Four segments out (the peer's MSS 256, the least taken), the first acknowledged, then
// duplicate ACKs: the first two draw nothing, the third retransmits the
// lost segment at once, long before the retransmission timeout.
KTEST_AT(tcp_board, third_duplicate_ack_retransmits_at_once, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7016, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    static const uint8_t mss256[4] = {TCPOPT_MAXSEG, 4, 1, 0};
    conn c;
    struct socket* aso = established(c, lso, 7016, 65535, mss256, sizeof mss256);
    KT_ASSERT_TRUE(aso != nullptr);
    static char all[1025], seg[4][257];
    for (int i = 0; i < 4; i++) {
        memset(seg[i], 'A' + i, 256);
        memcpy(all + 256 * i, seg[i], 256);
    }
    KT_ASSERT_EQ(ksend(aso, all, 1024), 0);
    const uint64_t dup0 = tcp_stat(TCP_STAT_RCVDUPACK), rexmt0 = tcp_stat(TCP_STAT_REXMTTIMEO);
    const step script[] = {
        {op::expect, TH_ACK, 1, 1, seg[0], 10},
        {op::expect, TH_ACK, 257, 1, seg[1], 10},
        {op::expect, TH_ACK, 513, 1, seg[2], 10},
        {op::expect, TH_PUSH | TH_ACK, 769, 1, seg[3], 10},
        {op::send, TH_ACK, 1, 257},
        {op::send, TH_ACK, 1, 257},
        {op::send, TH_ACK, 1, 257},
        {op::expect_none, 0, 0, 0, nullptr, 10},
        {op::send, TH_ACK, 1, 257},
        {op::expect, TH_ACK, 257, 1, seg[1], 3},
        {op::send, TH_ACK, 1, 1025},
        {op::expect_none, 0, 0, 0, nullptr, 2 * hz},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_RCVDUPACK) - dup0, 3u);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_REXMTTIMEO), rexmt0);
    KT_EXPECT_EQ(aso->so_snd.sb_cc, 0u);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

namespace {

// Vestiges on for IPv4 while it lives, as net.inet.tcp.vtw.enable=1 does.
struct vestiges_on {
    const int was = tcp4_vtw_enable;
    int error;
    vestiges_on() {
        mutex_enter(softnet_lock);
        error = vtw_control_init(AF_INET);
        if (error == 0) tcp4_vtw_enable = 1;
        mutex_exit(softnet_lock);
    }
    ~vestiges_on() { tcp4_vtw_enable = was; }
};

int vestiges_in(int cls) {
    mutex_enter(softnet_lock);
    const int n = vtw_tcpv4[cls].used_count;
    mutex_exit(softnet_lock);
    return n;
}

}  // namespace

// With vestiges on, a connection our side closed first leaves TIME-WAIT
// for a vestige of its class at once (its block gone): the vestige
// answers an old duplicate ACK with an ACK (kept from no block, it
// acknowledges what the segment itself covers), each such ACK
// starting its life again, and lives 2 x MSL from the last: 10 s for a far
// end on the attached network, 60 s for one beyond a router.  Then the
// listener's port resets.
KTEST_AT(tcp_board, vestige_answers_old_acks_for_its_lifetime, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    KT_ASSERT_TRUE(route_remote());
    vestiges_on on;
    KT_ASSERT_EQ(on.error, 0);
    struct socket* lso = listener(7017, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    struct {
        uint32_t far;
        int cls;      // local 2, remote 1
        int seconds;  // its lifetime
    } const cases[] = {{kPeer, 2, 10}, {kRemotePeer, 1, 60}};
    for (const auto& k : cases) {
        conn c;
        c.peer_addr = k.far;
        const int before = vestiges_in(k.cls);
        struct socket* aso = established(c, lso, 7017, 8192, kMss1460, sizeof kMss1460);
        KT_ASSERT_TRUE(aso != nullptr);
        solock(lso);
        (void)soqremque(aso, 1);
        sounlock(lso);
        KT_ASSERT_EQ(soclose(aso), 0);
        const step close[] = {
            {op::expect, TH_FIN | TH_ACK, 1, 1, nullptr, 10},
            {op::send, TH_FIN | TH_ACK, 1, 2},
            {op::expect, TH_ACK, 2, 2, nullptr, 10},
        };
        KT_ASSERT_EQ(run(c, close, 3), -1);
        KT_EXPECT_EQ(vestiges_in(k.cls), before + 1);
        const int life = k.seconds * hz;
        const step script[] = {
            {op::expect_none, 0, 0, 0, nullptr, life - hz},
            {op::send, TH_ACK, 1, 2},  // old: before receive-next
            {op::expect, TH_ACK, 2, 1, nullptr, 3},
            {op::expect_none, 0, 0, 0, nullptr, life - hz},
            {op::send, TH_ACK, 1, 2},
            {op::expect, TH_ACK, 2, 1, nullptr, 3},
            {op::expect_none, 0, 0, 0, nullptr, life + hz / 2},
            {op::send, TH_ACK, 1, 2},
            {op::expect, TH_RST, 2, 0, nullptr, 3},
        };
        KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
        KT_EXPECT_EQ(vestiges_in(k.cls), before);
    }
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}

// Over lo0 the vestige of the side that closed first is of the loopback
// class and lives 2 s.
KTEST_AT(tcp_board, loopback_vestige_lives_two_seconds, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    vestiges_on on;
    KT_ASSERT_EQ(on.error, 0);
    struct socket *lso = nullptr, *cso = nullptr;
    KT_ASSERT_EQ(socreate(AF_INET, &lso, SOCK_STREAM, 0, curlwp, nullptr), 0);
    struct mbuf* nam = name_of(INADDR_LOOPBACK, 7018);
    KT_ASSERT_EQ(sobind(lso, nam, curlwp), 0);
    KT_ASSERT_EQ(solisten(lso, 5, curlwp), 0);
    KT_ASSERT_EQ(socreate(AF_INET, &cso, SOCK_STREAM, 0, curlwp, nullptr), 0);
    solock(cso);
    const int error = soconnect(cso, nam, curlwp);
    sounlock(cso);
    m_freem(nam);
    KT_ASSERT_EQ(error, 0);
    pass_ticks(hz / 2);
    struct socket* aso = first_queued(lso, true);
    KT_ASSERT_TRUE(aso != nullptr);
    const int before = vestiges_in(3);
    KT_ASSERT_EQ(soclose(cso), 0);
    pass_ticks(hz / 2);
    KT_ASSERT_EQ(soclose(aso), 0);
    pass_ticks(5);
    KT_EXPECT_EQ(vestiges_in(3), before + 1);
    pass_ticks(hz + hz / 2);
    KT_EXPECT_EQ(vestiges_in(3), before + 1);
    pass_ticks(hz);
    KT_EXPECT_EQ(vestiges_in(3), before);
    soclose(lso);
}

// The default keepalive timeline (its own suite, named to run: about 1.7G
// instructions of idle virtual time): silent for 2 h after the last
// segment, then 8 probes 75 s apart, and the reset at 2 h 10 min.
KTEST_AT(tcp_board_long, keepalive_with_the_default_timeline, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    KT_ASSERT_EQ(tcp_keepidle, static_cast<int>(TCPTV_KEEP_IDLE));
    KT_ASSERT_EQ(tcp_keepintvl, static_cast<int>(TCPTV_KEEPINTVL));
    KT_ASSERT_EQ(tcp_keepcnt, static_cast<int>(TCPTV_KEEPCNT));
    struct socket* lso = listener(7019, SO_KEEPALIVE);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    struct socket* aso = established(c, lso, 7019, 8192, kMss1460, sizeof kMss1460);
    KT_ASSERT_TRUE(aso != nullptr);
    const int slow = hz / PR_SLOWHZ;
    const step data[] = {
        {op::send, TH_PUSH | TH_ACK, 1, 1, "hi"},
        {op::expect, TH_ACK, 1, 3, nullptr, hz / 5 + 10},
        {op::expect_none, 0, 0, 0, nullptr, 14400 * slow - hz / 5 - 10},
        {op::expect, TH_ACK, 0, 3, nullptr, 20},
    };
    KT_ASSERT_EQ(run(c, data, 4), -1);
    for (int i = 1; i <= 8; i++) {
        const step next[] = {
            {op::expect_none, 0, 0, 0, nullptr, 150 * slow - 10},
            {op::expect, TH_ACK, 0, 3, nullptr, 20},
        };
        KT_ASSERT_EQ(run(c, next, i < 8 ? 2 : 1), -1);
    }
    KT_EXPECT_TRUE(reset_follows(c, 150 * slow));
    KT_EXPECT_EQ(aso->so_error, ETIMEDOUT);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}
