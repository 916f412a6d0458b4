// The board cases of puffs with the servers of puffs_serve.c, each started
// here (from /puffs-serve, which the test writes) on a mount of its own:
// the operation gate for missing operations, the undo after a create
// answered with a cookie in use, a partial direct write, flush requests,
// the server's own unmount request, a server exiting mid-request, ten
// callers waiting on a server that is killed, and a hostile server.

#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"

int access(const char* path, int mode);

#define MNT "/pm"
#define ST_NOWAIT 2
#define MNT_FORCE 0x00080000
#define SERVER "/puffs-serve"

static int mounted(void) {
    struct user_statvfs sv;
    if (statvfs1(MNT, &sv, ST_NOWAIT) != 0) return 0;
    return sv.f_fstypename[0] == 'p' && sv.f_fstypename[5] == '|';
}

static void msleep(int ms) { (void)poll(0, 0, ms); }

// Starts the server with args (NULL-ended, the mode and options) on MNT
// and waits for its mount: its pid, or -1.
static int start(const char* const* args) {
    const char* argv[16] = {"puffs_serve", "-q", "case"};
    int n = 3;
    for (int i = 0; args[i] != NULL && n < 14; i++) argv[n++] = args[i];
    argv[n++] = MNT;
    argv[n] = NULL;
    (void)mkdir(MNT, 0777);
    const int pid = fork();
    if (pid == 0) {
        static char* const envp[] = {NULL};
        (void)execve(SERVER, (char* const*)argv, envp);
        raw_exit(127);
    }
    for (int i = 0; pid > 0 && i < 300 && !mounted(); i++) msleep(10);
    if (pid < 0 || !mounted()) {
        printf("puffscase: the server (%s ...) did not mount\n", args[0]);
        failures++;
        if (pid > 0) (void)kill(pid, SIGKILL);
        return -1;
    }
    return pid;
}

// Unmounts (forced when asked) and reaps the server: its exit status.
static int stop(int pid, int force) {
    if (mounted() && unmount(MNT, force ? MNT_FORCE : 0) != 0) {
        printf("puffscase: unmount: error %d\n", errno);
        failures++;
    }
    int st = 0, r;
    for (int i = 0; i < 500 && (r = __wait450(pid, &st, 1, 0)) == 0; i++) msleep(10);
    if (r != pid) {
        (void)kill(pid, SIGKILL);
        (void)__wait450(pid, &st, 0, 0);
        printf("puffscase: the server did not end\n");
        return -1;
    }
    return (st & 0x7f) != 0 ? 128 + (st & 0x7f) : (st >> 8) & 0xff;
}

static int make_file(const char* path, unsigned mode) {
    const int fd = open(path, O_CREAT | O_RDWR, mode);
    if (fd >= 0) close(fd);
    return fd >= 0 ? 0 : errno;
}

// Operations the server lacks: the gate's answers, and access without the
// server's access operation checked on the mode.
static void gate(void) {
    static const char* const nocreate[] = {"-x", "1", "mem", NULL};
    int pid = start(nocreate);
    if (pid > 0) {
        CHECK(open(MNT "/f", O_CREAT | O_RDWR, 0644) < 0 && errno == EOPNOTSUPP);
        CHECK(mkdir(MNT "/d", 0755) == 0);
        CHECK(stop(pid, 0) == 0);
    }
    static const char* const nowrite[] = {"-x", "9", "mem", NULL};
    if ((pid = start(nowrite)) > 0) {
        CHECK(make_file(MNT "/f", 0644) == EROFS);  // create, then the open for writing
        const int fd = open(MNT "/f", O_RDONLY);
        CHECK(fd >= 0 || errno == ENOENT);
        if (fd >= 0) close(fd);
        CHECK(stop(pid, 0) == 0);
    }
    static const char* const nogetattr[] = {"-x", "6", "mem", NULL};
    if ((pid = start(nogetattr)) > 0) {
        struct user_stat st;
        CHECK(__stat50(MNT, &st) != 0 && errno == EOPNOTSUPP);
        CHECK(stop(pid, 0) == 0);
    }
    static const char* const noaccess[] = {"-x", "5", "mem", NULL};
    if ((pid = start(noaccess)) > 0) {
        CHECK(make_file(MNT "/f", 0644) == 0);
        const int child = fork();
        if (child == 0) {
            if (setuid(1000) != 0) raw_exit(1);
            // not everything granted: the mode decides
            const int w = access(MNT "/f", 2), we = errno, r = access(MNT "/f", 4);
            raw_exit(w != 0 && we == EACCES && r == 0 ? 0 : 2);
        }
        int st = -1;
        CHECK(__wait450(child, &st, 0, 0) == child && st == 0);
        CHECK(stop(pid, 0) == 0);
    }
}

static void undo(void) {
    static const char* const args[] = {"dupcookie", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    CHECK(open(MNT "/f", O_CREAT | O_RDWR, 0644) < 0 && errno == EPROTO);
    CHECK(stop(pid, 0) == 0);  // the server saw the remove and the reclaim
}

static void partial_write(void) {
    static const char* const args[] = {"-D", "-w", "mem", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    static char buf[10000];
    const int fd = open(MNT "/f", O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0);
    if (fd >= 0) {
        CHECK(write(fd, buf, sizeof buf) < 0 && errno == EIO);
        close(fd);
    }
    CHECK(stop(pid, 0) == 0);
}

static void flush(void) {
    static const char* const args[] = {"flush", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    static char buf[8192];
    const int fd = open(MNT "/f", O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0 && write(fd, buf, sizeof buf) == (int)sizeof buf);
    struct user_stat st;
    CHECK(fd >= 0 && __fstat50(fd, &st) == 0);  // the getattr that sets the server off
    msleep(500);
    if (fd >= 0) close(fd);
    CHECK(stop(pid, 0) == 0);  // each flush answered as it must
}

static void server_unmount(void) {
    static const char* const args[] = {"unmount", "3", "mem", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    struct user_stat st;
    for (int i = 0; i < 5; i++) (void)__stat50(MNT "/nothing", &st);
    for (int i = 0; i < 300 && mounted(); i++) msleep(10);
    CHECK(!mounted());
    CHECK(stop(pid, 0) == 0);  // answered 0, then the channel ended
}

static void dies(void) {
    static const char* const args[] = {"die", "6", "mem", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    int failed = 0, err = 0;
    for (int i = 0; i < 20 && !failed; i++) {
        char name[32];
        snprintf(name, sizeof name, MNT "/f%d", i);
        if (make_file(name, 0644) != 0) failed = 1, err = errno;
    }
    CHECK(failed && err == ENXIO);
    for (int i = 0; i < 300 && mounted(); i++) msleep(10);
    CHECK(!mounted());
    (void)stop(pid, 0);
}

static void ten_waiters(void) {
    static const char* const args[] = {"silent", "mem", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    int kids[10];
    for (int k = 0; k < 10; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            struct user_stat st;
            raw_exit(__stat50(MNT "/x", &st) == 0 ? 0 : errno);
        }
    }
    msleep(500);
    CHECK(kill(pid, SIGKILL) == 0);
    // every waiter must come back, with ENXIO; one that does not is reported
    // (and killed) rather than waited for
    int left = 10, enxio = 0;
    for (int i = 0; i < 1000 && left > 0; i++) {
        for (int k = 0; k < 10; k++) {
            int st = -1;
            if (kids[k] > 0 && __wait450(kids[k], &st, 1, 0) == kids[k]) {
                kids[k] = 0;
                left--;
                enxio += (st >> 8) == ENXIO;
            }
        }
        msleep(10);
    }
    printf("puffscase: ten waiters: %d came back, %d with ENXIO\n", 10 - left, enxio);
    CHECK(left == 0 && enxio == 10);
    for (int k = 0; k < 10; k++)
        if (kids[k] > 0) (void)kill(kids[k], SIGKILL);
    for (int i = 0; i < 300 && mounted(); i++) msleep(10);
    CHECK(!mounted());
    (void)stop(pid, 0);
}

// A workload on a hostile server: every call must come back.
static void hostile(void) {
    static const char* const args[] = {"hostile", "94", "mem", NULL};
    const int pid = start(args);
    if (pid < 0) return;
    static char buf[3000];
    struct user_stat st;
    for (int i = 0; i < 60 && mounted(); i++) {
        char name[32];
        snprintf(name, sizeof name, MNT "/h%d", i % 7);
        const int fd = open(name, O_CREAT | O_RDWR, 0644);
        if (fd >= 0) {
            (void)write(fd, buf, sizeof buf);
            (void)pread(fd, buf, sizeof buf, 0, 0);
            (void)__fstat50(fd, &st);
            close(fd);
        }
        const int d = open(MNT, O_RDONLY);
        if (d >= 0) {
            (void)__getdents30(d, buf, sizeof buf);
            close(d);
        }
        (void)rename(name, MNT "/renamed");
        (void)unlink(MNT "/renamed");
        (void)mkdir(name, 0755);
        (void)rmdir(name);
    }
    printf("puffscase: hostile workload done\n");
    if (mounted()) (void)unmount(MNT, MNT_FORCE);
    (void)kill(pid, SIGKILL);
    (void)stop(pid, 1);
}

int main(void) {
    static const struct {
        const char* name;
        void (*run)(void);
    } cases[] = {{"gate", gate},   {"undo", undo},           {"partial_write", partial_write}, {"flush", flush},
                 {"unmount", server_unmount}, {"dies", dies}, {"ten_waiters", ten_waiters}, {"hostile", hostile}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const int before = failures;
        cases[i].run();
        printf("puffscase %s %s\n", cases[i].name, failures == before ? "ok" : "FAIL");
    }
    return failures != 0;
}
