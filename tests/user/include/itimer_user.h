// The interval timers' records and calls as this system's table has them
// (the 64-bit seconds field padded to 16 bytes), for the programs that
// arm a timer.
#pragma once

#include <stdint.h>

struct timeval {
    int64_t tv_sec;
    int32_t tv_usec;
    int32_t tv_pad;
};
struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};
_Static_assert(sizeof(struct itimerval) == 32, "itimerval is 32 bytes");

#define ITIMER_REAL 0

int __setitimer50(int which, const struct itimerval* itv, struct itimerval* oitv);
int __getitimer50(int which, struct itimerval* itv);
