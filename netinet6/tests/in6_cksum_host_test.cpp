// The IPv6 upper-layer checksum against the wire form, fragment
// identifications and flow labels, and the offload emulation: TCP
// segmentation in software and deferred checksums finished late.

#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "netinet6/tests/ip6out_setup.h"
#include "sys/mbuf.h"

using namespace ip6out_test;

namespace {

class In6Cksum : public Ip6Test {};

// Embedded zones (bytes 2-3) are the kernel's; on the wire they are 0.
TEST_F(In6Cksum, ZoneWordsOfLinkScopedAddressesStayOutOfTheSum) {
    struct Case {
        const char* inside;  // as the kernel holds it
        const char* wire;    // as the peer sees it
        bool zone;           // word 1 is a zone
    };
    const Case cases[] = {
        {"fe80:3::1", "fe80::1", true},
        {"febf:3::1", "febf::1", true},     // still fe80::/10
        {"ff01:3::1", "ff01::1", true},     // interface-local multicast
        {"ff02:3::1", "ff02::1", true},     // link-local multicast
        {"ff05:3::1", "ff05:3::1", false},  // site-local: word 1 is address
        {"2001:db8::1", "2001:db8::1", false},
        {"fec0:3::1", "fec0:3::1", false},  // not link-local
    };
    const struct in6_addr peer = a6("2001:db8::2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inside);
        for (int srcside = 0; srcside < 2; srcside++) {
            const struct in6_addr in = a6(c.inside), wire = a6(c.wire);
            Bytes held = srcside ? packet6(in, peer, 27) : packet6(peer, in, 27);
            Bytes onwire = srcside ? packet6(wire, peer, 27) : packet6(peer, wire, 27);
            // Odd cuts: the sum walks a chain, not a flat buffer.
            struct mbuf* m = chain(held, {41, 7});
            const uint16_t want = wire_cksum6(onwire, 40, 27, 17);
            EXPECT_EQ(static_cast<uint16_t>(in6_cksum(m, 17, 40, 27)), htons(want));
            if (!c.zone) { EXPECT_EQ(wire_cksum6(held, 40, 27, 17), want); }
            m_freem(m);
        }
    }
}

TEST_F(In6Cksum, StoredSumVerifiesAsZeroAndNextHeaderZeroSumsTheBytesAlone) {
    Bytes b = packet6(a6("2001:db8::1"), a6("2001:db8::2"), 300, 17);
    // The sum over a range that holds a correct checksum is 0.
    put16(b, 46, 0);
    const uint16_t sum = wire_cksum6(b, 40, 300, 17);
    put16(b, 46, sum);
    struct mbuf* m = chain(b, {40, 100});
    EXPECT_EQ(in6_cksum(m, 17, 40, 300), 0);
    EXPECT_EQ(static_cast<uint16_t>(in6_cksum(m, 0, 40, 300)), htons(inet_test::cksum(b, 40, 300)));
    m_freem(m);
}

TEST_F(In6Cksum, FlowLabelsStayWithinTwentyBits) {
    uint32_t seen_or = 0;
    for (int i = 0; i < 20000; i++) {
        const uint32_t v = ip6_randomflowlabel();
        ASSERT_EQ(v & ~0xfffffu, 0u) << v;
        seen_or |= v;
    }
    EXPECT_EQ(seen_or, 0xfffffu) << "every bit of the label is used";
}

// The top bit marks the period, so values of two periods never collide.
TEST_F(In6Cksum, EachPeriodFlipsTheTopBit) {
    for (struct ip6_idgen* g : {&randomtab_32, &randomtab_20}) {
        SCOPED_TRACE(g->bits);
        const uint32_t top = 1u << (g->bits - 1);
        uint32_t prev = 0;
        for (int period = 0; period < 4; period++) {
            g->counter = g->max_count;  // the next value starts a new period
            const uint32_t v = g == &randomtab_32 ? ip6_randomid() : ip6_randomflowlabel();
            const uint32_t v2 = g == &randomtab_32 ? ip6_randomid() : ip6_randomflowlabel();
            EXPECT_EQ(v & top, v2 & top) << "one period, one top bit";
            if (period > 0) { EXPECT_NE(v & top, prev & top); }
            prev = v;
        }
    }
}

// The generator's arithmetic against the definition taken literally (64-bit
// products, plain remainders), from states at the moduli's edges and from
// random ones, and after g changes (a new period or a changed state).
uint32_t pow_ref(uint64_t base, uint32_t e, uint32_t mod) {
    uint64_t r = 1 % mod;
    base %= mod;
    for (; e != 0; e >>= 1) {
        if (e & 1) r = r * base % mod;
        base = base * base % mod;
    }
    return static_cast<uint32_t>(r);
}

TEST_F(In6Cksum, IdentificationsFollowTheGeneratorsDefinition) {
    std::mt19937 rnd(56);
    for (struct ip6_idgen* g : {&randomtab_32, &randomtab_20}) {
        SCOPED_TRACE(g->bits);
        auto next = [&] { return g == &randomtab_32 ? ip6_randomid() : ip6_randomflowlabel(); };
        (void)next();  // initialised
        const uint32_t bmask = g->bits >= 32 ? ~0u : (1u << g->bits) - 1;
        struct State {
            uint32_t x, a, b, g, seed2;
        };
        std::vector<State> states = {
            {g->m - 1, g->m - 1, bmask, g->n - 1, (1u << (g->bits - 1)) - 1},  // every operand at its top
            {0, 1, 1, 2, 0},
            {g->m - 1, g->m - 1, bmask, 1, 0},  // g = 1: every power is 1
            {1, g->m - 2, 3, g->n - 2, 5},
        };
        for (int i = 0; i < 200; i++)
            states.push_back({static_cast<uint32_t>(rnd() % g->m), static_cast<uint32_t>(rnd() % g->m),
                              static_cast<uint32_t>(rnd() & bmask) | 1, static_cast<uint32_t>(1 + rnd() % (g->n - 1)),
                              static_cast<uint32_t>(rnd() & ((1u << (g->bits - 1)) - 1))});
        for (const State& st : states) {
            g->x = st.x, g->a = st.a, g->b = st.b, g->g = st.g, g->seed2 = st.seed2;
            g->counter = 0;
            for (int round = 0; round < 3; round++) {
                const uint32_t counter = g->counter;
                uint64_t x = g->x;
                const uint32_t v = next();
                const uint32_t steps = g->counter - counter;
                ASSERT_GE(steps, 1u);
                ASSERT_LE(steps, 4u);
                for (uint32_t k = 0; k < steps; k++) x = (static_cast<uint64_t>(g->a) * x + g->b) % g->m;
                ASSERT_EQ(g->x, x) << "x " << st.x << " a " << st.a << " b " << st.b;
                const uint32_t want = (g->seed ^ pow_ref(g->g, g->seed2 + g->x, g->n)) | g->msb;
                ASSERT_EQ(v & bmask, want & bmask) << "g " << st.g << " seed2 " << st.seed2 << " x " << g->x;
            }
        }
        // A new period draws a new g; the values after it follow that g.
        const uint32_t old_g = g->g;
        g->counter = g->max_count;
        (void)next();
        ASSERT_NE(g->g, old_g);
        for (int round = 0; round < 20; round++) {
            const uint32_t counter = g->counter;
            uint64_t x = g->x;
            const uint32_t v = next();
            for (uint32_t k = 0; k < g->counter - counter; k++) x = (static_cast<uint64_t>(g->a) * x + g->b) % g->m;
            ASSERT_EQ(g->x, x);
            ASSERT_EQ(v & bmask, ((g->seed ^ pow_ref(g->g, g->seed2 + g->x, g->n)) | g->msb) & bmask);
        }
    }
}

// ---- Segmentation.

struct Segments {
    std::vector<Bytes> out;
    int fail_at = -1;
    static int output(void* ctx, struct mbuf* m) {
        auto* s = static_cast<Segments*>(ctx);
        if (static_cast<int>(s->out.size()) == s->fail_at) {
            m_freem(m);
            return ENOBUFS;
        }
        s->out.push_back(flat(m));
        m_freem(m);
        return 0;
    }
};

// IPv6 header, a TCP header with 12 option bytes, payload.
Bytes tso_packet(int payload, uint8_t flags) {
    Bytes b = packet6(a6("2001:db8::1"), a6("2001:db8::2"), 32 + payload, 6);
    for (size_t i = 40; i < 72; i++) b[i] = 0;
    put16(b, 40, 80);
    put16(b, 42, 4000);
    b[44] = 0x10, b[45] = 0x20, b[46] = 0x30, b[47] = 0x40;  // sequence 0x10203040
    b[52] = 8 << 4;  // 32-byte header
    b[53] = static_cast<uint8_t>(flags);
    b[60] = 1, b[61] = 1, b[62] = 8, b[63] = 10;  // NOP NOP timestamps
    put16(b, 4, static_cast<uint16_t>(32 + payload));
    return b;
}

TEST_F(In6Cksum, SegmentationCutsWholeSegmentsAndSendsTheShortTail) {
    struct Case {
        int payload, segsz;
        std::vector<int> lens;
    };
    const Case cases[] = {
        {3 * 1440, 1440, {1440, 1440, 1440}},
        {3 * 1440 + 500, 1440, {1440, 1440, 1440, 500}},  // the tail is data too
        {700, 1440, {700}},
        {0, 1440, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes in = tso_packet(c.payload, 0x18 | 0x01);  // ACK PSH FIN
        struct mbuf* m = chain(in, {100, 1000});
        m->m_pkthdr.segsz = static_cast<uint32_t>(c.segsz);
        m->m_pkthdr.csum_flags = M_CSUM_TSOv6 | M_CSUM_TCPv6;
        Segments s;
        ASSERT_EQ(tcp6_segment(m, Segments::output, &s), 0);
        ASSERT_EQ(s.out.size(), c.lens.size());
        uint32_t seq = 0x10203040;
        size_t at = 72;
        for (size_t i = 0; i < s.out.size(); i++) {
            SCOPED_TRACE(i);
            const Bytes& o = s.out[i];
            const int len = c.lens[i];
            ASSERT_EQ(o.size(), static_cast<size_t>(72 + len));
            EXPECT_EQ(get16(o, 4), 32 + len);
            EXPECT_EQ(get32(o, 44), seq);
            EXPECT_EQ(Bytes(o.begin() + 60, o.begin() + 72), Bytes(in.begin() + 60, in.begin() + 72));
            EXPECT_EQ(Bytes(o.begin() + 72, o.end()), Bytes(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at) + len));
            const bool last = i + 1 == s.out.size();
            EXPECT_EQ(o[53], last ? 0x19 : 0x10) << "FIN and PSH on the last segment only";
            EXPECT_EQ(wire_cksum6(o, 40, 32 + static_cast<size_t>(len), 6), 0);
            seq += static_cast<uint32_t>(len);
            at += static_cast<size_t>(len);
        }
    }
}

TEST_F(In6Cksum, SegmentationStopsAtTheFirstOutputErrorAndRefusesSizeZero) {
    {
        struct mbuf* m = chain(tso_packet(4 * 1000, 0x10));
        m->m_pkthdr.segsz = 1000;
        Segments s;
        s.fail_at = 1;
        EXPECT_EQ(tcp6_segment(m, Segments::output, &s), ENOBUFS);
        EXPECT_EQ(s.out.size(), 1u);
    }
    {
        struct mbuf* m = chain(tso_packet(1000, 0x10));
        m->m_pkthdr.segsz = 0;
        Segments s;
        EXPECT_EQ(tcp6_segment(m, Segments::output, &s), EINVAL);
        EXPECT_TRUE(s.out.empty());
    }
}

// ---- Deferred checksums.

// A segment of len bytes whose checksum computes to 0: with the field at
// 0, the word at spare makes the rest of the sum 0xffff.
Bytes summing_to_zero(uint8_t nxt, int len, size_t spare) {
    Bytes b = packet6(a6("2001:db8::1"), a6("2001:db8::2"), len, nxt);
    put16(b, 4, static_cast<uint16_t>(len));
    for (size_t i = 40; i < 60 && i < b.size(); i++) b[i] = 0;
    if (nxt == 17) put16(b, 44, static_cast<uint16_t>(len));
    put16(b, 40 + spare, wire_cksum6(b, 40, static_cast<size_t>(len), nxt));
    EXPECT_EQ(wire_cksum6(b, 40, static_cast<size_t>(len), nxt), 0);
    return b;
}

// The transport leaves the pseudo-header sum in the checksum field.
void leave_pseudo_sum(Bytes& b, uint8_t nxt, size_t at) {
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
    sum += static_cast<uint32_t>(b.size() - 40) + nxt;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(b, at, static_cast<uint16_t>(sum));
}

TEST_F(In6Cksum, DeferredUdpZeroIsSentAsAllOnes) {
    struct Case {
        uint32_t flag;
        uint16_t want;
        std::vector<int> cut;
        bool late;  // in6_delayed_cksum rather than ip6_undefer_csum
    };
    const Case cases[] = {
        {M_CSUM_UDPv6, 0xffff, {}, false},
        {M_CSUM_UDPv6, 0xffff, {44}, false},  // the field lies past the first buffer
        {M_CSUM_TCPv6, 0x0000, {}, false},    // TCP has no such rule
        {M_CSUM_UDPv6, 0xffff, {45}, true},
        {M_CSUM_TCPv6, 0x0000, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flag << (c.late ? " late" : ""));
        const bool udp = c.flag == M_CSUM_UDPv6;
        const uint8_t nxt = udp ? 17 : 6;
        const size_t field = udp ? 6 : 16;
        Bytes b = summing_to_zero(nxt, 38, udp ? 10 : 18);
        leave_pseudo_sum(b, nxt, 40 + field);
        struct mbuf* m = chain(b, c.cut);
        m->m_pkthdr.csum_flags = c.flag;
        m->m_pkthdr.csum_data = 40u << 16 | field;
        if (c.late) {
            in6_delayed_cksum(m);
        } else {
            ip6_undefer_csum(m, 0, static_cast<int>(c.flag));
            EXPECT_EQ(m->m_pkthdr.csum_flags, 0u);
        }
        EXPECT_EQ(get16(flat(m), 40 + field), c.want);
        m_freem(m);
    }
}

}  // namespace
