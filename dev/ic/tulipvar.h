// Tulip-family Ethernet controllers: the chip core's state, shared by the
// core (dev/ic/tulip.cpp), its ROM and media code and the bus front end,
// which embeds struct tlp_ctrl_state first in its own state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/ilist.h"
#include "sys/rnd.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

#include "dev/mii/miivar.h"
#include "dev/mii/mii_bitbang.h"

#include "dev/ic/tulipreg.h"

struct mbuf;
struct tlp_ctrl_state;

// ---- Chip codes.
enum tlp_chip : int {
    TULIP_CHIP_INVALID = 0,
    TULIP_CHIP_DE425 = 1,
    TULIP_CHIP_21040 = 2,
    TULIP_CHIP_21041 = 3,
    TULIP_CHIP_21140 = 4,
    TULIP_CHIP_21140A = 5,
    TULIP_CHIP_21142 = 6,
    TULIP_CHIP_21143 = 7,
    TULIP_CHIP_82C168 = 8,
    TULIP_CHIP_82C169 = 9,
    TULIP_CHIP_82C115 = 10,
    TULIP_CHIP_MX98713 = 11,
    TULIP_CHIP_MX98713A = 12,
    TULIP_CHIP_MX98715 = 13,
    TULIP_CHIP_MX98715A = 14,
    TULIP_CHIP_MX98715AEC_X = 15,
    TULIP_CHIP_MX98725 = 16,
    TULIP_CHIP_WB89C840F = 17,
    TULIP_CHIP_DM9102 = 18,
    TULIP_CHIP_DM9102A = 19,
    TULIP_CHIP_AL981 = 20,
    TULIP_CHIP_AN983 = 21,
    TULIP_CHIP_AN985 = 22,
    TULIP_CHIP_AX88140 = 23,
    TULIP_CHIP_AX88141 = 24,
    TULIP_CHIP_X3201_3 = 25,
    TULIP_CHIP_RS7112 = 26,
};
#define TULIP_CHIP_NCODES 27

// The DEC chips with the 21140/2114x-style SIA or GPIO port, and the
// clones that behave as the 2114x.
#define TULIP_IS_2114X_CLONE(c)                                                                     \
    ((c) == TULIP_CHIP_21142 || (c) == TULIP_CHIP_21143 || (c) == TULIP_CHIP_82C115 ||                \
     ((c) >= TULIP_CHIP_MX98713A && (c) <= TULIP_CHIP_MX98725))

// ---- Control-data area: the rings and the setup frame, one DMA segment.
#define TLP_NTXDESC 1024
#define TLP_NTXDESC_MASK (TLP_NTXDESC - 1)
#define TLP_NEXTTX(i) (((i) + 1) & TLP_NTXDESC_MASK)
#define TLP_TXQUEUELEN 64  // transmit jobs
#define TLP_NRXDESC 64
#define TLP_NRXDESC_MASK (TLP_NRXDESC - 1)
#define TLP_NEXTRX(i) (((i) + 1) & TLP_NRXDESC_MASK)
#define TLP_NTXSEGS 16     // segments per job (1 on the chips that need aligned single buffers)
#define TLP_TXBUF_SIZE 2048

struct tlp_control_area {
    struct tlp_desc tcd_txdescs[TLP_NTXDESC];  // 0x0000
    struct tlp_desc tcd_rxdescs[TLP_NRXDESC];  // 0x4000
    uint32_t tcd_setup_desc[TLP_SETUP_WORDS];  // 0x4400: the setup frame
};
static_assert(sizeof(struct tlp_control_area) == 17600, "control area is 17600 bytes");
static_assert(offsetof(struct tlp_control_area, tcd_rxdescs) == 0x4000);
static_assert(offsetof(struct tlp_control_area, tcd_setup_desc) == 0x4400);

#define TLP_CDOFF(x) offsetof(struct tlp_control_area, x)
#define TLP_CDTXOFF(i) (TLP_CDOFF(tcd_txdescs) + (size_t)(i) * sizeof(struct tlp_desc))
#define TLP_CDRXOFF(i) (TLP_CDOFF(tcd_rxdescs) + (size_t)(i) * sizeof(struct tlp_desc))
#define TLP_CDSPOFF TLP_CDOFF(tcd_setup_desc)

// ---- Transmit jobs and receive slots.
struct tlp_tx_job {
    struct mbuf* txs_mbuf;    // NULL for a setup frame
    bus_dmamap_t txs_dmamap;
    int txs_firstdesc;
    int txs_lastdesc;
    int txs_ndescs;
    struct tlp_tx_job* txs_next;  // next job of its queue
};

struct tlp_rx_slot {
    struct mbuf* rxs_mbuf;  // a 2048-byte cluster, loaded while the slot holds it
    bus_dmamap_t rxs_dmamap;
};

// A singly linked job queue with its tail (free jobs, or jobs on the ring in
// order).
struct tlp_txq {
    struct tlp_tx_job* sqh_first;
    struct tlp_tx_job* sqh_tail;  // NULL when empty
};

// ---- Transmit thresholds.
struct tlp_txthresh {
    uint32_t txth_opmode;  // opmode bits
    const char* txth_name; // NULL ends the table
};

extern const struct tlp_txthresh tlp_10_txthresh_tab[];
extern const struct tlp_txthresh tlp_10_100_txthresh_tab[];
extern const struct tlp_txthresh tlp_dm9102_txthresh_tab[];

// ---- Media.
// A media method: build the list; fill a media request; apply the current
// medium (0 or an error number).
struct tlp_mediasw {
    void (*init)(struct tlp_ctrl_state* sc);
    void (*get)(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
    int (*set)(struct tlp_ctrl_state* sc);
};

// One medium, referenced by its media entry's aux pointer; never freed.
struct tlp_media_info {
    int type;  // SROM block type (0 for fixed lists)
    const char* name;
    void (*get)(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
    int (*set)(struct tlp_ctrl_state* sc);
    int phy;
    int gp_len, gp_off;
    int reset_len, reset_off;
    uint32_t media_opmode;
    uint32_t gp_ctl, gp_data;
    uint32_t act_mask, act_data;
    uint32_t sia[3];  // CSR13, CSR14, CSR15
};

// SROM block types.
#define TLP_ROM_MB_21140_GPR 0
#define TLP_ROM_MB_21140_MII 1
#define TLP_ROM_MB_21142_SIA 2
#define TLP_ROM_MB_21142_MII 3
#define TLP_ROM_MB_21143_SYM 4
#define TLP_ROM_MB_21143_RESET 5

// SROM media codes.
#define TLP_ROM_MB_MEDIA_TP 0
#define TLP_ROM_MB_MEDIA_BNC 1
#define TLP_ROM_MB_MEDIA_AUI 2
#define TLP_ROM_MB_MEDIA_100TX 3
#define TLP_ROM_MB_MEDIA_TP_FDX 4
#define TLP_ROM_MB_MEDIA_100TX_FDX 5
#define TLP_ROM_MB_MEDIA_100T4 6
#define TLP_ROM_MB_MEDIA_100FX 7
#define TLP_ROM_MB_MEDIA_100FX_FDX 8

// A row of the SROM media-code table.
struct tlp_srom_media_map {
    uint8_t tsti_srom;  // SROM media code
    int tsti_subtype;
    int tsti_options;
    const char* tsti_name;  // NULL ends the table
    uint32_t tsti_opmode;
    int tsti_sia_cap;
    uint32_t tsti_21040_sia[3];
    uint32_t tsti_21041_sia[3];
    uint32_t tsti_21142_sia[3];
};
extern const struct tlp_srom_media_map tulip_srom_to_ifmedia_table[];

// ISV SROM layout.
#define TLP_ROM_ID_BASE 0
#define TLP_ROM_VERSION 18
#define TLP_ROM_CHIP_COUNT 19
#define TLP_ROM_IEEE_NETWORK_ADDRESS 20
#define TLP_ROM_CHIPn_DEVICE_NUMBER(n) (26 + ((n) * 3))
#define TLP_ROM_CHIPn_INFO_LEAF_OFFSET(n) (27 + ((n) * 3))
#define TLP_ROM_CRC32_CHECKSUM2 94
#define TLP_ROM_CRC32_CHECKSUM 126
#define TLP_ROM_SIZE(bits) (2 << (bits))

// ---- Per-chip choices made at attach.
struct tlp_chip_params {
    const struct tlp_txthresh* txth;
    void (*filter_setup)(struct tlp_ctrl_state* sc);
    void (*statchg)(struct ifnet* ifp);
    void (*preinit)(struct tlp_ctrl_state* sc);
    bool chain;       // chain linking (else ring)
    int ntxsegs;
    int txthresh;     // first threshold index
};
// The row for a chip code (every code has one).
const struct tlp_chip_params* tlp_chip_params_for(int chip);

// ---- Flags.
namespace tlpf {
inline constexpr int setup_wanted = 0x1;      // filter change pending until the ring drains
inline constexpr int setup_busy = 0x2;        // a setup frame is on the ring
inline constexpr int has_mii = 0x4;           // the media method uses PHYs on MII
inline constexpr int ic_first_segment = 0x8;  // also interrupt on a packet's first descriptor
inline constexpr int pci_mrl = 0x10;
inline constexpr int pci_mrm = 0x20;
inline constexpr int pci_mwi = 0x40;
inline constexpr int link_up = 0x100;
inline constexpr int link_valid = 0x200;
inline constexpr int nway_timer_armed = 0x400;
inline constexpr int attached = 0x800;
inline constexpr int enabled = 0x1000;
inline constexpr int be_buffers = 0x2000;
inline constexpr int be_descriptors = 0x4000;
inline constexpr int trim_long_frames = 0x8000;
}  // namespace tlpf

// ---- The controller state.
struct tlp_ctrl_state {
    device_t dev;
    bus_space_tag_t st;
    bus_space_handle_t sh;
    bus_dma_tag_t dmat;
    struct ethercom ec;

    uint8_t* srom;  // ROM copy (or the station address), freed at detach
    int srom_addrbits;

    const struct tlp_mediasw* mediasw;
    const struct mii_bitbang_table* bitbang_ops;

    int nway_ticks;
    struct ifmedia_entry* nway_active;
    callout_t nway_callout;

    int chip;
    int rev;
    int flags;
    char name[32];  // board name, "" if none

    int cacheline;  // in 32-bit words
    int maxburst;   // in longwords, 0 unlimited
    int devno;

    struct mii_bus_state mii;

    const struct tlp_txthresh* txth;
    int txthresh;

    uint8_t gp_dir;

    int media_seen;
    int media_instance;
    int sia_cap;

    void (*reset)(struct tlp_ctrl_state* sc);
    void (*preinit)(struct tlp_ctrl_state* sc);
    void (*filter_setup)(struct tlp_ctrl_state* sc);
    void (*statchg)(struct ifnet* ifp);
    void (*tick)(void* arg);
    callout_t tick_callout;
    int (*enable)(struct tlp_ctrl_state* sc);
    void (*disable)(struct tlp_ctrl_state* sc);

    int regshift;

    uint32_t busmode;
    uint32_t opmode;
    uint32_t inten;
    uint32_t rxint_mask;
    uint32_t txint_mask;
    uint32_t filtmode;

    // The control area.
    bus_dma_segment_t cdseg;
    int cdnseg;
    bus_dmamap_t cddmamap;
    struct tlp_control_area* control_data;

    struct tlp_tx_job tx_jobs[TLP_TXQUEUELEN];
    struct tlp_rx_slot rx_slots[TLP_NRXDESC];

    int txfree;
    int txnext;
    int ntxsegs;
    uint32_t tdctl_ch;
    uint32_t tdctl_er;
    uint32_t setup_fsls;

    struct tlp_txq tx_freeq;
    struct tlp_txq tx_dirtyq;

    uint16_t if_flags_seen;

    int rxptr;

    krndsource_t rnd_source;
};

// ---- Register and descriptor access.
static inline uint32_t TULIP_READ(struct tlp_ctrl_state* sc, int csr) {
    return bus_space_read_4(sc->st, sc->sh, (bus_size_t)csr << sc->regshift);
}
static inline void TULIP_WRITE(struct tlp_ctrl_state* sc, int csr, uint32_t v) {
    bus_space_write_4(sc->st, sc->sh, (bus_size_t)csr << sc->regshift, v);
}
static inline void TULIP_SET(struct tlp_ctrl_state* sc, int csr, uint32_t bits) {
    TULIP_WRITE(sc, csr, TULIP_READ(sc, csr) | bits);
}
static inline void TULIP_CLR(struct tlp_ctrl_state* sc, int csr, uint32_t bits) {
    TULIP_WRITE(sc, csr, TULIP_READ(sc, csr) & ~bits);
}
static inline bool TULIP_ISSET(struct tlp_ctrl_state* sc, int csr, uint32_t bits) {
    return (TULIP_READ(sc, csr) & bits) == bits;
}
// Fixed byte offsets of the clone registers.
static inline uint32_t TULIP_READ_OFF(struct tlp_ctrl_state* sc, bus_size_t off) {
    return bus_space_read_4(sc->st, sc->sh, off);
}
static inline void TULIP_WRITE_OFF(struct tlp_ctrl_state* sc, bus_size_t off, uint32_t v) {
    bus_space_write_4(sc->st, sc->sh, off, v);
}

// Descriptor words are little-endian on the bus, as is the board's CPU.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor words are stored as they are");

static inline bus_addr_t TULIP_CDADDR(struct tlp_ctrl_state* sc) {
    return sc->cddmamap->dm_segs[0].ds_addr;
}
static inline bus_addr_t TULIP_CDTXADDR(struct tlp_ctrl_state* sc, int i) {
    return TULIP_CDADDR(sc) + TLP_CDTXOFF(i);
}
static inline bus_addr_t TULIP_CDRXADDR(struct tlp_ctrl_state* sc, int i) {
    return TULIP_CDADDR(sc) + TLP_CDRXOFF(i);
}
static inline bus_addr_t TULIP_CDSPADDR(struct tlp_ctrl_state* sc) { return TULIP_CDADDR(sc) + TLP_CDSPOFF; }

static inline void TULIP_CDTXSYNC(struct tlp_ctrl_state* sc, int i, int n, int ops) {
    bus_dmamap_sync(sc->dmat, sc->cddmamap, TLP_CDTXOFF(i), sizeof(struct tlp_desc) * (size_t)n, ops);
}
static inline void TULIP_CDRXSYNC(struct tlp_ctrl_state* sc, int i, int ops) {
    bus_dmamap_sync(sc->dmat, sc->cddmamap, TLP_CDRXOFF(i), sizeof(struct tlp_desc), ops);
}
static inline void TULIP_CDSPSYNC(struct tlp_ctrl_state* sc, int ops) {
    bus_dmamap_sync(sc->dmat, sc->cddmamap, TLP_CDSPOFF, TLP_SETUP_SIZE, ops);
}

static inline bool TULIP_IS_ENABLED(const struct tlp_ctrl_state* sc) {
    return (sc->flags & tlpf::enabled) != 0;
}

// ---- Job queues (through the one-way list view, with the tail kept here).
static inline void tlp_txq_init(struct tlp_txq* q) {
    islist<&tlp_tx_job::txs_next>(q->sqh_first).init();
    q->sqh_tail = nullptr;
}
static inline bool tlp_txq_empty(const struct tlp_txq* q) { return q->sqh_first == nullptr; }
static inline struct tlp_tx_job* tlp_txq_first(const struct tlp_txq* q) { return q->sqh_first; }
static inline void tlp_txq_append(struct tlp_txq* q, struct tlp_tx_job* j) {
    islist<&tlp_tx_job::txs_next> l(q->sqh_first);
    if (q->sqh_tail == nullptr) {
        j->txs_next = nullptr;
        l.insert_head(j);
    } else {
        l.insert_after(q->sqh_tail, j);
    }
    q->sqh_tail = j;
}
static inline struct tlp_tx_job* tlp_txq_remove_head(struct tlp_txq* q) {
    struct tlp_tx_job* j = islist<&tlp_tx_job::txs_next>(q->sqh_first).remove_head();
    if (q->sqh_first == nullptr) q->sqh_tail = nullptr;
    return j;
}

extern "C" {

// ---- State names for the idle diagnostics.
extern const char* const tlp_tx_state_names[8];
extern const char* const tlp_rx_state_names[8];
extern const char* const dm9102_tx_state_names[8];
extern const char* const dm9102_rx_state_names[8];

extern const char* const tlp_chip_names[TULIP_CHIP_NCODES];

// ---- Chip core (dev/ic/tulip.cpp).
int tlp_attach(struct tlp_ctrl_state* sc, const uint8_t* enaddr);
int tlp_detach(struct tlp_ctrl_state* sc);
int tlp_activate(device_t self, int act);
void tlp_reset(struct tlp_ctrl_state* sc);
const char* tlp_chip_name(int chip);

void tlp_start(struct ifnet* ifp);
int tlp_intr(void* arg);
void tlp_watchdog(struct ifnet* ifp);
void tlp_idle(struct tlp_ctrl_state* sc, uint32_t bits);
void tlp_rxdrain(struct tlp_ctrl_state* sc);

int tlp_init(struct ifnet* ifp);
void tlp_stop(struct ifnet* ifp, int disable);
int tlp_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int tlp_ifflags_cb(struct ethercom* ec);
void tlp_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr);
int tlp_mediachange(struct ifnet* ifp);

void tlp_filter_setup(struct tlp_ctrl_state* sc);
void tlp_winb_filter_setup(struct tlp_ctrl_state* sc);
void tlp_al981_filter_setup(struct tlp_ctrl_state* sc);
void tlp_asix_filter_setup(struct tlp_ctrl_state* sc);

void tlp_2114x_preinit(struct tlp_ctrl_state* sc);
void tlp_2114x_mii_preinit(struct tlp_ctrl_state* sc);
void tlp_pnic_preinit(struct tlp_ctrl_state* sc);
void tlp_asix_preinit(struct tlp_ctrl_state* sc);
void tlp_dm9102_preinit(struct tlp_ctrl_state* sc);

// ---- Serial ROM.
extern int tlp_srom_debug;
void tlp_srom_idle(struct tlp_ctrl_state* sc);
int tlp_read_srom(struct tlp_ctrl_state* sc);  // 0: no copy (ROM under 128 bytes, or no memory)
int tlp_srom_crcok(const uint8_t* romdata);
int tlp_isv_srom(const uint8_t* romdata);
int tlp_isv_srom_enaddr(struct tlp_ctrl_state* sc, uint8_t* enaddr);
int tlp_parse_old_srom(struct tlp_ctrl_state* sc, uint8_t* enaddr);
void tlp_srom_media_info(int chip, int* sia_cap, const struct tlp_srom_media_map* tsti,
                         struct tlp_media_info* tm);

// ---- DEC media.
extern const struct tlp_mediasw tlp_21040_mediasw;
extern const struct tlp_mediasw tlp_21040_tp_mediasw;
extern const struct tlp_mediasw tlp_21040_auibnc_mediasw;
extern const struct tlp_mediasw tlp_21041_mediasw;
extern const struct tlp_mediasw tlp_2114x_isv_mediasw;
extern const struct tlp_mediasw tlp_sio_mii_mediasw;

void tlp_21040_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_21040_tp_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_21040_auibnc_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_21041_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_sia_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_sia_set(struct tlp_ctrl_state* sc);
int tlp_sia_media(struct tlp_ctrl_state* sc, struct tlp_media_info* tm);
void tlp_2114x_isv_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_2114x_isv_tmsw_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_2114x_isv_tmsw_set(struct tlp_ctrl_state* sc);
void tlp_21140_gpio_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_21140_gpio_set(struct tlp_ctrl_state* sc);
void tlp_add_srom_media(struct tlp_ctrl_state* sc, int type,
                        void (*get)(struct tlp_ctrl_state*, struct ifmediareq*),
                        int (*set)(struct tlp_ctrl_state*), const uint8_t* list, int cnt);
void tlp_print_media(device_t dev, struct ifmedia* ifm);
void tlp_sia_fixup(int chip, struct ifmedia* ifm);
void tlp_21140_reset(struct tlp_ctrl_state* sc);
void tlp_21142_reset(struct tlp_ctrl_state* sc);

// ---- Clone media.
extern const struct tlp_mediasw tlp_pnic_mediasw;
extern const struct tlp_mediasw tlp_pmac_mediasw;
extern const struct tlp_mediasw tlp_pmac_mii_mediasw;
extern const struct tlp_mediasw tlp_al981_mediasw;
extern const struct tlp_mediasw tlp_an985_mediasw;
extern const struct tlp_mediasw tlp_dm9102_mediasw;
extern const struct tlp_mediasw tlp_asix_mediasw;
extern const struct tlp_mediasw tlp_rs7112_mediasw;

void tlp_pnic_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_pnic_tmsw_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_pnic_tmsw_set(struct tlp_ctrl_state* sc);
void tlp_pmac_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_al981_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_an985_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_dm9102_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_dm9102_tmsw_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_dm9102_tmsw_setmedia(struct tlp_ctrl_state* sc);
void tlp_asix_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_asix_tmsw_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_asix_tmsw_setmedia(struct tlp_ctrl_state* sc);
void tlp_rs7112_tmsw_init(struct tlp_ctrl_state* sc);

int tlp_pnic_mii_readreg(device_t self, int phy, int reg);
void tlp_pnic_mii_writereg(device_t self, int phy, int reg, int val);
int tlp_al981_mii_readreg(device_t self, int phy, int reg);
void tlp_al981_mii_writereg(device_t self, int phy, int reg, int val);
extern const bus_size_t tlp_al981_phy_regmap[TLP_ADM_NPHYREGS];

void tlp_pnic_nway_reset(struct tlp_ctrl_state* sc);
int tlp_pnic_nway_auto(struct tlp_ctrl_state* sc, int waitfor);
void tlp_pnic_nway_acomp(struct tlp_ctrl_state* sc);
void tlp_pnic_nway_auto_timeout(void* arg);
int tlp_pnic_nway_service(struct tlp_ctrl_state* sc, int cmd);
void tlp_pnic_nway_tick(void* arg);
void tlp_pnic_nway_statchg(struct ifnet* ifp);
void tlp_pmac_reset(struct tlp_ctrl_state* sc);
void tlp_winb_mii_statchg(struct ifnet* ifp);
void tlp_dm9102_mii_statchg(struct ifnet* ifp);

// The NWay and media services' commands.
#define TLP_NWAY_CMD_TICK 1
#define TLP_NWAY_CMD_MEDIA_CHANGE 2
#define TLP_NWAY_CMD_POLL 3
// tlp_pnic_nway_auto: negotiation left running.
#define TLP_NWAY_RUNNING (-2)

// ---- NWay and MII glue.
extern const struct mii_bitbang_table tlp_sio_mii_bitbang_ops;
uint32_t tlp_sio_mii_bitbang_read(device_t self);
void tlp_sio_mii_bitbang_write(device_t self, uint32_t val);
int tlp_bitbang_mii_readreg(device_t self, int phy, int reg);
void tlp_bitbang_mii_writereg(device_t self, int phy, int reg, int val);
void tlp_sio_mii_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_mii_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_mii_setmedia(struct tlp_ctrl_state* sc);
void tlp_mii_tick(void* arg);
void tlp_mii_statchg(struct ifnet* ifp);

int tlp_2114x_nway_service(struct tlp_ctrl_state* sc, int cmd);
void tlp_2114x_nway_get(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr);
int tlp_2114x_nway_set(struct tlp_ctrl_state* sc);
void tlp_2114x_nway_tick(void* arg);
void tlp_2114x_nway_statchg(struct ifnet* ifp);

// ---- PCI front end (dev/pci/if_tlp_pci.cpp), which owns its state's
// layout behind the embedded core state.
struct tlp_pci_state;
struct pci_attach_args;

struct tlp_pci_quirk {
    void (*tpq_func)(struct tlp_pci_state* psc, const uint8_t* enaddr);  // NULL ends the table
    uint8_t tpq_oui[3];
};

extern struct cfattach tlp_pci_ca;  // linked onto its driver at start-up: writable
extern struct cfdriver tlp_cd;

extern const struct tlp_mediasw tlp_cogent_em1x0_mediasw;
extern const struct tlp_mediasw tlp_smc9332dst_mediasw;
void tlp_cogent_em1x0_tmsw_init(struct tlp_ctrl_state* sc);
void tlp_smc9332dst_tmsw_init(struct tlp_ctrl_state* sc);

int tlp_pci_shared_intr(void* arg);

}  // extern "C"
