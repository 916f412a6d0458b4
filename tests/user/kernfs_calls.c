// kernfs and fdesc from user space (fs/kernfs/tests/kernfs_board_test.cpp):
// the host name read and written through kernfs against kern.hostname,
// the message buffer holding a line the kernel printed on the console,
// and the descriptor file system's listing, duplicate opens and links.
// argv: "root" or "user", the kernfs mount, the fdesc mount, the line.

#include "fs_user.h"

int dup2(int from, int to);

static char buf[65536];
static char path[96];

static const char* at(const char* dir, const char* name) {
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return path;
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

// The whole file through read calls, as cat reads it; -1 on an error.
static int slurp(const char* p) {
    const int fd = open(p, O_RDONLY);
    if (fd < 0) return -1;
    int total = 0, n;
    while (total < (int)sizeof buf - 1 && (n = read(fd, buf + total, sizeof buf - 1 - (size_t)total)) > 0)
        total += n;
    close(fd);
    if (n < 0) return -1;
    buf[total] = '\0';
    return total;
}

static int kern_hostname(char* out, size_t len) {
    const int mib[2] = {1, 10};
    size_t l = len;
    return __sysctl(mib, 2, out, &l, NULL, 0);
}

static int set_kern_hostname(const char* name) {
    const int mib[2] = {1, 10};
    return __sysctl(mib, 2, NULL, NULL, name, strlen(name));
}

// What kernfs shows is kern.hostname and one newline.
static void same_hostname(const char* kern) {
    char name[256];
    memset(name, 0, sizeof name);
    CHECK(kern_hostname(name, sizeof name) == 0);
    const int n = slurp(at(kern, "hostname"));
    CHECK(n == (int)strlen(name) + 1);
    if (n > 0) {
        CHECK(buf[n - 1] == '\n');
        buf[n - 1] = '\0';
        CHECK(streq(buf, name));
    }
}

static int write_hostname(const char* kern, const char* text, size_t len, int64_t off) {
    const int fd = open(at(kern, "hostname"), O_WRONLY | O_TRUNC);
    if (fd < 0) return -1;
    const int r = off == 0 ? write(fd, text, len) : pwrite(fd, text, len, 0, off);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

static void hostname_rows(int root, const char* kern) {
    char saved[256];
    memset(saved, 0, sizeof saved);
    CHECK(kern_hostname(saved, sizeof saved) == 0);
    same_hostname(kern);
    if (!root) {
        CHECK(open(at(kern, "hostname"), O_WRONLY) == -1 && errno == EACCES);
        same_hostname(kern);
        return;
    }
    // "echo name > hostname": a truncating open, the name and a newline.
    CHECK(write_hostname(kern, "kernfs-board\n", 13, 0) == 13);
    char name[256];
    memset(name, 0, sizeof name);
    CHECK(kern_hostname(name, sizeof name) == 0 && streq(name, "kernfs-board"));
    same_hostname(kern);
    CHECK(set_kern_hostname("from-sysctl") == 0);
    same_hostname(kern);
    CHECK(write_hostname(kern, "x\n", 2, 1) == -1 && errno == EINVAL);
    static char big[300];
    memset(big, 'b', sizeof big);
    CHECK(write_hostname(kern, big, sizeof big, 0) == -1 && errno == EIO);
    CHECK(write_hostname(kern, big, 254, 0) == -1 && errno == EINVAL);
    CHECK(write_hostname(kern, big, 255, 0) == -1 && errno == EINVAL);
    memset(name, 0, sizeof name);
    CHECK(kern_hostname(name, sizeof name) == 0 && streq(name, "from-sysctl"));
    CHECK(set_kern_hostname(saved) == 0);
    same_hostname(kern);
}

// The kernel printed the line on the console just before this program
// ran; the buffer, read from its oldest byte, holds it whole.
static void msgbuf_rows(const char* kern, const char* line) {
    const int n = slurp(at(kern, "msgbuf"));
    CHECK(n > 0);
    const size_t len = strlen(line);
    int found = 0;
    for (int i = 0; !found && i + (int)len < n; i++) {
        size_t k = 0;
        while (k < len && buf[i + k] == line[k]) k++;
        found = k == len && buf[i + len] == '\n';
    }
    CHECK(found);
    struct user_stat st;
    CHECK(__stat50(at(kern, "msgbuf"), &st) == 0 && st.st_size >= n);
}

// Names of the records in a listing, "/"-separated.
static void names_of(int fd, char* out, size_t len) {
    static char d[4096];
    size_t o = 0;
    out[0] = '\0';
    int n;
    while ((n = __getdents30(fd, d, sizeof d)) > 0) {
        for (int at = 0; at < n;) {
            const struct user_dirent* e = (const struct user_dirent*)(d + at);
            for (uint16_t k = 0; k < e->d_namlen && o + 2 < len; k++) out[o++] = e->d_name[k];
            if (o + 2 < len) out[o++] = '/';
            out[o] = '\0';
            at += e->d_reclen;
        }
    }
}

static void fdesc_rows(const char* fdesc) {
    char devfd[64];
    snprintf(devfd, sizeof devfd, "%s/fd", fdesc);
    // Descriptors 0, 1, 2 and 5 only: 0 is "fd" itself (the listing's own
    // descriptor), 5 is open for writing only.
    for (int i = 0; i < 32; i++) close(i);
    CHECK(open(devfd, O_RDONLY | O_DIRECTORY) == 0);
    CHECK(open("/dev/null", O_WRONLY) == 1);
    CHECK(open("/dev/null", O_WRONLY) == 2);
    CHECK(open("/dev/null", O_WRONLY) == 3);
    CHECK(dup2(3, 5) == 5);
    CHECK(close(3) == 0);
    char names[256];
    names_of(0, names, sizeof names);
    CHECK(streq(names, "./../0/1/2/5/"));
    if (!streq(names, "./../0/1/2/5/")) printf("listing: %s\n", names);

    CHECK(open(at(devfd, "5"), O_RDONLY) == -1 && errno == EACCES);
    const int dup = open(at(devfd, "5"), O_WRONLY);
    CHECK(dup == 3);
    struct user_stat a, b;
    CHECK(__fstat50(dup, &a) == 0 && __fstat50(5, &b) == 0);
    CHECK(a.st_rdev == b.st_rdev && a.st_ino == b.st_ino);
    CHECK(close(dup) == 0);
    // A truncating open ("> /dev/fd/1") duplicates too.
    const int trunc = open(at(devfd, "1"), O_WRONLY | O_TRUNC);
    CHECK(trunc == 3);
    CHECK(close(trunc) == 0);
    CHECK(open(at(devfd, "9"), O_RDONLY) == -1 && errno == EBADF);
    CHECK(__stat50(at(devfd, "05"), &a) == 0 && (a.st_mode & S_IFMT) == S_IFCHR);
    CHECK(__stat50(at(devfd, "5x"), &a) == -1 && errno == ENOENT);
    // A directory shows no execute bits.
    CHECK(__stat50(at(devfd, "0"), &a) == 0 && (a.st_mode & S_IFMT) == S_IFDIR && (a.st_mode & 0111) == 0);

    char link[16];
    memset(link, 0, sizeof link);
    CHECK(readlink(at(fdesc, "stdout"), link, sizeof link) == 4 && streq(link, "fd/1"));
    CHECK(__lstat50(at(fdesc, "stdin"), &a) == 0 && (a.st_mode & S_IFMT) == S_IFLNK && a.st_size == 4);

    // The root lists "tty" exactly when the process has a terminal.
    const int rfd = open(fdesc, O_RDONLY | O_DIRECTORY);
    CHECK(rfd == 3);
    names_of(rfd, names, sizeof names);
    const int tty = __stat50(at(fdesc, "tty"), &a) == 0;
    CHECK(streq(names, tty ? "fd/stdin/stdout/stderr/tty/" : "fd/stdin/stdout/stderr/"));
    if (!tty) CHECK(errno == ENXIO);
    CHECK(close(rfd) == 0);
    CHECK(close(1) == 0);
    CHECK(readlink(at(fdesc, "stdout"), link, sizeof link) == 4);
    CHECK(__stat50(at(fdesc, "stdout"), &a) == -1 && errno == EBADF);  // followed to fd/1
}

int main(int argc, char** argv) {
    CHECK(argc == 5);
    if (argc != 5) exit(failures);
    const int root = streq(argv[1], "root");
    hostname_rows(root, argv[2]);
    msgbuf_rows(argv[2], argv[4]);
    fdesc_rows(argv[3]);
    exit(failures);
}
