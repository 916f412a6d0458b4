// PPP Deflate against python3's zlib as the far end of the link: what the
// kernel sends must decompress there packet by packet (with the stored
// block's length fields put back), and what python sends with a sync flush
// less those four bytes must decompress here.  Every test checks that its
// mbufs and clusters come back.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "net/if_pppvar.h"
#include "net/ppp-deflate.h"
#include "net/tests/net_host_setup.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/module.h"

extern "C" int ppp_deflate_modcmd(modcmd_t cmd, void* arg);

using Bytes = std::vector<uint8_t>;

namespace {

unsigned out(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

// A packet split into mbufs of the given lengths (the last takes the rest).
struct mbuf* chain(const Bytes& b, std::vector<int> pieces = {}) {
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    size_t at = 0;
    size_t i = 0;
    while (at < b.size() || top == nullptr) {
        size_t n = i < pieces.size() ? static_cast<size_t>(pieces[i]) : b.size() - at;
        if (n > b.size() - at) n = b.size() - at;
        if (n > MCLBYTES) n = MCLBYTES;
        struct mbuf* m = top == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
        if (n > MHLEN) m_clget(m, MBUF_WAIT);
        std::memcpy(m->m_data, b.data() + at, n);
        m->m_len = static_cast<int>(n);
        at += n;
        ++i;
        *mp = m;
        mp = &m->m_next;
    }
    top->m_pkthdr.pktlen = static_cast<int>(b.size());
    return top;
}

Bytes flat(struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    return b;
}

Bytes ppp(int proto, const Bytes& data) {
    Bytes b{0xff, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The protocol field as it enters the compressor, and the data.
Bytes field_and_data(int proto, const Bytes& data) {
    Bytes b;
    if (proto >= 0x100) b.push_back(static_cast<uint8_t>(proto >> 8));
    b.push_back(static_cast<uint8_t>(proto));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes text(size_t n, unsigned seed) {
    static const char words[] = "packets of a serial line carry the same headers again and again; ";
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(words[(i * 3 + seed + i / 11) % (sizeof words - 1)]);
    return b;
}

Bytes noise(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

struct record {
    char kind;
    Bytes data;
};

// One run of the python peer over a list of records.
std::vector<record> peer(const char* mode, int wbits, const std::vector<record>& in) {
    char in_path[] = "/tmp/ppp_deflate_in_XXXXXX";
    char out_path[] = "/tmp/ppp_deflate_out_XXXXXX";
    const int in_fd = mkstemp(in_path), out_fd = mkstemp(out_path);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    Bytes buf;
    for (const record& r : in) {
        buf.push_back(static_cast<uint8_t>(r.kind));
        const uint32_t n = static_cast<uint32_t>(r.data.size());
        for (int s = 24; s >= 0; s -= 8) buf.push_back(static_cast<uint8_t>(n >> s));
        buf.insert(buf.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(write(in_fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
    close(in_fd);
    close(out_fd);
    const std::string cmd = std::string(PYTHON3) + " " + DEFLATE_PEER + " " + mode + " " + std::to_string(wbits) +
                            " < " + in_path + " > " + out_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out_path, std::ios::binary);
    Bytes o((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in_path);
    unlink(out_path);
    std::vector<record> res;
    for (size_t at = 0; at + 5 <= o.size();) {
        const uint32_t n = (uint32_t{o[at + 1]} << 24) | (uint32_t{o[at + 2]} << 16) | (uint32_t{o[at + 3]} << 8) | o[at + 4];
        res.push_back({static_cast<char>(o[at]), Bytes(o.begin() + at + 5, o.begin() + at + 5 + n)});
        at += 5 + n;
    }
    EXPECT_EQ(res.size(), in.size()) << "the peer answered every record";
    return res;
}

Bytes option(int w, uint8_t type = CCP_OPT_DEFLATE) { return {type, 4, static_cast<uint8_t>(((w - 8) << 4) | 8), 0}; }

class Deflate : public ::testing::Test {
protected:
    void SetUp() override {
        net_host_setup();
        mb0_ = out(mb_cache);
        mcl0_ = out(mcl_cache);
    }
    void TearDown() override {
        for (void* s : comps_) z_comp_free(s);
        for (void* s : decomps_) z_decomp_free(s);
        EXPECT_EQ(out(mb_cache), mb0_) << "mbufs not returned";
        EXPECT_EQ(out(mcl_cache), mcl0_) << "clusters not returned";
    }
    void* comp(int w, int hdrlen = 0) {
        Bytes o = option(w);
        void* s = z_comp_alloc(o.data(), 4);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(z_comp_init(s, o.data(), 4, 0, hdrlen, 0), 1);
        comps_.push_back(s);
        return s;
    }
    void* decomp(int w, int mru = 1500) {
        Bytes o = option(w);
        void* s = z_decomp_alloc(o.data(), 4);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(z_decomp_init(s, o.data(), 4, 0, 0, mru, 1), 1);
        decomps_.push_back(s);
        return s;
    }
    // Compresses one packet; the wire bytes, or empty when it was sent as it is.
    static Bytes send(void* s, const Bytes& pkt, std::vector<int> pieces = {}) {
        struct mbuf* m = chain(pkt, pieces);
        struct mbuf* o = reinterpret_cast<struct mbuf*>(&o);
        const int n = z_compress(s, &o, m, static_cast<int>(pkt.size()), 1500);
        m_freem(m);
        if (o == nullptr) {
            EXPECT_EQ(n, static_cast<int>(pkt.size()));
            return {};
        }
        Bytes w = flat(o);
        EXPECT_EQ(n, static_cast<int>(w.size()));
        EXPECT_LT(n, static_cast<int>(pkt.size()));
        m_freem(o);
        return w;
    }
    // Decompresses wire bytes; the result code and the packet.
    static int receive(void* s, const Bytes& wire, Bytes* pkt, std::vector<int> pieces = {}) {
        struct mbuf* m = chain(wire, pieces);
        struct mbuf* o = reinterpret_cast<struct mbuf*>(&o);
        const int r = z_decompress(s, m, &o);
        m_freem(m);
        if (r == DECOMP_OK) {
            EXPECT_NE(o, nullptr);
            EXPECT_EQ(o->m_pkthdr.pktlen, static_cast<int>(flat(o).size()));
            if (pkt != nullptr) *pkt = flat(o);
            m_freem(o);
        } else {
            EXPECT_EQ(o, nullptr);
        }
        return r;
    }
    static void incomp(void* s, const Bytes& pkt) {
        struct mbuf* m = chain(pkt, {5, 100});
        z_incomp(s, m);
        m_freem(m);
    }
    std::vector<void*> comps_, decomps_;
    unsigned mb0_ = 0, mcl0_ = 0;
};

TEST_F(Deflate, options_select_method_eight_and_windows_eight_to_fifteen) {
    struct row {
        Bytes opt;
        bool ok;
    };
    const row rows[] = {
        {{26, 4, 0x78, 0}, true},  {{24, 4, 0x78, 0}, true},  {{26, 4, 0x08, 0}, true},
        {{26, 4, 0x88, 0}, false},  // window 2^16
        {{26, 4, 0x79, 0}, false},  // method 9
        {{26, 4, 0x78, 1}, false},  // sequence check other than 0
        {{26, 3, 0x78, 0}, false},  {{21, 4, 0x78, 0}, false}, {{26, 4, 0x78, 0, 0}, false},
        {{26, 4, 0x78}, false},
    };
    for (const row& r : rows) {
        Bytes o = r.opt;
        void* c = z_comp_alloc(o.data(), static_cast<int>(o.size()));
        void* d = z_decomp_alloc(o.data(), static_cast<int>(o.size()));
        EXPECT_EQ(c != nullptr, r.ok) << int(o[0]) << " " << int(o.size() > 2 ? o[2] : 0);
        EXPECT_EQ(d != nullptr, r.ok);
        if (c != nullptr) z_comp_free(c);
        if (d != nullptr) z_decomp_free(d);
    }
    // Initialisation wants the window the state was made with, and accepts
    // options followed by more bytes.
    Bytes o15 = option(15), o12 = option(12), longer = {26, 4, 0x78, 0, 0x55};
    void* c = z_comp_alloc(o15.data(), 4);
    void* d = z_decomp_alloc(o15.data(), 4);
    EXPECT_EQ(z_comp_init(c, o12.data(), 4, 0, 0, 0), 0);
    EXPECT_EQ(z_decomp_init(d, o12.data(), 4, 0, 0, 1500, 0), 0);
    EXPECT_EQ(z_comp_init(c, longer.data(), 5, 0, 0, 0), 1);
    EXPECT_EQ(z_decomp_init(d, longer.data(), 5, 0, 0, 1500, 0), 1);
    EXPECT_EQ(z_comp_init(c, o15.data(), 3, 0, 0, 0), 0);
    z_comp_free(c);
    z_decomp_free(d);
}

TEST_F(Deflate, protocols_and_their_field_on_the_wire) {
    struct row {
        int proto;
        bool compressed;
        Bytes field;  // as the peer decompresses it
    };
    const row rows[] = {
        {0x0021, true, {0x21}},       {0x0281, true, {0x02, 0x81}}, {0x3fff, true, {0x3f, 0xff}},
        {0x8057, false, {}},          {0xc021, false, {}},          {0x4001, false, {}},
        {0x00fd, false, {}},          {0x00fb, false, {}},
    };
    for (const row& r : rows) {
        void* c = comp(15);
        const Bytes data = text(400, 1);
        const Bytes w = send(c, ppp(r.proto, data));
        ASSERT_EQ(!w.empty(), r.compressed) << std::hex << r.proto;
        if (!r.compressed) continue;
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), (Bytes{0xff, 0x03, 0x00, 0xfd, 0x00, 0x00}));
        // The stored block's type bits end the packet; its lengths are not sent.
        EXPECT_NE(Bytes(w.end() - 4, w.end()), (Bytes{0x00, 0x00, 0xff, 0xff}));
        const auto got = peer("inflate", 15, {{'C', Bytes(w.begin() + 6, w.end())}});
        ASSERT_EQ(got[0].kind, 'O');
        Bytes want = r.field;
        want.insert(want.end(), data.begin(), data.end());
        EXPECT_EQ(got[0].data, want) << std::hex << r.proto;
    }
}

// Packets of every shape, split across mbufs at random, some incompressible
// (sent as they are, their bytes still in the history), for several windows:
// each compressed packet decompresses at the peer on its own.
TEST_F(Deflate, each_packet_decompresses_at_the_peer_and_histories_stay_equal) {
    for (int w : {15, 12, 9, 8}) {
        std::mt19937 rng(static_cast<unsigned>(w));
        void* c = comp(w, 4);
        std::vector<record> recs;
        std::vector<Bytes> want;
        int compressed = 0, plain = 0;
        for (int i = 0; i < 300; i++) {
            const int proto = (rng() % 4 == 0) ? 0x0281 : 0x0021;
            const size_t len = 1 + rng() % 1400;
            const Bytes data = rng() % 5 == 0 ? noise(len, rng) : text(len, static_cast<unsigned>(rng() % 7));
            std::vector<int> pieces;
            for (int k = 0; k < 4; k++) pieces.push_back(static_cast<int>(rng() % 300));
            pieces[0] += 4;
            const Bytes wire = send(c, ppp(proto, data), pieces);
            if (wire.empty()) {
                recs.push_back({'U', field_and_data(proto, data)});
                ++plain;
            } else {
                ASSERT_GE(wire.size(), 7u);
                EXPECT_EQ((wire[4] << 8) | wire[5], i) << "sequence number";
                recs.push_back({'C', Bytes(wire.begin() + 6, wire.end())});
                ++compressed;
            }
            want.push_back(field_and_data(proto, data));
        }
        EXPECT_GT(compressed, 100);
        EXPECT_GT(plain, 10);
        const auto got = peer("inflate", w, recs);
        for (size_t i = 0; i < got.size(); i++) {
            if (recs[i].kind != 'C') continue;
            ASSERT_EQ(got[i].kind, 'O') << "window " << w << " packet " << i;
            ASSERT_EQ(got[i].data, want[i]) << "window " << w << " packet " << i;
        }
        struct compstat st;
        z_comp_stats(c, &st);
        EXPECT_EQ(st.unc_packets, 300u);
        EXPECT_EQ(st.comp_packets, static_cast<uint32_t>(compressed));
        EXPECT_EQ(st.inc_packets, static_cast<uint32_t>(plain));
        EXPECT_EQ(st.ratio, uint64_t{st.unc_bytes} * 256 / (st.comp_bytes + st.inc_bytes));
    }
}

// Python's sync-flush output less its last four bytes, framed with the
// header and sequence number, decompresses here packet by packet.
TEST_F(Deflate, peer_packets_decompress_with_their_protocol_field) {
    for (int w : {15, 10}) {
        std::mt19937 rng(100u + static_cast<unsigned>(w));
        void* d = decomp(w);
        std::vector<record> recs;
        std::vector<int> protos;
        std::vector<Bytes> datas;
        for (int i = 0; i < 200; i++) {
            const int proto = i % 3 == 0 ? 0x0281 : (i % 3 == 1 ? 0x0021 : 0x0057);
            const size_t len = rng() % 1400;
            const Bytes data = rng() % 4 == 0 ? noise(len, rng) : text(len, static_cast<unsigned>(rng() % 5));
            recs.push_back({'P', field_and_data(proto, data)});
            protos.push_back(proto);
            datas.push_back(data);
        }
        const auto z = peer("deflate", w, recs);
        for (size_t i = 0; i < z.size(); i++) {
            Bytes wire{0xff, 0x03, 0x00, 0xfd, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            wire.insert(wire.end(), z[i].data.begin(), z[i].data.end());
            Bytes pkt;
            ASSERT_EQ(receive(d, wire, &pkt, {3, 5, 17}), DECOMP_OK) << "window " << w << " packet " << i;
            ASSERT_EQ(pkt, ppp(protos[i], datas[i])) << "window " << w << " packet " << i;
        }
        struct compstat st;
        z_comp_stats(d, &st);
        EXPECT_EQ(st.comp_packets, 200u);
        EXPECT_EQ(st.unc_packets, 200u);
    }
}

// Kernel to kernel past 65536 packets: the sequence number wraps to 0 on
// the wire, and packets that did not shrink reach the receiver's history
// through z_incomp.
TEST_F(Deflate, sequence_wraps_at_65536_and_incompressible_packets_keep_histories) {
    void* c = comp(12);
    void* d = decomp(12);
    std::mt19937 rng(7);
    int plain = 0;
    for (int i = 0; i < 65536 + 300; i++) {
        const bool rnd = i % 9 == 0;
        const Bytes data = rnd ? noise(40 + rng() % 60, rng) : text(20 + rng() % 80, static_cast<unsigned>(i % 5));
        const Bytes pkt = ppp(0x0021, data);
        const Bytes wire = send(c, pkt);
        if (wire.empty()) {
            incomp(d, pkt);
            ++plain;
            continue;
        }
        ASSERT_EQ((wire[4] << 8) | wire[5], i & 0xffff) << i;
        Bytes got;
        ASSERT_EQ(receive(d, wire, &got), DECOMP_OK) << i;
        ASSERT_EQ(got, pkt) << i;
    }
    EXPECT_GT(plain, 1000);
    struct compstat st;
    z_comp_stats(d, &st);
    EXPECT_EQ(st.inc_packets, static_cast<uint32_t>(plain));
    EXPECT_EQ(st.unc_packets, 65536u + 300u);
}

TEST_F(Deflate, sequence_mismatch_is_an_error_and_the_right_packet_still_decodes) {
    void* c = comp(15);
    void* d = decomp(15);
    const Bytes p0 = ppp(0x0021, text(300, 0)), p1 = ppp(0x0021, text(300, 3));
    const Bytes w0 = send(c, p0), w1 = send(c, p1);
    Bytes got;
    EXPECT_EQ(receive(d, w1, &got), DECOMP_ERROR) << "one ahead";
    EXPECT_EQ(receive(d, w0, &got), DECOMP_OK);
    EXPECT_EQ(got, p0);
    EXPECT_EQ(receive(d, w0, &got), DECOMP_ERROR) << "one behind";
    EXPECT_EQ(receive(d, w1, &got), DECOMP_OK);
    EXPECT_EQ(got, p1);
    // After a reset on both sides the numbers start again at 0.
    z_comp_reset(c);
    z_decomp_reset(d);
    const Bytes w2 = send(c, p1);
    EXPECT_EQ((w2[4] << 8) | w2[5], 0);
    EXPECT_EQ(receive(d, w2, &got), DECOMP_OK);
    EXPECT_EQ(got, p1);
}

// Bad packets: none may crash, hang or keep an mbuf.
TEST_F(Deflate, malformed_packets_are_refused) {
    const auto full = peer("deflate", 15, {{'P', field_and_data(0x21, text(200, 1))}});
    Bytes with_tail = full[0].data;  // the sync flush's lengths left in
    for (uint8_t b : {0x00, 0x00, 0xff, 0xff}) with_tail.push_back(b);
    struct row {
        const char* what;
        Bytes deflate_data;
        int result;
        bool header_short = false;
    };
    const row rows[] = {
        {"header cut short", {}, DECOMP_ERROR, true},
        {"no deflate data", {}, DECOMP_FATALERROR},
        {"stored lengths sent", with_tail, DECOMP_FATALERROR},
        {"final block", {0x4b, 0x04, 0x00}, DECOMP_FATALERROR},  // "a", then the end of the stream
        {"reserved block type", {0xff, 0xff}, DECOMP_FATALERROR},
        {"cut inside a block", Bytes(full[0].data.begin(), full[0].data.begin() + 20), DECOMP_FATALERROR},
        {"trailing byte", [&] { Bytes b = full[0].data; b.push_back(0x00); return b; }(), DECOMP_FATALERROR},
    };
    for (const row& r : rows) {
        void* d = decomp(15);
        Bytes wire{0xff, 0x03, 0x00, 0xfd, 0x00, 0x00};
        if (r.header_short) wire.resize(5);
        wire.insert(wire.end(), r.deflate_data.begin(), r.deflate_data.end());
        EXPECT_EQ(receive(d, wire, nullptr), r.result) << r.what;
    }
}

// A packet that inflates past the receive unit stops there.
TEST_F(Deflate, inflation_stops_past_the_mru) {
    const Bytes big = field_and_data(0x21, Bytes(20000, 'a'));
    const Bytes fits = field_and_data(0x21, Bytes(1500, 'b'));  // 4 + 1500 bytes
    const Bytes over = field_and_data(0x21, Bytes(1501, 'c'));
    struct row {
        const Bytes* pkt;
        int result;
    };
    const row rows[] = {{&fits, DECOMP_OK}, {&over, DECOMP_FATALERROR}, {&big, DECOMP_FATALERROR}};
    for (const row& r : rows) {
        void* d = decomp(15, 1500);
        const auto z = peer("deflate", 15, {{'P', *r.pkt}});
        Bytes wire{0xff, 0x03, 0x00, 0xfd, 0x00, 0x00};
        wire.insert(wire.end(), z[0].data.begin(), z[0].data.end());
        Bytes got;
        ASSERT_EQ(receive(d, wire, &got), r.result) << r.pkt->size();
        if (r.result == DECOMP_OK) {
            EXPECT_EQ(got.size(), 1504u);
        }
    }
}

// A received packet whose first decompressed byte is even carries a
// two-byte protocol field; an odd one is the low byte alone.
TEST_F(Deflate, protocol_field_width_follows_the_first_byte) {
    struct row {
        Bytes sent;  // protocol field and data as compressed
        Bytes delivered;
    };
    const row rows[] = {
        {{0x21, 0x45, 0x00}, {0xff, 0x03, 0x00, 0x21, 0x45, 0x00}},
        {{0x02, 0x81, 0x45}, {0xff, 0x03, 0x02, 0x81, 0x45}},
        {{0x21}, {0xff, 0x03, 0x00, 0x21}},
        {{0x02, 0x81}, {0xff, 0x03, 0x02, 0x81}},
    };
    for (const row& r : rows) {
        void* d = decomp(15);
        const auto z = peer("deflate", 15, {{'P', r.sent}});
        Bytes wire{0xff, 0x03, 0x00, 0xfd, 0x00, 0x00};
        wire.insert(wire.end(), z[0].data.begin(), z[0].data.end());
        Bytes got;
        ASSERT_EQ(receive(d, wire, &got), DECOMP_OK);
        EXPECT_EQ(got, r.delivered);
    }
}

}  // namespace

namespace {

// An uncompressed arrival enters the history only between blocks and only
// for the protocols that are compressed; others leave the numbering alone.
TEST_F(Deflate, uncompressed_arrivals_enter_the_history_only_where_they_can) {
    void* c = comp(15);
    void* d = decomp(15);
    incomp(d, ppp(0xc021, text(50, 0)));  // LCP: not in the history, no number
    const Bytes p0 = ppp(0x0021, text(300, 2));
    const Bytes w0 = send(c, p0);
    Bytes got;
    ASSERT_EQ(receive(d, w0, &got), DECOMP_OK);
    EXPECT_EQ(got, p0);
    struct compstat st;
    z_comp_stats(d, &st);
    EXPECT_EQ(st.inc_packets, 0u);

    // A packet cut inside a block leaves the inflater mid-block: a stored
    // block slipped in there would corrupt the history, so it is refused.
    const Bytes w1 = send(c, ppp(0x0021, text(600, 4)));
    ASSERT_EQ(receive(d, Bytes(w1.begin(), w1.begin() + 12), nullptr), DECOMP_FATALERROR);
    incomp(d, ppp(0x0021, text(50, 1)));
    z_comp_stats(d, &st);
    EXPECT_EQ(st.inc_packets, 0u);
    EXPECT_EQ(st.unc_packets, 1u);
    // A reset makes it possible again.
    z_decomp_reset(d);
    incomp(d, ppp(0x0021, text(50, 1)));
    z_comp_stats(d, &st);
    EXPECT_EQ(st.inc_packets, 1u);
    EXPECT_EQ(st.inc_bytes, 54u);
}

}  // namespace

namespace {

// Past 2^24 uncompressed bytes the ratio is still 256 x in / out: the
// shift that scales it may not overflow 32 bits.
TEST_F(Deflate, ratio_holds_past_sixteen_megabytes) {
    void* c = comp(15);
    const Bytes pkt = ppp(0x0021, text(1500, 3));
    struct compstat st {};
    while (st.unc_bytes <= 0x1200000) {
        send(c, pkt);
        z_comp_stats(c, &st);
    }
    const double exact = 256.0 * st.unc_bytes / (st.comp_bytes + st.inc_bytes);
    EXPECT_NEAR(st.ratio, exact, exact / 100);
    EXPECT_GT(st.ratio, 256u * 4) << "text shrinks more than four times";
}

// The module's commands: both option numbers registered together, held
// while a unit uses one, and taken back together.
TEST_F(Deflate, module_registers_both_records) {
    ASSERT_EQ(ppp_get_compressor(CCP_OPT_DEFLATE), nullptr);
    ASSERT_EQ(ppp_deflate_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(ppp_deflate_modcmd(MODULE_CMD_INIT, nullptr), EEXIST);
    struct compressor* draft = ppp_get_compressor(CCP_OPT_DEFLATE_DRAFT);
    EXPECT_EQ(draft, &ppp_deflate[1]);
    EXPECT_EQ(ppp_deflate_modcmd(MODULE_CMD_FINI, nullptr), EBUSY);
    struct compressor* current = ppp_get_compressor(CCP_OPT_DEFLATE);
    EXPECT_EQ(current, &ppp_deflate[0]);
    ppp_compressor_rele(draft);
    ppp_compressor_rele(current);
    EXPECT_EQ(ppp_deflate_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    ASSERT_EQ(ppp_deflate_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(ppp_get_compressor(CCP_OPT_DEFLATE), nullptr);
    EXPECT_EQ(ppp_get_compressor(CCP_OPT_DEFLATE_DRAFT), nullptr);
}

}  // namespace
