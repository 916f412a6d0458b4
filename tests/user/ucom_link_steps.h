// The steps of a USB serial port cabled to a board port (tests/user/
// ucom_serial.c, ucom_links.c): data both ways in 7E2, DTR and RTS arriving
// as DSR, carrier and CTS, a break, carrier loss hanging the USB port up,
// and its flags refused to an ordinary user.  Each step prints
// "WHO: [TAG ]STEP ok" or what went wrong.
#pragma once

#define static_assert _Static_assert
#include "fs_user.h"
#include "serial_steps.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int fcntl(int fd, int cmd, ...);

#define F_GETFL 3
#define F_SETFL 4
#define O_NONBLOCK_FLAG 0x4
#define TIOCSBRK 0x2000747bUL
#define TIOCCBRK 0x2000747aUL
#define TIOCMBIS 0x8004746cUL
#define TIOCMBIC 0x8004746bUL
#define TIOCMGET 0x4004746aUL
#define TIOCSFLAGS 0x8004745cUL
#define TIOCGFLAGS 0x4004745dUL
#define TIOCFLAG_CLOCAL 0x02
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CD 0x040
#define TIOCM_DSR 0x100

static char buf[4096];

static int setup(int fd, int speed, tcflag_t cflag, tcflag_t iflag) {
    struct termios t;
    if (ioctl(fd, TIOCGETA, &t) != 0) return -1;
    t.c_iflag = iflag;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | cflag;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = speed;
    return ioctl(fd, TIOCSETA, &t);
}

static void nonblocking(int fd, int on) {
    const int fl = fcntl(fd, F_GETFL);
    (void)fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK_FLAG) : (fl & ~O_NONBLOCK_FLAG));
}

// Reads up to n bytes from a non-blocking descriptor within ms.
static int read_for(int fd, char* out, int n, long ms) {
    int got = 0;
    for (long waited = 0; got < n && waited <= ms; waited += 20) {
        const int r = read(fd, out + got, (size_t)(n - got));
        if (r > 0) got += r;
        else nap(20);
    }
    return got;
}

// Waits until the modem bits of fd masked by mask equal want.
static int bits_become(int fd, int mask, int want, long ms) {
    int bits = 0;
    for (long waited = 0; waited <= ms; waited += 20) {
        if (ioctl(fd, TIOCMGET, &bits) == 0 && (bits & mask) == want) return bits;
        nap(20);
    }
    return -1 - bits;
}

static void step_ok(const char* tag, const char* step) {
    printf("%s: %s%s%s ok\n", steps_who, tag, *tag ? " " : "", step);
}

static void expect_bytes(const char* tag, const char* step, int from, int to, const char* text) {
    const int n = (int)strlen(text);
    if (write(from, text, (size_t)n) != n) {
        fail(step, "write errno %d", errno);
        return;
    }
    const int got = read_for(to, buf, n, 3000);
    int same = got == n;
    for (int i = 0; same && i < n; i++) same = buf[i] == text[i];
    if (!same) fail(step, "%d of %d bytes", got, n);
    else step_ok(tag, step);
}

// Setting the port's software flags needs the privileged-set right: an
// ordinary user (uid 1000, in a child) is refused, root is not.
static void flags_step(const char* tag, int u) {
    const int pid = fork();
    if (pid == 0) {
        int flags = TIOCFLAG_CLOCAL;
        if (setuid(1000) != 0) raw_exit(2);
        raw_exit(ioctl(u, TIOCSFLAGS, &flags) == 0 ? 3 : errno == EPERM ? 0 : 4);
    }
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid || status != 0) {
        fail("flags", "the ordinary user's attempt gave status 0x%x", status);
        return;
    }
    int flags = TIOCFLAG_CLOCAL, got = -1;
    if (ioctl(u, TIOCSFLAGS, &flags) != 0 || ioctl(u, TIOCGFLAGS, &got) != 0 || got != TIOCFLAG_CLOCAL) {
        fail("flags", "root: errno %d, flags %d", errno, got);
        return;
    }
    flags = 0;
    (void)ioctl(u, TIOCSFLAGS, &flags);
    step_ok(tag, "flags");
}

// com: the board port's node; ucom: the USB port's; tag: before each step.
static void link_steps(const char* com, const char* ucom, const char* tag) {
    const int c = open(com, O_RDWR | O_NONBLOCK_FLAG);
    if (c < 0 || setup(c, 57600, CS7 | PARENB | CSTOPB | CLOCAL, PARMRK) != 0) {
        fail(com, "open or setup, errno %d", errno);
        if (c >= 0) (void)close(c);
        return;
    }
    // The plain node waits for carrier: the board port's DTR, across the cable.
    const int u = open(ucom, O_RDWR);
    if (u < 0) {
        fail(ucom, "open errno %d", errno);
        (void)close(c);
        return;
    }
    if (setup(u, 57600, CS7 | PARENB | CSTOPB, 0) != 0) fail(ucom, "setup errno %d", errno);
    flags_step(tag, u);
    nonblocking(u, 1);
    expect_bytes(tag, "link-out", u, c, "through the cable");
    expect_bytes(tag, "link-in", c, u, "and back");

    const int lines = TIOCM_DSR | TIOCM_CD | TIOCM_CTS;
    int b = bits_become(c, lines, lines, 1000);
    if (b < 0) fail("lines-up", "%s bits 0x%x", com, -1 - b);
    else step_ok(tag, "lines-up");
    int rts = TIOCM_RTS;
    (void)ioctl(u, TIOCMBIC, &rts);
    b = bits_become(c, lines, TIOCM_DSR | TIOCM_CD, 1000);
    if (b < 0) fail("rts-off", "%s bits 0x%x", com, -1 - b);
    else step_ok(tag, "rts-off");
    (void)ioctl(u, TIOCMBIS, &rts);

    (void)read_for(c, buf, sizeof buf, 100);
    (void)ioctl(u, TIOCSBRK, 0);
    nap(100);
    (void)ioctl(u, TIOCCBRK, 0);
    const int got = read_for(c, buf, 3, 2000);
    if (got != 3 || buf[0] != (char)0xff || buf[1] != 0 || buf[2] != 0) fail("break", "%d bytes", got);
    else step_ok(tag, "break");

    // The board port drops DTR: the USB port loses carrier and hangs up.
    b = bits_become(u, TIOCM_CD | TIOCM_DSR, TIOCM_CD | TIOCM_DSR, 1000);
    if (b < 0) fail("carrier", "%s bits 0x%x", ucom, -1 - b);
    int dtr = TIOCM_DTR;
    (void)ioctl(c, TIOCMBIC, &dtr);
    b = bits_become(u, TIOCM_CD, 0, 2000);
    nonblocking(u, 0);
    const int r = read(u, buf, sizeof buf);
    if (b < 0 || r != 0) fail("hangup", "bits %d, read %d errno %d", b, r, errno);
    else step_ok(tag, "hangup");
    (void)close(u);
    (void)close(c);
}

