// Processor sets.  cpu_lock guards the set array, the CPUs' set ids and
// the binding decisions; proc_lock is taken inside it for LWP walks.  A
// set being bound to or destroyed is marked busy so that it stays.

#include "sys/pset.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kcpuset.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Set id n lives in psets[n - 1], and a null slot is a free id. sysctl_psets_max replaces the
// whole array, so a pointer into it holds only while cpu_lock is held.
pset_info_t** psets;
u_int psets_max;
// Equals the number of non-null slots: each change to it shares one hold of cpu_lock with the
// change to the slot.
u_int psets_count;
}

namespace {

kauth_listener_t psets_listener;

// The list text's buffer.
constexpr size_t kListBufSize = 1024;

// Authorization arguments are pointers, so a number travels as the pointer's value and the
// listener casts it back; the result must not be dereferenced.
void* int_arg(intptr_t v) { return reinterpret_cast<void*>(v); }

int psets_listener_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void* arg1, void*, void*) {
    if (action != KAUTH_SYSTEM_PSET) return KAUTH_RESULT_DEFER;
    // Both values arrive as the system call passed them, before resolve_myid; a create request
    // passes null, which reads as id 0.
    const auto req = static_cast<int>(reinterpret_cast<intptr_t>(arg0));
    const auto id = static_cast<psetid_t>(reinterpret_cast<intptr_t>(arg1));
    // A query changes nothing: anybody may ask.
    if ((req == KAUTH_REQ_SYSTEM_PSET_ASSIGN || req == KAUTH_REQ_SYSTEM_PSET_BIND) && id == PS_QUERY)
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// cpu_lock held: 0 when psid names an existing set that is not busy.
int psid_validate(psetid_t psid) {
    // An id of 0 would pass the upper bound and index psets[-1]. The upper bound is inclusive
    // because id psets_max sits in the last slot.
    if (psid < 1 || static_cast<u_int>(psid) > psets_max) return EINVAL;
    if (psets[psid - 1] == nullptr) return EINVAL;
    if (psets[psid - 1]->ps_flags & PSET_BUSY) return EBUSY;
    return 0;
}

// The id -1 stands for the caller's set.
psetid_t resolve_myid(psetid_t psid) { return psid == PS_MYID ? curlwp->l_psid : psid; }

// cpu_lock held: puts pi into the lowest free slot and gives its id; 0,
// or ENOMEM when every slot is taken.
int pset_insert(pset_info_t* pi, psetid_t* psid) {
    // The count settles the full case, so the loop must find a slot. With ids 1 and 3 in use the
    // new set gets 2: the id of a destroyed set soon comes back.
    if (psets_count == psets_max) return ENOMEM;
    for (u_int i = 0; i < psets_max; i++) {
        if (psets[i] == nullptr) {
            psets[i] = pi;
            psets_count++;
            *psid = static_cast<psetid_t>(i + 1);
            return 0;
        }
    }
    panic("pset_insert: %u sets counted below %u, but no slot free", psets_count, psets_max);
}

// cpu_lock held: moves ci to set psid (the caller checked that this is
// allowed) and the LWPs running there that may move to a CPU of their set.
void pset_assign_cpu(struct cpu_info* ci, psetid_t psid) {
    // The new id is stored before the walk, so sched_takecpu already runs against the changed
    // membership when it picks CPUs for the LWPs to be moved.
    ci->ci_schedstate.spc_psid = psid;
    mutex_enter(proc_lock);
    for (struct lwp* t = alllwp_head; t != nullptr; t = t->l_list.le_next) {
        lwp_lock(t);
        if (t->l_cpu != ci || (t->l_pflag & (LP_BOUND | LP_INTR)) != 0) {
            lwp_unlock(t);
            continue;
        }
        lwp_migrate(t, sched_takecpu(t));  // releases t's lock
    }
    mutex_exit(proc_lock);
}

// A copy of the node points at a local, so sysctl_lookup does not write psets_max itself: the size
// and the array must change together under cpu_lock.
int sysctl_psets_max(SYSCTLFN_ARGS) {
    int newsize = static_cast<int>(psets_max);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &newsize;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error || newp == nullptr) return error;
    if (newsize <= 0) return EINVAL;

    // Allocated before cpu_lock is taken, since KM_SLEEPOK lets the allocation sleep. From here on
    // newarr must be either installed or freed with this same size.
    const size_t newbytes = static_cast<size_t>(newsize) * sizeof(pset_info_t*);
    auto** newarr = static_cast<pset_info_t**>(kmem_zalloc(newbytes, KM_SLEEPOK));
    mutex_enter(&cpu_lock);
    if (static_cast<u_int>(newsize) < psets_max) {
        // Shrinking may not cut off a set. Going from 32 slots to 8 looks at indexes 8 to 31, ids
        // 9 to 32, and a set found there gives EBUSY with the old array left in place.
        for (u_int i = static_cast<u_int>(newsize); i < psets_max; i++) {
            if (psets[i] != nullptr) {
                mutex_exit(&cpu_lock);
                kmem_free(newarr, newbytes);
                return EBUSY;
            }
        }
    }
    // The smaller size bounds the copy on both arrays. Growing from 32 to 64 copies 32 pointers;
    // the other 32 slots are zeroed and so free. Sets keep their index, so their ids stay valid.
    const u_int keep = static_cast<u_int>(newsize) < psets_max ? static_cast<u_int>(newsize) : psets_max;
    memcpy(newarr, psets, keep * sizeof(pset_info_t*));
    pset_info_t** oldarr = psets;
    const size_t oldbytes = psets_max * sizeof(pset_info_t*);
    psets = newarr;
    psets_max = static_cast<u_int>(newsize);
    mutex_exit(&cpu_lock);
    kmem_free(oldarr, oldbytes);
    return 0;
}

// The text is built under cpu_lock in a kernel buffer and copied out once the lock is gone. Sets 1
// and 3 give "0:1,1:2,3:2", 11 characters, reported as 12 bytes with the NUL.
int sysctl_psets_list(SYSCTLFN_ARGS) {
    if (newp != nullptr) return EPERM;
    // The sysctl lock is let go for the allocation and the copyout, which may sleep; every path
    // from here must reach sysctl_relock.
    sysctl_unlock();
    auto* buf = static_cast<char*>(kmem_alloc(kListBufSize, KM_SLEEPOK));
    size_t len = snprintf(buf, kListBufSize, "%d:1", 0);
    mutex_enter(&cpu_lock);
    for (u_int i = 0; i < psets_max && len < kListBufSize; i++) {
        if (psets[i] == nullptr) continue;
        len += snprintf(buf + len, kListBufSize - len, ",%d:2", static_cast<int>(i + 1));
    }
    mutex_exit(&cpu_lock);
    // snprintf gives the length it wanted, so len can pass the buffer's end. The text is then cut
    // at 1023 characters plus the NUL.
    if (len >= kListBufSize) len = kListBufSize - 1;
    const size_t full = len + 1;
    int error = 0;
    // A null oldp asks for the size alone. A short buffer gets what fits, while *oldlenp still
    // reports the full length.
    if (oldp != nullptr) {
        const size_t n = *oldlenp < full ? *oldlenp : full;
        error = copyout(buf, oldp, n);
    }
    *oldlenp = full;
    kmem_free(buf, kListBufSize);
    sysctl_relock();
    return error;
}

}  // namespace

extern "C" {

// Has to run before the functions that index psets, as they do not check the array pointer. Eight
// CPUs still give 32 slots, 128 CPUs give 128.
void psets_init(void) {
    psets_max = static_cast<u_int>(maxcpus > 32 ? maxcpus : 32);
    psets = static_cast<pset_info_t**>(kmem_zalloc(psets_max * sizeof(pset_info_t*), KM_SLEEPOK));
    psets_count = 0;
    psets_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, psets_listener_cb, nullptr);
}

int kern_pset_destroy(psetid_t psid) {
    mutex_enter(&cpu_lock);
    psid = resolve_myid(psid);
    if (int error = psid_validate(psid); error != 0) {
        mutex_exit(&cpu_lock);
        return error;
    }
    for (u_int i = 0; i < ncpu; i++) {
        struct cpu_info* ci = cpu_lookup(i);
        if (ci->ci_schedstate.spc_psid == psid) pset_assign_cpu(ci, PS_NONE);
    }
    pset_info_t* pi = psets[psid - 1];
    pi->ps_flags |= PSET_BUSY;
    mutex_enter(proc_lock);
    // Every LWP that names the set is cleared before the slot is emptied. pset_insert can hand the
    // id out again, and a leftover l_psid would then bind its LWP to an unrelated set.
    for (struct lwp* t = alllwp_head; t != nullptr; t = t->l_list.le_next) {
        lwp_lock(t);
        if (t->l_psid == psid) t->l_psid = PS_NONE;
        lwp_unlock(t);
    }
    mutex_exit(proc_lock);
    psets[psid - 1] = nullptr;
    psets_count--;
    mutex_exit(&cpu_lock);
    kmem_free(pi, sizeof(*pi));
    return 0;
}

int sys_pset_create(struct lwp* l, const struct sys_pset_create_args* uap, register_t*) {
    if (kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_PSET, KAUTH_REQ_SYSTEM_PSET_CREATE, nullptr, nullptr,
                               nullptr) != 0)
        return EPERM;
    // An early answer read without the lock; pset_insert repeats the test under cpu_lock, and that
    // one decides.
    if (psets_count == psets_max) return ENOMEM;
    auto* pi = static_cast<pset_info_t*>(kmem_zalloc(sizeof(pset_info_t), KM_SLEEPOK));
    psetid_t psid = PS_NONE;
    mutex_enter(&cpu_lock);
    int error = pset_insert(pi, &psid);
    mutex_exit(&cpu_lock);
    if (error != 0) {
        kmem_free(pi, sizeof(*pi));
        return error;
    }
    error = copyout(&psid, SCARG(uap, psid), sizeof(psid));
    // Nobody learnt the id: no set is left behind.
    if (error != 0) (void)kern_pset_destroy(psid);
    return error;
}

int sys_pset_destroy(struct lwp* l, const struct sys_pset_destroy_args* uap, register_t*) {
    if (kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_PSET, KAUTH_REQ_SYSTEM_PSET_DESTROY,
                               int_arg(SCARG(uap, psid)), nullptr, nullptr) != 0)
        return EPERM;
    return kern_pset_destroy(SCARG(uap, psid));
}

// Moves a CPU to a set, or with PS_QUERY only reports the set it is in. The old id is copied out
// after cpu_lock is dropped, because copyout may sleep; if that copy fails, the move still stands.
int sys_pset_assign(struct lwp* l, const struct sys_pset_assign_args* uap, register_t*) {
    psetid_t psid = SCARG(uap, psid);
    const int cpuid = SCARG(uap, cpuid);
    if (kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_PSET, KAUTH_REQ_SYSTEM_PSET_ASSIGN, int_arg(psid), nullptr,
                               nullptr) != 0)
        return EPERM;

    int error = 0;
    psetid_t opsid = PS_NONE;
    mutex_enter(&cpu_lock);
    struct cpu_info* ci = cpuid >= 0 && static_cast<u_int>(cpuid) < ncpu ? cpu_lookup(static_cast<u_int>(cpuid))
                                                                          : nullptr;
    if (ci == nullptr) {
        error = EINVAL;
    } else if (psid != PS_NONE && psid != PS_QUERY) {
        psid = resolve_myid(psid);
        error = psid_validate(psid);
    }
    if (error == 0) {
        struct schedstate_percpu* spc = &ci->ci_schedstate;
        opsid = spc->spc_psid;
        if (psid != PS_QUERY) {
            if (psid != PS_NONE) {
                // A CPU that cannot run anything, or the last CPU that
                // LWPs of the default set could run on, stays.
                u_int in_default = 0;
                // Counts the online CPUs of the default set. If CPU 0 is the only one, in_default
                // is 1 and moving it gives EBUSY; with two, one may go. A move to PS_NONE skips
                // this, as it takes nothing from the default set.
                for (u_int i = 0; i < ncpu; i++) {
                    struct cpu_info* c = cpu_lookup(i);
                    if (c->ci_schedstate.spc_psid == PS_NONE &&
                        (c->ci_schedstate.spc_flags & SPCF_OFFLINE) == 0)
                        in_default++;
                }
                if ((spc->spc_flags & SPCF_OFFLINE) != 0 || (opsid == PS_NONE && in_default <= 1))
                    error = EBUSY;
            }
            if (error == 0) {
                mutex_enter(proc_lock);
                // A CPU named in some LWP's affinity may not change sets. sys__sched_setaffinity
                // refuses CPUs that belong to a set, and this test keeps the same rule when the
                // two calls come in the other order.
                for (struct lwp* t = alllwp_head; t != nullptr && error == 0; t = t->l_list.le_next) {
                    lwp_lock(t);
                    if (t->l_affinity != nullptr && kcpuset_isset(t->l_affinity, ci->ci_index)) error = EPERM;
                    lwp_unlock(t);
                }
                mutex_exit(proc_lock);
            }
            if (error == 0) pset_assign_cpu(ci, psid);
        }
    }
    mutex_exit(&cpu_lock);
    if (error == 0 && SCARG(uap, opsid) != nullptr) error = copyout(&opsid, SCARG(uap, opsid), sizeof(opsid));
    return error;
}

int sys__pset_bind(struct lwp* l, const struct sys__pset_bind_args* uap, register_t*) {
    psetid_t psid = SCARG(uap, psid);
    if (kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_PSET, KAUTH_REQ_SYSTEM_PSET_BIND, int_arg(psid), nullptr,
                               nullptr) != 0)
        return EPERM;

    mutex_enter(&cpu_lock);
    int error = 0;
    if (psid != PS_NONE && psid != PS_QUERY) {
        psid = resolve_myid(psid);
        error = psid_validate(psid);
    }
    if (error != 0) {
        mutex_exit(&cpu_lock);
        return error;
    }
    // Only an id that passed psid_validate indexes the array; for an unbind or a query there is no
    // set to mark busy.
    pset_info_t* pi = psid > 0 ? psets[psid - 1] : nullptr;
    if (pi != nullptr) pi->ps_flags |= PSET_BUSY;

    int32_t pid = 0, lid = 0;
    switch (SCARG(uap, idtype)) {
        case P_PID:
            pid = SCARG(uap, first_id) == P_MYID ? l->l_proc->p_pid : SCARG(uap, first_id);
            break;
        case P_LWPID:
            lid = SCARG(uap, first_id) == P_MYID ? l->l_lid : SCARG(uap, first_id);
            pid = SCARG(uap, second_id) == P_MYID ? l->l_proc->p_pid : SCARG(uap, second_id);
            break;
        default:
            error = EINVAL;
            break;
    }

    psetid_t opsid = PS_NONE;
    if (error == 0) {
        mutex_enter(proc_lock);
        struct proc* p = pid == l->l_proc->p_pid ? l->l_proc : proc_find(pid);
        if (p == nullptr) {
            error = ESRCH;
        } else if (p->p_flag & PK_SYSTEM) {
            error = EPERM;
        } else {
            mutex_enter(p->p_lock);
            int n = 0;
            for (struct lwp* t = p->p_lwps; t != nullptr; t = t->l_sibling.le_next) {
                // P_PID leaves lid at 0, which matches every LWP of the process.
                if (lid != 0 && t->l_lid != lid) continue;
                if (!lwp_alive(t)) continue;
                lwp_lock(t);
                // Overwritten for each LWP, so with several the caller gets the old set of the
                // last live one visited.
                opsid = t->l_psid;
                n++;
                if (psid == PS_QUERY) {
                    lwp_unlock(t);
                    continue;
                }
                t->l_psid = psid;
                lwp_migrate(t, sched_takecpu(t));  // releases t's lock
            }
            mutex_exit(p->p_lock);
            if (n == 0) error = ESRCH;
        }
        mutex_exit(proc_lock);
    }
    // Every path after the marking must come through here: a flag left set would make
    // psid_validate answer EBUSY for this set from then on.
    if (pi != nullptr) pi->ps_flags &= ~PSET_BUSY;
    mutex_exit(&cpu_lock);
    if (error == 0 && SCARG(uap, opsid) != nullptr) error = copyout(&opsid, SCARG(uap, opsid), sizeof(opsid));
    return error;
}

}  // extern "C"

// kern.pset: the set array's size and the list of sets.
SYSCTL_SETUP(sysctl_pset_setup, "kern.pset") {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "pset", "Processor-set options",
                       nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE) != 0 ||
        node == nullptr)
        return;
    const int parent = node->sysctl_num;
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "psets_max", "Maximal count of the processor-sets", sysctl_psets_max, 0, &psets_max, 0,
                         1, parent, SYSCTL_OP_CREATE);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "list",
                         "List of active sets", sysctl_psets_list, 0, nullptr, 0, 1, parent, SYSCTL_OP_CREATE);
}
