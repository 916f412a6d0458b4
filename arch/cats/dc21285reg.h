// DC21285 host bridge: where its control and status registers are, and the
// registers of its serial port used by the early console.
#pragma once

#define DC21285_ARMCSR_BASE 0x42000000   // physical, 1 MiB
#define DC21285_ARMCSR_VBASE 0xfd000000  // virtual, the first device window

#ifndef __ASSEMBLER__
#include <stdint.h>
// A register of the bridge through its window (mapped from initarm on).
static inline volatile uint32_t& dc21285_csr(uint32_t off) {
    return *reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + off);
}
#endif

// Serial port registers, 32-bit, offsets from the register base.  Only
// whole-word accesses are used.
#define UART_DATA 0x160       // read: received character; write: send
#define UART_RX_STAT 0x164    // read after every received character
#define UART_H_UBRLCR 0x168   // line control, written last
#define UART_M_UBRLCR 0x16c   // divisor bits 8-11
#define UART_L_UBRLCR 0x170   // divisor bits 0-7
#define UART_FLAGS 0x178
#define UART_TX_BUSY 0x08
#define UART_RX_FIFO_EMPTY 0x10
