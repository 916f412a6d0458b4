// The root file system on a USB disk, as init (tests/usb/umass_root_check.py):
// a file written, flushed and read back on the root, which the check then
// reads from the image with sleuthkit ("umass-root: passed" or
// "umass-root: failed, N checks"); then writes to a second disk until its
// third write cuts the power.

#include "fs_user.h"

#define LEN 20000

static int fails;
#define EXPECT(c)                                                                              \
    do {                                                                                       \
        if (!(c)) {                                                                            \
            printf("umass-root: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                                           \
        }                                                                                      \
    } while (0)

static uint8_t wbuf[LEN], rbuf[LEN];

// The root, mounted read-only at boot, made read-write (its device named
// when the update alone is refused).
static int root_read_write(void) {
    struct {
        const char* fspec;
    } args = {NULL};
    if (__mount50("ffs", "/", MNT_UPDATE, &args, sizeof args) == 0) return 0;
    args.fspec = "/dev/sd0a";
    return __mount50("ffs", "/", MNT_UPDATE, &args, sizeof args);
}

// A second disk whose write cache is volatile and whose third write cuts
// the power: 4 KiB at sector 100, flushed by the close; 4 KiB at 200, not
// flushed; then 4 KiB at 300, the write the power goes with.
static void power_cut(const char* node) {
    static const int sectors[] = {100, 200, 300};
    for (int i = 0; i < 3; i++) {
        const int fd = open(node, O_RDWR);
        EXPECT(fd >= 0);
        if (fd < 0) return;
        for (int b = 0; b < 4096; b++) wbuf[b] = (uint8_t)(sectors[i] + b * 3);
        printf("umass-root: writing %d\n", sectors[i]);
        EXPECT(pwrite(fd, wbuf, 4096, 0, (int64_t)sectors[i] * 512) == 4096);
        if (i == 0) {
            EXPECT(close(fd) == 0);
            printf("umass-root: flushed %d\n", sectors[i]);
        }
    }
    printf("umass-root: the power stayed on\n");
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("umass-root: started\n");
    EXPECT(root_read_write() == 0);
    for (int i = 0; i < LEN; i++) wbuf[i] = (uint8_t)(i * 7 + (i >> 8));
    int fd = open("/written.bin", O_CREAT | O_TRUNC | O_RDWR, 0644);
    EXPECT(fd >= 0);
    EXPECT(write(fd, wbuf, LEN) == LEN);
    EXPECT(fsync(fd) == 0);
    EXPECT(close(fd) == 0);
    fd = open("/written.bin", O_RDONLY);
    EXPECT(fd >= 0);
    EXPECT(read(fd, rbuf, LEN) == LEN);
    for (int i = 0; i < LEN; i++)
        if (rbuf[i] != wbuf[i]) {
            EXPECT(rbuf[i] == wbuf[i]);
            break;
        }
    close(fd);
    sync();
    if (fails == 0)
        printf("umass-root: passed\n");
    else
        printf("umass-root: failed, %d checks\n", fails);
    power_cut("/dev/rsd1c");
    reboot(RB_HALT, NULL);
    return 0;
}
