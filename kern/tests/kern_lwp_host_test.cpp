// LWP ids past the counter's wrap, the deadlock answers of lwp_wait, and
// the cached zombie of a detached LWP.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kern/kern_lwp_internal.h"
#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/uidinfo.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_extern.h"

namespace {

std::vector<int32_t> ids_of(const struct proc* p) {
    std::vector<int32_t> ids;
    for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) ids.push_back(l->l_lid);
    return ids;
}

// A process with hand-made LWPs of the given ids, in list order.
struct lid_fixture {
    struct proc p{};
    std::vector<std::unique_ptr<struct lwp>> lwps;
    explicit lid_fixture(const std::vector<int32_t>& ids) {
        struct lwp* prev = nullptr;
        for (int32_t id : ids) {
            lwps.push_back(std::make_unique<struct lwp>());
            struct lwp* l = lwps.back().get();
            l->l_lid = id;
            if (prev == nullptr)
                ilist<&lwp::l_sibling>(p.p_lwps).insert_head(l);
            else
                ilist<&lwp::l_sibling>::insert_after(prev, l);
            prev = l;
        }
    }
};

TEST(lwp_ids, counter_then_scan_for_the_lowest_free_id) {
    const struct {
        const char* what;
        uint32_t counter;
        std::vector<int32_t> before;
        int32_t id;
        std::vector<int32_t> after;
        uint32_t counter_after;
    } cases[] = {
        {"first", 0, {}, 1, {1}, 1},
        {"newest first", 2, {2, 1}, 3, {3, 2, 1}, 3},
        {"last from the counter", 0x7ffffffe, {1}, 0x7fffffff, {0x7fffffff, 1}, 0x7fffffff},
        {"wrap: never 0 or 1", 0x7fffffff, {0x7fffffff, 1}, 2, {0x7fffffff, 2, 1}, 0x80000002},
        {"next above the last scanned", 0x80000002, {0x7fffffff, 2, 1}, 3, {0x7fffffff, 3, 2, 1}, 0x80000003},
        {"taken: above the run", 0x80000002, {0x7fffffff, 5, 4, 3, 2, 1}, 6, {0x7fffffff, 6, 5, 4, 3, 2, 1},
         0x80000006},
        {"taken at the top: from 2", 0xfffffffe, {0x7fffffff, 1}, 2, {0x7fffffff, 2, 1}, 0x80000002},
        {"below every id", 0x80000001, {0x7fffffff, 9, 8}, 2, {0x7fffffff, 9, 8, 2}, 0x80000002},
        {"into a hole", 0x80000003, {0x7fffffff, 9, 2, 1}, 4, {0x7fffffff, 9, 4, 2, 1}, 0x80000004},
    };
    for (const auto& c : cases) {
        lid_fixture f(c.before);
        f.p.p_nlwpid = static_cast<int>(c.counter);
        struct lwp l{};
        lwp_assign_lid(&f.p, &l);
        EXPECT_EQ(l.l_lid, c.id) << c.what;
        EXPECT_EQ(ids_of(&f.p), c.after) << c.what;
        EXPECT_EQ(static_cast<uint32_t>(f.p.p_nlwpid), c.counter_after) << c.what;
    }
}

// A process with LWPs a (1) and b (2), neither a zombie.
class lwp_waits : public ::testing::Test {
protected:
    struct proc p{};
    struct lwp a{}, b{};

    void SetUp() override {
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        cv_init(&p.p_lwpcv, "lwpwait");
        for (struct lwp* l : {&b, &a}) {
            l->l_proc = &p;
            l->l_stat = LSSLEEP;
            ilist<&lwp::l_sibling>(p.p_lwps).insert_head(l);
        }
        a.l_lid = 1;
        b.l_lid = 2;
        p.p_nlwps = p.p_nrlwps = 2;
    }
    void TearDown() override {
        cv_destroy(&p.p_lwpcv);
        mutex_obj_free(p.p_lock);
    }
    int wait(int32_t lid, bool exiting = false) {
        mutex_enter(p.p_lock);
        int error = lwp_wait(&a, lid, nullptr, exiting);
        mutex_exit(p.p_lock);
        return error;
    }
};

TEST_F(lwp_waits, waiting_for_a_waiter_of_the_caller_is_a_deadlock) {
    b.l_waitingfor = a.l_lid;  // b sits in lwp_wait for a
    p.p_nlwpwait = 1;
    EXPECT_EQ(wait(b.l_lid), EDEADLK);
    EXPECT_EQ(p.p_nlwpwait, 1);  // a's count undone, b's kept
    EXPECT_EQ(a.l_waitingfor, 0);
    EXPECT_EQ(b.l_waiter, 0);
}

TEST_F(lwp_waits, any_wait_while_every_other_lwp_waits_is_a_deadlock) {
    b.l_waitingfor = 0;  // b waits for any
    p.p_nlwpwait = 1;
    EXPECT_EQ(wait(0), EDEADLK);
    EXPECT_EQ(p.p_nlwpwait, 1);
}

TEST_F(lwp_waits, nothing_to_wait_for) {
    EXPECT_EQ(wait(7), ESRCH);  // no such LWP
    b.l_prflag |= LPR_DETACHED;
    p.p_ndlwps = 1;
    EXPECT_EQ(wait(0), ESRCH);    // a detached LWP is never collected
    EXPECT_EQ(wait(2), ESRCH);
    EXPECT_EQ(p.p_nlwpwait, 0);
}

// LWPs made by lwp_create in a process of their own.  They never run
// here: exiting is done as lwp_exit leaves the books, without the switch.
class lwp_lifecycle : public ::testing::Test {
protected:
    struct proc p{};
    struct plimit limit{};
    kauth_cred_t saved_cred = nullptr;  // the creating thread's own

    static void nothing(void*) {}

    void SetUp() override {
        static bool once;
        if (!once) lwpinit();
        once = true;
        if (proc_lock == nullptr) pid_table_setup(nullptr);
        if (uihashtbl == nullptr) uid_init();
        kauth_test::scopes_up();
        p.p_cred = kauth_cred_alloc();
        // The creator's real user is counted: a creating thread has a
        // credential, as every thread of the kernel does.
        saved_cred = curlwp->l_cred;
        if (saved_cred == nullptr) {
            kauth_cred_hold(p.p_cred);
            curlwp->l_cred = p.p_cred;
        }
        limit.pl_rlimit[RLIMIT_NTHR].rlim_cur = ~static_cast<rlim_t>(0);
        p.p_limit = &limit;
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        cv_init(&p.p_lwpcv, "lwpwait");
        p.p_stat = SACTIVE;
    }
    void TearDown() override {
        while (struct lwp* l = p.p_lwps) {
            if (l->l_stat != LSZOMB) exit_books(l);
            mutex_enter(p.p_lock);
            if (p.p_zomblwp == l) p.p_zomblwp = nullptr;
            lwp_free(l, false, false);  // releases p_lock
        }
        cv_destroy(&p.p_lwpcv);
        mutex_obj_free(p.p_lock);
        if (curlwp->l_cred != saved_cred) {
            kauth_cred_free(curlwp->l_cred);
            curlwp->l_cred = saved_cred;
        }
        kauth_cred_free(p.p_cred);
    }

    struct lwp* create(int flags = 0) {
        struct lwp* l = nullptr;
        EXPECT_EQ(lwp_create(curlwp, &p, 0, flags, nullptr, 0, nothing, nullptr, &l, SCHED_OTHER), 0);
        return l;
    }

    // What lwp_exit leaves behind.
    void exit_books(struct lwp* l) {
        mutex_enter(proc_lock);
        ilist<&lwp::l_list>::remove(l);
        mutex_exit(proc_lock);
        kauth_cred_free(l->l_cred);
        l->l_cred = nullptr;
        mutex_enter(p.p_lock);
        p.p_nzlwps++;
        if (l->l_prflag & LPR_DETACHED) p.p_zomblwp = l;
        l->l_stat = LSZOMB;
        p.p_nrlwps--;
        mutex_exit(p.p_lock);
    }
};

// An LWP made from a user context starts suspended when asked, or when
// its creator is to suspend, exit or reboot; stopped in a process that is
// stopped or stopping; runnable otherwise (not here: it would run).  A
// suspended or stopped one is not counted as running and waits on its
// CPU's LWP lock.
TEST_F(lwp_lifecycle, lwp_from_a_context_starts_suspended_or_stopped) {
    static struct emul em = {};
    em.e_startlwp = nothing;  // never reached: nothing here runs
    p.p_emul = &em;
    struct lwp* creator = create();
    static const struct {
        const char* what;
        unsigned long flags;
        int creator_flag;
        int p_stat;
        uint32_t p_sflag;
        int stat;
    } cases[] = {
        {"asked for", LWP_SUSPENDED, 0, SACTIVE, 0, LSSUSPENDED},
        {"the creator is to suspend", 0, LW_WSUSPEND, SACTIVE, 0, LSSUSPENDED},
        {"the creator is to exit", 0, LW_WEXIT, SACTIVE, 0, LSSUSPENDED},
        {"the creator is to reboot", 0, LW_WREBOOT, SACTIVE, 0, LSSUSPENDED},
        {"the process is stopped", 0, 0, SSTOP, 0, LSSTOP},
        {"the process is stopping", 0, 0, SACTIVE, PS_STOPPING, LSSTOP},
        {"detached and stopped", LWP_DETACHED, 0, SSTOP, 0, LSSTOP},
        {"asked for in a stopped process", LWP_SUSPENDED, 0, SSTOP, 0, LSSUSPENDED},
    };
    std::vector<struct lwp*> made;
    for (const auto& c : cases) {
        creator->l_flag = c.creator_flag;
        p.p_stat = c.p_stat;
        p.p_sflag = c.p_sflag;
        const int running = p.p_nrlwps;
        const int detached = p.p_ndlwps;
        int32_t lid = 0;
        ASSERT_EQ(do_lwp_create(creator, nullptr, c.flags, &lid), 0) << c.what;
        struct lwp* l = p.p_lwps;  // the newest
        made.push_back(l);
        EXPECT_EQ(l->l_lid, lid) << c.what;
        EXPECT_EQ(l->l_stat, c.stat) << c.what;
        EXPECT_EQ(p.p_nrlwps, running) << c.what;
        EXPECT_EQ(p.p_ndlwps, detached + ((c.flags & LWP_DETACHED) ? 1 : 0)) << c.what;
        EXPECT_EQ(l->l_mutex, l->l_cpu->ci_schedstate.spc_lwplock) << c.what;
    }
    creator->l_flag = 0;
    p.p_stat = SACTIVE;
    p.p_sflag = 0;
    // Their u-areas are do_lwp_create's; the machine doubles keep none.
    for (struct lwp* l : made) {
        uvm_uarea_free(reinterpret_cast<vaddr_t>(l->l_addr));
        l->l_addr = nullptr;
    }
}

TEST_F(lwp_lifecycle, detached_zombie_is_reused_by_the_next_create) {
    struct lwp* first = create();
    struct lwp* d = create(LWP_DETACHED);
    EXPECT_EQ(first->l_lid, 1);
    EXPECT_EQ(d->l_lid, 2);
    EXPECT_EQ(p.p_ndlwps, 1);
    exit_books(d);
    ASSERT_EQ(p.p_zomblwp, d);
    struct lwp* next = create();
    EXPECT_EQ(next, d);  // the same object, recycled
    EXPECT_EQ(p.p_zomblwp, nullptr);
    EXPECT_EQ(next->l_lid, 3);
    EXPECT_EQ(next->l_stat, LSIDL);
    EXPECT_EQ(p.p_nlwps, 2);
    EXPECT_EQ(p.p_nzlwps, 0);
    EXPECT_EQ(p.p_ndlwps, 0);
    EXPECT_EQ(ids_of(&p), (std::vector<int32_t>{3, 1}));
}

TEST_F(lwp_lifecycle, detached_zombie_is_freed_by_a_reap) {
    struct lwp* first = create();
    struct lwp* d = create(LWP_DETACHED);
    struct lwp* z = create();
    exit_books(d);
    exit_books(z);
    mutex_enter(p.p_lock);
    int32_t departed = 0;
    EXPECT_EQ(lwp_wait(first, 0, &departed, false), 0);
    EXPECT_EQ(departed, z->l_lid);
    EXPECT_EQ(p.p_zomblwp, nullptr);
    EXPECT_EQ(p.p_nlwps, 1);
    EXPECT_EQ(p.p_nzlwps, 0);
    EXPECT_EQ(p.p_ndlwps, 0);
    EXPECT_EQ(p.p_nlwpwait, 0);
    EXPECT_EQ(p.p_lwps, first);
    // Nothing left to collect.
    EXPECT_EQ(lwp_wait(first, 0, nullptr, false), ESRCH);
    mutex_exit(p.p_lock);
}

// Every LWP but a process's first counts for its creator's real user: the
// thread limit refuses one more (an ordinary user has no bypass), and
// freeing one gives its count back, so the limit has room again.
TEST_F(lwp_lifecycle, real_users_lwp_count_follows_create_and_free) {
    constexpr uid_t kUid = 4242;  // no other test's user: its count starts at 0
    kauth_test::acting_as creator(kUid);
    kauth_cred_free(p.p_cred);
    p.p_cred = kauth_test::cred_of(kUid);
    limit.pl_rlimit[RLIMIT_NTHR].rlim_cur = 2;
    ASSERT_EQ(chglwpcnt(kUid, 0), 0);

    struct lwp* first = create();
    EXPECT_EQ(chglwpcnt(kUid, 0), 0);
    create();
    struct lwp* third = create();
    EXPECT_EQ(chglwpcnt(kUid, 0), 2);
    struct lwp* refused = nullptr;
    EXPECT_EQ(lwp_create(curlwp, &p, 0, 0, nullptr, 0, nothing, nullptr, &refused, SCHED_OTHER), EAGAIN);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(chglwpcnt(kUid, 0), 2);
    EXPECT_EQ(p.p_nlwps, 3);

    exit_books(third);
    mutex_enter(p.p_lock);
    EXPECT_EQ(lwp_wait(first, third->l_lid, nullptr, false), 0);
    mutex_exit(p.p_lock);
    EXPECT_EQ(chglwpcnt(kUid, 0), 1);
    EXPECT_NE(create(), nullptr);
    EXPECT_EQ(chglwpcnt(kUid, 0), 2);
}

// An id drawn from the process table names no process: a lookup of it
// must not hand out the LWP as one.
TEST_F(lwp_lifecycle, id_from_the_process_table_is_no_process) {
    pid_table_setup(nullptr);
    create();
    struct lwp* l = create(LWP_PIDLID);
    EXPECT_TRUE(l->l_pflag & LP_PIDLID);
    EXPECT_GT(l->l_lid, 0);
    mutex_enter(proc_lock);
    EXPECT_EQ(proc_find_raw(l->l_lid), nullptr);
    EXPECT_EQ(proc_find(l->l_lid), nullptr);
    mutex_exit(proc_lock);
}

// A zombie still on its CPU stands on its stack: freeing it is a bug.
TEST_F(lwp_lifecycle, freeing_an_lwp_still_running_panics) {
    create();
    struct lwp* z = create();
    exit_books(z);
    z->l_pflag |= LP_RUNNING;
    mutex_enter(p.p_lock);
    HOST_EXPECT_PANIC(lwp_free(z, false, false), "lwp_free");
    z->l_pflag &= ~LP_RUNNING;
    if (mutex_owned(p.p_lock)) mutex_exit(p.p_lock);
}

}  // namespace

namespace {

// A vfork child borrows its parent's block and may not take its own; an
// LWP that has one gets the same user address again.
TEST(lwp_ctl, vfork_child_is_refused_and_a_block_is_given_once) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    const int saved_lflag = p->p_lflag;
    vaddr_t uaddr = 0;
    p->p_lflag |= PL_PPWAIT;
    EXPECT_EQ(lwp_ctl_alloc(&uaddr), EBUSY);
    EXPECT_EQ(uaddr, 0u);
    p->p_lflag = saved_lflag;

    struct lcpage page{};
    page.lcp_kaddr = 0x10000;
    page.lcp_uaddr = 0x7000000;
    l->l_lcpage = &page;
    l->l_lwpctl = reinterpret_cast<struct lwpctl*>(page.lcp_kaddr + 8 * 37);
    EXPECT_EQ(lwp_ctl_alloc(&uaddr), 0);
    EXPECT_EQ(uaddr, page.lcp_uaddr + 8 * 37);
    l->l_lcpage = nullptr;
    l->l_lwpctl = nullptr;
}

}  // namespace

namespace {

// What a suspension request does by the target's state, where it needs no
// wake-up: a sleep that cannot be interrupted keeps sleeping with the
// request set; embryonic and zombie targets refuse; a caller that is
// exiting may not suspend anyone.
TEST(lwp_suspend, by_target_state) {
    const struct {
        int stat;
        int flag;
        int caller_flag;
        int error;
        bool requested;
    } cases[] = {
        {LSSLEEP, 0, 0, 0, true},
        {LSRUN, 0, 0, 0, true},
        {LSONPROC, 0, 0, 0, true},
        {LSSUSPENDED, 0, 0, 0, false},
        {LSIDL, 0, 0, EINTR, false},
        {LSZOMB, 0, 0, EINTR, false},
        {LSRUN, 0, LW_WEXIT, EDEADLK, false},
        {LSRUN, 0, LW_WCORE, EDEADLK, false},
    };
    kmutex_t lock;
    mutex_init(&lock, MUTEX_SPIN, SPL_SCHED);
    for (const auto& c : cases) {
        struct proc p{};
        struct lwp cur{}, t{};
        cur.l_flag = c.caller_flag;
        t.l_proc = &p;
        t.l_stat = c.stat;
        t.l_flag = c.flag;
        t.l_cpu = curcpu();
        t.l_mutex = &lock;
        curcpu()->ci_astpending = 0;
        const int held = curcpu()->ci_mtx_count;
        lwp_lock(&t);
        EXPECT_EQ(lwp_suspend(&cur, &t), c.error) << c.stat;
        EXPECT_EQ(curcpu()->ci_mtx_count, held) << c.stat;  // released on every path
        EXPECT_EQ((t.l_flag & LW_WSUSPEND) != 0, c.requested) << c.stat;
        EXPECT_EQ(t.l_stat, c.stat) << c.stat;
        if (c.stat == LSRUN || c.stat == LSONPROC) {
            EXPECT_EQ(curcpu()->ci_astpending != 0, c.requested) << c.stat;
        }
    }
    curcpu()->ci_astpending = 0;
    mutex_destroy(&lock);
}

}  // namespace
