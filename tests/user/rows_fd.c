// Rows of the descriptor calls and the generic read, write and ioctl path,
// run in the program's scratch directory.  ROW rows are portable and
// compared with the native run; ROW_BOARD rows check where this system
// deliberately differs from the native host (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
// posix_fadvise returns the error number as its value instead of setting errno, so the rows pass
// this macro's result through rows_err.
#define FADVISE(fd, off, len, advice) posix_fadvise((fd), (off), (len), (advice))
// An ioctl encoded with an argument length of 4097 (this system's layout:
// copy-out bit 30, length in bits 16-28, group 'f').
#define IOCTL_LEN_4097 0x50016663UL
#else
// The calls as this system's table has them: 64-bit arguments after a
// padding word.
struct iovec {
    void* iov_base;
    size_t iov_len;
};
int open(const char* path, int flags, ...);
int chdir(const char* path);
int close(int fd);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int readv(int fd, const struct iovec* iov, int n);
int writev(int fd, const struct iovec* iov, int n);
int ioctl(int fd, unsigned long com, ...);
int fcntl(int fd, int cmd, ...);
int dup(int fd);
int dup2(int from, int to);
int dup3(int from, int to, int flags);
int flock(int fd, int how);
int __fstat50(int fd, void* sb);
#ifdef __ARM_EABI__
// The pad fills the odd register after fd, because the EABI starts a 64-bit argument at an even
// one: fd in r0, pad in r1, off in r2 and r3, the rest on the stack.
int __posix_fadvise50(int fd, int pad, int64_t off, int64_t len, int advice);
#define FADVISE(fd, off, len, advice) __posix_fadvise50((fd), 0, (off), (len), (advice))
#else
// The old convention's stub puts the pad slot in itself.
int __posix_fadvise50(int fd, int64_t off, int64_t len, int advice);
#define FADVISE(fd, off, len, advice) __posix_fadvise50((fd), (off), (len), (advice))
#endif
// Worked out: 0x50016663 >> 16 is 0x5001, and its low 13 bits are 0x1001, which is 4097; 0x66 is
// 'f'.
#define IOCTL_LEN_4097 0x50016663UL
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
// The access mode is a two-bit number, not a set of flags: O_RDONLY is 0, so mask with this and
// compare rather than test a bit.
#define O_ACCMODE 0x3
#define O_NONBLOCK 0x4
#define O_APPEND 0x8
#define O_SHLOCK 0x10
#define O_EXLOCK 0x20
#define O_CREAT 0x200
#define O_TRUNC 0x400
#define O_CLOEXEC 0x400000
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 7
#define F_SETLK 8
#define F_SETLKW 9
#define F_DUPFD_CLOEXEC 12
#define FD_CLOEXEC 1
#define F_RDLCK 1
#define F_UNLCK 2
#define F_WRLCK 3
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
// The length bits are 0 here, so this request carries no argument and the rows call ioctl with two
// parameters.
#define FIOCLEX 0x20006601UL
#define POSIX_FADV_NORMAL 0
#define SEEK_SET 0
#define SEEK_CUR 1
// The kernel reads this record by position, so the field order and widths must stay: 8 + 8 + 4 + 2
// + 2 = 24 bytes with no padding.
struct flock {
    int64_t l_start;
    int64_t l_len;
    int32_t l_pid;
    int16_t l_type;
    int16_t l_whence;
};
_Static_assert(sizeof(struct flock) == 24, "struct flock is 24 bytes");
#endif

// A file of the scratch directory holding "hello", open with flags.
static int hello(const char* name, int flags) {
    int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return -1;
    if (write(fd, "hello", 5) != 5) return -1;
    close(fd);
    return open(name, flags);
}

// The lock description of a whole-file or ranged record lock.
static struct flock lock_of(int type, int64_t start, int64_t len) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = (short)type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

// ---- dup, dup2, dup3 ----


static long r_dup_bad(void) { return dup(-1); }
// The target is 1048576, so the row depends on the soft descriptor limit being no higher than
// that.
static long r_dup2_above_limit(void) {
    int fd = hello("dup2lim", O_RDONLY);
    return dup2(fd, 1 << 20);
}
// The descriptor's number is not known in advance, so the row answers 1 when the two are equal.
static long r_dup2_self(void) {
    int fd = hello("dup2self", O_RDONLY);
    return dup2(fd, fd) == fd;
}
// The target differs from fd, so the EINVAL cannot come from the native host's refusal of equal
// descriptors.
static long r_dup3_bad_flag(void) {
    int fd = hello("dup3bad", O_RDONLY);
    return dup3(fd, fd + 1, O_APPEND);
}
static long r_dup3_cloexec(void) {
    int fd = hello("dup3cx", O_RDONLY);
    if (dup3(fd, fd + 3, O_CLOEXEC) != fd + 3) return -1;
    // hello opened fd without close-on-exec, so a 1 (FD_CLOEXEC) here was set by dup3 on the new
    // number.
    return fcntl(fd + 3, F_GETFD);
}
#ifndef ROWS_NATIVE
static long r_dup3_self(void) {
    int fd = hello("dup3self", O_RDONLY);
    return dup3(fd, fd, O_CLOEXEC) == fd;
}
static long r_dup3_nonblock_shared(void) {
    int fd = hello("dup3nb", O_RDONLY);
    if (dup3(fd, fd + 2, O_NONBLOCK) != fd + 2) return -1;
    // The flag is set through the duplicate but read through the original. Status flags belong to
    // the open file that both share, while close-on-exec belongs to each descriptor.
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
#endif

// ---- fcntl ----

static long r_dupfd_negative(void) {
    int fd = hello("dupfdneg", O_RDONLY);
    return fcntl(fd, F_DUPFD, -1);
}
static long r_dupfd_cloexec(void) {
    int fd = hello("dupfdcx", O_RDONLY);
    // The result is the lowest free number from 10 up, so the row checks for at least 10 rather
    // than for exactly 10.
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (nfd < 10) return -1;
    return fcntl(nfd, F_GETFD);
}
static long r_setfd_getfd(void) {
    int fd = hello("setfd", O_RDONLY);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
    long on = fcntl(fd, F_GETFD);
    if (fcntl(fd, F_SETFD, 0) != 0) return -1;
    // Both readings go into one number: 1 then 0 gives 10. A flag that is not cleared would give
    // 11, and one that is not set would give 0.
    return on * 10 + fcntl(fd, F_GETFD);
}
// Read-write and append, as 1 + 2.
static long r_getfl_rw_append(void) {
    int fd = hello("getfl", O_RDWR | O_APPEND);
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -1;
    // Testing by name keeps the answer at 3 on both systems, although their flag bits differ.
    return ((fl & O_ACCMODE) == O_RDWR) + 2 * ((fl & O_APPEND) != 0);
}
#ifndef ROWS_NATIVE
static long r_getfl_rw_append_raw(void) {
    int fd = hello("getflraw", O_RDWR | O_APPEND);
    return fcntl(fd, F_GETFL);
}
#endif
static long r_setfl_nonblock(void) {
    int fd = hello("setfl", O_RDONLY);
    if (fcntl(fd, F_SETFL, O_NONBLOCK | O_APPEND) != 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    // The file was opened with neither flag, so 1 + 2 = 3 means F_SETFL set both; append alone
    // would give 2.
    return ((fl & O_NONBLOCK) != 0) + 2 * ((fl & O_APPEND) != 0);
}
static long r_fcntl_unknown(void) {
    int fd = hello("fcntlunk", O_RDONLY);
    return fcntl(fd, 99, 0);
}
static long r_fcntl_bad_fd(void) { return fcntl(-1, F_GETFL); }

// ---- record locks ----

static long r_setlk_bad_type(void) {
    int fd = hello("lkbadtype", O_RDWR);
    // The range is a valid whole-file one, which leaves the type as the only thing to refuse.
    struct flock fl = lock_of(7, 0, 0);
    return fcntl(fd, F_SETLK, &fl);
}
static long r_setlk_negative_start(void) {
    int fd = hello("lkneg", O_RDWR);
    struct flock fl = lock_of(F_WRLCK, -5, 1);
    return fcntl(fd, F_SETLK, &fl);
}
static long r_setlk_write_on_readonly(void) {
    int fd = hello("lkro", O_RDONLY);
    struct flock fl = lock_of(F_WRLCK, 0, 0);
    return fcntl(fd, F_SETLK, &fl);
}
#ifndef ROWS_NATIVE
static long r_setlk_cur_overflow(void) {
    int fd = hello("lkcurover", O_RDWR);
    char c;
    if (read(fd, &c, 1) != 1) return -1;  // the offset is 1
    // The start is relative to the offset: 1 + (2^63 - 1) does not fit in 64 signed bits. Without
    // the one-byte read the sum would still fit, so that read is essential.
    struct flock fl = lock_of(F_WRLCK, INT64_MAX, 1);
    fl.l_whence = SEEK_CUR;
    return fcntl(fd, F_SETLK, &fl);
}
#endif
static long r_getlk_own(void) {
    int fd = hello("lkown", O_RDWR);
    struct flock fl = lock_of(F_WRLCK, 0, 0);
    if (fcntl(fd, F_SETLK, &fl) != 0) return -1;
    // The query asks for a write lock on byte 10, inside the range already locked. F_GETLK
    // overwrites l_type with F_UNLCK when nothing stands in the way.
    struct flock q = lock_of(F_WRLCK, 10, 1);
    if (fcntl(fd, F_GETLK, &q) != 0) return -1;
    return q.l_type == F_UNLCK;  // a process's own lock never blocks it
}
static long r_setlk_negative_length(void) {
    int fd = hello("lkneglen", O_RDWR);
    // A negative length covers the bytes before the start, from start + len to start - 1.
    struct flock fl = lock_of(F_WRLCK, 10, -5);  // bytes 5-9
    if (fcntl(fd, F_SETLK, &fl) != 0) return -1;
    struct flock un = lock_of(F_UNLCK, 0, 0);
    return fcntl(fd, F_SETLK, &un);
}

// ---- flock and open-time locks ----

static long r_flock_nb_alone(void) {
    int fd = hello("flocknb", O_RDONLY);
    // LOCK_NB only modifies a request; without shared, exclusive or unlock there is no operation
    // to carry out.
    return flock(fd, LOCK_NB);
}
static long r_flock_conflict(void) {
    int a = hello("flockx", O_RDONLY);
    // A second open, unlike dup, makes a separate file object, so the two locks conflict even
    // within one process. LOCK_NB matters below: without it the process would wait for itself.
    int b = open("flockx", O_RDONLY);
    if (flock(a, LOCK_EX) != 0) return -1;
    return flock(b, LOCK_SH | LOCK_NB);
}
static long r_flock_shared_by_dup(void) {
    int a = hello("flockdup", O_RDONLY);
    int b = dup(a);
    if (flock(a, LOCK_EX) != 0) return -1;
    return flock(b, LOCK_EX | LOCK_NB);  // the same file object holds it
}
static long r_flock_released_by_close(void) {
    int a = hello("flockcl", O_RDONLY);
    int b = open("flockcl", O_RDONLY);
    if (flock(a, LOCK_EX) != 0) return -1;
    // This is the only descriptor of that file object, so closing it drops the lock. LOCK_NB turns
    // a lock that was wrongly kept into an error instead of a hang.
    close(a);
    return flock(b, LOCK_EX | LOCK_NB);
}
#ifndef ROWS_NATIVE
static long r_open_exlock_nonblock(void) {
    int a = hello("exlock", O_RDONLY);
    if (flock(a, LOCK_SH) != 0) return -1;
    // O_NONBLOCK makes the open fail at once; without it the open would wait for a shared lock
    // that this same process holds.
    return open("exlock", O_RDONLY | O_EXLOCK | O_NONBLOCK);
}
static long r_open_exlock_then_flock(void) {
    // The lock is taken by the second open inside hello, after the writing descriptor has been
    // closed.
    int a = hello("exlock2", O_RDONLY | O_EXLOCK);
    if (a < 0) return -1;
    int b = open("exlock2", O_RDONLY);
    return flock(b, LOCK_SH | LOCK_NB);
}
#endif

// ---- read, write, readv, writev ----

static long r_read_zero(void) {
    char c;
    int fd = hello("readzero", O_RDONLY);
    // The file still has five unread bytes, so the 0 comes from the count and not from the end of
    // the file.
    return read(fd, &c, 0);
}
static long r_read_writeonly(void) {
    char c;
    int fd = hello("readwo", O_WRONLY);
    return read(fd, &c, 1);
}
static long r_write_readonly(void) {
    int fd = hello("writero", O_RDONLY);
    return write(fd, "x", 1);
}
static long r_read_bad_buffer(void) {
    int fd = hello("readfault", O_RDONLY);
    // volatile makes the compiler load the pointer at run time, so it cannot reason about a
    // constant bad address.
    void* volatile unmapped = (void*)16;  // in the first page, never mapped
    return read(fd, unmapped, 5);
}
static long r_readv_1025(void) {
    // Every vector is valid, so the count, one above the accepted 1024, is what gets refused.
    // Being static keeps the large array off the stack.
    static struct iovec iov[1025];
    static char buf[1025];
    int fd = hello("readv1025", O_RDONLY);
    for (int i = 0; i < 1025; i++) {
        iov[i].iov_base = &buf[i];
        iov[i].iov_len = 1;
    }
    return readv(fd, iov, 1025);
}
static long r_readv_1024(void) {
    static struct iovec iov[1024];
    static char buf[1024];
    int fd = hello("readv1024", O_RDONLY);
    for (int i = 0; i < 1024; i++) {
        iov[i].iov_base = &buf[i];
        iov[i].iov_len = 1;
    }
    return readv(fd, iov, 1024);  // "hello": five one-byte vectors filled
}
static long r_readv_sum_max(void) {
    static char buf[16];
    int fd = hello("readvmax", O_RDONLY);
    // The lengths claim far more than buf holds. This works because the file has just five bytes,
    // so the read ends inside buf; the file must not grow past the buffer.
    struct iovec iov[2] = {{buf, 0x7ffffff0}, {buf + 8, 0xf}};  // 2^31 - 1 bytes
    return readv(fd, iov, 2);
}
#ifndef ROWS_NATIVE
static long r_readv_sum_over(void) {
    static char buf[16];
    int fd = hello("readvover", O_RDONLY);
    // One byte more than in r_readv_sum_max: 0x7ffffff0 + 0x10 = 0x80000000, which no longer fits
    // a signed 32-bit count.
    struct iovec iov[2] = {{buf, 0x7ffffff0}, {buf + 8, 0x10}};  // 2^31 bytes
    return readv(fd, iov, 2);
}
static long r_readv_zero(void) {
    static char buf[4];
    int fd = hello("readv0", O_RDONLY);
    // The vector itself is usable, so the refusal concerns the count of 0.
    struct iovec iov[1] = {{buf, 1}};
    return readv(fd, iov, 0);
}
#endif
static long r_writev_gathers(void) {
    int fd = open("writev", O_CREAT | O_TRUNC | O_RDWR, 0644);
    // The empty vector in the middle must add nothing and must not end the transfer: 2 + 0 + 3 =
    // 5. The casts are needed because iov_base is not const.
    struct iovec iov[3] = {{(void*)"ab", 2}, {(void*)"", 0}, {(void*)"cde", 3}};
    if (writev(fd, iov, 3) != 5) return -1;
    close(fd);
    char got[8] = {0};
    fd = open("writev", O_RDONLY);
    // Asking for 8 bytes and getting 5 also shows that nothing extra was written.
    if (read(fd, got, sizeof got) != 5) return -1;
    return got[0] == 'a' && got[1] == 'b' && got[2] == 'c' && got[3] == 'd' && got[4] == 'e';
}
static long r_append_writes_at_end(void) {
    // The reopened descriptor starts at offset 0, so without O_APPEND the "!" would replace the
    // "h" and the file would stay at five bytes. Reading six with "!" last rules that out.
    int fd = hello("append", O_WRONLY | O_APPEND);
    if (write(fd, "!", 1) != 1) return -1;
    close(fd);
    char got[8] = {0};
    fd = open("append", O_RDONLY);
    return read(fd, got, sizeof got) == 6 && got[5] == '!';
}

// ---- ioctl, fstat, fadvise, close ----

static long r_ioctl_len_4097(void) {
    int fd = hello("ioctl4097", O_RDONLY);
    // The buffer is larger than the 4097 bytes encoded in the request, so its size cannot be the
    // cause of the error.
    static char arg[8192];
    return ioctl(fd, IOCTL_LEN_4097, arg);
}
static long r_ioctl_fioclex(void) {
    int fd = hello("fioclex", O_RDONLY);
    if (ioctl(fd, FIOCLEX) != 0) return -1;
    return fcntl(fd, F_GETFD);
}
static long r_ioctl_bad_fd(void) { return ioctl(-1, FIOCLEX); }
static long r_fstat_size(void) {
    int fd = hello("fstat", O_RDONLY);
#ifdef ROWS_NATIVE
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return (long)st.st_size;
#elif defined(__ARM_EABI__)
    // 19 * 8 = 152 bytes, as 64-bit words so that the record is aligned for its 8-byte fields. The
    // size lies at byte 112, which is word 14.
    uint64_t st[19];
    _Static_assert(sizeof st == 152, "room for the stat record");
    if (__fstat50(fd, st) != 0) return -1;
    return (long)st[112 / 8];
#else
    // The old convention's record: 124 bytes, the size at 88.
    uint32_t st[31];
    if (__fstat50(fd, st) != 0) return -1;
    // Byte 88 is word 22. Only 32 bits are read, which is enough for a size of 5.
    return (long)st[88 / 4];
#endif
}
static long r_fadvise_negative_length(void) {
    int fd = hello("fadvneg", O_RDONLY);
    // rows_err brings the returned error number into the -1 and errno form that the table
    // compares.
    return rows_err(FADVISE(fd, 0, -1, POSIX_FADV_NORMAL));
}
static long r_fadvise_bad_advice(void) {
    int fd = hello("fadvbad", O_RDONLY);
    // Offset 0 and length 0 form a valid range, so the advice value is what gets refused.
    return rows_err(FADVISE(fd, 0, 0, 99));
}
static long r_fadvise_negative_offset(void) {
    int fd = hello("fadvnegoff", O_RDONLY);
    return rows_err(FADVISE(fd, -1, 10, POSIX_FADV_NORMAL));
}
static long r_fadvise_normal(void) {
    int fd = hello("fadvok", O_RDONLY);
    // The range runs past the five bytes of the file, which is allowed.
    return rows_err(FADVISE(fd, 0, 100, POSIX_FADV_NORMAL));
}
static long r_close_twice(void) {
    int fd = hello("close2", O_RDONLY);
    if (close(fd) != 0) return -1;
    // Nothing may be opened between the two closes, or the number could be reused and this close
    // would succeed.
    return close(fd);
}

// Each row gives a description, its function, the expected result and the expected errno, 0 where
// the call succeeds. Functions that answer a yes-or-no question expect 1, so a setup failure
// returning -1 shows as a mismatch. The functions of ROW_BOARD rows are compiled only without
// ROWS_NATIVE, so listing one under ROW would break the native build.
static const struct row rows[] = {
    ROW("dup of a bad descriptor", r_dup_bad, -1, EBADF),
    ROW("dup2 onto a number at or above the soft limit", r_dup2_above_limit, -1, EBADF),
    ROW("dup2 onto itself returns it", r_dup2_self, 1, 0),
    ROW("dup3 with a flag other than close-on-exec", r_dup3_bad_flag, -1, EINVAL),
    ROW("dup3 with close-on-exec sets it", r_dup3_cloexec, 1, 0),
    // Board only: dup3 onto itself succeeds here; the host refuses it.
    ROW_BOARD("dup3 onto itself returns it", r_dup3_self, 1, 0),
    // Board only: dup3 takes O_NONBLOCK here, onto the shared file object.
    ROW_BOARD("dup3 with O_NONBLOCK sets it on the shared file", r_dup3_nonblock_shared, 1, 0),
    ROW("F_DUPFD with a negative minimum", r_dupfd_negative, -1, EINVAL),
    ROW("F_DUPFD_CLOEXEC sets close-on-exec", r_dupfd_cloexec, 1, 0),
    ROW("F_SETFD then F_GETFD, on and off", r_setfd_getfd, 10, 0),
    ROW("F_GETFL of read-write and append", r_getfl_rw_append, 3, 0),
    // Board only: the host's flag bits differ; here read-write + append is 2 | 8.
    ROW_BOARD("F_GETFL of read-write and append is 10", r_getfl_rw_append_raw, 10, 0),
    ROW("F_SETFL of non-blocking and append", r_setfl_nonblock, 3, 0),
    ROW("fcntl with an unknown command", r_fcntl_unknown, -1, EINVAL),
    ROW("fcntl on a bad descriptor", r_fcntl_bad_fd, -1, EBADF),
    ROW("F_SETLK with an unknown lock type", r_setlk_bad_type, -1, EINVAL),
    ROW("F_SETLK with a negative start", r_setlk_negative_start, -1, EINVAL),
    ROW("F_SETLK of a write lock on a read-only descriptor", r_setlk_write_on_readonly, -1, EBADF),
    // Board only: a range past the largest offset is EINVAL here (the lock
    // layer's range error); the host says EOVERFLOW.
    ROW_BOARD("F_SETLK from the current offset past the largest offset", r_setlk_cur_overflow, -1, EINVAL),
    ROW("F_GETLK past a lock of one's own", r_getlk_own, 1, 0),
    ROW("F_SETLK with a negative length, then unlock", r_setlk_negative_length, 0, 0),
    ROW("flock with the non-blocking bit alone", r_flock_nb_alone, -1, EINVAL),
    ROW("flock shared against another file's exclusive", r_flock_conflict, -1, EWOULDBLOCK),
    ROW("flock through a duplicate of the holder", r_flock_shared_by_dup, 0, 0),
    ROW("flock after the holder's close", r_flock_released_by_close, 0, 0),
    // Board only: the host has no open-time lock flags.
    ROW_BOARD("O_EXLOCK|O_NONBLOCK on a file another holds shared", r_open_exlock_nonblock, -1, EWOULDBLOCK),
    ROW_BOARD("flock against a lock taken with O_EXLOCK", r_open_exlock_then_flock, -1, EWOULDBLOCK),
    ROW("read of 0 bytes", r_read_zero, 0, 0),
    ROW("read on a write-only descriptor", r_read_writeonly, -1, EBADF),
    ROW("write on a read-only descriptor", r_write_readonly, -1, EBADF),
    ROW("read into an unmapped buffer", r_read_bad_buffer, -1, EFAULT),
    ROW("readv with 1025 vectors", r_readv_1025, -1, EINVAL),
    ROW("readv with 1024 vectors", r_readv_1024, 5, 0),
    ROW("readv with lengths summing to 2^31 - 1", r_readv_sum_max, 5, 0),
    // Board only: a total of 2^31 is refused here; the host shortens it.
    ROW_BOARD("readv with two lengths summing to 2^31", r_readv_sum_over, -1, EINVAL),
    // Board only: no vectors at all is refused here; the host reads nothing.
    ROW_BOARD("readv with 0 vectors", r_readv_zero, -1, EINVAL),
    ROW("writev gathers its vectors in order", r_writev_gathers, 1, 0),
    ROW("write in append mode lands at the end", r_append_writes_at_end, 1, 0),
    ROW("ioctl with an argument length of 4097", r_ioctl_len_4097, -1, ENOTTY),
    ROW("FIOCLEX sets close-on-exec", r_ioctl_fioclex, 1, 0),
    ROW("ioctl on a bad descriptor", r_ioctl_bad_fd, -1, EBADF),
    ROW("fstat reports the size", r_fstat_size, 5, 0),
    ROW("posix_fadvise with a negative length, as its value", r_fadvise_negative_length, -1, EINVAL),
    ROW("posix_fadvise with an unknown advice, as its value", r_fadvise_bad_advice, -1, EINVAL),
    ROW("posix_fadvise at a negative offset, as its value", r_fadvise_negative_offset, -1, EINVAL),
    ROW("posix_fadvise normal over a range", r_fadvise_normal, 0, 0),
    ROW("close of a closed descriptor", r_close_twice, -1, EBADF),
};

ROWS_MAIN(rows)
