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

// Venus's request log (coda_venus -L): opcode, then a lookup's name.
#define LOG "/venus.log"
struct logrec {
    uint32_t op;
    char name[12];
};
static struct logrec logged[1024];

static int read_log(void) {
    const int fd = open(LOG, O_RDONLY);
    if (fd < 0) return 0;
    const int n = read(fd, logged, sizeof logged);
    close(fd);
    return n > 0 ? n / (int)sizeof logged[0] : 0;
}

// Requests of opcode op from record from on (with name, lookups of it).
static int upcalls(int n, int from, uint32_t op, const char* name) {
    int k = 0;
    for (int i = from; i < n; i++) {
        if (logged[i].op != op) continue;
        int same = 1;
        for (int j = 0; name != NULL && j < 12 && (name[j] != 0 || logged[i].name[j] != 0); j++)
            same &= name[j] == logged[i].name[j];
        k += same;
    }
    return k;
}

static int mounted(void) {
    struct user_statvfs sv;
    return statvfs1(MNT, &sv, ST_NOWAIT) == 0 && sv.f_fstypename[0] == 'c' && sv.f_fstypename[1] == 'o' &&
           sv.f_fstypename[2] == 'd' && sv.f_fstypename[3] == 'a';
}

static const char* fuzz_seed;  // venus answers with mutations (-z)

static int start(const char* cdir) {
    (void)mkdir(MNT, 0777);
    const int pid = fork();
    if (pid == 0) {
        static char* const envp[] = {NULL};
        const char* argv[12] = {"coda_venus", "-q", "case", "-L", LOG, "-c", cdir};
        int n = 7;
        if (fuzz_seed != NULL) argv[n++] = "-z", argv[n++] = fuzz_seed;
        argv[n++] = MNT;
        argv[n] = NULL;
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

// A lookup answer with bit 31 set is not cached: each lookup asks venus; a
// plain one is asked once.  Attributes are cached only while no one has
// the file open for writing.
static void caches(void) {
    struct user_stat st;
    int fd = open(MNT "/nc.f", O_CREAT | O_RDWR, 0644);
    if (fd >= 0) close(fd);
    fd = open(MNT "/c.f", O_CREAT | O_RDWR, 0644);
    if (fd >= 0) close(fd);
    (void)__stat50(MNT "/@down.25.x", &st);  // venus flushes the name cache (the creates entered them)
    int mark = read_log();
    for (int i = 0; i < 3; i++) {
        CHECK(__stat50(MNT "/nc.f", &st) == 0);
        CHECK(__stat50(MNT "/c.f", &st) == 0);
    }
    int n = read_log();
    printf("codacase: lookups: nc.f %d, c.f %d\n", upcalls(n, mark, 10, "nc.f"), upcalls(n, mark, 10, "c.f"));
    CHECK(upcalls(n, mark, 10, "nc.f") == 3 && upcalls(n, mark, 10, "c.f") <= 1);
    fd = open(MNT "/c.f", O_RDWR);
    CHECK(fd >= 0);
    mark = read_log();
    CHECK(fd >= 0 && __fstat50(fd, &st) == 0 && __fstat50(fd, &st) == 0);
    n = read_log();
    const int writing = upcalls(n, mark, 7, NULL);
    if (fd >= 0) close(fd);
    CHECK(__stat50(MNT "/c.f", &st) == 0);
    mark = read_log();
    CHECK(__stat50(MNT "/c.f", &st) == 0 && __stat50(MNT "/c.f", &st) == 0);
    n = read_log();
    const int closed = upcalls(n, mark, 7, NULL);
    printf("codacase: getattrs: %d with a writer, %d after\n", writing, closed);
    CHECK(writing == 2 && closed == 0);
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

// A workload against a venus answering with seeded, bounded mutations:
// every call must come back, and venus's leaving must unmount.
static void fuzz(void) {
    const int pid = start("/ffs/venus-fuzz");
    if (pid < 0) return;
    static char buf[3000];
    struct user_stat st;
    for (int i = 0; i < 80 && mounted(); i++) {
        char name[32];
        snprintf(name, sizeof name, MNT "/z%d", i % 9);
        const int fd = open(name, O_CREAT | O_RDWR, 0644);
        if (fd >= 0) {
            (void)write(fd, buf, sizeof buf);
            (void)pread(fd, buf, sizeof buf, 0, 0);
            (void)__fstat50(fd, &st);
            close(fd);
        }
        (void)__stat50(name, &st);
        (void)rename(name, MNT "/zr");
        (void)mkdir(MNT "/zd", 0755);
        (void)symlink("target", MNT "/zd/l");
        (void)readlink(MNT "/zd/l", buf, sizeof buf);
        (void)unlink(MNT "/zd/l");
        (void)rmdir(MNT "/zd");
        (void)unlink(MNT "/zr");
        const int d = open(MNT, O_RDONLY);
        if (d >= 0) {
            (void)__getdents30(d, buf, sizeof buf);
            close(d);
        }
    }
    printf("codacase: fuzz workload done\n");
    (void)stop(pid, SIGTERM);
}

int main(int argc, char** argv) {
    if (argc > 2 && argv[1][0] == 'f') {  // "fuzz SEED"
        fuzz_seed = argv[2];
        fuzz();
        printf("codacases fuzz %s\n", failures == 0 ? "ok" : "FAIL");
        return failures != 0;
    }
    const int pid = start("/ffs/venus-cases");
    if (pid > 0) {
        device_and_control();
        shared_container();
        caches();
        downcalls();
        held();
        CHECK(stop(pid, SIGTERM) == 0);  // venus's own checks
    }
    killed_with_open_file();
    printf("codacases %s\n", failures == 0 ? "ok" : "FAIL");
    return failures != 0;
}
