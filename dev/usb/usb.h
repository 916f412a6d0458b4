// USB wire formats (chapter 9 and the hub class), little-endian on the
// wire, and the records the control device hands to user programs: the
// device-information records and the event record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/time.h"

// Little-endian fields as byte pairs: descriptors are byte arrays.
typedef uint8_t uWord[2];
// Byte arrays have alignment 1, so the structures built from these types have no padding and can
// be laid straight over a buffer at any address.
typedef uint8_t uDWord[4];

// The bytes 09 04 read as 0x0409 on a host of either byte order.
static inline uint16_t UGETW(const uWord w) { return (uint16_t)(w[0] | (w[1] << 8)); }
// Only the low 16 bits are kept: 0x12345 is stored as 45 23. The array parameter is really a
// pointer, so the caller's field changes.
static inline void USETW(uWord w, unsigned v) {
    w[0] = (uint8_t)v;
    w[1] = (uint8_t)(v >> 8);
}
// Fills a word whose two halves mean different things, such as a descriptor request's wValue: hi =
// UDESC_STRING and lo = 2 store 02 03, which UGETW reads as 0x0302.
static inline void USETW2(uWord w, unsigned hi, unsigned lo) {
    w[0] = (uint8_t)lo;
    w[1] = (uint8_t)hi;
}
// Each byte is widened to uint32_t before its shift; as an int, a top byte of 0x80 or more would
// be shifted into the sign bit.
static inline uint32_t UGETDW(const uDWord w) {
    return (uint32_t)w[0] | ((uint32_t)w[1] << 8) | ((uint32_t)w[2] << 16) | ((uint32_t)w[3] << 24);
}
static inline void USETDW(uDWord w, uint32_t v) {
    w[0] = (uint8_t)v;
    w[1] = (uint8_t)(v >> 8);
    w[2] = (uint8_t)(v >> 16);
    w[3] = (uint8_t)(v >> 24);
}

// Addresses are seven bits wide, 0 to 127.
#define USB_MAX_DEVICES 128
// A device answers here until it is given its own address, so only one device on a bus may be in
// that state at a time.
#define USB_START_ADDR 0
#define USB_CONTROL_ENDPOINT 0
#define USB_MAX_ENDPOINTS 16
#define USB_FRAMES_PER_SECOND 1000

// Hubs nest at most this deep below the root hub.
#define USB_HUB_MAX_DEPTH 5

// Power in mA.
#define USB_MIN_POWER 100
// In a configuration descriptor this is a bMaxPower of 250, in units of 2 mA.
#define USB_MAX_POWER 500

#define USB_POWER_DOWN_TIME 200  // ms
#define USB_PORT_POWER_DOWN_TIME 100

// Times in ms the enumeration waits.
#define USB_PORT_RESET_DELAY 50
#define USB_PORT_RESET_RECOVERY 250
#define USB_PORT_POWERUP_DELAY 300
#define USB_SET_ADDRESS_SETTLE 10
#define USB_RESUME_DELAY 50
#define USB_RESUME_WAIT 50
#define USB_RESUME_RECOVERY 50
#define USB_EXTRA_POWER_UP_TIME 0

// The SETUP packet.
typedef struct {
    // One direction, one type and one recipient from the UT_ values, ORed together.
    uint8_t bmRequestType;
    uint8_t bRequest;
    uWord wValue;
    uWord wIndex;
    // Size in bytes of the data stage; 0 means that there is none.
    uWord wLength;
} usb_device_request_t;
// The structure is sent as it stands, so its layout must be the eight wire bytes: 1 + 1 + 2 + 2 +
// 2.
static_assert(sizeof(usb_device_request_t) == 8);

// Zero, as are UT_STANDARD and UT_DEVICE, so none of them can be tested with a plain AND; test for
// UT_READ, or mask the field and compare.
#define UT_WRITE 0x00
#define UT_READ 0x80
#define UT_STANDARD 0x00
#define UT_CLASS 0x20
#define UT_VENDOR 0x40
#define UT_DEVICE 0x00
#define UT_INTERFACE 0x01
#define UT_ENDPOINT 0x02
#define UT_OTHER 0x03

#define UT_READ_DEVICE (UT_READ | UT_STANDARD | UT_DEVICE)
#define UT_READ_INTERFACE (UT_READ | UT_STANDARD | UT_INTERFACE)
#define UT_READ_ENDPOINT (UT_READ | UT_STANDARD | UT_ENDPOINT)
#define UT_WRITE_DEVICE (UT_WRITE | UT_STANDARD | UT_DEVICE)
#define UT_WRITE_INTERFACE (UT_WRITE | UT_STANDARD | UT_INTERFACE)
#define UT_WRITE_ENDPOINT (UT_WRITE | UT_STANDARD | UT_ENDPOINT)
#define UT_READ_CLASS_DEVICE (UT_READ | UT_CLASS | UT_DEVICE)
#define UT_READ_CLASS_INTERFACE (UT_READ | UT_CLASS | UT_INTERFACE)
// Hub ports are addressed as "other", with the port number in wIndex. The value is 0x80 | 0x20 |
// 0x03 = 0xa3.
#define UT_READ_CLASS_OTHER (UT_READ | UT_CLASS | UT_OTHER)
#define UT_WRITE_CLASS_DEVICE (UT_WRITE | UT_CLASS | UT_DEVICE)
#define UT_WRITE_CLASS_INTERFACE (UT_WRITE | UT_CLASS | UT_INTERFACE)
#define UT_WRITE_CLASS_OTHER (UT_WRITE | UT_CLASS | UT_OTHER)
#define UT_READ_VENDOR_DEVICE (UT_READ | UT_VENDOR | UT_DEVICE)
#define UT_WRITE_VENDOR_DEVICE (UT_WRITE | UT_VENDOR | UT_DEVICE)

// Standard requests.
#define UR_GET_STATUS 0x00
#define UR_CLEAR_FEATURE 0x01
#define UR_SET_FEATURE 0x03
#define UR_SET_ADDRESS 0x05
#define UR_GET_DESCRIPTOR 0x06
#define UR_SET_DESCRIPTOR 0x07
#define UR_GET_CONFIG 0x08
#define UR_SET_CONFIG 0x09
#define UR_GET_INTERFACE 0x0a
#define UR_SET_INTERFACE 0x0b
#define UR_SYNCH_FRAME 0x0c

// HID class requests.
#define UR_GET_REPORT 0x01
#define UR_GET_IDLE 0x02
#define UR_GET_PROTOCOL 0x03
#define UR_SET_REPORT 0x09
#define UR_SET_IDLE 0x0a
#define UR_SET_PROTOCOL 0x0b

// Descriptor types.
#define UDESC_DEVICE 0x01
#define UDESC_CONFIG 0x02
#define UDESC_STRING 0x03
#define UDESC_INTERFACE 0x04
#define UDESC_ENDPOINT 0x05
#define UDESC_DEVICE_QUALIFIER 0x06
#define UDESC_CS_DEVICE 0x21
#define UDESC_CS_CONFIG 0x22
#define UDESC_CS_STRING 0x23
#define UDESC_CS_INTERFACE 0x24
#define UDESC_CS_ENDPOINT 0x25
#define UDESC_HUB 0x29
// Same value as UDESC_CS_DEVICE, as UDESC_REPORT is the same as UDESC_CS_CONFIG. The interface's
// class tells them apart, and one switch cannot have both names as cases.
#define UDESC_HID 0x21
#define UDESC_REPORT 0x22

// Feature selectors.
#define UF_ENDPOINT_HALT 0
#define UF_DEVICE_REMOTE_WAKEUP 1

// Hub and port selectors both start at 0, so the recipient in bmRequestType decides whether 0
// means the hub's local power or a port's connection.
#define UHF_C_HUB_LOCAL_POWER 0
#define UHF_C_HUB_OVER_CURRENT 1
#define UHF_PORT_CONNECTION 0
#define UHF_PORT_ENABLE 1
#define UHF_PORT_SUSPEND 2
#define UHF_PORT_OVER_CURRENT 3
#define UHF_PORT_RESET 4
// A port selector below 16 is the number of its wPortStatus bit: 8 here, and UPS_PORT_POWER is 1
// << 8 = 0x0100.
#define UHF_PORT_POWER 8
#define UHF_PORT_LOW_SPEED 9
// Change selectors are 16 plus the bit number in wPortChange: UHF_C_PORT_RESET is 16 + 4, and
// UPS_C_PORT_RESET is 1 << 4.
#define UHF_C_PORT_CONNECTION 16
#define UHF_C_PORT_ENABLE 17
#define UHF_C_PORT_SUSPEND 18
#define UHF_C_PORT_OVER_CURRENT 19
#define UHF_C_PORT_RESET 20

// Every descriptor starts so.
typedef struct {
    // A walk through a configuration advances by this length, so it must reject 0, which would
    // never advance, and a length beyond the bytes that remain.
    uint8_t bLength;
    uint8_t bDescriptorType;
    // A subtype only in class-specific descriptors. In the others the third byte is an ordinary
    // field, such as bInterfaceNumber.
    uint8_t bDescriptorSubtype;
} usb_descriptor_t;

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uWord bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    // At offset 7, so the first eight bytes of the descriptor are enough to learn endpoint 0's
    // packet size before the rest is read.
    uint8_t bMaxPacketSize;
    uWord idVendor;
    uWord idProduct;
    uWord bcdDevice;
    // This and the next two are string descriptor indexes; 0 means that the device has no such
    // string.
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} usb_device_descriptor_t;
static_assert(sizeof(usb_device_descriptor_t) == 18);
#define USB_DEVICE_DESCRIPTOR_SIZE 18

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // Covers this descriptor and all the interface, endpoint and class descriptors behind it. A
    // reader fetches these nine bytes first, then the whole length.
    uWord wTotalLength;
    uint8_t bNumInterface;
    // The value to pass to UR_SET_CONFIG, which need not equal the index the descriptor was
    // fetched by.
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;  // 2 mA units
} usb_config_descriptor_t;
static_assert(sizeof(usb_config_descriptor_t) == 9);
#define USB_CONFIG_DESCRIPTOR_SIZE 9
#define UC_SELF_POWERED 0x40
#define UC_BUS_POWERED 0x80
#define UC_REMOTE_WAKEUP 0x20
// Multiplies bMaxPower into mA: 50 stands for 100 mA.
#define UC_POWER_FACTOR 2

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    // Descriptors that share a bInterfaceNumber and differ here are alternatives of one interface,
    // so counting descriptors does not count interfaces.
    uint8_t bAlternateSetting;
    // Endpoint 0 is not included.
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
} usb_interface_descriptor_t;
static_assert(sizeof(usb_interface_descriptor_t) == 9);

typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uWord wMaxPacketSize;
    uint8_t bInterval;
} usb_endpoint_descriptor_t;
// With a uint16_t in place of the uWord the compiler would round the size up to 8, and a walk over
// packed descriptors would go wrong.
static_assert(sizeof(usb_endpoint_descriptor_t) == 7);
#define USB_ENDPOINT_DESCRIPTOR_SIZE 7
// Yields 0x80 or 0, not 1 or 0, so compare it with UE_DIR_IN. Address 0x81 gives UE_DIR_IN here
// and 1 from UE_GET_ADDR.
#define UE_GET_DIR(a) ((a) & 0x80)
#define UE_DIR_IN 0x80
#define UE_DIR_OUT 0x00
#define UE_ADDR 0x0f
#define UE_GET_ADDR(a) ((a) & UE_ADDR)
#define UE_XFERTYPE 0x03
#define UE_CONTROL 0x00
#define UE_ISOCHRONOUS 0x01
#define UE_BULK 0x02
#define UE_INTERRUPT 0x03
#define UE_GET_XFERTYPE(a) ((a) & UE_XFERTYPE)

// String descriptors: at most 126 code units.
#define USB_MAX_STRING_LEN 128
typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // UTF-16 units without a terminator; a descriptor holds (bLength - 2) / 2 of them. 126 units
    // make 254 bytes, the largest even length a one-byte bLength can state.
    uWord bString[126];
} usb_string_descriptor_t;
static_assert(sizeof(usb_string_descriptor_t) == 254);
// String index 0 returns the list of language ids instead of a text.
#define USB_LANGUAGE_TABLE 0

// The hub descriptor with room for the widest bitmap.
#define USB_HUB_MAX_PORTS 255
typedef struct {
    uint8_t bDescLength;
    uint8_t bDescriptorType;
    uint8_t bNbrPorts;
    uWord wHubCharacteristics;
    uint8_t bPwrOn2PwrGood;  // 2 ms units
    uint8_t bHubContrCurrent;
    // 32 bytes give 256 bits, enough for port 255.
    uint8_t DeviceRemovable[32];  // bit n: port n; bit 0 reserved
    // On the wire the bitmap is only as long as the port count needs, so the mask's bytes follow
    // it directly and are not at this fixed offset.
    uint8_t PortPowerCtrlMask[1];
} usb_hub_descriptor_t;
static_assert(sizeof(usb_hub_descriptor_t) == 40);
// Seven fixed bytes and one byte for each bitmap, which suits a hub of up to seven ports.
#define USB_HUB_DESCRIPTOR_SIZE 9
#define UHD_PWRON_FACTOR 2
// Port 10 is byte 1, bit 2. The argument i is evaluated twice.
#define UHD_NOT_REMOV(desc, i) (((desc)->DeviceRemovable[(i) / 8] >> ((i) % 8)) & 1)

typedef struct {
    uWord wStatus;
} usb_status_t;
#define UDS_SELF_POWERED 0x0001
#define UES_HALT 0x0001

typedef struct {
    uWord wHubStatus;
    uWord wHubChange;
} usb_hub_status_t;
#define UHS_LOCAL_POWER 0x0001
#define UHS_OVER_CURRENT 0x0002

typedef struct {
    uWord wPortStatus;
    // Change bits stay set until they are cleared with UR_CLEAR_FEATURE and the matching UHF_C_
    // selector, while wPortStatus shows the present state.
    uWord wPortChange;
} usb_port_status_t;
static_assert(sizeof(usb_port_status_t) == 4);
#define UPS_CURRENT_CONNECT_STATUS 0x0001
#define UPS_PORT_ENABLED 0x0002
#define UPS_SUSPEND 0x0004
#define UPS_OVERCURRENT_INDICATOR 0x0008
#define UPS_RESET 0x0010
#define UPS_PORT_POWER 0x0100
#define UPS_LOW_SPEED 0x0200
// With neither this bit nor UPS_LOW_SPEED set, the device runs at full speed.
#define UPS_HIGH_SPEED 0x0400
#define UPS_C_CONNECT_STATUS 0x0001
#define UPS_C_PORT_ENABLED 0x0002
#define UPS_C_SUSPEND 0x0004
#define UPS_C_OVERCURRENT_INDICATOR 0x0008
#define UPS_C_PORT_RESET 0x0010

// The first class descriptor's length of a HID descriptor.
typedef struct {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uWord bcdHID;
    uint8_t bCountryCode;
    uint8_t bNumDescriptors;
    struct {
        uint8_t bDescriptorType;
        // The length to ask for when fetching the descriptor named by the type beside it.
        uWord wDescriptorLength;
    } descrs[1];
} usb_hid_descriptor_t;
static_assert(sizeof(usb_hid_descriptor_t) == 9);

// Device classes.
#define UDCLASS_IN_INTERFACE 0x00
#define UDCLASS_HUB 0x09
#define UDSUBCLASS_HUB 0x00
#define UDPROTO_FSHUB 0x00
#define UDPROTO_HSHUBSTT 0x01
#define UDPROTO_HSHUBMTT 0x02
#define UICLASS_HUB 0x09
#define UICLASS_HID 0x03

// Speeds.
#define USB_SPEED_LOW 1
#define USB_SPEED_FULL 2
#define USB_SPEED_HIGH 3

#define USB_DEFAULT_LANGID 0x0409

// ---- What the control device gives user programs.

#define USB_MAX_DEVNAMES 4
#define USB_MAX_DEVNAMELEN 16
// One UTF-16 unit takes at most three bytes of UTF-8, so 126 units need 378 of these 384 bytes and
// leave room for the terminator.
#define USB_MAX_ENCODED_STRING_LEN (USB_MAX_STRING_LEN * 3)

struct usb_event_cookie {
    uint32_t cookie;
};

// The new form: UTF-8 texts and the serial number.
struct usb_device_info {
    uint8_t udi_bus;
    uint8_t udi_addr;
    uint8_t udi_pad0[2];
    struct usb_event_cookie udi_cookie;
    char udi_product[USB_MAX_ENCODED_STRING_LEN];
    char udi_vendor[USB_MAX_ENCODED_STRING_LEN];
    char udi_release[8];
    char udi_serial[USB_MAX_ENCODED_STRING_LEN];
    uint16_t udi_productNo;
    uint16_t udi_vendorNo;
    uint16_t udi_releaseNo;
    uint8_t udi_class;
    uint8_t udi_subclass;
    uint8_t udi_protocol;
    uint8_t udi_config;
    uint8_t udi_speed;
    uint8_t udi_pad1;
    int32_t udi_power;  // mA, 0 when self-powered
    int32_t udi_nports;
    char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
    // There are 16 entries but a hub may have up to 255 ports, so an index must stay below 16
    // whatever udi_nports says. The codes below lie above 127, the highest device address, and
    // cannot be mistaken for one.
    uint8_t udi_ports[16];
#define USB_PORT_ENABLED 0xff
#define USB_PORT_SUSPENDED 0xfe
#define USB_PORT_POWERED 0xfd
#define USB_PORT_DISABLED 0xfc
};
// User programs are compiled against this layout, so no field may move or grow. The offsets add up
// as 8 + 384 = 392, + 384 = 776, + 8 = 784, + 384 = 1168.
static_assert(sizeof(struct usb_device_info) == 1268);
static_assert(offsetof(struct usb_device_info, udi_cookie) == 4);
static_assert(offsetof(struct usb_device_info, udi_vendor) == 392);
static_assert(offsetof(struct usb_device_info, udi_release) == 776);
static_assert(offsetof(struct usb_device_info, udi_serial) == 784);
static_assert(offsetof(struct usb_device_info, udi_productNo) == 1168);
static_assert(offsetof(struct usb_device_info, udi_class) == 1174);
static_assert(offsetof(struct usb_device_info, udi_speed) == 1178);
static_assert(offsetof(struct usb_device_info, udi_power) == 1180);
static_assert(offsetof(struct usb_device_info, udi_nports) == 1184);
static_assert(offsetof(struct usb_device_info, udi_devnames) == 1188);
static_assert(offsetof(struct usb_device_info, udi_ports) == 1252);

// The old form: ASCII texts, no serial number.
struct usb_device_info_old {
    uint8_t udi_bus;
    uint8_t udi_addr;
    uint8_t udi_pad0[2];
    struct usb_event_cookie udi_cookie;
    // The shorter texts move everything behind them (8 + 128 = 136, + 128 = 264), so the two forms
    // cannot be cast to each other.
    char udi_product[USB_MAX_STRING_LEN];
    char udi_vendor[USB_MAX_STRING_LEN];
    char udi_release[8];
    uint16_t udi_productNo;
    uint16_t udi_vendorNo;
    uint16_t udi_releaseNo;
    uint8_t udi_class;
    uint8_t udi_subclass;
    uint8_t udi_protocol;
    uint8_t udi_config;
    uint8_t udi_speed;
    uint8_t udi_pad1;
    int32_t udi_power;
    int32_t udi_nports;
    char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
    uint8_t udi_ports[16];
};
static_assert(sizeof(struct usb_device_info_old) == 372);
static_assert(offsetof(struct usb_device_info_old, udi_vendor) == 136);
static_assert(offsetof(struct usb_device_info_old, udi_release) == 264);
static_assert(offsetof(struct usb_device_info_old, udi_productNo) == 272);
static_assert(offsetof(struct usb_device_info_old, udi_class) == 278);
static_assert(offsetof(struct usb_device_info_old, udi_power) == 284);
static_assert(offsetof(struct usb_device_info_old, udi_devnames) == 292);
static_assert(offsetof(struct usb_device_info_old, udi_ports) == 356);

// A control request as user programs lay it out (the control device's
// and the generic device's request ioctls).
struct usb_ctl_request {
    int ucr_addr;
    usb_device_request_t ucr_request;
    void* ucr_data;
    int ucr_flags;
    int ucr_actlen;
};
#if __SIZEOF_POINTER__ == 4
// 4 + 8 + 4 + 4 + 4. With 8-byte pointers ucr_data is aligned to 16 and the size becomes 32, so
// the layout depends on the program's pointer size.
static_assert(sizeof(struct usb_ctl_request) == 24);
#endif

struct usb_ctl_report {
    uint32_t ucr_cookie;
};

// Event types.
#define USB_EVENT_CTRLR_ATTACH 1
#define USB_EVENT_CTRLR_DETACH 2
#define USB_EVENT_DEVICE_ATTACH 3
#define USB_EVENT_DEVICE_DETACH 4
#define USB_EVENT_DRIVER_ATTACH 5
#define USB_EVENT_DRIVER_DETACH 6
// Evaluates n up to three times, so the argument must have no side effects.
#define USB_EVENT_IS_ATTACH(n) ((n) == USB_EVENT_CTRLR_ATTACH || (n) == USB_EVENT_DEVICE_ATTACH || (n) == USB_EVENT_DRIVER_ATTACH)

// The event time as user programs read it: 64-bit seconds, nanoseconds.
struct usb_event_time {
    int64_t tv_sec;
    int32_t tv_nsec;
    // Fixes the size at 16 bytes even where int64_t is aligned to only 4.
    int32_t tv_pad;
};

struct usb_event {
    int32_t ue_type;
    int32_t ue_pad0;
    struct usb_event_time ue_time;
    // ue_type tells which member is valid.
    union {
        struct {
            int32_t ue_bus;
        } ue_ctrlr;
        struct usb_device_info ue_device;
        struct {
            // First in this member, at offset 24 of the event, whereas a device event has its
            // cookie at 24 + 4 = 28.
            struct usb_event_cookie ue_cookie;
            char ue_devname[16];
        } ue_driver;
    } u;
    // Names the tail that 8-byte alignment would add anyway: 24 + 1268 + 4 = 1296.
    uint8_t ue_pad1[4];
};
static_assert(sizeof(struct usb_event) == 1296);
static_assert(offsetof(struct usb_event, ue_time) == 8);
static_assert(offsetof(struct usb_event, u) == 24);
static_assert(offsetof(struct usb_event, u.ue_driver.ue_devname) == 28);

struct usb_event_old {
    int32_t ue_type;
    int32_t ue_pad0;
    struct usb_event_time ue_time;
    union {
        struct {
            int32_t ue_bus;
        } ue_ctrlr;
        struct usb_device_info_old ue_device;
        struct {
            struct usb_event_cookie ue_cookie;
            char ue_devname[16];
        } ue_driver;
    } u;
    uint8_t ue_pad1[4];
};
// 24 + 372 + 4, padded for the same reason as the new form.
static_assert(sizeof(struct usb_event_old) == 400);
