// The AMD Am79C901's 10BASE-T PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Matches the PHY by OUI and model, attaches it through the shared ukphy helpers and decodes its
// link state. The ops table carries the callbacks: commands go straight to ukphy_service, while
// amhphy_status supplies three lambdas that test link, test completion and turn the summary
// register into a media word.
constexpr int MII_AMHPHY_SSR = 24;  // summary status
constexpr int SSR_SPEED100 = 0x0001;
constexpr int SSR_FDX = 0x0004;
constexpr int SSR_LINK = 0x0008;

const struct mii_phydesc amhphys[] = {
    {0x000058, 0x37, "Am79C901 10BASE-T interface"},
    {0, 0, nullptr},
};

int amhphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void amhphy_status(struct mii_phy_state* sc) {
    // Filled by the link lambda and reused by the decoding one, so the link test has to run first.
    // A reading of 0x000d has link, full duplex and speed bits set and gives IFM_100_TX | IFM_FDX.
    int ssr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((ssr = PHY_READ(sc, MII_AMHPHY_SSR)) & SSR_LINK) != 0; },
        [&] { return (PHY_READ(sc, MII_BMSR) & BMSR_ACOMP) != 0; },
        [&] { return ((ssr & SSR_SPEED100) ? IFM_100_TX : IFM_10_T) | ((ssr & SSR_FDX) ? IFM_FDX : IFM_HDX); },
        false);
}

const struct mii_phy_ops amhphy_funcs = {amhphy_service, amhphy_status, mii_phy_reset};

int amhphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), amhphys) != nullptr ? 10 : 0;
}

void amhphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, amhphys), &amhphy_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach amhphy_ca = {
    "amhphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    amhphymatch, amhphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
