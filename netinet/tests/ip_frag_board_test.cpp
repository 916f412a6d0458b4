// The fragment cache through ipf_check on a whole filter instance that
// blocks by default and has one rule, "pass in quick proto udp to port =
// 53 keep frags": fragments of a datagram to port 53 in order, reversed,
// overlapping the first and tiny; a stranger's later fragment; the
// iterated record.  Run on the board and on the host; the entry's 32-bit
// layout on the board only.

#include "sys/ktest.h"

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

constexpr int kPayload = 2980;  // UDP header and data: 3008-byte datagram

// The datagram's bytes after its IPv4 header: UDP 4000 -> 53, then data.
uint8_t body[8 + kPayload];

void make_body() {
    body[0] = 4000 >> 8;
    body[1] = 4000 & 0xff;
    body[3] = 53;
    body[4] = static_cast<uint8_t>((8 + kPayload) >> 8);
    body[5] = static_cast<uint8_t>(8 + kPayload);
    for (int i = 8; i < 8 + kPayload; i++) body[i] = static_cast<uint8_t>(i * 7);
}

// Bytes [off, off + len) of datagram `id` as an IPv4 fragment in one
// cluster, more fragments unless it ends the datagram.
struct mbuf* fragment(uint16_t id, int off, int len) {
    if (20 + len > MCLBYTES) return nullptr;  // one cluster each
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m_clget(m, MBUF_WAIT);
    if (!(m->m_flags & M_EXT)) {
        m_freem(m);
        return nullptr;
    }
    uint8_t* b = mtod(m, uint8_t*);
    libkern::memset(b, 0, 20);
    const int total = 20 + len;
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    b[4] = static_cast<uint8_t>(id >> 8);
    b[5] = static_cast<uint8_t>(id);
    const bool more = off + len < 8 + kPayload;
    const int field = (off >> 3) | (more ? 0x2000 : 0);
    b[6] = static_cast<uint8_t>(field >> 8);
    b[7] = static_cast<uint8_t>(field);
    b[8] = 64;
    b[9] = IPPROTO_UDP;
    const uint8_t src[4] = {198, 51, 100, 10}, dst[4] = {203, 0, 113, 1};
    libkern::memcpy(b + 12, src, 4);
    libkern::memcpy(b + 16, dst, 4);
    uint32_t s = 0;
    for (int i = 0; i < 20; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    b[10] = static_cast<uint8_t>(~s >> 8);
    b[11] = static_cast<uint8_t>(~s);
    libkern::memcpy(b + 20, body + off, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.pktlen = total;
    return m;
}

// True when ipf_check passes the fragment.
bool passes(ipf_main_soft* softc, uint16_t id, int off, int len) {
    struct mbuf* m = fragment(id, off, len);
    if (m == nullptr) return false;
    struct mbuf* mp = m;
    (void)ipf_check(softc, mtod(m, void*), 20, nullptr, 0, &mp);
    if (mp == nullptr) return false;
    m_freem(mp);
    return true;
}

ipf_rule* keep_frags_rule() {
    ipf_rule* fr = ipf_rule_alloc(0);
    if (fr == nullptr) return nullptr;
    auto* m = static_cast<ipf_match*>(kern_malloc(sizeof(ipf_match), M_NONBLOCK | M_ZEROFILL));
    if (m == nullptr) {
        ipf_rule_free(fr);
        return nullptr;
    }
    const uint8_t v[4] = {0, 0, 0, 17}, mask[4] = {0, 0, 0, 0xff};
    libkern::memcpy(&m->fri_vtpw, v, 4);
    libkern::memcpy(&m->frm_vtpw, mask, 4);
    m->fri_tuc.tu_dst = {FR_EQUAL, 53, 0};
    ipf_mutex_init(&fr->fr_lock);
    fr->fr_ref = 1;
    fr->fr_type = FR_T_IPF;
    fr->fr_flags = FR_PASS | FR_QUICK | FR_INQUE | FR_KEEPFRAG | FR_COPIED;
    fr->fr_family = AF_INET;
    fr->fr_data = m;
    fr->fr_dsize = sizeof(ipf_match);
    fr->fr_size = IPF_RULE_WIRE_BASE;
    return fr;
}

struct Piece {
    int off, len;
    bool pass;
};

}  // namespace

KTEST(frag_board, fragments_through_ipf_check) {
    mbuf_test_setup();
    make_body();
    KT_ASSERT_EQ(ipf_frag_main_load(), 0);
    static ipf_main_soft storage;
    ipf_main_soft* softc = ipf_create_all(&storage);
    KT_ASSERT_TRUE(softc != nullptr);
    KT_ASSERT_EQ(ipf_init_all(softc), 0);
    softc->running = 1;
    softc->default_pass = FR_NOMATCH | FR_BLOCK;
    ipf_rule* fr = keep_frags_rule();
    KT_ASSERT_TRUE(fr != nullptr);
    ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext>(softc->rules[0][softc->active]).insert_head(fr);
    auto* softf = static_cast<ipf_frag_soft*>(softc->frag_soft);

    struct Train {
        const char* name;
        Piece pieces[6];
        int n;
    };
    // Each train is its own datagram (its own identification).
    const Train trains[] = {
        {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 28, true}}, 3},
        // Later fragments carry no port: until the first has passed they
        // meet only the default; sent again after it they pass.
        {"reversed",
         {{2960, 28, false}, {1480, 1480, false}, {0, 1480, true}, {1480, 1480, true}, {2960, 28, true}},
         5},
        // A fragment starting inside the first fragment's payload is
        // marked bad and left to the rules, which block it.
        {"overlapping", {{0, 1480, true}, {800, 680, false}, {1472, 8, false}, {1480, 1508, true}}, 4},
        // Eight bytes at a time: the UDP header alone, then the data.
        {"tiny", {{0, 8, true}, {8, 8, true}, {16, 8, true}, {24, 8, true}, {32, 1480, true}, {1512, 1476, true}},
         6},
    };
    uint16_t id = 0x100;
    for (const Train& t : trains) {
        for (int i = 0; i < t.n; i++)
            KT_EXPECT_EQ(passes(softc, id, t.pieces[i].off, t.pieces[i].len), t.pieces[i].pass);
        id++;
    }
    // A later fragment of a datagram whose first never came.
    KT_EXPECT_FALSE(passes(softc, 0x999, 1480, 1480));
    KT_EXPECT_EQ(softc->stats[0].st_frag_new, 4u);
    KT_EXPECT_EQ(softf->ipfr_stats.ifs_overlap, 2u);
    KT_EXPECT_EQ(softf->ipfr_stats.ifs_new, 4u);
    KT_EXPECT_EQ(softf->ipfr_stats.ifs_inuse, 4u);
    KT_EXPECT_EQ(fr->fr_ref, 1 + 4);

    // The entry as user space reads it.
    ipf_frag_rec rec;
    ipf_frag_to_rec(nullptr, softf->ipfr_list, &rec);
    KT_EXPECT_EQ(rec.fr_id, static_cast<uint32_t>(htons(0x100)));  // as the header holds it
    KT_EXPECT_EQ(rec.fr_firstend, 185);
    KT_EXPECT_EQ(rec.fr_off, 373);
    KT_EXPECT_EQ(rec.fr_pkts, 3u);
    KT_EXPECT_EQ(rec.fr_rule, 0u);

    // The entries die frag_ttl ticks on; the rule has its reference back.
    softc->ticks += 120;
    ipf_frag_expire(softc);
    KT_EXPECT_EQ(softf->ipfr_stats.ifs_inuse, 0u);
    KT_EXPECT_EQ(fr->fr_ref, 1);
    KT_EXPECT_FALSE(passes(softc, 0x100, 1480, 1480));

    (void)ipf_flush(softc, IPL_LOGIPF, FR_INQUE | FR_OUTQUE);
    softc->running = -1;
    KT_EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
    (void)ipf_frag_main_unload();
}

KTEST_TARGET(frag_board, entry_has_its_32_bit_layout) {
    KT_EXPECT_EQ(sizeof(ipf_frag_entry), 108u);
    KT_EXPECT_EQ(sizeof(ipf_frag_statistics), 72u);
    KT_EXPECT_EQ(sizeof(ipf_frag_key), 48u);
    // The entry's counters sit where the record has them.
    KT_EXPECT_EQ(offsetof(ipf_frag_entry, ipfr_ttl), offsetof(ipf_frag_rec, fr_ttl));
    KT_EXPECT_EQ(offsetof(ipf_frag_entry, ipfr_firstend), offsetof(ipf_frag_rec, fr_firstend));
    KT_EXPECT_EQ(offsetof(ipf_frag_entry, ipfr_key) + offsetof(ipf_frag_key, fk_id), offsetof(ipf_frag_rec, fr_id));
    KT_EXPECT_EQ(offsetof(ipf_frag_statistics, ifs_nattab), offsetof(ipf_frag_stat_rec, ifs_nattab));
}
