/* The CPU benchmark's work (tests/cpu-arm/bench.c) on the board: entered by
   the loader, so it runs with the MMU on through the loader's sections, and
   with the caches and the write buffer switched on as a kernel runs.  For
   the emulator's speed with translation on (tools/bench-cpu.sh). */
#include <stdarg.h>

#include "board.h"

#define main bench_main
#define rt_printf bench_printf
#include "../cpu-arm/bench.c"

/* The one line bench_main prints: "%u rounds, result %08x, %u out of order". */
void bench_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    unsigned rounds = va_arg(ap, unsigned);
    uint32_t result = va_arg(ap, uint32_t);
    unsigned unsorted = va_arg(ap, unsigned);
    va_end(ap);
    (void)fmt;
    puts_("bench: ");
    put_dec(rounds);
    puts_(" rounds, result ");
    put_hex(result);
    puts_(", ");
    put_dec(unsorted);
    puts_(" out of order\n");
}

void initarm(const uint32_t* bi) {
    board_map(bi);
    uint32_t ctl;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(ctl));
    ctl |= 0x100c; /* I, C, W */
    __asm__ volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(ctl));
    bench_main();
    board_reset();
}
