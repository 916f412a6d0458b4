// Asynchronous I/O from a program: writes and reads on a tmpfs file with
// their status calls, both syncs, list I/O with a bad entry, completion
// signals, then (with the worker held by a device read that only an
// interruption ends) cancellation and a zero wait.  With "exec", the
// facility is used across an execve instead.

#include "fs_user.h"
#include "ipc_user.h"

#define SI_ASYNCIO (-3)

int sigaction(int sig, const struct sigaction* act, struct sigaction* oact);
int sigprocmask(int how, const sigset_t* set, sigset_t* oset);
int sigsuspend(const sigset_t* set);
int sigwaitinfo(const sigset_t* set, siginfo_t* info);

static void prep(struct aiocb* cb, int fd, void* buf, size_t n, int64_t off) {
    memset(cb, 0, sizeof(*cb));
    cb->aio_fildes = fd;
    cb->aio_buf = buf;
    cb->aio_nbytes = n;
    cb->aio_offset = off;
}

// Waits without limit for cb; 0 when it is done.
static int wait_one(const struct aiocb* cb) {
    const struct aiocb* list[1] = {cb};
    return __aio_suspend50(list, 1, NULL);
}

static volatile int usr1_count;
static void on_usr1(int sig) { (void)sig; usr1_count++; }

static int bytes_equal(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

int execve(const char* path, char* const* argv, char* const* envp);

// One write carried out and collected: the facility works in this image.
static void one_write(const char* name) {
    const int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    static char b[8] = "exec";
    struct aiocb w;
    prep(&w, fd, b, 4, 0);
    CHECK(aio_write(&w) == 0);
    CHECK(wait_one(&w) == 0);
    CHECK(aio_return(&w) == 4);
    CHECK(close(fd) == 0);
}

static int is(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

int main(int argc, char** argv, char** envp) {
    // "exec": the facility used, then the program replaced by its copy
    // "again", which ("after") must get a worker of its own.
    if (argc > 1 && is(argv[1], "exec")) {
        one_write("before");
        char* const next[] = {"again", "after", NULL};
        execve("again", next, envp);
        printf("execve: error %d\n", errno);
        exit(failures + 1);
    }
    // "core": a child whose worker sleeps between jobs takes a signal
    // that dumps core, which first suspends every other LWP.
    if (argc > 1 && is(argv[1], "core")) {
        const int pid = fork();
        if (pid == 0) {
            one_write("core-file");
            kill(getpid(), SIGQUIT);
            exit(100);
        }
        CHECK(pid > 0);
        int status = 0;
        CHECK(__wait450(pid, &status, 0, NULL) == pid);
        CHECK((status & 0x7f) == SIGQUIT);
        exit(failures);
    }
    if (argc > 1 && is(argv[1], "after")) {
        one_write("after");
        exit(failures);
    }
    const int fd = open("aiofile", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    static char out[600], in[600];
    for (size_t i = 0; i < sizeof out; i++) out[i] = (char)('a' + i % 23);

    // Write at an offset, read back at that offset: the job's own offset,
    // not the descriptor's position.
    struct aiocb w, r;
    prep(&w, fd, out, sizeof out, 100);
    CHECK(aio_write(&w) == 0);
    const int e = aio_error(&w);
    CHECK(e == EINPROGRESS || e == 0);
    CHECK(wait_one(&w) == 0);
    CHECK(aio_error(&w) == 0);
    CHECK(aio_return(&w) == (int)sizeof out);
    CHECK(aio_return(&w) == -1 && errno == EINVAL);
    CHECK(lseek(fd, 0, 0, 1) == 0);
    prep(&r, fd, in, sizeof in, 100);
    CHECK(aio_read(&r) == 0);
    CHECK(wait_one(&r) == 0);
    CHECK(aio_return(&r) == (int)sizeof in);
    CHECK(bytes_equal(in, out, sizeof in));
    // Zero bytes with a buffer: done with 0; past the end: 0 too.
    prep(&r, fd, in, 0, 0);
    CHECK(aio_read(&r) == 0 && wait_one(&r) == 0 && aio_return(&r) == 0);
    prep(&r, fd, in, 10, 5000);
    CHECK(aio_read(&r) == 0 && wait_one(&r) == 0 && aio_return(&r) == 0);
    // A descriptor that is not open is reported through the block.
    prep(&r, 57, in, 10, 0);
    CHECK(aio_read(&r) == 0 && wait_one(&r) == 0);
    CHECK(aio_error(&r) == EBADF && aio_return(&r) == -1);

    // Both syncs; any other operation is refused.
    struct aiocb s;
    prep(&s, fd, NULL, 0, 0);
    CHECK(aio_fsync(O_SYNC, &s) == 0 && wait_one(&s) == 0 && aio_error(&s) == 0 && aio_return(&s) == 0);
    CHECK(aio_fsync(O_DSYNC, &s) == 0 && wait_one(&s) == 0 && aio_error(&s) == 0 && aio_return(&s) == 0);
    CHECK(aio_fsync(0, &s) == -1 && errno == EINVAL);
    CHECK(aio_fsync(O_SYNC | O_DSYNC, &s) == -1 && errno == EINVAL);

    // LIO_WAIT with one bad entry: EIO at once, the good ones still done.
    static char l1[8], l2[8];
    struct aiocb a, b, bad, nop;
    prep(&a, fd, l1, sizeof l1, 100);
    a.aio_lio_opcode = LIO_READ;
    prep(&b, fd, "ZZZZZZZZ", 8, 0);
    b.aio_lio_opcode = LIO_WRITE;
    prep(&bad, fd, l2, sizeof l2, 0);
    bad.aio_lio_opcode = 7;
    prep(&nop, fd, l2, sizeof l2, 0);
    nop.aio_lio_opcode = LIO_NOP;
    struct aiocb* const list[4] = {&a, &bad, &nop, &b};
    CHECK(lio_listio(LIO_WAIT, list, 4, NULL) == -1 && errno == EIO);
    CHECK(bad._state == 0);  // refused before anything was written back
    CHECK(wait_one(&a) == 0 && wait_one(&b) == 0);
    CHECK(aio_return(&a) == 8 && bytes_equal(l1, out, 8));
    CHECK(aio_return(&b) == 8);
    CHECK(lio_listio(LIO_WAIT, list, 0, NULL) == -1 && errno == EINVAL);
    CHECK(lio_listio(5, list, 1, NULL) == -1 && errno == EINVAL);
    // A good LIO_WAIT list returns with every job done.
    struct aiocb* const good[2] = {&a, &b};
    CHECK(lio_listio(LIO_WAIT, good, 2, NULL) == 0);
    CHECK(a._state == 2 && b._state == 2 && aio_return(&a) == 8 && aio_return(&b) == 8);

    // A completion signal runs the handler; a list's signal carries the
    // asynchronous-I/O code and the value.
    sigset_t usr1, none, old;
    memset(&usr1, 0, sizeof usr1);
    memset(&none, 0, sizeof none);
    usr1.__bits[0] = 1u << (SIGUSR1 - 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
    CHECK(sigprocmask(SIG_BLOCK, &usr1, &old) == 0);
    prep(&r, fd, in, 16, 0);
    r.aio_sigevent.sigev_notify = SIGEV_SIGNAL;
    r.aio_sigevent.sigev_signo = SIGUSR1;
    CHECK(aio_read(&r) == 0 && wait_one(&r) == 0);
    CHECK(sigsuspend(&none) == -1 && errno == EINTR);
    CHECK(usr1_count == 1);
    CHECK(aio_return(&r) == 16);
    struct sigevent ls;
    memset(&ls, 0, sizeof ls);
    ls.sigev_notify = SIGEV_SIGNAL;
    ls.sigev_signo = SIGUSR2;
    ls.sigev_value.sival_int = 4242;
    sigset_t usr2;
    memset(&usr2, 0, sizeof usr2);
    usr2.__bits[0] = 1u << (SIGUSR2 - 1);
    CHECK(sigprocmask(SIG_BLOCK, &usr2, NULL) == 0);
    CHECK(lio_listio(LIO_NOWAIT, good, 2, &ls) == 0);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    CHECK(sigwaitinfo(&usr2, &si) == SIGUSR2);
    CHECK(si.si_code == SI_ASYNCIO && si.si_value.sival_int == 4242);
    CHECK(aio_return(&a) == 8 && aio_return(&b) == 8);
    ls.sigev_signo = 64;
    CHECK(lio_listio(LIO_NOWAIT, good, 2, &ls) == -1 && errno == EINVAL);
    CHECK(sigprocmask(SIG_SETMASK, &old, NULL) == 0);

    // From here the worker is held by a read of the test's device, which
    // only an interruption ends.
    const int con = open("hold", O_RDWR);
    CHECK(con >= 0);
    static char cbuf[4];
    struct aiocb hold, q1, q2;
    prep(&hold, con, cbuf, sizeof cbuf, 0);
    CHECK(aio_read(&hold) == 0);
    CHECK(aio_read(&hold) == -1 && errno == EINVAL);  // already queued
    const struct timespec tick = {0, 50000000, 0};
    const struct aiocb* const hl[1] = {&hold};
    CHECK(__aio_suspend50(hl, 1, &tick) == -1 && errno == EAGAIN);  // the worker took it meanwhile
    CHECK(aio_error(&hold) == EINPROGRESS);
    CHECK(aio_cancel(con, NULL) == AIO_NOTCANCELED);
    CHECK(aio_cancel(fd, NULL) == AIO_ALLDONE);
    prep(&q1, fd, in, 4, 0);
    prep(&q2, fd, in, 4, 0);
    CHECK(aio_read(&q1) == 0 && aio_read(&q2) == 0);
    const struct timespec zero = {0, 0, 0};
    const struct aiocb* const ql[2] = {&q1, &q2};
    CHECK(__aio_suspend50(ql, 2, &zero) == -1 && errno == EAGAIN);
    CHECK(__aio_suspend50(ql, 0, &zero) == -1 && errno == EAGAIN);
    CHECK(aio_cancel(con, &q1) == -1 && errno == EBADF);  // q1 is fd's
    CHECK(aio_cancel(fd, &q1) == AIO_CANCELED);
    CHECK(aio_error(&q1) == ECANCELED && aio_return(&q1) == -1);
    CHECK(aio_cancel(fd, NULL) == AIO_CANCELED);
    CHECK(aio_error(&q2) == ECANCELED);
    CHECK(aio_cancel(fd, &q1) == AIO_ALLDONE);
    CHECK(aio_cancel(99, NULL) == -1 && errno == EBADF);

    CHECK(close(fd) == 0);
    // Exit takes the worker out of its read.
    exit(failures);
}
