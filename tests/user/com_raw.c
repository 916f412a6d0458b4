// com0 opened raw for the serial boots' inits, and terminals made raw.

#define static_assert _Static_assert
#include "com_raw.h"

#include "fs_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

void tty_set_raw(const char* who, int fd, int speed, unsigned cflag) {
    // The current settings are read first, so that the control characters not set below keep their
    // values.
    struct termios t;
    if (ioctl(fd, TIOCGETA, &t) != 0) printf("%s: TIOCGETA failed, errno %d\n", who, errno);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // Replaces the old control flags whole: a flag the caller leaves out, such as HUPCL, ends up
    // off.
    t.c_cflag = cflag | CREAD | CLOCAL;
    // An idle line blocks the read, so the callers' loops can take 0 or less as the end.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = speed;
    if (ioctl(fd, TIOCSETA, &t) != 0) printf("%s: TIOCSETA failed, errno %d\n", who, errno);
}

int com_open_raw(const char* who) {
    const int fd = open("/dev/tty00", O_RDWR);
    if (fd < 0) {
        printf("%s: open failed, errno %d\n", who, errno);
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    tty_set_raw(who, fd, 115200, CS8 | CFLOWRTS);
    return fd;
}
