// 3Com EtherLink XL (3c90x) registers, commands and DMA descriptors.
#pragma once

#include <stdint.h>

// ---- Registers (I/O space).  0x00-0x0d is the window of the selected bank.
constexpr uint32_t ELINK_COMMAND = 0x0e;  // write: command; read: interrupt status
// This offset is also ELINK_COMMAND: a read returns the S_ bits while a write issues a command, so
// a value written here cannot be read back.
constexpr uint32_t ELINK_STATUS = 0x0e;
constexpr uint32_t ELINK_TXSTATUS = 0x1a;
constexpr uint32_t ELINK_DMACTRL = 0x20;
constexpr uint32_t ELINK_DNLISTPTR = 0x24;
constexpr uint32_t ELINK_TXFREETHRESH = 0x2f;
constexpr uint32_t ELINK_UPPKTSTATUS = 0x30;
constexpr uint32_t ELINK_UPLISTPTR = 0x38;

constexpr uint32_t ELINK_DMAC_DNINPROG = 0x80;
constexpr uint32_t ELINK_DMAC_UPRXEAREN = 0x20;
constexpr uint32_t ELINK_UPS_STALLED = 0x2000;

// ---- Interrupt status.
constexpr uint16_t S_INTR_LATCH = 0x0001;
constexpr uint16_t S_CARD_FAILURE = 0x0002;
constexpr uint16_t S_TX_COMPLETE = 0x0004;
constexpr uint16_t S_UPD_STATS = 0x0080;
constexpr uint16_t S_DN_COMPLETE = 0x0200;
constexpr uint16_t S_UP_COMPLETE = 0x0400;
constexpr uint16_t S_COMMAND_IN_PROGRESS = 0x1000;
// The union of the S_ bits above except command-in-progress: 0x400 + 0x200 + 0x80 + 0x04 + 0x02 +
// 0x01.
constexpr uint16_t ELINK_SERVED_INTRS = 0x0687;

// ---- Commands.
constexpr uint16_t ELINK_GLOBAL_RESET = 0x0000;
// The opcode sits in the top five bits and the argument in the low eleven, so an argument is
// simply added: bank 4 gives 0x0804, as ex_select_bank builds it.
constexpr uint16_t ELINK_SELECT_BANK = 0x0800;
constexpr uint16_t ELINK_START_COAX = 0x1000;
constexpr uint16_t ELINK_RX_DISABLE = 0x1800;
constexpr uint16_t ELINK_RX_ENABLE = 0x2000;
constexpr uint16_t ELINK_RX_RESET = 0x2800;
constexpr uint16_t ELINK_UPSTALL = 0x3000;
constexpr uint16_t ELINK_UPUNSTALL = 0x3001;
constexpr uint16_t ELINK_DNSTALL = 0x3002;
constexpr uint16_t ELINK_DNUNSTALL = 0x3003;
constexpr uint16_t ELINK_TX_ENABLE = 0x4800;
constexpr uint16_t ELINK_TX_DISABLE = 0x5000;
constexpr uint16_t ELINK_TX_RESET = 0x5800;
constexpr uint16_t ELINK_ACK_INTR = 0x6800;
constexpr uint16_t ELINK_SET_INTR_MASK = 0x7000;
constexpr uint16_t ELINK_SET_RD_0_MASK = 0x7800;
constexpr uint16_t ELINK_SET_RX_FILTER = 0x8000;
constexpr uint16_t ELINK_SET_RX_EARLY_THRESH = 0x8800;
constexpr uint16_t ELINK_SET_TX_START_THRESH = 0x9800;
constexpr uint16_t ELINK_STATS_ENABLE = 0xa800;
constexpr uint16_t ELINK_STATS_DISABLE = 0xb000;
constexpr uint16_t ELINK_STOP_COAX = 0xb800;
constexpr uint16_t ELINK_TXRECLTHRESH = 0xc000;
// Clear and set are one opcode told apart by bit 0x400; the hash bit number goes into the bits
// below it, so setting hash bit 5 is 0xcc05.
constexpr uint16_t ELINK_CLEARHASHFILBIT = 0xc800;
constexpr uint16_t ELINK_SETHASHFILBIT = 0xcc00;

// Filter bits combine into the argument of ELINK_SET_RX_FILTER: own address plus broadcast is
// 0x8000 + 0x01 + 0x04 = 0x8005.
constexpr uint16_t FIL_INDIVIDUAL = 0x01;
constexpr uint16_t FIL_MULTICAST = 0x02;
constexpr uint16_t FIL_BRDCST = 0x04;
constexpr uint16_t FIL_PROMISC = 0x08;
constexpr uint16_t FIL_MULTIHASH = 0x10;

// ---- Transmit status (16-bit read; the status byte in bits 8-15).
constexpr uint16_t TXS_COMPLETE = 0x8000;
constexpr uint16_t TXS_UNDERRUN = 0x1000;
constexpr uint16_t TXS_JABBER = 0x2000;
constexpr uint16_t TXS_MAX_COLLISION = 0x0800;
constexpr uint16_t TXS_RECLAIM_ERR = 0x0200;

// ---- Descriptors, little-endian as the chip reads them.
constexpr int EX_NDPD = 256;
constexpr int EX_NUPD = 128;
constexpr int EX_NTFRAGS = 32;

// Both descriptor kinds use this address and length pair; its 8 bytes count towards the sizes
// asserted below, so its layout cannot change on its own.
struct ex_fraginfo {
    uint32_t fr_addr;
    uint32_t fr_len;
};
constexpr uint32_t EX_FR_LAST = 0x80000000u;

// Download (transmit) descriptor.
struct ex_dpd {
    uint32_t dpd_nextptr;
    uint32_t dpd_fsh;
    struct ex_fraginfo dpd_frags[EX_NTFRAGS];
};
// A header of 8 bytes plus 32 fragments of 8 bytes makes 264. The chip reads this layout directly,
// so padding or a new field would break it.
static_assert(sizeof(struct ex_dpd) == 264, "download descriptor is 264 bytes");
constexpr uint32_t EX_DPD_IPCKSUM = 0x02000000u;
constexpr uint32_t EX_DPD_TCPCKSUM = 0x04000000u;
constexpr uint32_t EX_DPD_UDPCKSUM = 0x08000000u;
constexpr uint32_t EX_DPD_DNIND = 0x80000000u;

// Upload (receive) descriptor.
struct ex_upd {
    uint32_t upd_nextptr;
    uint32_t upd_pktstatus;
    struct ex_fraginfo upd_frags[1];
};
static_assert(sizeof(struct ex_upd) == 16, "upload descriptor is 16 bytes");
constexpr uint32_t EX_UPD_PKTLENMASK = 0x00001fffu;
constexpr uint32_t EX_UPD_COMPLETE = 0x00008000u;
// Covers bit 0x4000 and bits 16 to 20. EX_UPD_ERR_VLAN is the part in bits 16 to 19, so it lacks
// 0x4000 and 0x100000.
constexpr uint32_t EX_UPD_ERR = 0x001f4000u;
constexpr uint32_t EX_UPD_ERR_VLAN = 0x000f0000u;
constexpr uint32_t EX_UPD_IPCKSUMERR = 0x02000000u;
constexpr uint32_t EX_UPD_TCPCKSUMERR = 0x04000000u;
constexpr uint32_t EX_UPD_UDPCKSUMERR = 0x08000000u;
// Each checked bit is the matching checksum error bit shifted left by four: 0x02000000 for IP
// becomes 0x20000000.
constexpr uint32_t EX_UPD_IPCHECKED = 0x20000000u;
constexpr uint32_t EX_UPD_TCPCHECKED = 0x40000000u;
constexpr uint32_t EX_UPD_UDPCHECKED = 0x80000000u;
constexpr uint32_t EX_RXBUF_LEN = 2046;  // 0x7fe: what each receive buffer offers

// The download area: the descriptors, then a zero pad for short frames
// whose header checksum the chip computes.
constexpr uint32_t EX_IP4CSUMTX_PADLEN = 37;
// 256 descriptors of 264 bytes end at 67584, exactly 0x10800. Raising EX_NDPD or EX_NTFRAGS runs
// into the pad and trips the assertion below, so this offset must move with them.
constexpr uint32_t EX_PAD_OFFSET = 0x10800;
constexpr uint32_t EX_DPD_AREA = EX_PAD_OFFSET + 36;
constexpr uint32_t EX_UPD_AREA = EX_NUPD * sizeof(struct ex_upd);
static_assert(EX_NDPD * sizeof(struct ex_dpd) <= EX_PAD_OFFSET, "pad after the descriptors");

constexpr int EX_TXTHRESH_START = 20;
constexpr int EX_TXTHRESH_STEP = 20;
constexpr int EX_TXTHRESH_MAX = 1518;
constexpr int EX_TXBATCH_CAP = 256;

// ---- Window registers.
constexpr uint32_t ELINK_W0_EEPROM_COMMAND = 0x0a;  // bank 0
constexpr uint32_t ELINK_W0_EEPROM_DATA = 0x0c;
constexpr uint16_t EEPROM_BUSY = 0x8000;
// The word address fills the low six bits: word 0x0a is read with 0x008a. An address above 0x3f
// would spill into the command bits.
constexpr uint16_t EEPROM_READ_6 = 0x0080;  // plus a 6-bit word address
constexpr uint16_t EEPROM_READ_8 = 0x0200;  // plus an 8-bit word address
constexpr uint32_t ELINK_W0_BANK0_00 = 0x00;
constexpr uint32_t ELINK_W2_RESET_OPTIONS = 0x0c;  // bank 2; the address is at 0x00-0x05, its mask at 0x06-0x0b
constexpr uint32_t ELINK_W3_INTERNAL_CONFIG = 0x00;  // bank 3
constexpr uint32_t ELINK_W3_INTERNAL_CONFIG_HI = 0x02;
constexpr uint32_t ELINK_W3_MAC_CONTROL = 0x06;
constexpr uint32_t ELINK_W3_MEDIA_OPTIONS = 0x08;
constexpr uint32_t ELINK_W4_PHYSMGMT = 0x08;  // bank 4
constexpr uint32_t ELINK_W4_MEDIA_STATUS = 0x0a;
constexpr uint32_t ELINK_W4_BADSSD = 0x0c;
constexpr uint16_t MAC_CONTROL_FDX = 0x20;
constexpr uint16_t MEDIA_STATUS_LINKBEAT = 0x0800;
constexpr uint16_t MEDIA_STATUS_JABBER_GUARD = 0x40;
constexpr uint16_t MEDIA_STATUS_LINKBEAT_ENABLE = 0x80;
constexpr uint16_t MEDIA_STATUS_SQE = 0x08;
constexpr uint32_t CONFIG_XCVR_SHIFT = 20;
// The field is 0x00700000 in the 32-bit register; seen through the upper half at
// ELINK_W3_INTERNAL_CONFIG_HI it begins at bit 4 instead of bit 20.
constexpr uint32_t CONFIG_XCVR_MASK = 0x7u << CONFIG_XCVR_SHIFT;
constexpr uint32_t CONFIG_XCVR4_MASK = 0xfu << CONFIG_XCVR_SHIFT;

// One bit per medium, so a card can offer several at once: 0x0a means 100BASE-TX and 10BASE-T. An
// ex_media entry names the bit that offers it.
constexpr uint16_t MEDIAOPT_100T4 = 0x01;
constexpr uint16_t MEDIAOPT_100TX = 0x02;
constexpr uint16_t MEDIAOPT_100FX = 0x04;
constexpr uint16_t MEDIAOPT_10T = 0x08;
constexpr uint16_t MEDIAOPT_10BNC = 0x10;
constexpr uint16_t MEDIAOPT_10AUI = 0x20;
constexpr uint16_t MEDIAOPT_MII = 0x40;

constexpr uint16_t MII_PHYS_CLK = 0x1;
constexpr uint16_t MII_PHYS_DATA = 0x2;
constexpr uint16_t MII_PHYS_DIR = 0x4;

// The interrupts the driver takes once running: host failure, transmit
// complete, statistics, download and upload complete.
constexpr uint16_t ELINK_RUN_INTRS = 0x0686;
// The reset opcode is zero, so with this argument the whole command word is 0x0010.
constexpr uint16_t ELINK_GLOBAL_RESET_OPT = 0x0010;
