// The input multiplexer (character major 73): membership, the display
// connection, opening the members on the outermost open queue, and the
// requests of its data and control devices.

#include "dev/wscons/wsmuxvar.h"

#include <machine/intr.h>

#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmousevar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ttycom.h"

struct wsmux_softc** wsmuxdevs;
int nwsmux;

const struct wsevsrc_ops wsmux_srcops = {
    WSMUX_MUX, wsmux_mux_open, wsmux_mux_close, wsmux_do_ioctl, wsmux_do_displayioctl, wsmux_evsrc_set_display,
};

const struct cdevsw wsmux_cdevsw = {
    .d_open = wsmuxopen,
    .d_close = wsmuxclose,
    .d_read = wsmuxread,
    .d_write = enodev,
    .d_ioctl = wsmuxioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = wsmuxpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = wsmuxkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

namespace {

// Keyboard requests the multiplexer keeps an eye on; the keyboard layer
// owns their definitions.
constexpr unsigned long kKbdSetEncoding = 0x80045710UL;  // int layout
constexpr unsigned long kKbdSetMode = 0x80045713UL;      // int: 1 raw
constexpr unsigned long kKbdSetVersion = 0x80045719UL;

struct wsmux_softc* mux_of(device_t dv) { return static_cast<struct wsmux_softc*>(device_private(dv)); }

using member_q = itailq<&wsevsrc::me_next>;

void append_member(struct wsmux_softc* sc, struct wsevsrc* me) { member_q(sc->sc_cld).insert_tail(me); }

void remove_member(struct wsmux_softc* sc, struct wsevsrc* me) {
    member_q(sc->sc_cld).remove(me);
    member_q::init_entry(me);
}

// Opens every member on evp; one that cannot be opened (busy on its own
// node, say) just stays closed.
void open_members(struct wsmux_softc* sc, struct wseventvar* evp) {
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr; me = me->me_next.tqe_next)
        (void)me->me_ops->dopen(me, evp);
}

// Closes the members that were opened on evp.  A member skipped at open
// (one reading its own queue) is left alone: closing it would take the
// queue from under its own reader.
void close_members(struct wsmux_softc* sc, struct wseventvar* evp) {
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr; me = me->me_next.tqe_next) {
        if (evp == nullptr || me->me_evp != evp) continue;
        (void)me->me_ops->dclose(me);
        me->me_evp = nullptr;
    }
}

// True when anc is sc or one of sc's parents.
bool is_self_or_ancestor(const struct wsmux_softc* anc, const struct wsmux_softc* sc) {
    for (; sc != nullptr; sc = sc->sc_base.me_parent)
        if (sc == anc) return true;
    return false;
}

int do_inject(struct wsmux_softc* sc, uint32_t type, int32_t value) {
    struct wseventvar* evp = sc->sc_base.me_evp;
    if (evp == nullptr) return 0;  // nobody reads: nothing to feed
    struct wsevent ev = {};
    ev.type = type;
    ev.value = value;
    const int s = splvm();
    const int error = wsevent_inject(evp, &ev, 1);
    splx(s);
    return error;
}

int add_member(struct wsmux_softc* sc, const struct wsmux_device* d) {
    switch (d->type) {
    case WSMUX_MOUSE: return wsmouse_add_mux(d->idx, sc);
    case WSMUX_KBD: return wskbd_add_mux(d->idx, sc);
    case WSMUX_MUX: {
        struct wsmux_softc* m = wsmux_getmux(d->idx);
        if (m == nullptr) return ENXIO;
        if (m->sc_base.me_parent != nullptr || m->sc_base.me_evp != nullptr) return EBUSY;
        // The membership graph stays a tree: no multiplexer inside itself.
        if (is_self_or_ancestor(m, sc)) return EINVAL;
        return wsmux_attach_sc(sc, &m->sc_base);
    }
    default: return EINVAL;
    }
}

int remove_member_by_id(struct wsmux_softc* sc, const struct wsmux_device* d) {
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr; me = me->me_next.tqe_next) {
        if (me->me_ops->type == d->type && device_unit(me->me_dv) == d->idx) {
            wsmux_detach_sc(me);
            return 0;
        }
    }
    return EINVAL;
}

void list_members(const struct wsmux_softc* sc, struct wsmux_device_list* l) {
    int n = 0;
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr && n < WSMUX_MAXDEV; me = me->me_next.tqe_next) {
        l->devices[n].type = me->me_ops->type;
        l->devices[n].idx = device_unit(me->me_dv);
        n++;
    }
    l->ndevices = n;
}

// Any other request goes to every member; one taker is enough.
int fan_out(struct wsmux_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    if (sc->sc_base.me_evp == nullptr && sc->sc_base.me_dispdv == nullptr) return EACCES;
    if (sc->sc_cld.tqh_first == nullptr) return 0;
    bool ok = false;
    int error = 0;
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr; me = me->me_next.tqe_next) {
        const int e = me->me_ops->dioctl(me->me_dv, cmd, data, flag, l);
        if (e == 0)
            ok = true;
        else
            error = e;
    }
    if (!ok) return error;
    if (cmd == kKbdSetEncoding) sc->sc_kbd_layout = *static_cast<const unsigned int*>(data);
    return 0;
}

// Minors 0-255 only: a unit, with or without the control bit.
bool valid_minor(dev_t dev) { return devsw_minor(dev) < 2 * WSMUX_MAXUNIT; }

struct wsmux_softc* lookup(dev_t dev) {
    if (!valid_minor(dev)) return nullptr;
    const int unit = static_cast<int>(devsw_minor(dev) % WSMUX_MAXUNIT);
    return unit < nwsmux ? wsmuxdevs[unit] : nullptr;
}

bool is_ctl(dev_t dev) { return (devsw_minor(dev) & WSMUX_CTLMINOR) != 0; }

}  // namespace


void wsmuxattach(int) {}

struct wsmux_softc* wsmux_create(const char* name, int unit) {
    auto* sc = static_cast<struct wsmux_softc*>(kmem_zalloc(sizeof(struct wsmux_softc), KM_NONBLOCK));
    if (sc == nullptr) return nullptr;
    auto* dv = static_cast<struct device*>(kmem_zalloc(sizeof(struct device), KM_NONBLOCK));
    if (dv == nullptr) {
        kmem_free(sc, sizeof *sc);
        return nullptr;
    }
    snprintf(dv->dv_xname, sizeof dv->dv_xname, "%s%d", name, unit);
    dv->dv_unit = unit;
    dv->dv_private = sc;
    sc->sc_base.me_dv = dv;
    sc->sc_base.me_ops = &wsmux_srcops;
    member_q(sc->sc_cld).init();
    return sc;
}

struct wsmux_softc* wsmux_getmux(int unit) {
    unit %= WSMUX_MAXUNIT;
    if (unit < 0) unit += WSMUX_MAXUNIT;
    if (unit >= nwsmux) {
        const int n = unit + 1;
        auto* table = static_cast<struct wsmux_softc**>(kmem_zalloc(n * sizeof(struct wsmux_softc*), KM_NONBLOCK));
        if (table == nullptr) {
            printf("wsmux_getmux: no memory for mux %d\n", unit);
            return nullptr;
        }
        if (wsmuxdevs != nullptr) {
            memcpy(table, wsmuxdevs, nwsmux * sizeof(struct wsmux_softc*));
            kmem_free(wsmuxdevs, nwsmux * sizeof(struct wsmux_softc*));
        }
        wsmuxdevs = table;
        nwsmux = n;
    }
    if (wsmuxdevs[unit] == nullptr) {
        wsmuxdevs[unit] = wsmux_create("wsmux", unit);
        if (wsmuxdevs[unit] == nullptr) printf("wsmux: attach out of memory\n");
    }
    return wsmuxdevs[unit];
}

int wsmux_attach_sc(struct wsmux_softc* sc, struct wsevsrc* me) {
    if (sc == nullptr) return EINVAL;
    // One parent each: a second link would tie the member lists together.
    if (me->me_parent != nullptr) return EBUSY;
    me->me_parent = sc;
    append_member(sc, me);

    int error = 0;
    if (sc->sc_base.me_dispdv != nullptr && me->me_ops->dsetdisplay != nullptr) {
        error = me->me_ops->dsetdisplay(me->me_dv, &sc->sc_base);
        // A keyboard that already has this display is connected all the same.
        if (error == 0 || error == EBUSY) {
            error = 0;
            int mode = sc->sc_rawkbd;
            (void)me->me_ops->dioctl(me->me_dv, kKbdSetMode, &mode, 0, nullptr);
            if (sc->sc_kbd_layout != 0) {
                unsigned int layout = sc->sc_kbd_layout;
                (void)me->me_ops->dioctl(me->me_dv, kKbdSetEncoding, &layout, FWRITE, nullptr);
            }
        }
    }
    if (error == 0 && sc->sc_base.me_evp != nullptr) error = me->me_ops->dopen(me, sc->sc_base.me_evp);
    if (error != 0) {
        remove_member(sc, me);
        me->me_parent = nullptr;
    }
    return error;
}

void wsmux_detach_sc(struct wsevsrc* me) {
    struct wsmux_softc* sc = me->me_parent;
    if (sc == nullptr) return;
    if (sc->sc_base.me_dispdv != nullptr && me->me_ops->dsetdisplay != nullptr)
        (void)me->me_ops->dsetdisplay(me->me_dv, nullptr);
    // A member that leaves must stop feeding the queue it was opened on: the
    // queue goes away with its reader, and the member must be free to open
    // again.  Its own node's queue is none of the multiplexer's business.
    if (me->me_evp != nullptr && me->me_evp != &me->me_evar) {
        (void)me->me_ops->dclose(me);
        me->me_evp = nullptr;
    }
    remove_member(sc, me);
    me->me_parent = nullptr;
}

int wsmux_mux_open(struct wsevsrc* me, struct wseventvar* evp) {
    auto* sc = reinterpret_cast<struct wsmux_softc*>(me);
    sc->sc_base.me_evp = evp;
    open_members(sc, evp);
    return 0;
}

int wsmux_mux_close(struct wsevsrc* me) {
    auto* sc = reinterpret_cast<struct wsmux_softc*>(me);
    struct wseventvar* evp = sc->sc_base.me_evp;
    sc->sc_base.me_evp = nullptr;
    close_members(sc, evp);
    return 0;
}

int wsmux_set_display(struct wsmux_softc* sc, device_t displaydv) {
    const device_t old = sc->sc_base.me_dispdv;
    struct wsevsrc* arg = nullptr;
    if (displaydv != nullptr) {
        sc->sc_base.me_dispdv = displaydv;
        aprint_verbose_dev(sc->sc_base.me_dv, "connecting to %s\n", device_xname(displaydv));
        arg = &sc->sc_base;
    } else {
        sc->sc_base.me_dispdv = nullptr;
    }
    bool ok = false;
    int error = 0;
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr; me = me->me_next.tqe_next) {
        if (me->me_ops->dsetdisplay == nullptr) continue;
        const int e = me->me_ops->dsetdisplay(me->me_dv, arg);
        if (e == 0) {
            ok = true;
            int mode = sc->sc_rawkbd;
            (void)me->me_ops->dioctl(me->me_dv, kKbdSetMode, &mode, 0, nullptr);
        } else {
            error = e;
        }
    }
    if (displaydv == nullptr && old != nullptr)
        aprint_verbose("%s: disconnecting from %s\n", device_xname(sc->sc_base.me_dv), device_xname(old));
    return ok ? 0 : error;
}

int wsmux_evsrc_set_display(device_t dv, struct wsevsrc* src) {
    struct wsmux_softc* sc = mux_of(dv);
    if (src != nullptr && src->me_dispdv != nullptr) {
        if (sc->sc_base.me_dispdv != nullptr) return EBUSY;
        return wsmux_set_display(sc, src->me_dispdv);
    }
    if (sc->sc_base.me_dispdv == nullptr) return ENXIO;
    return wsmux_set_display(sc, nullptr);
}

int wsmux_do_displayioctl(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct wsmux_softc* sc = mux_of(dv);
    if (cmd == kKbdSetMode) sc->sc_rawkbd = *static_cast<const int*>(data);
    bool ok = false;
    int error = EPASSTHROUGH;
    for (struct wsevsrc* me = sc->sc_cld.tqh_first; me != nullptr; me = me->me_next.tqe_next) {
        if (me->me_ops->ddispioctl == nullptr) continue;
        const int e = me->me_ops->ddispioctl(me->me_dv, cmd, data, flag, l);
        if (e == 0)
            ok = true;
        else
            error = e;
    }
    return ok ? 0 : error;
}

int wsmux_do_ioctl(device_t dv, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct wsmux_softc* sc = mux_of(dv);
    struct wseventvar* evp = sc->sc_base.me_evp;
    switch (cmd) {
    case FIONBIO:
    case FIOASYNC:
    case FIOSETOWN:
    case TIOCSPGRP: return wsevsrc_queue_ioctl(evp, cmd, data);
    case WSMUXIO_SETVERSION:
    case kKbdSetVersion:
    case WSMOUSEIO_SETVERSION:
        if (evp == nullptr) return EINVAL;
        return wsevent_setversion(evp, *static_cast<const int*>(data));
    // Feeding another program's input and changing who feeds it need a
    // descriptor open for writing, on the data and the control device alike.
    case WSMUXIO_OINJECTEVENT: {
        if ((flag & FWRITE) == 0) return EACCES;
        const auto* ev = static_cast<const struct owsevent*>(data);
        return do_inject(sc, ev->type, ev->value);
    }
    case WSMUXIO_INJECTEVENT: {
        if ((flag & FWRITE) == 0) return EACCES;
        const auto* ev = static_cast<const struct wsevent*>(data);
        return do_inject(sc, ev->type, ev->value);
    }
    case WSMUXIO_ADD_DEVICE:
        if ((flag & FWRITE) == 0) return EACCES;
        return add_member(sc, static_cast<const struct wsmux_device*>(data));
    case WSMUXIO_REMOVE_DEVICE:
        if ((flag & FWRITE) == 0) return EACCES;
        return remove_member_by_id(sc, static_cast<const struct wsmux_device*>(data));
    case WSMUXIO_LIST_DEVICES: list_members(sc, static_cast<struct wsmux_device_list*>(data)); return 0;
    case kKbdSetMode: sc->sc_rawkbd = *static_cast<const int*>(data); return fan_out(sc, cmd, data, flag, l);
    default: return fan_out(sc, cmd, data, flag, l);
    }
}

int wsmuxopen(dev_t dev, int flags, int, struct lwp* l) {
    if (!valid_minor(dev)) return ENXIO;
    struct wsmux_softc* sc = wsmux_getmux(static_cast<int>(devsw_minor(dev) % WSMUX_MAXUNIT));
    if (sc == nullptr) return ENXIO;
    if (is_ctl(dev)) return (flags & FREAD) != 0 ? EINVAL : 0;
    if ((flags & FREAD) == 0) return 0;  // requests only: no queue

    // Reading a multiplexer of its own takes it out of its parent.
    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    struct wseventvar* evar = &sc->sc_base.me_evar;
    wsevent_init(evar, l != nullptr ? l->l_proc : nullptr);
    sc->sc_base.me_evp = evar;
    sc->sc_rawkbd = 0;
    open_members(sc, evar);
    return 0;
}

int wsmuxclose(dev_t dev, int, int, struct lwp*) {
    if (is_ctl(dev)) return 0;
    struct wsmux_softc* sc = lookup(dev);
    if (sc == nullptr) return 0;
    // A multiplexer inside an open parent holds the parent's queue: not ours
    // to close.
    struct wseventvar* evar = &sc->sc_base.me_evar;
    if (sc->sc_base.me_evp != evar) return 0;
    close_members(sc, evar);
    sc->sc_base.me_evp = nullptr;
    wsevent_fini(evar);
    return 0;
}

int wsmuxread(dev_t dev, struct uio* uio, int flags) {
    if (is_ctl(dev)) return EINVAL;
    struct wsmux_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return EINVAL;
    return wsevent_read(sc->sc_base.me_evp, uio, flags);
}

int wsmuxioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct wsmux_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    return wsmux_do_ioctl(sc->sc_base.me_dv, cmd, data, flag, l);
}

int wsmuxpoll(dev_t dev, int events, struct lwp* l) {
    if (is_ctl(dev)) return 0;
    struct wsmux_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return POLLHUP;
    return wsevent_poll(sc->sc_base.me_evp, events, l);
}

int wsmuxkqfilter(dev_t dev, struct knote* kn) {
    if (is_ctl(dev)) return 1;
    struct wsmux_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return 1;
    return wsevent_kqfilter(sc->sc_base.me_evp, kn);
}
