// The SoundBlaster Plug-and-Play front end: the logical ids of the cards,
// the resources the PnP code chose, the DSP probe, the interrupt, then the
// audio device and the FM child on the card's ports.

#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "dev/isa/sbdspvar.h"
#include "lib/libkern/libkern.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// This id marks a card whose DSP resources the PnP code has set up: the
// SB16 interrupt and DMA registers are left alone.
constexpr char kPnpConfigured[] = "@@@1001";

}  // namespace

void sbattach(struct sb_state* sc) {
    sbdsp_attach(sc);
    (void)audio_attach_mi(&sb_hw_if, sc, sc->sc_dev);
    if (sc->sc_model != SB_1) {
        struct audio_attach_info arg = {AUDIODEV_TYPE_OPL, nullptr, sc};
        (void)config_found_ia(sc->sc_dev, "sbdsp", &arg, audioprint);
    }
}

int sb_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    return isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_sb_devinfo, &variant);
}

void sb_isapnp_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct sb_state*>(device_private(self));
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
    sc->sc_irq = ipa->ipi_irq[0].num;
    sc->sc_drq8 = ipa->ipi_ndrq > 0 ? ipa->ipi_drq[0].num : -1;
    sc->sc_drq16 = -1;
    if (ipa->ipi_ndrq > 1 && ipa->ipi_drq[0].num != ipa->ipi_drq[1].num) {
        // The channel below 4 moves bytes, the other words.
        const int a = ipa->ipi_drq[0].num, b = ipa->ipi_drq[1].num;
        sc->sc_drq8 = a < 4 ? a : b;
        sc->sc_drq16 = a < 4 ? b : a;
    }
    sc->sc_isapnp = strcmp(ipa->ipi_devlogic, kPnpConfigured) == 0;
    if (device_cfdata(self) != nullptr) sc->sc_flags = device_cfdata(self)->cf_flags;
    if (!sbmatch(sc, device_xname(self))) {
        aprint_error_dev(self, "sbmatch failed\n");
        return;
    }
    sc->sc_ih = isa_intr_establish(ipa->ipi_ic, sc->sc_irq, ipa->ipi_irq[0].flags >> 4 ? ipa->ipi_irq[0].flags >> 4 : IST_EDGE,
                                   SPL_VM, sbdsp_intr, sc);
    if (sc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt\n");
        return;
    }
    aprint_normal("%s: %s %s", device_xname(self), ipa->ipi_devident, ipa->ipi_devstring);
    sbattach(sc);
}

struct cfattach sb_isapnp_ca = {
    "sb_isapnp", {nullptr, nullptr}, sizeof(struct sb_state), DEVF_PRIV_ALLOC, sb_isapnp_match,
    sb_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
