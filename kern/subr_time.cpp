// Time intervals into clock ticks for sleeps and callouts, timer value
// checks, the clocks by id, the time left of repeated sleeps, and the rate
// limits of log messages and error replies.

#include "sys/errno.h"
#include "sys/time.h"

namespace {

constexpr int kMaxTicks = 0x7fffffff;

bool timespec_isset(const struct timespec* ts) { return ts->tv_sec != 0 || ts->tv_nsec != 0; }

// a - b for a deadline a user gave: a difference beyond the 64-bit seconds
// sticks at the end it passed, so a time long past never reads as one far
// ahead.  Fractions in range.
void timespec_sub_sat(const struct timespec* a, const struct timespec* b, struct timespec* r) {
    int64_t sec;
    if (__builtin_sub_overflow(a->tv_sec, b->tv_sec, &sec)) {
        *r = a->tv_sec < 0 ? timespec{INT64_MIN, 0} : timespec{INT64_MAX, 999999999L};
        return;
    }
    long nsec = a->tv_nsec - b->tv_nsec;
    if (nsec < 0) {
        if (sec == INT64_MIN) {
            *r = {INT64_MIN, 0};
            return;
        }
        sec--;
        nsec += 1000000000L;
    }
    *r = {sec, nsec};
}

void timeval_sub_sat(const struct timeval* a, const struct timeval* b, struct timeval* r) {
    const struct timespec as = {a->tv_sec, static_cast<long>(a->tv_usec) * 1000};
    const struct timespec bs = {b->tv_sec, static_cast<long>(b->tv_usec) * 1000};
    struct timespec rs;
    timespec_sub_sat(&as, &bs, &rs);
    *r = {rs.tv_sec, static_cast<suseconds_t>(rs.tv_nsec / 1000)};
}

}  // namespace

extern "C" {

int sectohz(int64_t sec) {
    if (sec <= 0 || hz <= 0) return 0;
    if (sec > kMaxTicks / hz) return kMaxTicks;
    return static_cast<int>(sec) * hz;
}

int mstohz(int64_t ms) {
    if (ms <= 0 || hz <= 0) return 0;
    // ms x hz / 1000 while the product fits, in 32 bits (drivers convert a
    // limit on every wait, and a 64-bit division is a library call); whole
    // seconds from 131072 ms on.
    if (ms < 131072) return hz < 16384 ? static_cast<int>(ms) * hz / 1000 : static_cast<int>(ms * hz / 1000);
    return sectohz(ms <= 0xffffffffLL ? static_cast<uint32_t>(ms) / 1000u : ms / 1000);
}

// Plus one for the tick in progress, so a wait is never shorter than
// asked.
int tvtohz(const struct timeval* tv) {
    const int64_t sec = tv->tv_sec;
    const long usec = tv->tv_usec;
    int ticks;
    if (sec > kMaxTicks) {
        ticks = kMaxTicks;
    } else if (sec < 0 || (sec == 0 && usec == 0)) {
        ticks = 0;
    } else if (sec <= 2147) {
        const uint32_t us = static_cast<uint32_t>(sec) * 1000000u + static_cast<uint32_t>(usec);
        ticks = static_cast<int>((us + static_cast<uint32_t>(tick) - 1) / static_cast<uint32_t>(tick) + 1);
    } else if (sec <= kMaxTicks / hz) {
        ticks = static_cast<int>(sec * hz + (usec + tick - 1) / tick + 1);
    } else {
        ticks = kMaxTicks;
    }
    return ticks < 0 ? kMaxTicks : ticks;
}

int tstohz(const struct timespec* ts) {
    struct timeval tv = {ts->tv_sec, static_cast<suseconds_t>(ts->tv_nsec / 1000)};
    return tvtohz(&tv);
}

int tvhzto(const struct timeval* tv) {
    struct timeval now, left;
    getmicrotime(&now);
    timeval_sub_sat(tv, &now, &left);
    return tvtohz(&left);
}

int tshzto(const struct timespec* ts) {
    struct timespec now, left;
    getnanotime(&now);
    timespec_sub_sat(ts, &now, &left);
    return tstohz(&left);
}

int tshztoup(const struct timespec* ts) {
    struct timespec now, left;
    getnanouptime(&now);
    timespec_sub_sat(ts, &now, &left);
    return tstohz(&left);
}

int itimerfix(struct timeval* tv) {
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return EINVAL;
    if (tv->tv_sec < 0) return ETIMEDOUT;
    if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick) tv->tv_usec = tick;
    return 0;
}

int itimespecfix(struct timespec* ts) {
    if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) return EINVAL;
    if (ts->tv_sec < 0) return ETIMEDOUT;
    const long one_tick = static_cast<long>(tick) * 1000;
    if (ts->tv_sec == 0 && ts->tv_nsec != 0 && ts->tv_nsec < one_tick) ts->tv_nsec = one_tick;
    return 0;
}

int clock_gettime1(int clock_id, struct timespec* ts) {
    switch (clock_id) {
    case CLOCK_REALTIME:
        nanotime(ts);
        return 0;
    case CLOCK_MONOTONIC:
        nanouptime(ts);
        return 0;
    default:
        return EINVAL;
    }
}

int ts2timo(int clock_id, int flags, struct timespec* ts, int* timo, struct timespec* start) {
    struct timespec own;
    const bool absolute = (flags & TIMER_ABSTIME) != 0;
    // Before the subtraction, which would fold a bad fraction into range.
    if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) return EINVAL;
    if (absolute || start != nullptr) {
        if (start == nullptr) start = &own;
        const int error = clock_gettime1(clock_id, start);
        if (error != 0) return error;
    }
    if (absolute) timespec_sub_sat(ts, start, ts);
    const int error = itimespecfix(ts);
    if (error != 0) return error;
    if (!timespec_isset(ts)) return ETIMEDOUT;
    *timo = tstohz(ts);
    return 0;
}

int inittimeleft(struct timespec* ts, struct timespec* sleepts) {
    if (itimespecfix(ts) != 0) return -1;
    getnanouptime(sleepts);
    return 0;
}

int gettimeleft(struct timespec* ts, struct timespec* sleepts) {
    struct timespec now, slept;
    getnanouptime(&now);
    timespec_sub_sat(&now, sleepts, &slept);
    timespec_sub_sat(ts, &slept, ts);
    *sleepts = now;
    return tstohz(ts);
}

int ratecheck(struct timeval* lasttime, const struct timeval* mininterval) {
    struct timeval now, delta;
    getmicrouptime(&now);
    timevalsub(&now, lasttime, &delta);
    const bool first = lasttime->tv_sec == 0 && lasttime->tv_usec == 0;
    const bool long_enough = delta.tv_sec > mininterval->tv_sec ||
                             (delta.tv_sec == mininterval->tv_sec && delta.tv_usec >= mininterval->tv_usec);
    if (first || long_enough) {
        *lasttime = now;
        return 1;
    }
    return 0;
}

// Counts on beyond maxpps, for statistics, until it would overflow.
int ppsratecheck(struct timeval* lasttime, int* curpps, int maxpps) {
    struct timeval now, delta;
    getmicrouptime(&now);
    timevalsub(&now, lasttime, &delta);
    if ((lasttime->tv_sec == 0 && lasttime->tv_usec == 0) || delta.tv_sec >= 1) {
        *lasttime = now;
        *curpps = 0;
    }
    const int rv = maxpps < 0 || *curpps < maxpps ? 1 : 0;
    if (*curpps < 0x7fffffff) (*curpps)++;
    return rv;
}

int log_ratecheck(struct timeval* lasttime) {
    static const struct timeval kOneSecond = {1, 0};
    return ratecheck(lasttime, &kOneSecond);
}

}  // extern "C"
