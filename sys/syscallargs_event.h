// The event-queue system calls: argument records and handlers
// (kern/kern_event.cpp).
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "sys/syscallarg.h"

// Splits event queues into calls that create one and a single call that both registers changes and
// collects events.
struct lwp;
struct kevent;
struct timespec;

struct sys_kqueue1_args {
    syscallarg(int) flags;
};
// Each array has its own count, so either half can be left out. A null timeout waits indefinitely,
// while a zero timespec polls.
struct sys___kevent50_args {
    syscallarg(int) fd;
    syscallarg(const struct kevent*) changelist;
    syscallarg(size_t) nchanges;
    syscallarg(struct kevent*) eventlist;
    syscallarg(size_t) nevents;
    syscallarg(const struct timespec*) timeout;
};

extern "C" {
[[nodiscard]] int sys_kqueue(struct lwp* l, const void* uap, register_t* retval);
[[nodiscard]] int sys_kqueue1(struct lwp* l, const struct sys_kqueue1_args* uap, register_t* retval);
[[nodiscard]] int sys___kevent50(struct lwp* l, const struct sys___kevent50_args* uap, register_t* retval);
}
