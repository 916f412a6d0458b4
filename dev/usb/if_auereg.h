// ADMtek AN986/AN8511/ADM8515 USB Ethernet chips: vendor requests,
// registers, frame formats and the per-device flags of the aue driver.
#pragma once

#include <stdint.h>

#include "dev/usb/if_uether.h"
#include "dev/usb/usbdi.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/spl.h"

#define AUE_UR_READREG 0xF0
#define AUE_UR_WRITEREG 0xF1

#define AUE_CTL0 0x00
#define AUE_CTL0_ALLMULTI 0x02
#define AUE_CTL0_RXSTAT_APPEND 0x08
#define AUE_CTL0_RX_ENB 0x40
#define AUE_CTL0_TX_ENB 0x80
#define AUE_CTL1 0x01
#define AUE_CTL1_RESETMAC 0x08
#define AUE_CTL1_SPEEDSEL 0x10
#define AUE_CTL1_DUPLEX 0x20
#define AUE_CTL2 0x02
#define AUE_CTL2_EP3_CLR 0x01
#define AUE_CTL2_RX_PROMISC 0x04
#define AUE_MAR0 0x08  // 0x08 .. 0x0F: the 64-bit multicast hash
#define AUE_PAR0 0x10  // 0x10 .. 0x15: station address
#define AUE_REG_1D 0x1D
#define AUE_REG_7B 0x7B
#define AUE_REG_81 0x81
#define AUE_EE_REG 0x20
#define AUE_EE_DATA 0x21
#define AUE_EE_CTL 0x23
#define AUE_EECTL_READ 0x02
#define AUE_EECTL_DONE 0x04
#define AUE_PHY_ADDR 0x25
#define AUE_PHY_DATA 0x26
#define AUE_PHY_CTL 0x28
#define AUE_PHYCTL_WRITE 0x20
#define AUE_PHYCTL_READ 0x40
#define AUE_PHYCTL_DONE 0x80
#define AUE_GPIO0 0x7E
#define AUE_GPIO_SEL0 0x06
#define AUE_GPIO_SEL1 0x24
#define AUE_GPIO_OUT 0x26

// Device flags of the table rows.
#define AUE_FLAG_LSYS 0x0001  // alt-GPIO wiring; the PHY's register 0x1B wants bit 0x0004 on link changes
#define AUE_FLAG_PNA 0x0002   // HomePNA
#define AUE_FLAG_PII 0x0004   // second generation

#define AUE_PHY_1B 0x1B

#define AUE_TIMEOUT 1000   // polls of a done bit
#define AUE_BUFSZ 1536
#define AUE_INTR_PKTLEN 8
#define AUE_INTR_INTERVAL 100  // ms
#define AUE_TX_TIMEOUT 10000   // ms

// Transmit status, byte 0 of the interrupt packet.
#define AUE_TXSTAT0_LATECOLL 0x20
#define AUE_TXSTAT0_EXCESSCOLL 0x40
// Receive status, byte 2 of the 4-byte trailer.
#define AUE_RXSTAT_ERRORS 0x1E

struct aue_type {
    struct usb_devno aue_dev;
    uint16_t aue_flags;
};

extern const struct aue_type aue_devs[];
extern const unsigned aue_ndevs;

// The Belkin converter's vendor and product: the pair is also used by a
// device of another class, which belongs to other drivers.
#define AUE_BELKIN_VENDOR 0x050D
#define AUE_BELKIN_PRODUCT 0x0121

// True when a device of these ids and device class is not this driver's
// whatever the table says.
bool aue_refused(uint16_t vendor, uint16_t product, uint8_t device_class);
// The bit of the 64-bit hash table a multicast address sets.
unsigned aue_mchash(const uint8_t* addr);
// The length of the frame a received transfer of `total` bytes carries, or
// -1 when the transfer is an input error.
int aue_rx_frame_len(const uint8_t* buf, uint32_t total);

// The handshake with the thread that rewrites the receive filter.  A
// wake-up that comes while the thread is at work is remembered, so a
// change made meanwhile is written by another round.
struct aue_mcsync {
    kmutex_t lock;
    kcondvar_t work;    // "auemc"
    kcondvar_t closed;  // "auemccl"
    int closing GUARDED_BY(lock);
    int pending GUARDED_BY(lock);
    int done GUARDED_BY(lock);
};
void aue_mcsync_init(struct aue_mcsync* s);
void aue_mcsync_destroy(struct aue_mcsync* s);
// Asks for a round.
void aue_mcsync_wake(struct aue_mcsync* s);
// The thread: waits for a round; false once it is to end.
bool aue_mcsync_next(struct aue_mcsync* s);
// The thread, leaving its loop.
void aue_mcsync_exit(struct aue_mcsync* s);
// Detach: ends the thread and waits until it has left its loop.
void aue_mcsync_close(struct aue_mcsync* s);

struct aue_softc {
    struct ue_softc aue_ue;  // first: the layer's part
    struct aue_mcsync aue_mc;
    bool aue_mc_running;
};

extern const struct ue_ops aue_ops;
