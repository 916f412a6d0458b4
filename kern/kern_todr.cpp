// The time-of-day clock: the system time is set from it at boot
// (inittodr) and written back whenever the time is set (resettodr).  A
// clock driver registers a handle with todr_attach.

#include <machine/intr.h>

#include "sys/kauth.h"
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/timetc.h"

namespace {

// Leap days are left out, so the limits fall a little short of whole calendar years: 25 of these
// are 788400000 seconds, reached on 26 December 1994.
constexpr time_t kSecsPerYear = 365 * SECS_PER_DAY;
// Below these the file-system time and the clock are not believed.
constexpr time_t kMinBase = 5 * kSecsPerYear;
constexpr time_t kMinClock = 25 * kSecsPerYear;
// 2010-01-01 12:00:00 UTC, used when nothing better is known.
constexpr time_t kDefaultBase = 1262347200;

}  // namespace

extern "C" {

todr_chip_handle_t todr_handle;
// Until inittodr sets this, resettodr leaves the hardware clock alone, so an unset system time
// cannot overwrite it.
bool timeset;
// Minutes added to a clock reading and taken off again on writing: with 300, a clock showing 07:00
// means 12:00.
int rtc_offset;

// The first handle is kept; a later one is refused with a message only, as the caller gets no
// error back.
void todr_attach(todr_chip_handle_t h) {
    if (todr_handle != nullptr) {
        kern::printf("todr_attach: TOD already configured\n");
        return;
    }
    todr_handle = h;
}

// Prefers the driver's seconds routine to its calendar one and returns ENXIO if it has neither.
// Use tv only when the result is 0.
int todr_gettime(todr_chip_handle_t h, struct timeval* tv) {
    if (h->todr_gettime != nullptr) {
        const int error = h->todr_gettime(h, tv);
        if (error == 0) tv->tv_sec += static_cast<time_t>(rtc_offset) * 60;
        return error;
    }
    if (h->todr_gettime_ymdhms != nullptr) {
        struct clock_ymdhms dt = {};
        const int error = h->todr_gettime_ymdhms(h, &dt);
        if (error != 0) return error;
        // A second of 60 is let through, as a leap second can show it.
        if (dt.dt_mon < 1 || dt.dt_mon > 12 || dt.dt_day < 1 || dt.dt_day > 31 || dt.dt_hour > 23 ||
            dt.dt_min > 59 || dt.dt_sec > 60)
            return EINVAL;
        // A year before 1970 gives -1 and so fails below.
        tv->tv_sec = clock_ymdhms_to_secs(&dt) + static_cast<time_t>(rtc_offset) * 60;
        tv->tv_usec = 0;
        return tv->tv_sec < 0 ? EINVAL : 0;
    }
    return ENXIO;
}

int todr_settime(todr_chip_handle_t h, struct timeval* tv) {
    if (h->todr_settime != nullptr) {
        // The offset is taken off a copy, so the caller's time stays as it was.
        struct timeval copy = *tv;
        copy.tv_sec -= static_cast<time_t>(rtc_offset) * 60;
        return h->todr_settime(h, &copy);
    }
    if (h->todr_settime_ymdhms != nullptr) {
        time_t secs = tv->tv_sec - static_cast<time_t>(rtc_offset) * 60;
        // The calendar form has no fraction, so round to the nearest second: 10.5 s is written as
        // 11, 10.4 s as 10.
        if (tv->tv_usec >= 500000) secs++;
        struct clock_ymdhms dt = {};
        const int error = clock_secs_to_ymdhms(secs, &dt);
        if (error != 0) return error;
        return h->todr_settime_ymdhms(h, &dt);
    }
    return ENXIO;
}

void inittodr(time_t base) {
    rnd_add_data(nullptr, &base, sizeof base, 0);
    const time_t fsbase = base;

    bool badbase = false;
    if (base < kMinBase) {
        if (base != 0) kern::printf("WARNING: preposterous time in file system\n");
        base = kDefaultBase;
        badbase = true;
    }
    // Stored before todr_gettime runs below, so the driver's read routine can already consult it.
    if (todr_handle != nullptr) todr_handle->base_time = base;

    struct timeval tv = {0, 0};
    bool goodtime = false;
    bool badrtc;
    // The test order matters: the handle is checked before use, and tv is looked at only after a
    // successful read.
    if (todr_handle == nullptr || todr_gettime(todr_handle, &tv) != 0 || tv.tv_sec < kMinClock) {
        kern::printf(todr_handle != nullptr ? "WARNING: preposterous TOD clock time\n" : "WARNING: no TOD clock present\n");
        badrtc = true;
    } else {
        const time_t d = tv.tv_sec > base ? tv.tv_sec - base : base - tv.tv_sec;
        badrtc = false;
        // A replaced base proves nothing, so it is not compared. Otherwise a clock 3 days behind
        // loses to the file-system time, while one 3 days ahead is kept with a notice; under 2
        // days either way passes silently.
        if (!badbase && d >= 2 * SECS_PER_DAY) {
            if (tv.tv_sec < base) {
                kern::printf("WARNING: clock lost %lld days\n", static_cast<long long>(d / SECS_PER_DAY));
                badrtc = true;
            } else {
                aprint_verbose("WARNING: clock gained %lld days\n", static_cast<long long>(d / SECS_PER_DAY));
                goodtime = true;
            }
        } else {
            goodtime = true;
        }
        rnd_add_data(nullptr, &tv, sizeof tv, 0);
    }

    if (badrtc) {
        kern::printf(badbase ? "WARNING: using default initial time\n" : "WARNING: using filesystem time\n");
        tv.tv_sec = base;
        tv.tv_usec = 0;
    }

    timeset = true;
    struct timespec ts = {tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000};
    // Interrupts up to the scheduler level stay blocked while the clock is stepped.
    const int s = splsched();
    tc_setclock(&ts);
    splx(s);

    // With no file-system time there was nothing to check the clock by.
    if (fsbase != 0 && !goodtime) kern::printf("WARNING: CHECK AND RESET THE DATE!\n");
}

void resettodr(void) {
    if (!timeset) return;
    struct timeval tv;
    getmicrotime(&tv);
    if (tv.tv_sec == 0 || todr_handle == nullptr) return;
    if (todr_settime(todr_handle, &tv) != 0) kern::printf("Cannot set TOD clock time\n");
}

}  // extern "C"
