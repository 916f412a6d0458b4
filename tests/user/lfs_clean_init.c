// The init of the cleaner's board run.  The root (read-only) holds this
// program and /bin/lfs_cleaner; the scratch disk wd1 is a bare
// log-structured volume.  Mounted on /mnt, the volume is filled with
// seeded files to 75 % of its blocks, half of them (seeded) are removed
// and the rest listed ("before: PATH TYPE SIZE SHA256"); the cleaner runs
// through the system calls and the tree is listed again ("after: ...").
// After a second removal and listing ("before: ...") it runs through the
// control commands, then its test mode drives the other commands, and the
// tree is listed a last time ("tree: ..."): the host checks that each
// cleaning left the listing before it unchanged and that the checker reads
// the last one from the disk.  Ends with
// "lfsclean: passed, 0 failed checks" (or FAILED) and the halt.
#include "fs_stress.h"

#define CTL_VFS_NODE 3
#define FILE_BYTES 24576
#define MAX_FILES 2048

static uint8_t buf[FILE_BYTES];
static uint8_t alive[MAX_FILES];

static uint32_t rng(void) {
    fs_rng_state = fs_rng_state * 1103515245u + 12345u;
    return fs_rng_state >> 8;
}

// A directory holds at most FILES_PER_DIR names: the tree listing has room
// for 64 per directory.
#define FILES_PER_DIR 48

static void name_of(char* p, size_t n, int i) { snprintf(p, n, "/mnt/fill/d%02d/f%04d", i / FILES_PER_DIR, i); }

static int used_percent(void) {
    struct user_statvfs sv;
    if (statvfs1("/mnt", &sv, ST_WAIT) != 0 || sv.f_blocks == 0) return -1;
    return (int)((sv.f_blocks - sv.f_bfree) * 100 / sv.f_blocks);
}

// Files of seeded bytes (each its own pattern, a seeded length) until 75 %
// of the blocks are in use; the count written.
static int fill(void) {
    EXPECT(mkdir("/mnt/fill", 0755) == 0);
    int n = 0;
    while (n < MAX_FILES && used_percent() >= 0 && used_percent() < 75) {
        char p[32];
        if (n % FILES_PER_DIR == 0) {
            snprintf(p, sizeof p, "/mnt/fill/d%02d", n / FILES_PER_DIR);
            EXPECT(mkdir(p, 0755) == 0);
        }
        name_of(p, sizeof p, n);
        const size_t len = FILE_BYTES / 2 + rng() % (FILE_BYTES / 2);
        for (size_t i = 0; i < len; i++) buf[i] = (uint8_t)(rng() ^ (uint32_t)n);
        const int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, buf, len) != (int)len) {
            printf("lfsclean: writing %s: error %d\n", p, errno);
            if (fd >= 0) close(fd);
            break;
        }
        close(fd);
        alive[n++] = 1;
        if (n % 64 == 0) sync();
    }
    sync();
    printf("lfsclean: %d files, %d%% used\n", n, used_percent());
    return n;
}

// Removes each live file with probability one half.
static void remove_half(int n) {
    int gone = 0;
    for (int i = 0; i < n; i++) {
        if (!alive[i] || (rng() & 1)) continue;
        char p[32];
        name_of(p, sizeof p, i);
        EXPECT(unlink(p) == 0);
        alive[i] = 0;
        gone++;
    }
    sync();
    printf("lfsclean: removed %d, %d%% used\n", gone, used_percent());
}

// vfs.lfs.stats: blocks written, and those the cleaner wrote (the write
// cost of a cleaned log is blocktot / (blocktot - cleanblocks)).
static void show_stats(void) {
    int blocktot = -1, clean = -1;
    size_t len = sizeof blocktot;
    const int mib_tot[] = {CTL_VFS_NODE, 5, 6, 4}, mib_clean[] = {CTL_VFS_NODE, 5, 6, 5};
    EXPECT(__sysctl(mib_tot, 4, &blocktot, &len, NULL, 0) == 0);
    len = sizeof clean;
    EXPECT(__sysctl(mib_clean, 4, &clean, &len, NULL, 0) == 0);
    printf("lfsclean: stats blocktot %d cleanblocks %d\n", blocktot, clean);
}

static int run_cleaner(const char* mode) {
    const int pid = fork();
    if (pid == 0) {
        char* argv[] = {"lfs_cleaner", "/mnt", "/dev/rwd1c", (char*)mode, NULL};
        // Its output goes where ours does: the kernel proper has no test console call.
        char env[24];
        snprintf(env, sizeof env, "USER_OUT=%d", user_out_fd);
        char* envp[] = {env, NULL};
        execve("/bin/lfs_cleaner", argv, envp);
        exit(121);
    }
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid) return -1;
    printf("lfsclean: lfs_cleaner %s: status 0x%x\n", mode, status);
    return status;
}

int main(void) {
    user_console_open();
    user_console_ignore_input();
    fs_tag = "lfsclean";
    fs_rng_state = 75;
    const char* fspec = "/dev/wd1c";
    if (__mount50("lfs", "/mnt", 0, &fspec, sizeof fspec) != 0) {
        printf("lfsclean: mount lfs %s: error %d\n", fspec, errno);
        fs_fails++;
    } else {
        const int n = fill();
        EXPECT(n > 0);
        remove_half(n);
        fs_list_tree("before", "/mnt", 4);
        EXPECT(run_cleaner("rounds=8") == 0);
        show_stats();
        fs_list_tree("after", "/mnt", 4);
        remove_half(n);
        fs_list_tree("before", "/mnt", 4);
        EXPECT(run_cleaner("calls=fcntl") == 0);
        EXPECT(run_cleaner("test") == 0);
        fs_list_tree("tree", "/mnt", 4);
        EXPECT(unmount("/mnt", 0) == 0);
    }
    printf("lfsclean: %s, %d failed checks\n", fs_fails == 0 ? "passed" : "FAILED", fs_fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
