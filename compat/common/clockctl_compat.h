// The release-5.0 clock-control requests (compat/common/clockctl_compat.cpp):
// 8-byte records whose pointers are 32-bit user addresses of old time
// values and specs.  The hook is declared with its caller in dev/clockctl.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct clockctl50_settimeofday {
    uint32_t tv;   // const struct timeval50*
    uint32_t tzp;  // obsolete time zone
};
struct clockctl50_adjtime {
    uint32_t delta;     // const struct timeval50*, or 0
    uint32_t olddelta;  // struct timeval50*, or 0
};
struct clockctl50_clock_settime {
    int32_t clock_id;
    uint32_t tp;  // const struct timespec50*
};
static_assert(sizeof(struct clockctl50_settimeofday) == 8);
static_assert(sizeof(struct clockctl50_adjtime) == 8);
static_assert(sizeof(struct clockctl50_clock_settime) == 8);
static_assert(offsetof(struct clockctl50_clock_settime, tp) == 4);

#define CLOCKCTL_OSETTIMEOFDAY 0x80084301UL
#define CLOCKCTL_OADJTIME 0xc0084302UL
#define CLOCKCTL_OCLOCK_SETTIME 0x80084303UL
#define CLOCKCTL_ONTP_ADJTIME 0xc0084304UL
