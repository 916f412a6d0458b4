// The input event queue.  The ring always holds the 24-byte record; the
// 16-byte record of version 0 is made at copy-out.

#include "dev/wscons/wseventvar.h"

#include <machine/intr.h>

#include "sys/errno.h"
#include "sys/device.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ttycom.h"
#include "sys/uio.h"
#include "sys/vnode.h"  // IO_NDELAY

namespace {

constexpr size_t ring_bytes = WSEVENT_QSIZE * sizeof(struct wsevent);
static_assert(ring_bytes == 6144);

using note_list = islist<&knote::kn_selnext>;

size_t record_size(int version) {
    return version == WSEVENT_VERSION ? sizeof(struct wsevent) : sizeof(struct owsevent);
}

// Moves n records to the reader.  Stops at the first failed transfer; the
// uio's residual then tells how much went.
int copyout_events(const struct wsevent* events, size_t n, struct uio* uio, int version) {
    switch (version) {
    case WSEVENT_VERSION:
        return uiomove(const_cast<struct wsevent*>(events), n * sizeof(struct wsevent), uio);
    case WSEVENT_VERSION_0:
        for (size_t i = 0; i < n; i++) {
            struct owsevent old = {};
            old.type = events[i].type;
            old.value = events[i].value;
            old.time.tv_sec = static_cast<int32_t>(events[i].time.tv_sec);
            old.time.tv_nsec = events[i].time.tv_nsec;
            const int error = uiomove(&old, sizeof old, uio);
            if (error != 0) return error;
        }
        return 0;
    default:
        panic("%s: unknown version %d", "wsevent_copyout_events", version);
    }
}

// Copies up to want records from slot ev->get onwards (no further than
// run) and advances get past those the reader received whole; a record cut
// short by a failed transfer is not consumed.
int copy_run(struct wseventvar* ev, size_t run, size_t* want, struct uio* uio) {
    const size_t size = record_size(ev->version);
    const size_t n = run < *want ? run : *want;
    const size_t before = uio->uio_resid;
    const int error = copyout_events(&ev->q[ev->get], n, uio, ev->version);
    size_t done = (before - uio->uio_resid) / size;
    if (done > n) done = n;
    ev->get = static_cast<int>((static_cast<size_t>(ev->get) + done) % WSEVENT_QSIZE);
    *want -= done;
    return error;
}

void filt_wseventrdetach(struct knote* kn) {
    auto* const ev = static_cast<struct wseventvar*>(kn->kn_hook);
    const int s = splvm();
    note_list(ev->sel.sel_klist).remove(kn);
    splx(s);
}

int filt_wseventread(struct knote* kn, long) {
    auto* const ev = static_cast<struct wseventvar*>(kn->kn_hook);
    const int s = splvm();
    const int n = wsevent_count(ev);
    const size_t size = record_size(ev->version);
    splx(s);
    if (n == 0) return 0;
    kn->kn_kevent.data = static_cast<int64_t>(n) * static_cast<int64_t>(size);
    return 1;
}

}  // namespace

const struct filterops wsevent_filtops = {1, nullptr, filt_wseventrdetach, filt_wseventread};

void wsevent_init(struct wseventvar* ev, struct proc* p) {
    if (ev->q != nullptr) return;
    ev->version = WSEVENT_VERSION_0;
    ev->get = ev->put = 0;
    ev->q = static_cast<struct wsevent*>(kmem_alloc(ring_bytes, KM_SLEEPOK));
    selinit(&ev->sel);
    ev->io = p;
    ev->sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, wsevent_intr, ev);
}

void wsevent_fini(struct wseventvar* ev) {
    if (ev->q == nullptr) return;
    seldestroy(&ev->sel);
    kmem_free(ev->q, ring_bytes);
    ev->q = nullptr;
    if (ev->sih != nullptr) softint_disestablish(ev->sih);
    ev->sih = nullptr;
}

int wsevent_read(struct wseventvar* ev, struct uio* uio, int flags) {
    const size_t size = record_size(ev->version);
    if (uio->uio_resid < size) return EMSGSIZE;

    int s = splvm();
    while (ev->get == ev->put) {
        if (flags & IO_NDELAY) {
            splx(s);
            return EWOULDBLOCK;
        }
        ev->wanted = 1;
        const int error = tsleep(ev, PCATCH | 23, "wsevent_read", 0);
        if (error != 0) {
            splx(s);
            return error;
        }
    }
    // The first run ends at put or at the end of the ring.
    const size_t run = ev->put > ev->get ? static_cast<size_t>(ev->put - ev->get)
                                          : static_cast<size_t>(WSEVENT_QSIZE - ev->get);
    splx(s);

    // Whole records only: a residual that ends inside a record leaves
    // that record queued for the next read.
    size_t want = uio->uio_resid / size;
    int error = copy_run(ev, run, &want, uio);
    if (ev->get != 0 || error != 0 || want == 0) return error;
    s = splvm();
    const size_t rest = static_cast<size_t>(ev->put);
    splx(s);
    if (rest == 0) return 0;
    return copy_run(ev, rest, &want, uio);
}

int wsevent_poll(struct wseventvar* ev, int events, struct lwp* l) {
    int revents = 0;
    const int s = splvm();
    if (events & (POLLIN | POLLRDNORM)) {
        if (ev->get != ev->put)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &ev->sel);
    }
    splx(s);
    return revents;
}

int wsevent_kqfilter(struct wseventvar* ev, struct knote* kn) {
    if (kn->kn_kevent.filter != EVFILT_READ) return EINVAL;
    kn->kn_fop = &wsevent_filtops;
    kn->kn_hook = ev;
    const int s = splvm();
    note_list(ev->sel.sel_klist).insert_head(kn);
    splx(s);
    return 0;
}

int wsevent_inject(struct wseventvar* ev, struct wsevent* events, size_t n) {
    // A queue nobody set up has nowhere to put events.
    if (ev->q == nullptr) return ENXIO;
    const size_t room = WSEVENT_QSIZE - 1 - static_cast<size_t>(wsevent_count(ev));
    if (n > room) return ENOSPC;

    struct timespec now;
    getnanotime(&now);
    for (size_t i = 0; i < n; i++) {
        struct wsevent* const we = &ev->q[ev->put];
        we->type = events[i].type;
        we->value = events[i].value;
        we->time.tv_sec = now.tv_sec;
        we->time.tv_nsec = static_cast<int32_t>(now.tv_nsec);
        we->time.tv_reserved = 0;
        ev->put = (ev->put + 1) % WSEVENT_QSIZE;
    }
    wsevent_wakeup(ev);
    return 0;
}

void wsevent_wakeup(struct wseventvar* ev) {
    selnotify(&ev->sel, 0, 0);
    if (ev->wanted) {
        ev->wanted = 0;
        wakeup(ev);
    }
    if (ev->async && ev->sih != nullptr) softint_schedule(ev->sih);
}

int wsevent_setversion(struct wseventvar* ev, int version) {
    if (ev == nullptr || version > WSEVENT_VERSION || version < 0) return EINVAL;
    if (version == ev->version) return 0;
    ev->version = version;
    const int s = splvm();
    ev->get = ev->put = 0;
    splx(s);
    return 0;
}

void wsevent_intr(void* arg) {
    auto* const ev = static_cast<struct wseventvar*>(arg);
    if (!ev->async || ev->io == nullptr) return;
    mutex_enter(proc_lock);
    psignal(ev->io, SIGIO);
    mutex_exit(proc_lock);
}

int wsevsrc_queue_ioctl(struct wseventvar* evp, unsigned long cmd, void* data) {
    switch (cmd) {
    case FIONBIO: return 0;
    case FIOASYNC:
        if (evp == nullptr) return EINVAL;
        evp->async = *static_cast<const int*>(data) != 0;
        return 0;
    case FIOSETOWN: {
        if (evp == nullptr) return EINVAL;
        const int v = *static_cast<const int*>(data);
        if (evp->io == nullptr) return EPERM;
        if (v != evp->io->p_pid && (evp->io->p_pgrp == nullptr || v != -evp->io->p_pgrp->pg_id)) return EPERM;
        return 0;
    }
    case TIOCSPGRP: {
        if (evp == nullptr) return EINVAL;
        const int v = *static_cast<const int*>(data);
        if (evp->io == nullptr || evp->io->p_pgrp == nullptr || v != evp->io->p_pgrp->pg_id) return EPERM;
        return 0;
    }
    default: return EPASSTHROUGH;
    }
}

void wsevent_detach_readers(struct wseventvar* evar, int* refcnt, void* chan, const char* wmesg, const char* who,
                            device_t dv) {
    if (evar == nullptr || evar->io == nullptr) return;
    const int s = splvm();
    if (--*refcnt >= 0) {
        // Readers inside sleep on the queue: wake them so they leave.
        struct wsevent ev = {};
        ev.type = WSCONS_EVENT_WAKEUP;
        if (wsevent_inject(evar, &ev, 1) != 0) wsevent_wakeup(evar);
        if (tsleep(chan, 22, wmesg, hz * 60) != 0) printf("%s: %s didn't detach\n", who, device_xname(dv));
    }
    splx(s);
}
