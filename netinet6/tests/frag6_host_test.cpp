// IPv6 reassembly on the host, through the input path: fragments to this
// node are queued, rebuilt without their fragment header and handed to the
// next header; limits, timeouts and bad fragments as the recorders see them.

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/ip6in_world.h"
#include "sys/mbuf.h"

using namespace ip6w;

namespace {

struct Reass : World {};

struct Piece {
    int off, len;
};

// Fragment i of payload as a packet: unfrag (headers before the fragment
// header, whose chain must end in 44), the fragment header, the data.
Bytes fragment(const Bytes& payload, Piece p, uint32_t ident, const Bytes& unfrag = {},
               int first_nxt = IPPROTO_FRAGMENT) {
    const bool more = p.off + p.len < static_cast<int>(payload.size());
    Bytes data(payload.begin() + p.off, payload.begin() + p.off + p.len);
    return packet(kPeer, kLocal, first_nxt, cat({unfrag, frag_hdr(IPPROTO_UDP, p.off, more, ident), data}));
}

const Bytes kPayload = udp(40);
const std::vector<Piece> kPieces = {{0, 16}, {16, 16}, {32, 8}};

TEST_F(Reass, SingleFragmentIsDeliveredAtOnce) {
    Counters c;
    input(fragment(kPayload, {0, 40}, 7));
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].off, 48) << "past the fragment header, which stays";
    EXPECT_EQ(c.since(IP6_STAT_REASSEMBLED), 1u);
    EXPECT_EQ(c.since(IP6_STAT_FRAGMENTS), 1u);
    EXPECT_EQ(frag6_nfragpackets, 0u);
}

TEST_F(Reass, AnyOrderIsReassembled) {
    const Bytes whole = packet(kPeer, kLocal, IPPROTO_UDP, kPayload);
    std::vector<int> order = {0, 1, 2};
    uint32_t ident = 100;
    do {
        for (int split : {0, 44}) {
            upper.clear();
            Counters c;
            for (int i : order)
                input(mbuf_of(fragment(kPayload, kPieces[static_cast<size_t>(i)], ident), &eth0.ifp, 0,
                              i == 0 ? split : 0));
            ident++;
            const std::string what =
                std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) + " split " +
                std::to_string(split);
            ASSERT_EQ(upper.size(), 1u) << what;
            EXPECT_EQ(upper[0].bytes, whole) << what;
            EXPECT_EQ(upper[0].off, 40) << what;
            EXPECT_EQ(c.since(IP6_STAT_REASSEMBLED), 1u) << what;
            EXPECT_EQ(frag6_nfragpackets, 0u) << what;
            EXPECT_EQ(frag6_nfrags, 0u) << what;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// The next header that named the fragment header now names what it carried.
TEST_F(Reass, UnfragmentableHeadersStay) {
    const Bytes dst = opts_hdr(IPPROTO_FRAGMENT, Bytes(6, 0));
    // Split before or inside the options header: the fragment header is not
    // in the first buffer, nor, at 40, the byte that names it.
    for (int split : {0, 40, 44}) {
        upper.clear();
        input(fragment(kPayload, {16, 24}, 9 + split, dst, IPPROTO_DSTOPTS));
        input(mbuf_of(fragment(kPayload, {0, 16}, 9 + split, dst, IPPROTO_DSTOPTS), &eth0.ifp, 0, split));
        ASSERT_EQ(upper.size(), 1u) << split;
        EXPECT_EQ(upper[0].bytes, packet(kPeer, kLocal, IPPROTO_DSTOPTS,
                                         cat({opts_hdr(IPPROTO_UDP, Bytes(6, 0)), kPayload})))
            << split;
        EXPECT_EQ(upper[0].off, 48);
    }
}

// An overlap discards the whole datagram: what was queued goes too, and
// the rest no longer completes it.  An exact copy only drops the copy.
TEST_F(Reass, OverlapDiscardsTheDatagramDuplicatesDoNot) {
    Counters c;
    input(fragment(kPayload, {0, 16}, 20));
    input(fragment(kPayload, {8, 16}, 20));
    EXPECT_EQ(frag6_nfragpackets, 0u);
    EXPECT_EQ(frag6_nfrags, 0u);
    EXPECT_EQ(c.since(IP6_STAT_FRAGDROPPED), 2u);
    input(fragment(kPayload, {16, 16}, 20));
    input(fragment(kPayload, {32, 8}, 20));
    EXPECT_TRUE(upper.empty());
    EXPECT_TRUE(errors.empty()) << "silently";

    input(fragment(kPayload, {0, 16}, 21));
    input(fragment(kPayload, {0, 16}, 21));
    input(fragment(kPayload, {16, 16}, 21));
    input(fragment(kPayload, {32, 8}, 21));
    ASSERT_EQ(upper.size(), 1u) << "the duplicate did not spoil the datagram";
    EXPECT_EQ(upper[0].bytes, packet(kPeer, kLocal, IPPROTO_UDP, kPayload));
}

TEST_F(Reass, BadFragmentsDrawParameterProblems) {
    input(fragment(kPayload, {0, 12}, 30));
    ASSERT_EQ(errors.size(), 1u) << "not a multiple of 8";
    EXPECT_EQ(errors[0].type, ICMP6_PARAM_PROB);
    EXPECT_EQ(errors[0].code, ICMP6_PARAMPROB_HEADER);
    EXPECT_EQ(errors[0].param, 4);

    errors.clear();
    const Bytes big(65528 + 16, 1);
    input(fragment(big, {65528, 16}, 31));
    ASSERT_EQ(errors.size(), 1u) << "past 65535";
    EXPECT_EQ(errors[0].param, 42) << "the fragment offset field";

    // A held fragment that only the first one's headers push past 65535.
    errors.clear();
    const Bytes dst = opts_hdr(IPPROTO_FRAGMENT, Bytes(6, 0));
    const Bytes far(65520 + 16, 2);
    input(fragment(far, {65520, 8}, 32, dst, IPPROTO_DSTOPTS));
    EXPECT_TRUE(errors.empty());
    input(fragment(far, {0, 8}, 32, dst, IPPROTO_DSTOPTS));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param, 50) << "its own fragment offset field";
    EXPECT_EQ(errors[0].quote.size(), 40u + 8 + 8 + 8);
    EXPECT_TRUE(upper.empty());
}

TEST_F(Reass, QueueLimits) {
    ip6_maxfragpackets = 0;
    Counters c;
    input(fragment(kPayload, {0, 16}, 40));
    EXPECT_EQ(frag6_nfragpackets, 0u);
    EXPECT_EQ(c.since(IP6_STAT_FRAGDROPPED), 1u);

    ip6_maxfragpackets = -1;
    ip6_maxfrags = -1;
    for (uint32_t i = 0; i < 250; i++) input(fragment(kPayload, {0, 16}, 1000 + i));
    EXPECT_EQ(frag6_nfragpackets, 250u);
    frag6_slowtimo();
    EXPECT_EQ(frag6_nfragpackets, 250u) << "a negative limit never trims";

    ip6_maxfrags = 250;
    input(fragment(kPayload, {16, 16}, 1000));
    EXPECT_EQ(frag6_nfrags, 250u) << "fragment limit";

    ip6_maxfragpackets = 10;
    frag6_slowtimo();
    EXPECT_EQ(frag6_nfragpackets, 10u) << "trimmed to the limit, oldest first";
    for (uint32_t i = 240; i < 250; i++) input(fragment(kPayload, {16, 24}, 1000 + i));
    EXPECT_EQ(upper.size(), 10u) << "the newest queues stayed";
}

TEST_F(Reass, TimeoutTellsTheSenderOnlyAfterTheFirstFragment) {
    input(fragment(kPayload, {0, 16}, 50));
    input(fragment(kPayload, {16, 16}, 51));
    Counters c;
    for (int i = 0; i < IPV6_FRAGTTL - 1; i++) frag6_slowtimo();
    EXPECT_EQ(frag6_nfragpackets, 2u);
    frag6_slowtimo();
    EXPECT_EQ(frag6_nfragpackets, 0u);
    EXPECT_EQ(c.since(IP6_STAT_FRAGTIMEOUT), 2u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, ICMP6_TIME_EXCEEDED);
    EXPECT_EQ(errors[0].code, ICMP6_TIME_EXCEED_REASSEMBLY);
    Bytes first = fragment(kPayload, {0, 16}, 50);
    EXPECT_EQ(errors[0].quote, first) << "the first fragment as received";
}

TEST_F(Reass, DrainEmptiesEverything) {
    input(fragment(kPayload, {0, 16}, 60));
    input(fragment(kPayload, {16, 16}, 61));
    frag6_drainstub();
    EXPECT_EQ(frag6_nfragpackets, 2u) << "only asked for";
    frag6_fasttimo();
    EXPECT_EQ(frag6_nfragpackets, 0u);
}

}  // namespace
