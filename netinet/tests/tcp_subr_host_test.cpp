// TCP connection blocks over the real IPv4 layer: an interface of the
// test's own at 10.0.0.1/24 whose output is recorded, TCP's start through
// the Internet domain, and sockets of a small stream protocol of the
// test's own whose pcbs live in tcbtable and own a block each.

#include <string.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "host_kernel.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_loop.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet/tcpip.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The domain number handed to socreate. Because it names tcbtestdomain and not the Internet
// domain, the sockets of these tests reach t_usrreqs while their pcbs still live in TCP's own
// tcbtable.
constexpr int kFamily = 30;

constexpr uint32_t kHost = 0x0a000001;    // 10.0.0.1, ours
constexpr uint32_t kPeer = 0x0a000002;    // 10.0.0.2, on the attached network
constexpr uint32_t kRemote = 0xcb007105;  // 203.0.113.5, beyond it

// Takes an address in host order and stores it in network order, so 0x0a000001 lies in memory as
// the bytes 0a 00 00 01. The sockaddr_in values built below need this form; segment and put32 take
// host order instead.
struct in_addr a4(uint32_t h) { return in_addr{htonl(h)}; }

// ---- The recording interface.
struct rec_if {
    // Has to stay the first member: rec_output gets a pointer to ifp and casts it back to the
    // rec_if around it.
    struct ifnet ifp {};
    // The packets sent, oldest first, owned by this list. A test that sends several times frees
    // entry 0 and clears the list between cases, so that index 0 is again the newest packet;
    // TearDown frees what remains.
    std::vector<struct mbuf*> sent;
};
rec_if tst;

// Takes the mbuf over and reports success, so IP output regards the packet as gone. Nothing is
// copied or transmitted: the recorded chain is the one IP handed down, with its final header
// fields and checksums.
int rec_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    reinterpret_cast<rec_if*>(ifp)->sent.push_back(m);
    return 0;
}
int rec_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    // Adding an address asks the interface to get ready for it. There is no hardware behind this
    // one, so the request succeeds with nothing done; other requests take the common path.
    if (cmd == SIOCINITIFADDR) return 0;
    return ifioctl_common(ifp, cmd, data);
}

// Allows a request when the credential's effective user is 0 and otherwise defers, which leaves
// the decision to the other listeners on the scope instead of denying. A null credential also
// defers.
int root_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// ---- The test's stream protocol: a pcb in tcbtable and a block.
int t_attach(struct socket* so, int) {
    // Gives the new socket softnet_lock as its lock and enters it, so the reservation and the pcb
    // work below run locked. This is why connected() lets go of softnet_lock before it calls
    // socreate.
    sosetlock(so);
    int error = soreserve(so, 32768, 32768);
    if (error != 0) return error;
    error = in_pcballoc(so, &tcbtable);
    if (error != 0) return error;
    auto* inp = sotoinpcb(so);
    struct tcpcb* tp = tcp_newtcpcb(AF_INET, inp);
    if (tp == nullptr) return ENOBUFS;
    // No handshake is ever run on these sockets. A block starts closed, and a test that needs
    // another state writes it into the block directly.
    tp->state = TCPS_CLOSED;
    return 0;
}
// Three cases. With no pcb there is nothing to do: tcp_drop or tcp_close in the test body has
// already taken it off the socket. With a block, tcp_close releases block and pcb together. With a
// pcb alone, the pcb is detached by itself.
void t_detach(struct socket* so) {
    struct inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return;
    if (struct tcpcb* tp = intotcpcb(inp))
        (void)tcp_close(tp);
    else
        in_pcbdetach(inp);
}
// The tests work on pcbs and blocks directly, so the socket operations here are stubs. Those that
// would do real work answer EOPNOTSUPP; t_stat, t_rcvd and t_purgeif have nothing to do and answer
// 0.
int t_none(struct socket*) { return EOPNOTSUPP; }
int t_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int t_connect(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int t_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int t_bind(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int t_listen(struct socket*, struct lwp*) { return EOPNOTSUPP; }
int t_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int t_stat(struct socket*, struct stat*) { return 0; }
int t_addr(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int t_rcvd(struct socket*, int, struct lwp*) { return 0; }
int t_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// A send operation owns the data and control mbufs it is given even when it fails, so both are
// freed before the error is returned. Otherwise they would show up in TearDown's mbuf count.
int t_send(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* c, struct lwp*) {
    m_freem(m);
    m_freem(c);
    return EOPNOTSUPP;
}
int t_sendoob(struct socket*, struct mbuf* m, struct mbuf* c) {
    m_freem(m);
    m_freem(c);
    return EOPNOTSUPP;
}
int t_purgeif(struct socket*, struct ifnet*) { return 0; }
int t_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

// Initialised by position, so the order must follow the members of proto_usrreqs. The compiler
// catches a swap between functions of different signatures, but not one between, say, t_accept and
// t_addr, which have the same type.
const struct proto_usrreqs t_usrreqs = {
    t_attach, t_detach, t_accept, t_connect, t_connect2, t_bind,  t_listen,  t_none,    t_none,     t_none,
    t_ioctl,  t_stat,   t_addr,   t_addr,    t_rcvd,     t_recvoob, t_send, t_sendoob, t_purgeif, t_usrreq,
};

// Declared ahead of its definition because the two tables refer to each other: the protocol entry
// names its domain, and the domain points at the start and end of the protocol table.
extern struct domain tcbtestdomain;
// One stream protocol with no handlers but t_usrreqs. It is reached through socket calls alone;
// segments and ICMP errors are handed to the TCP functions by the tests themselves.
const struct protosw tcbtestsw[] = {
    {SOCK_STREAM, &tcbtestdomain, IPPROTO_TCP, PR_CONNREQUIRED | PR_LISTEN, nullptr, nullptr, nullptr, nullptr,
     &t_usrreqs, nullptr, nullptr, nullptr, nullptr},
};
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain tcbtestdomain = {.dom_family = kFamily,
                               .dom_name = "tcbtest",
                               .dom_protosw = tcbtestsw,
                               .dom_protoswNPROTOSW = tcbtestsw + 1};
#pragma GCC diagnostic pop

// Reads one counter of the current CPU. The value is copied out before percpu_putref, since the
// reference may not be used after it. Counters keep running from test to test, so callers compare
// a difference with a value taken earlier.
uint64_t tcpstat(int i) {
    auto* c = static_cast<uint64_t*>(percpu_getref(tcpstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(tcpstat_percpu);
    return v;
}

// Joins the data of a whole chain, so the expectations can index a datagram by its wire offsets
// however it is split over mbufs. It reads without freeing; a null chain gives an empty vector.
Bytes flat(const struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}
// Reads a big-endian word: the bytes 0f a0 give 4000. The index is not checked, so callers assert
// the size of the datagram before they read fields from it.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// One's-complement sum of bytes as big-endian 16-bit words, folded.
uint32_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    // The loop above may need more than one pass, because adding the carry back can carry again:
    // 0x1ffff becomes 0x10000 and then 1.
    return s;
}
uint32_t sum_bytes(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    // Bytes at even offsets are the high halves of the words and those at odd offsets the low
    // halves. With an odd length the last byte counts as a high half, as if a zero byte followed.
    // The sum is left unfolded so that several can be added first.
    for (size_t i = 0; i < n; i++) s += (i & 1) ? p[i] : static_cast<uint32_t>(p[i]) << 8;
    return s;
}
// The TCP checksum of an IPv4 datagram, verified over its pseudo-header:
// 0 when good.
uint16_t tcp4_verify(const Bytes& d) {
    // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes of header.
    const size_t hl = (d[0] & 0xf) * 4u;
    const size_t tl = get16(d, 2) - hl;
    // The pseudo-header is the 8 address bytes at offset 12, protocol 6 and the TCP length. The
    // segment is summed with its checksum field included, so a good one folds to 0xffff, whose
    // complement is 0.
    uint32_t s = sum_bytes(&d[12], 8) + 6 + static_cast<uint32_t>(tl) + sum_bytes(&d[hl], tl);
    return static_cast<uint16_t>(~fold(s) & 0xffff);
}

// A received IPv4 TCP segment (ports and addresses host order), as input
// hands it over: a packet header, one mbuf unless cut.
struct mbuf* segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags, uint32_t seq,
                     uint32_t ack, uint16_t win, const Bytes& opts = {}, size_t payload = 0) {
    // The options must come padded to a multiple of 4, because the data offset counts 32-bit
    // words. Eight bytes of options give 28, stored further down as 7 in the high half of byte 32,
    // that is 0x70.
    const size_t off = 20 + opts.size();
    // The vector starts zeroed, and the IP and TCP checksums stay zero. The segments built here go
    // straight to tcp_respond as the thing to answer and do not pass through input.
    Bytes d(20 + off + payload);
    d[0] = 0x45;
    put16(d, 2, static_cast<uint16_t>(d.size()));
    d[8] = 64;
    d[9] = IPPROTO_TCP;
    put32(d, 12, src);
    put32(d, 16, dst);
    put16(d, 20, sport);
    put16(d, 22, dport);
    put32(d, 24, seq);
    put32(d, 28, ack);
    d[32] = static_cast<uint8_t>((off / 4) << 4);
    d[33] = flags;
    put16(d, 34, win);
    for (size_t i = 0; i < opts.size(); i++) d[40 + i] = opts[i];
    for (size_t i = 0; i < payload; i++) d[20 + off + i] = static_cast<uint8_t>(0xa0 + i);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // A datagram too large for the header mbuf moves to a cluster, since the copy below needs room
    // for it in one piece.
    if (d.size() > MHLEN) m_clget(m, MBUF_WAIT);
    memcpy(mtod(m, void*), d.data(), d.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(d.size());
    m->m_pkthdr.rcvif = &tst.ifp;
    return m;
}

// Every test body runs with softnet_lock held, on a network stack brought up once for the process.
// The recorded packets in tst.sent and the sockets in made belong to the running test; TearDown
// disposes of both and then compares the mbuf and cluster counts with those SetUp noted, so a leak
// fails the test that caused it.
struct TcpSubr : ::testing::Test {
    // done is set before the work begins, so a failed assertion in here does not lead the next
    // test to attach the domains and the interface a second time. The function returns void
    // because the ASSERT macros need that.
    static void once_up() {
        static bool done;
        if (done) return;
        done = true;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, root_cb, nullptr);
        // Allocated only when absent, since other host set-up may have made it already and a
        // second mutex would no longer be the one its users hold.
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        soinit();
        domain_attach(&linkdomain);
        domain_attach(&inetdomain);
        domain_attach(&tcbtestdomain);
        rt_init();
        ifinit1();
        in_init();
        if_initname(&tst.ifp, "tst", 0);
        tst.ifp.if_output = rec_output;
        tst.ifp.if_ioctl = rec_ioctl;
        tst.ifp.if_type = IFT_OTHER;
        tst.ifp.if_mtu = 1500;
        if_attach(&tst.ifp);
        tst.ifp.if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
        struct in_alias_request r = {};
        // r was zeroed, and at most IFNAMSIZ - 1 characters are copied, so the name keeps its
        // terminator.
        strncpy(r.name, tst.ifp.if_xname, IFNAMSIZ - 1);
        r.addr = {16, AF_INET, 0, a4(kHost), {}};
        r.mask = {16, AF_INET, 0, a4(0xffffff00), {}};
        kauth_test::acting_as root(kauth_test::kRoot);
        ASSERT_EQ(in_control(nullptr, SIOCAIFADDR, &r, &tst.ifp), 0);
        // The way out beyond the attached network.
        struct sockaddr_in dst = {16, AF_INET, 0, a4(0), {}}, gw = {16, AF_INET, 0, a4(0x0a0000fe), {}},
                           mask = {16, AF_INET, 0, a4(0), {}};
        // A default route through 10.0.0.254. It has to follow the address, as the gateway is
        // reachable only through the network that the address brings. The tests that use kRemote
        // depend on it.
        ASSERT_EQ(rtrequest(RTM_ADD, sintosa(&dst), sintosa(&gw), sintosa(&mask), RTF_UP | RTF_GATEWAY, nullptr),
                  0);
    }
    void SetUp() override {
        net_host_setup();
        // The generators as start-up leaves them; the host machine takes
        // soft interrupts down per test.
        host::softints_enable(true);
        // The generators are made anew for each test and torn down in TearDown. once_up comes
        // after them so that start-up code finds them in place.
        net_host_random();
        once_up();
        // Held for the whole test body, as TCP's input and timer paths hold it. A step that takes
        // the lock itself, such as socreate or tcp_fasttimo, must be bracketed by an exit and an
        // enter.
        mutex_enter(softnet_lock);
        // Counted after once_up, so what start-up allocates for good is not charged to the first
        // test.
        mb0 = pool_cache_outstanding(mb_cache);
        mcl0 = pool_cache_outstanding(mcl_cache);
        compat42_0 = tcp_compat_42;
    }
    void TearDown() override {
        // Released first because soclose takes the socket's lock itself, and that is this same
        // mutex.
        mutex_exit(softnet_lock);
        for (struct mbuf* m : tst.sent) m_freem(m);
        tst.sent.clear();
        // Closing reaches t_detach, which frees the block with its header template and queues. It
        // must come before the counts are compared, or each live connection would look like a
        // leak.
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        // Tests may change this setting without putting it back; this line restores it for them.
        tcp_compat_42 = compat42_0;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), mcl0) << "clusters not returned";
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        // Cleared so that no later code finds the freed per-CPU state before the next SetUp
        // replaces it.
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // A block whose pcb is bound to 10.0.0.1:lport and connected to
    // faddr:fport (host order).
    struct tcpcb* connected(uint32_t faddr = kPeer, uint16_t fport = 4000, uint16_t lport = 80,
                            uint32_t laddr = kHost) {
        struct socket* so = nullptr;
        // Binding to a reserved port such as 80 needs privilege. The credential lasts until the
        // function returns and so covers the bind and the connect.
        kauth_test::acting_as root(kauth_test::kRoot);
        mutex_exit(softnet_lock);
        EXPECT_EQ(socreate(kFamily, &so, SOCK_STREAM, 0, curlwp, nullptr), 0);
        mutex_enter(softnet_lock);
        if (so == nullptr) return nullptr;
        // Registered at once, before any step that may fail, so TearDown closes the socket
        // whatever happens below.
        made.push_back(so);
        so->so_options = static_cast<short>(so->so_options | SO_REUSEADDR | SO_REUSE_PORT);
        struct inpcb* inp = sotoinpcb(so);
        struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
        struct sockaddr_in sin = {16, AF_INET, htons(lport), a4(laddr), {}};
        memcpy(mtod(nam, void*), &sin, sizeof sin);
        nam->m_len = sizeof sin;
        EXPECT_EQ(in_pcbbind(inp, nam, curlwp), 0);
        // The name mbuf is used a second time, now for the foreign end. Its length stays right
        // because the address type is the same.
        sin = {16, AF_INET, htons(fport), a4(faddr), {}};
        memcpy(mtod(nam, void*), &sin, sizeof sin);
        EXPECT_EQ(in_pcbconnect(inp, nam, curlwp), 0);
        m_freem(nam);
        // As an active open leaves it: output builds on the template.
        struct tcpcb* tp = intotcpcb(inp);
        // The block owns the template from here on and it goes when the block is closed. Tests
        // that need a connection without one must clear it themselves.
        tp->hdr_template = tcp_template(tp);
        EXPECT_NE(tp->hdr_template, nullptr);
        return tp;
    }
    static struct socket* sock(const struct tcpcb* tp) { return tp->inpcb->head.socket; }
    // The cached route of the block's pcb, looked up when needed.
    static struct rtentry* route(struct tcpcb* tp) { return in_pcbrtentry(tp->inpcb); }

    Bytes sent(size_t i) { return flat(tst.sent.at(i)); }

    std::vector<struct socket*> made;
    unsigned mb0 = 0, mcl0 = 0;
    int compat42_0 = 0;
};

// ---- The template and new blocks.

TEST_F(TcpSubr, TemplateHoldsTheDefaults) {
    const struct tcpcb& t = tcpcb_template;
    // This is 65535 << 14, the largest window at the largest scale, so neither the congestion
    // window nor the threshold limits a connection before it learns better values.
    EXPECT_EQ(t.cwnd, 1073725440u);
    EXPECT_EQ(t.ssthresh, 1073725440u);
    EXPECT_EQ(t.rtt_min, 2u);
    EXPECT_EQ(t.rttvar, 48);
    EXPECT_EQ(t.srtt, 0);
    EXPECT_EQ(t.rexmt_cur, 12u);
    // Times are in slow ticks of half a second: 60 is 30 s, the keepalive idle time of 14400 is
    // two hours, and 150 is 75 s. max_idle follows from two others: 8 probes * 150 = 1200.
    EXPECT_EQ(t.msl, 60u);
    EXPECT_EQ(t.flags, 0xa0u);
    EXPECT_EQ(t.partial_acks, -1);
    EXPECT_EQ(t.peer_mss, 536);
    EXPECT_EQ(t.our_mss, 536);
    EXPECT_EQ(t.seg_size, 536);
    EXPECT_EQ(t.keep_init, 150u);
    EXPECT_EQ(t.keep_idle, 14400u);
    EXPECT_EQ(t.keep_intvl, 150u);
    EXPECT_EQ(t.keep_cnt, 8u);
    EXPECT_EQ(t.max_idle, 1200u);
}

TEST_F(TcpSubr, TemplateFollowsTheTunables) {
    struct Case {
        int rfc1323, win_scale, timestamps, mssdflt;
        uint32_t flags;
    };
    // The rows show which bit belongs to which setting: scaling alone gives 0x20, timestamps alone
    // 0x80, both 0xa0. With tcp_do_rfc1323 at 0 neither is requested, whatever the other two say.
    const Case cases[] = {
        {1, 1, 1, 536, 0xa0}, {0, 1, 1, 536, 0}, {1, 0, 1, 1000, 0x80}, {1, 1, 0, 536, 0x20}, {1, 0, 0, 536, 0},
    };
    const int r0 = tcp_do_rfc1323, w0 = tcp_do_win_scale, t0 = tcp_do_timestamps, m0 = tcp_mssdflt;
    for (const Case& c : cases) {
        tcp_do_rfc1323 = c.rfc1323;
        tcp_do_win_scale = c.win_scale;
        tcp_do_timestamps = c.timestamps;
        tcp_mssdflt = c.mssdflt;
        tcp_tcpcb_template();
        EXPECT_EQ(tcpcb_template.flags, c.flags) << c.rfc1323 << c.win_scale << c.timestamps;
        EXPECT_EQ(tcpcb_template.seg_size, c.mssdflt);
    }
    tcp_do_rfc1323 = r0;
    tcp_do_win_scale = w0;
    tcp_do_timestamps = t0;
    tcp_mssdflt = m0;
    // Putting the settings back is not enough, since new blocks are copied from the template; it
    // has to be rebuilt or later tests would start from the last case.
    tcp_tcpcb_template();
}

TEST_F(TcpSubr, NewBlockIsTheTemplateWithItsOwnQueuesAndPcb) {
    const uint32_t now = tcp_now;
    struct tcpcb* tp = connected();
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->family, AF_INET);
    EXPECT_EQ(tp->inpcb->head.proto_pcb, tp);
    EXPECT_EQ(tp->in6pcb, nullptr);
    EXPECT_EQ(tp->cwnd, tcpcb_template.cwnd);
    EXPECT_EQ(tp->rexmt_cur, 12u);
    // The time was read before the block was made. A base one behind it makes the connection's own
    // clock start at 1 and not at 0.
    EXPECT_EQ(tp->ts_base, now - 1);
    EXPECT_EQ(tp->mtudisc, ip_mtudisc);
    EXPECT_EQ(tp->inpcb->ip_template.ip_ttl, ip_defttl);
    EXPECT_EQ(tp->reass_queue.tqh_first, nullptr);
    // An empty tail queue points at its own head. A plain copy of the template would keep the
    // template's address here, and the first insertion would then write into the template instead
    // of the block.
    EXPECT_EQ(tp->reass_queue.tqh_last, &tp->reass_queue.tqh_first);
    EXPECT_EQ(tp->time_queue.tqh_last, &tp->time_queue.tqh_first);
    EXPECT_EQ(tp->sack_holes.tqh_last, &tp->sack_holes.tqh_first);
    EXPECT_EQ(tp->syn_cache_list.lh_first, nullptr);
    // Another family gets no block.
    struct inpcb dummy {};
    EXPECT_EQ(tcp_newtcpcb(AF_APPLETALK, &dummy), nullptr);
}

// ---- The header template.

TEST_F(TcpSubr, HeaderTemplateCarriesTheFoldedPseudoHeaderSum) {
    struct Case {
        uint32_t laddr, faddr;
        uint16_t lport, fport;
    };
    // Addresses whose sums carry more than once.
    const Case cases[] = {{kHost, kPeer, 80, 4000}, {kHost, 0xfffffffe, 65535, 65534}};
    for (const Case& c : cases) {
        struct tcpcb* tp = connected(c.faddr, c.fport, c.lport, c.laddr);
        ASSERT_NE(tp, nullptr);
        // connected() already gave the block a template of the right length, so this refreshes
        // that one and returns it. The assignment below therefore loses nothing.
        struct mbuf* m = tcp_template(tp);
        ASSERT_NE(m, nullptr);
        tp->hdr_template = m;
        const Bytes b = flat(m);
        ASSERT_EQ(b.size(), 40u);
        EXPECT_EQ(b[0], 0x45);
        EXPECT_EQ(b[9], IPPROTO_TCP);
        EXPECT_EQ(get16(b, 10), 20);  // the pseudo-header's TCP length
        EXPECT_EQ(get32(b, 12), c.laddr);
        EXPECT_EQ(get32(b, 16), c.faddr);
        EXPECT_EQ(get16(b, 20), c.lport);
        EXPECT_EQ(get16(b, 22), c.fport);
        EXPECT_EQ(get32(b, 24), 0u);
        EXPECT_EQ(b[32], 0x50);
        // Independently: the words of both addresses, the protocol and
        // the length, folded and not inverted.
        const uint32_t want =
            fold((c.laddr >> 16) + (c.laddr & 0xffff) + (c.faddr >> 16) + (c.faddr & 0xffff) + 6 + 20);
        // The sum is stored without inversion so that it can serve as the start of the checksum
        // over the rest of a segment.
        EXPECT_EQ(get16(b, 36), want);
        // A template of the right length is refreshed in place.
        EXPECT_EQ(tcp_template(tp), m);
    }
}

// An IPv6 pcb of the test's own (IPv6 pcbs cannot be made yet): its
// addresses, ports, flow information and the socket it stands for.
struct fake6 {
    // The block only points at this pcb, so the object must outlive the block made on it. Without
    // a socket given, the link to the block must be cut before the block is closed, as the header
    // template test below does.
    struct in6pcb p {};
    fake6(const uint8_t l[16], const uint8_t f[16], uint16_t lport, uint16_t fport, struct socket* so = nullptr) {
        p.head.family = AF_INET6;
        p.head.socket = so;
        memcpy(&p.ip6_template.ip6_src, l, 16);
        memcpy(&p.ip6_template.ip6_dst, f, 16);
        p.local_port = htons(lport);
        p.foreign_port = htons(fport);
        p.flowinfo = htonl(0x0ab00000);  // traffic class 0xab
    }
};

TEST_F(TcpSubr, Ipv6HeaderTemplateLeavesEmbeddedZonesOutOfTheSum) {
    struct Case {
        const char* what;
        uint8_t l[16], f[16];
        bool zones;  // word 1 of both is a zone, not part of the sum
    };
    // An address of link or interface scope carries its zone in the second 16-bit word inside the
    // kernel. That word does not go on the wire, so it may not count in the checksum. For ff05
    // addresses, and for global ones, the same word is part of the real address and has to count.
    const Case cases[] = {
        {"global", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, false},
        {"link-local with zone 3", {0xfe, 0x80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0xfe, 0x80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, true},
        {"interface-local multicast with zone 3", {0xfe, 0x80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0xff, 0x01, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, true},
        {"link-local multicast with zone 3", {0xfe, 0x80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0xff, 0x02, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, true},
        {"site-local multicast: word 1 is address", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         {0xff, 0x05, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, false},
    };
    const int auto0 = ip6_auto_flowlabel;
    // With automatic labels on, the low 20 bits of the first header word would vary. Off, the word
    // is version 6, class 0xab and label 0: 0x6ab00000.
    ip6_auto_flowlabel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake6 f(c.l, c.f, 80, 4000);
        struct tcpcb* tp = tcp_newtcpcb(AF_INET6, &f.p);
        ASSERT_NE(tp, nullptr);
        struct mbuf* m = tcp_template(tp);
        ASSERT_NE(m, nullptr);
        const Bytes b = flat(m);
        ASSERT_EQ(b.size(), 60u);
        EXPECT_EQ(get32(b, 0), 0x6ab00000u);
        EXPECT_EQ(get16(b, 4), 20);
        EXPECT_EQ(b[6], IPPROTO_TCP);
        EXPECT_EQ(b[7], 0);
        // The template still holds the address with its zone embedded; the sum alone leaves it
        // out.
        EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), Bytes(c.l, c.l + 16));
        EXPECT_EQ(get16(b, 40), 80);
        EXPECT_EQ(get16(b, 42), 4000);
        EXPECT_EQ(b[52], 0x50);
        uint32_t want = sum_bytes(c.l, 16) + sum_bytes(c.f, 16) + 6 + 20;
        // Both addresses of such a case carry zone 3 in word 1, hence 2 * 3. For the link-local
        // case the words add up to 0x1fd23, less 6 is 0x1fd1d, which folds to 0xfd1e.
        if (c.zones) want -= 2 * 3;
        EXPECT_EQ(get16(b, 56), fold(want));
        // The template was returned to the test and never stored in the block, so closing the
        // block would not free it.
        m_freem(m);
        // Cutting the links in both directions keeps tcp_close away from a pcb that has no socket
        // and sits on no table.
        f.p.head.proto_pcb = nullptr;
        tp->in6pcb = nullptr;  // nothing to release
        (void)tcp_close(tp);
    }
    ip6_auto_flowlabel = auto0;
}

TEST_F(TcpSubr, AFailedTemplateRebuildLeavesNoFreedTemplateBehind) {
    struct tcpcb* tp = connected();
    ASSERT_NE(tp, nullptr);
    tp->hdr_template->m_len = 20;  // no longer the right length: rebuilt
    // Nothing more to be had from the mbuf pool once the old template is
    // back in it.
    const int disable0 = pool_cache_disable;
    // With per-CPU caching off and the cached mbufs given back, each allocation is decided by the
    // pool's own hard limit, which the next lines set.
    pool_cache_disable = 1;
    pool_cache_invalidate(mb_cache);
    const unsigned limit0 = mb_cache->pc_pool.pr_hardlimit;
    // The limit is one below the number now in use. With 10 mbufs out it becomes 9: freeing the
    // old template brings the count to 9, so the allocation of its replacement meets the limit and
    // fails.
    pool_cache_sethardlimit(mb_cache, static_cast<int>(mb_cache->pc_pool.pr_nout) - 1, nullptr, 0);
    struct mbuf* m = tcp_template(tp);
    // The limit and the caching are put back before anything is examined, so a failed expectation
    // cannot leave the pool starved for later tests.
    pool_cache_sethardlimit(mb_cache, static_cast<int>(limit0), nullptr, 0);
    pool_cache_disable = disable0;
    EXPECT_EQ(m, nullptr);
    if (m != nullptr) tp->hdr_template = m;
    EXPECT_EQ(tp->hdr_template, nullptr) << "the block must not keep the freed template";
}

// ---- Bare segments.

TEST_F(TcpSubr, ReplyFromAReceivedSegment) {
    const Bytes opts = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};  // MSS 1460, NOP, window shift 7
    struct Case {
        const char* what;
        int flags;
        bool keeps;  // th0's options and window stay
    };
    const Case cases[] = {
        {"a reply with SYN keeps th0's options and window", TH_SYN | TH_ACK, true},
        {"a reset gets a bare header and window 0", TH_RST | TH_ACK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct mbuf* m = segment(kPeer, 4000, kHost, 80, TH_SYN, 1000, 0, 12345, opts);
        // The TCP header follows the 20-byte IP header in the same mbuf. tcp_respond gets both the
        // packet and this pointer into it, then turns the packet round: the expectations below
        // find addresses and ports swapped.
        auto* th0 = reinterpret_cast<struct tcphdr*>(mtod(m, char*) + 20);
        // The arguments after th0 are the acknowledgement, the sequence number and the flags. 1001
        // is the received sequence number 1000 plus one for the SYN.
        ASSERT_EQ(tcp_respond(nullptr, nullptr, m, th0, 1001, 0, c.flags), 0);
        ASSERT_EQ(tst.sent.size(), 1u);
        const Bytes b = sent(0);
        // 28 is the bare header of 20 plus the 8 option bytes of the received segment, which gives
        // a data offset of 7; the reset has 20 and 5.
        const size_t tcp = c.keeps ? 28 : 20;
        ASSERT_EQ(b.size(), 20 + tcp);
        EXPECT_EQ(get16(b, 2), 20 + tcp);
        EXPECT_EQ(b[8], ip_defttl);
        EXPECT_EQ(get32(b, 12), kHost);
        EXPECT_EQ(get32(b, 16), kPeer);
        EXPECT_EQ(get16(b, 20), 80);
        EXPECT_EQ(get16(b, 22), 4000);
        EXPECT_EQ(get32(b, 24), 0u);
        EXPECT_EQ(get32(b, 28), 1001u);
        EXPECT_EQ(b[32] >> 4, tcp / 4);
        EXPECT_EQ(b[33], c.flags);
        EXPECT_EQ(get16(b, 34), c.keeps ? 12345 : 0);
        if (c.keeps) { EXPECT_EQ(Bytes(b.begin() + 40, b.end()), opts); }
        EXPECT_EQ(tcp4_verify(b), 0);
        m_freem(tst.sent[0]);
        tst.sent.clear();
    }
}

TEST_F(TcpSubr, ReplyWindowIsTheReceiveSpaceScaled) {
    struct tcpcb* tp = connected();
    ASSERT_NE(tp, nullptr);
    struct Case {
        bool with_tp;
        int shift;
        u_long hiwat;
        int flags;
        uint16_t win;
    };
    // The window is the free receive space shifted right by the block's scale: 32768 >> 2 = 8192.
    // What does not fit 16 bits is cut to 65535. With the shift held to 31, 200000 >> 31 is 0.
    const Case cases[] = {
        {false, 0, 32768, TH_ACK, 0},      // no block: 0
        {true, 0, 32768, TH_ACK, 32768},   //
        {true, 2, 32768, TH_ACK, 8192},    //
        {true, 0, 200000, TH_ACK, 65535},  // capped
        {true, 40, 200000, TH_ACK, 0},     // shift capped at 31
        {true, 0, 32768, TH_RST, 0},       // resets advertise nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.shift << " hiwat " << c.hiwat);
        tp->rcv_wind_shift = static_cast<uint8_t>(c.shift);
        sock(tp)->so_rcv.sb_hiwat = c.hiwat;
        // Receive space is the smaller of the room in bytes and the room in mbuf storage. The
        // storage limit moves along with the byte limit so that hiwat decides the result.
        sock(tp)->so_rcv.sb_mbmax = c.hiwat * 2;
        // A segment with data, cut over two mbufs: the reply is a copy.
        struct mbuf* m = segment(kPeer, 4000, kHost, 80, TH_ACK, 5000, 7000, 100, {}, 300);
        auto* th0 = reinterpret_cast<struct tcphdr*>(mtod(m, char*) + 20);
        // The acknowledgement covers the 300 bytes of data: 5000 + 300. The reply carries no data,
        // so it is 40 bytes long however large the received segment was.
        ASSERT_EQ(tcp_respond(c.with_tp ? tp : nullptr, nullptr, m, th0, 5300, 7000, c.flags), 0);
        ASSERT_EQ(tst.sent.size(), 1u);
        const Bytes b = sent(0);
        ASSERT_EQ(b.size(), 40u);
        EXPECT_EQ(get16(b, 34), c.win);
        EXPECT_EQ(get32(b, 24), 7000u);
        EXPECT_EQ(get32(b, 28), 5300u);
        EXPECT_EQ(tcp4_verify(b), 0);
        m_freem(tst.sent[0]);
        tst.sent.clear();
    }
    // Back to what t_attach reserved, before TearDown closes the socket and releases its buffers
    // by these figures.
    sock(tp)->so_rcv.sb_hiwat = 32768;
    sock(tp)->so_rcv.sb_mbmax = 65536;
}

TEST_F(TcpSubr, KeepaliveProbeFromTheTemplate) {
    for (int compat : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "compat_42 " << compat);
        // The block of the first round stays in tcbtable until TearDown, so the second round needs
        // another foreign port to have a four-tuple of its own.
        struct tcpcb* tp = connected(kPeer, static_cast<uint16_t>(4000 + compat));
        ASSERT_NE(tp, nullptr);
        tp->hdr_template = tcp_template(tp);
        ASSERT_NE(tp->hdr_template, nullptr);
        tp->rcv_nxt = 90000;
        tp->snd_una = 50000;
        tcp_compat_42 = compat;
        // Leave a used cluster behind, so that a byte the probe does not
        // write shows.
        {
            // The cluster just freed is likely to be the next one handed out, and the probe would
            // then be built over bytes of 0xa5.
            struct mbuf* junk = m_gethdr(MBUF_WAIT, MT_DATA);
            m_clget(junk, MBUF_WAIT);
            memset(mtod(junk, void*), 0xa5, MCLBYTES);
            m_freem(junk);
        }
        // The probe uses sequence number snd_una - 1, which the peer has already acknowledged, so
        // a live peer must answer with an acknowledgement. With 0 for the flags, the segment goes
        // out as a plain ACK.
        ASSERT_EQ(tcp_respond(tp, tp->hdr_template, nullptr, nullptr, tp->rcv_nxt - 1, tp->snd_una - 1, 0), 0);
        ASSERT_EQ(tst.sent.size(), 1u);
        const Bytes b = sent(0);
        // In the 4.2 compatible form the probe carries one byte of data, so the datagram has 41
        // bytes instead of 40. The checksum verified below covers that byte too.
        ASSERT_EQ(b.size(), 40u + compat);
        EXPECT_EQ(get32(b, 12), kHost);
        EXPECT_EQ(get32(b, 16), kPeer);
        EXPECT_EQ(get32(b, 24), 49999u);
        EXPECT_EQ(get32(b, 28), 89999u);
        EXPECT_EQ(b[33], TH_ACK);
        if (compat) { EXPECT_EQ(b[40], 0) << "the extra byte is a known zero"; }
        EXPECT_EQ(tcp4_verify(b), 0);
        m_freem(tst.sent[0]);
        tst.sent.clear();
    }
}

TEST_F(TcpSubr, RespondRefusesWhatItCannotAnswer) {
    // No packet header.
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    m->m_len = 40;
    // The packet is consumed on refusal as well. The test frees neither of its two mbufs, and
    // TearDown's count would show one that was left behind.
    EXPECT_EQ(tcp_respond(nullptr, nullptr, m, mtod(m, struct tcphdr*), 0, 0, TH_RST), EINVAL);
    // Another IP version.
    m = segment(kPeer, 4000, kHost, 80, TH_ACK, 1, 1, 1);
    *mtod(m, uint8_t*) = 0x55;
    EXPECT_EQ(tcp_respond(nullptr, nullptr, m, reinterpret_cast<struct tcphdr*>(mtod(m, char*) + 20), 0, 0, TH_RST),
              EAFNOSUPPORT);
    // Neither a packet nor a template.
    EXPECT_EQ(tcp_respond(nullptr, nullptr, nullptr, nullptr, 0, 0, TH_ACK), EINVAL);
    EXPECT_TRUE(tst.sent.empty());
}

// ---- Errors from ICMP, drop and close.

// The ICMP message quoting the block's connection: type 3, the next-hop
// MTU, the IP header and 8 bytes of TCP header with sequence seq.
struct quote {
    // Laid out as 8 bytes of ICMP header, 20 of IP header and 20 of TCP header, so the TCP header
    // starts at offset 28. The next-hop MTU lies in bytes 6 and 7. The ICMP checksum stays zero
    // here; icmp_in fills it in on its own copy.
    uint8_t bytes[8 + 20 + 20] = {};
    struct ip* ip() { return reinterpret_cast<struct ip*>(bytes + 8); }
    quote(const struct tcpcb* tp, uint32_t seq, uint16_t mtu) {
        bytes[0] = ICMP_UNREACH;
        bytes[1] = ICMP_UNREACH_NEEDFRAG;
        bytes[6] = static_cast<uint8_t>(mtu >> 8);
        bytes[7] = static_cast<uint8_t>(mtu);
        struct ip* q = ip();
        q->ip_v = 4;
        q->ip_hl = 5;
        // The length of the datagram the router could not forward, not of this quote. A report
        // kept for later stores it, as the test of fragmentation needed expects.
        q->ip_len = htons(1500);
        q->ip_p = IPPROTO_TCP;
        // The quoted packet is one that we sent, so its source is our address and its destination
        // the peer. The pcb holds addresses and ports in network order already and they are copied
        // as they are.
        q->ip_src = inpcb_laddr(tp->inpcb);
        q->ip_dst = inpcb_faddr(tp->inpcb);
        auto* th = reinterpret_cast<struct tcphdr*>(bytes + 28);
        th->th_sport = tp->inpcb->local_port;
        th->th_dport = tp->inpcb->foreign_port;
        th->th_seq = htonl(seq);
    }
};

// Hands the error straight to TCP, without ICMP input in between. The address passed along is the
// block's foreign address, and the quoted IP header lets TCP find the single connection it
// concerns.
void ctlinput(int cmd, struct tcpcb* tp, quote* q) {
    struct sockaddr_in sin = {16, AF_INET, 0, inpcb_faddr(tp->inpcb), {}};
    (void)tcp_ctlinput(cmd, sintosa(&sin), q != nullptr ? q->ip() : nullptr);
}

// The same message as ICMP input receives it from the router 10.0.0.254.
void icmp_in(quote& q) {
    Bytes d(20 + sizeof q.bytes);
    d[0] = 0x45;
    put16(d, 2, static_cast<uint16_t>(d.size()));
    d[8] = 64;
    d[9] = IPPROTO_ICMP;
    put32(d, 12, 0x0a0000fe);
    put32(d, 16, kHost);
    memcpy(&d[20], q.bytes, sizeof q.bytes);
    // The checksum field is bytes 2 and 3 of the ICMP message, here 20 + 2 = 22. The sum is taken
    // while that field is still zero and written afterwards.
    put16(d, 22, static_cast<uint16_t>(~fold(sum_bytes(&d[20], sizeof q.bytes)) & 0xffff));
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m, void*), d.data(), d.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(d.size());
    m->m_pkthdr.rcvif = &tst.ifp;
    // 20 is the length of the IP header to skip. The IP header's own checksum was left zero,
    // because the packet enters behind IP input. icmp_input takes the mbuf over.
    icmp_input(m, 20, IPPROTO_ICMP);
}

TEST_F(TcpSubr, DropDuringSetupReportsTheRememberedUnreachable) {
    struct tcpcb* tp = connected();
    ASSERT_NE(tp, nullptr);
    tp->state = TCPS_SYN_SENT;
    // Several retransmissions have already passed, yet the first unreachable is still only
    // remembered in soft_error. The socket sees no error until the connection is dropped.
    tp->rexmt_shift = 4;
    quote q(tp, 0, 0);
    ctlinput(PRC_UNREACH_HOST, tp, &q);
    EXPECT_EQ(tp->soft_error, EHOSTUNREACH);
    EXPECT_EQ(sock(tp)->so_error, 0);
    const uint64_t embryonic0 = tcpstat(TCP_STAT_CONNDROPS), closed0 = tcpstat(TCP_STAT_CLOSED);
    // tcp_drop frees the block, so the socket must be fetched through it beforehand.
    struct socket* so = sock(tp);
    // A timeout during setup says less than the unreachable seen before it, so the remembered
    // EHOSTUNREACH takes its place. The drop counts under CONNDROPS, the counter for connections
    // that never got established.
    EXPECT_EQ(tcp_drop(tp, ETIMEDOUT), nullptr);
    EXPECT_EQ(so->so_error, EHOSTUNREACH);
    EXPECT_EQ(tcpstat(TCP_STAT_CONNDROPS) - embryonic0, 1u);
    EXPECT_EQ(tcpstat(TCP_STAT_CLOSED) - closed0, 1u);
    // The pcb went with the block. When TearDown closes the socket, t_detach finds no pcb and
    // returns.
    EXPECT_EQ(so->so_pcb, nullptr);
}

TEST_F(TcpSubr, UnreachablesAreIgnoredOnceEstablished) {
    struct tcpcb* tp = connected();
    ASSERT_NE(tp, nullptr);
    tp->state = TCPS_ESTABLISHED;
    quote q(tp, 0, 0);
    for (int cmd : {PRC_UNREACH_HOST, PRC_UNREACH_NET, PRC_HOSTDEAD}) ctlinput(cmd, tp, &q);
    EXPECT_EQ(tp->soft_error, 0);
    EXPECT_EQ(sock(tp)->so_error, 0);
    // A refused port is another matter.
    ctlinput(PRC_UNREACH_PORT, tp, &q);
    EXPECT_EQ(tp->soft_error, ECONNREFUSED);
    // A synchronised drop counts as such and reports its own error.
    const uint64_t drops0 = tcpstat(TCP_STAT_DROPS);
    struct socket* so = sock(tp);
    // soft_error holds ECONNREFUSED at this point, but the drop is not a timeout, so the socket
    // gets the caller's ECONNABORTED.
    EXPECT_EQ(tcp_drop(tp, ECONNABORTED), nullptr);
    EXPECT_EQ(so->so_error, ECONNABORTED);
    EXPECT_EQ(tcpstat(TCP_STAT_DROPS) - drops0, 1u);
}

TEST_F(TcpSubr, SourceQuenchChangesNothing) {
    struct tcpcb* tp = connected();
    ASSERT_NE(tp, nullptr);
    tp->state = TCPS_ESTABLISHED;
    tp->cwnd = 40000;
    tp->seg_size = 1460;
    quote q(tp, 0, 0);
    ctlinput(PRC_QUENCH, tp, &q);
    EXPECT_EQ(tp->cwnd, 40000u);
    EXPECT_EQ(tp->soft_error, 0);
    // Output's own quench does collapse the window.
    tcp_quench(tp->inpcb, 0);
    // One segment, the seg_size set above.
    EXPECT_EQ(tp->cwnd, 1460u);
}

TEST_F(TcpSubr, RedirectsDropTheCachedRoutesToTheHost) {
    struct tcpcb* to_peer = connected(kPeer, 4100);
    struct tcpcb* other = connected(0x0a000005, 4100);
    ASSERT_NE(to_peer, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(route(to_peer), nullptr);
    ASSERT_NE(route(other), nullptr);
    quote q(to_peer, 0, 0);
    ctlinput(PRC_REDIRECT_HOST, to_peer, &q);
    // Read from the cache field itself: route() would look the route up again and hide that it had
    // been dropped.
    EXPECT_EQ(to_peer->inpcb->route.ro_rt, nullptr);
    EXPECT_NE(other->inpcb->route.ro_rt, nullptr);
    EXPECT_EQ(to_peer->soft_error, 0);
}

TEST_F(TcpSubr, FragmentationNeededIsCheckedAndMaybeDeferred) {
    struct Case {
        const char* what;
        uint32_t seq;
        uint16_t mtu;
        bool pending_before;
        uint32_t stored_seq;
        bool pending_after;
        uint32_t stored_after;
        bool acted;  // the MTU was believed: resend from snd_una
    };
    // The quoted sequence number must lie from snd_una to snd_max, here 10000 to 20001 with both
    // ends included, and the MTU must be under the 1500 last sent. 1200 is then believed at once.
    // 600 is smaller than segments the peer has acknowledged, so it waits. Of two waiting reports,
    // the one with the lower sequence number is kept.
    const Case cases[] = {
        {"before snd_una", 9999, 1200, false, 0, false, 0, false},
        {"after snd_max", 20002, 1200, false, 0, false, 0, false},
        {"not below what was sent", 15000, 1500, false, 0, false, 0, false},
        {"below what was acknowledged: kept for the timer", 15000, 600, false, 0, true, 15000, false},
        {"an older stored report stays", 15000, 600, true, 12000, true, 12000, false},
        {"a newer stored report is replaced", 15000, 600, true, 18000, true, 15000, false},
        {"plausible: believed", 20001, 1200, true, 12000, false, 12000, true},
    };
    // A port for each case, since the blocks of earlier cases stay in tcbtable and the quote must
    // match one connection.
    uint16_t port = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct tcpcb* tp = connected(kPeer, port++);
        ASSERT_NE(tp, nullptr);
        tp->state = TCPS_ESTABLISHED;
        tp->snd_una = 10000;
        tp->snd_nxt = 20001;
        tp->snd_max = 20001;
        tp->pmtu_mtu_sent = 1500;
        tp->pmtu_mss_acked = 1000;
        if (c.pending_before) {
            tp->flags |= TCPF_PMTU_PENDING;
            tp->pmtu_icmp_seq = c.stored_seq;
        }
        quote q(tp, c.seq, c.mtu);
        icmp_in(q);
        EXPECT_EQ((tp->flags & TCPF_PMTU_PENDING) != 0, c.pending_after);
        if (c.pending_after) {
            EXPECT_EQ(tp->pmtu_icmp_seq, c.stored_after);
            if (c.stored_after == c.seq) {
                // Kept in network order, just as the fields stood in the ICMP message.
                EXPECT_EQ(tp->pmtu_icmp_mtu, htons(c.mtu));
                EXPECT_EQ(tp->pmtu_icmp_iplen, htons(1500));
                EXPECT_EQ(tp->pmtu_icmp_iphl, 5);
            }
        }
        // Acting on the report moves snd_nxt back to snd_una, so everything not yet acknowledged
        // is sent again in smaller packets.
        EXPECT_EQ(tp->snd_nxt, c.acted ? 10000u : 20001u);
    }
}

TEST_F(TcpSubr, CloseLeavesRouteMetricsOnlyAfterSixteenBuffers) {
    struct Case {
        const char* what;
        uint32_t sent;  // snd_max - iss
        uint64_t locks;
        uint64_t rtt0, rttvar0, ssthresh0;
        uint64_t rtt, rttvar, ssthresh;
    };
    // srtt 64 (1 s), rttvar 16 (0.5 s), ssthresh 14600 with 1460-byte
    // segments: 10 segments of 1500 bytes.
    const uint32_t enough = 16 * 32768 + 1;
    // srtt 64 is two slow ticks, 1000000 microseconds; averaged with 3000000 that is 2000000. The
    // threshold becomes 10 * 1500 = 15000, and with the old 5000 averages 10000. Where the route
    // had no threshold, none is stored.
    const Case cases[] = {
        {"exactly sixteen buffers: unchanged", 16 * 32768, 0, 0, 0, 0, 0, 0, 0},
        {"first estimate stored", enough, 0, 0, 0, 0, 1000000, 500000, 0},
        {"averaged with what was there", enough, 0, 3000000, 1500000, 5000, 2000000, 1000000, 10000},
        {"locked metrics stay", enough, RTV_RTT | RTV_RTTVAR | RTV_SSTHRESH, 3000000, 1500000, 5000, 3000000,
         1500000, 5000},
    };
    uint16_t port = 6000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct tcpcb* tp = connected(kPeer, port++);
        ASSERT_NE(tp, nullptr);
        struct rtentry* rt = route(tp);
        ASSERT_NE(rt, nullptr);
        rt->rt_rmx.rmx_locks = c.locks;
        rt->rt_rmx.rmx_rtt = c.rtt0;
        rt->rt_rmx.rmx_rttvar = c.rttvar0;
        rt->rt_rmx.rmx_ssthresh = c.ssthresh0;
        // A send pipe on the route could make the threshold worth storing by itself. At 0, the old
        // threshold alone decides.
        rt->rt_rmx.rmx_sendpipe = 0;
        tp->iss = 0xfffff000;  // the comparison wraps
        // Wraps past zero: 0xfffff000 + 0x80001 is 0x0007f001. The amount sent must be the 32-bit
        // difference; comparing the two numbers directly would give the wrong answer.
        tp->snd_max = tp->iss + c.sent;
        tp->srtt = 64;
        tp->rttvar = 16;
        tp->ssthresh = 14600;
        tp->seg_size = 1460;
        // Closing releases the pcb's reference. The extra one keeps the route readable for the
        // expectations below.
        rt->rt_refcnt++;  // outlives the pcb's cache
        (void)tcp_close(tp);
        EXPECT_EQ(rt->rt_rmx.rmx_rtt, c.rtt);
        EXPECT_EQ(rt->rt_rmx.rmx_rttvar, c.rttvar);
        EXPECT_EQ(rt->rt_rmx.rmx_ssthresh, c.ssthresh);
        // Connections of later cases and tests may use the same route, so its metrics are cleared
        // before the extra reference is dropped.
        rt->rt_rmx = {};
        rt->rt_refcnt--;
    }
}

TEST_F(TcpSubr, TheDefaultRouteKeepsNoMetrics) {
    struct tcpcb* tp = connected(kRemote);
    ASSERT_NE(tp, nullptr);
    struct rtentry* rt = route(tp);
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(satocsin(rt_getkey(rt))->sin_addr.s_addr, 0u);
    tp->iss = 0;
    // Enough data and an estimate are both present, so the kind of route is the one thing left to
    // prevent storing.
    tp->snd_max = 16 * 32768 + 1;
    tp->srtt = 64;
    rt->rt_refcnt++;
    (void)tcp_close(tp);
    EXPECT_EQ(rt->rt_rmx.rmx_rtt, 0u);
    rt->rt_refcnt--;
}

TEST_F(TcpSubr, Ipv6RoutesKeepMetricsButNotTheDefault) {
    // The fake pcb needs a socket when its block is closed, as the amount sent is measured against
    // the socket's send buffer. The socket of an IPv4 connection is lent for that.
    struct tcpcb* holder = connected(kPeer, 6500);  // a socket to stand for the IPv6 one
    ASSERT_NE(holder, nullptr);
    struct Case {
        const char* what;
        uint8_t key[16];
        uint64_t rtt;
    };
    const Case cases[] = {
        {"a path of its own", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1000000},
        {"the default route", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t l[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const uint8_t f[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        fake6 p(l, f, 80, 4000, sock(holder));
        struct sockaddr_in6 key = {sizeof key, AF_INET6, 0, 0, {}, 0};
        memcpy(&key.sin6_addr, c.key, 16);
        // The route and its key live on the stack, outside the routing table. That works because
        // the block is closed before either goes out of scope.
        struct rtentry rt {};
        rt.rt_flags = RTF_UP;
        rt.rt_ifp = &tst.ifp;
        rt._rt_key = reinterpret_cast<struct sockaddr*>(&key);
        p.p.route.ro_rt = &rt;
        struct tcpcb* tp = tcp_newtcpcb(AF_INET6, &p.p);
        ASSERT_NE(tp, nullptr);
        tp->iss = 0;
        tp->snd_max = 16 * 32768 + 1;
        tp->srtt = 64;
        (void)tcp_close(tp);
        EXPECT_EQ(rt.rt_rmx.rmx_rtt, c.rtt);
        // Closing must also unlink the block from the pcb. The pcb itself survives, since the
        // wrapped in6_pcbdetach does nothing.
        EXPECT_EQ(p.p.head.proto_pcb, nullptr);
    }
}

// ---- ICMPv6 errors, through recorders of what TCP asks of IPv6 (linked
// in with --wrap, whoever defines the real ones).

struct notify6_call {
    // Addresses are copied out of the caller's sockaddrs, which need not outlive the call. Ports
    // are kept as passed, in network order.
    uint8_t dst[16];
    u_int fport, lport;
    uint8_t src[16];
    int cmd;
    in6_pcb_notify_fn notify;
};
std::vector<notify6_call> notify6_calls;
std::vector<int> mtudisc6_calls;  // the validated flag of each update
// What the wrapped lookup returns, whatever connection it is asked for. A test sets it to say
// whether the quoted connection exists.
struct in6pcb* lookup6_answer;

}  // namespace

extern "C" {
// With --wrap, the linker sends calls of in6_pcbnotify here. C linkage keeps the name as the
// linker expects it. Returning 0 tells TCP that no pcb was notified; the call itself is what the
// test looks at.
int __wrap_in6_pcbnotify(struct inpcb_table*, const struct sockaddr* dst, u_int fport, const struct sockaddr* src,
                         u_int lport, int cmd, void*, in6_pcb_notify_fn notify) {
    notify6_call c{};
    memcpy(c.dst, &reinterpret_cast<const struct sockaddr_in6*>(dst)->sin6_addr, 16);
    if (src != nullptr) memcpy(c.src, &reinterpret_cast<const struct sockaddr_in6*>(src)->sin6_addr, 16);
    c.fport = fport;
    c.lport = lport;
    c.cmd = cmd;
    c.notify = notify;
    notify6_calls.push_back(c);
    return 0;
}
void __wrap_icmp6_mtudisc_update(struct ip6_ctlinput_args*, int validated) { mtudisc6_calls.push_back(validated); }
// The test's IPv6 pcbs are on no table: releasing them is the test's.
void __wrap_in6_pcbdetach(struct in6pcb*) {}
struct in6pcb* __wrap_in6_pcblookup_connect(struct inpcb_table*, const struct in6_addr*, u_int, const struct in6_addr*,
                                            u_int, int, struct vtw_match*) {
    return lookup6_answer;
}
}

namespace {

TEST_F(TcpSubr, Icmp6ErrorsReachThePcbsTheyQuote) {
    const uint8_t peer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t us[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct sockaddr_in6 sa = {sizeof sa, AF_INET6, 0, 0, {}, 0};
    memcpy(&sa.sin6_addr, peer, 16);
    struct sockaddr_in6 src = sa;
    memcpy(&src.sin6_addr, us, 16);
    // The quoted packet: 40 bytes of IPv6 header, then our TCP header
    // (ports 80 -> 4000).
    struct mbuf* pkt = m_gethdr(MBUF_WAIT, MT_DATA);
    memset(mtod(pkt, void*), 0, 100);
    // 8 + 40 + 20 = 68: room for the ICMPv6 header, the quoted IPv6 header and a whole TCP header.
    // The TCP header thus starts at 48, the offset also given in the record.
    pkt->m_len = pkt->m_pkthdr.pktlen = 8 + 40 + 20;
    auto* th = reinterpret_cast<struct tcphdr*>(mtod(pkt, char*) + 48);
    th->th_sport = htons(80);
    th->th_dport = htons(4000);
    struct ip6_ctlinput_args d = {};
    d.packet = pkt;
    d.offset = 48;
    d.source = &src;
    struct in6pcb found {};

    struct Case {
        const char* what;
        int cmd;
        bool with_d;
        int pktlen;
        bool found;
        int notifies;  // in6_pcbnotify calls
        bool ports, from_src;
        in6_pcb_notify_fn notify;
        int mtudisc;  // -1: none, else its validated flag
    };
    // Too big goes to the path MTU update and not to in6_pcbnotify. It counts as validated only
    // when a whole TCP header is quoted and the lookup finds a connection: 60 - 48 leaves 12 of 20
    // bytes, so the last row gives 0 even though a pcb would be found.
    const Case cases[] = {
        {"source quench", PRC_QUENCH, true, 68, false, 0, false, false, nullptr, -1},
        {"a command without an error", PRC_IFDOWN, true, 68, false, 0, false, false, nullptr, -1},
        {"redirect: routes change", PRC_REDIRECT_HOST, true, 68, false, 1, false, false, in6_rtchange, -1},
        {"host dead: every connection to it", PRC_HOSTDEAD, true, 68, false, 1, false, false, tcp6_notify, -1},
        {"unreachable: the quoted connection", PRC_UNREACH_HOST, true, 68, false, 1, true, true, tcp6_notify, -1},
        {"unreachable without a record", PRC_UNREACH_PORT, false, 68, false, 1, false, false, tcp6_notify, -1},
        {"too big for a connection of ours", PRC_MSGSIZE, true, 68, true, 0, false, false, nullptr, 1},
        {"too big for nobody", PRC_MSGSIZE, true, 68, false, 0, false, false, nullptr, 0},
        {"too big, quote too short", PRC_MSGSIZE, true, 60, true, 0, false, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notify6_calls.clear();
        mtudisc6_calls.clear();
        lookup6_answer = c.found ? &found : nullptr;
        pkt->m_pkthdr.pktlen = c.pktlen;
        (void)tcp6_ctlinput(c.cmd, reinterpret_cast<const struct sockaddr*>(&sa), c.with_d ? &d : nullptr);
        // An assertion, since the lines below index the first call.
        ASSERT_EQ(notify6_calls.size(), static_cast<size_t>(c.notifies));
        if (c.notifies != 0) {
            const notify6_call& n = notify6_calls[0];
            EXPECT_EQ(memcmp(n.dst, peer, 16), 0);
            // Port 0 matches any port, so the error goes to every connection to the host instead
            // of the quoted one.
            EXPECT_EQ(n.fport, c.ports ? htons(4000) : 0u);
            EXPECT_EQ(n.lport, c.ports ? htons(80) : 0u);
            const uint8_t any[16] = {};
            EXPECT_EQ(memcmp(n.src, c.from_src ? us : any, 16), 0);
            EXPECT_EQ(n.cmd, c.cmd);
            EXPECT_EQ(n.notify, c.notify);
        }
        if (c.mtudisc < 0) {
            EXPECT_TRUE(mtudisc6_calls.empty());
        } else {
            ASSERT_EQ(mtudisc6_calls.size(), 1u);
            EXPECT_EQ(mtudisc6_calls[0], c.mtudisc);
        }
    }
    // Another family, or a command beyond the table: nothing.
    notify6_calls.clear();
    // An IPv4 address given to the IPv6 handler. The second call passes PRC_NCMDS, one past the
    // last command, which must be refused before it is used as an index.
    struct sockaddr_in sin = {16, AF_INET, 0, a4(kPeer), {}};
    (void)tcp6_ctlinput(PRC_UNREACH_HOST, sintosa(&sin), &d);
    (void)tcp6_ctlinput(PRC_NCMDS, reinterpret_cast<const struct sockaddr*>(&sa), &d);
    EXPECT_TRUE(notify6_calls.empty());
    m_freem(pkt);
}

// ---- The drain.

struct tcp_reass_entry* queue_one(struct tcpcb* tp) {
    // Builds by hand the state that one out-of-order byte leaves behind. The entry goes on the
    // sequence queue and the time queue, and the count goes up with them; the three have to agree,
    // because freeing the queue takes them all down. The block owns the entry and its mbuf.
    struct tcp_reass_entry* e = tcpipqent_alloc();
    e->seg_mbuf = m_get(MBUF_WAIT, MT_DATA);
    e->seg_seq = 1;
    e->seg_len = 1;
    itailq<&tcp_reass_entry::reass_link>(tp->reass_queue).insert_tail(e);
    itailq<&tcp_reass_entry::time_link>(tp->time_queue).insert_head(e);
    tp->reass_queue_len++;
    return e;
}

TEST_F(TcpSubr, DrainLeavesABusyQueueAlone) {
    struct tcpcb* idle = connected(kPeer, 7001);
    struct tcpcb* busy = connected(kPeer, 7002);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);
    queue_one(idle);
    queue_one(busy);
    // The flag marks a queue that someone is working on. Freeing its entries at that moment would
    // pull them from under the holder, so the drain has to pass over this connection.
    busy->flags |= TCPF_REASS_BUSY;
    const uint64_t drained0 = tcpstat(TCP_STAT_CONNSDRAINED);
    // The stub frees nothing itself. It leaves a request that the next fast timer run carries out
    // and then clears.
    tcp_drainstub();
    EXPECT_EQ(tcp_drainwanted, 1);
    mutex_exit(softnet_lock);  // the fast timer takes it
    tcp_fasttimo();
    mutex_enter(softnet_lock);
    EXPECT_EQ(tcp_drainwanted, 0);
    EXPECT_EQ(idle->reass_queue.tqh_first, nullptr);
    EXPECT_EQ(idle->reass_queue_len, 0);
    // The drain takes the same flag while it empties a queue and must give it back.
    EXPECT_EQ((idle->flags & TCPF_REASS_BUSY), 0u);
    EXPECT_NE(busy->reass_queue.tqh_first, nullptr);
    EXPECT_EQ(busy->reass_queue_len, 1);
    EXPECT_EQ(tcpstat(TCP_STAT_CONNSDRAINED) - drained0, 1u);
    // The test set the flag, so it also clears it. The first tcp_freeq then reports that something
    // was freed and the second that the queue was already empty.
    busy->flags &= ~TCPF_REASS_BUSY;
    EXPECT_EQ(tcp_freeq(busy), 1);
    EXPECT_EQ(tcp_freeq(busy), 0);
}

// ---- Start-up.

TEST_F(TcpSubr, InitRefusesHeadersBeyondAHeaderMbuf) {
    const int lh = max_linkhdr;
    // tcp_init_common(20) adds a 20-byte TCP header to the 20 given, so the total is 161 + 40 =
    // 201, one more than a header mbuf holds. In the host build a panic arrives as an exception,
    // which the test catches.
    max_linkhdr = 200 - 40 + 1;
    try {
        tcp_init_common(20);
        ADD_FAILURE() << "no panic";
    } catch (const host::kernel_panic& p) {
        EXPECT_STREQ(p.what(), "panic: tcp_init");
    }
    max_linkhdr = lh;
    // At the limit it only raises the protocol header size.
    const int ph = max_protohdr;
    // 140 for the link plus 40 + 20 is exactly 200, which is still accepted.
    max_linkhdr = 200 - 60;
    tcp_init_common(40);
    // At least 60, not exactly, because another protocol may have raised it further already.
    EXPECT_GE(max_protohdr, 60);
    max_linkhdr = lh;
    max_protohdr = ph;
}

// ---- Segment sizes, route metrics and initial sequence numbers.

TEST_F(TcpSubr, MssToAdvertise) {
    struct ifnet v4 {}, v6 {};
    v4.if_mtu = 1500;
    v6.if_mtu = 1500;
    struct Case {
        const struct ifnet* ifp;
        int af, ifmtu, maxmtu;
        u_long mss;
    };
    // The size is an MTU less the headers: 40 for IPv4, so 1500 gives 1460 and 9000 gives 8960,
    // and 60 for IPv6, so 1500 gives 1440. With tcp_mss_ifmtu off, the larger of the interface's
    // MTU and in_maxmtu counts, which is why 1000 still gives 1460.
    const Case cases[] = {
        {&v4, AF_INET, 1, 9000, 1460},    // the interface's own
        {&v4, AF_INET, 0, 9000, 8960},    // the largest IPv4 interface
        {&v4, AF_INET, 0, 1000, 1460},    //
        {nullptr, AF_INET, 0, 9000, 8960},
        {nullptr, AF_INET, 1, 9000, 536},  // nothing better is known
        {&v6, AF_INET6, 1, 9000, 1440},
        {nullptr, AF_APPLETALK, 0, 9000, 536},
    };
    const int ifmtu0 = tcp_mss_ifmtu, max0 = in_maxmtu;
    for (const Case& c : cases) {
        tcp_mss_ifmtu = c.ifmtu;
        in_maxmtu = c.maxmtu;
        EXPECT_EQ(tcp_mss_to_advertise(c.ifp, c.af), c.mss) << c.af << " " << c.ifmtu << " " << c.maxmtu;
    }
    // An MTU no larger than the headers leaves the default.
    v4.if_mtu = 40;
    tcp_mss_ifmtu = 1;
    EXPECT_EQ(tcp_mss_to_advertise(&v4, AF_INET), 536u);
    tcp_mss_ifmtu = ifmtu0;
    in_maxmtu = max0;
}

TEST_F(TcpSubr, MssFromPeerSizesSegmentsAndTheSendBuffer) {
    struct Case {
        const char* what;
        int offer;
        uint32_t flags;
        uint64_t sendpipe, ssthresh_metric;
        uint16_t peer_mss, seg_size;
        u_long hiwat;
        uint32_t ssthresh;
    };
    // The send buffer is rounded up to whole segments: 32768 needs 62 segments of 536, or 33232,
    // and 23 of 1460, or 33580. Timestamps leave 1460 - 12 = 1448, and 23 of those make 33304. The
    // threshold taken from the route is raised to two segments, 2 * 1460 = 2920, if it is lower.
    const Case cases[] = {
        {"a tiny offer is raised", 100, 0, 0, 0, 256, 256, 32768, TCP_MAXWIN_SCALED},
        {"no offer: the default", 0, 0, 0, 0, 536, 536, 33232, TCP_MAXWIN_SCALED},
        {"timestamps take 12 bytes; buffer in whole segments", 1460, 0x180, 0, 0, 1460, 1448, 33304,
         TCP_MAXWIN_SCALED},
        {"a send pipe below the segment", 1460, 0, 1000, 0, 1460, 1000, 32768, TCP_MAXWIN_SCALED},
        {"the route's threshold", 1460, 0, 0, 5000, 1460, 1460, 33580, 5000},
        {"never below two segments", 1460, 0, 0, 1000, 1460, 1460, 33580, 2920},
    };
    uint16_t port = 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct tcpcb* tp = connected(0x0a000003, port++);
        ASSERT_NE(tp, nullptr);
        struct rtentry* rt = route(tp);
        ASSERT_NE(rt, nullptr);
        // The route can be shared with other connections, so its metrics are saved here and put
        // back right after the call, before any expectation can fail.
        const struct rt_route_metrics saved = rt->rt_rmx;
        rt->rt_rmx.rmx_sendpipe = c.sendpipe;
        rt->rt_rmx.rmx_ssthresh = c.ssthresh_metric;
        tp->flags = c.flags;
        tcp_mss_from_peer(tp, c.offer);
        rt->rt_rmx = saved;
        EXPECT_EQ(tp->peer_mss, c.peer_mss);
        EXPECT_EQ(tp->seg_size, c.seg_size);
        EXPECT_EQ(sock(tp)->so_snd.sb_hiwat, c.hiwat);
        EXPECT_EQ(tp->ssthresh, c.ssthresh);
    }
}

TEST_F(TcpSubr, EstablishedChoosesTheLifetimeByPeer) {
    struct Case {
        const char* what;
        uint32_t laddr, faddr;
        int enable, rttlocal, loop;
        uint32_t msl;
    };
    // Lifetimes are in slow ticks. A loopback setting of 0 means a quarter of the default, 60 / 4
    // = 15. With tcp_rttlocal set, a peer beyond the network gets the local value of 10. With the
    // choice off, even loopback keeps 60.
    const Case cases[] = {
        {"loopback", 0x7f000001, 0x7f000001, 1, 0, 2, 2},
        {"loopback, setting 0", 0x7f000001, 0x7f000001, 1, 0, 0, 15},
        {"on the attached network", kHost, kPeer, 1, 0, 2, 10},
        {"beyond it", kHost, kRemote, 1, 0, 2, 60},
        {"every peer local", kHost, kRemote, 1, 1, 2, 10},
        {"choice off", 0x7f000001, 0x7f000001, 0, 0, 2, 60},
    };
    const int enable0 = tcp_msl_enable, rttlocal0 = tcp_rttlocal, loop0 = tcp_msl_loop;
    uint16_t port = 9000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct tcpcb* tp = connected(kPeer, port++);
        ASSERT_NE(tp, nullptr);
        inpcb_laddr(tp->inpcb) = a4(c.laddr);
        inpcb_faddr(tp->inpcb) = a4(c.faddr);
        rtcache_free(&tp->inpcb->route);
        tcp_msl_enable = c.enable;
        tcp_rttlocal = c.rttlocal;
        tcp_msl_loop = c.loop;
        tp->our_mss = 1460;
        tcp_established(tp);
        EXPECT_EQ(tp->msl, c.msl);
        EXPECT_EQ(tp->state, TCPS_ESTABLISHED);
        EXPECT_TRUE(callout_pending(&tp->timers[TCPT_KEEP]));
        // The 32768 bytes reserved are rounded up to whole segments of our_mss: 23 * 1460.
        EXPECT_EQ(sock(tp)->so_rcv.sb_hiwat, 33580u);  // 23 segments
    }
    tcp_msl_enable = enable0;
    tcp_rttlocal = rttlocal0;
    tcp_msl_loop = loop0;
}

TEST_F(TcpSubr, RouteSeedsTheRttEstimate) {
    struct Case {
        const char* what;
        uint64_t rtt, rttvar, locks;
        int32_t srtt0;
        int32_t srtt, var;
        uint32_t rtt_min, rexmt;
    };
    // The timeout is SRTT + 2 RTTVAR here: ((srtt >> 2) + rttvar) >> 3.
    const Case cases[] = {
        {"1 s, no variance: half of it", 1000000, 0, 0, 0, 64, 32, 2, 6},
        {"with a variance", 1000000, 500000, 0, 0, 64, 16, 2, 4},
        {"locked: the least timeout too", 3000000, 0, RTV_RTT, 0, 192, 96, 6, 18},
        {"locked and short: at least 1 s", 400000, 0, RTV_RTT, 0, 25, 12, 2, 2},
        {"an estimate of its own stays", 1000000, 0, 0, 40, 40, 48, 2, 12},
        {"nothing remembered", 0, 0, 0, 0, 0, 48, 2, 12},
    };
    uint16_t port = 9500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct tcpcb* tp = connected(0x0a000004, port++);
        ASSERT_NE(tp, nullptr);
        struct rtentry* rt = route(tp);
        ASSERT_NE(rt, nullptr);
        const struct rt_route_metrics saved = rt->rt_rmx;
        rt->rt_rmx.rmx_rtt = c.rtt;
        rt->rt_rmx.rmx_rttvar = c.rttvar;
        rt->rt_rmx.rmx_locks = c.locks;
        tp->srtt = c.srtt0;
        tcp_rmx_rtt(tp);
        rt->rt_rmx = saved;
        EXPECT_EQ(tp->srtt, c.srtt);
        EXPECT_EQ(tp->rttvar, c.var);
        EXPECT_EQ(tp->rtt_min, c.rtt_min);
        EXPECT_EQ(tp->rexmt_cur, c.rexmt);
    }
}

TEST_F(TcpSubr, HeaderSizes) {
    struct tcpcb tp {};
    struct Case {
        int family;
        uint32_t flags;
        unsigned optlen, hdrsz;
    };
    // The 12 bytes of timestamps count when they were both requested (0x80) and received (0x100),
    // unless the 0x8 flag turns options off. Family 0 adds no IP header: 20 + 12 = 32. IPv6 gives
    // 40 + 20 + 12 = 72.
    const Case cases[] = {
        {AF_INET, 0, 0, 40},          {AF_INET, 0x180, 12, 52}, {AF_INET6, 0x180, 12, 72},
        {AF_INET6, 0, 0, 60},         {0, 0x180, 12, 32},        {AF_INET, 0x188, 0, 40},  // options off
        {AF_INET, 0x80, 0, 40},  // requested, not received
    };
    for (const Case& c : cases) {
        tp.family = c.family;
        tp.flags = c.flags;
        EXPECT_EQ(tcp_optlen(&tp), c.optlen) << c.family << " " << c.flags;
        EXPECT_EQ(tcp_hdrsz(&tp), c.hdrsz) << c.family << " " << c.flags;
    }
}

TEST_F(TcpSubr, IssSpacingWithoutHashing) {
    const struct in_addr l = a4(kHost), f = a4(kPeer);
    const int h0 = tcp_do_rfc1948;
    tcp_do_rfc1948 = 0;
    // The step between two numbers is partly random, so the bounds are tried many times. The
    // differences are unsigned and stay right when the sequence space wraps.
    for (int i = 0; i < 64; i++) {
        const tcp_seq a = tcp_new_iss1(&l, &f, htons(80), htons(4000), 4, 0);
        const tcp_seq b = tcp_new_iss1(&l, &f, htons(80), htons(4001), 4, 0);
        EXPECT_GT(b - a, 0u);
        EXPECT_LT(b - a, 0x2000000u);
        // A replacement starts well ahead of the old sequence space.
        const tcp_seq addin = 0x40000000;
        // A nonzero last argument takes the place of the running counter as the base. The result
        // is therefore measured from addin and not from the earlier numbers.
        const tcp_seq c = tcp_new_iss1(&l, &f, htons(80), htons(4000), 4, addin);
        EXPECT_GE(c - addin, 0x1000000u);
        EXPECT_LT(c - addin, 0x2000000u);
    }
    tcp_compat_42 = 1;
    // Started high so that the top bit would be set without the 4.2 compatible form, which must
    // yield a number that is not negative as a signed value.
    tcp_iss_seq = 0xf0000000;
    EXPECT_EQ(tcp_new_iss1(&l, &f, htons(80), htons(4000), 4, 0) & 0x80000000u, 0u);
    tcp_do_rfc1948 = h0;
}

TEST_F(TcpSubr, IssSpacingWithHashing) {
    const struct in_addr l = a4(kHost), f = a4(kPeer);
    const int h0 = tcp_do_rfc1948;
    tcp_do_rfc1948 = 1;
    const tcp_seq a = tcp_new_iss1(&l, &f, htons(80), htons(4000), 4, 0);
    tcp_iss_seq += 0x1000000;  // one slow tick
    const tcp_seq b = tcp_new_iss1(&l, &f, htons(80), htons(4000), 4, 0);
    // The hash is the same for the same four-tuple and cancels out of the difference. What remains
    // is the tick added above plus the 0x1000000 that each call adds itself.
    EXPECT_EQ(b - a, 0x2000000u);
    // Another peer port lands elsewhere in the space.
    const tcp_seq c = tcp_new_iss1(&l, &f, htons(80), htons(4001), 4, 0);
    // Were the peer's port left out of the hash, the two numbers would differ by exactly one
    // call's step.
    EXPECT_NE(c - b, 0x1000000u);
    // The secret was drawn, not left zero.
    uint8_t zero[16] = {};
    EXPECT_NE(memcmp(tcp_iss_secret, zero, sizeof zero), 0);
    // The 16-byte form hashes all of both addresses.
    struct in6_addr l6 = {}, f6 = {};
    l6.s6_addr[15] = 1;
    f6.s6_addr[15] = 2;
    const tcp_seq d = tcp_new_iss1(&l6, &f6, htons(80), htons(4000), 16, 0);
    // Only the first byte of the foreign address changes. If the hash covered just part of the 16
    // bytes, the difference would again be exactly one step.
    f6.s6_addr[0] = 0x20;
    const tcp_seq e = tcp_new_iss1(&l6, &f6, htons(80), htons(4000), 16, 0);
    EXPECT_NE(e - d, 0x1000000u);
    tcp_do_rfc1948 = h0;
}

TEST_F(TcpSubr, IssOfABlockHashesItsOwnFourTuple) {
    // Two different ports, neither of them the default, so that swapping local and foreign would
    // change the hash.
    struct tcpcb* tp = connected(kPeer, 4321, 1234);
    ASSERT_NE(tp, nullptr);
    const int h0 = tcp_do_rfc1948;
    tcp_do_rfc1948 = 1;
    const tcp_seq a = tcp_new_iss(tp, 0);
    const struct in_addr l = a4(kHost), f = a4(kPeer);
    const tcp_seq b = tcp_new_iss1(&l, &f, htons(1234), htons(4321), 4, 0);
    // Both calls hash the same four-tuple, so the numbers lie one call's step apart. This shows
    // that tcp_new_iss takes addresses and ports from the block's pcb in the order tcp_new_iss1
    // expects.
    EXPECT_EQ(b - a, 0x1000000u);
    tcp_do_rfc1948 = h0;
    // A block without a pcb has no four-tuple.
    struct tcpcb bare {};
    try {
        (void)tcp_new_iss(&bare, 0);
        ADD_FAILURE() << "no panic";
    } catch (const host::kernel_panic& p) {
        EXPECT_STREQ(p.what(), "panic: tcp_new_iss");
    }
}

}  // namespace
