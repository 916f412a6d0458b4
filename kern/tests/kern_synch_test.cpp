// Sleep queues, sleep/wakeup, mi_switch and the run queues, driven by the
// host's uniprocessor thread switch (host-only: it needs those threads).

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/ktest.h>

#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

// Drives the kernel's sleep queues, thread switch and run queues from a test that is itself the
// current thread, curlwp. The sleep tests start helper threads, let them block on a wait channel,
// end the sleep by a wakeup, setrunnable or the clock, then check the return values, the order in
// host::trace and the thread's state. The run-queue tests mostly queue hand-made lwps directly
// under spc_mutex, with no thread behind them. Exact tick counts and traces rely on each test
// starting with the clock at zero and an empty trace, and globals such as cold and
// sleepq_signal_hook are put back by the tests that set them.
extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

// Wait channels: two that share a bucket, one elsewhere.
alignas(256) char chan_area[SLEEPTAB_HASH_SIZE * 256 * 2];
// Only the addresses matter; the bytes behind them are not used here. chan_a and chan_b lie a
// whole table's span apart, so a hash that drops the low eight bits and wraps at the table size
// puts them together. A change to the hash can break this, which is why the first test asserts it.
void* const chan_a = &chan_area[0];
void* const chan_b = &chan_area[SLEEPTAB_HASH_SIZE * 256];  // same bucket as chan_a
void* const chan_c = &chan_area[256];

// The thread keeps a pointer to this, so it must outlive the sleep. A result of -99 means tsleep
// has not returned; no expected return value equals it. A timo of 0 sleeps without limit.
struct sleeper {
    const char* name;
    void* chan;
    int timo;
    int result = -99;
};

// The name is pushed after tsleep returns, so the trace gives the order in which threads got the
// CPU back, not the order in which they went to sleep.
void sleep_and_record(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    s->result = tsleep(s->chan, 0, "test", s->timo);
    host::trace.push_back(s->name);
}

// Runs threads until none is runnable but leaves the clock alone, so a sleeper with a timeout
// stays asleep. host::run_all goes further and lets pending timeouts fire.
void let_run() { host::run_ready(); }

TEST(Sleepq, TwoChannelsOfOneBucketWakeSeparately) {
    ASSERT_EQ(SLEEPTAB_HASH(chan_a), SLEEPTAB_HASH(chan_b));
    sleeper a{"a", chan_a, 0}, b{"b", chan_b, 0};
    host::thread_start("a", sleep_and_record, &a, 50);
    host::thread_start("b", sleep_and_record, &b, 50);
    let_run();
    EXPECT_TRUE(host::trace.empty());
    // Both threads hang on the same bucket's queue, so b stays asleep only if wakeup compares the
    // channel itself and not just the bucket.
    wakeup(chan_a);
    let_run();
    EXPECT_EQ(host::trace, std::vector<std::string>{"a"});
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.result, -99);
    wakeup(chan_c);  // another bucket: nobody
    let_run();
    EXPECT_EQ(b.result, -99);
    wakeup(chan_b);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(b.result, 0);
}

TEST(Sleepq, WakeupOrderIsPriorityThenArrival) {
    // Threads started in this order, all sleeping on one channel; sorted
    // queues keep equal priorities in arrival order.
    struct {
        const char* name;
        int pri;
    } table[] = {{"low1", 10}, {"high", 90}, {"low2", 10}, {"mid", 40}, {"low3", 10}};
    sleeper s[5] = {};
    for (int i = 0; i < 5; i++) {
        s[i] = {table[i].name, chan_c, 0};
        struct lwp* l = host::thread_start(table[i].name, sleep_and_record, &s[i], table[i].pri);
        l->l_flag &= ~LW_SYSTEM;  // plain priorities: no kernel boost
        // Each thread must be asleep before the next one starts. Arrival order is then table
        // order, which is what ranks low1, low2 and low3 among themselves.
        let_run();
    }
    // Queue order must be by effective priority; arrival breaks ties.
    kmutex_t* mp;
    sleepq_t* sq = sleeptab_lookup(&sleeptab, chan_c, &mp);
    // The run queue sorts by priority as well, so the trace alone could not show that the sleep
    // queue was in order. The queue is walked here before anything is woken.
    std::vector<std::string> queued;
    for (struct lwp* l = sq->tqh_first; l != nullptr; l = l->l_sleepchain.tqe_next)
        queued.push_back(host::thread_name(l));
    EXPECT_EQ(queued, (std::vector<std::string>{"high", "mid", "low1", "low2", "low3"}));
    wakeup(chan_c);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"high", "mid", "low1", "low2", "low3"}));
}

TEST(Sleepq, TimeoutGivesEwouldblockAtTheRightTick) {
    sleeper s{"t", chan_a, 7};
    host::thread_start("t", sleep_and_record, &s, 50);
    let_run();
    // Tests the boundary from both sides: after 6 of the 7 ticks the thread must still be asleep,
    // and the seventh must end the sleep.
    host::clock_advance(6);
    let_run();
    EXPECT_EQ(s.result, -99);
    host::clock_advance(1);
    host::run_all();
    EXPECT_EQ(s.result, 35);  // EWOULDBLOCK
    EXPECT_EQ(hardclock_ticks, 7);
}

TEST(Sleepq, WakeupBeforeTimeoutGivesZeroAndStopsTheCallout) {
    sleeper s{"t", chan_a, 7};
    struct lwp* l = host::thread_start("t", sleep_and_record, &s, 50);
    let_run();
    wakeup(chan_a);
    host::run_all();
    EXPECT_EQ(s.result, 0);
    // A callout still pending could fire during some later sleep of the same thread and end it
    // early.
    EXPECT_FALSE(callout_pending(&l->l_timeout_ch));
}

// An expect of -99 marks the case that has nothing to report and so must really sleep; any other
// value is the return expected without a switch.
struct sig_case {
    const char* name;
    int lflag;       // set before sleeping
    int hook_result; // what the signal check reports
    int expect;
};

// The hook is a plain function pointer and can carry no state, so the value to report is passed
// through this global.
int hook_value;
int hook_returns(struct lwp*) { return hook_value; }

TEST(Sleepq, InterruptibleSleepWithPendingSignalOrCancelReturnsAtOnce) {
    // For the cancelled and exit cases the hook reports 0, so the 4 must come from the flag
    // itself. In the last row the flag is set but the hook finds nothing, so the sleep goes ahead.
    const sig_case table[] = {
        {"signal, no restart", LW_PENDSIG, 4, 4},
        {"signal, restart", LW_PENDSIG, -3, -3},
        {"cancelled", LW_CANCELLED, 0, 4},
        {"exit requested", LW_WEXIT, 0, 4},
        {"pending flag but nothing", LW_PENDSIG, 0, -99},  // sleeps
    };
    sleepq_signal_hook = hook_returns;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        struct lwp* l = curlwp;
        hook_value = c.hook_result;
        l->l_flag |= c.lflag;
        // The switch count tells the two outcomes apart: unchanged means tsleep returned without
        // giving up the CPU, higher means it slept.
        uint64_t ncsw = l->l_ncsw;
        int r;
        if (c.expect == -99) {
            // Nothing to report: it really sleeps, until a timeout.
            r = tsleep(chan_a, PCATCH, "sig", 3);
            EXPECT_EQ(r, 35);
            EXPECT_GT(l->l_ncsw, ncsw);
        } else {
            // No timeout and no waker: if the pending condition were missed, nothing would end
            // this sleep.
            r = tsleep(chan_a, PCATCH, "sig", 0);
            EXPECT_EQ(r, c.expect);
            EXPECT_EQ(l->l_ncsw, ncsw) << "switched although a signal was pending";
        }
        EXPECT_EQ(l->l_flag & LW_CANCELLED, 0);
        EXPECT_EQ(l->l_stat, LSONPROC);
        EXPECT_EQ(l->l_wchan, nullptr);
        EXPECT_EQ(curcpu()->ci_mtx_count, 0);
        EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
        // The test thread itself is reused for every row, so a flag left set would leak into the
        // next case.
        l->l_flag &= ~(c.lflag | LW_SINTR);
    }
    sleepq_signal_hook = nullptr;
}

struct sig_at_timeout {
    sleeper s;
};
void sleep_catch(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    s->result = tsleep(s->chan, PCATCH, "catch", s->timo);
}

TEST(Sleepq, TimeoutWinsOverASignalArrivingWithIt) {
    sleepq_signal_hook = hook_returns;
    hook_value = 4;
    sleeper s{"t", chan_a, 5};
    struct lwp* l = host::thread_start("t", sleep_catch, &s, 50);
    let_run();
    // Set only once the thread is asleep, so the check made before sleeping has already passed.
    // The hook would now report 4, and the expected 35 shows that the timeout's result is kept.
    l->l_flag |= LW_PENDSIG;  // a signal shows up; nobody wakes it
    host::run_all();          // the timeout fires
    EXPECT_EQ(s.result, 35);
    sleepq_signal_hook = nullptr;
}

TEST(Sleepq, WakingAThreadNotYetSwitchedAwayKeepsItOnTheCpu) {
    struct lwp* l = curlwp;
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    kmutex_t* mp;
    sleepq_t* sq = sleeptab_lookup(&sleeptab, chan_a, &mp);
    mutex_spin_enter(mp);
    lwp_lock(l);
    // Hands the thread's lock over to the bucket lock: from here mp protects l, as the sleep queue
    // code requires of a sleeping thread. mp must therefore already be held.
    lwp_unlock_to(l, mp);
    sleepq_enqueue(sq, chan_a, "early", &sleep_syncobj);
    EXPECT_EQ(l->l_stat, LSSLEEP);
    // l is marked LSSLEEP but has not left the CPU. The wake must put it back to LSONPROC under
    // spc_lwplock; queuing it as well would leave a running thread on the run queue.
    sleepq_wake(sq, chan_a, 1, mp);  // releases mp
    EXPECT_EQ(l->l_stat, LSONPROC);
    EXPECT_EQ(l->l_mutex, spc->spc_lwplock);
    EXPECT_EQ(l->l_wchan, nullptr);
    EXPECT_FALSE(sched_curcpu_runnable_p()) << "went through the run queue";
    EXPECT_EQ(curcpu()->ci_mtx_count, 0);
}

TEST(Synch, MiSwitchWithOnlyItselfReturnsZeroAndIdleRunsWhenNothingIs) {
    struct lwp* l = curlwp;
    // mi_switch is entered with the thread locked and releases that lock itself; the zero mutex
    // count below confirms it.
    lwp_lock(l);
    EXPECT_EQ(mi_switch(l), 0);
    EXPECT_EQ(l->l_stat, LSONPROC);
    EXPECT_EQ(curcpu()->ci_mtx_count, 0);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);

    // Asleep with a timeout and nothing runnable: the idle thread runs
    // and the clock moves to the timeout.
    uint64_t idle_before = curcpu()->ci_data.cpu_idlelwp->l_ncsw;
    EXPECT_EQ(tsleep(chan_a, 0, "idle", 4), 35);
    EXPECT_EQ(hardclock_ticks, 4);
    EXPECT_GT(curcpu()->ci_data.cpu_idlelwp->l_ncsw, idle_before);
}

TEST(Synch, ColdSleepsReturnAtOnceAndWakeupsDoNothing) {
    // While cold is set a sleep returns 0 at once. These calls have no timeout and no waker, so a
    // real sleep would never end.
    cold = 1;
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    EXPECT_EQ(tsleep(chan_a, 0, "cold", 0), 0);
    mutex_enter(&m);
    EXPECT_EQ(mtsleep(chan_a, PNORELOCK, "cold", 0, &m), 0);
    EXPECT_FALSE(mutex_owned(&m)) << "PNORELOCK left the interlock held";
    // The PNORELOCK call gave the mutex up, so it has to be taken again before the next mtsleep,
    // which expects its interlock held.
    mutex_enter(&m);
    EXPECT_EQ(mtsleep(chan_a, 0, "cold", 0, &m), 0);
    EXPECT_TRUE(mutex_owned(&m));
    mutex_exit(&m);
    wakeup(chan_a);
    cold = 0;
}

struct mt_arg {
    kmutex_t* m;
    int flags;
    bool held_after;
    int result;
};
// With PNORELOCK the mutex is not owned on return, so it is released only when mtsleep has retaken
// it.
void mt_sleeper(void* arg) {
    auto* a = static_cast<mt_arg*>(arg);
    mutex_enter(a->m);
    a->result = mtsleep(chan_b, a->flags, "mt", 0, a->m);
    a->held_after = mutex_owned(a->m);
    if (a->held_after) mutex_exit(a->m);
}

TEST(Synch, MtsleepReleasesTheInterlockWhileAsleepAndRetakesUnlessNorelock) {
    for (int flags : {0, PNORELOCK}) {
        SCOPED_TRACE(flags);
        kmutex_t m;
        mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
        mt_arg a{&m, flags, false, -99};
        host::thread_start("mt", mt_sleeper, &a, 50);
        // Gets the helper into mtsleep first; the tryenter that follows then succeeds only if the
        // interlock was dropped for the sleep.
        let_run();
        // Asleep: the interlock is free for us.
        EXPECT_EQ(mutex_tryenter(&m), 1);
        mutex_exit(&m);
        wakeup(chan_b);
        host::run_all();
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.held_after, flags == 0);
        // Both passes use the same channel and machine, so the second must start from a fresh
        // state.
        host::reset_machine_state();
    }
}

void stop_sleeper(void* arg) {
    *static_cast<int*>(arg) = tsleep(chan_c, 0, "stopme", 0);
}

TEST(Synch, SetrunnableOfStoppedSleeperWakesIt) {
    int result = -99;
    struct lwp* l = host::thread_start("s", stop_sleeper, &result, 50);
    let_run();
    ASSERT_EQ(l->l_stat, LSSLEEP);
    lwp_lock(l);
    // Set by hand while the thread is still on its sleep queue with l_wchan set. setrunnable must
    // therefore take it off that queue too, and the sleep then ends with 0 like an ordinary
    // wakeup.
    l->l_stat = LSSTOP;
    setrunnable(l);  // releases the lock
    EXPECT_EQ(l->l_wchan, nullptr);
    EXPECT_EQ(l->l_stat, LSRUN);
    host::run_all();
    EXPECT_EQ(result, 0);
}

TEST(Synch, SetrunnableOfAZombiePanics) {
    // Created but not started, so stop_sleeper never runs and its null argument is never written
    // through.
    struct lwp* l = host::thread_create("z", stop_sleeper, nullptr, 50);
    lwp_lock(l);
    l->l_stat = LSZOMB;
    HOST_EXPECT_PANIC(setrunnable(l), "setrunnable: lwp ");
    // The panic left the lock held: give it back.
    lwp_unlock(l);
}

// Each yield should put the caller behind its equals: x logs x0 and goes to the back, y logs y0,
// then x1 follows. Without that, x would log all three entries first.
void yielder(void* arg) {
    const char* name = static_cast<const char*>(arg);
    for (int i = 0; i < 3; i++) {
        host::trace.push_back(std::string(name) + std::to_string(i));
        yield();
    }
}

TEST(Synch, EqualPriorityThreadsRoundRobinOnYield) {
    host::thread_start("x", yielder, (void*)"x", 30);
    host::thread_start("y", yielder, (void*)"y", 30);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"x0", "y0", "x1", "y1", "x2", "y2"}));
    EXPECT_EQ(curcpu()->ci_mtx_count, 0);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

void record_name(void* arg) { host::trace.push_back(static_cast<const char*>(arg)); }

TEST(Synch, SwitchesTakeTheBestQueuedThreadAndLoseNone) {
    // Priorities across bitmap words and both halves of the queues, two at
    // one level; each switch takes the head of the best queue off it.
    const struct {
        const char* name;
        int pri;
    } threads[] = {{"p20", 20}, {"p100", 100}, {"p40", 40}, {"p100b", 100}, {"p63", 63}, {"p64", 64}};
    for (const auto& t : threads) host::thread_start(t.name, record_name, (void*)t.name, t.pri);
    // Nothing has run until here, so the order comes from the queues: p20 was started first and
    // finishes last, while p100 precedes p100b by arrival.
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"p100", "p100b", "p64", "p63", "p40", "p20"}));
    EXPECT_FALSE(sched_curcpu_runnable_p());
    EXPECT_EQ(curcpu()->ci_mtx_count, 0);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

TEST(Synch, SleepKeepsTheCallersInterruptLevel) {
    // A sleep entered at a raised level comes back at that level.
    int s = splsoftnet();
    EXPECT_EQ(tsleep(chan_a, 0, "lvl", 2), 35);
    // ci_cpl belongs to the CPU, not the thread, and other threads ran on it during the sleep, so
    // the sleeper's own level has to be restored when it resumes.
    EXPECT_EQ(curcpu()->ci_cpl, SPL_SOFTNET);
    splx(s);
}

// ---- Run queues.

struct lwp* make_lwp(int pri) {
    // The braces zero every field not set below, l_mutex among them. The caller owns the lwp and
    // must dequeue it before deleting it.
    auto* l = new struct lwp();
    l->l_cpu = curcpu();
    l->l_priority = pri;
    l->l_inheritedprio = PRI_NONE;
    l->l_flag = LW_SYSTEM;
    l->l_proc = &proc0;
    return l;
}

TEST(Runq, DequeueOfTheMaximumFallsBackToTheNextPriority) {
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    struct lwp* a = make_lwp(10);
    struct lwp* b = make_lwp(200);
    mutex_spin_enter(spc->spc_mutex);
    sched_enqueue(a, false);
    sched_enqueue(b, false);
    EXPECT_EQ(spc->spc_maxpriority, 200);
    // Level 200 is now empty, so the maximum has to be searched for again among the remaining
    // levels and lands on 10.
    sched_dequeue(b);
    EXPECT_EQ(spc->spc_maxpriority, 10);
    sched_dequeue(a);
    EXPECT_EQ(spc->spc_maxpriority, 0);
    // A maximum of 0 is also what a queued thread of priority 0 would give, so only the null
    // result proves the queues empty.
    EXPECT_EQ(sched_nextlwp(), nullptr);
    mutex_spin_exit(spc->spc_mutex);
    delete a;
    delete b;
}

TEST(Runq, EveryPriorityIsFoundInOrderAndNoneIsLost) {
    // Word edges of the bitmap and both queue arrays; two at some levels.
    const int pris[] = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 191, 192, 222, 223, 64, 31};
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    std::vector<struct lwp*> ls;
    mutex_spin_enter(spc->spc_mutex);
    for (int p : pris) {
        ls.push_back(make_lwp(p));
        sched_enqueue(ls.back(), true);
    }
    std::vector<int> got;
    // sched_nextlwp only looks at the best thread and leaves it queued; without the dequeue this
    // loop would never end.
    while (struct lwp* l = sched_nextlwp()) {
        got.push_back(l->l_priority);
        sched_dequeue(l);
    }
    mutex_spin_exit(spc->spc_mutex);
    std::vector<int> want(std::begin(pris), std::end(pris));
    // Sorting through reverse iterators gives descending order. 64 and 31 stay in twice, so a lost
    // twin shows up as a shorter result.
    std::sort(want.rbegin(), want.rend());
    EXPECT_EQ(got, want);
    for (auto* l : ls) delete l;
}

TEST(Runq, WakeupOfABetterThreadAsksForAnImmediateRescheduleOnly) {
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    // The bar is strict: against 50, a thread at 50 asks for nothing and one at 51 asks once.
    spc->spc_curpriority = 50;
    struct {
        int pri;
        int count;
        int flags;
    } table[] = {{40, 0, 0}, {50, 0, 0}, {51, 1, RESCHED_IMMED}, {223, 1, RESCHED_IMMED}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.pri);
        host::resched = {};
        struct lwp* l = make_lwp(c.pri);
        mutex_spin_enter(spc->spc_mutex);
        sched_enqueue(l, false);
        sched_dequeue(l);
        mutex_spin_exit(spc->spc_mutex);
        EXPECT_EQ(host::resched.count, c.count);
        EXPECT_EQ(host::resched.all_flags, c.flags);
        delete l;
    }
}

TEST(Runq, NoNextThreadWhileOneIsMigrating) {
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    struct lwp* a = make_lwp(20);
    mutex_spin_enter(spc->spc_mutex);
    sched_enqueue(a, true);
    // The thread is still queued at priority 20, yet no candidate may be offered while the
    // migration is pending.
    spc->spc_migrating = a;
    EXPECT_EQ(sched_nextlwp(), nullptr);
    sched_dequeue(a);  // dequeuing the migrating thread ends the migration
    EXPECT_EQ(spc->spc_migrating, nullptr);
    mutex_spin_exit(spc->spc_mutex);
    delete a;
}

TEST(Runq, BatchFlagFollowsWholeSecondsOfRunning) {
    struct lwp* l = make_lwp(20);
    // make_lwp leaves the lock and sync object null, so both are filled in to make this look like
    // a thread running on the CPU.
    l->l_mutex = curcpu()->ci_schedstate.spc_lwplock;
    l->l_stat = LSONPROC;
    l->l_syncobj = &sched_syncobj;
    l->l_class = SCHED_FIFO;  // keep the policy's priority out of it
    l->l_slpticks = 5;        // it slept once, long ago
    struct {
        u_int ran, slept;
        bool flag;
        u_int slpticks;
    } table[] = {
        {100, 0, true, 5},   // first running second: flagged, not yet batch
        {100, 0, true, 0},   // second: batch; the sleep stamp is dropped
        {100, 0, false, 0},  // third: batch, re-examined for migration
        {100, 0, true, 0},
        {10, 90, false, 0},  // slept more than it ran
    };
    int sec = 0;
    // One lwp passes through all the rows, so each row depends on what the earlier ones left
    // behind and their order matters.
    for (const auto& c : table) {
        SCOPED_TRACE(sec++);
        // The two sums are the second's input, and sched_lwp_stats must zero them so that the next
        // second starts afresh.
        l->l_rticksum = c.ran;
        l->l_slpticksum = c.slept;
        sched_lwp_stats(l);
        EXPECT_EQ((l->l_flag & LW_BATCH) != 0, c.flag);
        EXPECT_EQ(l->l_slpticks, c.slpticks);
        EXPECT_EQ(l->l_rticksum, 0u);
        EXPECT_EQ(l->l_slpticksum, 0u);
        EXPECT_EQ(l->l_target_cpu, nullptr) << "one CPU: never migrates";
    }
    delete l;
}

TEST(HostMachine, SplraiseNeverLowers) {
    int s = splhigh();
    // splvm returns the level it found, SPL_HIGH, and must leave it there. Its result need not be
    // restored, because s already holds the level from before both calls.
    EXPECT_EQ(splvm(), SPL_HIGH);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_HIGH);
    splx(s);
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

}  // namespace
