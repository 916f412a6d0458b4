// The ISA Plug-and-Play front end of the NE2000 driver: the cards' ids,
// their resources as the PnP code chose them, the board kind reported
// before the board layer attaches, then the interrupt with the trigger
// type the card asked for.
#include "dev/isa/if_ne_isapnpvar.h"

#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "sys/spl.h"
#include "sys/systm.h"

int ne_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    const int pri = isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_ne_devinfo, &variant);
    return pri != 0 && variant > 0 ? 0 : pri;
}

void ne_isapnp_attach(device_t, device_t self, void* aux) {
    auto* isc = static_cast<struct ne_isapnp_state*>(device_private(self));
    struct ne2000_board_state* nsc = &isc->sc_ne2000;
    struct dp8390_core_state* dsc = &nsc->sc_dp8390;
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    dsc->dev = self;
    aprint_normal("\n");
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error_dev(self, "can't configure isapnp resources\n");
        return;
    }
    const bus_space_tag_t nict = ipa->ipi_iot;
    const bus_space_handle_t nich = ipa->ipi_io[0].h;
    bus_space_handle_t asich;
    if (bus_space_subregion(nict, nich, NE2000_ASIC_OFFSET, NE2000_ASIC_NPORTS, &asich) != 0) {
        aprint_error_dev(self, "can't subregion i/o space\n");
        return;
    }
    dsc->reg_tag = nict;
    dsc->reg_handle = nich;
    nsc->asic_tag = nict;
    nsc->asic_handle = asich;

    const char* name;
    switch (ne2000_detect(nict, nich, nict, asich)) {
        case NE2000_TYPE_NE1000: name = "NE1000"; break;
        case NE2000_TYPE_NE2000: name = "NE2000"; break;
        case NE2000_TYPE_RTL8019: name = "NE2000 (RTL8019)"; break;
        default:
            aprint_error_dev(self, "where did the card go?!\n");
            return;
    }
    aprint_normal_dev(self, "%s Ethernet\n", name);

    dsc->powered = 1;
    if (ne2000_attach(nsc, nullptr) != 0) return;

    // The chosen trigger type sits in the high nibble of the pin's flags.
    isc->sc_ih = isa_intr_establish(ipa->ipi_ic, ipa->ipi_irq[0].num, ipa->ipi_irq[0].flags >> 4, SPL_VM,
                                    dp8390_intr, dsc);
    if (isc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt handler\n");
        ne2000_abandon(nsc);
    }
}

struct cfattach ne_isapnp_ca = {
    "ne_isapnp", {nullptr, nullptr}, sizeof(struct ne_isapnp_state), DEVF_PRIV_ALLOC, ne_isapnp_match,
    ne_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
