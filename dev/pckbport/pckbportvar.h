// The keyboard and auxiliary port layer: between a PC keyboard controller
// driver and the devices on its two slots.
#pragma once

#include <stddef.h>

#include "sys/device.h"

typedef struct pckbport_tag* pckbport_tag_t;
typedef int pckbport_slot_t;

#define PCKBPORT_KBD_SLOT 0
#define PCKBPORT_AUX_SLOT 1
#define PCKBPORT_NSLOTS 2

// What a controller driver supplies; cookie is its own record.
struct pckbport_accessops {
    int (*t_xt_translation)(void* cookie, pckbport_slot_t slot, int on);  // 1 done, 0 failed, -1 impossible
    int (*t_send_devcmd)(void* cookie, pckbport_slot_t slot, unsigned char byte);  // 1 sent, 0 failed
    int (*t_poll_data1)(void* cookie, pckbport_slot_t slot);  // byte, or -1 when none came in time
    void (*t_slot_enable)(void* cookie, pckbport_slot_t slot, int on);
    void (*t_intr_establish)(void* cookie, pckbport_slot_t slot);
    void (*t_set_poll)(void* cookie, pckbport_slot_t slot, int on);
};

// What a slot device's match and attach receive.
struct pckbport_attach_args {
    pckbport_tag_t pa_tag;
    pckbport_slot_t pa_slot;
};

typedef void (*pckbport_inputfcn)(void* arg, int data);

pckbport_tag_t pckbport_attach(void* cookie, const struct pckbport_accessops* ops);
device_t pckbport_attach_slot(device_t dev, pckbport_tag_t t, pckbport_slot_t slot);
[[nodiscard]] int pckbport_cnattach(void* cookie, const struct pckbport_accessops* ops, pckbport_slot_t slot);
void pckbport_set_inputhandler(pckbport_tag_t t, pckbport_slot_t slot, pckbport_inputfcn func, void* arg,
                               const char* name);
// Command and response lengths at most 4; resp may be null.
[[nodiscard]] int pckbport_enqueue_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len,
                                       int responselen, int sync, unsigned char* respbuf);
[[nodiscard]] int pckbport_poll_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len,
                                    int responselen, unsigned char* respbuf, int slow);
int pckbport_poll_data(pckbport_tag_t t, pckbport_slot_t slot);
void pckbport_flush(pckbport_tag_t t, pckbport_slot_t slot);
void pckbport_set_poll(pckbport_tag_t t, pckbport_slot_t slot, int on);
void pckbport_slot_enable(pckbport_tag_t t, pckbport_slot_t slot, int on);
int pckbport_xt_translation(pckbport_tag_t t, pckbport_slot_t slot, int on);
void pckbportintr(pckbport_tag_t t, pckbport_slot_t slot, int data);  // from the controller's interrupt
int pckbportprint(void* aux, const char* pnp);
