// What the board tests of interrupts and clocks share: the bridge's
// registers, the CPSR, the timers as interrupt sources, and a fixture that
// leaves the interrupt state as it found it.
#pragma once

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "arch/cats/dc21285_clock.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"

namespace intr_test {

constexpr uint32_t kIrqRawStatus = 0x184;

inline volatile uint32_t& csr(uint32_t off) { return dc21285_csr(off); }
inline uint32_t cpsr() { return cpsr_get(); }
inline void set_cpsr_c(uint32_t v) { cpsr_set_c(v); }
inline void irqs_on() { set_cpsr_c(cpsr() & ~I32_bit); }
inline void irqs_off() { set_cpsr_c(cpsr() | I32_bit); }

// Timer n (1-4) is source n + 3.
constexpr int timer_irq(int n) { return n + 3; }

// Starts timer n counting down from counts at the full bridge clock, once
// (without reload); its interrupt latches when it reaches zero.
inline void timer_fire_in(int n, uint32_t counts) {
    const uint32_t base = DC21285_TIMER_BASE(n);
    csr(base + TIMER_CONTROL) = 0;
    csr(base + TIMER_CLEAR) = 0;
    csr(base + TIMER_LOAD) = counts;
    csr(base + TIMER_CONTROL) = TIMER_ENABLE;
}
inline void timer_stop(int n) {
    const uint32_t base = DC21285_TIMER_BASE(n);
    csr(base + TIMER_CONTROL) = 0;
    csr(base + TIMER_CLEAR) = 0;
}
// Waits (polling, whatever the CPSR) until timer n's interrupt is raised.
inline bool timer_wait_raised(int n) {
    const uint32_t bit = 1u << timer_irq(n);
    for (int i = 0; i < 1000000; i++)
        if (csr(kIrqRawStatus) & bit) return true;
    return false;
}

// Saves and restores what the tests change: the CPSR's interrupt bits, the
// level, soft interrupts, the deferred set and timers 1, 2 and 4 (timer 3
// runs free for `delay` and is left alone); handlers claimed through it
// that a failed test left behind are disestablished.  IRQs start masked;
// the controller is initialised first if boot did not do it.
class fixture {
public:
    fixture() : cpsr_(cpsr()) {
        irqs_off();
        struct cpu_info* ci = curcpu();
        cpl_ = ci->ci_cpl;
        if (footbridge_intrq[0].iq_last == nullptr) {
            footbridge_intr_init();
            irqs_off();
        }
        softints_ = ci->ci_softints;
        depth_ = ci->ci_intr_depth;
        ci->ci_softints = 0;
        for (int n : kTimers) timer_stop(n);
    }
    ~fixture() {
        struct cpu_info* ci = curcpu();
        irqs_off();
        for (void*& ih : claims_)
            if (ih != nullptr) footbridge_intr_disestablish(ih);
        for (int n : kTimers) timer_stop(n);
        for (int n : kTimers) footbridge_ipending = footbridge_ipending & ~(1u << timer_irq(n));
        ci->ci_cpl = cpl_;
        ci->ci_softints = softints_;
        ci->ci_intr_depth = depth_;
        set_cpsr_c((cpsr() & ~(I32_bit | F32_bit)) | (cpsr_ & (I32_bit | F32_bit)));
    }
    fixture(const fixture&) = delete;
    fixture& operator=(const fixture&) = delete;

    void* claim(int irq, int ipl, const char* name, int (*func)(void*), void* arg) {
        void* ih = footbridge_intr_claim(irq, ipl, name, func, arg);
        for (void*& slot : claims_)
            if (slot == nullptr) {
                slot = ih;
                break;
            }
        return ih;
    }
    void release(void* ih) {
        for (void*& slot : claims_)
            if (slot == ih) slot = nullptr;
        footbridge_intr_disestablish(ih);
    }

private:
    void* claims_[16] = {};
    static constexpr int kTimers[] = {1, 2, 4};
    uint32_t cpsr_;
    int cpl_;
    uint32_t softints_;
    int depth_;
};

}  // namespace intr_test
