// A memory disk served from a user process (dev/tests/md_board_test.cpp).
// The mode is argv[1]:
//   "rw"     forks a server for md0 over a buffer of its own; the parent
//            reads and writes /dev/rmd0d and sees the server's bytes, the
//            server sees the parent's once a signal has ended the service;
//   "limit"  configurations whose range reaches the top of user space, or
//            wraps, are refused; one that ends just below it is served;
//   "serve"  serves md0 until a signal ends it (the kernel test queues
//            requests at that moment);
//   "fault"  serves three pages whose middle one is not mapped: requests
//            there fail, those around them are still served.

#include "fs_user.h"
#include "itimer_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int sched_yield(void);

struct md_conf {
    void* md_addr;
    size_t md_size;
    int md_type;
};
_Static_assert(sizeof(struct md_conf) == 12, "configuration record is 12 bytes");
#define MD_GETCONF 0x400c7200UL
#define MD_SETCONF 0x800c7201UL
#define MD_UMEM_SERVER 3

#define DISK_BYTES (64 * 512 + 100)  // a partial sector at the end
#define RAW "/dev/rmd0d"


static unsigned char disk[DISK_BYTES] __attribute__((aligned(4096)));
static unsigned char buf[8192];
static volatile int got_usr1;

static void on_usr1(int sig) { got_usr1 = sig; }
static void on_alarm(int sig) { (void)sig; }

// A request that should have been refused but serves is ended by the
// alarm a second later.
static int arm_alarm(int seconds) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    if (sigaction(SIGALRM, &sa, 0) != 0) return -1;
    struct itimerval v;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = seconds;
    return __setitimer50(ITIMER_REAL, &v, 0);
}

static int catch_usr1(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    return sigaction(SIGUSR1, &sa, 0);
}

static unsigned char pattern(unsigned i, unsigned seed) { return (unsigned char)(i * 7 + seed + (i >> 9)); }

// Serves md0 over [addr, addr + size): the request's result and errno.
static int serve(void* addr, size_t size, int* err) {
    const int fd = open(RAW, O_RDWR);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct md_conf c = {addr, size, MD_UMEM_SERVER};
    errno = 0;
    const int r = ioctl(fd, MD_SETCONF, &c);
    *err = errno;
    (void)close(fd);
    return r;
}

// Waits until md0 is served: its descriptor, or -1.
static int wait_served(void) {
    for (int i = 0; i < 20000; i++) {
        const int fd = open(RAW, O_RDWR);
        if (fd >= 0) {
            struct md_conf c;
            memset(&c, 0, sizeof c);
            if (ioctl(fd, MD_GETCONF, &c) == 0 && c.md_type == MD_UMEM_SERVER) return fd;
            (void)close(fd);
        }
        (void)sched_yield();
    }
    return -1;
}

// The child's exit code: 0, or the number of the check that failed.
static int server_child(void) {
    for (unsigned i = 0; i < DISK_BYTES; i++) disk[i] = pattern(i, 3);
    if (catch_usr1() != 0) return 1;
    int err = 0;
    const int r = serve(disk, DISK_BYTES, &err);
    if (r != -1 || err != EINTR || got_usr1 != SIGUSR1) return 2;
    // What the parent wrote: 1024 bytes at sector 10, and the last sector's
    // partial tail.
    for (unsigned i = 0; i < 1024; i++)
        if (disk[10 * 512 + i] != pattern(i, 99)) return 3;
    for (unsigned i = 0; i < 100; i++)
        if (disk[64 * 512 + i] != pattern(i, 42)) return 4;
    // Around them the server's own bytes are untouched.
    if (disk[10 * 512 - 1] != pattern(10 * 512 - 1, 3) || disk[12 * 512] != pattern(12 * 512, 3)) return 5;
    return 0;
}

static void rw(void) {
    const int pid = fork();
    if (pid == 0) raw_exit(server_child());
    CHECK(pid > 0);
    if (pid <= 0) return;
    const int fd = wait_served();
    CHECK(fd >= 0);
    if (fd >= 0) {
        // The server's bytes come back through the raw device.
        CHECK(pread(fd, buf, 4096, 0, 512) == 4096);
        int bad = 0;
        for (unsigned i = 0; i < 4096; i++) bad += buf[i] != pattern(512 + i, 3);
        CHECK(bad == 0);
        // The parent's bytes go to the server's memory and read back.
        for (unsigned i = 0; i < 1024; i++) buf[i] = pattern(i, 99);
        CHECK(pwrite(fd, buf, 1024, 0, 10 * 512) == 1024);
        memset(buf, 0, 1024);
        CHECK(pread(fd, buf, 1024, 0, 10 * 512) == 1024);
        bad = 0;
        for (unsigned i = 0; i < 1024; i++) bad += buf[i] != pattern(i, 99);
        CHECK(bad == 0);
        // The last sector holds 100 bytes: a transfer there is shortened.
        for (unsigned i = 0; i < 512; i++) buf[i] = pattern(i, 42);
        CHECK(pwrite(fd, buf, 512, 0, 64 * 512) == 100);
        CHECK(pread(fd, buf, 1024, 0, 63 * 512) == 612);
        // At the end: a read finds nothing, a write fails.
        CHECK(pread(fd, buf, 512, 0, 65 * 512) == 0);
        errno = 0;
        CHECK(pwrite(fd, buf, 512, 0, 65 * 512) == -1 && errno == EIO);
        // A served unit is not configured again.
        struct md_conf c = {disk, 4096, MD_UMEM_SERVER};
        errno = 0;
        CHECK(ioctl(fd, MD_SETCONF, &c) == -1 && errno == EINVAL);
    }
    CHECK(kill(pid, SIGUSR1) == 0);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, 0) == pid);
    CHECK(status == 0);
    if (status != 0) printf("md server: exit status %d\n", status);
    if (fd < 0) return;
    // With the server gone the unit, still open here, is unconfigured.
    struct md_conf c;
    memset(&c, 0xff, sizeof c);
    CHECK(ioctl(fd, MD_GETCONF, &c) == 0);
    CHECK(c.md_type == 0 && c.md_size == 0 && c.md_addr == 0);
    errno = 0;
    CHECK(pread(fd, buf, 512, 0, 0) == -1 && errno == ENXIO);
    CHECK(close(fd) == 0);
}

static void limit(void) {
    static const struct {
        unsigned long addr, size;
    } refused[] = {
        {0xefffe000ul, 0x1000},      // ends at the top
        {0xeffff000ul, 0x10},        // starts there
        {0x10000000ul, 0xe0000000},  // past it
        {0xfffff000ul, 0x2000},      // wraps
        {0x00001000ul, 0xfffff800},  // wraps from low memory
    };
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        int err = 0;
        CHECK(arm_alarm(1) == 0);
        const int r = serve((void*)refused[i].addr, refused[i].size, &err);
        CHECK(arm_alarm(0) == 0);
        CHECK(r == -1 && err == EINVAL);
        if (r != -1 || err != EINVAL) printf("md limit: case %u: %d errno %d\n", i, r, err);
    }
    // The last byte just below the top is served (the stack's page).
    const int pid = fork();
    if (pid == 0) {
        int err = 0;
        if (catch_usr1() != 0) raw_exit(1);
        const int r = serve((void*)0xefffe000ul, 0xfff, &err);
        raw_exit(r == -1 && err == EINTR ? 0 : 2);
    }
    CHECK(pid > 0);
    if (pid <= 0) return;
    const int fd = wait_served();
    CHECK(fd >= 0);
    if (fd >= 0) {
        struct md_conf c;
        CHECK(ioctl(fd, MD_GETCONF, &c) == 0);
        CHECK(c.md_addr == (void*)0xefffe000ul && c.md_size == 0xfff);
        CHECK(pread(fd, buf, 4096, 0, 0) == 0xfff);
        CHECK(close(fd) == 0);
    }
    CHECK(kill(pid, SIGUSR1) == 0);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, 0) == pid);
    CHECK(status == 0);
}

#define PG 4096u

// The child's exit code: 0, or the number of the check that failed.
static int hole_server(void) {
    unsigned char* base = mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    if (base == (void*)-1) return 1;
    if (munmap(base + PG, PG) != 0) return 2;
    for (unsigned i = 0; i < PG; i++) base[i] = pattern(i, 11), base[2 * PG + i] = pattern(2 * PG + i, 11);
    if (catch_usr1() != 0) return 3;
    int err = 0;
    const int r = serve(base, 3 * PG, &err);
    if (r != -1 || err != EINTR) return 4;
    // The write that reached the last page.  (A failed write into the hole
    // may have changed the sector before it.)
    for (unsigned i = 0; i < 512; i++)
        if (base[2 * PG + 512 + i] != pattern(i, 77)) return 5;
    for (unsigned i = 0; i < PG - 512; i++)
        if (base[i] != pattern(i, 11)) return 6;
    return 0;
}

static void fault(void) {
    const int pid = fork();
    if (pid == 0) raw_exit(hole_server());
    CHECK(pid > 0);
    if (pid <= 0) return;
    const int fd = wait_served();
    CHECK(fd >= 0);
    if (fd >= 0) {
        struct {
            int write;
            unsigned off, len;
            int result, err;
        } const cases[] = {
            {0, 0, 512, 512, 0},
            {0, PG, 512, -1, EFAULT},         // the hole
            {1, PG + 512, 512, -1, EFAULT},
            {0, PG - 512, 1024, -1, EFAULT},  // into the hole: all of it fails
            {1, PG - 512, 1024, -1, EFAULT},
            {0, 2 * PG, 512, 512, 0},         // the server goes on after them
            {1, 2 * PG + 512, 512, 512, 0},
        };
        for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            for (unsigned j = 0; j < cases[i].len; j++) buf[j] = cases[i].write ? pattern(j, 77) : 0;
            errno = 0;
            const int r = cases[i].write ? pwrite(fd, buf, cases[i].len, 0, cases[i].off)
                                         : pread(fd, buf, cases[i].len, 0, cases[i].off);
            CHECK(r == cases[i].result && errno == cases[i].err);
            if (r != cases[i].result || errno != cases[i].err) printf("md fault: case %u: %d errno %d\n", i, r, errno);
            if (r > 0 && !cases[i].write) {
                int bad = 0;
                for (unsigned j = 0; j < cases[i].len; j++) bad += buf[j] != pattern(cases[i].off + j, 11);
                CHECK(bad == 0);
            }
        }
        CHECK(close(fd) == 0);
    }
    CHECK(kill(pid, SIGUSR1) == 0);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, 0) == pid);
    CHECK(status == 0);
    if (status != 0) printf("md fault server: exit status %d\n", status);
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        CHECK(argc >= 2);
    } else if (streq(argv[1], "rw")) {
        rw();
    } else if (streq(argv[1], "limit")) {
        limit();
    } else if (streq(argv[1], "fault")) {
        fault();
    } else if (streq(argv[1], "serve")) {
        CHECK(catch_usr1() == 0);
        int err = 0;
        const int r = serve(disk, DISK_BYTES, &err);
        CHECK(r == -1 && err == EINTR);
    } else {
        CHECK(!"unknown mode");
    }
    return failures;
}
