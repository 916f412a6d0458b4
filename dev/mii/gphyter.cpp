// The National DP83861/DP83865/DP83891 gigabit PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// The strap register is read once, at attach, and only to print what it says.
constexpr int MII_GPHYTER_STRAP = 16;  // strap options
constexpr int STRAP_MS_VAL = 0x0080;
constexpr int STRAP_NC_MODE = 0x0400;  // compatible with the pre-C5 BCM5400
constexpr int MII_GPHYTER_PHYSTS = 17;  // link and auto-negotiation status
// The speed field is compared in place, without a shift, so the PHYSTS_SPEED values are already
// aligned to bits 4:3.
constexpr int PHYSTS_SPEED_MASK = 0x0018;
constexpr int PHYSTS_SPEED_10 = 0x0000;
constexpr int PHYSTS_SPEED_100 = 0x0008;
constexpr int PHYSTS_SPEED_1000 = 0x0010;
constexpr int PHYSTS_LINK = 0x0004;
constexpr int PHYSTS_FDX = 0x0002;

// Match and attach both search this table; the null name marks its end, so new models go above
// that row.
const struct mii_phydesc gphyters[] = {
    {0x1000e8, 0x06, "DP83861 1000BASE-T media interface"},
    {0x1000e8, 0x07, "DP83865 1000BASE-T media interface"},
    {0x1000e8, 0x05, "DP83891 1000BASE-T media interface"},
    {0, 0, nullptr},
};

int gphyter_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void gphyter_status(struct mii_phy_state* sc) {
    // The link callback fills physts and the decoder reuses that same value, so link, speed and
    // duplex come from one moment. The link callback must therefore run first. Completion is taken
    // from the standard status register instead. For example, 0x0016 has link (0x0004) and full
    // duplex (0x0002), and masking with 0x0018 leaves 0x0010, which is 1000 Mb/s.
    int physts = 0;
    ukphy_vendor_status(
        sc, [&] { return ((physts = PHY_READ(sc, MII_GPHYTER_PHYSTS)) & PHYSTS_LINK) != 0; },
        [&] { return (ukphy_bmsr2(sc) & BMSR_ACOMP) != 0; },
        [&] {
            int word = 0;
            switch (physts & PHYSTS_SPEED_MASK) {
            case PHYSTS_SPEED_10:
                word = IFM_10_T;
                break;
            case PHYSTS_SPEED_100:
                word = IFM_100_TX;
                break;
            case PHYSTS_SPEED_1000:
                word = IFM_1000_T;
                // Master or slave is a 1000BASE-T notion, so the extra register read is confined
                // to this case.
                if (PHY_READ(sc, MII_100T2SR) & GTSR_MS_RES) word |= IFM_ETH_MASTER;
                break;
            // Both speed bits set (0x0018) names no speed, so the decoder returns the down marker
            // rather than guess a medium.
            default:
                return UKPHY_DECODE_DOWN;
            }
            return word | ((physts & PHYSTS_FDX) ? IFM_FDX : IFM_HDX);
        },
        true);
}

// The ops table points here, so a reset made through sc->ops->reset uses the settling helper with
// 500. Calling mii_phy_reset directly would bypass that.
void gphyter_reset(struct mii_phy_state* sc) { ukphy_reset_settle(sc, 500); }

const struct mii_phy_ops gphyter_funcs = {gphyter_service, gphyter_status, gphyter_reset};

int gphytermatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), gphyters) != nullptr ? 10 : 0;
}

// The reset comes first, then the capabilities are read and patched, and the media are attached
// last, once the patched values are in sc.
void gphyterattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, gphyters), &gphyter_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    // Some of these leave the 10 Mb/s bits out of the status register but
    // advertise them.
    const int anar = PHY_READ(sc, MII_ANAR);
    // ANDing with the controller's mask keeps the patch from bringing back a mode the controller
    // ruled out. With ANAR_10 (0x0020) advertised, BMSR_10THDX (0x0800) is added only if the mask
    // holds 0x0800 too.
    if (anar & ANAR_10) sc->capabilities |= BMSR_10THDX & ma->capability_mask;
    if (anar & ANAR_10_FD) sc->capabilities |= BMSR_10TFDX & ma->capability_mask;
    // Register 15 is consulted only when the basic status register announces it; otherwise
    // ext_capabilities is left as it was.
    if (sc->capabilities & BMSR_EXTSTAT) sc->ext_capabilities = PHY_READ(sc, MII_EXTSR);
    ukphy_attach_media(sc, true);

    // The strap value is reported and not stored, so nothing later in the driver depends on it.
    const int strap = PHY_READ(sc, MII_GPHYTER_STRAP);
    aprint_normal_dev(self, "strapped to %s mode", (strap & STRAP_MS_VAL) ? "master" : "slave");
    if (strap & STRAP_NC_MODE) aprint_normal(", pre-C5 BCM5400 compat enabled");
    aprint_normal("\n");
}

}  // namespace

struct cfattach gphyter_ca = {
    "gphyter", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    gphytermatch, gphyterattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
