// 3Com EtherLink III registers, commands and status bits.  Offsets 0x00-0x0d
// are banked by EP_CMD_BANK; bank 1 is the operating bank.
#pragma once

#include <stdint.h>

// Chipset codes the front ends give.
enum : uint16_t {
    EP_CHIP_ISA = 0,
    EP_CHIP_3C59X = 1,
    EP_CHIP_3C90X = 2,
    EP_CHIP_PNP5051 = 4,  // the PnP part: data and status 0x10 higher
};
// Bus types; bit 0x2 set: 32-bit FIFO access.
enum : uint8_t { EP_BUS_ISA = 0, EP_BUS_PCI = 3, EP_BUS_WIDE = 0x2 };

constexpr uint16_t EP_COMMAND = 0x0e;
constexpr uint16_t EP_STATUS = 0x0e;

// Status word.
constexpr uint16_t EP_ST_LATCH = 0x0001;
constexpr uint16_t EP_ST_ADAPTER_FAIL = 0x0002;
constexpr uint16_t EP_ST_TX_DONE = 0x0004;
constexpr uint16_t EP_ST_TX_SPACE = 0x0008;
constexpr uint16_t EP_ST_RX_DONE = 0x0010;
constexpr uint16_t EP_ST_BUSY = 0x1000;
constexpr uint16_t EP_ST_SERVED = 0x001f;
// Indicated and interrupting: adapter failure, transmit complete and space,
// receive complete.
constexpr uint16_t EP_INTR_MASK = 0x001e;

// Bank 0.
constexpr uint16_t EP_B0_CONFIG = 0x04;
constexpr uint16_t EP_B0_ADDR_CONFIG = 0x06;
constexpr uint16_t EP_B0_ROM_CMD = 0x0a;
constexpr uint16_t EP_B0_ROM_DATA = 0x0c;
constexpr uint16_t EP_PNP5051_ROM_CMD = 0x200a;
constexpr uint16_t EP_PNP5051_ROM_DATA = 0x200c;
constexpr uint16_t EP_ROM_BUSY = 0x8000, EP_ROM_TEST = 0x4000, EP_PNP5051_ROM_BUSY = 0x0200;
constexpr uint16_t EP_ROM_READ = 0x0080;
constexpr int EP_ROM_ADDR_CONFIG = 8;  // bits 14-15: the 3c509's transceiver
constexpr uint16_t EP_CONFIG_UTP = 0x0200, EP_CONFIG_BNC = 0x1000, EP_CONFIG_AUI = 0x2000;

// Bank 1 (the TCM5051 has them 0x10 higher).
constexpr uint16_t EP_B1_FIFO = 0x00;  // transmit writes, receive reads
constexpr uint16_t EP_B1_RX_STATUS = 0x08;
constexpr uint16_t EP_B1_TX_STATUS = 0x0a;
constexpr uint16_t EP_B1_TX_FREE = 0x0c;
constexpr uint16_t EP_PNP5051_SHIFT = 0x10;

constexpr uint16_t EP_RX_INCOMPLETE = 0x8000;
constexpr uint16_t EP_RX_ERROR = 0x4000;
constexpr uint16_t EP_RX_KIND = 0x7800;
constexpr uint16_t EP_RX_LEN = 0x07ff;
constexpr uint16_t EP_RX_K_OVERRUN = 0x4000, EP_RX_K_RUNT = 0x5800, EP_RX_K_ALIGN = 0x6000, EP_RX_K_CRC = 0x6800,
                   EP_RX_K_OVERSIZE = 0x4800, EP_RX_K_DRIBBLE = 0x1000;

constexpr uint16_t EP_TX_VALID = 0x8000, EP_TX_JABBER = 0x2000, EP_TX_UNDERRUN = 0x1000,
                   EP_TX_MAXCOLL = 0x0800;

// Bank 2: station address and its mask.
constexpr uint16_t EP_B2_ADDR = 0x00, EP_B2_MASK = 0x06;

// Bank 3.
constexpr uint16_t EP_B3_INTERNAL = 0x00;
constexpr uint16_t EP_B3_MAC_CTRL = 0x06;
constexpr uint16_t EP_B3_MEDIA_OPTIONS = 0x08;  // media options
constexpr uint16_t EP_MAC_FDX = 0x0020;

// Bank 4.
constexpr uint16_t EP_B4_FIFO_DIAG = 0x04;
constexpr uint16_t EP_B4_MII_PINS = 0x08;
constexpr uint16_t EP_B4_MEDIA_STATUS = 0x0a;
constexpr uint16_t EP_DIAG_RX_UNDERRUN = 0x2000, EP_DIAG_RX_STATUS_OVERRUN = 0x1000,
                   EP_DIAG_RX_OVERRUN = 0x0800, EP_DIAG_TX_OVERRUN = 0x0400;
constexpr uint16_t EP_MEDIA_LINK_BEAT = 0x0800;

// Bank 5.
constexpr uint16_t EP_B5_TX_SPACE_THRESH = 0x02;

// Commands.
constexpr uint16_t EP_CMD_RESET = 0x0000;
constexpr uint16_t EP_CMD_BANK = 0x0800;
constexpr uint16_t EP_CMD_COAX_START = 0x1000;
constexpr uint16_t EP_CMD_RX_DISABLE = 0x1800;
constexpr uint16_t EP_CMD_RX_ENABLE = 0x2000;
constexpr uint16_t EP_CMD_RX_RESET = 0x2800;
constexpr uint16_t EP_CMD_RX_DISCARD = 0x4000;
constexpr uint16_t EP_CMD_TX_ENABLE = 0x4800;
constexpr uint16_t EP_CMD_TX_DISABLE = 0x5000;
constexpr uint16_t EP_CMD_TX_RESET = 0x5800;
constexpr uint16_t EP_CMD_ACK = 0x6800;
constexpr uint16_t EP_CMD_INT_MASK = 0x7000;
constexpr uint16_t EP_CMD_INDICATE_MASK = 0x7800;
constexpr uint16_t EP_CMD_RX_FILTER = 0x8000;
constexpr uint16_t EP_CMD_TX_SPACE_THRESH = 0x9000;
constexpr uint16_t EP_CMD_TX_START_THRESH = 0x9800;
constexpr uint16_t EP_CMD_COAX_STOP = 0xb800;

constexpr uint16_t EP_RXF_STATION = 0x1, EP_RXF_MULTICAST = 0x2, EP_RXF_BROADCAST = 0x4,
                   EP_RXF_PROMISC = 0x8;

// Largest frame with its padding the FIFO takes.
constexpr int EP_MAX_PADDED = 1518;
constexpr int EP_SPARE_MBUFS = 8;
