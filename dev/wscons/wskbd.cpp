// The keyboard layer: key events from keyboard drivers become characters
// for the display (translating mode) or events for a reader (event mode);
// modifiers, LEDs, key repeat, compose, the command hot keys, and the
// console keyboard before and after the keyboard device attaches.

#include "dev/wscons/wskbdvar.h"

#include <machine/intr.h>

#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsmuxvar.h"
#include "sys/cons.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pmf.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vattr.h"

// Power-management events of the audio keys.
#define PMFE_AUDIO_VOLUME_UP 7
#define PMFE_AUDIO_VOLUME_DOWN 8
#define PMFE_AUDIO_VOLUME_TOGGLE 9

// The debugger's entry, a weak reference: host programs built without
// the debugger or its stand-in leave it out.
extern "C" void cpu_Debugger(void) __attribute__((weak));

// Activity type of a key event.
#define DVA_SYSTEM 1

// Display parameter requests and their record.
#define WSDISPLAYIO_GETPARAM 0xC0205752UL
#define WSDISPLAYIO_SETPARAM 0xC0205753UL

namespace {

struct display_param {
    uint32_t param;
    int32_t min, max, curval;
    int32_t reserved[4];
};
static_assert(sizeof(struct display_param) == 32, "display parameter record is 32 bytes");

}  // namespace

struct wskbd_bell_data wskbd_default_bell_data = {WSKBD_BELL_DOALL, 1500, 100, 50};
struct wskbd_keyrepeat_data wskbd_default_keyrepeat_data = {WSKBD_KEYREPEAT_DOALL, 400, 100};

struct wskbd_internal wskbd_console_data;
device_t wskbd_console_device;
int wskbd_console_initted;

namespace {

// What the console read has translated but not yet handed out.
keysym_t cn_pending[2];
int cn_npending;
int cn_next;

const struct wsevsrc_ops wskbd_srcops = {
    WSMUX_KBD, wskbd_mux_open, wskbd_mux_close, wskbd_do_ioctl, wskbd_displayioctl, wskbd_set_display,
};

struct wskbd_softc* softc_of(device_t dev) { return static_cast<struct wskbd_softc*>(device_private(dev)); }

void stop_repeat(struct wskbd_softc* sc) {
    sc->sc_repeating = 0;
    callout_stop(&sc->sc_repeat_ch);
}

int leds_of(unsigned int mods) {
    int leds = 0;
    if (mods & (MOD_SHIFTLOCK | MOD_CAPSLOCK)) leds |= WSKBD_LED_CAPS;
    if (mods & MOD_NUMLOCK) leds |= WSKBD_LED_NUM;
    if (mods & MOD_COMPOSE) leds |= WSKBD_LED_COMPOSE;
    if (mods & MOD_HOLDSCREEN) leds |= WSKBD_LED_SCROLL;
    return leds;
}

void update_leds(struct wskbd_internal* id) {
    struct wskbd_softc* sc = id->t_sc;
    if (sc == nullptr) return;
    const int leds = leds_of(id->t_modifiers);
    if (leds == sc->sc_ledstate) return;
    sc->sc_ledstate = leds;
    (*sc->sc_accessops->set_leds)(sc->sc_accesscookie, leds);
}

void update_modifier(struct wskbd_internal* id, bool press, unsigned int mask) {
    if (press)
        id->t_modifiers |= mask;
    else
        id->t_modifiers &= ~mask;
}

void change_displayparam(struct wskbd_softc* sc, uint32_t param, int step, bool wrap) {
    struct display_param dp = {};
    dp.param = param;
    if (wsdisplay_param(sc->sc_base.me_dispdv, WSDISPLAYIO_GETPARAM, &dp) != 0) return;
    int v = dp.curval + step;
    if (v > dp.max) v = wrap ? dp.min : dp.max;
    if (v < dp.min) v = wrap ? dp.max : dp.min;
    dp.curval = v;
    (void)wsdisplay_param(sc->sc_base.me_dispdv, WSDISPLAYIO_SETPARAM, &dp);
}

// Carries out a command that needs the display; false when it is none of
// those, so that the key counts as a plain one.
bool internal_command(struct wskbd_softc* sc, keysym_t ksym) {
    device_t disp = sc->sc_base.me_dispdv;
    if (ksym >= KS_Cmd_Screen0 && ksym <= KS_Cmd_Screen0 + 9) {
        (void)wsdisplay_switch(disp, ksym - KS_Cmd_Screen0, 0);
        return true;
    }
    switch (ksym) {
        case KS_Cmd_ResetEmul: wsdisplay_reset(disp, 0); return true;
        case KS_Cmd_ResetClose: wsdisplay_reset(disp, 1); return true;
        case KS_Cmd_BrightnessUp: change_displayparam(sc, 1, 1, false); return true;
        case KS_Cmd_BrightnessDown: change_displayparam(sc, 1, -1, false); return true;
        case KS_Cmd_BrightnessRotate: change_displayparam(sc, 1, 1, true); return true;
        case KS_Cmd_ContrastUp: change_displayparam(sc, 2, 1, false); return true;
        case KS_Cmd_ContrastDown: change_displayparam(sc, 2, -1, false); return true;
        case KS_Cmd_ContrastRotate: change_displayparam(sc, 2, 1, true); return true;
        case KS_Cmd_BacklightOn: change_displayparam(sc, 3, 1, false); return true;
        case KS_Cmd_BacklightOff: change_displayparam(sc, 3, -1, false); return true;
        case KS_Cmd_BacklightToggle: change_displayparam(sc, 3, 1, true); return true;
        default: return false;
    }
}

bool is_keypad(keysym_t ks) { return KS_IS_FUNCTION(ks) && KS_FUNCTION_GROUP(ks) == 0xF2; }

keysym_t latin_upper(keysym_t ks) {
    if ((ks >= 0x61 && ks <= 0x7A) || (ks >= 0xE0 && ks <= 0xFE && ks != 0xF7)) return static_cast<keysym_t>(ks - 0x20);
    return ks;
}

void wskbd_repeat(void* arg) {
    auto* sc = static_cast<struct wskbd_softc*>(arg);
    const int s = splvm();
    if (sc->sc_repeating == 0) {
        splx(s);
        return;
    }
    if (sc->sc_translating && sc->sc_base.me_dispdv != nullptr) {
        for (int i = 0; i < sc->sc_repeating && i < 2; i++)
            wsdisplay_kbdinput(sc->sc_base.me_dispdv, sc->id->t_symbols[i]);
    }
    callout_schedule(&sc->sc_repeat_ch, mstohz(sc->sc_keyrepeat_data.delN));
    splx(s);
}

}  // namespace

int wskbd_enable(struct wskbd_softc* sc, int on) {
    if (sc->sc_base.me_dispdv != nullptr) return 0;
    if (sc->sc_repeating) stop_repeat(sc);
    return (*sc->sc_accessops->enable)(sc->sc_accesscookie, on);
}

// ---- Translation.

int wskbd_translate(struct wskbd_internal* id, unsigned int type, int value) {
    struct wskbd_softc* sc = id->t_sc;

    if (type == WSCONS_EVENT_ALL_KEYS_UP) {
        id->t_modifiers &= ~static_cast<unsigned int>(MOD_HELD);
        update_leds(id);
        return 0;
    }

    struct wscons_keymap lookup;
    const struct wscons_keymap* kp;
    if (sc != nullptr) {
        if (sc->sc_hotkey != nullptr && (*sc->sc_hotkey)(sc, sc->sc_hotkeycookie, type, value) != 0) return 0;
        if (value < 0 || value >= sc->sc_maplen) return 0;
        kp = &sc->sc_map[value];
    } else {
        if (id->t_keymap == nullptr) return 0;
        wskbd_get_mapentry(id->t_keymap, value, &lookup);
        kp = &lookup;
    }

    bool press = type == WSCONS_EVENT_KEY_DOWN;
    bool iscommand = false;
    if (sc != nullptr) {
        keysym_t cmd = KS_voidSymbol;
        switch (kp->command) {
            case KS_voidSymbol: break;
            case KS_Cmd:
                update_modifier(id, press, MOD_COMMAND);
                if (press) cmd = kp->group1[0];
                break;
            case KS_Cmd1: update_modifier(id, press, MOD_COMMAND1); break;
            case KS_Cmd2: update_modifier(id, press, MOD_COMMAND2); break;
            case KS_Cmd_VolumeUp:
                if (press) (void)pmf_event_inject(nullptr, PMFE_AUDIO_VOLUME_UP);
                break;
            case KS_Cmd_VolumeDown:
                if (press) (void)pmf_event_inject(nullptr, PMFE_AUDIO_VOLUME_DOWN);
                break;
            case KS_Cmd_VolumeToggle:
                if (press) (void)pmf_event_inject(nullptr, PMFE_AUDIO_VOLUME_TOGGLE);
                break;
            default:
                if (press) cmd = kp->command;
                break;
        }
        const unsigned int both = MOD_COMMAND1 | MOD_COMMAND2;
        if (press && cmd != KS_voidSymbol &&
            ((id->t_modifiers & MOD_COMMAND) != 0 || (id->t_modifiers & both) == both)) {
            if (cmd == KS_Cmd_Debugger) {
                // Only the console keyboard, only when allowed, and never
                // into a debugger that already runs.
                if (sc->sc_isconsole && db_fromconsole != 0 && db_active == 0 && cpu_Debugger != nullptr)
                    cpu_Debugger();
                press = false;
                iscommand = true;
            } else if (sc->sc_base.me_dispdv != nullptr) {
                iscommand = internal_command(sc, cmd);
            }
        }
    }

    switch (kp->group1[0]) {
        case KS_Shift_L: update_modifier(id, press, MOD_SHIFT_L); break;
        case KS_Shift_R: update_modifier(id, press, MOD_SHIFT_R); break;
        case KS_Control_L: update_modifier(id, press, MOD_CONTROL_L); break;
        case KS_Control_R: update_modifier(id, press, MOD_CONTROL_R); break;
        case KS_Alt_L: update_modifier(id, press, MOD_META_L); break;
        case KS_Alt_R: update_modifier(id, press, MOD_META_R); break;
        case KS_Mode_switch: update_modifier(id, press, MOD_MODESHIFT); break;
        case KS_Caps_Lock:
            if (press) id->t_modifiers ^= MOD_CAPSLOCK;
            break;
        case KS_Shift_Lock:
            if (press) id->t_modifiers ^= MOD_SHIFTLOCK;
            break;
        case KS_Num_Lock:
            if (press) id->t_modifiers ^= MOD_NUMLOCK;
            break;
        case KS_Hold_Screen:
            if (sc != nullptr && press) {
                id->t_modifiers ^= MOD_HOLDSCREEN;
                if (sc->sc_base.me_dispdv != nullptr)
                    wsdisplay_kbdholdscreen(sc->sc_base.me_dispdv, id->t_modifiers & MOD_HOLDSCREEN);
            }
            break;
        default: break;
    }
    if (!press || iscommand) {
        update_leds(id);
        return 0;
    }

    const keysym_t* group = (id->t_modifiers & MOD_MODESHIFT) ? kp->group2 : kp->group1;
    const unsigned int mods = id->t_modifiers;
    keysym_t ksym;
    if ((mods & MOD_NUMLOCK) && is_keypad(group[1]))
        ksym = (mods & MOD_ANYSHIFT) ? group[0] : group[1];
    else if ((mods & (MOD_ANYSHIFT | MOD_CAPSLOCK)) == 0)
        ksym = group[0];
    else if (mods & MOD_CAPSLOCK)
        ksym = latin_upper((mods & (MOD_SHIFT_L | MOD_SHIFT_R)) ? group[1] : group[0]);
    else
        ksym = group[1];

    if (KS_IS_DEAD(ksym)) {
        if (id->t_composelen == 0) {
            id->t_modifiers |= MOD_COMPOSE;
            id->t_composebuf[0] = ksym;
            id->t_composelen = 1;
            update_leds(id);
            return 0;
        }
    } else if (KS_IS_KEYCODE(ksym)) {
        update_leds(id);
        return 0;
    } else if (KS_IS_FUNCTION(ksym)) {
        const unsigned grp = KS_FUNCTION_GROUP(ksym);
        if (grp != 0xF2 && grp != 0xF3) {
            if (ksym == KS_Multi_key) {
                id->t_modifiers |= MOD_COMPOSE;
                id->t_composelen = 2;
            }
            update_leds(id);
            return 0;
        }
    }

    if (id->t_composelen > 0) {
        id->t_composebuf[2 - id->t_composelen] = ksym;
        if (--id->t_composelen != 0) return 0;
        ksym = wskbd_compose_value(id->t_composebuf);
        id->t_modifiers &= ~static_cast<unsigned int>(MOD_COMPOSE);
    }

    update_leds(id);
    if (KS_IS_DEAD(ksym) || KS_IS_KEYCODE(ksym) || KS_IS_FUNCTION(ksym)) {
        id->t_symbols[0] = ksym;
        return 1;
    }
    keysym_t res = ksym;
    if (mods & MOD_ANYCONTROL) {
        if (res == ' ' || (res >= 0x40 && res <= 0x7A))
            res &= 0x1F;
        else if (res == '2')
            res = 0;
        else if (res >= '3' && res <= '7')
            res = static_cast<keysym_t>(res - '3' + 0x1B);
        else if (res == '8')
            res = 0x7F;
        else if (res == '/')
            res = 0x1F;
    }
    if (mods & MOD_ANYMETA) {
        if (id->t_flags & WSKBD_META_ESC) {
            id->t_symbols[0] = 0x1B;
            id->t_symbols[1] = res;
            return 2;
        }
        res |= 0x80;
    }
    id->t_symbols[0] = res;
    return 1;
}

// ---- Driver side.

void wskbd_input(device_t dev, unsigned int type, int value) {
    struct wskbd_softc* sc = softc_of(dev);
    if (sc->sc_repeating) stop_repeat(sc);
    (void)device_active(dev, DVA_SYSTEM);

    if (sc->sc_translating) {
        const int n = wskbd_translate(sc->id, type, value);
        if (n <= 0) return;
        if (device_t disp = sc->sc_base.me_dispdv; disp != nullptr) {
            wsdisplay_kbdinput(disp, sc->id->t_symbols[0]);
            if (n == 2) wsdisplay_kbdinput(disp, sc->id->t_symbols[1]);
        }
        if (sc->sc_keyrepeat_data.del1 != 0) {
            sc->sc_repeating = n;
            callout_schedule(&sc->sc_repeat_ch, mstohz(sc->sc_keyrepeat_data.del1));
        }
        return;
    }

    struct wseventvar* evar = sc->sc_base.me_evp;
    if (evar == nullptr) return;
    struct wsevent ev = {};
    ev.type = type;
    ev.value = value;
    if (sc->sc_evtrans_len > 0)
        ev.value = value >= 0 && value < sc->sc_evtrans_len ? sc->sc_evtrans[value] : 0;
    if (wsevent_inject(evar, &ev, 1) != 0) log(LOG_WARNING, "%s: event queue overflow\n", device_xname(dev));
}

void wskbd_rawinput(device_t dev, const unsigned char* tbuf, int len) {
    struct wskbd_softc* sc = softc_of(dev);
    device_t disp = sc->sc_base.me_dispdv;
    if (disp == nullptr) return;
    for (int i = 0; i < len; i++) wsdisplay_kbdinput(disp, tbuf[i]);
}

device_t wskbd_hotkey_register(device_t dev, void* cookie, wskbd_hotkey_plugin routine) {
    struct wskbd_softc* sc = softc_of(dev);
    sc->sc_hotkey = routine;
    sc->sc_hotkeycookie = cookie;
    return dev;
}

void wskbd_hotkey_deregister(device_t dev) {
    struct wskbd_softc* sc = softc_of(dev);
    sc->sc_hotkey = nullptr;
    sc->sc_hotkeycookie = nullptr;
}

void wskbd_set_evtrans(device_t dev, const uint16_t* tab, int len) {
    struct wskbd_softc* sc = softc_of(dev);
    sc->sc_evtrans = tab;
    sc->sc_evtrans_len = len;
}

int wskbddevprint(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("wskbd at %s", pnp);
    return UNCONF;
}

// ---- The console keyboard.

void wskbd_cnattach(const struct wskbd_consops* consops, void* conscookie, const struct wskbd_mapdata* mapdata) {
    wskbd_console_data.t_keymap = mapdata;
    wskbd_console_data.t_consops = consops;
    wskbd_console_data.t_consaccesscookie = conscookie;
    if (mapdata->layout & KB_METAESC) wskbd_console_data.t_flags |= WSKBD_META_ESC;
    wsdisplay_set_cons_kbd(wskbd_cngetc, wskbd_cnpollc, wskbd_cnbell);
    wskbd_console_initted = 1;
}

void wskbd_cndetach(void) {
    wskbd_console_data.t_keymap = nullptr;
    wskbd_console_data.t_consops = nullptr;
    wskbd_console_data.t_consaccesscookie = nullptr;
    wsdisplay_unset_cons_kbd();
    wskbd_console_initted = 0;
}

namespace {

// No console keyboard, or the console keyboard is read as events.
bool console_off() {
    if (!wskbd_console_initted || wskbd_console_data.t_consops == nullptr) return true;
    return wskbd_console_device != nullptr && !softc_of(wskbd_console_device)->sc_translating;
}

}  // namespace

int wskbd_cngetc(dev_t) {
    if (console_off()) return 0;
    for (;;) {
        while (cn_next < cn_npending) {
            const keysym_t ks = cn_pending[cn_next++];
            if (KS_IS_PLAIN(ks) && KS_LATIN1_BYTE(ks) >= 0) return ks;
        }
        cn_next = cn_npending = 0;
        unsigned int type;
        int value;
        (*wskbd_console_data.t_consops->getc)(wskbd_console_data.t_consaccesscookie, &type, &value);
        if (type == WSCONS_EVENT_ASCII) {
            wskbd_console_data.t_modifiers = 0;
            return value;
        }
        const int n = wskbd_translate(&wskbd_console_data, type, value);
        for (int i = 0; i < n; i++) cn_pending[i] = wskbd_console_data.t_symbols[i];
        cn_npending = n;
    }
}

void wskbd_cnpollc(dev_t, int on) {
    if (console_off()) return;
    (*wskbd_console_data.t_consops->pollc)(wskbd_console_data.t_consaccesscookie, on);
}

void wskbd_cnbell(dev_t, unsigned int pitch, unsigned int period, unsigned int volume) {
    const struct wskbd_consops* ops = wskbd_console_data.t_consops;
    if (ops != nullptr && ops->bell != nullptr) (*ops->bell)(wskbd_console_data.t_consaccesscookie, pitch, period, volume);
}

// ---- Autoconfiguration.

struct cfattach wskbd_ca = {
    "wskbd", {}, sizeof(struct wskbd_softc), DEVF_PRIV_ALLOC, wskbd_match, wskbd_attach,
    wskbd_detach, wskbd_activate, nullptr, nullptr,
};

int wskbd_match(device_t, struct cfdata* cf, void* aux) {
    const auto* ap = static_cast<const struct wskbddev_attach_args*>(aux);
    const int console = cf->cf_loc[WSKBDDEVCF_CONSOLE];
    if (console == WSKBDDEVCF_CONSOLE_DEFAULT) return 1;
    return console == (ap->console != 0 ? 1 : 0) ? 10 : 0;
}

void wskbd_attach(device_t, device_t self, void* aux) {
    struct wskbd_softc* sc = softc_of(self);
    const auto* ap = static_cast<const struct wskbddev_attach_args*>(aux);

    sc->sc_base.me_dv = self;
    sc->sc_base.me_ops = &wskbd_srcops;
    sc->sc_hotkey = nullptr;
    sc->sc_hotkeycookie = nullptr;
    sc->sc_evtrans = nullptr;
    sc->sc_evtrans_len = 0;
    sc->sc_isconsole = ap->console;

    const int mux = sc->sc_isconsole ? -1 : self->dv_cfdata->cf_loc[WSKBDDEVCF_MUX];
    if (mux >= 0) aprint_normal(" mux %d", mux);

    if (sc->sc_isconsole) {
        sc->id = &wskbd_console_data;
        // A driver that claims the console without having set it up.
        if (sc->id->t_keymap == nullptr) sc->id->t_keymap = ap->keymap;
    } else {
        sc->id = static_cast<struct wskbd_internal*>(kmem_zalloc(sizeof(struct wskbd_internal), KM_SLEEPOK));
        sc->id->t_keymap = ap->keymap;
        if (ap->keymap->layout & KB_METAESC) sc->id->t_flags |= WSKBD_META_ESC;
    }

    callout_init(&sc->sc_repeat_ch, 0);
    callout_setfunc(&sc->sc_repeat_ch, wskbd_repeat, sc);
    sc->id->t_sc = sc;
    sc->sc_accessops = ap->accessops;
    sc->sc_accesscookie = ap->accesscookie;
    sc->sc_translating = 1;
    sc->sc_ledstate = -1;
    sc->sc_repeating = 0;

    sc->sc_map = nullptr;
    sc->sc_maplen = 0;
    if (wskbd_load_keymap(sc->id->t_keymap, &sc->sc_map, &sc->sc_maplen) != 0) panic("cannot load keymap");
    sc->sc_layout = sc->id->t_keymap->layout;
    sc->sc_bell_data = wskbd_default_bell_data;
    sc->sc_keyrepeat_data = wskbd_default_keyrepeat_data;

    if (sc->sc_isconsole) {
        wskbd_console_device = self;
        aprint_normal(": console keyboard");
        wsdisplay_set_console_kbd(&sc->sc_base);
        if (sc->sc_base.me_dispdv != nullptr) aprint_normal(", using %s", device_xname(sc->sc_base.me_dispdv));
    }
    aprint_naive("\n");
    aprint_normal("\n");

    if (mux >= 0) {
        struct wsmux_softc* m = wsmux_getmux(mux);
        const int error = m != nullptr ? wsmux_attach_sc(m, &sc->sc_base) : ENOMEM;
        if (error != 0) aprint_error_dev(self, "attach error=%d\n", error);
    }

    if (!pmf_device_register(self, wskbd_suspend, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    else if (!pmf_class_input_register(self))
        aprint_error_dev(self, "couldn't register as input device\n");
}

int wskbd_activate(device_t self, int act) {
    if (act == DEVICE_DEACTIVATE) softc_of(self)->sc_dying = 1;
    return 0;
}

bool wskbd_suspend(device_t dv, const struct pmf_qual*) {
    struct wskbd_softc* sc = softc_of(dv);
    const int s = splvm();
    stop_repeat(sc);
    splx(s);
    return true;
}

int wskbd_detach(device_t self, int) {
    struct wskbd_softc* sc = softc_of(self);

    if (sc->sc_base.me_parent != nullptr) wsmux_detach_sc(&sc->sc_base);
    callout_halt(&sc->sc_repeat_ch, nullptr);
    callout_destroy(&sc->sc_repeat_ch);
    if (sc->sc_isconsole) {
        wskbd_console_device = nullptr;
        // The console read must not translate through this record any more.
        wskbd_console_data.t_sc = nullptr;
    }
    pmf_device_deregister(self);

    wsevent_detach_readers(sc->sc_base.me_evp, &sc->sc_refcnt, sc, "wskdet", "wskbd_detach", self);

    const int maj = cdevsw_lookup_major(&wskbd_cdevsw);
    const int mn = device_unit(self);
    vdevgone(maj, mn, mn, VCHR);

    if (sc->sc_maplen > 0) kmem_free(sc->sc_map, static_cast<size_t>(sc->sc_maplen) * sizeof(struct wscons_keymap));
    sc->sc_map = nullptr;
    sc->sc_maplen = 0;
    if (!sc->sc_isconsole) kmem_free(sc->id, sizeof(struct wskbd_internal));
    sc->id = nullptr;
    return 0;
}

// ---- Display and multiplexer side.

int wskbd_set_display(device_t dev, struct wsevsrc* me) {
    struct wskbd_softc* sc = softc_of(dev);
    if (sc->sc_isconsole) return EBUSY;
    device_t displaydv = me != nullptr ? me->me_dispdv : nullptr;
    if (displaydv != nullptr) {
        if (sc->sc_base.me_dispdv != nullptr) return EBUSY;
        const int error = wskbd_enable(sc, 1);
        if (error != 0) return error;
        sc->sc_base.me_dispdv = displaydv;
        aprint_verbose_dev(dev, "connecting to %s\n", device_xname(displaydv));
        return 0;
    }
    device_t odisplay = sc->sc_base.me_dispdv;
    if (odisplay == nullptr) return ENXIO;
    sc->sc_base.me_dispdv = nullptr;
    const int error = wskbd_enable(sc, 0);
    if (error != 0) {
        sc->sc_base.me_dispdv = odisplay;
        return error;
    }
    aprint_verbose_dev(dev, "disconnecting from %s\n", device_xname(odisplay));
    return 0;
}

struct wsevsrc* wskbd_set_console_display(device_t displaydv, struct wsmux_softc* mux) {
    if (wskbd_console_device == nullptr) return nullptr;
    struct wskbd_softc* sc = softc_of(wskbd_console_device);
    sc->sc_base.me_dispdv = displaydv;
    if (mux != nullptr) (void)wsmux_attach_sc(mux, &sc->sc_base);
    return &sc->sc_base;
}

int wskbd_pickfree(void) {
    for (int i = 0; i < wskbd_cd.cd_ndevs; i++) {
        auto* sc = static_cast<struct wskbd_softc*>(device_lookup_private(&wskbd_cd, i));
        if (sc != nullptr && sc->sc_base.me_dispdv == nullptr) return i;
    }
    return -1;
}

int wskbd_add_mux(int unit, struct wsmux_softc* mux) {
    auto* sc = static_cast<struct wskbd_softc*>(device_lookup_private(&wskbd_cd, unit));
    if (sc == nullptr) return ENXIO;
    if (sc->sc_base.me_parent != nullptr || sc->sc_base.me_evp != nullptr) return EBUSY;
    return wsmux_attach_sc(mux, &sc->sc_base);
}

int wskbd_mux_open(struct wsevsrc* me, struct wseventvar* evp) {
    auto* sc = reinterpret_cast<struct wskbd_softc*>(me);
    if (sc->sc_dying) return EIO;
    if (sc->sc_base.me_evp != nullptr) return EBUSY;
    sc->sc_base.me_evp = evp;
    sc->sc_translating = 0;
    const int error = wskbd_enable(sc, 1);
    if (error != 0) {
        sc->sc_base.me_evp = nullptr;
        sc->sc_translating = 1;
    }
    return error;
}

int wskbd_mux_close(struct wsevsrc* me) {
    auto* sc = reinterpret_cast<struct wskbd_softc*>(me);
    sc->sc_base.me_evp = nullptr;
    sc->sc_translating = 1;
    (void)wskbd_enable(sc, 0);
    return 0;
}
