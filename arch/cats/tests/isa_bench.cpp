// The cost of one ISA interrupt with one handler, from the IRQ vector to
// the return to the interrupted code: the emulator's ISA DMA test card
// (--device isadma-test, IRQ 5) interrupts after each command, and its
// handler takes the interrupt away.  tools/bench-kernel.sh profiles every
// IRQ of the run.  A benchmark, not a test: it runs only when selected by
// name (ktest=bench.isa_irq*).

#include <machine/intr.h>

#include "arch/cats/isa_machdep_internal.h"
#include "dev/isa/isavar.h"
#include "sys/ktest.h"

namespace {

constexpr bus_size_t kCard = 0x300;
constexpr int kRounds = 100;

volatile unsigned bench_isa_irqs;

int bench_isa_handler(void*) {
    bench_isa_irqs = bench_isa_irqs + 1;
    bus_space_write_1(&isa_io_bs_tag, (bus_space_handle_t)isa_io_bs_tag.bs_cookie, kCard + 5, 0);
    return 1;
}

}  // namespace

KTEST(bench, isa_irq_one_handler) {
    if (isa_intrq[0].iq_last == nullptr) isa_intr_init();
    void* ih = isa_intr_establish(nullptr, 5, IST_EDGE, SPL_VM, bench_isa_handler, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    const bus_space_handle_t io = (bus_space_handle_t)isa_io_bs_tag.bs_cookie;
    // A command that moves nothing (length 0) still interrupts.
    for (int r = 1; r <= 4; r++) bus_space_write_1(&isa_io_bs_tag, io, kCard + r, 0);
    int s = _spllower(SPL_NONE);
    bench_isa_irqs = 0;
    for (int i = 0; i < kRounds; ++i) bus_space_write_1(&isa_io_bs_tag, io, kCard + 5, 1);
    splx(s);
    isa_intr_disestablish(nullptr, ih);
    KT_EXPECT_EQ(bench_isa_irqs, (unsigned)kRounds);
}
