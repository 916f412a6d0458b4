// Stand-ins for the boot thread, process 0 and the process list, until the
// process and LWP code exists (it defines them with their full set-up).
// Weak, so its definitions replace them.

#include "kern/kern_proc_standin.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syncobj.h"
#include "sys/turnstile.h"

// stand-in: processes.  Thread 0 on the CPU at a kernel priority, as its
// own set-up will leave it, so that it can switch and be switched back to.
__attribute__((weak)) struct lwp lwp0 = {
    .l_flag = LW_SYSTEM,
    .l_stat = LSONPROC,
    .l_kpribase = PRI_KERNEL,
    .l_priority = MAXPRI_USER,
    .l_inheritedprio = PRI_NONE,
    .l_ts = &turnstile0,
    .l_syncobj = &sched_syncobj,
    .l_proc = &proc0,
    .l_refcnt = 1,
    .l_lid = 1,
    .l_pflag = LP_MPSAFE,
};
__attribute__((weak)) struct proc proc0;
__attribute__((weak)) kmutex_t* proc_lock;
// stand-in: processes.  The exec lock, free (a zeroed lock), until exec
// exists to take it.
__attribute__((weak)) krwlock_t exec_lock;
__attribute__((weak)) struct proc* allproc_head;
extern "C" __attribute__((weak)) struct proc* allproc_first(void) { return allproc_head; }
extern "C" __attribute__((weak)) struct proc* proc_find(pid_t_k pid) {
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        if (p->p_pid == pid && (p->p_flag & PK_MARKER) == 0 && (p->p_stat == SACTIVE || p->p_stat == SSTOP))
            return p;
    return nullptr;
}

// stand-in: processes (the limits the kern nodes read and set)
extern "C" {
__attribute__((weak)) int maxproc = 532;
__attribute__((weak)) int forkfsleep;
__attribute__((weak)) int kern_logsigexit;
__attribute__((weak)) char defcorename[1024] = "%n.core";
}

// stand-in: processes (how set-id processes dump core)
extern "C" {
__attribute__((weak)) int security_setidcore_dump;
__attribute__((weak)) char security_setidcore_path[1024] = "/var/crash/%n.core";
__attribute__((weak)) int security_setidcore_owner;
__attribute__((weak)) int security_setidcore_group;
__attribute__((weak)) int security_setidcore_mode = 0600;
}

// stand-in: processes (restartable atomic sequences): none is registered.
extern "C" __attribute__((weak)) void* ras_lookup(struct proc*, void*) { return reinterpret_cast<void*>(-1); }

// stand-in: processes.  No process 1 yet.
extern "C" __attribute__((weak)) struct proc* initproc = nullptr;

// stand-in: processes (the credential-change bracket), without the
// core-name reset; other LWPs of the process refresh on their next entry.
extern "C" __attribute__((weak)) void proc_crmod_enter(void) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    if (l->l_cred != p->p_cred) {
        struct kauth_cred* ocred = l->l_cred;
        kauth_cred_hold(p->p_cred);
        l->l_cred = p->p_cred;
        if (ocred != nullptr) kauth_cred_free(ocred);
    }
}

extern "C" __attribute__((weak)) void proc_crmod_leave(struct kauth_cred* scred, struct kauth_cred* fcred,
                                                        bool sugid) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    struct kauth_cred* ocred = l->l_cred;
    if (scred != nullptr) {
        p->p_cred = scred;
        for (struct lwp* o = p->p_lwps; o != nullptr; o = o->l_sibling.le_next)
            if (o != l) o->l_prflag |= 0x100;  // refresh the cached credential
        kauth_cred_hold(scred);
        l->l_cred = scred;
    }
    if (sugid) p->p_flag |= PK_SUGID;
    mutex_exit(p->p_lock);
    if (fcred != nullptr) kauth_cred_free(fcred);
    if (scred != nullptr && ocred != nullptr) kauth_cred_free(ocred);
}

// stand-in: processes (owner match): only the same credential matches.
extern "C" __attribute__((weak)) int proc_uidmatch(struct kauth_cred* cred, struct kauth_cred* target) {
    return cred == target ? 0 : EPERM;
}
// stand-in: processes (process groups): there are none yet.
extern "C" __attribute__((weak)) struct pgrp* pgrp_find(pid_t_k) { return nullptr; }

// stand-in: processes (the thread limit kern.maxlwp, and process 0's
// limits and statistics, which proc0_init sets up).
extern "C" {
__attribute__((weak)) int maxlwp = 2048;
__attribute__((weak)) struct plimit limit0 = {
    .pl_rlimit = {{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
                  {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
                  {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
                  {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}},
    .pl_corename = defcorename,
    .pl_refcnt = 1,
};
__attribute__((weak)) struct pstats pstat0;
}
