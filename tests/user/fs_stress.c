// The file-system test inits' shared work: see fs_stress.h.

#include "fs_stress.h"

int fs_fails;
const char* fs_tag = "fstest";

static size_t slen(const char* s) { return strlen(s); }
int fs_scmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}
int fs_mcmp(const void* a, const void* b, size_t n) {
    const unsigned char *p = a, *q = b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return p[i] - q[i];
    return 0;
}

// ---- SHA-256 (FIPS 180-4).

struct sha256 {
    uint32_t h[8];
    uint8_t buf[64];
    uint32_t nbuf;
    uint64_t len;
};
static const uint32_t sha_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void sha_block(struct sha256* s, const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; i++) {
        const uint32_t t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + sha_k[i] + w[i];
        const uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}
static void sha_init(struct sha256* s) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; i++) s->h[i] = iv[i];
    s->nbuf = 0;
    s->len = 0;
}
static void sha_update(struct sha256* s, const void* data, size_t n) {
    const uint8_t* p = data;
    s->len += n;
    while (n > 0) {
        s->buf[s->nbuf++] = *p++;
        n--;
        if (s->nbuf == 64) {
            sha_block(s, s->buf);
            s->nbuf = 0;
        }
    }
}
static void sha_hex(struct sha256* s, char out[65]) {
    const uint64_t bits = s->len * 8;
    const uint8_t pad = 0x80, zero = 0;
    sha_update(s, &pad, 1);
    while (s->nbuf != 56) sha_update(s, &zero, 1);
    uint8_t lenb[8];
    for (int i = 0; i < 8; i++) lenb[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha_update(s, lenb, 8);
    static const char hx[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        const uint8_t v = (uint8_t)(s->h[i / 4] >> (24 - 8 * (i % 4)));
        out[2 * i] = hx[v >> 4];
        out[2 * i + 1] = hx[v & 15];
    }
    out[64] = '\0';
}

// ---- The seeded generator.

uint32_t fs_rng_state = 1;
static uint32_t rnd(uint32_t n) {
    fs_rng_state = fs_rng_state * 1103515245u + 12345u;
    return n == 0 ? 0 : (fs_rng_state >> 8) % n;
}

// ---- The model of one process's part of the tree: a base directory with
// up to NDIR subdirectories ("d0".."d2"), each directory with name slots
// "n0".."n5" holding a file, a symbolic link or nothing.  Files may have
// two names (hard links).

#define NDIR 3
#define NDIRS (NDIR + 1)  // slot 0: the base itself
#define NNAME 6
#define NINO 24
#define MAXSZ (40 * 1024)

enum kind { K_NONE, K_FILE, K_LINK };
struct slot {
    int kind;
    int ino;  // files: the inode record
    char target[40];
};
struct inode {
    int used;
    int nlink;
    uint32_t size;
    uint8_t data[MAXSZ];
};
static struct slot slots[NDIRS][NNAME];
static int dir_exists[NDIRS];
static struct inode inodes[NINO];
static char base[32];
static uint8_t iobuf[MAXSZ];
static char stress_root[48];
static uint8_t cmpbuf[MAXSZ];

static void path_of(char* out, size_t n, int d, int s) {
    if (s < 0)
        snprintf(out, n, d == 0 ? "%s" : "%s/d%d", base, d - 1);
    else if (d == 0)
        snprintf(out, n, "%s/n%d", base, s);
    else
        snprintf(out, n, "%s/d%d/n%d", base, d - 1, s);
}

static int new_inode(void) {
    for (int i = 0; i < NINO; i++)
        if (!inodes[i].used) {
            inodes[i].used = 1;
            inodes[i].nlink = 0;
            inodes[i].size = 0;
            return i;
        }
    return -1;
}
static void drop_name(int d, int s) {
    struct slot* sl = &slots[d][s];
    if (sl->kind == K_FILE && --inodes[sl->ino].nlink == 0) inodes[sl->ino].used = 0;
    sl->kind = K_NONE;
}
static int dir_empty(int d) {
    for (int s = 0; s < NNAME; s++)
        if (slots[d][s].kind != K_NONE) return 0;
    return 1;
}
static void fill(uint8_t* p, uint32_t n) {
    const uint32_t k = rnd(0xffffffffu);
    for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(k + i * 7 + (i >> 9));
}

// A call's outcome against the model's: the value (or -1 and the error).
static long ops_done;
static void expect_result(const char* what, const char* path, long got, long want, int want_errno) {
    const int err = got < 0 ? errno : 0;
    if (got == want && (want >= 0 || err == want_errno)) return;
    printf("%s: %s %s: got %d (error %d), expected %d (error %d), after %d calls\n", fs_tag, what, path, (int)got,
           err, (int)want, want_errno, (int)ops_done);
    fs_fails++;
}

// Checks one name against the model with lstat and, for files, the data.
static void verify_slot(int d, int s) {
    char p[64];
    path_of(p, sizeof p, d, s);
    struct user_stat st;
    const int r = __lstat50(p, &st);
    const struct slot* sl = &slots[d][s];
    if (!dir_exists[d] || sl->kind == K_NONE) {
        expect_result("lstat", p, r, -1, ENOENT);
        return;
    }
    if (r != 0) {
        expect_result("lstat", p, r, 0, 0);
        return;
    }
    if (sl->kind == K_LINK) {
        EXPECT((st.st_mode & S_IFMT) == S_IFLNK);
        EXPECT(st.st_size == (int64_t)slen(sl->target));
        char t[64];
        const int n = readlink(p, t, sizeof t);
        EXPECT(n == (int)slen(sl->target) && fs_mcmp(t, sl->target, (size_t)n) == 0);
        return;
    }
    const struct inode* in = &inodes[sl->ino];
    EXPECT((st.st_mode & S_IFMT) == S_IFREG);
    EXPECT(st.st_nlink == (uint32_t)in->nlink);
    if (st.st_size != (int64_t)in->size) {
        printf("%s: %s size %d, model %u\n", fs_tag, p, (int)st.st_size, (unsigned)in->size);
        fs_fails++;
        return;
    }
    const int fd = open(p, O_RDONLY);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    const int n = read(fd, cmpbuf, MAXSZ);
    EXPECT(n == (int)in->size);
    if (n == (int)in->size && fs_mcmp(cmpbuf, in->data, in->size) != 0) {
        printf("%s: %s contents differ from the model\n", fs_tag, p);
        fs_fails++;
    }
    close(fd);
}

static void verify_all(void) {
    for (int d = 0; d < NDIRS; d++) {
        if (d > 0) {
            char p[64];
            path_of(p, sizeof p, d, -1);
            struct user_stat st;
            const int r = __lstat50(p, &st);
            if (dir_exists[d])
                EXPECT(r == 0 && (st.st_mode & S_IFMT) == S_IFDIR);
            else
                expect_result("lstat", p, r, -1, ENOENT);
        }
        for (int s = 0; s < NNAME; s++) verify_slot(d, s);
    }
}

static void pick(int* d, int* s) {
    *d = (int)rnd(NDIRS);
    *s = (int)rnd(NNAME);
}

// One random call and its check.
static void step(void) {
    int d, s, d2, s2;
    pick(&d, &s);
    pick(&d2, &s2);
    char p[64], q[64];
    path_of(p, sizeof p, d, s);
    path_of(q, sizeof q, d2, s2);
    struct slot* a = &slots[d][s];
    struct slot* b = &slots[d2][s2];
    const int a_here = dir_exists[d] && a->kind != K_NONE;
    const int b_here = dir_exists[d2] && b->kind != K_NONE;
    const int a_file = a_here && a->kind == K_FILE;
    ops_done++;
    switch (rnd(15)) {
    case 0: {  // create and write
        const int fd = open(p, O_CREAT | O_EXCL | O_RDWR, 0644);
        if (!dir_exists[d]) {
            expect_result("create", p, fd, -1, ENOENT);
        } else if (a_here) {
            expect_result("create", p, fd, -1, EEXIST);
        } else {
            expect_result("create", p, fd >= 0 ? 0 : fd, 0, 0);
            const int ino = new_inode();
            if (fd < 0 || ino < 0) {
                if (fd >= 0) close(fd);
                if (fd >= 0) unlink(p);
                break;
            }
            const uint32_t n = rnd(MAXSZ / 2);
            fill(inodes[ino].data, n);
            expect_result("write", p, write(fd, inodes[ino].data, n), (long)n, 0);
            inodes[ino].size = n;
            inodes[ino].nlink = 1;
            a->kind = K_FILE;
            a->ino = ino;
            close(fd);
        }
        break;
    }
    case 1:    // write at an offset
    case 2: {  // pwrite
        const int fd = open(p, O_RDWR);
        if (!a_file) {
            expect_result("open", p, fd, -1, a_here && a->kind == K_LINK ? ENOENT : ENOENT);
            if (fd >= 0) close(fd);
            break;
        }
        expect_result("open", p, fd >= 0 ? 0 : fd, 0, 0);
        if (fd < 0) break;
        struct inode* in = &inodes[a->ino];
        const uint32_t off = rnd(MAXSZ - 1);
        const uint32_t n = rnd(MAXSZ - off);
        uint8_t* src = iobuf;
        fill(src, n);
        long got;
        if (rnd(2) == 0) {
            EXPECT(lseek(fd, 0, off, 0) == (int64_t)off);
            got = write(fd, src, n);
        } else {
            got = pwrite(fd, src, n, 0, off);
        }
        expect_result("write", p, got, (long)n, 0);
        if (off > in->size) memset(in->data + in->size, 0, off - in->size);
        memcpy(in->data + off, src, n);
        if (off + n > in->size) in->size = off + n;
        if (rnd(4) == 0) EXPECT(fsync(fd) == 0);
        close(fd);
        break;
    }
    case 3: {  // read a range
        const int fd = open(p, O_RDONLY);
        if (!a_file) {
            expect_result("open", p, fd, -1, ENOENT);
            if (fd >= 0) close(fd);
            break;
        }
        if (fd < 0) {
            expect_result("open", p, fd, 0, 0);
            break;
        }
        const struct inode* in = &inodes[a->ino];
        const uint32_t off = rnd(MAXSZ);
        const uint32_t n = rnd(MAXSZ - off);
        const long want = off >= in->size ? 0 : (long)(n < in->size - off ? n : in->size - off);
        const long got = pread(fd, cmpbuf, n, 0, off);
        expect_result("pread", p, got, want, 0);
        if (got == want && want > 0 && fs_mcmp(cmpbuf, in->data + off, (size_t)want) != 0) {
            printf("%s: pread %s at %u: data differ\n", fs_tag, p, (unsigned)off);
            fs_fails++;
        }
        close(fd);
        break;
    }
    case 4: {  // truncate or ftruncate
        const uint32_t len = rnd(MAXSZ);
        long got;
        if (a_file && rnd(2) == 0) {
            const int fd = open(p, O_RDWR);
            got = fd >= 0 ? ftruncate(fd, 0, len) : -1;
            if (fd >= 0) close(fd);
        } else {
            got = truncate(p, 0, len);
        }
        if (!a_file) {
            expect_result("truncate", p, got, -1, ENOENT);
            break;
        }
        expect_result("truncate", p, got, 0, 0);
        struct inode* in = &inodes[a->ino];
        if (len > in->size) memset(in->data + in->size, 0, len - in->size);
        in->size = len;
        break;
    }
    case 5:  // unlink
        if (!a_here) {
            expect_result("unlink", p, unlink(p), -1, ENOENT);
        } else {
            expect_result("unlink", p, unlink(p), 0, 0);
            drop_name(d, s);
        }
        break;
    case 6:  // link
        if (!a_file || !dir_exists[d2]) {
            // A link to a symbolic link names the link itself.
            if (a_here) break;
            expect_result("link", p, link(p, q), -1, ENOENT);
        } else if (b_here || (d == d2 && s == s2)) {
            expect_result("link", q, link(p, q), -1, EEXIST);
        } else {
            expect_result("link", q, link(p, q), 0, 0);
            b->kind = K_FILE;
            b->ino = a->ino;
            inodes[a->ino].nlink++;
        }
        break;
    case 7: {  // symlink
        char t[40];
        snprintf(t, sizeof t, rnd(3) == 0 ? "../nowhere/%u/%u/%u/%u" : "gone%u", (unsigned)rnd(100000), (unsigned)rnd(1000),
                 (unsigned)rnd(1000), (unsigned)rnd(1000));
        if (!dir_exists[d]) {
            expect_result("symlink", p, symlink(t, p), -1, ENOENT);
        } else if (a_here) {
            expect_result("symlink", p, symlink(t, p), -1, EEXIST);
        } else {
            expect_result("symlink", p, symlink(t, p), 0, 0);
            a->kind = K_LINK;
            memcpy(a->target, t, sizeof t);
        }
        break;
    }
    case 8: {  // readlink
        char t[64];
        const int n = readlink(p, t, sizeof t);
        if (!a_here)
            expect_result("readlink", p, n, -1, ENOENT);
        else if (a->kind == K_FILE)
            expect_result("readlink", p, n, -1, EINVAL);
        else
            expect_result("readlink", p, n, (long)slen(a->target), 0);
        break;
    }
    case 9:  // rename of a name
        if (!a_here) {
            if (dir_exists[d2]) expect_result("rename", p, rename(p, q), -1, ENOENT);
        } else if (!dir_exists[d2]) {
            expect_result("rename", q, rename(p, q), -1, ENOENT);
        } else if (d == d2 && s == s2) {
            expect_result("rename", p, rename(p, q), 0, 0);
        } else if (b_here && b->kind == K_FILE && a->kind == K_FILE && b->ino == a->ino) {
            // Two names of one file: the source name goes.
            expect_result("rename", p, rename(p, q), 0, 0);
            drop_name(d, s);
        } else {
            expect_result("rename", p, rename(p, q), 0, 0);
            if (b_here) drop_name(d2, s2);
            *b = *a;
            a->kind = K_NONE;
        }
        break;
    case 10: {  // mkdir
        const int k = 1 + (int)rnd(NDIR);
        path_of(q, sizeof q, k, -1);
        if (dir_exists[k]) {
            expect_result("mkdir", q, mkdir(q, 0755), -1, EEXIST);
        } else {
            expect_result("mkdir", q, mkdir(q, 0755), 0, 0);
            dir_exists[k] = 1;
        }
        break;
    }
    case 11: {  // rmdir
        const int k = 1 + (int)rnd(NDIR);
        path_of(q, sizeof q, k, -1);
        if (!dir_exists[k]) {
            expect_result("rmdir", q, rmdir(q), -1, ENOENT);
        } else if (!dir_empty(k)) {
            expect_result("rmdir", q, rmdir(q), -1, ENOTEMPTY);
        } else {
            expect_result("rmdir", q, rmdir(q), 0, 0);
            dir_exists[k] = 0;
        }
        break;
    }
    case 12: {  // rename of a directory to a free name
        const int k = 1 + (int)rnd(NDIR), m = 1 + (int)rnd(NDIR);
        path_of(p, sizeof p, k, -1);
        path_of(q, sizeof q, m, -1);
        if (!dir_exists[k] || k == m) break;
        if (dir_exists[m]) {
            if (!dir_empty(m)) {
                const int got = rename(p, q);
                if (got != -1 || (errno != ENOTEMPTY && errno != EEXIST))
                    expect_result("rename", p, got, -1, ENOTEMPTY);
            }
            break;
        }
        expect_result("rename", p, rename(p, q), 0, 0);
        for (int i = 0; i < NNAME; i++) {
            slots[m][i] = slots[k][i];
            slots[k][i].kind = K_NONE;
        }
        dir_exists[m] = 1;
        dir_exists[k] = 0;
        break;
    }
    case 13:  // stat and the data
        verify_slot(d, s);
        break;
    default: {  // fsync of a file, or of the base directory
        const int fd = open(a_file ? p : base, O_RDONLY);
        EXPECT(fd >= 0);
        if (fd >= 0) {
            EXPECT(fsync(fd) == 0);
            close(fd);
        }
        break;
    }
    }
}

void fs_stress(const char* root, int who, int nops) {
    snprintf(stress_root, sizeof stress_root, "%s", root);
    const int before = fs_fails;
    snprintf(base, sizeof base, "%s/p%d", stress_root, who);
    expect_result("mkdir", base, mkdir(base, 0755), 0, 0);
    dir_exists[0] = 1;
    for (int i = 0; i < nops; i++) {
        step();
        if (i % 64 == 63) verify_all();
    }
    verify_all();
    printf("%s: process %d: %d calls, %d failed checks\n", fs_tag, who, nops, fs_fails - before);
}

void fs_stress_pair(const char* top, uint32_t seed, int ncalls) {
    char root[48];
    snprintf(root, sizeof root, "%s/stress.%u", top, (unsigned)seed);
    EXPECT(mkdir(root, 0755) == 0);
    const int pid = fork();
    if (pid == 0) {
        fs_fails = 0;
        fs_rng_state = seed * 2 + 1;
        fs_stress(root, 1, ncalls);
        exit(fs_fails != 0);
    }
    fs_rng_state = seed * 2;
    fs_stress(root, 0, ncalls);
    int status = -1;
    EXPECT(pid > 0 && __wait450(pid, &status, 0, NULL) == pid);
    EXPECT(status == 0);
}

// ---- Filling the file system.

static const char fill_mark[16] = "FSTEST-FREED-ME";
int __nanosleep50(const struct timespec* t, struct timespec* rest);

void fs_fill_run(const char* mnt, int discard) {
    static struct user_statvfs before, after;
    EXPECT(statvfs1(mnt, &before, ST_WAIT) == 0);
    // With discard, blocks the earlier runs freed come back as the drive
    // trims them: count from when that has settled, or they would be
    // taken for blocks the fill's file gave back twice.
    for (int i = 0; discard && i < 200; i++) {
        const struct timespec tick = {0, 20000000, 0};
        sync();
        __nanosleep50(&tick, NULL);
        EXPECT(statvfs1(mnt, &after, ST_WAIT) == 0);
        if (after.f_bfree == before.f_bfree) break;
        before = after;
    }
    char p[48];
    snprintf(p, sizeof p, "%s/full", stress_root);
    const int fd = open(p, O_CREAT | O_EXCL | O_RDWR, 0644);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    for (int i = 0; i < 8192; i++) memcpy(iobuf + 16 * (i % (MAXSZ / 16)), fill_mark, 16);
    uint32_t total = 0;
    int err = 0;
    for (int i = 0; i < 100000; i++) {
        const int n = write(fd, iobuf, 32768);
        if (n < 0) {
            err = errno;
            break;
        }
        total += (uint32_t)n;
        if (n < 32768) {
            // A short write when space ran out; the next one says why.
            continue;
        }
    }
    EXPECT(err == ENOSPC);
    struct user_stat st;
    EXPECT(__fstat50(fd, &st) == 0 && st.st_size == (int64_t)total);
    printf("%s: the file system filled after %u bytes (error %d)\n", fs_tag, (unsigned)total, err);
    // What was written reads back.
    const int n = (int)pread(fd, cmpbuf, 32768, 0, 0);
    EXPECT(n == (int)(total < 32768 ? total : 32768));
    EXPECT(n <= 0 || fs_mcmp(cmpbuf, iobuf, (size_t)n) == 0);
    close(fd);
    // A new name in a full file system may still fit in the directory.
    EXPECT(unlink(p) == 0);
    // With discard the blocks come back once the drive has trimmed them
    // (wait for that, within bounds), except the last range still being
    // collected (at most 100 KiB), which stays allocated until it grows or
    // the file system is unmounted.  A range held so before the fill can
    // go out with the fill's blocks: as many more may come back.
    const uint64_t held = discard ? 100 * 1024 / before.f_frsize : 0;
    for (int i = 0; i < 200; i++) {
        sync();
        EXPECT(statvfs1(mnt, &after, ST_WAIT) == 0);
        if (after.f_bfree + held >= before.f_bfree) break;
        const struct timespec tick = {0, 20000000, 0};
        __nanosleep50(&tick, NULL);
    }
    if (after.f_bfree > before.f_bfree + held || after.f_bfree + held < before.f_bfree) {
        printf("%s: free blocks %u before the fill, %u after its file went\n", fs_tag, (unsigned)before.f_bfree,
               (unsigned)after.f_bfree);
        fs_fails++;
    }
}

// ---- The rows programs, from the image.

static int run_program(const char* path, const char* name, const char* arg, const char* dir, int uid) {
    const int pid = fork();
    if (pid == 0) {
        if (chdir(dir) != 0) exit(120);
        if (uid != 0 && setuid(uid) != 0) {
            printf("%s: setuid %d as %d: error %d\n", fs_tag, uid, syscall(SYS_geteuid), errno);
            exit(122);
        }
        char env[24];
        snprintf(env, sizeof env, "USER_OUT=%d", user_out_fd);
        char* argv[] = {(char*)name, (char*)arg, NULL};
        char* envp[] = {user_out_on ? env : NULL, NULL};
        execve(path, argv, envp);
        exit(121);
    }
    int status = -1;
    if (pid < 0 || __wait450(pid, &status, 0, NULL) != pid) return -1;
    return status;
}

void fs_run_rows(const char* name, const char* top) {
    char path[48], dir[96];
    snprintf(path, sizeof path, "/bin/rows-%s", name);
    snprintf(dir, sizeof dir, "%s/rows-%s", top, name);
    EXPECT(mkdir(dir, 0777) == 0);
    // Owned by the ordinary user the unprivileged launch runs as.
    if (chown(dir, 1000, 1000) != 0) {
        printf("%s: chown %s: error %d\n", fs_tag, dir, errno);
        fs_fails++;
    }
    const int st = run_program(path, name, NULL, dir, 1000);
    const int pst = run_program(path, name, "priv", dir, 0);
    printf("%s: rows %s: status 0x%x, privileged 0x%x\n", fs_tag, name, st, pst);
    if (st != 0 || pst != 0) fs_fails++;
}

// ---- The listing.

static void hash_file(const char* p, char hex[65]) {
    struct sha256 h;
    sha_init(&h);
    const int fd = open(p, O_RDONLY);
    if (fd >= 0) {
        int n;
        while ((n = read(fd, iobuf, MAXSZ)) > 0) sha_update(&h, iobuf, (size_t)n);
        close(fd);
    }
    sha_hex(&h, hex);
}

void fs_list_tree(const char* label, const char* dir, size_t strip) {
    static char buf[4096];
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    // A name left out of the listing would pass for one the image lacks:
    // whatever cannot be listed is a failed check.
    if (fd < 0) {
        printf("%s: cannot list %s: error %d\n", fs_tag, dir, errno);
        fs_fails++;
        return;
    }
    // Names first, then the walk: the buffer is shared by every level.
    char local[64][64];
    char whiteout[64];
    int n;
    int count = 0;
    while ((n = __getdents30(fd, buf, sizeof buf)) > 0) {
        for (int off = 0; off < n;) {
            const struct user_dirent* de = (const struct user_dirent*)(buf + off);
            off += de->d_reclen;
            if (de->d_fileno == 0) continue;
            if (fs_scmp(de->d_name, ".") == 0 || fs_scmp(de->d_name, "..") == 0) continue;
            if (count == 64 || de->d_namlen >= 64) {
                printf("%s: %s: a name past the listing's room (%d names, one of %d bytes)\n", fs_tag, dir, count,
                       (int)de->d_namlen);
                fs_fails++;
                continue;
            }
            snprintf(local[count], 64, "%s", de->d_name);
            whiteout[count] = de->d_type == DT_WHT;
            count++;
        }
    }
    close(fd);
    for (int i = 0; i < count; i++) {
        char p[192];
        struct user_stat st;
        const int len = snprintf(p, sizeof p, "%s%s%s", dir, dir[1] == '\0' ? "" : "/", local[i]);
        // A whiteout hides a name of a lower layer: listed, with nothing to stat.
        if (len < (int)sizeof p && whiteout[i]) {
            printf("%s: %s w 0 -\n", label, p + strip);
            continue;
        }
        if (len >= (int)sizeof p || __lstat50(p, &st) != 0) {
            printf("%s: cannot list %s/%s\n", fs_tag, dir, local[i]);
            fs_fails++;
            continue;
        }
        char hex[65] = "-";
        char t = '?';
        switch (st.st_mode & S_IFMT) {
        case S_IFDIR:
            t = 'd';
            break;
        case S_IFREG:
            t = 'f';
            hash_file(p, hex);
            break;
        case S_IFLNK: {
            t = 'l';
            char tg[1024];
            const int k = readlink(p, tg, sizeof tg);
            struct sha256 h;
            sha_init(&h);
            if (k > 0) sha_update(&h, tg, (size_t)k);
            sha_hex(&h, hex);
            break;
        }
        case S_IFBLK:
        case S_IFCHR: {
            t = (st.st_mode & S_IFMT) == S_IFBLK ? 'b' : 'c';
            const uint32_t dev = (uint32_t)st.st_rdev;
            snprintf(hex, sizeof hex, "%u,%u", (unsigned)((dev >> 8) & 0xfff), (unsigned)((dev & 0xff) | ((dev >> 12) & 0xfff00)));
            break;
        }
        case S_IFIFO:
            t = 'p';
            break;
        case S_IFSOCK:
            t = 's';
            break;
        }
        printf("%s: %s %c %u %s\n", label, p + strip, t, (unsigned)st.st_size, hex);
        if (t == 'd') fs_list_tree(label, p, strip);
    }
}
