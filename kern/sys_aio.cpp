// POSIX asynchronous I/O, the built-in module "aio".  Each process that
// uses it gets, on first use, a record and one worker LWP ("aiowork") of
// its own; requests are copied into jobs, queued, and carried out one at a
// time, in submission order, by that worker through the file's read and
// write slots or a vnode sync.  Results go back into the user's control
// block.
//
// Locks: the process's aio_mtx guards its queue, curjob, jobs_count and
// the reference counts of lists with jobs of it; aio_jobs_count is atomic.
// No lock is held across I/O, a copy to or from user space, or while a
// completion signal is posted (proc_lock).

#include "sys/aio.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "kern/sys_aio_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_aio.h"
#include "sys/syscallvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"

extern "C" {
volatile unsigned int aio_jobs_count;
int aio_max = 8192;
int aio_listio_max = 512;
}

namespace {

using job_queue = itailq<&aio_job::list>;
job_queue queue_of(struct aioproc* aio) { return job_queue(aio->jobs_queue); }

struct pool aio_job_pool;
struct pool aio_lio_pool;
void* aio_ehook;
void* aio_exechook;
struct sysctllog* aio_clog;

constexpr int kPosixAioVersion = 200112;
constexpr int kWorkerPriority = 63;
constexpr int kSigevNotifyMax = 3;
constexpr int kSigMax = 64;

bool sigevent_valid(const struct sigevent& sig) {
    return sig.sigev_signo >= 0 && sig.sigev_signo < kSigMax && sig.sigev_notify >= 0 &&
           sig.sigev_notify <= kSigevNotifyMax;
}

struct aioproc* aio_of(struct proc* p) { return static_cast<struct aioproc*>(p->p_aio); }

// The completion signal sig describes, if any.  Takes proc_lock.
void aio_sendsig(struct proc* p, const struct sigevent* sig) {
    if (sig->sigev_notify == SIGEV_NONE || sig->sigev_signo == 0) return;
    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof(ksi));
    ksi.ksi_signo = sig->sigev_signo;
    ksi.ksi_code = SI_ASYNCIO;
    ksi.ksi_value = sig->sigev_value;
    mutex_enter(proc_lock);
    kpsignal(p, &ksi, nullptr);
    mutex_exit(proc_lock);
}

void lio_free(struct lio_req* lio) { pool_put(&aio_lio_pool, lio); }
void job_free(struct aio_job* job) { pool_put(&aio_job_pool, job); }

// aio_mtx held: whether the job with this identity is queued or running.
bool job_pending(struct aioproc* aio, const void* uptr) {
    if (aio->curjob != nullptr && aio->curjob->aiocb_uptr == uptr) return true;
    for (struct aio_job* j : queue_of(aio))
        if (j->aiocb_uptr == uptr) return true;
    return false;
}

// Carries out one job without aio_mtx; the error number for _errno.
int aio_process(struct aio_job* job) {
    struct aiocb* cb = &job->aiocbp;
    const int op = job->aio_op;
    int error = 0;
    if ((op & (AIOOP_READ | AIOOP_WRITE)) != 0) {
        const bool reading = (op & AIOOP_READ) != 0;
        if (cb->aio_nbytes > AIO_NBYTES_MAX) {
            error = EINVAL;
        } else if (struct file* fp = fd_getfile(static_cast<unsigned>(cb->aio_fildes)); fp == nullptr) {
            error = EBADF;
        } else {
            if ((fp->f_flag & (reading ? FREAD : FWRITE)) == 0) {
                error = EBADF;
            } else if (fp->f_type == FTYPE_VNODE &&
                       (error = VOP_SEEK(static_cast<struct vnode*>(fp->f_vnode), fp->f_offset, cb->aio_offset,
                                         fp->f_cred)) != 0) {
                // A vnode is read and written at the job's offset only where
                // a positioned call could be: a negative one would pass the
                // write slot's size check as a huge offset, and the process
                // would get the file-size signal.
            } else {
                struct iovec iov = {const_cast<void*>(cb->aio_buf), cb->aio_nbytes};
                struct uio auio;
                memset(&auio, 0, sizeof(auio));
                auio.uio_iov = &iov;
                auio.uio_iovcnt = 1;
                auio.uio_offset = cb->aio_offset;
                auio.uio_resid = cb->aio_nbytes;
                auio.uio_rw = reading ? UIO_READ : UIO_WRITE;
                auio.uio_vmspace = curlwp->l_proc->p_vmspace;
                // The job's own offset, not the file's position: requests
                // at different places may be queued on one descriptor.
                off_t offset = cb->aio_offset;
                const size_t count = cb->aio_nbytes;
                error = reading ? (*fp->f_ops->fo_read)(fp, &offset, &auio, fp->f_cred, FILEIO_ADVANCE_OFFSET)
                                : (*fp->f_ops->fo_write)(fp, &offset, &auio, fp->f_cred, FILEIO_ADVANCE_OFFSET);
                cb->aio_nbytes = count - auio.uio_resid;
            }
            fd_putfile(static_cast<unsigned>(cb->aio_fildes));
        }
        cb->_retval = error != 0 ? -1 : static_cast<long>(cb->aio_nbytes);
    } else if ((op & (AIOOP_SYNC | AIOOP_DSYNC)) != 0) {
        struct file* fp = nullptr;
        error = fd_getvnode(static_cast<unsigned>(cb->aio_fildes), &fp);
        if (error == 0) {
            if ((fp->f_flag & FWRITE) == 0) {
                error = EBADF;
            } else {
                struct vnode* vp = static_cast<struct vnode*>(fp->f_vnode);
                (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
                const int flags = (op & AIOOP_DSYNC) != 0 ? FSYNC_WAIT | FSYNC_DATAONLY : FSYNC_WAIT;
                error = VOP_FSYNC(vp, fp->f_cred, flags, 0, 0);
                (void)VOP_UNLOCK(vp);
            }
            fd_putfile(static_cast<unsigned>(cb->aio_fildes));
        }
        cb->_retval = error != 0 ? -1 : 0;
    } else {
        panic("aio_process: invalid operation code\n");
    }
    return error;
}

// The worker: runs for the rest of the process's life.
void aio_worker(void* arg) {
    auto* aio = static_cast<struct aioproc*>(arg);
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    // Completion signals are the submitters', never the worker's.
    mutex_enter(p->p_lock);
    for (uint32_t& w : l->l_sigmask) w = ~0u;
    mutex_exit(p->p_lock);
    for (;;) {
        mutex_enter(&aio->aio_mtx);
        while (queue_of(aio).empty()) {
            (void)cv_wait_sig(&aio->aio_worker_cv, &aio->aio_mtx);
            // Exit, exec and suspension take the LWP here.  A suspension
            // request wakes the sleep without failing it, so the flags are
            // what counts, not the wait's result.
            if ((l->l_flag & LW_USERRET) != 0) {
                mutex_exit(&aio->aio_mtx);
                lwp_userret(l);
                mutex_enter(&aio->aio_mtx);
            }
        }
        struct aio_job* job = queue_of(aio).remove_head();
        aio->curjob = job;
        atomic_dec_uint(&aio_jobs_count);
        aio->jobs_count--;
        mutex_exit(&aio->aio_mtx);

        const int error = aio_process(job);
        job->aiocbp._state = AIOJOB_DONE;
        job->aiocbp._errno = error;
        // A fault loses only this status update.
        (void)copyout(&job->aiocbp, job->aiocb_uptr, sizeof(job->aiocbp));

        struct lio_req* lio = job->lio;
        bool lio_done = false;
        mutex_enter(&aio->aio_mtx);
        aio->curjob = nullptr;
        if (lio != nullptr) lio_done = --lio->refcnt == 0;
        cv_broadcast(&aio->done_cv);
        mutex_exit(&aio->aio_mtx);

        aio_sendsig(p, &job->aiocbp.aio_sigevent);
        if (lio_done) {
            aio_sendsig(p, &lio->sig);
            lio_free(lio);
        }
        job_free(job);
        // Exit and suspension need not wait for the rest of the queue.
        if ((l->l_flag & LW_USERRET) != 0) lwp_userret(l);
    }
}

// The exit and exec hooks: the worker is gone by now (exit and exec end
// every other LWP first), so nothing else touches the record.  After an
// exec the next request makes a new worker.
void aio_exit_hook(struct proc* p, void*) {
    if (p->p_aio != nullptr) aio_exit(p, p->p_aio);
}

// Queue checks of a request made before anything is written back, so a
// refused one leaves the user's block as it was.  aio_mtx held; reserves a
// slot in both counts on success.
int reserve_slot(struct aioproc* aio, const void* uptr) {
    if (job_pending(aio, uptr)) return EINVAL;
    const unsigned int n = atomic_inc_uint_nv(&aio_jobs_count);
    if (n > static_cast<unsigned int>(aio_max) || aio->jobs_count >= static_cast<unsigned int>(aio_listio_max)) {
        atomic_dec_uint(&aio_jobs_count);
        return EAGAIN;
    }
    aio->jobs_count++;
    return 0;
}

void release_slot(struct aioproc* aio) {
    atomic_dec_uint(&aio_jobs_count);
    aio->jobs_count--;
}

int timespec_in(const struct timespec* uts, struct timespec* ts) {
    return copyin(uts, ts, sizeof(*ts));
}

// Settings: a new aio_max must stay >= 1 and >= aio_listio_max; a new
// aio_listio_max >= 1 and <= aio_max, and within AIO_LISTIO_CEILING, which
// bounds what a list or wait call allocates.  A refused value leaves the
// old one.
int sysctl_aio_setting(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                       size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode,
                       int* target, bool is_max) {
    int value = *target;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &value;
    const int error = sysctl_lookup(name, namelen, oldp, oldlenp, newp, newlen, oname, l, &node);
    if (error != 0 || newp == nullptr) return error;
    if (!(is_max ? aio_settings_valid(value, aio_listio_max) : aio_settings_valid(aio_max, value))) return EINVAL;
    *target = value;
    return 0;
}

int sysctl_aio_max(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                   const int* oname, struct lwp* l, const struct sysctlnode* rnode) {
    return sysctl_aio_setting(name, namelen, oldp, oldlenp, newp, newlen, oname, l, rnode, &aio_max, true);
}

int sysctl_aio_listio_max(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                          size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode) {
    return sysctl_aio_setting(name, namelen, oldp, oldlenp, newp, newlen, oname, l, rnode, &aio_listio_max,
                              false);
}

template <class A>
int call_of(struct lwp* l, const void* v, register_t* rv, int (*fn)(struct lwp*, const A*, register_t*)) {
    return fn(l, static_cast<const A*>(v), rv);
}

#define AIO_ENTRY(code, fn, args)                                                                 \
    {code, 0, [](struct lwp* l, const void* v, register_t* rv) { return call_of<args>(l, v, rv, fn); }}

const struct syscall_package aio_syscalls[] = {
    AIO_ENTRY(SYS_aio_cancel, sys_aio_cancel, sys_aio_cancel_args),
    AIO_ENTRY(SYS_aio_error, sys_aio_error, sys_aio_error_args),
    AIO_ENTRY(SYS_aio_fsync, sys_aio_fsync, sys_aio_fsync_args),
    AIO_ENTRY(SYS_aio_read, sys_aio_read, sys_aio_read_args),
    AIO_ENTRY(SYS_aio_return, sys_aio_return, sys_aio_return_args),
    AIO_ENTRY(SYS_aio_write, sys_aio_write, sys_aio_write_args),
    AIO_ENTRY(SYS_lio_listio, sys_lio_listio, sys_lio_listio_args),
    AIO_ENTRY(SYS___aio_suspend50, sys___aio_suspend50, sys___aio_suspend50_args),
    {0, 0, nullptr},
};
static_assert(SYS_aio_cancel == 399 && SYS_aio_error == 400 && SYS_aio_fsync == 401 && SYS_aio_read == 402 &&
              SYS_aio_return == 403 && SYS_aio_write == 405 && SYS_lio_listio == 406 &&
              SYS___aio_suspend50 == 438);

// proc_lock held: a process (markers aside) that still has the facility.
bool any_process_uses_aio() {
    for (struct proc* const* list : proclists) {
        if (list == nullptr) break;
        for (struct proc* p = *list; p != nullptr; p = p->p_list.le_next)
            if ((p->p_flag & PK_MARKER) == 0 && p->p_aio != nullptr) return true;
    }
    return false;
}

void aio_teardown() {
    if (aio_clog != nullptr) sysctl_teardown(&aio_clog);
    aio_clog = nullptr;
    if (aio_exechook != nullptr) exechook_disestablish(aio_exechook);
    aio_exechook = nullptr;
    if (aio_ehook != nullptr) exithook_disestablish(aio_ehook);
    aio_ehook = nullptr;
    pool_destroy(&aio_lio_pool);
    pool_destroy(&aio_job_pool);
}

int aio_init() {
    pool_init(&aio_job_pool, sizeof(struct aio_job), 0, 0, 0, "aio_jobs_pool", nullptr, SPL_NONE);
    pool_init(&aio_lio_pool, sizeof(struct lio_req), 0, 0, 0, "aio_lio_pool", nullptr, SPL_NONE);
    aio_ehook = exithook_establish(aio_exit_hook, nullptr);
    aio_exechook = exechook_establish(aio_exit_hook, nullptr);
    int error = (aio_ehook == nullptr || aio_exechook == nullptr) ? ENOMEM : 0;
    if (error == 0)
        error = sysctl_createv(&aio_clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT,
                               "posix_aio",
                               "Version of IEEE Std 1003.1 and its Asynchronous I/O option to which the system "
                               "attempts to conform",
                               nullptr, kPosixAioVersion, nullptr, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (error == 0)
        error = sysctl_createv(&aio_clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                               "aio_listio_max",
                               "Maximum number of asynchronous I/O operations in a single list I/O call",
                               sysctl_aio_listio_max, 0, &aio_listio_max, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (error == 0)
        error = sysctl_createv(&aio_clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                               "aio_max", "Maximum number of asynchronous I/O operations", sysctl_aio_max, 0,
                               &aio_max, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (error == 0) error = syscall_establish(nullptr, aio_syscalls);
    if (error != 0) aio_teardown();
    return error;
}

int aio_fini() {
    if (const int error = syscall_disestablish(nullptr, aio_syscalls); error != 0) return error;
    mutex_enter(proc_lock);
    const bool busy = any_process_uses_aio();
    mutex_exit(proc_lock);
    if (busy) {
        // The slots were ours a moment ago, so they are free again.
        (void)syscall_establish(nullptr, aio_syscalls);
        return EBUSY;
    }
    aio_teardown();
    return 0;
}

void print_job(void (*pr)(const char*, ...), const struct aio_job* job) {
    const struct aiocb& cb = job->aiocbp;
    pr(" opcode = %d, errno = %d, state = %d, aiocb_ptr = %p\n", job->aio_op, cb._errno, cb._state,
       job->aiocb_uptr);
    pr("   fd = %d, offset = %u, buf = %p, nbytes = %u\n", cb.aio_fildes, static_cast<unsigned>(cb.aio_offset),
       cb.aio_buf, static_cast<unsigned>(cb.aio_nbytes));
}

}  // namespace

extern "C" {

struct aioproc* aioproc_alloc(void) {
    auto* aio = static_cast<struct aioproc*>(kmem_zalloc(sizeof(struct aioproc), KM_SLEEPOK));
    if (aio == nullptr) return nullptr;
    mutex_init(&aio->aio_mtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&aio->aio_worker_cv, "aiowork");
    cv_init(&aio->done_cv, "aiodone");
    queue_of(aio).init();
    return aio;
}

void aioproc_free(struct aioproc* aio) {
    while (struct aio_job* job = queue_of(aio).remove_head()) {
        atomic_dec_uint(&aio_jobs_count);
        // A list that loses its last job here has no submitter left either.
        if (job->lio != nullptr && --job->lio->refcnt == 0) lio_free(job->lio);
        job_free(job);
    }
    cv_destroy(&aio->done_cv);
    cv_destroy(&aio->aio_worker_cv);
    mutex_destroy(&aio->aio_mtx);
    kmem_free(aio, sizeof(*aio));
}

bool aio_settings_valid(int max, int listio_max) {
    return max >= 1 && listio_max >= 1 && listio_max <= max && listio_max <= AIO_LISTIO_CEILING;
}

int aio_timeout_ticks(const struct timespec* ts, int hz_) {
    // Seconds from user space, bounded before they are scaled.
    constexpr int64_t kSecondsBound = INT32_MAX;
    if (ts->tv_sec > kSecondsBound) return INT32_MAX;
    if (ts->tv_sec < -kSecondsBound) return -1;
    const int64_t ms = static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
    int64_t ticks = ms < 131072 ? ms * hz_ / 1000 : ms / 1000 * hz_;
    if (ticks > INT32_MAX) ticks = INT32_MAX;
    if (ticks == 0 && (ts->tv_sec != 0 || ts->tv_nsec != 0)) ticks = 1;
    return static_cast<int>(ticks);
}

int aio_procinit(struct proc* p) {
    struct aioproc* aio = aioproc_alloc();
    if (aio == nullptr) return EAGAIN;
    const vaddr_t uaddr = uvm_uarea_alloc();
    if (uaddr == 0) {
        aioproc_free(aio);
        return EAGAIN;
    }
    struct lwp* l = curlwp;
    struct lwp* worker = nullptr;
    const int error = lwp_create(l, p, uaddr, LWP_DETACHED, nullptr, 0, aio_worker, aio, &worker, l->l_class);
    if (error != 0) {
        uvm_uarea_free(uaddr);
        aioproc_free(aio);
        return error;
    }
    if (worker->l_name == nullptr) {
        worker->l_name = static_cast<char*>(kmem_alloc(MAXCOMLEN, KM_NONBLOCK));
        if (worker->l_name != nullptr) strlcpy(worker->l_name, "aiowork", MAXCOMLEN);
    }
    aio->aio_worker = worker;
    mutex_enter(p->p_lock);
    if (p->p_aio == nullptr) {
        p->p_aio = aio;
        worker->l_prflag |= LPR_KWORKER;
        lwp_lock(worker);
        worker->l_priority = kWorkerPriority;
        // lwp_create counted it as running.  A process on its way out or
        // being suspended or stopped must find the worker where it looks
        // for its other LWPs, or it would wait for this one forever.
        if ((l->l_flag & (LW_WREBOOT | LW_WSUSPEND | LW_WEXIT)) != 0) {
            p->p_nrlwps--;
            worker->l_stat = LSSUSPENDED;
            lwp_unlock_to(worker, worker->l_cpu->ci_schedstate.spc_lwplock);
        } else if (p->p_stat == SSTOP || (p->p_sflag & PS_STOPPING) != 0) {
            p->p_nrlwps--;
            worker->l_stat = LSSTOP;
            lwp_unlock_to(worker, worker->l_cpu->ci_schedstate.spc_lwplock);
        } else {
            worker->l_stat = LSRUN;
            sched_enqueue(worker, false);
            lwp_unlock(worker);
        }
        mutex_exit(p->p_lock);
        return 0;
    }
    // Another thread of the process won: its record and worker stay.
    mutex_exit(p->p_lock);
    lwp_exit(worker);
    aioproc_free(aio);
    return 0;
}

int aio_enqueue_job(int op, void* aiocbp, struct lio_req* lio) {
    struct proc* p = curlwp->l_proc;
    if (aio_jobs_count + 1 > static_cast<unsigned int>(aio_max)) return EAGAIN;
    struct aiocb cb;
    if (const int error = copyin(aiocbp, &cb, sizeof(cb)); error != 0) return error;
    if (!sigevent_valid(cb.aio_sigevent)) return EINVAL;
    if (op == 0) {
        switch (cb.aio_lio_opcode) {
        case LIO_READ:
            op = AIOOP_READ;
            break;
        case LIO_WRITE:
            op = AIOOP_WRITE;
            break;
        case LIO_NOP:
            return 0;
        default:
            return EINVAL;
        }
    }
    if ((op & (AIOOP_SYNC | AIOOP_DSYNC)) == 0 && (cb.aio_buf == nullptr || cb.aio_nbytes > AIO_NBYTES_MAX))
        return EINVAL;
    // The worker comes with the first request that gets this far, list
    // or not: a call refused earlier leaves the process as it was.
    if (p->p_aio == nullptr && aio_procinit(p) != 0) return EAGAIN;
    struct aioproc* aio = aio_of(p);
    if (aio == nullptr) return EAGAIN;

    auto* job = static_cast<struct aio_job*>(pool_get(&aio_job_pool, PR_SLEEPOK));
    memset(job, 0, sizeof(*job));
    {
        mutex_guard g(&aio->aio_mtx);
        if (const int error = reserve_slot(aio, aiocbp); error != 0) {
            job_free(job);
            return error;
        }
    }
    cb._state = AIOJOB_INPROGRESS;
    cb._errno = EINPROGRESS;
    cb._retval = -1;
    if (const int error = copyout(&cb, aiocbp, sizeof(cb)); error != 0) {
        mutex_guard g(&aio->aio_mtx);
        release_slot(aio);
        job_free(job);
        return error;
    }
    job->aiocbp = cb;
    job->aiocb_uptr = aiocbp;
    job->lio = lio;
    job->aio_op = op;

    mutex_guard g(&aio->aio_mtx);
    queue_of(aio).insert_tail(job);
    if (lio != nullptr) lio->refcnt++;
    cv_signal(&aio->aio_worker_cv);
    return 0;
}

void aio_exit(struct proc* p, void* arg) {
    auto* aio = static_cast<struct aioproc*>(arg);
    p->p_aio = nullptr;
    aioproc_free(aio);
}

int sys_aio_read(struct lwp*, const struct sys_aio_read_args* uap, register_t*) {
    return aio_enqueue_job(AIOOP_READ, SCARG(uap, aiocbp), nullptr);
}

int sys_aio_write(struct lwp*, const struct sys_aio_write_args* uap, register_t*) {
    return aio_enqueue_job(AIOOP_WRITE, SCARG(uap, aiocbp), nullptr);
}

int sys_aio_fsync(struct lwp*, const struct sys_aio_fsync_args* uap, register_t*) {
    const int op = SCARG(uap, op);
    if (op == O_SYNC) return aio_enqueue_job(AIOOP_SYNC, SCARG(uap, aiocbp), nullptr);
    if (op == O_DSYNC) return aio_enqueue_job(AIOOP_DSYNC, SCARG(uap, aiocbp), nullptr);
    return EINVAL;
}

int sys_lio_listio(struct lwp* l, const struct sys_lio_listio_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    const int mode = SCARG(uap, mode);
    const int nent = SCARG(uap, nent);
    if (nent < 1 || nent > aio_listio_max) return EINVAL;
    if (aio_jobs_count + static_cast<unsigned int>(nent) > static_cast<unsigned int>(aio_max)) return EAGAIN;

    auto* lio = static_cast<struct lio_req*>(pool_get(&aio_lio_pool, PR_SLEEPOK));
    lio->refcnt = 1;
    memset(&lio->sig, 0, sizeof(lio->sig));
    if (mode == LIO_NOWAIT) {
        if (SCARG(uap, sig) != nullptr) {
            int error = copyin(SCARG(uap, sig), &lio->sig, sizeof(lio->sig));
            if (error == 0 && !sigevent_valid(lio->sig)) error = EINVAL;
            if (error != 0) {
                lio_free(lio);
                return error;
            }
        }
    } else if (mode != LIO_WAIT) {
        lio_free(lio);
        return EINVAL;
    }

    const size_t size = static_cast<size_t>(nent) * sizeof(struct aiocb*);
    auto* list = static_cast<struct aiocb**>(kmem_alloc(size, KM_SLEEPOK));
    int error = copyin(SCARG(uap, list), list, size);
    if (error == 0) {
        int failures = 0;
        // Null entries are skipped, as the standard lets a list have them.
        for (int i = 0; i < nent; i++)
            if (list[i] != nullptr && aio_enqueue_job(0, list[i], lio) != 0) failures++;
        if (failures != 0) {
            error = EIO;
        } else if (mode == LIO_WAIT && aio_of(p) != nullptr) {
            struct aioproc* aio = aio_of(p);
            mutex_guard g(&aio->aio_mtx);
            while (lio->refcnt > 1 && error == 0)
                if (cv_wait_sig(&aio->done_cv, &aio->aio_mtx) != 0) error = EINTR;
        }
    }
    // Without the per-process record no job was queued, so nothing else
    // holds the list.
    bool done;
    if (struct aioproc* aio = aio_of(p); aio != nullptr) {
        mutex_guard g(&aio->aio_mtx);
        done = --lio->refcnt == 0;
    } else {
        done = --lio->refcnt == 0;
    }
    if (done) {
        aio_sendsig(p, &lio->sig);
        lio_free(lio);
    }
    kmem_free(list, size);
    return error;
}

int sys_aio_error(struct lwp* l, const struct sys_aio_error_args* uap, register_t* retval) {
    if (l->l_proc->p_aio == nullptr) return EINVAL;
    struct aiocb cb;
    if (const int error = copyin(SCARG(uap, aiocbp), &cb, sizeof(cb)); error != 0) return error;
    if (cb._state == AIOJOB_NONE) return EINVAL;
    retval[0] = cb._errno;
    return 0;
}

// A second collection of the same result is refused (EINVAL): the first
// one returns the block to AIOJOB_NONE.
int sys_aio_return(struct lwp* l, const struct sys_aio_return_args* uap, register_t* retval) {
    if (l->l_proc->p_aio == nullptr) return EINVAL;
    struct aiocb cb;
    if (const int error = copyin(SCARG(uap, aiocbp), &cb, sizeof(cb)); error != 0) return error;
    if (cb._errno == EINPROGRESS || cb._state != AIOJOB_DONE) return EINVAL;
    retval[0] = static_cast<register_t>(cb._retval);
    cb._retval = -1;
    cb._state = AIOJOB_NONE;
    cb._errno = 0;
    return copyout(&cb, SCARG(uap, aiocbp), sizeof(cb));
}

int aio_suspend1(struct lwp* l, struct aiocb** aiocbp_list, int nent, struct timespec* ts) {
    auto* aio = aio_of(l->l_proc);
    if (aio == nullptr) return EAGAIN;
    // A wait that must not wait still reports a job already done: the
    // list is looked at before the time-out is.
    int timo = 0;
    const bool no_wait = ts != nullptr && (timo = aio_timeout_ticks(ts, hz)) <= 0;
    mutex_enter(&aio->aio_mtx);
    for (;;) {
        for (int i = 0; i < nent; i++) {
            struct aiocb* uptr = aiocbp_list[i];
            if (uptr == nullptr || job_pending(aio, uptr)) continue;
            mutex_exit(&aio->aio_mtx);
            struct aiocb cb;
            if (const int error = copyin(uptr, &cb, sizeof(cb)); error != 0) return error;
            if (cb._state == AIOJOB_DONE) return 0;
            mutex_enter(&aio->aio_mtx);
        }
        if (no_wait) {
            mutex_exit(&aio->aio_mtx);
            return EAGAIN;
        }
        // With no time-out given the wait has no limit (timo 0).
        if (const int error = cv_timedwait_sig(&aio->done_cv, &aio->aio_mtx, timo); error != 0) {
            mutex_exit(&aio->aio_mtx);
            return error == EWOULDBLOCK ? EAGAIN : error;
        }
    }
}

// nent < 1 is EAGAIN, not EINVAL: programs written for this system test
// for it.
int sys___aio_suspend50(struct lwp* l, const struct sys___aio_suspend50_args* uap, register_t*) {
    const int nent = SCARG(uap, nent);
    if (nent < 1 || nent > aio_listio_max) return EAGAIN;
    struct timespec ts;
    if (SCARG(uap, timeout) != nullptr)
        if (const int error = timespec_in(SCARG(uap, timeout), &ts); error != 0) return error;
    const size_t size = static_cast<size_t>(nent) * sizeof(struct aiocb*);
    auto* list = static_cast<struct aiocb**>(kmem_alloc(size, KM_SLEEPOK));
    int error = copyin(SCARG(uap, list), list, size);
    if (error == 0) error = aio_suspend1(l, list, nent, SCARG(uap, timeout) != nullptr ? &ts : nullptr);
    kmem_free(list, size);
    return error;
}

int sys_aio_cancel(struct lwp* l, const struct sys_aio_cancel_args* uap, register_t* retval) {
    struct proc* p = l->l_proc;
    const int fd = SCARG(uap, fildes);
    void* const uptr = SCARG(uap, aiocbp);
    if (fd < 0 || fd_getfile(static_cast<unsigned>(fd)) == nullptr) return EBADF;
    fd_putfile(static_cast<unsigned>(fd));
    auto* aio = aio_of(p);
    if (aio == nullptr) {
        retval[0] = AIO_NOTCANCELED;
        return 0;
    }

    struct {
        struct aio_job* tqh_first;
        struct aio_job** tqh_last;
    } cancelled = {nullptr, &cancelled.tqh_first};
    job_queue gone(cancelled);
    int result = 0;
    bool cancelled_any = false;
    mutex_enter(&aio->aio_mtx);
    for (struct aio_job* job : queue_of(aio).safe()) {
        if (uptr != nullptr) {
            if (job->aiocb_uptr != uptr) continue;
            if (job->aiocbp.aio_fildes != fd) {
                mutex_exit(&aio->aio_mtx);
                return EBADF;
            }
        } else if (job->aiocbp.aio_fildes != fd) {
            continue;
        }
        queue_of(aio).remove(job);
        gone.insert_tail(job);
        release_slot(aio);
        // The job keeps its list only when it held the last reference.
        if (job->lio != nullptr && --job->lio->refcnt != 0) job->lio = nullptr;
        result = AIO_CANCELED;
        cancelled_any = true;
    }
    if (struct aio_job* cur = aio->curjob; cur != nullptr)
        if (uptr != nullptr ? cur->aiocb_uptr == uptr : cur->aiocbp.aio_fildes == fd) result = AIO_NOTCANCELED;
    mutex_exit(&aio->aio_mtx);

    int faults = 0;
    while (struct aio_job* job = gone.remove_head()) {
        job->aiocbp._errno = ECANCELED;
        job->aiocbp._state = AIOJOB_DONE;
        if (copyout(&job->aiocbp, job->aiocb_uptr, sizeof(job->aiocbp)) != 0) faults++;
        aio_sendsig(p, &job->aiocbp.aio_sigevent);
        if (job->lio != nullptr) {
            aio_sendsig(p, &job->lio->sig);
            lio_free(job->lio);
        }
        job_free(job);
    }
    // Cancelled blocks are complete now: aio_suspend and lio_listio
    // waiters look at them again (a list may have lost its last job).
    if (cancelled_any) {
        mutex_enter(&aio->aio_mtx);
        cv_broadcast(&aio->done_cv);
        mutex_exit(&aio->aio_mtx);
    }
    if (faults != 0) return EFAULT;
    retval[0] = result != 0 ? result : AIO_ALLDONE;
    return 0;
}

// Initialising twice would make the pools and nodes again over live ones,
// so a second start is refused; finishing what never started is a no-op.
int aio_modcmd(modcmd_t cmd, void*) {
    static bool started;
    switch (cmd) {
    case MODULE_CMD_INIT: {
        if (started) return EEXIST;
        const int error = aio_init();
        started = error == 0;
        return error;
    }
    case MODULE_CMD_FINI: {
        if (!started) return 0;
        const int error = aio_fini();
        started = error != 0;
        return error;
    }
    default:
        return ENOTTY;
    }
}

void aio_print_jobs(void (*pr)(const char*, ...)) {
    struct lwp* l = curlwp;
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    if (p == nullptr) {
        pr("AIO: We are not in the processes right now.\n");
        return;
    }
    auto* aio = aio_of(p);
    if (aio == nullptr) {
        pr("AIO data is not initialized (PID = %d).\n", p->p_pid);
        return;
    }
    pr("AIO: PID = %d\n", p->p_pid);
    pr("AIO: Global count of the jobs = %u\n", aio_jobs_count);
    pr("AIO: Count of the jobs = %u\n", aio->jobs_count);
    if (aio->curjob != nullptr) {
        pr("\nAIO current job:\n");
        print_job(pr, aio->curjob);
    }
    pr("\nAIO queue:\n");
    for (const struct aio_job* job : queue_of(aio)) print_job(pr, job);
}

}  // extern "C"

extern const modinfo_t modinfo_aio = {MODULE_API_VERSION, MODULE_CLASS_MISC, aio_modcmd, "aio", nullptr};
