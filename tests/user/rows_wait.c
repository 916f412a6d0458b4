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
    if (sigaction(SIGCHLD, &sa, &old) != 0) return -100;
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
    sigaction(SIGCHLD, &old, NULL);
    return r;
}

// The same with the child still running when the parent waits: the wait
// blocks until the child is gone, then ECHILD.
static long r_sigchld_ignored_blocking(void) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGCHLD, &sa, &old) != 0) return -100;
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
    sigaction(SIGCHLD, &old, NULL);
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
};

ROWS_MAIN(rows)
