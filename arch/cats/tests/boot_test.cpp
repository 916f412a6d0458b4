// What start-up left behind, checked from the running kernel: its own
// tables, the vector page, the mode stacks, the memory description and
// what the command line and the loader's block asked for.  The memory
// facts are those of the emulator's default 64 MiB of RAM at physical 0.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/db_machdep.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/cats/bootinfo.h"
#include "arch/cats/cats_machdep.h"
#include "arch/cats/fcomvar.h"
#include "ddb/db_command.h"
#include "dev/ic/comvar.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "uvm/uvm_page.h"

extern "C" char _end[];
// The 2 KiB stack of start and initarm (start.S), zeroed by start.
extern "C" char bootstack[];

namespace {

// Processor modes with stacks of their own (the program status's mode
// field).
constexpr u_int kFiqMode = 0x11, kIrqMode = 0x12, kAbortMode = 0x17, kUndefinedMode = 0x1b;

constexpr paddr_t kRam = 64u << 20;
constexpr paddr_t kIsaDmaEnd = 16u << 20;

uint32_t read_ttb() {
    uint32_t v;
    __asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(v));
    return v;
}

paddr_t kernel_pa_of(vaddr_t va) {
    paddr_t pa = ~(paddr_t)0;
    if (!pmap_extract(pmap_kernel(), va, &pa)) return ~(paddr_t)0;
    return pa;
}

}  // namespace

KTEST_AT(boot, runs_on_its_own_l1_table, KTEST_POINT_BOOT) {
    KT_EXPECT_EQ(read_ttb() & ~(uint32_t)0x3fff, (uint32_t)kernel_l1pt.bc_pa);
    KT_EXPECT_EQ(kernel_l1pt.bc_pa & (L1_TABLE_SIZE - 1), (paddr_t)0);
    // Carved from the RAM after the image, not the loader's table at the
    // top of RAM.
    KT_EXPECT_GE(kernel_l1pt.bc_pa, bootmem_info.kernel_end);
    KT_EXPECT_LT(kernel_l1pt.bc_pa, (paddr_t)(kRam - 0x10000));
    KT_EXPECT_EQ(kernel_l1pt.bc_va, KERNEL_BASE + kernel_l1pt.bc_pa);
    // The loader's block and command line are no longer mapped.
    KT_EXPECT_EQ(kernel_pa_of(KERNEL_BASE + kRam - 0x10000), ~(paddr_t)0);
    // The device windows are.
    KT_EXPECT_EQ(kernel_pa_of(0xfd000000), (paddr_t)0x42000000);
    KT_EXPECT_EQ(kernel_pa_of(0xff000000 + 0xc00000), (paddr_t)0x7bc00000);
    KT_EXPECT_GE(pmap_curmaxkvaddr, (vaddr_t)0xf3000000);

    // Pages of four L2 tables: the vector page's 4 MiB, and the first
    // 32 MiB of kernel VM; nothing between the image's own L2 tables and
    // that, and those tables end below the kernel VM's first slot.
    const volatile uint32_t* l1 = reinterpret_cast<const volatile uint32_t*>(kernel_l1pt.bc_va);
    for (u_int i = 0; i < 4; i++) KT_EXPECT_EQ((uint32_t)l1[i], (uint32_t)(bootmem_info.vector_l2pt.bc_pa + 0x400 * i) | 0x11);
    for (u_int slot = 0xf10; slot < 0xf30; slot++) KT_EXPECT_EQ(l1[slot] & 0x3u, 1u);
    KT_EXPECT_EQ((uint32_t)l1[0xf30], 0u);
    const struct arm32_kernel_vm_sizes sz = arm32_kernel_vm_size(bootmem_info.kernel_start, bootmem_info.kernel_end);
    const vaddr_t kseg = (KERNEL_BASE + (bootmem_info.kernel_start - bootmem_info.mem_start)) & ~(vaddr_t)((4u << 20) - 1);
    const u_int after_image = (u_int)((kseg >> 20) + 4 * sz.l);
    KT_EXPECT_LE(after_image, 0xf10u);  // one past the last image slot
    for (u_int slot = after_image; slot < 0xf10; slot++) KT_EXPECT_EQ((uint32_t)l1[slot], 0u);
    // The image and the boot allocations are mapped at KERNEL_BASE + pa.
    for (vaddr_t va = KERNEL_BASE; va < KERNEL_BASE + msgbufphys + 2 * PAGE_SIZE; va += PAGE_SIZE)
        if (kernel_pa_of(va) != va - KERNEL_BASE) {
            KT_EXPECT_EQ(kernel_pa_of(va), va - KERNEL_BASE);
            break;
        }
}

KTEST(boot, vector_page_holds_the_template) {
    KT_ASSERT_EQ(vector_page, (vaddr_t)0);
    KT_EXPECT_EQ(systempage.bc_va, (vaddr_t)0);
    KT_EXPECT_EQ(kernel_pa_of(0), systempage.bc_pa);
    volatile const uint32_t* vec = reinterpret_cast<volatile const uint32_t*>(vector_page);
    // The FIQ vector (7) takes the code of a claimed FIQ handler.
    for (int i = 0; i < 7; i++) {
        KT_EXPECT_EQ((uint32_t)vec[i], page0[i]);
        KT_EXPECT_EQ((uint32_t)vec[i + 0x11c / 4], page0_data[i]);
    }
    KT_EXPECT_NE(page0_data[1], 0u);
}

KTEST(boot, mode_stacks_sit_at_the_top_of_their_pages) {
    struct Case {
        u_int mode;
        const struct bootmem_chunk* stack;
    };
    const Case cases[] = {
        {kFiqMode, &fiqstack},
        {kIrqMode, &irqstack},
        {kAbortMode, &abtstack},
        {kUndefinedMode, &undstack},
    };
    for (const Case& c : cases) {
        KT_EXPECT_EQ(get_stackptr(c.mode), (u_int)(c.stack->bc_va + PAGE_SIZE));
        KT_EXPECT_EQ(c.stack->bc_size, (vsize_t)PAGE_SIZE);
        KT_EXPECT_EQ(kernel_pa_of(c.stack->bc_va), c.stack->bc_pa);
    }
    // Thread 0 runs on kernelstack, which is also its u-area.
    uint32_t sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    KT_EXPECT_GE(sp, (uint32_t)kernelstack.bc_va);
    KT_EXPECT_LT(sp, (uint32_t)(kernelstack.bc_va + 2 * PAGE_SIZE));
    KT_EXPECT_EQ(lwp0.l_addr, reinterpret_cast<void*>(kernelstack.bc_va));
    KT_EXPECT_EQ(idlestack.bc_size, (vsize_t)(2 * PAGE_SIZE));
    KT_EXPECT_EQ(kernel_pa_of(idlestack.bc_va + PAGE_SIZE), idlestack.bc_pa + PAGE_SIZE);
}

KTEST_AT(boot, memory_description, KTEST_POINT_BOOT) {
    KT_EXPECT_EQ(physmem, (int)(kRam / PAGE_SIZE));
    KT_EXPECT_EQ(physical_start, (paddr_t)0);
    KT_EXPECT_EQ(physical_end, kRam);
    KT_EXPECT_EQ(bootconfig.dramblocks, 1u);
    KT_EXPECT_EQ(bootconfig.dram[0].address, (paddr_t)0);
    KT_EXPECT_EQ(bootconfig.dram[0].pages, (u_int)(kRam / PAGE_SIZE));

    KT_EXPECT_EQ(bootmem_info.kernel_start, (paddr_t)0);
    KT_EXPECT_EQ(bootmem_info.kernel_end, (paddr_t)(((vaddr_t)_end + PAGE_MASK) & ~(vaddr_t)PAGE_MASK) - KERNEL_BASE);
    KT_ASSERT_EQ(bootmem_info.nfree_blocks, 1u);
    const struct bootmem_chunk& fb = bootmem_info.free_blocks[0];
    KT_EXPECT_EQ(fb.bc_pa + fb.bc_size, kRam);
    KT_EXPECT_EQ(fb.bc_va, KERNEL_BASE + fb.bc_pa);
    KT_EXPECT_EQ(bootmem_info.free_pages, (u_int)(fb.bc_size / PAGE_SIZE));
    // The message buffer comes from the boot allocations, not from KVM.
    KT_EXPECT_EQ(msgbufaddr, KERNEL_BASE + msgbufphys);
    KT_EXPECT_GE(msgbufphys, bootmem_info.kernel_end);
    KT_EXPECT_LT(msgbufphys, fb.bc_pa);

    // Below 16 MiB on the ISA DMA free list, the rest ordinary.
    KT_ASSERT_EQ(ncats_physmem, 2);
    KT_EXPECT_EQ(cats_physmem[0].first_page, fb.bc_pa / PAGE_SIZE);
    KT_EXPECT_EQ(cats_physmem[0].npages, (kIsaDmaEnd - fb.bc_pa) / PAGE_SIZE);
    KT_EXPECT_EQ(cats_physmem[0].free_list, 1);
    KT_EXPECT_EQ(cats_physmem[1].first_page, kIsaDmaEnd / PAGE_SIZE);
    KT_EXPECT_EQ(cats_physmem[1].npages, (kRam - kIsaDmaEnd) / PAGE_SIZE);
    KT_EXPECT_EQ(cats_physmem[1].free_list, 0);

    // The VM system got the same pieces (their ends may have been taken
    // by boot-time page stealing since).
    KT_ASSERT_EQ(vm_nphysseg, 2);
    KT_EXPECT_EQ(vm_physmem[0].start, fb.bc_pa / PAGE_SIZE);
    KT_EXPECT_EQ(vm_physmem[0].free_list, 1);
    KT_EXPECT_EQ(vm_physmem[1].start, kIsaDmaEnd / PAGE_SIZE);
    KT_EXPECT_EQ(vm_physmem[1].free_list, 0);
    KT_EXPECT_LE(vm_physmem[0].end, kIsaDmaEnd / PAGE_SIZE);
}

// Below the boot stack lie the kernel's initialised data, which an
// overflow would overwrite without a fault.  What start-up never reached
// is still zero: keep a margin for start-up to grow.
KTEST(boot, boot_stack_keeps_a_margin) {
    const volatile uint32_t* w = reinterpret_cast<const volatile uint32_t*>(bootstack);
    u_int untouched = 0;
    while (untouched < 2048 / sizeof(uint32_t) && w[untouched] == 0) untouched++;
    KT_EXPECT_GE(untouched * sizeof(uint32_t), 256u);
}

KTEST(boot, reset_patch_and_rom_address) {
    KT_EXPECT_EQ(*reinterpret_cast<volatile const uint32_t*>(KERNEL_BASE), 0xe28ff441u);
    KT_EXPECT_EQ(cpu_reset_address_paddr, (paddr_t)0x41000000);
}

// "com" gives the ISA serial port; every other choice ends on the
// host-bridge serial port (these runs have no display adapter, and unknown
// choices fall back to it).
KTEST(boot, console_is_the_chosen_serial_port) {
    char* value = nullptr;
    if (!get_bootconf_option(boot_args, "console", BOOTOPT_TYPE_STRING, &value)) value = nullptr;
    if (cats_console_choice(value) == cats_console::com)
        KT_EXPECT_EQ(cn_tab, &comcons);
    else
        KT_EXPECT_EQ(cn_tab, &fcomcons);
}

KTEST(boot, console_choice) {
    struct Case {
        const char* value;
        cats_console want;
    };
    static const Case cases[] = {
        {nullptr, cats_console::vga},        // absent: the default
        {"fcom", cats_console::fcom},        {"diag", cats_console::fcom},
        {"diagnostic", cats_console::fcom},  // four letters decide
        {"fcom0 -s", cats_console::fcom},    {"vga", cats_console::vga},
        {"vgax", cats_console::vga},         {"com", cats_console::com},
        {"com0", cats_console::com},         {"com root=wd0a", cats_console::com},
        {"fco", cats_console::fcom},         // unknown: the bridge's port
        {"co", cats_console::fcom},          {"", cats_console::fcom},
        {" vga", cats_console::fcom},        {"serial", cats_console::fcom},
        {"dia", cats_console::fcom},
    };
    for (const Case& c : cases) KT_EXPECT_EQ((int)cats_console_choice(c.value), (int)c.want);
}

// The debugger flag stops start-up at the breakpoint word (the runs with
// "-d" set it; ktest.boot_howto_kdb_prompts counts the two stops, at the
// end of initarm_common and just before the console attaches).
// Without the flag other suites' stops may come first in a whole-image run.
KTEST(boot, debugger_flag_enters_the_debugger) {
    if ((boothowto & 0x40) != 0) KT_EXPECT_EQ(db_trap_type, T_BREAKPOINT);
}

// The runs that pass "expect_howto=HEX" or "expect_fclk=N" on the command
// line check what start-up made of the flags and of the loader's clock.
KTEST(boot, command_line_expectations) {
    int want = 0;
    if (get_bootconf_option(boot_args, "expect_howto", BOOTOPT_TYPE_HEXINT, &want)) {
        KT_EXPECT_EQ(boothowto, want);
    }
    if (get_bootconf_option(boot_args, "expect_fclk", BOOTOPT_TYPE_INT, &want)) {
        KT_EXPECT_EQ(dc21285_fclk, (u_int)want);
        KT_EXPECT_EQ(ebsabootinfo.bi_magic, (uint32_t)BOOTINFO_MAGIC);
    }
}
