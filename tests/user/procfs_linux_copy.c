// As init on an FFS root: mounts procfs with the Linux layout on /proc and
// copies every text and link of its root and of init's own directory into
// /ptree (texts as files, links as links with the same target), with
// /ptree/report holding what the system says through other ways (sysctl)
// for the host to hold the texts to.  Binary entries (the executable,
// memory, registers, control and note files) and directories stay behind.
// Then it halts; the host reads the tree out of the image.

#include "fs_user.h"

// Mounts procfs and builds a copy of its texts and links under /ptree, in one pass down main. The
// target directories come first, then copy_dir lists a directory and hands each kept name to
// copy_entry; sysctl answers gather in report, and forked children take the readings that need
// another root or user. The functions share the static buf, path and dst, so one copy must be
// finished before the next begins. A failure is printed and counted and the run goes on, so the
// last console line gives the tally.
int chroot(const char* path);

enum {
    CTL_KERN = 1,
    CTL_VM = 2,
    CTL_HW = 6,
    KERN_PROC2 = 47,
    KERN_PROC_ALL = 0,
    KERN_PROC_PID = 1,
    KERN_BOOTTIME = 83,
    VM_UVMEXP2 = 5,
    HW_PAGESIZE = 7,
};

#define KINFO_PROC2 680
// The K_ values are byte offsets into one KINFO_PROC2-sized record; report_sysctl copies fields
// out at them.
#define K_EXITSIG 108
#define K_PID 116
#define K_PPID 120
#define K_SID 124
#define K_PGID 128
#define K_COMM 368
#define K_NLWPS 616

#define BUF 16384

static int failed, texts, links;
static char buf[BUF];
static char path[256], dst[256];
static char report[2048];
static size_t report_len;
static unsigned char recs[64 * KINFO_PROC2];

static void fail(const char* what) {
    printf("procfslinux: FAIL %s: error %d\n", what, errno);
    failed++;
}

// Appends one "key value" line to report. report_len moves only when the whole line fitted, so a
// cut line is overwritten by the next put and never reaches the file.
static void put(const char* key, const char* value) {
    const int n = snprintf(report + report_len, sizeof report - report_len, "%s %s\n", key, value);
    if (n > 0 && (size_t)n < sizeof report - report_len) report_len += (size_t)n;
}

static void put_num(const char* key, int64_t v) {
    // The lowest int64_t takes 20 characters, so 24 bytes hold any value and its terminator.
    char b[24];
    put(key, user_dec64(b, (uint64_t)v, 1));
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    // Equal only if both strings ended together: "mem" against "meminfo" stops at '\0' and 'i' and
    // gives 0, so meminfo is still copied.
    return *a == *b;
}

static int is_binary(const char* name) {
    static const char* const skip[] = {"file", "mem", "regs", "fpregs", "ctl", "note", "notepg", NULL};
    for (int i = 0; skip[i] != NULL; i++)
        if (streq(skip[i], name)) return 1;
    return 0;
}

// Reads src whole into buf; the length, or -1.
static int slurp(const char* src) {
    const int fd = open(src, O_RDONLY);
    if (fd < 0) return -1;
    // A read may return only part of a text, so reading goes on until it gives 0. n is set before
    // it is tested, since len starts below BUF.
    int len = 0, n;
    while (len < BUF && (n = read(fd, buf + len, BUF - (size_t)len)) > 0) len += n;
    close(fd);
    // An error after some bytes still gives -1, so no partial text passes for a whole one.
    return n < 0 ? -1 : len;
}

static void copy_entry(const char* from_dir, const char* to_dir, const char* name) {
    struct user_stat sb;
    snprintf(path, sizeof path, "%s/%s", from_dir, name);
    snprintf(dst, sizeof dst, "%s/%s", to_dir, name);
    // lstat looks at the link itself; following it would copy the target's content instead.
    if (__lstat50(path, &sb) != 0) {
        fail(path);
        return;
    }
    if ((sb.st_mode & S_IFMT) == S_IFLNK) {
        // readlink adds no terminator; the byte held back leaves room for the one stored at
        // buf[n].
        const int n = readlink(path, buf, sizeof buf - 1);
        if (n < 0) {
            fail(path);
            return;
        }
        buf[n] = '\0';
        printf("procfslinux: link %s -> %s\n", path, buf);
        if (symlink(buf, dst) != 0) fail(dst);
        else links++;
        return;
    }
    if ((sb.st_mode & S_IFMT) != S_IFREG || is_binary(name)) return;
    const int len = slurp(path);
    if (len < 0) {
        fail(path);
        return;
    }
    const int fd = open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An empty text still makes an empty file and counts as copied; a short write is a failure.
    if (fd < 0 || (len > 0 && write(fd, buf, (size_t)len) != len)) fail(dst);
    else texts++;
    if (fd >= 0) close(fd);
}

// Copies the entries of from_dir; a process directory other than
// own_pid's is left out.
static void copy_dir(const char* from_dir, const char* to_dir, const char* own_pid) {
    static char dbuf[4096];
    static char names[64][32];
    int count = 0;
    const int fd = open(from_dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fail(from_dir);
        return;
    }
    int n;
    // Names are gathered first and copied once the directory is closed, so no copying happens
    // between two reads of it.
    while ((n = __getdents30(fd, dbuf, sizeof dbuf)) > 0) {
        for (int at = 0; at < n;) {
            const struct user_dirent* d = (const struct user_dirent*)(dbuf + at);
            // Step on before the tests below, or a skipped entry would be looked at forever.
            at += d->d_reclen;
            // Leaves out "." and ".." with other dot names. A name may have 31 characters, which
            // with its terminator fill the 32 bytes of a slot.
            if (d->d_name[0] == '.' || d->d_namlen >= sizeof names[0] || count == 64) continue;
            const int numeric = d->d_name[0] >= '0' && d->d_name[0] <= '9';
            // With own_pid "1", "12" is dropped and "1" kept, though copy_entry then passes over
            // it as a directory; main copies its content by a second call.
            if (numeric && (own_pid == NULL || !streq(d->d_name, own_pid))) continue;
            memcpy(names[count], d->d_name, d->d_namlen + 1u);
            count++;
        }
    }
    if (n < 0) fail(from_dir);
    close(fd);
    for (int i = 0; i < count; i++) copy_entry(from_dir, to_dir, names[i]);
}

static void report_sysctl(int pid) {
    const int pagesize[] = {CTL_HW, HW_PAGESIZE};
    int ps = 0;
    size_t len = sizeof ps;
    if (__sysctl(pagesize, 2, &ps, &len, NULL, 0) == 0) put_num("pagesize", ps);
    else fail("hw.pagesize");
    static int64_t uvm[77];
    const int uvmexp2[] = {CTL_VM, VM_UVMEXP2};
    // The call overwrites len with the size it returned, so it is set anew before each query.
    len = sizeof uvm;
    if (__sysctl(uvmexp2, 2, uvm, &len, NULL, 0) == 0) {
        put_num("npages", uvm[3]);
        put_num("swpages", uvm[17]);
        put_num("swpginuse", uvm[18]);
    } else {
        fail("vm.uvmexp2");
    }
    struct timespec bt;
    const int boottime[] = {CTL_KERN, KERN_BOOTTIME};
    len = sizeof bt;
    if (__sysctl(boottime, 2, &bt, &len, NULL, 0) == 0) put_num("boottime", bt.tv_sec);
    else fail("kern.boottime");
    const int all[] = {CTL_KERN, KERN_PROC2, KERN_PROC_ALL, 0, KINFO_PROC2, 64};
    len = sizeof recs;
    // len is now the bytes returned: 2040 would be 2040 / 680 = 3 processes.
    if (__sysctl(all, 6, recs, &len, NULL, 0) == 0) put_num("nprocs", (int64_t)(len / KINFO_PROC2));
    else fail("kern.proc2 all");
    const int own[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, pid, KINFO_PROC2, 1};
    len = KINFO_PROC2;
    // The length check matters because recs still holds the listing from the query above, whose
    // first record could pass for this one.
    if (__sysctl(own, 6, recs, &len, NULL, 0) != 0 || len != KINFO_PROC2) {
        fail("kern.proc2 own");
        return;
    }
    int32_t v;
    memcpy(&v, recs + K_PID, 4);
    put_num("pid", v);
    memcpy(&v, recs + K_PPID, 4);
    put_num("ppid", v);
    memcpy(&v, recs + K_PGID, 4);
    put_num("pgid", v);
    memcpy(&v, recs + K_SID, 4);
    put_num("sid", v);
    memcpy(&v, recs + K_EXITSIG, 4);
    put_num("exitsig", v);
    uint64_t nl;
    memcpy(&nl, recs + K_NLWPS, 8);
    put_num("nlwps", (int64_t)nl);
    // Ends the name after at most 16 bytes. This overwrites a byte of the record, so it comes
    // after the other fields are read.
    recs[K_COMM + 16] = '\0';
    put("comm", (const char*)recs + K_COMM);
}

// The mounts text of a chrooted reader, into /ptree/mounts-chroot: a
// child chrooted at /tmp, with a second procfs on /tmp/proc, reads it.
static void mounts_chrooted(void) {
    const struct {
        int32_t version, flags;
    } args = {1, 1};
    if (mkdir("/tmp/proc", 0555) != 0 || __mount50("procfs", "/tmp/proc", 0, (void*)&args, sizeof args) != 0) {
        fail("mount /tmp/proc");
        return;
    }
    // Opened before the fork: once chrooted, the child can't reach /ptree by name, but the
    // inherited descriptor still works.
    const int out = open("/ptree/mounts-chroot", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        fail("/ptree/mounts-chroot");
        return;
    }
    const int child = fork();
    if (child == 0) {
        // chroot leaves the working directory where it was, hence the chdir. The child leaves by
        // raw_exit so that it never runs on into init's remaining steps.
        if (chroot("/tmp") != 0 || chdir("/") != 0) raw_exit(2);
        const int len = slurp("/proc/mounts");
        raw_exit(len < 0 || write(out, buf, (size_t)len) != len ? 3 : 0);
    }
    int status = -1;
    // Exit codes 2 and 3 both arrive as a nonzero status, as does death by a signal.
    if (child < 0 || __wait450(child, &status, 0, NULL) != child || status != 0) fail("chrooted mounts reader");
    close(out);
    if (unmount("/tmp/proc", 0) != 0) fail("unmount /tmp/proc");
}

// Init's stat read by a child as uid while init waits for it (its wait
// channel then a kernel address), into /ptree/<pid>/<name>.
static void stat_while_waiting(int pid, int uid, const char* name) {
    snprintf(dst, sizeof dst, "/ptree/%d/%s", pid, name);
    // Opened while still root, since uid 1000 could not create a file in the 0755 directory that
    // root made.
    const int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        fail(dst);
        return;
    }
    const int child = fork();
    if (child == 0) {
        if (uid != 0 && setuid(uid) != 0) raw_exit(2);
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        const int len = slurp(path);
        // Here an empty text is a failure too, unlike in copy_entry.
        raw_exit(len <= 0 || write(out, buf, (size_t)len) != len ? 3 : 0);
    }
    int status = -1;
    if (child < 0 || __wait450(child, &status, 0, NULL) != child || status != 0) fail(name);
    close(out);
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    if (fs_root_read_write() != 0) fail("root read-write");
    const struct {
        int32_t version, flags;
    } args = {1, 1};
    (void)mkdir("/proc", 0555);
    if (__mount50("procfs", "/proc", 0, (void*)&args, sizeof args) != 0) fail("mount procfs");
    const int pid = getpid();
    char pidname[16], pdir[32], tdir[32];
    snprintf(pidname, sizeof pidname, "%d", pid);
    snprintf(pdir, sizeof pdir, "/proc/%d", pid);
    snprintf(tdir, sizeof tdir, "/ptree/%d", pid);
    // tdir lies inside /ptree, so the order of the two calls matters, and both must exist before
    // copying starts.
    if (mkdir("/ptree", 0755) != 0 || mkdir(tdir, 0755) != 0) fail("mkdir /ptree");
    copy_dir("/proc", "/ptree", pidname);
    copy_dir(pdir, tdir, NULL);
    report_sysctl(pid);
    mounts_chrooted();
    stat_while_waiting(pid, 0, "stat-root-waiting");
    stat_while_waiting(pid, 1000, "stat-user-waiting");
    // Written last, once report_sysctl has filled report in memory.
    const int fd = open("/ptree/report", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, report, report_len) != (int)report_len) fail("/ptree/report");
    if (fd >= 0) close(fd);
    if (unmount("/proc", 0) != 0) fail("unmount /proc");
    // The host reads the image after the halt, so the tree must be on disk by then.
    sync();
    printf("procfslinux: %d texts, %d links, %d failed\n", texts, links, failed);
    reboot(RB_HALT, NULL);
    return 0;
}
