// Files of 4 GiB and more on a fast file system root, as init: sparse
// writes at 2^31 - 3 (across the 2 GiB line), 2^32 + 12305 and 2^33 + 1,
// then lseek and pread at those offsets, st_size, a hole read as zeroes,
// statvfs counting only the blocks written, and a truncation to
// 2^32 + 65536 that frees the block past it; a second file only
// truncated to 2^32 + 4096 holds at most its last block.  Each file left behind is
// printed ("big: file PATH inode N size S", "big: mark PATH OFFSET TEXT")
// for the host to hold against an independent reader of the image.

#include "fs_user.h"

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define G2 ((int64_t)1 << 31)
#define G4 ((int64_t)1 << 32)
#define G8 ((int64_t)1 << 33)

static int fails;
#define EXPECT(c)                                                       \
    do {                                                                \
        if (!(c)) {                                                     \
            printf("big: check failed: %s (line %d)\n", #c, __LINE__); \
            fails++;                                                    \
        }                                                               \
    } while (0)

static const char* num(char* buf, int64_t v) {
    return user_dec64(buf, (uint64_t)v, 1);
}

static int mcmp(const void* x, const void* y, size_t n) {
    const unsigned char *p = x, *q = y;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return p[i] - q[i];
    return 0;
}
#define memcmp mcmp

struct mark {
    int64_t off;
    const char* text;
};
static const struct mark marks[] = {
    {0, "HEAD-OF-BIG"},
    {G2 - 3, "MARK-2G-SPAN"},
    {G4 + 12305, "MARK-4G"},
    {G8 + 1, "MARK-8G"},
};
#define NMARKS (int)(sizeof marks / sizeof marks[0])

static int64_t size_of(int fd) {
    struct user_stat st;
    if (__fstat50(fd, &st) != 0) return -1;
    return st.st_size;
}

static int64_t used_frags(void) {
    static struct user_statvfs sv;
    if (statvfs1("/", &sv, ST_WAIT) != 0) return -1;
    return (int64_t)(sv.f_blocks - sv.f_bfree);
}

static void show(const char* path) {
    struct user_stat st;
    char a[24], b[24];
    EXPECT(__stat50(path, &st) == 0);
    printf("big: file %s inode %s size %s\n", path, num(a, (int64_t)st.st_ino), num(b, st.st_size));
}

static void finish(void) {
    sync();
    printf("big: %s, %d failed checks\n", fails == 0 ? "passed" : "FAILED", fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
}

int main(void) {
    user_console_open();
    user_console_ignore_input();
    printf("big: init running\n");
    int r = fs_root_read_write();
    EXPECT(r == 0);
    if (r != 0) finish();

    static struct user_statvfs sv;
    EXPECT(statvfs1("/", &sv, ST_WAIT) == 0);
    const int64_t frag = sv.f_frsize, bsize = sv.f_bsize;
    const int64_t used0 = used_frags();
    char a[24], b[24], c[24];

    const int fd = open("/big", O_CREAT | O_RDWR | O_EXCL, 0644);
    EXPECT(fd >= 0);
    if (fd < 0) finish();
    for (int i = 0; i < NMARKS; i++) {
        const int len = (int)strlen(marks[i].text);
        EXPECT(pwrite(fd, marks[i].text, (size_t)len, 0, marks[i].off) == len);
    }
    EXPECT(fsync(fd) == 0);
    const int64_t end = G8 + 1 + (int64_t)strlen("MARK-8G");
    EXPECT(size_of(fd) == end);
    EXPECT(lseek(fd, 0, 0, SEEK_END) == end);

    // Each mark by lseek and read, and by pread.
    for (int i = 0; i < NMARKS; i++) {
        char got[32] = {0};
        const int len = (int)strlen(marks[i].text);
        EXPECT(lseek(fd, 0, marks[i].off, SEEK_SET) == marks[i].off);
        EXPECT(read(fd, got, (size_t)len) == len && memcmp(got, marks[i].text, (size_t)len) == 0);
        EXPECT(lseek(fd, 0, 0, SEEK_CUR) == marks[i].off + len);
        memset(got, 0, sizeof got);
        EXPECT(pread(fd, got, (size_t)len, 0, marks[i].off) == len && memcmp(got, marks[i].text, (size_t)len) == 0);
    }
    // Before the 4 GiB mark a hole: zeroes up to it, then the mark.
    char buf[64];
    memset(buf, 0x55, sizeof buf);
    EXPECT(pread(fd, buf, sizeof buf, 0, G4 + 12305 - 32) == (int)sizeof buf);
    int zero = 1;
    for (int i = 0; i < 32; i++) zero &= buf[i] == 0;
    EXPECT(zero && memcmp(buf + 32, "MARK-4G", 7) == 0);
    // Past the end: nothing.
    EXPECT(pread(fd, buf, sizeof buf, 0, end) == 0);

    // Only the blocks written (and their indirect blocks) are in use: far
    // below a megabyte.
    const int64_t used1 = used_frags();
    printf("big: %s fragments of %s bytes in use before, %s after the writes (block %d)\n", num(a, used0),
           num(b, frag), num(c, used1), (int)bsize);
    EXPECT(used1 > used0 && (used1 - used0) * frag < 1024 * 1024);

    // Cut below the 8 GiB mark: its block goes back.
    const int64_t cut = G4 + 65536;
    EXPECT(ftruncate(fd, 0, cut) == 0);
    EXPECT(size_of(fd) == cut);
    EXPECT(pread(fd, buf, sizeof buf, 0, G8) == 0);
    EXPECT(pread(fd, buf, 7, 0, G4 + 12305) == 7 && memcmp(buf, "MARK-4G", 7) == 0);
    const int64_t used2 = used_frags();
    printf("big: %s fragments in use after the cut\n", num(a, used2));
    EXPECT(used2 < used1 && used2 > used0);
    close(fd);

    // Grown by truncation alone: the size, no block.
    const int fd2 = open("/big2", O_CREAT | O_RDWR | O_EXCL, 0644);
    EXPECT(fd2 >= 0);
    EXPECT(ftruncate(fd2, 0, G4 + 4096) == 0);
    EXPECT(size_of(fd2) == G4 + 4096);
    EXPECT(pread(fd2, buf, 16, 0, G4) == 16 && buf[0] == 0 && buf[15] == 0);
    close(fd2);
    // At most the block of the last byte and the indirect blocks to it.
    const int64_t used3 = used_frags();
    printf("big: %s fragments in use after the second file\n", num(a, used3));
    EXPECT(used3 >= used2 && (used3 - used2) * frag <= 4 * bsize);

    show("/big");
    show("/big2");
    for (int i = 0; i < NMARKS; i++)
        if (marks[i].off < cut) printf("big: mark /big %s %s\n", num(a, marks[i].off), marks[i].text);
    finish();
    return 0;
}
