// The periodic clocks' machine-independent side: hardclock, statclock and
// their rates.
#pragma once

extern "C" {
extern volatile int hardclock_ticks;  // ticks since boot
extern int hz;                        // ticks per second
extern int tick;                      // microseconds per tick
extern int stathz;                    // statistics clock rate; 0: none of its own
}
