// Realtek RTL8150L USB Ethernet adapters: registers, framing, entry points.
#pragma once

#include <stdint.h>

#include "dev/usb/if_uether.h"

// Names the chip addresses, register bits and framing sizes that the driver and the common layer's
// hooks share, and declares the entry points. The register numbers are addresses for url_mem,
// which the width-specific helpers wrap; the caller has to pick the helper that fits the
// register's width.
#define URL_REQ_MEM 0x05  // value = chip address, index 0

// Registers.
#define URL_IDR 0x120   // station address, 6 bytes
#define URL_MAR0 0x126  // hash bits 0-31
#define URL_MAR4 0x12A  // hash bits 32-63
#define URL_CR 0x12E
#define URL_CR_SOFT_RST 0x10
#define URL_CR_RE 0x08
#define URL_CR_TE 0x04
#define URL_TCR 0x12F
// A mask of bits to clear in URL_TCR, not a value to write.
#define URL_TCR_INIT_CLEAR 0xD1
#define URL_RCR 0x130
#define URL_RCR_AAP 0x0001
#define URL_RCR_AAM 0x0002
#define URL_RCR_APM 0x0004
#define URL_RCR_AB 0x0008
#define URL_RCR_AM 0x0010
#define URL_RCR_TAIL 0x0080
#define URL_MSR 0x137
#define URL_BMCR 0x140
#define URL_BMSR 0x142
#define URL_ANAR 0x144
#define URL_ANLP 0x146

#define URL_RXSTAT_VALID 0x1000  // in the trailer's first 16 bits

#define URL_BUFSZ 1536
#define URL_TX_TIMEOUT 1000  // ms
// Polls of the reset bit, 10 microseconds apart.
#define URL_RESET_TRIES 1000
#define URL_TRAILER 4
// The Ethernet minimum of 64 bytes less the 4-byte CRC.
#define URL_MIN_FRAME 60

// The common layer's pointer is cast to this type and back, so ue must remain at offset 0.
struct url_softc {
    struct ue_softc ue;  // first
};

usbd_status url_mem(struct url_softc* sc, bool write, int addr, void* buf, int len);
// The reads return 0 on failure; the writes return 0 on success or on a dying device, and -1 when
// the request fails.
int url_csr_read_1(struct url_softc* sc, int addr);
int url_csr_read_2(struct url_softc* sc, int addr);
int url_csr_write_1(struct url_softc* sc, int addr, int val);
int url_csr_write_2(struct url_softc* sc, int addr, int val);
int url_csr_write_4(struct url_softc* sc, int addr, int val);
void url_reset(struct url_softc* sc);
void url_setmulti(struct url_softc* sc);
int url_encap(struct ue_softc* ue, struct mbuf* m, uint8_t* buf);
// One received transfer: frame, then the 4-byte status trailer.
void url_rx_frame(struct url_softc* sc, const uint8_t* buf, uint32_t total);

int url_int_miibus_readreg(device_t dev, int phy, int reg);
void url_int_miibus_writereg(device_t dev, int phy, int reg, int data);
void url_miibus_statchg(struct ifnet* ifp);
int url_ifmedia_change(struct ifnet* ifp);
void url_ifmedia_status(struct ifnet* ifp, struct ifmediareq* ifmr);

extern const struct ue_ops url_ops;

int url_match(device_t parent, struct cfdata* match, void* aux);
void url_attach(device_t parent, device_t self, void* aux);
int url_detach(device_t self, int flags);
int url_activate(device_t self, int act);
void url_start(struct ifnet* ifp);
int url_init(struct ifnet* ifp);
void url_stop(struct ifnet* ifp, int disable);
int url_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void url_watchdog(struct ifnet* ifp);
