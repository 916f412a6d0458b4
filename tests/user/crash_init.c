// The init program of the power-cut runs: it mounts the scratch disk
// (/dev/wd1a) journaled on /mnt and, as /etc/crash.conf says:
//   mode=run     creates, writes, renames, truncates, unlinks open files
//                and directories, printing after every fsync that returned
//                "mark PATH SIZE HASH" (what the file must hold from then
//                on) and before any call that may change a marked or
//                listed path "op PATH" (its content is open from then on);
//   mode=verify  mounts again (the mount replays the journal), prints the
//                tree ("tree: PATH TYPE SIZE HASH") and unmounts;
//   mode=bench   creates and syncs 1000 empty files.
// With "plain" in the file the mount has no journal (a verify run then
// mounts read-only).  With "fs=ext2fs" the disk is an ext2 volume without
// a partition table (/dev/wd1c, the whole disk), which has no journal: the
// verify run mounts it read-only after the host has repaired it, and the
// workload also moves a directory to another parent.  With "fs=msdos" it
// is a bare FAT volume (/dev/wd1c), mounted with FAT's own record, read-only
// for the verify run, the same workload without the directory move.  With
// "fs=lfs" it is a bare log-structured volume (/dev/wd1c; the mount data is
// the device path alone), whose mount takes the last checkpoint and rolls
// nothing forward: the verify run mounts it read-only, and the workload
// also moves a directory.  With "cache" every
// mark follows fsync_range asking for the disk's write cache as well.
// Every line is drained to the console before the program goes on, so a
// line the host does not see was never acted on.  PATH is as the file
// system names it ("/a/f0"), HASH the SHA-256 of the contents, as the
// host's checker lists them; "crash: ..." lines tell the phases, and the
// program ends with a reboot.
#include "fs_user.h"

#define MNT_LOG 0x02000000
#define MNT_NOATIME 0x04000000

static int fails;
static char mode[16];  // of /etc/crash.conf
static int plain;      // no journal
static int ext2;       // an ext2 volume
static int msdos;      // a FAT volume
static int lfs;        // a log-structured volume
static int cache;      // marks flush the disk's write cache

#define FFILESYNC 0x20
#define FDISKSYNC 0x40
int fsync_range(int fd, int flags, int64_t start, int64_t length);

static void line_out(void) { user_console_drain(); }

static int mcmp(const void* a, const void* b, size_t n) {
    const unsigned char *p = a, *q = b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return p[i] - q[i];
    return 0;
}

// SHA-256 as FIPS 180-4 gives it: the hash the host's checker lists.
struct sha {
    uint32_t h[8];
    unsigned char blk[64];
    uint32_t used;
    uint64_t bytes;
};
#define RR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
static const uint32_t sha_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static void sha_compress(struct sha* s) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)s->blk[4 * i] << 24 | (uint32_t)s->blk[4 * i + 1] << 16 | (uint32_t)s->blk[4 * i + 2] << 8 |
               s->blk[4 * i + 3];
    for (int i = 16; i < 64; i++)
        w[i] = w[i - 16] + (RR(w[i - 15], 7) ^ RR(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
               (RR(w[i - 2], 17) ^ RR(w[i - 2], 19) ^ (w[i - 2] >> 10));
    uint32_t v[8];
    for (int i = 0; i < 8; i++) v[i] = s->h[i];
    for (int i = 0; i < 64; i++) {
        const uint32_t t1 = v[7] + (RR(v[4], 6) ^ RR(v[4], 11) ^ RR(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) +
                            sha_k[i] + w[i];
        const uint32_t t2 = (RR(v[0], 2) ^ RR(v[0], 13) ^ RR(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        for (int j = 7; j > 0; j--) v[j] = v[j - 1];
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++) s->h[i] += v[i];
}

static void sha_start(struct sha* s) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; i++) s->h[i] = iv[i];
    s->used = 0;
    s->bytes = 0;
}

static void sha_add(struct sha* s, const unsigned char* p, size_t n) {
    s->bytes += n;
    for (size_t i = 0; i < n; i++) {
        s->blk[s->used++] = p[i];
        if (s->used == 64) {
            sha_compress(s);
            s->used = 0;
        }
    }
}

static void sha_end(struct sha* s, char hex[65]) {
    const uint64_t bits = s->bytes * 8;
    static const unsigned char one = 0x80, zero = 0;
    sha_add(s, &one, 1);
    while (s->used != 56) sha_add(s, &zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; i++) len[i] = (unsigned char)(bits >> (56 - 8 * i));
    sha_add(s, len, 8);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        const unsigned char b = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
        hex[2 * i] = digits[b >> 4];
        hex[2 * i + 1] = digits[b & 15];
    }
    hex[64] = '\0';
}

static unsigned char buf[8192];

// Byte `off` of the contents written with `tag`: a stream no two tags share.
static void fill(unsigned tag, int64_t off, unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint32_t x = (uint32_t)(off + (int64_t)i) * 2654435761u ^ tag * 40503u;
        x ^= x >> 15;
        p[i] = (unsigned char)(x * 2246822519u >> 24);
    }
}

static void fail(const char* what, const char* path) {
    printf("crash: FAILED %s %s (error %d)\n", what, path, errno);
    line_out();
    fails++;
}

// Writes `len` bytes of `tag`'s stream at `off` of an open file.
static int put(int fd, const char* path, unsigned tag, int64_t off, int64_t len) {
    while (len > 0) {
        const size_t n = len < (int64_t)sizeof buf ? (size_t)len : sizeof buf;
        fill(tag, off, buf, n);
        if (pwrite(fd, buf, n, 0, off) != (int)n) {
            fail("write", path);
            return -1;
        }
        off += (int64_t)n;
        len -= (int64_t)n;
    }
    return 0;
}

// The file's size and hash as it reads back.
static int measure(const char* path, int64_t* size, char hash[65]) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    struct sha h;
    sha_start(&h);
    int64_t total = 0;
    int n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        sha_add(&h, buf, (size_t)n);
        total += n;
    }
    close(fd);
    if (n < 0) return -1;
    *size = total;
    sha_end(&h, hash);
    return 0;
}

static void op(const char* path) {
    printf("op %s\n", path + 4);  // as the file system names it
    line_out();
}

// fsync, then the mark: what the file holds from now on.
static void sync_mark(int fd, const char* path) {
    if ((cache ? fsync_range(fd, FFILESYNC | FDISKSYNC, 0, 0) : fsync(fd)) != 0) {
        fail("fsync", path);
        return;
    }
    int64_t size;
    char h[65];
    if (measure(path, &size, h) != 0) {
        fail("read back", path);
        return;
    }
    printf("mark %s %u %s\n", path + 4, (unsigned)size, h);
    line_out();
}

// A new file of `len` bytes of stream `tag`, synced and marked.
static void create_marked(const char* path, unsigned tag, int64_t len) {
    op(path);
    const int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0) {
        fail("create", path);
        return;
    }
    if (put(fd, path, tag, 0, len) == 0) sync_mark(fd, path);
    close(fd);
}

static void mk(const char* path) {
    op(path);
    if (mkdir(path, 0755) != 0) fail("mkdir", path);
}

// A directory with a file moved to another parent: its ".." changes, and
// the parents' link counts with it.  Both names are open from the rename
// on; the file's fsync then marks it under the new name.
static void move_directory(void) {
    mk("/mnt/a/b/e");
    create_marked("/mnt/a/b/e/z", 63, 3000);
    op("/mnt/a/b/e");
    op("/mnt/a/b/e/z");
    op("/mnt/c/e");
    op("/mnt/c/e/z");
    if (rename("/mnt/a/b/e", "/mnt/c/e") != 0) fail("rename dir", "/mnt/a/b/e");
    const int fd = open("/mnt/c/e/z", O_RDWR);
    if (fd < 0) {
        fail("open", "/mnt/c/e/z");
        return;
    }
    sync_mark(fd, "/mnt/c/e/z");
    close(fd);
}

static void workload(void) {
    mk("/mnt/a");
    mk("/mnt/a/b");
    mk("/mnt/c");
    // Sizes across the direct, single and double indirect ranges of both
    // layouts, and a fragment tail.
    static const int64_t sizes[] = {0, 100, 3000, 20000, 70000, 130000};
    char path[64];
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        snprintf(path, sizeof path, "/mnt/a/f%u", i);
        create_marked(path, 10 + i, sizes[i]);
    }

    // Growth at the end, an overwrite in the middle.
    op("/mnt/a/f2");
    int fd = open("/mnt/a/f2", O_RDWR);
    if (fd >= 0 && put(fd, "/mnt/a/f2", 20, 3000, 9000) == 0) sync_mark(fd, "/mnt/a/f2");
    if (fd >= 0) close(fd);
    op("/mnt/a/f4");
    fd = open("/mnt/a/f4", O_RDWR);
    if (fd >= 0 && put(fd, "/mnt/a/f4", 21, 30000, 5000) == 0) sync_mark(fd, "/mnt/a/f4");
    if (fd >= 0) close(fd);

    // A rename across directories, made durable by the file's fsync.
    op("/mnt/a/f3");
    op("/mnt/c/g3");
    if (rename("/mnt/a/f3", "/mnt/c/g3") != 0) fail("rename", "/mnt/a/f3");
    fd = open("/mnt/c/g3", O_RDWR);
    if (fd >= 0) {
        sync_mark(fd, "/mnt/c/g3");
        close(fd);
    }
    // A rename over an existing file.
    create_marked("/mnt/c/h", 30, 5000);
    op("/mnt/c/h");
    op("/mnt/a/f1");
    if (rename("/mnt/a/f1", "/mnt/c/h") != 0) fail("rename", "/mnt/a/f1");
    fd = open("/mnt/c/h", O_RDWR);
    if (fd >= 0) {
        sync_mark(fd, "/mnt/c/h");
        close(fd);
    }

    // Truncations: into the indirect range, to a fragment, to nothing.
    static const struct {
        const char* path;
        int64_t len;
    } cuts[] = {{"/mnt/a/f5", 50000}, {"/mnt/a/f4", 1500}, {"/mnt/c/g3", 0}};
    for (unsigned i = 0; i < sizeof cuts / sizeof cuts[0]; i++) {
        op(cuts[i].path);
        fd = open(cuts[i].path, O_RDWR);
        if (fd < 0 || ftruncate(fd, 0, cuts[i].len) != 0) fail("truncate", cuts[i].path);
        if (fd >= 0) {
            sync_mark(fd, cuts[i].path);
            close(fd);
        }
    }

    // Files unlinked while open, written and synced after the unlink:
    // their inodes must not outlive the crash.
    int held = -1;
    for (unsigned i = 0; i < 2; i++) {
        snprintf(path, sizeof path, "/mnt/a/b/open%u", i);
        create_marked(path, 40 + i, 12000 + 30000 * i);
        op(path);
        fd = open(path, O_RDWR);
        if (fd < 0 || unlink(path) != 0) fail("unlink open", path);
        if (fd >= 0) {
            if (put(fd, path, 50 + i, 0, 40000) == 0 && fsync(fd) != 0) fail("fsync unlinked", path);
            if (i == 0) close(fd);
            else held = fd;  // open across what follows
        }
    }

    // A directory with files, emptied and removed, once while open.
    mk("/mnt/a/b/d");
    create_marked("/mnt/a/b/d/x", 60, 2000);
    create_marked("/mnt/a/b/d/y", 61, 0);
    op("/mnt/a/b/d/x");
    op("/mnt/a/b/d/y");
    if (unlink("/mnt/a/b/d/x") != 0 || unlink("/mnt/a/b/d/y") != 0) fail("unlink", "/mnt/a/b/d");
    const int dfd = open("/mnt/a/b/d", O_RDONLY | O_DIRECTORY);
    op("/mnt/a/b/d");
    if (dfd < 0 || rmdir("/mnt/a/b/d") != 0) fail("rmdir open", "/mnt/a/b/d");
    create_marked("/mnt/c/after-rmdir", 62, 700);
    if (dfd >= 0) close(dfd);

    if (ext2 || lfs) move_directory();

    // A larger file written in pieces, then a plain sync.
    create_marked("/mnt/c/big", 70, 200000);
    if (held >= 0) close(held);
    sync();
    printf("crash: workload done\n");
    line_out();
}

// ---- the tree, as the verify run prints it.

static void list(const char* dir) {
    static char dbuf[4096];
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fail("open dir", dir);
        return;
    }
    // Names first: the recursion reuses the buffer.
    char names[64][64];
    int nnames = 0;
    int n;
    while ((n = __getdents30(fd, dbuf, sizeof dbuf)) > 0)
        for (int at = 0; at < n;) {
            struct user_dirent* d = (struct user_dirent*)(dbuf + at);
            if (d->d_reclen == 0) break;
            at += d->d_reclen;
            if (d->d_fileno == 0 || (d->d_namlen == 1 && d->d_name[0] == '.') ||
                (d->d_namlen == 2 && d->d_name[0] == '.' && d->d_name[1] == '.'))
                continue;
            if (nnames < 64 && d->d_namlen < 64) {
                memcpy(names[nnames], d->d_name, d->d_namlen);
                names[nnames++][d->d_namlen] = '\0';
            } else {
                fail("too many names in", dir);
            }
        }
    close(fd);
    for (int i = 0; i < nnames; i++) {
        char path[256];
        snprintf(path, sizeof path, "%s/%s", dir, names[i]);
        struct user_stat st;
        if (__lstat50(path, &st) != 0) {
            fail("lstat", path);
            continue;
        }
        if ((st.st_mode & S_IFMT) == S_IFDIR) {
            printf("tree: %s d %u -\n", path + 4, (unsigned)st.st_size);
            line_out();
            list(path);
        } else if ((st.st_mode & S_IFMT) == S_IFREG) {
            int64_t size;
            char h[65];
            if (measure(path, &size, h) != 0) {
                fail("read", path);
                continue;
            }
            printf("tree: %s f %u %s\n", path + 4, (unsigned)size, h);
            line_out();
        } else {
            printf("tree: %s ? %u *\n", path + 4, (unsigned)st.st_size);
            line_out();
        }
    }
}

// ---- the benchmark: 1000 empty files, one sync.

// wd1's write transfers from hw.iostats (records of 104 bytes: the name,
// then the write transfers at byte 88), or -1.
static int64_t wd1_writes(void) {
    static unsigned char recs[16 * 104];
    const int mib[3] = {6, 9, 104};
    size_t len = sizeof recs;
    if (__sysctl(mib, 3, recs, &len, NULL, 0) != 0) return -1;
    for (size_t at = 0; at + 104 <= len; at += 104)
        if (mcmp(recs + at, "wd1", 4) == 0) {
            uint64_t w;
            memcpy(&w, recs + at + 88, sizeof w);
            return (int64_t)w;
        }
    return -1;
}

static void bench(void) {
    const int64_t before = wd1_writes();
    mk("/mnt/bench");
    char path[64];
    for (unsigned i = 0; i < 1000; i++) {
        snprintf(path, sizeof path, "/mnt/bench/e%u", i);
        const int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0644);
        if (fd < 0) {
            fail("create", path);
            return;
        }
        close(fd);
    }
    sync();
    const int64_t after = wd1_writes();
    printf("crash: bench %s: %u write transfers for 1000 files\n",
           ext2 ? "ext2fs" : lfs ? "lfs" : plain ? "plain" : "journaled",
           (unsigned)(before < 0 || after < 0 ? 0 : after - before));
    line_out();
}

static void read_conf(void) {
    static char c[128];
    const int fd = open("/etc/crash.conf", O_RDONLY);
    const int n = fd >= 0 ? read(fd, c, sizeof c - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) return;
    c[n] = '\0';
    for (int i = 0; i < n; i++) {
        if (mcmp(c + i, "mode=", 5) == 0) {
            int j = 0;
            for (const char* p = c + i + 5; *p >= 'a' && *p <= 'z' && j < (int)sizeof mode - 1; p++) mode[j++] = *p;
            mode[j] = '\0';
        }
        if (mcmp(c + i, "plain", 5) == 0) plain = 1;
        if (mcmp(c + i, "fs=ext2fs", 9) == 0) ext2 = 1;
        if (mcmp(c + i, "fs=msdos", 8) == 0) msdos = 1;
        if (mcmp(c + i, "fs=lfs", 6) == 0) lfs = 1;
        if (mcmp(c + i, "cache", 5) == 0) cache = 1;
    }
}

int main(void) {
    user_console_open();
    user_console_ignore_input();
    read_conf();
    const int run = mcmp(mode, "run", 4) == 0, verify = mcmp(mode, "verify", 7) == 0,
              is_bench = mcmp(mode, "bench", 6) == 0;
    // FAT's record: the device, the export part, owner root, files and
    // directories 0755, versioned (version 3), long names whatever the
    // root holds (the scratch disk's root has none for the probe to find).
    static uint32_t args[35];
    const char* fspec = ext2 || msdos || lfs ? "/dev/wd1c" : "/dev/wd1a";
    args[0] = (uint32_t)(unsigned long)fspec;
    args[30] = 0755;
    args[31] = 0x10 | 0x02;  // FATMNT_VERSIONED, FATMNT_LONGNAME
    args[32] = 3;
    args[33] = 0755;
    // Unjournaled (the harness's own check that it sees faults, ext2 or
    // FAT), the verify run only reads: the host judges the image it is given.
    const int flags = (plain || ext2 || msdos || lfs ? (verify ? MNT_RDONLY : 0) : MNT_LOG) | MNT_NOATIME;
    const char* kind = msdos ? "msdos" : ext2 ? "ext2fs" : lfs ? "lfs" : plain ? "plain" : "journaled";
    if (!run && !verify && !is_bench) {
        printf("crash: no mode in /etc/crash.conf\n");
        fails++;
    } else if (__mount50(msdos ? "msdos" : ext2 ? "ext2fs" : lfs ? "lfs" : "ffs", "/mnt", flags, args,
                         msdos ? sizeof args : sizeof fspec) != 0) {
        // The host tells a kernel without the journal from a failure.
        printf("crash: %s mount: error %d\n", kind, errno);
        fails++;
    } else {
        printf("crash: mounted %s for %s\n", kind, mode);
        line_out();
        if (run) workload();
        if (verify) {
            struct user_stat st;
            if (__lstat50("/mnt", &st) == 0) printf("tree: / d %u -\n", (unsigned)st.st_size);
            line_out();
            list("/mnt");
        }
        if (is_bench) bench();
        if (unmount("/mnt", 0) != 0) fail("unmount", "/mnt");
    }
    printf("crash: %s, %d failures\n", fails ? "FAILED" : "finished", fails);
    line_out();
    reboot(0, NULL);
    return 0;
}
