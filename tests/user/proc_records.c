// The process, thread and open-file records an ordinary user reads: as
// init it starts an idle child and a reader, both dropped to uid and gid
// 1000, and the reader reads whole records of every such node, init's
// among them.  No word of them may be
// a kernel address, and reads of the idle child's records must agree byte
// for byte (a field the kernel does not write holds whatever its stack or
// heap held, which differs from read to read).  Then it halts.

#include "fs_user.h"

int setgid(int gid);
int setgroups(int n, const uint32_t* groups);
int getuid_with_euid(void);
int geteuid(void);
int __nanosleep50(const struct timespec* t, struct timespec* rest);

static int mcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 1;
    return 0;
}

enum {
    CTL_KERN = 1,
    KERN_PROC = 14,
    KERN_FILE = 15,
    KERN_PROC2 = 47,
    KERN_PROC_ARGS = 48,
    KERN_LWP = 64,
    KERN_FILE2 = 77,
    KERN_PROC_ALL = 0,
    KERN_PROC_PID = 1,
    KERN_PROC_ARGV = 1,
    KERN_PROC_NARGV = 2,
    KERN_PROC_ENV = 3,
    KERN_PROC_NENV = 4,
    KERN_FILE_BYPID = 2,
};

#define KINFO_PROC 856
#define KINFO_PROC2 680
#define KINFO_LWP 128
#define KINFO_FILE 64
#define KINFO_FILE2 120
#define BUF 32768

static int checks, failed;
static unsigned char bufs[4][BUF];

static void fail(const char* what) {
    printf("procrec: FAIL %s\n", what);
    failed++;
}

// A word the kernel's own mappings hold (the kernel from 0xf0000000; the
// top page's -1 and the like are values, not addresses).
static int kernel_address(uint32_t w) { return w >= 0xf0000000u && w < 0xffff0000u; }

static int read_node(const int* mib, unsigned n, unsigned char* buf, size_t* len) {
    *len = BUF;
    return __sysctl(mib, n, buf, len, NULL, 0);
}

// The words of a process record (kern.proc) that hold a fraction of a
// second, the run time's: any value, an address's too.
#define KINFO_PROC_RTIME_FRAC 232

static int value_word(const int* mib, size_t i) {
    const size_t at = i % KINFO_PROC;
    return mib[1] == KERN_PROC && at >= KINFO_PROC_RTIME_FRAC && at < KINFO_PROC_RTIME_FRAC + 8;
}

// Reads the node once and looks for kernel addresses in what came back.
static size_t scan(const char* what, const int* mib, unsigned n) {
    size_t len;
    checks++;
    if (read_node(mib, n, bufs[0], &len) != 0 || len == 0) {
        printf("procrec: FAIL %s: read error %d, %u bytes\n", what, errno, (unsigned)len);
        failed++;
        return 0;
    }
    for (size_t i = 0; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, bufs[0] + i, 4);
        if (kernel_address(w) && !value_word(mib, i)) {
            printf("procrec: FAIL %s: offset %u holds 0x%08x\n", what, (unsigned)i, (unsigned)w);
            failed++;
            return len;
        }
    }
    return len;
}

// Reads the node four times in a row: some two reads after each other
// must agree entirely.  (Clock-driven counters of the idle child, such as
// its seconds asleep, move at most once a second: within one pair.)
static void stable(const char* what, const int* mib, unsigned n) {
    if (scan(what, mib, n) == 0) return;
    size_t len[4];
    int ok = 1;
    for (int i = 0; i < 4 && ok; i++) ok = read_node(mib, n, bufs[i], &len[i]) == 0;
    checks++;
    if (!ok) {
        fail(what);
        return;
    }
    for (int i = 0; i < 3; i++)
        if (len[i] == len[i + 1] && mcmp(bufs[i], bufs[i + 1], len[i]) == 0) return;
    for (size_t b = 0; b < len[0] && b < len[1]; b++)
        if (bufs[0][b] != bufs[1][b]) {
            printf("procrec: FAIL %s: byte %u differs between reads (0x%02x, 0x%02x)\n", what, (unsigned)b,
                   bufs[0][b], bufs[1][b]);
            break;
        }
    failed++;
}

static void reader(int idle) {
    const uint32_t groups[2] = {1000, 5};
    if (setgroups(2, groups) != 0 || setgid(1000) != 0 || setuid(1000) != 0) {
        printf("procrec: FAIL dropping to uid 1000: error %d\n", errno);
        exit(100);
    }
    if (getuid_with_euid() != 1000 || geteuid() != 1000) exit(101);

    const int proc_init[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, 1};
    const int proc_idle[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, idle};
    const int proc_all[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    const int proc2_init[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, 1, KINFO_PROC2, 1};
    const int proc2_idle[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, idle, KINFO_PROC2, 1};
    const int proc2_all[] = {CTL_KERN, KERN_PROC2, KERN_PROC_ALL, 0, KINFO_PROC2, 40};
    const int lwp_idle[] = {CTL_KERN, KERN_LWP, idle, KINFO_LWP, 8};
    const int lwp_all[] = {CTL_KERN, KERN_LWP, -1, KINFO_LWP, 100};
    const int file_all[] = {CTL_KERN, KERN_FILE};
    const int file2_idle[] = {CTL_KERN, KERN_FILE2, KERN_FILE_BYPID, idle, KINFO_FILE2, 50};
    const int file2_all[] = {CTL_KERN, KERN_FILE2, KERN_FILE_BYPID, 0, KINFO_FILE2, 200};
    const int argv_idle[] = {CTL_KERN, KERN_PROC_ARGS, idle, KERN_PROC_ARGV};
    const int env_idle[] = {CTL_KERN, KERN_PROC_ARGS, idle, KERN_PROC_ENV};
    const int nargv_idle[] = {CTL_KERN, KERN_PROC_ARGS, idle, KERN_PROC_NARGV};
    const int nenv_idle[] = {CTL_KERN, KERN_PROC_ARGS, idle, KERN_PROC_NENV};

    // Whole records, and the listings of everything the user may see.
    if (scan("kern.proc of init", proc_init, 4) != KINFO_PROC) fail("kern.proc of init: not one record");
    scan("kern.proc2 of init", proc2_init, 6);
    scan("kern.proc, every process", proc_all, 3);
    scan("kern.proc2, every process", proc2_all, 6);
    scan("kern.lwp, every thread", lwp_all, 5);
    scan("kern.file2, every file", file2_all, 6);
    // The file table needs the whole table's room.
    scan("kern.file", file_all, 2);
    // The idle child, read again and again.
    stable("kern.proc of the idle child", proc_idle, 4);
    stable("kern.proc2 of the idle child", proc2_idle, 6);
    stable("kern.lwp of the idle child", lwp_idle, 5);
    stable("kern.file2 of the idle child", file2_idle, 6);
    stable("kern.proc_args argv of the idle child", argv_idle, 4);
    stable("kern.proc_args env of the idle child", env_idle, 4);
    stable("kern.proc_args argc of the idle child", nargv_idle, 4);
    stable("kern.proc_args envc of the idle child", nenv_idle, 4);
    stable("kern.file", file_all, 2);
    printf("procrec: %d checks, %d failed\n", checks, failed);
    exit(failed != 0);
}

int main(int argc, char** argv) {
    if (argc == 2 && argv[1][0] == 'i' && argv[1][1] == '\0') {
        // The idle child: asleep until killed, with no signal blocked.
        sigset_t none;
        sigemptyset(&none);
        for (;;) sigsuspend(&none);
    }
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    const int idle = fork();
    if (idle == 0) {
        // The reader's own user (so its environment may be read too), with
        // arguments and an environment to read.
        const uint32_t groups[2] = {1000, 5};
        if (setgroups(2, groups) != 0 || setgid(1000) != 0 || setuid(1000) != 0) exit(102);
        char* args[] = {"init", "i", NULL};
        char* env[] = {"PROCREC=idle", "HOME=/", NULL};
        execve("/sbin/init", args, env);
        exit(103);
    }
    // Let the child reach its sleep.
    const struct timespec pause = {0, 200000000, 0};
    __nanosleep50(&pause, NULL);
    const int pid = fork();
    if (pid == 0) reader(idle);
    int status = -1;
    if (idle < 0 || pid < 0 || __wait450(pid, &status, 0, NULL) != pid) status = -1;
    kill(idle, 9);
    (void)__wait450(idle, NULL, 0, NULL);
    printf("procrec: reader status 0x%x\n", status);
    printf("init: halting\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
