// The init of the HID serial boots (tests/usb/ucycom_board_check.py):
// opens /dev/ucycom0 raw at 57600 bit/s, 8N1, and sends back every byte
// it receives until it has echoed UCYCOM_ECHO_BYTES, then reports on the
// console and halts.

#define static_assert _Static_assert
#include "fs_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

#define UCYCOM_ECHO_BYTES 16384
#define O_NONBLOCK 0x4
#define FIONBIO 0x8004667eUL
#define TIOCMBIS 0x8004746cUL
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004

static char buf[256];

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    // Without waiting for carrier; the line is local from here on.
    const int fd = open("/dev/ucycom0", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        printf("ucycom-echo: open failed, errno %d\n", errno);
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    struct termios t;
    if (ioctl(fd, TIOCGETA, &t) != 0) printf("ucycom-echo: TIOCGETA failed, errno %d\n", errno);
    printf("ucycom-echo: opened at %d\n", t.out_speed);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = 115200;
    printf("ucycom-echo: 115200 refused %d\n", ioctl(fd, TIOCSETA, &t) != 0);
    t.in_speed = t.out_speed = 57600;
    if (ioctl(fd, TIOCSETA, &t) != 0) printf("ucycom-echo: TIOCSETA failed, errno %d\n", errno);
    int off = 0;
    (void)ioctl(fd, FIONBIO, &off);
    // The bridge's far end sends only while RTS is up.
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &bits) != 0) printf("ucycom-echo: TIOCMBIS failed, errno %d\n", errno);
    printf("ucycom-echo: ready\n");
    long total = 0;
    while (total < UCYCOM_ECHO_BYTES) {
        const int n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            printf("ucycom-echo: read returned %d, errno %d\n", n, errno);
            break;
        }
        for (int o = 0; o < n;) {
            const int w = write(fd, buf + o, (size_t)(n - o));
            if (w <= 0) {
                printf("ucycom-echo: write returned %d, errno %d\n", w, errno);
                break;
            }
            o += w;
        }
        total += n;
    }
    (void)ioctl(fd, TIOCDRAIN, 0);
    printf("ucycom-echo: echoed %ld bytes\n", total);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
