// The parallel printer port on the ISA bus.  A port is there when its data
// register holds what is written to it: a floating bus reads all ones, so
// a set of patterns that need every bit both ways tells a latch from none.

#include "dev/isa/lpt_isavar.h"

#include <machine/cpu.h>  // delay

#include "dev/ic/lptreg.h"
#include "sys/pmf.h"
#include "sys/spl.h"
#include "sys/systm.h"

// Finds a printer port by testing its data register as a latch, then attaches the common lpt
// driver to it, with an interrupt or polled. The probe maps the ports just for the test and unmaps
// them again; attach makes the lasting mapping, which detach releases. An absent port costs about
// 10 ms, since the first pattern that fails all 1000 tries ends the probe.
int lpt_port_test(bus_space_tag_t iot, bus_space_handle_t ioh, bus_addr_t, bus_size_t off, uint8_t data,
                  uint8_t mask) {
    // The value is masked before the write, because the masked read could not equal it otherwise:
    // 0xff under mask 0x0f is written and compared as 0x0f.
    data &= mask;
    bus_space_write_1(iot, ioh, off, data);
    for (int timeout = 1000; timeout > 0; timeout--) {
        delay(10);
        if ((bus_space_read_1(iot, ioh, off) & mask) == data) return 1;
    }
    return 0;
}

int lpt_isa_probe(device_t, struct cfdata*, void* aux) {
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    if (ia->iai_nio < 1) return 0;
    if (ia->iai_pnpname != nullptr) return 0;  // its Plug-and-Play front end configures it
    if (ia->iai_io[0].ir_addr == ISACF_PORT_DEFAULT) return 0;

    const bus_space_tag_t iot = ia->iai_iot;
    const bus_addr_t base = static_cast<bus_addr_t>(ia->iai_io[0].ir_addr);
    bus_space_handle_t ioh;
    if (bus_space_map(iot, base, LPT_NPORTS, 0, &ioh) != 0) return 0;

    int rv = 0;
    const uint8_t mask = 0xff;
    // The two patterns are complements, so between them each data bit must hold both a 0 and a 1.
    if (!lpt_port_test(iot, ioh, base, LPT_DATA, 0x55, mask) || !lpt_port_test(iot, ioh, base, LPT_DATA, 0xaa, mask))
        goto out;
    // One bit low at a time, from 0xfe to 0x7f, then one bit high at a time, from 0x01 to 0x80;
    // data lines that are tied together fail here.
    for (int i = 0; i < 8; i++) {
        if (!lpt_port_test(iot, ioh, base, LPT_DATA, static_cast<uint8_t>(~(1u << i)), mask)) goto out;
    }
    for (int i = 0; i < 8; i++) {
        if (!lpt_port_test(iot, ioh, base, LPT_DATA, static_cast<uint8_t>(1u << i), mask)) goto out;
    }
    bus_space_write_1(iot, ioh, LPT_DATA, 0);
    bus_space_write_1(iot, ioh, LPT_CONTROL, 0);

    // Narrows the attach arguments to what attach will use: one port range and no memory or DMA.
    // The interrupt entries stay as they are, for attach to read.
    ia->iai_nio = 1;
    ia->iai_io[0].ir_size = LPT_NPORTS;
    ia->iai_niomem = 0;
    ia->iai_ndrq = 0;
    rv = 1;
// Reached on success and failure alike once the map has succeeded, so the mapping never outlives
// the probe.
out:
    bus_space_unmap(iot, ioh, LPT_NPORTS);
    return rv;
}

void lpt_isa_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct lpt_isa_softc*>(device_private(self));
    struct lpt_softc* lsc = &sc->sc_lpt;
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    lsc->sc_dev = self;

    if (ia->iai_nirq < 1 || ia->iai_irq[0].ir_irq == ISACF_IRQ_DEFAULT) {
        // The value -1 keeps the end of attach from establishing a handler.
        sc->sc_irq = -1;
        aprint_normal(": polled\n");
    } else {
        sc->sc_irq = ia->iai_irq[0].ir_irq;
        aprint_normal("\n");
    }
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");

    sc->sc_ic = ia->iai_ic;
    lsc->sc_iot = ia->iai_iot;
    if (bus_space_map(lsc->sc_iot, static_cast<bus_addr_t>(ia->iai_io[0].ir_addr), LPT_NPORTS, 0, &lsc->sc_ioh) !=
        0) {
        aprint_error_dev(self, "can't map i/o space\n");
        return;
    }
    lpt_attach_subr(lsc);
    // Comes after the port is mapped and lpt_attach_subr has run, since lptintr gets lsc as its
    // argument and may be called from here on.
    if (sc->sc_irq != -1) sc->sc_ih = isa_intr_establish(sc->sc_ic, sc->sc_irq, IST_EDGE, SPL_VM, lptintr, lsc);
}

int lpt_isa_detach(device_t self, int flags) {
    auto* sc = static_cast<struct lpt_isa_softc*>(device_private(self));
    struct lpt_softc* lsc = &sc->sc_lpt;
    pmf_device_deregister(self);
    if (!lsc->sc_dev_ok) return 0;  // the attach stopped before the port was mapped
    (void)lpt_detach_subr(self, flags);
    // The cookie is null for a polled port, and also when isa_intr_establish could get no record.
    if (sc->sc_ih != nullptr) isa_intr_disestablish(sc->sc_ic, sc->sc_ih);
    sc->sc_ih = nullptr;
    // The handler is removed before the ports are unmapped, so that it cannot run on a dead
    // handle.
    bus_space_unmap(lsc->sc_iot, lsc->sc_ioh, LPT_NPORTS);
    return 0;
}

struct cfattach lpt_isa_ca = {
    "lpt_isa", {nullptr, nullptr}, sizeof(struct lpt_isa_softc), DEVF_PRIV_ALLOC, lpt_isa_probe, lpt_isa_attach,
    lpt_isa_detach, nullptr, nullptr, nullptr,
};
