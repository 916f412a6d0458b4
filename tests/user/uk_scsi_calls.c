// The unknown-device driver and the bus's control device from a user
// program, on a processor-type unit at target 3 of a parallel SCSI bus:
// the nodes "uk" and "scsibus" in the current directory (the board test
// makes them).  Commands go through the pass-through; the sense of each
// command that fails is printed whole ("uk_scsi_calls: sense WHAT: hex")
// for the host to decode with sg_decode_sense
// (dev/scsipi/tests/uk_board_check.py).  A read-only descriptor sends
// only commands that read.  The control device probes the
// bus again, detaches the unit and finds it once more; with the argument
// "reset" the adapter resets the bus on request, otherwise it refuses.
//
// The direction flag decides how the buffer is locked (data in needs it
// writable): the program leaves a root-owned file "ro" (0644) and makes
// "uk" 0644; run again as an ordinary user with the argument "readonly",
// it opens both read-only and aims commands at the file mapped read-only,
// which must never change.

#define static_assert _Static_assert
#include "dev/scsipi/scsipi_ioctl.h"
#include "fs_user.h"
#include "ipc_user.h"
#include "sorvik_user.h"

#define TARGET 3
#define BUFLEN 512
#define RO_FILL 0x3c
#define PAGE 4096u

int chmod(const char* path, int mode);

// Control-device requests (group 'U').
struct bus_args {
    int target;
    int lun;
};
#define SCBUSIOSCAN 0x80085500UL
#define SCBUSIORESET 0x20005501UL
#define SCBUSIODETACH 0x80085502UL

static int same(const void* x, const void* y, size_t n) {
    const uint8_t *p = x, *q = y;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 0;
    return 1;
}

static int fd = -1;

static int last_errno;

static int command(const char* what, const uint8_t* cdb, void* data, uint32_t len, uint32_t flags, uint32_t* used) {
    struct scsireq r;
    memset(&r, 0, sizeof r);
    r.flags = flags;
    r.timeout = 10000;
    memcpy(r.cmd, cdb, (cdb[0] >> 5) == 0 ? 6 : 10);
    r.cmdlen = (uint8_t)((cdb[0] >> 5) == 0 ? 6 : 10);
    r.databuf = data;
    r.datalen = len;
    r.senselen = SENSEBUFLEN;
    if (ioctl(fd, SCIOCCOMMAND, &r) < 0) {
        last_errno = errno;
        printf("uk_scsi_calls: %s: errno %d\n", what, errno);
        return -1;
    }
    if (used != NULL) *used = r.datalen_used;
    if (r.retsts == SCCMD_SENSE) {
        char line[3 * SENSEBUFLEN + 1];
        for (int i = 0; i < r.senselen_used && i < SENSEBUFLEN; i++) snprintf(line + 3 * i, 4, " %02x", r.sense[i]);
        line[3 * (r.senselen_used < SENSEBUFLEN ? r.senselen_used : SENSEBUFLEN)] = '\0';
        printf("uk_scsi_calls: sense %s:%s\n", what, line);
    } else if (r.retsts != SCCMD_OK) {
        printf("uk_scsi_calls: %s: retsts %d status 0x%02x\n", what, r.retsts, r.status);
    }
    return r.retsts;
}

static const uint8_t tur[6] = {0x00};

// TEST UNIT READY until the unit is ready (a unit attention the kernel
// does not retry itself is printed as `what`).
static int ready(const char* what) {
    int st = command(what, tur, NULL, 0, 0, NULL);
    for (int i = 0; i < 4 && st != SCCMD_OK; i++) st = command("test unit ready again", tur, NULL, 0, 0, NULL);
    return st == SCCMD_OK;
}

static int open_uk(void) {
    fd = open("uk", O_RDWR);
    if (fd < 0) printf("uk_scsi_calls: open uk: errno %d\n", errno);
    return fd >= 0;
}

// The file "ro" mapped read-only, or NULL.
static const uint8_t* map_ro(void) {
    const int rfd = open("ro", O_RDONLY);
    CHECK(rfd >= 0);
    if (rfd < 0) return NULL;
    void* m = mmap(NULL, BUFLEN, PROT_READ, MAP_SHARED, rfd, 0, 0);
    CHECK(close(rfd) == 0);
    CHECK(m != (void*)-1);
    return m == (void*)-1 ? NULL : (const uint8_t*)m;
}

static int untouched(const uint8_t* m) {
    for (int i = 0; i < BUFLEN; i++)
        if (m[i] != RO_FILL) return 0;
    return 1;
}

static const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};

// As root with uk open for writing: leaves "ro" and opens "uk" to all
// for reading; a command the midlayer knows as data in, flagged as a
// write, is refused before it reaches the unit.
static void leave_ro(void) {
    static uint8_t fill[BUFLEN];
    memset(fill, RO_FILL, sizeof fill);
    const int wfd = open("ro", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(wfd >= 0);
    CHECK(write(wfd, fill, sizeof fill) == BUFLEN);
    CHECK(close(wfd) == 0);
    CHECK(chmod("ro", 0644) == 0);
    CHECK(chmod("uk", 0644) == 0);
    const uint8_t* m = map_ro();
    if (m == NULL) return;
    last_errno = 0;
    CHECK(command("inquiry flagged as a write", inquiry, (void*)m, 36, SCCMD_WRITE, NULL) == -1 &&
          last_errno == EINVAL);
    CHECK(untouched(m));
    // READ BUFFER is not one the midlayer knows: flagged as a write it
    // goes out, and the adapter must end the unit's data-in phase without
    // moving a byte into the buffer it was given to read from.
    const uint8_t rbuf[10] = {0x3c, 0x02, 0, 0, 0, 0, 0, BUFLEN >> 8, BUFLEN & 0xff, 0};
    CHECK(command("read buffer flagged as a write", rbuf, (void*)m, BUFLEN, SCCMD_WRITE, NULL) != SCCMD_OK);
    if (!untouched(m)) {
        printf("uk_scsi_calls: the adapter moved data-in bytes into a write's buffer\n");
        failures++;
    }
    CHECK(munmap((void*)m, BUFLEN) == 0);
    // The unit still answers.
    CHECK(ready("after the wrong-way data phase"));
}

// As an ordinary user: the read-only descriptor's commands never write
// into the read-only mapping, whatever their flags say.
static int readonly_user(void) {
    fd = open("uk", O_RDWR);
    CHECK(fd < 0 && errno == EACCES);
    fd = open("uk", O_RDONLY);
    CHECK(fd >= 0);
    const uint8_t* m = map_ro();
    if (fd < 0 || m == NULL) return 1;
    static const struct {
        const char* what;
        uint32_t flags;
        int error;
    } cases[] = {
        {"inquiry with no direction", 0, EBADF},
        {"inquiry flagged both ways", SCCMD_READ | SCCMD_WRITE, EBADF},
        {"inquiry flagged as a write", SCCMD_WRITE, EBADF},
        // Data in needs the buffer writable: wiring it faults before any
        // command goes out, with the fault's protection error.
        {"inquiry into the read-only mapping", SCCMD_READ, EACCES},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        last_errno = 0;
        const int st = command(cases[i].what, inquiry, (void*)m, 36, cases[i].flags, NULL);
        CHECK(st == -1);
        CHECK(last_errno == cases[i].error);
        if (!untouched(m)) {
            printf("uk_scsi_calls: %s wrote into the read-only mapping\n", cases[i].what);
            failures++;
        }
    }
    // A buffer that starts in the user's own page and runs on into the
    // read-only mapping: every page is checked, the writable one is left
    // as it was too.
    uint8_t* two = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    CHECK(two != (uint8_t*)-1);
    const int rfd_fixed = open("ro", O_RDONLY);
    CHECK(rfd_fixed >= 0);
    if (two != (uint8_t*)-1 && rfd_fixed >= 0) {
        memset(two, 0x5a, PAGE);
        const uint8_t* tail = mmap(two + PAGE, BUFLEN, PROT_READ, MAP_SHARED | MAP_FIXED, rfd_fixed, 0, 0);
        CHECK(tail == two + PAGE);
        last_errno = 0;
        CHECK(command("inquiry across into the read-only mapping", inquiry, two + PAGE - 16, 36, SCCMD_READ,
                      NULL) == -1);
        CHECK(last_errno == EACCES);
        unsigned kept = 0;
        while (kept < PAGE && two[kept] == 0x5a) kept++;
        CHECK(kept == PAGE);
        if (tail == two + PAGE && !untouched(tail)) {
            printf("uk_scsi_calls: a buffer running into the read-only mapping wrote into it\n");
            failures++;
        }
        CHECK(munmap(two, 2 * PAGE) == 0);
    }
    if (rfd_fixed >= 0) CHECK(close(rfd_fixed) == 0);
    // The file itself holds what root wrote; an inquiry into the user's
    // own memory still works.
    static uint8_t back[BUFLEN], inq[36];
    const int rfd = open("ro", O_RDONLY);
    CHECK(rfd >= 0 && read(rfd, back, sizeof back) == BUFLEN && close(rfd) == 0);
    for (int i = 0; i < BUFLEN; i++) CHECK(back[i] == RO_FILL);
    uint32_t used = 0;
    CHECK(command("inquiry by the user", inquiry, inq, sizeof inq, SCCMD_READ, &used) == SCCMD_OK && used == 36);
    CHECK(munmap((void*)m, BUFLEN) == 0);
    CHECK(close(fd) == 0);
    printf("uk_scsi_calls readonly: %d failures\n", failures);
    return failures != 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && same(argv[1], "readonly", 9)) return readonly_user();
    const int reset = argc > 1 && same(argv[1], "reset", 6);
    CHECK(open_uk());
    if (fd < 0) return 1;

    struct scsi_addr a;
    memset(&a, 0xff, sizeof a);
    CHECK(ioctl(fd, SCIOCIDENTIFY, &a) == 0);
    CHECK(a.type == TYPE_SCSI && a.addr.scsi.scbus == 0 && a.addr.scsi.target == TARGET && a.addr.scsi.lun == 0);

    CHECK(ready("test unit ready"));
    static uint8_t inq[36];
    uint32_t used = 0;
    CHECK(command("inquiry", inquiry, inq, sizeof inq, SCCMD_READ, &used) == SCCMD_OK);
    CHECK(used == sizeof inq);
    CHECK((inq[0] & 0x1f) == 3);
    CHECK(same(inq + 8, "SORVIK  EMULATED DEVICE", 23));
    // Asked for more than it has, the unit sends its 36 bytes: the rest is
    // reported as not moved.
    static uint8_t big[96];
    const uint8_t inquiry96[6] = {0x12, 0, 0, 0, sizeof big, 0};
    used = 0;
    CHECK(command("inquiry of 96", inquiry96, big, sizeof big, SCCMD_READ, &used) == SCCMD_OK);
    CHECK(used == 36);

    // The unit's buffer holds what was written to it.
    static uint8_t out[BUFLEN], in[BUFLEN];
    for (int i = 0; i < BUFLEN; i++) out[i] = (uint8_t)(i * 13 + 5);
    const uint8_t wbuf[10] = {0x3b, 0x02, 0, 0, 0, 0, 0, BUFLEN >> 8, BUFLEN & 0xff, 0};
    const uint8_t rbuf[10] = {0x3c, 0x02, 0, 0, 0, 0, 0, BUFLEN >> 8, BUFLEN & 0xff, 0};
    CHECK(command("write buffer", wbuf, out, BUFLEN, SCCMD_WRITE, &used) == SCCMD_OK);
    CHECK(command("read buffer", rbuf, in, BUFLEN, SCCMD_READ, &used) == SCCMD_OK);
    CHECK(used == BUFLEN && same(in, out, BUFLEN));
    // A command the unit does not know and a page it does not have fail
    // with their sense.
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    CHECK(command("read", read10, in, BUFLEN, SCCMD_READ, &used) == SCCMD_SENSE);
    const uint8_t vpd[6] = {0x12, 0x01, 0xc7, 0, 64, 0};
    CHECK(command("inquiry page", vpd, in, 64, SCCMD_READ, &used) == SCCMD_SENSE);

    // A read-only descriptor sends commands that only read; a WRITE BUFFER
    // through it never reaches the unit.  The unit opens once at a time.
    CHECK(open("uk", O_RDONLY) < 0 && errno == EBUSY);
    CHECK(close(fd) == 0);
    fd = open("uk", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(command("inquiry read-only", inquiry, inq, sizeof inq, SCCMD_READ, &used) == SCCMD_OK);
    static uint8_t other[BUFLEN];
    memset(other, 0x5a, sizeof other);
    CHECK(command("write buffer read-only", wbuf, other, BUFLEN, SCCMD_WRITE, &used) == -1 && errno == EBADF);
    CHECK(close(fd) == 0);
    CHECK(open_uk());
    CHECK(command("read buffer again", rbuf, in, BUFLEN, SCCMD_READ, &used) == SCCMD_OK);
    CHECK(used == BUFLEN && same(in, out, BUFLEN));

    int bus = open("scsibus", O_RDWR);
    if (bus < 0) printf("uk_scsi_calls: open scsibus: errno %d\n", errno);
    CHECK(bus >= 0);
    CHECK(open("scsibus", O_RDWR) < 0 && errno == EBUSY);
    // Probing again adds nothing and keeps the attached unit working.
    struct bus_args all = {-1, -1};
    CHECK(ioctl(bus, SCBUSIOSCAN, &all) == 0);
    CHECK(command("inquiry after a probe", inquiry, inq, sizeof inq, SCCMD_READ, &used) == SCCMD_OK);
    // Detached, the unit is gone; probed again, it is back.
    CHECK(close(fd) == 0);
    struct bus_args unit = {TARGET, 0};
    CHECK(ioctl(bus, SCBUSIODETACH, &unit) == 0);
    CHECK(open("uk", O_RDWR) < 0 && errno == ENXIO);
    struct bus_args target = {TARGET, -1};
    CHECK(ioctl(bus, SCBUSIOSCAN, &target) == 0);
    CHECK(open_uk());
    CHECK(command("inquiry after a detach", inquiry, inq, sizeof inq, SCCMD_READ, &used) == SCCMD_OK);
    CHECK(same(inq + 8, "SORVIK  EMULATED DEVICE", 23));
    if (reset) {
        CHECK(ioctl(bus, SCBUSIORESET) == 0);
        CHECK(ready("after the bus reset"));
    } else {
        CHECK(ioctl(bus, SCBUSIORESET) < 0 && errno == ENOTTY);
    }
    CHECK(close(bus) == 0);
    // Without write access the control device takes no request.
    bus = open("scsibus", O_RDONLY);
    CHECK(bus >= 0);
    CHECK(ioctl(bus, SCBUSIOSCAN, &all) < 0 && errno == EBADF);
    CHECK(close(bus) == 0);
    leave_ro();
    CHECK(close(fd) == 0);
    printf("uk_scsi_calls: %d failures\n", failures);
    return failures != 0;
}
