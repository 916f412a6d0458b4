// USB disks from user space, as init (tests/usb/umass_board_check.py):
// seeded patterns written and read back through the raw and the block
// node of sd0, the hash of a region the host seeded, the MBR's entries,
// the first sectors of the second LUN and of the UFI floppy, the ISO
// volume of each CD drive, a sector written to each quirk row's disk, a
// loop of reads on a disk that is pulled out meanwhile, a tar archive on a
// tape through st0, and a write left unflushed for the halt.  Lines start with "umass: "; the last is
// "umass: passed" or "umass: failed, N checks".

#include "fs_user.h"
#include "ustar_user.h"

#define SECTOR 512
#define BIG (128 * 1024)

static int fails;
#define EXPECT(c)                                                                         \
    do {                                                                                  \
        if (!(c)) {                                                                       \
            printf("umass: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                                      \
        }                                                                                 \
    } while (0)

static uint8_t wbuf[BIG], rbuf[BIG];

// The byte at a disk offset in the pattern of a seed; the check computes
// the same.
static uint8_t pattern_byte(uint64_t off, unsigned seed) {
    return (uint8_t)(off * 131u + (off >> 9) * 7u + seed * 29u);
}

static void fill(uint8_t* b, uint64_t off, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; i++) b[i] = pattern_byte(off + i, seed);
}

static int differ(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 1;
    return 0;
}

// FNV-1a, 32 bits.
static uint32_t hash(const uint8_t* b, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 16777619u;
    return h;
}

// Whole sectors through the raw node: written, read back, compared.
static void raw_patterns(const char* node) {
    static const struct {
        uint32_t sector, bytes;
    } runs[] = {{3000, 512}, {3010, 4096}, {3100, 65536}, {3300, 131072}};
    const int fd = open(node, O_RDWR);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    for (unsigned i = 0; i < sizeof runs / sizeof runs[0]; i++) {
        const int64_t off = (int64_t)runs[i].sector * SECTOR;
        fill(wbuf, (uint64_t)off, runs[i].bytes, 5);
        const int w = pwrite(fd, wbuf, runs[i].bytes, 0, off);
        memset(rbuf, 0, runs[i].bytes);
        const int r = pread(fd, rbuf, runs[i].bytes, 0, off);
        const int same = w == (int)runs[i].bytes && r == (int)runs[i].bytes && !differ(wbuf, rbuf, runs[i].bytes);
        printf("umass: raw %u at %u %s\n", (unsigned)runs[i].bytes, (unsigned)runs[i].sector, same ? "ok" : "bad");
        EXPECT(same);
    }
    // The host's seed: 128 sectors from 2000.
    const int r = pread(fd, rbuf, 65536, 0, 2000 * SECTOR);
    EXPECT(r == 65536);
    printf("umass: raw hash 2000 128 %08x\n", (unsigned)hash(rbuf, 65536));
    // The MBR's four entries.
    EXPECT(pread(fd, rbuf, SECTOR, 0, 0) == SECTOR);
    EXPECT(rbuf[510] == 0x55 && rbuf[511] == 0xaa);
    for (int e = 0; e < 4; e++) {
        const uint8_t* p = rbuf + 446 + 16 * e;
        const uint32_t start = p[8] | p[9] << 8 | p[10] << 16 | (uint32_t)p[11] << 24;
        const uint32_t size = p[12] | p[13] << 8 | p[14] << 16 | (uint32_t)p[15] << 24;
        if (p[4] != 0)
            printf("umass: mbr %d type %02x start %u size %u\n", e + 1, p[4], (unsigned)start, (unsigned)size);
    }
    close(fd);
}

// Byte runs of any length at any offset through the block node and the
// buffer cache, flushed, read back.
static void block_patterns(const char* node) {
    static const struct {
        uint32_t off, bytes;
    } runs[] = {{4000 * SECTOR + 3, 1}, {4010 * SECTOR + 100, 100}, {4020 * SECTOR + 1, 511},
                {4030 * SECTOR + 77, 4097}, {4100 * SECTOR, 65536}};
    const int fd = open(node, O_RDWR);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    for (unsigned i = 0; i < sizeof runs / sizeof runs[0]; i++) {
        fill(wbuf, runs[i].off, runs[i].bytes, 6);
        EXPECT(pwrite(fd, wbuf, runs[i].bytes, 0, runs[i].off) == (int)runs[i].bytes);
    }
    EXPECT(fsync(fd) == 0);
    for (unsigned i = 0; i < sizeof runs / sizeof runs[0]; i++) {
        memset(rbuf, 0, runs[i].bytes);
        fill(wbuf, runs[i].off, runs[i].bytes, 6);
        const int r = pread(fd, rbuf, runs[i].bytes, 0, runs[i].off);
        const int same = r == (int)runs[i].bytes && !differ(wbuf, rbuf, runs[i].bytes);
        printf("umass: block %u at %u %s\n", (unsigned)runs[i].bytes, (unsigned)runs[i].off, same ? "ok" : "bad");
        EXPECT(same);
    }
    close(fd);
}

// The first 16 sectors of a disk, hashed.
static void disk_hash(const char* node) {
    const int fd = open(node, O_RDONLY);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    const int r = pread(fd, rbuf, 16 * SECTOR, 0, 0);
    EXPECT(r == 16 * SECTOR);
    printf("umass: %s hash %08x\n", node, (unsigned)hash(rbuf, 16 * SECTOR));
    close(fd);
}

// The primary volume descriptor of an ISO image (sector 16 of 2048 bytes).
static void cd_volume(const char* node) {
    const int fd = open(node, O_RDONLY);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    const int r = pread(fd, rbuf, 2048, 0, 16 * 2048);
    EXPECT(r == 2048);
    EXPECT(rbuf[0] == 1 && !differ(rbuf + 1, (const uint8_t*)"CD001", 5));
    char id[33];
    memcpy(id, rbuf + 40, 32);
    id[32] = 0;
    for (int i = 31; i >= 0 && id[i] == ' '; i--) id[i] = 0;
    printf("umass: %s volume %s\n", node, id);
    close(fd);
}

// A sector written to a disk, which is then closed (a disk with a write
// cache is flushed at its last close).
static void touch(const char* node) {
    const int fd = open(node, O_RDWR);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    fill(wbuf, 100 * SECTOR, SECTOR, 7);
    EXPECT(pwrite(fd, wbuf, SECTOR, 0, 100 * SECTOR) == SECTOR);
    EXPECT(close(fd) == 0);
}

// Reads until the disk goes away: the read that meets it fails (EIO or
// ENXIO), none hangs.
static void reads_until_unplugged(const char* node) {
    const int fd = open(node, O_RDONLY);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    int n = 0, r = 0;
    for (; n < 2000; n++) {
        r = pread(fd, rbuf, 65536, 0, (int64_t)(n % 16) * 65536);
        if (r != 65536) break;
    }
    printf("umass: unplugged after %d reads: %d errno %d\n", n, r, r < 0 ? errno : 0);
    EXPECT(r < 0 && (errno == EIO || errno == ENXIO));
    close(fd);
}

// A tar archive of two members written to st0 in 10240-byte records
// through its rewinding node; the close ends the data with the driver's
// file marks.  The check lists the archive from the tape image.
static void tape_archive(void) {
    static uint8_t archive[3 * 10240], data[12000];
    size_t len = 0;
    for (size_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)(i * 31 + 7);
    static const char hello[] = "written to a USB tape through st0\n";
    ustar_member(archive, &len, "hello.txt", (const uint8_t*)hello, sizeof hello - 1);
    ustar_member(archive, &len, "data.bin", data, sizeof data);
    ustar_finish(&len, 10240);
    const int fd = open("/dev/rst0", O_RDWR);
    EXPECT(fd >= 0);
    if (fd < 0) return;
    int records = 0;
    for (size_t off = 0; off < len; off += 10240) records += write(fd, archive + off, 10240) == 10240;
    EXPECT(close(fd) == 0);
    printf("umass: tape %d records of 10240 bytes\n", records);
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    printf("umass: started\n");
    raw_patterns("/dev/rsd0c");
    block_patterns("/dev/sd0c");
    disk_hash("/dev/rsd1c");
    disk_hash("/dev/rsd2c");
    cd_volume("/dev/rcd0c");
    cd_volume("/dev/rcd1c");
    touch("/dev/rsd3c");
    touch("/dev/rsd4c");
    touch("/dev/rsd5c");
    printf("umass: reading until unplugged\n");
    reads_until_unplugged("/dev/rsd6c");
    tape_archive();
    // A write left for the halt, its node open: the flush when the halt
    // closes it must carry it through the disk's volatile cache.
    const int fd = open("/dev/rsd0c", O_RDWR);
    EXPECT(fd >= 0);
    fill(wbuf, 5000 * SECTOR, 4096, 8);
    EXPECT(fd >= 0 && pwrite(fd, wbuf, 4096, 0, 5000 * SECTOR) == 4096);
    sync();
    if (fails == 0)
        printf("umass: passed\n");
    else
        printf("umass: failed, %d checks\n", fails);
    reboot(RB_HALT, NULL);
    return 0;
}
