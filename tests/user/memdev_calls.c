// The memory and clock-control devices from a user program.  The mode is
// argv[1]: "user" (an ordinary user: the sinks, the zero source and its
// private mapping, and the root-only nodes refused), "clock" (a member of
// the clock-control group sets the clock through its node), "root VA PA"
// (kernel memory at VA and physical memory at PA hold the same page),
// "stdexec PATH" (closes 0-2 and executes the set-id program PATH in mode
// "std"), "std" (0-2 were opened on the null device).

#include "fs_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long com, ...);

struct tv64 {
    int64_t tv_sec;
    int32_t tv_usec;
    int32_t tv_pad;
};
struct clockctl_settimeofday {
    const struct tv64* tv;
    const void* tzp;
};
struct clockctl_adjtime {
    const struct tv64* delta;
    struct tv64* olddelta;
};
_Static_assert(sizeof(struct clockctl_settimeofday) == 8, "clockctl record is 8 bytes");
#define CLOCKCTL_SETTIMEOFDAY 0x80084305UL
#define CLOCKCTL_ADJTIME 0xc0084306UL
#define FIOASYNC 0x8004667dUL
#define MAP_FAILED ((void*)-1)

static unsigned long hex(const char* s) {
    unsigned long v = 0;
    for (; *s != '\0'; s++) v = v * 16 + (unsigned long)(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
    return v;
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

static char buf[8192];

static void as_user(void) {
    static const char* const root_only[] = {"/dev/mem", "/dev/kmem", "/dev/clockctl"};
    for (unsigned i = 0; i < 3; i++) {
        errno = 0;
        CHECK(open(root_only[i], O_RDONLY) == -1 && errno == EACCES);
    }
    int fd = open("/dev/null", O_RDWR);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof buf) == 0);
    CHECK(write(fd, buf, sizeof buf) == (int)sizeof buf);
    CHECK(close(fd) == 0);

    fd = open("/dev/zero", O_RDWR);
    CHECK(fd >= 0);
    for (unsigned i = 0; i < sizeof buf; i++) buf[i] = 'x';
    CHECK(read(fd, buf, sizeof buf) == (int)sizeof buf);
    int nonzero = 0;
    for (unsigned i = 0; i < sizeof buf; i++) nonzero += buf[i] != 0;
    CHECK(nonzero == 0);
    CHECK(write(fd, buf, 12345) == 12345);
    CHECK(ioctl(fd, FIOASYNC, &(int){0}) == 0);
    errno = 0;
    CHECK(ioctl(fd, FIOASYNC, &(int){1}) == -1 && errno == EOPNOTSUPP);
    // A private mapping of the zero device is anonymous memory: zeros,
    // writable, and private.
    char* p = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0, 0);
    CHECK(p != MAP_FAILED);
    if (p != MAP_FAILED) {
        nonzero = 0;
        for (unsigned i = 0; i < 8192; i++) nonzero += p[i] != 0;
        CHECK(nonzero == 0);
        p[100] = 7;
        CHECK(p[100] == 7);
        CHECK(munmap(p, 8192) == 0);
    }
    CHECK(read(fd, buf, 200) == 200 && buf[100] == 0);
    CHECK(close(fd) == 0);
}

static void as_clock_group(void) {
    int fd = open("/dev/clockctl", O_RDWR);
    CHECK(fd >= 0);
    if (fd < 0) {
        printf("clockctl open: errno %d\n", errno);
        return;
    }
    errno = 0;
    CHECK(read(fd, buf, 4) == -1 && errno == ENODEV);
    struct timespec before, after;
    CHECK(__clock_gettime50(CLOCK_REALTIME, &before) == 0);
    const struct tv64 later = {before.tv_sec + 100000, 0, 0};
    const struct clockctl_settimeofday st = {&later, 0};
    CHECK(ioctl(fd, CLOCKCTL_SETTIMEOFDAY, &st) == 0);
    CHECK(__clock_gettime50(CLOCK_REALTIME, &after) == 0);
    CHECK(after.tv_sec >= later.tv_sec && after.tv_sec < later.tv_sec + 60);
    const struct tv64 back = {before.tv_sec + 1, 0, 0};
    const struct clockctl_settimeofday st2 = {&back, 0};
    CHECK(ioctl(fd, CLOCKCTL_SETTIMEOFDAY, &st2) == 0);
    struct clockctl_adjtime adj = {0, 0};
    CHECK(ioctl(fd, CLOCKCTL_ADJTIME, &adj) == 0);
    // A bad pointer is the copy's error.
    const struct clockctl_settimeofday bad = {(const struct tv64*)16, 0};
    errno = 0;
    CHECK(ioctl(fd, CLOCKCTL_SETTIMEOFDAY, &bad) == -1 && errno == EFAULT);
    CHECK(close(fd) == 0);
}

static char kbuf[4096], pbuf[4096];

static void as_root(unsigned long va, unsigned long pa) {
    const int kfd = open("/dev/kmem", O_RDONLY), pfd = open("/dev/mem", O_RDONLY);
    CHECK(kfd >= 0 && pfd >= 0);
    CHECK(pread(kfd, kbuf, sizeof kbuf, 0, (int64_t)va) == (int)sizeof kbuf);
    CHECK(pread(pfd, pbuf, sizeof pbuf, 0, (int64_t)pa) == (int)sizeof pbuf);
    int differ = 0;
    for (unsigned i = 0; i < sizeof kbuf; i++) differ += kbuf[i] != pbuf[i];
    CHECK(differ == 0);
    CHECK(kbuf[0] == 'M' && kbuf[4095] == 'm');
    // The physical page through a shared mapping of the device.
    char* p = mmap(0, 4096, PROT_READ, MAP_SHARED, pfd, 0, (int64_t)pa);
    CHECK(p != MAP_FAILED);
    if (p != MAP_FAILED) {
        CHECK(p[0] == 'M' && p[1] == kbuf[1] && p[4095] == 'm');
        CHECK(munmap(p, 4096) == 0);
    }
    CHECK(close(kfd) == 0 && close(pfd) == 0);
}

static void std_null(void) {
    // Writes vanish and reads find the end at once: the null device, not
    // a file.
    CHECK(write(1, "abc", 3) == 3);
    CHECK(write(2, "abc", 3) == 3);
    CHECK(read(0, buf, 10) == 0);
}

int main(int argc, char** argv) {
    if (argc >= 2 && streq(argv[1], "user")) as_user();
    else if (argc >= 2 && streq(argv[1], "clock")) as_clock_group();
    else if (argc >= 4 && streq(argv[1], "root")) as_root(hex(argv[2]), hex(argv[3]));
    else if (argc >= 3 && streq(argv[1], "stdexec")) {
        close(0);
        close(1);
        close(2);
        char* const args[] = {argv[0], "std", 0};
        execve(argv[2], args, environ);
        CHECK(!"exec");
    } else if (argc >= 2 && streq(argv[1], "std")) std_null();
    else CHECK(!"mode");
    exit(failures);
}
