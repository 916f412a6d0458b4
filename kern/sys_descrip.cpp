// The system calls that act on a descriptor as such: dup, dup2, dup3,
// fcntl (with record locks and file-system control commands), close,
// fstat, fpathconf, flock, posix_fadvise, pipe and pipe2.  Each holds its
// descriptor between fd_getfile and fd_putfile and releases it on every
// path.

#include "sys/syscallargs_descrip.h"

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_readahead.h"

namespace {

// The flags F_SETFL may change: non-blocking, append, async, sync,
// data-sync, read-sync, alternate I/O, direct, no-SIGPIPE.
constexpr uint32_t kSettableFlags = 0x010f00cc;
// Ties the literal to the named flags: if a header changes one of them, the build stops here
// instead of F_SETFL touching the wrong bits.
static_assert(kSettableFlags == (FNONBLOCK | FAPPEND | FASYNC | FFSYNC | FDSYNC | FRSYNC | FALTIO | FDIRECT |
                                 FILE_NOSIGPIPE));

// File-system control blocks this small are marshalled on the stack.
constexpr size_t kStackArg = 128;

// Gives back the hold that fd_getfile took, on whichever return leaves the scope. Build it only
// after fd_getfile has succeeded, and never copy it, since each copy would release the descriptor
// once more.
struct held_fd {
    int fd;
    ~held_fd() { fd_putfile(static_cast<unsigned>(fd)); }
};

// Widened to 64 bits so that an unlimited rlim_cur stays larger than any 32-bit descriptor number
// it is compared with.
uint64_t soft_fd_limit() {
    return static_cast<uint64_t>(curlwp->l_proc->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur);
}

// f_openflags = (f_openflags & ~mask) | bits, without losing a concurrent
// atomic change of the other bits.
void set_flag_bits(struct file* fp, uint32_t mask, uint32_t bits) {
    // atomic_cas_32 returns the value it found, so anything but old means another thread got in
    // between and the sum is redone from a fresh read. With flags 0x7, a mask covering 0x4 and
    // 0x8, and bits 0x8, the result is 0xb. The bits are not masked here, so they should lie
    // within mask.
    for (;;) {
        const uint32_t old = fp->f_flag;
        if (atomic_cas_32(&fp->f_flag, old, (old & ~mask) | bits) == old) return;
    }
}

// A file-system control command: the argument block in and out of the
// file's fcntl slot.
int fcntl_forfs(int fd, struct file* fp, int cmd, void* arg) {
    if ((fp->f_flag & (FREAD | FWRITE)) == 0) return EBADF;
    const unsigned ucmd = static_cast<unsigned>(cmd);
    const size_t len = F_PARAM_LEN(ucmd);
    alignas(8) unsigned char stackbuf[kStackArg];
    // KM_SLEEPOK lets the allocation wait for memory, so the result is not tested. The same len
    // has to reach kmem_free below.
    unsigned char* buf = len <= sizeof stackbuf ? stackbuf : static_cast<unsigned char*>(kmem_alloc(len, KM_SLEEPOK));
    int error = 0;
    // Three ways to fill the block: copy the caller's data in, store the argument word itself when
    // there is no data to fetch, or zero the block for a command that only answers. Without the
    // zeroing, bytes the file system leaves unwritten would carry old kernel memory out to the
    // caller.
    if ((ucmd & F_FSIN) != 0 && len > 0) {
        if (copyin(arg, buf, len) != 0) error = EFAULT;
    } else if ((ucmd & (F_FSIN | F_FSVOID)) != 0) {
        memcpy(buf, &arg, sizeof arg);
    } else if ((ucmd & F_FSOUT) != 0 && len > 0) {
        memset(buf, 0, len);
    }
    if (error == 0) error = (*fp->f_ops->fo_fcntl)(fp, ucmd, buf);
    // The answer is copied out only after success; a failed command leaves the caller's block as
    // it was.
    if (error == 0 && (ucmd & F_FSOUT) != 0 && len > 0) error = copyout(buf, arg, len);
    if (buf != stackbuf) kmem_free(buf, len);
    (void)fd;
    return error;
}

// F_SETFL: the object agrees to the new flags, then to the non-blocking
// and async changes; a refusal puts the object back as it was.
int fcntl_setfl(struct file* fp, int arg) {
    // Adding one turns open's access modes 0, 1, 2 into the FREAD and FWRITE bits, and the mask
    // then drops them, so F_SETFL cannot change the access mode. For example O_RDWR with
    // O_NONBLOCK is 0x6, becomes 0x7, and leaves 0x4.
    int want = static_cast<int>((static_cast<uint32_t>(arg) + 1) & kSettableFlags);
    if (const int error = (*fp->f_ops->fo_fcntl)(fp, F_SETFL, &want); error != 0) return error;
    const uint32_t now = fp->f_flag;
    // Holds the differing bits, of which only FNONBLOCK and FASYNC are looked at. With now 0x7 and
    // want 0x8 the result is 0xf, so FNONBLOCK (0x4) has changed and is about to be switched off.
    const uint32_t changed = (static_cast<uint32_t>(want) ^ now);
    int cur = static_cast<int>(now);
    if ((changed & FNONBLOCK) != 0) {
        int on = (want & FNONBLOCK) != 0;
        if (const int error = (*fp->f_ops->fo_ioctl)(fp, FIO_SETNBIO, &on); error != 0) {
            (void)(*fp->f_ops->fo_fcntl)(fp, F_SETFL, &cur);
            return error;
        }
    }
    if ((changed & FASYNC) != 0) {
        int on = (want & FASYNC) != 0;
        if (const int error = (*fp->f_ops->fo_ioctl)(fp, FIO_SETASYNC, &on); error != 0) {
            // Undo runs in reverse: the non-blocking mode goes back first, if this call changed
            // it, and then the object is given its former flags. The results are ignored because
            // the first error is the one to report.
            if ((changed & FNONBLOCK) != 0) {
                int old = (now & FNONBLOCK) != 0;
                (void)(*fp->f_ops->fo_ioctl)(fp, FIO_SETNBIO, &old);
            }
            (void)(*fp->f_ops->fo_fcntl)(fp, F_SETFL, &cur);
            return error;
        }
    }
    // f_flag is written last, once the object has accepted every step, so a refused F_SETFL leaves
    // it untouched.
    set_flag_bits(fp, kSettableFlags, static_cast<uint32_t>(want));
    return 0;
}

// F_CLOSE_ABOVE: closes from the top down; a top descriptor still being
// opened is waited for, one tick at a time.
int fcntl_close_above(struct lwp* l, int fd) {
    if (fd < 0) return EBADF;
    struct filedesc* fdp = l->l_fd;
    if (fdp == nullptr) return 0;  // a kernel thread: nothing open
    for (;;) {
        // Read again on each round, because closing the top descriptor lowers it and other threads
        // may open or close meanwhile. With fd 3 and descriptors up to 5 open, the rounds close 5,
        // 4 and 3, and the loop ends when the top is below 3.
        const int top = __atomic_load_n(&fdp->fd_maxused, __ATOMIC_RELAXED);
        if (top < fd) return 0;
        // The hold taken here is handed to fd_close, which uses it up, so no fd_putfile follows.
        // An error from one close does not stop the rest.
        if (fd_getfile(static_cast<unsigned>(top)) != nullptr)
            (void)fd_close(static_cast<unsigned>(top));
        else
            (void)kpause("closeabove", false, 1, nullptr);
    }
}

}  // namespace

// Serves dup2 and dup3. A bad from is reported before to is looked at, and flags matter only when
// a new descriptor is really made: equal numbers succeed with nothing changed.
extern "C" int dodup(int from, int to, int flags, register_t* retval) {
    struct file* fp = fd_getfile(static_cast<unsigned>(from));
    if (fp == nullptr) return EBADF;
    // A reference on the file itself replaces the hold on the descriptor, so fp stays valid after
    // fd_putfile even if another thread closes from. The closef at the end drops that reference on
    // every outcome.
    mutex_enter(&fp->f_mutex);
    fp->f_count++;
    mutex_exit(&fp->f_mutex);
    fd_putfile(static_cast<unsigned>(from));
    int error;
    // Going through unsigned makes a negative number huge: -1 becomes 4294967295 and fails the
    // limit test, so no separate sign check is needed.
    const uint64_t target = static_cast<unsigned>(to);
    if (target >= soft_fd_limit() || target >= static_cast<unsigned>(maxfiles))
        error = EBADF;
    else if (to == from)
        error = 0;
    else
        error = fd_dup2(fp, static_cast<unsigned>(to), flags);
    (void)closef(fp);
    *retval = to;
    return error;
}


extern "C" {

int sys_dup(struct lwp*, const struct sys_dup_args* uap, register_t* retval) {
    const int fd = SCARG(uap, fd);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    int newfd = -1;
    // The search for a free number starts at 0, and the false asks for a copy without
    // close-on-exec. fd_dup works while the original is still held, which keeps fp alive.
    const int error = fd_dup(fp, 0, &newfd, false);
    fd_putfile(static_cast<unsigned>(fd));
    *retval = newfd;
    return error;
}

int sys_dup2(struct lwp*, const struct sys_dup2_args* uap, register_t* retval) {
    return dodup(SCARG(uap, from), SCARG(uap, to), 0, retval);
}

int sys_dup3(struct lwp*, const struct sys_dup3_args* uap, register_t* retval) {
    return dodup(SCARG(uap, from), SCARG(uap, to), SCARG(uap, flags), retval);
}

int do_fcntl_lock(int fd, int cmd, struct flock* fl) {
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    if (fp->f_type != FTYPE_VNODE) return EINVAL;
    auto* vp = static_cast<struct vnode*>(fp->f_data);
    // Turns a start relative to the file position into an absolute one, in the caller's structure.
    // With the position at 100 and l_start -20 the lock starts at 80; a sum that does not fit
    // off_t is refused.
    if (fl->l_whence == SEEK_CUR && __builtin_add_overflow(fl->l_start, fp->f_offset, &fl->l_start)) return EINVAL;
    struct proc* p = curlwp->l_proc;
    if (cmd == F_GETLK) {
        if (fl->l_type != F_RDLCK && fl->l_type != F_UNLCK && fl->l_type != F_WRLCK) return EINVAL;
        return VOP_ADVLOCK(vp, p, F_GETLK, fl, F_POSIX);
    }
    // Only F_SETLKW may sleep for a conflicting lock. Unlocking below passes plain F_POSIX, as it
    // has nothing to wait for.
    const int flags = cmd == F_SETLKW ? F_POSIX | F_WAIT : F_POSIX;
    switch (fl->l_type) {
    case F_RDLCK:
    case F_WRLCK:
        // A read lock needs a descriptor open for reading, a write lock one open for writing.
        if ((fp->f_flag & (fl->l_type == F_RDLCK ? FREAD : FWRITE)) == 0) return EBADF;
        // Close and exit look for this process's record locks only once it
        // has made one.
        if ((p->p_flag & PK_ADVLOCK) == 0) {
            // p_flag is changed by a plain read and write, so p_lock keeps a concurrent change of
            // another bit from being lost. The mark is set before the lock is requested, so that
            // no record lock exists without it.
            mutex_enter(p->p_lock);
            p->p_flag |= PK_ADVLOCK;
            mutex_exit(p->p_lock);
        }
        return VOP_ADVLOCK(vp, p, F_SETLK, fl, flags);
    case F_UNLCK:
        return VOP_ADVLOCK(vp, p, F_UNLCK, fl, F_POSIX);
    default:
        return EINVAL;
    }
}

int sys_fcntl(struct lwp* l, const struct sys_fcntl_args* uap, register_t* retval) {
    const int fd = SCARG(uap, fd);
    const int cmd = SCARG(uap, cmd);
    void* const arg = SCARG(uap, arg);

    // These commands run before the common hold is taken. The lock commands take their own in
    // do_fcntl_lock. F_CLOSE_ABOVE accepts a number that is not open, and under held_fd it would
    // leave a release pending on a descriptor it had just closed.
    switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW: {
        struct flock fl;
        if (const int error = copyin(arg, &fl, sizeof fl); error != 0) return error;
        const int error = do_fcntl_lock(fd, cmd, &fl);
        // Only F_GETLK has an answer to return: the structure as VOP_ADVLOCK left it.
        if (cmd == F_GETLK && error == 0) return copyout(&fl, arg, sizeof fl);
        return error;
    }
    case F_CLOSE_ABOVE:
        return fcntl_close_above(l, fd);
    case F_HIGHEST_FD:
        *retval = l->l_fd == nullptr ? -1 : __atomic_load_n(&l->l_fd->fd_maxused, __ATOMIC_RELAXED);
        return 0;
    }

    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    // Tested before the switch because these commands carry their direction and length in the
    // command word, so they are recognised by a bit and not by a list.
    if ((static_cast<unsigned>(cmd) & F_FSCTL) != 0) return fcntl_forfs(fd, fp, cmd, arg);

    const int iarg = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
        // A negative minimum becomes a huge unsigned number and ends as EINVAL, the same as one at
        // or beyond either limit.
        const unsigned minfd = static_cast<unsigned>(iarg);
        if (minfd >= soft_fd_limit() || minfd >= static_cast<unsigned>(maxfiles)) return EINVAL;
        int newfd = -1;
        const int error = fd_dup(fp, static_cast<int>(minfd), &newfd, cmd == F_DUPFD_CLOEXEC);
        *retval = newfd;
        return error;
    }
    case F_GETFD: {
        // The slot is indexed without a range check: the fd_getfile above succeeded, so fd names
        // an open slot, and the hold keeps it so.
        const struct fdslot_array* slots = l->l_fd->fd_slots;
        *retval = slots->sa_slot[fd]->fdf_cloexec ? FD_CLOEXEC : 0;
        return 0;
    }
    case F_SETFD:
        fd_set_exclose(l, fd, (iarg & FD_CLOEXEC) != 0);
        return 0;
    case F_GETFL:
        *retval = static_cast<register_t>(OFLAGS(fp->f_flag));
        return 0;
    case F_SETFL:
        return fcntl_setfl(fp, iarg);
    case F_GETOWN: {
        // The owner lives in the object behind the descriptor, which is asked by ioctl; 0 is the
        // answer if it writes none.
        int owner = 0;
        const int error = (*fp->f_ops->fo_ioctl)(fp, FIO_GETOWNER, &owner);
        *retval = owner;
        return error;
    }
    case F_SETOWN: {
        int owner = iarg;
        return (*fp->f_ops->fo_ioctl)(fp, FIO_SETOWNER, &owner);
    }
    case F_GET_NOSIGPIPE:
        *retval = (fp->f_flag & FILE_NOSIGPIPE) != 0;
        return 0;
    case F_SET_NOSIGPIPE:
        if (iarg != 0)
            atomic_or_32(&fp->f_flag, FILE_NOSIGPIPE);
        else
            atomic_and_32(&fp->f_flag, ~FILE_NOSIGPIPE);
        *retval = 0;
        return 0;
    default:
        return EINVAL;
    }
}

int sys_close(struct lwp*, const struct sys_close_args* uap, register_t*) {
    const int fd = SCARG(uap, fd);
    // Takes the hold that fd_close then uses up; this is why a successful path shows no
    // fd_putfile.
    if (fd_getfile(static_cast<unsigned>(fd)) == nullptr) return EBADF;
    // The number may already belong to a file another thread has just opened by the time an
    // interrupted close returns. Running the call again could close that one, hence EINTR in place
    // of ERESTART.
    const int error = fd_close(static_cast<unsigned>(fd));
    return error == ERESTART ? EINTR : error;  // a close is never restarted
}

// Fills a structure in kernel memory and releases the descriptor itself, so the system call below
// copies out to the user with nothing held.
int do_sys_fstat(int fd, struct stat* sb) {
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    const int error = (*fp->f_ops->fo_stat)(fp, sb);
    fd_putfile(static_cast<unsigned>(fd));
    return error;
}

int sys___fstat50(struct lwp*, const struct sys___fstat50_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_fstat(SCARG(uap, fd), &sb);
    if (error != 0) return error;
    return copyout(&sb, SCARG(uap, sb), sizeof sb);
}

int sys_fpathconf(struct lwp*, const struct sys_fpathconf_args* uap, register_t* retval) {
    const int fd = SCARG(uap, fd);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    switch (fp->f_type) {
    case FTYPE_VNODE:
        return VOP_PATHCONF(static_cast<struct vnode*>(fp->f_data), SCARG(uap, name), retval);
    case FTYPE_SOCKET:
    case FTYPE_PIPE:
        // Sockets and pipes have no file system to ask, so the one name they answer is the atomic
        // write size.
        if (SCARG(uap, name) != _PC_PIPE_BUF) return EINVAL;
        *retval = PIPE_BUF;
        return 0;
    case FTYPE_KQUEUE:
        return EINVAL;
    default:
        return EOPNOTSUPP;
    }
}

int sys_flock(struct lwp*, const struct sys_flock_args* uap, register_t*) {
    const int fd = SCARG(uap, fd);
    const int how = SCARG(uap, how);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    if (fp->f_type != FTYPE_VNODE) return EOPNOTSUPP;
    auto* vp = static_cast<struct vnode*>(fp->f_data);
    // The owner is the file object: every descriptor of it shares the lock,
    // and its last close lets go.
    struct flock lf{0, 0, 0, F_UNLCK, SEEK_SET};
    // LOCK_NB is only a modifier and is stripped first. LOCK_SH and LOCK_EX given together match
    // no case and end as EINVAL. The zero start and length in lf cover the whole file.
    switch (how & ~LOCK_NB) {
    case LOCK_UN:
        atomic_and_32(&fp->f_flag, ~FILE_FLOCKED);
        return VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
    case LOCK_SH:
    case LOCK_EX:
        lf.l_type = (how & ~LOCK_NB) == LOCK_SH ? F_RDLCK : F_WRLCK;
        // Marked before the lock is requested, so that a lock is never held by an unmarked file.
        // The mark can therefore also be set while no lock is held, when the request is refused.
        atomic_or_32(&fp->f_flag, FILE_FLOCKED);
        return VOP_ADVLOCK(vp, fp, F_SETLK, &lf, (how & LOCK_NB) != 0 ? F_FLOCK : F_FLOCK | F_WAIT);
    default:
        return EINVAL;
    }
}

int do_posix_fadvise(int fd, off_t offset, off_t len, int advice) {
    off_t end;
    // A negative offset would reach the pager as a huge one.
    if (offset < 0) return EINVAL;
    // Length 0 means to the end of the file. The comparison subtracts instead of adding, so it
    // cannot overflow itself: offset 100 with len INT64_MAX is compared with 0 and refused.
    if (len == 0)
        end = INT64_MAX;
    else if (len > 0 && offset <= INT64_MAX - len)
        end = offset + len;
    else
        return EINVAL;

    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    if (fp->f_type != FTYPE_VNODE) return fp->f_type == FTYPE_SOCKET || fp->f_type == FTYPE_PIPE ? ESPIPE : EOPNOTSUPP;
    auto* vp = static_cast<struct vnode*>(fp->f_data);
    // Reading ahead and dropping pages make sense only for regular files and block devices; on
    // other vnodes the advice is accepted and ignored.
    if ((advice == POSIX_FADV_WILLNEED || advice == POSIX_FADV_DONTNEED) && vp->v_type != VREG && vp->v_type != VBLK)
        return 0;
    switch (advice) {
    case POSIX_FADV_NORMAL:
    case POSIX_FADV_RANDOM:
    case POSIX_FADV_SEQUENTIAL:
        mutex_enter(&fp->f_mutex);
        fp->f_advice = static_cast<uint32_t>(advice);
        mutex_exit(&fp->f_mutex);
        return 0;
    case POSIX_FADV_WILLNEED: {
        // "To the end" is more than a size can say: as much as it can.
        const uint64_t span = static_cast<uint64_t>(end - offset);
        // Where vsize_t has 32 bits, a plain cast would cut a span of 5 GB down to 1 GB; the clamp
        // asks for the largest size instead.
        const vsize_t most = ~static_cast<vsize_t>(0);
        uvm_readahead(&vp->v_uobj, offset, span > most ? most : static_cast<vsize_t>(span));
        return 0;
    }
    case POSIX_FADV_DONTNEED: {
        // Whole pages only: the pages the range covers entirely.
        const uint64_t lo = (static_cast<uint64_t>(offset) + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
        // The start is rounded up and the end down. With 4096-byte pages, offset 100 and length
        // 10000 give lo 4096 and hi 8192, one page; a range inside a single page gives lo >= hi
        // and does nothing.
        const uint64_t hi = static_cast<uint64_t>(end) & ~static_cast<uint64_t>(PAGE_MASK);
        if (lo >= hi || static_cast<uint64_t>(offset) > lo) return 0;
        // VOP_PUTPAGES is entered with the interlock held and releases it, so there is no
        // mutex_exit here. Dirty pages are written and deactivated, not thrown away, so the advice
        // loses no data.
        mutex_enter(vp->v_interlock);
        return VOP_PUTPAGES(vp, lo, hi, PGO_CLEANIT | PGO_DEACTIVATE);
    }
    case POSIX_FADV_NOREUSE:
        return 0;
    default:
        return EINVAL;
    }
}

int sys___posix_fadvise50(struct lwp*, const struct sys___posix_fadvise50_args* uap, register_t* retval) {
    // The error is the call's value; the call itself succeeds.
    *retval = do_posix_fadvise(SCARG(uap, fd), SCARG(uap, offset), SCARG(uap, len), SCARG(uap, advice));
    return 0;
}

int sys_pipe(struct lwp* l, const void*, register_t* retval) {
    int fds[2];
    const int error = pipe1(l, fds, 0);
    if (error != 0) return error;
    // Both numbers go back in the two return registers, so unlike pipe2 there is no user memory
    // that could fail after the pipe exists.
    retval[0] = fds[0];
    retval[1] = fds[1];
    return 0;
}

int sys_pipe2(struct lwp* l, const struct sys_pipe2_args* uap, register_t* retval) {
    // The answer's place is tried first, so that a bad one leaves no
    // descriptors behind.
    int fds[2] = {-1, -1};
    // Writes the -1 pair as a trial. It makes a bad address fail while there is still nothing to
    // undo.
    int error = copyout(fds, SCARG(uap, fildes), sizeof fds);
    if (error != 0) return error;
    error = pipe1(l, fds, SCARG(uap, flags));
    if (error != 0) return error;
    error = copyout(fds, SCARG(uap, fildes), sizeof fds);
    if (error != 0) {
        // Another thread unmapped it meanwhile: nobody learns the numbers.
        for (const int fd : fds)
            if (fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
        return error;
    }
    retval[0] = 0;
    return 0;
}

}  // extern "C"
