// Hostile input for the terminals: on a pty pair, the controlling-terminal
// device, the null, zero, cloning and clock-control devices, rounds of
// ioctl requests with bad pointers and odd values, random attribute
// records followed by traffic both ways, reads and writes with bad
// buffers, and hang-ups of the master under a reader of the slave.  Every
// call must come back with a count, success or an error number; what can
// be checked after a call (attributes read back, counts in range) is.
//
// argv: seed, rounds.  Nothing waits for long: the descriptors are
// non-blocking and an interval timer cuts short any sleep (drains,
// waits for output) with an interrupting signal.

#include "fs_user.h"
#include "sorvik_user.h"

typedef uint32_t w;

int setsid(void);
int getpgrp(void);
int pipe2(int* fildes, int flags);
int __setitimer50(int which, const void* itv, void* oitv);

#define O_NONBLOCK 0x4
#define PAGE 4096u
#define EDGE_ADDR 0xb0000000u
#define SIGWINCH 28
#define SIGINFO 29
#define SIGIO 23
#define SIGTTIN 21
#define SIGTTOU 22
#define LAST_ERRNO 96

// The request codes.
#define TIOCGWINSZ 0x40087468u
#define TIOCSWINSZ 0x80087467u
#define TIOCGETA 0x402c7413u
#define TIOCSETA 0x802c7414u
#define TIOCSETAW 0x802c7415u
#define TIOCSETAF 0x802c7416u
#define TIOCFLUSH 0x80047410u
#define TIOCDRAIN 0x2000745eu
#define TIOCSTART 0x2000746eu
#define TIOCSTOP 0x2000746fu
#define TIOCEXCL 0x2000740du
#define TIOCNXCL 0x2000740eu
#define TIOCHPCL 0x20007402u
#define TIOCGETD 0x4004741au
#define TIOCGLINED 0x40207442u
#define TIOCSETD 0x8004741bu
#define TIOCSLINED 0x80207443u
#define TIOCGQSIZE 0x40047481u
#define TIOCSQSIZE 0x80047480u
#define TIOCOUTQ 0x40047473u
#define TIOCGPGRP 0x40047477u
#define TIOCSPGRP 0x80047476u
#define TIOCGSID 0x40047463u
#define TIOCSCTTY 0x20007461u
#define TIOCNOTTY 0x20007471u
#define TIOCSTI 0x80017472u
#define TIOCSTAT 0x80047465u
#define TIOCCONS 0x80047462u
#define TIOCEXT 0x80047460u
#define FIONREAD 0x4004667fu
#define FIONBIO 0x8004667eu
#define FIOASYNC 0x8004667du
#define FIOSETOWN 0x8004667cu
#define FIOGETOWN 0x4004667bu
#define FIONWRITE 0x40046679u
#define FIONSPACE 0x40046678u
#define TIOCPKT 0x80047470u
#define TIOCUCNTL 0x80047466u
#define TIOCREMOTE 0x80047469u
#define TIOCSIG 0x2000745fu
#define TIOCGRANTPT 0x20007447u
#define TIOCPTMGET 0x48087446u
#define TIOCPTSNAME 0x48087448u
#define UIOCCMD_GROUP 0x20007500u
#define CLOCKCTL_SETTIMEOFDAY 0x80084305u
#define CLOCKCTL_ADJTIME 0xc0084306u
#define CLOCKCTL_CLOCK_SETTIME 0x80084307u
#define CLOCKCTL_NTP_ADJTIME 0xc0084308u

// Bits the kernel keeps for itself across a set: the external-processing
// bit and the pending re-edit of the input.
#define CKEEPHW 0x00000001u
#define LEXTERNAL 0x00000800u
#define LREPROCESS 0x20000000u

struct termios_rec {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t cc[20];
    int32_t ispeed, ospeed;
};
_Static_assert(sizeof(struct termios_rec) == 44, "termios is 44 bytes");

struct ptmget_rec {
    int cfd, sfd;
    char cn[1024], sn[1024];
};

struct tv_rec {
    int64_t sec;
    int32_t usec, pad;
};
struct itimer_rec {
    struct tv_rec interval, value;
};

static uint32_t rng_state;
static uint32_t rnd(void) {
    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rng_state = x;
}
static uint32_t below(uint32_t n) { return rnd() % n; }

// What the rounds did, for the closing line.
static unsigned n_calls, n_ok, n_readback, n_hangups;

static uint8_t buf[8192] __attribute__((aligned(8)));
static uint8_t tail[8192];  // takes what a longer reply runs past buf with
static w edge_page, unmapped;

// The descriptors of a round.
enum { D_MASTER, D_SLAVE, D_TTY, D_NULL, D_ZERO, D_PTM, D_CLOCK, D_BAD, D_N };
static int fds[D_N];
static struct ptmget_rec pm;

static const w codes[] = {
    TIOCGWINSZ, TIOCSWINSZ, TIOCGETA,   TIOCSETA,    TIOCSETAW,   TIOCSETAF,     TIOCFLUSH,
    TIOCDRAIN,  TIOCSTART,  TIOCSTOP,   TIOCEXCL,    TIOCNXCL,    TIOCHPCL,      TIOCGETD,
    TIOCGLINED, TIOCSETD,   TIOCSLINED, TIOCGQSIZE,  TIOCSQSIZE,  TIOCOUTQ,      TIOCGPGRP,
    TIOCSPGRP,  TIOCGSID,   TIOCSCTTY,  TIOCNOTTY,   TIOCSTI,     TIOCSTAT,      TIOCCONS,
    TIOCEXT,    FIONREAD,   FIONBIO,    FIOASYNC,    FIOSETOWN,   FIOGETOWN,     FIONWRITE,
    FIONSPACE,  TIOCPKT,    TIOCUCNTL,  TIOCREMOTE,  TIOCSIG,     TIOCGRANTPT,   TIOCPTMGET,
    TIOCPTSNAME, UIOCCMD_GROUP, CLOCKCTL_SETTIMEOFDAY, CLOCKCTL_ADJTIME, CLOCKCTL_CLOCK_SETTIME,
    CLOCKCTL_NTP_ADJTIME,
};
#define NCODES (sizeof codes / sizeof codes[0])

static const w ints[] = {0, 1, 2, 3, 31, 32, 64, 65537, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xffu, 1024};

// Addresses no call may use: null, odd, the kernel's, the unmapped page.
static w bad_pointer(void) {
    switch (below(5)) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 0xf0000000u;
    case 3:
        return 0xffff0000u;
    default:
        return unmapped + below(PAGE);
    }
}

static void random_termios(struct termios_rec* t) {
    // Each bit often enough on its own, every bit at times.
    uint32_t* const f = &t->iflag;
    for (int i = 0; i < 4; i++) f[i] = below(4) == 0 ? 0xffffffffu : rnd() & rnd();
    for (int i = 0; i < 20; i++) t->cc[i] = (uint8_t)(below(3) == 0 ? 0xff : rnd());
    t->ispeed = (int32_t)(below(3) == 0 ? ints[below(sizeof ints / sizeof ints[0])] : 9600);
    t->ospeed = (int32_t)(below(4) == 0 ? ints[below(sizeof ints / sizeof ints[0])] : 9600);
    // No hang-up of ourselves by a zero speed most of the time.
    if (t->ospeed == 0 && below(2) == 0) t->ospeed = 9600;
}

// The argument word for a request: a bad pointer, or buf filled for it.
static w argument(w code) {
    if (code == TIOCSIG) {
        // Invalid numbers and signals this program ignores.
        static const w sigs[] = {0, 64, 0xffffffffu, 65, 1000, SIGWINCH, SIGINFO, SIGURG, SIGIO, 0x80000000u};
        return sigs[below(sizeof sigs / sizeof sigs[0])];
    }
    if ((code & 0x20000000u) != 0 && (code & 0xc0000000u) == 0) return rnd();  // no record
    if (below(4) == 0) return bad_pointer();
    // A record running off the end of the mapped page.
    if (below(8) == 0) {
        const uint32_t len = (code >> 16) & 0x1fff;
        return edge_page + PAGE - (len > 1 ? below(len - 1) + 1 : 0);
    }
    for (size_t i = 0; i < 64; i++) buf[i] = (uint8_t)rnd();
    switch (code) {
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF:
        random_termios((struct termios_rec*)buf);
        break;
    case TIOCSLINED: {
        // Names of 0, 31 and 32 characters (the last with no room for the
        // end), the known one, and garbage.
        static const uint32_t lens[] = {0, 31, 32, 7};
        const uint32_t len = lens[below(4)];
        for (uint32_t i = 0; i < 32; i++) buf[i] = (uint8_t)(i < len ? 'a' + i % 26 : 0);
        if (len == 7) memcpy(buf, "termios", 8);
        if (below(4) == 0) memset(buf, 0xff, 32);
        break;
    }
    case TIOCCONS:
        // Taking the console would take the test's own output.
        *(int32_t*)buf = 0;
        break;
    case TIOCSPGRP:
        *(int32_t*)buf = below(2) == 0 ? getpgrp() : (int32_t)ints[below(sizeof ints / sizeof ints[0])];
        break;
    case CLOCKCTL_SETTIMEOFDAY:
    case CLOCKCTL_ADJTIME:
    case CLOCKCTL_CLOCK_SETTIME:
    case CLOCKCTL_NTP_ADJTIME:
        // The inner records' pointers are bad: the time is never set.
        ((w*)buf)[0] = bad_pointer();
        ((w*)buf)[1] = bad_pointer();
        break;
    case TIOCSWINSZ:
    case TIOCSTI:
        break;  // random bytes
    default:
        if (below(2) == 0) *(w*)buf = ints[below(sizeof ints / sizeof ints[0])];
        break;
    }
    return (w)(uintptr_t)buf;
}

static int sane(int r, const char* what, w a, w b) {
    n_calls++;
    n_ok += r >= 0;
    if (r >= 0 || (errno > 0 && errno <= LAST_ERRNO)) return 1;
    printf("tty_fuzz: %s %x %x: %d errno %d\n", what, (unsigned)a, (unsigned)b, r, errno);
    return 0;
}

static void nonblocking(int fd) {
    int on = 1;
    if (fd >= 0) (void)ioctl(fd, FIONBIO, &on);
}

static int open_pair(void) {
    const int mux = open("/dev/ptmctl", O_RDWR | O_NONBLOCK);
    if (mux < 0) return 0;
    const int ok = ioctl(mux, TIOCPTMGET, &pm) == 0;
    close(mux);
    if (!ok) return 0;
    nonblocking(pm.cfd);
    nonblocking(pm.sfd);
    (void)ioctl(pm.sfd, TIOCSCTTY);
    fds[D_MASTER] = pm.cfd;
    fds[D_SLAVE] = pm.sfd;
    return 1;
}

static void open_devices(void) {
    static const char* const paths[D_N] = {0, 0, "/dev/tty", "/dev/null", "/dev/zero", "/dev/ptm", "/dev/clockctl"};
    for (int i = D_TTY; i < D_BAD; i++) fds[i] = open(paths[i], O_RDWR | O_NONBLOCK);
    fds[D_BAD] = 200;
    nonblocking(fds[D_PTM]);
}

// A set followed by a read-back gives the record back, but for the bits
// the kernel keeps and, with CKEEPHW, the control word and speeds.
static void check_readback(int fd, const struct termios_rec* set) {
    struct termios_rec got;
    n_readback++;
    CHECK(ioctl(fd, TIOCGETA, &got) == 0);
    CHECK(got.iflag == set->iflag && got.oflag == set->oflag);
    const uint32_t kept = LEXTERNAL | LREPROCESS;
    CHECK((got.lflag & ~kept) == (set->lflag & ~kept));
    int same = 1;
    for (size_t i = 0; i < sizeof got.cc; i++) same &= got.cc[i] == set->cc[i];
    CHECK(same);
    if ((set->cflag & CKEEPHW) == 0) {
        CHECK(got.cflag == set->cflag && got.ispeed == set->ispeed && got.ospeed == set->ospeed);
    }
}

// The other sets of a terminal with something to read back: the window
// (opaque bytes), the queue size (rounded down to a power of two, 1024 to
// 65536, or refused), the discipline by name (cut at 31 characters) and
// by number.
static void check_set(int fd, w code, int r, const uint8_t* rec) {
    uint8_t got[32];
    int same = 1;
    switch (code) {
    case TIOCSWINSZ:
        if (r != 0) break;
        CHECK(ioctl(fd, TIOCGWINSZ, got) == 0);
        for (int i = 0; i < 8; i++) same &= got[i] == rec[i];
        CHECK(same);
        break;
    case TIOCSQSIZE: {
        uint32_t v = *(const uint32_t*)rec, top = 0;
        for (uint32_t b = 0x80000000u; b != 0 && top == 0; b >>= 1)
            if ((v & b) != 0) top = b;
        if (top < 1024 || top > 65536) {
            // Refused, if not for the size then for a hung-up terminal.
            CHECK(r == -1);
        } else if (r == 0) {
            CHECK(ioctl(fd, TIOCGQSIZE, got) == 0 && *(uint32_t*)got == top);
        }
        break;
    }
    case TIOCSLINED: {
        if (r != 0) break;
        memset(got, 0x55, sizeof got);
        CHECK(ioctl(fd, TIOCGLINED, got) == 0);
        for (int i = 0; i < 31 && same; i++) {
            same = got[i] == rec[i];
            if (rec[i] == 0) break;
        }
        CHECK(same);
        break;
    }
    case TIOCSETD:
        if (r != 0) break;
        CHECK(ioctl(fd, TIOCGETD, got) == 0 && *(const uint32_t*)got == *(const uint32_t*)rec);
        break;
    default:
        break;
    }
}

static void fuzz_ioctl(void) {
    const int d = (int)below(D_N);
    w code = codes[below(NCODES)];
    if (code == UIOCCMD_GROUP) code |= below(256);
    if (below(16) == 0) code = rnd();  // any word at all
    const w arg = argument(code);
    if ((code & 0xff00u) == 0x4300u && arg == (w)(uintptr_t)buf) {
        // Random codes of the clock group could still name a set: keep
        // its inner pointers bad, as argument() did.
        ((w*)buf)[0] = bad_pointer();
        ((w*)buf)[1] = bad_pointer();
    }
    if (code == TIOCCONS && arg == (w)(uintptr_t)buf) *(int32_t*)buf = 0;
    struct termios_rec set;
    memcpy(&set, buf, sizeof set);
    errno = 0;
    const int r = ioctl(fds[d], code, arg);
    CHECK(sane(r, "ioctl", code, arg));
    if (r == 0 && code == TIOCSETA && arg == (w)(uintptr_t)buf && (d == D_MASTER || d == D_SLAVE)) {
        check_readback(fds[d], &set);
    }
    if (arg == (w)(uintptr_t)buf && (d == D_MASTER || d == D_SLAVE || d == D_TTY) && fds[d] >= 0)
        check_set(fds[d], code, r, (const uint8_t*)&set);
    if (r == 0 && code == TIOCPTMGET && arg == (w)(uintptr_t)buf) {
        // A new pair for the caller: not kept.
        const struct ptmget_rec* const p = (const struct ptmget_rec*)buf;
        CHECK(p->cfd >= 0 && p->sfd >= 0);
        int fresh = p->cfd != p->sfd;
        for (int i = 0; i < D_N; i++) fresh &= p->cfd != fds[i] && p->sfd != fds[i];
        CHECK(fresh);
        if (fresh) {
            close(p->cfd);
            close(p->sfd);
        }
    }
    if (r == 0 && (code == TIOCGQSIZE || code == TIOCOUTQ || code == FIONREAD) && arg == (w)(uintptr_t)buf) {
        CHECK(*(int32_t*)buf >= 0);
    }
    if (code == FIONBIO) nonblocking(fds[d]);
}

// Traffic: a write one way, a non-blocking read the other, sometimes with
// a bad buffer or a huge length.
static void fuzz_io(void) {
    const int d = (int)below(D_N);
    int writing = (int)below(2);
    uint32_t len = below(4) == 0 ? ints[below(sizeof ints / sizeof ints[0])] : below(300);
    w where = below(4) == 0 ? bad_pointer() : (w)(uintptr_t)buf;
    if (where == (w)(uintptr_t)buf && len > sizeof buf) len = sizeof buf;
    if (writing && where == (w)(uintptr_t)buf)
        for (uint32_t i = 0; i < len; i++) buf[i] = (uint8_t)(below(4) == 0 ? rnd() : 'a' + i % 26);
    errno = 0;
    const int r = writing ? write(fds[d], (void*)(uintptr_t)where, len) : read(fds[d], (void*)(uintptr_t)where, len);
    CHECK(sane(r, writing ? "write" : "read", (w)d, len));
    if (r >= 0 && len <= 0x7fffffffu) CHECK((uint32_t)r <= len);
}

// A random record set on either side, read back, and traffic both ways
// under it: the master's writes are the slave's input, the slave's writes
// its output.
static void fuzz_termios(void) {
    struct termios_rec t;
    random_termios(&t);
    const int fd = fds[below(2) == 0 ? D_MASTER : D_SLAVE];
    errno = 0;
    const int r = ioctl(fd, TIOCSETA, &t);
    CHECK(sane(r, "set", t.iflag, t.lflag));
    if (r == 0) check_readback(fd, &t);
    for (int i = 0; i < 4; i++) {
        const int to_slave = (int)below(2);
        const uint32_t len = below(sizeof buf);
        for (uint32_t k = 0; k < len; k++) buf[k] = (uint8_t)(below(3) == 0 ? rnd() : "ab\n\r\177\003 "[k % 7]);
        errno = 0;
        int n = write(fds[to_slave ? D_MASTER : D_SLAVE], buf, len);
        CHECK(sane(n, "write", (w)to_slave, len));
        CHECK(n <= (int)len);
        errno = 0;
        n = read(fds[to_slave ? D_SLAVE : D_MASTER], tail, below(sizeof tail) + 1);
        CHECK(sane(n, "read", (w)to_slave, 0));
    }
}

// A child reads the slave, blocking, while this side closes the master:
// the read must end with the end of the file, an error or the data.
static void hangup_under_reader(void) {
    int ready[2];
    n_hangups++;
    CHECK(pipe2((int*)ready, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        struct itimer_rec it;
        memset(&it, 0, sizeof it);
        it.value.sec = 2;
        (void)__setitimer50(0, &it, NULL);
        close(pm.cfd);  // only the parent's close may end the master
        const int fd = open(pm.sn, O_RDWR);
        (void)write(ready[1], "r", 1);
        int r = 0;
        for (int i = 0; i < 4 && fd >= 0; i++) {
            r = read(fd, tail, sizeof tail);
            if (r <= 0) break;
        }
        syscall(1, fd < 0 || r == 0 || (r < 0 && (errno == EIO || errno == EINTR)) ? 0 : 1);
        for (;;) {
        }
    }
    CHECK(pid > 0);
    if (pid > 0) {
        char c;
        while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(pm.cfd);
        int status = -1;
        while (__wait450(pid, &status, 0, NULL) != pid && errno == EINTR) {
        }
        CHECK(status == 0);
    }
    close(ready[0]);
    close(ready[1]);
    close(pm.sfd);
    fds[D_MASTER] = fds[D_SLAVE] = -1;
}

static void on_alarm(int sig) { (void)sig; }

static void set_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    static const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGURG, SIGTSTP, SIGTTIN, SIGTTOU, SIGIO,
                                  SIGWINCH, SIGINFO, SIGUSR1, SIGUSR2};
    for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; i++) sigaction(ignored[i], &sa, NULL);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    struct itimer_rec it;
    memset(&it, 0, sizeof it);
    it.interval.usec = it.value.usec = 30 * 1000;
    CHECK(__setitimer50(0, &it, NULL) == 0);
}

static uint32_t parse(const char* s) {
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (uint32_t)(*s++ - '0');
    return v;
}

int main(int argc, char** argv) {
    rng_state = argc > 1 ? parse(argv[1]) * 2654435761u + 1 : 1;
    const uint32_t rounds = argc > 2 ? parse(argv[2]) : 300;
    void* m = mmap((void*)(uintptr_t)EDGE_ADDR, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED,
                   -1, 0, 0);
    CHECK(m != (void*)-1);
    edge_page = (w)(uintptr_t)m;
    unmapped = edge_page + PAGE;
    CHECK(munmap((void*)(uintptr_t)unmapped, PAGE) == 0);
    set_signals();
    (void)setsid();
    CHECK(open_pair());
    open_devices();
    const int tty_opened = fds[D_TTY] >= 0, clock_opened = fds[D_CLOCK] >= 0;
    CHECK(fds[D_NULL] >= 0 && fds[D_ZERO] >= 0 && fds[D_PTM] >= 0);

    for (uint32_t round = 0; round < rounds; round++) {
        if (fds[D_MASTER] < 0 && !open_pair()) {
            CHECK(!"a new pair");
            break;
        }
        const uint32_t kind = below(8);
        if (kind < 2) {
            fuzz_io();
        } else if (kind < 4) {
            fuzz_termios();
        } else {
            fuzz_ioctl();
        }
        if (below(100) == 0) hangup_under_reader();
    }
    if (fds[D_MASTER] >= 0) hangup_under_reader();

    // The pair still works from a fresh start after all that.
    CHECK(open_pair());
    struct termios_rec t;
    CHECK(ioctl(pm.sfd, TIOCGETA, &t) == 0);
    printf("tty_fuzz: seed %s: %u calls, %u succeeded, %u sets read back, %u hang-ups; tty %s, clock %s\n",
           argc > 1 ? argv[1] : "-", n_calls, n_ok, n_readback, n_hangups, tty_opened ? "open" : "closed",
           clock_opened ? "open" : "closed");
    exit(failures);
}
