// Palm OS handhelds: the device table's flags and the connection records'
// reading (the Visor and the Palm OS 4 forms).
#pragma once

#include <stdint.h>

#include "dev/usb/ucomvar.h"

#define UVISOR_FLAG_PALM4 0x0001
#define UVISOR_FLAG_VISOR 0x0002
#define UVISOR_MAX_CONN 8

struct uvisor_type {
    uint16_t vendor, product;
    int flags;
};

struct uvisor_port {
    int portno;
    int bulkin, bulkout;
    const char* info;
};
struct uvisor_ports {
    unsigned count;
    struct uvisor_port port[UVISOR_MAX_CONN];
};
// The ports a connection record of `got` bytes describes (at most 8).
struct uvisor_ports uvisor_parse(int flags, const uint8_t* info, unsigned got);

struct uvisor_softc {
    device_t sc_dev;
    usbd_device_handle sc_udev;
    usbd_interface_handle sc_iface;
    device_t sc_subdevs[UVISOR_MAX_CONN];
    int sc_numcon;
    int sc_flags;
    uint8_t sc_dying;
};
