// The printer, scanner and Rio nodes from user space, as init
// (tests/usb/ulpt_board_check.py): 1 MiB of a fixed pattern through
// /dev/ulpt0, a write through its no-reset minor /dev/ulpn0, the open of a
// printer that is never selected (/dev/ulpt1) timed, 3000 bytes from the
// scanner, and the Rio player's open rule and vendor commands, as root and
// as uid 1000.  Lines: "ulpt: ...", then "ulpt: passed" or
// "ulpt: failed, N checks".

#include "fs_user.h"
#include "ipc_user.h"

#define EACCES_ 13
#define EBUSY_ 16
#define URIOIOC_SEND_COMMAND 0xc01c55c8UL
#define URIOIOC_RECV_COMMAND 0xc01c55c9UL
#define PRINT_BYTES (1024 * 1024)
#define CHUNK 65536

int ioctl(int fd, unsigned long cmd, ...);

static int fails;
#define EXPECT(c)                                                                        \
    do {                                                                                 \
        if (!(c)) {                                                                      \
            printf("ulpt: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                                     \
        }                                                                                \
    } while (0)

struct rio_command {
    uint16_t length;
    int request, requesttype, value, index;
    void* buffer;
    int timeout;
};

static uint8_t buf[CHUNK];

// The pattern the check writes beside the printer's file: byte i is
// (i * 7 + i / 251) & 0xff.
static void fill(uint32_t from, uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(((from + i) * 7 + (from + i) / 251) & 0xff);
}

static long now_ms(void) {
    struct timespec ts;
    __clock_gettime50(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void printer(void) {
    int fd = open("/dev/ulpt0", O_WRONLY);
    EXPECT(fd >= 0);
    uint32_t sent = 0;
    while (fd >= 0 && sent < PRINT_BYTES) {
        fill(sent, buf, CHUNK);
        const int n = write(fd, buf, CHUNK);
        EXPECT(n == CHUNK);
        if (n != CHUNK) break;
        sent += CHUNK;
    }
    printf("ulpt: printed %u\n", (unsigned)sent);
    EXPECT(open("/dev/ulpt0", O_WRONLY) == -1 && errno == EBUSY_);
    if (fd >= 0) close(fd);
    // The no-reset minor: the check finds no second soft reset on the bus.
    fd = open("/dev/ulpn0", O_WRONLY);
    EXPECT(fd >= 0);
    fill(sent, buf, 100);
    EXPECT(fd >= 0 && write(fd, buf, 100) == 100);
    if (fd >= 0) close(fd);
    printf("ulpt: no-reset minor wrote 100\n");
    const long t0 = now_ms();
    fd = open("/dev/ulpt1", O_WRONLY);
    const int err = errno;
    const long waited = now_ms() - t0;
    EXPECT(fd == -1 && err == EBUSY_);
    printf("ulpt: never selected: open %d errno %d after %ld ms\n", fd, err, waited);
    EXPECT(waited >= 16000 && waited < 18000);
}

static void scanner(void) {
    const int fd = open("/dev/uscanner0", O_RDWR);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    EXPECT(open("/dev/uscanner0", O_RDWR) == -1 && errno == EBUSY_);
    const int n = read(fd, buf, 3000);
    unsigned sum = 0;
    for (int i = 0; i < n; i++) sum = sum * 31 + buf[i];
    printf("ulpt: scanner read %d sum %08x\n", n, sum);
    EXPECT(n == 3000);
    close(fd);
}

// The Rio's open rule, and (as root) a command each way.
static void rio(const char* who) {
    EXPECT(open("/dev/urio0", O_RDONLY) == -1 && errno == EACCES_);
    EXPECT(open("/dev/urio0", O_WRONLY) == -1 && errno == EACCES_);
    printf("ulpt: %s rio read-only open refused %d\n", who, errno);
    const int fd = open("/dev/urio0", O_RDWR);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    uint8_t data[16];
    memset(data, 0, sizeof data);
    struct rio_command rc = {sizeof data, 0x42, 0, 5, 0, data, 0};
    EXPECT(ioctl(fd, URIOIOC_RECV_COMMAND, &rc) == 0);
    int counting = 1;
    for (int i = 0; i < 16; i++) counting = counting && data[i] == 5 + i;
    EXPECT(counting);
    struct rio_command sc = {4, 0x43, 0, 1, 2, data, 0};
    EXPECT(ioctl(fd, URIOIOC_SEND_COMMAND, &sc) == 0);
    printf("ulpt: %s rio commands %s\n", who, counting ? "ok" : "bad");
    close(fd);
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("ulpt: started\n");
    printer();
    scanner();
    rio("root");
    const int pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0) raw_exit(2);
        rio("uid1000");
        raw_exit(fails == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    EXPECT(status == 0);
    if (fails == 0)
        printf("ulpt: passed\n");
    else
        printf("ulpt: failed, %d checks\n", fails);
    reboot(RB_HALT, NULL);
    return 0;
}
