// The decay-usage time-sharing policy: each time-sharing thread's estimate
// of recent CPU use (l_estcpu, 11-bit fixed point) grows with the
// statistics clock, decays once a second by the load average, and with the
// process's nice value gives its priority.  Real-time threads keep theirs.

#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/syncobj.h"
#include "sys/systm.h"

namespace {

// Charges threads for CPU use and turns the charge into a priority through resetpriority, which
// acts on SCHED_OTHER threads alone. sched_schedclock raises l_estcpu, sched_pstats_hook lowers
// it, and sched_setrunnable makes up the decay that a long sleep skipped. Fork copies the estimate
// to the child, and sched_proc_exit gives the parent what the child added to it. sched_tick drives
// round-robin separately, through per-CPU flags and the quantum in rrticks, which the sysctl setup
// must have set first.
constexpr fixpt_t kEstcpuTick = FSCALE / 2;      // 1024 per statistics tick
constexpr fixpt_t kEstcpuMax = 18 * FSCALE;      // 36864
// With e at most kEstcpuMax, 116508 * 36864 = 4294950912 still fits in 32 bits, while 116509 would
// overflow. Raising kEstcpuMax means lowering this limit.
constexpr fixpt_t kDecay32Limit = 116508;        // largest loadfac for 32 bits

fixpt_t loadfactor() { return 2 * averunnable.ldavg[0]; }

}  // namespace

int rrticks;

// Scales e by loadfac / (loadfac + FSCALE). At a load of 1.0 loadfac is 4096, so 3072 becomes 4096
// * 3072 / 6144 = 2048; a higher load forgets more slowly.
fixpt_t sched_decay(fixpt_t loadfac, fixpt_t e) {
    if (loadfac <= kDecay32Limit) return (fixpt_t)((loadfac * e) / (loadfac + FSCALE));
    return (fixpt_t)(((uint64_t)loadfac * e) / ((uint64_t)loadfac + FSCALE));
}

fixpt_t sched_decay_batch(fixpt_t loadfac, fixpt_t e, u_int n) {
    // Runs n - 1 decays, not n: n = 4 gives three, and 0 or 1 leaves e unchanged.
    while (e != 0 && n > 1) {
        e = sched_decay(loadfac, e);
        n--;
    }
    return e;
}

void resetpriority(struct lwp* l) {
    if (l->l_class != SCHED_OTHER) return;
    struct proc* p = l->l_proc;
    // A larger number is a better priority, so use and nice are subtracted. p_nice 20 with
    // l_estcpu 5120 gives MAXPRI_USER - 22, as 5120 / 2048 is cut to 2.
    int newpri = MAXPRI_USER - (int)(p->p_nice + l->l_estcpu / FSCALE);
    if (newpri < 0) newpri = 0;
    // Goes through the sync object because the thread may sit on a queue whose order depends on
    // its priority.
    if (newpri != l->l_priority) (*l->l_syncobj->sobj_changepri)(l, newpri);
}

void sched_schedclock(struct lwp* l) {
    if (l->l_class != SCHED_OTHER) return;
    fixpt_t e = l->l_estcpu + kEstcpuTick;
    l->l_estcpu = e < kEstcpuMax ? e : kEstcpuMax;
    lwp_lock(l);
    resetpriority(l);
    lwp_unlock(l);
}

void sched_tick(struct cpu_info* ci) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    spc->spc_ticks = rrticks;
    struct lwp* l = ci->ci_curlwp;
    if (l == nullptr || (l->l_flag & LW_IDLE)) {
        cpu_need_resched(ci, 0);
        return;
    }
    switch (l->l_class) {
    case SCHED_FIFO:
        break;
    case SCHED_RR:
        cpu_need_resched(ci, RESCHED_KPREEMPT);
        break;
    default:
        // Pressure builds over successive quanta: the first expiry only marks the thread as seen,
        // the second asks for an ordinary reschedule, and later ones ask for kernel preemption
        // too.
        if (spc->spc_flags & SPCF_SHOULDYIELD) {
            cpu_need_resched(ci, RESCHED_KPREEMPT);
        } else if (spc->spc_flags & SPCF_SEENRR) {
            spc->spc_flags |= SPCF_SHOULDYIELD;
            cpu_need_resched(ci, 0);
        } else {
            spc->spc_flags |= SPCF_SEENRR;
        }
        break;
    }
}

void sched_pstats_hook(struct lwp* l, int batch) {
    (void)batch;
    // Long sleepers are left alone here; sched_setrunnable applies their decay in one go. Its test
    // for l_slptime must stay the complement of this one.
    if ((l->l_stat == LSSLEEP || l->l_stat == LSSTOP || l->l_stat == LSSUSPENDED) &&
        l->l_slptime > 1)
        return;
    if (l->l_estcpu != 0) l->l_estcpu = sched_decay(loadfactor(), l->l_estcpu);
    resetpriority(l);
}

void sched_setrunnable(struct lwp* l) {
    if (l->l_slptime <= 1) return;
    l->l_slptime--;
    fixpt_t loadfac = loadfactor() / ncpu;
    // At a load of 1.0 on one CPU, 7 * 4096 = 14 * 2048, so the estimate is cleared from l_slptime
    // 14 on. The 13 decays saved would have left at most 189 of 36864, less than one priority step
    // of 2048.
    if ((uint64_t)7 * loadfac <= (uint64_t)l->l_slptime * FSCALE)
        l->l_estcpu = 0;
    else
        l->l_estcpu = sched_decay_batch(loadfac, l->l_estcpu, l->l_slptime);
    resetpriority(l);
}

void sched_nice(struct proc* p, int n) {
    // Stored before the loop, since resetpriority reads it back for each thread.
    p->p_nice = (u_char)n;
    for (struct lwp* l : ilist<&lwp::l_sibling>(p->p_lwps)) {
        lwp_lock(l);
        resetpriority(l);
        lwp_unlock(l);
    }
}

void sched_proc_fork(struct proc* parent, struct proc* child) {
    child->p_estcpu_inherited = parent->p_lwps != nullptr ? parent->p_lwps->l_estcpu : 0;
    child->p_forktime = sched_pstats_ticks;
}

// The parent's lock is taken only when it has one.
void sched_proc_exit(struct proc* parent, struct proc* child) NO_THREAD_SAFETY_ANALYSIS {
    if (parent->p_lock != nullptr) mutex_enter(parent->p_lock);
    fixpt_t loadfac = loadfactor() / ncpu;
    u_int n = sched_pstats_ticks - child->p_forktime;
    fixpt_t inherited;
    // Works out what is left of the estimate inherited at fork, so that the parent is not charged
    // twice. If 4096 was inherited, n is 1 and the child ends at 6144, the parent gains 2048.
    if ((uint64_t)7 * loadfac <= (uint64_t)n * FSCALE)
        inherited = 0;
    else
        inherited = sched_decay_batch(loadfac, child->p_estcpu_inherited, n);
    struct lwp* cl = child->p_lwps;
    struct lwp* pl = parent->p_lwps;
    if (cl != nullptr && pl != nullptr && cl->l_estcpu > inherited) {
        lwp_lock(pl);
        // Summed in 64 bits so that the clamp sees the true total.
        uint64_t e = (uint64_t)pl->l_estcpu + (cl->l_estcpu - inherited);
        pl->l_estcpu = e < kEstcpuMax ? (fixpt_t)e : kEstcpuMax;
        lwp_unlock(pl);
    }
    if (parent->p_lock != nullptr) mutex_exit(parent->p_lock);
}

void sched_lwp_fork(struct lwp* l1, struct lwp* l2) { l2->l_estcpu = l1->l_estcpu; }

void sched_lwp_collect(struct lwp* t) {
    struct lwp* l = curlwp;
    lwp_lock(l);
    l->l_estcpu += t->l_estcpu;
    lwp_unlock(l);
}

void sched_rqinit(void) {}
void sched_wakeup(struct lwp*) {}
void sched_slept(struct lwp*) {}

int sysctl_sched_rtts(void) {
    // Dividing first keeps the product small for a huge quantum, at the cost of the part below a
    // second.
    if (rrticks > 131071) return (rrticks / hz) * 1000;
    return rrticks * 1000 / hz;
}

namespace {

// "rtts" is computed at each read, from the quantum in force.
int sched_rtts_node(SYSCTLFN_ARGS) {
    // A private copy of the node lets sysctl_data point at a local, which is valid only during the
    // lookup.
    struct sysctlnode node = *rnode;
    int rtts = sysctl_sched_rtts();
    node.sysctl_data = &rtts;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

}  // namespace

// kern.sched.name and kern.sched.rtts; making them sets the quantum.
SYSCTL_SETUP(sysctl_sched_4qel_setup, "kern.sched 4.4Qel") {
    // Set before any node is made, so a failed creation still leaves a usable quantum; hz = 100
    // gives 10 ticks, or 100 ms.
    rrticks = hz / 10;
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "sched", "Scheduler options",
                       nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE) != 0 ||
        node == nullptr)
        return;
    const int parent = node->sysctl_num;
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "name", nullptr, nullptr, 0,
                         const_cast<char*>("4.4Qel"), 0, 1, parent, SYSCTL_OP_CREATE);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_INT, "rtts",
                         "Round-robin time quantum (in milliseconds)", sched_rtts_node, 0, nullptr, 0, 1, parent,
                         SYSCTL_OP_CREATE);
}
