// The USB keyboard.  Keys reach the keyboard layer as their HID usages (the
// layouts in ukbdmap.cpp are indexed by usage); raw mode sends the PC scan
// codes of the same keys.

#include "dev/usb/ukbdvar.h"

#include "dev/usb/ukbdmap.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdivar.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdvar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/once.h"
#include "sys/pmf.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Turns each input report into key events by comparing it with the previous one. A report goes
// from ukbd_intr, which extracts modifiers and key codes, to ukbd_decode, directly or through a
// short callout, and then to deliver, which feeds either the keyboard layer or the console's
// polling buffer. The report layout is learnt once from the descriptor in ukbd_parse_desc and must
// be in place before the device is opened. LED changes travel the other way, through a USB task.
// UKBD_FLAG_POLLING steers the input path and is set just while ukbd_cngetc waits.
#define WSKBD_TYPE_USB 5

// Says that the console is waiting for a keyboard. The next keyboard to attach takes the role and
// clears it, and detaching that keyboard sets it again so another can follow.
int ukbd_is_console;

namespace {

// Non-zero while polling is switched on; ukbd_cngetc uses it to tell whether its caller prepared
// the console.
int pollenter;
int warned;

int ukbd_enable(void* v, int on);
void ukbd_set_leds(void* v, int leds);
int ukbd_ioctl(void* v, unsigned long cmd, void* data, int flag, struct lwp* l);
void ukbd_cngetc(void* v, unsigned int* type, int* data);
void ukbd_cnpollc(void* v, int on);

const struct wskbd_consops ukbd_consops = {ukbd_cngetc, ukbd_cnpollc, nullptr};

int build_keymaps() { return ukbd_keymap_build(); }

// Rewrites the key slots in place from a table that ends at an entry with from equal to 0. The
// first match ends the search, so a replaced code is not translated a second time by the same
// table.
void ukbd_translate_keycodes(struct ukbd_data* ud, int nkeycode, const struct ukbd_keycodetrans* tab) {
    for (int i = 0; i < nkeycode; i++) {
        const uint8_t key = ud->keycode[i];
        if (key == 0) continue;
        for (const struct ukbd_keycodetrans* t = tab; t->from != 0; t++) {
            if (t->from != key) continue;
            if (t->to & UKBD_TR_EVENT) {
                pmf_event_inject(nullptr, t->to & 0xff);
                // An event key is consumed here: emptying the slot keeps it out of the press and
                // release comparison.
                ud->keycode[i] = 0;
            } else {
                ud->keycode[i] = static_cast<uint8_t>(t->to);
            }
            break;
        }
    }
}

bool has_key(const uint8_t* codes, int n, uint8_t key) {
    for (int i = 0; i < n; i++)
        if (codes[i] == key) return true;
    return false;
}

void deliver(struct ukbd_softc* sc, const uint16_t* ibuf, int nkeys) {
    // A polling console gets the events through sc_pollchars, and the keyboard layer sees none of
    // them.
    if (sc->sc_flags & UKBD_FLAG_POLLING) {
        memcpy(sc->sc_pollchars, ibuf, nkeys * sizeof ibuf[0]);
        sc->sc_npollchar = nkeys;
        return;
    }
    // Before the keyboard layer has attached, or after it has gone, events are dropped; sc_odata
    // has already moved on, so they are not replayed later.
    if (sc->sc_wskbddev == nullptr) return;
    if (sc->sc_rawkbd) {
        // Three bytes per event is the bound that ukbd_raw_bytes must keep to.
        uint8_t cbuf[UKBD_MAXEVENTS * 3];
        int n = 0;
        for (int i = 0; i < nkeys; i++) n += ukbd_raw_bytes(ibuf[i], cbuf + n);
        const int s = spltty();
        if (n > 0) wskbd_rawinput(sc->sc_wskbddev, cbuf, n);
        splx(s);
        return;
    }
    const int s = spltty();
    for (int i = 0; i < nkeys; i++) {
        const unsigned int type = (ibuf[i] & UKBD_RELEASE) ? WSCONS_EVENT_KEY_UP : WSCONS_EVENT_KEY_DOWN;
        wskbd_input(sc->sc_wskbddev, type, ibuf[i] & 0xff);
    }
    splx(s);
}

// The events of one report against the previous one: modifiers, then
// releases, then presses.
void ukbd_decode(struct ukbd_softc* sc, struct ukbd_data* ud) {
    // Returning before sc_odata is updated means the next readable report is compared with the
    // last good one, so held keys are not released by a roll-over.
    if (ud->keycode[0] == 0x01) return;  // roll-over: the keys are not known
    if (sc->sc_flags & UKBD_FLAG_APPLE_ISO) ukbd_translate_keycodes(ud, sc->sc_nkeycode, trtab_apple_iso);

    // Must have room for the worst report: every modifier changed, all old keys released and all
    // slots newly pressed.
    uint16_t ibuf[UKBD_MAXEVENTS];
    int nkeys = 0;
    const uint32_t mod = ud->modifiers;
    const uint32_t omod = sc->sc_odata.modifiers;
    if (mod != omod) {
        for (int i = 0; i < sc->sc_nmod; i++) {
            // The exclusive or leaves the changed bits: from 0x01 to 0x03 only the modifier with
            // mask 0x02 yields an event.
            if (((mod ^ omod) & sc->sc_mods[i].mask) == 0) continue;
            const bool up = (mod & sc->sc_mods[i].mask) == 0;
            uint16_t key = sc->sc_mods[i].key;
            // With Fn held, Left Alt (0xe2) is reported as Right Alt (0xe6). UKBD_FLAG_FN_ALT
            // remembers that choice, so the release names the same key even if Fn was let go
            // first; otherwise Right Alt would stay down.
            if ((sc->sc_flags & UKBD_FLAG_APPLE_FN) && key == 0xe2) {
                if (!up && (sc->sc_flags & UKBD_FLAG_FN_DOWN)) {
                    key = 0xe6;
                    sc->sc_flags |= UKBD_FLAG_FN_ALT;
                } else if (up && (sc->sc_flags & UKBD_FLAG_FN_ALT)) {
                    key = 0xe6;
                    sc->sc_flags &= ~UKBD_FLAG_FN_ALT;
                }
            }
            ibuf[nkeys++] = static_cast<uint16_t>(key | (up ? UKBD_RELEASE : 0));
        }
    }
    const int n = sc->sc_nkeycode;
    if (memcmp(ud->keycode, sc->sc_odata.keycode, n) != 0) {
        // Slots are compared as sets, since a key's position may shift between reports. From {4,
        // 5} to {5, 6} this loop releases 4, the next one presses 6, and 5 causes nothing.
        for (int i = 0; i < n; i++) {
            const uint8_t key = sc->sc_odata.keycode[i];
            if (key != 0 && !has_key(ud->keycode, n, key)) ibuf[nkeys++] = static_cast<uint16_t>(key | UKBD_RELEASE);
        }
        for (int i = 0; i < n; i++) {
            const uint8_t key = ud->keycode[i];
            if (key != 0 && !has_key(sc->sc_odata.keycode, n, key)) ibuf[nkeys++] = key;
        }
    }
    // Stored after translation, so the next comparison is between codes in the same form.
    sc->sc_odata = *ud;
    if (nkeys > 0) deliver(sc, ibuf, nkeys);
}

// Decodes the report parked in sc_data; by the time it runs, a newer report may have replaced the
// one that armed the callout.
void ukbd_delayed_decode(void* addr) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(addr);
    ukbd_decode(sc, &sc->sc_data);
}

// Ignores a location that is not a single bit or lies outside the buffer, so a missing LED needs
// no check in the caller. Position 9 sets mask 0x02 in byte 1.
void set_bit(uint8_t* buf, int room, const struct hid_location& l) {
    if (l.size != 1 || l.pos >= static_cast<uint32_t>(room) * 8) return;
    buf[l.pos / 8] = static_cast<uint8_t>(buf[l.pos / 8] | (1u << (l.pos % 8)));
}

void ukbd_set_leds_task(void* v) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(v);
    uint8_t res[UKBD_LEDBYTES];
    // Uses the value of sc_leds at the time the task runs, so several quick changes may end up as
    // one request carrying the latest state.
    const int len = ukbd_leds_report(sc, sc->sc_leds, res);
    (void)uhidev_set_report(&sc->sc_hdev, UHID_OUTPUT_REPORT, res, len);
}

void ukbd_set_leds(void* v, int leds) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(v);
    if (sc->sc_dying || sc->sc_leds == leds) return;
    sc->sc_leds = leds;
    // The report goes out as a control request, which has to wait for completion, so it is left to
    // the driver task queue.
    usb_add_task(sc->sc_hdev.sc_parent->sc_udev, &sc->sc_ledtask, USB_TASKQ_DRIVER);
}

int ukbd_enable(void* v, int on) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(v);
    if (!on) {
        sc->sc_flags &= ~UKBD_FLAG_ENABLED;
        uhidev_close(&sc->sc_hdev);
        return 0;
    }
    if (sc->sc_dying) return EIO;
    // An enabled keyboard refuses a second enable. This includes a console keyboard, which
    // ukbd_attach has already enabled.
    if (sc->sc_flags & UKBD_FLAG_ENABLED) return EBUSY;
    sc->sc_flags |= UKBD_FLAG_ENABLED;
    return uhidev_open(&sc->sc_hdev);
}

int ukbd_ioctl(void* v, unsigned long cmd, void* data, int, struct lwp*) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(v);
    switch (cmd) {
    case WSKBDIO_GTYPE: *static_cast<int*>(data) = WSKBD_TYPE_USB; return 0;
    case WSKBDIO_SETLEDS: ukbd_set_leds(v, *static_cast<int*>(data)); return 0;
    case WSKBDIO_GETLEDS: *static_cast<int*>(data) = sc->sc_leds; return 0;
    // Any mode other than WSKBD_RAW selects translated events; the choice applies from the next
    // delivery.
    case WSKBDIO_SETMODE: sc->sc_rawkbd = *static_cast<int*>(data) == WSKBD_RAW; return 0;
    // Tells the caller that the request was not handled here, so that another layer may try it.
    default: return EPASSTHROUGH;
    }
}

// Calls must come in pairs: the interrupt level to restore is kept in the single field sc_spl.
void ukbd_cnpollc(void* v, int on) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(v);
    if (on) {
        sc->sc_spl = splsoftnet();
        pollenter++;
    } else {
        splx(sc->sc_spl);
        pollenter--;
    }
    usbd_set_polling(sc->sc_hdev.sc_parent->sc_udev, on);
}

void ukbd_cngetc(void* v, unsigned int* type, int* data) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(v);
    // If polling was not switched on beforehand, this call switches it on for its own duration and
    // off again at the end.
    const bool broken = pollenter == 0;
    if (broken) {
        if (!warned) {
            printf("\nThis port is broken, it does not call cnpollc() before calling cngetc().\n"
                   "This should be fixed, but it will work anyway (for now).\n");
            warned = 1;
        }
        ukbd_cnpollc(v, 1);
    }
    // Makes ukbd_intr skip its callouts and deliver fill sc_pollchars, which is what the loop
    // below waits for.
    sc->sc_flags |= UKBD_FLAG_POLLING;
    while (sc->sc_npollchar <= 0) usbd_dopoll(sc->sc_hdev.sc_parent->sc_iface);
    sc->sc_flags &= ~UKBD_FLAG_POLLING;
    const uint16_t c = sc->sc_pollchars[0];
    sc->sc_npollchar--;
    // One report can yield several events, for example a modifier and a key; the rest move up and
    // are returned by the following calls without polling again.
    memmove(sc->sc_pollchars, sc->sc_pollchars + 1, sc->sc_npollchar * sizeof sc->sc_pollchars[0]);
    *type = (c & UKBD_RELEASE) ? WSCONS_EVENT_KEY_UP : WSCONS_EVENT_KEY_DOWN;
    *data = c & 0xff;
    if (broken) ukbd_cnpollc(v, 0);
}

}  // namespace

const struct wskbd_accessops ukbd_accessops = {ukbd_enable, ukbd_set_leds, ukbd_ioctl};

// Builds the output report in buf, which must hold UKBD_LEDBYTES bytes, and returns its length.
// LEDs the keyboard does not describe leave no bit.
int ukbd_leds_report(const struct ukbd_softc* sc, int leds, uint8_t* buf) {
    const int len = sc->sc_ledsize > 0 ? sc->sc_ledsize : 1;
    memset(buf, 0, len);
    if (leds & WSKBD_LED_COMPOSE) set_bit(buf, len, sc->sc_compose);
    if (leds & WSKBD_LED_SCROLL) set_bit(buf, len, sc->sc_scroloc);
    if (leds & WSKBD_LED_NUM) set_bit(buf, len, sc->sc_numloc);
    if (leds & WSKBD_LED_CAPS) set_bit(buf, len, sc->sc_capsloc);
    return len;
}

void ukbd_intr(struct uhidev* addr, void* ibuf, unsigned len) {
    // Valid because the struct uhidev is the first member of the softc.
    struct ukbd_softc* sc = reinterpret_cast<struct ukbd_softc*>(addr);
    const uint8_t* report = static_cast<const uint8_t*>(ibuf);
    const int n = static_cast<int>(len);
    struct ukbd_data* ud = &sc->sc_ndata;

    ud->modifiers = 0;
    if (sc->sc_modbyte >= 0) {
        // Takes all modifiers in one load; with eight of them the mask is 0xff. A report too short
        // to contain the byte counts as no modifier held.
        if (sc->sc_modbyte < n) ud->modifiers = report[sc->sc_modbyte] & ((1u << sc->sc_nmod) - 1);
    } else {
        for (int i = 0; i < sc->sc_nmod; i++)
            if (hid_get_data_len(report, n, &sc->sc_mods[i].loc)) ud->modifiers |= sc->sc_mods[i].mask;
    }
    // Key-code bytes past the report read as empty slots.
    const uint32_t at = sc->sc_keycodeloc.pos / 8;
    // With the array at bit 16 and six slots, bytes 2 to 7 are read; a 5-byte report fills three
    // slots and leaves three at 0.
    for (int i = 0; i < sc->sc_nkeycode; i++) ud->keycode[i] = at + i < len ? report[at + i] : 0;

    if (sc->sc_flags & UKBD_FLAG_APPLE_FN) {
        // Fn is evaluated before the generic table is applied, so its own table sees the codes as
        // the keyboard sent them. The flag is also what ukbd_decode consults for the Alt swap.
        if (hid_get_data_len(report, n, &sc->sc_apple_fn)) {
            sc->sc_flags |= UKBD_FLAG_FN_DOWN;
            ukbd_translate_keycodes(ud, sc->sc_nkeycode, trtab_apple_fn);
        } else {
            sc->sc_flags &= ~UKBD_FLAG_FN_DOWN;
        }
    }
    ukbd_translate_keycodes(ud, sc->sc_nkeycode, trtab_generic);

    const bool polling = (sc->sc_flags & UKBD_FLAG_POLLING) != 0;
    if ((sc->sc_flags & UKBD_FLAG_DEBOUNCE) && !polling) {
        sc->sc_data = *ud;
        // Each report restarts the 1/50 s delay and replaces the parked one. A key that appears to
        // be released and pressed again within that time shows no difference from sc_odata and
        // yields no event.
        callout_reset(&sc->sc_delay, hz / 50, ukbd_delayed_decode, sc);
    } else if (sc->sc_console_keyboard && !polling) {
        sc->sc_data = *ud;
        // A console keyboard is decoded one tick later, from the callout instead of the transfer's
        // completion callback.
        callout_reset(&sc->sc_delay, 1, ukbd_delayed_decode, sc);
    } else {
        ukbd_decode(sc, ud);
    }
}

// Returns null on success or a message for the attach error. The report identifier and sc_flags
// must be set beforehand, as the identifier filters the items and the Fn flag is added to the
// flags.
const char* ukbd_parse_desc(struct ukbd_softc* sc, const void* desc, int size) {
    struct hid_data* d = hid_start_parse(desc, size, hid_input);
    struct hid_item h;
    const char* why = nullptr;
    sc->sc_nmod = 0;
    sc->sc_nkeycode = 0;
    while (why == nullptr && hid_get_item(d, &h)) {
        // The Fn key sits outside the keyboard usage page, so it is tested before the filter below
        // would discard it.
        if (h.kind == hid_input && (h.flags & HIO_VARIABLE) &&
            static_cast<uint32_t>(h.usage) == HID_USAGE2(0xff, 3)) {
            sc->sc_flags |= UKBD_FLAG_APPLE_FN;
            sc->sc_apple_fn = h.loc;
            continue;
        }
        // Constant items are padding, and items of other reports belong to a different child.
        if (h.kind != hid_input || (h.flags & HIO_CONST) || HID_GET_USAGE_PAGE(h.usage) != HUP_KEYBOARD ||
            h.report_ID != sc->sc_hdev.sc_report_id)
            continue;
        // Variable items carry one bit per key and are taken as modifiers; an array item carries
        // the codes of the keys held down.
        if (h.flags & HIO_VARIABLE) {
            if (h.loc.size != 1) why = "bad modifier size";
            else if (sc->sc_nmod == UKBD_NMOD) why = "too many modifier keys";
            else {
                // The mask follows the order of discovery, not the usage, so bit i always belongs
                // to sc_mods[i].
                sc->sc_mods[sc->sc_nmod].mask = 1u << sc->sc_nmod;
                sc->sc_mods[sc->sc_nmod].key = static_cast<uint8_t>(HID_GET_USAGE(h.usage));
                sc->sc_mods[sc->sc_nmod].loc = h.loc;
                sc->sc_nmod++;
            }
        } else {
            if (h.loc.size != 8) why = "key code size != 8";
            else if (h.loc.pos % 8 != 0) why = "key codes not on byte boundary";
            else if (sc->sc_nkeycode) why = "multiple key code arrays\n";
            else {
                sc->sc_keycodeloc = h.loc;
                // A longer array is cut to the slots that struct ukbd_data can hold; keys in the
                // remaining slots are not seen.
                sc->sc_nkeycode = h.loc.count > UKBD_NKEYCODE ? UKBD_NKEYCODE : static_cast<int>(h.loc.count);
            }
        }
    }
    hid_end_parse(d);
    if (why != nullptr) return why;
    // Slots at consecutive bits of one byte are read with one load.
    const uint32_t first = sc->sc_mods[0].loc.pos;
    // Modifiers at bits 0 to 7 give byte 0. If the first is not on a byte boundary, or the loop
    // below finds a gap, the value is -1 and ukbd_intr reads each bit by its own location.
    sc->sc_modbyte = sc->sc_nmod > 0 && first % 8 == 0 ? static_cast<int>(first / 8) : -1;
    for (int i = 0; i < sc->sc_nmod; i++)
        if (sc->sc_mods[i].loc.pos != first + i) sc->sc_modbyte = -1;

    const uint8_t id = sc->sc_hdev.sc_report_id;
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, HUL_NUM_LOCK), id, hid_output, &sc->sc_numloc, nullptr);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, HUL_CAPS_LOCK), id, hid_output, &sc->sc_capsloc, nullptr);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, HUL_SCROLL_LOCK), id, hid_output, &sc->sc_scroloc, nullptr);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, HUL_COMPOSE), id, hid_output, &sc->sc_compose, nullptr);
    // LEDs anywhere in an output report of up to UKBD_LEDBYTES bytes get
    // their bit; the usual report is one byte.
    const int osize = hid_report_size(desc, size, hid_output, id);
    // Kept between 1 and UKBD_LEDBYTES, so the buffer in ukbd_set_leds_task cannot be overrun; LED
    // bits past the end are dropped by set_bit.
    sc->sc_ledsize = osize < 1 ? 1 : osize > UKBD_LEDBYTES ? UKBD_LEDBYTES : osize;
    return nullptr;
}

namespace {

int ukbd_match(device_t, struct cfdata*, void* aux) {
    struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    // Several children may share one interface, so the test is made for this report identifier and
    // not for the interface as a whole.
    if (!hid_is_collection(desc, size, static_cast<uint8_t>(uha->reportid),
                           HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_KEYBOARD)))
        return UMATCH_NONE;
    return UMATCH_IFACECLASS;
}

void ukbd_attach(device_t, device_t self, void* aux) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(device_private(self));
    struct uhidev_attach_arg* uha = static_cast<struct uhidev_attach_arg*>(aux);
    sc->sc_hdev.sc_dev = self;
    sc->sc_hdev.sc_parent = uha->parent;
    sc->sc_hdev.sc_report_id = static_cast<uint8_t>(uha->reportid);
    sc->sc_hdev.sc_intr = ukbd_intr;
    sc->sc_flags = 0;
    // The callout and the task are set up before anything can fail, because ukbd_detach halts and
    // destroys them even after an attach that gave up.
    callout_init(&sc->sc_delay, 0);
    usb_init_task(&sc->sc_ledtask, ukbd_set_leds_task, sc, 0);
    aprint_naive("\n");
    if (!pmf_device_register(self, nullptr, nullptr)) {
        aprint_normal("\n");
        aprint_error_dev(self, "couldn't establish power handler\n");
    }
    ONCE_DECL(keymaps_once);
    // The keymaps are shared by all keyboards, so the first attach builds them and later ones
    // reuse the result.
    if (RUN_ONCE(&keymaps_once, build_keymaps) != 0) {
        aprint_normal("\n");
        aprint_error_dev(self, "attach failed, %s\n", "no keymaps");
        return;
    }

    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    if (const char* why = ukbd_parse_desc(sc, desc, size)) {
        aprint_normal("\n");
        aprint_error_dev(self, "attach failed, %s\n", why);
        return;
    }
    const uint32_t quirks = usbd_get_quirks(uha->parent->sc_udev)->uq_flags;
    // The quirk flags must be in place before the console branch below opens the device, since
    // reports can arrive from then on.
    if (quirks & UQ_SPUR_BUT_UP) sc->sc_flags |= UKBD_FLAG_DEBOUNCE;
    if (quirks & UQ_APPLE_ISO) sc->sc_flags |= UKBD_FLAG_APPLE_ISO;
    aprint_normal("\n");

    if (ukbd_is_console) {
        sc->sc_console_keyboard = 1;
        // Cleared so that a second keyboard does not also claim the console.
        ukbd_is_console = 0;
        wskbd_cnattach(&ukbd_consops, sc, &ukbd_keymapdata);
        (void)ukbd_enable(sc, 1);
    }

    // Show the keyboard is alive.
    ukbd_set_leds(sc, WSKBD_LED_SCROLL | WSKBD_LED_NUM | WSKBD_LED_CAPS | WSKBD_LED_COMPOSE);
    // The pause lets the LED task send the lit state; without it the following call could change
    // sc_leds before the task ran, and the LEDs would never light.
    usbd_delay_ms(uha->parent->sc_udev, 400);
    ukbd_set_leds(sc, 0);

    struct wskbddev_attach_args a = {sc->sc_console_keyboard, &ukbd_keymapdata, &ukbd_accessops, sc};
    // Attached last, when the layout, flags and LED state are settled. A null result leaves the
    // keyboard without a listener, which deliver checks for.
    sc->sc_wskbddev = config_found(self, &a, wskbddevprint);
}

int ukbd_activate(device_t self, int act) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    // From here on no LED task is queued and the keyboard cannot be enabled; closing it remains
    // possible.
    sc->sc_dying = 1;
    return 0;
}

void ukbd_childdet(device_t self, device_t child) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(device_private(self));
    // Forgetting the child keeps deliver and ukbd_detach from using a device that no longer
    // exists.
    if (sc->sc_wskbddev == child) sc->sc_wskbddev = nullptr;
}

int ukbd_detach(device_t self, int flags) {
    struct ukbd_softc* sc = static_cast<struct ukbd_softc*>(device_private(self));
    pmf_device_deregister(self);
    if (sc->sc_console_keyboard) {
        aprint_normal("%s: was console keyboard\n", device_xname(self));
        wskbd_cndetach();
        ukbd_is_console = 1;
    }
    int rv = 0;
    // A refusal is remembered and returned, but the rest of the teardown still runs.
    if (sc->sc_wskbddev != nullptr) rv = config_detach(sc->sc_wskbddev, flags);
    callout_halt(&sc->sc_delay, nullptr);
    // Waits for a running LED task as well as removing a queued one, because the task works on
    // this softc.
    usb_rem_task_wait(sc->sc_hdev.sc_parent->sc_udev, &sc->sc_ledtask, USB_TASKQ_DRIVER);
    // Covers a keyboard that nobody disabled, such as a console keyboard opened during attach.
    if (sc->sc_hdev.sc_state & UHIDEV_OPEN) uhidev_close(&sc->sc_hdev);
    callout_destroy(&sc->sc_delay);
    return rv;
}

}  // namespace

int ukbd_cnattach(void) {
    // Just records the wish; the console itself is connected when a keyboard attaches, which may
    // be much later.
    ukbd_is_console = 1;
    return 0;
}

struct cfattach ukbd_ca = {
    "ukbd", {}, sizeof(struct ukbd_softc), DEVF_PRIV_ALLOC, ukbd_match, ukbd_attach, ukbd_detach,
    ukbd_activate, nullptr, ukbd_childdet,
};
