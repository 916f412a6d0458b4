// Pseudo-terminals: a slave that is an ordinary terminal and a master
// that is the other end of its wire, sharing one struct tty.  The slave's
// output queue is what the master reads; what the master writes arrives
// at the slave as received characters.
//
// Locking: pt_softc_mutex guards the table (pt_softc, npty, maxptys);
// tty_lock guards the terminal and each record's mode bits and pending
// bytes.  Records are never freed, so a record pointer read from the table
// stays good; the table itself is replaced when it grows, so nobody keeps
// the array pointer across a sleep.

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

using note_list = islist<&knote::kn_selnext>;

constexpr int kDefaultPtys = 16;
constexpr int kSpareSlots = 10;
constexpr size_t kChunk = TTY_WRITE_CHUNK;

// c_cc defaults and the conventional flow characters the master reports.
constexpr cc_t kCtrlS = 0x13;
constexpr cc_t kCtrlQ = 0x11;

// The old-interface settings requests: a master flushes the output
// queue before them, and a packet-mode master with external processing
// hears of them.
constexpr unsigned long kOldSetp = 0x80067409UL;
constexpr unsigned long kOldSetn = 0x8006740aUL;
constexpr unsigned long kOldSetc = 0x80067411UL;
constexpr unsigned long kOldSltc = 0x80067475UL;
constexpr unsigned long kOldLset = 0x8004747dUL;
constexpr unsigned long kOldLbic = 0x8004747eUL;
constexpr unsigned long kOldLbis = 0x8004747fUL;


inline struct pt_softc* softc_of(dev_t dev) { return pt_softc[devsw_minor(dev)]; }

// The record of a terminal whose device number is set; the slave's and
// the master's numbers share the minor.
inline struct pt_softc* softc_of_tty(struct tty* tp) { return softc_of(tp->device); }

inline bool slave_open(const struct tty* tp) { return (tp->state & TTY_OPEN) != 0; }
inline bool master_open(const struct tty* tp) { return tp->start_output != nullptr; }

// The first segment with room, so a chunk copied from it never spans two
// and can be handed back exactly.
inline size_t segment_room(struct uio* uio) {
    while (uio->uio_iovcnt > 0 && uio->uio_iov->iov_len == 0) {
        uio->uio_iov++;
        uio->uio_iovcnt--;
    }
    return uio->uio_iovcnt > 0 ? uio->uio_iov->iov_len : 0;
}

// Returns the last n bytes taken from the current segment to the request.
inline void give_back(struct uio* uio, size_t n) {
    if (n == 0) return;
    uio->uio_iov->iov_base = static_cast<char*>(uio->uio_iov->iov_base) - n;
    uio->uio_iov->iov_len += n;
    uio->uio_resid += n;
    uio->uio_offset -= static_cast<off_t>(n);
}

// Copies at most limit bytes of the writer's next segment into buf, with
// tty_lock dropped for the copy.  0 with *cc set and the lock held; else
// the copy's error, or EIO (the bytes handed back) when the slave closed
// meanwhile, with the lock released.
// Said to the analysis as a release and a retake on 0; the body's paths
// are not followed.
int take_chunk(struct tty* tp, struct uio* uio, uint8_t* buf, size_t limit, size_t* cc) RELEASE(tty_lock)
    TRY_ACQUIRE(0, tty_lock) NO_THREAD_SAFETY_ANALYSIS {
    size_t n = segment_room(uio);
    if (n > limit) n = limit;
    mutex_spin_exit(&tty_lock);
    const int error = uiomove(buf, n, uio);
    mutex_spin_enter(&tty_lock);
    if (error != 0) {
        mutex_spin_exit(&tty_lock);
        return error;
    }
    if (!slave_open(tp)) {
        give_back(uio, n);
        mutex_spin_exit(&tty_lock);
        return EIO;
    }
    *cc = n;
    return 0;
}

// Master readers and writers (tty_lock held).
void wake_master_readers(struct pt_softc* pti, struct tty* tp) {
    selnotify(&pti->pty_rsel, 0, NOTE_SUBMIT_LOCKED);
    cv_broadcast(&tp->out_cv_flow);
}
void wake_master_writers(struct pt_softc* pti, struct tty* tp) {
    selnotify(&pti->pty_wsel, 0, NOTE_SUBMIT_LOCKED);
    cv_broadcast(&tp->raw_cv_flow);
}

// Allocates the table's array for n entries plus the spare slots.
struct pt_softc** table_alloc(int n) {
    return static_cast<struct pt_softc**>(
        kmem_zalloc(static_cast<size_t>(n + kSpareSlots) * sizeof(struct pt_softc*), KM_SLEEPOK));
}
void table_free(struct pt_softc** a, int n) {
    kmem_free(a, static_cast<size_t>(n + kSpareSlots) * sizeof(struct pt_softc*));
}

intptr_t no_mmap(dev_t, int64_t, int) { return -1; }

void table_full() { tablefull("pty", "increase kern.maxptys"); }

// The entries pt_softc was allocated with (pt_softc_mutex): npty, or
// more when the limit was lowered while a larger array was being made.
int table_slots;

// Grows the table so that n has a slot.
int pty_grow(int n) {
    mutex_enter(&pt_softc_mutex);
    const int limit = maxptys;
    const int cur = npty;
    mutex_exit(&pt_softc_mutex);
    if (n < cur) return 0;
    if (n >= limit) {
        table_full();
        return ENXIO;
    }
    int want = cur > 0 ? cur : 1;
    while (want <= n) want *= 2;
    if (want > limit) want = limit;
    const int slots = want;
    struct pt_softc** fresh = table_alloc(slots);

    mutex_enter(&pt_softc_mutex);
    if (want >= maxptys) {
        if (n < maxptys) {
            want = maxptys;  // lowered meanwhile: the array has room to spare
        } else {
            mutex_exit(&pt_softc_mutex);
            table_free(fresh, slots);
            table_full();
            return ENXIO;
        }
    }
    if (npty < want) {
        struct pt_softc** const old = pt_softc;
        const int old_slots = table_slots;
        for (int i = 0; i < npty; i++) fresh[i] = old[i];
        pt_softc = fresh;
        npty = want;
        table_slots = slots;
        mutex_exit(&pt_softc_mutex);
        if (old != nullptr) table_free(old, old_slots);
        return 0;
    }
    mutex_exit(&pt_softc_mutex);
    table_free(fresh, slots);  // another thread grew it
    return 0;
}

// Out of the record's selinfo list (tty_lock held).
void unlink_note(struct klist* list, struct knote* kn) {
    (void)note_list(*list).remove_if([kn](struct knote* x) { return x == kn; });
}

// What the master may do now (tty_lock held).
bool master_readable(struct pt_softc* pti) {
    struct tty* const tp = pti->pty_term;
    if (!slave_open(tp)) return false;
    if (tp->out_queue.cl_count > 0 && (tp->state & TTY_STOPPED) == 0) return true;
    return ((pti->pty_mode & PTY_PACKET) != 0 && pti->pty_pktbyte != 0) ||
           ((pti->pty_mode & PTY_USERCTL) != 0 && pti->pty_ctlbyte != 0);
}

bool master_writable(struct pt_softc* pti) {
    struct tty* const tp = pti->pty_term;
    if (!slave_open(tp)) return false;
    if ((pti->pty_mode & PTY_REMOTE) != 0) return tp->can_queue.cl_count == 0;
    return tp->raw_queue.cl_count + tp->can_queue.cl_count < tp->queue_size - 2 ||
           (tp->can_queue.cl_count == 0 && (tp->termios.c_lflag & ICANON) != 0);
}

int ptcwrite_blocked(struct tty* tp, struct uio* uio, int flag, size_t cc, size_t cnt, bool* again);

// Packet and user-control modes exclude each other: turning one on while
// the other is on is EINVAL.
int set_master_mode(struct pt_softc* pti, uint32_t mode, uint32_t excludes, bool on) {
    int error = 0;
    mutex_spin_enter(&tty_lock);
    if (!on)
        pti->pty_mode &= ~mode;
    else if ((pti->pty_mode & excludes) != 0)
        error = EINVAL;
    else
        pti->pty_mode |= mode;
    mutex_spin_exit(&tty_lock);
    return error;
}

}  // namespace

extern "C" {

// Declared extern so that the const definitions below are seen by the
// device-switch table.
extern const struct cdevsw pts_cdevsw;
extern const struct cdevsw ptc_cdevsw;

struct pt_softc** pt_softc;
int npty;
int maxptys = PTY_MAXPTYS_DEFAULT;
kmutex_t pt_softc_mutex;
int pts_major = -1;
int ptc_major = -1;

int pty_check(int n) {
    if (n < 0) return ENXIO;
    if (const int error = pty_grow(n); error != 0) return error;

    mutex_enter(&pt_softc_mutex);
    const bool have = pt_softc[n] != nullptr;
    mutex_exit(&pt_softc_mutex);
    if (have) return 0;

    auto* const pti = static_cast<struct pt_softc*>(kmem_zalloc(sizeof(struct pt_softc), KM_SLEEPOK));
    selinit(&pti->pty_rsel);
    selinit(&pti->pty_wsel);
    struct tty* const tp = tty_alloc();
    pti->pty_term = tp;

    mutex_enter(&pt_softc_mutex);
    if (pt_softc[n] != nullptr) {
        mutex_exit(&pt_softc_mutex);
        tty_free(tp);
        seldestroy(&pti->pty_rsel);
        seldestroy(&pti->pty_wsel);
        kmem_free(pti, sizeof *pti);
        return 0;
    }
    tty_attach(tp);
    pt_softc[n] = pti;
    mutex_exit(&pt_softc_mutex);
    return 0;
}

// The list lock is taken only when the caller asks (lock).
bool pty_isfree(int n, int lock) NO_THREAD_SAFETY_ANALYSIS {
    if (lock) mutex_enter(&pt_softc_mutex);
    struct pt_softc* const pti = pt_softc[n];
    bool free = true;
    if (pti != nullptr && pti->pty_term != nullptr) {
        mutex_spin_enter(&tty_lock);
        free = !master_open(pti->pty_term);
        mutex_spin_exit(&tty_lock);
    }
    if (lock) mutex_exit(&pt_softc_mutex);
    return free;
}

int pty_maxptys(int n, bool set) {
    if (!set) return maxptys;
    mutex_guard g(&pt_softc_mutex);
    // The built-in names end at minor 991: a larger limit would hand out
    // pairs nobody can name.
    if (n < npty || (n > PTY_MAXPTYS_DEFAULT && pty_builtin_names())) {
        return 0;
    }
    maxptys = n;
    return n;
}

}  // extern "C"

// C++ linkage, as the start-up table of pseudo-devices names it.
void ptyattach(int count) {
    mutex_init(&pt_softc_mutex, MUTEX_DEFAULT, SPL_NONE);
    npty = count < 2 ? kDefaultPtys : count;
    table_slots = npty;
    pt_softc = table_alloc(npty);
    ptmattach(1);
}

extern "C" {

struct tty* ptytty(dev_t dev) { return softc_of(dev)->pty_term; }

// ---- Slave.

int ptsopen(dev_t dev, int flag, int, struct lwp* l) {
    if (const int error = pty_check(static_cast<int>(devsw_minor(dev))); error != 0) return error;
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;

    mutex_spin_enter(&tty_lock);
    if (!slave_open(tp)) {
        tp->device = dev;
        ttychars(tp);
        tp->termios.c_iflag = BRKINT | ICRNL | IXON | IXANY | IBELFULL;
        tp->termios.c_oflag = OPOST | ONLCR | OTABEXPAND;
        tp->termios.c_cflag = CREAD | CS8 | HUPCL;
        tp->termios.c_lflag = ECHOKILLERASE | ECHOE | ECHO | ECHOCARET | ISIG | ICANON | IEXTEN;
        tp->termios.in_speed = tp->termios.out_speed = 9600;
        ttsetwater(tp);
    } else {
        // The authorisation may sleep: not under the spin lock.
        mutex_spin_exit(&tty_lock);
        if (kauth_authorize_device_tty(l->l_cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0) return EBUSY;
        mutex_spin_enter(&tty_lock);
    }
    if (master_open(tp)) tp->state |= TTY_CARRIER;
    if ((flag & FNONBLOCK) == 0) {
        while ((tp->state & TTY_CARRIER) == 0) {
            tp->open_waiters++;
            const int error = ttysleep(tp, &tp->raw_cv, true, 0);
            tp->open_waiters--;
            if (error != 0) {
                mutex_spin_exit(&tty_lock);
                return error;
            }
        }
    }
    mutex_spin_exit(&tty_lock);
    const int error = ttyldisc_open(tp, dev);
    ptcwakeup(tp, FREAD_DIR | FWRITE_DIR);
    return error;
}

int ptsclose(dev_t dev, int flag, int, struct lwp*) {
    struct tty* const tp = softc_of(dev)->pty_term;
    int error = ttyldisc_close(tp, flag);
    error |= ttyclose(tp);
    ptcwakeup(tp, FREAD_DIR | FWRITE_DIR);
    return error;
}

int ptsread(dev_t dev, struct uio* uio, int flag) {
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;

    if ((pti->pty_mode & PTY_REMOTE) == 0) {
        int error = 0;
        if (master_open(tp)) error = ttyldisc_read(tp, uio, flag);
        ptcwakeup(tp, FWRITE_DIR);
        return error;
    }

    for (;;) {
        // A background reader of its own controlling terminal: the rule
        // of every terminal read, the reader's own group signalled.
        mutex_enter(proc_lock);
        mutex_spin_enter(&tty_lock);
        const bool background = (p->p_lflag & PL_CONTROLT) != 0 && p->p_pgrp != nullptr &&
                                tp->session != nullptr && p->p_pgrp->pg_session == tp->session &&
                                p->p_pgrp != tp->fg_group;
        mutex_spin_exit(&tty_lock);
        if (background) {
            if (sigismasked(l, SIGTTIN) || (p->p_lflag & PL_PPWAIT) != 0 || p->p_pgrp->pg_jobc == 0) {
                mutex_exit(proc_lock);
                return EIO;
            }
            pgsignal(p->p_pgrp, SIGTTIN, 1);
            mutex_exit(proc_lock);
            mutex_spin_enter(&tty_lock);
            const int error = ttypause(tp, hz);
            mutex_spin_exit(&tty_lock);
            if (error != 0) return error;
            continue;
        }
        mutex_exit(proc_lock);
        mutex_spin_enter(&tty_lock);
        if (tp->can_queue.cl_count > 0) break;
        if ((flag & IO_NDELAY) != 0) {
            mutex_spin_exit(&tty_lock);
            return EWOULDBLOCK;
        }
        const int error = ttysleep(tp, &tp->can_cv, true, 0);
        mutex_spin_exit(&tty_lock);
        if (error != 0) return error;
    }
    // One record: its bytes, then the terminator, which is not delivered.
    int error = 0;
    while (tp->can_queue.cl_count > 1 && uio->uio_resid > 0 && error == 0) {
        const int c = getc(&tp->can_queue);
        mutex_spin_exit(&tty_lock);
        error = ureadc(c, uio);
        mutex_spin_enter(&tty_lock);
    }
    if (tp->can_queue.cl_count == 1) (void)getc(&tp->can_queue);
    const bool rest = tp->can_queue.cl_count > 0;
    mutex_spin_exit(&tty_lock);
    if (!rest) ptcwakeup(tp, FWRITE_DIR);
    return error;
}

int ptswrite(dev_t dev, struct uio* uio, int flag) {
    struct tty* const tp = softc_of(dev)->pty_term;
    if (!master_open(tp)) return EIO;
    return ttyldisc_write(tp, uio, flag);
}

int ptspoll(dev_t dev, int events, struct lwp* l) {
    struct tty* const tp = softc_of(dev)->pty_term;
    if (!master_open(tp)) return POLLHUP;
    return ttyldisc_poll(tp, events, l);
}

void ptsstart(struct tty* tp) {
    struct pt_softc* const pti = softc_of_tty(tp);
    if ((tp->state & TTY_STOPPED) != 0) return;
    if ((pti->pty_mode & PTY_STOPPED) != 0) {
        pti->pty_mode &= ~PTY_STOPPED;
        pti->pty_pktbyte = TIOCPKT_START;
    }
    wake_master_readers(pti, tp);
}

void ptsstop(struct tty* tp, int flush) {
    struct pt_softc* const pti = softc_of_tty(tp);
    if (flush == 0) {
        pti->pty_mode |= PTY_STOPPED;
        pti->pty_pktbyte |= TIOCPKT_STOP;
        return;
    }
    pti->pty_mode &= ~PTY_STOPPED;
    pti->pty_pktbyte |= static_cast<uint8_t>(flush & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE));
    if ((flush & FREAD_DIR) != 0) wake_master_writers(pti, tp);
    if ((flush & FWRITE_DIR) != 0) wake_master_readers(pti, tp);
}

void ptcwakeup(struct tty* tp, int which) {
    if (tp->device == NODEV) return;
    struct pt_softc* const pti = softc_of_tty(tp);
    mutex_spin_enter(&tty_lock);
    if ((which & FREAD_DIR) != 0) wake_master_readers(pti, tp);
    if ((which & FWRITE_DIR) != 0) wake_master_writers(pti, tp);
    mutex_spin_exit(&tty_lock);
}

// ---- Master.

int ptcopen(dev_t dev, int, int, struct lwp*) {
    if (const int error = pty_check(static_cast<int>(devsw_minor(dev))); error != 0) return error;
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;

    mutex_spin_enter(&tty_lock);
    if (master_open(tp)) {
        mutex_spin_exit(&tty_lock);
        return EIO;
    }
    tp->start_output = ptsstart;
    // The terminal's number is the slave's, whichever side opens first:
    // stop requests (and so packet-mode reports) go to the slave's stop
    // routine, and processes report the slave as their terminal.
    tp->device = pty_makedev('t', static_cast<int>(devsw_minor(dev)));
    mutex_spin_exit(&tty_lock);
    (void)ttyldisc_modem(tp, 1);
    mutex_spin_enter(&tty_lock);
    tp->termios.c_lflag &= ~LEXTERNAL;
    pti->pty_mode = 0;
    pti->pty_pktbyte = 0;
    pti->pty_ctlbyte = 0;
    mutex_spin_exit(&tty_lock);
    return 0;
}

int ptcclose(dev_t dev, int, int, struct lwp*) {
    struct tty* const tp = softc_of(dev)->pty_term;
    (void)ttyldisc_modem(tp, 0);
    mutex_spin_enter(&tty_lock);
    tp->state &= ~TTY_CARRIER;
    tp->start_output = nullptr;
    mutex_spin_exit(&tty_lock);
    return 0;
}

int ptcread(dev_t dev, struct uio* uio, int flag) {
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;
    if (uio->uio_resid == 0) return EINVAL;

    mutex_spin_enter(&tty_lock);
    for (;;) {
        if (slave_open(tp)) {
            if ((pti->pty_mode & PTY_PACKET) != 0 && pti->pty_pktbyte != 0) {
                const uint8_t c = pti->pty_pktbyte;
                pti->pty_pktbyte = 0;
                struct termios t = tp->termios;
                mutex_spin_exit(&tty_lock);
                int error = ureadc(c, uio);
                if (error == 0 && (c & TIOCPKT_IOCTL) != 0) {
                    const size_t n = uio->uio_resid < sizeof t ? uio->uio_resid : sizeof t;
                    error = uiomove(&t, n, uio);
                }
                return error;
            }
            if ((pti->pty_mode & PTY_USERCTL) != 0 && pti->pty_ctlbyte != 0) {
                const uint8_t c = pti->pty_ctlbyte;
                pti->pty_ctlbyte = 0;
                mutex_spin_exit(&tty_lock);
                return ureadc(c, uio);
            }
            if (tp->out_queue.cl_count > 0 && (tp->state & TTY_STOPPED) == 0) break;
        }
        if ((tp->state & TTY_CARRIER) == 0) {
            mutex_spin_exit(&tty_lock);
            return 0;
        }
        if ((flag & IO_NDELAY) != 0) {
            mutex_spin_exit(&tty_lock);
            return EWOULDBLOCK;
        }
        if (const int error = ttysleep(tp, &tp->out_cv_flow, true, 0); error != 0) {
            mutex_spin_exit(&tty_lock);
            return error;
        }
    }

    int error = 0;
    if ((pti->pty_mode & (PTY_PACKET | PTY_USERCTL)) != 0) {
        mutex_spin_exit(&tty_lock);
        error = ureadc(TIOCPKT_DATA, uio);
        mutex_spin_enter(&tty_lock);
        if (error == 0 && !slave_open(tp)) error = EIO;
    }
    uint8_t buf[kChunk];
    while (uio->uio_resid > 0 && error == 0) {
        const int want = static_cast<int>(uio->uio_resid < kChunk ? uio->uio_resid : kChunk);
        const int n = q_to_b(&tp->out_queue, buf, want);
        if (n <= 0) break;
        mutex_spin_exit(&tty_lock);
        error = uiomove(buf, static_cast<size_t>(n), uio);
        mutex_spin_enter(&tty_lock);
        if (error == 0 && !slave_open(tp)) error = EIO;
    }
    (void)ttypull(tp);
    mutex_spin_exit(&tty_lock);
    return error;
}

int ptcwrite(dev_t dev, struct uio* uio, int flag) {
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;
    uint8_t buf[kChunk];
    uint8_t* cp = buf;
    size_t cc = 0;   // bytes of the chunk not yet delivered
    size_t cnt = 0;  // characters delivered in this call

    mutex_spin_enter(&tty_lock);
    for (;;) {
        bool again = false;
        if (!slave_open(tp)) goto block;

        if ((pti->pty_mode & PTY_REMOTE) != 0) {
            if (tp->can_queue.cl_count > 0) goto block;
            // One record per write, with room kept for its terminator, so
            // the reader never takes a data byte for it.
            while (uio->uio_resid > 0 && tp->can_queue.cl_count < tp->queue_size - 1) {
                if (cc == 0) {
                    const size_t room = static_cast<size_t>(tp->queue_size - 1 - tp->can_queue.cl_count);
                    if (const int error = take_chunk(tp, uio, buf, room < kChunk ? room : kChunk, &cc); error != 0)
                        return error;
                    cp = buf;
                }
                const int left = b_to_q(cp, static_cast<int>(cc), &tp->can_queue);
                const size_t put = cc - static_cast<size_t>(left);
                cnt += put;
                cp += put;
                cc -= put;
                if (cc > 0) goto block;
            }
            (void)putc(0, &tp->can_queue);
            ttwakeup(tp);
            cv_broadcast(&tp->can_cv);
            mutex_spin_exit(&tty_lock);
            return 0;
        }

        while (uio->uio_resid > 0 || cc > 0) {
            if (cc == 0) {
                if (const int error = take_chunk(tp, uio, buf, kChunk, &cc); error != 0) return error;
                cp = buf;
            }
            while (cc > 0) {
                const int used = tp->raw_queue.cl_count + tp->can_queue.cl_count;
                const bool canon = (tp->termios.c_lflag & ICANON) != 0;
                if (used >= tp->queue_size - (canon ? 1 : 0) && (tp->can_queue.cl_count > 0 || !canon)) {
                    cv_broadcast(&tp->raw_cv);
                    goto block;
                }
                const int c = *cp;
                mutex_spin_exit(&tty_lock);
                (void)ttyldisc_rint(c, tp);
                mutex_spin_enter(&tty_lock);
                cnt++;
                cp++;
                cc--;
            }
        }
        mutex_spin_exit(&tty_lock);
        return 0;

    block:
        if (const int error = ptcwrite_blocked(tp, uio, flag, cc, cnt, &again); !again) {
            mutex_spin_exit(&tty_lock);
            return error;
        }
        // cc bytes are still in buf from cp on.
        if (cc > 0 && cp != buf) {
            memmove(buf, cp, cc);
            cp = buf;
        }
    }
}

int ptcpoll(dev_t dev, int events, struct lwp* l) {
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;
    int revents = 0;

    mutex_spin_enter(&tty_lock);
    if ((events & (POLLIN | POLLRDNORM)) != 0 && master_readable(pti)) revents |= events & (POLLIN | POLLRDNORM);
    if ((events & (POLLOUT | POLLWRNORM)) != 0 && master_writable(pti)) revents |= events & (POLLOUT | POLLWRNORM);
    if ((events & POLLHUP) != 0 && (tp->state & TTY_CARRIER) == 0) revents |= POLLHUP;
    if (revents == 0) {
        if ((events & (POLLIN | POLLRDNORM | POLLHUP)) != 0) selrecord(l, &pti->pty_rsel);
        if ((events & (POLLOUT | POLLWRNORM)) != 0) selrecord(l, &pti->pty_wsel);
    }
    mutex_spin_exit(&tty_lock);
    return revents;
}

// tty_lock is taken unless the caller holds it (NOTE_SUBMIT_LOCKED).
int filt_ptcread(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct pt_softc* const pti = static_cast<struct pt_softc*>(kn->kn_hook);
    const bool take = hint != NOTE_SUBMIT_LOCKED;
    if (take) mutex_spin_enter(&tty_lock);
    struct tty* const tp = pti->pty_term;
    int64_t data = tp->out_queue.cl_count;
    if (((pti->pty_mode & PTY_PACKET) != 0 && pti->pty_pktbyte != 0) ||
        ((pti->pty_mode & PTY_USERCTL) != 0 && pti->pty_ctlbyte != 0))
        data++;
    kn->kn_kevent.data = data;
    const bool ready = master_readable(pti);
    if (take) mutex_spin_exit(&tty_lock);
    return ready;
}

// tty_lock is taken unless the caller holds it (NOTE_SUBMIT_LOCKED).
int filt_ptcwrite(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct pt_softc* const pti = static_cast<struct pt_softc*>(kn->kn_hook);
    const bool take = hint != NOTE_SUBMIT_LOCKED;
    if (take) mutex_spin_enter(&tty_lock);
    struct tty* const tp = pti->pty_term;
    if ((pti->pty_mode & PTY_REMOTE) != 0)
        kn->kn_kevent.data = tp->can_queue.cl_size;
    else
        kn->kn_kevent.data = tp->can_queue.cl_size - (tp->raw_queue.cl_count + tp->can_queue.cl_count);
    const bool ready = master_writable(pti);
    if (take) mutex_spin_exit(&tty_lock);
    return ready;
}

void filt_ptcrdetach(struct knote* kn) {
    struct pt_softc* const pti = static_cast<struct pt_softc*>(kn->kn_hook);
    mutex_spin_enter(&tty_lock);
    unlink_note(&pti->pty_rsel.sel_klist, kn);
    mutex_spin_exit(&tty_lock);
}

void filt_ptcwdetach(struct knote* kn) {
    struct pt_softc* const pti = static_cast<struct pt_softc*>(kn->kn_hook);
    mutex_spin_enter(&tty_lock);
    unlink_note(&pti->pty_wsel.sel_klist, kn);
    mutex_spin_exit(&tty_lock);
}

const struct filterops ptcread_filtops = {1, nullptr, filt_ptcrdetach, filt_ptcread};
const struct filterops ptcwrite_filtops = {1, nullptr, filt_ptcwdetach, filt_ptcwrite};

int ptckqfilter(dev_t dev, struct knote* kn) {
    struct pt_softc* const pti = softc_of(dev);
    struct klist* list;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        list = &pti->pty_rsel.sel_klist;
        kn->kn_fop = &ptcread_filtops;
        break;
    case EVFILT_WRITE:
        list = &pti->pty_wsel.sel_klist;
        kn->kn_fop = &ptcwrite_filtops;
        break;
    default: return EINVAL;
    }
    kn->kn_hook = pti;
    mutex_spin_enter(&tty_lock);
    note_list(*list).insert_head(kn);
    mutex_spin_exit(&tty_lock);
    return 0;
}

// ---- Requests of both sides.

int ptyioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct pt_softc* const pti = softc_of(dev);
    struct tty* const tp = pti->pty_term;
    const struct cdevsw* const cdev = cdevsw_lookup(dev);
    const bool master = cdev != nullptr && cdev->d_open == ptcopen;
    int error = 0;

    if (cmd == TIOCEXT) {
        const bool on = *static_cast<int*>(data) != 0;
        mutex_spin_enter(&tty_lock);
        const bool was = (tp->termios.c_lflag & LEXTERNAL) != 0;
        if (on)
            tp->termios.c_lflag |= LEXTERNAL;
        else
            tp->termios.c_lflag &= ~LEXTERNAL;
        if ((pti->pty_mode & PTY_PACKET) != 0 && (on || was)) {
            pti->pty_pktbyte |= TIOCPKT_IOCTL;
            wake_master_readers(pti, tp);
        }
        mutex_spin_exit(&tty_lock);
        goto out;
    }
    if (cmd == TIOCPTSNAME) {
        struct mount* mp = nullptr;
        error = pty_getmp(l, &mp);
        if (error == 0)
            error = pty_fill_ptmget(l, dev, -1, -1, static_cast<struct ptmget*>(data), mp);
        goto out;
    }

    if (master) {
        switch (cmd) {
        case TIOCUCNTL:
            error = set_master_mode(pti, PTY_USERCTL, PTY_PACKET, *static_cast<int*>(data) != 0);
            goto out;
        case FIONREAD:
            mutex_spin_enter(&tty_lock);
            *static_cast<int*>(data) = tp->out_queue.cl_count;
            mutex_spin_exit(&tty_lock);
            goto out;
        case TIOCGRANTPT: {
            struct mount* mp = nullptr;
            error = pty_getmp(l, &mp);
            if (error == 0) error = pty_grant_slave(l, dev, mp);
            goto out;
        }
        case TIOCSIG: {
            const intptr_t sig = reinterpret_cast<intptr_t>(*static_cast<void**>(data));
            if (sig <= 0 || sig >= 64) {
                error = EINVAL;
                goto out;
            }
            mutex_spin_enter(&tty_lock);
            if ((tp->termios.c_lflag & NOFLSH) == 0) ttyflush(tp, FREAD_DIR | FWRITE_DIR);
            tp->state |= TTY_INFOREQ;
            ttysig(tp, TTYSIG_PG1, static_cast<int>(sig));
            mutex_spin_exit(&tty_lock);
            goto out;
        }
        case TIOCGPGRP: {
            mutex_enter(proc_lock);
            mutex_spin_enter(&tty_lock);
            *static_cast<int*>(data) = tp->fg_group != nullptr ? tp->fg_group->pg_id : 0;
            mutex_spin_exit(&tty_lock);
            mutex_exit(proc_lock);
            goto out;
        }
        case TIOCREMOTE: {
            const bool on = *static_cast<int*>(data) != 0;
            mutex_spin_enter(&tty_lock);
            if (on)
                pti->pty_mode |= PTY_REMOTE;
            else
                pti->pty_mode &= ~PTY_REMOTE;
            ttyflush(tp, FREAD_DIR | FWRITE_DIR);
            mutex_spin_exit(&tty_lock);
            goto out;
        }
        case TIOCPKT:
            error = set_master_mode(pti, PTY_PACKET, PTY_USERCTL, *static_cast<int*>(data) != 0);
            goto out;
        case TIOCSETD:
        case kOldSetp:
        case kOldSetn:
        case TIOCSETA:
        case TIOCSETAW:
        case TIOCSETAF:
            mutex_spin_enter(&tty_lock);
            ndflush(&tp->out_queue, tp->out_queue.cl_count);
            mutex_spin_exit(&tty_lock);
            break;
        default: break;
        }
    }

    error = ttyldisc_ioctl(tp, cmd, data, flag, l);
    if (error == TTY_PASSTHROUGH) error = ttioctl(tp, cmd, data, flag, l);
    if (error == TTY_PASSTHROUGH) {
        if ((pti->pty_mode & PTY_USERCTL) != 0 && (cmd & ~0xffUL) == UIOCCMD_GROUP) {
            if ((cmd & 0xff) != 0) {
                mutex_spin_enter(&tty_lock);
                pti->pty_ctlbyte = static_cast<uint8_t>(cmd & 0xff);
                wake_master_readers(pti, tp);
                mutex_spin_exit(&tty_lock);
            }
            error = 0;
            goto out;
        }
    }

    if ((tp->termios.c_lflag & LEXTERNAL) != 0 && (pti->pty_mode & PTY_PACKET) != 0) {
        switch (cmd) {
        case TIOCSETA:
        case TIOCSETAW:
        case TIOCSETAF:
        case kOldSetp:
        case kOldSetn:
        case kOldSetc:
        case kOldSltc:
        case kOldLbis:
        case kOldLbic:
        case kOldLset:
            mutex_spin_enter(&tty_lock);
            pti->pty_pktbyte |= TIOCPKT_IOCTL;
            wake_master_readers(pti, tp);
            mutex_spin_exit(&tty_lock);
            break;
        default: break;
        }
    }

out:
    // Tell a packet-mode master whether ^S/^Q still mean stop and start.
    mutex_spin_enter(&tty_lock);
    {
        const cc_t* const cc = tp->termios.c_cc;
        const bool stop = (tp->termios.c_iflag & IXON) != 0 && cc[VSTOP] == kCtrlS && cc[VSTART] == kCtrlQ;
        if ((pti->pty_mode & PTY_NOSTOP) != 0) {
            if (stop) {
                pti->pty_mode &= ~PTY_NOSTOP;
                pti->pty_pktbyte = static_cast<uint8_t>((pti->pty_pktbyte & ~TIOCPKT_NOSTOP) | TIOCPKT_DOSTOP);
                wake_master_readers(pti, tp);
            }
        } else if (!stop) {
            pti->pty_mode |= PTY_NOSTOP;
            pti->pty_pktbyte = static_cast<uint8_t>((pti->pty_pktbyte & ~TIOCPKT_DOSTOP) | TIOCPKT_NOSTOP);
            wake_master_readers(pti, tp);
        }
    }
    mutex_spin_exit(&tty_lock);
    return error;
}

const struct cdevsw pts_cdevsw = {ptsopen,  ptsclose,    ptsread, ptswrite, ptyioctl, ptsstop,
                                  ptytty,   ptspoll,     no_mmap, ttykqfilter, enodev,  DEVSW_TTY};

const struct cdevsw ptc_cdevsw = {ptcopen,  ptcclose,    ptcread, ptcwrite, ptyioctl, voidop,
                                  ptytty,   ptcpoll,     no_mmap, ptckqfilter, enodev,  DEVSW_TTY};

}  // extern "C"

namespace {

// The blocked step of a master write (tty_lock held): *again when the
// write goes on after a wait; otherwise the write's result, with the
// chunk's undelivered cc bytes given back to the request.
int ptcwrite_blocked(struct tty* tp, struct uio* uio, int flag, size_t cc, size_t cnt, bool* again) {
    *again = false;
    if ((tp->state & TTY_CARRIER) == 0) {
        give_back(uio, cc);
        return EIO;
    }
    if ((flag & IO_NDELAY) != 0) {
        give_back(uio, cc);
        return cnt == 0 ? EWOULDBLOCK : 0;
    }
    if (const int error = ttysleep(tp, &tp->raw_cv_flow, true, 0); error != 0) {
        give_back(uio, cc);
        return error;
    }
    *again = true;
    return 0;
}

}  // namespace
