// The init of the multiplexer fix-ups boot (tests/usb/uhidev_fixups_check.py):
// opens and closes each raw HID device there is, which opens the
// interface's pipes (and starts an Xbox One controller), and prints
// "uhidopen: N ok" or "uhidopen: N errno E" for each, then "uhidopen: done".

#include "fs_user.h"
#include "ipc_user.h"

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    for (int unit = 0; unit < 4; unit++) {
        char path[] = "/dev/uhid0";
        path[9] = (char)('0' + unit);
        const int fd = open(path, O_RDWR);
        if (fd < 0) {
            printf("uhidopen: %d errno %d\n", unit, errno);
            continue;
        }
        printf("uhidopen: %d ok\n", unit);
        // The start message goes out before the open returns; a moment for
        // the capture to take the reports that follow.
        (void)poll(0, 0, 200);
        close(fd);
    }
    printf("uhidopen: done\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
