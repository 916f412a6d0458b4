// Rows of pipe and pipe2 and of the descriptor calls on pipes.  ROW rows
// are portable and compared with the native run; ROW_BOARD rows check
// where this system deliberately differs from the native host (the reason
// is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#define NOSIGPIPE_FLAG 0x1000000
static int pipe_pair(int* f) { return pipe(f); }
// Gives 1 for a FIFO, 0 for another file type and -1 when fstat fails, so r_fstat_fifo can tell a
// wrong type from a failed call.
static int fifo_type(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return S_ISFIFO(st.st_mode) ? 1 : 0;
}
#else
#include "ipc_user.h"
int pipe2(int* fildes, int flags);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int close(int fd);
int fcntl(int fd, int cmd, ...);
int fpathconf(int fd, int name);
int __fstat50(int fd, void* sb);
#define O_NONBLOCK 0x4
#define O_APPEND 0x8
#define O_CLOEXEC 0x400000
#define NOSIGPIPE_FLAG 0x1000000
#define F_GETFD 1
#define F_GETFL 3
#define FD_CLOEXEC 1
#define _PC_PIPE_BUF 6
// Where the stat record keeps the size (the old convention's record is
// 124 bytes, 64-bit fields aligned to 4).
#ifdef __ARM_EABI__
#define STAT_SIZE_AT 112
#else
// Must stay a multiple of 8, because r_fstat_size divides it to index an array of 64-bit words: 88
// / 8 is word 11, 112 / 8 is word 14.
#define STAT_SIZE_AT 88
#endif
// pipe answers with both descriptors in r0 and r1.
static int pipe_pair(int* f) {
    // Pinned to registers because the call returns two values, which a plain C prototype returning
    // int cannot express.
    register int r0 __asm("r0");
    register int r1 __asm("r1");
    uint32_t psr;
    // The flags are copied inside the same asm block, since instructions the compiler places after
    // it could change them.
    __asm volatile("swi 42\n\tmrs %2, cpsr" : "=r"(r0), "=r"(r1), "=r"(psr) : : "r2", "r3", "r12", "lr", "memory", "cc");
    // Bit 29 is the carry flag. When it is set, r0 holds an error number instead of a descriptor,
    // and f is left untouched.
    if ((psr & 0x20000000) != 0) {
        errno = r0;
        return -1;
    }
    f[0] = r0;
    f[1] = r1;
    return 0;
}
static int fifo_type(int fd) {
    uint64_t st[152 / 8];
    if (__fstat50(fd, st) != 0) return -1;
    // The mode is taken from the low half of the second 64-bit word; 0170000 masks the file type
    // bits and 0010000 is the FIFO type.
    return ((uint32_t)st[1] & 0170000) == 0010000 ? 1 : 0;
}
#endif

// ---- creation ----

static long r_pipe_pair_works(void) {
    int f[2];
    if (pipe_pair(f) != 0) return -1;
    char c = 0;
    if (f[0] < 0 || f[1] < 0 || f[0] == f[1]) return -2;
    // One byte fits in the empty pipe, so neither call blocks although a single thread does both.
    // The byte read is the result, hence 'p' in the table.
    if (write(f[1], "p", 1) != 1 || read(f[0], &c, 1) != 1) return -3;
    close(f[0]);
    close(f[1]);
    return c;
}
// Close-on-exec (10) and non-blocking (1) on each end, as two digits.
static long flags_of(int flags) {
    int f[2];
    if (pipe2(f, flags) != 0) return -1;
    long r = 0;
    // The read end's digits move up by 100 before the write end's are added. Both flags give 11,
    // then 11 * 100 + 11 = 1111; O_NONBLOCK alone gives 1, then 101.
    for (int i = 0; i < 2; i++)
        r = r * 100 + ((fcntl(f[i], F_GETFD) & FD_CLOEXEC) != 0) * 10 + ((fcntl(f[i], F_GETFL) & O_NONBLOCK) != 0);
    close(f[0]);
    close(f[1]);
    return r;
}
static long r_pipe2_plain(void) { return flags_of(0); }
static long r_pipe2_cloexec(void) { return flags_of(O_CLOEXEC); }
static long r_pipe2_nonblock(void) { return flags_of(O_NONBLOCK); }
static long r_pipe2_both(void) { return flags_of(O_CLOEXEC | O_NONBLOCK); }
static long r_pipe2_bad_flag(void) {
    int f[2];
    // O_APPEND is a real open flag but not one pipe2 accepts, so the row expects EINVAL.
    return pipe2(f, O_APPEND);
}
// An address on the unmapped first page, hidden from the compiler's checks.
static int* volatile bad_array = (int*)8;
static long r_pipe2_bad_array(void) { return pipe2(bad_array, 0); }
// The failed call made no descriptors: the next pipe gets the same ones.
static long r_pipe2_bad_array_leaves_none(void) {
    int f[2], g[2];
    // This first pipe only learns which numbers are free. Descriptors are handed out lowest first,
    // so one left behind by the faulting call would shift the numbers in g.
    if (pipe2(f, 0) != 0) return -2;
    close(f[0]);
    close(f[1]);
    if (pipe2(bad_array, 0) != -1) return -3;
    if (pipe2(g, 0) != 0) return -4;
    close(g[0]);
    close(g[1]);
    return g[0] == f[0] && g[1] == f[1];
}
#ifndef ROWS_NATIVE
// SIGPIPE at its default would end the program: the flag keeps it away.
static long r_pipe2_nosigpipe(void) {
    int f[2];
    if (pipe2(f, NOSIGPIPE_FLAG) != 0) return -2;
    close(f[0]);
    return write(f[1], "x", 1);
}
#endif

// ---- the wrong end, widowed pipes ----

static long r_write_read_end(void) {
    int f[2];
    if (pipe2(f, 0) != 0) return -2;
    // The descriptor is open, but not for writing, which is also reported as EBADF.
    return write(f[0], "x", 1);
}
static long r_read_write_end(void) {
    int f[2];
    char c;
    if (pipe2(f, 0) != 0) return -2;
    return read(f[1], &c, 1);
}
static long r_epipe_sigpipe_ignored(void) {
    // With the default action the signal would end the program before write could return EPIPE.
    // The old action is kept so that it can be put back after the write.
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, &old) != 0) return -2;
    int f[2];
    if (pipe2(f, 0) != 0) return -2;
    close(f[0]);
    const long r = write(f[1], "0123456789", 10);
    // Saved at once, because the sigaction and close calls that follow may overwrite errno, and
    // the row checks the value left by write.
    const int e = errno;
    sigaction(SIGPIPE, &old, NULL);
    close(f[1]);
    errno = e;
    return r;
}
// The bytes written before the close, then end of file: 3 and 0.
static long r_eof_after_writer_closes(void) {
    int f[2];
    char buf[16];
    if (pipe2(f, 0) != 0) return -2;
    if (write(f[1], "abc", 3) != 3) return -3;
    // Without this close the second read would block, since an empty pipe reports end of file only
    // when no writer is left.
    close(f[1]);
    const long first = read(f[0], buf, sizeof buf);
    const long second = read(f[0], buf, sizeof buf);
    close(f[0]);
    // 3 * 10 + 0 gives the 30 in the table.
    return first * 10 + second;
}
static long r_short_read(void) {
    int f[2];
    char buf[100];
    if (pipe2(f, 0) != 0) return -2;
    if (write(f[1], "0123456789", 10) != 10) return -3;
    // The write end is still open, so the short count comes from what is buffered and not from end
    // of file.
    const long r = read(f[0], buf, sizeof buf);
    close(f[0]);
    close(f[1]);
    return r;
}
static long r_nonblock_empty_read(void) {
    int f[2];
    char c;
    if (pipe2(f, O_NONBLOCK) != 0) return -2;
    // The write end must still be open here: with no writer the read would return 0 instead of
    // failing with EAGAIN.
    return read(f[0], &c, 1);
}
static long r_fstat_fifo(void) {
    int f[2];
    if (pipe2(f, 0) != 0) return -2;
    // Two FIFOs give 1 * 10 + 1 = 11; no other pair of answers adds up to 11.
    const long r = fifo_type(f[0]) * 10 + fifo_type(f[1]);
    close(f[0]);
    close(f[1]);
    return r;
}

// ---- this system's sizes ----

#ifndef ROWS_NATIVE
// Filled in 1 KiB steps until it would block.
static long capacity(int first_write) {
    int f[2];
    static char buf[100000];
    // Non-blocking is what ends the loop below: on a blocking pipe that nobody reads, the write to
    // a full pipe would never return.
    if (pipe2(f, O_NONBLOCK) != 0) return -2;
    long total = 0;
    if (first_write > 0) {
        // May accept only part of the request, so the returned count is added: of 100000 bytes the
        // table expects 65536 to fit in the end.
        const int n = write(f[1], buf, (size_t)first_write);
        if (n < 0) return -3;
        total = n;
    }
    for (;;) {
        const int n = write(f[1], buf, 1024);
        if (n < 0) break;
        total += n;
    }
    close(f[0]);
    close(f[1]);
    return total;
}
static long r_capacity(void) { return capacity(0); }
// The size equals that of buf in capacity; a larger value would read past its end.
static long r_capacity_big(void) { return capacity(100000); }
static long r_pipe_buf(void) {
    int f[2];
    if (pipe2(f, 0) != 0) return -2;
    return fpathconf(f[0], _PC_PIPE_BUF);
}
// 511 bytes free: an atomic write of 512 waits, 511 fit.
static long r_atomic_512_into_511(void) {
    int f[2];
    static char buf[16384];
    if (pipe2(f, O_NONBLOCK) != 0) return -2;
    // Leaves 16384 - 15873 = 511 bytes free, provided the pipe keeps its ordinary capacity of
    // 16384.
    if (write(f[1], buf, 16384 - 511) != 16384 - 511) return -3;
    // 512 is exactly PIPE_BUF, so the write must go in whole or not at all. A longer one could be
    // accepted in part and would not show the limit.
    if (write(f[1], buf, 512) != -1 || errno != EAGAIN) return -4;
    return write(f[1], buf, 511);
}
static long r_fstat_size(void) {
    int f[2];
    uint64_t st[152 / 8];
    if (pipe2(f, 0) != 0) return -2;
    if (write(f[1], "0123456789", 10) != 10) return -3;
    if (__fstat50(f[0], st) != 0) return -1;
    return (long)st[STAT_SIZE_AT / 8];
}
static long r_widowed_polls_readable(void) {
    int f[2];
    if (pipe2(f, 0) != 0) return -2;
    close(f[1]);
    // POLLHUP is reported without being asked for, so only POLLIN is requested. The zero timeout
    // makes poll return at once, so a pipe that is not ready gives -3 and no hang.
    struct pollfd p = {f[0], POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return -3;
    return p.revents;
}
#endif

// Each row holds a description, the function, its expected result and the expected errno. The
// functions in ROW_BOARD rows are compiled only without ROWS_NATIVE, so that macro must not refer
// to them in a native build.
static const struct row rows[] = {
    ROW("pipe gives a read end and a write end", r_pipe_pair_works, 'p', 0),
    ROW("pipe2 without flags: neither close-on-exec nor non-blocking", r_pipe2_plain, 0, 0),
    ROW("pipe2 with O_CLOEXEC: close-on-exec on both ends", r_pipe2_cloexec, 1010, 0),
    ROW("pipe2 with O_NONBLOCK: non-blocking on both ends", r_pipe2_nonblock, 101, 0),
    ROW("pipe2 with O_CLOEXEC and O_NONBLOCK", r_pipe2_both, 1111, 0),
    ROW("pipe2 with O_APPEND", r_pipe2_bad_flag, -1, EINVAL),
    ROW("pipe2 with its array on an unmapped page", r_pipe2_bad_array, -1, EFAULT),
    ROW("a pipe2 that faulted left no descriptors", r_pipe2_bad_array_leaves_none, 1, 0),
    ROW_BOARD("no-SIGPIPE pipe without a reader: EPIPE and no signal (a flag the native host has not)",
              r_pipe2_nosigpipe, -1, EPIPE),
    ROW("write on the read end", r_write_read_end, -1, EBADF),
    ROW("read on the write end", r_read_write_end, -1, EBADF),
    ROW("write without a reader, SIGPIPE ignored", r_epipe_sigpipe_ignored, -1, EPIPE),
    ROW("the bytes written, then end of file once the writer closed", r_eof_after_writer_closes, 30, 0),
    ROW("a read of 100 bytes with 10 buffered returns 10", r_short_read, 10, 0),
    ROW("non-blocking read of an empty pipe", r_nonblock_empty_read, -1, EAGAIN),
    ROW("fstat reports a FIFO on both ends", r_fstat_fifo, 11, 0),
    ROW_BOARD("capacity 16384 bytes (the native host's pipes are 64 KiB)", r_capacity, 16384, 0),
    ROW_BOARD("a large write into an empty pipe makes it 64 KiB (this system's big pipes)", r_capacity_big, 65536,
              0),
    ROW_BOARD("PIPE_BUF is 512 (the native host's is 4096)", r_pipe_buf, 512, 0),
    ROW_BOARD("512 bytes into 511 free: EAGAIN, 511 fit (sizes differ natively)", r_atomic_512_into_511, 511, 0),
    ROW_BOARD("fstat size is the bytes buffered (the native host reports 0)", r_fstat_size, 10, 0),
    ROW_BOARD("a widowed empty pipe polls readable and hung up (the native host reports hang-up only)",
              r_widowed_polls_readable, POLLIN | POLLHUP, 0),
};

ROWS_MAIN(rows)
