// Instruction cost of a cluster packet's life: m_gethdr, m_clget and
// m_freem, profiled by name by tools/bench-kernel.sh.

#include "kern/tests/ktest_thread.h"
#include "net/tests/mbuf_setup.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"

extern "C" {

__attribute__((noinline)) struct mbuf* bench_mbuf_gethdr_clget_freem(void) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m_clget(m, MBUF_NOWAIT);
    m_freem(m);
    return m;
}
}

// The same mbuf comes back each round: both objects went back to the
// per-CPU caches they came from.
KTEST(bench, mbuf_gethdr_clget_freem) {
    mbuf_test_setup();  // as the runner's thread: kern.mbuf is made through kcopy, which needs its pcb
    ktest_fresh_thread t;
    struct mbuf* first = bench_mbuf_gethdr_clget_freem();
    KT_ASSERT_TRUE(first != nullptr);
    bool same = true;
    for (int i = 1; i < 256; ++i) same &= bench_mbuf_gethdr_clget_freem() == first;
    KT_EXPECT_TRUE(same);
}
