// Rows of the old numbers of releases 4.0 to 6.0: 32-bit seconds in every
// time value, time spec, interval and usage record, the 3.0 status layout,
// the 5.0 System V IPC records, the 4.0 mount, and the old parks.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each area keeps its functions and its rows in sections of its own.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a zeroed context: read whole (80 bytes), and refused, for its
// status word names no user mode.
static long r_sigreturn13_zero(void) {
    static uint32_t context[20];
    memset(context, 0, sizeof context);
    return compat_13_sigreturn(context);
}

// ---- fs
#include "old_fs_rows.h"

// 387, 389 and 388 beside the current status calls: the whole inode number.
static long r_stat30(void) {
    if (old_make_file("s30") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_50___stat30("s30", o) != 0) return -1;
    if (__stat50("s30", &st) != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}
static long r_lstat30(void) {
    if (old_make_file("s30") != 0) return -2;
    (void)unlink("l30");
    if (symlink("s30", "l30") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_50___lstat30("l30", o) != 0) return -1;
    if (__lstat50("l30", &st) != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}
static long r_fstat30(void) {
    if (old_make_file("s30") != 0) return -2;
    const int fd = open("s30", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    const int r = compat_50___fstat30(fd, o);
    const int c = __fstat50(fd, &st);
    close(fd);
    if (r != 0) return -1;
    if (c != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}
static long r_fstat30_badfd(void) {
    static unsigned char o[104];
    return compat_50___fstat30(99, o);
}
// 398 with the handle's size.
static long r_fhstat40(void) {
    if (old_make_file("h50") != 0) return -2;
    static unsigned char fh[64], o[104];
    static struct user_stat st;
    size_t size = sizeof fh;
    if (__getfh30("h50", fh, &size) != 0) return -3;
    if (compat_50___fhstat40(fh, size, o) != 0) return -1;
    if (__stat50("h50", &st) != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}

// 138, 276 and 206: the pairs widened (a negative second stays negative);
// 276 sets the link's times, not its target's.
static const int32_t old_times[4] = {-5, 250000, 0x7fffffff, 999999};
static long old_times_seen(const char* path, int follow) {
    static struct user_stat st;
    if ((follow ? __stat50(path, &st) : __lstat50(path, &st)) != 0) return -3;
    if (st.st_times[0].tv_sec != -5 || st.st_times[0].tv_nsec != 250000000) return -6;
    if (st.st_times[1].tv_sec != 0x7fffffff || st.st_times[1].tv_nsec != 999999000) return -7;
    return 0;
}
static long r_utimes50(void) {
    if (old_make_file("t50") != 0) return -2;
    if (compat_50_utimes("t50", old_times) != 0) return -1;
    return old_times_seen("t50", 1);
}
static long r_lutimes50(void) {
    if (old_make_file("t50") != 0) return -2;
    (void)unlink("tl50");
    if (symlink("t50", "tl50") != 0) return -2;
    static struct user_stat before, after;
    if (__stat50("t50", &before) != 0) return -3;
    if (compat_50_lutimes("tl50", old_times) != 0) return -1;
    if (__stat50("t50", &after) != 0) return -3;
    if (after.st_times[1].tv_sec != before.st_times[1].tv_sec) return -8;
    return old_times_seen("tl50", 0);
}
static long r_futimes50(void) {
    if (old_make_file("t50") != 0) return -2;
    const int fd = open("t50", O_RDWR);
    if (fd < 0) return -2;
    const int r = compat_50_futimes(fd, old_times);
    close(fd);
    if (r != 0) return -1;
    return old_times_seen("t50", 1);
}
// Microseconds of a million or more are refused as the current call does.
static long r_utimes50_bad_usec(void) {
    static const int32_t bad[4] = {1, 1000000, 1, 0};
    if (old_make_file("t50") != 0) return -2;
    return compat_50_utimes("t50", bad);
}

// 14: the 32-bit device number, as __stat50 reports it.
static long r_mknod50(void) {
    (void)unlink("n50");
    if (compat_50_mknod("n50", S_IFCHR | 0600, 0x00020003u) != 0) return -1;
    static struct user_stat st;
    if (__stat50("n50", &st) != 0) return -3;
    return st.st_rdev == 0x00020003u && (st.st_mode & S_IFMT) == S_IFCHR ? 0 : -4;
}

// 21: a tmpfs mounted with its argument record's own size.
struct old_tmpfs_args {
    int ta_version;
    uint32_t ta_nodes_max;
    uint64_t ta_size_max;
    uint32_t ta_root_uid, ta_root_gid, ta_root_mode;
    uint32_t ta_pad;
};
static long r_mount40(void) {
    static struct old_tmpfs_args a = {1, 0, 1 << 20, 0, 0, 0755, 0};
    static struct user_statvfs sv;
    (void)mkdir("m40", 0755);
    if (compat_40_mount("tmpfs", "m40", 0, &a) != 0) return -1;
    const int r = statvfs1("m40", &sv, ST_WAIT);
    if (unmount("m40", 0) != 0) return -5;
    if (r != 0) return -3;
    return old_streq(sv.f_fstypename, "tmpfs") ? 0 : -4;
}

// 148 on the scratch directory's file system.  Without quotas there, the
// old sync answers as the current statistics request does.  On the fast
// file system: version-1 quotas switched on with the file at its top, a
// set for user 1001 read back by get, then switched off (the file written)
// for the host's reader of the disk.
struct old_qargs {
    int op;
    int arg[5];
};
int __quotactl(const char* path, struct old_qargs* args);
static long r_quotactl50(void) {
    static struct user_statvfs sv;
    if (statvfs1(".", &sv, ST_WAIT) != 0) return -2;
    if (!old_streq(sv.f_fstypename, "ffs")) {
        static unsigned char qs[44];
        const int r = compat_50_quotactl(".", 0x0600, 0, NULL);
        const int re = errno;
        struct old_qargs a = {0, {(int)qs, 0, 0, 0, 0}};
        const int c = __quotactl(".", &a);
        return r == c && (r == 0 || re == errno) ? 0 : -9;
    }
    static char path[1024];
    memcpy(path, sv.f_mntonname, strlen(sv.f_mntonname));
    memcpy(path + strlen(sv.f_mntonname), "/quota.user", 12);
    if (compat_50_quotactl(".", 0x0100, 0, path) != 0) return -1;
    static const uint32_t set[8] = {201, 101, 0, 31, 21, 0, 0, 0};
    static uint32_t got[8];
    if (compat_50_quotactl(".", 0x0400, 1001, (void*)set) != 0) return -3;
    if (compat_50_quotactl(".", 0x0300, 1001, got) != 0) return -4;
    if (compat_50_quotactl(".", 0x0600, 0, NULL) != 0) return -5;
    printf("oldquota user 1001 %u %u %u %u %u %u %u %u\n", (unsigned)got[0], (unsigned)got[1], (unsigned)got[2],
           (unsigned)got[3], (unsigned)got[4], (unsigned)got[5], (unsigned)got[6], (unsigned)got[7]);
    if (compat_50_quotactl(".", 0x0200, 0, NULL) != 0) return -6;
    for (int i = 0; i < 6; i++)
        if (i != 2 && i != 5 && got[i] != set[i]) return -7;
    return 0;
}

// 148: an operation outside the old set; a file system without quotas.
static long r_quotactl50_unknown(void) {
    if (old_make_file("q50") != 0) return -2;
    return compat_50_quotactl("q50", 0x0700, 0, NULL);
}
static long r_quotactl50_missing(void) {
    static uint32_t rec[8];
    return compat_50_quotactl("no-such-file", 0x0300, 0, rec);
}

// ---- time

#include "ipc_user.h"

// The old records: 32-bit seconds.  Each sits before a guard word pair,
// so a handler that moved the current 16-byte record would show.
struct t_tv50 {
    int32_t sec, usec;
};
struct t_ts50 {
    int32_t sec, nsec;
};
struct t_ts50g {
    struct t_ts50 ts;
    int32_t guard[2];
};
struct t_itv50 {
    struct t_tv50 interval, value;
};
struct t_its50 {
    struct t_ts50 interval, value;
};
struct t_ru50 {
    struct t_tv50 utime, stime;
    int32_t counters[14];
};
struct t_ntv50 {
    struct t_ts50 time;
    int32_t maxerror, esterror, tai, state;
};
_Static_assert(sizeof(struct t_ru50) == 72, "old usage is 72 bytes");
_Static_assert(sizeof(struct t_ntv50) == 24, "old NTP time is 24 bytes");
// The current ones (native layouts, 16-byte times; the older ARM
// convention's times are 12 bytes, its usage record 80).
#if defined(__arm__) && !defined(__ARM_EABI__)
struct t_cur_ts {
    int64_t tv_sec;
    int32_t tv_nsec;
};
#define T_NTV_SIZE 28
// Words of the usage record: seconds (two), fraction, twice; the counters.
enum { T_RU_UTIME = 0, T_RU_UUSEC = 2, T_RU_STIME = 3, T_RU_SUSEC = 5, T_RU_COUNTERS = 6 };
#else
#define t_cur_ts timespec
#define T_NTV_SIZE 32
enum { T_RU_UTIME = 0, T_RU_UUSEC = 2, T_RU_STIME = 4, T_RU_SUSEC = 6, T_RU_COUNTERS = 8 };
#endif
struct t_itv {
    struct timeval interval, value;
};
struct t_its {
    struct t_cur_ts interval, value;
};
struct t_ntv {
    struct t_cur_ts time;
    int32_t maxerror, esterror, tai, state;
};
_Static_assert(sizeof(struct t_ntv) == T_NTV_SIZE, "NTP time is 32 bytes (28 in the older convention)");

enum { T_GUARD = 0x5A5A5A5A, T_RUSAGE_CHILDREN = -1, T_O_RDWR = 0x2, T_O_CREAT = 0x200, T_O_EXCL = 0x800 };
#define T_ITIMER_REAL 0
#define T_TIMER_ABSTIME 1

static int32_t t_narrow(int64_t sec) { return (int32_t)(uint32_t)(uint64_t)sec; }
static int64_t t_ns(const struct timespec* t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }
static int64_t t_mono_ns(void) {
    struct timespec t;
    __clock_gettime50(CLOCK_MONOTONIC, &t);
    return t_ns(&t);
}
static struct timespec t_realtime(void) {
    struct timespec t;
    __clock_gettime50(CLOCK_REALTIME, &t);
    return t;
}
static void t_guard(struct t_ts50g* g, int32_t sec, int32_t nsec) {
    g->ts.sec = sec;
    g->ts.nsec = nsec;
    g->guard[0] = g->guard[1] = T_GUARD;
}
static int t_guarded(const struct t_ts50g* g) { return g->guard[0] == T_GUARD && g->guard[1] == T_GUARD; }
// An old absolute real-time deadline ms milliseconds ahead.
static void t_deadline(struct t_ts50g* g, int ms) {
    struct timespec t = t_realtime();
    t.tv_nsec += (int32_t)ms * 1000000;
    while (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    t_guard(g, t_narrow(t.tv_sec), t.tv_nsec);
}
// Whether ns elapsed since start lies in [lo_ms, hi_ms).
static int t_took(int64_t start, int lo_ms, int hi_ms) {
    const int64_t d = t_mono_ns() - start;
    return d >= lo_ms * 1000000LL && d < hi_ms * 1000000LL;
}
static long t_keep_errno(long r, int saved) {
    errno = saved;
    return r;
}

// A one-shot alarm whose handler ends a wait with EINTR; disarmed with
// errno kept.
static volatile int t_alarms;
static void t_on_alarm(int sig) {
    (void)sig;
    t_alarms++;
}
static void t_alarm(int32_t us) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = t_on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    struct t_itv v;
    memset(&v, 0, sizeof v);
    v.value.tv_sec = us / 1000000;
    v.value.tv_usec = us % 1000000;
    t_alarms = 0;
    syscall(SYS___setitimer50, T_ITIMER_REAL, &v, NULL);
}
static long t_alarm_done(long r) {
    const int saved = errno;
    struct t_itv v;
    memset(&v, 0, sizeof v);
    syscall(SYS___setitimer50, T_ITIMER_REAL, &v, NULL);
    return t_keep_errno(r, saved);
}

// gettimeofday: the current seconds narrowed, the fraction in range, and
// the zone 8 zero bytes; nothing written past either record.
static long r_old_gettimeofday(void) {
    for (int tries = 0; tries < 5; tries++) {
        struct timeval c1, c2;
        struct {
            struct t_tv50 tv;
            int32_t guard[2];
        } o;
        uint8_t tz[12];
        memset(&o, 0x5A, sizeof o);
        memset(tz, 0x5A, sizeof tz);
        if (syscall(SYS___gettimeofday50, &c1, NULL) != 0) return -100;
        if (compat_50_gettimeofday(&o.tv, tz) != 0) return -101;
        if (syscall(SYS___gettimeofday50, &c2, NULL) != 0) return -102;
        if (c1.tv_sec != c2.tv_sec) continue;
        for (int i = 0; i < 12; i++)
            if (tz[i] != (i < 8 ? 0 : 0x5A)) return 1000 + i;
        if (o.guard[0] != T_GUARD || o.guard[1] != T_GUARD) return 1020;
        if (o.tv.usec < c1.tv_usec || o.tv.usec > c2.tv_usec) return 1021;
        return old_rows_agree(old_digest(OLD_DIGEST_INIT, (uint32_t)o.tv.sec),
                              old_digest(OLD_DIGEST_INIT, (uint32_t)t_narrow(c1.tv_sec)));
    }
    return 1030;
}

// After 2038 the old seconds wrap: the clock set one day past 2^31, the
// old value holds the low word (negative), and the clock is put back.
static long r_old_gettimeofday_after_2038(void) {
    struct timeval saved, step, back;
    if (syscall(SYS___gettimeofday50, &saved, NULL) != 0) return -100;
    const int64_t t0 = t_mono_ns();
    memset(&step, 0, sizeof step);
    step.tv_sec = 0x80000000LL + 86400;
    if (syscall(SYS___settimeofday50, &step, NULL) != 0) return -101;
    struct t_tv50 o;
    struct timeval c;
    const int r1 = compat_50_gettimeofday(&o, NULL);
    const int r2 = syscall(SYS___gettimeofday50, &c, NULL);
    const int64_t d = t_mono_ns() - t0;
    memset(&back, 0, sizeof back);
    back.tv_sec = saved.tv_sec + (saved.tv_usec + d / 1000) / 1000000;
    back.tv_usec = (int32_t)((saved.tv_usec + d / 1000) % 1000000);
    if (syscall(SYS___settimeofday50, &back, NULL) != 0) return -102;
    if (r1 != 0 || r2 != 0) return -103;
    if (o.sec >= 0) return 1000;
    return old_rows_agree(old_digest(OLD_DIGEST_INIT, (uint32_t)o.sec),
                          old_digest(OLD_DIGEST_INIT, (uint32_t)t_narrow(c.tv_sec)));
}

// settimeofday: refused without privilege before anything is set.
static long r_old_settimeofday_user(void) {
    struct t_tv50 o = {t_narrow(t_realtime().tv_sec), 0};
    return compat_50_settimeofday(&o, NULL);
}
// With privilege: the clock set by the old record reads back through the
// current call.
static long r_old_settimeofday_priv(void) {
    struct timespec now = t_realtime();
    struct t_tv50 o = {t_narrow(now.tv_sec + 1), 250000};
    if (compat_50_settimeofday(&o, NULL) != 0) return -1;
    struct timeval c;
    syscall(SYS___gettimeofday50, &c, NULL);
    return c.tv_sec - (now.tv_sec + 1);
}
static long r_old_settimeofday_bad_fraction(void) {
    struct t_tv50 o = {t_narrow(t_realtime().tv_sec), 1000000};
    return compat_50_settimeofday(&o, NULL);
}

// adjtime: privileged; the outstanding slew read back both ways.
static long r_old_adjtime_user(void) {
    struct t_tv50 d = {0, 0};
    return compat_50_adjtime(&d, NULL);
}
static long r_old_adjtime_priv(void) {
    struct t_tv50 d = {0, -250000}, old;
    if (compat_50_adjtime(&d, NULL) != 0) return -1;
    struct timeval cur;
    memset(&cur, 0, sizeof cur);
    if (syscall(SYS___adjtime50, NULL, &cur) != 0) return -2;
    memset(&old, 0x5A, sizeof old);
    struct t_tv50 zero = {0, 0};
    if (compat_50_adjtime(&zero, &old) != 0) return -3;
    // The slew runs meanwhile: both readings are in [-250000, 0) us.
    const int64_t o_us = old.sec * 1000000LL + old.usec, c_us = cur.tv_sec * 1000000LL + cur.tv_usec;
    if (o_us >= 0 || o_us < -250000) return 1000;
    if (c_us >= 0 || c_us < -250000) return 1001;
    if (o_us < c_us) return 1002;  // read later: no further from zero
    return 0;
}

// clock_gettime, clock_getres: the current record narrowed.
static long r_old_clock_gettime(void) {
    for (int tries = 0; tries < 5; tries++) {
        struct timespec c1, c2;
        struct t_ts50g o;
        t_guard(&o, 0, 0);
        __clock_gettime50(CLOCK_MONOTONIC, &c1);
        if (compat_50_clock_gettime(CLOCK_MONOTONIC, &o.ts) != 0) return -1;
        __clock_gettime50(CLOCK_MONOTONIC, &c2);
        if (c1.tv_sec != c2.tv_sec) continue;
        if (!t_guarded(&o)) return 1000;
        if (o.ts.nsec < c1.tv_nsec || o.ts.nsec > c2.tv_nsec) return 1001;
        return old_rows_agree(old_digest(OLD_DIGEST_INIT, (uint32_t)o.ts.sec),
                              old_digest(OLD_DIGEST_INIT, (uint32_t)t_narrow(c1.tv_sec)));
    }
    return 1030;
}
static long r_old_clock_getres(void) {
    struct timespec c;
    struct t_ts50g o;
    t_guard(&o, -7, -7);
    if (syscall(SYS___clock_getres50, CLOCK_REALTIME, &c) != 0) return -100;
    if (compat_50_clock_getres(CLOCK_REALTIME, &o.ts) != 0) return -1;
    if (!t_guarded(&o)) return 1000;
    // A null pointer asks for nothing and is no fault.
    if (compat_50_clock_getres(CLOCK_REALTIME, NULL) != 0) return 1001;
    uint32_t ho = old_digest(old_digest(OLD_DIGEST_INIT, (uint32_t)o.ts.sec), (uint32_t)o.ts.nsec);
    uint32_t hc = old_digest(old_digest(OLD_DIGEST_INIT, (uint32_t)t_narrow(c.tv_sec)), (uint32_t)c.tv_nsec);
    return old_rows_agree(ho, hc);
}
static long r_old_clock_settime_user(void) {
    struct t_ts50 o = {t_narrow(t_realtime().tv_sec), 0};
    return compat_50_clock_settime(CLOCK_REALTIME, &o);
}

// nanosleep: an alarm ends a 5 s sleep after 50 ms; EINTR with the rest
// (4.9.. s) in the old record, and nothing past it.
static long r_old_nanosleep_interrupted(void) {
    struct t_ts50g rq, rm;
    t_guard(&rq, 5, 0);
    t_guard(&rm, -1, -1);
    t_alarm(50000);
    const long r = t_alarm_done(compat_50_nanosleep(&rq.ts, &rm.ts));
    const int saved = errno;
    if (r != -1 || saved != EINTR) return t_keep_errno(r, saved);
    if (!t_guarded(&rm)) return 1000;
    if (rm.ts.sec != 4 || rm.ts.nsec < 500000000 || rm.ts.nsec > 999999999) return 1001;
    return t_keep_errno(r, saved);
}
static long r_old_nanosleep_short(void) {
    struct t_ts50g rq;
    t_guard(&rq, 0, 20000000);
    const int64_t t0 = t_mono_ns();
    if (compat_50_nanosleep(&rq.ts, NULL) != 0) return -1;
    return t_took(t0, 20, 1000);
}

// setitimer: timer 3 (monotonic, unknown to the old call) is refused
// before either pointer is read; the same pointers fault for timer 0.
static long r_old_setitimer_3(void) { return compat_50_setitimer(3, (const void*)8, (void*)8); }
static long r_old_setitimer_faults(void) { return compat_50_setitimer(T_ITIMER_REAL, (const void*)8, NULL); }
// An old value set, read back by the old and the current getitimer.
static long r_old_itimer_digest(void) {
    struct t_itv50 set = {{3, 5}, {100, 500000}}, prev, got;
    if (compat_50_setitimer(T_ITIMER_REAL, &set, NULL) != 0) return -100;
    struct t_itv cur;
    if (syscall(SYS___getitimer50, T_ITIMER_REAL, &cur) != 0) return -101;
    if (compat_50_getitimer(T_ITIMER_REAL, &got) != 0) return -102;
    struct t_itv50 off = {{0, 0}, {0, 0}};
    memset(&prev, 0x5A, sizeof prev);
    if (compat_50_setitimer(T_ITIMER_REAL, &off, &prev) != 0) return -103;
    uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
    ho = old_digest(ho, (uint32_t)got.interval.sec);
    ho = old_digest(ho, (uint32_t)got.interval.usec);
    ho = old_digest(ho, (uint32_t)got.value.sec);
    hc = old_digest(hc, (uint32_t)t_narrow(cur.interval.tv_sec));
    hc = old_digest(hc, (uint32_t)cur.interval.tv_usec);
    hc = old_digest(hc, (uint32_t)t_narrow(cur.value.tv_sec));
    // The previous value came back through the old record too.
    if (prev.interval.sec != 3 || prev.interval.usec != 5 || prev.value.sec != 100) return 1000;
    return old_rows_agree(ho, hc);
}

// POSIX timers: an old setting read back by the old and current calls.
static long r_old_timer_digest(void) {
    int id;
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    if (syscall(SYS_timer_create, CLOCK_REALTIME, &ev, &id) != 0) return -100;
    struct t_its50 set = {{7, 9}, {500, 500000000}}, got, prev;
    struct t_its cur;
    long r = compat_50_timer_settime(id, 0, &set, NULL);
    if (r == 0) r = syscall(SYS___timer_gettime50, id, &cur);
    if (r == 0) r = compat_50_timer_gettime(id, &got);
    struct t_its50 off = {{0, 0}, {0, 0}};
    memset(&prev, 0x5A, sizeof prev);
    if (r == 0) r = compat_50_timer_settime(id, 0, &off, &prev);
    const int saved = errno;
    syscall(SYS_timer_delete, id);
    if (r != 0) return t_keep_errno(r, saved);
    if (prev.interval.sec != 7 || prev.interval.nsec != 9 || prev.value.sec != 500) return 1000;
    uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
    ho = old_digest(old_digest(old_digest(ho, (uint32_t)got.interval.sec), (uint32_t)got.interval.nsec),
                    (uint32_t)got.value.sec);
    hc = old_digest(old_digest(old_digest(hc, (uint32_t)t_narrow(cur.interval.tv_sec)), (uint32_t)cur.interval.tv_nsec),
                    (uint32_t)t_narrow(cur.value.tv_sec));
    return old_rows_agree(ho, hc);
}

// ntp_gettime: the same state as the current record, narrowed; the
// result is the clock status either way.
static long r_old_ntp_gettime(void) {
    for (int tries = 0; tries < 5; tries++) {
        struct t_ntv cur;
        struct {
            struct t_ntv50 n;
            int32_t guard[2];
        } o;
        memset(&o, 0x5A, sizeof o);
        const long rc = syscall(SYS___ntp_gettime50, &cur);
        const long ro = compat_50___ntp_gettime30(&o.n);
        if (ro < 0 || rc < 0) return -1;
        if (t_narrow(cur.time.tv_sec) != o.n.time.sec) continue;
        if (o.guard[0] != T_GUARD || o.guard[1] != T_GUARD) return 1000;
        uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
        ho = old_digest(ho, (uint32_t)ro);
        ho = old_digest(ho, (uint32_t)o.n.time.sec);
        ho = old_digest(ho, (uint32_t)o.n.maxerror);
        ho = old_digest(ho, (uint32_t)o.n.esterror);
        ho = old_digest(ho, (uint32_t)o.n.tai);
        ho = old_digest(ho, (uint32_t)o.n.state);
        hc = old_digest(hc, (uint32_t)rc);
        hc = old_digest(hc, (uint32_t)t_narrow(cur.time.tv_sec));
        hc = old_digest(hc, (uint32_t)cur.maxerror);
        hc = old_digest(hc, (uint32_t)cur.esterror);
        hc = old_digest(hc, (uint32_t)cur.tai);
        hc = old_digest(hc, (uint32_t)cur.state);
        return old_rows_agree(ho, hc);
    }
    return 1030;
}

// The usage record narrowed: two seconds words, two fractions, then the
// fourteen counters (the current record: sec lo, hi, usec, pad, twice).
static uint32_t t_ru_digest_cur(const struct rusage* ru) {
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, ru->ru_words[T_RU_UTIME]);
    h = old_digest(h, ru->ru_words[T_RU_UUSEC]);
    h = old_digest(h, ru->ru_words[T_RU_STIME]);
    h = old_digest(h, ru->ru_words[T_RU_SUSEC]);
    for (int i = 0; i < 14; i++) h = old_digest(h, ru->ru_words[T_RU_COUNTERS + i]);
    return h;
}
static uint32_t t_ru_digest_old(const struct t_ru50* ru) {
    uint32_t h = OLD_DIGEST_INIT;
    h = old_digest(h, (uint32_t)ru->utime.sec);
    h = old_digest(h, (uint32_t)ru->utime.usec);
    h = old_digest(h, (uint32_t)ru->stime.sec);
    h = old_digest(h, (uint32_t)ru->stime.usec);
    for (int i = 0; i < 14; i++) h = old_digest(h, (uint32_t)ru->counters[i]);
    return h;
}

// wait4 with usage: a go-between forks a child that computes a while and
// exits 3, reaps it by the old call, and compares the old usage with the
// current children's usage (that child alone); its exit code reports.
static int t_wait4_between(void) {
    const int pid = fork();
    if (pid < 0) return 10;
    if (pid == 0) {
        volatile uint32_t x = 1;
        for (int i = 0; i < 200000; i++) x = x * 1103515245u + 12345u;
        raw_exit(3);
    }
    struct {
        struct t_ru50 ru;
        int32_t guard[2];
    } o;
    memset(&o, 0x5A, sizeof o);
    int status = -1;
    if (compat_50_wait4(pid, &status, 0, &o.ru) != pid) return 11;
    if (status != 0x300) return 12;
    if (o.guard[0] != T_GUARD || o.guard[1] != T_GUARD) return 13;
    struct rusage cur;
    if (__getrusage50(T_RUSAGE_CHILDREN, &cur) != 0) return 14;
    if (o.ru.utime.sec == 0 && o.ru.utime.usec == 0 && o.ru.stime.sec == 0 && o.ru.stime.usec == 0) return 15;
    return t_ru_digest_old(&o.ru) == t_ru_digest_cur(&cur) ? 0 : 16;
}
static long r_old_wait4_usage(void) {
    const int pid = fork();
    if (pid < 0) return -100;
    if (pid == 0) raw_exit(t_wait4_between());
    int status = -1;
    if (__wait450(pid, &status, 0, NULL) != pid) return -101;
    return status >> 8;
}
// Nothing to report under WNOHANG: the result is 0 and nothing is
// copied, so bad record pointers do not matter.
static long r_old_wait4_nohang(void) {
    const int pid = fork();
    if (pid < 0) return -100;
    if (pid == 0) {
        struct t_ts50g t;
        t_guard(&t, 2, 0);
        compat_50_nanosleep(&t.ts, NULL);
        raw_exit(0);
    }
    const long r = compat_50_wait4(pid, (int*)8, 1 /* WNOHANG */, (void*)8);
    const int saved = errno;
    kill(pid, SIGKILL);
    __wait450(pid, NULL, 0, NULL);
    return t_keep_errno(r, saved);
}

// getrusage: the old record lies between two current readings.
static long r_old_getrusage_self(void) {
    struct rusage c1, c2;
    struct t_ru50 o;
    __getrusage50(RUSAGE_SELF, &c1);
    if (compat_50_getrusage(RUSAGE_SELF, &o) != 0) return -1;
    __getrusage50(RUSAGE_SELF, &c2);
    const int64_t lo = (int64_t)c1.ru_words[T_RU_UTIME] * 1000000 + c1.ru_words[T_RU_UUSEC];
    const int64_t hi = (int64_t)c2.ru_words[T_RU_UTIME] * 1000000 + c2.ru_words[T_RU_UUSEC];
    const int64_t mid = (int64_t)o.utime.sec * 1000000 + o.utime.usec;
    if (mid < lo || mid > hi) return 1000;
    for (int i = 0; i < 14; i++)
        if ((int32_t)c1.ru_words[T_RU_COUNTERS + i] > o.counters[i] ||
            o.counters[i] > (int32_t)c2.ru_words[T_RU_COUNTERS + i])
            return 1001 + i;
    return 0;
}
static long r_old_getrusage_fault(void) { return compat_50_getrusage(RUSAGE_SELF, (void*)8); }

// select {1, 500000}: 1.5 s by the current clock, less than 2.
static long r_old_select_1_5(void) {
    struct {
        struct t_tv50 tv;
        int32_t guard[2];
    } o = {{1, 500000}, {-1, -1}};
    const int64_t t0 = t_mono_ns();
    const long r = compat_50_select(0, NULL, NULL, NULL, &o.tv);
    if (r != 0) return r;
    return t_took(t0, 1500, 2000);
}
static long r_old_select_bad_fraction(void) {
    struct t_tv50 tv = {0, 1000000};
    return compat_50_select(0, NULL, NULL, NULL, &tv);
}

// pselect and pollts: old time-outs, with and without a mask.
static long r_old_pselect(void) {
    struct t_ts50g t;
    t_guard(&t, 0, 30000000);
    sigset_t none;
    sigemptyset(&none);
    const int64_t t0 = t_mono_ns();
    const long r = compat_50_pselect(0, NULL, NULL, NULL, &t.ts, &none);
    if (r != 0) return r;
    return t_took(t0, 30, 1000);
}
static long r_old_pollts(void) {
    int f[2];
    if (syscall(SYS_pipe2, f, 0) != 0) return -100;
    struct pollfd p = {f[0], POLLIN, 0};
    struct t_ts50g t;
    t_guard(&t, 0, 30000000);
    const int64_t t0 = t_mono_ns();
    long r = compat_50_pollts(&p, 1, &t.ts, NULL);
    const int waited = t_took(t0, 30, 1000);
    // Readable: at once, even with a long time-out.
    syscall(SYS_write, f[1], "x", 1);
    t_guard(&t, 100, 0);
    const long r2 = compat_50_pollts(&p, 1, &t.ts, NULL);
    syscall(SYS_close, f[0]);
    syscall(SYS_close, f[1]);
    if (r != 0) return 1000 + r;
    return r2 * 10 + waited;
}

// kevent: an old time-out ends an empty wait.
static long r_old_kevent(void) {
    const int kq = kqueue();
    if (kq < 0) return -100;
    struct kevent ev;
    struct t_ts50g t;
    t_guard(&t, 0, 30000000);
    const int64_t t0 = t_mono_ns();
    long r = compat_50_kevent(kq, NULL, 0, &ev, 1, &t.ts);
    const int waited = t_took(t0, 30, 1000);
    syscall(SYS_close, kq);
    if (r != 0) return 1000 + r;
    return waited;
}

// sigtimedwait: a pending signal at once; none within an old time-out is
// EAGAIN.
static long r_old_sigtimedwait(void) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, &old);
    struct t_ts50g t;
    t_guard(&t, 0, 30000000);
    const int64_t t0 = t_mono_ns();
    const long r1 = compat_50___sigtimedwait(&set, NULL, &t.ts);
    const int e1 = errno;
    const int waited = t_took(t0, 30, 1000);
    kill(getpid(), SIGUSR1);
    t_guard(&t, 5, 0);
    const long r2 = compat_50___sigtimedwait(&set, NULL, &t.ts);
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (r1 != -1 || e1 != EAGAIN) return 1000;
    if (!t_guarded(&t)) return 1001;
    return r2 * 10 + waited;
}

// A handled signal ends the wait (ECANCELED) and the rest of the time-out
// is written back as an old spec, nothing past it.
static long r_old_sigtimedwait_rest(void) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, &old);
    struct t_ts50g t;
    t_guard(&t, 5, 0);
    t_alarm(50000);
    const long r = t_alarm_done(compat_50___sigtimedwait(&set, NULL, &t.ts));
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (r != -1 || saved != ECANCELED) return t_keep_errno(r, saved);
    if (!t_guarded(&t)) return 1000;
    if (t.ts.sec != 4 || t.ts.nsec < 500000000 || t.ts.nsec > 999999999) return 1001;
    return t_keep_errno(r, saved);
}

// mq_timedsend, mq_timedreceive: old absolute real-time deadlines.
#if defined(__arm__) && !defined(__ARM_EABI__)
// No entry for the number in the older convention's table.
static long r_old_mq_timed(void) {
    struct t_ts50g t;
    t_guard(&t, 0, 0);
    return compat_50_mq_timedsend(-1, "m", 1, 0, &t.ts);
}
#else
static long r_old_mq_timed(void) {
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 8;
    mq_unlink("/rold50");
    const int q = mq_open("/rold50", T_O_CREAT | T_O_EXCL | T_O_RDWR, 0600, &attr);
    if (q < 0) return -100;
    char buf[8];
    struct t_ts50g t;
    long code = 0;
    t_deadline(&t, 30);
    int64_t t0 = t_mono_ns();
    if (compat_50_mq_timedreceive(q, buf, sizeof buf, NULL, &t.ts) != -1 || errno != ETIMEDOUT) code = 1000;
    else if (!t_took(t0, 20, 1000)) code = 1001;
    // A null time-out is allowed: the queue has room.
    else if (compat_50_mq_timedsend(q, "hello", 5, 0, NULL) != 0) code = 1002;
    else {
        t_deadline(&t, 30);
        t0 = t_mono_ns();
        if (compat_50_mq_timedsend(q, "again", 5, 0, &t.ts) != -1 || errno != ETIMEDOUT) code = 1003;
        else if (!t_took(t0, 20, 1000)) code = 1004;
        else {
            t_deadline(&t, 1000);
            unsigned prio = 99;
            code = compat_50_mq_timedreceive(q, buf, sizeof buf, &prio, &t.ts);
            if (code != 5 || buf[0] != 'h' || buf[4] != 'o' || prio != 0) code = 1005;
        }
    }
    mq_close(q);
    mq_unlink("/rold50");
    return code;
}
#endif

// aio_suspend: a count of 0 or above the limit is EINVAL (the current
// call says EAGAIN) before the list is read.
static long r_old_aio_suspend_0(void) { return compat_50_aio_suspend((const void* const*)8, 0, (const void*)8); }
static long r_old_aio_suspend_above(void) {
    return compat_50_aio_suspend((const void* const*)8, 65537, (const void*)8);
}
static long r_old_aio_suspend_fault(void) { return compat_50_aio_suspend((const void* const*)8, 1, NULL); }

// The parks: absolute real-time deadlines (a relative reading of the same
// seconds would sleep for decades, until the 2 s alarm).
static long r_old_park50(void) {
    struct t_ts50g t;
    t_deadline(&t, 30);
    const int64_t t0 = t_mono_ns();
    t_alarm(2000000);
    const long r = t_alarm_done(compat_50__lwp_park(&t.ts, 0, NULL, NULL));
    const int saved = errno;
    if (r != -1 || saved != ETIMEDOUT) return t_keep_errno(r, saved);
    if (!t_took(t0, 20, 1000)) return 1000;
    return t_keep_errno(r, saved);
}
static long r_old_park60(void) {
    struct timespec t = t_realtime();
    t.tv_nsec += 30000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    const int64_t t0 = t_mono_ns();
    t_alarm(2000000);
    const long r = t_alarm_done(compat_60__lwp_park(&t, 0, NULL, NULL));
    const int saved = errno;
    if (r != -1 || saved != ETIMEDOUT) return t_keep_errno(r, saved);
    if (!t_took(t0, 20, 1000)) return 1000;
    return t_keep_errno(r, saved);
}
// Unparking an LWP that does not exist ends the call before the park.
static long r_old_park50_unpark_missing(void) {
    struct t_ts50g t;
    t_deadline(&t, 5000);
    t_alarm(2000000);
    return t_alarm_done(compat_50__lwp_park(&t.ts, 0x7000, NULL, NULL));
}

// ---- sig

// ---- ipc
#include "fs_user.h"
#include "ipc_user.h"

// The 5.0 records: the current permission record, 32-bit times.
struct sem50 {
    struct ipc_perm p;
    uint16_t nsems, pad;
    int32_t otime, ctime;
    uint32_t base;
};
struct msg50 {
    struct ipc_perm p;
    uint32_t qnum, qbytes;
    int32_t lspid, lrpid, stime, rtime, ctime;
    uint32_t first, last, cbytes;
};
struct shm50 {
    struct ipc_perm p;
    uint32_t segsz;
    int32_t lpid, cpid;
    uint32_t nattch;
    int32_t atime, dtime, ctime;
    uint32_t internal;
};
_Static_assert(sizeof(struct sem50) == 44, "5.0 set record");
_Static_assert(sizeof(struct msg50) == 68, "5.0 queue record");
_Static_assert(sizeof(struct shm50) == 60, "5.0 segment record");

static uint32_t perm50_digest(uint32_t h, const struct ipc_perm* p) {
    h = old_digest(old_digest(old_digest(old_digest(h, p->uid), p->gid), p->cuid), p->cgid);
    return old_digest(old_digest(old_digest(old_digest(h, p->mode), p->seq), p->pad), (uint32_t)p->key);
}

// One object of each kind: the 5.0 status against the current one, times
// cut to their low 32 bits, private words zero.  A queue's change time
// is stamped again first (its status after 2038 when the clock is there).
static long ipc50_all(void) {
    const int sid = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    const int mid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int hid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    long r = -1;
    struct sem50 os;
    struct msg50 om;
    struct shm50 oh;
    struct semid_ds cs;
    struct msqid_ds cm;
    struct shmid_ds ch;
    memset(&os, 0xee, sizeof os);
    memset(&om, 0xee, sizeof om);
    memset(&oh, 0xee, sizeof oh);
    uint32_t word = (uint32_t)(uintptr_t)&os;
    union semun a;
    a.buf = &cs;
    if (sid >= 0 && mid >= 0 && hid >= 0 && __msgctl50(mid, IPC_STAT, &cm) == 0 && __msgctl50(mid, IPC_SET, &cm) == 0 &&
        compat_50_____semctl13(sid, 0, IPC_STAT, &word) == 0 && ____semctl50(sid, 0, IPC_STAT, &a) == 0 &&
        compat_50___msgctl13(mid, IPC_STAT, &om) == 0 && __msgctl50(mid, IPC_STAT, &cm) == 0 &&
        compat_50___shmctl13(hid, IPC_STAT, &oh) == 0 && __shmctl50(hid, IPC_STAT, &ch) == 0) {
        uint32_t ho = perm50_digest(OLD_DIGEST_INIT, &os.p), hc = perm50_digest(OLD_DIGEST_INIT, &cs.sem_perm);
        ho = old_digest(old_digest(old_digest(old_digest(ho, os.nsems), (uint32_t)os.otime), (uint32_t)os.ctime), os.base);
        hc = old_digest(old_digest(old_digest(old_digest(hc, cs.sem_nsems), (uint32_t)cs.sem_otime),
                                   (uint32_t)cs.sem_ctime), 0);
        ho = perm50_digest(ho, &om.p);
        hc = perm50_digest(hc, &cm.msg_perm);
        ho = old_digest(old_digest(old_digest(old_digest(ho, om.qnum), om.qbytes), (uint32_t)om.lspid), (uint32_t)om.lrpid);
        hc = old_digest(old_digest(old_digest(old_digest(hc, cm.msg_qnum), cm.msg_qbytes), (uint32_t)cm.msg_lspid),
                        (uint32_t)cm.msg_lrpid);
        ho = old_digest(old_digest(old_digest(ho, (uint32_t)om.stime), (uint32_t)om.rtime), (uint32_t)om.ctime);
        hc = old_digest(old_digest(old_digest(hc, (uint32_t)cm.msg_stime), (uint32_t)cm.msg_rtime), (uint32_t)cm.msg_ctime);
        ho = old_digest(old_digest(old_digest(ho, om.first), om.last), om.cbytes);
        hc = old_digest(old_digest(old_digest(hc, 0), 0), 0);
        ho = perm50_digest(ho, &oh.p);
        hc = perm50_digest(hc, &ch.shm_perm);
        ho = old_digest(old_digest(old_digest(old_digest(ho, oh.segsz), (uint32_t)oh.lpid), (uint32_t)oh.cpid), oh.nattch);
        hc = old_digest(old_digest(old_digest(old_digest(hc, ch.shm_segsz), (uint32_t)ch.shm_lpid), (uint32_t)ch.shm_cpid),
                        ch.shm_nattch);
        ho = old_digest(old_digest(old_digest(old_digest(ho, (uint32_t)oh.atime), (uint32_t)oh.dtime), (uint32_t)oh.ctime),
                        oh.internal);
        hc = old_digest(old_digest(old_digest(old_digest(hc, (uint32_t)ch.shm_atime), (uint32_t)ch.shm_dtime),
                                   (uint32_t)ch.shm_ctime), 0);
        r = old_rows_agree(ho, hc);
        // With the clock past 2038 the queue's change time wrapped.
        if (r == 0 && cm.msg_ctime >= 0x80000000LL && om.ctime >= 0) r = 4;
    }
    const int e = errno;
    if (sid >= 0) (void)____semctl50(sid, 0, IPC_RMID, NULL);
    if (mid >= 0) (void)__msgctl50(mid, IPC_RMID, NULL);
    if (hid >= 0) (void)__shmctl50(hid, IPC_RMID, NULL);
    errno = e;
    return r;
}
static long r_ipc50_status(void) { return ipc50_all(); }

// The current clock-control request (64-bit seconds), for the rows that
// move the clock.
struct cc_settime {
    const struct timeval* tv;
    const void* tzp;
};
#define CC_SETTIMEOFDAY 0x80084305UL
static int clock_set(int64_t sec, int32_t usec) {
    const int fd = open("/dev/clockctl", O_RDWR);
    if (fd < 0) return -1;
    const struct timeval tv = {sec, usec};
    const struct cc_settime st = {&tv, NULL};
    const int r = ioctl(fd, CC_SETTIMEOFDAY, &st);
    close(fd);
    return r;
}

// Privileged: the same with the clock moved past 2038, then back.
static long r_ipc50_after_2038(void) {
    struct timespec before;
    if (__clock_gettime50(CLOCK_REALTIME, &before) != 0) return -1;
    if (clock_set(0x80000100LL, 0) != 0) return -1;
    const long r = ipc50_all();
    const int e = errno;
    struct timespec mono;
    (void)__clock_gettime50(CLOCK_REALTIME, &mono);
    (void)clock_set(before.tv_sec + (mono.tv_sec - 0x80000100LL), 0);
    errno = e;
    return r;
}

// kern.ipc.sysvipc_info: the old names (1-3) against the current ones
// (4-6) on the same tables, field by field as the old entries narrow them.
struct info_field {
    uint16_t old_off, cur_off, width;
};
static const struct info_field msg_fields[] = {{0, 0, 32},  {32, 48, 8}, {40, 32, 8}, {48, 40, 8}, {56, 56, 4},
                                               {60, 60, 4}, {64, 64, 4}, {68, 72, 4}, {72, 80, 4}, {76, 0, 0}};
static const struct info_field sem_fields[] = {{0, 0, 32}, {32, 32, 2}, {40, 40, 4}, {44, 48, 4}};
static const struct info_field shm_fields[] = {{0, 0, 32},  {32, 32, 8}, {40, 40, 4}, {44, 44, 4},
                                               {48, 48, 4}, {52, 56, 4}, {56, 64, 4}, {60, 72, 4}};
static uint8_t info_old[24 + 256 * 80], info_cur[24 + 256 * 96];

static long r_sysvipc50_info(void) {
    static const struct {
        int old_name, cur_name;
        size_t header, old_entry, cur_entry;
        const struct info_field* f;
        size_t nf;
    } kinds[] = {
        {1, 4, 24, 80, 96, msg_fields, sizeof msg_fields / sizeof msg_fields[0]},
        {2, 5, 40, 48, 56, sem_fields, sizeof sem_fields / sizeof sem_fields[0]},
        {3, 6, 24, 64, 80, shm_fields, sizeof shm_fields / sizeof shm_fields[0]},
    };
    const int sid = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
    const int mid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int hid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    long r = sid >= 0 && mid >= 0 && hid >= 0 ? 0 : -1;
    uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
    for (size_t k = 0; r == 0 && k < 3; k++) {
        int mib[4] = {1, 82, 1, kinds[k].old_name};
        size_t olen = 0, clen = 0;
        if (__sysctl(mib, 4, NULL, &olen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        mib[3] = kinds[k].cur_name;
        if (__sysctl(mib, 4, NULL, &clen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        const size_t slots = (clen - kinds[k].header) / kinds[k].cur_entry;
        if (olen != kinds[k].header + slots * kinds[k].old_entry || olen > sizeof info_old || clen > sizeof info_cur) {
            r = 10 + (long)k;
            break;
        }
        // Below a header: nothing, and no error.
        size_t small = kinds[k].header - 1;
        mib[3] = kinds[k].old_name;
        if (__sysctl(mib, 4, info_old, &small, NULL, 0) != 0 || small != 0) {
            r = 20 + (long)k;
            break;
        }
        if (__sysctl(mib, 4, info_old, &olen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        mib[3] = kinds[k].cur_name;
        if (__sysctl(mib, 4, info_cur, &clen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        ho = old_digest_bytes(ho, info_old, kinds[k].header);
        hc = old_digest_bytes(hc, info_cur, kinds[k].header);
        for (size_t i = 0; i < slots; i++) {
            const uint8_t* o = info_old + kinds[k].header + i * kinds[k].old_entry;
            const uint8_t* c = info_cur + kinds[k].header + i * kinds[k].cur_entry;
            for (size_t j = 0; j < kinds[k].nf; j++) {
                const struct info_field* f = &kinds[k].f[j];
                ho = old_digest_bytes(ho, o + f->old_off, f->width);
                hc = old_digest_bytes(hc, c + f->cur_off, f->width);
            }
        }
    }
    if (r == 0) r = old_rows_agree(ho, hc);
    const int e = errno;
    if (sid >= 0) (void)____semctl50(sid, 0, IPC_RMID, NULL);
    if (mid >= 0) (void)__msgctl50(mid, IPC_RMID, NULL);
    if (hid >= 0) (void)__shmctl50(hid, IPC_RMID, NULL);
    errno = e;
    return r;
}

// ---- net

#include "socket_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

#define NET_AF_INET 2
#define NET_OSIOCGIFDATA 0xc0906980ul
#define NET_OSIOCZIFDATA 0xc0906981ul
#define NET_SIOCGIFDATA 0xc0986985ul

// The old interface data: the current statistics up to the last change,
// then that time in microseconds.
struct net_oifdata {
    char name[16];
    unsigned char type, addrlen, hdrlen, pad;
    int32_t link_state;
    uint64_t mtu;
    int64_t metric;
    uint64_t baudrate;
    uint64_t counters[11];
    int32_t lastchange_sec;
    uint32_t lastchange_usec;
};
_Static_assert(sizeof(struct net_oifdata) == 144, "old interface data is 144 bytes");
struct net_ifdata {
    char name[16];
    unsigned char type, addrlen, hdrlen, pad;
    int32_t link_state;
    uint64_t mtu;
    int64_t metric;
    uint64_t baudrate;
    uint64_t counters[11];
    int64_t lastchange_sec;
    int32_t lastchange_nsec;
    int32_t lastchange_pad;
};
_Static_assert(sizeof(struct net_ifdata) == 152, "interface data is 152 bytes");

static uint32_t net_odata_digest(const struct net_oifdata* d) {
    uint32_t h = old_digest_bytes(OLD_DIGEST_INIT, d->name, 16);
    h = old_digest(h, (uint32_t)(d->type | d->addrlen << 8 | d->hdrlen << 16 | d->pad << 24));
    h = old_digest(h, (uint32_t)d->link_state);
    h = old_digest64(old_digest64(old_digest64(h, d->mtu), (uint64_t)d->metric), d->baudrate);
    for (int i = 0; i < 11; i++) h = old_digest64(h, d->counters[i]);
    return old_digest(old_digest(h, (uint32_t)d->lastchange_sec), d->lastchange_usec);
}
static uint32_t net_cdata_digest(const struct net_ifdata* d) {
    uint32_t h = old_digest_bytes(OLD_DIGEST_INIT, d->name, 16);
    h = old_digest(h, (uint32_t)(d->type | d->addrlen << 8 | d->hdrlen << 16));
    h = old_digest(h, (uint32_t)d->link_state);
    h = old_digest64(old_digest64(old_digest64(h, d->mtu), (uint64_t)d->metric), d->baudrate);
    for (int i = 0; i < 11; i++) h = old_digest64(h, d->counters[i]);
    return old_digest(old_digest(h, (uint32_t)d->lastchange_sec), (uint32_t)(d->lastchange_nsec / 1000));
}

// lo0's old data beside its current data, after a datagram of its own
// so that the counters are not all zero.
static long r_oifdata_lo0(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    static const unsigned char discard[16] = {16, NET_AF_INET, 0, 9, 127, 0, 0, 1};
    if (sendto(s, "x", 1, 0, discard, sizeof discard) != 1) {
        close(s);
        return 3;
    }
    struct net_oifdata o;
    struct net_ifdata c;
    memset(&o, 0xee, sizeof o);
    memset(&o.name, 0, sizeof o.name);
    memset(&c, 0, sizeof c);
    memcpy(o.name, "lo0", 3);
    memcpy(c.name, "lo0", 3);
    long r = 1;
    if (ioctl(s, NET_OSIOCGIFDATA, &o) == 0 && ioctl(s, NET_SIOCGIFDATA, &c) == 0)
        r = c.counters[0] == 0 ? 2 : old_rows_agree(net_odata_digest(&o), net_cdata_digest(&c));
    close(s);
    return r;
}

// Get-and-zero needs the interface authorisation; an unknown name ENXIO.
static long r_ozifdata_user(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_oifdata o;
    memset(&o, 0, sizeof o);
    memcpy(o.name, "lo0", 3);
    const long r = ioctl(s, NET_OSIOCZIFDATA, &o);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
static long r_oifdata_unknown(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_oifdata o;
    memset(&o, 0, sizeof o);
    memcpy(o.name, "nosuch9", 7);
    const long r = ioctl(s, NET_OSIOCGIFDATA, &o);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}

// Privileged: get-and-zero answers the counters before and leaves them
// zero, as the current data then shows.
static long r_ozifdata_priv(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct net_oifdata o;
    struct net_ifdata before, after;
    memset(&o, 0, sizeof o);
    memset(&before, 0, sizeof before);
    memcpy(o.name, "lo0", 3);
    memcpy(before.name, "lo0", 3);
    long r = 1;
    if (ioctl(s, NET_SIOCGIFDATA, &before) == 0 && ioctl(s, NET_OSIOCZIFDATA, &o) == 0) {
        after = before;
        r = ioctl(s, NET_SIOCGIFDATA, &after) == 0 ? 0 : 2;
        for (int i = 0; r == 0 && i < 11; i++)
            if (o.counters[i] != before.counters[i] || after.counters[i] != 0) r = 10 + i;
    }
    close(s);
    return r;
}

// ---- dev
// The pair and name requests: 16-byte names in the old reply, 1024-byte
// ones in the current.
struct ptm60 {
    int32_t cfd, sfd;
    char cn[16], sn[16];
};
struct ptm_cur {
    int32_t cfd, sfd;
    char cn[1024], sn[1024];
};
_Static_assert(sizeof(struct ptm60) == 40, "old pair record");
_Static_assert(sizeof(struct ptm_cur) == 2056, "current pair record");
#define PTM60_GET 0x40287446UL
#define PTS60_NAME 0x40287448UL
#define PTS_NAME 0x48087448UL

static uint32_t name_cut(uint32_t h, const char* name, size_t size) {
    char cut[16];
    memset(cut, 0, sizeof cut);
    for (size_t i = 0; i < 15 && i < size && name[i] != 0; i++) cut[i] = name[i];
    return old_digest_bytes(h, cut, sizeof cut);
}

// The old pair request answers (it was EINVAL); its names against the
// current name request on the slave it made, and the old name request
// on the same slave.
static long r_ptm60_pair_and_names(void) {
    const int fd = open("/dev/ptmctl", O_RDWR);
    if (fd < 0) return -1;
    struct ptm60 o, t;
    static struct ptm_cur c;
    memset(&o, 0xee, sizeof o);
    memset(&t, 0xee, sizeof t);
    long r = ioctl(fd, PTM60_GET, &o);
    const int e0 = errno;
    close(fd);
    if (r != 0) {
        errno = e0;
        return r;
    }
    r = -1;
    if (ioctl(o.sfd, PTS_NAME, &c) == 0 && ioctl(o.sfd, PTS60_NAME, &t) == 0) {
        uint32_t ho = old_digest_bytes(old_digest_bytes(OLD_DIGEST_INIT, o.cn, 16), o.sn, 16);
        ho = old_digest_bytes(old_digest_bytes(ho, t.cn, 16), t.sn, 16);
        uint32_t hc = name_cut(name_cut(OLD_DIGEST_INIT, c.cn, sizeof c.cn), c.sn, sizeof c.sn);
        hc = name_cut(name_cut(hc, c.cn, sizeof c.cn), c.sn, sizeof c.sn);
        r = old_rows_agree(ho, hc);
    }
    const int e = errno;
    close(o.cfd);
    close(o.sfd);
    errno = e;
    return r;
}

// Random sources: the old list against the current one (names cut to 15
// characters, the old record's extra words zero), and one by name.
struct rnd50_source {
    char name[16];
    uint32_t zero1[3], total, type, flags, zero2;
};
struct rnd_source {
    char name[16];
    uint32_t total, type, flags;
};
struct rnd50_list {
    uint32_t start, count;
    struct rnd50_source s[10];
};
struct rnd_list {
    uint32_t start, count;
    struct rnd_source s[10];
};
struct rnd50_name {
    char name[16];
    struct rnd50_source s;
};
_Static_assert(sizeof(struct rnd50_list) == 448, "old list record");
_Static_assert(sizeof(struct rnd_list) == 288, "current list record");
_Static_assert(sizeof(struct rnd50_name) == 60, "old name record");

static long r_rnd50_sources(void) {
    const int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0) return -1;
    static struct rnd50_list o;
    static struct rnd_list c;
    static struct rnd50_name on;
    memset(&o, 0xee, sizeof o);
    memset(&c, 0, sizeof c);
    o.start = c.start = 0;
    o.count = c.count = 10;
    long r = -1;
    if (ioctl(fd, 0xc1c05266UL, &o) == 0 && ioctl(fd, 0xc1205266UL, &c) == 0) {
        uint32_t ho = old_digest(OLD_DIGEST_INIT, o.count), hc = old_digest(OLD_DIGEST_INIT, c.count);
        for (uint32_t i = 0; i < o.count && i < 10; i++) {
            ho = old_digest_bytes(ho, o.s[i].name, 16);
            ho = old_digest(old_digest(ho, o.s[i].type), o.s[i].flags);
            ho = old_digest(old_digest(old_digest(old_digest(ho, o.s[i].zero1[0]), o.s[i].zero1[1]), o.s[i].zero1[2]),
                            o.s[i].zero2);
        }
        for (uint32_t i = 0; i < c.count && i < 10; i++) {
            hc = name_cut(hc, c.s[i].name, 16);
            hc = old_digest(old_digest(hc, c.s[i].type), c.s[i].flags);
            hc = old_digest(old_digest(old_digest(old_digest(hc, 0), 0), 0), 0);
        }
        r = old_rows_agree(ho, hc);
        // No source at all would leave nothing compared.
        if (r == 0 && c.count == 0) r = 6;
        if (r == 0) {
            memset(&on, 0xee, sizeof on);
            memcpy(on.name, c.s[0].name, 16);
            if (ioctl(fd, 0xc03c5267UL, &on) != 0)
                r = -1;
            else if (on.s.type != c.s[0].type || on.s.flags != c.s[0].flags || on.s.zero2 != 0)
                r = 5;
        }
    }
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

// The four clock-control forms with 32-bit seconds beside the current
// requests: the adjustment read both ways, the time of day and the clock
// set to now, and the NTP request read both ways.
struct tv50 {
    int32_t sec, usec;
};
struct cc50 {
    uint32_t a, b;
};
struct cc_adj {
    const struct timeval* delta;
    struct timeval* olddelta;
};
struct cc_ntp {
    void* tp;
    int32_t retval;
};
static long r_clockctl50_forms(void) {
    const int fd = open("/dev/clockctl", O_RDWR);
    if (fd < 0) return -1;
    long r = -1;
    struct tv50 od = {-7, -7};
    struct timeval cd = {0, 0};
    struct cc50 adj50 = {0, (uint32_t)(uintptr_t)&od};
    struct cc_adj adj = {NULL, &cd};
    static uint32_t tx_old[17], tx_cur[17];
    struct cc50 ntp50 = {(uint32_t)(uintptr_t)tx_old, 0x7777};
    struct cc_ntp ntp = {tx_cur, 0x7777};
    struct timespec now;
    if (ioctl(fd, 0xc0084302UL, &adj50) == 0 && ioctl(fd, 0xc0084306UL, &adj) == 0 &&
        ioctl(fd, 0xc0084304UL, &ntp50) == 0 && ioctl(fd, 0xc0084308UL, &ntp) == 0 &&
        __clock_gettime50(CLOCK_REALTIME, &now) == 0) {
        uint32_t ho = old_digest(old_digest(OLD_DIGEST_INIT, (uint32_t)od.sec), (uint32_t)od.usec);
        uint32_t hc = old_digest(old_digest(OLD_DIGEST_INIT, (uint32_t)cd.tv_sec), (uint32_t)cd.tv_usec);
        ho = old_digest(ho, (uint32_t)ntp50.b);
        hc = old_digest(hc, (uint32_t)ntp.retval);
        r = old_rows_agree(ho, hc);
        const struct tv50 tv = {(int32_t)now.tv_sec, now.tv_nsec / 1000};
        const struct tv50 ts = {(int32_t)now.tv_sec, now.tv_nsec};
        struct cc50 st = {(uint32_t)(uintptr_t)&tv, 0};
        struct cc50 cs = {0 /* CLOCK_REALTIME */, (uint32_t)(uintptr_t)&ts};
        if (r == 0 && (ioctl(fd, 0x80084301UL, &st) != 0 || ioctl(fd, 0x80084303UL, &cs) != 0)) r = -1;
    }
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a zeroed context: EINVAL", r_sigreturn13_zero, -1, EINVAL),

    // ---- fs
    ROW_BOARD("387 stat30: the 3.0 record of __stat50's", r_stat30, 0, 0),
    ROW_BOARD("389 lstat30: the 3.0 record of a link", r_lstat30, 0, 0),
    ROW_BOARD("388 fstat30: the 3.0 record of __fstat50's", r_fstat30, 0, 0),
    ROW_BOARD("388 fstat30: no such descriptor", r_fstat30_badfd, -1, EBADF),
    ROW_PRIV("398 fhstat40: the 3.0 record by handle", r_fhstat40, 0, 0),
    ROW_BOARD("138 utimes: 32-bit pairs widened", r_utimes50, 0, 0),
    ROW_BOARD("276 lutimes: the link's times", r_lutimes50, 0, 0),
    ROW_BOARD("206 futimes: by descriptor", r_futimes50, 0, 0),
    ROW_BOARD("138 utimes: a million microseconds", r_utimes50_bad_usec, -1, EINVAL),
    ROW_PRIV("14 mknod: the 32-bit device number", r_mknod50, 0, 0),
    ROW_PRIV("21 mount: tmpfs with the record's own size", r_mount40, 0, 0),
    ROW_BOARD("148 quotactl: an operation outside the old set", r_quotactl50_unknown, -1, EOPNOTSUPP),
    ROW_PRIV("148 quotactl: set and get (fast file system), else sync as the statistics", r_quotactl50, 0, 0),
    ROW_BOARD("148 quotactl: a missing path", r_quotactl50_missing, -1, ENOENT),

    // ---- time
    ROW_BOARD("116: the current seconds narrowed, the zone 8 zero bytes", r_old_gettimeofday, 0, 0),
    ROW_PRIV("116 after 2038: the low word of the seconds", r_old_gettimeofday_after_2038, 0, 0),
    ROW_BOARD("122 without privilege: EPERM", r_old_settimeofday_user, -1, EPERM),
    ROW_PRIV("122 sets the clock the current call reads", r_old_settimeofday_priv, 0, 0),
    ROW_PRIV("122 with a million microseconds: EINVAL", r_old_settimeofday_bad_fraction, -1, EINVAL),
    ROW_BOARD("140 without privilege: EPERM", r_old_adjtime_user, -1, EPERM),
    ROW_PRIV("140 reads the slew the current call reads", r_old_adjtime_priv, 0, 0),
    ROW_BOARD("232: the current monotonic time narrowed", r_old_clock_gettime, 0, 0),
    ROW_BOARD("233 without privilege: EPERM", r_old_clock_settime_user, -1, EPERM),
    ROW_BOARD("234: the current resolution", r_old_clock_getres, 0, 0),
    ROW_BOARD("240 interrupted after 50 ms of 5 s: EINTR, 4.5-5 s left", r_old_nanosleep_interrupted, -1, EINTR),
    ROW_BOARD("240 of 20 ms sleeps 20 ms", r_old_nanosleep_short, 1, 0),
    ROW_BOARD("83 on timer 3: EINVAL before reading", r_old_setitimer_3, -1, EINVAL),
    ROW_BOARD("83 on timer 0 with the same pointers: EFAULT", r_old_setitimer_faults, -1, EFAULT),
    ROW_BOARD("83/86: the current interval timer narrowed", r_old_itimer_digest, 0, 0),
    ROW_BOARD("237/238: the current POSIX timer narrowed", r_old_timer_digest, 0, 0),
    ROW_BOARD("393: the current NTP time narrowed, the same status", r_old_ntp_gettime, 0, 0),
    ROW_BOARD("7 with usage: the child's usage as the current call counts it", r_old_wait4_usage, 0, 0),
    ROW_BOARD("7 with WNOHANG and a running child: 0, nothing copied", r_old_wait4_nohang, 0, 0),
    ROW_BOARD("117: between two current readings", r_old_getrusage_self, 0, 0),
    ROW_BOARD("117 to a bad address: EFAULT", r_old_getrusage_fault, -1, EFAULT),
    ROW_BOARD("93 of {1, 500000} takes 1.5 s", r_old_select_1_5, 1, 0),
    ROW_BOARD("93 with a million microseconds: EINVAL", r_old_select_bad_fraction, -1, EINVAL),
    ROW_BOARD("373 with a mask waits its old time-out", r_old_pselect, 1, 0),
    ROW_BOARD("374 waits its old time-out, then sees the pipe readable", r_old_pollts, 11, 0),
    ROW_BOARD("345 waits its old time-out", r_old_kevent, 1, 0),
    ROW_BOARD("244: EAGAIN after the old time-out, then the pending SIGUSR1", r_old_sigtimedwait, 301, 0),
    ROW_BOARD("244 ended by a handled signal: ECANCELED, the rest written back", r_old_sigtimedwait_rest, -1,
              ECANCELED),
    // The older convention's table has no message-queue entries and no
    // old list wait.
    ROW_ABI_BOARD("265/266 to old deadlines: time-outs, then the message", r_old_mq_timed, 5, 0, -1, ENOSYS),
    ROW_ABI_BOARD("404 of 0: EINVAL", r_old_aio_suspend_0, -1, EINVAL, -1, ENOSYS),
    ROW_ABI_BOARD("404 above the limit: EINVAL", r_old_aio_suspend_above, -1, EINVAL, -1, ENOSYS),
    ROW_ABI_BOARD("404 of 1 from a bad list: EFAULT", r_old_aio_suspend_fault, -1, EFAULT, -1, ENOSYS),
    ROW_BOARD("320 to a real-time deadline 30 ms ahead: ETIMEDOUT", r_old_park50, -1, ETIMEDOUT),
    ROW_BOARD("434 to a real-time deadline 30 ms ahead: ETIMEDOUT", r_old_park60, -1, ETIMEDOUT),
    ROW_BOARD("320 unparking no such LWP: ESRCH", r_old_park50_unpark_missing, -1, ESRCH),

    // ---- sig

    // ---- ipc
    ROW_BOARD("301-303 status in the 5.0 records against the current ones", r_ipc50_status, 0, 0),
    ROW_BOARD("kern.ipc.sysvipc_info names 1-3 against names 4-6", r_sysvipc50_info, 0, 0),
    ROW_PRIV("301-303 status with the clock past 2038: times wrapped", r_ipc50_after_2038, 0, 0),

    // ---- net
    ROW_BOARD("old interface data of lo0 agrees with the current data", r_oifdata_lo0, 0, 0),
    ROW_BOARD("old interface data of no interface: ENXIO", r_oifdata_unknown, -1, ENXIO),
    ROW_BOARD("old get-and-zero as a user: EPERM", r_ozifdata_user, -1, EPERM),
    ROW_PRIV("old get-and-zero answers the counters and zeroes them", r_ozifdata_priv, 0, 0),

    // ---- dev
    ROW_BOARD("old pair request answers; its names against the current name request", r_ptm60_pair_and_names, 0, 0),
    ROW_PRIV("old random-source list and name against the current list", r_rnd50_sources, 0, 0),
    ROW_PRIV("the four old clock-control forms beside the current requests", r_clockctl50_forms, 0, 0),

};

ROWS_MAIN(rows)
