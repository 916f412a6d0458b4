// IPv6 input on the host: packets are queued on ip6_pktq and taken by its
// soft interrupt; what they come to (delivery, ICMPv6 errors, forwarding,
// counters) is read from the world's recorders.

#include <string.h>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/ip6in_world.h"
#include "sys/mbuf.h"
#include "sys/lwp.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

using namespace ip6w;

namespace {

// Feeds hand-built packets to the IPv6 input path and checks what becomes of them. A test builds
// bytes with packet() and the header helpers, passes them to input(), then reads the recorders
// inherited from World: upper for deliveries, errors for ICMPv6 errors, forwarded for packets sent
// on. Counter checks work on differences, as a Counters object is a snapshot and since() tells
// what was added after it. The recorders pile up within a test, so loops clear those they count
// again. The last tests call the header walkers and the sysctl tree directly.
struct Input : World {};

// udp(kUdpLen) adds 16 bytes, so a packet without extension headers is 40 + 16 = 56 bytes long.
constexpr int kUdpLen = 16;

// ---- Addresses and zones.

TEST_F(Input, ForbiddenAddressesCountAsScopeErrors) {
    // Each row spoils one address and leaves the other valid, so the count can come only from the
    // named cause. The fe80:1:: rows carry a nonzero second 16-bit word, which is where the kernel
    // keeps the zone index of a link-local address; taken from the wire, it would pass for a zone
    // set by the kernel.
    const struct {
        const char* what;
        struct in6_addr src, dst;
        struct ifnet* ifp;
    } rows[] = {
        {"mapped source", addr("::ffff:a00:1"), kLocal, &eth0.ifp},
        {"mapped destination", kPeer, addr("::ffff:a00:1"), &eth0.ifp},
        {"zone on the wire (destination)", kPeer, addr("fe80:1::1"), &eth0.ifp},
        {"zone on the wire (source)", addr("fe80:1::5"), kLocal, &eth0.ifp},
        {"::1 destination off loopback", kPeer, in6addr_loopback, &eth0.ifp},
        {"::1 source off loopback", in6addr_loopback, kLocal, &eth0.ifp},
        {"multicast source", addr("ff02::1"), kLocal, &eth0.ifp},
        {"unspecified destination", kPeer, in6addr_any, &eth0.ifp},
    };
    for (const auto& r : rows) {
        // A new snapshot for each row, so the expected count stays 1 and does not grow with the
        // rows.
        Counters c;
        upper.clear();
        input(packet(r.src, r.dst, IPPROTO_UDP, udp(kUdpLen)), r.ifp);
        EXPECT_TRUE(upper.empty()) << r.what;
        EXPECT_EQ(c.since(IP6_STAT_BADSCOPE), 1u) << r.what;
        // errors is not cleared between rows, so an error raised by an earlier row would show here
        // too.
        EXPECT_TRUE(errors.empty()) << r.what;
    }
}

TEST_F(Input, LoopbackAndLinkLocalAreDeliveredWithTheirZone) {
    // The same ::1 pair is refused on eth0 in the test above; here the loopback interface makes it
    // valid.
    input(packet(in6addr_loopback, in6addr_loopback, IPPROTO_UDP, udp(kUdpLen)), &lo0.ifp);
    input(packet(addr("fe80::5"), kLinkLocal, IPPROTO_UDP, udp(kUdpLen)), &eth0.ifp);
    ASSERT_EQ(upper.size(), 2u);
    EXPECT_STREQ(upper[0].who, "udp6");
    EXPECT_EQ(upper[0].off, 40);
    // Inside the kernel both link-local addresses carry tst0's index.
    const Bytes& b = upper[1].bytes;
    // The source address starts at byte 8 and the destination at byte 24. The zone is the second
    // 16-bit word of each, high byte first, so bytes 10 and 11 must read 0, 1.
    EXPECT_EQ(b[8 + 2] << 8 | b[8 + 3], 1) << "source zone";
    EXPECT_EQ(b[24 + 2] << 8 | b[24 + 3], 1) << "destination zone";
}

TEST_F(Input, UnreadyAndAnycastDestinations) {
    Counters c;
    input(packet(kPeer, kTentative, IPPROTO_UDP, udp(kUdpLen)));
    EXPECT_TRUE(upper.empty()) << "tentative address";
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(c.since(IP6_STAT_DELIVERED), 0u);
    EXPECT_EQ(c.since(IP6_STAT_CANTFORWARD), 0u) << "dropped without a counter";

    // The anycast packet goes first, so the ordinary one after it also shows that the flag belongs
    // to one packet and does not stick.
    input(packet(kPeer, kAnycast, IPPROTO_UDP, udp(kUdpLen)));
    input(packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen)));
    ASSERT_EQ(upper.size(), 2u);
    EXPECT_NE(upper[0].flags & M_ANYCAST6, 0u);
    EXPECT_EQ(upper[1].flags & M_ANYCAST6, 0u);
    // The arrival tag names the receiving interface's address.
    EXPECT_TRUE(upper[1].tagged);
    EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&upper[1].tag_addr, &kLocal));
}

TEST_F(Input, NotOursIsForwardedOnlyWhenForwarding) {
    Counters c;
    // The same packet is sent twice and only ip6_forwarding changes between, so the setting alone
    // decides between a counted drop and forwarding.
    input(packet(kPeer, kRemote, IPPROTO_UDP, udp(kUdpLen)));
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(c.since(IP6_STAT_CANTFORWARD), 1u);
    ip6_forwarding = 1;
    input(packet(kPeer, kRemote, IPPROTO_UDP, udp(kUdpLen)));
    ASSERT_EQ(forwarded.size(), 1u);
    // Zero marks a packet that reached forwarding in the ordinary way and not through a routing
    // header.
    EXPECT_EQ(forwarded[0].srcrt, 0);
    EXPECT_TRUE(upper.empty());
}

TEST_F(Input, MulticastNeedsTheGroup) {
    Counters c;
    input(packet(kPeer, kGroup, IPPROTO_UDP, udp(kUdpLen)));
    EXPECT_TRUE(upper.empty());
    EXPECT_EQ(c.since(IP6_STAT_NOTMEMBER), 1u);
    struct in6_addr g = kGroup;
    // The key is the raw 16 bytes of the address. The length is given because a group address
    // holds zero bytes, at which a string built from a plain pointer would end. Membership is per
    // interface, hence the pair.
    groups.insert({std::string(reinterpret_cast<const char*>(g.s6_addr), 16), &eth0.ifp});
    input(packet(kPeer, kGroup, IPPROTO_UDP, udp(kUdpLen)));
    ASSERT_EQ(upper.size(), 1u);
    // The bound of 2 takes in the refused packet as well as the delivered one.
    EXPECT_GE(eth0.stats[IP6_IFSTAT_IN_MCAST], 2u);
}

TEST_F(Input, DisabledInterfaceDropsEverything) {
    // The drop comes before the total counter is raised. IP6_STAT_TOTAL is therefore the counter
    // to read: a drop further along would have left a 1 there.
    eth0.nd.flags = NDF_IPV6_DISABLED;
    Counters c;
    input(packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen)));
    EXPECT_TRUE(upper.empty());
    EXPECT_EQ(c.since(IP6_STAT_TOTAL), 0u) << "never reaches input";
}

// ---- The fixed header.

TEST_F(Input, VersionLengthAndTrailingBytes) {
    Counters c;
    Bytes v4 = packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen));
    // The version is the upper half of the first byte, 6 in a valid packet. Everything else stays
    // valid, so only the version can have the packet refused.
    v4[0] = 0x40;
    input(v4);
    EXPECT_EQ(c.since(IP6_STAT_BADVERS), 1u);

    // The header claims 17 bytes of payload where 16 are present.
    input(packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen), kUdpLen + 1));
    EXPECT_EQ(c.since(IP6_STAT_TOOSHORT), 1u) << "payload length past the data";
    EXPECT_TRUE(upper.empty());

    // Trailing bytes go, in one buffer or in a chain.
    input(packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen), -1, 10));
    // 40 + 16 + 300 = 356 bytes, cut after byte 44, so the first buffer ends 4 bytes into the UDP
    // part and the other 312 follow in the chain. The trim has to take 300 bytes off the far end
    // and leave 56 across both buffers.
    input(mbuf_of(packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen), -1, 300), &eth0.ifp, 0, 44));
    ASSERT_EQ(upper.size(), 2u);
    for (const Upper& u : upper) {
        EXPECT_EQ(u.bytes.size(), 40u + kUdpLen);
        // The expected packet is built without trailing bytes, so this compares content as well as
        // length.
        EXPECT_EQ(u.bytes, packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen)));
    }
}

// A card's buffer may put the header at 2 mod 4 or split it.
TEST_F(Input, HeaderIsAlignedAndContiguousForTheProtocols) {
    const Bytes b = packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen));
    // Shifted by 2 the header is whole but misaligned; cut at 20 on the next line it is split in
    // the middle of the fixed header. The two cases need different repairs.
    input(mbuf_of(b, &eth0.ifp, 2));
    input(mbuf_of(b, &eth0.ifp, 0, 20));
    ASSERT_EQ(upper.size(), 2u);  // the recorder checks alignment and contiguity
    EXPECT_EQ(upper[0].bytes, b);
    EXPECT_EQ(upper[1].bytes, b);
}

// ---- Hop-by-hop options.  The header sits at 40, its first option at 42.

Bytes jumbo(uint32_t len) {
    // Type, data length 4, then the 32-bit length with its high byte first. For example, 70000 is
    // 0x11170 and gives the data bytes 0, 1, 0x11, 0x70.
    return {IP6OPT_JUMBO, 4, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

TEST_F(Input, HopByHopParameterProblems) {
    // The pointer is an offset from the start of the packet. With the first option at 42, its
    // length byte is at 43 and its data at 44; 4 is the payload length field of the fixed header.
    // In the second-jumbo row the first option fills 42 to 47, the second starts at 48 and its
    // data, which is named, at 50. In the last row a one-byte Pad1 at 42 moves the unknown option
    // to 43.
    const struct {
        const char* what;
        // Six or fourteen bytes. With the two bytes that open the header this makes 8 or 16, as
        // extension headers are measured in units of 8.
        Bytes opts;
        int plen;  // -1: the chain's length
        int code, pointer;
    } rows[] = {
        {"payload length 0 without a jumbo option", {IP6OPT_PADN, 4, 0, 0, 0, 0}, 0, ICMP6_PARAMPROB_HEADER, 4},
        {"jumbo of 65535", jumbo(65535), 0, ICMP6_PARAMPROB_HEADER, 44},
        {"second jumbo", cat({jumbo(70000), jumbo(70000), {IP6OPT_PADN, 0}}), 0, ICMP6_PARAMPROB_HEADER, 50},
        {"jumbo with a payload length", jumbo(70000), -1, ICMP6_PARAMPROB_HEADER, 42},
        {"jumbo of bad length", {IP6OPT_JUMBO, 3, 0, 1, 0x11, 0x70}, 0, ICMP6_PARAMPROB_HEADER, 43},
        {"router alert of bad length", {IP6OPT_RTALERT, 3, 0, 0, 0, 0}, -1, ICMP6_PARAMPROB_HEADER, 43},
        {"unknown, action 10", {0xbe, 4, 0, 0, 0, 0}, -1, ICMP6_PARAMPROB_OPTION, 42},
        {"unknown, action 11", {IP6OPT_PAD1, 0xfe, 3, 0, 0, 0}, -1, ICMP6_PARAMPROB_OPTION, 43},
    };
    for (const auto& r : rows) {
        errors.clear();
        upper.clear();
        const Bytes chain = cat({opts_hdr(IPPROTO_UDP, r.opts), udp(kUdpLen)});
        input(packet(kPeer, kLocal, IPPROTO_HOPOPTS, chain, r.plen));
        EXPECT_TRUE(upper.empty()) << r.what;
        ASSERT_EQ(errors.size(), 1u) << r.what;
        EXPECT_EQ(errors[0].type, ICMP6_PARAM_PROB) << r.what;
        EXPECT_EQ(errors[0].code, r.code) << r.what;
        EXPECT_EQ(errors[0].param, r.pointer) << r.what;
    }
}

// The options read are the datagram's: a packet shorter than its payload
// length, or a header running past the payload into trailing bytes, is
// dropped as too short with no error about an option there.
TEST_F(Input, HopByHopOptionsMustLieInsideThePayload) {
    const Bytes bad = {0xbe, 4, 0, 0, 0, 0};  // unknown, action 10: an error if read
    const Bytes pad = {IP6OPT_PADN, 4, 0, 0, 0, 0};
    // In the first row 8 + 16 = 24 bytes follow the fixed header and 25 are claimed. In the second
    // the options header is 2 + 6 + 2 + 6 = 16 bytes but the payload length is 8, so the payload
    // ends at 48 while the unknown option sits at 50. Reading that option would raise an error,
    // which is how a walk past the payload would show.
    const struct {
        const char* what;
        Bytes chain;
        int plen, trailing;
    } rows[] = {
        {"payload length past the data", cat({opts_hdr(IPPROTO_UDP, bad), udp(kUdpLen)}), 8 + kUdpLen + 1, 0},
        {"header past the payload length", opts_hdr(IPPROTO_NONE, cat({pad, {IP6OPT_PADN, 0}, bad})), 8, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        errors.clear();
        Counters c;
        input(packet(kPeer, kLocal, IPPROTO_HOPOPTS, r.chain, r.plen, r.trailing));
        EXPECT_TRUE(upper.empty());
        EXPECT_TRUE(errors.empty()) << "error type " << (errors.empty() ? 0 : errors[0].type);
        EXPECT_EQ(c.since(IP6_STAT_TOOSHORT), 1u);
    }
}

// A jumbogram: payload length 0 and the length in the option, trailing
// bytes trimmed to it.
TEST_F(Input, JumbogramIsDeliveredWhole) {
    const int udplen = 70000;
    // The option's length covers everything after the fixed header, its own 8-byte options header
    // included, so it says 70008. That is over 65535 and does not fit the 16-bit payload length
    // field, which stays 0.
    const Bytes chain = cat({opts_hdr(IPPROTO_UDP, jumbo(8 + udplen)), udp(udplen)});
    input(packet(kPeer, kLocal, IPPROTO_HOPOPTS, chain, 0, 5));
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(upper[0].off, 48);
    EXPECT_EQ(upper[0].bytes, packet(kPeer, kLocal, IPPROTO_HOPOPTS, chain, 0));
}

// The action bits of an unknown option, to one node and to many.
TEST_F(Input, UnknownOptionActions) {
    struct in6_addr g = kGroup;
    groups.insert({std::string(reinterpret_cast<const char*>(g.s6_addr), 16), &eth0.ifp});
    // The top two bits of the type choose the action: 0x3e has 00 and is skipped, 0x7e has 01 and
    // is dropped silently, 0xbe has 10 and is dropped with an error, 0xfe has 11 and is dropped
    // with an error unless the packet was multicast. The lower six bits are the same in all four.
    // The last row has a unicast address but arrived as a link-layer multicast, and that is enough
    // to hold back the error.
    const struct {
        uint8_t type;
        bool multicast, link_mcast;
        bool delivered, error;
    } rows[] = {
        {0x3e, false, false, true, false}, {0x3e, true, false, true, false},
        {0x7e, false, false, false, false}, {0x7e, true, false, false, false},
        {0xbe, false, false, false, true},  {0xbe, true, false, false, true},
        {0xfe, false, false, false, true},  {0xfe, true, false, false, false},
        {0xfe, false, true, false, false},
    };
    // Both kinds of options header run through the same rows, because an unknown option must come
    // out alike in either.
    for (int hdr : {IPPROTO_HOPOPTS, IPPROTO_DSTOPTS}) {
        for (const auto& r : rows) {
            errors.clear();
            upper.clear();
            const Bytes chain = cat({opts_hdr(IPPROTO_UDP, {r.type, 4, 0, 0, 0, 0}), udp(kUdpLen)});
            struct mbuf* m = mbuf_of(packet(kPeer, r.multicast ? kGroup : kLocal, hdr, chain), &eth0.ifp);
            // Set on the buffer, since nothing in the packet's own bytes tells how the link
            // delivered it.
            if (r.link_mcast) m->m_flags |= M_MCAST;
            input(m);
            const std::string what = "header " + std::to_string(hdr) + " type " + std::to_string(r.type) +
                                     (r.multicast ? " multicast" : "") + (r.link_mcast ? " link multicast" : "");
            EXPECT_EQ(upper.size(), r.delivered ? 1u : 0u) << what;
            ASSERT_EQ(errors.size(), r.error ? 1u : 0u) << what;
            if (r.error) {
                EXPECT_EQ(errors[0].code, ICMP6_PARAMPROB_OPTION) << what;
                EXPECT_EQ(errors[0].param, 42) << what;
            }
        }
    }
}

// The pointer names the option's place in the packet, also when its
// header does not sit in the first buffer.
TEST_F(Input, OptionPointerCountsFromThePacketStart) {
    // The PadN option fills 42 to 45, so the unknown one is at 40 + 2 + 4 = 46.
    const Bytes b = packet(kPeer, kLocal, IPPROTO_DSTOPTS,
                           cat({opts_hdr(IPPROTO_UDP, {IP6OPT_PADN, 2, 0, 0, 0xbe, 0}), udp(kUdpLen)}));
    // One buffer, then a cut just before the options header, then one inside it. Counted from the
    // second buffer, the pointer would come out as 6 or 2 and not 46.
    for (int split : {0, 40, 44}) {
        errors.clear();
        input(mbuf_of(b, &eth0.ifp, 0, split));
        ASSERT_EQ(errors.size(), 1u) << split;
        EXPECT_EQ(errors[0].param, 46) << split;
    }
}

// An option whose data runs past its header ends the hop-by-hop walk but
// drops a destination-options header; one lone byte is too small in both.
TEST_F(Input, OptionsRunningPastTheirHeader) {
    // PadN with 9 data bytes needs 11, but the header has room for 6.
    const Bytes overrun = {IP6OPT_PADN, 9, 0, 0, 0, 0};
    const Bytes lone = {IP6OPT_PADN, 2, 0, 0, IP6OPT_PAD1, 0xfe};  // ends in a type byte without length
    const struct {
        int hdr;
        Bytes opts;
        bool delivered;
    } rows[] = {
        {IPPROTO_HOPOPTS, overrun, true},
        {IPPROTO_DSTOPTS, overrun, false},
        {IPPROTO_HOPOPTS, lone, false},
        {IPPROTO_DSTOPTS, lone, false},
    };
    for (const auto& r : rows) {
        Counters c;
        upper.clear();
        input(packet(kPeer, kLocal, r.hdr, cat({opts_hdr(IPPROTO_UDP, r.opts), udp(kUdpLen)})));
        EXPECT_EQ(upper.size(), r.delivered ? 1u : 0u) << r.hdr;
        EXPECT_EQ(c.since(IP6_STAT_TOOSMALL), r.delivered ? 0u : 1u) << r.hdr;
        EXPECT_TRUE(errors.empty());
        // Though the option walk stopped early, the header is still stepped over by its own
        // length: 40 + 8 = 48.
        if (r.delivered) { EXPECT_EQ(upper[0].off, 48); }
    }
}

TEST_F(Input, RouterAlertMakesAForwardedPacketOurs) {
    ip6_forwarding = 1;
    // The alert takes 4 bytes, and an empty PadN fills the header up to 8.
    const Bytes alert = {IP6OPT_RTALERT, 2, 0, 0, IP6OPT_PADN, 0};
    // kRemote is not an address of this host and forwarding is on, so without the alert this
    // packet would be forwarded.
    input(packet(kPeer, kRemote, IPPROTO_HOPOPTS, cat({opts_hdr(IPPROTO_UDP, alert), udp(kUdpLen)})));
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].off, 48);
    EXPECT_TRUE(forwarded.empty());
    // To a group not joined it is still dropped.
    upper.clear();
    input(packet(kPeer, kGroup, IPPROTO_HOPOPTS, cat({opts_hdr(IPPROTO_UDP, alert), udp(kUdpLen)})));
    EXPECT_TRUE(upper.empty());
}

// ---- The header chain.

TEST_F(Input, RoutingHeaders) {
    Counters c;
    input(packet(kPeer, kLocal, IPPROTO_ROUTING, cat({rthdr(IPPROTO_UDP, 0), udp(kUdpLen)})));
    ASSERT_EQ(upper.size(), 1u) << "no segments left: walked over";
    // 40 plus the 24 bytes of the routing header.
    EXPECT_EQ(upper[0].off, 64);

    // With a segment left the type makes no difference: each of the three gets the error, at 40 +
    // 2 = 42.
    for (int type : {0, 2, 4}) {
        errors.clear();
        input(packet(kPeer, kLocal, IPPROTO_ROUTING, cat({rthdr(IPPROTO_UDP, 1, type), udp(kUdpLen)})));
        ASSERT_EQ(errors.size(), 1u) << type;
        EXPECT_EQ(errors[0].code, ICMP6_PARAMPROB_HEADER);
        EXPECT_EQ(errors[0].param, 42) << "the routing type byte";
    }
    errors.clear();
    upper.clear();
    const Counters before;
    // The options header between the two routing headers shows that the first one is remembered
    // across other headers. Both have no segments left, so each would pass alone, and the drop is
    // counted without an ICMPv6 error.
    input(packet(kPeer, kLocal, IPPROTO_ROUTING,
                 cat({rthdr(IPPROTO_DSTOPTS, 0), opts_hdr(IPPROTO_ROUTING, Bytes(6, 0)), rthdr(IPPROTO_UDP, 0),
                      udp(kUdpLen)})));
    EXPECT_TRUE(upper.empty()) << "second routing header";
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(before.since(IP6_STAT_BADOPTIONS), 1u);
    EXPECT_GT(eth0.stats[IP6_IFSTAT_IN_HDRERR], 0u);
}

// Builds n options headers of 8 bytes, each naming the next and the last naming UDP, so input has
// n + 1 headers to take. The six zero bytes in each are Pad1 options. The caller names the first
// header itself, so n must be at least 1.
Bytes dstopts_chain(int n) {
    Bytes chain;
    for (int i = 0; i < n; i++) chain = cat({chain, opts_hdr(i + 1 < n ? IPPROTO_DSTOPTS : IPPROTO_UDP, Bytes(6, 0))});
    return cat({chain, udp(kUdpLen)});
}

// With the limit at 50 the loop takes 50 headers (49 options headers and
// UDP) and refuses the 51st; a leading hop-by-hop header is not counted.
TEST_F(Input, NestingLimit) {
    // Limit 0 turns the check off: 60 options headers and UDP are delivered.
    const struct {
        int limit, dstopts;
        bool hbh, delivered;
    } rows[] = {
        {50, 49, false, true}, {50, 50, false, false}, {50, 49, true, true}, {0, 60, false, true},
    };
    for (const auto& r : rows) {
        ip6_hdrnestlimit = r.limit;
        upper.clear();
        Counters c;
        Bytes chain = dstopts_chain(r.dstopts);
        // The added header must name DSTOPTS, and the fixed header below must then name HOPOPTS,
        // or the chain would not link up.
        if (r.hbh) chain = cat({opts_hdr(IPPROTO_DSTOPTS, Bytes(6, 0)), chain});
        input(packet(kPeer, kLocal, r.hbh ? IPPROTO_HOPOPTS : IPPROTO_DSTOPTS, chain));
        EXPECT_EQ(upper.size(), r.delivered ? 1u : 0u) << r.limit << " " << r.dstopts;
        EXPECT_EQ(c.since(IP6_STAT_TOOMANYHDR), r.delivered ? 0u : 1u);
    }
}

// Pulling an options header together across buffers can leave what follows
// at any address in a later buffer; TCP reads its header in place.
TEST_F(Input, TcpAfterAHeaderSplitAcrossBuffers) {
    Bytes tcp(20, 0);
    tcp[0] = 0x30, tcp[1] = 0x39, tcp[2] = 0x00, tcp[3] = 0x50;  // ports 12345 -> 80
    tcp[12] = 5 << 4, tcp[13] = 0x02;                           // a SYN, no options
    const Bytes b = packet(kPeer, kLocal, IPPROTO_DSTOPTS, cat({opts_hdr(IPPROTO_TCP, Bytes(6, 0)), tcp}));
    // The options header fills 40 to 47 and TCP starts at 48. A cut at 41 leaves one byte of the
    // options header in the first buffer, a cut at 47 all but one.
    for (int split : {0, 41, 47}) {
        Counters c;
        input(mbuf_of(b, &eth0.ifp, 0, split));
        EXPECT_EQ(c.since(IP6_STAT_DELIVERED), 1u) << split;
    }
}

// ---- Walking and copying headers for other code.

TEST_F(Input, HeaderWalkers) {
    // Layout: fixed header 0 to 39, hop-by-hop 40 to 47, routing 48 to 71, fragment 72 to 79, UDP
    // from 80 to 95. The offsets expected below come from this.
    const Bytes b = packet(kPeer, kLocal, IPPROTO_HOPOPTS,
                           cat({opts_hdr(IPPROTO_ROUTING, Bytes(6, 0)), rthdr(IPPROTO_FRAGMENT, 0),
                                frag_hdr(IPPROTO_UDP, 0, true, 1), udp(kUdpLen)}));
    struct mbuf* m = mbuf_of(b, &eth0.ifp);
    int nxt = -1;
    EXPECT_EQ(ip6_nexthdr(m, 0, IPPROTO_IPV6, &nxt), 40);
    EXPECT_EQ(nxt, IPPROTO_HOPOPTS);
    EXPECT_EQ(ip6_nexthdr(m, 40, IPPROTO_HOPOPTS, &nxt), 48);
    // The fragment offset is 0, so the UDP header is present and the walk may step over the
    // fragment header to reach it.
    EXPECT_EQ(ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt), 80);
    EXPECT_EQ(nxt, IPPROTO_UDP);
    // The result points at the next-header byte that names the header at the given offset. For 72
    // it is the first byte of the routing header, for 40 it is byte 6 of the fixed header.
    EXPECT_EQ(ip6_get_prevhdr(m, 72), mtod(m, uint8_t*) + 48) << "the routing header names the fragment";
    EXPECT_EQ(ip6_get_prevhdr(m, 40), mtod(m, uint8_t*) + 6);
    // Not the first fragment: the walk ends before it.
    m_copyback(m, 74, 1, "\x01");
    // Byte 74 is the high byte of the fragment offset field, now nonzero. What follows is then the
    // middle of some datagram and not a header. The next-header result may be null.
    EXPECT_EQ(ip6_lasthdr(m, 0, IPPROTO_IPV6, nullptr), 72);
    // A length past the end is no step.
    EXPECT_EQ(ip6_nexthdr(m, 40, IPPROTO_DSTOPTS, &nxt), 48);
    // The length byte counts units of 8 after the first 8 bytes: (200 + 1) * 8 = 1608, far past
    // the 96 bytes of the packet.
    uint8_t big = 200;
    m_copyback(m, 41, 1, &big);
    EXPECT_EQ(ip6_nexthdr(m, 40, IPPROTO_HOPOPTS, &nxt), -1);
    EXPECT_EQ(nxt, IPPROTO_ROUTING) << "written once the two bytes were read";
    m_freem(m);
}

// ---- net.inet6.ip6.

int ip6_sysctl(int id, void* oldv, size_t* oldlen, const void* newv = nullptr, size_t newlen = 0) {
    const int mib[4] = {4, PF_INET6, IPPROTO_IPV6, id};
    sysctl_lock(newv != nullptr);
    const int error = sysctl_dispatch(mib, 4, oldv, oldlen, newv, newlen, mib, curlwp, &sysctl_root);
    sysctl_unlock();
    return error;
}

TEST_F(Input, SettingsTreeHasItsNumbersAndDefaults) {
    const struct {
        int id, value;
    } rows[] = {
        {1, 0},  {2, 1},  {3, 64},  {9, 200}, {12, 0},  {43, 100},   {13, 0},   {14, 5},  {15, 50}, {16, 1},
        {17, 1}, {18, 1}, {19, 30}, {21, 1},  {22, 5},  {24, 1},     {35, 1},   {28, 49152}, {29, 65535},
        {30, 600}, {31, 1023}, {41, 200}, {39, 0},
    };
    for (const auto& r : rows) {
        // No row expects -1, so a node that returns success without writing a value fails the
        // comparison.
        int v = -1;
        size_t len = sizeof(v);
        ASSERT_EQ(ip6_sysctl(r.id, &v, &len), 0) << r.id;
        EXPECT_EQ(v, r.value) << r.id;
    }
    // The reads above run without this; the writes below need uid 0, held until the end of the
    // test.
    kauth_test::acting_as root(0);
    const int limit = 7;
    ASSERT_EQ(ip6_sysctl(15, nullptr, nullptr, &limit, sizeof(limit)), 0);
    EXPECT_EQ(ip6_hdrnestlimit, 7);
    // Tried under the same uid that has just changed another node, so the refusal comes from the
    // node and not from the caller's rights.
    EXPECT_NE(ip6_sysctl(44, nullptr, nullptr, &limit, sizeof(limit)), 0) << "rtadv_numroutes is read-only";
}

TEST_F(Input, StatsNodeSumsTheCounters) {
    input(packet(kPeer, kLocal, IPPROTO_UDP, udp(kUdpLen)));
    std::vector<uint64_t> st(IP6_NSTATS);
    size_t len = st.size() * sizeof(uint64_t);
    ASSERT_EQ(ip6_sysctl(6, st.data(), &len), 0);
    EXPECT_EQ(len, IP6_NSTATS * sizeof(uint64_t));
    EXPECT_EQ(st[IP6_STAT_TOTAL], stat(IP6_STAT_TOTAL));
    // The next-header counters form a block indexed by protocol number.
    EXPECT_EQ(st[IP6_STAT_NXTHIST + IPPROTO_UDP], stat(IP6_STAT_NXTHIST + IPPROTO_UDP));
    // The equalities above would also hold if both sides were zero; this rules that out.
    EXPECT_GT(st[IP6_STAT_DELIVERED], 0u);
}

}  // namespace
