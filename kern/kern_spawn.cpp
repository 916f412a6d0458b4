// posix_spawn: a new process that runs a new program at once, without a
// copy of the caller's address space.  The parent loads the image
// (execve_loadvm) so that lookup, permission and format errors come back
// before any process exists; it then builds a bare child on process 0's
// address space, whose first LWP (spawn_return) applies the file actions
// and attributes in its own context and runs the second half of exec.
// The parent waits on the spawn data until the child is far enough.
//
// Locks, in order: the parent's p_reflock (writer) and exec_lock (reader)
// from the load until the child signals; proc_lock, the child's p_lock,
// the child LWP's lock.  The spawn data's mutex and condition variable
// are the hand-shake between the two.

// First: on the host it brings the C library's signal names, which the
// kernel's headers then rename around.
#include "sys/signalvar.h"
#include "sys/wait.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "kern/kern_fork_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/spawn.h"
#include "sys/exec.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_prot.h"
#include "sys/syscallargs_spawn.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uidinfo.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

// The machine layer's first return to user mode of a spawned child.
extern "C" void cpu_spawn_return(struct lwp* l);

namespace {

using proc_list = ilist<&proc::p_list>;
using proc_siblings = ilist<&proc::p_sibling>;
using pgrp_members = ilist<&proc::p_pglist>;

// p_sflag bits a child inherits, as for fork.
constexpr int PS_INHERIT = PS_NOCLDSTOP | PS_STOPFORK | PS_STOPEXEC;
constexpr int SIG_SETMASK_K = 3;
constexpr int kPathMax = 1024;  // with the NUL

uid_t real_uid(struct lwp* l) { return kauth_cred_getuid(l->l_cred); }

void fa_entries_free(struct posix_spawn_file_actions* fa) {
    if (fa->len != 0) kmem_free(fa->fae, fa->len * sizeof(struct posix_spawn_file_actions_entry));
}

// The kernel copy of the user's list at ufa, or *fap NULL when it has no
// entries.  Every open entry's path is copied in.
int fa_copyin(const struct posix_spawn_file_actions_uhdr* ufa, struct posix_spawn_file_actions** fap) {
    *fap = nullptr;
    struct posix_spawn_file_actions_uhdr hdr;
    if (int error = copyin(ufa, &hdr, sizeof hdr); error != 0) return error;
    if (hdr.fah_len == 0) return 0;
    const uint64_t maxfds = static_cast<uint64_t>(curlwp->l_proc->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur);
    const uint64_t limit = maxfds < static_cast<uint64_t>(maxfiles) ? maxfds : static_cast<uint64_t>(maxfiles);
    if (hdr.fah_len > 2 * limit) return EINVAL;

    const u_int n = hdr.fah_len;
    const size_t ubytes = n * sizeof(struct posix_spawn_file_actions_uentry);
    auto* ue = static_cast<struct posix_spawn_file_actions_uentry*>(kmem_alloc(ubytes, KM_SLEEPOK));
    int error = copyin(reinterpret_cast<const void*>(static_cast<uintptr_t>(hdr.fah_entries)), ue, ubytes);
    if (error != 0) {
        kmem_free(ue, ubytes);
        return error;
    }
    auto* fa = static_cast<struct posix_spawn_file_actions*>(kmem_alloc(sizeof(struct posix_spawn_file_actions), KM_SLEEPOK));
    fa->size = n;
    fa->len = n;
    fa->fae = static_cast<struct posix_spawn_file_actions_entry*>(
        kmem_zalloc(n * sizeof(struct posix_spawn_file_actions_entry), KM_SLEEPOK));
    char* pbuf = nullptr;  // taken at the first open
    u_int i = 0;
    for (; i < n; i++) {
        struct posix_spawn_file_actions_entry* e = &fa->fae[i];
        e->fae_action = ue[i].fue_action;
        e->fae_fildes = ue[i].fue_fildes;
        e->fae_oflag = ue[i].fue_oflag;
        e->fae_mode = ue[i].fue_mode;
        if (e->fae_action == POSIX_SPAWN_FA_DUP2) e->fae_newfildes = static_cast<int>(ue[i].fue_arg);
        if (e->fae_action != POSIX_SPAWN_FA_OPEN) continue;
        if (pbuf == nullptr) pbuf = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
        size_t len = 0;
        error = copyinstr(reinterpret_cast<const void*>(static_cast<uintptr_t>(ue[i].fue_arg)), pbuf, kPathMax,
                          &len);
        if (error != 0) break;
        e->fae_path = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
        memcpy(e->fae_path, pbuf, len);
    }
    if (pbuf != nullptr) pool_cache_put(pnbuf_cache, pbuf);
    kmem_free(ue, ubytes);
    if (error != 0) {
        posix_spawn_fa_free(fa, i);
        return error;
    }
    *fap = fa;
    return 0;
}

// Closes fd, which is open.
int close_fd(int fd) {
    if (fd_getfile(static_cast<unsigned>(fd)) == nullptr) return EBADF;
    return fd_close(static_cast<unsigned>(fd));
}

// The child's file actions, in order; the first error ends them.
int spawn_do_file_actions(struct posix_spawn_file_actions* fa) {
    register_t rv = 0;
    for (u_int i = 0; i < fa->len; i++) {
        const struct posix_spawn_file_actions_entry* e = &fa->fae[i];
        int error = 0;
        switch (e->fae_action) {
            case POSIX_SPAWN_FA_OPEN: {
                if (fd_getfile(static_cast<unsigned>(e->fae_fildes)) != nullptr) {
                    error = fd_close(static_cast<unsigned>(e->fae_fildes));
                    if (error != 0) return error;
                }
                int newfd = -1;
                error = fd_open(e->fae_path, e->fae_oflag, static_cast<int>(e->fae_mode), &newfd);
                if (error != 0) return error;
                if (newfd != e->fae_fildes) {
                    error = dodup(newfd, e->fae_fildes, 0, &rv);
                    (void)close_fd(newfd);
                }
                break;
            }
            case POSIX_SPAWN_FA_DUP2:
                error = dodup(e->fae_fildes, e->fae_newfildes, 0, &rv);
                break;
            case POSIX_SPAWN_FA_CLOSE:
                error = close_fd(e->fae_fildes);
                break;
            default:
                break;
        }
        if (error != 0) return error;
    }
    return 0;
}

// The attributes, with the child marked stopped (a stopped child of its
// parent) meanwhile so that the calls by pid find it.  The parent may have
// gone on, even exited (the child then belongs to init), so the count is
// the current parent's; a wait that reported the stop took it back.
int spawn_do_attrs(struct lwp* l, struct proc* parent, const struct posix_spawnattr* sa) {
    struct proc* p = l->l_proc;
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    const char ostat = p->p_stat;
    p->p_stat = SSTOP;
    p->p_waited = 0;
    p->p_pptr->p_nstopchild++;
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);

    int error = 0;
    if (sa->sa_flags & POSIX_SPAWN_SETPGROUP)
        error = proc_enterpgrp(parent, p->p_pid, sa->sa_pgroup != 0 ? sa->sa_pgroup : p->p_pid, false);
    if (error == 0 && (sa->sa_flags & (POSIX_SPAWN_SETSCHEDULER | POSIX_SPAWN_SETSCHEDPARAM))) {
        struct sched_param_k sp{};
        sp.sched_priority = sa->sa_schedpriority;
        const int policy = (sa->sa_flags & POSIX_SPAWN_SETSCHEDULER) ? sa->sa_schedpolicy : SCHED_NONE;
        error = do_sched_setparam(p->p_pid, 0, policy, &sp);
    }
    if (error == 0 && (sa->sa_flags & POSIX_SPAWN_RESETIDS)) {
        error = do_setresgid(l, static_cast<gid_t>(-1), kauth_cred_getgid(l->l_cred), static_cast<gid_t>(-1),
                             ID_E_EQ_R | ID_E_EQ_S);
        if (error == 0)
            error = do_setresuid(l, static_cast<uid_t>(-1), kauth_cred_getuid(l->l_cred),
                                 static_cast<uid_t>(-1), ID_E_EQ_R | ID_E_EQ_S);
    }
    if (error == 0 && (sa->sa_flags & POSIX_SPAWN_SETSIGMASK)) {
        mutex_enter(p->p_lock);
        error = sigprocmask1(l, SIG_SETMASK_K, &sa->sa_sigmask, nullptr);
        mutex_exit(p->p_lock);
    }
    if (error == 0 && (sa->sa_flags & POSIX_SPAWN_SETSIGDEF)) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL_K;
        for (int signo = 1; signo <= 64; signo++)
            if (sigismember_k(&sa->sa_sigdefault, signo))
                (void)sigaction1(l, signo, &dfl, nullptr, nullptr, 0);
    }

    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    p->p_stat = ostat;
    if (!p->p_waited) p->p_pptr->p_nstopchild--;
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);
    return error;
}

// The child reports to a waiting parent.
void spawn_wake_parent(struct spawn_data* spd, int error) {
    mutex_enter(&spd->spd_mtx);
    spd->spd_error = error;
    spd->spd_done = true;
    cv_signal(&spd->spd_cv);
    mutex_exit(&spd->spd_mtx);
}

}  // namespace

extern "C" {

int check_posix_spawn(struct lwp* l) { return fork_admit(l, nullptr); }

void posix_spawn_fa_free(struct posix_spawn_file_actions* fa, size_t n) {
    for (size_t i = 0; i < n && i < fa->len; i++) {
        struct posix_spawn_file_actions_entry* e = &fa->fae[i];
        if (e->fae_action == POSIX_SPAWN_FA_OPEN && e->fae_path != nullptr)
            kmem_free(e->fae_path, strlen(e->fae_path) + 1);
    }
    fa_entries_free(fa);
    kmem_free(fa, sizeof *fa);
}

void spawn_exec_data_release(struct spawn_data* spd) {
    if (atomic_dec_uint_nv(&spd->spd_refcnt) != 0) return;
    cv_destroy(&spd->spd_cv);
    mutex_destroy(&spd->spd_mtx);
    if (spd->spd_actions != nullptr) posix_spawn_fa_free(spd->spd_actions, spd->spd_actions->len);
    if (spd->spd_attrs != nullptr) kmem_free(spd->spd_attrs, sizeof *spd->spd_attrs);
    kmem_free(spd, sizeof *spd);
}

// exec_lock is the child's own only when its try succeeded, else the
// parent's held for it: a run-time condition and a lock across threads.
void spawn_return(void* arg) NO_THREAD_SAFETY_ANALYSIS {
    auto* spd = static_cast<struct spawn_data*>(arg);
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    const struct posix_spawnattr* sa = spd->spd_attrs;

    // 1. Unless the parent must see what happens here, let it go as soon
    // as this child holds exec_lock on its own.
    bool parent_waits = true;
    if (sa == nullptr || (sa->sa_flags & (POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_RETURNERROR)) == 0) {
        if (rw_tryenter(&exec_lock, RW_READER)) {
            parent_waits = false;
            spawn_wake_parent(spd, 0);
        }
    }

    // 2-4.
    rw_enter(&p->p_reflock, RW_WRITER);
    int error = 0;
    if (spd->spd_actions != nullptr) error = spawn_do_file_actions(spd->spd_actions);
    if (error == 0 && sa != nullptr) error = spawn_do_attrs(l, spd->spd_parent, sa);

    // 5-6.  Whatever the outcome, execve_runproc has released p_reflock
    // and, when it took it itself, exec_lock.
    bool ran = false;
    if (error == 0) {
        ran = true;
        error = execve_runproc(l, &spd->spd_exec, parent_waits, true);
        if (error == EJUSTRETURN) error = 0;
    }
    if (error == 0) {
        if (parent_waits) spawn_wake_parent(spd, 0);
        spawn_exec_data_release(spd);
        cpu_spawn_return(l);
        return;
    }

    // 7.
    if (!ran) {
        rw_exit(&p->p_reflock);
        execve_free_data(&spd->spd_exec);
    }
    if (parent_waits)
        spawn_wake_parent(spd, error);
    else if (!ran)
        rw_exit(&exec_lock);
    spawn_exec_data_release(spd);
    mutex_enter(p->p_lock);
    exit1(l, W_EXITCODE(SPAWN_FAILURE_STATUS, 0));
}

// p_reflock and exec_lock come held from execve_loadvm, whose declaration
// (before struct proc) cannot name them.
int do_posix_spawn(struct lwp* l1, pid_t_k* pid_res, bool* child_ok, const char* path,
                   struct posix_spawn_file_actions* fa, struct posix_spawnattr* sa, char* const* argv,
                   char* const* envp, execve_fetch_element_t fetch) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p1 = l1->l_proc;

    // 1-2.  The hand-shake's mutex is taken only once the child can run
    // (step 9): nothing sleeps holding it, and spd_done keeps a wake-up
    // from being lost.
    auto* spd = static_cast<struct spawn_data*>(kmem_zalloc(sizeof(struct spawn_data), KM_SLEEPOK));
    spd->spd_refcnt = 1;
    cv_init(&spd->spd_cv, "pspawn");
    mutex_init(&spd->spd_mtx, MUTEX_DEFAULT, SPL_NONE);
    int error = execve_loadvm(l1, path, argv, envp, fetch, &spd->spd_exec);
    if (error == EJUSTRETURN) error = 0;
    if (error != 0) {
        spawn_exec_data_release(spd);
        return error;
    }

    // 3.
    const vaddr_t uaddr = uvm_uarea_alloc();
    if (uaddr == 0) {
        execve_free_data(&spd->spd_exec);
        rw_exit(&p1->p_reflock);
        rw_exit(&exec_lock);
        spawn_exec_data_release(spd);
        return ENOMEM;
    }

    // 4.  Process 0's address space until the exec gives it its own.
    struct proc* p2 = proc_alloc();
    const pid_t_k pid = p2->p_pid;
    fork_proc_init(p1, p2, false);
    p2->p_vmspace = proc0.p_vmspace;

    // 5.
    kauth_proc_fork(p1, p2);
    p2->p_raslist = nullptr;
    p2->p_fd = fd_copy();
    p2->p_mqueue_cnt = p1->p_mqueue_cnt;
    p2->p_cwdi = cwdinit();
    fork_lim_inherit(p1, p2);
    p2->p_lflag = 0;
    p2->p_sflag = 0;
    p2->p_slflag = 0;
    p2->p_pptr = p1;
    p2->p_ppid = p1->p_pid;
    p2->p_children = nullptr;
    p2->p_aio = nullptr;
    fork_ktr_inherit(p1, p2);
    p2->p_sigacts = sigactsinit(p1, false);
    mutex_enter(p1->p_lock);
    p2->p_sflag |= p1->p_sflag & PS_INHERIT;
    sched_proc_fork(p1, p2);
    mutex_exit(p1->p_lock);
    // The profiling clock is not started for the child, and the exec
    // would stop it: the flag stays behind.
    p2->p_stflag = p1->p_stflag & ~PST_PROFIL;
    p2->p_stats = pstatscopy(p1->p_stats);
    cpu_proc_fork(p1, p2);

    // 6.
    spd->spd_actions = fa;
    spd->spd_attrs = sa;
    spd->spd_parent = p1;
    struct lwp* l2 = nullptr;
    error = lwp_create(l1, p2, uaddr, 0, nullptr, 0, spawn_return, spd, &l2, l1->l_class);
    if (error != 0) panic("do_posix_spawn: lwp_create %d", error);
    l2->l_ctxlink = nullptr;

    // 7.  The saved ids follow the effective ones.
    if (kauth_cred_geteuid(l2->l_cred) != kauth_cred_getsvuid(l2->l_cred) ||
        kauth_cred_getegid(l2->l_cred) != kauth_cred_getsvgid(l2->l_cred)) {
        kauth_cred_t ocred = l2->l_cred;
        kauth_cred_t ncred = kauth_cred_dup(ocred);
        kauth_cred_setsvuid(ncred, kauth_cred_geteuid(ocred));
        kauth_cred_setsvgid(ncred, kauth_cred_getegid(ocred));
        l2->l_cred = ncred;
        kauth_cred_free(ocred);
    }
    if (l2->l_cred != p2->p_cred) {
        kauth_cred_hold(l2->l_cred);
        mutex_enter(p2->p_lock);
        kauth_cred_t ocred = p2->p_cred;
        p2->p_cred = l2->l_cred;
        mutex_exit(p2->p_lock);
        kauth_cred_free(ocred);
    }

    // 8.  From here the child owns the actions and the attributes.
    *child_ok = true;
    spd->spd_refcnt = 2;

    // 9.
    mutex_enter(&spd->spd_mtx);
    mutex_enter(proc_lock);
    if (p1->p_pgrp != nullptr && p1->p_pgrp->pg_session->s_ttyvp != nullptr && (p1->p_lflag & PL_CONTROLT))
        p2->p_lflag |= PL_CONTROLT;
    if (p1->p_pgrp != nullptr) {
        pgrp_members::insert_after(p1, p2);
        p2->p_pgrp = p1->p_pgrp;
    }
    proc_siblings(p1->p_children).insert_head(p2);
    p2->p_exitsig = SIGCHLD_NUM;
    proc_list(allproc_head).insert_head(p2);
    p2->p_trace_enabled = trace_is_enabled(p2);
    if (p2->p_emul != nullptr && p2->p_emul->e_syscall_intern != nullptr) p2->p_emul->e_syscall_intern(p2);
    mutex_enter(p2->p_lock);
    getmicrotime(&p2->p_stats->p_start);
    lwp_lock(l2);
    p2->p_nrlwps = 1;
    p2->p_stat = SACTIVE;
    l2->l_stat = LSRUN;
    sched_enqueue(l2, false);
    lwp_unlock(l2);
    mutex_exit(p2->p_lock);
    mutex_exit(proc_lock);

    // 10.
    while (!spd->spd_done) cv_wait(&spd->spd_cv, &spd->spd_mtx);
    error = spd->spd_error;
    mutex_exit(&spd->spd_mtx);
    spawn_exec_data_release(spd);
    rw_exit(&p1->p_reflock);
    rw_exit(&exec_lock);
    *pid_res = pid;
    return error;
}

int sys_posix_spawn(struct lwp* l, const struct sys_posix_spawn_args* uap, register_t* retval) {
    retval[1] = 0;
    int error = check_posix_spawn(l);
    if (error != 0) {
        retval[0] = error;
        return 0;
    }
    const uid_t uid = real_uid(l);
    struct posix_spawn_file_actions* fa = nullptr;
    struct posix_spawnattr* sa = nullptr;
    bool child_ok = false;
    pid_t_k pid = 0;

    if (SCARG(uap, file_actions) != nullptr) error = fa_copyin(SCARG(uap, file_actions), &fa);
    if (error == 0 && SCARG(uap, attrp) != nullptr) {
        sa = static_cast<struct posix_spawnattr*>(kmem_alloc(sizeof *sa, KM_SLEEPOK));
        error = copyin(SCARG(uap, attrp), sa, sizeof *sa);
    }
    if (error == 0)
        error = do_posix_spawn(l, &pid, &child_ok, SCARG(uap, path), fa, sa, SCARG(uap, argv), SCARG(uap, envp),
                               execve_fetch_element);
    if (error == 0 && SCARG(uap, pid) != nullptr) error = copyout(&pid, SCARG(uap, pid), sizeof pid);

    // Before the child exists the caller gives everything back.
    if (!child_ok) {
        (void)chgproccnt(uid, -1);
        atomic_dec_uint(&nprocs);
        if (sa != nullptr) kmem_free(sa, sizeof *sa);
        if (fa != nullptr) posix_spawn_fa_free(fa, fa->len);
    }
    retval[0] = error;
    return 0;
}

}  // extern "C"
