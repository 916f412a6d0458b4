// The init of the USB serial cable boot: each vendor adapter's port
// ucomN cabled to the board's comN (N = 0, 1; an absent ucomN is skipped)
// goes through the cable steps of tests/user/ucom_link_steps.h, tagged
// "ttyUN".  The last line is "ucom-links: done, N failed".

#include "ucom_link_steps.h"

int main(void) {
    steps_who = "ucom-links";
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    static const char* const pairs[][3] = {{"/dev/tty00", "/dev/ttyU0", "ttyU0"},
                                           {"/dev/tty01", "/dev/ttyU1", "ttyU1"}};
    for (int i = 0; i < 2; i++) {
        // Without carrier a plain open waits: look for the unit first.
        const int probe = open(pairs[i][1], O_RDWR | O_NONBLOCK_FLAG);
        if (probe < 0) {
            printf("ucom-links: %s absent, errno %d\n", pairs[i][2], errno);
            continue;
        }
        (void)close(probe);
        link_steps(pairs[i][0], pairs[i][1], pairs[i][2]);
    }
    printf("ucom-links: done, %d failed\n", failed);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
