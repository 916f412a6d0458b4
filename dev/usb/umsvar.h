// The USB mouse: a uhidev child turning mouse, pointer and pen reports into
// pointer events for the mouse layer.
#pragma once

#include <stdint.h>

#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "sys/device.h"

struct wsmouse_accessops;

#define UMS_MAX_BUTTONS 31

// sc_flags
#define UMS_Z 0x001
#define UMS_SPUR_BUT_UP 0x002
#define UMS_REVZ 0x004
#define UMS_W 0x008
#define UMS_ABS 0x010
#define UMS_TIP_SWITCH 0x020
#define UMS_SEC_TIP_SWITCH 0x040
#define UMS_BARREL_SWITCH 0x080
#define UMS_ERASER 0x100

struct ums_softc {
    struct uhidev sc_hdev;
    struct hid_location sc_loc_x, sc_loc_y, sc_loc_z, sc_loc_w;
    struct hid_location sc_loc_btn[UMS_MAX_BUTTONS];
    int sc_enabled;
    unsigned sc_flags;
    int nbuttons;
    uint32_t sc_buttons;  // the last reported mask
    device_t sc_wsmousedev;
    int sc_dying;
};

// For the host tests: the field search of attach (nullptr, or what is
// missing as the attach message prints it, with %s the device name), and
// one input report.
const char* ums_locate_fields(struct ums_softc* sc, const void* desc, int size, int vendor, int product,
                              unsigned* report_flags);
void ums_intr(struct uhidev* addr, void* ibuf, unsigned len);
extern const struct wsmouse_accessops ums_accessops;
