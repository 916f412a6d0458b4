// The National DP83815/DP83843/DP83847/DP83849 10/100 PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr int MII_NSPHYTER_PHYSTS = 16;  // link and negotiated result
constexpr int PHYSTS_LINK = 0x0001;
constexpr int PHYSTS_SPEED10 = 0x0002;
constexpr int PHYSTS_FDX = 0x0004;

const struct mii_phydesc nsphyters[] = {
    {0x1000e8, 0x01, "DP83843 10/100 media interface"},
    {0x1000e8, 0x03, "DP83847 10/100 media interface"},
    {0x1000e8, 0x0a, "DP83849 10/100 media interface"},
    {0x1000e8, 0x02, "DP83815 10/100 media interface"},
    {0, 0, nullptr},
};

int nsphyter_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

// Speed and duplex come from the copy of the status register that the link callback stored in
// physts, so that callback must run before the media one. Completion is read separately, from the
// standard status register.
void nsphyter_status(struct mii_phy_state* sc) {
    int physts = 0;
    ukphy_vendor_status(
        sc, [&] { return ((physts = PHY_READ(sc, MII_NSPHYTER_PHYSTS)) & PHYSTS_LINK) != 0; },
        [&] { return (ukphy_bmsr2(sc) & BMSR_ACOMP) != 0; },
        [&] {
            // The speed bit is set for 10 Mb/s, not for 100. A value of 0x0005 has link and full
            // duplex with the speed bit clear, and gives 100baseTX full duplex; 0x0003 gives
            // 10baseT half duplex.
            return ((physts & PHYSTS_SPEED10) ? IFM_10_T : IFM_100_TX) | ((physts & PHYSTS_FDX) ? IFM_FDX : IFM_HDX);
        },
        true);
}

void nsphyter_reset(struct mii_phy_state* sc) { ukphy_reset_settle(sc, 500); }

const struct mii_phy_ops nsphyter_funcs = {nsphyter_service, nsphyter_status, nsphyter_reset};

int nsphytermatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), nsphyters) != nullptr ? 10 : 0;
}

void nsphyterattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    // The table row is looked up again because the match routine returns only a priority. The
    // reset below goes through the operations table handed over here.
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, nsphyters), &nsphyter_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach nsphyter_ca = {
    "nsphyter", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    nsphytermatch, nsphyterattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
