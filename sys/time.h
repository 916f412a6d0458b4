// Time records and their arithmetic: `struct bintime` (seconds and a
// 64-bit binary fraction), the user records `struct timespec` and
// `struct timeval` (<machine/timespec.h>), and the conversions between
// them, all truncating.  The readers of the clock are declared here too;
// the timecounter layer (sys/timetc.h) implements them.
#pragma once

#include <stdint.h>

#include <machine/timespec.h>

struct bintime {
    int64_t sec;
    uint64_t frac;  // units of 2^-64 s
};

// floor(2^64 / 10^9) and floor(2^64 / 10^6): one nanosecond and one
// microsecond as binary fractions.
#define BINTIME_NSEC 18446744073ULL
#define BINTIME_USEC 18446744073709ULL

static inline void bintime_addx(struct bintime* bt, uint64_t x) {
    uint64_t u = bt->frac;
    bt->frac += x;
    if (u > bt->frac) bt->sec++;
}

static inline void bintime_add(struct bintime* bt, const struct bintime* bt2) {
    uint64_t u = bt->frac;
    bt->frac += bt2->frac;
    if (u > bt->frac) bt->sec++;
    bt->sec += bt2->sec;
}

static inline void bintime_sub(struct bintime* bt, const struct bintime* bt2) {
    uint64_t u = bt->frac;
    bt->frac -= bt2->frac;
    if (u < bt->frac) bt->sec--;
    bt->sec -= bt2->sec;
}

// The products are 32 x 32 -> 64 bits, high word kept.
static inline void bintime2timespec(const struct bintime* bt, struct timespec* ts) {
    ts->tv_sec = bt->sec;
    ts->tv_nsec = static_cast<long>((1000000000ULL * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}

static inline void bintime2timeval(const struct bintime* bt, struct timeval* tv) {
    tv->tv_sec = bt->sec;
    tv->tv_usec = static_cast<suseconds_t>((1000000ULL * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}

static inline void timespec2bintime(const struct timespec* ts, struct bintime* bt) {
    bt->sec = ts->tv_sec;
    bt->frac = static_cast<uint64_t>(ts->tv_nsec) * BINTIME_NSEC;
}

static inline void timeval2bintime(const struct timeval* tv, struct bintime* bt) {
    bt->sec = tv->tv_sec;
    bt->frac = static_cast<uint64_t>(tv->tv_usec) * BINTIME_USEC;
}

// Normalised sums and differences: the fraction stays in range, a
// negative one borrows a second.
static inline void timespecadd(const struct timespec* a, const struct timespec* b, struct timespec* r) {
    r->tv_sec = a->tv_sec + b->tv_sec;
    r->tv_nsec = a->tv_nsec + b->tv_nsec;
    if (r->tv_nsec >= 1000000000L) {
        r->tv_sec++;
        r->tv_nsec -= 1000000000L;
    }
}

static inline void timespecsub(const struct timespec* a, const struct timespec* b, struct timespec* r) {
    r->tv_sec = a->tv_sec - b->tv_sec;
    r->tv_nsec = a->tv_nsec - b->tv_nsec;
    if (r->tv_nsec < 0) {
        r->tv_sec--;
        r->tv_nsec += 1000000000L;
    }
}

static inline void timevalsub(const struct timeval* a, const struct timeval* b, struct timeval* r) {
    r->tv_sec = a->tv_sec - b->tv_sec;
    r->tv_usec = a->tv_usec - b->tv_usec;
    if (r->tv_usec < 0) {
        r->tv_sec--;
        r->tv_usec += 1000000;
    }
}

// The clock ids of clock_gettime1 and ts2timo.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 3
// ts2timo: the time given is absolute.
#define TIMER_ABSTIME 0x1

extern "C" {
// Precise readers: the hardware counter is read.  Uptime is monotonic
// since boot; the others are UTC.  Lock-free, any context.
void binuptime(struct bintime* bt);
void nanouptime(struct timespec* ts);
void microuptime(struct timeval* tv);
void bintime(struct bintime* bt);
void nanotime(struct timespec* ts);
void microtime(struct timeval* tv);
// Cheap readers: the time of the last windup, tick resolution.
void getbinuptime(struct bintime* bt);
void getnanouptime(struct timespec* ts);
void getmicrouptime(struct timeval* tv);
void getbintime(struct bintime* bt);
void getnanotime(struct timespec* ts);
void getmicrotime(struct timeval* tv);

// Seconds of UTC and of uptime as of the last windup.
extern volatile time_t time_second;
extern volatile time_t time_uptime;

// Clock ticks per second and microseconds per tick.
extern int hz;
extern int tick;

// Tick conversions for sleeps and callouts; never shorter than asked.
int tvtohz(const struct timeval* tv);
// Milliseconds and seconds to ticks, for any interval a driver, a user or
// the wire hands in: ms x hz / 1000 below 131072 ms, ms / 1000 x hz from
// there on, rounded down, 0 for a negative value, 0x7fffffff ticks at most
// (never a wrap to a short or negative wait on the 32-bit board).  Callers
// that must wait raise 0 to 1.
int mstohz(int64_t ms);
int sectohz(int64_t sec);
int tstohz(const struct timespec* ts);
int tvhzto(const struct timeval* tv);
int tshzto(const struct timespec* ts);
int tshztoup(const struct timespec* ts);
// Timer value checks: 0, EINVAL for a bad fraction, ETIMEDOUT for
// negative seconds; a nonzero value below one tick is raised to one tick.
[[nodiscard]] int itimerfix(struct timeval* tv);
[[nodiscard]] int itimespecfix(struct timespec* ts);
[[nodiscard]] int clock_gettime1(int clock_id, struct timespec* ts);
[[nodiscard]] int ts2timo(int clock_id, int flags, struct timespec* ts, int* timo, struct timespec* start);
int inittimeleft(struct timespec* ts, struct timespec* sleepts);
int gettimeleft(struct timespec* ts, struct timespec* sleepts);
// Rate limits; the caller keeps the state, zeroed at first.
int ratecheck(struct timeval* lasttime, const struct timeval* mininterval);
int ppsratecheck(struct timeval* lasttime, int* curpps, int maxpps);
// Whether a log line a peer or a user can provoke at any rate may go out
// now: one a second for each caller's state, zeroed at first.
int log_ratecheck(struct timeval* lasttime);
}
// log_ratecheck with the state of the place it is written: each expansion
// is its own lambda, with its own static record.
#define LOG_RATECHECK()                          \
    ([] {                                        \
        static struct timeval log_rate_last_;    \
        return log_ratecheck(&log_rate_last_);   \
    }())
