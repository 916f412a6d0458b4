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

int host_isa_busy_irqs;

// The lowest interrupt of the mask no test has marked busy.
int isa_intr_alloc(isa_chipset_tag_t, int mask, int, int* irq) {
    for (int i = 0; i < 16; i++) {
        if ((mask & ~host_isa_busy_irqs & (1 << i)) == 0) continue;
        *irq = i;
        return 0;
    }
    return 1;
}
