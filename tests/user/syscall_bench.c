// The system-call entry and return, timed from outside: each pass makes a
// call that fails at once (pmc_get_info, ENXIO) at syscall_bench_swi and
// is back at syscall_bench_done, the instruction after it
// (tools/bench-kernel.sh profiles from the one to the other).  Nothing
// traces this process.  With "traced" as argv[1] a child first traces
// itself into a file of the current directory, so that tracing is on in
// the system while the passes run; the child waits, blocked, until the
// passes are done.

#include "sorvik_user.h"

int ktrace(const char* fname, int ops, int facs, int pid);
int getppid(void);
int open(const char* path, int flags, ...);
int close(int fd);

#define KTROP_SET 0
#define KTRFAC_SYSCALL 0x00000002
#define KTRFAC_SYSRET 0x00000004
#define TRACE_FILE "syscall_bench.ktrace"
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400

// (): pmc_get_info(0, 0, NULL); the error.
int syscall_bench_pass(void);

__asm(".text\n"
      ".global syscall_bench_pass\n"
      ".global syscall_bench_swi\n"
      ".global syscall_bench_done\n"
      ".balign 4\n"
      "syscall_bench_pass:\n"
      "  mov r0, #0\n"
      "  mov r1, #0\n"
      "  mov r2, #0\n"
      "syscall_bench_swi:\n"
      "  swi 341\n"
      "syscall_bench_done:\n"
      "  mov pc, lr\n");

// Not the runtime's exit: that one reports for the whole program.
static void child_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}

static void on_usr1(int sig) { (void)sig; }

// A child traced into TRACE_FILE, which tells the parent (SIGUSR1) once
// it is and then waits for its end; its pid, or -1.
static int traced_child(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    CHECK(sigprocmask(SIG_BLOCK, &usr1, &old) == 0);
    const int pid = fork();
    if (pid == 0) {
        // The trace file must exist: tracing opens it only for writing.
        close(open(TRACE_FILE, O_CREAT | O_TRUNC | O_WRONLY, 0644));
        const int error = ktrace(TRACE_FILE, KTROP_SET, KTRFAC_SYSCALL | KTRFAC_SYSRET, getpid()) == 0 ? 0 : errno;
        kill(getppid(), SIGUSR1);
        if (error != 0) {
            printf("ktrace: error %d\n", error);
            child_exit(error);
        }
        sigset_t none;
        sigfillset(&none);
        sigdelset(&none, SIGKILL);
        for (;;) sigsuspend(&none);
    }
    CHECK(pid > 0);
    if (pid > 0) {
        sigset_t wait_for = old;
        sigdelset(&wait_for, SIGUSR1);
        sigsuspend(&wait_for);
    }
    CHECK(sigprocmask(SIG_SETMASK, &old, NULL) == 0);
    return pid;
}

int main(int argc, char** argv) {
    const int traced = argc > 1 && argv[1][0] == 't';
    const int child = traced ? traced_child() : -1;
    for (int i = 0; i < 50; i++) CHECK(syscall_bench_pass() == ENXIO);
    if (child > 0) {
        CHECK(kill(child, SIGKILL) == 0);
        int status = 0;
        CHECK(__wait450(child, &status, 0, NULL) == child);
        CHECK(status == SIGKILL);
    }
    exit(failures);
}
