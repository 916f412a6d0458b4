/* Takes an undefined-instruction exception with nothing mapped at the
   vectors: the emulator must see the loop and give up. */
#include "board.h"

void initarm(const uint32_t* bi) {
    map_section(bi, CSR_VA, CSR_PA, SECTION_DEV);
    puts_("board-wedge: no vectors\n");
    __asm__ volatile(".word 0xe7f000f0");
    puts_("not reached\n");
    board_reset();
}
