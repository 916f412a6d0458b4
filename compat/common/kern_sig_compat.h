// The signal calls of earlier releases: the one-word signal set and the
// 12-byte action of release 1.3, the 1.4-1.6 action call that installs its
// handlers without a trampoline (so they get the old signal-context frame),
// and the converters between the old sets and actions and the native ones,
// which the machine layer's old frames and a 32-bit emulation use too.
// User-visible records: fixed-width words, the same layout on every build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/signal.h"  // sigset_t, struct sigaction
#include "sys/syscallarg.h"

struct lwp;

// Signals 1 to 32: bit n - 1 is signal n.
typedef uint32_t sigset13_t;
static_assert(sizeof(sigset13_t) == 4);

struct sigaction13 {
    uint32_t osa_handler;  // a user address, or SIG_DFL / SIG_IGN
    sigset13_t osa_mask;
    int32_t osa_flags;
};
static_assert(sizeof(struct sigaction13) == 12);
static_assert(offsetof(struct sigaction13, osa_mask) == 4);
static_assert(offsetof(struct sigaction13, osa_flags) == 8);

// The old alternate-stack record: the native one's fields, widths and order.
struct sigaltstack13 {
    uint32_t ss_sp;  // user address of the stack's base
    uint32_t ss_size;
    int32_t ss_flags;
};
static_assert(sizeof(struct sigaltstack13) == 12);
static_assert(offsetof(struct sigaltstack13, ss_size) == 4);
static_assert(offsetof(struct sigaltstack13, ss_flags) == 8);

// 46
struct compat_13_sys_sigaction_args {
    syscallarg(int) signum;
    syscallarg(const struct sigaction13*) nsa;
    syscallarg(struct sigaction13*) osa;
};
// 291: the native 24-byte actions.
struct compat_16_sys___sigaction14_args {
    syscallarg(int) signum;
    syscallarg(const struct sigaction*) nsa;
    syscallarg(struct sigaction*) osa;
};
// 48: the mask by value.
struct compat_13_sys_sigprocmask_args {
    syscallarg(int) how;
    syscallarg(sigset13_t) mask;
};
// 52 takes no arguments.
// 111: the mask by value.
struct compat_13_sys_sigsuspend_args {
    syscallarg(sigset13_t) mask;
};
// 53
struct compat_13_sys_sigaltstack_args {
    syscallarg(const struct sigaltstack13*) nss;
    syscallarg(struct sigaltstack13*) oss;
};

extern "C" {
// Word 0 is the old set, words 1 to 3 are zero.
void native_sigset13_to_sigset(const sigset13_t* oss, sigset_t* ss);
// Word 0; signals above 32 are dropped.
void native_sigset_to_sigset13(const sigset_t* ss, sigset13_t* oss);
// Handler and flags as they are, the mask widened or narrowed as above.
void native_sigaction13_to_sigaction(const struct sigaction13* osa, struct sigaction* sa);
void native_sigaction_to_sigaction13(const struct sigaction* sa, struct sigaction13* osa);

// The handlers: 0 or an error number.  A faulting record read changes
// nothing; a faulting write after the change returns its error, and the
// change stays.
[[nodiscard]] int compat_13_sys_sigaction(struct lwp* l, const struct compat_13_sys_sigaction_args* uap,
                                          register_t* retval);
[[nodiscard]] int compat_16_sys___sigaction14(struct lwp* l, const struct compat_16_sys___sigaction14_args* uap,
                                              register_t* retval);
// retval[0]: word 0 of the previous mask.
[[nodiscard]] int compat_13_sys_sigprocmask(struct lwp* l, const struct compat_13_sys_sigprocmask_args* uap,
                                            register_t* retval);
// retval[0]: word 0 of the pending set.
[[nodiscard]] int compat_13_sys_sigpending(struct lwp* l, const void* uap, register_t* retval);
// EINTR once a signal was taken.
[[nodiscard]] int compat_13_sys_sigsuspend(struct lwp* l, const struct compat_13_sys_sigsuspend_args* uap,
                                           register_t* retval);
[[nodiscard]] int compat_13_sys_sigaltstack(struct lwp* l, const struct compat_13_sys_sigaltstack_args* uap,
                                            register_t* retval);
}
