// The host's double of the board's ISA hooks: the ISA bus attaches with
// this chipset, and the hooks count their calls.
#pragma once

#include "dev/isa/isavar.h"

extern struct isa_chipset host_isa_chipset;
extern int host_isa_attach_hooks;
extern int host_isa_detach_hooks;
// isa_intr_alloc hands out the lowest interrupt of its mask not set here.
extern int host_isa_busy_irqs;
