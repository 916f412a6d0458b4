// Rows of wait that need signals: the status of a child killed by
// SIGKILL, of one that dumped core, and a parent that ignores SIGCHLD,
// whose children init takes and reaps while the parent's wait finds
// none.  Every row is portable; each reaps or hands away what it forks.
// Then the data and stack limits (board only, as the superuser): at most
// what a 32-bit process can address (data 1 GiB, stack 32 MiB), for the
// board's own programs as for those of the older ARM convention.

#include "rows.h"

// Waiting is by yielding, never by timed sleeps: the rows need no clock.

#ifdef ROWS_NATIVE
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>
static void child_exit(int code) { _exit(code); }
static int waitpid_status(int pid, int* status) { return waitpid(pid, status, 0); }
#define SIGACTION sigaction
// The host writes "core" (or "core.PID") in the current directory.
static void remove_core(int pid) {
    char name[32];
    snprintf(name, sizeof name, "core.%d", pid);
    unlink(name);
    unlink("core");
}
#else
int sched_yield(void);
int unlink(const char* path);
// Not the runtime's exit: that one reports for the whole program.
static void child_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}
// The kernel names a core after the program.
static void remove_core(int pid) {
    (void)pid;
    unlink("rows_wait.core");
    unlink("wait.core");
}
static int waitpid_status(int pid, int* status) { return __wait450(pid, status, 0, NULL); }
#define RLIMIT_CORE 4
int compat_50_wait4(int pid, int* status, int options, void* rusage);
#ifdef __ARM_EABI__
#define SIGACTION sigaction
#else
// The current action call: the old convention's runtime's "sigaction" is
// the 1.3 call, with its own record.
int __sigaction14(int sig, const struct sigaction* act, struct sigaction* oact);
#define SIGACTION __sigaction14
#endif
#endif

static int wait_for(int pid) {
    int status = -1;
    return waitpid_status(pid, &status) == pid ? status : -1;
}

// A child that waits to be killed.
static int idle_child(void) {
    const int pid = fork();
    if (pid == 0) {
        for (;;) sched_yield();
    }
    return pid;
}

static long r_killed_by_sigkill(void) {
    const int pid = idle_child();
    if (pid < 0) return -100;
    if (kill(pid, SIGKILL) != 0) return -101;
    return wait_for(pid);
}

// SIGQUIT's default action dumps core: with a core limit and a directory
// it may write in, the status carries the core flag.
static long r_core_dumped(void) {
    const int pid = fork();
    if (pid == 0) {
        struct rlimit rl;
        getrlimit(RLIMIT_CORE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
        kill(getpid(), SIGQUIT);
        child_exit(99);
    }
    if (pid < 0) return -100;
    const int status = wait_for(pid);
    remove_core(pid);
    return status;
}

// With SIGCHLD ignored the child never becomes the parent's zombie: init
// takes it, and a wait with no other child gets ECHILD.  Then init has
// reaped it: the pid is gone.
static long r_sigchld_ignored(void) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    if (SIGACTION(SIGCHLD, &sa, &old) != 0) return -100;
    const int pid = fork();
    if (pid == 0) child_exit(3);
    long r = -101;
    if (pid > 0) {
        int status = 0;
        r = waitpid_status(-1, &status);
        const int e = errno;
        int gone = 0;
        for (int i = 0; i < 1000 && !gone; i++) {
            gone = kill(pid, 0) != 0 && errno == ESRCH;
            if (!gone) sched_yield();
        }
        if (!gone) r = -102;
        errno = e;
    }
    SIGACTION(SIGCHLD, &old, NULL);
    return r;
}

// The same with the child still running when the parent waits: the wait
// blocks until the child is gone, then ECHILD.
static long r_sigchld_ignored_blocking(void) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    if (SIGACTION(SIGCHLD, &sa, &old) != 0) return -100;
    const int pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 20; i++) sched_yield();
        child_exit(0);
    }
    long r = -101;
    if (pid > 0) {
        int status = 0;
        r = waitpid_status(pid, &status);
    }
    const int e = errno;
    SIGACTION(SIGCHLD, &old, NULL);
    errno = e;
    return r;
}

#ifndef ROWS_NATIVE
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIM_INFINITY 0x7fffffffffffffffULL
// Sets both values of a limit, reads it back and puts the old one back:
// the current value read, in MiB (-2 for infinity).
static long limit_set(int which, uint64_t value) {
    struct rlimit was, rl = {value, value}, got;
    if (getrlimit(which, &was) != 0) return -100;
    if (setrlimit(which, &rl) != 0) return -1;
    const int read = getrlimit(which, &got);
    setrlimit(which, &was);
    if (read != 0 || got.rlim_cur != got.rlim_max) return -101;
    return got.rlim_cur == RLIM_INFINITY ? -2 : (long)(got.rlim_cur >> 20);
}
static long r_stack_64m(void) { return limit_set(RLIMIT_STACK, 64ULL << 20); }
static long r_stack_infinite(void) { return limit_set(RLIMIT_STACK, RLIM_INFINITY); }
static long r_data_2g(void) { return limit_set(RLIMIT_DATA, 2048ULL << 20); }
static long r_data_1g(void) { return limit_set(RLIMIT_DATA, 1024ULL << 20); }
static long r_getrlimit_index(int which) {
    struct rlimit rl;
    return getrlimit(which, &rl);
}
static long r_getrlimit_11(void) { return r_getrlimit_index(11); }
static long r_getrlimit_12(void) { return r_getrlimit_index(12); }
#endif

// ---- the reaped child's usage record ----
#ifndef ROWS_NATIVE
// The record by the convention: two times of 64-bit seconds and 32-bit
// microseconds (16 bytes here, 12 in the old convention), then 14 longs.
struct usage_time {
    int64_t sec;
    int32_t usec;
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct usage_time) == 16, "the native time record");
#else
_Static_assert(sizeof(struct usage_time) == 12, "the old convention's time record");
#endif

// What __wait450, or the 5.0 wait4 (32-bit seconds), wrote into a buffer
// filled with 0xa5: the last byte it changed, plus one.
static long usage_written(int wait4_50) {
    const int pid = fork();
    if (pid == 0) child_exit(0);
    if (pid < 0) return -100;
    static unsigned char ru[128];
    memset(ru, 0xa5, sizeof ru);
    int status = -1;
    const int got = wait4_50 ? compat_50_wait4(pid, &status, 0, ru) : __wait450(pid, &status, 0, (struct rusage*)ru);
    if (got != pid || status != 0) return -101;
    long n = sizeof ru;
    while (n > 0 && ru[n - 1] == 0xa5) n--;
    return n;
}
static long r_wait_usage_record(void) { return usage_written(0); }
static long r_wait4_50_usage_record(void) { return usage_written(1); }
#endif

// The child's status and both times, decoded where the convention puts
// them: whole microseconds, a plausible number of seconds.
static long r_wait_usage_times(void) {
    const int pid = fork();
    if (pid == 0) child_exit(5);
    if (pid < 0) return -100;
    int status = -1;
    int64_t sec[2];
    int32_t usec[2];
#ifdef ROWS_NATIVE
    struct rusage ru;
    memset(&ru, 0xa5, sizeof ru);
    if (wait4(pid, &status, 0, &ru) != pid) return -101;
    sec[0] = ru.ru_utime.tv_sec, usec[0] = (int32_t)ru.ru_utime.tv_usec;
    sec[1] = ru.ru_stime.tv_sec, usec[1] = (int32_t)ru.ru_stime.tv_usec;
#else
    static struct usage_time ru[2 + 64 / sizeof(struct usage_time)];
    memset(ru, 0xa5, sizeof ru);
    if (__wait450(pid, &status, 0, (struct rusage*)ru) != pid) return -101;
    for (int i = 0; i < 2; i++) sec[i] = ru[i].sec, usec[i] = ru[i].usec;
#endif
    if (status != 5 << 8) return -102;
    for (int i = 0; i < 2; i++)
        if (sec[i] < 0 || sec[i] > 1000 || usec[i] < 0 || usec[i] >= 1000000) return -103 - i;
    return 1;
}

static const struct row rows[] = {
    ROW("a child killed by SIGKILL: status 9", r_killed_by_sigkill, 9, 0),
    ROW("a child that dumped core on SIGQUIT: status 0x83", r_core_dumped, 0x83, 0),
    ROW("SIGCHLD ignored: wait ECHILD, init reaps", r_sigchld_ignored, -1, ECHILD),
    ROW("SIGCHLD ignored, child running: wait ECHILD", r_sigchld_ignored_blocking, -1, ECHILD),
    ROW_PRIV("a stack limit of 64 MiB", r_stack_64m, 32, 0),
    ROW_PRIV("a stack limit of infinity", r_stack_infinite, 32, 0),
    ROW_PRIV("a data limit of 2 GiB", r_data_2g, 1024, 0),
    ROW_PRIV("a data limit of exactly 1 GiB", r_data_1g, 1024, 0),
    ROW_BOARD("getrlimit of the last limit", r_getrlimit_11, 0, 0),
    ROW_BOARD("getrlimit past the last limit", r_getrlimit_12, -1, EINVAL),
    ROW("the reaped child's status and usage times", r_wait_usage_times, 1, 0),
    // Board only: this system's record, 80 bytes in the old convention.
    ROW_ABI("__wait450 writes an 88-byte usage record (80 in the old convention)", r_wait_usage_record, 88, 80, 0),
    // Board only: the release-5.0 number, the same 72 bytes in both conventions.
    ROW_BOARD("the 5.0 wait4 writes a 72-byte usage record", r_wait4_50_usage_record, 72, 0),
};

ROWS_MAIN(rows)
