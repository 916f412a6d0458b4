// The select and poll system calls: argument records and handlers
// (kern/sys_select.cpp).  One register-wide slot per argument word.
#pragma once

#include <machine/types.h>

#include "sys/poll.h"
#include "sys/select.h"
#include "sys/signal.h"
#include "sys/syscallarg.h"
#include "sys/time.h"

// Two families of waiting call share this layout: select takes three descriptor sets, poll an
// array of records. Each has a plain form and one that adds a timespec timeout and a signal mask
// for the length of the wait. A record's members must keep the order of the call's arguments.
struct lwp;

// nd is one more than the highest descriptor to test: watching 0 and 5 needs 6.
struct sys___select50_args {
    syscallarg(int) nd;
    syscallarg(void*) in;
    syscallarg(void*) ou;
    syscallarg(void*) ex;
    syscallarg(struct timeval*) tv;
};
struct sys___pselect50_args {
    syscallarg(int) nd;
    syscallarg(void*) in;
    syscallarg(void*) ou;
    syscallarg(void*) ex;
    syscallarg(const struct timespec*) ts;
    syscallarg(const sigset_t*) mask;
};
// timeout is in milliseconds, so 1500 waits at most 1.5 seconds; the pollts form takes a timespec.
struct sys_poll_args {
    syscallarg(struct pollfd*) fds;
    syscallarg(u_int) nfds;
    syscallarg(int) timeout;
};
struct sys___pollts50_args {
    syscallarg(struct pollfd*) fds;
    syscallarg(u_int) nfds;
    syscallarg(const struct timespec*) ts;
    syscallarg(const sigset_t*) mask;
};

extern "C" {
[[nodiscard]] int sys___select50(struct lwp* l, const struct sys___select50_args* uap, register_t* retval);
[[nodiscard]] int sys___pselect50(struct lwp* l, const struct sys___pselect50_args* uap, register_t* retval);
[[nodiscard]] int sys_poll(struct lwp* l, const struct sys_poll_args* uap, register_t* retval);
[[nodiscard]] int sys___pollts50(struct lwp* l, const struct sys___pollts50_args* uap, register_t* retval);
}
