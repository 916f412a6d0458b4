// Realtek RTL8129/RTL8139: the controller state shared by the core
// (dev/ic/rtl81x9.cpp) and its bus front end, whose state begins with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/rnd.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

#include "dev/ic/rtl81x9reg.h"
#include "dev/mii/miivar.h"

struct mbuf;

struct rtk_tx_slot {
    struct {
        struct rtk_tx_slot* tqe_next;
        struct rtk_tx_slot** tqe_prev;
    } txd_q;
    struct mbuf* txd_mbuf;  // being sent, or none
    bus_dmamap_t txd_dmamap;  // one segment of at most 2048 bytes
    bus_size_t txd_txaddr;  // RTK_TXADDR0 + 4 * slot
    bus_size_t txd_txstat;  // RTK_TXSTAT0 + 4 * slot
};

struct rtk_slot_queue {
    struct rtk_tx_slot* tqh_first;
    struct rtk_tx_slot** tqh_last;
};

inline constexpr int RTK_QUIRK_8129 = 0x01;  // external PHY through RTK_MII
inline constexpr int RTK_ATTACHED = 0x01, RTK_ENABLED = 0x02;

struct rtk_state {
    device_t dev;
    struct ethercom ec;
    struct mii_bus_state mii;
    callout_t tick_callout;
    bus_space_tag_t reg_tag;
    bus_space_handle_t reg_handle;
    bus_size_t reg_size;  // nonzero while mapped
    int quirks;
    bus_dma_tag_t dma_tag;
    bus_dma_segment_t rx_seg;
    int rx_nseg;
    bus_dmamap_t rx_map;
    uint8_t* rx_buf;
    struct rtk_tx_slot tx_slots[RTK_TX_LIST_CNT];
    struct rtk_slot_queue tx_free;  // slots to fill, in rotation order
    struct rtk_slot_queue tx_busy;  // handed to the chip, oldest first
    int state_flags;
    int early_tx_threshold;  // 6 bits, units of 32 bytes
    int (*enable)(struct rtk_state*);
    void (*disable)(struct rtk_state*);
    struct krndsource rnd_source;
};

void rtk_attach(struct rtk_state* sc);
int rtk_detach(struct rtk_state* sc);
int rtk_activate(device_t self, int act);
int rtk_intr(void* arg);
void rtk_start(struct ifnet* ifp);
int rtk_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int rtk_init(struct ifnet* ifp);
void rtk_stop(struct ifnet* ifp, int disable);
void rtk_watchdog(struct ifnet* ifp);
int rtk_phy_readreg(device_t self, int phy, int reg);
void rtk_phy_writereg(device_t self, int phy, int reg, int val);
void rtk_phy_statchg(struct ifnet* ifp);
void rtk_tick(void* arg);
void rtk_reset(struct rtk_state* sc);
uint16_t rtk_read_eeprom(struct rtk_state* sc, int addr, int addr_len);
void rtk_setmulti(struct rtk_state* sc);
void rtk_rxeof(struct rtk_state* sc);
void rtk_txeof(struct rtk_state* sc);
