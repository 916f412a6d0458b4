// Rows of the thread (LWP) calls: creation from a user context, the
// contexts refused, waiting, names, the control block, signals to one
// thread and parking with each time record.  The native host has none of
// these calls: every row is board only, and programs of the older ARM
// convention run them through their own table (a 392-byte context, the
// 12-byte time).  New threads only spin and write what they saw: errno is
// one word for the process, so only the first thread makes calls that
// can fail.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "compat_user.h"
#include "lwp_user.h"

#define TIMER_ABSTIME 1
#define LWPCTL_FEATURE_CURCPU 1

int sched_yield(void);
int _lwp_ctl(int features, void** address);
int _lwp_setname(int32_t target, const char* name);
int _lwp_getname(int32_t target, char* name, size_t len);
int _lwp_unpark(int32_t target, const void* hint);
int ___lwp_park60(int clock_id, int flags, struct timespec* ts, int32_t unpark, const void* hint,
                  const void* unparkhint);

#define STACK_SIZE 8192
static uint8_t stack[STACK_SIZE] __attribute__((aligned(8)));

// What the new thread saw, written by it.
static struct {
    volatile int ran;
    volatile int32_t self;
    volatile uintptr_t private_ptr;
    volatile uintptr_t stack_at;
    volatile uintptr_t arg;
} seen;

static void record(void* arg) {
    int local = 0;
    seen.self = _lwp_self();
    seen.private_ptr = (uintptr_t)_lwp_getprivate();
    seen.stack_at = (uintptr_t)&local;
    seen.arg = (uintptr_t)arg;
    seen.ran = 1;
}

static void reset_seen(void) {
    seen.ran = 0;
    seen.self = 0;
    seen.private_ptr = seen.stack_at = seen.arg = 0;
}

// ---- creation ----

// A thread made from a context runs its start function with the
// argument, thread pointer and stack of the context; its creator waits
// for it by id.  The digest: 1 created and waited for as the id given,
// 2 it ran as that id, 4 its argument, 8 its thread pointer, 16 on its
// stack.
static long r_create_runs(void) {
    reset_seen();
    ucontext_t uc;
    _lwp_makecontext(&uc, record, (void*)0x7777, (void*)0x1234560, stack, STACK_SIZE);
    int32_t lid = -1, departed = -2;
    if (_lwp_create(&uc, 0, &lid) != 0) return -1;
    long r = _lwp_wait(lid, &departed) == 0 && departed == lid && lid != _lwp_self();
    r += 2 * (seen.ran == 1 && seen.self == lid);
    r += 4 * (seen.arg == 0x7777);
    r += 8 * (seen.private_ptr == 0x1234560);
    r += 16 * (seen.stack_at >= (uintptr_t)stack && seen.stack_at < (uintptr_t)stack + STACK_SIZE);
    return r;
}

// A refused context makes no thread: the id is left as it was and there
// is nobody to wait for.  The result is the call's; a thread made anyway
// gives -100.
static long refused(void (*spoil)(ucontext_t*)) {
    reset_seen();
    ucontext_t uc;
    _lwp_makecontext(&uc, record, NULL, NULL, stack, STACK_SIZE);
    spoil(&uc);
    int32_t lid = -7;
    const long r = _lwp_create(&uc, 0, &lid);
    const int e = errno;
    if (r == 0) {
        _lwp_wait(lid, NULL);
        return -100;
    }
    if (lid != -7 || _lwp_wait(0, NULL) != -1 || errno != ESRCH) return -101;
    errno = e;
    return r;
}
static void no_cpu(ucontext_t* uc) { uc->uc_flags &= ~_UC_CPU; }
static void privileged_mode(ucontext_t* uc) { uc->uc_mcontext.__gregs[_REG_CPSR] = 0x13; }
static void irqs_masked(ucontext_t* uc) { uc->uc_mcontext.__gregs[_REG_CPSR] = 0x90; }
static long r_create_no_cpu(void) { return refused(no_cpu); }
static long r_create_privileged(void) { return refused(privileged_mode); }
static long r_create_irqs_masked(void) { return refused(irqs_masked); }
static long r_create_unreadable(void) {
    int32_t lid = -7;
    const long r = _lwp_create((const ucontext_t*)16, 0, &lid);
    return lid == -7 ? r : -101;
}

// Created suspended, it runs only when continued.  The digest: 1 not run
// while suspended, 2 run after, 4 waited for.
static long r_create_suspended(void) {
    reset_seen();
    ucontext_t uc;
    _lwp_makecontext(&uc, record, NULL, NULL, stack, STACK_SIZE);
    int32_t lid = -1;
    if (_lwp_create(&uc, LWP_SUSPENDED, &lid) != 0) return -1;
    for (int i = 0; i < 5; i++) sched_yield();
    long r = seen.ran == 0;
    _lwp_continue(lid);
    const long waited = _lwp_wait(lid, NULL) == 0;
    return r + 2 * (seen.ran == 1) + 4 * waited;
}

// ---- the calling thread ----
static long r_wait_self(void) { return _lwp_wait(_lwp_self(), NULL); }
static long r_wait_nobody(void) { return _lwp_wait(0, NULL); }
static long r_detach_nobody(void) { return _lwp_detach(0x7fff); }
static long r_kill_self_zero(void) { return _lwp_kill(_lwp_self(), 0); }
static long r_kill_nobody(void) { return _lwp_kill(0x7fff, 0); }
static long r_kill_bad_signal(void) { return _lwp_kill(_lwp_self(), 64); }
static long r_private_round_trip(void) {
    void* const was = _lwp_getprivate();
    if (_lwp_setprivate((void*)0xabcd00) != 0) return -1;
    const long r = _lwp_getprivate() == (void*)0xabcd00;
    _lwp_setprivate(was);
    return r;
}
// The name comes back whole, and cut to the length asked with its end.
static long r_name_round_trip(void) {
    if (_lwp_setname(_lwp_self(), "rows-lwp") != 0) return -1;
    char name[32], cut[5];
    memset(name, 'x', sizeof name);
    memset(cut, 'x', sizeof cut);
    if (_lwp_getname(_lwp_self(), name, sizeof name) != 0) return -2;
    long whole = 1;
    for (int i = 0; i < 9; i++) whole &= name[i] == "rows-lwp"[i];
    const long r = _lwp_getname(_lwp_self(), cut, sizeof cut);
    return whole + 2 * (r == -1 && errno == ENAMETOOLONG);
}
static long r_getname_nobody(void) {
    char name[8];
    return _lwp_getname(0x7fff, name, sizeof name);
}

// ---- the control block ----
static long r_ctl_unknown_feature(void) {
    void* at = NULL;
    return _lwp_ctl(4, &at);
}
// A block is given, and the same one again.
static long r_ctl_block(void) {
    void *a = NULL, *b = NULL;
    if (_lwp_ctl(LWPCTL_FEATURE_CURCPU, &a) != 0 || _lwp_ctl(LWPCTL_FEATURE_CURCPU, &b) != 0) return -1;
    return a != NULL && a == b;
}

// ---- parking ----
static int64_t now_ns(int clock) {
    struct timespec t;
    __clock_gettime50(clock, &t);
    return t.tv_sec * 1000000000 + t.tv_nsec;
}
// Unparking a thread nobody has fails before any park.
static long r_park_unpark_nobody(void) {
    struct timespec t = {.tv_sec = 10};
    return ___lwp_park60(CLOCK_MONOTONIC, 0, &t, 0x7fff, NULL, NULL);
}
static long r_unpark_nobody(void) { return _lwp_unpark(0x7fff, NULL); }
// An unpark before the park is kept: the park returns at once and says so.
static long r_unpark_then_park(void) {
    if (_lwp_unpark(_lwp_self(), NULL) != 0) return -2;
    struct timespec t = {.tv_sec = 10};
    const int64_t t0 = now_ns(CLOCK_MONOTONIC);
    const long r = ___lwp_park60(CLOCK_MONOTONIC, 0, &t, 0, NULL, NULL);
    if (now_ns(CLOCK_MONOTONIC) - t0 > 1000000000LL) return -300;
    return r;
}
// A park to a deadline 20 ms ahead on each form's clock ends at it, not
// before.  The 6.0 and 5.0 forms are real-time and absolute.
#define AHEAD_NS 20000000LL
static long park_ahead(int form) {
    const int clock = form == 60 || form == 50 ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    const int64_t t0 = now_ns(clock), until = t0 + AHEAD_NS;
    long r;
    if (form == 50) {
        // The 5.0 record: 32-bit seconds and nanoseconds.
        struct {
            int32_t sec, nsec;
        } t50 = {(int32_t)(until / 1000000000), (int32_t)(until % 1000000000)};
        r = compat_50__lwp_park(&t50, 0, NULL, NULL);
    } else {
        struct timespec t = {.tv_sec = until / 1000000000, .tv_nsec = (int32_t)(until % 1000000000)};
        r = form == 60 ? compat_60__lwp_park(&t, 0, NULL, NULL)
                       : ___lwp_park60(clock, TIMER_ABSTIME, &t, 0, NULL, NULL);
    }
    const int e = errno;
    const int64_t late = now_ns(clock) - until;
    if (late < 0) return -300;
    if (late > 2000000000LL) return -301;
    errno = e;
    return r;
}
static long r_park_ahead(void) { return park_ahead(0); }
static long r_park60_ahead(void) { return park_ahead(60); }
static long r_park50_ahead(void) { return park_ahead(50); }
static long r_park_bad_fraction(void) {
    struct timespec t = {.tv_sec = 0, .tv_nsec = 1000000000};
    return ___lwp_park60(CLOCK_MONOTONIC, 0, &t, 0, NULL, NULL);
}
static long r_park_unreadable_time(void) {
    return ___lwp_park60(CLOCK_MONOTONIC, 0, (struct timespec*)16, 0, NULL, NULL);
}
#endif

static const struct row rows[] = {
    ROW_BOARD("a thread runs from its context and is waited for", r_create_runs, 31, 0),
    ROW_BOARD("a context without processor state", r_create_no_cpu, -1, EINVAL),
    ROW_BOARD("a context in a privileged mode", r_create_privileged, -1, EINVAL),
    ROW_BOARD("a context with interrupts masked", r_create_irqs_masked, -1, EINVAL),
    ROW_BOARD("a context that cannot be read", r_create_unreadable, -1, EFAULT),
    ROW_BOARD("a suspended thread runs when continued", r_create_suspended, 7, 0),
    // The caller is skipped: alone it finds nobody.
    ROW_BOARD("waiting for itself", r_wait_self, -1, ESRCH),
    ROW_BOARD("waiting with no other thread", r_wait_nobody, -1, ESRCH),
    ROW_BOARD("detaching a thread nobody has", r_detach_nobody, -1, ESRCH),
    ROW_BOARD("signal 0 to itself", r_kill_self_zero, 0, 0),
    ROW_BOARD("signal 0 to a thread nobody has", r_kill_nobody, -1, ESRCH),
    ROW_BOARD("signal 64 to itself", r_kill_bad_signal, -1, EINVAL),
    ROW_BOARD("the thread pointer set and read back", r_private_round_trip, 1, 0),
    ROW_BOARD("the name set, read back and cut", r_name_round_trip, 3, 0),
    ROW_BOARD("the name of a thread nobody has", r_getname_nobody, -1, ESRCH),
    ROW_BOARD("the control block with an unknown feature", r_ctl_unknown_feature, -1, ENODEV),
    ROW_BOARD("the control block, twice the same", r_ctl_block, 1, 0),
    ROW_BOARD("parking that unparks a thread nobody has", r_park_unpark_nobody, -1, ESRCH),
    ROW_BOARD("unparking a thread nobody has", r_unpark_nobody, -1, ESRCH),
    ROW_BOARD("an unpark before the park is kept", r_unpark_then_park, -1, EALREADY),
    ROW_BOARD("parking to 20 ms ahead ends then", r_park_ahead, -1, ETIMEDOUT),
    ROW_BOARD("the 6.0 park to 20 ms ahead ends then", r_park60_ahead, -1, ETIMEDOUT),
    ROW_BOARD("the 5.0 park to 20 ms ahead ends then", r_park50_ahead, -1, ETIMEDOUT),
    ROW_BOARD("parking with a whole second of nanoseconds", r_park_bad_fraction, -1, EINVAL),
    ROW_BOARD("parking with a time that cannot be read", r_park_unreadable_time, -1, EFAULT),
};

ROWS_MAIN(rows)
