// The NS16x50 serial driver at fixed ISA addresses: probe, attach with the
// console's own mapping where it is the console, edge-triggered interrupt
// at the serial level, power hooks, detach.

#include "dev/isa/com_isavar.h"

#include <machine/intr.h>

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Ties the serial core to a configured port and interrupt line. Probe tests for a chip and narrows
// the resource record, attach fills in the core's port record and hooks comintr, and suspend,
// resume and detach keep the core and that hook in step through sc_ih, which is null while no
// handler is established.
constexpr int kIsaUnknown = -1;

}  // namespace

int com_isa_probe(device_t, struct cfdata*, void* aux) {
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    if (ia->iai_nio < 1 || ia->iai_nirq < 1) return 0;
    if (ia->iai_pnpname != nullptr) return 0;
    if (ia->iai_io[0].ir_addr == kIsaUnknown || ia->iai_irq[0].ir_irq == kIsaUnknown) return 0;
    const bus_space_tag_t iot = ia->iai_iot;
    const bus_addr_t iobase = static_cast<bus_addr_t>(ia->iai_io[0].ir_addr);
    int rv = 1;
    // The console's port is known to be there, and probing it would cost
    // console output.
    if (!com_is_console(iot, iobase, nullptr)) {
        bus_space_handle_t ioh;
        if (bus_space_map(iot, iobase, COM_NPORTS, 0, &ioh) != 0) return 0;
        rv = comprobe1(iot, ioh);
        bus_space_unmap(iot, ioh, COM_NPORTS);
    }
    // The record is narrowed only on a match, so a refused probe leaves it as it was.
    if (rv != 0) {
        ia->iai_nio = 1;
        ia->iai_io[0].ir_size = COM_NPORTS;
        ia->iai_nirq = 1;
        ia->iai_niomem = 0;
        ia->iai_ndrq = 0;
    }
    return rv;
}

void com_isa_attach(device_t, device_t self, void* aux) {
    auto* isc = static_cast<struct com_isa_softc*>(device_private(self));
    struct com_softc* sc = &isc->sc_com;
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    sc->sc_dev = self;
    const bus_space_tag_t iot = ia->iai_iot;
    const bus_addr_t iobase = static_cast<bus_addr_t>(ia->iai_io[0].ir_addr);
    bus_space_handle_t ioh;
    // For the console com_is_console supplies the handle already in use, and the short circuit
    // keeps the range from being mapped a second time.
    if (!com_is_console(iot, iobase, &ioh) && bus_space_map(iot, iobase, COM_NPORTS, 0, &ioh) != 0) {
        aprint_error(": can't map i/o space\n");
        return;
    }
    sc->sc_regs = {iot, ioh, iobase, COM_NPORTS};
    sc->sc_frequency = COM_FREQ;
    isc->sc_irq = ia->iai_irq[0].ir_irq;
    com_attach_subr(sc);
    if (!pmf_device_register1(self, com_isa_suspend, com_isa_resume, com_cleanup))
        aprint_error_dev(self, "couldn't establish power handler\n");
    isc->sc_ic = ia->iai_ic;
    // Hooked after com_attach_subr, so comintr finds the port record set up.
    isc->sc_ih = isa_intr_establish(isc->sc_ic, isc->sc_irq, IST_EDGE, SPL_HIGH, comintr, sc);
}

bool com_isa_suspend(device_t self, const pmf_qual_t* qual) {
    auto* isc = static_cast<struct com_isa_softc*>(device_private(self));
    // If the core refuses to suspend, the interrupt stays hooked.
    if (!com_suspend(self, qual)) return false;
    if (isc->sc_ih != nullptr) isa_intr_disestablish(isc->sc_ic, isc->sc_ih);
    // Cleared so that a detach while suspended does not remove the handler twice.
    isc->sc_ih = nullptr;
    return true;
}

bool com_isa_resume(device_t self, const pmf_qual_t* qual) {
    auto* isc = static_cast<struct com_isa_softc*>(device_private(self));
    // The handler is back before the core resumes, ready for interrupts that com_resume may bring
    // on.
    isc->sc_ih = isa_intr_establish(isc->sc_ic, isc->sc_irq, IST_EDGE, SPL_HIGH, comintr, &isc->sc_com);
    return com_resume(self, qual);
}

int com_isa_detach(device_t self, int flags) {
    auto* isc = static_cast<struct com_isa_softc*>(device_private(self));
    // The core can refuse, and at this point nothing has been torn down.
    const int error = com_detach(self, flags);
    if (error != 0) return error;
    if (isc->sc_ih != nullptr) isa_intr_disestablish(isc->sc_ic, isc->sc_ih);
    isc->sc_ih = nullptr;
    pmf_device_deregister(self);
    (void)com_cleanup(self, 0);
    // Unmapped last, once the handler and the cleanup are done with the registers.
    bus_space_unmap(isc->sc_com.sc_regs.cr_iot, isc->sc_com.sc_regs.cr_ioh, COM_NPORTS);
    return 0;
}

struct cfattach com_isa_ca = {
    "com_isa", {nullptr, nullptr}, sizeof(struct com_isa_softc), DEVF_PRIV_ALLOC, com_isa_probe, com_isa_attach,
    com_isa_detach, nullptr, nullptr, nullptr,
};
