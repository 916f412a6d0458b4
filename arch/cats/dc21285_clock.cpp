// The system clock on the host bridge's timers (see dc21285_clock.h).

#include <stdint.h>

#include <machine/intr.h>

#include "arch/cats/dc21285_clock.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "lib/libkern/random.h"
#include "sys/evcnt.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/timetc.h"

extern u_int dc21285_fclk;

int statcountperusec;
int statmin;
int statprev;
unsigned delay_count_per_usec;

// Counted, not printed: the handler runs at the top level, where a
// console line (about 9 ms at 38400 baud) would hold off every interrupt,
// this one included, for most of a period.  The overruns come from long
// console lines in the first place: kernel printing holds the same level
// while it waits for the line.
struct evcnt statclock_overrun_ev = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "clock", "statclock overrun");
EVCNT_ATTACH_STATIC(statclock_overrun_ev);

struct timecounter fb_tc = {
    fclk_get_count, nullptr, TIMER_MASK, 0, "dc21285_fclk", 100, nullptr, nullptr,
};

namespace {

inline volatile uint32_t& csr(uint32_t off) {
    return *reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + off);
}

constexpr uint32_t kTimer1 = DC21285_TIMER_BASE(1);
constexpr uint32_t kTimer2 = DC21285_TIMER_BASE(2);
constexpr uint32_t kTimer3 = DC21285_TIMER_BASE(3);

// Until autoconfiguration names the bridge.
const char* bridge_name() { return "footbridge0"; }

}  // namespace

int load_timer(int base, int rate) {
    const dc21285_clock::timer_setting t = dc21285_clock::timer_setting_for(dc21285_fclk, rate);
    csr(base + TIMER_LOAD) = t.count;
    csr(base + TIMER_CONTROL) = t.control;
    csr(base + TIMER_CLEAR) = 0;
    return static_cast<int>(t.count);
}

void setstatclockrate(int rate) {
    const int count = load_timer(kTimer2, rate);
    const dc21285_clock::stat_rate r = dc21285_clock::stat_rate_for(count, rate);
    clock_sc->sc_statclock_count = count;
    statcountperusec = r.countperusec;
    statmin = r.min;
    statprev = count;
}

int clockhandler(void* frame) {
    csr(kTimer1 + TIMER_CLEAR) = 0;
    hardclock(static_cast<struct trapframe*>(frame));
    return 0;
}

int statclockhandler(void* frame) {
    csr(kTimer2 + TIMER_CLEAR) = 0;
    int r;
    do {
        r = static_cast<int>(libkern::random() & 0x3ff);
    } while (r == 0);
    const int cur = static_cast<int>(csr(kTimer2 + TIMER_VALUE) & TIMER_MASK);
    const dc21285_clock::stat_step s = dc21285_clock::stat_next(statmin, statcountperusec, statprev, r, cur);
    if (s.overrun) statclock_overrun_ev.ev_count++;
    csr(kTimer2 + TIMER_LOAD) = static_cast<uint32_t>(s.load);
    statprev = s.load;
    auto* tf = static_cast<struct trapframe*>(frame);
    for (int i = 0; i < s.calls; i++) statclock(tf);
    return 0;
}

void cpu_initclocks(void) {
    struct footbridge_softc* sc = clock_sc;
    if (stathz == 0) stathz = hz;
    if (profhz == 0) profhz = 5 * stathz;
    aprint_debug("clock: hz=%d stathz = %d profhz = %d\n", hz, stathz, profhz);

    sc->sc_clock_count = load_timer(kTimer1, hz);
    sc->sc_clock_ticks_per_256us = dc21285_clock::ticks_per_256us(sc->sc_clock_count, hz);
    // A null argument hands the handlers the interrupted frame.
    sc->sc_clockintr = footbridge_intr_claim(IRQ_TIMER_1, SPL_SCHED, "tmr1 hard clk", clockhandler, nullptr);
    if (sc->sc_clockintr == nullptr) panic("%s: Cannot install timer 1 interrupt handler", bridge_name());

    if (stathz != 0) {
        setstatclockrate(stathz);
        sc->sc_statclockintr =
            footbridge_intr_claim(IRQ_TIMER_2, SPL_HIGH, "tmr2 stat clk", statclockhandler, nullptr);
        if (sc->sc_statclockintr == nullptr)
            panic("%s: Cannot install timer 2 interrupt handler", bridge_name());
    }

    fb_tc.tc_frequency = dc21285_fclk;
    tc_init(&fb_tc);
}

uint32_t fclk_get_count(struct timecounter*) { return TIMER_MASK - (csr(kTimer3 + TIMER_VALUE) & TIMER_MASK); }

void calibrate_delay(void) {
    csr(kTimer3 + TIMER_CONTROL) = TIMER_ENABLE;
    delay_count_per_usec = (dc21285_fclk + 999999) / 1000000;
}

void delay(unsigned us) {
    if (us == 0) return;
    const unsigned per_usec = delay_count_per_usec;
    if (per_usec == 0) {
        // Not calibrated yet: a rough loop.
        for (; us > 0; us--) {
            volatile int i = 40;
            while (i > 0) i = i - 1;
        }
        return;
    }
    dc21285_clock::delay_wait(us, per_usec, [] { return csr(kTimer3 + TIMER_VALUE) & TIMER_MASK; });
}
