// What the OHCI driver's two files share: register access and the
// controller behind a bus, pipe or transfer, and the functions each calls
// in the other (dev/usb/ohci.cpp, dev/usb/ohci_roothub.cpp).
#ifndef SORVIK_DEV_USB_OHCI_INTERNAL_H
#define SORVIK_DEV_USB_OHCI_INTERNAL_H

#include "dev/usb/ohcivar.h"

#include <machine/bus_funcs.h>

// ---- Register access: a barrier over the whole window before each one.

inline uint32_t OREAD4(ohci_softc_t* sc, bus_size_t o) {
    bus_space_barrier(sc->iot, sc->ioh, 0, sc->sc_size, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
    return bus_space_read_4(sc->iot, sc->ioh, o);
}
inline void OWRITE4(ohci_softc_t* sc, bus_size_t o, uint32_t v) {
    bus_space_barrier(sc->iot, sc->ioh, 0, sc->sc_size, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
    bus_space_write_4(sc->iot, sc->ioh, o, v);
}

inline ohci_softc_t* bus2sc(struct usbd_bus* bus) { return static_cast<ohci_softc_t*>(bus->ub_hcpriv); }
inline ohci_softc_t* xfer2sc(struct usbd_xfer* xfer) { return bus2sc(xfer->ux_pipe->up_dev->ud_bus); }
inline ohci_softc_t* pipe2sc(struct usbd_pipe* pipe) { return bus2sc(pipe->up_dev->ud_bus); }

// The root-hub status change interrupt: enabled again (a callout a second
// after each change), and the soft interrupt that answers the hub's
// interrupt pipe.
void ohci_rhsc_enable(void* v);
void ohci_rhsc_softint(void* v);

// The method a pipe has nothing to do for.
void ohci_noop(struct usbd_pipe*);

#endif
