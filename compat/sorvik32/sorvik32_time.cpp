// Clocks, sleeps, interval and POSIX timers and the NTP calls of sorvik32
// programs, in the current 12-byte time records and the release-5.0
// 8-byte ones.  Each converts its records and hands over to the common
// time services.

#include "compat/sorvik32/sorvik32_time.h"

#include "compat/sorvik32/sorvik32_conv.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timevar.h"
#include "sys/timex.h"

// Gives each time call a thin entry point per record layout, with the converters as the main
// difference between them. The sleep, timer, time-of-day and ntp_gettime calls share templates
// that take the copy or fill routines as parameters, so a change there reaches every layout. The
// adjtime pair instead shares two helpers that read and store time_adjtime under timecounter_lock.
// In general data is copied in, handed to the common service as a native record, and copied out
// after the service succeeds.
static_assert(sizeof(struct timex) == SORVIK32_TIMEX_SIZE);

namespace {

// The pending adjustment as seconds and a non-negative fraction.
void pending_adjustment(struct timeval* tv) {
    // The lock keeps a reader from seeing a 64-bit adjustment that is half updated. It is a spin
    // lock, so the value is taken into a local and the divisions are done after release.
    mutex_spin_enter(&timecounter_lock);
    const int64_t v = time_adjtime;
    mutex_spin_exit(&timecounter_lock);
    tv->tv_sec = v / 1000000;
    tv->tv_usec = (suseconds_t)(v % 1000000);
    // Division truncates toward zero, so a negative total leaves a negative remainder. For
    // -1500000 it gives -1 s and -500000 us, which becomes -2 s and 500000 us, the same amount.
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec--;
    }
}

// A 64-bit second count can make the microsecond total overflow: such a
// delta is refused, as the native call refuses it.
[[nodiscard]] int set_adjustment(const struct timeval* tv) {
    // The total is in microseconds, so about 9.2 million million seconds is the most that fits in
    // 64 bits. The 8-byte record cannot reach that with its 32-bit seconds; the 12-byte one can.
    // Nothing is stored when either step overflows.
    int64_t v;
    if (__builtin_mul_overflow((int64_t)tv->tv_sec, (int64_t)1000000, &v) ||
        __builtin_add_overflow(v, (int64_t)tv->tv_usec, &v))
        return EINVAL;
    mutex_spin_enter(&timecounter_lock);
    time_adjtime = v;
    // A zero delta cancels what is pending without setting this bit. The bit is or-ed in so that
    // the others in time_adjusted survive.
    if (v != 0) time_adjusted = time_adjusted | 1;
    mutex_spin_exit(&timecounter_lock);
    return 0;
}

// Both adjtime calls ask this before anything else, so even reading the old delta needs the
// privilege.
[[nodiscard]] int adjtime_allowed(struct lwp* l) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_ADJTIME, nullptr, nullptr,
                                  nullptr);
}

template <int (*In)(sorvik32_uptr_t, struct timespec*), int (*Out)(const struct timespec*, sorvik32_uptr_t)>
[[nodiscard]] int nanosleep_common(struct lwp* l, int clock_id, int flags, sorvik32_uptr_t urqt,
                                   sorvik32_uptr_t urmt) {
    struct timespec rqt, rmt;
    memset(&rmt, 0, sizeof rmt);
    int error = In(urqt, &rqt);
    if (error != 0) return error;
    // The remainder is requested only if the program gave a place for it; rmt was cleared
    // beforehand so that the copy below never carries stack contents.
    error = nanosleep1(l, clock_id, flags, &rqt, urmt != 0 ? &rmt : nullptr);
    // A finished sleep and an interrupted one both report the remainder; any other error leaves
    // the program's record alone. A 5 s sleep interrupted after 2 s writes about 3 s and still
    // returns EINTR, unless the copy itself faults, in which case that error replaces it.
    if (urmt != 0 && (error == 0 || error == EINTR)) {
        const int e = Out(&rmt, urmt);
        if (e != 0) error = e;
    }
    return error;
}

// Out runs only after the timer was read, so a failed read leaves the program's record as it was.
template <int (*Out)(const struct itimerval*, sorvik32_uptr_t)>
[[nodiscard]] int getitimer_common(struct lwp* l, int which, sorvik32_uptr_t uitv) {
    struct itimerval itv;
    memset(&itv, 0, sizeof itv);
    const int error = dogetitimer(l->l_proc, which, &itv);
    if (error != 0) return error;
    return Out(&itv, uitv);
}

// Fetches the new value, reports the old one, then arms the timer. The unsigned comparison of
// which also refuses negative numbers, since -1 becomes 4294967295.
template <int (*In)(sorvik32_uptr_t, struct itimerval*), int (*Out)(const struct itimerval*, sorvik32_uptr_t)>
[[nodiscard]] int setitimer_common(struct lwp* l, int which, sorvik32_uptr_t uitv, sorvik32_uptr_t uoitv) {
    // Only the real, virtual and profiling timers.
    if ((unsigned)which > ITIMER_PROF) return EINVAL;
    struct itimerval itv;
    int error;
    // The new value is read before the old one is written, so a program may pass the same record
    // for both. A fault here also ends the call with nothing written.
    if (uitv != 0 && (error = In(uitv, &itv)) != 0) return error;
    // This must precede dosetitimer, or the new setting would be reported as the old. A fault in
    // the copy out leaves the timer unchanged.
    if (uoitv != 0 && (error = getitimer_common<Out>(l, which, uoitv)) != 0) return error;
    // Without a new value the call is only a query, and itv was never filled, so it must not go
    // further.
    if (uitv == 0) return 0;
    return dosetitimer(l->l_proc, which, &itv);
}

template <int (*In)(sorvik32_uptr_t, struct itimerspec*), int (*Out)(const struct itimerspec*, sorvik32_uptr_t)>
[[nodiscard]] int timer_settime_common(struct lwp* l, int timerid, int flags, sorvik32_uptr_t uvalue,
                                       sorvik32_uptr_t uovalue) {
    struct itimerspec value, ovalue;
    memset(&ovalue, 0, sizeof ovalue);
    int error = In(uvalue, &value);
    if (error != 0) return error;
    // The old setting is fetched by the same call that installs the new one. The copy out comes
    // afterwards, so a fault there returns an error although the timer already has its new
    // setting, unlike in setitimer_common.
    error = dotimer_settime(timerid, &value, uovalue != 0 ? &ovalue : nullptr, flags, l->l_proc);
    if (error != 0 || uovalue == 0) return error;
    return Out(&ovalue, uovalue);
}

template <int (*Out)(const struct itimerspec*, sorvik32_uptr_t)>
[[nodiscard]] int timer_gettime_common(struct lwp* l, int timerid, sorvik32_uptr_t uvalue) {
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    const int error = dotimer_gettime(timerid, l->l_proc, &its);
    if (error != 0) return error;
    return Out(&its, uvalue);
}

// fill (record, native value) then one copy out; the status on success.
template <typename R, void (*Fill)(R*, const struct ntptimeval*)>
[[nodiscard]] int ntp_gettime_common(sorvik32_uptr_t untv, register_t* retval) {
    // A null address is allowed: the record is skipped and the program still gets the clock
    // status.
    if (untv != 0) {
        struct ntptimeval ntv;
        memset(&ntv, 0, sizeof ntv);
        ntp_gettime(&ntv);
        R r;
        memset(&r, 0, sizeof r);
        Fill(&r, &ntv);
        const int error = copyout(&r, sorvik32_ptr<void*>(untv), sizeof r);
        if (error != 0) return error;
    }
    // The clock status is the value of the call, not an error, and it is set only once the record
    // has been delivered.
    retval[0] = ntp_timestatus();
    return 0;
}

void fill_ntptimeval(struct sorvik32_ntptimeval* r, const struct ntptimeval* ntv) {
    sorvik32_timespec_out_whole(&ntv->time, &r->time);
    r->maxerror = ntv->maxerror;
    r->esterror = ntv->esterror;
    r->tai = ntv->tai;
    r->time_state = ntv->time_state;
}

// Seconds keep only their low 32 bits, so 2147483648 reads as -2147483648 in this layout.
void fill_ntptimeval50(struct sorvik32_ntptimeval50* r, const struct ntptimeval* ntv) {
    r->tv_sec = (int32_t)ntv->time.tv_sec;
    r->tv_nsec = (int32_t)ntv->time.tv_nsec;
    r->maxerror = ntv->maxerror;
    r->esterror = ntv->esterror;
    r->tai = ntv->tai;
    r->time_state = ntv->time_state;
}

// This layout counts microseconds, so 1999 ns becomes 1. It has no room for tai or time_state.
void fill_ntptimeval30(struct sorvik32_ntptimeval30* r, const struct ntptimeval* ntv) {
    r->tv_sec = (int32_t)ntv->time.tv_sec;
    r->tv_usec = (int32_t)(ntv->time.tv_nsec / 1000);
    r->maxerror = ntv->maxerror;
    r->esterror = ntv->esterror;
}

// A null tv is passed on as it is, so a call that gives only a zone still reaches settimeofday1.
[[nodiscard]] int settimeofday_common(struct lwp* l, const struct timeval* tv, sorvik32_uptr_t utzp) {
    // settimeofday1 names the process when a zone is given and refuses a
    // fraction of a second or more before multiplying it.
    return settimeofday1(tv, false, sorvik32_ptr<const void*>(utzp), l, true);
}

template <int (*Out)(const struct timeval*, sorvik32_uptr_t)>
[[nodiscard]] int gettimeofday_common(sorvik32_uptr_t utp, sorvik32_uptr_t utzp) {
    if (utp != 0) {
        struct timeval tv;
        microtime(&tv);
        const int error = Out(&tv, utp);
        if (error != 0) return error;
    }
    // The zone is not looked up anywhere: the program gets two zero words, 8 bytes in all.
    if (utzp != 0) {
        const uint32_t zone[2] = {0, 0};
        return copyout(zone, sorvik32_ptr<void*>(utzp), sizeof zone);
    }
    return 0;
}

}  // namespace

extern "C" {

int sorvik32___gettimeofday50(struct lwp*, const struct sorvik32___gettimeofday50_args* uap, register_t*) {
    return gettimeofday_common<sorvik32_copyout_timeval>(SCARG32(uap, tp), SCARG32(uap, tzp));
}

int compat_50_sorvik32_gettimeofday(struct lwp*, const struct compat_50_sorvik32_gettimeofday_args* uap,
                                    register_t*) {
    return gettimeofday_common<sorvik32_copyout_timeval50>(SCARG32(uap, tp), SCARG32(uap, tzp));
}

int sorvik32___settimeofday50(struct lwp* l, const struct sorvik32___settimeofday50_args* uap, register_t*) {
    struct timeval tv;
    if (SCARG32(uap, tv) != 0) {
        const int error = sorvik32_copyin_timeval(SCARG32(uap, tv), &tv);
        if (error != 0) return error;
    }
    // tv is filled only when the program gave an address, so the same test decides here whether it
    // may be passed on.
    return settimeofday_common(l, SCARG32(uap, tv) != 0 ? &tv : nullptr, SCARG32(uap, tzp));
}

int compat_50_sorvik32_settimeofday(struct lwp* l, const struct compat_50_sorvik32_settimeofday_args* uap,
                                    register_t*) {
    struct timeval tv;
    if (SCARG32(uap, tv) != 0) {
        const int error = sorvik32_copyin_timeval50(SCARG32(uap, tv), &tv);
        if (error != 0) return error;
    }
    return settimeofday_common(l, SCARG32(uap, tv) != 0 ? &tv : nullptr, SCARG32(uap, tzp));
}

int sorvik32___adjtime50(struct lwp* l, const struct sorvik32___adjtime50_args* uap, register_t*) {
    int error = adjtime_allowed(l);
    if (error != 0) return error;
    // The old delta has to be read before set_adjustment replaces it, or the call would report the
    // new one.
    if (SCARG32(uap, olddelta) != 0) {
        struct timeval otv;
        pending_adjustment(&otv);
        // This form reports the old delta on a best-effort basis.
        (void)sorvik32_copyout_timeval(&otv, SCARG32(uap, olddelta));
    }
    if (SCARG32(uap, delta) != 0) {
        struct timeval tv;
        error = sorvik32_copyin_timeval(SCARG32(uap, delta), &tv);
        if (error != 0) return error;
        return set_adjustment(&tv);
    }
    return 0;
}

// Works like the 12-byte form with one difference to keep: a fault while reporting the old delta
// ends the call here, before the new delta is read or applied.
int compat_50_sorvik32_adjtime(struct lwp* l, const struct compat_50_sorvik32_adjtime_args* uap, register_t*) {
    int error = adjtime_allowed(l);
    if (error != 0) return error;
    if (SCARG32(uap, olddelta) != 0) {
        struct timeval otv;
        pending_adjustment(&otv);
        error = sorvik32_copyout_timeval50(&otv, SCARG32(uap, olddelta));
        if (error != 0) return error;
    }
    if (SCARG32(uap, delta) != 0) {
        struct timeval tv;
        error = sorvik32_copyin_timeval50(SCARG32(uap, delta), &tv);
        if (error != 0) return error;
        return set_adjustment(&tv);
    }
    return 0;
}

int sorvik32___clock_gettime50(struct lwp*, const struct sorvik32___clock_gettime50_args* uap, register_t*) {
    struct timespec ts;
    const int error = clock_gettime1(SCARG32(uap, clock_id), &ts);
    if (error != 0) return error;
    return sorvik32_copyout_timespec(&ts, SCARG32(uap, tp));
}

int compat_50_sorvik32_clock_gettime(struct lwp*, const struct compat_50_sorvik32_clock_gettime_args* uap,
                                     register_t*) {
    struct timespec ts;
    const int error = clock_gettime1(SCARG32(uap, clock_id), &ts);
    if (error != 0) return error;
    return sorvik32_copyout_timespec50(&ts, SCARG32(uap, tp));
}

int sorvik32___clock_settime50(struct lwp* l, const struct sorvik32___clock_settime50_args* uap, register_t*) {
    struct timespec ts;
    // The whole record is fetched before the clock is touched, so a bad address changes nothing.
    const int error = sorvik32_copyin_timespec(SCARG32(uap, tp), &ts);
    if (error != 0) return error;
    return clock_settime1(l->l_proc, SCARG32(uap, clock_id), &ts, true);
}

int compat_50_sorvik32_clock_settime(struct lwp* l, const struct compat_50_sorvik32_clock_settime_args* uap,
                                     register_t*) {
    struct timespec ts;
    const int error = sorvik32_copyin_timespec50(SCARG32(uap, tp), &ts);
    if (error != 0) return error;
    return clock_settime1(l->l_proc, SCARG32(uap, clock_id), &ts, true);
}

int sorvik32___clock_getres50(struct lwp*, const struct sorvik32___clock_getres50_args* uap, register_t*) {
    struct timespec ts;
    const int error = clock_getres1(SCARG32(uap, clock_id), &ts);
    // A null address is allowed here, which makes the call a mere check that the clock exists. The
    // gettime calls have no such exception and always copy out.
    if (error != 0 || SCARG32(uap, tp) == 0) return error;
    return sorvik32_copyout_timespec(&ts, SCARG32(uap, tp));
}

int compat_50_sorvik32_clock_getres(struct lwp*, const struct compat_50_sorvik32_clock_getres_args* uap,
                                    register_t*) {
    struct timespec ts;
    const int error = clock_getres1(SCARG32(uap, clock_id), &ts);
    // The null address is accepted as in the 12-byte form; a bad clock number still returns its
    // error.
    if (error != 0 || SCARG32(uap, tp) == 0) return error;
    return sorvik32_copyout_timespec50(&ts, SCARG32(uap, tp));
}

// The clock is fixed to the monotonic one with no flags, so the time is relative and setting the
// wall clock does not stretch or shorten the sleep.
int sorvik32___nanosleep50(struct lwp* l, const struct sorvik32___nanosleep50_args* uap, register_t*) {
    return nanosleep_common<sorvik32_copyin_timespec, sorvik32_copyout_timespec>(l, CLOCK_MONOTONIC, 0,
                                                                                 SCARG32(uap, rqtp),
                                                                                 SCARG32(uap, rmtp));
}

int compat_50_sorvik32_nanosleep(struct lwp* l, const struct compat_50_sorvik32_nanosleep_args* uap,
                                 register_t*) {
    return nanosleep_common<sorvik32_copyin_timespec50, sorvik32_copyout_timespec50>(
        l, CLOCK_MONOTONIC, 0, SCARG32(uap, rqtp), SCARG32(uap, rmtp));
}

// Here the program chooses the clock and the flags, and both pass unchanged to nanosleep1; only
// the time records are converted.
int sorvik32_clock_nanosleep(struct lwp* l, const struct sorvik32_clock_nanosleep_args* uap, register_t*) {
    return nanosleep_common<sorvik32_copyin_timespec, sorvik32_copyout_timespec>(
        l, SCARG32(uap, clock_id), SCARG32(uap, flags), SCARG32(uap, rqtp), SCARG32(uap, rmtp));
}

int sorvik32___getitimer50(struct lwp* l, const struct sorvik32___getitimer50_args* uap, register_t*) {
    return getitimer_common<sorvik32_copyout_itimerval>(l, SCARG32(uap, which), SCARG32(uap, itv));
}

int compat_50_sorvik32_getitimer(struct lwp* l, const struct compat_50_sorvik32_getitimer_args* uap,
                                 register_t*) {
    return getitimer_common<sorvik32_copyout_itimerval50>(l, SCARG32(uap, which), SCARG32(uap, itv));
}

int sorvik32___setitimer50(struct lwp* l, const struct sorvik32___setitimer50_args* uap, register_t*) {
    return setitimer_common<sorvik32_copyin_itimerval, sorvik32_copyout_itimerval>(
        l, SCARG32(uap, which), SCARG32(uap, itv), SCARG32(uap, oitv));
}

int compat_50_sorvik32_setitimer(struct lwp* l, const struct compat_50_sorvik32_setitimer_args* uap,
                                 register_t*) {
    return setitimer_common<sorvik32_copyin_itimerval50, sorvik32_copyout_itimerval50>(
        l, SCARG32(uap, which), SCARG32(uap, itv), SCARG32(uap, oitv));
}

// Has the shape of a plain copyin so that timer_create1 can call it for the event. The length is
// ignored, because the converter knows both layouts. Narrowing the address loses nothing: it began
// as a 32-bit slot in sorvik32_timer_create.
int sorvik32_timer_create_fetch(const void* uaddr, void* kaddr, size_t) {
    return sorvik32_copyin_sigevent((sorvik32_uptr_t)(uintptr_t)uaddr, static_cast<struct sigevent*>(kaddr));
}

int sorvik32_timer_create(struct lwp* l, const struct sorvik32_timer_create_args* uap, register_t*) {
    // The event pointer has the native type but still holds a user address of a 20-byte record, so
    // it may be read only through the fetch routine passed beside it.
    return timer_create1(sorvik32_ptr<int*>(SCARG32(uap, timerid)), SCARG32(uap, clock_id),
                         sorvik32_ptr<const struct sigevent*>(SCARG32(uap, evp)), sorvik32_timer_create_fetch, l);
}

int sorvik32___timer_settime50(struct lwp* l, const struct sorvik32___timer_settime50_args* uap, register_t*) {
    return timer_settime_common<sorvik32_copyin_itimerspec, sorvik32_copyout_itimerspec>(
        l, SCARG32(uap, timerid), SCARG32(uap, flags), SCARG32(uap, value), SCARG32(uap, ovalue));
}

int compat_50_sorvik32_timer_settime(struct lwp* l, const struct compat_50_sorvik32_timer_settime_args* uap,
                                     register_t*) {
    return timer_settime_common<sorvik32_copyin_itimerspec50, sorvik32_copyout_itimerspec50>(
        l, SCARG32(uap, timerid), SCARG32(uap, flags), SCARG32(uap, value), SCARG32(uap, ovalue));
}

int sorvik32___timer_gettime50(struct lwp* l, const struct sorvik32___timer_gettime50_args* uap, register_t*) {
    return timer_gettime_common<sorvik32_copyout_itimerspec>(l, SCARG32(uap, timerid), SCARG32(uap, value));
}

int compat_50_sorvik32_timer_gettime(struct lwp* l, const struct compat_50_sorvik32_timer_gettime_args* uap,
                                     register_t*) {
    return timer_gettime_common<sorvik32_copyout_itimerspec50>(l, SCARG32(uap, timerid), SCARG32(uap, value));
}

int sorvik32___ntp_gettime50(struct lwp*, const struct sorvik32___ntp_gettime50_args* uap, register_t* retval) {
    return ntp_gettime_common<struct sorvik32_ntptimeval, fill_ntptimeval>(SCARG32(uap, ntvp), retval);
}

int compat_50_sorvik32_ntp_gettime(struct lwp*, const struct compat_50_sorvik32_ntp_gettime_args* uap,
                                   register_t* retval) {
    return ntp_gettime_common<struct sorvik32_ntptimeval50, fill_ntptimeval50>(SCARG32(uap, ntvp), retval);
}

// The 16-byte record has no state field, but the status still reaches the program as the value of
// the call.
int compat_30_sorvik32_ntp_gettime(struct lwp*, const struct compat_30_sorvik32_ntp_gettime_args* uap,
                                   register_t* retval) {
    return ntp_gettime_common<struct sorvik32_ntptimeval30, fill_ntptimeval30>(SCARG32(uap, ntvp), retval);
}

int sorvik32_ntp_adjtime(struct lwp* l, const struct sorvik32_ntp_adjtime_args* uap, register_t* retval) {
    // The record is copied both ways without conversion. That depends on the native struct having
    // exactly the size asserted at the top; if it grew, the copy out would write past the
    // program's record.
    struct timex ntv;
    int error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, tp)), &ntv, sizeof ntv);
    if (error != 0) return error;
    // A request with no modes only reads, and needs no privilege. The test uses the kernel's copy,
    // so the program cannot alter modes between the check and its use.
    if (ntv.modes != 0) {
        error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_NTPADJTIME, nullptr,
                                       nullptr, nullptr);
        if (error != 0) return error;
    }
    ntp_adjtime1(&ntv);
    // ntp_adjtime1 works on ntv in place, and the result goes back to the same address. A fault
    // here reports an error after any adjustment was already made, and retval is left unset.
    error = copyout(&ntv, sorvik32_ptr<void*>(SCARG32(uap, tp)), sizeof ntv);
    if (error != 0) return error;
    retval[0] = ntp_timestatus();
    return 0;
}

}  // extern "C"
