// Scatter/gather transfers: `struct uio` describes byte ranges in one
// address space, `uiomove` moves data between a kernel buffer and them;
// and the copies that choose the route by address space (subr_uio.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"

typedef int64_t off_t;

struct proc;
struct vmspace;
struct vm_map;

struct iovec {
    void* iov_base;  // the segment's next byte
    size_t iov_len;  // bytes left in the segment
};

enum uio_rw {
    UIO_READ = 0,   // from the kernel buffer into the segments
    UIO_WRITE = 1,  // from the segments into the kernel buffer
};

struct uio {
    struct iovec* uio_iov;  // the current segment
    int uio_iovcnt;         // segments left
    off_t uio_offset;       // file or device offset of the next byte
    size_t uio_resid;       // bytes left in all
    enum uio_rw uio_rw;
    // The segments' address space; the kernel's (proc0's) means kernel
    // addresses.
    struct vmspace* uio_vmspace;
};

// Makes the segments kernel addresses.
void uio_setup_sysspace(struct uio* uio);
// Moves up to n bytes between buf and the record, advancing it; may sleep.
// A failed copy returns its error with the record as it was before that
// segment's step.
[[nodiscard]] int uiomove(void* buf, size_t n, struct uio* uio);
// For reading a small object: the part of buf from the record's offset
// on; EINVAL for a negative or oversized offset, 0 with nothing moved at
// or beyond buflen.
[[nodiscard]] int uiomove_frombuf(void* buf, size_t buflen, struct uio* uio);
// Stores one character and advances the record; 0 or EFAULT.  Panics on
// an exhausted record.
[[nodiscard]] int ureadc(int c, struct uio* uio);

// Copies between the kernel and an address space: the kernel's, the
// current process's, or another's (through its map); len 0 touches
// nothing.
[[nodiscard]] int copyin_vmspace(struct vmspace* vm, const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int copyout_vmspace(struct vmspace* vm, const void* kaddr, void* uaddr, size_t len);
// The same for a process's address space, held for the copy.
[[nodiscard]] int copyin_proc(struct proc* p, const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int copyout_proc(struct proc* p, const void* kaddr, void* uaddr, size_t len);
// Ioctl argument copies: a kernel copy when the ioctl came from inside
// the kernel (FKIOCTL in ioctlflags).
#define FKIOCTL 0x80000000
[[nodiscard]] int ioctl_copyin(int ioctlflags, const void* src, void* dst, size_t len);
[[nodiscard]] int ioctl_copyout(int ioctlflags, const void* src, void* dst, size_t len);

// What the copies use of processes (kern/kern_proc.cpp) and of the VM
// system (uvm/uvm_map.h, uvm/uvm_extern.h).  Takes a reference on p's
// address space into *vm: 0, or EFAULT when p is another process that is
// exiting or its space has no reference left.
int proc_vmspace_getref(struct proc* p, struct vmspace** vm);
extern "C" {
// Drops a reference to vm.
void uvmspace_free(struct vmspace* vm);
// Moves the record's bytes to or from the addresses in map given by its
// offset.
int uvm_io(struct vm_map* map, struct uio* uio);
}
