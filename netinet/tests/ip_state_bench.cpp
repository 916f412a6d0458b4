// Instruction cost of the per-packet check for a packet of a known flow:
// one established 60-byte TCP segment (20-byte IPv4 header, 20-byte TCP
// header, 20 data bytes) coming in through ipf_check on a whole filter
// instance and hitting its state entry (lookup, window check, queue move,
// counters), profiled by tools/bench-kernel.sh as bench_ipf_check_state.
// The entry is made by the connection's own handshake through an
// outbound keep-state rule.  The segments arrive on an interface that
// verifies TCP checksums on receive, so the filter's cost is measured
// and not the software checksum (the ipf_check bench's datagram carries
// no UDP checksum for the same reason).

#include "lib/libkern/libkern.h"
#include "net/if.h"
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

constexpr int kRuns = 256;
struct ifnet rx_if;  // offers receive checksum offload for TCP over IPv4
constexpr uint8_t kClient[4] = {10, 0, 0, 1}, kServer[4] = {10, 0, 1, 1};

uint32_t sum16(const uint8_t* p, int n, uint32_t s) {
    for (int i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    return s;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

// One segment with valid checksums; `data` payload bytes follow the header.
int segment(uint8_t* b, bool from_client, uint32_t seq, uint32_t ack, uint8_t flags, int data) {
    const int len = 40 + data;
    memset(b, 0, static_cast<size_t>(len));
    b[0] = 0x45;
    put16(b + 2, static_cast<uint32_t>(len));
    b[8] = 64;
    b[9] = 6;
    memcpy(b + 12, from_client ? kClient : kServer, 4);
    memcpy(b + 16, from_client ? kServer : kClient, 4);
    put16(b + 10, fold(sum16(b, 20, 0)));
    uint8_t* t = b + 20;
    put16(t, from_client ? 40000 : 80);
    put16(t + 2, from_client ? 80 : 40000);
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t + 14, 65535);
    for (int i = 0; i < data; i++) t[20 + i] = static_cast<uint8_t>(i);
    uint32_t s = sum16(b + 12, 8, 0) + 6 + static_cast<uint32_t>(len - 20);
    put16(t + 16, fold(sum16(t, len - 20, s)));
    return len;
}

int pass(ipf_main_soft* softc, const uint8_t* bytes, int len, int out) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return -1;
    memcpy(mtod(m, void*), bytes, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.pktlen = len;
    struct mbuf* mp = m;
    const int rc = ipf_check(softc, mtod(m, void*), 20, nullptr, out, &mp);
    if (mp != nullptr) m_freem(mp);
    return rc;
}

}  // namespace

extern "C" {

__attribute__((noinline)) int bench_ipf_check_state(ipf_main_soft* softc, struct mbuf* m) {
    struct mbuf* mp = m;
    return ipf_check(softc, mtod(m, void*), 20, &rx_if, 0, &mp);
}

}  // extern "C"

KTEST(bench, ipf_check_state) {
    mbuf_test_setup();
    static ipf_main_soft storage;
    ipf_main_soft* softc = ipf_create_all(&storage);
    KT_ASSERT_TRUE(softc != nullptr);
    KT_ASSERT_EQ(ipf_init_all(softc), 0);
    softc->running = 1;
    // "pass out quick keep state": a rule of no type matches every packet.
    ipf_rule* fr = ipf_rule_alloc(0);
    KT_ASSERT_TRUE(fr != nullptr);
    ipf_mutex_init(&fr->fr_lock);
    fr->fr_ref = 1;
    fr->fr_flags = FR_PASS | FR_QUICK | FR_KEEPSTATE | FR_OUTQUE | FR_COPIED;
    fr->fr_size = IPF_RULE_WIRE_BASE;
    ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext>(softc->rules[1][softc->active]).insert_head(fr);

    alignas(4) static uint8_t b[64];
    int len = segment(b, true, 1000, 0, TH_SYN, 0);
    KT_EXPECT_EQ(pass(softc, b, len, 1), 0);
    len = segment(b, false, 5000, 1001, TH_SYN | TH_ACK, 0);
    KT_EXPECT_EQ(pass(softc, b, len, 0), 0);
    len = segment(b, true, 1001, 5001, TH_ACK, 0);
    KT_EXPECT_EQ(pass(softc, b, len, 1), 0);
    ipf_state_soft* softs = ipf_state_softc(softc);
    KT_EXPECT_EQ(softs->ipf_state_stats.iss_active, 1u);

    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    KT_ASSERT_TRUE(m != nullptr);
    rx_if.if_csum_flags_rx = M_CSUM_TCPv4;
    const uint32_t hits = softs->ipf_state_stats.iss_hits;
    int passed = 0;
    for (int i = 0; i < kRuns; i++) {
        len = segment(b, false, 5001 + 20u * static_cast<uint32_t>(i), 1001, TH_ACK | TH_PUSH, 20);
        memcpy(mtod(m, void*), b, static_cast<size_t>(len));
        m->m_len = m->m_pkthdr.pktlen = len;
        m->m_pkthdr.csum_flags = M_CSUM_TCPv4;  // verified good by the interface
        passed += bench_ipf_check_state(softc, m) == 0;
    }
    m_freem(m);
    KT_EXPECT_EQ(passed, kRuns);
    KT_EXPECT_EQ(softs->ipf_state_stats.iss_hits - hits, static_cast<uint32_t>(kRuns));
    KT_EXPECT_EQ(softs->ipf_state_stats.iss_tcp_oow, 0u);

    (void)ipf_flush(softc, IPL_LOGIPF, FR_INQUE | FR_OUTQUE);
    softc->running = -1;
    KT_EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
}
