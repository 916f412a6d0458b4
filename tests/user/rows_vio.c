// Rows of the vector calls (readv, writev, preadv, pwritev): their counts,
// the total's limit checked before anything moves, the broken-pipe signal
// and the positioned forms.  ROW rows are portable and compared with the
// native run; ROW_BOARD rows check where this system deliberately differs
// from the native host (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>
#define PREADV(fd, iov, n, off) preadv((fd), (iov), (n), (off))
#define PWRITEV(fd, iov, n, off) pwritev((fd), (iov), (n), (off))
#define SIGACTION sigaction
#else
struct iovec {
    void* iov_base;
    size_t iov_len;
};
int open(const char* path, int flags, ...);
int close(int fd);
int read(int fd, void* buf, size_t n);
int readv(int fd, const struct iovec* iov, int n);
int writev(int fd, const struct iovec* iov, int n);
int pipe2(int* fildes, int flags);
// The table's own names of the mask calls (the old-convention runtime has
// no others).
int __sigprocmask14(int how, const sigset_t* set, sigset_t* oset);
int __sigpending14(sigset_t* set);
#define sigprocmask __sigprocmask14
#define sigpending __sigpending14
// The offset after a padding word the program may fill with anything.
#ifdef __ARM_EABI__
int preadv(int fd, const struct iovec* iov, int n, int pad, int64_t off);
int pwritev(int fd, const struct iovec* iov, int n, int pad, int64_t off);
#define PREADV(fd, iov, n, off) preadv((fd), (iov), (n), (int)0xdeadbeef, (off))
#define PWRITEV(fd, iov, n, off) pwritev((fd), (iov), (n), (int)0xdeadbeef, (off))
#else
// The old convention's stubs put the pad slot in themselves (with a value
// the kernel must not look at).
int preadv(int fd, const struct iovec* iov, int n, int64_t off);
int pwritev(int fd, const struct iovec* iov, int n, int64_t off);
#define PREADV(fd, iov, n, off) preadv((fd), (iov), (n), (off))
#define PWRITEV(fd, iov, n, off) pwritev((fd), (iov), (n), (off))
#endif
#ifdef __ARM_EABI__
#define SIGACTION sigaction
#else
// The current action call with the kernel's trampoline (a dropped signal
// needs none); the old-convention runtime's "sigaction" is the 1.3 call.
int __sigaction14(int sig, const struct sigaction* act, struct sigaction* oact);
#define SIGACTION __sigaction14
#endif
#define O_RDONLY 0x0
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_TRUNC 0x400
#endif
#define NOSIGPIPE_FLAG 0x1000000

static int same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int scratch(const char* name, const char* text) {
    int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return -1;
    struct iovec iov = {(void*)text, strlen(text)};
    if (writev(fd, &iov, 1) != (long)strlen(text)) return -1;
    return fd;
}

// ---- counts and lengths ----
static long r_readv_1025(void) {
    static struct iovec iov[1025];
    static char buf[1025];
    int fd = scratch("v1025", "hello");
    for (int i = 0; i < 1025; i++) iov[i] = (struct iovec){&buf[i], 1};
    return readv(fd, iov, 1025);
}
static long r_writev_1024_then_read(void) {
    static struct iovec iov[1024];
    static char one = 'z';
    int fd = scratch("v1024", "");
    for (int i = 0; i < 1024; i++) iov[i] = (struct iovec){&one, 1};
    if (writev(fd, iov, 1024) != 1024) return -2;
    close(fd);
    static char back[2048];
    fd = open("v1024", O_RDONLY);
    return read(fd, back, sizeof back);
}
#ifndef ROWS_NATIVE
static long r_readv_zero(void) {
    static char buf[4];
    int fd = scratch("v0", "hello");
    struct iovec iov[1] = {{buf, 1}};
    return readv(fd, iov, 0);
}
// The total is counted in 32 bits before the file sees anything.
static long r_writev_sum_over(void) {
    static char buf[32];
    int fd = scratch("vover", "");
    struct iovec iov[2] = {{buf, 0x7ffffff0}, {buf, 0x10}};
    return writev(fd, iov, 2);
}
static long r_writev_sum_over_writes_nothing(void) {
    static char buf[32];
    int fd = scratch("vover2", "");
    struct iovec iov[3] = {{(void*)"abc", 3}, {buf, 0x7ffffff0}, {buf, 0x10}};
    if (writev(fd, iov, 3) != -1) return -2;
    close(fd);
    fd = open("vover2", O_RDONLY);
    return read(fd, buf, sizeof buf);
}
static long r_writev_negative_length(void) {
    static char buf[8];
    int fd = scratch("vneg", "");
    struct iovec iov[1] = {{buf, (size_t)0x80000000u}};
    return writev(fd, iov, 1);
}
#endif
static long r_writev_bad_vector(void) {
    int fd = scratch("vbad", "");
    const struct iovec* volatile unmapped = (const struct iovec*)16;  // in the first page, never mapped
    return writev(fd, unmapped, 1);
}

// ---- pipes ----
// SIGPIPE held back: the row sees it pending, then it is dropped.
static long epipe_row(int flags) {
    int f[2];
    if (pipe2(f, flags) != 0) return -2;
    close(f[0]);
    sigset_t hold, before, pend;
    sigemptyset(&hold);
    sigaddset(&hold, SIGPIPE);
    sigprocmask(SIG_BLOCK, &hold, &before);
    struct iovec iov[2] = {{(void*)"ab", 2}, {(void*)"c", 1}};
    const long r = writev(f[1], iov, 2);
    const int e = errno;
    sigemptyset(&pend);
    sigpending(&pend);
    const int pending = sigismember(&pend, SIGPIPE);
    struct sigaction ign, old;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    SIGACTION(SIGPIPE, &ign, &old);  // drops the pending one
    SIGACTION(SIGPIPE, &old, NULL);
    sigprocmask(SIG_SETMASK, &before, NULL);
    close(f[1]);
    if (r != -1 || e != EPIPE) return -3;
    return pending;
}
static long r_writev_epipe_signals(void) { return epipe_row(0); }
#ifndef ROWS_NATIVE
static long r_writev_epipe_nosigpipe(void) { return epipe_row(NOSIGPIPE_FLAG); }
#endif
static long r_preadv_pipe(void) {
    int f[2];
    if (pipe2(f, 0) != 0) return -2;
    static char buf[4];
    struct iovec iov = {buf, 4};
    return PREADV(f[0], &iov, 1, 0);
}

// ---- positioned ----
static long r_pwritev_preadv_offset(void) {
    int fd = scratch("vpos", "0123456789");
    struct iovec w[2] = {{(void*)"x", 1}, {(void*)"yz", 2}};
    if (PWRITEV(fd, w, 2, 4) != 3) return -2;
    static char a[2], b[3];
    struct iovec r[2] = {{a, 2}, {b, 3}};
    if (PREADV(fd, r, 2, 3) != 5) return -3;
    if (!same(a, "3x", 2) || !same(b, "yz7", 3)) return -4;
    // The file's own position is still at the end of what scratch wrote.
    static char rest[4];
    struct iovec t = {rest, 4};
    return readv(fd, &t, 1);
}
static long r_preadv_negative_offset(void) {
    int fd = scratch("vnegoff", "abc");
    static char buf[4];
    struct iovec iov = {buf, 4};
    return PREADV(fd, &iov, 1, -1);
}

static const struct row rows[] = {
    ROW("readv of 1025 entries", r_readv_1025, -1, EINVAL),
    ROW("writev of 1024 one-byte entries, read back", r_writev_1024_then_read, 1024, 0),
    // The native host takes no entries as a transfer of nothing.
    ROW_BOARD("readv of no entries", r_readv_zero, -1, EINVAL),
    // The native host caps the transfer instead of refusing it.
    ROW_BOARD("writev whose lengths pass 2^31 - 1", r_writev_sum_over, -1, EINVAL),
    ROW_BOARD("writev past 2^31 - 1 writes nothing first", r_writev_sum_over_writes_nothing, 0, 0),
    ROW_BOARD("writev of a length above 2^31 - 1", r_writev_negative_length, -1, EINVAL),
    ROW("writev of a vector at a faulting address", r_writev_bad_vector, -1, EFAULT),
    ROW("writev without a reader: EPIPE and SIGPIPE", r_writev_epipe_signals, 1, 0),
    // A flag the native host has not.
    ROW_BOARD("writev on a no-SIGPIPE pipe without a reader: EPIPE, no signal", r_writev_epipe_nosigpipe, 0, 0),
    ROW("preadv on a pipe", r_preadv_pipe, -1, ESPIPE),
    ROW("pwritev and preadv at offsets leave the position", r_pwritev_preadv_offset, 0, 0),
    ROW("preadv at a negative offset", r_preadv_negative_offset, -1, EINVAL),
};

ROWS_MAIN(rows)
