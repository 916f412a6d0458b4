// fw_log MINOR [READS [ROOM [WAIT_MS]]]: reads the packet log of minor 0,
// 1 or 2 by whole records: up to READS reads (default 1) of ROOM bytes
// (default 8192), each after the minor polls readable within WAIT_MS
// (default 2000).  Every read must end on a record boundary, each record
// carrying the minor's magic number and a size of at least 40 bytes.
//
//   fwlog: read N bytes R records
//   fwlog: data N +OFF HEX
//   fwlog: done reads=N records=R bytes=B bad=X
//
// Exit status 0 when every read was made of whole records, else 1.

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "sorvik_user.h"

static const char* const log_dev[3] = {"/dev/ipl", "/dev/ipnat", "/dev/ipstate"};
static const uint32_t log_magic[3] = {0x49504c4d, 0x49504c4e, 0x49504c53};
static uint8_t buf[65536] __attribute__((aligned(8)));

static uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static void hex_lines(int n, const uint8_t* p, unsigned len) {
    static const char digits[] = "0123456789abcdef";
    char line[160];
    for (unsigned off = 0; off < len; off += 64) {
        unsigned k = len - off < 64 ? len - off : 64;
        for (unsigned i = 0; i < k; i++) line[2 * i] = digits[p[off + i] >> 4], line[2 * i + 1] = digits[p[off + i] & 15];
        line[2 * k] = '\0';
        printf("fwlog: data %d +%u %s\n", n, off, line);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const unsigned minor = num(argv[1]);
    const unsigned reads = argc > 2 ? num(argv[2]) : 1;
    unsigned room = argc > 3 ? num(argv[3]) : 8192;
    const int wait_ms = argc > 4 ? (int)num(argv[4]) : 2000;
    if (minor > 2) return 2;
    if (room > sizeof buf) room = sizeof buf;
    const int fd = open(log_dev[minor], O_RDONLY);
    if (fd < 0) {
        printf("fwlog: open %s: error %d\n", log_dev[minor], errno);
        return 1;
    }
    unsigned total_recs = 0, total_bytes = 0, bad = 0, done = 0;
    for (; done < reads; done++) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready <= 0) {
            printf("fwlog: nothing to read within %d ms (poll %d, error %d)\n", wait_ms, ready, ready < 0 ? errno : 0);
            break;
        }
        const int n = read(fd, buf, room);
        if (n < 0) {
            printf("fwlog: read: error %d\n", errno);
            bad++;
            break;
        }
        unsigned at = 0, recs = 0;
        while (at + 40 <= (unsigned)n) {
            const uint32_t size = rd32(buf + at + 32);
            if (rd32(buf + at) != log_magic[minor] || size < 40 || size > (unsigned)n - at) break;
            at += size, recs++;
        }
        if (at != (unsigned)n) {
            printf("fwlog: read %d bytes: a record is cut or bad at byte %u\n", n, at);
            bad++;
        }
        printf("fwlog: read %d bytes %u records\n", n, recs);
        hex_lines((int)done, buf, (unsigned)n);
        total_recs += recs, total_bytes += (unsigned)n;
    }
    printf("fwlog: done reads=%u records=%u bytes=%u bad=%u\n", done, total_recs, total_bytes, bad);
    close(fd);
    return bad ? 1 : 0;
}
