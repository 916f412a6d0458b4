// The init of the boot of the USB-to-IDE adapter and the SCSI-over-USB
// scanner (tests/usb/uisd_board_check.py).  The adapter's disk (wd1, the
// root is wd0): a seeded pattern written through /dev/rwd1c and read back,
// which the host compares with the image.  The scanner: commands through
// uk0's pass-through: INQUIRY, a command the unit refuses (its sense
// printed whole for sg_decode_sense), then TEST UNIT READY a number of
// times, one of which the emulator answers with a non-zero status byte.
// Reports on the console and halts.

#define static_assert _Static_assert
#include "dev/scsipi/scsipi_ioctl.h"
#include "fs_user.h"
#include "sorvik_user.h"

#define TURS 40
#define ISD_OFFSET (64 * 1024)
#define ISD_BYTES (192 * 1024)
#define ISD_SEED 0x5eed1234u

static uint8_t pattern[ISD_BYTES], back[ISD_BYTES];

// The pattern the host makes too: xorshift32 words, little-endian.
static void fill_pattern(void) {
    uint32_t x = ISD_SEED;
    for (size_t i = 0; i < ISD_BYTES; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        pattern[i] = (uint8_t)x;
        pattern[i + 1] = (uint8_t)(x >> 8);
        pattern[i + 2] = (uint8_t)(x >> 16);
        pattern[i + 3] = (uint8_t)(x >> 24);
    }
}

static int same(const uint8_t* x, const uint8_t* y, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 0;
    return 1;
}

static void isd_disk(void) {
    const int d = open("/dev/rwd1c", O_RDWR);
    if (d < 0) {
        printf("uisd-board: open rwd1c failed, errno %d\n", errno);
        return;
    }
    fill_pattern();
    int wrote = -1, got = -1;
    if (lseek(d, 0, ISD_OFFSET, 0) == ISD_OFFSET) wrote = write(d, pattern, ISD_BYTES);
    if (lseek(d, 0, ISD_OFFSET, 0) == ISD_OFFSET) got = read(d, back, ISD_BYTES);
    printf("uisd-board: wd1 wrote %d read %d equal %d\n", wrote, got, same(pattern, back, ISD_BYTES));
    close(d);
}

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
        printf("uisd-board: %s: errno %d\n", what, errno);
        return -1;
    }
    if (used != NULL) *used = r.datalen_used;
    if (r.retsts == SCCMD_SENSE) {
        char line[3 * SENSEBUFLEN + 1];
        const int n = r.senselen_used < SENSEBUFLEN ? r.senselen_used : SENSEBUFLEN;
        for (int i = 0; i < n; i++) snprintf(line + 3 * i, 4, " %02x", r.sense[i]);
        line[3 * n] = '\0';
        printf("uisd-board: sense %s: status 0x%02x:%s\n", what, r.status, line);
    }
    return r.retsts;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    isd_disk();
    fd = open("/dev/uk0", O_RDWR);
    if (fd < 0) {
        printf("uisd-board: open uk0 failed, errno %d\n", errno);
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
    printf("uisd-board: inquiry retsts %d used %lu type 0x%02x <%s>\n", rs, (unsigned long)used, inq[0] & 0x1f, ident);

    uint8_t blk[512];
    const uint8_t read6[6] = {0x08, 0, 0, 0, 1, 0};
    printf("uisd-board: read retsts %d\n", command("read", read6, 6, blk, sizeof blk, SCCMD_READ, NULL));

    const uint8_t tur[6] = {0};
    int ok = 0, sensed = 0;
    for (int i = 0; i < TURS; i++) {
        const int r = command("tur", tur, 6, NULL, 0, 0, NULL);
        if (r == SCCMD_OK) ok++;
        if (r == SCCMD_SENSE) sensed++;
    }
    printf("uisd-board: tur ok %d sensed %d of %d\n", ok, sensed, TURS);
    close(fd);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
