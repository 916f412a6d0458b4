// The signal machinery: actions (`struct sigacts`, possibly shared between
// processes), the per-process signal context, pending sets of queued
// records, the per-signal properties, and the routines that post, choose,
// deliver and stop; the bodies of the signal system calls.
//
// Locks: proc_lock for posting (groups, sessions, parents), then p_lock
// (pending sets, p_sigctx, p_sigwaiters, LWP masks, stops), then the LWP
// lock (l_flag, l_stat); a sigacts record's descriptors under its
// sa_mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/callout.h"
#include "sys/ilist.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/siginfo.h"
#include "sys/signal.h"

struct proc;
struct lwp;
struct pgrp;
struct filterops;
struct kauth_listener;
struct __ucontext;  // ucontext_t (sys/ucontext.h)
struct sigaltstack;  // stack_t (sys/ucontext.h)
struct timespec;
struct sys_____sigtimedwait50_args;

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
#define SIGACTION(p, sig) ((p)->p_sigacts->sa_sigdesc[(sig)].sd_sigact)
#define SIGACTION_PS(ps, sig) ((ps)->sa_sigdesc[(sig)].sd_sigact)

// The per-process signal context (the process record's p_sigctx).
struct sigctx {
    int ps_signo;           // the last trap signal, its code and LWP (core dumps)
    int ps_code;
    struct lwp* ps_lwp;
    uint32_t ps_sigcode;    // the mapped trampoline
    sigset_t ps_sigignore;  // ignored
    sigset_t ps_sigcatch;   // caught
};

// A queue of records.
struct ksiginfoq {
    struct ksiginfo* tqh_first;
    struct ksiginfo** tqh_last;
};
using ksig_queue = itailq<&ksiginfo::ksi_list>;

// A pending set: the records, and the signals pending (with or without one).
struct sigpend {
    struct ksiginfoq sp_info;
    sigset_t sp_set;
};

static_assert(sizeof(struct sigctx) <= sizeof(((struct proc*)nullptr)->p_sigctx), "p_sigctx holds a sigctx");
static_assert(sizeof(struct sigpend) == sizeof(((struct proc*)nullptr)->p_sigpend), "p_sigpend is a sigpend");
static_assert(sizeof(struct sigpend) == sizeof(((struct lwp*)nullptr)->l_sigpend), "l_sigpend is a sigpend");
static_assert(sizeof(sigset_t) == sizeof(((struct lwp*)nullptr)->l_sigmask), "l_sigmask is a sigset_t");

// The signal fields of the process and LWP records, by their types.
inline struct sigctx* p_sigctx_of(struct proc* p) { return reinterpret_cast<struct sigctx*>(&p->p_sigctx); }
inline struct sigpend* p_sigpend_of(struct proc* p) { return reinterpret_cast<struct sigpend*>(&p->p_sigpend); }
inline struct sigpend* l_sigpend_of(struct lwp* l) { return reinterpret_cast<struct sigpend*>(&l->l_sigpend); }
inline sigset_t* l_sigmask_of(struct lwp* l) { return reinterpret_cast<sigset_t*>(l->l_sigmask); }
inline sigset_t* l_sigoldmask_of(struct lwp* l) { return reinterpret_cast<sigset_t*>(l->l_sigoldmask); }
inline sigset_t* l_sigwaitset_of(struct lwp* l) { return reinterpret_cast<sigset_t*>(l->l_sigwaitset); }

// sigprop bits
#define SIGPROP_KILL 0x001      // default action ends the process
#define SIGPROP_CORE 0x002      // ... with a core dump
#define SIGPROP_STOP 0x004      // default action stops the process
#define SIGPROP_TTYSTOP 0x008   // a stop signal a terminal generates
#define SIGPROP_IGNORE 0x010    // default action is to ignore
#define SIGPROP_CONT 0x020      // continues a stopped process
#define SIGPROP_CANTMASK 0x040  // cannot be caught, ignored or blocked
#define SIGPROP_NORESET 0x080   // SA_RESETHAND is not honoured
#define SIGPROP_TOLWP 0x100     // synchronous: belongs to the LWP that caused it
#define SIGPROP_TOALL 0x200     // acts on all LWPs even if aimed at one

// p_sflag: no SIGCHLD for a child's stop
#define PS_STOPPING_K PS_STOPPING
// p_sflag: the parent is to be told of the stop
#define PS_NOTIFYSTOP 0x10000000
// p_lflag: the process has asked for the old frame format's module
#define PL_SIGCOMPAT 0x00000200
// p_acflag: killed by a signal, core dumped
#define AXSIG 0x10
#define ACORE 0x08

extern "C" {
extern const uint32_t sigprop[NSIG];
// Derived from sigprop by siginit.
extern sigset_t contsigmask, stopsigmask, sigcantmask;

// The callout that finishes stops, one tick after they began.
extern callout_t proc_stop_ch;
// The process-scope listener that lets a sender signal its own uid.
extern struct kauth_listener* signal_listener;
// The core writer: `coredump` while the "coredump" module is in, else a
// function that returns ENOSYS.
extern int (*coredump_vec)(struct lwp* l, const char* pattern);
// The frame builder for trampoline versions 0 and 1: only the
// compatibility module installs one.
extern void (*sendsig_sigcontext_vec)(const ksiginfo_t* ksi, const sigset_t* mask);
// The "EVFILT_SIGNAL" filter.
extern const struct filterops sig_filtops;

// ---- Lifecycle.
// The signal caches, the exec hook, the stop callout and the listener.
void signal_init(void);
// The last three, from signal_init.
void signal_init_delivery(void);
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
// Resets p's actions, masks and pending sets for a new program; one LWP
// left.
void execsigs(struct proc* p);

// ---- Posting: proc_lock held, p_lock taken inside; they never fail.
void psignal(struct proc* p, int signo);
// data non-NULL: ksi_fd is set to p's first descriptor whose file has it
// as its data (SIGIO), -1 if none.
void kpsignal(struct proc* p, ksiginfo_t* ksi, void* data);
// Every member of pg; with checkctty only those with a controlling
// terminal.
void kpgsignal(struct pgrp* pg, ksiginfo_t* ksi, void* data, int checkctty);
void pgsignal(struct pgrp* pg, int signo, int checkctty);
// The core: proc_lock and p_lock held.
void kpsignal2(struct proc* p, ksiginfo_t* ksi);
// The permission-tested send to a group (pgid, 0 the caller's) or to every
// process (all).  0 or ESRCH.
[[nodiscard]] int killpg1(struct lwp* l, ksiginfo_t* ksi, int pgid, int all);
// A synchronous trap signal for the current LWP l; takes both locks.
void trapsignal(struct lwp* l, ksiginfo_t* ksi);
// SIGCHLD to p's parent for a stop or continue: p_lock of p held (swapped
// for the parent's around the post); mask: p_sflag bits that suppress it.
void child_psignal(struct proc* p, int mask) REQUIRES(*p->p_lock);
// Logs and tells p's terminal why, then posts SIGKILL.
void killproc(struct proc* p, const char* why);

// ---- Taking: the current LWP, p_lock held.
// The next signal l must act on, or 0.
int issignal(struct lwp* l);
// A signal handed over by a tracer, or 0.
int sigchecktrace(void);
// Acts on signo (issignal's choice).
void postsig(int signo);
// Ends the process by signo, with a core when its default says so.
[[noreturn]] void sigexit(struct lwp* l, int signo);
// The native frame dispatch by the action's trampoline version.
void sendsig(const ksiginfo_t* ksi, const sigset_t* mask);
// Through the process's emulation.
void kpsendsig(struct lwp* l, const ksiginfo_t* ksi, const sigset_t* mask);
// After a frame was built: the action's mask and its reset-on-delivery.
void sendsig_reset(struct lwp* l, int signo);

// ---- Queries.
// (LWP ∪ process pending) − ignored − blocked: signo if in it (0 for the
// lowest), else 0.  Without p_lock.
int sigispending(struct lwp* l, int signo);
// Ignored or blocked.
bool sigismasked(struct lwp* l, int signo);
// Sets l's signal-pending flag and asks for a return-to-user check.
void signotify(struct lwp* l);

// ---- Pending sets (p_lock held).
// Queues a copy's record on sp (at most one per signal, the newest wins).
void sigput(struct sigpend* sp, struct proc* p, ksiginfo_t* ksi);
// Offers signo to l; whether it took it.
bool sigpost(struct lwp* l, uint32_t action, int prop, int signo);
// Takes signo (0: the lowest, within mask if given) from sp into out.
int sigget(struct sigpend* sp, ksiginfo_t* out, int signo, const sigset_t* mask);
// Unqueues signo's record into out; false: out is an empty record.
bool siggetinfo(struct sigpend* sp, ksiginfo_t* out, int signo);
// Removes mask's signals (all with NULL) from sp, their records onto out.
void sigclear(struct sigpend* sp, const sigset_t* mask, struct ksiginfoq* out);
// The same for p and every LWP of it.
void sigclearall(struct proc* p, const sigset_t* mask, struct ksiginfoq* out);
// A pool copy of ksi (an empty one for NULL), or NULL; ksi itself when it
// is already a pool record off any queue, or empty.
ksiginfo_t* ksiginfo_alloc(struct proc* p, ksiginfo_t* ksi, int prflags);
// Frees a pool record that is off any queue.
void ksiginfo_free(ksiginfo_t* ksi);
// Frees every record of kq; not under p_lock.
void ksiginfo_queue_drain0(struct ksiginfoq* kq);
inline void ksiginfo_queue_init(struct ksiginfoq* kq) { ksig_queue(*kq).init(); }
inline void ksiginfo_queue_drain(struct ksiginfoq* kq) {
    if (!ksig_queue(*kq).empty()) ksiginfo_queue_drain0(kq);
}

// ---- Stops (proc_lock and p_lock held, except sigswitch).
void proc_stop(struct proc* p, int notify, int signo) REQUIRES(*proc_lock, *p->p_lock);
void proc_stop_done(struct proc* p, int ppnotify, int ppmask) REQUIRES(*proc_lock, *p->p_lock);
void proc_stop_callout(void* arg);
void proc_unstop(struct proc* p);
// The current LWP stops; p_lock held, dropped while stopped.
void sigswitch(int ppnotify, int ppmask, int signo);

// ---- Contexts, p_lock held (dropped around the register copy).
void getucontext(struct lwp* l, struct __ucontext* uc) REQUIRES(*l->l_proc->p_lock);
[[nodiscard]] int setucontext(struct lwp* l, const struct __ucontext* uc) REQUIRES(*l->l_proc->p_lock);

// ---- The bodies of the signal system calls (0 or an error).
typedef int (*sig_copyin_t)(const void* uaddr, void* kaddr, size_t len);
typedef int (*sig_copyout_t)(const void* kaddr, void* uaddr, size_t len);
[[nodiscard]] int kill1(struct lwp* l, int pid, ksiginfo_t* ksi);
[[nodiscard]] int sigaction1(struct lwp* l, int signo, const struct sigaction* nsa, struct sigaction* osa,
                             const void* tramp, int vers);
// p_lock held.
[[nodiscard]] int sigprocmask1(struct lwp* l, int how, const sigset_t* nss, sigset_t* oss);
void sigpending1(struct lwp* l, sigset_t* ss);
void sigsuspendsetup(struct lwp* l, const sigset_t* ss);
void sigsuspendteardown(struct lwp* l);
[[nodiscard]] int sigsuspend1(struct lwp* l, const sigset_t* ss);
[[nodiscard]] int sigaltstack1(struct lwp* l, const struct sigaltstack* nss, struct sigaltstack* oss);
[[nodiscard]] int sigtimedwait1(struct lwp* l, const struct sys_____sigtimedwait50_args* uap, register_t* retval,
                                sig_copyin_t fetchss, sig_copyout_t storeinf, sig_copyin_t fetchts,
                                sig_copyout_t storets);
}
