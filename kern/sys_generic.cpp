// read, write, readv, writev and ioctl on any descriptor: the transfer
// engines shared with the positioned calls, and ioctl's argument
// marshalling.  Every path holds the descriptor between fd_getfile and
// fd_putfile and releases it exactly once.

#include "sys/syscallargs_descrip.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "kern/kern_sig_standin.h"
#include "sys/ktrace.h"
#include "kern/sys_generic_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// The largest byte count of one call: the residual count is signed 32-bit.
constexpr size_t kMaxCount = 0x7fffffff;

constexpr int kSigpipe = 13;

// Arguments this small are marshalled on the stack.
constexpr size_t kStackArg = 128;

// The disk-label commands of the 404-byte label, encoded with their
// 408-byte successor's length; the two lengths differ in bits 18-19.
constexpr unsigned long kLabelLengthBits = 0x000c0000UL;
// The commands as the objects know them, with the 408-byte length in the word; file_ioctl turns
// the shorter forms into these.
constexpr unsigned long kWideLabelCommands[] = {0x41986465UL, 0x41986472UL, 0x81986466UL, 0x81986467UL};

// Releases a hold already taken by fd_getfile when its scope ends. Whoever builds one must not
// also call fd_putfile for the same hold.
struct held_fd {
    int fd;
    ~held_fd() { fd_putfile(static_cast<unsigned>(fd)); }
};

// The transfer under every read and write: inlined into the one-buffer
// calls, which run it for every read and write.
inline __attribute__((always_inline)) int transfer(struct file* fp, enum uio_rw rw, struct iovec* iovs, int iovcnt,
                                                   size_t count, off_t* offset, int flags, size_t* moved) {
    struct uio auio;
    auio.uio_iov = iovs;
    auio.uio_iovcnt = iovcnt;
    auio.uio_offset = *offset;
    auio.uio_resid = count;
    auio.uio_rw = rw;
    // The buffers are addresses in the current process, even when the iovec array itself came from
    // the kernel.
    auio.uio_vmspace = curlwp->l_proc->p_vmspace;
    int error = rw == UIO_READ ? (*fp->f_ops->fo_read)(fp, offset, &auio, fp->f_cred, flags)
                               : (*fp->f_ops->fo_write)(fp, offset, &auio, fp->f_cred, flags);
    // Bytes already moved are reported; the interruption is not.
    if (__predict_false(error != 0)) {
        // If 4096 bytes were asked for and 1000 moved before a signal, the call reports 1000 and
        // no error; with nothing moved the error stands. EPIPE is not in the list, so a broken
        // pipe is reported even after a partial write.
        if (auio.uio_resid != count && (error == ERESTART || error == EINTR || error == EWOULDBLOCK)) error = 0;
        if (rw == UIO_WRITE && error == EPIPE && (fp->f_flag & FILE_NOSIGPIPE) == 0) {
            // psignal has to be called with proc_lock held. The signal comes on top of the EPIPE
            // that is still returned, unless the file has opted out through FILE_NOSIGPIPE.
            mutex_enter(proc_lock);
            psignal(curlwp->l_proc, kSigpipe);
            mutex_exit(proc_lock);
        }
    }
    *moved = count - auio.uio_resid;
    return error;
}

// One buffer, the descriptor held by the caller and released here.
inline __attribute__((always_inline)) int rw_one(int fd, struct file* fp, enum uio_rw rw, void* buf, size_t nbyte,
                                                 off_t* offset, int flags, register_t* retval) {
    held_fd hold{fd};
    // The hold is already owned here, so this early return releases the descriptor too.
    if (nbyte > kMaxCount) return EINVAL;
    struct iovec iov{buf, nbyte};
    size_t moved;
    const int error = transfer(fp, rw, &iov, 1, nbyte, offset, flags, &moved);
    // The tracer gets buf and not iov, because the transfer moves the iovec along as it goes.
    if (ktrace_on) ktr_genio(fd, rw, buf, moved, error);
    *retval = static_cast<register_t>(moved);
    return error;
}

}  // namespace

namespace sys_generic {

// Brings in the iovec array and adds up its lengths. On success the caller passes *iovs to
// iov_release with the same iovcnt, flags and small; on failure everything is already released and
// *iovs is null. A kernel array is used in place, so the transfer will change the caller's own
// entries.
int iov_gather(const struct iovec* iovp, int iovcnt, int flags, struct iovec* small, struct iovec** iovs,
               size_t* total) {
    *iovs = nullptr;
    // The upper bound also keeps the byte size computed below from overflowing.
    if (iovcnt <= 0 || iovcnt > IOV_MAX) return EINVAL;
    struct iovec* v;
    if ((flags & FILEIO_KERNEL_IOV) != 0) {
        v = const_cast<struct iovec*>(iovp);
    } else {
        const size_t bytes = static_cast<size_t>(iovcnt) * sizeof(struct iovec);
        v = iovcnt <= UIO_SMALLIOV ? small : static_cast<struct iovec*>(kmem_alloc(bytes, KM_SLEEPOK));
        if (v == nullptr) return ENOMEM;
        if (const int error = copyin(iovp, v, bytes); error != 0) {
            iov_release(v, iovcnt, flags, small);
            return error;
        }
    }
    size_t sum = 0;
    for (int i = 0; i < iovcnt; i++) {
        // sum never exceeds kMaxCount, so the subtraction cannot wrap. With 0x7ffffff0 bytes
        // counted, only 0xf are left and an entry of 0x20 is refused; adding first could have
        // wrapped past the check.
        if (v[i].iov_len > kMaxCount || v[i].iov_len > kMaxCount - sum) {
            iov_release(v, iovcnt, flags, small);
            return EINVAL;
        }
        sum += v[i].iov_len;
    }
    *iovs = v;
    *total = sum;
    return 0;
}

// Frees only what iov_gather allocated; null, the caller's small array and a kernel array are left
// alone. The size is worked out again from iovcnt, so it must be the count used to allocate.
void iov_release(struct iovec* iovs, int iovcnt, int flags, const struct iovec* small) {
    if (iovs == nullptr || iovs == small || (flags & FILEIO_KERNEL_IOV) != 0) return;
    kmem_free(iovs, static_cast<size_t>(iovcnt) * sizeof(struct iovec));
}

// The transfer for callers that hold the descriptor themselves: unlike rw_one it neither releases
// it nor checks count, which iov_gather has already limited.
int fileio(int fd, struct file* fp, enum uio_rw rw, struct iovec* iovs, int iovcnt, size_t count, off_t* offset,
           int flags, size_t* moved) {
    (void)fd;
    return transfer(fp, rw, iovs, iovcnt, count, offset, flags, moved);
}

int file_ioctl(struct lwp* l, int fd, struct file* fp, unsigned long com, void* data) {
    // Close-on-exec belongs to the descriptor and not to the file behind it, so the object is
    // never asked.
    if (com == FIO_SETCLOEXEC || com == FIO_CLRCLOEXEC) {
        fd_set_exclose(l, fd, com == FIO_SETCLOEXEC);
        return 0;
    }
    // len is what the caller's structure holds, size what the object will see. They differ only
    // for the label commands: 404 bytes are copied in, the last 4 of the 408 are zeroed, and 404
    // go back.
    const size_t len = IOCPARM_LEN(com);
    size_t size = len;
    if (IOCGROUP(com) == 'd') {
        for (const unsigned long wide : kWideLabelCommands) {
            // 0x41946465, for example, carries length 0x194 (404); flipping the two bits gives
            // 0x41986465 with length 0x198 (408), which is in the table.
            if ((com ^ kLabelLengthBits) == wide) {
                com = wide;
                size = IOCPARM_LEN(wide);
            }
        }
    }
    // Refused before any allocation, so a command word cannot ask for an arbitrarily large kernel
    // buffer.
    if (len > IOCPARM_MAX) return ENOTTY;

    alignas(8) unsigned char stackbuf[kStackArg];
    unsigned char* buf = nullptr;
    void* arg = data;  // commands without a length word take the argument itself
    if ((com & 0xffff0000UL) != 0) {
        buf = size <= sizeof stackbuf ? stackbuf : static_cast<unsigned char*>(kmem_alloc(size, KM_SLEEPOK));
        arg = buf;
        if ((com & IOC_IN) != 0 && len > 0) {
            if (const int error = copyin(data, buf, len); error != 0) {
                if (buf != stackbuf) kmem_free(buf, size);
                return error;
            }
            // Clears the part the caller did not supply, so the object does not read leftover
            // memory as label data. For all other commands the length is zero.
            memset(buf + len, 0, size - len);
            if (ktrace_on) ktr_genio(fd, UIO_WRITE, data, len, 0);
        } else if ((com & (IOC_IN | IOC_VOID)) != 0) {
            // With no data to fetch, the argument word itself goes into the buffer, and the object
            // finds it there through arg.
            memcpy(buf, &data, sizeof data);
        } else if ((com & IOC_OUT) != 0 && len > 0) {
            // Whatever the object leaves unwritten reaches the caller as zeroes and not as old
            // kernel memory.
            memset(buf, 0, size);
        }
    }

    int error;
    if (com == FIO_SETASYNC || com == FIO_SETNBIO) {
        // The flag changes whatever the object answers.
        const uint32_t flag = com == FIO_SETASYNC ? FASYNC : FNONBLOCK;
        int on;
        // The buffer is raw bytes, so the int is copied out of it and not read through a cast
        // pointer.
        memcpy(&on, arg, sizeof on);
        if (on != 0)
            atomic_or_32(&fp->f_flag, flag);
        else
            atomic_and_32(&fp->f_flag, ~flag);
        error = (*fp->f_ops->fo_ioctl)(fp, com, arg);
    } else {
        error = (*fp->f_ops->fo_ioctl)(fp, com, arg);
        if (error == 0 && (com & IOC_OUT) != 0 && len > 0) {
            // Copies len and not size: a caller with the shorter label has room for only 404
            // bytes.
            error = copyout(buf, data, len);
            if (ktrace_on) ktr_genio(fd, UIO_READ, data, len, error);
        }
    }
    if (buf != nullptr && buf != stackbuf) kmem_free(buf, size);

    // EPASSTHROUGH says that no layer knew the command; it is internal to the kernel, and the user
    // sees ENOTTY.
    if (error == EPASSTHROUGH) return ENOTTY;
    // A bare -1 is no errno, so the command is logged in its decoded parts together with the
    // process, and the caller gets ENOTTY.
    if (error == -1) {
        struct proc* p = l->l_proc;
        printf("sys_ioctl: _IO%s%s('%c', %lu, %lu) returned -1: pid=%d comm=%s\n", (com & IOC_IN) ? "W" : "",
               (com & IOC_OUT) ? "R" : "", static_cast<char>(IOCGROUP(com)), com & 0xff,
               static_cast<unsigned long>(len), static_cast<int>(p->p_pid), p->p_comm);
        return ENOTTY;
    }
    return error;
}

}  // namespace sys_generic

extern "C" {

// Takes over the caller's hold on fd and releases it, on errors too, so the caller must not call
// fd_putfile afterwards. It does not test FREAD; that check is the caller's.
int dofileread(int fd, struct file* fp, void* buf, size_t nbyte, off_t* offset, int flags, register_t* retval) {
    return rw_one(fd, fp, UIO_READ, buf, nbyte, offset, flags, retval);
}

int dofilewrite(int fd, struct file* fp, const void* buf, size_t nbyte, off_t* offset, int flags,
                register_t* retval) {
    return rw_one(fd, fp, UIO_WRITE, const_cast<void*>(buf), nbyte, offset, flags, retval);
}

}  // extern "C"

namespace {

int do_filerwv(int fd, enum uio_rw rw, const struct iovec* iovp, int iovcnt, off_t* offset, int flags,
               register_t* retval) {
    // Tested before the descriptor, so an empty vector gives EINVAL even when fd is bad.
    if (iovcnt == 0) return EINVAL;
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    if ((fp->f_flag & (rw == UIO_READ ? FREAD : FWRITE)) == 0) return EBADF;
    if (offset != nullptr) {
        // The cast alone touches nothing: vp is followed only once f_type has shown that f_data is
        // a vnode.
        auto* vp = static_cast<struct vnode*>(fp->f_data);
        if (fp->f_type != FTYPE_VNODE || vp->v_type == VFIFO) return ESPIPE;
        // Lets the file system refuse the position before any buffers are gathered.
        if (const int error = VOP_SEEK(vp, fp->f_offset, *offset, fp->f_cred); error != 0) return error;
    } else {
        // Without a position of its own the call uses the file's, and a flag from the caller,
        // FILEIO_ADVANCE_OFFSET, asks for it to be moved.
        offset = &fp->f_offset;
    }
    struct iovec small[UIO_SMALLIOV];
    struct iovec* iovs;
    size_t count;
    if (const int error = sys_generic::iov_gather(iovp, iovcnt, flags, small, &iovs, &count); error != 0)
        return error;
    // The slot moves through the iovecs: tracing needs them as they were.
    struct iovec* traced = nullptr;
    const size_t iovbytes = static_cast<size_t>(iovcnt) * sizeof(struct iovec);
    if (ktrace_on && ktr_point(KTRFAC_GENIO)) {
        traced = static_cast<struct iovec*>(kmem_alloc(iovbytes, KM_SLEEPOK));
        memcpy(traced, iovs, iovbytes);
    }
    size_t moved;
    const int error = sys_generic::fileio(fd, fp, rw, iovs, iovcnt, count, offset, flags, &moved);
    *retval = static_cast<register_t>(moved);
    if (traced != nullptr) {
        // Tracing may have been switched off during the transfer, so it is tested again; the copy
        // is freed either way.
        if (ktrace_on) ktr_geniov(fd, rw, traced, moved, error);
        kmem_free(traced, iovbytes);
    }
    sys_generic::iov_release(iovs, iovcnt, flags, small);
    return error;
}

}  // namespace

extern "C" {

int do_filereadv(int fd, const struct iovec* iovp, int iovcnt, off_t* offset, int flags, register_t* retval) {
    return do_filerwv(fd, UIO_READ, iovp, iovcnt, offset, flags, retval);
}

int do_filewritev(int fd, const struct iovec* iovp, int iovcnt, off_t* offset, int flags, register_t* retval) {
    return do_filerwv(fd, UIO_WRITE, iovp, iovcnt, offset, flags, retval);
}

int sys_read(struct lwp*, const struct sys_read_args* uap, register_t* retval) {
    const int fd = SCARG(uap, fd);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    // Released by hand because rw_one builds the held_fd for this hold; having one here as well
    // would release the descriptor twice.
    if ((fp->f_flag & FREAD) == 0) {
        fd_putfile(static_cast<unsigned>(fd));
        return EBADF;
    }
    return rw_one(fd, fp, UIO_READ, SCARG(uap, buf), SCARG(uap, nbyte), &fp->f_offset, FILEIO_ADVANCE_OFFSET,
                  retval);
}

int sys_write(struct lwp*, const struct sys_write_args* uap, register_t* retval) {
    const int fd = SCARG(uap, fd);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    if ((fp->f_flag & FWRITE) == 0) {
        fd_putfile(static_cast<unsigned>(fd));
        return EBADF;
    }
    return rw_one(fd, fp, UIO_WRITE, const_cast<void*>(SCARG(uap, buf)), SCARG(uap, nbyte), &fp->f_offset,
                  FILEIO_ADVANCE_OFFSET, retval);
}

int sys_readv(struct lwp*, const struct sys_readv_args* uap, register_t* retval) {
    return do_filereadv(SCARG(uap, fd), SCARG(uap, iovp), SCARG(uap, iovcnt), nullptr, FILEIO_ADVANCE_OFFSET,
                        retval);
}

int sys_writev(struct lwp*, const struct sys_writev_args* uap, register_t* retval) {
    return do_filewritev(SCARG(uap, fd), SCARG(uap, iovp), SCARG(uap, iovcnt), nullptr, FILEIO_ADVANCE_OFFSET,
                         retval);
}

int sys_ioctl(struct lwp* l, const struct sys_ioctl_args* uap, register_t*) {
    const int fd = SCARG(uap, fd);
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return EBADF;
    held_fd hold{fd};
    // Either access mode is enough, whatever the command's direction, which describes the argument
    // and not the file.
    if ((fp->f_flag & (FREAD | FWRITE)) == 0) return EBADF;
    return sys_generic::file_ioctl(l, fd, fp, SCARG(uap, com), SCARG(uap, data));
}

}  // extern "C"
