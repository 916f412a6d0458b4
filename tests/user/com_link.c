// The init of the null-modem boot (com0 and com1 joined by the
// emulator's cable): flow control into a slow reader, a speed mismatch
// arriving as framing errors, breaks both ways, and carrier loss hanging
// up the session on com1.  Each step prints "com-link: STEP ok" or what
// went wrong; the last line is "com-link: done, N failed".

#define static_assert _Static_assert
#include "fs_user.h"
#include "serial_steps.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int setsid(void);
int fcntl(int fd, int cmd, ...);

#define F_GETFL 3
#define F_SETFL 4
#define O_NONBLOCK_FLAG 0x4
#define TIOCSBRK 0x2000747bUL
#define TIOCCBRK 0x2000747aUL
// The slow reader's data: well past the ring, the terminal queue and the
// FIFO together, so that the sender must be held back.
#define FLOW_BYTES (16 * 1024)

static char buf[2048];

// Raw at speed; iflag PARMRK marks errored characters as 0xff 0x00 c.
static int setup(int fd, int speed, tcflag_t cflag) {
    struct termios t;
    if (ioctl(fd, TIOCGETA, &t) != 0) return -1;
    t.c_iflag = PARMRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | cflag;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = speed;
    return ioctl(fd, TIOCSETA, &t);
}

// Opened without waiting for carrier (the other port may not be open
// yet), then blocking again.
static int open_port(const char* path) {
    const int fd = open(path, O_RDWR | O_NONBLOCK_FLAG);
    if (fd < 0) {
        printf("com-link: open %s failed, errno %d\n", path, errno);
        return fd;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK_FLAG);
    return fd;
}

static int same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

// Exactly want from fd within about a second (VMIN 0, VTIME 10).
static int read_exact(int fd, const char* step, const char* want, int n) {
    struct termios t;
    (void)ioctl(fd, TIOCGETA, &t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    (void)ioctl(fd, TIOCSETA, &t);
    int got = 0;
    while (got < (int)sizeof buf) {
        const int r = read(fd, buf + got, sizeof buf - (size_t)got);
        if (r <= 0) break;
        got += r;
        if (got >= n) break;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    (void)ioctl(fd, TIOCSETA, &t);
    if (got != n || !same(buf, want, n)) {
        char seen[64];
        int k = 0;
        for (int i = 0; i < got && k < (int)sizeof seen - 4; i++)
            k += snprintf(seen + k, sizeof seen - (size_t)k, "%02x", (unsigned char)buf[i]);
        seen[k] = 0;
        fail(step, "read %d bytes [%s], wanted %d", got, seen, n);
        return -1;
    }
    return 0;
}

static unsigned char pattern(long i) { return (unsigned char)(i * 7 + i / 253); }

// The sender writes without blocking as the line takes it; the reader
// takes 256 bytes a tenth of a second, a fifth of the line's speed.
static void flow(int a, int b) {
    const char* step = "flow";
    const int fl = fcntl(a, F_GETFL);
    (void)fcntl(a, F_SETFL, fl | O_NONBLOCK_FLAG);
    static unsigned char out[512];
    long sent = 0, got = 0;
    while (got < FLOW_BYTES) {
        while (sent < FLOW_BYTES) {
            int n = FLOW_BYTES - sent < (long)sizeof out ? (int)(FLOW_BYTES - sent) : (int)sizeof out;
            for (int i = 0; i < n; i++) out[i] = pattern(sent + i);
            const int w = write(a, out, (size_t)n);
            if (w <= 0) break;
            sent += w;
        }
        nap(100);
        const int r = read(b, buf, 256);
        if (r <= 0) {
            fail(step, "read returned %d, errno %d after %ld bytes", r, errno, got);
            break;
        }
        for (int i = 0; i < r; i++)
            if ((unsigned char)buf[i] != pattern(got + i)) {
                fail(step, "byte %ld is %02x, wanted %02x", got + i, (unsigned char)buf[i], pattern(got + i));
                got = FLOW_BYTES;
                break;
            }
        got += r;
    }
    (void)fcntl(a, F_SETFL, fl);
    if (got == FLOW_BYTES && sent == FLOW_BYTES) printf("com-link: flow ok, %d bytes\n", FLOW_BYTES);
}

static void mismatch(int a, int b) {
    if (setup(a, 9600, CLOCAL) != 0) fail("mismatch", "TIOCSETA failed, errno %d", errno);
    if (write(a, "ab", 2) != 2) fail("mismatch", "write failed, errno %d", errno);
    (void)ioctl(a, TIOCDRAIN, 0);
    if (read_exact(b, "mismatch", "\xff\x00" "a\xff\x00" "b", 6) == 0) printf("com-link: mismatch ok\n");
    (void)setup(a, 115200, CLOCAL | CFLOWRTS);
}

static void brk(int from, int to, const char* step) {
    if (ioctl(from, TIOCSBRK, 0) != 0) fail(step, "TIOCSBRK failed, errno %d", errno);
    nap(20);
    if (ioctl(from, TIOCCBRK, 0) != 0) fail(step, "TIOCCBRK failed, errno %d", errno);
    if (read_exact(to, step, "\xff\x00\x00", 3) == 0) printf("com-link: %s ok\n", step);
}

static volatile int got_hup;
static void on_hup(int sig) {
    (void)sig;
    got_hup = 1;
}

// A session on com1 without CLOCAL: its open waits for carrier, which is
// com0's DTR; com0's last close (HUPCL) drops it, and the session leader
// gets SIGHUP and its reads end of file.
static int session(int a) {
    // com0 is the parent's: its close must be the last one.
    (void)close(a);
    if (setsid() < 0) return 10;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_hup;
    if (sigaction(SIGHUP, &sa, NULL) != 0) return 11;
    const int b = open("/dev/tty01", O_RDWR);
    if (b < 0) return 12;
    if (ioctl(b, TIOCSCTTY, 0) != 0) return 13;
    if (setup(b, 115200, CFLOWRTS) != 0) return 14;
    printf("com-link: session has carrier\n");
    // The hang-up signal may end the sleeping read first (EINTR); the
    // read after it is end of file.
    int r;
    while ((r = read(b, buf, 1)) < 0 && errno == EINTR) {}
    if (r != 0) return 15;
    nap(100);
    return got_hup ? 0 : 16;
}

static void hangup(void) {
    const int a = open_port("/dev/tty00");
    if (a < 0 || setup(a, 115200, CLOCAL | CFLOWRTS | HUPCL) != 0) {
        fail("hangup", "com0 setup failed, errno %d", errno);
        return;
    }
    const int pid = fork();
    if (pid == 0) raw_exit(session(a));
    nap(500);
    (void)close(a);
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid)
        fail("hangup", "fork or wait failed");
    else if (status != 0)
        fail("hangup", "the session ended with status 0x%x", status);
    else
        printf("com-link: hangup ok\n");
}

int main(void) {
    steps_who = "com-link";
    if (user_console_open() < 0) reboot(0, NULL);
    const int a = open_port("/dev/tty00"), b = open_port("/dev/tty01");
    if (a < 0 || b < 0 || setup(a, 115200, CLOCAL | CFLOWRTS) != 0 || setup(b, 115200, CLOCAL | CFLOWRTS) != 0) {
        fail("setup", "errno %d", errno);
    } else {
        flow(a, b);
        mismatch(a, b);
        brk(a, b, "break 0 to 1");
        brk(b, a, "break 1 to 0");
    }
    if (a >= 0) (void)close(a);
    if (b >= 0) (void)close(b);
    hangup();
    printf("com-link: done, %d failed\n", failed);
    user_console_drain();
    // A reset ends the emulator's run.
    reboot(0, NULL);
    return 0;
}
