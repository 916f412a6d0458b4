// The packet log: records as read from the device, folding, the byte
// limit, whole-record reads and the read errors.
#include <string.h>

#include <gtest/gtest.h>

#include "netinet/tests/ip_logauth_world.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

using namespace fw;

namespace {

// One log record taken apart. body and pkt keep their zero and empty state when ipl_dsize leaves
// no room for a packet body, as with the 44-byte records that ipf_log_items makes from a 4-byte
// item.
struct record {
    ipf_log_header hdr;
    ipf_log_pktbody body;
    bytes pkt;
};

// Splits whatever a read returned into records, checking each size.
std::vector<record> records(const bytes& got) {
    std::vector<record> out;
    size_t at = 0;
    // Goes on only while a whole header is left to copy; a shorter remainder leaves `at` short of
    // the end and fails the check after the loop.
    while (at + sizeof(ipf_log_header) <= got.size()) {
        record r{};
        memcpy(&r.hdr, &got[at], sizeof(r.hdr));
        EXPECT_GE(r.hdr.ipl_dsize, sizeof(ipf_log_header));
        EXPECT_LE(at + r.hdr.ipl_dsize, got.size());
        if (r.hdr.ipl_dsize >= sizeof(ipf_log_header) + sizeof(ipf_log_pktbody)) {
            memcpy(&r.body, &got[at + sizeof(r.hdr)], sizeof(r.body));
            // The packet bytes are whatever follows both fixed parts: in a 144-byte record they
            // start at 40 + 76 = 116 and there are 28 of them.
            const size_t off = at + sizeof(r.hdr) + sizeof(r.body);
            r.pkt.assign(got.begin() + static_cast<long>(off), got.begin() + static_cast<long>(at + r.hdr.ipl_dsize));
        }
        out.push_back(r);
        at += r.hdr.ipl_dsize;
    }
    EXPECT_EQ(at, got.size()) << "a read returned part of a record";
    return out;
}

// Each test gets its own world, so sequence numbers start at 1 and settings changed in one test do
// not reach the next.
struct LogTest : ::testing::Test {
    world w;
    // Must stay declared after w: its initializer reads the instance that w's constructor makes.
    ipf_log_softc* softl = w.log();
    std::vector<mbuf*> held;

    // This body runs before the members are destroyed, so the chains are freed while the filter
    // instance still exists.
    ~LogTest() override {
        for (mbuf* m : held) m_freem(m);
    }
    // Logs one packet built by ipv4 or ipv6. The first buffer ends at byte 28, so IPv4 and UDP
    // headers just fill it, while longer headers have to be gathered from two buffers. The chain
    // stays the fixture's to free.
    int log_packet(const bytes& b, uint32_t pass = FR_BLOCK | FR_LOG, int out = 0) {
        mbuf* m = chain(b, 28);
        held.push_back(m);
        ipf_pktinfo fin = describe(w.softc, m, out);
        return ipf_log_pkt(&fin, pass);
    }
    // Asks for ipl_logsize bytes, the largest room a read accepts (read_errors has one byte more
    // refused), so one call drains the minor.
    std::vector<record> read_all(int unit = 0) {
        bytes got;
        EXPECT_EQ(log_read(w.softc, unit, got, softl->ipl_logsize), 0);
        return records(got);
    }
};

// Packets logged in a row, and what reading the log then shows.
struct fold_case {
    const char* name;
    std::vector<int> packets;  // 0 the UDP packet, 1 a non-first fragment, 2 another UDP packet
    // One entry for each record expected, holding its ipl_count; the vector's length is therefore
    // the number of records.
    std::vector<uint32_t> counts;
};

// Folding looks only at the packet logged just before: in {0, 1, 0} the last packet equals the
// first, yet it becomes a third record of its own.
const fold_case fold_cases[] = {
    {"two identical packets fold", {0, 0}, {2}},
    {"three identical packets fold", {0, 0, 0}, {3}},
    {"a fragment in between stops folding", {0, 1, 0}, {1, 1, 1}},
    {"a different packet stops folding", {0, 2, 0}, {1, 1, 1}},
    {"fragments themselves never fold", {1, 1}, {1, 1}},
};

TEST_F(LogTest, folding_of_repeated_packets) {
    // Indexed by the numbers in fold_case::packets. Offset field 4 means 4 * 8 = 32 bytes into the
    // datagram, which makes the second kind a non-first fragment; the third differs from the first
    // by one payload byte.
    const bytes kinds[] = {ipv4(17, 40), ipv4(17, 40, 0x1234, 0x0004), ipv4(17, 41)};
    for (const fold_case& c : fold_cases) {
        SCOPED_TRACE(c.name);
        // Drops the remembered description as well as the records; without this the first packet
        // of a case could fold with the same packet that ended the case before.
        ipf_log_clear(w.softc, 0);
        for (int k : c.packets) ASSERT_EQ(log_packet(kinds[k]), 0);
        std::vector<record> got = read_all();
        // Has to stop the test on a mismatch, since the loop below indexes counts by the number of
        // records read.
        ASSERT_EQ(got.size(), c.counts.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].hdr.ipl_count, c.counts[i]);
    }
}

TEST_F(LogTest, folding_off_keeps_every_record) {
    // With folding switched off, the pair that gives one record of count 2 in the table above
    // gives two records.
    softl->ipl_suppress = 0;
    ASSERT_EQ(log_packet(ipv4(17, 40)), 0);
    ASSERT_EQ(log_packet(ipv4(17, 40)), 0);
    EXPECT_EQ(read_all().size(), 2u);
}

TEST_F(LogTest, packet_record_layout) {
    const bytes b = ipv4(17, 300);
    ASSERT_EQ(log_packet(b, FR_BLOCK | FR_LOG, 1), 0);
    std::vector<record> got = read_all();
    ASSERT_EQ(got.size(), 1u);
    const record& r = got[0];
    EXPECT_EQ(r.hdr.ipl_magic, IPL_MAGIC);
    EXPECT_EQ(r.hdr.ipl_count, 1u);
    EXPECT_EQ(r.hdr.ipl_seqnum, 1u);
    EXPECT_EQ(r.hdr.ipl_zero0 | r.hdr.ipl_zero1 | r.hdr.ipl_zero2, 0u);
    // The -1 is what describe puts in pi_rule, as no rule was matched for this packet.
    EXPECT_EQ(r.body.fl_rule, -1);
    EXPECT_EQ(r.body.fl_pass, FR_BLOCK | FR_LOG);
    EXPECT_EQ(r.body.fl_loglevel, 0xffff);
    EXPECT_EQ(r.body.fl_hlen, 28);  // IP and UDP headers, no body asked for
    EXPECT_EQ(r.body.fl_plen, 0);
    EXPECT_EQ(r.body.fl_dir, 1);
    EXPECT_EQ(r.body.fl_family, 2);
    // 144 bytes in all: the record header, the packet body structure and the logged packet bytes.
    EXPECT_EQ(r.hdr.ipl_dsize, 40u + 76u + 28u);
    // The header bytes logged are the packet's, across the chain's buffers.
    EXPECT_EQ(r.pkt, bytes(b.begin(), b.begin() + 28));
}

TEST_F(LogTest, header_bytes_by_protocol) {
    struct proto_case {
        bytes pkt;
        unsigned hlen;
    } cases[] = {
        {ipv4(6, 100), 40},    // TCP: 20 more
        {ipv4(1, 100), 48},    // ICMP query: 28 more
        {ipv4(17, 4), 24},     // UDP cut to the data there is
        {ipv4(47, 100), 20},   // other protocols: the IP header only
        {ipv6(58, 100), 48},   // ICMPv6 informational: 8 more
        {ipv4(17, 100, 7, 0x0010), 20},  // non-first fragment: no layer-4 header
    };
    for (const proto_case& c : cases) {
        ipf_log_clear(w.softc, 0);
        ASSERT_EQ(log_packet(c.pkt), 0);
        std::vector<record> got = read_all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body.fl_hlen, c.hlen);
        // Headers of 40 and 48 bytes reach past the 28-byte first buffer, so this also checks the
        // copy across buffers.
        EXPECT_EQ(got[0].pkt, bytes(c.pkt.begin(), c.pkt.begin() + c.hlen));
    }
}

TEST_F(LogTest, body_bytes_cut_unless_log_all) {
    const bytes b = ipv4(17, 308);  // 300 bytes after the IP and UDP headers
    ASSERT_EQ(log_packet(b, FR_BLOCK | FR_LOG | IPF_LOG_BODY), 0);
    std::vector<record> got = read_all();
    ASSERT_EQ(got.size(), 1u);
    // Without ipl_logall the logged body stops at 128 bytes, whatever the packet holds.
    EXPECT_EQ(got[0].body.fl_plen, 128);
    EXPECT_EQ(got[0].pkt.size(), 28u + 128u);

    softl->ipl_logall = 1;
    ASSERT_EQ(log_packet(b, FR_BLOCK | FR_LOG | IPF_LOG_BODY), 0);
    got = read_all();
    ASSERT_EQ(got.size(), 1u);
    // fl_plen keeps only the low eight bits of the length, here 44. The full 328 packet bytes are
    // in the record all the same, so their number has to come from ipl_dsize.
    EXPECT_EQ(got[0].body.fl_plen, 300 % 256);
    EXPECT_EQ(got[0].pkt, b);
}

TEST_F(LogTest, a_padded_packet_is_described_and_logged_with_its_own_length) {
    // Short packets in frames filled to the link's minimum: the pad is no
    // part of what the description or the log shows.
    const bytes packets[] = {ipv4(6, 20), ipv4(17, 8), ipv6(59, 2), ipv6(17, 8)};
    for (const bytes& b : packets) {
        bytes padded = b;
        // Fills up to 46 bytes, a 60-byte frame less its 14-byte link header; a packet already
        // that long gets 6 bytes. The four packets of 40, 28, 42 and 48 bytes thus get 6, 18, 4
        // and 6 bytes of pad.
        padded.insert(padded.end(), 60 - 14 - (b.size() < 46 ? b.size() : 40), 0xee);
        mbuf* m = chain(padded, 64);
        ipf_pktinfo fin;
        memset(&fin, 0, sizeof(fin));
        fin.pi_main_soft = w.softc;
        fin.pi_m = m;
        // The parser gets the address of m and could replace the chain through it, which is why m
        // goes into held only after the call.
        fin.pi_mp = &m;
        const int hlen = (b[0] >> 4) == 6 ? 40 : 20;
        ASSERT_EQ(ipf_makefrip(hlen, mtod(m, struct ip*), &fin), 0);
        held.push_back(m);
        // The description, the buffers and the packet header's length must all agree on the length
        // without the pad.
        EXPECT_EQ(fin.pi_plen, b.size());
        EXPECT_EQ(chain_bytes(m), b) << "the chain keeps its pad";
        EXPECT_EQ(static_cast<size_t>(m->m_pkthdr.pktlen), b.size());

        ipf_log_clear(w.softc, 0);
        ASSERT_EQ(ipf_log_pkt(&fin, FR_PASS | FR_LOG | IPF_LOG_BODY), 0);
        std::vector<record> got = read_all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].pkt, b);
        EXPECT_EQ(got[0].body.fl_hlen + got[0].body.fl_plen, b.size());
    }
}

TEST_F(LogTest, log_size_refuses_records_that_do_not_fit) {
    softl->ipl_logsize = 100;
    uint8_t item[80] = {};
    void* items[] = {item};
    size_t lens[] = {sizeof(item)};
    int types[] = {IPF_LOG_ITEM_MEM};
    // 40 header bytes and 80 item bytes exceed the limit of 100; the refusal adds to the failure
    // count and takes no room.
    EXPECT_EQ(ipf_log_items(w.softc, 0, nullptr, items, lens, types, 1), -1);  // a 120-byte record
    EXPECT_EQ(ipf_log_failures(w.softc, 0), 1u);
    EXPECT_EQ(ipf_log_logok(w.softc, 0), 0u);
    EXPECT_EQ(ipf_log_bytesused(w.softc, 0), 0);
    lens[0] = 60;
    // 40 + 60 meets the limit exactly, which is still allowed; the next record is refused and
    // leaves the bytes in use at 100.
    EXPECT_EQ(ipf_log_items(w.softc, 0, nullptr, items, lens, types, 1), 0);  // exactly 100
    EXPECT_EQ(ipf_log_items(w.softc, 0, nullptr, items, lens, types, 1), -1);  // no room left
    EXPECT_EQ(ipf_log_bytesused(w.softc, 0), 100);
    EXPECT_EQ(ipf_log_failures(w.softc, 0), 2u);
}

TEST_F(LogTest, a_chain_item_never_reads_past_the_chain) {
    const bytes b = ipv4(17, 10);  // 30 bytes
    mbuf* m = chain(b, 16);
    held.push_back(m);
    void* items[] = {m};
    size_t lens[] = {64};
    int types[] = {IPF_LOG_ITEM_CHAIN};
    ASSERT_EQ(ipf_log_items(w.softc, 2, nullptr, items, lens, types, 1), 0);
    bytes got;
    ASSERT_EQ(log_read(w.softc, 2, got, 200), 0);
    // The item takes the 64 bytes asked for although the chain has 30, so the data lies at 40 to
    // 69 and the remaining 34 bytes are filler.
    ASSERT_EQ(got.size(), 40u + 64u);
    EXPECT_EQ(bytes(got.begin() + 40, got.begin() + 70), b);
    // read_into presets the buffer to 0xee, so zeros found here were really delivered by the read.
    EXPECT_EQ(bytes(got.begin() + 70, got.end()), bytes(34, 0)) << "what the chain lacks is zero";
}

TEST_F(LogTest, magic_and_sequence_per_minor) {
    const uint32_t want[IPL_LOGSIZE] = {IPL_MAGIC, IPL_MAGIC_NAT, IPL_MAGIC_STATE, IPL_MAGIC,
                                        IPL_MAGIC, IPL_MAGIC,     IPL_MAGIC,       IPL_MAGIC};
    uint32_t word = 0x01020304;
    void* items[] = {&word};
    size_t lens[] = {sizeof(word)};
    int types[] = {IPF_LOG_ITEM_MEM};
    for (int unit = 0; unit < IPL_LOGSIZE; unit++) {
        // Each minor gets a different number of records, so a sequence counter shared between
        // minors would show: minor 1 would start at 2 instead of 1.
        for (int i = 0; i < unit + 1; i++) ASSERT_EQ(ipf_log_items(w.softc, unit, nullptr, items, lens, types, 1), 0);
        EXPECT_TRUE(ipf_log_canread(w.softc, unit));
        std::vector<record> got = read_all(unit);
        ASSERT_EQ(got.size(), static_cast<size_t>(unit + 1));
        for (int i = 0; i <= unit; i++) {
            EXPECT_EQ(got[i].hdr.ipl_magic, want[unit]) << "minor " << unit;
            EXPECT_EQ(got[i].hdr.ipl_seqnum, static_cast<uint32_t>(i + 1));
            EXPECT_EQ(got[i].hdr.ipl_dsize, 44u);
        }
        EXPECT_FALSE(ipf_log_canread(w.softc, unit));
    }
}

TEST_F(LogTest, reads_take_whole_records_only) {
    // Three records that do not fold: the direction alternates.
    ASSERT_EQ(log_packet(ipv4(17, 40), FR_BLOCK | FR_LOG, 0), 0);
    ASSERT_EQ(log_packet(ipv4(17, 40), FR_BLOCK | FR_LOG, 1), 0);
    ASSERT_EQ(log_packet(ipv4(17, 40), FR_BLOCK | FR_LOG, 0), 0);
    const size_t one = 40 + 76 + 28;
    bytes got;
    // 431 bytes of room hold two records of 144; the third is left whole for the next read instead
    // of being split.
    ASSERT_EQ(log_read(w.softc, 0, got, 3 * one - 1), 0);
    EXPECT_EQ(records(got).size(), 2u);
    EXPECT_EQ(ipf_log_bytesused(w.softc, 0), static_cast<int>(one));
    ASSERT_EQ(log_read(w.softc, 0, got, one), 0);  // exactly one record's room
    ASSERT_EQ(records(got).size(), 1u);
    EXPECT_EQ(ipf_log_bytesused(w.softc, 0), 0);
    EXPECT_FALSE(ipf_log_canread(w.softc, 0));
}

TEST_F(LogTest, read_errors) {
    // A record must be waiting, so that the cases returning nothing show a refusal or lack of room
    // and not an empty log.
    ASSERT_EQ(log_packet(ipv4(17, 40)), 0);
    struct read_case {
        int unit;
        size_t room;
        int error;
        int lasterr;
        size_t got;
    } cases[] = {
        {0, 39, EINVAL, 40002, 0},
        {0, 40, 0, 0, 0},            // less than the first record: nothing, and it stays
        {0, 32769, EINVAL, 40005, 0},  // more than log_size
        {8, 200, ENXIO, 40001, 0},
        {0, 0, 0, 0, 0},
    };
    for (const read_case& c : cases) {
        // Reset for each case, because the successful reads are expected to leave it at zero.
        w.softc->last_error = 0;
        bytes got;
        EXPECT_EQ(log_read(w.softc, c.unit, got, c.room), c.error) << c.room;
        EXPECT_EQ(w.softc->last_error, c.lasterr) << c.room;
        EXPECT_EQ(got.size(), c.got);
    }
    EXPECT_TRUE(ipf_log_canread(w.softc, 0));
}

TEST_F(LogTest, clear_returns_the_bytes_held) {
    ASSERT_EQ(log_packet(ipv4(17, 40), FR_BLOCK | FR_LOG, 0), 0);
    ASSERT_EQ(log_packet(ipv4(17, 40), FR_BLOCK | FR_LOG, 1), 0);
    // The two directions keep the packets from folding, so two records of 144 bytes are dropped
    // and 288 is returned.
    EXPECT_EQ(ipf_log_clear(w.softc, 0), 2 * (40 + 76 + 28));
    EXPECT_EQ(ipf_log_bytesused(w.softc, 0), 0);
    EXPECT_FALSE(ipf_log_canread(w.softc, 0));
    // The remembered description went too: the same packet again is a record.
    ASSERT_EQ(log_packet(ipv4(17, 40), FR_BLOCK | FR_LOG, 1), 0);
    EXPECT_EQ(read_all().size(), 1u);
}

TEST_F(LogTest, no_packet_is_not_logged) {
    // Zeroed, so pi_m is null: a description without a packet is answered with -1.
    ipf_pktinfo fin;
    memset(&fin, 0, sizeof(fin));
    fin.pi_main_soft = w.softc;
    EXPECT_EQ(ipf_log_pkt(&fin, FR_BLOCK | FR_LOG), -1);
}

TEST_F(LogTest, a_disabled_log_reads_nothing) {
    ASSERT_EQ(ipf_log_soft_fini(w.softc, softl), 0);
    bytes got;
    EXPECT_EQ(log_read(w.softc, 0, got, 200), 0);
    // The read itself reports success with no data; only last_error tells that the log is off.
    EXPECT_EQ(w.softc->last_error, 40007);
    // Switched on again so that the world's teardown finds the instance as its constructor left
    // it.
    ASSERT_EQ(ipf_log_soft_init(w.softc, softl), 0);
}

TEST_F(LogTest, tuneables_are_on_the_chain) {
    struct tune_case {
        const char* name;
        uint32_t def, max;
    } cases[] = {{"log_suppress", 1, 1}, {"log_all", 0, 1}, {"log_size", 32768, 524288}};
    for (const tune_case& c : cases) {
        ipf_tuneable* t = ipf_tune_findbyname(w.softc, c.name);
        ASSERT_NE(t, nullptr) << c.name;
        // Reads the live variable through the tuneable's target; on a fresh instance that is the
        // default value. The 4-byte tu_size checked below matches this access.
        EXPECT_EQ(*static_cast<uint32_t*>(t->tu_target.addr), c.def);
        EXPECT_EQ(t->tu_min, 0u);
        EXPECT_EQ(t->tu_max, c.max);
        EXPECT_EQ(t->tu_size, 4);
    }
}

}  // namespace
