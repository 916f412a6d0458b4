// The clock-control device (major 94): its request records, which are
// user ABI (8 bytes each on the board: 32-bit pointers and ints).
#pragma once

#include <stdint.h>

#include "sys/conf.h"
#include "sys/kauth.h"

struct timeval;
struct timespec;
struct timex;
struct lwp;

struct clockctl_settimeofday {
    const struct timeval* tv;
    const void* tzp;  // obsolete time zone
};
struct clockctl_adjtime {
    const struct timeval* delta;  // or null
    struct timeval* olddelta;     // or null
};
struct clockctl_clock_settime {
    int32_t clock_id;
    const struct timespec* tp;
};
struct clockctl_ntp_adjtime {
    struct timex* tp;
    int32_t retval;  // the clock state, written back
};

#if defined(__arm__)
static_assert(sizeof(struct clockctl_settimeofday) == 8, "clockctl record is 8 bytes");
static_assert(sizeof(struct clockctl_adjtime) == 8, "clockctl record is 8 bytes");
static_assert(sizeof(struct clockctl_clock_settime) == 8, "clockctl record is 8 bytes");
static_assert(sizeof(struct clockctl_ntp_adjtime) == 8, "clockctl record is 8 bytes");
#endif

#define CLOCKCTL_SETTIMEOFDAY 0x80084305UL
#define CLOCKCTL_ADJTIME 0xc0084306UL
#define CLOCKCTL_CLOCK_SETTIME 0x80084307UL
#define CLOCKCTL_NTP_ADJTIME 0xc0084308UL

// In the start-up table of pseudo-devices (C++ linkage, as the table
// declares it).
extern "C" void clockctlattach(int count);

extern "C" {
extern const struct cdevsw clockctl_cdevsw;
extern kauth_listener_t clockctl_listener;

int clockctl_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                         void* arg3);
int clockctlioctl(dev_t dev, unsigned long cmd, void* data, int flags, struct lwp* l);
// The older forms of the requests (32-bit seconds).
int compat50_clockctlioctl(dev_t dev, unsigned long cmd, void* data, int flags, struct lwp* l);
}
