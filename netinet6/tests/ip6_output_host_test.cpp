// IPv6 output to a fake interface through a route of the test's own:
// jumbograms, fragments, the type-0 routing header, source and zone
// checks, multicast loop-back and scope; every case ends with its mbufs
// back.

#include <string.h>

#include <gtest/gtest.h>

#include "netinet6/tests/ip6out_setup.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"

using namespace ip6out_test;

namespace {

constexpr uint16_t kIndex = 5;

class Ip6Output : public Ip6Test {
protected:
    void SetUp() override {
        Ip6Test::SetUp();
        rec().clear();
        idx_.install();
        idx_.add(&if_.ifn, kIndex);
        route_.through(&if_.ifn);
    }
    void TearDown() override {
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
        release(&route_.ro, &route_.key);
        idx_.restore();
        MbufCount::TearDown();
    }
    // Sends b through the route cached for its destination.
    int send(const Bytes& b, struct ip6_pktopts* opt = nullptr, int flags = 0, struct ip6_moptions* im6o = nullptr,
             const std::vector<int>& cut = {}) {
        route_.cache(addr_at(b, 24));
        return ip6_output(chain(b, cut), opt, &route_.ro, flags, im6o, nullptr, nullptr);
    }
    Bytes sent(size_t i) { return flat(if_.sent.at(i)); }

    inet_test::FakeIf if_;
    IndexTable idx_;
    TestRoute route_;
    const struct in6_addr src_ = a6("2001:db8::1");
    const struct in6_addr dst_ = a6("2001:db8::2");
};

// Fragments of one datagram: one identification, offsets that follow on,
// 8-byte multiples but the last, and together the original payload.
void expect_fragments(const std::vector<Bytes>& frags, const Bytes& orig, size_t mtu, uint8_t nxt) {
    ASSERT_FALSE(frags.empty());
    Bytes whole;
    const uint32_t id = get32(frags[0], 44);
    for (size_t i = 0; i < frags.size(); i++) {
        SCOPED_TRACE(testing::Message() << "fragment " << i);
        const Bytes& f = frags[i];
        const bool last = i + 1 == frags.size();
        ASSERT_GE(f.size(), 48u);
        EXPECT_LE(f.size(), mtu);
        EXPECT_EQ(f[6], 44);
        EXPECT_EQ(get16(f, 4), f.size() - 40);
        EXPECT_EQ(f[40], nxt);
        EXPECT_EQ(f[41], 0);
        const uint16_t offlg = get16(f, 42);
        EXPECT_EQ(offlg & 0xfff8, whole.size());
        EXPECT_EQ(offlg & 6, 0);
        EXPECT_EQ(offlg & 1, last ? 0 : 1);
        EXPECT_EQ(get32(f, 44), id);
        if (!last) { EXPECT_EQ((f.size() - 48) % 8, 0u); }
        whole.insert(whole.end(), f.begin() + 48, f.end());
    }
    EXPECT_EQ(whole, Bytes(orig.begin() + 40, orig.end()));
}

TEST_F(Ip6Output, FragmentsForTheRouteMtuOrTheLink) {
    struct Case {
        const char* what;
        u_long route_mtu;
        int payload;
        size_t frags;  // 0: sent whole
        size_t mtu;    // fragments sized for
    };
    const Case cases[] = {
        {"route MTU 1000: a fragment header even when it fits", 1000, 600, 1, 1280},
        {"route MTU 1000: fragments for 1280", 1000, 3000, 3, 1280},
        {"link MTU 1500", 0, 3000, 3, 1500},
        {"fits the link", 0, 1460, 0, 1500},
        {"one byte too many", 0, 1461, 2, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        route_.rt.rt_rmx.rmx_mtu = c.route_mtu;
        const Bytes b = packet6(src_, dst_, c.payload);
        ASSERT_EQ(send(b), 0);
        std::vector<Bytes> out;
        for (size_t i = 0; i < if_.sent.size(); i++) out.push_back(sent(i));
        if (c.frags == 0) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].size(), b.size());
            EXPECT_EQ(get16(out[0], 4), c.payload);
        } else {
            EXPECT_EQ(out.size(), c.frags);
            expect_fragments(out, b, c.mtu, 17);
        }
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
    }
}

// The fragments are cut from the datagram's own buffers: wherever the
// buffers begin and end, each fragment carries exactly its bytes, is a
// packet of its own, and leaves room for the link header.
TEST_F(Ip6Output, FragmentsCutFromAnyBufferLayout) {
    struct Case {
        const char* what;
        int payload;
        std::vector<int> cut;  // buffer lengths from the start (inet_test::chain)
        int lead;              // room before the first buffer's data
    };
    const Case cases[] = {
        {"headers alone in a small buffer, data in clusters cut inside them", 3000, {40, 2048, 2048}, 16},
        {"transport header beside the headers, as UDP sends", 3000, {48, 2048, 2048}, 16},
        {"no room before the first buffer", 3000, {48, 2048, 2048}, 0},
        {"a full first buffer", 3000, {184, 2048, 2048}, 16},
        {"headers inside a cluster", 4000, {}, 0},
        {"transport header in a buffer of its own", 3000, {40, 8, 2048, 2048}, 16},
        {"buffers ending on the fragment boundaries", 3000, {40, 1448, 1448, 104}, 16},
        {"small buffers, cuts inside them", 3000, std::vector<int>(40, 100), 16},
        {"part of the first fragment's data in the first buffer", 1600, {120}, 16},
        {"a last piece too long to copy beside its headers", 3100, {48, 2048, 2048}, 16},
        {"a last piece spread over two buffers", 3000, {48, 2048, 900, 44}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes b = packet6(src_, dst_, c.payload);
        struct mbuf* m = inet_test::chain(b, c.cut, c.lead);
        m->m_pkthdr.rcvif = &if_.ifn;
        route_.cache(dst_);
        ASSERT_EQ(ip6_output(m, nullptr, &route_.ro, 0, nullptr, nullptr, nullptr), 0);
        std::vector<Bytes> out;
        for (struct mbuf* f : if_.sent) {
            out.push_back(flat(f));
            ASSERT_TRUE(f->m_flags & M_PKTHDR);
            EXPECT_EQ(f->m_pkthdr.pktlen, static_cast<int>(out.back().size()));
            EXPECT_EQ(f->m_pkthdr.rcvif, nullptr);
            EXPECT_EQ(f->m_nextpkt, nullptr);
            EXPECT_GE(M_LEADINGSPACE(f), max_linkhdr);
            for (struct mbuf* n = f->m_next; n != nullptr; n = n->m_next) EXPECT_FALSE(n->m_flags & M_PKTHDR);
        }
        EXPECT_EQ(out.size(), (static_cast<size_t>(c.payload) + 1447) / 1448);
        expect_fragments(out, b, 1500, 17);
        for (struct mbuf* f : if_.sent) m_freem(f);
        if_.sent.clear();
    }
}

// The hop-by-hop header is repeated before each fragment header; the
// destination options after the routing position are fragmented with the
// data.  A header too long for one header buffer takes the same place.
TEST_F(Ip6Output, FragmentsRepeatTheUnfragmentableHeaders) {
    for (const size_t hbh_len : {8u, 256u}) {
        SCOPED_TRACE(hbh_len);
        Bytes hbh(hbh_len, 0), dest2(8, 0);  // Pad1 options
        hbh[1] = static_cast<uint8_t>(hbh_len / 8 - 1);
        dest2[2] = 1;  // PadN over the rest
        dest2[3] = 4;
        struct ip6_pktopts opt;
        ip6_initpktopts(&opt);
        opt.ip6po_hbh = reinterpret_cast<struct ip6_hbh*>(hbh.data());
        opt.ip6po_dest2 = reinterpret_cast<struct ip6_dest*>(dest2.data());
        const Bytes b = packet6(src_, dst_, 3000, 17);
        ASSERT_EQ(send(b, &opt), 0);
        ASSERT_GE(if_.sent.size(), 3u);
        const size_t h = 40 + hbh_len;  // unfragmentable part
        const size_t per = (1500 - h - 8) & ~size_t{7};
        Bytes whole;
        uint32_t id = 0;
        for (size_t i = 0; i < if_.sent.size(); i++) {
            SCOPED_TRACE(i);
            const Bytes f = sent(i);
            const bool last = i + 1 == if_.sent.size();
            ASSERT_GT(f.size(), h + 8);
            EXPECT_LE(f.size(), 1500u);
            EXPECT_EQ(get16(f, 4), f.size() - 40);
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), Bytes(b.begin(), b.begin() + 4));
            EXPECT_EQ(f[6], 0) << "hop-by-hop first";
            EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 40), Bytes(b.begin() + 8, b.begin() + 40));
            EXPECT_EQ(f[40], 44) << "then the fragment header";
            EXPECT_EQ(Bytes(f.begin() + 41, f.begin() + static_cast<long>(h)), Bytes(hbh.begin() + 1, hbh.end()));
            EXPECT_EQ(f[h], 60) << "the destination options follow it";
            EXPECT_EQ(get16(f, h + 2) & 0xfff8, whole.size());
            EXPECT_EQ(get16(f, h + 2) & 1, last ? 0 : 1);
            if (i == 0) id = get32(f, h + 4);
            EXPECT_EQ(get32(f, h + 4), id);
            if (!last) { EXPECT_EQ(f.size() - h - 8, per); }
            whole.insert(whole.end(), f.begin() + static_cast<long>(h) + 8, f.end());
        }
        Bytes want = dest2;
        want[0] = 17;
        want.insert(want.end(), b.begin() + 40, b.end());
        EXPECT_EQ(whole, want);
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
    }
}

TEST_F(Ip6Output, MinimumMtuPolicy) {
    struct Case {
        const char* what;
        int flags, minmtu;  // minmtu -2: no options
        bool multicast;
        size_t mtu;  // what the fragments are sized for
    };
    const Case cases[] = {
        {"flag 0x4", IPV6_MINMTU, -2, false, 1280},
        {"policy 1", 0, 1, false, 1280},
        {"policy -1, unicast", 0, -1, false, 1500},
        {"no options, multicast", 0, -2, true, 1280},
        {"policy 0, multicast", 0, 0, true, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct ip6_pktopts opt;
        ip6_initpktopts(&opt);
        opt.ip6po_minmtu = c.minmtu;
        struct ip6_moptions im6o = {};
        im6o.im6o_multicast_ifp = &if_.ifn;
        im6o.im6o_multicast_hlim = 1;
        const Bytes b = packet6(src_, c.multicast ? a6("ff0e::1") : dst_, 3000);
        ASSERT_EQ(send(b, c.minmtu == -2 ? nullptr : &opt, c.flags, c.multicast ? &im6o : nullptr), 0);
        std::vector<Bytes> out;
        for (size_t i = 0; i < if_.sent.size(); i++) out.push_back(sent(i));
        expect_fragments(out, b, c.mtu, 17);
        EXPECT_GT(out[0].size(), c.mtu - 8) << "fragments as large as the MTU allows";
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
    }
}

TEST_F(Ip6Output, PathMtuFromTheRouteAndTheLink) {
    struct Case {
        const char* what;
        bool route;
        u_long route_mtu;
        bool locked;
        u_long want;
        int alwaysfrag;
        u_long route_after;
    };
    const Case cases[] = {
        {"route without an MTU: the link's", true, 0, false, 1500, 0, 0},
        {"route narrower than IPv6 allows", true, 900, false, 1280, 1, 900},
        {"route of 1400", true, 1400, false, 1400, 0, 1400},
        {"route wider than the link is lowered", true, 9000, false, 1500, 0, 1500},
        {"unless its MTU is locked", true, 9000, true, 1500, 0, 9000},
        {"no route: the link's", false, 0, false, 1500, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        route_.rt.rt_rmx.rmx_mtu = c.route_mtu;
        route_.rt.rt_rmx.rmx_locks = c.locked ? RTV_MTU : 0;
        struct route_cache empty = {};
        struct route_cache* ro = &empty;
        if (c.route) {
            route_.cache(dst_);
            ro = &route_.ro;
        }
        u_long mtu = 0;
        int always = -1;
        EXPECT_EQ(ip6_getpmtu(ro, ro, &if_.ifn, &dst_, &mtu, &always), 0);
        EXPECT_EQ(mtu, c.want);
        EXPECT_EQ(always, c.alwaysfrag);
        EXPECT_EQ(route_.rt.rt_rmx.rmx_mtu, c.route_after);
    }
    struct route_cache empty = {};
    u_long mtu = 1;
    EXPECT_EQ(ip6_getpmtu(&empty, &empty, nullptr, &dst_, &mtu, nullptr), EHOSTUNREACH);
    EXPECT_EQ(mtu, 0u);
}

TEST_F(Ip6Output, SentBytesCountOnTheSourceAddress) {
    struct in6_ifaddr ia = {};
    rec().source = &ia;
    ASSERT_EQ(send(packet6(src_, dst_, 100)), 0);
    EXPECT_EQ(ia.ifa.ifa_data.ifad_outbytes, 140u);
    ASSERT_EQ(send(packet6(src_, dst_, 3000)), 0);
    ASSERT_EQ(if_.sent.size(), 4u);
    uint64_t frags = 0;
    for (size_t i = 1; i < if_.sent.size(); i++) frags += sent(i).size();
    EXPECT_EQ(ia.ifa.ifa_data.ifad_outbytes, 140u + frags);
    rec().source = nullptr;
}

uint64_t ip6_stat(u_int i) {
    uint64_t sum = 0;
    struct Arg {
        u_int i;
        uint64_t* sum;
    } arg = {i, &sum};
    percpu_foreach(
        ip6stat_percpu,
        [](void* p, void* a, struct cpu_info*) {
            auto* x = static_cast<Arg*>(a);
            *x->sum += static_cast<uint64_t*>(p)[x->i];
        },
        &arg);
    return sum;
}

// Each fragment made counts once in the protocol's and the interface's
// counters, and a complete datagram once more; when the buffers run out
// the fragments made so far are counted with one drop and nothing else.
TEST_F(Ip6Output, FragmentCountsFollowTheFragmentsMade) {
    uint64_t ifstats[IN6_IFSTAT_NCOUNTERS] = {};
    struct in6_ifdata ext = {};
    ext.stats = ifstats;
    if_.ifn.if_afdata[AF_INET6] = &ext;
    struct Case {
        const char* what;
        int payload;
        int spare;  // mbufs left to the send; -1: no limit
    };
    const Case cases[] = {
        {"three fragments", 3000, -1},
        {"two fragments", 1461, -1},
        {"out of mbufs after the first", 4000, 1},
        {"out of mbufs later", 4000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t ofrag0 = ip6_stat(IP6_STAT_OFRAGMENTS), whole0 = ip6_stat(IP6_STAT_FRAGMENTED),
                       drop0 = ip6_stat(IP6_STAT_ODROPPED);
        const uint64_t creat0 = ifstats[IP6_IFSTAT_OUT_FRAGCREAT], ok0 = ifstats[IP6_IFSTAT_OUT_FRAGOK];
        struct mbuf* m = chain(packet6(src_, dst_, c.payload));
        route_.cache(dst_);
        const int disable0 = pool_cache_disable;
        const unsigned limit0 = mb_cache->pc_pool.pr_hardlimit;
        if (c.spare >= 0) {
            pool_cache_disable = 1;
            pool_cache_invalidate(mb_cache);
            pool_cache_sethardlimit(mb_cache, static_cast<int>(mb_cache->pc_pool.pr_nout) + c.spare, nullptr, 0);
        }
        const int e = ip6_output(m, nullptr, &route_.ro, 0, nullptr, nullptr, nullptr);
        if (c.spare >= 0) {
            pool_cache_sethardlimit(mb_cache, static_cast<int>(limit0), nullptr, 0);
            pool_cache_disable = disable0;
        }
        const uint64_t made = ip6_stat(IP6_STAT_OFRAGMENTS) - ofrag0;
        EXPECT_EQ(ifstats[IP6_IFSTAT_OUT_FRAGCREAT] - creat0, made);
        if (c.spare < 0) {
            ASSERT_EQ(e, 0);
            EXPECT_EQ(made, if_.sent.size());
            EXPECT_EQ(made, static_cast<uint64_t>((c.payload + 1447) / 1448));
            EXPECT_EQ(ip6_stat(IP6_STAT_FRAGMENTED) - whole0, 1u);
            EXPECT_EQ(ifstats[IP6_IFSTAT_OUT_FRAGOK] - ok0, 1u);
            EXPECT_EQ(ip6_stat(IP6_STAT_ODROPPED), drop0);
        } else {
            EXPECT_EQ(e, ENOBUFS);
            EXPECT_TRUE(if_.sent.empty());
            EXPECT_LT(made, 3u);  // 4000 bytes need three
            EXPECT_EQ(ip6_stat(IP6_STAT_FRAGMENTED), whole0);
            EXPECT_EQ(ifstats[IP6_IFSTAT_OUT_FRAGOK], ok0);
            EXPECT_EQ(ip6_stat(IP6_STAT_ODROPPED) - drop0, 1u);
        }
        for (struct mbuf* f : if_.sent) m_freem(f);
        if_.sent.clear();
    }
    if_.ifn.if_afdata[AF_INET6] = nullptr;
}

// Running out of mbufs half-way through the fragments sends none of them.
TEST_F(Ip6Output, FragmentsRunningOutOfMbufsSendNothing) {
    for (int spare : {1, 3, 5}) {
        SCOPED_TRACE(spare);
        struct mbuf* m = chain(packet6(src_, dst_, 4000));
        route_.cache(dst_);
        const int disable0 = pool_cache_disable;
        pool_cache_disable = 1;
        pool_cache_invalidate(mb_cache);
        const unsigned limit0 = mb_cache->pc_pool.pr_hardlimit;
        pool_cache_sethardlimit(mb_cache, static_cast<int>(mb_cache->pc_pool.pr_nout) + spare, nullptr, 0);
        const int e = ip6_output(m, nullptr, &route_.ro, 0, nullptr, nullptr, nullptr);
        pool_cache_sethardlimit(mb_cache, static_cast<int>(limit0), nullptr, 0);
        pool_cache_disable = disable0;
        EXPECT_EQ(e, ENOBUFS);
        EXPECT_TRUE(if_.sent.empty());
    }
}

TEST_F(Ip6Output, DontFragmentRefusesWhatTheLinkCannotCarry) {
    struct ip6_pktopts opt;
    ip6_initpktopts(&opt);
    opt.ip6po_flags = IP6PO_DONTFRAG;
    EXPECT_EQ(send(packet6(src_, dst_, 2000), &opt), EMSGSIZE);
    EXPECT_TRUE(if_.sent.empty());
    EXPECT_EQ(send(packet6(src_, dst_, 1000), &opt), 0);
    EXPECT_EQ(if_.sent.size(), 1u);
}

TEST_F(Ip6Output, JumbogramsCarryTheJumboOptionInHopByHop) {
    if_.ifn.if_mtu = 200000;
    const int payload = 70000;
    struct Case {
        const char* what;
        int hbh_len;  // 0: none set
        int err;
    };
    const Case cases[] = {
        {"no options: an 8-byte header of its own", 0, 0},
        {"an option header grows by PadN and the option", 8, 0},
        {"a 2040-byte header grows into its cluster", 2040, 0},
        {"a 2048-byte header cannot grow", 2048, ENOBUFS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes hbh;
        struct ip6_pktopts opt;
        ip6_initpktopts(&opt);
        if (c.hbh_len > 0) {
            // Pad1 options after the two header bytes.
            hbh.assign(static_cast<size_t>(c.hbh_len), 0);
            hbh[1] = static_cast<uint8_t>(c.hbh_len / 8 - 1);
            opt.ip6po_hbh = reinterpret_cast<struct ip6_hbh*>(hbh.data());
        }
        const Bytes b = packet6(src_, dst_, payload, 17);
        ASSERT_EQ(send(b, c.hbh_len > 0 ? &opt : nullptr), c.err);
        if (c.err != 0) {
            EXPECT_TRUE(if_.sent.empty());
            continue;
        }
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes o = sent(0);
        const size_t h = c.hbh_len > 0 ? static_cast<size_t>(c.hbh_len) + 8 : 8;
        ASSERT_EQ(o.size(), 40 + h + payload);
        EXPECT_EQ(get16(o, 4), 0) << "payload length 0 on a jumbogram";
        EXPECT_EQ(o[6], 0);
        EXPECT_EQ(o[40], 17);
        EXPECT_EQ(o[41], h / 8 - 1);
        const size_t j = 40 + h - 6;
        if (c.hbh_len > 0) {
            EXPECT_EQ(Bytes(o.begin() + 42, o.begin() + 40 + c.hbh_len), Bytes(hbh.begin() + 2, hbh.end()));
            EXPECT_EQ(o[j - 2], 1) << "PadN";
            EXPECT_EQ(o[j - 1], 0);
        }
        EXPECT_EQ(o[j], 0xc2);
        EXPECT_EQ(o[j + 1], 4);
        EXPECT_EQ(get32(o, j + 2), h + payload);
        EXPECT_EQ(Bytes(o.begin() + 40 + static_cast<long>(h), o.end()), Bytes(b.begin() + 40, b.end()));
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
    }
    // Never fragmented.
    if_.ifn.if_mtu = 1500;
    EXPECT_EQ(send(packet6(src_, dst_, payload)), EMSGSIZE);
    EXPECT_TRUE(if_.sent.empty());
}

TEST_F(Ip6Output, TypeZeroRoutingHeaderSendsToTheFirstAddress) {
    const struct in6_addr hop1 = a6("2001:db8:1::1"), hop2 = a6("2001:db8:2::1");
    Bytes rh(40, 0);
    rh[1] = 4;  // two addresses
    rh[3] = 2;
    memcpy(&rh[8], &hop1, 16);
    memcpy(&rh[24], &hop2, 16);
    struct ip6_pktopts opt;
    ip6_initpktopts(&opt);
    opt.ip6po_rthdr = reinterpret_cast<struct ip6_rthdr*>(rh.data());
    struct sockaddr_in6 hop_key;
    route_.cache(&opt.ip6po_route, &hop_key, hop1);
    const Bytes b = packet6(src_, dst_, 100, 17);
    ASSERT_EQ(send(b, &opt), 0);
    ASSERT_EQ(if_.sent.size(), 1u);
    const Bytes o = sent(0);
    ASSERT_EQ(o.size(), b.size() + 40);
    EXPECT_TRUE(same(addr_at(o, 24), hop1));
    EXPECT_EQ(o[6], 43);
    EXPECT_EQ(o[40], 17);
    EXPECT_EQ(o[43], 2) << "segments left as set";
    EXPECT_TRUE(same(addr_at(o, 48), hop2));
    EXPECT_TRUE(same(addr_at(o, 64), dst_)) << "the final destination goes last";
    EXPECT_EQ(get16(o, 4), 140);
    // The option's own copy is left as it was.
    EXPECT_TRUE(same(addr_at(rh, 8), hop1));
    release(&opt.ip6po_route, &hop_key);

    rh[2] = 2;  // another type
    route_.cache(&opt.ip6po_route, &hop_key, hop1);
    EXPECT_EQ(send(b, &opt), EINVAL);
    release(&opt.ip6po_route, &hop_key);
    EXPECT_EQ(if_.sent.size(), 1u);
}

TEST_F(Ip6Output, SourceAndZoneChecks) {
    struct Case {
        const char* src;
        const char* dst;
        int flags;
        int err;
        const char* wire_src;  // as sent
        const char* wire_dst;
    };
    const Case cases[] = {
        {"::", "2001:db8::2", 0, EOPNOTSUPP, nullptr, nullptr},
        {"::", "2001:db8::2", IPV6_UNSPECSRC, 0, "::", "2001:db8::2"},
        {"ff02:5::1", "2001:db8::2", 0, EOPNOTSUPP, nullptr, nullptr},
        {"fe80:5::1", "2001:db8::2", 0, 0, "fe80::1", "2001:db8::2"},
        {"fe80:9::1", "2001:db8::2", 0, EHOSTUNREACH, nullptr, nullptr},  // another link's zone
        {"fe80::1", "2001:db8::2", 0, EHOSTUNREACH, nullptr, nullptr},    // no zone at all
        {"fe80:5::1", "fe80:5::2", 0, 0, "fe80::1", "fe80::2"},
        {"fe80:5::1", "fe80:6::2", 0, EHOSTUNREACH, nullptr, nullptr},
        {"fe80:5::1", "ff02:6::1", 0, EHOSTUNREACH, nullptr, nullptr},  // a group of another link
        {"::1", "2001:db8::2", 0, EHOSTUNREACH, nullptr, nullptr},       // loopback off the loopback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst);
        ASSERT_EQ(send(packet6(a6(c.src), a6(c.dst), 20), nullptr, c.flags), c.err);
        if (c.err != 0) {
            EXPECT_TRUE(if_.sent.empty());
            continue;
        }
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes o = sent(0);
        EXPECT_TRUE(same(addr_at(o, 8), a6(c.wire_src)));
        EXPECT_TRUE(same(addr_at(o, 24), a6(c.wire_dst)));
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
    }
}

TEST_F(Ip6Output, MulticastIsLoopedToMembersAndKeptInItsScope) {
    struct Case {
        const char* what;
        const char* group;  // zone embedded
        int hlim;
        bool joined, loop;
        size_t looped, sent;
    };
    const Case cases[] = {
        {"interface-local: looped, never sent", "ff01:5::1", 1, true, true, 1, 0},
        {"hop limit 0: looped, never sent", "ff02:5::1", 0, true, true, 1, 0},
        {"link-local group joined", "ff02:5::1", 1, true, true, 1, 1},
        {"loop-back turned off", "ff02:5::1", 1, true, false, 0, 1},
        {"group not joined", "ff02:5::1", 1, false, true, 0, 1},
        {"global scope, hop limit 0, not joined", "ff0e::1", 0, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec().looped.clear();
        struct in6_addr g = a6(c.group);
        struct in6_multi_mship* imm = nullptr;
        int err = 0;
        if (c.joined) imm = in6_joingroup(&if_.ifn, &g, &err, 0);
        struct ip6_moptions im6o = {};
        im6o.im6o_multicast_ifp = &if_.ifn;
        im6o.im6o_multicast_hlim = static_cast<uint8_t>(c.hlim);
        im6o.im6o_multicast_loop = c.loop;
        const Bytes b = packet6(src_, g, 30, 17, 99);
        ASSERT_EQ(send(b, nullptr, 0, &im6o), 0);
        EXPECT_EQ(rec().looped.size(), c.looped);
        EXPECT_EQ(if_.sent.size(), c.sent);
        struct in6_addr wire = g;
        wire.s6_addr16[1] = 0;
        for (const Bytes& o : rec().looped) {
            EXPECT_TRUE(same(addr_at(o, 24), wire)) << "zones cleared in the looped copy";
            EXPECT_EQ(o[7], c.hlim);
        }
        if (c.sent > 0) {
            const Bytes o = sent(0);
            EXPECT_TRUE(same(addr_at(o, 24), wire));
            EXPECT_EQ(o[7], c.hlim) << "the multicast options' hop limit";
            EXPECT_NE(if_.sent[0]->m_flags & M_MCAST, 0u);
        }
        if (imm != nullptr) in6_leavegroup(imm);
        for (struct mbuf* m : if_.sent) m_freem(m);
        if_.sent.clear();
    }
    // An interface that cannot send multicast.
    if_.ifn.if_flags &= ~IFF_MULTICAST;
    struct ip6_moptions im6o = {};
    im6o.im6o_multicast_ifp = &if_.ifn;
    im6o.im6o_multicast_hlim = 1;
    EXPECT_EQ(send(packet6(src_, a6("ff02:5::1"), 30), nullptr, 0, &im6o), ENETUNREACH);
    EXPECT_TRUE(if_.sent.empty());
}

TEST_F(Ip6Output, DeferredChecksumsAreFinishedUnlessTheInterfaceDoesThem) {
    struct Case {
        int csum_tx;  // what the interface claims
        bool finished;
    };
    for (const Case& c : {Case{0, true}, Case{M_CSUM_UDPv6, false}}) {
        SCOPED_TRACE(c.csum_tx);
        if_.ifn.if_csum_flags_tx = c.csum_tx;
        Bytes b = packet6(src_, dst_, 40, 17);
        put16(b, 44, 40);
        put16(b, 46, 0);
        const uint16_t want = wire_cksum6([&] {
            Bytes w = b;
            put16(w, 4, 40);
            return w;
        }(), 40, 40, 17);
        // The transport's part: the pseudo-header sum in the field.
        uint32_t sum = 0;
        for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
        sum += 40 + 17;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        put16(b, 46, static_cast<uint16_t>(sum));
        route_.cache(dst_);
        struct mbuf* m = chain(b);
        m->m_pkthdr.csum_flags = M_CSUM_UDPv6;
        m->m_pkthdr.csum_data = 6;
        ASSERT_EQ(ip6_output(m, nullptr, &route_.ro, 0, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(if_.sent.size(), 1u);
        const Bytes o = sent(0);
        EXPECT_EQ(get16(o, 46), c.finished ? want : sum);
        EXPECT_EQ(if_.sent[0]->m_pkthdr.csum_flags, c.finished ? 0u : M_CSUM_UDPv6);
        EXPECT_EQ(if_.sent[0]->m_pkthdr.csum_data >> 16, 40u);
        for (struct mbuf* x : if_.sent) m_freem(x);
        if_.sent.clear();
    }
}

}  // namespace
