// The user-space file servers' costs, counted from outside: each measured
// stretch begins with a system call only this program makes and ends with
// pmc_control (tools/bench-kernel.sh profiles from sys_X to sys_pmc_control
// in the kernel, which counts the server's work too, whatever its process).
//   userfs-bench puffs DIR   on the memory server's mount at DIR:
//     pmc_get_info  N fstat calls of a file (each a getattr round trip)
//     issetugid     N pipe ping-pongs of a getattr's request and reply
//     getsid        1 MiB read of a file never read (cold), sequential advice
//     getpgid       the same 1 MiB again (warm)
//     __getlogin    1 MiB read of a tmpfs file of the root (warm)
//   userfs-bench puffs DIR normal   only the cold read, under the ordinary
//     advice (getsid), for the record of what read-ahead alone asks for
//   userfs-bench coda DIR CONTAINERS   on the test cache manager's mount:
//     pmc_get_info  1 MiB read of an open Coda file
//     issetugid     1 MiB read of its container, opened on the FFS directly
// Lines: "userfs-bench WHAT ..." with what each stretch did.

#include "fs_user.h"
#include "sorvik_user.h"

int pipe2(int* fds, int flags);
int issetugid(void);
int getsid(int pid);
int getpgid(int pid);
int __getlogin(char* buf, size_t len);
int __posix_fadvise50(int fd, int pad, int64_t off, int64_t len, int advice);

#define MIB (1024 * 1024)
#define STEP 65536
#define ROUNDS 64
// A getattr request and its reply: the 48-byte header, the 84-byte
// credential and the attribute record.
#define GETATTR_BYTES 312
#define FADV_SEQUENTIAL 2

static char buf[STEP];

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static void stretch_end(void) { (void)pmc_control(0, 0, NULL); }

static int read_mib(int fd) {
    int64_t got = 0;
    if (lseek(fd, 0, 0, 0) != 0) return -1;
    while (got < MIB) {
        const int n = read(fd, buf, STEP);
        if (n <= 0) return -1;
        got += n;
    }
    return 0;
}

static int write_mib(int fd) {
    for (int i = 0; i < STEP; i++) buf[i] = (char)(i * 13 + 5);
    for (int off = 0; off < MIB; off += STEP)
        if (write(fd, buf, STEP) != STEP) return -1;
    return 0;
}

static void getattr_rounds(const char* dir) {
    char path[96];
    snprintf(path, sizeof path, "%s/bench-stat", dir);
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    struct user_stat st;
    CHECK(__fstat50(fd, &st) == 0);
    int ok = 0;
    (void)pmc_get_info(0, 0, NULL);
    for (int i = 0; i < ROUNDS; i++) ok += __fstat50(fd, &st) == 0;
    stretch_end();
    CHECK(ok == ROUNDS);
    printf("userfs-bench getattr %d fstat calls\n", ok);
    close(fd);
}

// The partner answers each request with a reply of the same size, as a
// server answers getattr in place.
static void pipe_rounds(void) {
    int req[2], rep[2];
    CHECK(pipe2(req, 0) == 0 && pipe2(rep, 0) == 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        static char m[GETATTR_BYTES];
        for (int i = 0; i < ROUNDS; i++) {
            if (read(req[0], m, sizeof m) != (int)sizeof m) break;
            if (write(rep[1], m, sizeof m) != (int)sizeof m) break;
        }
        raw_exit(0);
    }
    static char m[GETATTR_BYTES];
    int ok = 0;
    (void)issetugid();
    for (int i = 0; i < ROUNDS; i++)
        ok += write(req[1], m, sizeof m) == (int)sizeof m && read(rep[0], m, sizeof m) == (int)sizeof m;
    stretch_end();
    CHECK(ok == ROUNDS);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid && status == 0);
    printf("userfs-bench pipe %d ping-pongs of %d bytes\n", ok, GETATTR_BYTES);
    close(req[0]), close(req[1]), close(rep[0]), close(rep[1]);
}

// The server holds the file's bytes (a size set, never read through the
// kernel), so no page of it is cached before the first read.
static void reads(const char* dir, int sequential) {
    char path[96];
    snprintf(path, sizeof path, "%s/bench-1m", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK(ftruncate(fd, 0, MIB) == 0);
    close(fd);
    fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    if (sequential) CHECK(__posix_fadvise50(fd, 0, 0, 0, FADV_SEQUENTIAL) == 0);
    (void)getsid(0);
    const int cold = read_mib(fd);
    stretch_end();
    if (!sequential) {
        CHECK(cold == 0);
        printf("userfs-bench read 1 MiB cold, ordinary advice, in %d-byte reads\n", STEP);
        close(fd);
        return;
    }
    (void)getpgid(0);
    const int warm = read_mib(fd);
    stretch_end();
    CHECK(cold == 0 && warm == 0);
    close(fd);
    const int t = open("/bench-tmpfs-1m", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(t >= 0);
    CHECK(write_mib(t) == 0);
    CHECK(read_mib(t) == 0);
    char name[32];
    (void)__getlogin(name, sizeof name);
    const int tmp = read_mib(t);
    stretch_end();
    CHECK(tmp == 0);
    close(t);
    unlink("/bench-tmpfs-1m");
    printf("userfs-bench read 1 MiB cold, warm, tmpfs in %d-byte reads\n", STEP);
}

// The container is the one file of the cache manager's directory that has
// the Coda file's 1 MiB.
static int container_of(const char* cdir, char* path, size_t n) {
    for (unsigned i = 0; i < 256; i++) {
        struct user_stat st;
        snprintf(path, n, "%s/c%u", cdir, i);
        if (__stat50(path, &st) == 0 && st.st_size == MIB) return 0;
    }
    return -1;
}

static void coda_reads(const char* dir, const char* cdir) {
    char path[96], cpath[96];
    snprintf(path, sizeof path, "%s/bench-1m", dir);
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK(write_mib(fd) == 0);
    CHECK(fsync(fd) == 0);
    CHECK(container_of(cdir, cpath, sizeof cpath) == 0);
    const int c = open(cpath, O_RDONLY);
    CHECK(c >= 0);
    // Both warm: the bytes just written are in the container's pages.
    CHECK(read_mib(fd) == 0 && read_mib(c) == 0);
    (void)pmc_get_info(0, 0, NULL);
    const int via = read_mib(fd);
    stretch_end();
    (void)issetugid();
    const int direct = read_mib(c);
    stretch_end();
    CHECK(via == 0 && direct == 0);
    printf("userfs-bench coda 1 MiB through %s and from %s\n", path, cpath);
    close(c);
    close(fd);
}

int main(int argc, char** argv) {
    if (argc == 3 && same(argv[1], "puffs")) {
        getattr_rounds(argv[2]);
        pipe_rounds();
        reads(argv[2], 1);
    } else if (argc == 4 && same(argv[1], "puffs") && same(argv[3], "normal")) {
        reads(argv[2], 0);
    } else if (argc == 4 && same(argv[1], "coda")) {
        coda_reads(argv[2], argv[3]);
    } else {
        CHECK(!"usage: userfs-bench puffs DIR | coda DIR CONTAINERS");
    }
    exit(failures);
}
