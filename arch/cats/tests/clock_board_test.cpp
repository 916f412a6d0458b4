// The system clock on the board: timer programming as the bridge sees it,
// the statistics clock's reload and overrun, `delay` across timer 3's
// wrap, the timecounter, and the hard clock's rate through real
// interrupts.

#include "arch/cats/tests/intr_fixture.h"
#include <machine/frame.h>

#include "kern/kern_clock.h"
#include "kern/subr_log_seam.h"
#include "lib/libkern/random.h"
#include "sys/callout.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/timetc.h"

using namespace intr_test;

extern u_int dc21285_fclk;

namespace {

constexpr uint32_t kTimer2 = DC21285_TIMER_BASE(2);
constexpr uint32_t kTimer3 = DC21285_TIMER_BASE(3);
constexpr uint32_t kTimer4 = DC21285_TIMER_BASE(4);

// Timer 3 counts elapsed between two readings of the timecounter.
uint32_t tc_delta(uint32_t from, uint32_t to) { return (to - from) & TIMER_MASK; }

// Saves the statistics clock's state around a test.
struct stat_state {
    int min = statmin, cpu = statcountperusec, prev = statprev;
    ~stat_state() {
        statmin = min;
        statcountperusec = cpu;
        statprev = prev;
    }
};

// What the real clock handlers need before `main` has set it up: thread 0
// on the CPU with its process, the callout wheel, the timecounters; the
// scheduler's countdowns out of reach.
struct handlers_state {
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    struct lwp* onproc = curcpu()->ci_onproc;
    int ticks = spc->spc_ticks;
    u_int schedticks = spc->spc_schedticks;
    // A divisor other than the global one makes statclock reprogram the
    // rate from stathz, which earlier tests may have left at 0.
    int psdiv_cpu = spc->spc_psdiv;
    handlers_state() {
        spc->spc_psdiv = psdiv;
        curcpu()->ci_onproc = &lwp0;
        lwp0.l_proc = &proc0;
        if (!mutex_spin_p(&proc0.p_stmutex)) mutex_init(&proc0.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
        if (timecounter == nullptr) inittimecounter();
        spc->spc_ticks = 1 << 30;
        spc->spc_schedticks = 1u << 30;
    }
    ~handlers_state() {
        curcpu()->ci_onproc = onproc;
        spc->spc_ticks = ticks;
        spc->spc_schedticks = schedticks;
        spc->spc_psdiv = psdiv_cpu;
    }
};

// What the console and log were given meanwhile.
char printed[128];
size_t printed_len;

// Statistics ticks charged so far.
uint64_t charged() {
    uint64_t n = 0;
    for (uint64_t c : curcpu()->ci_schedstate.spc_cp_time) n += c;
    return n;
}

}  // namespace

KTEST(clock, load_timer_programs_the_bridge) {
    fixture f;
    KT_ASSERT_EQ(dc21285_fclk, 50000000u);
    struct Case {
        int rate;
        uint32_t count, control;
    };
    static const Case kCases[] = {{100, 500000, 0xc0}, {1000, 50000, 0xc0}, {2, 1562500, 0xc4}};
    for (const Case& c : kCases) {
        KT_EXPECT_EQ(load_timer(kTimer4, c.rate), static_cast<int>(c.count));
        KT_EXPECT_EQ(csr(kTimer4 + TIMER_LOAD), c.count);
        KT_EXPECT_EQ(csr(kTimer4 + TIMER_CONTROL), c.control);
    }
    timer_stop(4);
}

KTEST(clock, statistics_clock_rate_and_reload) {
    fixture f;
    stat_state saved;
    handlers_state handlers;
    struct trapframe tf{};
    tf.tf_spsr = 0x13;  // from the kernel
    const uint64_t calls0 = charged();
    setstatclockrate(100);
    KT_EXPECT_EQ(statcountperusec, 50);
    KT_EXPECT_EQ(statmin, 474400);
    KT_EXPECT_EQ(statprev, 500000);
    KT_EXPECT_EQ(clock_sc->sc_statclock_count, 500000);

    // In time: the rest of a period of 474450 to 525550 counts is loaded.
    statclockhandler(&tf);
    KT_EXPECT_EQ(charged(), calls0 + 1);
    KT_EXPECT_EQ(static_cast<uint32_t>(statprev), csr(kTimer2 + TIMER_LOAD));
    KT_EXPECT_GT(statprev, 0);
    KT_EXPECT_LE(statprev, 474400 + 1023 * 50);

    // Overrun: the last period "began" so long ago that the next one is
    // already over.  The whole next period is loaded and statclock runs
    // twice; the overrun is counted, and nothing is printed at this level.
    // The period's spread is drawn from the kernel's own pseudo-random
    // sequence: reseeded, it gives the same draw again.
    libkern::srandom(4711);
    int r;
    do {
        r = static_cast<int>(libkern::random() & 0x3ff);
    } while (r == 0);
    libkern::srandom(4711);
    statprev = 0x7fffff;
    const uint64_t overruns0 = statclock_overrun_ev.ev_count;
    printed_len = 0;
    prf_log_tap = [](int c) {
        if (printed_len < sizeof printed) printed[printed_len++] = static_cast<char>(c);
    };
    statclockhandler(&tf);
    prf_log_tap = nullptr;
    KT_EXPECT_EQ(printed_len, 0u);
    KT_EXPECT_EQ(statclock_overrun_ev.ev_count, overruns0 + 1);
    KT_EXPECT_EQ(charged(), calls0 + 3);
    KT_EXPECT_EQ(statprev, 474400 + r * 50);
    KT_EXPECT_EQ(static_cast<uint32_t>(statprev), csr(kTimer2 + TIMER_LOAD));
    timer_stop(2);
}

KTEST(clock, timecounter_counts_up_and_wraps) {
    fixture f;
    calibrate_delay();
    KT_EXPECT_EQ(delay_count_per_usec, 50u);
    KT_EXPECT_EQ(fb_tc.tc_counter_mask, 0xffffffu);
    KT_EXPECT_STREQ(fb_tc.tc_name, "dc21285_fclk");
    KT_EXPECT_EQ(fb_tc.tc_quality, 100);
    // The complement of timer 3's down-count.
    const uint32_t v = csr(kTimer3 + TIMER_VALUE);
    const uint32_t c = fclk_get_count(&fb_tc);
    KT_EXPECT_LT(tc_delta(TIMER_MASK - v, c), 1000u);
    // Increasing, each step small, across at least one wrap of 24 bits.
    uint32_t last = fclk_get_count(&fb_tc);
    bool wrapped = false;
    for (int i = 0; i < 40 && !wrapped; i++) {
        delay(20000);
        const uint32_t now = fclk_get_count(&fb_tc);
        KT_EXPECT_GE(tc_delta(last, now), 20000u * 50);
        KT_EXPECT_LT(tc_delta(last, now), 0x800000u);
        if (now < last) wrapped = true;
        last = now;
    }
    KT_EXPECT_TRUE(wrapped);
}

KTEST(clock, delay_waits_long_enough_across_the_wrap) {
    fixture f;
    calibrate_delay();
    struct Case {
        unsigned us;
        uint32_t before_wrap;  // start this many counts before timer 3 wraps
    };
    static const Case kCases[] = {{1, 20}, {10, 100}, {2000, 50}, {2000, 99999}, {300000, 1000}};
    for (const Case& c : kCases) {
        // Wait for timer 3 to come close to its wrap, then delay across it.
        for (int i = 0; i < 10000000; i++) {
            uint32_t v = csr(kTimer3 + TIMER_VALUE) & TIMER_MASK;
            if (v <= c.before_wrap && v > c.before_wrap / 2) break;
        }
        const uint32_t t0 = fclk_get_count(&fb_tc);
        delay(c.us);
        const uint32_t t1 = fclk_get_count(&fb_tc);
        const uint32_t want = c.us * 50;
        KT_EXPECT_GE(tc_delta(t0, t1), want);
        // Not a lap of the counter more: at most a millisecond over.
        KT_EXPECT_LT(tc_delta(t0, t1), want + 50000);
    }
}

KTEST(clock, hard_clock_ticks_at_hz_through_irq_entry) {
    // Booted through initarm: vectors and exception stacks are in place,
    // and the interrupt controller left everything blocked.
    KT_ASSERT_EQ(curcpu()->ci_cpl, SPL_BOOT_BLOCKED);
    fixture f;
    calibrate_delay();
    struct cpu_info* ci = curcpu();
    struct footbridge_softc* sc = clock_sc;
    // Timer 1 as cpu_initclocks starts it, with its handler.
    sc->sc_clock_count = load_timer(DC21285_TIMER_BASE(1), hz);
    void* ih = f.claim(timer_irq(1), SPL_SCHED, "tmr1 hard clk", clockhandler, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    handlers_state handlers;
    const int stathz0 = stathz;
    stathz = 100;  // the statistics clock is timer 2's, not running here
    const int calls0 = hardclock_ticks;
    ci->ci_cpl = SPL_NONE;
    irqs_on();
    // 20 periods of the hard clock, measured on timer 3.
    delay(20 * 1000000 / hz + 1000000 / hz / 2);
    irqs_off();
    stathz = stathz0;
    const int ticks = hardclock_ticks - calls0;
    KT_EXPECT_GE(ticks, 19);
    KT_EXPECT_LE(ticks, 21);
    f.release(ih);
    timer_stop(1);
}

KTEST(clock, initclocks_claims_both_timers_and_registers_the_counter) {
    fixture f;
    struct footbridge_softc* sc = clock_sc;
    const int saved_stathz = stathz, saved_profhz = profhz;
    stat_state saved;
    stathz = 0;
    profhz = 0;
    inittimecounter();
    cpu_initclocks();
    KT_EXPECT_EQ(stathz, hz);
    KT_EXPECT_EQ(profhz, 5 * hz);
    KT_EXPECT_EQ(sc->sc_clock_count, 500000);
    KT_EXPECT_EQ(sc->sc_clock_ticks_per_256us, 12800);
    KT_EXPECT_EQ(sc->sc_statclock_count, 500000);
    KT_EXPECT_EQ(csr(DC21285_TIMER_BASE(1) + TIMER_CONTROL), 0xc0u);
    KT_EXPECT_EQ(csr(kTimer2 + TIMER_LOAD), 500000u);
    KT_ASSERT_TRUE(sc->sc_clockintr != nullptr && sc->sc_statclockintr != nullptr);
    const struct intrq* t1 = &footbridge_intrq[IRQ_TIMER_1];
    const struct intrq* t2 = &footbridge_intrq[IRQ_TIMER_2];
    KT_EXPECT_EQ(t1->iq_levels, 1u << SPL_SCHED);
    KT_EXPECT_EQ(t2->iq_levels, 1u << SPL_HIGH);
    KT_EXPECT_STREQ(t1->iq_ev.ev_name, "tmr1 hard clk");
    KT_EXPECT_STREQ(t2->iq_ev.ev_name, "tmr2 stat clk");
    // Registered, and as the best counter, made the active one.
    KT_EXPECT_EQ(fb_tc.tc_frequency, 50000000u);
    KT_EXPECT_EQ(fb_tc.tc_quality, 100);
    KT_EXPECT_TRUE(timecounters == &fb_tc);
    KT_EXPECT_TRUE(timecounter == &fb_tc);
    KT_EXPECT_TRUE(timehands->th_counter == &fb_tc);
    KT_EXPECT_EQ(tc_getfrequency(), 50000000u);
    KT_EXPECT_EQ(tc_detach(&fb_tc), 0);
    footbridge_intr_disestablish(sc->sc_clockintr);
    footbridge_intr_disestablish(sc->sc_statclockintr);
    sc->sc_clockintr = sc->sc_statclockintr = nullptr;
    stathz = saved_stathz;
    profhz = saved_profhz;
}

// The host bridge's counter active, wound up every 10 ms as the clock
// tick will: uptime never steps back while timer 3's 24-bit count wraps
// (every 0.34 s at 50 MHz) underneath, and it agrees with the counts
// elapsed between readings of timer 3 taken just inside and just outside
// it.
KTEST(clock, binuptime_monotonic_across_the_timer_3_wrap) {
    fixture f;
    calibrate_delay();
    inittimecounter();
    fb_tc.tc_frequency = dc21285_fclk;
    tc_init(&fb_tc);
    KT_ASSERT_TRUE(timehands->th_counter == &fb_tc);
    // Counts since `outer`, summed across the wraps.
    uint32_t prev = fclk_get_count(&fb_tc);
    uint64_t elapsed = 0;
    auto sample = [&] {
        const uint32_t c = fclk_get_count(&fb_tc);
        elapsed += tc_delta(prev, c);
        prev = c;
        return elapsed;
    };
    struct bintime start, last, now;
    binuptime(&start);
    const uint64_t inner0 = sample();
    last = start;
    int wraps = 0;
    for (int i = 0; i < 50; i++) {
        delay(10000);
        tc_ticktock();
        for (int j = 0; j < 4; j++) {
            binuptime(&now);
            KT_EXPECT_TRUE(now.sec > last.sec || (now.sec == last.sec && now.frac >= last.frac));
            last = now;
        }
        const uint32_t before = prev;
        sample();
        if (prev < before) wraps++;
    }
    const uint64_t inner1 = sample();
    binuptime(&now);
    const uint64_t outer1 = sample();
    KT_EXPECT_GE(wraps, 1);
    struct bintime d = now;
    bintime_sub(&d, &start);
    struct timespec ts;
    bintime2timespec(&d, &ts);
    KT_EXPECT_EQ(ts.tv_sec, 0);
    KT_EXPECT_GE(ts.tv_nsec, 500000000L);  // 50 delays of 10 ms
    // 20 ns a count at 50 MHz.
    KT_EXPECT_GE(ts.tv_nsec + 1, static_cast<long>((inner1 - inner0) * 20));
    KT_EXPECT_LE(ts.tv_nsec, static_cast<long>(outer1 * 20));
    KT_EXPECT_EQ(tc_detach(&fb_tc), 0);
}
