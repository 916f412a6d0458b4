// The LWP system calls on a process of the test's own: park and unpark
// with real sleeping threads, wakeup, unpark-all's limits and buffers,
// names and the control-block features.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/kern_lwp_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs_lwp.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

const void* const kHint = reinterpret_cast<const void*>(0x5000);
const void* const kOtherHint = reinterpret_cast<const void*>(0x7000);

// A thread of the test process that parks once on its hint and keeps the
// answer.
struct parker {
    const void* hint = kHint;
    int timeout_ticks = 0;  // 0: none
    bool again = false;     // parks a second time, with a short time-out
    int result = -1;
    int result2 = -1;
    bool done = false;
};

void park_once(void* arg) {
    auto* pk = static_cast<parker*>(arg);
    struct timespec ts = {0, 0};
    struct timespec* tsp = nullptr;
    if (pk->timeout_ticks != 0) {
        ts.tv_nsec = static_cast<long>(pk->timeout_ticks) * (1000000000L / hz);
        tsp = &ts;
    }
    pk->result = lwp_park(CLOCK_MONOTONIC, 0, tsp, pk->hint);
    if (pk->again) {
        struct timespec shortly = {0, 2 * (1000000000L / hz)};
        pk->result2 = lwp_park(CLOCK_MONOTONIC, 0, &shortly, pk->hint);
    }
    pk->done = true;
}

void sleep_uninterruptibly(void*) { (void)kpause("nosig", false, 5, nullptr); }

// lwp0 and the threads a test starts are the LWPs of process p; the
// calls act on curlwp's process.
class lwp_calls : public ::testing::Test {
protected:
    struct proc p{};
    struct proc* saved_proc = nullptr;

    void SetUp() override {
        lwp_sys_init();
        kauth_test::scopes_up();
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        cv_init(&p.p_lwpcv, "lwpwait");
        p.p_stat = SACTIVE;
        saved_proc = lwp0.l_proc;
        join(&lwp0);
    }
    void TearDown() override {
        host::run_all();
        for (struct lwp* l = p.p_lwps; l != nullptr; l = l->l_sibling.le_next) l->l_proc = &proc0;
        lwp0.l_proc = saved_proc;
        lwp0.l_flag &= ~(LW_CANCELLED | LW_UNPARKED);
        if (lwp0.l_name != nullptr) {
            kmem_free(lwp0.l_name, LWP_NAME_MAX);
            lwp0.l_name = nullptr;
        }
        cv_destroy(&p.p_lwpcv);
        mutex_obj_free(p.p_lock);
    }

    void join(struct lwp* l) {
        l->l_proc = &p;
        mutex_enter(p.p_lock);
        lwp_assign_lid(&p, l);
        p.p_nlwps++;
        p.p_nrlwps++;
        mutex_exit(p.p_lock);
    }
    // A thread of p, made runnable.
    struct lwp* start(void (*fn)(void*), void* arg) {
        struct lwp* l = host::thread_create("lwp", fn, arg, MAXPRI_USER);
        join(l);
        kmutex_t* rq = l->l_cpu->ci_schedstate.spc_mutex;
        mutex_spin_enter(rq);
        l->l_mutex = rq;
        l->l_stat = LSRUN;
        sched_enqueue(l, false);
        mutex_spin_exit(rq);
        return l;
    }
    // A thread parked on pk's hint (it has run up to its sleep).
    struct lwp* parked(parker* pk) {
        struct lwp* l = start(park_once, pk);
        host::run_ready();
        EXPECT_FALSE(pk->done);
        EXPECT_EQ(l->l_stat, LSSLEEP);
        return l;
    }

    int wakeup(int32_t lid) {
        struct sys__lwp_wakeup_args ua = {};
        SCARG(&ua, target) = lid;
        register_t rv[2] = {};
        return sys__lwp_wakeup(curlwp, &ua, rv);
    }
    int unpark_all(const int32_t* ids, size_t n, register_t* rv) {
        struct sys__lwp_unpark_all_args ua = {};
        SCARG(&ua, targets) = ids;
        SCARG(&ua, ntargets) = n;
        SCARG(&ua, hint) = kHint;
        return sys__lwp_unpark_all(curlwp, &ua, rv);
    }
};

// An unpark that comes first makes the next park return at once, and only
// that one: the park after it sleeps until its time-out.
TEST_F(lwp_calls, unpark_before_park_returns_ealready_once) {
    EXPECT_EQ(lwp_unpark(curlwp->l_lid, kHint), 0);
    EXPECT_EQ(lwp_park(CLOCK_MONOTONIC, 0, nullptr, kHint), EALREADY);
    struct timespec ts = {0, 20000000};
    EXPECT_EQ(lwp_park(CLOCK_MONOTONIC, 0, &ts, kHint), ETIMEDOUT);
}

TEST_F(lwp_calls, unpark_wakes_a_parked_lwp_under_its_hint_or_another) {
    for (const void* hint : {kHint, kOtherHint}) {
        parker pk;
        pk.hint = hint;
        struct lwp* l = parked(&pk);
        EXPECT_EQ(lwp_unpark(l->l_lid, kHint), 0);
        host::run_ready();
        EXPECT_TRUE(pk.done);
        EXPECT_EQ(pk.result, 0);
    }
    EXPECT_EQ(lwp_unpark(99, kHint), ESRCH);
}

// Wakeup interrupts an interruptible sleep, refuses a sleep that is not,
// and marks a running LWP so that its next park returns at once.
TEST_F(lwp_calls, wakeup_by_the_target_state) {
    parker pk;
    struct lwp* l = parked(&pk);
    EXPECT_EQ(wakeup(l->l_lid), 0);
    host::run_ready();
    EXPECT_TRUE(pk.done);
    EXPECT_EQ(pk.result, EINTR);

    struct lwp* s = start(sleep_uninterruptibly, nullptr);
    host::run_ready();
    ASSERT_EQ(s->l_stat, LSSLEEP);
    EXPECT_EQ(wakeup(s->l_lid), EBUSY);

    EXPECT_EQ(wakeup(curlwp->l_lid), ENODEV);  // running
    EXPECT_EQ(lwp_park(CLOCK_MONOTONIC, 0, nullptr, kHint), EALREADY);

    EXPECT_EQ(wakeup(99), ESRCH);
}

// The wakeup that interrupted a park is used up by it: the LWP's next park
// sleeps again.
TEST_F(lwp_calls, wakeup_that_interrupted_a_park_is_not_seen_again) {
    parker pk;
    pk.again = true;
    struct lwp* l = parked(&pk);
    EXPECT_EQ(wakeup(l->l_lid), 0);
    host::run_all();
    ASSERT_TRUE(pk.done);
    EXPECT_EQ(pk.result, EINTR);
    EXPECT_EQ(pk.result2, ETIMEDOUT);
}

TEST_F(lwp_calls, unpark_all_limits) {
    register_t rv[2] = {};
    EXPECT_EQ(unpark_all(nullptr, 5, rv), 0);
    EXPECT_EQ(rv[0], 1024);
    std::vector<int32_t> ids(1025, 77);
    EXPECT_EQ(unpark_all(ids.data(), 0, rv), EINVAL);
    EXPECT_EQ(unpark_all(ids.data(), 1025, rv), EINVAL);
    EXPECT_EQ(unpark_all(ids.data(), 1024, rv), 0);  // ids of no LWP are skipped
    EXPECT_EQ(unpark_all(reinterpret_cast<const int32_t*>(16), 3, rv), EFAULT);
}

// Every id of a request is handled, past the stack buffer's 32 as well:
// parked LWPs at both ends of 33 ids, the rest naming nobody, and one
// parked under another hint.
TEST_F(lwp_calls, unpark_all_reaches_every_id_of_a_long_request) {
    parker head, tail, other;
    other.hint = kOtherHint;
    struct lwp* lh = parked(&head);
    struct lwp* lt = parked(&tail);
    struct lwp* lo = parked(&other);
    std::vector<int32_t> ids(33, 500);
    ids[0] = lh->l_lid;
    ids[16] = lo->l_lid;
    ids[32] = lt->l_lid;
    register_t rv[2] = {};
    EXPECT_EQ(unpark_all(ids.data(), ids.size(), rv), 0);
    host::run_ready();
    for (const parker* pk : {&head, &tail, &other}) {
        EXPECT_TRUE(pk->done);
        EXPECT_EQ(pk->result, 0);
    }
}

TEST_F(lwp_calls, names_are_cut_at_15_characters) {
    char buf[32];
    struct sys__lwp_getname_args ga = {};
    SCARG(&ga, target) = 0;
    SCARG(&ga, name) = buf;
    SCARG(&ga, len) = sizeof buf;
    register_t rv[2] = {};
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sys__lwp_getname(curlwp, &ga, rv), 0);
    EXPECT_EQ(std::string(buf), "");  // unnamed

    const struct {
        const char* set;
        const char* read;
    } cases[] = {
        {"worker", "worker"},
        {"abcdefghijklmno", "abcdefghijklmno"},       // 15: kept
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},  // 20: cut
        {"", ""},
    };
    for (const auto& c : cases) {
        struct sys__lwp_setname_args sa = {};
        SCARG(&sa, target) = 0;
        SCARG(&sa, name) = c.set;
        EXPECT_EQ(sys__lwp_setname(curlwp, &sa, rv), 0) << c.set;
        SCARG(&ga, target) = curlwp->l_lid;
        EXPECT_EQ(sys__lwp_getname(curlwp, &ga, rv), 0) << c.set;
        EXPECT_EQ(std::string(buf), c.read);
    }

    struct sys__lwp_setname_args sa = {};
    SCARG(&sa, target) = 99;
    SCARG(&sa, name) = "x";
    EXPECT_EQ(sys__lwp_setname(curlwp, &sa, rv), ESRCH);
    SCARG(&ga, target) = 99;
    EXPECT_EQ(sys__lwp_getname(curlwp, &ga, rv), ESRCH);
}

TEST_F(lwp_calls, ctl_refuses_unknown_features) {
    void* block = nullptr;
    register_t rv[2] = {};
    for (int features : {0x4, 0x5, 0x100}) {
        struct sys__lwp_ctl_args ua = {};
        SCARG(&ua, features) = features;
        SCARG(&ua, address) = &block;
        EXPECT_EQ(sys__lwp_ctl(curlwp, &ua, rv), ENODEV) << features;
    }
    EXPECT_EQ(block, nullptr);
}

TEST_F(lwp_calls, suspending_the_only_running_lwp_is_a_deadlock) {
    struct sys__lwp_suspend_args ua = {};
    SCARG(&ua, target) = curlwp->l_lid;
    register_t rv[2] = {};
    EXPECT_EQ(sys__lwp_suspend(curlwp, &ua, rv), EDEADLK);
    EXPECT_EQ(curlwp->l_flag & LW_WSUSPEND, 0);
    SCARG(&ua, target) = 99;
    EXPECT_EQ(sys__lwp_suspend(curlwp, &ua, rv), ESRCH);
}

}  // namespace
