// Anonymous pipes: creation, the data path over the read end's ring
// buffer, readiness, event filters, ioctls, stat, close and restart, the
// two object caches and kern.pipe.
//
// Both ends share one mutex.  Readers and writers of a buffer serialise on
// the read end's I/O lock flag so that data can be copied with the mutex
// released; pp_busy keeps a closing end until they have left.

#include "sys/pipe.h"

#include <machine/param.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/siginfo.h"
#include "sys/signal.h"
#include "sys/stat.h"
#include "sys/syscallargs_descrip.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

extern "C" {
int maxpipekva = 8 * 1024 * 1024;
int limitpipekva = 16 * 1024 * 1024;
int maxbigpipes = 32;
int nbigpipe;
int amountpipekva;
}

namespace {

// The data path's small steps, inlined: they run several times per call.
#define PIPE_INLINE inline __attribute__((always_inline))

constexpr int kCtlKern = 1;
constexpr uint32_t kPipeFlags = O_CLOEXEC | O_NONBLOCK | O_NOSIGPIPE;
static_assert(O_NONBLOCK == FNONBLOCK && O_NOSIGPIPE == FILE_NOSIGPIPE);

pool_cache_t piperd_cache;
pool_cache_t pipewr_cache;
// nbigpipe and amountpipekva: pipes of different pairs change them.
kmutex_t pipe_kva_lock;

// The SIGIO codes and the poll bands they stand for.
enum pipe_event : int { PE_INPUT = POLL_IN, PE_OUTPUT = POLL_OUT, PE_ERROR = 4, PE_HANGUP = POLL_HUP };

constexpr int band_of(int code) {
    switch (code) {
    case PE_INPUT:
        return POLLIN | POLLRDNORM;
    case PE_OUTPUT:
        return POLLOUT;
    case PE_ERROR:
        return POLLERR;
    case PE_HANGUP:
        return POLLHUP;
    default:
        return 0;
    }
}
static_assert(band_of(PE_INPUT) == 0x41 && band_of(PE_OUTPUT) == 0x4 && band_of(PE_HANGUP) == 0x10);

void kva_add(int delta) {
    mutex_enter(&pipe_kva_lock);
    amountpipekva += delta;
    mutex_exit(&pipe_kva_lock);
}

char* buffer_alloc(size_t size, bool wait) {
    const vaddr_t va =
        uvm_km_alloc(kernel_map, size, 0, UVM_KMF_PAGEABLE | (wait ? UVM_KMF_WAITVA : UVM_KMF_NOWAIT));
    if (va == 0) return nullptr;
    kva_add(static_cast<int>(size));
    return reinterpret_cast<char*>(va);
}

void buffer_free(char* base, size_t size) {
    uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(base), size, UVM_KMF_PAGEABLE);
    kva_add(-static_cast<int>(size));
}

// A big buffer is counted before it is allocated, so that pipes racing
// for the last one cannot both pass the limit.
bool big_reserve() {
    mutex_enter(&pipe_kva_lock);
    const bool ok = nbigpipe < maxbigpipes;
    if (ok) nbigpipe++;
    mutex_exit(&pipe_kva_lock);
    return ok;
}

void big_unreserve() {
    mutex_enter(&pipe_kva_lock);
    nbigpipe--;
    mutex_exit(&pipe_kva_lock);
}

// Drops the installed buffer; the spare stays with the object for its
// next use.
void pipe_free_kmem(struct pipe* p) {
    struct pipebuf* const b = &p->pp_buf;
    if (b->pb_base != nullptr) {
        if (b->pb_size > PIPE_NORMAL_SIZE) big_unreserve();
        if (b->pb_base != p->pp_spare_buffer) buffer_free(b->pb_base, b->pb_size);
    }
    *b = pipebuf{};
}

int pipe_ctor(void* arg, void* obj, int flags) {
    auto* p = static_cast<struct pipe*>(obj);
    memset(p, 0, sizeof *p);
    // A read end without its buffer is still usable: pipe_create fetches
    // one when it takes the object.
    if (arg != nullptr) p->pp_spare_buffer = buffer_alloc(PIPE_NORMAL_SIZE, (flags & PR_SLEEPOK) != 0);
    cv_init(&p->pp_readcv, "pipe_rd");
    cv_init(&p->pp_writecv, "pipe_wr");
    cv_init(&p->pp_draincv, "pipe_drn");
    cv_init(&p->pp_lockcv, "pipe_lk");
    selinit(&p->pp_selinfo);
    p->pp_state = PIPE_ST_SIGNALR;
    return 0;
}

void pipe_dtor(void*, void* obj) {
    auto* p = static_cast<struct pipe*>(obj);
    cv_destroy(&p->pp_readcv);
    cv_destroy(&p->pp_writecv);
    cv_destroy(&p->pp_draincv);
    cv_destroy(&p->pp_lockcv);
    seldestroy(&p->pp_selinfo);
    if (p->pp_spare_buffer != nullptr) buffer_free(p->pp_spare_buffer, PIPE_NORMAL_SIZE);
}

// Objects go back by what they carry, so "piperd" hands out buffers.
void pipe_release(struct pipe* p) { pool_cache_put(p->pp_spare_buffer != nullptr ? piperd_cache : pipewr_cache, p); }

int pipe_create(bool reader, struct pipe** pp) {
    *pp = nullptr;
    auto* p = static_cast<struct pipe*>(pool_cache_get(reader ? piperd_cache : pipewr_cache, PR_SLEEPOK));
    if (p == nullptr) return ENOMEM;
    getnanotime(&p->pp_btime);
    p->pp_atime = p->pp_mtime = p->pp_btime;
    p->pp_lock = nullptr;
    p->pp_peer = nullptr;
    p->pp_buf = pipebuf{};
    if (reader) {
        if (p->pp_spare_buffer == nullptr) p->pp_spare_buffer = buffer_alloc(PIPE_NORMAL_SIZE, true);
        if (p->pp_spare_buffer == nullptr) {
            pipe_release(p);
            return ENOMEM;
        }
        p->pp_buf.pb_size = PIPE_NORMAL_SIZE;
        p->pp_buf.pb_base = p->pp_spare_buffer;
    }
    *pp = p;
    return 0;
}

// The I/O lock flag, taken and dropped with the pipe mutex held.
int pipelock_wait(struct pipe* p, bool intr) {
    while ((p->pp_state & PIPE_ST_LOCKED) != 0) {
        p->pp_state |= PIPE_ST_LOCKWANT;
        if (intr) {
            if (const int error = cv_wait_sig(&p->pp_lockcv, p->pp_lock); error != 0) return error;
        } else {
            cv_wait(&p->pp_lockcv, p->pp_lock);
        }
    }
    p->pp_state |= PIPE_ST_LOCKED;
    return 0;
}

PIPE_INLINE int pipelock(struct pipe* p, bool intr) {
    if (__predict_false((p->pp_state & PIPE_ST_LOCKED) != 0)) return pipelock_wait(p, intr);
    p->pp_state |= PIPE_ST_LOCKED;
    return 0;
}

PIPE_INLINE void pipeunlock(struct pipe* p) {
    KASSERT((p->pp_state & PIPE_ST_LOCKED) != 0);
    const bool wanted = (p->pp_state & PIPE_ST_LOCKWANT) != 0;
    p->pp_state &= ~(PIPE_ST_LOCKED | PIPE_ST_LOCKWANT);
    if (__predict_false(wanted)) cv_broadcast(&p->pp_lockcv);
}

PIPE_INLINE void pipeselwakeup(struct pipe* p, struct pipe* target, int code) {
    const int band = band_of(code);
    // Every read and write tells the other side; mostly nobody listens.
    if (sel_listening(&p->pp_selinfo)) selnotify(&p->pp_selinfo, band, NOTE_SUBMIT);
    if (__predict_false(target != nullptr && (target->pp_state & PIPE_ST_ASYNC) != 0))
        fownsignal(target->pp_owner, SIGIO, code, band, target);
}

// A caller leaves an end's data path; the last one lets a closer go on.
// A closer marks its end before it waits, under the same mutex, so an
// unmarked end has nobody to wake.
PIPE_INLINE void unbusy(struct pipe* p) {
    KASSERT(p->pp_busy > 0);
    if (--p->pp_busy == 0) {
        p->pp_state &= ~PIPE_ST_RESTART;
        if (__predict_false((p->pp_state & PIPE_ST_EOF) != 0)) cv_broadcast(&p->pp_draincv);
    }
}

// The closing wake-ups of every read and write: a sleeper marks the end
// before it waits, under the mutex, so an unmarked end has none to wake.
// Other wake-ups stay unconditional; a mark they leave costs one spare
// broadcast later.
PIPE_INLINE void wake_waiters(struct pipe* p, uint32_t want, kcondvar_t* cv) {
    if (__predict_false((p->pp_state & want) != 0)) {
        p->pp_state &= ~want;
        cv_broadcast(cv);
    }
}

PIPE_INLINE struct pipe* end_of(struct file* fp) { return static_cast<struct pipe*>(fp->f_object); }

PIPE_INLINE size_t space_of(const struct pipe* p) { return p->pp_buf.pb_size - p->pp_buf.pb_count; }

// Blocked callers test the restart flag as it is now rather than as an
// earlier sleep left it: a close that restarts while the caller is copying
// or waiting for the I/O lock must still end the caller's next sleep.

int pipe_read(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    struct pipe* const r = end_of(fp);
    struct pipebuf* const b = &r->pp_buf;
    mutex_enter(r->pp_lock);
    const size_t ocnt = b->pb_count;
    r->pp_busy++;
    size_t nread = 0;
    int error = pipelock(r, true);
    bool locked = error == 0;
    while (locked) {
        while (uio->uio_resid > 0 && b->pb_count > 0) {
            size_t n = b->pb_size - b->pb_out;
            if (n > b->pb_count) n = b->pb_count;
            if (n > static_cast<size_t>(uio->uio_resid)) n = static_cast<size_t>(uio->uio_resid);
            const size_t before = static_cast<size_t>(uio->uio_resid);
            mutex_exit(r->pp_lock);
            error = uiomove(b->pb_base + b->pb_out, n, uio);
            mutex_enter(r->pp_lock);
            // What reached the caller is gone from the pipe, fault or not.
            const size_t moved = before - static_cast<size_t>(uio->uio_resid);
            b->pb_out += moved;
            if (b->pb_out == b->pb_size) b->pb_out = 0;
            b->pb_count -= moved;
            nread += moved;
            if (b->pb_count == 0) b->pb_in = b->pb_out = 0;
            if (error != 0) break;
        }
        if (error != 0 || uio->uio_resid == 0 || nread > 0) break;
        if ((r->pp_state & PIPE_ST_EOF) != 0) break;
        if ((fp->f_flag & FNONBLOCK) != 0) {
            error = EAGAIN;
            break;
        }
        pipeunlock(r);
        locked = false;
        pipeselwakeup(r, r->pp_peer, PE_OUTPUT);
        cv_broadcast(&r->pp_writecv);
        if ((r->pp_state & PIPE_ST_RESTART) != 0) {
            error = ERESTART;
            break;
        }
        r->pp_state |= PIPE_ST_RDWANT;
        if ((error = cv_wait_sig(&r->pp_readcv, r->pp_lock)) != 0) break;
        if ((error = pipelock(r, true)) != 0) break;
        locked = true;
    }
    if (locked) {
        if (error == 0) getnanotime(&r->pp_atime);
        pipeunlock(r);
    }
    unbusy(r);
    if (b->pb_count <= PIPE_WAKE_WRITERS) wake_waiters(r, PIPE_ST_WRWANT, &r->pp_writecv);
    if (space_of(r) >= PIPE_BUF && (b->pb_count != ocnt || (r->pp_state & PIPE_ST_SIGNALR) != 0)) {
        pipeselwakeup(r, r->pp_peer, PE_OUTPUT);
        r->pp_state &= ~PIPE_ST_SIGNALR;
    }
    mutex_exit(r->pp_lock);
    return error;
}

// The write end's own pp_busy counts its writers too, so that a restart of
// the write end is seen by them and cleared when they have left.
int pipe_write(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    struct pipe* const wp = end_of(fp);
    mutex_enter(wp->pp_lock);
    struct pipe* const w = wp->pp_peer;  // the read end, holder of the buffer; one lock for both
    if (w == nullptr || (w->pp_state & PIPE_ST_EOF) != 0) {
        mutex_exit(wp->pp_lock);
        return EPIPE;
    }
    struct pipebuf* const b = &w->pp_buf;
    w->pp_busy++;
    wp->pp_busy++;
    int error = pipelock(w, true);
    const bool locked = error == 0;

    if (locked && static_cast<size_t>(uio->uio_resid) > PIPE_NORMAL_SIZE && b->pb_size <= PIPE_NORMAL_SIZE &&
        b->pb_count == 0 && big_reserve()) {
        // The I/O lock keeps readers off the buffer meanwhile.
        mutex_exit(wp->pp_lock);
        char* const big = buffer_alloc(PIPE_BIG_SIZE, false);
        mutex_enter(wp->pp_lock);
        if (big != nullptr) {
            pipe_free_kmem(w);
            b->pb_base = big;
            b->pb_size = PIPE_BIG_SIZE;
        } else {
            big_unreserve();
        }
    }

    while (locked && error == 0 && uio->uio_resid > 0) {
        if ((w->pp_state & PIPE_ST_EOF) != 0) {
            error = EPIPE;
            break;
        }
        const size_t remaining = static_cast<size_t>(uio->uio_resid);
        const size_t space = space_of(w);
        if (space < remaining && (remaining <= PIPE_BUF || space == 0)) {
            cv_broadcast(&w->pp_readcv);
            if ((fp->f_flag & FNONBLOCK) != 0) {
                error = EAGAIN;
                break;
            }
            if (b->pb_count > 0) pipeselwakeup(w, w, PE_INPUT);
            if (((w->pp_state | wp->pp_state) & PIPE_ST_RESTART) != 0) {
                error = ERESTART;
                break;
            }
            pipeunlock(w);
            w->pp_state |= PIPE_ST_WRWANT;
            error = cv_wait_sig(&w->pp_writecv, wp->pp_lock);
            (void)pipelock(w, false);
            if (error == 0 && (w->pp_state & PIPE_ST_EOF) != 0) error = EPIPE;
            continue;
        }
        // One piece up to the end of the buffer and the rest from its
        // start, so a write never leaves a gap.
        const size_t n = space < remaining ? space : remaining;
        size_t first = b->pb_size - b->pb_in;
        if (first > n) first = n;
        mutex_exit(wp->pp_lock);
        error = uiomove(b->pb_base + b->pb_in, first, uio);
        if (error == 0 && n > first) error = uiomove(b->pb_base, n - first, uio);
        mutex_enter(wp->pp_lock);
        // Count what was taken from the caller even when a fault cut the
        // copy short, so the stream and the caller's residual agree.
        const size_t moved = remaining - static_cast<size_t>(uio->uio_resid);
        b->pb_in += moved;  // less than two sizes: no division on this CPU
        if (b->pb_in >= b->pb_size) b->pb_in -= b->pb_size;
        b->pb_count += moved;
    }

    unbusy(w);
    unbusy(wp);
    if (b->pb_count > 0) wake_waiters(w, PIPE_ST_RDWANT, &w->pp_readcv);
    if (error == EPIPE && uio->uio_resid == 0 && b->pb_count == 0) error = 0;
    if (error == 0) getnanotime(&w->pp_mtime);
    if (b->pb_count > 0) pipeselwakeup(w, w, PE_INPUT);
    if (locked) {
        w->pp_state |= PIPE_ST_SIGNALR;
        pipeunlock(w);
    }
    mutex_exit(wp->pp_lock);
    return error;
}

int pipe_ioctl(struct file* fp, unsigned long com, void* data) {
    struct pipe* const p = end_of(fp);
    switch (com) {
    case FIO_SETNBIO:
        return 0;
    case FIO_SETASYNC:
        mutex_enter(p->pp_lock);
        if (*static_cast<int*>(data) != 0)
            p->pp_state |= PIPE_ST_ASYNC;
        else
            p->pp_state &= ~PIPE_ST_ASYNC;
        mutex_exit(p->pp_lock);
        return 0;
    case FIO_NREAD:
    case FIO_NWRITE:
    case FIO_NSPACE: {
        mutex_enter(p->pp_lock);
        const struct pipe* const peer = p->pp_peer;
        size_t v = 0;
        if (com == FIO_NREAD)
            v = p->pp_buf.pb_count;
        else if (peer != nullptr)  // without a peer nothing is pending and nothing fits
            v = com == FIO_NWRITE ? peer->pp_buf.pb_count : space_of(peer);
        mutex_exit(p->pp_lock);
        *static_cast<int*>(data) = static_cast<int>(v);
        return 0;
    }
    case FIO_SETOWNER:
    case FOWN_TIOCSPGRP: {
        int owner = 0;
        const int error = fsetown(&owner, com, data);
        if (error == 0) {
            mutex_enter(p->pp_lock);
            p->pp_owner = owner;
            mutex_exit(p->pp_lock);
        }
        return error;
    }
    case FIO_GETOWNER:
    case FOWN_TIOCGPGRP:
        return fgetown(p->pp_owner, com, data);
    default:
        return EPASSTHROUGH;
    }
}

int pipe_poll(struct file* fp, int events) {
    struct pipe* const r = end_of(fp);
    mutex_enter(r->pp_lock);
    struct pipe* const w = r->pp_peer;
    int revents = 0;
    const bool eof = w == nullptr || ((r->pp_state | w->pp_state) & PIPE_ST_EOF) != 0;
    if ((events & (POLLIN | POLLRDNORM)) != 0 && (r->pp_buf.pb_count > 0 || (r->pp_state & PIPE_ST_EOF) != 0))
        revents |= events & (POLLIN | POLLRDNORM);
    if ((events & (POLLOUT | POLLWRNORM)) != 0 &&
        (w == nullptr || (w->pp_state & PIPE_ST_EOF) != 0 || space_of(w) >= PIPE_BUF))
        revents |= events & (POLLOUT | POLLWRNORM);
    if (eof) revents |= POLLHUP;
    if (revents == 0 && !eof) {
        if ((events & (POLLIN | POLLRDNORM)) != 0) selrecord(curlwp, &r->pp_selinfo);
        if ((events & (POLLOUT | POLLWRNORM)) != 0) selrecord(curlwp, &w->pp_selinfo);
    }
    mutex_exit(r->pp_lock);
    return revents;
}

int pipe_stat(struct file* fp, struct stat* st) {
    struct pipe* const p = end_of(fp);
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    mutex_enter(p->pp_lock);
    // Reads and writes are stamped on the end that holds the buffer; a
    // write end shows its peer's.
    const struct pipe* const data = p->pp_buf.pb_size == 0 && p->pp_peer != nullptr ? p->pp_peer : p;
    st->st_blksize = static_cast<uint32_t>(data->pp_buf.pb_size != 0 ? data->pp_buf.pb_size : PIPE_NORMAL_SIZE);
    st->st_size = static_cast<int64_t>(p->pp_buf.pb_count);
    st->st_blocks = p->pp_buf.pb_count > 0 ? 1 : 0;
    st->st_atimespec = data->pp_atime;
    st->st_mtimespec = data->pp_mtime;
    st->st_ctimespec = p->pp_btime;
    st->st_birthtimespec = p->pp_btime;
    mutex_exit(p->pp_lock);
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    return 0;
}

using note_list = islist<&knote::kn_selnext>;

void klist_remove(struct klist* list, struct knote* kn) {
    (void)note_list(*list).remove_if([kn](struct knote* x) { return x == kn; });
}

void pipeclose(struct pipe* p) {
    if (p == nullptr) return;
    kmutex_t* const lock = p->pp_lock;
    if (lock != nullptr) {
        mutex_enter(lock);
        // End of file is set before the notes are told, so that a write
        // filter of the peer's, linked here, sees it.
        p->pp_state |= PIPE_ST_EOF;
        pipeselwakeup(p, p, PE_HANGUP);
        while (p->pp_busy != 0) {
            cv_broadcast(&p->pp_writecv);
            if (p->pp_peer != nullptr) cv_broadcast(&p->pp_peer->pp_writecv);
            cv_wait(&p->pp_draincv, lock);
        }
        if (struct pipe* const peer = p->pp_peer; peer != nullptr) {
            peer->pp_state |= PIPE_ST_EOF;
            pipeselwakeup(peer, peer, PE_HANGUP);
            cv_broadcast(&peer->pp_readcv);
            peer->pp_peer = nullptr;
        }
        // Only the peer's write notes can be left here, and their detach
        // no longer finds this end.
        note_list(p->pp_selinfo.sel_klist).init();
        mutex_exit(lock);
        (void)mutex_obj_free(lock);
    }
    seldestroy(&p->pp_selinfo);
    selinit(&p->pp_selinfo);
    p->pp_lock = nullptr;
    p->pp_peer = nullptr;
    p->pp_owner = 0;
    p->pp_state = PIPE_ST_SIGNALR;
    pipe_free_kmem(p);
    pipe_release(p);
}

int pipe_close(struct file* fp) {
    struct pipe* const p = end_of(fp);
    fp->f_object = nullptr;
    pipeclose(p);
    return 0;
}

// Nobody in the data path means nothing to end, and no flag to leave
// behind for the next caller.
void pipe_restart(struct file* fp) {
    struct pipe* const p = end_of(fp);
    mutex_enter(p->pp_lock);
    if (p->pp_busy > 0) p->pp_state |= PIPE_ST_RESTART;
    cv_broadcast(&p->pp_readcv);
    cv_broadcast(&p->pp_writecv);
    // This end's writers sleep on the peer.
    if (p->pp_peer != nullptr) cv_broadcast(&p->pp_peer->pp_writecv);
    mutex_exit(p->pp_lock);
}

// Both filters keep the file's own end in kn_hook (never the peer, which
// may be recycled while the note lives); the write filter is linked on the
// peer, whose buffer it watches.
// The lock is taken unless the caller holds it (NOTE_SUBMIT).
int filt_piperead(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct pipe* const p = static_cast<struct pipe*>(kn->kn_hook);
    const bool take = hint != NOTE_SUBMIT;
    if (take) mutex_enter(p->pp_lock);
    const struct pipe* const w = p->pp_peer;
    kn->kn_kevent.data = static_cast<int64_t>(p->pp_buf.pb_count);
    bool ready;
    if ((p->pp_state & PIPE_ST_EOF) != 0 || w == nullptr || (w->pp_state & PIPE_ST_EOF) != 0) {
        kn->kn_kevent.flags |= KEV_EOF;
        ready = true;
    } else {
        ready = kn->kn_kevent.data > 0;
    }
    if (take) mutex_exit(p->pp_lock);
    return ready;
}

// The lock is taken unless the caller holds it (NOTE_SUBMIT).
int filt_pipewrite(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct pipe* const p = static_cast<struct pipe*>(kn->kn_hook);
    const bool take = hint != NOTE_SUBMIT;
    if (take) mutex_enter(p->pp_lock);
    const struct pipe* const w = p->pp_peer;
    bool ready;
    if (w == nullptr || (w->pp_state & PIPE_ST_EOF) != 0) {
        kn->kn_kevent.data = 0;
        kn->kn_kevent.flags |= KEV_EOF;
        ready = true;
    } else {
        kn->kn_kevent.data = static_cast<int64_t>(space_of(w));
        ready = kn->kn_kevent.data >= PIPE_BUF;
    }
    if (take) mutex_exit(p->pp_lock);
    return ready;
}

void filt_pipedetach(struct knote* kn);

const struct filterops pipe_rfiltops = {1, nullptr, filt_pipedetach, filt_piperead};
const struct filterops pipe_wfiltops = {1, nullptr, filt_pipedetach, filt_pipewrite};

void filt_pipedetach(struct knote* kn) {
    struct pipe* const p = static_cast<struct pipe*>(kn->kn_hook);
    mutex_enter(p->pp_lock);
    struct pipe* const on = kn->kn_fop == &pipe_wfiltops ? p->pp_peer : p;
    if (on != nullptr) klist_remove(&on->pp_selinfo.sel_klist, kn);
    mutex_exit(p->pp_lock);
}

int pipe_kqfilter(struct file* fp, struct knote* kn) {
    struct pipe* const p = end_of(fp);
    mutex_guard g(p->pp_lock);
    struct pipe* on;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        kn->kn_fop = &pipe_rfiltops;
        on = p;
        break;
    case EVFILT_WRITE:
        kn->kn_fop = &pipe_wfiltops;
        on = p->pp_peer;
        if (on == nullptr) {
            return EBADF;
        }
        break;
    default:
        return EINVAL;
    }
    kn->kn_hook = p;
    note_list(on->pp_selinfo.sel_klist).insert_head(kn);
    return 0;
}

const struct fileops pipeops = {
    pipe_read,  pipe_write, pipe_ioctl,    fnullop_fcntl, pipe_poll,
    pipe_stat,  pipe_close, pipe_kqfilter, pipe_restart,  nullptr,
};

}  // namespace

extern "C" {

int pipe1(struct lwp* l, int* fildes, int flags) {
    if ((static_cast<uint32_t>(flags) & ~kPipeFlags) != 0) return EINVAL;
    struct proc* const p = l->l_proc;
    struct pipe* rp = nullptr;
    struct pipe* wp = nullptr;
    int error = pipe_create(true, &rp);
    if (error == 0) error = pipe_create(false, &wp);
    if (error != 0) {
        pipeclose(rp);
        pipeclose(wp);
        return error;
    }
    kmutex_t* const lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    mutex_obj_hold(lock);
    rp->pp_lock = wp->pp_lock = lock;

    // Close-on-exec belongs to the descriptors, not to the open files.
    const uint32_t fflags = static_cast<uint32_t>(flags) & (O_NONBLOCK | O_NOSIGPIPE);
    const bool cloexec = (flags & O_CLOEXEC) != 0;
    struct file* rf = nullptr;
    struct file* wf = nullptr;
    int rfd = -1, wfd = -1;
    if ((error = fd_allocfile(&rf, &rfd)) != 0) {
        pipeclose(rp);
        pipeclose(wp);
        return error;
    }
    rf->f_openflags = FREAD | fflags;
    rf->f_filetype = FTYPE_PIPE;
    rf->f_fileops = &pipeops;
    rf->f_object = rp;
    fd_set_exclose(l, rfd, cloexec);
    if ((error = fd_allocfile(&wf, &wfd)) != 0) {
        fd_abort(p, rf, static_cast<unsigned>(rfd));
        pipeclose(rp);
        pipeclose(wp);
        return error;
    }
    wf->f_openflags = FWRITE | fflags;
    wf->f_filetype = FTYPE_PIPE;
    wf->f_fileops = &pipeops;
    wf->f_object = wp;
    fd_set_exclose(l, wfd, cloexec);

    rp->pp_peer = wp;
    wp->pp_peer = rp;
    fildes[0] = rfd;
    fildes[1] = wfd;
    fd_affix(p, rf, static_cast<unsigned>(rfd));
    fd_affix(p, wf, static_cast<unsigned>(wfd));
    return 0;
}

void pipe_init(void) {
    mutex_init(&pipe_kva_lock, MUTEX_DEFAULT, SPL_NONE);
    piperd_cache = pool_cache_init(sizeof(struct pipe), 0, 0, 0, "piperd", nullptr, SPL_NONE, pipe_ctor, pipe_dtor,
                                   &piperd_cache);
    pipewr_cache = pool_cache_init(sizeof(struct pipe), 0, 0, 0, "pipewr", nullptr, SPL_NONE, pipe_ctor, pipe_dtor,
                                   nullptr);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_kern_pipe_setup, "kern.pipe") {
    const struct sysctlnode* rnode = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "pipe", "Pipe settings", nullptr,
                       0, nullptr, 0, kCtlKern, KERN_PIPE, SYSCTL_PATH_END) != 0)
        return;
    struct setting {
        const char* name;
        const char* desc;
        int* var;
        int num;
        bool writable;
    };
    static const setting settings[] = {
        {"maxkvasz", "Maximum amount of kernel memory to be used for pipes", &maxpipekva, KERN_PIPE_MAXKVASZ, true},
        {"maxloankvasz", "Limit for direct transfers via page loan", &limitpipekva, KERN_PIPE_LIMITKVA, true},
        {"maxbigpipes", "Maximum number of \"big\" pipes", &maxbigpipes, KERN_PIPE_MAXBIGPIPES, true},
        {"nbigpipes", "Number of \"big\" pipes", &nbigpipe, KERN_PIPE_NBIGPIPES, false},
        {"kvasize", "Amount of kernel memory consumed by pipe buffers", &amountpipekva, KERN_PIPE_KVASIZE, false},
    };
    for (const setting& s : settings) {
        (void)sysctl_createv(clog, 0, nullptr, nullptr,
                             SYSCTL_F_PERMANENT | (s.writable ? SYSCTL_F_READWRITE : SYSCTL_F_READONLY),
                             SYSCTL_T_INT, s.name, s.desc, nullptr, 0, s.var, 0, kCtlKern, KERN_PIPE, s.num,
                             SYSCTL_PATH_END);
    }
}
