// SMC 83c170/83c175 (EPIC/100) Fast Ethernet: registers, descriptors and
// the controller state shared by the core (dev/ic/epic.cpp) and its bus
// front end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

#include "dev/mii/miivar.h"

// Fixes the memory layout that the CPU and the chip must agree on, and the software records that
// go with it. One control-data block holds 128 transmit descriptors, 64 receive descriptors and a
// 16-entry fragment list for each transmit descriptor, with its offsets checked at compile time.
// The two software arrays have the same lengths as the rings, so one index names a descriptor and
// its record. The functions take either the controller state or a generic pointer (interface,
// device or callout argument) that leads back to it.
struct mbuf;

// ---- Registers (32-bit).
inline constexpr bus_size_t EPIC_COMMAND = 0x00, EPIC_INTSTAT = 0x04, EPIC_INTMASK = 0x08, EPIC_GENCTL = 0x0c,
                            EPIC_NVCTL = 0x10, EPIC_EECTL = 0x14, EPIC_TEST = 0x1c, EPIC_MMCTL = 0x30,
                            EPIC_MMDATA = 0x34, EPIC_MIICFG = 0x38, EPIC_LAN0 = 0x40, EPIC_MC0 = 0x50,
                            EPIC_RXCON = 0x60, EPIC_TXCON = 0x70, EPIC_REG7C = 0x7c, EPIC_PRCDAR = 0x84,
                            EPIC_PTCDAR = 0xc4;

inline constexpr uint32_t COMMAND_TXQUEUED = 0x04, COMMAND_RXSTART = 0x0a, COMMAND_STOP = 0x61,
                          COMMAND_TXUGO = 0x80;
inline constexpr uint32_t INTSTAT_INT_ACTV = 0x00010000, INTSTAT_RCC = 0x01, INTSTAT_RQE = 0x04,
                          INTSTAT_RXE = 0x10, INTSTAT_TXC = 0x20, INTSTAT_TXU = 0x100, INTSTAT_FATAL_INT = 0x1000,
                          INTSTAT_PTA = 0x08000000, INTSTAT_PMA = 0x04000000, INTSTAT_APE = 0x02000000,
                          INTSTAT_DPE = 0x01000000;
// Equals FATAL_INT 0x1000, TXU 0x100, TXC 0x20, RXE 0x10, RQE 0x04 and RCC 0x01 added up. A cause
// added here also needs its own handling.
inline constexpr uint32_t EPIC_INTR_MASK = 0x1135;  // receive, transmit and fatal causes
// The receive part of EPIC_INTR_MASK: RCC 0x01, RQE 0x04 and RXE 0x10.
inline constexpr uint32_t EPIC_RX_EVENTS = 0x15;
inline constexpr uint32_t GENCTL_SOFTRESET = 0x1, GENCTL_INTENA = 0x2, GENCTL_RESET_PHY = 0x4000;
inline constexpr uint32_t EECTL_ENABLE = 0x01, EECTL_EECS = 0x02, EECTL_EESK = 0x04, EECTL_EEDI = 0x08,
                          EECTL_EEDO = 0x10, EECTL_EERDY = 0x20;
inline constexpr uint32_t MMCTL_READ = 0x1, MMCTL_WRITE = 0x2;
inline constexpr uint32_t MIICFG_SERMODEENA = 0x1, MIICFG_ENASER = 0x2, MIICFG_SMI_ENABLE = 0x10;
inline constexpr uint32_t RXCON_KEEP = 0x300, RXCON_NORMAL = 0x0c, RXCON_PROMISC = 0x20;
inline constexpr uint32_t TXCON_FULLDUPLEX = 0x6;

// ---- Descriptors (little-endian words).
struct epic_txdesc {
    uint32_t et_txstatus;  // 0-15 status, 16-31 frame length
    uint32_t et_bufaddr;   // the fragment list
    uint32_t et_control;
    uint32_t et_nextdesc;
};
struct epic_rxdesc {
    uint32_t er_rxstatus;  // 0-15 status, 16-31 length with the CRC
    uint32_t er_bufaddr;
    uint32_t er_control;   // buffer length
    uint32_t er_nextdesc;
};
// The owner bit lies in the status half of the word, so a write of the whole word sets the length
// and the owner together.
inline constexpr uint32_t ET_TXSTAT_OWNER = 0x8000, ET_TXSTAT_PACKETTX = 0x0001, ET_TXSTAT_CARSENSELOST = 0x0008;
inline constexpr uint32_t ET_TXCTL_LASTDESC = 0x00100000, ET_TXCTL_FRAGLIST = 0x00010000, ET_TXCTL_IAF = 0x00040000;
inline constexpr uint32_t ER_RXSTAT_OWNER = 0x8000, ER_RXSTAT_PKTINTACT = 0x0001, ER_RXSTAT_ALIGNERROR = 0x0002,
                          ER_RXSTAT_CRCERROR = 0x0004;
// Takes bits 8 to 12, a count from 0 to 31. A status of 0x0301 gives 3 collisions.
inline constexpr unsigned TXSTAT_COLLISIONS(uint32_t s) { return (s & 0x1f00) >> 8; }
// The CRC is still counted: 0x00400001 gives 64, which is a 60-byte frame and its 4 CRC bytes.
inline constexpr unsigned RXSTAT_RXLENGTH(uint32_t s) { return s >> 16; }

inline constexpr int EPIC_NFRAGS = 16;
// The chip's layout: one count word, then address and length pairs. 4 + 16 * 8 makes 132 bytes a
// list.
struct epic_fraglist {
    uint32_t ef_nfrags;
    struct {
        uint32_t ef_addr;
        uint32_t ef_length;
    } ef_frags[EPIC_NFRAGS];
};

// Both sizes must stay powers of two, because the two functions below wrap an index with a mask
// instead of a division.
inline constexpr int EPIC_NTXDESC = 128, EPIC_NRXDESC = 64;
// Slot 127 is followed by (127 + 1) & 127, which is slot 0.
inline constexpr int EPIC_NEXTTX(int i) { return (i + 1) & (EPIC_NTXDESC - 1); }
inline constexpr int EPIC_NEXTRX(int i) { return (i + 1) & (EPIC_NRXDESC - 1); }
inline constexpr size_t ETHER_PAD_LEN = 60;  // shortest frame without its CRC
inline constexpr uint32_t EPIC_RXBUF_LEN = 2046;  // the cluster after the 2-byte shift

// The control-data area: both rings and the fragment lists are loaded into
// one map; the pad buffer after them has a map of its own.
struct epic_control_data {
    struct epic_txdesc ecd_txdescs[EPIC_NTXDESC];
    struct epic_rxdesc ecd_rxdescs[EPIC_NRXDESC];
    struct epic_fraglist ecd_txfrags[EPIC_NTXDESC];
};
// The offsets follow from the sizes: 128 * 16 = 0x800 for the receive ring, 64 * 16 more = 0xc00
// for the fragment lists, and 128 * 132 more = 0x4e00 for the pad buffer.
inline constexpr size_t EPIC_CD_TXOFF = 0x0000, EPIC_CD_RXOFF = 0x0800, EPIC_CD_FRAGOFF = 0x0c00,
                        EPIC_CD_PADOFF = 0x4e00, EPIC_CD_SIZE = 20028;
static_assert(offsetof(epic_control_data, ecd_rxdescs) == EPIC_CD_RXOFF);
static_assert(offsetof(epic_control_data, ecd_txfrags) == EPIC_CD_FRAGOFF);
static_assert(sizeof(epic_control_data) == 19968);
// The pad buffer ends exactly at the limit: 19968 + 60 = 20028. Raising a ring size means raising
// EPIC_CD_SIZE too.
static_assert(EPIC_CD_PADOFF + ETHER_PAD_LEN <= EPIC_CD_SIZE);

struct epic_txsoft {
    struct mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;
};
struct epic_rxsoft {
    struct mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;
};

// Hardware flags the front end derives from the board.
inline constexpr int EPIC_HAS_BNC = 0x1, EPIC_HAS_MII_FIBER = 0x2, EPIC_DUPLEXLED_ON_694 = 0x4;

struct epic_ctrl_state {
    device_t sc_dev;
    bus_space_tag_t sc_st;
    bus_space_handle_t sc_sh;
    bus_dma_tag_t sc_dmat;
    struct ethercom sc_ethercom;
    void* sc_ih;
    int sc_hwflags;
    struct mii_bus_state sc_mii;
    callout_t sc_mii_callout;
    bus_dmamap_t sc_cddmamap;
    bus_dmamap_t sc_nulldmamap;
    struct epic_txsoft sc_txsoft[EPIC_NTXDESC];
    struct epic_rxsoft sc_rxsoft[EPIC_NRXDESC];
    bus_dmamap_t sc_rxspare;  // the next fresh cluster's map (dev/ic/rxbuf.h)
    struct epic_control_data* sc_control_data;
    int sc_txpending;
    int sc_txdirty;
    int sc_txlast;
    int sc_rxptr;
    int sc_serinst;
};

extern int epic_copy_small;

void epic_attach(struct epic_ctrl_state* sc);
int epic_intr(void* arg);
int epic_init(struct ifnet* ifp);
void epic_stop(struct ifnet* ifp, int disable);
void epic_start(struct ifnet* ifp);
void epic_watchdog(struct ifnet* ifp);
int epic_add_rxbuf(struct epic_ctrl_state* sc, int idx);
void epic_rxdrain(struct epic_ctrl_state* sc);
void epic_reset(struct epic_ctrl_state* sc);
void epic_fixup_clock_source(struct epic_ctrl_state* sc);
void epic_read_eeprom(struct epic_ctrl_state* sc, int word, int wordcnt, uint16_t* data);
int epic_mii_wait(struct epic_ctrl_state* sc, uint32_t rw);
int epic_mii_read(device_t self, int phy, int reg);
void epic_mii_write(device_t self, int phy, int reg, int val);
int epic_mediachange(struct ifnet* ifp);
void epic_statchg(struct ifnet* ifp);
void epic_set_mchash(struct epic_ctrl_state* sc);
int epic_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void epic_tick(void* arg);
bool epic_shutdown(device_t self, int how);
