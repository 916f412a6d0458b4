// The NS16x50 serial driver on ISA Plug-and-Play cards: the modem and
// serial cards' logical ids and the compatible serial-port ids, the
// resources the Plug-and-Play code chose, the interrupt with the card's
// trigger type.

#include "dev/isa/com_isavar.h"

#include <machine/intr.h>

#include "dev/isa/isapnpvar.h"
#include "sys/systm.h"

int com_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    const int pri =
        isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_com_devinfo, &variant);
    return pri != 0 && variant > 0 ? 0 : pri;
}

void com_isapnp_attach(device_t, device_t self, void* aux) {
    auto* isc = static_cast<struct com_isapnp_softc*>(device_private(self));
    struct com_softc* sc = &isc->sc_com;
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    sc->sc_dev = self;
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error(": error in region allocation\n");
        return;
    }
    sc->sc_regs = {ipa->ipi_iot, ipa->ipi_io[0].h, static_cast<bus_addr_t>(ipa->ipi_io[0].base), COM_NPORTS};
    // A card without a UART where it says (a modem whose chip is off).
    if (com_probe_subr(&sc->sc_regs) == 0) {
        aprint_normal("\n");
        return;
    }
    sc->sc_frequency = COM_FREQ;
    com_attach_subr(sc);
    // The chosen trigger type sits in the high nibble of the pin's flags.
    isc->sc_ih = isa_intr_establish(ipa->ipi_ic, ipa->ipi_irq[0].num, ipa->ipi_irq[0].flags >> 4, SPL_HIGH,
                                    comintr, sc);
}

struct cfattach com_isapnp_ca = {
    "com_isapnp", {nullptr, nullptr}, sizeof(struct com_isapnp_softc), DEVF_PRIV_ALLOC, com_isapnp_match,
    com_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
