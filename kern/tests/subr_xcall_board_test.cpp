// Cross-calls and work queues on the board's threads and soft interrupts:
// the CPU brought up as `main` will (kern/tests/ktest_cpu.h).

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/workqueue.h"
#include "sys/xcall.h"

namespace {

// Callbacks note in file-scope variables where and how they ran, and the tests read those notes
// once the call is known to have finished. Low-priority calls finish through xc_wait,
// high-priority ones as the level drops, and work items through workqueue_destroy. The notes
// outlive a test, so each test resets its counters before asking for anything.
struct xc_seen {
    int calls;
    struct lwp* l;
    int spl;
    void* arg;
};
xc_seen seen;

void xc_note(void* a1, void*) {
    seen.calls++;
    seen.l = curlwp;
    seen.spl = curcpu()->ci_cpl;
    seen.arg = a1;
}

// Accepts null because seen.l is still null when the callback never ran; the check then fails
// instead of crashing.
bool named(const struct lwp* l, const char* name) {
    return l != nullptr && l->l_name != nullptr && libkern::strcmp(l->l_name, name) == 0;
}

}  // namespace

KTEST(xcall, low_priority_runs_in_the_cpu_thread) {
    ktest_cpu::fixture f;
    seen = {};
    int a;
    uint64_t t = xc_unicast(0, xc_note, &a, nullptr, curcpu());
    xc_wait(t);  // sleeps until xcall/0 ran it
    KT_EXPECT_EQ(seen.calls, 1);
    KT_EXPECT_EQ(seen.arg, (void*)&a);
    KT_EXPECT_TRUE(named(seen.l, "xcall/0"));
    // No CPU marked running: a broadcast asks nobody and is done at once.
    curcpu()->ci_schedstate.spc_flags &= ~SPCF_RUNNING;
    uint64_t t2 = xc_broadcast(0, xc_note, nullptr, nullptr);
    curcpu()->ci_schedstate.spc_flags |= SPCF_RUNNING;
    KT_EXPECT_EQ(t2, t);
    xc_wait(t2);
    KT_EXPECT_EQ(seen.calls, 1);
}

KTEST(xcall, high_priority_runs_from_the_serial_soft_interrupt) {
    ktest_cpu::fixture f;
    seen = {};
    int a;
    // Raising the level first keeps the soft interrupt pending, so the state between request and
    // run can be observed.
    int s = splsoftserial();
    uint64_t t = xc_broadcast(XC_HIGHPRI, xc_note, &a, nullptr);
    KT_EXPECT_EQ(seen.calls, 0);  // held back by the level
    KT_EXPECT_NE(t & XC_HIGHPRI_TICKET, (uint64_t)0);
    // Lowering the level runs the pending soft interrupt before splx returns, hence the count of 1
    // without a wait.
    splx(s);
    KT_EXPECT_EQ(seen.calls, 1);
    KT_EXPECT_EQ(seen.spl, SPL_SOFTSERIAL);
    KT_EXPECT_TRUE(named(seen.l, "softser/0"));
    xc_wait(t);
}

namespace {

struct wq_job {
    struct work wk;
    int id;
};
int wq_order[4];
int wq_n;
bool wq_in_worker = true;

void wq_run(struct work* wk, void*) {
    // The cast relies on wk being the first member. Extra runs are still counted but not stored,
    // so they cannot write past the array.
    if (wq_n < 4) wq_order[wq_n] = reinterpret_cast<wq_job*>(wk)->id;
    wq_n++;
    if (!named(curlwp, "ktwq")) wq_in_worker = false;
}

}  // namespace

KTEST(workqueue, items_run_in_order_and_destroy_waits_for_them) {
    ktest_cpu::fixture f;
    struct workqueue* wq = nullptr;
    KT_ASSERT_EQ(workqueue_create(&wq, "ktwq", wq_run, nullptr, 100, SPL_VM, WQ_MPSAFE), 0);
    wq_job a{{}, 1}, b{{}, 2};
    wq_n = 0;
    workqueue_enqueue(wq, &a.wk, nullptr);
    workqueue_enqueue(wq, &b.wk, nullptr);
    KT_EXPECT_EQ(wq_n, 0);
    // Serves as the wait. The items live on this stack, so they must stay in place until it
    // returns.
    workqueue_destroy(wq);
    KT_EXPECT_EQ(wq_n, 2);
    KT_EXPECT_EQ(wq_order[0], 1);
    KT_EXPECT_EQ(wq_order[1], 2);
    KT_EXPECT_TRUE(wq_in_worker);
}
