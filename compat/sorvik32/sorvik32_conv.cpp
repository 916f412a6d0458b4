// The shared 32-bit records against the kernel's (sorvik32_conv.h).

#include "compat/sorvik32/sorvik32_conv.h"

#include "compat/common/kern_time_compat.h"
#include "sys/resource.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uio.h"

namespace {

// The low word of a kernel time's seconds, sign-extended again.
inline int64_t low_word(int64_t sec) { return (int64_t)(int32_t)(uint32_t)sec; }

// The record type R alone sets how many user bytes are read, so callers must pass the 32-bit
// record here, not the kernel's.
template <typename R>
int copyin_rec(sorvik32_uptr_t u, R* r) {
    return copyin(sorvik32_ptr<const void*>(u), r, sizeof *r);
}

// Copies all of R, so each field must have been set beforehand or stale kernel stack would reach
// the user.
template <typename R>
int copyout_rec(const R* r, sorvik32_uptr_t u) {
    return copyout(r, sorvik32_ptr<void*>(u), sizeof *r);
}

}  // namespace

// Plain field copies with no range check: a negative or too large tv_usec passes through for the
// caller to judge.
void sorvik32_timeval_in(const struct sorvik32_timeval* s, struct timeval* tv) {
    tv->tv_sec = s->tv_sec;
    tv->tv_usec = s->tv_usec;
}

void sorvik32_timespec_in(const struct sorvik32_timespec* s, struct timespec* ts) {
    ts->tv_sec = s->tv_sec;
    ts->tv_nsec = s->tv_nsec;
}



// Both halves go through the timeval converter, so interval and value follow the same rules.
void sorvik32_itimerval_in(const struct sorvik32_itimerval* s, struct itimerval* it) {
    sorvik32_timeval_in(&s->it_interval, &it->it_interval);
    sorvik32_timeval_in(&s->it_value, &it->it_value);
}

void sorvik32_itimerspec_in(const struct sorvik32_itimerspec* s, struct itimerspec* it) {
    sorvik32_timespec_in(&s->it_interval, &it->it_interval);
    sorvik32_timespec_in(&s->it_value, &it->it_value);
}



// Limits are copied as numbers; no special value, such as one meaning no limit, is translated
// here.
void sorvik32_rlimit_in(const struct sorvik32_rlimit* s, struct rlimit* rl) {
    rl->rlim_cur = s->rlim_cur;
    rl->rlim_max = s->rlim_max;
}

// Only the form of the entry changes: the 32-bit user address becomes a pointer, and neither it
// nor the length is checked.
void sorvik32_iovec_in(const struct sorvik32_iovec* s, struct iovec* iov) {
    iov->iov_base = sorvik32_ptr<void*>(s->iov_base);
    iov->iov_len = s->iov_len;
}

void sorvik32_sigevent_in(const struct sorvik32_sigevent* s, struct sigevent* ev) {
    ev->sigev_notify = s->sigev_notify;
    ev->sigev_signo = s->sigev_signo;
    // The value travels as the integer member of the sigval union.
    ev->sigev_value.sival_int = s->sigev_value;
    ev->sigev_notify_function = s->sigev_function;
    ev->sigev_notify_attributes = s->sigev_attributes;
}

// Microseconds become nanoseconds, so 1500 gives 1500000. The cast comes before the multiplication
// so that it is done in long: 3000000 * 1000 would not fit a 32-bit int. Nothing is carried into
// the seconds, so 1000000 microseconds gives 1000000000 nanoseconds.
void sorvik32_timeval_to_timespec(const struct sorvik32_timeval* s, struct timespec* ts) {
    ts->tv_sec = s->tv_sec;
    ts->tv_nsec = (long)s->tv_usec * 1000;
}

// Same conversion as above, for callers that hold the timeval50 form of the record.
void sorvik32_timeval50_to_timespec(const struct timeval50* s, struct timespec* ts) {
    ts->tv_sec = s->tv_sec;
    ts->tv_nsec = (long)s->tv_usec * 1000;
}

void sorvik32_timeval_out(const struct timeval* tv, struct sorvik32_timeval* s) {
    *s = {};
    s->tv_sec = tv->tv_sec;
    s->tv_usec = (int32_t)tv->tv_usec;
}

// Seconds are cut to their low 32 bits and sign-extended, so 2147483648 comes out as -2147483648.
// Use sorvik32_timespec_out_whole where the full seconds must survive.
void sorvik32_timespec_out(const struct timespec* ts, struct sorvik32_timespec* s) {
    *s = {};
    s->tv_sec = low_word(ts->tv_sec);
    s->tv_nsec = (int32_t)ts->tv_nsec;
}

// Differs from sorvik32_timespec_out only in the seconds, which do not pass through low_word.
void sorvik32_timespec_out_whole(const struct timespec* ts, struct sorvik32_timespec* s) {
    *s = {};
    s->tv_sec = ts->tv_sec;
    s->tv_nsec = (int32_t)ts->tv_nsec;
}



// Needs no clearing of its own, because the two timeval calls clear and fill both halves.
void sorvik32_itimerval_out(const struct itimerval* it, struct sorvik32_itimerval* s) {
    sorvik32_timeval_out(&it->it_interval, &s->it_interval);
    sorvik32_timeval_out(&it->it_value, &s->it_value);
}

// Built on sorvik32_timespec_out, so the seconds of both halves are cut to the low 32 bits as
// well.
void sorvik32_itimerspec_out(const struct itimerspec* it, struct sorvik32_itimerspec* s) {
    sorvik32_timespec_out(&it->it_interval, &s->it_interval);
    sorvik32_timespec_out(&it->it_value, &s->it_value);
}



namespace {

// The fourteen counters, in the same order in all three records.
template <typename R>
void counters_out(const struct rusage* ru, R* s) {
    // One body serves both sorvik32_rusage and rusage50. Fields are matched by name, and a counter
    // takes the width of the field in R by plain assignment.
    s->ru_maxrss = ru->ru_maxrss;
    s->ru_ixrss = ru->ru_ixrss;
    s->ru_idrss = ru->ru_idrss;
    s->ru_isrss = ru->ru_isrss;
    s->ru_minflt = ru->ru_minflt;
    s->ru_majflt = ru->ru_majflt;
    s->ru_nswap = ru->ru_nswap;
    s->ru_inblock = ru->ru_inblock;
    s->ru_oublock = ru->ru_oublock;
    s->ru_msgsnd = ru->ru_msgsnd;
    s->ru_msgrcv = ru->ru_msgrcv;
    s->ru_nsignals = ru->ru_nsignals;
    s->ru_nvcsw = ru->ru_nvcsw;
    s->ru_nivcsw = ru->ru_nivcsw;
}

}  // namespace

// The two times are converted separately because their layout differs between the records; the
// counters share one template.
void sorvik32_rusage_out(const struct rusage* ru, struct sorvik32_rusage* s) {
    *s = {};
    sorvik32_timeval_out(&ru->ru_utime, &s->ru_utime);
    sorvik32_timeval_out(&ru->ru_stime, &s->ru_stime);
    counters_out(ru, s);
}

// Same steps as sorvik32_rusage_out, but the times go through the shared timeval50 conversion.
void sorvik32_rusage50_out(const struct rusage* ru, struct rusage50* s) {
    *s = {};
    timeval_to_timeval50(&ru->ru_utime, &s->ru_utime);
    timeval_to_timeval50(&ru->ru_stime, &s->ru_stime);
    counters_out(ru, s);
}

void sorvik32_rlimit_out(const struct rlimit* rl, struct sorvik32_rlimit* s) {
    *s = {};
    s->rlim_cur = rl->rlim_cur;
    s->rlim_max = rl->rlim_max;
}

// ---- One record per copy.

// The function's name is pasted before any macro can rename a record's
// (the host build maps some kernel record names onto its own).
#define SORVIK32_COPYIN_FN(fn, rec, native, conv)                            \
    int fn(sorvik32_uptr_t u, native* k) {                                   \
        rec s;                                                               \
        const int error = copyin_rec(u, &s);                                 \
        if (error == 0) conv(&s, k);                                         \
        return error;                                                        \
    }
// The local record starts uninitialised and is copied out whole, so conv has to fill it
// completely; the converters above that have fields of their own begin by clearing the record.
#define SORVIK32_COPYOUT_FN(fn, rec, native, conv)                           \
    int fn(const native* k, sorvik32_uptr_t u) {                             \
        rec s;                                                               \
        conv(k, &s);                                                         \
        return copyout_rec(&s, u);                                           \
    }
// The name argument is pasted twice: timeval defines sorvik32_copyin_timeval and makes it call
// sorvik32_timeval_in, so a converter of that exact name must exist.
#define SORVIK32_COPYIN(name, rec, native) \
    SORVIK32_COPYIN_FN(sorvik32_copyin_##name, rec, native, sorvik32_##name##_in)
// The same pasting with the _out suffix: rusage50 defines sorvik32_copyout_rusage50, which calls
// sorvik32_rusage50_out.
#define SORVIK32_COPYOUT(name, rec, native) \
    SORVIK32_COPYOUT_FN(sorvik32_copyout_##name, rec, native, sorvik32_##name##_out)
// For records whose converter does not follow the sorvik32_ naming, so it is passed explicitly.
#define SORVIK32_COPYIN_BY(name, rec, native, conv) SORVIK32_COPYIN_FN(sorvik32_copyin_##name, rec, native, conv)
#define SORVIK32_COPYOUT_BY(name, rec, native, conv) SORVIK32_COPYOUT_FN(sorvik32_copyout_##name, rec, native, conv)

// Each line below defines one function that returns the copy's error or 0. In the copyin functions
// the kernel record is left unwritten when the copy fails.
SORVIK32_COPYIN(timeval, struct sorvik32_timeval, struct timeval)
SORVIK32_COPYIN(timespec, struct sorvik32_timespec, struct timespec)
SORVIK32_COPYIN_BY(timeval50, struct timeval50, struct timeval, timeval50_to_timeval)
SORVIK32_COPYIN_BY(timespec50, struct timespec50, struct timespec, timespec50_to_timespec)
SORVIK32_COPYIN(itimerval, struct sorvik32_itimerval, struct itimerval)
SORVIK32_COPYIN(itimerspec, struct sorvik32_itimerspec, struct itimerspec)
SORVIK32_COPYIN_BY(itimerval50, struct itimerval50, struct itimerval, itimerval50_to_itimerval)
SORVIK32_COPYIN_BY(itimerspec50, struct itimerspec50, struct itimerspec, itimerspec50_to_itimerspec)
SORVIK32_COPYIN(rlimit, struct sorvik32_rlimit, struct rlimit)
SORVIK32_COPYIN(sigevent, struct sorvik32_sigevent, struct sigevent)
SORVIK32_COPYOUT(timeval, struct sorvik32_timeval, struct timeval)
SORVIK32_COPYOUT(timespec, struct sorvik32_timespec, struct timespec)
SORVIK32_COPYOUT_BY(timeval50, struct timeval50, struct timeval, timeval_to_timeval50)
SORVIK32_COPYOUT_BY(timespec50, struct timespec50, struct timespec, timespec_to_timespec50)
SORVIK32_COPYOUT(itimerval, struct sorvik32_itimerval, struct itimerval)
SORVIK32_COPYOUT(itimerspec, struct sorvik32_itimerspec, struct itimerspec)
SORVIK32_COPYOUT_BY(itimerval50, struct itimerval50, struct itimerval, itimerval_to_itimerval50)
SORVIK32_COPYOUT_BY(itimerspec50, struct itimerspec50, struct itimerspec, itimerspec_to_itimerspec50)
SORVIK32_COPYOUT(rusage, struct sorvik32_rusage, struct rusage)
SORVIK32_COPYOUT(rusage50, struct rusage50, struct rusage)
SORVIK32_COPYOUT(rlimit, struct sorvik32_rlimit, struct rlimit)

int sorvik32_copyin_iovec(sorvik32_uptr_t u, struct iovec* iov, unsigned count) {
    // In chunks of eight entries: the stack holds the chunk, one copy each
    // (a vector never needs more than its own bytes read).
    struct sorvik32_iovec chunk[8];
    // The caller must supply room for count entries in iov. A count of 0 reads nothing and returns
    // 0.
    for (unsigned done = 0; done < count;) {
        // The last chunk takes what is left: 20 entries go as 8, 8 and 4.
        const unsigned n = count - done < 8 ? count - done : 8;
        // The user address advances by the size of the 32-bit entry, not of the kernel's iovec.
        const int error = copyin(sorvik32_ptr<const void*>(u + done * sizeof chunk[0]), chunk, n * sizeof chunk[0]);
        // Entries from earlier chunks are already in iov at this point, so on error the caller
        // must not treat the array as complete.
        if (error != 0) return error;
        for (unsigned i = 0; i < n; i++) sorvik32_iovec_in(&chunk[i], &iov[done + i]);
        done += n;
    }
    return 0;
}
