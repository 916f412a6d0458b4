// Tulip media for the clone chips: the Lite-On PNIC's NWay engine and MII
// port, the Macronix/Lite-On PMAC family, the MII-only clones with their
// PHY access and MAC reprogramming, and the ADMtek built-in PHY.
#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "dev/ic/tulip_romvar.h"
#include "dev/ic/tulipvar.h"
#include "dev/mii/miivar.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

#include <machine/intr.h>

// Each row holds the init, get and set hooks of one media type. Init may swap the row itself:
// tlp_pmac_tmsw_init starts from tlp_pmac_mediasw and moves the device to tlp_pmac_mii_mediasw
// once a PHY has attached.
const struct tlp_mediasw tlp_pnic_mediasw = {tlp_pnic_tmsw_init, tlp_pnic_tmsw_get, tlp_pnic_tmsw_set};
const struct tlp_mediasw tlp_pmac_mediasw = {tlp_pmac_tmsw_init, tlp_2114x_isv_tmsw_get, tlp_2114x_isv_tmsw_set};
const struct tlp_mediasw tlp_pmac_mii_mediasw = {tlp_pmac_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
const struct tlp_mediasw tlp_al981_mediasw = {tlp_al981_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
const struct tlp_mediasw tlp_an985_mediasw = {tlp_an985_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};
const struct tlp_mediasw tlp_dm9102_mediasw = {tlp_dm9102_tmsw_init, tlp_dm9102_tmsw_getmedia,
                                               tlp_dm9102_tmsw_setmedia};
const struct tlp_mediasw tlp_asix_mediasw = {tlp_asix_tmsw_init, tlp_asix_tmsw_getmedia, tlp_asix_tmsw_setmedia};
const struct tlp_mediasw tlp_rs7112_mediasw = {tlp_rs7112_tmsw_init, tlp_mii_getmedia, tlp_mii_setmedia};

// The built-in PHY's registers 0-10 of the ADMtek chips.
const bus_size_t tlp_al981_phy_regmap[TLP_ADM_NPHYREGS] = {
    0xb4, 0xb8, 0xbc, 0xc0, 0xc4, 0xc8, 0xcc, 0xd0, 0xd4, 0xd8, 0xdc,
};

namespace {

// CSR20, the PNIC's MII port.
constexpr uint32_t PNIC_MII_BUSY = 0x80000000u;
constexpr uint32_t PNIC_MII_WRITE = 0x50000000u;
constexpr uint32_t PNIC_MII_READ = 0x60000000u;
constexpr uint32_t PNIC_MII_MBO = 0x00020000u;
// The PHY address goes in from bit 23 and the register number from bit 18. The low 16 bits carry
// the data in both directions.
constexpr int PNIC_MII_PHYSHIFT = 23;
constexpr int PNIC_MII_REGSHIFT = 18;

// CSR23, the PNIC's NWay register.
constexpr uint32_t PNIC_NWAY_RS = 0x00000001u;     // reset
constexpr uint32_t PNIC_NWAY_FD = 0x00000100u;     // full duplex
constexpr uint32_t PNIC_NWAY_100 = 0x00000800u;    // 100 Mb/s
constexpr uint32_t PNIC_NWAY_NW = 0x00001000u;     // negotiation enabled
constexpr uint32_t PNIC_NWAY_CAP = 0x02000000u;    // cleared on completion
constexpr uint32_t PNIC_NWAY_LPAR10HD = 0x08000000u;
constexpr uint32_t PNIC_NWAY_LPAR10FD = 0x10000000u;
constexpr uint32_t PNIC_NWAY_LPAR100FD = 0x20000000u;
constexpr uint32_t PNIC_NWAY_LPAR100HD = 0x40000000u;
// Covers bits 27 to 31, so bit 31 counts as a negotiation result along with the four named
// abilities.
constexpr uint32_t PNIC_NWAY_LPAR_MASK = 0xf8000000u;

// Counted in calls of tlp_pnic_nway_tick, which runs once a second, so an automatic medium without
// link is restarted after about five seconds.
constexpr int PNIC_TICKS_PER_RENEG = 5;
// Polls are one millisecond apart, which bounds the wait in tlp_pnic_nway_auto at about half a
// second.
constexpr int PNIC_ACOMP_POLLS = 500;

struct tlp_ctrl_state* dev_state(device_t self) { return static_cast<struct tlp_ctrl_state*>(device_private(self)); }
struct tlp_ctrl_state* ifp_state(struct ifnet* ifp) { return static_cast<struct tlp_ctrl_state*>(ifp->if_softc); }

// Common first step of the init hooks here. It must run before mii_attach, which probes through
// these register functions and adds to this media list. status_changed takes the value sc->statchg
// has now; a later assignment to sc->statchg does not reach the MII layer.
void bus_state_init(struct tlp_ctrl_state* sc, mii_readreg_t rd, mii_writereg_t wr) {
    sc->mii.ifp = &sc->ec.ec_if;
    sc->mii.read_register = rd;
    sc->mii.write_register = wr;
    sc->mii.status_changed = sc->statchg;
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
}

bool have_phys(const struct tlp_ctrl_state* sc) { return sc->mii.phys.lh_first != nullptr; }

// Call only after a PHY has attached, since the automatic entry selected here comes from the PHY's
// own media. The has_mii flag is what later sends the PNIC get and set hooks to the MII code and
// not to the NWay engine.
void use_phys(struct tlp_ctrl_state* sc) {
    sc->flags |= tlpf::has_mii;
    sc->tick = tlp_mii_tick;
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
}

// The MII-only clones: PHYs at phyloc, after an optional opmode.
void mii_only_init(struct tlp_ctrl_state* sc, mii_readreg_t rd, mii_writereg_t wr, int phyloc, uint32_t opmode) {
    bus_state_init(sc, rd, wr);
    // Written ahead of mii_attach, so that the chip is already in this mode when the PHY probe
    // starts. Zero means the chip needs no such write.
    if (opmode != 0) TULIP_WRITE(sc, TLP_CSR_OPMODE, opmode);
    mii_attach(sc->dev, &sc->mii, -1, phyloc, MII_OFFSET_ANY, 0);
    // With no PHY the list would be empty and nothing could be selected, so a single "none" entry
    // is added and made current. has_mii and the tick hook are then left alone.
    if (!have_phys(sc)) {
        ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
        return;
    }
    use_phys(sc);
}

// Polls up to 1000 times, 10 microseconds apart, so a stuck port costs about 10 ms. After a
// timeout *val still has the busy bit set and holds no result, so callers must test *done first.
void pnic_mii_wait(struct tlp_ctrl_state* sc, uint32_t* val, bool* done) {
    for (int i = 0; i < 1000; i++) {
        delay(10);
        *val = TULIP_READ(sc, TLP_CSR_PNIC_MII);
        if ((*val & PNIC_MII_BUSY) == 0) {
            *done = true;
            return;
        }
    }
    *done = false;
}

// Ties an ifmedia word to the NWay register value that selects it. tlp_pnic_tmsw_init stores nway
// as the entry's ifm_data, and the media code later writes that back to the register unchanged.
struct pnic_medium {
    int word;
    uint32_t nway;
    const char* name;
};
// The fixed media leave PNIC_NWAY_NW clear and state speed and duplex directly: 0x8940 contains
// 0x800 for 100 Mb/s and 0x100 for full duplex. Only the automatic value, 0x201f040, has the
// 0x1000 negotiation bit.
constexpr pnic_medium pnic_media[] = {
    {IFM_ETHER | IFM_10_T, 0x2040, "10baseT"},
    {IFM_ETHER | IFM_10_T | IFM_FDX, 0x4140, "10baseT-FDX"},
    {IFM_ETHER | IFM_100_TX, 0x10840, "100baseTX"},
    {IFM_ETHER | IFM_100_TX | IFM_FDX, 0x8940, "100baseTX-FDX"},
    {IFM_ETHER | IFM_AUTO, 0x201f040, "auto"},
};

// The link as the NWay register shows it.  A negotiation that has a
// result has link; without negotiation the chip drives the medium it
// was given and has no indicator, so that medium counts as running.
void pnic_link_from_nway(struct tlp_ctrl_state* sc, uint32_t nway) {
    // link_up is what the tick command of tlp_pnic_nway_service tests before it restarts a
    // negotiation, so it has to be refreshed at every reading of the register.
    sc->flags |= tlpf::link_valid;
    bool up = (nway & PNIC_NWAY_NW) ? (nway & PNIC_NWAY_LPAR_MASK) != 0 : true;
    if (up)
        sc->flags |= tlpf::link_up;
    else
        sc->flags &= ~tlpf::link_up;
}

}  // namespace

// ---- PNIC MII port.

int tlp_pnic_mii_readreg(device_t self, int phy, int reg) {
    struct tlp_ctrl_state* sc = dev_state(self);
    // For PHY 1, register 2 the command is 0x60000000 | 0x20000 | 0x800000 | 0x80000 = 0x608a0000.
    TULIP_WRITE(sc, TLP_CSR_PNIC_MII,
                PNIC_MII_READ | PNIC_MII_MBO | static_cast<uint32_t>(phy) << PNIC_MII_PHYSHIFT |
                    static_cast<uint32_t>(reg) << PNIC_MII_REGSHIFT);
    uint32_t val;
    bool done;
    pnic_mii_wait(sc, &val, &done);
    if (!done) {
        kern::printf("%s: MII read timed out\n", device_xname(sc->dev));
        return 0;
    }
    val &= 0xffff;
    // All ones is what an undriven management bus reads as, so it is reported as 0, the same value
    // a timeout gives. A register that really holds 0xffff therefore also reads as 0.
    return val == 0xffff ? 0 : static_cast<int>(val);
}

// The value is cut to 16 bits so that it cannot spill into the register and PHY fields above it. A
// timeout is only printed; the caller gets no sign of it.
void tlp_pnic_mii_writereg(device_t self, int phy, int reg, int val) {
    struct tlp_ctrl_state* sc = dev_state(self);
    TULIP_WRITE(sc, TLP_CSR_PNIC_MII,
                PNIC_MII_WRITE | PNIC_MII_MBO | static_cast<uint32_t>(phy) << PNIC_MII_PHYSHIFT |
                    static_cast<uint32_t>(reg) << PNIC_MII_REGSHIFT | (static_cast<uint32_t>(val) & 0xffff));
    uint32_t v;
    bool done;
    pnic_mii_wait(sc, &v, &done);
    if (!done) kern::printf("%s: MII write timed out\n", device_xname(sc->dev));
}

// ---- PNIC media.

void tlp_pnic_tmsw_init(struct tlp_ctrl_state* sc) {
    bus_state_init(sc, tlp_pnic_mii_readreg, tlp_pnic_mii_writereg);
    mii_attach(sc->dev, &sc->mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    // An external PHY takes precedence. The NWay engine is reset and its media are offered only
    // when the probe finds none.
    if (have_phys(sc)) {
        use_phys(sc);
        return;
    }
    aprint_normal_dev(sc->dev, "%s", "");
    tlp_pnic_nway_reset(sc);
    const char* sep = "";
    for (const pnic_medium& m : pnic_media) {
        ifmedia_add(&sc->mii.media, m.word, static_cast<int>(m.nway), nullptr);
        aprint_normal("%s%s", sep, m.name);
        sep = ", ";
    }
    aprint_normal("\n");
    // These replace the hooks only on the path without a PHY. tlp_pnic_nway_service calls
    // sc->statchg directly, so it does not matter that the MII layer keeps the earlier pointer.
    sc->statchg = tlp_pnic_nway_statchg;
    sc->tick = tlp_pnic_nway_tick;
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
}

void tlp_pnic_tmsw_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    if (sc->flags & tlpf::has_mii) {
        mii_pollstat(&sc->mii);
    } else {
        // Cleared first because the service routine returns early when the interface is down or no
        // medium is selected. The request then reports no medium and no valid status, not
        // leftovers from an earlier poll.
        sc->mii.media_status = 0;
        sc->mii.active_media = IFM_ETHER | IFM_NONE;
        tlp_pnic_nway_service(sc, TLP_NWAY_CMD_POLL);
    }
    ifmr->ifm_status = sc->mii.media_status;
    ifmr->ifm_active = sc->mii.active_media;
}

int tlp_pnic_tmsw_set(struct tlp_ctrl_state* sc) {
    if (sc->flags & tlpf::has_mii) {
        TULIP_WRITE(sc, TLP_CSR_SIAGEN, 1);
        return tlp_mii_setmedia(sc);
    }
    // With the interface down the chip is left alone and the call succeeds; the choice remains in
    // the media list as the current entry.
    if (!tlp_ifp_up(sc)) return 0;
    sc->mii.media_status = 0;
    sc->mii.active_media = IFM_ETHER | IFM_NONE;
    return tlp_pnic_nway_service(sc, TLP_NWAY_CMD_MEDIA_CHANGE);
}

void tlp_pnic_nway_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, PNIC_NWAY_RS);
    delay(100);
    TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, 0);
}

// Starts a negotiation unless one is already being timed. With waitfor set it polls, and returns 0
// on a result or EIO when the polls run out. Without it, the callout finishes the work and
// TLP_NWAY_RUNNING is returned at once.
int tlp_pnic_nway_auto(struct tlp_ctrl_state* sc, int waitfor) {
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    // While the timer is armed the register is not rewritten, so a negotiation in progress is not
    // started over.
    if ((sc->flags & tlpf::nway_timer_armed) == 0 && ife != nullptr)
        TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, static_cast<uint32_t>(ife->ifm_data));
    if (waitfor) {
        for (int i = 0; i < PNIC_ACOMP_POLLS; i++) {
            if (TULIP_READ(sc, TLP_CSR_PNIC_NWAY) & PNIC_NWAY_LPAR_MASK) {
                tlp_pnic_nway_acomp(sc);
                return 0;
            }
            delay(1000);
        }
        return EIO;
    }
    if ((sc->flags & tlpf::nway_timer_armed) == 0) {
        sc->flags |= tlpf::nway_timer_armed;
        // The flag set above keeps a second call from pushing this half-second deadline back;
        // tlp_pnic_nway_auto_timeout clears it.
        callout_reset(&sc->nway_callout, hz / 2, tlp_pnic_nway_auto_timeout, sc);
    }
    return TLP_NWAY_RUNNING;
}

// Turns the partner's abilities into the speed and duplex the chip is to use. For example,
// 0x2201f040 shows 100 Mb/s full duplex: clearing PNIC_NWAY_CAP and adding 0x800 and 0x100 writes
// back 0x2001f940. The ability bits are kept, because the service routine reads them again for the
// active medium.
void tlp_pnic_nway_acomp(struct tlp_ctrl_state* sc) {
    uint32_t reg = TULIP_READ(sc, TLP_CSR_PNIC_NWAY);
    uint32_t v = reg & ~(PNIC_NWAY_CAP | PNIC_NWAY_100 | PNIC_NWAY_FD);
    if (reg & (PNIC_NWAY_LPAR100FD | PNIC_NWAY_LPAR100HD)) v |= PNIC_NWAY_100;
    if (reg & (PNIC_NWAY_LPAR10FD | PNIC_NWAY_LPAR100FD)) v |= PNIC_NWAY_FD;
    TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, v);
}

// Runs from the callout, so it raises to splnet itself. The result has to be written by
// tlp_pnic_nway_acomp before the poll, which then reads the updated register and publishes link
// and medium.
void tlp_pnic_nway_auto_timeout(void* arg) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(arg);
    int s = splnet();
    sc->flags &= ~tlpf::nway_timer_armed;
    (void)TULIP_READ(sc, TLP_CSR_PNIC_NWAY);
    tlp_pnic_nway_acomp(sc);
    tlp_pnic_nway_service(sc, TLP_NWAY_CMD_POLL);
    splx(s);
}

// Every command ends in the same reading of the NWay register, from which link, status and active
// medium are derived. The exceptions are a down interface, no current entry, a negotiation just
// started by a tick, and a refused medium. The poll command does nothing but that reading.
int tlp_pnic_nway_service(struct tlp_ctrl_state* sc, int cmd) {
    struct ifnet* ifp = &sc->ec.ec_if;
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    if ((ifp->if_flags & IFF_UP) == 0 || ife == nullptr) return 0;

    switch (cmd) {
    case TLP_NWAY_CMD_TICK:
        // Fixed media are not renegotiated, and neither is an automatic one that has link. The
        // tick count stands still meanwhile.
        if (IFM_SUBTYPE(ife->ifm_media) != IFM_AUTO || (sc->flags & tlpf::link_up)) break;
        if (++sc->nway_ticks != PNIC_TICKS_PER_RENEG) break;
        sc->nway_ticks = 0;
        tlp_pnic_nway_reset(sc);
        // The register was just reset and holds no result yet, so the previous status stays in
        // place until the callout polls half a second later.
        if (tlp_pnic_nway_auto(sc, 0) == TLP_NWAY_RUNNING) return 0;
        break;
    case TLP_NWAY_CMD_MEDIA_CHANGE:
        if (IFM_SUBTYPE(ife->ifm_media) == IFM_AUTO) {
            // A negotiation still running after the polls goes on; its
            // result shows in later polls.
            (void)tlp_pnic_nway_auto(sc, 1);
        } else if (IFM_SUBTYPE(ife->ifm_media) == IFM_100_T4) {
            return EINVAL;
        } else {
            // Forced media need no waiting, as the stored value sets speed and duplex directly.
            TULIP_WRITE(sc, TLP_CSR_PNIC_NWAY, static_cast<uint32_t>(ife->ifm_data));
        }
        break;
    default:
        break;
    }

    uint32_t nway = TULIP_READ(sc, TLP_CSR_PNIC_NWAY);
    pnic_link_from_nway(sc, nway);
    sc->mii.media_status = IFM_AVALID | ((sc->flags & tlpf::link_up) ? IFM_ACTIVE : 0);
    int active = IFM_ETHER;
    if (nway & PNIC_NWAY_NW) {
        // Abilities are tested from best to worst, so a partner that shows both 100 Mb/s half and
        // 10 Mb/s full duplex is reported as 100baseTX half duplex.
        if (nway & PNIC_NWAY_LPAR100FD)
            active |= IFM_100_TX | IFM_FDX;
        else if (nway & PNIC_NWAY_LPAR100HD)
            active |= IFM_100_TX;
        else if (nway & PNIC_NWAY_LPAR10FD)
            active |= IFM_10_T | IFM_FDX;
        else if (nway & PNIC_NWAY_LPAR10HD)
            active |= IFM_10_T;
        else
            active |= IFM_NONE;
    } else {
        // Without negotiation the ability bits mean nothing here, and the forced speed and duplex
        // bits are used. 0x4140 has 0x100 but not 0x800, which gives 10baseT full duplex.
        active |= (nway & PNIC_NWAY_100) ? IFM_100_TX : IFM_10_T;
        if (nway & PNIC_NWAY_FD) active |= IFM_FDX;
    }
    sc->mii.active_media = active;

    // The status change stops the transmitter and receiver, so it is skipped while the remembered
    // entry still matches the active medium. An explicit media change forces it. active_media must
    // be stored before this point, because the handler takes speed and duplex from it.
    if (sc->nway_active == nullptr || sc->nway_active->ifm_media != active || cmd == TLP_NWAY_CMD_MEDIA_CHANGE) {
        if (sc->statchg != nullptr) sc->statchg(ifp);
        sc->nway_active = ifmedia_match(&sc->mii.media, active, sc->mii.media.ifm_mask);
    }
    return 0;
}

void tlp_pnic_nway_tick(void* arg) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(arg);
    // Returning before callout_reset ends the chain of ticks for a device that is no longer
    // active.
    if (!device_is_active(sc->dev)) return;
    int s = splnet();
    tlp_pnic_nway_service(sc, TLP_NWAY_CMD_TICK);
    splx(s);
    callout_reset(&sc->tick_callout, hz, tlp_pnic_nway_tick, sc);
}

void tlp_pnic_nway_statchg(struct ifnet* ifp) {
    struct tlp_ctrl_state* sc = ifp_state(ifp);
    // Transmit and receive are idled before the port bits change; the final write of sc->opmode
    // puts the new mode and the saved remaining bits into the chip together.
    tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);
    // All medium-dependent bits are dropped first, so nothing of the previous medium survives.
    // 10baseT full duplex then ends with TTM, HBD and FD, and 100baseTX half duplex with PS, HBD,
    // PCS and SCR.
    sc->opmode &= ~(TLP_OM_TTM | TLP_OM_PCS | TLP_OM_SCR | TLP_OM_PS | TLP_OM_HBD | TLP_OM_FD);
    // IFM_SUBTYPE ignores the duplex option, so both 10baseT forms come here. An active medium of
    // "none" takes the 100 Mb/s branch.
    if (IFM_SUBTYPE(sc->mii.active_media) == IFM_10_T) {
        sc->opmode |= TLP_OM_TTM;
        TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0x32);
    } else {
        sc->opmode |= TLP_OM_PS | TLP_OM_HBD | TLP_OM_PCS | TLP_OM_SCR;
        TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0x33);
    }
    if (sc->mii.active_media & IFM_FDX) sc->opmode |= TLP_OM_HBD | TLP_OM_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

// ---- Macronix and Lite-On PMAC.

void tlp_pmac_tmsw_init(struct tlp_ctrl_state* sc) {
    bus_state_init(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg);

    // Only these two chips are probed for a PHY. If one attaches, the device becomes a plain MII
    // one and returns before the reset hook below is installed.
    if (sc->chip == TULIP_CHIP_MX98713 || sc->chip == TULIP_CHIP_MX98713A) {
        mii_attach(sc->dev, &sc->mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
        if (have_phys(sc)) {
            sc->preinit = tlp_2114x_mii_preinit;
            sc->mediasw = &tlp_pmac_mii_mediasw;
            use_phys(sc);
            return;
        }
    }

    // The MX98713 without a PHY gets GPIO-driven media and starts on 10baseT. An MX98713A without
    // a PHY falls to the other branch with the remaining chips, which have SIA and SYM media plus
    // negotiation.
    if (sc->chip == TULIP_CHIP_MX98713) {
        static constexpr uint8_t codes[] = {TLP_ROM_MB_MEDIA_TP, TLP_ROM_MB_MEDIA_TP_FDX, TLP_ROM_MB_MEDIA_100TX,
                                            TLP_ROM_MB_MEDIA_100TX_FDX};
        tlp_add_srom_media(sc, TLP_ROM_MB_21140_GPR, tlp_21140_gpio_get, tlp_21140_gpio_set, codes, 4);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_10_T);
    } else {
        static constexpr uint8_t sia[] = {TLP_ROM_MB_MEDIA_TP, TLP_ROM_MB_MEDIA_TP_FDX};
        static constexpr uint8_t sym[] = {TLP_ROM_MB_MEDIA_100TX, TLP_ROM_MB_MEDIA_100TX_FDX};
        tlp_add_srom_media(sc, TLP_ROM_MB_21142_SIA, tlp_sia_get, tlp_sia_set, sia, 2);
        tlp_add_srom_media(sc, TLP_ROM_MB_21143_SYM, tlp_sia_get, tlp_sia_set, sym, 2);
        tlp_add_nway_medium(sc);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
        sc->statchg = tlp_2114x_nway_statchg;
        sc->tick = tlp_2114x_nway_tick;
    }
    tlp_print_media(sc->dev, &sc->mii.media);
    tlp_sia_fixup(sc->chip, &sc->mii.media);
    tlp_pmac_reset(sc);
    // The reset is run once now and kept as the hook, so that later resets can repeat the register
    // setup.
    sc->reset = tlp_pmac_reset;
}

void tlp_pmac_reset(struct tlp_ctrl_state* sc) {
    // The configuration bytes sit near the end of a 128-byte ROM.
    if (tlp_srom_len(sc) < TLP_ROM_MIN_SIZE) return;
    switch (sc->chip) {
    case TULIP_CHIP_82C115:
    case TULIP_CHIP_MX98715:
    case TULIP_CHIP_MX98715A:
    case TULIP_CHIP_MX98725:
        // The ROM byte becomes the top byte of the register: 0x12 is written as 0x12000000.
        TULIP_WRITE(sc, TLP_CSR_ROMMII, static_cast<uint32_t>(sc->srom[0x77]) << 24);
        break;
    case TULIP_CHIP_MX98715AEC_X: {
        uint32_t b = sc->srom[0x76];
        // Here the two halves of the byte swap places in the top byte. For 0x12, the shift by 28
        // leaves 0x20000000, the upper digit having fallen off the 32-bit value, and the second
        // term adds 0x01000000, giving 0x21000000.
        TULIP_WRITE(sc, TLP_CSR_ROMMII, (b << 28) | ((b & 0xf0) << 20));
        break;
    }
    default:
        break;
    }
}

// ---- MII-only clones.

void tlp_al981_tmsw_init(struct tlp_ctrl_state* sc) {
    // Any address may be probed, because tlp_al981_mii_readreg returns 0 for every PHY but 0 and
    // only that one can be found.
    mii_only_init(sc, tlp_al981_mii_readreg, tlp_al981_mii_writereg, MII_PHY_ANY, 0);
}

// The AN983/AN985 answer at every address with the one built-in PHY.
void tlp_an985_tmsw_init(struct tlp_ctrl_state* sc) {
    mii_only_init(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg, 1, 0);
}

void tlp_dm9102_tmsw_init(struct tlp_ctrl_state* sc) {
    // The two values differ in a single bit, 0x40000, which is set only for the DM9102 itself.
    uint32_t opmode = sc->chip == TULIP_CHIP_DM9102 ? 0x20c0000u : 0x2080000u;
    mii_only_init(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg, MII_PHY_ANY, opmode);
}

void tlp_dm9102_tmsw_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) { tlp_mii_getmedia(sc, ifmr); }
int tlp_dm9102_tmsw_setmedia(struct tlp_ctrl_state* sc) { return tlp_mii_setmedia(sc); }

void tlp_asix_tmsw_init(struct tlp_ctrl_state* sc) {
    mii_only_init(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg, MII_PHY_ANY, 0xc0000u);
}

void tlp_asix_tmsw_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) { tlp_mii_getmedia(sc, ifmr); }
int tlp_asix_tmsw_setmedia(struct tlp_ctrl_state* sc) { return tlp_mii_setmedia(sc); }

void tlp_rs7112_tmsw_init(struct tlp_ctrl_state* sc) {
    // Swapped only when the generic 2114x hook is installed, so any other preinit hook is
    // preserved. The swap does not depend on whether a PHY is found afterwards.
    if (sc->preinit == tlp_2114x_preinit) sc->preinit = tlp_2114x_mii_preinit;
    mii_only_init(sc, tlp_bitbang_mii_readreg, tlp_bitbang_mii_writereg, 1, 0);
}

// ---- ADMtek built-in PHY.

int tlp_al981_mii_readreg(device_t self, int phy, int reg) {
    struct tlp_ctrl_state* sc = dev_state(self);
    // The range test keeps reg inside the map of eleven offsets. Within it, register 4 is read at
    // 0xc4; anything outside reads as 0.
    if (phy != 0 || reg < 0 || reg >= TLP_ADM_NPHYREGS) return 0;
    return static_cast<int>(TULIP_READ_OFF(sc, tlp_al981_phy_regmap[reg]) & 0xffff);
}

void tlp_al981_mii_writereg(device_t self, int phy, int reg, int val) {
    struct tlp_ctrl_state* sc = dev_state(self);
    // Writes to another PHY or beyond register 10 are dropped silently, matching the zero that
    // reads give there.
    if (phy != 0 || reg < 0 || reg >= TLP_ADM_NPHYREGS) return;
    TULIP_WRITE_OFF(sc, tlp_al981_phy_regmap[reg], static_cast<uint32_t>(val));
}

// ---- Status changes of the clones.

void tlp_winb_mii_statchg(struct ifnet* ifp) {
    struct tlp_ctrl_state* sc = ifp_state(ifp);
    tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);
    // Clearing both bits first makes 10 Mb/s half duplex the default; the active medium then adds
    // speed and duplex separately.
    sc->opmode &= ~(TLP_OM_WINB_100 | TLP_OM_FD);
    if (IFM_SUBTYPE(sc->mii.active_media) == IFM_100_TX) sc->opmode |= TLP_OM_WINB_100;
    if (sc->mii.active_media & IFM_FDX) sc->opmode |= TLP_OM_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

// Unlike the other status handlers here, this one changes the mode without idling transmit and
// receive first.
void tlp_dm9102_mii_statchg(struct ifnet* ifp) {
    struct tlp_ctrl_state* sc = ifp_state(ifp);
    sc->opmode &= ~(TLP_OM_TTM | TLP_OM_FD);
    // Everything but 100baseTX sets TTM, including an active medium of "none".
    if (IFM_SUBTYPE(sc->mii.active_media) != IFM_100_TX) sc->opmode |= TLP_OM_TTM;
    if (sc->mii.active_media & IFM_FDX) sc->opmode |= TLP_OM_FD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}
