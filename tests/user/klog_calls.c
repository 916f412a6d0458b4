// The log device from user space (kern/tests/klog_board_test.cpp): the
// kernel logs a line every few ticks while this program reads what the
// boot left, finds the device empty without blocking, then waits for the
// next lines in poll, in kevent and in a blocking read.
// argv[1]: the device node.

#include "fs_user.h"
#include "ipc_user.h"

#define O_NONBLOCK 0x4
#define FIONREAD 0x4004667fUL
#define FIONBIO 0x8004667eUL
#define POLLIN 0x1
#define POLLRDNORM 0x40
#define EVFILT_READ 0u
#define EV_ADD 0x1u

int ioctl(int fd, unsigned long cmd, ...);

static char buf[2048];

// Whether what was read holds a line the kernel logged for this test.
static int has_tick(int n) {
    static const char want[] = "klog tick";
    for (int i = 0; i + (int)sizeof want - 1 <= n; i++) {
        int k = 0;
        while (want[k] != '\0' && buf[i + k] == want[k]) k++;
        if (want[k] == '\0') return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    CHECK(argc == 2);
    int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    // One reader at a time.
    CHECK(open(argv[1], O_RDONLY) == -1 && errno == EBUSY);

    // What the boot logged, until the device is empty: the non-blocking
    // read then says so rather than waiting.
    int n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    CHECK(n == -1 && errno == EWOULDBLOCK);
    int avail = -1;
    CHECK(ioctl(fd, FIONREAD, &avail) == 0 && avail == 0);
    struct pollfd p = {fd, POLLIN | POLLRDNORM, 0};
    CHECK(poll(&p, 1, 0) == 0);

    // poll waits for the next logged line.
    p.revents = 0;
    CHECK(poll(&p, 1, 5000) == 1);
    CHECK(p.revents == (POLLIN | POLLRDNORM));
    CHECK(ioctl(fd, FIONREAD, &avail) == 0 && avail > 0);
    n = read(fd, buf, sizeof buf);
    CHECK(n == avail && has_tick(n));

    // kevent's read filter waits for the next, with the readable count.
    int kq = kqueue();
    CHECK(kq >= 0);
    struct kevent ch = {(uint32_t)fd, EVFILT_READ, EV_ADD, 0, 0, 0, 0};
    struct kevent ev;
    memset(&ev, 0, sizeof ev);
    struct timespec ts = {5, 0, 0};
    CHECK(__kevent50(kq, &ch, 1, &ev, 1, &ts) == 1);
    CHECK(ev.ident == (uint32_t)fd && ev.filter == EVFILT_READ && ev.data > 0);
    n = read(fd, buf, sizeof buf);
    CHECK(n == (int)ev.data && has_tick(n));
    CHECK(close(kq) == 0);

    // A blocking read, on an emptied device, sleeps until the next one.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    int off = 0;
    CHECK(ioctl(fd, FIONBIO, &off) == 0);
    n = read(fd, buf, sizeof buf);
    CHECK(n > 0 && has_tick(n));
    CHECK(close(fd) == 0);
    exit(failures);
}
