// The file calls as this system's table has them (64-bit arguments after a
// padding word), their records and flags, for the programs that run as
// init on a real root.
#pragma once

#include "sorvik_user.h"

// Fixed-width fields; the older ARM convention (no __ARM_EABI__) aligns the
// 64-bit ones to 4 and has no padding words: its records are 124 and 2228
// bytes.
struct user_stat {
    uint64_t st_dev;
    uint32_t st_mode;
#ifdef __ARM_EABI__
    uint32_t st_pad0;
#endif
    uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
#ifdef __ARM_EABI__
    uint32_t st_pad1;
#endif
    uint64_t st_rdev;
    struct timespec st_times[4];
    int64_t st_size;
    int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
#ifdef __ARM_EABI__
    uint32_t st_spare[3];
#else
    uint32_t st_spare[2];
#endif
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct user_stat) == 152, "stat record");
_Static_assert(__builtin_offsetof(struct user_stat, st_size) == 112, "stat record");
#else
_Static_assert(sizeof(struct user_stat) == 124, "stat record");
_Static_assert(__builtin_offsetof(struct user_stat, st_size) == 88, "stat record");
#endif

struct user_statvfs {
    uint32_t f_flag, f_bsize, f_frsize, f_iosize;
    uint64_t f_blocks, f_bfree, f_bavail, f_bresvd;
    uint64_t f_files, f_ffree, f_favail, f_fresvd;
    uint64_t f_syncreads, f_syncwrites, f_asyncreads, f_asyncwrites;
    uint32_t f_fsidx[2], f_fsid, f_namemax, f_owner, f_spare[4];
    char f_fstypename[32];
    char f_mntonname[1024];
    char f_mntfromname[1024];
#ifdef __ARM_EABI__
    uint32_t f_pad;
#endif
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct user_statvfs) == 2232, "statvfs record");
#else
_Static_assert(sizeof(struct user_statvfs) == 2228, "statvfs record");
#endif
_Static_assert(__builtin_offsetof(struct user_statvfs, f_fstypename) == 148, "statvfs record");

struct user_dirent {
    uint64_t d_fileno;
    uint16_t d_reclen;
    uint16_t d_namlen;
    uint8_t d_type;
    char d_name[];
};

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_APPEND 0x8
#define O_CREAT 0x200
#define O_TRUNC 0x400
#define O_EXCL 0x800
#define O_DIRECTORY 0x200000
#define S_IFMT 0170000
#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFBLK 0060000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#define DT_WHT 14  // a directory entry's type: a whiteout
#define ST_WAIT 1
#define MNT_RDONLY 0x00000001
#define MNT_UPDATE 0x00010000
#define MNT_DISCARD 0x00800000
#define RB_HALT 0x8

int open(const char* path, int flags, ...);
int close(int fd);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
#ifdef __ARM_EABI__
int pread(int fd, void* buf, size_t n, int pad, int64_t off);
int pwrite(int fd, const void* buf, size_t n, int pad, int64_t off);
int64_t lseek(int fd, int pad, int64_t off, int whence);
int truncate(const char* path, int pad, int64_t len);
int ftruncate(int fd, int pad, int64_t len);
#else
// The old convention's stubs put the pad slots in themselves.
int pread(int fd, void* buf, size_t n, int64_t off);
int pwrite(int fd, const void* buf, size_t n, int64_t off);
int64_t lseek(int fd, int64_t off, int whence);
int truncate(const char* path, int64_t len);
int ftruncate(int fd, int64_t len);
#endif
int unlink(const char* path);
int link(const char* from, const char* to);
int symlink(const char* target, const char* path);
int readlink(const char* path, char* buf, size_t n);
int rename(const char* from, const char* to);
int mkdir(const char* path, unsigned mode);
int rmdir(const char* path);
int chdir(const char* path);
int chown(const char* path, int uid, int gid);
int fsync(int fd);
void sync(void);
int setuid(int uid);
int execve(const char* path, char* const* argv, char* const* envp);
int __stat50(const char* path, struct user_stat* sb);
int __lstat50(const char* path, struct user_stat* sb);
int __fstat50(int fd, struct user_stat* sb);
int statvfs1(const char* path, struct user_statvfs* sb, int flags);
int __getdents30(int fd, char* buf, size_t n);
int __mount50(const char* type, const char* path, int flags, void* data, size_t len);
int unmount(const char* path, int flags);

// Makes the root, mounted read-only at boot, read-write: the update as it
// stands, then naming its device.  0, or -1 with errno set.
static inline int fs_root_read_write(void) {
    struct {
        const char* fspec;
    } args = {NULL};
    int r = __mount50("ffs", "/", MNT_UPDATE, &args, sizeof args);
    if (r != 0) {
        args.fspec = "/dev/wd0a";
        r = __mount50("ffs", "/", MNT_UPDATE, &args, sizeof args);
    }
    return r;
}

// V in decimal into BUF (24 bytes), as a signed number if IS_SIGNED: the
// runtime's printf has no 64-bit form.
static inline const char* user_dec64(char* buf, uint64_t v, int is_signed) {
    char t[24];
    int n = 0;
    const int neg = is_signed && (int64_t)v < 0;
    uint64_t u = neg ? (uint64_t)0 - v : v;
    do {
        t[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int i = 0;
    if (neg) buf[i++] = '-';
    while (n > 0) buf[i++] = t[--n];
    buf[i] = '\0';
    return buf;
}

// The console as the program's output (the runtime's printf); its
// descriptor, or -1.
static inline int user_console_open(void) {
    const int fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
        user_out_fd = fd;
        user_out_on = 1;
    }
    return fd;
}

int ioctl(int fd, unsigned long cmd, ...);
// Waits until what was written to the console has gone out (the console
// is a terminal, whose output drains behind the writer): before a halt,
// which would leave the rest unsent.
static inline void user_console_drain(void) {
    if (user_out_on) (void)ioctl(user_out_fd, 0x2000745eUL /* TIOCDRAIN */);
}
// Turns reception off on the console (CREAD in the 44-byte termios: the
// flags words, 20 control characters, two speeds), for a program that
// never reads it: keys piped in at the line rate would otherwise be echoed
// faster than the polled port sends, and the program's own output would
// wait behind the echoes.  The halt prompt reads the port directly.
static inline void user_console_ignore_input(void) {
    unsigned int t[11];
    if (!user_out_on || ioctl(user_out_fd, 0x402c7413UL /* TIOCGETA */, t) != 0) return;
    t[2] &= ~0x800u; /* c_cflag: CREAD */
    (void)ioctl(user_out_fd, 0x802c7414UL /* TIOCSETA */, t);
}
