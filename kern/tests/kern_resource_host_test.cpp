// Limits, usage and the CPU-time limit of the statistics pass (host-only:
// processes of their own, the host's threads and the console capture).

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/param.h>

#include "kern/kern_descrip_standin.h"
#include "kern/kern_resource_internal.h"
#include "kern/kern_sig_standin.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/kauth.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/sysctl.h"
#include "kern/tests/proc_test_support.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

namespace {

using host::signals_posted;

constexpr rlim_t kInf = RLIM_INFINITY;

// The process scope as the tests see it: root allowed everything, as the
// superuser model would, and one action a test may have refused.
int refused_action = -1;
// The refusal is tested before the root rule, so an action put in refused_action fails even for
// the root credential that test_proc carries by default. Anyone else gets KA_DEFER, which leaves
// the decision to the other listeners on the scope. The resting value -1 matches no action.
int process_scope_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (action == refused_action) return KA_DENY;
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}

// A process of one sleeping thread with a private copy of process 0's
// limits, linked on the process list while it lives.
struct test_proc {
    struct proc p = {};
    // Filled for a listed process and empty otherwise. It is declared after p, so it is destroyed
    // while p still exists.
    std::optional<proc_test::pid_slot> slot;
    struct lwp l = {};
    kmutex_t lock, tlock;
    // One reference serves p_cred and, at first, l_cred as well; the destructor gives it back
    // once.
    kauth_cred_t cred = kauth_test::cred_of(kauth_test::kRoot);
    // With the defaults the process is not on the list, so it can be reached through its own
    // thread or a direct pointer but not by a search for its id. Pass a pid and true when the code
    // under test looks the process up or walks allproc_head.
    explicit test_proc(pid_t_k pid = 0, bool listed = false) {
        p.p_cred = cred;
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&tlock, MUTEX_SPIN, SPL_SCHED);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        p.p_lock = &lock;
        p.p_pid = pid;
        p.p_nice = NZERO;
        p.p_stat = SACTIVE;
        p.p_limit = lim_copy(&limit0);
        p.p_stats = pstatscopy(&pstat0);
        l.l_proc = &p;
        l.l_mutex = &tlock;
        l.l_cpu = curcpu();
        l.l_stat = LSSLEEP;
        l.l_class = SCHED_FIFO;
        l.l_priority = 30;
        l.l_inheritedprio = PRI_NONE;
        l.l_syncobj = &sleep_syncobj;
        l.l_cred = cred;
        p.p_lwps = &l;
        // p is complete by now: the id, locks, limits and thread are set before a walk of the list
        // or a lookup by id can meet the process.
        if (listed) {
            p.p_list.le_next = allproc_head;
            allproc_head = &p;
            slot.emplace(&p);
        }
    }
    // The walk keeps a pointer to the link rather than to the process, so the head and a later
    // entry are unlinked by the same assignment. A process that was not listed is not found and
    // the list stays as it is. Unlinking comes before the frees, so the list does not lead to a
    // process whose records are gone.
    ~test_proc() {
        for (struct proc** pp = &allproc_head; *pp != nullptr; pp = &(*pp)->p_list.le_next)
            if (*pp == &p) {
                *pp = p.p_list.le_next;
                break;
            }
        lim_free(p.p_limit);
        pstatsfree(p.p_stats);
        // act_as_stranger() puts a credential of its own in l_cred without touching cred, so that
        // second reference is dropped here. It can be called once per object, because just the
        // last credential put there is freed. If l_cred is still cred, the line below covers both.
        if (l.l_cred != cred) kauth_cred_free(l.l_cred);
        kauth_cred_free(cred);
    }
    // The thread acts for a stranger from now on.
    void act_as_stranger() { l.l_cred = kauth_test::cred_of(1001); }
    // The record is looked up through p_limit on each call, because setting a limit may replace
    // the record. A reference kept from before such a change would still show the old record.
    struct rlimit& lim(int which) { return p.p_limit->pl_rlimit[which]; }
};

class Resource : public ::testing::Test {
protected:
    // The sysctl tree and the resource nodes are built once per program run, so a static flag
    // guards them if the suite is set up again. The models and the listener are registered each
    // time, since the teardown removes them. The current thread has to exist before any of this,
    // as the calls below may act for it.
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        kauth_test::models_up();
        static bool made;
        if (!made) {
            sysctl_basenode_init();
            resource_init();
        }
        made = true;
        listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, process_scope_cb, nullptr);
    }
    // Undone in the reverse order of the setup: the listener leaves the scope before the models
    // go.
    static void TearDownTestSuite() {
        kauth_unlisten_scope(listener);
        kauth_test::models_down();
    }
    // Posted signals, console text and the refused action are shared by the whole program, so each
    // test starts by emptying what an earlier one left.
    void SetUp() override {
        refused_action = -1;
        signals_posted.clear();
        (void)host::console_take();
    }
    // Runs even when a failed ASSERT leaves the test early, so the refusal does not outlast its
    // test.
    void TearDown() override { refused_action = -1; }
    static inline kauth_listener_t listener;
};

// ---- Setting limits.

TEST_F(Resource, LimitIndexAndOrderAreChecked) {
    // RLIM_NLIMITS is one past the last index and -1 one before the first. The third call has a
    // valid index but a soft limit of 21 over a hard limit of 20. After the refusals the stored
    // limit must be untouched.
    test_proc t;
    struct rlimit rl = {10, 20};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIM_NLIMITS, &rl), EINVAL);
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, -1, &rl), EINVAL);
    rl = {21, 20};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), EINVAL);
    EXPECT_EQ(t.lim(RLIMIT_CORE).rlim_cur, kInf);
}

// Setting what is already there asks nobody and changes nothing, even for
// a caller the scope refuses; a real change is refused for it.
TEST_F(Resource, SettingTheCurrentValuesNeedsNoRight) {
    test_proc t;
    t.act_as_stranger();
    struct plimit* before = t.p.p_limit;
    struct rlimit rl = {kInf, kInf};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(t.p.p_limit, before);
    // Changing the soft half alone already counts as a change. The thread now acts as uid 1001
    // while p_cred still belongs to root, so no listener allows it.
    rl = {100, kInf};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), EPERM);
    EXPECT_EQ(t.lim(RLIMIT_CORE).rlim_cur, kInf);
}

// Each resource's ceiling, for both values.
TEST_F(Resource, ResourcesAreClampedToTheirCeilings) {
    // Each value is asked for both halves. The large ones need 64 bits: 4ULL << 30 and 1ULL << 40
    // both have zero in their low 32 bits, so a ceiling test on a truncated value would see 0 and
    // store that instead of the ceiling.
    const struct {
        int which;
        rlim_t asked;
        rlim_t stored;
    } table[] = {
        {RLIMIT_DATA, 4ULL << 30, 1ULL << 30},
        {RLIMIT_NOFILE, 5000, 1772},
        {RLIMIT_NPROC, 100000, 532},
        {RLIMIT_NTHR, 1ULL << 40, 2048},
        {RLIMIT_STACK, 1ULL << 30, 32ULL << 20},
        {RLIMIT_CORE, 4ULL << 30, 4ULL << 30},  // no ceiling
        {RLIMIT_DATA, 4096, 4096},             // below it: as asked
    };
    // A new process for each row keeps the limits lowered by one row out of the next; RLIMIT_DATA
    // appears twice.
    for (const auto& c : table) {
        test_proc t;
        struct rlimit rl = {c.asked, c.asked};
        ASSERT_EQ(dosetrlimit(&t.l, &t.p, c.which, &rl), 0) << c.which;
        EXPECT_EQ(t.lim(c.which).rlim_cur, c.stored) << c.which;
        EXPECT_EQ(t.lim(c.which).rlim_max, c.stored) << c.which;
    }
}

// The size in use is counted in pages: 16 pages of 4096 bytes are 65536, so 32768 would cut into
// the stack. The small value is tried as the soft limit and then as the hard one, and neither call
// may store anything.
TEST_F(Resource, StackBelowWhatIsInUseIsRefused) {
    test_proc t;
    struct vmspace vm = {};
    vm.vm_ssize = 16;  // 64 KiB of stack in use
    t.p.p_vmspace = &vm;
    struct rlimit rl = {32768, 1 << 20};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_STACK, &rl), EINVAL);
    rl = {1 << 20, 32768};
    EXPECT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_STACK, &rl), EINVAL);
    EXPECT_EQ(t.lim(RLIMIT_STACK).rlim_cur, kInf);
    // vm is declared after t and so goes away first; clearing the pointer keeps the process from
    // holding a dead address while it is torn down.
    t.p.p_vmspace = nullptr;
}

// The soft stack limit goes up to a page boundary, but never past the hard
// limit.
TEST_F(Resource, StackSoftLimitIsRoundedUpToAPage) {
    // 100000 bytes are 24.4 pages and become 25 pages, 102400. With both limits at 5000, rounding
    // up would give 8192, above the hard limit, so the result is the last page boundary under it,
    // 4096. In the same way 10000 under 12000 would become 12288 and ends at 8192. The hard limit
    // itself is stored unrounded.
    const struct {
        rlim_t cur, max, stored_cur;
    } table[] = {
        {100000, 1 << 20, 102400},
        {4096, 1 << 20, 4096},
        {1, 1 << 20, 4096},
        {5000, 5000, 4096},
        {10000, 12000, 12288 - 4096},
    };
    for (const auto& c : table) {
        test_proc t;
        struct rlimit rl = {c.cur, c.max};
        ASSERT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_STACK, &rl), 0) << c.cur;
        EXPECT_EQ(t.lim(RLIMIT_STACK).rlim_cur, c.stored_cur) << c.cur;
        EXPECT_EQ(t.lim(RLIMIT_STACK).rlim_max, c.max) << c.cur;
        // Holds for each row, whichever way the soft limit was rounded.
        EXPECT_LE(t.lim(RLIMIT_STACK).rlim_cur, t.lim(RLIMIT_STACK).rlim_max);
    }
}

// ---- Sharing.

// A change lands in a private copy; the record the process shared stays
// as it was for the others, and alive: the copy keeps it.
TEST_F(Resource, ChangingASharedRecordCopiesIt) {
    test_proc t;
    struct plimit* shared = t.p.p_limit;
    // The count is now 2: one reference for the process and one for the imagined child.
    lim_addref(shared);  // a forked child shares it
    struct rlimit rl = {100, 200};
    ASSERT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), 0);
    struct plimit* mine = t.p.p_limit;
    EXPECT_NE(mine, shared);
    EXPECT_TRUE(mine->pl_writeable);
    EXPECT_FALSE(shared->pl_writeable);
    // The process's reference to the old record is not dropped but moves into pl_sv_limit of the
    // copy. That is why the count below is still 2: the child's and the copy's.
    EXPECT_EQ(mine->pl_sv_limit, shared);
    EXPECT_EQ(shared->pl_refcnt, 2u);
    EXPECT_EQ(shared->pl_rlimit[RLIMIT_CORE].rlim_cur, kInf);
    EXPECT_EQ(mine->pl_rlimit[RLIMIT_CORE].rlim_cur, 100u);
    // Once private, further changes stay in place.
    rl = {50, 200};
    // pl_writeable is set on the copy, so this change is made in place and p_limit keeps its
    // address.
    ASSERT_EQ(dosetrlimit(&t.l, &t.p, RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(t.p.p_limit, mine);
    lim_free(shared);  // the child's reference
    EXPECT_EQ(shared->pl_refcnt, 1u);
    // The process's end frees its record and then the one it replaced
    // (the leak checker sees the rest).
}

// A record with the default name points at defcorename itself and has pl_cnlen 0, which marks a
// name the record does not own. A private name is duplicated for each copy, so each record can
// free its own without leaving another with a dead pointer.
TEST_F(Resource, CopiesShareTheDefaultNameAndDuplicateAPrivateOne) {
    test_proc t;
    struct plimit* c1 = lim_copy(t.p.p_limit);
    EXPECT_EQ(c1->pl_corename, defcorename);
    EXPECT_EQ(c1->pl_cnlen, 0u);
    EXPECT_EQ(c1->pl_refcnt, 1u);
    EXPECT_FALSE(c1->pl_writeable);
    EXPECT_EQ(c1->pl_sv_limit, nullptr);
    lim_free(c1);

    // Ten bytes are the nine characters of the path and its terminating zero. The length matters
    // because lim_setcorename takes the buffer over along with its size; the test must not free it
    // afterwards.
    char* name = static_cast<char*>(kmem_alloc(10, KM_SLEEPOK));
    strcpy(name, "/tmp/core");
    lim_setcorename(&t.p, name, 10);
    EXPECT_EQ(t.p.p_limit->pl_corename, name);
    struct plimit* c2 = lim_copy(t.p.p_limit);
    EXPECT_NE(c2->pl_corename, name);
    EXPECT_STREQ(c2->pl_corename, "/tmp/core");
    EXPECT_EQ(c2->pl_cnlen, 10u);
    // Frees the duplicate along with c2; the name in the process's own record remains valid.
    lim_free(c2);
    // Back to the default: the private name is freed.
    lim_setcorename(&t.p, defcorename, 0);
    EXPECT_EQ(t.p.p_limit->pl_corename, defcorename);
}

// The credential-change bracket drops a private core-file name.
TEST_F(Resource, ACredentialChangeResetsAPrivateCoreName) {
    // The bracket works on the current thread's process, so the test lends curlwp to its own
    // process for the duration. Thread and credential must be put back before t is destroyed, or
    // curlwp would point at a dead process.
    test_proc t;
    char* name = static_cast<char*>(kmem_alloc(10, KM_SLEEPOK));
    strcpy(name, "/tmp/core");
    lim_setcorename(&t.p, name, 10);
    struct lwp* l = curlwp;
    struct proc* saved_proc = l->l_proc;
    kauth_cred_t saved_cred = l->l_cred;
    if (saved_cred != nullptr) kauth_cred_hold(saved_cred);  // the bracket drops the thread's cached one
    l->l_proc = &t.p;
    proc_crmod_enter();
    // With no new credential handed over, the reset of the name has to come from the bracket
    // itself.
    proc_crmod_leave(nullptr, nullptr, false);
    EXPECT_EQ(t.p.p_limit->pl_corename, defcorename);
    EXPECT_EQ(t.p.p_limit->pl_cnlen, 0u);
    // Exactly one reference is dropped here: the one the thread was given in place of its old
    // credential, or the extra hold taken above if the credential was not replaced.
    if (l->l_cred != nullptr) kauth_cred_free(l->l_cred);
    l->l_cred = saved_cred;
    l->l_proc = saved_proc;
}

// The name must be "core" itself or end in "/core" or ".core". So ".core" and "/core" pass, while
// "xcore" and "%n_core" fail because another character stands before the word, and "core.x" fails
// because something follows it.
TEST_F(Resource, CorenamePatterns) {
    const struct {
        const char* name;
        bool ok;
    } table[] = {
        {"core", true},     {"%n.core", true}, {"/var/crash/core", true}, {".core", true},
        {"xcore", false},   {"cor", false},    {"", false},               {"core.x", false},
        {"%n_core", false}, {"/core", true},
    };
    for (const auto& c : table) EXPECT_EQ(corename_acceptable(c.name), c.ok) << c.name;
}

// ---- proc.<pid>.

constexpr int kProc = 10, kCur = 0x7fffffff;
// Node numbers below proc.<pid>. With kCur in the pid place the path names the calling thread's
// own process, which works for a process that is not on the list.
enum { kCorename = 1, kRlimit = 2, kStopfork = 3, kStopexec = 4, kStopexit = 5 };

// Null old pointers make the call a pure write, and a null newv makes it a pure read. *oldlenp
// holds the buffer size going in and the length of the value coming out.
int proc_sysctl(struct lwp* l, std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv,
                size_t newlen) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(l, &a, &rv);
}

// Any error is folded into the string "error". It does not end in "core", so it cannot be confused
// with a name the node would have accepted.
std::string read_corename(test_proc& t, int pid = kCur) {
    char buf[1100] = {};
    size_t len = sizeof buf;
    if (proc_sysctl(&t.l, {kProc, pid, kCorename}, buf, &len, nullptr, 0) != 0) return "error";
    return buf;
}

TEST_F(Resource, CorenameNodeTakesOnlyCoreSuffixes) {
    test_proc t;
    EXPECT_EQ(read_corename(t), "%n.core");
    const struct {
        const char* name;
        int error;
    } table[] = {
        {"/var/crash/%n.core", 0}, {"core", 0},   {"/cores/core", 0}, {"x.core", 0},
        {"xcore", EINVAL},         {"cor", EINVAL}, {"%n_core", EINVAL}, {"core.old", EINVAL},
    };
    // The process is kept across the rows, so after each refused write the node must still read as
    // the last accepted name.
    std::string last = "%n.core";
    for (const auto& c : table) {
        EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, kCorename}, nullptr, nullptr, c.name, strlen(c.name) + 1), c.error)
            << c.name;
        if (c.error == 0) last = c.name;
        EXPECT_EQ(read_corename(t), last) << c.name;
    }
    EXPECT_STREQ(defcorename, "%n.core");  // the default is never written
}

TEST_F(Resource, CorenameNodeAsksTheProcessScope) {
    test_proc t;
    // The right covers both directions: reading the name fails as well as setting it, although the
    // caller is root.
    refused_action = KAUTH_PROCESS_CORENAME;
    EXPECT_EQ(read_corename(t), "error");
    const char name[] = "core";
    EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, kCorename}, nullptr, nullptr, name, sizeof name), EPERM);
    EXPECT_EQ(t.p.p_limit->pl_corename, defcorename);
    // Being allowed the name is not enough; a caller who may not see the process cannot read it
    // either.
    refused_action = KAUTH_PROCESS_CANSEE;
    EXPECT_EQ(read_corename(t), "error");
}

// Limit nodes count from 1, so the index is raised by one; half is 1 for the soft limit and 2 for
// the hard one. On failure the result is 0, which is also a possible limit, so the caller has to
// look at *error.
uint64_t read_limit(test_proc& t, int which, int half, int* error, int pid = kCur) {
    uint64_t v = 0;
    size_t len = sizeof v;
    *error = proc_sysctl(&t.l, {kProc, pid, kRlimit, which + 1, half}, &v, &len, nullptr, 0);
    return v;
}

// One half is written at a time, but the pair is what the limit rules check: the new half is
// combined with the other half as it stands. A write can therefore fail or change the other half
// too.
int write_limit(test_proc& t, int which, int half, uint64_t v, int pid = kCur) {
    return proc_sysctl(&t.l, {kProc, pid, kRlimit, which + 1, half}, nullptr, nullptr, &v, sizeof v);
}

// Each half goes through the limit rules: the ceilings, soft above hard.
TEST_F(Resource, LimitNodesReadAndSetEachHalf) {
    test_proc t;
    int error;
    EXPECT_EQ(read_limit(t, RLIMIT_NOFILE, 2, &error), kInf);
    EXPECT_EQ(error, 0);
    // A hard limit below the soft one is refused before any ceiling.
    EXPECT_EQ(write_limit(t, RLIMIT_NOFILE, 2, 5000), EINVAL);
    // The hard half was infinite and is written back along with the new soft one, which brings it
    // down to its ceiling of 1772.
    EXPECT_EQ(write_limit(t, RLIMIT_NOFILE, 1, 64), 0);
    EXPECT_EQ(read_limit(t, RLIMIT_NOFILE, 1, &error), 64u);
    EXPECT_EQ(read_limit(t, RLIMIT_NOFILE, 2, &error), 1772u);  // both halves meet the ceiling
    EXPECT_EQ(write_limit(t, RLIMIT_NOFILE, 2, 5000), 0);
    EXPECT_EQ(read_limit(t, RLIMIT_NOFILE, 2, &error), 1772u);
    // The order of the two halves is judged on the value asked, before any ceiling: 2000 is above
    // 1772 and is refused, not cut down to it.
    EXPECT_EQ(write_limit(t, RLIMIT_NOFILE, 1, 2000), EINVAL);  // above the hard limit
    EXPECT_EQ(read_limit(t, RLIMIT_NOFILE, 1, &error), 64u);
    // 4 GiB under an infinite hard limit is in order, so the call succeeds and both halves come
    // down to 1 GiB.
    EXPECT_EQ(write_limit(t, RLIMIT_DATA, 1, 4ULL << 30), 0);
    EXPECT_EQ(t.lim(RLIMIT_DATA).rlim_cur, 1ULL << 30);
    EXPECT_EQ(t.lim(RLIMIT_DATA).rlim_max, 1ULL << 30);
    // The twelve limits are nodes 1..12; there is no thirteenth.
    read_limit(t, RLIM_NLIMITS, 1, &error);
    EXPECT_NE(error, 0);
    // Below a limit there are just nodes 1 and 2, so a third half does not exist.
    read_limit(t, RLIMIT_CPU, 3, &error);
    EXPECT_NE(error, 0);
}

// Another process by its id; a missing one, and one being freed.
TEST_F(Resource, NodesOfAnotherProcess) {
    test_proc me;
    // Listed under 777, so the lookup by id can find it; 778 belongs to nobody.
    test_proc other(777, true);
    other.lim(RLIMIT_CORE) = {5, 9};
    int error;
    EXPECT_EQ(read_limit(me, RLIMIT_CORE, 2, &error, 777), 9u);
    EXPECT_EQ(error, 0);
    read_limit(me, RLIMIT_CORE, 2, &error, 778);
    EXPECT_EQ(error, ESRCH);
    // Holding the lock as a writer stands in for a process on its way out. The node has to give up
    // with EBUSY rather than wait: the holder is this same thread, and waiting would hang the
    // test.
    rw_enter(&other.p.p_reflock, RW_WRITER);
    read_limit(me, RLIMIT_CORE, 2, &error, 777);
    EXPECT_EQ(error, EBUSY);
    rw_exit(&other.p.p_reflock);
    EXPECT_EQ(write_limit(me, RLIMIT_CORE, 1, 7, 777), 0);
    EXPECT_EQ(other.lim(RLIMIT_CORE).rlim_cur, 7u);
    EXPECT_EQ(me.lim(RLIMIT_CORE).rlim_cur, kInf);
    // The hold taken for the call is given back.
    EXPECT_TRUE(rw_tryenter(&other.p.p_reflock, RW_WRITER));
    rw_exit(&other.p.p_reflock);
}

// Each node drives one bit of p_sflag. Comparing the whole field with the flag shows that the bit
// was set and no other was touched.
TEST_F(Resource, StopFlagNodes) {
    const struct {
        int node;
        int flag;
    } table[] = {{kStopfork, PS_STOPFORK}, {kStopexec, PS_STOPEXEC}, {kStopexit, PS_STOPEXIT}};
    for (const auto& c : table) {
        test_proc t;
        // v starts at -1, so a read that stored nothing could not pass for 0.
        int one = 1, zero = 0, v = -1;
        size_t len = sizeof v;
        EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, c.node}, &v, &len, nullptr, 0), 0);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, c.node}, nullptr, nullptr, &one, sizeof one), 0);
        EXPECT_EQ(t.p.p_sflag, c.flag);
        EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, c.node}, &v, &len, nullptr, 0), 0);
        EXPECT_EQ(v, 1);
        // Clearing the flag needs the same right as setting it, so the refused write must leave it
        // set.
        refused_action = KAUTH_PROCESS_STOPFLAG;
        EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, c.node}, nullptr, nullptr, &zero, sizeof zero), EPERM);
        EXPECT_EQ(t.p.p_sflag, c.flag);
        // Lifted again so that the clearing below, and the next row, are not refused.
        refused_action = -1;
        EXPECT_EQ(proc_sysctl(&t.l, {kProc, kCur, c.node}, nullptr, nullptr, &zero, sizeof zero), 0);
        EXPECT_EQ(t.p.p_sflag, 0);
    }
}

TEST_F(Resource, LimitNodeDescriptionsNameTheLimit) {
    test_proc t;
    const struct sysctlnode* node = nullptr;
    // The limit's index plus one gives its node, and a fifth number selects the half. The
    // description is put together from the limit's own name, so each level is checked against a
    // different limit.
    const int path[] = {kProc, kCur, kRlimit, RLIMIT_CPU + 1};
    ASSERT_EQ(sysctl_locate(nullptr, path, 4, &node, nullptr), 0);
    EXPECT_STREQ(node->sysctl_name, "cputime");
    EXPECT_STREQ(node->sysctl_desc, "Process cputime limits");
    const int soft[] = {kProc, kCur, kRlimit, RLIMIT_NTHR + 1, 1};
    node = nullptr;  // a lookup starts at the node given
    ASSERT_EQ(sysctl_locate(nullptr, soft, 5, &node, nullptr), 0);
    EXPECT_STREQ(node->sysctl_name, "soft");
    EXPECT_STREQ(node->sysctl_desc, "Process soft maxlwp limit");
}

// ---- Usage.

struct bintime bt(int64_t sec, uint64_t usec) {
    struct bintime b;
    b.sec = sec;
    // usec must be below 1000000, as whole seconds belong in sec. Because the factor is rounded
    // down, a value read back as microseconds can come out one lower than it went in.
    b.frac = usec * 18446744073709ULL;  // 2^64 / 10^6, rounded down
    return b;
}

uint64_t us(const struct timeval& tv) { return static_cast<uint64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

// The total is 10 s, 4 from the process and 6 from its thread. Ticks 1, 2, 1 give quarters:
// 10000000 * 1 / 4 = 2500000 for user time and twice that for system time. Three equal shares are
// each rounded down to 3333333 and the microsecond left over goes to none. With no tick there is
// nothing to divide by, so user and system get half each.
TEST_F(Resource, RunTimeIsSplitByTicks) {
    const struct {
        uint64_t u, s, i;
        uint64_t want_u, want_s, want_i;
    } table[] = {
        {0, 0, 0, 5000000, 5000000, 0},  // no tick: halves
        {1, 2, 1, 2500000, 5000000, 2500000},
        {3, 0, 0, 10000000, 0, 0},
        {1, 1, 1, 3333333, 3333333, 3333333},
    };
    for (const auto& c : table) {
        test_proc t;
        t.p.p_rtime = bt(4, 0);
        t.l.l_rtime = bt(6, 0);  // a thread's time adds to the process's
        t.p.p_uticks = c.u;
        t.p.p_sticks = c.s;
        t.p.p_iticks = c.i;
        struct timeval u, s, i, r;
        calcru(&t.p, &u, &s, &i, &r);
        EXPECT_EQ(us(u), c.want_u) << c.u << c.s << c.i;
        EXPECT_EQ(us(s), c.want_s) << c.u << c.s << c.i;
        EXPECT_EQ(us(i), c.want_i) << c.u << c.s << c.i;
        EXPECT_EQ(r.tv_sec, 10);
        // Not every caller wants all four results, so null pointers must be skipped.
        calcru(&t.p, nullptr, nullptr, nullptr, nullptr);  // every output optional
    }
}

// A year of run time times half a year of ticks leaves 64 bits: the
// shares must still be exact.
TEST_F(Resource, LongRunTimesSplitExactly) {
    test_proc t;
    t.p.p_rtime = bt(366LL * 86400, 123456);
    t.p.p_uticks = 183ULL * 86400 * 100;
    t.p.p_sticks = 100ULL * 86400 * 100 + 7;
    t.p.p_iticks = 3;
    struct timeval u, s, i;
    calcru(&t.p, &u, &s, &i, nullptr);
    // The total is about 3.2e13 microseconds and the user ticks about 1.6e9, so their product is
    // near 5e22 while 64 bits end at about 1.8e19. The expected values are therefore computed in
    // 128 bits, and the odd 7 and 3 ticks keep the division from coming out even.
    const unsigned __int128 tot = 366ULL * 86400 * 1000000 + 123455;  // the fraction reads one short
    const unsigned __int128 ticks = t.p.p_uticks + t.p.p_sticks + t.p.p_iticks;
    EXPECT_EQ(us(u), static_cast<uint64_t>(tot * t.p.p_uticks / ticks));
    EXPECT_EQ(us(s), static_cast<uint64_t>(tot * t.p.p_sticks / ticks));
    EXPECT_EQ(us(i), static_cast<uint64_t>(tot * t.p.p_iticks / ticks));
}

TEST_F(Resource, RuaddCarriesMicrosecondsKeepsTheLargestRssAndSumsTheCounters) {
    struct rusage a = {}, b = {};
    // 1.6 s and 2.5 s make 4.1 s, with one carry. The system times add up to exactly 1000000
    // microseconds, the smallest sum that must carry.
    a.ru_utime = {1, 600000};
    b.ru_utime = {2, 500000};
    a.ru_stime = {0, 999999};
    b.ru_stime = {0, 1};
    a.ru_maxrss = 10;
    b.ru_maxrss = 30;
    // The thirteen counters from ru_ixrss on lie next to each other as 32-bit integers, so they
    // are walked as an array. Each gets its own value, k + 1 against 100 * (k + 1), so a counter
    // added to the wrong neighbour would show. A change in the order or width of these fields must
    // be followed here.
    int32_t* ac = &a.ru_ixrss;
    int32_t* bc = &b.ru_ixrss;
    for (int k = 0; k < 13; k++) {
        ac[k] = k + 1;
        bc[k] = 100 * (k + 1);
    }
    ruadd(&a, &b);
    EXPECT_EQ(a.ru_utime.tv_sec, 4);
    EXPECT_EQ(a.ru_utime.tv_usec, 100000);
    EXPECT_EQ(a.ru_stime.tv_sec, 1);
    EXPECT_EQ(a.ru_stime.tv_usec, 0);
    EXPECT_EQ(a.ru_maxrss, 30);
    for (int k = 0; k < 13; k++) EXPECT_EQ(ac[k], 101 * (k + 1)) << k;
    // The second call has the smaller value on the other side, so the maximum must keep what it
    // had.
    b.ru_maxrss = 5;
    ruadd(&a, &b);
    EXPECT_EQ(a.ru_maxrss, 30);
}

TEST_F(Resource, GetrusageOfSelfAddsTheThreadsAndOfChildrenTheReaped) {
    test_proc t;
    t.p.p_stats->p_ru.ru_minflt = 7;
    t.p.p_stats->p_cru.ru_majflt = 9;
    t.l.l_ru.ru_minflt = 3;
    // l_ncsw counts all switches and l_nivcsw the involuntary ones, so the voluntary count is the
    // difference, 10 - 4 = 6.
    t.l.l_ncsw = 10;
    t.l.l_nivcsw = 4;
    t.p.p_rtime = bt(2, 0);
    struct rusage ru;
    ASSERT_EQ(getrusage1(&t.p, RUSAGE_SELF, &ru), 0);
    EXPECT_EQ(ru.ru_minflt, 10);
    EXPECT_EQ(ru.ru_nvcsw, 6);
    EXPECT_EQ(ru.ru_nivcsw, 4);
    // There are 2 s of run time and no ticks, so the split falls back to halves of 1 s.
    EXPECT_EQ(us(ru.ru_utime), 1000000u);
    EXPECT_EQ(us(ru.ru_stime), 1000000u);
    ASSERT_EQ(getrusage1(&t.p, RUSAGE_CHILDREN, &ru), 0);
    EXPECT_EQ(ru.ru_majflt, 9);
    // Neither the process's 7 faults nor its thread's 3 may leak into the children's record.
    EXPECT_EQ(ru.ru_minflt, 0);
    EXPECT_EQ(getrusage1(&t.p, 1, &ru), EINVAL);
    EXPECT_EQ(getrusage1(&t.p, -2, &ru), EINVAL);
}

// A new process starts with no usage of its own and none from children, so both fault counts must
// read 0 in the copy, while timers and profiling settings carry over. The copy belongs to the
// caller, who gives it back with pstatsfree.
TEST_F(Resource, ChildStatisticsKeepTimersAndProfilingOnly) {
    struct pstats ps = {};
    ps.p_ru.ru_minflt = 5;
    ps.p_cru.ru_minflt = 6;
    ps.p_timer[1].it_value.tv_sec = 3;
    ps.p_prof.pr_scale = 77;
    ps.p_start.tv_sec = 99;
    struct pstats* c = pstatscopy(&ps);
    EXPECT_EQ(c->p_ru.ru_minflt, 0);
    EXPECT_EQ(c->p_cru.ru_minflt, 0);
    EXPECT_EQ(c->p_timer[1].it_value.tv_sec, 3);
    EXPECT_EQ(c->p_prof.pr_scale, 77u);
    pstatsfree(c);
}

// ---- The CPU-time limit, once a second.

struct cpu_case {
    int64_t runtime;
    rlim_t soft, hard;
    int sig;           // 0: none
    rlim_t soft_after;
};

TEST_F(Resource, CpuLimitWarnsThenKills) {
    // A limit counts as reached when the run time equals it. The hard limit is looked at first, so
    // 20 against 10 and 20 kills and leaves the soft limit alone. At 17 the extension would end at
    // 22 and is cut to 20. The last row has both limits at 0, which a negative run time compared
    // as unsigned would exceed.
    const cpu_case table[] = {
        {9, 10, 20, 0, 10},
        {10, 10, 20, 24, 15},   // SIGXCPU, five more seconds
        {17, 17, 20, 24, 20},   // never past the hard limit
        {20, 10, 20, 9, 10},    // SIGKILL at the hard limit
        {25, 25, 25, 9, 25},
        {-1, 0, 0, 0, 0},       // a clock gone backwards checks nothing
    };
    for (const auto& c : table) {
        signals_posted.clear();
        // Listed, because the statistics pass finds its processes by walking the list.
        test_proc t(4242, true);
        t.p.p_rtime.sec = c.runtime;
        t.lim(RLIMIT_CPU) = {c.soft, c.hard};
        sched_pstats();
        if (c.sig == 0) {
            EXPECT_TRUE(signals_posted.empty()) << c.runtime;
        } else {
            ASSERT_EQ(signals_posted.size(), 1u) << c.runtime;
            EXPECT_EQ(signals_posted[0].p, &t.p);
            EXPECT_EQ(signals_posted[0].sig, c.sig) << c.runtime;
        }
        EXPECT_EQ(t.lim(RLIMIT_CPU).rlim_cur, c.soft_after) << c.runtime;
    }
    // The console was not emptied between the rows, so the message of either killing row is still
    // there.
    EXPECT_NE(host::console_take().find("pid 4242 is killed: exceeded RLIMIT_CPU"), std::string::npos);
}

// The five seconds go to the process over its soft limit, not to every
// process sharing its record.
TEST_F(Resource, CpuLimitGraceStaysWithTheProcess) {
    test_proc t(4343, true);
    struct plimit* shared = t.p.p_limit;
    // Written straight into the record while the process is its one holder, so no copy is made
    // before the pass runs.
    shared->pl_rlimit[RLIMIT_CPU] = {10, 30};
    lim_addref(shared);  // a child shares it
    t.p.p_rtime.sec = 12;
    sched_pstats();
    ASSERT_EQ(signals_posted.size(), 1u);
    EXPECT_EQ(signals_posted[0].sig, 24);
    EXPECT_EQ(shared->pl_rlimit[RLIMIT_CPU].rlim_cur, 10u);
    EXPECT_NE(t.p.p_limit, shared);
    // The five seconds are added to the soft limit, not to the run time: 10 + 5 = 15, although 12
    // seconds have been used.
    EXPECT_EQ(t.lim(RLIMIT_CPU).rlim_cur, 15u);
    // This is the child's reference. The private copy still holds the other one and lets it go
    // when t is destroyed.
    lim_free(shared);
}

}  // namespace
