// The ISA front end of the parallel printer port.
#pragma once

#include "dev/ic/lptvar.h"
#include "dev/isa/isavar.h"

struct lpt_isa_softc {
    struct lpt_softc sc_lpt;
    void* sc_ih;
    int sc_irq;  // -1: polled only
    isa_chipset_tag_t sc_ic;
};

extern struct cfattach lpt_isa_ca;

extern "C" {
int lpt_isa_probe(device_t parent, struct cfdata* cf, void* aux);
void lpt_isa_attach(device_t parent, device_t self, void* aux);
int lpt_isa_detach(device_t self, int flags);
// Writes `data` and reads it back every 10 us, up to 1000 times, until it
// matches under `mask`; 1 when it did.
int lpt_port_test(bus_space_tag_t iot, bus_space_handle_t ioh, bus_addr_t base, bus_size_t off, uint8_t data,
                  uint8_t mask);
}
