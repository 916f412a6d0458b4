// An ISA IRQ keeps the trigger type of its first handler: a second handler
// of the other type panics naming both.  The suite ends the run in that
// panic and runs only when named; tests/ktest/tests.cmake checks the
// console.

#include "arch/cats/isa_machdep_internal.h"
#include "arch/cats/footbridge_intr.h"
#include "dev/isa/isavar.h"
#include "sys/ktest.h"

namespace {
int unused_handler(void*) { return 0; }
}  // namespace

// "intr_establish: can't share edge-triggered with level-triggered"
KTEST(isa_panic, edge_then_level_on_irq_5) {
    if (isa_intrq[0].iq_last == nullptr) isa_intr_init();
    void* ih = isa_intr_establish(nullptr, 5, IST_EDGE, SPL_VM, unused_handler, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    (void)isa_intr_establish(nullptr, 5, IST_LEVEL, SPL_VM, unused_handler, nullptr);
}
