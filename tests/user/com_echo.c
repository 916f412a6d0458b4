// The init of the serial data boot: opens com0 raw at 115200 bit/s with
// RTS/CTS flow control and sends back every byte it receives until it
// has echoed COM_ECHO_BYTES, then reports on the console and halts.  The
// host end checks that what came back is what it sent.

#define static_assert _Static_assert
#include "com_raw.h"
#include "fs_user.h"
#include "sys/ttycom.h"

#define COM_ECHO_BYTES (1024 * 1024)

static char buf[1024];

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    const int fd = com_open_raw("com-echo");
    printf("com-echo: ready\n");
    long total = 0;
    while (total < COM_ECHO_BYTES) {
        const int n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            printf("com-echo: read returned %d, errno %d\n", n, errno);
            break;
        }
        for (int off = 0; off < n;) {
            const int w = write(fd, buf + off, (size_t)(n - off));
            if (w <= 0) {
                printf("com-echo: write returned %d, errno %d\n", w, errno);
                break;
            }
            off += w;
        }
        total += n;
    }
    (void)ioctl(fd, TIOCDRAIN, 0);
    printf("com-echo: echoed %ld bytes\n", total);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
