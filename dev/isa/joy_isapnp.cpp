// The joystick's ISA Plug-and-Play front end.  Sound cards that decode
// eight ports for their game port have the port itself at offset 1.

#include "dev/isa/isapnpvar.h"
#include "dev/isa/joyvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

// Matches a Plug-and-Play logical device against the joystick identifier table, refusing entries
// with a variant above 0, then configures it and fills in the softc that joyattach needs. The lock
// pointer, set once the port handle is known, tells detach whether attach got that far.
int joy_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    const int pri = isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_joy_devinfo, &variant);
    return pri != 0 && variant > 0 ? 0 : pri;
}

void joy_isapnp_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct joy_softc*>(device_private(self));
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    sc->sc_dev = self;
    aprint_normal("\n");
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error_dev(self, "error in region allocation\n");
        return;
    }
    sc->sc_iot = ipa->ipi_iot;
    // With eight ports at 0x200, for example, the one-port subregion is 0x201; otherwise the
    // region's own first port is used.
    if (ipa->ipi_io[0].length == 8) {
        if (bus_space_subregion(sc->sc_iot, ipa->ipi_io[0].h, 1, 1, &sc->sc_ioh) != 0) {
            aprint_error_dev(self, "error in region allocation\n");
            return;
        }
    } else {
        sc->sc_ioh = ipa->ipi_io[0].h;
    }
    mutex_init(&sc->sc_lockstorage, MUTEX_DEFAULT, SPL_NONE);
    // Must be set before joyattach, which panics on a null lock.
    sc->sc_lock = &sc->sc_lockstorage;
    aprint_normal_dev(self, "%s %s\n", ipa->ipi_devident, ipa->ipi_devstring);
    joyattach(sc);
}

namespace {

int joy_isapnp_detach(device_t self, int flags) {
    auto* sc = static_cast<struct joy_softc*>(device_private(self));
    // With no lock set, joyattach never ran, so there is nothing to revoke.
    if (sc->sc_lock == nullptr) return 0;  // the attach stopped early
    return joydetach(sc, flags);
}

}  // namespace

struct cfattach joy_isapnp_ca = {
    "joy_isapnp", {nullptr, nullptr}, sizeof(struct joy_softc), DEVF_PRIV_ALLOC, joy_isapnp_match,
    joy_isapnp_attach, joy_isapnp_detach, nullptr, nullptr, nullptr,
};
