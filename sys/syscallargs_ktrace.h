// The kernel-tracing system calls: argument records and handlers
// (kern/kern_ktrace.cpp).
#pragma once

#include <machine/types.h>
#include <stddef.h>

// Starts and controls tracing by path or by descriptor, and lets a program add its own labelled
// data to a trace.
struct lwp;

#include "sys/syscallarg.h"

struct sys_ktrace_args {
    syscallarg(const char*) fname;
    syscallarg(int) ops;
    syscallarg(int) facs;
    syscallarg(int) pid;
};
// Only the first slot differs from the path form, so ops, facs and pid have the same offsets in
// both records.
struct sys_fktrace_args {
    syscallarg(int) fd;
    syscallarg(int) ops;
    syscallarg(int) facs;
    syscallarg(int) pid;
};
struct sys_utrace_args {
    syscallarg(const char*) label;
    syscallarg(void*) addr;
    syscallarg(size_t) len;
};

extern "C" {
[[nodiscard]] int sys_ktrace(struct lwp* l, const struct sys_ktrace_args* uap, register_t* retval);
[[nodiscard]] int sys_fktrace(struct lwp* l, const struct sys_fktrace_args* uap, register_t* retval);
[[nodiscard]] int sys_utrace(struct lwp* l, const struct sys_utrace_args* uap, register_t* retval);
}
