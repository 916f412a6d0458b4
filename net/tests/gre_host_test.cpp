// GRE tunnels over the real IPv4 stack and lo0: gre0 runs from 127.0.0.1
// to 127.0.0.2, and the far end is a raw socket of protocol 47 (or a UDP
// socket) that the test frames for by hand.  Inner traffic is IPv4
// between 10.1.0.1 (gre0) and 10.1.0.2.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include <machine/cpu.h>

#include "host_kthread.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if_gre.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tests/tcp_usrreq_setup.h"
#include "netinet6/in6.h"
#include "appletalk/ddp_var.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"

namespace {

using bytes = std::vector<uint8_t>;
using tcp_usrreq_setup::sin_mbuf;

constexpr uint32_t kLocal = 0x7f000001;   // 127.0.0.1
constexpr uint32_t kRemote = 0x7f000002;  // 127.0.0.2
constexpr uint32_t kInnerMe = 0x0a010001;
constexpr uint32_t kInnerPeer = 0x0a010002;
constexpr uint16_t kInnerPort = 7777;

// The port defaults to 0, which suits raw tunnels and interface addresses. The UDP tunnels pass
// real ports.
struct sockaddr_in sin_of(uint32_t a, uint16_t p = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(p);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// One soft interrupt may schedule another, for instance when the tunnel's send feeds IP input, so
// this repeats until nothing is pending. The limit of 50 rounds ends the loop even if handlers
// keep scheduling each other.
void run_all() {
    for (int i = 0; i < 50 && host::softints_pending() > 0; i++) host::softints_run();
}

// Internet checksum over big-endian 16-bit words; the checksum field must still be zero when this
// is called. Carries are folded until none is left: 0x1ffff becomes 0x10000, then 1, and the
// result is 0xfffe. An odd last byte would be skipped, and the 20-byte header has none.
uint16_t ip_sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An IPv4 UDP datagram (checksum 0) from src to dst:kInnerPort.
bytes inner_udp(uint32_t src, uint32_t dst, const bytes& payload) {
    // 20 bytes of IPv4 header plus 8 of UDP, all zero to begin with. Fields not written below,
    // such as the fragment offset and the UDP checksum, rely on that.
    bytes p(28);
    const size_t total = 28 + payload.size();
    p[0] = 0x45;
    // The total length covers both headers, high byte first. A 1460-byte payload gives 1488, or
    // 0x05d0, so the bytes are 0x05 and 0xd0.
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    for (int i = 0; i < 4; i++) {
        // The most significant byte goes first: for 0x0a010002 the shifts 24, 16, 8 and 0 give 10,
        // 1, 0, 2.
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    // Summed only after every other header field is set and while bytes 10 and 11 are still zero.
    // A field changed after this would make IP input discard the datagram.
    const uint16_t sum = ip_sum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = 0x12;
    p[21] = 0x34;
    p[22] = static_cast<uint8_t>(kInnerPort >> 8);
    p[23] = static_cast<uint8_t>(kInnerPort);
    // The UDP length counts its own 8-byte header, so two bytes of payload give 10.
    p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload.size());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

struct mbuf* packet(const bytes& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // Both lengths start at zero so that m_copyback extends an empty packet and leaves them equal
    // to b.size(). The chain passes to whoever it is handed to; the tests do not free it
    // afterwards.
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(b.size()), b.data());
    return m;
}

// The data of the first record waiting on so, or nothing.
bytes take(struct socket* so) {
    bytes out;
    // Reads the receive buffer directly under the socket lock, so an empty socket returns at once
    // where a blocking receive would wait. Tests use an empty result to mean that nothing arrived.
    solock(so);
    struct mbuf* m = so->so_rcv.sb_mb;
    if (m != nullptr) {
        for (; m != nullptr; m = m->m_next) {
            // Received datagrams carry the sender's address in an mbuf ahead of the data. It is
            // skipped so that the offsets the tests check start at the first data byte.
            if (m->m_type == MT_SONAME || m->m_type == MT_CONTROL) continue;
            out.insert(out.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
        }
        // Drops the whole record, address mbuf included, so the next call sees the next datagram.
        // Without this the counting loop in the overflow test would not end.
        sbdroprecord(&so->so_rcv);
    }
    sounlock(so);
    return out;
}

// No destination is given, so the socket must already be connected. sosend takes over the mbuf
// chain.
int send_bytes(struct socket* so, const bytes& b) { return sosend(so, nullptr, nullptr, packet(b), nullptr, 0, curlwp); }

// Raw sockets pass 0 for the ports. With faddr 0 the socket stays unconnected and takes datagrams
// from any sender, which is how the inner receivers are made.
struct socket* inet_socket(int type, int proto, uint32_t laddr, uint16_t lport, uint32_t faddr, uint16_t fport) {
    struct socket* so = nullptr;
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void. The null
    // check then stops the steps that need a socket.
    EXPECT_EQ(socreate(AF_INET, &so, type, proto, curlwp, nullptr), 0);
    if (so == nullptr) return nullptr;
    struct mbuf* nam = sin_mbuf(laddr, lport);
    EXPECT_EQ(sobind(so, nam, curlwp), 0);
    m_freem(nam);
    if (faddr != 0) {
        nam = sin_mbuf(faddr, fport);
        // soconnect is called with the socket lock held, whereas sobind above is called without
        // it.
        solock(so);
        EXPECT_EQ(soconnect(so, nam, curlwp), 0);
        sounlock(so);
        m_freem(nam);
    }
    return so;
}

// Calls in_control with no socket. A dst of 0 leaves the destination zeroed, as for the lo0 alias;
// for gre0 it names the inner peer, which makes that address reachable through the tunnel.
int add_inet(struct ifnet* ifp, uint32_t addr, uint32_t mask, uint32_t dst) {
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin_of(addr);
    r.mask = sin_of(mask);
    if (dst != 0) r.dstaddr = sin_of(dst);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}

// Each test gets a fresh gre0 and a process whose descriptor table the tunnel's thread shares. The
// mbuf count taken before gre0 is created must be reached again after teardown, so a test that
// leaks a packet on any path fails here even when its own checks pass.
class Gre : public ::testing::Test, protected fd_test::test_process {
protected:
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        root = std::make_unique<kauth_test::acting_as>(kauth_test::kRoot);
        // The network stack, the lo0 alias and the gre cloner last for the whole program, so only
        // the first test sets them up. Later tests create and destroy only the interface.
        static bool once;
        if (!once) {
            once = true;
            net_host_random();
            tcp_usrreq_setup::world_up();
            ASSERT_EQ(add_inet(lo0ifp, kRemote, 0xffffffff, 0), 0);
            greattach(1);
        }
        start(4242);
        // Taken after the one-time setup, whose mbufs stay allocated, and before gre0 exists. That
        // way only what the test itself uses is compared.
        mb0 = pool_cache_outstanding(mb_cache);
        ASSERT_EQ(if_clone_create("gre0"), 0);
        ifp = ifunit("gre0");
        ASSERT_NE(ifp, nullptr);
        sc = static_cast<struct gre_softc*>(ifp->if_softc);
        // The descriptor thread is the test process's, as kernel threads
        // are proc0's on the board.
        ASSERT_FALSE(host::kthreads_created.empty());
        // The newest kernel thread is the one gre0 just created; CreationSettings checks its name.
        // It must share the test's descriptor table, since GRESSOCK passes a plain descriptor
        // number that means something only within one table.
        struct lwp* t = host::kthreads_created.back().l;
        t->l_proc = &tp;
        t->l_fd = tp.p_fd;
        fd_hold(t);
    }
    void TearDown() override {
        // The test's sockets close first, then the interface goes, then pending soft interrupts
        // run and free any packets still queued. The mbuf count comes last because every earlier
        // step can release some.
        for (struct socket* so : opened) (void)soclose(so);
        // gtest runs TearDown even when an ASSERT in SetUp failed, so gre0 may not exist.
        if (ifunit("gre0") != nullptr) {
            EXPECT_EQ(if_clone_destroy("gre0"), 0);
        }
        run_all();
        // Gives back by hand the reference that fd_hold took for the descriptor thread, before
        // finish ends the process.
        tp.p_fd->fd_refs--;
        root.reset();
        finish();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }

    // Goes straight to the driver's handler, so the errors and privilege checks the tests see are
    // gre's own and not those of the generic interface ioctl layer.
    int ioctl(u_long cmd, void* data) { return gre_ioctl(ifp, cmd, data); }
    // Passes the complete flag word: a bit left out is a bit cleared. Callers must therefore
    // repeat the link bits each time, and leaving out IFF_UP takes the interface down.
    int set_flags(short flags) {
        struct ifreq ifr = {};
        ifr.ifr_flags = flags;
        return ioctl(SIOCSIFFLAGS, &ifr);
    }
    int set_tunnel(const struct sockaddr* src, const struct sockaddr* dst) {
        struct if_linkaddrreq r = {};
        // Copies sa_len bytes, so the caller must fill that in. This lets the same helper carry a
        // 16-byte IPv4 address or a 28-byte IPv6 one.
        memcpy(&r.iflr_addr, src, src->sa_len);
        memcpy(&r.iflr_dstaddr, dst, dst->sa_len);
        return ioctl(SIOCSLIFPHYADDR, &r);
    }
    int set_tunnel4(uint32_t src, uint32_t dst, uint16_t sport = 0, uint16_t dport = 0) {
        const struct sockaddr_in s = sin_of(src, sport), d = sin_of(dst, dport);
        return set_tunnel(reinterpret_cast<const struct sockaddr*>(&s), reinterpret_cast<const struct sockaddr*>(&d));
    }
    // TearDown closes what is registered here, so a test must not close such a socket itself.
    struct socket* keep(struct socket* so) {
        opened.push_back(so);
        return so;
    }
    // gre0 running raw GRE to the far end, with its inner address.
    struct socket* raw_tunnel() {
        // Both steps are needed. The outer addresses alone leave the interface down and without a
        // socket; adding the inner address brings it up, and only then is the socket made.
        EXPECT_EQ(set_tunnel4(kLocal, kRemote), 0);
        EXPECT_EQ(add_inet(ifp, kInnerMe, 0xffffffff, kInnerPeer), 0);
        EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
        struct socket* peer = keep(inet_socket(SOCK_RAW, IPPROTO_GRE, kRemote, 0, kLocal, 0));
        run_all();
        return peer;
    }
    // Skips routing and IP output and gives the packet to the driver directly. The family of dst,
    // not the packet's contents, selects the GRE protocol type.
    int gre_out(const bytes& b) {
        const struct sockaddr_in dst = sin_of(kInnerPeer);
        return gre_output(ifp, packet(b), reinterpret_cast<const struct sockaddr*>(&dst), nullptr);
    }

    std::unique_ptr<kauth_test::acting_as> root;
    unsigned mb0 = 0;
    struct ifnet* ifp = nullptr;
    struct gre_softc* sc = nullptr;
    std::vector<struct socket*> opened;
};

TEST_F(Gre, CreationSettings) {
    EXPECT_EQ(ifp->if_type, 131);
    // 1476 plus the 24 header bytes (20 of outer IPv4, 4 of GRE) comes to 1500, the usual Ethernet
    // MTU.
    EXPECT_EQ(ifp->if_mtu, 1476u);
    EXPECT_EQ(ifp->if_hdrlen, 24);
    EXPECT_EQ(ifp->if_addrlen, 0);
    EXPECT_EQ(ifp->if_dlt, 0);
    // The cast keeps the comparison unsigned. IFF_MULTICAST is the top bit of a 16-bit flag word
    // and would sign-extend from a short.
    EXPECT_EQ(static_cast<uint16_t>(ifp->if_flags), IFF_POINTOPOINT | IFF_MULTICAST | IFF_LINK0);
    EXPECT_EQ(host::kthreads_created.back().name, "gre0");
    struct ifreq ifr = {};
    EXPECT_EQ(ioctl(GREGPROTO, &ifr), 0);
    // The protocol number travels in ifr_flags for both GREGPROTO and GRESPROTO.
    EXPECT_EQ(ifr.ifr_flags, IPPROTO_GRE);
    EXPECT_EQ(sc->sc_soparm.sp_type, SOCK_RAW);
    EXPECT_EQ(sc->sc_fd, -1);
    EXPECT_EQ(if_clone_create("gre0"), EEXIST);
}

TEST_F(Gre, OutputWithoutSocketIsNetdown) {
    ASSERT_EQ(set_flags(IFF_UP | IFF_LINK0), 0);
    EXPECT_EQ(ifp->if_flags & IFF_RUNNING, 0) << "no addresses, no socket";
    // The packet is consumed even though the call fails; the mbuf count in TearDown would show it
    // otherwise.
    EXPECT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {1})), ENETDOWN);
    EXPECT_EQ(ifp->if_oerrors, 1u);
}

// What an inner datagram to the far end becomes on the wire: the outer
// header with the tunnel's TTL and protocol 47, then flags 0 and 0x0800.
TEST_F(Gre, GoldenRawHeader) {
    struct socket* peer = raw_tunnel();
    struct socket* u = keep(inet_socket(SOCK_DGRAM, 0, kInnerMe, 5000, kInnerPeer, kInnerPort));
    ASSERT_EQ(send_bytes(u, {'h', 'i'}), 0);
    run_all();
    const bytes got = take(peer);
    // A raw socket receives the outer header too: 20 bytes of it, 4 of GRE, then the 30-byte inner
    // datagram (20 + 8 + 2). The inner header thus starts at 24 and its addresses at 24 + 12 = 36.
    ASSERT_EQ(got.size(), 20u + 4 + 30);
    EXPECT_EQ(got[0], 0x45);
    EXPECT_EQ(got[8], 255) << "raw IP output sends with the largest TTL";
    EXPECT_EQ(got[9], IPPROTO_GRE);
    EXPECT_EQ(bytes(got.begin() + 12, got.begin() + 20), (bytes{127, 0, 0, 1, 127, 0, 0, 2}));
    EXPECT_EQ(bytes(got.begin() + 20, got.begin() + 24), (bytes{0, 0, 0x08, 0x00}));
    EXPECT_EQ(got[24], 0x45) << "the inner IPv4 header follows";
    EXPECT_EQ(bytes(got.begin() + 36, got.begin() + 44), (bytes{10, 1, 0, 1, 10, 1, 0, 2}));
    EXPECT_EQ(bytes(got.end() - 2, got.end()), (bytes{'h', 'i'}));
    EXPECT_EQ(ifp->if_opackets, 1u);
    // The 30 inner bytes plus the 4 of GRE. The outer IPv4 header, added later by the raw socket's
    // output, is not counted.
    EXPECT_EQ(ifp->if_obytes, 34u);
    EXPECT_EQ(sc->sc_send_ev.ev_count, 1u);
}

TEST_F(Gre, FamiliesFrameTheirProtocolTypes) {
    struct socket* peer = raw_tunnel();
    const struct {
        int af;
        uint16_t ptype;
    } cases[] = {{AF_INET6, 0x86dd}, {AF_APPLETALK, 0x809b}, {AF_INET, 0x0800}};
    for (const auto& c : cases) {
        struct sockaddr dst = {};
        dst.sa_len = sizeof dst;
        dst.sa_family = static_cast<sa_family_t>(c.af);
        // The four bytes are no valid packet of any family, which shows that output frames by the
        // destination's family without looking inside.
        ASSERT_EQ(gre_output(ifp, packet({9, 9, 9, 9}), &dst, nullptr), 0);
        run_all();
        const bytes got = take(peer);
        ASSERT_EQ(got.size(), 28u) << c.af;
        EXPECT_EQ(got[22] << 8 | got[23], c.ptype);
        EXPECT_EQ(got[20] | got[21], 0);
    }
    struct sockaddr dst = {};
    dst.sa_len = sizeof dst;
    dst.sa_family = AF_LOCAL;
    EXPECT_EQ(gre_output(ifp, packet({1}), &dst, nullptr), EAFNOSUPPORT);
    // A refused family counts both as a queue drop and as an output error, and the packet is still
    // freed.
    EXPECT_EQ(ifp->if_snd.ifq_drops, 1);
    EXPECT_EQ(ifp->if_oerrors, 1u);
}

TEST_F(Gre, EighteenthQueuedPacketOverflows) {
    struct socket* peer = raw_tunnel();
    // While the level is raised the send soft interrupt cannot drain the queue, so each packet
    // stays in it and the limit is reached exactly. The splx below must come before run_all or
    // nothing would be sent.
    const int s = splsoftnet();  // greintr waits
    for (int i = 0; i < 17; i++) ASSERT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {uint8_t(i)})), 0) << i;
    EXPECT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {17})), ENOBUFS);
    splx(s);
    EXPECT_EQ(sc->sc_oflow_ev.ev_count, 1u);
    EXPECT_EQ(sc->sc_snd.bq_drops, 1);
    EXPECT_EQ(ifp->if_opackets, 18u) << "the dropped one stays counted";
    EXPECT_EQ(ifp->if_oerrors, 1u);
    run_all();
    int n = 0;
    while (!take(peer).empty()) n++;
    EXPECT_EQ(n, 17);
}

// The remote end reached through the tunnel itself: the tunnel's own send
// comes back to its output, which refuses it instead of queueing it for
// the send soft interrupt still draining the queue.
TEST_F(Gre, RemoteRoutedThroughItselfIsRefused) {
    // The outer destination is the inner peer itself, whose route points back into gre0.
    ASSERT_EQ(set_tunnel4(kLocal, kInnerPeer), 0);
    ASSERT_EQ(add_inet(ifp, kInnerMe, 0xffffffff, kInnerPeer), 0);
    ASSERT_NE(ifp->if_flags & IFF_RUNNING, 0);
    // Given to the driver directly, the 1460-byte payload makes an inner packet of 1488 bytes and
    // 1512 with both headers, over the MTU of 1476. The 8-byte one is 60 once framed and goes in
    // one piece.
    for (size_t size : {8u, 1460u}) {  // the larger needs fragments at the tunnel's MTU once framed
        const uint64_t out0 = ifp->if_opackets, err0 = ifp->if_oerrors;
        ASSERT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, bytes(size, 3))), 0) << size;
        run_all();
        EXPECT_EQ(ifp->if_opackets - out0, 1u) << size;
        // At least one and not exactly one, since each fragment may come back into the output
        // routine separately. The refused ones do not add to if_opackets.
        EXPECT_GE(ifp->if_oerrors - err0, 1u) << size << ": each re-entry is an output error";
        EXPECT_EQ(sc->sc_snd.bq_drops, 0) << size;
    }
    // The refusal belongs to the sending thread alone: output from outside
    // the send soft interrupt still queues.
    EXPECT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {1})), 0);
    run_all();
}

TEST_F(Gre, FullSendBufferDropsSilently) {
    struct socket* peer = raw_tunnel();
    struct socket* so = sc->sc_soparm.sp_so;
    ASSERT_NE(so, nullptr);
    solock(so);
    const u_long hiwat = so->so_snd.sb_hiwat;
    // The framed packet is 52 bytes (20 + 8 + 20, plus 4 of GRE), more than the 40 allowed.
    // gre_out still returns 0, because it only queues; the send fails later in the soft interrupt,
    // where no caller is left to tell.
    so->so_snd.sb_hiwat = 40;
    sounlock(so);
    EXPECT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, bytes(20, 7))), 0);
    run_all();
    EXPECT_TRUE(take(peer).empty());
    EXPECT_EQ(ifp->if_oerrors, 0u);
    solock(so);
    so->so_snd.sb_hiwat = hiwat;
    sounlock(so);
    // With the limit restored the same packet gets through, so the earlier failure left neither
    // the queue nor the socket stuck.
    EXPECT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, bytes(20, 7))), 0);
    run_all();
    EXPECT_FALSE(take(peer).empty());
}

// Received headers: what the flag bits add, and what is refused.
TEST_F(Gre, ReceivedHeaders) {
    struct socket* peer = raw_tunnel();
    struct socket* u = keep(inet_socket(SOCK_DGRAM, 0, kInnerMe, kInnerPort, 0, 0));
    const bytes inner = inner_udp(kInnerPeer, kInnerMe, {'o', 'k'});
    // Checksum (0x80), key (0x20) and sequence (0x10) each add 4 bytes after the 4-byte base. 0x30
    // therefore means a 12-byte header, and the inner packet is found only if all 12 are skipped.
    // The 0xdead checksum is delivered, so the value is not verified. Routing (0x40) is refused
    // outright.
    const struct {
        const char* what;
        bytes header;
        bool delivered;
        int ierrors, unsupp, noproto;
    } cases[] = {
        {"base", {0, 0, 0x08, 0}, true, 0, 0, 0},
        {"key and sequence", {0x30, 0, 0x08, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 0, 0},
        {"checksum", {0x80, 0, 0x08, 0, 0xde, 0xad, 0, 0}, true, 0, 0, 0},
        {"version bits ignored", {0x00, 0x07, 0x08, 0}, true, 0, 0, 0},
        {"routing", {0x40, 0, 0x08, 0, 0, 0, 0, 0}, false, 1, 1, 0},
        {"unknown type", {0, 0, 0x12, 0x34}, false, 0, 1, 1},
    };
    for (const auto& c : cases) {
        // The counters run on across cases, so each case is judged by its difference from these
        // values.
        const auto ie = ifp->if_ierrors, un = sc->sc_unsupp_ev.ev_count, np = ifp->if_noproto;
        bytes b = c.header;
        b.insert(b.end(), inner.begin(), inner.end());
        ASSERT_EQ(send_bytes(peer, b), 0) << c.what;
        run_all();
        const bytes got = take(u);
        EXPECT_EQ(got == (bytes{'o', 'k'}), c.delivered) << c.what;
        EXPECT_EQ(ifp->if_ierrors - ie, uint64_t(c.ierrors)) << c.what;
        EXPECT_EQ(sc->sc_unsupp_ev.ev_count - un, uint64_t(c.unsupp)) << c.what;
        EXPECT_EQ(ifp->if_noproto - np, uint64_t(c.noproto)) << c.what;
    }
    // All six cases count as input packets, the two refused ones included.
    EXPECT_EQ(ifp->if_ipackets, 6u);
    // Key and sequence claimed, 4 bytes there.
    const auto ie = ifp->if_ierrors;
    // The flags call for 12 header bytes and only 8 arrive.
    ASSERT_EQ(send_bytes(peer, {0x30, 0, 0x08, 0, 1, 2, 3, 4}), 0);
    run_all();
    EXPECT_EQ(ifp->if_ierrors - ie, 1u);
    // Shorter than a header.
    const auto pu = sc->sc_pullup_ev.ev_count;
    ASSERT_EQ(send_bytes(peer, {0x30}), 0);
    run_all();
    EXPECT_EQ(sc->sc_pullup_ev.ev_count - pu, 1u);
    // Six table cases and the two short messages make eight wakeups at least.
    EXPECT_GE(sc->sc_recv_ev.ev_count, 8u);
}

// AppleTalk goes to its phase-1 queue, counted as a drop when it is full.
TEST_F(Gre, AppleTalkToItsQueue) {
    struct socket* peer = raw_tunnel();
    const int maxlen = atintrq1.ifq_maxlen;
    // A limit of 1 makes the second packet overflow. The queue is global, so its old limit is put
    // back at the end for the tests that follow.
    atintrq1.ifq_maxlen = 1;
    const int drops = atintrq1.ifq_drops;
    for (int i = 0; i < 2; i++) ASSERT_EQ(send_bytes(peer, {0, 0, 0x80, 0x9b, 1, 2, 3, uint8_t(i)}), 0);
    run_all();
    EXPECT_EQ(atintrq1.ifq_len, 1);
    EXPECT_EQ(atintrq1.ifq_drops - drops, 1);
    struct mbuf* m = if_dequeue(&atintrq1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
    // Of the 8 bytes sent, the 4 of GRE header are gone. The last remaining byte is 0, the first
    // packet's index, so the newcomer was dropped and not the one already queued.
    EXPECT_EQ(m->m_pkthdr.pktlen, 4);
    EXPECT_EQ(mtod(m, uint8_t*)[3], 0);
    m_freem(m);
    atintrq1.ifq_maxlen = maxlen;
}

// Deleting a handed-over socket takes the interface down and its
// addresses with it; deleting one the kernel made keeps both.
TEST_F(Gre, DeleteSocket) {
    (void)raw_tunnel();
    struct ifreq ifr = {};
    ASSERT_EQ(ioctl(GREDSOCK, &ifr), 0);
    EXPECT_NE(ifp->if_flags & IFF_UP, 0);
    EXPECT_NE(sc->sc_soparm.sp_so, nullptr) << "still up with both addresses: made again";
    // Without IFF_UP this takes the interface down, and IFF_LINK2 alone selects the mode in which
    // the socket comes by descriptor.
    ASSERT_EQ(set_flags(IFF_LINK2), 0);
    struct socket* so = nullptr;
    int fd = -1;
    ASSERT_EQ(fsocreate(AF_INET, &so, SOCK_DGRAM, 0, &fd), 0);
    struct mbuf* nam = sin_mbuf(kLocal, 4900);
    ASSERT_EQ(sobind(so, nam, curlwp), 0);
    m_freem(nam);
    nam = sin_mbuf(kRemote, 4901);
    solock(so);
    ASSERT_EQ(soconnect(so, nam, curlwp), 0);
    sounlock(so);
    m_freem(nam);
    // GRESSOCK takes the descriptor number in ifr_value; the tunnel's addresses then come from the
    // socket's own bind and connect.
    ifr.ifr_value = static_cast<u_int>(fd);
    ASSERT_EQ(ioctl(GRESSOCK, &ifr), 0);
    // fd_close expects the caller to hold a reference obtained through fd_getfile, and releases
    // it.
    ASSERT_NE(fd_getfile(static_cast<unsigned>(fd)), nullptr);
    (void)fd_close(static_cast<unsigned>(fd));
    EXPECT_EQ(ioctl(GREDSOCK, &ifr), 0);
    EXPECT_EQ(ifp->if_flags & (IFF_UP | IFF_RUNNING), 0);
    EXPECT_EQ(sc->sc_soparm.sp_so, nullptr);
    EXPECT_EQ(sc->sc_fd, -1);
    EXPECT_TRUE(gre_is_nullconf(&sc->sc_soparm));
}

TEST_F(Gre, UnprivilegedMayReadButNotSet) {
    // Done while still root. The object below changes the credentials for the rest of the test
    // only, so teardown runs as root again.
    ASSERT_EQ(set_tunnel4(kLocal, kRemote), 0);
    kauth_test::acting_as user(kauth_test::kUser);
    struct ifreq ifr = {};
    const struct sockaddr_in a = sin_of(kLocal);
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    for (u_long cmd : {GRESADDRS, GRESADDRD, GRESPROTO, GRESSOCK, GREDSOCK}) EXPECT_EQ(ioctl(cmd, &ifr), EPERM) << cmd;
    EXPECT_EQ(ioctl(GREGADDRS, &ifr), 0);
    EXPECT_EQ(memcmp(&ifr.ifr_addr, &a, sizeof a), 0);
    EXPECT_EQ(ioctl(GREGADDRD, &ifr), 0);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr, htonl(kRemote));
    EXPECT_EQ(ioctl(GREGPROTO, &ifr), 0);
    EXPECT_EQ(ifr.ifr_flags, IPPROTO_GRE);
}

TEST_F(Gre, TunnelAddressCommands) {
    // Only a local address: no long-form tunnel to report.
    struct ifreq ifr = {};
    const struct sockaddr_in a = sin_of(kLocal);
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    // One end alone is accepted, but the long-form query needs both and reports EADDRNOTAVAIL
    // until then.
    ASSERT_EQ(ioctl(GRESADDRS, &ifr), 0);
    struct if_linkaddrreq lr = {};
    EXPECT_EQ(ioctl(SIOCGLIFPHYADDR, &lr), EADDRNOTAVAIL);
    // Families differ.
    struct sockaddr_in6 six = {};
    six.sin6_len = sizeof six;
    six.sin6_family = AF_INET6;
    six.sin6_addr.s6_addr[15] = 1;
    EXPECT_EQ(set_tunnel(reinterpret_cast<const struct sockaddr*>(&a), reinterpret_cast<const struct sockaddr*>(&six)),
              EAFNOSUPPORT);
    // An address longer than its record.
    struct ifreq bad = {};
    bad.ifr_addr.sa_len = 200;
    bad.ifr_addr.sa_family = AF_INET;
    EXPECT_EQ(ioctl(GRESADDRD, &bad), EINVAL);
    ASSERT_EQ(set_tunnel4(kLocal, kRemote), 0);
    EXPECT_EQ(ifp->if_flags & IFF_RUNNING, 0) << "down: addresses kept, no socket";
    EXPECT_EQ(sc->sc_soparm.sp_so, nullptr);
    ASSERT_EQ(ioctl(SIOCGLIFPHYADDR, &lr), 0);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&lr.iflr_dstaddr)->sin_addr.s_addr, htonl(kRemote));
    // Deleting the tunnel clears it and takes the interface down.
    ASSERT_EQ(set_flags(IFF_UP | IFF_LINK0), 0);
    EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
    EXPECT_NE(sc->sc_fd, -1);
    EXPECT_EQ(ioctl(SIOCDIFPHYADDR, &ifr), 0);
    EXPECT_EQ(ifp->if_flags & (IFF_UP | IFF_RUNNING), 0);
    EXPECT_EQ(sc->sc_soparm.sp_so, nullptr);
    EXPECT_EQ(sc->sc_fd, -1);
    EXPECT_EQ(ioctl(SIOCGLIFPHYADDR, &lr), EADDRNOTAVAIL);
}

TEST_F(Gre, SetFlagsWithNeitherLinkBitIsInvalid) {
    // Refusal is not a rollback. The flag word is stored first, so IFF_UP stays set and the
    // IFF_LINK0 from creation is gone.
    EXPECT_EQ(set_flags(IFF_UP), EINVAL);
    EXPECT_NE(ifp->if_flags & IFF_UP, 0) << "the flags already applied stay";
    EXPECT_EQ(ifp->if_flags & (IFF_LINK0 | IFF_LINK2), 0);
}

TEST_F(Gre, MtuBounds) {
    struct ifreq ifr = {};
    ifr.ifr_mtu = 575;
    EXPECT_EQ(ioctl(SIOCSIFMTU, &ifr), EINVAL);
    ifr.ifr_mtu = 576;
    EXPECT_EQ(ioctl(SIOCSIFMTU, &ifr), 0);
    struct ifreq g = {};
    EXPECT_EQ(ioctl(SIOCGIFMTU, &g), 0);
    EXPECT_EQ(g.ifr_mtu, 576);
    struct ifreq mc = {};
    mc.ifr_addr.sa_family = AF_INET;
    // Group membership is checked only by address family: IPv4 is accepted, AppleTalk is not.
    EXPECT_EQ(ioctl(SIOCADDMULTI, &mc), 0);
    mc.ifr_addr.sa_family = AF_APPLETALK;
    EXPECT_EQ(ioctl(SIOCDELMULTI, &mc), EAFNOSUPPORT);
}

// Protocol 17 on a running raw tunnel.  The raw socket's addresses carry
// no ports and UDP cannot connect to port 0: the command fails, leaving
// the raw socket installed and the link bits changed; UDP ends then make
// a UDP socket once the interface comes up again, and the thread holds
// that one alone.
TEST_F(Gre, ProtocolSeventeenReplacesTheSocket) {
    (void)raw_tunnel();
    struct socket* old = sc->sc_soparm.sp_so;
    ASSERT_NE(old, nullptr);
    // The upcall is how received data reaches the driver, so its value tells whether a socket is
    // attached to the tunnel.
    ASSERT_EQ(old->so_upcall, gre_receive);
    struct ifreq ifr = {};
    ifr.ifr_flags = IPPROTO_UDP;
    EXPECT_EQ(ioctl(GRESPROTO, &ifr), EADDRNOTAVAIL);
    EXPECT_EQ(sc->sc_soparm.sp_so, old);
    EXPECT_EQ(sc->sc_soparm.sp_proto, IPPROTO_GRE);
    // The two link bits encode the mode: IFF_LINK0 alone is raw GRE, both together are GRE in UDP,
    // IFF_LINK2 alone is protocol 0.
    EXPECT_EQ(ifp->if_flags & (IFF_LINK0 | IFF_LINK2), IFF_LINK0 | IFF_LINK2);
    ASSERT_EQ(set_flags(IFF_LINK0 | IFF_LINK2), 0);
    EXPECT_EQ(sc->sc_soparm.sp_so, nullptr) << "down: the socket goes";
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&sc->sc_soparm.sp_dst)->sin_addr.s_addr, htonl(kRemote))
        << "addresses set by command stay";
    EXPECT_EQ(old->so_upcall, nullptr);
    EXPECT_EQ(sc->sc_soparm.sp_proto, IPPROTO_UDP);
    EXPECT_EQ(sc->sc_fd, -1);
    // Set while the interface is down, so no socket is attempted yet. The flags call that follows
    // finds usable ports on both ends and can connect.
    ASSERT_EQ(set_tunnel4(kLocal, kRemote, 4754, 4755), 0);
    ASSERT_EQ(set_flags(IFF_UP | IFF_LINK0 | IFF_LINK2), 0);
    struct socket* so = sc->sc_soparm.sp_so;
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->so_type, SOCK_DGRAM);
    EXPECT_EQ(so->so_proto->pr_protocol, IPPROTO_UDP);
    EXPECT_EQ(so->so_upcall, gre_receive);
    EXPECT_NE(sc->sc_fd, -1);
    // A descriptor waiting for the thread to take over would be held here; -1 means the handover
    // is complete.
    EXPECT_EQ(sc->sc_nextfd, -1);
    EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
    // GRE in UDP reaches a UDP peer.
    struct socket* up = keep(inet_socket(SOCK_DGRAM, 0, kRemote, 4755, kLocal, 4754));
    ASSERT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {5})), 0);
    run_all();
    const bytes got = take(up);
    // A UDP socket receives no outer IP header, so the data begins with the 4 GRE bytes, followed
    // by 28 + 1 inner bytes.
    ASSERT_EQ(got.size(), 4u + 29);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 4), (bytes{0, 0, 0x08, 0}));
    // And back.
    struct socket* u = keep(inet_socket(SOCK_DGRAM, 0, kInnerMe, kInnerPort, 0, 0));
    bytes b = {0, 0, 0x08, 0};
    const bytes inner = inner_udp(kInnerPeer, kInnerMe, {'u'});
    b.insert(b.end(), inner.begin(), inner.end());
    ASSERT_EQ(send_bytes(up, b), 0);
    run_all();
    EXPECT_EQ(take(u), (bytes{'u'}));
    // Protocol 0: flags only.
    ifr.ifr_flags = 0;
    // Clears IFF_LINK0 and leaves the running UDP socket in place, although the bits now say
    // protocol 0.
    ASSERT_EQ(ioctl(GRESPROTO, &ifr), 0);
    EXPECT_EQ(ifp->if_flags & (IFF_LINK0 | IFF_LINK2), IFF_LINK2);
    EXPECT_EQ(sc->sc_soparm.sp_so, so);
    ifr.ifr_flags = 6;
    EXPECT_EQ(ioctl(GRESPROTO, &ifr), EPROTONOSUPPORT);
}

// A socket together with the descriptor that owns it. Once the descriptor is closed, so is valid
// only while the tunnel holds its own reference.
struct fd_socket {
    int fd = -1;
    struct socket* so = nullptr;
};

// Like inet_socket but entered in the process's descriptor table, as GRESSOCK needs. user_close
// closes it, so it must not go to keep as well.
fd_socket user_socket(int type, int proto, uint32_t laddr, uint16_t lport, uint32_t faddr, uint16_t fport) {
    fd_socket r;
    EXPECT_EQ(fsocreate(AF_INET, &r.so, type, proto, &r.fd), 0);
    struct mbuf* nam = sin_mbuf(laddr, lport);
    EXPECT_EQ(sobind(r.so, nam, curlwp), 0);
    m_freem(nam);
    if (faddr != 0) {
        nam = sin_mbuf(faddr, fport);
        solock(r.so);
        EXPECT_EQ(soconnect(r.so, nam, curlwp), 0);
        sounlock(r.so);
        m_freem(nam);
    }
    return r;
}

void user_close(int fd) {
    ASSERT_NE(fd_getfile(static_cast<unsigned>(fd)), nullptr);
    (void)fd_close(static_cast<unsigned>(fd));
}

// Closing the last descriptor calls the file's close operation, so the fake file needs this one
// entry; the others stay null because nothing else is done to it.
int noop_close(struct file*) { return 0; }

// A handed-over socket outlives the descriptor it came through, and a
// second one replaces it without the first being used after it is gone.
TEST_F(Gre, HandedOverSocketOutlivesItsDescriptor) {
    ASSERT_EQ(set_flags(IFF_LINK2), 0);  // protocol 0: by descriptor only
    EXPECT_EQ(sc->sc_soparm.sp_proto, 0) << "no encapsulation chosen";
    EXPECT_EQ(sc->sc_soparm.sp_type, 0);
    ASSERT_EQ(add_inet(ifp, kInnerMe, 0xffffffff, kInnerPeer), 0);
    struct ifreq ifr = {};

    // Refusals: a closed descriptor, a file that is no socket, a stream.
    ifr.ifr_value = 60;
    EXPECT_EQ(ioctl(GRESSOCK, &ifr), EBADF);
    static const struct fileops plain = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, noop_close,
                                         nullptr, nullptr, nullptr};
    struct file* fp;
    int pfd;
    ASSERT_EQ(fd_allocfile(&fp, &pfd), 0);
    // Type and operations are filled in before fd_affix, which makes the descriptor visible to
    // lookups.
    fp->f_type = FTYPE_VNODE;
    fp->f_ops = &plain;
    fd_affix(curlwp->l_proc, fp, static_cast<unsigned>(pfd));
    ifr.ifr_value = static_cast<u_int>(pfd);
    EXPECT_EQ(ioctl(GRESSOCK, &ifr), ENOTSOCK);
    user_close(pfd);
    fd_socket tcp = {};
    ASSERT_EQ(fsocreate(AF_INET, &tcp.so, SOCK_STREAM, 0, &tcp.fd), 0);
    ifr.ifr_value = static_cast<u_int>(tcp.fd);
    EXPECT_EQ(ioctl(GRESSOCK, &ifr), EINVAL);
    user_close(tcp.fd);
    // None of the refused descriptors left anything behind in the interface.
    EXPECT_EQ(sc->sc_fd, -1);

    fd_socket a = user_socket(SOCK_DGRAM, 0, kLocal, 4800, kRemote, 4801);
    ifr.ifr_value = static_cast<u_int>(a.fd);
    ASSERT_EQ(ioctl(GRESSOCK, &ifr), 0);
    // The tunnel uses the very same socket, not a copy, and sp_bysock records that it was handed
    // over. That mark decides whether the addresses survive when the interface goes down.
    EXPECT_EQ(sc->sc_soparm.sp_so, a.so);
    EXPECT_TRUE(sc->sc_soparm.sp_bysock);
    EXPECT_NE(ifp->if_flags & IFF_UP, 0);
    EXPECT_NE(ifp->if_flags & IFF_RUNNING, 0);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&sc->sc_soparm.sp_dst)->sin_port, htons(4801));
    user_close(a.fd);

    struct socket* up = keep(inet_socket(SOCK_DGRAM, 0, kRemote, 4801, kLocal, 4800));
    ASSERT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {1})), 0);
    run_all();
    EXPECT_EQ(take(up).size(), 4u + 29) << "the tunnel still sends";

    // A second socket: the first is detached before its descriptor goes.
    fd_socket b = user_socket(SOCK_DGRAM, 0, kLocal, 4802, kRemote, 4803);
    ifr.ifr_value = static_cast<u_int>(b.fd);
    ASSERT_EQ(ioctl(GRESSOCK, &ifr), 0);
    EXPECT_EQ(sc->sc_soparm.sp_so, b.so);
    EXPECT_EQ(b.so->so_upcall, gre_receive);
    EXPECT_EQ(sc->sc_nextfd, -1);
    EXPECT_NE(sc->sc_fd, -1);
    user_close(b.fd);
    struct socket* up2 = keep(inet_socket(SOCK_DGRAM, 0, kRemote, 4803, kLocal, 4802));
    ASSERT_EQ(gre_out(inner_udp(kInnerMe, kInnerPeer, {2})), 0);
    run_all();
    // The first peer hears nothing more and the second gets the payload 2, so the swap moved
    // sending entirely to the new socket.
    EXPECT_TRUE(take(up).empty());
    const bytes got = take(up2);
    ASSERT_EQ(got.size(), 4u + 29);
    EXPECT_EQ(got.back(), 2);

    // Down through the flags: the socket goes, and its addresses with it.
    ASSERT_EQ(set_flags(IFF_LINK2), 0);
    EXPECT_EQ(sc->sc_soparm.sp_so, nullptr);
    EXPECT_EQ(sc->sc_fd, -1);
    EXPECT_EQ(ifp->if_flags & IFF_RUNNING, 0);
    EXPECT_TRUE(gre_is_nullconf(&sc->sc_soparm));
}

TEST_F(Gre, AnyAddress) {
    // The nonzero port shows that only the address part decides.
    const struct sockaddr_in any = sin_of(0, 99), one = sin_of(kLocal);
    EXPECT_TRUE(sockaddr_is_anyaddr(reinterpret_cast<const struct sockaddr*>(&any)));
    EXPECT_FALSE(sockaddr_is_anyaddr(reinterpret_cast<const struct sockaddr*>(&one)));
    struct sockaddr_in longer = any;
    // The length byte is not consulted either: a zero address with length 0 still counts as any.
    longer.sin_length = 0;
    EXPECT_TRUE(sockaddr_is_anyaddr(reinterpret_cast<const struct sockaddr*>(&longer)));
    struct sockaddr unknown = {};
    unknown.sa_len = sizeof unknown;
    unknown.sa_family = 77;
    EXPECT_FALSE(sockaddr_is_anyaddr(&unknown)) << "a family without an any-address";
}

}  // namespace
