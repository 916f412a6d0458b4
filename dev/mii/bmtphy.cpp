// The Broadcom 10/100 PHYs (BCM5201/5214/5221/5222, BCM4401 and the
// 3c905B/C internal ones).

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Drives these PHYs through the shared ukphy helpers, adding a vendor status decoder and a reset
// with an extra step for one model. Attach installs the ops table, records the model and then
// resets through the table, so the reset can tell which chip it has. Later commands pass unchanged
// to ukphy_service.
constexpr int MII_BMTPHY_AUXSTS = 24;  // auxiliary status: the negotiated result
constexpr int AUXSTS_FDX = 0x0001;
constexpr int AUXSTS_SPEED100 = 0x0002;
// The BCM5221's shadow registers, reached while 0x80 is set in register 31.
constexpr int MII_BMTPHY_SHADOW = 31;
constexpr int SHADOW_ENABLE = 0x0080;
constexpr int MII_BMTPHY_SHADOW_AUXMODE4 = 26;
constexpr int MII_BMTPHY_SHADOW_AUXSTAT2 = 27;
constexpr int BCM5221_MODEL = 0x1e;

const struct mii_phydesc bmtphys[] = {
    {0x000818, 0x12, "Broadcom 3c905B internal PHY"},
    {0x000818, 0x17, "Broadcom 3c905C internal PHY"},
    {0x000818, 0x21, "BCM5201 10/100 media interface"},
    {0x000818, 0x28, "BCM5214 Quad 10/100 media interface"},
    {0x000818, BCM5221_MODEL, "BCM5221 10/100 media interface"},
    {0x000818, 0x32, "BCM5222 Dual 10/100 media interface"},
    {0x000818, 0x36, "BCM4401 10/100 media interface"},
    {0, 0, nullptr},
};

int bmtphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void bmtphy_status(struct mii_phy_state* sc) {
    // The link lambda stores the status word here and the completion lambda tests that same
    // reading, so the two must run in that order. Speed and duplex come from the auxiliary
    // register instead: 0x0003 gives IFM_100_TX | IFM_FDX, 0x0000 gives IFM_10_T | IFM_HDX.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            const int aux = PHY_READ(sc, MII_BMTPHY_AUXSTS);
            return ((aux & AUXSTS_SPEED100) ? IFM_100_TX : IFM_10_T) | ((aux & AUXSTS_FDX) ? IFM_FDX : IFM_HDX);
        },
        true);
}

void bmtphy_reset(struct mii_phy_state* sc) {
    mii_phy_reset(sc);
    if (sc->model != BCM5221_MODEL) return;
    // Registers 26 and 27 reach their shadow versions only between this write and the one that
    // clears SHADOW_ENABLE. Both updates must stay inside that window, and it must be closed so
    // that later accesses see the normal registers.
    PHY_WRITE(sc, MII_BMTPHY_SHADOW, PHY_READ(sc, MII_BMTPHY_SHADOW) | SHADOW_ENABLE);
    PHY_WRITE(sc, MII_BMTPHY_SHADOW_AUXSTAT2, PHY_READ(sc, MII_BMTPHY_SHADOW_AUXSTAT2) | 0x0020);
    PHY_WRITE(sc, MII_BMTPHY_SHADOW_AUXMODE4, PHY_READ(sc, MII_BMTPHY_SHADOW_AUXMODE4) | 0x0004);
    PHY_WRITE(sc, MII_BMTPHY_SHADOW, PHY_READ(sc, MII_BMTPHY_SHADOW) & ~SHADOW_ENABLE);
}

const struct mii_phy_ops bmtphy_funcs = {bmtphy_service, bmtphy_status, bmtphy_reset};

int bmtphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), bmtphys) != nullptr ? 10 : 0;
}

void bmtphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, bmtphys), &bmtphy_funcs);
    // bmtphy_reset compares this field, so it has to be set before the reset call below.
    sc->model = MII_MODEL(ma->id2);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach bmtphy_ca = {
    "bmtphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    bmtphymatch, bmtphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
