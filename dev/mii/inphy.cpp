// The Intel i82555 and i82562 10/100 PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Speed and duplex come from this vendor register, while link and completion come from the
// standard status register.
constexpr int MII_INPHY_SCR = 16;  // status and control
constexpr int SCR_FDX = 0x0001;
constexpr int SCR_S100 = 0x0002;
constexpr int SCR_T4 = 0x0004;

// Rows are looked up by OUI and model together. The null name ends the table, so additions go
// above it.
const struct mii_phydesc inphys[] = {
    {0x005500, 0x15, "i82555 10/100 media interface"},
    {0x005500, 0x17, "i82562EH HomePNA interface"},
    {0x005500, 0x32, "i82562EM 10/100 media interface"},
    {0x005500, 0x33, "i82562ET 10/100 media interface"},
    {0x005500, 0x31, "i82562G 10/100 media interface"},
    {0, 0, nullptr},
};

// Media changes, ticks, polls and power-down reach the driver through here and are handled
// entirely by the shared code.
int inphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void inphy_status(struct mii_phy_state* sc) {
    // Filled by the link callback and read by the other two, for completion and for the 100BASE-T4
    // ability bit. The link callback must run before them, or they would see 0.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            // Read only when the decoder runs. For example, 0x0003 has SCR_S100 (0x0002) and
            // SCR_FDX (0x0001), so the result is IFM_100_TX with IFM_FDX; 0x0000 gives IFM_10_T
            // with IFM_HDX.
            const int scr = PHY_READ(sc, MII_INPHY_SCR);
            int word = IFM_10_T;
            if (scr & SCR_S100)
                word = IFM_100_TX;
            else if ((bmsr & BMSR_100T4) && (scr & SCR_T4))
                word = IFM_100_T4;
            return word | ((scr & SCR_FDX) ? IFM_FDX : IFM_HDX);
        },
        true);
}

const struct mii_phy_ops inphy_funcs = {inphy_service, inphy_status, mii_phy_reset};

// Asks whether the table has a row for the identifiers read at probe time; 10 is the priority
// offered and 0 declines.
int inphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), inphys) != nullptr ? 10 : 0;
}

void inphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, inphys), &inphy_funcs);
    // The reset precedes the capability read, and media are attached only after the capabilities
    // are known.
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach inphy_ca = {
    "inphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    inphymatch, inphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
