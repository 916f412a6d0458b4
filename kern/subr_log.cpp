// The message buffer and the log device (/dev/klog).  See sys/msgbuf.h.

#include "kern/subr_log_seam.h"
#include "sys/msgbuf.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/condvar.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/uio.h"

struct msgbuf* msgbufp;
int msgbufenabled;
int msgbufmapped;

kmutex_t log_lock;
int log_open;
int log_pgid;
bool log_async;
struct selinfo log_selp;

#ifdef KERNEL_TEST_HOOKS
void (*prf_log_tap)(int c);
#endif


namespace {

using note_list = islist<&knote::kn_selnext>;

kcondvar_t log_cv;
void* log_sih;
bool log_inited;  // loginit has made log_lock and log_cv

constexpr size_t kMinArea = MSGBUF_HDRSIZE + 4;
constexpr int kSIGIO = 23;

// log_lock for a scope, unless the kernel is still cold (or before
// loginit), when there is nothing to exclude.
class LogLock {
public:
    LogLock() : held_(log_inited && !cold) {
        if (held_) mutex_spin_enter(&log_lock);
    }
    ~LogLock() {
        if (held_) mutex_spin_exit(&log_lock);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

bool index_ok(int32_t i, int32_t bufs) { return i >= 0 && i < bufs; }

bool header_ok(const struct msgbuf* mbp, size_t size) {
    return mbp->msg_magic == MSG_MAGIC && static_cast<size_t>(mbp->msg_bufs) == size - MSGBUF_HDRSIZE &&
           index_ok(mbp->msg_bufx, mbp->msg_bufs) && index_ok(mbp->msg_bufr, mbp->msg_bufs);
}

// The area initmsgbuf adopted and its ring size: the header's own size
// field is in the area too, and a stray write to it alone would move every
// later access outside the area.
const struct msgbuf* adopted_buf;
int32_t adopted_bufs;

// Whether the header can still be trusted: the magic intact and, for the
// adopted area, the size it was adopted with.
bool header_trusted(const struct msgbuf* mbp) {
    return mbp != nullptr && mbp->msg_magic == MSG_MAGIC && mbp->msg_bufs > 0 &&
           (mbp != adopted_buf || mbp->msg_bufs == adopted_bufs);
}

bool buffer_trusted() { return header_trusted(msgbufp); }

// An intact header with a stray index would have the ring accessed outside
// its bounds: such an index starts again at 0.
void indices_in_ring(struct msgbuf* mbp) {
    if (!index_ok(mbp->msg_bufx, mbp->msg_bufs)) mbp->msg_bufx = 0;
    if (!index_ok(mbp->msg_bufr, mbp->msg_bufs)) mbp->msg_bufr = 0;
}

}  // namespace

void initmsgbuf(void* buf, size_t size) {
    if (buf == nullptr || size < kMinArea) return;
    auto* mbp = static_cast<struct msgbuf*>(buf);
    msgbufp = mbp;
    if (!header_ok(mbp, size)) {
        libkern::memset(buf, 0, size);
        mbp->msg_magic = MSG_MAGIC;
        mbp->msg_bufs = static_cast<int32_t>(size - MSGBUF_HDRSIZE);
    }
    adopted_buf = mbp;
    adopted_bufs = mbp->msg_bufs;
    msgbufmapped = msgbufenabled = 1;
}

void loginit(void) {
    mutex_init(&log_lock, MUTEX_DEFAULT, SPL_VM);
    selinit(&log_selp);
    cv_init(&log_cv, "klog");
    log_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, logsoftintr, nullptr);
    log_inited = true;
}

void logputchar(int c) {
#ifdef KERNEL_TEST_HOOKS
    if (prf_log_tap != nullptr) prf_log_tap(c);
#endif
    LogLock lock;
    if (!msgbufenabled) return;
    struct msgbuf* mbp = msgbufp;
    if (!header_trusted(mbp)) {
        // Overwritten: nothing it says can be trusted any more.
        msgbufenabled = 0;
        return;
    }
    const int32_t bufs = mbp->msg_bufs;
    indices_in_ring(mbp);

    mbp->msg_bufc[mbp->msg_bufx++] = static_cast<char>(c);
    if (mbp->msg_bufx >= bufs) mbp->msg_bufx = 0;
    if (mbp->msg_bufx != mbp->msg_bufr) return;
    // Full: drop the oldest line whole.
    for (int32_t n = 0; n < bufs; ++n) {
        char o = mbp->msg_bufc[mbp->msg_bufr++];
        if (mbp->msg_bufr >= bufs) mbp->msg_bufr = 0;
        if (o == '\n') break;
    }
}

bool prf_msgbuf_write_index(int* index) {
    if (!msgbufenabled || !buffer_trusted()) return false;
    *index = msgbufp->msg_bufx;
    return true;
}

bool msgbuf_position(int32_t* size, int32_t* bufx) {
    LogLock lock;
    if (!msgbufenabled || !buffer_trusted() || !index_ok(msgbufp->msg_bufx, msgbufp->msg_bufs)) return false;
    *size = msgbufp->msg_bufs;
    *bufx = msgbufp->msg_bufx;
    return true;
}

void logwakeup(void) {
    if (cold || !log_open || !log_inited) return;
    LogLock lock;
    // log_lock is held: the notes' routines must not take it again.
    selnotify(&log_selp, 0, NOTE_SUBMIT);
    if (log_async && log_sih != nullptr) softint_schedule(log_sih);
    cv_broadcast(&log_cv);
}

void logsoftintr(void*) {
    if (log_pgid != 0) fownsignal(log_pgid, kSIGIO, 0, 0, nullptr);
}

int msgbuf_readable(const struct msgbuf* mbp) {
    int n = mbp->msg_bufx - mbp->msg_bufr;
    return n < 0 ? n + mbp->msg_bufs : n;
}

int logopen(dev_t, int, int, struct lwp* l) {
    LogLock lock;
    if (log_open) return EBUSY;
    if (!buffer_trusted()) {
        // Nothing to read, ever; the device stays closed so that log
        // output keeps reaching the console and a later open can retry.
        msgbufenabled = 0;
        return ENXIO;
    }
    log_open = 1;
    log_pgid = l != nullptr && l->l_proc != nullptr ? l->l_proc->p_pid : 0;
    return 0;
}

int logclose(dev_t, int, int, struct lwp*) {
    LogLock lock;
    log_open = 0;
    log_pgid = 0;
    log_async = false;
    return 0;
}

// The log lock is let go around the copy only when it is held.
int logread_move(size_t resid, int flag, int (*move)(const char* src, size_t n, void* arg), void* arg) NO_THREAD_SAFETY_ANALYSIS {
    if (!buffer_trusted()) return ENXIO;
    struct msgbuf* mbp = msgbufp;
    LogLock lock;
    indices_in_ring(mbp);
    while (mbp->msg_bufr == mbp->msg_bufx) {
        // Cold, nobody could wake a sleeper.
        if ((flag & LOG_IO_NDELAY) != 0 || !lock.held()) return EWOULDBLOCK;
        int error = cv_wait_sig(&log_cv, &log_lock);
        if (error != 0) return error;
    }
    int error = 0;
    while (resid > 0) {
        int32_t n = mbp->msg_bufx - mbp->msg_bufr;
        if (n < 0) n = mbp->msg_bufs - mbp->msg_bufr;
        size_t len = static_cast<size_t>(n) < resid ? static_cast<size_t>(n) : resid;
        if (len == 0) break;
        const int32_t r0 = mbp->msg_bufr;
        if (lock.held()) mutex_spin_exit(&log_lock);
        error = move(&mbp->msg_bufc[r0], len, arg);
        if (lock.held()) mutex_spin_enter(&log_lock);
        if (error != 0) break;
        resid -= len;
        int32_t r = r0 + static_cast<int32_t>(len);
        if (r < 0 || r >= mbp->msg_bufs) r = 0;
        // A writer that filled the ring meanwhile has dropped lines from
        // its head and moved the read index itself.  Past what was read,
        // its index stands; adding len to it would skip unread text.
        int32_t dropped = mbp->msg_bufr - r0;
        if (dropped < 0) dropped += mbp->msg_bufs;
        if (static_cast<size_t>(dropped) < len) mbp->msg_bufr = r;
    }
    return error;
}

int logioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    switch (cmd) {
    case FIONREAD: {
        int n = 0;
        {
            LogLock lock;
            if (buffer_trusted()) n = msgbuf_readable(msgbufp);
        }
        *static_cast<int*>(data) = n;
        return 0;
    }
    case FIONBIO: return 0;
    case FIOASYNC: {
        LogLock lock;
        log_async = *static_cast<const int*>(data) != 0;
        return 0;
    }
    case TIOCSPGRP:
    case FIOSETOWN: return fsetown(&log_pgid, cmd, data);
    case TIOCGPGRP:
    case FIOGETOWN: return fgetown(log_pgid, cmd, data);
    default: return EPASSTHROUGH;
    }
}

namespace {

int move_to_uio(const char* src, size_t n, void* arg) {
    return uiomove(const_cast<char*>(src), n, static_cast<struct uio*>(arg));
}

}  // namespace

int logread(dev_t, struct uio* uio, int flag) {
    if (uio->uio_resid <= 0) return 0;
    return logread_move(static_cast<size_t>(uio->uio_resid), flag, move_to_uio, uio);
}

int logpoll(dev_t, int events, struct lwp* l) {
    const int want = events & (POLLIN | POLLRDNORM);
    if (want == 0) return 0;
    LogLock lock;
    if (buffer_trusted() && msgbufp->msg_bufr != msgbufp->msg_bufx) return want;
    selrecord(l, &log_selp);
    return 0;
}

void filt_logrdetach(struct knote* kn) {
    LogLock lock;
    (void)note_list(log_selp.sel_klist).remove_if([kn](struct knote* x) { return x == kn; });
}

// The lock is taken unless the notifier holds it, and only once it exists.
int filt_logread(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    // logwakeup notifies with log_lock held and says so in the hint.
    const bool locked = (hint & NOTE_SUBMIT) != 0;
    if (!locked && log_inited && !cold) mutex_spin_enter(&log_lock);
    int ready = 0;
    if (buffer_trusted() && msgbufp->msg_bufr != msgbufp->msg_bufx) {
        kn->kn_kevent.data = msgbuf_readable(msgbufp);
        ready = 1;
    }
    if (!locked && log_inited && !cold) mutex_spin_exit(&log_lock);
    return ready;
}

const struct filterops logread_filtops = {1, nullptr, filt_logrdetach, filt_logread};

int logkqfilter(dev_t, struct knote* kn) {
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    kn->kn_fop = &logread_filtops;
    kn->kn_hook = nullptr;
    LogLock lock;
    note_list(log_selp.sel_klist).insert_head(kn);
    return 0;
}

extern const struct cdevsw log_cdevsw = {
    .d_open = logopen,
    .d_close = logclose,
    .d_read = logread,
    .d_write = enodev,
    .d_ioctl = logioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = logpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = logkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_MPSAFE | DEVSW_OTHER,
};
