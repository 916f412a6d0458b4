// The interval timer's ISA attachment: always at 0x40, never
// Plug-and-Play, with no memory, interrupt or DMA of its own.

#include "dev/isa/attimervar.h"
#include "sys/systm.h"

// Claims the timer at its fixed port in two steps. Match refuses a configuration that names other
// resources and narrows the bus's record to the four ports; attach then maps them for good and
// hands over to attimer_attach.
int attimer_isa_match(device_t, struct cfdata*, void* aux) {
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    if (ia->iai_pnpname != nullptr) return 0;
    if (ia->iai_nio < 1) return 0;
    if (ia->iai_io[0].ir_addr != ISACF_PORT_DEFAULT && ia->iai_io[0].ir_addr != IO_TIMER1) return 0;
    if (ia->iai_niomem > 0 && ia->iai_iomem[0].ir_addr != -1) return 0;
    if (ia->iai_nirq > 0 && ia->iai_irq[0].ir_irq != ISACF_IRQ_DEFAULT) return 0;
    if (ia->iai_ndrq > 0 && ia->iai_drq[0].ir_drq != ISACF_DRQ_DEFAULT) return 0;

    bus_space_handle_t ioh;
    // A trial mapping shows whether the range can be had. It is released at once because attach
    // makes its own.
    if (bus_space_map(ia->iai_iot, IO_TIMER1, ATTIMER_NPORTS, 0, &ioh) != 0) return 0;
    bus_space_unmap(ia->iai_iot, ioh, ATTIMER_NPORTS);

    ia->iai_nio = 1;
    ia->iai_io[0].ir_addr = IO_TIMER1;
    ia->iai_io[0].ir_size = static_cast<int>(ATTIMER_NPORTS);
    ia->iai_niomem = 0;
    ia->iai_nirq = 0;
    ia->iai_ndrq = 0;
    return 1;
}

void attimer_isa_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct attimer_softc*>(device_private(self));
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    sc->sc_dev = self;
    sc->sc_iot = ia->iai_iot;
    // Kept because attimer_detach unmaps by this size.
    sc->sc_size = ATTIMER_NPORTS;
    aprint_normal("\n");
    // On failure attimer_attach is not reached, so the attached flag is not set and
    // attimer_attach_speaker passes this timer over.
    if (bus_space_map(sc->sc_iot, IO_TIMER1, sc->sc_size, 0, &sc->sc_ioh) != 0) {
        aprint_error_dev(self, "could not map registers\n");
        return;
    }
    attimer_attach(sc);
}

struct cfattach attimer_isa_ca = {
    "attimer_isa", {nullptr, nullptr}, sizeof(struct attimer_softc), DEVF_PRIV_ALLOC, attimer_isa_match,
    attimer_isa_attach, attimer_detach, nullptr, nullptr, nullptr,
};
