// The init of the USB serial boot: two CDC modems on the emulator's
// controller.  ucom1's far end is cabled to com1: data both ways in 7E2,
// DTR and RTS arriving as DSR, carrier and CTS, a break, and carrier loss
// hanging ucom1 up.  Then ucom0 (its far end a pty on the host) echoes
// UCOM_ECHO_BYTES raw at 115200 bit/s with RTS/CTS.  Each step prints
// "ucom-serial: STEP ok" or what went wrong; the last line is
// "ucom-serial: done, N failed".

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
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CD 0x040
#define TIOCM_DSR 0x100
#define UCOM_ECHO_BYTES (256 * 1024)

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

static void expect_bytes(const char* step, int from, int to, const char* text) {
    const int n = (int)strlen(text);
    if (write(from, text, (size_t)n) != n) {
        fail(step, "write errno %d", errno);
        return;
    }
    const int got = read_for(to, buf, n, 3000);
    int same = got == n;
    for (int i = 0; same && i < n; i++) same = buf[i] == text[i];
    if (!same) fail(step, "%d of %d bytes", got, n);
    else printf("ucom-serial: %s ok\n", step);
}

static void link_steps(void) {
    const int c = open("/dev/tty01", O_RDWR | O_NONBLOCK_FLAG);
    if (c < 0 || setup(c, 57600, CS7 | PARENB | CSTOPB | CLOCAL, PARMRK) != 0) {
        fail("com1", "open or setup, errno %d", errno);
        return;
    }
    // The plain node waits for carrier: com1's DTR, across the cable.
    const int u = open("/dev/ttyU1", O_RDWR);
    if (u < 0) {
        fail("ucom1", "open errno %d", errno);
        return;
    }
    if (setup(u, 57600, CS7 | PARENB | CSTOPB, 0) != 0) fail("ucom1", "setup errno %d", errno);
    nonblocking(u, 1);
    expect_bytes("link-out", u, c, "through the cable");
    expect_bytes("link-in", c, u, "and back");

    const int lines = TIOCM_DSR | TIOCM_CD | TIOCM_CTS;
    int b = bits_become(c, lines, lines, 1000);
    if (b < 0) fail("lines-up", "com1 bits 0x%x", -1 - b);
    else printf("ucom-serial: lines-up ok\n");
    int rts = TIOCM_RTS;
    (void)ioctl(u, TIOCMBIC, &rts);
    b = bits_become(c, lines, TIOCM_DSR | TIOCM_CD, 1000);
    if (b < 0) fail("rts-off", "com1 bits 0x%x", -1 - b);
    else printf("ucom-serial: rts-off ok\n");
    (void)ioctl(u, TIOCMBIS, &rts);

    (void)read_for(c, buf, sizeof buf, 100);
    (void)ioctl(u, TIOCSBRK, 0);
    nap(100);
    (void)ioctl(u, TIOCCBRK, 0);
    const int got = read_for(c, buf, 3, 2000);
    if (got != 3 || buf[0] != (char)0xff || buf[1] != 0 || buf[2] != 0) fail("break", "%d bytes", got);
    else printf("ucom-serial: break ok\n");

    // com1 drops DTR: ucom1 loses carrier and hangs up.
    b = bits_become(u, TIOCM_CD | TIOCM_DSR, TIOCM_CD | TIOCM_DSR, 1000);
    if (b < 0) fail("carrier", "ucom1 bits 0x%x", -1 - b);
    int dtr = TIOCM_DTR;
    (void)ioctl(c, TIOCMBIC, &dtr);
    b = bits_become(u, TIOCM_CD, 0, 2000);
    nonblocking(u, 0);
    const int r = read(u, buf, sizeof buf);
    if (b < 0 || r != 0) fail("hangup", "bits %d, read %d errno %d", b, r, errno);
    else printf("ucom-serial: hangup ok\n");
    (void)close(u);
    (void)close(c);
}

static void echo_steps(void) {
    const int fd = open("/dev/ttyU0", O_RDWR);
    if (fd < 0 || setup(fd, 115200, CS8 | CLOCAL | CFLOWRTS, 0) != 0) {
        fail("ucom0", "open or setup, errno %d", errno);
        return;
    }
    printf("ucom-serial: ready\n");
    long total = 0;
    while (total < UCOM_ECHO_BYTES) {
        const int n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            fail("echo", "read returned %d, errno %d", n, errno);
            break;
        }
        for (int off = 0; off < n;) {
            const int w = write(fd, buf + off, (size_t)(n - off));
            if (w <= 0) {
                fail("echo", "write returned %d, errno %d", w, errno);
                return;
            }
            off += w;
        }
        total += n;
    }
    (void)ioctl(fd, TIOCDRAIN, 0);
    printf("ucom-serial: echoed %ld bytes\n", total);
}

int main(void) {
    steps_who = "ucom-serial";
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    link_steps();
    echo_steps();
    printf("ucom-serial: done, %d failed\n", failed);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
