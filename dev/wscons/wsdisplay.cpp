// The display layer's screens, console screen, attachment and keyboard
// glue.  See dev/wscons/wsdisplayvar.h; the device entry points and
// requests are in wsdisplay_dev.cpp.

#include "dev/wscons/wsdisplayvar.h"

#include <machine/intr.h>

#include "dev/wscons/wsemulvar.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vattr.h"

struct wsscreen_conf wsdisplay_console_conf;
int wsdisplay_console_initted;
device_t wsdisplay_console_device;
int wsdisplay_console_attached;
int wsdisplay_cons_pollmode;
void (*wsdisplay_cons_kbd_pollc)(dev_t, int);
int wsdisplay_defaultscreens = 0;
int wsdisplay_clearonclose = 0;

struct consdev wsdisplay_cons = {
    nullptr, nullptr, wsdisplay_getc_dummy, wsdisplay_cnputc, wsdisplay_pollc, nullptr, nullptr, nullptr,
    NODEV, CN_NORMAL,
};

struct cfattach wsdisplay_emul_ca = {
    "wsdisplay_emul", {}, sizeof(struct wsdisplay_softc), DEVF_PRIV_ALLOC, wsdisplay_emul_match, wsdisplay_emul_attach,
    wsdisplay_emul_detach, nullptr, nullptr, nullptr,
};

struct cfattach wsdisplay_noemul_ca = {
    "wsdisplay_noemul", {}, sizeof(struct wsdisplay_softc), DEVF_PRIV_ALLOC, wsdisplay_noemul_match, wsdisplay_noemul_attach,
    nullptr, nullptr, nullptr, nullptr,
};

namespace {

bool scr_graphics(const struct wsscreen* scr) { return (scr->scr_flags & SCR_GRAPHICS) != 0; }

// Feeds one byte to the screen's line discipline.  Callers that already
// hold tty_lock (emulation answers from the start routine) must not go
// through ttyinput, which takes it.
void rint_locked(int c, struct tty* tp) {
    if (tp->disc->ld_input == ttyinput)
        (void)ttyinput_wlock(c, tp);
    else
        (void)ttyldisc_rint(c, tp);
}

void set_console_conf(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr) {
    wsdisplay_console_conf.emulops = type->textops;
    wsdisplay_console_conf.emulcookie = cookie;
    wsdisplay_console_conf.scrdata = type;
    const struct wsemul_ops* ops = wsemul_pick(nullptr);
    wsdisplay_console_conf.wsemul = ops;
    wsdisplay_console_conf.wsemulcookie = ops->cnattach(type, cookie, ccol, crow, defattr);
}

}  // namespace

// ---- Attachment.

int wsdisplay_emul_match(device_t, struct cfdata* cf, void* aux) {
    const auto* ap = static_cast<const struct wsemuldisplaydev_attach_args*>(aux);
    const int console = cf->cf_loc[WSEMULDISPLAYDEVCF_CONSOLE];
    if (console == WSEMULDISPLAYDEVCF_CONSOLE_DEFAULT) return 1;
    if (console == 0) return 0;
    return ap->console != 0 ? 10 : 0;
}

void wsdisplay_emul_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(self));
    const auto* ap = static_cast<const struct wsemuldisplaydev_attach_args*>(aux);
    sc->sc_dev = self;

    // A second display that claims the console does not get it.
    const int console = ap->console != 0 && wsdisplay_console_attached == 0;
    wsdisplay_common_attach(sc, console, self->dv_cfdata->cf_loc[WSEMULDISPLAYDEVCF_KBDMUX], ap->scrdata,
                            ap->accessops, ap->accesscookie);
    if (console && cn_tab != nullptr) {
        const int maj = cdevsw_lookup_major(&wsdisplay_cdevsw);
        cn_tab->cn_dev = devsw_dev(maj, WSDISPLAYMINOR(device_unit(self), 0));
    }
}

int wsdisplay_emul_detach(device_t self, int how) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(self));
    if ((how & CFDETACH_FORCE) != 0) {
        for (int i = 0; i < WSDISPLAY_MAXSCREEN; i++) {
            if (sc->sc_scr[i] == nullptr) continue;
            const int error = wsdisplay_delscreen(sc, i, WSDISPLAY_DELSCR_FORCE);
            if (error != 0) return error;
        }
    }
    // Nothing may call into the record once it is freed.
    pmf_device_deregister(self);
    if (sc->sc_input != nullptr)
        (void)wsmux_set_display(reinterpret_cast<struct wsmux_softc*>(sc->sc_input), nullptr);
    cv_destroy(&sc->sc_flagscv);
    mutex_destroy(&sc->sc_flagsmtx);
    return 0;
}

int wsdisplay_noemul_match(device_t, struct cfdata*, void*) { return 1; }

void wsdisplay_noemul_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(self));
    const auto* ap = static_cast<const struct wsdisplaydev_attach_args*>(aux);
    sc->sc_dev = self;
    wsdisplay_common_attach(sc, 0, self->dv_cfdata->cf_loc[WSDISPLAYDEVCF_KBDMUX], nullptr, ap->accessops,
                            ap->accesscookie);
}

int wsemuldisplaydevprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("wsdisplay at %s", pnp);
    return UNCONF;
}

int wsdisplaydevprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("wsdisplay at %s", pnp);
    return UNCONF;
}

void wsdisplay_common_attach(struct wsdisplay_softc* sc, int console, int kbdmux,
                             const struct wsscreen_list* scrdata, const struct wsdisplay_accessops* accessops,
                             void* accesscookie) {
    sc->sc_focusidx = WSDISPLAY_NULLSCREEN;
    sc->sc_focus = nullptr;
    sc->sc_oldscreen = WSDISPLAY_NULLSCREEN;
    sc->sc_screenwanted = WSDISPLAY_NULLSCREEN;

    struct wsmux_softc* mux =
        kbdmux < 0 ? wsmux_create("dmux", device_unit(sc->sc_dev)) : wsmux_getmux(kbdmux);
    if (mux == nullptr) panic("wsdisplay_common_attach: no memory");
    sc->sc_input = &mux->sc_base;
    mux->sc_base.me_dispdv = sc->sc_dev;
    aprint_normal(" kbdmux %d", kbdmux);

    sc->sc_isconsole = console;
    if (console) {
        if (wsdisplay_console_initted == WSDISPLAY_CONSOLE_NONE)
            panic("wsdisplay_common_attach: console not initialised");
        struct wsscreen* scr = wsscreen_attach(sc, 1, nullptr, nullptr, nullptr, 0, 0, 0);
        if (scr == nullptr) panic("wsdisplay_common_attach: no memory");
        sc->sc_scr[0] = scr;
        wsdisplay_console_device = sc->sc_dev;
        const struct wsscreen_conf* dconf = scr->scr_dconf;
        aprint_normal(": console (%s, %s emulation)", dconf->scrdata->name,
                      dconf->wsemul != nullptr ? dconf->wsemul->name : "no");
        struct wsevsrc* kbd = wskbd_set_console_display(sc->sc_dev, mux);
        if (kbd != nullptr && kbd->me_dv != nullptr) aprint_normal(", using %s", device_xname(kbd->me_dv));
        sc->sc_focusidx = 0;
        sc->sc_focus = scr;
        wsdisplay_console_attached = 1;
    }
    aprint_naive("\n");
    aprint_normal("\n");

    (void)wsmux_set_display(mux, sc->sc_dev);
    mutex_init(&sc->sc_flagsmtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&sc->sc_flagscv, "wssw");

    sc->sc_accessops = accessops;
    sc->sc_accesscookie = accesscookie;
    sc->sc_scrdata = scrdata;

    if (scrdata != nullptr) {
        int start = console ? 1 : 0;
        int i = start;
        while (i < wsdisplay_defaultscreens && i < WSDISPLAY_MAXSCREEN && sc->sc_scr[i] == nullptr &&
               wsdisplay_addscreen(sc, i, nullptr, nullptr) == 0)
            i++;
        if (i > start) wsdisplay_addscreen_print(sc, start, i - start);
    }

    if (!pmf_device_register(sc->sc_dev, wsdisplay_suspend, nullptr))
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");
}

// ---- Console.

void wsdisplay_cnattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr) {
    set_console_conf(type, cookie, ccol, crow, defattr);
    wsdisplay_console_initted = WSDISPLAY_CONSOLE_CNATTACHED;
    cn_tab = &wsdisplay_cons;
}

void wsdisplay_preattach(const struct wsscreen_type* type, void* cookie, int ccol, int crow, long defattr) {
    set_console_conf(type, cookie, ccol, crow, defattr);
    wsdisplay_console_initted = WSDISPLAY_CONSOLE_PREATTACHED;
    cn_tab = &wsdisplay_cons;
}

void wsdisplay_cndetach(void) {
    if (cn_tab == &wsdisplay_cons) cn_tab = nullptr;
    wsdisplay_cons.cn_dev = NODEV;
    wsdisplay_console_conf = {};
    wsdisplay_console_initted = WSDISPLAY_CONSOLE_NONE;
}

int wsdisplay_getc_dummy(dev_t) { return 0; }

// Runs under kprintf_mtx: it must not print.
void wsdisplay_cnputc(dev_t, int c) {
    if (wsdisplay_console_initted == WSDISPLAY_CONSOLE_NONE) return;
    if (wsdisplay_console_device != nullptr) {
        auto* sc = static_cast<struct wsdisplay_softc*>(device_private(wsdisplay_console_device));
        if (sc->sc_scr[0] != nullptr && scr_graphics(sc->sc_scr[0])) return;
    }
    const struct wsscreen_conf* dc = &wsdisplay_console_conf;
    if (dc->wsemul == nullptr) return;
    const unsigned char ch = static_cast<unsigned char>(c);
    dc->wsemul->output(dc->wsemulcookie, &ch, 1, 1);
}

void wsdisplay_pollc(dev_t, int on) {
    wsdisplay_cons_pollmode = on ? 1 : 0;
    if (wsdisplay_console_device != nullptr) {
        auto* sc = static_cast<struct wsdisplay_softc*>(device_private(wsdisplay_console_device));
        if (sc->sc_accessops != nullptr && sc->sc_accessops->pollc != nullptr)
            sc->sc_accessops->pollc(sc->sc_accesscookie, on);
    }
    if (wsdisplay_cons_kbd_pollc != nullptr) wsdisplay_cons_kbd_pollc(NODEV, on);
}

void wsdisplay_set_cons_kbd(int (*getc)(dev_t), void (*pollc)(dev_t, int),
                            void (*bell)(dev_t, u_int, u_int, u_int)) {
    wsdisplay_cons.cn_getc = getc;
    wsdisplay_cons.cn_bell = bell;
    wsdisplay_cons_kbd_pollc = pollc;
}

void wsdisplay_unset_cons_kbd(void) {
    wsdisplay_cons.cn_getc = wsdisplay_getc_dummy;
    wsdisplay_cons.cn_bell = nullptr;
    wsdisplay_cons_kbd_pollc = nullptr;
}

void wsdisplay_set_console_kbd(struct wsevsrc* src) {
    if (wsdisplay_console_device == nullptr) {
        src->me_dispdv = nullptr;
        return;
    }
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(wsdisplay_console_device));
    auto* mux = reinterpret_cast<struct wsmux_softc*>(sc->sc_input);
    if (mux == nullptr || wsmux_attach_sc(mux, src) != 0) {
        src->me_dispdv = nullptr;
        return;
    }
    src->me_dispdv = wsdisplay_console_device;
}

// ---- Screens.

int wsdisplay_maxscreenidx(void) { return WSDISPLAY_MAXSCREEN - 1; }

const struct wsscreen_type* wsdisplay_screentype_pick(const struct wsscreen_list* list, const char* name) {
    if (list == nullptr || list->nscreens <= 0) return nullptr;
    if (name == nullptr) return list->screens[0];
    for (int i = 0; i < list->nscreens; i++)
        if (strcmp(list->screens[i]->name, name) == 0) return list->screens[i];
    return nullptr;
}

struct wsscreen* wsscreen_attach(struct wsdisplay_softc* sc, int console, const char* emul,
                                 const struct wsscreen_type* type, void* cookie, int ccol, int crow,
                                 long defattr) {
    auto* scr = static_cast<struct wsscreen*>(kmem_zalloc(sizeof(struct wsscreen), KM_SLEEPOK));
    struct wsscreen_conf* dconf;
    if (console) {
        dconf = &wsdisplay_console_conf;
        // The console state exists already; the emulation learns its screen.
        if (dconf->wsemul != nullptr)
            (void)dconf->wsemul->attach(1, dconf->scrdata, dconf->emulcookie, 0, 0, scr, 0);
    } else {
        dconf = static_cast<struct wsscreen_conf*>(kmem_zalloc(sizeof(struct wsscreen_conf), KM_NONBLOCK));
        if (dconf == nullptr) {
            kmem_free(scr, sizeof *scr);
            return nullptr;
        }
        dconf->emulops = type->textops;
        dconf->emulcookie = cookie;
        if (dconf->emulops != nullptr) {
            dconf->wsemul = wsemul_pick(emul);
            if (dconf->wsemul == nullptr) {
                kmem_free(dconf, sizeof *dconf);
                kmem_free(scr, sizeof *scr);
                return nullptr;
            }
            dconf->wsemulcookie = dconf->wsemul->attach(0, type, cookie, ccol, crow, scr, defattr);
        }
        dconf->scrdata = type;
    }
    scr->scr_dconf = dconf;
    scr->scr_tty = tty_alloc();
    tty_attach(scr->scr_tty);
    scr->scr_hold_screen = 0;
    scr->scr_flags = dconf->wsemul == nullptr ? SCR_GRAPHICS : 0;
    scr->scr_syncops = nullptr;
    scr->scr_synccookie = nullptr;
    scr->scr_rawkbd = 0;
    scr->sc = sc;
    return scr;
}

void wsscreen_detach(struct wsscreen* scr) {
    if (scr->scr_tty != nullptr) {
        tty_detach(scr->scr_tty);
        tty_free(scr->scr_tty);
        scr->scr_tty = nullptr;
    }
    struct wsscreen_conf* dconf = scr->scr_dconf;
    if (dconf->wsemul != nullptr) {
        unsigned int crow, ccol;
        dconf->wsemul->detach(dconf->wsemulcookie, &crow, &ccol);
        wsemul_drop(dconf->wsemul);
    }
    if (dconf != &wsdisplay_console_conf) kmem_free(dconf, sizeof *dconf);
    kmem_free(scr, sizeof *scr);
}

void wsdisplay_addscreen_print(struct wsdisplay_softc* sc, int idx, int count) {
    const struct wsscreen_conf* dconf = sc->sc_scr[idx]->scr_dconf;
    aprint_verbose_dev(sc->sc_dev, "screen %d", idx);
    if (count > 1) aprint_verbose("-%d", idx + count - 1);
    aprint_verbose(" added (%s", dconf->scrdata->name);
    if (dconf->wsemul != nullptr) aprint_verbose(", %s emulation", dconf->wsemul->name);
    aprint_verbose(")\n");
}

int wsdisplay_addscreen(struct wsdisplay_softc* sc, int idx, const char* screentype, const char* emul) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    if (sc->sc_scr[idx] != nullptr) return EBUSY;

    const struct wsscreen_type* type = wsdisplay_screentype_pick(sc->sc_scrdata, screentype);
    if (type == nullptr) return ENXIO;

    void* cookie = nullptr;
    int ccol = 0, crow = 0;
    long defattr = 0;
    int error = sc->sc_accessops->alloc_screen(sc->sc_accesscookie, type, &cookie, &ccol, &crow, &defattr);
    if (error != 0) return error;

    struct wsscreen* scr = wsscreen_attach(sc, 0, emul, type, cookie, ccol, crow, defattr);
    if (scr == nullptr) {
        sc->sc_accessops->free_screen(sc->sc_accesscookie, cookie);
        return ENXIO;
    }

    sc->sc_scr[idx] = scr;
    const int s = spltty();
    if (sc->sc_focus == nullptr) {
        (void)sc->sc_accessops->show_screen(sc->sc_accesscookie, cookie, 0, nullptr, nullptr);
        sc->sc_focusidx = idx;
        sc->sc_focus = scr;
    }
    splx(s);
    return 0;
}

void wsdisplay_closescreen(struct wsdisplay_softc* sc, struct wsscreen* scr) {
    if (scr->scr_tty != nullptr) (void)ttyldisc_modem(scr->scr_tty, 0);
    int idx = 0;
    while (idx < WSDISPLAY_MAXSCREEN && sc->sc_scr[idx] != scr) idx++;
    if (idx == WSDISPLAY_MAXSCREEN) return;
    const int maj = cdevsw_lookup_major(&wsdisplay_cdevsw);
    const int mn = WSDISPLAYMINOR(device_unit(sc->sc_dev), idx);
    vdevgone(maj, mn, mn, VCHR);
}

int wsdisplay_delscreen(struct wsdisplay_softc* sc, int idx, int flags) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    struct wsscreen* scr = sc->sc_scr[idx];
    if (scr == nullptr) return ENXIO;
    if (scr->scr_dconf == &wsdisplay_console_conf || scr->scr_syncops != nullptr ||
        ((scr->scr_flags & SCR_OPEN) != 0 && (flags & WSDISPLAY_DELSCR_FORCE) == 0))
        return EBUSY;

    wsdisplay_closescreen(sc, scr);

    int s = spltty();
    if (sc->sc_focus == scr) {
        sc->sc_focus = nullptr;
        sc->sc_focusidx = WSDISPLAY_NULLSCREEN;
        (void)wsdisplay_update_rawkbd(sc, nullptr);
    }
    sc->sc_scr[idx] = nullptr;
    splx(s);

    // Waiters find the slot changed and give up with ENXIO.
    if ((scr->scr_flags & SCR_WAITACTIVE) != 0) wakeup(scr);

    void* cookie = scr->scr_dconf->emulcookie;
    wsscreen_detach(scr);
    sc->sc_accessops->free_screen(sc->sc_accesscookie, cookie);
    aprint_verbose_dev(sc->sc_dev, "screen %d deleted\n", idx);
    return 0;
}

int wsdisplay_screenstate(struct wsdisplay_softc* sc, int idx) {
    if (idx < 0 || idx >= WSDISPLAY_MAXSCREEN) return EINVAL;
    if (sc->sc_scr[idx] == nullptr) return ENXIO;
    return (sc->sc_scr[idx]->scr_flags & SCR_OPEN) != 0 ? EBUSY : 0;
}

int wsdisplay_getactivescreen(struct wsdisplay_softc* sc) {
    return sc->sc_focus != nullptr ? sc->sc_focusidx : WSDISPLAY_NULLSCREEN;
}

int wsdisplay_update_rawkbd(struct wsdisplay_softc* sc, struct wsscreen* scr) {
    const int s = spltty();
    const int raw = scr != nullptr ? scr->scr_rawkbd : 0;
    if (scr != sc->sc_focus || sc->sc_rawkbd == raw) {
        splx(s);
        return 0;
    }
    if (sc->sc_input == nullptr || sc->sc_input->me_ops->ddispioctl == nullptr) {
        splx(s);
        return ENXIO;
    }
    int mode = raw ? WSKBD_RAW : WSKBD_TRANSLATED;
    const int error = sc->sc_input->me_ops->ddispioctl(sc->sc_input->me_dv, WSKBDIO_SETMODE, &mode, 0, nullptr);
    if (error == 0) sc->sc_rawkbd = raw;
    splx(s);
    return error;
}

int wsdisplay_stat_inject(device_t dev, u_int type, int value) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(dev));
    struct wseventvar* evar = &sc->evar;
    if (evar->q == nullptr) return 1;
    struct wsevent ev = {};
    ev.type = type;
    ev.value = value;
    if (wsevent_inject(evar, &ev, 1) != 0) {
        log(LOG_WARNING, "wsdisplay: event queue overflow\n");
        return 1;
    }
    return 0;
}

// ---- Keyboard and emulation glue.

void wsdisplay_kbdinput(device_t dev, unsigned int keysym) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(dev));
    struct wsscreen* scr = sc->sc_focus;
    if (scr == nullptr || scr->scr_tty == nullptr) return;
    struct tty* tp = scr->scr_tty;
    if (keysym <= 0x7f) {
        (void)ttyldisc_rint(static_cast<int>(keysym), tp);
        return;
    }
    const struct wsscreen_conf* dc = scr->scr_dconf;
    if (dc->wsemul == nullptr) return;
    const char* out = nullptr;
    const int n = dc->wsemul->translate(dc->wsemulcookie, keysym, &out);
    for (int i = 0; i < n; i++) (void)ttyldisc_rint(static_cast<unsigned char>(out[i]), tp);
}

void wsdisplay_emulinput(void* v, const u_char* data, u_int count) {
    auto* scr = static_cast<struct wsscreen*>(v);
    if (scr == nullptr || scr_graphics(scr) || scr->scr_tty == nullptr) return;
    for (u_int i = 0; i < count; i++) rint_locked(data[i], scr->scr_tty);
}

void wsdisplay_emulbell(void* v) {
    auto* scr = static_cast<struct wsscreen*>(v);
    if (scr == nullptr || scr_graphics(scr)) return;
    (void)wsdisplay_internal_ioctl(scr->sc, scr, WSKBDIO_BELL, nullptr, FWRITE, nullptr);
}

void wsdisplay_kbdholdscreen(device_t dev, int hold) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(dev));
    const int s = spltty();
    struct wsscreen* scr = sc->sc_focus;
    if (scr != nullptr) {
        scr->scr_hold_screen = hold ? 1 : 0;
        if (!hold && scr->scr_tty != nullptr) callout_schedule(&scr->scr_tty->restart_timer, 0);
    }
    splx(s);
}

int wsdisplay_param(device_t dev, u_long cmd, void* param) {
    auto* sc = static_cast<struct wsdisplay_softc*>(device_private(dev));
    if (sc->sc_focus == nullptr) return ENXIO;
    return sc->sc_accessops->ioctl(sc->sc_accesscookie, sc->sc_focus->scr_dconf->emulcookie, cmd, param, 0,
                                   nullptr);
}
