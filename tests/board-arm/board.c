/*
 * Section mapping, polled UART output and default exception handlers for the board programs. The
 * CSR window must be mapped before any output, because putc_ reaches the UART through it.
 */
#include "board.h"

volatile uint32_t dabt_count, dabt_fsr, dabt_far;

void map_section(const uint32_t* bi, uint32_t va, uint32_t pa, uint32_t bits) {
    volatile uint32_t* l1 = (volatile uint32_t*)bi[BI_L1PT];
    /* One entry covers 1 MiB: va 0xfd100000 selects entry 0xfd1. */
    l1[va >> 20] = (pa & 0xfff00000u) | bits;
    tlb_flush();
}

void board_map(const uint32_t* bi) {
    map_section(bi, CSR_VA, CSR_PA, SECTION_DEV);
    map_section(bi, 0, 0, SECTION_MEM);
}

/* Polled output on the host bridge's UART: wait while the transmitter is
   busy (flags bit 3), then write the data register. */
void putc_(char c) {
    while (CSR(0x178) & 0x08)
        ;
    CSR(0x160) = (uint8_t)c;
}

void puts_(const char* s) {
    while (*s) putc_(*s++);
}

void put_hex(uint32_t v) {
    for (int i = 28; i >= 0; i -= 4) putc_("0123456789abcdef"[(v >> i) & 15]);
}

void put_dec(uint32_t v) {
    char buf[12];
    int n = 0;
    /* Digits arrive lowest first, so they are buffered and printed backwards; testing v last makes
       0 print one digit. */
    do {
        buf[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) putc_(buf[--n]);
}

__attribute__((weak)) void irq_handler(void) {}

void dabt_handler(uint32_t fsr, uint32_t far) {
    dabt_count++;
    dabt_fsr = fsr;
    dabt_far = far;
}

void unexpected(uint32_t lr, uint32_t cpsr) {
    puts_("unexpected exception, lr ");
    put_hex(lr);
    puts_(" cpsr ");
    put_hex(cpsr);
    puts_("\n");
    board_reset();
}
