// Callouts on the host: the real wheel, ticked by the host thread double's
// clock (clock_advance runs callout_hardclock and the soft clock).

#include <stdint.h>

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/kern_timeout_internal.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "tests/host/host_threads.h"

namespace {

struct probe {
    callout_t ch;
    int runs = 0;
    int rearm = 0;  // re-arm with 0 ticks this many times
    bool stop_result = false;
    bool halt_result = false;
    bool stop_self = false, halt_self = false;
};

void count_run(void* arg) {
    auto* p = static_cast<probe*>(arg);
    p->runs++;
    if (p->stop_self) p->stop_result = callout_stop(&p->ch);
    if (p->halt_self) p->halt_result = callout_halt(&p->ch, nullptr);
    if (p->rearm > 0) {
        p->rearm--;
        callout_schedule(&p->ch, 0);
    }
}

// The queue the callout is on: -1 for the to-do list, else the bucket.
int queue_of(callout_t* cs) {
    callout_cpu* cc = &callout_cpu0;
    auto on = [cs](callout_circq* q) {
        for (callout_impl* c : callout_queue(*q))
            if (c == callout_impl_of(cs)) return true;
        return false;
    };
    if (on(&cc->cc_todo)) return -1;
    for (int b = 0; b < BUCKETS; b++)
        if (on(&cc->cc_wheel[b])) return b;
    return -2;
}

TEST(Callout, RecordIsTheCallersFortyByteStore) {
    EXPECT_EQ(sizeof(callout_t), 10 * sizeof(void*));
    EXPECT_LE(sizeof(callout_impl), 8 * sizeof(void*));  // 32 bytes on the board
}

// 0 ticks is due at once yet runs only after the next tick, and late.
TEST(Callout, ZeroTicksRunsAfterTheNextTickAndCountsLate) {
    struct row {
        int ticks;
        uint64_t late;
    } rows[] = {{0, 1}, {1, 0}};
    for (const row& r : rows) {
        host::threads_reset();
        probe p;
        callout_init(&p.ch, 0);
        uint64_t late0 = callout_cpu0.cc_ev_late.ev_count;
        callout_reset(&p.ch, r.ticks, count_run, &p);
        EXPECT_EQ(p.runs, 0) << r.ticks;
        EXPECT_TRUE(callout_pending(&p.ch));
        host::clock_advance(1);
        EXPECT_EQ(p.runs, 1) << r.ticks;
        EXPECT_EQ(callout_cpu0.cc_ev_late.ev_count - late0, r.late) << r.ticks;
        host::clock_advance(3);
        EXPECT_EQ(p.runs, 1) << r.ticks;
    }
}

TEST(Callout, HandlerRearmingWithZeroRunsAgainInTheSamePass) {
    probe p;
    p.rearm = 2;
    callout_init(&p.ch, 0);
    callout_reset(&p.ch, 1, count_run, &p);
    host::clock_advance(1);
    EXPECT_EQ(p.runs, 3);
    EXPECT_FALSE(callout_pending(&p.ch));
}

// Filed by distance on the first soft clock, and due exactly on time after
// cascading down the levels.
TEST(Callout, WheelLevelByDistance) {
    struct row {
        int ticks;
        int level;
    } rows[] = {{2, 0}, {256, 0}, {257, 1}, {65536, 1}, {65537, 2}, {16777217, 3}};
    for (const row& r : rows) {
        host::threads_reset();
        probe q, p;  // q arms a soft clock pass on the first tick
        callout_init(&q.ch, 0);
        callout_init(&p.ch, 0);
        host::clock_advance(5);  // the wheel off zero
        callout_reset(&q.ch, 0, count_run, &q);
        callout_reset(&p.ch, r.ticks + 1, count_run, &p);
        EXPECT_EQ(queue_of(&p.ch), -1) << r.ticks;
        host::clock_advance(1);
        int t = callout_impl_of(&p.ch)->c_time;
        int b = queue_of(&p.ch);
        EXPECT_EQ(b / WHEELSIZE, r.level) << r.ticks;
        EXPECT_EQ(b % WHEELSIZE, static_cast<int>((static_cast<u_int>(t) >> (8 * r.level)) & 0xFF)) << r.ticks;
        if (r.ticks > 70000) continue;  // the cascade is the same; spare the ticks
        host::clock_advance(r.ticks - 1);
        EXPECT_EQ(p.runs, 0) << r.ticks;
        host::clock_advance(1);
        EXPECT_EQ(p.runs, 1) << r.ticks;
        EXPECT_EQ(callout_cpu0.cc_ev_late.ev_count, 1u) << "only q is late, " << r.ticks;
    }
}

// Later: left in its old bucket, re-filed when that comes due.  Earlier:
// moved to the to-do list.
TEST(Callout, RearmingAPendingCallout) {
    probe p;
    callout_init(&p.ch, 0);
    callout_reset(&p.ch, 10, count_run, &p);
    host::clock_advance(1);
    int old_bucket = queue_of(&p.ch);
    callout_schedule(&p.ch, 20);  // due at tick 21
    EXPECT_EQ(queue_of(&p.ch), old_bucket);
    host::clock_advance(10);
    EXPECT_EQ(p.runs, 0);
    EXPECT_NE(queue_of(&p.ch), old_bucket);
    host::clock_advance(9);
    EXPECT_EQ(p.runs, 0);
    host::clock_advance(1);
    EXPECT_EQ(p.runs, 1);

    callout_reset(&p.ch, 100, count_run, &p);
    host::clock_advance(1);
    callout_schedule(&p.ch, 3);
    EXPECT_EQ(queue_of(&p.ch), -1);
    host::clock_advance(3);
    EXPECT_EQ(p.runs, 2);
    EXPECT_EQ(callout_cpu0.cc_ev_late.ev_count, 0u);
}

TEST(Callout, StopAndHaltFromTheRunningHandlerReturnFiredAtOnce) {
    for (bool halt : {false, true}) {
        host::threads_reset();
        probe p;
        p.stop_self = !halt;
        p.halt_self = halt;
        callout_init(&p.ch, 0);
        callout_reset(&p.ch, 1, count_run, &p);
        host::clock_advance(1);
        EXPECT_EQ(p.runs, 1);
        EXPECT_TRUE(halt ? p.halt_result : p.stop_result) << halt;
        EXPECT_EQ(callout_cpu0.cc_ev_block.ev_count, 0u) << halt;
        EXPECT_FALSE(callout_expired(&p.ch));  // the stop cleared it
    }
}

struct halter {
    callout_t* ch;
    kmutex_t* interlock;
    bool done = false;
    bool result = false;
    bool held_after = false;
};

void halt_it(void* arg) {
    auto* h = static_cast<halter*>(arg);
    mutex_enter(h->interlock);
    h->result = callout_halt(h->ch, h->interlock);
    h->held_after = mutex_owned(h->interlock);
    mutex_exit(h->interlock);
    h->done = true;
}

struct blocking_handler {
    halter* h;
    bool halter_done_inside = true;
    bool interlock_free_inside = false;
};

void let_the_halter_run(void* arg) {
    auto* b = static_cast<blocking_handler*>(arg);
    host::thread_start("halter", halt_it, b->h, PRI_KERNEL);
    host::run_ready();
    b->halter_done_inside = b->h->done;
    // The halter sleeps without its interlock.
    if (mutex_tryenter(b->h->interlock)) {
        b->interlock_free_inside = true;
        mutex_exit(b->h->interlock);
    }
}

// Another thread's callout_halt sleeps until the handler has returned and
// gives its interlock up meanwhile; callout_stop would not have waited.
TEST(Callout, HaltFromAnotherThreadWaitsForTheHandler) {
    callout_t ch;
    kmutex_t* m = mutex_obj_alloc(MUTEX_DEFAULT, 0);
    halter h{&ch, m};
    blocking_handler b{&h};
    callout_init(&ch, 0);
    callout_reset(&ch, 1, let_the_halter_run, &b);
    host::clock_advance(1);
    EXPECT_FALSE(b.halter_done_inside);
    EXPECT_TRUE(b.interlock_free_inside);
    host::run_all();
    EXPECT_TRUE(h.done);
    EXPECT_TRUE(h.result);
    EXPECT_TRUE(h.held_after);
    EXPECT_EQ(callout_cpu0.cc_ev_block.ev_count, 1u);
    EXPECT_EQ(callout_cpu0.cc_nwait, 0u);
    mutex_obj_free(m);
}

TEST(Callout, FlagsAroundARun) {
    probe p;
    callout_init(&p.ch, 0x7FFF);  // only the MP-safe bit is taken
    EXPECT_EQ(callout_impl_of(&p.ch)->c_flags, static_cast<u_int>(CALLOUT_MPSAFE));
    EXPECT_EQ(callout_impl_of(&p.ch)->c_magic, static_cast<u_int>(CALLOUT_MAGIC));
    callout_reset(&p.ch, 2, count_run, &p);
    EXPECT_TRUE(callout_active(&p.ch));
    EXPECT_FALSE(callout_expired(&p.ch));
    host::clock_advance(2);
    EXPECT_FALSE(callout_pending(&p.ch));
    EXPECT_TRUE(callout_expired(&p.ch));
    EXPECT_TRUE(callout_invoking(&p.ch));
    callout_ack(&p.ch);
    EXPECT_FALSE(callout_invoking(&p.ch));
    EXPECT_TRUE(callout_active(&p.ch));
    EXPECT_TRUE(callout_stop(&p.ch));
    EXPECT_FALSE(callout_active(&p.ch));
    EXPECT_FALSE(callout_stop(&p.ch));
    callout_destroy(&p.ch);
    EXPECT_EQ(callout_impl_of(&p.ch)->c_magic, 0u);

    probe b;
    callout_init(&b.ch, 0);
    EXPECT_EQ(callout_impl_of(&b.ch)->c_flags, static_cast<u_int>(CALLOUT_BOUND));
    EXPECT_EQ(callout_impl_of(&b.ch)->c_cpu, &callout_cpu0);
}

}  // namespace
