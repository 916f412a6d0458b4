// Signals to one LWP: a handler records which LWP ran it and the signal's
// record.  Of three LWPs (the first, and two the program makes), each
// signal reaches only the one it names; signal 0 checks that the LWP
// exists; the refused numbers and ids.

#include "lwp_user.h"

int sched_yield(void);
int geteuid(void);

#define STACK_SIZE 8192
#define NTHREADS 2
static uint8_t stacks[NTHREADS][STACK_SIZE] __attribute__((aligned(8)));

// Lets every other runnable LWP run, n times over.  (Yields, not timed
// sleeps: the programs need no clock.)
static void let_others_run(int n) {
    for (int i = 0; i < n; i++) sched_yield();
}

// The handler's log: who ran it, with what.
#define LOG_MAX 8
static volatile int nlog;
static volatile struct {
    int32_t lid;
    int signo;
    int code;
    int pid;
    uint32_t uid;
} log_entry[LOG_MAX];

static void on_signal(int sig, siginfo_t* info, void* uc) {
    (void)uc;
    const int i = nlog;
    if (i < LOG_MAX) {
        log_entry[i].lid = _lwp_self();
        log_entry[i].signo = sig;
        log_entry[i].code = info->si_code;
        log_entry[i].pid = info->si_pid;
        log_entry[i].uid = info->si_uid;
    }
    nlog = i + 1;
}

static volatile int stop_all;
static volatile int started[NTHREADS];

static void idle(void* arg) {
    const int which = (int)(intptr_t)arg;
    started[which] = 1;
    while (!stop_all) let_others_run(1);
}

static int wait_for_log(int n) {
    for (int i = 0; i < 100 && nlog < n; i++) let_others_run(1);
    return nlog;
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);

    int32_t lids[NTHREADS];
    for (int i = 0; i < NTHREADS; i++) {
        ucontext_t uc;
        _lwp_makecontext(&uc, idle, (void*)(intptr_t)i, NULL, stacks[i], STACK_SIZE);
        CHECK(_lwp_create(&uc, 0, &lids[i]) == 0);
    }
    for (int i = 0; i < 100 && !(started[0] && started[1]); i++) let_others_run(1);
    CHECK(started[0] && started[1]);

    // Each of the three in turn, the older of the new ones first (a
    // signal for the process would go to another).
    const int32_t self = _lwp_self();
    const int32_t targets[] = {lids[0], lids[1], self};
    const int pid = getpid();
    const uint32_t euid = (uint32_t)geteuid();
    for (int t = 0; t < 3; t++) {
        const int before = nlog;
        CHECK(_lwp_kill(targets[t], SIGUSR1) == 0);
        CHECK(wait_for_log(before + 1) == before + 1);
        let_others_run(3);  // nothing more comes
        CHECK(nlog == before + 1);
        if (nlog != before + 1 || before >= LOG_MAX) continue;
        if (log_entry[before].lid != targets[t]) {
            printf("signal for LWP %d ran on LWP %d\n", (int)targets[t], (int)log_entry[before].lid);
            failures++;
        }
        CHECK(log_entry[before].signo == SIGUSR1);
        CHECK(log_entry[before].code == SI_LWP);
        CHECK(log_entry[before].pid == pid);
        CHECK(log_entry[before].uid == euid);
    }

    // Signal 0 only asks whether the LWP exists: nothing is delivered.
    const int before = nlog;
    for (int t = 0; t < 3; t++) CHECK(_lwp_kill(targets[t], 0) == 0);
    let_others_run(3);
    CHECK(nlog == before);

    static const struct {
        const char* what;
        int32_t target;  // 0: the first new LWP
        int signo;
        int error;
    } refused[] = {
        {"signal 64", 0, 64, EINVAL},
        {"signal 65", 0, 65, EINVAL},
        {"a negative signal", 0, -1, EINVAL},
        {"an unknown LWP", 0x7fff, SIGUSR1, ESRCH},
        {"an unknown LWP, signal 0", 0x7fff, 0, ESRCH},
        {"LWP -1", -1, 0, ESRCH},
    };
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        const int32_t target = refused[i].target != 0 ? refused[i].target : lids[0];
        const int r = _lwp_kill(target, refused[i].signo);
        if (r != -1 || errno != refused[i].error) {
            printf("%s: %d errno %d\n", refused[i].what, r, errno);
            failures++;
        }
    }
    let_others_run(3);
    CHECK(nlog == before);

    stop_all = 1;
    for (int i = 0; i < NTHREADS; i++) {
        int32_t departed = -1;
        CHECK(_lwp_wait(lids[i], &departed) == 0 && departed == lids[i]);
        // A departed LWP is gone for signal 0 as well.
        CHECK(_lwp_kill(lids[i], 0) == -1 && errno == ESRCH);
    }
    exit(failures);
}
