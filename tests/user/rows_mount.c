// Rows of the mount call's argument records by file-system type: records
// of types without 64-bit fields pass as they are, both ways, and unknown
// types fail by name.  Mounting is privileged and the records are this
// system's, so every row is the board's, run in the program's scratch
// directory: the ordinary user's refusals, the rest by the superuser.  With the boot word "mountfs" the runners
// give wd0 (an FFS image made by the host's mkffsimage), wd1 (a FAT image
// made by mkfs.fat), one vnode disk and their nodes in the root: ffs is
// mounted from a copy of wd0 configured on vnd0, msdos from wd1.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "fs_user.h"
#include "tmpfs_user.h"
int mkdir(const char* path, unsigned mode);
int __mount50(const char* type, const char* path, int flags, void* data, size_t len);
int unmount(const char* path, int flags);
#define MNT_GETARGS 0x00400000
#define MNT_RDONLY 0x00000001
int ioctl(int fd, unsigned long com, ...);


static uint32_t record[4];

static long r_tmpfs_passes_through(void) {
    static struct tmpfs_args ta = {1, 0, 0, 1 << 20, 0, 0, 0750, 0};
    if (mkdir("m-tmpfs", 0755) != 0) return -2;
    if (__mount50("tmpfs", "m-tmpfs", 0, &ta, sizeof ta) != 0) return -3;
    static struct tmpfs_args back = {1, 0, 0, 0, 0, 0, 0, 0};  // the version asked for
    const long n = __mount50("tmpfs", "m-tmpfs", MNT_GETARGS, &back, sizeof back);
    if (unmount("m-tmpfs", 0) != 0) return -4;
    if (n != (long)sizeof back) return -5;
    return back.version == 1 && back.size_max == (1 << 20) && (back.mode & 07777) == 0750;
}
static long r_unknown_type(void) {
    mkdir("m-none", 0755);
    return __mount50("nosuchfs", "m-none", 0, record, 12);
}

// The vnode disk's short configuration record: no field moves between
// conventions.
struct vnd_config_short {
    const char* vc_file;
    int vc_flags;
    uint32_t vc_geom[4];
    uint32_t vc_osize;
};
_Static_assert(sizeof(struct vnd_config_short) == 28, "vnd configuration");
#define VNDIOCSET_SHORT 0xc01c4600UL
#define VNDIOCCLR_SHORT 0x801c4601UL
#define FFS_IMAGE_BYTES (4 * 1024 * 1024)

static unsigned char chunk[65536];

// wd0's image, copied once into a file of the scratch directory.
static int ffs_image(void) {
    static int copied;
    if (copied) return 0;
    const int from = open("/wd0d", O_RDONLY);
    if (from < 0) return -1;
    const int to = open("ffs.img", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (to < 0) return -1;
    for (long done = 0; done < FFS_IMAGE_BYTES; done += sizeof chunk)
        if (read(from, chunk, sizeof chunk) != (int)sizeof chunk || write(to, chunk, sizeof chunk) != (int)sizeof chunk)
            return -1;
    close(from);
    close(to);
    copied = 1;
    return 0;
}

// The image's /etc/motd through a mount on dir.
static int motd_reads(const char* dir) {
    static const char want[] = "Welcome to the fast file system.\n";
    char path[64], got[64];
    snprintf(path, sizeof path, "%s/etc/motd", dir);
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    const int n = read(fd, got, sizeof got);
    close(fd);
    if (n != (int)sizeof want - 1) return 0;
    for (int i = 0; i < n; i++)
        if (got[i] != want[i]) return 0;
    return 1;
}

// ffs on vnd0 with the record's length len; a mount that succeeds is read,
// its arguments read back (4 bytes) and taken down again.  Bits: 1 mount
// made, 2 file read, 4 arguments' length; or the mount's failure.
static long ffs_on_vnd(size_t len) {
    if (ffs_image() != 0) return -2;
    mkdir("m-ffs", 0755);
    const int vnd = open("/rvnd0d", O_RDWR);
    if (vnd < 0) return -3;
    struct vnd_config_short vc = {"ffs.img", 0, {0, 0, 0, 0}, 0};
    if (ioctl(vnd, VNDIOCSET_SHORT, &vc) != 0) return -4;
    static struct {
        const char* fspec;
    } ua = {"/vnd0d"};
    long r = __mount50("ffs", "m-ffs", MNT_RDONLY, &ua, len);
    const int saved = errno;
    if (r == 0) {
        r = 1 | (motd_reads("m-ffs") ? 2 : 0);
        static struct {
            const char* fspec;
        } back;
        if (__mount50("ffs", "m-ffs", MNT_GETARGS, &back, sizeof back) == (long)sizeof back) r |= 4;
        if (unmount("m-ffs", 0) != 0) r = -5;
    }
    if (ioctl(vnd, VNDIOCCLR_SHORT, &vc) != 0) r = -6;
    close(vnd);
    errno = saved;
    return r;
}
static long r_ffs_length_0(void) { return ffs_on_vnd(0); }
static long r_ffs_length_2(void) { return ffs_on_vnd(2); }
static long r_ffs_length_5(void) { return ffs_on_vnd(5); }
static long r_ffs_record(void) { return ffs_on_vnd(sizeof(const char*)); }

// mfs's record is 120 bytes: 116 is refused.
static long r_mfs_116(void) {
    static uint32_t mfs[30];
    mkdir("m-mfs", 0755);
    return __mount50("mfs", "m-mfs", 0, mfs, 116);
}

// The msdos record: its export block is never taken (bytes of 0xa5 go in),
// and the arguments read back are the mount's with a zero export block.
struct msdosfs_args {
    const char* fspec;
    uint8_t export_args[108];
    uint32_t uid, gid, mask, flags, version, dirmask;
    int32_t gmtoff;
};
_Static_assert(sizeof(struct msdosfs_args) == 140, "msdos arguments");
#define FATMNT_VERSIONED 0x10

// An ordinary user's mounts of the disks' file systems, each with its
// whole record: refused before any device is opened.
static long r_user_ffs(void) {
    static struct {
        const char* fspec;
    } ua = {"/wd0d"};
    mkdir("u-ffs", 0755);
    return __mount50("ffs", "u-ffs", MNT_RDONLY, &ua, sizeof ua);
}
static long r_user_msdos(void) {
    static struct msdosfs_args ma = {"/wd1d", {0}, 1000, 100, 0640, FATMNT_VERSIONED, 3, 0750, 0};
    mkdir("u-msdos", 0755);
    return __mount50("msdos", "u-msdos", MNT_RDONLY, &ma, sizeof ma);
}

// Bits: 1 length 140, 2 owner and group, 4 masks, 8 flags, 16 version and
// time-zone offset, 32 export block zero, 64 unmounted.
static long r_msdos_getargs(void) {
    static struct msdosfs_args ma;
    ma.fspec = "/wd1d";
    memset(ma.export_args, 0xa5, sizeof ma.export_args);
    ma.uid = 1000, ma.gid = 100, ma.mask = 0640, ma.flags = FATMNT_VERSIONED;
    ma.version = 3, ma.dirmask = 0750, ma.gmtoff = 3600;
    mkdir("m-msdos", 0755);
    if (__mount50("msdos", "m-msdos", MNT_RDONLY, &ma, sizeof ma) != 0) return -1;
    static struct msdosfs_args back;
    memset(&back, 0xff, sizeof back);
    const long n = __mount50("msdos", "m-msdos", MNT_GETARGS, &back, sizeof back);
    long r = n == (long)sizeof back;
    if (back.uid == 1000 && back.gid == 100) r |= 2;
    if ((back.mask & 0777) == 0640 && (back.dirmask & 0777) == 0750) r |= 4;
    if ((back.flags & FATMNT_VERSIONED) != 0) r |= 8;
    if (back.version == 3 && back.gmtoff == 3600) r |= 16;
    int zero = 1;
    for (unsigned i = 0; i < sizeof back.export_args; i++) zero &= back.export_args[i] == 0;
    if (zero) r |= 32;
    if (unmount("m-msdos", 0) == 0) r |= 64;
    return r;
}

// Arguments asked for into a buffer that cannot be written: the error,
// and the mount is still there to be taken down.
static long r_msdos_getargs_fault(void) {
    static struct msdosfs_args ma = {"/wd1d", {0}, 0, 0, 0755, 0, 0, 0, 0};
    mkdir("m-msdos2", 0755);
    if (__mount50("msdos", "m-msdos2", MNT_RDONLY, &ma, sizeof ma) != 0) return -2;
    const long n = __mount50("msdos", "m-msdos2", MNT_GETARGS, (void*)16, sizeof ma);
    const int saved = errno;
    if (unmount("m-msdos2", 0) != 0) return -3;
    errno = saved;
    return n;
}
#endif

static const struct row rows[] = {
    ROW_BOARD("ffs mounted by an ordinary user", r_user_ffs, -1, EPERM),
    ROW_BOARD("msdos mounted by an ordinary user", r_user_msdos, -1, EPERM),
    ROW_PRIV("tmpfs mounted and its arguments read back as given", r_tmpfs_passes_through, 1, 0),
    ROW_PRIV("mount of an unknown type", r_unknown_type, -1, ENODEV),
    // Length 0: the file system's own record length, in both builds.
    ROW_PRIV("ffs on vnd0 with a record length of 0", r_ffs_length_0, 7, 0),
    // The older convention reads its 4-byte record whatever length up to 4
    // comes with it, and refuses longer ones; the board's own programs
    // must give at least the whole record.
    ROW_ABI_PRIV_E("ffs on vnd0 with a record length of 2", r_ffs_length_2, -1, EINVAL, 7, 0),
    ROW_ABI_PRIV_E("ffs on vnd0 with a record length of 5", r_ffs_length_5, 7, 0, -1, EINVAL),
    ROW_PRIV("ffs on vnd0 mounted, read and its arguments read back", r_ffs_record, 7, 0),
    ROW_PRIV("mfs with a 116-byte record", r_mfs_116, -1, EINVAL),
    // The board's own programs get the export block as they gave it; the
    // older convention's wrapper writes it as zeros.
    ROW_ABI_PRIV_E("msdos mounted and its arguments read back", r_msdos_getargs, 95, 0, 127, 0),
    ROW_PRIV("msdos arguments read back into an unwritable buffer", r_msdos_getargs_fault, -1, EFAULT),
};

ROWS_MAIN(rows)
