// The Cypress CY82C693's indexed configuration registers (index port 0x22,
// data port 0x23), for its IDE function's driver.  Every index/data pair
// runs under cyhc_slock, so callers at any level may share the chip.
#pragma once

#include <stdint.h>

#include "sys/bus.h"

struct cy82c693_handle {
    bus_space_tag_t cyhc_iot;
    bus_space_handle_t cyhc_ioh;
};

extern "C" {
// The handle, mapping the ports on first use; NULL when they cannot be
// mapped.  May sleep (the first call sets up the lock).
const struct cy82c693_handle* cy82c693_init(bus_space_tag_t iot);
uint8_t cy82c693_read(const struct cy82c693_handle* cyhc, int reg);
void cy82c693_write(const struct cy82c693_handle* cyhc, int reg, uint8_t val);
}
