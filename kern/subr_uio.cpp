// Transfers between address spaces (sys/uio.h).

#include "sys/uio.h"

#include <machine/cpu.h>

#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

namespace {

// The kernel's address space is process 0's.
bool kernel_space(const struct vmspace* vm) { return vm == proc0.p_vmspace; }

// Null when no lwp is current or it has no process. A non-null space then never matches, so the
// copies below go through the map instead of copyin and copyout.
struct vmspace* current_space() {
    struct lwp* l = curlwp;
    return l != nullptr && l->l_proc != nullptr ? l->l_proc->p_vmspace : nullptr;
}

// Another process's space, through its map: the map is the first member
// of struct vmspace.
int copy_foreign(struct vmspace* vm, void* kbuf, const void* uaddr, size_t len, enum uio_rw rw) {
    // The iovec describes the kernel buffer and uio_offset carries the foreign address, so the map
    // plays the part of a file: UIO_READ fills kbuf from it, UIO_WRITE stores kbuf into it.
    struct iovec iov = {kbuf, len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = static_cast<off_t>(reinterpret_cast<uintptr_t>(uaddr));
    uio.uio_resid = len;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    return uvm_io(reinterpret_cast<struct vm_map*>(vm), &uio);
}

}  // namespace

// Needed before a transfer whose iovecs hold kernel addresses: uiomove and ureadc choose the copy
// routine from uio_vmspace alone.
void uio_setup_sysspace(struct uio* uio) { uio->uio_vmspace = proc0.p_vmspace; }

int copyin_vmspace(struct vmspace* vm, const void* uaddr, void* kaddr, size_t len) {
    if (len == 0) return 0;
    // The kernel test has to come before the current-space test: for a thread of process 0 both
    // hold, and copyin would be handed a kernel address.
    if (kernel_space(vm)) return kcopy(uaddr, kaddr, len);
    if (vm == current_space()) return copyin(uaddr, kaddr, len);
    return copy_foreign(vm, kaddr, uaddr, len, UIO_READ);
}

int copyout_vmspace(struct vmspace* vm, const void* kaddr, void* uaddr, size_t len) {
    if (len == 0) return 0;
    if (kernel_space(vm)) return kcopy(kaddr, uaddr, len);
    if (vm == current_space()) return copyout(kaddr, uaddr, len);
    // The cast only satisfies the iovec's non-const base; with UIO_WRITE the buffer is read, not
    // written.
    return copy_foreign(vm, const_cast<void*>(kaddr), uaddr, len, UIO_WRITE);
}

int copyin_proc(struct proc* p, const void* uaddr, void* kaddr, size_t len) {
    struct vmspace* vm = nullptr;
    int error = proc_vmspace_getref(p, &vm);
    if (error != 0) return error;
    // The reference from proc_vmspace_getref keeps the space alive during the copy. It is dropped
    // whether or not the copy succeeds, but not when taking it failed.
    error = copyin_vmspace(vm, uaddr, kaddr, len);
    uvmspace_free(vm);
    return error;
}

int copyout_proc(struct proc* p, const void* kaddr, void* uaddr, size_t len) {
    struct vmspace* vm = nullptr;
    int error = proc_vmspace_getref(p, &vm);
    if (error != 0) return error;
    error = copyout_vmspace(vm, kaddr, uaddr, len);
    uvmspace_free(vm);
    return error;
}

int ioctl_copyin(int ioctlflags, const void* src, void* dst, size_t len) {
    // FKIOCTL marks an ioctl made from inside the kernel, whose data pointers are kernel addresses
    // that copyin is not meant for.
    if ((static_cast<unsigned>(ioctlflags) & FKIOCTL) != 0) return kcopy(src, dst, len);
    return copyin(src, dst, len);
}

int ioctl_copyout(int ioctlflags, const void* src, void* dst, size_t len) {
    if ((static_cast<unsigned>(ioctlflags) & FKIOCTL) != 0) return kcopy(src, dst, len);
    return copyout(src, dst, len);
}

namespace {

// One segment of a transfer.  The common kernel and own-process cases go
// straight to their copy routine.
inline __attribute__((always_inline)) int uio_copy(struct vmspace* vm, bool kernel, bool out, char* cp, void* base,
                                                   size_t cnt) {
    if (kernel) return out ? kcopy(cp, base, cnt) : kcopy(base, cp, cnt);
    // Runs once per segment, so a long transfer with many segments gives way between them. Kernel
    // copies have already returned above and never switch here.
    if ((curcpu()->ci_schedstate.spc_flags & SPCF_SHOULDYIELD) != 0) preempt();
    if (vm == current_space()) return out ? copyout(cp, base, cnt) : copyin(base, cp, cnt);
    return out ? copyout_vmspace(vm, cp, base, cnt) : copyin_vmspace(vm, base, cp, cnt);
}

// The general case: empty segments skipped, the request spread over
// several.
__attribute__((noinline)) int uiomove_walk(char* cp, size_t n, struct uio* uio) {
    struct vmspace* const vm = uio->uio_vmspace;
    const bool kernel = kernel_space(vm);
    const bool out = uio->uio_rw == UIO_READ;
    // Relies on uio_resid being the sum of the segment lengths: cnt below is bounded by the
    // segment and by n, not by uio_resid.
    while (n > 0 && uio->uio_resid > 0) {
        struct iovec* iov = uio->uio_iov;
        if (iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        // With n = 10 and segments of 4 and 8 bytes, cnt is 4 and then 6; the second segment keeps
        // 2 bytes and uio_resid goes from 12 to 2.
        const size_t cnt = iov->iov_len < n ? iov->iov_len : n;
        // Segments copied before the error stay accounted for, so uio_resid tells the caller how
        // far the transfer got.
        if (const int error = uio_copy(vm, kernel, out, cp, iov->iov_base, cnt); error != 0) return error;
        iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
        iov->iov_len -= cnt;
        uio->uio_resid -= cnt;
        uio->uio_offset += static_cast<off_t>(cnt);
        cp += cnt;
        n -= cnt;
    }
    return 0;
}

}  // namespace

// Most transfers fit in the current segment: one copy, no walk.
int uiomove(void* buf, size_t n, struct uio* uio) {
    struct iovec* const iov = uio->uio_iov;
    // A zero n is tested first and leaves the iovec unread; for any other n, uio_iov must point to
    // an iovec even if uio_resid is 0.
    if (__predict_false(n == 0 || n > iov->iov_len || uio->uio_resid == 0))
        return uiomove_walk(static_cast<char*>(buf), n, uio);
    struct vmspace* const vm = uio->uio_vmspace;
    if (const int error = uio_copy(vm, kernel_space(vm), uio->uio_rw == UIO_READ, static_cast<char*>(buf),
                                   iov->iov_base, n);
        error != 0)
        return error;
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    // A segment used up here stays current with length 0. The next non-empty request exceeds that
    // length and so goes to uiomove_walk, which skips it.
    iov->iov_len -= n;
    uio->uio_resid -= n;
    uio->uio_offset += static_cast<off_t>(n);
    return 0;
}

int uiomove_frombuf(void* buf, size_t buflen, struct uio* uio) {
    const off_t off = uio->uio_offset;
    // Where off_t is wider than size_t, a huge offset would be cut by the casts below and land
    // inside the buffer.
    if (off < 0 || static_cast<uint64_t>(off) > SIZE_MAX) return EINVAL;
    // At or past the end nothing moves and uio_resid is unchanged, which a reader sees as end of
    // file. With buflen 100 and offset 40, up to 60 bytes are offered.
    if (static_cast<size_t>(off) >= buflen) return 0;
    return uiomove(static_cast<char*>(buf) + off, buflen - static_cast<size_t>(off), uio);
}

int ureadc(int c, struct uio* uio) {
    if (uio->uio_resid == 0) panic("ureadc: non-positive resid");
    for (;;) {
        // A non-zero uio_resid promises a non-empty segment further on, so running out of segments
        // means the counts disagree.
        if (uio->uio_iovcnt <= 0) panic("ureadc: non-positive iovcnt");
        if (uio->uio_iov->iov_len != 0) break;
        uio->uio_iov++;
        uio->uio_iovcnt--;
    }
    struct iovec* iov = uio->uio_iov;
    // subyte stores into the current process, so a uio that is not the kernel's must belong to
    // that process.
    if (kernel_space(uio->uio_vmspace))
        *static_cast<char*>(iov->iov_base) = static_cast<char>(c);
    else if (subyte(iov->iov_base, c) < 0)
        return EFAULT;
    iov->iov_base = static_cast<char*>(iov->iov_base) + 1;
    iov->iov_len--;
    uio->uio_resid--;
    uio->uio_offset++;
    return 0;
}
