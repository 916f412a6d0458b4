// Scheduling parameters and affinity of the calling process's LWP: the
// kernel's stored priority against what the calls report, the requests
// that are refused, and what an unprivileged owner may change.

#include <gtest/gtest.h>

#include <stdint.h>

#include "kern/kern_lwp_internal.h"
#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kcpuset.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/pset.h"
#include "sys/sched.h"
#include "sys/syscallargs_sched.h"

#include <machine/cpu.h>

extern bool kc_initialised;

namespace {

// Root may change anything on the process scope, as a security model
// would let it.
int process_root_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

class sched_calls : public ::testing::Test {
protected:
    struct proc p{};
    struct proc* saved = nullptr;
    int saved_class = 0;
    pri_t saved_pri = 0;
    kauth_listener_t root = nullptr;

    static void SetUpTestSuite() {
        // Before the first test's thread set-up, as a suite's set-up runs.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        if (!kc_initialised) kcpuset_sysinit();
        static bool once;
        if (!once) sched_init();
        once = true;
    }
    void SetUp() override {
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        root = kauth_listen_scope(KAUTH_SCOPE_PROCESS, process_root_cb, nullptr);
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        p.p_cred = kauth_test::cred_of(kauth_test::kUser);
        p.p_stat = SACTIVE;
        saved = lwp0.l_proc;
        saved_class = lwp0.l_class;
        saved_pri = lwp0.l_priority;
        lwp0.l_proc = &p;
        mutex_enter(p.p_lock);
        lwp_assign_lid(&p, &lwp0);
        mutex_exit(p.p_lock);
        p.p_nlwps = p.p_nrlwps = 1;
    }
    void TearDown() override {
        lwp0.l_proc = saved;
        lwp0.l_class = saved_class;
        lwp0.l_priority = saved_pri;
        if (lwp0.l_affinity != nullptr) {
            kcpuset_unuse(lwp0.l_affinity, nullptr);
            lwp0.l_affinity = nullptr;
        }
        kauth_cred_free(p.p_cred);
        mutex_obj_free(p.p_lock);
        kauth_unlisten_scope(root);
    }
    int set(int policy, int pri, int32_t lid = 0) {
        struct sched_param_k sp = {pri};
        return do_sched_setparam(0, lid, policy, &sp);
    }
};

TEST_F(sched_calls, set_then_get_by_class) {
    kauth_test::acting_as as(kauth_test::kRoot);
    const struct {
        const char* what;
        int from_class;
        pri_t from_pri;
        int policy, pri;
        int error;
        int stored_class;
        pri_t stored;
        int read;
    } cases[] = {
        {"round-robin 10", SCHED_OTHER, 20, SCHED_RR, 10, 0, SCHED_RR, 138, 10},
        {"fifo 63", SCHED_OTHER, 20, SCHED_FIFO, 63, 0, SCHED_FIFO, 191, 63},
        {"time-sharing with a priority", SCHED_OTHER, 20, SCHED_OTHER, 5, EINVAL, SCHED_OTHER, 20, 20},
        {"kept class time-sharing, priority given", SCHED_OTHER, 20, SCHED_NONE, 5, EINVAL, SCHED_OTHER, 20, 20},
        {"priority 64", SCHED_OTHER, 20, SCHED_RR, 64, EINVAL, SCHED_OTHER, 20, 20},
        {"priority -2", SCHED_OTHER, 20, SCHED_RR, -2, EINVAL, SCHED_OTHER, 20, 20},
        {"class 3", SCHED_OTHER, 20, 3, 0, EINVAL, SCHED_OTHER, 20, 20},
        {"nothing asked", SCHED_RR, 140, SCHED_NONE, -1, 0, SCHED_RR, 140, 12},
        {"to real-time, priority kept", SCHED_OTHER, 20, SCHED_FIFO, -1, 0, SCHED_FIFO, 128, 0},
        {"to time-sharing, priority kept", SCHED_RR, 138, SCHED_OTHER, -1, 0, SCHED_OTHER, 10, 10},
        {"real-time to real-time", SCHED_RR, 150, SCHED_FIFO, -1, 0, SCHED_FIFO, 150, 22},
    };
    for (const auto& c : cases) {
        lwp0.l_class = c.from_class;
        lwp0.l_priority = c.from_pri;
        EXPECT_EQ(set(c.policy, c.pri), c.error) << c.what;
        EXPECT_EQ(lwp0.l_class, c.stored_class) << c.what;
        EXPECT_EQ(lwp0.l_priority, c.stored) << c.what;
        int policy = -5;
        struct sched_param_k sp = {-5};
        EXPECT_EQ(do_sched_getparam(0, 0, &policy, &sp), 0) << c.what;
        EXPECT_EQ(policy, c.stored_class) << c.what;
        EXPECT_EQ(sp.sched_priority, c.read) << c.what;
    }
    EXPECT_EQ(set(SCHED_RR, 1, 99), ESRCH);
    int policy;
    struct sched_param_k sp;
    EXPECT_EQ(do_sched_getparam(0, 99, &policy, &sp), ESRCH);
    EXPECT_EQ(do_sched_getparam(0, 0, nullptr, &sp), 0);  // the class need not be asked for
}

// Without privilege the owner keeps its LWP's real-time class and may
// lower its priority, never raise it or enter a real-time class.
TEST_F(sched_calls, owner_may_lower_but_not_raise) {
    kauth_test::acting_as as(kauth_test::kUser);
    lwp0.l_class = SCHED_RR;
    lwp0.l_priority = 148;  // 20
    EXPECT_EQ(set(SCHED_RR, 10), 0);
    EXPECT_EQ(lwp0.l_priority, 138);
    EXPECT_EQ(set(SCHED_RR, 11), EPERM);
    EXPECT_EQ(set(SCHED_FIFO, 5), EPERM);  // another real-time class
    EXPECT_EQ(lwp0.l_priority, 138);
    EXPECT_EQ(lwp0.l_class, SCHED_RR);

    lwp0.l_class = SCHED_OTHER;
    lwp0.l_priority = 20;
    EXPECT_EQ(set(SCHED_RR, 0), EPERM);

    // A stranger may not even read them.
    kauth_test::acting_as stranger(kauth_test::kUser + 1);
    int policy;
    struct sched_param_k sp;
    EXPECT_EQ(do_sched_getparam(0, 0, &policy, &sp), EPERM);
}

TEST_F(sched_calls, affinity_set_read_and_cleared) {
    kauth_test::acting_as as(kauth_test::kRoot);
    uint32_t want = 0x1;  // CPU 0
    struct sys__sched_setaffinity_args sa = {};
    SCARG(&sa, size) = sizeof want;
    SCARG(&sa, cpuset) = &want;
    register_t rv[2] = {};
    ASSERT_EQ(sys__sched_setaffinity(curlwp, &sa, rv), 0);
    ASSERT_NE(lwp0.l_affinity, nullptr);
    EXPECT_TRUE(kcpuset_isset(lwp0.l_affinity, 0));

    uint32_t got = 0xdead;
    struct sys__sched_getaffinity_args ga = {};
    SCARG(&ga, size) = sizeof got;
    SCARG(&ga, cpuset) = &got;
    EXPECT_EQ(sys__sched_getaffinity(curlwp, &ga, rv), 0);
    EXPECT_EQ(got, 0x1u);

    // A set naming no CPU there is clears affinity; reading then gives
    // an empty set.
    want = 0x80000000u;
    EXPECT_EQ(sys__sched_setaffinity(curlwp, &sa, rv), 0);
    EXPECT_EQ(lwp0.l_affinity, nullptr);
    EXPECT_EQ(sys__sched_getaffinity(curlwp, &ga, rv), 0);
    EXPECT_EQ(got, 0u);

    // A CPU that belongs to a processor set is refused.
    curcpu()->ci_schedstate.spc_psid = 1;
    want = 0x1;
    EXPECT_EQ(sys__sched_setaffinity(curlwp, &sa, rv), EPERM);
    curcpu()->ci_schedstate.spc_psid = PS_NONE;
    EXPECT_EQ(lwp0.l_affinity, nullptr);
}

}  // namespace
