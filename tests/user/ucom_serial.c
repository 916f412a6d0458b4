// The init of the USB serial boot: two CDC modems on the emulator's
// controller.  ucom1's far end is cabled to com1 (tests/user/
// ucom_link_steps.h).  Then ucom0 (its far end a pty on the host) echoes
// UCOM_ECHO_BYTES raw at 115200 bit/s with RTS/CTS.  Each step prints
// "ucom-serial: STEP ok" or what went wrong; the last line is
// "ucom-serial: done, N failed".

#include "ucom_link_steps.h"

#define UCOM_ECHO_BYTES (256 * 1024)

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
    link_steps("/dev/tty01", "/dev/ttyU1", "");
    echo_steps();
    printf("ucom-serial: done, %d failed\n", failed);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
