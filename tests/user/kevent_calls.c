// Event queues from a program, in the scratch directory the test made
// (with the urandom node in it): process tracking across a fork with the
// child's exit status, a forked child's view of the parent's queue, the
// signal filter's count, a pipe's read knote in each reporting mode, a
// tmpfs file's read and vnode filters, a queue watched by poll and by
// another queue, the random device, the timer's rate and kevent's
// time-out, both on the emulated clock.

#include "fs_user.h"
#include "ipc_user.h"

int fcntl(int fd, int cmd, ...);
int pipe2(int* fds, int flags);

#define EVFILT_READ 0u
#define EVFILT_WRITE 1u
#define EVFILT_VNODE 3u
#define EVFILT_PROC 4u
#define EVFILT_SIGNAL 5u
#define EVFILT_TIMER 6u
#define KEV_ADD 0x1u
#define KEV_DELETE 0x2u
#define KEV_ONESHOT 0x10u
#define KEV_CLEAR 0x20u
#define KEV_ERROR 0x4000u
#define KEV_EOF 0x8000u
#define PNOTE_EXIT 0x80000000u
#define PNOTE_FORK 0x40000000u
#define PNOTE_TRACK 0x1u
#define PNOTE_CHILD 0x4u
#define VNOTE_WRITE 0x2u
#define VNOTE_RENAME 0x20u
#define F_GETFD 1
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1
#define O_CLOEXEC 0x400000

static struct kevent change(uint32_t ident, uint32_t filter, uint32_t flags, uint32_t fflags, int64_t data,
                            uint32_t udata) {
    struct kevent k = {ident, filter, flags, fflags, data, udata, 0};
    return k;
}

static int add(int kq, struct kevent k) { return __kevent50(kq, &k, 1, NULL, 0, NULL); }

// Events waiting now (no sleep).
static int ready(int kq, struct kevent* out, size_t n) {
    static const struct timespec zero = {0, 0, 0};
    return __kevent50(kq, NULL, 0, out, n, &zero);
}

static int64_t now_ns(void) {
    struct timespec ts;
    if (__clock_gettime50(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The child sees no queue at the parent's number; it makes one of its
// own to sleep on, and ends with 5 when all that went as expected.
static void child_body(int parent_kq) {
    errno = 0;
    const int inherited = __kevent50(parent_kq, NULL, 0, NULL, 0, NULL);
    const int ebadf = inherited == -1 && errno == EBADF;
    const int own = kqueue();
    const struct timespec nap = {0, 200 * 1000 * 1000, 0};
    struct kevent none;
    const int slept = __kevent50(own, NULL, 0, &none, 1, &nap);
    raw_exit(ebadf && own >= 0 && slept == 0 ? 5 : 6);
}

static void check_tracking(void) {
    const int kq = kqueue();
    CHECK(kq >= 0);
    const int me = getpid();
    errno = 0;
    const int added = add(kq, change((uint32_t)me, EVFILT_PROC, KEV_ADD, PNOTE_EXIT | PNOTE_FORK | PNOTE_TRACK, 0, 77));
    CHECK(added == 0);
    if (added != 0) printf("process filter: errno %d\n", errno);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) child_body(kq);

    int saw_fork = 0, saw_child = 0, saw_exit = 0;
    for (int round = 0; round < 20 && !(saw_fork && saw_child && saw_exit); round++) {
        const struct timespec wait = {1, 0, 0};
        struct kevent got[4];
        const int n = __kevent50(kq, NULL, 0, got, 4, &wait);
        CHECK(n >= 0);
        for (int i = 0; i < n; i++) {
            const struct kevent* k = &got[i];
            if (k->ident == (uint32_t)me && (k->fflags & PNOTE_FORK)) {
                saw_fork++;
                CHECK(k->udata == 77);
            }
            if (k->ident == (uint32_t)pid && (k->fflags & PNOTE_CHILD) && !(k->fflags & PNOTE_EXIT)) {
                saw_child++;
                CHECK(k->data == me);
                CHECK(k->udata == 77);
            }
            if (k->ident == (uint32_t)pid && (k->fflags & PNOTE_EXIT)) {
                saw_exit++;
                CHECK(k->data == 0x500);
                CHECK((k->flags & KEV_EOF) != 0);
                if (k->data != 0x500) printf("exit note data %x\n", (unsigned)k->data);
            }
        }
    }
    CHECK(saw_fork == 1);
    CHECK(saw_child == 1);
    CHECK(saw_exit == 1);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    CHECK(status == 0x500);
    // A process that is gone cannot be watched: the error comes back as a
    // record while there is room for one.
    struct kevent k = change((uint32_t)pid, EVFILT_PROC, KEV_ADD, PNOTE_EXIT, 0, 0), out;
    CHECK(__kevent50(kq, &k, 1, &out, 1, NULL) == 1);
    CHECK(out.flags == KEV_ERROR && out.data == ESRCH);
    CHECK(close(kq) == 0);
}

// A pipe's read knote with unread data: level-triggered it reports at
// every call, with KEV_CLEAR only after more data, with KEV_ONESHOT once,
// after which it no longer exists.
static void check_pipe_modes(void) {
    static const struct {
        const char* what;
        uint32_t flags;
        int second, after_write;  // events on the second call, and after more data
        int64_t data_after;
    } cases[] = {
        {"level", 0, 1, 1, 2},
        {"clear", KEV_CLEAR, 0, 1, 2},
        {"one-shot", KEV_ONESHOT, 0, 0, 0},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int p[2] = {-1, -1};
        CHECK(pipe2(p, 0) == 0);
        const int kq = kqueue();
        CHECK(write(p[1], "x", 1) == 1);
        CHECK(add(kq, change((uint32_t)p[0], EVFILT_READ, KEV_ADD | cases[i].flags, 0, 0, 0)) == 0);
        struct kevent got[2];
        int n = ready(kq, got, 2);
        CHECK(n == 1 && got[0].data == 1);
        n = ready(kq, got, 2);
        CHECK(n == cases[i].second);
        CHECK(write(p[1], "y", 1) == 1);
        n = ready(kq, got, 2);
        CHECK(n == cases[i].after_write);
        if (n == 1) CHECK(got[0].data == cases[i].data_after);
        if (n != cases[i].after_write) printf("pipe %s: %d events after the second write\n", cases[i].what, n);
        errno = 0;
        const int del = add(kq, change((uint32_t)p[0], EVFILT_READ, KEV_DELETE, 0, 0, 0));
        CHECK(cases[i].flags == KEV_ONESHOT ? del == -1 && errno == ENOENT : del == 0);
        CHECK(close(kq) == 0 && close(p[0]) == 0 && close(p[1]) == 0);
    }
}

static void check_signal_count(void) {
    const int kq = kqueue();
    struct sigaction ign = {0}, old;
    ign.sa_handler = SIG_IGN;
    CHECK(sigaction(SIGUSR1, &ign, &old) == 0);
    CHECK(add(kq, change(SIGUSR1, EVFILT_SIGNAL, KEV_ADD, 0, 0, 0)) == 0);
    for (int i = 0; i < 3; i++) CHECK(kill(getpid(), SIGUSR1) == 0);
    struct kevent got[2];
    CHECK(ready(kq, got, 2) == 1);
    CHECK(got[0].ident == SIGUSR1 && got[0].data == 3);
    CHECK(ready(kq, got, 2) == 0);
    CHECK(sigaction(SIGUSR1, &old, NULL) == 0);
    CHECK(close(kq) == 0);
}

// A tmpfs file: the read filter of a reader follows the size; the vnode
// filter reports the write and the rename.  Returns the reader, kept
// open with unread data for the queue-watching checks.
static int check_file_filters(void) {
    const int w = open("kq_file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    const int r = open("kq_file", O_RDONLY);
    CHECK(w >= 0 && r >= 0);
    const int kq = kqueue();
    CHECK(add(kq, change((uint32_t)r, EVFILT_READ, KEV_ADD, 0, 0, 1)) == 0);
    CHECK(add(kq, change((uint32_t)w, EVFILT_VNODE, KEV_ADD | KEV_CLEAR, VNOTE_WRITE | VNOTE_RENAME, 0, 2)) == 0);
    struct kevent got[4];
    CHECK(ready(kq, got, 4) == 0);

    CHECK(write(w, "hello", 5) == 5);
    int n = ready(kq, got, 4);
    CHECK(n == 2);
    int seen = 0;
    for (int i = 0; i < n; i++) {
        if (got[i].udata == 1 && got[i].ident == (uint32_t)r && got[i].data == 5) seen |= 1;
        if (got[i].udata == 2 && got[i].fflags == VNOTE_WRITE) seen |= 2;
    }
    CHECK(seen == 3);

    CHECK(rename("kq_file", "kq_file2") == 0);
    n = ready(kq, got, 4);
    CHECK(n == 2);  // the reader's level-triggered knote again, and the rename
    seen = 0;
    for (int i = 0; i < n; i++) {
        if (got[i].udata == 1) seen |= 1;
        if (got[i].udata == 2 && got[i].fflags == VNOTE_RENAME) seen |= 2;
    }
    CHECK(seen == 3);
    CHECK(close(kq) == 0);
    CHECK(close(w) == 0);
    return r;
}

static void check_watched_queue(int reader) {
    const int watched = kqueue1(O_CLOEXEC), watcher = kqueue();
    CHECK(watched >= 0 && watcher >= 0);
    CHECK(fcntl(watched, F_GETFD) == FD_CLOEXEC);
    CHECK(fcntl(watcher, F_GETFD) == 0);
    CHECK((fcntl(watched, F_GETFL) & 3) == O_RDWR);
    errno = 0;
    CHECK(fcntl(watched, F_SETFL, 0) == -1 && errno == ENOTTY);
    char c;
    errno = 0;
    CHECK(read(watched, &c, 1) == -1 && errno == ENXIO);

    struct pollfd p = {watched, POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 0);
    errno = 0;
    CHECK(add(watcher, change((uint32_t)watched, EVFILT_WRITE, KEV_ADD, 0, 0, 0)) == -1 && errno == EPERM);
    CHECK(add(watcher, change((uint32_t)watched, EVFILT_READ, KEV_ADD, 0, 0, 9)) == 0);
    struct kevent got[2];
    CHECK(ready(watcher, got, 2) == 0);

    CHECK(add(watched, change((uint32_t)reader, EVFILT_READ, KEV_ADD, 0, 0, 0)) == 0);
    p.revents = 0;
    CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLIN);
    CHECK(ready(watcher, got, 2) == 1);
    CHECK(got[0].ident == (uint32_t)watched && got[0].data == 1 && got[0].udata == 9);
    CHECK(close(watcher) == 0);
    CHECK(close(watched) == 0);
}

static void check_random_device(void) {
    const int fd = open("urandom", O_RDONLY);
    CHECK(fd >= 0);
    struct pollfd p = {fd, POLLIN | POLLRDNORM, 0};
    CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0);
    const int kq = kqueue();
    CHECK(add(kq, change((uint32_t)fd, EVFILT_READ, KEV_ADD, 0, 0, 0)) == 0);
    struct kevent got[1];
    CHECK(ready(kq, got, 1) == 1 && got[0].ident == (uint32_t)fd);
    CHECK(close(kq) == 0);
    CHECK(close(fd) == 0);
}

// A 1 ms timer fires once a tick: about 100 expirations in an emulated
// second, counted across the sleeps of another queue.
static void check_timer_rate(void) {
    const int kq = kqueue(), idle = kqueue();
    CHECK(add(kq, change(1, EVFILT_TIMER, KEV_ADD, 0, 1, 0)) == 0);
    const int64_t t0 = now_ns();
    const struct timespec second = {1, 0, 0};
    struct kevent got[1];
    CHECK(__kevent50(idle, NULL, 0, got, 1, &second) == 0);
    CHECK(ready(kq, got, 1) == 1);
    const int64_t elapsed = now_ns() - t0;
    const int64_t want = elapsed / 10000000;  // ticks of 10 ms
    CHECK(got[0].data >= want - 1 && got[0].data <= want + 1);
    CHECK(got[0].data >= 99 && got[0].data <= 103);
    printf("timer: %d expirations in %d us\n", (int)got[0].data, (int)(elapsed / 1000));
    CHECK(close(kq) == 0);
    CHECK(close(idle) == 0);
}

static void check_timeout(void) {
    const int kq = kqueue();
    const struct timespec t = {0, 300 * 1000 * 1000, 0};
    struct kevent got[1];
    const int64_t t0 = now_ns();
    CHECK(__kevent50(kq, NULL, 0, got, 1, &t) == 0);
    const int64_t slept = now_ns() - t0;
    CHECK(slept >= 300000000);
    CHECK(slept <= 320000000);  // within two ticks
    printf("timeout: %d us\n", (int)(slept / 1000));
    const struct timespec bad = {0, 1000000000, 0};
    errno = 0;
    CHECK(__kevent50(kq, NULL, 0, got, 1, &bad) == -1 && errno == EINVAL);
    CHECK(close(kq) == 0);
}

int main(void) {
    check_tracking();
    check_signal_count();
    check_pipe_modes();
    const int reader = check_file_filters();
    check_watched_queue(reader);
    CHECK(close(reader) == 0);
    CHECK(unlink("kq_file2") == 0);
    check_random_device();
    check_timer_rate();
    check_timeout();
    exit(failures);
}
