// The init of the SCSI-over-USB scanner boot (tests/usb/usscanner_board_check.py):
// commands through uk0's pass-through to the scanner's unit: INQUIRY, a
// command the unit refuses (its sense printed whole for sg_decode_sense),
// then TEST UNIT READY a number of times, one of which the emulator answers
// with a non-zero status byte; reports on the console and halts.

#define static_assert _Static_assert
#include "dev/scsipi/scsipi_ioctl.h"
#include "fs_user.h"
#include "sorvik_user.h"

#define TURS 40

static int fd = -1;

static int command(const char* what, const uint8_t* cdb, uint8_t len, void* data, uint32_t dlen, uint32_t flags,
                   uint32_t* used) {
    struct scsireq r;
    memset(&r, 0, sizeof r);
    r.flags = flags;
    r.timeout = 10000;
    memcpy(r.cmd, cdb, len);
    r.cmdlen = len;
    r.databuf = data;
    r.datalen = dlen;
    r.senselen = SENSEBUFLEN;
    if (ioctl(fd, SCIOCCOMMAND, &r) < 0) {
        printf("usscanner-uk: %s: errno %d\n", what, errno);
        return -1;
    }
    if (used != NULL) *used = r.datalen_used;
    if (r.retsts == SCCMD_SENSE) {
        char line[3 * SENSEBUFLEN + 1];
        const int n = r.senselen_used < SENSEBUFLEN ? r.senselen_used : SENSEBUFLEN;
        for (int i = 0; i < n; i++) snprintf(line + 3 * i, 4, " %02x", r.sense[i]);
        line[3 * n] = '\0';
        printf("usscanner-uk: sense %s: status 0x%02x:%s\n", what, r.status, line);
    }
    return r.retsts;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    fd = open("/dev/uk0", O_RDWR);
    if (fd < 0) {
        printf("usscanner-uk: open uk0 failed, errno %d\n", errno);
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    uint8_t inq[36];
    memset(inq, 0, sizeof inq);
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, sizeof inq, 0};
    uint32_t used = 0;
    const int rs = command("inquiry", inquiry, 6, inq, sizeof inq, SCCMD_READ, &used);
    char ident[25];
    memcpy(ident, inq + 8, 24);
    ident[24] = '\0';
    printf("usscanner-uk: inquiry retsts %d used %lu type 0x%02x <%s>\n", rs, (unsigned long)used, inq[0] & 0x1f, ident);

    uint8_t blk[512];
    const uint8_t read6[6] = {0x08, 0, 0, 0, 1, 0};
    printf("usscanner-uk: read retsts %d\n", command("read", read6, 6, blk, sizeof blk, SCCMD_READ, NULL));

    const uint8_t tur[6] = {0};
    int ok = 0, sensed = 0;
    for (int i = 0; i < TURS; i++) {
        const int r = command("tur", tur, 6, NULL, 0, 0, NULL);
        if (r == SCCMD_OK) ok++;
        if (r == SCCMD_SENSE) sensed++;
    }
    printf("usscanner-uk: tur ok %d sensed %d of %d\n", ok, sensed, TURS);
    close(fd);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
