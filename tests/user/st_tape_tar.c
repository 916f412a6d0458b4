// Two tar archives written to a SCSI tape through the tape driver's nodes
// "nrst" (no rewind on close) and "rst" (rewind on close) in the current
// directory (the board test makes them), with read, write and the tape
// requests alone: variable-length records of 10240 bytes, a file mark
// between the archives and the driver's own at close.  The archives are
// read back by spacing over files and records, and the rewinding node's
// close must leave the tape at its start.  The host lists both archives
// from the tape image (dev/scsipi/tests/st_board_check.py).

#define static_assert _Static_assert
#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"
#include "sys/mtio.h"
#include "ustar_user.h"

#define RECORD 10240

static uint8_t first[2 * RECORD], second[RECORD];
static size_t first_len, second_len;
static uint8_t buf[RECORD + 512];

static int same(const void* x, const void* y, size_t n) {
    const uint8_t *p = x, *q = y;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 0;
    return 1;
}

static int op(int fd, int what, int count) {
    struct mtop m = {(int16_t)what, 0, count};
    if (ioctl(fd, MTIOCTOP, &m) == 0) return 0;
    printf("st_tape_tar: tape operation %d %d: errno %d\n", what, count, errno);
    return -1;
}

static struct mtget status(int fd) {
    struct mtget g;
    memset(&g, 0xff, sizeof g);
    CHECK(ioctl(fd, MTIOCGET, &g) == 0);
    return g;
}

// The next record is `want`'s `n`th one of RECORD bytes; a longer read
// returns only the record.
static int reads_record(int fd, const uint8_t* want, int n) {
    const int got = read(fd, buf, sizeof buf);
    if (got == RECORD && same(buf, want + (size_t)n * RECORD, RECORD)) return 1;
    printf("st_tape_tar: record %d: read %d (errno %d)\n", n, got, errno);
    return 0;
}

static int reads_mark(int fd) {
    const int got = read(fd, buf, sizeof buf);
    if (got == 0) return 1;
    printf("st_tape_tar: a file mark expected: read %d (errno %d)\n", got, errno);
    return 0;
}

int main(void) {
    static uint8_t data[12000];
    for (size_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)(i * 31 + 7);
    static const char hello[] = "written to tape through st0\n";
    ustar_member(first, &first_len, "hello.txt", (const uint8_t*)hello, sizeof hello - 1);
    ustar_member(first, &first_len, "data.bin", data, sizeof data);
    ustar_finish(&first_len, RECORD);
    static const char again[] = "the second file on the tape\n";
    ustar_member(second, &second_len, "again.txt", (const uint8_t*)again, sizeof again - 1);
    ustar_finish(&second_len, RECORD);

    int fd = open("nrst", O_RDWR);
    if (fd < 0) printf("st_tape_tar: open nrst: errno %d\n", errno);
    CHECK(fd >= 0);
    if (fd < 0) return 1;
    struct mtget g = status(fd);
    CHECK(g.mt_type == MT_ISSCSI);
    CHECK(op(fd, MTSETBSIZ, 0) == 0);
    CHECK(op(fd, MTREW, 0) == 0);
    int records = 0;
    for (size_t off = 0; off < first_len; off += RECORD) {
        CHECK(write(fd, first + off, RECORD) == RECORD);
        records++;
    }
    CHECK(op(fd, MTWEOF, 1) == 0);
    CHECK(write(fd, second, RECORD) == RECORD);
    records++;
    // Closing after a write ends the recorded data with the driver's mark;
    // without rewinding, the next open finds the tape just past the data.
    CHECK(close(fd) == 0);

    fd = open("nrst", O_RDONLY);
    CHECK(fd >= 0);
    g = status(fd);
    CHECK(g.mt_blksiz == 0);
    printf("st_tape_tar: reopened at file %d block %d\n", (int)g.mt_fileno, (int)g.mt_blkno);
    CHECK(op(fd, MTREW, 0) == 0);
    CHECK(reads_record(fd, first, 0));
    CHECK(reads_record(fd, first, 1));
    CHECK(reads_mark(fd));
    CHECK(reads_record(fd, second, 0));
    CHECK(reads_mark(fd));
    g = status(fd);
    CHECK(g.mt_fileno == 2);
    CHECK(g.mt_blkno == 0);
    // Back over both files' marks to the start of the second file, then by
    // records within the first.
    CHECK(op(fd, MTBSF, 2) == 0);
    CHECK(op(fd, MTFSF, 1) == 0);
    CHECK(reads_record(fd, second, 0));
    CHECK(op(fd, MTREW, 0) == 0);
    CHECK(op(fd, MTFSR, 1) == 0);
    CHECK(reads_record(fd, first, 1));
    CHECK(op(fd, MTBSR, 2) == 0);
    CHECK(reads_record(fd, first, 0));
    CHECK(close(fd) == 0);

    // The rewinding node: its close puts the tape back at the start.
    fd = open("rst", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(op(fd, MTFSF, 1) == 0);
    CHECK(reads_record(fd, second, 0));
    CHECK(close(fd) == 0);
    fd = open("nrst", O_RDONLY);
    CHECK(fd >= 0);
    g = status(fd);
    CHECK(g.mt_fileno == 0 && g.mt_blkno == 0);
    CHECK(reads_record(fd, first, 0));
    CHECK(close(fd) == 0);
    printf("st_tape_tar: %d records of %d bytes, %d failures\n", records, RECORD, failures);
    return failures != 0;
}
