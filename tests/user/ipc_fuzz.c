// Bad input for the descriptor-waiting, event-queue, pipe, asynchronous
// I/O, POSIX and System V IPC calls: rounds of calls whose argument words
// come from a table of hostile values mixed with valid ones, so that many
// get past the first checks.  Every call must come back (any error will
// do, but it must be an error number); then the focused checks of the
// bounds on user counts and sizes, and the count checks: what the program
// made and removed again must not stay behind in the kernel.
//
// Deterministic: fixed seeds.  Nothing may wait for long: the objects
// that could block are non-blocking, the System V calls get IPC_NOWAIT,
// timeouts are zero, in the past or malformed, and no job of the
// asynchronous I/O worker goes to a descriptor that could block it.

#include "sorvik_user.h"

typedef uint32_t w;

// The calls, by their table names, with raw argument words.
int open(const char* path, int flags, ...);
int close(int fd);
int fcntl(int fd, int cmd, ...);
int ioctl(w fd, w cmd, w arg);
long write(int fd, const void* buf, size_t len);
int unlink(const char* path);
int getuid_with_euid(void);
int getgid_with_egid(void);
int __select50(w nd, w in, w ou, w ex, w tv);
int __pselect50(w nd, w in, w ou, w ex, w ts, w mask);
int poll(w fds, w nfds, w timeout);
int __pollts50(w fds, w nfds, w ts, w mask);
int kqueue(void);
int kqueue1(w flags);
int __kevent50(w fd, w changes, w nchanges, w events, w nevents, w ts);
int pipe2(w fildes, w flags);
int aio_read(w cb);
int aio_write(w cb);
int aio_fsync(w op, w cb);
int aio_error(w cb);
int aio_return(w cb);
int aio_cancel(w fd, w cb);
int lio_listio(w mode, w list, w nent, w sig);
int __aio_suspend50(w list, w nent, w ts);
int _ksem_init(w value, w idp);
int _ksem_open(w name, w oflag, w mode, w value, w idp);
int _ksem_unlink(w name);
int _ksem_close(w id);
int _ksem_post(w id);
int _ksem_wait(w id);
int _ksem_trywait(w id);
int _ksem_getvalue(w id, w valp);
int _ksem_destroy(w id);
int _ksem_timedwait(w id, w abstime);
int mq_open(w name, w oflag, w mode, w attr);
int mq_close(w fd);
int mq_unlink(w name);
int mq_getattr(w fd, w attr);
int mq_setattr(w fd, w attr, w oattr);
int mq_notify(w fd, w sigev);
int mq_send(w fd, w msg, w len, w prio);
int mq_receive(w fd, w buf, w len, w prio);
int __mq_timedsend50(w fd, w msg, w len, w prio, w ts);
int __mq_timedreceive50(w fd, w buf, w len, w prio, w ts);
int msgget(w key, w flags);
int msgsnd(w id, w msg, w size, w flags);
int msgrcv(w id, w msg, w size, w type, w flags);
int __msgctl50(w id, w cmd, w buf);
int semget(w key, w nsems, w flags);
int semop(w id, w ops, w nops);
int ____semctl50(w id, w num, w cmd, w arg);
int shmget(w key, w size, w flags);
int shmat(w id, w addr, w flags);
int shmdt(w addr);
int __shmctl50(w id, w cmd, w buf);

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NONBLOCK 0x4
#define O_CREAT 0x200
#define O_EXCL 0x800
#define O_DSYNC 0x10000
#define O_SYNC 0x80
#define O_CLOEXEC 0x400000
#define O_NOSIGPIPE 0x1000000
#define F_GETFD 1
#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define SEM_UNDO 0x1000
#define SETVAL 8
#define MSG_NOERROR 0x1000
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define FIONREAD 0x4004667fu
#define FIONWRITE 0x40046679u
#define FIONSPACE 0x40046678u
#define FIONBIO 0x8004667eu
#define FIOASYNC 0x8004667du
#define FIOSETOWN 0x8004667cu
#define FIOGETOWN 0x4004667bu
#define TIOCSPGRP 0x80047476u
#define TIOCGPGRP 0x40047477u
#define KQ_FILTER_NAME_OF 0xc00c6b00u
#define KQ_FILTER_NUMBER_OF 0xc00c6b01u
#define KEV_ADD 0x1
#define KEV_DELETE 0x2
#define KEV_ENABLE 0x4
#define KEV_DISABLE 0x8
#define KEV_ONESHOT 0x10
#define KEV_CLEAR 0x20
#define EVFILT_READ 0
#define EVFILT_TIMER 6

#define PAGE 4096u
#define MAX_FD 256
// The kernel's space starts at 0xf0000000; 0xc0000000 is an empty part
// of the user's, far from the program and its stack.
#define USER_FAR 0xc0000000u
#define KERNEL_LOW 0xf0000000u
#define KERNEL_HIGH 0xffff0000u
// A hole of the user address space (above the heap, below the stack)
// where attachments may go without covering anything of the program.
#define HOLE_ADDR 0x60000000u
// The page whose successor is unmapped.
#define EDGE_ADDR 0xb0000000u

// The user records, little-endian, as the target lays them out.
struct kev {
    uint32_t ident, filter, flags, fflags;
    int64_t data;
    uint32_t udata, pad;
};
struct pollfd_rec {
    int32_t fd;
    int16_t events, revents;
};
struct sigev {
    int32_t notify, signo, value, attrs, spare;
};
struct aiocb_rec {
    int64_t offset;
    uint32_t buf, nbytes;
    int32_t fildes, lio_opcode, reqprio;
    struct sigev sig;
    int32_t state, err;
    int32_t retval;
    uint32_t pad;
};
struct mqattr_rec {
    int32_t flags, maxmsg, msgsize, curmsgs;
};
struct sembuf_rec {
    uint16_t num;
    int16_t op;
    int16_t flg;
};
_Static_assert(sizeof(struct kev) == 32, "kevent is 32 bytes");
_Static_assert(sizeof(struct pollfd_rec) == 8, "pollfd is 8 bytes");
_Static_assert(sizeof(struct sigev) == 20, "sigevent is 20 bytes");
_Static_assert(sizeof(struct aiocb_rec) == 64, "aiocb is 64 bytes");
_Static_assert(sizeof(struct mqattr_rec) == 16, "mq_attr is 16 bytes");
_Static_assert(sizeof(struct sembuf_rec) == 6, "sembuf is 6 bytes");

// ---- The generator.

static uint32_t rng_state;
static uint32_t rnd(void) {
    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rng_state = x;
}
static uint32_t below(uint32_t n) { return rnd() % n; }
static int chance(uint32_t n) { return below(n) == 0; }

// Memory the calls may read and write: a garbage area refilled before
// every call, records prepared by the calls, and a two-page mapping whose
// second page is gone, so that a record may run off its end.
// The calls write what they return into these, up to a length that
// comes from the same hostile table: a generous tail takes what runs
// past, so the program's own data stays intact.
#define GARBAGE 16384u
static struct {
    uint8_t scratch[8192];
    uint8_t garbage[GARBAGE];
    uint8_t tail[65536];
} arena __attribute__((aligned(8)));
#define scratch arena.scratch
#define garbage arena.garbage
static uint32_t edge_page;   // the page before the unmapped one
static uint32_t unmapped;    // the unmapped page

// The descriptors and ids every round starts with; the fuzz closes and
// removes them at will.
static struct {
    int file, kq, prd, pwr, nbrd, nbwr, mq, sem, closed;
    int msqid, semid, shmid;
} pool;
static uint32_t own_uid, own_gid, own_pid;

static w fd_of_any_type(void) {
    const int fds[] = {pool.file, pool.kq, pool.prd, pool.pwr, pool.nbrd, pool.nbwr, pool.mq, pool.sem, pool.closed};
    return (w)fds[below(sizeof fds / sizeof fds[0])];
}

static w pointer_into_garbage(void) {
    switch (below(4)) {
    case 0: return (w)(uintptr_t)garbage;
    case 1: return (w)(uintptr_t)(garbage + (below(GARBAGE / 8) * 8));
    case 2: return edge_page + PAGE - 8 * (1 + below(8));
    default: return (w)(uintptr_t)(garbage + GARBAGE / 2);
    }
}

// The hostile words: boundary numbers, huge counts, kernel and unmapped
// addresses, a valid buffer of garbage, descriptors of every type and one
// just closed.
static w wild(void) {
    static const w fixed[] = {0,          1,          (w)-1,      (w)-2,      0x7fffffffu, 0x80000000u,
                              0xffffffffu, 1u << 30,  1u << 16,   0xffffu,    KERNEL_LOW,  KERNEL_HIGH, USER_FAR,
                              0xfffff000u, 4096,       8,          64,         1001,        0x7ffffff0u};
    switch (below(6)) {
    case 0:
    case 1:
    case 2: return fixed[below(sizeof fixed / sizeof fixed[0])];
    case 3: return unmapped + below(PAGE);
    case 4: return pointer_into_garbage();
    default: return fd_of_any_type();
    }
}

// Half the time a hostile word, else the valid one.
static w or_wild(w valid) { return chance(2) ? wild() : valid; }
static w any_size(void) {
    static const w sizes[] = {0, 1, 7, 8, 9, 20, 512, 513, 1004, 1024, 2048, 4096, 16384, 65536};
    return sizes[below(sizeof sizes / sizeof sizes[0])];
}
static void fill_garbage(void) {
    uint32_t* p = (uint32_t*)garbage;
    for (unsigned i = 0; i < GARBAGE / 4; i += 1 + below(64)) p[i] = chance(3) ? wild() : rnd();
}

// Signal numbers for notifications: none of them stops or kills the
// program or looks like a fault of its own; 64 and beyond must be refused.
static w signo(void) {
    static const w signos[] = {0, 1, 14, 16, 30, 31, 33, 63, 64, 65, 0x80000000u, (w)-1};
    return signos[below(sizeof signos / sizeof signos[0])];
}
static void fill_sigev(struct sigev* s) {
    s->notify = (int32_t)(chance(3) ? wild() : below(5));
    s->signo = (int32_t)signo();
    s->value = (int32_t)rnd();
    s->attrs = (int32_t)rnd();
    s->spare = (int32_t)rnd();
}

// Pointers that must not be followed: kernel, unmapped, odd, and a
// record that runs off its page.
static w bad_ptr(void) {
    const w bad[] = {KERNEL_LOW, KERNEL_HIGH, 0xffffffffu, 1, unmapped, unmapped + 12, edge_page + PAGE - 8};
    return bad[below(sizeof bad / sizeof bad[0])];
}

// Timeouts: zero (a relative zero, or an absolute time long past),
// malformed, or at a bad address; never none, never in the future.
static struct timespec ts_zero, ts_bad, ts_bad2;
static w timeout_ptr(void) {
    switch (below(6)) {
    case 0: return (w)(uintptr_t)&ts_bad;
    case 1: return (w)(uintptr_t)&ts_bad2;
    case 2: return bad_ptr();
    default: return (w)(uintptr_t)&ts_zero;
    }
}

// ---- Results.

struct call_stat {
    const char* name;
    uint32_t calls, ok, enosys;
};

static int bad_errno(int e) { return e <= 0 || e > EPROTO; }

// Counts one call's result: a failure must carry an error number; a
// success must be no larger than `most` (when given).
static void judge(struct call_stat* st, int r, int64_t most, const char* what) {
    st->calls++;
    const int e = errno;
    if (r == -1 && e != 0) {
        if (e == ENOSYS) st->enosys++;
        if (bad_errno(e)) {
            printf("%s (%s): error %d is not an error number\n", st->name, what, e);
            failures++;
        }
        return;
    }
    st->ok++;
    if (most >= 0 && ((int64_t)r < 0 || (int64_t)r > most)) {
        printf("%s (%s): result %d above %d\n", st->name, what, r, (int)most);
        failures++;
    }
}

// What the program made, for the clean-up.
#define MAX_IDS 256
static int msg_ids[MAX_IDS], sem_ids[MAX_IDS], shm_ids[MAX_IDS];
static int nmsg, nsem, nshm;
static uint32_t attached[MAX_IDS];
static int nattached;
static void remove_ids(void);
static void keep(int* ids, int* n, int id) {
    if (id < 0) return;
    // A full list is emptied the hard way: everything made so far goes.
    if (*n == MAX_IDS) remove_ids();
    ids[(*n)++] = id;
}

static const char* const names[] = {"/fz0", "/fz1", "/fzpool", "/", "fz", "/a/b", "/fz-a-name-too-long"};
#define NNAMES (sizeof names / sizeof names[0])
static w a_name(void) {
    if (chance(5)) return wild();
    return (w)(uintptr_t)names[below(NNAMES)];
}

// ---- The calls.

// With "v" after the round count each call is printed before it is made.
static int verbose;
#define CALL(st, most, expr)       \
    do {                           \
        if (verbose) printf("%s\n", #expr); \
        fill_garbage();            \
        errno = 0;                 \
        const int r_ = (int)(expr); \
        judge(st, r_, most, "");   \
    } while (0)

static struct call_stat st_select = {"__select50", 0, 0, 0}, st_pselect = {"__pselect50", 0, 0, 0}, st_poll = {"poll", 0, 0, 0},
                        st_pollts = {"__pollts50", 0, 0, 0};

static void fuzz_select(void) {
    // A set in the garbage area or a zeroed one in the scratch area with
    // a few of the pool's descriptors set.
    uint32_t* sets = (uint32_t*)scratch;
    memset(sets, 0, 3 * 32);
    for (int i = 0; i < 3; i++) {
        const w fd = fd_of_any_type() & 255;
        sets[i * 8 + fd / 32] |= 1u << (fd % 32);
    }
    const w nd = chance(2) ? wild() : 1 + below(64);
    w p[3];
    for (int i = 0; i < 3; i++) p[i] = chance(3) ? 0 : or_wild((w)(uintptr_t)(sets + i * 8));
    const int64_t most = (int32_t)nd < 0 ? -1 : 3 * (int64_t)(nd > 4096 ? 4096 : nd);
    static struct timespec tv;  // seconds, microseconds
    tv.tv_sec = chance(4) ? -1 : 0;
    tv.tv_nsec = chance(4) ? 1000000 : 0;
    const w tvp = chance(3) ? bad_ptr() : (w)(uintptr_t)&tv;
    CALL(&st_select, most, __select50(nd, p[0], p[1], p[2], tvp));
    static sigset_t mask;
    sigemptyset(&mask);
    CALL(&st_pselect, most, __pselect50(nd, p[0], p[1], p[2], timeout_ptr(), chance(2) ? 0 : or_wild((w)(uintptr_t)&mask)));
}

static void fuzz_poll(void) {
    struct pollfd_rec* fds = (struct pollfd_rec*)scratch;
    const unsigned n = 1 + below(40);
    for (unsigned i = 0; i < n; i++) {
        fds[i].fd = (int32_t)(chance(4) ? wild() : fd_of_any_type());
        fds[i].events = (int16_t)(chance(2) ? 0x45 : rnd());
        fds[i].revents = (int16_t)rnd();
    }
    const w nfds = chance(3) ? wild() : n;
    const w fdp = or_wild((w)(uintptr_t)fds);
    static const w timeouts[] = {0, 0, (w)-2, (w)-1000, 0x80000000u};
    const w t = timeouts[below(sizeof timeouts / sizeof timeouts[0])];
    const int64_t most = nfds > 4096 ? -1 : (int64_t)nfds;
    CALL(&st_poll, most, poll(fdp, nfds, t));
    static sigset_t mask;
    sigemptyset(&mask);
    CALL(&st_pollts, most, __pollts50(fdp, nfds, timeout_ptr(), chance(2) ? 0 : or_wild((w)(uintptr_t)&mask)));
}

static struct call_stat st_kqueue = {"kqueue", 0, 0, 0}, st_kqueue1 = {"kqueue1", 0, 0, 0}, st_kevent = {"__kevent50", 0, 0, 0},
                        st_kqioctl = {"ioctl(kqueue)", 0, 0, 0};

static void fill_kevents(struct kev* k, unsigned n) {
    static const w flag_words[] = {KEV_ADD, KEV_ADD | KEV_ONESHOT, KEV_ADD | KEV_CLEAR, KEV_DELETE, KEV_ENABLE,
                                   KEV_DISABLE, KEV_ADD | KEV_DISABLE, 0, 0xffffffffu, 0x2000 | KEV_ADD};
    for (unsigned i = 0; i < n; i++) {
        const w filter = chance(4) ? wild() : below(9);
        k[i].filter = filter;
        switch (filter) {
        case 4: k[i].ident = chance(2) ? own_pid : or_wild(1); break;
        case 5: k[i].ident = chance(2) ? 14 : wild(); break;
        case 6: k[i].ident = below(8); break;
        default: k[i].ident = chance(4) ? wild() : fd_of_any_type(); break;
        }
        k[i].flags = flag_words[below(sizeof flag_words / sizeof flag_words[0])];
        k[i].fflags = chance(2) ? 0x80000000u | (rnd() & 7) : rnd();
        k[i].data = chance(2) ? (int64_t)(int32_t)wild() : (int64_t)below(20);
        k[i].udata = rnd();
        k[i].pad = 0;
    }
}

static void fuzz_kqueue(void) {
    int fd;
    errno = 0;
    fd = kqueue();
    judge(&st_kqueue, fd, 1 << 16, "");
    if (fd >= 0 && chance(2)) close(fd);
    errno = 0;
    fd = kqueue1(chance(2) ? wild() : (O_CLOEXEC | O_NONBLOCK | O_NOSIGPIPE) & rnd());
    judge(&st_kqueue1, fd, 1 << 16, "");
    if (fd >= 0 && chance(2)) close(fd);

    struct kev* changes = (struct kev*)scratch;
    struct kev* events = (struct kev*)(scratch + 4096);
    const unsigned n = below(12);
    fill_kevents(changes, n);
    const w nch = chance(4) ? wild() : n;
    const w chp = or_wild((w)(uintptr_t)changes);
    const w nev = chance(3) ? wild() : below(20);
    // A long event list only where the page ends: the records written
    // must not run over the program's data.
    w evp = chance(4) ? bad_ptr() : (w)(uintptr_t)events;
    if (evp == (w)(uintptr_t)events && nev > 64) evp = edge_page;
    const w kq = chance(4) ? fd_of_any_type() : (w)pool.kq;
    const int64_t most = nev > (1u << 24) ? -1 : (int64_t)nev;
    const w tsp = timeout_ptr();
    if (verbose) {
        printf("kevent(%d, %x, %u, %x, %u, %x)\n", (int)kq, (unsigned)chp, (unsigned)nch, (unsigned)evp, (unsigned)nev,
               (unsigned)tsp);
        for (unsigned i = 0; i < n; i++)
            printf("  ident %x filter %u flags %x fflags %x data %d\n", (unsigned)changes[i].ident,
                   (unsigned)changes[i].filter, (unsigned)changes[i].flags, (unsigned)changes[i].fflags,
                   (int)changes[i].data);
    }
    CALL(&st_kevent, most, __kevent50(kq, chp, nch, evp, nev, tsp));

    // The filter queries, with names and buffers that may be bad.
    static struct {
        uint32_t name, len, filter;
    } q;
    static char qname[512];
    memcpy(qname, "EVFILT_READ", 12);
    q.name = or_wild((w)(uintptr_t)qname);
    q.len = chance(2) ? wild() : 32;
    q.filter = chance(2) ? wild() : below(9);
    const w cmd = chance(2) ? KQ_FILTER_NAME_OF : chance(2) ? KQ_FILTER_NUMBER_OF : wild();
    CALL(&st_kqioctl, -1, ioctl(or_wild((w)pool.kq), cmd, or_wild((w)(uintptr_t)&q)));
}

// pipe answers with both descriptors in registers.
static int pipe_pair(int* fds) {
    register uint32_t r0 __asm("r0");
    register uint32_t r1 __asm("r1");
    uint32_t psr;
    __asm volatile("swi 42\n\tmrs %2, cpsr" : "=r"(r0), "=r"(r1), "=r"(psr) : : "r2", "r3", "r12", "lr", "memory", "cc");
    if (psr & 0x20000000u) {
        errno = (int)r0;
        return -1;
    }
    fds[0] = (int)r0;
    fds[1] = (int)r1;
    return 0;
}

static struct call_stat st_pipe = {"pipe", 0, 0, 0}, st_pipe2 = {"pipe2", 0, 0, 0}, st_pipeioctl = {"ioctl(pipe)", 0, 0, 0};

static void fuzz_pipe(void) {
    // The pipes made here may block: closed at once, so no other call
    // finds them.
    int pair[2];
    errno = 0;
    int r = pipe_pair(pair);
    judge(&st_pipe, r, 0, "");
    if (r == 0) {
        close(pair[0]);
        close(pair[1]);
    }
    int* fds = (int*)scratch;
    fds[0] = fds[1] = -1;
    const w flags = chance(2) ? wild() : (O_CLOEXEC | O_NONBLOCK | O_NOSIGPIPE) & rnd();
    CALL(&st_pipe2, 0, pipe2(chance(3) ? bad_ptr() : (w)(uintptr_t)fds, flags));
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0 && fds[i] < MAX_FD) close(fds[i]);

    static const w cmds[] = {FIONREAD, FIONWRITE, FIONSPACE, FIONBIO, FIOASYNC, FIOSETOWN,
                             FIOGETOWN, TIOCSPGRP, TIOCGPGRP, 0x20006601u, 0xc0046600u};
    static int32_t arg;
    switch (below(4)) {
    case 0: arg = 0; break;
    case 1: arg = 1; break;
    case 2: arg = (int32_t)own_pid; break;
    default: arg = (int32_t)rnd(); break;
    }
    const int ends[] = {pool.prd, pool.pwr, pool.nbrd, pool.nbwr};
    const w fd = chance(4) ? fd_of_any_type() : (w)ends[below(4)];
    const w cmd = chance(5) ? wild() : cmds[below(sizeof cmds / sizeof cmds[0])];
    // The pool's pipes stay non-blocking.
    static const int32_t one = 1;
    const w argp = cmd == FIONBIO ? (w)(uintptr_t)&one : or_wild((w)(uintptr_t)&arg);
    CALL(&st_pipeioctl, -1, ioctl(fd, cmd, argp));
    // Some traffic, so the sizes and the readiness change.
    if (chance(2)) write(pool.nbwr, garbage, any_size());
}

// The control blocks live here for good: the worker writes results back
// into them after the submitting call has returned.
static struct aiocb_rec aiocbs[16] __attribute__((aligned(8)));
static uint8_t aio_data[8192] __attribute__((aligned(8)));
static w aio_list[16];
static struct call_stat st_aread = {"aio_read", 0, 0, 0}, st_awrite = {"aio_write", 0, 0, 0}, st_afsync = {"aio_fsync", 0, 0, 0},
                        st_aerror = {"aio_error", 0, 0, 0}, st_areturn = {"aio_return", 0, 0, 0}, st_acancel = {"aio_cancel", 0, 0, 0},
                        st_lio = {"lio_listio", 0, 0, 0}, st_asuspend = {"__aio_suspend50", 0, 0, 0};

static w an_aiocb(void) {
    struct aiocb_rec* cb = &aiocbs[below(16)];
    if (chance(2)) {
        // Readable and writable descriptors that never block: the file and
        // the non-blocking pipe ends; sometimes anything.
        const int fds[] = {pool.file, pool.nbrd, pool.nbwr, pool.file};
        cb->fildes = chance(5) ? (int32_t)fd_of_any_type() : fds[below(4)];
        cb->offset = chance(4) ? (int64_t)(int32_t)wild() : (int64_t)below(8192);
        cb->buf = chance(4) ? wild() : (w)(uintptr_t)(aio_data + below(4096));
        cb->nbytes = chance(4) ? wild() : below(4096);
        // A read into the program's memory stays within the arena.
        const w at = cb->buf - (w)(uintptr_t)&arena;
        if (at < sizeof arena && cb->nbytes > 32768) cb->nbytes = 32768;
        if (cb->buf >= (w)(uintptr_t)aio_data && cb->buf < (w)(uintptr_t)aio_data + sizeof aio_data &&
            cb->nbytes > 4096)
            cb->nbytes = 4096;
        cb->lio_opcode = (int32_t)(chance(4) ? wild() : below(3));
        cb->reqprio = (int32_t)rnd();
        fill_sigev(&cb->sig);
        if (chance(2)) cb->sig.notify = 0;
    }
    const w p = chance(6) ? wild() : (w)(uintptr_t)cb;
    if (verbose && p == (w)(uintptr_t)cb)
        printf("  aiocb %u: fd %d off %d buf %x n %x op %d sig %d/%d\n", (unsigned)(cb - aiocbs), (int)cb->fildes,
               (int)cb->offset, (unsigned)cb->buf, (unsigned)cb->nbytes, (int)cb->lio_opcode, (int)cb->sig.notify,
               (int)cb->sig.signo);
    return p;
}

static void fuzz_aio(void) {
    CALL(&st_aread, 0, aio_read(an_aiocb()));
    CALL(&st_awrite, 0, aio_write(an_aiocb()));
    const w op = chance(2) ? (chance(2) ? O_SYNC : O_DSYNC) : wild();
    if (verbose) printf("fsync op %x; pool file %d kq %d pipes %d %d %d %d mq %d sem %d\n", (unsigned)op, pool.file, pool.kq,
                        pool.prd, pool.pwr, pool.nbrd, pool.nbwr, pool.mq, pool.sem);
    CALL(&st_afsync, 0, aio_fsync(op, an_aiocb()));
    CALL(&st_aerror, -1, aio_error(an_aiocb()));
    CALL(&st_areturn, -1, aio_return(an_aiocb()));
    CALL(&st_acancel, 3, aio_cancel(chance(2) ? (w)pool.file : fd_of_any_type(), chance(3) ? 0 : an_aiocb()));
    const unsigned n = 1 + below(16);
    for (unsigned i = 0; i < n; i++) aio_list[i] = chance(5) ? 0 : an_aiocb();
    static struct sigev lsig;
    fill_sigev(&lsig);
    lsig.notify = chance(2) ? 0 : lsig.notify;
    const w mode = chance(3) ? wild() : below(2);
    const w nent = chance(3) ? wild() : n;
    CALL(&st_lio, 0, lio_listio(mode, or_wild((w)(uintptr_t)aio_list), nent, chance(2) ? 0 : or_wild((w)(uintptr_t)&lsig)));
    CALL(&st_asuspend, 0, __aio_suspend50(or_wild((w)(uintptr_t)aio_list), chance(3) ? wild() : n, timeout_ptr()));
}

static struct call_stat st_kinit = {"_ksem_init", 0, 0, 0}, st_kopen = {"_ksem_open", 0, 0, 0}, st_kunlink = {"_ksem_unlink", 0, 0, 0},
                        st_kclose = {"_ksem_close", 0, 0, 0}, st_kpost = {"_ksem_post", 0, 0, 0}, st_kwait = {"_ksem_wait", 0, 0, 0},
                        st_ktry = {"_ksem_trywait", 0, 0, 0}, st_kget = {"_ksem_getvalue", 0, 0, 0}, st_kdestroy = {"_ksem_destroy", 0, 0, 0},
                        st_ktimed = {"_ksem_timedwait", 0, 0, 0};

static w a_sem(void) { return chance(3) ? wild() : (w)pool.sem; }

static void fuzz_ksem(void) {
    int32_t* idp = (int32_t*)scratch;
    *idp = -1;
    CALL(&st_kinit, 0, _ksem_init(chance(2) ? wild() : below(3), or_wild((w)(uintptr_t)idp)));
    if (chance(2) && *idp >= 0 && *idp < 4096) close(*idp);
    *idp = -1;
    const w oflag = chance(3) ? wild() : (rnd() & (O_CREAT | O_EXCL));
    CALL(&st_kopen, 0, _ksem_open(a_name(), oflag, chance(2) ? 0600 : wild(), chance(2) ? 1 : wild(),
                                  or_wild((w)(uintptr_t)idp)));
    if (chance(2) && *idp >= 0 && *idp < 4096) close(*idp);
    if (chance(4)) CALL(&st_kunlink, 0, _ksem_unlink(a_name()));
    CALL(&st_kpost, 0, _ksem_post(a_sem()));
    CALL(&st_ktry, 0, _ksem_trywait(a_sem()));
    CALL(&st_kget, 0, _ksem_getvalue(a_sem(), or_wild((w)(uintptr_t)idp)));
    // Deadlines already past (the clock starts near 0 here), or
    // malformed.
    static struct timespec abs;
    static const int32_t nsecs[] = {0, -1, 999999999, 1000000000, (int32_t)0x80000000u};
    abs.tv_sec = -(int64_t)below(2);
    abs.tv_nsec = nsecs[below(sizeof nsecs / sizeof nsecs[0])];
    const w tsem = a_sem(), tptr = chance(3) ? bad_ptr() : (w)(uintptr_t)&abs;
    if (verbose) {
        struct timespec now;
        __clock_gettime50(CLOCK_REALTIME, &now);
        printf("timedwait(%x, %x) deadline %d.%d at %d.%09d\n", (unsigned)tsem, (unsigned)tptr, (int)abs.tv_sec,
               (int)abs.tv_nsec, (int)now.tv_sec, (int)now.tv_nsec);
    }
    CALL(&st_ktimed, 0, _ksem_timedwait(tsem, tptr));
    // A wait only right after a post of the same semaphore, so it never
    // sleeps.
    if (chance(4)) {
        errno = 0;
        if (_ksem_post((w)pool.sem) == 0) CALL(&st_kwait, 0, _ksem_wait((w)pool.sem));
    }
    if (chance(8)) CALL(&st_kdestroy, 0, _ksem_destroy(a_sem()));
    if (chance(16)) CALL(&st_kclose, 0, _ksem_close(a_sem()));
}

static struct call_stat st_mopen = {"mq_open", 0, 0, 0}, st_mclose = {"mq_close", 0, 0, 0}, st_munlink = {"mq_unlink", 0, 0, 0},
                        st_mgetattr = {"mq_getattr", 0, 0, 0}, st_msetattr = {"mq_setattr", 0, 0, 0}, st_mnotify = {"mq_notify", 0, 0, 0},
                        st_msend = {"mq_send", 0, 0, 0}, st_mrecv = {"mq_receive", 0, 0, 0}, st_mtsend = {"__mq_timedsend50", 0, 0, 0},
                        st_mtrecv = {"__mq_timedreceive50", 0, 0, 0};

static w a_mq(void) { return chance(3) ? wild() : (w)pool.mq; }
static void fill_mqattr(struct mqattr_rec* a) {
    static const int32_t counts[] = {0, 1, 2, 32, 512, 513, -1, 16384, 16385, 0x7fffffff, 1004, 1005};
    a->flags = (int32_t)(chance(2) ? O_NONBLOCK : rnd());
    a->maxmsg = counts[below(sizeof counts / sizeof counts[0])];
    a->msgsize = counts[below(sizeof counts / sizeof counts[0])];
    a->curmsgs = (int32_t)rnd();
}

static void fuzz_mq(void) {
    struct mqattr_rec* attr = (struct mqattr_rec*)scratch;
    struct mqattr_rec* old = attr + 1;
    fill_mqattr(attr);
    // Every queue is made non-blocking, so no send or receive sleeps.
    const w oflag = (chance(3) ? wild() : (below(3) | (rnd() & (O_CREAT | O_EXCL)))) | O_NONBLOCK;
    errno = 0;
    fill_garbage();
    int fd = mq_open(a_name(), oflag, chance(2) ? 0600 : wild(), chance(3) ? 0 : or_wild((w)(uintptr_t)attr));
    judge(&st_mopen, fd, 1 << 16, "");
    if (fd >= 0 && chance(2)) close(fd);
    if (chance(4)) CALL(&st_munlink, 0, mq_unlink(a_name()));
    CALL(&st_mgetattr, 0, mq_getattr(a_mq(), or_wild((w)(uintptr_t)old)));
    fill_mqattr(attr);
    // Only the prepared attributes or a bad pointer: new flags from
    // other memory could make the queues blocking.
    attr->flags |= O_NONBLOCK;
    CALL(&st_msetattr, 0, mq_setattr(a_mq(), chance(3) ? bad_ptr() : (w)(uintptr_t)attr, chance(2) ? 0 : or_wild((w)(uintptr_t)old)));
    static struct sigev ev;
    fill_sigev(&ev);
    CALL(&st_mnotify, 0, mq_notify(a_mq(), chance(3) ? 0 : or_wild((w)(uintptr_t)&ev)));
    const w len = chance(2) ? wild() : any_size();
    const w prio = chance(3) ? wild() : below(34);
    CALL(&st_msend, 0, mq_send(a_mq(), pointer_into_garbage(), len, prio));
    static uint32_t prio_out;
    CALL(&st_mrecv, 16384, mq_receive(a_mq(), or_wild((w)(uintptr_t)garbage), chance(2) ? wild() : 16384,
                                             chance(2) ? 0 : or_wild((w)(uintptr_t)&prio_out)));
    CALL(&st_mtsend, 0, __mq_timedsend50(a_mq(), or_wild((w)(uintptr_t)garbage), chance(2) ? wild() : any_size(),
                                         prio, timeout_ptr()));
    CALL(&st_mtrecv, 16384, __mq_timedreceive50(a_mq(), or_wild((w)(uintptr_t)garbage), chance(2) ? wild() : 16384,
                                             chance(2) ? 0 : or_wild((w)(uintptr_t)&prio_out), timeout_ptr()));
    if (chance(16)) CALL(&st_mclose, 0, mq_close(a_mq()));
}

static struct call_stat st_msgget = {"msgget", 0, 0, 0}, st_msgsnd = {"msgsnd", 0, 0, 0}, st_msgrcv = {"msgrcv", 0, 0, 0},
                        st_msgctl = {"__msgctl50", 0, 0, 0};

static w a_key(void) {
    static const w keys[] = {IPC_PRIVATE, 0x46550001u, 0x46550002u, 0x46550003u};
    return chance(4) ? wild() : keys[below(4)];
}
static w an_ipc_flag(void) {
    return chance(3) ? wild() : ((rnd() & (IPC_CREAT | IPC_EXCL | 0x4000)) | 0600 | (rnd() & 077));
}
// A control record with the caller's own ids, so an IPC_SET never gives
// an object away and the clean-up can remove it.
static void fill_ctl_record(uint8_t* rec, unsigned size) {
    for (unsigned i = 0; i < size; i++) rec[i] = (uint8_t)rnd();
    uint32_t* perm = (uint32_t*)rec;
    perm[0] = own_uid;
    perm[1] = own_gid;
    perm[4] = 0600 | (rnd() & 0177);
}

static void fuzz_msg(void) {
    errno = 0;
    fill_garbage();
    int id = msgget(a_key(), an_ipc_flag());
    judge(&st_msgget, id, -1, "");
    keep(msg_ids, &nmsg, id);
    const w q = chance(3) ? wild() : (w)pool.msqid;
    uint32_t* m = (uint32_t*)(garbage + 64);
    m[0] = chance(3) ? wild() : 1 + below(5);
    const w flags = (chance(3) ? wild() : (rnd() & MSG_NOERROR)) | IPC_NOWAIT;
    CALL(&st_msgsnd, 0, msgsnd(q, chance(3) ? wild() : (w)(uintptr_t)m, chance(2) ? wild() : any_size(), flags));
    const w size = chance(2) ? wild() : any_size();
    CALL(&st_msgrcv, size > 0x7fffffff ? -1 : (int64_t)size,
         msgrcv(q, chance(3) ? wild() : (w)(uintptr_t)(garbage + 256), size, chance(2) ? wild() : below(7) - 3,
                flags));
    fill_ctl_record(scratch, 88);
    const w cmd = chance(3) ? wild() : (chance(8) ? IPC_RMID : 1 + below(2));
    CALL(&st_msgctl, 0, __msgctl50(q, cmd, or_wild((w)(uintptr_t)scratch)));
}

static struct call_stat st_semget = {"semget", 0, 0, 0}, st_semop = {"semop", 0, 0, 0}, st_semctl = {"____semctl50", 0, 0, 0};

static void fuzz_sem(void) {
    errno = 0;
    fill_garbage();
    int id = semget(a_key(), chance(2) ? wild() : below(8), an_ipc_flag());
    judge(&st_semget, id, -1, "");
    keep(sem_ids, &nsem, id);
    const w s = chance(3) ? wild() : (w)pool.semid;
    struct sembuf_rec* ops = (struct sembuf_rec*)scratch;
    const unsigned n = 1 + below(12);
    static const int16_t opv[] = {-1, 1, 0, 2, -32768, 32767};
    for (unsigned i = 0; i < n; i++) {
        ops[i].num = (uint16_t)(chance(4) ? rnd() : below(4));
        ops[i].op = opv[below(sizeof opv / sizeof opv[0])];
        ops[i].flg = (int16_t)((chance(4) ? rnd() : (rnd() & SEM_UNDO)) | IPC_NOWAIT);
    }
    // The operations carry their own flags: never memory whose contents
    // could ask to wait, only the prepared array or one that cannot be
    // read in full.
    static const w unreadable[] = {KERNEL_LOW, 0xffffffffu, 1};
    const w opsp = chance(3) ? (chance(2) ? edge_page + PAGE - 4 : unreadable[below(3)]) : (w)(uintptr_t)ops;
    const w nops = chance(3) ? wild() : n;
    if (verbose) {
        printf("semop(%x, %x, %u)\n", (unsigned)s, (unsigned)opsp, (unsigned)nops);
        for (unsigned i = 0; i < n; i++) printf("  %u %d %x\n", ops[i].num, ops[i].op, (unsigned)(uint16_t)ops[i].flg);
    }
    CALL(&st_semop, 0, semop(s, opsp, nops));
    static uint32_t arg;
    const w cmd = chance(3) ? wild() : (chance(8) ? IPC_RMID : 1 + below(9));
    if (cmd == IPC_SET || cmd == IPC_STAT || cmd == 6 || cmd == 9) {
        fill_ctl_record(scratch + 512, 56);
        arg = chance(3) ? wild() : (w)(uintptr_t)(cmd == IPC_SET || cmd == IPC_STAT ? scratch + 512 : garbage);
    } else {
        arg = chance(2) ? wild() : below(40000);
    }
    CALL(&st_semctl, -1, ____semctl50(s, chance(3) ? wild() : below(4), cmd, or_wild((w)(uintptr_t)&arg)));
}

static struct call_stat st_shmget = {"shmget", 0, 0, 0}, st_shmat = {"shmat", 0, 0, 0}, st_shmdt = {"shmdt", 0, 0, 0},
                        st_shmctl = {"__shmctl50", 0, 0, 0};

static w an_attach_address(void) {
    switch (below(6)) {
    case 0: return 0;
    case 1: return HOLE_ADDR + below(64) * PAGE;
    case 2: return HOLE_ADDR + 0x1234;
    case 3: return HOLE_ADDR + 0x100000 + below(16) * PAGE;
    default: {
        static const w bad[] = {KERNEL_LOW, KERNEL_HIGH, 0xfffff000u, 0xffffffffu, 1, USER_FAR, 0x80000000u - PAGE};
        return bad[below(sizeof bad / sizeof bad[0])];
    }
    }
}

static void fuzz_shm(void) {
    static const w sizes[] = {0, 1, 4096, 4097, 65536, 1u << 20, 1u << 30, 0x7fffffffu, 0xffffffffu, 0x80000000u};
    errno = 0;
    fill_garbage();
    int id = shmget(a_key(), sizes[below(sizeof sizes / sizeof sizes[0])], an_ipc_flag());
    judge(&st_shmget, id, -1, "");
    keep(shm_ids, &nshm, id);
    const w s = chance(3) ? wild() : (w)pool.shmid;
    const w addr = an_attach_address();
    const w flags = chance(3) ? wild() : (rnd() & (SHM_RDONLY | SHM_RND));
    st_shmat.calls++;
    errno = 0;
    const w at = (w)shmat(s, addr, flags);
    if (at == 0xffffffffu && errno != 0) {
        if (errno == ENOSYS) st_shmat.enosys++;
        if (bad_errno(errno)) {
            printf("shmat: error %d is not an error number\n", errno);
            failures++;
        }
    } else {
        st_shmat.ok++;
        if (at >= KERNEL_LOW || at + 3 * PAGE > KERNEL_LOW) {
            printf("shmat(%x, %x, %x) attached at %x\n", (unsigned)s, (unsigned)addr, (unsigned)flags, (unsigned)at);
            failures++;
        }
        if (nattached < MAX_IDS) attached[nattached++] = at;
    }
    if (nattached > 0 && chance(2)) {
        const int i = (int)below((uint32_t)nattached);
        CALL(&st_shmdt, 0, shmdt(attached[i]));
        attached[i] = attached[--nattached];
    } else {
        CALL(&st_shmdt, 0, shmdt(an_attach_address()));
    }
    fill_ctl_record(scratch, 80);
    const w cmd = chance(3) ? wild() : (chance(8) ? IPC_RMID : 1 + below(4));
    CALL(&st_shmctl, 0, __shmctl50(s, cmd, or_wild((w)(uintptr_t)scratch)));
}

static struct call_stat* const all_stats[] = {
    &st_select, &st_pselect, &st_poll,     &st_pollts,  &st_kqueue,  &st_kqueue1,  &st_kevent,   &st_kqioctl,
    &st_pipe,   &st_pipe2,   &st_pipeioctl, &st_aread,  &st_awrite,  &st_afsync,   &st_aerror,   &st_areturn,
    &st_acancel, &st_lio,    &st_asuspend, &st_kinit,   &st_kopen,   &st_kunlink,  &st_kclose,   &st_kpost,
    &st_kwait,  &st_ktry,    &st_kget,     &st_kdestroy, &st_ktimed, &st_mopen,    &st_mclose,   &st_munlink,
    &st_mgetattr, &st_msetattr, &st_mnotify, &st_msend, &st_mrecv,   &st_mtsend,   &st_mtrecv,   &st_msgget,
    &st_msgsnd, &st_msgrcv,  &st_msgctl,   &st_semget,  &st_semop,   &st_semctl,   &st_shmget,   &st_shmat,
    &st_shmdt,  &st_shmctl};

// ---- Descriptors and objects.

static uint8_t open_at_start[MAX_FD];

static int fd_is_open(int fd) { return fcntl(fd, F_GETFD, 0) != -1; }
static int count_fds(void) {
    int n = 0;
    for (int fd = 0; fd < MAX_FD; fd++) n += fd_is_open(fd);
    return n;
}
static void close_all(void) {
    for (int fd = 0; fd < MAX_FD; fd++)
        if (!open_at_start[fd]) close(fd);
}

static void remove_ids(void) {
    for (int i = 0; i < nattached; i++) shmdt(attached[i]);
    nattached = 0;
    for (int i = 0; i < nmsg; i++) __msgctl50((w)msg_ids[i], IPC_RMID, 0);
    for (int i = 0; i < nsem; i++) ____semctl50((w)sem_ids[i], 0, IPC_RMID, 0);
    for (int i = 0; i < nshm; i++) __shmctl50((w)shm_ids[i], IPC_RMID, 0);
    nmsg = nsem = nshm = 0;
    for (unsigned i = 0; i < NNAMES; i++) {
        mq_unlink((w)(uintptr_t)names[i]);
        _ksem_unlink((w)(uintptr_t)names[i]);
    }
}

static void make_pool(void) {
    close_all();
    pool.file = open("fuzz-file", O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    write(pool.file, garbage, 4096);
    pool.kq = kqueue();
    // Every descriptor of the program is non-blocking, whatever number a
    // call picks.
    int fds[2] = {-1, -1};
    pipe2((w)(uintptr_t)fds, O_NONBLOCK | O_NOSIGPIPE);
    pool.prd = fds[0];
    pool.pwr = fds[1];
    fds[0] = fds[1] = -1;
    pipe2((w)(uintptr_t)fds, O_NONBLOCK);
    pool.nbrd = fds[0];
    pool.nbwr = fds[1];
    struct mqattr_rec attr = {0, 4, 64, 0};
    pool.mq = mq_open((w)(uintptr_t)"/fzpool", O_RDWR | O_CREAT | O_NONBLOCK, 0600, (w)(uintptr_t)&attr);
    int32_t id = -1;
    pool.sem = _ksem_init(0, (w)(uintptr_t)&id) == 0 ? id : -1;
    fds[0] = fds[1] = -1;
    pipe2((w)(uintptr_t)fds, O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
    pool.closed = fds[0];
    if (pool.msqid < 0 || chance(4)) {
        pool.msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        keep(msg_ids, &nmsg, pool.msqid);
    }
    if (pool.semid < 0 || chance(4)) {
        pool.semid = semget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
        keep(sem_ids, &nsem, pool.semid);
    }
    if (pool.shmid < 0 || chance(4)) {
        pool.shmid = shmget(IPC_PRIVATE, 3 * PAGE, IPC_CREAT | 0600);
        keep(shm_ids, &nshm, pool.shmid);
    }
}

// ---- What the kernel reports of its objects.

#define CTL_KERN 1
static int sysctl_read(const int* mib, unsigned n, void* buf, size_t* len) {
    return __sysctl(mib, n, buf, len, NULL, 0);
}

// Slots in use of one System V table (4 messages, 5 semaphores, 6 shared
// memory), from kern.ipc.sysvipc_info; -1 when it cannot be read.
static uint8_t info[64 * 1024];
static int ipc_in_use(int which) {
    const int mib[] = {CTL_KERN, 82, 1, which};
    size_t len = sizeof info;
    if (sysctl_read(mib, 4, info, &len) != 0) return -1;
    const unsigned header = which == 5 ? 40 : 24, size = which == 4 ? 96 : which == 5 ? 56 : 80;
    int used = 0;
    for (size_t off = header; off + size <= len; off += size) {
        const uint8_t* rec = info + off;
        uint32_t mode, word32;
        memcpy(&mode, rec + 24, 4);
        memcpy(&word32, rec + 32, 4);
        if (which == 4) used += word32 != 0 || ((const uint32_t*)(rec + 40))[0] != 0;
        else if (which == 5) used += (word32 & 0xffff) != 0;
        else used += !(mode & 0x200) && (mode & 0x800);
    }
    return used;
}

// Removes every object of the table the export shows (4, 5, 6) that the
// program may remove: those whose ids it lost track of.
static int sweep_ipc(int which) {
    const int mib[] = {CTL_KERN, 82, 1, which};
    size_t len = sizeof info;
    int removed = 0;
    if (sysctl_read(mib, 4, info, &len) != 0) return 0;
    const unsigned header = which == 5 ? 40 : 24, size = which == 4 ? 96 : which == 5 ? 56 : 80;
    for (size_t off = header, index = 0; off + size <= len; off += size, index++) {
        uint16_t seq;
        memcpy(&seq, info + off + 28, 2);
        const w id = (w)seq << 16 | (w)index;
        if (which == 4) removed += __msgctl50(id, IPC_RMID, 0) == 0;
        else if (which == 5) removed += ____semctl50(id, 0, IPC_RMID, 0) == 0;
        else removed += __shmctl50(id, IPC_RMID, 0) == 0;
    }
    return removed;
}

static int pipe_setting(int which) {
    const int mib[] = {CTL_KERN, 56, which};
    int v = -1;
    size_t len = sizeof v;
    if (sysctl_read(mib, 3, &v, &len) != 0) return -1;
    return v;
}

// ---- The focused checks: the bounds the calls must put on user counts
// and sizes before they allocate, and the faults of bad pointers.

struct expect {
    const char* what;
    int result;  // the call's return value
    int err;     // errno after it (0: none)
    int want[3]; // the acceptable answers: an errno, or 0 for success
};

static int nbuilt_checks, nchecks_enosys;

static void expect_one(struct expect* x) {
    if (x->err == ENOSYS) {
        nchecks_enosys++;
        return;
    }
    nbuilt_checks++;
    const int got = x->result == -1 && x->err != 0 ? x->err : 0;
    for (int i = 0; i < 3; i++)
        if (x->want[i] == got) return;
    printf("%s: got %d (errno %d), want %d/%d/%d\n", x->what, x->result, x->err, x->want[0], x->want[1], x->want[2]);
    failures++;
}

static int expect_limit = 1 << 30, expect_seen;
#define EXPECT(what_, call_, w0, w1, w2)                                             \
    do {                                                                             \
        if (++expect_seen > expect_limit) break;                                     \
        if (verbose) printf("check: %s\n", what_);                                  \
        const int before_ = count_fds();                                             \
        errno = 0;                                                                   \
        const int r_ = (int)(call_);                                                 \
        struct expect x_ = {what_, r_, errno, {w0, w1, w2}};                         \
        expect_one(&x_);                                                             \
        const int after_ = count_fds();                                              \
        if (x_.err != 0 && x_.result == -1 && after_ != before_) {                   \
            printf("%s: failed but left %d descriptors\n", what_, after_ - before_); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

// The same for a check on an object the program could make: without it
// the call it needs is not built yet.
#define EXPECT_ON(obj_, what_, call_, w0, w1, w2) \
    do {                                          \
        if ((obj_) < 0)                           \
            nchecks_enosys++;                     \
        else                                      \
            EXPECT(what_, call_, w0, w1, w2);     \
    } while (0)

static void check_exit_with_state(void);

static void focused_checks(void) {
    make_pool();
    const w K = KERNEL_LOW, KH = KERNEL_HIGH;
    const w G = (w)(uintptr_t)garbage;
    memset(garbage, 0, GARBAGE);
    static struct timespec zero;

    // select: nd beyond the table is lowered to it, so a huge nd costs no
    // allocation; negative nd is refused; bad set pointers fault.
    EXPECT("select nd 0x7fffffff, no sets", __select50(0x7fffffffu, 0, 0, 0, (w)(uintptr_t)&zero), 0, -1, -1);
    EXPECT("select nd 1<<30, zero sets", __select50(1u << 30, G, G, G, (w)(uintptr_t)&zero), 0, -1, -1);
    EXPECT("select nd -1", __select50((w)-1, 0, 0, 0, (w)(uintptr_t)&zero), EINVAL, -1, -1);
    EXPECT("select kernel read set", __select50(8, K, 0, 0, (w)(uintptr_t)&zero), EFAULT, -1, -1);
    EXPECT("select kernel timeout", __select50(8, 0, 0, 0, KH), EFAULT, -1, -1);
    EXPECT("pselect kernel mask", __pselect50(8, 0, 0, 0, (w)(uintptr_t)&zero, K), EFAULT, -1, -1);

    // poll: more than the table + 1000 entries is refused before the
    // array is allocated or copied; the count is unsigned.
    EXPECT("poll nfds 5000 bad array", poll(unmapped, 5000, 0), EINVAL, -1, -1);
    EXPECT("poll nfds 1<<30", poll(G, 1u << 30, 0), EINVAL, -1, -1);
    EXPECT("poll nfds 0x80000000", poll(G, 0x80000000u, 0), EINVAL, -1, -1);
    EXPECT("poll nfds 0xffffffff", poll(G, 0xffffffffu, 0), EINVAL, -1, -1);
    EXPECT("poll kernel array", poll(K, 1, 0), EFAULT, -1, -1);
    EXPECT("poll array off its page", poll(edge_page + PAGE - 8, 2, 0), EFAULT, -1, -1);
    EXPECT("poll timeout -2", poll(G, 1, (w)-2), EINVAL, -1, -1);
    EXPECT("pollts kernel timeout", __pollts50(G, 1, K, 0), EFAULT, -1, -1);

    // kevent: changes and events move in small batches, so huge counts
    // need no allocation; a bad list faults.
    EXPECT_ON(pool.kq, "kevent nchanges 1<<30 unmapped list",
           __kevent50((w)pool.kq, unmapped, 1u << 30, G, 8, (w)(uintptr_t)&zero), EFAULT, -1, -1);
    EXPECT_ON(pool.kq, "kevent nchanges 0xffffffff kernel list",
           __kevent50((w)pool.kq, K, 0xffffffffu, G, 8, (w)(uintptr_t)&zero), EFAULT, -1, -1);
    EXPECT_ON(pool.kq, "kevent nevents 1<<30 empty queue", __kevent50((w)pool.kq, 0, 0, G, 1u << 30, (w)(uintptr_t)&zero), 0,
           -1, -1);
    EXPECT_ON(pool.kq, "kevent kernel timeout", __kevent50((w)pool.kq, 0, 0, G, 8, K), EFAULT, -1, -1);
    EXPECT_ON(pool.prd, "kevent on a pipe", __kevent50((w)pool.prd, 0, 0, G, 8, (w)(uintptr_t)&zero), EBADF, -1, -1);
    {
        // One ready event and an event list in kernel space.
        write(pool.pwr, "x", 1);
        struct kev* k = (struct kev*)scratch;
        memset(k, 0, sizeof *k);
        k->ident = (uint32_t)pool.prd;
        k->filter = EVFILT_READ;
        k->flags = KEV_ADD;
        EXPECT_ON(pool.kq, "kevent nevents 1<<30 kernel event list",
               __kevent50((w)pool.kq, (w)(uintptr_t)k, 1, K, 1u << 30, (w)(uintptr_t)&zero), EFAULT, -1, -1);
        k->filter = EVFILT_TIMER;
        k->flags = KEV_ADD;
        k->data = -1;
        EXPECT_ON(pool.kq, "kevent timer period -1", __kevent50((w)pool.kq, (w)(uintptr_t)k, 1, 0, 0, (w)(uintptr_t)&zero),
               EINVAL, -1, -1);
        // The program may watch itself: same real user, not set-id.
        k->ident = own_pid;
        k->filter = 4;
        k->flags = KEV_ADD;
        k->fflags = 0x80000000u;
        k->data = 0;
        EXPECT_ON(pool.kq, "kevent process filter on itself",
                  __kevent50((w)pool.kq, (w)(uintptr_t)k, 1, 0, 0, (w)(uintptr_t)&zero), 0, -1, -1);
        k->ident = 0;
        k->filter = EVFILT_TIMER;
        k->flags = KEV_ADD;
        k->fflags = 0;
        EXPECT_ON(pool.kq, "kevent timer period 0", __kevent50((w)pool.kq, (w)(uintptr_t)k, 1, 0, 0, (w)(uintptr_t)&zero),
               EINVAL, -1, -1);
    }

    // Pipes: a bad descriptor array leaves no descriptors behind.
    EXPECT("pipe2 kernel array", pipe2(K, 0), EFAULT, -1, -1);
    EXPECT("pipe2 array off its page", pipe2(edge_page + PAGE - 4, 0), EFAULT, -1, -1);
    EXPECT("pipe2 unknown flag", pipe2(G, 0x8), EINVAL, -1, -1);
    EXPECT_ON(pool.prd, "pipe FIONREAD kernel argument", ioctl((w)pool.prd, FIONREAD, K), EFAULT, -1, -1);
    {
        int fds[2] = {-1, -1};
        if (pipe2((w)(uintptr_t)fds, 0) != 0) fds[0] = fds[1] = -1;
        write(fds[1], "abc", 3);
        close(fds[0]);
        // Without a peer there is nothing written and no space.
        static const w cmds[] = {FIONWRITE, FIONSPACE};
        for (int i = 0; i < 2; i++) {
            if (fds[1] < 0) {
                nchecks_enosys++;
                continue;
            }
            int32_t v = -1;
            errno = 0;
            const int r = ioctl((w)fds[1], cmds[i], (w)(uintptr_t)&v);
            if (errno == ENOSYS || errno == ENOTTY) {
                nchecks_enosys++;
                continue;
            }
            nbuilt_checks++;
            if (r != 0 || v != 0) {
                printf("ioctl %x without a reader: %d (errno %d), value %d\n", (unsigned)cmds[i], r, errno, (int)v);
                failures++;
            }
        }
        close(fds[1]);
    }

    // Asynchronous I/O: list sizes are bounded before anything is copied.
    static struct aiocb_rec cb;
    memset(&cb, 0, sizeof cb);
    cb.fildes = pool.file;
    cb.buf = (w)(uintptr_t)aio_data;
    cb.nbytes = 16;
    cb.lio_opcode = 2;
    EXPECT("lio_listio nent 1<<30", lio_listio(1, unmapped, 1u << 30, 0), EINVAL, -1, -1);
    EXPECT("lio_listio nent 0xffffffff", lio_listio(1, G, 0xffffffffu, 0), EINVAL, -1, -1);
    EXPECT("lio_listio nent 0", lio_listio(1, G, 0, 0), EINVAL, -1, -1);
    EXPECT("lio_listio nent 513", lio_listio(1, G, 513, 0), EINVAL, -1, -1);
    EXPECT("lio_listio kernel list", lio_listio(1, K, 1, 0), EFAULT, -1, -1);
    EXPECT("aio_suspend nent 1<<30", __aio_suspend50(unmapped, 1u << 30, (w)(uintptr_t)&zero), EAGAIN, -1, -1);
    EXPECT("aio_suspend nent 0", __aio_suspend50(G, 0, (w)(uintptr_t)&zero), EAGAIN, -1, -1);
    EXPECT("aio_read kernel block", aio_read(K), EFAULT, -1, -1);
    EXPECT("aio_write block off its page", aio_write(edge_page + PAGE - 32), EFAULT, -1, -1);
    cb.nbytes = 0x80000000u;
    EXPECT("aio_read nbytes 0x80000000", aio_read((w)(uintptr_t)&cb), EINVAL, -1, -1);
    cb.nbytes = 16;
    cb.sig.notify = 2;
    cb.sig.signo = 64;
    EXPECT("aio_read signal 64", aio_read((w)(uintptr_t)&cb), EINVAL, -1, -1);
    cb.sig.notify = 0;
    cb.sig.signo = 0;
    EXPECT("aio_fsync op 0", aio_fsync(0, (w)(uintptr_t)&cb), EINVAL, -1, -1);

    // System V messages: sizes beyond the queue and negative sizes.
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    keep(msg_ids, &nmsg, q);
    uint32_t* m = (uint32_t*)garbage;
    m[0] = 1;
    EXPECT_ON(q, "msgsnd size 0x7fffffff", msgsnd((w)q, G, 0x7fffffffu, IPC_NOWAIT), EINVAL, -1, -1);
    EXPECT_ON(q, "msgsnd size 1<<30", msgsnd((w)q, G, 1u << 30, IPC_NOWAIT), EINVAL, -1, -1);
    EXPECT_ON(q, "msgsnd size 0x80000000", msgsnd((w)q, G, 0x80000000u, IPC_NOWAIT), EINVAL, -1, -1);
    EXPECT_ON(q, "msgsnd size 0xffffffff", msgsnd((w)q, G, 0xffffffffu, IPC_NOWAIT), EINVAL, -1, -1);
    EXPECT_ON(q, "msgsnd kernel message", msgsnd((w)q, K, 8, IPC_NOWAIT), EFAULT, -1, -1);
    *(uint32_t*)(uintptr_t)(edge_page + PAGE - 8) = 1;  // a valid type, then text past the page
    EXPECT_ON(q, "msgsnd message off its page", msgsnd((w)q, edge_page + PAGE - 8, 64, IPC_NOWAIT), EFAULT, -1, -1);
    EXPECT_ON(q, "msgrcv size 0x80000000", msgrcv((w)q, G, 0x80000000u, 0, IPC_NOWAIT), EINVAL, -1, -1);
    EXPECT_ON(q, "msgctl kernel record", __msgctl50((w)q, IPC_STAT, K), EFAULT, -1, -1);
    EXPECT_ON(q, "msgctl stale id", __msgctl50((w)q + 0x10000, IPC_STAT, G), EINVAL, -1, -1);

    // System V semaphores.
    const int s = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    keep(sem_ids, &nsem, s);
    EXPECT_ON(s, "semop nsops 1<<30", semop((w)s, unmapped, 1u << 30), E2BIG, -1, -1);
    EXPECT_ON(s, "semop nsops 0xffffffff", semop((w)s, G, 0xffffffffu), E2BIG, -1, -1);
    EXPECT_ON(s, "semop nsops 101", semop((w)s, G, 101), E2BIG, -1, -1);
    EXPECT_ON(s, "semop kernel operations", semop((w)s, K, 1), EFAULT, -1, -1);
    EXPECT_ON(s, "semop operations off their page", semop((w)s, edge_page + PAGE - 6, 4), EFAULT, -1, -1);
    EXPECT("semget nsems 0x7fffffff", semget(IPC_PRIVATE, 0x7fffffffu, IPC_CREAT | 0600), EINVAL, -1, -1);
    EXPECT("semget nsems 0xffffffff", semget(IPC_PRIVATE, 0xffffffffu, IPC_CREAT | 0600), EINVAL, -1, -1);
    EXPECT_ON(s, "semctl kernel argument", ____semctl50((w)s, 0, SETVAL, K), EFAULT, -1, -1);
    static uint32_t arg;
    arg = K;
    EXPECT_ON(s, "semctl IPC_STAT to kernel", ____semctl50((w)s, 0, IPC_STAT, (w)(uintptr_t)&arg), EFAULT, -1, -1);
    EXPECT_ON(s, "semctl GETALL to kernel", ____semctl50((w)s, 0, 6, (w)(uintptr_t)&arg), EFAULT, -1, -1);

    // System V shared memory: sizes above the limit, kernel addresses.
    EXPECT("shmget size 0xffffffff", shmget(IPC_PRIVATE, 0xffffffffu, IPC_CREAT | 0600), EINVAL, -1, -1);
    EXPECT("shmget size 0x80000000", shmget(IPC_PRIVATE, 0x80000000u, IPC_CREAT | 0600), EINVAL, -1, -1);
    EXPECT("shmget size 1<<30", shmget(IPC_PRIVATE, 1u << 30, IPC_CREAT | 0600), EINVAL, ENOMEM, -1);
    EXPECT("shmget size 0", shmget(IPC_PRIVATE, 0, IPC_CREAT | 0600), EINVAL, -1, -1);
    const int seg = shmget(IPC_PRIVATE, PAGE, IPC_CREAT | 0600);
    keep(shm_ids, &nshm, seg);
    EXPECT_ON(seg, "shmat at a kernel address", shmat((w)seg, K, 0), EINVAL, ENOMEM, -1);
    EXPECT_ON(seg, "shmat at the top page", shmat((w)seg, 0xfffff000u, 0), EINVAL, ENOMEM, -1);
    EXPECT_ON(seg, "shmat unaligned without rounding", shmat((w)seg, HOLE_ADDR + 0x1234, 0), EINVAL, -1, -1);
    EXPECT_ON(seg, "shmctl kernel record", __shmctl50((w)seg, IPC_STAT, K), EFAULT, -1, -1);
    EXPECT("shmdt not attached", shmdt(HOLE_ADDR), EINVAL, -1, -1);

    // POSIX message queues: attributes beyond the limits, sizes that would
    // wrap when the header is added.
    static struct mqattr_rec attr;
    static const struct {
        int32_t maxmsg, msgsize;
    } bad_attrs[] = {{0x7fffffff, 64}, {4, 0x7fffffff}, {-1, 64}, {4, -1}, {0, 64}, {4, 0}, {513, 64}, {4, 16385}};
    for (unsigned i = 0; i < sizeof bad_attrs / sizeof bad_attrs[0]; i++) {
        attr.flags = 0;
        attr.maxmsg = bad_attrs[i].maxmsg;
        attr.msgsize = bad_attrs[i].msgsize;
        attr.curmsgs = 0;
        char what[48];
        snprintf(what, sizeof what, "mq_open attributes %d x %d", (int)attr.maxmsg, (int)attr.msgsize);
        EXPECT(what, mq_open((w)(uintptr_t)"/fz1", O_RDWR | O_CREAT | O_EXCL, 0600, (w)(uintptr_t)&attr), EINVAL, -1,
               -1);
    }
    EXPECT("mq_open kernel attributes", mq_open((w)(uintptr_t)"/fz1", O_RDWR | O_CREAT | O_EXCL, 0600, K), EFAULT,
           -1, -1);
    EXPECT("mq_open kernel name", mq_open(K, O_RDWR | O_CREAT, 0600, 0), EFAULT, -1, -1);
    {
        static char longname[300];
        memset(longname, 'a', sizeof longname - 1);
        longname[0] = '/';
        EXPECT("mq_open name of 299", mq_open((w)(uintptr_t)longname, O_RDWR | O_CREAT, 0600, 0), ENAMETOOLONG, -1,
               -1);
    }
    EXPECT_ON(pool.mq, "mq_send len 0xffffffff", mq_send((w)pool.mq, G, 0xffffffffu, 0), EMSGSIZE, -1, -1);
    EXPECT_ON(pool.mq, "mq_send len 0xffffffec", mq_send((w)pool.mq, G, 0xffffffecu, 0), EMSGSIZE, -1, -1);
    EXPECT_ON(pool.mq, "mq_send len 0x7fffffff", mq_send((w)pool.mq, G, 0x7fffffffu, 0), EMSGSIZE, -1, -1);
    EXPECT_ON(pool.mq, "mq_send kernel message", mq_send((w)pool.mq, K, 8, 0), EFAULT, -1, -1);
    EXPECT_ON(pool.mq, "mq_send priority 32", mq_send((w)pool.mq, G, 8, 32), EINVAL, -1, -1);
    EXPECT_ON(pool.mq, "mq_receive kernel buffer", mq_receive((w)pool.mq, K, 64, 0), EFAULT, EAGAIN, -1);
    EXPECT_ON(pool.mq, "mq_getattr kernel record", mq_getattr((w)pool.mq, K), EFAULT, -1, -1);
    EXPECT_ON(pool.mq, "mq_notify kernel record", mq_notify((w)pool.mq, K), EFAULT, -1, -1);

    // POSIX semaphores: a bad id pointer leaves no descriptor behind.
    EXPECT("ksem_init kernel id", _ksem_init(0, K), EFAULT, -1, -1);
    EXPECT("ksem_open kernel id", _ksem_open((w)(uintptr_t)"/fz0", O_CREAT, 0600, 0, K), EFAULT, -1, -1);
    EXPECT("ksem_open kernel name", _ksem_open(K, O_CREAT, 0600, 0, G), EFAULT, -1, -1);
    EXPECT("ksem_open name of 15", _ksem_open((w)(uintptr_t)"/abcdefghijklmn", O_CREAT, 0600, 0, G), ENAMETOOLONG,
           -1, -1);
    static struct timespec late;
    late.tv_sec = 0;
    late.tv_nsec = 1000000000;
    EXPECT_ON(pool.sem, "ksem_timedwait nanoseconds 1e9", _ksem_timedwait((w)pool.sem, (w)(uintptr_t)&late), EINVAL, -1, -1);
    EXPECT_ON(pool.sem, "ksem_timedwait kernel deadline", _ksem_timedwait((w)pool.sem, K), EFAULT, -1, -1);
    EXPECT_ON(pool.sem, "ksem_getvalue kernel value", _ksem_getvalue((w)pool.sem, K), EFAULT, -1, -1);

    // The export: a buffer smaller than the header.
    {
        const int mib[] = {CTL_KERN, 82, 1, 4};
        size_t len = 16;
        EXPECT_ON(ipc_in_use(4), "sysvipc_info buffer below the header", sysctl_read(mib, 4, garbage, &len), ENOMEM, -1, -1);
        len = 24;
        EXPECT_ON(ipc_in_use(4), "sysvipc_info header only", sysctl_read(mib, 4, garbage, &len), ENOMEM, -1, -1);
        len = 1u << 30;
        EXPECT_ON(ipc_in_use(4), "sysvipc_info huge length, kernel buffer", sysctl_read(mib, 4, (void*)(uintptr_t)K, &len), EFAULT, -1,
               -1);
    }
    check_exit_with_state();
    remove_ids();
    close_all();
}

// ---- A process that ends holding a bit of everything: the kernel must
// take it all back and not signal it afterwards.

struct shmid_rec {
    uint32_t perm[7];
    uint32_t segsz, lpid, cpid, nattch, pad;
    int64_t atime, dtime, ctime;
    uint32_t object, pad2;
};
_Static_assert(sizeof(struct shmid_rec) == 80, "shmid_ds is 80 bytes");

static void check_exit_with_state(void) {
    make_pool();
    if (pool.mq < 0 || pool.semid < 0 || pool.shmid < 0 || pool.kq < 0) {
        nchecks_enosys++;
        return;
    }
    nbuilt_checks++;
    static struct sigev ev;
    memset(&ev, 0, sizeof ev);
    ev.notify = 1;
    ev.signo = 30;
    static struct shmid_rec ds;
    const int value_before = ____semctl50((w)pool.semid, 0, 5, 0);
    CHECK(__shmctl50((w)pool.shmid, IPC_STAT, (w)(uintptr_t)&ds) == 0);
    const uint32_t nattch_before = ds.nattch;
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        int code = mq_notify((w)pool.mq, (w)(uintptr_t)&ev) == 0 ? 0 : 1;
        static struct sembuf_rec up = {0, 1, SEM_UNDO | IPC_NOWAIT};
        if (semop((w)pool.semid, (w)(uintptr_t)&up, 1) != 0) code |= 2;
        if (shmat((w)pool.shmid, 0, 0) == -1) code |= 4;
        for (int i = 0; i < 8; i++) {
            aiocbs[i].fildes = i % 2 ? pool.file : pool.nbrd;
            aiocbs[i].offset = i * 512;
            aiocbs[i].buf = (w)(uintptr_t)aio_data;
            aiocbs[i].nbytes = 512;
            aiocbs[i].lio_opcode = 2;
            memset(&aiocbs[i].sig, 0, sizeof aiocbs[i].sig);
            aio_list[i] = (w)(uintptr_t)&aiocbs[i];
        }
        if (lio_listio(0, (w)(uintptr_t)aio_list, 8, 0) != 0) code |= 8;
        static struct kev k[2];
        memset(k, 0, sizeof k);
        k[0].ident = (uint32_t)getpid();
        k[0].filter = 4;
        k[0].flags = KEV_ADD;
        k[0].fflags = 0x80000000u;
        k[1].ident = 1;
        k[1].filter = EVFILT_TIMER;
        k[1].flags = KEV_ADD;
        k[1].data = 1;
        // A queue of its own, left open at exit with a note on itself and
        // a running timer.
        const int kq = kqueue();
        if (kq < 0 || __kevent50((w)kq, (w)(uintptr_t)k, 2, 0, 0, (w)(uintptr_t)&ts_zero) != 0) code |= 16;
        raw_exit(code);
    }
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    if (status != 0) printf("exiting child: status %x\n", status);
    CHECK(status == 0);
    // The child's registration went with it: a message on the empty
    // queue signals nobody, and the parent may register.
    errno = 0;
    CHECK(mq_send((w)pool.mq, (w)(uintptr_t)"x", 1, 0) == 0);
    CHECK(mq_notify((w)pool.mq, (w)(uintptr_t)&ev) == 0);
    CHECK(mq_notify((w)pool.mq, 0) == 0);
    // Its increment was undone, its attachment is gone.
    CHECK(____semctl50((w)pool.semid, 0, 5, 0) == value_before);
    CHECK(__shmctl50((w)pool.shmid, IPC_STAT, (w)(uintptr_t)&ds) == 0 && ds.nattch == nattch_before);
}

// ---- The run.

static void set_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; sig++) {
        // A fault of the program's own keeps its default action, and
        // its child stays for it to reap.
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
            sig == SIGTRAP || sig == SIGCHLD)
            continue;
        sigaction(sig, &sa, NULL);
    }
}

static uint32_t parse(const char* s) {
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (uint32_t)(*s++ - '0');
    return v;
}

int main(int argc, char** argv) {
    uint32_t rounds = 60;
    if (argc > 1) rounds = parse(argv[1]);
    if (argc > 3) expect_limit = (int)parse(argv[3]);
    own_uid = (uint32_t)getuid_with_euid();
    own_gid = (uint32_t)getgid_with_egid();
    own_pid = (uint32_t)getpid();
    for (int fd = 0; fd < MAX_FD; fd++) open_at_start[fd] = (uint8_t)fd_is_open(fd);
    const int fds_at_start = count_fds();

    // Far from where attachments and mappings are placed by default, so
    // the hole stays a hole.
    void* m = mmap((void*)(uintptr_t)EDGE_ADDR, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED,
                   -1, 0, 0);
    CHECK(m != (void*)-1);
    edge_page = (w)(uintptr_t)m;
    unmapped = edge_page + PAGE;
    CHECK(munmap((void*)(uintptr_t)unmapped, PAGE) == 0);
    ts_bad.tv_sec = 0;
    ts_bad.tv_nsec = -1;
    ts_bad2.tv_sec = -1;
    ts_bad2.tv_nsec = 1000000000;
    set_signals();

    const int ipc_start[3] = {ipc_in_use(4), ipc_in_use(5), ipc_in_use(6)};
    const int bigpipes_start = pipe_setting(4);
    pool.msqid = pool.semid = pool.shmid = -1;

    verbose = argc > 2 && argv[2][0] == 'v';
    if (!(argc > 2 && argv[2][0] == 'q')) focused_checks();
    printf("focused checks: %d on built calls, %d on calls not built\n", nbuilt_checks, nchecks_enosys);

    // "s<number>" after the round count varies the seeds, for longer hunts.
    uint32_t salt = 0;
    if (argc > 2 && argv[2][0] == 's') salt = parse(argv[2] + 1);
    if (argc > 3 && argv[3][0] == 'v') verbose = 1;
    const uint32_t seeds[] = {1 ^ salt, 0x2545f491u ^ salt, 0x9e3779b9u ^ salt};
    void (*const fuzzers[])(void) = {fuzz_select, fuzz_poll, fuzz_kqueue, fuzz_pipe, fuzz_aio,
                                     fuzz_ksem,   fuzz_mq,   fuzz_msg,    fuzz_sem,  fuzz_shm};
    for (unsigned s = 0; s < sizeof seeds / sizeof seeds[0]; s++) {
        rng_state = seeds[s] != 0 ? seeds[s] : 1;
        for (uint32_t round = 0; round < rounds; round++) {
            if (round % 4 == 0) make_pool();
            for (unsigned f = 0; f < sizeof fuzzers / sizeof fuzzers[0]; f++) {
                if (verbose) printf("round %u: fuzzer %u\n", (unsigned)round, f);
                fuzzers[f]();
            }
        }
        remove_ids();
        pool.msqid = pool.semid = pool.shmid = -1;
        printf("seed %x: %u rounds\n", (unsigned)seeds[s], (unsigned)rounds);
    }
    // Two processes at once on the same names, keys and inherited
    // descriptors, each with its own seed: the child reports through its
    // exit status.
    {
        const int pid = fork();
        CHECK(pid >= 0);
        rng_state = (pid == 0 ? 0x6a09e667u : 0xbb67ae85u) ^ salt;
        if (pid == 0) own_pid = (uint32_t)getpid();
        for (uint32_t round = 0; round < rounds / 2; round++) {
            if (round % 4 == 0) make_pool();
            for (unsigned f = 0; f < sizeof fuzzers / sizeof fuzzers[0]; f++) fuzzers[f]();
        }
        remove_ids();
        if (pid == 0) {
            close_all();
            raw_exit(failures > 100 ? 100 : failures);
        }
        int status = -1;
        CHECK(__wait450(pid, &status, 0, NULL) == pid);
        if (status != 0) printf("fuzzing child: status %x\n", status);
        CHECK(status == 0);
        pool.msqid = pool.semid = pool.shmid = -1;
        printf("two processes: %u rounds\n", (unsigned)(rounds / 2));
    }
    close_all();
    remove_ids();
    for (int which = 4; which <= 6; which++) {
        const int n = sweep_ipc(which);
        if (n != 0) printf("System V table %d: %d objects the program lost track of removed\n", which, n);
    }

    unsigned total = 0, enosys = 0;
    for (unsigned i = 0; i < sizeof all_stats / sizeof all_stats[0]; i++) {
        const struct call_stat* st = all_stats[i];
        total += st->calls;
        if (st->enosys == st->calls) enosys++;
        printf("%s: %u calls, %u succeeded, %u not built\n", st->name, (unsigned)st->calls, (unsigned)st->ok,
               (unsigned)st->enosys);
    }
    printf("%u calls, %u kinds of call not built\n", total, enosys);
    unlink("fuzz-file");

    // Nothing the program made stays behind.
    CHECK(count_fds() == fds_at_start);
    const int ipc_end[3] = {ipc_in_use(4), ipc_in_use(5), ipc_in_use(6)};
    printf("System V slots in use (-1: no export): %d %d %d before, %d %d %d after\n", ipc_start[0], ipc_start[1],
           ipc_start[2], ipc_end[0], ipc_end[1], ipc_end[2]);
    for (int i = 0; i < 3; i++) {
        if (ipc_end[i] != ipc_start[i]) printf("System V table %d: %d in use before, %d after\n", 4 + i, ipc_start[i], ipc_end[i]);
        CHECK(ipc_end[i] == ipc_start[i]);
    }
    const int bigpipes_end = pipe_setting(4);
    if (bigpipes_end != bigpipes_start) printf("big pipes: %d before, %d after\n", bigpipes_start, bigpipes_end);
    CHECK(bigpipes_end == bigpipes_start);
    exit(failures);
}
