// Records of the workstation console that user programs see: input events,
// fonts and the requests of the display layer.  Everything here is laid out
// for the 32-bit board, little-endian; the fixed-width forms keep the host
// build on the same layout (and so on the same request numbers).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/fcntl.h"  // _IOW and friends

// ---- Input events ----

// An event as the queue stores it and as a version 1 reader gets it.
struct wsevent_time {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t tv_reserved;  // always zero when delivered
};

struct wsevent {
    uint32_t type;  // WSCONS_EVENT_*
    int32_t value;  // key code, button, delta, coordinate, screen or character
    struct wsevent_time time;
};
static_assert(sizeof(struct wsevent) == 24, "event record is 24 bytes");
static_assert(offsetof(struct wsevent, value) == 4, "event record");
static_assert(offsetof(struct wsevent, time) == 8, "event record");
static_assert(offsetof(struct wsevent, time.tv_nsec) == 16, "event record");
static_assert(offsetof(struct wsevent, time.tv_reserved) == 20, "event record");

// The version 0 record: seconds cut to their low 32 bits.
struct owsevent {
    uint32_t type;
    int32_t value;
    struct {
        int32_t tv_sec;
        int32_t tv_nsec;
    } time;
};
static_assert(sizeof(struct owsevent) == 16, "version 0 event record is 16 bytes");
static_assert(offsetof(struct owsevent, time.tv_nsec) == 12, "version 0 event record");

// Record layouts a queue can deliver; a fresh queue delivers version 0.
#define WSEVENT_VERSION_0 0
#define WSEVENT_VERSION 1  // the current layout

// Event types.
#define WSCONS_EVENT_WAKEUP 0  // filler injected at device detach
#define WSCONS_EVENT_KEY_UP 1
#define WSCONS_EVENT_KEY_DOWN 2
#define WSCONS_EVENT_ALL_KEYS_UP 3
#define WSCONS_EVENT_MOUSE_UP 4  // value: button, 0 first
#define WSCONS_EVENT_MOUSE_DOWN 5
#define WSCONS_EVENT_MOUSE_DELTA_X 6
#define WSCONS_EVENT_MOUSE_DELTA_Y 7
#define WSCONS_EVENT_MOUSE_ABSOLUTE_X 8
#define WSCONS_EVENT_MOUSE_ABSOLUTE_Y 9
#define WSCONS_EVENT_MOUSE_DELTA_Z 10
#define WSCONS_EVENT_MOUSE_ABSOLUTE_Z 11
#define WSCONS_EVENT_SCREEN_SWITCH 12  // value: new screen index, -1 none
#define WSCONS_EVENT_ASCII 13          // a console-read answer only; never queued
#define WSCONS_EVENT_MOUSE_DELTA_W 14
#define WSCONS_EVENT_MOUSE_ABSOLUTE_W 15

// ---- Keyboard ----

// Keyboard type (int): WSKBD_TYPE_*.
#define WSKBDIO_GTYPE _IOR('W', 0, int32_t)
#define WSKBD_TYPE_PC_XT 3  // PC keyboard delivering set-1 codes

// Ring the bell with the keyboard's settings.
#define WSKBDIO_BELL _IO('W', 1)

// Bell settings: the fields that which selects are valid.
struct wskbd_bell_data {
    uint32_t which;   // WSKBD_BELL_DO*
    uint32_t pitch;   // Hz
    uint32_t period;  // ms
    uint32_t volume;  // percent
};
static_assert(sizeof(struct wskbd_bell_data) == 16, "bell record is 16 bytes");
static_assert(offsetof(struct wskbd_bell_data, period) == 8, "bell record");
#define WSKBD_BELL_DOPITCH 0x1
#define WSKBD_BELL_DOPERIOD 0x2
#define WSKBD_BELL_DOVOLUME 0x4
#define WSKBD_BELL_DOALL 0x7

#define WSKBDIO_COMPLEXBELL _IOW('W', 2, struct wskbd_bell_data)  // ring with these, the rest the keyboard's
#define WSKBDIO_SETBELL _IOW('W', 3, struct wskbd_bell_data)
#define WSKBDIO_GETBELL _IOR('W', 4, struct wskbd_bell_data)
#define WSKBDIO_SETDEFAULTBELL _IOW('W', 5, struct wskbd_bell_data)  // privileged
#define WSKBDIO_GETDEFAULTBELL _IOR('W', 6, struct wskbd_bell_data)

// Key-repeat settings, in ms.
struct wskbd_keyrepeat_data {
    uint32_t which;  // WSKBD_KEYREPEAT_DO*
    uint32_t del1;   // first delay
    uint32_t delN;   // next delays
};
static_assert(sizeof(struct wskbd_keyrepeat_data) == 12, "key-repeat record is 12 bytes");
#define WSKBD_KEYREPEAT_DODEL1 0x1
#define WSKBD_KEYREPEAT_DODELN 0x2
#define WSKBD_KEYREPEAT_DOALL 0x3

#define WSKBDIO_SETKEYREPEAT _IOW('W', 7, struct wskbd_keyrepeat_data)
#define WSKBDIO_GETKEYREPEAT _IOR('W', 8, struct wskbd_keyrepeat_data)
#define WSKBDIO_SETDEFAULTKEYREPEAT _IOW('W', 9, struct wskbd_keyrepeat_data)  // privileged
#define WSKBDIO_GETDEFAULTKEYREPEAT _IOR('W', 10, struct wskbd_keyrepeat_data)

// LEDs (int): WSKBD_LED_* bits.
#define WSKBDIO_SETLEDS _IOW('W', 11, int32_t)
#define WSKBDIO_GETLEDS _IOR('W', 12, int32_t)
#define WSKBD_LED_CAPS 0x1
#define WSKBD_LED_NUM 0x2
#define WSKBD_LED_SCROLL 0x4
#define WSKBD_LED_COMPOSE 0x8

// A keymap as user space passes it: count entries of 10 bytes
// (struct wscons_keymap) at a user address.
struct wskbd_map_data {
    uint32_t maplen;
    uint32_t map;  // user address
};
static_assert(sizeof(struct wskbd_map_data) == 8, "map record is 8 bytes");
#define WSKBDIO_MAXMAPLEN 65536

#define WSKBDIO_GETMAP _IOWR('W', 13, struct wskbd_map_data)
#define WSKBDIO_SETMAP _IOW('W', 14, struct wskbd_map_data)
#define WSKBDIO_GETENCODING _IOR('W', 15, uint32_t)  // layout code
#define WSKBDIO_SETENCODING _IOW('W', 16, uint32_t)

// Mode (int): translated characters or raw scan codes.
#define WSKBDIO_SETMODE _IOW('W', 19, int32_t)
#define WSKBDIO_GETMODE _IOR('W', 20, int32_t)
#define WSKBD_TRANSLATED 0
#define WSKBD_RAW 1

// Scroll settings: not supported.
#define WSKBDIO_GETSCROLL _IOR('W', 23, struct wskbd_keyrepeat_data)
#define WSKBDIO_SETSCROLL _IOW('W', 24, struct wskbd_keyrepeat_data)

// The event record version of the keyboard's queue (int).
#define WSKBDIO_SETVERSION _IOW('W', 25, int32_t)

static_assert(WSKBDIO_GTYPE == 0x40045700UL && WSKBDIO_BELL == 0x20005701UL, "keyboard request numbers");
static_assert(WSKBDIO_COMPLEXBELL == 0x80105702UL && WSKBDIO_SETBELL == 0x80105703UL, "keyboard request numbers");
static_assert(WSKBDIO_GETBELL == 0x40105704UL && WSKBDIO_SETDEFAULTBELL == 0x80105705UL, "keyboard request numbers");
static_assert(WSKBDIO_GETDEFAULTBELL == 0x40105706UL, "keyboard request numbers");
static_assert(WSKBDIO_SETKEYREPEAT == 0x800C5707UL && WSKBDIO_GETKEYREPEAT == 0x400C5708UL, "keyboard request numbers");
static_assert(WSKBDIO_SETDEFAULTKEYREPEAT == 0x800C5709UL && WSKBDIO_GETDEFAULTKEYREPEAT == 0x400C570AUL,
              "keyboard request numbers");
static_assert(WSKBDIO_SETLEDS == 0x8004570BUL && WSKBDIO_GETLEDS == 0x4004570CUL, "keyboard request numbers");
static_assert(WSKBDIO_GETMAP == 0xC008570DUL && WSKBDIO_SETMAP == 0x8008570EUL, "keyboard request numbers");
static_assert(WSKBDIO_GETENCODING == 0x4004570FUL && WSKBDIO_SETENCODING == 0x80045710UL, "keyboard request numbers");
static_assert(WSKBDIO_SETMODE == 0x80045713UL && WSKBDIO_GETMODE == 0x40045714UL, "keyboard request numbers");
static_assert(WSKBDIO_GETSCROLL == 0x400C5717UL && WSKBDIO_SETSCROLL == 0x800C5718UL, "keyboard request numbers");
static_assert(WSKBDIO_SETVERSION == 0x80045719UL, "keyboard request numbers");

// ---- Fonts ----

// Encodings of a font's glyph positions.
#define WSDISPLAY_FONTENC_ISO 0    // ISO 8859-1
#define WSDISPLAY_FONTENC_IBM 1    // code page 437
#define WSDISPLAY_FONTENC_NOMAP 2  // no mapping tables
#define WSDISPLAY_FONTENC_ISO7 3   // ISO 8859-7
#define WSDISPLAY_FONTENC_ISO2 4   // ISO 8859-2
#define WSDISPLAY_FONTENC_KOI8_R 5

// Bit order (pixels within a byte) and byte order (bytes within a row).
#define WSDISPLAY_FONTORDER_KNOWN 0  // unspecified
#define WSDISPLAY_FONTORDER_L2R 1    // leftmost pixel in the most significant bit / first byte
#define WSDISPLAY_FONTORDER_R2L 2

// The longest font name a request carries, the NUL included.
#define WSFONT_NAME_SIZE 16
// The most glyph data one load request may carry.
#define WSFONT_MAXDATA 0x80000

// A font as the kernel holds it.  On the board this is also the user's
// record (40 bytes); the host build, with wider pointers, converts from
// struct wsdisplay_font_user.
struct wsdisplay_font {
    const char* name;
    int firstchar;  // code of the first glyph
    int numchars;
    int encoding;  // WSDISPLAY_FONTENC_*
    unsigned int fontwidth;  // pixels
    unsigned int fontheight;
    unsigned int stride;  // bytes per glyph row
    int bitorder;         // WSDISPLAY_FONTORDER_*
    int byteorder;
    void* data;  // numchars x fontheight x stride bytes, glyph after glyph, row after row
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct wsdisplay_font) == 40, "font record is 40 bytes");
static_assert(offsetof(struct wsdisplay_font, data) == 36, "font record");
#endif

// The font record of the load request as a user program passes it: the
// name and the data are user addresses.
struct wsdisplay_font_user {
    uint32_t name;  // user address of a NUL-terminated name, or 0 for "loaded"
    int32_t firstchar;
    int32_t numchars;
    int32_t encoding;
    uint32_t fontwidth;
    uint32_t fontheight;
    uint32_t stride;
    int32_t bitorder;
    int32_t byteorder;
    uint32_t data;  // user address of the glyph data
};
static_assert(sizeof(struct wsdisplay_font_user) == 40, "font load record is 40 bytes");
static_assert(offsetof(struct wsdisplay_font_user, numchars) == 8, "font load record");
static_assert(offsetof(struct wsdisplay_font_user, fontwidth) == 16, "font load record");
static_assert(offsetof(struct wsdisplay_font_user, bitorder) == 28, "font load record");
static_assert(offsetof(struct wsdisplay_font_user, data) == 36, "font load record");

// Load a font: the font device, and the display's control device.
#define WSDISPLAYIO_LDFONT _IOW('W', 77, struct wsdisplay_font_user)
// Set a screen's font: the argument is the user address of a name.
#define WSDISPLAYIO_SFONT _IOW('W', 80, uint32_t)
static_assert(WSDISPLAYIO_LDFONT == 0x8028574DUL, "load-font request number");
static_assert(WSDISPLAYIO_SFONT == 0x80045750UL, "set-font request number");

// ---- Display layer ----
// The display layer's own request records and numbers follow here.

// ---- end of display layer ----

// ---- Mouse and multiplexer ----

// Automatic repetition of held mouse buttons; all zero: none.  Delays in
// milliseconds.
struct wsmouse_repeat {
    uint32_t wr_buttons;          // bit n: button n repeats
    uint32_t wr_delay_first;      // 0: no repeat
    uint32_t wr_delay_decrement;  // taken off after each repeat ...
    uint32_t wr_delay_minimum;    // ... down to this
};
static_assert(sizeof(struct wsmouse_repeat) == 16, "repeat record is 16 bytes");
static_assert(offsetof(struct wsmouse_repeat, wr_delay_minimum) == 12, "repeat record");

#define WSMOUSEIO_GETREPEAT _IOR('W', 39, struct wsmouse_repeat)
#define WSMOUSEIO_SETREPEAT _IOW('W', 40, struct wsmouse_repeat)  // needs write access
#define WSMOUSEIO_SETVERSION _IOW('W', 41, int32_t)
static_assert(WSMOUSEIO_GETREPEAT == 0x40105727UL, "get-repeat request number");
static_assert(WSMOUSEIO_SETREPEAT == 0x80105728UL, "set-repeat request number");
static_assert(WSMOUSEIO_SETVERSION == 0x80045729UL, "mouse set-version request number");

// A member of a multiplexer: its kind (WSMUX_MOUSE, WSMUX_KBD, WSMUX_MUX of
// wseventvar.h) and unit.
struct wsmux_device {
    int32_t type;
    int32_t idx;
};
static_assert(sizeof(struct wsmux_device) == 8, "multiplexer member record is 8 bytes");

#define WSMUX_MAXDEV 32  // members a list reports

struct wsmux_device_list {
    int32_t ndevices;
    struct wsmux_device devices[WSMUX_MAXDEV];
};
static_assert(sizeof(struct wsmux_device_list) == 260, "member list is 260 bytes");

#define WSMUXIO_SETVERSION _IOW('W', 96, int32_t)
#define WSMUXIO_OINJECTEVENT _IOW('W', 96, struct owsevent)  // needs write access
#define WSMUXIO_ADD_DEVICE _IOW('W', 97, struct wsmux_device)  // needs write access
#define WSMUXIO_REMOVE_DEVICE _IOW('W', 98, struct wsmux_device)  // needs write access
#define WSMUXIO_LIST_DEVICES _IOWR('W', 99, struct wsmux_device_list)
#define WSMUXIO_INJECTEVENT _IOW('W', 100, struct wsevent)  // needs write access
static_assert(WSMUXIO_SETVERSION == 0x80045760UL, "multiplexer set-version request number");
static_assert(WSMUXIO_OINJECTEVENT == 0x80105760UL, "16-byte inject request number");
static_assert(WSMUXIO_ADD_DEVICE == 0x80085761UL, "add-member request number");
static_assert(WSMUXIO_REMOVE_DEVICE == 0x80085762UL, "remove-member request number");
static_assert(WSMUXIO_LIST_DEVICES == 0xC1045763UL, "member-list request number");
static_assert(WSMUXIO_INJECTEVENT == 0x80185764UL, "inject request number");

// ---- end of mouse and multiplexer ----
