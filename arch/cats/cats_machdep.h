// Steps of the board start-up (cats_machdep.cpp) that are worth testing
// on their own.
#pragma once

#include <stdint.h>

// Whether a host-bridge clock from the boot block is taken: 50 MHz to
// 66 MHz inclusive; anything else keeps the 50 MHz default.
bool cats_fclk_plausible(uint32_t hz);

// Copies at most 255 characters of the command line into bootargs and
// splits it: boot_file is the first word, which ends at NUL or at a blank
// (a byte c with c & 0xdf == 0: space; a tab is not one); the blank becomes
// NUL; boot_args points past any further blanks.
// A null command line counts as empty.
void cats_bootargs_copy(const char* cmdline);
