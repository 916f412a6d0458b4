// The Broadcom BCM54xx and BCM57xx gigabit PHYs, copper and SerDes.  Under
// a "bge" or "bnx" controller the driver takes extra chip knowledge from
// the parent's properties.

#include "dev/mii/brgphy_seam.h"
#include "dev/mii/brgphyreg.h"
#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/proplib.h"
#include "sys/systm.h"

#ifdef KERNEL_TEST_HOOKS
// Attaches the gigabit PHYs, resets them with chip and controller specific register writes, and
// handles media commands and status. Attach records the chip's identity and the parent's
// properties in brgphy_state, then picks one of four ops tables that share service and reset but
// differ in status decoding. The reset depends on that recorded state, so it runs only after it is
// filled in. The service routine programs or renegotiates the media, and most commands end in
// brgphy_report, which refreshes the status, reapplies the early chips' DSP fix-ups on a change
// and passes the result on.
const struct brgphy_dsp* (*brgphy_dsp_test_hook)(const struct brgphy_dsp* list);
#endif

namespace {

constexpr uint32_t OUI_BROADCOM = 0x001018;
constexpr uint32_t OUI_BROADCOM2 = 0x000af7;
constexpr uint32_t OUI_BROADCOM3 = 0x001be9;
constexpr uint32_t OUI_BROADCOM4 = 0x0050ef;

constexpr uint32_t BCM5400 = 0x04;
constexpr uint32_t BCM5401 = 0x05;
constexpr uint32_t BCM5411 = 0x07;
constexpr uint32_t BCM5421 = 0x0e;
constexpr uint32_t BCM54K2 = 0x2e;
constexpr uint32_t BCM5701 = 0x11;
constexpr uint32_t BCM5708S = 0x15;  // of the second OUI
constexpr uint32_t BCM5709S = 0x3f;  // of the second OUI

// An entry is identified by OUI and model together, since model numbers repeat between OUIs: 0x15
// is the BCM5706 under the first and the BCM5708S under the second. The null entry ends the table.
const struct mii_phy_desc brgphys[] = {
    {OUI_BROADCOM, BCM5400, "BCM5400 1000BASE-T media interface"},
    {OUI_BROADCOM, BCM5401, "BCM5401 1000BASE-T media interface"},
    {OUI_BROADCOM, BCM5411, "BCM5411 1000BASE-T media interface"},
    {OUI_BROADCOM, BCM5421, "BCM5421 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x0d, "BCM5462 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x0c, "BCM5461 1000BASE-T media interface"},
    {OUI_BROADCOM, BCM54K2, "BCM54K2 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x0b, "BCM5464 1000BASE-T media interface"},
    {OUI_BROADCOM, BCM5701, "BCM5701 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x16, "BCM5703 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x19, "BCM5704 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x1a, "BCM5705 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x15, "BCM5706 1000BASE-T/SX media interface"},
    {OUI_BROADCOM, 0x34, "BCM5714 1000BASE-T/X media interface"},
    {OUI_BROADCOM, 0x18, "BCM5750 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x10, "BCM5752 1000BASE-T media interface"},
    {OUI_BROADCOM, 0x35, "BCM5780 1000BASE-T/X media interface"},
    {OUI_BROADCOM, 0x36, "BCM5708C 1000BASE-T media interface"},
    {OUI_BROADCOM2, 0x0a, "BCM5481 1000BASE-T media interface"},
    {OUI_BROADCOM2, 0x0b, "BCM5482 1000BASE-T media interface"},
    {OUI_BROADCOM2, BCM5708S, "BCM5708S 1000/2500baseSX PHY"},
    {OUI_BROADCOM2, 0x3c, "BCM5709 10/100/1000baseT PHY"},
    {OUI_BROADCOM2, BCM5709S, "BCM5709S 1000/2500baseSX PHY"},
    {OUI_BROADCOM2, 0x2c, "BCM5709CAX 10/100/1000baseT PHY"},
    {OUI_BROADCOM2, 0x2d, "BCM5722 1000BASE-T media interface"},
    {OUI_BROADCOM2, 0x0e, "BCM5754/5787 1000BASE-T media interface"},
    {OUI_BROADCOM2, 0x0c, "BCM5755 1000BASE-T media interface"},
    {OUI_BROADCOM2, 0x0d, "BCM5756 1000BASE-T media interface XXX"},
    {OUI_BROADCOM2, 0x3d, "BCM5761 10/100/1000baseT PHY"},
    {OUI_BROADCOM2, 0x3a, "BCM5784 10/100/1000baseT PHY"},
    {OUI_BROADCOM2, 0x16, "BCM5785 1000BASE-T media interface"},
    {OUI_BROADCOM3, 0x20, "BCM5717C 1000BASE-T media interface"},
    {OUI_BROADCOM3, 0x22, "BCM5719C 1000BASE-T media interface"},
    {OUI_BROADCOM3, 0x36, "BCM5720C 1000BASE-T media interface"},
    {OUI_BROADCOM3, 0x24, "BCM57765 1000BASE-T media interface"},
    {OUI_BROADCOM3, 0x19, "BCM57780 1000BASE-T media interface"},
    {OUI_BROADCOM4, 0x04, "BCM5906 10/100baseTX media interface"},
    {0, 0, nullptr},
};

// The cast relies on sc_mii being the first member of brgphy_state and on brgphy_ca allocating the
// larger structure.
inline struct brgphy_state* bsc_of(struct mii_phy_state* sc) { return reinterpret_cast<struct brgphy_state*>(sc); }
inline bool is_fiber(const struct mii_phy_state* sc) { return (sc->flags & MII_FLAG_HAS_FIBER) != 0; }
inline bool is_chip(const struct mii_phy_state* sc, uint32_t oui, uint32_t model) {
    return sc->oui == oui && sc->model == model;
}
inline void phy_set(struct mii_phy_state* sc, int reg, int bits) { PHY_WRITE(sc, reg, PHY_READ(sc, reg) | bits); }
inline void phy_clr(struct mii_phy_state* sc, int reg, int bits) { PHY_WRITE(sc, reg, PHY_READ(sc, reg) & ~bits); }

// Writes the pairs in list order until a register of 0, so a list cannot address register 0 and
// must have its terminator. Only the low 16 bits of a value are sent: 0x12345 goes out as 0x2345.
void brgphy_load_dspcode(struct mii_phy_state* sc, const struct brgphy_dsp* list) {
#ifdef KERNEL_TEST_HOOKS
    if (brgphy_dsp_test_hook != nullptr) list = brgphy_dsp_test_hook(list);
#endif
    for (; list->reg != 0; list++) PHY_WRITE(sc, static_cast<int>(list->reg), static_cast<int>(list->val & 0xffff));
}

void brgphy_bcm5401_dspcode(struct mii_phy_state* sc) {
    brgphy_load_dspcode(sc, brgphy_dsp_5401);
    delay(40);
}
void brgphy_bcm5411_dspcode(struct mii_phy_state* sc) { brgphy_load_dspcode(sc, brgphy_dsp_5411); }
void brgphy_ber_bug(struct mii_phy_state* sc) { brgphy_load_dspcode(sc, brgphy_dsp_ber); }

void brgphy_jumbo_settings(struct mii_phy_state* sc) {
    if (is_chip(sc, OUI_BROADCOM, BCM5401)) {
        PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x4c20);
    } else {
        PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x0007);
        PHY_WRITE(sc, BRGPHY_MII_AUXCTL, PHY_READ(sc, BRGPHY_MII_AUXCTL) & ~0x4007);
    }
    phy_clr(sc, BRGPHY_MII_PHY_EXTCTL, 0x0001);
}

void brgphy_eth_wirespeed(struct mii_phy_state* sc) {
    // The low bits of AUXCTL select a shadow register, so this write must come before the read
    // below, which would otherwise return whichever shadow was selected last.
    PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x7007);
    PHY_WRITE(sc, BRGPHY_MII_AUXCTL, PHY_READ(sc, BRGPHY_MII_AUXCTL) | 0x8010);
}

// Loops the PHY back and waits for the link to drop, so that the partner
// sees the link go away before new settings.
void brgphy_loop(struct mii_phy_state* sc) {
    PHY_WRITE(sc, MII_BMCR, BMCR_LOOP);
    // The wait is bounded at 15000 delays of 10 microseconds, about 150 ms plus the register
    // reads, and a link that never drops is not reported as an error. BMCR_LOOP stays set on
    // return; the callers go on to reset the PHY or rewrite BMCR.
    for (int i = 0; i < 15000; i++) {
        if ((PHY_READ(sc, MII_BMSR) & BMSR_LINK) == 0) break;
        delay(10);
    }
}

// The DSP fix-ups of the early chips; run after every reset and whenever
// the reported status changes.
void brgphy_dsp_fixup(struct mii_phy_state* sc) {
    // The model tests below hold only for this OUI. Model 0x04, for example, is the BCM5400 here
    // but the BCM5906 under OUI_BROADCOM4.
    if (sc->oui != OUI_BROADCOM) return;
    if (sc->model == BCM5400 || (sc->model == BCM5401 && (sc->rev == 1 || sc->rev == 3)))
        brgphy_bcm5401_dspcode(sc);
    else if (sc->model == BCM5411)
        brgphy_bcm5411_dspcode(sc);
}

// Works in layers: the generic reset, then fixes chosen by chip, then fixes chosen by parent
// controller. The generic reset has to come first, because it would undo vendor settings written
// before it. A PHY under neither "bge" nor "bnx" gets the first two layers only.
void brgphy_reset(struct mii_phy_state* sc) {
    struct brgphy_state* bsc = bsc_of(sc);
    mii_phy_reset(sc);

    if (sc->oui == OUI_BROADCOM) {
        switch (sc->model) {
        case BCM5400:
        case BCM5401:
        case BCM5411:
            brgphy_dsp_fixup(sc);
            break;
        case BCM5421:
            PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x1007);
            phy_set(sc, BRGPHY_MII_AUXCTL, 0x0400);
            PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x0007);
            phy_set(sc, BRGPHY_MII_AUXCTL, 0x0800);
            // The address register chooses what the read/write port reaches, so it must be written
            // before the port is touched.
            PHY_WRITE(sc, BRGPHY_MII_DSP_ADDR_REG, 0x000a);
            phy_set(sc, BRGPHY_MII_DSP_RW_PORT, 0x0200);
            break;
        case BCM54K2:
            brgphy_load_dspcode(sc, brgphy_dsp_54k2);
            break;
        default:
            break;
        }
    }
    // These four models leave before either parent section, so the parent's phyflags do not
    // influence their reset.
    if (sc->oui == OUI_BROADCOM3 &&
        (sc->model == 0x20 || sc->model == 0x22 || sc->model == 0x24 || sc->model == 0x36))
        return;

    if (bsc->parent_is_bge) {
        if (is_fiber(sc)) return;
        const uint32_t fl = bsc->phyflags;
        if (fl & BRGPHY_FLAG_DSP4) brgphy_load_dspcode(sc, brgphy_dsp_flag4);
        if (fl & BRGPHY_FLAG_DSP8) brgphy_load_dspcode(sc, brgphy_dsp_flag8);
        // The BER fix takes precedence over the ADC one, and the trim flag counts only inside the
        // ADC branch. With phyflags 0x70, which sets all three bits, just the BER list is loaded.
        if (fl & BRGPHY_FLAG_BER_BUG) {
            brgphy_ber_bug(sc);
        } else if (fl & BRGPHY_FLAG_ADC_BUG) {
            PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x0c00);
            PHY_WRITE(sc, BRGPHY_MII_DSP_ADDR_REG, 0x000a);
            if (fl & BRGPHY_FLAG_ADJUST_TRIM) {
                PHY_WRITE(sc, BRGPHY_MII_DSP_RW_PORT, 0x110b);
                PHY_WRITE(sc, BRGPHY_MII_TEST1, 0x0014);
            } else {
                PHY_WRITE(sc, BRGPHY_MII_DSP_RW_PORT, 0x010b);
            }
            PHY_WRITE(sc, BRGPHY_MII_AUXCTL, 0x0400);
        }
        if (fl & BRGPHY_FLAG_DSP2) brgphy_load_dspcode(sc, brgphy_dsp_flag2);
        if (fl & BRGPHY_FLAG_JUMBO) brgphy_jumbo_settings(sc);
        // This flag is inverted: wirespeed is on unless the parent forbids it, so phyflags of 0,
        // as left by a failed property read, still enables it.
        if ((fl & BRGPHY_FLAG_NO_ETH_WIRE_SPEED) == 0) brgphy_eth_wirespeed(sc);
        return;
    }

    if (bsc->parent_is_bnx) {
        if (is_chip(sc, OUI_BROADCOM2, BCM5708S)) {
            // What registers 16 and up refer to depends on the selected block: the first write to
            // 16 lands in block 2 and the next access to 16 in block 0. Each detour below ends by
            // selecting block 0 again, which the accesses after it count on.
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 2);
            PHY_WRITE(sc, 16, 1);
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0);
            phy_set(sc, 16, 0x0011);
            phy_set(sc, 17, 0x0001);
            // Under "bnx" this bit stands for 2.5 Gb/s ability, not for a DSP list as in the "bge"
            // section above.
            if (bsc->phyflags & BRGPHY_FLAG_DSP8) phy_set(sc, 11, 0x0001);
            // The first mask ignores bit 12 and the low four bits, so 0x57081003 reduces to
            // 0x57080000 and matches. The second test adds the range 0x57081010 to 0x5708101f.
            if ((bsc->chipid & ~0x100fu) == 0x57080000u || (bsc->chipid & ~0xfu) == 0x57081010u) {
                PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 5);
                phy_clr(sc, 21, 0x0030);
                PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0);
            }
            const int port = static_cast<int>(bsc->port_hwcfg & 0xffff);
            // The port value is written only if the shared configuration asks for it and its low
            // 16 bits are not zero; otherwise register 23 of block 5 is left alone.
            if ((bsc->shared_hwcfg & BRGPHY_SHARED_HWCFG_PHY_CFG) && port != 0) {
                PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 5);
                PHY_WRITE(sc, 23, port);
                PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0);
            }
            return;
        }
        if (is_chip(sc, OUI_BROADCOM2, BCM5709S)) {
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0x8300);
            // Clears 0x0010 and sets 0x0001 in a single write, so the PHY never sees a state with
            // only one of the changes made.
            PHY_WRITE(sc, 16, (PHY_READ(sc, 16) & ~0x0011) | 0x0001);
            if (bsc->phyflags & BRGPHY_FLAG_DSP8) {
                PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0x8320);
                phy_set(sc, 25, 0x0001);
            }
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0x8350);
            phy_set(sc, 16, 0x0003);
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0x8370);
            PHY_WRITE(sc, 18, 0xe000);
            // Leaves the PHY in the block that brgphy_5709s_status also returns to after its own
            // detour. Keep the two in step.
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0xffe0);
            return;
        }
        if ((bsc->chipid >> 16) == 0x5709) {
            // True when bits 13 to 15 are clear: chipid 0x57091000 gets the DSP write, 0x57092000
            // does not.
            if ((bsc->chipid & 0xe000) == 0) {
                PHY_WRITE(sc, BRGPHY_MII_DSP_ADDR_REG, 0x0f08);
                phy_clr(sc, BRGPHY_MII_DSP_RW_PORT, 0x0100);
            }
            brgphy_jumbo_settings(sc);
            brgphy_eth_wirespeed(sc);
        } else {
            if (is_fiber(sc)) return;
            brgphy_ber_bug(sc);
            brgphy_jumbo_settings(sc);
            brgphy_eth_wirespeed(sc);
        }
    }
}

// Restarts autonegotiation from scratch: drops the link, resets the PHY, loads the advertisement
// and only then sets BMCR_STARTNEG, since the partner is sent what the registers hold at that
// point. The tick count is cleared so that the new attempt gets a full waiting period. Both
// callers discard the return value and report the status themselves.
int brgphy_mii_phy_auto(struct mii_phy_state* sc) {
    sc->ticks = 0;
    brgphy_loop(sc);
    sc->ops->reset(sc);
    int anar;
    if (is_fiber(sc)) {
        anar = ANAR_X_FD | ANAR_X_HD;
        if (sc->flags & MII_FLAG_PAUSE) anar |= ANAR_X_PAUSE_TOWARDS;
    } else {
        anar = BMSR_MEDIA_TO_ANAR(sc->capabilities) | ANAR_CSMA;
        if (sc->flags & MII_FLAG_PAUSE) anar |= ANAR_PAUSE_TOWARDS;
        int gtcr = GTCR_ADV_1000TFDX | GTCR_ADV_1000THDX;
        // The BCM5701 is put in manual master mode instead of letting negotiation settle the clock
        // role.
        if (is_chip(sc, OUI_BROADCOM, BCM5701)) gtcr |= GTCR_MAN_MS | GTCR_ADV_MS;
        PHY_WRITE(sc, MII_100T2CR, gtcr);
        (void)PHY_READ(sc, MII_100T2CR);
    }
    PHY_WRITE(sc, MII_ANAR, anar);
    PHY_WRITE(sc, MII_BMCR, BMCR_AUTOEN | BMCR_STARTNEG);
    PHY_WRITE(sc, BRGPHY_MII_IMR, 0xff00);
    return MII_JUSTRETURN;
}

int brgphy_report(struct mii_phy_state* sc, int cmd) {
    struct mii_bus_state* mii = sc->bus;
    mii_phy_status(sc);
    // mii_phy_status must run first, because this compares the fresh media and status with the
    // last ones recorded. A media change reapplies the fix-ups even if both are equal, as the PHY
    // may just have been reset.
    if (mii->active_media != sc->last_active || mii->media_status != sc->last_status || cmd == MII_CMD_MEDIA_CHANGE)
        brgphy_dsp_fixup(sc);
    mii_phy_update(sc, cmd);
    return 0;
}

// Commands that break out of the switch end in brgphy_report, while those that return inside it
// skip the status report, except for IFM_AUTO, which calls it directly. An unselected PHY ignores
// polls and ticks, and on a media change it is isolated so that it stays off the shared bus.
int brgphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    struct ifmedia_entry* ife = mii->media.ifm_cur;
    switch (cmd) {
    case MII_CMD_POLL_STATUS:
        if (!mii_phy_selected(sc)) return 0;
        break;
    case MII_CMD_MEDIA_CHANGE: {
        if (!mii_phy_selected(sc)) {
            PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO);
            return 0;
        }
        // With the interface down the registers are left alone, but the status is still reported.
        if (!mii_ifp_up(mii)) break;
        sc->ops->reset(sc);
        int speed;
        const int subtype = IFM_SUBTYPE(ife->ifm_media);
        switch (subtype) {
        case IFM_AUTO:
            (void)brgphy_mii_phy_auto(sc);
            return brgphy_report(sc, cmd);
        case IFM_10_T:
            speed = BMCR_S10;
            break;
        case IFM_100_TX:
            speed = BMCR_S100;
            break;
        case IFM_1000_SX:
        case IFM_1000_T:
            speed = BMCR_S1000;
            break;
        case IFM_2500_SX:
            speed = 0x0020;
            break;
        default:
            return EINVAL;
        }
        brgphy_loop(sc);
        // Just the duplex that was asked for is advertised at gigabit speed, so the link cannot
        // settle on the other one.
        int gig = GTCR_ADV_1000THDX;
        if ((ife->ifm_media & IFM_GMASK) == IFM_FDX) {
            speed |= BMCR_FDX;
            gig = GTCR_ADV_1000TFDX;
        }
        // Clears what was advertised before. For 10 and 100 Mb/s the BMCR write that follows is
        // the last step and lacks BMCR_AUTOEN, so the mode is forced: 100baseTX full duplex writes
        // BMCR_S100 | BMCR_FDX.
        PHY_WRITE(sc, MII_100T2CR, 0);
        PHY_WRITE(sc, MII_ANAR, ANAR_CSMA);
        PHY_WRITE(sc, MII_BMCR, speed);
        // Gigabit and faster types still negotiate, but with one mode on offer. 1000BASE-T needs
        // this because the two ends settle their master and slave roles through negotiation.
        if (subtype == IFM_1000_T || subtype == IFM_1000_SX || subtype == IFM_2500_SX) {
            PHY_WRITE(sc, MII_100T2CR, gig);
            PHY_WRITE(sc, MII_BMCR, speed | BMCR_AUTOEN | BMCR_STARTNEG);
            if (is_chip(sc, OUI_BROADCOM, BCM5701) && (mii->media.ifm_media & IFM_ETH_MASTER))
                PHY_WRITE(sc, MII_100T2CR, gig | GTCR_MAN_MS | GTCR_ADV_MS);
        }
        break;
    }
    case MII_CMD_TICK: {
        if (!mii_phy_selected(sc) || !mii_ifp_up(mii)) return 0;
        const int subtype = IFM_SUBTYPE(ife->ifm_media);
        // Other fixed media are never renegotiated from here. The count is cleared so that none of
        // it carries over to a later automatic selection.
        if (subtype != IFM_AUTO && subtype != IFM_1000_T) {
            sc->ticks = 0;
            break;
        }
        if (ukphy_bmsr2(sc) & BMSR_LINK) {
            sc->ticks = 0;
            break;
        }
        // Report the loss at once and on every tick; renegotiate once the
        // link has stayed away for aneg_ticks.
        if (sc->ticks++ == 0 || sc->ticks <= sc->aneg_ticks) break;
        (void)brgphy_mii_phy_auto(sc);
        break;
    }
    case MII_CMD_DOWN:
        mii_phy_down(sc);
        return 0;
    default:
        break;
    }
    return brgphy_report(sc, cmd);
}

void brgphy_copper_status(struct mii_phy_state* sc) {
    // Set by the link lambda and tested by the completion lambda, so both judge the same reading.
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            int word;
            // The three masked bits encode speed and duplex together: 0x0500 is 100baseTX full
            // duplex, 0x0700 is 1000baseT full duplex. A field of 0 matches no case and is decoded
            // as link down.
            switch (PHY_READ(sc, BRGPHY_MII_AUXSTS) & BRGPHY_AUXSTS_AN_RES) {
            case BRGPHY_RES_10HD:
                return IFM_10_T | IFM_HDX;
            case BRGPHY_RES_10FD:
                return IFM_10_T | IFM_FDX;
            case BRGPHY_RES_100HD:
                return IFM_100_TX | IFM_HDX;
            case BRGPHY_RES_100T4:
                return IFM_100_T4 | IFM_HDX;
            case BRGPHY_RES_100FD:
                return IFM_100_TX | IFM_FDX;
            case BRGPHY_RES_1000HD:
                word = IFM_1000_T | IFM_HDX;
                break;
            case BRGPHY_RES_1000FD:
                word = IFM_1000_T | IFM_FDX;
                break;
            default:
                return UKPHY_DECODE_DOWN;
            }
            // Reached only for the two gigabit results, since the slower ones have returned
            // already and have no master or slave role.
            if (PHY_READ(sc, MII_100T2SR) & GTSR_MS_RES) word |= IFM_ETH_MASTER;
            return word;
        },
        true);
}

void brgphy_fiber_status(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;
    const int bmsr = ukphy_bmsr2(sc);
    if (bmsr & BMSR_LINK) mii->media_status |= IFM_ACTIVE;
    const int bmcr = PHY_READ(sc, MII_BMCR);
    if (bmcr & BMCR_LOOP) mii->active_media |= IFM_LOOP;
    if ((bmcr & BMCR_AUTOEN) == 0) {
        // Without autonegotiation there is no result to decode, so the configured media word is
        // reported as it stands. The link state set above still comes from the PHY.
        mii->active_media = mii->media.ifm_cur->ifm_media;
        return;
    }
    if ((bmsr & BMSR_ACOMP) == 0) {
        mii->active_media |= IFM_NONE;
        return;
    }
    mii->active_media |= IFM_1000_SX;
    const int anar = PHY_READ(sc, MII_ANAR);
    const int anlpar = PHY_READ(sc, MII_ANLPAR);
    // Full duplex needs both ends to offer it, and the pause result is added only in that case.
    // Anything else counts as half duplex.
    if ((anar & ANAR_X_FD) && (anlpar & ANLPAR_X_FD))
        mii->active_media |= IFM_FDX | mii_phy_flowstatus(sc);
    else
        mii->active_media |= IFM_HDX;
}

// Register 20 of block 0: the SerDes' own view of the link.
constexpr int BRGPHY_5708S_PG0_1000X_STAT1 = 0x14;
constexpr int STAT1_LINK = 0x0002;
constexpr int STAT1_FDX = 0x0004;
constexpr int STAT1_SPEED_MASK = 0x0018;
constexpr int STAT1_TX_PAUSE = 0x0020;
constexpr int STAT1_RX_PAUSE = 0x0040;

void brgphy_5708s_status(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;
    const int bmsr = ukphy_bmsr2(sc);
    if (bmsr & BMSR_LINK) mii->media_status |= IFM_ACTIVE;
    const int bmcr = PHY_READ(sc, MII_BMCR);
    if ((bmcr & BMCR_AUTOEN) == 0) {
        mii->active_media = mii->media.ifm_cur->ifm_media;
        return;
    }
    bool up = (bmsr & BMSR_ACOMP) != 0;
    // Incomplete negotiation is not yet taken as no link: the SerDes' own link bit is asked as
    // well, and IFM_NONE is reported only if both say no.
    if (!up) {
        PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0);
        up = (PHY_READ(sc, BRGPHY_5708S_PG0_1000X_STAT1) & STAT1_LINK) != 0;
    }
    if (!up) {
        mii->active_media |= IFM_NONE;
        return;
    }
    // Selected again because the path with completed negotiation has not been through the fallback
    // above.
    PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, 0);
    const int stat1 = PHY_READ(sc, BRGPHY_5708S_PG0_1000X_STAT1);
    static constexpr int speeds[] = {IFM_10_FL, IFM_100_FX, IFM_1000_SX, IFM_2500_SX};
    // The two-bit field shifts down to 0 to 3, which matches the four entries of the table. A
    // reading of 0x0056 gives index 2, IFM_1000_SX, with full duplex and receive pause.
    mii->active_media |= speeds[(stat1 & STAT1_SPEED_MASK) >> 3];
    if (stat1 & STAT1_FDX) {
        mii->active_media |= IFM_FDX;
        if (stat1 & STAT1_TX_PAUSE) mii->active_media |= IFM_FLOW | IFM_ETH_TXPAUSE;
        if (stat1 & STAT1_RX_PAUSE) mii->active_media |= IFM_FLOW | IFM_ETH_RXPAUSE;
    } else {
        mii->active_media |= IFM_HDX;
    }
}

// Register 27 of block 0x8120: the negotiated speed and duplex.
constexpr int BRGPHY_5709S_GP_STATUS = 0x8120;
constexpr int BRGPHY_5709S_TOP_ANEG_STATUS = 0x1b;
constexpr int BRGPHY_5709S_COMBO_IEEE0 = 0xffe0;

void brgphy_5709s_status(struct mii_phy_state* sc) {
    int bmsr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((bmsr = ukphy_bmsr2(sc)) & BMSR_LINK) != 0; },
        [&] { return (bmsr & BMSR_ACOMP) != 0; },
        [&] {
            // The status register sits in another block, so the block is switched for this one
            // read and put back before anything else is accessed. Returning early between the two
            // writes would leave later register accesses in the wrong block.
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, BRGPHY_5709S_GP_STATUS);
            const int st = PHY_READ(sc, BRGPHY_5709S_TOP_ANEG_STATUS);
            PHY_WRITE(sc, BRGPHY_BLOCK_ADDR, BRGPHY_5709S_COMBO_IEEE0);
            int word;
            // A reading of 0x0308 gives IFM_2500_SX with full duplex. Codes above 0x0300 in this
            // field have no media here and count as link down.
            switch (st & 0x3f00) {
            case 0x0000:
                word = IFM_10_FL;
                break;
            case 0x0100:
                word = IFM_100_FX;
                break;
            case 0x0200:
                word = IFM_1000_SX;
                break;
            case 0x0300:
                word = IFM_2500_SX;
                break;
            default:
                return UKPHY_DECODE_DOWN;
            }
            return word | ((st & 0x0008) ? IFM_FDX : IFM_HDX);
        },
        true);
}

// The four tables differ only in the status decoder. Attach starts with this one and replaces it
// for fiber.
const struct mii_phy_ops brgphy_copper_funcs = {brgphy_service, brgphy_copper_status, brgphy_reset};
const struct mii_phy_ops brgphy_fiber_funcs = {brgphy_service, brgphy_fiber_status, brgphy_reset};
const struct mii_phy_ops brgphy_5708s_funcs = {brgphy_service, brgphy_5708s_status, brgphy_reset};
const struct mii_phy_ops brgphy_5709s_funcs = {brgphy_service, brgphy_5709s_status, brgphy_reset};

int brgphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), brgphys) != nullptr ? 10 : 0;
}

// A property the parent lacks is logged and read as 0, so attach carries on with the flags off and
// no chip revision matched.
void brgphy_property(device_t self, device_t parent, const char* name, uint32_t* field) {
    if (!prop_dictionary_get_uint32(device_properties(parent), name, field)) {
        aprint_error_dev(self, "failed to get %s\n", name);
        *field = 0;
    }
}

void brgphyattach(device_t parent, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    auto* bsc = static_cast<struct brgphy_state*>(device_private(self));
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, brgphys), &brgphy_copper_funcs);
    // The identity has to be stored before the choice of ops table and before the reset, as both
    // test it through is_chip.
    sc->oui = static_cast<uint32_t>(mii_oui(ma->id1, ma->id2));
    sc->model = MII_MODEL(ma->id2);
    sc->rev = MII_REV(ma->id2);

    if (device_is_a(parent, "bge"))
        bsc->parent_is_bge = 1;
    else if (device_is_a(parent, "bnx"))
        bsc->parent_is_bnx = 1;
    if (bsc->parent_is_bge || bsc->parent_is_bnx) {
        brgphy_property(self, parent, "phyflags", &bsc->phyflags);
        brgphy_property(self, parent, "chipid", &bsc->chipid);
        if (bsc->parent_is_bnx) {
            brgphy_property(self, parent, "shared_hwcfg", &bsc->shared_hwcfg);
            brgphy_property(self, parent, "port_hwcfg", &bsc->port_hwcfg);
        }
    }

    if (is_fiber(sc)) {
        if (is_chip(sc, OUI_BROADCOM2, BCM5708S))
            sc->ops = &brgphy_5708s_funcs;
        else if (is_chip(sc, OUI_BROADCOM2, BCM5709S))
            sc->ops = bsc->parent_is_bnx ? &brgphy_5709s_funcs : &brgphy_5708s_funcs;
        else
            sc->ops = &brgphy_fiber_funcs;
    }

    // Has to follow the property reads and the ops choice, because brgphy_reset acts on phyflags,
    // chipid and the hardware configuration words.
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, true);

    aprint_normal_dev(self, "%s", "");
    if (is_fiber(sc)) {
        sc->flags |= MII_FLAG_NO_ISOLATE | MII_FLAG_NO_LOOPBACK;
        // Adjusts what ukphy_attach_caps found, so it must come after it and before
        // mii_phy_add_media: 100baseT4 is dropped, autonegotiation is taken as present and
        // 1000baseX full duplex is added.
        sc->capabilities = (sc->capabilities & ~BMSR_100T4) | BMSR_ANEG;
        sc->ext_capabilities |= EXTSR_1000XFDX;
        if (bsc->parent_is_bnx && (bsc->phyflags & BRGPHY_FLAG_DSP8)) {
            ifmedia_add(&sc->bus->media, IFM_MAKEWORD(IFM_ETHER, IFM_2500_SX, IFM_FDX, sc->inst), 0, nullptr);
            aprint_normal("2500baseSX-FDX, ");
        }
    }
    mii_phy_add_media(sc);
    aprint_normal("\n");
}

}  // namespace

// The private size must be that of the whole brgphy_state, since bsc_of reaches fields beyond the
// embedded mii_phy_state.
struct cfattach brgphy_ca = {
    "brgphy", {nullptr, nullptr}, sizeof(struct brgphy_state), DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN,
    brgphymatch, brgphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
