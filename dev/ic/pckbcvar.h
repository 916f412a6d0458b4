// The i8042 keyboard controller driver: the operations it supplies to the
// port layer, its console set-up and the bus front ends' entry points.
#pragma once

#include <stdint.h>

#include "dev/pckbport/pckbportvar.h"
#include "sys/bus.h"
#include "sys/device.h"
#include "sys/pmf.h"
#include "sys/rnd.h"

// pckbc_internal flags.
#define PCKBC_CANT_TRANSLATE 0x1  // the controller has no set-2 to set-1 translation
#define PCKBC_NEED_AUXWRITE 0x2   // the auxiliary echo must be retried through 0xd4

struct pckbc_softc;

struct pckbc_slotdata {
    int polling;  // the slot's bytes stay in the controller for the poller
    krndsource_t rnd_source;
};

// Per controller; the console's is pckbc_consdata.
struct pckbc_internal {
    pckbport_tag_t t_pt;
    bus_space_tag_t t_iot;
    bus_space_handle_t t_ioh_d;  // data port
    bus_space_handle_t t_ioh_c;  // command/status port
    bus_addr_t t_addr;           // data port address
    uint8_t t_cmdbyte;           // the controller's last known command byte
    int t_flags;
    int t_haveaux;
    struct pckbc_slotdata* t_slotdata[PCKBPORT_NSLOTS];
    struct pckbc_softc* t_sc;  // NULL until the device attaches
};

struct pckbc_softc {
    device_t sc_dv;
    struct pckbc_internal* id;
    void (*intr_establish)(struct pckbc_softc* sc, pckbport_slot_t slot);
};

extern struct pckbc_internal pckbc_consdata;
extern int pckbc_console;           // a controller was made the console
extern int pckbc_console_attached;  // and its device has attached
extern const char* const pckbc_slot_names[PCKBPORT_NSLOTS];
extern const struct pckbport_accessops pckbc_ops;

extern "C" {
[[nodiscard]] int pckbc_cnattach(bus_space_tag_t iot, bus_addr_t addr, bus_size_t cmd_offset, pckbport_slot_t slot,
                                 int flags);
int pckbc_is_console(bus_space_tag_t iot, bus_addr_t addr);
void pckbc_attach(struct pckbc_softc* sc);
int pckbcintr(void* vsc);
bool pckbc_resume(device_t dv, const pmf_qual_t* qual);

// Low-level helpers, shared with the bus front ends.
int pckbc_send_cmd(bus_space_tag_t iot, bus_space_handle_t ioh_c, uint8_t val);
int pckbc_put8042cmd(struct pckbc_internal* t);
int pckbc_attach_slot(struct pckbc_softc* sc, struct pckbc_internal* t, pckbport_slot_t slot);
int pckbc_poll_data1(void* pt, pckbport_slot_t slot);
// 1 when the status port reads all ones: a bus with no controller on it.
int pckbc_bus_floats(bus_space_tag_t iot, bus_space_handle_t ioh_c);
}
