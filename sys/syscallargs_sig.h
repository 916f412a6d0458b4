// The signal system calls: their numbers, argument records and handlers
// (kern/sys_sig.cpp).  One register-wide slot per argument, in order; a
// handler returns 0 or an error number and its result in retval[0].  The
// handlers only copy; the bodies that work on kernel copies (kill1,
// sigaction1, ...) are declared with the signal records (sys/signalvar.h)
// so that another ABI's layer can reuse them with its own copy routines.
// A user signal set (16 bytes) is passed as an untyped address: its record
// comes with the signal records, which this header does not pull in.
#pragma once

#include <machine/types.h>
#include <machine/timespec.h>

struct lwp;
struct sigaction;    // 24 bytes: handler, sa_mask, sa_flags
struct sigaltstack;  // 12 bytes: ss_sp, ss_size, ss_flags
struct _ksiginfo;    // the 32-byte signal information, the user's siginfo_t

#include "sys/syscallarg.h"

// The host's own numbers give way (host tests only).
#undef SYS_kill
#undef SYS_sigqueueinfo
#undef SYS___sigaltstack14
#undef SYS___sigpending14
#undef SYS___sigprocmask14
#undef SYS___sigsuspend14
#undef SYS_getcontext
#undef SYS_setcontext
#undef SYS___sigaction_sigtramp
#undef SYS_____sigtimedwait50
#define SYS_kill 37
#define SYS_sigqueueinfo 245
#define SYS___sigaltstack14 281
#define SYS___sigpending14 292
#define SYS___sigprocmask14 293
#define SYS___sigsuspend14 294
#define SYS_getcontext 307
#define SYS_setcontext 308
#define SYS___sigaction_sigtramp 340
#define SYS_____sigtimedwait50 431

struct sys_kill_args {
    syscallarg(int) pid;
    syscallarg(int) signum;
};
struct sys_sigqueueinfo_args {
    syscallarg(int) pid;
    syscallarg(const struct _ksiginfo*) info;
};
struct sys___sigaltstack14_args {
    syscallarg(const struct sigaltstack*) nss;
    syscallarg(struct sigaltstack*) oss;
};
struct sys___sigpending14_args {
    syscallarg(void*) set;  // a sigset_t
};
struct sys___sigprocmask14_args {
    syscallarg(int) how;
    syscallarg(const void*) set;  // a sigset_t
    syscallarg(void*) oset;  // a sigset_t
};
struct sys___sigsuspend14_args {
    syscallarg(const void*) set;  // a sigset_t
};
struct sys_getcontext_args {
    syscallarg(void*) ucp;  // a ucontext_t
};
struct sys_setcontext_args {
    syscallarg(const void*) ucp;  // a ucontext_t
};
struct sys___sigaction_sigtramp_args {
    syscallarg(int) signum;
    syscallarg(const struct sigaction*) nsa;
    syscallarg(struct sigaction*) osa;
    syscallarg(const void*) tramp;
    syscallarg(int) vers;
};
struct sys_____sigtimedwait50_args {
    syscallarg(const void*) set;  // a sigset_t
    syscallarg(struct _ksiginfo*) info;
    syscallarg(struct timespec*) timeout;
};

extern "C" {
[[nodiscard]] int sys_kill(struct lwp* l, const struct sys_kill_args* uap, register_t* retval);
[[nodiscard]] int sys_sigqueueinfo(struct lwp* l, const struct sys_sigqueueinfo_args* uap, register_t* retval);
[[nodiscard]] int sys___sigaltstack14(struct lwp* l, const struct sys___sigaltstack14_args* uap, register_t* retval);
[[nodiscard]] int sys___sigpending14(struct lwp* l, const struct sys___sigpending14_args* uap, register_t* retval);
[[nodiscard]] int sys___sigprocmask14(struct lwp* l, const struct sys___sigprocmask14_args* uap, register_t* retval);
[[nodiscard]] int sys___sigsuspend14(struct lwp* l, const struct sys___sigsuspend14_args* uap, register_t* retval);
[[nodiscard]] int sys_getcontext(struct lwp* l, const struct sys_getcontext_args* uap, register_t* retval);
// Success is EJUSTRETURN: the return keeps the registers just loaded.
[[nodiscard]] int sys_setcontext(struct lwp* l, const struct sys_setcontext_args* uap, register_t* retval);
[[nodiscard]] int sys___sigaction_sigtramp(struct lwp* l, const struct sys___sigaction_sigtramp_args* uap,
                                           register_t* retval);
// The result is the signal number taken.
[[nodiscard]] int sys_____sigtimedwait50(struct lwp* l, const struct sys_____sigtimedwait50_args* uap,
                                         register_t* retval);
}
