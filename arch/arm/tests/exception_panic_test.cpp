// The vectors nothing should reach, in-kernel: each case ends the run in a
// panic, so they sit in a suite the runner only runs when it is named, and
// their tests (tests/ktest/tests.cmake) check the report on the console.

#include <machine/cpu.h>
#include <machine/param.h>
#include <machine/pcb.h>

#include "arch/arm/tests/exception_test_env.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

namespace {

void** onfault_slot() { return &lwp_getpcb(curlwp)->pcb_onfault; }

}  // namespace

// "Reset vector called, LR = 0x12345678".
KTEST(trap_panic, reset_vector) {
    exception_test_env_ready();
    exc_test_enter_vector(0x00, 0x12345678);
}

// The report, then the data-abort path with the last fault's status: a
// translation fault at 0x40000010 that nothing resolves, fatal in the
// kernel ("Fatal kernel mode data abort: 'Translation Fault (S)'", then
// "Fatal abort").  lr - 8, where the abort path reads the instruction, is
// the first word of the kernel image.
KTEST(trap_panic, address_exception) {
    exception_test_env_ready();
    uint32_t out;
    KT_ASSERT_NE(exc_test_probe_load((const uint32_t*)0x40000010u, &out, onfault_slot()), 0);
    exc_test_address_exception(0xf0000008);
}

// A kernel load of kernel address space nothing maps, without a recovery
// address: the VM system's answer is printed ("uvm_fault(map, va, 1) ->
// e", EFAULT) and the abort is fatal.
KTEST(trap_panic, kernel_load_of_a_hole) {
    exception_test_env_ready();
    const vaddr_t va = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_VAONLY);
    KT_ASSERT_NE(va, (vaddr_t)0);
    uvm_km_free(kernel_map, va, PAGE_SIZE, UVM_KMF_VAONLY);
    printf("# hole at %lx\n", (u_long)va);
    (void)*reinterpret_cast<volatile uint32_t*>(va + 0x10);
}
