// The init program of the file-system board runs: it makes the root
// writable, runs the file-call rows programs on it, then a seeded, bounded
// random run of every name and data call in two processes, each checked
// after every call against a model of its own part of the tree, and a run
// that fills the file system.  It prints the whole tree ("tree: PATH TYPE
// SIZE SHA256", the checker's listing) for the host to compare with the
// image, and halts, which syncs.
//
// /etc/fstest.conf may hold "seed=N" and "discard" (remount with discard).

#include "fs_stress.h"

// ---- The configuration.

static int conf_discard;

static void read_conf(void) {
    char c[128];
    const int fd = open("/etc/fstest.conf", O_RDONLY);
    if (fd < 0) return;
    const int n = read(fd, c, sizeof c - 1);
    close(fd);
    if (n <= 0) return;
    c[n] = '\0';
    for (int i = 0; i < n; i++) {
        if (fs_mcmp(c + i, "seed=", 5) == 0) {
            uint32_t v = 0;
            for (int j = i + 5; c[j] >= '0' && c[j] <= '9'; j++) v = v * 10 + (uint32_t)(c[j] - '0');
            fs_rng_state = v;
        }
        if (fs_mcmp(c + i, "discard", 7) == 0) conf_discard = 1;
    }
}

// The end: halt as init (which syncs), or, launched by the test kernel
// (no console device), report.
static void finish(void) {
    printf("fstest: %s, %d failed checks\n", fs_fails == 0 ? "passed" : "FAILED", fs_fails);
    if (!user_out_on) exit(fs_fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

int main(int argc, char** argv) {
    // Without a console device this is the test kernel's launch on its
    // tmpfs root: the test calls carry the output.
    const int as_init = user_console_open() >= 0;
    printf("fstest: %s\n", as_init ? "init running" : "running on the test root");
    read_conf();
    // "seed=N" and "calls=N" (per process) as arguments override the
    // file's and the default.
    int ncalls = 600;
    for (int i = 1; i < argc; i++) {
        const int is_seed = fs_mcmp(argv[i], "seed=", 5) == 0, is_calls = fs_mcmp(argv[i], "calls=", 6) == 0;
        if (!is_seed && !is_calls) continue;
        uint32_t v = 0;
        for (const char* c = argv[i] + (is_seed ? 5 : 6); *c >= '0' && *c <= '9'; c++) v = v * 10 + (uint32_t)(*c - '0');
        if (is_seed)
            fs_rng_state = v;
        else
            ncalls = (int)v;
    }
    const uint32_t seed = fs_rng_state;
    static struct user_statvfs sv;
    EXPECT(statvfs1("/", &sv, ST_WAIT) == 0);
    const int on_ffs = fs_scmp(sv.f_fstypename, "ffs") == 0;

    // The root comes up read-only; make it writable.
    struct {
        const char* fspec;
    } args = {NULL};
    int flags = MNT_UPDATE | (conf_discard ? MNT_DISCARD : 0);
    int r = on_ffs ? __mount50("ffs", "/", flags, &args, sizeof args) : 0;
    if (r != 0) {
        args.fspec = "/dev/wd0a";
        r = __mount50("ffs", "/", flags, &args, sizeof args);
    }
    printf("fstest: remount of / read-write%s: %d (error %d)\n", conf_discard ? " with discard" : "", r,
           r != 0 ? errno : 0);
    if (r != 0) {
        fs_fails++;
        finish();
    }
    EXPECT(statvfs1("/", &sv, ST_WAIT) == 0 && (sv.f_flag & MNT_RDONLY) == 0);

    // The rows need the ordinary user, which only a real start-up's
    // security models let the superuser become; the test kernel runs them
    // on its root itself.
    if (as_init) {
        fs_run_rows("fs1", "");
        fs_run_rows("fs2", "");
    }

    printf("fstest: stress with seed %u\n", (unsigned)seed);
    fs_stress_pair("", seed, ncalls);

    // A memory file system has no bound worth filling.
    if (on_ffs) fs_fill_run("/", conf_discard);

    sync();
    struct user_stat rst;
    EXPECT(__lstat50("/", &rst) == 0);
    printf("tree: / d %u -\n", (unsigned)rst.st_size);
    fs_list_tree("tree", "/", 0);
    finish();
    return 0;
}
