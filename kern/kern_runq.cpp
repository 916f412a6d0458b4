// Run queues: one per CPU, 224 priority queues and a bitmap of the
// non-empty ones, so that the best runnable thread is found at once.
//
// Everything here but runq_init and sched_cpuattach runs with the CPU's
// run-queue lock spc_mutex held; a queued thread's l_mutex is that lock.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cpu.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "kern/kern_runq_internal.h"

namespace {

// Keeps the runnable threads and says which should run next. sched_cpuattach builds a CPU's queue
// and must come before the first enqueue there. sched_enqueue files a thread under its effective
// priority and may request a reschedule, sched_nextlwp names the best thread but leaves it queued,
// and sched_dequeue takes it out. The tunables set by runq_init can be changed through sysctl, and
// enqueue reads the two preemption thresholds among them at each wake-up. sched_lwp_stats
// separately turns the ticks a thread ran and slept into its batch mark.
constexpr size_t kCoherencyUnit = 32;

using kern_runq::check_prio;
using kern_runq::cpu_runqueue;
using kern_runq::kBitmapWords;
using kern_runq::lowest_bit;
using kern_runq::prio_bit;
using kern_runq::runq_view;
using kern_runq::runqueue;
using kern_runq::runqueue_for;

}  // namespace

int cacheht_time;
int balance_period;
int min_catch;
int softint_timing;
int sched_kpreempt_pri;
int sched_upreempt_pri;
struct cpu_info* worker_ci;

void runq_init(void) {
    // The product is formed before the division because 3 / 1000 alone would be 0; the result
    // still rounds down, so hz = 1000 gives 3 ticks and hz = 100 gives 0.
    cacheht_time = 3 * hz / 1000;
    balance_period = 300 * hz / 1000;
    min_catch = 1;
    softint_timing = 0;
    // Above the highest queue, 223, so enqueue asks for no kernel preemption until this is
    // lowered; with the user threshold at 0, a better thread gets RESCHED_IMMED.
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
    // The leaves below hang under this number, which is known only once the node exists.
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
    // A leaf that cannot be created is just absent from the tree; its variable keeps working with
    // the value from runq_init.
    for (const tunable& t : kTunables)
        (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             t.name, t.desc, nullptr, 0, t.var, sizeof *t.var, 1, parent, SYSCTL_OP_CREATE);
}

void sched_cpuattach(struct cpu_info* ci) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    // The lock may exist already, in which case it is kept, since threads may point to it through
    // l_mutex.
    if (spc->spc_lwplock == nullptr) spc->spc_lwplock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
    if (ci == lwp0.l_cpu) lwp0.l_mutex = spc->spc_lwplock;
    // spc_mutex is set last, so it marks a finished queue and a repeated call stops here.
    if (spc->spc_mutex != nullptr) return;

    size_t size = (sizeof(runqueue) + kCoherencyUnit - 1) & ~(kCoherencyUnit - 1);
    // The spare unit leaves room to round the address up, by at most 31 bytes: a block at 0x1008
    // puts the queue at 0x1020.
    void* block = kmem_zalloc(size + kCoherencyUnit, KM_SLEEPOK);
    if (block == nullptr) panic("sched_cpuattach: could not allocate the runqueue");
    auto* rq = reinterpret_cast<runqueue*>(
        ((uintptr_t)block + kCoherencyUnit - 1) & ~(uintptr_t)(kCoherencyUnit - 1));
    // Zeroed memory already suits the bitmap and counts, but the list heads still need their own
    // initialisation.
    for (auto& q : rq->r_queue) runq_view(q).init();
    evcnt_attach_dynamic(&rq->r_ev_pull, EVCNT_KIND_MISC, nullptr, ci->ci_data.cpu_name, "runqueue pull");
    evcnt_attach_dynamic(&rq->r_ev_push, EVCNT_KIND_MISC, nullptr, ci->ci_data.cpu_name, "runqueue push");
    evcnt_attach_dynamic(&rq->r_ev_stay, EVCNT_KIND_MISC, nullptr, ci->ci_data.cpu_name, "runqueue stay");
    evcnt_attach_dynamic(&rq->r_ev_localize, EVCNT_KIND_MISC, nullptr, ci->ci_data.cpu_name,
                         "runqueue localize");
    spc->spc_sched_info = rq;
    spc->spc_mutex = mutex_obj_alloc(MUTEX_DEFAULT, SPL_SCHED);
}

// With swtch the time just run is added to l_rticksum and no reschedule is requested; without it,
// a thread better than the current one triggers cpu_need_resched.
void sched_enqueue(struct lwp* l, bool swtch) {
    if (swtch) {
        kern_runq::enqueue<true>(l);
    } else {
        kern_runq::enqueue<false>(l);
    }
}

// The queue is found from the priority as it is now, so it must equal the one used at enqueue:
// dequeue a thread before changing its priority, or the wrong list and bitmap bit are touched.
void sched_dequeue(struct lwp* l) { kern_runq::dequeue_at(l, check_prio(lwp_eprio(l))); }

// Null when nothing is queued or a thread is migrating. The thread returned must still be dequeued
// by the caller.
struct lwp* sched_nextlwp(void) { return kern_runq::nextlwp(curcpu()); }

// A hint for the idle loop: read without the lock.  With one CPU the
// caller cannot move to another run queue mid-read, so no preemption guard:
// the idle loop spins on this.
static_assert(MAXCPUS == 1, "a caller that may migrate needs the preemption guard back");
bool sched_curcpu_runnable_p(void) { return cpu_runqueue(curcpu())->r_count != 0; }

// One CPU: threads stay where they are.
struct cpu_info* sched_takecpu(struct lwp* l) { return l->l_cpu; }

void sched_idle(void) {}

// Closes one accounting period for l: judges it by the ticks gathered since the last call, then
// starts the sums afresh.
void sched_lwp_stats(struct lwp* l) {
    if (l->l_stat == LSSLEEP || l->l_stat == LSSTOP || l->l_stat == LSSUSPENDED) l->l_slptime++;

    bool batch = l->l_rticksum > l->l_slpticksum;
    if (batch) {
        // The first busy period only sets the flag; the hook is told of a batch thread from the
        // second one on. Running 60 ticks against 40 asleep counts as busy.
        if ((l->l_flag & LW_BATCH) == 0) batch = false;
        l->l_flag |= LW_BATCH;
    } else {
        l->l_flag &= ~LW_BATCH;
    }

    // Reached only by a thread that did not sleep at all in this period.
    if (batch && l->l_slptime + l->l_slpticksum == 0) {
        if (l->l_slpticks != 0) {
            l->l_slpticks = 0;
        } else {
            // Dropping the mark makes the thread earn it again, so the next busy period once more
            // reports false to the hook.
            l->l_flag &= ~LW_BATCH;
            if (l->l_target_cpu == nullptr && (l->l_stat == LSRUN || l->l_stat == LSONPROC)) {
                // sched_takecpu gives back l_cpu here, so no target is set.
                struct cpu_info* ci = sched_takecpu(l);
                if (ci != l->l_cpu) l->l_target_cpu = ci;
            }
        }
    }

    // The sums are cleared before the hook runs, so it learns the outcome only through batch.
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
    // Highest priorities first. The number shown counts from the low end: priority 40 is bit 23 of
    // word 1 and prints as 24.
    for (int i = kBitmapWords - 1; i >= 0; i--)
        (*pr)(" bitmap[%d] => [ %d (0x%x) ]\n", i, lowest_bit(rq->r_bitmap[i]), rq->r_bitmap[i]);
    (*pr)("   %5s %4s %4s %10s %3s %18s %4s %4s %s\n", "LID", "PRI", "EPRI", "FL", "ST", "LWP",
          "CPU", "TCI", "LRTICKS");
    struct proc* allproc = allproc_first();
    for (struct proc* p : ilist<&proc::p_list>(allproc)) {
        // Walks the processes rather than the queues, so sleeping threads are listed too, while
        // those of system processes are left out.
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
