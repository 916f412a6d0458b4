// The limit, priority and usage system calls: their numbers, argument
// records and handlers (kern/kern_resource.cpp).  An argument record holds
// one register-wide slot per argument, in order, as the system-call entry
// copies them; a handler returns 0 or an error number and its result in
// retval[0].
#pragma once

#include <machine/types.h>

#include "sys/resource.h"

struct lwp;

#include "sys/syscallarg.h"

// The host's own numbers give way (host tests only).
#undef SYS_setpriority
#undef SYS_getpriority
#undef SYS_getrlimit
#undef SYS_setrlimit
#define SYS_setpriority 96
#define SYS_getpriority 100
#define SYS_getrlimit 194
#define SYS_setrlimit 195
#define SYS___getrusage50 445

struct sys_getpriority_args {
    syscallarg(int) which;
    syscallarg(int) who;
};
struct sys_setpriority_args {
    syscallarg(int) which;
    syscallarg(int) who;
    syscallarg(int) prio;
};
struct sys_getrlimit_args {
    syscallarg(int) which;
    syscallarg(struct rlimit*) rlp;
};
struct sys_setrlimit_args {
    syscallarg(int) which;
    syscallarg(const struct rlimit*) rlp;
};
struct sys___getrusage50_args {
    syscallarg(int) who;
    syscallarg(struct rusage*) rusage;
};

extern "C" {
[[nodiscard]] int sys_getpriority(struct lwp* l, const struct sys_getpriority_args* uap, register_t* retval);
[[nodiscard]] int sys_setpriority(struct lwp* l, const struct sys_setpriority_args* uap, register_t* retval);
[[nodiscard]] int sys_getrlimit(struct lwp* l, const struct sys_getrlimit_args* uap, register_t* retval);
[[nodiscard]] int sys_setrlimit(struct lwp* l, const struct sys_setrlimit_args* uap, register_t* retval);
[[nodiscard]] int sys___getrusage50(struct lwp* l, const struct sys___getrusage50_args* uap, register_t* retval);
}
