// The output half of the default line discipline: character translation
// into the output queue, process writes in chunks with the high-water
// mark, output start, the drain waits, kernel output to a terminal and the
// fast start/stop check of receive interrupts.

#include "sys/tty.h"

#include <machine/cpu.h>

#include <stdarg.h>

#include "lib/libkern/kassert.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr int kCheckoutqSlack = 200;  // kernel messages wait only beyond hi_water + this

bool discarding(const struct tty* tp) { return (tp->termios.c_lflag & LDISCARDING) != 0; }

bool ordinary(uint8_t c) { return (char_type[c] & CCLASSMASK) == CCLASS_ORDINARY; }

typedef uint32_t __attribute__((__may_alias__)) word_t;
constexpr word_t kOnes = 0x01010101u;
constexpr word_t kHigh = 0x80808080u;

// Some byte's high bit is set in the result when a byte of w is not
// printable ASCII (0x20-0x7e, which is all ordinary): less 0x20 a printable
// byte is at most 0x5e, and 0x21 more at most 0x7f.  The lowest byte
// outside the range sets its own high bit (the bytes below it lend and
// carry nothing); what it lends or carries upward only touches bytes above
// it, and the word goes to the byte loop anyway.
word_t unprintable(word_t w) {
    const word_t x = w - 0x20 * kOnes;
    return x | (x + 0x21 * kOnes);
}

// The bytes at the head of buf that need no translation.  Text is
// scanned two words at a time; the class table decides the bytes around
// the words and those of any word that is not plain printable ASCII.
int plain_run(const uint8_t* buf, int n) {
    int i = 0;
    while (i < n && (reinterpret_cast<uintptr_t>(buf + i) & 3) != 0) {
        if (!ordinary(buf[i])) return i;
        i++;
    }
    const auto* w = reinterpret_cast<const word_t*>(buf + i);
    const auto* const end = w + (n - i) / 4;
    while (end - w >= 2 && ((unprintable(w[0]) | unprintable(w[1])) & kHigh) == 0) w += 2;
    if (w < end && (unprintable(*w) & kHigh) == 0) w++;
    i = static_cast<int>(reinterpret_cast<const uint8_t*>(w) - buf);
    while (i < n && ordinary(buf[i])) i++;
    return i;
}

// The background-writer condition of ttwrite, read under tty_lock: a
// member of the terminal's session outside the foreground group, with
// TOSTOP set and the signal neither ignored nor blocked.
bool must_stop_writer(struct tty* tp, struct lwp* l) {
    struct proc* p = l->l_proc;
    if (p == nullptr || (tp->termios.c_lflag & TOSTOP) == 0) return false;
    if ((p->p_lflag & PL_CONTROLT) == 0 || p->p_pgrp == nullptr) return false;
    if (p->p_pgrp->pg_session != tp->session || p->p_pgrp == tp->fg_group) return false;
    if ((p->p_lflag & PL_PPWAIT) != 0) return false;
    return !sigismasked(l, SIGTTOU);
}

}  // namespace

extern "C" {

// Per character, under tty_lock: a spin mutex, which mutex_owned cannot
// tell held from free, so there is nothing to assert here.
int ttyoutput(int c, struct tty* tp) {
    const tcflag_t oflag = tp->termios.c_oflag;
    if ((oflag & OPOST) == 0) {
        tk_nout++;
        tp->out_count++;
        if (discarding(tp)) return -1;
        return putc_locked(c, &tp->out_queue) != 0 ? c : -1;
    }
    c &= 0xff;
    // The newline of every line of text: the return and the newline
    // counted together once the return is in.
    if (c == '\n' && (oflag & ONLCR) != 0 && !discarding(tp)) {
        if (putc_locked('\r', &tp->out_queue) != 0) {
            tk_nout++;
            tp->out_count++;
            return c;
        }
        tk_nout += 2;
        tp->out_count += 2;
        if (putc_locked('\n', &tp->out_queue) != 0) return c;
        tp->column = 0;
        return -1;
    }
    if (c == '\t' && (oflag & OTABEXPAND) != 0 && (tp->termios.c_lflag & LEXTERNAL) == 0) {
        static const uint8_t spaces[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        const int n = 8 - (tp->column & 7);
        if (discarding(tp)) {
            tp->column = static_cast<int16_t>(tp->column + n);
            return -1;
        }
        const int left = b_to_q(spaces, n, &tp->out_queue);
        const int k = n - left;
        tk_nout += static_cast<uint64_t>(k);
        tp->out_count += k;
        tp->column = static_cast<int16_t>(tp->column + k);
        return left != 0 ? '\t' : -1;
    }
    if (c == 0x04 && (oflag & ODROPEOT) != 0) return -1;
    if (c == '\n' && (oflag & ONLCR) != 0) {
        tk_nout++;
        tp->out_count++;
        if (!discarding(tp) && putc_locked('\r', &tp->out_queue) != 0) return c;
    } else if (c == '\r' && (oflag & OCRNL) != 0) {
        c = '\n';
    } else if (c == '\r' && (oflag & ONOCR) != 0 && tp->column == 0) {
        return -1;
    }
    tk_nout++;
    tp->out_count++;
    if (!discarding(tp) && putc_locked(c, &tp->out_queue) != 0) return c;

    switch (char_type[c] & CCLASSMASK) {
    case CCLASS_ORDINARY:
        tp->column++;
        break;
    case CCLASS_BACKSPACE:
        if (tp->column > 0) tp->column--;
        break;
    case CCLASS_NEWLINE:
        if ((oflag & (ONLCR | ONLRET)) != 0) tp->column = 0;
        break;
    case CCLASS_RETURN:
        tp->column = 0;
        break;
    case CCLASS_TAB:
        tp->column = static_cast<int16_t>((tp->column + 8) & ~7);
        break;
    default:  // control and vertical motion leave the column
        break;
    }
    return -1;
}

// Copies the request in chunks of TTY_WRITE_CHUNK bytes; tty_lock (a spin
// mutex, taken in its inline form) is taken per chunk and released while
// copying and sleeping.  hiwat is
// lowered for the rest of the call when the ring fills below it.
int ttwrite(struct tty* tp, struct uio* uio, int flag) {
    alignas(4) uint8_t obuf[TTY_WRITE_CHUNK];
    uint8_t* cp = obuf;
    int cc = 0;  // bytes of the chunk not yet queued
    int error = 0;
    int hiwat = tp->hi_water;
    struct lwp* const l = curlwp;

loop:
    mutex_spin_enter(&tty_lock);
    if (!tty_connected(tp)) {
        if ((tp->state & TTY_OPEN) != 0) {
            error = EIO;
        } else if ((flag & IO_NDELAY) != 0) {
            error = EWOULDBLOCK;
        } else {
            error = ttysleep(tp, &tp->raw_cv, true, 0);
            mutex_spin_exit(&tty_lock);
            if (error != 0) goto out;
            goto loop;
        }
        mutex_spin_exit(&tty_lock);
        goto out;
    }
    if (must_stop_writer(tp, l)) {
        struct pgrp* pg = l->l_proc->p_pgrp;
        if (pg->pg_jobc == 0) {
            mutex_spin_exit(&tty_lock);
            error = EIO;
            goto out;
        }
        mutex_spin_exit(&tty_lock);
        mutex_enter(proc_lock);
        pgsignal(l->l_proc->p_pgrp, SIGTTOU, 1);
        mutex_exit(proc_lock);
        mutex_spin_enter(&tty_lock);
        error = ttypause(tp, hz);
        mutex_spin_exit(&tty_lock);
        if (error != 0) goto out;
        goto loop;
    }
    mutex_spin_exit(&tty_lock);

    while (uio->uio_resid > 0 || cc > 0) {
        if (discarding(tp)) {
            uio->uio_resid = 0;
            return 0;
        }
        if (tp->out_queue.cl_count > hiwat) goto ovhiwat;
        if (cc == 0) {
            cc = uio->uio_resid < sizeof obuf ? static_cast<int>(uio->uio_resid) : static_cast<int>(sizeof obuf);
            cp = obuf;
            error = uiomove(cp, static_cast<size_t>(cc), uio);
            if (error != 0) {
                cc = 0;
                goto out;
            }
        }
        mutex_spin_enter(&tty_lock);
        while (cc > 0) {
            const bool post = (tp->termios.c_oflag & OPOST) != 0;
            // A byte that ended the last run needs no scan to say so.
            int ce = !post ? cc : ordinary(*cp) ? plain_run(cp, cc) : 0;
            if (ce == 0) {
                tp->echo_count = 0;
                if (ttyoutput(*cp, tp) >= 0) {
                    mutex_spin_exit(&tty_lock);
                    goto overfull;
                }
                cp++;
                cc--;
                if (discarding(tp) || tp->out_queue.cl_count > hiwat) {
                    mutex_spin_exit(&tty_lock);
                    goto ovhiwat;
                }
                continue;
            }
            tp->echo_count = 0;
            const int left = b_to_q(cp, ce, &tp->out_queue);
            ce -= left;
            // Untranslated output has no column to track.
            if (post) tp->column = static_cast<int16_t>(tp->column + ce);
            tk_nout += static_cast<uint64_t>(ce);
            tp->out_count += ce;
            cp += ce;
            cc -= ce;
            if (left > 0) {
                mutex_spin_exit(&tty_lock);
                goto overfull;
            }
            if (discarding(tp) || tp->out_queue.cl_count > hiwat) break;
        }
        ttstart(tp);
        mutex_spin_exit(&tty_lock);
    }

out:
    // A short write reports exactly what was queued.
    uio->uio_resid += static_cast<size_t>(cc);
    return error;

overfull:
    // The ring is full below the high-water mark: wait as if above it.
    hiwat = tp->out_queue.cl_count - 1;

ovhiwat:
    mutex_spin_enter(&tty_lock);
    ttstart(tp);
    if (tp->out_queue.cl_count <= hiwat) {
        mutex_spin_exit(&tty_lock);
        goto loop;
    }
    if ((flag & IO_NDELAY) != 0) {
        mutex_spin_exit(&tty_lock);
        error = EWOULDBLOCK;
        goto out;
    }
    error = ttysleep(tp, &tp->out_cv, true, 0);
    mutex_spin_exit(&tty_lock);
    if (error != 0) goto out;
    goto loop;
}

int ttstart(struct tty* tp) {
    if (tp->start_output != nullptr) (*tp->start_output)(tp);
    return 0;
}

void ttrstrt(void* arg) {
    auto* tp = static_cast<struct tty*>(arg);
    mutex_enter(&tty_lock);
    tp->state &= ~TTY_TIMEOUT;
    ttstart(tp);
    mutex_exit(&tty_lock);
}

int ttypull(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    if (tp->out_queue.cl_count <= tp->lo_water) {
        cv_broadcast(&tp->out_cv);
        selnotify(&tp->write_sel, 0, NOTE_SUBMIT_LOCKED);
    }
    return tp->out_queue.cl_count != 0;
}

int ttywait(struct tty* tp) {
    int error = 0;
    mutex_enter(&tty_lock);
    while ((tp->out_queue.cl_count != 0 || (tp->state & TTY_BUSY) != 0) && tty_connected(tp) &&
           tp->start_output != nullptr) {
        (*tp->start_output)(tp);
        // A driver that sent everything at once has already woken the
        // drainers: sleeping now would wait for a wake-up that never comes.
        if (tp->out_queue.cl_count == 0 && (tp->state & TTY_BUSY) == 0) break;
        error = ttysleep(tp, &tp->out_cv, true, 0);
        if (error != 0) break;
    }
    mutex_exit(&tty_lock);
    return error;
}

// Any sleep that ended for another reason than its time-out (a signal,
// either kind, or a close) stops the waiting: a pending signal would end
// every further sleep at once.
int ttycheckoutq_wlock(struct tty* tp, int wait) {
    KASSERT(mutex_owned(&tty_lock));
    const int hiwat = tp->hi_water;
    if (tp->out_queue.cl_count > hiwat + kCheckoutqSlack) {
        while (tp->out_queue.cl_count > hiwat) {
            ttstart(tp);
            if (wait == 0) return 0;
            const int error = ttysleep(tp, &tp->out_cv, true, hz);
            if (error != 0 && error != EWOULDBLOCK) wait = 0;
        }
    }
    return 1;
}

int ttycheckoutq(struct tty* tp, int wait) {
    mutex_enter(&tty_lock);
    const int r = ttycheckoutq_wlock(tp, wait);
    mutex_exit(&tty_lock);
    return r;
}

// The lock is taken only when the caller does not hold it already.
int tputchar(int c, int flags, struct tty* tp) NO_THREAD_SAFETY_ANALYSIS {
    const bool locked = (flags & TPUTCHAR_LOCKED) != 0;
    if (!locked) mutex_enter(&tty_lock);
    int r = -1;
    if (tty_connected(tp)) {
        if (c == '\n') (void)ttyoutput('\r', tp);
        (void)ttyoutput(c, tp);
        ttstart(tp);
        r = 0;
    }
    if (!locked) mutex_exit(&tty_lock);
    return r;
}

void ttyprintf_nolock(struct tty* tp, const char* fmt, ...) {
    KASSERT(mutex_owned(&tty_lock));
    va_list ap;
    va_start(ap, fmt);
    (void)kprintf(fmt, TOTTY | TPUTCHAR_LOCKED, tp, nullptr, ap);
    va_end(ap);
}

int tty_try_xonxoff(struct tty* tp, unsigned char c) {
    const struct termios* t = &tp->termios;
    if ((t->c_iflag & IXON) == 0) return EWOULDBLOCK;
    if (tty_cc_match(c, t->c_cc[VSTOP])) {
        if ((tp->state & TTY_STOPPED) == 0) {
            tp->state |= TTY_STOPPED;
            if (const struct cdevsw* d = cdevsw_lookup(tp->device); d != nullptr && d->d_stop != nullptr)
                (*d->d_stop)(tp, 0);
        }
        return 0;
    }
    if (tty_cc_match(c, t->c_cc[VSTART])) {
        tp->state &= ~TTY_STOPPED;
        mutex_enter(&tty_lock);
        ttstart(tp);
        mutex_exit(&tty_lock);
        return 0;
    }
    return EWOULDBLOCK;
}

}  // extern "C"
