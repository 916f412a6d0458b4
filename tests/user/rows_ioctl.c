// Rows of ioctl's generic commands and the commands whose argument
// records a program of the older ARM convention lays out differently:
// the descriptor and file flags, the byte counts, commands no layer
// knows, and (board only) the interface requests of the loopback.  ROW
// rows are portable and compared with the native run.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#define CMD_UNKNOWN16 _IOWR('Z', 99, char[16])
#else
#include "socket_user.h"
int pipe2(int* fildes, int flags);
int close(int fd);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int fcntl(int fd, int cmd, ...);
int ioctl(int fd, unsigned long cmd, ...);
#define O_NONBLOCK 0x4
#define F_GETFD 1
#define F_GETFL 3
#define FIOCLEX 0x20006601UL
#define FIONCLEX 0x20006602UL
#define FIONREAD 0x4004667fUL
#define FIONBIO 0x8004667eUL
// Same encoding as the native _IOWR: 0xc0000000 is both directions, 0x10 the 16-byte size, 0x5a
// the letter 'Z' and 0x63 the number 99.
#define CMD_UNKNOWN16 0xc0105a63UL
#define SIOCGIFFLAGS 0xc0906911UL
#define SIOCGIFMTU 0xc090697eUL
#endif

// Shared by the rows that need a descriptor; -1 marks an empty slot, so each row must end with
// both slots closed and reset.
static int fds[2] = {-1, -1};
static void done(void) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    fds[0] = fds[1] = -1;
}
// Closes the row's descriptors without losing errno, which a close may overwrite. The argument is
// evaluated before the call, so an ioctl or read written inside ret(...) still runs on open
// descriptors.
static long ret(long r) {
    const int e = errno;
    done();
    errno = e;
    return r;
}

// ---- the descriptor and the file ----

static long r_fionbio_read(void) {
    if (pipe2(fds, 0) != 0) return -1;
    int on = 1;
    if (ioctl(fds[0], FIONBIO, &on) != 0) return ret(-1);
    char c;
    // The write end is still open here; were it closed, the read would give end of file (0)
    // instead of EAGAIN.
    return ret(read(fds[0], &c, 1));
}
static long r_fionbio_off(void) {
    if (pipe2(fds, 0) != 0) return -1;
    int on = 1, off = 0;
    if (ioctl(fds[0], FIONBIO, &on) != 0) return ret(-1);
    const int set = (fcntl(fds[0], F_GETFL) & O_NONBLOCK) != 0;
    if (ioctl(fds[0], FIONBIO, &off) != 0) return ret(-1);
    const int cleared = (fcntl(fds[0], F_GETFL) & O_NONBLOCK) == 0;
    // 11 means both steps worked: 1 * 10 + 1. A flag that stayed set after the second call would
    // give 10.
    return ret(set * 10 + cleared);
}
static long r_fionbio_bad_pointer(void) {
    if (pipe2(fds, 0) != 0) return -1;
    return ret(ioctl(fds[0], FIONBIO, (void*)16));
}
static long r_fioclex_then_fionclex(void) {
    if (pipe2(fds, 0) != 0) return -1;
    if (ioctl(fds[1], FIOCLEX) != 0) return ret(-1);
    const int on = fcntl(fds[1], F_GETFD);
    if (ioctl(fds[1], FIONCLEX) != 0) return ret(-1);
    // F_GETFD gives 1 while close-on-exec is set and 0 after it is cleared, so the digits are 1 *
    // 10 + 0 = 10; a flag left on would give 11.
    return ret(on * 10 + fcntl(fds[1], F_GETFD));
}

// ---- byte counts ----

static long r_fionread_pipe(void) {
    if (pipe2(fds, 0) != 0) return -1;
    if (write(fds[1], "hello", 5) != 5) return ret(-1);
    // Starts at a value no count can have, so a call that succeeds without storing anything shows
    // up as -1.
    int n = -1;
    if (ioctl(fds[0], FIONREAD, &n) != 0) return ret(-1);
    return ret(n);
}
static long r_fionread_socket(void) {
    // What is written to one end is counted at the other, hence the write on fds[0] and the query
    // on fds[1].
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, fds) != 0) return -1;
    if (write(fds[0], "abc", 3) != 3) return ret(-1);
    int n = -1;
    if (ioctl(fds[1], FIONREAD, &n) != 0) return ret(-1);
    return ret(n);
}

// ---- commands nobody knows ----

static long r_unknown_on_pipe(void) {
    if (pipe2(fds, 0) != 0) return -1;
    char buf[16] = {0};
    return ret(ioctl(fds[0], CMD_UNKNOWN16, buf));
}
static long r_unknown_leaves_buffer(void) {
    if (pipe2(fds, 0) != 0) return -1;
    char buf[16];
    // Sixteen different nonzero bytes, 0x40 to 0x4f, so that clearing or shifting the buffer is
    // noticed.
    for (int i = 0; i < 16; i++) buf[i] = (char)(0x40 + i);
    (void)ioctl(fds[0], CMD_UNKNOWN16, buf);
    int same = 1;
    for (int i = 0; i < 16; i++) same &= buf[i] == (char)(0x40 + i);
    return ret(same);
}

// ---- interface requests of the loopback (board: lo0) ----

#ifndef ROWS_NATIVE
struct ifreq144 {
    char name[16];
    union {
        short flags;
        int mtu;
        unsigned char raw[128];
    } u;
};
// The size is also encoded in both SIOCGIF numbers: the 0x90 in 0xc0906911 is 144, made of the
// 16-byte name and the 128-byte union.
_Static_assert(sizeof(struct ifreq144) == 144, "the interface request is 144 bytes");
// The socket only carries the request and is closed before returning; the answer stays in the
// caller's record.
static long ifreq_lo0(unsigned long cmd, struct ifreq144* r) {
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, fds) != 0) return -1;
    memset(r, 0, sizeof *r);
    // Four bytes, to include the terminating zero.
    memcpy(r->name, "lo0", 4);
    return ret(ioctl(fds[0], cmd, r));
}
static long r_lo0_up(void) {
    struct ifreq144 r;
    if (ifreq_lo0(SIOCGIFFLAGS, &r) != 0) return -1;
    return (r.u.flags & 0x1) != 0;
}
static long r_lo0_mtu(void) {
    struct ifreq144 r;
    if (ifreq_lo0(SIOCGIFMTU, &r) != 0) return -1;
    return r.u.mtu > 0;
}
#endif

static const struct row rows[] = {
    ROW("FIONBIO makes a read of an empty pipe fail at once", r_fionbio_read, -1, EAGAIN),
    ROW("FIONBIO on then off, seen by F_GETFL", r_fionbio_off, 11, 0),
    ROW("FIONBIO with an argument address that faults", r_fionbio_bad_pointer, -1, EFAULT),
    ROW("FIOCLEX then FIONCLEX, seen by F_GETFD", r_fioclex_then_fionclex, 10, 0),
    ROW("FIONREAD of a pipe holding 5 bytes", r_fionread_pipe, 5, 0),
    ROW("FIONREAD of a stream socket holding 3 bytes", r_fionread_socket, 3, 0),
    ROW("a 16-byte command no layer knows, on a pipe", r_unknown_on_pipe, -1, ENOTTY),
    ROW("a 16-byte command no layer knows leaves the buffer alone", r_unknown_leaves_buffer, 1, 0),
    // Board only: the host names its loopback lo.
    ROW_BOARD("SIOCGIFFLAGS of lo0: up", r_lo0_up, 1, 0),
    ROW_BOARD("SIOCGIFMTU of lo0: positive", r_lo0_mtu, 1, 0),
};

ROWS_MAIN(rows)
