// The test init of the printer runs: it prints a pattern through the
// parallel port, first 16 bytes on the interrupt-driven node, then, when
// the printer took them within a second, 100 KiB on the interrupt-driven
// node and 100 KiB on the polled one.  A printer that never becomes ready
// fails the first open; the console says how long the open waited.  The
// run's check compares the emulator's printer file with the pattern.

#include "fs_user.h"
#include "sorvik_user.h"

#define BIG (100 * 1024)

static char buf[BIG];

// The byte at offset i of the pattern; the run's check makes the same.
static char pattern_byte(unsigned i) { return (char)(i * 7 + i / 251); }

static int64_t now_ms(void) {
    struct timespec ts;
    if (__clock_gettime50(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Prints N bytes of the pattern (starting at its offset 0) through PATH;
// the milliseconds it took, or -1 after printing what went wrong.
static int64_t print_through(const char* path, unsigned n) {
    for (unsigned i = 0; i < n; i++) buf[i] = pattern_byte(i);
    const int64_t start = now_ms();
    const int fd = open(path, O_WRONLY);
    if (fd < 0) {
        char ms[24];
        printf("lpt-print: open %s: error %d after %s ms\n", path, errno, user_dec64(ms, now_ms() - start, 1));
        return -1;
    }
    const int w = write(fd, buf, n);
    const int e = errno;
    if (close(fd) != 0) printf("lpt-print: close %s: error %d\n", path, errno);
    if (w != (int)n) {
        printf("lpt-print: write %s: %d of %u bytes, error %d\n", path, w, n, w < 0 ? e : 0);
        return -1;
    }
    return now_ms() - start;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    char ms[24];
    int64_t t = print_through("/dev/lpt0", 16);
    if (t >= 0) {
        printf("lpt-print: 16 bytes in %s ms\n", user_dec64(ms, t, 1));
        if (t < 1000) {
            t = print_through("/dev/lpt0", BIG);
            if (t >= 0) printf("lpt-print: interrupt-driven %d bytes in %s ms\n", BIG, user_dec64(ms, t, 1));
            t = print_through("/dev/lpt0p", BIG);
            if (t >= 0) printf("lpt-print: polled %d bytes in %s ms\n", BIG, user_dec64(ms, t, 1));
        }
    }
    printf("lpt-print: done\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
