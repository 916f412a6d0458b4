// The descriptor system calls and the generic read, write and ioctl path:
// their argument records and handlers (kern/sys_descrip.cpp,
// kern/sys_generic.cpp), and the transfer engines the positioned calls of
// the vnode layer share.  A record holds one register-wide slot per
// argument word, in order, as the system-call entry gathers them; a 64-bit
// argument follows a padding word.  A handler returns 0 or an error number
// and its result in retval[0].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallarg.h"
#include "sys/uio.h"

struct lwp;
struct file;
struct stat;
struct flock;

// The vector engines copy up to this many iovecs to the stack, and refuse
// more than IOV_MAX (the host test build's C library has its own).
#undef IOV_MAX
#define UIO_SMALLIOV 8
#define IOV_MAX 1024

struct sys_read_args {
    syscallarg(int) fd;
    syscallarg(void*) buf;
    syscallarg(size_t) nbyte;
};
struct sys_write_args {
    syscallarg(int) fd;
    syscallarg(const void*) buf;
    syscallarg(size_t) nbyte;
};
struct sys_readv_args {
    syscallarg(int) fd;
    syscallarg(const struct iovec*) iovp;
    syscallarg(int) iovcnt;
};
struct sys_writev_args {
    syscallarg(int) fd;
    syscallarg(const struct iovec*) iovp;
    syscallarg(int) iovcnt;
};
struct sys_ioctl_args {
    syscallarg(int) fd;
    syscallarg(unsigned long) com;
    syscallarg(void*) data;
};

struct sys_close_args {
    syscallarg(int) fd;
};
struct sys_dup_args {
    syscallarg(int) fd;
};
struct sys_dup2_args {
    syscallarg(int) from;
    syscallarg(int) to;
};
struct sys_dup3_args {
    syscallarg(int) from;
    syscallarg(int) to;
    syscallarg(int) flags;
};
struct sys_fcntl_args {
    syscallarg(int) fd;
    syscallarg(int) cmd;
    syscallarg(void*) arg;
};
struct sys___fstat50_args {
    syscallarg(int) fd;
    syscallarg(struct stat*) sb;
};
struct sys_fpathconf_args {
    syscallarg(int) fd;
    syscallarg(int) name;
};
struct sys_flock_args {
    syscallarg(int) fd;
    syscallarg(int) how;
};
struct sys___posix_fadvise50_args {
    syscallarg(int) fd;
    syscallarg(int) pad;
    syscallarg(int64_t) offset;
    syscallarg(int64_t) len;
    syscallarg(int) advice;
};
struct sys_pipe2_args {
    syscallarg(int*) fildes;
    syscallarg(int) flags;
};

extern "C" {
[[nodiscard]] int sys_read(struct lwp* l, const struct sys_read_args* uap, register_t* retval);
[[nodiscard]] int sys_write(struct lwp* l, const struct sys_write_args* uap, register_t* retval);
[[nodiscard]] int sys_readv(struct lwp* l, const struct sys_readv_args* uap, register_t* retval);
[[nodiscard]] int sys_writev(struct lwp* l, const struct sys_writev_args* uap, register_t* retval);
[[nodiscard]] int sys_ioctl(struct lwp* l, const struct sys_ioctl_args* uap, register_t* retval);

// The single-buffer engines: the caller holds fd (fd_getfile) and has
// checked the access mode; they always release it.  offset is the file's
// f_position or the positioned call's own.  retval: bytes moved.
[[nodiscard]] int dofileread(int fd, struct file* fp, void* buf, size_t nbyte, off_t* offset, int flags,
                             register_t* retval);
[[nodiscard]] int dofilewrite(int fd, struct file* fp, const void* buf, size_t nbyte, off_t* offset, int flags,
                              register_t* retval);
// The vector engines look fd up themselves; offset null means the file's
// own position, else the positioned call's (a seekable vnode only).
[[nodiscard]] int do_filereadv(int fd, const struct iovec* iovp, int iovcnt, off_t* offset, int flags,
                               register_t* retval);
[[nodiscard]] int do_filewritev(int fd, const struct iovec* iovp, int iovcnt, off_t* offset, int flags,
                                register_t* retval);

[[nodiscard]] int sys_close(struct lwp* l, const struct sys_close_args* uap, register_t* retval);
[[nodiscard]] int sys_dup(struct lwp* l, const struct sys_dup_args* uap, register_t* retval);
[[nodiscard]] int sys_dup2(struct lwp* l, const struct sys_dup2_args* uap, register_t* retval);
[[nodiscard]] int sys_dup3(struct lwp* l, const struct sys_dup3_args* uap, register_t* retval);
// from duplicated onto exactly to, closing what to held; retval is to.
[[nodiscard]] int dodup(int from, int to, int flags, register_t* retval);
[[nodiscard]] int sys_fcntl(struct lwp* l, const struct sys_fcntl_args* uap, register_t* retval);
[[nodiscard]] int sys___fstat50(struct lwp* l, const struct sys___fstat50_args* uap, register_t* retval);
[[nodiscard]] int sys_fpathconf(struct lwp* l, const struct sys_fpathconf_args* uap, register_t* retval);
[[nodiscard]] int sys_flock(struct lwp* l, const struct sys_flock_args* uap, register_t* retval);
[[nodiscard]] int sys___posix_fadvise50(struct lwp* l, const struct sys___posix_fadvise50_args* uap,
                                        register_t* retval);
[[nodiscard]] int sys_pipe(struct lwp* l, const void* uap, register_t* retval);
[[nodiscard]] int sys_pipe2(struct lwp* l, const struct sys_pipe2_args* uap, register_t* retval);

// The bodies compatibility calls share.
[[nodiscard]] int do_sys_fstat(int fd, struct stat* sb);
[[nodiscard]] int do_fcntl_lock(int fd, int cmd, struct flock* fl);
[[nodiscard]] int do_posix_fadvise(int fd, off_t offset, off_t len, int advice);

// Creates a pipe: the read end's descriptor in fildes[0], the write end's
// in fildes[1]; flags O_CLOEXEC, O_NONBLOCK, O_NOSIGPIPE.
[[nodiscard]] int pipe1(struct lwp* l, int* fildes, int flags);
}
