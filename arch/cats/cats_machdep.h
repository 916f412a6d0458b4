// Board start-up of the cats machine (cats_machdep.cpp): its globals and
// the steps worth testing on their own.
#pragma once

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/types.h>

// Host-bridge clock in Hz (the boot block's value when plausible).
extern u_int dc21285_fclk;

// Physical-memory ranges handed to initarm_common: at most three come from
// the boot path.
#define CATS_NPHYSMEM 4
extern struct cats_physmem_range cats_physmem[CATS_NPHYSMEM];
extern int ncats_physmem;

// Where cpu_reset goes: the boot ROM (cpu_reset.S).
extern "C" paddr_t cpu_reset_address_paddr;

// Console line settings.
extern int comcnspeed;
extern int comcnmode;

extern "C" vaddr_t initarm(void* bootinfo);

// Whether a host-bridge clock from the boot block is taken: 50 MHz to
// 66 MHz inclusive; anything else keeps the 50 MHz default.
bool cats_fclk_plausible(uint32_t hz);

// Whether the block's RAM bounds can be believed: a non-empty range that
// holds the image (loaded at its start) with room after it for the boot
// allocations, which are carved from that room before anything could
// check them.
bool cats_mem_range_usable(uint32_t mem_start, uint32_t mem_end, uint32_t image_size);

// Copies at most 255 characters of the command line into bootargs and
// splits it: boot_file is the first word, which ends at NUL or at a blank
// (a byte c with c & 0xdf == 0: space; a tab is not one); the blank becomes
// NUL; boot_args points past any further blanks.
// A null command line counts as empty.
void cats_bootargs_copy(const char* cmdline);

// The console a "console" option value selects.
enum class cats_console { fcom, vga, com };
// value points at the option's value (which ends at a blank or NUL), or is
// NULL when the option is absent.
cats_console cats_console_choice(const char* value);
