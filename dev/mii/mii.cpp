// The MII layer: probing a controller's management bus, attaching a PHY
// driver to each PHY that answers, and fanning the controller's requests
// out to the attached PHYs.

#include <machine/intr.h>

#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/systm.h"

namespace {

auto phy_list(struct mii_bus_state* mii) { return ilist<&mii_phy_state::list>(mii->phys); }

// An address whose status register reads 0, all ones or nothing in the
// high byte has no PHY (the identifiers may legitimately read 0).
bool bmsr_answers(int bmsr) { return bmsr != 0 && bmsr != 0xffff && (bmsr & 0xff00) != 0; }

bool phy_attached_at(struct mii_bus_state* mii, int addr) {
    for (struct mii_phy_state* sc : phy_list(mii))
        if (sc->phy == addr) return true;
    return false;
}

// Sends cmd to every active PHY; results are not collected.
int fan_out(struct mii_bus_state* mii, int cmd) {
    for (struct mii_phy_state* sc : phy_list(mii)) {
        if (!device_is_active(sc->dev)) continue;
        (void)sc->ops->service(sc, mii, cmd);
    }
    return 0;
}

}  // namespace

void mii_attach(device_t parent, struct mii_bus_state* mii, int capmask, int phyloc, int offloc, int flags) {
    if (phyloc != MII_PHY_ANY && offloc != MII_OFFSET_ANY) panic("mii_attach: phyloc and offloc specified");

    if ((mii->flags & MII_FLAG_LIST_READY) == 0) {
        mii->flags |= MII_FLAG_LIST_READY;
        phy_list(mii).init();
    }

    const int first = phyloc == MII_PHY_ANY ? 0 : phyloc;
    const int last = phyloc == MII_PHY_ANY ? MII_NPHY - 1 : phyloc;
    int ordinal = 0;
    for (int addr = first; addr <= last; addr++) {
        // A PHY already attached here keeps its driver; it still counts.
        if (phy_attached_at(mii, addr)) {
            ordinal++;
            continue;
        }
        const int bmsr = mii->read_register(parent, addr, MII_BMSR);
        if (!bmsr_answers(bmsr)) continue;
        if (offloc != MII_OFFSET_ANY && offloc != ordinal) {
            ordinal++;
            continue;
        }

        struct mii_attach_info ma = {};
        ma.mii = mii;
        ma.phy = addr;
        ma.id1 = mii->read_register(parent, addr, MII_PHYIDR1);
        ma.id2 = mii->read_register(parent, addr, MII_PHYIDR2);
        ma.capability_mask = capmask;
        ma.flags = flags | (mii->flags & MII_FLAG_INHERIT);
        int locs[1] = {addr};

        if (device_t child = config_found_sm_loc(parent, "mii", locs, &ma, mii_print, config_stdsubmatch)) {
            auto* sc = static_cast<struct mii_phy_state*>(device_private(child));
            callout_init(&sc->autoneg_callout, 0);
            phy_list(mii).insert_head(sc);
            sc->ordinal = ordinal;
            mii->instance_count++;
        }
        ordinal++;
    }
}

void mii_detach(struct mii_bus_state* mii, int phyloc, int offloc) {
    if (phyloc != MII_PHY_ANY && offloc != MII_OFFSET_ANY) panic("mii_detach: phyloc and offloc specified");
    if ((mii->flags & MII_FLAG_LIST_READY) == 0) return;
    // The PHY's detach routine unlinks it.
    for (struct mii_phy_state* sc : phy_list(mii).safe()) {
        if (phyloc != MII_PHY_ANY && sc->phy != phyloc) continue;
        if (offloc != MII_OFFSET_ANY && sc->ordinal != offloc) continue;
        (void)config_detach(sc->dev, CFDETACH_FORCE);
    }
}

int mii_mediachg(struct mii_bus_state* mii) {
    if (!mii_media_request_ok(mii)) return EINVAL;
    mii->media_status = 0;
    mii->active_media = IFM_NONE;
    for (struct mii_phy_state* sc : phy_list(mii)) {
        if (!device_is_active(sc->dev)) return ENXIO;
        if (const int error = sc->ops->service(sc, mii, MII_CMD_MEDIA_CHANGE); error != 0) return error;
    }
    return 0;
}

void mii_tick(struct mii_bus_state* mii) { (void)fan_out(mii, MII_CMD_TICK); }

void mii_pollstat(struct mii_bus_state* mii) {
    mii->media_status = 0;
    mii->active_media = IFM_NONE;
    (void)fan_out(mii, MII_CMD_POLL_STATUS);
}

void mii_down(struct mii_bus_state* mii) { (void)fan_out(mii, MII_CMD_DOWN); }

int mii_ifmedia_change(struct mii_bus_state* mii) { return ifmedia_change(&mii->media, mii->ifp); }

// The identifier registers carry OUI bits 3-24 with each byte's bits in
// wire order; the OUI is written with each byte reversed.
int mii_oui(int id1, int id2) {
    static constexpr uint8_t nibbletab[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const uint32_t c = (static_cast<uint32_t>(id2 & 0xffff) >> 10) | (static_cast<uint32_t>(id1 & 0xffff) << 6);
    uint32_t oui = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t b = (c >> shift) & 0xff;
        oui |= static_cast<uint32_t>(nibbletab[b >> 4] | (nibbletab[b & 0xf] << 4)) << shift;
    }
    return static_cast<int>(oui);
}

int mii_print(void* aux, const char* pnp) {
    const auto* ma = static_cast<const struct mii_attach_info*>(aux);
    if (pnp != nullptr)
        aprint_normal("OUI 0x%06x model 0x%04x rev %d at %s", mii_oui(ma->id1, ma->id2), MII_MODEL(ma->id2),
                      MII_REV(ma->id2), pnp);
    aprint_normal(" phy %d", ma->phy);
    return UNCONF;
}
