// The init of a root file system that holds no device nodes (FAT): it
// mounts a tmpfs on /tmp, makes the console's node there and opens it,
// says it runs from the root, reports the root's type, updates the root
// to read-write, writes a file on it ("/fatroot.txt", a line), syncs and
// halts.  The
// host then checks the root volume as any other: clean, with that file.

#include "fs_user.h"

int __mknod50(const char* path, uint32_t mode, uint64_t dev);

static const char kLine[] = "written by init on its own root\n";

// The console's node on a tmpfs of its own: cons is character major 2
// (kern/subr_devsw.cpp), minor 0.
static int console_on_tmpfs(void) {
    struct {
        int32_t version, pad0;
        uint64_t nodes_max;
        int64_t size_max;
        uint32_t uid, gid, mode, pad1;
    } args = {1, 0, 0, 0, 0, 0, 01777, 0};
    if (__mount50("tmpfs", "/tmp", 0, &args, sizeof args) != 0) return -1;
    if (__mknod50("/tmp/console", S_IFCHR | 0600, 2 << 8) != 0) return -1;
    const int fd = open("/tmp/console", O_RDWR);
    if (fd >= 0) {
        user_out_fd = fd;
        user_out_on = 1;
    }
    return fd;
}

static void report_root(void) {
    static struct user_statvfs sv;
    if (statvfs1("/", &sv, ST_WAIT) == 0)
        printf("init: / is %s from %s, %s\n", sv.f_fstypename, sv.f_mntfromname,
               (sv.f_flag & MNT_RDONLY) ? "read-only" : "read-write");
    else
        printf("init: statvfs of / failed: error %d\n", errno);
}

// The FAT mount record of an update: no device, versioned, 0755.
static int root_read_write(void) {
    static uint32_t rec[35];
    rec[30] = 0755;  // mask, at 120
    rec[31] = 0x10;  // FATMNT_VERSIONED, at 124
    rec[32] = 3;     // version, at 128
    rec[33] = 0755;  // dirmask, at 132
    const int r = __mount50("msdos", "/", MNT_UPDATE, rec, sizeof rec);
    printf("init: update of / to read-write: %d (error %d)\n", r, r != 0 ? errno : 0);
    return r;
}

int main(void) {
    if (console_on_tmpfs() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("init: running from the root file system\n");
    report_root();
    if (root_read_write() == 0) report_root();
    const int fd = open("/fatroot.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = fd >= 0 ? write(fd, kLine, sizeof kLine - 1) : -1;
    const int s = fd >= 0 ? fsync(fd) : -1;
    if (fd >= 0) close(fd);
    printf("init: wrote /fatroot.txt: %d bytes, fsync %d (error %d)\n", n, s, s != 0 ? errno : 0);
    printf("init: halting\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
