// BSD-Compress through its compressor record: option checks, the code
// widths and first codes on the wire, the clear on a falling ratio, the
// receiver's refusals, and random packets checked against an independent
// peer (tests/net/ref/bsdcomp.py) with every mbuf back in its pool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "net/if_pppvar.h"
#include "net/ppp-comp.h"
#include "net/tests/net_host_setup.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/pool.h"

// The tests reach the compressor through this record's function pointers; the module test also
// checks that the registry hands back the address of this same object.
extern struct compressor ppp_bsd_compress;
extern "C" int ppp_bsdcomp_modcmd(modcmd_t cmd, void* arg);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes flat(const struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

// A packet as a chain cut at the given offsets (the PPP layer hands over
// chains of any shape).
struct mbuf* chain(const Bytes& b, std::vector<size_t> cuts = {}) {
    cuts.push_back(b.size());
    struct mbuf* head = nullptr;
    struct mbuf** tail = &head;
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut < at || (cut == at && cut != b.size())) continue;
        // Only the first mbuf carries the packet header. Each piece has to fit in the one cluster
        // taken here.
        struct mbuf* m = m_getcl(MBUF_NOWAIT, MT_DATA, head == nullptr ? M_PKTHDR : 0);
        EXPECT_NE(m, nullptr);
        memcpy(m->m_data, b.data() + at, cut - at);
        m->m_len = static_cast<int>(cut - at);
        *tail = m;
        tail = &m->m_next;
        at = cut;
    }
    head->m_pkthdr.pktlen = static_cast<int>(b.size());
    return head;
}

// Address and control bytes, then the protocol in network order: 0x21 becomes ff 03 00 21, so a
// packet is four bytes longer than its data.
Bytes ppp(uint16_t proto, const Bytes& data) {
    Bytes b{0xff, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// Free objects parked in the cache still count as taken from the pool underneath, so the cache is
// emptied first and the count left covers only objects in use.
unsigned pool_out(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

// The version sits in the top three bits and the code size in the low five: version 1 with 12 bits
// is 0x2c.
uint8_t opts_for(int bits) { return static_cast<uint8_t>(0x20 | bits); }

class bsdcomp : public ::testing::Test {
protected:
    static constexpr int kMru = 1500;

    void SetUp() override {
        net_host_setup();
        mb0_ = pool_out(mb_cache);
        mcl0_ = pool_out(mcl_cache);
    }
    void TearDown() override {
        // The states go before the pools are counted, so whatever they hold is back by then. A
        // test that frees them itself must null the pointers, or they would be freed twice here.
        if (tx_ != nullptr) ppp_bsd_compress.comp_free(tx_);
        if (rx_ != nullptr) ppp_bsd_compress.decomp_free(rx_);
        EXPECT_EQ(pool_out(mb_cache), mb0_) << "mbufs not returned";
        EXPECT_EQ(pool_out(mcl_cache), mcl0_) << "clusters not returned";
    }

    // A failed ASSERT returns from this helper only, not from the test that called it. The states
    // stay in tx_ and rx_ either way, and TearDown frees them.
    void open(int bits, int mru = kMru) {
        uint8_t o[3] = {21, 3, opts_for(bits)};
        tx_ = ppp_bsd_compress.comp_alloc(o, 3);
        rx_ = ppp_bsd_compress.decomp_alloc(o, 3);
        ASSERT_NE(tx_, nullptr);
        ASSERT_NE(rx_, nullptr);
        ASSERT_EQ(ppp_bsd_compress.comp_init(tx_, o, 3, 0, 0, 0), 1);
        ASSERT_EQ(ppp_bsd_compress.decomp_init(rx_, o, 3, 0, 0, mru, 0), 1);
    }

    struct Sent {
        int olen;
        bool compressed;
        Bytes wire;  // what goes on the line: the compressed packet or the original
    };
    // Compresses one packet with the MTU limit the PPP layer passes.
    Sent send(const Bytes& pkt, int maxolen = 1504) {
        // The input chain stays with the caller, whether or not compress produces an output. A
        // null output means the original packet goes on the line, and olen is still kept because
        // the tests check it in that case too.
        struct mbuf* in = chain(pkt);
        struct mbuf* out = nullptr;
        int olen = ppp_bsd_compress.compress(tx_, &out, in, static_cast<int>(pkt.size()), maxolen);
        Sent s{olen, out != nullptr, out != nullptr ? flat(out) : pkt};
        m_freem(in);
        if (out != nullptr) m_freem(out);
        return s;
    }
    // Receives what send put on the line; the decoded packet, or the input
    // fed in uncompressed.
    Bytes receive(const Sent& s, std::vector<size_t> cuts = {}) {
        struct mbuf* in = chain(s.wire, cuts);
        Bytes got;
        if (s.compressed) {
            struct mbuf* out = nullptr;
            EXPECT_EQ(ppp_bsd_compress.decompress(rx_, in, &out), DECOMP_OK);
            if (out != nullptr) {
                got = flat(out);
                EXPECT_EQ(out->m_pkthdr.pktlen, static_cast<int>(got.size()));
                m_freem(out);
            }
        } else {
            // The receiver has to see packets that were sent uncompressed, because the sender
            // entered their strings in its dictionary and used up a sequence number for them.
            // Without this call the next compressed packet would arrive out of step.
            ppp_bsd_compress.incomp(rx_, in);
            got = s.wire;
        }
        m_freem(in);
        return got;
    }
    // Takes any wire bytes and returns the result code, for input that should be refused. A
    // refusal must leave no output chain behind, which the last check enforces.
    int decompress_raw(const Bytes& wire, Bytes* got = nullptr) {
        struct mbuf* in = chain(wire);
        struct mbuf* out = nullptr;
        int r = ppp_bsd_compress.decompress(rx_, in, &out);
        if (out != nullptr) {
            if (got) *got = flat(out);
            m_freem(out);
        }
        m_freem(in);
        EXPECT_TRUE(r == DECOMP_OK || out == nullptr);
        return r;
    }
    struct compstat tx_stat() {
        struct compstat c{};
        ppp_bsd_compress.comp_stat(tx_, &c);
        return c;
    }
    struct compstat rx_stat() {
        struct compstat c{};
        ppp_bsd_compress.decomp_stat(rx_, &c);
        return c;
    }

    void* tx_ = nullptr;
    void* rx_ = nullptr;
    unsigned mb0_ = 0, mcl0_ = 0;
};

TEST_F(bsdcomp, OptionsSelectVersionOneWithNineToFifteenBits) {
    struct Case {
        std::vector<uint8_t> opt;
        bool ok;
    };
    const Case cases[] = {
        {{21, 3, 0x2f}, true},   // version 1, 15 bits
        {{21, 3, 0x29}, true},   // 9 bits
        {{21, 3, 0x30}, false},  // 16 bits
        {{21, 3, 0x28}, false},  // 8 bits
        {{21, 3, 0x4c}, false},  // version 2
        {{21, 3, 0x0c}, false},  // version 0
        {{26, 3, 0x2f}, false},  // another option's number
        {{21, 4, 0x2f, 0}, false},
        {{21, 3}, false},        // too short
    };
    // Both directions must agree on each option, since either end may be the one to refuse it. For
    // the two-byte case the length passed in is 2 while the option's own length byte says 3.
    for (const Case& c : cases) {
        std::vector<uint8_t> o = c.opt;
        int len = static_cast<int>(o.size());
        void* tx = ppp_bsd_compress.comp_alloc(o.data(), len);
        void* rx = ppp_bsd_compress.decomp_alloc(o.data(), len);
        EXPECT_EQ(tx != nullptr, c.ok) << std::hex << int(o[0]) << " " << int(o[1]);
        EXPECT_EQ(rx != nullptr, c.ok);
        if (tx) ppp_bsd_compress.comp_free(tx);
        if (rx) ppp_bsd_compress.decomp_free(rx);
    }
    // Initialisation must name the size the state was made for.
    uint8_t o12[3] = {21, 3, opts_for(12)}, o13[3] = {21, 3, opts_for(13)};
    tx_ = ppp_bsd_compress.comp_alloc(o12, 3);
    rx_ = ppp_bsd_compress.decomp_alloc(o12, 3);
    EXPECT_EQ(ppp_bsd_compress.comp_init(tx_, o13, 3, 0, 0, 0), 0);
    EXPECT_EQ(ppp_bsd_compress.decomp_init(rx_, o13, 3, 0, 0, kMru, 0), 0);
    EXPECT_EQ(ppp_bsd_compress.comp_init(tx_, o12, 3, 0, 0, 0), 1);
}

TEST_F(bsdcomp, ControlProtocolsPassWithoutTakingASequenceNumber) {
    open(12);
    // 0x00fb has a zero high byte like the network protocols but lies above 0xf9, the last
    // protocol that is compressed, so it passes through like the other two.
    for (uint16_t proto : {0xc021, 0x80fd, 0x00fb}) {
        Bytes pkt = ppp(proto, text("abcabcabcabc"));
        Sent s = send(pkt);
        EXPECT_FALSE(s.compressed);
        EXPECT_EQ(s.olen, static_cast<int>(pkt.size()));
    }
    // The receiver was never shown the three control packets. It can decode this one only because
    // the sender still numbers it 0.
    Sent ip = send(ppp(0x21, text("abcabcabcabcabcabcabcabc")));
    ASSERT_TRUE(ip.compressed);
    EXPECT_EQ(ip.wire[0], 0xff);
    EXPECT_EQ(ip.wire[2], 0x00);
    EXPECT_EQ(ip.wire[3], 0xfd);
    EXPECT_EQ(ip.wire[4], 0);
    EXPECT_EQ(ip.wire[5], 0) << "the control packets took sequence numbers";
    EXPECT_EQ(ip.olen, static_cast<int>(ip.wire.size()));
    EXPECT_EQ(receive(ip), ppp(0x21, text("abcabcabcabcabcabcabcabc")));
}

TEST_F(bsdcomp, FirstCodeIs257AndTenBitsFollowCode511) {
    open(10);
    // The first packet assigns 257 ('!' 'A') to 264 ('G' 'H'); the second
    // sends 257 259 261 263 'H' in 9 bits (assigning 265 to 268) and six
    // fill ones.
    const Bytes letters = text("ABCDEFGH");
    Sent first = send(ppp(0x21, letters));
    Sent again = send(ppp(0x21, letters));
    ASSERT_TRUE(again.compressed);
    // Five 9-bit codes make 45 bits, so the sixth byte ends in three one bits: the last five bits
    // of 'H' are 01000, and 01000 with 111 gives 0x47. The result is 12 bytes, the same as the
    // packet, and is still sent compressed.
    EXPECT_EQ(again.wire, (Bytes{0xff, 0x03, 0x00, 0xfd, 0x00, 0x01, 0x80, 0xc0, 0xe0, 0xb0, 0x72, 0x47}));
    EXPECT_EQ(receive(first), ppp(0x21, letters));
    EXPECT_EQ(receive(again), ppp(0x21, letters));

    // Bytes that each follow a new pair take codes 269..511: the packet does
    // not shrink, and the next codes are 10 bits wide.
    Bytes run;
    // The run starts just after 'H' and wraps to 59, so no pair in it has been seen before. Its
    // 243 bytes, the first paired with '!', assign 243 codes, exactly 269 to 511.
    for (int i = 73; i <= 255; i++) run.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i <= 59; i++) run.push_back(static_cast<uint8_t>(i));
    Sent fill = send(ppp(0x21, run));
    EXPECT_FALSE(fill.compressed);
    // The 244 codes fill 275 bytes, and six bytes of header bring olen to 281 against a packet of
    // 247.
    EXPECT_GT(fill.olen, static_cast<int>(fill.wire.size()));
    EXPECT_EQ(receive(fill), ppp(0x21, run));
    // 265 ('!A' 'B'), 260, 262, 264 in 10 bits, no fill.
    Sent wide = send(ppp(0x21, letters));
    ASSERT_TRUE(wide.compressed);
    // The sequence number is 3 although only one compressed packet went before: the two sent
    // uncompressed took numbers 0 and 2.
    EXPECT_EQ(wide.wire, (Bytes{0xff, 0x03, 0x00, 0xfd, 0x00, 0x03, 0x42, 0x50, 0x44, 0x19, 0x08}));
    EXPECT_EQ(receive(wide), ppp(0x21, letters));
    struct compstat t = tx_stat();
    EXPECT_EQ(t.unc_packets, 4u);
    EXPECT_EQ(t.inc_packets, 2u);  // the first packet did not shrink either
    EXPECT_EQ(t.comp_packets, 2u);
    // 9 + 9 + 244 + 9 bytes in; 11 + 6 + 275 + 5 bytes of codes, counted
    // the same way whether sent or not, on both ends.
    EXPECT_EQ(t.unc_bytes, 271u);
    EXPECT_EQ(t.inc_bytes, 253u);
    // The two packets sent compressed hold 6 and 5 bytes of codes, plus two bytes of sequence
    // number each.
    EXPECT_EQ(t.comp_bytes, 15u);  // codes and sequence numbers
    // The ratio is bytes in over bytes of codes, scaled by 256. The divisor is 11 + 6 + 275 + 5 =
    // 297, which gives 233, a little under 256 because the codes came out larger than the input.
    EXPECT_EQ(t.ratio, 271u * 256 / 297);
    struct compstat r = rx_stat();
    EXPECT_EQ(r.ratio, t.ratio);
    EXPECT_EQ(r.comp_packets, 2u);
    EXPECT_EQ(r.comp_bytes, 15u);
    EXPECT_EQ(r.unc_packets, 4u);
    EXPECT_EQ(r.inc_packets, 2u);
}

TEST_F(bsdcomp, FallingRatioOfAFullDictionaryAppendsClear) {
    open(10);
    std::mt19937 rng(7);
    // Runs fill the dictionary with a high ratio; half-random packets then
    // still shrink but bring the ratio down, and a check clears.
    int cleared_at = -1;
    for (int i = 0; i < 200 && cleared_at < 0; i++) {
        Bytes data(1000, 'a');
        if (i >= 40)
            for (int k = 500; k < 1000; k++) data[k] = static_cast<uint8_t>(rng());
        Bytes pkt = ppp(0x21, data);
        Sent s = send(pkt);
        // A ratio of zero shows that the counts were reset along with the dictionary. The packet
        // that carried the clear must still decode in full, so it goes through receive before the
        // loop ends.
        if (tx_stat().ratio == 0) {
            cleared_at = i;
            ASSERT_TRUE(s.compressed) << "the clear should ride on a packet that shrank";
        }
        ASSERT_EQ(receive(s), pkt) << "packet " << i;
    }
    ASSERT_GE(cleared_at, 0) << "no clear";
    EXPECT_EQ(rx_stat().ratio, 0u) << "the receiver did not clear with the sender";
    // Both ends start again at 9 bits with code 257 next.
    Sent a = send(ppp(0x21, text("ABCDEFGH")));
    Sent b = send(ppp(0x21, text("ABCDEFGH")));
    ASSERT_TRUE(b.compressed);
    // The comparison starts past the six header bytes, since bytes 4 and 5 hold the sequence
    // number and not codes.
    EXPECT_EQ(Bytes(b.wire.begin() + 6, b.wire.end()), (Bytes{0x80, 0xc0, 0xe0, 0xb0, 0x72, 0x47}));
    EXPECT_EQ(receive(a), ppp(0x21, text("ABCDEFGH")));
    EXPECT_EQ(receive(b), ppp(0x21, text("ABCDEFGH")));
}

TEST_F(bsdcomp, SequenceOtherThanTheNextIsAnErrorWithNoOutput) {
    open(12);
    std::vector<Sent> sent;
    for (int i = 0; i < 3; i++) sent.push_back(send(ppp(0x21, text("hello hello hello hello"))));
    for (const Sent& s : sent) ASSERT_TRUE(s.compressed);
    EXPECT_EQ(receive(sent[0]), ppp(0x21, text("hello hello hello hello")));
    EXPECT_EQ(receive(sent[1]), ppp(0x21, text("hello hello hello hello")));
    EXPECT_EQ(decompress_raw(sent[1].wire), DECOMP_ERROR);  // one behind
    // Five bytes cut the packet in the middle of its sequence number. The whole packet is accepted
    // right after, so neither refusal moved the receiver's expected number or its dictionary, and
    // neither is counted below.
    EXPECT_EQ(decompress_raw(Bytes(sent[2].wire.begin(), sent[2].wire.begin() + 5)), DECOMP_ERROR);
    EXPECT_EQ(receive(sent[2]), ppp(0x21, text("hello hello hello hello")));
    EXPECT_EQ(rx_stat().comp_packets, 3u);
}

// Codes packed most significant bit first at 9 bits, filled with ones.
Bytes codes9(std::initializer_list<unsigned> codes, Bytes tail = {}) {
    Bytes b{0xff, 0x03, 0x00, 0xfd, 0x00, 0x00};
    uint32_t acc = 0;
    int n = 0;
    for (unsigned c : codes) {
        acc = acc << 9 | c;
        n += 9;
        while (n >= 8) {
            b.push_back(static_cast<uint8_t>(acc >> (n - 8)));
            n -= 8;
        }
    }
    if (n > 0) b.push_back(static_cast<uint8_t>((acc << (8 - n)) | (0xff >> n)));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST_F(bsdcomp, MalformedCodesAreFatal) {
    struct Case {
        const char* what;
        Bytes wire;
        int mru;
        int result;
    };
    // The first code is the low protocol byte. In "good", 'a' defines 257 as "!a" and 'b' defines
    // 258, so the final 257 decodes to "!a". After 0x21 and 'a' the next code to be defined is
    // 258, which may already be used; 259 may not. The MRU of 4 counts data bytes without the
    // protocol: four letters pass and five do not.
    const Case cases[] = {
        {"good", codes9({0x21, 'a', 'b', 257}), kMru, DECOMP_OK},
        {"KwKwK", codes9({0x21, 'a', 258, 259}), kMru, DECOMP_OK},
        {"clear last", codes9({0x21, 'a', 256}), kMru, DECOMP_OK},
        {"clear before more", codes9({0x21, 256, 'a'}), kMru, DECOMP_FATALERROR},
        {"clear then a byte", codes9({0x21, 256}, {0x00}), kMru, DECOMP_FATALERROR},
        {"undefined first code", codes9({257}), kMru, DECOMP_FATALERROR},
        {"two past max_ent", codes9({0x21, 'a', 259}), kMru, DECOMP_FATALERROR},
        {"past the MRU", codes9({0x21, 'a', 'b', 'c', 'd', 'e'}), 4, DECOMP_FATALERROR},
        {"at the MRU", codes9({0x21, 'a', 'b', 'c', 'd'}), 4, DECOMP_OK},
    };
    for (const Case& c : cases) {
        // Each case gets new states, because every packet is numbered 0, the MRU differs and a
        // fatal error must not carry over to the next case.
        open(9, c.mru);
        Bytes got;
        EXPECT_EQ(decompress_raw(c.wire, &got), c.result) << c.what;
        ppp_bsd_compress.comp_free(tx_);
        ppp_bsd_compress.decomp_free(rx_);
        tx_ = rx_ = nullptr;
    }
    // Codes being defined by their own step: 258 is "aa", then 259 "aaa".
    open(9);
    Bytes got;
    ASSERT_EQ(decompress_raw(codes9({0x21, 'a', 258, 259}), &got), DECOMP_OK);
    // The lengths after '!' are 1, 2 and 3, six letters in all.
    EXPECT_EQ(got, (Bytes{0xff, 0x03, 0x00, 0x21, 'a', 'a', 'a', 'a', 'a', 'a'}));
}

TEST_F(bsdcomp, ModuleRegistersItsRecordOnce) {
    // The record must not be registered when the test starts, and the last check shows it is gone
    // again at the end.
    ASSERT_EQ(ppp_get_compressor(CCP_OPT_BSD_COMPRESS), nullptr);
    EXPECT_EQ(ppp_bsdcomp_modcmd(MODULE_CMD_INIT, nullptr), 0);
    // A successful lookup takes a reference, which is what keeps the unload busy until
    // ppp_compressor_rele gives it back.
    struct compressor* cp = ppp_get_compressor(CCP_OPT_BSD_COMPRESS);
    ASSERT_EQ(cp, &ppp_bsd_compress);
    EXPECT_EQ(ppp_bsdcomp_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
    EXPECT_EQ(ppp_bsdcomp_modcmd(MODULE_CMD_STAT, nullptr), 0);
    EXPECT_EQ(ppp_bsdcomp_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    // A unit still holds the record.
    EXPECT_EQ(ppp_bsdcomp_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    ppp_compressor_rele(cp);
    EXPECT_EQ(ppp_bsdcomp_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(ppp_get_compressor(CCP_OPT_BSD_COMPRESS), nullptr);
}

// An empty string is written as "-", so that each field of a trace line stays visible even when
// the packet has no data.
std::string hex(const Bytes& b, size_t from = 0) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = from; i < b.size(); i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// Packets of every kind the link carries: text-like runs that compress,
// random bytes that do not, empty ones, control protocols, chains of any
// shape; every code size; limits below the packet length.
TEST_F(bsdcomp, RandomPacketsMatchTheIndependentPeer) {
    std::mt19937 rng(1977);
    char path[] = "/tmp/bsdcomp-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* trace = fdopen(fd, "w");
    const char* words[] = {"the ", "packet ", "of ", "data ", "GET /index.html ", "\r\n", "\0\0\0\0"};
    int n = 0;
    for (int bits : {9, 10, 12, 15, 11, 13, 14}) {
        open(bits);
        fprintf(trace, "run %d\n", bits);
        // 10000 / 7 is 1428, and the 9-bit run takes the remaining 4, so the seven runs add up to
        // 10000 packets. Because n is stepped in the loop header, control packets that leave
        // through continue are counted too.
        for (int i = 0; i < 10000 / 7 + (bits == 9 ? 10000 % 7 : 0); i++, n++) {
            Bytes data;
            size_t len = rng() % 4 == 0 ? rng() % 16 : rng() % 1500;
            int kind = static_cast<int>(rng() % 3);
            while (data.size() < len) {
                if (kind == 0) {
                    data.push_back(static_cast<uint8_t>(rng()));
                } else {
                    const char* w = words[rng() % (kind == 1 ? 7 : 3)];
                    // The last word is four zero bytes, for which strlen gives 0; without the
                    // fixed length the loop would add nothing whenever it drew that word. Words
                    // may overshoot len, and the resize below trims them.
                    size_t wl = w[0] == '\0' ? 4 : strlen(w);
                    data.insert(data.end(), w, w + wl);
                }
            }
            data.resize(len);
            uint16_t proto = rng() % 10 == 0 ? (rng() % 2 ? 0xc021 : 0x80fd) : (rng() % 2 ? 0x21 : 0x57);
            Bytes pkt = ppp(proto, data);
            // One packet in five gets a limit between 0 and its own length, so some results are
            // too long to send even though they shrank.
            int maxolen = rng() % 5 == 0 ? static_cast<int>(rng() % (pkt.size() + 1)) : 1504;
            Sent s = send(pkt, maxolen);
            // olen is logged even when nothing compressed was sent, so the peer can check the
            // length the compressor worked out.
            fprintf(trace, "pkt %x %s %d %d %s\n", proto, hex(data).c_str(), maxolen, s.olen,
                    s.compressed ? hex(s.wire).c_str() : "-");
            // These packets take no sequence number and leave the dictionary alone, so the
            // receiver is not shown them.
            if (proto > 0xf9) {
                ASSERT_FALSE(s.compressed);
                continue;
            }
            std::vector<size_t> cuts;
            for (int k = static_cast<int>(rng() % 4); k > 0; k--) cuts.push_back(rng() % (s.wire.size() + 1));
            // chain drops a cut that lies behind the one before it, so unsorted cuts would give
            // fewer pieces.
            std::sort(cuts.begin(), cuts.end());
            ASSERT_EQ(receive(s, cuts), pkt) << "packet " << n << " at " << bits << " bits";
        }
        ppp_bsd_compress.comp_free(tx_);
        ppp_bsd_compress.decomp_free(rx_);
        tx_ = rx_ = nullptr;
    }
    // Closing the file flushes the buffered lines, which must be on disk before the peer reads
    // them.
    fclose(trace);
    std::string cmd = std::string(PYTHON3) + " " + BSDCOMP_REF + " < " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) all += buf;
    // pclose waits for the peer to finish, so the trace can be removed only after it. Error output
    // was joined to the normal output, so a failing peer's message shows up in the test's report.
    int rc = pclose(p);
    unlink(path);
    EXPECT_EQ(rc, 0) << all;
    EXPECT_EQ(all, "ok " + std::to_string(n) + "\n");
}

}  // namespace
