// The mouse layer (character major 62): mouse reports become motion and
// button events on the current queue, held buttons may repeat, and the
// device node and requests of each mouse.

#include "dev/wscons/wsmousevar.h"

#include <machine/intr.h>

#include "dev/wscons/wsmuxvar.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/vattr.h"

struct cfattach wsmouse_ca = {
    "wsmouse", {}, sizeof(struct wsmouse_softc), DEVF_PRIV_ALLOC, wsmouse_match, wsmouse_attach,
    wsmouse_detach, wsmouse_activate, nullptr, nullptr,
};

const struct wsevsrc_ops wsmouse_srcops = {
    WSMUX_MOUSE, wsmouse_mux_open, wsmouse_mux_close, wsmousedoioctl, nullptr, nullptr,
};

const struct cdevsw wsmouse_cdevsw = {
    .d_open = wsmouseopen,
    .d_close = wsmouseclose,
    .d_read = wsmouseread,
    .d_write = enodev,
    .d_ioctl = wsmouseioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = wsmousepoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = wsmousekqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

namespace {

struct wsmouse_softc* lookup(dev_t dev) {
    return static_cast<struct wsmouse_softc*>(device_lookup_private(&wsmouse_cd, static_cast<int>(devsw_minor(dev))));
}

void stop_repeat(struct wsmouse_softc* sc) {
    if (sc->sc_repeat_button == -1) return;
    callout_stop(&sc->sc_repeat_callout);
    sc->sc_repeat_button = -1;
}

void forget_positions(struct wsmouse_softc* sc) {
    sc->sc_x = sc->sc_y = sc->sc_z = sc->sc_w = WSMOUSE_NO_POSITION;
}

// One axis's event: an absolute position when it moved, else the pending
// delta when there is one.
void axis_event(struct wsevent* events, int* n, bool absolute, int pos, int last, int delta, uint32_t abs_type,
                uint32_t rel_type) {
    if (absolute) {
        if (pos == last) return;
        events[*n].type = abs_type;
        events[*n].value = pos;
        (*n)++;
    } else if (delta != 0) {
        events[*n].type = rel_type;
        events[*n].value = delta;
        (*n)++;
    }
}

int set_repeat(struct wsmouse_softc* sc, const struct wsmouse_repeat* r, int flag) {
    if ((flag & FWRITE) == 0) return EACCES;
    if (r->wr_delay_first != 0) {
        // The delay shrinks by the decrement down to the minimum: refuse
        // what could take it below zero.
        const uint64_t floor = uint64_t{r->wr_delay_decrement} + r->wr_delay_minimum;
        if (r->wr_delay_first < r->wr_delay_decrement || r->wr_delay_first < r->wr_delay_minimum ||
            r->wr_delay_first < floor)
            return EINVAL;
    }
    const int s = splvm();
    stop_repeat(sc);
    sc->sc_repeat = *r;
    splx(s);
    return 0;
}

int do_ioctl(struct wsmouse_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (sc->sc_dying) return EIO;
    struct wseventvar* evp = sc->sc_base.me_evp;
    switch (cmd) {
    case FIONBIO:
    case FIOASYNC:
    case FIOSETOWN:
    case TIOCSPGRP: return wsevsrc_queue_ioctl(evp, cmd, data);
    case WSMOUSEIO_SETVERSION: return wsevent_setversion(evp, *static_cast<const int*>(data));
    case WSMOUSEIO_SETREPEAT: return set_repeat(sc, static_cast<const struct wsmouse_repeat*>(data), flag);
    case WSMOUSEIO_GETREPEAT: *static_cast<struct wsmouse_repeat*>(data) = sc->sc_repeat; return 0;
    default: return sc->sc_accessops->ioctl(sc->sc_accesscookie, cmd, data, flag, l);
    }
}

// Drops a reference taken by a reader or a request; the last one out
// while detach waits wakes it.
bool unref(struct wsmouse_softc* sc) {
    if (--sc->sc_refcnt >= 0) return false;
    wakeup(sc);
    return true;
}

}  // namespace

void wsmouse_repeat(void* v) {
    auto* sc = static_cast<struct wsmouse_softc*>(v);
    const int s = splvm();
    struct wseventvar* evp = sc->sc_base.me_evp;
    if (sc->sc_repeat_button == -1 || evp == nullptr) {
        sc->sc_repeat_button = -1;
        splx(s);
        return;
    }
    const int button = sc->sc_repeat_button;
    struct wsevent events[2] = {};
    events[0].type = WSCONS_EVENT_MOUSE_UP;
    events[0].value = button;
    events[1].type = WSCONS_EVENT_MOUSE_DOWN;
    events[1].value = button;
    if (wsevent_inject(evp, events, 2) == 0) {
        sc->sc_ub |= 1u << button;
        // Wide sum: settings near 2^32 must not wrap into a short delay.
        const uint64_t floor = uint64_t{sc->sc_repeat.wr_delay_decrement} + sc->sc_repeat.wr_delay_minimum;
        if (sc->sc_repeat_delay >= floor)
            sc->sc_repeat_delay -= sc->sc_repeat.wr_delay_decrement;
        else
            sc->sc_repeat_delay = sc->sc_repeat.wr_delay_minimum;
    }
    callout_schedule(&sc->sc_repeat_callout, ms_to_ticks(sc->sc_repeat_delay));
    splx(s);
}

int wsmouse_match(device_t, struct cfdata*, void*) { return 1; }

void wsmouse_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct wsmouse_softc*>(device_private(self));
    const auto* ap = static_cast<const struct wsmousedev_attach_args*>(aux);
    sc->sc_base.me_dv = self;
    sc->sc_base.me_ops = &wsmouse_srcops;
    sc->sc_accessops = ap->accessops;
    sc->sc_accesscookie = ap->accesscookie;
    sc->sc_repeat = {};
    sc->sc_repeat_button = -1;
    sc->sc_repeat_delay = 0;
    callout_init(&sc->sc_repeat_callout, 0);
    callout_setfunc(&sc->sc_repeat_callout, wsmouse_repeat, sc);

    const int mux = self->dv_cfdata != nullptr && self->dv_cfdata->cf_loc != nullptr
                        ? self->dv_cfdata->cf_loc[WSMOUSEDEVCF_MUX]
                        : -1;
    if (mux >= 0) {
        const int error = wsmux_attach_sc(wsmux_getmux(mux), &sc->sc_base);
        if (error != 0)
            aprint_error(" attach error=%d", error);
        else
            aprint_normal(" mux %d", mux);
    }
    aprint_naive("\n");
    aprint_normal("\n");
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int wsmouse_activate(device_t self, int act) {
    auto* sc = static_cast<struct wsmouse_softc*>(device_private(self));
    if (act == DEVICE_DEACTIVATE) sc->sc_dying = 1;
    return 0;
}

int wsmouse_detach(device_t self, int) {
    auto* sc = static_cast<struct wsmouse_softc*>(device_private(self));
    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    callout_halt(&sc->sc_repeat_callout, nullptr);
    sc->sc_repeat_button = -1;
    callout_destroy(&sc->sc_repeat_callout);

    wsevent_detach_readers(sc->sc_base.me_evp, &sc->sc_refcnt, sc, "wsmdet", "wsmouse_detach", self);
    pmf_device_deregister(self);
    const int maj = cdevsw_lookup_major(&wsmouse_cdevsw);
    const int mn = device_unit(self);
    vdevgone(maj, mn, mn, VCHR);
    return 0;
}

int wsmousedevprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("wsmouse at %s", pnp);
    return UNCONF;
}

void wsmouse_input(device_t dev, unsigned int btns, int x, int y, int z, int w, unsigned int flags) {
    auto* sc = static_cast<struct wsmouse_softc*>(device_private(dev));
    struct wseventvar* evp = sc->sc_base.me_evp;
    if (evp == nullptr) return;

    sc->sc_mb = btns;
    if ((flags & WSMOUSE_INPUT_ABSOLUTE_X) == 0) sc->sc_dx += x;
    if ((flags & WSMOUSE_INPUT_ABSOLUTE_Y) == 0) sc->sc_dy += y;
    if ((flags & WSMOUSE_INPUT_ABSOLUTE_Z) == 0) sc->sc_dz += z;
    if ((flags & WSMOUSE_INPUT_ABSOLUTE_W) == 0) sc->sc_dw += w;

    struct wsevent events[WSMOUSE_MAXEVENTS] = {};
    int n = 0;
    axis_event(events, &n, flags & WSMOUSE_INPUT_ABSOLUTE_X, x, sc->sc_x, sc->sc_dx, WSCONS_EVENT_MOUSE_ABSOLUTE_X,
               WSCONS_EVENT_MOUSE_DELTA_X);
    axis_event(events, &n, flags & WSMOUSE_INPUT_ABSOLUTE_Y, y, sc->sc_y, sc->sc_dy, WSCONS_EVENT_MOUSE_ABSOLUTE_Y,
               WSCONS_EVENT_MOUSE_DELTA_Y);
    axis_event(events, &n, flags & WSMOUSE_INPUT_ABSOLUTE_Z, z, sc->sc_z, sc->sc_dz, WSCONS_EVENT_MOUSE_ABSOLUTE_Z,
               WSCONS_EVENT_MOUSE_DELTA_Z);
    axis_event(events, &n, flags & WSMOUSE_INPUT_ABSOLUTE_W, w, sc->sc_w, sc->sc_dw, WSCONS_EVENT_MOUSE_ABSOLUTE_W,
               WSCONS_EVENT_MOUSE_DELTA_W);

    // Changed buttons, lowest first.  Any change ends a repeat.
    unsigned int ub = sc->sc_ub;
    while (ub != btns) {
        stop_repeat(sc);
        const int button = __builtin_ctz(ub ^ btns);
        if (n >= WSMOUSE_MAXEVENTS) {
            printf("%s: Event queue full (button status mb=0x%x ub=0x%x)\n", device_xname(dev), btns, ub);
            break;
        }
        const unsigned int bit = 1u << button;
        const bool down = (btns & bit) != 0;
        events[n].type = down ? WSCONS_EVENT_MOUSE_DOWN : WSCONS_EVENT_MOUSE_UP;
        events[n].value = button;
        n++;
        ub ^= bit;
        if (down && (sc->sc_repeat.wr_buttons & bit) != 0 && sc->sc_repeat.wr_delay_first != 0) {
            sc->sc_repeat_button = button;
            sc->sc_repeat_delay = sc->sc_repeat.wr_delay_first;
            callout_schedule(&sc->sc_repeat_callout, ms_to_ticks(sc->sc_repeat_delay));
        }
    }

    // A full queue keeps everything pending for the next report.
    if (n != 0 && wsevent_inject(evp, events, static_cast<size_t>(n)) != 0) return;
    sc->sc_x = x;
    sc->sc_y = y;
    sc->sc_z = z;
    sc->sc_w = w;
    sc->sc_dx = sc->sc_dy = sc->sc_dz = sc->sc_dw = 0;
    sc->sc_ub = ub;
}

int wsmouseopen(dev_t dev, int flags, int, struct lwp* l) {
    struct wsmouse_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    if ((flags & FREAD) == 0) return 0;  // requests only: no queue
    if (sc->sc_base.me_evp != nullptr) return EBUSY;

    struct wseventvar* evar = &sc->sc_base.me_evar;
    wsevent_init(evar, l != nullptr ? l->l_proc : nullptr);
    sc->sc_base.me_evp = evar;
    forget_positions(sc);
    stop_repeat(sc);
    const int error = sc->sc_accessops->enable(sc->sc_accesscookie);
    if (error != 0) {
        sc->sc_base.me_evp = nullptr;
        wsevent_fini(evar);
    }
    return error;
}

int wsmouseclose(dev_t dev, int, int, struct lwp*) {
    struct wsmouse_softc* sc = lookup(dev);
    if (sc == nullptr) return 0;
    // Only a read open made the own queue current; a multiplexer's queue is
    // the multiplexer's to close.
    struct wseventvar* evar = &sc->sc_base.me_evar;
    if (sc->sc_base.me_evp != evar) return 0;
    const int s = splvm();
    sc->sc_base.me_evp = nullptr;
    stop_repeat(sc);
    splx(s);
    sc->sc_accessops->disable(sc->sc_accesscookie);
    wsevent_fini(evar);
    return 0;
}

int wsmouse_mux_open(struct wsevsrc* me, struct wseventvar* evp) {
    auto* sc = reinterpret_cast<struct wsmouse_softc*>(me);
    if (sc->sc_dying) return EIO;
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    sc->sc_base.me_evp = evp;
    forget_positions(sc);
    stop_repeat(sc);
    const int error = sc->sc_accessops->enable(sc->sc_accesscookie);
    // A mouse its driver would not enable is not open.
    if (error != 0) sc->sc_base.me_evp = nullptr;
    return error;
}

int wsmouse_mux_close(struct wsevsrc* me) {
    auto* sc = reinterpret_cast<struct wsmouse_softc*>(me);
    const int s = splvm();
    sc->sc_base.me_evp = nullptr;
    stop_repeat(sc);  // the callout would feed a queue that is gone
    splx(s);
    sc->sc_accessops->disable(sc->sc_accesscookie);
    return 0;
}

int wsmouse_add_mux(int unit, struct wsmux_softc* mux) {
    auto* sc = static_cast<struct wsmouse_softc*>(device_lookup_private(&wsmouse_cd, unit));
    if (sc == nullptr) return ENXIO;
    if (sc->sc_base.me_parent != nullptr || sc->sc_base.me_evp != nullptr) return EBUSY;
    return wsmux_attach_sc(mux, &sc->sc_base);
}

int wsmouseread(dev_t dev, struct uio* uio, int flags) {
    struct wsmouse_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying || sc->sc_base.me_evp == nullptr) return EIO;
    sc->sc_refcnt++;
    int error = wsevent_read(sc->sc_base.me_evp, uio, flags);
    if (unref(sc)) error = EIO;
    return error;
}

int wsmouseioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct wsmouse_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    return wsmousedoioctl(sc->sc_base.me_dv, cmd, data, flag, l);
}

int wsmousedoioctl(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l) {
    auto* sc = static_cast<struct wsmouse_softc*>(device_private(dv));
    sc->sc_refcnt++;
    const int error = do_ioctl(sc, cmd, data, flag, l);
    (void)unref(sc);
    return error;
}

int wsmousepoll(dev_t dev, int events, struct lwp* l) {
    struct wsmouse_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return POLLERR;
    return wsevent_poll(sc->sc_base.me_evp, events, l);
}

int wsmousekqfilter(dev_t dev, struct knote* kn) {
    struct wsmouse_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return 1;
    return wsevent_kqfilter(sc->sc_base.me_evp, kn);
}
