// The keyboard device (character major 61, minor = unit): event-mode
// reads, and the keyboard requests, also reached through the display and
// the multiplexers.

#include <machine/intr.h>

#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ttycom.h"

const struct cdevsw wskbd_cdevsw = {
    .d_open = wskbdopen,
    .d_close = wskbdclose,
    .d_read = wskbdread,
    .d_write = enodev,
    .d_ioctl = wskbdioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = wskbdpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = wskbdkqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_OTHER,
};

namespace {

struct wskbd_softc* lookup(dev_t dev) {
    return static_cast<struct wskbd_softc*>(device_lookup_private(&wskbd_cd, static_cast<int>(devsw_minor(dev))));
}

struct wskbd_softc* softc_of(device_t dev) { return static_cast<struct wskbd_softc*>(device_private(dev)); }

kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

void* user_addr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Ends a reference taken around a read or a request; a detach waiting
// for the readers to leave is woken, and the caller's work counts as
// failed.
bool drop_ref(struct wskbd_softc* sc) {
    if (--sc->sc_refcnt < 0) {
        wakeup(sc);
        return true;
    }
    return false;
}

void set_metaesc(struct wskbd_softc* sc, uint32_t layout) {
    if (layout & KB_METAESC)
        sc->id->t_flags |= WSKBD_META_ESC;
    else
        sc->id->t_flags &= ~WSKBD_META_ESC;
}

// Puts a new map in place of the old one, which is freed.
void replace_map(struct wskbd_softc* sc, struct wscons_keymap* map, int len) {
    const int s = splvm();
    struct wscons_keymap* old = sc->sc_map;
    const int oldlen = sc->sc_maplen;
    sc->sc_map = map;
    sc->sc_maplen = len;
    splx(s);
    if (oldlen > 0) kmem_free(old, static_cast<size_t>(oldlen) * sizeof(struct wscons_keymap));
}

int set_map(struct wskbd_softc* sc, const struct wskbd_map_data* md) {
    if (md->maplen > WSKBDIO_MAXMAPLEN) return EINVAL;
    const int len = static_cast<int>(md->maplen);
    struct wscons_keymap* map = nullptr;
    const size_t size = static_cast<size_t>(len) * sizeof(struct wscons_keymap);
    if (len > 0) {
        map = static_cast<struct wscons_keymap*>(kmem_alloc(size, KM_SLEEPOK));
        if (const int error = copyin(user_addr(md->map), map, size); error != 0) {
            kmem_free(map, size);
            return error;
        }
    }
    replace_map(sc, map, len);
    sc->sc_layout = KB_USER | (sc->sc_layout & KB_METAESC);
    set_metaesc(sc, sc->sc_layout);
    return 0;
}

int set_encoding(struct wskbd_softc* sc, uint32_t enc) {
    if (KB_ENC(enc) == KB_USER) {
        if (KB_ENC(sc->sc_layout) != KB_USER || (enc & ~static_cast<uint32_t>(0xFF00 | KB_METAESC)) != 0)
            return EINVAL;
    } else {
        struct wskbd_mapdata md = *sc->id->t_keymap;
        md.layout = enc;
        struct wscons_keymap* map = nullptr;
        int len = 0;
        if (const int error = wskbd_load_keymap(&md, &map, &len); error != 0) {
            if (len > 0) kmem_free(map, static_cast<size_t>(len) * sizeof(struct wscons_keymap));
            return error;
        }
        replace_map(sc, map, len);
    }
    sc->sc_layout = enc;
    set_metaesc(sc, enc);
    return 0;
}

int displayioctl_sc(struct wskbd_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    const bool writable = (flag & FWRITE) != 0;
    switch (cmd) {
        case WSKBDIO_SETVERSION:
            if (sc->sc_base.me_evp == nullptr) return EINVAL;
            return wsevent_setversion(sc->sc_base.me_evp, *static_cast<int32_t*>(data));

        case WSKBDIO_BELL:
            if (!writable) return EACCES;
            return (*sc->sc_accessops->ioctl)(sc->sc_accesscookie, WSKBDIO_COMPLEXBELL, &sc->sc_bell_data, flag, l);
        case WSKBDIO_COMPLEXBELL: {
            if (!writable) return EACCES;
            auto* ubdp = static_cast<struct wskbd_bell_data*>(data);
            if (!(ubdp->which & WSKBD_BELL_DOPITCH)) ubdp->pitch = sc->sc_bell_data.pitch;
            if (!(ubdp->which & WSKBD_BELL_DOPERIOD)) ubdp->period = sc->sc_bell_data.period;
            if (!(ubdp->which & WSKBD_BELL_DOVOLUME)) ubdp->volume = sc->sc_bell_data.volume;
            ubdp->which = WSKBD_BELL_DOALL;
            return (*sc->sc_accessops->ioctl)(sc->sc_accesscookie, WSKBDIO_COMPLEXBELL, ubdp, flag, l);
        }
        case WSKBDIO_SETBELL:
        case WSKBDIO_SETDEFAULTBELL: {
            struct wskbd_bell_data* kbdp;
            if (cmd == WSKBDIO_SETBELL) {
                if (!writable) return EACCES;
                kbdp = &sc->sc_bell_data;
            } else {
                if (kauth_authorize_device(cred_of(l), KAUTH_DEVICE_WSKBD17, nullptr, nullptr, nullptr, nullptr) != 0)
                    return EPERM;
                kbdp = &wskbd_default_bell_data;
            }
            const auto* ubdp = static_cast<const struct wskbd_bell_data*>(data);
            if (ubdp->which & WSKBD_BELL_DOPITCH) kbdp->pitch = ubdp->pitch;
            if (ubdp->which & WSKBD_BELL_DOPERIOD) kbdp->period = ubdp->period;
            if (ubdp->which & WSKBD_BELL_DOVOLUME) kbdp->volume = ubdp->volume;
            kbdp->which = WSKBD_BELL_DOALL;
            return 0;
        }
        case WSKBDIO_GETBELL:
            *static_cast<struct wskbd_bell_data*>(data) = sc->sc_bell_data;
            static_cast<struct wskbd_bell_data*>(data)->which = WSKBD_BELL_DOALL;
            return 0;
        case WSKBDIO_GETDEFAULTBELL:
            *static_cast<struct wskbd_bell_data*>(data) = wskbd_default_bell_data;
            static_cast<struct wskbd_bell_data*>(data)->which = WSKBD_BELL_DOALL;
            return 0;

        case WSKBDIO_SETKEYREPEAT:
        case WSKBDIO_SETDEFAULTKEYREPEAT: {
            struct wskbd_keyrepeat_data* kkdp;
            if (cmd == WSKBDIO_SETKEYREPEAT) {
                if (!writable) return EACCES;
                kkdp = &sc->sc_keyrepeat_data;
            } else {
                if (kauth_authorize_device(cred_of(l), KAUTH_DEVICE_WSKBD18, nullptr, nullptr, nullptr, nullptr) != 0)
                    return EPERM;
                kkdp = &wskbd_default_keyrepeat_data;
            }
            const auto* ukdp = static_cast<const struct wskbd_keyrepeat_data*>(data);
            if (ukdp->which & WSKBD_KEYREPEAT_DODEL1) kkdp->del1 = ukdp->del1;
            if (ukdp->which & WSKBD_KEYREPEAT_DODELN) kkdp->delN = ukdp->delN;
            kkdp->which = WSKBD_KEYREPEAT_DOALL;
            return 0;
        }
        case WSKBDIO_GETKEYREPEAT:
            *static_cast<struct wskbd_keyrepeat_data*>(data) = sc->sc_keyrepeat_data;
            static_cast<struct wskbd_keyrepeat_data*>(data)->which = WSKBD_KEYREPEAT_DOALL;
            return 0;
        case WSKBDIO_GETDEFAULTKEYREPEAT:
            *static_cast<struct wskbd_keyrepeat_data*>(data) = wskbd_default_keyrepeat_data;
            static_cast<struct wskbd_keyrepeat_data*>(data)->which = WSKBD_KEYREPEAT_DOALL;
            return 0;

        case WSKBDIO_GETMAP: {
            auto* md = static_cast<struct wskbd_map_data*>(data);
            if (md->maplen > static_cast<uint32_t>(sc->sc_maplen)) md->maplen = static_cast<uint32_t>(sc->sc_maplen);
            if (md->maplen == 0) return 0;
            return copyout(sc->sc_map, user_addr(md->map), md->maplen * sizeof(struct wscons_keymap));
        }
        case WSKBDIO_SETMAP:
            if (!writable) return EACCES;
            return set_map(sc, static_cast<const struct wskbd_map_data*>(data));
        case WSKBDIO_GETENCODING:
            *static_cast<uint32_t*>(data) = sc->sc_layout;
            return 0;
        case WSKBDIO_SETENCODING:
            if (!writable) return EACCES;
            return set_encoding(sc, *static_cast<const uint32_t*>(data));

        case WSKBDIO_GETSCROLL:
        case WSKBDIO_SETSCROLL: return ENODEV;

        default: {
            const int error = (*sc->sc_accessops->ioctl)(sc->sc_accesscookie, cmd, data, flag, l);
            if (error == 0 && cmd == WSKBDIO_SETMODE && *static_cast<int32_t*>(data) == WSKBD_RAW) {
                const int s = splvm();
                sc->id->t_modifiers &= ~static_cast<unsigned int>(MOD_HELD);
                sc->sc_repeating = 0;
                callout_stop(&sc->sc_repeat_ch);
                splx(s);
            }
            return error;
        }
    }
}

int do_ioctl_sc(struct wskbd_softc* sc, unsigned long cmd, void* data, int flag, struct lwp* l) {
    const int error = wsevsrc_queue_ioctl(sc->sc_base.me_evp, cmd, data);
    return error != EPASSTHROUGH ? error : displayioctl_sc(sc, cmd, data, flag, l);
}

}  // namespace

int wskbd_displayioctl(device_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    return displayioctl_sc(softc_of(dev), cmd, data, flag, l);
}

int wskbd_do_ioctl(device_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct wskbd_softc* sc = softc_of(dev);
    sc->sc_refcnt++;
    int error = do_ioctl_sc(sc, cmd, data, flag, l);
    if (drop_ref(sc)) error = EIO;
    return error;
}

int wskbdopen(dev_t dev, int flags, int, struct lwp* l) {
    struct wskbd_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    // Write-only: requests only, no queue; a multiplexer keeps its member.
    if ((flags & (FREAD | FWRITE)) == FWRITE) return 0;
    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    struct wseventvar* evar = &sc->sc_base.me_evar;
    wsevent_init(evar, l != nullptr ? l->l_proc : nullptr);
    sc->sc_base.me_evp = evar;
    sc->sc_translating = 0;
    const int error = wskbd_enable(sc, 1);
    if (error != 0) {
        sc->sc_base.me_evp = nullptr;
        sc->sc_translating = 1;
        wsevent_fini(evar);
    }
    return error;
}

int wskbdclose(dev_t dev, int, int, struct lwp*) {
    struct wskbd_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    struct wseventvar* evar = sc->sc_base.me_evp;
    if (evar != &sc->sc_base.me_evar) return 0;
    sc->sc_base.me_evp = nullptr;
    sc->sc_translating = 1;
    (void)wskbd_enable(sc, 0);
    wsevent_fini(evar);
    return 0;
}

int wskbdread(dev_t dev, struct uio* uio, int flags) {
    struct wskbd_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    if (sc->sc_dying) return EIO;
    struct wseventvar* evar = sc->sc_base.me_evp;
    if (evar == nullptr) return EIO;
    sc->sc_refcnt++;
    int error = wsevent_read(evar, uio, flags);
    if (drop_ref(sc)) error = EIO;
    return error;
}

int wskbdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l) {
    struct wskbd_softc* sc = lookup(dev);
    if (sc == nullptr) return ENXIO;
    return wskbd_do_ioctl(sc->sc_base.me_dv, cmd, data, flag, l);
}

int wskbdpoll(dev_t dev, int events, struct lwp* l) {
    struct wskbd_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return POLLERR;
    return wsevent_poll(sc->sc_base.me_evp, events, l);
}

int wskbdkqfilter(dev_t dev, struct knote* kn) {
    struct wskbd_softc* sc = lookup(dev);
    if (sc == nullptr || sc->sc_base.me_evp == nullptr) return 1;
    return wsevent_kqfilter(sc->sc_base.me_evp, kn);
}
