// The LWP system calls' argument records and handlers (kern/sys_lwp.cpp),
// and the park and unpark primitives under them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallargs_time.h"

struct lwp;
struct timespec;
struct __ucontext;

// _lwp_ctl features.
#define LWPCTL_FEATURE_CURCPU 0x00000001
#define LWPCTL_FEATURE_PCTR 0x00000002

// The most ids one _lwp_unpark_all names, and how many of them are copied
// to the stack rather than to kmem.
#define LWP_UNPARK_MAX 1024
#define LWP_UNPARK_STACK 32
// Name buffers, with their NUL.
#define LWP_NAME_MAX 16

// The user context _lwp_create takes (the emulation's context size).
#define LWP_UCONTEXT_SIZE 400

struct sys__lwp_create_args {
    syscallarg(const struct __ucontext*) ucp;
    syscallarg(unsigned long) flags;
    syscallarg(int32_t*) new_lwp;
};
struct sys__lwp_wait_args {
    syscallarg(int32_t) wait_for;
    syscallarg(int32_t*) departed;
};
struct sys__lwp_suspend_args {
    syscallarg(int32_t) target;
};
struct sys__lwp_continue_args {
    syscallarg(int32_t) target;
};
struct sys__lwp_wakeup_args {
    syscallarg(int32_t) target;
};
struct sys__lwp_setprivate_args {
    syscallarg(void*) ptr;
};
struct sys__lwp_kill_args {
    syscallarg(int32_t) target;
    syscallarg(int) signo;
};
struct sys__lwp_detach_args {
    syscallarg(int32_t) target;
};
struct sys____lwp_park60_args {
    syscallarg(int) clock_id;
    syscallarg(int) flags;
    syscallarg(struct timespec*) ts;
    syscallarg(int32_t) unpark;
    syscallarg(const void*) hint;
    syscallarg(const void*) unparkhint;
};
struct sys__lwp_unpark_args {
    syscallarg(int32_t) target;
    syscallarg(const void*) hint;
};
struct sys__lwp_unpark_all_args {
    syscallarg(const int32_t*) targets;
    syscallarg(size_t) ntargets;
    syscallarg(const void*) hint;
};
struct sys__lwp_setname_args {
    syscallarg(int32_t) target;
    syscallarg(const char*) name;
};
struct sys__lwp_getname_args {
    syscallarg(int32_t) target;
    syscallarg(char*) name;
    syscallarg(size_t) len;
};
struct sys__lwp_ctl_args {
    syscallarg(int) features;
    syscallarg(void**) address;
};

extern "C" {
// Makes the park table (from lwpinit).
void lwp_sys_init(void);
// Parks curlwp on hint until unparked, woken, interrupted or timed out
// (ts NULL: no time-out).  0, EALREADY, ETIMEDOUT, EINTR or the time-out
// conversion's error.  May sleep.
int lwp_park(int clock_id, int flags, struct timespec* ts, const void* hint);
// Unparks LWP lid of the calling process: 0 or ESRCH.
int lwp_unpark(int32_t lid, const void* hint);

int sys__lwp_create(struct lwp* l, const struct sys__lwp_create_args* uap, register_t* retval);
int sys__lwp_exit(struct lwp* l, const void* uap, register_t* retval);
int sys__lwp_self(struct lwp* l, const void* uap, register_t* retval);
int sys__lwp_wait(struct lwp* l, const struct sys__lwp_wait_args* uap, register_t* retval);
int sys__lwp_suspend(struct lwp* l, const struct sys__lwp_suspend_args* uap, register_t* retval);
int sys__lwp_continue(struct lwp* l, const struct sys__lwp_continue_args* uap, register_t* retval);
int sys__lwp_wakeup(struct lwp* l, const struct sys__lwp_wakeup_args* uap, register_t* retval);
int sys__lwp_getprivate(struct lwp* l, const void* uap, register_t* retval);
int sys__lwp_setprivate(struct lwp* l, const struct sys__lwp_setprivate_args* uap, register_t* retval);
int sys__lwp_kill(struct lwp* l, const struct sys__lwp_kill_args* uap, register_t* retval);
int sys__lwp_detach(struct lwp* l, const struct sys__lwp_detach_args* uap, register_t* retval);
int sys____lwp_park60(struct lwp* l, const struct sys____lwp_park60_args* uap, register_t* retval);
int sys__lwp_unpark(struct lwp* l, const struct sys__lwp_unpark_args* uap, register_t* retval);
int sys__lwp_unpark_all(struct lwp* l, const struct sys__lwp_unpark_all_args* uap, register_t* retval);
int sys__lwp_setname(struct lwp* l, const struct sys__lwp_setname_args* uap, register_t* retval);
int sys__lwp_getname(struct lwp* l, const struct sys__lwp_getname_args* uap, register_t* retval);
int sys__lwp_ctl(struct lwp* l, const struct sys__lwp_ctl_args* uap, register_t* retval);
}
