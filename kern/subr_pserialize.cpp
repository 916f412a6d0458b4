// Passive serialization.  See sys/pserialize.h.
//
// A request waits in psz_queue0 for its first round (every target CPU
// passing a switch point), in psz_queue1 for its second, and in psz_queue2
// for its writer to be released.  Queue 1 is served before queue 0 at a
// switch point, so one switch point moves a request one queue at most.

#include "sys/pserialize.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cpu.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/xcall.h"

namespace {

struct psz_queue {
    pserialize_t tqh_first;
    pserialize_t* tqh_last;
};
using psz_view = itailq<&pserialize::psz_chain>;

// psz_lock guards the queues and the requests' sets; psz_work_todo is
// also read without it as the switch point's fast path.
alignas(COHERENCY_UNIT) volatile u_int psz_work_todo;
alignas(COHERENCY_UNIT) psz_queue psz_queue0;
alignas(COHERENCY_UNIT) psz_queue psz_queue1;
alignas(COHERENCY_UNIT) psz_queue psz_queue2;
alignas(COHERENCY_UNIT) kmutex_t psz_lock;
alignas(COHERENCY_UNIT) struct evcnt psz_ev_excl;

void psz_nullop(void*, void*) {}

// Marks CPU i passed for each request of from; a request every target
// passed starts over in to.
void psz_pass(psz_queue* from, psz_queue* to, u_int i) {
    psz_view fq(*from);
    for (pserialize_t psz : fq.safe()) {
        kcpuset_set(psz->psz_pass, i);
        if (!kcpuset_match(psz->psz_pass, psz->psz_target)) continue;
        kcpuset_zero(psz->psz_pass);
        fq.remove(psz);
        psz_view(*to).insert_tail(psz);
    }
}

}  // namespace

void pserialize_init(void) {
    psz_view(psz_queue0).init();
    psz_view(psz_queue1).init();
    psz_view(psz_queue2).init();
    psz_work_todo = 0;
    mutex_init(&psz_lock, MUTEX_DEFAULT, SPL_SCHED);
    evcnt_attach_dynamic(&psz_ev_excl, EVCNT_KIND_MISC, nullptr, "pserialize", "exclusive access");
}

pserialize_t pserialize_create(void) {
    pserialize_t psz = static_cast<pserialize_t>(kmem_zalloc(sizeof *psz, KM_SLEEPOK));
    kcpuset_create(&psz->psz_target, true);
    kcpuset_create(&psz->psz_pass, true);
    psz->psz_owner = nullptr;
    return psz;
}

void pserialize_destroy(pserialize_t psz) {
    if (psz->psz_owner != nullptr) panic("pserialize_destroy: request in use");
    kcpuset_destroy(psz->psz_target);
    kcpuset_destroy(psz->psz_pass);
    kmem_free(psz, sizeof *psz);
}

void pserialize_perform(pserialize_t psz) {
    if (panicstr != nullptr) return;
    if (psz->psz_owner != nullptr) panic("pserialize_perform: request in use");
    psz->psz_owner = curlwp;
    kcpuset_copy(psz->psz_target, kcpuset_running);
    kcpuset_zero(psz->psz_pass);

    mutex_spin_enter(&psz_lock);
    psz_view(psz_queue0).insert_tail(psz);
    psz_work_todo = psz_work_todo + 1;
    do {
        mutex_spin_exit(&psz_lock);
        // An empty high-priority cross-call is a switch point on every CPU.
        xc_wait(xc_broadcast(XC_HIGHPRI, psz_nullop, nullptr, nullptr));
        (void)kpause("psrlz", false, 1, nullptr);
        mutex_spin_enter(&psz_lock);
    } while (!kcpuset_iszero(psz->psz_target));
    psz_ev_excl.ev_count++;
    mutex_spin_exit(&psz_lock);
    psz->psz_owner = nullptr;
}

int pserialize_read_enter(void) { return splsoftserial(); }

void pserialize_read_exit(int s) { splx(s); }

void pserialize_switchpoint(void) {
    if (psz_work_todo == 0) return;
    const u_int i = curcpu()->ci_index;
    mutex_spin_enter(&psz_lock);
    psz_pass(&psz_queue1, &psz_queue2, i);
    psz_pass(&psz_queue0, &psz_queue1, i);
    psz_view q2(psz_queue2);
    while (pserialize_t psz = q2.remove_head()) {
        kcpuset_zero(psz->psz_target);
        psz_work_todo = psz_work_todo - 1;
    }
    mutex_spin_exit(&psz_lock);
}
