// Timecounters: free-running hardware counters that drivers register and
// the time-keeping layer reads.
#pragma once

#include <stdint.h>

struct timecounter {
    // Returns the current count; only the bits in tc_counter_mask count.
    uint32_t (*tc_get_timecount)(struct timecounter* tc);
    void (*tc_poll_pps)(struct timecounter* tc);  // NULL if none
    uint32_t tc_counter_mask;
    uint64_t tc_frequency;  // Hz
    const char* tc_name;
    int tc_quality;         // higher is better; negative: never chosen automatically
    void* tc_priv;
    struct timecounter* tc_next;  // the registered list, newest first
};

// Seconds since boot.
extern "C" volatile int64_t time_uptime;

// Registers tc; it may become the active counter.
void tc_init(struct timecounter* tc);
