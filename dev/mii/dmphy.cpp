// The Davicom DM9101 and DM9102 10/100 PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Attaches the PHY through the shared ukphy helpers and reads the negotiated mode from a vendor
// register with one bit per speed and duplex pair. Commands pass unchanged to ukphy_service, and
// the reset is the generic one, so the status decoder is the only chip-specific logic.
constexpr int MII_DMPHY_DSCSR = 17;  // specified configuration and status
constexpr int DSCSR_100FDX = 0x8000;
constexpr int DSCSR_100HDX = 0x4000;
constexpr int DSCSR_10FDX = 0x2000;
constexpr int DSCSR_10HDX = 0x1000;

const struct mii_phydesc dmphys[] = {
    {0x000676, 0x00, "DM9101 (AMD Am79C873) 10/100 media interface"},
    {0x00606e, 0x00, "DM9101 (AMD Am79C873) 10/100 media interface"},
    {0x000676, 0x04, "DM9102 10/100 media interface"},
    {0, 0, nullptr},
};

int dmphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void dmphy_status(struct mii_phy_state* sc) {
    // Shared by the first two lambdas: the link test stores the reading and the completion test
    // reuses it, so their order matters.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            const int dscsr = PHY_READ(sc, MII_DMPHY_DSCSR);
            // The bits are tested from fastest to slowest and the first one set wins: 0x2000 gives
            // 10baseT full duplex, while 0x5000 gives 100baseTX half duplex. If none is set, the
            // result is IFM_NONE.
            if (dscsr & DSCSR_100FDX) return IFM_100_TX | IFM_FDX;
            if (dscsr & DSCSR_100HDX) return IFM_100_TX | IFM_HDX;
            if (dscsr & DSCSR_10FDX) return IFM_10_T | IFM_FDX;
            if (dscsr & DSCSR_10HDX) return IFM_10_T | IFM_HDX;
            return IFM_NONE;
        },
        false);
}

const struct mii_phy_ops dmphy_funcs = {dmphy_service, dmphy_status, mii_phy_reset};

int dmphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), dmphys) != nullptr ? 10 : 0;
}

void dmphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, dmphys), &dmphy_funcs);
    // The call goes through sc->ops, so ukphy_attach_head must have been given the table first.
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach dmphy_ca = {
    "dmphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    dmphymatch, dmphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
