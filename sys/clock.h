// Calendar conversions between broken-down UTC and seconds since 1970,
// and the time-of-day clock (the battery-backed real-time clock) that sets
// the system time at boot and is written back when the time is set.
#pragma once

#include <stdint.h>

#include "sys/time.h"

struct clock_ymdhms {
    int64_t dt_year;
    uint8_t dt_mon;   // 1 .. 12
    uint8_t dt_day;   // 1 .. 31
    uint8_t dt_wday;  // 0 = Sunday
    uint8_t dt_hour;
    uint8_t dt_min;
    uint8_t dt_sec;
};

// Supplied by a clock driver, which fills either the timeval pair or the
// broken-down pair.  base_time is a plausible current time handed to the
// driver before a read, for clocks that keep no full year.
struct todr_chip_handle {
    void* cookie;
    void* bus_cookie;
    time_t base_time;
    int (*todr_gettime)(struct todr_chip_handle* h, struct timeval* tv);
    int (*todr_settime)(struct todr_chip_handle* h, struct timeval* tv);
    int (*todr_gettime_ymdhms)(struct todr_chip_handle* h, struct clock_ymdhms* dt);
    int (*todr_settime_ymdhms)(struct todr_chip_handle* h, struct clock_ymdhms* dt);
};
typedef struct todr_chip_handle* todr_chip_handle_t;

#define SECS_PER_DAY 86400
#define POSIX_BASE_YEAR 1970

extern "C" {
// -1 for a year before 1970 or a negative result.
time_t clock_ymdhms_to_secs(const struct clock_ymdhms* dt);
// EINVAL for negative seconds.
[[nodiscard]] int clock_secs_to_ymdhms(time_t secs, struct clock_ymdhms* dt);

extern todr_chip_handle_t todr_handle;
extern bool timeset;
extern int rtc_offset;  // minutes the clock runs ahead of UTC

void todr_attach(todr_chip_handle_t h);
[[nodiscard]] int todr_gettime(todr_chip_handle_t h, struct timeval* tv);
[[nodiscard]] int todr_settime(todr_chip_handle_t h, struct timeval* tv);
// Sets the system time from the clock; base is the root file system's
// last write time, 0 if unknown.
void inittodr(time_t base);
void resettodr(void);
}
