// The standard service routine and the generic status of the PHY drivers,
// and the attach steps the vendor drivers share.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

// Holds the command handling, status decoding and attach steps that PHY drivers share. A driver's
// attach calls the head step first, which fills in the PHY state, then resets the PHY, reads its
// capabilities and adds media from them. Later commands go through the service routine, which
// programs the PHY if needed and then refreshes the status. The results land in the bus state,
// which the PHYs of one bus share, so an unselected PHY must leave it alone.
int ukphy_service(struct mii_phy_state* sc, struct mii_bus_state*, int cmd) {
    return ukphy_service_hooks(sc, cmd, nullptr, nullptr);
}

// Either hook may be null. They run around mii_phy_setmedia only, and so only for a media change
// on the selected PHY while the interface is up.
int ukphy_service_hooks(struct mii_phy_state* sc, int cmd, void (*before)(struct mii_phy_state*),
                        void (*after)(struct mii_phy_state*)) {
    switch (cmd) {
    case MII_CMD_POLL_STATUS:
        if (!mii_phy_selected(sc)) return 0;
        break;
    case MII_CMD_MEDIA_CHANGE:
        // Of several PHYs only the selected one may drive the data lines.
        if (!mii_phy_selected(sc)) {
            PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO);
            return 0;
        }
        // With the interface down nothing is programmed, but the status below is still refreshed.
        if (mii_ifp_up(sc->bus)) {
            if (before != nullptr) before(sc);
            mii_phy_setmedia(sc);
            if (after != nullptr) after(sc);
        }
        break;
    case MII_CMD_TICK:
        if (!mii_phy_selected(sc)) return 0;
        // MII_JUSTRETURN ends the tick here, leaving the last reported status in place.
        if (mii_phy_tick(sc) == MII_JUSTRETURN) return 0;
        break;
    case MII_CMD_DOWN:
        mii_phy_down(sc);
        return 0;
    default:
        break;
    }
    mii_phy_status(sc);
    mii_phy_update(sc, cmd);
    return 0;
}

void ukphy_status(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;

    const int bmsr = ukphy_bmsr2(sc);
    if (bmsr & BMSR_LINK) mii->media_status |= IFM_ACTIVE;

    const int bmcr = PHY_READ(sc, MII_BMCR);
    if (bmcr & BMCR_ISO) {
        mii->active_media |= IFM_NONE;
        mii->media_status = 0;
        return;
    }
    if (bmcr & BMCR_LOOP) mii->active_media |= IFM_LOOP;

    if ((bmcr & BMCR_AUTOEN) == 0) {
        // Without autonegotiation there is no result to decode, so the configured medium is
        // reported as the active one.
        mii->active_media = mii->media.ifm_cur->ifm_media;
        return;
    }
    // Until negotiation completes, the partner's abilities cannot be relied on, so no medium is
    // named.
    if ((bmsr & BMSR_ACOMP) == 0) {
        mii->active_media |= IFM_NONE;
        return;
    }

    const int anar = PHY_READ(sc, MII_ANAR);
    const int anlpar = PHY_READ(sc, MII_ANLPAR);
    int gtcr = 0;
    int gtsr = 0;
    // The gigabit registers are read only where the PHY has them; otherwise both values stay 0 and
    // the gigabit cases below cannot match.
    if ((sc->flags & MII_FLAG_HAS_GTCR) && (sc->ext_capabilities & (EXTSR_1000THDX | EXTSR_1000TFDX))) {
        gtcr = PHY_READ(sc, MII_100T2CR);
        gtsr = PHY_READ(sc, MII_100T2SR);
    }
    // The first match wins, from fastest to slowest. For example, anar 0x01e1 and anlpar 0x0061
    // share 0x0061, which has no 100 Mb/s bit, so the result is 10baseT full duplex.
    const int common = anar & anlpar;
    if ((gtcr & GTCR_ADV_1000TFDX) && (gtsr & GTSR_LP_1000TFDX))
        mii->active_media |= IFM_1000_T | IFM_FDX;
    else if ((gtcr & GTCR_ADV_1000THDX) && (gtsr & GTSR_LP_1000THDX))
        mii->active_media |= IFM_1000_T | IFM_HDX;
    else if (common & ANLPAR_TX_FD)
        mii->active_media |= IFM_100_TX | IFM_FDX;
    else if (common & ANLPAR_T4)
        mii->active_media |= IFM_100_T4 | IFM_HDX;
    else if (common & ANLPAR_TX)
        mii->active_media |= IFM_100_TX | IFM_HDX;
    else if (common & ANLPAR_10_FD)
        mii->active_media |= IFM_10_T | IFM_FDX;
    else if (common & ANLPAR_10)
        mii->active_media |= IFM_10_T | IFM_HDX;
    else
        mii->active_media |= IFM_NONE;

    if (IFM_SUBTYPE(mii->active_media) == IFM_1000_T && (gtsr & GTSR_MS_RES)) mii->active_media |= IFM_ETH_MASTER;
    if (mii->active_media & IFM_FDX) mii->active_media |= mii_phy_flowstatus(sc);
}

// The row must not be null, since its description is printed. The device's private data must begin
// with a mii_phy_state.
struct mii_phy_state* ukphy_attach_head(device_t self, const struct mii_attach_info* ma,
                                        const struct mii_phydesc* row, const struct mii_phy_ops* ops) {
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    struct mii_bus_state* mii = ma->mii;

    aprint_naive(": Media interface\n");
    aprint_normal(": %s, rev. %d\n", row->descr, MII_REV(ma->id2));

    sc->dev = self;
    sc->inst = mii->instance_count;
    sc->phy = ma->phy;
    sc->bus = mii;
    sc->ops = ops;
    sc->flags = ma->flags;
    sc->aneg_ticks = UKPHY_ANEG_TICKS;
    return sc;
}

void ukphy_attach_caps(struct mii_phy_state* sc, const struct mii_attach_info* ma, bool extended) {
    // The mask drops abilities the controller does not accept. BMSR_EXTSTAT has to survive it for
    // the extended register to be read.
    sc->capabilities = PHY_READ(sc, MII_BMSR) & ma->capability_mask;
    if (extended && (sc->capabilities & BMSR_EXTSTAT)) sc->ext_capabilities = PHY_READ(sc, MII_EXTSR);
}

void ukphy_attach_media(struct mii_phy_state* sc, bool extended, void (*before)(struct mii_phy_state*)) {
    aprint_normal_dev(sc->dev, "%s", "");
    const bool media = (sc->capabilities & BMSR_MEDIAMASK) != 0 ||
                       (extended && (sc->ext_capabilities & EXTSR_MEDIAMASK) != 0);
    if (!media)
        aprint_error("no media present");
    else {
        // The hook runs only when some medium was found, so what it prints or adds comes ahead of
        // the standard list.
        if (before != nullptr) before(sc);
        mii_phy_add_media(sc);
    }
    aprint_normal("\n");
}

// Starts a reset, waits settle_us, then polls up to 100 times at 1 ms intervals, so the wait after
// settling is bounded at about 100 ms plus register access time.
void ukphy_reset_settle(struct mii_phy_state* sc, unsigned settle_us) {
    const bool may_isolate = (sc->flags & MII_FLAG_NO_ISOLATE) == 0;
    PHY_WRITE(sc, MII_BMCR, BMCR_RESET | (may_isolate ? BMCR_ISO : 0));
    delay(settle_us);
    int reg = 0;
    for (int i = 0; i < 100; i++) {
        reg = PHY_READ(sc, MII_BMCR);
        if ((reg & BMCR_RESET) == 0) break;
        delay(1000);
    }
    // Instance 0 is left connected, while later instances are isolated so that several PHYs do not
    // drive the bus together. MII_FLAG_NO_ISOLATE prevents this.
    if (sc->inst != 0 && may_isolate) PHY_WRITE(sc, MII_BMCR, reg | BMCR_ISO);
}

// Has the signature of the hook in ukphy_attach_media. Both names end in a comma because the
// standard media are expected to follow on the same line.
void ukphy_add_100fx(struct mii_phy_state* sc) {
    ifmedia_add(&sc->bus->media, IFM_MAKEWORD(IFM_ETHER, IFM_100_FX, 0, sc->inst), MII_MIDX_100TX, nullptr);
    aprint_normal("100baseFX, ");
    ifmedia_add(&sc->bus->media, IFM_MAKEWORD(IFM_ETHER, IFM_100_FX, IFM_FDX, sc->inst), MII_MIDX_100TX_FDX, nullptr);
    aprint_normal("100baseFX-FDX, ");
}
