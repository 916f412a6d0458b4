// Signal delivery: posting to processes, groups and LWPs, choosing the
// next signal at the user boundary, job-control stops, the frame dispatch,
// ending a process by a signal, exec's reset, user contexts and the
// signal event filter.

#include "kern/kern_sig_seam.h"
#include "sys/signalvar.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/bitops.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/ucontext.h"
#include "sys/wait.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"


// The pool of records (kern/kern_sigacts.cpp).
extern pool_cache_t ksiginfo_cache;

namespace {

// The action value of a caught signal (a handler address, for sigpost).
constexpr uint32_t kCatch = 2;

struct sigacts* ps_of(struct proc* p) { return p->p_sigacts; }
// The ignored and caught sets sit in the process's own sigctx, while the handlers sit in the
// sigacts behind ps_of. Code that changes an action has to keep both in step.
sigset_t* ignored(struct proc* p) { return &p_sigctx_of(p)->ps_sigignore; }
sigset_t* caught(struct proc* p) { return &p_sigctx_of(p)->ps_sigcatch; }

using lwp_siblings = ilist<&lwp::l_sibling>;
using pgrp_members = ilist<&proc::p_pglist>;
using proc_list = ilist<&proc::p_list>;
using sig_waiters = ilist<&lwp::l_sigwaiter>;
using note_list = islist<&knote::kn_selnext>;

// Queue links.  Fork zeroes pending sets and the queue head's last pointer
// with them, so these find the last record from the first and never trust
// the head's last pointer; nor do they need k on q.
void q_append(struct ksiginfoq* q, ksiginfo_t* k) {
    // Walks to the last record and inserts after it, so records stay oldest first. The cost is
    // linear in the queue's length.
    ksig_queue v(*q);
    ksiginfo_t* last = nullptr;
    for (ksiginfo_t* x : v) last = x;
    if (last == nullptr)
        v.insert_head(k);
    else
        v.insert_after(last, k);
}

// KSIF_EMPTY marks a record that carries no more than a number: sigput sets the pending bit for it
// and queues nothing. The zeroed ksi_lid leaves the signal addressed to the process as a whole.
void empty_record(ksiginfo_t* ksi, int signo) {
    libkern::memset(ksi, 0, sizeof *ksi);
    ksi->ksi_flags = KSIF_EMPTY;
    ksi->ksi_signo = signo;
    ksi->ksi_code = SI_NOINFO;
}

// The lowest signal of set within the first 64.
int firstsig(const sigset_t* ss) {
    // Signal n is bit (n - 1) % 32 of word (n - 1) / 32. With 0x100 in word 0 the lowest bit is 8
    // and the result is signal 9; bit 0 of word 1 gives 32 + 0 + 1 = 33.
    for (int w = 0; w < 2; w++)
        if (ss->__bits[w] != 0) return w * 32 + lowest_set_bit(ss->__bits[w]) + 1;
    return 0;
}

// firstsig of pend less mask and, while the parent waits for a vfork
// child (ppwait), less the stop signals: only the two words it searches.
int first_unmasked(const sigset_t* pend, const sigset_t* mask, bool ppwait) {
    sigset_t ss;
    // The stop signals are left out of the search but not out of the pending set, so they are
    // found again once the vfork wait is over.
    for (int w = 0; w < 2; w++)
        ss.__bits[w] = pend->__bits[w] & ~mask->__bits[w] & ~(ppwait ? stopsigmask.__bits[w] : 0u);
    ss.__bits[2] = ss.__bits[3] = 0;
    return firstsig(&ss);
}

// l is on p's waiters (its l_sigwaited set).
void waiter_remove(struct proc*, struct lwp* l) { sig_waiters::remove(l); }

// The value coredump_vec starts with. While it stands, sigexit gets ENOSYS back, logs the core as
// not dumped and leaves WCOREFLAG out of the exit status.
int coredump_enosys(struct lwp*, const char*) { return ENOSYS; }

// Stops every interruptibly sleeping LWP of p; whether none runs any more.
bool proc_stop_lwps(struct proc* p) {
    // Running LWPs are left alone and stay counted in p_nrlwps; they park themselves in sigswitch.
    // With one running and two interruptibly asleep, the count goes from 3 to 1 and the result is
    // false, so the running one has to finish the stop.
    for (struct lwp* l : lwp_siblings(p->p_lwps)) {
        lwp_lock(l);
        if (l->l_stat == LSSLEEP && (l->l_flag & LW_SINTR) != 0) {
            // l_wchan is left as it is. sigpost and proc_unstop look at it later to tell a stopped
            // sleeper, which may go back to sleep, from an LWP that stopped while running.
            l->l_stat = LSSTOP;
            p->p_nrlwps--;
        }
        lwp_unlock(l);
    }
    return p->p_nrlwps == 0;
}

// A null mask drops every pending signal. The records are gathered on kq while p_lock is held and
// freed after it is released.
void ksiginfo_exechook(struct proc* p, void*) {
    struct ksiginfoq kq;
    ksiginfo_queue_init(&kq);
    mutex_enter(p->p_lock);
    sigclearall(p, nullptr, &kq);
    mutex_exit(p->p_lock);
    ksiginfo_queue_drain(&kq);
}

// The listener either allows or defers, and never denies, so a refusal is left to the rest of the
// authorization scope. A matching uid allows any signal; SIGCONT is also allowed between processes
// of one session.
int signal_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void* arg1, void*, void*) {
    if (action != KAUTH_PROCESS_SIGNAL) return KAUTH_RESULT_DEFER;
    auto* p = static_cast<struct proc*>(arg0);
    const int signo = static_cast<int>(reinterpret_cast<intptr_t>(arg1));
    if (kauth_cred_uidmatch(cred, p->p_cred)) return KAUTH_RESULT_ALLOW;
    struct proc* self = curlwp->l_proc;
    if (signo == SIGCONT && self != nullptr && self->p_pgrp != nullptr && p->p_pgrp != nullptr &&
        self->p_pgrp->pg_session == p->p_pgrp->pg_session)
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// The note watches the calling process, and its ident is the signal number that filt_signal
// compares with. A process without a note list gets ENOMEM and nothing is linked.
int filt_sigattach(struct knote* kn) {
    struct proc* p = curlwp->l_proc;
    if (p->p_klist == nullptr) return ENOMEM;
    kn->kn_obj = p;
    kn->kn_kevent.flags |= 0x0020;  // EV_CLEAR
    mutex_enter(p->p_lock);
    note_list(*p->p_klist).insert_head(kn);
    mutex_exit(p->p_lock);
    return 0;
}

void filt_sigdetach(struct knote* kn) {
    // The process went first (its exit unlinked the note).
    if (kn->kn_status & KNS_DETACHED) return;
    // kn_obj may be followed here because the detached flag is not set: filt_signal sets it when
    // the process exits.
    auto* p = static_cast<struct proc*>(kn->kn_obj);
    mutex_enter(p->p_lock);
    (void)note_list(*p->p_klist).remove_if([kn](struct knote* x) { return x == kn; });
    mutex_exit(p->p_lock);
}

// Called with two kinds of hint. kpsignal2 passes NOTE_SIGNAL or-ed with the number while holding
// p_lock; NOTE_EXIT must come without p_lock, since that branch takes it itself.
int filt_signal(struct knote* kn, long hint) {
    // A queue may outlive the process whose signals it counts (a table
    // shared with another process): the note leaves the list before the
    // list and the process are freed.
    if (static_cast<uint32_t>(hint) == NOTE_EXIT) {
        auto* p = static_cast<struct proc*>(kn->kn_obj);
        mutex_enter(p->p_lock);
        (void)note_list(*p->p_klist).remove_if([kn](struct knote* x) { return x == kn; });
        mutex_exit(p->p_lock);
        // The flag is set under the queue's own mutex, after p_lock has been dropped, so the two
        // locks are not nested here. From then on filt_sigdetach leaves the process pointer alone.
        mutex_spin_enter(&kn->kn_kq->kq_mutex);
        kn->kn_status |= KNS_DETACHED;
        mutex_spin_exit(&kn->kn_kq->kq_mutex);
        return kn->kn_kevent.data != 0;
    }
    // The low bits of the hint are the signal number. For SIGHUP the hint is NOTE_SIGNAL | 1, and
    // just the notes with ident 1 count it.
    if ((static_cast<unsigned long>(hint) & NOTE_SIGNAL) != 0 &&
        (static_cast<unsigned long>(hint) & NOTE_PDATAMASK) == kn->kn_kevent.ident)
        kn->kn_kevent.data++;
    return kn->kn_kevent.data != 0;
}

}  // namespace

extern "C" {

// One callout serves every process that is stopping, which is why proc_stop_callout searches the
// whole process list instead of being handed a process.
callout_t proc_stop_ch;
struct kauth_listener* signal_listener;
// Returns 0 when a core was written, else an errno. sigexit calls it without p_lock and with the
// other LWPs already suspended.
int (*coredump_vec)(struct lwp* l, const char* pattern) = coredump_enosys;
// Builds the frame for the older trampoline versions. While it is null, sendsig ends the process
// with SIGILL when an action asks for one of them.
void (*sendsig_sigcontext_vec)(const ksiginfo_t* ksi, const sigset_t* mask);
const struct filterops sig_filtops = {0, filt_sigattach, filt_sigdetach, filt_signal};

// The part of signal_init that needs the exec hooks, callouts and scopes.
void signal_init_delivery(void) {
    (void)exechook_establish(ksiginfo_exechook, nullptr);
    // The callout must be initialised before its function is set, and both must be done before the
    // first stop schedules it.
    callout_init(&proc_stop_ch, 0x0002 /* CALLOUT_MPSAFE */);
    callout_setfunc(&proc_stop_ch, proc_stop_callout, nullptr);
    signal_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, signal_listener_cb, nullptr);
}

// ---- Records and pending sets.

ksiginfo_t* ksiginfo_alloc(struct proc*, ksiginfo_t* ok, int prflags) {
    // A pool record that is on no queue can be handed over as it is, and an empty one is never
    // queued by sigput, so neither needs a copy. Anything else, such as a filled record on the
    // caller's stack, is copied because a queued record outlives the call.
    if (ok != nullptr) {
        if ((ok->ksi_flags & (KSIF_QUEUED | KSIF_FROMPOOL)) == KSIF_FROMPOOL) return ok;
        if (KSI_EMPTY_P(ok)) return ok;
    }
    auto* kp = static_cast<ksiginfo_t*>(pool_cache_get(ksiginfo_cache, prflags));
    if (kp == nullptr) return nullptr;
    if (ok != nullptr) {
        libkern::memcpy(kp, ok, sizeof *kp);
        // The copy describes its own memory: it came from the pool and is not queued, whatever the
        // source was. Without KSIF_FROMPOOL ksiginfo_free would pass it over and it would leak.
        kp->ksi_flags = (ok->ksi_flags & ~KSIF_QUEUED) | KSIF_FROMPOOL;
    } else {
        libkern::memset(kp, 0, sizeof *kp);
        kp->ksi_flags = KSIF_EMPTY | KSIF_FROMPOOL;
    }
    ksig_queue::init_entry(kp);  // the copy is on no queue
    return kp;
}

void ksiginfo_free(ksiginfo_t* ksi) {
    // A no-op for stack records and for records still on a queue. kpsignal2 relies on this: it
    // frees its record on the way out without knowing whether sigput queued it or merged it into
    // an older one.
    if ((ksi->ksi_flags & (KSIF_QUEUED | KSIF_FROMPOOL)) != KSIF_FROMPOOL) return;
    pool_cache_put(ksiginfo_cache, ksi);
}

void ksiginfo_queue_drain0(struct ksiginfoq* kq) {
    while (ksiginfo_t* k = ksig_queue(*kq).remove_head()) {
        // The flag has to go first, because ksiginfo_free ignores a record that is marked as
        // queued.
        k->ksi_flags &= ~KSIF_QUEUED;
        ksiginfo_free(k);
    }
    ksiginfo_queue_init(kq);
}

void sigput(struct sigpend* sp, struct proc*, ksiginfo_t* ksi) {
    const int signo = ksi->ksi_signo;
    // The bit alone makes the signal pending; the record is extra information. An empty record
    // therefore ends here, which also keeps records on a caller's stack off the queue.
    sigaddset_k(&sp->sp_set, signo);
    if (KSI_EMPTY_P(ksi)) return;
    // At most one record is kept for each signal. A second SIGUSR1 before the first is taken
    // overwrites the sender's details in the queued record, and the signal is delivered once.
    for (ksiginfo_t* kp : ksig_queue(sp->sp_info)) {
        if (kp->ksi_signo != signo) continue;
        kp->ksi_info = ksi->ksi_info;
        // KSIF_FROMPOOL says where a record's memory came from, so the queued record keeps its own
        // bit while the other flags come from the new one. The new record stays unqueued and its
        // owner frees it.
        kp->ksi_flags = (ksi->ksi_flags & ~KSIF_FROMPOOL) | (kp->ksi_flags & KSIF_FROMPOOL) | KSIF_QUEUED;
        return;
    }
    ksi->ksi_flags |= KSIF_QUEUED;
    q_append(&sp->sp_info, ksi);
}

// Moves the queued record for signo into out and frees the original. It does not touch sp_set, so
// the caller clears the pending bit; without a record, out is filled as an empty one and the
// result is false.
bool siggetinfo(struct sigpend* sp, ksiginfo_t* out, int signo) {
    for (ksiginfo_t* kp : ksig_queue(sp->sp_info)) {
        if (kp->ksi_signo != signo) continue;
        // Found on this queue: off it without a second walk.
        ksig_queue(sp->sp_info).remove(kp);
        libkern::memcpy(out, kp, sizeof *out);
        // The copy belongs to the caller, so it must not look queued or pool-owned, and the link
        // copied with it is reset.
        out->ksi_flags &= ~(KSIF_QUEUED | KSIF_FROMPOOL);
        ksig_queue::init_entry(out);
        kp->ksi_flags &= ~KSIF_QUEUED;
        ksiginfo_free(kp);
        return true;
    }
    empty_record(out, signo);
    return false;
}

int sigget(struct sigpend* sp, ksiginfo_t* out, int signo, const sigset_t* mask) {
    // No pending set means the signal was supplied by a tracer through p_xstat and was never
    // pending, so there is no bit to clear and no record to fetch.
    if (sp == nullptr) {
        empty_record(out, signo);
        return signo;
    }
    if (signo == 0) {
        sigset_t tset = sp->sp_set;
        // Here mask lists the signals that are wanted, not the blocked ones. With 2 and 15 pending
        // and a mask holding just 15, the result is 15 and signal 2 stays pending.
        if (mask != nullptr) sigintersectset_k(&tset, mask);
        signo = firstsig(&tset);
        if (signo == 0) return 0;
    }
    sigdelset_k(&sp->sp_set, signo);
    (void)siggetinfo(sp, out, signo);
    return signo;
}

// Drops the signals named in mask, or all of them when it is null. Callers that hold p_lock pass
// out, to collect the records and free them after the lock is gone; with a null out they are freed
// on the spot.
void sigclear(struct sigpend* sp, const sigset_t* mask, struct ksiginfoq* out) {
    if (mask == nullptr)
        sigemptyset_k(&sp->sp_set);
    else
        sigminusset_k(&sp->sp_set, mask);
    // The safe walk is needed because the current record is unlinked, and perhaps freed, inside
    // the loop.
    for (ksiginfo_t* kp : ksig_queue(sp->sp_info).safe()) {
        if (mask != nullptr && !sigismember_k(mask, kp->ksi_signo)) continue;
        ksig_queue(sp->sp_info).remove(kp);
        if (out != nullptr) {
            // KSIF_QUEUED stays set, since the record has just changed queues;
            // ksiginfo_queue_drain0 clears it later.
            q_append(out, kp);
        } else {
            kp->ksi_flags &= ~KSIF_QUEUED;
            ksiginfo_free(kp);
        }
    }
}

void sigclearall(struct proc* p, const sigset_t* mask, struct ksiginfoq* out) {
    sigclear(p_sigpend_of(p), mask, out);
    for (struct lwp* l : lwp_siblings(p->p_lwps)) sigclear(l_sigpend_of(l), mask, out);
}

// ---- Queries.

int sigispending(struct lwp* l, int signo) {
    struct proc* p = l->l_proc;
    // Pairs with the membar_producer calls in kpsignal2, which come after sigput has set the
    // pending bit and before the LWPs are notified.
    membar_consumer();
    const sigset_t* const lset = &l_sigpend_of(l)->sp_set;
    const sigset_t* const pset = &p_sigpend_of(p)->sp_set;
    const sigset_t* const ign = ignored(p);
    const sigset_t* const mask = l_sigmask_of(l);
    // Only the words looked at: the two firstsig searches, or signo's.
    auto word = [&](int w) { return (lset->__bits[w] | pset->__bits[w]) & ~ign->__bits[w] & ~mask->__bits[w]; };
    // Zero asks for the lowest signal that could be delivered now; otherwise the answer is signo
    // itself or 0.
    if (signo == 0) {
        sigset_t tset;
        tset.__bits[0] = word(0);
        tset.__bits[1] = word(1);
        tset.__bits[2] = tset.__bits[3] = 0;
        return firstsig(&tset);
    }
    // Signal 33 is looked up as word 32 >> 5 = 1, bit 32 & 31 = 0.
    return (word((signo - 1) >> 5) >> ((signo - 1) & 31)) & 1 ? signo : 0;
}

bool sigismasked(struct lwp* l, int signo) {
    return sigismember_k(ignored(l->l_proc), signo) || sigismember_k(l_sigmask_of(l), signo);
}

void signotify(struct lwp* l) {
    lwp_lock(l);
    // The flag makes the LWP look for signals on its way to user mode. issignal clears it when it
    // finds nothing deliverable.
    l->l_flag |= LW_PENDSIG;
    lwp_need_userret(l);
    lwp_unlock(l);
}

// ---- Posting.

bool sigpost(struct lwp* l, uint32_t action, int prop, int signo) {
    // Tells one LWP of a signal that is already pending and returns whether this LWP will act on
    // it. kpsignal2 uses the answer to stop at the first taker. The pending sets are not changed
    // here.
    struct proc* p = l->l_proc;
    if (l->l_refcnt == 0) return false;
    lwp_lock(l);
    // Set even when the signal is blocked, so it costs the LWP at most one fruitless look in
    // issignal.
    l->l_flag |= LW_PENDSIG;
    // A blocked signal wakes nobody, with one exception: SIGCONT must resume a stopped LWP even
    // when that LWP blocks it.
    if (sigismember_k(l_sigmask_of(l), signo) && !((prop & SIGPROP_CONT) != 0 && l->l_stat == LSSTOP)) {
        lwp_unlock(l);
        return false;
    }
    // An LWP about to die by default action is lifted to priority 63 if it is lower, through its
    // sync object since it may sit on a queue ordered by priority.
    if ((prop & SIGPROP_KILL) != 0 && action == SIG_DFL && l->l_priority <= 62 && l->l_syncobj != nullptr &&
        l->l_syncobj->sobj_changepri != nullptr)
        (*l->l_syncobj->sobj_changepri)(l, 63);
    switch (l->l_stat) {
        case LSRUN:
        case LSONPROC:
            lwp_need_userret(l);
            lwp_unlock(l);
            return true;
        case LSSLEEP:
            if ((l->l_flag & LW_SINTR) != 0) {
                // setrunnable releases the LWP's lock, so this path returns without lwp_unlock. An
                // uninterruptible sleeper is left asleep and sees the signal when it next heads
                // for user mode.
                setrunnable(l);
                return true;
            }
            break;
        case LSSUSPENDED:
            // A signal that ends the process wakes it too: when every LWP
            // left is suspended (the others exited), nothing else would
            // take it and the process could never be reaped.
            if ((prop & SIGPROP_KILL) != 0 && ((l->l_flag & LW_WCORE) != 0 || action == SIG_DFL)) {
                lwp_continue(l);  // releases the LWP's lock
                return true;
            }
            break;
        case LSSTOP:
            if ((prop & SIGPROP_STOP) != 0) break;
            if ((prop & SIGPROP_CONT) != 0) {
                // It was asleep when the stop caught it, so it goes back to that sleep as if
                // nothing had happened. The count that the stop took from p_nrlwps is put back by
                // hand, since setrunnable is not involved.
                if (l->l_wchan != nullptr) {
                    l->l_stat = LSSLEEP;
                    p->p_nrlwps++;
                    lwp_unlock(l);
                } else {
                    setrunnable(l);
                }
                return true;
            }
            // Other signals make a stopped LWP runnable unless it was stopped in an
            // uninterruptible sleep. If the process is still stopped by then, issignal parks the
            // LWP again through sigswitch.
            if (l->l_wchan == nullptr || (l->l_flag & LW_SINTR) != 0) {
                setrunnable(l);
                return true;
            }
            break;
        default:
            break;
    }
    lwp_unlock(l);
    return false;
}

void kpsignal2(struct proc* p, ksiginfo_t* ksi) {
    // The caller holds p_lock. The signal is filtered by action, cancels its opposites, is offered
    // to a sigtimedwait waiter, and otherwise becomes pending on one LWP or on the process before
    // LWPs are woken.
    const int signo = ksi->ksi_signo;
    // Number 0, the existence probe of kill, posts nothing; this also keeps the index into sigprop
    // within the table.
    if (signo <= 0 || signo >= NSIG) return;
    if (p->p_stat != SACTIVE && p->p_stat != SSTOP) return;
    // The note comes before the tests for ignored signals, so a kqueue counts signals that are
    // then thrown away.
    if (p->p_klist != nullptr && !note_list(*p->p_klist).empty()) knote(p->p_klist, NOTE_SIGNAL | signo);

    const int prop = static_cast<int>(sigprop[signo]);
    // A signal meant for all LWPs loses its single target and is queued on the process, even if
    // the sender named an LWP.
    const int32_t lid = (prop & SIGPROP_TOALL) != 0 ? 0 : ksi->ksi_lid;
    const bool traced = (p->p_slflag & PSL_TRACED) != 0;
    struct ksiginfoq removed;
    ksiginfo_queue_init(&removed);
    ksiginfo_t* kp = nullptr;
    uint32_t action = SIG_DFL;
    // Without a pool record the signal is still posted, with no more than
    // its number: a kill under memory pressure must not be lost.
    ksiginfo_t bare;
    // Called as late as possible, so an ignored signal, or one handed to a waiter of an untraced
    // process, costs no pool record.
    auto copy = [&]() {
        kp = ksiginfo_alloc(p, ksi, PR_NONBLOCK);
        if (kp == nullptr) {
            empty_record(&bare, signo);
            bare.ksi_lid = ksi->ksi_lid;
            kp = &bare;
        }
    };

    if (traced) {
        // A traced process skips the ignore and catch tests, because the tracer is to see the
        // signal whatever the action is. Queued here, it is not queued again: the traced paths
        // below jump to deliver or out.
        if (lid == 0) {
            copy();
            sigput(p_sigpend_of(p), p, kp);
        }
    } else {
        if (KSI_TRAP_P(ksi) && !sigismember_k(caught(p), signo)) {
            // An ignored or default trap signal must end the process now.
            mutex_spin_enter(&ps_of(p)->sa_mutex);
            sigdelset_k(ignored(p), signo);
            SIGACTION(p, signo).sa_handler = SIG_DFL;
            mutex_spin_exit(&ps_of(p)->sa_mutex);
        }
        if (sigismember_k(ignored(p), signo)) return;
        if (sigismember_k(caught(p), signo)) {
            action = kCatch;
        } else {
            // A group with no job-control parent has nobody to resume it, so a terminal stop with
            // default action is discarded.
            if ((prop & SIGPROP_TTYSTOP) != 0 && p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0) return;
            // A process that is to die loses its positive nice value and so gets to its exit
            // sooner.
            if ((prop & SIGPROP_KILL) != 0 && p->p_nice > NZERO) p->p_nice = NZERO;
        }
    }

    if ((prop & SIGPROP_CONT) != 0)
        sigclear(p_sigpend_of(p), &stopsigmask, &removed);
    else if ((prop & SIGPROP_STOP) != 0)
        sigclear(p_sigpend_of(p), &contsigmask, &removed);

    // A waiter in sigtimedwait takes it first.
    if ((prop & SIGPROP_CANTMASK) == 0 && p->p_stat == SACTIVE && (p->p_sflag & PS_STOPPING) == 0 &&
        p->p_sigwaiters != nullptr) {
        struct lwp* w = nullptr;
        // A signal sent to one LWP may be taken just by that LWP's wait; any other goes to the
        // first waiter whose set holds it.
        if (lid != 0) {
            struct lwp* t = lwp_find(p, lid);
            if (t != nullptr && t->l_sigwaited != nullptr && sigismember_k(l_sigwaitset_of(t), signo)) w = t;
        } else {
            for (struct lwp* t : sig_waiters(p->p_sigwaiters)) {
                if (sigismember_k(l_sigwaitset_of(t), signo)) {
                    w = t;
                    break;
                }
            }
        }
        if (w != nullptr && w->l_sigwaited != nullptr) {
            // The details go straight into the record l_sigwaited points to, and the signal is not
            // made pending for this handover. Clearing the pointer marks the wait as satisfied, so
            // a second signal cannot overwrite it before the waiter runs.
            static_cast<ksiginfo_t*>(w->l_sigwaited)->ksi_info = ksi->ksi_info;
            w->l_sigwaited = nullptr;
            waiter_remove(p, w);
            cv_signal(reinterpret_cast<kcondvar_t*>(&w->l_sigcv));
            goto out;
        }
    }

    if (kp == nullptr) copy();

    if (lid != 0) {
        struct lwp* t = lwp_find(p, lid);
        // If the LWP is gone the signal is dropped, not passed to a sibling, and the record is
        // freed at out.
        if (t != nullptr) {
            sigput(l_sigpend_of(t), p, kp);
            // The pending bit must be visible before the LWP is told to look, or it could look,
            // find nothing and clear LW_PENDSIG.
            membar_producer();
            (void)sigpost(t, action, prop, signo);
        }
        goto out;
    }

    if (p->p_stat == SACTIVE && (p->p_sflag & PS_STOPPING) == 0) {
        if (traced) goto deliver;
        // A default SIGCONT has nothing to resume in a running process. Its other effect,
        // cancelling pending stops, is already done above.
        if ((prop & SIGPROP_CONT) != 0 && action == SIG_DFL) goto out;
    } else {
        // While a traced process is stopped just SIGKILL gets through. Other process-wide signals
        // wait in the pending set, where they were put above, until it is resumed.
        if (traced && signo != SIGKILL) goto out;
        if ((prop & SIGPROP_CONT) != 0 || signo == SIGKILL) {
            // p_nstopchild counts stopped children that a wait has not yet reported. This one
            // leaves that state unreported, so the parent's count goes down again, matching the
            // increment in proc_stop_done.
            if (p->p_stat == SSTOP && !p->p_waited && p->p_pptr != nullptr) p->p_pptr->p_nstopchild--;
            p->p_sflag &= ~PS_STOPPING;
            // Must precede the wake-ups: an LWP that found SSTOP in issignal would park itself
            // again.
            p->p_stat = SACTIVE;
            if (traced) goto deliver;
            // With the default action the LWPs are resumed but nothing is left pending, since
            // continuing was the whole effect.
            if ((prop & SIGPROP_CONT) != 0 && action == SIG_DFL) goto deliver;
        } else if ((prop & SIGPROP_STOP) != 0) {
            goto out;
        }
    }
    sigput(p_sigpend_of(p), p, kp);

deliver:
    membar_producer();
    // The walk ends at the first LWP that accepts, unless the signal is for all. If nobody
    // accepts, it stays pending until some LWP unblocks it or returns to user mode.
    for (struct lwp* t : lwp_siblings(p->p_lwps))
        if (sigpost(t, action, prop, signo) && (prop & SIGPROP_TOALL) == 0) break;

out:
    if (kp != nullptr && kp != ksi) ksiginfo_free(kp);
    ksiginfo_queue_drain(&removed);
}

void kpsignal(struct proc* p, ksiginfo_t* ksi, void* data) {
    // data identifies the object behind the signal. The lowest descriptor whose file carries that
    // pointer is reported in ksi_fd, or -1 if there is none; the table of an exiting process is
    // not searched.
    if (data != nullptr && (p->p_sflag & PS_WEXIT) == 0 && p->p_fd != nullptr) {
        ksi->ksi_fd = -1;
        const struct fdslot_array* sa = p->p_fd->fd_slots;
        const int n = p->p_fd->fd_maxused;
        for (int fd = 0; sa != nullptr && fd <= n && static_cast<uint32_t>(fd) < sa->sa_count; fd++) {
            const struct fdfile* ff = sa->sa_slot[fd];
            if (ff == nullptr) continue;
            const struct file* fp = ff->fdf_file;
            if (fp != nullptr && fp->f_data == data) {
                ksi->ksi_fd = fd;
                break;
            }
        }
    }
    mutex_enter(p->p_lock);
    kpsignal2(p, ksi);
    mutex_exit(p->p_lock);
}

void psignal(struct proc* p, int signo) {
    ksiginfo_t ksi;
    empty_record(&ksi, signo);
    kpsignal(p, &ksi, nullptr);
}

void kpgsignal(struct pgrp* pg, ksiginfo_t* ksi, void* data, int checkctty) {
    if (pg == nullptr) return;
    // A nonzero checkctty limits the signal to members that have a controlling terminal. kpsignal
    // takes each p_lock itself, so the caller must not hold any member's.
    for (struct proc* p : pgrp_members(pg->pg_members))
        if (checkctty == 0 || (p->p_lflag & PL_CONTROLT) != 0) kpsignal(p, ksi, data);
}

void pgsignal(struct pgrp* pg, int signo, int checkctty) {
    ksiginfo_t ksi;
    empty_record(&ksi, signo);
    kpgsignal(pg, &ksi, nullptr, checkctty);
}

int killpg1(struct lwp* l, ksiginfo_t* ksi, int pgid, int all) {
    struct proc* cp = l->l_proc;
    kauth_cred_t pc = l->l_cred;
    const int signo = ksi->ksi_signo;
    int nfound = 0;
    // Counts p as found if the caller may signal it, even when nothing is posted: signal 0 is just
    // a permission check, and a group member that is dying or a zombie is found but not signalled.
    auto one = [&](struct proc* p, bool group) {
        mutex_enter(p->p_lock);
        if (kauth_authorize_process(pc, KAUTH_PROCESS_SIGNAL, p, reinterpret_cast<void*>(intptr_t{signo}),
                                    nullptr, nullptr) == 0) {
            nfound++;
            if (signo != 0 && (!group || (p->p_stat != SDYING && p->p_stat != SZOMB && p->p_stat != SDEAD &&
                                          (p->p_sflag & PS_WEXIT) == 0)))
                kpsignal2(p, ksi);
        }
        mutex_exit(p->p_lock);
    };
    mutex_enter(proc_lock);
    if (all) {
        for (struct proc* p : proc_list(allproc_head)) {
            // The broadcast spares the caller itself, while the group walk below includes it. Both
            // leave out system processes and pids up to 1.
            if ((p->p_flag & PK_MARKER) != 0 || p->p_pid <= 1 || (p->p_flag & PK_SYSTEM) != 0 || p == cp)
                continue;
            one(p, false);
        }
    } else {
        struct pgrp* pgrp = pgid == 0 ? cp->p_pgrp : pgrp_find(pgid);
        if (pgrp == nullptr) {
            mutex_exit(proc_lock);
            return ESRCH;
        }
        for (struct proc* p : pgrp_members(pgrp->pg_members)) {
            if (p->p_pid <= 1 || (p->p_flag & PK_SYSTEM) != 0) continue;
            one(p, true);
        }
    }
    mutex_exit(proc_lock);
    // ESRCH also covers the case where processes matched but the caller was not permitted to
    // signal any of them.
    return nfound != 0 ? 0 : ESRCH;
}

// Entered and left with p's p_lock held, but the lock is dropped in between, so a caller cannot
// rely on what it read of p before. mask names parent flags that suppress the signal, such as
// PS_NOCLDSTOP.
void child_psignal(struct proc* p, int mask) {
    struct proc* q = p->p_pptr;
    if (q == nullptr) return;
    ksiginfo_t ksi;
    libkern::memset(&ksi, 0, sizeof ksi);
    ksi.ksi_signo = SIGCHLD;
    ksi.ksi_code = p->p_xstat == SIGCONT ? CLD_CONTINUED : CLD_STOPPED;
    ksi.ksi_pid = p->p_pid;
    ksi.ksi_uid = kauth_cred_geteuid(p->p_cred);
    ksi.ksi_status = p->p_xstat;
    if (p->p_stats != nullptr) {
        ksi.ksi_utime = static_cast<int32_t>(p->p_stats->p_ru.ru_utime.tv_sec);
        ksi.ksi_stime = static_cast<int32_t>(p->p_stats->p_ru.ru_stime.tv_sec);
    }
    // The two p_locks are never held together here. What the parent needs has been copied into ksi
    // before the child's lock goes.
    mutex_exit(p->p_lock);
    mutex_enter(q->p_lock);
    if ((q->p_sflag & mask) == 0) kpsignal2(q, &ksi);
    mutex_exit(q->p_lock);
    mutex_enter(p->p_lock);
}

void killproc(struct proc* p, const char* why) {
    log(LOG_ERR, "pid %d was killed: %s\n", static_cast<int>(p->p_pid), why);
    // p's own terminal, not the caller's.
    if ((p->p_lflag & PL_CONTROLT) != 0 && p->p_pgrp != nullptr && p->p_pgrp->pg_session->s_ttyp != nullptr)
        ttyprintf(p->p_pgrp->pg_session->s_ttyp, "sorry, pid %d was killed: %s\n", static_cast<int>(p->p_pid), why);
    psignal(p, SIGKILL);
}

#ifdef KERNEL_TEST_HOOKS
void (*trapsignal_test_hook)(struct lwp* l, ksiginfo_t* ksi);
#endif

void trapsignal(struct lwp* l, ksiginfo_t* ksi) {
#ifdef KERNEL_TEST_HOOKS
    if (trapsignal_test_hook != nullptr) {
        (*trapsignal_test_hook)(l, ksi);
        return;
    }
#endif
    struct proc* p = l->l_proc;
    const int signo = ksi->ksi_signo;
    // A trap belongs to the thread that caused it, so the signal is directed at this LWP.
    ksi->ksi_lid = l->l_lid;
    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);
    // A caught, unblocked signal in an untraced process is delivered at once by building the
    // handler's frame, without passing through the pending sets.
    if ((p->p_slflag & PSL_TRACED) == 0 && sigismember_k(caught(p), signo) &&
        !sigismember_k(l_sigmask_of(l), signo)) {
        mutex_exit(proc_lock);
        l->l_ru.ru_nsignals++;
        // What the record shows is the delivery: the handler and mask
        // before the frame's set-up changes them (SA_RESETHAND, sa_mask).
        const uint32_t handler = SIGACTION(p, signo).sa_handler;
        const sigset_t mask = *l_sigmask_of(l);
        kpsendsig(l, ksi, l_sigmask_of(l));
        mutex_exit(p->p_lock);
        if (ktrace_on && ktr_point(KTRFAC_PSIG)) ktr_psig(signo, handler, mask.__bits, ksi);
        return;
    }
    if ((p->p_slflag & PSL_TRACED) == 0 && sigismember_k(l_sigmask_of(l), signo)) {
        // A blocked trap signal could never be taken: the thread would
        // return to the faulting instruction for ever.  It ends the
        // process instead, as an ignored one does.
        sigdelset_k(l_sigmask_of(l), signo);
        mutex_spin_enter(&ps_of(p)->sa_mutex);
        // With the caught bit gone, kpsignal2 treats a trap as uncaught and puts its handler back
        // to SIG_DFL.
        sigdelset_k(caught(p), signo);
        mutex_spin_exit(&ps_of(p)->sa_mutex);
    }
    struct sigctx* ctx = p_sigctx_of(p);
    // Notes which LWP trapped and why. sendsig_reset clears the three fields when a handler is set
    // up.
    ctx->ps_lwp = l;
    ctx->ps_signo = signo;
    ctx->ps_code = ksi->ksi_trap;
    kpsignal2(p, ksi);
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);
}

// ---- Stops.

void proc_stop(struct proc* p, int notify, int signo) {
    // Needs proc_lock and p_lock. Interruptible sleepers are stopped on the spot; if that leaves
    // no LWP running the stop is complete, else the others are prodded towards sigswitch and the
    // callout keeps checking.
    p->p_sflag |= PS_STOPPING;
    if (notify)
        p->p_sflag |= PS_NOTIFYSTOP;
    else
        p->p_sflag &= ~PS_NOTIFYSTOP;
    membar_producer();
    if (proc_stop_lwps(p)) {
        proc_stop_done(p, 1, PS_NOCLDSTOP);
        return;
    }
    for (struct lwp* l : lwp_siblings(p->p_lwps))
        (void)sigpost(l, SIG_DFL, static_cast<int>(sigprop[signo]), signo);
    callout_schedule(&proc_stop_ch, 1);
}

void proc_stop_done(struct proc* p, int ppnotify, int ppmask) {
    p->p_sflag &= ~PS_STOPPING;
    p->p_stat = SSTOP;
    // A fresh stop has not been reported yet, so a wait by the parent can find it, and the
    // parent's count of such children goes up.
    p->p_waited = 0;
    if (p->p_pptr != nullptr) p->p_pptr->p_nstopchild++;
    if ((p->p_sflag & PS_NOTIFYSTOP) != 0) {
        // child_psignal releases p_lock for a while, so the new state is fully set before this
        // call.
        if (ppnotify) child_psignal(p, ppmask);
        if (p->p_pptr != nullptr) cv_broadcast(&p->p_pptr->p_waitcv);
    }
}

void proc_stop_callout(void*) {
    bool more = false;
    mutex_enter(proc_lock);
    bool restart;
    do {
        restart = false;
        // Reset on each pass, so the callout is rearmed just for processes that the last pass
        // still found stopping.
        more = false;
        for (struct proc* p : proc_list(allproc_head)) {
            if ((p->p_flag & PK_MARKER) != 0) continue;
            mutex_enter(p->p_lock);
            if ((p->p_sflag & PS_STOPPING) == 0) {
                mutex_exit(p->p_lock);
                continue;
            }
            if (proc_stop_lwps(p)) {
                const bool notify = (p->p_sflag & PS_NOTIFYSTOP) != 0;
                proc_stop_done(p, 1, PS_NOCLDSTOP);
                mutex_exit(p->p_lock);
                // Notifying the parent let go of p_lock, so the walk starts over. It comes to an
                // end because the finished process no longer has PS_STOPPING and is skipped next
                // time.
                if (notify) {
                    restart = true;
                    break;
                }
            } else {
                more = true;
                mutex_exit(p->p_lock);
            }
        }
    } while (restart);
    mutex_exit(proc_lock);
    if (more) callout_schedule(&proc_stop_ch, 1);
}

// Entered with p_lock held, which callers name through their own pointer to the process.
void sigswitch(int ppnotify, int ppmask, int signo) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    if (p->p_stat == SACTIVE && (p->p_sflag & PS_STOPPING) == 0) {
        // proc_stop wants proc_lock as well.
        if (!mutex_tryenter(proc_lock)) {
            mutex_exit(p->p_lock);
            mutex_enter(proc_lock);
            mutex_enter(p->p_lock);
        }
        proc_stop(p, ppnotify, signo);
        mutex_exit(proc_lock);
    }
    if ((p->p_sflag & PS_STOPPING) != 0) {
        // proc_lock comes before p_lock, so with p_lock held it may just be tried. On failure both
        // are taken in order, and as p_lock was free meanwhile, PS_STOPPING is tested again below.
        if (!mutex_tryenter(proc_lock)) {
            mutex_exit(p->p_lock);
            mutex_enter(proc_lock);
            mutex_enter(p->p_lock);
        }
        // A count of 1 means this LWP is the last one running, so it completes the stop on behalf
        // of the process before parking.
        if ((p->p_sflag & PS_STOPPING) != 0 && p->p_nrlwps == 1) proc_stop_done(p, ppnotify, ppmask);
        mutex_exit(proc_lock);
    }
    if (p->p_stat == SSTOP || (p->p_sflag & PS_STOPPING) != 0) {
        p->p_nrlwps--;
        // The LWP's lock is taken before p_lock is released and is carried into mi_switch. A waker
        // needs that lock, so it cannot act between the change to LSSTOP and the switch.
        lwp_lock(l);
        l->l_stat = LSSTOP;
        mutex_exit(p->p_lock);
        (void)mi_switch(l);
        mutex_enter(p->p_lock);
        return;
    }
}

void proc_unstop(struct proc* p) {
    // Undoes a stop, finished or not. The parent's count is lowered just if the stop was complete
    // and not yet reported by a wait.
    p->p_sflag &= ~PS_STOPPING;
    const bool was_stopped = p->p_stat == SSTOP;
    p->p_stat = SACTIVE;
    if (was_stopped && !p->p_waited && p->p_pptr != nullptr) p->p_pptr->p_nstopchild--;
    bool gave = false;
    for (struct lwp* l : lwp_siblings(p->p_lwps)) {
        lwp_lock(l);
        if (l->l_stat != LSSTOP) {
            lwp_unlock(l);
            continue;
        }
        if (l->l_wchan == nullptr) {
            // p_xstat holds a signal the tracer left for the process. One interruptible sleeper is
            // woken to fetch it through sigchecktrace; with three such sleepers the first runs and
            // the other two return to their sleeps.
            setrunnable(l);
        } else if (!gave && p->p_xstat != 0 && (l->l_flag & LW_SINTR) != 0) {
            gave = true;
            setrunnable(l);
        } else {
            l->l_stat = LSSLEEP;
            p->p_nrlwps++;
            lwp_unlock(l);
        }
    }
}

// ---- Taking.

int sigchecktrace(void) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    // A pending SIGKILL takes precedence over whatever the tracer left, which stays in p_xstat
    // untouched.
    if (sigismember_k(&p_sigpend_of(p)->sp_set, SIGKILL)) return 0;
    if ((p->p_slflag & PSL_TRACED) == 0 || p->p_xstat == 0 || (p->p_sflag & PS_STOPPING) != 0) return 0;
    const int signo = p->p_xstat;
    // Cleared on reading, so one LWP alone picks up the tracer's signal.
    p->p_xstat = 0;
    if (sigismember_k(l_sigmask_of(l), signo)) return 0;
    return signo;
}

int issignal(struct lwp* l) {
    // Runs with p_lock held, though sigswitch may drop it, so each turn of the loop reads the
    // state afresh. Returns the signal to act on, still pending unless it came from a tracer, or
    // 0; postsig does the taking.
    struct proc* p = l->l_proc;
    for (;;) {
        // sp remembers the set the signal was found in. Null means a tracer supplied it and there
        // is no pending bit to clear.
        struct sigpend* sp = nullptr;
        int signo = 0;
        if (p->p_stat == SSTOP || (p->p_sflag & PS_STOPPING) != 0) {
            sigswitch(1, PS_NOCLDSTOP, 0);
            signo = sigchecktrace();
        } else {
            const bool ppwait = (p->p_lflag & PL_PPWAIT) != 0;
            // The LWP's own signals come before those of the process, even when the process has a
            // lower-numbered one.
            sp = l_sigpend_of(l);
            signo = first_unmasked(&sp->sp_set, l_sigmask_of(l), ppwait);
            if (signo == 0) {
                sp = p_sigpend_of(p);
                signo = first_unmasked(&sp->sp_set, l_sigmask_of(l), ppwait);
            }
            if (signo == 0) {
                lwp_lock(l);
                l->l_flag &= ~LW_PENDSIG;
                lwp_unlock(l);
                return 0;
            }
        }
        if (signo == 0) continue;  // resumed without a tracer's signal
        const int prop = static_cast<int>(sigprop[signo]);
        const bool traced = (p->p_slflag & PSL_TRACED) != 0;

        if (sp != nullptr && sigismember_k(ignored(p), signo) && !traced) {
            sigdelset_k(&sp->sp_set, signo);
            continue;
        }
        if (sp != nullptr && traced && (p->p_lflag & PL_PPWAIT) == 0 && signo != SIGKILL) {
            sigdelset_k(&sp->sp_set, signo);
            // The signal is shown to the tracer in p_xstat while the process stops. What
            // sigchecktrace then returns is the tracer's choice: the same signal, another one, or
            // 0 to suppress it.
            p->p_xstat = static_cast<uint16_t>(signo);
            if (p->p_emul == nullptr || p->p_emul->e_tracesig == nullptr || p->p_emul->e_tracesig(p, signo) == 0)
                sigswitch((p->p_slflag & PSL_FSTRACE) == 0, PS_NOCLDSTOP, signo);
            signo = sigchecktrace();
            if (signo == 0) continue;
            // The bit was removed before the stop, so from here the signal is handled as one from
            // the tracer.
            sp = nullptr;
        }

        const uint32_t handler = SIGACTION(p, signo).sa_handler;
        if (handler == SIG_DFL) {
            // Default actions do not apply to pid 1: the signal is discarded, so it cannot be
            // killed or stopped that way.
            if (p->p_pid <= 1) {
                if (sp != nullptr) sigdelset_k(&sp->sp_set, signo);
                continue;
            }
            if ((prop & SIGPROP_STOP) != 0) {
                if (sp != nullptr) sigdelset_k(&sp->sp_set, signo);
                if (traced || ((p->p_lflag & PL_ORPHANPG) != 0 && (prop & SIGPROP_TTYSTOP) != 0)) continue;
                p->p_xstat = static_cast<uint16_t>(signo);
                sigswitch(1, PS_NOCLDSTOP, signo);
                // Returns 0 after the process is resumed. LW_PENDSIG is still set, so signals that
                // arrived during the stop have not been written off.
                return 0;
            }
            if ((prop & SIGPROP_IGNORE) != 0) {
                if (sp != nullptr) sigdelset_k(&sp->sp_set, signo);
                continue;
            }
        } else if (handler == SIG_IGN) {
            if (sp != nullptr) sigdelset_k(&sp->sp_set, signo);
            continue;
        }
        // Tells postsig which set to take the signal from.
        l->l_sigpendset = sp;
        return signo;
    }
}

// Entered with p_lock held, which callers name through their own pointer to the process.
void postsig(int signo) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    sigset_t returnmask;
    // With l_sigrestore set, the LWP runs under a temporary mask and the one to return to was
    // saved earlier. The handler's frame gets the saved mask, and the flag is cleared so that this
    // happens once.
    if (l->l_sigrestore) {
        returnmask = *l_sigoldmask_of(l);
        l->l_sigrestore = 0;
    } else {
        returnmask = *l_sigmask_of(l);
    }
    l->l_ru.ru_nsignals++;
    ksiginfo_t ksi;
    // For a tracer's signal the bit is gone, but issignal left any queued record behind. Both
    // queues are searched for it, and if neither has one ksi is filled as an empty record.
    if (l->l_sigpendset != nullptr) {
        (void)sigget(static_cast<struct sigpend*>(l->l_sigpendset), &ksi, signo, nullptr);
    } else if (!siggetinfo(l_sigpend_of(l), &ksi, signo)) {
        (void)siggetinfo(p_sigpend_of(p), &ksi, signo);
    }
    l->l_sigpendset = nullptr;
    if (ktrace_on && ktr_point(KTRFAC_PSIG)) {
        // Building the record may sleep: not under p_lock.
        const uint32_t handler = SIGACTION(p, signo).sa_handler;
        mutex_exit(p->p_lock);
        ktr_psig(signo, handler, returnmask.__bits, &ksi);
        mutex_enter(p->p_lock);
    }
    // sigexit does not return, so kpsendsig is reached just for caught signals.
    if (SIGACTION(p, signo).sa_handler == SIG_DFL) sigexit(l, signo);
    kpsendsig(l, &ksi, &returnmask);
}

void sendsig(const ksiginfo_t* ksi, const sigset_t* mask) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    // The trampoline version was recorded with the action and decides which frame layout the
    // handler expects. A version with no builder ends the process, since no usable frame could be
    // made.
    const int vers = ps_of(p)->sa_sigdesc[ksi->ksi_signo].sd_vers;
    switch (vers) {
        case __SIGTRAMP_SIGCODE_VERSION:
        case __SIGTRAMP_SIGCONTEXT_VERSION:
            if (sendsig_sigcontext_vec != nullptr) {
                (*sendsig_sigcontext_vec)(ksi, mask);
                return;
            }
            break;
        case __SIGTRAMP_SIGINFO_VERSION:
        case __SIGTRAMP_SIGINFO_VERSION_MAX:
            sendsig_siginfo(ksi, mask);
            return;
        default:
            break;
    }
    printf("sendsig: bad version %d\n", vers);
    sigexit(l, SIGILL);
}

void kpsendsig(struct lwp* l, const ksiginfo_t* ksi, const sigset_t* mask) {
    struct proc* p = l->l_proc;
    // An emulation may build its own frame format; without a hook the native path is used.
    if (p->p_emul != nullptr && p->p_emul->e_sendsig != nullptr)
        (*p->p_emul->e_sendsig)(ksi, mask);
    else
        sendsig(ksi, mask);
}

void sendsig_reset(struct lwp* l, int signo) {
    struct proc* p = l->l_proc;
    struct sigacts* ps = ps_of(p);
    struct sigctx* ctx = p_sigctx_of(p);
    ctx->ps_lwp = nullptr;
    ctx->ps_code = 0;
    ctx->ps_signo = 0;
    mutex_spin_enter(&ps->sa_mutex);
    // The handler runs with the signals of its sa_mask blocked as well. The mask to return to must
    // be saved in the frame from the earlier value.
    sigplusset_k(l_sigmask_of(l), &SIGACTION_PS(ps, signo).sa_mask);
    if ((SIGACTION_PS(ps, signo).sa_flags & SA_RESETHAND) != 0) {
        sigdelset_k(caught(p), signo);
        // After a one-shot handler, a signal whose default is to be ignored joins the ignored set,
        // so kpsignal2 drops it early. SIGCONT stays out, because it has to reach the code that
        // resumes a stopped process.
        if (signo != SIGCONT && (sigprop[signo] & SIGPROP_IGNORE) != 0) sigaddset_k(ignored(p), signo);
        SIGACTION_PS(ps, signo).sa_handler = SIG_DFL;
    }
    mutex_spin_exit(&ps->sa_mutex);
}

// Entered with p_lock held, which callers name through their own pointer to the process.
void sigexit(struct lwp* l, int signo) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    // Another LWP is already dumping core. This one marks itself to suspend and exit, and
    // lwp_userret acts on the flags without coming back.
    if ((p->p_sflag & PS_WCORE) != 0) {
        lwp_lock(l);
        l->l_flag |= LW_WCORE | LW_WEXIT | LW_WSUSPEND;
        lwp_unlock(l);
        mutex_exit(p->p_lock);
        lwp_userret(l);
        panic("sigexit 1");
    }
    if ((p->p_sflag & PS_WEXIT) != 0) {
        mutex_exit(p->p_lock);
        lwp_exit(l);
        panic("sigexit 2");
    }
    int exitsig = signo;
    struct sigctx* ctx = p_sigctx_of(p);
    if ((sigprop[signo] & SIGPROP_CORE) != 0) {
        p->p_sflag |= PS_WCORE;
        // Every other LWP must be suspended before the dump, so that memory and registers hold
        // still. cv_wait releases p_lock, so each turn marks the whole list again and then
        // rechecks that one is left running.
        for (;;) {
            for (struct lwp* t : lwp_siblings(p->p_lwps)) {
                lwp_lock(t);
                if (t == l) {
                    // The dumping LWP must not itself be held by a suspend request made earlier.
                    t->l_flag &= ~LW_WSUSPEND;
                    lwp_unlock(t);
                    continue;
                }
                t->l_flag |= LW_WCORE | LW_WEXIT;
                // lwp_suspend releases t's lock; a release here as well
                // would leave the CPU's spin count one too high.
                (void)lwp_suspend(l, t);
            }
            if (p->p_nrlwps == 1) break;
            p->p_nlwpwait++;
            cv_wait(&p->p_lwpcv, p->p_lock);
            p->p_nlwpwait--;
        }
        ctx->ps_signo = signo;
        p->p_acflag |= AXSIG;
        mutex_exit(p->p_lock);
        const int error = (*coredump_vec)(l, nullptr);
        if (kern_logsigexit) {
            const int uid = p->p_cred != nullptr ? static_cast<int>(kauth_cred_geteuid(p->p_cred)) : -1;
            if (error == 0)
                log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d (core dumped)\n", static_cast<int>(p->p_pid), p->p_comm, uid,
                    signo);
            else
                log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d (core not dumped, err = %d)\n", static_cast<int>(p->p_pid),
                    p->p_comm, uid, signo, error);
        }
        // The status tells the parent whether a core exists: SIGSEGV, 11, ends as 0x0b without one
        // and as 0x8b with WCOREFLAG added.
        if (error == 0) exitsig |= WCOREFLAG;
        mutex_enter(p->p_lock);
    } else {
        ctx->ps_signo = signo;
        p->p_acflag |= AXSIG;
    }
    // Cleared before exit1, as the dump is over and LWPs reaching sigexit should no longer be sent
    // to suspend for it.
    p->p_sflag &= ~PS_WCORE;
    exit1(l, W_EXITCODE(0, exitsig));
}

// ---- Exec.

void execsigs(struct proc* p) {
    struct lwp* l = p->p_lwps;
    // The actions may be shared with another process, so a private copy comes first; otherwise the
    // resets below would change that process's handlers too.
    sigactsunshare(p);
    struct sigacts* ps = ps_of(p);
    sigset_t tset;
    sigemptyset_k(&tset);
    for (int signo = 1; signo < NSIG; signo++) {
        // Handlers vanish with the old image, so caught signals return to the default, while
        // ignored ones stay ignored.
        if (sigismember_k(caught(p), signo)) {
            if ((sigprop[signo] & SIGPROP_IGNORE) != 0) {
                if (signo != SIGCONT) sigaddset_k(ignored(p), signo);
                // Collects the caught signals whose default is to be ignored. One already pending
                // was meant for a handler that no longer exists, so it is discarded below.
                sigaddset_k(&tset, signo);
            }
            SIGACTION_PS(ps, signo).sa_handler = SIG_DFL;
        }
        sigemptyset_k(&SIGACTION_PS(ps, signo).sa_mask);
        SIGACTION_PS(ps, signo).sa_flags = SA_RESTART;
    }
    struct ksiginfoq kq;
    ksiginfo_queue_init(&kq);
    mutex_enter(p->p_lock);
    sigclearall(p, &tset, &kq);
    sigemptyset_k(caught(p));
    p->p_flag &= ~(PK_NOCLDWAIT | PK_CLDSIGIGN);
    if (SIGACTION_PS(ps, SIGCHLD).sa_handler == SIG_IGN) SIGACTION_PS(ps, SIGCHLD).sa_handler = SIG_DFL;
    if (l != nullptr) {
        // The new image starts without a signal wait or an alternate stack, both of which referred
        // to the old address space, and with nothing pending on the LWP itself.
        l->l_sigwaited = nullptr;
        l->l_sigstk.ss_flags = SS_DISABLE;
        l->l_sigstk.ss_size = 0;
        l->l_sigstk.ss_sp = nullptr;
        sigclear(l_sigpend_of(l), nullptr, &kq);
    }
    mutex_exit(p->p_lock);
    ksiginfo_queue_drain(&kq);
}

// ---- Contexts.

void getucontext(struct lwp* l, struct __ucontext* ucp) {
    struct proc* p = l->l_proc;
    ucontext_t* uc = ucp;
    uc->uc_flags = _UC_SIGMASK | _UC_STACK;
    uc->uc_link = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->l_ctxlink));
    uc->uc_sigmask = *l_sigmask_of(l);
    if ((l->l_sigstk.ss_flags & SS_ONSTACK) != 0) {
        uc->uc_stack.ss_sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->l_sigstk.ss_sp));
        uc->uc_stack.ss_size = static_cast<uint32_t>(l->l_sigstk.ss_size);
        uc->uc_stack.ss_flags = l->l_sigstk.ss_flags;
    } else {
        // Off the alternate stack, the context describes the main one. The size is counted in
        // 4096-byte pages: a vm_ssize of 16 gives 65536 bytes.
        uc->uc_stack.ss_sp = static_cast<uint32_t>(p->p_stackbase);
        uc->uc_stack.ss_size = p->p_vmspace != nullptr ? static_cast<uint32_t>(p->p_vmspace->vm_ssize) * 4096u : 0;
        uc->uc_stack.ss_flags = 0;
    }
    uint32_t flags = uc->uc_flags;
    // Entered with p_lock held, which is dropped around the machine-dependent part and retaken.
    // The flags go through a local, and uc_flags is written from it once the lock is held again.
    mutex_exit(l->l_proc->p_lock);
    cpu_getmcontext(l, &uc->uc_mcontext, &flags);
    mutex_enter(l->l_proc->p_lock);
    uc->uc_flags = flags;
}

int setucontext(struct lwp* l, const struct __ucontext* ucp) {
    const ucontext_t* uc = ucp;
    if ((uc->uc_flags & _UC_SIGMASK) != 0) {
        // p_lock is held here, as in getucontext. SIG_SETMASK replaces the whole mask, and just
        // when the context says it carries one.
        const int error = sigprocmask1(l, SIG_SETMASK, &uc->uc_sigmask, nullptr);
        if (error != 0) return error;
    }
    mutex_exit(l->l_proc->p_lock);
    const int error = cpu_setmcontext(l, &uc->uc_mcontext, uc->uc_flags);
    mutex_enter(l->l_proc->p_lock);
    if (error != 0) return error;
    l->l_ctxlink = reinterpret_cast<void*>(static_cast<uintptr_t>(uc->uc_link));
    if ((uc->uc_flags & _UC_STACK) != 0) {
        // Just the on-stack bit is restored. The address and size of the alternate stack remain
        // those the LWP has set, whatever the context holds.
        if ((uc->uc_stack.ss_flags & SS_ONSTACK) != 0)
            l->l_sigstk.ss_flags |= SS_ONSTACK;
        else
            l->l_sigstk.ss_flags &= ~SS_ONSTACK;
    }
    return 0;
}

}  // extern "C"
