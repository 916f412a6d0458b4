// Stand-ins (weak) for the services of later subsystems the ISA bus calls.

#include "dev/isa/isavar.h"

// stand-in: ISA Plug-and-Play.  With no Plug-and-Play code there is no
// card to quiet.
__attribute__((weak)) void isapnp_isa_attach_hook(struct isa_bus_state*) {}
