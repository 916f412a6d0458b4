// The fork, exit and wait system calls: their numbers, argument records
// and handlers (kern/kern_fork.cpp, kern/kern_exit.cpp).  One
// register-wide slot per argument, in order; a handler returns 0 or an
// error number and its results in retval[0] and retval[1].
#pragma once

#include <machine/types.h>

#include "sys/resource.h"

struct lwp;

#include "sys/syscallarg.h"

// The host's own numbers give way (host tests only).
#undef SYS_exit
#undef SYS_fork
#undef SYS_vfork
#undef SYS___vfork14
#undef SYS___clone
#undef SYS___wait450
#define SYS_exit 1
#define SYS_fork 2
#define SYS_vfork 66
#define SYS___vfork14 282
#define SYS___clone 287
#define SYS___wait450 449

struct sys_exit_args {
    syscallarg(int) rval;
};
struct sys___clone_args {
    syscallarg(int) flags;
    syscallarg(void*) stack;
};
struct sys___wait450_args {
    syscallarg(int) pid;
    syscallarg(int*) status;
    syscallarg(int) options;
    syscallarg(struct rusage*) rusage;
};

extern "C" {
int sys_exit(struct lwp* l, const struct sys_exit_args* uap, register_t* retval);
[[nodiscard]] int sys_fork(struct lwp* l, const void* uap, register_t* retval);
[[nodiscard]] int sys_vfork(struct lwp* l, const void* uap, register_t* retval);
[[nodiscard]] int sys___vfork14(struct lwp* l, const void* uap, register_t* retval);
[[nodiscard]] int sys___clone(struct lwp* l, const struct sys___clone_args* uap, register_t* retval);
[[nodiscard]] int sys___wait450(struct lwp* l, const struct sys___wait450_args* uap, register_t* retval);
}
