// The generic PHY driver: any PHY no vendor driver claims, run with the
// clause-22 registers alone.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

const struct mii_phy_ops ukphy_funcs = {ukphy_service, ukphy_status, mii_phy_reset};

// The lowest positive score: every vendor driver that knows the PHY wins.
int ukphymatch(device_t, struct cfdata*, void*) { return 1; }

void ukphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    struct mii_bus_state* mii = ma->mii;

    const int oui = mii_oui(ma->id1, ma->id2);
    const int model = MII_MODEL(ma->id2);
    const int rev = MII_REV(ma->id2);
    const char* descr = mii_get_descr(oui, model);
    if (descr != nullptr)
        aprint_normal(": %s (OUI 0x%06x, model 0x%04x), rev. %d\n", descr, oui, model, rev);
    else
        aprint_normal(": OUI 0x%06x, model 0x%04x, rev. %d\n", oui, model, rev);
    aprint_naive(": Media interface\n");

    sc->dev = self;
    sc->inst = mii->instance_count;
    sc->phy = ma->phy;
    sc->bus = mii;
    sc->ops = &ukphy_funcs;
    sc->flags = ma->flags | MII_FLAG_NO_LOOPBACK;
    sc->aneg_ticks = UKPHY_ANEG_TICKS;

    mii_phy_reset(sc);
    ukphy_attach_caps(sc, ma, true);
    ukphy_attach_media(sc, true);
}

}  // namespace

struct cfattach ukphy_ca = {
    "ukphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    ukphymatch, ukphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
