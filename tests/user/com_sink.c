// The init of the serial receive bench: opens com0 raw at 115200 bit/s
// with RTS/CTS flow control and reads until a 'Z', then reports how many
// bytes it read on the console and halts.

#define static_assert _Static_assert
#include "com_raw.h"
#include "fs_user.h"

static char buf[1024];

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    const int fd = com_open_raw("com-sink");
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
