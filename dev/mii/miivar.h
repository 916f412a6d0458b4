// The MII layer: the state a controller embeds for its management bus, the
// state at the head of every PHY driver's softc, the PHY operation table,
// the attach record of a PHY driver, and the routines controllers and PHY
// drivers call.
//
// No lock of its own: the controller serialises every entry point (network
// level, a driver lock or its task thread).  Register callbacks may sleep
// (USB adapters), so no PHY code holds a spin lock around them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/mii/mii.h"
#include "net/if.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/module.h"
#include "sys/systm.h"

struct ifnet;
struct ifmediareq;
struct pmf_qual;

// ---- Ethernet media words of the interface layer (type 0x20).
#ifndef IFM_10_T
#define IFM_10_T 3
#define IFM_10_2 4
#define IFM_10_5 5
#define IFM_100_TX 6
#define IFM_100_FX 7
#define IFM_100_T4 8
#define IFM_100_VG 9
#define IFM_100_T2 10
#define IFM_1000_SX 11
#define IFM_10_STP 12
#define IFM_10_FL 13
#define IFM_1000_LX 14
#define IFM_1000_CX 15
#define IFM_1000_T 16
#define IFM_HPNA_1 17
#define IFM_2500_SX 21
// Ethernet options.
#define IFM_ETH_MASTER 0x00000100  // 1000baseT master
#define IFM_ETH_RXPAUSE 0x00000200
#define IFM_ETH_TXPAUSE 0x00000400
// Global options.
#define IFM_FDX 0x00100000
#define IFM_HDX 0x00200000
#define IFM_FLOW 0x00400000
#define IFM_FLAG0 0x01000000
#define IFM_FLAG1 0x02000000
#define IFM_FLAG2 0x04000000
#define IFM_LOOP 0x08000000
#define IFM_GMASK 0x0ff00000
#define IFM_OMASK 0x0000ff00
#define IFM_ETH_FMASK (IFM_FLOW | IFM_ETH_RXPAUSE | IFM_ETH_TXPAUSE)
// A media word from type, subtype, options and instance.
#define IFM_MAKEWORD(type, subtype, options, instance) \
    ((type) | (subtype) | (options) | (static_cast<int>(static_cast<unsigned>(instance) << IFM_ISHIFT)))
#define IFM_OPTIONS(x) ((x) & (IFM_OMASK | IFM_GMASK))
#endif

struct mii_bus_state;
struct mii_phy_state;

// ---- Service commands.
#define MII_CMD_TICK 1          // once a second
#define MII_CMD_MEDIA_CHANGE 2  // program the newly selected media
#define MII_CMD_POLL_STATUS 3   // refresh the status words
#define MII_CMD_DOWN 4          // the interface goes down

// What mii_phy_tick and mii_phy_auto return when the caller must stop
// without reading status.
#define MII_JUSTRETURN (-2)

// ---- Flags of a PHY (0x2, 0x4 and 0x10 also on the bus, inherited).
#define MII_FLAG_LIST_READY 0x0001      // bus only: phys is initialised
#define MII_FLAG_NO_ISOLATE 0x0002      // never isolate; no "none" entry
#define MII_FLAG_NO_LOOPBACK 0x0004
#define MII_FLAG_AUTONEG_BUSY 0x0008    // negotiation with timeout running
#define MII_FLAG_AUTONEG_SLEEP 0x0010   // wait for negotiation by sleeping
#define MII_FLAG_HAS_FIBER 0x0020
#define MII_FLAG_HAS_GTCR 0x0040        // registers 9 and 10 present
#define MII_FLAG_1000X 0x0080           // advertisement in 1000BASE-X form
#define MII_FLAG_PAUSE 0x0100           // negotiate and report pause
#define MII_FLAG_HPNA 0x0200
#define MII_FLAG_FORCE_AUTONEG 0x0400   // renegotiate on every auto selection
// The bus flags a new PHY inherits.
#define MII_FLAG_INHERIT (MII_FLAG_NO_ISOLATE | MII_FLAG_NO_LOOPBACK | MII_FLAG_AUTONEG_SLEEP)

// ---- Media indexes of mii_media_table (the data word of a PHY's media
// ---- entries).
#define MII_MIDX_NONE 0
#define MII_MIDX_10T 1
#define MII_MIDX_10T_FDX 2
#define MII_MIDX_100T4 3
#define MII_MIDX_100TX 4
#define MII_MIDX_100TX_FDX 5
#define MII_MIDX_1000X 6
#define MII_MIDX_1000X_FDX 7
#define MII_MIDX_1000T 8
#define MII_MIDX_1000T_FDX 9
#define MII_NMEDIA 10
#define MII_MIDX_AUTO 10  // the auto entry; no row

// The register values that select one media by hand.
struct mii_media {
    uint16_t mm_bmcr;  // control (0)
    uint16_t mm_anar;  // advertisement (4)
    uint16_t mm_gtcr;  // 1000BASE-T control (9)
};
extern const struct mii_media mii_media_table[MII_NMEDIA];

// ---- Controller callbacks.
typedef int (*mii_readreg_t)(device_t dev, int phy, int reg);
typedef void (*mii_writereg_t)(device_t dev, int phy, int reg, int val);
typedef void (*mii_statchg_t)(struct ifnet* ifp);

// One per controller, embedded in its softc; the controller owns it.
// media comes first: the Ethernet record's ec_mii points here and the media
// requests take it as the struct ifmedia.
struct mii_bus_state {
    struct ifmedia media;  // the PHY drivers add their entries
    struct ifnet* ifp;     // set by the controller
    int flags;             // MII_FLAG_LIST_READY; inherited PHY flags
    struct {
        struct mii_phy_state* lh_first;
    } phys;                // most recently attached first
    int instance_count;    // PHYs attached so far: the next instance
    int media_status;      // IFM_AVALID, IFM_ACTIVE
    int active_media;      // what the link runs
    mii_readreg_t read_register;
    mii_writereg_t write_register;
    mii_statchg_t status_changed;  // active media or status changed
};
#define mii_data mii_bus_state

// One constant table per PHY driver (or per chip variant).
struct mii_phy_ops {
    // MII_CMD_*: 0 or an error number.
    int (*service)(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd);
    // Reads the PHY; sets the bus's media_status and active_media.
    void (*status)(struct mii_phy_state* sc);
    void (*reset)(struct mii_phy_state* sc);
};

// The head of every PHY driver's softc.
struct mii_phy_state {
    device_t dev;
    struct {
        struct mii_phy_state* le_next;
        struct mii_phy_state** le_prev;
    } list;  // on bus->phys
    uint32_t oui;  // for the drivers that need them later
    uint32_t model;
    uint32_t rev;
    int phy;      // management address 0-31
    int ordinal;  // position among the PHYs the probe found
    int inst;     // instance: bits 28-31 of all its media words
    const struct mii_phy_ops* ops;
    struct mii_bus_state* bus;
    int flags;               // MII_FLAG_*
    int capabilities;        // status register & the attach's capability mask
    int ext_capabilities;    // extended status (with BMSR_EXTSTAT)
    int ticks;               // ticks without link while negotiating
    int aneg_ticks;          // ticks without link before renegotiating
    callout_t autoneg_callout;  // the negotiation timeout
    int last_active;         // bus words at the last report
    int last_status;
};
#define mii_softc mii_phy_state

// What a PHY driver's match and attach routines get.
struct mii_attach_info {
    struct mii_bus_state* mii;
    int phy;              // management address
    int id1;              // identifier register 2
    int id2;              // identifier register 3
    int capability_mask;  // ANDed into the status register
    int flags;            // caller's flags | (bus flags & MII_FLAG_INHERIT)
};
#define mii_attach_args mii_attach_info

// One row of a PHY driver's identifier table (and of mii_knowndevs); a
// NULL description ends the table.
struct mii_phy_desc {
    uint32_t oui;  // as mii_oui returns it
    uint32_t model;
    const char* descr;
};
#define mii_phydesc mii_phy_desc

// The locator of the "mii" attribute.
#define MIICF_PHY 0
#define MIICF_PHY_DEFAULT (-1)
#define MII_PHY_ANY (-1)
#define MII_OFFSET_ANY (-1)

// What a PHY driver's match routine returns when its table knows the PHY
// (the generic driver returns 1).
#define MII_MATCH_VENDOR 10
#define MII_MATCH_GENERIC 1

extern "C" {

// ---- Called by controller drivers.
// phyloc: one address or MII_PHY_ANY; offloc: one ordinal or
// MII_OFFSET_ANY (not both given); capmask ANDed into every PHY's status.
void mii_attach(device_t parent, struct mii_bus_state* mii, int capmask, int phyloc, int offloc, int flags);
void mii_detach(struct mii_bus_state* mii, int phyloc, int offloc);
int mii_mediachg(struct mii_bus_state* mii);
void mii_tick(struct mii_bus_state* mii);
void mii_pollstat(struct mii_bus_state* mii);
void mii_down(struct mii_bus_state* mii);
int mii_ifmedia_change(struct mii_bus_state* mii);
// Media callbacks for ifmedia_init; the bus state is ec_mii of the
// interface's Ethernet record.
int ether_mediachange(struct ifnet* ifp);
void ether_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr);

// ---- Used by PHY drivers and the configuration framework.
int mii_oui(int id1, int id2);
int mii_print(void* aux, const char* pnp);

// ---- PHY support routines.
void mii_phy_add_media(struct mii_phy_state* sc);
void mii_phy_delete_media(struct mii_phy_state* sc);
void mii_phy_setmedia(struct mii_phy_state* sc);
// wait: poll for completion (0 or EIO); else MII_JUSTRETURN.
int mii_phy_auto(struct mii_phy_state* sc, int wait);
void mii_phy_auto_timeout(void* arg);
// 0: the caller reads and reports status; MII_JUSTRETURN: it returns.
int mii_phy_tick(struct mii_phy_state* sc);
void mii_phy_reset(struct mii_phy_state* sc);
void mii_phy_down(struct mii_phy_state* sc);
void mii_phy_status(struct mii_phy_state* sc);
void mii_phy_update(struct mii_phy_state* sc, int cmd);
// Flow-control option bits (IFM_FLOW | IFM_ETH_*PAUSE) of a full-duplex
// link, or 0.
int mii_phy_flowstatus(struct mii_phy_state* sc);
const struct mii_phy_desc* mii_phy_match(const struct mii_attach_info* ma, const struct mii_phy_desc* table);
int mii_anar(int midx);

// ---- Device hooks of every PHY driver's attachment record.
int mii_phy_activate(device_t self, int act);
int mii_phy_detach(device_t self, int flags);
bool mii_phy_resume(device_t self, const struct pmf_qual* qual);

// ---- Descriptions of PHYs (module "miiverbose").
extern const char* (*mii_get_descr)(int oui, int model);
extern int mii_verbose_loaded;
const char* mii_get_descr_stub(int oui, int model);
const char* mii_get_descr_real(int oui, int model);
void mii_load_verbose(void);
extern const struct mii_phy_desc mii_knowndevs[];
extern const size_t mii_nknowndevs;  // rows before the terminating one

}  // extern "C"

int miiverbose_modcmd(modcmd_t cmd, void* arg);
extern const modinfo_t modinfo_miiverbose;

// ---- Register access of a PHY: through the bus callbacks, addressed to
// ---- the controller (the PHY's parent) and the PHY's address.
inline int mii_phy_read(struct mii_phy_state* sc, int reg) {
    return sc->bus->read_register(device_parent(sc->dev), sc->phy, reg);
}
inline void mii_phy_write(struct mii_phy_state* sc, int reg, int val) {
    sc->bus->write_register(device_parent(sc->dev), sc->phy, reg, val);
}
#define PHY_READ(sc, reg) mii_phy_read((sc), (reg))
#define PHY_WRITE(sc, reg, val) mii_phy_write((sc), (reg), (val))

// The PHY is the one the current media entry names.
inline bool mii_phy_selected(const struct mii_phy_state* sc) {
    const struct ifmedia_entry* ife = sc->bus->media.ifm_cur;
    return ife != nullptr && static_cast<int>(IFM_INST(ife->ifm_media)) == sc->inst;
}
// Master is an option of gigabit copper only: a request that asks for it
// on other media is refused before it reaches a PHY.
inline bool mii_media_request_ok(const struct mii_bus_state* mii) {
    const struct ifmedia_entry* ife = mii->media.ifm_cur;
    return ife == nullptr || (mii->media.ifm_media & IFM_ETH_MASTER) == 0 || IFM_SUBTYPE(ife->ifm_media) == IFM_1000_T;
}
// The bus's interface is up.
inline bool mii_ifp_up(const struct mii_bus_state* mii) { return (mii->ifp->if_flags & IFF_UP) != 0; }
