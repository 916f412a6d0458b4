// The mbuf layer on the board, with its caches: the pools give back what
// they hand out, a cluster chain survives a copy, a split and a rejoin
// byte for byte, a shared cluster outlives its owner, and the objects
// carry their physical addresses.

#include <machine/pmap.h>

#include "kern/tests/ktest_thread.h"
#include "lib/libkern/libkern.h"
#include "net/tests/mbuf_setup.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/pool.h"

namespace {

unsigned outstanding(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

bool same_bytes(struct mbuf* m, const unsigned char* want, int len) {
    int at = 0;
    for (; m != nullptr; m = m->m_next) {
        if (at + m->m_len > len || memcmp(m->m_data, want + at, static_cast<size_t>(m->m_len)) != 0) return false;
        at += m->m_len;
    }
    return at == len;
}

unsigned char g_bytes[5000];

}  // namespace

KTEST(mbuf, pools_and_a_chain_round_trip) {
    mbuf_test_setup();  // as the runner's thread: kern.mbuf is made through kcopy, which needs its pcb
    ktest_fresh_thread t;
    const unsigned mb0 = outstanding(mb_cache), mcl0 = outstanding(mcl_cache);
    for (int i = 0; i < 5000; ++i) g_bytes[i] = static_cast<unsigned char>(i * 7 + 3);

    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    KT_ASSERT_TRUE(m != nullptr);
    KT_EXPECT_NE(m->m_paddr, 0u);
    paddr_t pa = 0;
    KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), reinterpret_cast<vaddr_t>(m), &pa));
    KT_EXPECT_EQ(m->m_paddr, static_cast<uint32_t>(pa));
    m_copyback(m, 0, 5000, g_bytes);  // grows with clusters
    KT_EXPECT_EQ(m->m_pkthdr.pktlen, 5000);
    KT_EXPECT_TRUE(same_bytes(m, g_bytes, 5000));
    KT_EXPECT_GT(outstanding(mcl_cache), mcl0);

    struct mbuf* c = m_copym(m, 0, M_COPYALL, MBUF_WAIT);  // shares the clusters
    KT_ASSERT_TRUE(c != nullptr);
    struct mbuf* tail = m_split(c, 3000, MBUF_WAIT);
    KT_ASSERT_TRUE(tail != nullptr);
    KT_EXPECT_EQ(c->m_pkthdr.pktlen, 3000);
    KT_EXPECT_EQ(tail->m_pkthdr.pktlen, 2000);
    KT_EXPECT_TRUE(same_bytes(tail, g_bytes + 3000, 2000));
    m_freem(m);  // the owners go first; the copies keep the clusters
    unsigned char zero[100] = {};
    c = m_copyback_cow(c, 1000, 100, zero, MBUF_WAIT);
    KT_ASSERT_TRUE(c != nullptr);
    tail->m_flags &= ~M_PKTHDR;  // the rejoined packet has one header
    m_cat(c, tail);
    c->m_pkthdr.pktlen = 5000;
    static unsigned char want[5000];
    memcpy(want, g_bytes, 5000);
    memset(want + 1000, 0, 100);
    KT_EXPECT_TRUE(same_bytes(c, want, 5000));
    struct mbuf* d = m_defrag(c, MBUF_WAIT);
    KT_ASSERT_TRUE(d != nullptr);
    KT_EXPECT_TRUE(same_bytes(d, want, 5000));
    m_freem(d);

    KT_EXPECT_EQ(outstanding(mb_cache), mb0);
    KT_EXPECT_EQ(outstanding(mcl_cache), mcl0);
}

KTEST(mbuf, the_cluster_limit_holds_and_fails_without_sleeping) {
    mbuf_test_setup();  // as the runner's thread: kern.mbuf is made through kcopy, which needs its pcb
    ktest_fresh_thread t;
    KT_EXPECT_TRUE(nmbclusters >= 1024 && nmbclusters <= 16384);
    KT_EXPECT_LE(nmbclusters, nmbclusters_limit());
    const unsigned mcl0 = outstanding(mcl_cache);
    // Take every cluster there is; the next one fails, also when waiting
    // is allowed (the request fails at the limit instead of sleeping).
    struct mbuf* all = nullptr;
    int got = 0;
    for (;;) {
        struct mbuf* m = m_getcl(MBUF_NOWAIT, MT_DATA, 0);
        if (m == nullptr) break;
        m->m_next = all;
        all = m;
        ++got;
    }
    KT_EXPECT_EQ(got + static_cast<int>(mcl0), nmbclusters);
    KT_EXPECT_TRUE(m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR) == nullptr);
    m_freem(all);
    KT_EXPECT_EQ(outstanding(mcl_cache), mcl0);
}
