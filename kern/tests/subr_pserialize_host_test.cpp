// Passive serialization on the host's threads: a writer's request passes
// two switch points of the one CPU, and nothing is waited for in a panic.

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/kcpuset.h"
#include "sys/lwp.h"
#include "sys/pserialize.h"
#include "sys/systm.h"
#include "sys/xcall.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace {

class Pserialize : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kc_initialised) kcpuset_sysinit();
        host::softints_enable(/*deferred=*/false);
        xc_init_cpu(curcpu());
        pserialize_init();
        psz = pserialize_create();
    }
    void TearDown() override { pserialize_destroy(psz); }
    pserialize_t psz = nullptr;
};

struct writer {
    pserialize_t psz;
    bool done = false;
};

void perform(void* arg) {
    auto* w = static_cast<writer*>(arg);
    pserialize_perform(w->psz);
    w->done = true;
}

TEST_F(Pserialize, CompletesAtTheSecondSwitchPointAfterQueuing) {
    writer w{psz};
    // The writer queues its request and sleeps a tick; lwp0 resuming from
    // its yield is the first switch point.
    struct lwp* wl = host::thread_start("writer", perform, &w, 100);
    host::run_ready();
    ASSERT_FALSE(w.done);
    EXPECT_EQ(psz->psz_owner, wl);
    EXPECT_FALSE(kcpuset_iszero(psz->psz_target)) << "released after one switch point";
    pserialize_switchpoint();  // the second
    EXPECT_TRUE(kcpuset_iszero(psz->psz_target));
    EXPECT_FALSE(w.done);  // still asleep for its tick
    host::clock_advance(1);
    host::run_ready();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(psz->psz_owner, nullptr);
}

TEST_F(Pserialize, SwitchPointsWithoutRequestsChangeNothing) {
    pserialize_switchpoint();
    EXPECT_TRUE(kcpuset_iszero(psz->psz_target));
    EXPECT_TRUE(kcpuset_iszero(psz->psz_pass));
}

TEST_F(Pserialize, ReturnsAtOnceDuringAPanic) {
    const char* saved = panicstr;
    panicstr = "test panic";
    int ticks = hardclock_ticks;
    uint64_t ncsw = curlwp->l_ncsw;
    pserialize_perform(psz);
    panicstr = saved;
    EXPECT_EQ(hardclock_ticks, ticks);
    EXPECT_EQ(curlwp->l_ncsw, ncsw);
    EXPECT_EQ(psz->psz_owner, nullptr);
    EXPECT_TRUE(kcpuset_iszero(psz->psz_target));  // never queued
}

TEST_F(Pserialize, NestedReadSectionsRestoreTheOuterLevelLast) {
    ASSERT_EQ(curcpu()->ci_cpl, SPL_NONE);
    int outer = pserialize_read_enter();
    EXPECT_EQ(curcpu()->ci_cpl, SPL_SOFTSERIAL);
    int inner = pserialize_read_enter();
    pserialize_read_exit(inner);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_SOFTSERIAL);
    pserialize_read_exit(outer);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

}  // namespace
