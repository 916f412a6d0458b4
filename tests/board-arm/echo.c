/* Echoes console input; the line "reset" resets the machine. */
#include "board.h"

static int is(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    /* Equal only if both strings ended together: "rese" stops with 0 against 't'. */
    return *a == *b;
}

void initarm(const uint32_t* bi) {
    board_map(bi);
    puts_("board-echo: ready\n");
    char line[64];
    unsigned n = 0;
    for (;;) {
        while (CSR(0x178) & 0x10)  /* receive FIFO empty */
            ;
        char c = (char)CSR(0x160);
        if (c == '\r' || c == '\n') {
            puts_("\n");
            line[n] = 0;
            if (is(line, "reset")) board_reset();
            puts_("got: ");
            puts_(line);
            puts_("\n");
            n = 0;
        } else {
            putc_(c);
            /* n stops at 63, leaving room for the terminator; further characters are echoed but
               not stored. */
            if (n < sizeof line - 1) line[n++] = c;
        }
    }
}
