// The init of the login-like boot: opens com1 as a terminal with modem
// control, which waits for carrier (the emulator raises it when a client
// attaches to the port's host end), prompts, reads a name line with echo
// and greets it; then reports on the console and resets the board.

#define static_assert _Static_assert
#include "fs_user.h"
#include "sys/ttycom.h"

static char name[64];

int main(void) {
    if (user_console_open() < 0) reboot(0, NULL);
    printf("com-login: waiting for carrier\n");
    const int fd = open("/dev/tty01", O_RDWR);
    if (fd < 0) {
        printf("com-login: open failed, errno %d\n", errno);
    } else {
        printf("com-login: carrier\n");
        (void)write(fd, "login: ", 7);
        int n = read(fd, name, sizeof name - 1);
        while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\r')) n--;
        if (n < 0) n = 0;
        name[n] = 0;
        char line[96];
        const int len = snprintf(line, sizeof line, "welcome %s\n", name);
        (void)write(fd, line, (size_t)len);
        (void)ioctl(fd, TIOCDRAIN, 0);
        printf("com-login: %s logged in\n", name);
    }
    user_console_drain();
    reboot(0, NULL);
    return 0;
}
