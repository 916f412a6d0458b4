// Instruction costs of the fault handler on the board, measured from the
// data-abort handler down: a kernel store to each page of a fresh private
// anonymous range of kernel_map (one zero-fill fault per page), and a
// store to each page of a private mapping of an anonymous object whose
// pages were read in beforehand (one copy-on-write fault per page).
// tools/bench-kernel.sh profiles data_abort_handler over each case alone.

#include <machine/param.h>

#include "sys/ktest.h"
#include "sys/systm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"

namespace {

constexpr int kPages = 64;
constexpr uint32_t kPrivate =
    UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_RANDOM, UMF_COPYONW);

}  // namespace

KTEST(bench, fault_zero_fill) {
    vaddr_t va = 0;
    KT_ASSERT_EQ(uvm_map(kernel_map, &va, kPages * PAGE_SIZE, nullptr, 0, 0, kPrivate), 0);
    for (int i = 0; i < kPages; i++) *reinterpret_cast<volatile uint32_t*>(va + i * PAGE_SIZE) = (uint32_t)i;
    for (int i = 0; i < kPages; i++) KT_EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(va + i * PAGE_SIZE), (uint32_t)i);
    uvm_unmap(kernel_map, va, va + kPages * PAGE_SIZE);
}

KTEST(bench, fault_copy_on_write) {
    struct uvm_object* uobj = uao_create(kPages * PAGE_SIZE, 0);
    KT_ASSERT_TRUE(uobj != nullptr);
    vaddr_t va = 0;
    KT_ASSERT_EQ(uvm_map(kernel_map, &va, kPages * PAGE_SIZE, uobj, 0, 0, kPrivate), 0);
    // The object's pages come in read-only without the abort handler, so
    // only the stores below reach it.
    for (int i = 0; i < kPages; i++) KT_ASSERT_EQ(uvm_fault_internal(kernel_map, va + i * PAGE_SIZE, VM_PROT_READ, 0), 0);
    for (int i = 0; i < kPages; i++) *reinterpret_cast<volatile uint32_t*>(va + i * PAGE_SIZE) = (uint32_t)i + 1;
    for (int i = 0; i < kPages; i++)
        KT_EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(va + i * PAGE_SIZE), (uint32_t)i + 1);
    uvm_unmap(kernel_map, va, va + kPages * PAGE_SIZE);
}
