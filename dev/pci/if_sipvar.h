// SiS 900 / SiS 7016, National DP83815 and DP83820 Ethernet: registers,
// descriptors, the family and variant tables and the device state of the
// `sip` driver (dev/pci/if_sip.cpp).  All multi-byte fields little-endian.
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
#include "dev/pci/pcivar.h"

struct mbuf;

// ---- Registers (32-bit).
inline constexpr bus_size_t SIP_CR = 0x00, SIP_CFG = 0x04, SIP_EROMAR = 0x08, SIP_PTSCR = 0x0c, SIP_ISR = 0x10,
                            SIP_IMR = 0x14, SIP_IER = 0x18, SIP_ENPHY = 0x1c, SIP_TXDP = 0x20, SIP_GPIOR = 0x2c,
                            SIP_RXDP = 0x30, SIP_FLOWCTL = 0x38, SIP_PCR = 0x44, SIP_RFCR = 0x48, SIP_RFDR = 0x4c,
                            SIP_NS_PHY = 0x80, SIP_VRCR = 0xbc, SIP_VTCR = 0xc0, SIP_VDR = 0xc4,
                            SIP_NS_PGSEL = 0xcc, SIP_NS_PMDCSR = 0xe4, SIP_NS_TSTDAT = 0xf4, SIP_NS_DSPCFG = 0xf8,
                            SIP_NS_SDCFG = 0xfc, SIP_TBICR = 0xe0, SIP_TBISR = 0xe4, SIP_TANAR = 0xe8,
                            SIP_TANLPAR = 0xec, SIP_TANER = 0xf0;

inline constexpr uint32_t CR_TXE = 0x01, CR_TXD = 0x02, CR_RXE = 0x04, CR_RXD = 0x08, CR_RST = 0x100,
                          CR_RELOAD = 0x400;
inline constexpr uint32_t EROMAR_EECS = 0x08, EROMAR_EESK = 0x04, EROMAR_EEDI = 0x01, EROMAR_EEDO = 0x02,
                          EROMAR_MDIO = 0x10, EROMAR_MDDIR = 0x20, EROMAR_MDC = 0x40, EROMAR_REQ = 0x400,
                          EROMAR_DONE = 0x200, EROMAR_GNT = 0x100;
inline constexpr uint32_t PTSCR_EELOAD_EN = 0x04;
inline constexpr uint32_t ISR_RXDESC = 0x2, ISR_RXIDLE = 0x10, ISR_RXORN = 0x20, ISR_TXDESC = 0x80,
                          ISR_TXIDLE = 0x200, ISR_TXURN = 0x400, ISR_HIBERR = 0x8000, ISR_RXSOVR = 0x10000,
                          ISR_PAUSE_ST = 0x4000000, ISR_PAUSE_END = 0x8000000;
inline constexpr uint32_t SIP_INTR_BASE = 0x106b2;
inline constexpr uint32_t CFG_EXT_MASTER = 0x2000, CFG_PCI64_DET = 0x2000, CFG_DATA64_EN = 0x1000,
                          CFG_T64ADDR = 0x2, CFG_TBI_EN = 0x1000000, CFG_MRM_DIS = 0x10000, CFG_MWI_DIS = 0x8000,
                          CFG_EXTSTS_EN = 0x100, CFG_MODE_1000 = 0x400000;
inline constexpr uint32_t TXCFG_CSI = 0x80000000, TXCFG_HBI = 0x40000000, TXCFG_ATP = 0x10000000;
inline constexpr uint32_t RXCFG_ATX = 0x10000000, RXCFG_ALP = 0x08000000;
inline constexpr uint32_t RFCR_RFEN = 0x80000000, RFCR_AAB = 0x40000000, RFCR_AAM = 0x20000000,
                          RFCR_AAU = 0x10000000, RFCR_APM = 0x08000000, RFCR_MHEN = 0x200000;
inline constexpr uint32_t PCR_PSEN = 0x80000000, PCR_PS_MCAST = 0x40000000;

// ---- Descriptors.
struct sip_ring_desc {
    uint32_t sipd_link;
    uint32_t sipd_words[3];  // command/status and buffer in the family's order, then extended status (DP83820)
};
static_assert(sizeof(struct sip_ring_desc) == 16);

inline constexpr uint32_t CMDSTS_OWN = 0x80000000, CMDSTS_MORE = 0x40000000, CMDSTS_INTR = 0x20000000;
inline constexpr uint32_t CMDSTS_TX_ED = 0x400000, CMDSTS_TX_EC = 0x100000, CMDSTS_TX_ERRS = 0x6500000;
inline constexpr uint32_t CMDSTS_RX_RUNT = 0x200000, CMDSTS_RX_ISE = 0x100000, CMDSTS_RX_CRCE = 0x80000,
                          CMDSTS_RX_FAE = 0x40000, CMDSTS_RX_COL = 0x10000, CMDSTS_RX_ERRS = 0x43c0000;
inline constexpr unsigned CMDSTS_COLCNT(uint32_t s) { return (s >> 16) & 0xf; }
inline constexpr uint32_t EXTSTS_VPKT = 0x10000, EXTSTS_IPPKT = 0x20000, EXTSTS_IPERR = 0x40000,
                          EXTSTS_TCPPKT = 0x80000, EXTSTS_TCPERR = 0x100000, EXTSTS_UDPPKT = 0x200000,
                          EXTSTS_UDPERR = 0x400000;

// ---- Control data: 4096 transmit descriptors, then 256 receive ones.
inline constexpr int SIP_MAXTXDESC = 4096, SIP_MAXRXDESC = 256, SIP_TXQUEUELEN = 256, SIP_NRXSLOT = 256;
inline constexpr size_t SIP_CD_TXOFF = 0, SIP_CD_RXOFF = 0x10000, SIP_CD_SIZE = 0x11000;
struct sip_control_data {
    struct sip_ring_desc scd_txdescs[SIP_MAXTXDESC];
    struct sip_ring_desc scd_rxdescs[SIP_MAXRXDESC];
};
static_assert(offsetof(sip_control_data, scd_rxdescs) == SIP_CD_RXOFF);
static_assert(sizeof(sip_control_data) == SIP_CD_SIZE);

// ---- Family tables (31 words).
struct sip_parm_table {
    uint32_t rxcfg_reg, txcfg_reg;
    uint32_t tx_dma[7];
    uint32_t tx_flth_mask, tx_drth_mask;
    uint32_t rx_dma[7];
    uint32_t unused[2];
    uint32_t isr_dperr, isr_sserr, isr_rmabt, isr_rtabt;
    uint32_t sizemask;
    uint32_t hash_base;
    uint32_t rxbuf_len;
    uint32_t txmap_size, txmap_segs;
    uint32_t tx_desc_per_slot;
    uint32_t nrxdesc;
};
static_assert(sizeof(struct sip_parm_table) == 31 * 4);
extern const struct sip_parm_table sip_parm, gsip_parm;

struct sip_dev_state;

// ---- Chip variants.
struct sip_variant {
    int (*mii_readreg)(device_t, int, int);
    void (*mii_writereg)(device_t, int, int, int);
    void (*mii_statchg)(struct ifnet*);
    void (*set_filter)(struct sip_dev_state*);
    void (*read_macaddr)(struct sip_dev_state*, const struct pci_attach_info*, uint8_t*);
};
extern const struct sip_variant sipcom_variant_sis900, sipcom_variant_dp83815, sipcom_variant_dp83820;

struct sip_product {
    uint16_t sip_vendor;
    uint16_t sip_product;
    const char* sip_name;
    const struct sip_variant* sip_variant;
    int sip_gigabit;
};
extern const struct sip_product sipcom_products[];

inline constexpr uint16_t PCI_VENDOR_SIS = 0x1039, PCI_VENDOR_NS = 0x100b;
inline constexpr uint16_t PCI_PRODUCT_SIS_900 = 0x0900, PCI_PRODUCT_SIS_7016 = 0x7016,
                          PCI_PRODUCT_NS_DP83815 = 0x0020, PCI_PRODUCT_NS_DP83820 = 0x0022;

// ---- Device state.
struct sip_txsoft {
    struct mbuf* txs_mbuf;
    bus_dmamap_t txs_dmamap;
    int txs_firstdesc;
    int txs_lastdesc;
    struct {
        struct sip_txsoft* sqe_next;
    } txs_q;
};
struct sip_txq {
    struct sip_txsoft* sqh_first;
    struct sip_txsoft** sqh_last;
};
struct sip_rxsoft {
    struct mbuf* rxs_mbuf;
    bus_dmamap_t rxs_dmamap;
};

struct sip_dev_state {
    device_t sc_dev;
    device_suspensor_t sc_suspensor;
    pmf_qual_t sc_qual;

    bus_space_tag_t sc_st;
    bus_space_handle_t sc_sh;
    bus_size_t sc_sz;
    bus_dma_tag_t sc_dmat;
    pci_chipset_handle sc_pc;

    bus_dma_segment_t sc_cdseg;
    int sc_cdnseg;
    bus_dmamap_t sc_cddmamap;
    struct sip_control_data* sc_control_data;

    struct ethercom sc_ethercom;
    struct mii_bus_state sc_mii;
    callout_t sc_tick_ch;
    void* sc_ih;

    const struct sip_product* sc_model;
    int sc_gigabit;
    int sc_rev;
    const struct sip_parm_table* sc_parm;
    void (*sc_rxintr)(struct sip_dev_state*);

    struct sip_txsoft sc_txsoft[SIP_TXQUEUELEN];
    struct sip_txq sc_txfreeq;
    struct sip_txq sc_txdirtyq;
    struct sip_rxsoft sc_rxsoft[SIP_NRXSLOT];
    bus_dmamap_t sc_rxspare;  // the next fresh cluster's map (dev/ic/rxbuf.h)

    uint32_t sc_txcfg, sc_rxcfg, sc_imr, sc_rfcr, sc_cfg;
    uint32_t sc_gpior;
    uint32_t sc_tx_fill_thresh, sc_tx_drain_thresh, sc_rx_drain_thresh;

    int sc_flowflags;
    uint32_t sc_pause_value;
    int sc_paused;

    int sc_txfree;
    int sc_txnext;
    int sc_txwin;  // tx_since_intr

    int sc_ntxdesc, sc_ntxdesc_mask, sc_nrxdesc_mask;

    int sc_rxptr;
    int sc_rxdiscard;
    int sc_rxlen;
    struct mbuf* sc_rxhead;
    struct mbuf** sc_rxtailp;
    struct mbuf* sc_rxtail;

    short sc_if_flags;
    uint64_t sc_prev_if_capenable;
    int sc_prev_ec_capenable;
    bool sc_prev_vlan;

    krndsource_t sc_rnd;
};

extern int gsip_copy_small, sip_copy_small;
extern const uint8_t bbr4[16];

// ---- Routines.
const struct sip_product* sipcom_lookup(const struct pci_attach_info* pa, int gigabit);
void sipcom_start(struct ifnet* ifp);
int sipcom_intr(void* arg);
void sipcom_txintr(struct sip_dev_state* sc);
void sip_rxintr(struct sip_dev_state* sc);
void gsip_rxintr(struct sip_dev_state* sc);
int sipcom_add_rxbuf(struct sip_dev_state* sc, int idx);
void sipcom_rxdrain(struct sip_dev_state* sc);
void sipcom_watchdog(struct ifnet* ifp);
int sipcom_reset(struct sip_dev_state* sc);
int sipcom_init(struct ifnet* ifp);
void sipcom_stop(struct ifnet* ifp, int disable);
int sipcom_ioctl(struct ifnet* ifp, u_long cmd, void* data);
int sip_ifflags_cb(struct ethercom* ec);
void sipcom_tick(void* arg);
void sipcom_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr);
void sipcom_sis900_set_filter(struct sip_dev_state* sc);
void sipcom_dp83815_set_filter(struct sip_dev_state* sc);
int sipcom_sis900_mii_readreg(device_t self, int phy, int reg);
void sipcom_sis900_mii_writereg(device_t self, int phy, int reg, int val);
void sipcom_sis900_mii_statchg(struct ifnet* ifp);
int sipcom_dp83815_mii_readreg(device_t self, int phy, int reg);
void sipcom_dp83815_mii_writereg(device_t self, int phy, int reg, int val);
void sipcom_dp83815_mii_statchg(struct ifnet* ifp);
int sipcom_dp83820_mii_readreg(device_t self, int phy, int reg);
void sipcom_dp83820_mii_writereg(device_t self, int phy, int reg, int val);
void sipcom_dp83820_mii_statchg(struct ifnet* ifp);
void sipcom_read_eeprom(bus_space_tag_t st, bus_space_handle_t sh, int word, int wordcnt, uint16_t* data);
void sipcom_sis900_read_macaddr(struct sip_dev_state* sc, const struct pci_attach_info* pa, uint8_t* enaddr);
void sipcom_dp83815_read_macaddr(struct sip_dev_state* sc, const struct pci_attach_info* pa, uint8_t* enaddr);
void sipcom_dp83820_read_macaddr(struct sip_dev_state* sc, const struct pci_attach_info* pa, uint8_t* enaddr);
int sipcom_match(device_t parent, struct cfdata* cf, void* aux);
void sipcom_attach(device_t parent, device_t self, void* aux);
int sipcom_detach(device_t self, int flags);
void sipcom_do_detach(device_t self, int stage);
bool sipcom_suspend(device_t self, const pmf_qual_t* qual);
bool sipcom_resume(device_t self, const pmf_qual_t* qual);
