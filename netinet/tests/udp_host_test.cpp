// UDP over IPv4 through the socket layer, over the IPv4 doubles of
// inet4_doubles.h: input length and checksum rules, delivery among
// wildcard, exact and connected pcbs, broadcast fan-out and the reuse
// options, port-unreachable replies, output headers, sends with and
// without a destination, the UDP option and control input.

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tests/inet4_doubles.h"
#include "netinet/udp.h"
#include "netinet/udp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/uio.h"

using namespace inet4_test;

namespace {

// The UDP header and payload of a datagram from sport to dport; the
// checksum is right for (src, dst) unless sum says otherwise.
enum class sum_mode { good, zero, bad };
// With ulen at its default of -1 the length field holds the real size; a value of 0 or more is
// written as given while the byte count stays the same, so "abcdefgh" with ulen 11 is still 16
// bytes whose header says 11.
std::vector<uint8_t> udp_bytes(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const std::string& data,
                               sum_mode mode = sum_mode::good, int ulen = -1) {
    std::vector<uint8_t> b(8 + data.size());
    const uint16_t len = static_cast<uint16_t>(ulen >= 0 ? ulen : static_cast<int>(b.size()));
    b[0] = sport >> 8, b[1] = sport & 0xff, b[2] = dport >> 8, b[3] = dport & 0xff;
    b[4] = len >> 8, b[5] = len & 0xff;
    memcpy(b.data() + 8, data.data(), data.size());
    if (mode != sum_mode::zero) {
        // The sum is taken while bytes 6 and 7 are still the zeros the vector was created with, as
        // the checksum field must count as zero in its own computation.
        uint16_t s = cksum(b, src, dst, IPPROTO_UDP);
        // A zero field means that no checksum was sent, so a computed 0 goes out as 0xffff, which
        // is the same value in ones' complement arithmetic.
        if (s == 0) s = 0xffff;
        // Flips the lowest bit of both checksum bytes.
        if (mode == sum_mode::bad) s ^= 0x0101;
        b[6] = s >> 8, b[7] = s & 0xff;
    }
    return b;
}

// Reads the whole counter array through the sysctl node and picks one entry. A failed read is
// reported but does not end the test; the array starts zeroed.
uint64_t udpstat(int i) {
    uint64_t c[UDP_NSTATS] = {};
    size_t len = sizeof c;
    int name[4] = {4, PF_INET, IPPROTO_UDP, UDPCTL_STATS};
    EXPECT_EQ(old_sysctl(name, 4, c, &len, nullptr, 0, curlwp), 0);
    return c[i];
}

// Fixture for the UDP tests. It owns the sockets made through make(), measures counters against
// their values at the start of the test, and checks at the end that as many mbufs are outstanding
// as at the start.
struct Udp : ::testing::Test {
    void SetUp() override {
        setup();
        // Tests look at differences through counted(), so counts left by earlier tests do not
        // matter.
        for (int i = 0; i < UDP_NSTATS; i++) stat0[i] = udpstat(i);
        // Taken after setup(), so mbufs that setup itself holds are part of the baseline.
        mb0 = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        // Closing comes before the mbuf comparison because datagrams still queued on a socket hold
        // mbufs.
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        // Some tests turn the output checksum off; it is switched back on here for the tests that
        // follow.
        udpcksum = 1;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
    }
    // How far counter i has moved since SetUp. Tests that loop over cases subtract a second
    // reading of their own to get the change for one case.
    uint64_t counted(int i) { return udpstat(i) - stat0[i]; }

    struct socket* make() {
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(AF_INET, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
        // Listed for TearDown to close. A test that closes a socket itself must also erase it from
        // this list, or it would be closed twice.
        if (so != nullptr) made.push_back(so);
        return so;
    }
    struct socket* bound(uint32_t a, uint16_t p, short opts = 0) {
        struct socket* so = make();
        // The options go in before sobind, since the bind decides by them whether a port already
        // in use may be shared.
        so->so_options |= opts;
        struct mbuf* nam = sin_mbuf(a, p);
        EXPECT_EQ(sobind(so, nam, curlwp), 0);
        // The address mbuf stays with the caller through sobind, so it is freed here.
        m_freem(nam);
        return so;
    }
    // Connects with the socket lock held, as soconnect requires, and frees the address mbuf
    // whether or not the connect succeeded. The error is returned for the test to judge.
    static int connect(struct socket* so, uint32_t a, uint16_t p) {
        struct mbuf* nam = sin_mbuf(a, p);
        solock(so);
        const int error = soconnect(so, nam, curlwp);
        sounlock(so);
        m_freem(nam);
        return error;
    }
    static void input(struct mbuf* m) {
        mutex_enter(softnet_lock);
        // 20 is the offset of the UDP header, directly after an IP header without options.
        udp_input(m, 20, IPPROTO_UDP);
        mutex_exit(softnet_lock);
    }
    // Wraps the UDP bytes in an IP datagram and passes it to the overload above. Tests put M_BCAST
    // or M_MCAST in mflags to present the packet as received by link-level broadcast or multicast.
    static void input(uint32_t src, uint32_t dst, const std::vector<uint8_t>& udp, uint8_t ttl = 64,
                      uint32_t mflags = 0, bool loopback = false) {
        struct mbuf* m = datagram(src, dst, IPPROTO_UDP, udp, ttl, loopback);
        m->m_flags |= mflags;
        input(m);
    }
    // Sends through sosend, the path of a system call. It takes over nam, which may be null for a
    // connected socket, and frees it on success and failure alike.
    static int send(struct socket* so, const std::string& s, struct mbuf* nam) {
        struct iovec iov = {const_cast<char*>(s.data()), s.size()};
        // One segment, offset 0, the whole string left to move. UIO_WRITE reads from the buffer,
        // so casting away const is harmless, and proc0's address space marks it as kernel memory.
        struct uio uio = {&iov, 1, 0, s.size(), UIO_WRITE, proc0.p_vmspace};
        const int error = sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp);
        m_freem(nam);
        return error;
    }
    // The payloads waiting on the socket, in queue order. Looking does not remove them, so tests
    // that loop call sbflush before the next case.
    static std::vector<std::string> data_of(struct socket* so) {
        std::vector<std::string> v;
        for (const record& r : queued(so)) v.push_back(r.data);
        return v;
    }

    // Sockets still open, to be closed by TearDown.
    std::vector<struct socket*> made;
    uint64_t stat0[UDP_NSTATS] = {};
    // Outstanding mbufs at the start of the test.
    unsigned mb0 = 0;
};

using strings = std::vector<std::string>;

// The datagrams carry 8 header and 8 data bytes, so 16 is the largest length field that fits: 7
// and 17 are counted as bad, 11 delivers "abc" and 16 delivers everything.
TEST_F(Udp, LengthsOutsideThePayloadAreBadAndShorterOnesTrim) {
    struct socket* so = bound(0, 5000);
    struct {
        int ulen;         // the header's length field
        std::string got;  // what the socket receives ("" nothing)
        int badlen;       // counted as bad length
    } cases[] = {
        {7, "", 1},          // below the header
        {8 + 9, "", 1},      // past the IP payload
        {8 + 3, "abc", 0},   // shorter: the rest is trimmed
        {8 + 8, "abcdefgh", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ulen);
        const uint64_t bad0 = counted(UDP_STAT_BADLEN);
        // Sent without a checksum, so that the length field alone decides the outcome.
        input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, "abcdefgh", sum_mode::zero, c.ulen));
        EXPECT_EQ(counted(UDP_STAT_BADLEN) - bad0, static_cast<uint64_t>(c.badlen));
        EXPECT_EQ(data_of(so), c.got.empty() ? strings{} : strings{c.got});
        sbflush(&so->so_rcv);
    }
    // Bad lengths are dropped without an ICMP reply.
    EXPECT_TRUE(icmp_errors.empty());
}

TEST_F(Udp, ChecksumZeroIsAcceptedAndABadOneDropped) {
    struct socket* so = bound(0, 5000);
    struct {
        sum_mode mode;
        bool loopback;
        int loop_cksum;
        bool delivered;
    } cases[] = {
        {sum_mode::zero, false, 0, true},
        {sum_mode::good, false, 0, true},
        {sum_mode::bad, false, 0, false},
        {sum_mode::bad, true, 0, true},   // loopback: not verified unless asked
        {sum_mode::bad, true, 1, false},
        {sum_mode::good, true, 1, true},
    };
    for (const auto& c : cases) {
        // Mode times ten plus the loopback flag: a bad sum on loopback shows as 21, both with and
        // without loop_cksum.
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.loopback);
        udp_do_loopback_cksum = c.loop_cksum;
        // The destination is part of the pseudo-header, so the same dst must go into both the
        // checksum and the IP header.
        const uint32_t dst = c.loopback ? kLoop : kHost;
        const uint64_t bad0 = counted(UDP_STAT_BADSUM);
        input(kPeer, dst, udp_bytes(kPeer, dst, 7000, 5000, "payload", c.mode), 64, 0, c.loopback);
        EXPECT_EQ(data_of(so), c.delivered ? strings{"payload"} : strings{});
        // In these cases a datagram that is not delivered must be counted as a bad checksum,
        // exactly once.
        EXPECT_EQ(counted(UDP_STAT_BADSUM) - bad0, c.delivered ? 0u : 1u);
        sbflush(&so->so_rcv);
    }
    // TearDown does not reset this switch, so the test turns it off again itself.
    udp_do_loopback_cksum = 0;
    EXPECT_TRUE(icmp_errors.empty());
}

// Datagram and hardware verdict are set against each other on purpose: a bad datagram delivered as
// "verified good" shows that the hardware's word was taken, and the same datagram dropped when the
// interface claims nothing shows that the sum was computed in software.
TEST_F(Udp, HardwareChecksumResultsCountOnlyWhenTheInterfaceClaimsThem) {
    struct socket* so = bound(0, 5000);
    const auto good = udp_bytes(kPeer, kHost, 7000, 5000, "hw", sum_mode::good);
    const auto bad = udp_bytes(kPeer, kHost, 7000, 5000, "hw", sum_mode::bad);
    // Both addresses in 16-bit halves, protocol 17 and UDP length 10 (8 of header, 2 of "hw"). The
    // total is 0x1841e, which folds to 0x841f on the next line.
    const uint32_t pseudo = 0xc000 + 0x0202 + 0xc000 + 0x0201 + 17 + 10;
    const uint16_t pseudo16 = static_cast<uint16_t>((pseudo & 0xffff) + (pseudo >> 16));
    // Ones' complement addition: a carry out of 16 bits is added back at the bottom, so 0xffff
    // plus 2 gives 2.
    auto plus = [](uint16_t a, uint16_t b) {
        uint32_t s = uint32_t{a} + b;
        return static_cast<uint16_t>((s & 0xffff) + (s >> 16));
    };
    struct {
        const char* what;
        int claims;  // the interface's receive capabilities
        uint32_t flags;
        uint32_t data;
        const std::vector<uint8_t>* dgram;
        bool delivered;
    } cases[] = {
        {"verified good", M_CSUM_UDPv4, M_CSUM_UDPv4, 0, &bad, true},
        {"verified bad", M_CSUM_UDPv4, M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD, 0, &good, false},
        {"data sum with the pseudo-header", M_CSUM_UDPv4, M_CSUM_UDPv4 | M_CSUM_DATA, plus(sum16(good), pseudo16),
         &good, true},
        {"data sum of a bad datagram", M_CSUM_UDPv4, M_CSUM_UDPv4 | M_CSUM_DATA, plus(sum16(bad), pseudo16), &bad,
         false},
        {"data sum without the pseudo-header", M_CSUM_UDPv4, M_CSUM_UDPv4 | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR,
         sum16(good), &good, true},
        {"not claimed: computed", 0, M_CSUM_UDPv4, 0, &bad, false},
        {"not claimed, good", 0, M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD, 0, &good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capabilities sit on the interface and the verdict on the packet; the verdict counts
        // only if the interface claims the matching capability.
        test_interface()->if_csum_flags_rx = c.claims;
        struct mbuf* m = datagram(kPeer, kHost, IPPROTO_UDP, *c.dgram);
        // Set after the datagram is built, replacing whatever checksum state the helper gave it.
        m->m_pkthdr.csum_flags = c.flags;
        m->m_pkthdr.csum_data = c.data;
        input(m);
        EXPECT_EQ(data_of(so), c.delivered ? strings{"hw"} : strings{});
        sbflush(&so->so_rcv);
    }
    // The interface outlives this loop, so its claims are withdrawn again.
    test_interface()->if_csum_flags_rx = 0;
}

// Three sockets share port 5000, which SO_REUSEADDR permits. Each datagram is addressed so that a
// different one of them is the closest match.
TEST_F(Udp, UnicastGoesToTheConnectedThenTheExactThenTheWildcardPcb) {
    struct socket* wild = bound(0, 5000, SO_REUSEADDR);
    struct socket* exact = bound(kHost, 5000, SO_REUSEADDR);
    struct socket* conn = bound(0, 5000, SO_REUSEADDR);
    ASSERT_EQ(connect(conn, kPeer, 7000), 0);

    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, "to-conn"));
    // The sender differs from the connected socket's peer, so the match falls back to the pcb
    // bound to kHost.
    input(kOther, kHost, udp_bytes(kOther, kHost, 7000, 5000, "to-exact"));
    // Sent to the loopback address, which neither the connected nor the exact pcb has as its local
    // address, leaving the wildcard one.
    input(kPeer, kLoop, udp_bytes(kPeer, kLoop, 7000, 5000, "to-wild"));
    EXPECT_EQ(data_of(conn), strings{"to-conn"});
    EXPECT_EQ(data_of(exact), strings{"to-exact"});
    EXPECT_EQ(data_of(wild), strings{"to-wild"});

    // The sender's address is handed up as a full sockaddr_in, 16 bytes long, with address and
    // port in network byte order.
    const auto from = queued(conn).at(0).from;
    EXPECT_EQ(from.sin_length, 16);
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_addr.s_addr, addr(kPeer).s_addr);
    EXPECT_EQ(from.sin_port, port(7000));
    // The datagrams for the exact and the wildcard socket each miss the lookup of connected pcbs
    // first. The check is a lower bound.
    EXPECT_GE(counted(UDP_STAT_PCBHASHMISS), 2u);
    EXPECT_EQ(counted(UDP_STAT_IPACKETS), 3u);
    EXPECT_TRUE(icmp_errors.empty());
}

TEST_F(Udp, AClosedPortAnswersPortUnreachableButNotToBroadcasts) {
    (void)bound(0, 5000);
    const auto dgram = udp_bytes(kPeer, kHost, 7000, 5001, "x");
    input(kPeer, kHost, dgram);
    ASSERT_EQ(icmp_errors.size(), 1u);
    // Type 3 with code 3 is destination unreachable, port unreachable.
    EXPECT_EQ(icmp_errors[0].type, 3);
    EXPECT_EQ(icmp_errors[0].code, 3);
    ASSERT_EQ(icmp_errors[0].quoted.size(), 20 + dgram.size());  // the datagram as received
    EXPECT_EQ(std::vector<uint8_t>(icmp_errors[0].quoted.begin() + 20, icmp_errors[0].quoted.end()), dgram);
    EXPECT_EQ(counted(UDP_STAT_NOPORT), 1u);

    // Nobody listens on 5001 here either, but for broadcast and multicast no error is sent, and
    // the drop goes to a counter of its own while UDP_STAT_NOPORT stays at 1.
    input(kPeer, kBcast, udp_bytes(kPeer, kBcast, 7000, 5001, "x"), 64, M_BCAST);
    input(kPeer, kGroup, udp_bytes(kPeer, kGroup, 7000, 5001, "x"), 64, M_MCAST);
    EXPECT_EQ(icmp_errors.size(), 1u);
    EXPECT_EQ(counted(UDP_STAT_NOPORTBCAST), 2u);
    EXPECT_EQ(counted(UDP_STAT_NOPORT), 1u);
}

TEST_F(Udp, WhatNoIpv4SocketTakesIsOfferedToIpv6SocketsAsMapped) {
    struct socket* so = bound(0, 6000);
    // Length, family, port 7000, flow 0, ::ffff:192.0.2.2, scope 0.
    const std::vector<uint8_t> want_src = {28, 24, 0x1b, 0x58, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0,  0,  0,    0,    0xff, 0xff, 192, 0, 2, 2, 0, 0, 0, 0};
    struct {
        const char* what;
        uint32_t dst;
        uint16_t dport;
        uint32_t mflags;
        int v6_takers;
        int offers;  // udp6_realinput calls
        int ipv4_got, unreach, noport;
    } cases[] = {
        {"unicast an IPv4 socket takes", kHost, 6000, 0, 0, 0, 1, 0, 0},
        {"unicast an IPv6 socket takes", kHost, 6001, 0, 1, 1, 0, 0, 0},
        {"unicast nobody takes", kHost, 6001, 0, 0, 1, 0, 1, 1},
        {"multicast both take", kGroup, 6000, M_MCAST, 1, 1, 1, 0, 0},
        {"broadcast an IPv4 socket takes", kBcast, 6000, M_BCAST, 0, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lists of offers and ICMP errors must start empty for each case, since their sizes
        // are compared as absolute numbers. The number of takers is set after this call so that it
        // holds for the input below.
        reset();
        mapped_takers = c.v6_takers;
        const uint64_t noport0 = counted(UDP_STAT_NOPORT);
        input(kPeer, c.dst, udp_bytes(kPeer, c.dst, 7000, c.dport, "m"), 64, c.mflags);
        ASSERT_EQ(mapped.size(), static_cast<size_t>(c.offers));
        if (c.offers != 0) {
            EXPECT_EQ(mapped[0].af, AF_INET);
            EXPECT_EQ(mapped[0].off, 20);
            EXPECT_EQ(mapped[0].src, want_src);
            std::vector<uint8_t> want_dst(28, 0);
            // A 28-byte sockaddr_in6: length 28, family 24, then the port in network order, so
            // 6001 becomes 0x17 0x71.
            want_dst[0] = 28, want_dst[1] = 24, want_dst[2] = c.dport >> 8, want_dst[3] = c.dport & 0xff;
            // Bytes 8 to 23 are the address. Its ten leading zeros are followed by ff ff at 18 and
            // 19, and the IPv4 address fills the last four bytes from 20.
            want_dst[18] = want_dst[19] = 0xff;
            // Takes the address from its top byte down, with shifts of 24, 16, 8 and 0.
            for (int i = 0; i < 4; i++) want_dst[20 + i] = static_cast<uint8_t>(c.dst >> (24 - 8 * i));
            EXPECT_EQ(mapped[0].dst, want_dst);
        }
        EXPECT_EQ(queued(so).size(), static_cast<size_t>(c.ipv4_got));
        EXPECT_EQ(icmp_errors.size(), static_cast<size_t>(c.unreach));
        EXPECT_EQ(counted(UDP_STAT_NOPORT) - noport0, static_cast<uint64_t>(c.noport));
        sbflush(&so->so_rcv);
    }
}

TEST_F(Udp, DestinationPortZeroIsDroppedSilently) {
    (void)bound(0, 5000);
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 0, "x"));
    EXPECT_TRUE(icmp_errors.empty());
    // Port 0 does not count as a port without a listener.
    EXPECT_EQ(counted(UDP_STAT_NOPORT), 0u);
}

// The walk meets the newer socket first. It goes on to the older one only if the socket just
// served has SO_REUSEADDR or SO_REUSE_PORT set.
TEST_F(Udp, BroadcastReachesEveryReusingSocketAndStopsAtOneThatDoesNot) {
    struct {
        short opts;  // the option of the socket the walk meets first
        int takers;
    } cases[] = {{SO_REUSEADDR, 2}, {SO_REUSE_PORT, 2}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        struct socket* older = bound(0, 6000, SO_REUSEADDR);
        struct socket* newer = bound(0, 6000, SO_REUSEADDR);
        // Both sockets need SO_REUSEADDR to bind the same port, so the option under test is put in
        // its place only after the binds.
        newer->so_options = static_cast<short>((newer->so_options & ~SO_REUSEADDR) | c.opts);
        for (uint32_t dst : {kBcast, kGroup}) {
            input(kPeer, dst, udp_bytes(kPeer, dst, 7000, 6000, "all"), 64, dst == kBcast ? M_BCAST : M_MCAST);
            EXPECT_EQ(data_of(newer), strings{"all"});
            EXPECT_EQ(data_of(older), c.takers == 2 ? strings{"all"} : strings{});
            sbflush(&newer->so_rcv);
            sbflush(&older->so_rcv);
        }
        for (struct socket* so : {older, newer}) {
            (void)soclose(so);
            // The pair is closed within the loop so that the next case starts with two new sockets
            // on port 6000, and erased so that TearDown does not close it again.
            std::erase(made, so);
        }
    }
    EXPECT_TRUE(icmp_errors.empty());
    EXPECT_EQ(counted(UDP_STAT_NOPORTBCAST), 0u);
}

TEST_F(Udp, APcbWithMinimumTtlDoesNotSeeLowerTtls) {
    struct socket* so = bound(0, 5000);
    // Set directly in the pcb. A TTL equal to the minimum still passes: 63 is refused and 64
    // delivered.
    sotoinpcb(so)->min_ttl = 64;
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, "low"), 63);
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, "ok"), 64);
    EXPECT_EQ(data_of(so), strings{"ok"});
    // The refused datagram finds no other pcb and is answered like one for a closed port.
    EXPECT_EQ(icmp_errors.size(), 1u);
}

TEST_F(Udp, AFullReceiveBufferCountsTheDrop) {
    struct socket* so = bound(0, 5000);
    // Smaller than the 100-byte payload, so the append must fail although the queue is empty.
    so->so_rcv.sb_hiwat = 64;
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, std::string(100, 'z')));
    EXPECT_EQ(data_of(so), strings{});
    EXPECT_EQ(counted(UDP_STAT_FULLSOCK), 1u);
    EXPECT_EQ(so->so_rcv.sb_overflowed, 1u);
}

TEST_F(Udp, ControlMessagesGoWithTheDatagramOrWithItWhenTheBufferIsFull) {
    struct socket* so = bound(0, 5000);
    sotoinpcb(so)->flags |= PCBF_RECV_DSTADDR;
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, "c"));
    const auto q = queued(so);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].data, "c");
    // Room for at least a control message header and the four address bytes.
    ASSERT_GE(q[0].control.size(), 20u);
    EXPECT_NE(q[0].control.find(std::string("\xc0\x00\x02\x01", 4)), std::string::npos);
    sbflush(&so->so_rcv);
    // No room: the copy and its controls are both freed (the fixture
    // counts the mbufs back).
    so->so_rcv.sb_hiwat = 16;
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 7000, 5000, std::string(40, 'c')));
    EXPECT_TRUE(queued(so).empty());
    EXPECT_EQ(counted(UDP_STAT_FULLSOCK), 1u);
}

TEST_F(Udp, OutputBuildsTheHeadersAndDefersTheChecksum) {
    struct socket* so = bound(kHost, 5000);
    ASSERT_EQ(connect(so, kPeer, 7000), 0);
    // Two options are set, and the check of the output flags below expects just SO_BROADCAST to be
    // passed on to IP.
    so->so_options |= SO_BROADCAST | SO_DEBUG;
    sotoinpcb(so)->ip_template.ip_tos = 0x10;
    ASSERT_EQ(send(so, "hello", nullptr), 0);
    ASSERT_EQ(output.size(), 1u);
    const auto& b = output[0].bytes;
    ASSERT_EQ(b.size(), 28u + 5);
    // 20 bytes of IP header, 8 of UDP header and 5 of data.
    EXPECT_EQ((b[2] << 8) | b[3], 33);  // total length
    EXPECT_EQ(b[1], 0x10);              // type of service
    EXPECT_EQ(b[8], 64);                // ttl: ip_defttl
    EXPECT_EQ(b[9], IPPROTO_UDP);
    const std::vector<uint8_t> want_addrs = {192, 0, 2, 1, 192, 0, 2, 2};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 20), want_addrs);
    EXPECT_EQ((b[20] << 8) | b[21], 5000);
    EXPECT_EQ((b[22] << 8) | b[23], 7000);
    // The UDP length covers its header and the data: 8 + 5.
    EXPECT_EQ((b[24] << 8) | b[25], 13);
    // The pseudo-header sum, not inverted: completing it over the header
    // and data gives the datagram's checksum.
    const uint32_t pseudo = 0xc000 + 0x0201 + 0xc000 + 0x0202 + 13 + 17;
    // The sum is 0x18421, folded to 0x8422.
    EXPECT_EQ((b[26] << 8) | b[27], (pseudo & 0xffff) + (pseudo >> 16));
    EXPECT_EQ(output[0].csum_flags, M_CSUM_UDPv4);
    // The offset of the checksum field within the UDP header, telling whoever completes the sum
    // where to store it.
    EXPECT_EQ(output[0].csum_data, 6u);
    EXPECT_EQ(output[0].flags, SO_BROADCAST);
    EXPECT_EQ(counted(UDP_STAT_OPACKETS), 1u);

    // With the switch off the field must stay zero, meaning no checksum, and no work may be
    // requested from the hardware. TearDown turns the switch on again.
    udpcksum = 0;
    ASSERT_EQ(send(so, "hello", nullptr), 0);
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ((output[1].bytes[26] << 8) | output[1].bytes[27], 0);
    EXPECT_EQ(output[1].csum_flags, 0u);
}

TEST_F(Udp, SendNeedsADestinationExactlyWhenUnconnected) {
    struct socket* so = bound(kHost, 5000);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 1;
    solock(so);
    // Calls the protocol's send directly, with the socket locked, instead of going through sosend.
    // The mbuf is not freed here: pr_send takes it over on errors too, which the fixture's mbuf
    // count confirms.
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, m, nullptr, nullptr, curlwp), ENOTCONN);
    sounlock(so);
    ASSERT_EQ(connect(so, kPeer, 7000), 0);
    // A destination is refused on a connected socket, and nothing may go out; send() frees the
    // address mbuf in this case as well.
    EXPECT_EQ(send(so, "x", sin_mbuf(kOther, 7000)), EISCONN);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(send(so, "x", nullptr), 0);
    EXPECT_EQ(output.size(), 1u);
}

// The cases are a socket never bound, one bound to a port on any address, and one bound to both
// address and port.
TEST_F(Udp, ASendToADestinationConnectsOnlyForThatDatagram) {
    struct {
        uint32_t laddr;
        uint16_t lport;
    } cases[] = {{0, 0}, {0, 5000}, {kHost, 5001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lport);
        struct socket* so = c.lport != 0 ? bound(c.laddr, c.lport) : make();
        ASSERT_EQ(send(so, "once", sin_mbuf(kPeer, 7000)), 0);
        ASSERT_EQ(output.size(), 1u);
        // The datagram came from a real source address and port ...
        EXPECT_EQ(output[0].bytes[12], 192);
        const uint16_t sport = static_cast<uint16_t>((output[0].bytes[20] << 8) | output[0].bytes[21]);
        EXPECT_NE(sport, 0);
        if (c.lport != 0) {
            EXPECT_EQ(sport, c.lport);
        }
        // ... and the pcb is back to its local address, unconnected.
        struct inpcb* inp = sotoinpcb(so);
        // The source address chosen for the datagram must not stick: a pcb that had the wildcard
        // address has it again.
        EXPECT_EQ(inpcb_laddr(inp).s_addr, addr(c.laddr).s_addr);
        // The port does stay. A socket that was never bound keeps the one picked for its first
        // send.
        EXPECT_EQ(inp->local_port, port(sport));
        EXPECT_EQ(inpcb_faddr(inp).s_addr, 0u);
        EXPECT_EQ(inp->foreign_port, 0);
        EXPECT_EQ(inp->head.state, INP_BOUND);
        EXPECT_EQ(so->so_state & SS_ISCONNECTED, 0);
        // Each case expects exactly one datagram in the record.
        output.clear();
    }
}

TEST_F(Udp, AFailedTemporaryConnectLeavesThePcbAsItWas) {
    struct socket* so = bound(kHost, 5000);
    // Makes the temporary connect fail; the error must come back from the send, with address, port
    // and state of the pcb unchanged.
    connect_error = ENETUNREACH;
    EXPECT_EQ(send(so, "x", sin_mbuf(kPeer, 7000)), ENETUNREACH);
    struct inpcb* inp = sotoinpcb(so);
    EXPECT_EQ(inpcb_laddr(inp).s_addr, addr(kHost).s_addr);
    EXPECT_EQ(inp->local_port, port(5000));
    EXPECT_EQ(inp->head.state, INP_BOUND);
    EXPECT_TRUE(output.empty());
}

// The IP total length is a 16-bit field, so the data can take 65535 - 20 - 8 = 65507 bytes.
TEST_F(Udp, TheLargestDatagramIs65507Bytes) {
    struct socket* so = bound(kHost, 5000);
    ASSERT_EQ(connect(so, kPeer, 7000), 0);
    const std::string big(65508, 'q');
    for (int len : {65507, 65508}) {
        SCOPED_TRACE(len);
        // Built by hand and given to pr_send, because sosend would refuse both sizes for exceeding
        // the send buffer.
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = m->m_pkthdr.pktlen = 0;
        // m_append returns 1 on success; it extends the chain as needed and keeps the packet
        // length up to date, which is why both lengths start at 0.
        ASSERT_EQ(m_append(m, len, big.data()), 1);
        solock(so);
        const int error = so->so_proto->pr_usrreqs->pr_send(so, m, nullptr, nullptr, curlwp);
        sounlock(so);
        EXPECT_EQ(error, len == 65507 ? 0 : EMSGSIZE);
    }
    ASSERT_EQ(output.size(), 1u);
    // One datagram went out, the 65507-byte one, filling the IP length field completely.
    EXPECT_EQ(output[0].bytes.size(), 65535u);
}

TEST_F(Udp, NonEmptyControlDataIsRefused) {
    struct socket* so = bound(kHost, 5000);
    ASSERT_EQ(connect(so, kPeer, 7000), 0);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 1;
    struct mbuf* control = m_get(MBUF_WAIT, MT_CONTROL);
    // Any length other than zero makes the control data non-empty; its content is not set here.
    control->m_len = 4;
    solock(so);
    // Both mbufs belong to pr_send even though it refuses them, so the test frees neither.
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_send(so, m, nullptr, control, curlwp), EINVAL);
    sounlock(so);
    EXPECT_TRUE(output.empty());
}

// The cases run in order on one socket. A row that expects an error therefore lists the flag left
// by the rows before it, showing that a refused request changes nothing.
TEST_F(Udp, TheEncapsulationOptionSetsOneFlagAtATime) {
    struct socket* so = bound(kHost, 5000);
    struct {
        int op, name, value, error;
        uint32_t flags;
    } cases[] = {
        {PRCO_SETOPT, UDP_ENCAP, 1, 0, PCBF_ESP_IN_UDP},
        {PRCO_SETOPT, UDP_ENCAP, 2, 0, PCBF_ESP_IN_UDP_NON_IKE},
        {PRCO_SETOPT, UDP_ENCAP, 1, 0, PCBF_ESP_IN_UDP},
        {PRCO_SETOPT, UDP_ENCAP, 3, EINVAL, PCBF_ESP_IN_UDP},
        {PRCO_GETOPT, UDP_ENCAP, 0, EINVAL, PCBF_ESP_IN_UDP},
        {PRCO_SETOPT, 101, 1, ENOPROTOOPT, PCBF_ESP_IN_UDP},
        {PRCO_SETOPT, UDP_ENCAP, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        struct sockopt sopt;
        sockopt_init(&sopt, IPPROTO_UDP, c.name, sizeof(int));
        (void)sockopt_setint(&sopt, c.value);
        solock(so);
        EXPECT_EQ(udp_ctloutput(c.op, so, &sopt), c.error);
        sounlock(so);
        sockopt_destroy(&sopt);
        // Both bits are compared, so a switch from one mode to the other must also clear the old
        // flag.
        EXPECT_EQ(sotoinpcb(so)->flags & (PCBF_ESP_IN_UDP | PCBF_ESP_IN_UDP_NON_IKE), c.flags);
    }
}

// Both sockets are connected to the same peer address and port and differ in their local port
// alone, so just the quoted UDP header can tell which one is meant.
TEST_F(Udp, PortUnreachableReachesOnlyTheConnectionQuoted) {
    struct socket* a = bound(kHost, 5000);
    struct socket* b = bound(kHost, 5001);
    ASSERT_EQ(connect(a, kPeer, 7000), 0);
    ASSERT_EQ(connect(b, kPeer, 7000), 0);
    // The quoted datagram: a's, from 192.0.2.1:5000 to 192.0.2.2:7000.
    struct mbuf* q = datagram(kHost, kPeer, IPPROTO_UDP, udp_bytes(kHost, kPeer, 5000, 7000, ""));
    // Length, family, port 0 and the peer's address: the port has to come from the quoted
    // datagram.
    struct sockaddr_in dst = {16, AF_INET, 0, addr(kPeer), {}};
    mutex_enter(softnet_lock);
    (void)udp_ctlinput(PRC_UNREACH_PORT, reinterpret_cast<struct sockaddr*>(&dst), mtod(q, void*));
    (void)udp_ctlinput(PRC_NCMDS, reinterpret_cast<struct sockaddr*>(&dst), mtod(q, void*));
    mutex_exit(softnet_lock);
    m_freem(q);
    EXPECT_EQ(a->so_error, ECONNREFUSED);
    // The second call, with a command number just past the valid ones, must not reach any socket
    // either.
    EXPECT_EQ(b->so_error, 0);
}

// The children of net.inet.<proto>: name -> (number, type).
std::map<std::string, std::pair<int, int>> children(int proto) {
    struct sysctlnode q = {};
    // A query has to state the version of the node structure it was built with.
    q.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[32];
    size_t len = sizeof kids;
    // The operation takes the last place of the name and applies to the node named before it.
    int name[4] = {4, PF_INET, proto, SYSCTL_OP_QUERY};
    std::map<std::string, std::pair<int, int>> out;
    // A failed query gives an empty map, on which the callers' at() throws.
    if (old_sysctl(name, 4, kids, &len, &q, sizeof q, curlwp) != 0) return out;
    // The call has set len to the bytes it filled in, so this is the number of nodes returned.
    for (size_t i = 0; i < len / sizeof kids[0]; i++)
        out[kids[i].sysctl_name] = {kids[i].sysctl_num, static_cast<int>(SYSCTL_TYPE(kids[i].sysctl_flags))};
    return out;
}

// Without a quoted datagram the address is the only key: both sockets connected to kPeer get the
// error although their peer ports are 7000 and 7001, and the one connected to kOther does not.
TEST_F(Udp, ControlCommandsReachTheSocketsConnectedToTheAddress) {
    struct {
        const char* what;
        int cmd;
        uint8_t sa_len;
        bool quoted;
        int error;  // what both sockets connected to 192.0.2.2 get
    } cases[] = {
        {"host dead", PRC_HOSTDEAD, 16, false, EHOSTDOWN},
        {"port unreachable, nothing quoted", PRC_UNREACH_PORT, 16, false, ECONNREFUSED},
        {"message size", PRC_MSGSIZE, 16, false, EMSGSIZE},
        {"redirect: routes only", PRC_REDIRECT_HOST, 16, false, 0},
        {"quench: no error", PRC_QUENCH, 16, false, 0},
        {"short address", PRC_HOSTDEAD, 8, false, 0},
        {"command past the table", PRC_NCMDS, 16, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct socket* a = bound(kHost, 5000);
        struct socket* b = bound(kHost, 5001);
        struct socket* other = bound(kHost, 5002);
        ASSERT_EQ(connect(a, kPeer, 7000), 0);
        ASSERT_EQ(connect(b, kPeer, 7001), 0);
        ASSERT_EQ(connect(other, kOther, 7000), 0);
        // sa_len is what the short address case varies; 8 is less than the 16 of a sockaddr_in,
        // and the command is ignored.
        struct sockaddr_in dst = {c.sa_len, AF_INET, 0, addr(kPeer), {}};
        mutex_enter(softnet_lock);
        (void)udp_ctlinput(c.cmd, reinterpret_cast<struct sockaddr*>(&dst), nullptr);
        mutex_exit(softnet_lock);
        EXPECT_EQ(a->so_error, c.error);
        EXPECT_EQ(b->so_error, c.error);
        EXPECT_EQ(other->so_error, 0);
        for (struct socket* so : {a, b, other}) {
            (void)soclose(so);
            // Closed and erased in the loop, so the next case can bind the same three ports with
            // sockets that have no error yet.
            std::erase(made, so);
        }
    }
}

// Disconnecting also drops the local address, although the socket was bound to kHost explicitly;
// only the port remains.
TEST_F(Udp, DisconnectLeavesTheSocketBoundToItsPortOnAnyAddress) {
    struct socket* so = bound(kHost, 5000);
    ASSERT_EQ(connect(so, kPeer, 7000), 0);
    solock(so);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_disconnect(so), 0);
    EXPECT_EQ(so->so_proto->pr_usrreqs->pr_disconnect(so), 0);  // also when not connected
    sounlock(so);
    struct inpcb* inp = sotoinpcb(so);
    EXPECT_EQ(so->so_state & SS_ISCONNECTED, 0);
    EXPECT_EQ(inpcb_laddr(inp).s_addr, 0u);
    EXPECT_EQ(inp->local_port, port(5000));
    EXPECT_EQ(inpcb_faddr(inp).s_addr, 0u);
    EXPECT_EQ(inp->head.state, INP_BOUND);
    // Comes from port 9000, not the former peer port 7000, so it gets through only if the peer is
    // really forgotten.
    input(kPeer, kHost, udp_bytes(kPeer, kHost, 9000, 5000, "again"));
    EXPECT_EQ(data_of(so), strings{"again"});
}

TEST_F(Udp, RequestsThatNeverComeForDatagramSocketsAreFatal) {
    struct socket* so = bound(kHost, 5000);
    const struct proto_usrreqs* u = so->so_proto->pr_usrreqs;
    HOST_EXPECT_PANIC(u->pr_accept(so, nullptr), "udp_accept");
    HOST_EXPECT_PANIC(u->pr_abort(so), "udp_abort");
    HOST_EXPECT_PANIC(u->pr_usrreq(so, PRU_SEND, nullptr, nullptr, nullptr, curlwp), "udp_usrreq");
    // A socket without a pcb is refused with EINVAL before the panic is reached.
    struct socket bare = {};
    EXPECT_EQ(u->pr_usrreq(&bare, PRU_SEND, nullptr, nullptr, nullptr, curlwp), EINVAL);
    EXPECT_EQ(u->pr_connect2(so, so), EOPNOTSUPP);
    EXPECT_EQ(u->pr_listen(so, curlwp), EOPNOTSUPP);
    EXPECT_EQ(u->pr_rcvd(so, 0, curlwp), EOPNOTSUPP);
}

TEST_F(Udp, TheSysctlSubtreesHoldTheSettingsListsAndCounters) {
    const auto udp = children(IPPROTO_UDP);
    EXPECT_EQ(udp.at("checksum"), std::make_pair(1, SYSCTL_T_INT));
    EXPECT_EQ(udp.at("sendspace"), std::make_pair(2, SYSCTL_T_INT));
    EXPECT_EQ(udp.at("recvspace"), std::make_pair(3, SYSCTL_T_INT));
    EXPECT_EQ(udp.at("do_loopback_cksum"), std::make_pair(4, SYSCTL_T_INT));
    EXPECT_EQ(udp.at("stats"), std::make_pair(5, SYSCTL_T_STRUCT));
    // The pcblist nodes are checked by type alone; the other nodes must also have the numbers
    // given.
    EXPECT_EQ(udp.at("pcblist").second, SYSCTL_T_STRUCT);
    const auto raw = children(IPPROTO_RAW);
    EXPECT_EQ(raw.at("pcblist").second, SYSCTL_T_STRUCT);

    int v = 0;
    size_t len = sizeof v;
    int name[4] = {4, PF_INET, IPPROTO_UDP, UDPCTL_RECVSPACE};
    ASSERT_EQ(old_sysctl(name, 4, &v, &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(v, 41600);
    // Only the last part of the name changes between these requests.
    name[3] = UDPCTL_SENDSPACE;
    ASSERT_EQ(old_sysctl(name, 4, &v, &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(v, 9216);

    // The checksum switch is written through its node.
    name[3] = UDPCTL_CHECKSUM;
    const int off = 0;
    {
        // Writing the setting needs privilege, so the root identity is held for this block.
        kauth_test::acting_as root(kauth_test::kRoot);
        // With no old value requested this is a pure write. The new value is only read, hence the
        // cast from const.
        ASSERT_EQ(old_sysctl(name, 4, nullptr, nullptr, const_cast<int*>(&off), sizeof off, curlwp), 0);
    }
    EXPECT_EQ(udpcksum, 0);

    // A socket reserves the sizes the settings give.
    struct socket* so = make();
    EXPECT_EQ(so->so_snd.sb_hiwat, 9216u);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 41600u);
}

}  // namespace
