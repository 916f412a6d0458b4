// The NS16x50 serial driver at fixed ISA addresses and on ISA
// Plug-and-Play cards: the records that extend the core's port record.
#pragma once

#include "dev/ic/comvar.h"
#include "dev/isa/isavar.h"

struct com_isa_softc {
    struct com_softc sc_com;  // first: the core's routines take this record
    isa_chipset_tag_t sc_ic;
    void* sc_ih;
    int sc_irq;
};

struct com_isapnp_softc {
    struct com_softc sc_com;
    void* sc_ih;
};

extern struct cfattach com_isa_ca;
extern struct cfattach com_isapnp_ca;

int com_isa_probe(device_t parent, struct cfdata* cf, void* aux);
void com_isa_attach(device_t parent, device_t self, void* aux);
int com_isa_detach(device_t self, int flags);
bool com_isa_suspend(device_t self, const pmf_qual_t* qual);
bool com_isa_resume(device_t self, const pmf_qual_t* qual);
int com_isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void com_isapnp_attach(device_t parent, device_t self, void* aux);
