// readv, writev, preadv and pwritev of sorvik32 programs: their vectors
// are arrays of 8-byte entries, converted here and run through the same
// transfer as the native calls; and pipe2, whose pair is written here.

#include "compat/sorvik32/sorvik32_fs.h"

#include <machine/cpu.h>

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "kern/sys_generic_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/syscallargs_descrip.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// Entries converted per copy.
constexpr int kChunk = 8;

// The native array of iov32 in v (iovcnt entries), read kChunk at a time.
int convert_iov(const struct sorvik32_iovec* iov32, int iovcnt, struct iovec* v) {
    struct sorvik32_iovec chunk[kChunk];
    for (int i = 0; i < iovcnt; i += kChunk) {
        // The last round takes what is left: 19 entries are read as 8, 8 and 3. The fixed chunk
        // keeps the stack use at 64 bytes whatever the count.
        const int n = iovcnt - i < kChunk ? iovcnt - i : kChunk;
        if (const int error = copyin(iov32 + i, chunk, static_cast<size_t>(n) * sizeof chunk[0]); error != 0)
            return error;
        for (int k = 0; k < n; k++) {
            // Both fields widen without sign extension, so an address or length with its top bit
            // set stays positive. A fault in a later chunk leaves the earlier entries of v filled,
            // and callers must discard them.
            v[i + k].iov_base = sorvik32_ptr<void*>(chunk[k].iov_base);
            v[i + k].iov_len = chunk[k].iov_len;
        }
    }
    return 0;
}

// Takes over the caller's hold on fd: hold drops it on every return, including the early refusals,
// so a caller must not release the file again.
int dofilerwv32(int fd, struct file* fp, enum uio_rw rw, const struct sorvik32_iovec* iov32, int iovcnt,
                off_t* offset, int flags, register_t* retval) {
    struct held {
        int fd;
        ~held() { fd_putfile(static_cast<unsigned>(fd)); }
    } hold{fd};
    // A count of zero is refused here, whereas sorvik32_get_iov accepts it.
    if (iovcnt <= 0 || iovcnt > SORVIK32_IOV_MAX) return EINVAL;
    struct iovec small[SORVIK32_SMALLIOV];
    const size_t bytes = static_cast<size_t>(iovcnt) * sizeof(struct iovec);
    struct iovec* iovs = iovcnt <= SORVIK32_SMALLIOV ? small : static_cast<struct iovec*>(kmem_alloc(bytes, KM_SLEEPOK));
    if (iovs == nullptr) return ENOMEM;
    // Frees the vector on every way out, but only when it was allocated. The byte count is kept
    // because kmem_free needs the size given to kmem_alloc.
    struct freed {
        struct iovec* v;
        const struct iovec* small;
        size_t bytes;
        ~freed() {
            if (v != small) kmem_free(v, bytes);
        }
    } release{iovs, small, bytes};

    int error = convert_iov(iov32, iovcnt, iovs);
    if (error != 0) return error;
    // A signed 32-bit total, as the program counts it.
    int64_t total = 0;
    // A length of 0x80000000 or more is negative to the program and refused at once. The sum is
    // checked at every entry: two of 1073741824 make 2147483648, one above INT32_MAX, and give
    // EINVAL.
    for (int i = 0; i < iovcnt; i++) {
        if (static_cast<int32_t>(iovs[i].iov_len) < 0) return EINVAL;
        total += static_cast<int64_t>(iovs[i].iov_len);
        if (total > INT32_MAX) return EINVAL;
    }

    // The transfer moves through the entries: tracing needs them as they were.
    struct iovec* traced = nullptr;
    // Tracing is optional: if no copy can be had, the transfer goes ahead untraced.
    if (ktrace_on && ktr_point(KTRFAC_GENIO)) {
        traced = static_cast<struct iovec*>(kmem_alloc(bytes, KM_SLEEPOK));
        if (traced != nullptr) memcpy(traced, iovs, bytes);
    }
    size_t moved = 0;
    error = sys_generic::fileio(fd, fp, rw, iovs, iovcnt, static_cast<size_t>(total), offset, flags, &moved);
    if (traced != nullptr) {
        // Tracing may have been switched off during the transfer, so the flag is tested again; the
        // copy is freed either way.
        if (ktrace_on) ktr_geniov(fd, rw, traced, moved, error);
        kmem_free(traced, bytes);
    }
    *retval = static_cast<register_t>(moved);
    return error;
}

// The file at fd open for mode, held; null (EBADF) otherwise.
struct file* getfile_for(int fd, int mode) {
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp == nullptr) return nullptr;
    // The hold taken by fd_getfile has to be dropped here, since the caller sees only null and
    // cannot do it.
    if ((fp->f_flag & mode) == 0) {
        fd_putfile(static_cast<unsigned>(fd));
        return nullptr;
    }
    return fp;
}

// A positioned vector call: a seekable vnode that takes the offset.
int positioned(int fd, int mode, enum uio_rw rw, sorvik32_uptr_t iovp, int iovcnt, off_t offset,
               register_t* retval) {
    struct file* fp = getfile_for(fd, mode);
    if (fp == nullptr) return EBADF;
    auto* vp = static_cast<struct vnode*>(fp->f_data);
    int error = 0;
    // The type is tested first, because f_data is a vnode only for that type and v_type must not
    // be read otherwise.
    if (fp->f_type != FTYPE_VNODE || vp->v_type == VFIFO)
        error = ESPIPE;
    else
        error = VOP_SEEK(vp, fp->f_offset, offset, fp->f_cred);
    if (error != 0) {
        // dofilerwv32 has not yet taken over the hold, so this path releases it itself.
        fd_putfile(static_cast<unsigned>(fd));
        return error;
    }
    // The transfer gets the address of the local offset and no advance flag, so the file's own
    // position stays put.
    return dofilerwv32(fd, fp, rw, sorvik32_ptr<const struct sorvik32_iovec*>(iovp), iovcnt, &offset, 0, retval);
}

}  // namespace

extern "C" {

// Returns small when the entries fit in ssize, otherwise an allocation the caller must free with
// the same byte count. A bad count, lack of memory and a fault all come back as null.
struct iovec* sorvik32_get_iov(const struct sorvik32_iovec* iov32, int iovcnt, struct iovec* small, int ssize) {
    if (iovcnt < 0 || iovcnt > SORVIK32_IOV_MAX) return nullptr;
    const size_t bytes = static_cast<size_t>(iovcnt) * sizeof(struct iovec);
    struct iovec* v = iovcnt > ssize ? static_cast<struct iovec*>(kmem_alloc(bytes, KM_SLEEPOK)) : small;
    if (v == nullptr) return nullptr;
    if (convert_iov(iov32, iovcnt, v) != 0) {
        if (v != small) kmem_free(v, bytes);
        return nullptr;
    }
    return v;
}

int dofilereadv32(int fd, struct file* fp, const struct sorvik32_iovec* iov32, int iovcnt, off_t* offset,
                  int flags, register_t* retval) {
    return dofilerwv32(fd, fp, UIO_READ, iov32, iovcnt, offset, flags, retval);
}

int dofilewritev32(int fd, struct file* fp, const struct sorvik32_iovec* iov32, int iovcnt, off_t* offset,
                   int flags, register_t* retval) {
    return dofilerwv32(fd, fp, UIO_WRITE, iov32, iovcnt, offset, flags, retval);
}

int sorvik32_readv(struct lwp*, const struct sorvik32_readv_args* uap, register_t* retval) {
    const int fd = SCARG32(uap, fd);
    struct file* fp = getfile_for(fd, FREAD);
    if (fp == nullptr) return EBADF;
    // The file's own offset is passed with the advance flag, so successive calls continue where
    // the last one stopped. The hold from getfile_for ends inside the callee.
    return dofilereadv32(fd, fp, sorvik32_ptr<const struct sorvik32_iovec*>(SCARG32(uap, iovp)),
                         SCARG32(uap, iovcnt), &fp->f_offset, FILEIO_ADVANCE_OFFSET, retval);
}

int sorvik32_writev(struct lwp*, const struct sorvik32_writev_args* uap, register_t* retval) {
    const int fd = SCARG32(uap, fd);
    struct file* fp = getfile_for(fd, FWRITE);
    if (fp == nullptr) return EBADF;
    return dofilewritev32(fd, fp, sorvik32_ptr<const struct sorvik32_iovec*>(SCARG32(uap, iovp)),
                          SCARG32(uap, iovcnt), &fp->f_offset, FILEIO_ADVANCE_OFFSET, retval);
}

int sorvik32_preadv(struct lwp*, const struct sorvik32_preadv_args* uap, register_t* retval) {
    // The offset arrives in two slots, low word first: low 0 and high 1 mean 4294967296.
    return positioned(SCARG32(uap, fd), FREAD, UIO_READ, SCARG32(uap, iovp), SCARG32(uap, iovcnt),
                      SCARG32_64(uap, offset), retval);
}

int sorvik32_pwritev(struct lwp*, const struct sorvik32_pwritev_args* uap, register_t* retval) {
    return positioned(SCARG32(uap, fd), FWRITE, UIO_WRITE, SCARG32(uap, iovp), SCARG32(uap, iovcnt),
                      SCARG32_64(uap, offset), retval);
}

int sorvik32_pipe2(struct lwp* l, const struct sorvik32_pipe2_args* uap, register_t* retval) {
    // The native call writes the pair and closes it when the place faults.
    struct sys_pipe2_args na = {};
    // The pair is two 32-bit integers for either kind of program, so the native call can write it
    // directly.
    na.fildes.datum = sorvik32_ptr<int*>(SCARG32(uap, fildes));
    na.flags.datum = SCARG32(uap, flags);
    const int error = sys_pipe2(l, &na, retval);
    // The descriptors travel through memory, so the value of a successful call is set to zero.
    if (error == 0) retval[0] = 0;
    return error;
}

}  // extern "C"
