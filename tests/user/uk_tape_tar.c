// A tar archive written to an ATAPI tape through the unknown-device
// driver's node "uk" in the current directory (the board test makes it),
// with the user pass-through alone: TEST UNIT READY until the drive is
// ready, REWIND, the archive as variable-length WRITE(6) commands of one
// 10240-byte record each, then two file marks.  The host lists the archive
// from the tape image (dev/scsipi/tests/uk_tape_board_check.py).

#define static_assert _Static_assert
#include "dev/scsipi/scsipi_ioctl.h"
#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"
#include "ustar_user.h"

#define RECORD 10240
#define DATA_LEN 12000

static uint8_t archive[2 * RECORD];
static size_t archive_len;

static uint8_t data_byte(size_t i) { return (uint8_t)(i * 31 + 7); }

static int fd = -1;

// A command through the pass-through; the outcome code (SCCMD_*), or -1
// when the request itself failed.
static int command(const uint8_t* cdb, int cdblen, void* data, uint32_t len, uint32_t flags, uint32_t* used) {
    struct scsireq r;
    memset(&r, 0, sizeof r);
    r.flags = flags;
    r.timeout = 60000;
    memcpy(r.cmd, cdb, (size_t)cdblen);
    r.cmdlen = (uint8_t)cdblen;
    r.databuf = data;
    r.datalen = len;
    r.senselen = SENSEBUFLEN;
    if (ioctl(fd, SCIOCCOMMAND, &r) < 0) {
        printf("uk_tape_tar: SCIOCCOMMAND 0x%02x: errno %d\n", cdb[0], errno);
        return -1;
    }
    if (used != NULL) *used = r.datalen_used;
    if (r.retsts != SCCMD_OK)
        printf("uk_tape_tar: command 0x%02x: retsts %d status 0x%02x sense key 0x%x asc 0x%02x\n", cdb[0], r.retsts,
               r.status, r.senselen_used > 2 ? r.sense[2] & 0x0f : 0, r.senselen_used > 12 ? r.sense[12] : 0);
    return r.retsts;
}

int main(void) {
    static uint8_t data[DATA_LEN];
    for (size_t i = 0; i < DATA_LEN; i++) data[i] = data_byte(i);
    static const char hello[] = "written to tape through uk0\n";
    ustar_member(archive, &archive_len, "hello.txt", (const uint8_t*)hello, sizeof hello - 1);
    ustar_member(archive, &archive_len, "data.bin", data, DATA_LEN);
    ustar_finish(&archive_len, RECORD);

    fd = open("uk", O_RDWR);
    if (fd < 0) printf("uk_tape_tar: open uk: errno %d\n", errno);
    CHECK(fd >= 0);
    if (fd < 0) return 1;

    struct scsi_addr a;
    memset(&a, 0, sizeof a);
    CHECK(ioctl(fd, SCIOCIDENTIFY, &a) == 0);
    CHECK(a.type == TYPE_ATAPI);

    // The power-on unit attention comes first.
    const uint8_t tur[6] = {0x00};
    int ready = -1;
    for (int i = 0; i < 5 && ready != SCCMD_OK; i++) ready = command(tur, 6, NULL, 0, 0, NULL);
    CHECK(ready == SCCMD_OK);
    const uint8_t rewind[6] = {0x01};
    CHECK(command(rewind, 6, NULL, 0, 0, NULL) == SCCMD_OK);

    int records = 0;
    for (size_t off = 0; off < archive_len; off += RECORD) {
        const uint8_t write6[6] = {0x0a, 0, (uint8_t)(RECORD >> 16), (uint8_t)(RECORD >> 8), (uint8_t)RECORD, 0};
        uint32_t used = 0;
        CHECK(command(write6, 6, archive + off, RECORD, SCCMD_WRITE, &used) == SCCMD_OK);
        CHECK(used == RECORD);
        records++;
    }
    const uint8_t marks[6] = {0x10, 0, 0, 0, 2, 0};
    CHECK(command(marks, 6, NULL, 0, 0, NULL) == SCCMD_OK);
    CHECK(command(rewind, 6, NULL, 0, 0, NULL) == SCCMD_OK);
    CHECK(close(fd) == 0);
    printf("uk_tape_tar: %d records of %d bytes, %d failures\n", records, RECORD, failures);
    return failures != 0;
}
