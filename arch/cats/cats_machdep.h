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

// ---- STAND-IN declarations of services of later subsystems that start-up
// calls (their weak definitions are in boot_standin.cpp); each goes when
// its owner's header provides it.
struct lwp;
// Bus DMA: one window of physical memory as a bus sees it.
struct arm32_dma_range {
    paddr_t rng_phys;  // physical start
    paddr_t rng_bus;   // bus address of that start
    psize_t rng_len;
    uint32_t rng_flags;
};
int arm32_dma_range_intersect(struct arm32_dma_range* ranges, int nranges, paddr_t pa, psize_t size,
                              paddr_t* pap, psize_t* sizep);
// ISA glue: the ISA DMA window below 16 MiB.
extern struct arm32_dma_range machdep_isa_dma_ranges[1];
extern struct arm32_dma_range* footbridge_isa_dma_ranges;
extern int footbridge_isa_dma_nranges;
void isa_footbridge_init(u_int iobase, u_int membase);
void footbridge_pci_bs_tag_init(void);
// The VM system: a thread's u-area.
void uvm_lwp_setuarea(struct lwp* l, vaddr_t addr);
// The kernel debugger.
void db_machine_init(void);
void ddb_init(int symsize, void* vss, void* vse);
extern "C" void cpu_Debugger(void);
extern u_int cpu_Debugger_entries;  // calls of the stand-in so far
// ---- end of the block.
