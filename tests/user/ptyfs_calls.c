// The pseudo-terminal file system on /dev/pts, through the system calls:
// root mounts it (a 12-byte version-2 record refused); an ordinary user
// may not mount it, takes a pair from the multiplexer and finds its slave
// named "/dev/pts/N", listed there and owned by it with the mount's group
// and mode, and gone once the master is closed; after the unmount a pair
// has its built-in name again.  A process chrooted to /dev gets its slave
// named from its own root ("/pts/N"); one chrooted where no ptyfs is
// below its root gets no pair.
// The ordinary user's part runs in a child, whose exit status is its
// count of failed checks.  With "mount" or "unmount" the program only
// mounts or unmounts (the pty rows run over the mount between).

#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"

int ioctl(int fd, unsigned long com, ...);
int chroot(const char* path);

#define TIOCPTMGET 0x48087446UL
#define TIOCPTSNAME 0x48087448UL

struct ptmget {
    int cfd;
    int sfd;
    char cn[1024];
    char sn[1024];
};
_Static_assert(sizeof(struct ptmget) == 2056, "pair record");

struct ptyfs_args {
    int version;
    unsigned gid;
    unsigned mode;
    int flags;
};

#define TTY_GROUP 4
#define SLAVE_MODE 0620
#define USER_ID 1000
#define S_IFMT_ 0170000
#define S_IFCHR_ 0020000

static struct ptmget pm, again;

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

static int prefixed(const char* s, const char* p) {
    while (*p != '\0' && *s == *p) s++, p++;
    return *p == '\0';
}

// Whether the listing of /dev/pts names name (and always "." and "..").
static int listed(const char* name) {
    static char buf[4096];
    const int fd = open("/dev/pts", O_RDONLY);
    if (fd < 0) return -1;
    int found = 0, dots = 0;
    for (;;) {
        const int n = __getdents30(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (int off = 0; off < n;) {
            const char* d_name = buf + off + 13;
            const unsigned short reclen = *(const unsigned short*)(buf + off + 8);
            if (streq(d_name, name)) found = 1;
            if (streq(d_name, ".") || streq(d_name, "..")) dots++;
            if (reclen == 0) break;
            off += reclen;
        }
    }
    close(fd);
    return dots == 2 ? found : -1;
}

static int mount_pts(int version, size_t len) {
    struct ptyfs_args a = {version, TTY_GROUP, SLAVE_MODE, 0};
    return __mount50("ptyfs", "/dev/pts", 0, &a, len);
}

// The ordinary user's pair through the mount.
static void as_user(void) {
    CHECK(setuid(USER_ID) == 0);
    CHECK(mount_pts(2, sizeof(struct ptyfs_args)) == -1 && errno == EPERM);

    const int mux = open("/dev/ptmctl", O_RDWR);
    CHECK(mux >= 0);
    CHECK(ioctl(mux, TIOCPTMGET, &pm) == 0);
    close(mux);
    printf("slave %s\n", pm.sn);
    CHECK(prefixed(pm.sn, "/dev/pts/"));
    CHECK(streq(pm.cn, "/dev/null"));
    CHECK(ioctl(pm.cfd, TIOCPTSNAME, &again) == 0 && streq(again.sn, pm.sn));

    const char* index = pm.sn + 9;
    CHECK(listed(index) == 1);
    struct user_stat st, fst;
    CHECK(__stat50(pm.sn, &st) == 0);
    CHECK((st.st_mode & S_IFMT_) == S_IFCHR_);
    CHECK((st.st_mode & 07777) == SLAVE_MODE);
    CHECK(st.st_uid == USER_ID);
    CHECK(st.st_gid == TTY_GROUP);
    CHECK(__fstat50(pm.sfd, &fst) == 0 && fst.st_rdev == st.st_rdev);
    CHECK(write(pm.sfd, "x\n", 2) == 2);
    char c[4];
    CHECK(read(pm.cfd, c, sizeof c) >= 1 && c[0] == 'x');

    close(pm.sfd);
    close(pm.cfd);
    CHECK(__stat50(pm.sn, &st) == -1 && errno == ENOENT);
    CHECK(listed(index) == 0);
    raw_exit(failures);
}

// Root chrooted to /dev: the mount is found under the new root and the
// slave named as the process sees it.
static void chrooted(void) {
    CHECK(chroot("/dev") == 0);
    const int mux = open("/ptmctl", O_RDWR);
    CHECK(mux >= 0);
    CHECK(ioctl(mux, TIOCPTMGET, &pm) == 0);
    close(mux);
    printf("chrooted slave %s\n", pm.sn);
    CHECK(prefixed(pm.sn, "/pts/"));
    struct user_stat st;
    CHECK(__stat50(pm.sn, &st) == 0 && (st.st_mode & S_IFMT_) == S_IFCHR_);
    close(pm.sfd);
    close(pm.cfd);
    raw_exit(failures);
}

// Chrooted where no ptyfs is mounted below the root: the multiplexer,
// opened before, finds no mount to serve the caller.
static void jailed(void) {
    const int mux = open("/dev/ptmctl", O_RDWR);
    CHECK(mux >= 0);
    CHECK(mkdir("/ptyjail", 0755) == 0 || errno == EEXIST);
    CHECK(chroot("/ptyjail") == 0);
    CHECK(ioctl(mux, TIOCPTMGET, &pm) == -1 && errno == EOPNOTSUPP);
    close(mux);
    raw_exit(failures);
}

static void in_child(void (*fn)(void)) {
    const int pid = fork();
    if (pid == 0) fn();
    int status = -1;
    CHECK(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    CHECK(status == 0);
}

int main(int argc, char** argv) {
    CHECK(mkdir("/dev/pts", 0755) == 0 || errno == EEXIST);
    if (argc > 1 && streq(argv[1], "mount")) {
        CHECK(mount_pts(2, sizeof(struct ptyfs_args)) == 0);
        return 0;
    }
    if (argc > 1 && streq(argv[1], "unmount")) {
        CHECK(unmount("/dev/pts", 0) == 0);
        return 0;
    }
    CHECK(mount_pts(2, 12) == -1 && errno == EINVAL);
    CHECK(mount_pts(3, sizeof(struct ptyfs_args)) == -1 && errno == EINVAL);
    CHECK(mount_pts(2, sizeof(struct ptyfs_args)) == 0);
    CHECK(listed("0") == 0);

    in_child(as_user);
    in_child(chrooted);
    in_child(jailed);

    CHECK(unmount("/dev/pts", 0) == 0);
    const int mux = open("/dev/ptmctl", O_RDWR);
    CHECK(mux >= 0 && ioctl(mux, TIOCPTMGET, &pm) == 0);
    close(mux);
    printf("after unmount %s\n", pm.sn);
    CHECK(prefixed(pm.sn, "/dev/tty"));
    close(pm.sfd);
    close(pm.cfd);
    return 0;
}
