// GRE on the board over lo0: gre0 from 127.0.0.1 to 127.0.0.2, the far
// end a kernel raw socket of protocol 47 (then a UDP socket) framed by
// the test; the kernel's own soft interrupts, descriptor thread and clock.
// Over IPv6 gre0 runs from ::1 to ::1 and so takes back what it sends.

#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_gre.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "sys/protosw.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/systm.h"

using ktest_clock::running_clock;

namespace {

constexpr uint32_t kLocal = 0x7f000001u;
constexpr uint32_t kRemote = 0x7f000002u;
constexpr uint32_t kInnerMe = 0x0a010001u;
constexpr uint32_t kInnerPeer = 0x0a010002u;
constexpr uint16_t kInnerPort = 7777;

struct sockaddr_in sin_of(uint32_t a, uint16_t p = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(p);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// The address goes into an mbuf of its own, which the caller still owns after sobind or soconnect
// and must free.
struct mbuf* name_of(uint32_t a, uint16_t p) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    const struct sockaddr_in s = sin_of(a, p);
    memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

// A dst of 0 leaves the destination wholly zeroed, family and length included, as for the plain
// alias on lo0. The gre0 callers pass the peer, which makes the address point-to-point.
int add_inet(struct ifnet* ifp, uint32_t addr, uint32_t mask, uint32_t dst) {
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin_of(addr);
    r.mask = sin_of(mask);
    if (dst != 0) r.dstaddr = sin_of(dst);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}

// Binds to la:lp and, unless fa is 0, connects to fa:fp. Raw sockets pass 0 for both ports. Any
// failure after creation closes the socket, so the caller gets either a ready socket or nullptr
// with nothing to release.
struct socket* inet_socket(int type, int proto, uint32_t la, uint16_t lp, uint32_t fa, uint16_t fp) {
    struct socket* so = nullptr;
    if (socreate(AF_INET, &so, type, proto, curlwp, nullptr) != 0) return nullptr;
    struct mbuf* nam = name_of(la, lp);
    int error = sobind(so, nam, curlwp);
    m_freem(nam);
    if (error == 0 && fa != 0) {
        nam = name_of(fa, fp);
        // soconnect is entered with the socket locked, while sobind above is called without the
        // lock.
        solock(so);
        error = soconnect(so, nam, curlwp);
        sounlock(so);
        m_freem(nam);
    }
    if (error != 0) {
        (void)soclose(so);
        return nullptr;
    }
    return so;
}

// The socket must be connected, since no destination is passed to sosend. The mbuf starts at
// length zero and m_copyback extends the chain and the packet length to n bytes. sosend takes the
// chain over, so it is not freed here.
int send_bytes(struct socket* so, const uint8_t* p, size_t n) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(n), p);
    return sosend(so, nullptr, nullptr, m, nullptr, 0, curlwp);
}

// The data of the first record waiting on so (0 when none), into buf.
size_t take(struct socket* so, uint8_t* buf, size_t room) {
    size_t n = 0;
    solock(so);
    struct mbuf* m = so->so_rcv.sb_mb;
    if (m != nullptr) {
        for (; m != nullptr; m = m->m_next) {
            // The record may begin with the sender's address and control data; only payload bytes
            // are copied.
            if (m->m_type == MT_SONAME || m->m_type == MT_CONTROL) continue;
            for (int i = 0; i < m->m_len && n < room; i++) buf[n++] = mtod(m, uint8_t*)[i];
        }
        // The whole record goes, so bytes beyond room are lost and the next call starts at the
        // next datagram. A record with no data returns 0, just like an empty buffer.
        sbdroprecord(&so->so_rcv);
    }
    sounlock(so);
    return n;
}

// Polls once a tick for about five seconds, sleeping in between so that the soft interrupts and
// the tunnel's thread can deliver. A result of 0 means the wait ran out.
size_t wait_take(struct socket* so, uint8_t* buf, size_t room) {
    for (int i = 0; i < 5 * hz; i++) {
        const size_t n = take(so, buf, room);
        if (n != 0) return n;
        (void)kpause("gretest", false, 1, nullptr);
    }
    return 0;
}

// One's complement sum over 16-bit big-endian words, with carries folded back in. n must be even,
// as a last odd byte would be left out; the only caller passes the 20-byte header.
uint16_t ip_sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// hdr (hlen bytes) then an IPv4 UDP datagram from src to dst:kInnerPort
// carrying one byte; the whole length.
size_t framed(uint8_t* out, const uint8_t* hdr, size_t hlen, uint32_t src, uint32_t dst, uint8_t byte) {
    // hdr may be null when hlen is 0, which gives the bare inner datagram.
    if (hlen != 0) memcpy(out, hdr, hlen);
    uint8_t* p = out + hlen;
    // 29 bytes are 20 of IPv4 header, 8 of UDP header and 1 of data. Clearing them also leaves the
    // UDP checksum at 0, which over IPv4 means that none was computed.
    memset(p, 0, 29);
    p[0] = 0x45;
    p[3] = 29;
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    for (int i = 0; i < 4; i++) {
        // The most significant byte goes first: 0x0a010002 is stored as 10, 1, 0, 2.
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    // The sum must come after every other header field is set and while bytes 10 and 11 are still
    // zero.
    const uint16_t sum = ip_sum(p, 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = 0x12;
    // 7777 is 0x1e61, stored as 0x1e then 0x61. The UDP length below is 9, its 8-byte header and
    // the one data byte.
    p[22] = kInnerPort >> 8;
    p[23] = kInnerPort & 0xff;
    p[25] = 9;
    p[28] = byte;
    return hlen + 29;
}

struct ifnet* make_gre0() {
    // EINVAL is taken to mean that the cloner is not registered yet, so greattach registers it and
    // the creation is tried again. After any other error, ifunit decides whether there is an
    // interface to return.
    if (if_clone_create("gre0") == EINVAL) {
        greattach(1);
        if (if_clone_create("gre0") != 0) return nullptr;
    }
    return ifunit("gre0");
}

bool world_up() {
    socket_test_setup();
    if (inet_loopback_up() != 0) return false;
    const struct in_addr two = {htonl(kRemote)};
    // Each test calls this, so the second loopback address is added only if lo0 does not have it
    // already.
    return in_get_ia_on_iface(two, lo0ifp) != nullptr || add_inet(lo0ifp, kRemote, 0xffffffffu, 0) == 0;
}

}  // namespace

// Raw GRE out and in, with the kernel's thread holding the descriptor.
KTEST_AT(gre, raw_tunnel_both_ways, KTEST_POINT_ROOT) {
    // Declared first and so destroyed last: the ticks that wait_take sleeps on are needed
    // throughout the test.
    running_clock clock;
    KT_ASSERT_TRUE(world_up());
    struct ifnet* ifp = make_gre0();
    KT_ASSERT_TRUE(ifp != nullptr);
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    struct if_linkaddrreq r = {};
    const struct sockaddr_in s = sin_of(kLocal), d = sin_of(kRemote);
    memcpy(&r.iflr_addr, &s, sizeof s);
    memcpy(&r.iflr_dstaddr, &d, sizeof d);
    KT_ASSERT_EQ(gre_ioctl(ifp, SIOCSLIFPHYADDR, &r), 0);
    KT_ASSERT_EQ(add_inet(ifp, kInnerMe, 0xffffffffu, kInnerPeer), 0);
    KT_EXPECT_TRUE((ifp->if_flags & IFF_RUNNING) != 0);
    KT_EXPECT_TRUE(sc->sc_fd >= 0);
    // The far end of the tunnel, with the outer addresses reversed; u and tx below use the inner
    // addresses.
    struct socket* peer = inet_socket(SOCK_RAW, IPPROTO_GRE, kRemote, 0, kLocal, 0);
    struct socket* u = inet_socket(SOCK_DGRAM, 0, kInnerMe, kInnerPort, 0, 0);
    struct socket* tx = inet_socket(SOCK_DGRAM, 0, kInnerMe, 5000, kInnerPeer, kInnerPort);
    KT_ASSERT_TRUE(peer != nullptr && u != nullptr && tx != nullptr);

    const uint8_t hi[2] = {'h', 'i'};
    KT_ASSERT_EQ(send_bytes(tx, hi, 2), 0);
    uint8_t buf[256];
    size_t n = wait_take(peer, buf, sizeof buf);
    // A raw socket also receives the outer IP header: 20 bytes, then 4 of GRE, then the inner
    // datagram of 20 + 8 + 2.
    KT_ASSERT_EQ(n, size_t(20 + 4 + 30));
    KT_EXPECT_EQ(buf[9], IPPROTO_GRE);
    // No flags and version 0, so no optional fields follow; the next two bytes hold the EtherType
    // of IPv4.
    KT_EXPECT_EQ(buf[20] | buf[21], 0);
    KT_EXPECT_EQ(buf[22] << 8 | buf[23], 0x0800);
    KT_EXPECT_EQ(buf[n - 1], 'i');

    // Key and sequence numbers in front: a 12-byte header.
    const uint8_t ks[12] = {0x30, 0, 0x08, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t pkt[64];
    // 0x30 in ks sets the key and sequence bits, each adding 4 bytes to the basic 4. The packet is
    // 12 + 29 = 41 bytes, within the 64 of pkt, and the kernel adds the outer IP header on
    // sending.
    n = framed(pkt, ks, sizeof ks, kInnerPeer, kInnerMe, 0x5a);
    KT_ASSERT_EQ(send_bytes(peer, pkt, n), 0);
    n = wait_take(u, buf, sizeof buf);
    KT_ASSERT_EQ(n, size_t(1));
    KT_EXPECT_EQ(buf[0], 0x5a);
    KT_EXPECT_EQ(ifp->if_ipackets, 1u);

    (void)soclose(tx);
    (void)soclose(u);
    (void)soclose(peer);
    KT_EXPECT_EQ(if_clone_destroy("gre0"), 0);
}

// A UDP socket handed over by descriptor keeps the tunnel going after the
// descriptor is closed, and a second one takes its place.
KTEST_AT(gre, handed_over_socket_outlives_its_descriptor, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(world_up());
    struct ifnet* ifp = make_gre0();
    KT_ASSERT_TRUE(ifp != nullptr);
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_LINK2;
    KT_ASSERT_EQ(gre_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    KT_ASSERT_EQ(add_inet(ifp, kInnerMe, 0xffffffffu, kInnerPeer), 0);
    struct socket* up1 = inet_socket(SOCK_DGRAM, 0, kRemote, 4801, kLocal, 4800);
    struct socket* up2 = inet_socket(SOCK_DGRAM, 0, kRemote, 4803, kLocal, 4802);
    struct socket* tx = inet_socket(SOCK_DGRAM, 0, kInnerMe, 5000, kInnerPeer, kInnerPort);
    KT_ASSERT_TRUE(up1 != nullptr && up2 != nullptr && tx != nullptr);
    // Each pair is the tunnel's port, then the peer's, mirroring the binds of up1 and up2.
    const uint16_t ports[2][2] = {{4800, 4801}, {4802, 4803}};
    struct socket* peers[2] = {up1, up2};
    // The second pass hands over a new socket while the tunnel still holds the first, which tests
    // the replacement.
    for (int k = 0; k < 2; k++) {
        struct socket* so;
        int fd;
        KT_ASSERT_EQ(fsocreate(AF_INET, &so, SOCK_DGRAM, 0, &fd), 0);
        struct mbuf* nam = name_of(kLocal, ports[k][0]);
        KT_ASSERT_EQ(sobind(so, nam, curlwp), 0);
        m_freem(nam);
        nam = name_of(kRemote, ports[k][1]);
        solock(so);
        KT_ASSERT_EQ(soconnect(so, nam, curlwp), 0);
        sounlock(so);
        m_freem(nam);
        ifr.ifr_value = static_cast<u_int>(fd);
        KT_ASSERT_EQ(gre_ioctl(ifp, GRESSOCK, &ifr), 0);
        KT_EXPECT_TRUE(sc->sc_soparm.sp_so == so);
        // The tunnel holds the same socket under a descriptor number of its own, so closing fd
        // below does not end it.
        KT_EXPECT_TRUE(sc->sc_fd >= 0 && sc->sc_fd != fd);
        KT_EXPECT_EQ(sc->sc_nextfd, -1);
        // fd_close expects the caller to hold a reference to the file, which fd_getfile takes.
        KT_ASSERT_TRUE(fd_getfile(static_cast<unsigned>(fd)) != nullptr);
        (void)fd_close(static_cast<unsigned>(fd));
        const uint8_t b = static_cast<uint8_t>('a' + k);
        KT_ASSERT_EQ(send_bytes(tx, &b, 1), 0);
        uint8_t buf[128];
        const size_t n = wait_take(peers[k], buf, sizeof buf);
        // A UDP socket receives no outer headers, so there are 33 bytes here: 4 of GRE and the
        // 29-byte inner datagram.
        KT_ASSERT_EQ(n, size_t(4 + 29));
        KT_EXPECT_EQ(buf[n - 1], b);
    }
    (void)soclose(tx);
    (void)soclose(up1);
    (void)soclose(up2);
    KT_EXPECT_EQ(if_clone_destroy("gre0"), 0);
}

// The IP layer makes the outer header, so an IPv6 path is the same to the
// tunnel: a raw IPv6 socket of protocol 47 from ::1 to ::1, over which
// gre0's own datagram comes back and is delivered to 10.1.0.1.
KTEST_AT(gre, over_ipv6_to_itself, KTEST_POINT_ROOT) {
    running_clock clock;
    KT_ASSERT_TRUE(world_up());
    KT_ASSERT_TRUE(in6_present);
    // ::1 may still be tentative just after set-up, and the tunnel's socket cannot use it until
    // that flag clears. The wait lasts about three seconds at most.
    for (int i = 0; i < 3 * hz; i++) {
        const struct in6_ifaddr* ia = in6ifa_ifpwithaddr(lo0ifp, &in6addr_loopback);
        if (ia != nullptr && (ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED)) == 0) break;
        (void)kpause("gretest", false, 1, nullptr);
    }
    struct ifnet* ifp = make_gre0();
    KT_ASSERT_TRUE(ifp != nullptr);
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    struct if_linkaddrreq r = {};
    struct sockaddr_in6 six = {};
    six.sin6_len = sizeof six;
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    memcpy(&r.iflr_addr, &six, sizeof six);
    // With the same address at both ends, whatever gre0 sends arrives at its own socket.
    memcpy(&r.iflr_dstaddr, &six, sizeof six);
    KT_ASSERT_EQ(gre_ioctl(ifp, SIOCSLIFPHYADDR, &r), 0);
    KT_ASSERT_EQ(add_inet(ifp, kInnerMe, 0xffffffffu, kInnerPeer), 0);
    struct socket* so = sc->sc_soparm.sp_so;
    KT_ASSERT_TRUE(so != nullptr);
    KT_EXPECT_EQ(so->so_proto->pr_domain->dom_family, AF_INET6);
    struct socket* u = inet_socket(SOCK_DGRAM, 0, kInnerMe, kInnerPort, 0, 0);
    KT_ASSERT_TRUE(u != nullptr);
    uint8_t pkt[64];
    // The source is the inner peer, so the returning datagram looks like one sent from the far
    // end.
    const size_t n = framed(pkt, nullptr, 0, kInnerPeer, kInnerMe, 0x66);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(n), pkt);
    const struct sockaddr_in dst = sin_of(kInnerMe);
    KT_ASSERT_EQ(gre_output(ifp, m, reinterpret_cast<const struct sockaddr*>(&dst), nullptr), 0);
    uint8_t buf[16];
    KT_EXPECT_EQ(wait_take(u, buf, sizeof buf), size_t(1));
    KT_EXPECT_EQ(buf[0], 0x66);
    // The one packet is counted once going out and once coming back in.
    KT_EXPECT_EQ(ifp->if_opackets, 1u);
    KT_EXPECT_EQ(ifp->if_ipackets, 1u);
    (void)soclose(u);
    KT_EXPECT_EQ(if_clone_destroy("gre0"), 0);
}
