// Process 0's limits as the VM system sets them, the ceilings of the limit
// rules and the run-time split, on the board's 32-bit arithmetic.  Board
// only (the VM glue is not built for the host).

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "uvm/uvm_extern.h"

namespace {

// A process holding a writeable copy of process 0's record (no pool is
// needed: nothing is shared, so nothing is copied).
struct board_proc {
    struct proc p;
    struct lwp l;
    struct plimit lim;
    kmutex_t lock;
    board_proc() {
        memset(&p, 0, sizeof p);
        memset(&l, 0, sizeof l);
        memcpy(&lim, &limit0, sizeof lim);
        mutex_init(&lim.pl_lock, MUTEX_DEFAULT, SPL_NONE);
        lim.pl_writeable = true;
        mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        p.p_lock = &lock;
        p.p_limit = &lim;
        l.l_proc = &p;
        l.l_cred = KAUTH_CRED_NONE;  // the kernel acting for itself: every request allowed
    }
};

}  // namespace

KTEST(resource, process_zero_limits_from_the_vm_system) {
    board_proc t;
    uvm_init_limits(&t.p);
    const struct rlimit* rl = t.lim.pl_rlimit;
    KT_EXPECT_EQ(rl[RLIMIT_STACK].rlim_cur, (rlim_t)0x200000);
    KT_EXPECT_EQ(rl[RLIMIT_STACK].rlim_max, (rlim_t)0x2000000);
    KT_EXPECT_EQ(rl[RLIMIT_DATA].rlim_cur, (rlim_t)0x8000000);
    KT_EXPECT_EQ(rl[RLIMIT_DATA].rlim_max, (rlim_t)0x40000000);
    KT_EXPECT_EQ(rl[RLIMIT_AS].rlim_cur, RLIM_INFINITY);
    KT_EXPECT_EQ(rl[RLIMIT_AS].rlim_max, RLIM_INFINITY);
    // 64 MB of RAM: the free pages are below the top of user space.
    KT_EXPECT_EQ(rl[RLIMIT_RSS].rlim_cur, (rlim_t)uvmexp.free * PAGE_SIZE);
    KT_EXPECT_GT(rl[RLIMIT_RSS].rlim_cur, (rlim_t)0);
    // proc0_init capped the resident-set and locked-memory maxima at the
    // free memory, and gave process 0 these limits.
    KT_EXPECT_EQ(rl[RLIMIT_RSS].rlim_max, limit0.pl_rlimit[RLIMIT_RSS].rlim_max);
    KT_EXPECT_GT(rl[RLIMIT_RSS].rlim_max, (rlim_t)0);
    KT_EXPECT_LE(rl[RLIMIT_RSS].rlim_max, (rlim_t)0xeffff000);
    KT_EXPECT_EQ(rl[RLIMIT_MEMLOCK].rlim_cur, rl[RLIMIT_MEMLOCK].rlim_max / 3);
    KT_EXPECT_EQ(proc0.p_limit, &limit0);
    KT_EXPECT_EQ(rl[RLIMIT_CPU].rlim_cur, RLIM_INFINITY);
    KT_EXPECT_STREQ(t.lim.pl_corename, "%n.core");
}

KTEST(resource, ceilings_hold_with_64_bit_limits) {
    const struct {
        int which;
        rlim_t asked, stored;
    } table[] = {
        {RLIMIT_DATA, 0x100000000ULL, 0x40000000},
        {RLIMIT_NOFILE, 0x100000000ULL + 5, 1772},
        {RLIMIT_STACK, 0x2000001, 0x2000000},
    };
    for (const auto& c : table) {
        board_proc t;
        struct rlimit rl = {c.asked, c.asked};
        KT_EXPECT_EQ(dosetrlimit(&t.l, &t.p, c.which, &rl), 0);
        KT_EXPECT_EQ(t.lim.pl_rlimit[c.which].rlim_cur, c.stored);
        KT_EXPECT_EQ(t.lim.pl_rlimit[c.which].rlim_max, c.stored);
    }
}

// A year of run time by half a year of ticks: the shares stay exact where
// 64-bit products would not.
KTEST(resource, long_run_times_split_exactly) {
    board_proc t;
    t.p.p_rtime.sec = 366LL * 86400;
    t.p.p_uticks = 1;
    t.p.p_sticks = 183ULL * 86400 * 100 - 1;
    struct timeval u, s, i, r;
    calcru(&t.p, &u, &s, &i, &r);
    // total 31622400000000 us; user = total / ticks, system the rest.
    const uint64_t total = 366ULL * 86400 * 1000000;
    const uint64_t ticks = 183ULL * 86400 * 100;
    const uint64_t want_u = total / ticks;
    const uint64_t got_u = (uint64_t)u.tv_sec * 1000000 + u.tv_usec;
    const uint64_t got_s = (uint64_t)s.tv_sec * 1000000 + s.tv_usec;
    KT_EXPECT_EQ(got_u, want_u);
    KT_EXPECT_EQ(got_s, total - want_u - (total % ticks != 0 ? 1 : 0));
    KT_EXPECT_EQ(i.tv_sec, (time_t)0);
    KT_EXPECT_EQ(r.tv_sec, (time_t)(366 * 86400));
}
