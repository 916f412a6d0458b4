// Davicom-type USB Ethernet bridges: registers, framing, entry points.
#pragma once

#include <stdint.h>

#include "dev/usb/if_uether.h"

// Vendor requests.
#define UDAV_REQ_REG_READ 0x00
// The bytes go in the data stage, for runs of registers such as the station address.
#define UDAV_REQ_REG_WRITE 0x01
// Carries one byte in wValue, without a data stage.
#define UDAV_REQ_REG_WRITE1 0x03

// Registers.
#define UDAV_NCR 0x00
#define UDAV_NCR_EXT_PHY 0x80
#define UDAV_NCR_LBK1 0x04
#define UDAV_NCR_LBK0 0x02
// The chip clears this bit when the reset is done; udav_reset polls for that.
#define UDAV_NCR_RST 0x01
#define UDAV_RCR 0x05
#define UDAV_RCR_DIS_LONG 0x20
#define UDAV_RCR_DIS_CRC 0x10
#define UDAV_RCR_ALL 0x08
#define UDAV_RCR_PRMSC 0x02
#define UDAV_RCR_RXEN 0x01
#define UDAV_EPCR 0x0B
#define UDAV_EPCR_EPOS 0x08
#define UDAV_EPCR_ERPRR 0x04
#define UDAV_EPCR_ERPRW 0x02
#define UDAV_EPAR 0x0C
#define UDAV_EPAR_PHY_ADR0 0x40
#define UDAV_EPAR_EROA_MASK 0x1F
// First of two data bytes, low byte first.
#define UDAV_EPDRL 0x0D
// Six consecutive registers.
#define UDAV_PAR 0x10
// Eight consecutive registers, a 64-bit hash table.
#define UDAV_MAR 0x16
#define UDAV_GPCR 0x1E
#define UDAV_GPCR_GEP_CNTL0 0x01
#define UDAV_GPR 0x1F
#define UDAV_GPR_GEPIO0 0x01

// Receive status byte.
#define UDAV_RSR_LCS 0x20  // late collision
// Every bit but 0x40, and so the late collision bit as well.
#define UDAV_RSR_ERR 0xBF  // any of these drops the frame

// Set in the last column of the device table.
#define UDAV_NO_PHY 0x0002  // device flag: no usable PHY

#define UDAV_BUFSZ 1536
#define UDAV_TX_TIMEOUT 1000  // ms
// Polls 10 us apart, so about 10 ms besides the time of the requests.
#define UDAV_RESET_TRIES 1000
// Length, low byte first.
#define UDAV_TX_HDR 2
// Status byte, then the length, low byte first.
#define UDAV_RX_HDR 3
// Shorter frames are zero-padded to this length, which excludes the prefix.
#define UDAV_MIN_FRAME 60

struct udav_softc {
    struct ue_softc ue;  // first
    // Copied from ue_flags at attach.
    uint16_t udav_flags;
};

usbd_status udav_csr_read(struct udav_softc* sc, int offset, void* buf, int len);
usbd_status udav_csr_write(struct udav_softc* sc, int offset, const void* buf, int len);
// Gives 0 when the read fails.
uint8_t udav_csr_read1(struct udav_softc* sc, int offset);
usbd_status udav_csr_write1(struct udav_softc* sc, int offset, uint8_t v);
// Does nothing once the device is dying.
void udav_reset(struct udav_softc* sc);
void udav_setmulti(struct udav_softc* sc);
// Returns the transfer length, or -1 when the frame does not fit.
int udav_encap(struct ue_softc* ue, struct mbuf* m, uint8_t* buf);
// One received transfer: status, length with CRC, frame.
void udav_rx_frame(struct udav_softc* sc, const uint8_t* buf, uint32_t total);

int udav_miibus_readreg(device_t dev, int phy, int reg);
void udav_miibus_writereg(device_t dev, int phy, int reg, int data);
void udav_miibus_statchg(struct ifnet* ifp);
int udav_ifmedia_change(struct ifnet* ifp);
void udav_ifmedia_status(struct ifnet* ifp, struct ifmediareq* ifmr);

extern const struct ue_ops udav_ops;

int udav_match(device_t parent, struct cfdata* match, void* aux);
void udav_attach(device_t parent, device_t self, void* aux);
int udav_detach(device_t self, int flags);
int udav_activate(device_t self, int act);
void udav_start(struct ifnet* ifp);
int udav_init(struct ifnet* ifp);
void udav_stop(struct ifnet* ifp, int disable);
int udav_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void udav_watchdog(struct ifnet* ifp);
