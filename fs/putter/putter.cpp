// The putter device.  Only open goes through the device switch: each open
// makes a channel and clones a file whose own operations serve it.  The
// channel list and the owner word change under pi_mtx.  Every call into
// the back end is counted on the channel, and the back end's detach waits
// for the count to drain: an unmount may free its owner the moment the
// detach returns.

#include "fs/putter/putter.h"

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

kmutex_t pi_mtx;

namespace {

using chan_list = ilist<&putter_channel::pi_entries>;
using note_list = islist<&knote::kn_selnext>;

struct putter_channel* putter_ilist GUARDED_BY(pi_mtx);

struct putterconf_slot {
    int pc_minor;
    putter_config_fn pc_config;  // null: a free slot
};
putterconf_slot putterconf[PUTTER_CONFSIZE] GUARDED_BY(pi_mtx);

constexpr int POLL_READBITS = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr int POLL_WRITEBITS = POLLOUT | POLLWRNORM | POLLWRBAND;

bool owner_live(const void* owner) { return owner != PUTTER_UNBOUND && owner != PUTTER_GONE; }

// Whether this kind of call without a back end is to be noted now.
bool note_once(struct putter_channel* pi, uint8_t kind) {
    if (pi->pi_noted & kind) return false;
    pi->pi_noted |= kind;
    return true;
}

void* owner_of(struct putter_channel* pi) {
    void* const owner = *static_cast<void* volatile*>(&pi->pi_private);
    membar_consumer();
    return owner;
}

// The channel's owner, held for a call into the back end; null when it is
// unbound or gone, and then nothing is held.
class owner_call {
public:
    explicit owner_call(struct putter_channel* pi) : pi_(pi) {
        mutex_guard g(&pi_mtx);
        if (owner_live(pi->pi_private)) {
            owner_ = pi->pi_private;
            pi->pi_calls++;
        }
    }
    ~owner_call() { release(); }
    owner_call(const owner_call&) = delete;
    owner_call& operator=(const owner_call&) = delete;
    void* get() const { return owner_; }
    void release() {
        if (owner_ == nullptr) return;
        owner_ = nullptr;
        mutex_guard g(&pi_mtx);
        if (--pi_->pi_calls == 0) cv_broadcast(&pi_->pi_callcv);
    }

private:
    struct putter_channel* pi_;
    void* owner_ = nullptr;
};

// The lowest index no live channel has; the channel goes in at its sorted
// place.
void putter_insert(struct putter_channel* pi) REQUIRES(pi_mtx) {
    chan_list list(putter_ilist);
    int idx = 0;
    struct putter_channel* last = nullptr;
    for (struct putter_channel* it : list) {
        if (it->pi_idx > idx) {
            pi->pi_idx = idx;
            chan_list::insert_before(it, pi);
            return;
        }
        idx = it->pi_idx + 1;
        last = it;
    }
    pi->pi_idx = idx;
    if (last == nullptr)
        list.insert_head(pi);
    else
        chan_list::insert_after(last, pi);
}

// Frees a channel that is on no list and whose select record is gone.
void putter_free(struct putter_channel* pi) {
    cv_destroy(&pi->pi_callcv);
    cv_destroy(&pi->pi_readcv);
    kmem_free(pi, sizeof *pi);
}

// Undoes an open that did not produce a channel file.
void putter_unopen(struct putter_channel* pi) {
    {
        mutex_guard g(&pi_mtx);
        chan_list::remove(pi);
        pi->pi_private = PUTTER_GONE;
    }
    seldestroy(&pi->pi_sel);
    putter_free(pi);
}

// The configure routine of a registered minor: ENXIO when none is.
int putter_configure(int minor, int fd, int flags, int fmt) {
    putter_config_fn fn = nullptr;
    {
        mutex_guard g(&pi_mtx);
        for (const putterconf_slot& s : putterconf)
            if (s.pc_config != nullptr && s.pc_minor == minor) {
                fn = s.pc_config;
                break;
            }
    }
    return fn == nullptr ? ENXIO : fn(fd, flags, fmt);
}

// One reader at a time: the frame in progress is the channel's, not the
// reader's.  0, or the error of an interrupted wait.
int putter_read_enter(struct putter_channel* pi) {
    mutex_guard g(&pi_mtx);
    while (pi->pi_reading) {
        const int error = cv_wait_sig(&pi->pi_readcv, &pi_mtx);
        if (error != 0) return error;
    }
    pi->pi_reading = true;
    return 0;
}

void putter_read_exit(struct putter_channel* pi) {
    mutex_guard g(&pi_mtx);
    pi->pi_reading = false;
    cv_signal(&pi->pi_readcv);
}

int putter_read_frame(struct putter_channel* pi, void* owner, struct file* fp, struct uio* uio) {
    if (pi->pi_curput == nullptr) {
        const int nonblock = (fp->f_flag & FNONBLOCK) != 0;
        const int error = pi->pi_pop->pop_getout(owner, uio->uio_resid, nonblock, &pi->pi_curput, &pi->pi_curres,
                                                 &pi->pi_curopaq);
        if (error != 0) {
            pi->pi_curput = nullptr;
            return error;
        }
    }
    const size_t want = uio->uio_resid < pi->pi_curres ? uio->uio_resid : pi->pi_curres;
    const size_t before = uio->uio_resid;
    const int error = uiomove(pi->pi_curput, want, uio);
    const size_t moved = before - uio->uio_resid;
    pi->pi_curput += moved;
    pi->pi_curres -= moved;
    if (pi->pi_curres == 0) {
        pi->pi_pop->pop_releaseout(owner, pi->pi_curopaq, error);
        pi->pi_curput = nullptr;
        pi->pi_curopaq = nullptr;
    }
    return error;
}

int putter_fop_read(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    auto* const pi = static_cast<struct putter_channel*>(fp->f_data);
    getnanotime(&pi->pi_atime);
    if (!owner_live(owner_of(pi))) {
        if (note_once(pi, PUTTER_NOTED_READ)) kern::printf("putter_fop_read: private %d not inited\n", pi->pi_idx);
        return ENOENT;
    }
    int error = putter_read_enter(pi);
    if (error != 0) return error;
    {
        // The back end may have let go while this reader waited its turn.
        owner_call call(pi);
        error = call.get() == nullptr ? ENOENT : putter_read_frame(pi, call.get(), fp, uio);
    }
    putter_read_exit(pi);
    return error;
}

// One frame per call; whatever follows it in the caller's buffer is left
// unwritten.  The buffer's header carries the length actually copied, so
// the back end never trusts the high word the device ignores.
int putter_fop_write(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    auto* const pi = static_cast<struct putter_channel*>(fp->f_data);
    getnanotime(&pi->pi_mtime);
    if (!owner_live(owner_of(pi))) {
        if (note_once(pi, PUTTER_NOTED_WRITE)) kern::printf("putter_fop_write: putter %d not inited\n", pi->pi_idx);
        return ENOENT;
    }
    struct putter_framehdr pth;
    int error = uiomove(&pth, sizeof pth, uio);
    if (error != 0) return error;
    const uint32_t len = static_cast<uint32_t>(pth.pth_framelen);
    if (len - static_cast<uint32_t>(sizeof pth) > uio->uio_resid) return EINVAL;
    if (len > PUTTER_MAXFRAME) return EINVAL;
    pth.pth_framelen = len;
    auto* const buf = static_cast<uint8_t*>(kmem_alloc(len, KM_SLEEPOK));
    memcpy(buf, &pth, sizeof pth);
    error = uiomove(buf + sizeof pth, len - sizeof pth, uio);
    if (error == 0) {
        owner_call call(pi);
        if (call.get() != nullptr)
            (void)pi->pi_pop->pop_dispatch(call.get(), reinterpret_cast<struct putter_framehdr*>(buf));
        else
            error = ENOENT;
    }
    kmem_free(buf, len);
    return error;
}

int putter_fop_ioctl(struct file*, unsigned long cmd, void*) {
    // The non-blocking state lives in the file's flags.
    return cmd == FIONBIO ? 0 : EINVAL;
}

// A channel without a back end can never become readable: it reports an
// error.
int putter_fop_poll(struct file* fp, int events) {
    auto* const pi = static_cast<struct putter_channel*>(fp->f_data);
    owner_call call(pi);
    if (call.get() == nullptr) {
        if (note_once(pi, PUTTER_NOTED_POLL)) kern::printf("putter_fop_poll: private %d not inited\n", pi->pi_idx);
        return POLLERR;
    }
    int revents = events & POLL_WRITEBITS;
    if ((events & POLL_READBITS) == 0) return revents;
    if (pi->pi_pop->pop_waitcount(call.get()) != 0)
        revents |= POLL_READBITS;
    else
        selrecord(curlwp, &pi->pi_sel);
    return revents;
}

int putter_fop_stat(struct file* fp, struct stat* st) {
    const auto* const pi = static_cast<const struct putter_channel*>(fp->f_data);
    memset(st, 0, sizeof *st);
    const int major = cdevsw_lookup_major(&putter_cdevsw);
    const dev_t dev = devsw_dev(static_cast<uint32_t>(major), static_cast<uint32_t>(pi->pi_idx));
    st->st_dev = dev;
    st->st_rdev = dev;
    st->st_mode = 0x2000;  // a character device, no permission bits
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    st->st_atimespec = pi->pi_atime;
    st->st_mtimespec = pi->pi_mtime;
    st->st_ctimespec = pi->pi_btime;
    st->st_birthtimespec = pi->pi_btime;
    return 0;
}

// A channel never bound leaves the list at its close.
void putter_close_unbound(struct putter_channel* pi) {
    {
        mutex_guard g(&pi_mtx);
        if (pi->pi_private != PUTTER_UNBOUND) return;
        chan_list::remove(pi);
        pi->pi_private = PUTTER_GONE;
    }
    seldestroy(&pi->pi_sel);
}

void set_closer(struct putter_channel* pi, struct lwp* l) {
    mutex_guard g(&pi_mtx);
    pi->pi_closer = l;
}

// One round of the close with the back end held: true when the back end
// asks for another.
bool putter_close_round(struct putter_channel* pi) {
    owner_call call(pi);
    void* const owner = call.get();
    if (owner == nullptr) return false;
    if (pi->pi_curput != nullptr) {
        pi->pi_pop->pop_releaseout(owner, pi->pi_curopaq, ENXIO);
        pi->pi_curput = nullptr;
        pi->pi_curopaq = nullptr;
    }
    set_closer(pi, curlwp);
    const int rv = pi->pi_pop->pop_close(owner);
    set_closer(pi, nullptr);
    if (rv == PUTTER_CLOSE_RESTART) return true;
    call.release();
    // The memory goes now: a back end that did not let go of the channel
    // is detached here rather than left on the list.
    putter_detach(pi);
    return false;
}

int putter_fop_close(struct file* fp) {
    auto* const pi = static_cast<struct putter_channel*>(fp->f_data);
    putter_close_unbound(pi);
    while (putter_close_round(pi)) {
    }
    {
        // A detach of the back end's own may still be at work on it.
        mutex_guard g(&pi_mtx);
        while (pi->pi_detaching) cv_wait(&pi->pi_callcv, &pi_mtx);
    }
    fp->f_data = nullptr;
    putter_free(pi);
    return 0;
}

// From putter_notify the list's lock is held (NOTE_SUBMIT) and a frame
// has just been queued: ready, without asking the back end, whose lock
// may not be taken under pi_mtx (unmount detaches holding it).  The
// queue scan asks again, unlocked, before it reports the event.
int filt_putter_submit(struct knote* kn, struct putter_channel* pi) REQUIRES(pi_mtx) {
    if (!owner_live(pi->pi_private)) return 0;
    if (kn->kn_kevent.data == 0) kn->kn_kevent.data = 1;
    return 1;
}

int filt_putter(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    auto* const pi = static_cast<struct putter_channel*>(kn->kn_hook);
    // The lock is held or not by the caller's kind (NOTE_SUBMIT), which
    // the analysis cannot follow.
    if (hint & NOTE_SUBMIT) return filt_putter_submit(kn, pi);
    owner_call call(pi);
    if (call.get() == nullptr) return 0;
    kn->kn_kevent.data = static_cast<int64_t>(pi->pi_pop->pop_waitcount(call.get()));
    return kn->kn_kevent.data != 0;
}

void filt_putterdetach(struct knote* kn) {
    auto* const pi = static_cast<struct putter_channel*>(kn->kn_hook);
    mutex_guard g(&pi_mtx);
    (void)note_list(pi->pi_sel.sel_klist).remove_if([kn](struct knote* x) { return x == kn; });
}

const struct filterops putter_filtops = {1, nullptr, filt_putterdetach, filt_putter};

int putter_fop_kqfilter(struct file* fp, struct knote* kn) {
    auto* const pi = static_cast<struct putter_channel*>(fp->f_data);
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ: {
        kn->kn_fop = &putter_filtops;
        kn->kn_hook = pi;
        mutex_guard g(&pi_mtx);
        note_list(pi->pi_sel.sel_klist).insert_head(kn);
        return 0;
    }
    case EVFILT_WRITE:
        kn->kn_fop = &seltrue_filtops;
        return 0;
    default:
        return EINVAL;
    }
}

const struct fileops putter_fileops = {
    .fo_read = putter_fop_read,
    .fo_write = putter_fop_write,
    .fo_ioctl = putter_fop_ioctl,
    .fo_fcntl = fnullop_fcntl,
    .fo_poll = putter_fop_poll,
    .fo_stat = putter_fop_stat,
    .fo_close = putter_fop_close,
    .fo_kqfilter = putter_fop_kqfilter,
    .fo_restart = fnullop_restart,
    .fo_mmap = nullptr,
};

// The module cannot be unloaded.
int putter_modcmd(modcmd_t cmd, void*) { return cmd == MODULE_CMD_INIT ? 0 : ENOTTY; }

}  // namespace

extern "C" {

const struct cdevsw putter_cdevsw = {
    .d_open = puttercdopen,
    .d_close = puttercdclose,
    .d_read = enodev,
    .d_write = enodev,
    .d_ioctl = enodev,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

void putterattach(int) { mutex_init(&pi_mtx, MUTEX_DEFAULT, SPL_NONE); }

int puttercdopen(dev_t dev, int flags, int fmt, struct lwp* l) {
    auto* const pi = static_cast<struct putter_channel*>(kmem_zalloc(sizeof(struct putter_channel), KM_SLEEPOK));
    pi->pi_pid = l->l_proc->p_pid;
    pi->pi_fd = -1;
    getnanotime(&pi->pi_btime);
    pi->pi_atime = pi->pi_btime;
    pi->pi_mtime = pi->pi_btime;
    selinit(&pi->pi_sel);
    cv_init(&pi->pi_readcv, "putread");
    cv_init(&pi->pi_callcv, "putcall");
    {
        mutex_guard g(&pi_mtx);
        pi->pi_private = PUTTER_UNBOUND;
        putter_insert(pi);
    }
    struct file* fp;
    int fd;
    int error = fd_allocfile(&fp, &fd);
    if (error != 0) {
        putter_unopen(pi);
        return error;
    }
    const int minor = static_cast<int>(devsw_minor(dev));
    if (minor != PUTTER_MINOR_WILDCARD && minor != PUTTER_MINOR_COMPAT) {
        error = putter_configure(minor, fd, flags, fmt);
        if (error != 0) {
            fd_abort(l->l_proc, fp, static_cast<unsigned>(fd));
            putter_unopen(pi);
            return error;
        }
    }
    return fd_clone(fp, static_cast<unsigned>(fd), FREAD | FWRITE, &putter_fileops, pi);
}

int puttercdclose(dev_t, int, int, struct lwp*) { panic("puttercdclose impossible\n"); }

struct putter_channel* putter_attach(int32_t pid, int fd, void* owner, const struct putter_backend_ops* ops) {
    mutex_guard g(&pi_mtx);
    for (struct putter_channel* pi : chan_list(putter_ilist)) {
        if (pi->pi_pid != pid || pi->pi_private != PUTTER_UNBOUND) continue;
        pi->pi_fd = fd;
        pi->pi_pop = ops;
        // The operations are in place before an unlocked reader sees the owner.
        membar_producer();
        pi->pi_private = owner;
        return pi;
    }
    return nullptr;
}

void putter_detach(struct putter_channel* pi) {
    void* owner;
    void* held;
    {
        mutex_guard g(&pi_mtx);
        owner = pi->pi_private;
        if (!owner_live(owner)) {
            // Detached already: by the time this returns, completely.
            while (pi->pi_detaching) cv_wait(&pi->pi_callcv, &pi_mtx);
            return;
        }
        chan_list::remove(pi);
        pi->pi_private = PUTTER_GONE;
        pi->pi_detaching = true;
        // A close's own call, when the back end detaches from within it,
        // is the one that may stay.
        const unsigned own = pi->pi_closer == curlwp ? 1u : 0u;
        while (pi->pi_calls > own) cv_wait(&pi->pi_callcv, &pi_mtx);
        held = pi->pi_curput != nullptr ? pi->pi_curopaq : nullptr;
        pi->pi_curput = nullptr;
        pi->pi_curres = 0;
        pi->pi_curopaq = nullptr;
    }
    // No reader is inside now; a frame one left half read goes back, as
    // no one will ever read the rest.
    if (held != nullptr) pi->pi_pop->pop_releaseout(owner, held, ENXIO);
    seldestroy(&pi->pi_sel);
    mutex_guard g(&pi_mtx);
    pi->pi_detaching = false;
    cv_broadcast(&pi->pi_callcv);
}

// The note list is walked under its lock, so that a filter detaching
// meanwhile cannot cut it.
void putter_notify(struct putter_channel* pi) {
    mutex_guard g(&pi_mtx);
    selnotify(&pi->pi_sel, 0, NOTE_SUBMIT);
}

int putter_register(putter_config_fn fn, int minor) {
    mutex_guard g(&pi_mtx);
    for (putterconf_slot& s : putterconf) {
        if (s.pc_config != nullptr) continue;
        s.pc_minor = minor;
        s.pc_config = fn;
        return 0;
    }
    return EBUSY;
}

}  // extern "C"

extern const modinfo_t modinfo_putter = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, putter_modcmd, "putter", nullptr};
