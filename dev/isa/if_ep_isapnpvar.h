// The ISA Plug-and-Play attachment of the EtherLink III driver (row
// "ep* at isapnp"): its state is the chip core's.
#pragma once

#include "sys/device.h"

int ep_isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void ep_isapnp_attach(device_t parent, device_t self, void* aux);
extern struct cfattach ep_isapnp_ca;
