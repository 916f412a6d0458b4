// UDP over IPv6: input checks and delivery (also of IPv4 datagrams to
// IPv6 sockets), output over IPv6 and as IPv4 for mapped peers, the
// pseudo-header sum left for checksum completion, and control input.

#include "netinet6/tests/in6pcb_setup.h"

#include "kern/tests/msgbuf_capture.h"
#include "netinet/ip.h"
#include "netinet/udp.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6.h"

namespace in6test {
namespace {

// A recorder for IPv4 ICMP errors, which IPv4 input sends when no socket
// of either family takes a datagram.
int icmp4_errors;
// The version nibbles of the headers receive-control data was built from.
std::vector<int> control_from;

// Adds the carries back in until 16 bits remain. One pass may not do: 0x1ffff gives 0xffff + 1 =
// 0x10000, and the second pass gives 1. The result is not complemented; callers do that where a
// finished checksum is needed.
uint32_t fold(uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint32_t>(s);
}
// Adds big-endian 16-bit words without folding. An odd last byte counts as the high half of a
// word: {1, 2, 3} gives 0x0102 + 0x0300 = 0x0402. Partial sums may be added together as long as
// each piece but the last has an even length.
uint64_t sum16(const uint8_t* p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
// RFC 8200 section 8.1: the addresses as on the wire (no zone), the
// 32-bit upper-layer length and the next header.
uint64_t pseudo(struct in6_addr src, struct in6_addr dst, uint32_t len) {
    // The addresses were passed by value, so clearing the word that holds the zone does not touch
    // the caller's copies.
    for (struct in6_addr* a : {&src, &dst})
        if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MULTICAST(a)) a->s6_addr16[1] = 0;
    // Both halves of the length are added, which matters above 65535: 70008 is 0x11178 and
    // contributes 1 + 0x1178. The 17 is the next header value for UDP.
    return sum16(src.s6_addr, 16) + sum16(dst.s6_addr, 16) + (len >> 16) + (len & 0xffff) + 17;
}

// Reads the whole counter table through sysctl and returns one entry. Since the counters keep
// running from one datagram to the next, callers compare values from before and after.
uint64_t stat6(int i) {
    uint64_t c[UDP6_NSTATS] = {};
    size_t len = sizeof c;
    int name[4] = {4, 24, 17, UDP6CTL_STATS};
    EXPECT_EQ(old_sysctl(name, 4, c, &len, nullptr, 0, curlwp), 0);
    return c[i];
}

// The defaults describe a correct datagram to an address and port the tests use, so a test sets
// just the fields it wants to be different.
struct datagram {
    const char* src = "2001:db8::9";
    const char* dst = "2001:db8::1";
    uint16_t sport = 4000, dport = 7000;
    int payload = 20;
    int ulen = -1;          // -1: the right one (0 above 65535)
    bool zero_sum = false;  // else a correct checksum
    uint32_t mflags = 0;
    uint32_t csum_flags = 0;
};

// The IPv6 header and the datagram in one chain, as IPv6 input hands it on.
struct mbuf* build(const datagram& d, struct ifnet* rcvif) {
    // This is the true length. The checksum and the buffer size are based on it even when the
    // length field on the wire is made to say something else.
    const uint32_t ulen = static_cast<uint32_t>(8 + d.payload);
    std::vector<uint8_t> b(40 + ulen, 0);
    auto* ip6 = reinterpret_cast<struct ip6_hdr*>(b.data());
    ip6->ip6_flow = htonl(0x60000000u);
    // A payload too long for the 16-bit field is written as 0, as a jumbogram requires.
    ip6->ip6_plen = ulen <= 0xffff ? htons(static_cast<uint16_t>(ulen)) : 0;
    ip6->ip6_nxt = 17;
    ip6->ip6_hlim = 64;
    ip6->ip6_src = a6(d.src);
    ip6->ip6_dst = a6(d.dst);
    auto* uh = reinterpret_cast<struct udphdr*>(b.data() + 40);
    uh->uh_sport = htons(d.sport);
    uh->uh_dport = htons(d.dport);
    // An explicit ulen wins. Otherwise the true length is used, or 0 if it does not fit: 20 bytes
    // of payload give 28, and 70000 give 0.
    const int wire_ulen = d.ulen >= 0 ? d.ulen : (ulen <= 0xffff ? static_cast<int>(ulen) : 0);
    uh->uh_ulen = htons(static_cast<uint16_t>(wire_ulen));
    for (int i = 0; i < d.payload; i++) b[48 + static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    if (!d.zero_sum) {
        // uh_sum is still zero here because the vector starts zeroed. The sum covers the length
        // field as written, so a datagram with a wrong length still has a correct checksum and can
        // be refused for its length alone.
        uint16_t s = static_cast<uint16_t>(~fold(pseudo(ip6->ip6_src, ip6->ip6_dst, ulen) + sum16(&b[40], ulen)));
        // Zero in the field means that no checksum was made, so a computed zero is sent as 0xffff,
        // which is equal to it in ones' complement.
        if (s == 0) s = 0xffff;
        uh->uh_sum = htons(s);
    }
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // Both lengths start at zero and m_copyback extends the chain from there, adding mbufs as
    // needed; the 70000-byte payload does not fit in one.
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(b.size()), b.data());
    m->m_pkthdr.rcvif = rcvif;
    m->m_flags |= d.mflags;
    m->m_pkthdr.csum_flags = d.csum_flags;
    return m;
}

// Hands the chain to udp6_input with the offset of the UDP header behind the 40-byte IPv6 header.
// The chain is not freed here, as the input routine takes it over.
int input(const datagram& d, struct ifnet* rcvif) {
    struct mbuf* m = build(d, rcvif);
    int off = 40;
    return udp6_input(&m, &off, 17);
}

struct Udp6 : Fixture {
    struct ifnet* if0 = nullptr;
    void SetUp() override {
        Fixture::SetUp();
        if0 = iface("udp0");
        // With no receive offload on the interface, the checksums have to be verified in software
        // unless a test turns it on.
        if0->if_csum_flags_rx = 0;
        addr(if0, "2001:db8::1");
        // The counter is a global and would otherwise carry over from the previous test.
        icmp4_errors = 0;
    }
    // Data bytes queued (the sender's address counts in sb_cc too).
    static size_t queued(struct socket* so) {
        size_t n = 0;
        // Records are linked through m_nextpkt and the mbufs of one record through m_next. Address
        // and control mbufs are passed over, which makes the result the number of payload bytes.
        for (struct mbuf* rec = so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt)
            for (struct mbuf* m = rec; m != nullptr; m = m->m_next)
                if (m->m_type == MT_DATA) n += static_cast<size_t>(m->m_len);
        return n;
    }
};

TEST_F(Udp6, InputChecksAndDelivery) {
    struct row {
        const char* name;
        datagram d;
        bool delivered;
        // Rows with -1 claim nothing about counters; they check delivery and the ICMPv6 error
        // alone.
        int counter;  // counted once more, or -1
        bool port_unreachable;
    };
    datagram base;
    // Applies one change to a copy of the good datagram, so each row differs from it just in what
    // its name says.
    auto with = [&](auto f) {
        datagram d = base;
        f(d);
        return d;
    };
    // The true UDP length of the base row is 28, so the two bad lengths are 29 and 27, one to each
    // side. A length of 0 is refused on a 100-byte datagram and accepted on the 70008-byte one,
    // where the field cannot hold the real value. A closed port is answered for unicast but not
    // for multicast.
    const row rows[] = {
        {"good", base, true, UDP6_STAT_IPACKETS, false},
        {"checksum 0", with([](datagram& d) { d.zero_sum = true; }), false, UDP6_STAT_NOSUM, false},
        {"length 0 on 100 bytes", with([](datagram& d) { d.payload = 92, d.ulen = 0; }), false, UDP6_STAT_BADLEN,
         false},
        {"length past the payload", with([](datagram& d) { d.ulen = 8 + 21; }), false, UDP6_STAT_BADLEN, false},
        {"length short of the payload", with([](datagram& d) { d.ulen = 8 + 19; }), false, UDP6_STAT_BADLEN, false},
        {"jumbogram", with([](datagram& d) { d.payload = 70000; }), true, -1, false},
        {"offload says bad", with([](datagram& d) { d.csum_flags = M_CSUM_UDPv6 | M_CSUM_TCP_UDP_BAD; }), false,
         UDP6_STAT_BADSUM, false},
        {"port 0", with([](datagram& d) { d.dport = 0; }), false, -1, false},
        {"mapped source", with([](datagram& d) { d.src = "::ffff:c000:209"; }), false, -1, false},
        {"closed port", with([](datagram& d) { d.dport = 7001; }), false, UDP6_STAT_NOPORT, true},
        {"closed port, multicast", with([](datagram& d) { d.dport = 7001, d.mflags = M_MCAST; }), false,
         UDP6_STAT_NOPORTMCAST, false},
    };
    // Receive offload is turned on for the row whose packet carries a hardware verdict; the other
    // rows set no checksum flags.
    if0->if_csum_flags_rx = M_CSUM_UDPv6;
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("::", 7000)), 0);
    // Nothing is read from the socket during the loop, so the buffer must hold all delivered rows
    // together, including the 70000-byte jumbogram.
    so->so_rcv.sb_hiwat = 1 << 20;
    so->so_rcv.sb_mbmax = 1 << 22;
    for (const row& r : rows) {
        // The check below is on the exact number of errors, so those of the previous row must go
        // first.
        rec.icmp6.clear();
        const size_t before = queued(so);
        const uint64_t c0 = r.counter >= 0 ? stat6(r.counter) : 0;
        EXPECT_EQ(input(r.d, if0), 257) << r.name;
        EXPECT_EQ(queued(so) > before, r.delivered) << r.name;
        // The growth has to equal the payload exactly, which also shows that the 48 bytes of
        // headers were removed.
        if (r.delivered) { EXPECT_EQ(queued(so) - before, static_cast<size_t>(r.d.payload)) << r.name; }
        if (r.counter >= 0) { EXPECT_EQ(stat6(r.counter), c0 + 1) << r.name; }
        // An assertion rather than an expectation, because the next lines index the first entry.
        ASSERT_EQ(rec.icmp6.size(), r.port_unreachable ? 1u : 0u) << r.name;
        if (r.port_unreachable) {
            EXPECT_EQ(rec.icmp6[0].type, ICMP6_DST_UNREACH);
            EXPECT_EQ(rec.icmp6[0].code, ICMP6_DST_UNREACH_NOPORT);
        }
    }
}

TEST_F(Udp6, MulticastGoesToEveryReusingSocket) {
    // Both sockets need the option: it lets them bind the same port, and it lets a multicast
    // datagram go on to further sockets.
    struct socket* a = make(SOCK_DGRAM, SO_REUSE_PORT);
    struct socket* b = make(SOCK_DGRAM, SO_REUSE_PORT);
    ASSERT_EQ(bind(a, sin6_of("::", 7000)), 0);
    ASSERT_EQ(bind(b, sin6_of("::", 7000)), 0);
    datagram d;
    d.dst = "ff05::1:3";
    d.mflags = M_MCAST;
    input(d, if0);
    EXPECT_GT(queued(a), 0u);
    EXPECT_GT(queued(b), 0u);
    // Without the option only the first in the queue takes it.
    a->so_options &= ~SO_REUSE_PORT;
    b->so_options &= ~SO_REUSE_PORT;
    // The sizes are noted because the first datagram is still queued on both sockets.
    const size_t qa = queued(a), qb = queued(b);
    input(d, if0);
    // Adds two comparisons, each 0 or 1, so the total of 1 means exactly one socket took the
    // datagram without depending on which.
    EXPECT_EQ((queued(a) > qa) + (queued(b) > qb), 1);
}

// IPv4 input offers datagrams no IPv4 socket took to the IPv6 sockets that
// accept mapped peers.
TEST_F(Udp6, IPv4DatagramsReachDualSockets) {
    struct socket* dual = make(SOCK_DGRAM, 0, false);
    struct socket* only6 = make();
    ASSERT_EQ(bind(dual, sin6_of("::", 7000)), 0);
    ASSERT_EQ(bind(only6, sin6_of("::", 7001)), 0);
    // Builds a 40-byte IPv4 datagram (20 + 8 + 12) and enters at udp_input, past the IPv4 layer's
    // own checks. The UDP checksum stays zero, which in IPv4 means that none was made.
    auto send4 = [&](uint16_t port) {
        uint8_t b[20 + 8 + 12] = {};
        auto* ip = reinterpret_cast<struct ip*>(b);
        ip->ip_v = 4;
        ip->ip_hl = 5;
        ip->ip_len = htons(sizeof b);
        ip->ip_ttl = 64;
        ip->ip_p = 17;
        ip->ip_src.s_addr = htonl(0xc0000209);
        ip->ip_dst.s_addr = htonl(0xc0000201);
        auto* uh = reinterpret_cast<struct udphdr*>(b + 20);
        uh->uh_sport = htons(4000);
        uh->uh_dport = htons(port);
        uh->uh_ulen = htons(8 + 12);
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        m_copyback(m, 0, sizeof b, b);
        m->m_pkthdr.rcvif = if0;
        udp_input(m, 20, 17);
    };
    send4(7000);
    // 12 is the payload alone; the IPv4 and UDP headers must not reach the reader.
    ASSERT_EQ(queued(dual), 12u);
    // The sender is reported in its mapped form.
    struct mbuf* from = dual->so_rcv.sb_mb;
    ASSERT_NE(from, nullptr);
    // The sender's address comes first in the record, ahead of the data.
    ASSERT_EQ(from->m_type, MT_SONAME);
    const auto* s = mtod(from, const struct sockaddr_in6*);
    EXPECT_EQ(s->sin6_family, AF_INET6);
    EXPECT_EQ(str6(s->sin6_addr), str6(a6("::ffff:c000:209")));
    EXPECT_EQ(s->sin6_port, htons(4000));
    send4(7001);
    EXPECT_EQ(queued(only6), 0u) << "an IPv6-only socket takes no IPv4 datagram";
    // No socket of either family took the second datagram, so IPv4 input answers it with a single
    // ICMP error.
    EXPECT_EQ(icmp4_errors, 1);
}

// Receive-control data describes an IPv6 header; an IPv4 datagram has
// none, and reading one there would run past a short datagram.
TEST_F(Udp6, ControlDataOnlyFromIPv6Headers) {
    struct socket* dual = make(SOCK_DGRAM, 0, false);
    ASSERT_EQ(bind(dual, sin6_of("::", 7000)), 0);
    // A flag that asks for control data is needed; without one, neither datagram would show
    // anything about the header used.
    pcb(dual)->flags |= IN6PCBF_RECV_PKTINFO;
    control_from.clear();
    input(datagram{}, if0);
    // One entry with the value 6: the control data was built once, from a header whose version
    // field says IPv6.
    EXPECT_EQ(control_from, std::vector<int>{6});
    // 29 bytes in all, which is less than the 40 of an IPv6 header, so treating this datagram as
    // IPv6 would read beyond its end.
    uint8_t b[20 + 8 + 1] = {};
    auto* ip = reinterpret_cast<struct ip*>(b);
    ip->ip_v = 4;
    ip->ip_hl = 5;
    ip->ip_len = htons(sizeof b);
    ip->ip_ttl = 64;
    ip->ip_p = 17;
    ip->ip_src.s_addr = htonl(0xc0000209);
    ip->ip_dst.s_addr = htonl(0xc0000201);
    auto* uh = reinterpret_cast<struct udphdr*>(b + 20);
    uh->uh_sport = htons(4000);
    uh->uh_dport = htons(7000);
    uh->uh_ulen = htons(9);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, sizeof b, b);
    m->m_pkthdr.rcvif = if0;
    udp_input(m, 20, 17);
    EXPECT_EQ(queued(dual), 20u + 1) << "both datagrams delivered";
    // Still the single entry from the first datagram, although the IPv4 one was delivered to the
    // same socket.
    EXPECT_EQ(control_from, std::vector<int>{6});
}

TEST_F(Udp6, OutputLeavesThePseudoHeaderSumForCompletion) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 7000)), 0);
    struct sockaddr_in6 to = sin6_of("2001:db8::9", 53);
    ASSERT_EQ(sendto(so, 30, &to), 0);
    ASSERT_EQ(rec.out6.size(), 1u);
    const std::vector<uint8_t>& p = rec.out6[0].bytes;
    ASSERT_EQ(p.size(), 40u + 8 + 30);
    const auto* ip6 = reinterpret_cast<const struct ip6_hdr*>(p.data());
    EXPECT_EQ(ip6_vfc(ip6) & IPV6_VERSION_MASK, IPV6_VERSION);
    EXPECT_EQ(ip6->ip6_nxt, 17);
    EXPECT_EQ(str6(ip6->ip6_src), str6(a6("2001:db8::1")));
    EXPECT_EQ(str6(ip6->ip6_dst), str6(a6("2001:db8::9")));
    const auto* uh = reinterpret_cast<const struct udphdr*>(p.data() + 40);
    EXPECT_EQ(ntohs(uh->uh_sport), 7000);
    EXPECT_EQ(ntohs(uh->uh_dport), 53);
    EXPECT_EQ(ntohs(uh->uh_ulen), 38);
    // The field holds the folded pseudo-header sum, not complemented, since whoever completes the
    // checksum still has to add the datagram to it.
    EXPECT_EQ(ntohs(uh->uh_sum), fold(pseudo(ip6->ip6_src, ip6->ip6_dst, 38)));
    EXPECT_EQ(rec.out6[0].csum_flags, M_CSUM_UDPv6);
    // The offset of uh_sum within the UDP header, after two ports and a length of two bytes each;
    // it tells the completing side where to store the result.
    EXPECT_EQ(rec.out6[0].csum_data, 6u);
    // Completing the sum over the datagram gives a checksum that verifies.
    const uint16_t done = static_cast<uint16_t>(~fold(sum16(p.data() + 40, 38)));
    std::vector<uint8_t> fin(p.begin() + 40, p.end());
    fin[6] = static_cast<uint8_t>(done >> 8);
    fin[7] = static_cast<uint8_t>(done);
    // A correct datagram, checksum included, sums to all ones before the complement.
    EXPECT_EQ(fold(pseudo(ip6->ip6_src, ip6->ip6_dst, 38) + sum16(fin.data(), 38)), 0xffffu);
}

// The zone an address carries inside the kernel is not on the wire, so it
// has no place in the sum: link-local unicast, and multicast of interface
// and link scope alike.
TEST_F(Udp6, PseudoHeaderSumLeavesZonesOut) {
    const char* dsts[] = {"ff01::1", "ff02::1", "fe80::9", "ff05::1"};
    for (const char* d : dsts) {
        rec.out6.clear();
        struct socket* so = make();
        struct in6pcb* p = pcb(so);
        struct in6_addr src = a6("fe80::1"), dst = a6(d);
        // Inside the kernel the zone sits in the second 16-bit word of the address, in network
        // byte order.
        src.s6_addr16[1] = htons(if0->if_index);
        // The fourth character of the text is the multicast scope, so ff01 and ff02 get a zone, as
        // does fe80. The ff05 address gets none and is the control case.
        if (d[3] == '1' || d[3] == '2' || (d[0] == 'f' && d[1] == 'e')) dst.s6_addr16[1] = htons(if0->if_index);
        // As connect leaves the pcb.
        in6pcb_laddr(p) = src;
        in6pcb_faddr(p) = dst;
        p->local_port = htons(7000);
        p->foreign_port = htons(53);
        // With no destination given, the addresses and ports written into the pcb are used, zones
        // included.
        ASSERT_EQ(sendto(so, 10, nullptr), 0) << d;
        ASSERT_EQ(rec.out6.size(), 1u) << d;
        const auto* uh = reinterpret_cast<const struct udphdr*>(rec.out6[0].bytes.data() + 40);
        // pseudo() removes the zones itself, so the two sides agree only if output left them out
        // too. The length is 18: 8 of header and 10 of data.
        EXPECT_EQ(ntohs(uh->uh_sum), fold(pseudo(src, dst, 18))) << d;
        // The addresses and ports were written in by hand, so they are taken out by hand before
        // the next round and before the socket is closed.
        in6pcb_faddr(p) = in6pcb_laddr(p) = a6("::");
        p->local_port = p->foreign_port = 0;
    }
}

TEST_F(Udp6, SendRules) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 7000)), 0);
    EXPECT_EQ(sendto(so, 10, nullptr), ENOTCONN);
    struct sockaddr_in6 to = sin6_of("2001:db8::9", 0);
    EXPECT_EQ(sendto(so, 10, &to), EADDRNOTAVAIL) << "port 0";
    to = sin6_of("::ffff:c000:209", 53);
    EXPECT_EQ(sendto(so, 10, &to), EINVAL) << "mapped peer on an IPv6-only socket";
    // The order matters: the refusals above need an unconnected socket, those below a connected
    // one.
    ASSERT_EQ(connect(so, sin6_of("2001:db8::9", 53)), 0);
    to = sin6_of("2001:db8::8", 53);
    EXPECT_EQ(sendto(so, 10, &to), EISCONN);
    EXPECT_EQ(sendto(so, 10, nullptr), 0);
    // One packet after five calls that were refused or sent: none of the refusals let anything
    // out.
    EXPECT_EQ(rec.out6.size(), 1u);
    EXPECT_TRUE(rec.out4.empty());

}

// A socket connected to a mapped peer, then made IPv6-only, refuses each
// send; the user can send at any rate, the console hears of it once a
// second (this world's clock stands still).
TEST_F(Udp6, RefusedMappedSendsAreLoggedOnceASecond) {
    // The buffer is static, so text left in it from before could be counted as this test's
    // message.
    memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf);
    ktest_log::own_msgbuf mb;
    rec.v4src.s_addr = htonl(0xc0000201);
    struct socket* so = make(SOCK_DGRAM, 0, false);
    ASSERT_EQ(connect(so, sin6_of("::ffff:c000:209", 53)), 0);
    // Set in the pcb after the connect has succeeded, which is the only order that gives a mapped
    // peer on an IPv6-only socket.
    pcb(so)->flags |= IN6PCBF_V6ONLY;
    // Each call must report its error to the sender; limiting the messages must not limit the
    // errors.
    for (int i = 0; i < 100; i++) EXPECT_EQ(sendto(so, 10, nullptr), EINVAL);
    EXPECT_TRUE(rec.out4.empty());
    EXPECT_EQ(mb.count("udp6_output: IPV6_V6ONLY option was set for a connected socket\n"), 1);
}

TEST_F(Udp6, LargeDatagramIsAJumbogram) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 7000)), 0);
    struct sockaddr_in6 to = sin6_of("2001:db8::9", 53);
    ASSERT_EQ(sendto(so, 70000, &to), 0);
    ASSERT_EQ(rec.out6.size(), 1u);
    const auto* uh = reinterpret_cast<const struct udphdr*>(rec.out6[0].bytes.data() + 40);
    // 70008 does not fit in 16 bits, so the field is 0 while the pseudo-header sum below still
    // covers the full 32-bit length.
    EXPECT_EQ(uh->uh_ulen, 0);
    EXPECT_EQ(ntohs(uh->uh_sum), fold(pseudo(a6("2001:db8::1"), a6("2001:db8::9"), 70008)));
}

TEST_F(Udp6, MappedPeerGoesOutAsIPv4) {
    rec.v4src.s_addr = htonl(0xc0000201);
    struct socket* so = make(SOCK_DGRAM, 0, false);
    struct sockaddr_in6 to = sin6_of("::ffff:c000:209", 53);
    ASSERT_EQ(sendto(so, 11, &to), 0);
    ASSERT_TRUE(rec.out6.empty());
    ASSERT_EQ(rec.out4.size(), 1u);
    const std::vector<uint8_t>& p = rec.out4[0].bytes;
    ASSERT_EQ(p.size(), 20u + 8 + 11);
    const auto* ip = reinterpret_cast<const struct ip*>(p.data());
    EXPECT_EQ(ip->ip_p, 17);
    EXPECT_EQ(ntohs(ip->ip_len), 39);
    EXPECT_EQ(ntohl(ip->ip_src.s_addr), 0xc0000201u);
    EXPECT_EQ(ntohl(ip->ip_dst.s_addr), 0xc0000209u);
    // The IPv4 packet takes its time to live from the IPv6 default hop limit, as the socket is an
    // IPv6 one.
    EXPECT_EQ(rec.out4[0].hlim, ip6_defhlim);
    const auto* uh = reinterpret_cast<const struct udphdr*>(p.data() + 20);
    EXPECT_EQ(ntohs(uh->uh_dport), 53);
    EXPECT_NE(uh->uh_sport, 0) << "an ephemeral port";
    ASSERT_NE(uh->uh_sum, 0);
    // RFC 768: pseudo-header, header and data sum to all ones.
    const uint64_t ph = sum16(p.data() + 12, 8) + 17 + 19;
    EXPECT_EQ(fold(ph + sum16(p.data() + 20, 19)), 0xffffu);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6pcb_laddr(pcb(so)))) << "the local address stays as it was";
    // The largest IPv4 datagram, and one byte more.
    rec.out4.clear();
    // 65535 - 28 leaves room for 20 bytes of IPv4 header and 8 of UDP, so the total is exactly the
    // most ip_len can hold. One byte more is refused and, as the last check shows, not sent.
    EXPECT_EQ(sendto(so, 65535 - 28, &to), 0);
    ASSERT_EQ(rec.out4.size(), 1u);
    EXPECT_EQ(ntohs(reinterpret_cast<const struct ip*>(rec.out4[0].bytes.data())->ip_len), 65535);
    EXPECT_EQ(sendto(so, 65535 - 27, &to), EMSGSIZE);
    EXPECT_EQ(rec.out4.size(), 1u);
}

TEST_F(Udp6, ControlInput) {
    struct socket* so = make();
    ASSERT_EQ(bind(so, sin6_of("2001:db8::1", 7000)), 0);
    ASSERT_EQ(connect(so, sin6_of("2001:db8::9", 53)), 0);
    // The quoted datagram, as ICMPv6 hands it on.
    datagram q;
    q.src = "2001:db8::1";
    q.dst = "2001:db8::9";
    q.sport = 7000;
    q.dport = 53;
    struct mbuf* m = build(q, nullptr);
    struct sockaddr_in6 inner_src = sin6_of("2001:db8::1");
    struct sockaddr_in6 dst = sin6_of("2001:db8::9");
    uint32_t mtu = 1280;
    struct ip6_ctlinput_args args = {};
    args.packet = m;
    // Points into the mbuf, so the quoted packet has to live until the last call that uses it.
    args.ip6 = mtod(m, struct ip6_hdr*);
    args.offset = 40;
    args.source = &inner_src;
    args.argument = &mtu;
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&dst);

    (void)udp6_ctlinput(PRC_UNREACH_PORT, sa, &args);
    EXPECT_EQ(so->so_error, ECONNREFUSED);
    // The error stays on the socket until it is cleared, and the next check needs to see whether
    // the following report sets one.
    so->so_error = 0;
    (void)udp6_ctlinput(PRC_MSGSIZE, sa, &args);
    EXPECT_EQ(rec.mtudisc, std::vector<int>{1}) << "a connected socket validates the report";
    // A path MTU report is no failure of the connection, so the user gets no error from it.
    EXPECT_EQ(so->so_error, 0);
    // Another flow: not validated.
    struct mbuf* other = build([] {
        datagram d;
        d.src = "2001:db8::1";
        d.dst = "2001:db8::9";
        // The same addresses and peer port as the connected socket but another local port, so
        // nothing but the port tells the flows apart.
        d.sport = 7999;
        d.dport = 53;
        return d;
    }(), nullptr);
    args.packet = other;
    args.ip6 = mtod(other, struct ip6_hdr*);
    (void)udp6_ctlinput(PRC_MSGSIZE, sa, &args);
    // The report is still passed on, marked 0 because no connected socket matches the quoted
    // ports.
    EXPECT_EQ(rec.mtudisc, (std::vector<int>{1, 0}));
    (void)udp6_ctlinput(PRC_UNREACH_PORT, sa, &args);
    EXPECT_EQ(so->so_error, 0) << "the error was about another flow";
    // A quote too short for the ports updates the MTU and notifies nobody.
    m_adj(other, -(other->m_pkthdr.pktlen - 42));
    (void)udp6_ctlinput(PRC_MSGSIZE, sa, &args);
    // The quote was cut to 42 bytes, which leaves 2 of the UDP header: the source port without the
    // destination port. No flow can be identified, so the report counts as unvalidated.
    EXPECT_EQ(rec.mtudisc, (std::vector<int>{1, 0, 0}));
    // No quote: the destination alone decides.
    (void)udp6_ctlinput(PRC_UNREACH_HOST, sa, nullptr);
    // Without a quote there are no ports to compare, so the socket connected to that destination
    // is told.
    EXPECT_EQ(so->so_error, EHOSTUNREACH);
    so->so_error = 0;
    // Not an IPv6 address, or a command beyond the table: nothing.
    struct sockaddr_in6 shortsa = dst;
    shortsa.sin6_len = 16;
    (void)udp6_ctlinput(PRC_UNREACH_PORT, reinterpret_cast<const struct sockaddr*>(&shortsa), &args);
    (void)udp6_ctlinput(PRC_NCMDS, sa, &args);
    EXPECT_EQ(so->so_error, 0);
    // Control input only reads the quoted packets, so the test still owns both and frees them.
    m_freem(m);
    m_freem(other);
}

}  // namespace
}  // namespace in6test

// Takes the place of ip6_savecontrol through the linker's wrap naming, which is why it needs C
// linkage. It notes the version nibble of the header it was given, 6 for a real IPv6 header and 4
// for an IPv4 one, and adds no control data.
extern "C" void __wrap_ip6_savecontrol(struct in6pcb*, struct mbuf**, struct ip6_hdr* ip6, struct mbuf*) {
    in6test::control_from.push_back(ip6_vfc(ip6) >> 4);
}

// Stands in for icmp_error and counts the call. It was handed the mbuf, so it has to free it.
extern "C" void __wrap_icmp_error(struct mbuf* m, int, int, uint32_t, int) {
    in6test::icmp4_errors++;
    m_freem(m);
}
