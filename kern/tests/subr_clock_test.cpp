// Calendar conversions and the time-of-day clock: dates both ways around
// leap days and century years, the clock handle's checks and offsets, and
// the warnings of inittodr.  Host and in-kernel; random dates against the
// host's calendar are in subr_clock_dates.cpp.

#include "kern/tests/time_test_support.h"
#include "sys/clock.h"
#include "sys/errno.h"

using namespace time_test;

namespace {

// Does no range checks, so tests can build impossible dates such as month 13 or hour 24. The
// weekday is left at 0 and has to be checked separately.
struct clock_ymdhms ymdhms(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct clock_ymdhms dt = {};
    dt.dt_year = y;
    dt.dt_mon = static_cast<uint8_t>(mo);
    dt.dt_day = static_cast<uint8_t>(d);
    dt.dt_hour = static_cast<uint8_t>(h);
    dt.dt_min = static_cast<uint8_t>(mi);
    dt.dt_sec = static_cast<uint8_t>(s);
    return dt;
}

// A broken-down clock that reads `now` (or fails with `error`) and keeps
// what it was last given.
struct fake_rtc {
    // Its cookie points back at the enclosing object, so a copied fake_rtc would still act on the
    // original.
    struct todr_chip_handle h;
    struct clock_ymdhms now;
    struct clock_ymdhms written;
    int error;
    // Counts attempts, including those that return an error.
    int writes;

    fake_rtc() : h{}, now{}, written{}, error(0), writes(0) {
        h.cookie = this;
        h.todr_gettime_ymdhms = [](struct todr_chip_handle* t, struct clock_ymdhms* dt) {
            auto* r = static_cast<fake_rtc*>(t->cookie);
            // On failure the caller's date is left untouched.
            if (r->error != 0) return r->error;
            *dt = r->now;
            return 0;
        };
        h.todr_settime_ymdhms = [](struct todr_chip_handle* t, struct clock_ymdhms* dt) {
            auto* r = static_cast<fake_rtc*>(t->cookie);
            // Stored before the error is returned, so a failing write is recorded as well.
            r->written = *dt;
            r->writes++;
            return r->error;
        };
    }
};

// Installs a clock handle (or none) for the test and puts the old one back.
class todr_as {
public:
    // Saves timeset and rtc_offset too, though it changes neither, so a test may set them freely
    // while this object lives. Declare it after the fake clock it installs: it is then destroyed
    // first, and todr_handle never points at a dead clock.
    explicit todr_as(todr_chip_handle_t h) : old_(todr_handle), timeset_(timeset), offset_(rtc_offset) {
        todr_handle = h;
    }
    ~todr_as() {
        todr_handle = old_;
        timeset = timeset_;
        rtc_offset = offset_;
    }
    // A copy would put the saved values back a second time, possibly over a later test's settings.
    todr_as(const todr_as&) = delete;
    todr_as& operator=(const todr_as&) = delete;

private:
    todr_chip_handle_t old_;
    bool timeset_;
    int offset_;
};

}  // namespace

// This direction does not refuse odd input: second 60 simply runs into the next day, and the last
// second of 1969 gives -1. The 2100 pair is 86400 seconds apart, so no February 29 lies between
// them.
KTEST(calendar, dates_to_seconds) {
    struct Case {
        struct clock_ymdhms dt;
        time_t secs;
    };
    const Case kCases[] = {
        {ymdhms(1970, 1, 1), 0},
        {ymdhms(1970, 1, 1, 23, 59, 59), 86399},
        {ymdhms(1970, 1, 1, 23, 59, 60), 86400},  // a leap second counts one more
        {ymdhms(1972, 2, 29), 68169600},
        {ymdhms(1972, 3, 1), 68256000},
        {ymdhms(1999, 12, 31, 23, 59, 59), 946684799},
        {ymdhms(2000, 2, 29), 951782400},
        {ymdhms(2000, 3, 1), 951868800},
        {ymdhms(2038, 1, 19, 3, 14, 8), 2147483648},
        {ymdhms(2100, 2, 28), 4107456000},
        {ymdhms(2100, 3, 1), 4107542400},  // 2100 is not a leap year
        {ymdhms(2400, 3, 1), 13574649600},  // 2400 is
        {ymdhms(1969, 12, 31, 23, 59, 59), -1},
    };
    for (const Case& c : kCases) KT_EXPECT_EQ(clock_ymdhms_to_secs(&c.dt), c.secs);
}

KTEST(calendar, seconds_to_dates) {
    struct Case {
        time_t secs;
        struct clock_ymdhms dt;
        // Kept apart from dt because ymdhms() does not fill in the weekday; 0 is Sunday.
        int wday;
    };
    const Case kCases[] = {
        {0, ymdhms(1970, 1, 1), 4},  // a Thursday
        {86399, ymdhms(1970, 1, 1, 23, 59, 59), 4},
        {68169600, ymdhms(1972, 2, 29), 2},
        {951782400, ymdhms(2000, 2, 29), 2},
        {951868800, ymdhms(2000, 3, 1), 3},
        {4107456000, ymdhms(2100, 2, 28), 0},
        {4107542400, ymdhms(2100, 3, 1), 1},
        {13574649599, ymdhms(2400, 2, 29, 23, 59, 59), 2},
    };
    for (const Case& c : kCases) {
        struct clock_ymdhms dt;
        // Garbage in each field first, so one that the conversion forgets to set cannot pass as a
        // zero.
        memset(&dt, 0xff, sizeof dt);
        KT_ASSERT_EQ(clock_secs_to_ymdhms(c.secs, &dt), 0);
        KT_EXPECT_EQ(dt.dt_year, c.dt.dt_year);
        KT_EXPECT_EQ(dt.dt_mon, c.dt.dt_mon);
        KT_EXPECT_EQ(dt.dt_day, c.dt.dt_day);
        KT_EXPECT_EQ(dt.dt_hour, c.dt.dt_hour);
        KT_EXPECT_EQ(dt.dt_min, c.dt.dt_min);
        KT_EXPECT_EQ(dt.dt_sec, c.dt.dt_sec);
        KT_EXPECT_EQ(static_cast<int>(dt.dt_wday), c.wday);
    }
    struct clock_ymdhms dt;
    // Times before 1970 are refused here, although the opposite conversion yields negative counts.
    KT_EXPECT_EQ(clock_secs_to_ymdhms(-1, &dt), EINVAL);
}

KTEST(todr, attach_keeps_the_first_clock) {
    fake_rtc a, b;
    // Clears any handle already installed, so that the first attach really is the first.
    todr_as none(nullptr);
    log_capture log;
    todr_attach(&a.h);
    todr_attach(&b.h);
    // The second attach leaves the handle alone and only logs a message.
    KT_EXPECT_TRUE(todr_handle == &a.h);
    KT_EXPECT_STREQ(log.text(), "todr_attach: TOD already configured\n");
}

// The offset is in minutes and is added on reading: 60 turns 951868800 into 951872400. Second 60
// is accepted as a leap second while 61 is refused, as is a year before 1970.
KTEST(todr, gettime_checks_the_fields_and_adds_the_offset) {
    fake_rtc r;
    todr_as as(&r.h);
    struct Case {
        struct clock_ymdhms dt;
        int offset_min;
        int error;
        time_t secs;
    };
    const Case kCases[] = {
        {ymdhms(2000, 3, 1), 0, 0, 951868800},
        {ymdhms(2000, 3, 1), 60, 0, 951868800 + 3600},
        {ymdhms(2000, 3, 1, 23, 59, 60), 0, 0, 951868800 + 86400},
        {ymdhms(2000, 13, 1), 0, EINVAL, 0},
        {ymdhms(2000, 0, 1), 0, EINVAL, 0},
        {ymdhms(2000, 1, 0), 0, EINVAL, 0},
        {ymdhms(2000, 1, 32), 0, EINVAL, 0},
        {ymdhms(2000, 1, 1, 24), 0, EINVAL, 0},
        {ymdhms(2000, 1, 1, 0, 60), 0, EINVAL, 0},
        {ymdhms(2000, 1, 1, 0, 0, 61), 0, EINVAL, 0},
        {ymdhms(1969, 1, 1), 0, EINVAL, 0},
    };
    for (const Case& c : kCases) {
        r.now = c.dt;
        rtc_offset = c.offset_min;
        struct timeval tv = {0, 0};
        KT_EXPECT_EQ(todr_gettime(&r.h, &tv), c.error);
        // The time is compared only on success; nothing is expected of tv after an error.
        if (c.error == 0) {
            KT_EXPECT_EQ(tv.tv_sec, c.secs);
        }
    }
    // The driver's own error comes back as it is.
    r.now = ymdhms(2000, 3, 1);
    r.error = 5;
    struct timeval tv;
    KT_EXPECT_EQ(todr_gettime(&r.h, &tv), 5);
    // A handle without any callbacks must give ENXIO both ways rather than a call through null.
    struct todr_chip_handle empty = {};
    KT_EXPECT_EQ(todr_gettime(&empty, &tv), ENXIO);
    KT_EXPECT_EQ(todr_settime(&empty, &tv), ENXIO);
}

// Half a second rounds up: 951868799 s and 500000 us is written as 951868800, while 499999 us past
// a second is dropped. The offset comes off before writing, so an hour later with an offset of 60
// gives the same date.
KTEST(todr, settime_writes_the_nearest_second_less_the_offset) {
    fake_rtc r;
    todr_as as(&r.h);
    struct Case {
        time_t sec;
        long usec;
        int offset_min;
        struct clock_ymdhms want;
    };
    const Case kCases[] = {
        {951868800, 0, 0, ymdhms(2000, 3, 1)},
        {951868800, 499999, 0, ymdhms(2000, 3, 1)},
        {951868799, 500000, 0, ymdhms(2000, 3, 1)},
        {951868800 + 3600, 0, 60, ymdhms(2000, 3, 1)},
    };
    for (const Case& c : kCases) {
        rtc_offset = c.offset_min;
        struct timeval tv = {c.sec, static_cast<suseconds_t>(c.usec)};
        KT_EXPECT_EQ(todr_settime(&r.h, &tv), 0);
        // Comparing as seconds covers all the date fields at once but says nothing of the weekday,
        // hence the next check. Each case lands on 1 March 2000, a Wednesday.
        KT_EXPECT_EQ(clock_ymdhms_to_secs(&r.written), clock_ymdhms_to_secs(&c.want));
        KT_EXPECT_EQ(static_cast<int>(r.written.dt_wday), 3);
    }
}

// inittodr's choice between the clock and the file-system time, and its
// warnings, with the time it sets.
KTEST(todr, inittodr_warnings) {
    // jun5 - jun1 is 345600 seconds, the 4 days named in the warnings. The silent case with a base
    // one day before jun1 and a clock at noon differs by 129600 seconds, or 1.5 days.
    const time_t jun1 = 1275350400, jun5 = 1275696000, default_base = 1262347200;
    struct Case {
        bool clock;
        struct clock_ymdhms now;
        int error;
        time_t base;
        const char* log;
        time_t set;
    };
    const Case kCases[] = {
        // Clock behind the file system by 4 days: the file system wins.
        {true, ymdhms(2010, 6, 1), 0, jun5,
         "WARNING: clock lost 4 days\n"
         "WARNING: using filesystem time\n"
         "WARNING: CHECK AND RESET THE DATE!\n",
         jun5},
        // Ahead by 4 days: believed, noted only.
        {true, ymdhms(2010, 6, 5), 0, jun1, "WARNING: clock gained 4 days\n", jun5},
        // Within two days: the clock, silently.
        {true, ymdhms(2010, 6, 1, 12), 0, jun1 - 86400, "", jun1 + 43200},
        // No file-system time: the clock, silently.
        {true, ymdhms(2010, 6, 1), 0, 0, "", jun1},
        // Nothing at all: the default, and nothing to check against.
        {false, {}, 0, 0,
         "WARNING: no TOD clock present\n"
         "WARNING: using default initial time\n",
         default_base},
        // A preposterous file-system time with a sound clock.
        {true, ymdhms(2010, 6, 1), 0, 1000, "WARNING: preposterous time in file system\n", jun1},
        // A clock before 1995 or failing, with a sound file-system time.
        {true, ymdhms(1990, 6, 1), 0, jun5,
         "WARNING: preposterous TOD clock time\n"
         "WARNING: using filesystem time\n"
         "WARNING: CHECK AND RESET THE DATE!\n",
         jun5},
        {true, ymdhms(2010, 6, 1), 5, jun5,
         "WARNING: preposterous TOD clock time\n"
         "WARNING: using filesystem time\n"
         "WARNING: CHECK AND RESET THE DATE!\n",
         jun5},
        // Both bad.
        {true, ymdhms(1990, 6, 1), 0, 1000,
         "WARNING: preposterous time in file system\n"
         "WARNING: preposterous TOD clock time\n"
         "WARNING: using default initial time\n"
         "WARNING: CHECK AND RESET THE DATE!\n",
         default_base},
    };
    ntp_state saved;
    driven_clock clk;
    for (const Case& c : kCases) {
        // A fresh clock for each case; the handle is put back at the end of each pass, before this
        // object goes away.
        fake_rtc r;
        r.now = c.now;
        r.error = c.error;
        todr_as as(c.clock ? &r.h : nullptr);
        // Cleared so that the check after the call proves inittodr set it, even when it had to
        // fall back to the default time.
        timeset = false;
        {
            log_capture log;
            inittodr(c.base);
            KT_EXPECT_STREQ(log.text(), c.log);
        }
        KT_EXPECT_TRUE(timeset);
        if (c.clock) {
            // The handle is given the base actually used: the cases with 0 and 1000 expect the
            // default in its place, the others their own value.
            KT_EXPECT_EQ(r.h.base_time, c.base < 157680000 ? default_base : c.base);
        }
        struct timespec ts;
        getnanotime(&ts);
        KT_EXPECT_EQ(ts.tv_sec, c.set);
        // The time is set to a whole second, with no fraction left over.
        KT_EXPECT_EQ(ts.tv_nsec, 0L);
    }
}

// With timeset false the clock chip must stay untouched, so a time nobody has set cannot overwrite
// it. Once the flag is true, the current time is written.
KTEST(todr, resettodr_writes_back_only_a_time_that_was_set) {
    ntp_state saved;
    driven_clock clk;
    fake_rtc r;
    todr_as as(&r.h);
    clk.set_utc(951868800, 0);
    timeset = false;
    resettodr();
    KT_EXPECT_EQ(r.writes, 0);
    timeset = true;
    resettodr();
    KT_EXPECT_EQ(r.writes, 1);
    KT_EXPECT_EQ(clock_ymdhms_to_secs(&r.written), 951868800);
    // A driver failure on write shows up only as a log line here.
    r.error = 5;
    log_capture log;
    resettodr();
    KT_EXPECT_STREQ(log.text(), "Cannot set TOD clock time\n");
}
