// The user-visible time records of the 32-bit ARM kernel: 64-bit seconds
// and a 32-bit fraction, 16 bytes each with the padding.
#pragma once

#include <stdint.h>

typedef int64_t time_t;
typedef int32_t suseconds_t;

struct timespec {
    time_t tv_sec;
    long tv_nsec;
};

struct timeval {
    time_t tv_sec;
    suseconds_t tv_usec;
};

static_assert(sizeof(struct timespec) == 16 && sizeof(struct timeval) == 16, "user time records are 16 bytes");

// The interval and POSIX timer settings: interval, then value.
struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};

struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};

static_assert(sizeof(struct itimerval) == 32 && sizeof(struct itimerspec) == 32, "timer records are 32 bytes");
