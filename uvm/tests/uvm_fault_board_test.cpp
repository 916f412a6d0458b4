// The fault handler on the board, after the VM system's start-up: an
// address space that the test faults full of zero-filled pages until the
// handler reports that memory is out, then gives it all back.

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

namespace {

constexpr vaddr_t LO = 0x10000000, HI = 0x30000000;
constexpr vsize_t kChunk = 16 * PAGE_SIZE;
constexpr int kLeftFree = 400;  // pages left to the faults above the kernel's reserve

// Faults [LO, HI) of a new address space chunk by chunk until the
// handler says memory is out, then frees the space; the free pages
// afterwards.
int fill_until_out_and_free() {
    struct vmspace* vm = uvmspace_alloc(LO, HI, false);
    struct vm_map* map = &vm->vm_map;
    vaddr_t va = LO;
    KT_EXPECT_EQ(uvm_map(map, &va, HI - LO, nullptr, 0, 0,
                         UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_RANDOM,
                                     UMF_FIXED | UMF_COPYONW)),
                 0);
    const int free_before = uvmexp.free;
    KT_EXPECT_GT(free_before, 0);
    int error = 0;
    int pages = 0;
    // One page of each 16-page chunk: every fault makes a chunk's amap
    // as well as a page, so either can be what runs out.
    for (va = LO; va < HI; va += kChunk, pages++) {
        error = uvm_fault_internal(map, va, VM_PROT_WRITE, 0);
        if (error != 0) break;
    }
    KT_EXPECT_EQ(error, ENOMEM);
    // It stopped for want of memory, not of address space, after most of
    // memory went into the faults' pages.
    KT_EXPECT_LT(va, HI);
    const int usable = free_before - uvmexp.reserve_kernel;
    KT_EXPECT_GT(pages, usable / 2);
    KT_EXPECT_LT(uvmexp.free, uvmexp.reserve_kernel + usable / 4);
    // The last fault left nothing half made: its page is not mapped.
    paddr_t pa;
    KT_EXPECT_FALSE(pmap_extract(map->pmap, va, &pa));
    KT_EXPECT_TRUE(pmap_extract(map->pmap, va - kChunk, &pa));
    printf("# %d pages faulted in, %d free before, %d at the end\n", pages, free_before, uvmexp.free);
    uvmspace_free(vm);
    return uvmexp.free;
}

}  // namespace

// Most of memory is taken first, page by page, so that the faults run
// out after a few hundred pages.  The first round leaves the pools' own
// memory (pv entries, amaps, page tables) in their caches; the second
// reuses it, so each round must give back every page its faults took.
KTEST_TARGET(uvm_fault, faulting_until_memory_is_out_then_freeing_it_all) {
    const int free_at_start = uvmexp.free;
    const int nheld = free_at_start;
    auto** held = static_cast<struct vm_page**>(kmem_alloc(nheld * sizeof(struct vm_page*), KM_SLEEPOK));
    int n = 0;
    while (n < nheld && uvmexp.free > uvmexp.reserve_kernel + kLeftFree) {
        held[n] = uvm_pagealloc(nullptr, 0, nullptr, 0);
        if (held[n] == nullptr) break;
        n++;
    }
    const int after_first = fill_until_out_and_free();
    const int after_second = fill_until_out_and_free();
    KT_EXPECT_GE(after_second, after_first);
    for (int i = 0; i < n; i++) uvm_pagefree(held[i]);
    kmem_free(held, nheld * sizeof(struct vm_page*));
    KT_EXPECT_GE(uvmexp.free, free_at_start - 64);
    printf("# free: %d at the start, %d held back, %d after each round, %d at the end\n", free_at_start, n,
           after_second, uvmexp.free);
}
