// Fujitsu MB86960/MB86965 registers: sixteen byte ports, the upper eight
// switched between banks by DLCR7 bits 2-3 (names as in the chip's
// register dump).
#pragma once

#include <stdint.h>

// Data-link control registers, ports 0-7.
constexpr unsigned FE_DLCR0 = 0;  // transmit status
constexpr unsigned FE_DLCR1 = 1;  // receive status
constexpr unsigned FE_DLCR2 = 2;  // transmit interrupt mask
constexpr unsigned FE_DLCR3 = 3;  // receive interrupt mask
constexpr unsigned FE_DLCR4 = 4;  // transmit mode
constexpr unsigned FE_DLCR5 = 5;  // receive mode
constexpr unsigned FE_DLCR6 = 6;  // configuration 0
constexpr unsigned FE_DLCR7 = 7;  // configuration 1

// Bank 0: the station address in 8-13; bank MAR: the filter in 8-15.
constexpr unsigned FE_DLCR8 = 8;
constexpr unsigned FE_MAR8 = 8;
// Bank BMPR.
constexpr unsigned FE_BMPR8 = 8;    // buffer-memory data port
constexpr unsigned FE_BMPR10 = 10;  // transmit start / frames left
constexpr unsigned FE_BMPR11 = 11;  // sixteen-collision control
constexpr unsigned FE_BMPR12 = 12;  // DMA control
constexpr unsigned FE_BMPR13 = 13;
constexpr unsigned FE_BMPR14 = 14;  // receive control
constexpr unsigned FE_BMPR15 = 15;

// DLCR0 / DLCR2.
constexpr uint8_t FE_D0_TXDONE = 0x80;
constexpr uint8_t FE_D0_COLLID = 0x04;
constexpr uint8_t FE_D0_COLL16 = 0x02;
constexpr uint8_t FE_TMASK = FE_D0_TXDONE | FE_D0_COLL16;  // 0x82

// DLCR1 / DLCR3.
constexpr uint8_t FE_D1_PKTRDY = 0x80;
constexpr uint8_t FE_D1_ERRORS = 0x0f;
constexpr uint8_t FE_RMASK = FE_D1_PKTRDY | FE_D1_ERRORS;  // 0x8f

// DLCR4.
constexpr uint8_t FE_D4_COL = 0xf0;
constexpr int FE_D4_COL_SHIFT = 4;

// DLCR5.
constexpr uint8_t FE_D5_AFM_MASK = 0x03;
constexpr uint8_t FE_D5_AFM_PROMISC = 0x03;
constexpr uint8_t FE_D5_AFM_MULTI = 0x02;
constexpr uint8_t FE_D5_BUFEMP = 0x40;

// DLCR6.
constexpr uint8_t FE_D6_DLC_DISABLE = 0x80;
constexpr uint8_t FE_D6_TXBSIZ = 0x0c;
constexpr uint8_t FE_D6_TXBSIZ_2K = 0x04;
constexpr uint8_t FE_D6_TXBSIZ_4K = 0x08;
constexpr uint8_t FE_D6_TXBSIZ_8K = 0x0c;
constexpr uint8_t FE_D6_SBW_BYTE = 0x20;
constexpr uint8_t FE_D6_SRAM_FAST = 0x40;

// DLCR7.
constexpr uint8_t FE_D7_RBS_MASK = 0x0c;
constexpr uint8_t FE_D7_RBS_DLCR = 0x00;
constexpr uint8_t FE_D7_RBS_MAR = 0x04;
constexpr uint8_t FE_D7_RBS_BMPR = 0x08;
constexpr uint8_t FE_D7_POWER_UP = 0x20;
constexpr uint8_t FE_D7_MB86960 = 0xc0;

// BMPR10.
constexpr uint8_t FE_B10_START = 0x80;
// BMPR11.
constexpr uint8_t FE_B11_CTRL_SKIP = 0x02;
constexpr uint8_t FE_B11_MODE1 = 0x01;
// BMPR14.
constexpr uint8_t FE_B14_SKIP = 0x04;
constexpr uint8_t FE_B14_FILTER = 0x01;

// Received-frame status.
constexpr uint16_t FE_RXSTAT_GOODPKT = 0x20;

// The MB86965 serial EEPROM pins.
constexpr unsigned FE_BMPR16 = 16;
constexpr unsigned FE_BMPR17 = 17;
constexpr uint8_t FE_B16_SELECT = 0x20;
constexpr uint8_t FE_B16_CLOCK = 0x40;
constexpr uint8_t FE_B17_DATA = 0x80;
