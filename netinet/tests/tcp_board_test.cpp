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
        {op::expect, TH_RST | TH_ACK, 1, 6, nullptr, 20},
    };
    KT_EXPECT_EQ(run(c, script, static_cast<int>(sizeof script / sizeof script[0])), -1);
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
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    sounlock(lso);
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
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    sounlock(lso);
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
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    if (aso != nullptr) (void)soqremque(aso, 1);
    sounlock(lso);
    KT_ASSERT_TRUE(aso != nullptr);
    KT_ASSERT_EQ(soclose(aso), 0);
    const int slow = hz / PR_SLOWHZ;
    const step script[] = {
        {op::expect, TH_FIN | TH_ACK, 1, 1, nullptr, 10},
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
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    if (aso != nullptr) (void)soqremque(aso, 1);
    sounlock(lso);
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
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    if (aso != nullptr) (void)soqremque(aso, 1);
    sounlock(lso);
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
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 8192, kMss1460, sizeof kMss1460},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    sounlock(lso);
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
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    sounlock(lso);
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

// Three duplicate ACKs resend the first unacknowledged segment, and a
// partial ACK the next one still missing, each from the acknowledgement
// as the segment carried it; then the rest is sent on from where it was.
KTEST_AT(tcp_board, duplicate_and_partial_acks_resend_from_the_acknowledgement, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(wire_up());
    struct socket* lso = listener(7010, 0);
    KT_ASSERT_TRUE(lso != nullptr);
    conn c;
    c.local_port = 7010;
    static const uint8_t mss256[4] = {TCPOPT_MAXSEG, 4, 0x01, 0x00};
    const step handshake[] = {
        {op::send, TH_SYN, 0, 0, nullptr, 0, 65535, mss256, sizeof mss256},
        {op::expect, TH_SYN | TH_ACK, 0, 1, nullptr, 10},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, handshake, 3), -1);
    solock(lso);
    struct socket* aso = lso->so_q.tqh_first;
    sounlock(lso);
    KT_ASSERT_TRUE(aso != nullptr);

    // Four segments of 256 bytes, 'a' to 'd', the initial window's worth.
    static char data[1024];
    for (int i = 0; i < 1024; i++) data[i] = static_cast<char>('a' + i / 256);
    KT_ASSERT_EQ(ksend(aso, data, sizeof data), 0);
    static segment sent;
    for (int i = 0; i < 4; i++) {
        KT_ASSERT_TRUE(next_sent(&sent, 10));
        KT_EXPECT_EQ(sent.seq - c.our_iss, 1u + 256u * static_cast<uint32_t>(i));
        KT_EXPECT_EQ(sent.len, 256u);
    }
    const step dups[] = {
        {op::send, TH_ACK, 1, 1},
        {op::send, TH_ACK, 1, 1},
        {op::send, TH_ACK, 1, 1},
    };
    KT_ASSERT_EQ(run(c, dups, 3), -1);
    KT_ASSERT_TRUE(next_sent(&sent, 10));
    KT_EXPECT_EQ(sent.seq - c.our_iss, 1u);
    KT_EXPECT_EQ(sent.len, 256u);
    KT_EXPECT_EQ(sent.data[0], 'a');

    // The first two arrived: the third goes again.
    const step partial = {op::send, TH_ACK, 1, 513};
    KT_ASSERT_EQ(run(c, &partial, 1), -1);
    KT_ASSERT_TRUE(next_sent(&sent, 10));
    KT_EXPECT_EQ(sent.seq - c.our_iss, 513u);
    KT_EXPECT_EQ(sent.len, 256u);
    KT_EXPECT_EQ(sent.data[0], 'c');
    pass_ticks(hz / 5);
    flush();
    const step done[] = {
        {op::send, TH_ACK, 1, 1025},
        {op::expect_none, 0, 0, 0, nullptr, hz / 2},
    };
    KT_EXPECT_EQ(run(c, done, 2), -1);
    KT_EXPECT_EQ(bad_checksums, 0);
    soclose(lso);
}
