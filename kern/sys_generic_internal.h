// The generic read, write and ioctl path below the descriptor lookup
// (kern/sys_generic.cpp), for the engines' callers and their tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/uio.h"

struct file;
struct lwp;

namespace sys_generic {

// The iovec array of a vector call, gathered for the transfer: in place
// when it is already in kernel memory, else copied to small (UIO_SMALLIOV
// entries) or to a kernel allocation.  *total is the byte count.  0,
// EINVAL (no vectors, more than IOV_MAX, a length or running sum above
// 2^31 - 1), ENOMEM or the copy-in's error.  Release with iov_release.
[[nodiscard]] int iov_gather(const struct iovec* iovp, int iovcnt, int flags, struct iovec* small,
                             struct iovec** iovs, size_t* total);
void iov_release(struct iovec* iovs, int iovcnt, int flags, const struct iovec* small);

// One transfer through fp's read or write slot of count bytes in iovs (in
// the calling process's space), with the partial-transfer rule and, for a
// write, SIGPIPE.  *moved: the bytes moved.  The descriptor stays held.
[[nodiscard]] int fileio(int fd, struct file* fp, enum uio_rw rw, struct iovec* iovs, int iovcnt, size_t count,
                         off_t* offset, int flags, size_t* moved);

// ioctl on fp (open for reading or writing) at fd after the lookup: the
// argument marshalling, the generic commands and the result mapping.  The
// descriptor stays held.
[[nodiscard]] int file_ioctl(struct lwp* l, int fd, struct file* fp, unsigned long com, void* data);

}  // namespace sys_generic
