// ICMPv6 on the host: input checks and counters, echo, the hand-over to
// neighbour discovery, raw delivery and its filter, error notification of
// the quoted protocol, error sending with its suppression, size and rate
// rules, reply sources, path-MTU host routes and their timers, and
// redirects (netinet6/tests/icmp6_host_world.h).

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/tests/icmp6_host_world.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tests/host/host_threads.h"

using namespace icmp6_test;

namespace {

// Drives the ICMPv6 code with packets built byte by byte and compares what it leaves in the record
// lists: packets sent, raw socket appends, control input calls, messages handed on and MTU
// callbacks. The Icmp6 fixture snapshots the counters, so tests read differences, and checks at
// teardown that no mbuf is left over. PathMtu adds a gatewayed prefix that covers kPeer, and
// Redirect adds another behind a link-local router; each runs its base's setup first and its
// base's teardown last. Records pile up until clear_records, so a test that counts them per case
// clears them first.
const struct in6_addr kPeer = a6("2001:db8:5::9");
const struct in6_addr kMe = a6("2001:db8::1");

// The counter is kept per CPU, so its value is the sum over the CPUs, gathered through the
// callback's arg.
uint64_t ip6_delivered() {
    uint64_t sum = 0;
    percpu_foreach(
        ip6stat_percpu,
        [](void* p, void* arg, struct cpu_info*) {
            *static_cast<uint64_t*>(arg) += static_cast<uint64_t*>(p)[IP6_STAT_DELIVERED];
        },
        &sum);
    return sum;
}

struct Icmp6 : ::testing::Test {
    std::vector<uint64_t> before;
    uint64_t if_before[ICMP6_IFSTAT_NSTATS] = {};
    unsigned out = 0;
    int saved_pps = 0;
    void SetUp() override {
        setup();
        saved_pps = icmp6errppslim;
        // A negative limit turns the rate limit off, as TheErrorRateLimitHoldsWithinOneSecond
        // shows. Otherwise tests that send many errors could lose some for a reason they do not
        // test.
        icmp6errppslim = -1;
        before = icmp6_stats();
        memcpy(if_before, world()->eth.icmp6_stats, sizeof if_before);
        // Taken after setup(), so the mbufs that setup itself holds do not count as leaked in
        // TearDown.
        out = mbufs_out();
    }
    void TearDown() override {
        icmp6errppslim = saved_pps;
        clear_records();
        EXPECT_EQ(mbufs_out(), out) << "every packet freed or sent";
    }
    // Counts from SetUp, not from the last call. A loop over cases therefore reads its own
    // starting value first and expects that plus the change.
    uint64_t delta(size_t i) { return icmp6_stats().at(i) - before.at(i); }
    uint64_t ifdelta(size_t i) { return world()->eth.icmp6_stats[i] - if_before[i]; }
    struct ifnet* eth() { return &world()->eth.ifp; }
    // icmp6_error as the IPv6 layer calls it, under softnet_lock.
    void error(struct mbuf* m, int type, int code, int param = 0) {
        mutex_enter(softnet_lock);
        icmp6_error(m, type, code, param);
        mutex_exit(softnet_lock);
    }
};

// A UDP datagram from us to the peer: what an error quotes.
std::vector<uint8_t> udp_from_me(size_t payload = 8, const std::vector<uint8_t>& exthdrs = {}, uint8_t first = 17) {
    std::vector<uint8_t> body = exthdrs;
    // The UDP length has its high byte fixed at 0, so it is right for payloads up to 247 bytes;
    // the default of 8 gives 16.
    std::vector<uint8_t> udp = {0x30, 0x39, 0x00, 0x35, 0, static_cast<uint8_t>(8 + payload), 0, 0};
    udp.resize(8 + payload, 0xab);
    body.insert(body.end(), udp.begin(), udp.end());
    // With extension headers, first must name the first of them and their chain must end in 17, or
    // the walk over the quoted packet does not reach the UDP header.
    auto p = packet6(kMe, kPeer, first, body);
    p[1] = 0x0a;  // flow label 0xa1234
    p[2] = 0x12;
    p[3] = 0x34;
    return p;
}

// An error message received from the peer quoting `quoted`.
std::vector<uint8_t> error_about(uint8_t type, uint8_t code, uint32_t word, const std::vector<uint8_t>& quoted) {
    // word fills the four bytes after the checksum in network order: the MTU in a packet too big,
    // the pointer in a parameter problem. 1500 becomes 00 00 05 dc.
    std::vector<uint8_t> body = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    body.insert(body.end(), quoted.begin(), quoted.end());
    return icmp6_packet(kPeer, kMe, type, code, body);
}

TEST_F(Icmp6, ShortAndCorruptMessagesAreCountedAndReachNobody) {
    RawPcb raw;
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        size_t counter;
    };
    auto corrupt = icmp6_packet(kPeer, kMe, ICMP6_ECHO_REQUEST, 0, {0, 1, 0, 1});
    // Byte 44 is the first after the type, code and checksum at 40 to 43. Flipping a bit there
    // once the checksum is made leaves a message of good length whose sum no longer matches.
    corrupt[44] ^= 0x40;
    // One byte short of the 8-byte ICMPv6 header.
    auto seven = packet6(kPeer, kMe, IPPROTO_ICMPV6, {128, 0, 0, 0, 0, 1, 0});
    const Case cases[] = {{"7 bytes", seven, ICMP6_STAT_TOOSHORT}, {"bad checksum", corrupt, ICMP6_STAT_CHECKSUM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read inside the loop because both cases raise the same two interface counters: the
        // second case starts from 1, not 0.
        const uint64_t d0 = delta(c.counter), e0 = ifdelta(ICMP6_IFSTAT_ERROR), m0 = ifdelta(ICMP6_IFSTAT_MSG);
        input(chain(c.pkt, eth()));
        EXPECT_EQ(delta(c.counter), d0 + 1);
        EXPECT_EQ(ifdelta(ICMP6_IFSTAT_ERROR), e0 + 1);
        EXPECT_EQ(ifdelta(ICMP6_IFSTAT_MSG), m0 + 1);
        EXPECT_TRUE(appended.empty());
        EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(delta(ICMP6_STAT_INHIST + ICMP6_ECHO_REQUEST), 0u) << "only good checksums are counted by type";
}

TEST_F(Icmp6, EchoRequestIsAnsweredFromItsDestinationAndStillReachesRawSockets) {
    RawPcb raw;
    // These bytes follow the checksum directly, so they hold the identifier 0x1234, the sequence
    // number 7 and then the payload. The reply must return them unchanged.
    const std::vector<uint8_t> data = {0x12, 0x34, 0x00, 0x07, 'p', 'i', 'n', 'g'};
    // A chain split inside the ICMPv6 header: the reply must pull it up.
    input(chain(icmp6_packet(kPeer, kMe, ICMP6_ECHO_REQUEST, 0, data), eth(), 0, 42));
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0].bytes;
    // 40 bytes of IPv6 header, 4 of ICMPv6 type, code and checksum, and 8 of data make 52.
    ASSERT_EQ(r.size(), 40u + 4 + data.size());
    EXPECT_EQ(r[0], 0x60);
    EXPECT_EQ(r[40], ICMP6_ECHO_REPLY);
    EXPECT_EQ(r[41], 0);
    EXPECT_EQ(0, memcmp(&r[8], &kMe, 16)) << "from the address it was sent to";
    EXPECT_EQ(0, memcmp(&r[24], &kPeer, 16));
    EXPECT_EQ(r[7], 77) << "the receiving interface's current hop limit";
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 44, r.end()), data);
    EXPECT_TRUE(icmp6_sum_ok(r));
    EXPECT_EQ(sent[0].flags, IPV6_MINMTU);
    EXPECT_TRUE(sent[0].pkthdr_ok);
    EXPECT_EQ(delta(ICMP6_STAT_REFLECT), 1u);
    EXPECT_EQ(delta(ICMP6_STAT_OUTHIST + ICMP6_ECHO_REPLY), 1u);
    EXPECT_EQ(ifdelta(ICMP6_IFSTAT_ECHO), 1u);
    EXPECT_EQ(ifdelta(ICMP6_IFSTAT_OUTECHOREPLY), 1u);
    EXPECT_EQ(ifdelta(ICMP6_IFSTAT_OUTMSG), 1u);
    // The raw socket gets its copy although the kernel has answered the request itself.
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0].sb, &raw.so.so_rcv);
    EXPECT_EQ(appended[0].bytes.size(), 4u + data.size()) << "the message without the IPv6 header";
    EXPECT_EQ(appended[0].bytes[0], ICMP6_ECHO_REQUEST) << "the request, not the reply";
    EXPECT_EQ(0, memcmp(&appended[0].from.sin6_addr, &kPeer, 16));
}

// The code is judged apart from delivery: a request with a code other than 0 draws no reply, yet
// the raw socket still receives it.
TEST_F(Icmp6, EchoRequestWithCodeOneIsOnlyCountedAndDelivered) {
    RawPcb raw;
    input(chain(icmp6_packet(kPeer, kMe, ICMP6_ECHO_REQUEST, 1, {0, 1, 0, 1}), eth()));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(delta(ICMP6_STAT_BADCODE), 1u);
    EXPECT_EQ(appended.size(), 1u);
}

TEST_F(Icmp6, WithoutBuffersTheEchoReplyIsMadeFromTheRequestAndRawSocketsGoWithout) {
    RawPcb raw;
    // Answering and raw delivery need the message twice. When no copy can be made, the one packet
    // there is becomes the reply, and the raw socket gets nothing.
    copies_fail = true;
    input(chain(icmp6_packet(kPeer, kMe, ICMP6_ECHO_REQUEST, 0, {0, 1, 0, 1}), eth()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[40], ICMP6_ECHO_REPLY);
    EXPECT_TRUE(appended.empty());
}

TEST_F(Icmp6, TheTypeFilterKeepsMessagesFromARawSocketAndUndoesTheDeliveryCount) {
    RawPcb raw;
    ICMP6_FILTER_SETBLOCK(ICMP6_ECHO_REQUEST, &raw.filter);
    const uint64_t d0 = ip6_delivered();
    input(chain(icmp6_packet(kPeer, kMe, ICMP6_ECHO_REQUEST, 0, {0, 1, 0, 1}), eth()));
    EXPECT_TRUE(appended.empty());
    EXPECT_EQ(sent.size(), 1u) << "the reply goes anyway";
    // A message that no socket takes has its delivery count taken back. Nothing on this path has
    // added that count beforehand, so the total ends one below where it began.
    EXPECT_EQ(ip6_delivered(), d0 - 1);

    input(chain(icmp6_packet(kPeer, kMe, ICMP6_ECHO_REPLY, 0, {0, 1, 0, 1}), eth()));
    EXPECT_EQ(appended.size(), 1u) << "other types still pass";
    // Still d0 - 1: the accepted reply is not taken back, so only the blocked request has moved
    // the count.
    EXPECT_EQ(ip6_delivered(), d0 - 1);

    // Two sockets that take it: each gets a copy.
    RawPcb second;
    input(chain(icmp6_packet(kPeer, kMe, ICMP6_ECHO_REPLY, 0, {0, 1, 0, 1}), eth()));
    // One append is left from the echo reply before, and this message adds two, so the new ones
    // are at indexes 1 and 2.
    ASSERT_EQ(appended.size(), 3u);
    EXPECT_EQ(appended[1].sb, &raw.so.so_rcv);
    EXPECT_EQ(appended[2].sb, &second.so.so_rcv);
}

TEST_F(Icmp6, NeighbourDiscoveryMessagesGoToTheirInputsWhenLongEnoughAndWellCoded) {
    struct Case {
        uint8_t type, code;
        size_t body;  // bytes after the 4-byte header
        const char* to;   // nullptr: not handed
        size_t counter;   // counted instead, 0: nothing
    };
    // Lengths sit on the boundary. A neighbour solicitation needs 4 + 20 = 24 bytes, so a body of
    // 19 is one short; a router advertisement needs 4 + 12 = 16, so 11 is one short. A message
    // with a bad length or code is counted and not handed on, but raw sockets still get it.
    const Case cases[] = {
        {ND_NEIGHBOR_SOLICIT, 0, 20, "ns", 0},
        {ND_NEIGHBOR_SOLICIT, 0, 19, nullptr, ICMP6_STAT_BADLEN},
        {ND_NEIGHBOR_ADVERT, 0, 20, "na", 0},
        {ND_NEIGHBOR_ADVERT, 1, 20, nullptr, ICMP6_STAT_BADCODE},
        {ND_ROUTER_SOLICIT, 0, 4, "rs", 0},
        {ND_ROUTER_ADVERT, 0, 12, "ra", 0},
        {ND_ROUTER_ADVERT, 0, 11, nullptr, ICMP6_STAT_BADLEN},
        {ICMP6_NI_QUERY, 0, 12, "ni", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.code) << " +" << c.body);
        clear_records();
        // Made anew for each case, so one socket at a time is bound and one append is expected.
        RawPcb raw;
        // A counter of 0 in the table means that none is expected, so it must not be read as an
        // index.
        const uint64_t n0 = c.counter != 0 ? delta(c.counter) : 0;
        // Neighbour discovery runs between link-local neighbours with hop limit 255, which shows
        // that no router has forwarded the message.
        input(chain(icmp6_packet(zoned("fe80::2", 1), zoned("fe80::1", 1), c.type, c.code,
                                 std::vector<uint8_t>(c.body, 0), 255),
                    eth()));
        if (c.to != nullptr) {
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].to, c.to);
            EXPECT_EQ(handed[0].off, 40);
        } else {
            EXPECT_TRUE(handed.empty());
            EXPECT_EQ(delta(c.counter), n0 + 1);
        }
        EXPECT_EQ(appended.size(), 1u) << "raw sockets see every checked message";
    }
}

TEST_F(Icmp6, AnErrorReachesTheQuotedProtocolWithTheQuotedAddressesAndChain) {
    // A routing header of type 0 with segments left names the final
    // destination; a later fragment header of a first fragment is walked.
    const struct in6_addr last = a6("2001:db8:7::7");
    // Next header 44, length 4, type 0, one segment left. The length counts 8-byte units after the
    // first, so the header takes (4 + 1) * 8 = 40 bytes: 8 fixed ones and two addresses.
    std::vector<uint8_t> rh = {44, 4, 0, 1, 0, 0, 0, 0};
    const struct in6_addr mid = a6("2001:db8:6::6");
    rh.insert(rh.end(), reinterpret_cast<const uint8_t*>(&mid), reinterpret_cast<const uint8_t*>(&mid) + 16);
    rh.insert(rh.end(), reinterpret_cast<const uint8_t*>(&last), reinterpret_cast<const uint8_t*>(&last) + 16);
    // Bytes 2-3 hold the fragment offset in their upper 13 bits. With 0 this is a first fragment,
    // so the UDP header does follow. Setting byte 3 to 8 further down makes the offset one unit, 8
    // bytes into the datagram, where no UDP header can be found.
    std::vector<uint8_t> frag = {17, 0, 0, 0, 0, 0, 0, 1};
    std::vector<uint8_t> ext = rh;
    ext.insert(ext.end(), frag.begin(), frag.end());
    RawPcb raw;
    input(chain(error_about(ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0, udp_from_me(8, ext, IPPROTO_ROUTING)),
                eth()));
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0].cmd, PRC_UNREACH_PORT);
    // The quoted IPv6 header still says kPeer. With a segment left, the packet was on its way to
    // the last address in the routing header, and that is the one the protocol must look up.
    EXPECT_EQ(0, memcmp(&ctl[0].dst.sin6_addr, &last, 16)) << "the routing header's last address";
    EXPECT_EQ(0, memcmp(&ctl[0].final_dst, &last, 16));
    EXPECT_EQ(0, memcmp(&ctl[0].src.sin6_addr, &kMe, 16));
    EXPECT_EQ(ctl[0].src.sin6_flowinfo, htonl(0xa1234u)) << "the flow label alone";
    EXPECT_EQ(ctl[0].nxt, IPPROTO_UDP);
    // Counted from the start of the received packet: 48 bytes of outer IPv6 and ICMPv6 header, 40
    // of quoted IPv6 header and 40 + 8 of extension headers make 136.
    EXPECT_EQ(ctl[0].offset, 48 + 40 + static_cast<int>(ext.size())) << "the quoted UDP header";
    EXPECT_FALSE(ctl[0].has_mtu);
    EXPECT_EQ(appended.size(), 1u);

    // A later fragment ends the walk at the fragment header.
    frag[3] = 8;
    ctl.clear();
    input(chain(error_about(ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0, udp_from_me(8, frag, IPPROTO_FRAGMENT)),
                eth()));
    EXPECT_TRUE(ctl.empty()) << "no protocol row for 44 has control input";
}

TEST_F(Icmp6, ErrorCodesMapToTheirCommands) {
    struct Case {
        uint8_t type, code;
        int cmd;  // -1: bad code, no control input
    };
    // Two rows stand out. Packet too big passes with code 9, because its code is not judged. Type
    // 100, an error type with no command of its own, reaches control input as PRC_NCMDS instead of
    // being counted as a bad code.
    const Case cases[] = {
        {1, 0, PRC_UNREACH_NET}, {1, 1, PRC_UNREACH_PROTOCOL}, {1, 2, PRC_UNREACH_NET}, {1, 3, PRC_HOSTDEAD},
        {1, 4, PRC_UNREACH_PORT}, {1, 5, -1}, {3, 0, PRC_TIMXCEED_INTRANS}, {3, 1, PRC_TIMXCEED_REASS},
        {3, 2, -1}, {4, 0, PRC_PARAMPROB}, {4, 1, PRC_UNREACH_PROTOCOL}, {4, 2, PRC_PARAMPROB}, {4, 3, -1},
        {2, 9, PRC_MSGSIZE}, {100, 0, PRC_NCMDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.code));
        clear_records();
        const uint64_t bad0 = delta(ICMP6_STAT_BADCODE);
        // 1500 is read as the MTU in the type 2 row; in the others it just fills the word.
        input(chain(error_about(c.type, c.code, 1500, udp_from_me()), eth()));
        if (c.cmd < 0) {
            EXPECT_TRUE(ctl.empty());
            EXPECT_EQ(delta(ICMP6_STAT_BADCODE), bad0 + 1);
        } else {
            ASSERT_EQ(ctl.size(), 1u);
            EXPECT_EQ(ctl[0].cmd, c.cmd);
        }
    }
}

TEST_F(Icmp6, AnErrorTooShortToQuoteAHeaderIsDropped) {
    RawPcb raw;
    auto quoted = udp_from_me();
    // One byte less than an IPv6 header. Unlike a message with a bad code, this one does not reach
    // raw sockets either.
    quoted.resize(39);
    input(chain(error_about(ICMP6_DST_UNREACH, 0, 0, quoted), eth()));
    EXPECT_TRUE(ctl.empty());
    EXPECT_TRUE(appended.empty());
    EXPECT_EQ(delta(ICMP6_STAT_TOOSHORT), 1u);
}

// ---- Errors sent.

TEST_F(Icmp6, ErrorsAboutErrorsRedirectsAndGroupsAreSuppressed) {
    const struct in6_addr group = a6("ff0e::1");
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        uint32_t mflags;
        int type, code;
        bool sent;
        // Whether ICMP6_STAT_CANTERROR rises. It does for errors about errors or redirects and for
        // decrypted packets, but not for groups, link multicast or unusable sources, so it is not
        // simply the opposite of sent.
        bool canterror;
    };
    auto about_icmp6 = [](uint8_t type) {
        return icmp6_packet(kPeer, kMe, type, 0, std::vector<uint8_t>(12, 0));
    };
    auto to_group = packet6(kPeer, group, IPPROTO_UDP, std::vector<uint8_t>(8, 0));
    auto from_group = packet6(group, kMe, IPPROTO_UDP, std::vector<uint8_t>(8, 0));
    auto from_any = packet6(a6("::"), kMe, IPPROTO_UDP, std::vector<uint8_t>(8, 0));
    // An echo reply is informational, so an error about it may go out. For a group destination two
    // errors pass: packet too big (2/0) and unknown option (4/2). The link multicast row has a
    // unicast IPv6 destination, so the M_MCAST flag alone must stop the error.
    const Case cases[] = {
        {"about an echo reply", about_icmp6(ICMP6_ECHO_REPLY), 0, 1, 4, true, false},
        {"about a destination unreachable", about_icmp6(ICMP6_DST_UNREACH), 0, 1, 4, false, true},
        {"about a redirect", about_icmp6(ND_REDIRECT), 0, 1, 4, false, true},
        {"to a group", to_group, 0, 1, 4, false, false},
        {"to a group, too big", to_group, 0, 2, 0, true, false},
        {"to a group, unknown option", to_group, 0, 4, 2, true, false},
        {"to a group, bad header", to_group, 0, 4, 0, false, false},
        {"link multicast", packet6(kPeer, kMe, IPPROTO_UDP, std::vector<uint8_t>(8, 0)), M_MCAST, 3, 0, false,
         false},
        {"from a group", from_group, 0, 2, 0, false, false},
        {"from ::", from_any, 0, 2, 0, false, false},
        {"decrypted", packet6(kPeer, kMe, IPPROTO_UDP, std::vector<uint8_t>(8, 0)), M_DECRYPTED, 1, 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_records();
        selectsrc_answer = &kMe;  // a group destination is no source
        const uint64_t e0 = delta(ICMP6_STAT_ERROR), c0 = delta(ICMP6_STAT_CANTERROR);
        error(chain(c.pkt, eth(), c.mflags), c.type, c.code);
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
        // ICMP6_STAT_ERROR counts attempts, so it rises by one even when the error is suppressed.
        EXPECT_EQ(delta(ICMP6_STAT_ERROR), e0 + 1);
        EXPECT_EQ(delta(ICMP6_STAT_CANTERROR), c0 + (c.canterror ? 1 : 0));
    }
}

TEST_F(Icmp6, AnErrorQuotesAtMost1232BytesWithTheQuotedZonesCleared) {
    const struct in6_addr ll_peer = zoned("fe80::9", 1);
    // 40 + 1960 = 2000 bytes, well over what one error can quote.
    auto big = packet6(ll_peer, zoned("fe80::1", 1), IPPROTO_UDP, std::vector<uint8_t>(1960, 0x5a));
    ASSERT_EQ(big.size(), 2000u);
    error(chain(big, eth()), ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, 0x1234);
    ASSERT_EQ(sent.size(), 1u);
    const auto& e = sent[0].bytes;
    // 40 bytes of IPv6 header, 8 of ICMPv6 header and 1232 quoted bytes, which together make the
    // IPv6 minimum MTU.
    EXPECT_EQ(e.size(), 1280u);
    EXPECT_TRUE(sent[0].pkthdr_ok);
    EXPECT_EQ(e[40], ICMP6_PARAM_PROB);
    EXPECT_EQ(be32(e, 44), 0x1234u) << "the pointer in network order";
    // Bytes 24 to 39 of the offending packet are its destination, which becomes the source at
    // bytes 8 to 23 of the error.
    EXPECT_EQ(0, memcmp(&e[8], &big[24], 16)) << "from the packet's destination, zone kept for output";
    EXPECT_EQ(0, memcmp(&e[24], &big[8], 16));
    // The quoted packet starts at 48 and its source at 8 within it; a zone would sit two bytes
    // further on, at 58. The sender must get its packet back as it was on the wire, without our
    // zone number.
    EXPECT_EQ(be16(e, 48 + 8 + 2), 0u) << "the quoted source has no zone";
    EXPECT_EQ(be16(e, 48 + 24 + 2), 0u) << "the quoted destination has no zone";
    // The payload length leaves out the 40-byte IPv6 header: 1280 - 40.
    EXPECT_EQ(be16(e, 4), 1240u);
    EXPECT_TRUE(icmp6_sum_ok(e));
    EXPECT_EQ(sent[0].rcvif, nullptr);
    EXPECT_EQ(delta(ICMP6_STAT_PARAMPROB_HEADER), 1u);
    EXPECT_EQ(delta(ICMP6_STAT_OUTHIST + ICMP6_PARAM_PROB), 1u);
}

TEST_F(Icmp6, AHeldPacketGetsTheZonesOfItsInterfaceBeforeTheError) {
    // Held before its addresses carried zones: the wire's fe80::9.
    auto held = packet6(a6("fe80::9"), a6("fe80::1"), IPPROTO_UDP, std::vector<uint8_t>(8, 0));
    mutex_enter(softnet_lock);
    // chain() gets no receiving interface here, so the last argument is the only source of a zone.
    // With null there, fe80::9 could not be tied to a link and the error is dropped.
    icmp6_error2(chain(held, nullptr), ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0, nullptr);
    EXPECT_TRUE(sent.empty()) << "no interface: dropped";
    icmp6_error2(chain(held, nullptr), ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0, eth());
    mutex_exit(softnet_lock);
    ASSERT_EQ(sent.size(), 1u);
    const struct in6_addr to = zoned("fe80::9", 1);
    EXPECT_EQ(0, memcmp(&sent[0].bytes[24], &to, 16)) << "sent within tst0's zone";
    EXPECT_EQ(delta(ICMP6_STAT_DST_UNREACH_ADDR), 1u);
}

TEST_F(Icmp6, TheErrorRateLimitHoldsWithinOneSecond) {
    struct Case {
        int limit;
        int tries;
        size_t sent;
    };
    // A limit of 0 sends nothing and a negative one lets every error out. With 100, the first 100
    // of 120 tries go out.
    const Case cases[] = {{0, 5, 0}, {-1, 150, 150}, {100, 120, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        clear_records();
        // Through the sysctl node, as an administrator would.
        int name[4] = {4, AF_INET6, IPPROTO_ICMPV6, ICMPV6CTL_ERRPPSLIMIT};
        size_t len = sizeof(int);
        int old = 0, v = c.limit;
        kauth_test::acting_as root(kauth_test::kRoot);
        ASSERT_EQ(old_sysctl(name, 4, &old, &len, &v, sizeof v, curlwp), 0);
        // Without the jump, errors of the case before could fall into the same one-second window
        // and use up part of this limit.
        host::clock_advance(2 * hz);  // a fresh window
        const uint64_t f0 = delta(ICMP6_STAT_TOOFREQ);
        for (int i = 0; i < c.tries; i++)
            error(chain(packet6(kPeer, kMe, IPPROTO_UDP, std::vector<uint8_t>(8, 0)), eth()), 1, 4);
        EXPECT_EQ(sent.size(), c.sent);
        // Each error held back is counted: 5 for limit 0, none for -1, and 120 - 100 = 20 for 100.
        EXPECT_EQ(delta(ICMP6_STAT_TOOFREQ), f0 + static_cast<uint64_t>(c.tries) - c.sent);
    }
}

// One arrival situation for icmp6_reflect: the address tag on the packet, its destination, whether
// source selection can answer, and the source the reply must carry.
struct ReflectCase {
    const char* what;
    bool tag;
    uint32_t tag_flags;
    struct in6_addr dst;
    bool select;        // in6_selectsrc has an answer
    struct in6_addr want;  // :: = nothing sent
};

TEST_F(Icmp6, RepliesComeFromTheArrivalAddressWhenItIsUsable) {
    const struct in6_addr tagged = a6("2001:db8::77");
    const struct in6_addr chosen = a6("2001:db8::99");
    const struct in6_addr none = {};
    // The rows show the order of choice: first the tagged address unless it is tentative or
    // anycast, then the packet's destination if it is ours, then source selection. A group
    // destination goes straight to selection even though its tag would be usable. With no answer
    // from selection either, nothing is sent.
    const ReflectCase cases[] = {
        {"tag", true, 0, kMe, true, tagged},
        {"tentative tag", true, IN6_IFF_TENTATIVE, kMe, true, chosen},
        {"anycast tag", true, IN6_IFF_ANYCAST, kMe, true, chosen},
        {"no tag, our address", false, 0, kMe, true, kMe},
        {"no tag, not ours", false, 0, a6("2001:db8::55"), true, chosen},
        {"to a group", true, 0, a6("ff0e::1"), true, chosen},
        {"no source at all", false, 0, a6("2001:db8::55"), false, none},
    };
    for (const ReflectCase& c : cases) {
        SCOPED_TRACE(c.what);
        clear_records();
        selectsrc_answer = c.select ? &chosen : nullptr;
        struct mbuf* m = chain(icmp6_packet(kPeer, c.dst, ICMP6_ECHO_REPLY, 0, {0, 1, 0, 1}), eth());
        if (c.tag) {
            struct m_tag* t = m_tag_get(PACKET_TAG_INET6, sizeof(struct ip6_aux_record), MBUF_NOWAIT);
            auto* aux = static_cast<struct ip6_aux_record*>(m_tag_data(t));
            *aux = {};
            aux->addr = tagged;
            aux->addr_flags = c.tag_flags;
            // From here the tag belongs to the packet and goes away with it, so the test does not
            // free it.
            m_tag_prepend(m, t);
        }
        mutex_enter(softnet_lock);
        icmp6_reflect(m, 40);
        mutex_exit(softnet_lock);
        if (IN6_IS_ADDR_UNSPECIFIED(&c.want)) {
            // The packet must still be freed when no source is found; the mbuf count in TearDown
            // checks that.
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(0, memcmp(&sent[0].bytes[8], &c.want, 16));
        EXPECT_TRUE(icmp6_sum_ok(sent[0].bytes));
    }
}

TEST_F(Icmp6, ErrorsTakeTheirSourceFromTheArrivalTag) {
    const struct in6_addr tagged = a6("2001:db8::77");
    struct mbuf* m = chain(packet6(kPeer, kMe, IPPROTO_UDP, std::vector<uint8_t>(8, 0)), eth());
    struct m_tag* t = m_tag_get(PACKET_TAG_INET6, sizeof(struct ip6_aux_record), MBUF_NOWAIT);
    auto* aux = static_cast<struct ip6_aux_record*>(m_tag_data(t));
    *aux = {};
    aux->addr = tagged;
    m_tag_prepend(m, t);
    error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT);
    ASSERT_EQ(sent.size(), 1u);
    // kMe, the packet's destination, is one of our addresses too, so this shows that the tag goes
    // first.
    EXPECT_EQ(0, memcmp(&sent[0].bytes[8], &tagged, 16));
    EXPECT_EQ(sent[0].bytes[7], ip6_defhlim) << "an error has no receiving interface";
}

TEST_F(Icmp6, ExtensionHeadersAreNotReturned) {
    // An echo request behind an 8-byte destination-options header.
    std::vector<uint8_t> msg = {ICMP6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1};
    // Next header ICMPv6 and length 0, which means 8 bytes in all. The rest is one padding option:
    // type 1, length 4 and four zero bytes.
    std::vector<uint8_t> body = {IPPROTO_ICMPV6, 0, 1, 4, 0, 0, 0, 0};
    body.insert(body.end(), msg.begin(), msg.end());
    auto p = packet6(kPeer, kMe, IPPROTO_DSTOPTS, body);
    // Checksum of the message at 48.
    auto tmp = icmp6_packet(kPeer, kMe, ICMP6_ECHO_REQUEST, 0, {0, 1, 0, 1});
    // The checksum covers the addresses, the message length and the message, but no extension
    // header. The sum of the same message without the options header therefore fits here, moved
    // from bytes 42-43 to 50-51.
    p[50] = tmp[42];
    p[51] = tmp[43];
    input(chain(p, eth()), 48);
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0].bytes;
    // 40 + 8: the options header is gone, so the next header field must now name ICMPv6 directly
    // and the payload length must shrink to 8.
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[6], IPPROTO_ICMPV6);
    EXPECT_EQ(r[40], ICMP6_ECHO_REPLY);
    EXPECT_EQ(be16(r, 4), 8u);
    EXPECT_TRUE(icmp6_sum_ok(r));
}

// ---- Path MTU.

struct PathMtu : Icmp6 {
    struct rtentry* net = nullptr;
    void SetUp() override {
        Icmp6::SetUp();
        // 2001:db8:5::/64 through the router 2001:db8::2.
        struct sockaddr_in6 dst = {}, gw = {}, mask = {};
        dst.sin6_len = gw.sin6_len = sizeof dst;
        dst.sin6_family = gw.sin6_family = mask.sin6_family = AF_INET6;
        dst.sin6_addr = a6("2001:db8:5::");
        gw.sin6_addr = a6("2001:db8::2");
        // sin6_addr starts 8 bytes into the structure, so a length of 16 ends the mask after 8
        // address bytes, which is the /64. The memset below fills just those.
        mask.sin6_len = 16;
        memset(&mask.sin6_addr, 0xff, 8);
        mutex_enter(softnet_lock);
        ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr*>(&dst), reinterpret_cast<struct sockaddr*>(&gw),
                            reinterpret_cast<struct sockaddr*>(&mask), RTF_GATEWAY | RTF_STATIC, &net),
                  0);
        mutex_exit(softnet_lock);
        // Gives up the reference that came back with the new route. The routing table keeps the
        // route until TearDown deletes it.
        net->rt_refcnt--;
    }
    void TearDown() override {
        mutex_enter(softnet_lock);
        // Emptying the queue this way also removes the learned host routes.
        // ReportsSetHostRouteMtusByTheirValidation relies on that between its cases.
        rt_timer_queue_remove_all(icmp6_mtudisc_timeout_q, 1);
        struct sockaddr_in6 dst = {};
        dst.sin6_len = sizeof dst;
        dst.sin6_family = AF_INET6;
        dst.sin6_addr = a6("2001:db8:5::");
        struct sockaddr_in6 mask = dst;
        mask.sin6_len = 16;
        // The mask began as a copy of dst, so the prefix bits must go before the ones are set.
        memset(&mask.sin6_addr, 0, 16);
        memset(&mask.sin6_addr, 0xff, 8);
        (void)rtrequest(RTM_DELETE, reinterpret_cast<struct sockaddr*>(&dst), nullptr,
                        reinterpret_cast<struct sockaddr*>(&mask), 0, nullptr);
        mutex_exit(softnet_lock);
        Icmp6::TearDown();
    }
    // The host route's MTU, 0 when there is no host route.
    uint64_t host_mtu(const struct in6_addr& a) {
        struct sockaddr_in6 s = {};
        s.sin6_len = sizeof s;
        s.sin6_family = AF_INET6;
        s.sin6_addr = a;
        mutex_enter(softnet_lock);
        struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&s), 0);
        uint64_t mtu = 0;
        if (rt != nullptr) {
            // Without a host route the lookup may find the /64, which must not count. A host route
            // with no MTU gives 1, which keeps it apart from 0, no host route.
            if ((rt->rt_flags & RTF_HOST) != 0) mtu = rt->rt_rmx.rmx_mtu != 0 ? rt->rt_rmx.rmx_mtu : 1;
            rtfree(rt);
        }
        mutex_exit(softnet_lock);
        return mtu;
    }
    void report(uint32_t mtu, int validated) {
        auto pkt = error_about(ICMP6_PACKET_TOO_BIG, 0, mtu, udp_from_me());
        struct mbuf* m = chain(pkt, eth());
        struct ip6_ctlinput_args a = {};
        a.packet = m;
        // Points at the ICMPv6 header, just past the 40-byte IPv6 header; the reported MTU lies in
        // its second word. Both pointers stay valid until the m_freem below.
        a.icmp6 = mtod(m, uint8_t*) + 40;
        struct in6_addr final_dst = kPeer;
        a.final_destination = &final_dst;
        mutex_enter(softnet_lock);
        icmp6_mtudisc_update(&a, validated);
        mutex_exit(softnet_lock);
        // icmp6_mtudisc_update only reads the packet, so the caller still has to free it.
        m_freem(m);
    }
};

TEST_F(PathMtu, ReportsSetHostRouteMtusByTheirValidation) {
    struct Case {
        uint32_t mtu;
        int validated;
        uint64_t want;  // 0: no host route
        bool callback;
    };
    // An unvalidated report of 1000 is ignored. A validated one is refused up to 55; from 56 a
    // value as low as 1000 is raised to 1272. 1400 is taken as reported, validated or not. 1500 is
    // not below the link's MTU, so the host route is made without one, yet the callbacks still
    // run.
    const Case cases[] = {
        {1000, 0, 0, false}, {50, 1, 0, false}, {55, 1, 0, false}, {56, 1, 1272, true},
        {1000, 1, 1272, true}, {1400, 0, 1400, true}, {1500, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mtu << (c.validated ? " validated" : ""));
        clear_records();
        mutex_enter(softnet_lock);
        // Removes the host route of the case before; otherwise the assertion that follows would
        // fail from the fourth report on.
        rt_timer_queue_remove_all(icmp6_mtudisc_timeout_q, 1);
        mutex_exit(softnet_lock);
        ASSERT_EQ(host_mtu(kPeer), 0u);
        const uint64_t ch0 = delta(ICMP6_STAT_PMTUCHG);
        report(c.mtu, c.validated);
        EXPECT_EQ(host_mtu(kPeer), c.want) << "1: a host route without an MTU (not below the link's)";
        EXPECT_EQ(mtu_callbacks.size(), c.callback ? 1u : 0u);
        // The change counter moves only when an MTU is stored, so neither 0, no route, nor 1, a
        // route without an MTU, counts.
        EXPECT_EQ(delta(ICMP6_STAT_PMTUCHG), ch0 + (c.want > 1 ? 1 : 0));
    }
}

TEST_F(PathMtu, TooBigInputReachesTheProtocolAndTheHostRoute) {
    input(chain(error_about(ICMP6_PACKET_TOO_BIG, 0, 1300, udp_from_me()), eth()));
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0].cmd, PRC_MSGSIZE);
    EXPECT_TRUE(ctl[0].has_mtu);
    EXPECT_EQ(ctl[0].mtu, 1300u);
    // The route is made for kPeer because udp_from_me, the quoted packet, was sent there. The
    // address comes from the quote, not from the sender of the error.
    EXPECT_EQ(host_mtu(kPeer), 1300u);
    ASSERT_EQ(mtu_callbacks.size(), 1u);
    EXPECT_EQ(0, memcmp(&mtu_callbacks[0], &kPeer, 16));
}

TEST_F(PathMtu, TheRouteLimitsCountTheQueue) {
    const int hi = icmp6_mtudisc_hiwat, lo = icmp6_mtudisc_lowat;
    // With both limits at 0, the first report finds an empty queue and is accepted, since 0 is not
    // more than 0. It leaves one entry, so the next unvalidated report is over the limit.
    icmp6_mtudisc_lowat = 0;
    icmp6_mtudisc_hiwat = 0;
    report(1400, 0);
    EXPECT_EQ(host_mtu(kPeer), 1400u) << "an empty queue holds no more than 0";
    const struct in6_addr other = a6("2001:db8:5::10");
    struct ip6_ctlinput_args a = {};
    auto pkt = error_about(ICMP6_PACKET_TOO_BIG, 0, 1400, udp_from_me());
    struct mbuf* m = chain(pkt, eth());
    a.packet = m;
    a.icmp6 = mtod(m, uint8_t*) + 40;
    a.final_destination = &other;
    mutex_enter(softnet_lock);
    icmp6_mtudisc_update(&a, 0);
    // Lifting the low limit alone is enough, though the high one is still 0: the low limit governs
    // unvalidated reports. The same packet can serve both calls because the update does not
    // consume it.
    icmp6_mtudisc_lowat = -1;
    icmp6_mtudisc_update(&a, 0);
    mutex_exit(softnet_lock);
    m_freem(m);
    EXPECT_EQ(host_mtu(other), 1400u) << "refused at the limit, taken without one";
    // One from the first report and one from the last call. The refused call in between told
    // nobody.
    EXPECT_EQ(mtu_callbacks.size(), 2u);
    icmp6_mtudisc_hiwat = hi;
    icmp6_mtudisc_lowat = lo;
}

TEST_F(PathMtu, ExpiryDeletesLearnedHostRoutesAndResetsOthers) {
    report(1400, 1);
    ASSERT_EQ(host_mtu(kPeer), 1400u);
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr = kPeer;
    mutex_enter(softnet_lock);
    // Takes a reference that is held to the end of the test, so the route can be changed and read
    // between the timeouts, which are called directly here under softnet_lock.
    struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&s), 0);
    ASSERT_NE(rt, nullptr);
    // A host route someone else made: only its MTU goes.
    rt->rt_flags &= ~RTF_DYNAMIC;
    icmp6_mtudisc_timeout(rt, nullptr);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 0u);
    rt->rt_rmx.rmx_mtu = 1400;
    rt->rt_rmx.rmx_locks |= RTV_MTU;
    icmp6_mtudisc_timeout(rt, nullptr);
    EXPECT_EQ(rt->rt_rmx.rmx_mtu, 1400u) << "a locked MTU stays";
    // The route has no RTF_DYNAMIC at this point, so the redirect timeout must leave it alone.
    icmp6_redirect_timeout(rt, nullptr);
    EXPECT_NE(rt->rt_flags & RTF_UP, 0u) << "the redirect timeout wants gateway, host and dynamic";
    // Makes it a learned route again. The MTU lock is still set, but it protects only the value:
    // the timeout deletes the whole route all the same.
    rt->rt_flags |= RTF_DYNAMIC;
    icmp6_mtudisc_timeout(rt, nullptr);
    EXPECT_EQ(rt->rt_flags & RTF_UP, 0u) << "deleted";
    // The deleted route can still be read above because of the reference from rtalloc1. This gives
    // it up, so rt must not be used afterwards.
    rtfree(rt);
    mutex_exit(softnet_lock);
    EXPECT_EQ(host_mtu(kPeer), 0u);
}

// ---- Redirects.

struct Redirect : PathMtu {
    const struct in6_addr router = zoned("fe80::2", 1);
    const struct in6_addr better = zoned("fe80::3", 1);
    void SetUp() override {
        PathMtu::SetUp();
        // 2001:db8:6::/64 through fe80::2 on tst0.
        struct sockaddr_in6 dst = {}, gw = {}, mask = {};
        dst.sin6_len = gw.sin6_len = sizeof dst;
        dst.sin6_family = gw.sin6_family = mask.sin6_family = AF_INET6;
        dst.sin6_addr = a6("2001:db8:6::");
        gw.sin6_addr = router;
        mask.sin6_len = 16;
        memset(&mask.sin6_addr, 0xff, 8);
        struct rtentry* rt = nullptr;
        mutex_enter(softnet_lock);
        ASSERT_EQ(rtrequest(RTM_ADD, reinterpret_cast<struct sockaddr*>(&dst), reinterpret_cast<struct sockaddr*>(&gw),
                            reinterpret_cast<struct sockaddr*>(&mask), RTF_GATEWAY | RTF_STATIC, &rt),
                  0);
        rt->rt_refcnt--;
        mutex_exit(softnet_lock);
    }
    void TearDown() override {
        mutex_enter(softnet_lock);
        // Clears out the host routes that accepted redirects made, before the prefix they came
        // from is deleted.
        rt_timer_queue_remove_all(icmp6_redirect_timeout_q, 1);
        struct sockaddr_in6 dst = {};
        dst.sin6_len = sizeof dst;
        dst.sin6_family = AF_INET6;
        dst.sin6_addr = a6("2001:db8:6::");
        struct sockaddr_in6 mask = dst;
        mask.sin6_len = 16;
        memset(&mask.sin6_addr, 0, 16);
        memset(&mask.sin6_addr, 0xff, 8);
        (void)rtrequest(RTM_DELETE, reinterpret_cast<struct sockaddr*>(&dst), nullptr,
                        reinterpret_cast<struct sockaddr*>(&mask), 0, nullptr);
        mutex_exit(softnet_lock);
        PathMtu::TearDown();
    }
    std::vector<uint8_t> redirect(const struct in6_addr& src, uint8_t hlim, const struct in6_addr& target,
                                  const struct in6_addr& dst, const std::vector<uint8_t>& opts = {}) {
        // The reserved word. With the target and the destination after it, a redirect without
        // options is 4 + 4 + 16 + 16 = 40 bytes.
        std::vector<uint8_t> body(4, 0);
        // The message's addresses as sent: no zones.
        struct in6_addr t = target, d = dst;
        // Only a link-local target has a zone in bytes 2-3. In a global one such as 2001:db8:9::9
        // they hold 0db8 and must stay.
        if (IN6_IS_ADDR_LINKLOCAL(&t)) t.s6_addr16[1] = 0;
        body.insert(body.end(), reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + 16);
        body.insert(body.end(), reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 16);
        body.insert(body.end(), opts.begin(), opts.end());
        // As IPv6 input leaves it: the header's zones embedded.
        return icmp6_packet(src, zoned("fe80::1", 1), ND_REDIRECT, 0, body, hlim);
    }
};

TEST_F(Redirect, BadRedirectsAreCountedAndChangeNothing) {
    const struct in6_addr dst = a6("2001:db8:6::5");
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
    };
    // Each row departs from a good redirect in one point. A target must be a link-local router or
    // the destination itself, and 2001:db8:9::9 is neither. The option's length byte 2 means 16
    // bytes, while a 6-byte Ethernet address needs 2 + 6 = 8, length 1.
    const Case cases[] = {
        {"from a global address", redirect(a6("2001:db8::2"), 255, better, dst)},
        {"hop limit 254", redirect(router, 254, better, dst)},
        {"not from the current router", redirect(zoned("fe80::4", 1), 255, better, dst)},
        {"to a group", redirect(router, 255, better, a6("ff0e::1"))},
        {"neither router nor on-link", redirect(router, 255, a6("2001:db8:9::9"), dst)},
        {"link-layer option of the wrong length", redirect(router, 255, better, dst, {2, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                                        0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_records();
        const uint64_t b0 = delta(ICMP6_STAT_BADREDIRECT);
        input(chain(c.pkt, eth()));
        EXPECT_EQ(delta(ICMP6_STAT_BADREDIRECT), b0 + 1);
        // host_mtu serves as a route test here: it gives at least 1 for any host route, so 0
        // proves that none was made.
        EXPECT_EQ(host_mtu(dst), 0u) << "no host route";
        for (const Handed& h : handed) EXPECT_NE(h.to, "cache");
    }
}

TEST_F(Redirect, ARouterRedirectMakesAHostRouteAndAnOnLinkOneOnlyACacheEntry) {
    const struct in6_addr dst = a6("2001:db8:6::5");
    input(chain(redirect(router, 255, better, dst), eth()));
    EXPECT_EQ(delta(ICMP6_STAT_BADREDIRECT), 0u);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].to, "cache");
    // In a "cache" record, off holds the kind of redirect rather than an offset.
    EXPECT_EQ(handed[0].off, ND_REDIRECT_ROUTER);
    EXPECT_EQ(0, memcmp(handed[0].bytes.data(), &better, 16)) << "the target, zone embedded";
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr = dst;
    mutex_enter(softnet_lock);
    struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&s), 0);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_flags & (RTF_HOST | RTF_GATEWAY), static_cast<unsigned>(RTF_HOST | RTF_GATEWAY));
    struct sockaddr_in6 gw;
    memcpy(&gw, rt->rt_gateway, sizeof gw);
    EXPECT_EQ(0, memcmp(&gw.sin6_addr, &better, 16));
    rtfree(rt);
    // The new host route has a timer, so it will age out by itself.
    EXPECT_EQ(rt_timer_count(icmp6_redirect_timeout_q), 1u);
    mutex_exit(softnet_lock);

    // On-link: the target is the destination.
    clear_records();
    const struct in6_addr onlink = a6("2001:db8:6::6");
    const uint64_t bad0 = delta(ICMP6_STAT_BADREDIRECT);
    // Target and destination are equal, which says that the destination is a neighbour. A
    // neighbour cache entry is enough then, and no route through a gateway is needed.
    input(chain(redirect(router, 255, onlink, onlink), eth()));
    EXPECT_EQ(delta(ICMP6_STAT_BADREDIRECT), bad0);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].off, ND_REDIRECT_ONLINK);
    EXPECT_EQ(host_mtu(onlink), 0u) << "no route for an on-link redirect";

    // Not while forwarding, nor with redirects off.
    clear_records();
    icmp6_rediraccept = 0;
    input(chain(redirect(router, 255, onlink, onlink), eth()));
    // Set back before the check, so that a failed expectation cannot leave redirects off for later
    // tests.
    icmp6_rediraccept = 1;
    EXPECT_TRUE(handed.empty());
}

TEST_F(Redirect, ForwardingRedirectsANeighbourQuotingWhatFits) {
    const struct in6_addr src = a6("2001:db8::9");
    const struct in6_addr dst = a6("2001:db8:6::5");
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr = dst;
    mutex_enter(softnet_lock);
    // Finds the /64 through fe80::2. The reference is held over all the cases, which pass the same
    // route, and is given up at the end.
    struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&s), 0);
    mutex_exit(softnet_lock);
    ASSERT_NE(rt, nullptr);
    struct Case {
        const char* what;
        int forwarding;
        struct in6_addr from;
        size_t payload;
        size_t want;  // bytes sent, 0: nothing
    };
    // The long packet is 40 + 1460 = 1500 bytes and gets cut so that the redirect fits in 1280.
    // The short one is 40 + 13 = 53 bytes; options come in units of 8, so 48 are quoted and the
    // redirect is 80 + 8 + 48 = 136 bytes.
    const Case cases[] = {
        {"a long packet", 1, src, 1460, 1280},
        {"a short one, padded down to 8", 1, src, 13, 80 + 8 + 48},
        {"not forwarding", 0, src, 100, 0},
        {"not a neighbour", 1, a6("2001:db8:9::9"), 100, 0},
    };
    const int fwd = ip6_forwarding;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_records();
        ip6_forwarding = c.forwarding;
        const uint64_t r0 = delta(ICMP6_STAT_REDIRECT);
        auto pkt = packet6(c.from, dst, IPPROTO_UDP, std::vector<uint8_t>(c.payload, 0x77));
        mutex_enter(softnet_lock);
        // The packet is handed over for good, including in the two cases that send nothing; the
        // mbuf count in TearDown would show one that was kept.
        icmp6_redirect_output(chain(pkt, eth()), rt);
        mutex_exit(softnet_lock);
        EXPECT_EQ(delta(ICMP6_STAT_REDIRECT), r0 + 1) << "counted before any suppression";
        if (c.want == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const auto& r = sent[0].bytes;
        EXPECT_EQ(r.size(), c.want);
        EXPECT_TRUE(sent[0].pkthdr_ok);
        // Receivers refuse a redirect with any lower hop limit, as the "hop limit 254" row above
        // expects.
        EXPECT_EQ(r[7], 255);
        EXPECT_EQ(r[40], ND_REDIRECT);
        EXPECT_EQ(0, memcmp(&r[8], &world()->ll.addr.sin6_addr, 16)) << "from our link-local address";
        EXPECT_EQ(0, memcmp(&r[24], &c.from, 16));
        const struct in6_addr target = a6("fe80::2");
        EXPECT_EQ(0, memcmp(&r[48], &target, 16)) << "the router, its zone cleared";
        EXPECT_EQ(0, memcmp(&r[64], &dst, 16));
        EXPECT_EQ(r[80], ND_OPT_REDIRECTED_HEADER);
        // The length byte counts 8-byte units: 56 / 8 = 7 for the short packet and 1200 / 8 = 150
        // for the long one.
        EXPECT_EQ(r[81] * 8u, r.size() - 80) << "the option holds the rest";
        // The option starts at 80 with an 8-byte header of its own, so the quoted packet begins at
        // 88.
        EXPECT_EQ(0, memcmp(&r[88], pkt.data(), r.size() - 88)) << "the head of the packet";
        EXPECT_TRUE(icmp6_sum_ok(r));
        EXPECT_EQ(ifdelta(ICMP6_IFSTAT_OUTREDIRECT), 1u);
        EXPECT_EQ(delta(ICMP6_STAT_OUTHIST + ND_REDIRECT), 1u);
        // Moves the starting point of both delta functions, so that the next case which sends
        // again sees exactly one redirect.
        memcpy(if_before, world()->eth.icmp6_stats, sizeof if_before);
        before = icmp6_stats();
    }
    ip6_forwarding = fwd;
    mutex_enter(softnet_lock);
    rtfree(rt);
    mutex_exit(softnet_lock);
}

TEST_F(Icmp6, TheFilterOptionRoundTrips) {
    RawPcb raw;
    struct icmp6_filter f;
    // Blocks every type first and then opens one, so the checks below can tell a stored filter
    // from an untouched one.
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
    struct sockopt set;
    sockopt_init(&set, IPPROTO_ICMPV6, ICMP6_FILTER, sizeof f);
    memcpy(set.sopt_data, &f, sizeof f);
    EXPECT_EQ(icmp6_ctloutput(PRCO_SETOPT, &raw.so, &set), 0);
    sockopt_destroy(&set);
    EXPECT_TRUE(ICMP6_FILTER_WILLPASS(ICMP6_ECHO_REPLY, &raw.filter));
    EXPECT_FALSE(ICMP6_FILTER_WILLPASS(ICMP6_ECHO_REQUEST, &raw.filter));

    struct sockopt get;
    // Starts with size 0: reading the option must set the size and supply the buffer itself.
    sockopt_init(&get, IPPROTO_ICMPV6, ICMP6_FILTER, 0);
    EXPECT_EQ(icmp6_ctloutput(PRCO_GETOPT, &raw.so, &get), 0);
    ASSERT_EQ(get.sopt_size, sizeof f);
    EXPECT_EQ(0, memcmp(get.sopt_data, &f, sizeof f));
    sockopt_destroy(&get);

    struct sockopt other;
    sockopt_init(&other, IPPROTO_ICMPV6, 1, 0);
    EXPECT_EQ(icmp6_ctloutput(PRCO_GETOPT, &raw.so, &other), ENOPROTOOPT);
    sockopt_destroy(&other);
    // A socket without a filter has nothing to report. That gives EINVAL, while an option number
    // that is not known gives ENOPROTOOPT.
    raw.in6p.icmp6_filter = nullptr;
    sockopt_init(&get, IPPROTO_ICMPV6, ICMP6_FILTER, 0);
    EXPECT_EQ(icmp6_ctloutput(PRCO_GETOPT, &raw.so, &get), EINVAL);
    sockopt_destroy(&get);
}

}  // namespace
