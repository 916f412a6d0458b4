// The AMD Am79C901's HomePNA 1.0 PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

const struct mii_phydesc pnaphys[] = {
    {0x000058, 0x39, "Am79C901 HomePNA 1.0 interface"},
    {0, 0, nullptr},
};

int pnaphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

// The PHY has one rate: what is selected is what runs.
void pnaphy_status(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    // Validity is assumed first and the link bit is added below; the isolated case takes both
    // back.
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;
    if (ukphy_bmsr2(sc) & BMSR_LINK) mii->media_status |= IFM_ACTIVE;
    const int bmcr = PHY_READ(sc, MII_BMCR);
    // An isolated PHY carries no traffic, so its status becomes 0, dropping valid and active alike
    // even when the link bit was set.
    if (bmcr & BMCR_ISO) {
        mii->active_media |= IFM_NONE;
        mii->media_status = 0;
        return;
    }
    // The whole selected word replaces the bare Ethernet type stored above, instance and options
    // included.
    mii->active_media = mii->media.ifm_cur->ifm_media;
}

const struct mii_phy_ops pnaphy_funcs = {pnaphy_service, pnaphy_status, mii_phy_reset};

int pnaphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), pnaphys) != nullptr ? 10 : 0;
}

void pnaphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, pnaphys), &pnaphy_funcs);
    // The flag has to be in place before the capability and media steps, because it makes the
    // media list offer HomePNA instead of the 10/100 entries.
    sc->flags |= MII_FLAG_HPNA;
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach pnaphy_ca = {
    "pnaphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    pnaphymatch, pnaphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
