// 3Com EtherLink XL: the controller state, shared by the core
// (dev/ic/elinkxl.cpp) and its PCI front end, which embeds struct
// ex_ctrl_state first in its own state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/pmf.h"
#include "sys/rnd.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

#include "dev/mii/miivar.h"

#include "dev/ic/elinkxlreg.h"

struct mbuf;

struct ex_tx_slot {
    struct ex_tx_slot* tx_next;
    struct mbuf* tx_mbhead;
    bus_dmamap_t tx_dmamap;
    struct ex_dpd* tx_dpd;
};

struct ex_rx_slot {
    struct ex_rx_slot* rx_next;
    struct mbuf* rx_mbhead;
    bus_dmamap_t rx_dmamap;
    struct ex_upd* rx_upd;
};

// Configuration flags (the product table's, plus the MII bit found at attach).
namespace exf {
constexpr uint32_t mii = 0x001;
constexpr uint32_t phy24_only = 0x002;
constexpr uint32_t newer = 0x004;  // checksum offload, reclaim threshold, hash filter
constexpr uint32_t invert_led = 0x010;
constexpr uint32_t invert_mii_power = 0x020;
constexpr uint32_t eeprom_offset = 0x040;
constexpr uint32_t eeprom_8bit = 0x080;
constexpr uint32_t fn_window = 0x100;
constexpr uint32_t reset_opt = 0x200;
constexpr uint32_t bank0_write = 0x400;
}  // namespace exf

struct ex_ctrl_state {
    device_t dev;
    device_suspensor_t sc_suspensor;
    pmf_qual_t sc_qual;
    void* intrhand;
    struct ethercom ec;
    bus_space_tag_t st;
    bus_space_handle_t sh;
    bus_dma_tag_t dmat;

    bus_dmamap_t dpd_dmamap;
    bus_dmamap_t upd_dmamap;
    struct ex_upd* upd;
    struct ex_dpd* dpd;

    bus_dmamap_t tx_dmamaps[EX_NDPD];
    bus_dmamap_t rx_dmamaps[EX_NUPD];  // slot i's map, kept so by ex_add_rxbuf
    bus_dmamap_t rx_spare;             // the next fresh cluster's map (dev/ic/rxbuf.h)
    struct ex_rx_slot rx_slots[EX_NUPD];
    struct ex_tx_slot tx_slots[EX_NDPD];

    struct ex_rx_slot* rx_head;
    struct ex_rx_slot* rx_tail;
    struct ex_tx_slot* tx_head;
    struct ex_tx_slot* tx_tail;
    struct ex_tx_slot* tx_free;
    struct ex_tx_slot* tx_ftail;

    int tx_start_thresh;
    int tx_succ_ok;

    struct mii_bus_state mii;
    callout_t tick_callout;

    uint32_t flags;

    struct krndsource rnd_source;

    int (*enable)(struct ex_ctrl_state* sc);
    void (*disable)(struct ex_ctrl_state* sc);
    int enabled;
    void (*intr_ack)(struct ex_ctrl_state* sc);

    bus_dma_segment_t sc_useg, sc_dseg;
    int sc_urseg, sc_drseg;
    uint16_t if_flags;
};

// Bus address of slot i's descriptors.
inline uint32_t ex_dpd_bus(const struct ex_ctrl_state* sc, const struct ex_dpd* d) {
    return (uint32_t)(sc->dpd_dmamap->dm_segs[0].ds_addr + (uint32_t)((const char*)d - (const char*)sc->dpd));
}
inline uint32_t ex_upd_bus(const struct ex_ctrl_state* sc, const struct ex_upd* u) {
    return (uint32_t)(sc->upd_dmamap->dm_segs[0].ds_addr + (uint32_t)((const char*)u - (const char*)sc->upd));
}

// Data path (dev/ic/elinkxl.cpp).
void ex_start(struct ifnet* ifp);
int ex_intr(void* arg);
int ex_add_rxbuf(struct ex_ctrl_state* sc, struct ex_rx_slot* rxd);
void ex_setup_tx(struct ex_ctrl_state* sc);
void ex_stop(struct ifnet* ifp, int disable);
void ex_watchdog(struct ifnet* ifp);
// Builds the free transmit list and the receive list (attach, stop).
void ex_init_lists(struct ex_ctrl_state* sc);
// The next threshold after an underrun, and whether it is raised.
int ex_underrun_threshold(int thresh, int batches);

// Waits for the command in progress; gives up when the chip has gone from
// the bus (the status reads all ones).
void ex_waitcmd(struct ex_ctrl_state* sc);
inline void ex_select_bank(struct ex_ctrl_state* sc, int n) {
    bus_space_write_2(sc->st, sc->sh, ELINK_COMMAND, (uint16_t)(ELINK_SELECT_BANK + n));
}

// Attachment, initialisation and media (dev/ic/elinkxl_config.cpp).
void ex_config(struct ex_ctrl_state* sc);
int ex_init(struct ifnet* ifp);
void ex_reset(struct ex_ctrl_state* sc);
void ex_getstats(struct ex_ctrl_state* sc);
uint16_t ex_read_eeprom(struct ex_ctrl_state* sc, int offset);
int ex_eeprom_busy(struct ex_ctrl_state* sc);
void ex_probemedia(struct ex_ctrl_state* sc);
void ex_set_xcvr(struct ex_ctrl_state* sc, uint16_t media);
int ex_set_media(struct ex_ctrl_state* sc);
int ex_media_chg(struct ifnet* ifp);
void ex_media_stat(struct ifnet* ifp, struct ifmediareq* req);
void ex_set_mc(struct ex_ctrl_state* sc);
int ex_ifflags_cb(struct ethercom* ec);
int ex_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void ex_tick(void* arg);
int ex_mii_readreg(device_t dev, int phy, int reg);
void ex_mii_writereg(device_t dev, int phy, int reg, int val);
void ex_mii_statchg(struct ifnet* ifp);
int ex_enable(struct ex_ctrl_state* sc);
void ex_disable(struct ex_ctrl_state* sc);
bool ex_shutdown(device_t dev, int how);

// A native medium: the media-options bit that offers it, its name, media
// word and transceiver index.
struct ex_media {
    uint16_t exm_mpbit;
    const char* exm_name;
    int exm_ifmedia;
    int exm_xcvr;
};
extern const struct ex_media ex_native_media[9];
