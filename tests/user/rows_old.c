// Rows of the older-release call forms beside each other on one object:
// file status of releases 1.3 and 3.0, the 2.0 file-system record and
// mount list, the 3.0 directory entries, the 1.3 signal mask, the 1.4 and
// 5.0 IPC records and the 5.0 time-outs.  The records are declared in
// plain C, so each convention lays them out as its programs do: on this
// board a native build meets the older-release handlers, one of the
// older ARM convention the sorvik32 environment's.  No host has these
// numbers: every row is board only, its function under #ifndef ROWS_NATIVE.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "compat_user.h"
#include "fs_user.h"
#include "ipc_user.h"

struct ots {
    int32_t sec, nsec;
};
// 1.3: the size follows the change time (natively after a pad word).
struct ostat13 {
    uint32_t dev, ino, mode, nlink, uid, gid, rdev;
    struct ots atime, mtime, ctime;
    int64_t size, blocks;
    uint32_t blksize, flags, gen, spare0;
    struct ots birthtime;
    uint32_t spare1;
};
struct ostat30 {
    uint32_t dev, mode;
    uint64_t ino;
    uint32_t nlink, uid, gid, rdev;
    struct ots atime, mtime, ctime, birthtime;
    int64_t size, blocks;
    uint32_t blksize, flags, gen, spare[2];
};
struct ostatfs20 {
    int16_t type;
    uint16_t oflags;
    int32_t bsize, iosize, blocks, bfree, bavail, files, ffree;
    uint32_t fsid[2], owner;
    int32_t spare[4];
    char fstypename[16], mntonname[90], mntfromname[90];
};
_Static_assert(sizeof(struct ostatfs20) == 256, "2.0 statfs");
struct omsqid13 {
    struct ipc_perm perm;
    uint32_t qnum, qbytes;
    int32_t lspid, lrpid, stime, rtime, ctime;
    uint32_t first, last, cbytes;
};
_Static_assert(sizeof(struct omsqid13) == 68, "5.0 msqid_ds");

static int make_file(const char* name) {
    (void)unlink(name);
    const int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0640);
    if (fd < 0) return -1;
    if (write(fd, "hello", 5) != 5) return -1;
    return fd;
}

// ---- file status
static long r_stat13(void) {
    const int fd = make_file("o13");
    if (fd < 0) return -2;
    static struct ostat13 s, l, f;
    if (compat_30___stat13("o13", &s) != 0 || compat_30___lstat13("o13", &l) != 0 ||
        compat_30___fstat13(fd, &f) != 0)
        return -1;
    close(fd);
    if (s.size != 5 || (s.mode & 0170777) != 0100640 || s.nlink != 1) return 1;
    if (l.ino != s.ino || f.ino != s.ino || f.size != 5 || l.mtime.sec != s.mtime.sec) return 2;
    if (s.blksize == 0 || s.spare0 != 0 || s.spare1 != 0) return 3;
    return 0;
}
static long r_stat30(void) {
    const int fd = make_file("o30");
    if (fd < 0) return -2;
    static struct ostat30 s, f;
    static struct ostat13 o;
    if (compat_50___stat30("o30", &s) != 0 || compat_50___fstat30(fd, &f) != 0 || compat_30___stat13("o30", &o) != 0)
        return -1;
    close(fd);
    if (s.size != 5 || (s.mode & 0170777) != 0100640 || s.nlink != 1) return 1;
    if (f.ino != s.ino || (uint32_t)s.ino != o.ino || s.mtime.sec != o.mtime.sec) return 2;
    if (s.spare[0] != 0 || s.spare[1] != 0) return 3;
    return 0;
}
static long r_lstat30_missing(void) {
    static struct ostat30 s;
    (void)unlink("o30none");
    return compat_50___lstat30("o30none", &s);
}
// 5.0 utimes: two 8-byte timevals, read back through the 3.0 status.
static long r_utimes50(void) {
    const int fd = make_file("out");
    if (fd < 0) return -2;
    close(fd);
    const int32_t tv[4] = {1000, 0, 2000, 0};
    if (compat_50_utimes("out", tv) != 0) return -1;
    static struct ostat30 s;
    if (compat_50___stat30("out", &s) != 0) return -3;
    return s.atime.sec == 1000 && s.mtime.sec == 2000 ? 0 : 1;
}

// ---- file systems and directories
static long r_statfs20(void) {
    const int fd = make_file("osf");
    if (fd < 0) return -2;
    static struct ostatfs20 a, b;
    if (compat_20_statfs("osf", &a) != 0 || compat_20_fstatfs(fd, &b) != 0) return -1;
    close(fd);
    if (a.bsize <= 0 || a.mntonname[0] != '/' || a.fsid[0] != b.fsid[0] || a.fsid[1] != b.fsid[1]) return 1;
    if (a.fstypename[15] != 0 && a.fstypename[0] == 0) return 2;
    return 0;
}
// With no buffer every mount counts; one record's room gives one.
static long r_getfsstat20(void) {
    const int n = compat_20_getfsstat(NULL, 0, 1);
    if (n < 1) return -1;
    static struct ostatfs20 one[2];
    memset(one, 0x5a, sizeof one);
    const int m = compat_20_getfsstat(one, sizeof one[0], 1);
    if (m != 1) return 100 + m;
    if (one[0].mntonname[0] != '/') return 2;
    return ((unsigned char*)&one[1])[0] == 0x5a ? 0 : 3;
}
// The 3.0 entries: 32-bit number, 16-bit length, type, name length, name.
static long r_getdents30(void) {
    const int f = make_file("oldent");
    if (f < 0) return -2;
    close(f);
    const int fd = open(".", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char buf[4096];
    const int n = compat_30_getdents(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return -1;
    for (int at = 0; at + 8 <= n;) {
        const unsigned reclen = buf[at + 4] | buf[at + 5] << 8;
        const unsigned namlen = buf[at + 7];
        if (reclen < 12 || reclen % 4 != 0 || at + (int)reclen > n) return 1;
        const unsigned char* nm = buf + at + 8;
        if (namlen == 6 && nm[0] == 'o' && nm[1] == 'l' && nm[2] == 'd' && nm[3] == 'e' && nm[4] == 'n' &&
            nm[5] == 't' && nm[6] == 0)
            return reclen == ((6 + 12) & ~3u) ? 0 : 2;
        at += (int)reclen;
    }
    return 3;
}

// ---- signals
// 1.3's one-word mask: block SIGUSR1, the old word comes back.
static long r_sigprocmask13(void) {
    const int bit = 1 << (SIGUSR1 - 1);
    const int before = compat_13_sigprocmask(1, bit);  // block
    const int during = compat_13_sigprocmask(3, before);  // set back
    const int after = compat_13_sigprocmask(1, 0);
    return (during & bit) != 0 && (after & bit) == (before & bit) ? 0 : 1;
}

// ---- ipc
// The 5.0 queue record: status, then a set of the mode the current call sees.
static long r_msgctl13(void) {
    const int id = msgget(0, 0x200 | 0600);
    if (id < 0) return -2;
    static struct omsqid13 o;
    long r = 0;
    if (compat_50___msgctl13(id, 2, &o) != 0) r = -1;
    else if ((o.perm.mode & 0777) != 0600 || o.perm.uid != o.perm.cuid || o.qbytes == 0 || o.first != 0)
        r = 1;
    else {
        o.perm.mode = 0640;
        static struct msqid_ds cur;
        if (compat_50___msgctl13(id, 1, &o) != 0 || __msgctl50(id, 2, &cur) != 0) r = -3;
        else if ((cur.msg_perm.mode & 0777) != 0640) r = 2;
    }
    (void)__msgctl50(id, 0, NULL);
    return r;
}
// 1.4: 16-bit ids, creator first; mode at 8.
static long r_msgctl14(void) {
    const int id = msgget(0, 0x200 | 0600);
    if (id < 0) return -2;
    static unsigned char o[84];
    long r = 0;
    if (compat_14_msgctl(id, 2, o) != 0) r = -1;
    else if ((((unsigned)o[8] | (unsigned)o[9] << 8) & 0777) != 0600) r = 1;
    (void)__msgctl50(id, 0, NULL);
    return r;
}

// ---- 5.0 time-outs
static long r_select50(void) {
    const int fd = make_file("osel");
    if (fd < 0) return -2;
    uint32_t set[8] = {0};
    set[fd / 32] |= 1u << (fd % 32);
    const int32_t tv[2] = {0, 0};
    const int n = compat_50_select(fd + 1, set, NULL, NULL, tv);
    close(fd);
    return n;
}
static long r_select50_bad_usec(void) {
    const int32_t tv[2] = {0, 1000000};
    return compat_50_select(0, NULL, NULL, NULL, tv);
}
static long r_kevent50_poll(void) {
    const int q = kqueue();
    if (q < 0) return -2;
    const int32_t ts[2] = {0, 0};
    static unsigned char ev[64];
    const int n = compat_50_kevent(q, NULL, 0, ev, 1, ts);
    close(q);
    return n;
}

#endif

static const struct row rows[] = {
    // ---- file status
    ROW_BOARD("1.3 stat, lstat and fstat of a 5-byte file agree", r_stat13, 0, 0),
    ROW_BOARD("3.0 stat and fstat agree with 1.3", r_stat30, 0, 0),
    ROW_BOARD("3.0 lstat of a missing name", r_lstat30_missing, -1, ENOENT),
    ROW_BOARD("5.0 utimes sets both times", r_utimes50, 0, 0),
    // ---- file systems and directories
    ROW_BOARD("2.0 statfs and fstatfs of one file system", r_statfs20, 0, 0),
    ROW_BOARD("2.0 getfsstat counts, and fills one record's room", r_getfsstat20, 0, 0),
    ROW_BOARD("3.0 getdents finds a new name", r_getdents30, 0, 0),
    // ---- signals
    ROW_BOARD("1.3 sigprocmask blocks and restores", r_sigprocmask13, 0, 0),
    // ---- ipc
    ROW_BOARD("5.0 msgctl status and set", r_msgctl13, 0, 0),
    ROW_BOARD("1.4 msgctl status", r_msgctl14, 0, 0),
    // ---- 5.0 time-outs
    ROW_BOARD("5.0 select of a ready file with a zero time-out", r_select50, 1, 0),
    ROW_BOARD("5.0 select with a million microseconds", r_select50_bad_usec, -1, EINVAL),
    ROW_BOARD("5.0 kevent polls an empty queue", r_kevent50_poll, 0, 0),
};

ROWS_MAIN(rows)
