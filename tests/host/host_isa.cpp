// The board's ISA hooks on the host (tests/host/host_isa.h).

#include "tests/host/host_isa.h"

struct isa_chipset host_isa_chipset;
int host_isa_attach_hooks;
int host_isa_detach_hooks;

void isa_attach_hook(device_t, device_t, struct isabus_attach_info* iba) {
    host_isa_attach_hooks++;
    iba->iba_ic = &host_isa_chipset;
}

void isa_detach_hook(isa_chipset_tag_t, device_t) { host_isa_detach_hooks++; }
