// Instruction cost of the filter's per-packet check: one 60-byte UDP
// datagram coming in (20-byte IPv4 header, 8-byte UDP header, 32 data
// bytes, UDP checksum 0) through ipf_check on a whole filter instance
// (every module created and initialised, no NAT rule, no state), against
// a list of type-1 rules of which only the last matches: 100 rules
// (bench_ipf_check_100) and 10 rules (bench_ipf_check_10), which
// tools/bench-kernel.sh profiles by name.

#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "sys/ilist.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

// Builds a rule list and one datagram, sends the datagram through the filter kRuns times, and
// counts how often it passed and how often the last rule was hit. The test runs this twice on a
// single filter instance, with 100 rules and then 10, so run must leave the input list empty for
// the next call. Both counts have to equal kRuns for a run to succeed.
constexpr int kRuns = 256;

struct datagram {
    alignas(4) uint8_t bytes[60];
};

void build(datagram& d) {
    uint8_t* b = d.bytes;
    memset(b, 0, sizeof d.bytes);
    b[0] = 0x45;
    b[3] = sizeof d.bytes;
    b[8] = 64;
    b[9] = 17;
    const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {192, 0, 2, 2};
    memcpy(b + 12, src, 4);
    memcpy(b + 16, dst, 4);
    uint32_t s = 0;
    // The checksum bytes 10 and 11 are still zero here, as the sum requires. The words add up to
    // 0x20950, which folds to 0x0952; the complement 0xf6ad is stored as f6, ad.
    for (int i = 0; i < 20; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    b[10] = static_cast<uint8_t>(~s >> 8);
    b[11] = static_cast<uint8_t>(~s);
    uint8_t* u = b + 20;
    u[0] = 4000 >> 8;
    u[1] = 4000 & 0xff;
    u[3] = 53;
    // The UDP length covers its own header: 8 + 32 = 40.
    u[5] = 40;
}

// "pass in quick proto udp to port = <port>"
ipf_rule* udp_rule(uint32_t port) {
    ipf_rule* fr = ipf_rule_alloc(0);
    if (fr == nullptr)
        return nullptr;
    auto* m = static_cast<ipf_match*>(kern_malloc(sizeof(ipf_match), M_NONBLOCK | M_ZEROFILL));
    if (m == nullptr) {
        ipf_rule_free(fr);
        return nullptr;
    }
    // The mask keeps only the fourth byte, the protocol, so the other three bytes do not restrict
    // the match.
    const uint8_t v[4] = {0, 0, 0, 17}, mask[4] = {0, 0, 0, 0xff};
    memcpy(&m->fri_vtpw, v, 4);
    memcpy(&m->frm_vtpw, mask, 4);
    m->fri_tuc.tu_dst = {FR_EQUAL, port, 0};
    ipf_mutex_init(&fr->fr_lock);
    fr->fr_ref = 1;
    fr->fr_type = FR_T_IPF;
    fr->fr_flags = FR_PASS | FR_QUICK | FR_INQUE | FR_COPIED;
    fr->fr_family = AF_INET;
    fr->fr_data = m;
    fr->fr_dsize = sizeof(ipf_match);
    fr->fr_size = IPF_RULE_WIRE_BASE;
    return fr;
}

int run(ipf_main_soft* softc, int nrules, int (*check)(ipf_main_soft*, struct mbuf*)) {
    ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext> list(softc->rules[0][softc->active]);
    ipf_rule* last = nullptr;
    for (int i = 0; i < nrules; i++) {
        // With 100 rules the fillers take ports 2000 to 2098 and the last takes 53, the datagram's
        // destination port.
        ipf_rule* fr = udp_rule(i + 1 == nrules ? 53 : 2000 + static_cast<uint32_t>(i));
        if (fr == nullptr)
            return -1;
        if (last == nullptr)
            list.insert_head(fr);
        else
            list.insert_after(last, fr);
        last = fr;
    }
    datagram tmpl;
    build(tmpl);
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr)
        return -1;
    m->m_len = m->m_pkthdr.pktlen = sizeof tmpl.bytes;
    int passed = 0;
    for (int i = 0; i < kRuns; i++) {
        // One mbuf serves all the runs, so its bytes are restored before each check.
        memcpy(mtod(m, void*), tmpl.bytes, sizeof tmpl.bytes);
        passed += check(softc, m) == 0;
    }
    m_freem(m);
    // Read before the flush, which takes the rule off the list.
    int hits = static_cast<int>(last->fr_hits);
    (void)ipf_flush(softc, IPL_LOGIPF, FR_INQUE | FR_OUTQUE);
    return passed == kRuns ? hits : -1;
}

}  // namespace

extern "C" {

// Kept out of line so that the profile finds this rule count under its own symbol.
__attribute__((noinline)) int bench_ipf_check_100(ipf_main_soft* softc, struct mbuf* m) {
    struct mbuf* mp = m;
    return ipf_check(softc, mtod(m, void*), 20, nullptr, 0, &mp);
}

__attribute__((noinline)) int bench_ipf_check_10(ipf_main_soft* softc, struct mbuf* m) {
    struct mbuf* mp = m;
    return ipf_check(softc, mtod(m, void*), 20, nullptr, 0, &mp);
}

}  // extern "C"

KTEST(bench, ipf_check_last_rule) {
    mbuf_test_setup();
    static ipf_main_soft storage;
    ipf_main_soft* softc = ipf_create_all(&storage);
    KT_ASSERT_TRUE(softc != nullptr);
    KT_ASSERT_EQ(ipf_init_all(softc), 0);
    softc->running = 1;
    KT_EXPECT_EQ(run(softc, 100, bench_ipf_check_100), kRuns);
    KT_EXPECT_EQ(run(softc, 10, bench_ipf_check_10), kRuns);
    // Both runs add to the same incoming counter: 2 * 256 = 512.
    KT_EXPECT_EQ(softc->stats[0].st_pass, 2u * kRuns);
    softc->running = -1;
    KT_EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
}
