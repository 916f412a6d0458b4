// Router advertisements into the default-router and prefix lists, the
// default route, autoconfigured and temporary addresses.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/subr_log_seam.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "netinet6/tests/nd6rtr_world.h"
#include "sys/mbuf.h"
#include "sys/time.h"

using namespace nd6rtr_test;

namespace {

// Builds the 32 bytes of a prefix information option: valid lifetime at offset 4, preferred
// lifetime at 8, prefix at 16, all in network order. Nothing is validated, so a test can pass a
// prefix length of 129 or a preferred lifetime above the valid one.
std::vector<uint8_t> pio(const char* prefix, int plen, uint8_t flags, uint32_t vl, uint32_t pl) {
    std::vector<uint8_t> o(32, 0);
    o[0] = ND_OPT_PREFIX_INFORMATION;
    // Option lengths count units of 8 bytes, so 4 stands for the 32 bytes allocated above.
    o[1] = 4;
    o[2] = static_cast<uint8_t>(plen);
    o[3] = flags;
    const uint32_t v = htonl(vl), p = htonl(pl);
    memcpy(&o[4], &v, 4);
    memcpy(&o[8], &p, 4);
    const struct in6_addr a = addr6(prefix);
    memcpy(&o[16], &a, 16);
    return o;
}

// The smallest option size, one unit of 8 bytes, with the MTU in the last four. The value goes out
// as given, which lets tests send 1279 or 1501.
std::vector<uint8_t> mtu_opt(uint32_t mtu) {
    std::vector<uint8_t> o(8, 0);
    o[0] = ND_OPT_MTU;
    o[1] = 1;
    const uint32_t v = htonl(mtu);
    memcpy(&o[4], &v, 4);
    return o;
}

// The defaults describe an advertisement the handler accepts, so a test names only the fields it
// varies. Designated initialisers must follow the declaration order, so moving a field here breaks
// the callers that name it with others.
struct ra {
    const char* src = "fe80::1";
    const char* dst = "ff02::1";
    uint8_t hlim = 255;
    uint16_t lifetime = 1800;
    uint8_t flags = 0;
    uint8_t curhoplimit = 0;
    uint32_t reachable = 0;
    uint32_t retrans = 0;
    std::vector<std::vector<uint8_t>> opts{};
    bool chained = false;  // the ICMPv6 part in a second buffer
    // Or'ed into the first mbuf only, even when the packet is chained.
    uint32_t mflags = 0;
};

// Puts the bytes into one packet-header mbuf that looks as if it had arrived on ifp. Data longer
// than MHLEN needs a cluster, which has to be attached before the copy because it moves the data
// pointer.
struct mbuf* packet(struct ifnet* ifp, const std::vector<uint8_t>& bytes) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (bytes.size() > MHLEN) m_clget(m, MBUF_WAIT);
    memcpy(mtod(m, uint8_t*), bytes.data(), bytes.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(bytes.size());
    m->m_pkthdr.rcvif = ifp;
    return m;
}

// Lays out a 40-byte IPv6 header, the 16-byte advertisement and then the options, and hands the
// result straight to nd6_ra_input. The checksum at bytes 42 and 43 stays zero, since the path that
// would verify it is not run.
void send_ra(test_if* t, const ra& r) {
    std::vector<uint8_t> b(40 + 16, 0);
    b[0] = 0x60;
    // 58 is the next-header number of ICMPv6.
    b[6] = 58;
    b[7] = r.hlim;
    const struct in6_addr s = addr6(r.src), d = addr6(r.dst);
    memcpy(&b[8], &s, 16);
    memcpy(&b[24], &d, 16);
    b[40] = ND_ROUTER_ADVERT;
    b[44] = r.curhoplimit;
    b[45] = r.flags;
    // The lifetime is split by hand into network order: 1800 is 0x0708, so byte 46 gets 7 and byte
    // 47 gets 8.
    b[46] = static_cast<uint8_t>(r.lifetime >> 8);
    b[47] = static_cast<uint8_t>(r.lifetime);
    const uint32_t re = htonl(r.reachable), rt = htonl(r.retrans);
    memcpy(&b[48], &re, 4);
    memcpy(&b[52], &rt, 4);
    for (const auto& o : r.opts) b.insert(b.end(), o.begin(), o.end());
    // Taken after the options are appended, because the payload length covers them: one prefix
    // option gives 40 + 16 + 32 = 88 bytes in all and a payload length of 48.
    const uint16_t plen = htons(static_cast<uint16_t>(b.size() - 40));
    memcpy(&b[4], &plen, 2);
    struct mbuf* m;
    if (r.chained) {
        m = packet(&t->ifp, std::vector<uint8_t>(b.begin(), b.begin() + 40));
        struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
        // No cluster is attached to this second buffer, so the advertisement with its options has
        // to fit the data area of a plain mbuf.
        memcpy(mtod(n, uint8_t*), b.data() + 40, b.size() - 40);
        n->m_len = static_cast<int>(b.size() - 40);
        m->m_next = n;
        // packet() saw only the 40 header bytes, so the total must be raised to cover both
        // buffers.
        m->m_pkthdr.pktlen = static_cast<int>(b.size());
    } else {
        m = packet(&t->ifp, b);
    }
    m->m_flags |= r.mflags;
    // The handler takes over the chain: it is neither freed nor touched here afterwards. 40 is the
    // offset of the ICMPv6 part and the last argument its length.
    nd6_ra_input(m, 40, static_cast<int>(b.size() - 40));
}

// Reads the default routers through the ioctl, in the order the kernel keeps them. The structure
// is zeroed first, so slots left unfilled hold the unspecified address and are skipped.
std::vector<std::string> router_list() {
    struct in6_drlist dl = {};
    EXPECT_EQ(nd6_ioctl(SIOCGDRLST_IN6, &dl, nullptr), 0);
    std::vector<std::string> out;
    for (auto& e : dl.defrouter)
        if (!IN6_IS_ADDR_UNSPECIFIED(&e.rtaddr)) out.push_back(str6(e.rtaddr));
    return out;
}

// Looks a prefix up by interface, address and length, so equal prefixes on two interfaces are told
// apart. The result points at the live list entry, or is null, and must not be used once that
// prefix is removed.
struct nd_prefix* find_prefix(test_if* t, const char* p, int plen) {
    struct nd_prefix_request key = {};
    key.ifp = &t->ifp;
    key.prefix.sin6_addr = addr6(p);
    key.prefix_len = static_cast<uint8_t>(plen);
    return nd6_prefix_lookup(&key);
}

constexpr uint8_t kHigh = ND_RA_FLAG_RTPREF_HIGH, kLow = ND_RA_FLAG_RTPREF_LOW, kRsv = ND_RA_FLAG_RTPREF_RSV;
constexpr uint8_t kOnAuto = ND_OPT_PI_FLAG_ONLINK | ND_OPT_PI_FLAG_AUTO;

using Routers = World;

TEST_F(Routers, LifetimeZeroAddsNothingUnknownAndRemovesAKnownOneForTheNext) {
    test_if* t = attach("eth", 0);
    set_neighbour(&t->ifp, "fe80::1", ND_STATE_REACHABLE);
    set_neighbour(&t->ifp, "fe80::2", ND_STATE_REACHABLE);
    // fe80::9 was never heard before, so a lifetime of 0 has nothing to remove and must not create
    // an entry either.
    send_ra(t, {.src = "fe80::9", .lifetime = 0});
    EXPECT_TRUE(router_list().empty());
    EXPECT_EQ(t->ext.router_count, 0u);

    send_ra(t, {.src = "fe80::1"});
    send_ra(t, {.src = "fe80::2"});
    EXPECT_EQ(default_gateway(), "fe80::1");
    send_ra(t, {.src = "fe80::1", .lifetime = 0});
    EXPECT_EQ(router_list(), std::vector<std::string>{"fe80::2"});
    EXPECT_EQ(default_gateway(), "fe80::2");
    EXPECT_EQ(t->ext.router_count, 1u);
    // The default route moved from one router to the other: the old one has to be counted out as
    // the new one is counted in, or this would read 2.
    EXPECT_EQ(nd6_numroutes, 1);
}

TEST_F(Routers, PreferenceOrdersTheListAndOnlyAHigherOneTakesTheRoute) {
    test_if* t = attach("eth", 0);
    // All five are reachable, so preference and order of arrival alone decide the selection.
    for (const char* a : {"fe80::1", "fe80::2", "fe80::3", "fe80::4", "fe80::5"})
        set_neighbour(&t->ifp, a, ND_STATE_REACHABLE);
    send_ra(t, {.src = "fe80::1"});
    send_ra(t, {.src = "fe80::2", .flags = kRsv});  // reserved counts as medium
    EXPECT_EQ(default_gateway(), "fe80::1") << "the first of equal preference stays";
    send_ra(t, {.src = "fe80::3", .flags = kLow});
    send_ra(t, {.src = "fe80::4"});
    EXPECT_EQ(default_gateway(), "fe80::1");
    send_ra(t, {.src = "fe80::5", .flags = kHigh});
    EXPECT_EQ(default_gateway(), "fe80::5");
    // A newcomer goes behind the entries of its own preference: fe80::4 is medium and lands after
    // fe80::2 but before the low fe80::3, while the high fe80::5 goes to the front.
    EXPECT_EQ(router_list(), (std::vector<std::string>{"fe80::5", "fe80::1", "fe80::2", "fe80::4", "fe80::3"}));

    // Only the preference changes: moved, not counted again.
    send_ra(t, {.src = "fe80::3", .flags = kHigh});
    // fe80::3 rises from last to second, behind fe80::5, which was high before it. The route stays
    // where it is because the preference is only equal.
    EXPECT_EQ(router_list(), (std::vector<std::string>{"fe80::5", "fe80::3", "fe80::1", "fe80::2", "fe80::4"}));
    EXPECT_EQ(t->ext.router_count, 5u);
    EXPECT_EQ(default_gateway(), "fe80::5");
    EXPECT_EQ(nd6_numroutes, 1);
}

// No neighbour entry is set up, so the selection has no reachable router to settle on and moves to
// the next in the list, wrapping at its end.
TEST_F(Routers, WithNoneReachableSelectionsRotateTheDefaultRoute) {
    test_if* t = attach("eth", 0);
    send_ra(t, {.src = "fe80::1"});
    send_ra(t, {.src = "fe80::2"});
    send_ra(t, {.src = "fe80::3"});
    std::vector<std::string> seen;
    for (int i = 0; i < 4; i++) {
        // The third advertisement left fe80::3 installed, so the first call here wraps round to
        // fe80::1.
        defrouter_select();
        seen.push_back(default_gateway());
    }
    // Each advertisement selected once already: ::1, ::2, ::3 were installed in turn.
    EXPECT_EQ(seen, (std::vector<std::string>{"fe80::1", "fe80::2", "fe80::3", "fe80::1"}));
    EXPECT_EQ(nd6_numroutes, 1);
    // A reachable one ends the rotation.
    set_neighbour(&t->ifp, "fe80::3", ND_STATE_STALE);
    defrouter_select();
    defrouter_select();
    EXPECT_EQ(default_gateway(), "fe80::3");
}

TEST_F(Routers, SelectionSkipsInterfacesNotTakingAdvertisementsAndForwardingNodes) {
    test_if* t = attach("eth", 0);
    test_if* u = attach("eth", 1);
    set_neighbour(&t->ifp, "fe80::1", ND_STATE_REACHABLE);
    set_neighbour(&u->ifp, "fe80::2", ND_STATE_REACHABLE);
    send_ra(t, {.src = "fe80::1"});
    send_ra(u, {.src = "fe80::2", .flags = kHigh});
    EXPECT_EQ(default_gateway(), "fe80::2");
    // Clearing the flag moves nothing by itself; the route changes when the selection runs again.
    u->ndi.flags &= ~NDF_ACCEPT_RTADV;
    defrouter_select();
    EXPECT_EQ(default_gateway(), "fe80::1");
    // A router does not follow advertisements.
    ip6_forwarding = 1;
    // fe80::2 has the high preference and its interface accepts again, so it would win the route
    // back. That the route stays with fe80::1 shows the effect of forwarding.
    u->ndi.flags |= NDF_ACCEPT_RTADV;
    defrouter_select();
    EXPECT_EQ(default_gateway(), "fe80::1");
    ip6_forwarding = 0;
}

TEST_F(Routers, LimitsIgnoreNewRoutersAndTheRouteLimitIsCounted) {
    struct row {
        int maxifdefrouters, maxroutes, routers_kept, dropped;
    };
    // Twenty routers advertise per row. A limit of 16 keeps 16, -1 means no limit and keeps 20,
    // and 2 keeps 2, none of which adds to the counter. With a route limit of 1 the first router
    // uses up the only route and the other 19 are dropped and counted.
    for (const row& r : {row{16, 100, 16, 0}, row{-1, 100, 20, 0}, row{2, 100, 2, 0}, row{16, 1, 1, 19}}) {
        SCOPED_TRACE(testing::Message() << r.maxifdefrouters << " " << r.maxroutes);
        test_if* t = attach("eth", static_cast<int>(made.size()));
        ip6_maxifdefrouters = r.maxifdefrouters;
        ip6_rtadv_maxroutes = r.maxroutes;
        set_neighbour(&t->ifp, "fe80::100", ND_STATE_REACHABLE);
        send_ra(t, {.src = "fe80::100"});
        for (int i = 1; i < 20; i++) {
            // The decimal digits are read as hexadecimal, so 10 becomes fe80::10. The addresses
            // still differ from one another and from fe80::100.
            const std::string a = "fe80::" + std::to_string(i);
            send_ra(t, {.src = a.c_str()});
        }
        EXPECT_EQ(t->ext.router_count, static_cast<uint32_t>(r.routers_kept));
        EXPECT_EQ(w().icmp6_stats[ICMP6_STAT_DROPPED_RAROUTE], r.dropped);
        // Gives the next row a fresh world. The calls stay balanced, because the test framework
        // ran SetUp before the first row and runs TearDown after the last SetUp here.
        TearDown();
        SetUp();
    }
}

TEST_F(Routers, BadAdvertisementsAreCountedAndChangeNothing) {
    struct row {
        const char* what;
        ra r;
        bool accepts;
        int bad;
        size_t routers;
    };
    // The bad count is that of ICMP6_STAT_BADRA alone: a host that does not accept advertisements,
    // and an option of length zero, leave it at 0. The last row claims two units, 16 bytes, where
    // an Ethernet address takes one.
    const row rows[] = {
        {"hop limit 254", {.hlim = 254}, true, 1, 0},
        {"global source", {.src = "2001:db8::1"}, true, 1, 0},
        {"not accepting", {}, false, 0, 0},
        {"zero-length option", {.opts = {{ND_OPT_MTU, 0, 0, 0, 0, 0, 0, 0}}}, true, 0, 0},
        // Checked last, once the router is known.
        {"source link-layer option of 16 bytes",
         {.opts = {{ND_OPT_SOURCE_LINKADDR, 2, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}}, true, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_if* t = attach("eth", 0, r.accepts ? NDF_ACCEPT_RTADV | NDF_OVERRIDE_RTADV : NDF_OVERRIDE_RTADV);
        send_ra(t, r.r);
        EXPECT_EQ(w().icmp6_stats[ICMP6_STAT_BADRA], r.bad);
        EXPECT_EQ(router_list().size(), r.routers);
        TearDown();
        SetUp();
    }
}

TEST_F(Routers, InterfaceParametersTakeOnlySaneValues) {
    test_if* t = attach("eth", 0);
    t->ndi.cur_hop_limit = 64;
    // The refused values sit one step outside their limits: 3600001 ms is just over an hour and
    // 1279 just under the IPv6 minimum MTU of 1280. The retransmit timer in the same packet is
    // still taken, so one bad value does not spoil the others.
    send_ra(t, {.curhoplimit = 32, .reachable = 3600001, .retrans = 2000, .opts = {mtu_opt(1279)}});
    EXPECT_EQ(t->ndi.cur_hop_limit, 64) << "a lower hop limit is ignored";
    EXPECT_EQ(t->ndi.base_reachable_time, 30000u) << "above an hour";
    EXPECT_EQ(t->ndi.retrans_timer, 2000u);
    EXPECT_EQ(t->ndi.link_mtu, 0u);
    // Exactly an hour is accepted, so that bound is inclusive. The MTU of 1501 is again one step
    // too far, this time at the upper end.
    send_ra(t, {.curhoplimit = 128, .reachable = 3600000, .opts = {mtu_opt(1501)}});
    EXPECT_EQ(t->ndi.cur_hop_limit, 128);
    EXPECT_EQ(t->ndi.base_reachable_time, 3600000u);
    EXPECT_EQ(t->ndi.link_mtu, 0u) << "above the interface MTU";
    send_ra(t, {.opts = {mtu_opt(1400)}});
    EXPECT_EQ(t->ndi.link_mtu, 1400u);
}

TEST_F(Routers, ARemovedRouterTakesItsDynamicHostRoutesAlong) {
    test_if* t = attach("eth", 0);
    send_ra(t, {.src = "fe80::1"});
    // Only this route should go. The three after it each differ from it in one respect: static, a
    // network route instead of a host route, or another gateway.
    add_route("2001:db8::10", 128, "fe80::1", RTF_HOST | RTF_GATEWAY);
    add_route("2001:db8::11", 128, "fe80::1", RTF_HOST | RTF_GATEWAY | RTF_STATIC);
    add_route("2001:db8:1::", 64, "fe80::1", RTF_GATEWAY);
    add_route("2001:db8::12", 128, "fe80::2", RTF_HOST | RTF_GATEWAY);
    // A route cache still holds the default route.
    find_route("::", 0)->rt_refcnt++;
    // The extra reference keeps the entry alive after it leaves the table, so the route count must
    // drop on removal from the table and not wait for the entry to be freed.
    send_ra(t, {.src = "fe80::1", .lifetime = 0});
    EXPECT_FALSE(has_route("2001:db8::10", 128));
    EXPECT_TRUE(has_route("2001:db8::11", 128));
    EXPECT_TRUE(has_route("2001:db8:1::", 64));
    EXPECT_TRUE(has_route("2001:db8::12", 128));
    EXPECT_EQ(default_gateway(), "");
    EXPECT_EQ(nd6_numroutes, 0) << "counted out though still held";
}

TEST_F(Routers, SolicitationsAreLearntFromOnlyByARouterNotTakingAdvertisements) {
    struct row {
        const char* what;
        int forwarding;
        bool accepts;
        uint8_t hlim;
        const char* src;
        bool cached;
        int bad;
    };
    const row rows[] = {
        {"host", 0, false, 255, "fe80::5", false, 0},
        {"router taking advertisements", 1, true, 255, "fe80::5", false, 0},
        {"router", 1, false, 255, "fe80::5", true, 0},
        {"hop limit 64", 1, false, 64, "fe80::5", false, 1},
        {"unspecified source", 1, false, 255, "::", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_if* t = attach("eth", 0, r.accepts ? NDF_ACCEPT_RTADV | NDF_OVERRIDE_RTADV : NDF_OVERRIDE_RTADV);
        ip6_forwarding = r.forwarding;
        // 40 bytes of IPv6 header, 8 of solicitation and 8 of link-layer option. The payload
        // length in the header stays zero; the handler is given the ICMPv6 length of 16 as an
        // argument.
        std::vector<uint8_t> b(40 + 8 + 8, 0);
        b[0] = 0x60;
        b[6] = 58;
        b[7] = r.hlim;
        const struct in6_addr s = addr6(r.src), d = addr6("ff02::2");
        memcpy(&b[8], &s, 16);
        memcpy(&b[24], &d, 16);
        b[40] = ND_ROUTER_SOLICIT;
        const uint8_t lla[8] = {ND_OPT_SOURCE_LINKADDR, 1, 2, 0, 0, 0, 0, 5};
        memcpy(&b[48], lla, 8);
        nd6_rs_input(packet(&t->ifp, b), 40, 16);
        // 133 is the ICMPv6 type of a router solicitation. An empty list means that no neighbour
        // entry was asked for.
        EXPECT_EQ(w().cached, r.cached ? std::vector<std::string>{"133 fe80::5 lla"} : std::vector<std::string>{});
        EXPECT_EQ(w().icmp6_stats[ICMP6_STAT_BADRS], r.bad);
        TearDown();
        SetUp();
    }
}

using Prefixes = World;

TEST_F(Prefixes, OnLinkClearWithAutonomousKeepsZeroLifetimesAndStillFormsAnAddress) {
    test_if* t = attach("eth", 0);
    // The link-local address supplies the interface identifier: its lower 64 bits reappear in the
    // address formed under the advertised prefix.
    add_address(&t->ifp, "fe80::211:22ff:fe33:4455", 64, 0);
    send_ra(t, {.opts = {pio("2001:db8:1::", 64, ND_OPT_PI_FLAG_AUTO, 7200, 3600)}});
    struct nd_prefix* pr = find_prefix(t, "2001:db8:1::", 64);
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->valid_lifetime, 0u);
    EXPECT_EQ(pr->preferred_lifetime, 0u);
    EXPECT_EQ(pr->state_flags & NDPRF_ONLINK, 0);
    EXPECT_FALSE(has_route("2001:db8:1::", 64));
    struct in6_ifaddr* ia = find_address(&t->ifp, "2001:db8:1::211:22ff:fe33:4455");
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->flags6 & IN6_IFF_AUTOCONF, IN6_IFF_AUTOCONF);
    // The address points at its prefix and holds a reference on it, hence the count of 1. The
    // advertised 7200 seconds live in the address although the prefix itself keeps 0.
    EXPECT_EQ(ia->prefix, pr);
    EXPECT_EQ(pr->refcnt, 1);
    EXPECT_EQ(ia->lifetime.valid_time, 7200u);

    // A later on-link bit is taken, never cleared again.
    send_ra(t, {.opts = {pio("2001:db8:1::", 64, kOnAuto, 7200, 3600)}});
    EXPECT_TRUE(has_route("2001:db8:1::", 64));
    send_ra(t, {.opts = {pio("2001:db8:1::", 64, ND_OPT_PI_FLAG_AUTO, 7200, 3600)}});
    // The last advertisement lacked the on-link bit, yet both bits remain: flags are merged in,
    // not replaced.
    EXPECT_EQ(pr->ra_flags, static_cast<uint32_t>(NDPRF_RA_ONLINK | NDPRF_RA_AUTONOMOUS));
    EXPECT_EQ(count_addresses(&t->ifp, IN6_IFF_AUTOCONF), 1);
}

TEST_F(Prefixes, TwoHourRuleLimitsShortenedValidLifetimes) {
    struct row {
        uint32_t remaining, advertised, expect;
    };
    // Ten minutes advertised: 1 h left stays, 3 h become 2 h, 30 min stay 30 min.
    const row rows[] = {{3600, 600, 3600}, {3 * 3600, 600, 7200}, {1800, 600, 1800},
                        {1800, 9000, 9000}, {600, 1200, 1200}, {3600, ND6_INFINITE_LIFETIME, ND6_INFINITE_LIFETIME}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.remaining << " " << r.advertised);
        test_if* t = attach("eth", 0);
        add_address(&t->ifp, "fe80::1:2", 64, 0);
        // Made with twice the remaining time, half of it gone.
        send_ra(t, {.opts = {pio("2001:db8:2::", 64, kOnAuto, 2 * r.remaining, r.remaining)}});
        struct in6_ifaddr* ia = find_address(&t->ifp, "2001:db8:2::1:2");
        ASSERT_NE(ia, nullptr);
        // For the first row the address was made with 7200 seconds; moving the clock by 3600
        // leaves 3600.
        time_second = time_second + r.remaining;
        send_ra(t, {.opts = {pio("2001:db8:2::", 64, kOnAuto, r.advertised, 0)}});
        EXPECT_EQ(ia->lifetime.valid_time, r.expect);
        // The two-hour limit covers the valid lifetime only; the advertised preferred lifetime of
        // 0 takes effect at once.
        EXPECT_EQ(ia->lifetime.pref_time, 0u);
        // Lifetimes count from updatetime, so it must be renewed even where the remaining time is
        // kept: 3600 seconds left are stored as 3600 from now.
        EXPECT_EQ(ia->updatetime, time_second);
        TearDown();
        SetUp();
    }
}

TEST_F(Prefixes, AChainedAdvertisementIsFreedWholeAndItsHeaderMarksCount) {
    test_if* t = attach("eth", 0);
    add_address(&t->ifp, "fe80::1:2", 64, 0);
    send_ra(t, {.opts = {pio("2001:db8:d::", 64, kOnAuto, 3600, 1800)}, .chained = true});
    struct in6_ifaddr* ia = find_address(&t->ifp, "2001:db8:d::1:2");
    ASSERT_NE(ia, nullptr);
    // Within the two hours only an authenticated advertisement shortens the lifetime.
    send_ra(t, {.opts = {pio("2001:db8:d::", 64, kOnAuto, 600, 0)}, .chained = true});
    EXPECT_EQ(ia->lifetime.valid_time, 3600u);
    // The marks are on the first buffer, not on the one holding the ICMPv6 part, so the handler
    // has to read them from the packet header for the 600 seconds to be taken.
    send_ra(t, {.opts = {pio("2001:db8:d::", 64, kOnAuto, 600, 0)}, .chained = true,
                .mflags = M_AUTHIPHDR | M_AUTHIPDGM});
    EXPECT_EQ(ia->lifetime.valid_time, 600u);
}

TEST_F(Prefixes, PreferredAboveValidUpdatesThePrefixButNoAddress) {
    test_if* t = attach("eth", 0);
    add_address(&t->ifp, "fe80::1:2", 64, 0);
    send_ra(t, {.opts = {pio("2001:db8:3::", 64, kOnAuto, 7200, 3600)}});
    struct in6_ifaddr* ia = find_address(&t->ifp, "2001:db8:3::1:2");
    ASSERT_NE(ia, nullptr);
    send_ra(t, {.opts = {pio("2001:db8:3::", 64, kOnAuto, 9000, 9001)}});
    struct nd_prefix* pr = find_prefix(t, "2001:db8:3::", 64);
    // The prefix is updated before the lifetimes are compared for the address, so it takes 9000
    // while the address keeps its old pair.
    EXPECT_EQ(pr->valid_lifetime, 9000u);
    EXPECT_EQ(ia->lifetime.valid_time, 7200u);
    EXPECT_EQ(ia->lifetime.pref_time, 3600u);
    // Nor is a new one formed from such an option.
    send_ra(t, {.opts = {pio("2001:db8:4::", 64, ND_OPT_PI_FLAG_AUTO, 100, 200)}});
    EXPECT_EQ(find_address(&t->ifp, "2001:db8:4::1:2"), nullptr);
}

TEST_F(Prefixes, OptionsThatMustNotMakeAPrefix) {
    struct row {
        const char* what;
        std::vector<uint8_t> opt;
    };
    // Declared and padded to 40 bytes, so the option is consistent in itself and only its length
    // is wrong for a prefix option.
    std::vector<uint8_t> long_pio = pio("2001:db8:5::", 64, kOnAuto, 100, 50);
    long_pio[1] = 5;
    long_pio.resize(40, 0);
    const row rows[] = {
        {"valid lifetime 0", pio("2001:db8:5::", 64, kOnAuto, 0, 0)},
        {"neither bit", pio("2001:db8:5::", 64, 0, 100, 50)},
        {"prefix length 129", pio("2001:db8:5::", 129, kOnAuto, 100, 50)},
        {"multicast", pio("ff02::", 64, kOnAuto, 100, 50)},
        {"link-local", pio("fe80::", 64, kOnAuto, 100, 50)},
        {"length 5", long_pio},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_if* t = attach("eth", 0);
        // An identifier is available, so a missing address cannot be put down to the lack of one.
        add_address(&t->ifp, "fe80::1:2", 64, 0);
        send_ra(t, {.opts = {r.opt}});
        EXPECT_EQ(nd_prefix.lh_first, nullptr);
        EXPECT_EQ(count_addresses(&t->ifp, IN6_IFF_AUTOCONF), 0);
        TearDown();
        SetUp();
    }
}

// A router repeats its advertisements at any rate: a line each provokes
// reaches the console once a second, not once each (this world's clock
// stands still).
TEST_F(Prefixes, LinesAdvertisementsProvokeComeOnceASecond) {
    // Static because the tap below is a lambda without captures, which can reach only variables of
    // static duration. It keeps its text between rows and has to be cleared.
    static std::string said;
    struct row {
        const char* what;
        uint8_t link_type;
        const char* configured;  // an address the prefix would form, configured apart
        const char* line;
    };
    const row rows[] = {
        {"address already configured", IFT_ETHER, "2001:db8:6::211:22ff:fe33:4455",
         "in6_ifadd: 2001:db8:6:0:211:22ff:fe33:4455 is already configured\n"},
        {"link type without an identifier length", 131, nullptr, "in6_if2idlen: unknown link type (131)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_if* t = attach("eth", 0);
        t->ifp.if_type = r.link_type;
        add_address(&t->ifp, "fe80::211:22ff:fe33:4455", 64, 0);
        if (r.configured != nullptr) add_address(&t->ifp, r.configured, 128, 0);
        said.clear();
        prf_log_tap = [](int c) { said.push_back(static_cast<char>(c)); };
        for (int i = 0; i < 50; i++) send_ra(t, {.opts = {pio("2001:db8:6::", 64, kOnAuto, 7200, 3600)}});
        // Removed before the checks and the teardown, so their output does not end up in the
        // captured text.
        prf_log_tap = nullptr;
        size_t n = 0;
        for (size_t at = said.find(r.line); at != std::string::npos; at = said.find(r.line, at + 1)) n++;
        EXPECT_EQ(n, 1u) << said.substr(0, 400);
        TearDown();
        SetUp();
    }
}

TEST_F(Prefixes, SixteenPerInterfaceAndDetachedOnesMakeRoom) {
    test_if* t = attach("eth", 0);
    test_if* u = attach("eth", 1);
    add_address(&t->ifp, "fe80::1:2", 64, 0);
    set_neighbour(&t->ifp, "fe80::1", ND_STATE_REACHABLE);
    // Seventeen prefixes, 100 to 116, for sixteen places: the last one is refused while fe80::1
    // still stands behind the others.
    for (int i = 0; i < 17; i++) {
        const std::string p = "2001:db8:" + std::to_string(100 + i) + "::";
        send_ra(t, {.opts = {pio(p.c_str(), 64, ND_OPT_PI_FLAG_ONLINK, 3600, 1800)}});
    }
    EXPECT_EQ(t->ext.prefix_count, 16u);
    EXPECT_EQ(find_prefix(t, "2001:db8:116::", 64), nullptr);
    EXPECT_EQ(nd6_numroutes, 17) << "16 prefix routes and the default route";
    // Another interface has its own sixteen.
    send_ra(u, {.src = "fe80::7", .opts = {pio("2001:db8:116::", 64, ND_OPT_PI_FLAG_ONLINK, 3600, 1800)}});
    EXPECT_EQ(u->ext.prefix_count, 1u);

    // With the router gone every prefix is left without one: purged to make room.
    send_ra(t, {.lifetime = 0});
    // The interface is full when this option arrives. The sixteen orphaned prefixes are purged
    // first, so the count ends at 1 rather than 16.
    send_ra(t, {.src = "fe80::2", .opts = {pio("2001:db8:200::", 64, ND_OPT_PI_FLAG_ONLINK, 3600, 1800)}});
    EXPECT_EQ(t->ext.prefix_count, 1u);
    EXPECT_NE(find_prefix(t, "2001:db8:200::", 64), nullptr);
}

TEST_F(Prefixes, PrefixesOfUnreachableRoutersAreDetachedAndTheirRoutesGo) {
    test_if* t = attach("eth", 0);
    add_address(&t->ifp, "fe80::1:2", 64, 0);
    set_neighbour(&t->ifp, "fe80::1", ND_STATE_REACHABLE);
    send_ra(t, {.src = "fe80::1", .opts = {pio("2001:db8:6::", 64, kOnAuto, 3600, 1800)}});
    send_ra(t, {.src = "fe80::2", .opts = {pio("2001:db8:7::", 64, kOnAuto, 3600, 1800)}});
    EXPECT_TRUE(has_route("2001:db8:6::", 64));
    EXPECT_FALSE(has_route("2001:db8:7::", 64));
    // Compared whole, not masked: the on-link state must be gone as well as the detached state
    // set.
    EXPECT_EQ(find_prefix(t, "2001:db8:7::", 64)->state_flags, NDPRF_DETACHED);
    EXPECT_NE(find_address(&t->ifp, "2001:db8:7::1:2")->flags6 & IN6_IFF_DETACHED, 0u);
    // Once no router is reachable every prefix is attached again.
    set_neighbour(&t->ifp, "fe80::1", ND_STATE_INCOMPLETE);
    // Changing the neighbour state here triggers nothing, so the check is run by hand.
    pfxlist_onlink_check();
    EXPECT_TRUE(has_route("2001:db8:7::", 64));
    // A reattached address becomes tentative, as it has to pass duplicate address detection again
    // before use.
    EXPECT_EQ(find_address(&t->ifp, "2001:db8:7::1:2")->flags6 & (IN6_IFF_DETACHED | IN6_IFF_TENTATIVE),
              static_cast<uint32_t>(IN6_IFF_TENTATIVE));
}

TEST_F(Prefixes, AnEqualPrefixOnAnotherInterfaceTakesOverTheRoute) {
    test_if* t = attach("eth", 0);
    test_if* u = attach("eth", 1);
    add_address(&t->ifp, "fe80::1:2", 64, 0);
    add_address(&u->ifp, "fe80::1:3", 64, 0);
    send_ra(t, {.src = "fe80::1", .opts = {pio("2001:db8:c::", 64, ND_OPT_PI_FLAG_ONLINK, 3600, 1800)}});
    send_ra(u, {.src = "fe80::2", .opts = {pio("2001:db8:c::", 64, ND_OPT_PI_FLAG_ONLINK, 3600, 1800)}});
    struct nd_prefix* pt = find_prefix(t, "2001:db8:c::", 64);
    struct nd_prefix* pu = find_prefix(u, "2001:db8:c::", 64);
    EXPECT_EQ(pt->state_flags & NDPRF_ONLINK, NDPRF_ONLINK);
    EXPECT_EQ(pu->state_flags & NDPRF_ONLINK, 0) << "one route for both";
    EXPECT_EQ(nd6_prefix_onlink(pt), EEXIST);
    // Frees the route for the other interface, whose equal prefix goes on link in the same call.
    // pt must not be used after this.
    prelist_remove(pt);
    EXPECT_EQ(pu->state_flags & NDPRF_ONLINK, NDPRF_ONLINK);
    struct rtentry* rt = find_route("2001:db8:c::", 64);
    ASSERT_NE(rt, nullptr);
    // The gateway of a prefix route is the interface's own address, so fe80::1:3 shows that the
    // route now belongs to the second interface.
    EXPECT_EQ(str6(reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway)->sin6_addr), "fe80::1:3");
    EXPECT_EQ(nd6_prefix_offlink(pu), 0);
    EXPECT_EQ(nd6_prefix_offlink(pu), EEXIST);
}

using Temporary = World;

TEST_F(Temporary, LifetimesFollowThePublicAddressAndTheDesyncFactor) {
    struct row {
        uint32_t vl, pl;
        int desync;
        uint32_t tvl, tpl;
    };
    // Temporary addresses last at most a week (604800 s) and are preferred for at most a day less
    // the desync factor: 86400 - 599 = 85801. In the last row the public 7200 and 3600 are smaller
    // than 604800 and 86100, so they win.
    const row rows[] = {
        {ND6_INFINITE_LIFETIME, ND6_INFINITE_LIFETIME, 0, 604800, 86400},
        {ND6_INFINITE_LIFETIME, ND6_INFINITE_LIFETIME, 599, 604800, 86400 - 599},
        {7200, 3600, 300, 7200, 3600},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.vl << " " << r.pl << " " << r.desync);
        test_if* t = attach("eth", 0);
        add_address(&t->ifp, "fe80::1:2", 64, 0);
        ip6_use_tempaddr = 1;
        ip6_desync_factor = r.desync;
        w().tmpifids = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};
        send_ra(t, {.opts = {pio("2001:db8:8::", 64, kOnAuto, r.vl, r.pl)}});
        struct in6_ifaddr* tmp = find_address(&t->ifp, "2001:db8:8::1234:5678:9abc:def0");
        ASSERT_NE(tmp, nullptr);
        EXPECT_EQ(tmp->flags6 & (IN6_IFF_AUTOCONF | IN6_IFF_TEMPORARY),
                  static_cast<uint32_t>(IN6_IFF_AUTOCONF | IN6_IFF_TEMPORARY));
        EXPECT_EQ(tmp->lifetime.valid_time, r.tvl);
        EXPECT_EQ(tmp->lifetime.pref_time, r.tpl);
        // One reference for the public address and one for the temporary one.
        EXPECT_EQ(find_prefix(t, "2001:db8:8::", 64)->refcnt, 2);
        TearDown();
        SetUp();
    }
}

TEST_F(Temporary, RefreshedLifetimesAreCappedByTheAddressAge) {
    test_if* t = attach("eth", 0);
    add_address(&t->ifp, "fe80::1:2", 64, 0);
    ip6_use_tempaddr = 1;
    ip6_desync_factor = 100;
    w().tmpifids = {{0, 0, 0, 0, 0, 0, 0, 9}};
    send_ra(t, {.opts = {pio("2001:db8:9::", 64, kOnAuto, ND6_INFINITE_LIFETIME, ND6_INFINITE_LIFETIME)}});
    struct in6_ifaddr* tmp = find_address(&t->ifp, "2001:db8:9::9");
    ASSERT_NE(tmp, nullptr);
    time_second = time_second + 86000;
    send_ra(t, {.opts = {pio("2001:db8:9::", 64, kOnAuto, ND6_INFINITE_LIFETIME, ND6_INFINITE_LIFETIME)}});
    // Age counts from creation and the desync factor is taken off too: 518700 seconds valid and
    // 300 preferred remain, although the advertised lifetimes are infinite.
    EXPECT_EQ(tmp->lifetime.valid_time, 604800u - 86000 - 100);
    EXPECT_EQ(tmp->lifetime.pref_time, 86400u - 86000 - 100);
    time_second = time_second + 400;
    send_ra(t, {.opts = {pio("2001:db8:9::", 64, kOnAuto, ND6_INFINITE_LIFETIME, ND6_INFINITE_LIFETIME)}});
    // The age is now 86400, and with the factor the limit is passed by 100 seconds. The result
    // must stop at 0; an unsigned subtraction would wrap to a huge lifetime.
    EXPECT_EQ(tmp->lifetime.pref_time, 0u) << "past its preferred time: deprecated";
}

TEST_F(Temporary, CollidingIdentifiersAreRetriedAndTheFourthGivesUp) {
    test_if* t = attach("eth", 0);
    struct in6_ifaddr* pub = add_address(&t->ifp, "2001:db8:a::1", 64, IN6_IFF_AUTOCONF);
    add_address(&t->ifp, "2001:db8:a::5", 64, 0);
    const std::vector<uint8_t> taken = {0, 0, 0, 0, 0, 0, 0, 5};
    // Two tries hit the existing ::5 and the third gets ::6, within the number allowed.
    w().tmpifids = {taken, taken, {0, 0, 0, 0, 0, 0, 0, 6}};
    EXPECT_EQ(in6_tmpifadd(pub, 0, 0), 0);
    EXPECT_NE(find_address(&t->ifp, "2001:db8:a::6"), nullptr);
    w().tmpifids = {taken};
    // With only the taken identifier on offer the retries run out, which is reported as EEXIST.
    EXPECT_EQ(in6_tmpifadd(pub, 0, 0), EEXIST);
    // A preferred lifetime within the regeneration advance makes nothing.
    pub->lifetime.pref_time = 5;
    // The absolute expiry has to be set along with the relative time so that the two agree.
    pub->lifetime.preferred = time_second + 5;
    w().tmpifids = {{0, 0, 0, 0, 0, 0, 0, 7}};
    // Returns 0 although no address is made, so only the lookup below tells this case from a
    // success.
    EXPECT_EQ(in6_tmpifadd(pub, 0, 0), 0);
    EXPECT_EQ(find_address(&t->ifp, "2001:db8:a::7"), nullptr);
    w().tmpifids.clear();
    // The preferred lifetime is still 5, so the identifier is fetched before the lifetimes are
    // judged; otherwise this would return 0 as above.
    EXPECT_EQ(in6_tmpifadd(pub, 0, 0), EINVAL) << "no identifier";
}

}  // namespace
