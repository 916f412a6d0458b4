// The init of the USB serial unplug boot: opens /dev/ttyU0 raw and blocks
// in a read until the emulator pulls the adapter out; then reports what
// the read, the close and a second open returned on the console and
// halts.  tests/serial/ucom_unplug_check.py reads the lines.

#define static_assert _Static_assert
#include "com_raw.h"
#include "fs_user.h"
#include "ipc_user.h"
#include "sys/termios.h"

int fcntl(int fd, int cmd, ...);

#define F_SETFL 4
#define O_NONBLOCK_FLAG 0x4

static char buf[64];

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    // The bus may still be exploring when init starts.
    int fd = -1;
    for (int tries = 0; tries < 200 && (fd = open("/dev/ttyU0", O_RDWR | O_NONBLOCK_FLAG)) < 0; tries++)
        (void)poll(0, 0, 50);
    if (fd < 0) {
        printf("ucom-unplug: open failed, errno %d\n", errno);
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    tty_set_raw("ucom-unplug", fd, 115200, CS8);
    if (fcntl(fd, F_SETFL, 0) != 0) printf("ucom-unplug: F_SETFL failed, errno %d\n", errno);
    printf("ucom-unplug: reading\n");
    user_console_drain();
    errno = 0;
    const int n = read(fd, buf, sizeof buf);
    printf("ucom-unplug: read returned %d, errno %d\n", n, n < 0 ? errno : 0);
    const int c = close(fd);
    printf("ucom-unplug: close returned %d\n", c);
    const int again = open("/dev/ttyU0", O_RDWR | O_NONBLOCK_FLAG);
    printf("ucom-unplug: reopen returned %d, errno %d\n", again < 0 ? -1 : 0, again < 0 ? errno : 0);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
