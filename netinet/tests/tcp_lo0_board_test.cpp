// TCP between kernel sockets over lo0 (127.0.0.1/8) on the board, the
// clock running so that the timers and lingering pass in the emulator's
// virtual time: connections, a bulk transfer both ways at once, the ways
// a connection ends, urgent data and the TCP-level options.

#include "crypto/sha2.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_info.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

using ktest_clock::running_clock;

namespace {

constexpr uint32_t kLoopback = 0x7f000001u;

uint64_t tcp_stat(u_int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(tcpstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(tcpstat_percpu);
    return v;
}

unsigned outstanding(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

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

void pass_ticks(int ticks) {
    while (ticks > 0) {
        const int n = ticks > 100 * hz ? 100 * hz : ticks;
        (void)kpause("tcplo0", false, n, nullptr);
        ticks -= n;
    }
}

// Polls cond once a tick for up to ticks; whether it came true.
template <class Cond>
bool wait_for(Cond cond, int ticks) {
    for (int i = 0; i <= ticks; i++) {
        if (cond()) return true;
        if (i < ticks) (void)kpause("tcplo0", false, 1, nullptr);
    }
    return false;
}

// The TCP state of a socket's block, -1 once it is gone.
int state_of(struct socket* so) {
    solock(so);
    struct tcpcb* tp = so->so_pcb != nullptr ? sototcpcb(so) : nullptr;
    const int st = tp != nullptr ? static_cast<int>(tp->state) : -1;
    sounlock(so);
    return st;
}

int set_opt(struct socket* so, int level, int name, const void* v, size_t len) {
    struct sockopt sopt;
    sockopt_init(&sopt, level, name, 0);
    int error = sockopt_set(&sopt, v, len);
    if (error == 0) error = sosetopt(so, &sopt);
    sockopt_destroy(&sopt);
    return error;
}
int set_int(struct socket* so, int level, int name, int v) { return set_opt(so, level, name, &v, sizeof v); }
int set_u32(struct socket* so, int name, uint32_t v) { return set_opt(so, IPPROTO_TCP, name, &v, sizeof v); }

// Reads an option into buf; *len is the size returned.
int get_opt(struct socket* so, int level, int name, void* buf, size_t* len) {
    struct sockopt sopt;
    sockopt_init(&sopt, level, name, 0);
    int error = sogetopt(so, &sopt);
    if (error == 0) {
        *len = sopt.sopt_size;
        memcpy(buf, sopt.sopt_data, sopt.sopt_size < 256 ? sopt.sopt_size : 256);
    }
    sockopt_destroy(&sopt);
    return error;
}
int get_int(struct socket* so, int name, int* v) {
    uint8_t buf[256];
    size_t len = 0;
    const int error = get_opt(so, IPPROTO_TCP, name, buf, &len);
    if (error == 0 && len != sizeof(int)) return EMSGSIZE;
    if (error == 0) memcpy(v, buf, sizeof(int));
    return error;
}

bool tcp_info_of(struct socket* so, struct tcp_info* ti) {
    uint8_t buf[256];
    size_t len = 0;
    if (get_opt(so, IPPROTO_TCP, TCP_INFO, buf, &len) != 0 || len != sizeof *ti) return false;
    memcpy(ti, buf, sizeof *ti);
    return true;
}

// Moves up to len bytes; *done says how many went whatever the error.
int ksend(struct socket* so, const void* data, size_t len, int flags, size_t* done = nullptr) {
    struct iovec iov = {const_cast<void*>(data), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    const int error = sosend(so, nullptr, &uio, nullptr, nullptr, flags, curlwp);
    if (done != nullptr) *done = len - uio.uio_resid;
    return error;
}
int krecv(struct socket* so, void* buf, size_t size, int flags, size_t* got) {
    struct iovec iov = {buf, size};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = size;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int f = flags;
    const int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &f);
    *got = size - uio.uio_resid;
    return error;
}

void rcv_timeout(struct socket* so, int ticks) {
    solock(so);
    so->so_rcv.sb_timeo = ticks;
    sounlock(so);
}

int kshutdown(struct socket* so, int how) {
    solock(so);
    const int error = soshutdown(so, how);
    sounlock(so);
    return error;
}

int set_linger(struct socket* so, int on, int secs) {
    const struct linger lg = {on, secs};
    return set_opt(so, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// A listener on 127.0.0.1:port, a socket connected to it and the accepted
// one, both ends established.
struct pair {
    struct socket* l = nullptr;
    struct socket* c = nullptr;
    struct socket* a = nullptr;
    struct sockaddr_in peer = {};  // as accept reported it
    bool ok() const { return a != nullptr; }
    // Every socket still held; the listener first, so nothing is accepted
    // behind the test's back.
    void close() {
        if (l != nullptr) (void)soclose(l);
        if (c != nullptr) (void)soclose(c);
        if (a != nullptr) (void)soclose(a);
        l = c = a = nullptr;
    }
};

// Sockets for a test: the layers up once, then lo0.
bool lo0_up() {
    socket_test_setup();
    return inet_loopback_up() == 0;
}

struct socket* tcp_socket() {
    struct socket* so = nullptr;
    return socreate(AF_INET, &so, SOCK_STREAM, 0, curlwp, nullptr) == 0 ? so : nullptr;
}

int kconnect(struct socket* so, uint32_t addr, uint16_t port) {
    struct mbuf* nam = name_of(addr, port);
    solock(so);
    const int error = soconnect(so, nam, curlwp);
    sounlock(so);
    m_freem(nam);
    return error;
}

pair connected(uint16_t port) {
    pair p;
    p.l = tcp_socket();
    if (p.l == nullptr) return p;
    struct mbuf* nam = name_of(kLoopback, port);
    int error = sobind(p.l, nam, curlwp);
    m_freem(nam);
    if (error == 0) error = solisten(p.l, 5, curlwp);
    if (error == 0) p.c = tcp_socket();
    if (p.c == nullptr || kconnect(p.c, kLoopback, port) != 0) return p;
    struct socket* l = p.l;
    struct socket* c = p.c;
    if (!wait_for([&] { return (c->so_state & SS_ISCONNECTED) != 0 && l->so_qlen > 0; }, 2 * hz)) return p;
    solock(l);
    struct socket* a = l->so_q.tqh_first;
    if (a != nullptr) (void)soqremque(a, SOQ_COMPLETE);
    sounlock(l);
    if (a == nullptr) return p;
    struct mbuf* peer = m_get(MBUF_WAIT, MT_SONAME);
    solock(a);
    error = soaccept(a, peer);
    sounlock(a);
    if (error == 0) memcpy(&p.peer, mtod(peer, void*), sizeof p.peer);
    m_freem(peer);
    p.a = a;
    if (error != 0) p.close();
    return p;
}

}  // namespace

// A connection over 127.0.0.1: both ends established, the accepted one
// told the connecting one's address and port, a few bytes each way; a
// port nobody listens on is refused at once.
KTEST_AT(tcp_lo0, connect_and_accept_over_127_0_0_1, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7101);
    KT_ASSERT_TRUE(p.ok());
    KT_EXPECT_EQ(state_of(p.c), TCPS_ESTABLISHED);
    KT_EXPECT_EQ(state_of(p.a), TCPS_ESTABLISHED);
    KT_EXPECT_EQ(p.l->so_qlen, 0);
    const struct inpcb* ci = sotoinpcb(p.c);
    KT_EXPECT_EQ(ntohl(inpcb_laddr(ci).s_addr), kLoopback);
    KT_EXPECT_NE(ci->local_port, 0);
    KT_EXPECT_EQ(ntohl(p.peer.sin_addr.s_addr), kLoopback);
    KT_EXPECT_EQ(p.peer.sin_port, ci->local_port);
    rcv_timeout(p.a, hz);
    rcv_timeout(p.c, hz);
    char buf[32];
    size_t n = 0;
    KT_EXPECT_EQ(ksend(p.c, "ping", 4, 0), 0);
    KT_EXPECT_EQ(krecv(p.a, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 4u);
    KT_EXPECT_MEMEQ(buf, "ping", 4);
    KT_EXPECT_EQ(ksend(p.a, "pong!", 5, 0), 0);
    KT_EXPECT_EQ(krecv(p.c, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 5u);
    KT_EXPECT_MEMEQ(buf, "pong!", 5);
    p.close();

    struct socket* so = tcp_socket();
    KT_ASSERT_TRUE(so != nullptr);
    KT_ASSERT_EQ(kconnect(so, kLoopback, 7109), 0);
    KT_EXPECT_TRUE(wait_for([&] { return (so->so_state & SS_ISCONNECTING) == 0; }, hz / 2));
    KT_EXPECT_EQ(so->so_error, ECONNREFUSED);
    (void)soclose(so);
}

namespace {

constexpr size_t kBulk = size_t{16} << 20;
constexpr size_t kChunk = 16384;

// One direction of the bulk transfer: a pseudo-random stream of its own
// (xorshift32 from its seed, words little-endian), hashed as it arrives.
// Its SHA-256 was computed off the board, by another implementation of
// the generator and the hash.
struct direction {
    struct socket* from = nullptr;
    struct socket* to = nullptr;
    uint32_t x = 0;  // generator state
    const uint8_t* digest = nullptr;
    size_t made = 0, sent = 0, got = 0;
    size_t at = 0, len = 0;  // of the generated chunk not yet sent
    SHA256_CTX in = {};
    uint32_t* chunk = nullptr;
    uint8_t* rbuf = nullptr;
};

const uint8_t kDigestA[SHA256_DIGEST_LENGTH] = {
    0xb7, 0x1f, 0x78, 0x47, 0x96, 0xbb, 0x27, 0x12, 0xce, 0x75, 0xbf, 0xb9, 0x48, 0x89, 0xb7, 0x29,
    0x31, 0xa0, 0x85, 0x8e, 0xd7, 0x23, 0x55, 0x43, 0xb7, 0xfc, 0xd6, 0x7f, 0x25, 0x34, 0x36, 0xb4};
const uint8_t kDigestB[SHA256_DIGEST_LENGTH] = {
    0x82, 0xa4, 0xd9, 0x1e, 0xf8, 0x8c, 0x44, 0x57, 0x79, 0x62, 0x42, 0xdb, 0x40, 0xe1, 0xde, 0x46,
    0x1b, 0x9d, 0x93, 0x9b, 0x08, 0x27, 0x34, 0x03, 0xf6, 0x0b, 0xa5, 0x7a, 0xfc, 0x70, 0x23, 0x86};

uint32_t gen_words[2][kChunk / 4];
uint8_t recv_bufs[2][kChunk];

void generate(direction& d) {
    const size_t n = kBulk - d.made < kChunk ? kBulk - d.made : kChunk;
    uint32_t x = d.x;
    for (size_t i = 0; i < n / 4; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d.chunk[i] = x;
    }
    d.x = x;
    d.made += n;
    d.at = 0;
    d.len = n;
}

// Whatever either end can take without waiting; whether anything moved.
bool step(direction& d, int* error) {
    bool moved = false;
    if (d.at == d.len && d.made < kBulk) generate(d);
    if (d.at < d.len) {
        size_t n = 0;
        const int e = ksend(d.from, reinterpret_cast<const uint8_t*>(d.chunk) + d.at, d.len - d.at, MSG_DONTWAIT, &n);
        if (e != 0 && e != EWOULDBLOCK) *error = e;
        d.at += n;
        d.sent += n;
        moved |= n != 0;
    }
    if (d.got < kBulk) {
        size_t n = 0;
        const int e = krecv(d.to, d.rbuf, kChunk, MSG_DONTWAIT, &n);
        if (e != 0 && e != EWOULDBLOCK) *error = e;
        (void)SHA256_Update(&d.in, d.rbuf, static_cast<uint32_t>(n));
        d.got += n;
        moved |= n != 0;
    }
    return moved;
}

}  // namespace

// 16 MiB each way over one connection at the same time, each end sending
// and receiving without waiting: both streams arrive whole and in order
// (the SHA-256 of what arrived is that of the stream sent), lo0 loses
// nothing so nothing is retransmitted, both ends see the other's FIN, and
// once the connection is gone its mbufs and clusters are all back.
KTEST_AT(tcp_lo0, sixteen_mib_each_way_at_once_arrive_with_their_sha256, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pass_ticks(3 * hz);  // what earlier tests left (TIME-WAIT) is gone
    const unsigned mb0 = outstanding(mb_cache), mcl0 = outstanding(mcl_cache);
    pair p = connected(7102);
    KT_ASSERT_TRUE(p.ok());
    static direction dirs[2];
    const uint32_t seeds[2] = {0x9e3779b9u, 0x7f4a7c15u};
    for (int i = 0; i < 2; i++) {
        dirs[i] = direction{};
        dirs[i].from = i == 0 ? p.c : p.a;
        dirs[i].to = i == 0 ? p.a : p.c;
        dirs[i].x = seeds[i];
        dirs[i].digest = i == 0 ? kDigestA : kDigestB;
        dirs[i].chunk = gen_words[i];
        dirs[i].rbuf = recv_bufs[i];
        (void)SHA256_Init(&dirs[i].in);
    }
    const uint64_t rexmt0 = tcp_stat(TCP_STAT_SNDREXMITPACK);
    const uint64_t timeouts0 = tcp_stat(TCP_STAT_REXMTTIMEO);
    const int start = hardclock_ticks;
    int error = 0, idle = 0;
    while (error == 0 && idle < 10 * hz && (dirs[0].got < kBulk || dirs[1].got < kBulk)) {
        const bool moved = step(dirs[0], &error) | step(dirs[1], &error);
        if (moved) {
            idle = 0;
        } else {
            idle++;
            (void)kpause("tcplo0", false, 1, nullptr);
        }
    }
    const int took = hardclock_ticks - start;
    KT_EXPECT_EQ(error, 0);
    KT_EXPECT_TRUE(idle < 10 * hz);
    for (direction& d : dirs) {
        KT_EXPECT_EQ(d.sent, kBulk);
        KT_EXPECT_EQ(d.got, kBulk);
        uint8_t got[SHA256_DIGEST_LENGTH];
        (void)SHA256_Final(got, &d.in);
        KT_EXPECT_MEMEQ(got, d.digest, sizeof got);
    }
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_SNDREXMITPACK) - rexmt0, 0u);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_REXMTTIMEO) - timeouts0, 0u);
    printf("# 2 x 16 MiB over lo0 in %d ticks of virtual time\n", took);

    // Both ends half-close; each reads the end of the other's stream.
    KT_EXPECT_EQ(kshutdown(p.c, SHUT_WR), 0);
    KT_EXPECT_EQ(kshutdown(p.a, SHUT_WR), 0);
    rcv_timeout(p.c, hz);
    rcv_timeout(p.a, hz);
    size_t n = 1;
    KT_EXPECT_EQ(krecv(p.a, recv_bufs[0], kChunk, 0, &n), 0);
    KT_EXPECT_EQ(n, 0u);
    KT_EXPECT_EQ(krecv(p.c, recv_bufs[0], kChunk, 0, &n), 0);
    KT_EXPECT_EQ(n, 0u);
    p.close();
    // Past TIME-WAIT (2 x 1 s on the loopback) nothing of it is left.
    pass_ticks(3 * hz);
    KT_EXPECT_EQ(outstanding(mb_cache), mb0);
    KT_EXPECT_EQ(outstanding(mcl_cache), mcl0);
}

// One side shuts down its sending: its FIN is acknowledged (FIN-WAIT-2),
// the other side (CLOSE-WAIT) reads the data and then the end of the
// stream, again and again, and may still send; the shut side refuses to
// send (EPIPE) and reads on.  The second shutdown ends the other side
// (LAST-ACK, then gone) and leaves the first in TIME-WAIT for twice the
// loopback MSL (2 x 1 s), after which its block is gone too.
KTEST_AT(tcp_lo0, shutdown_gives_the_peer_eof_through_the_fin_states, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7103);
    KT_ASSERT_TRUE(p.ok());
    struct socket* c = p.c;
    struct socket* a = p.a;
    rcv_timeout(c, hz);
    rcv_timeout(a, hz);
    KT_EXPECT_EQ(ksend(c, "request", 7, 0), 0);
    KT_EXPECT_EQ(kshutdown(c, SHUT_WR), 0);
    KT_EXPECT_TRUE(wait_for([&] { return state_of(c) == TCPS_FIN_WAIT_2; }, hz));
    KT_EXPECT_EQ(state_of(a), TCPS_CLOSE_WAIT);
    char buf[32];
    size_t n = 0;
    KT_EXPECT_EQ(krecv(a, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 7u);
    KT_EXPECT_MEMEQ(buf, "request", 7);
    for (int i = 0; i < 2; i++) {
        n = 1;
        KT_EXPECT_EQ(krecv(a, buf, sizeof buf, 0, &n), 0);
        KT_EXPECT_EQ(n, 0u);
    }
    KT_EXPECT_EQ(ksend(c, "more", 4, 0), EPIPE);
    KT_EXPECT_EQ(ksend(a, "reply", 5, 0), 0);
    KT_EXPECT_EQ(krecv(c, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 5u);
    KT_EXPECT_MEMEQ(buf, "reply", 5);

    KT_EXPECT_EQ(kshutdown(a, SHUT_WR), 0);
    const int shut = hardclock_ticks;
    KT_EXPECT_TRUE(wait_for([&] { return state_of(c) == TCPS_TIME_WAIT; }, hz / 2));
    KT_EXPECT_TRUE(wait_for([&] { return state_of(a) == -1; }, hz / 2));
    n = 1;
    KT_EXPECT_EQ(krecv(c, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 0u);
    pass_ticks(shut + 2 * hz - hz / 4 - hardclock_ticks);
    KT_EXPECT_EQ(state_of(c), TCPS_TIME_WAIT);
    KT_EXPECT_TRUE(wait_for([&] { return state_of(c) == -1; }, hz / 2));
    p.close();
}

// Linger with time 0: the close resets the connection instead of ending
// it in order, at once; the peer's waiting read fails with ECONNRESET, its
// block is gone, and sends and TCP options on it fail.
KTEST_AT(tcp_lo0, linger_zero_close_resets_the_peer, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7104);
    KT_ASSERT_TRUE(p.ok());
    rcv_timeout(p.a, 2 * hz);
    char buf[16];
    size_t n = 0;
    KT_EXPECT_EQ(ksend(p.c, "x", 1, 0), 0);
    KT_EXPECT_EQ(krecv(p.a, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 1u);
    KT_ASSERT_EQ(set_linger(p.c, 1, 0), 0);
    const uint64_t drops0 = tcp_stat(TCP_STAT_DROPS);
    const int t0 = hardclock_ticks;
    KT_EXPECT_EQ(soclose(p.c), 0);
    p.c = nullptr;
    KT_EXPECT_TRUE(hardclock_ticks - t0 <= 1);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_DROPS) - drops0, 1u);
    n = 1;
    KT_EXPECT_EQ(krecv(p.a, buf, sizeof buf, 0, &n), ECONNRESET);
    KT_EXPECT_EQ(n, 0u);
    KT_EXPECT_EQ(state_of(p.a), -1);
    // Nothing left to send on or ask about.
    KT_EXPECT_EQ(ksend(p.a, "y", 1, 0), EPIPE);
    int v = 0;
    KT_EXPECT_EQ(get_int(p.a, TCP_NODELAY, &v), ECONNRESET);
    p.close();
}

namespace {

// The peer's reader: waits, then reads until the end of the stream.
struct slow_reader {
    struct socket* so;
    int delay;  // ticks
    size_t got = 0;
    int error = 0;
    bool eof = false;
};
uint8_t reader_buf[8192];

void read_after_a_while(void* arg) {
    auto* r = static_cast<slow_reader*>(arg);
    (void)kpause("tcplo0r", false, r->delay, nullptr);
    for (;;) {
        size_t n = 0;
        r->error = krecv(r->so, reader_buf, sizeof reader_buf, 0, &n);
        r->got += n;
        if (r->error != 0) break;
        if (n == 0) {
            r->eof = true;
            break;
        }
    }
    kthread_exit(0);
}

// Sends until the connection takes no more: the peer's receive buffer full
// and its window shut, the rest waiting in the send buffer.
size_t fill(struct socket* so) {
    static uint8_t data[8192];
    memset(data, 0x6c, sizeof data);
    size_t total = 0;
    for (int quiet = 0; quiet < 3;) {
        size_t n = 0;
        (void)ksend(so, data, sizeof data, MSG_DONTWAIT, &n);
        total += n;
        if (n == 0) {
            quiet++;
            pass_ticks(hz / 10);
        } else {
            quiet = 0;
        }
    }
    return total;
}

}  // namespace

// Linger with a time: close waits until everything sent has been
// acknowledged and the FIN too.  A peer that starts reading 2 s later lets
// the close return then, with all the data in the peer's hands and the
// stream ended; a peer that never reads keeps the data unacknowledged, and
// the close gives up after the linger time (1 s) with EWOULDBLOCK.
KTEST_AT(tcp_lo0, linger_close_waits_for_the_data_to_be_acknowledged, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7105);
    KT_ASSERT_TRUE(p.ok());
    const size_t total = fill(p.c);
    KT_EXPECT_TRUE(p.c->so_snd.sb_cc > 0);  // not yet acknowledged
    KT_EXPECT_TRUE(p.a->so_rcv.sb_cc > 0);
    KT_EXPECT_TRUE(total > p.a->so_rcv.sb_cc);
    KT_ASSERT_EQ(set_linger(p.c, 1, 30), 0);
    rcv_timeout(p.a, 5 * hz);
    static slow_reader r = {p.a, 2 * hz};
    r = {p.a, 2 * hz};
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, read_after_a_while, &r, &l,
                                "tcplo0r"),
                 0);
    const int t0 = hardclock_ticks;
    KT_EXPECT_EQ(soclose(p.c), 0);
    p.c = nullptr;
    const int waited = hardclock_ticks - t0;
    KT_EXPECT_TRUE(waited >= 2 * hz);
    KT_EXPECT_TRUE(waited < 10 * hz);
    solock(p.a);
    const size_t held = p.a->so_rcv.sb_cc;
    const bool ended = (p.a->so_state & SS_CANTRCVMORE) != 0;
    sounlock(p.a);
    KT_EXPECT_EQ(held + r.got, total);
    KT_EXPECT_TRUE(ended);
    KT_EXPECT_EQ(kthread_join(l), 0);
    KT_EXPECT_EQ(r.error, 0);
    KT_EXPECT_TRUE(r.eof);
    KT_EXPECT_EQ(r.got, total);
    p.close();

    // Nobody reads: the close gives up after the linger time.
    pair q = connected(7106);
    KT_ASSERT_TRUE(q.ok());
    (void)fill(q.c);
    KT_ASSERT_EQ(set_linger(q.c, 1, 1), 0);
    const int t1 = hardclock_ticks;
    KT_EXPECT_EQ(soclose(q.c), EWOULDBLOCK);
    q.c = nullptr;
    const int gave_up = hardclock_ticks - t1;
    KT_EXPECT_TRUE(gave_up >= hz);
    KT_EXPECT_TRUE(gave_up <= hz + 2);
    q.close();
    pass_ticks(hz);
}

// Urgent data: "abc", the urgent byte "X", then "def".  Out of line (the
// default) a read stops at the mark after "abc", the socket says it is at
// the mark, the byte is read once with MSG_OOB (peeking leaves it, a
// second read fails), and the stream goes on with "def".  In line
// (SO_OOBINLINE) the byte stays in the stream at the mark and MSG_OOB
// reads fail.
KTEST_AT(tcp_lo0, urgent_byte_is_read_out_of_band_at_the_mark, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    const struct {
        bool inline_oob;
        const char* after_mark;
    } cases[] = {{false, "def"}, {true, "Xdef"}};
    uint16_t port = 7107;
    for (const auto& k : cases) {
        pair p = connected(port++);
        KT_ASSERT_TRUE(p.ok());
        struct socket* a = p.a;
        if (k.inline_oob) KT_ASSERT_EQ(set_int(a, SOL_SOCKET, SO_OOBINLINE, 1), 0);
        rcv_timeout(a, hz);
        KT_EXPECT_EQ(ksend(p.c, "abc", 3, 0), 0);
        KT_EXPECT_EQ(ksend(p.c, "X", 1, MSG_OOB), 0);
        KT_EXPECT_EQ(ksend(p.c, "def", 3, 0), 0);
        const size_t queued = k.inline_oob ? 7 : 6;
        KT_EXPECT_TRUE(wait_for([&] { return a->so_rcv.sb_cc == queued; }, hz));
        char buf[16];
        size_t n = 0;
        KT_EXPECT_EQ(a->so_state & SS_RCVATMARK, 0);
        KT_EXPECT_EQ(krecv(a, buf, sizeof buf, 0, &n), 0);
        KT_EXPECT_EQ(n, 3u);
        KT_EXPECT_MEMEQ(buf, "abc", 3);
        KT_EXPECT_NE(a->so_state & SS_RCVATMARK, 0);
        if (k.inline_oob) {
            KT_EXPECT_EQ(krecv(a, buf, sizeof buf, MSG_OOB, &n), EINVAL);
        } else {
            for (int i = 0; i < 2; i++) {
                n = 0;
                KT_EXPECT_EQ(krecv(a, buf, sizeof buf, MSG_OOB | MSG_PEEK, &n), 0);
                KT_EXPECT_EQ(n, 1u);
                KT_EXPECT_EQ(buf[0], 'X');
            }
            KT_EXPECT_EQ(krecv(a, buf, sizeof buf, MSG_OOB, &n), 0);
            KT_EXPECT_EQ(n, 1u);
            KT_EXPECT_EQ(buf[0], 'X');
            KT_EXPECT_EQ(krecv(a, buf, sizeof buf, MSG_OOB, &n), EINVAL);
        }
        const size_t rest = strlen(k.after_mark);
        KT_EXPECT_EQ(krecv(a, buf, sizeof buf, 0, &n), 0);
        KT_EXPECT_EQ(n, rest);
        KT_EXPECT_MEMEQ(buf, k.after_mark, rest);
        KT_EXPECT_EQ(a->so_state & SS_RCVATMARK, 0);
        p.close();
    }
}

namespace {

bool all_zero(const void* p, size_t len) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < len; i++)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

// The information record of both ends of a live connection after data
// went each way: established, timestamps, SACK and window scaling in use
// (each end's send shift the other's receive shift), a loopback round
// trip well under a second, a timeout at its 1 s floor, one segment size
// for both, open windows, each end's next sequence number the other's
// next expected, nothing retransmitted or out of order, and every byte
// without a field zero.
KTEST_AT(tcp_lo0, info_record_of_a_live_connection_is_sane, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7111);
    KT_ASSERT_TRUE(p.ok());
    static uint8_t data[20000];
    memset(data, 0x33, sizeof data);
    rcv_timeout(p.a, hz);
    rcv_timeout(p.c, hz);
    for (int round = 0; round < 4; round++) {
        struct socket* from = (round & 1) ? p.a : p.c;
        struct socket* to = (round & 1) ? p.c : p.a;
        KT_EXPECT_EQ(ksend(from, data, sizeof data, 0), 0);
        size_t got = 0;
        while (got < sizeof data) {
            size_t n = 0;
            if (krecv(to, data, sizeof data, 0, &n) != 0 || n == 0) break;
            got += n;
        }
        KT_EXPECT_EQ(got, sizeof data);
    }
    pass_ticks(hz);  // delayed acknowledgements out
    struct tcp_info ci, ai;
    KT_ASSERT_TRUE(tcp_info_of(p.c, &ci));
    KT_ASSERT_TRUE(tcp_info_of(p.a, &ai));
    const struct tcp_info* both[2] = {&ci, &ai};
    for (int i = 0; i < 2; i++) {
        const struct tcp_info& t = *both[i];
        const struct tcp_info& o = *both[1 - i];
        struct socket* so = i == 0 ? p.c : p.a;
        KT_EXPECT_EQ(t.ti_state, TCPS_ESTABLISHED);
        KT_EXPECT_EQ(t.ti_options, TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE);
        KT_EXPECT_EQ(t.ti_wscale & 0xf, o.ti_wscale >> 4);
        KT_EXPECT_NE(t.ti_wscale >> 4, 0);
        KT_EXPECT_TRUE(t.ti_rto >= 1000000u && t.ti_rto <= 3000000u);
        KT_EXPECT_TRUE(t.ti_rtt < 1000000u);
        KT_EXPECT_TRUE(t.ti_rttvar <= 1000000u);
        KT_EXPECT_TRUE(t.ti_last_rcv <= 1500000u);
        KT_EXPECT_EQ(t.ti_snd_mss, o.ti_snd_mss);
        KT_EXPECT_TRUE(t.ti_snd_mss > 536 && t.ti_snd_mss <= LOMTU - 40u - 12u);
        KT_EXPECT_EQ(t.ti_rcv_mss, t.ti_snd_mss);
        KT_EXPECT_TRUE(t.ti_snd_cwnd >= 1);
        KT_EXPECT_TRUE(t.ti_snd_ssthresh > 0);
        KT_EXPECT_TRUE(t.ti_rcv_space > 0 && t.ti_rcv_space <= so->so_rcv.sb_hiwat);
        KT_EXPECT_TRUE(t.ti_snd_wnd >= 1);
        KT_EXPECT_EQ(t.ti_snd_nxt, o.ti_rcv_nxt);
        KT_EXPECT_EQ(t.ti_snd_nxt, sototcpcb(so)->snd_nxt);
        KT_EXPECT_EQ(t.ti_retransmits, 0);
        KT_EXPECT_EQ(t.ti_rexmits, 0u);
        KT_EXPECT_EQ(t.ti_snd_rexmitpack, 0u);
        KT_EXPECT_EQ(t.ti_rcv_ooopack, 0u);
        KT_EXPECT_EQ(t.ti_snd_zerowin, 0u);
        KT_EXPECT_EQ(t.ti_zero1, 0);
        KT_EXPECT_TRUE(all_zero(t.ti_zero3, sizeof t.ti_zero3));
        KT_EXPECT_EQ(t.ti_zero7, 0);
        KT_EXPECT_EQ(t.ti_zero12, 0u);
        KT_EXPECT_TRUE(all_zero(t.ti_zero24, sizeof t.ti_zero24));
        KT_EXPECT_TRUE(all_zero(t.ti_zero40, sizeof t.ti_zero40));
        KT_EXPECT_TRUE(all_zero(t.ti_zero56, sizeof t.ti_zero56));
        KT_EXPECT_TRUE(all_zero(t.ti_zero84, sizeof t.ti_zero84));
        KT_EXPECT_EQ(t.ti_zero104, 0u);
        KT_EXPECT_EQ(t.ti_zero116, 0u);
        KT_EXPECT_TRUE(all_zero(t.ti_zero132, sizeof t.ti_zero132));
    }
    // Read only.
    KT_EXPECT_EQ(set_opt(p.c, IPPROTO_TCP, TCP_INFO, &ci, sizeof ci), ENOPROTOOPT);
    p.close();
}

// The options' values: what set accepts and refuses, what get returns.
KTEST_AT(tcp_lo0, tcp_options_are_set_and_read_on_a_connection, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7112);
    KT_ASSERT_TRUE(p.ok());
    struct socket* c = p.c;
    int v = -1;
    KT_EXPECT_EQ(get_int(c, TCP_NODELAY, &v), 0);
    KT_EXPECT_EQ(v, 0);
    KT_EXPECT_EQ(set_int(c, IPPROTO_TCP, TCP_NODELAY, 1), 0);
    KT_EXPECT_EQ(get_int(c, TCP_NODELAY, &v), 0);
    KT_EXPECT_EQ(v, 4);
    KT_EXPECT_EQ(set_int(c, IPPROTO_TCP, TCP_NODELAY, 0), 0);
    KT_EXPECT_EQ(get_int(c, TCP_NODELAY, &v), 0);
    KT_EXPECT_EQ(v, 0);

    int mss = 0;
    KT_EXPECT_EQ(get_int(c, TCP_MAXSEG, &mss), 0);
    KT_EXPECT_EQ(mss, LOMTU - 40);  // what lo0's MTU lets the peer announce
    const struct {
        int value;
        int error;
    } maxseg[] = {{mss + 1, EINVAL}, {0, EINVAL}, {-1, EINVAL}, {40, EINVAL}, {1000, 0}, {1001, EINVAL}, {600, 0}};
    for (const auto& m : maxseg) {
        KT_EXPECT_EQ(set_int(c, IPPROTO_TCP, TCP_MAXSEG, m.value), m.error);
        if (m.error == 0) {
            KT_EXPECT_EQ(get_int(c, TCP_MAXSEG, &v), 0);
            KT_EXPECT_EQ(v, m.value);
        }
    }

    const struct {
        int name;
        uint32_t value;
        int error;
        uint32_t tcpcb::*field;
    } keep[] = {
        {TCP_KEEPIDLE, 0, EINVAL, nullptr},       {TCP_KEEPIDLE, 20, 0, &tcpcb::keep_idle},
        {TCP_KEEPINTVL, 0, EINVAL, nullptr},      {TCP_KEEPINTVL, 6, 0, &tcpcb::keep_intvl},
        {TCP_KEEPCNT, 0, EINVAL, nullptr},        {TCP_KEEPCNT, 5, 0, &tcpcb::keep_cnt},
        {TCP_KEEPINIT, 0, EINVAL, nullptr},       {TCP_KEEPINIT, 30, 0, &tcpcb::keep_init},
    };
    for (const auto& k : keep) {
        KT_EXPECT_EQ(set_u32(c, k.name, k.value), k.error);
        if (k.field != nullptr) KT_EXPECT_EQ(sototcpcb(c)->*k.field, k.value);
    }
    KT_EXPECT_EQ(sototcpcb(c)->max_idle, 30u);  // count x interval
    // A 2-byte value is not a 4-byte one.
    const uint16_t half = 10;
    KT_EXPECT_EQ(set_opt(c, IPPROTO_TCP, TCP_KEEPIDLE, &half, sizeof half), EINVAL);
    // Set only; and numbers without an option.
    const int none[] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT, TCP_KEEPINIT, 4, 8};
    for (int name : none) KT_EXPECT_EQ(get_int(c, name, &v), ENOPROTOOPT);
    KT_EXPECT_EQ(set_int(c, IPPROTO_TCP, 4, 1), ENOPROTOOPT);
    KT_EXPECT_EQ(set_int(c, IPPROTO_TCP, 8, 1), ENOPROTOOPT);
    p.close();
}

// What the options do to a live connection.  Nagle's rule holds a second
// small write while the first waits for its (delayed) acknowledgement,
// TCP_NODELAY sends it at once; a lowered segment size cuts 4000 bytes
// into segments of 1000 less the 12 bytes of timestamps; keepalive probes
// every second from a second of idleness are answered over lo0, so the
// connection outlives many times the 3 s an unanswered peer would get;
// an establishment time of 2 s ends a connection attempt nobody answers
// (a listener with a full queue) with ETIMEDOUT then, whether set before
// the attempt or during it.
KTEST_AT(tcp_lo0, tcp_options_act_on_the_connection, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(clock.ok());
    KT_ASSERT_TRUE(lo0_up());
    pair p = connected(7113);
    KT_ASSERT_TRUE(p.ok());
    struct socket* c = p.c;
    struct socket* a = p.a;
    rcv_timeout(a, hz);
    char buf[8192];
    size_t n = 0;
    for (int nodelay = 0; nodelay < 2; nodelay++) {
        KT_ASSERT_EQ(set_int(c, IPPROTO_TCP, TCP_NODELAY, nodelay), 0);
        pass_ticks(hz / 2);
        KT_EXPECT_EQ(ksend(c, "a", 1, 0), 0);
        KT_EXPECT_EQ(ksend(c, "b", 1, 0), 0);
        pass_ticks(1);
        KT_EXPECT_EQ(a->so_rcv.sb_cc, nodelay ? 2u : 1u);
        KT_EXPECT_TRUE(wait_for([&] { return a->so_rcv.sb_cc == 2; }, hz / 2));
        KT_EXPECT_EQ(krecv(a, buf, sizeof buf, 0, &n), 0);
        KT_EXPECT_EQ(n, 2u);
    }

    KT_ASSERT_EQ(set_int(c, IPPROTO_TCP, TCP_MAXSEG, 1000), 0);
    pass_ticks(hz / 2);
    const uint64_t packs0 = tcp_stat(TCP_STAT_SNDPACK);
    memset(buf, 0x5d, 4000);
    KT_EXPECT_EQ(ksend(c, buf, 4000, 0), 0);
    KT_EXPECT_TRUE(wait_for([&] { return a->so_rcv.sb_cc == 4000; }, hz));
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_SNDPACK) - packs0, 5u);  // 4 x 988 + 48
    struct tcp_info ti;
    KT_ASSERT_TRUE(tcp_info_of(c, &ti));
    KT_EXPECT_EQ(ti.ti_snd_mss, 988u);
    KT_EXPECT_EQ(krecv(a, buf, sizeof buf, 0, &n), 0);
    KT_EXPECT_EQ(n, 4000u);

    const uint64_t probes0 = tcp_stat(TCP_STAT_KEEPPROBE);
    const uint64_t drops0 = tcp_stat(TCP_STAT_KEEPDROPS);
    KT_ASSERT_EQ(set_int(c, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
    KT_ASSERT_EQ(set_u32(c, TCP_KEEPIDLE, 2), 0);
    KT_ASSERT_EQ(set_u32(c, TCP_KEEPINTVL, 2), 0);
    KT_ASSERT_EQ(set_u32(c, TCP_KEEPCNT, 2), 0);
    pass_ticks(10 * hz);
    KT_EXPECT_TRUE(tcp_stat(TCP_STAT_KEEPPROBE) - probes0 >= 5);
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_KEEPDROPS) - drops0, 0u);
    KT_EXPECT_EQ(state_of(c), TCPS_ESTABLISHED);
    KT_EXPECT_EQ(c->so_error, 0);
    p.close();

    // A listener whose queue is full (backlog 0, one connection waiting)
    // lets further SYNs go unanswered.
    struct socket* l = tcp_socket();
    struct socket* w = tcp_socket();
    KT_ASSERT_TRUE(l != nullptr && w != nullptr);
    struct mbuf* nam = name_of(kLoopback, 7114);
    KT_ASSERT_EQ(sobind(l, nam, curlwp), 0);
    m_freem(nam);
    KT_ASSERT_EQ(solisten(l, 0, curlwp), 0);
    KT_ASSERT_EQ(kconnect(w, kLoopback, 7114), 0);
    KT_ASSERT_TRUE(wait_for([&] { return l->so_qlen == 1; }, hz));
    // Set before the attempt, or during it (the timer then starts anew).
    for (int during = 0; during < 2; during++) {
        const uint64_t drops1 = tcp_stat(TCP_STAT_KEEPDROPS);
        struct socket* so = tcp_socket();
        KT_ASSERT_TRUE(so != nullptr);
        if (!during) KT_ASSERT_EQ(set_u32(so, TCP_KEEPINIT, 4), 0);
        KT_ASSERT_EQ(kconnect(so, kLoopback, 7114), 0);
        if (during) {
            pass_ticks(hz);
            KT_ASSERT_EQ(set_u32(so, TCP_KEEPINIT, 4), 0);
        }
        const int t0 = hardclock_ticks;
        pass_ticks(2 * hz - hz / 4);
        KT_EXPECT_NE(so->so_state & SS_ISCONNECTING, 0);
        KT_EXPECT_TRUE(wait_for([&] { return (so->so_state & SS_ISCONNECTING) == 0; }, hz / 2));
        KT_EXPECT_TRUE(hardclock_ticks - t0 <= 2 * hz + hz / 2 + 1);
        KT_EXPECT_EQ(so->so_error, ETIMEDOUT);
        KT_EXPECT_EQ(tcp_stat(TCP_STAT_KEEPDROPS) - drops1, 1u);
        (void)soclose(so);
    }
    KT_EXPECT_EQ(tcp_stat(TCP_STAT_KEEPDROPS) - drops0, 2u);
    KT_EXPECT_EQ(l->so_qlen, 1);
    (void)soclose(l);
    (void)soclose(w);
}
