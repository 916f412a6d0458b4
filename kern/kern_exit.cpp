// Exit and wait: exit1 ends a process in a fixed order (other LWPs,
// resources, children to init, zombie, the parent signalled); the wait
// family finds a stopped or exited child and reaps a zombie.
//
// Locks: proc_lock for every parent/child and list change; p_lock for the
// LWP and signal state.  exit1 holds p_reflock as writer from step 6 on,
// fencing readers of the process's memory and records.

// First: on the host it brings the C library's signal names, which the
// kernel's headers then rename around.
#include "sys/signalvar.h"
#include "sys/wait.h"

#include <machine/cpu.h>
#include <machine/pmap.h>

#include "kern/kern_clock.h"
#include "kern/kern_fork_standin.h"
#include "kern/kern_lwp_internal.h"
#include "kern/kern_proc_internal.h"
#include "kern/kern_sig_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/acct.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pcu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/syscallargs_fork.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uidinfo.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "sys/filedesc.h"
#include "sys/ras.h"
#include "sys/vnode.h"

namespace {

using proc_list = ilist<&proc::p_list>;
using proc_siblings = ilist<&proc::p_sibling>;
using lwp_all = ilist<&lwp::l_list>;

// The child-status signal's codes.
constexpr int CLD_EXITED_K = 1;
constexpr int CLD_KILLED_K = 2;
constexpr int CLD_DUMPED_K = 3;

bool stop_unreported(const struct proc* p) { return p->p_stat == SSTOP && p->p_waited == 0; }

// The signal p's exit sends: SIGCHLD to a tracer.
int exit_signal_of(const struct proc* p) {
    return (p->p_slflag & (PSL_TRACED | PSL_FSTRACE)) ? SIGCHLD_NUM : p->p_exitsig;
}

// Every other LWP is asked to exit; the sleeping, suspended and stopped
// ones are made to run so that they see it.
void request_lwps_exit(struct lwp* l) {
    struct proc* p = l->l_proc;
    for (struct lwp* l2 = p->p_lwps; l2 != nullptr; l2 = l2->l_sibling.le_next) {
        if (l2 == l) continue;
        lwp_lock(l2);
        l2->l_flag |= LW_WEXIT;
        if ((l2->l_stat == LSSLEEP && (l2->l_flag & LW_SINTR)) || l2->l_stat == LSSUSPENDED ||
            l2->l_stat == LSSTOP) {
            setrunnable(l2);  // releases the LWP's lock
            continue;
        }
        lwp_unlock(l2);
    }
}

// A traced zombie goes back to its pre-trace parent before it is reaped
// there.  proc_lock held.  True when it was given back.
bool give_back_traced(struct proc* child, struct proc* parent) REQUIRES(*proc_lock) {
    if ((child->p_slflag & PSL_TRACED) == 0 || child->p_opptr == parent) return false;
    struct proc* t = child->p_opptr;
    mutex_enter(child->p_lock);
    child->p_slflag &= ~(PSL_TRACED | PSL_FSTRACE | PSL_SYSCALL);
    mutex_exit(child->p_lock);
    if (t == nullptr) t = initproc;
    proc_reparent(child, t);
    child->p_opptr = nullptr;
    if (child->p_exitsig != 0) {
        ksiginfo_t ksi{};
        exit_psignal(child, t, &ksi);
        kpsignal(t, &ksi, nullptr);
    }
    cv_broadcast(&t->p_waitcv);
    return true;
}

// Reaps zombie child of the caller: its usage goes to ru and to the
// parent's children's usage; what is left of it is freed.  proc_lock held,
// released on return.
void proc_free(struct proc* child, struct rusage* ru) RELEASE(*proc_lock) {
    struct proc* parent = child->p_pptr;
    if (give_back_traced(child, parent)) {
        mutex_exit(proc_lock);
        return;
    }

    sched_proc_exit(parent, child);

    struct lwp* l2 = child->p_lwps;
    struct rusage* cru = &child->p_stats->p_ru;
    cru->ru_nvcsw += static_cast<int32_t>(l2->l_ncsw - l2->l_nivcsw);
    cru->ru_nivcsw += static_cast<int32_t>(l2->l_nivcsw);
    ruadd(cru, &l2->l_ru);
    ruadd(cru, &child->p_stats->p_cru);
    ruadd(&parent->p_stats->p_cru, cru);
    if (ru != nullptr) *ru = *cru;
    child->p_xstat = 0;

    // Nobody treats it as a process any more.
    child->p_stat = SIDL;
    proc_list::remove(child);
    parent->p_nstopchild--;
    proc_siblings::remove(child);
    proc_free_pid(child->p_pid);
    if (child->p_pgrp != nullptr)
        proc_leavepgrp(child);  // releases proc_lock
    else
        mutex_exit(proc_lock);

    // The LWP's cached credential first: lwp_free returns its memory.
    kauth_cred_t const lcred = l2->l_cred;
    l2->l_cred = nullptr;
    lwp_free(l2, false, true);
    (void)chgproccnt(kauth_cred_getuid(child->p_cred), -1);
    lim_free(child->p_limit);
    pstatsfree(child->p_stats);
    kauth_cred_free(child->p_cred);
    if (lcred != nullptr) kauth_cred_free(lcred);
    if (child->p_textvp != nullptr) vrele(child->p_textvp);
    mutex_destroy(&child->p_auxlock);
    mutex_destroy(&child->p_stmutex);
    rw_destroy(&child->p_reflock);
    cv_destroy(&child->p_waitcv);
    cv_destroy(&child->p_lwpcv);
    mutex_obj_free(child->p_lock);
    proc_free_mem(child);
}

// One pass over the caller's children (proc_lock held): the child to
// report, or none with *error (0: wait on; ECHILD: nothing can match).
// *dead: a child is about to become a zombie.
struct proc* find_stopped_child(struct proc* parent, int pid, int options, bool* dead, int* error) {
    *error = ECHILD;
    *dead = false;
    if (parent->p_children == nullptr) return nullptr;
    struct proc* child = pid > 0 ? nullptr : parent->p_children;
    for (;; child = child->p_sibling.le_next) {
        if (pid >= 0) {
            if (child == nullptr || child->p_pid != pid) {
                child = proc_find_raw(pid);
                if (child == nullptr || child->p_stat == SIDL || child->p_pptr != parent) {
                    *error = ECHILD;
                    return nullptr;
                }
            }
        } else if (child == nullptr) {
            return nullptr;
        } else if (pid != -1 && (child->p_pgrp == nullptr || child->p_pgrp->pg_id != -pid)) {
            continue;
        }

        if ((options & WALLSIG) == 0) {
            const bool skip = (options & WALTSIG) ? child->p_exitsig == SIGCHLD_NUM
                                                  : exit_signal_of(child) != SIGCHLD_NUM;
            if (skip) {
                if (pid > 0) {
                    *error = ECHILD;
                    return nullptr;
                }
                continue;
            }
        }

        *error = 0;
        if ((options & WNOZOMBIE) == 0) {
            if (child->p_stat == SZOMB) return child;
            if (child->p_stat == SDEAD) *dead = true;
        }
        if (stop_unreported(child) && ((child->p_slflag & PSL_TRACED) || (options & WUNTRACED))) {
            if ((options & WNOWAIT) == 0) {
                child->p_waited = 1;
                parent->p_nstopchild--;
            }
            return child;
        }
        if (parent->p_nstopchild == 0 || pid > 0) return nullptr;
    }
}

}  // namespace

extern "C" {

void exit_psignal(struct proc* p, struct proc*, ksiginfo_t* ksi) {
    *ksi = {};
    ksi->ksi_signo = exit_signal_of(p);
    if (ksi->ksi_signo == SIGCHLD_NUM) {
        const int low = p->p_xstat & 0x7f;
        if (low == 0 || low == WSTOPPED_K)
            ksi->ksi_code = CLD_EXITED_K;
        else
            ksi->ksi_code = (p->p_xstat & WCOREFLAG) ? CLD_DUMPED_K : CLD_KILLED_K;
    }
    ksi->ksi_pid = p->p_pid;
    ksi->ksi_uid = kauth_cred_geteuid(p->p_cred);
    ksi->ksi_status = p->p_xstat;
    ksi->ksi_utime = static_cast<int32_t>(p->p_stats->p_ru.ru_utime.tv_sec);
    ksi->ksi_stime = static_cast<int32_t>(p->p_stats->p_ru.ru_stime.tv_sec);
}

void exit_lwps(struct lwp* l) {
    struct proc* p = l->l_proc;
    for (;;) {
        request_lwps_exit(l);
        bool restart = false;
        while (p->p_nlwps > 1) {
            if (lwp_wait(l, 0, nullptr, true) != 0) {
                // LWPs may have been made or suspended meanwhile.
                restart = true;
                break;
            }
        }
        if (!restart) return;
    }
}

void proc_reparent(struct proc* child, struct proc* parent) {
    if (child->p_pptr == parent) return;
    if (child->p_stat == SZOMB || child->p_stat == SDEAD || stop_unreported(child)) {
        child->p_pptr->p_nstopchild--;
        parent->p_nstopchild++;
    }
    if (parent == initproc) child->p_exitsig = SIGCHLD_NUM;
    proc_siblings::remove(child);
    proc_siblings(parent->p_children).insert_head(child);
    child->p_pptr = parent;
    child->p_ppid = parent->p_pid;
}

// Entered with p_lock held, which callers name through their own pointer to the process.
void exit1(struct lwp* l, int rv) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;

    // 1-2.
    if (p == initproc) panic("init died (signal %d, exit %d)", rv & 0x7f, (rv >> 8) & 0xff);
    p->p_sflag |= PS_WEXIT;
    if (p->p_nlwps > 1) exit_lwps(l);

    // 3. A debugger asked for a stop at exit.
    if (p->p_sflag & PS_STOPEXIT) {
        if (!mutex_tryenter(proc_lock)) {
            mutex_exit(p->p_lock);
            mutex_enter(proc_lock);
            mutex_enter(p->p_lock);
        }
        p->p_waited = 0;
        p->p_pptr->p_nstopchild++;
        p->p_stat = SSTOP;
        mutex_exit(proc_lock);
        lwp_lock(l);
        p->p_nrlwps--;
        l->l_stat = LSSTOP;
        mutex_exit(p->p_lock);
        mi_switch(l);
        mutex_enter(p->p_lock);
    }

    // 4. No signal reaches it any more.
    struct sigctx* ctx = proc_sigctx(p);
    for (uint32_t& w : ctx->ps_sigignore.__bits) w = ~0u;
    for (uint32_t& w : p->p_sigpend.sp_set) w = 0;
    p->p_stat = SDYING;
    mutex_exit(p->p_lock);

    // 5-7.
    if (p->p_lwpctl != nullptr) lwp_ctl_exit();
    rw_enter(&p->p_reflock, RW_WRITER);
    timers_free(p, TIMERS_ALL);
    ras_purgeall();
    fd_free();
    cwdfree(p->p_cwdi);
    p->p_cwdi = nullptr;
    doexithooks(p);
    if (p->p_sigacts != nullptr) sigactsfree(p->p_sigacts);
    p->p_sigacts = nullptr;
    (void)acct_process(l);
    ktrderef(p);

    // 8.
    p->p_xstat = static_cast<uint16_t>(rv);
    if (p->p_emul != nullptr && p->p_emul->e_proc_exit != nullptr) p->p_emul->e_proc_exit(p);
    uvm_proc_exit(p);
    if (p->p_stflag & PST_PROFIL) {
        mutex_spin_enter(&p->p_stmutex);
        stopprofclock(p);
        mutex_spin_exit(&p->p_stmutex);
    }

    // 9. A vfork parent waits no longer.
    mutex_enter(proc_lock);
    if (p->p_lflag & PL_PPWAIT) {
        l->l_lwpctl = nullptr;
        p->p_lflag &= ~PL_PPWAIT;
        cv_broadcast(&p->p_pptr->p_waitcv);
    }

    // 10. A session leader's terminal is hung up and revoked.
    struct session* sp = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    if (sp != nullptr && sp->s_leader == p) {
        struct vnode* vprevoke = nullptr;
        struct vnode* vp = sp->s_ttyvp;
        if (vp != nullptr) {
            struct tty* tp = sp->s_ttyp;
            if (tp != nullptr) {
                // (The terminal's own session and foreground group are
                // the terminal code's to clear.)
                pgsignal(p->p_pgrp, SIGHUP, 1);
                mutex_exit(proc_lock);
                (void)ttywait(tp);
                mutex_enter(proc_lock);
                vprevoke = vp;
            }
            sp->s_ttyvp = nullptr;
        }
        sp->s_leader = nullptr;
        if (vp != nullptr) {
            if (vprevoke != nullptr) {
                proc_sesshold(sp);
                proc_sessrele(sp);  // releases proc_lock
            } else {
                mutex_exit(proc_lock);
            }
            exit_ttyvp_release(vp, vprevoke != nullptr);
            mutex_enter(proc_lock);
        }
    }

    // 11.
    if (p->p_pgrp != nullptr) fixjobc(p, p->p_pgrp, 0);
    if (p->p_klist != nullptr && p->p_klist->slh_first != nullptr) knote(p->p_klist, static_cast<long>(NOTE_EXIT));
    lwp_finispecific(l);
    proc_finispecific(p);

    // 12.
    // Zombies too: a traced child that ended first is given back to its
    // p_opptr when reaped, which must not be this process once freed.
    if (p->p_slflag & PSL_CHTRACED) {
        for (struct proc** const* list = proclists; *list != nullptr; list++) {
            for (struct proc* q = **list; q != nullptr; q = q->p_list.le_next) {
                if (q->p_flag & PK_MARKER) continue;
                if (q->p_opptr == p) q->p_opptr = nullptr;
            }
        }
    }

    // 13. The children go to init.
    bool wakeinit = false;
    for (struct proc* q = p->p_children; q != nullptr; q = p->p_children) {
        wakeinit = true;
        if (q->p_slflag & PSL_TRACED) {
            mutex_enter(p->p_lock);
            q->p_slflag &= ~(PSL_TRACED | PSL_FSTRACE | PSL_SYSCALL);
            mutex_exit(p->p_lock);
            struct proc* to = q->p_opptr;
            if (to == nullptr || to == q->p_pptr) to = initproc;
            proc_reparent(q, to);
            killproc(q, "orphaned traced process");
        } else {
            proc_reparent(q, initproc);
        }
    }

    // 14. A zombie, first among its parent's children.
    lwp_all::remove(l);
    proc_list::remove(p);
    proc_list(zombproc_head).insert_head(p);
    p->p_stat = SDEAD;
    struct proc* pp = p->p_pptr;
    pp->p_nstopchild++;
    proc_siblings::remove(p);
    proc_siblings(pp->p_children).insert_head(p);

    // 15. A parent that does not wait hands it to init.
    struct proc* old_parent = pp;
    if (pp->p_flag & (PK_CLDSIGIGN | PK_NOCLDWAIT)) {
        proc_reparent(p, initproc);
        wakeinit = true;
        if (old_parent->p_children == nullptr) cv_broadcast(&old_parent->p_waitcv);
    }

    // 16.
    if ((p->p_slflag & PSL_FSTRACE) == 0 && p->p_exitsig != 0) {
        ksiginfo_t ksi{};
        exit_psignal(p, p->p_pptr, &ksi);
        kpsignal(p->p_pptr, &ksi, nullptr);
    }

    // 17.
    calcru(p, &p->p_stats->p_ru.ru_utime, &p->p_stats->p_ru.ru_stime, nullptr, nullptr);
    if (wakeinit && initproc != nullptr) cv_broadcast(&initproc->p_waitcv);
    callout_destroy(&l->l_timeout_ch);
    pcu_discard_all(l);

    // 18. Nothing else runs here until the switch: the reaper must not
    // free the stack this LWP stands on.
    kpreempt_disable();
    mutex_enter(p->p_lock);
    if ((l->l_pflag & LP_PIDLID) != 0 && l->l_lid != p->p_pid) pid_table_release(l->l_lid);
    lwp_drainrefs(l);
    lwp_lock(l);
    l->l_prflag &= ~LPR_DETACHED;
    l->l_stat = LSZOMB;
    lwp_unlock(l);
    p->p_stat = SZOMB;
    p->p_nrlwps--;
    p->p_nzlwps++;
    p->p_ndlwps = 0;
    mutex_exit(p->p_lock);

    // 19.
    cv_broadcast(&p->p_pptr->p_waitcv);
    rw_exit(&p->p_reflock);
    mutex_exit(proc_lock);
    cpu_lwp_free(l, 1);
    pmap_deactivate(l);
    lwp_exit_switchaway(l);
}

int do_sys_wait(int* pid, int* status, int options, struct rusage* ru) {
    if (ru != nullptr) memset(ru, 0, sizeof *ru);
    struct proc* const parent = curlwp->l_proc;
    mutex_enter(proc_lock);
    if ((options & WOPTSCHECKED) == 0) {
        if (options & ~WAIT_USER_OPTIONS) {
            mutex_exit(proc_lock);
            *pid = 0;
            return EINVAL;
        }
        if (*pid == 0) *pid = -parent->p_pgrp->pg_id;
    }
    for (;;) {
        bool dead = false;
        int error = 0;
        struct proc* child = find_stopped_child(parent, *pid, options, &dead, &error);
        if (child == nullptr && error == 0 && !((options & WNOHANG) && !dead)) {
            error = cv_wait_sig(&parent->p_waitcv, proc_lock);
            if (error == 0) continue;
        }
        if (child == nullptr) {
            mutex_exit(proc_lock);
            *pid = 0;
            return error;
        }
        *pid = child->p_pid;
        if (child->p_stat == SZOMB) {
            if (status != nullptr) *status = child->p_xstat;
            if (options & WNOWAIT)
                mutex_exit(proc_lock);
            else
                proc_free(child, ru);  // releases proc_lock
        } else {
            if (status != nullptr) *status = W_STOPCODE(child->p_xstat);
            mutex_exit(proc_lock);
        }
        return 0;
    }
}

int sys___wait450(struct lwp*, const struct sys___wait450_args* uap, register_t* retval) {
    int pid = SCARG(uap, pid);
    const int options = SCARG(uap, options);
    retval[0] = 0;
    // The kernel's own options (no reaping, no zombies, already checked)
    // are not a user's to ask for.
    if (options & ~WAIT_USER_OPTIONS) return EINVAL;
    int status = 0;
    struct rusage ru;
    const bool want_ru = SCARG(uap, rusage) != nullptr;
    int error = do_sys_wait(&pid, &status, options, want_ru ? &ru : nullptr);
    retval[0] = pid;
    if (error != 0 || pid == 0) return error;
    if (SCARG(uap, status) != nullptr) {
        error = copyout(&status, SCARG(uap, status), sizeof status);
        if (error != 0) return error;
    }
    if (want_ru) error = copyout(&ru, SCARG(uap, rusage), sizeof ru);
    return error;
}

// lwp_exit does not return for the calling thread.
int sys_exit(struct lwp* l, const struct sys_exit_args* uap, register_t*) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    if (p->p_sflag & PS_WEXIT) {
        mutex_exit(p->p_lock);
        lwp_exit(l);
    }
    exit1(l, W_EXITCODE(SCARG(uap, rval) & 0xff, 0));
}

}  // extern "C"
