// The Windows Sound System card as an ISA Plug-and-Play device: its
// logical ids, the switch some cards need into WSS mode, and where the
// codec and the synthesizer lie among the card's regions.

#include <machine/intr.h>

#include "dev/ic/ad1848reg.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "dev/isa/wssvar.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

// The Aztech card comes up in its SoundBlaster personality; its control
// port at offset 12 of the first region switches it.
constexpr char kAztech[] = "AZT0001";

void aztech_to_wss(bus_space_tag_t iot, bus_space_handle_t ioh) {
    auto idle = [&] {
        for (int i = 0; i < 100000 && (bus_space_read_1(iot, ioh, 12) & 0x80); i++) {
        }
    };
    idle();
    bus_space_write_1(iot, ioh, 12, 9);
    idle();
    bus_space_write_1(iot, ioh, 12, 0);
    idle();
    delay(1000);
}

int fm_print(void* aux, const char* pnp) {
    (void)aux;
    if (pnp != nullptr) aprint_normal("opl at %s", pnp);
    return UNCONF;
}

}  // namespace

int wss_isapnp_match(device_t, struct cfdata*, void* aux) {
    int variant = 0;
    return isapnp_devmatch(static_cast<const struct isapnp_attach_info*>(aux), &isapnp_wss_devinfo, &variant);
}

void wss_isapnp_attach(device_t parent, device_t self, void* aux) {
    auto* sc = static_cast<struct wss_state*>(device_private(self));
    auto* ipa = static_cast<struct isapnp_attach_info*>(aux);
    struct ad1848_isa_state* isc = &sc->sc_ad1848;
    struct ad1848_state* ac = &isc->sc_ad1848;
    ac->sc_dev = self;
    aprint_normal("\n");

    int variant = 0;
    if (!isapnp_devmatch(ipa, &isapnp_wss_devinfo, &variant)) {
        aprint_error_dev(self, "match failed?\n");
        return;
    }
    if (isapnp_config(ipa->ipi_iot, ipa->ipi_memt, ipa) != 0) {
        aprint_error_dev(self, "error in region allocation\n");
        return;
    }

    sc->sc_iot = ipa->ipi_iot;
    sc->sc_ioh = ipa->ipi_io[0].h;
    sc->mad_chip_type = MAD_NONE;
    ac->sc_iot = ipa->ipi_iot;
    int codec_region = 0;
    if (strcmp(ipa->ipi_devlogic, kAztech) == 0) {
        if (ipa->ipi_nio < 3) {
            aprint_error_dev(self, "error in region allocation\n");
            isapnp_unconfig(ipa->ipi_iot, ipa->ipi_memt, ipa);
            return;
        }
        aztech_to_wss(sc->sc_iot, sc->sc_ioh);
        codec_region = 2;
    }
    ac->sc_ioh = ipa->ipi_io[codec_region].h;

    isc->sc_ic = ipa->ipi_ic;
    isc->sc_irq = ipa->ipi_nirq > 0 ? ipa->ipi_irq[0].num : -1;
    isc->sc_playdrq = ipa->ipi_ndrq > 0 ? ipa->ipi_drq[0].num : -1;
    isc->sc_recdrq = ipa->ipi_ndrq > 1 ? ipa->ipi_drq[1].num : isc->sc_playdrq;
    ac->sc_readreg = ad1848_isa_read;
    ac->sc_writereg = ad1848_isa_write;
    if (!ad1848_isa_probe(isc)) {
        aprint_error_dev(self, "ad1848_probe failed\n");
        isapnp_unconfig(ipa->ipi_iot, ipa->ipi_memt, ipa);
        return;
    }
    aprint_normal_dev(self, "%s %s", ipa->ipi_devident, ipa->ipi_devstring);
    // A mode-1 chip has no registers 16-31 of its own: running it in mode 2
    // would write its playback counter and pin control through the aliases.
    if (ac->mode >= 2) ac->mode = 2;
    wssattach(sc);

    if (ipa->ipi_nio > 1) {
        struct audio_attach_info aa = {AUDIODEV_TYPE_OPL, nullptr, sc};
        sc->sc_synth = config_found(self, &aa, fm_print);
    }
    (void)parent;
}

struct cfattach wss_isapnp_ca = {
    "wss_isapnp", {nullptr, nullptr}, sizeof(struct wss_state), DEVF_PRIV_ALLOC, wss_isapnp_match,
    wss_isapnp_attach, nullptr, nullptr, nullptr, nullptr,
};
