// Rows of the old numbers of release 1.3 and 1.4: the one-word signal masks, the 1.4 System V IPC records, and the 1.2 statistics (called through the 2.0 numbers).
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a null context: the copy faults before anything is loaded.
static long r_sigreturn13_null(void) { return compat_13_sigreturn(NULL); }

// ---- fs
#include "old_fs_rows.h"

// 157 and 158 beside statvfs1 and fstatvfs1 of the same file's file system.
static long r_statfs20(void) {
    if (old_make_file("sf") != 0) return -2;
    static unsigned char o[256];
    static struct user_statvfs sv;
    memset(o, 0xa5, sizeof o);
    if (compat_20_statfs("sf", o) != 0) return -1;
    if (statvfs1("sf", &sv, ST_WAIT) != 0) return -3;
    // For the host's reader of the disk the run leaves (compat/tests/oldfs_check.py).
    printf("oldstatfs type %d fsize %d bsize %d blocks %d bfree %d bavail %d files %d ffree %d\n",
           (int)(int16_t)old_get32(o, 0), (int)old_get32(o, 4), (int)old_get32(o, 8), (int)old_get32(o, 12),
           (int)old_get32(o, 16), (int)old_get32(o, 20), (int)old_get32(o, 24), (int)old_get32(o, 28));
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
static long r_fstatfs20(void) {
    if (old_make_file("sf") != 0) return -2;
    const int fd = open("sf", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char o[256];
    static struct user_statvfs sv;
    memset(o, 0xa5, sizeof o);
    const int r = compat_20_fstatfs(fd, o);
    const int c = fstatvfs1(fd, &sv, ST_WAIT);
    close(fd);
    if (r != 0) return -1;
    if (c != 0) return -3;
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
// 18: as many file systems as the current count; a 300-byte buffer takes
// one record and nothing past it, the current call's first one.
static long r_getfsstat20(void) {
    const int n = compat_20_getfsstat(NULL, 0, 0);
    if (n < 1) return -1;
    if (n != getvfsstat(NULL, 0, ST_WAIT)) return -3;
    static unsigned char o[2 * 256];
    static struct user_statvfs sv;
    memset(o, 0xa5, sizeof o);
    if (compat_20_getfsstat(o, 300, ST_WAIT) != 1) return -4;
    if (o[256] != 0xa5) return -5;
    if (getvfsstat(&sv, sizeof sv, ST_WAIT) != 1) return -6;
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
// 300 by a handle from getfh; a handle of no mount is ESTALE.
static long r_fhstatfs20(void) {
    if (old_make_file("hf") != 0) return -2;
    static unsigned char fh[64], o[256];
    static struct user_statvfs sv;
    size_t size = sizeof fh;
    if (__getfh30("hf", fh, &size) != 0 || size != OLD_FH_SIZE) return -3;
    if (compat_20_fhstatfs(fh, o) != 0) return -1;
    if (statvfs1("hf", &sv, ST_WAIT) != 0) return -4;
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
static long r_fhstatfs20_stale(void) {
    static unsigned char fh[OLD_FH_SIZE], o[256];
    memset(fh, 0x5c, sizeof fh);
    return compat_20_fhstatfs(fh, o);
}

// ---- time

// ---- sig

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a null context: EFAULT", r_sigreturn13_null, -1, EFAULT),

    // ---- fs
    ROW_BOARD("157 statfs: the 1.2 record of statvfs1's", r_statfs20, 0, 0),
    ROW_BOARD("158 fstatfs: the 1.2 record of fstatvfs1's", r_fstatfs20, 0, 0),
    ROW_BOARD("18 getfsstat: the count, one record in 300 bytes", r_getfsstat20, 0, 0),
    ROW_PRIV("300 fhstatfs: the 1.2 record by handle", r_fhstatfs20, 0, 0),
    ROW_PRIV("300 fhstatfs: a handle of no mount", r_fhstatfs20_stale, -1, ESTALE),

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
