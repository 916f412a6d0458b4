// The init of the USB serial data boot: opens every USB serial port there
// is (/dev/ttyU0 on) raw at 115200 bit/s with RTS/CTS flow control and
// echoes USERIAL_ECHO_BYTES on each, all ports at once; then reports each
// port's count on the console, leaves every port at 9600 bit/s 7E2 (what
// the emulator's statistics then show) and halts.  The host ends check that what
// came back is what they sent.

#define static_assert _Static_assert
#include "com_raw.h"
#include "fs_user.h"
#include "ipc_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int fcntl(int fd, int cmd, ...);

#define F_SETFL 4
#define O_NONBLOCK_FLAG 0x4
#define USERIAL_ECHO_BYTES (256 * 1024)
#define USERIAL_PORTS 10

static char buf[1024];
static const char* const names[USERIAL_PORTS] = {"/dev/ttyU0", "/dev/ttyU1", "/dev/ttyU2", "/dev/ttyU3",
                                                 "/dev/ttyU4", "/dev/ttyU5", "/dev/ttyU6", "/dev/ttyU7",
                                                 "/dev/ttyU8", "/dev/ttyU9"};

// Raw at 115200 bit/s; carrier is not waited for.
static int port_open(const char* name) {
    const int fd = open(name, O_RDWR | O_NONBLOCK_FLAG);
    if (fd < 0) return -1;
    tty_set_raw(name, fd, 115200, CS8 | CFLOWRTS);
    if (fcntl(fd, F_SETFL, 0) != 0) printf("userial-echo: %s F_SETFL failed, errno %d\n", name, errno);
    return fd;
}

static int echo(int fd, long* total) {
    const int n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        printf("userial-echo: read returned %d, errno %d\n", n, errno);
        return -1;
    }
    for (int off = 0; off < n;) {
        const int w = write(fd, buf + off, (size_t)(n - off));
        if (w <= 0) {
            printf("userial-echo: write returned %d, errno %d\n", w, errno);
            return -1;
        }
        off += w;
    }
    *total += n;
    return 0;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    struct pollfd p[USERIAL_PORTS];
    long total[USERIAL_PORTS] = {0};
    unsigned n = 0;
    while (n < USERIAL_PORTS && (p[n].fd = port_open(names[n])) >= 0) n++;
    printf("userial-echo: ready, %u ports\n", n);
    int failed = 0;
    for (unsigned left = n; left > 0 && !failed;) {
        for (unsigned i = 0; i < n; i++) {
            p[i].events = total[i] < USERIAL_ECHO_BYTES ? POLLIN : 0;
            p[i].revents = 0;
        }
        if (poll(p, n, 60000) <= 0) {
            printf("userial-echo: poll timed out, errno %d\n", errno);
            break;
        }
        for (unsigned i = 0; i < n; i++) {
            if (!(p[i].revents & POLLIN)) continue;
            if (echo(p[i].fd, &total[i]) != 0) failed = 1;
            else if (total[i] >= USERIAL_ECHO_BYTES) left--;
        }
    }
    for (unsigned i = 0; i < n; i++) {
        (void)ioctl(p[i].fd, TIOCDRAIN, 0);
        printf("userial-echo: ttyU%u echoed %ld bytes\n", i, total[i]);
        tty_set_raw(names[i], p[i].fd, 9600, CS7 | PARENB | CSTOPB | CFLOWRTS);
    }
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
