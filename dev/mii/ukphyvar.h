// The generic PHY driver's routines that the vendor drivers share: the
// standard service routine, the generic status, the vendor attach steps
// and the status frame every vendor status routine fills in.
#pragma once

#include <machine/cpu.h>

#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"
#include "net/if.h"
#include "net/if_media.h"

int ukphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd);
// The standard service routine with a driver's steps just before and just
// after the selected media is programmed (either may be NULL).
int ukphy_service_hooks(struct mii_phy_state* sc, int cmd, void (*before)(struct mii_phy_state*),
                        void (*after)(struct mii_phy_state*));
void ukphy_status(struct mii_phy_state* sc);

// A vendor driver's attach up to its reset: the quiet-boot and normal
// lines, then the state filled from the attach record with the driver's
// operation table.  Returns the state.
struct mii_phy_state* ukphy_attach_head(device_t self, const struct mii_attach_info* ma,
                                        const struct mii_phydesc* row, const struct mii_phy_ops* ops);
// capabilities from the status register, and the extended status when
// wanted and present.
void ukphy_attach_caps(struct mii_phy_state* sc, const struct mii_attach_info* ma, bool extended);
// The device prefix, then "no media present" or the media list, then the
// newline.  With extended, media of the extended status count too.
// before, when given, adds (and prints) a driver's own entries ahead of
// the list.
void ukphy_attach_media(struct mii_phy_state* sc, bool extended, void (*before)(struct mii_phy_state*) = nullptr);
// mii_phy_reset with a settling wait between the reset bit and the first
// poll, for PHYs that answer garbage right after the write.
void ukphy_reset_settle(struct mii_phy_state* sc, unsigned settle_us);
// Adds the two fibre entries some 10/100 PHYs have beside their copper
// media.
void ukphy_add_100fx(struct mii_phy_state* sc);

// Ticks without link before a PHY renegotiates.
inline constexpr int UKPHY_ANEG_TICKS = 5;

// What a vendor decode returns for "no media, and the status word is no
// longer valid".
inline constexpr int UKPHY_DECODE_DOWN = -1;

// The status frame of the vendor drivers: link() says link, complete()
// whether negotiation is done, decode() gives subtype and duplex (or
// UKPHY_DECODE_DOWN); with flow a full-duplex result takes the resolved
// pause bits.
template <class Link, class Complete, class Decode>
void ukphy_vendor_status(struct mii_phy_state* sc, Link link, Complete complete, Decode decode, bool flow) {
    struct mii_bus_state* mii = sc->bus;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;
    if (link()) mii->media_status |= IFM_ACTIVE;
    const int bmcr = PHY_READ(sc, MII_BMCR);
    if (bmcr & BMCR_ISO) {
        mii->active_media |= IFM_NONE;
        mii->media_status = 0;
        return;
    }
    if (bmcr & BMCR_LOOP) mii->active_media |= IFM_LOOP;
    if ((bmcr & BMCR_AUTOEN) == 0) {
        mii->active_media = mii->media.ifm_cur->ifm_media;
        return;
    }
    if (!complete()) {
        mii->active_media |= IFM_NONE;
        return;
    }
    const int word = decode();
    if (word == UKPHY_DECODE_DOWN) {
        mii->active_media |= IFM_NONE;
        mii->media_status = 0;
        return;
    }
    mii->active_media |= word;
    if (flow && (word & IFM_FDX)) mii->active_media |= mii_phy_flowstatus(sc);
}

// The status register read twice, so a latched link loss is not kept.
inline int ukphy_bmsr2(struct mii_phy_state* sc) { return PHY_READ(sc, MII_BMSR) | PHY_READ(sc, MII_BMSR); }
