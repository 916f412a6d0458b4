// proc_compare (declared in strutil.h).

#include "lib/libkern/strutil.h"
#include "sys/proc.h"

namespace {

inline bool exiting(const struct proc* p) {
    return p->p_stat == SDYING || p->p_stat == SZOMB || p->p_stat == SDEAD;
}

// 1 when p2 has run less (then the higher pid on a tie).
int by_runtime(const struct proc* p1, const struct proc* p2) {
    if (p1->p_rtime.sec != p2->p_rtime.sec) return p2->p_rtime.sec < p1->p_rtime.sec;
    // The fractions count only between equal seconds: 3.1 against 2.9 would order wrongly by
    // fraction alone.
    if (p1->p_rtime.frac != p2->p_rtime.frac) return p2->p_rtime.frac < p1->p_rtime.frac;
    return p2->p_pid > p1->p_pid;
}

}  // namespace

// A result of 1 ranks p2 ahead, 0 ranks p1 ahead.
extern "C" int proc_compare(const struct proc* p1, const struct lwp* l1, const struct proc* p2,
                            const struct lwp* l2) {
    const bool run1 = p1->p_nrlwps > 0, run2 = p2->p_nrlwps > 0;
    if (run1 != run2) return run2;
    if (run1) {
        if (l2->l_pctcpu > l1->l_pctcpu) return 1;
        return by_runtime(p1, p2);
    }
    const bool ex1 = exiting(p1), ex2 = exiting(p2);
    // The flags differ here, so ex1 true means p2 is the one not exiting, and it wins.
    if (ex1 != ex2) return ex1;
    // Two exiting processes are ranked without reading l1 or l2.
    if (ex1) return by_runtime(p1, p2);
    // The shorter sleep wins: 5 for l1 and 2 for l2 gives 1.
    if (l1->l_slptime != l2->l_slptime) return l2->l_slptime < l1->l_slptime;
    const bool sintr1 = (l1->l_flag & LW_SINTR) != 0, sintr2 = (l2->l_flag & LW_SINTR) != 0;
    if (sintr1 != sintr2) return sintr2;
    return by_runtime(p1, p2);
}
