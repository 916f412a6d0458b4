// The Intel i82553 10/100 PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// The register tells speed and duplex but not which 100 Mb/s medium is in use; the status routine
// works that out from the ability bits.
constexpr int MII_IOPHY_EXT0 = 16;  // extended register 0
constexpr int EXT0_DUPLEX = 0x0001;
constexpr int EXT0_SPEED = 0x0002;  // 100 Mb/s

// The same chip is listed under two different OUIs, and both rows are needed to recognise it.
const struct mii_phydesc iophys[] = {
    {0x001f00, 0x00, "i82553 10/100 media interface"},
    {0x005500, 0x35, "i82553 10/100 media interface"},
    {0, 0, nullptr},
};

int iophy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void iophy_status(struct mii_phy_state* sc) {
    // The link callback stores the status register here for the other two callbacks, so it has to
    // be called first. Its ability bits also help to choose the medium.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            const int ext0 = PHY_READ(sc, MII_IOPHY_EXT0);
            int word = 0;
            // At 100 Mb/s the medium follows from what the PHY can do: TX if either TX ability bit
            // is set, otherwise T4. With ext0 at 0x0003, a bmsr holding 0x4000 gives IFM_100_TX
            // with IFM_FDX, while one holding 0x8000 and no TX bits gives IFM_100_T4 with IFM_FDX.
            if ((ext0 & EXT0_SPEED) == 0)
                word = IFM_10_T;
            else if (bmsr & (BMSR_100TXFDX | BMSR_100TXHDX))
                word = IFM_100_TX;
            else if (bmsr & BMSR_100T4)
                word = IFM_100_T4;
            return word | ((ext0 & EXT0_DUPLEX) ? IFM_FDX : IFM_HDX);
        },
        false);
}

const struct mii_phy_ops iophy_funcs = {iophy_service, iophy_status, mii_phy_reset};

int iophymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), iophys) != nullptr ? 10 : 0;
}

// Runs after a successful match, so the same table lookup finds its row again here.
void iophyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, iophys), &iophy_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach iophy_ca = {
    "iophy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    iophymatch, iophyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
