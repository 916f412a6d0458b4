// The hard clock running for board tests, as initclocks leaves it (the
// kernel time and the syncer tests share it).
#pragma once

#include <machine/cpu.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/dc21285_clock.h"
#include "arch/cats/footbridge_intr.h"
#include "arch/cats/tests/intr_fixture.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/timetc.h"

extern u_int dc21285_fclk;

namespace ktest_clock {

// The clock as initclocks leaves it, with the statistics clock folded into
// the hard one: timer 1 at hz, the bridge's counter active, thread 0 on
// the CPU at level 0 with IRQs taken.  The scheduler's countdowns are out
// of reach so that no switch is forced.
class running_clock {
public:
    running_clock() {
        calibrate_delay();
        struct cpu_info* ci = curcpu();
        struct schedstate_percpu* spc = &ci->ci_schedstate;
        ticks_ = spc->spc_ticks;
        schedticks_ = spc->spc_schedticks;
        spc->spc_ticks = 1 << 30;
        spc->spc_schedticks = 1u << 30;
        stathz_ = stathz;
        stathz = hz;  // timer 2 stays off
        inittimecounter();
        fb_tc.tc_frequency = dc21285_fclk;
        tc_init(&fb_tc);
        clock_sc->sc_clock_count = load_timer(DC21285_TIMER_BASE(1), hz);
        ih_ = f_.claim(intr_test::timer_irq(1), SPL_SCHED, "test hard clk", clockhandler, nullptr);
        intr_test::irqs_on();
    }
    ~running_clock() {
        intr_test::irqs_off();
        intr_test::timer_stop(1);
        if (ih_ != nullptr) f_.release(ih_);
        (void)tc_detach(&fb_tc);
        stathz = stathz_;
        struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
        spc->spc_ticks = ticks_;
        spc->spc_schedticks = schedticks_;
    }
    running_clock(const running_clock&) = delete;
    running_clock& operator=(const running_clock&) = delete;
    bool ok() const { return ih_ != nullptr && timehands->th_counter == &fb_tc; }

private:
    ktest_cpu::fixture cpu_;
    intr_test::fixture f_;
    void* ih_ = nullptr;
    int ticks_;
    u_int schedticks_;
    int stathz_;
};

}  // namespace ktest_clock

using ktest_clock::running_clock;
