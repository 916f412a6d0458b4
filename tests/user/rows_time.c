// Rows of every call that waits against a time, given the extreme
// seconds: INT64_MIN, INT64_MAX, negative, and just past or just ahead of
// now.  A time long past must end the wait at once, never wrap into one
// far ahead; a time far ahead waits until a signal ends it (a 50 ms alarm
// bounds every row, so a wrong wait ends as EINTR instead of hanging).
// ROW rows are portable and compared with the native run; ROW_BOARD rows
// give the reason on each.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#define select_tv select
#define setitimer_v setitimer
#define getitimer_v getitimer
#define sigtimedwait_ts sigtimedwait
static long ppoll_ts(struct pollfd* p, unsigned n, const struct timespec* ts) { return ppoll(p, n, ts, NULL); }
static long clock_nanosleep_e(int id, int flags, const struct timespec* ts) {
    return rows_err(clock_nanosleep(id, flags, ts, NULL));
}
#else
#include "ipc_user.h"
#include "lwp_user.h"
#define ITIMER_REAL 0
#define TIMER_ABSTIME 1
#define EVFILT_TIMER 6u
#define EV_ADD 0x1u
#define EV_ONESHOT 0x10u
#define O_RDWR 0x2
#define O_NONBLOCK 0x4
#define O_CREAT 0x200
#define O_EXCL 0x800
struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};
struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};
int __nanosleep50(const struct timespec* rqt, struct timespec* rmt);
int clock_nanosleep(int id, int flags, const struct timespec* rqt, struct timespec* rmt);
int __select50(int nd, void* in, void* ou, void* ex, struct timeval* tv);
int __setitimer50(int which, const struct itimerval* itv, struct itimerval* oitv);
int __getitimer50(int which, struct itimerval* itv);
int timer_create(int clock_id, struct sigevent* ev, int* id);
int timer_delete(int id);
int __timer_settime50(int id, int flags, const struct itimerspec* v, struct itimerspec* ov);
int __timer_gettime50(int id, struct itimerspec* v);
int _ksem_timedwait(intptr_t id, const struct timespec* abstime);
int __mq_timedreceive50(int mqd, char* msg, size_t len, unsigned* prio, const struct timespec* ts);
int ___lwp_park60(int clock_id, int flags, struct timespec* ts, int32_t unpark, const void* hint,
                  const void* unparkhint);
int __adjtime50(const struct timeval* delta, struct timeval* olddelta);
int close(int fd);
#define nanosleep __nanosleep50
#define select_tv(nd, in, ou, ex, tv) __select50((nd), (in), (ou), (ex), (tv))
#define setitimer_v __setitimer50
#define getitimer_v __getitimer50
#define sigtimedwait_ts sigtimedwait
static long ppoll_ts(struct pollfd* p, unsigned n, const struct timespec* ts) { return __pollts50(p, n, ts, NULL); }
static long clock_nanosleep_e(int id, int flags, const struct timespec* ts) {
    return clock_nanosleep(id, flags, ts, NULL);
}
#define mq_timedsend __mq_timedsend50
#define mq_timedreceive __mq_timedreceive50
#endif

#define TMIN INT64_MIN
#define TMAX INT64_MAX

static volatile int alarms;
static void on_alarm(int sig) {
    (void)sig;
    alarms++;
}

// A one-shot alarm whose handler ends any wait with EINTR.
static void alarm_arm_us(int32_t us) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    struct itimerval v;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = us / 1000000;
    v.it_value.tv_usec = us % 1000000;
    alarms = 0;
    setitimer_v(ITIMER_REAL, &v, NULL);
}
static void alarm_arm(void) { alarm_arm_us(50000); }

// Disarms, keeping errno of the row's call; result unchanged.
static long alarm_done(long result) {
    const int saved = errno;
    struct itimerval v;
    memset(&v, 0, sizeof v);
    setitimer_v(ITIMER_REAL, &v, NULL);
    errno = saved;
    return result;
}

static struct timespec now_of(int id) {
    struct timespec t;
#ifdef ROWS_NATIVE
    clock_gettime(id, &t);
#else
    __clock_gettime50(id, &t);
#endif
    return t;
}

// ---- nanosleep and clock_nanosleep ----

static long nsleep(int64_t sec, long nsec) {
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    alarm_arm();
    return alarm_done(nanosleep(&t, NULL));
}
static long csleep(int id, int flags, int64_t sec, long nsec) {
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    alarm_arm();
    return alarm_done(clock_nanosleep_e(id, flags, &t));
}
static long r_nanosleep_max(void) { return nsleep(TMAX, 999999999); }
static long r_cns_rel_max(void) { return csleep(CLOCK_MONOTONIC, 0, TMAX, 0); }
static long r_cns_abs_max(void) { return csleep(CLOCK_REALTIME, TIMER_ABSTIME, TMAX, 999999999); }
// A deadline 2 ms ahead is slept to, not skipped.
static long r_cns_abs_just_ahead(void) {
    struct timespec t = now_of(CLOCK_MONOTONIC);
    t.tv_nsec += 2000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    // A second's alarm: a loaded host may wake the sleeper late.
    alarm_arm_us(1000000);
    long r = clock_nanosleep_e(CLOCK_MONOTONIC, TIMER_ABSTIME, &t);
    struct timespec end = now_of(CLOCK_MONOTONIC);
    r = alarm_done(r);
    if (r != 0) return r;
    return (end.tv_sec > t.tv_sec || (end.tv_sec == t.tv_sec && end.tv_nsec >= t.tv_nsec)) && alarms == 0;
}
#ifndef ROWS_NATIVE
static long r_nanosleep_min(void) { return nsleep(TMIN, 0); }
static long r_nanosleep_neg(void) { return nsleep(-1, 0); }
static long r_cns_rel_min(void) { return csleep(CLOCK_MONOTONIC, 0, TMIN, 0); }
static long r_cns_abs_min_rt(void) { return csleep(CLOCK_REALTIME, TIMER_ABSTIME, TMIN, 0); }
static long r_cns_abs_min_mono(void) { return csleep(CLOCK_MONOTONIC, TIMER_ABSTIME, TMIN, 999999999); }
static long r_cns_abs_neg(void) { return csleep(CLOCK_REALTIME, TIMER_ABSTIME, -1, 0); }
static long r_cns_abs_just_past(void) {
    struct timespec t = now_of(CLOCK_MONOTONIC);
    alarm_arm();
    return alarm_done(clock_nanosleep_e(CLOCK_MONOTONIC, TIMER_ABSTIME, &t)) * 10 + alarms;
}
static long r_cns_abs_min_bad_fraction(void) { return csleep(CLOCK_REALTIME, TIMER_ABSTIME, TMIN, 1000000000); }
#endif

// ---- interval and POSIX timers ----

static long itimer_set(int64_t sec, int32_t usec) {
    struct itimerval v, got;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = sec;
    v.it_value.tv_usec = usec;
    if (setitimer_v(ITIMER_REAL, &v, NULL) != 0) return -1;
    getitimer_v(ITIMER_REAL, &got);
    alarm_done(0);
    // Far ahead: more than 30 years left.
    return got.it_value.tv_sec > 1000000000;
}
static long r_setitimer_max(void) { return itimer_set(TMAX, 999999); }
static long r_setitimer_min(void) { return itimer_set(TMIN, 0); }
static long r_setitimer_neg(void) { return itimer_set(-1, 0); }

// The longest interval: the first expiry comes on time, the next stays far
// ahead rather than wrapping to one already due.
static long r_setitimer_max_interval(void) {
    struct itimerval v, got;
    memset(&v, 0, sizeof v);
    v.it_value.tv_usec = 10000;
    v.it_interval.tv_sec = TMAX;
    v.it_interval.tv_usec = 999999;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    alarms = 0;
    if (setitimer_v(ITIMER_REAL, &v, NULL) != 0) return -1;
    struct timespec t = {.tv_sec = 0, .tv_nsec = 100000000};
    while (nanosleep(&t, &t) != 0) {
    }
    getitimer_v(ITIMER_REAL, &got);
    alarm_done(0);
    return alarms * 10 + (got.it_value.tv_sec > 1000000000);
}

#ifndef ROWS_NATIVE
static long ptimer_set(int flags, int64_t sec, long nsec) {
    int id;
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_REALTIME, &ev, &id) != 0) return -2;
    struct itimerspec v, got;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = sec;
    v.it_value.tv_nsec = nsec;
    long r = __timer_settime50(id, flags, &v, NULL);
    if (r == 0) {
        __timer_gettime50(id, &got);
        r = got.it_value.tv_sec > 1000000000;
    }
    const int saved = errno;
    timer_delete(id);
    errno = saved;
    return r;
}
static long r_timer_rel_max(void) { return ptimer_set(0, TMAX, 999999999); }
static long r_timer_abs_max(void) { return ptimer_set(TIMER_ABSTIME, TMAX, 999999999); }
static long r_timer_abs_min(void) { return ptimer_set(TIMER_ABSTIME, TMIN, 0); }
static long r_timer_rel_min(void) { return ptimer_set(0, TMIN, 0); }
#endif

// ---- select, pollts, sigtimedwait ----

static long sel(int64_t sec, int32_t usec) {
    struct timeval tv;
    memset(&tv, 0, sizeof tv);
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    alarm_arm();
    return alarm_done(select_tv(0, NULL, NULL, NULL, &tv));
}
static long r_select_max(void) { return sel(TMAX, 999999); }
static long r_select_min(void) { return sel(TMIN, 0); }
static long r_select_neg(void) { return sel(-1, 999999); }

static long pts(int64_t sec, long nsec) {
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    struct pollfd p = {-1, POLLIN, 0};
    alarm_arm();
    return alarm_done(ppoll_ts(&p, 1, &t));
}
static long r_pollts_max(void) { return pts(TMAX, 999999999); }
static long r_pollts_min(void) { return pts(TMIN, 0); }

static long stw(int64_t sec, long nsec) {
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    alarm_arm();
    return alarm_done(sigtimedwait_ts(&set, NULL, &t));
}
#ifndef ROWS_NATIVE
static long r_sigtimedwait_max(void) { return stw(TMAX, 999999999); }
#endif
static long r_sigtimedwait_min(void) { return stw(TMIN, 0); }

// ---- event queues, semaphores, message queues, parking ----

#ifndef ROWS_NATIVE
static long kev_wait(int64_t sec, long nsec) {
    int kq = kqueue();
    struct kevent ev;
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    alarm_arm();
    long r = alarm_done(__kevent50(kq, NULL, 0, &ev, 1, &t));
    const int saved = errno;
    close(kq);
    errno = saved;
    return r;
}
static long r_kevent_max(void) { return kev_wait(TMAX, 999999999); }
static long r_kevent_min(void) { return kev_wait(TMIN, 0); }
static long r_kevent_neg(void) { return kev_wait(-1, 0); }

// A timer event of the given period in ms, then a wait of at most 20 ms.
static long kev_timer(int64_t data) {
    int kq = kqueue();
    struct kevent ch, ev;
    memset(&ch, 0, sizeof ch);
    ch.ident = 1;
    ch.filter = EVFILT_TIMER;
    ch.flags = EV_ADD | EV_ONESHOT;
    ch.data = data;
    struct timespec t = {.tv_sec = 0, .tv_nsec = 20000000};
    long r = __kevent50(kq, &ch, 1, NULL, 0, NULL);
    if (r == 0) r = __kevent50(kq, NULL, 0, &ev, 1, &t);
    const int saved = errno;
    close(kq);
    errno = saved;
    return r;
}
static long r_kevent_timer_longest(void) { return kev_timer(0x7fffffff); }
static long r_kevent_timer_max(void) { return kev_timer(TMAX); }
static long r_kevent_timer_min(void) { return kev_timer(TMIN); }

static long ksem_wait_until(int64_t sec, long nsec) {
    intptr_t id;
    if (_ksem_init(0, &id) != 0) return -2;
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    alarm_arm();
    long r = alarm_done(_ksem_timedwait(id, &t));
    const int saved = errno;
    _ksem_destroy(id);
    errno = saved;
    return r;
}
static long r_ksem_abs_min(void) { return ksem_wait_until(TMIN, 0); }
static long r_ksem_abs_neg(void) { return ksem_wait_until(-1, 0); }
static long r_ksem_abs_max(void) { return ksem_wait_until(TMAX, 999999999); }

// A queue of one message; full is true to fill it first.
static long mq_wait_until(int full, int64_t sec, long nsec) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 8;
    mq_unlink("/rtime");
    int q = mq_open("/rtime", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
    // A table without the queues: its answer is the row's.
    if (q < 0) return errno == ENOSYS ? -1 : -2;
    if (full && mq_send(q, "x", 1, 0) != 0) return -3;
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    char buf[8];
    alarm_arm();
    long r = full ? mq_timedsend(q, "y", 1, 0, &t) : mq_timedreceive(q, buf, sizeof buf, NULL, &t);
    r = alarm_done(r);
    const int saved = errno;
    mq_close(q);
    mq_unlink("/rtime");
    errno = saved;
    return r;
}
static long r_mq_send_min(void) { return mq_wait_until(1, TMIN, 0); }
static long r_mq_send_max(void) { return mq_wait_until(1, TMAX, 999999999); }
static long r_mq_receive_min(void) { return mq_wait_until(0, TMIN, 999999999); }
static long r_mq_receive_max(void) { return mq_wait_until(0, TMAX, 0); }

static long park(int flags, int64_t sec, long nsec) {
    struct timespec t = {.tv_sec = sec, .tv_nsec = nsec};
    alarm_arm();
    return alarm_done(___lwp_park60(CLOCK_MONOTONIC, flags, &t, 0, NULL, NULL));
}
static long r_park_abs_min(void) { return park(TIMER_ABSTIME, TMIN, 0); }
static long r_park_rel_min(void) { return park(0, TMIN, 0); }
static long r_park_abs_max(void) { return park(TIMER_ABSTIME, TMAX, 999999999); }
static long r_park_rel_max(void) { return park(0, TMAX, 0); }

// ---- adjtime ----

static long adj(int64_t sec, int32_t usec) {
    struct timeval d;
    memset(&d, 0, sizeof d);
    d.tv_sec = sec;
    d.tv_usec = usec;
    return __adjtime50(&d, NULL);
}
static long r_adjtime_user(void) { return adj(0, 0); }
// A slew the call took is taken back at once.
static long adj_back(int64_t sec, int32_t usec) {
    const long r = adj(sec, usec);
    if (r == 0) adj(0, 0);
    return r;
}
static long r_adjtime_usec_million(void) { return adj_back(0, 1000000); }
static long r_adjtime_usec_min(void) { return adj_back(0, INT32_MIN); }
static long r_adjtime_usec_max_at_largest(void) { return adj(INT64_MAX / 1000000 - 1, INT32_MAX); }
static long r_adjtime_sec_max(void) { return adj(TMAX, 0); }
static long r_adjtime_sec_min(void) { return adj(TMIN, 0); }
// A valid slew both ways, then none left outstanding.
static long r_adjtime_valid(void) {
    struct timeval old;
    if (adj(-1, -500000) != 0) return -1;
    if (__adjtime50(NULL, &old) != 0) return -1;
    if (adj(0, 0) != 0) return -1;
    return old.tv_sec * 1000000 + old.tv_usec;
}

// ---- the clock past 2038 ----

int __clock_settime50(int clock_id, const struct timespec* tp);
int __gettimeofday50(struct timeval* tp, void* tzp);
int compat_50_clock_gettime(int clock_id, void* tp);
// The real-time clock set to 2^31 + 5 s, read by both calls, then put
// back.  The older convention's clock_gettime gives the seconds' low word
// sign-extended; gettimeofday keeps all 64 bits in both; the 5.0 record
// has only the low word.  The digest: 1 gettimeofday past 2038,
// 2 clock_gettime past 2038, 4 clock_gettime the low word sign-extended,
// 8 the 5.0 clock_gettime the low word.
#define PAST_2038 0x80000005LL
static long r_clock_past_2038(void) {
    const struct timespec was = now_of(CLOCK_REALTIME);
    const struct timespec far = {.tv_sec = PAST_2038};
    if (__clock_settime50(CLOCK_REALTIME, &far) != 0) return -1;
    const struct timespec got = now_of(CLOCK_REALTIME);
    struct timeval tv;
    memset(&tv, 0, sizeof tv);
    const int tv_r = __gettimeofday50(&tv, NULL);
    struct {
        int32_t sec, nsec;
    } t50 = {0, -1};
    const int t50_r = compat_50_clock_gettime(CLOCK_REALTIME, &t50);
    __clock_settime50(CLOCK_REALTIME, &was);
    if (tv_r != 0 || t50_r != 0) return -2;
    const long r = (tv.tv_sec >= PAST_2038 && tv.tv_sec < PAST_2038 + 10) +
                   2 * (got.tv_sec >= PAST_2038 && got.tv_sec < PAST_2038 + 10) +
                   4 * (got.tv_sec < 0 && got.tv_sec >= (int64_t)(int32_t)(uint32_t)PAST_2038 &&
                        got.tv_sec < (int64_t)(int32_t)(uint32_t)PAST_2038 + 10) +
                   8 * (t50.sec >= (int32_t)(uint32_t)PAST_2038 && t50.sec < (int32_t)(uint32_t)PAST_2038 + 10 &&
                        t50.nsec >= 0 && t50.nsec < 1000000000);
    return r;
}
#endif

static const struct row rows[] = {
    ROW("nanosleep of INT64_MAX s waits until the alarm", r_nanosleep_max, -1, EINTR),
    ROW("clock_nanosleep of INT64_MAX s relative waits until the alarm", r_cns_rel_max, -1, EINTR),
    ROW("clock_nanosleep to INT64_MAX s absolute waits until the alarm", r_cns_abs_max, -1, EINTR),
    ROW("clock_nanosleep to 2 ms ahead sleeps to it", r_cns_abs_just_ahead, 1, 0),
    ROW("setitimer of INT64_MAX s is far ahead", r_setitimer_max, 1, 0),
    ROW("setitimer of INT64_MIN s", r_setitimer_min, -1, EINVAL),
    ROW("setitimer of -1 s", r_setitimer_neg, -1, EINVAL),
    ROW("setitimer with an INT64_MAX s interval fires once and stays far ahead", r_setitimer_max_interval, 11, 0),
    ROW("select of INT64_MAX s waits until the alarm", r_select_max, -1, EINTR),
    ROW("select of INT64_MIN s", r_select_min, -1, EINVAL),
    ROW("select of -1 s", r_select_neg, -1, EINVAL),
    ROW("pollts of INT64_MAX s waits until the alarm", r_pollts_max, -1, EINTR),
    ROW("pollts of INT64_MIN s", r_pollts_min, -1, EINVAL),
    ROW("sigtimedwait of INT64_MIN s", r_sigtimedwait_min, -1, EINVAL),
    // Board only: a relative sleep of negative time returns at once (the
    // host refuses it with EINVAL), as does an absolute one in the past.
    ROW_BOARD("nanosleep of INT64_MIN s returns at once", r_nanosleep_min, 0, 0),
    // Board only: a handled signal ends the wait with ECANCELED here (the
    // host gives EINTR).
    ROW_BOARD("sigtimedwait of INT64_MAX s waits until the alarm", r_sigtimedwait_max, -1, ECANCELED),
    ROW_BOARD("nanosleep of -1 s returns at once", r_nanosleep_neg, 0, 0),
    ROW_BOARD("clock_nanosleep of INT64_MIN s relative returns at once", r_cns_rel_min, 0, 0),
    ROW_BOARD("clock_nanosleep to INT64_MIN s real time returns at once", r_cns_abs_min_rt, 0, 0),
    ROW_BOARD("clock_nanosleep to INT64_MIN s uptime returns at once", r_cns_abs_min_mono, 0, 0),
    ROW_BOARD("clock_nanosleep to -1 s returns at once", r_cns_abs_neg, 0, 0),
    ROW_BOARD("clock_nanosleep to now returns at once", r_cns_abs_just_past, 0, 0),
    ROW_BOARD("clock_nanosleep to INT64_MIN s with a bad fraction", r_cns_abs_min_bad_fraction, -1, EINVAL),
    // Board only: POSIX timers (the host's has them, but reports a
    // negative value as EINVAL; here it is ETIMEDOUT).
    // The older convention's timer query gives the seconds' low word
    // sign-extended: INT64_MAX s reads back as -1.
    ROW_ABI("timer_settime of INT64_MAX s relative is far ahead", r_timer_rel_max, 1, 0, 0),
    ROW_ABI("timer_settime to INT64_MAX s absolute is far ahead", r_timer_abs_max, 1, 0, 0),
    ROW_BOARD("timer_settime to INT64_MIN s absolute", r_timer_abs_min, -1, ETIMEDOUT),
    ROW_BOARD("timer_settime of INT64_MIN s relative", r_timer_rel_min, -1, ETIMEDOUT),
    // Board only: kevent, the counting semaphores, the message queues'
    // ETIMEDOUT for a deadline past, and parking are this system's own.
    ROW_BOARD("kevent of INT64_MAX s waits until the alarm", r_kevent_max, -1, EINTR),
    ROW_BOARD("kevent of INT64_MIN s", r_kevent_min, -1, EINVAL),
    ROW_BOARD("kevent of -1 s", r_kevent_neg, -1, EINVAL),
    ROW_BOARD("kevent timer of 2^31-1 ms is armed and not due", r_kevent_timer_longest, 0, 0),
    ROW_BOARD("kevent timer of INT64_MAX ms (low word -1)", r_kevent_timer_max, -1, EINVAL),
    ROW_BOARD("kevent timer of INT64_MIN ms (low word 0)", r_kevent_timer_min, -1, EINVAL),
    // The older convention's semaphore wait refuses negative seconds.
    ROW_ABI_BOARD("semaphore wait to INT64_MIN s", r_ksem_abs_min, -1, ETIMEDOUT, -1, EINVAL),
    ROW_ABI_BOARD("semaphore wait to -1 s", r_ksem_abs_neg, -1, ETIMEDOUT, -1, EINVAL),
    ROW_BOARD("semaphore wait to INT64_MAX s waits until the alarm", r_ksem_abs_max, -1, EINTR),
    // The older convention's table has no message queues.
    ROW_ABI_BOARD("mq_timedsend to INT64_MIN s on a full queue", r_mq_send_min, -1, ETIMEDOUT, -1, ENOSYS),
    ROW_ABI_BOARD("mq_timedsend to INT64_MAX s waits until the alarm", r_mq_send_max, -1, EINTR, -1, ENOSYS),
    ROW_ABI_BOARD("mq_timedreceive to INT64_MIN s on an empty queue", r_mq_receive_min, -1, ETIMEDOUT, -1, ENOSYS),
    ROW_ABI_BOARD("mq_timedreceive to INT64_MAX s waits until the alarm", r_mq_receive_max, -1, EINTR, -1, ENOSYS),
    ROW_BOARD("park to INT64_MIN s", r_park_abs_min, -1, ETIMEDOUT),
    ROW_BOARD("park for INT64_MIN s", r_park_rel_min, -1, ETIMEDOUT),
    ROW_BOARD("park to INT64_MAX s waits until the alarm", r_park_abs_max, -1, EINTR),
    ROW_BOARD("park for INT64_MAX s waits until the alarm", r_park_rel_max, -1, EINTR),
    ROW_BOARD("adjtime needs privilege", r_adjtime_user, -1, EPERM),
    // The older convention's adjtime takes any fraction into the total
    // (seconds × 10^6 + microseconds); only an overflowing one is refused.
    ROW_ABI_PRIV_E("adjtime of a million microseconds", r_adjtime_usec_million, -1, EINVAL, 0, 0),
    ROW_ABI_PRIV_E("adjtime of INT32_MIN microseconds", r_adjtime_usec_min, -1, EINVAL, 0, 0),
    ROW_PRIV("adjtime of the largest seconds and INT32_MAX microseconds", r_adjtime_usec_max_at_largest, -1,
             EINVAL),
    ROW_PRIV("adjtime of INT64_MAX s", r_adjtime_sec_max, -1, EINVAL),
    ROW_PRIV("adjtime of INT64_MIN s", r_adjtime_sec_min, -1, EINVAL),
    ROW_PRIV("adjtime of -1.5 s reads back and is taken back", r_adjtime_valid, -1500000, 0),
    ROW_ABI_PRIV_E("the clock past 2038 read three ways", r_clock_past_2038, 11, 0, 13, 0),
};

ROWS_MAIN(rows)
