// The Quality Semiconductor QS6612 10/100 PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr int MII_QSPHY_PCTL = 31;  // PHY control: the operating mode
constexpr int PCTL_OPMASK = 0x001c;
constexpr int PCTL_10_T = 0x0004;
constexpr int PCTL_100_TX = 0x0008;
constexpr int PCTL_100_T4 = 0x0010;
constexpr int PCTL_10_T_FDX = 0x0014;
constexpr int PCTL_100_TX_FDX = 0x0018;
constexpr int MII_QSPHY_IMASK = 30;  // interrupt mask

const struct mii_phydesc qsphys[] = {
    {0x00068a, 0x00, "QS6612 10/100 media interface"},
    {0, 0, nullptr},
};

int qsphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

// The completion callback tests the status word that the link callback left in bmsr, so link must
// be asked first. The mode is read from the PHY control register only in the media callback.
void qsphy_status(struct mii_phy_state* sc) {
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            // The two reads are ORed, so a mode bit set in either one counts.
            const int pctl = PHY_READ(sc, MII_QSPHY_PCTL) | PHY_READ(sc, MII_QSPHY_PCTL);
            // The operating mode is a three-bit code and not a set of flags, so the masked field
            // is compared whole. 0x0014 is 10baseT full duplex although it contains the bits of
            // both 10baseT (0x0004) and 100baseT4 (0x0010). A code outside the five listed reports
            // no media.
            switch (pctl & PCTL_OPMASK) {
            case PCTL_10_T:
                return IFM_10_T | IFM_HDX;
            case PCTL_100_TX:
                return IFM_100_TX | IFM_HDX;
            case PCTL_100_T4:
                return IFM_100_T4 | IFM_HDX;
            case PCTL_10_T_FDX:
                return IFM_10_T | IFM_FDX;
            case PCTL_100_TX_FDX:
                return IFM_100_TX | IFM_FDX;
            default:
                return IFM_NONE;
            }
        },
        false);
}

void qsphy_reset(struct mii_phy_state* sc) {
    mii_phy_reset(sc);
    // The mask is cleared after the common reset, so that it holds whatever the reset left in the
    // register. No interrupt source stays enabled.
    PHY_WRITE(sc, MII_QSPHY_IMASK, 0);
}

const struct mii_phy_ops qsphy_funcs = {qsphy_service, qsphy_status, qsphy_reset};

int qsphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), qsphys) != nullptr ? 10 : 0;
}

void qsphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, qsphys), &qsphy_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach qsphy_ca = {
    "qsphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    qsphymatch, qsphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
