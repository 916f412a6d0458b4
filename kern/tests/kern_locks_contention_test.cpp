// Locks under contention: several kernel threads on the host's
// uniprocessor switch, with a schedule fixed by priorities and by when
// lwp0 lets the others run (host-only: it needs those threads).

#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/condvar.h"
#include "sys/kmem.h"
#include "sys/lock.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pcq.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

void let_run() { host::run_ready(); }

void note(const std::string& s) { host::trace.push_back(s); }

// Whether obj's hash chain lists a turnstile for obj.
bool chain_lists(const volatile void* obj) {
    turnstile_t* ts = turnstile_lookup(obj);
    turnstile_exit(obj);
    return ts != nullptr;
}

// ---- Adaptive mutexes.

struct mutex_user {
    const char* name;
    kmutex_t* m;
};

void take_and_note(void* arg) {
    auto* u = static_cast<mutex_user*>(arg);
    mutex_enter(u->m);
    EXPECT_TRUE(mutex_owned(u->m));
    note(u->name);
    mutex_exit(u->m);
}

TEST(MutexContention, WaitersBlockOnTheTurnstileAndGetTheLockInPriorityOrder) {
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    mutex_enter(&m);
    mutex_user lo{"lo", &m}, hi{"hi", &m}, mid{"mid", &m};
    // Each arrives above what the owner inherited from the one before.
    struct lwp* tlo = host::thread_start("lo", take_and_note, &lo, 20);
    let_run();
    EXPECT_EQ(curlwp->l_inheritedprio, 20);
    struct lwp* thi = host::thread_start("hi", take_and_note, &hi, 40);
    let_run();
    struct lwp* tmid = host::thread_start("mid", take_and_note, &mid, 30);
    let_run();
    // mid cannot run: the owner inherited 40 and it is the best thread.
    EXPECT_EQ(tmid->l_stat, LSRUN);
    mutex_exit(&m);
    // Only the waiters that had blocked were woken.
    EXPECT_EQ(curlwp->l_inheritedprio, PRI_NONE);
    EXPECT_EQ(m.u.mtxa_owner, 0UL);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"hi", "mid", "lo"}));
    host::trace.clear();

    mutex_enter(&m);
    tlo = host::thread_start("lo", take_and_note, &lo, 20);
    let_run();
    tmid = host::thread_start("mid", take_and_note, &mid, 30);
    let_run();
    thi = host::thread_start("hi", take_and_note, &hi, 40);
    let_run();
    EXPECT_TRUE(host::trace.empty());
    for (struct lwp* t : {tlo, thi, tmid}) {
        EXPECT_EQ(t->l_stat, LSSLEEP) << host::thread_name(t);
        EXPECT_EQ(t->l_wchan, static_cast<const void*>(&m));
        EXPECT_STREQ(t->l_wmesg, "tstile");
        // The blocked thread's lock is its chain's lock.
        EXPECT_EQ(t->l_mutex, turnstile_tab[(reinterpret_cast<uintptr_t>(&m) >> 3) % TS_HASH_SIZE].tc_mutex);
    }
    EXPECT_EQ(m.u.mtxa_owner, reinterpret_cast<unsigned long>(curlwp) | MUTEX_BIT_WAITERS);
    EXPECT_TRUE(chain_lists(&m));
    // The best waiter's priority is lent to the owner.
    EXPECT_EQ(curlwp->l_inheritedprio, 40);

    mutex_exit(&m);
    EXPECT_EQ(curlwp->l_inheritedprio, PRI_NONE);
    // Every waiter was woken; the lock is free for them to race for.
    EXPECT_EQ(m.u.mtxa_owner, 0UL);
    for (struct lwp* t : {tlo, thi, tmid}) EXPECT_EQ(t->l_stat, LSRUN) << host::thread_name(t);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"hi", "mid", "lo"}));
    EXPECT_EQ(m.u.mtxa_owner, 0UL);
    EXPECT_FALSE(chain_lists(&m));
    // Each thread got a turnstile back and none is shared.
    EXPECT_NE(tlo->l_ts, thi->l_ts);
    EXPECT_NE(thi->l_ts, tmid->l_ts);
    EXPECT_NE(tlo->l_ts, tmid->l_ts);
    EXPECT_NE(curlwp->l_ts, nullptr);
}

// A holder that sleeps with the lock: the waiter that arrives meanwhile
// gets it as soon as the holder leaves, before the holder runs again.
struct hold_and_sleep_arg {
    kmutex_t* m;
    int chan;
};

void hold_and_sleep(void* arg) {
    auto* a = static_cast<hold_and_sleep_arg*>(arg);
    mutex_enter(a->m);
    note("holder in");
    (void)tsleep(&a->chan, 0, "hold", 0);
    mutex_exit(a->m);
    note("holder out");
    yield();
    note("holder again");
}

TEST(MutexContention, ReleaseHandsTheLockToTheWaiterBeforeTheReleaserContinues) {
    kmutex_t m;
    mutex_init(&m, MUTEX_ADAPTIVE, SPL_NONE);
    hold_and_sleep_arg a{&m, 0};
    mutex_user w{"waiter", &m};
    host::thread_start("holder", hold_and_sleep, &a, 20);
    let_run();
    struct lwp* tw = host::thread_start("waiter", take_and_note, &w, 30);
    let_run();
    EXPECT_EQ(tw->l_stat, LSSLEEP);
    wakeup(&a.chan);
    host::run_all();
    EXPECT_EQ(host::trace,
              (std::vector<std::string>{"holder in", "holder out", "waiter", "holder again"}));
}

TEST(MutexContention, BlockedThreadHasALockKernelPriorityBaseOnlyWhileItWaits) {
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    struct {
        pri_t base;
        pri_t expect_while;
        pri_t expect_after;
    } cases[] = {{0, PRI_KERNEL_LOCK, 0}, {PRI_KERNEL, PRI_KERNEL_LOCK, PRI_KERNEL}, {120, 120, 120}};
    for (auto& c : cases) {
        host::trace.clear();
        mutex_enter(&m);
        mutex_user u{"u", &m};
        struct lwp* t = host::thread_start("u", take_and_note, &u, 30);
        t->l_kpribase = c.base;  // before it first runs
        let_run();
        ASSERT_EQ(t->l_stat, LSSLEEP);
        EXPECT_EQ(t->l_kpribase, c.expect_while) << c.base;
        EXPECT_TRUE(t->l_kpriority);
        mutex_exit(&m);
        host::run_all();
        EXPECT_EQ(host::trace, std::vector<std::string>{"u"});
        EXPECT_EQ(t->l_kpribase, c.expect_after) << c.base;
    }
}

// ---- Priority lending along a chain of owners: T1 waits for m1, held by
// ---- T2, which waits for m2, held by T3, which sleeps.

struct chain_state {
    kmutex_t m1, m2;
    int t3_chan = 0;
    pri_t t3_after_release = -99;
    pri_t t2_after_m2 = -99;
    pri_t t2_after_m1 = -99;
};
chain_state* chain;

void chain_t3(void*) {
    mutex_enter(&chain->m2);
    (void)tsleep(&chain->t3_chan, 0, "t3", 0);
    mutex_exit(&chain->m2);
    chain->t3_after_release = curlwp->l_inheritedprio;
    note("t3");
}

void chain_t2(void*) {
    mutex_enter(&chain->m1);
    mutex_enter(&chain->m2);
    note("t2 has m2");
    mutex_exit(&chain->m2);
    chain->t2_after_m2 = curlwp->l_inheritedprio;
    mutex_exit(&chain->m1);
    chain->t2_after_m1 = curlwp->l_inheritedprio;
    note("t2");
}

TEST(TurnstileChain, T1PriorityReachesT3AndIsGivenBackOnRelease) {
    chain_state s;
    chain = &s;
    mutex_init(&s.m1, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&s.m2, MUTEX_DEFAULT, SPL_NONE);
    struct lwp* t3 = host::thread_start("t3", chain_t3, nullptr, 10);
    let_run();
    struct lwp* t2 = host::thread_start("t2", chain_t2, nullptr, 20);
    let_run();
    EXPECT_EQ(t2->l_wchan, static_cast<const void*>(&s.m2));
    EXPECT_EQ(t3->l_inheritedprio, 20);
    mutex_user u1{"t1", &s.m1};
    struct lwp* t1 = host::thread_start("t1", take_and_note, &u1, 45);
    let_run();
    EXPECT_EQ(t1->l_wchan, static_cast<const void*>(&s.m1));
    // Transitively: T1's effective priority is T2's and T3's now.
    EXPECT_EQ(t2->l_inheritedprio, 45);
    EXPECT_EQ(t3->l_inheritedprio, 45);
    EXPECT_EQ(lwp_eprio(t3), 45);

    wakeup(&s.t3_chan);
    host::run_all();
    // T3 gives everything back with m2; T2 keeps T1's priority until it
    // releases m1, the lock T1 waits for.
    EXPECT_EQ(s.t3_after_release, PRI_NONE);
    EXPECT_EQ(s.t2_after_m2, 45);
    EXPECT_EQ(s.t2_after_m1, PRI_NONE);
    EXPECT_EQ(t3->l_inheritedprio, PRI_NONE);
    // Nobody is preempted in the kernel: each releaser runs on, then the
    // thread it woke (T2 first, T1 after T2 let m1 go).
    EXPECT_EQ(host::trace, (std::vector<std::string>{"t3", "t2 has m2", "t2", "t1"}));
    EXPECT_FALSE(chain_lists(&s.m1));
    EXPECT_FALSE(chain_lists(&s.m2));
}

// Two locks lend to one owner: releasing one leaves the other's lending.
TEST(TurnstileChain, ReleaseDropsToTheBestRemainingLender) {
    kmutex_t a, b;
    mutex_init(&a, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&b, MUTEX_DEFAULT, SPL_NONE);
    mutex_enter(&a);
    mutex_enter(&b);
    mutex_user ua{"a", &a}, ub{"b", &b};
    host::thread_start("a", take_and_note, &ua, 30);
    let_run();
    host::thread_start("b", take_and_note, &ub, 50);
    let_run();
    EXPECT_EQ(curlwp->l_inheritedprio, 50);
    mutex_exit(&b);
    EXPECT_EQ(curlwp->l_inheritedprio, 30);
    mutex_exit(&a);
    EXPECT_EQ(curlwp->l_inheritedprio, PRI_NONE);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"b", "a"}));
}

// An owner waiting on the run queue is re-queued at the lent priority, so
// it runs before a thread between its own priority and the lender's.
struct queued_owner_arg {
    kmutex_t m;
    int chan = 0;
};
queued_owner_arg* qo;

void owner_sleeps_holding(void*) {
    mutex_enter(&qo->m);
    (void)tsleep(&qo->chan, 0, "own", 0);
    note("owner");
    mutex_exit(&qo->m);
}
void note_middle(void*) { note("middle"); }

TEST(TurnstileChain, LendingToAQueuedOwnerMovesItUpTheRunQueue) {
    queued_owner_arg a;
    qo = &a;
    mutex_init(&a.m, MUTEX_DEFAULT, SPL_NONE);
    struct lwp* owner = host::thread_start("owner", owner_sleeps_holding, nullptr, 10);
    let_run();
    wakeup(&a.chan);
    ASSERT_EQ(owner->l_stat, LSRUN);
    host::thread_start("middle", note_middle, nullptr, 30);
    // lwp0 outranks everyone, so the lender runs only once lwp0 lets it;
    // run_all then schedules by priority alone.
    mutex_user lend{"lender", &a.m};
    host::thread_start("lender", take_and_note, &lend, 50);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"owner", "lender", "middle"}));
    EXPECT_EQ(owner->l_inheritedprio, PRI_NONE);
}

// ---- Reader/writer locks.

struct rw_user {
    const char* name;
    krwlock_t* rw;
    krw_t op;
    int upgrade = -1;       // rw_tryupgrade's result, when tried
    bool try_upgrade = false;
    unsigned long word_after_exit = 0xdead;
};

void rw_take_and_note(void* arg) {
    auto* u = static_cast<rw_user*>(arg);
    rw_enter(u->rw, u->op);
    note(std::string(u->name) + (u->op == RW_WRITER ? " writes" : " reads"));
    if (u->try_upgrade) u->upgrade = rw_tryupgrade(u->rw);
    yield();  // the other holders get to run while this one holds
    rw_exit(u->rw);
    u->word_after_exit = u->rw->rw_owner;
    note(std::string(u->name) + " out");
}

TEST(RwlockContention, WriterReleaseHandsTheLockToEveryReaderThenTheWriterFollows) {
    krwlock_t rw;
    rw_init(&rw);
    rw_enter(&rw, RW_WRITER);
    rw_user r1{"r1", &rw, RW_READER}, r2{"r2", &rw, RW_READER}, w{"w", &rw, RW_WRITER};
    r1.try_upgrade = true;
    struct lwp* tr1 = host::thread_start("r1", rw_take_and_note, &r1, 30);
    struct lwp* tr2 = host::thread_start("r2", rw_take_and_note, &r2, 30);
    struct lwp* tw = host::thread_start("w", rw_take_and_note, &w, 30);
    let_run();
    EXPECT_TRUE(host::trace.empty());
    EXPECT_EQ(rw.rw_owner & RW_HAS_WAITERS, RW_HAS_WAITERS);
    EXPECT_EQ(rw.rw_owner & RW_WRITE_WANTED, RW_WRITE_WANTED);

    rw_exit(&rw);
    // Handed over before the readers ran: two read holds, the writer
    // still waiting.
    EXPECT_EQ(rw.rw_owner & RW_THREAD, 2 * RW_READ_INCR);
    EXPECT_EQ(rw.rw_owner & RW_WRITE_LOCKED, 0UL);
    EXPECT_EQ(rw.rw_owner & (RW_HAS_WAITERS | RW_WRITE_WANTED), RW_HAS_WAITERS | RW_WRITE_WANTED);
    EXPECT_EQ(tr1->l_stat, LSRUN);
    EXPECT_EQ(tr2->l_stat, LSRUN);
    EXPECT_EQ(tw->l_stat, LSSLEEP);
    // A new reader does not overtake the waiting writer.
    EXPECT_EQ(rw_tryenter(&rw, RW_READER), 0);

    let_run();
    // With two readers holding, the upgrade fails.
    EXPECT_EQ(r1.upgrade, 0);
    // The last reader out, with only a writer waiting, left write wanted
    // alone and woke the writer to compete.
    EXPECT_EQ(r1.word_after_exit & RW_THREAD, RW_READ_INCR);
    EXPECT_EQ(r2.word_after_exit, RW_WRITE_WANTED);
    EXPECT_EQ(host::trace, (std::vector<std::string>{"r1 reads", "r2 reads", "r1 out", "r2 out",
                                                     "w writes", "w out"}));
    host::run_all();
    EXPECT_EQ(rw.rw_owner, 0UL);
    EXPECT_FALSE(chain_lists(&rw));
}

TEST(RwlockContention, WritersWaitingForAWriterAllGetTheLockInTurn) {
    krwlock_t rw;
    rw_init(&rw);
    rw_enter(&rw, RW_WRITER);
    rw_user w1{"w1", &rw, RW_WRITER}, w2{"w2", &rw, RW_WRITER}, r{"r", &rw, RW_READER};
    host::thread_start("w1", rw_take_and_note, &w1, 30);
    host::thread_start("w2", rw_take_and_note, &w2, 40);
    let_run();
    EXPECT_EQ(curlwp->l_inheritedprio, 40);
    rw_exit(&rw);
    EXPECT_EQ(curlwp->l_inheritedprio, PRI_NONE);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"w2 writes", "w2 out", "w1 writes", "w1 out"}));
    EXPECT_EQ(rw.rw_owner, 0UL);
    EXPECT_FALSE(chain_lists(&rw));

    // Read-held, a writer waits, so a later reader waits too; the last
    // reader out hands the lock to the writer, and the writer's release
    // to the reader.
    host::trace.clear();
    rw_enter(&rw, RW_READER);
    rw_user w3{"w3", &rw, RW_WRITER};
    struct lwp* tw3 = host::thread_start("w3", rw_take_and_note, &w3, 20);
    let_run();
    EXPECT_EQ(rw.rw_owner, RW_READ_INCR | RW_WRITE_WANTED | RW_HAS_WAITERS);
    struct lwp* tr = host::thread_start("r", rw_take_and_note, &r, 30);
    let_run();
    EXPECT_EQ(tr->l_stat, LSSLEEP);
    EXPECT_TRUE(host::trace.empty());
    rw_exit(&rw);
    EXPECT_EQ(rw.rw_owner, reinterpret_cast<unsigned long>(tw3) | RW_WRITE_LOCKED | RW_HAS_WAITERS);
    EXPECT_EQ(tw3->l_stat, LSRUN);
    EXPECT_EQ(tr->l_stat, LSSLEEP);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"w3 writes", "w3 out", "r reads", "r out"}));
    EXPECT_EQ(w3.word_after_exit, RW_READ_INCR);
    EXPECT_EQ(rw.rw_owner, 0UL);
}

TEST(RwlockContention, DowngradeLetsTheWaitingReadersIn) {
    krwlock_t rw;
    rw_init(&rw);
    rw_enter(&rw, RW_WRITER);
    rw_user r1{"r1", &rw, RW_READER}, r2{"r2", &rw, RW_READER};
    host::thread_start("r1", rw_take_and_note, &r1, 30);
    host::thread_start("r2", rw_take_and_note, &r2, 30);
    let_run();
    rw_downgrade(&rw);
    EXPECT_EQ(rw.rw_owner & RW_THREAD, 3 * RW_READ_INCR);
    EXPECT_EQ(rw.rw_owner & RW_FLAGMASK, 0UL);
    let_run();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"r1 reads", "r2 reads", "r1 out", "r2 out"}));
    EXPECT_EQ(rw.rw_owner, RW_READ_INCR);
    // Now the sole reader: the upgrade succeeds.
    EXPECT_EQ(rw_tryupgrade(&rw), 1);
    EXPECT_EQ(rw_write_held(&rw), 1);
    rw_exit(&rw);
    EXPECT_EQ(rw.rw_owner, 0UL);
}

// ---- Condition variables.

struct cv_state {
    kmutex_t m;
    kcondvar_t cv;
    int ready = 0;
};
cv_state* cvs;

struct cv_waiter {
    const char* name;
    int timo;
    bool loop = false;  // wait for `ready` rather than for one wakeup
    int result = -99;
    int woke_at = -1;
};

void cv_wait_and_note(void* arg) {
    auto* w = static_cast<cv_waiter*>(arg);
    mutex_enter(&cvs->m);
    if (w->loop) {
        while (cvs->ready == 0) cv_wait(&cvs->cv, &cvs->m);
        cvs->ready--;
        w->result = 0;
    } else if (w->timo >= 0) {
        w->result = cv_timedwait(&cvs->cv, &cvs->m, w->timo);
    } else {
        cv_wait(&cvs->cv, &cvs->m);
        w->result = 0;
    }
    EXPECT_TRUE(mutex_owned(&cvs->m));
    w->woke_at = hardclock_ticks;
    note(w->name);
    mutex_exit(&cvs->m);
}

struct cv_fixture : ::testing::Test {
    cv_state s;
    void SetUp() override {
        cvs = &s;
        mutex_init(&s.m, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&s.cv, "testcv");
    }
};

TEST_F(cv_fixture, SignalWakesOneInOrderBroadcastWakesTheRest) {
    cv_waiter a{"a", -1}, b{"b", -1}, c{"c", -1}, hi{"hi", -1};
    host::thread_start("a", cv_wait_and_note, &a, 30);
    host::thread_start("b", cv_wait_and_note, &b, 30);
    host::thread_start("c", cv_wait_and_note, &c, 30);
    let_run();
    EXPECT_TRUE(cv_has_waiters(&s.cv));
    mutex_enter(&s.m);
    cv_signal(&s.cv);
    mutex_exit(&s.m);
    let_run();
    EXPECT_EQ(host::trace, std::vector<std::string>{"a"});
    // A better waiter arriving last is woken first.
    host::thread_start("hi", cv_wait_and_note, &hi, 40);
    let_run();
    cv_signal(&s.cv);
    let_run();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a", "hi"}));
    mutex_enter(&s.m);
    cv_broadcast(&s.cv);
    // Woken, but each needs the interlock first.
    let_run();
    EXPECT_EQ(host::trace.size(), 2u);
    mutex_exit(&s.m);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a", "hi", "b", "c"}));
    EXPECT_FALSE(cv_has_waiters(&s.cv));
}

TEST_F(cv_fixture, TimedwaitTimesOutAtItsTickAndZeroMeansNoLimit) {
    cv_waiter t5{"t5", 5}, t0{"t0", 0};
    host::thread_start("t5", cv_wait_and_note, &t5, 30);
    let_run();
    host::clock_advance(4);
    let_run();
    EXPECT_TRUE(host::trace.empty());
    host::clock_advance(1);
    let_run();
    EXPECT_EQ(host::trace, std::vector<std::string>{"t5"});
    EXPECT_EQ(t5.result, EWOULDBLOCK);
    EXPECT_EQ(t5.woke_at, 5);
    EXPECT_FALSE(cv_has_waiters(&s.cv));
    host::thread_start("t0", cv_wait_and_note, &t0, 30);
    let_run();
    host::clock_advance(1000);
    let_run();
    EXPECT_EQ(t0.result, -99);
    cv_signal(&s.cv);
    host::run_all();
    EXPECT_EQ(t0.result, 0);
    EXPECT_FALSE(cv_has_waiters(&s.cv));
}

TEST_F(cv_fixture, TimedOutWaiterPassesOnTheSignalMeantForIt) {
    // a is first on the queue with a timeout; b waits behind it.  The
    // signal chooses a, and a's timeout fires before a runs: a reports
    // the timeout, so the signal must go on to b.
    cv_waiter a{"a", 3}, b{"b", 100};
    host::thread_start("a", cv_wait_and_note, &a, 30);
    host::thread_start("b", cv_wait_and_note, &b, 30);
    let_run();
    mutex_enter(&s.m);
    cv_signal(&s.cv);
    mutex_exit(&s.m);
    host::clock_advance(3);
    let_run();
    EXPECT_EQ(a.result, EWOULDBLOCK);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.woke_at, 3);
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a", "b"}));
}

TEST_F(cv_fixture, ProducerConsumerOnTheInterlockLosesNoWakeup) {
    cv_waiter c1{"c1", -1, true}, c2{"c2", -1, true}, c3{"c3", -1, true};
    host::thread_start("c1", cv_wait_and_note, &c1, 30);
    host::thread_start("c2", cv_wait_and_note, &c2, 30);
    host::thread_start("c3", cv_wait_and_note, &c3, 30);
    let_run();
    for (int i = 0; i < 3; i++) {
        mutex_enter(&s.m);
        s.ready++;
        cv_signal(&s.cv);
        mutex_exit(&s.m);
    }
    host::run_all();
    EXPECT_EQ(s.ready, 0);
    EXPECT_EQ(host::trace, (std::vector<std::string>{"c1", "c2", "c3"}));
}

// ---- The big kernel lock: holds are counted per CPU and per thread;
// ---- threads take it in turn (a holder never switches away).

struct klock_user {
    const char* name;
    int take;
    int count_seen = -1;
    bool locked_between = false;
};

void klock_cycle(void* arg) {
    auto* u = static_cast<klock_user*>(arg);
    _kernel_lock(u->take);
    EXPECT_EQ(curlwp->l_blcnt, u->take);
    EXPECT_EQ(curcpu()->ci_biglock_count, static_cast<u_int>(u->take));
    _kernel_unlock(-1, nullptr);
    u->locked_between = _kernel_locked_p() == (u->take > 1);
    _kernel_unlock(0, &u->count_seen);
    EXPECT_FALSE(_kernel_locked_p());
    yield();
    note(u->name);
}

TEST(KernelLock, ThreadsTakingItInTurnEachSeeOnlyTheirOwnHolds) {
    kernel_lock_init();
    klock_user a{"a", 3}, b{"b", 1}, c{"c", 2};
    host::thread_start("a", klock_cycle, &a, 30);
    host::thread_start("b", klock_cycle, &b, 30);
    host::thread_start("c", klock_cycle, &c, 30);
    host::run_all();
    for (auto* u : {&a, &b, &c}) {
        EXPECT_EQ(u->count_seen, u->take - 1) << u->name;
        EXPECT_TRUE(u->locked_between) << u->name;
    }
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(_kernel_locked_p());
    EXPECT_EQ(curcpu()->ci_biglock_count, 0u);
}

// ---- Once with callers arriving while the first one runs.

int once_runs;
int once_chan;

int slow_init() {
    once_runs++;
    note("init starts");
    (void)tsleep(&once_chan, 0, "slowinit", 10);  // the others arrive now
    note("init ends");
    return 7;
}

ONCE_DECL(test_once)

struct once_caller {
    const char* name;
    int result = -1;
};

void call_once(void* arg) {
    auto* c = static_cast<once_caller*>(arg);
    c->result = RUN_ONCE(&test_once, slow_init);
    note(c->name);
}

TEST(Once, CallersDuringTheRunWaitForItAndGetItsResult) {
    once_init();
    test_once = {ONCE_VIRGIN, 0};
    once_runs = 0;
    once_caller a{"a"}, b{"b"}, c{"c"};
    host::thread_start("a", call_once, &a, 30);
    host::thread_start("b", call_once, &b, 30);
    host::thread_start("c", call_once, &c, 30);
    let_run();
    EXPECT_EQ(host::trace, std::vector<std::string>{"init starts"});
    host::run_all();
    EXPECT_EQ(once_runs, 1);
    EXPECT_EQ(host::trace, (std::vector<std::string>{"init starts", "init ends", "a", "b", "c"}));
    for (auto* cl : {&a, &b, &c}) EXPECT_EQ(cl->result, 7) << cl->name;
    EXPECT_EQ(RUN_ONCE(&test_once, slow_init), 7);
    EXPECT_EQ(once_runs, 1);
}

// ---- A producer/consumer queue between threads: producers back off
// ---- while it is full, the consumer while it is empty.

struct pcq_run {
    pcq_t* q;
    int per_producer;
    std::vector<uintptr_t> got;
    int full_seen = 0;
    int empty_seen = 0;
    int producers_left;
};
pcq_run* pr;

void producer(void* arg) {
    uintptr_t base = reinterpret_cast<uintptr_t>(arg);
    for (int i = 1; i <= pr->per_producer; i++) {
        while (!pcq_put(pr->q, reinterpret_cast<void*>(base + i))) {
            pr->full_seen++;
            yield();
        }
        if (i % 2 == 0) yield();
    }
    pr->producers_left--;
}

void consumer(void*) {
    for (;;) {
        void* item = pcq_get(pr->q);
        if (item != nullptr) {
            pr->got.push_back(reinterpret_cast<uintptr_t>(item));
            continue;
        }
        if (pr->producers_left == 0 && pcq_peek(pr->q) == nullptr) break;
        pr->empty_seen++;
        yield();
    }
}

TEST(PcqThreads, EveryItemArrivesOnceAndEachProducersInOrder) {
    pcq_run r{pcq_create(4, KM_SLEEPOK), 20, {}, 0, 0, 2};
    ASSERT_NE(r.q, nullptr);
    pr = &r;
    host::thread_start("p1", producer, reinterpret_cast<void*>(1000), 30);
    host::thread_start("p2", producer, reinterpret_cast<void*>(2000), 30);
    host::thread_start("cons", consumer, nullptr, 30);
    host::run_all();
    ASSERT_EQ(r.got.size(), 40u);
    uintptr_t next1 = 1001, next2 = 2001;
    for (uintptr_t v : r.got) {
        if (v < 2000)
            EXPECT_EQ(v, next1++);
        else
            EXPECT_EQ(v, next2++);
    }
    EXPECT_GT(r.full_seen, 0);  // the schedule did fill the queue
    EXPECT_GT(r.empty_seen, 0);
    pcq_destroy(r.q);
}

}  // namespace
