// The National DP83840 10/100 PHY.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

constexpr int MII_NSPHY_PCR = 23;  // PCS sublayer configuration
constexpr int PCR_SETUP = 0x0562;  // what a media change sets first
constexpr int MII_NSPHY_PAR = 25;  // PHY address: parallel-detected speed
constexpr int PAR_10 = 0x0040;

const struct mii_phydesc nsphys[] = {
    {0x1000e8, 0x00, "DP83840 10/100 media interface"},
    {0, 0, nullptr},
};

// The bits are ORed into what the register already holds, so settings outside 0x0562 survive: a
// register reading 0x0001 is written back as 0x0563.
void nsphy_pcr(struct mii_phy_state* sc) {
    PHY_WRITE(sc, MII_NSPHY_PCR, PHY_READ(sc, MII_NSPHY_PCR) | PCR_SETUP);
}

int nsphy_service(struct mii_phy_state* sc, struct mii_bus_state*, int cmd) {
    return ukphy_service_hooks(sc, cmd, nsphy_pcr, nullptr);
}

// The link callback stores the status word in bmsr and the completion callback tests that same
// copy, so link has to be asked first. Before that bmsr is 0 and negotiation counts as unfinished.
void nsphy_status(struct mii_phy_state* sc) {
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            if (PHY_READ(sc, MII_ANER) & ANER_LPAN) {
                const int common = PHY_READ(sc, MII_ANAR) & PHY_READ(sc, MII_ANLPAR);
                // Both ends must offer a mode for its bit to survive the AND, and the tests run
                // from best to worst. With 100baseTX full duplex and 10baseT in common, the first
                // test wins.
                if (common & ANLPAR_TX_FD) return IFM_100_TX | IFM_FDX;
                if (common & ANLPAR_T4) return IFM_100_T4 | IFM_HDX;
                if (common & ANLPAR_TX) return IFM_100_TX | IFM_HDX;
                if (common & ANLPAR_10_FD) return IFM_10_T | IFM_FDX;
                if (common & ANLPAR_10) return IFM_10_T | IFM_HDX;
                return IFM_NONE;
            }
            // A partner that does not negotiate: the speed was detected on
            // the line, and duplex cannot be.
            return ((PHY_READ(sc, MII_NSPHY_PAR) & PAR_10) ? IFM_10_T : IFM_100_TX) | IFM_HDX;
        },
        false);
}

// The DP83840 reads back 0 for a while after a reset.
void nsphy_reset(struct mii_phy_state* sc) {
    const bool may_isolate = (sc->flags & MII_FLAG_NO_ISOLATE) == 0;
    PHY_WRITE(sc, MII_BMCR, BMCR_RESET | (may_isolate ? BMCR_ISO : 0));
    delay(1000);
    int reg = 0;
    // Up to 1000 polls 2 ms apart, so the wait ends after about two seconds even if the PHY never
    // answers.
    for (int i = 0; i < 1000; i++) {
        reg = PHY_READ(sc, MII_BMCR);
        // A value of 0 also has the reset bit clear, so without the first test the wait would end
        // too early.
        if (reg != 0 && (reg & BMCR_RESET) == 0) break;
        delay(2000);
    }
    // Instances after the first stay isolated, so that they do not drive the bus shared with
    // instance 0.
    if (sc->inst != 0 && may_isolate) PHY_WRITE(sc, MII_BMCR, reg | BMCR_ISO);
}

const struct mii_phy_ops nsphy_funcs = {nsphy_service, nsphy_status, nsphy_reset};

int nsphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), nsphys) != nullptr ? 10 : 0;
}

void nsphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, nsphys), &nsphy_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach nsphy_ca = {
    "nsphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    nsphymatch, nsphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
