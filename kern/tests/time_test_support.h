// Shared fixtures of the time tests: counters whose count the test sets,
// a clock driven by such a counter, and a capture of the log.
#pragma once

#include <stdint.h>

#include "kern/subr_log_seam.h"
#include "lib/libkern/libkern.h"
#include "sys/cons.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timex.h"

namespace time_test {

// A counter that reads what the test put in `count`.
struct fake_counter {
    struct timecounter tc;
    uint32_t count;

    static uint32_t get(struct timecounter* tc) { return static_cast<fake_counter*>(tc->tc_priv)->count; }

    fake_counter(const char* name, int quality, uint64_t frequency, uint32_t mask = 0xffffffffu)
        : tc{get, nullptr, mask, frequency, name, quality, this, nullptr}, count(0) {}
    fake_counter(const fake_counter&) = delete;
    fake_counter& operator=(const fake_counter&) = delete;
};

// Counters registered through it are detached when it goes, so that the
// next test finds the dummy counter alone again.
class registry {
public:
    registry() { inittimecounter(); }
    ~registry() {
        for (int i = n_; i-- > 0;) (void)tc_detach(list_[i]);
    }
    registry(const registry&) = delete;
    registry& operator=(const registry&) = delete;

    void add(struct timecounter* tc) {
        tc_init(tc);
        if (n_ < kMax) list_[n_++] = tc;
    }

private:
    static constexpr int kMax = 8;
    struct timecounter* list_[kMax] = {};
    int n_ = 0;
};

// Whether only the dummy counter is registered (and so active).
inline bool dummy_alone() {
    return timecounters != nullptr && timecounters->tc_next == nullptr && strcmp(timecounters->tc_name, "dummy") == 0 &&
           timecounter == timecounters;
}

// A 1 MHz counter that outranks everything, registered and active; the
// test moves time with advance().  The UTC it found is put back at the
// end.
class driven_clock {
public:
    driven_clock() : counter_("driven", 1000000, 1000000) {
        reg_.add(&counter_.tc);
        nanotime(&utc_);
    }
    ~driven_clock() { tc_setclock(&utc_); }
    driven_clock(const driven_clock&) = delete;
    driven_clock& operator=(const driven_clock&) = delete;

    // Moves the counter by us, winding up at least every half second:
    // a windup takes in less than a second of counts.
    void advance(uint32_t us) {
        while (us > 0) {
            const uint32_t step = us > 500000 ? 500000 : us;
            counter_.count += step;
            tc_ticktock();
            us -= step;
        }
    }
    // Steps UTC to sec.nsec at the current count.
    void set_utc(time_t sec, long nsec) {
        const struct timespec ts = {sec, nsec};
        tc_setclock(&ts);
    }
    uint32_t& count() { return counter_.count; }
    struct timecounter* tc() { return &counter_.tc; }

private:
    fake_counter counter_;  // outlives its registration
    registry reg_;
    struct timespec utc_;
};

// The log's text while it lives (printf and aprint_* all reach the log);
// the console gets nothing meanwhile.
class log_capture {
public:
    log_capture() : putc_(v_putc), tap_(prf_log_tap) {
        len_ = 0;
        buf_[0] = '\0';
        v_putc = [](int) {};
        prf_log_tap = [](int c) {
            if (len_ + 1 < sizeof buf_) {
                buf_[len_++] = static_cast<char>(c);
                buf_[len_] = '\0';
            }
        };
    }
    ~log_capture() {
        v_putc = putc_;
        prf_log_tap = tap_;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    const char* text() const { return buf_; }
    void clear() {
        len_ = 0;
        buf_[0] = '\0';
    }

private:
    static inline char buf_[1024];
    static inline size_t len_;
    void (*putc_)(int);
    void (*tap_)(int);
};

// The NTP state as a test found it, put back when it ends.
class ntp_state {
public:
    ntp_state()
        : state_(time_state), status_(time_status), tai_(time_tai), monitor_(time_monitor),
          constant_(time_constant), maxerror_(time_maxerror), esterror_(time_esterror), offset_(time_offset),
          freq_(time_freq), reftime_(time_reftime), adj_(time_adj), adjtime_(time_adjtime) {}
    ~ntp_state() {
        time_state = state_;
        time_status = status_;
        time_tai = tai_;
        time_monitor = monitor_;
        time_constant = constant_;
        time_maxerror = maxerror_;
        time_esterror = esterror_;
        time_offset = offset_;
        time_freq = freq_;
        time_reftime = reftime_;
        time_adj = adj_;
        time_adjtime = adjtime_;
    }
    ntp_state(const ntp_state&) = delete;
    ntp_state& operator=(const ntp_state&) = delete;

private:
    int state_, status_;
    long tai_, monitor_, constant_, maxerror_, esterror_;
    int64_t offset_, freq_;
    time_t reftime_;
    int64_t adj_, adjtime_;
};

}  // namespace time_test
