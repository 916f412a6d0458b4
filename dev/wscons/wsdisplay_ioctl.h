// Requests of the display device that user programs issue, with their
// records.  Layouts are those of the 32-bit little-endian board; user
// addresses are 32-bit fields, so the host build has the same layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/wscons/wsconsio.h"

// Keyboard requests the display forwards to its keyboards, and the
// multiplexer requests of its control device: wsconsio.h.

// ---- Display mode of a screen (int).
#define WSDISPLAYIO_GMODE 0x4004574BUL
#define WSDISPLAYIO_SMODE 0x8004574CUL
#define WSDISPLAYIO_MODE_EMUL 0    // the emulation draws
#define WSDISPLAYIO_MODE_MAPPED 1  // a process draws through mmap
#define WSDISPLAYIO_MODE_DUMBFB 2  // dumb frame buffer

// WSDISPLAYIO_SFONT (a screen's font by name) and WSDISPLAYIO_LDFONT
// (load a font, the control device): wsconsio.h.

// Status device: the focused screen (int, -1 for none).
#define WSDISPLAYIO_GETACTIVESCREEN 0x40045754UL

// The event record version of the status queue (int).
#define WSDISPLAYIO_SETVERSION 0x80045760UL

// ---- Control device: adding and deleting screens.
#define WSSCREEN_NAME_SIZE 16  // screen type and emulation names, with NUL
#define WSEMUL_NAME_SIZE 16

struct wsdisplay_addscreendata {
    int32_t idx;
    uint32_t screentype;  // user address of the type name; 0: the display's default type
    uint32_t emul;        // user address of the emulation name; 0: the default
};
#define WSDISPLAYIO_ADDSCREEN _IOW('W', 78, struct wsdisplay_addscreendata)

struct wsdisplay_delscreendata {
    int32_t idx;
    int32_t flags;  // WSDISPLAY_DELSCR_FORCE: even when open
};
#define WSDISPLAYIO_DELSCREEN _IOW('W', 79, struct wsdisplay_delscreendata)


// ---- Output attribute requests: no driver here supports them (ENODEV).
#define WSDISPLAYIO_GMSGATTRS 0x400C5757UL
#define WSDISPLAYIO_SMSGATTRS 0x800C5758UL
#define WSDISPLAYIO_GATTRTABLE 0x40185759UL
#define WSDISPLAYIO_SATTRTABLE 0x8018575AUL

// ---- Bus identification of a display, filled by wsdisplayio_busid_pci.
#define WSDISPLAYIO_BUS_PCI 0
struct wsdisplayio_bus_id {
    uint32_t bus_type;  // WSDISPLAYIO_BUS_*
    union {
        struct {
            uint32_t domain;  // unit number of the device's parent bus
            uint32_t bus;
            uint32_t device;
            uint32_t function;
        } pci;
        uint8_t pad[32];
    } ubus;
};
static_assert(sizeof(struct wsdisplayio_bus_id) == 36, "the bus identification record is 36 bytes");
static_assert(offsetof(struct wsdisplayio_bus_id, ubus.pci.domain) == 4);
static_assert(offsetof(struct wsdisplayio_bus_id, ubus.pci.bus) == 8);
static_assert(offsetof(struct wsdisplayio_bus_id, ubus.pci.device) == 12);
static_assert(offsetof(struct wsdisplayio_bus_id, ubus.pci.function) == 16);

// ---- Display identification data (EDID), filled by wsdisplayio_get_edid.
struct wsdisplayio_edid_info {
    uint32_t buffer_size;  // in: room at edid_data
    uint32_t data_size;    // out: bytes the display has
    uint32_t edid_data;    // user address
};

static_assert(sizeof(struct wsdisplay_addscreendata) == 12, "0x800C574E carries 12 bytes");
static_assert(offsetof(struct wsdisplay_addscreendata, screentype) == 4);
static_assert(offsetof(struct wsdisplay_addscreendata, emul) == 8);
static_assert(sizeof(struct wsdisplayio_edid_info) == 12);
static_assert(sizeof(struct wsdisplay_delscreendata) == 8, "0x8008574F carries 8 bytes");
static_assert(offsetof(struct wsdisplay_delscreendata, flags) == 4);
static_assert(WSDISPLAYIO_ADDSCREEN == 0x800C574EUL, "add-screen request number");
static_assert(WSDISPLAYIO_DELSCREEN == 0x8008574FUL, "delete-screen request number");

// ---- Requests a text display driver answers, and the character cell
// record of the get-cell and put-cell requests.
#define WSDISPLAYIO_GTYPE 0x40045740UL
#define WSDISPLAYIO_GINFO 0x40105741UL
#define WSDISPLAYIO_GETCMAP 0x80145742UL
#define WSDISPLAYIO_PUTCMAP 0x80145743UL
#define WSDISPLAYIO_GVIDEO 0x40045744UL
#define WSDISPLAYIO_SVIDEO 0x80045745UL
#define WSDISPLAYIO_GCURPOS 0x40085746UL
#define WSDISPLAYIO_SCURPOS 0x80085747UL
#define WSDISPLAYIO_GCURMAX 0x40085748UL
#define WSDISPLAYIO_GCURSOR 0xC03C5749UL
#define WSDISPLAYIO_SCURSOR 0x803C574AUL
#define WSDISPLAYIO_GETWSCHAR 0xC0105755UL
#define WSDISPLAYIO_PUTWSCHAR 0xC0105756UL
#define WSDISPLAYIO_GET_BUSID 0x40245765UL
#define WSDISPLAYIO_VIDEO_OFF 0
#define WSDISPLAYIO_VIDEO_ON 1
#define WSDISPLAY_TYPE_PCIVGA 8

// One character cell as the get-cell and put-cell requests carry it.
struct wsdisplay_char {
    int32_t row;
    int32_t col;
    uint16_t letter;
    uint8_t background;  // colours 0-7
    uint8_t foreground;
    uint8_t flags;       // WSDISPLAY_CHAR_*
    uint8_t pad[3];
};
#define WSDISPLAY_CHAR_BRIGHT 0x1
#define WSDISPLAY_CHAR_BLINK 0x2
static_assert(sizeof(struct wsdisplay_char) == 16, "the character cell record is 16 bytes");
static_assert(offsetof(struct wsdisplay_char, letter) == 8);
static_assert(offsetof(struct wsdisplay_char, background) == 10);
static_assert(offsetof(struct wsdisplay_char, foreground) == 11);
static_assert(offsetof(struct wsdisplay_char, flags) == 12);
