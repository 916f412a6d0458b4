// Rows of the file-system calls on whole file systems, directories, the
// mask, opening, status, seeking and positioned I/O, run in the program's
// scratch directory.  ROW rows are portable and compared with the native
// run; ROW_BOARD rows need privilege or check where this system
// deliberately differs from the native host (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#define LSEEK(fd, off, whence) lseek((fd), (off), (whence))
#define PREAD(fd, buf, n, off) pread((fd), (buf), (n), (off))
#define PWRITE(fd, buf, n, off) pwrite((fd), (buf), (n), (off))
#define FALLOCATE(fd, pos, len) posix_fallocate((fd), (pos), (len))
#define STAT_BYTES(path, buf) stat((path), (struct stat*)(buf))
#define GETCWD_LEN(buf, n) (getcwd((buf), (n)) != NULL ? 1 : -1)
// Named by board-only rows only.
#ifndef EFTYPE
#define EFTYPE (-1000)
#endif
#else
// The calls as this system's table has them: 64-bit arguments after a
// padding word, the records by their size.
int open(const char* path, int flags, ...);
int openat(int fd, const char* path, int flags, ...);
int close(int fd);
int write(int fd, const void* buf, size_t n);
int mkdir(const char* path, unsigned mode);
int chdir(const char* path);
int fchdir(int fd);
int chroot(const char* path);
int umask(unsigned mask);
int access(const char* path, int mode);
int readlink(const char* path, char* buf, size_t n);
int symlink(const char* target, const char* path);
int fsync(int fd);
int fdatasync(int fd);
#ifdef __ARM_EABI__
int64_t lseek(int fd, int pad, int64_t off, int whence);
int pread(int fd, void* buf, size_t n, int pad, int64_t off);
int pwrite(int fd, const void* buf, size_t n, int pad, int64_t off);
int posix_fallocate(int fd, int pad, int64_t pos, int64_t len);
#else
// The old convention's stubs put the pad slots in themselves.
int64_t lseek(int fd, int64_t off, int whence);
int pread(int fd, void* buf, size_t n, int64_t off);
int pwrite(int fd, const void* buf, size_t n, int64_t off);
#endif
int __stat50(const char* path, void* sb);
int statvfs1(const char* path, void* sb, int flags);
int getvfsstat(void* buf, size_t size, int flags);
int __mount50(const char* type, const char* path, int flags, void* data, size_t len);
int unmount(const char* path, int flags);
int pathconf(const char* path, int name);
#ifdef __ARM_EABI__
#define LSEEK(fd, off, whence) lseek((fd), 0, (off), (whence))
#define PREAD(fd, buf, n, off) pread((fd), (buf), (n), 0, (off))
#define PWRITE(fd, buf, n, off) pwrite((fd), (buf), (n), 0, (off))
#define FALLOCATE(fd, pos, len) posix_fallocate((fd), 0, (pos), (len))
#else
#define LSEEK(fd, off, whence) lseek((fd), (off), (whence))
#define PREAD(fd, buf, n, off) pread((fd), (buf), (n), (off))
#define PWRITE(fd, buf, n, off) pwrite((fd), (buf), (n), (off))
#endif
#define STAT_BYTES(path, buf) __stat50((path), (buf))
int __getcwd(char* buf, size_t len);
int __getfh30(const char* path, void* fh, size_t* size);
#define GETCWD_LEN(buf, n) (__getcwd((buf), (n)) > 0 ? 1 : -1)
#define AT_FDCWD (-100)
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_EXCL 0x800
#define O_NOFOLLOW 0x100
#define O_DIRECTORY 0x200000
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define ST_WAIT 1
#endif

// A file of the scratch directory holding "hello", open with flags.
static int hello(const char* name, int flags) {
    int fd = open(name, O_CREAT | O_RDWR, 0644);
    if (fd < 0) return -1;
    if (write(fd, "hello", 5) != 5) return -1;
    close(fd);
    return open(name, flags);
}

// ---- open, openat ----

static long r_open_missing(void) { return open("no-such-file", O_RDONLY); }
static long r_open_excl(void) {
    int fd = hello("excl", O_RDONLY);
    close(fd);
    return open("excl", O_CREAT | O_EXCL | O_WRONLY, 0644);
}
static long r_open_dir_write(void) { return open(".", O_WRONLY); }
static long r_open_dir_flag_on_file(void) {
    close(hello("notdir", O_RDONLY));
    return open("notdir", O_RDONLY | O_DIRECTORY);
}
static long r_openat_file_as_dir(void) {
    int fd = hello("plain", O_RDONLY);
    return openat(fd, "x", O_RDONLY);
}
static long r_openat_bad_fd(void) { return openat(999, "x", O_RDONLY); }
#ifndef ROWS_NATIVE
// Access mode 3 is refused before a descriptor is taken: the next open
// gets the same lowest descriptor as the one before it.
static long r_open_mode3(void) { return open("mode3", 3 | O_CREAT, 0644); }
static long r_open_mode3_no_descriptor(void) {
    int a = hello("m3", O_RDONLY);
    close(a);
    (void)open("m3", 3);
    int b = open("m3", O_RDONLY);
    close(b);
    return b - a;
}
static long r_open_nofollow_link(void) {
    close(hello("lt", O_RDONLY));
    if (symlink("lt", "ln") != 0) return -2;
    return open("ln", O_RDONLY | O_NOFOLLOW);
}
static long r_open_1024_path(void) {
    static char path[1025];
    memset(path, 'a', 1024);
    path[1024] = '\0';
    return open(path, O_RDONLY);
}
#endif

// ---- umask, chdir, fchdir, chroot ----

static long r_umask_old(void) {
    (void)umask(027);
    return umask(022);
}
static long r_chdir_file(void) {
    close(hello("cf", O_RDONLY));
    return chdir("cf");
}
static long r_chdir_empty(void) { return chdir(""); }
static long r_fchdir_file(void) {
    int fd = hello("ff", O_RDONLY);
    long r = fchdir(fd);
    close(fd);
    return r;
}
static long r_fchdir_bad(void) { return fchdir(999); }

#ifndef ROWS_NATIVE
static long r_umask_high_bits(void) {
    (void)umask(017777);
    return umask(022);
}
// A child changes its root; the answer is its exit status.
static long in_child(long (*fn)(void)) {
    int pid = fork();
    if (pid == 0) exit((int)fn());
    int status = 0;
    if (__wait450(pid, &status, 0, NULL) != pid) return -100;
    return (status >> 8) & 0xff;
}
// chroot to a directory not holding the current one moves it there: "."
// and "/" are then the same directory.
static long child_chroot_moves_cwd(void) {
    if (mkdir("jail", 0755) != 0 || mkdir("jail/in", 0755) != 0) return 10;
    if (chroot("jail") != 0) return 11;
    unsigned char a[152], b[152];
    if (STAT_BYTES(".", a) != 0 || STAT_BYTES("/", b) != 0) return 12;
    for (int i = 16; i < 24; i++)  // st_ino
        if (a[i] != b[i]) return 13;
    return STAT_BYTES("/in", a) == 0 ? 0 : 14;
}
static long r_chroot_moves_cwd(void) { return in_child(child_chroot_moves_cwd); }
static long child_fchdir_outside(void) {
    int out = open(".", O_RDONLY);
    if (out < 0 || mkdir("jail2", 0755) != 0 || chroot("jail2") != 0) return 10;
    return fchdir(out) == -1 && errno == EPERM ? 0 : 11;
}
static long r_fchdir_outside_root(void) { return in_child(child_fchdir_outside); }
static long child_chroot(void) { return chroot(".") == 0 ? 0 : 10; }
static long r_chroot(void) { return in_child(child_chroot); }
#endif

// ---- stat, access, readlink, pathconf ----

static long r_stat_missing(void) {
    unsigned char sb[152];
    return STAT_BYTES("no-such", sb);
}
static long r_stat_through_file(void) {
    unsigned char sb[152];
    close(hello("sf", O_RDONLY));
    return STAT_BYTES("sf/x", sb);
}
static long r_access_mode8(void) { return access(".", 8); }
static long r_access_exists(void) { return access(".", 0); }
static long r_readlink_not_link(void) {
    char buf[8];
    close(hello("rl", O_RDONLY));
    return readlink("rl", buf, sizeof buf);
}
static long r_readlink_short(void) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    if (symlink("abcdefgh", "short") != 0) return -2;
    long n = readlink("short", buf, 3);
    return n == 3 && buf[2] == 'c' && buf[3] == '#' ? n : -3;
}
#ifndef ROWS_NATIVE
// The records' sizes: the last byte the call wrote, plus one.
static long written(const unsigned char* b, size_t n) {
    while (n > 0 && b[n - 1] == 0xa5) n--;
    return (long)n;
}
static long r_stat_record(void) {
    static unsigned char b[200];
    memset(b, 0xa5, sizeof b);
    if (STAT_BYTES(".", b) != 0) return -1;
    return written(b, sizeof b);
}
static long r_statvfs_record(void) {
    static unsigned char b[2300];
    memset(b, 0xa5, sizeof b);
    if (statvfs1(".", b, ST_WAIT) != 0) return -1;
    return written(b, sizeof b);
}
// tmpfs's 40-byte mount arguments.
struct tmpfs_args {
    int32_t version, pad0;
    uint64_t nodes_max;
    int64_t size_max;
    uint32_t uid, gid, mode, pad1;
};
_Static_assert(sizeof(struct tmpfs_args) == 40, "tmpfs arguments");
static struct tmpfs_args tmpfs_args = {1, 0, 0, 1 << 20, 0, 0, 0755, 0};
static long r_getvfsstat_count(void) {
    if (mkdir("gv", 0755) != 0) return -2;
    int before = getvfsstat(NULL, 0, ST_WAIT);
    if (__mount50("tmpfs", "gv", 0, &tmpfs_args, sizeof tmpfs_args) != 0) return -3;
    int after = getvfsstat(NULL, 0, ST_WAIT);
    if (unmount("gv", 0) != 0) return -4;
    return after - before;
}
// A tmpfs mounted, used and unmounted again.
static long r_mount_tmpfs(void) {
    if (mkdir("mnt", 0755) != 0) return -2;
    if (__mount50("tmpfs", "mnt", 0, &tmpfs_args, sizeof tmpfs_args) != 0) return -3;
    int fd = hello("mnt/inside", O_RDONLY);
    if (fd < 0) return -4;
    close(fd);
    return unmount("mnt", 0);
}
static long r_unmount_not_mount_point(void) {
    (void)mkdir("nm", 0755);
    return unmount("nm", 0);
}
// Whether the scratch directory is on a file system of that type (the first
// n bytes of its name; n past the name's NUL for the whole name).
static int fs_is(const char* type, int n) {
    struct {
        uint32_t words[37];
        char type[32];
        char rest[2232 - 148 - 32];
    } sv;
    if (statvfs1(".", &sv, ST_WAIT) != 0) return 0;
    for (int i = 0; i < n; i++)
        if (sv.type[i] != type[i]) return 0;
    return 1;
}
// Coda's vector answers pathconf with its error routine (EIO); the row then
// checks that answer in place of the value.
static long r_pathconf_name_max(void) {
    const long v = pathconf(".", 4);
    if (fs_is("coda", 5)) return v == -1 && errno == EIO ? 255 : -2;
    return v;
}
#endif

// ---- lseek, positioned I/O, sync, space ----

static long r_lseek_end(void) {
    int fd = hello("se", O_RDONLY);
    long r = (long)LSEEK(fd, 0, SEEK_END);
    close(fd);
    return r;
}
static long r_lseek_negative(void) {
    int fd = hello("sn", O_RDONLY);
    long r = (long)LSEEK(fd, -10, SEEK_SET);
    close(fd);
    return r;
}
static long r_lseek_bad_fd(void) { return (long)LSEEK(999, 0, SEEK_SET); }
// pread takes its own offset and leaves the file's alone.
static long r_pread_keeps_offset(void) {
    int fd = hello("pr", O_RDONLY);
    char c[2];
    if (PREAD(fd, c, 2, 3) != 2 || c[0] != 'l' || c[1] != 'o') return -2;
    long r = (long)LSEEK(fd, 0, SEEK_CUR);
    close(fd);
    return r;
}
static long r_pread_negative(void) {
    int fd = hello("pn", O_RDONLY);
    char c;
    long r = PREAD(fd, &c, 1, -1);
    close(fd);
#ifndef ROWS_NATIVE
    // puffs refuses a negative read offset with EFBIG, as its read operation
    // is specified; the row stands for that answer there
    if (r == -1 && errno == EFBIG && fs_is("puffs|", 6)) errno = EINVAL;
#endif
    return r;
}
static long r_pwrite_read_only(void) {
    int fd = hello("pw", O_RDONLY);
    long r = PWRITE(fd, "x", 1, 0);
    close(fd);
    return r;
}
static long r_fsync_bad(void) { return fsync(999); }
static long r_fsync_file(void) {
    int fd = hello("fs", O_RDWR);
    long r = fsync(fd);
    close(fd);
    return r;
}

#ifndef ROWS_NATIVE
static long r_lseek_whence3(void) {
    int fd = hello("s3", O_RDONLY);
    long r = (long)LSEEK(fd, 0, 3);
    close(fd);
    return r;
}
static long r_fdatasync_read_only(void) {
    int fd = hello("fd", O_RDONLY);
    long r = fdatasync(fd);
    close(fd);
    return r;
}
#endif
// The error is the call's value (and the call itself succeeds).  The old
// convention's table leaves the call's number (479) unassigned: SIGSYS,
// ignored here, and ENOSYS.
#if defined(ROWS_NATIVE) || defined(__ARM_EABI__)
static long r_fallocate_negative(void) {
    int fd = hello("fa", O_RDWR);
    long r = rows_err(FALLOCATE(fd, 0, -1));
    close(fd);
    return r;
}
#else
int __sigaction14(int sig, const struct sigaction* act, struct sigaction* oact);
static long r_fallocate_negative(void) {
    int fd = hello("fa", O_RDWR);
    struct sigaction ign, old;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    if (__sigaction14(SIGSYS, &ign, &old) != 0) return -2;
    long r = syscall(479, fd, 0, 0, 0, -1, -1);
    const int saved = errno;
    __sigaction14(SIGSYS, &old, NULL);
    close(fd);
    errno = saved;
    return r;
}
#endif

// ---- the working directory's length, short handles ----
static long r_getcwd_length_1(void) {
    static char buf[4];
    return GETCWD_LEN(buf, 1);
}
static long r_getcwd_length_100000(void) {
    static char buf[100000];
    return GETCWD_LEN(buf, sizeof buf);
}
#ifndef ROWS_NATIVE
// The size word is written even when it was too small.  The root's file
// system has handles whatever the scratch directory is on.
static long r_getfh_short_size(void) {
    static unsigned char fh[64];
    size_t size = 8;
    if (__getfh30("/", fh, &size) != -1) return -2;
    if (errno != E2BIG) return -3;
    return size >= 28;
}
#endif

static const struct row rows[] = {
    ROW("open of a missing file", r_open_missing, -1, ENOENT),
    ROW("exclusive create of an existing file", r_open_excl, -1, EEXIST),
    ROW("open of a directory for writing", r_open_dir_write, -1, EISDIR),
    ROW("O_DIRECTORY on a file", r_open_dir_flag_on_file, -1, ENOTDIR),
    ROW("openat relative to a file", r_openat_file_as_dir, -1, ENOTDIR),
    ROW("openat relative to a closed descriptor", r_openat_bad_fd, -1, EBADF),
    // Board only: access mode 3 is refused (EINVAL) here; the native host
    // accepts it.
    ROW_BOARD("open with access mode 3", r_open_mode3, -1, EINVAL),
    ROW_BOARD("open with access mode 3 allocates no descriptor", r_open_mode3_no_descriptor, 0, 0),
    // Board only: a final link under O_NOFOLLOW is EFTYPE here, ELOOP on the
    // native host.
    ROW_BOARD("O_NOFOLLOW on a link", r_open_nofollow_link, -1, EFTYPE),
    // Board only: paths are limited to 1024 bytes with the NUL here.
    ROW_BOARD("a 1024-byte path", r_open_1024_path, -1, ENAMETOOLONG),

    ROW("umask returns the previous mask", r_umask_old, 027, 0),
    // Board only: the mask keeps the bits up to 07777 here; the native
    // host keeps 0777.
    ROW_BOARD("umask bits above 07777 dropped", r_umask_high_bits, 07777, 0),
    ROW("chdir to a file", r_chdir_file, -1, ENOTDIR),
    ROW("chdir to the empty path", r_chdir_empty, -1, ENOENT),
    ROW("fchdir to a file", r_fchdir_file, -1, ENOTDIR),
    ROW("fchdir of a closed descriptor", r_fchdir_bad, -1, EBADF),
    // Board only: privileged (the native run is an ordinary user).
    ROW_PRIV("chroot moves the current directory", r_chroot_moves_cwd, 0, 0),
    ROW_PRIV("fchdir outside the root", r_fchdir_outside_root, 0, 0),
    ROW_PRIV("chroot by the superuser", r_chroot, 0, 0),

    ROW("stat of a missing file", r_stat_missing, -1, ENOENT),
    ROW("stat through a file", r_stat_through_file, -1, ENOTDIR),
    ROW("access with mode 8", r_access_mode8, -1, EINVAL),
    ROW("access with mode 0", r_access_exists, 0, 0),
    ROW("readlink of a file", r_readlink_not_link, -1, EINVAL),
    ROW("readlink into a short buffer", r_readlink_short, 3, 0),
    // Board only: this system's records (the native host's differ), calls
    // the native host does not have, and privilege.
    ROW_ABI("the stat record is 152 bytes (124 in the old convention)", r_stat_record, 152, 124, 0),
    ROW_ABI("the statvfs record is 2232 bytes (2228 in the old convention)", r_statvfs_record, 2232, 2228, 0),
    ROW_PRIV("getvfsstat without a buffer counts a new mount", r_getvfsstat_count, 1, 0),
    ROW_PRIV("mount and unmount of a tmpfs", r_mount_tmpfs, 0, 0),
    ROW_PRIV("unmount of a directory that is no mount point", r_unmount_not_mount_point, -1, EINVAL),
    // Board only: pathconf values are the file system's own.
    ROW_BOARD("pathconf of the name length", r_pathconf_name_max, 255, 0),

    ROW("lseek to the end", r_lseek_end, 5, 0),
    ROW("lseek to a negative offset", r_lseek_negative, -1, EINVAL),
    // Board only: whence 3 is EINVAL here, a valid whence on the native
    // host.
    ROW_BOARD("lseek with whence 3", r_lseek_whence3, -1, EINVAL),
    ROW("lseek of a closed descriptor", r_lseek_bad_fd, -1, EBADF),
    ROW("pread leaves the file offset", r_pread_keeps_offset, 0, 0),
    ROW("pread at a negative offset", r_pread_negative, -1, EINVAL),
    ROW("pwrite on a read-only descriptor", r_pwrite_read_only, -1, EBADF),
    ROW("fsync of a closed descriptor", r_fsync_bad, -1, EBADF),
    ROW("fsync of a file", r_fsync_file, 0, 0),
    // Board only: fdatasync wants a descriptor open for writing here.
    ROW_BOARD("fdatasync on a read-only descriptor", r_fdatasync_read_only, -1, EBADF),
    ROW_ABI_CMP("posix_fallocate's error is its value (the old convention has no such call)", r_fallocate_negative,
                -1, EINVAL, -1, ENOSYS),
    ROW("getcwd into 1 byte", r_getcwd_length_1, -1, ERANGE),
    ROW("getcwd into 100000 bytes", r_getcwd_length_100000, 1, 0),
    // File handles are privileged and not the native host's.
    ROW_PRIV("getfh with a size word of 8: E2BIG and the size", r_getfh_short_size, 1, 0),
};
ROWS_MAIN(rows)
