// The ISA Plug-and-Play attachment of the NE2000 driver (row "ne* at
// isapnp").
#pragma once

#include "dev/ic/ne2000var.h"
#include "sys/device.h"

struct ne_isapnp_state {
    struct ne2000_board_state sc_ne2000;
    void* sc_ih;
};

int ne_isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void ne_isapnp_attach(device_t parent, device_t self, void* aux);
extern struct cfattach ne_isapnp_ca;
