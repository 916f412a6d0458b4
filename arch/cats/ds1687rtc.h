// The DS1687 clock's driver state and register access, for its tests.
#pragma once

#include <stdint.h>

#include "sys/bus.h"
#include "sys/clock.h"
#include "sys/device.h"

struct dsrtc_softc {
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;  // index port at 0, data port at 1
    struct todr_chip_handle sc_todr;
};

extern "C" {
int dsrtcmatch(device_t parent, struct cfdata* cf, void* aux);
void dsrtcattach(device_t parent, device_t self, void* aux);
uint8_t ds1687_read(struct dsrtc_softc* sc, int reg);
void ds1687_write(struct dsrtc_softc* sc, int reg, uint8_t v);
void ds1687_bank_select(struct dsrtc_softc* sc, int bank);
int dsrtc_read(todr_chip_handle_t h, struct clock_ymdhms* dt);
int dsrtc_write(todr_chip_handle_t h, struct clock_ymdhms* dt);
}
