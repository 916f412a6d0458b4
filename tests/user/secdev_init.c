// The init of the securelevel root (tests/ffsboot/secdev.manifest.in): at
// levels 0, 1 and 2 a root process other than init opens the disk holding
// the mounted root through each of its device nodes, init updates the
// flags of a second disk's mount on /mnt, a disk under a mounted
// concatenated disk counts as mounted, and a revoke of the root's block
// device returns and leaves the file system working.  One line per row;
// "secdev: passed" at the end when every row gave its answer.

#include "fs_user.h"

#define MNT_NOEXEC 0x00000004
#define MNT_NOSUID 0x00000008
#define MNT_NODEV 0x00000010
#define MNT_RELOAD 0x00040000
#define MNT_FORCE 0x00080000

int revoke(const char* path);

static int fails;

struct ufs_args {
    const char* fspec;
};

static int same_bytes(const char* a, const char* b, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static void row(const char* what, int got, int want) {
    printf("secdev: %s: %d%s\n", what, got, got == want ? "" : " (WRONG)");
    if (got != want) fails++;
}

static int set_level(int level) {
    const int name[2] = {1, 9};  // kern.securelevel
    return __sysctl(name, 2, NULL, NULL, &level, sizeof level) == 0 ? 0 : errno;
}

// 0 or the error of opening path with flags.
static int try_open(const char* path, int flags) {
    const int fd = open(path, flags);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// Sector 1, between the boot record and the first partition, read and
// written back unchanged through the whole disk.
static int rewrite_sector(void) {
    static char buf[512];
    const int fd = open("/dev/rwd0c", O_RDWR);
    if (fd < 0) return errno;
    int error = pread(fd, buf, sizeof buf, 0, 512) == 512 ? 0 : errno;
    if (error == 0) error = pwrite(fd, buf, sizeof buf, 0, 512) == 512 ? 0 : errno;
    close(fd);
    return error;
}

struct open_row {
    const char* path;
    int flags;
    int want[3];  // at levels 0, 1, 2
};

// The device rows, in a child: the refusals are no privilege of init's.
static void device_rows(int level) {
    static const struct open_row rows[] = {
        {"/dev/rwd0c", O_RDWR, {0, EPERM, EPERM}},      // the whole disk, root mounted inside it
        {"/dev/rwd0c", O_RDONLY, {0, 0, 0}},
        {"/dev/rwd0a", O_WRONLY, {0, EPERM, EPERM}},    // the root's own partition
        {"/dev/wd0a", O_WRONLY, {EBUSY, EPERM, EPERM}}, // its block device: open by the mount
        {"/dev/rwd0b", O_WRONLY, {0, 0, EPERM}},        // outside the root's sectors
        {"/dev/rwd0e", O_WRONLY, {0, EPERM, EPERM}},    // overlaps the root's last sectors
        {"/dev/rwd1c", O_WRONLY, {0, EPERM, EPERM}},    // the disk mounted on /mnt
        {"/dev/rwd2c", O_WRONLY, {0, 0, EPERM}},        // a third disk, nothing mounted
        {"/dev/rwd3a", O_WRONLY, {0, EPERM, EPERM}},    // the component of the ccd mounted on /ccd
        {"/dev/rwd3c", O_WRONLY, {0, EPERM, EPERM}},    // the whole disk holding it
        {"/dev/rwd3b", O_WRONLY, {0, 0, EPERM}},        // outside the component
        {"/dev/rccd0c", O_WRONLY, {0, EPERM, EPERM}},   // the mounted ccd itself
        {"/dev/kmem", O_WRONLY, {0, EPERM, EPERM}},
        {"/dev/kmem", O_RDONLY, {0, 0, 0}},
    };
    const int pid = fork();
    if (pid == 0) {
        int bad = 0;
        for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
            const int got = try_open(rows[i].path, rows[i].flags);
            const int want = rows[i].want[level];
            printf("secdev: level %d open %s %s: %d%s\n", level, rows[i].path,
                   rows[i].flags == O_RDONLY ? "read" : "write", got, got == want ? "" : " (WRONG)");
            if (got != want) bad++;
        }
        if (level == 0) {
            const int got = rewrite_sector();
            printf("secdev: level 0 rewrite of a sector through /dev/rwd0c: %d%s\n", got, got == 0 ? "" : " (WRONG)");
            if (got != 0) bad++;
        }
        raw_exit(bad);
    }
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid || status != 0) {
        printf("secdev: level %d device rows failed (status %d)\n", level, status);
        fails++;
    }
}

// A mount of /dev/wd1a on /mnt, or an update of it, with flags; 0 or the
// error.
static int mount_mnt(int flags) {
    struct ufs_args args = {"/dev/wd1a"};
    return __mount50("ffs", "/mnt", flags, &args, sizeof args) == 0 ? 0 : errno;
}

// The concatenated disk ccd0 made of /dev/wd3a alone, without a label (its
// raw partition is then the component's file system), mounted read-only on
// /ccd; 0 or the first error.
struct ccd_config {
    char** cio_disks;
    unsigned cio_ndisks;
    int cio_ileave;
    int cio_flags;
    int cio_unit;
    unsigned cio_pad;
    unsigned long long cio_size;
};
#define CCDIOCSET 0xc0204610UL
#define CCDF_NOLABEL 0x04

static int mount_ccd(void) {
    static char component[] = "/dev/wd3a";
    static char* disks[] = {component};
    struct ccd_config cc = {disks, 1, 0, CCDF_NOLABEL, 0, 0, 0};
    const int fd = open("/dev/rccd0c", O_RDWR);
    if (fd < 0) return errno;
    int error = ioctl(fd, CCDIOCSET, &cc) == 0 ? 0 : errno;
    close(fd);
    struct ufs_args args = {"/dev/ccd0c"};
    if (error == 0) error = __mount50("ffs", "/ccd", MNT_RDONLY, &args, sizeof args) == 0 ? 0 : errno;
    return error;
}

static unsigned mnt_flags(void) {
    static struct user_statvfs sv;
    return statvfs1("/mnt", &sv, ST_WAIT) == 0 ? (unsigned)sv.f_flag : 0xffffffffu;
}

// The root's block device revoked: the call returns, and the root still
// takes a file and gives it back.
static void revoke_rows(void) {
    row("revoke of /dev/wd0a with the root mounted on it", revoke("/dev/wd0a"), 0);
    row("second revoke of /dev/wd0a", revoke("/dev/wd0a"), 0);
    const int fd = open("/after-revoke", O_RDWR | O_CREAT, 0644);
    static const char text[] = "still here";
    static char back[sizeof text];
    int error = fd < 0 ? errno : 0;
    if (error == 0 && write(fd, text, sizeof text) != (int)sizeof text) error = errno;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (error == 0 && pread(fd, back, sizeof back, 0, 0) != (int)sizeof back) error = errno;
    if (error == 0 && !same_bytes(back, text, sizeof text)) error = -1;
    if (fd >= 0) close(fd);
    row("a file written, synced and read back on the root after the revoke", error, 0);
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    const unsigned guarded = MNT_NOSUID | MNT_NODEV | MNT_NOEXEC;

    row("level 0", set_level(0), 0);
    row("level 0 update of / to read-write", fs_root_read_write() == 0 ? 0 : errno, 0);
    row("level 0 mount of wd1a on /mnt with nosuid, nodev, noexec", mount_mnt(guarded), 0);
    row("level 0 /mnt read-write with the three", (mnt_flags() & (MNT_RDONLY | guarded)) == guarded, 1);
    row("level 0 ccd0 of wd3a mounted read-only on /ccd", mount_ccd(), 0);
    device_rows(0);

    row("level 1", set_level(1), 0);
    device_rows(1);
    row("level 1 update of /mnt dropping nodev", mount_mnt(MNT_UPDATE | MNT_NOSUID | MNT_NOEXEC), 0);
    row("level 1 /mnt without nodev", (mnt_flags() & guarded) == (MNT_NOSUID | MNT_NOEXEC), 1);
    row("level 1 update of /mnt taking nodev again", mount_mnt(MNT_UPDATE | guarded), 0);
    revoke_rows();
    sync();

    row("level 2", set_level(2), 0);
    device_rows(2);
    row("level 2 update of /mnt keeping read-write", mount_mnt(MNT_UPDATE | guarded), EPERM);
    row("level 2 read-only update dropping the three", mount_mnt(MNT_UPDATE | MNT_RDONLY | MNT_RELOAD | MNT_FORCE),
        EPERM);
    row("level 2 read-only update dropping nosuid", mount_mnt(MNT_UPDATE | MNT_RDONLY | MNT_NODEV | MNT_NOEXEC),
        EPERM);
    row("level 2 read-only update dropping nodev", mount_mnt(MNT_UPDATE | MNT_RDONLY | MNT_NOSUID | MNT_NOEXEC),
        EPERM);
    row("level 2 read-only update dropping noexec", mount_mnt(MNT_UPDATE | MNT_RDONLY | MNT_NOSUID | MNT_NODEV),
        EPERM);
    row("level 2 /mnt still read-write with the three", (mnt_flags() & (MNT_RDONLY | guarded)) == guarded, 1);
    row("level 2 read-only update keeping the three", mount_mnt(MNT_UPDATE | MNT_RDONLY | guarded), 0);
    row("level 2 /mnt read-only with the three", (mnt_flags() & (MNT_RDONLY | guarded)) == (MNT_RDONLY | guarded), 1);
    row("level 2 new mount", mount_mnt(MNT_RDONLY | guarded), EPERM);
    row("level 2 lowered by init", set_level(0), 0);

    printf("secdev: %s, %d failed rows\n", fails == 0 ? "passed" : "failed", fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
