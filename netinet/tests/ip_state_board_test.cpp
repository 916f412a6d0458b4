// The state table on the board: a default-block inbound policy with an
// outbound keep-state rule, packets through ipf_check on a whole filter
// instance.  The replies of inside TCP, UDP and ICMP flows pass; the
// unsolicited, the strangers' and the TCP segments far outside the window
// do not.

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "sys/ilist.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"

namespace {

constexpr uint8_t kInside[4] = {198, 51, 100, 10}, kOutside[4] = {203, 0, 113, 7}, kStranger[4] = {203, 0, 113, 99};

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
uint32_t sum16(const uint8_t* p, int n, uint32_t s) {
    for (int i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An IPv4 packet of `proto` with `l4len` bytes of layer 4 already at b + 20;
// fills the IP header and the layer-4 checksum.
int finish(uint8_t* b, uint8_t proto, const uint8_t* src, const uint8_t* dst, int l4len) {
    const int len = 20 + l4len;
    memset(b, 0, 20);
    b[0] = 0x45;
    put16(b + 2, static_cast<uint32_t>(len));
    b[8] = 64;
    b[9] = proto;
    memcpy(b + 12, src, 4);
    memcpy(b + 16, dst, 4);
    put16(b + 10, fold(sum16(b, 20, 0)));
    uint8_t* l4 = b + 20;
    const int at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
    put16(l4 + at, 0);
    uint32_t s = proto == 1 ? 0 : sum16(b + 12, 8, 0) + proto + static_cast<uint32_t>(l4len);
    put16(l4 + at, fold(sum16(l4, l4len, s)));
    return len;
}

int tcp(uint8_t* b, const uint8_t* src, const uint8_t* dst, uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack,
        uint8_t flags) {
    uint8_t* t = b + 20;
    memset(t, 0, 20);
    put16(t, sp);
    put16(t + 2, dp);
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t + 14, 16384);
    return finish(b, 6, src, dst, 20);
}

int udp(uint8_t* b, const uint8_t* src, const uint8_t* dst, uint16_t sp, uint16_t dp) {
    uint8_t* u = b + 20;
    memset(u, 0, 12);
    put16(u, sp);
    put16(u + 2, dp);
    put16(u + 4, 12);
    return finish(b, 17, src, dst, 12);
}

int icmp(uint8_t* b, const uint8_t* src, const uint8_t* dst, uint8_t type, uint16_t id) {
    uint8_t* c = b + 20;
    memset(c, 0, 16);
    c[0] = type;
    put16(c + 4, id);
    put16(c + 6, 1);
    return finish(b, 1, src, dst, 16);
}

// 0 when the filter lets the packet go on.
int through(ipf_main_soft* softc, const uint8_t* bytes, int len, int out) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return -1;
    memcpy(mtod(m, void*), bytes, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.pktlen = len;
    struct mbuf* mp = m;
    const int rc = ipf_check(softc, mtod(m, void*), 20, nullptr, out, &mp);
    if (mp != nullptr) m_freem(mp);
    return rc == 0 && mp != nullptr ? 0 : 1;
}

ipf_rule* any_rule(uint32_t flags) {
    ipf_rule* fr = ipf_rule_alloc(0);
    if (fr == nullptr) return nullptr;
    ipf_mutex_init(&fr->fr_lock);
    fr->fr_ref = 1;
    fr->fr_flags = flags | FR_QUICK | FR_COPIED;
    fr->fr_size = IPF_RULE_WIRE_BASE;
    return fr;
}

}  // namespace

KTEST(filter_state_board, keep_state_lets_replies_in_and_nothing_else) {
    mbuf_test_setup();
    static ipf_main_soft storage;
    ipf_main_soft* softc = ipf_create_all(&storage);
    KT_ASSERT_TRUE(softc != nullptr);
    KT_ASSERT_EQ(ipf_init_all(softc), 0);
    softc->running = 1;
    ipf_rule* out = any_rule(FR_PASS | FR_KEEPSTATE | FR_OUTQUE);
    ipf_rule* in = any_rule(FR_BLOCK | FR_INQUE);
    KT_ASSERT_TRUE(out != nullptr && in != nullptr);
    ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext>(softc->rules[1][softc->active]).insert_head(out);
    ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext>(softc->rules[0][softc->active]).insert_head(in);
    ipf_state_soft* softs = ipf_state_softc(softc);

    alignas(4) static uint8_t b[64];
    // TCP: the handshake and data both ways, then what must not pass.
    KT_EXPECT_EQ(through(softc, b, tcp(b, kInside, kOutside, 40000, 80, 1000, 0, TH_SYN), 1), 0);
    KT_EXPECT_EQ(through(softc, b, tcp(b, kOutside, kInside, 80, 40000, 7000, 1001, TH_SYN | TH_ACK), 0), 0);
    KT_EXPECT_EQ(through(softc, b, tcp(b, kInside, kOutside, 40000, 80, 1001, 7001, TH_ACK), 1), 0);
    KT_EXPECT_EQ(through(softc, b, tcp(b, kOutside, kInside, 80, 40000, 7001, 1001, TH_ACK), 0), 0);
    const uint32_t oow = softs->ipf_state_stats.iss_tcp_oow;
    KT_EXPECT_EQ(through(softc, b, tcp(b, kOutside, kInside, 80, 40000, 7001 + 0x40000000u, 1001, TH_ACK), 0), 1);
    KT_EXPECT_EQ(softs->ipf_state_stats.iss_tcp_oow, oow + 1);
    KT_EXPECT_EQ(through(softc, b, tcp(b, kStranger, kInside, 80, 40000, 7001, 1001, TH_ACK), 0), 1);
    KT_EXPECT_EQ(through(softc, b, tcp(b, kOutside, kInside, 81, 40001, 9000, 0, TH_SYN), 0), 1);
    // UDP: the answer passes, another port of the same server does not.
    KT_EXPECT_EQ(through(softc, b, udp(b, kInside, kOutside, 5353, 53), 1), 0);
    KT_EXPECT_EQ(through(softc, b, udp(b, kOutside, kInside, 53, 5353), 0), 0);
    KT_EXPECT_EQ(through(softc, b, udp(b, kOutside, kInside, 54, 5353), 0), 1);
    // ICMP: the echo reply of our request, not another identifier's.
    KT_EXPECT_EQ(through(softc, b, icmp(b, kInside, kOutside, 8, 0x1234), 1), 0);
    KT_EXPECT_EQ(through(softc, b, icmp(b, kOutside, kInside, 0, 0x1234), 0), 0);
    KT_EXPECT_EQ(through(softc, b, icmp(b, kOutside, kInside, 0, 0x4321), 0), 1);
    KT_EXPECT_EQ(softs->ipf_state_stats.iss_active, 3u);
    KT_EXPECT_EQ(softs->ipf_state_stats.iss_hits, 5u);

    // The entry in its 624-byte record form, on the board's own layout.
    ipf_state_entry_wire w;
    ipf_state_to_wire(softs->ipf_state_list, &w, nullptr);
    KT_EXPECT_EQ(w.is_p, 1);
    KT_EXPECT_EQ(w.is_next, 0u);
    KT_EXPECT_EQ(static_cast<uint32_t>(sizeof(ipf_state_entry)), 624u);

    (void)ipf_flush(softc, IPL_LOGIPF, FR_INQUE | FR_OUTQUE);
    softc->running = -1;
    KT_EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
}
