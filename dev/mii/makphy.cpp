// The Marvell 88E1000 family of gigabit PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Registers 16 and 17 are control and status: the reset routine changes the first, the status
// routine reads the second.
constexpr int MII_MAKPHY_PSCR = 16;  // PHY-specific control
constexpr int PSCR_CRS_ON_TX = 0x0800;
constexpr int MII_MAKPHY_PSSR = 17;  // PHY-specific status
constexpr int PSSR_SPEED_SHIFT = 14;
constexpr int PSSR_DUPLEX = 0x2000;
// Serves as the completion bit in the status routine, in place of the standard BMSR_ACOMP.
constexpr int PSSR_RESOLVED = 0x0800;
constexpr int PSSR_LINK = 0x0400;
constexpr int MII_MAKPHY_EADR = 22;  // extended address (page select)
constexpr int MII_MAKPHY_ESSR = 27;  // extended PHY-specific status
constexpr int ESSR_FIBER_LINK = 0x2000;

// Only models named outside the table have constants; the others appear there as plain numbers.
constexpr int MAK88E1000_3 = 0x03;
constexpr int MAK88E1000_5 = 0x05;
constexpr int MAK88E1011 = 0x02;
constexpr int MAK88E1149 = 0x0b;
constexpr int MAK88E1149R = 0x25;

const struct mii_phydesc makphys[] = {
    {0x000ac2, MAK88E1000_3, "Marvell 88E1000 Gigabit PHY"},
    {0x000ac2, MAK88E1000_5, "Marvell 88E1000 Gigabit PHY"},
    {0x000ac2, MAK88E1011, "Marvell 88E1011 Gigabit PHY"},
    {0x000ac2, MAK88E1149, "Marvell 88E1149 Gigabit PHY"},
    {0x000ac2, MAK88E1149R, "Marvell 88E1149R Quad Gigabit PHY"},
    {0x000ac2, 0x0c, "Marvell 88E1111 Gigabit PHY"},
    {0x000ac2, 0x21, "Marvell 88E1116 Gigabit PHY"},
    {0x000ac2, 0x0d, "Marvell 88E1145 Quad Gigabit PHY"},
    {0x000ac2, 0x24, "Marvell 88E1116R Gigabit PHY"},
    {0x000ac2, 0x29, "Marvell 88E1116R Gigabit PHY"},
    {0x000ac2, 0x2a, "Marvell 88E1543 Alaska Quad Port Gb PHY"},
    {0, 0, nullptr},
};

// Forced media take effect only once the PHY restarts.
void makphy_restart(struct mii_phy_state* sc) {
    // With autoselect nothing is written. For a forced medium the restart bit is ORed into the
    // current control value, so speed and duplex survive: 0x2100 (100 Mb/s, full duplex) becomes
    // 0x2300.
    if (IFM_SUBTYPE(sc->bus->media.ifm_cur->ifm_media) != IFM_AUTO)
        PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_STARTNEG);
}

int makphy_service(struct mii_phy_state* sc, struct mii_bus_state*, int cmd) {
    // The restart goes in the last hook slot and the other slot stays empty.
    return ukphy_service_hooks(sc, cmd, nullptr, makphy_restart);
}

void makphy_status(struct mii_phy_state* sc) {
    // One read of the PHY-specific status supplies link, completion, speed and duplex. The link
    // callback does that read, so it must run before the others. For example, 0xAC00 has link
    // (0x0400), resolved (0x0800), duplex (0x2000) and speed bits 2, giving IFM_1000_T with
    // IFM_FDX.
    int pssr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((pssr = PHY_READ(sc, MII_MAKPHY_PSSR)) & PSSR_LINK) != 0; },
        [&] { return (pssr & PSSR_RESOLVED) != 0; },
        [&] {
            int word;
            switch ((pssr >> PSSR_SPEED_SHIFT) & 3) {
            case 0:
                word = IFM_10_T;
                break;
            case 1:
                word = IFM_100_TX;
                break;
            case 2:
                word = IFM_1000_T;
                // The PHY-specific status constants carry no master bit, so it is fetched from the
                // 1000BASE-T status register, at gigabit speed only.
                if (PHY_READ(sc, MII_100T2SR) & GTSR_MS_RES) word |= IFM_ETH_MASTER;
                break;
            // Speed value 3 stands for no known speed, so the decoder returns the down marker
            // instead of a medium.
            default:
                return UKPHY_DECODE_DOWN;
            }
            return word | ((pssr & PSSR_DUPLEX) ? IFM_FDX : IFM_HDX);
        },
        true);
}

void makphy_reset(struct mii_phy_state* sc) {
    // Carrier sense on transmit is added to the control register before the reset is issued, and
    // the register's other bits are written back unchanged.
    PHY_WRITE(sc, MII_MAKPHY_PSCR, PHY_READ(sc, MII_MAKPHY_PSCR) | PSCR_CRS_ON_TX);
    mii_phy_reset(sc);
}

const struct mii_phy_ops makphy_funcs = {makphy_service, makphy_status, makphy_reset};

int makphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), makphys) != nullptr ? 10 : 0;
}

void makphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, makphys), &makphy_funcs);
    // The model is taken from the identifier register and decides the chip-specific preparation
    // below.
    sc->model = MII_MODEL(ma->id2);
    // This preparation comes before the reset and the capability read, so on the 88E1149 models
    // the page is already selected when those steps use the registers.
    switch (sc->model) {
    case MAK88E1011:
        // The fibre flag is set only if the fibre link bit is on at this moment; the register is
        // not looked at again later in this driver.
        if (PHY_READ(sc, MII_MAKPHY_ESSR) & ESSR_FIBER_LINK) sc->flags |= MII_FLAG_HAS_FIBER;
        break;
    case MAK88E1149:
    case MAK88E1149R:
        // Page 0: the copper registers.
        PHY_WRITE(sc, MII_MAKPHY_EADR, 0);
        break;
    default:
        break;
    }
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, true);
    ukphy_attach_media(sc, true);
}

}  // namespace

// Detach and activate are the shared MII routines, since this driver keeps no state beyond
// mii_phy_state that it would have to release.
struct cfattach makphy_ca = {
    "makphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    makphymatch, makphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
