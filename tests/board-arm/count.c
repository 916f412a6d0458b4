/* A function with a known instruction count per call, called a known number
   of times, for the emulator's --profile: count_100 is 1 + 2 * 100 + 1 = 202
   instructions, called 7 times, the last time from inside count_twice. */
#include "board.h"

void count_100(void);
void count_twice(void);

__asm__(".text\n"
        ".global count_100\n"
        "count_100:\n"
        "    mov r0, #100\n"
        "1:  subs r0, r0, #1\n"
        "    bne 1b\n"
        "    mov pc, lr\n"
        /* 2 + 202 + 1 instructions, one of them count_100's calls. */
        ".global count_twice\n"
        "count_twice:\n"
        "    stmfd sp!, {lr}\n"
        "    bl count_100\n"
        "    ldmfd sp!, {pc}\n");

void initarm(const uint32_t* bi) {
    board_map(bi);
    puts_("board-count: start\n");
    for (int i = 0; i < 6; ++i) count_100();
    count_twice();
    puts_("board-count: done\n");
    board_reset();
}
