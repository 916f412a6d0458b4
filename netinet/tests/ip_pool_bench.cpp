// Instruction cost of an address pool search: ipf_pool_search, as a rule
// calls it, of an IPv4 address in a pool of 1,000 prefixes (/16 to /32
// inside 10.0.0.0/8, a tenth of them exceptions), each search hitting
// one; tools/bench-kernel.sh profiles ipf_pool_search.
#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_pool.h"
#include "sys/ktest.h"

void* ipf_rx_zalloc(size_t size);
void ipf_rx_free(void* p, size_t size);

namespace {

// The first kRuns of these drawn addresses are searched for later, so kPrefixes must not be
// smaller than kRuns or part of addrs would stay unset.
constexpr int kPrefixes = 1000;
constexpr int kRuns = 256;

// Writes the bytes most significant first, so the result is in network order on any host:
// 0x0a000001 lies in memory as 0a 00 00 01.
uint32_t net32(uint32_t h) {
    const uint8_t b[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

// The lowest bit of this generator simply alternates between 0 and 1, so the shift drops it. A
// fixed seed gives the same pool on each run.
uint32_t next_random(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    return *s >> 1;
}

// A node as node add makes it (the request path copies from user space).
bool add_node(ipf_pool_softc* softp, ipf_pool* ipo, uint32_t addr, int bits, int info) {
    auto* x = static_cast<ipf_pool_node*>(ipf_rx_zalloc(sizeof(ipf_pool_node)));
    if (x == nullptr) return false;
    // Shifting a 32-bit value by 32 is undefined, so zero bits is taken apart; 16 bits give
    // 0xffff0000.
    const uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    x->ipn_addr.adf_len = x->ipn_mask.adf_len = IPF_KEY_LEN_INET;
    x->ipn_addr.adf_family = x->ipn_mask.adf_family = IPF_KEY_FAMILY_INET;
    x->ipn_addr.adf_addr[0] = net32(addr & mask);
    x->ipn_mask.adf_addr[0] = net32(mask);
    x->ipn_info = info;
    x->ipn_owner = ipo;
    if (ipf_rx_addroute(ipo->ipo_head, &x->ipn_addr, &x->ipn_mask, x->ipn_nodes) == nullptr) {
        ipf_rx_free(x, sizeof *x);
        return true;  // the same prefix drawn twice
    }
    x->ipn_ref = 1;
    // Takes the old tail before it moves on: ipn_pnext is the address of the pointer that leads to
    // this node.
    x->ipn_pnext = ipo->ipo_tail;
    *ipo->ipo_tail = x;
    ipo->ipo_tail = &x->ipn_next;
    softp->ipls_nodes++;
    return true;
}

}  // namespace

KTEST(bench, pool_search_1000) {
    static ipf_main_soft storage;
    ipf_main_soft* softc = ipf_create_all(&storage);
    KT_ASSERT_TRUE(softc != nullptr);
    KT_ASSERT_EQ(ipf_init_all(softc), 0);
    auto* softp = static_cast<ipf_pool_softc*>(ipf_lookup_backend_soft(softc, IPLT_POOL));
    KT_ASSERT_TRUE(softp != nullptr);
    ipf_lookup_op op{};
    op.iplo_type = IPLT_POOL;
    memcpy(op.iplo_name, "bench", 6);
    KT_ASSERT_EQ(ipf_pool_table_add(softc, softp, &op), 0);
    auto* ipo = static_cast<ipf_pool*>(ipf_pool_find(softp, 0, "bench"));
    KT_ASSERT_TRUE(ipo != nullptr);
    uint32_t seed = 1;
    uint32_t addrs[kRuns];
    for (int i = 0; i < kPrefixes; i++) {
        const uint32_t a = 0x0a000000u | (next_random(&seed) & 0x00ffffffu);
        // The remainder is 0 to 16, so the prefix length is 16 to 32.
        const int bits = 16 + static_cast<int>(next_random(&seed) % 17);
        KT_ASSERT_TRUE(add_node(softp, ipo, a, bits, i % 10 == 0));
        if (i < kRuns) addrs[i] = a;
    }
    int found = 0;
    for (int i = 0; i < kRuns; i++) {
        const uint32_t a = net32(addrs[i]);
        // Only a negative result is a miss; an address that falls under an exception still counts
        // as found.
        found += ipf_pool_search(softc, ipo, 4, const_cast<uint32_t*>(&a), 60) >= 0;
    }
    KT_EXPECT_EQ(found, kRuns);
    KT_EXPECT_EQ(ipo->ipo_hits, static_cast<uint32_t>(kRuns));
    KT_EXPECT_EQ(ipf_pool_table_del(softc, softp, &op), 0);
    KT_EXPECT_EQ(softp->ipls_nodes, 0u);
    softc->running = -1;
    KT_EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
}
