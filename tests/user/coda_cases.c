// The board cases of the Coda client with the test cache manager
// (coda_venus.c, started here from /coda-venus, which the test writes, with
// its containers on the fast file system the test mounts on /ffs): one
// open of the device at a time, a user's unmount refused, ".CONTROL" only
// in the root and its ioctl, two opens sharing a container, each downcall,
// a request venus never answers given up after its 129 sleeps with a
// signal message, and venus killed with a file open (the close of the
// device unmounts, forcing the open file's vnode closed: its close
// answers 0, or ENODEV).

#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"

#define MNT "/cm"
#define DEV "/dev/cfs0"
#define ST_NOWAIT 2

static void msleep(int ms) { (void)poll(0, 0, ms); }

static int mounted(void) {
    struct user_statvfs sv;
    return statvfs1(MNT, &sv, ST_NOWAIT) == 0 && sv.f_fstypename[0] == 'c' && sv.f_fstypename[1] == 'o' &&
           sv.f_fstypename[2] == 'd' && sv.f_fstypename[3] == 'a';
}

static int start(const char* cdir) {
    (void)mkdir(MNT, 0777);
    const int pid = fork();
    if (pid == 0) {
        static char* const envp[] = {NULL};
        const char* argv[] = {"coda_venus", "-q", "case", "-c", cdir, MNT, NULL};
        (void)execve("/coda-venus", (char* const*)argv, envp);
        raw_exit(127);
    }
    for (int i = 0; pid > 0 && i < 300 && !mounted(); i++) msleep(10);
    if (pid < 0 || !mounted()) {
        printf("codacase: venus did not mount\n");
        failures++;
        if (pid > 0) (void)kill(pid, SIGKILL);
        return -1;
    }
    return pid;
}

// Ends venus by its signal: its exit status (its own checks), the mount gone.
static int stop(int pid, int sig) {
    (void)kill(pid, sig);
    int st = 0, r = 0;
    for (int i = 0; i < 1000 && (r = __wait450(pid, &st, 1, 0)) == 0; i++) msleep(10);
    for (int i = 0; i < 300 && mounted(); i++) msleep(10);
    CHECK(!mounted());
    if (r != pid) {
        printf("codacase: venus did not end\n");
        return -1;
    }
    return (st & 0x7f) != 0 ? 128 + (st & 0x7f) : (st >> 8) & 0xff;
}

struct pioctl {  // the path-ioctl record, 20 bytes
    const char* path;
    int follow;
    void* in;
    void* out;
    uint16_t in_size, out_size;
};
_Static_assert(sizeof(struct pioctl) == 20, "path-ioctl record");

static void device_and_control(void) {
    CHECK(open(DEV, O_RDWR) < 0 && errno == EBUSY);
    CHECK(unmount(MNT, 0) != 0 && errno == EBUSY && mounted());
    CHECK(mkdir(MNT "/d", 0755) == 0);
    const int ctl = open(MNT "/.CONTROL", O_RDONLY);
    CHECK(ctl >= 0);
    CHECK(open(MNT "/.CONTROL", O_WRONLY) < 0 && errno == EACCES);
    CHECK(open(MNT "/d/.CONTROL", O_RDONLY) < 0 && errno == ENOENT);  // only in the root
    const int fd = open(MNT "/f", O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0);
    if (fd >= 0) close(fd);
    if (ctl >= 0) {
        char in[3] = {'a', 'b', 'c'}, out[16] = {0};
        struct pioctl p = {MNT "/f", 1, in, out, 3, sizeof out};
        const unsigned long cmd = 0x80000000UL | (20UL << 16) | ('c' << 8) | 7;
        CHECK(ioctl(ctl, cmd, &p) == 0 && out[0] == 'c' && out[1] == 'b' && out[2] == 'a');
        struct pioctl other = {"/ffs", 1, in, out, 3, sizeof out};
        CHECK(ioctl(ctl, cmd, &other) < 0 && errno == EINVAL);  // not a Coda object
        struct pioctl big = {MNT "/f", 1, in, out, 3, 8193};
        CHECK(ioctl(ctl, cmd, &big) < 0 && errno == EINVAL);
        close(ctl);
    }
}

static void shared_container(void) {
    const int a = open(MNT "/two", O_CREAT | O_RDWR, 0644), b = open(MNT "/two", O_RDWR);
    CHECK(a >= 0 && b >= 0);
    char got[6] = {0};
    CHECK(write(a, "hello", 5) == 5);
    CHECK(pread(b, got, 5, 0, 0) == 5 && got[0] == 'h' && got[4] == 'o');
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    struct user_stat st;
    CHECK(__stat50(MNT "/two", &st) == 0 && st.st_size == 5);
}

static void downcalls(void) {
    static const char* const names[] = {"@down.24.f", "@down.25.x", "@down.26.1000", "@down.27.f",
                                        "@down.28.d", "@down.30.d", "@down.30.f",   "@down.29.f",
                                        "@down.27.nothing"};
    struct user_stat st;
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        char path[64];
        snprintf(path, sizeof path, MNT "/%s", names[i]);
        CHECK(__stat50(path, &st) != 0 && errno == ENOENT);
    }
    // the replaced file is still found under its name
    CHECK(__stat50(MNT "/f", &st) == 0);
}

static void held(void) {
    struct user_stat st;
    CHECK(__stat50(MNT "/@hold", &st) != 0 && errno == EINTR);  // 129 sleeps of 2 s, then a signal message
}

static void killed_with_open_file(void) {
    const int pid = start("/ffs/venus-kill");
    if (pid < 0) return;
    const int fd = open(MNT "/open", O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0);
    (void)stop(pid, SIGKILL);  // the device's close unmounts, the open file's vnode forced closed
    if (fd >= 0) {
        const int r = close(fd);
        CHECK(r == 0 || errno == ENODEV);
    }
    struct user_stat st;
    CHECK(__stat50(MNT "/open", &st) != 0 || st.st_dev != 0);  // the name is gone with the mount
}

int main(void) {
    const int pid = start("/ffs/venus-cases");
    if (pid > 0) {
        device_and_control();
        shared_container();
        downcalls();
        held();
        CHECK(stop(pid, SIGTERM) == 0);  // venus's own checks
    }
    killed_with_open_file();
    printf("codacases %s\n", failures == 0 ? "ok" : "FAIL");
    return failures != 0;
}
