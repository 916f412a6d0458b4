// Who may change nice values and limits: donice, the process scope's
// built-in listener, the priority calls over several users' processes,
// the limit calls and kern.uidinfo (host-only: credentials of their own).

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/syscallargs_resource.h"
#include "sys/sysctl.h"
#include "sys/uidinfo.h"

extern "C" int sysctl_kern_uidinfo_cnt(SYSCTLFN_ARGS);

namespace {

using kauth_test::cred_of;

// Root may do anything on the process scope, as the superuser model lets
// it; everyone else has only the built-in listeners.
int process_root_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

// A process of one thread owned by a credential (real and effective ids
// apart if asked), on the process list while it lives.
struct user_proc {
    struct proc p = {};
    std::optional<proc_test::pid_slot> slot;
    struct lwp l = {};
    kmutex_t lock, tlock;
    user_proc(uid_t ruid, uid_t euid, int nice, pid_t_k pid) {
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&tlock, MUTEX_SPIN, SPL_SCHED);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        p.p_lock = &lock;
        p.p_pid = pid;
        p.p_nice = static_cast<u_char>(nice);
        p.p_stat = SACTIVE;
        p.p_limit = lim_copy(&limit0);
        p.p_stats = pstatscopy(&pstat0);
        p.p_cred = cred_of(ruid);
        kauth_cred_seteuid(p.p_cred, euid);
        l.l_proc = &p;
        l.l_mutex = &tlock;
        l.l_cpu = curcpu();
        l.l_stat = LSSLEEP;
        l.l_class = SCHED_OTHER;
        l.l_priority = 30;
        l.l_inheritedprio = PRI_NONE;
        l.l_syncobj = &sleep_syncobj;
        l.l_cred = p.p_cred;
        p.p_lwps = &l;
        p.p_list.le_next = allproc_head;
        allproc_head = &p;
        slot.emplace(&p);
    }
    ~user_proc() {
        for (struct proc** pp = &allproc_head; *pp != nullptr; pp = &(*pp)->p_list.le_next)
            if (*pp == &p) {
                *pp = p.p_list.le_next;
                break;
            }
        lim_free(p.p_limit);
        pstatsfree(p.p_stats);
        kauth_cred_free(p.p_cred);
    }
};

class ResourceRights : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        static bool made;
        if (!made) {
            sysctl_basenode_init();
            resource_init();
            uid_init();
        }
        made = true;
        root_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, process_root_cb, nullptr);
    }
    static void TearDownTestSuite() {
        kauth_unlisten_scope(root_listener);
        kauth_test::models_down();
    }
    static inline kauth_listener_t root_listener;
};

// The uid test only decides who may ask; the scope then decides, and the
// built-in listener lets an owner only raise his own nice value.
TEST_F(ResourceRights, DoniceAsksTheScopeOnlyForOwnersAndRoot) {
    const struct {
        uid_t ruid, euid;  // the caller
        int n;             // asked
        int error;
        int nice;          // stored afterwards (target starts at 25, owner 1000)
    } table[] = {
        {0, 0, -20, 0, 0},          // root, any value
        {1000, 1000, 10, 0, 30},    // owner, nicer
        {1000, 1000, 5, 0, 25},     // owner, the same
        {1000, 1000, 0, EACCES, 25},  // owner, less nice: the scope refuses
        {1001, 1001, 10, EPERM, 25},  // a stranger never asks
        {1000, 2000, 10, 0, 30},    // real id of the owner
        {2000, 1000, 10, 0, 30},    // effective id of the owner
        {1000, 1000, 100, 0, 40},   // clamped to 20
        {0, 1001, -30, EACCES, 25}, // real root may ask; the scope sees no root
    };
    for (const auto& c : table) {
        user_proc target(1000, 1000, NZERO + 5, 900);
        kauth_cred_t cred = cred_of(c.ruid);
        kauth_cred_seteuid(cred, c.euid);
        struct lwp caller = {};
        caller.l_cred = cred;
        mutex_enter(target.p.p_lock);
        const int error = donice(&caller, &target.p, c.n);
        mutex_exit(target.p.p_lock);
        kauth_cred_free(cred);
        EXPECT_EQ(error, c.error) << c.ruid << "/" << c.euid << " " << c.n;
        EXPECT_EQ(target.p.p_nice, c.nice) << c.ruid << "/" << c.euid << " " << c.n;
    }
}

int setprio(struct lwp* l, int which, int who, int prio) {
    struct sys_setpriority_args a = {};
    SCARG(&a, which) = which;
    SCARG(&a, who) = who;
    SCARG(&a, prio) = prio;
    register_t rv = 0;
    return sys_setpriority(l, &a, &rv);
}

int getprio(struct lwp* l, int which, int who, register_t* rv) {
    struct sys_getpriority_args a = {};
    SCARG(&a, which) = which;
    SCARG(&a, who) = who;
    return sys_getpriority(l, &a, rv);
}

// setpriority(2, 0, 10) by an ordinary user changes that user's processes
// only; markers on the list are no processes.
TEST_F(ResourceRights, PriorityByUserTouchesOnlyThatUsersProcesses) {
    user_proc mine1(1000, 1000, NZERO + 2, 901), mine2(1000, 1000, NZERO + 4, 902);
    user_proc theirs(1001, 1001, NZERO + 1, 903);
    user_proc marker(1000, 1000, 0, 904);
    marker.p.p_flag = PK_MARKER;
    EXPECT_EQ(setprio(&mine1.l, PRIO_USER, 0, 10), 0);
    EXPECT_EQ(mine1.p.p_nice, NZERO + 10);
    EXPECT_EQ(mine2.p.p_nice, NZERO + 10);
    EXPECT_EQ(theirs.p.p_nice, NZERO + 1);
    EXPECT_EQ(marker.p.p_nice, 0);
    register_t rv = 0;
    EXPECT_EQ(getprio(&mine1.l, PRIO_USER, 1001, &rv), 0);
    EXPECT_EQ(rv, 1);
    EXPECT_EQ(getprio(&mine1.l, PRIO_USER, 0, &rv), 0);
    EXPECT_EQ(rv, 10);
    // Making them less nice is not his to do; a user without processes
    // is not found.
    EXPECT_EQ(setprio(&mine1.l, PRIO_USER, 0, 0), EACCES);
    EXPECT_EQ(setprio(&mine1.l, PRIO_USER, 4242, 0), ESRCH);
    EXPECT_EQ(getprio(&mine1.l, PRIO_USER, 4242, &rv), ESRCH);
}

TEST_F(ResourceRights, PriorityOfOneProcessAndBadSelectors) {
    user_proc me(1000, 1000, NZERO, 905);
    user_proc other(1000, 1000, NZERO + 7, 906);
    other.p.p_nice = NZERO + 7;
    register_t rv = 0;
    EXPECT_EQ(getprio(&me.l, PRIO_PROCESS, 906, &rv), 0);
    EXPECT_EQ(rv, 7);
    EXPECT_EQ(getprio(&me.l, PRIO_PROCESS, 0, &rv), 0);
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(getprio(&me.l, PRIO_PROCESS, 999, &rv), ESRCH);
    EXPECT_EQ(setprio(&me.l, PRIO_PROCESS, 906, 12), 0);
    EXPECT_EQ(other.p.p_nice, NZERO + 12);
    // No group at all: an empty group reads as none.
    EXPECT_EQ(getprio(&me.l, PRIO_PGRP, 0, &rv), ESRCH);
    EXPECT_EQ(setprio(&me.l, PRIO_PGRP, 0, 1), ESRCH);
    EXPECT_EQ(getprio(&me.l, 3, 0, &rv), EINVAL);
    EXPECT_EQ(setprio(&me.l, -1, 0, 0), EINVAL);
}

// An ordinary owner lowers his hard limit and cannot raise it again; a
// stranger changes nothing, but setting the same values is no change.
TEST_F(ResourceRights, OwnersMayOnlyLowerHardLimits) {
    user_proc t(1000, 1000, NZERO, 907);
    struct rlimit rl = {100, 1000};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), 0);
    rl = {100, 500};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), 0);
    rl = {100, 1000};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), EPERM);
    rl = {500, 500};  // the soft one up to the hard one is his
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(t.p.p_limit->pl_rlimit[RLIMIT_CORE].rlim_max, 500u);

    user_proc stranger(1001, 1001, NZERO, 908);
    rl = {10, 10};
    EXPECT_EQ(dosetrlimit(&stranger.l, &t.p, RLIMIT_CORE, &rl), EPERM);
    rl = {500, 500};
    EXPECT_EQ(dosetrlimit(&stranger.l, &t.p, RLIMIT_CORE, &rl), 0);
    // Root raises it again.
    kauth_test::acting_as root(0);
    rl = {500, 5000};
    EXPECT_EQ(dosetrlimit(curlwp, &t.p, RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(t.p.p_limit->pl_rlimit[RLIMIT_CORE].rlim_max, 5000u);
}

TEST_F(ResourceRights, LimitAndUsageCallsCopyTheRecords) {
    user_proc t(1000, 1000, NZERO, 909);
    register_t rv = 0;
    struct rlimit in = {64, 128}, out = {};
    struct sys_setrlimit_args sa = {};
    SCARG(&sa, which) = RLIMIT_NOFILE;
    SCARG(&sa, rlp) = &in;
    EXPECT_EQ(sys_setrlimit(&t.l, &sa, &rv), 0);
    struct sys_getrlimit_args ga = {};
    SCARG(&ga, which) = RLIMIT_NOFILE;
    SCARG(&ga, rlp) = &out;
    EXPECT_EQ(sys_getrlimit(&t.l, &ga, &rv), 0);
    EXPECT_EQ(out.rlim_cur, 64u);
    EXPECT_EQ(out.rlim_max, 128u);
    SCARG(&ga, which) = RLIM_NLIMITS;
    EXPECT_EQ(sys_getrlimit(&t.l, &ga, &rv), EINVAL);
    SCARG(&ga, which) = -1;
    EXPECT_EQ(sys_getrlimit(&t.l, &ga, &rv), EINVAL);

    struct rusage ru;
    memset(&ru, 0xff, sizeof ru);
    t.p.p_stats->p_cru.ru_nsignals = 3;
    struct sys___getrusage50_args ua = {};
    SCARG(&ua, who) = RUSAGE_CHILDREN;
    SCARG(&ua, rusage) = &ru;
    EXPECT_EQ(sys___getrusage50(&t.l, &ua, &rv), 0);
    EXPECT_EQ(ru.ru_nsignals, 3);
    EXPECT_EQ(ru.ru_utime.tv_sec, 0);
    SCARG(&ua, who) = 1;
    EXPECT_EQ(sys___getrusage50(&t.l, &ua, &rv), EINVAL);
}

using sysctl_test::child_number;

// kern.uidinfo.proccnt as user 1000 with three processes reads 3; each
// leaf its own count; another name is refused.
TEST_F(ResourceRights, UidinfoReadsTheCallersOwnCounts) {
    const uid_t uid = 1000;
    const uint32_t before = uid_find(uid)->ui_proccnt;
    for (int i = 0; i < 3; i++) (void)chgproccnt(uid, 1);
    (void)chglwpcnt(uid, 5);
    kauth_test::acting_as user(uid);
    const int ui = child_number({1}, "uidinfo");
    ASSERT_GT(ui, 0);
    const struct {
        const char* leaf;
        uint64_t want;
    } table[] = {{"proccnt", before + 3}, {"lwpcnt", uid_find(uid)->ui_lwpcnt}, {"lockcnt", 0}, {"sbsize", 0}};
    for (const auto& c : table) {
        const int n = child_number({1, ui}, c.leaf);
        ASSERT_GT(n, 0) << c.leaf;
        std::vector<int> path = {1, ui, n};
        uint64_t v = ~0ULL;
        size_t len = sizeof v;
        const struct sys___sysctl_args a = {path.data(), 3, &v, &len, nullptr, 0};
        register_t rv;
        EXPECT_EQ(sys___sysctl(curlwp, &a, &rv), 0) << c.leaf;
        EXPECT_EQ(len, 8u);
        EXPECT_EQ(v, c.want) << c.leaf;
    }
    struct sysctlnode bogus = {};
    bogus.sysctl_flags = SYSCTL_VERSION | SYSCTL_T_QUAD;
    strcpy(bogus.sysctl_name, "proccount");
    uint64_t v;
    size_t len = sizeof v;
    EXPECT_EQ(sysctl_kern_uidinfo_cnt(nullptr, 0, &v, &len, nullptr, 0, nullptr, curlwp, &bogus), EINVAL);
    for (int i = 0; i < 3; i++) (void)chgproccnt(uid, -1);
    (void)chglwpcnt(uid, -5);
}

}  // namespace
