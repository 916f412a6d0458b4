// The Internet checksums against RFC 1071's example and packets another
// stack built, over chains cut at odd places; random identifications at
// the edges of their arithmetic; the software segmentation and the
// completion of deferred checksums.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_kernel.h"
#include "kern/kern_rnd_internal.h"
#include "sys/cprng.h"
#include "sys/rnd.h"
#include "tests/host/host_kthread.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in_offload.h"
#include "netinet/ip_id.h"
#include "netinet/tests/inet_host_setup.h"

using namespace inet_test;

namespace {

// Two digits make one byte, so "0001f203" gives 00 01 f2 03. A lone last digit is dropped because
// the loop needs a full pair, and std::stoi throws if a pair does not start with a hex digit.
Bytes hex(const char* s) {
    Bytes b;
    for (; s[0] != 0 && s[1] != 0; s += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return b;
}

// A checksum as the kernel returns it (a word in memory order), as the
// two bytes it puts on the wire.
uint16_t wire(int sum) {
    // Copying the word's bytes out in memory order gives the same answer on either byte order: a
    // sum stored as 22 0d reads as 0x220d even where the integer itself is 0x0d22.
    const uint16_t v = static_cast<uint16_t>(sum);
    uint8_t b[2];
    memcpy(b, &v, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// An IPv4/UDP datagram built by scapy: 192.0.2.1 -> 198.51.100.2, ports
// 1234 -> 5678, "hello world!"; header checksum 0x8e87, UDP 0x669f.
const char* const kUdp =
    "450000280007000040118e87c0000201c633640204d2162e0014669f68656c6c6f20776f726c6421";

// Lengths of the leading mbufs; the empty list leaves the data uncut. Odd lengths make a 16-bit
// word straddle two mbufs, so a sum that restarted its byte pairing at each mbuf would come out
// wrong.
const std::vector<std::vector<int>> kCuts = {{}, {1}, {3, 5}, {1, 1, 1}, {7, 2, 9}, {13, 7, 9, 11}, {21, 1, 3}};

class InCksum : public MbufCount {};

TEST_F(InCksum, MatchesKnownSumsOverChainsCutAnywhere) {
    struct Case {
        const char* what;
        Bytes data;
        uint16_t want;
    };
    Bytes ip = hex(kUdp);
    Bytes hdr(ip.begin(), ip.begin() + 20);
    Bytes hdr0 = hdr;
    // The checksum field counts as zero while the sum is computed; summing the header with its
    // stored checksum gives 0 instead, which is the receiver's test.
    hdr0[10] = hdr0[11] = 0;
    // Worked sums: 0001 + f203 + f4f5 + f6f7 = 2ddf0, which folds to ddf2 and complements to 220d.
    // The odd case pads its last byte on the right, 0102 + 0300 = 0402, giving fbfd. No data sums
    // to 0, hence ffff.
    const Case cases[] = {
        {"RFC 1071 example", hex("0001f203f4f5f6f7"), 0x220d},
        {"odd length", hex("010203"), 0xfbfd},
        {"IPv4 header, field zero", hdr0, 0x8e87},
        {"IPv4 header with its checksum", hdr, 0},
        {"all ones", Bytes(64, 0xff), 0},
        {"empty", {}, 0xffff},
    };
    for (const Case& c : cases) {
        for (const auto& cut : kCuts) {
            SCOPED_TRACE(testing::Message() << c.what << ", first cut " << (cut.empty() ? 0 : cut[0]));
            struct mbuf* m = chain(c.data, cut);
            EXPECT_EQ(wire(in_cksum(m, static_cast<int>(c.data.size()))), c.want);
            m_freem(m);
        }
    }
}

TEST_F(InCksum, In4CksumAddsThePseudoHeader) {
    Bytes p = hex(kUdp);
    Bytes zero = p;
    zero[26] = zero[27] = 0;
    for (const auto& cut : kCuts) {
        // With a protocol given, in4_cksum reads the addresses from the IP header in place. Of
        // kCuts only the uncut packet and {21, 1, 3} pass this filter.
        if (!cut.empty() && cut[0] < 20) continue;  // the header must be in the first mbuf
        SCOPED_TRACE(testing::Message() << "first cut " << (cut.empty() ? 0 : cut[0]));
        struct mbuf* m = chain(zero, cut);
        // The transport part starts at offset 20 and is 20 bytes long: 8 of UDP header and 12 of
        // text. A nonzero protocol is what brings in the pseudo-header.
        EXPECT_EQ(wire(in4_cksum(m, IPPROTO_UDP, 20, 20)), 0x669f);
        // The plain sum of the range ignores the addresses.
        EXPECT_EQ(wire(in4_cksum(m, 0, 20, 20)), cksum(zero, 20, 20));
        m_freem(m);
        m = chain(p, cut);
        // Data that includes its own correct checksum sums to ffff, whose complement is 0. Zero
        // reads the same in either byte order, so wire() is not needed.
        EXPECT_EQ(in4_cksum(m, IPPROTO_UDP, 20, 20), 0);
        EXPECT_EQ(wire(in4_cksum(m, 0, 0, 20)), 0) << "header sum with its checksum";
        m_freem(m);
    }
    // Cut at odd places behind the header too.
    struct mbuf* m = chain(zero, {21, 3, 5, 1});
    // The mbufs end at offsets 21, 24, 29 and 30, so the first one holds a single byte of the UDP
    // header and the summing has to carry an odd position from one mbuf to the next.
    EXPECT_EQ(wire(in4_cksum(m, IPPROTO_UDP, 20, 20)), 0x669f);
    m_freem(m);
}

// Both refusals return -1, print a message and leave the chain with the caller, who still frees
// it. The first has only 12 header bytes in the first mbuf; the second asks for a transport part
// that would begin inside the IP header.
TEST_F(InCksum, In4CksumRefusesAHeaderItCannotRead) {
    Bytes p = hex(kUdp);
    (void)host::console_take();
    struct mbuf* m = chain(p, {12});
    EXPECT_EQ(in4_cksum(m, IPPROTO_UDP, 20, 20), -1);
    EXPECT_EQ(host::console_take(), "in4_cksum: mbuf 12 too short for IP header 20\n");
    m_freem(m);
    m = chain(p);
    EXPECT_EQ(in4_cksum(m, IPPROTO_UDP, 10, 20), -1);
    EXPECT_EQ(host::console_take(), "in4_cksum: offset 10 too short for IP header 20\n");
    m_freem(m);
}

// ---- Random identifications.

class IpRandomId : public ::testing::Test {
protected:
    // The fast generator set up as start-up does, and taken down again.
    void SetUp() override {
        setup();
        host::softints_enable(true);
        net_host_random();
        ids_ = ip_id_init();
    }
    void TearDown() override {
        // The identifications go first, then the per-CPU fast generator, then the strong one, the
        // reverse of building them up. The two generator pointers are globals that outlive the
        // fixture, so they are cleared rather than left pointing at freed state.
        ip_id_fini(ids_);
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }
    struct ipid_state* ids_ = nullptr;
};

// Counts how often each value occurs. Exactly one of each means that no identification can repeat
// merely because the table holds a duplicate.
TEST_F(IpRandomId, StartsFromAPermutation) {
    std::vector<int> seen(IPID_NVALUES, 0);
    for (uint16_t v : ids_->ids_perm) seen[v]++;
    for (int i = 0; i < IPID_NVALUES; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << "value " << i;
    EXPECT_LT(ids_->ids_start, IPID_NVALUES);
}

TEST_F(IpRandomId, NeverZeroAtTheEdgesOfTheSalt) {
    struct Case {
        uint16_t salt, value, want;
    };
    // Each expected result equals (salt + value) mod 65535 + 1, which ranges over 1 to 65535 and
    // so is never zero. Salt 65534 with value 1 sums to 65535, reduces to 0 and gives 1; salt
    // 65535 with value 65534 reduces to 65534 and gives 65535.
    const Case cases[] = {
        {0, 0, 1}, {65534, 1, 1}, {65534, 65534, 65534}, {0, 65534, 65535}, {1, 65534, 1}, {65535, 65534, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "salt " << c.salt << " value " << c.value);
        // Every slot holds the value, whichever one the draw picks.
        for (uint16_t& v : ids_->ids_perm) v = c.value;
        // The identification is returned in network byte order, ready for the header, so it is
        // converted before comparing.
        EXPECT_EQ(ntohs(ip_randomid(ids_, c.salt)), c.want);
    }
}

TEST_F(IpRandomId, PositionWrapsAndTheTableStaysAPermutation) {
    // 65534 is the last position of the table, so one draw must bring the start back to 0 instead
    // of running past the end.
    ids_->ids_start = 65534;
    (void)ip_randomid(ids_, 0);
    EXPECT_EQ(ids_->ids_start, 0);
    // Three full rounds go through every position several times. Draws may reorder the entries but
    // must not lose one: an overwritten entry would show up below as one value seen twice and
    // another not at all.
    for (int i = 0; i < 3 * IPID_NVALUES; i++) ASSERT_NE(ip_randomid(ids_, 7), 0);
    std::vector<int> seen(IPID_NVALUES, 0);
    for (uint16_t v : ids_->ids_perm) seen[v]++;
    for (int i = 0; i < IPID_NVALUES; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << "value " << i;
}

// ---- Software segmentation.

constexpr uint8_t TH_FIN = 0x01, TH_PSH = 0x08, TH_ACK = 0x10;

// A segmentation-offload TCP packet: 20-byte IP and TCP headers (with 20
// more bytes of TCP options when thopt), payload bytes seed + i.
Bytes tso_packet(int payload, bool thopt, uint8_t flags) {
    const int thlen = thopt ? 40 : 20;
    Bytes b = datagram(20 + thlen + payload, IPPROTO_TCP);
    put16(b, 4, 0x1234);  // identification
    const size_t t = 20;
    for (int i = 0; i < thlen; i++) b[t + static_cast<size_t>(i)] = 0;
    put16(b, t, 40000);
    put16(b, t + 2, 80);
    b[t + 4] = 0x7f;  // sequence number 0x7ffffff0, so that it wraps past 2^31
    b[t + 5] = b[t + 6] = 0xff;
    b[t + 7] = 0xf0;
    // The data offset counts 32-bit words in the upper four bits: 20 bytes give 0x50, 40 bytes
    // give 0xa0.
    b[t + 12] = static_cast<uint8_t>((thlen / 4) << 4);
    b[t + 13] = flags;
    put16(b, t + 14, 65535);
    if (thopt) b[t + 20] = 1;  // NOP, then zeros (EOL)
    // Byte i is 7 * i + 3 modulo 256, a pattern that repeats only every 256 bytes. The segment
    // sizes used with it are not multiples of 256, so payload copied from the wrong segment's
    // offset does not match.
    for (int i = 0; i < payload; i++) b[t + static_cast<size_t>(thlen + i)] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Sums a whole segment with its pseudo-header and yields 0 when the stored TCP checksum is right.
// The TCP length comes from the bytes present, not from the IP length field: a 1488-byte segment
// counts 1468.
uint16_t tcp_sum(const Bytes& seg) {
    const int iphl = (seg[0] & 0xf) * 4;
    const uint32_t len = static_cast<uint32_t>(seg.size()) - static_cast<uint32_t>(iphl);
    uint32_t ps = get16(seg, 12) + get16(seg, 14) + get16(seg, 16) + get16(seg, 18) + IPPROTO_TCP + len;
    return cksum(seg, static_cast<size_t>(iphl), len, ps);
}

// Output callback and owner of what it receives. An accepted mbuf is freed by the destructor, a
// refused one at once, so the segmenter must not touch an mbuf after passing it on. fail_at is the
// number of segments accepted before refusing; -1 never matches.
struct Segments {
    std::vector<struct mbuf*> got;
    int fail_at = -1;
    static int out(void* ctx, struct mbuf* m) {
        auto* s = static_cast<Segments*>(ctx);
        if (static_cast<int>(s->got.size()) == s->fail_at) {
            m_freem(m);
            return ENOBUFS;
        }
        s->got.push_back(m);
        return 0;
    }
    ~Segments() {
        for (struct mbuf* m : got) m_freem(m);
    }
};

class InOffload : public MbufCount {};

TEST_F(InOffload, SegmentsCarryConsecutiveIdsAndSequenceNumbers) {
    struct Case {
        int payload, mss;
        bool thopt;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {2896, 1448, false, {1448, 1448}},
        {1448, 1448, false, {1448}},
        {4000, 1000, true, {1000, 1000, 1000, 1000}},
        {2996, 1448, false, {1448, 1448, 100}},
        {10, 1448, false, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << " bytes, mss " << c.mss);
        const Bytes orig = tso_packet(c.payload, c.thopt, TH_ACK | TH_PSH | TH_FIN);
        // The first 60 bytes hold all the headers, with or without options. The payload then
        // continues across the cuts at 60 and 560, so a segment may have to be gathered from
        // several mbufs.
        struct mbuf* m = chain(orig, {60, 500});
        m->m_pkthdr.csum_flags = M_CSUM_TSOv4 | M_CSUM_TCPv4 | M_CSUM_IPv4;
        m->m_pkthdr.segsz = static_cast<uint32_t>(c.mss);
        Segments s;
        ASSERT_EQ(tcp4_segment(m, Segments::out, &s), 0);
        ASSERT_EQ(s.got.size(), c.sizes.size());
        const int hdrlen = c.thopt ? 60 : 40;
        // The second segment of 1448 bytes starts at 0x80000598, which exercises the carry through
        // all four bytes of the field.
        uint32_t seq = 0x7ffffff0u;
        int at = 0;
        for (size_t i = 0; i < s.got.size(); i++) {
            SCOPED_TRACE(testing::Message() << "segment " << i);
            const Bytes seg = flat(s.got[i]);
            const int n = c.sizes[i];
            ASSERT_EQ(seg.size(), static_cast<size_t>(hdrlen + n));
            EXPECT_EQ(s.got[i]->m_pkthdr.pktlen, hdrlen + n);
            // Both checksums are already in the segment, as checked below, so no request to
            // compute them may remain.
            EXPECT_EQ(s.got[i]->m_pkthdr.csum_flags, 0u);
            EXPECT_EQ(get16(seg, 2), hdrlen + n);
            EXPECT_EQ(get16(seg, 4), 0x1234 + i);
            EXPECT_EQ(cksum(seg, 0, 20), 0) << "IP header checksum";
            EXPECT_EQ(tcp_sum(seg), 0) << "TCP checksum";
            const uint32_t sseq = static_cast<uint32_t>(get16(seg, 24)) << 16 | get16(seg, 26);
            EXPECT_EQ(sseq, seq);
            seq += static_cast<uint32_t>(n);
            const bool last = i + 1 == s.got.size();
            // FIN and PSH belong to the end of the data and appear on the last segment alone; a
            // packet that yields one segment keeps all its flags.
            EXPECT_EQ(seg[33], last ? (TH_ACK | TH_PSH | TH_FIN) : TH_ACK);
            EXPECT_TRUE(std::equal(seg.begin() + hdrlen, seg.end(), orig.begin() + hdrlen + at));
            // Everything else of the headers is the original's.
            EXPECT_TRUE(std::equal(seg.begin() + 34, seg.begin() + 36, orig.begin() + 34));
            EXPECT_TRUE(std::equal(seg.begin() + 40, seg.begin() + hdrlen, orig.begin() + 40));
            at += n;
        }
        EXPECT_EQ(at, c.payload);
    }
}

// 2000 bytes need four segments; the callback takes the first and refuses the second, and its
// error comes back to the caller. The test does not free m, since tcp4_segment consumes it on
// failure as well as on success.
TEST_F(InOffload, SegmentationStopsAtTheFirstOutputError) {
    Bytes orig = tso_packet(4 * 500, false, TH_ACK);
    struct mbuf* m = chain(orig);
    m->m_pkthdr.segsz = 500;
    Segments s;
    s.fail_at = 1;
    EXPECT_EQ(tcp4_segment(m, Segments::out, &s), ENOBUFS);
    EXPECT_EQ(s.got.size(), 1u);
}

// A packet of headers alone counts as success, yet no segment reaches the callback.
TEST_F(InOffload, NoPayloadSendsNothing) {
    struct mbuf* m = chain(tso_packet(0, false, TH_ACK));
    m->m_pkthdr.segsz = 1448;
    Segments s;
    EXPECT_EQ(tcp4_segment(m, Segments::out, &s), 0);
    EXPECT_TRUE(s.got.empty());
}

// With a size of zero no segment would advance through the payload, so the call fails before any
// output. The packet is consumed here too.
TEST_F(InOffload, ZeroSegmentSizeIsRefused) {
    struct mbuf* m = chain(tso_packet(100, false, TH_ACK));
    m->m_pkthdr.segsz = 0;
    Segments s;
    EXPECT_EQ(tcp4_segment(m, Segments::out, &s), EINVAL);
    EXPECT_TRUE(s.got.empty());
}

TEST_F(InOffload, UndeferCompletesTheNamedChecksums) {
    Bytes p = hex(kUdp);
    Bytes deferred = p;
    deferred[10] = deferred[11] = 0;
    // The transport field holds the pseudo-header sum, as UDP leaves it.
    const uint32_t ps = get16(p, 12) + get16(p, 14) + get16(p, 16) + get16(p, 18) + IPPROTO_UDP + 20;
    // cksum folds and complements, and the outer complement undoes the latter, leaving the plain
    // folded sum. For these addresses, protocol 17 and length 20 that is 1ec5b, folded to ec5c.
    const uint16_t folded = static_cast<uint16_t>(~cksum(Bytes{}, 0, 0, ps));
    put16(deferred, 26, folded);
    // {20} ends the first mbuf with the IP header, {11} splits the IP checksum field at bytes 10
    // and 11, and {27, 1} splits the UDP one at bytes 26 and 27.
    for (const std::vector<int>& cut : std::vector<std::vector<int>>{{}, {20}, {11}, {27, 1}}) {
        SCOPED_TRACE(testing::Message() << "first mbuf " << (cut.empty() ? 0 : cut[0]));
        struct mbuf* m = chain(deferred, cut);
        m->m_pkthdr.csum_flags = M_CSUM_IPv4 | M_CSUM_UDPv4;
        // The upper half is the IP header length, the lower half the checksum's offset within the
        // transport header: 20 + 6 = 26 is where the UDP sum is stored.
        m->m_pkthdr.csum_data = 20u << 16 | 6u;
        ip_undefer_csum(m, 0, M_CSUM_IPv4 | M_CSUM_UDPv4);
        EXPECT_EQ(flat(m), p);
        EXPECT_EQ(m->m_pkthdr.csum_flags, 0u);
        m_freem(m);
    }
}

TEST_F(InOffload, UndeferSendsAZeroUdpSumAsAllOnes) {
    // Header words summing to 0xffff with the checksum field's pseudo sum.
    Bytes p = datagram(28, IPPROTO_UDP);
    for (size_t i = 20; i < 28; i++) p[i] = 0;
    // The other seven bytes pairs of interest are zero, so the range sums to ffff and its
    // complement is 0. UDP over IPv4 reads a zero field as no checksum, so ffff, the other form of
    // zero, is sent.
    put16(p, 26, 0xffff);
    for (const std::vector<int>& cut : std::vector<std::vector<int>>{{}, {24}}) {
        struct mbuf* m = chain(p, cut);
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
        m->m_pkthdr.csum_data = 20u << 16 | 6u;
        ip_undefer_csum(m, 0, M_CSUM_UDPv4);
        const Bytes got = flat(m);
        EXPECT_EQ(get16(got, 26), 0xffff);
        EXPECT_EQ(m->m_pkthdr.csum_flags, 0u);
        m_freem(m);
    }
    // TCP keeps a zero.
    struct mbuf* m = chain(p);
    // The same bytes and the same field offset as for UDP, so the flag alone decides that the
    // computed zero is stored as it is.
    m->m_pkthdr.csum_flags = M_CSUM_TCPv4;
    m->m_pkthdr.csum_data = 20u << 16 | 6u;
    ip_undefer_csum(m, 0, M_CSUM_TCPv4);
    EXPECT_EQ(get16(flat(m), 26), 0);
    m_freem(m);
}

TEST_F(InOffload, UndeferFindsTheHeaderBehindALinkHeader) {
    Bytes p = hex(kUdp);
    Bytes framed(14, 0xee);
    Bytes deferred = p;
    deferred[10] = deferred[11] = 0;
    framed.insert(framed.end(), deferred.begin(), deferred.end());
    // The IP header occupies bytes 14 to 33, so this cut falls inside it. The second argument of
    // ip_undefer_csum says where that header starts, and its checksum is then found at 14 + 10.
    struct mbuf* m = chain(framed, {30});
    m->m_pkthdr.csum_flags = M_CSUM_IPv4;
    m->m_pkthdr.csum_data = 20u << 16 | 6u;
    ip_undefer_csum(m, 14, M_CSUM_IPv4);
    const Bytes got = flat(m);
    EXPECT_EQ(get16(got, 14 + 10), 0x8e87);
    m_freem(m);
}

}  // namespace
