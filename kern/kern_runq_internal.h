// The run queue's layout and its fast paths, for the switch
// (kern/kern_synch.cpp) to take the next thread without calls.  Everything
// here needs the CPU's run-queue lock spc_mutex.
#pragma once

#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/bitops.h"
#include "sys/clock_intr.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

namespace kern_runq {

constexpr int kBitmapWords = PRI_COUNT / 32;

struct lwp_queue {
    struct lwp* tqh_first;
    struct lwp** tqh_last;
};
using runq_view = itailq<&lwp::l_runq>;

struct runqueue {
    uint32_t r_bitmap[kBitmapWords];  // priority p: bit 31 - p % 32 of word p / 32
    u_int r_count;
    u_int r_avgcount;                 // never updated
    u_int r_mcount;                   // threads not bound to this CPU
    lwp_queue r_queue[PRI_COUNT];     // by priority: 0-63 time-sharing, 64-223 the rest
    // Migrations between CPUs; with one CPU none happens, so they stay 0.
    struct evcnt r_ev_pull, r_ev_push, r_ev_stay, r_ev_localize;
};

inline runqueue* cpu_runqueue(struct cpu_info* ci) {
    return static_cast<runqueue*>(ci->ci_schedstate.spc_sched_info);
}

inline lwp_queue* runqueue_for(runqueue* rq, pri_t p) { return &rq->r_queue[p]; }

inline uint32_t prio_bit(pri_t p) { return 0x80000000u >> (p & 31); }

// Lowest set bit, counted from 1; 0 for none.
inline int lowest_bit(uint32_t w) { return w == 0 ? 0 : lowest_set_bit(w) + 1; }

inline pri_t check_prio(pri_t p) {
    if (__predict_false(static_cast<unsigned>(p) > MAXPRI)) panic("sched_enqueue: priority %d out of range", p);
    return p;
}

// sched_enqueue (l, swtch).
template <bool swtch>
[[gnu::always_inline]] inline void enqueue(struct lwp* l) {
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

// sched_dequeue of l, queued at eprio on ci's queue.  picked: l is what
// nextlwp just gave, which it gives only while no thread is migrating.
template <bool picked>
[[gnu::always_inline]] inline void dequeue_on(struct cpu_info* ci, struct lwp* l, pri_t eprio) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    runqueue* rq = cpu_runqueue(ci);

    if (!picked && __predict_false(spc->spc_migrating == l)) spc->spc_migrating = nullptr;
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

// sched_dequeue of l, queued at eprio.
[[gnu::always_inline]] inline void dequeue_at(struct lwp* l, pri_t eprio) { dequeue_on<false>(l->l_cpu, l, eprio); }

// sched_nextlwp on ci, the current CPU.
[[gnu::always_inline]] inline struct lwp* nextlwp(struct cpu_info* ci) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    runqueue* rq = cpu_runqueue(ci);
    if (spc->spc_migrating != nullptr || rq->r_count == 0) return nullptr;
    struct lwp* l = runq_view(*runqueue_for(rq, spc->spc_maxpriority)).first();
    if (__predict_false(l == nullptr)) panic("sched_nextlwp: priority %d queue empty", spc->spc_maxpriority);
    sched_oncpu(l);
    l->l_rticks = (u_int)hardclock_ticks;
    return l;
}

}  // namespace kern_runq
