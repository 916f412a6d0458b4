// The Plug-and-Play ports: the address and write-data ports and the
// read-data port chosen during isolation, one byte each on the ISA I/O
// tag.

#include "dev/isa/isapnpvar.h"

int isapnp_map(struct isapnp_bus_state* sc) {
    int error = bus_space_map(sc->sc_iot, ISAPNP_ADDR, 1, 0, &sc->sc_addr_ioh);
    if (error != 0) return error;
    error = bus_space_map(sc->sc_iot, ISAPNP_WRDATA, 1, 0, &sc->sc_wrdata_ioh);
    if (error != 0) bus_space_unmap(sc->sc_iot, sc->sc_addr_ioh, 1);
    return error;
}

void isapnp_unmap(struct isapnp_bus_state* sc) {
    bus_space_unmap(sc->sc_iot, sc->sc_addr_ioh, 1);
    bus_space_unmap(sc->sc_iot, sc->sc_wrdata_ioh, 1);
}

int isapnp_map_readport(struct isapnp_bus_state* sc) {
    return bus_space_map(sc->sc_iot, static_cast<bus_addr_t>(sc->sc_read_port), 1, 0, &sc->sc_read_ioh);
}

void isapnp_unmap_readport(struct isapnp_bus_state* sc) { bus_space_unmap(sc->sc_iot, sc->sc_read_ioh, 1); }
