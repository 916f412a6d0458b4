// IPv6 forwarding between two fake interfaces through the shared
// forwarding route cache: hop limits, zones that must not be crossed, the
// outgoing link MTU, redirects after sending, and what ICMPv6 errors
// quote; and the standalone flow cache.

#include <string.h>

#include <gtest/gtest.h>

#include "netinet6/tests/ip6out_setup.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_var.h"

using namespace ip6out_test;

namespace {

// These double as zone numbers: the link-local addresses in ZonesAreNotCrossed carry 5 in their
// second 16-bit word, fe80:5::1, so changing kIn means changing those strings too.
constexpr uint16_t kIn = 5, kOut = 6;

// Two fake interfaces with a route between them. A test calls forward() and then looks at what
// reached the interfaces' sent lists and what rec() noted of errors, redirects and their order.
// The route cache and ip6_sendredirects are globals of the stack, so TearDown puts both back for
// the next test.
class Ip6Forward : public Ip6Test {
protected:
    void SetUp() override {
        Ip6Test::SetUp();
        rec().clear();
        idx_.install();
        idx_.add(&in_.ifn, kIn);
        idx_.add(&out_.ifn, kOut);
        strcpy(in_.ifn.if_xname, "in0");
        strcpy(out_.ifn.if_xname, "out0");
        // Packets leave by out0 unless a test points the route elsewhere, as the redirect test
        // does with in0.
        route_.through(&out_.ifn);
        redirects0_ = ip6_sendredirects;
    }
    void TearDown() override {
        // Packets an interface has "sent" belong to the test, so whatever a case left in the lists
        // is freed here.
        for (inet_test::FakeIf* f : {&in_, &out_}) {
            for (struct mbuf* m : f->sent) m_freem(m);
            f->sent.clear();
        }
        // The cache outlives the fixture but route_ does not, so the entry is taken out while
        // route_ still exists.
        release(&ip6_forward_rt, &route_.key);
        ip6_sendredirects = redirects0_;
        idx_.restore();
        Ip6Test::TearDown();
    }
    // Forwards b as received on in0, the route cached for its destination.
    void forward(const Bytes& b, bool cached = true, uint32_t mflags = 0) {
        // The destination address starts at byte 24 of an IPv6 header: 8 bytes of fixed fields,
        // then 16 of source. With cached false the cache is left alone, which is how the no-route
        // case is made.
        if (cached) route_.cache(&ip6_forward_rt, &route_.key, addr_at(b, 24));
        struct mbuf* m = chain(b);
        m->m_pkthdr.rcvif = &in_.ifn;
        m->m_flags |= mflags;
        // ip6_forward takes over the mbuf, so it is not freed here; a forwarded packet turns up in
        // a sent list instead.
        ip6_forward(m, 0);
    }

    inet_test::FakeIf in_, out_;
    IndexTable idx_;
    TestRoute route_;
    int redirects0_ = 1;
    const struct in6_addr src_ = a6("2001:db8:1::1");
    const struct in6_addr dst_ = a6("2001:db8:2::1");
};

TEST_F(Ip6Forward, HopLimitIsLoweredOrTheSenderIsTold) {
    struct Case {
        int hlim;
        bool sent;
    };
    // The edge lies between 1 and 2: a limit of 1 would go out as 0, so the sender gets an error,
    // while 2 goes out as 1.
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{255, true}}) {
        SCOPED_TRACE(c.hlim);
        rec().clear();
        forward(packet6(src_, dst_, 100, 17, static_cast<uint8_t>(c.hlim)));
        ASSERT_EQ(out_.sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(flat(out_.sent[0])[7], c.hlim - 1);
            EXPECT_TRUE(rec().errors.empty());
            // Emptied for each case, since the size check above counts this case's packets alone.
            m_freem(out_.sent[0]);
            out_.sent.clear();
        } else {
            ASSERT_EQ(rec().errors.size(), 1u);
            EXPECT_EQ(rec().errors[0].type, ICMP6_TIME_EXCEEDED);
            EXPECT_EQ(rec().errors[0].code, ICMP6_TIME_EXCEED_TRANSIT);
        }
    }
}

TEST_F(Ip6Forward, WhatIsNeverForwarded) {
    struct Case {
        const char* what;
        const char* src;
        const char* dst;
        uint32_t mflags;
    };
    const Case cases[] = {
        {"multicast destination", "2001:db8:1::1", "ff0e::1", 0},
        {"unspecified source", "::", "2001:db8:2::1", 0},
        {"received as link-level multicast", "2001:db8:1::1", "2001:db8:2::1", M_MCAST},
        {"received as link-level broadcast", "2001:db8:1::1", "2001:db8:2::1", M_BCAST},
    };
    // Nothing is cleared between cases because each must leave both lists empty; a packet or error
    // from one case would therefore also fail those after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forward(packet6(a6(c.src), a6(c.dst), 100), true, c.mflags);
        EXPECT_TRUE(out_.sent.empty());
        EXPECT_TRUE(rec().errors.empty()) << "dropped without a word";
    }
}

TEST_F(Ip6Forward, ZonesAreNotCrossed) {
    struct Case {
        const char* what;
        const char* src;  // zones as input embedded them
        const char* dst;
        bool sent;
        int code;  // of destination unreachable; -1 none
    };
    const Case cases[] = {
        {"global to global", "2001:db8:1::1", "2001:db8:2::1", true, -1},
        {"link-local source onto another link", "fe80:5::1", "2001:db8:2::1", false, ICMP6_DST_UNREACH_BEYONDSCOPE},
        {"link-local destination of another link", "2001:db8:1::1", "fe80:5::2", false, -1},
    };
    // Zone 5 is in0's and the route leads to out0, zone 6, so both link-local cases would cross
    // links. A foreign source is reported to the sender; a foreign destination is dropped
    // silently.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec().clear();
        forward(packet6(a6(c.src), a6(c.dst), 100));
        EXPECT_EQ(out_.sent.size(), c.sent ? 1u : 0u);
        if (c.code < 0) {
            EXPECT_TRUE(rec().errors.empty());
        } else {
            ASSERT_EQ(rec().errors.size(), 1u);
            EXPECT_EQ(rec().errors[0].type, ICMP6_DST_UNREACH);
            EXPECT_EQ(rec().errors[0].code, c.code);
        }
        for (struct mbuf* m : out_.sent) m_freem(m);
        out_.sent.clear();
    }
}

TEST_F(Ip6Forward, PacketsLongerThanTheLinkDrawTooBigWithAQuoteOfAtMost1232Bytes) {
    out_.ifn.if_mtu = 1400;
    struct Case {
        int payload;
        bool sent;
        size_t quoted;
    };
    // With the 40-byte header, 1360 bytes of payload make exactly the 1400 of the link and pass;
    // 1361 make 1401 and do not. The quote is what fits in a 1280-byte error after its IPv6 and
    // ICMPv6 headers: 1280 - 40 - 8 = 1232.
    for (const Case& c : {Case{1360, true, 0}, Case{1361, false, 1232}}) {
        SCOPED_TRACE(c.payload);
        rec().clear();
        const Bytes b = packet6(src_, dst_, c.payload);
        forward(b);
        EXPECT_EQ(out_.sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            ASSERT_EQ(rec().errors.size(), 1u);
            const IcmpError& e = rec().errors[0];
            EXPECT_EQ(e.type, ICMP6_PACKET_TOO_BIG);
            // The error's parameter is the MTU of the outgoing link, which the sender needs to
            // choose a smaller size.
            EXPECT_EQ(e.param, 1400);
            ASSERT_EQ(e.quoted.size(), c.quoted);
            EXPECT_EQ(e.quoted[7], 63) << "the quote is of the packet as it was to go out";
            // Compared from byte 8 on, because the hop limit in byte 7 has already been lowered
            // and no longer matches b.
            EXPECT_EQ(Bytes(e.quoted.begin() + 8, e.quoted.end()), Bytes(b.begin() + 8, b.begin() + 1232));
        }
        for (struct mbuf* m : out_.sent) m_freem(m);
        out_.sent.clear();
    }
}

TEST_F(Ip6Forward, RedirectsFollowTheSentPacket) {
    struct Case {
        const char* what;
        int route_flags;
        short if_flags;
        bool neighbour;
        int sendredirects;
        const char* events;  // s sent, r redirect, e error
    };
    const Case cases[] = {
        {"back out of the link it came in on", 0, 0, false, 1, "sr"},
        {"redirects turned off", 0, 0, false, 0, "s"},
        {"a route a redirect made", RTF_DYNAMIC, 0, false, 1, "s"},
        {"a route a redirect changed", RTF_MODIFIED, 0, false, 1, "s"},
        {"point-to-point toward an on-link destination", 0, IFF_POINTOPOINT, true, 1, "e"},
        {"point-to-point, destination not on the link", 0, IFF_POINTOPOINT, false, 1, "sr"},
    };
    const short flags0 = in_.ifn.if_flags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec().clear();
        // The route is set up anew before the case's flags are ORed in. The last case expects a
        // redirect, which RTF_DYNAMIC or RTF_MODIFIED left from an earlier one would suppress.
        route_.through(&in_.ifn);
        route_.rt.rt_flags |= c.route_flags;
        // Built from flags0, not from the current flags, so that IFF_POINTOPOINT does not carry
        // over.
        in_.ifn.if_flags = static_cast<short>(flags0 | c.if_flags);
        rec().neighbour = c.neighbour;
        ip6_sendredirects = c.sendredirects;
        forward(packet6(src_, dst_, 100));
        // One string checks both what happened and its order: "sr" fails if the redirect comes
        // before the packet is sent.
        EXPECT_EQ(rec().events, c.events);
        if (std::string(c.events) == "e") {
            EXPECT_EQ(rec().errors[0].type, ICMP6_DST_UNREACH);
            EXPECT_EQ(rec().errors[0].code, ICMP6_DST_UNREACH_ADDR);
        }
        if (!rec().redirects.empty()) {
            // 40 bytes of header and 100 of payload.
            EXPECT_EQ(rec().redirects[0].size(), 140u) << "the redirect quotes the packet";
        }
        for (struct mbuf* m : in_.sent) m_freem(m);
        in_.sent.clear();
    }
    in_.ifn.if_flags = flags0;
}

TEST_F(Ip6Forward, NoRouteAndOutputErrors) {
    // No route: destination unreachable, no route.
    forward(packet6(src_, dst_, 100), false);
    ASSERT_EQ(rec().errors.size(), 1u);
    EXPECT_EQ(rec().errors[0].type, ICMP6_DST_UNREACH);
    EXPECT_EQ(rec().errors[0].code, ICMP6_DST_UNREACH_NOROUTE);
    release(&ip6_forward_rt, &route_.key);
    // A full queue tells nobody.
    rec().clear();
    out_.fail_after = 0;
    // The route is cached this time, so the packet gets past the lookup and meets the output
    // failure.
    forward(packet6(src_, dst_, 100));
    EXPECT_TRUE(rec().errors.empty());
}

// ---- The flow cache: standalone, nothing else calls it.

class Ip6Flow : public Ip6Forward {
protected:
    void SetUp() override {
        Ip6Forward::SetUp();
        static bool pool;
        // The pool is set up once per process, whereas the flow table is initialized for each
        // test.
        if (!pool) {
            ip6flow_poolinit();
            pool = true;
        }
        ASSERT_EQ(ip6flow_init(IP6FLOW_HASHSIZE), 0);
        fwd0_ = ip6_forwarding;
        ip6_forwarding = 1;
        route_.cache(dst_);
    }
    void TearDown() override {
        // Flows go before the route they were made from is released, and the count must then be
        // back at zero.
        EXPECT_EQ(ip6flow_invalidate_all(0), 0);
        EXPECT_EQ(ip6flow_inuse, 0);
        ip6_forwarding = fwd0_;
        release(&route_.ro, &route_.key);
        Ip6Forward::TearDown();
    }
    // Unlike ip6_forward, ip6flow_create leaves the mbuf with its caller, so it is freed here. The
    // flow gets its route from route_.ro, whatever destination b names.
    void make_flow(const Bytes& b) {
        struct mbuf* m = chain(b);
        ip6flow_create(&route_.ro, m);
        m_freem(m);
    }
    int fwd0_ = 0;
};

TEST_F(Ip6Flow, AFlowForwardsLaterPacketsOfItsOwn) {
    const Bytes b = packet6(src_, dst_, 100, 17, 9);
    make_flow(b);
    ASSERT_EQ(ip6flow_inuse, 1);
    ASSERT_NE(ip6flow_lookup(reinterpret_cast<const struct ip6_hdr*>(b.data())), nullptr);
    struct mbuf* m = chain(b);
    // A return of 1 means the packet was taken, mbuf included; 0 leaves it with the caller, which
    // is why n is freed below and m is not.
    ASSERT_EQ(ip6flow_fastforward(&m), 1);
    ASSERT_EQ(out_.sent.size(), 1u);
    EXPECT_EQ(flat(out_.sent[0])[7], 8);
    // Another flow word, another flow: the normal path.
    Bytes other = b;
    // Byte 3 is the low end of the flow label, so the addresses still match and the first header
    // word alone tells the two flows apart.
    other[3] = 1;
    struct mbuf* n = chain(other);
    EXPECT_EQ(ip6flow_fastforward(&n), 0);
    m_freem(n);
    // ICMPv6 makes no flows; the same flow is made once.
    make_flow(packet6(src_, a6("2001:db8:3::1"), 10, 58));
    make_flow(b);
    EXPECT_EQ(ip6flow_inuse, 1);
}

TEST_F(Ip6Flow, TheLimitTakesOverTheLeastRecentFlow) {
    const int max0 = ip6_maxflows;
    ip6_maxflows = 2;
    const Bytes f1 = packet6(src_, dst_, 10), f2 = packet6(src_, a6("2001:db8:2::2"), 10),
                f3 = packet6(src_, a6("2001:db8:2::3"), 10);
    make_flow(f1);
    make_flow(f2);
    // f1 forwards once: f2 has the same expiry and fewer uses.
    struct mbuf* m = chain(f1);
    ASSERT_EQ(ip6flow_fastforward(&m), 1);
    make_flow(f3);
    // The count stays at the limit of 2 because f3 takes the place of f2 instead of adding an
    // entry.
    EXPECT_EQ(ip6flow_inuse, 2);
    EXPECT_NE(ip6flow_lookup(reinterpret_cast<const struct ip6_hdr*>(f1.data())), nullptr);
    EXPECT_EQ(ip6flow_lookup(reinterpret_cast<const struct ip6_hdr*>(f2.data())), nullptr);
    EXPECT_NE(ip6flow_lookup(reinterpret_cast<const struct ip6_hdr*>(f3.data())), nullptr);
    ip6_maxflows = max0;
}

TEST_F(Ip6Flow, FlowsExpireAfterTenSlowTicksWithoutUse) {
    make_flow(packet6(src_, dst_, 10));
    // Nine ticks must leave the flow and the tenth must remove it, which pins the lifetime from
    // both sides.
    for (int i = 0; i < 9; i++) ip6flow_slowtimo();
    EXPECT_EQ(ip6flow_inuse, 1);
    ip6flow_slowtimo();
    EXPECT_EQ(ip6flow_inuse, 0);
}

}  // namespace
