// Rows of the old numbers of release 5.0 and 6.0: 32-bit seconds in every time value, spec, interval and usage record, the 3.0 status layout, the 5.0 System V IPC records, and the old parks.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a zeroed context: read whole (80 bytes), and refused, for its
// status word names no user mode.
static long r_sigreturn13_zero(void) {
    static uint32_t context[20];
    memset(context, 0, sizeof context);
    return compat_13_sigreturn(context);
}

// ---- fs
#include "old_fs_rows.h"

// 387, 389 and 388 beside the current status calls: the whole inode number.
static long r_stat30(void) {
    if (old_make_file("s30") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_50___stat30("s30", o) != 0) return -1;
    if (__stat50("s30", &st) != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}
static long r_lstat30(void) {
    if (old_make_file("s30") != 0) return -2;
    (void)unlink("l30");
    if (symlink("s30", "l30") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_50___lstat30("l30", o) != 0) return -1;
    if (__lstat50("l30", &st) != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}
static long r_fstat30(void) {
    if (old_make_file("s30") != 0) return -2;
    const int fd = open("s30", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    const int r = compat_50___fstat30(fd, o);
    const int c = __fstat50(fd, &st);
    close(fd);
    if (r != 0) return -1;
    if (c != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}
static long r_fstat30_badfd(void) {
    static unsigned char o[104];
    return compat_50___fstat30(99, o);
}
// 398 with the handle's size.
static long r_fhstat40(void) {
    if (old_make_file("h50") != 0) return -2;
    static unsigned char fh[64], o[104];
    static struct user_stat st;
    size_t size = sizeof fh;
    if (__getfh30("h50", fh, &size) != 0) return -3;
    if (compat_50___fhstat40(fh, size, o) != 0) return -1;
    if (__stat50("h50", &st) != 0) return -3;
    return old_rows_agree(old_stat30_digest(o), old_stat_digest_cur(&st, 64));
}

// 138, 276 and 206: the pairs widened (a negative second stays negative);
// 276 sets the link's times, not its target's.
static const int32_t old_times[4] = {-5, 250000, 0x7fffffff, 999999};
static long old_times_seen(const char* path, int follow) {
    static struct user_stat st;
    if ((follow ? __stat50(path, &st) : __lstat50(path, &st)) != 0) return -3;
    if (st.st_times[0].tv_sec != -5 || st.st_times[0].tv_nsec != 250000000) return -6;
    if (st.st_times[1].tv_sec != 0x7fffffff || st.st_times[1].tv_nsec != 999999000) return -7;
    return 0;
}
static long r_utimes50(void) {
    if (old_make_file("t50") != 0) return -2;
    if (compat_50_utimes("t50", old_times) != 0) return -1;
    return old_times_seen("t50", 1);
}
static long r_lutimes50(void) {
    if (old_make_file("t50") != 0) return -2;
    (void)unlink("tl50");
    if (symlink("t50", "tl50") != 0) return -2;
    static struct user_stat before, after;
    if (__stat50("t50", &before) != 0) return -3;
    if (compat_50_lutimes("tl50", old_times) != 0) return -1;
    if (__stat50("t50", &after) != 0) return -3;
    if (after.st_times[1].tv_sec != before.st_times[1].tv_sec) return -8;
    return old_times_seen("tl50", 0);
}
static long r_futimes50(void) {
    if (old_make_file("t50") != 0) return -2;
    const int fd = open("t50", O_RDWR);
    if (fd < 0) return -2;
    const int r = compat_50_futimes(fd, old_times);
    close(fd);
    if (r != 0) return -1;
    return old_times_seen("t50", 1);
}
// Microseconds of a million or more are refused as the current call does.
static long r_utimes50_bad_usec(void) {
    static const int32_t bad[4] = {1, 1000000, 1, 0};
    if (old_make_file("t50") != 0) return -2;
    return compat_50_utimes("t50", bad);
}

// 14: the 32-bit device number, as __stat50 reports it.
static long r_mknod50(void) {
    (void)unlink("n50");
    if (compat_50_mknod("n50", S_IFCHR | 0600, 0x00020003u) != 0) return -1;
    static struct user_stat st;
    if (__stat50("n50", &st) != 0) return -3;
    return st.st_rdev == 0x00020003u && (st.st_mode & S_IFMT) == S_IFCHR ? 0 : -4;
}

// 21: a tmpfs mounted with its argument record's own size.
struct old_tmpfs_args {
    int ta_version;
    uint32_t ta_nodes_max;
    uint64_t ta_size_max;
    uint32_t ta_root_uid, ta_root_gid, ta_root_mode;
    uint32_t ta_pad;
};
static long r_mount40(void) {
    static struct old_tmpfs_args a = {1, 0, 1 << 20, 0, 0, 0755, 0};
    static struct user_statvfs sv;
    (void)mkdir("m40", 0755);
    if (compat_40_mount("tmpfs", "m40", 0, &a) != 0) return -1;
    const int r = statvfs1("m40", &sv, ST_WAIT);
    if (unmount("m40", 0) != 0) return -5;
    if (r != 0) return -3;
    return old_streq(sv.f_fstypename, "tmpfs") ? 0 : -4;
}

// 148 on the scratch directory's file system.  Without quotas there, the
// old sync answers as the current statistics request does.  On the fast
// file system: version-1 quotas switched on with the file at its top, a
// set for user 1001 read back by get, then switched off (the file written)
// for the host's reader of the disk.
struct old_qargs {
    int op;
    int arg[5];
};
int __quotactl(const char* path, struct old_qargs* args);
static long r_quotactl50(void) {
    static struct user_statvfs sv;
    if (statvfs1(".", &sv, ST_WAIT) != 0) return -2;
    if (!old_streq(sv.f_fstypename, "ffs")) {
        static unsigned char qs[44];
        const int r = compat_50_quotactl(".", 0x0600, 0, NULL);
        const int re = errno;
        struct old_qargs a = {0, {(int)qs, 0, 0, 0, 0}};
        const int c = __quotactl(".", &a);
        return r == c && (r == 0 || re == errno) ? 0 : -9;
    }
    static char path[1024];
    memcpy(path, sv.f_mntonname, strlen(sv.f_mntonname));
    memcpy(path + strlen(sv.f_mntonname), "/quota.user", 12);
    if (compat_50_quotactl(".", 0x0100, 0, path) != 0) return -1;
    static const uint32_t set[8] = {201, 101, 0, 31, 21, 0, 0, 0};
    static uint32_t got[8];
    if (compat_50_quotactl(".", 0x0400, 1001, (void*)set) != 0) return -3;
    if (compat_50_quotactl(".", 0x0300, 1001, got) != 0) return -4;
    if (compat_50_quotactl(".", 0x0600, 0, NULL) != 0) return -5;
    printf("oldquota user 1001 %u %u %u %u %u %u %u %u\n", (unsigned)got[0], (unsigned)got[1], (unsigned)got[2],
           (unsigned)got[3], (unsigned)got[4], (unsigned)got[5], (unsigned)got[6], (unsigned)got[7]);
    if (compat_50_quotactl(".", 0x0200, 0, NULL) != 0) return -6;
    for (int i = 0; i < 6; i++)
        if (i != 2 && i != 5 && got[i] != set[i]) return -7;
    return 0;
}

// 148: an operation outside the old set; a file system without quotas.
static long r_quotactl50_unknown(void) {
    if (old_make_file("q50") != 0) return -2;
    return compat_50_quotactl("q50", 0x0700, 0, NULL);
}
static long r_quotactl50_missing(void) {
    static uint32_t rec[8];
    return compat_50_quotactl("no-such-file", 0x0300, 0, rec);
}

// ---- time

// ---- sig

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a zeroed context: EINVAL", r_sigreturn13_zero, -1, EINVAL),

    // ---- fs
    ROW_BOARD("387 stat30: the 3.0 record of __stat50's", r_stat30, 0, 0),
    ROW_BOARD("389 lstat30: the 3.0 record of a link", r_lstat30, 0, 0),
    ROW_BOARD("388 fstat30: the 3.0 record of __fstat50's", r_fstat30, 0, 0),
    ROW_BOARD("388 fstat30: no such descriptor", r_fstat30_badfd, -1, EBADF),
    ROW_PRIV("398 fhstat40: the 3.0 record by handle", r_fhstat40, 0, 0),
    ROW_BOARD("138 utimes: 32-bit pairs widened", r_utimes50, 0, 0),
    ROW_BOARD("276 lutimes: the link's times", r_lutimes50, 0, 0),
    ROW_BOARD("206 futimes: by descriptor", r_futimes50, 0, 0),
    ROW_BOARD("138 utimes: a million microseconds", r_utimes50_bad_usec, -1, EINVAL),
    ROW_PRIV("14 mknod: the 32-bit device number", r_mknod50, 0, 0),
    ROW_PRIV("21 mount: tmpfs with the record's own size", r_mount40, 0, 0),
    ROW_BOARD("148 quotactl: an operation outside the old set", r_quotactl50_unknown, -1, EOPNOTSUPP),
    ROW_PRIV("148 quotactl: set and get (fast file system), else sync as the statistics", r_quotactl50, 0, 0),
    ROW_BOARD("148 quotactl: a missing path", r_quotactl50_missing, -1, ENOENT),

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
