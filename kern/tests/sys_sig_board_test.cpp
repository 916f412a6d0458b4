// The signal calls on the board: process 1 ignoring SIGCHLD, and from a
// user program's side the round trip through a handler and the runtime's
// trampoline, as a benchmark.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

// Process 1 (a record of the test's own with that pid and actions of its
// own, all default) ignoring SIGCHLD, or asking not to wait for its
// children, still gets them as zombies to reap: its flags stay clear.  Any
// other process gets them set.
KTEST(sigcalls, init_ignoring_sigchld_keeps_its_zombies) {
    kmutex_t plock, llock;
    mutex_init(&plock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&llock, MUTEX_SPIN, SPL_SCHED);
    struct proc p = {};
    struct lwp l = {};
    p.p_lock = &plock;
    p.p_stat = SACTIVE;
    p.p_lwps = &l;
    static struct sigacts acts;
    acts = {};
    mutex_init(&acts.sa_mutex, MUTEX_SPIN, SPL_SCHED);
    p.p_sigacts = &acts;
    l.l_proc = &p;
    l.l_mutex = &llock;
    l.l_cred = curlwp->l_cred;
    static const struct {
        int pid;
        int flags;
        int p_flag;
    } cases[] = {
        {1, 0, 0},
        {1, SA_NOCLDWAIT, 0},
        {2, 0, PK_CLDSIGIGN},
        {2, SA_NOCLDWAIT, PK_CLDSIGIGN | PK_NOCLDWAIT},
    };
    for (const auto& c : cases) {
        p.p_pid = c.pid;
        p.p_flag = PK_NOCLDWAIT | PK_CLDSIGIGN;
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        sa.sa_flags = c.flags;
        KT_EXPECT_EQ(sigaction1(&l, SIGCHLD, &sa, nullptr, nullptr, 2), 0);
        KT_EXPECT_EQ(p.p_flag, c.p_flag);
    }
    mutex_destroy(&acts.sa_mutex);
    mutex_destroy(&llock);
    mutex_destroy(&plock);
}

extern "C" const char user_sig_bench_elf[];
extern "C" const char user_sig_bench_elf_end[];

// A handler for a signal the program sends itself, 21 times
// (tests/user/sig_bench.c), profiled by tools/bench-kernel.sh.  A
// benchmark: it runs only when selected by name.
KTEST(bench, signal_round_trip) {
    static const char* const argv[] = {"sig_bench", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_sig_bench_elf, (size_t)(user_sig_bench_elf_end - user_sig_bench_elf), argv, envp,
                             &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}
