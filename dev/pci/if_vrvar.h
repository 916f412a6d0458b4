// VIA Rhine 10/100 Ethernet: the controller state and the driver's entry
// points (dev/pci/if_vr.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/mii/miivar.h"
#include "dev/pci/if_vrreg.h"
#include "dev/pci/pcivar.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/pmf.h"
#include "sys/rnd.h"

// Gathers what one Ethernet controller needs into a single structure and declares the functions
// that work on it. The functions reach that state by different handles: the autoconfiguration,
// power and MII ones take a device_t, the network ones take an ifnet, and the interrupt and tick
// ones take an untyped pointer. The descriptor rings live in a separate control block, with a
// software array beside each ring.
struct mbuf;

// Software companion of one descriptor: it pairs a packet buffer with the DMA map for it, neither
// of which has room in the 16-byte hardware descriptor.
struct vr_descsoft {
    struct mbuf* ds_mbuf;
    bus_dmamap_t ds_dmamap;
};

inline constexpr int VR_NEED_RESTART = 0x1;

struct vr_state {
    device_t dev;
    void* intr_cookie;
    bus_space_tag_t reg_tag;
    bus_space_handle_t reg_handle;
    bus_dma_tag_t dma_tag;
    pci_chipset_tag_t pci_chipset;
    pcitag_t pci_tag;
    struct ethercom ec;
    uint8_t station_addr[ETHER_ADDR_LEN];
    struct mii_bus_state mii;
    uint32_t pci_id;
    uint8_t revision;
    callout_t tick_callout;
    bus_dmamap_t cd_map;
    // Both arrays have the same length as the hardware rings, so one index, advanced with
    // VR_NEXTTX or VR_NEXTRX, serves a descriptor and its companion entry.
    struct vr_descsoft tx_soft[VR_NTXDESC];
    struct vr_descsoft rx_soft[VR_NRXDESC];
    // Points at the 2048-byte block with both rings; VR_CD_TXOFF and VR_CD_RXOFF give the rings'
    // places within it.
    struct vr_control_data* control_data;
    int tx_pending;
    int tx_dirty;
    int tx_last;
    int rx_next;
    pcireg_t saved_bar0, saved_bar1, saved_intline;
    uint8_t link_up;
    int need_restart;
    int saved_if_flags;
    struct krndsource rnd_source;
};

extern struct cfattach vr_ca;

int vr_probe(device_t parent, struct cfdata* cf, void* aux);
void vr_attach(device_t parent, device_t self, void* aux);
int vr_intr(void* arg);
void vr_start(struct ifnet* ifp);
void vr_watchdog(struct ifnet* ifp);
void vr_tick(void* arg);
void vr_txeof(struct vr_state* sc);
void vr_rxeof(struct vr_state* sc);
int vr_init(struct ifnet* ifp);
void vr_stop(struct ifnet* ifp, int disable);
int vr_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void vr_reset(struct vr_state* sc);
void vr_setmulti(struct vr_state* sc);
void vr_rxdrain(struct vr_state* sc);
int vr_mii_readreg(device_t self, int phy, int reg);
void vr_mii_writereg(device_t self, int phy, int reg, int val);
void vr_mii_statchg(struct ifnet* ifp);
// The bit-level access works in 32-bit values, although the VR_MIICMD bits all fit in one byte.
uint32_t vr_mii_bitbang_read(device_t self);
void vr_mii_bitbang_write(device_t self, uint32_t val);
bool vr_resume(device_t self, const pmf_qual_t* qual);
bool vr_shutdown(device_t self, int how);
int vr_restore_state(pci_chipset_tag_t pc, pcitag_t tag, device_t self, int state);
