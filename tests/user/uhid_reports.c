// The raw HID device from user space, as init (tests/usb/hid_board_check.py):
// the two report identifiers of one interface read their own reports
// (without the identifier byte), then a set-report and immediate mode are
// refused on a descriptor open for reading only and taken on one open for
// writing, as root and as uid 1000.  Lines: "uhid: N read HH HH ...", then
// "uhid: passed" or "uhid: failed, N checks".

#include "fs_user.h"
#include "ipc_user.h"

#define USB_GET_REPORT_ID 0x40045519UL
#define USB_SET_REPORT 0x84045518UL
#define USB_SET_IMMED 0x80045516UL
#define EPERM_ 1
#define WAIT_MS 90000

int ioctl(int fd, unsigned long cmd, ...);

static int fails;
#define EXPECT(c)                                                                        \
    do {                                                                                 \
        if (!(c)) {                                                                      \
            printf("uhid: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                                     \
        }                                                                                \
    } while (0)

struct ctl_report {
    int report;
    uint8_t data[1024];
};
static struct ctl_report rep;

// Reads unit's reports until want bytes came (or the wait ends), printing them.
static void read_unit(int fd, int unit, int want) {
    int got = 0;
    for (int waited = 0; got < want && waited < WAIT_MS;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) {
            waited += 1000;
            continue;
        }
        uint8_t buf[64];
        const int n = read(fd, buf, sizeof buf);
        EXPECT(n > 0);
        if (n <= 0) return;
        printf("uhid: %d read", unit);
        for (int i = 0; i < n; i++) printf(" %02x", buf[i]);
        printf("\n");
        got += n;
    }
    EXPECT(got == want);
}

// The writing requests on unit 0 with a descriptor of each access mode.
static void write_rule(const char* who) {
    for (int rw = 0; rw < 2; rw++) {
        const int fd = open("/dev/uhid0", rw ? O_RDWR : O_RDONLY);
        EXPECT(fd >= 0);
        if (fd < 0) continue;
        memset(&rep, 0, sizeof rep);
        rep.report = 3;  // feature
        rep.data[0] = 0x34;
        rep.data[1] = 0x12;
        const int r = ioctl(fd, USB_SET_REPORT, &rep);
        int on = 1;
        const int i = ioctl(fd, USB_SET_IMMED, &on);
        printf("uhid: %s %s set-report %d immediate %d\n", who, rw ? "read-write" : "read-only", r, i);
        if (rw) {
            EXPECT(r == 0);
            EXPECT(i == 0);
        } else {
            EXPECT(r == -1 && errno == EPERM_);
            EXPECT(i == -1 && errno == EPERM_);
        }
        close(fd);
    }
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("uhid: started\n");
    const int fd0 = open("/dev/uhid0", O_RDWR), fd1 = open("/dev/uhid1", O_RDWR);
    EXPECT(fd0 >= 0);
    EXPECT(fd1 >= 0);
    EXPECT(open("/dev/uhid0", O_RDONLY) == -1);
    int id0 = -1, id1 = -1;
    EXPECT(ioctl(fd0, USB_GET_REPORT_ID, &id0) == 0 && id0 == 1);
    EXPECT(ioctl(fd1, USB_GET_REPORT_ID, &id1) == 0 && id1 == 2);
    read_unit(fd0, 0, 4);
    read_unit(fd1, 1, 3);
    close(fd0);
    close(fd1);
    write_rule("root");
    // As an ordinary user in a child: only root may halt afterwards.
    const int pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0) raw_exit(2);
        write_rule("uid1000");
        raw_exit(fails == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    EXPECT(status == 0);
    if (fails == 0)
        printf("uhid: passed\n");
    else
        printf("uhid: failed, %d checks\n", fails);
    reboot(RB_HALT, NULL);
    return 0;
}
