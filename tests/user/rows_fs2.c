// Making, removing and renaming names, changing attributes and extended
// attributes, as rows, run by an ordinary user in the program's scratch
// directory.  Each row makes what it needs under names of its own.  The
// non-directories are FIFOs where they stay, and symbolic links (to
// nothing) where a row takes their last name away: mknod is privileged
// here, the opening calls are not these, and the board's FIFOs cannot yet
// be reclaimed.  Outcomes are checked with the same calls: a later link
// or unlink tells whether a name is still there.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <sys/time.h>
// Named in board-only rows, which the native program does not run.
#ifndef EFTYPE
#define EFTYPE (-1)
#endif
#else
#include "tmpfs_user.h"
typedef uint32_t mode_t;
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
int unlink(const char* path);
int unlinkat(int fd, const char* path, int flag);
int link(const char* path, const char* link);
int linkat(int fd1, const char* name1, int fd2, const char* name2, int flags);
int symlink(const char* target, const char* path);
int rename(const char* from, const char* to);
int __posix_rename(const char* from, const char* to);
int renameat(int fromfd, const char* from, int tofd, const char* to);
int __mknod50(const char* path, mode_t mode, uint64_t dev);
int mkfifo(const char* path, mode_t mode);
int chmod(const char* path, mode_t mode);
int chflags(const char* path, unsigned long flags);
#ifdef __ARM_EABI__
int truncate(const char* path, int pad, int64_t length);
#else
// The old convention's stub puts the pad slot in itself.
int truncate(const char* path, int64_t length);
#endif
int utimensat(int fd, const char* path, const struct timespec* times, int flag);
int undelete(const char* path);
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int removexattr(const char* path, const char* name);
int extattr_delete_file(const char* path, int attrnamespace, const char* attrname);
int open(const char* path, int flags, ...);
int close(int fd);
int statvfs1(const char* path, void* sb, int flags);
int __stat50(const char* path, void* sb);
int __utimes50(const char* path, const void* times);
int __getfh30(const char* path, void* fh, size_t* size);
int __getcwd(char* buf, size_t len);
int __mount50(const char* type, const char* path, int flags, void* data, size_t len);
int unmount(const char* path, int flags);
int chdir(const char* path);
int fchdir(int fd);
#define O_RDONLY 0x0
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_EXCL 0x800
#define AT_FDCWD (-100)
#define AT_REMOVEDIR 0x800
#define UTIME_NOW 0x3fffffff
#define UTIME_OMIT 0x3ffffffe
#define S_IFREG 0100000
#define UF_APPEND 0x00000004
#define EXTATTR_NAMESPACE_USER 1
#define mknod(path, mode, dev) __mknod50(path, mode, dev)
#endif

// A non-directory to rename and link: it stays.  A file system without
// FIFOs (Coda's answers mknod with EIO) gets a regular file.
static int mkfile(const char* path) {
    if (mkfifo(path, 0644) == 0) return 0;
    if (errno == EEXIST) return -1;
    const int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}
// A non-directory whose names may all go.
static int mklink(const char* path) { return symlink("fs2-nothing", path); }
// Another name of the same (link) file.
static int hardlink(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

static long r_mkdir_twice(void) {
    mkdir("fs2-twice", 0755);
    return mkdir("fs2-twice", 0755);
}

static long r_mkdir_trailing_slash(void) { return mkdir("fs2-slash/", 0755); }

static long r_mkdir_long_name(void) {
    char name[300];
    memset(name, 'n', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    return mkdir(name, 0755);
}

static long r_mkfifo_twice(void) {
    mkfile("fs2-fifo");
    return mkfifo("fs2-fifo", 0600);
}

static long r_rmdir_file(void) {
    mkfile("fs2-rmdir-file");
    return rmdir("fs2-rmdir-file");
}

static long r_rmdir_dot(void) { return rmdir("."); }

static long r_unlinkat_removedir_file(void) {
    mkfile("fs2-unlinkat-file");
    return unlinkat(AT_FDCWD, "fs2-unlinkat-file", AT_REMOVEDIR);
}

static long r_link_directory(void) {
    mkdir("fs2-link-dir", 0755);
    return link("fs2-link-dir", "fs2-link-dir2");
}

static long r_link_existing(void) {
    mkfile("fs2-link-a");
    mkfile("fs2-link-b");
    return link("fs2-link-a", "fs2-link-b");
}

static long r_symlink_existing(void) {
    symlink("anywhere", "fs2-sym");
    return symlink("anywhere", "fs2-sym");
}

static long r_rename_over_nonempty(void) {
    mkdir("fs2-ne-src", 0755);
    mkdir("fs2-ne-dst", 0755);
    mkfile("fs2-ne-dst/x");
    return rename("fs2-ne-src", "fs2-ne-dst");
}

static long r_rename_dir_over_file(void) {
    mkdir("fs2-dof-dir", 0755);
    mkfile("fs2-dof-file");
    return rename("fs2-dof-dir", "fs2-dof-file");
}

static long r_rename_file_over_dir(void) {
    mkdir("fs2-fod-dir", 0755);
    mkfile("fs2-fod-file");
    return rename("fs2-fod-file", "fs2-fod-dir");
}

static long r_rename_into_own_subdirectory(void) {
    mkdir("fs2-own", 0755);
    mkdir("fs2-own/sub", 0755);
    return rename("fs2-own", "fs2-own/sub/own");
}

static long r_rename_onto_itself(void) {
    mklink("fs2-self");
    if (rename("fs2-self", "fs2-self") != 0) return -1;
    return unlink("fs2-self");  // still there
}

static long r_renameat_moves(void) {
    mklink("fs2-ra-from");
    if (renameat(AT_FDCWD, "fs2-ra-from", AT_FDCWD, "fs2-ra-to") != 0) return -1;
    return unlink("fs2-ra-from");  // gone
}

// Onto another name of the same file, POSIX's rename changes nothing: the
// board's own rename would take the source away, so its side uses
// __posix_rename.  Afterwards both names must still be there.
static long r_rename_onto_hard_link(void) {
    mklink("fs2-hl-a");
    hardlink("fs2-hl-a", "fs2-hl-b");
#ifdef ROWS_NATIVE
    if (rename("fs2-hl-a", "fs2-hl-b") != 0) return -1;
#else
    if (__posix_rename("fs2-hl-a", "fs2-hl-b") != 0) return -1;
#endif
    if (unlink("fs2-hl-a") != 0) return -1;
    return unlink("fs2-hl-b");
}

static long r_truncate_negative(void) {
    mkfile("fs2-trunc");
#if defined(ROWS_NATIVE) || !defined(__ARM_EABI__)
    return truncate("fs2-trunc", -1);
#else
    return truncate("fs2-trunc", 0, -1);
#endif
}

static long r_utimensat_omit_both(void) {
    mkdir("fs2-times", 0755);
    struct timespec ts[2];
    memset(ts, 0, sizeof ts);
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;
    return utimensat(AT_FDCWD, "fs2-times", ts, 0);
}

static long r_utimensat_bad_nanoseconds(void) {
    mkdir("fs2-times-bad", 0755);
    struct timespec ts[2];
    memset(ts, 0, sizeof ts);
    ts[0].tv_nsec = 1000000000;
    ts[1].tv_nsec = UTIME_NOW;
    return utimensat(AT_FDCWD, "fs2-times-bad", ts, 0);
}

#ifndef ROWS_NATIVE
static long r_unlink_directory(void) {
    mkdir("fs2-unlink-dir", 0755);
    return unlink("fs2-unlink-dir");
}

static long r_rename_dotdot(void) {
    mkdir("fs2-dd", 0755);
    mkdir("fs2-dd/sub", 0755);
    return rename("fs2-dd/sub/..", "fs2-dd-moved");
}

static long r_rename_hard_link_removes_source(void) {
    mklink("fs2-rh-a");
    hardlink("fs2-rh-a", "fs2-rh-b");
    if (rename("fs2-rh-a", "fs2-rh-b") != 0) return -1;
    if (unlink("fs2-rh-b") != 0) return -1;
    return unlink("fs2-rh-a");  // the source name went
}

static long r_mknod_regular(void) { return mknod("fs2-regular", S_IFREG | 0600, 0); }

static long r_undelete_existing(void) {
    mkfile("fs2-undelete");
    return undelete("fs2-undelete");
}

// The owner asks for the sticky bit on a non-directory.
static long r_sticky_on_file(void) {
    mkfile("fs2-sticky");
    return chmod("fs2-sticky", 01644);
}

static long r_append_only_replacement(void) {
    mkdir("fs2-ao", 0755);
    mkfile("fs2-ao/old");
    mkfile("fs2-ao-a");
    mkfile("fs2-ao-b");
    if (chflags("fs2-ao", UF_APPEND) != 0) return -1;
    if (rename("fs2-ao-a", "fs2-ao/new") != 0) return -1;  // a new entry is fine
    const long r = rename("fs2-ao-b", "fs2-ao/old");
    const int saved = errno;
    chflags("fs2-ao", 0);
    errno = saved;
    return r;
}

// Coda's vector answers the extended-attribute operations with its error
// routine (EIO): there that answer stands for the one tmpfs gives.
static long coda_answer(long r, int tmpfs_errno) {
    struct {
        uint32_t words[37];
        char type[32];
        char rest[2232 - 148 - 32];
    } sv;
    if (statvfs1(".", &sv, 1) != 0 || sv.type[0] != 'c' || sv.type[1] != 'o' || sv.type[2] != 'd' || sv.type[3] != 'a' ||
        sv.type[4] != '\0')
        return r;
    if (r != -1 || errno != EIO) return -2;
    errno = tmpfs_errno;
    return -1;
}

static long r_setxattr_tmpfs(void) {
    mkfile("fs2-xattr");
    return coda_answer(setxattr("fs2-xattr", "user.a", "1", 1, 0), ENOTSUP);
}

static long r_removexattr_tmpfs(void) {
    mkfile("fs2-xattr-rm");
    return coda_answer(removexattr("fs2-xattr-rm", "user.a"), ENOTSUP);
}

static long r_extattr_delete_tmpfs(void) {
    mkfile("fs2-extattr");
    return coda_answer(extattr_delete_file("fs2-extattr", EXTATTR_NAMESPACE_USER, "a"), EOPNOTSUPP);
}

// ---- times past 2038, a handle into a buffer of its own size ----
// Both time records, the stat record's times: fixed-width fields, laid
// out by the convention (the old one aligns the 64-bit seconds to 4: a
// 12-byte pair, access and modification times at 40 and 52 of a 124-byte
// record; here 16 bytes, at 48 and 64 of 152).
struct time_pair {
    int64_t sec;
    int32_t frac;  // nanoseconds or microseconds
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct time_pair) == 16, "the native time records");
#define ST_ATIME_AT 48
#define ST_MTIME_AT 64
#else
_Static_assert(sizeof(struct time_pair) == 12, "the old convention's time records");
#define ST_ATIME_AT 40
#define ST_MTIME_AT 52
#endif

// A tmpfs of the rows' own in the scratch directory, for rows that want
// 64-bit seconds and room for long paths whatever file system the
// scratch directory is on (the runs on scratch volumes give FFS, ext2 and
// LFS ones).  The superuser's; 0, or -10 and below when it cannot be had.
#define OWN_TMPFS "t64"
static long own_tmpfs_up(void) {
    static struct tmpfs_args ta = {1, 0, 0, 1 << 20, 0, 0, 0755, 0};
    if (mkdir(OWN_TMPFS, 0755) != 0) return -10;
    if (__mount50("tmpfs", OWN_TMPFS, 0, &ta, sizeof ta) != 0) {
        rmdir(OWN_TMPFS);
        return -11;
    }
    return 0;
}
static long own_tmpfs_down(long r) {
    if (unmount(OWN_TMPFS, 0) != 0 || rmdir(OWN_TMPFS) != 0) return -12;
    return r;
}

// Sets a file's times past 32-bit seconds (access past 2106 too) with
// utimensat, or __utimes50 in microseconds, and reads them back whole.
static long times_past_2038(int by_utimes) {
    const long up = own_tmpfs_up();
    if (up != 0) return up;
    const char* const path = by_utimes ? OWN_TMPFS "/utimes" : OWN_TMPFS "/utimensat";
    const int fd = open(path, O_CREAT | O_RDWR, 0644);
    if (fd < 0) return own_tmpfs_down(-2);
    close(fd);
    struct time_pair t[2];
    memset(t, 0, sizeof t);
    t[0].sec = (int64_t)0x100000064;  // 2^32 + 100
    t[0].frac = 3;
    t[1].sec = (int64_t)0x80000064;   // 2^31 + 100
    t[1].frac = 5;
    const int set = by_utimes ? __utimes50(path, t) : utimensat(AT_FDCWD, path, (const void*)t, 0);
    static unsigned char sb[160];
    memset(sb, 0xa5, sizeof sb);
    const int got = __stat50(path, sb);
    unlink(path);
    if (set != 0) return own_tmpfs_down(-3);
    if (got != 0) return own_tmpfs_down(-4);
    struct time_pair at, mt;
    memcpy(&at, sb + ST_ATIME_AT, sizeof at);
    memcpy(&mt, sb + ST_MTIME_AT, sizeof mt);
    const int32_t scale = by_utimes ? 1000 : 1;
    return own_tmpfs_down(at.sec == (int64_t)0x100000064 && mt.sec == (int64_t)0x80000064 &&
                          at.frac == 3 * scale && mt.frac == 5 * scale);
}
// getcwd takes a length above 4096 as 4096: a buffer of 100000 bytes is
// too short for a path of more than 4400 bytes (22 names of 200 bytes in
// the rows' own tmpfs).  The directories go afterwards.
static long r_getcwd_long_path(void) {
    static char name[201], buf[100000];
    memset(name, 'd', sizeof name - 1);
    const long up = own_tmpfs_up();
    if (up != 0) return up;
    const int here = open(".", O_RDONLY);
    if (here < 0) return own_tmpfs_down(-2);
    long r = -3;
    int depth = 0;
    if (chdir(OWN_TMPFS) == 0) {
        while (depth < 22 && mkdir(name, 0755) == 0 && chdir(name) == 0) depth++;
        if (depth == 22) r = __getcwd(buf, sizeof buf);
    }
    const int saved = errno;
    for (; depth > 0; depth--)
        if (chdir("..") != 0 || rmdir(name) != 0) r = -4;
    if (fchdir(here) != 0) r = -5;
    close(here);
    r = own_tmpfs_down(r);
    errno = saved;
    return r;
}

static long r_utimensat_past_2038(void) { return times_past_2038(0); }
static long r_utimes_past_2038(void) { return times_past_2038(1); }

// A handle asked for with a size word of 4 (E2BIG, the needed size
// written), then into a buffer of just that size: never below 28 bytes,
// whatever the identifier's length, the bytes past the identifier zero
// and nothing written past the size.  The root's file system.
static long r_getfh_exact_buffer(void) {
    static unsigned char fh[96];
    size_t size = 4;
    if (__getfh30("/", fh, &size) != -1 || errno != E2BIG) return -2;
    if (size < 28 || size > 64) return -3;
    memset(fh, 0xa5, sizeof fh);
    const size_t needed = size;
    if (__getfh30("/", fh, &size) != 0) return -4;
    if (size != needed) return -5;
    const size_t fid = 8 + (size_t)(fh[8] | fh[9] << 8);  // fsid, then the identifier with its length
    if (fid > needed) return -6;
    for (size_t i = fid; i < needed; i++)
        if (fh[i] != 0) return -7;
    return fh[needed] == 0xa5;
}
#endif

static const struct row rows[] = {
    ROW("mkdir of an existing name", r_mkdir_twice, -1, EEXIST),
    ROW("mkdir of a new name and a slash", r_mkdir_trailing_slash, 0, 0),
    ROW("mkdir of a 299-byte name", r_mkdir_long_name, -1, ENAMETOOLONG),
    ROW("mkfifo of an existing name", r_mkfifo_twice, -1, EEXIST),
    ROW("rmdir of a file", r_rmdir_file, -1, ENOTDIR),
    ROW("rmdir of dot", r_rmdir_dot, -1, EINVAL),
    ROW("unlinkat with the directory flag on a file", r_unlinkat_removedir_file, -1, ENOTDIR),
    ROW("link to a directory", r_link_directory, -1, EPERM),
    ROW("link onto an existing name", r_link_existing, -1, EEXIST),
    ROW("symlink onto an existing name", r_symlink_existing, -1, EEXIST),
    ROW("rename of a directory over a non-empty one", r_rename_over_nonempty, -1, ENOTEMPTY),
    ROW("rename of a directory over a file", r_rename_dir_over_file, -1, ENOTDIR),
    ROW("rename of a file over a directory", r_rename_file_over_dir, -1, EISDIR),
    ROW("rename of a directory into its own subdirectory", r_rename_into_own_subdirectory, -1, EINVAL),
    ROW("rename of a name onto itself", r_rename_onto_itself, 0, 0),
    ROW("renameat from and to the current directory", r_renameat_moves, -1, ENOENT),
    ROW("rename onto a hard link of itself keeps both (board: __posix_rename)", r_rename_onto_hard_link, 0, 0),
    ROW("truncate to length -1", r_truncate_negative, -1, EINVAL),
    ROW("utimensat leaving both times alone", r_utimensat_omit_both, 0, 0),
    ROW("utimensat with 10^9 nanoseconds", r_utimensat_bad_nanoseconds, -1, EINVAL),
    // Board only: unlink of a directory is EPERM here (the other system: EISDIR).
    ROW_BOARD("unlink of a directory", r_unlink_directory, -1, EPERM),
    // Board only: a dot-dot last component is EINVAL here (the other system: EBUSY).
    ROW_BOARD("rename of a dot-dot name", r_rename_dotdot, -1, EINVAL),
    // Board only: rename onto another name of the same file removes the source name.
    ROW_BOARD("rename onto a hard link removes the source", r_rename_hard_link_removes_source, -1, ENOENT),
    // Board only: mknod asks for privilege first, whatever the type (the other system: allowed).
    ROW_BOARD("mknod of a regular file by an ordinary user", r_mknod_regular, -1, EPERM),
    // Board only: undelete (the other system has none).
    ROW_BOARD("undelete of a name that exists", r_undelete_existing, -1, EEXIST),
    // Board only: the sticky bit on a non-directory is EFTYPE here (the other system: accepted).
    ROW_BOARD("chmod with the sticky bit on a FIFO", r_sticky_on_file, -1, EFTYPE),
    // Board only: file flags.
    ROW_BOARD("rename replacing a name in an append-only directory", r_append_only_replacement, -1, EPERM),
    // Board only: tmpfs keeps no extended attributes here.
    ROW_BOARD("setxattr on tmpfs", r_setxattr_tmpfs, -1, ENOTSUP),
    ROW_BOARD("removexattr on tmpfs", r_removexattr_tmpfs, -1, ENOTSUP),
    ROW_BOARD("extattr_delete_file on tmpfs", r_extattr_delete_tmpfs, -1, EOPNOTSUPP),
    // Board only: privileged, on a tmpfs of the rows' own.
    ROW_PRIV("utimensat past 2038 read back whole by stat", r_utimensat_past_2038, 1, 0),
    ROW_PRIV("__utimes50 past 2038 read back whole by stat", r_utimes_past_2038, 1, 0),
    ROW_PRIV("getfh into a buffer of the size it asked for", r_getfh_exact_buffer, 1, 0),
    ROW_PRIV("getcwd into 100000 bytes of a path past 4400 bytes (taken as 4096)", r_getcwd_long_path, -1, ERANGE),
};

ROWS_MAIN(rows)
