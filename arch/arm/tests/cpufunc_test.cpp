// The CPU operation table on the board: its selection, the control
// register, the whole-cache path of the range operations, and TLB
// single-entry flushes against the emulator's architectural TLB.

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/cpufunc_internal.h"
#include "arch/cats/bootinfo.h"
#include "arch/cats/footbridge_intr.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/systm.h"

extern paddr_t physical_start;

namespace {

u_int read_control() {
    u_int v;
    __asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

u_int read_ttb() {
    u_int v;
    __asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(v));
    return v & 0xffffc000u;  // the table base field
}

}  // namespace

KTEST(cpufunc, set_cpufuncs_fills_the_sa110_table) {
    static struct cpu_functions saved;
    saved = cpufuncs;
    const uint32_t saved_type = cputype;

    // Nothing runs between the clear and the refill: the tests run with
    // interrupts masked.
    libkern::memset(&cpufuncs, 0, sizeof cpufuncs);
    cputype = 0;
    const int r = set_cpufuncs();
    const bool same = libkern::memcmp(&cpufuncs, &sa110_cpufuncs, sizeof cpufuncs) == 0;
    const uint32_t type = cputype;
    cpufuncs = saved;
    cputype = saved_type;

    KT_EXPECT_EQ(r, 0);
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(type, 0x4401a100u);
    KT_EXPECT_EQ(arm_dcache_align, 32);
    KT_EXPECT_EQ(arm_dcache_align_mask, 31);
    KT_EXPECT_EQ(arm_pcache.dcache_size, 16384u);
    KT_EXPECT_EQ(arm_pcache.icache_size, 16384u);
    KT_EXPECT_FALSE(arm_pcache.cache_unified);

    // The members the rest of the kernel depends on by identity or kind.
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_id == cpufunc_id);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_dcache_wb_range == sa1_cache_cleanD_rng);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_dcache_wbinv_all == sa1_cache_purgeD);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_idcache_wbinv_all == sa1_cache_purgeID);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_tlb_flushID_SE == sa1_tlb_flushID_SE);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_tlb_flushD_SE == armv4_tlb_flushD_SE);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_context_switch == sa110_context_switch);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_setup == sa110_setup);
    KT_EXPECT_TRUE(sa110_cpufuncs.cf_sdcache_wb_range ==
                   (void (*)(vaddr_t, paddr_t, vsize_t))cpufunc_nullop);
    KT_EXPECT_EQ(sa110_cpufuncs.cf_dataabt_fixup(nullptr), 0);
    KT_EXPECT_EQ(cpufunc_id() & ~0xfu, 0x4401a100u);
}

KTEST(cpufunc, control_returns_old_and_applies_clear_then_toggle) {
    // The alignment-fault bit: nothing in this test makes an unaligned
    // access while it is changed, and each case restores it at once.
    constexpr u_int A = 0x2;
    struct Case {
        u_int clear, toggle;
        bool a_before, a_after;
    };
    static const Case kCases[] = {
        {0, A, false, true},  {0, A, true, false}, {A, 0, true, false}, {A, 0, false, false},
        {A, A, false, true},  {A, A, true, true},  {0, 0, true, true},  {0, 0, false, false},
    };
    const u_int start = read_control();
    KT_EXPECT_EQ(cpufunc_control(0, 0), start);
    KT_EXPECT_EQ(read_control(), start);
    for (const Case& c : kCases) {
        const u_int before = c.a_before ? (start | A) : (start & ~A);
        cpufunc_control(0xffffffff, before);
        const u_int old = cpufunc_control(c.clear, c.toggle);
        const u_int now = read_control();
        cpufunc_control(0xffffffff, start);
        KT_EXPECT_EQ(old, before);
        KT_EXPECT_EQ(now, c.a_after ? (start | A) : (start & ~A));
    }
    KT_EXPECT_EQ(read_control(), start);
}

KTEST(cpufunc, setup_writes_and_records_the_control_register) {
    struct Case {
        const char* args;
        u_int ctrl;
    };
    static const Case kCases[] = {
        {"cpu.nocache", 0x013b},
        {"!sa110.icache cpu.nowritebuf", 0x0137},
        {"", 0x113f},
    };
    // The exception and data modes and late aborts read as one on this core.
    constexpr u_int kFixed = 0x70;
    const u_int saved = read_control();
    const u_int saved_ci = curcpu()->ci_ctrl;
    for (const Case& c : kCases) {
        char args[40];
        libkern::strlcpy(args, c.args, sizeof args);
        sa110_setup(args);
        const u_int now = read_control();
        const u_int recorded = curcpu()->ci_ctrl;
        // Nothing dirty may be left behind when the D-cache goes off again.
        cpu_idcache_wbinv_all();
        cpufunc_control(0xffffffff, saved);
        curcpu()->ci_ctrl = saved_ci;
        KT_EXPECT_EQ(recorded, c.ctrl);
        KT_EXPECT_EQ(now | kFixed, c.ctrl | kFixed);
    }
    KT_EXPECT_EQ(read_control(), saved);
}

KTEST(cpufunc, range_ops_take_the_whole_cache_path_from_16k) {
    using range_op = void (*)(vaddr_t, vsize_t);
    struct Op {
        const char* name;
        range_op op;
    };
    static const Op kOps[] = {
        {"cleanD_rng", sa1_cache_cleanD_rng},
        {"purgeD_rng", sa1_cache_purgeD_rng},
        {"syncI_rng", sa1_cache_syncI_rng},
        {"purgeID_rng", sa1_cache_purgeID_rng},
    };
    struct Len {
        vaddr_t start_offset;
        vsize_t len;
        u_int whole;  // whole-cache cleans expected
    };
    static const Len kLens[] = {
        {0, 0x4000, 1}, {4, 0x4000, 1}, {0, 0x100000, 1}, {0, 0x3fff, 0},
        {31, 0x3fe0, 0}, {1, 1, 0},     {0, 0, 0},
    };
    static char buf[0x4100] __attribute__((aligned(32)));
    for (const Op& o : kOps) {
        for (const Len& l : kLens) {
            const u_int before = sa1_cache_whole_cleans;
            o.op(reinterpret_cast<vaddr_t>(buf) + l.start_offset, l.len);
            KT_EXPECT_EQ(sa1_cache_whole_cleans - before, l.whole);
        }
    }
    // The whole-cache forms themselves.
    const u_int before = sa1_cache_whole_cleans;
    sa1_cache_purgeD();
    sa1_cache_purgeID();
    sa1_cache_syncI();
    cpufuncs.cf_dcache_wbinv_all();
    KT_EXPECT_EQ(sa1_cache_whole_cleans - before, 4u);
}

KTEST(cpufunc, whole_clean_restores_block_userspace_access) {
    // Restored, not cleared: a clean nested inside a region that marked
    // user access blocked must leave it blocked.
    static const int kValues[] = {0, 1, 2, 3};
    const int saved = block_userspace_access;
    int after[4], after_ttb[4];
    for (int i = 0; i < 4; ++i) {
        block_userspace_access = kValues[i];
        sa1_cache_purgeID();
        after[i] = block_userspace_access;
        block_userspace_access = kValues[i];
        sa1_setttb(read_ttb(), true);
        after_ttb[i] = block_userspace_access;
    }
    block_userspace_access = saved;
    for (int i = 0; i < 4; ++i) {
        KT_EXPECT_EQ(after[i], kValues[i]);
        KT_EXPECT_EQ(after_ttb[i], kValues[i]);
    }
}

KTEST(cpufunc, setttb_keeps_the_translation) {
    // Switching to the table already in use, with and without the flush,
    // must leave the kernel running on it.
    const u_int ttb = read_ttb();
    sa1_setttb(ttb, false);
    KT_EXPECT_EQ(read_ttb(), ttb);
    sa1_setttb(ttb, true);
    KT_EXPECT_EQ(read_ttb(), ttb);
    sa110_context_switch(ttb);
    KT_EXPECT_EQ(read_ttb(), ttb);
}

KTEST(cpufunc, pc_store_offset) {
    // The SA-110 stores the address of the instruction plus 8.
    KT_EXPECT_EQ(get_pc_str_offset(), 8u);
}

KTEST(cpufunc, cache_flush_window_setup) {
    const vaddr_t a = sa1_cache_clean_addr;
    const vsize_t s = sa1_cache_clean_size;
    footbridge_sa110_cc_setup();
    const vaddr_t na = sa1_cache_clean_addr;
    const vsize_t ns = sa1_cache_clean_size;
    sa1_cache_clean_addr = a;
    sa1_cache_clean_size = s;
    KT_EXPECT_EQ(na, 0xfd100000u);
    KT_EXPECT_EQ(ns, 0x4000u);
}

namespace {

// The virtual address of the L1 table the MMU walks, when it is one of the
// two the kernel knows: its own, or the loader's (mapped at the kernel's
// offset from physical memory).  0 otherwise.
pd_entry_t* current_l1() {
    const paddr_t ttb = read_ttb();
    if (kernel_l1pt.bc_va != 0 && kernel_l1pt.bc_pa == ttb)
        return reinterpret_cast<pd_entry_t*>(kernel_l1pt.bc_va);
    const vaddr_t loader = ebsabootinfo.bi_l1pt;
    if (loader != 0 && loader - KERNEL_BASE + physical_start == ttb)
        return reinterpret_cast<pd_entry_t*>(loader);
    return nullptr;
}

void set_slot(pd_entry_t* slot, pd_entry_t v) {
    *slot = v;
    cpufuncs.cf_dcache_wb_range(reinterpret_cast<vaddr_t>(slot), sizeof *slot);
}

// Reads through va with its D line purged first: the cache is virtually
// indexed, so a line left from the other mapping would answer instead.
uint32_t read_fresh(vaddr_t va) {
    cpufuncs.cf_dcache_wbinv_range(va, sizeof(uint32_t));
    return *reinterpret_cast<volatile uint32_t*>(va);
}

// A free kernel section slot below the kernel's own space, 0 when none.
vaddr_t free_kernel_section(const pd_entry_t* l1) {
    for (vaddr_t va = 0xdff00000; va >= 0xc0000000; va -= L1_S_SIZE)
        if (l1[va >> L1_S_SHIFT] == 0) return va;
    return 0;
}

}  // namespace

KTEST(cpufunc, tlb_flush_drops_a_stale_translation) {
    pd_entry_t* l1 = current_l1();
    KT_ASSERT_TRUE(l1 != nullptr);

    const vaddr_t t = free_kernel_section(l1);
    KT_ASSERT_TRUE(t != 0);
    pd_entry_t* slot = &l1[t >> L1_S_SHIFT];

    // Two sections of RAM, read-only use: the image's first and the next.
    const paddr_t a = physical_start & L1_S_FRAME;
    const paddr_t b = a + L1_S_SIZE;
    constexpr pd_entry_t kKernelRW = L1_S_PROTO | L1_S_C | L1_S_B | L1_S_AP(AP_KRW);  // domain 0
    const pd_entry_t sec_a = a | kKernelRW;
    const pd_entry_t sec_b = b | kKernelRW;

    // A word that differs between them, read through t with proper flushes.
    // Translations may share TLB slots by address bits 19-12 (the emulated
    // board's do): the word's page must not share one with what the loop
    // below touches between its reads (the stack, the table slot, the
    // function table), or those accesses would evict the stale entry.
    uint32_t stale[4], fresh[4];
    const auto index = [](const volatile void* p) { return (reinterpret_cast<vaddr_t>(p) >> 12) & 0xff; };
    const auto clashes = [&](vaddr_t o) {
        const vaddr_t i = (o >> 12) & 0xff;
        return i == index(slot) || i == index(stale) || i == ((index(stale) - 1) & 0xff) || i == index(&cpufuncs);
    };
    vaddr_t off = 0;
    uint32_t va_word = 0, vb_word = 0;
    for (vaddr_t o = 0; o < L1_S_SIZE; o += 4) {
        if (clashes(o)) continue;
        set_slot(slot, sec_a);
        armv4_tlb_flushD_SE(t);
        va_word = read_fresh(t + o);
        set_slot(slot, sec_b);
        armv4_tlb_flushD_SE(t);
        vb_word = read_fresh(t + o);
        if (va_word != vb_word) {
            off = o;
            break;
        }
    }
    KT_ASSERT_NE(va_word, vb_word);

    struct Flush {
        const char* name;
        void (*flush)(vaddr_t va);
    };
    static const Flush kFlushes[] = {
        {"tlb_flushD_SE", [](vaddr_t va) { cpufuncs.cf_tlb_flushD_SE(va); }},
        {"tlb_flushID_SE", [](vaddr_t va) { cpufuncs.cf_tlb_flushID_SE(va); }},
        {"tlb_flushD", [](vaddr_t) { cpufuncs.cf_tlb_flushD(); }},
        {"tlb_flushID", [](vaddr_t) { cpufuncs.cf_tlb_flushID(); }},
    };
    for (int i = 0; i < 4; ++i) {
        set_slot(slot, sec_a);
        cpufuncs.cf_tlb_flushID_SE(t);
        (void)read_fresh(t + off);  // the TLB now holds t -> a
        set_slot(slot, sec_b);      // no flush
        stale[i] = read_fresh(t + off);
        kFlushes[i].flush(t);
        fresh[i] = read_fresh(t + off);
    }
    set_slot(slot, 0);
    cpufuncs.cf_tlb_flushID();

    for (int i = 0; i < 4; ++i) {
        KT_EXPECT_EQ(stale[i], va_word);
        KT_EXPECT_EQ(fresh[i], vb_word);
    }
}

// A line operation finds its line by the virtual tag and writes it back to
// the address the line holds: it loads no translation.  The pmap cleans a
// page through its mapping, then makes the mapping read-only with no TLB
// flush when the TLB holds nothing of the space (fork's copy-on-write
// protections after an earlier flush in the same pass): a clean that
// loaded the entry would leave it writable.
KTEST(cpufunc, line_operations_load_no_translation) {
    pd_entry_t* l1 = current_l1();
    KT_ASSERT_TRUE(l1 != nullptr);
    const vaddr_t t = free_kernel_section(l1);
    KT_ASSERT_TRUE(t != 0);
    pd_entry_t* slot = &l1[t >> L1_S_SHIFT];
    const pd_entry_t sec = (physical_start & L1_S_FRAME) | L1_S_PROTO | L1_S_C | L1_S_B | L1_S_AP(AP_KRW);
    // A page of the section whose low page-number bits no page the test
    // itself touches shares, so no other translation could push its
    // entry out of a small TLB before the read.
    uint32_t word = 0;
    const vaddr_t touched[] = {reinterpret_cast<vaddr_t>(slot), reinterpret_cast<vaddr_t>(&word),
                               reinterpret_cast<vaddr_t>(&kcopy), reinterpret_cast<vaddr_t>(&cpufuncs),
                               reinterpret_cast<vaddr_t>(curcpu())};
    vaddr_t page = t;
    for (vaddr_t p = t + 0x7b000; p < t + L1_S_SIZE; p += 0x11000) {
        bool shared = false;
        for (vaddr_t a : touched) shared = shared || ((a ^ p) & 0xff000) == 0;
        if (!shared) {
            page = p;
            break;
        }
    }
    KT_ASSERT_NE(page, t);
    static void (*const kOps[])(vaddr_t, vsize_t) = {sa1_cache_cleanD_rng, sa1_cache_purgeD_rng};
    for (auto op : kOps) {
        set_slot(slot, sec);
        cpufuncs.cf_tlb_flushD();
        op(page, 32);
        set_slot(slot, 0);  // no flush: nothing may translate the page now
        KT_EXPECT_EQ(kcopy(reinterpret_cast<const void*>(page), &word, sizeof word), EFAULT);
        cpufuncs.cf_tlb_flushD();
    }
}

// The lines each range operation touches are seen only from outside: the
// debugger test (cpufunc_lines_gdb.py) stops at the line instruction of
// every range operation while r0 is inside this buffer, and checks the
// line addresses against the cases below, in this order.
extern "C" {
alignas(32) char cpufunc_lines_buf[256];
}

KTEST(cpufunc, range_ops_line_walk) {
    struct Case {
        vaddr_t offset;
        vsize_t len;
    };
    // Lines expected, as offsets: {0, 32, 64}, {32}, {0, 32}, {96, 128}.
    static const Case kCases[] = {{5, 60}, {32, 32}, {31, 2}, {127, 2}};
    static void (*const kOps[])(vaddr_t, vsize_t) = {
        sa1_cache_cleanD_rng, sa1_cache_purgeD_rng, sa1_cache_syncI_rng, sa1_cache_purgeID_rng};
    const vaddr_t base = reinterpret_cast<vaddr_t>(cpufunc_lines_buf);
    for (auto op : kOps)
        for (const Case& c : kCases) op(base + c.offset, c.len);
    KT_EXPECT_EQ(base & 31, 0u);
}

namespace {
alignas(32) uint32_t whole_clean_buf[0x4000 / 4];
}

KTEST(cpufunc, whole_clean_writes_back_every_dirty_line) {
    pd_entry_t* l1 = current_l1();
    KT_ASSERT_TRUE(l1 != nullptr);
    const vaddr_t t = free_kernel_section(l1);
    KT_ASSERT_TRUE(t != 0);
    paddr_t pa = 0;
    KT_ASSERT_TRUE(pmap_extract(pmap_kernel(), reinterpret_cast<vaddr_t>(whole_clean_buf), &pa));
    KT_ASSERT_EQ((pa + sizeof whole_clean_buf - 1) & L1_S_FRAME, pa & L1_S_FRAME);
    pd_entry_t* slot = &l1[t >> L1_S_SHIFT];
    set_slot(slot, (pa & L1_S_FRAME) | L1_S_PROTO | L1_S_AP(AP_KRW));
    cpufuncs.cf_tlb_flushD_SE(t);
    volatile uint32_t* memory = reinterpret_cast<volatile uint32_t*>(t + (pa & L1_S_OFFSET));
    volatile uint32_t* cached = whole_clean_buf;
    u_int lost = 0;
    static const u_int kLines[] = {1, 7, 16, 100};
    for (u_int lines : kLines) {
        for (u_int round = 0; round < 3; round++) {
            cpufuncs.cf_dcache_wbinv_all();
            for (u_int i = 0; i < lines; i++) {
                (void)cached[i * 8];
                cached[i * 8] = lines << 16 | round << 12 | i;
            }
            cpufuncs.cf_dcache_wbinv_all();
            for (u_int i = 0; i < lines; i++) lost += memory[i * 8] != (lines << 16 | round << 12 | i);
        }
    }
    set_slot(slot, 0);
    cpufuncs.cf_tlb_flushD_SE(t);
    KT_EXPECT_EQ(lost, 0u);
}
