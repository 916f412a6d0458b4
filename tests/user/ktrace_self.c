// A program that traces itself into a file, for the kernel test
// (kern/tests/kern_ktrace_user_board_test.cpp) to print and the host to
// decode (tools/tests/ktrace_board_check.py).
//   ktrace_self VERSION TRACEFILE short|full
// Tracing starts with header version VERSION.  Both modes then make a
// failing three-argument call (read of descriptor 99, 7 bytes) and leave
// a "facts" user record (struct facts) naming what the host should find.
// full also: the refusals of ktrace, fktrace and utrace; a file written
// and read back; a symbolic link, a directory read and an extended
// attribute set and listed; a caught SIGUSR1 and a caught SIGSEGV of a
// load from page 0; a nanosleep; a child that inherits the
// tracing and execs /ktr/hello with arguments and an environment, and one
// that execs the set-user-id /ktr/hello-suid, which ends its tracing.

#include "sorvik_user.h"

int open(const char* path, int flags, ...);
int close(int fd);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int execve(const char* path, char* const* argv, char* const* envp);
int ktrace(const char* path, int ops, int facs, int pid);
int fktrace(int fd, int ops, int facs, int pid);
int utrace(const char* label, void* addr, size_t len);
int __nanosleep50(const struct timespec* req, struct timespec* rem);
int symlink(const char* target, const char* path);
int __getdents30(int fd, char* buf, size_t count);
int extattr_set_file(const char* path, int ns, const char* name, const void* data, size_t n);
int extattr_list_file(const char* path, int ns, void* data, size_t n);

#define O_RDONLY 0x0
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_TRUNC 0x400

#define EXTATTR_NAMESPACE_USER 1

#define KTROP_SET 0
#define KTRFAC_SYSCALL 0x2
#define KTRFAC_SYSRET 0x4
#define KTRFAC_NAMEI 0x8
#define KTRFAC_GENIO 0x10
#define KTRFAC_PSIG 0x20
#define KTRFAC_CSW 0x40
#define KTRFAC_EMUL 0x80
#define KTRFAC_USER 0x100
#define KTRFAC_EXEC_ARG 0x400
#define KTRFAC_EXEC_ENV 0x800
#define KTRFAC_EXEC_FD 0x8000
#define KTRFAC_INHERIT 0x40000000

#define FACS                                                                                                    \
    (KTRFAC_SYSCALL | KTRFAC_SYSRET | KTRFAC_NAMEI | KTRFAC_GENIO | KTRFAC_PSIG | KTRFAC_CSW | KTRFAC_EMUL |   \
     KTRFAC_USER | KTRFAC_EXEC_ARG | KTRFAC_EXEC_ENV | KTRFAC_EXEC_FD | KTRFAC_INHERIT)

// What the host looks for, as the payload of the user record "facts".
struct facts {
    uint32_t pid;
    uint32_t readbuf;   // the buffer of the failing read
    uint32_t handler;   // SIGUSR1's handler
    uint32_t segv_handler;
    uint32_t child;     // pid of the child that execs hello (0: none)
    uint32_t suid_child;
    uint32_t data_fd;   // the descriptor the written file had
    uint32_t exec_fds;  // the child's open descriptors at exec (0 .. exec_fds-1)
    uint32_t dir_fd;    // getdents of /ktr: the descriptor and the bytes it gave
    uint32_t dir_len;
    int32_t list_len;   // extattr_list_file's result (-1: refused, no record)
};

static const char data_path[] = "/ktr/data";
static const char greeting[] = "hello, trace";
static char readbuf[64];
static volatile int caught;

static void on_usr1(int sig) {
    if (sig == SIGUSR1) caught++;
}

// A load from page 0, which nothing maps: SIGSEGV from the trap.  The
// handler steps over the load.
static volatile int segv_caught;
static void on_segv(int sig, siginfo_t* si, void* ctx) {
    (void)si;
    if (sig == SIGSEGV) segv_caught++;
    ((ucontext_t*)ctx)->uc_mcontext.__gregs[_REG_PC] += 4;
}
static void load_page_zero(void) { __asm volatile("mov r0, #0\n\tldr r0, [r0]" ::: "r0", "memory"); }

// The child: descriptors 0-2 open (exec keeps a set-id image from
// opening them itself), then the program.
static void exec_child(const char* path) {
    int fd;
    while ((fd = open(data_path, O_RDONLY)) >= 0 && fd < 2) {
    }
    static char* const argv[] = {"hello", "one", "two words", NULL};
    static char* const envp[] = {"GREETING=hi", NULL};
    execve(path, argv, envp);
    printf("ktrace_self: execve %s: error %d\n", path, errno);
    exit(127);
}

static int run_child(const char* path) {
    const int pid = fork();
    if (pid == 0) exec_child(path);
    int status = -1;
    CHECK(pid > 0);
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    CHECK(status == 0);
    return pid;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int version = argv[1][0] - '0';
    const char* const file = argv[2];
    const int full = argv[3][0] == 'f';
    struct facts f = {0};
    f.pid = (uint32_t)getpid();
    f.readbuf = (uint32_t)(uintptr_t)readbuf;
    f.handler = (uint32_t)(uintptr_t)on_usr1;
    f.segv_handler = (uint32_t)(uintptr_t)on_segv;

    if (full) {
        // Refused before anything is traced.
        errno = 0;
        CHECK(ktrace(file, KTROP_SET | version << 24, 0, (int)f.pid) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(ktrace(file, KTROP_SET | version << 24, FACS, -30000) == -1);
        CHECK(errno == ESRCH);
        const int ro = open(file, O_RDONLY);
        CHECK(ro >= 0);
        errno = 0;
        CHECK(fktrace(ro, KTROP_SET | version << 24, FACS, (int)f.pid) == -1);
        CHECK(errno == EBADF);
        CHECK(close(ro) == 0);
    }

    CHECK(ktrace(file, KTROP_SET | version << 24, FACS, (int)f.pid) == 0);

    errno = 0;
    CHECK(read(99, readbuf, 7) == -1);
    CHECK(errno == EBADF);

    if (full) {
        const int fd = open(data_path, O_CREAT | O_TRUNC | O_RDWR, 0644);
        CHECK(fd >= 0);
        f.data_fd = (uint32_t)fd;
        CHECK(write(fd, greeting, sizeof greeting - 1) == (int)sizeof greeting - 1);
        CHECK(close(fd) == 0);
        const int rfd = open(data_path, O_RDONLY);
        CHECK(rfd == fd);
        CHECK(read(rfd, readbuf, sizeof readbuf) == (int)sizeof greeting - 1);
        CHECK(close(rfd) == 0);

        static char big[2049];
        errno = 0;
        CHECK(utrace("big", big, sizeof big) == -1);
        CHECK(errno == ENOSPC);
        CHECK(utrace("abcdefghijklmnopqrstuvwxy", big, 1) == 0);

        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1;
        CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
        CHECK(kill((int)f.pid, SIGUSR1) == 0);
        CHECK(caught == 1);
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_segv;
        sa.sa_flags = SA_SIGINFO;
        CHECK(sigaction(SIGSEGV, &sa, NULL) == 0);
        load_page_zero();
        CHECK(segv_caught == 1);

        CHECK(symlink(data_path, "/ktr/link") == 0);
        const int dfd = open("/ktr", O_RDONLY);
        CHECK(dfd >= 0);
        static char dents[1024];
        const int n = __getdents30(dfd, dents, sizeof dents);
        CHECK(n > 0);
        f.dir_fd = (uint32_t)dfd;
        f.dir_len = (uint32_t)n;
        CHECK(close(dfd) == 0);
        // Traced whatever the file system makes of them.
        (void)extattr_set_file(data_path, EXTATTR_NAMESPACE_USER, "colour", "blue", 4);
        f.list_len = extattr_list_file(data_path, EXTATTR_NAMESPACE_USER, dents, sizeof dents);

        const struct timespec ts = {0, 20 * 1000 * 1000, 0};
        CHECK(__nanosleep50(&ts, NULL) == 0);

        f.exec_fds = 3;
        f.child = (uint32_t)run_child("/ktr/hello");
        f.suid_child = (uint32_t)run_child("/ktr/hello-suid");
    }
    CHECK(utrace("facts", &f, sizeof f) == 0);
    return failures;
}
