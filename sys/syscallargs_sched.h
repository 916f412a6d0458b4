// The scheduling system calls' argument records and handlers
// (kern/sys_sched.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/sched.h"
#include "sys/syscallargs_time.h"

// Each scheduling call that takes arguments pairs a record with a handler of the same name:
// parameters and affinity are set or fetched for the pid and lid in the record, while yielding
// needs no record. The syscallarg wrapper arrives through sys/syscallargs_time.h, so that include
// must stay.
struct lwp;

struct sys__sched_setparam_args {
    syscallarg(int32_t) pid;
    syscallarg(int32_t) lid;
    syscallarg(int) policy;
    syscallarg(const struct sched_param_k*) params;
};
// Here policy is an address to store into, where the set call takes it by value.
struct sys__sched_getparam_args {
    syscallarg(int32_t) pid;
    syscallarg(int32_t) lid;
    syscallarg(int*) policy;
    syscallarg(struct sched_param_k*) params;
};
// size goes with cpuset, which is untyped and so carries no length of its own.
struct sys__sched_setaffinity_args {
    syscallarg(int32_t) pid;
    syscallarg(int32_t) lid;
    syscallarg(size_t) size;
    syscallarg(const void*) cpuset;
};
struct sys__sched_getaffinity_args {
    syscallarg(int32_t) pid;
    syscallarg(int32_t) lid;
    syscallarg(size_t) size;
    syscallarg(void*) cpuset;
};

extern "C" {
int sys__sched_setparam(struct lwp* l, const struct sys__sched_setparam_args* uap, register_t* retval);
int sys__sched_getparam(struct lwp* l, const struct sys__sched_getparam_args* uap, register_t* retval);
int sys__sched_setaffinity(struct lwp* l, const struct sys__sched_setaffinity_args* uap, register_t* retval);
int sys__sched_getaffinity(struct lwp* l, const struct sys__sched_getaffinity_args* uap, register_t* retval);
int sys_sched_yield(struct lwp* l, const void* uap, register_t* retval);
}
