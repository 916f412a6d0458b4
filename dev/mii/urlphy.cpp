// The internal PHY of the Realtek RTL8150L USB adapter ("url" controllers
// only).  Its link and speed come from the controller's media status,
// which the controller's read callback maps to a register number of its
// own.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// Drives a PHY whose link, speed and duplex are read from a controller register, while negotiation
// itself still goes through the standard MII registers. The service routine handles the MII
// layer's commands and ends most of them in urlphy_report, which refreshes the status through the
// operation table and then passes changes on. The tick command also counts time without link in
// sc->ticks and restarts negotiation when it runs out. Attach must fill the state before the
// reset, which works on that state.
constexpr int URLPHY_MSR = 0x137;  // the controller's media status
constexpr int MSR_LINK = 0x0004;
constexpr int MSR_SPEED_100 = 0x0008;
constexpr int MSR_DUPLEX = 0x0010;
constexpr int URLPHY_ANEG_TICKS = 10;

// A bit counts as set if either read shows it, so a link loss left over from earlier does not hide
// a link that is up now.
inline int urlphy_msr2(struct mii_phy_state* sc) { return PHY_READ(sc, URLPHY_MSR) | PHY_READ(sc, URLPHY_MSR); }

int urlphy_report(struct mii_phy_state* sc, int cmd) {
    mii_phy_status(sc);
    mii_phy_update(sc, cmd);
    return 0;
}

int urlphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    switch (cmd) {
    case MII_CMD_MEDIA_CHANGE:
        if (!mii_phy_selected(sc)) return 0;
        if (mii_ifp_up(mii)) mii_phy_setmedia(sc);
        return urlphy_report(sc, cmd);
    case MII_CMD_POLL_STATUS:
        if (!mii_phy_selected(sc)) return 0;
        return urlphy_report(sc, cmd);
    case MII_CMD_DOWN:
        mii_phy_down(sc);
        return 0;
    case MII_CMD_TICK:
        break;
    default:
        return urlphy_report(sc, cmd);
    }

    if (!mii_phy_selected(sc) || !mii_ifp_up(mii)) return 0;
    // With fixed media there is nothing to renegotiate, so the tick only refreshes the status.
    if (IFM_SUBTYPE(mii->media.ifm_cur->ifm_media) != IFM_AUTO) return urlphy_report(sc, cmd);
    if (urlphy_msr2(sc) & MSR_LINK) {
        sc->ticks = 0;
        return urlphy_report(sc, cmd);
    }
    // The first tick without link reports the loss at once. With aneg_ticks at 10, the second to
    // tenth return silently and the eleventh resets the PHY and negotiates again.
    if (sc->ticks++ == 0) return urlphy_report(sc, cmd);
    if (sc->ticks <= sc->aneg_ticks) return 0;
    sc->ops->reset(sc);
    if (mii_phy_auto(sc, 0) == MII_JUSTRETURN) return 0;
    return urlphy_report(sc, cmd);
}

void urlphy_status(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;
    // One snapshot serves link, speed and duplex. For example 0x001c gives an active link at
    // IFM_100_TX full duplex, and 0x0004 an active link at IFM_10_T half duplex.
    const int msr = urlphy_msr2(sc);
    if (msr & MSR_LINK) mii->media_status |= IFM_ACTIVE;
    if ((PHY_READ(sc, MII_BMCR) & BMCR_AUTOEN) == 0) {
        mii->active_media = mii->media.ifm_cur->ifm_media;
        return;
    }
    if ((ukphy_bmsr2(sc) & BMSR_ACOMP) == 0) {
        mii->active_media |= IFM_NONE;
        return;
    }
    mii->active_media |= ((msr & MSR_SPEED_100) ? IFM_100_TX : IFM_10_T) | ((msr & MSR_DUPLEX) ? IFM_FDX : IFM_HDX);
}

const struct mii_phy_ops urlphy_funcs = {urlphy_service, urlphy_status, mii_phy_reset};

int urlphymatch(device_t parent, struct cfdata*, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    // An identifier with both OUI and model non-zero belongs to an ordinary PHY and is left to
    // other drivers; one zero part is enough to go on, but only below a "url" parent.
    if ((mii_oui(ma->id1, ma->id2) != 0 && MII_MODEL(ma->id2) != 0) || !device_is_a(parent, "url")) return 0;
    return 10;
}

void urlphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    struct mii_bus_state* mii = ma->mii;

    aprint_naive(": Media interface\n");
    aprint_normal(": Realtek RTL8150L internal media interface\n");

    sc->dev = self;
    sc->inst = mii->instance_count;
    sc->phy = ma->phy;
    sc->bus = mii;
    sc->ops = &urlphy_funcs;
    sc->flags = mii->flags | MII_FLAG_NO_ISOLATE | MII_FLAG_NO_LOOPBACK;
    sc->aneg_ticks = URLPHY_ANEG_TICKS;

    if (mii->instance_count != 0) {
        aprint_error_dev(self, "ignoring this PHY, non-zero instance\n");
        return;
    }
    mii_phy_reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false);
}

}  // namespace

struct cfattach urlphy_ca = {
    "urlphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    urlphymatch, urlphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
