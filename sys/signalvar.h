// The signal records: signal sets, actions (`struct sigacts`, possibly
// shared between processes), the per-process signal context, the
// per-signal properties and their lifecycle.  Posting and delivery come
// with the signal code; until then they are stand-ins
// (kern/kern_sig_standin.h).
//
// Locks: a sigacts record's descriptors under its sa_mutex; a process's
// sigctx under p_lock.
#pragma once

#include <stdint.h>

// The host tests see the C library's records of the same names first.
#if __has_include(<signal.h>)
#include <signal.h>
#define sigset_t kernel_sigset_t
#define sigaction kernel_sigaction
#undef sa_handler
#undef sa_sigaction
#endif

#include <machine/types.h>

#include "sys/mutex.h"

struct proc;
struct lwp;
struct ksiginfo;

#define NSIG 64          // signals 1-63 have actions
#define SIGCONT_NUM 19
#define SIGKILL_NUM 9
#define SIGSTOP_NUM 17
#define SIGSYS_NUM 12

// Signal n is bit n-1; 128 bits.
typedef struct {
    uint32_t __bits[4];
} sigset_t;

inline void sigemptyset_k(sigset_t* s) { s->__bits[0] = s->__bits[1] = s->__bits[2] = s->__bits[3] = 0; }
inline void sigaddset_k(sigset_t* s, int n) { s->__bits[(n - 1) >> 5] |= 1u << ((n - 1) & 31); }
inline void sigdelset_k(sigset_t* s, int n) { s->__bits[(n - 1) >> 5] &= ~(1u << ((n - 1) & 31)); }
inline bool sigismember_k(const sigset_t* s, int n) { return (s->__bits[(n - 1) >> 5] >> ((n - 1) & 31)) & 1; }

// Handler values: default and ignore.
#define SIG_DFL_K 0u
#define SIG_IGN_K 1u
// sa_flags
#define SA_RESTART_K 0x0002

struct sigaction {
    uint32_t sa_handler;  // a user address, or SIG_DFL_K / SIG_IGN_K
    sigset_t sa_mask;
    int sa_flags;
};

struct sigact_sigdesc {
    struct sigaction sd_sigact;
    uint32_t sd_tramp;  // the user trampoline
    int sd_vers;        // its ABI version
};

struct sigacts {
    struct sigact_sigdesc sa_sigdesc[NSIG];
    u_int sa_refcnt;
    kmutex_t sa_mutex;  // spin, at SPL_SCHED
};

// The per-process signal context (the process record's p_sigctx).
struct sigctx {
    int ps_signo;           // the last trap signal, its code and LWP (core dumps)
    int ps_code;
    struct lwp* ps_lwp;
    uint32_t ps_sigcode;    // the mapped trampoline
    sigset_t ps_sigignore;  // ignored
    sigset_t ps_sigcatch;   // caught
};

// sigprop bits
#define SIGPROP_KILL 0x001
#define SIGPROP_CORE 0x002
#define SIGPROP_STOP 0x004
#define SIGPROP_TTYSTOP 0x008
#define SIGPROP_IGNORE 0x010
#define SIGPROP_CONT 0x020
#define SIGPROP_CANTMASK 0x040
#define SIGPROP_NORESET 0x080
#define SIGPROP_TOLWP 0x100
#define SIGPROP_TOALL 0x200

// p_sflag: the process is stopping for a signal
#define PS_STOPPING_K 0x00000008

extern "C" {
extern const uint32_t sigprop[NSIG];
// Derived from sigprop by siginit.
extern sigset_t contsigmask, stopsigmask, sigcantmask;

// The signal caches; from start-up (with the process and LWP set-up).
void signal_init(void);
// Process 0's signal state, and the derived sets.
void siginit(struct proc* p);
// The actions for a new process: the parent's record referenced when
// share, else a private copy of it.  May sleep.
struct sigacts* sigactsinit(struct proc* parent, bool share);
// Gives p a private copy of its actions if they are shared.  May sleep.
void sigactsunshare(struct proc* p);
// Drops a reference; the last one frees the record.
void sigactsfree(struct sigacts* ps);
// p's signal context.
struct sigctx* proc_sigctx(struct proc* p);
}
