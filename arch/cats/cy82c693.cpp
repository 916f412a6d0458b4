/*
 * Reaches the chip's registers by writing a register number to the index port, then moving one
 * byte through the data port. One handle serves every caller: cy82c693_init maps the ports and
 * fills it, and the read and write routines panic until that has succeeded.
 */
#include "arch/cats/cy82c693.h"

#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

constexpr bus_addr_t kIndexPort = 0x22;
constexpr bus_size_t kData = 1;

kmutex_t cyhc_slock;
struct cy82c693_handle cyhc_handle;
int cyhc_initialized;
once_t cyhc_once = {ONCE_VIRGIN, 0};

int cy82c693_onceinit() {
    mutex_init(&cyhc_slock, MUTEX_DEFAULT, SPL_HIGH);
    return 0;
}

}  // namespace

const struct cy82c693_handle* cy82c693_init(bus_space_tag_t iot) {
    if (RUN_ONCE(&cyhc_once, cy82c693_onceinit) != 0) return nullptr;
    // Held across both the test and the mapping, so concurrent first callers map the ports once.
    mutex_guard g(&cyhc_slock);
    if (cyhc_initialized) {
        return &cyhc_handle;
    }
    bus_space_handle_t ioh;
    // A failed mapping leaves cyhc_initialized at 0, so a later call tries again.
    if (bus_space_map(iot, kIndexPort, 2, 0, &ioh) != 0) {
        return nullptr;
    }
    cyhc_handle.cyhc_iot = iot;
    cyhc_handle.cyhc_ioh = ioh;
    cyhc_initialized = 1;
    return &cyhc_handle;
}

uint8_t cy82c693_read(const struct cy82c693_handle* cyhc, int reg) {
    // Set once, never cleared: no lock needed to see it.
    if (!cyhc_initialized) panic("cy82c693_read");
    // The selected index is state in the chip: another access between these two steps would
    // redirect the data byte.
    mutex_enter(&cyhc_slock);
    bus_space_write_1(cyhc->cyhc_iot, cyhc->cyhc_ioh, 0, (uint8_t)reg);
    const uint8_t v = bus_space_read_1(cyhc->cyhc_iot, cyhc->cyhc_ioh, kData);
    mutex_exit(&cyhc_slock);
    return v;
}

void cy82c693_write(const struct cy82c693_handle* cyhc, int reg, uint8_t val) {
    // Set once, never cleared: no lock needed to see it.
    if (!cyhc_initialized) panic("cy82c693_write");
    mutex_enter(&cyhc_slock);
    bus_space_write_1(cyhc->cyhc_iot, cyhc->cyhc_ioh, 0, (uint8_t)reg);
    bus_space_write_1(cyhc->cyhc_iot, cyhc->cyhc_ioh, kData, val);
    mutex_exit(&cyhc_slock);
}
