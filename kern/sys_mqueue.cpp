// POSIX message queues: named kernel queues opened as descriptors, their
// messages ordered by priority and FIFO within one.
//
// Lock order: mqlist_lock, then a queue's mqo_lock.  Message data is
// copied with no lock held: before queueing on send, after dequeueing on
// receive.

#include "sys/mqueue.h"

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_mqueue.h"
#include "sys/syscallvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vattr.h"

extern "C" {
// Upper bound on a process's p_mqueue_cnt when sys_mq_open creates a queue. It is a sysctl
// setting, so code that reads it twice may see two different values.
unsigned int mq_open_max = 512;
// Exclusive limit: the send calls refuse a priority equal to it, so 32 admits 0 to 31. Raising it
// above MQ_PQSIZE brings the sorted overflow queue of mq_send1 into use.
unsigned int mq_prio_max = 32;
// Bounds both the mq_msgsize a new queue may ask for and, with the header counted in, the size of
// a single send. Lowering it therefore also affects sends on queues that already exist.
unsigned int mq_max_msgsize = 16384;
unsigned int mq_def_maxmsg = 32;
unsigned int mq_max_maxmsg = 512;

// Queues that still have a name, including those nobody has open. Guarded by mqlist_lock, as is
// mqueue_unlinked; a queue is on one of the two from its creation until it is about to be
// destroyed.
struct mqueue_list mqueue_head;
kmutex_t mqlist_lock;
}

namespace {

// Serves messages whose header and data together fit in MQ_MSG_CACHESIZE; larger ones come from
// kmem. Nothing in the message records which, so the size decides again at free time.
pool_cache_t mqmsg_cache;
struct sysctllog* mqsysctl_log;
kauth_listener_t mq_listener;
void* mq_exithook;
// Unlinked queues that are still open: kept reachable so that a process
// leaving drops its notification registration on them too.
struct mqueue_list mqueue_unlinked;

using mq_list = ilist<&mqueue::mqo_link>;
using msg_queue = itailq<&mq_message::mm_queue>;

// A message of this many bytes in all comes from the cache.
size_t mqmsg_allocsize(size_t len) { return offsetof(struct mq_message, mm_data) + len; }

// The size must be the total that was used to allocate, header included, because it picks the
// allocator to return the memory to. Passing mm_len alone could hand a kmem block to the cache.
void mqueue_freemsg(struct mq_message* msg, size_t size) {
    if (size <= MQ_MSG_CACHESIZE)
        pool_cache_put(mqmsg_cache, msg);
    else
        kmem_free(msg, size);
}

// The caller must hold no lock of the queue and must have made it unreachable: on neither list and
// with no references. Messages still queued are freed here, along with the name the queue owns.
void mqueue_destroy(struct mqueue* mq) {
    for (struct mq_msgqueue& q : mq->mqo_queues) {
        msg_queue mq_q(q);
        while (struct mq_message* msg = mq_q.first()) {
            mq_q.remove(msg);
            mqueue_freemsg(msg, mqmsg_allocsize(msg->mm_len));
        }
    }
    if (mq->mqo_name != nullptr) kmem_free(mq->mqo_name, MQ_NAMELEN);
    seldestroy(&mq->mqo_readsel);
    seldestroy(&mq->mqo_writesel);
    cv_destroy(&mq->mqo_havemsg_cv);
    cv_destroy(&mq->mqo_havespace_cv);
    mutex_destroy(&mq->mqo_lock);
    kmem_free(mq, sizeof *mq);
}

// The calling process's queue descriptors; never below zero, since a
// descriptor inherited through a shared file is closed by one process only.
void mq_count_down(struct proc* p) {
    // The swap succeeds only if the count is still n; if another LWP changed it in between, the
    // loop reads it afresh. Testing for zero in the same round keeps the unsigned count from
    // wrapping to its maximum.
    for (;;) {
        const uint32_t n = p->p_mqueue_cnt;
        if (n == 0 || atomic_cas_32(&p->p_mqueue_cnt, n, n - 1) == n) return;
    }
}

// On success the caller holds two things and must give back both: mqo_lock, and the hold on the
// descriptor, released with fd_putfile(mqd). On EBADF neither is held. An fflag of 0 accepts a
// descriptor whatever its access mode; FREAD or FWRITE demands that the file was opened for it.
int mqueue_get_file(int mqd, int fflag, struct mqueue** mqret, struct file** fpret)
    TRY_ACQUIRE(0, (*mqret)->mqo_lock) {
    if (mqd < 0) return EBADF;
    struct file* fp = fd_getfile(static_cast<unsigned>(mqd));
    if (fp == nullptr) return EBADF;
    // The type test must come before f_object is used, since for another kind of file that pointer
    // is not a queue.
    if (fp->f_filetype != FTYPE_MQUEUE || (fflag != 0 && (fp->f_openflags & static_cast<unsigned>(fflag)) == 0)) {
        fd_putfile(static_cast<unsigned>(mqd));
        return EBADF;
    }
    struct mqueue* mq = static_cast<struct mqueue*>(fp->f_object);
    mutex_enter(&mq->mqo_lock);
    *mqret = mq;
    if (fpret != nullptr) *fpret = fp;
    return 0;
}

// Non-blocking is the queue's setting, shared by all its descriptors
// (mq_setattr changes it for every one).
bool mq_nonblocking(const struct mqueue* mq) REQUIRES(mq->mqo_lock) { return (mq->mqo_attr.mq_flags & O_NONBLOCK) != 0; }

// The state is tested and the poller recorded under one hold of mqo_lock. Send and receive call
// selnotify under the same lock, so a change cannot slip in between the test and selrecord and
// leave the poller asleep.
int mq_poll_fop(struct file* fp, int events) {
    struct mqueue* mq = static_cast<struct mqueue*>(fp->f_object);
    int revents = 0;
    mutex_enter(&mq->mqo_lock);
    if ((events & (POLLIN | POLLRDNORM)) != 0) {
        if (mq->mqo_attr.mq_curmsgs != 0)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(curlwp, &mq->mqo_readsel);
    }
    if ((events & POLLOUT) != 0) {
        // A queue with mq_maxmsg 32 is writable up to 31 messages; at 32 the poller is recorded
        // until a receive makes room.
        if (mq->mqo_attr.mq_curmsgs < mq->mqo_attr.mq_maxmsg)
            revents |= POLLOUT;
        else
            selrecord(curlwp, &mq->mqo_writesel);
    }
    mutex_exit(&mq->mqo_lock);
    return revents;
}

int mq_stat_fop(struct file* fp, struct stat* st) {
    struct mqueue* mq = static_cast<struct mqueue*>(fp->f_object);
    libkern::memset(st, 0, sizeof *st);
    mutex_enter(&mq->mqo_lock);
    st->st_mode = mq->mqo_mode;
    st->st_atimespec = mq->mqo_atime;
    st->st_mtimespec = mq->mqo_mtime;
    st->st_ctimespec = st->st_birthtimespec = mq->mqo_btime;
    mutex_exit(&mq->mqo_lock);
    // Owner and group are taken from the file's credential, whereas the mode and times belong to
    // the queue itself.
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    return 0;
}

// Whether the calling LWP's table holds a descriptor of mq other than
// skip (-1: none), the one going.  Takes the table's lock, so no queue
// lock may be held.
bool mq_open_elsewhere(const struct mqueue* mq, int skip) {
    // The table belongs to the process, so an open of the same queue held elsewhere does not
    // count. Two separate opens of one queue have different files but the same f_object, which is
    // why the object is compared and not the file.
    struct filedesc* const fdp = curlwp->l_fd;
    if (fdp == nullptr) return false;
    bool found = false;
    mutex_enter(&fdp->fd_mutex);
    const struct fdslot_array* const sa = fdp->fd_slots;
    for (unsigned d = 0; d < sa->sa_count && !found; d++) {
        const struct fdfile* const ff = sa->sa_slot[d];
        const struct file* const f = ff != nullptr ? ff->fdf_file : nullptr;
        // With skip at -1 no slot number can match it, so the whole table counts.
        found = static_cast<int>(d) != skip && f != nullptr && f->f_filetype == FTYPE_MQUEUE && f->f_object == mq;
    }
    mutex_exit(&fdp->fd_mutex);
    return found;
}

// The registration of the calling process ends with its last descriptor
// of the queue.
void mq_drop_at_last_close(struct mqueue* mq, int skip) {
    // The queue lock is let go for the table scan, since mq_open_elsewhere takes fd_mutex.
    // Processes without the registration leave early and are spared the scan.
    struct proc* const p = curlwp->l_proc;
    mutex_enter(&mq->mqo_lock);
    const bool mine = mq->mqo_notify_proc == p;
    mutex_exit(&mq->mqo_lock);
    if (!mine || mq_open_elsewhere(mq, skip)) return;
    mutex_enter(&mq->mqo_lock);
    // Ownership is tested again because a send may have consumed the registration during the scan,
    // and another process may have registered since; that one must not be wiped.
    if (mq->mqo_notify_proc == p) mq->mqo_notify_proc = nullptr;
    mutex_exit(&mq->mqo_lock);
}

int mq_close_fop(struct file* fp) {
    struct mqueue* mq = static_cast<struct mqueue*>(fp->f_object);
    struct proc* p = curlwp->l_proc;
    // This has to precede the reference drop below: once the reference is gone, another thread
    // could free the queue. It also takes mqo_lock itself, so it cannot run under the locks taken
    // next.
    mq_drop_at_last_close(mq, -1);
    // The unlinked list changes under mqlist_lock, so the last close of
    // an unlinked queue takes it before its own lock.
    mutex_enter(&mqlist_lock);
    mutex_enter(&mq->mqo_lock);
    if (mq->mqo_refs == 0) panic("mq_close_fop: queue %p without references", mq);
    // Reaching zero references is not enough to destroy a queue. One that still has its name stays
    // on mqueue_head with its messages, ready for a later open, until sys_mq_unlink removes it.
    const bool destroy = --mq->mqo_refs == 0 && (mq->mqo_attr.mq_flags & MQF_UNLINKED) != 0;
    if (destroy) mq_list(mqueue_unlinked).remove(mq);
    mutex_exit(&mq->mqo_lock);
    mutex_exit(&mqlist_lock);
    // With no references left and the queue off its list nobody can reach it, so it can be torn
    // down without locks. mqueue_destroy also destroys mqo_lock, which is why that lock is
    // released first.
    if (destroy) mqueue_destroy(mq);
    mq_count_down(p);
    fp->f_object = nullptr;
    return 0;
}

// Messages move through the mq calls alone; plain read and write go to the fbadop handlers.
const struct fileops mqops = {
    fbadop_read, fbadop_write,  fbadop_ioctl,     fnullop_fcntl,   mq_poll_fop,
    mq_stat_fop, mq_close_fop,  fnullop_kqfilter, fnullop_restart, nullptr,
};

// Lets the owner of a queue unlink it: sys_mq_unlink passes the queue as arg1. For anyone else the
// answer is to defer, not deny, which leaves the decision to the other listeners of the scope.
int mq_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void* arg1, void*, void*) {
    if (action != KAUTH_SYSTEM_MQUEUE) return KAUTH_RESULT_DEFER;
    const struct mqueue* mq = static_cast<const struct mqueue*>(arg1);
    if (mq != nullptr && kauth_cred_geteuid(cred) == mq->mqo_uid) return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// A leaving process must not be signalled later: drop its registrations.
void mq_proc_exit(struct proc* p, void*) {
    mutex_enter(&mqlist_lock);
    // Both lists are needed, as an unlinked queue that another process keeps open may still carry
    // a registration of p. Skipping it would leave mqo_notify_proc pointing at a process that is
    // gone.
    struct mqueue_list* const heads[] = {&mqueue_head, &mqueue_unlinked};
    for (struct mqueue_list* head : heads) {
        for (struct mqueue* mq : mq_list(*head)) {
            mutex_enter(&mq->mqo_lock);
            if (mq->mqo_notify_proc == p) mq->mqo_notify_proc = nullptr;
            mutex_exit(&mq->mqo_lock);
        }
    }
    mutex_exit(&mqlist_lock);
}

// The name in a buffer of MQ_NAMELEN bytes (255 characters at most).
int mq_copyname(const char* uname, char** namep) {
    char* name = static_cast<char*>(kmem_alloc(MQ_NAMELEN, KM_SLEEPOK));
    size_t done = 0;
    const int error = copyinstr(uname, name, MQ_NAMELEN, &done);
    if (error != 0) {
        kmem_free(name, MQ_NAMELEN);
        return error;
    }
    *namep = name;
    return 0;
}

// After the locks are gone: the signal of a consumed registration, to the
// process only if it is still the one that registered.
void mq_deliver(struct proc* target, pid_t_k pid, const struct sigevent* sev) {
    // The target was noted under the queue lock, which has since been released, so the process may
    // have exited and its pid been reused. Comparing the result of proc_find with the noted
    // pointer while proc_lock is held catches that, and the signal is then dropped.
    mutex_enter(proc_lock);
    if (proc_find(pid) == target) {
        ksiginfo_t ksi;
        libkern::memset(&ksi, 0, sizeof ksi);
        ksi.ksi_signo = sev->sigev_signo;
        ksi.ksi_code = SI_MESGQ;
        ksi.ksi_value = sev->sigev_value;
        kpsignal(target, &ksi, nullptr);
    }
    mutex_exit(proc_lock);
}

// Declared but never defined: it is named only inside decltype, where it deduces the argument
// structure from a handler's type.
template <class A>
A args_of(int (*)(struct lwp*, const A*, register_t*));

// Gives each handler the one signature the system call table expects. The cast takes its type from
// F itself, so a handler cannot be paired with the wrong argument structure.
template <auto F>
int sy_entry(struct lwp* l, const void* v, register_t* rv) {
    using A = decltype(args_of(F));
    return F(l, static_cast<const A*>(v), rv);
}
// With four-byte registers the timed calls take five arguments, 5 * 4 = 20 bytes. mqueue_shape
// writes those same numbers, so a change in either structure must be carried over there.
static_assert(sizeof(register_t) != 4 || sizeof(struct sys___mq_timedsend50_args) == 20);
static_assert(sizeof(register_t) != 4 || sizeof(struct sys___mq_timedreceive50_args) == 20);

// The all-zero entry ends the table. Codes 432 and 433 are repeated in mqueue_shape and must stay
// in step with it.
const struct syscall_package mqueue_syscalls[] = {
    {257, 0, sy_entry<sys_mq_open>},
    {258, 0, sy_entry<sys_mq_close>},
    {259, 0, sy_entry<sys_mq_unlink>},
    {260, 0, sy_entry<sys_mq_getattr>},
    {261, 0, sy_entry<sys_mq_setattr>},
    {262, 0, sy_entry<sys_mq_notify>},
    {263, 0, sy_entry<sys_mq_send>},
    {264, 0, sy_entry<sys_mq_receive>},
    {432, 0, sy_entry<sys___mq_timedsend50>},
    {433, 0, sy_entry<sys___mq_timedreceive50>},
    {0, 0, nullptr},
};

// The table's module slots carry no argument count, so the dispatcher
// would fetch only the four register arguments: the timed calls get
// theirs while the handlers are installed.
void mqueue_shape(bool on) {
    constexpr unsigned codes[] = {432, 433};
    for (unsigned code : codes) {
        sysent[code].sy_narg = on ? 5 : 0;
        sysent[code].sy_argsize = on ? 20 : 0;
    }
}

// Ticks until the absolute deadline ts.  A fraction out of range is
// refused rather than folded into the seconds (it is checked only when
// the call would wait).
int mq_timo(const struct timespec* ts, int* timo) {
    // tv_nsec may run from 0 to 999999999; 1000000000 already gives EINVAL.
    if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000) return EINVAL;
    // ts2timo works on a copy, so the caller's absolute deadline is intact when a wait loop comes
    // back to compute the ticks again.
    struct timespec left = *ts;
    return ts2timo(CLOCK_REALTIME, TIMER_ABSTIME, &left, timo, nullptr);
}

// The kern.mqueue settings take positive values only; a message size
// must leave room for data after the header and stay within what one
// kernel allocation serves.
constexpr unsigned kMqMsgSizeCeiling = 1u << 20;

int sysctl_mq_setting(SYSCTLFN_ARGS) {
    auto* var = static_cast<unsigned int*>(rnode->sysctl_data);
    // The lookup is pointed at a local copy, so a new value lands in v and reaches the real
    // variable only after the range checks. A refused write leaves the setting as it was.
    int v = static_cast<int>(*var);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A plain read ends here, having copied out the current value.
    if (error != 0 || newp == nullptr || newlen == 0) return error;
    if (v <= 0) return EINVAL;
    // The extra bounds apply to this one variable, recognised by its address. The ceiling is
    // 1048576 bytes, itself allowed.
    if (var == &mq_max_msgsize && (v <= MQ_MSG_HDRSIZE || static_cast<unsigned>(v) > kMqMsgSizeCeiling))
        return EINVAL;
    *var = static_cast<unsigned>(v);
    return 0;
}

// Turns the wait's timeout into the error POSIX names for it; other errors, such as those for a
// signal, pass through to the sender.
int mq_wait_error(int error) { return error == EWOULDBLOCK ? ETIMEDOUT : error; }

}  // namespace

extern "C" {

// Same contract as mqueue_get_file: on success the queue is locked and the descriptor held, and
// the caller undoes both.
int mqueue_get(int mqd, int fflag, struct mqueue** mqret) { return mqueue_get_file(mqd, fflag, mqret, nullptr); }

// Returns the queue locked, a lock the declaration cannot name.
struct mqueue* mqueue_lookup(const char* name) NO_THREAD_SAFETY_ANALYSIS {
    for (struct mqueue* mq : mq_list(mqueue_head)) {
        if (libkern::strncmp(mq->mqo_name, name, MQ_NAMELEN) == 0) {
            mutex_enter(&mq->mqo_lock);
            return mq;
        }
    }
    return nullptr;
}

// The queue mqueue_lookup returns is locked, a lock its declaration cannot name.
int sys_mq_open(struct lwp* l, const struct sys_mq_open_args* uap, register_t* retval) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    const int oflag = SCARG(uap, oflag);
    char* name;
    int error = mq_copyname(SCARG(uap, name), &name);
    if (error != 0) return error;

    struct file* fp;
    int mqd;
    error = fd_allocfile(&fp, &mqd);
    if (error != 0) {
        kmem_free(name, MQ_NAMELEN);
        return error;
    }
    // Turns the open mode into FREAD and FWRITE bits: O_RDONLY 0 becomes 1, O_WRONLY 1 becomes 2
    // and O_RDWR 2 becomes 3. mqueue_get_file tests these bits on later calls.
    fp->f_openflags = static_cast<uint32_t>((oflag + 1) & 3);
    fp->f_filetype = FTYPE_MQUEUE;
    fp->f_fileops = &mqops;

    struct mqueue* mq = nullptr;
    // With O_CREAT a complete queue is built before mqlist_lock is taken, because the allocation
    // may sleep. If the name turns out to exist, the spare is thrown away.
    struct mqueue* fresh = nullptr;
    if ((oflag & O_CREAT) != 0) {
        struct mq_attr attr;
        // An early test without a lock, to avoid needless work. The binding one comes with the
        // atomic increment below, since several LWPs may pass this point together.
        if (p->p_mqueue_cnt >= mq_open_max) {
            error = EMFILE;
            goto fail;
        }
        if (name[0] == '\0') {
            error = EINVAL;
            goto fail;
        }
        if (SCARG(uap, attr) == nullptr) {
            attr.mq_flags = 0;
            attr.mq_maxmsg = static_cast<int32_t>(mq_def_maxmsg);
            attr.mq_msgsize = MQ_DEF_MSGSIZE;
        } else {
            error = copyin(SCARG(uap, attr), &attr, sizeof attr);
            if (error != 0) goto fail;
            if (attr.mq_maxmsg <= 0 || static_cast<unsigned>(attr.mq_maxmsg) > mq_max_maxmsg ||
                attr.mq_msgsize <= 0 || static_cast<unsigned>(attr.mq_msgsize) > mq_max_msgsize) {
                error = EINVAL;
                goto fail;
            }
        }
        attr.mq_curmsgs = 0;
        fresh = static_cast<struct mqueue*>(kmem_zalloc(sizeof(struct mqueue), KM_SLEEPOK));
        mutex_init(&fresh->mqo_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&fresh->mqo_havemsg_cv, "mqsendcv");
        cv_init(&fresh->mqo_havespace_cv, "mqrecvcv");
        for (struct mq_msgqueue& q : fresh->mqo_queues) msg_queue(q).init();
        selinit(&fresh->mqo_readsel);
        selinit(&fresh->mqo_writesel);
        fresh->mqo_refs = 1;
        // The queue now owns the name, and clearing the local pointer keeps the exits below from
        // freeing it twice. From here mqueue_destroy releases it.
        fresh->mqo_name = name;
        name = nullptr;
        fresh->mqo_attr = attr;
        // The flags come from the open call; whatever the caller put in attr.mq_flags is
        // discarded.
        fresh->mqo_attr.mq_flags = oflag & MQ_OFLAG_MASK;
        const uint32_t cmask = p->p_cwdi != nullptr ? p->p_cwdi->file_mask : 0;
        // The process's file mask applies as it does for files: mode 0666 with mask 022 gives
        // 0644.
        fresh->mqo_mode = (SCARG(uap, mode) & 06777) & ~cmask;
        fresh->mqo_uid = kauth_cred_geteuid(l->l_cred);
        fresh->mqo_gid = kauth_cred_getegid(l->l_cred);
    }

    // The lock is held from the lookup to the insertion, so two processes creating the same name
    // cannot both find it missing; the second one opens the queue of the first, or gets EEXIST
    // with O_EXCL.
    mutex_enter(&mqlist_lock);
    mq = mqueue_lookup(fresh != nullptr ? fresh->mqo_name : name);
    if (mq != nullptr) {
        if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            error = EEXIST;
        } else {
            // The access asked for is checked against the queue's own mode and owner, and the
            // reference is taken only if it is granted. Both happen under mqo_lock, so an unlink
            // cannot find zero references in between.
            uint32_t acc = 0;
            if ((fp->f_openflags & FREAD) != 0) acc |= VREAD;
            if ((fp->f_openflags & FWRITE) != 0) acc |= VWRITE;
            error = vaccess(VNON, mq->mqo_mode, mq->mqo_uid, mq->mqo_gid, acc, l->l_cred) == 0 ? 0 : EACCES;
            if (error == 0) {
                mq->mqo_refs++;
                atomic_inc_32(&p->p_mqueue_cnt);
            }
        }
        mutex_exit(&mq->mqo_lock);
        mutex_exit(&mqlist_lock);
        if (error != 0) goto fail;
    } else if (fresh == nullptr) {
        mutex_exit(&mqlist_lock);
        error = ENOENT;
        goto fail;
    } else {
        // Counting first and testing the result makes the limit hold among racing LWPs: at 512 of
        // 512 the increment yields 513, which is taken back and refused with EMFILE.
        if (atomic_inc_32_nv(&p->p_mqueue_cnt) > mq_open_max) {
            mq_count_down(p);
            mutex_exit(&mqlist_lock);
            error = EMFILE;
            goto fail;
        }
        getnanotime(&fresh->mqo_btime);
        fresh->mqo_atime = fresh->mqo_mtime = fresh->mqo_btime;
        mq_list(mqueue_head).insert_head(fresh);
        mutex_exit(&mqlist_lock);
        mq = fresh;
        // The list and this open's reference hold the queue now; clearing fresh keeps the cleanup
        // below from destroying it.
        fresh = nullptr;
    }
    // The object must be in place before fd_affix makes the descriptor usable, since the file
    // operations dereference it unchecked.
    fp->f_object = mq;
    fd_affix(p, fp, static_cast<unsigned>(mqd));
    retval[0] = mqd;
    // Still set only when O_CREAT met an existing queue: the unused spare goes, together with the
    // name it took over.
    if (fresh != nullptr) mqueue_destroy(fresh);
    if (name != nullptr) kmem_free(name, MQ_NAMELEN);
    return 0;
// Reached with no lock held and no reference or count kept on a queue. The name is freed once,
// either by mqueue_destroy through fresh or directly if it was never handed over.
fail:
    fd_abort(p, fp, static_cast<unsigned>(mqd));
    if (fresh != nullptr) mqueue_destroy(fresh);
    if (name != nullptr) kmem_free(name, MQ_NAMELEN);
    return error;
}

int sys_mq_close(struct lwp* l, const struct sys_mq_close_args* uap, register_t* retval) {
    // The file may live on in another process (a forked child's table),
    // so the registration ends here rather than at the file's last close.
    const int mqd = SCARG(uap, mqdes);
    struct file* fp = mqd >= 0 ? fd_getfile(static_cast<unsigned>(mqd)) : nullptr;
    if (fp != nullptr) {
        // The descriptor being closed is still in the table, so its number is passed as the one to
        // skip; otherwise it would count as a remaining descriptor and the registration would
        // survive.
        if (fp->f_filetype == FTYPE_MQUEUE) mq_drop_at_last_close(static_cast<struct mqueue*>(fp->f_object), mqd);
        fd_putfile(static_cast<unsigned>(mqd));
    }
    struct sys_close_args cargs;
    SCARG(&cargs, fd) = SCARG(uap, mqdes);
    const int error = sys_close(l, &cargs, retval);
    // A close must not be run a second time by a restart, as the number might by then belong to
    // another file.
    return error == ERESTART ? EINTR : error;
}

// The queue mqueue_lookup returns is locked, a lock its declaration cannot name.
int sys_mq_unlink(struct lwp* l, const struct sys_mq_unlink_args* uap, register_t*) NO_THREAD_SAFETY_ANALYSIS {
    char* name;
    int error = mq_copyname(SCARG(uap, name), &name);
    if (error != 0) return error;
    mutex_enter(&mqlist_lock);
    struct mqueue* mq = mqueue_lookup(name);
    // The name has served its purpose once the lookup is done, found or not, so freeing it here
    // covers the three exits that follow.
    kmem_free(name, MQ_NAMELEN);
    if (mq == nullptr) {
        mutex_exit(&mqlist_lock);
        return ENOENT;
    }
    // The queue comes back locked from mqueue_lookup, so mq_listener_cb can read mqo_uid for its
    // owner check. The refusal must release both locks.
    if (kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_MQUEUE, 0, mq, nullptr, nullptr) != 0) {
        mutex_exit(&mq->mqo_lock);
        mutex_exit(&mqlist_lock);
        return EACCES;
    }
    mq_list(mqueue_head).remove(mq);
    // With no reference there can be no waiter, since waiting needs an open descriptor, and the
    // queue is freed below. Otherwise the flag is set before the lock is released: woken senders
    // and receivers test it and return EINTR, and the last close sees it and destroys the queue.
    const bool destroy = mq->mqo_refs == 0;
    if (!destroy) {
        mq->mqo_attr.mq_flags |= MQF_UNLINKED;
        mq_list(mqueue_unlinked).insert_head(mq);
    }
    // Waiters wake to find the queue gone.
    cv_broadcast(&mq->mqo_havemsg_cv);
    cv_broadcast(&mq->mqo_havespace_cv);
    selnotify(&mq->mqo_readsel, POLLHUP, 0);
    selnotify(&mq->mqo_writesel, POLLHUP, 0);
    mutex_exit(&mq->mqo_lock);
    mutex_exit(&mqlist_lock);
    if (destroy) mqueue_destroy(mq);
    return 0;
}

int sys_mq_getattr(struct lwp*, const struct sys_mq_getattr_args* uap, register_t*) {
    struct mqueue* mq;
    const int error = mqueue_get(SCARG(uap, mqdes), 0, &mq);
    if (error != 0) return error;
    struct mq_attr attr = mq->mqo_attr;
    mutex_exit(&mq->mqo_lock);
    fd_putfile(static_cast<unsigned>(SCARG(uap, mqdes)));
    // These two bits are internal state kept in the same word as the user's flags, so they are
    // masked out of the copy. The copy is made under the lock and copied out after it, as copyout
    // may fault and sleep.
    attr.mq_flags &= ~(MQF_UNLINKED | MQF_RECVWAIT);
    return copyout(&attr, SCARG(uap, mqstat), sizeof attr);
}

int sys_mq_setattr(struct lwp*, const struct sys_mq_setattr_args* uap, register_t*) {
    struct mq_attr attr;
    int error = copyin(SCARG(uap, mqstat), &attr, sizeof attr);
    if (error != 0) return error;
    struct mqueue* mq;
    error = mqueue_get(SCARG(uap, mqdes), 0, &mq);
    if (error != 0) return error;
    // Taken before the change, since the caller is given the previous attributes. Only O_NONBLOCK
    // is taken from the new ones; sizes and counts in attr are ignored. If the final copyout
    // fails, the new setting stays in force.
    struct mq_attr old = mq->mqo_attr;
    if ((attr.mq_flags & O_NONBLOCK) != 0)
        mq->mqo_attr.mq_flags |= O_NONBLOCK;
    else
        mq->mqo_attr.mq_flags &= ~O_NONBLOCK;
    mutex_exit(&mq->mqo_lock);
    fd_putfile(static_cast<unsigned>(SCARG(uap, mqdes)));
    if (SCARG(uap, omqstat) == nullptr) return 0;
    old.mq_flags &= ~(MQF_UNLINKED | MQF_RECVWAIT);
    return copyout(&old, SCARG(uap, omqstat), sizeof old);
}

int sys_mq_notify(struct lwp* l, const struct sys_mq_notify_args* uap, register_t*) {
    struct sigevent sev;
    const bool given = SCARG(uap, notification) != nullptr;
    if (given) {
        const int error = copyin(SCARG(uap, notification), &sev, sizeof sev);
        if (error != 0) return error;
        // The signal number is checked here because mq_deliver later hands it to kpsignal with no
        // way to report an error.
        if (sev.sigev_notify == SIGEV_SIGNAL && (sev.sigev_signo <= 0 || sev.sigev_signo >= NSIG))
            return EINVAL;
    }
    struct mqueue* mq;
    int error = mqueue_get(SCARG(uap, mqdes), 0, &mq);
    if (error != 0) return error;
    struct proc* p = l->l_proc;
    if (given) {
        // A queue holds one registration at a time, so a second one gets EBUSY even from the
        // process that made the first. Passing no notification removes the caller's own, and
        // succeeds without effect if there is none.
        if (mq->mqo_notify_proc == nullptr) {
            mq->mqo_notify = sev;
            mq->mqo_notify_proc = p;
        } else {
            error = EBUSY;
        }
    } else if (mq->mqo_notify_proc == p) {
        mq->mqo_notify_proc = nullptr;
    } else if (mq->mqo_notify_proc != nullptr) {
        // Someone else's registration is theirs to remove.
        error = EBUSY;
    }
    mutex_exit(&mq->mqo_lock);
    fd_putfile(static_cast<unsigned>(SCARG(uap, mqdes)));
    return error;
}

// The message is allocated and filled before the queue is locked, because both steps may sleep.
// The price is that a send that fails later must free it again, which the code after out does
// whenever msg is still set.
int mq_send1(int mqdes, const char* msg_ptr, size_t msg_len, unsigned int msg_prio, struct timespec* ts) {
    // Every message is charged its header, so data may be 20 bytes short
    // of mq_max_msgsize even on a queue whose mq_msgsize allows more.
    if (mq_max_msgsize < MQ_MSG_HDRSIZE || msg_len > mq_max_msgsize - MQ_MSG_HDRSIZE) return EMSGSIZE;
    // The test above also keeps this sum from overflowing. With the limit at 16384 and a 20-byte
    // header, up to 16364 bytes of data pass.
    const size_t size = mqmsg_allocsize(msg_len);
    auto* msg = static_cast<struct mq_message*>(size <= MQ_MSG_CACHESIZE ? pool_cache_get(mqmsg_cache, PR_SLEEPOK)
                                                                         : kmem_alloc(size, KM_SLEEPOK));
    int error = copyin(msg_ptr, msg->mm_data, msg_len);
    if (error != 0) {
        mqueue_freemsg(msg, size);
        return error;
    }
    msg->mm_len = msg_len;
    msg->mm_prio = msg_prio;

    struct mqueue* mq;
    struct file* fp;
    error = mqueue_get_file(mqdes, FWRITE, &mq, &fp);
    if (error != 0) {
        mqueue_freemsg(msg, size);
        return error;
    }
    getnanotime(&mq->mqo_mtime);
    struct proc* notify = nullptr;
    pid_t_k notify_pid = 0;
    struct sigevent sev;
    // An empty message is refused as well as one above the queue's own limit, so a queued message
    // has at least one byte.
    if (msg_len == 0 || msg_len > static_cast<size_t>(mq->mqo_attr.mq_msgsize)) {
        error = EMSGSIZE;
        goto out;
    }
    // A loop, because another sender may fill the freed place before this one has the lock again.
    // The ticks are worked out from the absolute deadline in each round, so repeated wakeups do
    // not lengthen the wait; without a deadline timo stays 0, which waits without limit.
    while (mq->mqo_attr.mq_curmsgs >= mq->mqo_attr.mq_maxmsg) {
        if (mq_nonblocking(mq)) {
            error = EAGAIN;
            goto out;
        }
        int timo = 0;
        if (ts != nullptr) {
            error = mq_timo(ts, &timo);
            if (error != 0) goto out;
        }
        error = cv_timedwait_sig(&mq->mqo_havespace_cv, &mq->mqo_lock, timo);
        if (error != 0) {
            error = mq_wait_error(error);
            goto out;
        }
        // Tested after each wait: sys_mq_unlink broadcasts without making room, and without this
        // test the sender would go back to sleep on a queue that has lost its name.
        if ((mq->mqo_attr.mq_flags & MQF_UNLINKED) != 0) {
            error = EINTR;
            goto out;
        }
    }
    // Low priorities have a queue each, in reverse order: priority MQ_PQSIZE - 1 gets index 1 and
    // bit 0, priority 0 gets index MQ_PQSIZE and the highest bit. The lowest bit set thus marks
    // the most urgent queue, which mq_recv1 finds with one ffs.
    if (msg_prio < MQ_PQSIZE) {
        const unsigned idx = MQ_PQSIZE - msg_prio;
        msg_queue(mq->mqo_queues[idx]).insert_tail(msg);
        mq->mqo_nonempty |= 1u << (idx - 1);
    } else {
        // Priorities from MQ_PQSIZE up share one queue sorted downwards. The message goes before
        // the first strictly lower one, so equals stay in order of arrival: sending 40 to a queue
        // of 50, 40, 35 places it between 40 and 35.
        msg_queue q(mq->mqo_queues[MQ_PQRESQ]);
        struct mq_message* at = nullptr;
        for (struct mq_message* m : q) {
            if (m->mm_prio < msg_prio) {
                at = m;
                break;
            }
        }
        if (at != nullptr)
            msg_queue::insert_before(at, msg);
        else
            q.insert_tail(msg);
    }
    // Must run before mq_curmsgs is raised, as the signal is meant for the step from empty to one
    // message. A receiver already waiting takes the message instead and the registration stays.
    // When the signal is due, its details are copied and the registration cleared, so it fires
    // once.
    if (mq->mqo_attr.mq_curmsgs == 0 && mq->mqo_notify_proc != nullptr &&
        (mq->mqo_attr.mq_flags & MQF_RECVWAIT) == 0 && mq->mqo_notify.sigev_notify == SIGEV_SIGNAL) {
        notify = mq->mqo_notify_proc;
        notify_pid = notify->p_pid;
        sev = mq->mqo_notify;
        mq->mqo_notify_proc = nullptr;
    }
    // The queue owns the message now; clearing the pointer stops the code after out from freeing
    // it.
    msg = nullptr;
    mq->mqo_attr.mq_curmsgs++;
    cv_signal(&mq->mqo_havemsg_cv);
    selnotify(&mq->mqo_readsel, POLLIN | POLLRDNORM, 0);
out:
    mutex_exit(&mq->mqo_lock);
    fd_putfile(static_cast<unsigned>(mqdes));
    if (msg != nullptr) mqueue_freemsg(msg, size);
    // Delivery waits until mqo_lock is released, since mq_deliver takes proc_lock. notify is set
    // only on the path that queued the message.
    if (notify != nullptr) mq_deliver(notify, notify_pid, &sev);
    return error;
}

// Takes one message off under the queue lock and copies it out after releasing it. *mlen is set
// only once a message has been taken.
int mq_recv1(int mqdes, void* msg_ptr, size_t msg_len, unsigned int* msg_prio, struct timespec* ts,
             size_t* mlen) {
    struct mqueue* mq;
    struct file* fp;
    int error = mqueue_get_file(mqdes, FREAD, &mq, &fp);
    if (error != 0) return error;
    getnanotime(&mq->mqo_atime);
    struct mq_message* msg = nullptr;
    // The buffer must hold the largest message the queue allows, not just the next one: with
    // mq_msgsize 1024, a 1000-byte buffer is refused even if a 10-byte message is waiting.
    if (msg_len < static_cast<size_t>(mq->mqo_attr.mq_msgsize)) {
        error = EMSGSIZE;
        goto out;
    }
    while (mq->mqo_attr.mq_curmsgs == 0) {
        if (mq_nonblocking(mq)) {
            error = EAGAIN;
            goto out;
        }
        int timo = 0;
        if (ts != nullptr) {
            error = mq_timo(ts, &timo);
            if (error != 0) goto out;
        }
        // Tells mq_send1 that a receiver is asleep, so it sends no signal. The wait releases
        // mqo_lock while sleeping, which is when senders can see the flag.
        mq->mqo_attr.mq_flags |= MQF_RECVWAIT;
        error = cv_timedwait_sig(&mq->mqo_havemsg_cv, &mq->mqo_lock, timo);
        mq->mqo_attr.mq_flags &= ~MQF_RECVWAIT;
        if (error != 0) {
            // A receive is never restarted.
            error = error == EWOULDBLOCK ? ETIMEDOUT : EINTR;
            goto out;
        }
        if ((mq->mqo_attr.mq_flags & MQF_UNLINKED) != 0) {
            error = EINTR;
            goto out;
        }
    }
    {
        // The shared queue is looked at first because its priorities are all above those of the
        // indexed queues. Otherwise ffs gives the lowest set bit counted from 1, which is the
        // queue index itself: mqo_nonempty 0x14 has bits 2 and 4 set, so ffs returns 3 and queue 3
        // is served before queue 5.
        unsigned idx = MQ_PQRESQ;
        if (msg_queue(mq->mqo_queues[MQ_PQRESQ]).empty()) {
            if (mq->mqo_nonempty == 0) panic("mq_recv1: %d messages counted, none queued", static_cast<int>(mq->mqo_attr.mq_curmsgs));
            idx = static_cast<unsigned>(__builtin_ffs(static_cast<int>(mq->mqo_nonempty)));
        }
        msg_queue q(mq->mqo_queues[idx]);
        msg = q.first();
        q.remove(msg);
        // The bit must be cleared with the last message, or the next receive would pick this queue
        // and find nothing to remove. The shared queue has no bit of its own.
        if (idx != MQ_PQRESQ && q.empty()) mq->mqo_nonempty &= ~(1u << (idx - 1));
    }
    mq->mqo_attr.mq_curmsgs--;
    cv_signal(&mq->mqo_havespace_cv);
    selnotify(&mq->mqo_writesel, POLLOUT, 0);
out:
    mutex_exit(&mq->mqo_lock);
    fd_putfile(static_cast<unsigned>(mqdes));
    if (error != 0) return error;
    // The message is off the queue: a faulting copy loses it.
    *mlen = msg->mm_len;
    error = copyout(msg->mm_data, msg_ptr, msg->mm_len);
    if (error == 0 && msg_prio != nullptr) error = copyout(&msg->mm_prio, msg_prio, sizeof *msg_prio);
    // Runs whether or not the copies worked, as the message belongs to this call alone once it is
    // off the queue. Its size is worked out again from mm_len, matching what mq_send1 allocated.
    mqueue_freemsg(msg, mqmsg_allocsize(msg->mm_len));
    return error;
}

int sys_mq_send(struct lwp*, const struct sys_mq_send_args* uap, register_t*) {
    // Checked before anything is allocated. The limit itself is refused: at 32, priority 31 is the
    // highest accepted.
    if (SCARG(uap, msg_prio) >= mq_prio_max) return EINVAL;
    return mq_send1(SCARG(uap, mqdes), SCARG(uap, msg_ptr), SCARG(uap, msg_len), SCARG(uap, msg_prio), nullptr);
}

int sys___mq_timedsend50(struct lwp*, const struct sys___mq_timedsend50_args* uap, register_t*) {
    if (SCARG(uap, msg_prio) >= mq_prio_max) return EINVAL;
    struct timespec ts;
    // The deadline is copied in up front even if the call turns out not to wait, so a bad address
    // fails the call before a message is queued.
    const int error = copyin(SCARG(uap, abs_timeout), &ts, sizeof ts);
    if (error != 0) return error;
    return mq_send1(SCARG(uap, mqdes), SCARG(uap, msg_ptr), SCARG(uap, msg_len), SCARG(uap, msg_prio), &ts);
}

int sys_mq_receive(struct lwp*, const struct sys_mq_receive_args* uap, register_t* retval) {
    size_t len = 0;
    const int error = mq_recv1(SCARG(uap, mqdes), SCARG(uap, msg_ptr), SCARG(uap, msg_len), SCARG(uap, msg_prio),
                               nullptr, &len);
    // The return value is the length of the message, stored only on success.
    if (error == 0) retval[0] = static_cast<register_t>(len);
    return error;
}

int sys___mq_timedreceive50(struct lwp*, const struct sys___mq_timedreceive50_args* uap, register_t* retval) {
    struct timespec ts;
    int error = copyin(SCARG(uap, abs_timeout), &ts, sizeof ts);
    if (error != 0) return error;
    size_t len = 0;
    error = mq_recv1(SCARG(uap, mqdes), SCARG(uap, msg_ptr), SCARG(uap, msg_len), SCARG(uap, msg_prio), &ts, &len);
    if (error == 0) retval[0] = static_cast<register_t>(len);
    return error;
}

// For the debugger, which takes no locks: the records are read as they stand.
void mqueue_print_list(void (*pr)(const char*, ...)) NO_THREAD_SAFETY_ANALYSIS {
    (*pr)("Global list of the message queues:\n");
    (*pr)("%20s %10s %8s %8s %3s %4s %4s %4s\n", "Name", "Ptr", "Mode", "Flags", "Ref", "MaxMsg", "MsgSze",
          "CurMsg");
    // Walks the named queues only; an unlinked queue that is still open is not listed.
    for (struct mqueue* mq : mq_list(mqueue_head)) {
        (*pr)("%20s %10p %8x %8x %3u %6lu %6lu %6lu\n", mq->mqo_name, mq, mq->mqo_mode,
              static_cast<unsigned>(mq->mqo_attr.mq_flags), mq->mqo_refs,
              static_cast<unsigned long>(mq->mqo_attr.mq_maxmsg), static_cast<unsigned long>(mq->mqo_attr.mq_msgsize),
              static_cast<unsigned long>(mq->mqo_attr.mq_curmsgs));
    }
}

// Serves both unloading (interface true) and the cleanup of a failed mqueue_sysinit (false). In
// the second case the system calls were never established, so that part is skipped, and the
// pointers are tested because the listener and hook may not exist yet.
int mqueue_sysfini(bool interface) {
    if (interface) {
        // The calls are withdrawn before the lists are examined, so that no new queue can appear
        // after they were found empty.
        int error = syscall_disestablish(nullptr, mqueue_syscalls);
        if (error != 0) return error;
        mutex_enter(&mqlist_lock);
        const bool busy = !mq_list(mqueue_head).empty() || !mq_list(mqueue_unlinked).empty();
        mutex_exit(&mqlist_lock);
        // A named queue blocks unloading even with nobody using it, as its messages would be lost.
        // The calls are then put back; their argument counts were not yet cleared, so they work as
        // before.
        if (busy) {
            error = syscall_establish(nullptr, mqueue_syscalls);
            if (error != 0) panic("mqueue_sysfini: calls not re-established (%d)", error);
            return EBUSY;
        }
        mqueue_shape(false);
    }
    sysctl_teardown(&mqsysctl_log);
    if (mq_listener != nullptr) kauth_unlisten_scope(mq_listener);
    mq_listener = nullptr;
    if (mq_exithook != nullptr) exithook_disestablish(mq_exithook);
    mq_exithook = nullptr;
    mutex_destroy(&mqlist_lock);
    pool_cache_destroy(mqmsg_cache);
    mqmsg_cache = nullptr;
    return 0;
}

namespace {

// The system calls come after the cache, lock, lists and settings, because a process may enter
// them the moment they are established.
int mqueue_sysinit() {
    mqmsg_cache = pool_cache_init(MQ_MSG_CACHESIZE, COHERENCY_UNIT, 0, 0, "mqmsgpl", nullptr, SPL_NONE, nullptr,
                                  nullptr, nullptr);
    mutex_init(&mqlist_lock, MUTEX_DEFAULT, SPL_NONE);
    mq_list(mqueue_head).init();
    mq_list(mqueue_unlinked).init();
    mqsysctl_log = nullptr;

    constexpr uint32_t RW = SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE;
    int error = sysctl_createv(&mqsysctl_log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_IMMEDIATE,
                               SYSCTL_T_INT, "posix_msg",
                               "Version of IEEE Std 1003.1 and its Message Passing option to which the system "
                               "attempts to conform",
                               nullptr, 200112, nullptr, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    const struct sysctlnode* node = nullptr;
    if (error == 0)
        error = sysctl_createv(&mqsysctl_log, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "mqueue",
                               "Message queue options", nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE,
                               SYSCTL_PATH_END);
    // The settings below are created under this node, so a success that yields no node is treated
    // as a failure.
    if (error == 0 && node == nullptr) error = ENOENT;
    struct setting {
        const char* name;
        const char* desc;
        unsigned int* var;
    };
    const setting settings[] = {
        {"mq_open_max", "Maximal number of message queue descriptors that process could open", &mq_open_max},
        {"mq_prio_max", "Maximal priority of the message", &mq_prio_max},
        {"mq_max_msgsize", "Maximal allowed size of the message", &mq_max_msgsize},
        {"mq_def_maxmsg", "Default maximal message count", &mq_def_maxmsg},
        {"mq_max_maxmsg", "Maximal allowed message count", &mq_max_maxmsg},
    };
    for (const setting& s : settings) {
        if (error != 0) break;
        error = sysctl_createv(&mqsysctl_log, 0, &node, nullptr, RW, SYSCTL_T_INT, s.name, s.desc,
                               sysctl_mq_setting, 0, s.var, sizeof *s.var, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    }
    if (error == 0) {
        // The argument counts go in before the handlers, so that a timed call never runs with its
        // fifth argument unfetched. They are taken out again if establishing fails.
        mqueue_shape(true);
        error = syscall_establish(nullptr, mqueue_syscalls);
        if (error != 0) mqueue_shape(false);
    }
    if (error != 0) {
        (void)mqueue_sysfini(false);
        return error;
    }
    mq_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, mq_listener_cb, nullptr);
    mq_exithook = exithook_establish(mq_proc_exit, nullptr);
    return 0;
}

}  // namespace

// Entry point for loading and unloading. An unload may be refused with EBUSY by mqueue_sysfini,
// and other commands get ENOTTY.
int mqueue_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return mqueue_sysinit();
    case MODULE_CMD_FINI:
        return mqueue_sysfini(true);
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_mqueue = {MODULE_API_VERSION, MODULE_CLASS_MISC, mqueue_modcmd, "mqueue", nullptr};

}  // extern "C"
