// Rows of the asynchronous I/O calls on files of the program's scratch
// directory.  Every request is waited for before its row returns, so the
// rows do not depend on how fast either system carries them out.  ROW rows
// are portable and compared with the native run; ROW_BOARD rows check
// where this system deliberately differs (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <aio.h>
#include <signal.h>
#include <time.h>
#define PREAD(fd, b, n, off) pread((fd), (b), (n), (off))
#define LSEEK(fd, off, whence) lseek((fd), (off), (whence))
#else
#include "fs_user.h"
#include "ipc_user.h"
#define aio_suspend __aio_suspend50
#define PREAD(fd, b, n, off) pread((fd), (b), (n), 0, (off))
#define LSEEK(fd, off, whence) lseek((fd), 0, (off), (whence))
#ifndef SEEK_CUR
#define SEEK_CUR 1
#endif
#endif

static char data[] = "asynchronous";  // 12 bytes

static int same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int file_of(const char* name, int flags) {
    int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return -1;
    if (write(fd, data, 12) != 12) return -1;
    close(fd);
    return open(name, flags);
}

static void prep(struct aiocb* cb, int fd, void* buf, size_t n, int64_t off) {
    memset(cb, 0, sizeof(*cb));
    cb->aio_fildes = fd;
    cb->aio_buf = buf;
    cb->aio_nbytes = n;
    cb->aio_offset = off;
}

// Waits for cb without limit; -1 when the wait itself fails.
static int wait_for(const struct aiocb* cb) {
    const struct aiocb* list[1] = {cb};
    while (aio_error(cb) == EINPROGRESS)
        if (aio_suspend(list, 1, NULL) != 0 && errno != EINTR) return -1;
    return 0;
}

// The finished request's result, as aio_return gives it.
static long finish(struct aiocb* cb) {
    if (wait_for(cb) != 0) return -2;
    return aio_return(cb);
}

// Its error number, the result collected.
static long finish_error(struct aiocb* cb) {
    if (wait_for(cb) != 0) return -2;
    const int e = aio_error(cb);
    (void)aio_return(cb);
    return e;
}

static char buf[64];

// aio_cancel's answer by name (the two systems number them differently):
// 1 cancelled, 2 not cancelled, 3 all done; -1 an error.
static long cancel_kind(int r) {
    if (r == AIO_CANCELED) return 1;
    if (r == AIO_NOTCANCELED) return 2;
    if (r == AIO_ALLDONE) return 3;
    return r;
}

static long r_write(void) {
    int fd = file_of("aw", O_RDWR);
    struct aiocb cb;
    prep(&cb, fd, "ASYNC", 5, 2);
    if (aio_write(&cb) != 0) return -1;
    return finish(&cb);
}
// A write at an offset lands there; the descriptor's position stays.
static long r_write_then_pread(void) {
    int fd = file_of("awp", O_RDWR);
    struct aiocb cb;
    prep(&cb, fd, "XY", 2, 4);
    if (aio_write(&cb) != 0 || finish(&cb) != 2) return -1;
    if (PREAD(fd, buf, 12, 0) != 12) return -1;
    return same(buf, "asynXYronous", 12) && LSEEK(fd, 0, SEEK_CUR) == 0;
}
static long r_read(void) {
    int fd = file_of("ar", O_RDONLY);
    struct aiocb cb;
    memset(buf, 0, sizeof buf);
    prep(&cb, fd, buf, 5, 7);
    if (aio_read(&cb) != 0) return -1;
    const long n = finish(&cb);
    return n == 5 && same(buf, "onous", 5) ? n : -1;
}
static long r_read_zero(void) {
    int fd = file_of("ar0", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 0, 0);
    if (aio_read(&cb) != 0) return -1;
    return finish(&cb);
}
static long r_read_past_end(void) {
    int fd = file_of("arend", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 8, 100);
    if (aio_read(&cb) != 0) return -1;
    return finish(&cb);
}
static long r_read_short(void) {
    int fd = file_of("arshort", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 40, 8);
    if (aio_read(&cb) != 0) return -1;
    return finish(&cb);
}
static long r_error_when_done(void) {
    int fd = file_of("aerr", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, 0);
    if (aio_read(&cb) != 0 || wait_for(&cb) != 0) return -1;
    const long e = aio_error(&cb);
    (void)aio_return(&cb);
    return e;
}
static long r_read_writeonly(void) {
    int fd = file_of("arwo", O_WRONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, 0);
    if (aio_read(&cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_write_readonly(void) {
    int fd = file_of("awro", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, "x", 1, 0);
    if (aio_write(&cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_read_negative_offset(void) {
    int fd = file_of("arneg", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, -1);
    if (aio_read(&cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_write_negative_offset(void) {
    int fd = file_of("awneg", O_RDWR);
    struct aiocb cb;
    prep(&cb, fd, "x", 1, -4096);
    if (aio_write(&cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_read_bad_buffer(void) {
    int fd = file_of("arfault", O_RDONLY);
    struct aiocb cb;
    void* volatile unmapped = (void*)16;  // in the first page, never mapped
    prep(&cb, fd, unmapped, 5, 0);
    if (aio_read(&cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_fsync_sync(void) {
    int fd = file_of("async", O_RDWR);
    struct aiocb cb;
    prep(&cb, fd, NULL, 0, 0);
    if (aio_fsync(O_SYNC, &cb) != 0) return -1;
    return finish(&cb);
}
static long r_fsync_dsync(void) {
    int fd = file_of("adsync", O_RDWR);
    struct aiocb cb;
    prep(&cb, fd, NULL, 0, 0);
    if (aio_fsync(O_DSYNC, &cb) != 0) return -1;
    return finish(&cb);
}
static long r_fsync_bad_op(void) {
    int fd = file_of("abadop", O_RDWR);
    struct aiocb cb;
    prep(&cb, fd, NULL, 0, 0);
    return aio_fsync(0, &cb);
}
static long r_listio_wait(void) {
    int fd = file_of("alio", O_RDWR);
    static char rb[4];
    struct aiocb w, r, nop;
    prep(&w, fd, "LIST", 4, 0);
    w.aio_lio_opcode = LIO_WRITE;
    prep(&r, fd, rb, 4, 8);
    r.aio_lio_opcode = LIO_READ;
    prep(&nop, fd, buf, 4, 0);
    nop.aio_lio_opcode = LIO_NOP;
    struct aiocb* list[3] = {&w, &nop, &r};
    if (lio_listio(LIO_WAIT, list, 3, NULL) != 0) return -1;
    // Done on return, without a wait.
    if (aio_error(&w) != 0 || aio_error(&r) != 0) return -1;
    return aio_return(&w) * 10 + aio_return(&r);
}
static long r_listio_bad_mode(void) {
    int fd = file_of("almode", O_RDWR);
    struct aiocb w;
    prep(&w, fd, "x", 1, 0);
    w.aio_lio_opcode = LIO_WRITE;
    struct aiocb* list[1] = {&w};
    return lio_listio(7, list, 1, NULL);
}
static long r_suspend_done(void) {
    int fd = file_of("asusp", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, 0);
    if (aio_read(&cb) != 0 || wait_for(&cb) != 0) return -1;
    const struct aiocb* list[2] = {NULL, &cb};
    struct timespec zero;
    memset(&zero, 0, sizeof zero);
    const long r = aio_suspend(list, 2, &zero);
    (void)aio_return(&cb);
    return r;
}
static long r_cancel_nothing_queued(void) {
    int fd = file_of("acnone", O_RDONLY);
    return cancel_kind(aio_cancel(fd, NULL));
}
static long r_cancel_done_block(void) {
    int fd = file_of("acdone", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, 0);
    if (aio_read(&cb) != 0 || wait_for(&cb) != 0) return -1;
    const long r = cancel_kind(aio_cancel(fd, &cb));
    (void)aio_return(&cb);
    return r;
}
static long r_cancel_bad_fd(void) { return aio_cancel(-1, NULL); }

#ifndef ROWS_NATIVE
static long r_suspend_nent_zero(void) {
    struct aiocb cb;
    const struct aiocb* list[1] = {&cb};
    return aio_suspend(list, 0, NULL);
}
static long r_return_twice(void) {
    int fd = file_of("aret2", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, 0);
    if (aio_read(&cb) != 0 || finish(&cb) != 4) return -1;
    return aio_return(&cb);
}
// Both entries in one call: the worker cannot run between them, so the
// second meets the first still queued.
static long r_submit_twice(void) {
    int fd = file_of("asub2", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, buf, 4, 0);
    cb.aio_lio_opcode = LIO_READ;
    struct aiocb* list[2] = {&cb, &cb};
    const long r = lio_listio(LIO_NOWAIT, list, 2, NULL);
    const int e = errno;
    if (finish(&cb) != 4) return -2;
    errno = e;
    return r;
}
static long r_read_bad_fd(void) {
    struct aiocb cb;
    prep(&cb, 77, buf, 4, 0);
    if (aio_read(&cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_fsync_readonly(void) {
    int fd = file_of("asyncro", O_RDONLY);
    struct aiocb cb;
    prep(&cb, fd, NULL, 0, 0);
    if (aio_fsync(O_SYNC, &cb) != 0) return -1;
    return finish_error(&cb);
}
static long r_listio_bad_entry(void) {
    int fd = file_of("albad", O_RDWR);
    struct aiocb w, bad;
    prep(&w, fd, "GOOD", 4, 0);
    w.aio_lio_opcode = LIO_WRITE;
    prep(&bad, fd, buf, 4, 0);
    bad.aio_lio_opcode = 9;
    struct aiocb* list[2] = {&bad, &w};
    const long r = lio_listio(LIO_WAIT, list, 2, NULL);
    const int e = errno;
    if (finish(&w) != 4) return -2;
    errno = e;
    return r;
}
#endif

static const struct row rows[] = {
    ROW("aio_write at an offset, its result", r_write, 5, 0),
    ROW("aio_write lands at its offset, position unmoved", r_write_then_pread, 1, 0),
    ROW("aio_read at an offset reads the file's bytes", r_read, 5, 0),
    ROW("aio_read of 0 bytes", r_read_zero, 0, 0),
    ROW("aio_read past the end", r_read_past_end, 0, 0),
    ROW("aio_read short at the end", r_read_short, 4, 0),
    ROW("aio_error of a finished read", r_error_when_done, 0, 0),
    ROW("aio_read on a write-only descriptor, its error", r_read_writeonly, EBADF, 0),
    ROW("aio_write on a read-only descriptor, its error", r_write_readonly, EBADF, 0),
    ROW("aio_read at a negative offset, its error", r_read_negative_offset, EINVAL, 0),
    ROW("aio_write at a negative offset, its error", r_write_negative_offset, EINVAL, 0),
    ROW("aio_read into an unmapped buffer, its error", r_read_bad_buffer, EFAULT, 0),
    ROW("aio_fsync O_SYNC", r_fsync_sync, 0, 0),
    ROW("aio_fsync O_DSYNC", r_fsync_dsync, 0, 0),
    ROW("aio_fsync with another operation", r_fsync_bad_op, -1, EINVAL),
    ROW("lio_listio LIO_WAIT with a no-op entry", r_listio_wait, 44, 0),
    ROW("lio_listio with an unknown mode", r_listio_bad_mode, -1, EINVAL),
    ROW("aio_suspend with a zero time-out, a done entry and a null one", r_suspend_done, 0, 0),
    ROW("aio_cancel with nothing queued", r_cancel_nothing_queued, 3, 0),
    ROW("aio_cancel of a finished block", r_cancel_done_block, 3, 0),
    ROW("aio_cancel on a bad descriptor", r_cancel_bad_fd, -1, EBADF),
    // Board only: no entries is EAGAIN here (as this system has always
    // answered), where the host waits for nothing.
    ROW_BOARD("aio_suspend with no entries", r_suspend_nent_zero, -1, EAGAIN),
    // Board only: a result is collected once here; the host hands it out
    // again.
    ROW_BOARD("aio_return a second time", r_return_twice, -1, EINVAL),
    // Board only: a block still queued is refused here (the list then
    // fails with EIO); the host queues it again.
    ROW_BOARD("lio_listio with one block twice", r_submit_twice, -1, EIO),
    // Board only: the descriptor is checked when the job runs and reported
    // through the block; the host refuses the submission.
    ROW_BOARD("aio_read on a descriptor that is not open, its error", r_read_bad_fd, EBADF, 0),
    // Board only: a sync needs a descriptor open for writing here; the
    // host syncs any.
    ROW_BOARD("aio_fsync on a read-only descriptor, its error", r_fsync_readonly, EBADF, 0),
    // Board only: one bad entry makes the list EIO at once here, with the
    // good ones still carried out.
    ROW_BOARD("lio_listio LIO_WAIT with a bad opcode", r_listio_bad_entry, -1, EIO),
};

ROWS_MAIN(rows)
