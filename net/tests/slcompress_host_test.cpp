// TCP/IP header compression on the host: the edge cases of RFC 1144's
// scheme as wire bytes, the decompressor's bad input, and random TCP
// header streams sent through the compressor, checked byte for byte
// against an independent peer (tests/net/ref/vj.py) and rebuilt by both
// decompressors.

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/slcompress.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip.h"
#include "sys/mbuf.h"

namespace {

using bytes = std::vector<uint8_t>;

// One TCP/IPv4 segment as field values, which packet() turns into bytes. The defaults describe a
// bare ACK without data or options, a segment the compressor accepts, so a test sets just the
// fields it cares about and then edits the same object to get the connection's next segment.
struct seg {
    uint32_t src = 0xc0000201, dst = 0xc0000202;
    uint16_t sport = 1024, dport = 23;
    uint32_t seq = 1000, ack = 5000;
    uint16_t id = 1, win = 4096, urp = 0, sum = 0xbeef;
    uint8_t flags = 0x10, tos = 0, ttl = 64;
    uint16_t off = 0;  // fragment word
    // Each option list must be a multiple of four bytes long, because packet() stores the header
    // lengths in 4-byte words and does no padding.
    bytes ipopt, tcpopt;
    int data = 0;
    // Zero means the length is computed from the options. A nonzero value changes the length field
    // in the header but not the real layout of the bytes, which is how a header can lie about its
    // size.
    uint8_t ihl_override = 0, thoff_override = 0;
};

// Stores the low 16 bits in network order; put32 relies on the higher bits being dropped when it
// passes the whole value for the lower half.
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }

// Builds the wire bytes of a segment with a correct IP header checksum. The TCP checksum is taken
// from s.sum as it stands, since the compressor carries it through unchanged and the tests look
// for it in the compressed header.
bytes packet(const seg& s) {
    const int ihl = 20 + int(s.ipopt.size()), thl = 20 + int(s.tcpopt.size());
    bytes p(ihl + thl + s.data);
    p[0] = uint8_t(0x40 | (s.ihl_override ? s.ihl_override : ihl / 4));
    p[1] = s.tos;
    put16(&p[2], uint32_t(p.size()));
    put16(&p[4], s.id);
    put16(&p[6], s.off);
    p[8] = s.ttl;
    p[9] = 6;
    put32(&p[12], s.src);
    put32(&p[16], s.dst);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.ipopt.empty()) memcpy(&p[20], s.ipopt.data(), s.ipopt.size());
    uint8_t* t = &p[ihl];
    put16(t, s.sport);
    put16(t + 2, s.dport);
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    // An override up to 15 is a word count and goes into the high four bits; a larger one is the
    // whole byte. So 20 bytes of header give 0x50, while an override of 0x51 keeps the offset at 5
    // and sets a reserved bit.
    t[12] = s.thoff_override > 15 ? s.thoff_override : uint8_t((s.thoff_override ? s.thoff_override : thl / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, s.win);
    put16(t + 16, s.sum);
    put16(t + 18, s.urp);
    if (!s.tcpopt.empty()) memcpy(t + 20, s.tcpopt.data(), s.tcpopt.size());
    // The payload depends on the sequence number, so data from two segments of one stream can be
    // told apart, while a repeat of the same segment has the same bytes.
    for (int i = 0; i < s.data; ++i) t[thl + i] = uint8_t(i * 7 + s.seq);
    // The header checksum comes last because it covers the fields above; its own two bytes are
    // still zero here, as the sum requires. The first fold can itself carry, so a second follows:
    // 0x1ffff folds to 0x10000, and then the low 16 bits become 1.
    uint32_t sum = 0;
    for (int i = 0; i < ihl; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    put16(&p[10], ~sum & 0xffff);
    return p;
}

// What would go out on the link: the packet type, which travels beside the bytes rather than in
// them, and the bytes themselves.
struct sent {
    unsigned type;
    bytes wire;
};

// Joins two ends of a serial link: tx holds the sender's saved headers and rx the receiver's.
// Compressed packets are differences from the last header, so the packets given to uncompress()
// must follow the order in which compress() made them, unless a test means to lose one.
class vj_test : public ::testing::Test {
protected:
    struct slcompress tx {}, rx {};
    unsigned mbufs_out = 0;

    void SetUp() override {
        net_host_setup();
        sl_compress_init(&tx);
        sl_compress_init(&rx);
        mbufs_out = pool_cache_outstanding(mb_cache);
    }
    // The count of mbufs in use must return to what SetUp saw, so a packet leaked by the
    // compressor or by a helper fails the test that leaked it.
    void TearDown() override { EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out); }

    // Runs one packet through tx and returns its type and wire bytes. With cid 0 the compressor
    // may not leave out the connection number; lead puts that many bytes before the IP header,
    // which also shifts its alignment.
    sent compress(const bytes& pkt, int cid = 1, int lead = 0) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        // A packet that does not fit the small header mbuf gets a cluster instead, so that it
        // stays contiguous.
        if (pkt.size() + lead > MHLEN) m = (m_freem(m), m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR));
        memcpy(mtod(m, uint8_t*) + lead, pkt.data(), pkt.size());
        m->m_len = int(pkt.size()) + lead;
        // Both pointers are taken before the call, because compression moves the start of the
        // mbuf's data. The end of the payload must stay where it is, which is what the later check
        // of start plus length proves.
        uint8_t* ip = mtod(m, uint8_t*) + lead;
        const uint8_t* end = mtod(m, uint8_t*) + m->m_len;
        const unsigned type = sl_compress_tcp(m, reinterpret_cast<struct ip*>(ip), &tx, cid);
        // A compressed packet begins at the mbuf's new data start; the other types still begin at
        // the IP header, after the lead bytes.
        const uint8_t* from = type == TYPE_COMPRESSED_TCP ? mtod(m, uint8_t*) : ip;
        sent r{type, bytes(from, end)};
        if (type == TYPE_COMPRESSED_TCP) {
            EXPECT_EQ(mtod(m, uint8_t*) + m->m_len, end);
        }
        m_freem(m);
        return r;
    }
    // sl_uncompress_tcp on a buffer with room in front, the packet starting
    // `skew` bytes past a 4-byte boundary; an empty result is an error.
    bytes uncompress(const sent& s, int skew = 0) {
        // The rebuilt header grows backwards into the first 128 bytes, enough for the largest IP
        // and TCP headers, 60 bytes each. The 3 bytes are for the largest skew the tests use.
        alignas(4) uint8_t buf[128 + 3 + 2048];
        uint8_t* start = buf + 128 + skew;
        if (!s.wire.empty()) memcpy(start, s.wire.data(), s.wire.size());
        uint8_t* p = start;
        // The start is passed by address because rebuilding a compressed packet moves it: 3 header
        // bytes may become 40 or more in front of the same payload.
        const int n = sl_uncompress_tcp(&p, int(s.wire.size()), s.type, &rx);
        // Zero and negative results both become an empty vector, which cannot be confused with
        // success, as a rebuilt packet has at least 40 bytes.
        if (n <= 0) return {};
        if (s.type == TYPE_COMPRESSED_TCP) {
            EXPECT_EQ(uintptr_t(p) & 3, 0u);  // read as an IP header
        }
        return bytes(p, p + n);
    }
};

// What the compressed packet carries after the mask, connection number
// and checksum: the change mask and the encoded fields.
struct step {
    // One row of the table below: an edit to the next segment, and the type and compressed header
    // it must produce.
    const char* what;
    void (*change)(seg&);
    unsigned type;
    bytes head;  // the compressed header (mask first), when compressed
};

const bytes kEmpty;

// The expected bytes follow RFC 1144's encoding: a change of 1 to 255 takes one byte, while zero
// or a larger one takes a zero byte and then 16 bits, so 300 is 0, 1, 0x2c. Fields come in the
// order urgent pointer, window, ack, seq, id. Window changes wrap at 16 bits, so one less is
// 0xffff; a seq or ack change above 65535 has no encoding and the whole header goes out. An id
// that rises by one is left out as the expected case.
TEST_F(vj_test, EdgeCasesGiveTheRfcWireBytes) {
    // Each row starts from a connection announced by a 40-byte data-less
    // segment followed by a 100-byte data segment (seq 1000, ack 5000,
    // id 2) and applies one change to a third.
    const step rows[] = {
        {"data advancing seq by the last length", [](seg& s) { s.seq += 100, s.id++; }, TYPE_COMPRESSED_TCP,
         {SPECIAL_D, 0xbe, 0xef}},
        {"echo advancing seq and ack by it", [](seg& s) { s.seq += 100, s.ack += 100, s.id++; },
         TYPE_COMPRESSED_TCP, {SPECIAL_I, 0xbe, 0xef}},
        {"PSH and an id jump on bulk data", [](seg& s) { s.seq += 100, s.id += 5, s.flags |= 0x08; },
         TYPE_COMPRESSED_TCP, {SPECIAL_D | NEW_I | TCP_PUSH_BIT, 0xbe, 0xef, 5}},
        {"same id is three zero bytes", [](seg& s) { s.seq += 100; }, TYPE_COMPRESSED_TCP,
         {SPECIAL_D | NEW_I, 0xbe, 0xef, 0, 0, 0}},
        {"seq by other than the length", [](seg& s) { s.seq += 300, s.id++; }, TYPE_COMPRESSED_TCP,
         {NEW_S, 0xbe, 0xef, 0, 1, 0x2c}},
        {"ack and window", [](seg& s) { s.ack += 7, s.win -= 1, s.id++; }, TYPE_COMPRESSED_TCP,
         {NEW_A | NEW_W, 0xbe, 0xef, 0, 0xff, 0xff, 7}},
        {"urgent pointer zero", [](seg& s) { s.flags |= 0x20, s.id++; }, TYPE_COMPRESSED_TCP,
         {NEW_U, 0xbe, 0xef, 0, 0, 0}},
        {"seq and ack equal but not the length", [](seg& s) { s.seq += 9, s.ack += 9, s.id++; },
         TYPE_COMPRESSED_TCP, {NEW_S | NEW_A, 0xbe, 0xef, 9, 9}},
        {"seq jump of 65536", [](seg& s) { s.seq += 65536, s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"ack jump of 65536", [](seg& s) { s.ack += 65536, s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"ack backwards", [](seg& s) { s.ack -= 1, s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"repeat of the data segment", [](seg& s) { s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"urgent field changed without URG", [](seg& s) { s.urp = 3, s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"TTL", [](seg& s) { s.seq += 100, s.ttl--, s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"type of service", [](seg& s) { s.seq += 100, s.tos = 0x10, s.id++; }, TYPE_UNCOMPRESSED_TCP, {}},
        {"TCP option added", [](seg& s) { s.seq += 100, s.tcpopt = {1, 1, 1, 1}, s.id++; },
         TYPE_UNCOMPRESSED_TCP, {}},
        {"SPECIAL_I as a real change set", [](seg& s) { s.seq += 5, s.win += 1, s.flags |= 0x20, s.id++; },
         TYPE_UNCOMPRESSED_TCP, {}},
        {"flag above URG, which no mask bit carries", [](seg& s) { s.seq += 100, s.flags |= 0x40, s.id++; },
         TYPE_UNCOMPRESSED_TCP, {}},
        {"reserved offset bits", [](seg& s) { s.seq += 100, s.thoff_override = 0x51, s.id++; },
         TYPE_UNCOMPRESSED_TCP, {}},
        {"SYN", [](seg& s) { s.flags = 0x12; }, TYPE_IP, {}},
        {"FIN", [](seg& s) { s.flags = 0x11; }, TYPE_IP, {}},
        {"no ACK", [](seg& s) { s.flags = 0x08; }, TYPE_IP, {}},
        {"fragment offset", [](seg& s) { s.off = 1; }, TYPE_IP, {}},
        {"more fragments", [](seg& s) { s.off = 0x2000; }, TYPE_IP, {}},
        {"don't fragment is a header change", [](seg& s) { s.off = 0x4000, s.seq += 100, s.id++; },
         TYPE_UNCOMPRESSED_TCP, {}},
    };
    for (const step& r : rows) {
        SCOPED_TRACE(r.what);
        // Both ends start afresh for each row; otherwise the connection would still be known from
        // the row before and its first segment would not go out in full.
        sl_compress_init(&tx);
        sl_compress_init(&rx);
        seg s;
        s.id = 1;
        sent a = compress(packet(s));
        ASSERT_EQ(a.type, TYPE_UNCOMPRESSED_TCP);
        ASSERT_EQ(uncompress(a), packet(s));
        s.id = 2;
        s.data = 100;
        // Data after a pure acknowledgement: an empty change set.
        sent b = compress(packet(s));
        ASSERT_EQ(b.type, TYPE_COMPRESSED_TCP);
        // The seq, ack and window have not moved and the id rose by one, so the mask is 0 and just
        // the TCP checksum follows.
        ASSERT_EQ(bytes(b.wire.begin(), b.wire.begin() + 3), (bytes{0, 0xbe, 0xef}));
        ASSERT_EQ(uncompress(b), packet(s));
        seg t = s;
        // The edit works on a copy of the segment just sent, so each change is relative to seq
        // 1000 and id 2, and the last data length, which the short forms depend on, is 100.
        r.change(t);
        const bytes want = packet(t);
        sent c = compress(want);
        EXPECT_EQ(c.type, r.type);
        if (c.type == TYPE_COMPRESSED_TCP) {
            // The payload follows the compressed header untouched: in the first row 3 bytes and
            // 100 of data, 103 in place of 140.
            EXPECT_EQ(c.wire.size(), r.head.size() + size_t(t.data));
            EXPECT_EQ(bytes(c.wire.begin(), c.wire.begin() + r.head.size()), r.head);
        }
        // A packet sent as plain IP must come out byte for byte as it went in, with no receiver
        // step. The others are rebuilt from an odd address, to test the receiver's alignment of
        // the header.
        EXPECT_EQ(c.type == TYPE_IP ? c.wire : uncompress(c, 1), want);
    }
}

// A short form after an urgent segment: the rebuilt segment has URG
// clear, as sent (a stale URG would fail the TCP checksum).
TEST_F(vj_test, ShortFormAfterUrgentDataClearsUrg) {
    seg s;
    s.data = 10;
    ASSERT_EQ(uncompress(compress(packet(s))), packet(s));
    for (uint8_t form : {SPECIAL_D, SPECIAL_I}) {
        s.seq += 10, s.id++, s.flags = 0x30, s.urp = 4;
        sent u = compress(packet(s));
        ASSERT_EQ(u.wire[0] & NEW_U, NEW_U);
        ASSERT_EQ(uncompress(u), packet(s));
        // The urgent pointer stays at 4 although URG is now clear. Setting it back to 0 would be a
        // change without URG, which forces a full header, and no short form would be sent.
        s.seq += 10, s.id++, s.flags = 0x10;
        // The data short form needs seq alone to advance by the last length, 10 here; the echo
        // form needs ack to advance by the same amount.
        if (form == SPECIAL_I) s.ack += 10;
        sent d = compress(packet(s));
        ASSERT_EQ(d.type, TYPE_COMPRESSED_TCP);
        // The mask removes the bits for connection, id and push, which may accompany a short form.
        EXPECT_EQ(d.wire[0] & SPECIALS_MASK, form);
        EXPECT_EQ(uncompress(d), packet(s));
    }
}

TEST_F(vj_test, ConnectionNumberOnlyWhenItChanges) {
    // The two connections differ in source port alone, which is enough to give them separate
    // slots.
    seg a, b;
    b.sport = 1025;
    a.data = b.data = 10;
    EXPECT_EQ(compress(packet(a)).type, TYPE_UNCOMPRESSED_TCP);
    EXPECT_EQ(compress(packet(b)).type, TYPE_UNCOMPRESSED_TCP);
    const uint8_t ida = 0, idb = 1;  // the first two slots handed out
    auto next = [](seg& s) { s.seq += 10, s.id++; };
    next(a);
    // The last packet sent was b's, so a's must name its slot; the next one from a can leave it
    // out.
    sent x = compress(packet(a));
    EXPECT_EQ(bytes(x.wire.begin(), x.wire.begin() + 2), (bytes{NEW_C | SPECIAL_D, ida}));
    next(a);
    x = compress(packet(a));
    EXPECT_EQ(x.wire[0], SPECIAL_D);
    // Three header bytes, the mask and the checksum, then the 10 bytes of data.
    EXPECT_EQ(x.wire.size(), 3u + 10);
    next(b);
    x = compress(packet(b));
    EXPECT_EQ(bytes(x.wire.begin(), x.wire.begin() + 2), (bytes{NEW_C | SPECIAL_D, idb}));
    // Without permission every packet names its connection.
    next(b);
    x = compress(packet(b), 0);
    EXPECT_EQ(bytes(x.wire.begin(), x.wire.begin() + 2), (bytes{NEW_C | SPECIAL_D, idb}));
}

// Follows slot reuse through the sender's counters. With 16 slots a search that finds nothing
// takes 15 steps past the most recent slot, even while slots are still empty, so 17 new
// connections cost 255 steps.
TEST_F(vj_test, SeventeenthConnectionEvictsTheLeastRecent) {
    std::vector<seg> c(17);
    for (int i = 0; i < 17; ++i) {
        c[i].sport = uint16_t(2000 + i);
        c[i].data = 1;
        sent s = compress(packet(c[i]));
        ASSERT_EQ(s.type, TYPE_UNCOMPRESSED_TCP);
        // A full packet carries the slot number in byte 9, the IP protocol field, which the
        // receiver sets back to TCP.
        EXPECT_EQ(s.wire[9], i % 16) << i;  // the 17th takes the first one's slot
    }
    EXPECT_EQ(tx.sls_misses, 17u);
    EXPECT_EQ(tx.sls_searches, 17u * 15);
    // Connection 1 (slot 1) is now least recent but still held: a hit
    // after 15 steps; connection 0 lost its slot and misses again.
    c[1].seq += 1, c[1].id++;
    // One byte of data was sent before, so advancing seq by one is ordinary bulk data and
    // compresses once the slot is found.
    EXPECT_EQ(compress(packet(c[1])).type, TYPE_COMPRESSED_TCP);
    EXPECT_EQ(tx.sls_searches, 17u * 15 + 15);
    EXPECT_EQ(tx.sls_misses, 17u);
    c[0].seq += 1, c[0].id++;
    sent s = compress(packet(c[0]));
    EXPECT_EQ(s.type, TYPE_UNCOMPRESSED_TCP);
    EXPECT_EQ(tx.sls_misses, 18u);
    // A hit on the most recent slot takes no step.
    const uint32_t before = tx.sls_searches;
    c[0].seq += 1, c[0].id++;
    EXPECT_EQ(compress(packet(c[0])).type, TYPE_COMPRESSED_TCP);
    EXPECT_EQ(tx.sls_searches, before);
    // The 17 first segments, one more from connection 1 and two from connection 0 make 20;
    // connection 1's and the second of connection 0's were compressed.
    EXPECT_EQ(tx.sls_packets, 20u);
    EXPECT_EQ(tx.sls_compressed, 2u);
}

TEST_F(vj_test, SetupWithFewerSlotsCyclesThroughThem) {
    // The argument is the highest slot number, not the count: 2 gives slots 0 to 2, so the fourth
    // connection gets slot 0 again, and each miss takes 2 steps.
    sl_compress_setup(&tx, 2);
    for (int i = 0; i < 4; ++i) {
        seg s;
        s.sport = uint16_t(3000 + i);
        sent r = compress(packet(s));
        ASSERT_EQ(r.type, TYPE_UNCOMPRESSED_TCP);
        EXPECT_EQ(r.wire[9], i % 3);
    }
    EXPECT_EQ(tx.sls_searches, 4u * 2);
}

TEST_F(vj_test, ErrorTossesImplicitPacketsUntilANamedOne) {
    seg s;
    s.data = 20;
    ASSERT_EQ(uncompress(compress(packet(s))), packet(s));
    s.seq += 20, s.id++;
    sent named = compress(packet(s));
    ASSERT_EQ(uncompress(named), packet(s));
    std::vector<bytes> want;
    std::vector<sent> implicit;
    // These three are compressed before the receiver sees one of them, so the sender's state is
    // already at the third when the error is reported.
    for (int i = 0; i < 3; ++i) {
        s.seq += 20, s.id++;
        want.push_back(packet(s));
        implicit.push_back(compress(want.back()));
        ASSERT_EQ(implicit.back().wire[0] & NEW_C, 0);
    }
    EXPECT_EQ(uncompress(implicit[0]), want[0]);
    uint8_t* none = nullptr;
    // An error report carries no data, hence the null start and zero length. It returns 0 and is
    // counted, and from then on packets without a connection number are dropped.
    EXPECT_EQ(sl_uncompress_tcp(&none, 0, TYPE_ERROR, &rx), 0);
    EXPECT_EQ(rx.flags, SLF_TOSS);
    EXPECT_EQ(rx.sls_errorin, 1u);
    EXPECT_EQ(uncompress(implicit[1]), kEmpty);
    EXPECT_EQ(rx.sls_tossed, 1u);
    EXPECT_EQ(rx.sls_errorin, 1u);
    EXPECT_EQ(rx.flags, SLF_TOSS);
    // A named packet is taken again; its deltas apply to the header the
    // receiver kept, which had missed the tossed packet.
    sent again = implicit[2];
    again.wire.insert(again.wire.begin() + 1, 0);
    again.wire[0] |= NEW_C;
    const bytes got = uncompress(again);
    ASSERT_EQ(got.size(), want[1].size());
    // The receiver last accepted seq 1040 and adds the 20 bytes of that segment, giving 1060, the
    // header of the tossed packet and not the 1080 that was sent. The headers match in full
    // because each segment here has the same TCP checksum value; the payload is the later packet's
    // and is not compared.
    EXPECT_EQ(bytes(got.begin(), got.begin() + 40), bytes(want[1].begin(), want[1].begin() + 40));
    EXPECT_EQ(rx.flags, 0);
    // An uncompressed packet resumes too.
    EXPECT_EQ(sl_uncompress_tcp(&none, 0, TYPE_ERROR, &rx), 0);
    sent full = compress(want[2]);  // a repeat goes out in full
    ASSERT_EQ(full.type, TYPE_UNCOMPRESSED_TCP);
    EXPECT_EQ(uncompress(full), want[2]);
    EXPECT_EQ(rx.flags, 0);
    EXPECT_EQ(rx.sls_errorin, 2u);
    EXPECT_EQ(rx.sls_tossed, 1u);
}

TEST_F(vj_test, BadInputIsAnErrorThatTosses) {
    seg s;
    s.data = 4;
    ASSERT_EQ(uncompress(compress(packet(s))), packet(s));
    // A compressed header with a three-byte form in every field it can have
    // (all four TCP fields would be a short form): each proper prefix of it
    // is shorter than its own encoding.
    s.seq += 300, s.ack += 300, s.flags |= 0x20, s.urp = 300, s.id += 300;
    // Refusing permission to omit the connection number adds a byte, so the cut-off packets below
    // include one that ends just before it.
    sent full = compress(packet(s), 0);
    ASSERT_EQ(full.type, TYPE_COMPRESSED_TCP);
    // Mask and connection number, checksum, four fields of three bytes each, then 4 bytes of data:
    // 20 in total.
    ASSERT_EQ(full.wire.size(), 2u + 2 + 4 * 3 + 4);
    const struct slcompress kept = rx;
    // The cut stops at 15 bytes. Sixteen would be the complete header with no data, which is a
    // valid packet.
    for (size_t n = 0; n < full.wire.size() - 4; ++n) {
        SCOPED_TRACE(n);
        rx = kept;
        // With the flag clear beforehand, a toss flag seen afterwards must have been set by this
        // packet.
        rx.flags = 0;
        EXPECT_EQ(uncompress(sent{TYPE_COMPRESSED_TCP, bytes(full.wire.begin(), full.wire.begin() + n)}), kEmpty);
        EXPECT_EQ(rx.flags, SLF_TOSS);
        EXPECT_EQ(rx.sls_errorin, kept.sls_errorin + 1);
        // The fields must not be applied one by one to the saved header: a packet that runs out
        // halfway would leave it partly advanced, and later differences would start from wrong
        // values.
        EXPECT_EQ(memcmp(rx.rstate, kept.rstate, sizeof(rx.rstate)), 0) << "a short packet changed the header";
    }
    rx = kept;
    // The same packet uncut is accepted from the same state, so the failures above come from the
    // missing bytes alone.
    EXPECT_EQ(uncompress(full).size(), packet(s).size());

    struct bad {
        const char* what;
        unsigned type;
        bytes wire;
    };
    seg h;
    bytes b16 = packet(h), hl4 = packet(h), off4 = packet(h), shortip = packet(h), shorttcp = packet(h);
    b16[9] = 16;
    // Byte 9 is set to slot 0 here and in the rows below, so that the bad length is the reason for
    // the refusal and not the connection number, which would otherwise be TCP's 6 left in place.
    hl4[0] = 0x44, hl4[9] = 0;
    // Byte 32 is the TCP data offset, 12 bytes into a TCP header that starts at 20. The value 0x40
    // claims 16 bytes, less than the minimum of 20.
    off4[32] = 0x40, off4[9] = 0;
    shortip[0] = 0x4f, shortip[9] = 0;  // 60-byte IP header in 40 bytes
    shorttcp[32] = 0xf0, shorttcp[9] = 0;
    const bad rows[] = {
        {"uncompressed naming connection 16", TYPE_UNCOMPRESSED_TCP, b16},
        {"IP header length 4", TYPE_UNCOMPRESSED_TCP, hl4},
        {"TCP offset 4", TYPE_UNCOMPRESSED_TCP, off4},
        {"IP header longer than the packet", TYPE_UNCOMPRESSED_TCP, shortip},
        {"TCP header longer than the packet", TYPE_UNCOMPRESSED_TCP, shorttcp},
        {"uncompressed shorter than an IP header", TYPE_UNCOMPRESSED_TCP, bytes(b16.begin(), b16.begin() + 12)},
        {"compressed naming connection 16", TYPE_COMPRESSED_TCP, {NEW_C, 16, 0, 0}},
        {"empty compressed", TYPE_COMPRESSED_TCP, {}},
        {"plain IP type", TYPE_IP, packet(h)},
        {"unknown type", 0x20, packet(h)},
    };
    for (const bad& r : rows) {
        SCOPED_TRACE(r.what);
        sl_compress_init(&rx);
        rx.flags = 0;
        EXPECT_EQ(uncompress(sent{r.type, r.wire}), kEmpty);
        EXPECT_EQ(rx.flags, SLF_TOSS);
        EXPECT_EQ(rx.sls_errorin, 1u);
        // A refused packet counts as an error and not as an uncompressed packet received.
        EXPECT_EQ(rx.sls_uncompressedin, 0u);
    }
    // The sender keeps such packets as plain IP.
    for (int ihl : {4, 15}) {
        bytes p = packet(h);
        p[0] = uint8_t(0x40 | ihl);
        EXPECT_EQ(compress(p).type, TYPE_IP) << ihl;
    }
    bytes p = packet(h);
    p[32] = 0x40;
    EXPECT_EQ(compress(p).type, TYPE_IP);
}

// Random TCP header streams over 20 connections (more than the slots):
// the kernel's wire bytes, types and counters equal the peer's, and both
// decompressors rebuild every packet from the kernel's output.
TEST_F(vj_test, RandomStreamsAgreeWithThePeer) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // The seed depends on the round alone, so a rerun of the same build sees the same streams.
        std::mt19937 rng(1144 + round);
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        sl_compress_init(&tx);
        sl_compress_init(&rx);
        // Odd rounds let the compressor omit the connection number and even rounds do not. The
        // first two rounds use 3 connections, which fit the slots; the later ones use 20 and force
        // evictions.
        const int flag = round % 2;
        std::vector<seg> conn(round < 2 ? 3 : 20);
        // The data length of each connection's latest segment, needed to make the next one look
        // like bulk data or an echo.
        std::vector<int> last(conn.size(), 0);
        for (size_t i = 0; i < conn.size(); ++i) {
            conn[i].sport = uint16_t(1000 + i);
            conn[i].seq = rng(), conn[i].ack = rng(), conn[i].id = uint16_t(rng());
            // A timestamp option padded to 12 bytes. Its values stay fixed, because a changed
            // option would force a full header each time.
            if (i % 5 == 1) conn[i].tcpopt = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
            if (i % 7 == 2) conn[i].ipopt = {1, 1, 1, 0};
        }
        std::vector<bytes> in;
        std::vector<sent> out;
        std::string cmds;
        auto hex = [](const bytes& b) {
            std::string h;
            char two[3];
            for (uint8_t c : b) snprintf(two, sizeof two, "%02x", c), h += two;
            return h;
        };
        for (int n = 0; n < 1500; ++n) {
            // Three times in four the choice falls on the first three connections, so that they
            // stay in their slots and compress, while the rest still cause misses.
            const int c = pick(int(conn.size())) % (pick(4) ? 3 : int(conn.size()));
            seg& s = conn[c];
            s.flags = 0x10;  // URG and PSH only where a step sets them
            switch (pick(12)) {
                case 0: s.seq += last[c], s.ack += last[c]; break;            // echo
                case 1: s.ack += pick(3000); break;
                case 2: s.win = uint16_t(s.win + pick(600) - 300); break;
                case 3: s.flags |= 0x20, s.urp = uint16_t(pick(3) ? pick(300) : 0); break;
                // Half of these jumps are 70000, too large for a 16-bit difference, and the other
                // half fall on either side of the limit.
                case 4: s.seq += pick(2) ? 70000 : pick(70000); break;
                case 5: s.ack -= 1; break;                                     // odd
                case 6: s.flags = pick(2) ? 0x12 : 0x11; break;                // not compressible
                case 7: s.ttl = uint8_t(pick(2) ? 64 : 63); break;
                case 8: break;                                                 // repeat
                default: s.seq += last[c]; break;                             // bulk
            }
            // Mostly the id rises by the implied one; otherwise it jumps by up to 399 or stays the
            // same, and both must be encoded.
            s.id = uint16_t(s.id + (pick(4) ? 1 : pick(3) ? pick(400) : 0));
            if (pick(3) == 0) s.flags |= 0x08;
            s.sum = uint16_t(rng());
            s.data = pick(5) ? pick(3) * 50 + pick(2) : 0;
            last[c] = s.data;
            in.push_back(packet(s));
            out.push_back(compress(in.back(), flag, pick(3)));
            // Each packet gives the peer a c command to compress it and, unless it went as plain
            // IP, a d command with the kernel's bytes to rebuild. The answers are read back in
            // this same order, so the two loops must skip the same packets.
            cmds += "c " + std::to_string(flag) + " " + hex(in.back()) + "\n";
            if (out.back().type != TYPE_IP)
                cmds += "d " + std::to_string(out.back().type) + " " + hex(out.back().wire) + "\n";
            if (out.back().type != TYPE_IP) {
                const bytes back = uncompress(out.back(), pick(4));
                // Finds the first differing byte for the failure message.
                size_t at = 0;
                while (at < back.size() && at < in.back().size() && back[at] == in.back()[at]) ++at;
                EXPECT_EQ(back, in.back()) << n << " differs at " << at << " type " << out.back().type;
            }
        }
        cmds += "s\n";
        // The name must be a writable array, as mkstemp replaces the X characters in place.
        char inpath[] = "/tmp/vj-in-XXXXXX";
        const int fd = mkstemp(inpath);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, cmds.data(), cmds.size()), ssize_t(cmds.size()));
        close(fd);
        // The commands go through a file because popen gives a pipe in one direction, and that one
        // is needed for the answer.
        const std::string run = std::string(PYTHON3) + " " + VJ_REF + " < " + inpath;
        FILE* peer = popen(run.c_str(), "r");
        ASSERT_NE(peer, nullptr);
        std::string answer;
        char chunk[65536];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, peer)) > 0;) answer.append(chunk, got);
        // The loop above has read to the end of the output, so the peer can finish; a nonzero exit
        // status fails the test before its answer is compared.
        ASSERT_EQ(pclose(peer), 0);
        unlink(inpath);
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = answer.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(answer.substr(at, nl - at));
        // Walks the answer one line at a time: one for each packet compressed, another for each
        // packet rebuilt, and a last one with the counters.
        size_t li = 0;
        int compressed = 0;
        for (size_t n = 0; n < in.size(); ++n) {
            ASSERT_LT(li, lines.size());
            EXPECT_EQ(lines[li++], std::to_string(out[n].type) + " " + hex(out[n].wire)) << n;
            if (out[n].type == TYPE_IP) continue;
            compressed += out[n].type == TYPE_COMPRESSED_TCP;
            ASSERT_LT(li, lines.size());
            EXPECT_EQ(lines[li++], "OK " + hex(in[n])) << n;
        }
        ASSERT_LT(li, lines.size());
        char counters[200];
        // The order must match the peer's s answer: first the four sender counters, then the four
        // receiver counters.
        snprintf(counters, sizeof counters, "%u %u %u %u %u %u %u %u", tx.sls_packets, tx.sls_compressed,
                 tx.sls_searches, tx.sls_misses, rx.sls_uncompressedin, rx.sls_compressedin, rx.sls_errorin,
                 rx.sls_tossed);
        EXPECT_EQ(lines[li], counters);
        EXPECT_GT(compressed, 300);  // the stream exercises compression, not only its refusals
    }
}

}  // namespace
