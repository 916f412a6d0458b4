// The pager's I/O mappings on the board: pages mapped by uvm_pagermapin
// are the pages themselves, as the real MMU translates them.

#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/ktest.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"

namespace {
uint32_t word(int page, size_t i) { return 0xa5000000u ^ (static_cast<uint32_t>(page) << 16) ^ static_cast<uint32_t>(i * 40503u); }
}  // namespace

KTEST(uvm_pager, pagermapin_pages_read_back_in_another_order) {
    constexpr int n = 3;
    struct vm_page* pgs[n];
    for (auto& pg : pgs) {
        pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        KT_ASSERT_TRUE(pg != nullptr);
    }
    // Mapped as for a device filling the pages: writable.
    const vaddr_t va = uvm_pagermapin(pgs, n, UVMPAGER_MAPIN_WAITOK | UVMPAGER_MAPIN_READ);
    KT_ASSERT_NE(va, (vaddr_t)0);
    for (int p = 0; p < n; p++) {
        paddr_t pa = 0;
        KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), va + p * PAGE_SIZE, &pa));
        KT_EXPECT_EQ(pa, VM_PAGE_TO_PHYS(pgs[p]));
        auto* w = reinterpret_cast<volatile uint32_t*>(va + p * PAGE_SIZE);
        for (size_t i = 0; i < PAGE_SIZE / 4; i++) w[i] = word(p, i);
    }
    uvm_pagermapout(va, n);
    for (int p = 0; p < n; p++) {
        paddr_t pa;
        KT_EXPECT_FALSE(pmap_extract(pmap_kernel(), va + p * PAGE_SIZE, &pa));
    }

    // Reversed: each page's words come back at its new place, so the
    // writes went to the frames and not to a cache line of the old address.
    struct vm_page* rev[n] = {pgs[2], pgs[1], pgs[0]};
    const vaddr_t rva = uvm_pagermapin(rev, n, UVMPAGER_MAPIN_WAITOK | UVMPAGER_MAPIN_READ);
    KT_ASSERT_NE(rva, (vaddr_t)0);
    bool same = true;
    for (int p = 0; p < n; p++) {
        auto* w = reinterpret_cast<volatile uint32_t*>(rva + p * PAGE_SIZE);
        for (size_t i = 0; i < PAGE_SIZE / 4; i++) same &= w[i] == word(n - 1 - p, i);
    }
    KT_EXPECT_TRUE(same);
    uvm_pagermapout(rva, n);
    for (auto* pg : pgs) uvm_pagefree(pg);
}
