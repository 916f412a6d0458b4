// Rows of wait that need signals: the status of a child killed by
// SIGKILL, of one that dumped core, and a parent that ignores SIGCHLD,
// whose children init takes and reaps while the parent's wait finds
// none.  Every row is portable; each reaps or hands away what it forks.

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

static const struct row rows[] = {
    ROW("a child killed by SIGKILL: status 9", r_killed_by_sigkill, 9, 0),
    ROW("a child that dumped core on SIGQUIT: status 0x83", r_core_dumped, 0x83, 0),
    ROW("SIGCHLD ignored: wait ECHILD, init reaps", r_sigchld_ignored, -1, ECHILD),
    ROW("SIGCHLD ignored, child running: wait ECHILD", r_sigchld_ignored_blocking, -1, ECHILD),
};

ROWS_MAIN(rows)
