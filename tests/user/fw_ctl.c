// fw_ctl [-u UID] [-d DIR] FILE...: replays request files (made by
// tools/fw/fwrec.py) against the filter devices and prints, per request, its
// result, the minor's last error after a failure (command 98) and the bytes
// the call returned, as hex.  The layout of a request file is described in
// tools/fw/fwrec.py.  -u gives up root for UID before anything is opened (an
// ordinary user's view of the devices); -d takes the device nodes from DIR
// instead of /dev.
//
//   fw: req N op=OP minor=M cmd=0xC rc=R errno=E lasterr=L ok|MISMATCH
//   fw: data N +OFF HEX            (64 bytes a line)
//   fw: done n=N ok=K mismatch=X
//
// Exit status: the number of requests whose error was not the one expected
// (at most 100), 101 for a file that cannot be read or parsed.

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "sorvik_user.h"

#define FW_LAST_ERROR 0x40047262u
#define FW_FILE_MAX (256 * 1024)
#define FW_DATA_MAX (64 * 1024)
#define FW_MINORS 8

// The position in this list is the minor number that requests carry, so reordering the names would
// send requests to other devices.
static const char* const fw_node[FW_MINORS] = {"ipl",    "ipnat",  "ipstate",  "ipauth",
                                               "ipsync", "ipscan", "iplookup", "ipl7"};
// Full node paths by minor, built once in main after the options are parsed; dev_fd and the open
// request both read them.
static char fw_dev[FW_MINORS][96];

static uint8_t file_buf[FW_FILE_MAX] __attribute__((aligned(8)));
// Holds one request's data at a time: it goes to the call as its argument, and what the call
// returns lands here too.
static uint8_t data_buf[FW_DATA_MAX] __attribute__((aligned(8)));
// Descriptors by minor and open mode (0 read, 1 write, 2 both).
static int fds[FW_MINORS][3];

// Assembles the value byte by byte, low byte first, so it works at offsets that are not multiples
// of four.
static uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static void wr32(uint8_t* p, uint32_t v) {
    p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}

// Prints nothing for a length of 0. A length of 100 gives two lines, +0 with 64 bytes and +64 with
// 36; a full line needs 128 digits and the terminator, which fits in the 160 bytes.
static void hex_lines(int n, const uint8_t* p, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    char line[160];
    for (unsigned off = 0; off < len; off += 64) {
        unsigned k = len - off < 64 ? len - off : 64;
        for (unsigned i = 0; i < k; i++) {
            line[2 * i] = digits[p[off + i] >> 4];
            line[2 * i + 1] = digits[p[off + i] & 15];
        }
        line[2 * k] = '\0';
        printf("fw: data %d +%u %s\n", n, off, line);
    }
}

static int dev_fd(unsigned minor, unsigned oflags, int* err) {
    *err = 0;
    // The open mode is also the second index of fds, so only the three plain access modes are
    // accepted here.
    if (minor >= FW_MINORS || oflags > 2) {
        *err = EINVAL;
        return -1;
    }
    // Slots store the descriptor plus one, so the zeroed table means "not open yet" and descriptor
    // 0 can still be kept. A descriptor stays open for later requests and later files.
    if (fds[minor][oflags] > 0) return fds[minor][oflags] - 1;
    const int fd = open(fw_dev[minor], (int)oflags);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    fds[minor][oflags] = fd + 1;
    return fd;
}

static int read_file(const char* path, unsigned* len) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return errno;
    unsigned got = 0;
    for (;;) {
        // A full buffer is refused even if the file ends exactly there: a read with no room left
        // would return 0 and look like the end of the file.
        if (got == FW_FILE_MAX) {
            close(fd);
            return EFBIG;
        }
        const int n = read(fd, file_buf + got, FW_FILE_MAX - got);
        if (n < 0) {
            // The error is saved first because close may change errno.
            const int e = errno;
            close(fd);
            return e;
        }
        if (n == 0) break;
        got += (unsigned)n;
    }
    close(fd);
    *len = got;
    return 0;
}

// Runs on across all files of one invocation, so a request number in the output is unique.
static int serial;

// One file: 0, or 101 when it is not a request file.
static int replay(const char* path, int* ok, int* mismatch) {
    unsigned len = 0;
    const int err = read_file(path, &len);
    if (err != 0) {
        printf("fw: %s: cannot read: error %d\n", path, err);
        return 101;
    }
    if (len < 12 || file_buf[0] != 'F' || file_buf[1] != 'W' || file_buf[2] != 'R' || file_buf[3] != 'Q' ||
        rd32(file_buf + 4) != 1) {
        printf("fw: %s: not a request file\n", path);
        return 101;
    }
    const unsigned count = rd32(file_buf + 8);
    unsigned at = 12;
    for (unsigned r = 0; r < count; r++) {
        // The subtraction is unsigned and relies on at never passing len; each advance below is
        // made only after its bytes were checked.
        if (len - at < 32) {
            printf("fw: %s: request %u cut short\n", path, r);
            return 101;
        }
        const uint8_t* h = file_buf + at;
        const unsigned op = rd32(h), minor = rd32(h + 4), cmd = rd32(h + 8), oflags = rd32(h + 12);
        const int expect = (int)rd32(h + 16);
        const unsigned dlen = rd32(h + 20), nfix = rd32(h + 24), argoff = rd32(h + 28);
        at += 32;
        // The limits on nfix and dlen come first so that the sums after them cannot overflow. Data
        // is padded to four bytes in the file: a dlen of 5 takes up 8.
        if (nfix > 64 || dlen > FW_DATA_MAX || len - at < nfix * 8 || len - at - nfix * 8 < ((dlen + 3) & ~3u) ||
            (dlen != 0 && argoff >= dlen)) {
            printf("fw: %s: request %u malformed\n", path, r);
            return 101;
        }
        const uint8_t* fix = file_buf + at;
        at += nfix * 8;
        // Clears the whole buffer, so nothing from the previous request lies beyond this one's
        // data.
        memset(data_buf, 0, sizeof data_buf);
        memcpy(data_buf, file_buf + at, dlen);
        at += (dlen + 3) & ~3u;
        uint32_t saved[64];
        for (unsigned i = 0; i < nfix; i++) {
            const unsigned slot = rd32(fix + 8 * i), target = rd32(fix + 8 * i + 4);
            if (slot + 4 > dlen || target > dlen) {
                printf("fw: %s: request %u fixup %u outside its data\n", path, r, i);
                return 101;
            }
            // A request file cannot know where data_buf is loaded, so it names pointers by offset.
            // With slot 4 and target 16, bytes 4 to 7 receive the address of data_buf + 16. The
            // old word is kept for restoring after the call.
            saved[i] = rd32(data_buf + slot);
            wr32(data_buf + slot, (uint32_t)(uintptr_t)(data_buf + target));
        }
        const int n = serial++;
        int rc = 0, e = 0, lasterr = 0, have_last = 0;
        unsigned shown = dlen;
        const char* name = "?";
        int fd = -1;
        // For a pause, cmd is the time in milliseconds and no device is touched.
        if (op == 4) {
            name = "pause";
            msleep((int)cmd);
            shown = 0;
        } else if (op == 5) {
            name = "open";
            // Opens afresh instead of going through dev_fd, so the open itself is tested each
            // time, with flags passed on unrestricted.
            fd = open(fw_dev[minor < FW_MINORS ? minor : 0], (int)oflags);
            rc = fd < 0 ? -1 : 0;
            e = fd < 0 ? errno : 0;
            if (fd >= 0) close(fd);
            shown = 0;
        } else {
            name = op == 1 ? "ioctl" : op == 2 ? "read" : op == 3 ? "write" : "unknown";
            fd = dev_fd(minor, oflags, &e);
            if (fd < 0) {
                rc = -1;
                shown = 0;
            } else if (op == 1) {
                // The argument may start inside the data, leaving room for buffers it points to.
                // All dlen bytes are dumped afterwards, even when the call failed.
                rc = ioctl(fd, cmd, dlen ? (void*)(data_buf + argoff) : NULL);
                e = rc < 0 ? errno : 0;
            } else if (op == 2) {
                rc = read(fd, data_buf, dlen);
                e = rc < 0 ? errno : 0;
                shown = rc > 0 ? (unsigned)rc : 0;
            } else if (op == 3) {
                rc = write(fd, data_buf, dlen);
                e = rc < 0 ? errno : 0;
                shown = 0;
            } else {
                rc = -1, e = EINVAL;
            }
            // Asked on the same descriptor that failed. The call's errno is already in e, so this
            // second ioctl cannot disturb it; if it fails too, the output shows "-".
            if (rc < 0 && fd >= 0) {
                uint32_t le = 0;
                if (ioctl(fd, FW_LAST_ERROR, &le) == 0) lasterr = (int)le, have_last = 1;
            }
        }
        // Puts the file's words back before the dump, so the hex does not vary with the address of
        // data_buf. Anything the call itself stored in those slots is therefore not shown.
        for (unsigned i = 0; i < nfix; i++) wr32(data_buf + rd32(fix + 8 * i), saved[i]);
        // An expectation of -1 accepts any outcome, 0 wants success, and another value wants
        // failure with exactly that errno. Expecting 22, a result of -1 with errno 22 passes,
        // while a result of 0 is a mismatch.
        const int good = expect == -1 || (expect == 0 ? rc >= 0 : (rc < 0 && e == expect));
        if (good)
            ++*ok;
        else
            ++*mismatch;
        if (have_last)
            printf("fw: req %d op=%s minor=%u cmd=0x%x rc=%d errno=%d lasterr=%d %s\n", n, name, minor, cmd, rc, e,
                   lasterr, good ? "ok" : "MISMATCH");
        else
            printf("fw: req %d op=%s minor=%u cmd=0x%x rc=%d errno=%d lasterr=- %s\n", n, name, minor, cmd, rc, e,
                   good ? "ok" : "MISMATCH");
        if (!good) printf("fw: req %d wanted errno %d\n", n, expect);
        hex_lines(n, data_buf, shown);
    }
    return 0;
}

int main(int argc, char** argv) {
    int ok = 0, mismatch = 0;
    const char* dir = "/dev";
    int i = 1;
    // Options are taken in pairs, so a dash word that is the last argument is treated as a file
    // name.
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (same(argv[i], "-u")) {
            const int uid = (int)num(argv[i + 1]);
            if (setuid(uid) != 0) {
                printf("fw: setuid %d: error %d\n", uid, errno);
                return 101;
            }
            printf("fw: uid %d\n", uid);
        } else if (same(argv[i], "-d")) {
            dir = argv[i + 1];
        } else {
            printf("fw: unknown option %s\n", argv[i]);
            return 101;
        }
    }
    for (int m = 0; m < FW_MINORS; m++) snprintf(fw_dev[m], sizeof fw_dev[m], "%s/%s", dir, fw_node[m]);
    for (; i < argc; i++) {
        // The first unreadable or malformed file ends the run; the files after it are not
        // replayed.
        const int bad = replay(argv[i], &ok, &mismatch);
        if (bad) {
            printf("fw: done n=%d ok=%d mismatch=%d file=bad\n", serial, ok, mismatch);
            return bad;
        }
    }
    printf("fw: done n=%d ok=%d mismatch=%d\n", serial, ok, mismatch);
    for (int m = 0; m < FW_MINORS; m++)
        for (int k = 0; k < 3; k++)
            if (fds[m][k] > 0) close(fds[m][k] - 1);
    // The cap keeps a mismatch count apart from 101, and keeps a count such as 256 from turning
    // into 0 in an eight-bit exit status.
    return mismatch > 100 ? 100 : mismatch;
}
