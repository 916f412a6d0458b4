// Physical pages: the 32-bit layout of the page records, and the segment
// table (kept sorted, looked up by frame), which needs no page array.

#include <stddef.h>

#include "sys/ktest.h"
#include "uvm/uvm_page.h"

KTEST_TARGET(uvm_page, records_have_the_boards_layout) {
    // 80 bytes per page is what the descriptor count at start-up assumes.
    KT_EXPECT_EQ(sizeof(struct vm_page), (size_t)80);
    KT_EXPECT_EQ(offsetof(struct vm_page, offset), (size_t)40);
    KT_EXPECT_EQ(offsetof(struct vm_page, pa), (size_t)56);
    KT_EXPECT_EQ(sizeof(struct vm_page_md), (size_t)20);
    KT_EXPECT_EQ(sizeof(struct vm_physseg), (size_t)32);
    KT_EXPECT_EQ(sizeof(struct uvmexp), (size_t)(78 * 4));
    KT_EXPECT_EQ(offsetof(struct uvmexp, zero_hits), (size_t)(38 * 4));
    KT_EXPECT_EQ(offsetof(struct uvmexp, woke), (size_t)(63 * 4));
    KT_EXPECT_EQ(offsetof(struct uvmexp, deactivate), (size_t)(74 * 4));
    // Both lists, global and per CPU, both kinds: 32 bytes per colour.
    KT_EXPECT_EQ(2 * VM_NFREELIST * sizeof(struct pgflbucket), (size_t)32);
}

namespace {

// Runs a body on a private segment table and puts the real one back.
struct saved_segments {
    struct vm_physseg seg[VM_PHYSSEG_MAX];
    int nseg;
    int pagesize;
    bool init_done;
    saved_segments() {
        for (int i = 0; i < VM_PHYSSEG_MAX; i++) seg[i] = vm_physmem[i];
        nseg = vm_nphysseg;
        pagesize = uvmexp.pagesize;
        init_done = uvm.page_init_done;
        vm_nphysseg = 0;
        uvm.page_init_done = false;
        if (uvmexp.pagesize == 0) uvmexp.pagesize = 4096;
    }
    ~saved_segments() {
        for (int i = 0; i < VM_PHYSSEG_MAX; i++) vm_physmem[i] = seg[i];
        vm_nphysseg = nseg;
        uvmexp.pagesize = pagesize;
        uvm.page_init_done = init_done;
    }
};

}  // namespace

KTEST(uvm_page, segments_are_kept_sorted_and_found_by_frame) {
    saved_segments saved;
    // Loaded out of order; each is 0x10 frames at start s.
    const paddr_t starts[] = {0x500, 0x100, 0x900, 0x300, 0x200};
    for (paddr_t s : starts) uvm_page_physload(s, s + 0x10, s, s + 0x10, s == 0x900 ? 1 : 0);
    KT_ASSERT_EQ(vm_nphysseg, 5);
    const paddr_t sorted[] = {0x100, 0x200, 0x300, 0x500, 0x900};
    for (int i = 0; i < 5; i++) {
        KT_EXPECT_EQ(vm_physmem[i].start, sorted[i]);
        KT_EXPECT_EQ(vm_physmem[i].end, sorted[i] + 0x10);
        KT_EXPECT_EQ(vm_physmem[i].pages, (struct vm_page*)nullptr);
    }
    KT_EXPECT_EQ(vm_physmem[4].free_list, 1);

    const struct {
        paddr_t frame;
        int seg;
        int off;
    } cases[] = {
        {0x100, 0, 0}, {0x10f, 0, 0xf}, {0x110, -1, 0}, {0x0ff, -1, 0}, {0x200, 1, 0},
        {0x305, 2, 5}, {0x50f, 3, 0xf}, {0x600, -1, 0}, {0x900, 4, 0}, {0x90f, 4, 0xf},
        {0x910, -1, 0}, {0, -1, 0},
    };
    for (const auto& c : cases) {
        int off = -1;
        KT_EXPECT_EQ(vm_physseg_find(c.frame, &off), c.seg);
        if (c.seg >= 0) {
            KT_EXPECT_EQ(off, c.off);
        }
        KT_EXPECT_EQ(uvm_pageismanaged(ptoa(c.frame) + 0x123), c.seg >= 0);
    }
}

KTEST(uvm_page, thirty_two_segments_loaded_in_reverse_stay_sorted) {
    saved_segments saved;
    // 32 segments loaded from the highest down: each insertion shifts
    // every entry already there.
    for (int i = VM_PHYSSEG_MAX - 1; i >= 0; i--)
        uvm_page_physload(0x1000 + 0x20 * i, 0x1000 + 0x20 * i + 0x10, 0x1000 + 0x20 * i,
                          0x1000 + 0x20 * i + 0x10, i & 1);
    KT_ASSERT_EQ(vm_nphysseg, VM_PHYSSEG_MAX);
    for (int i = 0; i < VM_PHYSSEG_MAX; i++) {
        KT_EXPECT_EQ(vm_physmem[i].start, (paddr_t)(0x1000 + 0x20 * i));
        KT_EXPECT_EQ(vm_physmem[i].free_list, i & 1);
        int off;
        KT_EXPECT_EQ(vm_physseg_find(0x1000 + 0x20 * i + 3, &off), i);
        KT_EXPECT_EQ(vm_physseg_find(0x1000 + 0x20 * i + 0x10, &off), -1);
    }
}

KTEST(uvm_page, boot_stealing_takes_matching_ends_then_any_frame) {
    saved_segments saved;
    // seg A (list 0): loader kept its first frames, free tail ends at end.
    // seg B (list 1): starts free.  seg C (list 0): free range strictly inside.
    uvm_page_physload(0x10, 0x20, 0x14, 0x20, 0);  // A
    uvm_page_physload(0x40, 0x42, 0x40, 0x42, 1);  // B
    uvm_page_physload(0x60, 0x70, 0x62, 0x6e, 0);  // C
    paddr_t pa = 0;
    // List 0, pass 1: A's avail_end equals its end: its last frame.
    KT_ASSERT_TRUE(uvm_page_physget(&pa));
    KT_EXPECT_EQ(pa, ptoa(0x1f));
    KT_EXPECT_EQ(vm_physmem[0].end, (paddr_t)0x1f);
    KT_EXPECT_EQ(vm_physmem[0].avail_end, (paddr_t)0x1f);
    // Drain A from the end down to its avail_start; the segment then goes.
    for (paddr_t f = 0x1e; f >= 0x14; f--) {
        KT_ASSERT_TRUE(uvm_page_physget(&pa));
        KT_EXPECT_EQ(pa, ptoa(f));
    }
    KT_ASSERT_EQ(vm_nphysseg, 2);
    KT_EXPECT_EQ(vm_physmem[0].start, (paddr_t)0x40);
    // List 0 now has only C, which matches neither end: pass 2 takes the
    // first remaining frame of the first segment with one, B (list 1).
    KT_ASSERT_TRUE(uvm_page_physget(&pa));
    KT_EXPECT_EQ(pa, ptoa(0x40));
    KT_EXPECT_EQ(vm_physmem[0].start, (paddr_t)0x41);
    KT_ASSERT_TRUE(uvm_page_physget(&pa));
    KT_EXPECT_EQ(pa, ptoa(0x41));
    KT_ASSERT_EQ(vm_nphysseg, 1);
    // Then C's first free frame, start following it.
    KT_ASSERT_TRUE(uvm_page_physget(&pa));
    KT_EXPECT_EQ(pa, ptoa(0x62));
    KT_EXPECT_EQ(vm_physmem[0].start, (paddr_t)0x63);
    KT_EXPECT_EQ(vm_physmem[0].avail_start, (paddr_t)0x63);
    // Now start == avail_start: pass 1 takes from the front.
    KT_ASSERT_TRUE(uvm_page_physget(&pa));
    KT_EXPECT_EQ(pa, ptoa(0x63));
}
