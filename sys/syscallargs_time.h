// The time system calls: their numbers, argument records and handlers.
// An argument record holds one register-wide slot per argument, in
// order, as the system-call entry copies them; a handler returns 0 or an
// error number and its result in retval[0].
#pragma once

#include <machine/types.h>

#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/timex.h"

// User programs read, set and adjust the clocks, run timers and sleep through these calls. Each
// call has a SYS_ number, a record named after it with the suffix _args, and a handler that takes
// the record as const, so results leave through retval or through the user addresses held in the
// slots. A const pointer in a slot marks data the call takes in; a plain pointer marks a place it
// may write. Number, record and handler have to agree, since the record's layout is the one the
// entry fills for that call.
struct lwp;

#include "sys/syscallarg.h"

// The host's own numbers give way (host tests only).
#undef SYS_timer_create
#undef SYS_timer_delete
#undef SYS_timer_getoverrun
#undef SYS_clock_nanosleep
// User programs pass these values, so a changed number breaks programs already built. A name that
// a host header also defines with another value needs an #undef above, or the redefinition is an
// error.
#define SYS_ntp_adjtime 176
#define SYS_timer_create 235
#define SYS_timer_delete 236
#define SYS_timer_getoverrun 239
#define SYS___gettimeofday50 418
#define SYS___settimeofday50 419
#define SYS___adjtime50 421
#define SYS___setitimer50 425
#define SYS___getitimer50 426
#define SYS___clock_gettime50 427
#define SYS___clock_settime50 428
#define SYS___clock_getres50 429
#define SYS___nanosleep50 430
#define SYS___timer_settime50 446
#define SYS___timer_gettime50 447
#define SYS___ntp_gettime50 448
#define SYS_clock_nanosleep 477

// The one record works both ways: it brings the requested changes in and takes the resulting clock
// state back, hence no const.
struct sys_ntp_adjtime_args {
    syscallarg(struct timex*) tp;
};
// The new timer's id is stored through timerid; the delete, overrun, settime and gettime calls
// then take that id by value.
struct sys_timer_create_args {
    syscallarg(int) clock_id;
    syscallarg(struct sigevent*) evp;
    syscallarg(int*) timerid;
};
struct sys_timer_delete_args {
    syscallarg(int) timerid;
};
struct sys_timer_getoverrun_args {
    syscallarg(int) timerid;
};
struct sys___gettimeofday50_args {
    syscallarg(struct timeval*) tp;
    syscallarg(void*) tzp;
};
struct sys___settimeofday50_args {
    syscallarg(const struct timeval*) tv;
    syscallarg(const void*) tzp;
};
// delta is the correction to apply gradually; olddelta receives what was still outstanding from an
// earlier one.
struct sys___adjtime50_args {
    syscallarg(const struct timeval*) delta;
    syscallarg(struct timeval*) olddelta;
};
// The old setting goes to oitv, so a caller can swap timers and later restore the first.
struct sys___setitimer50_args {
    syscallarg(int) which;
    syscallarg(const struct itimerval*) itv;
    syscallarg(struct itimerval*) oitv;
};
struct sys___getitimer50_args {
    syscallarg(int) which;
    syscallarg(struct itimerval*) itv;
};
struct sys___clock_gettime50_args {
    syscallarg(int) clock_id;
    syscallarg(struct timespec*) tp;
};
struct sys___clock_settime50_args {
    syscallarg(int) clock_id;
    syscallarg(const struct timespec*) tp;
};
struct sys___clock_getres50_args {
    syscallarg(int) clock_id;
    syscallarg(struct timespec*) tp;
};
// rmtp receives the time left when a signal cuts the sleep short: a 5-second sleep interrupted
// after 2 seconds leaves about 3.
struct sys___nanosleep50_args {
    syscallarg(const struct timespec*) rqtp;
    syscallarg(struct timespec*) rmtp;
};
// flags decides whether the first expiry in value is relative to now or, with TIMER_ABSTIME, a
// time on the timer's clock.
struct sys___timer_settime50_args {
    syscallarg(int) timerid;
    syscallarg(int) flags;
    syscallarg(const struct itimerspec*) value;
    syscallarg(struct itimerspec*) ovalue;
};
struct sys___timer_gettime50_args {
    syscallarg(int) timerid;
    syscallarg(struct itimerspec*) value;
};
struct sys___ntp_gettime50_args {
    syscallarg(struct ntptimeval*) ntvp;
};
// With TIMER_ABSTIME in flags, rqtp is a point in time on clock_id and rmtp is not filled in,
// because the same request can simply be repeated after an interruption.
struct sys_clock_nanosleep_args {
    syscallarg(int) clock_id;
    syscallarg(int) flags;
    syscallarg(const struct timespec*) rqtp;
    syscallarg(struct timespec*) rmtp;
};

extern "C" {
// C linkage leaves parameter types out of the symbol, so the linker cannot catch a handler matched
// with the wrong record.
int sys_ntp_adjtime(struct lwp* l, const struct sys_ntp_adjtime_args* uap, register_t* retval);
int sys_timer_create(struct lwp* l, const struct sys_timer_create_args* uap, register_t* retval);
int sys_timer_delete(struct lwp* l, const struct sys_timer_delete_args* uap, register_t* retval);
int sys_timer_getoverrun(struct lwp* l, const struct sys_timer_getoverrun_args* uap, register_t* retval);
int sys___gettimeofday50(struct lwp* l, const struct sys___gettimeofday50_args* uap, register_t* retval);
int sys___settimeofday50(struct lwp* l, const struct sys___settimeofday50_args* uap, register_t* retval);
int sys___adjtime50(struct lwp* l, const struct sys___adjtime50_args* uap, register_t* retval);
int sys___setitimer50(struct lwp* l, const struct sys___setitimer50_args* uap, register_t* retval);
int sys___getitimer50(struct lwp* l, const struct sys___getitimer50_args* uap, register_t* retval);
int sys___clock_gettime50(struct lwp* l, const struct sys___clock_gettime50_args* uap, register_t* retval);
int sys___clock_settime50(struct lwp* l, const struct sys___clock_settime50_args* uap, register_t* retval);
int sys___clock_getres50(struct lwp* l, const struct sys___clock_getres50_args* uap, register_t* retval);
int sys___nanosleep50(struct lwp* l, const struct sys___nanosleep50_args* uap, register_t* retval);
int sys___timer_settime50(struct lwp* l, const struct sys___timer_settime50_args* uap, register_t* retval);
int sys___timer_gettime50(struct lwp* l, const struct sys___timer_gettime50_args* uap, register_t* retval);
int sys___ntp_gettime50(struct lwp* l, const struct sys___ntp_gettime50_args* uap, register_t* retval);
int sys_clock_nanosleep(struct lwp* l, const struct sys_clock_nanosleep_args* uap, register_t* retval);
}
