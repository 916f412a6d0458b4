// The display device (character major 60): screens as terminals, the
// status device and the control device, the terminal glue between a
// screen's tty and its emulation, and the display layer's own requests.

#include <machine/intr.h>

#include "dev/pci/pcivar.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemulvar.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "dev/wsfont/wsfont.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/proplib.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ttycom.h"

namespace {

// Terminal settings of a screen's first open.
constexpr tcflag_t kDefIflag = 0x2B02;
constexpr tcflag_t kDefOflag = 0x7;
constexpr tcflag_t kDefCflag = 0x4B00;
constexpr tcflag_t kDefLflag = 0x5CB;
constexpr int kDefSpeed = 9600;

struct wsdisplay_softc* lookup_sc(dev_t dev) {
    return static_cast<struct wsdisplay_softc*>(device_lookup_private(&wsdisplay_cd, WSDISPLAYUNIT(dev)));
}

// The screen a minor names, or null (also for the status and control
// devices and for indices above 7).
struct wsscreen* lookup_scr(struct wsdisplay_softc* sc, dev_t dev) {
    const int idx = WSDISPLAYSCREEN(dev);
    if (idx >= WSDISPLAY_MAXSCREEN) return nullptr;
    return sc->sc_scr[idx];
}

struct proc* proc_of(struct lwp* l) { return l != nullptr ? l->l_proc : nullptr; }
kauth_cred_t cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

bool has_emul(const struct wsscreen* scr) { return scr->scr_dconf->wsemul != nullptr; }

// Copies a name of at most 16 bytes (with its NUL) from user space; a
// zero address leaves *namep null.
int copyin_name(uint32_t uaddr, char buf[WSSCREEN_NAME_SIZE], const char** namep) {
    *namep = nullptr;
    if (uaddr == 0) return 0;
    size_t done;
    const int error =
        copyinstr(reinterpret_cast<const void*>(static_cast<uintptr_t>(uaddr)), buf, WSSCREEN_NAME_SIZE, &done);
    if (error != 0) return error;
    *namep = buf;
    return 0;
}

}  // namespace

const struct cdevsw wsdisplay_cdevsw = {
    .d_open = wsdisplayopen,
    .d_close = wsdisplayclose,
    .d_read = wsdisplayread,
    .d_write = wsdisplaywrite,
    .d_ioctl = wsdisplayioctl,
    .d_stop = wsdisplaystop,
    .d_tty = wsdisplaytty,
    .d_poll = wsdisplaypoll,
    .d_mmap = wsdisplaymmap,
    .d_kqfilter = wsdisplaykqfilter,
    .d_discard = enodev,
    .d_flag = DEVSW_TTY,
};

int wsdisplayopen(dev_t dev, int flag, int mode, struct lwp* l) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return ENXIO;
    const int idx = WSDISPLAYSCREEN(dev);
    if (idx == WSDISPLAY_STATUS_SCREEN) {
        wsevent_init(&sc->evar, proc_of(l));
        return 0;
    }
    if (idx == WSDISPLAY_CONTROL_SCREEN) return 0;
    if (idx >= WSDISPLAY_MAXSCREEN) return ENXIO;
    struct wsscreen* scr = sc->sc_scr[idx];
    if (scr == nullptr) return ENXIO;

    if (struct tty* tp = scr->scr_tty; tp != nullptr) {
        tp->start_output = wsdisplaystart;
        tp->set_params = wsdisplayparam;
        tp->device = dev;
        if (kauth_authorize_device_tty(cred_of(l), KAUTH_DEVICE_TTY_OPEN, tp) != 0) return EBUSY;
        const bool first = (tp->state & TTY_OPEN) == 0;
        if (first) {
            ttychars(tp);
            tp->termios.c_iflag = kDefIflag;
            tp->termios.c_oflag = kDefOflag;
            tp->termios.c_cflag = kDefCflag;
            tp->termios.c_lflag = kDefLflag;
            tp->termios.in_speed = kDefSpeed;
            tp->termios.out_speed = kDefSpeed;
            mutex_enter(&tty_lock);
            ttsetwater(tp);
            mutex_exit(&tty_lock);
        }
        mutex_enter(&tty_lock);
        tp->state |= TTY_CARRIER;
        mutex_exit(&tty_lock);
        const int error = ttyldisc_open(tp, dev);
        if (error != 0) return error;
        // The discipline's first open clears the window size: set it after.
        if (first && has_emul(scr)) {
            struct winsize ws = {};
            ws.ws_row = static_cast<uint16_t>(scr->scr_dconf->scrdata->nrows);
            ws.ws_col = static_cast<uint16_t>(scr->scr_dconf->scrdata->ncols);
            mutex_enter(&tty_lock);
            memcpy(tp->window, &ws, sizeof ws);
            mutex_exit(&tty_lock);
        }
    }
    scr->scr_flags |= SCR_OPEN;
    return 0;
}

int wsdisplayclose(dev_t dev, int flag, int mode, struct lwp* l) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return ENXIO;
    const int idx = WSDISPLAYSCREEN(dev);
    if (idx == WSDISPLAY_STATUS_SCREEN) {
        wsevent_fini(&sc->evar);
        return 0;
    }
    if (idx == WSDISPLAY_CONTROL_SCREEN) return 0;
    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr) return 0;

    if (struct tty* tp = scr->scr_tty; tp != nullptr) {
        // Held output would never drain and the close would wait for it.
        // Release this screen's hold, whichever screen has the focus.
        const int s = spltty();
        if (scr->scr_hold_screen != 0) {
            scr->scr_hold_screen = 0;
            callout_schedule(&tp->restart_timer, 0);
        }
        splx(s);
        (void)ttyldisc_close(tp, flag);
        (void)ttyclose(tp);
    }
    if (scr->scr_syncops != nullptr) scr->scr_syncops->destroy(scr->scr_synccookie);
    if (has_emul(scr)) {
        scr->scr_flags &= ~(SCR_GRAPHICS | SCR_DUMBFB);
        const struct wsscreen_conf* dc = scr->scr_dconf;
        dc->wsemul->reset(dc->wsemulcookie, WSEMUL_RESET);
        if (wsdisplay_clearonclose) dc->wsemul->reset(dc->wsemulcookie, WSEMUL_CLEARSCREEN);
    }
    if (scr->scr_rawkbd != 0) {
        int kbmode = WSKBD_TRANSLATED;
        (void)wsdisplay_internal_ioctl(sc, scr, WSKBDIO_SETMODE, &kbmode, FWRITE, l);
    }
    scr->scr_flags &= ~SCR_OPEN;
    return 0;
}

int wsdisplayread(dev_t dev, struct uio* uio, int flag) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return ENXIO;
    if (ISWSDISPLAYSTAT(dev)) return wsevent_read(&sc->evar, uio, flag);
    if (ISWSDISPLAYCTL(dev)) return 0;
    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr) return ENXIO;
    if (scr->scr_tty == nullptr) return ENODEV;
    return ttyldisc_read(scr->scr_tty, uio, flag);
}

int wsdisplaywrite(dev_t dev, struct uio* uio, int flag) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return ENXIO;
    if (ISWSDISPLAYSTAT(dev) || ISWSDISPLAYCTL(dev)) return 0;
    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr) return ENXIO;
    if (scr->scr_tty == nullptr) return ENODEV;
    return ttyldisc_write(scr->scr_tty, uio, flag);
}

int wsdisplaypoll(dev_t dev, int events, struct lwp* l) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return POLLHUP;
    if (ISWSDISPLAYSTAT(dev)) return wsevent_poll(&sc->evar, events, l);
    if (ISWSDISPLAYCTL(dev)) return 0;
    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr) return POLLHUP;
    if (scr->scr_tty == nullptr) return POLLERR;
    return ttyldisc_poll(scr->scr_tty, events, l);
}

int wsdisplaykqfilter(dev_t dev, struct knote* kn) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr || ISWSDISPLAYSTAT(dev) || ISWSDISPLAYCTL(dev)) return EPERM;
    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr || scr->scr_tty == nullptr) return EPERM;
    return ttykqfilter(dev, kn);
}

// Passed to the driver unchanged: the driver decides what may be mapped
// and who may map it.
intptr_t wsdisplaymmap(dev_t dev, int64_t off, int prot) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr || ISWSDISPLAYSTAT(dev) || ISWSDISPLAYCTL(dev)) return -1;
    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr || (scr->scr_flags & SCR_GRAPHICS) == 0) return -1;
    return sc->sc_accessops->mmap(sc->sc_accesscookie, scr->scr_dconf->emulcookie, off, prot);
}

struct tty* wsdisplaytty(dev_t dev) {
    if (ISWSDISPLAYSTAT(dev)) panic("wsdisplaytty() on status device");
    if (ISWSDISPLAYCTL(dev)) panic("wsdisplaytty() on ctl device");
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return nullptr;
    struct wsscreen* scr = lookup_scr(sc, dev);
    return scr != nullptr ? scr->scr_tty : nullptr;
}

// Output reaches the emulation synchronously inside wsdisplaystart, so
// nothing is ever in flight to be flushed.
void wsdisplaystop(struct tty*, int) {}

int wsdisplayparam(struct tty* tp, struct termios* t) {
    tp->termios.in_speed = t->in_speed;
    tp->termios.out_speed = t->out_speed;
    tp->termios.c_cflag = t->c_cflag;
    return 0;
}

// Called with tty_lock held.
void wsdisplaystart(struct tty* tp) {
    int s = spltty();
    if ((tp->state & (TTY_BUSY | TTY_TIMEOUT | TTY_STOPPED)) != 0) {
        splx(s);
        return;
    }
    struct wsdisplay_softc* sc = lookup_sc(tp->device);
    struct wsscreen* scr = sc != nullptr ? lookup_scr(sc, tp->device) : nullptr;
    if (scr == nullptr) {
        splx(s);
        return;
    }
    if (scr->scr_hold_screen != 0) {
        // The release restarts output.
        tp->state |= TTY_TIMEOUT;
        splx(s);
        return;
    }
    tp->state |= TTY_BUSY;
    splx(s);

    // The queue may wrap: at most two contiguous runs.
    for (int run = 0; run < 2; run++) {
        const int n = ndqb(&tp->out_queue, 0);
        if (n <= 0) break;
        if ((scr->scr_flags & SCR_GRAPHICS) == 0 && has_emul(scr)) {
            const struct wsscreen_conf* dc = scr->scr_dconf;
            dc->wsemul->output(dc->wsemulcookie, tp->out_queue.cl_head, static_cast<unsigned>(n), 0);
        }
        ndflush(&tp->out_queue, n);
    }

    s = spltty();
    tp->state &= ~TTY_BUSY;
    if (ttypull(tp) != 0) {
        tp->state |= TTY_TIMEOUT;
        callout_schedule(&tp->restart_timer, hz > 128 ? hz / 128 : 1);
    }
    splx(s);
}

// ---- Requests.

int wsdisplayioctl(dev_t dev, u_long cmd, void* data, int flag, struct lwp* l) {
    struct wsdisplay_softc* sc = lookup_sc(dev);
    if (sc == nullptr) return ENXIO;

    int error = wsdisplay_usl_ioctl1(sc->sc_dev, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;

    if (ISWSDISPLAYSTAT(dev)) return wsdisplay_stat_ioctl(sc, cmd, data);
    if (ISWSDISPLAYCTL(dev)) return wsdisplay_cfg_ioctl(sc, cmd, data, flag, l);

    struct wsscreen* scr = lookup_scr(sc, dev);
    if (scr == nullptr) return ENXIO;
    if (struct tty* tp = scr->scr_tty; tp != nullptr) {
        error = ttyldisc_ioctl(tp, cmd, data, flag, l);
        if (error != EPASSTHROUGH) return error;
        error = ttioctl(tp, cmd, data, flag, l);
        if (error != EPASSTHROUGH) return error;
    }
    error = wsdisplay_usl_ioctl2(sc, scr, cmd, data, flag, l);
    if (error != EPASSTHROUGH) return error;
    return wsdisplay_internal_ioctl(sc, scr, cmd, data, flag, l);
}

int wsdisplay_stat_ioctl(struct wsdisplay_softc* sc, u_long cmd, void* data) {
    if (cmd == WSDISPLAYIO_GETACTIVESCREEN) {
        *static_cast<int32_t*>(data) = wsdisplay_getactivescreen(sc);
        return 0;
    }
    return EPASSTHROUGH;
}

int wsdisplay_internal_ioctl(struct wsdisplay_softc* sc, struct wsscreen* scr, u_long cmd, void* data, int flag,
                             struct lwp* l) {
    switch (cmd) {
    case WSKBDIO_GETMODE: *static_cast<int32_t*>(data) = scr->scr_rawkbd ? WSKBD_RAW : WSKBD_TRANSLATED; return 0;
    case WSKBDIO_SETMODE:
        scr->scr_rawkbd = *static_cast<const int32_t*>(data) == WSKBD_RAW;
        return wsdisplay_update_rawkbd(sc, scr);
    default: break;
    }

    if (sc->sc_input == nullptr) return ENXIO;
    if (sc->sc_input->me_ops->ddispioctl != nullptr) {
        const int error = sc->sc_input->me_ops->ddispioctl(sc->sc_input->me_dv, cmd, data, flag, l);
        if (error != EPASSTHROUGH) return error;
    }

    void* const cookie = scr->scr_dconf->emulcookie;
    switch (cmd) {
    case WSDISPLAYIO_GMODE: {
        int32_t mode = WSDISPLAYIO_MODE_EMUL;
        if ((scr->scr_flags & SCR_GRAPHICS) != 0)
            mode = (scr->scr_flags & SCR_DUMBFB) != 0 ? WSDISPLAYIO_MODE_DUMBFB : WSDISPLAYIO_MODE_MAPPED;
        *static_cast<int32_t*>(data) = mode;
        return 0;
    }
    case WSDISPLAYIO_GMSGATTRS:
    case WSDISPLAYIO_SMSGATTRS:
    case WSDISPLAYIO_GATTRTABLE:
    case WSDISPLAYIO_SATTRTABLE: return ENODEV;
    case WSDISPLAYIO_SMODE: {
        const int32_t mode = *static_cast<const int32_t*>(data);
        if (mode < 0 || mode > WSDISPLAYIO_MODE_DUMBFB) return EINVAL;
        if (has_emul(scr)) {
            scr->scr_flags &= ~(SCR_GRAPHICS | SCR_DUMBFB);
            if (mode == WSDISPLAYIO_MODE_MAPPED) scr->scr_flags |= SCR_GRAPHICS;
            if (mode == WSDISPLAYIO_MODE_DUMBFB) scr->scr_flags |= SCR_GRAPHICS | SCR_DUMBFB;
        } else if (mode == WSDISPLAYIO_MODE_EMUL) {
            return EINVAL;
        }
        (void)sc->sc_accessops->ioctl(sc->sc_accesscookie, cookie, cmd, data, flag, l);
        return 0;
    }
    case WSDISPLAYIO_SFONT: {
        if (sc->sc_accessops->load_font == nullptr) return EINVAL;
        char name[WSFONT_NAME_SIZE];
        const char* np = nullptr;
        const int error = copyin_name(*static_cast<const uint32_t*>(data), name, &np);
        if (error != 0) return error;
        struct wsdisplay_font fd = {};
        fd.name = np;
        const int lerror = sc->sc_accessops->load_font(sc->sc_accesscookie, cookie, &fd);
        if (lerror == 0 && has_emul(scr)) scr->scr_dconf->wsemul->reset(scr->scr_dconf->wsemulcookie, WSEMUL_SYNCFONT);
        return lerror;
    }
    case WSDISPLAYIO_SETVERSION: return wsevent_setversion(&sc->evar, *static_cast<const int32_t*>(data));
    default: return sc->sc_accessops->ioctl(sc->sc_accesscookie, cookie, cmd, data, flag, l);
    }
}

int wsdisplay_cfg_ioctl(struct wsdisplay_softc* sc, u_long cmd, void* data, int flag, struct lwp* l) {
    switch (cmd) {
    case WSDISPLAYIO_DELSCREEN: {
        const auto* d = static_cast<const struct wsdisplay_delscreendata*>(data);
        if (d->idx < 0 || d->idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
        return wsdisplay_delscreen(sc, d->idx, d->flags);
    }
    case WSDISPLAYIO_ADDSCREEN: {
        const auto* d = static_cast<const struct wsdisplay_addscreendata*>(data);
        char typebuf[WSSCREEN_NAME_SIZE], emulbuf[WSEMUL_NAME_SIZE];
        const char* type;
        const char* emul;
        int error = copyin_name(d->screentype, typebuf, &type);
        if (error == 0) error = copyin_name(d->emul, emulbuf, &emul);
        if (error != 0) return error;
        if (d->idx < 0 || d->idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
        if (sc->sc_scr[d->idx] != nullptr) return EBUSY;
        error = wsdisplay_addscreen(sc, d->idx, type, emul);
        if (error == 0) wsdisplay_addscreen_print(sc, d->idx, 1);
        return error;
    }
    case WSDISPLAYIO_LDFONT: {
        if (sc->sc_accessops->load_font == nullptr) return EINVAL;
        const auto* req = static_cast<const struct wsdisplay_font_user*>(data);
        // The size is checked before anything is copied: user fields are
        // signed and their product may overflow.
        size_t size;
        int error = wsfont_datasize(static_cast<int32_t>(req->fontheight), static_cast<int32_t>(req->stride),
                                    req->numchars, &size);
        if (error != 0) return error;
        struct wsdisplay_font fd;
        char name[WSFONT_NAME_SIZE];
        error = wsfont_copyin(req, &fd, name, &size);
        if (error != 0) return error;
        error = sc->sc_accessops->load_font(sc->sc_accesscookie, nullptr, &fd);
        kmem_free(fd.data, size);
        return error;
    }
    case WSMUXIO_ADD_DEVICE:
    case WSMUXIO_REMOVE_DEVICE:
    case WSMUXIO_LIST_DEVICES:
    case WSMUXIO_INJECTEVENT: {
        // Even listing needs write access: the control device has no
        // exclusive open, and a read-only descriptor must not reconfigure
        // or feed another program's input.
        if ((flag & FWRITE) == 0) return EACCES;
        if (cmd == WSMUXIO_ADD_DEVICE) {
            auto* d = static_cast<int32_t*>(data);
            if (d[0] == WSMUX_KBD && d[1] == -1) d[1] = wskbd_pickfree();
        }
        if (sc->sc_input == nullptr) return ENXIO;
        return sc->sc_input->me_ops->dioctl(sc->sc_input->me_dv, cmd, data, flag, l);
    }
    default: return EPASSTHROUGH;
    }
}

// ---- Identification helpers for display drivers.

int wsdisplayio_busid_pci(device_t dev, const struct pci_chipset* pc, uint32_t tag,
                          struct wsdisplayio_bus_id* busid) {
    memset(busid, 0, sizeof *busid);
    busid->bus_type = WSDISPLAYIO_BUS_PCI;
    busid->ubus.pci.domain = static_cast<uint32_t>(device_unit(device_parent(dev)));
    int b, d, f;
    pci_decompose_tag(pc, tag, &b, &d, &f);
    busid->ubus.pci.bus = static_cast<uint32_t>(b);
    busid->ubus.pci.device = static_cast<uint32_t>(d);
    busid->ubus.pci.function = static_cast<uint32_t>(f);
    return 0;
}

int wsdisplayio_get_edid(device_t dev, struct wsdisplayio_edid_info* edid) {
    auto pd = static_cast<prop_data_t>(prop_dictionary_get(device_properties(dev), "EDID"));
    if (pd == nullptr || prop_object_type(pd) != PROP_TYPE_DATA) return ENODEV;
    const size_t size = prop_data_size(pd);
    if (size < 128) return ENODEV;
    edid->data_size = static_cast<uint32_t>(size);
    if (edid->buffer_size < size) return EAGAIN;
    return copyout(prop_data_data_nocopy(pd), reinterpret_cast<void*>(static_cast<uintptr_t>(edid->edid_data)), size);
}
