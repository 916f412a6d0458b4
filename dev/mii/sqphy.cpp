// The Seeq 80220, 80225 and 84220 10/100 PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr int MII_SQPHY_STATUS = 18;  // the negotiated result
constexpr int STATUS_SPD_DET = 0x0080;  // 100 Mb/s
constexpr int STATUS_DPLX_DET = 0x0040;
constexpr int SEEQ84220 = 0x04;
// Bounds the wait for an 84220 to leave isolation (as many polls as a
// reset gets).
constexpr int SQPHY_84220_POLLS = 100;

const struct mii_phydesc sqphys[] = {
    {0x00a07d, 0x03, "Seeq 80220 10/100 media interface"},
    {0x00a07d, 0x08, "Seeq 80225 10/100 media interface"},
    {0x00a07d, SEEQ84220, "Seeq 84220 10/100 media interface"},
    {0, 0, nullptr},
};

int sqphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void sqphy_status(struct mii_phy_state* sc) {
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            const int st = PHY_READ(sc, MII_SQPHY_STATUS);
            return ((st & STATUS_SPD_DET) ? IFM_100_TX : IFM_10_T) | ((st & STATUS_DPLX_DET) ? IFM_FDX : IFM_HDX);
        },
        false);
}

// The 84220 may come out of reset still isolated, and takes a while to
// accept the bit being cleared.  One that never leaves isolation is given
// up on rather than waited for for ever.
void sqphy_84220_reset(struct mii_phy_state* sc) {
    mii_phy_reset(sc);
    if (sc->inst != 0 && (sc->flags & MII_FLAG_NO_ISOLATE) == 0) return;
    for (int i = 0; i < SQPHY_84220_POLLS; i++) {
        const int reg = PHY_READ(sc, MII_BMCR);
        if ((reg & BMCR_ISO) == 0) break;
        delay(35000);
        PHY_WRITE(sc, MII_BMCR, reg & ~BMCR_ISO);
        delay(35000);
    }
}

const struct mii_phy_ops sqphy_funcs = {sqphy_service, sqphy_status, mii_phy_reset};
const struct mii_phy_ops sqphy_84220_funcs = {sqphy_service, sqphy_status, sqphy_84220_reset};

int sqphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), sqphys) != nullptr ? 10 : 0;
}

void sqphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    const struct mii_phydesc* row = mii_phy_match(ma, sqphys);
    const bool is84220 = MII_MODEL(ma->id2) == SEEQ84220;
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, row, is84220 ? &sqphy_84220_funcs : &sqphy_funcs);
    if (is84220) aprint_normal_dev(self, "using Seeq 84220 isolate/reset hack\n");
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach sqphy_ca = {
    "sqphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    sqphymatch, sqphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
