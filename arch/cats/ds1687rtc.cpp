// The DS1687 real-time clock on the ISA bus: the system's time-of-day
// clock.  The chip runs in binary, 24-hour mode; bank 1 holds the
// century.  Reads take the registers as they stand and writes go in
// while the clock runs: the time-of-day code serialises its callers.

#include "arch/cats/ds1687rtc.h"

#include "dev/isa/isavar.h"
#include "sys/clock.h"
#include "sys/systm.h"

namespace {

// Reaches the chip through an index port and a data port, so each register access is a pair of bus
// cycles. Autoconfiguration calls dsrtcmatch, then dsrtcattach, which maps the two ports, sets the
// operating mode and registers dsrtc_read and dsrtc_write with the time-of-day layer. Those two
// convert between the chip's split year and century and a full year. They expect bank 0 on entry
// and restore it before they return.
constexpr int RTC_SEC = 0x00;
constexpr int RTC_MIN = 0x02;
constexpr int RTC_HOUR = 0x04;
constexpr int RTC_DAY = 0x07;
constexpr int RTC_MONTH = 0x08;
constexpr int RTC_YEAR = 0x09;
constexpr int RTC_REG_A = 0x0a;
constexpr int RTC_REG_B = 0x0b;
constexpr int RTC_REG_D = 0x0d;
constexpr int RTC_CENTURY = 0x48;  // bank 1

constexpr uint8_t REG_A_BANK1 = 0x10;
constexpr uint8_t REG_A_OSC_ON = 0x20;
constexpr uint8_t REG_B_BINARY = 0x04;
constexpr uint8_t REG_B_24HR = 0x02;
constexpr uint8_t REG_D_VRT = 0x80;  // the backup cell is good

constexpr bus_size_t kIndex = 0;
constexpr bus_size_t kData = 1;

}  // namespace

// The index port latches which register the data port then refers to. Another access between the
// two cycles would redirect the read, hence the need for serialised callers.
uint8_t ds1687_read(struct dsrtc_softc* sc, int reg) {
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, kIndex, (uint8_t)reg);
    return bus_space_read_1(sc->sc_iot, sc->sc_ioh, kData);
}

void ds1687_write(struct dsrtc_softc* sc, int reg, uint8_t v) {
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, kIndex, (uint8_t)reg);
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, kData, v);
}

// Changes just the bank bit and keeps the rest of register A, the oscillator bits included: 0x20
// becomes 0x30 for bank 1. Any value other than 1 selects bank 0.
void ds1687_bank_select(struct dsrtc_softc* sc, int bank) {
    uint8_t a = ds1687_read(sc, RTC_REG_A) & ~REG_A_BANK1;
    if (bank == 1) a |= REG_A_BANK1;
    ds1687_write(sc, RTC_REG_A, a);
}

int dsrtc_read(todr_chip_handle_t h, struct clock_ymdhms* dt) {
    auto* sc = static_cast<struct dsrtc_softc*>(h->cookie);
    dt->dt_sec = ds1687_read(sc, RTC_SEC);
    dt->dt_min = ds1687_read(sc, RTC_MIN);
    dt->dt_hour = ds1687_read(sc, RTC_HOUR);
    dt->dt_day = ds1687_read(sc, RTC_DAY);
    dt->dt_mon = ds1687_read(sc, RTC_MONTH);
    dt->dt_year = ds1687_read(sc, RTC_YEAR);
    ds1687_bank_select(sc, 1);
    // The chip keeps two-digit years: year 24 and century 20 give 24 + 100 * 20 = 2024.
    dt->dt_year += 100 * ds1687_read(sc, RTC_CENTURY);
    ds1687_bank_select(sc, 0);
    return 0;
}

int dsrtc_write(todr_chip_handle_t h, struct clock_ymdhms* dt) {
    auto* sc = static_cast<struct dsrtc_softc*>(h->cookie);
    ds1687_write(sc, RTC_SEC, dt->dt_sec);
    ds1687_write(sc, RTC_MIN, dt->dt_min);
    ds1687_write(sc, RTC_HOUR, dt->dt_hour);
    ds1687_write(sc, RTC_DAY, dt->dt_day);
    ds1687_write(sc, RTC_MONTH, dt->dt_mon);
    // Splits the full year as dsrtc_read joins it: 2024 is stored as 24 here and as 20 in the
    // century register.
    ds1687_write(sc, RTC_YEAR, (uint8_t)(dt->dt_year % 100));
    ds1687_bank_select(sc, 1);
    ds1687_write(sc, RTC_CENTURY, (uint8_t)(dt->dt_year / 100));
    ds1687_bank_select(sc, 0);
    return 0;
}

// Accepts a configuration row that names an I/O address; -1 is the wildcard and is refused. On a
// match the resources are cut down to one two-byte port range, with no memory, interrupt or DMA.
int dsrtcmatch(device_t, struct cfdata*, void* aux) {
    auto* iai = static_cast<struct isa_attach_info*>(aux);
    if (iai->iai_nio < 1 || iai->iai_io[0].ir_addr == -1) return 0;
    // The chip is not probed: the row says where it is.
    iai->iai_nio = 1;
    iai->iai_io[0].ir_size = 2;
    iai->iai_niomem = 0;
    iai->iai_nirq = 0;
    iai->iai_ndrq = 0;
    return 1;
}

void dsrtcattach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct dsrtc_softc*>(device_private(self));
    auto* iai = static_cast<struct isa_attach_info*>(aux);
    sc->sc_iot = iai->iai_iot;
    // On failure the clock is never registered, so the time-of-day layer does not call into an
    // unmapped device.
    if (bus_space_map(sc->sc_iot, iai->iai_io[0].ir_addr, iai->iai_io[0].ir_size, 0, &sc->sc_ioh) != 0) {
        aprint_error(": cannot map I/O space\n");
        return;
    }
    // Writes the whole register, which also selects bank 0, the state the other routines start
    // from.
    ds1687_write(sc, RTC_REG_A, REG_A_OSC_ON);
    // dsrtc_read and dsrtc_write pass register values through without BCD or AM/PM conversion, so
    // both mode bits must be set before the first of them runs.
    ds1687_write(sc, RTC_REG_B, REG_B_BINARY | REG_B_24HR);
    // A dead cell is just reported; the clock is still registered.
    if ((ds1687_read(sc, RTC_REG_D) & REG_D_VRT) == 0) aprint_error(": lithium cell is dead, RTC unreliable");
    aprint_normal("\n");
    sc->sc_todr.cookie = sc;
    sc->sc_todr.todr_gettime = nullptr;
    sc->sc_todr.todr_settime = nullptr;
    sc->sc_todr.todr_gettime_ymdhms = dsrtc_read;
    sc->sc_todr.todr_settime_ymdhms = dsrtc_write;
    todr_attach(&sc->sc_todr);
}

struct cfattach ds1687rtc_ca = {
    "ds1687rtc", {nullptr, nullptr}, sizeof(struct dsrtc_softc), DEVF_PRIV_ALLOC,
    dsrtcmatch, dsrtcattach, nullptr, nullptr, nullptr, nullptr,
};
