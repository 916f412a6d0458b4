// The TDK Semiconductor 78Q2120 10/100 PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Runs a 10/100 PHY through the shared service and attach steps, adding its own match rule and its
// own way to learn the negotiated speed and duplex. That result comes from a diagnostic register
// instead of from comparing the two ends' advertisements.
constexpr int MII_TQPHY_DIAG = 18;  // diagnostic: the negotiated result
constexpr int DIAG_RATE = 0x0400;  // 100 Mb/s
constexpr int DIAG_DPLX = 0x0800;
constexpr int TQPHY_78Q2120 = 0x14;

const struct mii_phydesc tqphys[] = {
    {0x00039c, TQPHY_78Q2120, "78Q2120 10/100 media interface"},
    {0, 0, nullptr},
};

int tqphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void tqphy_status(struct mii_phy_state* sc) {
    // The link callback stores the register value that the completion callback tests. Until the
    // link callback has run, bmsr is 0 and negotiation counts as unfinished.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            const int diag = PHY_READ(sc, MII_TQPHY_DIAG);
            // A value of 0x0c00 gives 100baseTX full duplex, and 0x0400 gives 100baseTX half
            // duplex.
            return ((diag & DIAG_RATE) ? IFM_100_TX : IFM_10_T) | ((diag & DIAG_DPLX) ? IFM_FDX : IFM_HDX);
        },
        false);
}

const struct mii_phy_ops tqphy_funcs = {tqphy_service, tqphy_status, mii_phy_reset};

// Revisions up to 3 of the 78Q2120 are left to the generic driver.
int tqphymatch(device_t, struct cfdata*, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    const struct mii_phydesc* row = mii_phy_match(ma, tqphys);
    if (row == nullptr) return 0;
    // Revision 3 scores 0 and revision 4 scores 10, which beats the generic driver's 1.
    if (row->model == TQPHY_78Q2120 && MII_REV(ma->id2) <= 3) return 0;
    return 10;
}

void tqphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, tqphys), &tqphy_funcs);
    // This must follow ukphy_attach_head, which overwrites the flags with those from the attach
    // arguments.
    sc->flags |= MII_FLAG_NO_LOOPBACK;
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach tqphy_ca = {
    "tqphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    tqphymatch, tqphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
