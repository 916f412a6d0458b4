// The time system calls and their back ends: reading, setting and slewing
// the clocks, sleeping on them.  Setting steps the timecounters, moves
// boottime by the same amount and writes the time-of-day clock.

#include <machine/intr.h>

#include "sys/kauth.h"
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscallargs_time.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timevar.h"

namespace {

// The 8-byte time-zone record gettimeofday reports: always zeros.
struct timezone_record {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};
static_assert(sizeof(timezone_record) == 8, "the time-zone record is 8 bytes");

// The largest seconds a clock may be set to: a year short of the wrap.
constexpr int64_t kMaxSettableSec = 0x7FFFFFFFFE1ECC7FLL;
// adjtime's microseconds must fit 64 bits.
constexpr int64_t kMaxAdjtimeSec = INT64_MAX / 1000000 - 1;

bool valid_nsec(long nsec) { return nsec >= 0 && nsec < 1000000000L; }

[[nodiscard]] int settime1(const struct timespec* ts, bool check_kauth) {
    // The clock takes no tick between reading the time and stepping it.
    if (!valid_nsec(ts->tv_nsec) || ts->tv_sec > kMaxSettableSec) return EINVAL;
    const int s = splsched();
    struct timespec now, delta;
    nanotime(&now);
    // The signed step, wanted time minus present time. The authorisation call gets it, and
    // boottime moves by it later.
    timespecsub(ts, &now, &delta);
    if (check_kauth) {
        struct lwp* l = curlwp;
        if (kauth_authorize_system(l != nullptr ? l->l_cred : nullptr, KAUTH_SYSTEM_TIME,
                                   KAUTH_REQ_SYSTEM_TIME_SYSTEM, const_cast<struct timespec*>(ts), &delta,
                                   nullptr) != 0) {
            // Every way out after splsched has to restore the level, or the clock interrupt would
            // stay blocked.
            splx(s);
            return EPERM;
        }
    }
    // Uptime does not change here, so boottime must move by the same step. With now 1000 and
    // boottime 900, setting 1600 gives a delta of 600 and a boottime of 1500, still 100 s of
    // uptime. resettodr comes last because it stores the time just set.
    tc_setclock(ts);
    timespecadd(&boottime, &delta, &boottime);
    resettodr();
    splx(s);
    return 0;
}

}  // namespace

extern "C" {

struct timespec boottime;
// Bit 0 records that a nonzero adjustment was requested through adjtime1.
volatile int time_adjusted;

// True for a time past the settable limit or for a step backwards. A normalised step of -0.5 s is
// {-1, 500000000}, so the sign shows in tv_sec.
bool time_wraps(const struct timespec* ts, const struct timespec* delta) {
    return ts->tv_sec > kMaxSettableSec || delta->tv_sec < 0 || delta->tv_nsec < 0;
}

int clock_getres1(int clock_id, struct timespec* ts) {
    if (clock_id != CLOCK_REALTIME && clock_id != CLOCK_MONOTONIC) return EINVAL;
    const uint64_t freq = tc_getfrequency();
    ts->tv_sec = 0;
    // One tick in whole nanoseconds: 1 MHz gives 1000. Above 1 GHz the division would yield 0, so
    // 1 is reported.
    ts->tv_nsec = freq > 1000000000ULL ? 1 : static_cast<long>(1000000000ULL / (freq != 0 ? freq : 1));
    return 0;
}

int settime(struct proc*, struct timespec* ts) { return settime1(ts, true); }

int clock_settime1(struct proc*, int clock_id, const struct timespec* ts, bool check_kauth) {
    if (clock_id != CLOCK_REALTIME) return EINVAL;
    return settime1(ts, check_kauth);
}

int settimeofday1(const struct timeval* utv, bool from_user, const void* tzp, struct lwp* l, bool check_kauth) {
    // A time zone is only logged, never stored, and the call then goes on to set the time. With no
    // time given it succeeds without doing anything more.
    if (tzp != nullptr) {
        const int pid = l != nullptr && l->l_proc != nullptr ? static_cast<int>(l->l_proc->p_pid) : 0;
        log(LOG_WARNING, "pid %d attempted to set the (obsolete) kernel time zone\n", pid);
    }
    if (utv == nullptr) return 0;
    struct timeval tv;
    if (from_user) {
        const int error = copyin(utv, &tv, sizeof tv);
        if (error != 0) return error;
    } else {
        tv = *utv;
    }
    // Checked before the conversion to nanoseconds; settime1 checks the seconds.
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) return EINVAL;
    const struct timespec ts = {tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000};
    return settime1(&ts, check_kauth);
}

int adjtime1(const struct timeval* delta, struct timeval* olddelta, struct proc*) {
    // The fraction may carry the sign of the seconds, but not a second
    // or more: with it the total could overflow.
    if (delta != nullptr && (delta->tv_sec > kMaxAdjtimeSec || delta->tv_sec < -kMaxAdjtimeSec ||
                             delta->tv_usec <= -1000000 || delta->tv_usec >= 1000000))
        return EINVAL;
    // The outstanding adjustment is read before the new one replaces it. Either pointer may be
    // null, to query only or to set only.
    if (olddelta != nullptr) {
        mutex_spin_enter(&timecounter_lock);
        const int64_t v = time_adjtime;
        mutex_spin_exit(&timecounter_lock);
        olddelta->tv_sec = v / 1000000;
        olddelta->tv_usec = static_cast<suseconds_t>(v % 1000000);
        // Division truncates towards zero, so -1500000 gives -1 s and -500000 us. The correction
        // makes that -2 s and 500000 us, the same amount with a fraction that is not negative.
        if (olddelta->tv_usec < 0) {
            olddelta->tv_usec += 1000000;
            olddelta->tv_sec--;
        }
    }
    if (delta != nullptr) {
        const int64_t v = delta->tv_sec * 1000000 + delta->tv_usec;
        mutex_spin_enter(&timecounter_lock);
        time_adjtime = v;
        // A zero delta cancels what is left of an earlier adjustment and does not count as
        // adjusting the clock.
        if (v != 0) time_adjusted = time_adjusted | 1;
        mutex_spin_exit(&timecounter_lock);
    }
    return 0;
}

int nanosleep1(struct lwp*, int clock_id, int flags, struct timespec* rqt, struct timespec* rmt) {
    struct timespec start, scratch;
    int timo;
    int error = ts2timo(clock_id, flags, rqt, &timo, &start);
    // Nothing is left to wait for, which counts as a completed sleep with no time remaining.
    if (error == ETIMEDOUT) {
        if (rmt != nullptr) *rmt = {0, 0};
        return 0;
    }
    if (error != 0) return error;
    // rqt is relative to start from here on.
    if (timo == 0) timo = 1;
    for (;;) {
        error = kpause("nanoslp", true, timo, nullptr);
        // When no remainder is wanted, any nonzero result ends the sleep without reading the
        // clock.
        if (rmt == nullptr && error != 0) break;
        struct timespec* left = rmt != nullptr ? rmt : &scratch;
        struct timespec end, slept;
        (void)clock_gettime1(clock_id, &end);
        timespecsub(&end, &start, &slept);
        // Always measured from the first start, so repeated sleeps do not add up rounding errors.
        // A request of 1.5 s interrupted after 0.4 s leaves 1.1 s. Oversleeping makes tv_sec
        // negative, and the remainder becomes zero.
        timespecsub(rqt, &slept, left);
        if (left->tv_sec < 0) *left = {0, 0};
        // Ticks are coarse: never end early.
        if (error != 0) break;
        timo = tstohz(left);
        if (timo <= 0) break;
    }
    // Restarting the call would sleep the full relative time again, so the caller gets EINTR and
    // can use the remainder. A timeout is the normal end and becomes 0.
    if (error == ERESTART) error = EINTR;
    if (error == EWOULDBLOCK) error = 0;
    return error;
}

// ---- The system calls.

int sys___clock_gettime50(struct lwp*, const struct sys___clock_gettime50_args* uap, register_t*) {
    struct timespec ts;
    const int error = clock_gettime1(SCARG(uap, clock_id), &ts);
    if (error != 0) return error;
    return copyout(&ts, SCARG(uap, tp), sizeof ts);
}

int sys___clock_settime50(struct lwp* l, const struct sys___clock_settime50_args* uap, register_t*) {
    struct timespec ts;
    const int error = copyin(SCARG(uap, tp), &ts, sizeof ts);
    if (error != 0) return error;
    return clock_settime1(l->l_proc, SCARG(uap, clock_id), &ts, true);
}

int sys___clock_getres50(struct lwp*, const struct sys___clock_getres50_args* uap, register_t*) {
    struct timespec ts;
    const int error = clock_getres1(SCARG(uap, clock_id), &ts);
    // A null result pointer is allowed; the call then only tells whether the clock id is valid.
    if (error != 0 || SCARG(uap, tp) == nullptr) return error;
    return copyout(&ts, SCARG(uap, tp), sizeof ts);
}

int sys___gettimeofday50(struct lwp*, const struct sys___gettimeofday50_args* uap, register_t*) {
    if (SCARG(uap, tp) != nullptr) {
        struct timeval tv;
        microtime(&tv);
        const int error = copyout(&tv, SCARG(uap, tp), sizeof tv);
        if (error != 0) return error;
    }
    if (SCARG(uap, tzp) != nullptr) {
        const timezone_record tz = {0, 0};
        return copyout(&tz, SCARG(uap, tzp), sizeof tz);
    }
    return 0;
}

int sys___settimeofday50(struct lwp* l, const struct sys___settimeofday50_args* uap, register_t*) {
    return settimeofday1(SCARG(uap, tv), true, SCARG(uap, tzp), l, true);
}

int sys___adjtime50(struct lwp* l, const struct sys___adjtime50_args* uap, register_t*) {
    // Authorisation comes first and also covers a call that only asks for the old adjustment.
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_ADJTIME, nullptr,
                                       nullptr, nullptr);
    if (error != 0) return error;
    struct timeval delta, olddelta;
    if (SCARG(uap, delta) != nullptr) {
        error = copyin(SCARG(uap, delta), &delta, sizeof delta);
        if (error != 0) return error;
    }
    error = adjtime1(SCARG(uap, delta) != nullptr ? &delta : nullptr,
                     SCARG(uap, olddelta) != nullptr ? &olddelta : nullptr, l->l_proc);
    if (error != 0) return error;
    // The new adjustment is already in force here, so a failed copy reports an error without
    // undoing it.
    if (SCARG(uap, olddelta) != nullptr) error = copyout(&olddelta, SCARG(uap, olddelta), sizeof olddelta);
    return error;
}

namespace {

[[nodiscard]] int nanosleep_common(struct lwp* l, int clock_id, int flags, const struct timespec* urqt,
                                   struct timespec* urmt) {
    struct timespec rqt, rmt;
    int error = copyin(urqt, &rqt, sizeof rqt);
    if (error != 0) return error;
    error = nanosleep1(l, clock_id, flags, &rqt, urmt != nullptr ? &rmt : nullptr);
    // rmt is filled only on these two results. After another error, such as a rejected request, it
    // may be uninitialised stack memory and must not reach the user.
    if (urmt != nullptr && (error == 0 || error == EINTR)) {
        const int e = copyout(&rmt, urmt, sizeof rmt);
        if (e != 0) error = e;
    }
    return error;
}

}  // namespace

int sys___nanosleep50(struct lwp* l, const struct sys___nanosleep50_args* uap, register_t*) {
    // A relative sleep on the monotonic clock, so setting the wall clock does not alter its
    // length.
    return nanosleep_common(l, CLOCK_MONOTONIC, 0, SCARG(uap, rqtp), SCARG(uap, rmtp));
}

int sys_clock_nanosleep(struct lwp* l, const struct sys_clock_nanosleep_args* uap, register_t*) {
    return nanosleep_common(l, SCARG(uap, clock_id), SCARG(uap, flags), SCARG(uap, rqtp), SCARG(uap, rmtp));
}

}  // extern "C"
