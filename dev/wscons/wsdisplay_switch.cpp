// Screen switching: moving a display's focus from one screen to another
// (or to none) in up to three steps, each of which may complete later
// through its callback: the process controlling the old screen releases
// it, the driver shows the new screen, the process controlling the new
// screen takes it back.  Also waiting for a screen, the processes' part in
// suspend and resume, and the keyboard's reset commands.
//
// The pending flag is taken and dropped at spltty, so that a keyboard
// interrupt and an ioctl cannot both start a switch.  The steps may run
// from any context: the request's caller, a driver's or a process's
// callback (callout, the controlling process's ioctl).

#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemulvar.h"
#include "sys/condvar.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

struct wsdisplay_softc* softc_of(device_t dv) { return static_cast<struct wsdisplay_softc*>(device_private(dv)); }

// Console output is being polled on this display: no process may be asked
// and no callback awaited.
bool polling(const struct wsdisplay_softc* sc) { return sc->sc_isconsole && wsdisplay_cons_pollmode; }

void clear_flags(struct wsdisplay_softc* sc, int flags) {
    const int s = spltty();
    sc->sc_flags &= ~flags;
    splx(s);
}

void set_flags(struct wsdisplay_softc* sc, int flags) {
    const int s = spltty();
    sc->sc_flags |= flags;
    splx(s);
}

void set_focus(struct wsdisplay_softc* sc, int idx, struct wsscreen* scr) {
    const int s = spltty();
    sc->sc_focusidx = idx;
    sc->sc_focus = scr;
    splx(s);
}

// The checks every step starts with: EINVAL when no switch is pending
// (a stray callback), a panic for a target no request could have set.
// *scrp is the wanted screen, null for the null screen or one deleted
// meanwhile.
int step_begin(struct wsdisplay_softc* sc, const char* step, int* nop, struct wsscreen** scrp) {
    if ((sc->sc_flags & SC_SWITCHPENDING) == 0) {
        aprint_error_dev(sc->sc_dev, "%s: not switching\n", step);
        return EINVAL;
    }
    const int no = sc->sc_screenwanted;
    *nop = no;
    *scrp = nullptr;
    if (no == WSDISPLAY_NULLSCREEN) return 0;
    if (no < 0 || no >= WSDISPLAY_MAXSCREEN) panic("%s: invalid screen %d", step, no);
    *scrp = sc->sc_scr[no];
    if (*scrp == nullptr) aprint_error_dev(sc->sc_dev, "%s: screen %d disappeared\n", step, no);
    return 0;
}

// A failed step 2 or 3: back to the screen the switch started from, once;
// with none to go back to, the display is left without focus.
int step_failed(device_t dv, struct wsdisplay_softc* sc, const char* step, int error, int waitok) {
    if (sc->sc_oldscreen == WSDISPLAY_NULLSCREEN) {
        aprint_error_dev(dv, "%s: giving up\n", step);
        set_focus(sc, WSDISPLAY_NULLSCREEN, nullptr);
        (void)wsdisplay_update_rawkbd(sc, nullptr);
        clear_flags(sc, SC_SWITCHPENDING);
        return error;
    }
    sc->sc_screenwanted = sc->sc_oldscreen;
    sc->sc_oldscreen = WSDISPLAY_NULLSCREEN;
    return wsdisplay_switch1(dv, 0, waitok);
}

}  // namespace

void wsdisplay_switch1_cb(void* arg, int error, int waitok) {
    (void)wsdisplay_switch1(static_cast<device_t>(arg), error, waitok);
}

void wsdisplay_switch2_cb(void* arg, int error, int waitok) {
    (void)wsdisplay_switch2(static_cast<device_t>(arg), error, waitok);
}

void wsdisplay_switch3_cb(void* arg, int error, int waitok) {
    (void)wsdisplay_switch3(static_cast<device_t>(arg), error, waitok);
}

int wsdisplay_switch(device_t dv, int no, int waitok) {
    struct wsdisplay_softc* sc = softc_of(dv);
    if (no != WSDISPLAY_NULLSCREEN) {
        if (no < 0 || no >= WSDISPLAY_MAXSCREEN) return EINVAL;
        if (sc->sc_scr[no] == nullptr) return ENXIO;
    }
    (void)wsdisplay_stat_inject(dv, WSCONS_EVENT_SCREEN_SWITCH, no);

    int s = spltty();
    if ((sc->sc_focus != nullptr && no == sc->sc_focusidx) || (sc->sc_focus == nullptr && no == WSDISPLAY_NULLSCREEN)) {
        splx(s);
        return 0;
    }
    if ((sc->sc_flags & SC_SWITCHPENDING) != 0) {
        splx(s);
        return EBUSY;
    }
    sc->sc_flags |= SC_SWITCHPENDING;
    sc->sc_screenwanted = no;
    struct wsscreen* scr = sc->sc_focus;
    sc->sc_oldscreen = scr != nullptr ? sc->sc_focusidx : WSDISPLAY_NULLSCREEN;
    splx(s);

    if (scr == nullptr) return wsdisplay_switch1(dv, 0, waitok);

    int res = 0;
    if (scr->scr_syncops != nullptr) {
        if ((sc->sc_flags & SC_XATTACHED) != 0 && !polling(sc)) {
            res = (*scr->scr_syncops->detach)(scr->scr_synccookie, waitok, wsdisplay_switch1_cb, dv);
            if (res == EAGAIN) return 0;  // the process's answer goes on
        }
    } else if ((scr->scr_flags & SCR_GRAPHICS) != 0) {
        res = EBUSY;  // nothing could restore what the screen shows
    }
    return wsdisplay_switch1(dv, res, waitok);
}

// Step 1: the old screen has been released (or error says why not); the
// driver is asked to show the new one.
int wsdisplay_switch1(device_t dv, int error, int waitok) {
    struct wsdisplay_softc* sc = softc_of(dv);
    int no;
    struct wsscreen* scr;
    if (const int e = step_begin(sc, "wsdisplay_switch1", &no, &scr); e != 0) return e;

    if (no == WSDISPLAY_NULLSCREEN) {
        const int s = spltty();
        sc->sc_flags &= ~SC_SWITCHPENDING;
        if (error == 0) {
            sc->sc_flags &= ~SC_XATTACHED;
            sc->sc_focus = nullptr;
            sc->sc_focusidx = WSDISPLAY_NULLSCREEN;
        }
        splx(s);
        wakeup(sc);
        return error;
    }
    if (scr == nullptr) {
        clear_flags(sc, SC_SWITCHPENDING);
        return ENXIO;
    }
    if (error != 0) {
        clear_flags(sc, SC_SWITCHPENDING);
        return error;
    }

    clear_flags(sc, SC_XATTACHED);
    error = (*sc->sc_accessops->show_screen)(sc->sc_accesscookie, scr->scr_dconf->emulcookie, waitok,
                                             polling(sc) ? nullptr : wsdisplay_switch2_cb, dv);
    if (error == EAGAIN) return 0;  // the driver's callback goes on
    return wsdisplay_switch2(dv, error, waitok);
}

// Step 2: the driver has shown the new screen (or failed to); the screen
// gets the focus and its controlling process is told.
int wsdisplay_switch2(device_t dv, int error, int waitok) {
    struct wsdisplay_softc* sc = softc_of(dv);
    int no;
    struct wsscreen* scr;
    if (const int e = step_begin(sc, "wsdisplay_switch2", &no, &scr); e != 0) return e;
    if (scr == nullptr) error = ENXIO;
    if (error != 0) return step_failed(dv, sc, "wsdisplay_switch2", error, waitok);

    set_focus(sc, no, scr);
    (void)wsdisplay_update_rawkbd(sc, scr);

    if (scr->scr_syncops != nullptr && !polling(sc)) {
        error = (*scr->scr_syncops->attach)(scr->scr_synccookie, waitok, wsdisplay_switch3_cb, dv);
        if (error == EAGAIN) return 0;  // the process's answer goes on
    }
    return wsdisplay_switch3(dv, error, waitok);
}

// Step 3: the new screen's process has the display back (or failed to
// take it); the switch ends.
int wsdisplay_switch3(device_t dv, int error, int waitok) {
    struct wsdisplay_softc* sc = softc_of(dv);
    int no;
    struct wsscreen* scr;
    if (const int e = step_begin(sc, "wsdisplay_switch3", &no, &scr); e != 0) return e;
    if (scr == nullptr) error = ENXIO;
    if (error != 0) return step_failed(dv, sc, "wsdisplay_switch3", error, waitok);

    const int s = spltty();
    if (scr->scr_syncops != nullptr) sc->sc_flags |= SC_XATTACHED;
    sc->sc_flags &= ~SC_SWITCHPENDING;
    const bool waited = (scr->scr_flags & SCR_WAITACTIVE) != 0;
    splx(s);
    if (waited) wakeup(scr);
    return 0;
}

// Sleeps until screen no (or, for -1, no screen) has the focus; may sleep,
// interruptibly.
int wsscreen_switchwait(struct wsdisplay_softc* sc, int no) {
    int res = 0;
    if (no == WSDISPLAY_NULLSCREEN) {
        while (sc->sc_focus != nullptr && res == 0) res = tsleep(sc, PCATCH, "wswait", 0);
        return res;
    }
    if (no < 0 || no >= WSDISPLAY_MAXSCREEN) return ENXIO;
    struct wsscreen* scr = sc->sc_scr[no];
    if (scr == nullptr) return ENXIO;

    int s = spltty();
    if (scr != sc->sc_focus) {
        scr->scr_flags |= SCR_WAITACTIVE;
        res = tsleep(scr, PCATCH, "wswait", 0);
        // A deleted screen wakes its waiters before it is freed.
        if (scr != sc->sc_scr[no]) {
            res = ENXIO;
        } else {
            scr->scr_flags &= ~SCR_WAITACTIVE;
        }
    }
    splx(s);
    return res;
}

int wsscreen_attach_sync(struct wsscreen* scr, const struct wsscreen_syncops* ops, void* cookie) {
    // check may find the old controller dead and end its control itself.
    if (scr->scr_syncops != nullptr && (*scr->scr_syncops->check)(scr->scr_synccookie)) return EBUSY;
    struct wsdisplay_softc* sc = scr->sc;
    const int s = spltty();
    scr->scr_syncops = ops;
    scr->scr_synccookie = cookie;
    if (scr == sc->sc_focus) sc->sc_flags |= SC_XATTACHED;
    splx(s);
    return 0;
}

int wsscreen_detach_sync(struct wsscreen* scr) {
    if (scr->scr_syncops == nullptr) return EINVAL;
    struct wsdisplay_softc* sc = scr->sc;
    const int s = spltty();
    scr->scr_syncops = nullptr;
    scr->scr_synccookie = nullptr;
    if (scr == sc->sc_focus) sc->sc_flags &= ~SC_XATTACHED;
    splx(s);
    return 0;
}

int wsscreen_lookup_sync(struct wsscreen* scr, const struct wsscreen_syncops* ops, void** cookiep) {
    if (scr->scr_syncops == nullptr || scr->scr_syncops != ops) return EINVAL;
    *cookiep = scr->scr_synccookie;
    return 0;
}

void wsdisplay_swdone_cb(void* arg, int error, int waitok) {
    (void)waitok;
    auto* sc = static_cast<struct wsdisplay_softc*>(arg);
    mutex_enter(&sc->sc_flagsmtx);
    if (error != 0) sc->sc_flags |= SC_SWITCHERROR;
    sc->sc_flags &= ~SC_SWITCHPENDING;
    cv_signal(&sc->sc_flagscv);
    mutex_exit(&sc->sc_flagsmtx);
}

// Asks the focused screen's controlling process to take the display back
// (attach 1) or give it up (attach 0), and waits for its answer.  Thread
// context; may sleep.
int wsdisplay_dosync(struct wsdisplay_softc* sc, int attach) {
    struct wsscreen* scr = sc->sc_focus;
    if (scr == nullptr || scr->scr_syncops == nullptr) return 0;

    // The pending flag is the switch's too: a switch under way keeps it.
    {
        const int s = spltty();
        if ((sc->sc_flags & SC_SWITCHPENDING) != 0) {
            splx(s);
            return EBUSY;
        }
        mutex_enter(&sc->sc_flagsmtx);
        sc->sc_flags = (sc->sc_flags | SC_SWITCHPENDING) & ~SC_SWITCHERROR;
        mutex_exit(&sc->sc_flagsmtx);
        splx(s);
    }

    const struct wsscreen_syncops* ops = scr->scr_syncops;
    int res = attach ? (*ops->attach)(scr->scr_synccookie, 1, wsdisplay_swdone_cb, sc)
                     : (*ops->detach)(scr->scr_synccookie, 1, wsdisplay_swdone_cb, sc);
    if (res == EAGAIN) {
        res = 0;
        mutex_enter(&sc->sc_flagsmtx);
        // Interrupted, the answer still comes (at the latest when the
        // process's time runs out) and drops the flag.
        while ((sc->sc_flags & SC_SWITCHPENDING) != 0 && res == 0) res = cv_wait_sig(&sc->sc_flagscv, &sc->sc_flagsmtx);
        const bool failed = (sc->sc_flags & SC_SWITCHERROR) != 0;
        mutex_exit(&sc->sc_flagsmtx);
        if (res != 0) return res;
        if (failed) return EIO;
    } else {
        clear_flags(sc, SC_SWITCHPENDING);
        if (res != 0) return res;
    }
    if (attach)
        set_flags(sc, SC_XATTACHED);
    else
        clear_flags(sc, SC_XATTACHED);
    return 0;
}

int wsdisplay_handlex(int resume) {
    for (int unit = 0; unit < wsdisplay_cd.cd_ndevs; unit++) {
        auto* sc = static_cast<struct wsdisplay_softc*>(device_lookup_private(&wsdisplay_cd, unit));
        if (sc == nullptr) continue;
        if (const int res = wsdisplay_dosync(sc, resume); res != 0) return res;
    }
    return 0;
}

bool wsdisplay_suspend(device_t dv, const struct pmf_qual* qual) {
    (void)qual;
    struct wsdisplay_softc* sc = softc_of(dv);
    struct wsscreen* scr = sc->sc_focus;
    if (scr != nullptr && scr->scr_syncops != nullptr && (sc->sc_flags & SC_XATTACHED) != 0) {
        kern::printf("%s: emergency X server detach\n", device_xname(dv));
        (void)wsdisplay_dosync(sc, 0);
    }
    return (sc->sc_flags & SC_XATTACHED) == 0;
}

void wsdisplay_reset(device_t dv, int op) {
    struct wsdisplay_softc* sc = softc_of(dv);
    struct wsscreen* scr = sc->sc_focus;
    if (scr == nullptr) return;
    switch (op) {
        case WSDISPLAY_RESETEMUL:
            if (scr->scr_dconf->wsemul != nullptr)
                (*scr->scr_dconf->wsemul->reset)(scr->scr_dconf->wsemulcookie, WSEMUL_RESET);
            break;
        case WSDISPLAY_RESETCLOSE:
            wsdisplay_closescreen(sc, scr);
            break;
        default:
            break;
    }
}
