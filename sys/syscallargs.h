// Argument records of the calls of the system-call layer itself (the
// indirect calls, reboot, the performance counters).  Each holds one
// register-wide slot per argument word, in order, as the system-call
// entry gathers them (the time calls' records are in
// sys/syscallargs_time.h, which defines syscallarg).
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallargs_time.h"

struct lwp;

struct sys_syscall_args {
    syscallarg(int) code;
    syscallarg(register_t) args[8];
};
// The code is 64-bit, the call's own arguments follow at the next 64-bit
// boundary.
struct sys___syscall_args {
    syscallarg(int64_t) code;
    syscallarg(register_t) args[8];
};
struct sys_reboot_args {
    syscallarg(int) opt;
    syscallarg(char*) bootstr;
};
struct sys_pmc_get_info_args {
    syscallarg(int) ctr;
    syscallarg(int) op;
    syscallarg(void*) args;
};
struct sys_pmc_control_args {
    syscallarg(int) ctr;
    syscallarg(int) op;
    syscallarg(void*) args;
};

// reboot's option that passes a boot string, and the string's limit
// (with its NUL).
#define RB_STRING 0x400
#define REBOOT_STRLEN 128

extern "C" {
int sys_syscall(struct lwp* l, const struct sys_syscall_args* uap, register_t* retval);
int sys___syscall(struct lwp* l, const struct sys___syscall_args* uap, register_t* retval);
int sys_reboot(struct lwp* l, const struct sys_reboot_args* uap, register_t* retval);
int sys_pmc_get_info(struct lwp* l, const struct sys_pmc_get_info_args* uap, register_t* retval);
int sys_pmc_control(struct lwp* l, const struct sys_pmc_control_args* uap, register_t* retval);
}
