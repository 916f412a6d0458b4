// VIA Rhine 10/100 Ethernet: registers and descriptors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"

// ---- Registers (offsets in either window).
inline constexpr bus_size_t VR_PAR0 = 0x00, VR_RXCFG = 0x06, VR_TXCFG = 0x07, VR_COMMAND = 0x08, VR_ISR = 0x0c,
                            VR_IMR = 0x0e, VR_MAR0 = 0x10, VR_MAR1 = 0x14, VR_RXADDR = 0x18, VR_TXADDR = 0x1c,
                            VR_BCR0 = 0x6e, VR_BCR1 = 0x6f, VR_MIICMD = 0x70, VR_EECSR = 0x74, VR_MISC_CR1 = 0x81,
                            VR_STICKHW = 0x83;

// These are one-byte values for a one-byte register: VR_TXCFG sits at the very next offset, 0x07,
// so a wider access at VR_RXCFG would also reach the transmit settings.
inline constexpr uint8_t VR_RXCFG_RX_MULTI = 0x04, VR_RXCFG_RX_BROAD = 0x08, VR_RXCFG_RX_PROMISC = 0x10;
inline constexpr uint16_t VR_CMD_START = 0x0002, VR_CMD_STOP = 0x0004, VR_CMD_RX_ON = 0x0008, VR_CMD_TX_ON = 0x0010,
                          VR_CMD_TX_GO = 0x0020, VR_CMD_RX_GO = 0x0040, VR_CMD_FULLDUPLEX = 0x0400,
                          VR_CMD_RESET = 0x8000;
// What the initialisation writes: start, both engines, a receive poll and
// 0x0800.
inline constexpr uint16_t VR_CMD_INIT = 0x085a;

inline constexpr uint16_t VR_ISR_RX_OK = 0x0001, VR_ISR_TX_OK = 0x0002, VR_ISR_RX_ERR = 0x0004,
                          VR_ISR_TX_ABRT = 0x0008, VR_ISR_TX_UNDERRUN = 0x0010, VR_ISR_RX_NOBUF = 0x0020,
                          VR_ISR_BUSERR = 0x0040, VR_ISR_TX_UDFI = 0x0200, VR_ISR_RX_OFLOW = 0x0400,
                          VR_ISR_RX_DROPPED = 0x0800, VR_ISR_TX_ABRT2 = 0x2000;
// The value is 0x0800 plus the low seven bits. VR_ISR_TX_UDFI (0x0200), VR_ISR_RX_OFLOW (0x0400)
// and VR_ISR_TX_ABRT2 (0x2000) are not in it, although the groups below include them.
inline constexpr uint16_t VR_INTRS = 0x087f;
// A group matches when at least one of its bits is set: a status of 0x0021 ANDed with 0x0424 gives
// 0x0020, so it counts as receive trouble because of VR_ISR_RX_NOBUF.
inline constexpr uint16_t VR_ISR_RX_TROUBLE = VR_ISR_RX_ERR | VR_ISR_RX_NOBUF | VR_ISR_RX_OFLOW;  // 0x0424
inline constexpr uint16_t VR_ISR_FATAL = VR_ISR_TX_UNDERRUN | VR_ISR_BUSERR;                      // 0x0050
inline constexpr uint16_t VR_ISR_TX_FAIL = VR_ISR_TX_ABRT | VR_ISR_TX_UDFI | VR_ISR_TX_ABRT2;      // 0x2208

inline constexpr uint8_t VR_MIICMD_CLK = 0x01, VR_MIICMD_DATAIN = 0x02, VR_MIICMD_DATAOUT = 0x04,
                         VR_MIICMD_DIR = 0x08, VR_MIICMD_DIRECTPGM = 0x10;
inline constexpr uint8_t VR_EECSR_LOAD = 0x20;
inline constexpr uint8_t VR_MISCCR1_FORSRST = 0x40;
inline constexpr uint8_t VR_STICKHW_DS_MASK = 0x03;

// ---- Descriptors: four little-endian words.
struct vr_desc {
    uint32_t vr_status;
    uint32_t vr_ctl;
    uint32_t vr_data;
    uint32_t vr_next;
};
// The ring offsets below rest on this size: 64 descriptors of 16 bytes make 1024 bytes for each
// ring.
static_assert(sizeof(struct vr_desc) == 16);

// Bit 31 of the status word, clear of the receive length in bits 16 to 26 and of the flags in the
// low half, so it can be combined with either.
inline constexpr uint32_t VR_STS_OWN = 0x80000000u;

inline constexpr uint32_t VR_TXSTAT_ERRSUM = 0x8000, VR_TXSTAT_ABRT = 0x0100, VR_TXSTAT_UDF = 0x0800,
                          VR_TXSTAT_COLLDETECT = 0x0001, VR_TXSTAT_OWC = 0x0200;
// The three fields do not overlap: the length takes bits 0 to 10, the link value bits 21 and 22,
// and the interrupt request bit 23. They can therefore be ORed into one control word, provided the
// length is at most 2047.
inline constexpr uint32_t VR_TXCTL_TLINK = 0x00600000, VR_TXCTL_FINT = 0x00800000, VR_TXCTL_LEN = 0x7ff;
// The count is held in bits 3 to 6, so it ranges from 0 to 15; a status of 0x0028 gives 5.
inline constexpr unsigned VR_TXSTAT_COLLCNT(uint32_t s) { return (s >> 3) & 0xf; }

inline constexpr uint32_t VR_RXSTAT_RXERR = 0x0001, VR_RXSTAT_FIRSTFRAG = 0x0100, VR_RXSTAT_LASTFRAG = 0x0200,
                          VR_RXSTAT_WHOLE = VR_RXSTAT_FIRSTFRAG | VR_RXSTAT_LASTFRAG;
inline constexpr uint32_t VR_RXCTL = 0x008087ff;  // buffer 2047, chained, interrupt when filled
// Works out as 0x80000300: the ownership bit with both fragment bits already set.
inline constexpr uint32_t VR_RXSTAT_GIVEN = VR_STS_OWN | VR_RXSTAT_WHOLE;
// The length is held in bits 16 to 26: a status of 0x05ee0300 gives 0x5ee, or 1518 bytes.
inline constexpr int VR_RXBYTES(uint32_t s) { return (int)((s >> 16) & 0x7ff); }

inline constexpr int VR_NTXDESC = 64, VR_NRXDESC = 64;
// The index wraps at the end of the ring: 62 gives 63, and 63 gives 0.
inline constexpr int VR_NEXTTX(int i) { return (i + 1) % VR_NTXDESC; }
inline constexpr int VR_NEXTRX(int i) { return (i + 1) % VR_NRXDESC; }

// One block holds both rings, so a single base address plus the offsets below finds either of
// them. Changing a ring size moves these offsets, and the assertions then stop the build.
struct vr_control_data {
    struct vr_desc vr_txdescs[VR_NTXDESC];
    struct vr_desc vr_rxdescs[VR_NRXDESC];
};
inline constexpr size_t VR_CD_TXOFF = 0, VR_CD_RXOFF = 1024, VR_CD_SIZE = 2048;
static_assert(offsetof(vr_control_data, vr_rxdescs) == VR_CD_RXOFF);
static_assert(sizeof(vr_control_data) == VR_CD_SIZE);

// PCI products (vendor 0x1106) the driver treats apart.
inline constexpr uint16_t VR_PRODUCT_VT86C100A = 0x3043, VR_PRODUCT_VT6102 = 0x3065, VR_PRODUCT_VT6105 = 0x3106,
                          VR_PRODUCT_VT6105M = 0x3053, VR_PRODUCT_VT86C100A2 = 0x6100;
// From this revision on a reset that does not finish can be forced.
inline constexpr uint8_t VR_REV_FORCE_RESET = 0x40;
