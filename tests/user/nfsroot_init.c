// The init program of a diskless boot: reports the root it runs from,
// reads a file the server put in the export, writes a report the server
// reads back, and halts.  The console is the export's device node, so
// opening it proves the node carries the board's own numbers.

#include "fs_user.h"

#define REPORT "/var/nfsroot-report"

static int copy_out(const char* path, char* buf, int size) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    const int n = read(fd, buf, (size_t)size - 1);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

static int write_report(const struct user_statvfs* sv, const char* motd) {
    static char text[1200];
    const int n = snprintf(text, sizeof text, "init ran as pid %d from %s (%s)\nmotd: %s", getpid(),
                           sv->f_mntfromname, sv->f_fstypename, motd);
    const int fd = open(REPORT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    int error = write(fd, text, (size_t)n) == n ? 0 : errno;
    if (error == 0 && fsync(fd) != 0) error = errno;
    close(fd);
    return error;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("init: running from the root file system\n");
    static struct user_statvfs sv;
    if (statvfs1("/", &sv, ST_WAIT) != 0) {
        printf("init: statvfs of / failed: error %d\n", errno);
    } else {
        printf("init: / is %s from %s, %s\n", sv.f_fstypename, sv.f_mntfromname,
               (sv.f_flag & MNT_RDONLY) ? "read-only" : "read-write");
        static char motd[256];
        if (copy_out("/etc/motd", motd, sizeof motd) < 0)
            printf("init: /etc/motd: error %d\n", errno);
        else if (write_report(&sv, motd) != 0)
            printf("init: %s: error %d\n", REPORT, errno);
        else
            printf("init: wrote %s\n", REPORT);
    }
    printf("init: halting\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
