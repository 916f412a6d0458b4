// The ISA front end of the i8042 keyboard controller.
#pragma once

#include "dev/ic/pckbcvar.h"
#include "dev/isa/isavar.h"

struct pckbc_isa_softc {
    struct pckbc_softc sc_pckbc;  // first: the device's private record is both
    isa_chipset_tag_t sc_ic;
    int sc_irq[PCKBPORT_NSLOTS];
    void* sc_ih[PCKBPORT_NSLOTS];
};

extern struct cfattach pckbc_isa_ca;

extern "C" {
int pckbc_isa_match(device_t parent, struct cfdata* cf, void* aux);
void pckbc_isa_attach(device_t parent, device_t self, void* aux);
void pckbc_isa_intr_establish(struct pckbc_softc* sc, pckbport_slot_t slot);
}
