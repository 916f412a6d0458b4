// Two media mechanisms several Tulip media methods share: the software side
// of the 21142/21143 NWay negotiation (the SIA's negotiation registers
// turned into a media word, the SIA reprogrammed when the result changes),
// and the MII glue: PHY registers bit-banged through CSR9, probing, polling
// and changing PHY media, the PHY tick and the MAC's reprogramming after a
// PHY status change.

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ic/tulipvar.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

inline struct tlp_ctrl_state* state_of(device_t self) { return static_cast<struct tlp_ctrl_state*>(device_private(self)); }
inline struct ifnet* ifnet_of(struct tlp_ctrl_state* sc) { return &sc->ec.ec_if; }

// NWay: no link for this many 125 ms ticks restarts negotiation.
constexpr int kNwayRestartTicks = 40;

// SIA capability bits (MII status-register style) in sia_cap.
constexpr int kCap100T4 = 0x8000;
constexpr int kCap100TXFDX = 0x4000;
constexpr int kCap100TX = 0x2000;
constexpr int kCap10TFDX = 0x1000;
constexpr int kCap10T = 0x0800;

// The partner's ability word of CSR12 (bits 16-31).
constexpr uint32_t kLp10T = 0x20;
constexpr uint32_t kLp10TFDX = 0x40;
constexpr uint32_t kLp100TX = 0x80;
constexpr uint32_t kLp100TXFDX = 0x100;
constexpr uint32_t kLp100T4 = 0x200;

constexpr uint32_t kSiaLinkFail = TLP_SIA_LS100 | TLP_SIA_LS10;

bool current_is_auto(struct tlp_ctrl_state* sc) {
    const struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    return ife != nullptr && IFM_SUBTYPE(ife->ifm_media) == IFM_AUTO;
}

void nway_restart(struct tlp_ctrl_state* sc) {
    sc->nway_ticks = 0;
    sc->mii.media.ifm_cur->ifm_data = IFM_NONE;

    tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);

    uint32_t siatxrx = (sc->sia_cap & kCap100T4) ? 0x4ffbfu : 0xffbfu;
    if (sc->sia_cap & kCap100TXFDX) siatxrx |= 0x20000;
    if (sc->sia_cap & kCap100TX) siatxrx |= 0x10000;
    if (sc->sia_cap & kCap10T) siatxrx |= 0x40;

    sc->opmode = (sc->opmode & ~(TLP_OM_PS | TLP_OM_PCS | TLP_OM_SCR | TLP_OM_FD)) | TLP_OM_TTM | TLP_OM_HBD;
    if (sc->sia_cap & kCap10TFDX) sc->opmode |= TLP_OM_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);

    TULIP_WRITE(sc, TLP_CSR_SIACONN, 0);
    delay(1000);
    TULIP_WRITE(sc, TLP_CSR_SIATXRX, siatxrx);
    TULIP_WRITE(sc, TLP_CSR_SIACONN, 1);

    // Start negotiation.
    const uint32_t siastat = TULIP_READ(sc, TLP_CSR_SIASTAT);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, (siastat & 0x8cf8u) | 0x1000u);
}

// The media word the SIA's negotiation or forced settings give.
void nway_status(struct tlp_ctrl_state* sc) {
    struct mii_bus_state* mii = &sc->mii;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;

    const uint32_t siastat = TULIP_READ(sc, TLP_CSR_SIASTAT);
    const uint32_t siatxrx = TULIP_READ(sc, TLP_CSR_SIATXRX);
    const bool link = (siastat & kSiaLinkFail) != kSiaLinkFail;

    if ((siatxrx & TLP_SIA_TXRX_ANE) == 0) {
        if (link) mii->media_status |= IFM_ACTIVE;
        mii->active_media |= (sc->opmode & TLP_OM_TTM) ? IFM_10_T : IFM_100_TX;
        if (sc->opmode & TLP_OM_FD) mii->active_media |= IFM_FDX;
        return;
    }
    if (((siastat & TLP_SIA_ANS_MASK) >> TLP_SIA_ANS_SHIFT) != TLP_SIA_ANS_DONE) {
        mii->active_media |= IFM_NONE;
        return;
    }
    if (link) mii->media_status |= IFM_ACTIVE;
    if (siastat & TLP_SIA_LPN) {
        const uint32_t lp = siastat >> TLP_SIA_LPC_SHIFT;
        const int cap = sc->sia_cap;
        if ((lp & kLp100T4) && (cap & kCap100T4))
            mii->active_media |= IFM_100_T4;
        else if ((lp & kLp100TXFDX) && (cap & kCap100TXFDX))
            mii->active_media |= IFM_100_TX | IFM_FDX;
        else if ((lp & kLp100TX) && (cap & kCap100TX))
            mii->active_media |= IFM_100_TX;
        else if ((lp & kLp10TFDX) && (cap & kCap10TFDX))
            mii->active_media |= IFM_10_T | IFM_FDX;
        else if ((lp & kLp10T) && (cap & kCap10T))
            mii->active_media |= IFM_10_T;
        else
            mii->active_media |= IFM_NONE;
    } else {
        // A partner that cannot negotiate: parallel detection.
        if ((siastat & TLP_SIA_LS100) == 0)
            mii->active_media |= IFM_100_TX;
        else if ((siastat & TLP_SIA_LS10) == 0)
            mii->active_media |= IFM_10_T;
        else
            mii->active_media |= IFM_NONE;
    }
}

}  // namespace

// ---- 2114x NWay.

int tlp_2114x_nway_service(struct tlp_ctrl_state* sc, int cmd) {
    struct ifnet* ifp = ifnet_of(sc);
    if ((ifp->if_flags & IFF_UP) == 0) return 0;
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;

    switch (cmd) {
        case TLP_NWAY_CMD_TICK:
            if (current_is_auto(sc) && (sc->flags & tlpf::link_up) == 0 && ++sc->nway_ticks >= kNwayRestartTicks)
                nway_restart(sc);
            break;
        case TLP_NWAY_CMD_MEDIA_CHANGE:
            if (!current_is_auto(sc)) {
                kern::printf("tlp_2114x_nway_service: oops!\n");
                return EINVAL;
            }
            nway_restart(sc);
            break;
        default:
            break;
    }

    nway_status(sc);

    if (current_is_auto(sc) && ife->ifm_data != sc->mii.active_media) {
        sc->statchg(ifp);
        ife->ifm_data = sc->mii.active_media;
    }
    return 0;
}

void tlp_2114x_nway_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    (void)tlp_2114x_nway_service(sc, TLP_NWAY_CMD_POLL);
    ifmr->ifm_status = sc->mii.media_status;
    ifmr->ifm_active = sc->mii.active_media;
}

int tlp_2114x_nway_set(struct tlp_ctrl_state* sc) { return tlp_2114x_nway_service(sc, TLP_NWAY_CMD_MEDIA_CHANGE); }

void tlp_2114x_nway_statchg(struct ifnet* ifp) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(ifp->if_softc);
    struct ifmedia* ifm = &sc->mii.media;
    const int active = sc->mii.active_media;
    if (IFM_SUBTYPE(active) == IFM_NONE) return;

    struct ifmedia_entry* ife = ifmedia_match(ifm, active, ifm->ifm_mask);
    if (ife == nullptr || ife->ifm_aux == nullptr) {
        // A result the board offers no medium for (a partner that cannot
        // negotiate, say): the SIA keeps what it runs.
        kern::printf("tlp_2114x_nway_statchg: no match for media 0x%x/0x%x\n", static_cast<unsigned>(active),
               ~static_cast<unsigned>(ifm->ifm_mask));
        return;
    }
    (void)tlp_sia_media(sc, static_cast<struct tlp_media_info*>(ife->ifm_aux));
}

void tlp_2114x_nway_tick(void* arg) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(arg);
    if (!device_is_active(sc->dev)) return;
    {
        splnet_scope s;
        (void)tlp_2114x_nway_service(sc, TLP_NWAY_CMD_TICK);
        const bool active = (sc->mii.media_status & IFM_ACTIVE) != 0;
        if (sc->flags & tlpf::link_up) {
            if (!active) sc->flags &= ~tlpf::link_up;
        } else if (active && IFM_SUBTYPE(sc->mii.active_media) != IFM_NONE) {
            sc->flags |= tlpf::link_up;
            tlp_start(ifnet_of(sc));
        }
        // No PHY driver watches this link: the interface layer hears of
        // it from here.
        if_link_state_change(ifnet_of(sc), (sc->flags & tlpf::link_up) ? LINK_STATE_UP : LINK_STATE_DOWN);
    }
    callout_reset(&sc->tick_callout, (sc->flags & tlpf::link_up) ? hz : hz / 8, tlp_2114x_nway_tick, sc);
}

// ---- MII over CSR9.

uint32_t tlp_sio_mii_bitbang_read(device_t self) { return TULIP_READ(state_of(self), TLP_CSR_ROMMII); }

void tlp_sio_mii_bitbang_write(device_t self, uint32_t val) { TULIP_WRITE(state_of(self), TLP_CSR_ROMMII, val); }

const struct mii_bitbang_table tlp_sio_mii_bitbang_ops = {
    tlp_sio_mii_bitbang_read,
    tlp_sio_mii_bitbang_write,
    TLP_MII_MDO,  // data out
    TLP_MII_MDI,  // data in
    TLP_MII_MDC,  // clock
    0,            // host to PHY
    TLP_MII_MII,  // PHY to host
};

int tlp_bitbang_mii_readreg(device_t self, int phy, int reg) {
    return mii_bitbang_readreg(self, state_of(self)->bitbang_ops, phy, reg);
}

void tlp_bitbang_mii_writereg(device_t self, int phy, int reg, int val) {
    mii_bitbang_writereg(self, state_of(self)->bitbang_ops, phy, reg, val);
}

void tlp_sio_mii_tmsw_init(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = ifnet_of(sc);
    if (sc->preinit == tlp_2114x_preinit) sc->preinit = tlp_2114x_mii_preinit;

    sc->mii.ifp = ifp;
    sc->mii.read_register = tlp_bitbang_mii_readreg;
    sc->mii.write_register = tlp_bitbang_mii_writereg;
    sc->mii.status_changed = sc->statchg;
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
    mii_attach(sc->dev, &sc->mii, 0xffffffff, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    if (sc->mii.phys.lh_first == nullptr) {
        ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
    } else {
        sc->flags |= tlpf::has_mii;
        sc->tick = tlp_mii_tick;
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
    }
}

void tlp_mii_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    mii_pollstat(&sc->mii);
    ifmr->ifm_status = sc->mii.media_status;
    ifmr->ifm_active = sc->mii.active_media;
}

int tlp_mii_setmedia(struct tlp_ctrl_state* sc) {
    if ((ifnet_of(sc)->if_flags & IFF_UP) == 0) return 0;
    if (sc->chip == TULIP_CHIP_21142 || sc->chip == TULIP_CHIP_21143) TULIP_WRITE(sc, TLP_CSR_SIATXRX, 0);
    const int rc = mii_mediachg(&sc->mii);
    return rc == ENXIO ? 0 : rc;
}

void tlp_mii_tick(void* arg) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(arg);
    if (!device_is_active(sc->dev)) return;
    {
        splnet_scope s;
        mii_tick(&sc->mii);
    }
    callout_reset(&sc->tick_callout, hz, tlp_mii_tick, sc);
}

void tlp_mii_statchg(struct ifnet* ifp) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(ifp->if_softc);
    tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);
    sc->opmode &= ~(TLP_OM_TTM | TLP_OM_HBD | TLP_OM_FD);
    if (IFM_SUBTYPE(sc->mii.active_media) == IFM_10_T)
        sc->opmode |= TLP_OM_TTM;
    else
        sc->opmode |= TLP_OM_HBD;
    if (sc->mii.active_media & IFM_FDX) sc->opmode |= TLP_OM_HBD | TLP_OM_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}
