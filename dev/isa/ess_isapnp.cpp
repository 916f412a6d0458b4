// The ESS AudioDrive's Plug-and-Play front end: the logical ids, the
// resources the PnP code chose (Audio 2 is polled: the card offers one
// interrupt), the chip's checks, then the attachment.

#include "dev/isa/essvar.h"
#include "dev/isa/isapnpvar.h"
#include "sys/systm.h"

int ess_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    return isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_ess_devinfo, &variant);
}

void ess_isapnp_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct ess_state*>(device_private(self));
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    sc->sc_dev = self;
    aprint_normal("\n");
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error_dev(self, "error in region allocation\n");
        return;
    }
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_intr_lock, MUTEX_DEFAULT, SPL_VM);
    sc->sc_ic = ipa->ipi_ic;
    sc->sc_iot = ipa->ipi_iot;
    sc->sc_ioh = ipa->ipi_io[0].h;
    sc->sc_iobase = static_cast<int>(ipa->ipi_io[0].base);
    sc->sc_audio1.irq = ipa->ipi_nirq > 0 ? ipa->ipi_irq[0].num : -1;
    sc->sc_audio1.ist = ipa->ipi_nirq > 0 && (ipa->ipi_irq[0].flags >> 4) != 0 ? ipa->ipi_irq[0].flags >> 4 : IST_EDGE;
    sc->sc_audio2.irq = -1;
    sc->sc_audio2.ist = IST_NONE;
    sc->sc_audio1.drq = ipa->ipi_ndrq > 0 ? ipa->ipi_drq[0].num : -1;
    sc->sc_audio2.drq = ipa->ipi_ndrq > 1 ? ipa->ipi_drq[1].num : -1;
    if (!essmatch(sc)) {
        aprint_error_dev(self, "essmatch failed\n");
        return;
    }
    aprint_normal("%s: ", device_xname(self));
    essattach(sc);
}

struct cfattach ess_isapnp_ca = {
    "ess_isapnp", {nullptr, nullptr}, sizeof(struct ess_state), DEVF_PRIV_ALLOC, ess_isapnp_match,
    ess_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
