// Rows of select and poll, run in the program's scratch directory: a
// regular file is always ready, a closed descriptor is EBADF for select
// and POLLNVAL for poll, a negative poll descriptor is skipped, and the
// argument checks.  ROW rows are portable and compared with the native
// run; ROW_BOARD rows give the reason on each.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#else
#include "ipc_user.h"
typedef struct {
    uint32_t bits[8];
} fd_set;
#define FD_ZERO(s) memset((s), 0, sizeof *(s))
#define FD_SET(d, s) ((s)->bits[(d) / 32] |= 1u << ((d) % 32))
#define FD_ISSET(d, s) (((s)->bits[(d) / 32] >> ((d) % 32)) & 1)
int open(const char* path, int flags, ...);
int close(int fd);
int write(int fd, const void* buf, size_t n);
int __select50(int nd, fd_set* in, fd_set* ou, fd_set* ex, struct timeval* tv);
#define select(nd, in, ou, ex, tv) __select50((nd), (in), (ou), (ex), (tv))
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_TRUNC 0x400
#endif

// A file of the scratch directory holding one byte, open for both ways.
static int plain(const char* name) {
    int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return -1;
    if (write(fd, "x", 1) != 1) return -1;
    return fd;
}

// A descriptor number with nothing open at it.
static int closed_fd(const char* name) {
    int fd = plain(name);
    if (fd < 0) return -1;
    close(fd);
    return fd;
}

static long poll_one(int fd, short events, int timeout, short* revents) {
    struct pollfd p = {fd, events, 0x5555};
    int r = poll(&p, 1, timeout);
    *revents = p.revents;
    return r;
}

static long r_poll_file_ready(void) {
    short rev;
    int fd = plain("pollfile");
    if (poll_one(fd, POLLIN | POLLOUT, -1, &rev) != 1) return -1;
    return (rev & (POLLIN | POLLOUT)) == (POLLIN | POLLOUT);
}
static long r_poll_file_only_asked(void) {
    short rev;
    int fd = plain("pollasked");
    if (poll_one(fd, POLLOUT, 0, &rev) != 1) return -1;
    return (rev & (POLLIN | POLLOUT)) == POLLOUT;
}
static long r_poll_closed_invalid(void) {
    short rev;
    int fd = closed_fd("pollclosed");
    long n = poll_one(fd, POLLIN, 0, &rev);
    return n == 1 && rev == POLLNVAL;
}
static long r_poll_negative_skipped(void) {
    short rev;
    long n = poll_one(-3, POLLIN, 0, &rev);
    return n == 0 && rev == 0;
}
static long r_poll_none_zero_timeout(void) { return poll(NULL, 0, 0); }
static long r_poll_mixed_counts(void) {
    int fd = plain("pollmixed");
    int gone = closed_fd("pollgone");
    struct pollfd p[3] = {{fd, POLLIN, 0}, {-1, POLLIN, 7}, {gone, POLLIN, 0}};
    long n = poll(p, 3, 0);
    return n * 100 + (p[1].revents == 0) * 10 + (p[2].revents == POLLNVAL);
}
static long r_poll_bad_array(void) {
    struct pollfd* volatile bad = (struct pollfd*)8;  // out of the compiler's sight
    return poll(bad, 1, 0);
}

static long r_select_file_both(void) {
    int fd = plain("selboth");
    fd_set in, ou;
    FD_ZERO(&in);
    FD_ZERO(&ou);
    FD_SET(fd, &in);
    FD_SET(fd, &ou);
    struct timeval tv = {0, 0};
    long n = select(fd + 1, &in, &ou, NULL, &tv);
    return n * 10 + (FD_ISSET(fd, &in) && FD_ISSET(fd, &ou));
}
static long r_select_closed_ebadf(void) {
    int fd = closed_fd("selclosed");
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    struct timeval tv = {0, 0};
    return select(fd + 1, &in, NULL, NULL, &tv);
}
static long r_select_closed_at_nd_ignored(void) {
    int fd = closed_fd("selnd");
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    struct timeval tv = {0, 0};
    return select(fd, &in, NULL, NULL, &tv);
}
static long r_select_negative_nd(void) {
    struct timeval tv = {0, 0};
    return select(-1, NULL, NULL, NULL, &tv);
}
static long r_select_nothing_zero_timeout(void) {
    struct timeval tv = {0, 0};
    return select(0, NULL, NULL, NULL, &tv);
}
static long r_select_bad_set(void) {
    int fd = plain("selbadset");
    struct timeval tv = {0, 0};
    return select(fd + 1, (fd_set*)8, NULL, NULL, &tv);
}

#ifndef ROWS_NATIVE
static long r_select_bad_usec(void) {
    struct timeval tv = {0, 1000000};
    return select(0, NULL, NULL, NULL, &tv);
}
static long r_poll_minus_two(void) {
    short rev;
    return poll_one(-1, POLLIN, -2, &rev);
}
static long r_poll_minus_1500(void) {
    short rev;
    return poll_one(-1, POLLIN, -1500, &rev);
}

// kevent: 20 readable files registered and reported in one call, each
// event in its own slot with its file's data (1 byte left) and user word,
// nothing past the last slot.
static long r_kevent_twenty(void) {
    static struct kevent ch[20], ev[21];
    static int fds[20];
    char name[8] = "kev00";
    for (int i = 0; i < 20; i++) {
        name[3] = (char)('0' + i / 10), name[4] = (char)('0' + i % 10);
        const int w = plain(name);
        if (w < 0) return -2;
        close(w);
        fds[i] = open(name, O_RDWR);  // at offset 0: one byte to read
        if (fds[i] < 0) return -2;
        memset(&ch[i], 0, sizeof ch[i]);
        ch[i].ident = (uint32_t)fds[i];
        ch[i].filter = 0;  // read
        ch[i].flags = 0x1;  // add
        ch[i].udata = 0x1000u + (uint32_t)i;
    }
    memset(ev, 0x5a, sizeof ev);
    const int q = kqueue();
    if (q < 0) return -2;
    const struct timespec zero = {0};
    const int n = __kevent50(q, ch, 20, ev, 20, &zero);
    long r = n;
    unsigned seen = 0;
    for (int i = 0; i < n && r == 20; i++) {
        const uint32_t k = ev[i].udata - 0x1000u;
        if (k >= 20 || (seen & (1u << k)) || ev[i].ident != (uint32_t)fds[k] || ev[i].data != 1) r = 100 + i;
        seen |= 1u << k;
    }
    const unsigned char* past = (const unsigned char*)&ev[20];
    if (r == 20 && past[0] != 0x5a) r = 99;
    close(q);
    for (int i = 0; i < 20; i++) close(fds[i]);
    return r;
}
#endif

static const struct row rows[] = {
    ROW("poll of a regular file for reading and writing", r_poll_file_ready, 1, 0),
    ROW("poll of a regular file reports only the asked bits", r_poll_file_only_asked, 1, 0),
    ROW("poll of a closed descriptor is POLLNVAL and counts", r_poll_closed_invalid, 1, 0),
    ROW("poll skips a negative descriptor", r_poll_negative_skipped, 1, 0),
    ROW("poll of no entries with a zero time-out", r_poll_none_zero_timeout, 0, 0),
    ROW("poll counts ready and invalid entries, not skipped ones", r_poll_mixed_counts, 211, 0),
    ROW("poll of an unmapped array", r_poll_bad_array, -1, EFAULT),
    ROW("select of a regular file for reading and writing", r_select_file_both, 21, 0),
    ROW("select of a closed descriptor", r_select_closed_ebadf, -1, EBADF),
    ROW("select ignores a closed descriptor at nd", r_select_closed_at_nd_ignored, 0, 0),
    ROW("select with a negative nd", r_select_negative_nd, -1, EINVAL),
    ROW("select of nothing with a zero time-out", r_select_nothing_zero_timeout, 0, 0),
    ROW("select with an unmapped set", r_select_bad_set, -1, EFAULT),
    // Board only: a time-out below -1 ms is refused here; the host waits
    // without limit.
    // Board only: a microsecond count of a million or more is refused
    // here; the host carries it into the seconds.
    ROW_BOARD("select with a million microseconds", r_select_bad_usec, -1, EINVAL),
    ROW_BOARD("poll with a time-out of -2 ms", r_poll_minus_two, -1, EINVAL),
    ROW_BOARD("poll with a time-out of -1500 ms", r_poll_minus_1500, -1, EINVAL),
    // Board only: the host has no event queues.
    ROW_BOARD("kevent reports 20 readable files in one call", r_kevent_twenty, 20, 0),
};

ROWS_MAIN(rows)
