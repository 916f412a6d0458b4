// Rows of the old numbers of release 3.0 and before: the 1.3 status layout, the old directory entries, the 28-byte file handles, the old socket call and the 1.6 signal action.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 295 on a null context: the copy faults before anything is loaded.
static long r_sigreturn14_null(void) { return compat_16___sigreturn14(NULL); }

// ---- fs
#include "old_fs_rows.h"

// 278, 280 and 279 beside the current status calls; the link is lstat's.
static long r_stat13(void) {
    if (old_make_file("s13") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_30___stat13("s13", o) != 0) return -1;
    if (__stat50("s13", &st) != 0) return -3;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_lstat13(void) {
    if (old_make_file("s13") != 0) return -2;
    (void)unlink("l13");
    if (symlink("s13", "l13") != 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    if (compat_30___lstat13("l13", o) != 0) return -1;
    if (__lstat50("l13", &st) != 0) return -3;
    if ((st.st_mode & S_IFMT) != S_IFLNK) return -4;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_fstat13(void) {
    if (old_make_file("s13") != 0) return -2;
    const int fd = open("s13", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char o[104];
    static struct user_stat st;
    memset(o, 0xa5, sizeof o);
    const int r = compat_30___fstat13(fd, o);
    const int c = __fstat50(fd, &st);
    close(fd);
    if (r != 0) return -1;
    if (c != 0) return -3;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_stat13_missing(void) {
    static unsigned char o[104];
    return compat_30___stat13("no-such-file", o);
}

// 272 beside __getdents30 from the start of the same directory: the same
// names in the same order, numbers cut to 32 bits, records of (name length
// + 12) rounded down to 4 with zero bytes after the name.
static long r_getdents30(void) {
    static char longest[256];
    memset(longest, 'n', 255);
    static const char* const names[] = {"a", "bb", "ccc", "dddd", "a-longer-name-of-some-length", longest};
    (void)mkdir("gd", 0755);
    for (int i = 0; i < 6; i++) {
        static char p[300] = "gd/";
        memcpy(p + 3, names[i], strlen(names[i]) + 1);
        if (old_make_file(p) != 0) return -2;
    }
    static char ob[4096], cb[4096];
    int fd = open("gd", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -2;
    const int on = compat_30_getdents(fd, ob, sizeof ob);
    close(fd);
    if (on <= 0) return -1;
    fd = open("gd", O_RDONLY | O_DIRECTORY);
    const int cn = __getdents30(fd, cb, sizeof cb);
    close(fd);
    if (cn <= 0) return -3;
    uint32_t oh = OLD_DIGEST_INIT, ch = OLD_DIGEST_INIT;
    for (int pos = 0; pos < on;) {
        const unsigned namlen = (unsigned char)ob[pos + 7];
        const unsigned reclen = old_get32(ob, (size_t)pos + 4) & 0xffffu;
        if (reclen != ((namlen + 12) & ~3u) || pos + (int)reclen > on) return -4;
        if (!old_zero(ob, (size_t)pos + 8 + namlen, reclen - 8 - namlen)) return -5;
        oh = old_digest(oh, old_get32(ob, (size_t)pos));
        oh = old_digest(oh, (unsigned char)ob[pos + 6]);
        oh = old_digest_bytes(oh, ob + pos + 8, namlen);
        // For the host's reader of the disk the run leaves: the number,
        // the name's length and its first 64 bytes (a console line is short).
        char prefix[65];
        const unsigned plen = namlen < 64 ? namlen : 64;
        memcpy(prefix, ob + pos + 8, plen);
        prefix[plen] = '\0';
        printf("oldent gd %u %u %s\n", (unsigned)old_get32(ob, (size_t)pos), namlen, prefix);
        pos += (int)reclen;
    }
    for (int pos = 0; pos < cn;) {
        const struct user_dirent* d = (const struct user_dirent*)(cb + pos);
        ch = old_digest(ch, (uint32_t)d->d_fileno);
        ch = old_digest(ch, d->d_type);
        ch = old_digest_bytes(ch, d->d_name, d->d_namlen);
        pos += d->d_reclen;
    }
    return old_rows_agree(oh, ch);
}
// A buffer below the smallest entry: what __getdents30 answers (tmpfs
// gives nothing, the fast file system EINVAL), never an endless read.
static long r_getdents30_small(void) {
    (void)mkdir("gd", 0755);
    static char ob[8];
    int fd = open("gd", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -2;
    const int r = compat_30_getdents(fd, ob, sizeof ob);
    const int re = errno;
    close(fd);
    fd = open("gd", O_RDONLY | O_DIRECTORY);
    const int c = __getdents30(fd, ob, sizeof ob);
    const int ce = errno;
    close(fd);
    if (r != c || (r < 0 && re != ce)) return -9;
    return 0;
}
// A file is no directory.
static long r_getdents30_file(void) {
    if (old_make_file("s13") != 0) return -2;
    static char ob[512];
    const int fd = open("s13", O_RDONLY);
    if (fd < 0) return -2;
    const int r = compat_30_getdents(fd, ob, sizeof ob);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

// 161: the 28 bytes of __getfh30's handle; 299 and 392 by it, beside
// __stat50 of the path; 298 opens the same file.
static int old_handle(const char* path, unsigned char* fh) {
    if (old_make_file(path) != 0) return -2;
    static unsigned char cur[64];
    size_t size = sizeof cur;
    if (__getfh30(path, cur, &size) != 0 || size != OLD_FH_SIZE) return -3;
    memset(fh, 0xa5, OLD_FH_SIZE + 4);
    if (compat_30_getfh(path, fh) != 0) return -1;
    if (fh[OLD_FH_SIZE] != 0xa5) return -4;
    return old_memeq(fh, cur, OLD_FH_SIZE) ? 0 : -5;
}
static long r_getfh30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4];
    return old_handle("h30", fh);
}
static long r_fhstat30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4], o[104], o2[104];
    static struct user_stat st;
    const int r = old_handle("h30", fh);
    if (r != 0) return r - 10;
    if (compat_30_fhstat(fh, o) != 0) return -1;
    if (compat_30___fhstat30(fh, o2) != 0) return -1;
    if (!old_memeq(o, o2, sizeof o)) return -6;
    if (__stat50("h30", &st) != 0) return -3;
    return old_rows_agree(old_stat13_digest(o), old_stat_digest_cur(&st, 32));
}
static long r_fhopen30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4];
    static struct user_stat a, b;
    const int r = old_handle("h30", fh);
    if (r != 0) return r - 10;
    const int fd = compat_30_fhopen(fh, O_RDONLY);
    if (fd < 0) return -1;
    const int c = __fstat50(fd, &a);
    close(fd);
    if (c != 0 || __stat50("h30", &b) != 0) return -3;
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev ? 0 : -6;
}
static long r_fhstatvfs1_30(void) {
    static unsigned char fh[OLD_FH_SIZE + 4];
    static struct user_statvfs a, b;
    const int r = old_handle("h30", fh);
    if (r != 0) return r - 10;
    if (compat_30_fhstatvfs1(fh, &a, ST_WAIT) != 0) return -1;
    if (statvfs1("h30", &b, ST_WAIT) != 0) return -3;
    return old_rows_agree(old_statfs12_digest_cur(&a), old_statfs12_digest_cur(&b));
}
static long r_fhstat30_stale(void) {
    static unsigned char fh[OLD_FH_SIZE], o[104];
    memset(fh, 0x5c, sizeof fh);
    return compat_30_fhstat(fh, o);
}
// The handle calls are privileged.
static long r_getfh30_unprivileged(void) {
    static unsigned char fh[OLD_FH_SIZE];
    if (old_make_file("h30u") != 0) return -2;
    return compat_30_getfh("h30u", fh);
}

// ---- time

// ---- sig

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("295 on a null context: EFAULT", r_sigreturn14_null, -1, EFAULT),

    // ---- fs
    ROW_BOARD("278 stat13: the 1.3 record of __stat50's", r_stat13, 0, 0),
    ROW_BOARD("280 lstat13: the 1.3 record of a link", r_lstat13, 0, 0),
    ROW_BOARD("279 fstat13: the 1.3 record of __fstat50's", r_fstat13, 0, 0),
    ROW_BOARD("278 stat13: a missing file", r_stat13_missing, -1, ENOENT),
    ROW_BOARD("272 getdents: the names and numbers of __getdents30", r_getdents30, 0, 0),
    ROW_BOARD("272 getdents: 8 bytes, as __getdents30 answers", r_getdents30_small, 0, 0),
    ROW_BOARD("272 getdents: a file is no directory", r_getdents30_file, -1, EINVAL),
    ROW_BOARD("161 getfh: unprivileged", r_getfh30_unprivileged, -1, EPERM),
    ROW_PRIV("161 getfh: the 28 bytes of __getfh30's handle", r_getfh30, 0, 0),
    ROW_PRIV("299 and 392 fhstat: the 1.3 record by handle", r_fhstat30, 0, 0),
    ROW_PRIV("298 fhopen: the handle's file", r_fhopen30, 0, 0),
    ROW_PRIV("359 fhstatvfs1: the current record by a 28-byte handle", r_fhstatvfs1_30, 0, 0),
    ROW_PRIV("299 fhstat: a handle of no mount", r_fhstat30_stale, -1, ESTALE),

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
