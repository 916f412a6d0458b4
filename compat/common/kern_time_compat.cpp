// The time, timer, wait and event calls in the 32-bit time layouts: copy
// the old record in, widen it, run the current body, narrow the result.

#include "compat/common/kern_time_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/aio.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mqueue.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/select.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_lwp.h"
#include "sys/syscallargs_sig.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/timex.h"
#include "sys/wait.h"

namespace {

// The interval timers the old interface knew: real, virtual, profiling.
constexpr int kOldItimerMax = ITIMER_PROF;

// Reads the 32-bit record into a local copy and widens that. On a fault *ts is left unwritten, so
// callers must test the error before using it.
[[nodiscard]] int copyin_timespec50(const struct timespec50* uts, struct timespec* ts) {
    struct timespec50 ts50;
    const int error = copyin(uts, &ts50, sizeof ts50);
    if (error != 0) return error;
    timespec50_to_timespec(&ts50, ts);
    return 0;
}

// Narrows into a local record first, so user memory is written by copyout alone and a bad address
// comes back as an error number.
[[nodiscard]] int copyout_timespec(const struct timespec* ts, struct timespec50* uts) {
    struct timespec50 ts50;
    timespec_to_timespec50(ts, &ts50);
    return copyout(&ts50, uts, sizeof ts50);
}

// An optional old spec: *tsp is left null when the caller gave none.
[[nodiscard]] int copyin_timespec50_opt(const struct timespec50* uts, struct timespec* ts, struct timespec** tsp) {
    *tsp = nullptr;
    // No user record is not an error: the result is 0 with a null *tsp, which the callers hand on
    // as "no time given".
    if (uts == nullptr) return 0;
    const int error = copyin_timespec50(uts, ts);
    // The pointer is set after a good copy, so a non-null *tsp means that *ts has been filled.
    if (error == 0) *tsp = ts;
    return error;
}

// The optional old spec and signal mask of pselect and pollts.
[[nodiscard]] int copyin_ts_mask50(const struct timespec50* uts, const void* umask, struct timespec* ts,
                                   struct timespec** tsp, sigset_t* mask, const sigset_t** maskp) {
    *maskp = nullptr;
    // The time is read before the mask, so if both addresses are bad the fault on the time is the
    // one reported. The mask is copied at its native size, without conversion. On success both
    // output pointers refer to the caller's own storage or are null, so that storage must outlive
    // their use.
    int error = copyin_timespec50_opt(uts, ts, tsp);
    if (error != 0) return error;
    if (umask != nullptr) {
        error = copyin(umask, mask, sizeof *mask);
        if (error != 0) return error;
        *maskp = mask;
    }
    return 0;
}

// Both park forms wait on the real-time clock until an absolute time.
[[nodiscard]] int park_common(struct timespec* tsp, int32_t unpark, const void* hint, const void* unparkhint) {
    // An unpark value of 0 means there is no other thread to wake. Otherwise the wake-up comes
    // before the sleep, and if it fails the caller returns at once without parking.
    if (unpark != 0) {
        const int error = lwp_unpark(unpark, unparkhint);
        if (error != 0) return error;
    }
    return lwp_park(CLOCK_REALTIME, TIMER_ABSTIME, tsp, hint);
}

}  // namespace

extern "C" {

// Takes the same arguments as copyin so that it can stand in for it in sigtimedwait1. The length
// is that of the kernel's record, as the assertion checks, while the bytes read from the user are
// those of the smaller old record.
int tscopyin(const void* uaddr, void* kaddr, size_t len) {
    KASSERT(len == sizeof(struct timespec));
    return copyin_timespec50(static_cast<const struct timespec50*>(uaddr), static_cast<struct timespec*>(kaddr));
}

// The counterpart of tscopyin: len again describes the kernel side, and the user receives an old
// record.
int tscopyout(const void* kaddr, void* uaddr, size_t len) {
    KASSERT(len == sizeof(struct timespec));
    return copyout_timespec(static_cast<const struct timespec*>(kaddr), static_cast<struct timespec50*>(uaddr));
}

// Gives tscopyin the name and signature used for the time-out slot of the kevent copy operations.
int compat_50_kevent_fetch_timeout(const void* uaddr, void* kaddr, size_t len) {
    return tscopyin(uaddr, kaddr, len);
}

// The record is cleared before the fields are set, so any bytes between them are zero when callers
// copy it out whole. The two times go through the narrowing converter, and the counters are
// assigned one by one.
void rusage_to_rusage50(const struct rusage* ru, struct rusage50* ru50) {
    *ru50 = {};
    timeval_to_timeval50(&ru->ru_utime, &ru50->ru_utime);
    timeval_to_timeval50(&ru->ru_stime, &ru50->ru_stime);
    ru50->ru_maxrss = ru->ru_maxrss;
    ru50->ru_ixrss = ru->ru_ixrss;
    ru50->ru_idrss = ru->ru_idrss;
    ru50->ru_isrss = ru->ru_isrss;
    ru50->ru_minflt = ru->ru_minflt;
    ru50->ru_majflt = ru->ru_majflt;
    ru50->ru_nswap = ru->ru_nswap;
    ru50->ru_inblock = ru->ru_inblock;
    ru50->ru_oublock = ru->ru_oublock;
    ru50->ru_msgsnd = ru->ru_msgsnd;
    ru50->ru_msgrcv = ru->ru_msgrcv;
    ru50->ru_nsignals = ru->ru_nsignals;
    ru50->ru_nvcsw = ru->ru_nvcsw;
    ru50->ru_nivcsw = ru->ru_nivcsw;
}

// Clearing first keeps stale kernel bytes out of the copy that goes to the user. The time alone
// needs a converter; the remaining fields are plain assignments.
void ntptimeval_to_ntptimeval50(const struct ntptimeval* n, struct ntptimeval50* o) {
    *o = {};
    timespec_to_timespec50(&n->time, &o->time);
    o->maxerror = n->maxerror;
    o->esterror = n->esterror;
    o->tai = n->tai;
    o->time_state = n->time_state;
}

// Both pointers are optional and handled in turn, so a call with two nulls succeeds and does
// nothing.
int compat_50_sys_gettimeofday(struct lwp*, const struct compat_50_sys_gettimeofday_args* uap, register_t*) {
    if (SCARG(uap, tp) != nullptr) {
        struct timeval tv;
        microtime(&tv);
        struct timeval50 tv50;
        timeval_to_timeval50(&tv, &tv50);
        const int error = copyout(&tv50, SCARG(uap, tp), sizeof tv50);
        if (error != 0) return error;
    }
    if (SCARG(uap, tzp) != nullptr) {
        // The time zone is reported as two zero 32-bit words, 8 bytes in all. If this copy faults,
        // the time written above stays in the user's record.
        const uint32_t tz[2] = {0, 0};
        return copyout(tz, SCARG(uap, tzp), sizeof tz);
    }
    return 0;
}

int compat_50_sys_settimeofday(struct lwp* l, const struct compat_50_sys_settimeofday_args* uap, register_t*) {
    struct timeval tv;
    // Stays null when the caller gave no time, which tells settimeofday1 that there is none to
    // set. The zone pointer is passed on as the user gave it.
    const struct timeval* tvp = nullptr;
    if (SCARG(uap, tv) != nullptr) {
        struct timeval50 tv50;
        const int error = copyin(SCARG(uap, tv), &tv50, sizeof tv50);
        if (error != 0) return error;
        timeval50_to_timeval(&tv50, &tv);
        tvp = &tv;
    }
    return settimeofday1(tvp, false, SCARG(uap, tzp), l, true);
}

int compat_50_sys_adjtime(struct lwp* l, const struct compat_50_sys_adjtime_args* uap, register_t*) {
    // Permission is checked before any user memory is read, so a caller without it gets that error
    // even with a bad pointer. The check also covers a call that merely asks for the old
    // adjustment.
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_ADJTIME, nullptr,
                                       nullptr, nullptr);
    if (error != 0) return error;
    struct timeval delta, olddelta;
    if (SCARG(uap, delta) != nullptr) {
        struct timeval50 d50;
        error = copyin(SCARG(uap, delta), &d50, sizeof d50);
        if (error != 0) return error;
        timeval50_to_timeval(&d50, &delta);
    }
    // Each pointer is tested again because delta and olddelta are locals: delta is unset without a
    // user record, and olddelta is requested just when there is somewhere to put it.
    error = adjtime1(SCARG(uap, delta) != nullptr ? &delta : nullptr,
                     SCARG(uap, olddelta) != nullptr ? &olddelta : nullptr, l->l_proc);
    if (error != 0 || SCARG(uap, olddelta) == nullptr) return error;
    struct timeval50 o50;
    // The adjustment has already been made by now, so a fault in this copy returns an error
    // without undoing it.
    timeval_to_timeval50(&olddelta, &o50);
    return copyout(&o50, SCARG(uap, olddelta), sizeof o50);
}

// The clock is read first, so a bad clock number is reported before the user's address is touched.
int compat_50_sys_clock_gettime(struct lwp*, const struct compat_50_sys_clock_gettime_args* uap, register_t*) {
    struct timespec ts;
    const int error = clock_gettime1(SCARG(uap, clock_id), &ts);
    if (error != 0) return error;
    return copyout_timespec(&ts, SCARG(uap, tp));
}

// The new time is copied in before the clock number is looked at, so a bad address is reported
// ahead of a bad clock.
int compat_50_sys_clock_settime(struct lwp* l, const struct compat_50_sys_clock_settime_args* uap, register_t*) {
    struct timespec ts;
    const int error = copyin_timespec50(SCARG(uap, tp), &ts);
    if (error != 0) return error;
    return clock_settime1(l->l_proc, SCARG(uap, clock_id), &ts, true);
}

int compat_50_sys_clock_getres(struct lwp*, const struct compat_50_sys_clock_getres_args* uap, register_t*) {
    struct timespec ts;
    const int error = clock_getres1(SCARG(uap, clock_id), &ts);
    // A null result pointer is accepted here, unlike in the gettime call above; the clock number
    // has still been checked by clock_getres1.
    if (error != 0 || SCARG(uap, tp) == nullptr) return error;
    return copyout_timespec(&ts, SCARG(uap, tp));
}

int compat_50_sys_nanosleep(struct lwp* l, const struct compat_50_sys_nanosleep_args* uap, register_t*) {
    // The remaining time starts at zero, so it has a defined value whatever nanosleep1 leaves in
    // it.
    struct timespec rqt, rmt = {};
    int error = copyin_timespec50(SCARG(uap, rqtp), &rqt);
    if (error != 0) return error;
    struct timespec50* const urmt = SCARG(uap, rmtp);
    // Flags of 0 make the request a length of time and not a point in time, and the monotonic
    // clock keeps a change of the wall clock from altering the sleep.
    error = nanosleep1(l, CLOCK_MONOTONIC, 0, &rqt, urmt != nullptr ? &rmt : nullptr);
    // The remaining time is reported after a full sleep or an interrupted one. Other errors, such
    // as a refused request, leave the user's record alone. If this copy faults, its error replaces
    // EINTR or success.
    if (urmt != nullptr && (error == 0 || error == EINTR)) {
        const int e = copyout_timespec(&rmt, urmt);
        if (e != 0) error = e;
    }
    return error;
}

// The timer is read into the native record and then narrowed. The set call below also uses this
// function to deliver the old value.
int compat_50_sys_getitimer(struct lwp* l, const struct compat_50_sys_getitimer_args* uap, register_t*) {
    struct itimerval itv;
    const int error = dogetitimer(l->l_proc, SCARG(uap, which), &itv);
    if (error != 0) return error;
    struct itimerval50 itv50;
    itimerval_to_itimerval50(&itv, &itv50);
    return copyout(&itv50, SCARG(uap, itv), sizeof itv50);
}

int compat_50_sys_setitimer(struct lwp* l, const struct compat_50_sys_setitimer_args* uap, register_t* retval) {
    const int which = SCARG(uap, which);
    // Checked before any user memory is read or written. The timers the old interface knew, 0 to
    // 2, pass; -1 and 3 give EINVAL.
    if (which < ITIMER_REAL || which > kOldItimerMax) return EINVAL;
    struct itimerval itv;
    const struct itimerval50* const uitv = SCARG(uap, itv);
    int error;
    if (uitv != nullptr) {
        struct itimerval50 itv50;
        // The new value is read before the old one is written, so a program may pass the same
        // address for both.
        error = copyin(uitv, &itv50, sizeof itv50);
        if (error != 0) return error;
        itimerval50_to_itimerval(&itv50, &itv);
    }
    if (SCARG(uap, oitv) != nullptr) {
        // Builds an argument record in the kernel whose pointer is still the user's, and lets the
        // get call do the reading, narrowing and copying. This happens before the timer is set, so
        // a fault on the old value leaves the timer unchanged.
        struct compat_50_sys_getitimer_args gap = {};
        SCARG(&gap, which) = which;
        SCARG(&gap, itv) = SCARG(uap, oitv);
        error = compat_50_sys_getitimer(l, &gap, retval);
        if (error != 0) return error;
    }
    // Without a new value the call ends here, having at most reported the current one; itv is
    // unset in this case and must not reach dosetitimer.
    if (uitv == nullptr) return 0;
    return dosetitimer(l->l_proc, which, &itv);
}

// An error from the timer lookup returns before the user's record is written.
int compat_50_sys_timer_gettime(struct lwp* l, const struct compat_50_sys_timer_gettime_args* uap, register_t*) {
    struct itimerspec its;
    const int error = dotimer_gettime(SCARG(uap, timerid), l->l_proc, &its);
    if (error != 0) return error;
    struct itimerspec50 its50;
    itimerspec_to_itimerspec50(&its, &its50);
    return copyout(&its50, SCARG(uap, value), sizeof its50);
}

int compat_50_sys_timer_settime(struct lwp* l, const struct compat_50_sys_timer_settime_args* uap, register_t*) {
    struct itimerspec50 v50;
    int error = copyin(SCARG(uap, value), &v50, sizeof v50);
    if (error != 0) return error;
    struct itimerspec value, ovalue;
    itimerspec50_to_itimerspec(&v50, &value);
    // Serves both as the request to dotimer_settime for the old setting and, after it, as the test
    // for a copy back. As that copy follows the change, a fault there returns an error with the
    // new setting in force.
    struct itimerspec* const want_old = SCARG(uap, ovalue) != nullptr ? &ovalue : nullptr;
    error = dotimer_settime(SCARG(uap, timerid), &value, want_old, SCARG(uap, flags), l->l_proc);
    if (error != 0 || want_old == nullptr) return error;
    struct itimerspec50 o50;
    itimerspec_to_itimerspec50(&ovalue, &o50);
    return copyout(&o50, SCARG(uap, ovalue), sizeof o50);
}

int compat_50_sys___ntp_gettime30(struct lwp*, const struct compat_50_sys___ntp_gettime30_args* uap,
                                  register_t* retval) {
    // The record is optional: with a null pointer the call still returns the clock status in the
    // register. If the record cannot be written, the register is left as it was.
    if (SCARG(uap, ntvp) != nullptr) {
        struct ntptimeval ntv;
        ntp_gettime(&ntv);
        struct ntptimeval50 ntv50;
        ntptimeval_to_ntptimeval50(&ntv, &ntv50);
        const int error = copyout(&ntv50, SCARG(uap, ntvp), sizeof ntv50);
        if (error != 0) return error;
    }
    retval[0] = ntp_timestatus();
    return 0;
}

int compat_50_sys_getrusage(struct lwp* l, const struct compat_50_sys_getrusage_args* uap, register_t*) {
    struct rusage ru;
    // The usage is zeroed first so that a field getrusage1 does not set would reach the user as 0.
    memset(&ru, 0, sizeof ru);
    const int error = getrusage1(l->l_proc, SCARG(uap, who), &ru);
    if (error != 0) return error;
    struct rusage50 ru50;
    rusage_to_rusage50(&ru, &ru50);
    return copyout(&ru50, SCARG(uap, rusage), sizeof ru50);
}

int compat_50_sys_wait4(struct lwp*, const struct compat_50_sys_wait4_args* uap, register_t* retval) {
    // A local copy, since do_sys_wait takes the address: it goes in as the caller's choice of
    // child and comes back as the child found, or 0.
    int pid = SCARG(uap, pid);
    const int options = SCARG(uap, options);
    retval[0] = 0;
    // As for the current call: the kernel's own wait options are not a
    // user's to ask for.
    if (options & ~WAIT_USER_OPTIONS) return EINVAL;
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    const bool want_ru = SCARG(uap, rusage) != nullptr;
    int error = do_sys_wait(&pid, &status, options, want_ru ? &ru : nullptr);
    // Set before the tests below, so the register holds the child's number even if a later copy
    // faults.
    retval[0] = pid;
    // A pid of 0 means no child was ready, as with WNOHANG while the children still run. The call
    // then succeeds and writes neither status nor usage.
    if (error != 0 || pid == 0) return error;
    // Usage is written before status, so a fault on the usage record returns with the status not
    // stored. The wait itself is over by then and is not repeated.
    if (want_ru) {
        struct rusage50 ru50;
        rusage_to_rusage50(&ru, &ru50);
        error = copyout(&ru50, SCARG(uap, rusage), sizeof ru50);
        if (error != 0) return error;
    }
    if (SCARG(uap, status) != nullptr) error = copyout(&status, SCARG(uap, status), sizeof status);
    return error;
}

int compat_50_sys_select(struct lwp*, const struct compat_50_sys_select_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts = nullptr;
    if (SCARG(uap, tv) != nullptr) {
        struct timeval50 tv50;
        const int error = copyin(SCARG(uap, tv), &tv50, sizeof tv50);
        if (error != 0) return error;
        // Refused before the multiplication can wrap a 32-bit long, as
        // the current call does.
        if (tv50.tv_usec < 0 || tv50.tv_usec >= 1000000) return EINVAL;
        ats.tv_sec = static_cast<time_t>(tv50.tv_sec);
        // Microseconds become nanoseconds: 2 s and 500000 us give 2 s and 500000000 ns. The
        // largest value let through, 999999, gives 999999000, which fits in 32 bits; 3000000 would
        // have given 3000000000, which does not.
        ats.tv_nsec = static_cast<long>(tv50.tv_usec) * 1000L;
        ts = &ats;
    }
    // A null ts means wait without limit, whereas a zero time means poll and return. The last
    // argument is null because select takes no signal mask.
    return selcommon(retval, SCARG(uap, nd), SCARG(uap, in), SCARG(uap, ou), SCARG(uap, ex), ts, nullptr);
}

int compat_50_sys_pselect(struct lwp*, const struct compat_50_sys_pselect_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts;
    sigset_t amask;
    const sigset_t* mask;
    // Afterwards ts and mask are each null or point at ats and amask in this frame, which stays
    // live until selcommon returns.
    const int error = copyin_ts_mask50(SCARG(uap, ts), SCARG(uap, mask), &ats, &ts, &amask, &mask);
    if (error != 0) return error;
    return selcommon(retval, SCARG(uap, nd), SCARG(uap, in), SCARG(uap, ou), SCARG(uap, ex), ts, mask);
}

int compat_50_sys_pollts(struct lwp*, const struct compat_50_sys_pollts_args* uap, register_t* retval) {
    struct timespec ats;
    struct timespec* ts;
    sigset_t amask;
    const sigset_t* mask;
    // Time and mask are fetched just as for pselect; the two calls differ in the body that does
    // the waiting. The descriptor array is passed on as a user address.
    const int error = copyin_ts_mask50(SCARG(uap, ts), SCARG(uap, mask), &ats, &ts, &amask, &mask);
    if (error != 0) return error;
    return pollcommon(retval, SCARG(uap, fds), SCARG(uap, nfds), ts, mask);
}

int compat_50_sys_kevent(struct lwp*, const struct compat_50_sys_kevent_args* uap, register_t* retval) {
    // Works on a copy of the native table, so replacing the time-out fetcher affects this call
    // alone and leaves the shared table as it is for other callers. The remaining operations stay
    // native.
    struct kevent_copyops ops = kevent_native_ops;
    ops.kc_fetch_timeout = compat_50_kevent_fetch_timeout;
    // kevent1 hands the pointer to the fetcher only, which reads it as an
    // old spec.
    const auto* const timeout = reinterpret_cast<const struct timespec*>(SCARG(uap, timeout));
    return kevent1(retval, SCARG(uap, fd), SCARG(uap, changelist), SCARG(uap, nchanges), SCARG(uap, eventlist),
                   SCARG(uap, nevents), timeout, &ops);
}

int compat_50_sys___sigtimedwait(struct lwp* l, const struct compat_50_sys___sigtimedwait_args* uap,
                                 register_t* retval) {
    // The time-out pointer reaches only tscopyin and tscopyout.
    struct sys_____sigtimedwait50_args nap = {};
    // The argument record is rebuilt in the current call's form. Its pointers are still user
    // addresses and must not be followed directly; the cast changes the pointer's type and
    // converts no data.
    SCARG(&nap, set) = SCARG(uap, set);
    SCARG(&nap, info) = SCARG(uap, info);
    SCARG(&nap, timeout) = reinterpret_cast<struct timespec*>(SCARG(uap, timeout));
    // The set and the signal information move with the plain copy routines, while the time goes
    // through the converting pair, so sigtimedwait1 works on native times throughout.
    return sigtimedwait1(l, &nap, retval, copyin, copyout, tscopyin, tscopyout);
}

int compat_50_sys_mq_timedsend(struct lwp*, const struct compat_50_sys_mq_timedsend_args* uap, register_t*) {
    // The priority is refused before the time-out is read, so a bad priority wins over a bad
    // time-out address.
    if (SCARG(uap, msg_prio) >= mq_prio_max) return EINVAL;
    struct timespec ts;
    struct timespec* tsp;
    const int error = copyin_timespec50_opt(SCARG(uap, abs_timeout), &ts, &tsp);
    if (error != 0) return error;
    return mq_send1(SCARG(uap, mqdes), SCARG(uap, msg_ptr), SCARG(uap, msg_len), SCARG(uap, msg_prio), tsp);
}

int compat_50_sys_mq_timedreceive(struct lwp*, const struct compat_50_sys_mq_timedreceive_args* uap,
                                  register_t* retval) {
    struct timespec ts;
    struct timespec* tsp;
    // A null time-out gives a null tsp. The priority pointer further down is passed on as the user
    // gave it.
    int error = copyin_timespec50_opt(SCARG(uap, abs_timeout), &ts, &tsp);
    if (error != 0) return error;
    size_t len = 0;
    error = mq_recv1(SCARG(uap, mqdes), SCARG(uap, msg_ptr), SCARG(uap, msg_len), SCARG(uap, msg_prio), tsp, &len);
    // The message length is the call's result, and it is stored on success alone; after an error
    // the register is left untouched.
    if (error == 0) retval[0] = static_cast<register_t>(len);
    return error;
}

int compat_50_sys_aio_suspend(struct lwp* l, const struct compat_50_sys_aio_suspend_args* uap, register_t*) {
    const int nent = SCARG(uap, nent);
    // The lower bound rules out an empty or negative count, and the upper bound limits how much
    // kernel memory a caller can have allocated. Both must hold before the size is computed.
    if (nent < 1 || nent > aio_listio_max) return EINVAL;
    struct timespec ts;
    struct timespec* tsp;
    int error = copyin_timespec50_opt(SCARG(uap, timeout), &ts, &tsp);
    if (error != 0) return error;
    // The user list is 32-bit addresses: read it in place below the
    // kernel array it becomes, then widen from the top down.
    const size_t size = static_cast<size_t>(nent) * sizeof(struct aiocb*);
    auto* const list = static_cast<struct aiocb**>(kmem_alloc(size, KM_SLEEPOK));
    // A second view of the same block: the 4-byte words fill its start, and the pointers will fill
    // all of it.
    auto* const words = reinterpret_cast<uint32_t*>(list);
    error = copyin(SCARG(uap, list), words, static_cast<size_t>(nent) * sizeof(uint32_t));
    if (error == 0) {
        // With 8-byte pointers and three entries, entry 2 is read from bytes 8 to 11 and stored at
        // 16 to 23, clear of the words still to be read. Going upwards, storing entry 0 at bytes 0
        // to 7 would destroy word 1.
        for (int i = nent - 1; i >= 0; i--) {
            // Taken into a local before the store, because for entry 0 the word and the pointer
            // share the same bytes.
            const uint32_t w = words[i];
            list[i] = reinterpret_cast<struct aiocb*>(static_cast<uintptr_t>(w));
        }
        error = aio_suspend1(l, list, nent, tsp);
    }
    // Reached after a failed copy as well as after the wait, so the list is freed on each path.
    // The size must be the one given to kmem_alloc.
    kmem_free(list, size);
    return error;
}

int compat_50_sys__lwp_park(struct lwp*, const struct compat_50_sys__lwp_park_args* uap, register_t*) {
    struct timespec ts;
    struct timespec* tsp;
    // The old time is widened here, and a bad address returns before any other thread is woken.
    const int error = copyin_timespec50_opt(SCARG(uap, ts), &ts, &tsp);
    if (error != 0) return error;
    return park_common(tsp, SCARG(uap, unpark), SCARG(uap, hint), SCARG(uap, unparkhint));
}

int compat_60_sys__lwp_park(struct lwp*, const struct compat_60_sys__lwp_park_args* uap, register_t*) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (SCARG(uap, ts) != nullptr) {
        // This form's time already has the native layout, so it is copied without conversion; from
        // there on both calls share park_common. With no time given, tsp stays null and ts is not
        // used.
        const int error = copyin(SCARG(uap, ts), &ts, sizeof ts);
        if (error != 0) return error;
        tsp = &ts;
    }
    return park_common(tsp, SCARG(uap, unpark), SCARG(uap, hint), SCARG(uap, unparkhint));
}

}  // extern "C"
