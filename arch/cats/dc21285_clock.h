// The host bridge's timers as the system clock: timer 1 drives the hard
// clock, timer 2 the statistics clock with a randomised period, timer 3
// runs free as the timecounter and the reference of `delay`.  The pure
// arithmetic at the end builds for the host tests too.
#pragma once

#include <stdint.h>

#include "sys/timetc.h"

struct trapframe;

// Timer n (1-4) at DC21285_TIMER_BASE(n); registers at offsets from it.
#define DC21285_TIMER_BASE(n) (0x300 + 0x20 * ((n) - 1))
#define TIMER_LOAD 0x0     // 24 bits
#define TIMER_VALUE 0x4    // counts down
#define TIMER_CONTROL 0x8
#define TIMER_CLEAR 0xc    // any write clears the interrupt
#define TIMER_ENABLE 0x80
#define TIMER_PERIODIC 0x40
#define TIMER_FCLK_16 0x04
#define TIMER_FCLK_256 0x08
#define TIMER_MASK 0xffffffu

extern "C" {
extern int profhz;
extern int statcountperusec;  // timer 2 counts per microsecond
extern int statmin;           // shortest statistics period, in counts
extern int statprev;          // last value loaded into timer 2
extern unsigned delay_count_per_usec;  // 0 until calibrate_delay
extern struct timecounter fb_tc;
// Statistics periods found already over when their interrupt ran.
extern struct evcnt statclock_overrun_ev;

// Programs the timer at base (offset in the register window) to interrupt
// rate times a second; returns the reload count.
int load_timer(int base, int rate);
void cpu_initclocks(void);
void setstatclockrate(int rate);
int clockhandler(void* frame);
int statclockhandler(void* frame);
uint32_t fclk_get_count(struct timecounter* tc);
void calibrate_delay(void);
// Busy-waits at least us microseconds; usable at any level.
void delay(unsigned us);

// The machine-independent clock handlers (kern/kern_clock.cpp).
void hardclock(struct trapframe* frame);
void statclock(struct trapframe* frame);
}

namespace dc21285_clock {

struct timer_setting {
    uint32_t count;    // load value
    uint32_t control;  // enabled, periodic, prescaler
};

// The load value and control word for rate interrupts a second from a
// clock of fclk Hz: the slowest prescaler that keeps the count in 24 bits.
constexpr timer_setting timer_setting_for(uint32_t fclk, uint32_t rate) {
    uint32_t count = fclk / rate;
    if (count >= 0x0ffffff1u) return {count >> 8, TIMER_ENABLE | TIMER_PERIODIC | TIMER_FCLK_256};
    if (count >= 0x01000000u) return {count >> 4, TIMER_ENABLE | TIMER_PERIODIC | TIMER_FCLK_16};
    return {count, TIMER_ENABLE | TIMER_PERIODIC};
}

// Timer 1 counts per 256 us for a reload count at hz.
constexpr int ticks_per_256us(int count, int hz) { return ((count * hz) / 1000 * 256) / 1000; }

struct stat_rate {
    int countperusec;
    int min;  // a period 512 us short of the nominal one
};
constexpr stat_rate stat_rate_for(int count, int rate) {
    int cpu = static_cast<int>(static_cast<int64_t>(count) * rate / 1000000);
    return {cpu, count - 512 * cpu};
}

// One statistics-clock interrupt: r (1-1023) picks the next period,
// statprev and cur (timer 2 now) tell how much of it already went by.
struct stat_step {
    int load;       // value for timer 2 (and the new statprev)
    bool overrun;   // the period had passed already
    int calls;      // statclock calls owed
};
constexpr stat_step stat_next(int min, int countperusec, int prev, int r, int cur) {
    int next = min + r * countperusec;
    int elapsed = prev - cur + countperusec;
    if (next > elapsed) return {next - elapsed, false, 1};
    return {next, true, elapsed != 0 ? 2 : 1};
}

// The wait of `delay` once calibrated: read() returns timer 3, which
// counts down and wraps at 24 bits.  Returns the number of reads.
template <class Read>
unsigned delay_wait(unsigned us, unsigned per_usec, Read read) {
    uint32_t last = read();
    unsigned reads = 1;
    uint32_t counts = 0;
    unsigned elapsed = 0;
    while (elapsed < us) {
        uint32_t cur = read();
        reads++;
        counts += last - cur;
        if (cur > last) counts += TIMER_MASK;  // wrapped
        elapsed += counts / per_usec;
        counts %= per_usec;
        last = cur;
    }
    return reads;
}

}  // namespace dc21285_clock
