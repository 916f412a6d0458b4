// select, pselect, poll and pollts from a program, in the current
// directory (the test makes "urandom" there): time-outs on an empty pipe
// measured on the board's monotonic clock, the argument checks, readiness
// of a regular file and of the urandom device, two processes polling one
// pipe woken by a third's write, waits without limit ended by a signal,
// and pselect's temporary signal mask.  The first argument is the value
// kern.direct_select is expected to have ("0" or "1").

#define SORVIK_SIG_CALLS 1
#include "ipc_user.h"

int open(const char* path, int flags, ...);
int close(int fd);
int pipe2(int* fildes, int flags);
long read(int fd, void* buf, size_t len);
long write(int fd, const void* buf, size_t len);
int __select50(int nd, uint32_t* in, uint32_t* ou, uint32_t* ex, struct timeval* tv);
int __pselect50(int nd, uint32_t* in, uint32_t* ou, uint32_t* ex, const struct timespec* ts, const sigset_t* mask);
// A sysctl node as a query returns it (96 bytes): flags, number, name.
struct knode {
    uint32_t flags;
    int32_t num;
    char name[32];
    uint8_t rest[56];
};
_Static_assert(sizeof(struct knode) == 96, "sysctl nodes are 96 bytes");
#define CTL_KERN 1
#define SYSCTL_OP_QUERY (-2)
#define SYSCTL_VERSION 0x01000000u

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x200

// The board's clock ticks at 100 Hz.
#define TICK_NS 10000000LL

static int64_t now_ns(void) {
    struct timespec ts;
    CHECK(__clock_gettime50(CLOCK_MONOTONIC, &ts) == 0);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A time-out with nothing that can become ready: the call returns 0, no
// sooner than asked and within two ticks of it.
static void check_elapsed(const char* what, int result, int64_t start, int64_t asked_ns) {
    const int64_t took = now_ns() - start;
    printf("%s: %d after %d us (asked %d us)\n", what, result, (int)(took / 1000), (int)(asked_ns / 1000));
    CHECK(result == 0);
    CHECK(took >= asked_ns);
    CHECK(took <= asked_ns + 2 * TICK_NS);
}

static void check_timeouts(void) {
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    struct pollfd empty = {p[0], POLLIN, 0};
    int64_t t = now_ns();
    check_elapsed("poll 250 ms", poll(&empty, 1, 250), t, 250000000LL);
    CHECK(empty.revents == 0);

    uint32_t in = 1u << p[0];
    struct timeval tv = {1, 500000};
    t = now_ns();
    check_elapsed("select 1.5 s", __select50(p[0] + 1, &in, NULL, NULL, &tv), t, 1500000000LL);
    CHECK(in == 0);

    in = 1u << p[0];
    struct timespec ts = {0, 300000000, 0};
    t = now_ns();
    check_elapsed("pselect 300 ms", __pselect50(p[0] + 1, &in, NULL, NULL, &ts, NULL), t, 300000000LL);
    CHECK(in == 0);
    CHECK(close(p[0]) == 0);
    CHECK(close(p[1]) == 0);

    struct timespec zero = {0, 0, 0};
    CHECK(__pselect50(0, NULL, NULL, NULL, &zero, NULL) == 0);
    struct timeval tzero = {0, 0};
    CHECK(__select50(0, NULL, NULL, NULL, &tzero) == 0);
}

static void check_arguments(void) {
    struct pollfd pfd = {-1, POLLIN, 0};
    errno = 0;
    CHECK(poll(&pfd, 1, -2) == -1 && errno == EINVAL);
    struct timeval bad = {0, 1000000};
    errno = 0;
    CHECK(__select50(0, NULL, NULL, NULL, &bad) == -1 && errno == EINVAL);
    struct timespec negative = {-1, 0, 0};
    errno = 0;
    CHECK(__pollts50(&pfd, 1, &negative, NULL) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(__select50(-1, NULL, NULL, NULL, NULL) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(poll((struct pollfd*)4, 1, 0) == -1 && errno == EFAULT);
}

static void check_ready(void) {
    const int file = open("plain", O_CREAT | O_RDWR, 0644);
    CHECK(file >= 0);
    CHECK(write(file, "x", 1) == 1);
    const int urandom = open("urandom", O_RDONLY);
    CHECK(urandom >= 0);
    const int closed = 19;

    struct pollfd pfd[3] = {{file, POLLIN | POLLOUT, 0}, {urandom, POLLIN | POLLRDNORM, 0}, {closed, POLLIN, 0}};
    CHECK(poll(pfd, 3, -1) == 3);
    CHECK(pfd[0].revents == (POLLIN | POLLOUT));
    CHECK(pfd[1].revents == (POLLIN | POLLRDNORM));
    CHECK(pfd[2].revents == POLLNVAL);

    uint32_t in = (1u << file) | (1u << urandom), ou = 1u << file;
    struct timeval tv = {5, 0};
    CHECK(__select50(urandom > file ? urandom + 1 : file + 1, &in, &ou, NULL, &tv) == 3);
    CHECK(in == ((1u << file) | (1u << urandom)));
    CHECK(ou == 1u << file);

    CHECK(close(urandom) == 0);
    uint32_t gone = 1u << urandom;
    errno = 0;
    CHECK(__select50(urandom + 1, &gone, NULL, NULL, NULL) == -1 && errno == EBADF);
    CHECK(close(file) == 0);
}

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

// kern.direct_select, found by name under kern.
static int direct_select_value(void) {
    static struct knode kids[160];
    struct knode q;
    memset(&q, 0, sizeof q);
    q.flags = SYSCTL_VERSION;
    int mib[2] = {CTL_KERN, SYSCTL_OP_QUERY};
    size_t len = sizeof kids;
    if (__sysctl(mib, 2, kids, &len, &q, sizeof q) != 0) return -1;
    for (size_t i = 0; i < len / sizeof kids[0]; i++) {
        if (!same(kids[i].name, "direct_select")) continue;
        mib[1] = kids[i].num;
        int v = -1;
        size_t vlen = sizeof v;
        if (__sysctl(mib, 2, &v, &vlen, NULL, 0) != 0 || vlen != sizeof v) return -1;
        return v;
    }
    return -2;
}

// Two processes poll the read end of one empty pipe (the second is a
// collision on the first's record); a third process's write wakes both,
// and both see the pipe readable.
static void check_two_pollers_of_a_pipe(void) {
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    const int poller = fork();
    if (poller == 0) {
        struct pollfd pfd = {p[0], POLLIN, 0};
        const int r = poll(&pfd, 1, 5000);
        exit(r == 1 && (pfd.revents & POLLIN) != 0 ? 0 : 1);
    }
    const int writer = fork();
    if (writer == 0) {
        struct timespec ms100 = {0, 100000000, 0};
        (void)__pselect50(0, NULL, NULL, NULL, &ms100, NULL);
        exit(write(p[1], "w", 1) == 1 ? 0 : 1);
    }
    CHECK(poller > 0 && writer > 0);
    uint32_t in = 1u << p[0], ou = 1u << p[1];
    struct timeval tv = {5, 0};
    // The write end is ready at once; the read end is not yet.
    CHECK(__select50(p[1] + 1, NULL, &ou, NULL, &tv) == 1 && ou == 1u << p[1]);
    const int64_t t = now_ns();
    CHECK(__select50(p[0] + 1, &in, NULL, NULL, &tv) == 1 && in == 1u << p[0]);
    CHECK(now_ns() - t >= 90000000LL);
    int status = -1;
    CHECK(__wait450(poller, &status, 0, NULL) == poller && status == 0);
    CHECK(__wait450(writer, &status, 0, NULL) == writer && status == 0);
    char c = 0;
    CHECK(read(p[0], &c, 1) == 1 && c == 'w');
    CHECK(close(p[0]) == 0);
    CHECK(close(p[1]) == 0);
}

static volatile int wakes;
static void on_usr2(int sig) { wakes += sig == SIGUSR2; }

// A child that sends SIGUSR2 to parent after 100 ms, then ends.
static int poke_later(int parent) {
    const int pid = fork();
    if (pid != 0) return pid;
    struct timespec ms100 = {0, 100000000, 0};
    (void)__pselect50(0, NULL, NULL, NULL, &ms100, NULL);
    (void)kill(parent, SIGUSR2);
    exit(0);
}

// With no descriptors and no limit, only a signal ends the wait.
static void check_wait_ended_by_signal(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr2;
    CHECK(sigaction(SIGUSR2, &sa, NULL) == 0);
    const int me = getpid();
    struct {
        const char* what;
        int poll;
    } waits[] = {{"select without limit", 0}, {"poll without limit", 1}};
    for (unsigned i = 0; i < sizeof waits / sizeof waits[0]; i++) {
        const int child = poke_later(me);
        CHECK(child > 0);
        const int64_t t = now_ns();
        errno = 0;
        int r;
        if (waits[i].poll) {
            struct pollfd idle = {-1, POLLIN, 0};
            r = poll(&idle, 1, -1);
        } else {
            r = __select50(0, NULL, NULL, NULL, NULL);
        }
        const int64_t took = now_ns() - t;
        printf("%s: %d errno %d after %d us\n", waits[i].what, r, errno, (int)(took / 1000));
        CHECK(r == -1 && errno == EINTR);
        CHECK(wakes == (int)i + 1);
        CHECK(took >= 100000000LL);
        int status = -1;
        CHECK(__wait450(child, &status, 0, NULL) == child && status == 0);
    }
}

static volatile int caught;
static void on_usr1(int sig) { caught += sig == SIGUSR1; }

static void check_pselect_mask(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
    sigset_t block, old, after;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    CHECK(__sigprocmask14(SIG_BLOCK, &block, &old) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(caught == 0);

    // The mask lets the pending signal through for the call only.
    sigset_t open_mask;
    sigemptyset(&open_mask);
    struct timespec ts = {5, 0, 0};
    errno = 0;
    const int r = __pselect50(0, NULL, NULL, NULL, &ts, &open_mask);
    CHECK(r == -1 && errno == EINTR);
    CHECK(caught == 1);
    CHECK(__sigprocmask14(SIG_BLOCK, NULL, &after) == 0);
    CHECK(sigismember(&after, SIGUSR1));

    // pollts alike.
    CHECK(kill(getpid(), SIGUSR1) == 0);
    errno = 0;
    CHECK(__pollts50(NULL, 0, &ts, &open_mask) == -1 && errno == EINTR);
    CHECK(caught == 2);
    CHECK(__sigprocmask14(SIG_SETMASK, &old, NULL) == 0);
}

int main(int argc, char** argv) {
    const int direct = argc > 1 && argv[1][0] == '1';
    const int seen = direct_select_value();
    if (seen != direct) printf("kern.direct_select: %d, expected %d\n", seen, direct);
    CHECK(seen == direct);
    check_timeouts();
    check_arguments();
    check_ready();
    check_two_pollers_of_a_pipe();
    check_wait_ended_by_signal();
    check_pselect_mask();
    exit(failures);
}
