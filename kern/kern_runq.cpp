// Run queues: one per CPU, 224 priority queues and a bitmap of the
// non-empty ones, so that the best runnable thread is found at once.
//
// Everything here but runq_init and sched_cpuattach runs with the CPU's
// run-queue lock spc_mutex held; a queued thread's l_mutex is that lock.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr size_t kCoherencyUnit = 32;
constexpr int kBitmapWords = PRI_COUNT / 32;

struct lwp_queue {
    struct lwp* tqh_first;
    struct lwp** tqh_last;
};
using runq_view = itailq<&lwp::l_runq>;

struct rq_evcnt {
    uint64_t ev_count;
    const char* ev_group;
    const char* ev_name;
};

struct runqueue {
    uint32_t r_bitmap[kBitmapWords];  // priority p: bit 31 - p % 32 of word p / 32
    u_int r_count;
    u_int r_avgcount;                 // never updated
    u_int r_mcount;                   // threads not bound to this CPU
    lwp_queue r_rt_queue[PRI_COUNT - NPRI_USER];  // priorities 64-223
    lwp_queue r_ts_queue[NPRI_USER];              // priorities 0-63
    rq_evcnt r_ev_pull, r_ev_push, r_ev_stay, r_ev_localize;
};

runqueue* cpu_runqueue(struct cpu_info* ci) {
    return static_cast<runqueue*>(ci->ci_schedstate.spc_sched_info);
}

lwp_queue* runqueue_for(runqueue* rq, pri_t p) {
    return p >= NPRI_USER ? &rq->r_rt_queue[p - NPRI_USER] : &rq->r_ts_queue[p];
}

uint32_t prio_bit(pri_t p) { return 0x80000000u >> (p & 31); }

// Lowest set bit, counted from 1; 0 for none.
int lowest_bit(uint32_t w) { return w == 0 ? 0 : __builtin_ctz(w) + 1; }

pri_t check_prio(pri_t p) {
    if (p < 0 || p > MAXPRI) panic("sched_enqueue: priority %d out of range", p);
    return p;
}

}  // namespace

int cacheht_time;
int balance_period;
int min_catch;
int softint_timing;
int sched_kpreempt_pri;
int sched_upreempt_pri;
struct cpu_info* worker_ci;

void runq_init(void) {
    cacheht_time = 3 * hz / 1000;
    balance_period = 300 * hz / 1000;
    min_catch = 1;
    softint_timing = 0;
    sched_kpreempt_pri = 1000;
    sched_upreempt_pri = 0;
    worker_ci = &cpu_info_store;
}

// kern.sched: the tunables above, read-write.
SYSCTL_SETUP(sysctl_sched_setup, "kern.sched") {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "sched", "Scheduler options",
                       nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE) != 0 ||
        node == nullptr)
        return;
    const int parent = node->sysctl_num;
    struct tunable {
        const char* name;
        const char* desc;
        int* var;
    };
    const tunable kTunables[] = {
        {"cacheht_time", "Cache hotness time (in ticks)", &cacheht_time},
        {"balance_period", "Balance period (in ticks)", &balance_period},
        {"min_catch", "Minimal count of threads for catching", &min_catch},
        {"timesoftints", "Track CPU time for soft interrupts", &softint_timing},
        {"kpreempt_pri", "Minimum priority to trigger kernel preemption", &sched_kpreempt_pri},
        {"upreempt_pri", "Minimum priority to trigger user preemption", &sched_upreempt_pri},
    };
    for (const tunable& t : kTunables)
        (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             t.name, t.desc, nullptr, 0, t.var, sizeof *t.var, 1, parent, SYSCTL_OP_CREATE);
}

void sched_cpuattach(struct cpu_info* ci) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    if (spc->spc_lwplock == nullptr) spc->spc_lwplock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
    if (ci == lwp0.l_cpu) lwp0.l_mutex = spc->spc_lwplock;
    if (spc->spc_mutex != nullptr) return;

    size_t size = (sizeof(runqueue) + kCoherencyUnit - 1) & ~(kCoherencyUnit - 1);
    void* block = kmem_zalloc(size + kCoherencyUnit, KM_SLEEPOK);
    if (block == nullptr) panic("sched_cpuattach: could not allocate the runqueue");
    auto* rq = reinterpret_cast<runqueue*>(
        ((uintptr_t)block + kCoherencyUnit - 1) & ~(uintptr_t)(kCoherencyUnit - 1));
    for (auto& q : rq->r_rt_queue) runq_view(q).init();
    for (auto& q : rq->r_ts_queue) runq_view(q).init();
    rq->r_ev_pull = {0, ci->ci_data.cpu_name, "runqueue pull"};
    rq->r_ev_push = {0, ci->ci_data.cpu_name, "runqueue push"};
    rq->r_ev_stay = {0, ci->ci_data.cpu_name, "runqueue stay"};
    rq->r_ev_localize = {0, ci->ci_data.cpu_name, "runqueue localize"};
    spc->spc_sched_info = rq;
    spc->spc_mutex = mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
}

void sched_enqueue(struct lwp* l, bool swtch) {
    struct cpu_info* ci = l->l_cpu;
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    runqueue* rq = cpu_runqueue(ci);
    pri_t eprio = check_prio(lwp_eprio(l));

    if (swtch)
        l->l_rticksum += (u_int)hardclock_ticks - l->l_rticks;
    else if (l->l_rticks == 0)
        l->l_rticks = (u_int)hardclock_ticks;

    runq_view q(*runqueue_for(rq, eprio));
    if (q.empty()) rq->r_bitmap[eprio >> 5] |= prio_bit(eprio);
    q.insert_tail(l);

    rq->r_count++;
    if ((l->l_pflag & LP_BOUND) == 0) rq->r_mcount++;
    if (eprio > spc->spc_maxpriority) spc->spc_maxpriority = eprio;
    sched_newts(l);

    if (!swtch && eprio > spc->spc_curpriority) {
        int flags = eprio >= sched_kpreempt_pri   ? RESCHED_KPREEMPT
                    : eprio >= sched_upreempt_pri ? RESCHED_IMMED
                                                  : RESCHED_LAZY;
        cpu_need_resched(ci, flags);
    }
}

void sched_dequeue(struct lwp* l) {
    struct cpu_info* ci = l->l_cpu;
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    runqueue* rq = cpu_runqueue(ci);
    pri_t eprio = check_prio(lwp_eprio(l));

    if (spc->spc_migrating == l) spc->spc_migrating = nullptr;
    rq->r_count--;
    if ((l->l_pflag & LP_BOUND) == 0) rq->r_mcount--;

    runq_view q(*runqueue_for(rq, eprio));
    q.remove(l);

    if (q.empty()) {
        rq->r_bitmap[eprio >> 5] &= ~prio_bit(eprio);
        if (eprio == spc->spc_maxpriority) {
            pri_t max = 0;
            for (int i = eprio >> 5; i >= 0; i--) {
                if (rq->r_bitmap[i] != 0) {
                    max = 32 * i + 32 - lowest_bit(rq->r_bitmap[i]);
                    break;
                }
            }
            spc->spc_maxpriority = max;
        }
    }
}

struct lwp* sched_nextlwp(void) {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    runqueue* rq = cpu_runqueue(ci);
    if (spc->spc_migrating != nullptr || rq->r_count == 0) return nullptr;
    struct lwp* l = runq_view(*runqueue_for(rq, spc->spc_maxpriority)).first();
    if (l == nullptr) panic("sched_nextlwp: priority %d queue empty", spc->spc_maxpriority);
    sched_oncpu(l);
    l->l_rticks = (u_int)hardclock_ticks;
    return l;
}

// A hint for the idle loop: read without the lock.
bool sched_curcpu_runnable_p(void) {
    kpreempt_disable();
    bool rv = cpu_runqueue(curcpu())->r_count != 0;
    kpreempt_enable();
    return rv;
}

// One CPU: threads stay where they are.
struct cpu_info* sched_takecpu(struct lwp* l) { return l->l_cpu; }

void sched_idle(void) {}

void sched_lwp_stats(struct lwp* l) {
    if (l->l_stat == LSSLEEP || l->l_stat == LSSTOP || l->l_stat == LSSUSPENDED) l->l_slptime++;

    bool batch = l->l_rticksum > l->l_slpticksum;
    if (batch) {
        if ((l->l_flag & LW_BATCH) == 0) batch = false;
        l->l_flag |= LW_BATCH;
    } else {
        l->l_flag &= ~LW_BATCH;
    }

    if (batch && l->l_slptime + l->l_slpticksum == 0) {
        if (l->l_slpticks != 0) {
            l->l_slpticks = 0;
        } else {
            l->l_flag &= ~LW_BATCH;
            if (l->l_target_cpu == nullptr && (l->l_stat == LSRUN || l->l_stat == LSONPROC)) {
                struct cpu_info* ci = sched_takecpu(l);
                if (ci != l->l_cpu) l->l_target_cpu = ci;
            }
        }
    }

    l->l_slpticksum = 0;
    l->l_rticksum = 0;
    sched_pstats_hook(l, batch);
}

extern "C" struct proc* allproc_first(void);

void sched_print_runqueue(void (*pr)(const char*, ...)) {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    runqueue* rq = cpu_runqueue(ci);
    struct lwp* cl = ci->ci_curlwp;

    (*pr)("Run-queue (CPU = %u):\n", ci->ci_index);
    (*pr)(" pid.lid = %d.%d, r_count = %u, r_avgcount = %u, maxpri = %d, mlwp = %p\n",
          cl && cl->l_proc ? cl->l_proc->p_pid : 0, cl ? cl->l_lid : 0, rq->r_count,
          rq->r_avgcount, spc->spc_maxpriority, (void*)spc->spc_migrating);
    for (int i = kBitmapWords - 1; i >= 0; i--)
        (*pr)(" bitmap[%d] => [ %d (0x%x) ]\n", i, lowest_bit(rq->r_bitmap[i]), rq->r_bitmap[i]);
    (*pr)("   %5s %4s %4s %10s %3s %18s %4s %4s %s\n", "LID", "PRI", "EPRI", "FL", "ST", "LWP",
          "CPU", "TCI", "LRTICKS");
    struct proc* allproc = allproc_first();
    for (struct proc* p : ilist<&proc::p_list>(allproc)) {
        if (p->p_flag & PK_SYSTEM) continue;
        (*pr)(" /- %d (%s)\n", p->p_pid, p->p_comm);
        for (struct lwp* l : ilist<&lwp::l_sibling>(p->p_lwps)) {
            const char* st = l->l_stat == LSRUN ? "RQ" : l->l_stat == LSSLEEP ? "SQ" : "-";
            (*pr)(" | %5d %4u %4u 0x%8.8x %3s %18p %4u %4d %u\n", l->l_lid,
                  (u_int)l->l_priority, (u_int)lwp_eprio(l), l->l_flag, st, (void*)l,
                  l->l_cpu->ci_index, l->l_target_cpu ? (int)l->l_target_cpu->ci_index : -1,
                  (u_int)hardclock_ticks - l->l_rticks);
        }
    }
}
