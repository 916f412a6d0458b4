// The input half of the default line discipline: received characters
// through the termios input rules, line editing, signal and flow-control
// characters and echo into the raw and canonical queues; and the reading
// of queued input with the canonical and VMIN/VTIME rules.
//
// Everything here runs under tty_lock.  ttyinput is called from receive
// interrupts and never sleeps: the signals it raises are queued with
// ttysig.  ttread releases the lock around each byte copied to the reader
// and while asleep.

#include "sys/tty.h"

#include <machine/cpu.h>

#include "lib/libkern/kassert.h"
#include "sys/conf.h"
#include "sys/count64.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr int kBell = 0x07;
constexpr int kErase = '\b';

bool is_set(tcflag_t word, tcflag_t bits) { return (word & bits) != 0; }

int byte_of(int c) { return c & 0xff; }
int char_class(int c) { return char_type[byte_of(c)] & CCLASSMASK; }
bool is_alnum(int c) { return (char_type[byte_of(c)] & CCLASS_ALPHA) != 0; }
// Unquoted blanks end a word; a quoted one is part of it.
bool is_blank(int c) { return c == ' ' || c == '\t'; }

// tty_cc_match with the disabled value tested on the character: it can
// equal a slot only when the slot holds it, and the compiler then tests
// it once for the whole run of slots rather than once per slot.
bool matches(int c, cc_t cc) { return c == cc && c != _POSIX_VDISABLE; }

void set_lflag(struct tty* tp, tcflag_t bits) { tp->termios.c_lflag |= bits; }
void clear_lflag(struct tty* tp, tcflag_t bits) { tp->termios.c_lflag &= ~bits; }

// What ends a line in canonical mode; inline, as every stored character
// asks.
[[gnu::always_inline]] inline bool is_line_break(int c, const struct tty* tp) {
    const cc_t* cc = tp->termios.c_cc;
    return c == '\n' || matches(c, cc[VEOF]) || matches(c, cc[VEOL]) ||
           (matches(c, cc[VEOLALT]) && is_set(tp->termios.c_lflag, IEXTEN));
}

int input_count(const struct tty* tp) { return tp->raw_queue.cl_count + tp->can_queue.cl_count; }

void flush_queue(struct clist* q) { ndflush(q, q->cl_count); }

// Resumes output stopped by the stop character or discarded by the
// flush-output character.
void restart_output(struct tty* tp) {
    clear_lflag(tp, LDISCARDING);
    tp->state &= ~TTY_STOPPED;
    (void)ttstart(tp);
}

// The last step of every received character: any input restarts stopped
// output unless only the start character may do so.
int end_of_input(struct tty* tp) {
    const cc_t* cc = tp->termios.c_cc;
    if ((tp->state & TTY_STOPPED) != 0 && !is_set(tp->termios.c_iflag, IXANY) && cc[VSTART] != cc[VSTOP]) return 0;
    restart_output(tp);
    return 0;
}

// Marks go into the raw queue quoted, so that reprocessing the queue and
// the editing characters leave them alone.  They complete what a
// non-canonical reader may be waiting for.
void store_marked(struct tty* tp, const int* bytes, int n) {
    for (int i = 0; i < n; i++) (void)putc(bytes[i] | CHAR_QUOTED, &tp->raw_queue);
    if (!is_set(tp->termios.c_lflag, ICANON)) ttwakeup(tp);
}

// Asks the other end to pause once input fills half the queues.
void block_input(struct tty* tp, tcflag_t iflag) {
    const cc_t* cc = tp->termios.c_cc;
    const tcflag_t cflag = tp->termios.c_cflag;
    if (input_count(tp) < tp->queue_size / 2 || (tp->state & TTY_INBLOCK) != 0) return;
    // A canonical line still being typed must be able to reach its end.
    if (is_set(tp->termios.c_lflag, ICANON) && tp->can_queue.cl_count == 0) return;
    if (is_set(iflag, IXOFF) && cc[VSTOP] != _POSIX_VDISABLE && putc(cc[VSTOP], &tp->out_queue) == 0) {
        tp->state |= TTY_INBLOCK;
        (void)ttstart(tp);
    }
    if (is_set(cflag, CHWFLOW) && tp->hw_inflow != nullptr && (*tp->hw_inflow)(tp, 1) != 0) tp->state |= TTY_INBLOCK;
}

// The other half, once a reader has drained the raw queue below a fifth.
void unblock_input(struct tty* tp) {
    const cc_t* cc = tp->termios.c_cc;
    if ((tp->state & TTY_INBLOCK) == 0 || tp->raw_queue.cl_count >= tp->queue_size / 5) return;
    if (is_set(tp->termios.c_iflag, IXOFF) && cc[VSTART] != _POSIX_VDISABLE &&
        putc(cc[VSTART], &tp->out_queue) == 0) {
        tp->state &= ~TTY_INBLOCK;
        (void)ttstart(tp);
    }
    if (is_set(tp->termios.c_cflag, CHWFLOW) && tp->hw_inflow != nullptr && (*tp->hw_inflow)(tp, 0) != 0)
        tp->state &= ~TTY_INBLOCK;
}

// Word erase: blanks, then the word before them.  With WERASEALNUM the
// word ends where the characters change between alphanumeric and not.
void erase_word(struct tty* tp) {
    struct clist* raw = &tp->raw_queue;
    int c;
    while ((c = unputc(raw)) >= 0 && is_blank(c)) ttyrub(c, tp);
    if (c < 0) return;
    ttyrub(c, tp);
    if ((c = unputc(raw)) < 0) return;
    if (is_blank(c)) {
        (void)putc(c, raw);
        return;
    }
    const bool alnum = is_alnum(c);
    do {
        ttyrub(c, tp);
        if ((c = unputc(raw)) < 0) return;
    } while (!is_blank(c) && (!is_set(tp->termios.c_lflag, WERASEALNUM) || is_alnum(c) == alnum));
    (void)putc(c, raw);
}

// Line kill: rubbed out visually when the echo shows exactly the raw
// queue, else the kill character and a new line.
void kill_line(int c, struct tty* tp) {
    const tcflag_t lflag = tp->termios.c_lflag;
    struct clist* raw = &tp->raw_queue;
    if (is_set(lflag, ECHOKILLERASE) && raw->cl_count == tp->echo_count && !is_set(lflag, ECHOHARDCOPY)) {
        while (raw->cl_count > 0) ttyrub(unputc(raw), tp);
    } else {
        ttyecho(c, tp);
        if (is_set(lflag, ECHOK | ECHOKILLERASE)) ttyecho('\n', tp);
        flush_queue(raw);
        tp->echo_count = 0;
    }
    tp->state &= ~TTY_LOCAL_STATE;
}

// Files a character in the raw queue; in canonical mode a line break
// hands the line to readers.
void store(int c, struct tty* tp) {
    const tcflag_t lflag = tp->termios.c_lflag;
    if (input_count(tp) >= tp->queue_size) {
        if (is_set(tp->termios.c_iflag, IBELFULL)) {
            if (tp->out_queue.cl_count < tp->hi_water) (void)ttyoutput(kBell, tp);
        } else {
            ttyflush(tp, FREAD | FWRITE);
        }
        return;
    }
    if (putc(c, &tp->raw_queue) != 0) return;
    if (!is_set(lflag, ICANON)) {
        ttwakeup(tp);
        ttyecho(c, tp);
        return;
    }
    if (is_line_break(c, tp)) {
        tp->echo_count = 0;
        catq(&tp->raw_queue, &tp->can_queue);
        ttwakeup(tp);
    } else if (tp->echo_count++ == 0) {
        tp->echo_col = tp->column;
    }
    if ((tp->state & TTY_ERASING) != 0) {
        tp->state &= ~TTY_ERASING;
        (void)ttyoutput('/', tp);
    }
    const int col = tp->column;
    ttyecho(c, tp);
    if (matches(c, tp->termios.c_cc[VEOF]) && is_set(lflag, ECHO)) {
        // Back over the echo of the end-of-file character; a column that
        // moved back counts as far.
        const unsigned advance = static_cast<unsigned>(tp->column - col);
        for (unsigned n = advance < 2 ? advance : 2; n > 0; n--) (void)ttyoutput(kErase, tp);
    }
}

// Wall-clock time between two readings in tenths of a tick.
int64_t decaticks_between(const struct timeval& from, const struct timeval& to) {
    const int64_t sec = static_cast<int64_t>(to.tv_sec) - static_cast<int64_t>(from.tv_sec);
    const int64_t usec = static_cast<int64_t>(to.tv_usec) - static_cast<int64_t>(from.tv_usec);
    return sec * 10 * hz + (usec / 100) * hz / 1000;
}

// The background-read rule: 0 to go on reading, EIO, or -1 when the group
// was signalled and has paused (the read starts over).  Both locks held on
// entry; returns with tty_lock held only on 0.
// Said to the analysis as a release of both and a retake of tty_lock on 0;
// the body's paths, each leaving a different set held, are not followed.
int background_read(struct tty* tp, struct lwp* l, int* error) RELEASE(proc_lock, tty_lock) TRY_ACQUIRE(0, tty_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    if (!isbackground(p, tp)) {
        mutex_exit(proc_lock);
        return 0;
    }
    if (sigismasked(l, SIGTTIN) || (p->p_lflag & PL_PPWAIT) != 0 || p->p_pgrp->pg_jobc == 0) {
        mutex_exit(&tty_lock);
        mutex_exit(proc_lock);
        *error = EIO;
        return -1;
    }
    mutex_exit(&tty_lock);
    pgsignal(p->p_pgrp, SIGTTIN, 1);
    mutex_exit(proc_lock);
    mutex_enter(&tty_lock);
    *error = ttypause(tp, hz);
    mutex_exit(&tty_lock);
    return -1;
}

// Whether characters without error bits go straight into the raw queue,
// each doing only what ttyinput_wlock would: no canonical editing, echo,
// signal, flow-control or translated characters, no pending literal or
// reprocessing, output not stopped and no SIGIO owner (which ttwakeup
// signals per character).
bool files_plainly(const struct tty* tp) {
    const tcflag_t lflag = tp->termios.c_lflag;
    const tcflag_t iflag = tp->termios.c_iflag;
    if ((lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN | LREPROCESS)) != 0) return false;
    if ((iflag & (IXON | ISTRIP | IGNCR | ICRNL | INLCR)) != 0) return false;
    if ((iflag & (IGNPAR | INPCK | PARMRK)) == (INPCK | PARMRK)) return false;  // 0xff doubled
    return (tp->state & (TTY_LITNEXT | TTY_STOPPED | TTY_ASYNC)) == 0;
}

}  // namespace

extern "C" {

int ttyinput(int c, struct tty* tp) {
    if ((tp->termios.c_cflag & CREAD) == 0) return 0;
    // tty_lock is a spin mutex: its inline form spares each character the
    // general lock routine.
    mutex_spin_enter(&tty_lock);
    (void)ttyinput_wlock(c, tp);
    mutex_spin_exit(&tty_lock);
    return 0;
}

// The steps run in a fixed order: error bits, parity marks, input flow
// control, stripping, then the special characters, editing and storage.
// Per character, under tty_lock: a spin mutex, which mutex_owned cannot
// tell held from free, so there is nothing to assert here.
int ttyinput_wlock(int c, struct tty* tp) {
    if ((tp->termios.c_lflag & LREPROCESS) != 0) ttypend(tp);
    const tcflag_t lflag = tp->termios.c_lflag;
    const tcflag_t iflag = tp->termios.c_iflag;
    const cc_t* cc = tp->termios.c_cc;

    if (!is_set(lflag, ICANON)) {
        count64(&tk_rawcc);
        tp->raw_count++;
    } else {
        count64(&tk_cancc);
        tp->can_count++;
    }
    count64(&tk_nin);

    const int err = c & static_cast<int>(TTY_ERRORMASK);
    c &= ~static_cast<int>(TTY_ERRORMASK);
    if (err != 0) {
        bool mark = false;
        if ((err & TTY_FE) != 0 && c == 0) {
            if (is_set(iflag, IGNBRK)) return 0;
            if (is_set(iflag, BRKINT)) {
                ttyflush(tp, FREAD | FWRITE);
                ttysig(tp, TTYSIG_PG1, SIGINT);
                return 0;
            }
            mark = is_set(iflag, PARMRK);
        } else if (((err & TTY_PE) != 0 && is_set(iflag, INPCK)) || (err & TTY_FE) != 0) {
            if (is_set(iflag, IGNPAR)) return 0;
            if (is_set(iflag, PARMRK))
                mark = true;
            else
                c = 0;
        }
        if (mark) {
            const int seq[3] = {0xff, 0x00, c};
            store_marked(tp, seq, 3);
            return 0;
        }
    } else if (c == 0xff && (iflag & (ISTRIP | IGNPAR | INPCK | PARMRK)) == (INPCK | PARMRK)) {
        // A data 0xff is doubled so that it cannot be taken for a mark.
        const int seq[2] = {0xff, 0xff};
        store_marked(tp, seq, 2);
        return end_of_input(tp);
    }

    if (is_set(iflag, IXOFF) || is_set(tp->termios.c_cflag, CHWFLOW)) block_input(tp, iflag);

    if ((tp->state & TTY_RETYPING) == 0 && is_set(iflag, ISTRIP)) c &= ~0x80;

    if (!is_set(lflag, LEXTERNAL)) {
        if ((tp->state & TTY_LITNEXT) != 0) {
            tp->state &= ~TTY_LITNEXT;
            c |= CHAR_QUOTED;
        }
        if (is_set(lflag, IEXTEN)) {
            if (matches(c, cc[VLITERAL])) {
                if (is_set(lflag, ECHO)) {
                    if (is_set(lflag, ECHOE)) {
                        (void)ttyoutput('^', tp);
                        (void)ttyoutput(kErase, tp);
                    } else {
                        ttyecho(c, tp);
                    }
                }
                tp->state |= TTY_LITNEXT;
                return end_of_input(tp);
            }
            if (matches(c, cc[VFLUSHOUT])) {
                if (is_set(tp->termios.c_lflag, LDISCARDING)) {
                    clear_lflag(tp, LDISCARDING);
                } else {
                    ttyflush(tp, FWRITE);
                    ttyecho(c, tp);
                    if (input_count(tp) != 0) ttyretype(tp);
                    set_lflag(tp, LDISCARDING);
                }
                (void)ttstart(tp);
                return 0;
            }
        }
        if (is_set(lflag, ISIG)) {
            if (matches(c, cc[VINTR]) || matches(c, cc[VQUIT])) {
                if (!is_set(lflag, NOFLSH)) ttyflush(tp, FREAD | FWRITE);
                ttyecho(c, tp);
                ttysig(tp, TTYSIG_PG1, matches(c, cc[VINTR]) ? SIGINT : SIGQUIT);
                return end_of_input(tp);
            }
            if (matches(c, cc[VSUSP])) {
                if (!is_set(lflag, NOFLSH)) ttyflush(tp, FREAD);
                ttyecho(c, tp);
                ttysig(tp, TTYSIG_PG1, SIGTSTP);
                return end_of_input(tp);
            }
        }
        if (is_set(iflag, IXON)) {
            if (matches(c, cc[VSTOP])) {
                if ((tp->state & TTY_STOPPED) == 0) {
                    tp->state |= TTY_STOPPED;
                    cdev_stop(tp, 0);
                    return 0;
                }
                // One key toggles when start and stop are the same.
                if (cc[VSTART] == cc[VSTOP]) return end_of_input(tp);
                return 0;
            }
            if (matches(c, cc[VSTART])) {
                restart_output(tp);
                return 0;
            }
        }
        if (c == '\r') {
            if (is_set(iflag, IGNCR)) return end_of_input(tp);
            if (is_set(iflag, ICRNL)) c = '\n';
        } else if (c == '\n' && is_set(iflag, INLCR)) {
            c = '\r';
        }
    }

    if (is_set(lflag, ICANON) && !is_set(lflag, LEXTERNAL)) {
        if (matches(c, cc[VERASE])) {
            if (tp->raw_queue.cl_count > 0) ttyrub(unputc(&tp->raw_queue), tp);
            return end_of_input(tp);
        }
        if (matches(c, cc[VKILL])) {
            kill_line(c, tp);
            return end_of_input(tp);
        }
        if (is_set(lflag, IEXTEN)) {
            if (matches(c, cc[VWORDERASE])) {
                erase_word(tp);
                return end_of_input(tp);
            }
            if (matches(c, cc[VRETYPE])) {
                ttyretype(tp);
                return end_of_input(tp);
            }
            if (matches(c, cc[VINFO])) {
                ttysig(tp, TTYSIG_PG1, SIGINFO);
                return end_of_input(tp);
            }
        }
    }

    store(c, tp);
    return end_of_input(tp);
}

int ttyinput_buf(const uint8_t* cp, int n, struct tty* tp) {
    if ((tp->termios.c_cflag & CREAD) == 0 || n <= 0) return 0;
    mutex_spin_enter(&tty_lock);
    int done = 0;
    if (files_plainly(tp)) {
        // Up to the point where a character would ask the other end to
        // pause, or find the queues full: those take the whole path.
        int limit = tp->queue_size;
        if ((is_set(tp->termios.c_iflag, IXOFF) || is_set(tp->termios.c_cflag, CHWFLOW)) &&
            (tp->state & TTY_INBLOCK) == 0)
            limit /= 2;
        const int room = limit - input_count(tp);
        done = n < room ? n : room;
        if (done > 0) {
            tk_rawcc += static_cast<uint64_t>(done);
            tk_nin += static_cast<uint64_t>(done);
            tp->raw_count += done;
            if (b_to_q(cp, done, &tp->raw_queue) < done) ttwakeup(tp);
            // What echo and the end of each character's input would do:
            // the discard ends and output starts.
            clear_lflag(tp, LDISCARDING);
            (void)ttstart(tp);
        } else {
            done = 0;
        }
    }
    for (; done < n; done++) (void)ttyinput_wlock(cp[done], tp);
    mutex_spin_exit(&tty_lock);
    return 0;
}

// Reprocesses the raw queue after a switch into canonical mode.  The
// characters are taken out of the queue first: their processing appends
// to it, moves it to the canonical queue or takes characters back, and
// must see each former character exactly once.  This may run in a receive
// interrupt, so the copy is taken without sleeping; without memory for it
// the queue stays as it is, unedited.
void ttypend(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    clear_lflag(tp, LREPROCESS);
    struct clist* raw = &tp->raw_queue;
    const int n = raw->cl_count;
    if (n == 0) return;
    const size_t size = static_cast<size_t>(n) * sizeof(uint16_t);
    auto* held = static_cast<uint16_t*>(kmem_intr_alloc(size, KM_NONBLOCK));
    if (held == nullptr) return;
    for (int i = 0; i < n; i++) held[i] = static_cast<uint16_t>(getc(raw));
    for (int i = 0; i < n; i++) {
        tp->state |= TTY_RETYPING;  // again after a flush cleared it
        (void)ttyinput_wlock(held[i], tp);
    }
    tp->state &= ~TTY_RETYPING;
    kmem_intr_free(held, size);
}

int ttnread(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    if ((tp->termios.c_lflag & LREPROCESS) != 0) ttypend(tp);
    int n = tp->can_queue.cl_count;
    if (!is_set(tp->termios.c_lflag, ICANON)) {
        n += tp->raw_queue.cl_count;
        if (n < tp->termios.c_cc[VMIN] && tp->termios.c_cc[VTIME] == 0) n = 0;
    }
    return n;
}

int ttread(struct tty* tp, struct uio* uio, int flag) {
    if (uio->uio_resid == 0) return 0;
    struct lwp* l = curlwp;
    const cc_t* cc = tp->termios.c_cc;
    bool first = true;           // no byte delivered by this call yet
    bool timing = false;         // the VTIME timer runs
    struct timeval started = {};  // when it was (re)started
    int remaining = 0;           // its time left: tenths of ticks, then ticks
    int last_count = 0;          // the raw count at the previous pass
    int error = 0;

    for (;;) {
        mutex_enter(proc_lock);
        mutex_enter(&tty_lock);
        if ((tp->termios.c_lflag & LREPROCESS) != 0) ttypend(tp);
        if (background_read(tp, l, &error) != 0) {
            if (error != 0) return error;
            continue;
        }
        const tcflag_t lflag = tp->termios.c_lflag;
        struct clist* qp;
        bool wait;
        if (is_set(lflag, ICANON)) {
            qp = &tp->can_queue;
            wait = qp->cl_count == 0;
        } else {
            qp = &tp->raw_queue;
            const int m = cc[VMIN];
            const int t = cc[VTIME] * hz;
            const int count = qp->cl_count;
            if (t == 0) {
                wait = count < m;
            } else if (m > 0 && count == 0) {
                // The timer runs only between characters: input flushed
                // meanwhile stops it until the next one.
                wait = true;
                timing = false;
            } else if ((m > 0 && count >= m) || (m == 0 && count > 0)) {
                wait = false;
            } else {
                struct timeval now;
                microtime(&now);
                if (!timing || (m > 0 && count > last_count)) {
                    timing = true;
                    started = now;
                    remaining = t;
                } else {
                    // A clock set back never stretches the wait beyond VTIME.
                    const int64_t left = t - decaticks_between(started, now);
                    remaining = left <= 0 ? 0 : left > t ? t : static_cast<int>(left);
                }
                if (remaining > 0) {
                    remaining = (remaining + 9) / 10;
                    wait = true;
                } else {
                    wait = false;  // time is up: whatever is there
                }
            }
            if (t != 0) last_count = count;
        }

        if (wait) {
            if ((tp->state & TTY_OPEN) != 0 && !tty_connected(tp)) {
                mutex_exit(&tty_lock);
                return 0;
            }
            if ((flag & IO_NDELAY) != 0 && (!timing || remaining <= 0)) {
                mutex_exit(&tty_lock);
                return EWOULDBLOCK;
            }
            error = ttysleep(tp, &tp->raw_cv, true, timing ? remaining : 0);
            const bool vmin_zero = cc[VMIN] == 0;
            mutex_exit(&tty_lock);
            if (error == EWOULDBLOCK) {
                if (vmin_zero) return 0;
                error = 0;
            }
            if (error != 0) return error;
            continue;
        }

        bool again = false;
        int c;
        while ((c = getc(qp)) >= 0) {
            if (tty_cc_match(c, cc[VDELAYSUSP]) && (lflag & (IEXTEN | ISIG)) == (IEXTEN | ISIG)) {
                ttysig(tp, TTYSIG_PG1, SIGTSTP);
                if (first) {
                    error = ttypause(tp, hz);
                    again = error == 0;
                }
                break;
            }
            if (tty_cc_match(c, cc[VEOF]) && is_set(lflag, ICANON)) break;
            mutex_exit(&tty_lock);
            error = ureadc(byte_of(c), uio);
            mutex_enter(&tty_lock);
            if (error != 0 || uio->uio_resid == 0) break;
            if (is_set(lflag, ICANON) && is_line_break(c, tp)) break;
            first = false;
        }
        if (again) {
            mutex_exit(&tty_lock);
            continue;
        }
        unblock_input(tp);
        mutex_exit(&tty_lock);
        return error;
    }
}

// Per character, under tty_lock: a spin mutex, which mutex_owned cannot
// tell held from free, so there is nothing to assert here.
void ttyecho(int c, struct tty* tp) {
    if ((tp->state & TTY_TABCOUNT) == 0) clear_lflag(tp, LDISCARDING);
    const tcflag_t lflag = tp->termios.c_lflag;
    const int b = byte_of(c);
    if (!is_set(lflag, ECHO) && !(is_set(lflag, ECHONL) && b == '\n')) return;
    if (is_set(lflag, LEXTERNAL)) return;
    if (b == 0x7f || (is_set(lflag, ECHOCARET) && b <= 0x1f && b != '\t' && b != '\n')) {
        (void)ttyoutput('^', tp);
        (void)ttyoutput(b == 0x7f ? '?' : b + 0x40, tp);
        return;
    }
    (void)ttyoutput(b, tp);
}

void ttyrubo(struct tty* tp, int cnt) {
    KASSERT(mutex_owned(&tty_lock));
    while (cnt-- > 0) {
        (void)ttyoutput(kErase, tp);
        (void)ttyoutput(' ', tp);
        (void)ttyoutput(kErase, tp);
    }
}

// Takes the echo of one erased character back off the screen.  A tab's
// width depends on what precedes it, so the line is echoed again with
// output discarded, only to measure the column.
void ttyrub(int c, struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    const tcflag_t lflag = tp->termios.c_lflag;
    if (!is_set(lflag, ECHO) || is_set(lflag, LEXTERNAL)) return;
    clear_lflag(tp, LDISCARDING);
    if (is_set(lflag, ECHOE)) {
        if (tp->echo_count == 0) {
            ttyretype(tp);
            return;
        }
        if (c == ('\t' | CHAR_QUOTED) || c == ('\n' | CHAR_QUOTED)) {
            ttyrubo(tp, 2);
        } else {
            switch (char_class(c)) {
            case CCLASS_ORDINARY:
                ttyrubo(tp, 1);
                break;
            case CCLASS_BACKSPACE:
            case CCLASS_CONTROL:
            case CCLASS_NEWLINE:
            case CCLASS_RETURN:
            case CCLASS_VTAB:
                if (is_set(lflag, ECHOCARET)) ttyrubo(tp, 2);
                break;
            case CCLASS_TAB: {
                if (tp->echo_count < tp->raw_queue.cl_count) {
                    ttyretype(tp);
                    return;
                }
                const int16_t saved = tp->column;
                tp->state |= TTY_TABCOUNT;
                set_lflag(tp, LDISCARDING);
                tp->column = tp->echo_col;
                int rc;
                for (uint8_t* p = firstc(&tp->raw_queue, &rc); p != nullptr; p = nextc(&tp->raw_queue, p, &rc))
                    ttyecho(rc, tp);
                clear_lflag(tp, LDISCARDING);
                tp->state &= ~TTY_TABCOUNT;
                int back = saved - tp->column;
                tp->column = saved;
                if (back > 8) back = 8;
                while (back-- > 0) (void)ttyoutput(kErase, tp);
                break;
            }
            default:
                printf("ttyrub: would panic c = %d, val = %d\n", c, char_class(c));
                break;
            }
        }
    } else if (is_set(lflag, ECHOHARDCOPY)) {
        if ((tp->state & TTY_ERASING) == 0) {
            tp->state |= TTY_ERASING;
            (void)ttyoutput('\\', tp);
        }
        ttyecho(c, tp);
    } else {
        ttyecho(tp->termios.c_cc[VERASE], tp);
    }
    tp->echo_count--;
}

// Echoes the pending input again on a fresh line.
void ttyretype(struct tty* tp) {
    KASSERT(mutex_owned(&tty_lock));
    if (tp->termios.c_cc[VRETYPE] != _POSIX_VDISABLE) ttyecho(tp->termios.c_cc[VRETYPE], tp);
    (void)ttyoutput('\n', tp);
    int c;
    for (uint8_t* p = firstc(&tp->can_queue, &c); p != nullptr; p = nextc(&tp->can_queue, p, &c)) ttyecho(c, tp);
    for (uint8_t* p = firstc(&tp->raw_queue, &c); p != nullptr; p = nextc(&tp->raw_queue, p, &c)) ttyecho(c, tp);
    tp->state &= ~TTY_ERASING;
    tp->echo_count = static_cast<int16_t>(tp->raw_queue.cl_count);
    tp->echo_col = 0;
}

}  // extern "C"
