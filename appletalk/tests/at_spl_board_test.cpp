// Node acquisition sleeps with network interrupts blocked while its probes
// go out.  The blocked level belongs to the sleeping thread: meanwhile the
// others run at their own level and take network soft interrupts (AARP
// input reaches the wake-up that way), and the sleeper wakes at the level
// it slept at.

#include <machine/intr.h>

#include "kern/tests/ktest_cpu.h"
#include "sys/intr.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {

struct seen {
    volatile bool asleep;
    volatile bool done;
    volatile bool soft_ran;
    int before;
    int after;
    int soft_level;
};
seen s;
int chan;

void net_sleeper(void*) {
    const int old = splnet();
    s.before = curcpu()->ci_cpl;
    s.asleep = true;
    (void)tsleep(&chan, 0, "at_ifinit", 0);
    s.after = curcpu()->ci_cpl;
    splx(old);
    s.done = true;
    kthread_exit(0);
}

void soft_net(void*) {
    s.soft_level = curcpu()->ci_cpl;
    s.soft_ran = true;
}

}  // namespace

KTEST(atalk_spl, sleeping_at_the_network_level_is_per_thread) {
    ktest_cpu::fixture cf;
    s = {};
    void* sih = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, soft_net, nullptr);
    KT_ASSERT_TRUE(sih != nullptr);
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(100, KTHREAD_MPSAFE, nullptr, net_sleeper, nullptr, &l, "atspl"), 0);
    KT_ASSERT_TRUE(ktest_cpu::yield_until(s.asleep));
    KT_EXPECT_EQ(l->l_stat, LSSLEEP);
    KT_EXPECT_EQ(s.before, SPL_VM);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    softint_schedule(sih);
    KT_EXPECT_TRUE(ktest_cpu::yield_until(s.soft_ran));
    KT_EXPECT_FALSE(s.done);
    KT_EXPECT_LT(s.soft_level, SPL_VM);
    wakeup(&chan);
    KT_ASSERT_TRUE(ktest_cpu::yield_until(s.done));
    KT_EXPECT_EQ(s.after, SPL_VM);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    softint_disestablish(sih);
}
