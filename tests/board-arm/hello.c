/* Entered by the loader: prints what it was handed, then resets. */
#include "board.h"

void initarm(const uint32_t* bi) {
    board_map(bi);
    puts_("board-hello: entered\n");
    puts_("magic ");
    put_hex(bi[BI_MAGIC]);
    puts_("\nargs ");
    puts_((const char*)bi[BI_ARGS]);
    puts_("\nmem ");
    put_hex(bi[BI_MEM_START]);
    puts_("-");
    put_hex(bi[BI_MEM_END]);
    puts_("\nfclk ");
    put_dec(bi[BI_FCLK]);
    uint32_t cpsr;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    puts_("\ncpsr ");
    put_hex(cpsr & 0xff);
    puts_("\nbye\n");
    board_reset();
}
