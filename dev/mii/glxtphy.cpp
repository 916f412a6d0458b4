// The Level One LXT1000 gigabit PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Register 17 lies in the vendor range, so the bit layout below holds for this PHY alone.
constexpr int MII_GLXTPHY_PSR = 17;  // port status
// The two speed bits sit at 15:14, so users shift first and then mask with 3.
constexpr int PSR_SPEED_SHIFT = 14;
constexpr int PSR_SPEED_1000 = 3;
constexpr int PSR_SPEED_100 = 2;
constexpr int PSR_LINK = 0x0400;
constexpr int PSR_FDX = 0x0200;
constexpr int PSR_ACOMP = 0x0080;

// The row with the null name ends the table; new models go above it. The match and attach routines
// both look the PHY up here.
const struct mii_phydesc glxtphys[] = {
    {0x00207b, 0x03, "LXT1000 1000BASE-T media interface"},
    {0x00207b, 0x03, "LXT1000 1000BASE-T media interface"},
    {0, 0, nullptr},
};

int glxtphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void glxtphy_status(struct mii_phy_state* sc) {
    // One read of the port status register serves all three callbacks. The link callback stores it
    // in psr, so it has to run before the other two, which would otherwise decode 0. For example,
    // 0xC680 has 0x0400 (link), 0x0080 (negotiation complete), 0x0200 (full duplex) and speed bits
    // 3, giving IFM_1000_T with IFM_FDX.
    int psr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((psr = PHY_READ(sc, MII_GLXTPHY_PSR)) & PSR_LINK) != 0; },
        [&] { return (psr & PSR_ACOMP) != 0; },
        [&] {
            int word = 0;
            switch ((psr >> PSR_SPEED_SHIFT) & 3) {
            case PSR_SPEED_1000:
                word = IFM_1000_T;
                // The port status constants have no master/slave bit, so the outcome comes from
                // the 1000BASE-T status register, and only at gigabit speed.
                if (PHY_READ(sc, MII_100T2SR) & GTSR_MS_RES) word |= IFM_ETH_MASTER;
                break;
            case PSR_SPEED_100:
                word = IFM_100_TX;
                break;
            // Speed values 0 and 1 both end up here and are reported as 10 Mb/s.
            default:
                word = IFM_10_T;
                break;
            }
            return word | ((psr & PSR_FDX) ? IFM_FDX : IFM_HDX);
        },
        true);
}

const struct mii_phy_ops glxtphy_funcs = {glxtphy_service, glxtphy_status, mii_phy_reset};

// Returns the priority that autoconfiguration compares among drivers; 0 declines the device.
int glxtphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), glxtphys) != nullptr ? 10 : 0;
}

void glxtphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, glxtphys), &glxtphy_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, true);
    ukphy_attach_media(sc, true);
}

}  // namespace

struct cfattach glxtphy_ca = {
    "glxtphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    glxtphymatch, glxtphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
