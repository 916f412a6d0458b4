// The interval timers from a user program: setitimer comes back, getitimer
// shows the time left, the signals arrive on the emulated clock, a zero
// value disarms, and bad requests are refused.

#include "itimer_user.h"
#include "sorvik_user.h"

#define SIGVTALRM 26
#define SIGPROF 27
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#define ITIMER_MONOTONIC 3


static volatile int hits[NSIG];
static void on_signal(int sig) { hits[sig]++; }

static int64_t now_us(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static struct itimerval itv_us(int64_t value_us, int64_t interval_us) {
    struct itimerval v;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = value_us / 1000000;
    v.it_value.tv_usec = (int32_t)(value_us % 1000000);
    v.it_interval.tv_sec = interval_us / 1000000;
    v.it_interval.tv_usec = (int32_t)(interval_us % 1000000);
    return v;
}

static int64_t value_us(const struct itimerval* v) { return v->it_value.tv_sec * 1000000 + v->it_value.tv_usec; }

static void catch_signal(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    CHECK(sigaction(sig, &sa, NULL) == 0);
}

// Spins for us of emulated time, or until sig has been taken `until`
// times; returns the time spent.  Mostly in user mode, so that the virtual
// timer, which counts user time alone, keeps pace with the others: the
// board emulator charges each read of the clock's counter that follows
// another as a poll (up to the next timer interrupt, which then lands in
// the kernel), so the clock is read only after some milliseconds of
// counting.
static int64_t spin(int64_t us, int sig, int until) {
    const int64_t start = now_us();
    int64_t t = start;
    while (t - start < us && (until == 0 || hits[sig] < until)) {
        for (volatile int i = 0; i < 200000; i++) {
        }
        t = now_us();
    }
    return t - start;
}

static void check_real_one_shot(void) {
    catch_signal(SIGALRM);
    hits[SIGALRM] = 0;
    struct itimerval v = itv_us(100000, 0), left, old;
    const int64_t start = now_us();
    CHECK(__setitimer50(ITIMER_REAL, &v, NULL) == 0);
    CHECK(__getitimer50(ITIMER_REAL, &left) == 0);
    CHECK(value_us(&left) > 50000 && value_us(&left) <= 100000);
    CHECK(left.it_interval.tv_sec == 0 && left.it_interval.tv_usec == 0);
    (void)spin(1000000, SIGALRM, 1);
    const int64_t took = now_us() - start;
    CHECK(hits[SIGALRM] == 1);
    if (took < 90000 || took > 150000) printf("one-shot after %d us\n", (int)took);
    CHECK(took >= 90000 && took <= 150000);
    // Once only, and disarmed afterwards.
    (void)spin(200000, SIGALRM, 2);
    CHECK(hits[SIGALRM] == 1);
    CHECK(__setitimer50(ITIMER_REAL, NULL, &old) == 0);
    CHECK(value_us(&old) == 0);
}

static void check_real_periodic(void) {
    catch_signal(SIGALRM);
    hits[SIGALRM] = 0;
    struct itimerval v = itv_us(50000, 50000), off = itv_us(0, 0), old;
    CHECK(__setitimer50(ITIMER_REAL, &v, NULL) == 0);
    (void)spin(1000000, SIGALRM, 0);
    CHECK(__setitimer50(ITIMER_REAL, &off, &old) == 0);
    const int n = hits[SIGALRM];
    if (n < 18 || n > 21) printf("periodic: %d signals in 1 s\n", n);
    CHECK(n >= 18 && n <= 21);
    CHECK(old.it_interval.tv_sec == 0 && old.it_interval.tv_usec == 50000);
    // The zero value stopped it.
    (void)spin(200000, SIGALRM, 0);
    CHECK(hits[SIGALRM] == n);
    struct itimerval left;
    CHECK(__getitimer50(ITIMER_REAL, &left) == 0);
    CHECK(value_us(&left) == 0 && left.it_interval.tv_usec == 0);
}

// The virtual and profiling timers count the process's own time: a user
// spin charges both.
static void check_process_time(void) {
    static const struct {
        int which, sig;
    } cases[] = {{ITIMER_VIRTUAL, SIGVTALRM}, {ITIMER_PROF, SIGPROF}, {ITIMER_MONOTONIC, SIGALRM}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        catch_signal(cases[i].sig);
        hits[cases[i].sig] = 0;
        struct itimerval v = itv_us(50000, 0), left, off = itv_us(0, 0);
        CHECK(__setitimer50(cases[i].which, &v, NULL) == 0);
        CHECK(__getitimer50(cases[i].which, &left) == 0);
        CHECK(value_us(&left) > 0 && value_us(&left) <= 50000);
        const int64_t took = spin(1000000, cases[i].sig, 1);
        if (hits[cases[i].sig] != 1 || took < 40000 || took > 150000)
            printf("timer %d: %d signals after %d us\n", cases[i].which, hits[cases[i].sig], (int)took);
        CHECK(hits[cases[i].sig] == 1);
        CHECK(took >= 40000 && took <= 150000);
        CHECK(__setitimer50(cases[i].which, &off, NULL) == 0);
    }
}

static void check_errors(void) {
    struct itimerval bad_usec = itv_us(0, 0), neg = itv_us(0, 0), good = itv_us(100000, 0), bad_iv = itv_us(0, 0);
    bad_usec.it_value.tv_usec = 1000000;
    neg.it_value.tv_sec = -1;
    bad_iv.it_value.tv_sec = 1;
    bad_iv.it_interval.tv_usec = -1;
    static const struct {
        int which;
        int ptr;  // 0 good, 1 bad value, 2 negative, 3 bad interval, 4 unmapped
        int err;
    } cases[] = {
        {4, 0, EINVAL},  {-1, 0, EINVAL},           {ITIMER_REAL, 1, EINVAL},
        {ITIMER_REAL, 2, EINVAL}, {ITIMER_REAL, 3, EINVAL}, {ITIMER_REAL, 4, EFAULT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const struct itimerval* p = cases[i].ptr == 0   ? &good
                                    : cases[i].ptr == 1 ? &bad_usec
                                    : cases[i].ptr == 2 ? &neg
                                    : cases[i].ptr == 3 ? &bad_iv
                                                        : (const struct itimerval*)4;
        errno = 0;
        const int r = __setitimer50(cases[i].which, p, NULL);
        if (r != -1 || errno != cases[i].err) printf("setitimer case %d: %d errno %d\n", (int)i, r, errno);
        CHECK(r == -1 && errno == cases[i].err);
    }
    struct itimerval left;
    errno = 0;
    CHECK(__getitimer50(4, &left) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(__getitimer50(ITIMER_REAL, (struct itimerval*)4) == -1 && errno == EFAULT);
    // None of the refused requests armed the timer.
    CHECK(__getitimer50(ITIMER_REAL, &left) == 0 && value_us(&left) == 0);
}

int main(void) {
    check_real_one_shot();
    check_real_periodic();
    check_process_time();
    check_errors();
    return failures;
}
