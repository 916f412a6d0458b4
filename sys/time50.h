// The 32-bit-seconds time records of releases before the 64-bit time
// type: the same bytes in every calling convention.  Their conversions
// are compat/common/kern_time_compat.h's.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the byte layout of records built from int32_t fields and nested pairs of them, which
// leaves no padding; the assertions after each struct stop the build if its size or a checked
// offset moves.
struct timeval50 {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(struct timeval50) == 8);
static_assert(offsetof(struct timeval50, tv_usec) == 4);

// Seconds end at 2147483647, so a 64-bit count must be narrowed to fit; a nanosecond fraction up
// to 999999999 fits as it is.
struct timespec50 {
    int32_t tv_sec;
    int32_t tv_nsec;
};
static_assert(sizeof(struct timespec50) == 8);
static_assert(offsetof(struct timespec50, tv_nsec) == 4);

struct itimerval50 {
    struct timeval50 it_interval;
    struct timeval50 it_value;
};
static_assert(sizeof(struct itimerval50) == 16);
static_assert(offsetof(struct itimerval50, it_value) == 8);

struct itimerspec50 {
    struct timespec50 it_interval;
    struct timespec50 it_value;
};
static_assert(sizeof(struct itimerspec50) == 16);
static_assert(offsetof(struct itimerspec50, it_value) == 8);

// Two 8-byte times, then fourteen 4-byte counters: 16 + 14 * 4 = 72.
struct rusage50 {
    struct timeval50 ru_utime;
    struct timeval50 ru_stime;
    int32_t ru_maxrss;
    int32_t ru_ixrss;
    int32_t ru_idrss;
    int32_t ru_isrss;
    int32_t ru_minflt;
    int32_t ru_majflt;
    int32_t ru_nswap;
    int32_t ru_inblock;
    int32_t ru_oublock;
    int32_t ru_msgsnd;
    int32_t ru_msgrcv;
    int32_t ru_nsignals;
    int32_t ru_nvcsw;
    int32_t ru_nivcsw;
};
static_assert(sizeof(struct rusage50) == 72);
static_assert(offsetof(struct rusage50, ru_stime) == 8);
static_assert(offsetof(struct rusage50, ru_maxrss) == 16);
// Thirteen counters precede this one: 16 + 13 * 4 = 68. Swapping two middle counters would still
// compile, so their order needs care.
static_assert(offsetof(struct rusage50, ru_nivcsw) == 68);

struct ntptimeval50 {
    struct timespec50 time;
    int32_t maxerror;
    int32_t esterror;
    int32_t tai;
    int32_t time_state;
};
static_assert(sizeof(struct ntptimeval50) == 24);
static_assert(offsetof(struct ntptimeval50, maxerror) == 8);
// 8 for the time plus three words is 20.
static_assert(offsetof(struct ntptimeval50, time_state) == 20);
