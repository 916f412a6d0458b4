// Per-process interval and POSIX timers, and the kernel back ends of the
// time system calls that other entry points reuse.
//
// Locks: timer_lock (a spin mutex at SPL_SCHED) guards every ptimer and
// every table; the order is proc_lock, then timer_lock.  Callouts of the
// real-time timers are stopped with timer_lock as the interlock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kern/kern_sig_standin.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/time.h"

struct lwp;
struct proc;

// Clock ids beyond CLOCK_REALTIME and CLOCK_MONOTONIC: timers only.
#define CLOCK_VIRTUAL 1
#define CLOCK_PROF 2

// Interval timer slots (setitimer's which).
#ifndef ITIMER_REAL
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif
#define ITIMER_MONOTONIC 3

#define TIMER_MIN 4  // the first POSIX timer id
#ifndef TIMER_MAX
#define TIMER_MAX 32
#endif

// sigev_notify.  A host test build may have seen the C library's names
// (<machine/timespec.h> renames its records); the kernel's replace them.
#undef SIGEV_NONE
#undef SIGEV_SIGNAL
#undef SIGEV_THREAD
#undef sigev_notify_function
#undef sigev_notify_attributes
#define SIGEV_NONE 0
#define SIGEV_SIGNAL 1
#define SIGEV_THREAD 2
#define SIGEV_SA 3

#ifndef SIGALRM
#define SIGALRM 14
#endif
#ifndef SIGVTALRM
#define SIGVTALRM 26
#endif
#ifndef SIGPROF
#define SIGPROF 27
#endif
#ifndef SI_TIMER
#define SI_TIMER (-2)
#endif

// The user's event record, 20 bytes on every machine: the function and
// attribute pointers are user addresses the kernel never follows.
struct sigevent {
    int32_t sigev_notify;
    int32_t sigev_signo;
    union sigval sigev_value;
    uint32_t sigev_notify_function;
    uint32_t sigev_notify_attributes;
};
static_assert(sizeof(struct sigevent) == 20, "sigevent is 20 bytes");

extern "C" {
extern kmutex_t timer_lock;
}

struct ptimer;

struct ptimer_link {
    struct ptimer* le_next;
    struct ptimer** le_prev;
};

struct ptimer {
    union {
        callout_t pt_ch;  // clocks 0 and 3
        struct {
            struct ptimer_link pt_list;  // the delta list
            int pt_active;               // on it
        } pt_nonreal;                    // clocks 1 and 2
    } pt_data;
    struct sigevent pt_ev;
    // Clocks 0 and 3: it_value is the absolute expiry (UTC, uptime);
    // clocks 1 and 2: the delta to the previous list entry.
    struct itimerspec pt_time GUARDED_BY(timer_lock);
    ksiginfo_t pt_info;
    int pt_overruns GUARDED_BY(timer_lock);   // expiries not delivered since the last signal
    int pt_poverruns GUARDED_BY(timer_lock);  // what timer_getoverrun reports
    int pt_type;       // clock id
    int pt_entry;      // slot
    int pt_queued GUARDED_BY(timer_lock);     // on timer_queue
    struct proc* pt_proc;
    struct {
        struct ptimer* tqe_next;
        struct ptimer** tqe_prev;
    } pt_chain;
};
#define pt_ch pt_data.pt_ch
#define pt_list pt_data.pt_nonreal.pt_list
#define pt_active pt_data.pt_nonreal.pt_active

struct ptimers {
    struct ptimer* pts_virtual GUARDED_BY(timer_lock);  // delta list heads
    struct ptimer* pts_prof GUARDED_BY(timer_lock);
    struct ptimer* pts_timers[TIMER_MAX] GUARDED_BY(timer_lock);
    int pts_fired GUARDED_BY(timer_lock);
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct ptimers) == 140, "a timer table is 140 bytes");
#endif

// timers_free's which.
#define TIMERS_ALL 0
#define TIMERS_POSIX 1

extern "C" {
extern void* timer_sih;
// UTC of boot, moved by every clock step.
extern struct timespec boottime;
// Bit 0: adjtime asked for a slew; bit 1: ntp_adjtime changed something.
// The system time is saved at shutdown when either is set.
extern volatile int time_adjusted;

void time_init(void);
void time_init2(void);

// Back ends (the process argument of the set calls is not used).
[[nodiscard]] int clock_getres1(int clock_id, struct timespec* ts);
[[nodiscard]] int settime(struct proc* p, struct timespec* ts);
[[nodiscard]] int clock_settime1(struct proc* p, int clock_id, const struct timespec* ts, bool check_kauth);
[[nodiscard]] int settimeofday1(const struct timeval* tv, bool from_user, const void* tzp, struct lwp* l,
                                bool check_kauth);
// EINVAL, nothing changed, for a delta whose microseconds total would not
// fit 64 bits or whose fraction is a second or more either way.
[[nodiscard]] int adjtime1(const struct timeval* delta, struct timeval* olddelta, struct proc* p);
[[nodiscard]] int nanosleep1(struct lwp* l, int clock_id, int flags, struct timespec* rqt, struct timespec* rmt);
// Whether setting ts (a step of delta) would bring the clock near its
// wrap, or delta is negative.
bool time_wraps(const struct timespec* ts, const struct timespec* delta);

using copyin_t = int (*)(const void* uaddr, void* kaddr, size_t len);
[[nodiscard]] int timer_create1(int* tid, int clock_id, const struct sigevent* evp, copyin_t fetch, struct lwp* l);
[[nodiscard]] int dotimer_settime(int timerid, struct itimerspec* value, struct itimerspec* ovalue, int flags,
                                  struct proc* p);
[[nodiscard]] int dotimer_gettime(int timerid, struct proc* p, struct itimerspec* its);
[[nodiscard]] int dogetitimer(struct proc* p, int which, struct itimerval* itv);
[[nodiscard]] int dosetitimer(struct proc* p, int which, struct itimerval* itv);

// From hardclock: charges a tick to the virtual (user) and profiling
// timers of l's process.
void timer_tick(struct lwp* l, bool user);
// which TIMERS_ALL at exit, TIMERS_POSIX at exec.
void timers_free(struct proc* p, int which);
// timer_lock held.
void timer_settime(struct ptimer* pt) REQUIRES(timer_lock);
void timer_gettime(struct ptimer* pt, struct itimerspec* its) REQUIRES(timer_lock);
// The callout handler of clock 0 and 3 timers, and the soft interrupt
// that sends the queued timers' signals.
void realtimerexpire(void* arg);
void timer_intr(void* arg);
}
