// The init of the scratch-volume board runs.  The root (read-only) holds
// this program, the rows programs and /etc/fsimg.conf, which names the
// volume and the run:
//   device=/dev/wd1c type=ext2fs [flags=N] [fsflags=N] [seed=N] [calls=N]
//   [nofill] [readonly] [files] [shortnames]
// (flags: more mount flags for the read-write mount, decimal or 0x hex;
// fsflags: the flags word of the file system's own mount record).
// The volume is mounted read-only on /mnt first and its tree listed as it
// came ("source: PATH TYPE SIZE SHA256", paths inside the volume); then
// read-write, for the file-call rows, the seeded model stress of two
// processes and the fill run; then its tree is listed again ("tree: ...")
// for the host to compare with the image, it is unmounted, and the board
// halts.  With readonly (a file system that is read-only) the run ends
// after the first listing; with files (one without links, owners or
// modes: FAT) the read-write phase is a workload of plain files and
// directories of its own in place of the rows, the stress and the fill;
// shortnames keeps its names 8.3 (a volume that holds no long names).
//
// The mount record is the type's own: msdos's 140 bytes (owner root,
// files and directories 0755, versioned), cd9660's 116 (flags at 112),
// adosfs's 124 (mask 0777 at 120); any other type gets the device path
// alone.

#include "fs_stress.h"

static char conf_device[64] = "/dev/wd1c";
static char conf_type[32] = "ext2fs";
static int conf_calls = 600;
static int conf_fill = 1;
static int conf_flags;
static uint32_t conf_fsflags;
static int conf_readonly;
static int conf_files;
static int conf_short;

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
        if (fs_mcmp(c + i, "fsflags=", 8) == 0) conf_fsflags = number_at(c + i + 8);
        if (fs_mcmp(c + i, "readonly", 8) == 0) conf_readonly = 1;
        if (fs_mcmp(c + i, "files", 5) == 0) conf_files = 1;
        if (fs_mcmp(c + i, "shortnames", 10) == 0) conf_short = 1;
    }
}

static void finish(void) {
    printf("fsimg: %s, %d failed checks\n", fs_fails == 0 ? "passed" : "FAILED", fs_fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

static void copy_bytes(uint8_t* to, const void* from, size_t n) {
    for (size_t i = 0; i < n; i++) to[i] = ((const uint8_t*)from)[i];
}

static void put32(uint8_t* rec, size_t off, uint32_t v) { copy_bytes(rec + off, &v, sizeof v); }

// The type's mount record in rec; its length.
static size_t mount_record(uint8_t* rec) {
    const char* fspec = conf_device;
    for (size_t i = 0; i < 140; i++) rec[i] = 0;
    copy_bytes(rec, &fspec, sizeof fspec);
    if (fs_scmp(conf_type, "msdos") == 0) {
        put32(rec, 120, 0755);                     // mask
        put32(rec, 124, 0x10 | conf_fsflags);      // FATMNT_VERSIONED and the run's
        put32(rec, 128, 3);                        // version
        put32(rec, 132, 0755);                     // dirmask
        return 140;
    }
    if (fs_scmp(conf_type, "cd9660") == 0) {
        put32(rec, 112, conf_fsflags);
        return 116;
    }
    if (fs_scmp(conf_type, "adosfs") == 0) {
        put32(rec, 120, 0777);
        return 124;
    }
    return sizeof fspec;
}

static int mount_volume(int flags) {
    static uint8_t rec[140];
    const size_t len = mount_record(rec);
    const int r = __mount50(conf_type, "/mnt", flags, rec, len);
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

// ---- The plain-file workload.

static uint8_t wbuf[8192];

// Writes size bytes of the seeded pattern to path in 8 KiB calls, fsyncs.
static void write_file(const char* path, uint32_t size, uint32_t seed) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = size - done < sizeof wbuf ? size - done : (uint32_t)sizeof wbuf;
        for (uint32_t i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            wbuf[i] = (uint8_t)(x >> 24);
        }
        const int w = write(fd, wbuf, n);
        EXPECT(w == (int)n);
        if (w != (int)n) break;
        done += n;
    }
    EXPECT(fsync(fd) == 0);
    close(fd);
}

// Directories and files of many sizes (a sector's, a cluster's edges, runs
// over many clusters), long and short names, a rename within and across
// directories, long names renamed to long names and a directory moved to
// another parent, removals of a file and of an emptied directory, a file
// cut and grown again; the host's checker then finds the volume clean with
// the tree the guest lists.
static void files_run(uint32_t seed) {
    static const uint32_t sizes[] = {0, 1, 511, 512, 513, 4095, 4096, 4097, 65536, 300000};
    const char* dir = conf_short ? "/mnt/work/LONGDIR" : "/mnt/work/A Long Directory Name";
    char p[96], q[96];
    EXPECT(mkdir("/mnt/work", 0755) == 0);
    EXPECT(mkdir(dir, 0755) == 0);
    EXPECT(mkdir("/mnt/work/gone", 0755) == 0);
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        snprintf(p, sizeof p, "/mnt/work/F%u.DAT", i);
        write_file(p, sizes[i], seed + i);
        if (conf_short)
            snprintf(p, sizeof p, "%s/S%u.DAT", dir, i);
        else
            snprintf(p, sizeof p, "%s/a file of %u bytes.data", dir, (unsigned)sizes[i]);
        write_file(p, sizes[i], seed + 100 + i);
    }
    write_file("/mnt/work/gone/tmp", 5000, seed + 200);
    EXPECT(unlink("/mnt/work/gone/tmp") == 0);
    EXPECT(rmdir("/mnt/work/gone") == 0);
    EXPECT(rename("/mnt/work/F1.DAT", conf_short ? "/mnt/work/RENAMED.DAT" : "/mnt/work/renamed within.dat") == 0);
    snprintf(q, sizeof q, "%s/%s", dir, conf_short ? "MOVED.DAT" : "moved across");
    EXPECT(rename("/mnt/work/F2.DAT", q) == 0);
    EXPECT(unlink("/mnt/work/F3.DAT") == 0);
    if (!conf_short) {
        // Long names over several slots, renamed to other long names in
        // another directory, and a directory moved under another parent.
        EXPECT(mkdir("/mnt/Made On Board", 0755) == 0);
        write_file("/mnt/Made On Board/a file name of more than forty characters.txt", 3000, seed + 400);
        EXPECT(rename("/mnt/Made On Board/a file name of more than forty characters.txt",
                      "/mnt/work/Another Long Name For The Moved File.text") == 0);
        EXPECT(rename("/mnt/Made On Board", "/mnt/lower/Made On Board, Moved") == 0);
    }
    EXPECT(truncate("/mnt/work/F9.DAT", 0, 1000) == 0);
    write_file("/mnt/work/F8.DAT", 200000, seed + 300);
    printf("fsimg: files run done\n");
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
    if (conf_readonly) finish();
    if (mount_volume(conf_flags) != 0) finish();
    static struct user_statvfs sv;
    EXPECT(statvfs1("/mnt", &sv, ST_WAIT) == 0 && fs_scmp(sv.f_fstypename, conf_type) == 0);
    if (conf_files) {
        files_run(seed);
    } else {
        fs_run_rows("fs1", "/mnt");
        fs_run_rows("fs2", "/mnt");
        printf("fsimg: stress with seed %u\n", (unsigned)seed);
        fs_stress_pair("/mnt", seed, conf_calls);
        if (conf_fill) fs_fill_run("/mnt", 0);
    }
    sync();
    list_volume("tree");
    unmount_volume();
    finish();
    return 0;
}
