// DP8390 registers: index into the board's register offsets, paged by the
// command register.
#pragma once

#include <stdint.h>

// Page 0 writes / reads.
constexpr int ED_P0_CR = 0x00;
constexpr int ED_P0_PSTART = 0x01;
constexpr int ED_P0_PSTOP = 0x02;
constexpr int ED_P0_BNRY = 0x03;
constexpr int ED_P0_TPSR = 0x04;  // write
constexpr int ED_P0_TSR = 0x04;   // read
constexpr int ED_P0_TBCR0 = 0x05;  // write
constexpr int ED_P0_NCR = 0x05;    // read
constexpr int ED_P0_TBCR1 = 0x06;
constexpr int ED_P0_ISR = 0x07;
constexpr int ED_P0_RSAR0 = 0x08;
constexpr int ED_P0_CRDA0 = 0x08;  // read
constexpr int ED_P0_RSAR1 = 0x09;
constexpr int ED_P0_CRDA1 = 0x09;  // read
constexpr int ED_P0_RBCR0 = 0x0a;
constexpr int ED_P0_RBCR1 = 0x0b;
constexpr int ED_P0_RCR = 0x0c;
constexpr int ED_P0_TCR = 0x0d;
constexpr int ED_P0_CNTR0 = 0x0d;  // read: frame-alignment errors
constexpr int ED_P0_DCR = 0x0e;
constexpr int ED_P0_CNTR1 = 0x0e;  // read: CRC errors
constexpr int ED_P0_IMR = 0x0f;
constexpr int ED_P0_CNTR2 = 0x0f;  // read: missed frames
// Page 1.
constexpr int ED_P1_PAR0 = 0x01;
constexpr int ED_P1_CURR = 0x07;
constexpr int ED_P1_MAR0 = 0x08;
// The 790's register cleared at initialisation.
constexpr int ED_P0_790_9 = 0x09;

// Command register.
constexpr uint8_t ED_CR_STP = 0x01;
constexpr uint8_t ED_CR_STA = 0x02;
constexpr uint8_t ED_CR_TXP = 0x04;
constexpr uint8_t ED_CR_RD0 = 0x08;
constexpr uint8_t ED_CR_RD1 = 0x10;
constexpr uint8_t ED_CR_RD2 = 0x20;
constexpr uint8_t ED_CR_PAGE_0 = 0x00;
constexpr uint8_t ED_CR_PAGE_1 = 0x40;
constexpr uint8_t ED_CR_PAGE_3 = 0xc0;

// Interrupt status and mask.
constexpr uint8_t ED_ISR_PRX = 0x01;
constexpr uint8_t ED_ISR_PTX = 0x02;
constexpr uint8_t ED_ISR_RXE = 0x04;
constexpr uint8_t ED_ISR_TXE = 0x08;
constexpr uint8_t ED_ISR_OVW = 0x10;
constexpr uint8_t ED_ISR_CNT = 0x20;
constexpr uint8_t ED_ISR_RDC = 0x40;
constexpr uint8_t ED_ISR_RST = 0x80;
constexpr uint8_t ED_IMR_ALL = ED_ISR_PRX | ED_ISR_PTX | ED_ISR_RXE | ED_ISR_TXE | ED_ISR_OVW;

constexpr uint8_t ED_TSR_ABT = 0x08;
constexpr uint8_t ED_NCR_MASK = 0x0f;

// Receive configuration.
constexpr uint8_t ED_RCR_SEP = 0x01;
constexpr uint8_t ED_RCR_AR = 0x02;
constexpr uint8_t ED_RCR_AB = 0x04;
constexpr uint8_t ED_RCR_AM = 0x08;
constexpr uint8_t ED_RCR_PRO = 0x10;
constexpr uint8_t ED_RCR_MON = 0x20;

constexpr uint8_t ED_TCR_LB0 = 0x02;
// Data configuration: word transfers, FIFO threshold 8 bytes, normal mode.
constexpr uint8_t ED_DCR_WTS = 0x01;
constexpr uint8_t ED_DCR_LS = 0x08;
constexpr uint8_t ED_DCR_DEFAULT = 0x48;

constexpr int ED_PAGE_SIZE = 256;
constexpr int ED_PAGE_SHIFT = 8;
constexpr int ED_TXBUF_SIZE = 6;  // pages per transmit buffer
constexpr int ED_TXBUF_BYTES = ED_TXBUF_SIZE * ED_PAGE_SIZE;

// The header the chip stores at the start of each received frame.
struct dp8390_rx_header {
    uint8_t rsr;
    uint8_t next_packet;
    uint16_t count;  // header, frame and FCS
};
