// PT_LWPINFO over a traced process of three LWPs: the three ids in the
// process's list order, each once, then the end (id 0); from an id, the
// one after it; an id the process does not have, ESRCH.  Needs the
// runtime's threads (lwp_user.h) and _lwp_create.

#include "lwp_user.h"
#include "ptrace_user.h"


static volatile uint32_t* shared;
static char stacks[2][4096] __attribute__((aligned(8)));

int sched_yield(void);

// The extra LWPs keep making calls, so that they stop at the way out of
// one when the process stops.
static void spin(void* arg) {
    (void)arg;
    for (;;) sched_yield();
}

static void child_exit(int code) __attribute__((noreturn));
static void child_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}

int main(void) {
    shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0, 0);
    CHECK(shared != (void*)-1);
    const int pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 2; i++) {
            ucontext_t uc;
            _lwp_makecontext(&uc, spin, NULL, NULL, stacks[i], sizeof stacks[i]);
            int32_t lid = 0;
            if (_lwp_create(&uc, 0, &lid) != 0) child_exit(1);
            shared[1 + i] = (uint32_t)lid;
        }
        shared[0] = (uint32_t)_lwp_self();
        ptrace(PT_TRACE_ME, 0, NULL, 0);
        raise(SIGSTOP);
        child_exit(2);
    }
    int st = -1;
    CHECK(__wait450(pid, &st, 0, NULL) == pid);
    CHECK((st & 0xff) == 0x7f);
    int32_t got[4] = {0, 0, 0, 0};
    struct ptrace_lwpinfo pl = {0, 0};
    int n = 0;
    for (; n < 4; n++) {
        CHECK(ptrace(PT_LWPINFO, pid, &pl, sizeof pl) == 0);
        got[n] = pl.pl_lwpid;
        if (pl.pl_lwpid == 0) break;
    }
    CHECK(n == 3);
    CHECK(pl.pl_lwpid == 0 && pl.pl_event == 0);
    // Each of the three once.
    for (int i = 0; i < 3; i++) {
        int found = 0;
        for (int j = 0; j < 3; j++) found += got[j] == (int32_t)shared[i];
        CHECK(found == 1);
    }
    // From the second, the third.
    pl.pl_lwpid = got[1];
    CHECK(ptrace(PT_LWPINFO, pid, &pl, sizeof pl) == 0);
    CHECK(pl.pl_lwpid == got[2]);
    pl.pl_lwpid = 1000;
    errno = 0;
    CHECK(ptrace(PT_LWPINFO, pid, &pl, sizeof pl) == -1 && errno == ESRCH);
    CHECK(ptrace(PT_KILL, pid, NULL, 0) == 0);
    CHECK(__wait450(pid, &st, 0, NULL) == pid);
    CHECK((st & 0x7f) == SIGKILL);
    printf("ptrace lwpinfo: %d %d %d, %d failed\n", (int)got[0], (int)got[1], (int)got[2], failures);
    exit(failures);
}
