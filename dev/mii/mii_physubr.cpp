// The common body of the PHY drivers: media lists from the capability
// registers, programming a selected media, auto-negotiation and its
// supervision, reset, status reports, flow-control resolution, identifier
// tables, the device hooks and the description hook.

#include <machine/intr.h>

#include "dev/mii/mii.h"
#include "dev/mii/miivar.h"
#include "net/if.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/time.h"
#include "sys/module.h"
#include "sys/pmf.h"
#include "sys/systm.h"

// Control, advertisement and 1000BASE-T control of each media by hand.
constexpr struct mii_media mii_media_table[MII_NMEDIA] = {
    {BMCR_ISO, ANAR_CSMA, 0},                           // none
    {BMCR_S10, ANAR_CSMA | ANAR_10, 0},                 // 10baseT
    {BMCR_S10 | BMCR_FDX, ANAR_CSMA | ANAR_10_FD, 0},   // 10baseT-FDX
    {BMCR_S100, ANAR_CSMA | ANAR_T4, 0},                // 100baseT4
    {BMCR_S100, ANAR_CSMA | ANAR_TX, 0},                // 100baseTX
    {BMCR_S100 | BMCR_FDX, ANAR_CSMA | ANAR_TX_FD, 0},  // 100baseTX-FDX
    {BMCR_S1000, ANAR_CSMA, 0},                         // 1000baseX
    {BMCR_S1000 | BMCR_FDX, ANAR_CSMA, 0},              // 1000baseX-FDX
    {BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000THDX},         // 1000baseT
    {BMCR_S1000, ANAR_CSMA, GTCR_ADV_1000TFDX},         // 1000baseT-FDX
};

namespace {

// Sleep priority of the negotiation wait: above any signal.
constexpr int kAutonegSleepPri = 22;
// With delay(1000) between polls this bounds the wait in mii_phy_auto to about 500 ms, the same
// half second that hz >> 1 gives the callout and the sleep.
constexpr int kAutonegPolls = 500;
constexpr int kResetPolls = 100;

auto phy_list(struct mii_bus_state* mii) { return ilist<&mii_phy_state::list>(mii->phys); }

// Pause bits to advertise on copper: asymmetric too when the PHY can do
// gigabit copper.
int copper_pause(const struct mii_phy_state* sc) {
    return (sc->flags & MII_FLAG_HAS_GTCR) != 0 && (sc->ext_capabilities & (EXTSR_1000TFDX | EXTSR_1000THDX)) != 0
               ? ANAR_PAUSE_TOWARDS
               : ANAR_FC;
}

int cur_subtype(const struct mii_bus_state* mii) {
    return mii->media.ifm_cur != nullptr ? IFM_SUBTYPE(mii->media.ifm_cur->ifm_media) : IFM_NONE;
}

}  // namespace

// Needs bus, inst, flags, capabilities and ext_capabilities filled in first. Besides the media
// entries it leaves behind flags and aneg_ticks that mii_phy_auto, mii_phy_tick and
// mii_phy_flowstatus later rely on, so it has to run before them.
void mii_phy_add_media(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    const char* sep = "";
    bool fdx = false;
    auto add = [&](int subtype, int options, int midx) {
        // midx becomes the entry's ifm_data, which mii_phy_setmedia uses as a row number:
        // MII_MIDX_100TX_FDX is 5, and row 5 holds BMCR_S100 | BMCR_FDX.
        ifmedia_add(&mii->media, IFM_MAKEWORD(IFM_ETHER, subtype, options, sc->inst), midx, nullptr);
    };
    auto print = [&](const char* name) {
        aprint_normal("%s%s", sep, name);
        sep = ", ";
    };

    if ((sc->flags & MII_FLAG_NO_ISOLATE) == 0) add(IFM_NONE, 0, MII_MIDX_NONE);

    if ((sc->flags & MII_FLAG_HPNA) != 0) {
        if ((sc->capabilities & BMSR_10THDX) != 0) {
            add(IFM_HPNA_1, 0, MII_MIDX_10T);
            print("HomePNA1");
        }
    } else {
        if ((sc->capabilities & BMSR_10THDX) != 0) {
            add(IFM_10_T, 0, MII_MIDX_10T);
            print("10baseT");
        }
        if ((sc->capabilities & BMSR_10TFDX) != 0) {
            add(IFM_10_T, IFM_FDX, MII_MIDX_10T_FDX);
            print("10baseT-FDX");
            fdx = true;
        }
        if ((sc->capabilities & BMSR_100TXHDX) != 0) {
            add(IFM_100_TX, 0, MII_MIDX_100TX);
            print("100baseTX");
        }
        if ((sc->capabilities & BMSR_100TXFDX) != 0) {
            add(IFM_100_TX, IFM_FDX, MII_MIDX_100TX_FDX);
            print("100baseTX-FDX");
            fdx = true;
        }
        if ((sc->capabilities & BMSR_100T4) != 0) {
            add(IFM_100_T4, 0, MII_MIDX_100T4);
            print("100baseT4");
        }

        if ((sc->ext_capabilities & EXTSR_MEDIAMASK) != 0) {
            // Gigabit PHYs take longer to negotiate.
            if ((sc->ext_capabilities & EXTSR_1000XHDX) != 0) {
                // Switches the advertisement in mii_phy_auto and the pause bits in
                // mii_phy_flowstatus to the 1000BASE-X layout.
                sc->flags |= MII_FLAG_1000X;
                sc->aneg_ticks = 10;
                add(IFM_1000_SX, 0, MII_MIDX_1000X);
                print("1000baseSX");
            }
            if ((sc->ext_capabilities & EXTSR_1000XFDX) != 0) {
                sc->flags |= MII_FLAG_1000X;
                sc->aneg_ticks = 10;
                add(IFM_1000_SX, IFM_FDX, MII_MIDX_1000X_FDX);
                print("1000baseSX-FDX");
                fdx = true;
            }
            // A request for master must match the gigabit copper entries.
            if ((sc->ext_capabilities & EXTSR_1000THDX) != 0) {
                sc->flags |= MII_FLAG_HAS_GTCR;
                sc->aneg_ticks = 10;
                mii->media.ifm_mask |= IFM_ETH_MASTER;
                add(IFM_1000_T, 0, MII_MIDX_1000T);
                print("1000baseT");
            }
            if ((sc->ext_capabilities & EXTSR_1000TFDX) != 0) {
                sc->flags |= MII_FLAG_HAS_GTCR;
                sc->aneg_ticks = 10;
                mii->media.ifm_mask |= IFM_ETH_MASTER;
                add(IFM_1000_T, IFM_FDX, MII_MIDX_1000T_FDX);
                print("1000baseT-FDX");
                fdx = true;
            }
        }

        if ((sc->capabilities & BMSR_ANEG) != 0) {
            // MII_MIDX_AUTO is 10, one past the last table row; mii_phy_setmedia handles IFM_AUTO
            // before it looks at the index.
            add(IFM_AUTO, 0, MII_MIDX_AUTO);
            print("auto");
        }
        // The entries are added without flow bits, so the mask has to make the lookup ignore them
        // in a request. A PHY with no full-duplex entry does not extend the mask.
        if (fdx && (sc->flags & MII_FLAG_PAUSE) != 0) mii->media.ifm_mask |= IFM_ETH_FMASK;
    }

    // A failed registration is only reported: the PHY keeps its media entries, but mii_phy_resume
    // is not hooked up for it. The newline ends the media list printed so far.
    if (!pmf_device_register1(sc->dev, nullptr, mii_phy_resume, nullptr)) {
        aprint_normal("\n");
        aprint_error_dev(sc->dev, "couldn't establish power handler\n");
    }
}

void mii_phy_delete_media(struct mii_phy_state* sc) { ifmedia_delete_instance(&sc->bus->media, sc->inst); }

// Works from the bus's current entry and does not check that it names this PHY's instance; the
// caller has to, for example with mii_phy_selected.
void mii_phy_setmedia(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    const struct ifmedia_entry* ife = mii->media.ifm_cur;
    if (ife == nullptr) return;

    if (IFM_SUBTYPE(ife->ifm_media) == IFM_AUTO) {
        const int bmcr = PHY_READ(sc, MII_BMCR);
        // A PHY that already negotiates is left alone, so reselecting auto does not drop its link.
        // With pause or forced renegotiation it always goes through mii_phy_auto, and the wait of
        // 1 makes that call block until completion or timeout.
        if ((bmcr & BMCR_AUTOEN) == 0 || (sc->flags & (MII_FLAG_PAUSE | MII_FLAG_FORCE_AUTONEG)) != 0)
            (void)mii_phy_auto(sc, 1);
        return;
    }

    // A data word that is no media index selects nothing.
    if (ife->ifm_data < 0 || ife->ifm_data >= MII_NMEDIA) return;
    const struct mii_media& row = mii_media_table[ife->ifm_data];
    int bmcr = row.mm_bmcr, anar = row.mm_anar, gtcr = row.mm_gtcr;

    // Master is a gigabit copper option; anywhere else it must not reach
    // the PHY (mii_mediachg refuses such a request).
    if ((mii->media.ifm_media & IFM_ETH_MASTER) != 0 && IFM_SUBTYPE(ife->ifm_media) == IFM_1000_T)
        gtcr |= GTCR_MAN_MS | GTCR_ADV_MS;

    // Flow bits are read from the request word, because the entries that mii_phy_add_media creates
    // carry none.
    if ((mii->media.ifm_media & IFM_FLOW) != 0) {
        if ((sc->flags & MII_FLAG_1000X) != 0)
            anar |= ANAR_X_PAUSE_TOWARDS;
        else
            anar |= copper_pause(sc);
    }
    if ((ife->ifm_media & IFM_LOOP) != 0) bmcr |= BMCR_LOOP;

    PHY_WRITE(sc, MII_ANAR, anar);
    if ((sc->flags & MII_FLAG_HAS_GTCR) != 0) PHY_WRITE(sc, MII_GTCR, gtcr);
    // Gigabit copper always negotiates.
    if (IFM_SUBTYPE(ife->ifm_media) == IFM_1000_T)
        (void)mii_phy_auto(sc, 0);
    else
        PHY_WRITE(sc, MII_BMCR, bmcr);
}

// Programs the advertisement from the capabilities and starts negotiation, then waits in one of
// three ways: polling when wait is set, sleeping with MII_FLAG_AUTONEG_SLEEP, or a callout. While
// MII_FLAG_AUTONEG_BUSY is set the registers are left untouched, so a repeated call does not
// restart a negotiation in progress.
int mii_phy_auto(struct mii_phy_state* sc, int wait) {
    sc->ticks = 0;
    if ((sc->flags & MII_FLAG_AUTONEG_BUSY) == 0) {
        if ((sc->flags & MII_FLAG_1000X) != 0) {
            int anar = 0;
            if ((sc->ext_capabilities & EXTSR_1000XFDX) != 0) anar |= ANAR_X_FD;
            if ((sc->ext_capabilities & EXTSR_1000XHDX) != 0) anar |= ANAR_X_HD;
            if ((sc->flags & MII_FLAG_PAUSE) != 0) anar |= ANAR_X_PAUSE_TOWARDS;
            PHY_WRITE(sc, MII_ANAR, anar);
        } else {
            // Status and advertisement hold the same abilities at different places: 100BASE-TX
            // full duplex is bit 14 (0x4000) in the status register and bit 8 (0x0100) in the
            // advertisement.
            int anar = BMSR_MEDIA_TO_ANAR(sc->capabilities) | ANAR_CSMA;
            if ((sc->flags & MII_FLAG_PAUSE) != 0) anar |= copper_pause(sc);
            // Gigabit copper chosen by hand advertises no 10/100 ability.
            if (cur_subtype(sc->bus) == IFM_1000_T) anar &= ~(ANAR_T4 | ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10);
            PHY_WRITE(sc, MII_ANAR, anar);
            if ((sc->flags & MII_FLAG_HAS_GTCR) != 0) {
                int gtcr = 0;
                if ((sc->ext_capabilities & EXTSR_1000TFDX) != 0) gtcr |= GTCR_ADV_1000TFDX;
                if ((sc->ext_capabilities & EXTSR_1000THDX) != 0) gtcr |= GTCR_ADV_1000THDX;
                PHY_WRITE(sc, MII_GTCR, gtcr);
            }
        }
        // Written last, because negotiation starts with whatever the advertisement registers hold
        // at this moment.
        PHY_WRITE(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
    }

    if (wait) {
        for (int i = 0; i < kAutonegPolls; i++) {
            if ((PHY_READ(sc, MII_BMSR) & BMSR_ACOMP) != 0) return 0;
            delay(1000);
        }
        return EIO;
    }

    if ((sc->flags & MII_FLAG_AUTONEG_SLEEP) != 0) {
        // Thread context (USB adapters): nothing wakes the sleep early.
        sc->flags |= MII_FLAG_AUTONEG_BUSY;
        (void)tsleep(&sc->flags, kAutonegSleepPri, "miiaut", hz >> 1);
        mii_phy_auto_timeout(sc);
        return MII_JUSTRETURN;
    }
    // A callout already pending keeps its deadline; arming it again on each call would keep
    // postponing the report.
    if ((sc->flags & MII_FLAG_AUTONEG_BUSY) == 0) {
        sc->flags |= MII_FLAG_AUTONEG_BUSY;
        callout_reset(&sc->autoneg_callout, hz >> 1, mii_phy_auto_timeout, sc);
    }
    return MII_JUSTRETURN;
}

// Runs as the callout handler and, on the sleeping path, as a plain call from mii_phy_auto. The
// flag is cleared before the poll, so later mii_phy_auto calls program the registers again.
void mii_phy_auto_timeout(void* arg) {
    auto* sc = static_cast<struct mii_phy_state*>(arg);
    if (!device_is_active(sc->dev)) return;
    const int s = splnet();
    sc->flags &= ~MII_FLAG_AUTONEG_BUSY;
    // The poll reports the negotiated media.
    (void)sc->ops->service(sc, sc->bus, MII_CMD_POLL_STATUS);
    splx(s);
}

int mii_phy_tick(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    if (!mii_ifp_up(mii)) return MII_JUSTRETURN;

    // Only negotiated media are supervised.
    const int subtype = cur_subtype(mii);
    if (subtype != IFM_AUTO && subtype != IFM_1000_T) {
        sc->ticks = 0;
        return 0;
    }

    // The link bit latches low after a loss, so the first read may show an old failure and the
    // second the present state. ORing them counts the link as up if either read saw it.
    const int bmsr = PHY_READ(sc, MII_BMSR) | PHY_READ(sc, MII_BMSR);
    if ((bmsr & BMSR_LINK) != 0) {
        sc->ticks = 0;
        return 0;
    }

    // The loss of link is reported at once; negotiation restarts only
    // after aneg_ticks more ticks without it.
    if (sc->ticks++ == 0) return 0;
    // With aneg_ticks 10, the first tick without link makes ticks 1 and returns 0, the second to
    // tenth return here, and the eleventh resets the PHY. mii_phy_auto then zeroes the count, so a
    // link that stays down goes through the same cycle again.
    if (sc->ticks <= sc->aneg_ticks) return MII_JUSTRETURN;

    sc->ops->reset(sc);
    return mii_phy_auto(sc, 0) == MII_JUSTRETURN ? MII_JUSTRETURN : 0;
}

void mii_phy_reset(struct mii_phy_state* sc) {
    const bool may_isolate = (sc->flags & MII_FLAG_NO_ISOLATE) == 0;
    PHY_WRITE(sc, MII_BMCR, BMCR_RESET | (may_isolate ? BMCR_ISO : 0));

    // A reset that does not finish is not reported; the PHY goes on as it is.
    int reg = 0;
    for (int i = 0; i < kResetPolls; i++) {
        // reg keeps the last value read; the isolate write after the loop builds on it so that the
        // other control bits survive.
        reg = PHY_READ(sc, MII_BMCR);
        if ((reg & BMCR_RESET) == 0) break;
        delay(1000);
    }

    // Only instance 0 drives the MII until a media change selects another.
    if (sc->inst != 0 && may_isolate) PHY_WRITE(sc, MII_BMCR, reg | BMCR_ISO);
}

// callout_stop does not wait for a handler that is already running; mii_phy_detach, which has to,
// uses callout_halt instead.
void mii_phy_down(struct mii_phy_state* sc) {
    if ((sc->flags & MII_FLAG_AUTONEG_BUSY) != 0) {
        sc->flags &= ~MII_FLAG_AUTONEG_BUSY;
        (void)callout_stop(&sc->autoneg_callout);
    }
}

void mii_phy_status(struct mii_phy_state* sc) { sc->ops->status(sc); }

// Expects the bus words to be freshly set by the status routine. They are compared with what this
// PHY last reported, so an unchanged state is not announced again, while MII_CMD_MEDIA_CHANGE
// always reports.
void mii_phy_update(struct mii_phy_state* sc, int cmd) {
    struct mii_bus_state* mii = sc->bus;
    if (mii->active_media == sc->last_active && mii->media_status == sc->last_status && cmd != MII_CMD_MEDIA_CHANGE)
        return;

    struct ifnet* ifp = mii->ifp;
    int state = LINK_STATE_UNKNOWN;
    if ((mii->media_status & IFM_AVALID) != 0)
        state = (mii->media_status & IFM_ACTIVE) != 0 ? LINK_STATE_UP : LINK_STATE_DOWN;
    if_link_state_change(ifp, state);
    ifp->if_baudrate = ifmedia_baudrate(mii->active_media);
    if (mii->status_changed != nullptr) mii->status_changed(ifp);
    sc->last_active = mii->active_media;
    sc->last_status = mii->media_status;
}

// IEEE 802.3 Annex 28B pause resolution.
int mii_phy_flowstatus(struct mii_phy_state* sc) {
    if ((sc->flags & MII_FLAG_PAUSE) == 0) return 0;

    int anar = PHY_READ(sc, MII_ANAR), anlpar = PHY_READ(sc, MII_ANLPAR);
    // The 1000BASE-X pause bits sit three places lower.
    if ((sc->flags & MII_FLAG_1000X) != 0) {
        // Bits 7 and 8 move to 10 and 11, for example 0x0080 to 0x0400, so the copper masks below
        // serve both forms.
        anar <<= 3;
        anlpar <<= 3;
    }
    const bool lsym = (anar & ANAR_PAUSE_SYM) != 0, lasym = (anar & ANAR_PAUSE_ASYM) != 0;
    const bool psym = (anlpar & ANLPAR_PAUSE_SYM) != 0, pasym = (anlpar & ANLPAR_PAUSE_ASYM) != 0;

    if (lsym && psym) return IFM_FLOW | IFM_ETH_TXPAUSE | IFM_ETH_RXPAUSE;
    // This side advertises only the asymmetric bit and the partner both: pause frames may go from
    // here to the partner, not back. With the roles swapped, the next line allows only receiving
    // them.
    if (!lsym && lasym && psym && pasym) return IFM_FLOW | IFM_ETH_TXPAUSE;
    if (lsym && lasym && !psym && pasym) return IFM_FLOW | IFM_ETH_RXPAUSE;
    return 0;
}

const struct mii_phy_desc* mii_phy_match(const struct mii_attach_info* ma, const struct mii_phy_desc* table) {
    const uint32_t oui = static_cast<uint32_t>(mii_oui(ma->id1, ma->id2));
    const uint32_t model = static_cast<uint32_t>(MII_MODEL(ma->id2));
    for (const struct mii_phy_desc* row = table; row->descr != nullptr; row++)
        if (row->oui == oui && row->model == model) return row;
    return nullptr;
}

int mii_anar(int midx) { return midx >= 0 && midx < MII_NMEDIA ? mii_media_table[midx].mm_anar : 0; }

// ---- Device hooks.

int mii_phy_activate(device_t, int act) { return act == DEVICE_DEACTIVATE ? 0 : EOPNOTSUPP; }

// The callout goes first, since its handler uses sc and the bus; after that the media entries and
// the list link are removed. sc itself is not freed here.
int mii_phy_detach(device_t self, int) {
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    // A running timeout handler finishes before the callout goes.
    if ((sc->flags & MII_FLAG_AUTONEG_BUSY) != 0) (void)callout_halt(&sc->autoneg_callout, nullptr);
    callout_destroy(&sc->autoneg_callout);
    mii_phy_delete_media(sc);
    phy_list(sc->bus).remove(sc);
    return 0;
}

bool mii_phy_resume(device_t self, const struct pmf_qual*) {
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    // A reset can lose the programmed media, so the media change command that follows has the
    // driver apply the current selection again.
    sc->ops->reset(sc);
    return sc->ops->service(sc, sc->bus, MII_CMD_MEDIA_CHANGE) == 0;
}

// ---- Descriptions: the stub loads the module, which replaces the hook.

const char* (*mii_get_descr)(int oui, int model) = mii_get_descr_stub;
int mii_verbose_loaded = 0;

void mii_load_verbose(void) {
    // The autoload result is dropped; success shows only in mii_verbose_loaded, which the module
    // sets during its init.
    if (mii_verbose_loaded == 0) (void)module_autoload("miiverbose", MODULE_CLASS_MISC);
}

const char* mii_get_descr_stub(int oui, int model) {
    mii_load_verbose();
    // The second test prevents endless recursion: were the hook still the stub, this call would
    // come straight back here.
    if (mii_verbose_loaded != 0 && mii_get_descr != mii_get_descr_stub) return mii_get_descr(oui, model);
    return nullptr;
}
