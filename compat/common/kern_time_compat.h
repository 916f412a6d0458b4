// The time, timer, wait and event calls of releases before the 64-bit
// time type, over the 32-bit-seconds records of sys/time50.h.  Inbound
// seconds are sign-extended, outbound ones keep their low 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>
#include <machine/types.h>
#include "sys/syscallarg.h"
#include "sys/time50.h"

// Pointers are enough for these types here, so incomplete declarations suffice; code that looks
// inside one must include the header that defines it.
struct lwp;
struct rusage;
struct ntptimeval;
struct pollfd;
struct kevent;
struct aiocb;
struct _ksiginfo;

// Widening and narrowing of the records; the old sub-second field is
// kept as it is (no range check: the native call judges it).
static inline void timeval50_to_timeval(const struct timeval50* o, struct timeval* n) {
    *n = {};
    // A negative count keeps its value: -1 in the old field becomes a 64-bit -1, not 4294967295.
    n->tv_sec = static_cast<time_t>(o->tv_sec);
    n->tv_usec = o->tv_usec;
}
static inline void timeval_to_timeval50(const struct timeval* n, struct timeval50* o) {
    *o = {};
    // The unsigned steps drop the high half by plain modulo arithmetic, and the last cast reads
    // the remaining bits as signed. 4294967301 (0x100000005) comes out as 5 and 2147483648 as
    // -2147483648; nothing reports the wrap.
    o->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n->tv_sec)));
    // A normalized value is below 1000000 and fits the 32-bit field, so this cast loses nothing
    // for it.
    o->tv_usec = static_cast<int32_t>(n->tv_usec);
}
static inline void timespec50_to_timespec(const struct timespec50* o, struct timespec* n) {
    *n = {};
    // Same signed widening as for the timeval, so times before the epoch and negative intervals
    // stay negative.
    n->tv_sec = static_cast<time_t>(o->tv_sec);
    n->tv_nsec = o->tv_nsec;
}
static inline void timespec_to_timespec50(const struct timespec* n, struct timespec50* o) {
    *o = {};
    o->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n->tv_sec)));
    // The largest normalized value, 999999999, is still below the 32-bit signed limit of
    // 2147483647.
    o->tv_nsec = static_cast<int32_t>(n->tv_nsec);
}
// The two halves are converted independently, and zero stays zero in both. That matters because a
// zero it_value disarms a timer and a zero it_interval makes it fire once. Each helper clears its
// own half first, so the caller need not prepare n.
static inline void itimerval50_to_itimerval(const struct itimerval50* o, struct itimerval* n) {
    timeval50_to_timeval(&o->it_interval, &n->it_interval);
    timeval50_to_timeval(&o->it_value, &n->it_value);
}
// Each half wraps by itself, following the rule in timeval_to_timeval50. The output halves are
// cleared by the helpers before they are filled.
static inline void itimerval_to_itimerval50(const struct itimerval* n, struct itimerval50* o) {
    timeval_to_timeval50(&n->it_interval, &o->it_interval);
    timeval_to_timeval50(&n->it_value, &o->it_value);
}
// The nanosecond counterpart of the itimerval widening. An out-of-range tv_nsec in either half
// passes through unchanged, and there is no status to return.
static inline void itimerspec50_to_itimerspec(const struct itimerspec50* o, struct itimerspec* n) {
    timespec50_to_timespec(&o->it_interval, &n->it_interval);
    timespec50_to_timespec(&o->it_value, &n->it_value);
}
// Both halves are written in full, so o may point at uninitialized storage.
static inline void itimerspec_to_itimerspec50(const struct itimerspec* n, struct itimerspec50* o) {
    timespec_to_timespec50(&n->it_interval, &o->it_interval);
    timespec_to_timespec50(&n->it_value, &o->it_value);
}

extern "C" {
// One old time spec at uaddr into the native spec at kaddr, and back; len
// is the native size (the copy routine form the native calls take).
// 0 or EFAULT.
[[nodiscard]] int tscopyin(const void* uaddr, void* kaddr, size_t len);
// The source comes first in both directions, so the kernel pointer is the first argument here and
// the second in tscopyin.
[[nodiscard]] int tscopyout(const void* kaddr, void* uaddr, size_t len);
// The timeout fetcher of the old kevent form.
[[nodiscard]] int compat_50_kevent_fetch_timeout(const void* uaddr, void* kaddr, size_t len);
// The old usage record of a native one, every field written.
void rusage_to_rusage50(const struct rusage* ru, struct rusage50* ru50);
void ntptimeval_to_ntptimeval50(const struct ntptimeval* n, struct ntptimeval50* o);
}

// In these argument records the member order is the order in which the old caller passed its
// arguments, so members cannot be moved or inserted without breaking old binaries. Pointer members
// hold addresses in the calling process and have to go through the copy routines.
struct compat_50_sys_gettimeofday_args {
    syscallarg(struct timeval50*) tp;
    syscallarg(void*) tzp;
};
struct compat_50_sys_settimeofday_args {
    syscallarg(const struct timeval50*) tv;
    syscallarg(const void*) tzp;
};
struct compat_50_sys_adjtime_args {
    // A delta may be negative, to slow the clock, so the sign of its 32-bit seconds has to survive
    // the widening.
    syscallarg(const struct timeval50*) delta;
    syscallarg(struct timeval50*) olddelta;
};
struct compat_50_sys_clock_gettime_args {
    syscallarg(int) clock_id;
    syscallarg(struct timespec50*) tp;
};
struct compat_50_sys_clock_settime_args {
    syscallarg(int) clock_id;
    syscallarg(const struct timespec50*) tp;
};
struct compat_50_sys_clock_getres_args {
    syscallarg(int) clock_id;
    syscallarg(struct timespec50*) tp;
};
struct compat_50_sys_nanosleep_args {
    syscallarg(const struct timespec50*) rqtp;
    // Receives the unslept time when a signal cuts the sleep short; POSIX lets the caller pass
    // null here.
    syscallarg(struct timespec50*) rmtp;
};
struct compat_50_sys_getitimer_args {
    syscallarg(int) which;
    syscallarg(struct itimerval50*) itv;
};
// Data moves both ways: itv is the new setting and oitv receives the previous one, so one call can
// need a widening and a narrowing.
struct compat_50_sys_setitimer_args {
    syscallarg(int) which;
    syscallarg(const struct itimerval50*) itv;
    syscallarg(struct itimerval50*) oitv;
};
struct compat_50_sys_timer_gettime_args {
    syscallarg(int) timerid;
    syscallarg(struct itimerspec50*) value;
};
struct compat_50_sys_timer_settime_args {
    syscallarg(int) timerid;
    // With TIMER_ABSTIME the it_value is a moment on the clock rather than a delay, and the old
    // record can name none later than second 2147483647.
    syscallarg(int) flags;
    syscallarg(const struct itimerspec50*) value;
    syscallarg(struct itimerspec50*) ovalue;
};
struct compat_50_sys___ntp_gettime30_args {
    syscallarg(struct ntptimeval50*) ntvp;
};
struct compat_50_sys_getrusage_args {
    // RUSAGE_CHILDREN is negative, so the selector has to stay a signed int.
    syscallarg(int) who;
    syscallarg(struct rusage50*) rusage;
};
// The usage record is the one argument here that depends on the time type; the status word is a
// plain int and needs no conversion.
struct compat_50_sys_wait4_args {
    syscallarg(int) pid;
    syscallarg(int*) status;
    syscallarg(int) options;
    syscallarg(struct rusage50*) rusage;
};
struct compat_50_sys_select_args {
    syscallarg(int) nd;
    syscallarg(void*) in;
    syscallarg(void*) ou;
    syscallarg(void*) ex;
    // A null pointer waits without limit, while a record of zero seconds and microseconds polls
    // once. The two cases must stay distinct through the conversion.
    syscallarg(struct timeval50*) tv;
};
struct compat_50_sys_pselect_args {
    syscallarg(int) nd;
    syscallarg(void*) in;
    syscallarg(void*) ou;
    syscallarg(void*) ex;
    // Nanoseconds here, where select takes microseconds, so this goes with the timespec converters
    // and not the timeval ones.
    syscallarg(const struct timespec50*) ts;
    syscallarg(const void*) mask;  // a sigset_t
};
// A pollfd holds no time, so the array keeps its native type and ts is the argument to widen.
struct compat_50_sys_pollts_args {
    syscallarg(struct pollfd*) fds;
    syscallarg(u_int) nfds;
    syscallarg(const struct timespec50*) ts;
    syscallarg(const void*) mask;  // a sigset_t
};
// Both event arrays use the native struct kevent; the old layout is confined to timeout.
struct compat_50_sys_kevent_args {
    syscallarg(int) fd;
    syscallarg(const struct kevent*) changelist;
    syscallarg(size_t) nchanges;
    syscallarg(struct kevent*) eventlist;
    syscallarg(size_t) nevents;
    syscallarg(const struct timespec50*) timeout;
};
struct compat_50_sys___sigtimedwait_args {
    syscallarg(const void*) set;  // a sigset_t
    syscallarg(struct _ksiginfo*) info;
    // Declared writable, unlike the timeouts of pselect and pollts, so the interface leaves room
    // for storing a time back in the caller's record.
    syscallarg(struct timespec50*) timeout;
};
struct compat_50_sys_mq_timedsend_args {
    syscallarg(int) mqdes;
    syscallarg(const char*) msg_ptr;
    syscallarg(size_t) msg_len;
    syscallarg(unsigned) msg_prio;
    // An absolute time, not a delay: the wait ends when the clock reaches it. Old callers can
    // therefore name no deadline past second 2147483647.
    syscallarg(const struct timespec50*) abs_timeout;
};
struct compat_50_sys_mq_timedreceive_args {
    syscallarg(int) mqdes;
    syscallarg(char*) msg_ptr;
    syscallarg(size_t) msg_len;
    // An output pointer, where the send form takes the priority by value.
    syscallarg(unsigned*) msg_prio;
    syscallarg(const struct timespec50*) abs_timeout;
};
// The list holds count 32-bit user addresses of control blocks.
struct compat_50_sys_aio_suspend_args {
    // The elements are 4-byte words and must each be widened to a pointer. Walking the array as
    // native 64-bit pointers would merge two entries into one address.
    syscallarg(const uint32_t*) list;
    // Signed, so a negative count turns into a huge one if converted to size_t.
    syscallarg(int) nent;
    syscallarg(const struct timespec50*) timeout;
};
struct compat_50_sys__lwp_park_args {
    syscallarg(const struct timespec50*) ts;
    syscallarg(int32_t) unpark;
    syscallarg(const void*) hint;
    syscallarg(const void*) unparkhint;
};
// The same four arguments as the 50 form, but ts points at the native record. The two structures
// cannot be swapped, since the timeout would then be read with the wrong field widths.
struct compat_60_sys__lwp_park_args {
    syscallarg(struct timespec*) ts;
    syscallarg(int32_t) unpark;
    syscallarg(const void*) hint;
    syscallarg(const void*) unparkhint;
};

extern "C" {
// The handlers share one shape: the int result is 0 or an errno value, and a result meant for the
// user goes through retval. With C linkage the parameter types are not part of the symbol, so the
// linker cannot catch a definition that disagrees with its prototype here.
[[nodiscard]] int compat_50_sys_gettimeofday(struct lwp* l, const struct compat_50_sys_gettimeofday_args* uap,
                                             register_t* retval);
[[nodiscard]] int compat_50_sys_settimeofday(struct lwp* l, const struct compat_50_sys_settimeofday_args* uap,
                                             register_t* retval);
[[nodiscard]] int compat_50_sys_adjtime(struct lwp* l, const struct compat_50_sys_adjtime_args* uap,
                                        register_t* retval);
[[nodiscard]] int compat_50_sys_clock_gettime(struct lwp* l, const struct compat_50_sys_clock_gettime_args* uap,
                                              register_t* retval);
[[nodiscard]] int compat_50_sys_clock_settime(struct lwp* l, const struct compat_50_sys_clock_settime_args* uap,
                                              register_t* retval);
[[nodiscard]] int compat_50_sys_clock_getres(struct lwp* l, const struct compat_50_sys_clock_getres_args* uap,
                                             register_t* retval);
[[nodiscard]] int compat_50_sys_nanosleep(struct lwp* l, const struct compat_50_sys_nanosleep_args* uap,
                                          register_t* retval);
[[nodiscard]] int compat_50_sys_getitimer(struct lwp* l, const struct compat_50_sys_getitimer_args* uap,
                                          register_t* retval);
[[nodiscard]] int compat_50_sys_setitimer(struct lwp* l, const struct compat_50_sys_setitimer_args* uap,
                                          register_t* retval);
[[nodiscard]] int compat_50_sys_timer_gettime(struct lwp* l, const struct compat_50_sys_timer_gettime_args* uap,
                                              register_t* retval);
[[nodiscard]] int compat_50_sys_timer_settime(struct lwp* l, const struct compat_50_sys_timer_settime_args* uap,
                                              register_t* retval);
[[nodiscard]] int compat_50_sys___ntp_gettime30(struct lwp* l, const struct compat_50_sys___ntp_gettime30_args* uap,
                                                register_t* retval);
[[nodiscard]] int compat_50_sys_getrusage(struct lwp* l, const struct compat_50_sys_getrusage_args* uap,
                                          register_t* retval);
[[nodiscard]] int compat_50_sys_wait4(struct lwp* l, const struct compat_50_sys_wait4_args* uap, register_t* retval);
[[nodiscard]] int compat_50_sys_select(struct lwp* l, const struct compat_50_sys_select_args* uap,
                                       register_t* retval);
[[nodiscard]] int compat_50_sys_pselect(struct lwp* l, const struct compat_50_sys_pselect_args* uap,
                                        register_t* retval);
[[nodiscard]] int compat_50_sys_pollts(struct lwp* l, const struct compat_50_sys_pollts_args* uap,
                                       register_t* retval);
[[nodiscard]] int compat_50_sys_kevent(struct lwp* l, const struct compat_50_sys_kevent_args* uap,
                                       register_t* retval);
[[nodiscard]] int compat_50_sys___sigtimedwait(struct lwp* l, const struct compat_50_sys___sigtimedwait_args* uap,
                                               register_t* retval);
[[nodiscard]] int compat_50_sys_mq_timedsend(struct lwp* l, const struct compat_50_sys_mq_timedsend_args* uap,
                                             register_t* retval);
[[nodiscard]] int compat_50_sys_mq_timedreceive(struct lwp* l, const struct compat_50_sys_mq_timedreceive_args* uap,
                                                register_t* retval);
[[nodiscard]] int compat_50_sys_aio_suspend(struct lwp* l, const struct compat_50_sys_aio_suspend_args* uap,
                                            register_t* retval);
[[nodiscard]] int compat_50_sys__lwp_park(struct lwp* l, const struct compat_50_sys__lwp_park_args* uap,
                                          register_t* retval);
[[nodiscard]] int compat_60_sys__lwp_park(struct lwp* l, const struct compat_60_sys__lwp_park_args* uap,
                                          register_t* retval);
}
