// The USB keyboard: a uhidev child turning keyboard reports into key events
// (HID usages) for the keyboard layer, with LEDs and polled console input.
#pragma once

#include <stdint.h>

#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usbdi.h"
#include "sys/callout.h"
#include "sys/device.h"

struct wskbd_accessops;

#define UKBD_NMOD 8
#define UKBD_NKEYCODE 6
#define UKBD_MAXEVENTS (UKBD_NMOD + 2 * UKBD_NKEYCODE)
#define UKBD_RELEASE 0x100  // in an event: the key went up
#define UKBD_LEDBYTES 8

// sc_flags
#define UKBD_FLAG_ENABLED 0x01
#define UKBD_FLAG_POLLING 0x02
#define UKBD_FLAG_DEBOUNCE 0x04
#define UKBD_FLAG_APPLE_ISO 0x08
#define UKBD_FLAG_APPLE_FN 0x10
#define UKBD_FLAG_FN_DOWN 0x100
#define UKBD_FLAG_FN_ALT 0x200

struct ukbd_data {
    uint32_t modifiers;
    uint8_t keycode[UKBD_NKEYCODE];
};

struct ukbd_softc {
    struct uhidev sc_hdev;
    struct ukbd_data sc_ndata, sc_odata, sc_data;  // decoded, previous, saved for the callout
    struct {
        struct hid_location loc;
        uint32_t mask;
        uint8_t key;
    } sc_mods[UKBD_NMOD];
    int sc_nmod;
    int sc_modbyte;  // the byte holding slot i at bit i (the usual layout), or -1
    struct hid_location sc_keycodeloc;
    int sc_nkeycode;
    unsigned sc_flags;
    int sc_console_keyboard;
    callout_t sc_delay;
    struct hid_location sc_apple_fn;
    struct hid_location sc_numloc, sc_capsloc, sc_scroloc, sc_compose;
    int sc_leds;
    int sc_ledsize;  // bytes of the LED output report (1..UKBD_LEDBYTES)
    struct usb_task sc_ledtask;
    device_t sc_wskbddev;
    int sc_rawkbd;
    int sc_spl;
    int sc_npollchar;
    uint16_t sc_pollchars[UKBD_MAXEVENTS];
    int sc_dying;
};

extern int ukbd_is_console;
int ukbd_cnattach(void);

// For the host tests: the descriptor walk of attach (nullptr, or the reason
// the keyboard cannot be used) and one input report.
const char* ukbd_parse_desc(struct ukbd_softc* sc, const void* desc, int size);
void ukbd_intr(struct uhidev* addr, void* ibuf, unsigned len);
// The LED output report for an LED set (WSKBD_LED_*): its length.
int ukbd_leds_report(const struct ukbd_softc* sc, int leds, uint8_t* buf);
extern const struct wskbd_accessops ukbd_accessops;
