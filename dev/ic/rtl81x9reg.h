// Realtek RTL8129/RTL8139: chip registers and their bits.
#pragma once

#include <stdint.h>

#include "sys/bus.h"

// Lays out the chip as numbers: where registers sit in its window, which bits their fields use,
// and the sizes the receive ring and the transmit slots are built on. RTK_TXSTAT0 and RTK_TXADDR0
// begin runs of four 32-bit registers, one per transmit slot, so slot 3 has its status at 0x1c and
// its address at 0x2c. Receive lengths count the CRC, transmit lengths do not.
inline constexpr bus_size_t RTK_IDR0 = 0x00, RTK_MAR0 = 0x08, RTK_MAR4 = 0x0c, RTK_TXSTAT0 = 0x10,
                            RTK_TXADDR0 = 0x20, RTK_RXADDR = 0x30, RTK_COMMAND = 0x37, RTK_CURRXADDR = 0x38,
                            RTK_CURRXBUF = 0x3a, RTK_IMR = 0x3c, RTK_ISR = 0x3e, RTK_TXCFG = 0x40,
                            RTK_RXCFG = 0x44, RTK_MISSEDPKT = 0x4c, RTK_EECMD = 0x50, RTK_CFG1 = 0x52,
                            RTK_MII = 0x5a, RTK_BMCR = 0x62, RTK_BMSR = 0x64, RTK_ANAR = 0x66, RTK_LPAR = 0x68,
                            RTK_ANER = 0x6a;

inline constexpr uint8_t RTK_CMD_RESET = 0x10, RTK_CMD_RX_ENB = 0x08, RTK_CMD_TX_ENB = 0x04,
                         RTK_CMD_EMPTY_RXBUF = 0x01;

inline constexpr uint16_t RTK_ISR_RX_OK = 0x0001, RTK_ISR_RX_ERR = 0x0002, RTK_ISR_TX_OK = 0x0004,
                          RTK_ISR_TX_ERR = 0x0008, RTK_ISR_SYSTEM_ERR = 0x8000;
// Takes in the five RTK_ISR bits above, 0x800f together, and further bits of the same register.
inline constexpr uint16_t RTK_INTRS = 0xc07f;

inline constexpr uint32_t RTK_TXSTAT_COLLCNT = 0x0f000000, RTK_TXSTAT_TX_OK = 0x00008000,
                          RTK_TXSTAT_TX_UNDERRUN = 0x00004000, RTK_TXSTAT_TXABRT = 0x40000000,
                          RTK_TXSTAT_OUTOFWIN = 0x20000000;
inline constexpr uint32_t RTK_TXCFG_CONFIG = 0x03000400;
inline constexpr uint32_t RTK_RXCFG_CONFIG = 0x00009c00;  // 64 KB + 16 ring
inline constexpr uint32_t RTK_RXCFG_RX_ALLPHYS = 0x01, RTK_RXCFG_RX_INDIV = 0x02, RTK_RXCFG_RX_MULTI = 0x04,
                          RTK_RXCFG_RX_BROAD = 0x08;

inline constexpr uint8_t RTK_EE_MODE = 0x80, RTK_EE_SEL = 0x08, RTK_EE_CLK = 0x04, RTK_EE_DATAIN = 0x02,
                         RTK_EE_DATAOUT = 0x01;
inline constexpr int RTK_EEADDR_LEN0 = 6, RTK_EEADDR_LEN1 = 8;  // 93C46, 93C56
inline constexpr int RTK_EE_ID = 0x00, RTK_EE_EADDR = 0x07;
inline constexpr uint16_t RTK_EEPROM_ID_8129 = 0x8129;
// Binary 110: the start bit, then the two opcode bits 10.
inline constexpr int RTK_EECMD_READ = 6;  // start bit and read opcode

inline constexpr uint16_t RTK_MII_DIR = 0x80, RTK_MII_DATAOUT = 0x04, RTK_MII_DATAIN = 0x02, RTK_MII_CLK = 0x01;

inline constexpr uint8_t RTK_CFG1_INIT = 0x60;

// The receive ring: 64 KB the offsets wrap at, 16 bytes of slack.
inline constexpr uint32_t RTK_RXBUFLEN = 65536, RTK_RXBUF_ALLOC = RTK_RXBUFLEN + 16;
inline constexpr uint16_t RTK_RXSTAT_RXOK = 0x0001;
inline constexpr uint16_t RTK_RXSTAT_UNFINISHED = 0xfff0;  // the chip is still writing the frame
// The minimum is RTK_MIN_FRAMELEN plus the 4 CRC bytes, 60 + 4.
inline constexpr int RTK_RX_MINLEN = 64, RTK_RX_MAXLEN = 2046;  // with the CRC

inline constexpr int RTK_TX_LIST_CNT = 4;
// 8 * 32 is 256 bytes; 48 * 32 is 1536, more than a full 1514-byte frame, and 48 still fits a
// 6-bit field, which ends at 63.
inline constexpr int RTK_TXTH_START = 8, RTK_TXTH_MAX = 48;  // units of 32 bytes
inline constexpr int RTK_MIN_FRAMELEN = 60;  // without the CRC
