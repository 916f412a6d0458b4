// The PC keyboard on the keyboard slot of the port layer.  Whatever the
// keyboard and controller can do, codes reach the decoder as scan-code
// set 1: translated by the controller, sent as set 1 by the keyboard, or
// translated here from set 2.  The keyboard layer gets set-1 make codes,
// 0x80 + code for keys behind 0xe0 and 0x7f for pause.

#include "dev/pckbport/pckbdvar.h"

#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "dev/wscons/wsksymvar.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

#ifndef WSKBDIO_GTYPE
#define WSKBDIO_GTYPE 0x40045700UL
#endif
#ifndef WSKBD_TYPE_PC_XT
#define WSKBD_TYPE_PC_XT 3
#endif

// The slot locator of the rows at the port layer's attribute: "slot=-1".
#define PCKBPORTCF_SLOT 0
#define PCKBPORTCF_SLOT_DEFAULT (-1)

struct pckbd_internal pckbd_consdata;
pckbd_bell_fn_t pckbd_bell_fn;
void* pckbd_bell_fn_arg;

const struct wskbd_accessops pckbd_accessops = {pckbd_enable, pckbd_set_leds, pckbd_ioctl};
const struct wskbd_consops pckbd_consops = {pckbd_cngetc, pckbd_cnpollc, pckbd_cnbell};

struct cfattach pckbd_ca = {
    "pckbd", {nullptr, nullptr}, sizeof(struct pckbd_softc), DEVF_PRIV_ALLOC, pckbdprobe, pckbdattach,
    nullptr, nullptr, nullptr, nullptr,
};

namespace {

bool pckbd_is_console(pckbport_tag_t tag, pckbport_slot_t slot) {
    return pckbd_consdata.t_isconsole && tag == pckbd_consdata.t_kbctag && slot == pckbd_consdata.t_kbcslot;
}

int poll1(pckbport_tag_t tag, pckbport_slot_t slot, uint8_t byte) {
    const unsigned char cmd[1] = {byte};
    return pckbport_poll_cmd(tag, slot, cmd, 1, 0, nullptr, 0);
}

int sync1(pckbport_tag_t tag, pckbport_slot_t slot, uint8_t byte) {
    const unsigned char cmd[1] = {byte};
    return pckbport_enqueue_cmd(tag, slot, cmd, 1, 0, 1, nullptr);
}

// Reset by the keyboard's own command; the self-test's verdict byte in
// *answer.  Resets can take the keyboard hundreds of milliseconds.
int reset_keyboard(pckbport_tag_t tag, pckbport_slot_t slot, unsigned char* answer) {
    const unsigned char cmd[1] = {KBC_RESET};
    *answer = 0;
    return pckbport_poll_cmd(tag, slot, cmd, 1, 1, answer, 1);
}

int to_kbd_leds(int leds) {
    int out = 0;
    if (leds & WSKBD_LED_CAPS) out |= PCKBD_LED_CAPS;
    if (leds & WSKBD_LED_NUM) out |= PCKBD_LED_NUM;
    if (leds & WSKBD_LED_SCROLL) out |= PCKBD_LED_SCROLL;
    return out;
}

int from_kbd_leds(int state) {
    int out = 0;
    if (state & PCKBD_LED_CAPS) out |= WSKBD_LED_CAPS;
    if (state & PCKBD_LED_NUM) out |= WSKBD_LED_NUM;
    if (state & PCKBD_LED_SCROLL) out |= WSKBD_LED_SCROLL;
    return out;
}

// One byte from the keyboard, the interrupt's and the console's path in
// common: true with an event in *type and *key.
bool pckbd_byte(struct pckbd_internal* id, int data, unsigned int* type, int* key) {
    if (!id->t_translating) {
        if (data == 0xf0) {
            id->t_releasing = 0x80;
            return false;
        }
        data = pckbd_scancode_translate(id, data);
        if (data == 0) return false;
    }
    if (data == 0xe0) {
        id->t_extended0 = 0x80;
        return false;
    }
    if (data == 0xe1) {
        id->t_extended1 = 2;
        return false;
    }
    return pckbd_decode(id, data, type, key) != 0;
}

}  // namespace

int pckbd_set_xtscancode(pckbport_tag_t kbctag, pckbport_slot_t kbcslot, struct pckbd_internal* id) {
    int res = 0;
    unsigned char cmd[2];
    switch (pckbport_xt_translation(kbctag, kbcslot, 1)) {
        case 1:
            // The controller translates set 2: make sure the keyboard speaks it.
            cmd[0] = KBC_SETTABLE;
            cmd[1] = 2;
            if (pckbport_poll_cmd(kbctag, kbcslot, cmd, 2, 0, nullptr, 0) != 0) {
                aprint_debug("pckbd: error setting scanset 2\n");
                // A keyboard refusing the table command is left in its
                // default, set 2, after a reset.
                cmd[0] = KBC_RESET;
                (void)pckbport_poll_cmd(kbctag, kbcslot, cmd, 1, 1, nullptr, 1);
                pckbport_flush(kbctag, kbcslot);
            }
            if (id != nullptr) id->t_translating = 1;
            break;
        case -1:
            // No translation possible: set 2 is translated in software.
            if (id != nullptr) id->t_translating = 0;
            break;
        default:
            cmd[0] = KBC_SETTABLE;
            cmd[1] = 1;
            res = pckbport_poll_cmd(kbctag, kbcslot, cmd, 2, 0, nullptr, 0);
            if (res != 0) aprint_debug("pckbd: error setting scanset 1\n");
            if (id != nullptr) id->t_translating = 1;
            break;
    }
    return res;
}

int pckbd_init(struct pckbd_internal* t, pckbport_tag_t kbctag, pckbport_slot_t kbcslot, int console) {
    *t = {};
    t->t_isconsole = console;
    t->t_kbctag = kbctag;
    t->t_kbcslot = kbcslot;
    return pckbd_set_xtscancode(kbctag, kbcslot, t);
}

int pckbd_scancode_translate(struct pckbd_internal* id, int datain) {
    if (id->t_translating) return datain;
    if (datain == 0xf0) {
        id->t_releasing = 0x80;
        return 0;
    }
    if (datain == 0xe0 || datain == 0xe1) return datain;

    if (id->t_extended1 == 2 && datain == 0x14) return 0x1d | id->t_releasing;
    if (id->t_extended1 == 1 && datain == 0x77) return 0x45 | id->t_releasing;

    // A code with no set-1 key becomes 0xff, which decodes as key 0x7f
    // (0xff behind 0xe0).
    const bool ext = id->t_extended0 != 0;
    const size_t n = ext ? sizeof pckbd_xtbl_ext : sizeof pckbd_xtbl;
    if (datain < 0 || static_cast<size_t>(datain) >= n) return 0xff | id->t_releasing;
    int v = ext ? pckbd_xtbl_ext[datain] : pckbd_xtbl[datain];
    if (v == 0) {
        v = 0xff;
    } else if (v & 0x80) {
        id->t_extended0 = 0x80;
        v &= 0x7f;
    }
    return v | id->t_releasing;
}

int pckbd_decode(struct pckbd_internal* id, int datain, unsigned int* type, int* dataout) {
    const int code = datain & 0x7f;
    int release = datain & 0x80;

    if (id->t_extended0 && (code == 0x2a || code == 0x36)) {
        // The keyboard's fake shifts around extended keys.
        id->t_extended0 = 0;
        return 0;
    }
    int key = code | id->t_extended0;
    id->t_extended0 = 0;

    if (id->t_extended1 == 2 && code == 0x1d) {
        id->t_extended1 = 1;
        return 0;
    }
    if (id->t_extended1 == 1 && code == 0x45) {
        id->t_extended1 = 0;
        key = PCKBD_PAUSE_KEY;
    } else {
        id->t_extended1 = 0;
    }

    if (!id->t_translating) release = id->t_releasing;

    if (release) {
        id->t_releasing = 0;
        id->t_lastchar = 0;
        *type = WSCONS_EVENT_KEY_UP;
    } else {
        // The keyboard's own repeats: the keyboard layer repeats by itself.
        if (key == id->t_lastchar) return 0;
        id->t_lastchar = key;
        *type = WSCONS_EVENT_KEY_DOWN;
    }
    *dataout = key;
    return 1;
}

void pckbd_input(void* vsc, int data) {
    auto* sc = static_cast<struct pckbd_softc*>(vsc);
    struct pckbd_internal* id = sc->id;
    // The handler is in place before the keyboard layer attaches, and the
    // layer may not attach at all: nobody to hand keys to.
    if (sc->sc_wskbddev == nullptr) return;

    if (sc->rawkbd) {
        if (!id->t_translating) {
            if (data == 0xf0) {
                id->t_releasing = 0x80;
                return;
            }
            data = pckbd_scancode_translate(id, data);
            if (data == 0) return;
            // Decoding is skipped, so the prefix state that chooses the
            // table and the release bit ends with each key here.
            if (data == 0xe0) {
                id->t_extended0 = 0x80;
            } else if (data != 0xe1) {
                id->t_extended0 = 0;
                id->t_releasing = 0;
            }
        }
        const unsigned char byte = static_cast<unsigned char>(data);
        wskbd_rawinput(sc->sc_wskbddev, &byte, 1);
        return;
    }

    unsigned int type;
    int key;
    if (pckbd_byte(id, data, &type, &key)) wskbd_input(sc->sc_wskbddev, type, key);
}

void pckbd_cngetc(void* v, unsigned int* type, int* data) {
    auto* t = static_cast<struct pckbd_internal*>(v);
    for (;;) {
        const int val = pckbport_poll_data(t->t_kbctag, t->t_kbcslot);
        if (val == -1) continue;
        if (pckbd_byte(t, val, type, data)) return;
    }
}

void pckbd_cnpollc(void* v, int on) {
    auto* t = static_cast<struct pckbd_internal*>(v);
    pckbport_set_poll(t->t_kbctag, t->t_kbcslot, on);
}

void pckbd_cnbell(void*, unsigned int pitch, unsigned int period, unsigned int volume) {
    pckbd_bell(pitch, period, volume, 1);
}

void pckbd_hookup_bell(pckbd_bell_fn_t fn, void* arg) {
    if (pckbd_bell_fn != nullptr) return;
    pckbd_bell_fn = fn;
    pckbd_bell_fn_arg = arg;
}

void pckbd_unhook_bell(pckbd_bell_fn_t fn, void* arg) {
    if (pckbd_bell_fn != fn && pckbd_bell_fn_arg != arg) return;
    pckbd_bell_fn = nullptr;
    pckbd_bell_fn_arg = nullptr;
}

void pckbd_bell(unsigned int pitch, unsigned int period, unsigned int volume, int poll) {
    if (pckbd_bell_fn != nullptr) pckbd_bell_fn(pckbd_bell_fn_arg, pitch, period, volume, poll);
}

void pckbd_set_leds(void* v, int leds) {
    auto* sc = static_cast<struct pckbd_softc*>(v);
    sc->sc_ledstate = to_kbd_leds(leds);
    const unsigned char cmd[2] = {KBC_SETLEDS, static_cast<unsigned char>(sc->sc_ledstate)};
    (void)pckbport_enqueue_cmd(sc->id->t_kbctag, sc->id->t_kbcslot, cmd, 2, 0, 0, nullptr);
}

int pckbd_ioctl(void* v, unsigned long cmd, void* data, int, struct lwp*) {
    auto* sc = static_cast<struct pckbd_softc*>(v);
    switch (cmd) {
        case WSKBDIO_GTYPE: *static_cast<int*>(data) = WSKBD_TYPE_PC_XT; return 0;
        case WSKBDIO_SETLEDS: {
            const int state = to_kbd_leds(*static_cast<int*>(data));
            const unsigned char c[2] = {KBC_SETLEDS, static_cast<unsigned char>(state)};
            const int res = pckbport_enqueue_cmd(sc->id->t_kbctag, sc->id->t_kbcslot, c, 2, 0, 1, nullptr);
            // What the keyboard took is what a later read reports.
            if (res == 0) sc->sc_ledstate = state;
            return res;
        }
        case WSKBDIO_GETLEDS: *static_cast<int*>(data) = from_kbd_leds(sc->sc_ledstate); return 0;
        case WSKBDIO_SETMODE: sc->rawkbd = *static_cast<int*>(data) == WSKBD_RAW; return 0;
        case WSKBDIO_COMPLEXBELL: {
            const auto* d = static_cast<const struct wskbd_bell_data*>(data);
            pckbd_bell(d->pitch, d->period, d->volume, 0);
            return 0;
        }
        default: return EPASSTHROUGH;
    }
}

int pckbd_enable(void* v, int on) {
    auto* sc = static_cast<struct pckbd_softc*>(v);
    const pckbport_tag_t tag = sc->id->t_kbctag;
    const pckbport_slot_t slot = sc->id->t_kbcslot;
    int res;
    if (on) {
        if (sc->sc_enabled) {
            aprint_debug("pckbd_enable: bad enable\n");
            return EBUSY;
        }
        pckbport_slot_enable(tag, slot, 1);
        res = poll1(tag, slot, KBC_ENABLE);
        if (res != 0) {
            kern::printf("pckbd_enable: command error\n");
            return res;
        }
        res = pckbd_set_xtscancode(tag, slot, sc->id);
        if (res != 0) return res;
        sc->sc_enabled = 1;
    } else {
        if (sc->id->t_isconsole) return EBUSY;
        res = sync1(tag, slot, KBC_DISABLE);
        if (res != 0) {
            kern::printf("pckbd_disable: command error\n");
            return res;
        }
        pckbport_slot_enable(tag, slot, 0);
        sc->sc_enabled = 0;
    }
    return 0;
}

int pckbdprobe(device_t, struct cfdata* cf, void* aux) {
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    // Another slot only when the configuration names it.
    if (pa->pa_slot != PCKBPORT_KBD_SLOT && (cf->cf_loc == nullptr || cf->cf_loc[PCKBPORTCF_SLOT] != pa->pa_slot))
        return 0;

    pckbport_flush(pa->pa_tag, pa->pa_slot);
    unsigned char resp;
    const int res = reset_keyboard(pa->pa_tag, pa->pa_slot, &resp);
    if (res != 0) {
        aprint_debug("pckbdprobe: reset error %d\n", res);
        // The console keyboard may be plugged in later.
        return pckbd_is_console(pa->pa_tag, pa->pa_slot) ? 1 : 0;
    }
    if (resp != KBR_RSTDONE) {
        kern::printf("pckbdprobe: reset response 0x%x\n", resp);
        return 0;
    }
    // Some keyboards acknowledge the reset twice.
    pckbport_flush(pa->pa_tag, pa->pa_slot);
    if (pckbd_set_xtscancode(pa->pa_tag, pa->pa_slot, nullptr) != 0) return 0;
    return 2;
}

void pckbdattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct pckbd_softc*>(device_private(self));
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    sc->sc_dev = self;
    const int isconsole = pckbd_is_console(pa->pa_tag, pa->pa_slot);

    aprint_normal("\n");

    if (isconsole) {
        sc->id = &pckbd_consdata;
        // Some keyboards come out of reset disabled.
        (void)poll1(pa->pa_tag, pa->pa_slot, KBC_ENABLE);
        sc->sc_enabled = 1;
    } else {
        sc->id = static_cast<struct pckbd_internal*>(kmem_zalloc(sizeof(struct pckbd_internal), KM_SLEEPOK));
        (void)pckbd_init(sc->id, pa->pa_tag, pa->pa_slot, 0);
        // Off until the keyboard layer opens it.
        (void)poll1(pa->pa_tag, pa->pa_slot, KBC_DISABLE);
        sc->sc_enabled = 0;
    }
    sc->id->t_sc = sc;

    pckbport_set_inputhandler(pa->pa_tag, pa->pa_slot, pckbd_input, sc, device_xname(self));

    if (!pmf_device_register(self, pckbd_suspend, pckbd_resume))
        aprint_error_dev(self, "couldn't establish power handler\n");

    struct wskbddev_attach_args a = {isconsole, &pckbd_keymapdata, &pckbd_accessops, sc};
    sc->sc_wskbddev = config_found_ia(self, "wskbddev", &a, wskbddevprint);
}

int pckbd_cnattach(pckbport_tag_t tag, int slot) {
    (void)pckbd_init(&pckbd_consdata, tag, slot, 1);
    const int res = poll1(tag, slot, KBC_ENABLE);
    wskbd_cnattach(&pckbd_consops, &pckbd_consdata, &pckbd_keymapdata);
    return res;
}

bool pckbd_suspend(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pckbd_softc*>(device_private(dv));
    if (sync1(sc->id->t_kbctag, sc->id->t_kbcslot, KBC_DISABLE) != 0) return false;
    pckbport_slot_enable(sc->id->t_kbctag, sc->id->t_kbcslot, 0);
    sc->sc_enabled = 0;
    return true;
}

bool pckbd_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pckbd_softc*>(device_private(dv));
    const pckbport_tag_t tag = sc->id->t_kbctag;
    const pckbport_slot_t slot = sc->id->t_kbcslot;
    pckbport_flush(tag, slot);
    unsigned char resp;
    const int res = reset_keyboard(tag, slot, &resp);
    if (res != 0)
        aprint_debug("pckbdprobe: reset error %d\n", res);
    else if (resp != KBR_RSTDONE)
        kern::printf("pckbdprobe: reset response 0x%x\n", resp);
    pckbport_flush(tag, slot);
    (void)pckbd_enable(sc, 1);
    return true;
}
