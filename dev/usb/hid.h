// The HID report descriptor parser: one item per data field, collection
// start and end, with each field's bit position inside its report (not
// counting the report identifier byte), and the lookups built on it.
//
// For drivers on uhidev (dev/usb/uhidev.h): size reports with
// hid_report_size at attach, find fields with hid_locate, and read them per
// report with hid_get_data / hid_get_udata (no allocation, safe in the USB
// completion context).  Every function is bounded by the length given:
// nothing reads past the descriptor, the Push stack or the usage list.
#pragma once

#include <stdint.h>

enum hid_kind {
    hid_input = 0,
    hid_output = 1,
    hid_feature = 2,
    hid_collection = 3,
    hid_endcollection = 4,
};
// A parser started with this kind returns only collection and
// end-of-collection items: hid_start_parse(d, len, HID_KIND_NONE).
#define HID_KIND_NONE static_cast<enum hid_kind>(5)

struct hid_location {
    uint32_t size;   // bits per field
    uint32_t count;  // number of fields
    uint32_t pos;    // bit offset inside the report
};

struct hid_item {
    // Global state.
    int32_t _usage_page;  // already shifted left by 16
    int32_t logical_minimum;
    int32_t logical_maximum;
    int32_t physical_minimum;
    int32_t physical_maximum;
    int32_t unit_exponent;
    int32_t unit;
    int32_t report_ID;
    // Local state.
    int32_t usage;  // page in the high 16 bits
    int32_t usage_minimum;
    int32_t usage_maximum;
    int32_t designator_index;
    int32_t designator_minimum;
    int32_t designator_maximum;
    int32_t string_index;
    int32_t string_minimum;
    int32_t string_maximum;
    int32_t set_delimiter;
    // Misc.
    int32_t collection;
    int collevel;
    enum hid_kind kind;
    uint32_t flags;
    struct hid_location loc;
    struct hid_item* next;  // the Push stack
};

// Main-item flags.
#define HIO_CONST 0x001
#define HIO_VARIABLE 0x002
#define HIO_RELATIVE 0x004
#define HIO_WRAP 0x008
#define HIO_NONLINEAR 0x010
#define HIO_NOPREF 0x020
#define HIO_NULLSTATE 0x040
#define HIO_VOLATILE 0x080
#define HIO_BUFBYTES 0x100

// Collection types.
#define HCOLL_PHYSICAL 0
#define HCOLL_APPLICATION 1
#define HCOLL_LOGICAL 2

#define HID_MAX_USAGES 256

struct hid_data;

struct hid_data* hid_start_parse(const void* d, int len, enum hid_kind kind);
void hid_end_parse(struct hid_data* s);
int hid_get_item(struct hid_data* s, struct hid_item* h);
int hid_report_size(const void* buf, int len, enum hid_kind k, uint8_t id);
int hid_locate(const void* desc, int size, uint32_t usage, uint8_t id, enum hid_kind kind,
               struct hid_location* loc, uint32_t* flags);
int hid_is_collection(const void* desc, int size, uint8_t id, uint32_t usage);
// A report of len bytes (as a uhidev child's handler receives it): the
// bytes of a field past len read as 0.  Use these in input handlers.
int32_t hid_get_data_len(const uint8_t* buf, int len, const struct hid_location* loc);
uint32_t hid_get_udata_len(const uint8_t* buf, int len, const struct hid_location* loc);
// The same without a length: the caller guarantees the whole field lies in buf.
int32_t hid_get_data(const uint8_t* buf, const struct hid_location* loc);
uint32_t hid_get_udata(const uint8_t* buf, const struct hid_location* loc);

// Usages: page in the high 16 bits.
#define HID_USAGE2(p, u) (((uint32_t)(p) << 16) | (uint32_t)(u))
#define HID_GET_USAGE(u) ((u) & 0xffff)
#define HID_GET_USAGE_PAGE(u) (((u) >> 16) & 0xffff)

// Usage pages and the usages the drivers look for (HID Usage Tables 1.12).
#define HUP_GENERIC_DESKTOP 0x0001
#define HUP_SIMULATION 0x0002
#define HUP_KEYBOARD 0x0007
#define HUP_LEDS 0x0008
#define HUP_BUTTON 0x0009
#define HUP_CONSUMER 0x000c
#define HUP_DIGITIZERS 0x000d
#define HUP_MICROSOFT 0xff00

#define HUG_POINTER 0x0001
#define HUG_MOUSE 0x0002
#define HUG_JOYSTICK 0x0004
#define HUG_GAME_PAD 0x0005
#define HUG_KEYBOARD 0x0006
#define HUG_KEYPAD 0x0007
#define HUG_X 0x0030
#define HUG_Y 0x0031
#define HUG_Z 0x0032
#define HUG_RX 0x0033
#define HUG_RY 0x0034
#define HUG_RZ 0x0035
#define HUG_SLIDER 0x0036
#define HUG_DIAL 0x0037
#define HUG_WHEEL 0x0038
#define HUG_HAT_SWITCH 0x0039
#define HUG_SYSTEM_CONTROL 0x0080
#define HUG_SYSTEM_POWER_DOWN 0x0081
#define HUG_SYSTEM_SLEEP 0x0082
#define HUG_SYSTEM_WAKEUP 0x0083
#define HUG_D_PAD_UP 0x0090
#define HUG_D_PAD_DOWN 0x0091
#define HUG_D_PAD_RIGHT 0x0092
#define HUG_D_PAD_LEFT 0x0093

#define HUC_AC_PAN 0x0238

#define HUL_NUM_LOCK 0x0001
#define HUL_CAPS_LOCK 0x0002
#define HUL_SCROLL_LOCK 0x0003
#define HUL_COMPOSE 0x0004
#define HUL_KANA 0x0005

#define HUD_DIGITIZER 0x0001
#define HUD_PEN 0x0002
#define HUD_TOUCH_SCREEN 0x0004
#define HUD_TOUCHPAD 0x0005
#define HUD_FINGER 0x0022
#define HUD_IN_RANGE 0x0032
#define HUD_STYLUS 0x0033
#define HUD_TIP_PRESSURE 0x0030
#define HUD_BARREL_PRESSURE 0x0031
#define HUD_INVERT 0x003c
#define HUD_TRANSDUCER_INDEX 0x0038
#define HUD_TIP_SWITCH 0x0042
#define HUD_SEC_TIP_SWITCH 0x0043
#define HUD_BARREL_SWITCH 0x0044
#define HUD_ERASER 0x0045
#define HUD_CONFIDENCE 0x0047

// HID class report types (SET_REPORT / GET_REPORT).
#define UHID_INPUT_REPORT 0x01
#define UHID_OUTPUT_REPORT 0x02
#define UHID_FEATURE_REPORT 0x03
