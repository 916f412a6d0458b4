// The terminal record: allocation, the global list and lock, open and close
// arbitration, carrier changes, queue sizes and water marks, the deferred
// delivery of terminal signals, statistics and the terminal sysctl nodes.
//
// tty_lock is a spin mutex at SPL_VM and guards every terminal field, the
// queues, ttylist, tty_sigqueue and the counters.  proc_lock comes before
// it; code under tty_lock never signals a process directly but queues the
// signal with ttysig for ttysigintr.

#include "sys/tty.h"

#include <machine/intr.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/conf.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

kmutex_t tty_lock;
struct ttylist_head ttylist;
int tty_count;
// Size given to new terminals and, through ttylopen, to old ones at their next open. Writes by
// sysctl pass tty_get_qsize first, so what they leave here is a power of two from 1024 to 65536.
int tty_qsize = TTY_DEFAULT_QSIZE;
uint64_t tk_nin, tk_nout, tk_cancc, tk_rawcc;

}  // extern "C"

namespace {

using tty_all = ilist<&tty::all_link>;
using tty_sigq = itailq<&tty::sig_link>;

// Terminals with pending signals, oldest first (tty_lock).
struct {
    struct tty* tqh_first;
    // Points at the link the next insertion fills. With the queue empty that is tqh_first itself,
    // which is why the initializer refers to its own object.
    struct tty** tqh_last;
} tty_sigqueue = {nullptr, &tty_sigqueue.tqh_first};

// Handle of the soft interrupt that runs ttysigintr. ttysig schedules through it, so tty_init must
// have set it before a terminal raises a signal.
void* tty_sigsih;
kauth_listener_t tty_listener;

constexpr int kCtlKern = 1;
constexpr int kKernTkstat = 59;

// ---- The character classes.

consteval uint8_t class_of(int c) {
    switch (c) {
    case 0x08:
        return CCLASS_BACKSPACE;
    case 0x09:
        return CCLASS_TAB;
    case 0x0a:
        return CCLASS_NEWLINE;
    case 0x0c:
        return CCLASS_VTAB;
    case 0x0d:
        return CCLASS_RETURN;
    default:
        return (c < 0x20 || c == 0x7f) ? CCLASS_CONTROL : CCLASS_ORDINARY;
    }
}

// Bytes from 0x80 up count as alphanumeric, so a multibyte character in UTF-8 does not break a
// word when WERASEALNUM erases by character kind.
consteval bool alnum_of(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

struct char_table {
    uint8_t v[256];
};

consteval char_table make_char_type() {
    char_table t{};
    for (int c = 0; c < 256; c++) t.v[c] = static_cast<uint8_t>(class_of(c) | (alnum_of(c) ? CCLASS_ALPHA : 0));
    return t;
}

constexpr char_table kCharType = make_char_type();
static_assert(kCharType.v['\t'] == CCLASS_TAB && kCharType.v['a'] == (CCLASS_ORDINARY | CCLASS_ALPHA));
static_assert(kCharType.v[0x7f] == CCLASS_CONTROL && kCharType.v[0xff] == CCLASS_ALPHA);
// ttwrite's word scan takes printable ASCII for ordinary without the table.
consteval bool printable_ordinary() {
    for (int c = 0x20; c < 0x7f; c++)
        if ((kCharType.v[c] & CCLASSMASK) != CCLASS_ORDINARY) return false;
    return true;
}
static_assert(printable_ordinary());

// ---- Session and signal helpers.

void sigqueue_remove(struct tty* tp) {
    // tp must be linked here, so callers test pending_count first. Count and sets are cleared
    // together with the unlinking because a terminal is on the queue exactly while its count is
    // not zero.
    tty_sigq(tty_sigqueue).remove(tp);
    tp->pending_count = 0;
    for (sigset_t& s : tp->pending_sigs) sigemptyset_k(&s);
}

// Takes the lowest pending signal of the lowest kind off tp: false when
// none is left.
bool take_signal(struct tty* tp, int* kind, int* sig) {
    // The scan order decides delivery order, not the order of arrival: with signals 2 and 18
    // pending in one kind, 2 comes out first, and a lower kind goes before both. The caller must
    // lower pending_count for the signal taken.
    for (int k = 0; k < TTY_NSIGKINDS; k++) {
        if (sigisempty_k(&tp->pending_sigs[k])) continue;
        for (int n = 1; n <= NSIG; n++) {
            if (sigismember_k(&tp->pending_sigs[k], n)) {
                sigdelset_k(&tp->pending_sigs[k], n);
                *kind = k;
                *sig = n;
                return true;
            }
        }
    }
    return false;
}

// proc_lock held, tty_lock not.
void deliver(int kind, int sig, struct pgrp* pg, struct session* sess) {
    switch (kind) {
    case TTYSIG_PG1:
        if (pg != nullptr) pgsignal(pg, sig, 1);
        break;
    case TTYSIG_PG2:
        // The last argument is 1 for TTYSIG_PG1 in any case, but here it depends on whether the
        // terminal had a session when ttysigintr looked.
        if (pg != nullptr) pgsignal(pg, sig, sess != nullptr);
        break;
    case TTYSIG_LEADER:
        if (sess != nullptr && sess->s_leader != nullptr) psignal(sess->s_leader, sig);
        break;
    default:
        panic("ttysigintr: kind %d", kind);
    }
}

// The input queues are made with quote marks (last argument 1), since raw input may carry
// CHAR_QUOTED; output has no use for them. Call this without tty_lock, a spin mutex that must not
// be held across a sleep.
void queues_alloc(struct clist* raw, struct clist* can, struct clist* out, int size) {
    // The allocations may sleep and so never fail.
    (void)clalloc(raw, size, 1);
    (void)clalloc(can, size, 1);
    (void)clalloc(out, size, 0);
}

// Allows the open unless the terminal is already open and marked exclusive. Then it defers, which
// leaves the decision to the other listeners of the scope instead of denying outright.
int tty_listener_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    if (action != KAUTH_DEVICE_TTY_OPEN) return KAUTH_RESULT_DEFER;
    const struct tty* tp = static_cast<const struct tty*>(arg0);
    if ((tp->state & TTY_OPEN) != 0 && (tp->state & TTY_EXCL) != 0) return KAUTH_RESULT_DEFER;
    return KAUTH_RESULT_ALLOW;
}

int sysctl_kern_tty_qsize(SYSCTLFN_ARGS) {
    int v = tty_qsize;
    // The node is copied and pointed at the local v, so sysctl_lookup stores the raw request there
    // and tty_qsize changes only after the check. Writing 3000 stores 2048; writing 1000 rounds
    // down to 512 and fails with EINVAL, leaving the old size.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    int size;
    error = tty_get_qsize(&size, v);
    if (error != 0) return error;
    tty_qsize = size;
    return 0;
}

void sysctl_tty_setup() {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(nullptr, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "tkstat",
                       "Number of characters sent and and received on ttys", nullptr, 0, nullptr, 0, kCtlKern,
                       kKernTkstat, SYSCTL_PATH_END) == 0) {
        struct counter {
            int num;
            const char* name;
            const char* desc;
            uint64_t* var;
        };
        static const counter counters[] = {
            {1, "nin", "Total number of tty input characters", &tk_nin},
            {2, "nout", "Total number of tty output characters", &tk_nout},
            {3, "cancc", "Number of canonical tty input characters", &tk_cancc},
            {4, "rawcc", "Number of raw tty input characters", &tk_rawcc},
        };
        for (const counter& c : counters)
            (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY,
                                 SYSCTL_T_QUAD, c.name, c.desc, nullptr, 0, c.var, 0, kCtlKern, kKernTkstat, c.num,
                                 SYSCTL_PATH_END);
    }
    // Cleared because the first call may have set it, and the test below takes a null node for
    // failure.
    node = nullptr;
    if (sysctl_createv(nullptr, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "tty", nullptr, nullptr, 0,
                       nullptr, 0, kCtlKern, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        node == nullptr)
        return;
    (void)sysctl_createv(nullptr, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, "qsize",
                         "TTY input and output queue size", sysctl_kern_tty_qsize, 0, &tty_qsize, 0,
                         SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

}  // namespace

extern "C" {

// Gives the compile-time table C linkage for the other terminal code. C64(0) expands to C8(0),
// C8(8) and so on to C8(56), hence entries 0 to 63; the four uses cover all 256 byte values.
const uint8_t char_type[256] = {
#define C(i) kCharType.v[i]
#define C8(i) C(i), C(i + 1), C(i + 2), C(i + 3), C(i + 4), C(i + 5), C(i + 6), C(i + 7)
#define C64(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
    C64(0), C64(64), C64(128), C64(192)
#undef C64
#undef C8
#undef C
};

const cc_t ttydefchars[NCCS] = {
    0x04, _POSIX_VDISABLE, _POSIX_VDISABLE, 0x7f, 0x17, 0x15, 0x12, _POSIX_VDISABLE, 0x03, 0x1c,
    0x1a, 0x19,            0x11,            0x13, 0x16, 0x0f, 1,    0,               0x14, _POSIX_VDISABLE,
};

// True when tp's session is the process's own but another group is in the foreground. With
// fg_group null, every group of that session counts as background. A process without a controlling
// terminal is never in the background.
bool isbackground(struct proc* p, struct tty* tp) {
    KASSERT(mutex_owned(proc_lock));
    return (p->p_lflag & PL_CONTROLT) != 0 && p->p_pgrp != nullptr && p->p_pgrp->pg_session == tp->session &&
           p->p_pgrp != tp->fg_group;
}

struct tty* tty_alloc(void) {
    // Zeroed memory is relied on: state, session, fg_group, pending_count and the list links get
    // no initial value below.
    auto* tp = static_cast<struct tty*>(kmem_zalloc(sizeof(struct tty), KM_SLEEPOK));
    callout_init(&tp->restart_timer, 0);
    callout_setfunc(&tp->restart_timer, ttrstrt, tp);
    // The size is read once into the record and the queues are made from that copy. A sysctl write
    // in between therefore cannot leave queue_size different from the real queues.
    tp->queue_size = tty_qsize;
    queues_alloc(&tp->raw_queue, &tp->can_queue, &tp->out_queue, tp->queue_size);
    cv_init(&tp->raw_cv, "ttyraw");
    cv_init(&tp->raw_cv_flow, "ttyrawf");
    cv_init(&tp->can_cv, "ttycan");
    cv_init(&tp->can_cv_flow, "ttycanf");
    cv_init(&tp->out_cv, "ttyout");
    cv_init(&tp->out_cv_flow, "ttyoutf");
    // The default discipline is a built-in one, so no reference is taken here and ttyldisc_release
    // in tty_free has none to drop.
    tp->disc = ttyldisc_default();
    tp->device = NODEV;
    selinit(&tp->read_sel);
    selinit(&tp->write_sel);
    for (sigset_t& s : tp->pending_sigs) sigemptyset_k(&s);
    return tp;
}

// A terminal put on ttylist must have gone through tty_detach before this, as nothing here unlinks
// it from there.
void tty_free(struct tty* tp) {
    // ttysigintr drops tty_lock while it still uses a terminal but keeps proc_lock throughout.
    // Taking proc_lock here waits for it to finish, and the removal keeps it from finding tp
    // again.
    mutex_enter(proc_lock);
    mutex_enter(&tty_lock);
    if (tp->pending_count != 0) sigqueue_remove(tp);
    mutex_exit(&tty_lock);
    mutex_exit(proc_lock);

    // Waits for a ttrstrt already running, which works on tp, so it has to come before the queues
    // are freed. It may sleep, so both locks are released by now.
    callout_halt(&tp->restart_timer, nullptr);
    callout_destroy(&tp->restart_timer);
    // Takes tty_lock itself and must stay outside the locked part above.
    ttyldisc_release(tp->disc);
    clfree(&tp->raw_queue);
    clfree(&tp->can_queue);
    clfree(&tp->out_queue);
    cv_destroy(&tp->raw_cv);
    cv_destroy(&tp->raw_cv_flow);
    cv_destroy(&tp->can_cv);
    cv_destroy(&tp->can_cv_flow);
    cv_destroy(&tp->out_cv);
    cv_destroy(&tp->out_cv_flow);
    seldestroy(&tp->read_sel);
    seldestroy(&tp->write_sel);
    kmem_free(tp, sizeof *tp);
}

void tty_attach(struct tty* tp) {
    mutex_enter(&tty_lock);
    tty_all(ttylist).insert_head(tp);
    tty_count++;
    mutex_exit(&tty_lock);
}

void tty_detach(struct tty* tp) {
    mutex_enter(&tty_lock);
    tty_count--;
    KASSERT(tty_count >= 0);
    tty_all::remove(tp);
    mutex_exit(&tty_lock);
}

void tty_init(void) {
    // Comes first, since the rest of terminal code, the line-discipline registry included, takes
    // this lock.
    mutex_init(&tty_lock, MUTEX_DEFAULT, SPL_VM);
    rw_init(&ttcompat_lock);
    tty_sigsih = softint_establish(SOFTINT_CLOCK, ttysigintr, nullptr);
    KASSERT(tty_sigsih != nullptr);
    tty_listener = kauth_listen_scope(KAUTH_SCOPE_DEVICE, tty_listener_cb, nullptr);
    sysctl_tty_setup();
}

void ttychars(struct tty* tp) { libkern::memcpy(tp->termios.c_cc, ttydefchars, sizeof ttydefchars); }

int tty_getctrlchar(struct tty* tp, unsigned which) {
    KASSERT(which < NCCS);
    return tp->termios.c_cc[which];
}

void tty_setctrlchar(struct tty* tp, unsigned which, int val) {
    KASSERT(which < NCCS);
    tp->termios.c_cc[which] = static_cast<cc_t>(val);
}

// Dial-out and ordinary opens exclude each other. A dial-out open claims the line at once unless
// an ordinary one has it open; a blocking ordinary open waits for the dial-out user to leave and
// for a connection; a nonblocking one skips the wait for a connection but still gets EBUSY from a
// dial-out user.
int ttyopen(struct tty* tp, int dialout, int nonblock) {
    int error = 0;
    mutex_enter(&tty_lock);
    if (dialout != 0) {
        if ((tp->state & TTY_OPEN) != 0 && (tp->state & TTY_DIALOUT) == 0)
            error = EBUSY;
        else
            tp->state |= TTY_DIALOUT;
    } else if (nonblock == 0) {
        // Tested again after each wakeup, because raw_cv is also broadcast for plain input and
        // flushes.
        while ((tp->state & TTY_DIALOUT) != 0 || !tty_connected(tp)) {
            tp->open_waiters++;
            // Releases tty_lock while asleep. If the terminal is closed meanwhile this gives
            // TTY_RESTART, which ends the loop and goes to the caller like an error.
            error = ttysleep(tp, &tp->raw_cv, true, 0);
            tp->open_waiters--;
            if (error != 0) break;
        }
    } else if ((tp->state & TTY_DIALOUT) != 0) {
        error = EBUSY;
    }
    mutex_exit(&tty_lock);
    return error;
}

int ttylopen(dev_t device, struct tty* tp) {
    mutex_enter(&tty_lock);
    tp->device = device;
    // Later opens of an open terminal must not disturb the window size, driver flags or column its
    // users already rely on.
    if ((tp->state & TTY_OPEN) == 0) {
        tp->state |= TTY_OPEN;
        libkern::memset(tp->window, 0, sizeof tp->window);
        tp->drv_flags = 0;
        // A new user's output starts at column 0, not where the last one
        // left off (a pty's terminal outlives its users).
        tp->column = 0;
    }
    // Decided under the lock but acted on after it: tty_set_qsize allocates, which may sleep, and
    // takes tty_lock itself.
    const bool resize = tp->queue_size != tty_qsize;
    mutex_exit(&tty_lock);
    // Output still queued keeps the old size (EBUSY); it is tried again
    // at the next open.
    if (resize) (void)tty_set_qsize(tp, tty_qsize);
    return 0;
}

int ttyclose(struct tty* tp) {
    mutex_enter(&tty_lock);
    if (constty == tp) constty = nullptr;
    ttyflush(tp, FREAD | FWRITE);
    // The reference is kept in a local because proc_sessrele needs proc_lock, which comes before
    // tty_lock and so cannot be taken until tty_lock is dropped.
    struct session* sess = tp->session;
    // Tells sleepers that the terminal they waited on is gone. The flush above woke those on
    // raw_cv and out_cv, but they can run only once tty_lock is free; ttysleep then sees the new
    // number and returns TTY_RESTART.
    tp->generation++;
    tp->fg_group = nullptr;
    tp->state = 0;
    tp->session = nullptr;
    mutex_exit(&tty_lock);
    if (sess != nullptr) {
        mutex_enter(proc_lock);
        proc_sessrele(sess);  // releases proc_lock
    }
    return 0;
}

int ttylclose(struct tty* tp, int flag) {
    // A nonblocking close throws away unsent output. Otherwise ttywflush waits for it to drain,
    // and a failed or interrupted wait does not make the close fail.
    if ((flag & FNONBLOCK) != 0) {
        mutex_enter(&tty_lock);
        ttyflush(tp, FREAD | FWRITE);
        mutex_exit(&tty_lock);
        return 0;
    }
    (void)ttywflush(tp);
    return 0;
}

int ttywflush(struct tty* tp) {
    const int error = ttywait(tp);
    mutex_enter(&tty_lock);
    // Input is discarded even when the wait failed; the caller still gets the wait's error.
    ttyflush(tp, FREAD);
    mutex_exit(&tty_lock);
    return error;
}

void ttyflush(struct tty* tp, int rw) {
    KASSERT(mutex_owned(&tty_lock));
    if ((rw & FREAD) != 0) {
        ndflush(&tp->can_queue, tp->can_queue.cl_count);
        ndflush(&tp->raw_queue, tp->raw_queue.cl_count);
        // With the raw queue empty no echoed character is left to rub out, so the echo bookkeeping
        // and the half-finished editing states go with it.
        tp->echo_count = 0;
        tp->echo_col = 0;
        tp->state &= ~TTY_LOCAL_STATE;
        ttwakeup(tp);
    }
    if ((rw & FWRITE) != 0) {
        tp->state &= ~TTY_STOPPED;
        // The driver is told before its queue is emptied. A nonzero rw marks a flush; the stop
        // character in ttyinput_wlock passes 0 for a mere pause.
        cdev_stop(tp, rw);
        ndflush(&tp->out_queue, tp->out_queue.cl_count);
        cv_broadcast(&tp->out_cv);
        selnotify(&tp->write_sel, 0, NOTE_SUBMIT_LOCKED);
    }
}

void ttwakeup(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    selnotify(&tp->read_sel, 0, NOTE_SUBMIT_LOCKED);
    // Goes through ttysig because tty_lock is held here. The signal is sent later from ttysigintr.
    if ((tp->state & TTY_ASYNC) != 0) ttysig(tp, TTYSIG_PG2, SIGIO);
    cv_broadcast(&tp->raw_cv);
}

// Drivers call the modem routines from interrupt context without tty_lock.
int ttymodem(struct tty* tp, int on) {
    // The result is 0 only when an open terminal has just lost its connection. If tty_connected
    // still accepts the line without TTY_CARRIER, there is no hangup and no flush. A repeated
    // report of the same carrier state changes nothing.
    int keep = 1;
    mutex_enter(&tty_lock);
    if (on == 0) {
        if ((tp->state & TTY_CARRIER) != 0) {
            tp->state &= ~TTY_CARRIER;
            if ((tp->state & TTY_OPEN) != 0 && !tty_connected(tp)) {
                ttysig(tp, TTYSIG_LEADER, SIGHUP);
                ttyflush(tp, FREAD | FWRITE);
                keep = 0;
            }
        }
    } else if ((tp->state & TTY_CARRIER) == 0) {
        tp->state |= TTY_CARRIER;
        ttwakeup(tp);
    }
    mutex_exit(&tty_lock);
    return keep;
}

// Unlike ttymodem, this neither flushes the queues nor looks at TTY_OPEN, and it queues SIGHUP on
// every off call that finds the line unconnected, not just on a change.
int nullmodem(struct tty* tp, int on) {
    int keep = 1;
    mutex_enter(&tty_lock);
    if (on != 0) {
        // Openers waiting for carrier sleep on raw_cv.
        if ((tp->state & TTY_CARRIER) == 0) cv_broadcast(&tp->raw_cv);
        tp->state |= TTY_CARRIER;
    } else {
        tp->state &= ~TTY_CARRIER;
        if (!tty_connected(tp)) {
            ttysig(tp, TTYSIG_LEADER, SIGHUP);
            keep = 0;
        }
    }
    mutex_exit(&tty_lock);
    return keep;
}

void ttysig(struct tty* tp, int kind, int sig) {
    KASSERT(mutex_owned(&tty_lock));
    KASSERT(kind >= 0 && kind < TTY_NSIGKINDS);
    KASSERT(sig >= 1 && sig <= NSIG);
    // Equal signals of one kind merge until delivered, so pending_count counts distinct pairs of
    // kind and signal. SIGINT raised twice and SIGTSTP once, all as TTYSIG_PG1, give a count of 2;
    // the terminal is linked once, when the count leaves 0.
    if (sigismember_k(&tp->pending_sigs[kind], sig)) return;
    sigaddset_k(&tp->pending_sigs[kind], sig);
    if (tp->pending_count++ == 0) tty_sigq(tty_sigqueue).insert_tail(tp);
    softint_schedule(tty_sigsih);
}

void ttysigintr(void*) {
    char buf[TTY_STATUS_BUFSIZE];
    mutex_enter(proc_lock);
    mutex_enter(&tty_lock);
    // Starts from the head each time because tty_lock is dropped in the body and the queue may
    // have changed. A terminal stays at the head until its last signal is taken.
    while (struct tty* tp = tty_sigq(tty_sigqueue).first()) {
        int kind = 0;
        int sig = 0;
        if (!take_signal(tp, &kind, &sig)) panic("ttysigintr: no signal pending on a queued terminal");
        // Unlinked before tty_lock is dropped, so that a ttysig arriving during delivery can queue
        // the terminal afresh.
        if (--tp->pending_count == 0) tty_sigq(tty_sigqueue).remove(tp);
        // Group and session are read at delivery, not when the signal was raised. ttyclose may
        // clear the fields once tty_lock is dropped, but it needs proc_lock, held here, to release
        // the session.
        struct pgrp* pg = tp->fg_group;
        struct session* sess = tp->session;
        // A local copy: the ISIG added below for a status request lasts for this one signal and
        // leaves the terminal's settings alone.
        tcflag_t lflag = tp->termios.c_lflag;
        if (sig == SIGINFO) {
            if ((tp->state & TTY_INFOREQ) != 0) {
                tp->state &= ~TTY_INFOREQ;
                lflag |= ISIG;
            }
            // The status line and the signal are separate choices: LNOSTATUS suppresses only the
            // line, and a terminal without ISIG gets the line but no SIGINFO. The text is gathered
            // without tty_lock and written out under it.
            if ((lflag & LNOSTATUS) == 0) {
                mutex_exit(&tty_lock);
                ttygetinfo(tp, 1, buf, sizeof buf);
                mutex_enter(&tty_lock);
                ttyputinfo(tp, buf);
            }
            // Goes back to the loop test with tty_lock still held, as that test needs.
            if ((lflag & ISIG) == 0) continue;
        }
        mutex_exit(&tty_lock);
        deliver(kind, sig, pg, sess);
        mutex_enter(&tty_lock);
    }
    mutex_exit(&tty_lock);
    mutex_exit(proc_lock);
}

// Sleeps on cv, or just for the time given when cv is null, and returns with tty_lock held again.
// A timo of 0 sets no limit. Callers must recheck their condition, since the terminal may have
// changed during the sleep.
int ttysleep(struct tty* tp, kcondvar_t* cv, bool catch_sig, int timo) {
    KASSERT(mutex_owned(&tty_lock));
    const int16_t gen = tp->generation;
    int error;
    if (cv == nullptr)
        error = kpause("ttypause", catch_sig, timo, &tty_lock);
    else if (catch_sig)
        error = cv_timedwait_sig(cv, &tty_lock, timo);
    else
        error = cv_timedwait(cv, &tty_lock, timo);
    // A signal or timeout is reported as such; the close is reported only after an ordinary
    // wakeup.
    if (error == 0 && tp->generation != gen) return TTY_RESTART;
    return error;
}

int ttypause(struct tty* tp, int timo) {
    const int error = ttysleep(tp, nullptr, true, timo);
    // Running out of time is the normal end of a pause, so it counts as success.
    return error == EWOULDBLOCK ? 0 : error;
}

int tty_get_qsize(int* qsize, int newsize) {
    // Also keeps 0 away from __builtin_clz, whose result is undefined for it.
    if (newsize <= 0) return EINVAL;
    // Rounds down to a power of two: 5000 has 19 leading zero bits, so the shift is 12 and the
    // size 4096. Requests from 1024 to 131071 pass the range check below, and qsize is written
    // only on success.
    const int size = 1 << (31 - __builtin_clz(static_cast<unsigned>(newsize)));
    if (size < 1024 || size > 65536) return EINVAL;
    *qsize = size;
    return 0;
}

// newsize is used as given, so it should have passed tty_get_qsize. Queued output blocks the
// change; queued input does not, and is dropped with the old queues rather than copied.
int tty_set_qsize(struct tty* tp, int newsize) {
    struct clist raw{}, can{}, out{};
    // Made before the lock is taken because allocation may sleep; the price is freeing them again
    // if output turns out to be queued.
    queues_alloc(&raw, &can, &out, newsize);
    mutex_enter(&tty_lock);
    if (tp->out_queue.cl_count != 0) {
        mutex_exit(&tty_lock);
        clfree(&raw);
        clfree(&can);
        clfree(&out);
        return EBUSY;
    }
    const struct clist old_raw = tp->raw_queue;
    const struct clist old_can = tp->can_queue;
    const struct clist old_out = tp->out_queue;
    tp->raw_queue = raw;
    tp->can_queue = can;
    tp->out_queue = out;
    tp->queue_size = newsize;
    // Must follow the new queue_size, from which the marks are computed.
    ttsetwater(tp);
    mutex_exit(&tty_lock);
    // The old queues go back into the locals so that they are freed after tty_lock is released.
    raw = old_raw;
    can = old_can;
    out = old_out;
    clfree(&raw);
    clfree(&can);
    clfree(&out);
    return 0;
}

// The low mark is half a second of output at ten bits a character, held between 1/32 and 1/4 of
// the queue size; the high mark lies one second above it, within its own bounds and rounded up to
// 64. For 1200 baud and a queue of 1024, cps is 120, the low mark 60, and the high mark 180
// rounded to 192. Call it again when the speed or queue size changes.
void ttsetwater(struct tty* tp) {
    auto roundup64 = [](int x) { return (x + 63) & ~63; };
    const int q = tp->queue_size;
    const int cps = tp->termios.out_speed / 10;
    int low = cps / 2;
    if (low > (q >> 2)) low = q >> 2;
    if (low < (q >> 5)) low = q >> 5;
    tp->lo_water = low;
    int high = low + cps;
    if (high > roundup64(2 * q)) high = roundup64(2 * q);
    if (high < roundup64(q >> 3)) high = roundup64(q >> 3);
    tp->hi_water = roundup64(high);
}

// The table must end with an entry whose sp_speed is -1. The result -1 means that the speed is not
// listed.
int ttspeedtab(int speed, const struct speedtab* table) {
    for (; table->sp_speed != -1; table++)
        if (table->sp_speed == speed) return table->sp_code;
    return -1;
}

struct session* tty_getsession(struct tty* tp) { return tp->session; }
struct pgrp* tty_getpgrp(struct tty* tp) { return tp->fg_group; }

// The session lets go of its controlling terminal: the terminal names no
// session and no foreground group any more.
void tty_clearsession(struct tty* tp) {
    // Takes no lock and drops no session reference; both are left to the caller.
    tp->session = nullptr;
    tp->fg_group = nullptr;
}

struct pgrp* tty_pgrp(struct tty* tp) { return tp->fg_group; }
struct session* tty_session(struct tty* tp) { return tp->session; }

}  // extern "C"

// The terminal's device number: where the device switch sends its stop
// requests, and what the console redirects to.
dev_t cn_tty_dev(struct tty* tp) { return tp->device; }
