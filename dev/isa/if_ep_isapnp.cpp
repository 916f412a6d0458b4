// The ISA Plug-and-Play front end of the EtherLink III driver: the cards'
// logical ids, their resources as the PnP code chose them, the interrupt
// with the trigger type the card asked for, then the chip core's attach.

#include "dev/isa/if_ep_isapnpvar.h"

#include "dev/ic/elink3var.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "lib/libkern/libkern.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// The one part whose registers differ is known by its logical id alone.
constexpr char kPnp5051[] = "TCM5051";

}  // namespace

int ep_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    const int pri = isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_ep_devinfo, &variant);
    return pri != 0 && variant > 0 ? 0 : pri;
}

void ep_isapnp_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct ep_ctrl_state*>(device_private(self));
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    sc->dev = self;
    aprint_normal("\n");
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error_dev(self, "error in region allocation\n");
        return;
    }
    aprint_normal("%s: %s %s\n", device_xname(self), ipa->ipi_devident, ipa->ipi_devstring);

    sc->st = ipa->ipi_iot;
    sc->sh = ipa->ipi_io[0].h;
    sc->bustype = EP_BUS_ISA;
    // The chosen trigger type sits in the high nibble of the pin's flags.
    sc->ih = isa_intr_establish(ipa->ipi_ic, ipa->ipi_irq[0].num, ipa->ipi_irq[0].flags >> 4, SPL_VM, epintr, sc);
    if (sc->ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt\n");
        return;
    }
    sc->enabled = true;
    const uint16_t chipset = strcmp(ipa->ipi_devlogic, kPnp5051) == 0 ? EP_CHIP_PNP5051 : EP_CHIP_ISA;
    if (epconfig(sc, chipset, nullptr) != 0) {
        // No interface was attached: the card's interrupts must not reach
        // the handler.
        isa_intr_disestablish(ipa->ipi_ic, sc->ih);
        sc->ih = nullptr;
        sc->enabled = false;
    }
}

struct cfattach ep_isapnp_ca = {
    "ep_isapnp", {nullptr, nullptr}, sizeof(struct ep_ctrl_state), DEVF_PRIV_ALLOC, ep_isapnp_match,
    ep_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
