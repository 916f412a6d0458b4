/* Counts its boots in a RAM word outside its image and resets, so that
   under --reboots each warm reboot shows RAM kept, the image loaded again
   and the devices back in their power-on state. */
#include "board.h"

#define BOOTS (*(volatile uint32_t*)0xf0800000u) /* physical 8 MiB */

static volatile uint32_t loaded = 7; /* the loader puts 7 back each boot */

void initarm(const uint32_t* bi) {
    board_map(bi);
    uint32_t n = ++BOOTS;
    puts_("board-reboot: boot ");
    put_dec(n);
    puts_(" image ");
    put_dec(loaded);
    puts_(" irq-enable ");
    put_hex(CSR(0x188));
    puts_(" timer1 ");
    put_hex(CSR(0x308));
    puts_("\n");
    loaded = 99;
    CSR(0x188) = 1u << 4; /* left set for the next boot to find cleared */
    CSR(0x308) = 0x80;
    board_reset();
}
