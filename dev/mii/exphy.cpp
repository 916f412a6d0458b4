// The 3Com internal PHY of the "ex" controllers.  It cannot be isolated,
// so it serves only the first instance of its bus.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

void exphy_reset(struct mii_phy_state* sc) {
    mii_phy_reset(sc);
    // Negotiating, from the top of its range.
    PHY_WRITE(sc, MII_BMCR, BMCR_S100 | BMCR_AUTOEN | BMCR_FDX);
}

int exphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    if (cmd == MII_CMD_DOWN) {
        mii_phy_down(sc);
        return 0;
    }
    // Media of another instance: this PHY cannot step aside, so it leaves
    // the bus alone rather than fight the selected PHY.
    if (!mii_phy_selected(sc)) return 0;
    switch (cmd) {
    case MII_CMD_MEDIA_CHANGE:
        if (mii_ifp_up(mii)) mii_phy_setmedia(sc);
        break;
    case MII_CMD_TICK:
        if (IFM_SUBTYPE(mii->media.ifm_cur->ifm_media) == IFM_AUTO && mii_phy_tick(sc) == MII_JUSTRETURN) return 0;
        break;
    default:
        break;
    }
    mii_phy_status(sc);
    mii_phy_update(sc, cmd);
    return 0;
}

const struct mii_phy_ops exphy_funcs = {exphy_service, ukphy_status, exphy_reset};

// The internal PHY answers with zero identifiers on some boards.
int exphymatch(device_t parent, struct cfdata*, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    if ((mii_oui(ma->id1, ma->id2) != 0 && MII_MODEL(ma->id2) != 0) || !device_is_a(parent, "ex")) return 0;
    return 10;
}

void exphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    struct mii_bus_state* mii = ma->mii;

    aprint_naive(": Media interface\n");
    aprint_normal(": 3Com internal media interface\n");

    sc->dev = self;
    sc->inst = mii->instance_count;
    sc->phy = ma->phy;
    sc->bus = mii;
    sc->ops = &exphy_funcs;
    sc->flags = ma->flags;
    sc->aneg_ticks = UKPHY_ANEG_TICKS;

    if (mii->instance_count != 0) {
        aprint_error_dev(self, "ignoring this PHY, non-zero instance\n");
        return;
    }
    sc->flags |= MII_FLAG_NO_ISOLATE;
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    if ((sc->capabilities & BMSR_MEDIAMASK) == 0) {
        aprint_error_dev(self, "no media present\n");
        return;
    }
    aprint_normal_dev(self, "%s", "");
    mii_phy_add_media(sc);
    aprint_normal("\n");
}

}  // namespace

struct cfattach exphy_ca = {
    "exphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    exphymatch, exphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
