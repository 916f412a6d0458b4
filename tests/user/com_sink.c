// The init of the serial receive bench: opens com0 raw at 115200 bit/s
// with RTS/CTS flow control and reads until a 'Z', then reports how many
// bytes it read on the console and halts.

#define static_assert _Static_assert
#include "fs_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

static char buf[1024];

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    const int fd = open("/dev/tty00", O_RDWR);
    if (fd < 0) {
        printf("com-sink: open failed, errno %d\n", errno);
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    struct termios t;
    if (ioctl(fd, TIOCGETA, &t) != 0) printf("com-sink: TIOCGETA failed, errno %d\n", errno);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | CFLOWRTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = 115200;
    if (ioctl(fd, TIOCSETA, &t) != 0) printf("com-sink: TIOCSETA failed, errno %d\n", errno);
    long total = 0;
    for (int done = 0; !done;) {
        const int n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (int i = 0; i < n; i++)
            if (buf[i] == 'Z') done = 1;
        total += n;
    }
    printf("com-sink: read %ld bytes\n", total);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
