// Timecounters: free-running hardware counters that drivers register and
// the time-keeping layer reads.  The layer keeps a ring of snapshots
// (struct timehands) refreshed by tc_windup under timecounter_lock;
// readers take no lock and retry when a snapshot's generation changes
// under them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"
#include "sys/time.h"

struct lwp;
struct sysctllog;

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

// One snapshot.  tc_windup rewrites a record with th_generation 0 and
// publishes it with a new nonzero generation; the fields before
// th_generation are the ones it copies from the previous record.
struct timehands {
    struct timecounter* th_counter;
    int64_t th_adjustment;  // ns/s << 32, from ntp_update_second
    uint64_t th_scale;      // one count in 2^-64 s
    uint64_t th_offset_count;
    struct bintime th_offset;  // uptime at th_offset_count
    struct timeval th_microtime;  // UTC at the snapshot
    struct timespec th_nanotime;
    struct timeval th_microuptime;  // th_offset: what getmicrouptime returns
    volatile unsigned th_generation;
    struct timehands* th_next;
};

extern "C" {
// The current snapshot and the counter the next windup uses.
extern struct timehands* volatile timehands;
extern struct timecounter* volatile timecounter;
extern struct timecounter* timecounters;  // registered, newest first
extern struct bintime timebasebin;        // UTC minus uptime
// Serialises every writer; a spin mutex at SPL_HIGH.
extern kmutex_t timecounter_lock;
extern int timestepwarnings;
extern volatile unsigned timecounter_removals;
extern unsigned timecounter_mods;
extern int tc_tick;

// Registers tc; it may become the active counter.  Not from interrupts.
void tc_init(struct timecounter* tc);
// 0, or ESRCH if tc is not registered.  Sleeps until no thread still
// reads it; the driver may free it afterwards.
[[nodiscard]] int tc_detach(struct timecounter* tc);
// Any context, no lock: the active counter is replaced at the next tick.
void tc_gonebad(struct timecounter* tc);
uint64_t tc_getfrequency(void);
// Steps UTC to ts.
void tc_setclock(const struct timespec* ts);
// Every clock tick, from hardclock.
void tc_ticktock(void);
// timecounter_lock held.
void tc_windup(void);
void inittimecounter(void);

// kern.timecounter, made at start-up.
void sysctl_timecounter_setup(struct sysctllog** clog);
// The workers of the kern.timecounter.hardware and .choice handlers:
// `hardware` takes the new name (NULL for a
// read) and returns the active one in oldname (64 bytes); `choice` fills
// the user buffer at old (NULL: only the size) through copyout_fn and
// reports the length in *oldlenp.
[[nodiscard]] int sysctl_kern_timecounter_hardware(struct lwp* l, const char* newname, char* oldname);
[[nodiscard]] int sysctl_kern_timecounter_choice(void* old, size_t* oldlenp, bool write, int namelen,
                                                 int (*copyout_fn)(const void*, void*, size_t));
}

// The counter delta of a snapshot: counts since th_offset_count, at most
// one wrap of the counter.
static inline uint32_t tc_delta(struct timehands* th) {
    struct timecounter* tc = th->th_counter;
    return (tc->tc_get_timecount(tc) - static_cast<uint32_t>(th->th_offset_count)) & tc->tc_counter_mask;
}
