// Pipes between two processes: a mebibyte in odd-sized writes checked by
// a running sum, end of file once the writer is gone, EPIPE with SIGPIPE
// (or without it under the no-SIGPIPE flag) once the reader is gone, and
// the non-blocking answers, SIGIO to the owner, the byte counts and the
// event filters.  Children end with the raw exit call so that
// only this process reports.

#include "sorvik_user.h"

int pipe2(int* fildes, int flags);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int close(int fd);
int fcntl(int fd, int cmd, ...);
int ioctl(int fd, unsigned long com, ...);
int kqueue(void);

struct kev {
    uint32_t ident, filter, flags, fflags;
    int64_t data;
    uint32_t udata, pad;
};
_Static_assert(sizeof(struct kev) == 32, "kevent is 32 bytes");
int __kevent50(int kq, const struct kev* changes, size_t nchanges, struct kev* events, size_t nevents,
               const struct timespec* timeout);
#define EVFILT_READ 0u
#define EVFILT_WRITE 1u
#define KEV_ADD 0x1u
#define KEV_EOF 0x8000u

#define O_NONBLOCK 0x4
#define O_NOSIGPIPE 0x1000000
#define F_GETFL 3
#define STREAM_BYTES (1u << 20)
#define SIGIO 23
#define FIOASYNC 0x8004667dUL
#define FIONREAD 0x4004667fUL
#define FIOSETOWN 0x8004667cUL
#define FIOGETOWN 0x4004667bUL
#define FIONWRITE 0x40046679UL
#define FIONSPACE 0x40046678UL

static void child_exit(int code) {
    syscall(SYS_exit, code);
    for (;;) {
    }
}

static int wait_child(int pid) {
    int status = -1;
    if (__wait450(pid, &status, 0, NULL) != pid) return -1;
    return status;
}

// The stream's bytes and its write sizes come from one seeded sequence,
// so both sides can compute them.
static uint32_t next_rand(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    return *s >> 8;
}

static uint32_t fnv(uint32_t h, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

static unsigned char chunk[9000];

static void check_stream(void) {
    int f[2];
    CHECK(pipe2(f, 0) == 0);
    uint32_t expect = 2166136261u;
    {
        uint32_t s = 77;
        for (uint32_t sent = 0; sent < STREAM_BYTES;) {
            uint32_t n = 1 + next_rand(&s) % sizeof chunk;
            if (n > STREAM_BYTES - sent) n = STREAM_BYTES - sent;
            for (uint32_t i = 0; i < n; i++) chunk[i] = (unsigned char)next_rand(&s);
            expect = fnv(expect, chunk, n);
            sent += n;
        }
    }
    const int pid = fork();
    if (pid == 0) {
        close(f[0]);
        uint32_t s = 77;
        for (uint32_t sent = 0; sent < STREAM_BYTES;) {
            uint32_t n = 1 + next_rand(&s) % sizeof chunk;
            if (n > STREAM_BYTES - sent) n = STREAM_BYTES - sent;
            for (uint32_t i = 0; i < n; i++) chunk[i] = (unsigned char)next_rand(&s);
            if (write(f[1], chunk, n) != (int)n) child_exit(1);
            sent += n;
        }
        child_exit(0);
    }
    CHECK(pid > 0);
    close(f[1]);
    uint32_t got = 2166136261u, total = 0, s = 5;
    static unsigned char buf[12000];
    for (;;) {
        const int n = read(f[0], buf, 1 + next_rand(&s) % sizeof buf);
        if (n <= 0) {
            CHECK(n == 0);
            break;
        }
        got = fnv(got, buf, (size_t)n);
        total += (uint32_t)n;
    }
    CHECK(total == STREAM_BYTES);
    CHECK(got == expect);
    if (got != expect || total != STREAM_BYTES) printf("stream: %u bytes, sum %x, expected %x\n", (unsigned)total, (unsigned)got, (unsigned)expect);
    CHECK(wait_child(pid) == 0);
    // The writer is gone: end of file, again and again.
    CHECK(read(f[0], buf, 10) == 0);
    close(f[0]);
}

static void check_eof_after_writer_exits(void) {
    int f[2];
    CHECK(pipe2(f, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        close(f[0]);
        child_exit(write(f[1], "abc", 3) == 3 ? 0 : 1);
    }
    close(f[1]);
    char buf[16];
    CHECK(read(f[0], buf, sizeof buf) == 3);
    CHECK(read(f[0], buf, sizeof buf) == 0);
    CHECK(wait_child(pid) == 0);
    close(f[0]);
}

static volatile int sigpipes;
static void on_sigpipe(int sig) {
    if (sig == SIGPIPE) sigpipes++;
}

// The reader is another process that has exited.
static void check_widowed_writes(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigpipe;
    CHECK(sigaction(SIGPIPE, &sa, NULL) == 0);
    static const struct {
        int flags;
        int signals;
    } cases[] = {{0, 1}, {O_NOSIGPIPE, 0}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int f[2];
        CHECK(pipe2(f, cases[i].flags) == 0);
        const int pid = fork();
        if (pid == 0) child_exit(0);
        close(f[0]);
        CHECK(wait_child(pid) == 0);
        sigpipes = 0;
        errno = 0;
        CHECK(write(f[1], "0123456789", 10) == -1 && errno == EPIPE);
        CHECK(sigpipes == cases[i].signals);
        close(f[1]);
    }
    sa.sa_handler = SIG_DFL;
    CHECK(sigaction(SIGPIPE, &sa, NULL) == 0);
    // Left at its default, the signal ends the writer.
    int f[2];
    CHECK(pipe2(f, 0) == 0);
    close(f[0]);
    const int pid = fork();
    if (pid == 0) {
        (void)write(f[1], "x", 1);
        child_exit(7);
    }
    close(f[1]);
    const int status = wait_child(pid);
    CHECK((status & 0x7f) == SIGPIPE);
}

static void check_nonblocking(void) {
    int f[2];
    CHECK(pipe2(f, O_NONBLOCK) == 0);
    CHECK((fcntl(f[0], F_GETFL) & O_NONBLOCK) != 0);
    char buf[4096];
    errno = 0;
    CHECK(read(f[0], buf, sizeof buf) == -1 && errno == EAGAIN);
    memset(buf, 'n', sizeof buf);
    int total = 0;
    for (int i = 0; i < 10; i++) {
        const int n = write(f[1], buf, sizeof buf);
        if (n < 0) {
            CHECK(errno == EAGAIN);
            break;
        }
        total += n;
    }
    CHECK(total == 16384);
    errno = 0;
    CHECK(write(f[1], buf, 1) == -1 && errno == EAGAIN);
    // Room for 100 bytes is not room for an atomic 512.
    CHECK(read(f[0], buf, 100) == 100);
    errno = 0;
    CHECK(write(f[1], buf, 512) == -1 && errno == EAGAIN);
    CHECK(write(f[1], buf, 100) == 100);
    close(f[0]);
    close(f[1]);
}

static volatile int sigios;
static void on_sigio(int sig) {
    if (sig == SIGIO) sigios++;
}

// The read end's owner hears of data written, once asynchronous mode is
// on; the counts through ioctl.
static void check_async_and_counts(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigio;
    CHECK(sigaction(SIGIO, &sa, NULL) == 0);
    int f[2];
    CHECK(pipe2(f, 0) == 0);
    int pid = getpid(), owner = 0, on = 1, n = -1;
    CHECK(ioctl(f[0], FIOSETOWN, &pid) == 0);
    CHECK(ioctl(f[0], FIOGETOWN, &owner) == 0 && owner == pid);
    CHECK(write(f[1], "a", 1) == 1);
    CHECK(sigios == 0);
    CHECK(ioctl(f[0], FIOASYNC, &on) == 0);
    CHECK(write(f[1], "bc", 2) == 2);
    CHECK(sigios == 1);
    CHECK(ioctl(f[0], FIONREAD, &n) == 0 && n == 3);
    CHECK(ioctl(f[1], FIONWRITE, &n) == 0 && n == 3);
    CHECK(ioctl(f[1], FIONSPACE, &n) == 0 && n == 16384 - 3);
    close(f[0]);
    CHECK(ioctl(f[1], FIONWRITE, &n) == 0 && n == 0);
    CHECK(ioctl(f[1], FIONSPACE, &n) == 0 && n == 0);
    close(f[1]);
    sa.sa_handler = SIG_DFL;
    CHECK(sigaction(SIGIO, &sa, NULL) == 0);
}

// One filter's answer right now: 1 with the event, 0 for none, -1 on error.
static int kev_now(int kq, struct kev* out) {
    static const struct timespec zero;
    return __kevent50(kq, NULL, 0, out, 1, &zero);
}

static int kev_add(int kq, int fd, uint32_t filter) {
    struct kev k;
    memset(&k, 0, sizeof k);
    k.ident = (uint32_t)fd;
    k.filter = filter;
    k.flags = KEV_ADD;
    return __kevent50(kq, &k, 1, NULL, 0, NULL);
}

// The read and write filters through an event queue: the bytes held, the
// room left, and end of file once the other end has gone.
static void check_event_filters(void) {
    int f[2];
    CHECK(pipe2(f, O_NONBLOCK) == 0);
    const int kq = kqueue();
    CHECK(kq >= 0);
    struct kev ev;
    CHECK(kev_add(kq, f[0], EVFILT_READ) == 0);
    CHECK(kev_now(kq, &ev) == 0);
    CHECK(write(f[1], "0123456789", 10) == 10);
    CHECK(kev_now(kq, &ev) == 1 && ev.filter == EVFILT_READ && ev.data == 10 && (ev.flags & KEV_EOF) == 0);
    close(f[1]);
    CHECK(kev_now(kq, &ev) == 1 && ev.data == 10 && (ev.flags & KEV_EOF) != 0);
    close(f[0]);
    close(kq);

    CHECK(pipe2(f, O_NONBLOCK) == 0);
    const int kq2 = kqueue();
    CHECK(kev_add(kq2, f[1], EVFILT_WRITE) == 0);
    CHECK(kev_now(kq2, &ev) == 1 && ev.filter == EVFILT_WRITE && ev.data == 16384);
    static char fill[16384];
    CHECK(write(f[1], fill, sizeof fill - 100) == (int)sizeof fill - 100);
    CHECK(kev_now(kq2, &ev) == 0);  // 100 bytes free: less than an atomic write
    close(f[0]);
    CHECK(kev_now(kq2, &ev) == 1 && ev.data == 0 && (ev.flags & KEV_EOF) != 0);
    // No write filter on a read end whose writer has gone.
    int g[2];
    CHECK(pipe2(g, 0) == 0);
    close(g[1]);
    errno = 0;
    CHECK(kev_add(kq2, g[0], EVFILT_WRITE) == -1 && errno == EBADF);
    close(g[0]);
    close(f[1]);
    close(kq2);
}

int main(void) {
    check_stream();
    check_eof_after_writer_exits();
    check_widowed_writes();
    check_nonblocking();
    check_async_and_counts();
    check_event_filters();
    exit(failures);
}
