// The program-execution system calls: their numbers, argument records and
// handlers (kern/kern_exec.cpp).  One register-wide slot per argument.
#pragma once

#include <machine/types.h>

struct lwp;

#include "sys/syscallarg.h"

// The host's own numbers give way (host tests only).
#undef SYS_execve
#undef SYS_fexecve
#define SYS_execve 59
#define SYS_fexecve 465

struct sys_execve_args {
    syscallarg(const char*) path;
    syscallarg(char* const*) argp;
    syscallarg(char* const*) envp;
};
struct sys_fexecve_args {
    syscallarg(int) fd;
    syscallarg(char* const*) argp;
    syscallarg(char* const*) envp;
};

extern "C" {
[[nodiscard]] int sys_execve(struct lwp* l, const struct sys_execve_args* uap, register_t* retval);
[[nodiscard]] int sys_fexecve(struct lwp* l, const struct sys_fexecve_args* uap, register_t* retval);
}
