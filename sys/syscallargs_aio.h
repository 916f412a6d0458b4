// The asynchronous I/O calls: their argument records and handlers
// (kern/sys_aio.cpp), installed by the "aio" module into slots 399-403,
// 405, 406 and 438.  One register-wide slot per argument, in order.
#pragma once

#include <machine/types.h>

#include "sys/syscallarg.h"

// Requests are identified by the user address of their aiocb: the read, write and fsync calls take
// it, and the error, return and suspend calls later name the same request by it. Slot order is
// part of the user interface, so members can't be reordered or dropped.
struct lwp;
struct aiocb;
struct sigevent;
struct timespec;

// In POSIX a null aiocbp stands for every outstanding request on fildes, so null is a meaningful
// value here.
struct sys_aio_cancel_args {
    syscallarg(int) fildes;
    syscallarg(struct aiocb*) aiocbp;
};
struct sys_aio_error_args {
    syscallarg(const struct aiocb*) aiocbp;
};
struct sys_aio_fsync_args {
    syscallarg(int) op;
    syscallarg(struct aiocb*) aiocbp;
};
struct sys_aio_read_args {
    syscallarg(struct aiocb*) aiocbp;
};
struct sys_aio_return_args {
    syscallarg(struct aiocb*) aiocbp;
};
struct sys_aio_write_args {
    syscallarg(struct aiocb*) aiocbp;
};
// list points to nent user pointers, not to an array of aiocbs, so reaching a request takes two
// steps through user memory.
struct sys_lio_listio_args {
    syscallarg(int) mode;
    syscallarg(struct aiocb* const*) list;
    syscallarg(int) nent;
    syscallarg(struct sigevent*) sig;
};
struct sys___aio_suspend50_args {
    syscallarg(const struct aiocb* const*) list;
    syscallarg(int) nent;
    syscallarg(const struct timespec*) timeout;
};

extern "C" {
int sys_aio_cancel(struct lwp* l, const struct sys_aio_cancel_args* uap, register_t* retval);
int sys_aio_error(struct lwp* l, const struct sys_aio_error_args* uap, register_t* retval);
int sys_aio_fsync(struct lwp* l, const struct sys_aio_fsync_args* uap, register_t* retval);
int sys_aio_read(struct lwp* l, const struct sys_aio_read_args* uap, register_t* retval);
int sys_aio_return(struct lwp* l, const struct sys_aio_return_args* uap, register_t* retval);
int sys_aio_write(struct lwp* l, const struct sys_aio_write_args* uap, register_t* retval);
int sys_lio_listio(struct lwp* l, const struct sys_lio_listio_args* uap, register_t* retval);
int sys___aio_suspend50(struct lwp* l, const struct sys___aio_suspend50_args* uap, register_t* retval);
}
