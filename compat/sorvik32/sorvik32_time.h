// The NTP records of sorvik32 programs: the current one with a 12-byte
// time, and the release-5.0 and 3.0 ones with 32-bit seconds.  The
// adjustment record (struct timex) is the native one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"

struct sorvik32_ntptimeval {
    struct sorvik32_timespec time;  // seconds whole
    int32_t maxerror;
    int32_t esterror;
    int32_t tai;
    int32_t time_state;
};
static_assert(sizeof(struct sorvik32_ntptimeval) == 28);
static_assert(offsetof(struct sorvik32_ntptimeval, maxerror) == 12);
static_assert(offsetof(struct sorvik32_ntptimeval, esterror) == 16);
static_assert(offsetof(struct sorvik32_ntptimeval, tai) == 20);
static_assert(offsetof(struct sorvik32_ntptimeval, time_state) == 24);

struct sorvik32_ntptimeval50 {
    int32_t tv_sec;  // the low word
    int32_t tv_nsec;
    int32_t maxerror;
    int32_t esterror;
    int32_t tai;
    int32_t time_state;
};
static_assert(sizeof(struct sorvik32_ntptimeval50) == 24);
static_assert(offsetof(struct sorvik32_ntptimeval50, maxerror) == 8);
static_assert(offsetof(struct sorvik32_ntptimeval50, time_state) == 20);

struct sorvik32_ntptimeval30 {
    int32_t tv_sec;   // the low word
    int32_t tv_usec;  // nanoseconds / 1000, toward zero
    int32_t maxerror;
    int32_t esterror;
};
static_assert(sizeof(struct sorvik32_ntptimeval30) == 16);
static_assert(offsetof(struct sorvik32_ntptimeval30, maxerror) == 8);
static_assert(offsetof(struct sorvik32_ntptimeval30, esterror) == 12);

#define SORVIK32_TIMEX_SIZE 68

extern "C" {
// timer_create's event fetch: a 20-byte event into the native one.
int sorvik32_timer_create_fetch(const void* uaddr, void* kaddr, size_t len);
}
