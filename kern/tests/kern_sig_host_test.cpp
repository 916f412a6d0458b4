// Signal delivery over hand-made processes and LWPs: the property table,
// posting's edge cases (continue and stop signals, repeated senders,
// tracing, orphaned groups, forced trap signals, blocked LWPs), the exec
// reset and the job-control stop finished by the callout.

#include <gtest/gtest.h>

#include "sys/signalvar.h"

#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/hook.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/ucontext.h"

// The pool of records (kern/kern_sigacts.cpp).
extern pool_cache_t ksiginfo_cache;

namespace {

// A process (pid 50, child of pid 49) with LWPs on this CPU, actions of
// its own, and a group with job control unless said otherwise.
struct sigproc {
    struct proc parent{}, p{};
    struct lwp l[2]{};
    struct pgrp grp{};
    struct pstats stats{};
    kmutex_t lwplock;

    explicit sigproc(int nlwps = 1) {
        static bool ready = false;
        static struct proc base;
        static struct lwp base_lwp;
        kauth_test::scopes_up();
        if (!ready) {
            signal_init();
            base.p_lwps = &base_lwp;
            siginit(&base);  // the actions every process here copies
            if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            ready = true;
        }
        mutex_init(&lwplock, MUTEX_SPIN, SPL_SCHED);
        grp.pg_jobc = 1;
        for (struct proc* q : {&parent, &p}) {
            q->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            q->p_stat = SACTIVE;
            q->p_pgrp = &grp;
            q->p_stats = &stats;
            q->p_cred = kauth_cred_alloc();
            q->p_nice = NZERO;
            q->p_sigacts = sigactsinit(&base, false);
            reset_ctx(q);
        }
        parent.p_pid = 49;
        p.p_pid = 50;
        p.p_pptr = &parent;
        for (int i = nlwps - 1; i >= 0; i--) {
            struct lwp* t = &l[i];
            t->l_proc = &p;
            t->l_lid = i + 1;
            t->l_stat = LSONPROC;
            t->l_pflag = LP_RUNNING;
            t->l_cpu = curcpu();
            t->l_mutex = &lwplock;
            t->l_refcnt = 1;
            t->l_priority = 100;
            t->l_sibling.le_next = p.p_lwps;
            p.p_lwps = t;
            p.p_nlwps++;
            p.p_nrlwps++;
        }
    }
    ~sigproc() {
        struct ksiginfoq kq;
        ksiginfo_queue_init(&kq);
        for (struct proc* q : {&parent, &p}) {
            sigclearall(q, nullptr, &kq);
            sigactsfree(q->p_sigacts);
            kauth_cred_free(q->p_cred);
            mutex_obj_free(q->p_lock);
        }
        ksiginfo_queue_drain(&kq);
        mutex_destroy(&lwplock);
        curcpu()->ci_astpending = 0;
    }
    sigproc(const sigproc&) = delete;
    sigproc& operator=(const sigproc&) = delete;

    // As process 0's: the default-ignore signals (but SIGCONT) ignored.
    static void reset_ctx(struct proc* q) {
        struct sigctx* ctx = p_sigctx_of(q);
        *ctx = {};
        for (int s = 1; s < NSIG; s++)
            if ((sigprop[s] & SIGPROP_IGNORE) != 0 && s != SIGCONT) sigaddset_k(&ctx->ps_sigignore, s);
    }
    void catch_signal(struct proc* q, int signo) {
        SIGACTION(q, signo).sa_handler = 0x10000;
        sigaddset_k(&p_sigctx_of(q)->ps_sigcatch, signo);
        sigdelset_k(&p_sigctx_of(q)->ps_sigignore, signo);
    }
    void ignore_signal(struct proc* q, int signo) {
        SIGACTION(q, signo).sa_handler = SIG_IGN;
        sigaddset_k(&p_sigctx_of(q)->ps_sigignore, signo);
        sigdelset_k(&p_sigctx_of(q)->ps_sigcatch, signo);
    }

    void post(int signo, int32_t pid = 0, uint32_t flags = 0, struct proc* to = nullptr) {
        struct proc* q = to != nullptr ? to : &p;
        ksiginfo_t ksi{};
        ksi.ksi_signo = signo;
        ksi.ksi_pid = pid;
        ksi.ksi_flags = flags;
        mutex_enter(q->p_lock);
        kpsignal2(q, &ksi);
        mutex_exit(q->p_lock);
    }
    bool pending(int signo, struct proc* q = nullptr) {
        return sigismember_k(&p_sigpend_of(q != nullptr ? q : &p)->sp_set, signo);
    }
    // The records queued for signo on the process set.
    std::vector<ksiginfo_t*> records(int signo) {
        std::vector<ksiginfo_t*> v;
        for (ksiginfo_t* k = p_sigpend_of(&p)->sp_info.tqh_first; k != nullptr; k = k->ksi_list.tqe_next)
            if (k->ksi_signo == signo) v.push_back(k);
        return v;
    }
    void stop(int xstat) {
        p.p_stat = SSTOP;
        p.p_xstat = static_cast<uint16_t>(xstat);
        p.p_waited = 0;
        parent.p_nstopchild = 1;
        for (struct lwp* t = p.p_lwps; t != nullptr; t = t->l_sibling.le_next) {
            t->l_stat = LSSTOP;
            p.p_nrlwps--;
        }
    }
    int take(struct lwp* t) {
        mutex_enter(p.p_lock);
        const int sig = issignal(t);
        mutex_exit(p.p_lock);
        return sig;
    }
};

// Every row of the property table, and nothing more.
TEST(SigProps, EveryRow) {
    std::vector<uint32_t> want(NSIG, 0x1);
    want[0] = 0;
    const struct {
        std::vector<int> sigs;
        uint32_t value;
    } rows[] = {
        {{1, 2}, 0x1},          {{3}, 0x3},          {{4, 5}, 0x183},      {{6}, 0x3},
        {{7, 8}, 0x103},        {{9}, 0x241},        {{10, 11, 12}, 0x103}, {{13, 14, 15}, 0x1},
        {{16}, 0x10},           {{17}, 0x244},       {{18}, 0x20c},         {{19}, 0x230},
        {{20}, 0x10},           {{21, 22}, 0x20c},   {{23}, 0x10},          {{24, 25, 26, 27}, 0x1},
        {{28, 29}, 0x10},       {{30, 31}, 0x1},     {{32}, 0x90},
    };
    for (const auto& r : rows)
        for (int s : r.sigs) want[s] = r.value;
    for (int s = 0; s < NSIG; s++) EXPECT_EQ(sigprop[s], want[s]) << "signal " << s;
}

TEST(SigPost, ContinueWakesAStoppedProcessWithoutStayingPending) {
    sigproc t;
    t.stop(SIGSTOP);
    t.post(SIGCONT);
    EXPECT_EQ(t.p.p_stat, SACTIVE);
    EXPECT_FALSE(t.pending(SIGCONT));
    EXPECT_EQ(t.parent.p_nstopchild, 0u);
    EXPECT_EQ(t.l[0].l_stat, LSONPROC);  // made runnable again
    EXPECT_EQ(t.p.p_nrlwps, 1);
}

TEST(SigPost, ContinueToARunningProcessOnlyCancelsStops) {
    sigproc t;
    t.catch_signal(&t.p, SIGTSTP);
    t.post(SIGTSTP);
    ASSERT_TRUE(t.pending(SIGTSTP));
    t.post(SIGCONT);
    EXPECT_FALSE(t.pending(SIGCONT));
    EXPECT_FALSE(t.pending(SIGTSTP));
    EXPECT_TRUE(t.records(SIGTSTP).empty());
    EXPECT_EQ(t.p.p_stat, SACTIVE);
}

// A stop signal and a continue signal cancel the other's pending copy.
TEST(SigPost, StopAndContinueCancelEachOther) {
    const struct {
        int first, second;
    } cases[] = {{SIGTSTP, SIGCONT}, {SIGCONT, SIGTSTP}, {SIGTTOU, SIGCONT}, {SIGCONT, SIGSTOP}};
    for (const auto& c : cases) {
        sigproc t;
        // Caught, so that each is made pending rather than acted on.
        t.catch_signal(&t.p, c.first);
        if (c.second != SIGSTOP) t.catch_signal(&t.p, c.second);
        t.post(c.first, 7);
        ASSERT_TRUE(t.pending(c.first)) << c.first;
        t.post(c.second, 8);
        EXPECT_FALSE(t.pending(c.first)) << c.first << " then " << c.second;
        EXPECT_TRUE(t.records(c.first).empty()) << c.first << " then " << c.second;
        EXPECT_TRUE(t.pending(c.second)) << c.first << " then " << c.second;
    }
}

TEST(SigPost, TheSameSignalTwiceLeavesOneRecordWithTheSecondSender) {
    sigproc t;
    t.catch_signal(&t.p, SIGUSR1);
    t.post(SIGUSR1, 101);
    t.post(SIGUSR1, 202);
    const auto recs = t.records(SIGUSR1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->ksi_pid, 202);
    EXPECT_NE(recs[0]->ksi_flags & KSIF_QUEUED, 0u);
    // Taking it hands over that record and leaves nothing queued.
    ksiginfo_t out{};
    mutex_enter(t.p.p_lock);
    EXPECT_EQ(sigget(p_sigpend_of(&t.p), &out, 0, nullptr), SIGUSR1);
    mutex_exit(t.p.p_lock);
    EXPECT_EQ(out.ksi_pid, 202);
    EXPECT_EQ(out.ksi_flags & (KSIF_QUEUED | KSIF_FROMPOOL), 0u);
    EXPECT_TRUE(t.records(SIGUSR1).empty());
    EXPECT_FALSE(t.pending(SIGUSR1));
}

TEST(SigPost, KillResumesAStoppedTracedProcessOtherSignalsWaitForTheTracer) {
    sigproc t;
    t.p.p_slflag |= PSL_TRACED;
    t.stop(SIGTRAP);
    t.post(SIGUSR1, 5);
    EXPECT_EQ(t.p.p_stat, SSTOP);
    EXPECT_TRUE(t.pending(SIGUSR1));
    EXPECT_EQ(t.records(SIGUSR1).size(), 1u);
    EXPECT_EQ(t.l[0].l_stat, LSSTOP);
    t.post(SIGKILL);
    EXPECT_EQ(t.p.p_stat, SACTIVE);
    EXPECT_TRUE(t.pending(SIGKILL));
    EXPECT_EQ(t.parent.p_nstopchild, 0u);
    EXPECT_EQ(t.l[0].l_stat, LSONPROC);
    // The LWP then takes SIGKILL before anything else.
    EXPECT_EQ(t.take(&t.l[0]), SIGKILL);
}

TEST(SigPost, TerminalStopsToAnOrphanedGroupAreDropped) {
    const struct {
        int signo;
        int jobc;
        bool kept;
    } cases[] = {
        {SIGTTIN, 0, false}, {SIGTTOU, 0, false}, {SIGTSTP, 0, false},
        {SIGTTIN, 1, true},  {SIGSTOP, 0, true},  // not a terminal's stop
    };
    for (const auto& c : cases) {
        sigproc t;
        t.grp.pg_jobc = c.jobc;
        t.post(c.signo);
        EXPECT_EQ(t.pending(c.signo), c.kept) << c.signo << " jobc " << c.jobc;
    }
}

// A trap signal the process ignores (or leaves at default) is forced to
// the default action, so that the process ends with a core; a caught one
// stays caught.
TEST(SigPost, AnIgnoredTrapSignalIsForcedToItsDefault) {
    sigproc t;
    t.ignore_signal(&t.p, SIGSEGV);
    // An ordinary send of an ignored signal is dropped.
    t.post(SIGSEGV);
    EXPECT_FALSE(t.pending(SIGSEGV));
    t.post(SIGSEGV, 0, KSIF_TRAP);
    EXPECT_TRUE(t.pending(SIGSEGV));
    EXPECT_EQ(SIGACTION(&t.p, SIGSEGV).sa_handler, SIG_DFL);
    EXPECT_FALSE(sigismember_k(&p_sigctx_of(&t.p)->ps_sigignore, SIGSEGV));
    // Default and core-dumping: issignal hands it on to be acted on.
    EXPECT_EQ(t.take(&t.l[0]), SIGSEGV);
    EXPECT_NE(sigprop[SIGSEGV] & SIGPROP_CORE, 0u);

    sigproc u;
    u.catch_signal(&u.p, SIGSEGV);
    u.post(SIGSEGV, 0, KSIF_TRAP);
    EXPECT_EQ(SIGACTION(&u.p, SIGSEGV).sa_handler, 0x10000u);
}

// A process whose LWPs are all suspended (the others exited) is woken by
// a signal that ends it, or nothing would ever take that signal and the
// process could not be reaped; a signal it catches, or one that does not
// end it, leaves the LWP suspended.
TEST(SigPost, ASignalThatEndsTheProcessWakesASuspendedLwp) {
    const struct {
        int signo;
        bool caught;
        bool wakes;
    } cases[] = {
        {SIGKILL, false, true}, {SIGTERM, false, true}, {SIGTERM, true, false},
        {SIGUSR1, true, false}, {SIGURG, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.signo) + (c.caught ? " caught" : ""));
        sigproc t;
        if (c.caught) t.catch_signal(&t.p, c.signo);
        t.l[0].l_stat = LSSUSPENDED;
        t.p.p_nrlwps = 0;
        t.post(c.signo);
        EXPECT_EQ(t.l[0].l_stat != LSSUSPENDED, c.wakes);
        EXPECT_EQ(t.p.p_nrlwps, c.wakes ? 1 : 0);
    }
}

TEST(SigPost, ABlockingLwpDoesNotTakeIt) {
    sigproc t(2);
    sigaddset_k(l_sigmask_of(&t.l[0]), SIGUSR1);
    t.catch_signal(&t.p, SIGUSR1);
    curcpu()->ci_astpending = 0;
    t.post(SIGUSR1);
    EXPECT_TRUE(t.pending(SIGUSR1));
    EXPECT_EQ(t.take(&t.l[0]), 0);
    EXPECT_EQ(t.l[0].l_flag & LW_PENDSIG, 0);
    EXPECT_TRUE(t.pending(SIGUSR1));  // still there for the other one
    EXPECT_NE(t.l[1].l_flag & LW_PENDSIG, 0);
    EXPECT_EQ(t.take(&t.l[1]), SIGUSR1);
    // Unblocked, the first LWP would take it as well.
    sigdelset_k(l_sigmask_of(&t.l[0]), SIGUSR1);
    EXPECT_EQ(sigispending(&t.l[0], 0), SIGUSR1);
}

// The searches for a deliverable signal read both words of the first 64
// signals: the LWP's set before the process's, the mask, the stop signals
// left out while a vfork parent waits (issignal only), and the ignored
// ones (sigispending only, over both sets at once).
TEST(SigPending, SearchesBothWordsOfEachSet) {
    struct case_ {
        std::vector<int> lwp, proc, masked, ignored;
        bool ppwait;
        int taken;    // issignal
        int pending;  // sigispending (l, 0)
    };
    const case_ cases[] = {
        {{40}, {}, {}, {}, false, 40, 40},
        {{40}, {33}, {}, {}, false, 40, 33},
        {{}, {33, 62}, {33}, {}, false, 62, 62},
        {{}, {32}, {}, {}, false, 32, 32},
        {{SIGTSTP}, {SIGUSR1}, {}, {}, true, SIGUSR1, SIGTSTP},
        {{SIGTSTP, 41}, {}, {}, {}, true, 41, SIGTSTP},
        {{}, {SIGUSR2, 50}, {}, {SIGUSR2}, false, 50, 50},
        {{3}, {}, {3}, {}, false, 0, 0},
    };
    for (const auto& c : cases) {
        sigproc t;
        for (int s : {3, 32, 33, 40, 41, 50, 62, SIGTSTP, SIGUSR1, SIGUSR2}) t.catch_signal(&t.p, s);
        for (int s : c.lwp) sigaddset_k(&l_sigpend_of(&t.l[0])->sp_set, s);
        for (int s : c.proc) sigaddset_k(&p_sigpend_of(&t.p)->sp_set, s);
        for (int s : c.masked) sigaddset_k(l_sigmask_of(&t.l[0]), s);
        // Marked ignored with the handler left: the search alone decides.
        for (int s : c.ignored) sigaddset_k(&p_sigctx_of(&t.p)->ps_sigignore, s);
        if (c.ppwait) t.p.p_lflag |= PL_PPWAIT;
        EXPECT_EQ(sigispending(&t.l[0], 0), c.pending);
        if (c.pending != 0) {
            EXPECT_EQ(sigispending(&t.l[0], c.pending), c.pending);
        }
        for (int s : c.masked) EXPECT_EQ(sigispending(&t.l[0], s), 0);
        EXPECT_EQ(sigispending(&t.l[0], 45), 0);
        EXPECT_EQ(t.take(&t.l[0]), c.taken);
        t.p.p_lflag &= ~PL_PPWAIT;
        sigemptyset_k(&p_sigctx_of(&t.p)->ps_sigignore);
    }
}

// The flags the machine-context loader (below) was given, and its answer.
uint32_t mcontext_flags;
int mcontext_error;

// A context's on-stack mark, then its stack's, reach l_sigstk under the
// process lock; a refused machine context changes neither.
TEST(SigContext, StackMarkAndStackFlags) {
    struct case_ {
        uint32_t flags;
        int ss_flags;    // of the context's stack
        int before;      // l_sigstk.ss_flags
        int error;       // the loader's
        int after;
    };
    const case_ cases[] = {
        {_UC_CPU | _UC_SETSTACK, 0, 0, 0, SS_ONSTACK},
        {_UC_CPU | _UC_CLRSTACK, 0, SS_ONSTACK, 0, 0},
        {_UC_CPU, 0, SS_ONSTACK, 0, SS_ONSTACK},
        {_UC_CPU | _UC_CLRSTACK | _UC_STACK, SS_ONSTACK, 0, 0, SS_ONSTACK},
        {_UC_CPU | _UC_SETSTACK | _UC_STACK, 0, 0, 0, 0},
        {_UC_CPU | _UC_SETSTACK, 0, SS_DISABLE, 0, SS_DISABLE | SS_ONSTACK},
        {_UC_CPU | _UC_SETSTACK | _UC_STACK, SS_ONSTACK, 0, EINVAL, 0},
    };
    for (const auto& c : cases) {
        sigproc t;
        ucontext_t uc{};
        uc.uc_flags = c.flags;
        uc.uc_link = 0x1230;
        uc.uc_stack.ss_flags = c.ss_flags;
        t.l[0].l_sigstk.ss_flags = c.before;
        mcontext_error = c.error;
        mcontext_flags = 0;
        mutex_enter(t.p.p_lock);
        EXPECT_EQ(setucontext(&t.l[0], &uc), c.error);
        EXPECT_TRUE(mutex_owned(t.p.p_lock));
        mutex_exit(t.p.p_lock);
        EXPECT_EQ(mcontext_flags & _UC_CPU, uint32_t{_UC_CPU});
        EXPECT_EQ(t.l[0].l_sigstk.ss_flags, c.after);
        EXPECT_EQ(t.l[0].l_ctxlink, c.error == 0 ? reinterpret_cast<void*>(0x1230) : nullptr);
    }
    mcontext_error = 0;
}

// Exec resets caught signals to their defaults (those ignored by default
// become ignored), keeps ignored ones, and no pending signal survives.
TEST(SigExec, ActionsAndPendingSignals) {
    sigproc t;
    t.catch_signal(&t.p, SIGINT);
    t.catch_signal(&t.p, SIGURG);
    t.ignore_signal(&t.p, SIGQUIT);
    SIGACTION(&t.p, SIGINT).sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaddset_k(&SIGACTION(&t.p, SIGINT).sa_mask, SIGHUP);
    t.catch_signal(&t.p, SIGUSR2);
    t.post(SIGUSR2, 9);
    t.post(SIGURG, 9);
    ASSERT_TRUE(t.pending(SIGUSR2));
    t.l[0].l_sigstk.ss_flags = 0;
    t.l[0].l_sigstk.ss_size = 65536;

    execsigs(&t.p);
    doexechooks(&t.p);

    const struct sigctx* ctx = p_sigctx_of(&t.p);
    EXPECT_EQ(SIGACTION(&t.p, SIGINT).sa_handler, SIG_DFL);
    EXPECT_FALSE(sigismember_k(&ctx->ps_sigignore, SIGINT));
    EXPECT_EQ(SIGACTION(&t.p, SIGQUIT).sa_handler, SIG_IGN);
    EXPECT_TRUE(sigismember_k(&ctx->ps_sigignore, SIGQUIT));
    EXPECT_EQ(SIGACTION(&t.p, SIGURG).sa_handler, SIG_DFL);
    EXPECT_TRUE(sigismember_k(&ctx->ps_sigignore, SIGURG));
    EXPECT_TRUE(sigisempty_k(&ctx->ps_sigcatch));
    EXPECT_EQ(SIGACTION(&t.p, SIGINT).sa_flags, SA_RESTART);
    EXPECT_TRUE(sigisempty_k(&SIGACTION(&t.p, SIGINT).sa_mask));
    EXPECT_TRUE(sigisempty_k(&p_sigpend_of(&t.p)->sp_set));
    EXPECT_EQ(p_sigpend_of(&t.p)->sp_info.tqh_first, nullptr);
    EXPECT_EQ(t.l[0].l_sigstk.ss_flags, SS_DISABLE);
    EXPECT_EQ(t.l[0].l_sigstk.ss_size, 0u);
}

// A stop that an LWP still running holds up is finished by the callout a
// tick later, and the parent hears of it.
TEST(SigStop, FinishedByTheCallout) {
    sigproc t;
    t.catch_signal(&t.parent, SIGCHLD);
    mutex_enter(t.p.p_lock);
    proc_stop(&t.p, 1, SIGSTOP);
    EXPECT_EQ(t.p.p_stat, SACTIVE);
    EXPECT_NE(t.p.p_sflag & PS_STOPPING, 0);
    EXPECT_NE(t.l[0].l_flag & LW_PENDSIG, 0);  // told to stop at its boundary
    mutex_exit(t.p.p_lock);
    // Nothing changes while it runs.
    proc_stop_callout(nullptr);
    EXPECT_NE(t.p.p_sflag & PS_STOPPING, 0);
    // Once it sleeps interruptibly the next tick stops it and the process.
    static int chan;
    t.l[0].l_stat = LSSLEEP;
    t.l[0].l_flag |= LW_SINTR;
    t.l[0].l_wchan = &chan;
    allproc_head = &t.p;
    t.p.p_list.le_next = nullptr;
    t.p.p_xstat = SIGSTOP;
    proc_stop_callout(nullptr);
    allproc_head = nullptr;
    EXPECT_EQ(t.p.p_stat, SSTOP);
    EXPECT_EQ(t.p.p_sflag & PS_STOPPING, 0);
    EXPECT_EQ(t.l[0].l_stat, LSSTOP);
    EXPECT_EQ(t.p.p_nrlwps, 0);
    EXPECT_EQ(t.parent.p_nstopchild, 1u);
    ASSERT_TRUE(t.pending(SIGCHLD, &t.parent));
    ksiginfo_t out{};
    mutex_enter(t.parent.p_lock);
    (void)siggetinfo(p_sigpend_of(&t.parent), &out, SIGCHLD);
    mutex_exit(t.parent.p_lock);
    EXPECT_EQ(out.ksi_code, CLD_STOPPED);
    EXPECT_EQ(out.ksi_pid, 50);
    EXPECT_EQ(out.ksi_status, SIGSTOP);
    // SIGCONT continues it.
    t.post(SIGCONT);
    EXPECT_EQ(t.p.p_stat, SACTIVE);
    EXPECT_EQ(t.l[0].l_stat, LSSLEEP);  // back to its sleep
    EXPECT_EQ(t.p.p_nrlwps, 1);
}

// Without a record to spare, a signal still arrives with no more than its
// number: a kill under memory pressure is not lost.
TEST(SigPost, NoRecordToSpareStillPostsTheSignal) {
    sigproc t;
    pool_cache_sethardlimit(ksiginfo_cache, static_cast<int>(ksiginfo_cache->pc_pool.pr_nout) + 1, nullptr, 0);
    std::vector<void*> held;
    while (void* k = pool_cache_get(ksiginfo_cache, PR_NONBLOCK)) held.push_back(k);
    t.catch_signal(&t.p, SIGUSR1);
    t.post(SIGUSR1, 77);
    t.post(SIGKILL, 78);
    EXPECT_TRUE(t.pending(SIGUSR1));
    EXPECT_TRUE(t.pending(SIGKILL));
    EXPECT_TRUE(t.records(SIGKILL).empty());
    EXPECT_EQ(t.take(&t.l[0]), SIGKILL);
    ksiginfo_t out{};
    mutex_enter(t.p.p_lock);
    EXPECT_EQ(sigget(p_sigpend_of(&t.p), &out, SIGKILL, nullptr), SIGKILL);
    mutex_exit(t.p.p_lock);
    EXPECT_EQ(out.ksi_code, SI_NOINFO);
    for (void* k : held) pool_cache_put(ksiginfo_cache, k);
    pool_cache_sethardlimit(ksiginfo_cache, 0, nullptr, 0);
}

}  // namespace

namespace {

// A signal note whose process exits leaves the process's list then, and
// its later detach (the queue outliving the process) leaves the freed
// process alone.
TEST(SigFilter, AnExitDetachesTheNote) {
    struct kqueue q{};
    mutex_init(&q.kq_mutex, MUTEX_SPIN, SPL_SCHED);
    cv_init(&q.kq_waitcv, "kqueue");
    selinit(&q.kq_selinfo);
    q.kq_queue.tqh_last = &q.kq_queue.tqh_first;
    struct klist notes{};
    struct proc gone{};
    gone.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    gone.p_klist = &notes;
    struct proc* const saved = curlwp->l_proc;
    curlwp->l_proc = &gone;
    struct knote kn{};
    kn.kn_kq = &q;
    kn.kn_fop = &sig_filtops;
    kn.kn_kevent.ident = SIGUSR1;
    ASSERT_EQ(sig_filtops.f_attach(&kn), 0);
    curlwp->l_proc = saved;
    ASSERT_EQ(notes.slh_first, &kn);

    mutex_enter(gone.p_lock);
    knote(&notes, NOTE_SIGNAL | SIGUSR1);
    mutex_exit(gone.p_lock);
    EXPECT_EQ(kn.kn_kevent.data, 1);
    knote(&notes, static_cast<long>(NOTE_EXIT));
    EXPECT_EQ(notes.slh_first, nullptr);
    EXPECT_NE(kn.kn_status & KNS_DETACHED, 0u);
    mutex_obj_free(gone.p_lock);
    gone.p_lock = nullptr;
    gone.p_klist = nullptr;
    sig_filtops.f_detach(&kn);  // would take the freed process's lock
    EXPECT_EQ(q.kq_nqueued, 1);
    mutex_destroy(&q.kq_mutex);
}

}  // namespace

// Replaces the refusing double with the machine loader's part that
// setucontext's steps rely on: when it takes the context, the on-stack
// mark, under the process lock setucontext has let go.
int cpu_setmcontext(struct lwp* l, const mcontext_t*, uint32_t flags) {
    mcontext_flags = flags;
    if (mcontext_error != 0) return mcontext_error;
    if ((flags & (_UC_SETSTACK | _UC_CLRSTACK)) != 0) {
        mutex_enter(l->l_proc->p_lock);
        if ((flags & _UC_SETSTACK) != 0) l->l_sigstk.ss_flags |= SS_ONSTACK;
        if ((flags & _UC_CLRSTACK) != 0) l->l_sigstk.ss_flags &= ~SS_ONSTACK;
        mutex_exit(l->l_proc->p_lock);
    }
    return 0;
}
