// The once-a-second statistics pass, suspendsched, the clock hooks of the
// time-sharing policy, kernel preemption requests and the fork and exit
// hooks (host-only: they need the host's threads and resched record).

#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/condvar.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

// Drives the scheduler's periodic, clock, preemption, fork and exit entry points with hand-built
// threads and checks the fields and reschedule requests they leave behind. Most tests walk a
// table: each row is loaded into a thread, a process or the CPU's state, one entry point is
// called, and the result is compared with the row. Processes reach the whole-system passes through
// allproc_head, so a process must be linked before such a pass and unlinked before its storage
// goes away. The pass counter, the load averages, the reschedule record and the running thread are
// shared between tests, so tests set what they depend on and several put borrowed state back by
// hand.
extern "C" kcondvar_t lbolt;

namespace {

// A process of lone threads (on no queue, each with a spin mutex as its
// lock), linked on the process list for the test's duration.
struct test_proc {
    struct proc p = {};
    std::vector<struct lwp*> lwps;
    kmutex_t lock;
    explicit test_proc(int nthreads) {
        mutex_init(&lock, MUTEX_SPIN, SPL_SCHED);
        p.p_nice = 20;
        p.p_stat = SACTIVE;
        for (int i = 0; i < nthreads; i++) {
            // The parentheses zero every field, so flags, sleep time, ticks and estimate start at
            // 0 unless a test sets them.
            auto* l = new struct lwp();
            l->l_proc = &p;
            l->l_mutex = &lock;
            l->l_cpu = curcpu();
            l->l_stat = LSSLEEP;
            l->l_class = SCHED_FIFO;  // priorities left alone unless a test wants them
            l->l_priority = 30;
            l->l_inheritedprio = PRI_NONE;
            l->l_syncobj = &sleep_syncobj;
            // Each new thread is put in front of the previous one. The list from p_lwps thus runs
            // from the last thread to the first, while the vector keeps creation order for
            // matching table rows.
            l->l_sibling.le_next = lwps.empty() ? nullptr : lwps.back();
            lwps.push_back(l);
        }
        p.p_lwps = lwps.empty() ? nullptr : lwps.back();
        p.p_list.le_next = allproc_head;
        allproc_head = &p;
    }
    ~test_proc() {
        // Walks the links rather than the nodes, so the process can be taken out from any
        // position; other processes may have been linked since. The threads are deleted only after
        // this, when no pass can reach them.
        for (struct proc** pp = &allproc_head; *pp != nullptr; pp = &(*pp)->p_list.le_next)
            if (*pp == &p) {
                *pp = p.p_list.le_next;
                break;
            }
        for (struct lwp* l : lwps) delete l;
    }
};

TEST(Pstats, LoadAverageCountsRunnableAndRecentSleepersEveryFifthPass) {
    struct {
        int flag;
        int stat;
        // A sleeper that starts at 0 becomes 1 during the pass and still counts; one that starts
        // at 1 becomes 2 and does not.
        u_int slptime;  // before the pass (the pass adds 1 to sleepers)
        bool counted;
    } table[] = {
        {0, LSONPROC, 0, true},
        {0, LSRUN, 0, true},
        {0, LSIDL, 0, true},
        {LW_SINTR, LSRUN, 0, false},
        {LW_SYSTEM, LSONPROC, 0, false},
        {0, LSSLEEP, 0, true},          // asleep under a second
        {LW_SINTR, LSSLEEP, 0, true},
        {0, LSSLEEP, 1, false},         // more than a second
        {0, LSSTOP, 0, false},
        {0, LSSUSPENDED, 0, false},
    };
    const int n = sizeof table / sizeof table[0];
    test_proc tp(n);
    int expect = 0;
    for (int i = 0; i < n; i++) {
        tp.lwps[i]->l_flag = table[i].flag;
        tp.lwps[i]->l_stat = table[i].stat;
        tp.lwps[i]->l_slptime = table[i].slptime;
        // Adds 1 for each counted row, which makes 5 for this table.
        expect += table[i].counted;
    }
    // A system process's threads never count.
    test_proc sys(2);
    sys.p.p_flag = PK_SYSTEM;
    for (struct lwp* l : sys.lwps) l->l_stat = LSONPROC;

    // Every pass adds a second to the sleepers: each starts from the table.
    auto pass = [&] {
        for (int i = 0; i < n; i++) tp.lwps[i]->l_slptime = table[i].slptime;
        sched_pstats();
    };
    averunnable.ldavg[0] = averunnable.ldavg[1] = averunnable.ldavg[2] = 0;
    // Align with the pass counter, which carries over between tests.
    for (int i = 0; i < 5 && averunnable.ldavg[2] == 0; i++) pass();
    ASSERT_NE(averunnable.ldavg[2], 0u);
    // Clearing again removes what the aligning pass added, so the next update starts from 0 and
    // has no decayed part.
    averunnable.ldavg[0] = averunnable.ldavg[1] = averunnable.ldavg[2] = 0;
    u_int ticks_before = sched_pstats_ticks;
    u_int swtime_before = tp.lwps[0]->l_swtime;
    for (int k = 1; k <= 4; k++) {
        pass();
        EXPECT_EQ(averunnable.ldavg[0], 0u) << "pass " << k;
    }
    pass();
    EXPECT_EQ(sched_pstats_ticks, ticks_before + 5);
    // Decay factors in units of 1/2048. From 0, five counted threads give 5 * 164 = 820, 5 * 34 =
    // 170 and 5 * 12 = 60.
    const fixpt_t cexp_[3] = {1884, 2014, 2036};
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(averunnable.ldavg[k], (fixpt_t)(expect * (2048 - cexp_[k]))) << k;
    // Another load-average pass decays what is there.
    fixpt_t prev0 = averunnable.ldavg[0];
    for (int k = 0; k < 5; k++) pass();
    // With 820 from before, (1884 * 820 + 5 * 2048 * 164) / 2048 gives 1574. The sum is divided
    // once, at the end; rounding each part alone could give another result.
    EXPECT_EQ(averunnable.ldavg[0],
              (fixpt_t)((1884ull * prev0 + (uint64_t)expect * 2048 * (2048 - 1884)) / 2048));
    // Ten passes since swtime_before was read: four quiet, one that updates the averages, and five
    // more. The time advances whatever the thread's state.
    for (int i = 0; i < n; i++) EXPECT_EQ(tp.lwps[i]->l_swtime, swtime_before + 10) << i;
    averunnable.ldavg[0] = averunnable.ldavg[1] = averunnable.ldavg[2] = 0;
}

// Each pass scales the percentage by 1948/2048, then adds the share of the ticks and clears them,
// unless the thread's sleep time is nonzero. Every division rounds down by itself: for 1000 and 7
// ticks the parts are 951 and 100 * 143 / 2048 = 6, so 957.
TEST(Pstats, CpuPercentageDecaysAndTakesTheTicksOfThreadsThatDidNotSleep) {
    struct {
        fixpt_t pctcpu;
        u_int cpticks;
        u_int slptime;
        fixpt_t expect_pct;
        u_int expect_ticks;
    } table[] = {
        {2048, 0, 0, 1948, 0},
        {2048, 50, 0, 1948 + 50, 0},     // half of hz: 100 * (50 * 2048 / 100) / 2048
        {0, 100, 0, 100, 0},
        {2048, 50, 1, 1948, 50},         // slept: its ticks stay
        {1000, 7, 0, 1000 * 1948 / 2048 + 100 * (7 * 2048 / 100) / 2048, 0},
    };
    const int n = sizeof table / sizeof table[0];
    test_proc tp(n);
    for (int i = 0; i < n; i++) {
        tp.lwps[i]->l_stat = table[i].slptime ? LSRUN : LSONPROC;  // not incremented
        tp.lwps[i]->l_pctcpu = table[i].pctcpu;
        tp.lwps[i]->l_cpticks = table[i].cpticks;
        tp.lwps[i]->l_slptime = table[i].slptime;
    }
    // The process's own figure only decays, 4096 to 3896; the ticks its threads hand in are not
    // added to it.
    tp.p.p_pctcpu = 4096;
    sched_pstats();
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(tp.lwps[i]->l_pctcpu, table[i].expect_pct) << i;
        EXPECT_EQ(tp.lwps[i]->l_cpticks, table[i].expect_ticks) << i;
    }
    EXPECT_EQ(tp.p.p_pctcpu, 4096u * 1948 / 2048);
}

// cv_wait lets go of the mutex while asleep and holds it again on return, so the trace is written
// under the mutex.
void wait_lbolt(void* arg) {
    auto* m = static_cast<kmutex_t*>(arg);
    mutex_enter(m);
    cv_wait(&lbolt, m);
    host::trace.push_back("woke");
    mutex_exit(m);
}

TEST(Pstats, EveryPassBroadcastsLbolt) {
    synch_init();
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    host::thread_start("a", wait_lbolt, &m, 30);
    host::thread_start("b", wait_lbolt, &m, 30);
    // Both threads must be asleep on lbolt before the pass, since a broadcast does not reach
    // threads that start waiting later.
    host::run_ready();
    EXPECT_TRUE(cv_has_waiters(&lbolt));
    sched_pstats();
    host::run_all();
    // Two entries tell a broadcast from a wakeup of a single waiter.
    EXPECT_EQ(host::trace, (std::vector<std::string>{"woke", "woke"}));
}

// ---- suspendsched.

int sleep_catching(void* chan) { return tsleep(chan, PCATCH, "susp", 0); }

struct suspend_sleeper {
    // Only the address matters, as the sleep channel; each sleeper has its own, so one can be
    // woken without the other.
    int chan;
    bool catching;
    // A mark for a sleep that has not returned yet.
    int result = -99;
};

void suspend_sleep(void* arg) {
    auto* s = static_cast<suspend_sleeper*>(arg);
    s->result = s->catching ? sleep_catching(&s->chan) : tsleep(&s->chan, 0, "susp", 0);
}

TEST(Suspendsched, StopsUserProcessesAndWakesOnlyInterruptibleSleepers) {
    struct proc parent = {};
    struct {
        int p_flag;
        int p_stat;
        bool touched;
        u_int stopchild_added;
    } table[] = {
        {0, SACTIVE, true, 1},
        {0, SSTOP, true, 0},   // already stopped: no new stopped child
        {0, SZOMB, true, 0},   // stopped, but a zombie is not counted
        {PK_SYSTEM, SACTIVE, false, 0},
        {(int)PK_MARKER, SACTIVE, false, 0},
    };
    const int n = sizeof table / sizeof table[0];
    // Pointers, because a test_proc may not move once it is linked, and a growing vector would
    // move its elements.
    std::vector<test_proc*> procs;
    for (auto& c : table) {
        auto* tp = new test_proc(1);
        tp->p.p_flag = c.p_flag;
        tp->p.p_stat = (char)c.p_stat;
        tp->p.p_pptr = &parent;
        // Starts at 1 so that a clearing to 0 shows; only a process newly counted as a stopped
        // child has it cleared.
        tp->p.p_waited = 1;
        tp->lwps[0]->l_stat = LSSTOP;  // not asleep: only flagged
        procs.push_back(tp);
    }

    // Real sleepers in one more user process: one interruptible, one not.
    suspend_sleeper s_int{0, true}, s_plain{0, false};
    struct lwp* li = host::thread_start("intr", suspend_sleep, &s_int, 30);
    struct lwp* lp = host::thread_start("plain", suspend_sleep, &s_plain, 30);
    host::run_ready();
    struct proc up = {};
    up.p_stat = SACTIVE;
    up.p_pptr = &parent;
    // The host's threads are moved into the hand-made process, so that the walk over allproc_head
    // finds them through p_lwps.
    li->l_proc = lp->l_proc = &up;
    li->l_sibling.le_next = lp;
    up.p_lwps = li;
    up.p_list.le_next = allproc_head;
    allproc_head = &up;
    ASSERT_EQ(li->l_stat, LSSLEEP);
    ASSERT_EQ(lp->l_stat, LSSLEEP);

    host::resched = {};
    suspendsched();
    for (int i = 0; i < n; i++) {
        struct proc& p = procs[i]->p;
        int lf = procs[i]->lwps[0]->l_flag;
        if (table[i].touched) {
            EXPECT_EQ(p.p_stat, SSTOP) << i;
            EXPECT_EQ(lf & (LW_WSUSPEND | LW_WREBOOT), LW_WSUSPEND | LW_WREBOOT) << i;
        } else {
            EXPECT_EQ(p.p_stat, table[i].p_stat) << i;
            EXPECT_EQ(lf, 0) << i;
        }
        EXPECT_EQ(p.p_waited, table[i].stopchild_added ? 0u : 1u) << i;
    }
    // Two user processes that were running became stopped children.
    EXPECT_EQ(parent.p_nstopchild, 2u);
    EXPECT_EQ(up.p_stat, SSTOP);
    EXPECT_EQ(li->l_stat, LSRUN);
    EXPECT_EQ(lp->l_stat, LSSLEEP);
    EXPECT_EQ(lp->l_flag & (LW_WSUSPEND | LW_WREBOOT), LW_WSUSPEND | LW_WREBOOT);
    EXPECT_EQ(host::resched.last_flags, RESCHED_IMMED);

    // Taking the head's successor is enough because up was linked last. It must come off before it
    // goes out of scope, and before the destructors below walk the list.
    allproc_head = up.p_list.le_next;
    // suspendsched left this sleeper asleep, so it needs an ordinary wakeup to finish, and its
    // sleep then returns 0.
    wakeup(&s_plain.chan);
    host::run_all();
    EXPECT_EQ(s_plain.result, 0);
    // Requires only that the interrupted sleep returned, not which value it gave.
    EXPECT_NE(s_int.result, -99);
    for (auto* tp : procs) delete tp;
}

// ---- The clock hooks.

TEST(SchedClock, StatisticsTickRaisesTheEstimateToItsLimitAndLowersThePriority) {
    // The second thread is real-time and gets the same ticks, to show that neither its estimate
    // nor its priority moves.
    test_proc tp(2);
    struct lwp* ts = tp.lwps[0];
    struct lwp* rt = tp.lwps[1];
    ts->l_class = SCHED_OTHER;
    ts->l_stat = LSONPROC;
    rt->l_class = SCHED_RR;
    rt->l_estcpu = 1000;
    // One tick adds 1024, up to 36 * 1024 = 36864. With this process's nice value the priorities
    // follow 43 - estcpu / 2048, rounded down: 35840 / 2048 is 17, so 26.
    struct {
        int ticks;
        fixpt_t estcpu;
        pri_t pri;
    } table[] = {
        {1, 1024, 43}, {2, 2048, 42}, {4, 4096, 41}, {35, 35840, 26}, {36, 36864, 25}, {50, 36864, 25},
    };
    int done = 0;
    for (auto& c : table) {
        // done carries over between rows, so the ticks column is a running total: the row for 35
        // adds 31 ticks to the 4 already given.
        for (; done < c.ticks; done++) {
            sched_schedclock(ts);
            sched_schedclock(rt);
        }
        EXPECT_EQ(ts->l_estcpu, c.estcpu) << c.ticks;
        EXPECT_EQ(ts->l_priority, c.pri) << c.ticks;
    }
    EXPECT_EQ(rt->l_estcpu, 1000u);
    EXPECT_EQ(rt->l_priority, 30);
}

TEST(SchedTick, TimeSharingYieldsAtTheSecondTickAndIsPreemptedAtTheThird) {
    sysctl_sched_4qel_setup(nullptr);
    EXPECT_EQ(rrticks, hz / 10);
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct {
        int cls;
        bool idle;
        int flags_before;
        int flags_after;
        // A request with no flags is 0, so absence needs a value of its own, and the request count
        // is checked along with the flags.
        int resched;  // -1 none
    } table[] = {
        {SCHED_OTHER, false, 0, SPCF_SEENRR, -1},
        {SCHED_OTHER, false, SPCF_SEENRR, SPCF_SEENRR | SPCF_SHOULDYIELD, 0},
        {SCHED_OTHER, false, SPCF_SEENRR | SPCF_SHOULDYIELD, SPCF_SEENRR | SPCF_SHOULDYIELD,
         RESCHED_KPREEMPT},
        {SCHED_RR, false, 0, 0, RESCHED_KPREEMPT},
        {SCHED_FIFO, false, SPCF_SEENRR, SPCF_SEENRR, -1},
        {SCHED_OTHER, true, 0, 0, 0},
    };
    int saved_class = lwp0.l_class;
    for (auto& c : table) {
        lwp0.l_class = c.cls;
        // With the idle thread current, the tick asks for a reschedule but leaves the round-robin
        // flags alone, even for the time-sharing class.
        if (c.idle) ci->ci_curlwp = ci->ci_data.cpu_idlelwp;
        spc->spc_flags = c.flags_before;
        // An expired count makes the tick start a new slice, seen below as a reload to rrticks,
        // which happens for every row, FIFO and idle included.
        spc->spc_ticks = 0;
        host::resched = {};
        sched_tick(ci);
        ci->ci_curlwp = &lwp0;
        EXPECT_EQ(spc->spc_flags & (SPCF_SEENRR | SPCF_SHOULDYIELD), c.flags_after) << c.cls;
        EXPECT_EQ(spc->spc_ticks, rrticks);
        if (c.resched < 0) {
            EXPECT_EQ(host::resched.count, 0) << c.cls;
        } else {
            EXPECT_EQ(host::resched.count, 1) << c.cls;
            EXPECT_EQ(host::resched.last_flags, c.resched) << c.cls;
        }
    }
    lwp0.l_class = saved_class;
    spc->spc_flags = 0;
    // A switch clears the round-robin state.
    spc->spc_flags = SPCF_SEENRR | SPCF_SHOULDYIELD;
    yield();
    EXPECT_EQ(spc->spc_flags & (SPCF_SEENRR | SPCF_SHOULDYIELD), 0);
}

// ---- Kernel preemption requests (never carried out in the kernel on
// ---- this machine).

TEST(Kpreempt, RequestsAreDeferredClearedOrKeptByTheThreadsSituation) {
    // The rows alter the very thread that runs the test, so its fields are put back before
    // anything else depends on them.
    struct lwp* l = curlwp;
    struct {
        const char* what;
        u_int dopreempt;
        int nopreempt;
        int pflag;
        int blcnt;
        int stat;
        bool result;
        // What is left in l_dopreempt: a request that can be tried later keeps ACTIVE, a soft
        // interrupt's loses it and keeps only COUNTED, and one for a thread not on its CPU is
        // wiped.
        u_int after;
    } table[] = {
        {"no request", 0, 0, 0, 0, LSONPROC, false, 0},
        {"not on its CPU", DOPREEMPT_ACTIVE, 0, 0, 0, LSSLEEP, true, 0},
        {"in a critical section", DOPREEMPT_ACTIVE, 1, 0, 0, LSONPROC, true,
         DOPREEMPT_ACTIVE | DOPREEMPT_COUNTED},
        {"soft interrupt", DOPREEMPT_ACTIVE, 0, LP_INTR, 0, LSONPROC, true, DOPREEMPT_COUNTED},
        {"holds the big lock", DOPREEMPT_ACTIVE, 0, 0, 1, LSONPROC, true,
         DOPREEMPT_ACTIVE | DOPREEMPT_COUNTED},
        {"machine refuses", DOPREEMPT_ACTIVE, 0, 0, 0, LSONPROC, true,
         DOPREEMPT_ACTIVE | DOPREEMPT_COUNTED},
    };
    int saved_pflag = l->l_pflag;
    for (auto& c : table) {
        l->l_dopreempt = c.dopreempt;
        l->l_nopreempt = c.nopreempt;
        // Added to the thread's own flags, which must survive the test.
        l->l_pflag = saved_pflag | c.pflag;
        l->l_blcnt = (uint16_t)c.blcnt;
        l->l_stat = c.stat;
        int s = curcpu()->ci_cpl;
        EXPECT_EQ(kpreempt(0), c.result) << c.what;
        EXPECT_EQ(l->l_dopreempt, c.after) << c.what;
        // Whichever way kpreempt leaves, the interrupt level must be what it was on entry.
        EXPECT_EQ(curcpu()->ci_cpl, s) << c.what;
    }
    l->l_dopreempt = 0;
    l->l_nopreempt = 0;
    l->l_pflag = saved_pflag;
    l->l_blcnt = 0;
    l->l_stat = LSONPROC;

    // A request made inside a critical section is still pending when the
    // section ends, and the end tries it again.
    kpreempt_disable();
    EXPECT_TRUE(kpreempt_disabled());
    l->l_dopreempt = DOPREEMPT_ACTIVE;
    EXPECT_TRUE(kpreempt(0));
    EXPECT_EQ(l->l_dopreempt, DOPREEMPT_ACTIVE | DOPREEMPT_COUNTED);
    kpreempt_enable();
    EXPECT_NE(l->l_dopreempt, 0u);  // the machine refused again
    l->l_dopreempt = 0;
    // This machine never preempts in the kernel.
    EXPECT_TRUE(kpreempt_disabled());
}

// ---- Fork and exit.

TEST(SchedFork, ChildrenInheritTheEstimateAndTheForkTime) {
    test_proc parent(1), child(1);
    parent.lwps[0]->l_estcpu = 5000;
    // The fork time is a count of statistics passes, not a clock time; exit later subtracts it to
    // get the child's age.
    sched_pstats_ticks = 77;
    sched_proc_fork(&parent.p, &child.p);
    EXPECT_EQ(child.p.p_estcpu_inherited, 5000u);
    EXPECT_EQ(child.p.p_forktime, 77u);
    // A separate step from the process fork: this one sets the new thread's running estimate, the
    // other records the inherited amount on the process.
    sched_lwp_fork(parent.lwps[0], child.lwps[0]);
    EXPECT_EQ(child.lwps[0]->l_estcpu, 5000u);
}

// The parent gains child_used minus the decayed inheritance, if positive, up to 36864. At load 1
// each pass after the first keeps 4096 / (4096 + 2048), or two thirds: at age 2, 6000 becomes 4000
// and the parent gets 2000 + 3000. At age 14, 7 * 4096 equals 14 * 2048, so nothing is subtracted
// and it gets 2000 + 7000.
TEST(SchedFork, ExitChargesTheParentWithWhatTheChildUsedAboveItsDecayedInheritance) {
    struct {
        fixpt_t load;       // averunnable[0]
        u_int age;          // passes since the fork
        fixpt_t inherited;
        fixpt_t child_used;
        fixpt_t parent_before;
        fixpt_t parent_after;
    } table[] = {
        // No load: the inheritance decays to 0 at once.
        {0, 1, 6000, 1000, 2000, 3000},
        // Load 1 (loadfac 4096): one pass keeps it, two take a third off.
        {2048, 1, 6000, 7000, 2000, 3000},
        {2048, 1, 6000, 5000, 2000, 2000},   // the child used less: nothing
        {2048, 2, 6000, 7000, 2000, 2000 + 7000 - 4000},
        // 7 x loadfac <= age x 2048: reset.
        {2048, 14, 6000, 7000, 2000, 9000},
        {2048, 13, 6144, 36864, 2000, 36864},  // at most the limit
        {0, 5, 0, 36864, 36864, 36864},
    };
    struct loadavg saved = averunnable;
    for (auto& c : table) {
        test_proc parent(1), child(1);
        averunnable.ldavg[0] = c.load;
        sched_pstats_ticks = 1000;
        // Dates the fork so that the difference from the pass counter is exactly the row's age.
        child.p.p_forktime = 1000 - c.age;
        child.p.p_estcpu_inherited = c.inherited;
        child.lwps[0]->l_estcpu = c.child_used;
        parent.lwps[0]->l_estcpu = c.parent_before;
        sched_proc_exit(&parent.p, &child.p);
        EXPECT_EQ(parent.lwps[0]->l_estcpu, c.parent_after)
            << c.load << " " << c.age << " " << c.child_used;
    }
    averunnable = saved;

    // Collecting a thread adds its estimate without a limit.
    test_proc dead(1);
    dead.lwps[0]->l_estcpu = 30000;
    // 30000 on both sides adds up to 60000, well past the 36864 at which the clock tick and exit
    // stop, so a limit here would show.
    fixpt_t before = curlwp->l_estcpu = 30000;
    sched_lwp_collect(dead.lwps[0]);
    EXPECT_EQ(curlwp->l_estcpu, before + 30000);
    curlwp->l_estcpu = 0;
}

}  // namespace
