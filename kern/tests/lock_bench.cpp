// Instruction costs of the uncontended lock paths, measured on the board:
// each bench_ function does exactly one operation pair and is what
// tools/bench-kernel.sh profiles by name.  These are benchmarks, not tests:
// the "bench" suite runs only when selected by name (ktest=bench.*).
//
// A sleep/wakeup round trip needs a second thread and a context switch,
// which the early test point does not have; it is not measured here.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"

namespace {

constexpr int kRounds = 1000;

// A fresh thread on a level-0 CPU holding no spin mutex, as a kernel thread
// taking its first lock would be.
struct bench_thread {
    struct lwp* saved;
    int saved_cpl;
    struct lwp me{};
    bench_thread() : saved(curlwp), saved_cpl(curcpu()->ci_cpl) {
        me.l_inheritedprio = PRI_NONE;
        curcpu()->ci_curlwp = &me;
        curcpu()->ci_cpl = SPL_NONE;
    }
    ~bench_thread() {
        curcpu()->ci_curlwp = saved;
        curcpu()->ci_cpl = saved_cpl;
    }
};

}  // namespace

extern "C" {

__attribute__((noinline)) void bench_mutex_enter_exit(kmutex_t* m) {
    mutex_enter(m);
    mutex_exit(m);
}

__attribute__((noinline)) void bench_mutex_spin_enter_exit(kmutex_t* m) {
    mutex_spin_enter(m);
    mutex_spin_exit(m);
}

__attribute__((noinline)) void bench_rw_enter_exit_reader(krwlock_t* rw) {
    rw_enter(rw, RW_READER);
    rw_exit(rw);
}

__attribute__((noinline)) void bench_rw_enter_exit_writer(krwlock_t* rw) {
    rw_enter(rw, RW_WRITER);
    rw_exit(rw);
}

}  // extern "C"

// Each case checks the lock ends free, so a broken path shows up as a
// failure rather than as a cheap figure.
KTEST(bench, mutex_adaptive) {
    bench_thread t;
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    for (int i = 0; i < kRounds; ++i) bench_mutex_enter_exit(&m);
    KT_EXPECT_FALSE(mutex_owned(&m));
    mutex_destroy(&m);
}

KTEST(bench, mutex_spin) {
    bench_thread t;
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_VM);
    for (int i = 0; i < kRounds; ++i) bench_mutex_spin_enter_exit(&m);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    mutex_destroy(&m);
}

KTEST(bench, rw_reader) {
    bench_thread t;
    krwlock_t rw;
    rw_init(&rw);
    for (int i = 0; i < kRounds; ++i) bench_rw_enter_exit_reader(&rw);
    KT_EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}

KTEST(bench, rw_writer) {
    bench_thread t;
    krwlock_t rw;
    rw_init(&rw);
    for (int i = 0; i < kRounds; ++i) bench_rw_enter_exit_writer(&rw);
    KT_EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}
