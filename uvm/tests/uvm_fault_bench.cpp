// Instruction costs of the fault handler on the board, measured from the
// data-abort handler down, in the steady state of a running system: the
// range already has its amap, and the page released just before each
// measured fault (as MADV_FREE releases it) left its anon, page and pv
// entry for the fault to take again, so the allocators answer from their
// caches.  A zero fill: a kernel store to a released private anonymous
// page.  A copy on write: a store to a private page of an anonymous object
// whose page is mapped read-only again after the release.  The releases,
// the warm-up and the read faults call the fault code directly, so only
// the measured stores reach the abort handler.
// tools/bench-kernel.sh profiles data_abort_handler over each case alone.

#include <machine/param.h>

#include "sys/ktest.h"
#include "sys/systm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_pager.h"

namespace {

constexpr int kPages = 64;
constexpr uint32_t kPrivate =
    UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_RANDOM, UMF_COPYONW);

volatile uint32_t* word_of(vaddr_t va, int i) { return reinterpret_cast<volatile uint32_t*>(va + i * PAGE_SIZE); }

// Frees page i's anon and its page; the mapping goes with the page.
int release_page(vaddr_t va, int i) {
    const vaddr_t at = va + static_cast<vaddr_t>(i) * PAGE_SIZE;
    return uvm_map_clean(kernel_map, at, at + PAGE_SIZE, PGO_FREE);
}

}  // namespace

KTEST(bench, fault_zero_fill) {
    vaddr_t va = 0;
    KT_ASSERT_EQ(uvm_map(kernel_map, &va, kPages * PAGE_SIZE, nullptr, 0, 0, kPrivate), 0);
    for (int i = 0; i < kPages; i++) KT_ASSERT_EQ(uvm_fault_internal(kernel_map, va + i * PAGE_SIZE, VM_PROT_WRITE, 0), 0);
    const auto zero_fills = uvmexp.flt_przero;
    const auto clears = uvmexp.zero_misses;
    for (int i = 0; i < kPages; i++) {
        KT_ASSERT_EQ(release_page(va, i), 0);
        *word_of(va, i) = (uint32_t)i + 1;
    }
    // Each store was a zero fill that cleared its page.
    KT_EXPECT_EQ(uvmexp.flt_przero - zero_fills, kPages);
    KT_EXPECT_EQ(uvmexp.zero_misses - clears, kPages);
    for (int i = 0; i < kPages; i++) {
        KT_EXPECT_EQ(*word_of(va, i), (uint32_t)i + 1);
        KT_EXPECT_EQ(word_of(va, i)[1], 0u);
    }
    uvm_unmap(kernel_map, va, va + kPages * PAGE_SIZE);
}

KTEST(bench, fault_copy_on_write) {
    struct uvm_object* uobj = uao_create(kPages * PAGE_SIZE, 0);
    KT_ASSERT_TRUE(uobj != nullptr);
    vaddr_t va = 0;
    KT_ASSERT_EQ(uvm_map(kernel_map, &va, kPages * PAGE_SIZE, uobj, 0, 0, kPrivate), 0);
    for (int i = 0; i < kPages; i++) KT_ASSERT_EQ(uvm_fault_internal(kernel_map, va + i * PAGE_SIZE, VM_PROT_WRITE, 0), 0);
    const auto copies = uvmexp.flt_prcopy;
    for (int i = 0; i < kPages; i++) {
        KT_ASSERT_EQ(release_page(va, i), 0);
        KT_ASSERT_EQ(uvm_fault_internal(kernel_map, va + i * PAGE_SIZE, VM_PROT_READ, 0), 0);
        KT_ASSERT_EQ(*word_of(va, i), 0u);  // the object's page, read-only
        *word_of(va, i) = (uint32_t)i + 1;
    }
    KT_EXPECT_EQ(uvmexp.flt_prcopy - copies, kPages);
    for (int i = 0; i < kPages; i++) KT_EXPECT_EQ(*word_of(va, i), (uint32_t)i + 1);
    uvm_unmap(kernel_map, va, va + kPages * PAGE_SIZE);
}
