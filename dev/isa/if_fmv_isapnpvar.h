// The ISA Plug-and-Play attachment of the FMV-18x boards (row "fmv* at
// isapnp"): the chip core's state, then the interrupt cookie.
#pragma once

#include "dev/ic/mb86960var.h"
#include "sys/device.h"

struct fmv_isapnp_state {
    struct mb86960_state sc_mb86960;
    void* sc_ih;
};

int fmv_isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void fmv_isapnp_attach(device_t parent, device_t self, void* aux);
extern struct cfattach fmv_isapnp_ca;
