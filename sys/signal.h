// Signal numbers, signal sets, actions and the constants of the signal
// calls as user programs see them.  Every record here has the same size on
// the board and in the host test build.
#pragma once

#include <stdint.h>

// The host tests see the C library's records of the same names first: its
// <signal.h> is read once, here, and the kernel's names take over after it.
#if __has_include(<signal.h>)
#include <signal.h>
#define sigset_t kernel_sigset_t
#define sigaction kernel_sigaction
#define sigaltstack kernel_sigaltstack  // as sys/ucontext.h names the record
#define siginfo_t kernel_siginfo_t
#define siginfo kernel_siginfo
#undef sa_handler
#undef sa_sigaction
#undef NSIG
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_ERR
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_RESETHAND
#undef SA_NOCLDSTOP
#undef SA_NODEFER
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_NOKERNINFO
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SIGSTKSZ
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGIOT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGURG
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGCHLD
#undef SIGTTIN
#undef SIGTTOU
#undef SIGIO
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGINFO
#undef SIGUSR1
#undef SIGUSR2
#undef SIGPWR
#undef SIGRTMIN
#undef SIGRTMAX
#endif

#define NSIG 64  // signals 1-63 have actions

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT SIGABRT
#define SIGEMT 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGURG 16
#define SIGSTOP 17
#define SIGTSTP 18
#define SIGCONT 19
#define SIGCHLD 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGIO 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGINFO 29
#define SIGUSR1 30
#define SIGUSR2 31
#define SIGPWR 32
#define SIGRTMIN 33
#define SIGRTMAX 63

// Older names some callers use.
#define SIGCONT_NUM SIGCONT
#define SIGKILL_NUM SIGKILL
#define SIGSTOP_NUM SIGSTOP
#define SIGSYS_NUM SIGSYS

// Signal n is bit n-1; 128 bits, of which the first 64 are searched.
typedef struct {
    uint32_t __bits[4];
} sigset_t;
static_assert(sizeof(sigset_t) == 16, "sigset_t is 16 bytes");

inline void sigemptyset_k(sigset_t* s) { s->__bits[0] = s->__bits[1] = s->__bits[2] = s->__bits[3] = 0; }
inline void sigfillset_k(sigset_t* s) { s->__bits[0] = s->__bits[1] = s->__bits[2] = s->__bits[3] = ~0u; }
inline void sigaddset_k(sigset_t* s, int n) { s->__bits[(n - 1) >> 5] |= 1u << ((n - 1) & 31); }
inline void sigdelset_k(sigset_t* s, int n) { s->__bits[(n - 1) >> 5] &= ~(1u << ((n - 1) & 31)); }
inline bool sigismember_k(const sigset_t* s, int n) { return (s->__bits[(n - 1) >> 5] >> ((n - 1) & 31)) & 1; }
inline bool sigisempty_k(const sigset_t* s) { return (s->__bits[0] | s->__bits[1] | s->__bits[2] | s->__bits[3]) == 0; }
// *s |= *t, *s &= ~*t, *s &= *t; written out word by word, as the
// compiler keeps a loop over the four words.
inline void sigplusset_k(sigset_t* s, const sigset_t* t) {
    s->__bits[0] |= t->__bits[0];
    s->__bits[1] |= t->__bits[1];
    s->__bits[2] |= t->__bits[2];
    s->__bits[3] |= t->__bits[3];
}
inline void sigminusset_k(sigset_t* s, const sigset_t* t) {
    s->__bits[0] &= ~t->__bits[0];
    s->__bits[1] &= ~t->__bits[1];
    s->__bits[2] &= ~t->__bits[2];
    s->__bits[3] &= ~t->__bits[3];
}
inline void sigintersectset_k(sigset_t* s, const sigset_t* t) {
    s->__bits[0] &= t->__bits[0];
    s->__bits[1] &= t->__bits[1];
    s->__bits[2] &= t->__bits[2];
    s->__bits[3] &= t->__bits[3];
}
inline bool sigsetequal_k(const sigset_t* s, const sigset_t* t) {
    return s->__bits[0] == t->__bits[0] && s->__bits[1] == t->__bits[1] && s->__bits[2] == t->__bits[2] &&
           s->__bits[3] == t->__bits[3];
}

// Handler values: a user address, or default or ignore.
#define SIG_DFL 0u
#define SIG_IGN 1u
#define SIG_ERR 0xffffffffu
#define SIG_DFL_K SIG_DFL
#define SIG_IGN_K SIG_IGN

// sa_flags (only the low 8 bits are accepted)
#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040
#define SA_NOKERNINFO 0x0080
#define SA_ALLBITS 0x00ff
#define SA_RESTART_K SA_RESTART

// Mask operations
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

// Alternate-stack flags and the least size
#define SS_ONSTACK 0x0001
#define SS_DISABLE 0x0004
#define SS_ALLBITS (SS_ONSTACK | SS_DISABLE)
#define MINSIGSTKSZ 8192
#define SIGSTKSZ (MINSIGSTKSZ + 32768)

// Trampoline ABI versions (sd_vers)
#define __SIGTRAMP_SIGCODE_VERSION 0     // signal context, kernel trampoline
#define __SIGTRAMP_SIGCONTEXT_VERSION 1  // signal context, user trampoline
#define __SIGTRAMP_SIGINFO_VERSION 2     // signal information, user trampoline
#define __SIGTRAMP_SIGINFO_VERSION_MAX 3

// The action: 24 bytes everywhere.
struct sigaction {
    uint32_t sa_handler;  // a user address, or SIG_DFL / SIG_IGN
    sigset_t sa_mask;
    int sa_flags;
};
static_assert(sizeof(struct sigaction) == 24, "sigaction is 24 bytes");
