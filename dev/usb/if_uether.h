// The shared body of the USB network adapter drivers (aue, axe, cue, kue,
// udav, url, upl): one transmit and one receive slot over bulk pipes,
// attach, init, link-gated start, the completions, the link tick on
// "usbtask-dr", the watchdog, the ioctls, stop and detach with its wait for
// users.  A driver supplies its chip as a constant `ue_ops` (hooks and the
// behaviours that differ between drivers, as flags and numbers) and keeps
// its own entry points (`udav_attach`, `udav_start`, ...) as one-line
// calls into this layer.
//
// How a driver plugs in:
//  - Its softc starts with `struct ue_softc ue;` (first member: the layer
//    and the driver cast between the two); the cfattach's size is the
//    driver's softc.  Chip state follows.
//  - match: `ue_match(uaa, &drv_ops)` over ops->devs.
//  - attach: `ue_attach(&sc->ue, self, uaa, &drv_ops)`; the layer runs the
//    whole sequence and calls ops->attach_chip at the network level to reset
//    the chip and read the station address.
//  - detach/activate: `ue_detach(&sc->ue, flags)`, `ue_activate(&sc->ue, act)`.
//  - The interface hooks (start, ioctl, watchdog, init, stop) are the
//    layer's `ue_if_*` unless the driver sets its own after attach; per-
//    driver names may wrap them (`udav_start(ifp) { ue_if_start(ifp); }`).
//  - Register access that sleeps goes between `ue_ref`/`ue_unref` (so that
//    detach waits for it) and PHY sequences under `ue_mii_acquire`/
//    `ue_mii_release`.  `ue_dying(sc)` is true once the device is going.
//  - Receive: ops->rx_decode gets the received bytes of one transfer and
//    calls `ue_rx_frame` for each good frame (or `ue_rx_error` for a bad
//    one, `ue_rx_collision` for a late collision); the layer copies the
//    frame into an mbuf and hands it to BPF and to the interface's input.
//  - Sources: the driver's .cpp goes in KERNEL_NIC_SOURCES
//    (dev/usb/sources.cmake), as if_udav.cpp does.
//  - Transmit: ops->encap writes the chip's form of one packet into the
//    slot buffer and returns the bulk length (or -1: the packet is dropped
//    as an output error).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/mii/miivar.h"
#include "dev/usb/usbdi.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/rwlock.h"
#include "sys/time.h"

struct mbuf;
struct ue_softc;

// One transfer slot; every driver has one per direction.
struct ue_chain {
    struct ue_softc* owner;
    usbd_xfer_handle xfer;  // allocated at the first init, kept until stop
    uint8_t* buf;           // the transfer's DMA buffer, ue_bufsz bytes
    struct mbuf* mbuf;      // rx: the spare cluster; tx: the packet in flight
    int idx;                // always 0
};

// Endpoint slots of ue_ed / ue_ep.
enum { UE_ENDPT_RX = 0, UE_ENDPT_TX = 1, UE_ENDPT_INTR = 2, UE_ENDPT_MAX = 3 };
#define UE_NEED_RX (1u << UE_ENDPT_RX)
#define UE_NEED_TX (1u << UE_ENDPT_TX)
#define UE_NEED_INTR (1u << UE_ENDPT_INTR)

// Behaviours that differ between the drivers (ue_ops.flags).
#define UE_APRINT 0x00000001u         // messages via aprint_error_dev, else printf "%s: "
#define UE_NEWSTYLE 0x00000002u       // udav/url form: init/stop hooks in the interface,
                                      // every ioctl through ether_ioctl, attach errors set
                                      // dying, init always stops first, detach waits first,
                                      // rx completion does not test running
#define UE_HAS_PHY 0x00000004u        // MII attached (unless ue_nophy at attach)
#define UE_LINK_GATE 0x00000008u      // start waits for the link flag
#define UE_TX_FREE_NOW 0x00000010u    // the packet is freed once copied (axe, kue)
#define UE_TX_STOP_DIRECT 0x00000020u // a submit failure stops at once (else the stop task)
#define UE_TX_SILENT 0x00000040u      // a submit failure prints nothing (axe)
#define UE_RX_NOCOUNT 0x00000080u     // rx error message without a count (axe)
#define UE_RX_NOALIGN 0x00000100u     // receive mbuf not trimmed by 2 bytes (upl)
#define UE_RX_PERFRAME 0x00000200u    // an mbuf per frame, none kept in the slot (axe, kue)
#define UE_WD_DYINGCHK 0x00000400u    // the watchdog ignores a dying device (cue, kue, upl)
#define UE_WD_NORESTART 0x00000800u   // the watchdog does not call start (udav, url)
#define UE_NO_TICK 0x00001000u        // no statistics callout (kue, upl)
#define UE_LINK_SET1 0x00002000u      // the tick sets the link flag to 1 (axe; others add 1)
#define UE_MII_RWLOCK 0x00004000u     // the MII lock is a reader/writer lock (url)
#define UE_DETACH_WAIT 0x00008000u    // detach waits for users (aue, axe; udav/url by NEWSTYLE)
#define UE_INIT_STOPS 0x00010000u     // init stops a running interface first (axe)
#define UE_IFHOOKS 0x00020000u        // init and stop hooks in the interface (axe; NEWSTYLE)
#define UE_NOT_ETHER 0x00040000u      // a bare ifnet: ops->ifattach replaces the Ethernet attach (upl)

struct ue_ops {
    const char* name;     // "udav": the "%s_send error" message
    uint32_t flags;       // UE_*
    uint32_t need_eps;    // UE_NEED_*: absent ones end attach with "missing endpoint"
    uint32_t bufsz;       // slot buffer size (ue_bufsz may be changed by attach_chip)
    uint16_t tx_xflags;   // USBD_FORCE_SHORT_XFER | USBD_NO_COPY or USBD_NO_COPY
    uint32_t tx_timeout;  // ms
    int watchdog;         // seconds
    uint32_t intr_len;    // interrupt pipe opened at init when non-zero
    int intr_ival;        // ms
    const char* ep_msg;   // "couldn't get ep %d\n" and the like
    // The device table: rows start with vendor and product (struct
    // usb_devno); rows of 6 bytes or more carry the 16-bit device flags next.
    const void* devs;
    unsigned ndevs, devsz;

    // Attach, at the network level: reset and read the station address.
    // Nonzero ends attach (the hook printed why).
    int (*attach_chip)(struct ue_softc* sc, uint8_t* enaddr);
    // Init step 2: reset, station address, receive filter, start-up
    // registers (nonzero: init fails with it).
    int (*init_chip)(struct ue_softc* sc);
    // Init step 5: after the slots; the filter and the enables.
    void (*start_chip)(struct ue_softc* sc);
    void (*stop_chip)(struct ue_softc* sc);         // quiesce (not called when dying)
    void (*setmulti)(struct ue_softc* sc);          // rewrite the filter
    void (*setpromisc)(struct ue_softc* sc);        // old-style flags ioctl (null: setmulti)
    int (*encap)(struct ue_softc* sc, struct mbuf* m, uint8_t* buf);  // bulk length or -1
    void (*rx_decode)(struct ue_softc* sc, uint8_t* buf, uint32_t len);
    void (*intr_packet)(struct ue_softc* sc, const uint8_t* buf, uint32_t len);  // may be null
    void (*tick)(struct ue_softc* sc);          // replaces the link tick (cue); may be null
    void (*mcast_reset)(struct ue_softc* sc);   // ENETRESET while running (aue: wake thread); null: setmulti
    void (*ifattach)(struct ue_softc* sc, const uint8_t* enaddr);  // UE_NOT_ETHER only
    void (*ifdetach)(struct ue_softc* sc);                          // UE_NOT_ETHER only
    // MII callbacks (UE_HAS_PHY) and media hooks (null: ether_mediachange/status).
    mii_readreg_t miibus_readreg;
    mii_writereg_t miibus_writereg;
    mii_statchg_t miibus_statchg;
    int (*ifmedia_change)(struct ifnet* ifp);
    void (*ifmedia_status)(struct ifnet* ifp, struct ifmediareq* ifmr);
};

// The layer's part of every driver's softc (first member).
struct ue_softc {
    device_t ue_dev;
    usbd_device_handle ue_udev;
    usbd_interface_handle ue_iface;
    uint16_t ue_vendor, ue_product;
    int ue_ed[UE_ENDPT_MAX];  // endpoint addresses, -1 absent
    usbd_pipe_handle ue_ep[UE_ENDPT_MAX];
    struct ethercom ue_ec;
    struct mii_bus_state ue_mii;
    callout_t ue_stat_ch;
    krndsource_t ue_rnd;
    struct ue_chain ue_tx, ue_rx;
    int ue_link;
    int ue_if_flags;  // interface flags at the last flags ioctl
    int ue_dying;
    int ue_attached;
    int ue_refcnt;
    unsigned ue_rx_errs, ue_intr_errs;
    struct timeval ue_rx_notice;
    struct usb_task ue_tick_task, ue_stop_task;
    kmutex_t ue_mii_lock;
    krwlock_t ue_mii_rwlock;
    uint16_t ue_flags;  // the device table row's flags
    bool ue_nophy;      // set by attach_chip: no MII, link flag kept at 1
    const struct ue_ops* ue_ops;
    uint32_t ue_bufsz;
    uint8_t ue_intr_buf[8];
    uint8_t ue_enaddr[ETHER_ADDR_LEN];
};

static inline struct ifnet* ue_ifp(struct ue_softc* sc) { return &sc->ue_ec.ec_if; }
static inline struct ue_softc* ue_from_ifp(struct ifnet* ifp) { return static_cast<struct ue_softc*>(ifp->if_softc); }
static inline bool ue_dying(const struct ue_softc* sc) { return sc == nullptr || sc->ue_dying != 0; }

// ---- Autoconfiguration.
int ue_match(const struct usb_attach_arg* uaa, const struct ue_ops* ops);  // 13 on a table row, else 0
void ue_attach(struct ue_softc* sc, device_t self, struct usb_attach_arg* uaa, const struct ue_ops* ops);
int ue_detach(struct ue_softc* sc, int flags);
int ue_activate(struct ue_softc* sc, int act);

// ---- Interface hooks (if_softc is the ue_softc).
void ue_if_start(struct ifnet* ifp);
int ue_if_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void ue_if_watchdog(struct ifnet* ifp);
int ue_if_init(struct ifnet* ifp);
void ue_if_stop(struct ifnet* ifp, int disable);
int ue_init(struct ue_softc* sc);
void ue_stop(struct ue_softc* sc, int disable);

// ---- Completions and tasks (exported for drivers that wrap them).
void ue_rxeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void ue_txeof(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void ue_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status status);
void ue_tick(void* arg);
void ue_tick_task(void* arg);
void ue_stop_task(void* arg);

// A fresh 2048-byte receive cluster into the slot (ENOBUFS with the
// message when there is none).
int ue_newbuf(struct ue_softc* sc, struct ue_chain* c);

// ---- Called by rx_decode.
// Hands one frame up (copied; len bytes at frame).  Counts an input error
// when no mbuf is to be had.
void ue_rx_frame(struct ue_softc* sc, const uint8_t* frame, uint32_t len);
static inline void ue_rx_error(struct ue_softc* sc) { ue_ifp(sc)->if_ierrors++; }
static inline void ue_rx_collision(struct ue_softc* sc) { ue_ifp(sc)->if_collisions++; }

// ---- Helpers for the chip code.
// The reference-count bracket around a USB request; the last unref of a
// detaching device wakes detach.
void ue_ref(struct ue_softc* sc);
void ue_unref(struct ue_softc* sc);
void ue_mii_acquire(struct ue_softc* sc);  // ue_ref + the MII lock
void ue_mii_release(struct ue_softc* sc);
// A vendor request under the reference count (5000 ms); a dying device
// answers success without a request, reads as zeros.
usbd_status ue_ctl(struct ue_softc* sc, uint8_t type, uint8_t req, uint16_t value, uint16_t index, void* buf,
                   uint16_t len);
// A message with the device name first (aprint_error_dev or printf by UE_APRINT).
void ue_printf(struct ue_softc* sc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Hashes each listed group with hash(addr) into a 64-bit table; false at a
// range (the caller then opens the filter to all multicast).  Sets or
// clears IFF_ALLMULTI accordingly.
bool ue_multi_hash64(struct ue_softc* sc, uint32_t (*hash)(const uint8_t* addr), uint8_t table[8]);
// Pads a frame copied to buf[0..len) with zeros to min; the padded length.
uint32_t ue_copy_pad(struct mbuf* m, uint8_t* buf, uint32_t min);
