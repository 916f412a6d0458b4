// Scheduling classes and parameters, CPU affinity and yielding, with the
// process-scope listener that lets owners read and lower their LWPs'
// settings.
//
// Locks: cpu_lock before proc_lock, then p_lock, then the LWP lock.  The
// authorization scopes are never asked under an LWP (spin) lock.

#include "sys/syscallargs_sched.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kcpuset.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/pset.h"
#include "sys/syncobj.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

kauth_listener_t sched_listener;

void* int_arg(intptr_t v) { return reinterpret_cast<void*>(v); }
// Undoes int_arg; going through intptr_t keeps negative numbers intact.
int arg_int(void* v) { return static_cast<int>(reinterpret_cast<intptr_t>(v)); }

bool realtime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

int sched_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void* arg2,
                      void* arg3) {
    auto* p = static_cast<struct proc*>(arg0);
    switch (action) {
        case KAUTH_PROCESS_SCHED_GETPARAM:
            return kauth_cred_uidmatch(cred, p->p_cred) ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
        case KAUTH_PROCESS_SCHED_SETPARAM: {
            // arg2 and arg3 are the class and the kernel priority that do_sched_setparam worked
            // out, not the numbers the user gave, so they compare directly with the LWP's own
            // fields.
            auto* l = static_cast<struct lwp*>(arg1);
            const int policy = arg_int(arg2);
            const pri_t pri = arg_int(arg3);
            if (!kauth_cred_uidmatch(cred, p->p_cred)) return KAUTH_RESULT_DEFER;
            // An owner may keep or leave a real-time class, and lower.
            if ((policy == l->l_class || !realtime(policy)) && pri <= l->l_priority) return KAUTH_RESULT_ALLOW;
            return KAUTH_RESULT_DEFER;
        }
        case KAUTH_PROCESS_SCHED_GETAFFINITY:
            // Anybody may read an affinity; setting one has no case here and is deferred.
            return KAUTH_RESULT_ALLOW;
        default:
            return KAUTH_RESULT_DEFER;
    }
}

// Finds process pid (0: the caller) and takes its p_lock: 0, ESRCH, or
// EPERM for a system process.
int find_proc_locked(int32_t pid, struct proc** pp) TRY_ACQUIRE(0, *(*pp)->p_lock) {
    struct proc* p;
    // proc_lock is let go only once p_lock is held: without that overlap the process could exit in
    // between. On a nonzero return neither lock is held and *pp is not set.
    mutex_enter(proc_lock);
    if (pid == 0) {
        p = curlwp->l_proc;
    } else {
        p = proc_find(pid);
        if (p == nullptr) {
            mutex_exit(proc_lock);
            return ESRCH;
        }
    }
    mutex_enter(p->p_lock);
    mutex_exit(proc_lock);
    if (p->p_flag & PK_SYSTEM) {
        mutex_exit(p->p_lock);
        return EPERM;
    }
    *pp = p;
    return 0;
}

void lwp_changepri(struct lwp* l, pri_t pri) {
    // The change goes through the LWP's sync object, because a queued LWP may have to move to
    // another place in its queue. The caller holds the LWP lock.
    if (l->l_priority != pri) (*l->l_syncobj->sobj_changepri)(l, pri);
}

}  // namespace

extern "C" {

void sched_init(void) { sched_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, sched_listener_cb, nullptr); }

int do_sched_setparam(int32_t pid, int32_t lid, int policy, const struct sched_param_k* params) {
    const int pri = params->sched_priority;
    // Nothing to change counts as success before any lookup, so even a pid that does not exist
    // gives 0.
    if (policy == SCHED_NONE && pri == PRI_NONE_REQ) return 0;
    if (policy < SCHED_NONE || policy > SCHED_RR) return EINVAL;
    if (pri < PRI_NONE_REQ || pri > SCHED_PRI_MAX) return EINVAL;

    struct proc* p;
    int error = find_proc_locked(pid, &p);
    if (error != 0) return error;

    kauth_cred_t cred = curlwp->l_cred;
    int matched = 0;
    for (struct lwp* t = p->p_lwps; t != nullptr; t = t->l_sibling.le_next) {
        if (lid != 0 && t->l_lid != lid) continue;
        if (!lwp_alive(t)) continue;
        lwp_lock(t);
        // SCHED_NONE keeps each LWP's own class, so lpolicy can differ from one LWP to the next.
        const int lpolicy = policy == SCHED_NONE ? t->l_class : policy;
        // Time-sharing takes no priority from the caller. LWPs already handled keep their new
        // settings when the walk breaks off, here or at a refusal below.
        if (lpolicy == SCHED_OTHER && pri != PRI_NONE_REQ) {
            lwp_unlock(t);
            error = EINVAL;
            break;
        }
        pri_t kpri;
        // Real-time priorities lie in a band that starts at PRI_USER_RT. A request for 10 gives
        // PRI_USER_RT + 10. An LWP at that level that goes back to time-sharing with no priority
        // given is shifted down to 10, and a switch between the two real-time classes leaves the
        // number alone.
        if (pri != PRI_NONE_REQ)
            kpri = PRI_USER_RT + pri;
        else if (lpolicy == t->l_class)
            kpri = t->l_priority;
        else if (!realtime(t->l_class))
            kpri = PRI_USER_RT;  // time-sharing to real-time: the band's bottom
        else if (!realtime(lpolicy))
            kpri = t->l_priority - PRI_USER_RT;
        else
            kpri = t->l_priority;
        lwp_unlock(t);
        matched++;
        // p_lock stays held: t cannot go meanwhile.
        error = kauth_authorize_process(cred, KAUTH_PROCESS_SCHED_SETPARAM, p, t, int_arg(lpolicy), int_arg(kpri));
        if (error != 0) break;
        lwp_lock(t);
        t->l_class = lpolicy;
        lwp_changepri(t, kpri);
        lwp_unlock(t);
    }
    mutex_exit(p->p_lock);
    if (error == 0 && matched == 0) error = ESRCH;
    return error;
}

// lwp_find2 returns with the thread's process lock held, which its
// declaration cannot name.
int do_sched_getparam(int32_t pid, int32_t lid, int* policy, struct sched_param_k* params) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* t = lwp_find2(pid, lid);  // p_lock held when found
    if (t == nullptr) return ESRCH;
    struct proc* p = t->l_proc;
    int error = kauth_authorize_process(curlwp->l_cred, KAUTH_PROCESS_SCHED_GETPARAM, p, t, nullptr, nullptr);
    if (error == 0) {
        // Class and priority are read under one hold of the LWP lock so that they belong together:
        // the class decides whether PRI_USER_RT is taken off, the reverse of do_sched_setparam.
        lwp_lock(t);
        const int lpolicy = t->l_class;
        const pri_t pri = t->l_priority;
        lwp_unlock(t);
        params->sched_priority = realtime(lpolicy) ? pri - PRI_USER_RT : pri;
        if (policy != nullptr) *policy = lpolicy;
    }
    mutex_exit(p->p_lock);
    return error;
}

// On success the caller owns one reference on *dset and must drop it with kcpuset_unuse; on
// failure *dset is not set and nothing is left to release.
int genkcpuset(struct kcpuset** dset, const void* sset, size_t size) {
    kcpuset_t* kcset;
    kcpuset_create(&kcset, true);
    int error = kcpuset_copyin(sset, kcset, size);
    if (error != 0) {
        kcpuset_unuse(kcset, nullptr);
        return error;
    }
    *dset = kcset;
    return 0;
}

int sys__sched_setparam(struct lwp*, const struct sys__sched_setparam_args* uap, register_t*) {
    struct sched_param_k params;
    int error = copyin(SCARG(uap, params), &params, sizeof(params));
    if (error != 0) return error;
    return do_sched_setparam(SCARG(uap, pid), SCARG(uap, lid), SCARG(uap, policy), &params);
}

int sys__sched_getparam(struct lwp*, const struct sys__sched_getparam_args* uap, register_t*) {
    struct sched_param_k params;
    int policy;
    int error = do_sched_getparam(SCARG(uap, pid), SCARG(uap, lid), &policy, &params);
    if (error != 0) return error;
    error = copyout(&params, SCARG(uap, params), sizeof(params));
    // A null policy pointer means that the caller does not want the class.
    if (error == 0 && SCARG(uap, policy) != nullptr) error = copyout(&policy, SCARG(uap, policy), sizeof(policy));
    return error;
}

int sys__sched_setaffinity(struct lwp* l, const struct sys__sched_setaffinity_args* uap, register_t*) {
    kcpuset_t* kcset;
    int error = genkcpuset(&kcset, SCARG(uap, cpuset), SCARG(uap, size));
    if (error != 0) return error;

    // Sets whose last reference goes while locks are held gather on this list and are destroyed
    // once cpu_lock is dropped.
    kcpuset_t* kcpulst = nullptr;
    mutex_enter(&cpu_lock);
    struct cpu_info* target = nullptr;
    u_int requested = 0;
    // cpu_lock stays held from here through the migrations, so set ids and offline flags remain as
    // checked. Bits at or above ncpu are ignored. Asking for CPUs 2 and 3 with 2 offline makes 3
    // the target; a single CPU of a processor set fails the whole request.
    for (u_int i = 0; i < ncpu && error == 0; i++) {
        if (!kcpuset_isset(kcset, i)) continue;
        struct cpu_info* ci = cpu_lookup(i);
        requested++;
        if (ci->ci_schedstate.spc_psid != PS_NONE) {
            error = EPERM;  // a CPU of a processor set is the set's
        } else if ((ci->ci_schedstate.spc_flags & SPCF_OFFLINE) == 0 && target == nullptr) {
            target = ci;
        }
    }
    if (error == 0 && requested != 0 && target == nullptr) error = EPERM;  // all offline
    if (error != 0) goto out;
    if (target == nullptr) {
        // Nothing usable asked for: the request clears affinity.
        kcpuset_unuse(kcset, &kcpulst);
        // A null kcset tells the loop below to clear affinities, and at out it shows that no
        // reference is left to drop.
        kcset = nullptr;
    }

    {
        // These locals sit in a block of their own because C++ does not let a goto jump forward
        // past an initialized variable that is still in scope at the label.
        struct proc* p;
        error = find_proc_locked(SCARG(uap, pid), &p);
        if (error != 0) goto out;
        error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_SCHED_SETAFFINITY, p, nullptr, nullptr, nullptr);
        if (error != 0) {
            mutex_exit(p->p_lock);
            goto out;
        }
        const int32_t lid = SCARG(uap, lid);
        int matched = 0;
        for (struct lwp* t = p->p_lwps; t != nullptr; t = t->l_sibling.le_next) {
            if (lid != 0 && t->l_lid != lid) continue;
            if (t->l_stat == LSZOMB) continue;
            lwp_lock(t);
            matched++;
            if (t->l_affinity != nullptr) kcpuset_unuse(t->l_affinity, &kcpulst);
            if (kcset != nullptr) {
                // Each LWP holds its own reference, besides the one from genkcpuset that is
                // dropped at out.
                kcpuset_use(kcset);
                t->l_affinity = kcset;
                lwp_migrate(t, target);  // releases t's lock
            } else {
                t->l_affinity = nullptr;
                lwp_unlock(t);
            }
        }
        mutex_exit(p->p_lock);
        if (matched == 0) error = ESRCH;
    }
out:
    mutex_exit(&cpu_lock);
    // Drops the reference from genkcpuset. If no LWP took the set, this is the last one, and the
    // set goes onto the list destroyed next.
    if (kcset != nullptr) kcpuset_unuse(kcset, &kcpulst);
    if (kcpulst != nullptr) kcpuset_destroy(kcpulst);
    return error;
}

// lwp_find2 returns with the thread's process lock held, which its
// declaration cannot name.
int sys__sched_getaffinity(struct lwp* l, const struct sys__sched_getaffinity_args* uap, register_t*) NO_THREAD_SAFETY_ANALYSIS {
    kcpuset_t* kcset;
    // The caller's set is read in only to get a kernel set for a checked size; its contents are
    // overwritten below.
    int error = genkcpuset(&kcset, SCARG(uap, cpuset), SCARG(uap, size));
    if (error != 0) return error;
    struct lwp* t = lwp_find2(SCARG(uap, pid), SCARG(uap, lid));  // p_lock held when found
    if (t == nullptr) {
        kcpuset_unuse(kcset, nullptr);
        return ESRCH;
    }
    struct proc* p = t->l_proc;
    if (kauth_authorize_process(l->l_cred, KAUTH_PROCESS_SCHED_GETAFFINITY, p, nullptr, nullptr, nullptr) != 0) {
        mutex_exit(p->p_lock);
        kcpuset_unuse(kcset, nullptr);
        return EPERM;
    }
    lwp_lock(t);
    // An LWP without an affinity reads as an empty set, which matches sys__sched_setaffinity,
    // where an empty set clears it.
    if (t->l_affinity != nullptr)
        kcpuset_copy(kcset, t->l_affinity);
    else
        kcpuset_zero(kcset);
    lwp_unlock(t);
    mutex_exit(p->p_lock);
    // kcset is a private copy, so it can be copied out after the locks are dropped, when a page
    // fault may sleep.
    error = kcpuset_copyout(kcset, SCARG(uap, cpuset), SCARG(uap, size));
    kcpuset_unuse(kcset, nullptr);
    return error;
}

int sys_sched_yield(struct lwp*, const void*, register_t*) {
    // yield gives no result, so the call reports success whichever LWP runs next.
    yield();
    return 0;
}

}  // extern "C"

// kern.posix_sched, and kern.sched's real-time priority range.
SYSCTL_SETUP(sysctl_sched_rt_setup, "kern.posix_sched, kern.sched.pri_min, kern.sched.pri_max") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT,
                         "posix_sched",
                         "Version of IEEE Std 1003.1 and its Process Scheduling option to which the system "
                         "attempts to conform",
                         nullptr, 200112, nullptr, 0, 1, SYSCTL_OP_CREATE);
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "sched", "Scheduler options",
                       nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE) != 0 ||
        node == nullptr)
        return;
    // The entries below hang under the new node by this number, so they are not created when the
    // node could not be.
    const int parent = node->sysctl_num;
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, "pri_min",
                         "Minimal POSIX real-time priority", nullptr, SCHED_PRI_MIN, nullptr, 0, 1, parent,
                         SYSCTL_OP_CREATE);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, "pri_max",
                         "Maximal POSIX real-time priority", nullptr, SCHED_PRI_MAX, nullptr, 0, 1, parent,
                         SYSCTL_OP_CREATE);
}
