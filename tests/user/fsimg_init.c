// The init of the scratch-volume board runs.  The root (read-only) holds
// this program, the rows programs and /etc/fsimg.conf, which names the
// volume and the run:
//   device=/dev/wd1c type=ext2fs [flags=N] [seed=N] [calls=N] [nofill]
// (flags: more mount flags for the read-write mount, decimal or 0x hex).
// The volume is mounted read-only on /mnt first and its tree listed as it
// came ("source: PATH TYPE SIZE SHA256", paths inside the volume); then
// read-write, for the file-call rows, the seeded model stress of two
// processes and the fill run; then its tree is listed again ("tree: ...")
// for the host to compare with the image, it is unmounted, and the board
// halts.

#include "fs_stress.h"

static char conf_device[64] = "/dev/wd1c";
static char conf_type[32] = "ext2fs";
static int conf_calls = 600;
static int conf_fill = 1;
static int conf_flags;

static uint32_t number_at(const char* c) {
    uint32_t v = 0;
    if (c[0] == '0' && c[1] == 'x') {
        for (c += 2;; c++) {
            const int d = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
            if (d < 0) return v;
            v = v * 16 + (uint32_t)d;
        }
    }
    for (; *c >= '0' && *c <= '9'; c++) v = v * 10 + (uint32_t)(*c - '0');
    return v;
}

// Copies the word after "key=" into out.
static void word_at(const char* c, char* out, size_t n) {
    size_t i = 0;
    while (c[i] != '\0' && c[i] != ' ' && c[i] != '\n' && i + 1 < n) {
        out[i] = c[i];
        i++;
    }
    out[i] = '\0';
}

static void read_conf(void) {
    static char c[256];
    const int fd = open("/etc/fsimg.conf", O_RDONLY);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    const int n = read(fd, c, sizeof c - 1);
    close(fd);
    if (n <= 0) return;
    c[n] = '\0';
    for (int i = 0; i < n; i++) {
        if (i > 0 && c[i - 1] != ' ' && c[i - 1] != '\n') continue;
        if (fs_mcmp(c + i, "device=", 7) == 0) word_at(c + i + 7, conf_device, sizeof conf_device);
        if (fs_mcmp(c + i, "type=", 5) == 0) word_at(c + i + 5, conf_type, sizeof conf_type);
        if (fs_mcmp(c + i, "seed=", 5) == 0) fs_rng_state = number_at(c + i + 5);
        if (fs_mcmp(c + i, "calls=", 6) == 0) conf_calls = (int)number_at(c + i + 6);
        if (fs_mcmp(c + i, "flags=", 6) == 0) conf_flags = (int)number_at(c + i + 6);
        if (fs_mcmp(c + i, "nofill", 6) == 0) conf_fill = 0;
    }
}

static void finish(void) {
    printf("fsimg: %s, %d failed checks\n", fs_fails == 0 ? "passed" : "FAILED", fs_fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

static int mount_volume(int flags) {
    struct {
        const char* fspec;
    } args = {conf_device};
    const int r = __mount50(conf_type, "/mnt", flags, &args, sizeof args);
    printf("fsimg: mount %s %s on /mnt%s (flags 0x%x): %d (error %d)\n", conf_type, conf_device,
           flags & MNT_RDONLY ? " read-only" : "", (unsigned)flags, r, r != 0 ? errno : 0);
    if (r != 0) fs_fails++;
    return r;
}

static void unmount_volume(void) {
    const int r = unmount("/mnt", 0);
    printf("fsimg: unmount /mnt: %d (error %d)\n", r, r != 0 ? errno : 0);
    if (r != 0) fs_fails++;
}

static void list_volume(const char* label) {
    struct user_stat st;
    EXPECT(__lstat50("/mnt", &st) == 0);
    printf("%s: / d %u -\n", label, (unsigned)st.st_size);
    fs_list_tree(label, "/mnt", 4);
}

int main(void) {
    fs_tag = "fsimg";
    if (user_console_open() < 0) return 1;
    printf("fsimg: init running\n");
    read_conf();
    const uint32_t seed = fs_rng_state;
    if (mount_volume(MNT_RDONLY) != 0) finish();
    list_volume("source");
    unmount_volume();
    if (mount_volume(conf_flags) != 0) finish();
    static struct user_statvfs sv;
    EXPECT(statvfs1("/mnt", &sv, ST_WAIT) == 0 && fs_scmp(sv.f_fstypename, conf_type) == 0);
    fs_run_rows("fs1", "/mnt");
    fs_run_rows("fs2", "/mnt");
    printf("fsimg: stress with seed %u\n", (unsigned)seed);
    fs_stress_pair("/mnt", seed, conf_calls);
    if (conf_fill) fs_fill_run("/mnt", 0);
    sync();
    list_volume("tree");
    unmount_volume();
    finish();
    return 0;
}
