// Fork: fork1 builds a child process from the calling LWP, piece by piece
// (zeroed, copied, shared or new), gives it its first LWP and makes it
// runnable; fork, vfork, __vfork14 and __clone are its front ends.
//
// Locks: nprocs changes atomically before any lock; the child goes on
// allproc, its parent's children and its group under proc_lock, and stays
// embryonic (invisible to proc_find) until it is made runnable under its
// p_lock and its LWP's lock.

// First: on the host it brings the C library's signal names, which the
// kernel's headers then rename around.
#include "sys/signalvar.h"
#include "sys/wait.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "kern/kern_clock.h"
#include "kern/kern_fork_internal.h"
#include "kern/kern_fork_standin.h"
#include "kern/kern_sig_standin.h"
#include "sys/ktrace.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kmem.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/syscallargs_fork.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uidinfo.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "sys/filedesc.h"
#include "sys/ras.h"
#include "sys/vnode.h"

// The machine layer's first code of a forked child: 0 to the child.
extern "C" void child_return(void* arg);

extern "C" {
struct timeval fork_tfmrate = {10, 0};
struct timeval lasttfm;
}

namespace {

using proc_list = ilist<&proc::p_list>;
using proc_siblings = ilist<&proc::p_sibling>;
using pgrp_members = ilist<&proc::p_pglist>;

// p_flag bits a child inherits.
constexpr int PK_INHERIT = PK_SUGID | PK_NOCLDWAIT | PK_32 | PK_CLDSIGIGN;
// p_sflag bits a child inherits.
constexpr int PS_INHERIT = PS_NOCLDSTOP | PS_STOPFORK | PS_STOPEXEC;
// The accounting flag of a process that forked and did not exec.
constexpr uint16_t AFORK = 0x1;

void refused_sleep(const char* wmesg) {
    if (forkfsleep != 0) (void)kpause(wmesg, false, forkfsleep, nullptr);
}

// Takes both processes' p_lock, lower address first.  The caller holds
// proc_lock.
// Both processes may share one lock, taken then once (both).
void lock_pair(struct proc* a, struct proc* b) NO_THREAD_SAFETY_ANALYSIS {
    if (a->p_lock == b->p_lock) {
        mutex_enter(a->p_lock);
        return;
    }
    if (a > b) {
        struct proc* t = a;
        a = b;
        b = t;
    }
    mutex_enter(a->p_lock);
    mutex_enter(b->p_lock);
}

void unlock_pair(struct proc* a, struct proc* b) NO_THREAD_SAFETY_ANALYSIS {
    mutex_exit(a->p_lock);
    if (b->p_lock != a->p_lock) mutex_exit(b->p_lock);
}

}  // namespace

// The sleep message of a refusal by the global limit.
static const char kForkTableFull[] = "forkmx";

extern "C" {

int fork_admit(struct lwp* l1, const char** refused) {
    struct proc* p1 = l1->l_proc;
    const uid_t uid = kauth_cred_getuid(l1->l_cred);

    // The last slots stay for what a model allows.
    const u_int count = atomic_inc_uint_nv(&nprocs);
    if (count >= static_cast<u_int>(maxproc) ||
        kauth_authorize_process(l1->l_cred, KAUTH_PROCESS_FORK, p1,
                                reinterpret_cast<void*>(static_cast<intptr_t>(count)), nullptr, nullptr) != 0) {
        atomic_dec_uint(&nprocs);
        if (refused != nullptr) *refused = kForkTableFull;
        return EAGAIN;
    }

    const int ucount = chgproccnt(uid, 1);
    if (static_cast<rlim_t>(ucount) > p1->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur &&
        kauth_authorize_process(l1->l_cred, KAUTH_PROCESS_RLIMIT, p1,
                                reinterpret_cast<void*>(static_cast<intptr_t>(KAUTH_REQ_PROCESS_RLIMIT_BYPASS)),
                                &p1->p_limit, reinterpret_cast<void*>(static_cast<intptr_t>(RLIMIT_NPROC))) != 0) {
        (void)chgproccnt(uid, -1);
        atomic_dec_uint(&nprocs);
        if (refused != nullptr) *refused = "forkulim";
        return EAGAIN;
    }
    return 0;
}

void fork_proc_init(struct proc* p1, struct proc* p2, bool sharelock) {
    // Zeroed, then the copied run.
    {
        const size_t zs = offsetof(struct proc, p_startzero), ze = offsetof(struct proc, p_endzero);
        memset(reinterpret_cast<char*>(p2) + zs, 0, ze - zs);
        const size_t cs = offsetof(struct proc, p_startcopy), ce = offsetof(struct proc, p_endcopy);
        memcpy(reinterpret_cast<char*>(p2) + cs, reinterpret_cast<const char*>(p1) + cs, ce - cs);
    }
    p2->p_sigpend = {};
    p2->p_lwps = nullptr;
    p2->p_sigwaiters = nullptr;
    // Every process has a note list, so the process and signal filters can
    // attach to it at any time; proc_free_mem frees it.
    p2->p_klist = static_cast<struct klist*>(kmem_zalloc(sizeof(struct klist), KM_SLEEPOK));

    p2->p_flag = p1->p_flag & PK_INHERIT;
    p2->p_emul = p1->p_emul;
    p2->p_execsw = p1->p_execsw;

    mutex_init(&p2->p_stmutex, MUTEX_SPIN, SPL_HIGH);
    mutex_init(&p2->p_auxlock, MUTEX_DEFAULT, SPL_NONE);
    rw_init(&p2->p_reflock);
    cv_init(&p2->p_waitcv, "wait");
    cv_init(&p2->p_lwpcv, "lwpwait");
    if (sharelock) {
        p2->p_lock = p1->p_lock;
        mutex_obj_hold(p1->p_lock);
    } else {
        p2->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    }
}

void fork_lim_inherit(struct proc* p1, struct proc* p2) {
    if (p1->p_limit->pl_writeable) {
        p2->p_limit = lim_copy(p1->p_limit);
    } else {
        lim_addref(p1->p_limit);
        p2->p_limit = p1->p_limit;
    }
}

void fork_ktr_inherit(struct proc* p1, struct proc* p2) {
    if (p1->p_traceflag & KTRFAC_INHERIT) {
        p2->p_traceflag = p1->p_traceflag;
        p2->p_tracep = p1->p_tracep;
        if (p2->p_tracep != nullptr) ktradref(p2);
    }
}

}  // extern "C"

extern "C" int fork1(struct lwp* l1, int flags, int exitsig, void* stack, size_t stacksize, void (*func)(void*),
                     void* arg, register_t* retval, struct proc** rnewprocp) {
    struct proc* p1 = l1->l_proc;
    const uid_t uid = kauth_cred_getuid(l1->l_cred);

    // 1-2. The global limit and the caller's own.
    const char* refused = nullptr;
    if (fork_admit(l1, &refused) != 0) {
        if (refused == kForkTableFull && ratecheck(&lasttfm, &fork_tfmrate))
            tablefull("proc", "increase kern.maxproc or NPROC");
        refused_sleep(refused);
        return EAGAIN;
    }

    // 3. The u-area: the last thing that can fail.
    const vaddr_t uaddr = uvm_uarea_alloc();
    if (uaddr == 0) {
        (void)chgproccnt(uid, -1);
        atomic_dec_uint(&nprocs);
        return ENOMEM;
    }

    // 4-6. An embryonic process.
    struct proc* p2 = proc_alloc();
    fork_proc_init(p1, p2, (flags & FORK_SHARESIGS) != 0);
    if (flags & FORK_SYSTEM) p2->p_flag |= PK_SYSTEM | PK_NOCLDWAIT;

    // 7.
    kauth_proc_fork(p1, p2);
    (void)ras_fork(p1, p2);
    p2->p_textvp = p1->p_textvp;
    if (p2->p_textvp != nullptr) vref(p2->p_textvp);

    // 8-10.
    if (flags & FORK_SHAREFILES)
        fd_share(p2);
    else if (flags & FORK_CLEANFILES)
        p2->p_fd = fd_init(nullptr);
    else
        p2->p_fd = fd_copy();
    p2->p_mqueue_cnt = p1->p_mqueue_cnt;
    if (flags & FORK_SHARECWD)
        cwdshare(p2);
    else
        p2->p_cwdi = cwdinit();
    fork_lim_inherit(p1, p2);

    // 11-12.
    if (flags & FORK_PPWAIT) {
        l1->l_pflag |= LP_VFORKWAIT;
        p2->p_lflag = PL_PPWAIT;
        p2->p_vforklwp = l1;
    } else {
        p2->p_lflag = 0;
    }
    p2->p_sflag = 0;
    p2->p_slflag = 0;
    struct proc* const parent = (flags & FORK_NOWAIT) ? initproc : p1;
    p2->p_pptr = parent;
    p2->p_ppid = parent->p_pid;
    p2->p_children = nullptr;
    p2->p_aio = nullptr;

    // 13.
    fork_ktr_inherit(p1, p2);

    // 14.
    p2->p_sigacts = sigactsinit(p1, (flags & FORK_SHARESIGS) != 0);
    mutex_enter(p1->p_lock);
    p2->p_sflag |= p1->p_sflag & PS_INHERIT;
    sched_proc_fork(p1, p2);
    mutex_exit(p1->p_lock);

    // 15.
    // (A profiled parent's child is counted by its own start below.)
    p2->p_stflag = p1->p_stflag & ~PST_PROFIL;
    p2->p_stats = pstatscopy(p1->p_stats);
    uvm_proc_fork(p1, p2, (flags & FORK_SHAREVM) != 0);

    // 16.
    struct lwp* l2 = nullptr;
    const int error = lwp_create(l1, p2, uaddr, (flags & FORK_PPWAIT) ? LWP_VFORK : 0, stack, stacksize,
                                 func != nullptr ? func : child_return, arg, &l2, l1->l_class);
    if (error != 0) panic("fork1: lwp_create %d", error);
    l2->l_private = l1->l_private;
    if (p2->p_emul != nullptr && p2->p_emul->e_proc_fork != nullptr) p2->p_emul->e_proc_fork(p2, l1, flags);
    doforkhooks(p2, p1);

    // 17.
    mutex_enter(proc_lock);
    if (p1->p_pgrp != nullptr && p1->p_pgrp->pg_session->s_ttyvp != nullptr && (p1->p_lflag & PL_CONTROLT))
        p2->p_lflag |= PL_CONTROLT;
    proc_siblings(parent->p_children).insert_head(p2);
    p2->p_exitsig = exitsig;

    // 18. A traced parent's child is traced by the same tracer.
    const bool tracefork = (p1->p_slflag & (PSL_TRACEFORK | PSL_TRACED)) == (PSL_TRACEFORK | PSL_TRACED) &&
                           flags == 0;
    if (tracefork) {
        p2->p_slflag |= PSL_TRACED;
        p2->p_opptr = p2->p_pptr;
        if (p2->p_pptr != p1->p_pptr) {
            // p1 is the parent whose child was taken: its exit must clear
            // the child's p_opptr, or the child's later exit or detach
            // would hand it to a freed process.
            p1->p_slflag |= PSL_CHTRACED;
            proc_reparent(p2, p1->p_pptr);
        }
        lock_pair(p1, p2);
        p1->p_fpid = p2->p_pid;
        p2->p_fpid = p1->p_pid;
        unlock_pair(p1, p2);
    }

    // 19.
    if (p1->p_pgrp != nullptr) {
        pgrp_members::insert_after(p1, p2);
        p2->p_pgrp = p1->p_pgrp;
    }
    proc_list(allproc_head).insert_head(p2);
    p2->p_trace_enabled = trace_is_enabled(p2);
    if (p2->p_emul != nullptr && p2->p_emul->e_syscall_intern != nullptr) p2->p_emul->e_syscall_intern(p2);

    // 20.
    uvmexp.forks++;
    if (flags & FORK_PPWAIT) uvmexp.forks_waited++;
    if (flags & FORK_SHAREVM) uvmexp.forks_shared++;
    if (rnewprocp != nullptr) *rnewprocp = p2;
    if (ktrace_on && (p2->p_traceflag & KTRFAC_TRC_EMUL) == 0 && (p1->p_traceflag & KTRFAC_TRC_EMUL) != 0)
        p2->p_traceflag |= KTRFAC_TRC_EMUL;

    // 21.
    if (p1->p_klist != nullptr && p1->p_klist->slh_first != nullptr) {
        mutex_exit(proc_lock);
        knote(p1->p_klist, static_cast<long>(NOTE_FORK | static_cast<uint32_t>(p2->p_pid)));
        mutex_enter(proc_lock);
    }

    // 22. Runnable, or stopped when a debugger asked for it.
    mutex_enter(p2->p_lock);
    if (p1->p_stflag & PST_PROFIL) {
        mutex_spin_enter(&p2->p_stmutex);
        startprofclock(p2);
        mutex_spin_exit(&p2->p_stmutex);
    }
    getmicrotime(&p2->p_stats->p_start);
    p2->p_acflag = AFORK;
    lwp_lock(l2);
    if (p2->p_sflag & PS_STOPFORK) {
        p2->p_nrlwps = 0;
        p2->p_stat = SSTOP;
        p2->p_waited = 0;
        p1->p_nstopchild++;
        l2->l_stat = LSSTOP;
        lwp_unlock_to(l2, l2->l_cpu->ci_schedstate.spc_lwplock);
    } else {
        p2->p_nrlwps = 1;
        p2->p_stat = SACTIVE;
        l2->l_stat = LSRUN;
        sched_enqueue(l2, false);
        lwp_unlock(l2);
    }
    mutex_exit(p2->p_lock);
    if (retval != nullptr) {
        retval[0] = p2->p_pid;
        retval[1] = 0;
    }

    // 23. The vfork parent waits for the child's exec or exit.
    if (flags & FORK_PPWAIT) {
        while (p2->p_lflag & PL_PPWAIT) cv_wait(&p1->p_waitcv, proc_lock);
        l1->l_pflag &= ~LP_VFORKWAIT;
    }

    // 24.
    if (tracefork) {
        ksiginfo_t ksi{};
        ksi.ksi_signo = SIGTRAP_NUM;
        ksi.ksi_pid = p2->p_pid;
        kpsignal(p1, &ksi, nullptr);
    }
    mutex_exit(proc_lock);
    return 0;
}

extern "C" {

int sys_fork(struct lwp* l, const void*, register_t* retval) {
    return fork1(l, 0, SIGCHLD_NUM, nullptr, 0, nullptr, nullptr, retval, nullptr);
}

// The parent waits, but the child gets a copy of the address space.
int sys_vfork(struct lwp* l, const void*, register_t* retval) {
    return fork1(l, FORK_PPWAIT, SIGCHLD_NUM, nullptr, 0, nullptr, nullptr, retval, nullptr);
}

// The child borrows the parent's address space until it execs or exits.
int sys___vfork14(struct lwp* l, const void*, register_t* retval) {
    return fork1(l, FORK_PPWAIT | FORK_SHAREVM, SIGCHLD_NUM, nullptr, 0, nullptr, nullptr, retval, nullptr);
}

int sys___clone(struct lwp* l, const struct sys___clone_args* uap, register_t* retval) {
    const int cflags = SCARG(uap, flags);
    if (cflags & (CLONE_PID | CLONE_PTRACE)) return EINVAL;
    // Shared signal actions without a shared address space make no sense.
    if ((cflags & CLONE_SIGHAND) && (cflags & CLONE_VM) == 0) return EINVAL;
    int flags = 0;
    if (cflags & CLONE_VM) flags |= FORK_SHAREVM;
    if (cflags & CLONE_FS) flags |= FORK_SHARECWD;
    if (cflags & CLONE_FILES) flags |= FORK_SHAREFILES;
    if (cflags & CLONE_SIGHAND) flags |= FORK_SHARESIGS;
    if (cflags & CLONE_VFORK) flags |= FORK_PPWAIT;
    const int sig = cflags & CLONE_CSIGNAL;
    if (sig < 0 || sig >= NSIG_K) return EINVAL;
    return fork1(l, flags, sig, SCARG(uap, stack), 0, nullptr, nullptr, retval, nullptr);
}

}  // extern "C"
