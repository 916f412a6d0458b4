// The Altima AC101 and AMD Am79C874/875 10/100 PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr int MII_ACPHY_DIAG = 18;  // diagnostic: the negotiated result
constexpr int DIAG_SPEED100 = 0x0400;
constexpr int DIAG_DUPLEX = 0x0800;

// The Am79C874 answers with the AC101's key, so its row is never reached.
const struct mii_phydesc acphys[] = {
    {0x0010a9, 0x21, "AC101 10/100 media interface"},
    {0x0010a9, 0x12, "AC101L 10/100 media interface"},
    {0x0010a9, 0x21, "Am79C874 10/100 media interface"},
    {0x0010a9, 0x14, "Am79C875 10/100 media interface"},
    {0x0010a9, 0x01, "ACXXX 10/100 media interface"},
    {0, 0, nullptr},
};

// Commands need no treatment of their own here; the generic service does the work.
int acphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void acphy_status(struct mii_phy_state* sc) {
    // Shared by the callbacks: the link test stores the register value and the completion test
    // reuses it, so the link test has to run first.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            // Speed and duplex are separate bits: 0x0C00 means 100 Mbit/s full duplex, and 0 means
            // 10 Mbit/s half duplex.
            const int diag = PHY_READ(sc, MII_ACPHY_DIAG);
            return ((diag & DIAG_SPEED100) ? IFM_100_TX : IFM_10_T) | ((diag & DIAG_DUPLEX) ? IFM_FDX : IFM_HDX);
        },
        false);
}

const struct mii_phy_ops acphy_funcs = {acphy_service, acphy_status, mii_phy_reset};

// Zero declines the device; any row of the table gives the same priority, 10.
int acphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), acphys) != nullptr ? 10 : 0;
}

// Passed to ukphy_attach_media as a callback; adds the fibre medium only on a PHY flagged as
// having it.
void acphy_fiber(struct mii_phy_state* sc) {
    if (sc->flags & MII_FLAG_HAS_FIBER) ukphy_add_100fx(sc);
}

void acphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    // Looks the row up again, as the match step passes on only its priority.
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, acphys), &acphy_funcs);
    // The reset comes before the capabilities are set up.
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false, acphy_fiber);
}

}  // namespace

// The driver's record is the plain mii_phy_state, which the generic detach and activate entries
// work on directly.
struct cfattach acphy_ca = {
    "acphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    acphymatch, acphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
