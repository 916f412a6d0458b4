// The ISA Plug-and-Play front end of the FMV-18x boards: the resources as
// the PnP code chose them, the board layer, then the interrupt with the
// trigger type the card asked for.
#include "dev/isa/if_fmv_isapnpvar.h"

#include "dev/isa/fmvvar.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "sys/spl.h"
#include "sys/systm.h"

int fmv_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    const int pri = isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_fmv_devinfo, &variant);
    return pri != 0 && variant > 0 ? 0 : pri;
}

void fmv_isapnp_attach(device_t, device_t self, void* aux) {
    auto* isc = static_cast<struct fmv_isapnp_state*>(device_private(self));
    struct mb86960_state* sc = &isc->sc_mb86960;
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    sc->dev = self;
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error(": can't configure isapnp resources\n");
        return;
    }
    sc->reg_tag = ipa->ipi_iot;
    sc->reg_handle = ipa->ipi_io[0].h;
    // A board of no known model has no interface for an interrupt to reach.
    if (fmv_attach(sc) != 0) return;
    // The chosen trigger type sits in the high nibble of the pin's flags.
    isc->sc_ih = isa_intr_establish(ipa->ipi_ic, ipa->ipi_irq[0].num, ipa->ipi_irq[0].flags >> 4, SPL_VM,
                                    mb86960_intr, sc);
    if (isc->sc_ih == nullptr) aprint_error_dev(self, "couldn't establish interrupt handler\n");
}

struct cfattach fmv_isapnp_ca = {
    "fmv_isapnp", {nullptr, nullptr}, sizeof(struct fmv_isapnp_state), DEVF_PRIV_ALLOC, fmv_isapnp_match,
    fmv_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
