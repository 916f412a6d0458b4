// TCP's user requests over the whole of TCP and lo0: a connection made
// through the socket layer, its information record, and the reset a
// close with linger 0 sends.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include <machine/cpu.h>

#include "host_kthread.h"
#include "kern/tests/kauth_test_support.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "netinet/tests/tcp_usrreq_setup.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/uio.h"

extern "C" struct domain inetdomain;

namespace {

using tcp_usrreq_setup::sin_mbuf;

void run_all();

// Root's credential is taken before world_up builds the network and sits in a member, so it
// outlasts SetUp and covers the test body. If world_up fails its assertion, gtest skips the body.
struct TcpReal : ::testing::Test {
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        net_host_random();
        root = std::make_unique<kauth_test::acting_as>(kauth_test::kRoot);
        tcp_usrreq_setup::world_up();
    }
    std::unique_ptr<kauth_test::acting_as> root;
};

void data_shutdown_urgent();
void drop_resets();

// The socket-layer's soft interrupts live for one test: everything runs
// in this one.
TEST_F(TcpReal, ConnectAcceptInfoAndLingerReset) {
    struct socket* l = nullptr;
    ASSERT_EQ(socreate(AF_INET, &l, SOCK_STREAM, 0, curlwp, nullptr), 0);
    struct mbuf* nam = sin_mbuf(0x7f000001, 5001);
    ASSERT_EQ(sobind(l, nam, curlwp), 0);
    ASSERT_EQ(solisten(l, 5, curlwp), 0);
    struct socket* c = nullptr;
    ASSERT_EQ(socreate(AF_INET, &c, SOCK_STREAM, 0, curlwp, nullptr), 0);
    solock(c);
    ASSERT_EQ(soconnect(c, nam, curlwp), 0);
    sounlock(c);
    m_freem(nam);
    // soconnect only has to start the handshake; the states below are checked once the pending
    // soft interrupts have run.
    run_all();
    EXPECT_NE(c->so_state & SS_ISCONNECTED, 0);
    struct tcpcb* tc = sototcpcb(c);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->state, TCPS_ESTABLISHED);
    ASSERT_EQ(l->so_qlen, 1);
    // The new socket is looked at on the accept queue but not taken off it, so it goes away with
    // the listener and must not be used after soclose(l).
    struct socket* a = l->so_q.tqh_first;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sototcpcb(a)->state, TCPS_ESTABLISHED);

    // Both ends, the connecting one and the one the SYN cache made.
    for (struct socket* so : {c, a}) {
        struct sockopt s;
        sockopt_init(&s, IPPROTO_TCP, TCP_INFO, 236);
        ASSERT_EQ(sogetopt(so, &s), 0);
        // The record is read by byte offset: state at 0, option bits at 5, segment size at 16 to
        // 19.
        const uint8_t* r = static_cast<const uint8_t*>(s.sopt_data);
        EXPECT_EQ(r[0], TCPS_ESTABLISHED);
        EXPECT_EQ(r[5] & 0x7, 0x7) << "timestamps, SACK and window scaling on lo0";
        uint32_t mss;
        memcpy(&mss, r + 16, 4);
        EXPECT_GT(mss, 0u);
        sockopt_destroy(&s);
    }

    // Linger 0: the peer's block sees a reset.
    c->so_options |= SO_LINGER;
    c->so_linger = 0;
    EXPECT_EQ(soclose(c), 0);
    run_all();
    EXPECT_EQ(a->so_error, ECONNRESET);
    EXPECT_EQ(soclose(l), 0);
    run_all();
    // An ASSERT in either helper returns from that helper alone, so a fatal failure in the first
    // still lets the second run.
    data_shutdown_urgent();
    drop_resets();
}

// Runs rounds of soft interrupts until none is pending, since handling one segment can queue an
// answer. It stops after 20 rounds, so endless traffic can't hang the test.
void run_all() {
    for (int i = 0; i < 20 && host::softints_pending() > 0; i++) host::softints_run();
}

struct Pair {
    struct socket* l = nullptr;
    struct socket* c = nullptr;
    struct socket* a = nullptr;
};

// Leaves a null if no connection was queued, so callers check it first; they then close all three
// sockets. EXPECT is used because ASSERT needs a function that returns void.
Pair connected(uint16_t port) {
    Pair p;
    EXPECT_EQ(socreate(AF_INET, &p.l, SOCK_STREAM, 0, curlwp, nullptr), 0);
    struct mbuf* nam = sin_mbuf(0x7f000001, port);
    EXPECT_EQ(sobind(p.l, nam, curlwp), 0);
    EXPECT_EQ(solisten(p.l, 5, curlwp), 0);
    EXPECT_EQ(socreate(AF_INET, &p.c, SOCK_STREAM, 0, curlwp, nullptr), 0);
    solock(p.c);
    EXPECT_EQ(soconnect(p.c, nam, curlwp), 0);
    sounlock(p.c);
    m_freem(nam);
    run_all();
    p.a = p.l->so_q.tqh_first;
    if (p.a != nullptr) {
        // Accepts by hand under the listener's lock: the socket leaves the completed queue, then
        // soaccept gets an mbuf for the peer's name. From here on closing the listener no longer
        // covers this socket.
        solock(p.l);
        (void)soqremque(p.a, SOQ_COMPLETE);
        struct mbuf* n = m_get(MBUF_WAIT, MT_SONAME);
        EXPECT_EQ(soaccept(p.a, n), 0);
        m_freem(n);
        sounlock(p.l);
    }
    return p;
}

int send(struct socket* so, const std::string& s, int flags = 0) {
    struct iovec iov = {const_cast<char*>(s.data()), s.size()};
    struct uio uio = {&iov, 1, 0, s.size(), UIO_WRITE, proc0.p_vmspace};
    return sosend(so, nullptr, &uio, nullptr, nullptr, flags, curlwp);
}

std::string recv(struct socket* so, size_t n, int flags = MSG_DONTWAIT) {
    std::string b(n, '\0');
    struct iovec iov = {b.data(), n};
    struct uio uio = {&iov, 1, 0, n, UIO_READ, proc0.p_vmspace};
    int f = flags;
    if (soreceive(so, nullptr, &uio, nullptr, nullptr, &f) != 0) return "<error>";
    // Cuts the buffer to what arrived: asking for 16 bytes and getting "hello" leaves uio_resid at
    // 11, so 5 bytes remain.
    b.resize(n - uio.uio_resid);
    return b;
}

void data_shutdown_urgent() {
    Pair p = connected(5002);
    ASSERT_NE(p.a, nullptr);
    ASSERT_EQ(send(p.c, "hello"), 0);
    run_all();
    EXPECT_EQ(recv(p.a, 16), "hello");
    ASSERT_EQ(send(p.c, "x", MSG_OOB), 0);
    run_all();
    // MSG_OOB replaces the default MSG_DONTWAIT rather than adding to it.
    EXPECT_EQ(recv(p.a, 1, MSG_OOB), "x");
    solock(p.c);
    ASSERT_EQ(soshutdown(p.c, SHUT_WR), 0);
    sounlock(p.c);
    run_all();
    // The connection is half closed: c's FIN has been acknowledged, but the accepted end has yet
    // to send its own.
    EXPECT_EQ(sototcpcb(p.c)->state, TCPS_FIN_WAIT_2);
    EXPECT_EQ(sototcpcb(p.a)->state, TCPS_CLOSE_WAIT);
    EXPECT_EQ(soclose(p.a), 0);
    run_all();
    EXPECT_EQ(soclose(p.c), 0);
    EXPECT_EQ(soclose(p.l), 0);
    run_all();
}

void drop_resets() {
    Pair p = connected(5003);
    ASSERT_NE(p.a, nullptr);
    struct inpcb* inp = sotoinpcb(p.c);
    uint8_t req[256] = {};
    struct sockaddr_in f = {}, l = {};
    // The request names the connection as c sees it, foreign address at byte 0 and local address
    // at byte 128. Both are copied out of the pcb before the drop.
    sockaddr_in_init(&f, &inpcb_faddr(inp), inp->foreign_port);
    sockaddr_in_init(&l, &inpcb_laddr(inp), inp->local_port);
    memcpy(req, &f, sizeof f);
    memcpy(req + 128, &l, sizeof l);
    int name[4] = {4, PF_INET, IPPROTO_TCP, 33};
    ASSERT_EQ(old_sysctl(name, 4, nullptr, nullptr, req, sizeof req, curlwp), 0);
    run_all();
    EXPECT_EQ(p.c->so_error, ECONNABORTED);
    EXPECT_EQ(p.a->so_error, ECONNRESET);
    const int forty = 40;
    struct sockopt s;
    sockopt_init(&s, IPPROTO_TCP, TCP_MAXSEG, sizeof forty);
    memcpy(s.sopt_data, &forty, sizeof forty);
    EXPECT_NE(sosetopt(p.a, &s), 0);
    sockopt_destroy(&s);
    EXPECT_EQ(soclose(p.a), 0);
    EXPECT_EQ(soclose(p.c), 0);
    EXPECT_EQ(soclose(p.l), 0);
    run_all();
}

}  // namespace
