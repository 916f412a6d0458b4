// Intel i8255x Ethernet controllers: the chip core's state, shared by the
// core (dev/ic/fxp.cpp), its EEPROM and media code and the PCI front end,
// whose state begins with struct fxp_dev_state.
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

#include "dev/mii/miivar.h"

#include "dev/ic/fxpreg.h"

struct mbuf;

#define FXP_NRFABUFS 128  // receive buffers on the list, and their maps
#define FXP_NTXSEG_OFFLOAD 15  // the offload block takes one descriptor
#define FXP_TXBUF_SIZE 2048

// A transmit slot's software side.
struct fxp_tx_soft {
    struct mbuf* mb;      // frame being sent, or none
    bus_dmamap_t dmamap;  // up to 16 segments (15 with the offload block)
};

struct fxp_dev_state {
    device_t dev;
    bus_space_tag_t st;
    bus_space_handle_t sh;
    bus_size_t mapsize;
    bus_dma_tag_t dmat;

    struct ethercom ec;
    struct mii_bus_state mii;  // its media list serves the 80c24 too
    callout_t tick_ch;

    bus_dmamap_t cddmamap;
    bus_dma_segment_t cdseg;
    struct fxp_dma_area* cd;

    struct fxp_tx_soft txs[FXP_NTXSLOTS];

    int rfa_size;          // FXP_RFD_SIZE or FXP_RFD_SIZE_EXT
    struct ifq rxq;        // receive buffers in the order the chip fills them
    bus_dmamap_t rxmaps[FXP_NRFABUFS];  // a stack: buffers take rxmaps[rxmap_idx++]
    int rxmap_idx;
    bus_dmamap_t rxspare;  // the next fresh cluster's map (dev/ic/rxbuf.h); a buffer's own is its m_owner

    int rx_idle;           // ticks without a received frame
    int txcmd;             // FXP_CB_COMMAND_XMIT or FXP_CB_COMMAND_IPCBXMIT
    int rev;               // PCI revision
    int flags;             // FXPF_*

    int int_delay;         // microcode tunables now loaded
    int bundle_max;

    int txpending;         // slots in use, trailing no-ops included
    int txdirty;           // oldest slot not reclaimed
    int txlast;            // newest slot filled

    bool enabled;
    int (*enable)(struct fxp_dev_state* sc);
    void (*disable)(struct fxp_dev_state* sc);

    int eeprom_size;       // address bits: 6 or 8
    int phy_primary_device;

    void* ih;
    krndsource_t rnd_source;

    uint32_t pci_saved[5];  // configuration 0x04, 0x0c, 0x10, 0x14, 0x18
};

#define FXP_SCB_CUS(sc) (FXP_READ_1(sc, FXP_CSR_SCB_RUSCUS) >> 6)

static inline uint8_t FXP_READ_1(struct fxp_dev_state* sc, bus_size_t off) {
    return bus_space_read_1(sc->st, sc->sh, off);
}
static inline uint16_t FXP_READ_2(struct fxp_dev_state* sc, bus_size_t off) {
    return bus_space_read_2(sc->st, sc->sh, off);
}
static inline uint32_t FXP_READ_4(struct fxp_dev_state* sc, bus_size_t off) {
    return bus_space_read_4(sc->st, sc->sh, off);
}
static inline void FXP_WRITE_1(struct fxp_dev_state* sc, bus_size_t off, uint8_t v) {
    bus_space_write_1(sc->st, sc->sh, off, v);
}
static inline void FXP_WRITE_2(struct fxp_dev_state* sc, bus_size_t off, uint16_t v) {
    bus_space_write_2(sc->st, sc->sh, off, v);
}
static inline void FXP_WRITE_4(struct fxp_dev_state* sc, bus_size_t off, uint32_t v) {
    bus_space_write_4(sc->st, sc->sh, off, v);
}

// Offsets and bus addresses in the control-data area.
#define FXP_CDOFF(x) offsetof(struct fxp_dma_area, x)
#define FXP_CDTXOFF(i) (FXP_CDOFF(tx) + (size_t)(i) * sizeof(struct fxp_tx_slot))
static inline bus_addr_t FXP_CDADDR(const struct fxp_dev_state* sc, size_t off) {
    return sc->cddmamap->dm_segs[0].ds_addr + off;
}
static inline bus_addr_t FXP_CDTXADDR(const struct fxp_dev_state* sc, int i) {
    return FXP_CDADDR(sc, FXP_CDTXOFF(i));
}
static inline void FXP_CDSYNC(struct fxp_dev_state* sc, size_t off, size_t len, int ops) {
    bus_dmamap_sync(sc->dmat, sc->cddmamap, off, len, ops);
}

static inline bool FXP_IS_ENABLED(const struct fxp_dev_state* sc) { return sc->enabled; }

// A row of the media table: the set-up routine for an EEPROM PHY type
// (-1 matches any).
struct fxp_phytype {
    int fp_phy;
    void (*fp_init)(struct fxp_dev_state* sc);
};

// A microcode image by PCI revision; index 0 means the image lacks the word.
// The images are chip firmware supplied with the board: a row without one
// loads nothing.
struct fxp_ucode {
    int revision;           // 0 ends the table
    const uint32_t* ucode;
    int length;             // 32-bit words
    int int_delay_offset;
    int bundle_max_offset;
};

struct fxp_pci_state;
struct pmf_qual;
struct pci_attach_info;
struct cfdata;

extern "C" {

// ---- System-wide tunables.
extern int tx_threshold;   // transmit threshold byte, raised after underruns
extern int fxp_copy_small; // copy received frames of up to 200 bytes
extern int fxp_int_delay;  // microcode interrupt delay, microseconds
extern int fxp_bundle_max;

extern const struct fxp_phytype fxp_phytype_table[];
extern struct fxp_ucode ucode_table[];

// ---- Data path (dev/ic/fxp.cpp).
void fxp_start(struct ifnet* ifp);
int fxp_intr(void* arg);
void fxp_txintr(struct fxp_dev_state* sc);
int fxp_rxintr(struct fxp_dev_state* sc);
void fxp_rx_hwcksum(struct fxp_dev_state* sc, struct mbuf* m, const struct fxp_rx_frame* rfa, unsigned len);
int fxp_add_rfabuf(struct fxp_dev_state* sc, bus_dmamap_t rxmap, int unload);
void fxp_rxdrain(struct fxp_dev_state* sc);
void fxp_watchdog(struct ifnet* ifp);
// Waits for the SCB command byte to read 0 (logs and goes on when it never does).
void fxp_scb_wait(struct fxp_dev_state* sc);

// ---- Initialisation and control (dev/ic/fxp.cpp).
void fxp_attach(struct fxp_dev_state* sc);
int fxp_detach(struct fxp_dev_state* sc);
int fxp_activate(device_t self, int act);
int fxp_init(struct ifnet* ifp);
void fxp_stop(struct ifnet* ifp, int disable);
int fxp_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void fxp_tick(void* arg);
int fxp_enable(struct fxp_dev_state* sc);
void fxp_disable(struct fxp_dev_state* sc);
void fxp_mc_setup(struct fxp_dev_state* sc);
void fxp_load_ucode(struct fxp_dev_state* sc);

// ---- Serial EEPROM and media.
void fxp_get_info(struct fxp_dev_state* sc, uint8_t* enaddr);
void fxp_autosize_eeprom(struct fxp_dev_state* sc);
void fxp_read_eeprom(struct fxp_dev_state* sc, uint16_t* data, int offset, int words);
void fxp_write_eeprom(struct fxp_dev_state* sc, uint16_t* data, int offset, int words);
void fxp_eeprom_update_cksum(struct fxp_dev_state* sc);
void fxp_eeprom_shiftin(struct fxp_dev_state* sc, int data, int length);
void fxp_mii_initmedia(struct fxp_dev_state* sc);
void fxp_80c24_initmedia(struct fxp_dev_state* sc);
void fxp_mii_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr);
void fxp_80c24_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr);
int fxp_80c24_mediachange(struct ifnet* ifp);
int fxp_mdi_read(device_t dev, int phy, int reg);
void fxp_mdi_write(device_t dev, int phy, int reg, int value);
void fxp_statchg(struct ifnet* ifp);

// ---- PCI front end (dev/pci/if_fxp_pci.cpp), which lays out
// struct fxp_pci_state behind the core state.
extern struct cfattach fxp_pci_ca;
extern struct cfdriver fxp_cd;
int fxp_pci_match(device_t parent, struct cfdata* cf, void* aux);
void fxp_pci_attach(device_t parent, device_t self, void* aux);
int fxp_pci_detach(device_t self, int flags);
int fxp_pci_enable(struct fxp_dev_state* sc);
bool fxp_pci_resume(device_t dev, const struct pmf_qual* qual);
void fxp_pci_confreg_restore(struct fxp_pci_state* psc);

}  // extern "C"
