// The Integrated Circuit Systems ICS1889/1890/1892/1893 10/100 PHYs.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Speed, duplex, completion and link share this one register, so a single value describes the
// whole negotiated result.
constexpr int MII_ICSPHY_QPR = 17;  // quick poll: the negotiated result
constexpr int QPR_SPEED100 = 0x8000;
constexpr int QPR_FDX = 0x4000;
constexpr int QPR_ACOMP = 0x0010;
constexpr int QPR_LINK = 0x0001;
constexpr int MII_ICSPHY_ECR2 = 19;  // extended control 2
// The reset routine sets this bit for the ICS1890, ICS1892 and ICS1893.
constexpr int ECR2_QPPROG = 0x0001;  // quick poll latches on read
constexpr int ECR2_100AUTOPWRDN = 0x0002;

// These are values of the model field in the second identifier register. They serve both the table
// and the switch in the reset routine, which compares them with sc->model.
constexpr int ICS1889 = 0x01;
constexpr int ICS1890 = 0x02;
constexpr int ICS1892 = 0x03;
constexpr int ICS1893 = 0x04;

const struct mii_phydesc icsphys[] = {
    {0x00a0be, ICS1889, "ICS1889 10/100 media interface"},
    {0x00a0be, ICS1890, "ICS1890 10/100 media interface"},
    {0x00a0be, ICS1892, "ICS1892 10/100 media interface"},
    {0x00a0be, ICS1893, "ICS1893 10/100 media interface"},
    {0, 0, nullptr},
};

// No chip-specific step is needed for a command, so the shared service routine does all the work.
int icsphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    return ukphy_service(sc, mii, cmd);
}

void icsphy_status(struct mii_phy_state* sc) {
    // Shared by the three callbacks: the link callback fills it and the others only decode it, so
    // link has to be asked first. For example, 0xC011 has 0x0001 (link), 0x0010 (complete), 0x8000
    // (100 Mb/s) and 0x4000 (full duplex), giving IFM_100_TX with IFM_FDX.
    int qpr = 0;
    ukphy_vendor_status(
        sc,
        [&] {
            // The first read gives the state latched since the last one.
            (void)PHY_READ(sc, MII_ICSPHY_QPR);
            // The second read is the one kept; using the first would report a link or speed that
            // may have changed since the previous poll.
            qpr = PHY_READ(sc, MII_ICSPHY_QPR);
            return (qpr & QPR_LINK) != 0;
        },
        [&] { return (qpr & QPR_ACOMP) != 0; },
        [&] { return ((qpr & QPR_SPEED100) ? IFM_100_TX : IFM_10_T) | ((qpr & QPR_FDX) ? IFM_FDX : IFM_HDX); },
        false);
}

// The closing control write ends the isolation the reset set, whatever
// the instance.
void icsphy_reset(struct mii_phy_state* sc) {
    // The reset goes first, since it can return registers to their defaults and so undo the writes
    // that follow.
    mii_phy_reset(sc);
    // Depends on sc->model being set by the caller beforehand.
    switch (sc->model) {
    case ICS1890:
    case ICS1893:
        PHY_WRITE(sc, MII_ICSPHY_ECR2, ECR2_QPPROG);
        break;
    // The ICS1892 gets one more bit than its siblings, the 100 Mb/s automatic power-down, so it
    // has its own case.
    case ICS1892:
        PHY_WRITE(sc, MII_ICSPHY_ECR2, ECR2_QPPROG | ECR2_100AUTOPWRDN);
        break;
    // The ICS1889 ends up here, and its extended control register is left untouched.
    default:
        break;
    }
    PHY_WRITE(sc, MII_BMCR, BMCR_S100 | BMCR_STARTNEG | BMCR_FDX);
}

const struct mii_phy_ops icsphy_funcs = {icsphy_service, icsphy_status, icsphy_reset};

int icsphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), icsphys) != nullptr ? 10 : 0;
}

void icsphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, icsphys), &icsphy_funcs);
    // Stored before the reset on the next line, because icsphy_reset chooses its register writes
    // by model.
    sc->model = MII_MODEL(ma->id2);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

// The private data is a plain mii_phy_state, the type the MII layer casts it to after attaching. A
// driver needing fields of its own would have to keep that structure at the start and enlarge this
// size.
struct cfattach icsphy_ca = {
    "icsphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    icsphymatch, icsphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
