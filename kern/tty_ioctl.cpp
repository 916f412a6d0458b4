// Terminal control: the generic ioctl requests, the job-control rule the
// background requests obey, the status line, and poll and event-filter
// readiness.
//
// Lock order: proc_lock before tty_lock.  tty_lock is never held while a
// driver's set_params runs (drivers call back into the terminal code from
// it) nor around a sleep other than ttysleep's.

#include <limits.h>
#include <stdarg.h>

#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "lib/libkern/strutil.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/cpu_data.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/select.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_map.h"

extern "C" {
// Installed by the old-interface module; read under ttcompat_lock, which
// tty_init initialises.
int (*ttcompatvec)(struct tty*, unsigned long, void*, int, struct lwp*);
krwlock_t ttcompat_lock;
}

namespace {

using note_list = islist<&knote::kn_selnext>;

int int_arg(const void* data) {
    int v;
    memcpy(&v, data, sizeof v);
    return v;
}
void set_int(void* data, int v) { memcpy(data, &v, sizeof v); }

struct session* session_of(const struct proc* p) { return p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr; }

// Whether tp is p's controlling terminal (proc_lock held).
bool isctty(const struct proc* p, const struct tty* tp) {
    return tp->session != nullptr && session_of(p) == tp->session && (p->p_lflag & PL_CONTROLT) != 0;
}

// The requests that wait while the caller is a background member of the
// terminal's session, including the ten that are only passed on.
bool background_rule_applies(unsigned long cmd) {
    switch (cmd) {
    case TIOCSWINSZ:
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF:
    case TIOCFLUSH:
    case TIOCDRAIN:
    case TIOCSTART:
    case TIOCSETD:
    case TIOCSLINED:
    case TIOCSQSIZE:
    case TIOCSTI:
    case TIOCSTAT:
    case 0x80047401UL:
    case 0x80067409UL:
    case 0x8006740aUL:
    case 0x80067411UL:
    case 0x80067475UL:
    case 0x8004747dUL:
    case 0x8004747eUL:
    case 0x8004747fUL:
    case 0x2000747aUL:
    case 0x2000747bUL:
        return true;
    default:
        return false;
    }
}

// Stops a background caller with the background-write signal until it is
// brought to the foreground, unless it has chosen not to be stopped.
// Returns the pause's error (an interrupting signal, or the restart value
// after a close).
int background_wait(struct tty* tp, struct lwp* l) {
    struct proc* const p = l->l_proc;
    for (;;) {
        mutex_enter(proc_lock);
        mutex_spin_enter(&tty_lock);
        const bool stop = isbackground(p, tp) && p->p_pgrp->pg_jobc != 0 && (p->p_lflag & PL_PPWAIT) == 0 &&
                          !sigismasked(l, SIGTTOU);
        mutex_spin_exit(&tty_lock);
        if (!stop) {
            mutex_exit(proc_lock);
            return 0;
        }
        pgsignal(p->p_pgrp, SIGTTOU, 1);
        mutex_exit(proc_lock);
        mutex_spin_enter(&tty_lock);
        const int error = ttypause(tp, hz);
        mutex_spin_exit(&tty_lock);
        if (error != 0) return error;
    }
}

int set_attributes(struct tty* tp, unsigned long cmd, struct termios* t) {
    if (cmd == TIOCSETAW || cmd == TIOCSETAF) {
        if (const int error = ttywait(tp); error != 0) return error;
        if (cmd == TIOCSETAF) {
            spin_guard r(&tty_lock);
            ttyflush(tp, FREAD_DIR);
        }
    }
    if ((t->c_cflag & CKEEPHW) == 0) {
        const int s = splvm();
        if (tp->set_params != nullptr) {
            if (const int error = (*tp->set_params)(tp, t); error != 0) {
                splx(s);
                return error;
            }
        }
        {
            spin_guard r(&tty_lock);
            tp->termios.c_cflag = t->c_cflag;
            tp->termios.in_speed = t->in_speed;
            tp->termios.out_speed = t->out_speed;
            if (t->out_speed == 0) ttysig(tp, TTYSIG_LEADER, SIGHUP);
            ttsetwater(tp);
        }
        splx(s);
    }

    spin_guard r(&tty_lock);
    bool wake = false;
    if (cmd != TIOCSETAF && ((t->c_lflag ^ tp->termios.c_lflag) & ICANON) != 0) {
        if ((t->c_lflag & ICANON) != 0) {
            // The pending raw input is edited into lines at the next input
            // or read.
            tp->termios.c_lflag |= LREPROCESS;
            wake = true;
        } else {
            // Old lines first, then the partial line, all readable at once.
            catq(&tp->raw_queue, &tp->can_queue);
            const struct clist q = tp->raw_queue;
            tp->raw_queue = tp->can_queue;
            tp->can_queue = q;
            tp->termios.c_lflag &= ~LREPROCESS;
        }
    }
    tp->termios.c_iflag = t->c_iflag;
    tp->termios.c_oflag = t->c_oflag;
    const tcflag_t lflag = (t->c_lflag & ~LEXTERNAL) | (tp->termios.c_lflag & LEXTERNAL);
    tp->termios.c_lflag = lflag | (tp->termios.c_lflag & LREPROCESS);
    memcpy(tp->termios.c_cc, t->c_cc, sizeof tp->termios.c_cc);
    // Only now: a read note counts the readable input, which edits the
    // pending input, and that must be done under the new settings.
    if (wake) ttwakeup(tp);
    return 0;
}

// Installs lp (one reference, from the lookup) as tp's discipline.
int change_discipline(struct tty* tp, struct linedisc* lp, int flag) {
    if (lp == nullptr) return ENXIO;
    if (lp == tp->disc) {
        ttyldisc_release(lp);
        return 0;
    }
    const int s = splvm();
    (void)(*tp->disc->ld_close)(tp, flag);
    // A serial-line discipline's close puts the default one back and drops
    // its own reference; what is installed now is what lp replaces.
    struct linedisc* const old = tp->disc;
    if (const int error = (*lp->ld_open)(tp->device, tp); error != 0) {
        (void)(*old->ld_open)(tp->device, tp);
        splx(s);
        ttyldisc_release(lp);
        return error;
    }
    {
        spin_guard r(&tty_lock);
        tp->disc = lp;
    }
    splx(s);
    ttyldisc_release(old);
    return 0;
}

int console_redirect(struct tty* tp, int on, struct lwp* l) {
    // Another terminal keeps the redirection while it is open with carrier.
    const auto held_elsewhere = [tp] {
        return constty != nullptr && constty != tp &&
               (constty->state & (TTY_OPEN | TTY_CARRIER)) == (TTY_OPEN | TTY_CARRIER);
    };
    if (on == 0) {
        spin_guard r(&tty_lock);
        if (constty == tp) constty = nullptr;
        return 0;
    }
    {
        spin_guard r(&tty_lock);
        if (held_elsewhere()) return EBUSY;
    }
    struct pathbuf* const pb = pathbuf_create("/dev/console");
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF;
    nd.comp.cred = l->l_cred;
    int error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* const vp = nd.result_vp;
    error = VOP_ACCESS(vp, VREAD, l->l_cred);
    vput(vp);
    if (error != 0) return error;
    // The lookup slept: someone else may have taken it meanwhile.
    spin_guard r(&tty_lock);
    if (held_elsewhere()) return EBUSY;
    constty = tp;
    return 0;
}

int become_ctty(struct tty* tp, struct proc* p) {
    mutex_guard pl(proc_lock);
    spin_guard r(&tty_lock);
    struct session* const s = session_of(p);
    if (s == nullptr || !SESS_LEADER(p)) return EPERM;
    const bool free_pair = s->s_ttyvp == nullptr && s->s_ttyp == nullptr && tp->session == nullptr;
    if (!free_pair && tp->session != s) return EPERM;
    if (tp->session == nullptr) proc_sesshold(s);
    tp->session = s;
    tp->fg_group = p->p_pgrp;
    s->s_ttyp = tp;
    p->p_lflag |= PL_CONTROLT;
    return 0;
}

int owner_request(struct tty* tp, unsigned long cmd, void* data, struct proc* p) {
    mutex_guard pl(proc_lock);
    switch (cmd) {
    case FIOGETOWN: {
        if (tp->session != nullptr && !isctty(p, tp)) return ENOTTY;
        spin_guard r(&tty_lock);
        set_int(data, tp->fg_group != nullptr ? -tp->fg_group->pg_id : 0);
        return 0;
    }
    case FIOSETOWN: {
        if (tp->session != nullptr && !isctty(p, tp)) return ENOTTY;
        const int v = int_arg(data);
        struct pgrp* pg;
        if (v > 0) {
            struct proc* const target = proc_find(v);
            if (target == nullptr) return ESRCH;
            pg = target->p_pgrp;
        } else {
            // No group has an id whose negation does not fit.
            if (v == INT_MIN) return EINVAL;
            pg = pgrp_find(-v);
            if (pg == nullptr) return EINVAL;
        }
        if (pg->pg_session != session_of(p)) return EPERM;
        spin_guard r(&tty_lock);
        tp->fg_group = pg;
        return 0;
    }
    case TIOCGPGRP: {
        if (!isctty(p, tp)) return ENOTTY;
        spin_guard r(&tty_lock);
        set_int(data, tp->fg_group != nullptr ? tp->fg_group->pg_id : -1);
        return 0;
    }
    case TIOCSPGRP: {
        if (!isctty(p, tp)) return ENOTTY;
        struct pgrp* const pg = pgrp_find(int_arg(data));
        if (pg == nullptr || pg->pg_session != session_of(p)) return EPERM;
        spin_guard r(&tty_lock);
        tp->fg_group = pg;
        return 0;
    }
    case TIOCGSID:
        if (!isctty(p, tp)) return ENOTTY;
        set_int(data, tp->session->s_sid);
        return 0;
    }
    return TTY_PASSTHROUGH;
}

int simulate_input(struct tty* tp, const void* data, int flag, struct lwp* l) {
    if (kauth_authorize_device_tty(l->l_cred, KAUTH_DEVICE_TTY3, tp) != 0) {
        if ((flag & FREAD) == 0) return EPERM;
        mutex_guard pl(proc_lock);
        spin_guard r(&tty_lock);
        if (!isctty(l->l_proc, tp)) return EACCES;
    }
    (void)ttyldisc_rint(*static_cast<const uint8_t*>(data), tp);
    return 0;
}

int compat_request(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (const int error = compat_60_ttioctl(tp, cmd, data, flag, l); error != TTY_PASSTHROUGH) return error;
    for (int attempt = 0;; attempt++) {
        rw_enter(&ttcompat_lock, RW_READER);
        if (ttcompatvec != nullptr) {
            const int error = (*ttcompatvec)(tp, cmd, data, flag, l);
            rw_exit(&ttcompat_lock);
            return error;
        }
        rw_exit(&ttcompat_lock);
        if (attempt != 0) return TTY_PASSTHROUGH;
        // Not under the reader lock: the module's initialisation installs
        // the routine as writer.
        (void)module_autoload("compat", MODULE_CLASS_ANY);
    }
}

// Appends to the status line through a scratch buffer of 100 bytes.
__attribute__((format(printf, 3, 4))) void info_append(char* buf, size_t size, const char* fmt, ...) {
    char piece[100];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    (void)strlcat(buf, piece, size);
}

// Holds both process locks, in address order, for the comparison.  Not
// analysed: the order, and whether there are two, are known at run time.
bool prefer_candidate(struct proc* pick, struct proc* cand) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* a = pick->p_lock;
    kmutex_t* b = cand->p_lock;
    if (a > b) {
        kmutex_t* const t = a;
        a = b;
        b = t;
    }
    mutex_enter(a);
    if (b != a) mutex_enter(b);
    const bool better = proc_compare(pick, proc_active_lwp(pick), cand, proc_active_lwp(cand)) != 0;
    if (b != a) mutex_exit(b);
    mutex_exit(a);
    return better;
}

unsigned long lwp_pc(const struct lwp* l) {
    return l->l_md.md_tf != nullptr ? static_cast<unsigned long>(l->l_md.md_tf->tf_pc) : 0;
}

long resident_kb(const struct proc* p) {
    if (p->p_stat == SIDL || p->p_stat == SZOMB || p->p_stat == SDEAD || (p->p_sflag & PS_WEXIT) != 0) return 0;
    const struct vmspace* const vm = p->p_vmspace;
    if (vm == nullptr || vm->vm_map.pmap == nullptr) return 0;
    // The pmap's count is the one kept up to date (the process sysctl
    // reports the same figure).
    return static_cast<long>(vm->vm_map.pmap->pm_stats.resident_count) * (PAGE_SIZE / 1024);
}

}  // namespace

extern "C" {

int ttioctl(struct tty* tp, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct proc* const p = l->l_proc;
    if (background_rule_applies(cmd)) {
        if (const int error = background_wait(tp, l); error != 0) return error;
    }

    switch (cmd) {
    case TIOCGWINSZ: {
        spin_guard r(&tty_lock);
        memcpy(data, tp->window, sizeof tp->window);
        return 0;
    }
    case TIOCSWINSZ: {
        spin_guard r(&tty_lock);
        if (memcmp(tp->window, data, sizeof tp->window) != 0) {
            memcpy(tp->window, data, sizeof tp->window);
            ttysig(tp, TTYSIG_PG1, SIGWINCH);
        }
        return 0;
    }
    case TIOCGETA: {
        spin_guard r(&tty_lock);
        memcpy(data, &tp->termios, sizeof tp->termios);
        return 0;
    }
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF: {
        struct termios t;
        memcpy(&t, data, sizeof t);
        return set_attributes(tp, cmd, &t);
    }
    case TIOCFLUSH: {
        int which = int_arg(data);
        which = which == 0 ? (FREAD_DIR | FWRITE_DIR) : (which & (FREAD_DIR | FWRITE_DIR));
        spin_guard r(&tty_lock);
        ttyflush(tp, which);
        return 0;
    }
    case TIOCDRAIN:
        return ttywait(tp);
    case TIOCSTART: {
        spin_guard r(&tty_lock);
        if ((tp->state & TTY_STOPPED) != 0 || (tp->termios.c_lflag & LDISCARDING) != 0) {
            tp->state &= ~TTY_STOPPED;
            tp->termios.c_lflag &= ~LDISCARDING;
            (void)ttstart(tp);
        }
        return 0;
    }
    case TIOCSTOP: {
        spin_guard r(&tty_lock);
        if ((tp->state & TTY_STOPPED) == 0) {
            tp->state |= TTY_STOPPED;
            cdev_stop(tp, 0);
        }
        return 0;
    }
    case TIOCEXCL:
    case TIOCNXCL: {
        spin_guard r(&tty_lock);
        if (cmd == TIOCEXCL)
            tp->state |= TTY_EXCL;
        else
            tp->state &= ~TTY_EXCL;
        return 0;
    }
    case TIOCHPCL: {
        spin_guard r(&tty_lock);
        tp->termios.c_cflag |= HUPCL;
        return 0;
    }
    case TIOCGETD: {
        spin_guard r(&tty_lock);
        set_int(data, tp->disc->ld_number);
        return 0;
    }
    case TIOCGLINED: {
        char* const name = static_cast<char*>(data);
        memset(name, 0, TTLINEDNAMELEN);
        spin_guard r(&tty_lock);
        (void)strlcpy(name, tp->disc->ld_name, TTLINEDNAMELEN);
        return 0;
    }
    case TIOCSETD:
        return change_discipline(tp, ttyldisc_lookup_bynum(int_arg(data)), flag);
    case TIOCSLINED: {
        char name[TTLINEDNAMELEN];
        memcpy(name, data, sizeof name);
        name[TTLINEDNAMELEN - 1] = '\0';
        return change_discipline(tp, ttyldisc_lookup(name), flag);
    }
    case TIOCGQSIZE: {
        spin_guard r(&tty_lock);
        set_int(data, tp->queue_size);
        return 0;
    }
    case TIOCSQSIZE: {
        int size;
        if (const int error = tty_get_qsize(&size, int_arg(data)); error != 0) return error;
        int current;
        {
            spin_guard r(&tty_lock);
            current = tp->queue_size;
        }
        return size != current ? tty_set_qsize(tp, size) : 0;
    }
    case TIOCOUTQ:
        set_int(data, tp->out_queue.cl_count);
        return 0;
    case FIONWRITE: {
        spin_guard r(&tty_lock);
        set_int(data, tp->out_queue.cl_count);
        return 0;
    }
    case FIONSPACE: {
        spin_guard r(&tty_lock);
        set_int(data, tp->out_queue.cl_size - tp->out_queue.cl_count);
        return 0;
    }
    case FIONREAD: {
        spin_guard r(&tty_lock);
        set_int(data, ttnread(tp));
        return 0;
    }
    case FIONBIO:
        return 0;
    case FIOASYNC: {
        spin_guard r(&tty_lock);
        if (int_arg(data) != 0)
            tp->state |= TTY_ASYNC;
        else
            tp->state &= ~TTY_ASYNC;
        return 0;
    }
    case FIOGETOWN:
    case FIOSETOWN:
    case TIOCGPGRP:
    case TIOCGSID:
        return owner_request(tp, cmd, data, p);
    case TIOCSPGRP:
        if (int_arg(data) == -1) return EINVAL;
        return owner_request(tp, cmd, data, p);
    case TIOCSCTTY:
        return become_ctty(tp, p);
    case TIOCSTI:
        return simulate_input(tp, data, flag, l);
    case TIOCSTAT: {
        char buf[TTY_STATUS_BUFSIZE];
        {
            mutex_guard pl(proc_lock);
            ttygetinfo(tp, 0, buf, sizeof buf);
        }
        spin_guard r(&tty_lock);
        ttyputinfo(tp, buf);
        return 0;
    }
    case TIOCCONS:
        return console_redirect(tp, int_arg(data), l);
    default:
        return compat_request(tp, cmd, data, flag, l);
    }
}

void ttygetinfo(struct tty* tp, int fromsig, char* buf, size_t bufsz) {
    if (bufsz == 0) return;
    buf[0] = '\0';
    if (tp->session == nullptr) {
        (void)strlcpy(buf, "not a controlling terminal\n", bufsz);
        return;
    }
    struct pgrp* const pg = tp->fg_group;
    if (pg == nullptr) {
        (void)strlcpy(buf, "no foreground process group\n", bufsz);
        return;
    }

    struct proc* pick = nullptr;
    for (struct proc* cand = pg->pg_members.lh_first; cand != nullptr; cand = cand->p_pglist.le_next) {
        if (pick == nullptr || pick->p_lwps == nullptr ||
            (cand->p_lwps != nullptr && prefer_candidate(pick, cand)))
            pick = cand;
    }
    if (fromsig && pick != nullptr && pick->p_sigacts != nullptr &&
        (SIGACTION(pick, SIGINFO).sa_flags & SA_NOKERNINFO) != 0)
        return;

    const int load = static_cast<int>((static_cast<uint64_t>(averunnable.ldavg[0]) * 100 + 1024) >> 11);
    info_append(buf, bufsz, "load: %d.%02d ", load / 100, load % 100);
    if (pick == nullptr) {
        (void)strlcat(buf, "empty foreground process group\n", bufsz);
        return;
    }

    info_append(buf, bufsz, " cmd: %s %d [", pick->p_comm, static_cast<int>(pick->p_pid));
    uint64_t pctcpu = pick->p_pctcpu;
    struct timeval ut, st;
    mutex_enter(pick->p_lock);
    for (struct lwp* t = pick->p_lwps; t != nullptr; t = t->l_sibling.le_next) {
        lwp_lock(t);
        pctcpu += t->l_pctcpu;
        if (t->l_stat == LSONPROC)
            info_append(buf, bufsz, "%#lx/%d", lwp_pc(t), t->l_cpu != nullptr ? static_cast<int>(t->l_cpu->ci_index) : 0);
        else if (t->l_stat == LSRUN)
            info_append(buf, bufsz, "%#lx", lwp_pc(t));
        else if (t->l_stat == LSSLEEP && t->l_wchan != nullptr)
            (void)strlcat(buf, t->l_wmesg != nullptr ? t->l_wmesg : "", bufsz);
        else
            (void)strlcat(buf, "iowait", bufsz);
        lwp_unlock(t);
        (void)strlcat(buf, t->l_sibling.le_next != nullptr ? " " : "] ", bufsz);
    }
    // Without threads the bracket would stay open.
    if (pick->p_lwps == nullptr) (void)strlcat(buf, "] ", bufsz);
    calcru(pick, &ut, &st, nullptr, nullptr);
    const long rss = resident_kb(pick);
    mutex_exit(pick->p_lock);

    const auto round_up = [](struct timeval* tv) {
        tv->tv_usec += 5000;
        if (tv->tv_usec >= 1000000) {
            tv->tv_sec++;
            tv->tv_usec -= 1000000;
        }
    };
    round_up(&ut);
    round_up(&st);
    const int pct = static_cast<int>((pctcpu * 10000 + 1024) >> 11);
    info_append(buf, bufsz, "%ld.%02ldu %ld.%02lds %d%% %ldk", static_cast<long>(ut.tv_sec),
                static_cast<long>(ut.tv_usec / 10000), static_cast<long>(st.tv_sec),
                static_cast<long>(st.tv_usec / 10000), pct / 100, rss);
}

void ttyputinfo(struct tty* tp, char* buf) {
    if (ttycheckoutq_wlock(tp, 0) == 0) return;
    ttyprintf_nolock(tp, "%s\n", buf);
    tp->echo_count = 0;
}

int ttpoll(struct tty* tp, int events, struct lwp* l) {
    int revents = 0;
    spin_guard r(&tty_lock);
    if ((events & (POLLIN | POLLRDNORM)) != 0 && ttnread(tp) > 0) revents |= events & (POLLIN | POLLRDNORM);
    if ((events & POLLOUT) != 0 && tp->out_queue.cl_count <= tp->lo_water) revents |= POLLOUT;
    if ((events & POLLHUP) != 0 && !tty_connected(tp)) revents |= POLLHUP;
    if (revents == 0) {
        if ((events & (POLLIN | POLLRDNORM | POLLHUP)) != 0) selrecord(l, &tp->read_sel);
        if ((events & POLLOUT) != 0) selrecord(l, &tp->write_sel);
    }
    return revents;
}

}  // extern "C"

namespace {

int filt_ttyread(struct knote* kn, long hint);
int filt_ttywrite(struct knote* kn, long hint);
void filt_ttyrdetach(struct knote* kn);
void filt_ttywdetach(struct knote* kn);

const struct filterops ttyread_filtops = {1, nullptr, filt_ttyrdetach, filt_ttyread};
const struct filterops ttywrite_filtops = {1, nullptr, filt_ttywdetach, filt_ttywrite};

void unlink_knote(struct selinfo* sip, struct knote* kn) {
    spin_guard r(&tty_lock);
    (void)note_list(sip->sel_klist).remove_if([kn](struct knote* x) { return x == kn; });
}

void filt_ttyrdetach(struct knote* kn) { unlink_knote(&static_cast<struct tty*>(kn->kn_hook)->read_sel, kn); }
void filt_ttywdetach(struct knote* kn) { unlink_knote(&static_cast<struct tty*>(kn->kn_hook)->write_sel, kn); }

// The filters take tty_lock unless the caller holds it (NOTE_SUBMIT_LOCKED):
// conditional locking, which the analysis does not follow.
int filt_ttyread(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct tty* const tp = static_cast<struct tty*>(kn->kn_hook);
    const bool take = (hint & NOTE_SUBMIT_LOCKED) == 0;
    if (take) mutex_spin_enter(&tty_lock);
    kn->kn_kevent.data = ttnread(tp);
    if (take) mutex_spin_exit(&tty_lock);
    return kn->kn_kevent.data > 0;
}

int filt_ttywrite(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct tty* const tp = static_cast<struct tty*>(kn->kn_hook);
    const bool take = (hint & NOTE_SUBMIT_LOCKED) == 0;
    if (take) mutex_spin_enter(&tty_lock);
    kn->kn_kevent.data = tp->out_queue.cl_size - tp->out_queue.cl_count;
    const bool ready = tp->out_queue.cl_count <= tp->lo_water && tty_connected(tp);
    if (take) mutex_spin_exit(&tty_lock);
    return ready;
}

}  // namespace

extern "C" int ttykqfilter(dev_t dev, struct knote* kn) {
    struct tty* const tp = cdev_tty(dev);
    if (tp == nullptr) return ENXIO;
    struct selinfo* sip;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        sip = &tp->read_sel;
        kn->kn_fop = &ttyread_filtops;
        break;
    case EVFILT_WRITE:
        sip = &tp->write_sel;
        kn->kn_fop = &ttywrite_filtops;
        break;
    default:
        return EINVAL;
    }
    kn->kn_hook = tp;
    spin_guard r(&tty_lock);
    note_list(sip->sel_klist).insert_head(kn);
    return 0;
}
