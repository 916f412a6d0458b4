// Board start-up of the cats machine: from the loader's hand-off to the
// point where `main` can run.
//
// This is the early version: it takes the boot-information block, makes
// the host bridge's serial port reachable for the early console, prints the
// first lines and copies the boot arguments.  The kernel's own page tables,
// the exception stacks, the interrupt controller and the console proper
// come with the code that provides them.
//
// The block is copied before any field is looked at, and its magic number
// is checked before any other field is used: a block that fails the check
// cannot be trusted, not even its L1 table pointer, so the failure is
// reported through a table of the kernel's own.

#include <stddef.h>
#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/types.h>

#include "arch/cats/bootinfo.h"
#include "arch/cats/cats_machdep.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/early_cons.h"
#include "lib/libkern/libkern.h"
#include "sys/early_cons.h"
#include "sys/systm.h"

struct cats_bootinfo ebsabootinfo;

char bootargs[256];
char* boot_file;
char* boot_args;

// Host-bridge clock, Hz; the block's value is taken when it is plausible.
u_int dc21285_fclk = 50000000;

// Physical start of RAM, where the image is loaded: the board's SDRAM
// starts at 0.
paddr_t physical_start;

extern "C" {
// The reset path's L1 table (cpu_reset.S), 16 KiB.
extern uint32_t reset_l1pt[L1_TABLE_SIZE / sizeof(uint32_t)];
// End of the kernel image, zero-initialised data and that table included.
extern char _end[];

vaddr_t initarm(void* arg);
}

namespace {

// The stack thread 0 runs on when initarm returns, until the kernel's
// boot allocations provide `kernelstack`.
constexpr size_t kEarlyStackSize = 2 * PAGE_SIZE;
alignas(8) unsigned char early_kernelstack[kEarlyStackSize];

inline paddr_t kernel_vtophys(vaddr_t va) { return va - KERNEL_BASE + physical_start; }

// A character that ends the first word of the command line: NUL or space,
// in the one test c & 0xdf == 0.
inline bool ends_word(char c) { return (static_cast<unsigned char>(c) & 0xdf) == 0; }

// The host bridge's register window as one uncached section in the
// loader's table, which the loader leaves writable at bi_l1pt: the one row
// of the board's device map the early console needs.
void map_bridge_in_loader_table(uint32_t* l1) {
    uint32_t* slot = &l1[DC21285_ARMCSR_VBASE >> L1_S_SHIFT];
    *slot = DC21285_ARMCSR_BASE | L1_S_KRW_NOCACHE;
    sa1_cache_cleanD_rng(reinterpret_cast<vaddr_t>(slot), sizeof *slot);
    armv4_tlb_flushID();
}

// For a block that cannot be trusted: switch to the kernel's own table,
// mapping just the kernel image (code, data, stack) and the bridge's
// registers, so that the failure can still be reported.
void map_private_console() {
    uint32_t* l1 = reset_l1pt;
    libkern::memset(l1, 0, L1_TABLE_SIZE);
    const vaddr_t image_end = reinterpret_cast<vaddr_t>(_end);
    for (vaddr_t va = KERNEL_BASE; va < image_end; va += L1_S_SIZE)
        l1[va >> L1_S_SHIFT] = (kernel_vtophys(va) & L1_S_FRAME) | L1_S_KRW_CACHE;
    l1[DC21285_ARMCSR_VBASE >> L1_S_SHIFT] = DC21285_ARMCSR_BASE | L1_S_KRW_NOCACHE;
    sa1_setttb(kernel_vtophys(reinterpret_cast<vaddr_t>(l1)), true);
}

[[noreturn]] void reject_block(const char* fmt, uint32_t value) {
    map_private_console();
    early_cons_attach(DC21285_ARMCSR_VBASE);
    early_puts("Sorvik/cats booting ...\n");
    panic(fmt, value);
}

}  // namespace

bool cats_fclk_plausible(uint32_t hz) {
    // Unsigned test: 50 MHz to 66 MHz inclusive.
    return hz - 50000000u <= 16000000u;
}

void cats_bootargs_copy(const char* cmdline) {
    size_t n = 0;
    if (cmdline != nullptr)
        while (n < sizeof bootargs - 1 && cmdline[n] != '\0') {
            bootargs[n] = cmdline[n];
            ++n;
        }
    bootargs[n] = '\0';

    boot_file = bootargs;
    char* p = bootargs;
    while (!ends_word(*p)) ++p;
    if (*p != '\0') {
        *p++ = '\0';
        while (*p != '\0' && ends_word(*p)) ++p;
    }
    boot_args = p;
}

vaddr_t initarm(void* arg) {
    libkern::memcpy(&ebsabootinfo, arg, sizeof ebsabootinfo);
    if (!cats_bootinfo_magic_ok(ebsabootinfo.bi_magic))
        reject_block("Incompatible magic number %#x passed in boot args", ebsabootinfo.bi_magic);

    // A table pointer that cannot be a table would have the early console
    // write through an arbitrary address.
    const uint32_t l1pt = ebsabootinfo.bi_l1pt;
    if (l1pt == 0 || (l1pt & (L1_TABLE_SIZE - 1)) != 0)
        reject_block("initarm: unusable L1 table %#x passed in boot args", l1pt);

    if (cats_fclk_plausible(ebsabootinfo.bi_fclk)) dc21285_fclk = ebsabootinfo.bi_fclk;

    map_bridge_in_loader_table(reinterpret_cast<uint32_t*>(l1pt));
    early_cons_attach(DC21285_ARMCSR_VBASE);
    early_puts("Sorvik/cats booting ...\n");

    boothowto = 0;
    cats_bootargs_copy(reinterpret_cast<const char*>(ebsabootinfo.bi_args));
    early_printf("bootfile: %s\n", bootargs);
    early_printf("bootargs: %s\n", boot_args);

    return reinterpret_cast<vaddr_t>(early_kernelstack + kEarlyStackSize);
}
