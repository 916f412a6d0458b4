// Restartable atomic sequences.  The switch path reads p_raslist with no
// lock: an insertion is one store of the head, and a removed record is
// freed only after ras_sync, once no CPU can still be looking at it.

#include "sys/ras.h"

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

namespace {

// The lowest address a sequence may start at and the top of user space.
constexpr uintptr_t kRasMinAddr = 4096;
constexpr uintptr_t kUserTop = 0xeffff000u;

// Waits until no other CPU can still run inside a sequence of p that is
// being changed.  Needed only when another LWP of p may be on another CPU.
void ras_sync(struct proc* p) {
    if (p->p_nlwps <= 1 || ncpu <= 1) return;
    const int wait = hz / 8 > 0 ? hz / 8 : 1;
    for (int slept = 0; slept < wait; slept++) (void)kpause("ras", false, 1, nullptr);
}

void ras_free_list(struct ras* rp) {
    while (rp != nullptr) {
        struct ras* next = rp->ras_next;
        kmem_free(rp, sizeof(*rp));
        rp = next;
    }
}

int ras_install(struct proc* p, void* addr, size_t len) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(addr);
    // Written so that no sum can wrap: start + len must not pass the top.
    if (len == 0 || start < kRasMinAddr || start > kUserTop || len > kUserTop - start) return EINVAL;
    auto* newrp = static_cast<struct ras*>(kmem_alloc(sizeof(struct ras), KM_SLEEPOK));
    newrp->ras_startaddr = addr;
    newrp->ras_endaddr = reinterpret_cast<void*>(start + len);
    const uintptr_t end = start + len;

    int error = 0;
    int nras = 0;
    mutex_enter(&p->p_auxlock);
    for (struct ras* rp = p->p_raslist; rp != nullptr; rp = rp->ras_next) {
        if (++nras >= ras_per_proc) {
            error = EINVAL;
            break;
        }
        if (start < reinterpret_cast<uintptr_t>(rp->ras_endaddr) &&
            end > reinterpret_cast<uintptr_t>(rp->ras_startaddr)) {
            error = EEXIST;
            break;
        }
    }
    if (error == 0) {
        newrp->ras_next = p->p_raslist;
        // The lock-free reader sees the record whole or not at all.
        membar_producer();
        p->p_raslist = newrp;
        ras_sync(p);
    }
    mutex_exit(&p->p_auxlock);
    if (error != 0) kmem_free(newrp, sizeof(*newrp));
    return error;
}

int ras_purge(struct proc* p, void* addr, size_t len) {
    void* const end = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(addr) + len);
    mutex_enter(&p->p_auxlock);
    for (struct ras** link = &p->p_raslist; *link != nullptr; link = &(*link)->ras_next) {
        struct ras* rp = *link;
        if (rp->ras_startaddr == addr && rp->ras_endaddr == end) {
            *link = rp->ras_next;
            ras_sync(p);
            mutex_exit(&p->p_auxlock);
            kmem_free(rp, sizeof(*rp));
            return 0;
        }
    }
    mutex_exit(&p->p_auxlock);
    return ESRCH;
}

}  // namespace

extern "C" {

int ras_per_proc = RAS_PER_PROC;

void* ras_lookup(struct proc* p, void* addr) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    struct ras* head = *static_cast<struct ras* volatile*>(&p->p_raslist);
    membar_consumer();
    for (struct ras* rp = head; rp != nullptr; rp = rp->ras_next) {
        if (a > reinterpret_cast<uintptr_t>(rp->ras_startaddr) && a < reinterpret_cast<uintptr_t>(rp->ras_endaddr))
            return rp->ras_startaddr;
    }
    return reinterpret_cast<void*>(-1);
}

int ras_fork(struct proc* p1, struct proc* p2) {
    mutex_enter(&p1->p_auxlock);
    for (struct ras* rp = p1->p_raslist; rp != nullptr; rp = rp->ras_next) {
        auto* nrp = static_cast<struct ras*>(kmem_alloc(sizeof(struct ras), KM_SLEEPOK));
        nrp->ras_startaddr = rp->ras_startaddr;
        nrp->ras_endaddr = rp->ras_endaddr;
        nrp->ras_next = p2->p_raslist;
        p2->p_raslist = nrp;
    }
    mutex_exit(&p1->p_auxlock);
    return 0;
}

int ras_purgeall(void) {
    struct proc* p = curlwp->l_proc;
    if (p->p_raslist == nullptr) return 0;
    mutex_enter(&p->p_auxlock);
    struct ras* rp = p->p_raslist;
    p->p_raslist = nullptr;
    ras_sync(p);
    mutex_exit(&p->p_auxlock);
    ras_free_list(rp);
    return 0;
}

int sys_rasctl(struct lwp* l, const struct sys_rasctl_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    switch (SCARG(uap, op)) {
    case RAS_INSTALL:
        return ras_install(p, SCARG(uap, addr), SCARG(uap, len));
    case RAS_PURGE:
        return ras_purge(p, SCARG(uap, addr), SCARG(uap, len));
    case RAS_PURGE_ALL:
        return ras_purgeall();
    default:
        return EINVAL;
    }
}

}  // extern "C"
