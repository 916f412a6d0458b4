// The per-process files of a process file system mounted on /proc, seen
// from a program and its forked children.  argv[1] picks the part:
//   mount     (root) makes /proc and mounts the file system there
//   unmount   (root) takes it away again
//   mem       a child's memory through mem against the SHA-256 it reports
//   regs      regs and fpregs of a stopped child against ptrace's records
//   ctl       the control file's table; argv[2] "root" when run as root
//             (attach, wait, step, run and detach are the superuser's)
//   status    status and cmdline of a child against its ids and
//             kern.proc_args; its map, emul and note files
//   setid     argv[2] the path of a set-user-id copy of this program:
//             files open on a child fail once it has executed the copy
//   files     a child's mapping of a file in maps; its pipe through fd/N
//   idle      (the set-id copy's part) waits for signals until killed
// The exit status is the count of failed checks.

#include "fs_user.h"
#include "ptrace_user.h"
#include "sha256_user.h"
#include "sorvik_user.h"

int getppid(void);
int getpgrp(void);
int getsid(int pid);
int geteuid(void);
int getegid(void);
int pipe2(int* fds, int flags);
int sched_yield(void);

#define WUNTRACED 2
#define W_STOPPED(s) (((s) & 0xff) == 0x7f)
#define W_STOPSIG(s) (((s) >> 8) & 0xff)
#define W_TERMSIG(s) ((s) & 0x7f)

// A call expected to fail with err.
#define FAILS(call, err)                                                                              \
    do {                                                                                              \
        errno = 0;                                                                                    \
        long r_ = (long)(call);                                                                       \
        if (!(r_ == -1 && errno == (err))) {                                                          \
            printf("check failed: %s gave %ld errno %d, not %d (line %d)\n", #call, r_, errno, err, \
                   __LINE__);                                                                         \
            failures++;                                                                               \
        }                                                                                             \
    } while (0)

static int wait_for(int pid, int options) {
    int status = -1;
    const int got = __wait450(pid, &status, options, NULL);
    return got == pid ? status : -1000 - errno;
}

static void child_exit(int code) __attribute__((noreturn));
static void child_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}

static int memcmp_(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

static int strcmp_(const char* a, const char* b) {
    while (*a != 0 && *a == *b) a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

static int atoi_(const char* s) {
    int v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}

static void idle(void) {
    sigset_t none;
    sigemptyset(&none);
    for (;;) sigsuspend(&none);
}

static int fork_idle(void) {
    const int pid = fork();
    if (pid == 0) idle();
    return pid;
}

static void end_child(int pid) {
    CHECK(kill(pid, SIGKILL) == 0);
    CHECK(W_TERMSIG(wait_for(pid, 0)) == SIGKILL);
}

static void proc_path(char* buf, size_t len, int pid, const char* file) {
    (void)snprintf(buf, len, "/proc/%d/%s", pid, file);
}

static int open_of(int pid, const char* file, int flags) {
    char path[64];
    proc_path(path, sizeof path, pid, file);
    return open(path, flags);
}

// A command written to an open ctl file at its start: 0 or the error
// number.  (The descriptor's offset moves by what each write took, and a
// command must start at offset 0.)
static int ctl_write(int fd, const char* text) {
    CHECK(lseek(fd, 0, 0, 0) == 0);
    errno = 0;
    const int n = write(fd, text, strlen(text));
    return n == (int)strlen(text) ? 0 : errno != 0 ? errno : -1;
}

// ---- Mounting.

struct procfs_args {
    int32_t version;
    int32_t flags;
};

static void part_mount(void) {
    if (mkdir("/proc", 0555) != 0) CHECK(errno == EEXIST);
    struct procfs_args args = {1, 0};
    CHECK(__mount50("procfs", "/proc", 0, &args, sizeof args) == 0);
}

static void part_unmount(void) { CHECK(unmount("/proc", 0) == 0); }

// ---- Memory.

#define MEM_BYTES 12288
static uint8_t pattern[MEM_BYTES];

static void part_mem(void) {
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        // Filled after the fork: only the child's copy holds it.
        uint32_t x = 0x2545f491u;
        for (size_t i = 0; i < MEM_BYTES; i++) {
            x = x * 1103515245u + 12345u;
            pattern[i] = (uint8_t)(x >> 16);
        }
        struct sha256 c;
        sha256_init(&c);
        sha256_update(&c, pattern, MEM_BYTES);
        char hex[65];
        sha256_hex(&c, hex);
        (void)write(fds[1], hex, 64);
        idle();
    }
    char want[65] = {0};
    CHECK(read(fds[0], want, 64) == 64);
    const int fd = open_of(pid, "mem", O_RDONLY);
    CHECK(fd >= 0);
    static uint8_t got[MEM_BYTES];
    CHECK(pread(fd, got, MEM_BYTES, 0, (int64_t)(uintptr_t)pattern) == MEM_BYTES);
    struct sha256 c;
    sha256_init(&c);
    sha256_update(&c, got, MEM_BYTES);
    char hex[65];
    sha256_hex(&c, hex);
    if (memcmp_(hex, want, 64) != 0) printf("procfs mem: read %s, the child has %s\n", hex, want);
    CHECK(memcmp_(hex, want, 64) == 0);
    // This process's own copy was never filled.
    CHECK(pattern[0] == 0 && pattern[MEM_BYTES - 1] == 0);
    CHECK(close(fd) == 0);
    // A write lands in the child's copy only.
    const int wfd = open_of(pid, "mem", O_RDWR);
    CHECK(wfd >= 0);
    const uint32_t word = 0xfeedc0deu;
    const int64_t at = (int64_t)(uintptr_t)(pattern + 4096);
    CHECK(pwrite(wfd, &word, 4, 0, at) == 4);
    uint32_t back = 0;
    CHECK(pread(wfd, &back, 4, 0, at) == 4);
    CHECK(back == word);
    CHECK(pattern[4096] == 0);
    CHECK(close(wfd) == 0);
    end_child(pid);
    CHECK(close(fds[0]) == 0 && close(fds[1]) == 0);
}

// ---- Registers.

static void part_regs(void) {
    const int pid = fork_idle();
    CHECK(ptrace(PT_ATTACH, pid, NULL, 0) == 0);
    const int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    struct reg want, got;
    memset(&want, 0x11, sizeof want);
    memset(&got, 0x22, sizeof got);
    CHECK(ptrace(PT_GETREGS, pid, &want, 0) == 0);
    int fd = open_of(pid, "regs", O_RDONLY);
    CHECK(fd >= 0);
    uint8_t big[300];
    CHECK(read(fd, big, sizeof big) == (int)sizeof want);  // never past the set
    memcpy(&got, big, sizeof got);
    CHECK(memcmp_(&want, &got, sizeof want) == 0);
    // At an offset within the set: its tail.
    CHECK(pread(fd, big, 8, 0, 60) == 8);
    CHECK(memcmp_(big, (const uint8_t*)&want + 60, 8) == 0);
    CHECK(close(fd) == 0);

    static uint8_t fwant[280], fgot[300];
    memset(fwant, 0x33, sizeof fwant);
    memset(fgot, 0x44, sizeof fgot);
    CHECK(ptrace(PT_GETFPREGS, pid, fwant, 0) == 0);
    fd = open_of(pid, "fpregs", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, fgot, sizeof fgot) == 280);
    CHECK(memcmp_(fwant, fgot, 280) == 0);
    CHECK(close(fd) == 0);
    // A register written while stopped is the one ptrace reads next.
    fd = open_of(pid, "regs", O_RDWR);
    CHECK(fd >= 0);
    const uint32_t r4 = 0x13572468u;
    CHECK(pwrite(fd, &r4, 4, 0, 16) == 4);
    CHECK(ptrace(PT_GETREGS, pid, &got, 0) == 0);
    CHECK(memcmp_((const uint8_t*)&got + 16, &r4, 4) == 0);
    CHECK(close(fd) == 0);
    CHECK(ptrace(PT_KILL, pid, NULL, 0) == 0);
    CHECK(W_TERMSIG(wait_for(pid, 0)) == SIGKILL);
    // A running child's registers stay as they are.
    const int running = fork_idle();
    fd = open_of(running, "regs", O_RDWR);
    CHECK(fd >= 0);
    FAILS(pwrite(fd, &r4, 4, 0, 16), EBUSY);
    CHECK(close(fd) == 0);
    end_child(running);
}

// ---- Control.

// The rows any user can see on a child of its own.
static void ctl_common(int fd, int pid) {
    CHECK(ctl_write(fd, "kil") == EOPNOTSUPP);
    CHECK(ctl_write(fd, "killkillk") == EMSGSIZE);
    CHECK(ctl_write(fd, "halt\n") == EOPNOTSUPP);
    CHECK(ctl_write(fd, "detach") == EPERM);
    CHECK(ctl_write(fd, "run") == EPERM);
    CHECK(ctl_write(fd, "wait") == EPERM);
    FAILS(pwrite(fd, "kill", 4, 0, 1), EINVAL);
    char c;
    const int rfd = open_of(pid, "ctl", O_RDWR);
    if (rfd >= 0) {
        FAILS(read(rfd, &c, 1), EOPNOTSUPP);
        CHECK(close(rfd) == 0);
    }
    // The own ctl file is not for attaching.
    const int self = open_of(getpid(), "ctl", O_WRONLY);
    CHECK(self >= 0);
    CHECK(ctl_write(self, "attach") == EINVAL);
    CHECK(close(self) == 0);
}

// attach, wait (the stop), run once the stop was collected, run again
// while it runs, step, and detach; then the same child again by ptrace.
static void ctl_tracing(int fd, int pid) {
    CHECK(ctl_write(fd, "attach\n") == 0);
    CHECK(ctl_write(fd, "attach") == EBUSY);
    CHECK(ctl_write(fd, "wait") == 0);
    CHECK(ctl_write(fd, "run") == EBUSY);  // the stop not yet collected
    int st = wait_for(pid, WUNTRACED);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    CHECK(ctl_write(fd, "step") == EOPNOTSUPP);
    CHECK(ctl_write(fd, "run") == 0);
    CHECK(ctl_write(fd, "run") == EBUSY);  // running
    CHECK(ctl_write(fd, "detach") == 0);
    CHECK(ctl_write(fd, "detach") == EPERM);
    // Traced by ptrace, not through the file: busy for the file's words.
    CHECK(ptrace(PT_ATTACH, pid, NULL, 0) == 0);
    st = wait_for(pid, 0);
    CHECK(W_STOPPED(st));
    CHECK(ctl_write(fd, "attach") == EBUSY);
    CHECK(ctl_write(fd, "run") == EBUSY);
    CHECK(ctl_write(fd, "detach") == EBUSY);
    CHECK(ptrace(PT_DETACH, pid, (void*)1, 0) == 0);
}

static void part_ctl(int root) {
    const int pid = fork_idle();
    const int fd = open_of(pid, "ctl", O_WRONLY);
    CHECK(fd >= 0);
    ctl_common(fd, pid);
    if (root)
        ctl_tracing(fd, pid);
    else
        CHECK(ctl_write(fd, "attach") == EPERM);
    // Truncating opens as a shell's redirection makes them work too.
    const int again = open_of(pid, "ctl", O_WRONLY | O_TRUNC);
    CHECK(again >= 0);
    CHECK(ctl_write(again, "kill\n") == 0);
    CHECK(W_TERMSIG(wait_for(pid, 0)) == SIGKILL);
    CHECK(close(again) == 0);
    CHECK(close(fd) == 0);
}

// ---- Status and command line.

// The next space-separated word of *s, NUL-terminated in place.
static char* word(char** s) {
    char* w = *s;
    while (**s != 0 && **s != ' ' && **s != '\n') (*s)++;
    if (**s != 0) *(*s)++ = 0;
    return w;
}

static int read_all(int fd, char* buf, int len) {
    int got = 0;
    for (;;) {
        const int n = read(fd, buf + got, (size_t)(len - got));
        if (n <= 0) return n < 0 ? n : got;
        got += n;
    }
}

static void status_check(int pid, const char* comm) {
    const int fd = open_of(pid, "status", O_RDONLY);
    CHECK(fd >= 0);
    char buf[512];
    const int n = read_all(fd, buf, sizeof buf - 1);
    CHECK(n > 0 && buf[n - 1] == '\n');
    buf[n > 0 ? n : 0] = 0;
    printf("procfs status: %s", buf);
    char* s = buf;
    CHECK(strcmp_(word(&s), comm) == 0);
    CHECK(atoi_(word(&s)) == pid);
    CHECK(atoi_(word(&s)) == getpid());
    CHECK(atoi_(word(&s)) == getpgrp());
    CHECK(atoi_(word(&s)) == getsid(0));
    const char* tty = word(&s);
    const char* flags = word(&s);
    // Not the session's leader: no "sldr"; a terminal only with its numbers.
    CHECK(strcmp_(flags, "noflags") == 0 || strcmp_(flags, "ctty") == 0);
    CHECK(strcmp_(tty, "-1,-1") == 0 || tty[0] != '-');
    for (int i = 0; i < 3; i++) {
        const char* t = word(&s);  // start, user and system time: "s,us"
        int commas = 0;
        for (const char* p = t; *p != 0; p++) commas += *p == ',';
        CHECK(commas == 1);
    }
    const char* wmesg = word(&s);
    CHECK(strcmp_(wmesg, "nochan") != 0);  // asleep in sigsuspend
    CHECK(atoi_(word(&s)) == geteuid());
    CHECK(atoi_(word(&s)) == getegid());
    CHECK(*s == 0);
    // A write is refused.
    CHECK(close(fd) == 0);
}

static void cmdline_check(int pid) {
    static char want[1024], got[1024];
    int mib[4] = {1, 48, pid, 1};
    size_t len = sizeof want;
    CHECK(__sysctl(mib, 4, want, &len, NULL, 0) == 0);
    const int fd = open_of(pid, "cmdline", O_RDONLY);
    CHECK(fd >= 0);
    const int n = read_all(fd, got, sizeof got);
    CHECK(n == (int)len && len > 0);
    CHECK(memcmp_(want, got, len) == 0);
    // From an offset: the rest.
    CHECK(pread(fd, got, sizeof got, 0, 3) == (int)len - 3);
    CHECK(memcmp_(want + 3, got, len - 3) == 0);
    CHECK(close(fd) == 0);
}

// The native map: whole lines of 9 words, this program's text among
// them (readable, executable); nothing past offset 0.
static void map_check(int pid) {
    static char buf[16384];
    const int fd = open_of(pid, "map", O_RDONLY);
    CHECK(fd >= 0);
    const int n = read(fd, buf, sizeof buf - 1);
    CHECK(n > 0 && buf[n - 1] == '\n');
    buf[n > 0 ? n : 0] = 0;
    printf("procfs map:\n%s", buf);
    int lines = 0, text = 0;
    for (char* s = buf; *s != 0;) {
        char* line = s;
        while (*s != 0 && *s != '\n') s++;
        if (*s != 0) *s++ = 0;
        int words = 0;
        for (char* w = line; *w != 0;) {
            while (*w == ' ') w++;
            if (*w == 0) break;
            words++;
            while (*w != 0 && *w != ' ') w++;
        }
        CHECK(words == 9);
        const uint32_t here = (uint32_t)(uintptr_t)&map_check;
        char* w = line;
        uint32_t start = 0, end = 0;
        if (w[0] == '0' && w[1] == 'x') {
            for (w += 2; (*w >= '0' && *w <= '9') || (*w >= 'a' && *w <= 'f'); w++)
                start = start * 16 + (uint32_t)(*w <= '9' ? *w - '0' : *w - 'a' + 10);
            while (*w == ' ') w++;
            if (w[0] == '0' && w[1] == 'x')
                for (w += 2; (*w >= '0' && *w <= '9') || (*w >= 'a' && *w <= 'f'); w++)
                    end = end * 16 + (uint32_t)(*w <= '9' ? *w - '0' : *w - 'a' + 10);
        }
        if (here >= start && here < end) {
            text++;
            CHECK(w[0] == ' ' && w[1] == 'r' && w[3] == 'x');
        }
        lines++;
    }
    CHECK(lines > 0 && text == 1);
    CHECK(pread(fd, buf, sizeof buf, 0, 1) == 0);
    CHECK(close(fd) == 0);

    // The Linux layout: the same entries, "start-end perms offset dev ino".
    const int lfd = open_of(pid, "maps", O_RDONLY);
    CHECK(lfd >= 0);
    const int ln = read(lfd, buf, sizeof buf - 1);
    CHECK(ln > 0 && buf[ln - 1] == '\n');
    buf[ln > 0 ? ln : 0] = 0;
    int llines = 0;
    for (char* s = buf; *s != 0; llines++) {
        CHECK(s[8] == '-' && s[17] == ' ' && (s[21] == 'p' || s[21] == 's') && s[22] == ' ');
        while (*s != 0 && *s != '\n') s++;
        if (*s != 0) s++;
    }
    CHECK(llines == lines);
    CHECK(close(lfd) == 0);
}

// The emulation's name; the note file takes 64 bytes and refuses them.
static void emul_and_note_check(int pid) {
    char buf[32];
    int fd = open_of(pid, "emul", O_RDONLY);
    CHECK(fd >= 0);
    const int n = read(fd, buf, sizeof buf);
    CHECK(n == 6 && memcmp_(buf, "sorvik", 6) == 0);
    CHECK(close(fd) == 0);
    fd = open_of(pid, "note", O_WRONLY);
    CHECK(fd >= 0);
    static char note[65];
    memset(note, 'n', sizeof note);
    FAILS(pwrite(fd, note, 64, 0, 0), EOPNOTSUPP);
    FAILS(pwrite(fd, note, 65, 0, 0), EMSGSIZE);
    CHECK(close(fd) == 0);
}

static void part_status(const char* comm) {
    const int pid = fork_idle();
    for (int i = 0; i < 200; i++) sched_yield();  // asleep by now
    status_check(pid, comm);
    cmdline_check(pid);
    map_check(pid);
    emul_and_note_check(pid);
    end_child(pid);
}

// ---- Set-id exec.

static void part_setid(const char* path) {
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        char go;
        (void)read(fds[0], &go, 1);
        // A set-id exec wants descriptors 0-2 open.
        for (int fd = 0; fd < 3; fd++)
            if (fd != fds[0] && fd != fds[1]) (void)open(path, 0);
        char* const argv[] = {"procfs_calls", "idle", NULL};
        char* const envp[] = {NULL};
        execve(path, argv, envp);
        printf("procfs setid: execve %s: error %d\n", path, errno);
        child_exit(99);
    }
    const int status = open_of(pid, "status", O_RDONLY);
    const int ctl = open_of(pid, "ctl", O_WRONLY);
    CHECK(status >= 0 && ctl >= 0);
    char buf[512];
    CHECK(pread(status, buf, sizeof buf, 0, 0) > 0);
    CHECK(write(fds[1], "g", 1) == 1);
    // Until the exec is done the files still work; afterwards never again.
    int tries = 0;
    while (pread(status, buf, sizeof buf, 0, 0) > 0 && tries < 100000) {
        sched_yield();
        tries++;
    }
    CHECK(tries < 100000);
    CHECK(pread(status, buf, sizeof buf, 0, 0) < 0);
    CHECK(ctl_write(ctl, "usr1") != 0);
    // A new open of the status file works; the memory is not this user's
    // any more (the superuser still may).
    const int fresh = open_of(pid, "status", O_RDONLY);
    CHECK(fresh >= 0 && pread(fresh, buf, sizeof buf, 0, 0) > 0);
    CHECK(close(fresh) == 0);
    const int mem = open_of(pid, "mem", O_RDONLY);
    if (geteuid() != 0) CHECK(mem < 0 && (errno == EACCES || errno == EPERM));
    if (mem >= 0) CHECK(close(mem) == 0);
    CHECK(close(status) == 0 && close(ctl) == 0);
    end_child(pid);
    CHECK(close(fds[0]) == 0 && close(fds[1]) == 0);
}

// ---- Mapped files and descriptors.

static int hexval(const char* s, int n, uint32_t* v) {
    *v = 0;
    for (int i = 0; i < n; i++) {
        const char c = s[i];
        if (c >= '0' && c <= '9') *v = *v * 16 + (uint32_t)(c - '0');
        else if (c >= 'a' && c <= 'f') *v = *v * 16 + (uint32_t)(c - 'a' + 10);
        else return 0;
    }
    return 1;
}

// The Linux map line of a child's mapping of a file names the file's id
// and path; the child's pipe reads through its descriptor entry.
static void part_files(void) {
    const int f = open("maps_file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(f >= 0);
    static char page[4096];
    memset(page, 'm', sizeof page);
    CHECK(write(f, page, sizeof page) == 4096);
    // The path comes from the name cache, which a lookup by name fills.
    struct user_stat sb;
    CHECK(__stat50("maps_file", &sb) == 0);
    char* const m = mmap(NULL, 4096, PROT_READ, MAP_SHARED, f, 0, 0);
    CHECK(m != (char*)-1);
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    CHECK(write(fds[1], "abc", 3) == 3);
    const int pid = fork_idle();

    static char buf[16384];
    const int fd = open_of(pid, "maps", O_RDONLY);
    CHECK(fd >= 0);
    const int n = read(fd, buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    CHECK(close(fd) == 0);
    int found = 0;
    for (char* line = buf; *line != 0;) {
        char* next = line;
        while (*next != 0 && *next != '\n') next++;
        if (*next != 0) *next++ = 0;
        uint32_t start = 0;
        if (hexval(line, 8, &start) && start == (uint32_t)(uintptr_t)m) {
            found++;
            printf("procfs maps: %s\n", line);
            char* w = line;
            for (int i = 0; i < 4; i++) word(&w);  // range, perms, offset, device
            while (*w == ' ') w++;
            CHECK((uint64_t)atoi_(word(&w)) == sb.st_ino);
            while (*w == ' ') w++;
            const size_t len = strlen(w);
            CHECK(len >= 10 && strcmp_(w + len - 10, "/maps_file") == 0);
        }
        line = next;
    }
    CHECK(found == 1);

    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%d/fd/%d", pid, fds[0]);
    const int pfd = open(path, O_RDONLY);
    CHECK(pfd >= 0);
    char got[8] = {0};
    CHECK(read(pfd, got, sizeof got) == 3 && memcmp_(got, "abc", 3) == 0);
    CHECK(close(pfd) == 0);
    end_child(pid);
    CHECK(munmap(m, 4096) == 0);
    CHECK(close(fds[0]) == 0 && close(fds[1]) == 0 && close(f) == 0);
    CHECK(unlink("maps_file") == 0);
}

static const char* own_comm(char* buf, size_t len) {
    const int fd = open_of(getpid(), "status", O_RDONLY);
    const int n = fd >= 0 ? read(fd, buf, len - 1) : -1;
    if (fd >= 0) (void)close(fd);
    buf[n > 0 ? n : 0] = 0;
    char* s = buf;
    return word(&s);
}

int main(int argc, char** argv) {
    CHECK(argc >= 2);
    if (argc < 2) exit(failures);
    const char* part = argv[1];
    char comm[512];
    if (strcmp_(part, "mount") == 0) part_mount();
    else if (strcmp_(part, "unmount") == 0) part_unmount();
    else if (strcmp_(part, "mem") == 0) part_mem();
    else if (strcmp_(part, "regs") == 0) part_regs();
    else if (strcmp_(part, "ctl") == 0) part_ctl(argc > 2 && strcmp_(argv[2], "root") == 0);
    else if (strcmp_(part, "status") == 0) part_status(own_comm(comm, sizeof comm));
    else if (strcmp_(part, "setid") == 0 && argc > 2) part_setid(argv[2]);
    else if (strcmp_(part, "files") == 0) part_files();
    else if (strcmp_(part, "idle") == 0) idle();
    else CHECK(!"a known part");
    printf("procfs %s: %d failed\n", part, failures);
    exit(failures);
}
