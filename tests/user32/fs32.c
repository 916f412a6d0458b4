// The vector, status and mount calls as an old-convention program makes
// them: vectors of 8-byte entries, the 124-byte stat and 2228-byte statvfs
// records (64-bit fields at 4-byte offsets), getcwd's lengths, a short
// file-handle size word, 64-bit offsets in and out, and a mount record
// passed through, in the directory it starts in.  One line per check;
// the status is the failure count.

#include "user32.h"

// Runs three groups of checks in turn (vectors, status, mounts) on names created in the current
// directory, then exits with the number that failed. Outcomes pass through check, which prints a
// line and counts failures in the runtime's shared counter. Record buffers are filled with 0xee
// before a call, so a byte written beyond a record's end shows. The user id decides whether the
// file-handle and mount calls are expected to work or to be refused. The argument sigpipe takes a
// separate path that never comes back to the checks.
struct iovec32 {
    void* base;
    size_t len;
};
_Static_assert(sizeof(struct iovec32) == 8, "8-byte vector entries");
// With 64-bit fields aligned to 4 there is no tail padding, so in a pair of these the second sec
// sits at offset 12, not 16.
struct ts32 {
    int64_t sec;
    int32_t nsec;
};
_Static_assert(sizeof(struct ts32) == 12, "the seconds' 64 bits at 0, nanoseconds at 8");
// The explicit pads put nodes_max at 8 and size_max at 16 whether 64-bit fields align to 4 or to
// 8.
struct tmpfs_args32 {
    int32_t version, pad0;
    uint64_t nodes_max;
    int64_t size_max;
    uint32_t uid, gid, mode, pad1;
};
_Static_assert(sizeof(struct tmpfs_args32) == 40, "tmpfs arguments");

int mkdir(const char* path, uint32_t mode);
int symlink(const char* target, const char* path);
int readv(int fd, const struct iovec32* iov, int n);
int writev(int fd, const struct iovec32* iov, int n);
int preadv(int fd, const struct iovec32* iov, int n, int64_t off);
int pwritev(int fd, const struct iovec32* iov, int n, int64_t off);
int pread(int fd, void* buf, size_t n, int64_t off);
int pipe2(int* fds, int flags);
int utimensat(int fd, const char* path, const struct ts32* times, int flag);
int __stat50(const char* path, void* sb);
int __fstat50(int fd, void* sb);
int fstatat(int fd, const char* path, void* sb, int flag);
int statvfs1(const char* path, void* sb, int flags);
int getvfsstat(void* buf, size_t size, int flags);
int __getcwd(char* buf, size_t len);
int __getfh30(const char* path, void* fh, size_t* size);
int compat_30_fhstat(const void* fh, void* sb);
int compat_20_fhstatfs(const void* fh, void* buf);
int __mount50(const char* type, const char* path, int flags, void* data, size_t len);
int unmount(const char* path, int flags);
int getuid(void);
int unlink(const char* path);
int rmdir(const char* path);

#define O_RDONLY 0x0
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_TRUNC 0x400
#define NOSIGPIPE 0x1000000
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x200
#define MNT_GETARGS 0x00400000
#define SEEK_SET 0

// Lines go to descriptor 1, which the launcher reads.
static void say(const char* what, const char* verdict) {
    char line[128];
    const int n = snprintf(line, sizeof line, "fs32: %s %s\n", what, verdict);
    (void)write(1, line, (size_t)n);
}
// ok is evaluated before entry, so errno is what the last failing call left. When a call succeeded
// but its data was wrong, the printed number may belong to an earlier error.
static void check(const char* what, int ok) {
    char verdict[32];
    (void)snprintf(verdict, sizeof verdict, "FAIL (error %d)", errno);
    say(what, ok ? "ok" : verdict);
    if (!ok) failures++;
}

// The call failed with error e.
static int failed(long r, int e) { return r == -1 && errno == e; }

// Copied bytewise because record fields such as the one at 52 are not 8-byte aligned.
static int64_t word64(const unsigned char* p, size_t off) {
    int64_t v;
    memcpy(&v, p + off, 8);
    return v;
}
static uint32_t word32(const unsigned char* p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}
static int all(const unsigned char* p, size_t n, unsigned char v) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != v) return 0;
    return 1;
}

// The descriptor comes back open with its position after the text, so reading the contents takes
// an explicit offset or a second open.
static int file(const char* name, const char* text) {
    const int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd >= 0) (void)write(fd, text, strlen(text));
    return fd;
}

static void vectors(void) {
    static struct iovec32 iov[1025];
    static char buf[1025];
    const int fd = file("v", "hello");
    for (int i = 0; i < 1025; i++) iov[i] = (struct iovec32){&buf[i], 1};
    // Each entry is a valid one-byte buffer, so the count is the only thing the kernel can object
    // to.
    check("readv 1025 entries EINVAL", failed(readv(fd, iov, 1025), EINVAL));
    check("readv 0 entries EINVAL", failed(readv(fd, iov, 0), EINVAL));
    check("pread past the pad slot", pread(fd, buf, 3, 1) == 3 && buf[0] == 'e' && buf[2] == 'l');

    const int w = file("over", "");
    // The lengths add up to 0x80000003. The first two alone make 0x7ffffff3, which still fits, so
    // it is the third that passes the limit. buf is far shorter than its entries claim, so the sum
    // has to be refused before data is copied.
    struct iovec32 over[3] = {{(void*)"abc", 3}, {buf, 0x7ffffff0}, {buf, 0x10}};
    check("writev past 2^31-1 EINVAL", failed(writev(w, over, 3), EINVAL));
    // Opened afresh to read from offset 0; a result of 0 means the file is still empty, without
    // even the first entry's "abc".
    check("writev past 2^31-1 wrote nothing", read(open("over", O_RDONLY), buf, 8) == 0);

    int f[2] = {-1, -1};
    check("pipe2", pipe2(f, NOSIGPIPE) == 0);
    struct iovec32 one = {(void*)"x", 1};
    check("preadv on a pipe ESPIPE", failed(preadv(f[0], &one, 1, 0), ESPIPE));
    (void)close(f[0]);
    // The read end is closed by now. NOSIGPIPE turns the signal into an error return; without it
    // the default action would end the whole run here.
    check("writev, no reader, no-SIGPIPE: EPIPE", failed(writev(f[1], &one, 1), EPIPE));
    (void)close(f[1]);

    const int p = file("pos", "0123456789");
    struct iovec32 wv[2] = {{(void*)"x", 1}, {(void*)"yz", 2}};
    static char a[2], b[3];
    struct iovec32 rv[2] = {{a, 2}, {b, 3}};
    check("pwritev at 4", pwritev(p, wv, 2, 4) == 3);
    // The file now holds 0123xyz789. Five bytes from offset 3 are 3xyz7, split as "3x" into a and
    // "yz7" into b.
    check("preadv at 3", preadv(p, rv, 2, 3) == 5 && a[1] == 'x' && b[0] == 'y' && b[2] == '7');
    // The halves differ (1 and 5), so a dropped or swapped word changes the result.
    check("lseek past 4 GiB in both words", lseek(p, (int64_t)0x100000005, SEEK_SET) == (int64_t)0x100000005);
}

static void status(void) {
    static unsigned char sb[160];
    const int fd = file("t", "0123456");
    // The first time needs bit 32. The second has bit 31 set and would turn negative if cut to a
    // signed 32-bit value.
    struct ts32 ts[2] = {{(int64_t)0x100000007, 1}, {(int64_t)0x80000005, 2}};
    check("utimensat past 2038", utimensat(AT_FDCWD, "t", ts, 0) == 0);
    memset(sb, 0xee, sizeof sb);
    check("__stat50", __stat50("t", sb) == 0);
    // Each time takes 12 bytes: the first fills 40 to 51, the second starts at 52 and has its
    // nanoseconds at 60.
    check("stat: times whole at 40 and 52",
          word64(sb, 40) == (int64_t)0x100000007 && word64(sb, 52) == (int64_t)0x80000005 && word32(sb, 60) == 2);
    check("stat: size at 88", word64(sb, 88) == 7);
    check("stat: spare words zero", all(sb + 116, 8, 0));
    check("stat: 124 bytes", all(sb + 124, sizeof sb - 124, 0xee));
    memset(sb, 0xee, sizeof sb);
    check("__fstat50 size at 88", __fstat50(fd, sb) == 0 && word64(sb, 88) == 7 && all(sb + 124, 36, 0xee));
    (void)unlink("l");  // a run before this one may have left it
    check("symlink", symlink("t", "l") == 0);
    // The mode word is at 8. Its type bits, masked by 0170000, are 0120000 for a symbolic link and
    // 0100000 for a regular file.
    check("fstatat without following", fstatat(AT_FDCWD, "l", sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                                           (word32(sb, 8) & 0170000) == 0120000);
    check("fstatat following", fstatat(AT_FDCWD, "l", sb, 0) == 0 && (word32(sb, 8) & 0170000) == 0100000);

    // Room for two records and 8 guard bytes, which must keep their 0xee.
    static unsigned char sv[2 * 2228 + 8];
    memset(sv, 0xee, sizeof sv);
    check("statvfs1", statvfs1("/", sv, 1) == 0);
    check("statvfs: 2228 bytes, the type name at 148", sv[148] != 0 && sv[2228] == 0xee && all(sv + 132, 16, 0));
    const int n = getvfsstat(NULL, 0, 1);
    check("getvfsstat counts", n >= 1);
    memset(sv, 0xee, sizeof sv);
    const int got = getvfsstat(sv, 2 * 2228, 1);
    // The second record's type name is at 2228 + 148, looked at only if two entries came back.
    check("getvfsstat entries of 2228 bytes",
          got >= 1 && sv[148] != 0 && (got < 2 || sv[2228 + 148] != 0) && sv[2 * 2228] == 0xee);

    static char cwd[100000];
    check("getcwd into 1 byte ERANGE", failed(__getcwd(cwd, 1), ERANGE));
    const int len = __getcwd(cwd, sizeof cwd);
    // The returned length counts the terminator, so even "/" gives 2.
    check("getcwd into 100000 bytes", len > 1 && cwd[0] == '/' && cwd[len - 1] == '\0');

    static unsigned char fh[64];
    // Goes in as the buffer's size and comes back as the size needed; a call refused with EPERM
    // must leave it at 8.
    size_t size = 8;
    if (getuid() == 0) {
        check("getfh with a size word of 8: E2BIG and the size", failed(__getfh30("/", fh, &size), E2BIG) && size >= 28);
        // The old 28-byte handle forms look the file system up first.
        static unsigned char bogus[28], rec[256];
        memset(bogus, 0x5c, sizeof bogus);
        check("299 fhstat of a handle of no mount ESTALE", failed(compat_30_fhstat(bogus, rec), ESTALE));
        check("300 fhstatfs of a handle of no mount ESTALE", failed(compat_20_fhstatfs(bogus, rec), ESTALE));
    } else
        check("getfh by an ordinary user EPERM", failed(__getfh30("/", fh, &size), EPERM) && size == 8);
}

static void mounts(void) {
    static struct tmpfs_args32 ta = {1, 0, 0, 1 << 20, 0, 0, 0750, 0};
    // Only the version is set, so a size and mode that match ta must have come from the kernel.
    static struct tmpfs_args32 back = {1, 0, 0, 0, 0, 0, 0, 0};
    (void)rmdir("m");
    check("mkdir", mkdir("m", 0755) == 0);
    if (getuid() != 0) {
        check("mount by an ordinary user EPERM", failed(__mount50("tmpfs", "m", 0, &ta, sizeof ta), EPERM));
        return;
    }
    check("tmpfs mounted as given", __mount50("tmpfs", "m", 0, &ta, sizeof ta) == 0);
    // With MNT_GETARGS a successful call returns the record's length, 40, instead of 0.
    check("tmpfs arguments read back",
          __mount50("tmpfs", "m", MNT_GETARGS, &back, sizeof back) == (int)sizeof back && back.size_max == (1 << 20) &&
              (back.mode & 07777) == 0750);
    check("unmount", unmount("m", 0) == 0);
    // Address 16 is not mapped, so reading it would give EFAULT; EINVAL proves the length was
    // checked first. The ffs check below is the reverse: EFAULT there shows the record was read
    // although the length was 0.
    check("mfs with 116 bytes EINVAL before reading", failed(__mount50("mfs", "m", 0, (void*)16, 116), EINVAL));
    check("ffs with length 0 reads its record", failed(__mount50("ffs", "m", 0, (void*)16, 0), EFAULT));
}

// A writev to a pipe without a reader, SIGPIPE at its default: the
// process ends by it.
static void sigpipe_run(void) {
    int f[2];
    // Status 2 means the pipe could not be made, 1 that writev returned; death by SIGPIPE is the
    // wanted end.
    if (pipe2(f, 0) != 0) _exit32(2);
    (void)close(f[0]);
    struct iovec32 one = {(void*)"x", 1};
    (void)writev(f[1], &one, 1);
    say("writev without a reader returned", "FAIL");
    _exit32(1);
}

int main(int argc, char** argv) {
    // sigpipe_run does not return, so the checks below are skipped in this mode.
    if (argc > 1 && strcmp(argv[1], "sigpipe") == 0) sigpipe_run();
    // The launcher's directory is the scratch one.
    vectors();
    status();
    mounts();
    char count[16];
    (void)snprintf(count, sizeof count, "%d", failures);
    say("failures", count);
    _exit32(failures);
}
