// Signal, context, thread, time, limit and wait calls through the sorvik32
// table, in the records of the old convention: each check prints
// "sigtime32: ok NAME" or "sigtime32: FAIL NAME ..."; the exit status is
// the number of failures.  Records are read into buffers with a marker
// after them, so a kernel that writes past a record is caught.

#include "user32.h"

// Runs six groups of checks in a fixed order, and a failed check is printed and counted without
// stopping the run. Where a record's size matters, the buffer is filled with MARK, the call is
// made, and untouched then looks at the bytes behind the record. The groups share little: contexts
// reuses the context saved in uc to start its thread, and waits leaves SIGALRM blocked for the
// groups after it. The shared failure count becomes the exit status.
struct ts32 {  // 12 bytes: 64-bit seconds aligned to 4
    int64_t sec;
    int32_t nsec;
};
struct ts50 {
    int32_t sec;
    int32_t nsec;
};
struct rlimit32 {
    uint64_t cur;
    uint64_t max;
};
// Holds only where a 64-bit integer is aligned to 4. With an alignment of 8 the compiler would pad
// the record to 16 bytes, and the pointers passed below would no longer match the old records.
_Static_assert(sizeof(struct ts32) == 12, "12-byte time");
_Static_assert(sizeof(struct rlimit32) == 16, "16-byte limit");

int getcontext(void* ucp);
int setcontext(const void* ucp);
int _lwp_create(const void* ucp, unsigned long flags, int32_t* new_lwp);
int _lwp_wait(int32_t wait_for, int32_t* departed);
void _lwp_exit(void) __attribute__((noreturn));
int __sigprocmask14(int how, const void* set, void* oset);
int ____sigtimedwait50(const void* set, void* info, const struct ts32* timeout);
int __clock_gettime50(int clock_id, struct ts32* tp);
int compat_50_clock_gettime(int clock_id, struct ts50* tp);
int __gettimeofday50(struct ts32* tp, void* tzp);
int __nanosleep50(const struct ts32* rq, struct ts32* rm);
struct itimerspec32 {
    struct ts32 interval, value;
};
struct sigevent32 {
    int32_t notify, signo, value;
    uint32_t function, attributes;
};
_Static_assert(sizeof(struct itimerspec32) == 24, "24-byte timer value");
int timer_create(int clock_id, const struct sigevent32* ev, int* id);
int timer_delete(int id);
int __timer_settime50(int id, int flags, const struct itimerspec32* v, struct itimerspec32* ov);
int __timer_gettime50(int id, struct itimerspec32* v);
int compat_50_timer_gettime(int id, void* v);
int __setitimer50(int which, const void* v, void* ov);
int __getitimer50(int which, void* v);
int __ntp_gettime50(void* ntv);
int compat_50_ntp_gettime(void* ntv);
int compat_30_ntp_gettime(void* ntv);
int getrlimit(int which, struct rlimit32* rl);
int setrlimit(int which, const struct rlimit32* rl);
int __wait450(int pid, int* status, int options, void* rusage);

#define SIGALRM 14  // its information carries the sender
#define SIGUSR1 30
#define SIG_BLOCK 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define MARK 0xa5

// Lines go to descriptor 1, which the launcher reads.
#define say(...)                                             \
    do {                                                     \
        char line_[160];                                     \
        const int n_ = snprintf(line_, sizeof line_, __VA_ARGS__); \
        (void)write(1, line_, (size_t)n_);                   \
    } while (0)

// Prints a and b only on failure, together with errno, which is read before the line is written.
// errno has a meaning there only if the call under check has just failed.
static int check(int ok, const char* name, long a, long b) {
    if (ok) {
        say("sigtime32: ok %s\n", name);
        return 0;
    }
    say("sigtime32: FAIL %s (%ld, %ld, errno %d)\n", name, a, b, errno);
    failures++;
    return 1;
}
#define CHECK_EQ(name, a, b) check((long)(a) == (long)(b), name, (long)(a), (long)(b))

// Tests the bytes from 'from' up to but not including 'to'. A write past the record shows only if
// it changes a byte, so storing the value of MARK itself goes unseen.
static int untouched(const uint8_t* p, int from, int to) {
    for (int i = from; i < to; i++)
        if (p[i] != MARK) return 0;
    return 1;
}

// 392 bytes of context and 8 marker bytes behind them.
static uint8_t uc[400] __attribute__((aligned(8)));
static uint8_t uc2[400] __attribute__((aligned(8)));
// Volatile keeps these in memory. setcontext restores the registers, so a copy of resumed held in
// a register could fall back to its old value, and thread_ran is set by another thread.
static volatile int resumed, thread_ran;
// 4096 bytes. The thread's stack pointer starts at word 1020, 16 bytes below the end, and grows
// down from there.
static uint32_t thread_stack[1024];

// Has to end in _lwp_exit, because the context gives it a link register of 0 and so no place to
// return to.
static void thread_main(void) {
    thread_ran = 1;
    _lwp_exit();
}

static void contexts(void) {
    memset(uc, MARK, sizeof uc);
    CHECK_EQ("getcontext", getcontext(uc), 0);
    const uint32_t* w = (const uint32_t*)uc;
    CHECK_EQ("getcontext flags", w[0] & 7, 7);
    CHECK_EQ("getcontext stack", w[6], 0xeffff000u);
    check(untouched(uc, 392, 400), "getcontext stays in 392 bytes", uc[392], MARK);

    // setcontext comes back out of the getcontext below, once.
    memset(uc2, 0, sizeof uc2);
    resumed = 0;
    (void)getcontext(uc2);
    // This test is reached twice. The first time resumed is 0 and setcontext is called; execution
    // then comes out of getcontext again, finds resumed at 1 and takes the other branch. Without
    // the flag it would loop.
    if (!resumed) {
        resumed = 1;
        ((uint32_t*)uc2)[10] = 0;  // r0
        (void)setcontext(uc2);
        // Reached only if setcontext returns, which means that it failed.
        check(0, "setcontext returns into the context", 0, 0);
    } else {
        check(1, "setcontext returns into the context", 1, 1);
    }

    // A thread from a context: its registers, its own stack.
    memcpy(uc2, uc, 392);
    // The registers start at byte 40, which is word 10, so g[13], g[14] and g[15] are words 23, 24
    // and 25 of the record.
    uint32_t* g = (uint32_t*)(uc2 + 40);
    g[13] = (uint32_t)&thread_stack[1020];  // sp
    g[14] = 0;                              // lr: the thread never returns
    g[15] = (uint32_t)thread_main;          // pc
    int32_t lid = 0, departed = 0;
    thread_ran = 0;
    CHECK_EQ("_lwp_create", _lwp_create(uc2, 0, &lid), 0);
    CHECK_EQ("_lwp_wait", _lwp_wait(lid, &departed), 0);
    CHECK_EQ("_lwp_wait departed", departed, lid);
    // Checked after _lwp_wait, so the thread has ended and its store has been made.
    CHECK_EQ("thread ran", thread_ran, 1);
}

static volatile int caught;
static void on_usr1(int sig) { caught = sig; }

static void actions(void) {
    // An action with this runtime's trampoline runs when the signal comes.
    struct sigaction32 sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (uint32_t)on_usr1;
    // Word (33 - 1) / 32 = 1, bit (33 - 1) % 32 = 0. The 1.3 record has a single mask word, so
    // this signal can be seen only in the current one.
    sa.sa_mask[1] = 1;  // signal 33
    CHECK_EQ("sigaction with a trampoline", __sigaction_sigtramp(SIGUSR1, &sa, 0, __sigtramp_siginfo, 2), 0);
    caught = 0;
    CHECK_EQ("kill USR1", kill(getpid(), SIGUSR1), 0);
    // Relies on a signal sent to oneself and not blocked being handled before kill returns.
    CHECK_EQ("handler ran", caught, SIGUSR1);
    // Read back in both records: the older one shows the first 32 signals.
    static uint8_t old[32];
    memset(old, MARK, sizeof old);
    CHECK_EQ("sigaction (current) read", __sigaction14(SIGUSR1, 0, (struct sigaction32*)old), 0);
    const struct sigaction32* cur = (const struct sigaction32*)old;
    CHECK_EQ("current handler", cur->sa_handler, (uint32_t)on_usr1);
    CHECK_EQ("current mask has 33", cur->sa_mask[1] & 1, 1);
    check(untouched(old, 24, 32), "current action stays in 24 bytes", old[24], MARK);
    memset(old, MARK, sizeof old);
    CHECK_EQ("sigaction (1.3) read", __sigaction13(SIGUSR1, 0, (struct sigaction13_32*)old), 0);
    const struct sigaction13_32* o13 = (const struct sigaction13_32*)old;
    CHECK_EQ("1.3 handler", o13->sa_handler, (uint32_t)on_usr1);
    // Takes out bit 29, the signal's own, so the check passes whether or not the kernel adds it to
    // the mask. The remaining bits must be 0, since only signal 33 was asked for.
    CHECK_EQ("1.3 mask: the first 32 signals", o13->sa_mask & ~(1u << (SIGUSR1 - 1)), 0);
    check(untouched(old, 12, 32), "1.3 action stays in 12 bytes", old[12], MARK);
    // Address 16 and not 0, because a null action means that only the old one is read.
    CHECK_EQ("sigaction (1.3) fault", __sigaction13(SIGUSR1, (const struct sigaction13_32*)16, 0), -1);
    // Reads errno after the previous check has printed its line, so that printing must leave errno
    // alone.
    CHECK_EQ("sigaction (1.3) fault errno", errno, EFAULT);
}

static void waits(void) {
    uint32_t set[4] = {1u << (SIGALRM - 1), 0, 0, 0};
    // While blocked, the signal stays pending instead of ending the process, and
    // ____sigtimedwait50 can then collect it. The mask bit is 1 << 13.
    CHECK_EQ("block", __sigprocmask14(SIG_BLOCK, set, 0), 0);
    CHECK_EQ("kill", kill(getpid(), SIGALRM), 0);
    static uint8_t info[136];
    memset(info, MARK, sizeof info);
    const struct ts32 poll = {0, 0};
    CHECK_EQ("sigtimedwait", ____sigtimedwait50(set, info, &poll), SIGALRM);
    CHECK_EQ("sigtimedwait signo", ((int32_t*)info)[0], SIGALRM);
    CHECK_EQ("sigtimedwait sender", ((int32_t*)info)[3], getpid());
    check(untouched(info, 128, 136), "sigtimedwait stays in 128 bytes", info[128], MARK);
    // The pending signal has been taken, and the zero timeout makes the call give up at once with
    // EAGAIN instead of waiting.
    CHECK_EQ("sigtimedwait nothing pending", ____sigtimedwait50(set, info, &poll), -1);
    CHECK_EQ("sigtimedwait nothing pending errno", errno, EAGAIN);

    const int pid = fork();
    if (pid == 0) _exit32(7);
    static uint8_t ru[88];
    memset(ru, MARK, sizeof ru);
    int status = 0;
    CHECK_EQ("wait4", __wait450(pid, &status, 0, ru), pid);
    // A normal exit puts the code in the second byte and 0 in the low one: 7 becomes 1792.
    CHECK_EQ("wait4 status", status, 7 << 8);
    check(untouched(ru, 80, 88), "wait4 usage stays in 80 bytes", ru[80], MARK);
    const int pid2 = fork();
    if (pid2 == 0) _exit32(8);
    memset(ru, MARK, sizeof ru);
    // The older call has a shorter usage record, 72 bytes instead of 80, so the marker check
    // starts 8 bytes earlier.
    CHECK_EQ("wait4 (5.0)", compat_50_wait4(pid2, &status, 0, ru), pid2);
    CHECK_EQ("wait4 (5.0) status", status, 8 << 8);
    check(untouched(ru, 72, 88), "wait4 (5.0) usage stays in 72 bytes", ru[72], MARK);
}

static void times(void) {
    static uint8_t buf[16];
    memset(buf, MARK, sizeof buf);
    CHECK_EQ("clock_gettime", __clock_gettime50(0, (struct ts32*)buf), 0);
    // Copied out because buf is filled with MARK again before the next clock call.
    const struct ts32 now = *(struct ts32*)buf;
    check(untouched(buf, 12, 16), "clock_gettime stays in 12 bytes", buf[12], MARK);
    struct ts32 tv;
    CHECK_EQ("gettimeofday", __gettimeofday50(&tv, 0), 0);
    // gettimeofday is read second, so it may be ahead by one if the second has changed in between,
    // but not behind.
    check(tv.sec - now.sec >= 0 && tv.sec - now.sec <= 1, "gettimeofday agrees", (long)tv.sec, (long)now.sec);
    memset(buf, MARK, sizeof buf);
    CHECK_EQ("clock_gettime (5.0)", compat_50_clock_gettime(0, (struct ts50*)buf), 0);
    check(untouched(buf, 8, 16), "clock_gettime (5.0) stays in 8 bytes", buf[8], MARK);
    CHECK_EQ("clock_gettime null", __clock_gettime50(0, 0), -1);
    CHECK_EQ("clock_gettime null errno", errno, EFAULT);
    // One millisecond.
    const struct ts32 rq = {0, 1000000};
    struct ts32 rm = {5, 5};
    CHECK_EQ("nanosleep", __nanosleep50(&rq, &rm), 0);
}

static void timers(void) {
    const struct sigevent32 ev = {0, 0, 0, 0, 0};  // no notification
    int id = -1;
    CHECK_EQ("timer_create", timer_create(0, &ev, &id), 0);
    // No interval and a first expiry after 10 seconds, so the timer fires once and far later than
    // the checks need.
    const struct itimerspec32 v = {{0, 0}, {10, 0}};
    CHECK_EQ("timer_settime", __timer_settime50(id, 0, &v, 0), 0);
    static uint8_t buf[32];
    memset(buf, MARK, sizeof buf);
    CHECK_EQ("timer_gettime", __timer_gettime50(id, (struct itimerspec32*)buf), 0);
    const int64_t left = ((struct itimerspec32*)buf)->value.sec;
    // A moment after the start the whole seconds left are 9, or still 10 if no time has been
    // counted.
    check(left >= 9 && left <= 10, "timer_gettime value", (long)left, 10);
    check(untouched(buf, 24, 32), "timer_gettime stays in 24 bytes", buf[24], MARK);
    memset(buf, MARK, sizeof buf);
    CHECK_EQ("timer_gettime (5.0)", compat_50_timer_gettime(id, buf), 0);
    check(untouched(buf, 16, 32), "timer_gettime (5.0) stays in 16 bytes", buf[16], MARK);
    CHECK_EQ("timer_delete", timer_delete(id), 0);
    CHECK_EQ("timer_delete again", timer_delete(id), -1);

    CHECK_EQ("setitimer 3", __setitimer50(3, buf, 0), -1);
    CHECK_EQ("setitimer 3 errno", errno, EINVAL);
    memset(buf, MARK, sizeof buf);
    CHECK_EQ("getitimer", __getitimer50(0, buf), 0);
    check(untouched(buf, 24, 32), "getitimer stays in 24 bytes", buf[24], MARK);

    // The same call in three ages of its record. The largest takes 28 of the 32 bytes in buf, so
    // at least 4 marker bytes remain for each.
    struct {
        int (*call)(void*);
        int size;
        const char* name;
    } ntp[] = {{__ntp_gettime50, 28, "ntp_gettime stays in 28 bytes"},
               {compat_50_ntp_gettime, 24, "ntp_gettime (5.0) stays in 24 bytes"},
               {compat_30_ntp_gettime, 16, "ntp_gettime (3.0) stays in 16 bytes"}};
    for (unsigned i = 0; i < sizeof ntp / sizeof ntp[0]; i++) {
        memset(buf, MARK, sizeof buf);
        const int r = ntp[i].call(buf);
        // The result is the clock state, which is 0 or more on success, so the test is not for
        // equality with 0.
        check(r >= 0 && untouched(buf, ntp[i].size, 32), ntp[i].name, r, buf[ntp[i].size]);
    }
}

static void limits(void) {
    struct rlimit32 rl;
    CHECK_EQ("getrlimit stack", getrlimit(RLIMIT_STACK, &rl), 0);
    // Asks for 67108864 bytes. The call is expected to succeed and to lower both values to
    // 33554432, not to fail.
    const struct rlimit32 want = {64u << 20, 64u << 20};
    CHECK_EQ("setrlimit stack 64 MiB", setrlimit(RLIMIT_STACK, &want), 0);
    CHECK_EQ("getrlimit stack", getrlimit(RLIMIT_STACK, &rl), 0);
    CHECK_EQ("stack held to 32 MiB", (long)rl.cur, 32 << 20);
    CHECK_EQ("stack maximum held to 32 MiB", (long)rl.max, 32 << 20);
    CHECK_EQ("getrlimit 12", getrlimit(12, &rl), -1);
    CHECK_EQ("getrlimit 12 errno", errno, EINVAL);
}

int main(int argc, char** argv) {
    contexts();
    actions();
    waits();
    times();
    timers();
    limits();
    say("sigtime32: %d failures\n", failures);
    _exit32(failures);
}
