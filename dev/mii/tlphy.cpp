// The ThunderLAN PHY, with the controller's optional AUI and BNC ports.

#include "dev/mii/tlphyvar.h"
#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/pmf.h"
#include "sys/proplib.h"
#include "sys/systm.h"

namespace {

// Drives a 10 Mb/s PHY whose controller may also have a BNC or AUI port. Attach takes the port
// flags from the parent device's properties, keeps them in the PHY state and registers the
// matching media. A media change then chooses between negotiation, the extra port and a fixed
// twisted-pair setting. Status reads the control register back and needs the stored flags to name
// the port in use. Commands other than a media change go to the shared service routine.
constexpr int MII_TLPHY_CTRL = 17;  // control: the AUI/BNC port in use
constexpr int CTRL_AUISEL = 0x2000;

const struct mii_phydesc tlphys[] = {
    {0x080028, 0x01, "ThunderLAN 10BASE-T media interface"},
    {0, 0, nullptr},
};

// The cast holds only while sc_mii is the first member of tlphy_state and the attachment allocates
// the whole larger structure, as tlphy_ca does.
inline struct tlphy_state* tsc_of(struct mii_phy_state* sc) { return reinterpret_cast<struct tlphy_state*>(sc); }

// After a negotiation: the PHY runs 10 Mb/s, full duplex only when both
// ends offered it.
void tlphy_acomp(struct mii_phy_state* sc) {
    const bool lpan = (PHY_READ(sc, MII_ANER) & ANER_LPAN) != 0;
    const int anar = PHY_READ(sc, MII_ANAR);
    const int anlpar = PHY_READ(sc, MII_ANLPAR);
    // Without ANER_LPAN the partner did not negotiate, so its ability bits are not trusted and the
    // link runs half duplex. Either value written also leaves autonegotiation switched off.
    PHY_WRITE(sc, MII_BMCR, (lpan && (anar & ANAR_10_FD) && (anlpar & ANLPAR_10_FD)) ? BMCR_FDX : 0);
}

int tlphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    if (cmd != MII_CMD_MEDIA_CHANGE) return ukphy_service(sc, mii, cmd);
    if (!mii_phy_selected(sc)) {
        PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO);
        return 0;
    }
    if (mii_ifp_up(mii)) {
        switch (IFM_SUBTYPE(mii->media.ifm_cur->ifm_media)) {
        case IFM_AUTO:
            // On EIO, writing 0 clears the autonegotiation, speed and duplex bits, which leaves 10
            // Mb/s half duplex.
            if (mii_phy_auto(sc, 1) == EIO)
                PHY_WRITE(sc, MII_BMCR, 0);
            else
                tlphy_acomp(sc);
            break;
        case IFM_10_2:
        case IFM_10_5:
            // Clearing BMCR also ends any isolation or negotiation before the port is switched;
            // the delay then gives the switch 100 ms.
            PHY_WRITE(sc, MII_BMCR, 0);
            PHY_WRITE(sc, MII_TLPHY_CTRL, CTRL_AUISEL);
            delay(100000);
            break;
        default:
            // AUISEL must be cleared here, or tlphy_status would go on reporting the AUI/BNC port
            // as active.
            PHY_WRITE(sc, MII_TLPHY_CTRL, 0);
            delay(100000);
            mii_phy_setmedia(sc);
            break;
        }
    }
    mii_phy_status(sc);
    mii_phy_update(sc, cmd);
    return 0;
}

void tlphy_status(struct mii_phy_state* sc) {
    struct mii_bus_state* mii = sc->bus;
    const uint32_t ports = tsc_of(sc)->port_flags;
    mii->media_status = IFM_AVALID;
    mii->active_media = IFM_ETHER;

    const int bmcr = PHY_READ(sc, MII_BMCR);
    // Isolation is tested first: an isolated PHY reports no valid status, even with the port
    // selected.
    if (bmcr & BMCR_ISO) {
        mii->active_media |= IFM_NONE;
        mii->media_status = 0;
        return;
    }
    // The AUI/BNC port has no link test: it counts as up.
    if (PHY_READ(sc, MII_TLPHY_CTRL) & CTRL_AUISEL) {
        // BNC is tested before AUI, the same order as in attach, so the medium reported is the one
        // registered.
        if (ports & TLPHY_PORT_BNC)
            mii->active_media |= IFM_10_2;
        else if (ports & TLPHY_PORT_AUI)
            mii->active_media |= IFM_10_5;
        else
            kern::printf("%s: AUI selected with no matching media !\n", device_xname(sc->dev));
        mii->media_status |= IFM_ACTIVE;
        return;
    }
    if (ukphy_bmsr2(sc) & BMSR_LINK) mii->media_status |= IFM_ACTIVE;
    if (bmcr & BMCR_LOOP) mii->active_media |= IFM_LOOP;
    mii->active_media |= IFM_10_T | ((bmcr & BMCR_FDX) ? IFM_FDX : IFM_HDX);
}

const struct mii_phy_ops tlphy_funcs = {tlphy_service, tlphy_status, mii_phy_reset};

int tlphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), tlphys) != nullptr ? 10 : 0;
}

void tlphyattach(device_t parent, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    struct mii_phy_state* sc = ukphy_attach_head(self, ma, mii_phy_match(ma, tlphys), &tlphy_funcs);
    struct tlphy_state* tsc = tsc_of(sc);
    mii_phy_reset(sc);

    uint32_t ports = 0;
    if (!prop_dictionary_get_uint32(device_properties(parent), TLPHY_PORTS_PROPERTY, &ports)) ports = 0;
    tsc->port_flags = ports;
    // With no capabilities the twisted-pair media are skipped below, while an extra port can still
    // be added.
    if (ports & TLPHY_PORT_NOMEDIA)
        sc->capabilities = 0;
    else
        sc->capabilities = PHY_READ(sc, MII_BMSR) & ma->capability_mask;

    aprint_normal_dev(self, "%s", "");
    const char* sep = "";
    // Flags 0x3 name both ports, but only 10base2 is added.
    if (ports & TLPHY_PORT_BNC) {
        ifmedia_add(&sc->bus->media, IFM_MAKEWORD(IFM_ETHER, IFM_10_2, 0, sc->inst), 0, nullptr);
        aprint_normal("10base2");
        sep = ", ";
    } else if (ports & TLPHY_PORT_AUI) {
        ifmedia_add(&sc->bus->media, IFM_MAKEWORD(IFM_ETHER, IFM_10_5, 0, sc->inst), 0, nullptr);
        aprint_normal("10base5");
        sep = ", ";
    }
    // A non-empty sep also records that a port was added. Flags 0x5 add 10base2 and zero the
    // capabilities, so the second branch runs.
    if (sc->capabilities & BMSR_MEDIAMASK) {
        aprint_normal("%s", sep);
        mii_phy_add_media(sc);
    } else if (*sep != '\0') {
        // The port alone: no media list registers the resume hook for it.
        if (!pmf_device_register1(self, nullptr, mii_phy_resume, nullptr)) {
            aprint_normal("\n");
            aprint_error_dev(self, "couldn't establish power handler\n");
        }
    } else {
        aprint_error("no media present");
    }
    aprint_normal("\n");
}

}  // namespace

struct cfattach tlphy_ca = {
    "tlphy", {nullptr, nullptr}, sizeof(struct tlphy_state), DEVF_PRIV_ALLOC,
    tlphymatch, tlphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
