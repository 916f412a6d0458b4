// fw_sync PORT PEER PEERPORT SECONDS: relays the synchronisation device
// (minor 4) to a UDP peer and back for SECONDS: each record read from the
// device (new records in 648-byte slots, updates in 84) goes out as one
// datagram of its header and body to PEER:PEERPORT; each datagram arriving
// on PORT is written to the device.
//
//   fwsync: out N bytes (cmd C seq S)     fwsync: in N bytes rc R errno E
//   fwsync: done out=N in=M errors=X

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

static uint8_t buf[648 * 16] __attribute__((aligned(8)));
static uint8_t dgram[2048] __attribute__((aligned(8)));

static uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    uint32_t peer;
    if (!parse_addr(argv[2], &peer)) return 2;
    const unsigned port = num(argv[1]), peer_port = num(argv[3]), seconds = num(argv[4]);
    const int dev = open("/dev/ipsync", O_RDWR);
    if (dev < 0) {
        printf("fwsync: open /dev/ipsync: error %d\n", errno);
        return 1;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me = sin_of(0, port), to = sin_of(peer, peer_port);
    if (s < 0 || bind(s, &me, sizeof me) != 0) {
        printf("fwsync: socket on port %u: error %d\n", port, errno);
        return 1;
    }
    unsigned out = 0, in = 0, errors = 0;
    struct timespec t0, now;
    __clock_gettime50(CLOCK_MONOTONIC, &t0);
    for (;;) {
        __clock_gettime50(CLOCK_MONOTONIC, &now);
        if ((unsigned)(now.tv_sec - t0.tv_sec) >= seconds) break;
        struct pollfd p[2] = {{dev, POLLIN, 0}, {s, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        if (p[0].revents & POLLIN) {
            const int n = read(dev, buf, sizeof buf);
            if (n < 0) {
                printf("fwsync: read: error %d\n", errno);
                errors++;
            }
            for (int at = 0; n > 0 && at + 24 <= n;) {
                // A new record fills a 648-byte slot, an update 84 bytes; the
                // header and body are what the peer's device takes back.
                const unsigned slot = buf[at + 6] == 0 ? 648 : 84;
                const uint32_t body = be32(buf + at + 16);
                if (body > slot - 24 || (unsigned)(n - at) < 24 + body) {
                    printf("fwsync: record at %d claims %u bytes\n", at, (unsigned)body);
                    errors++;
                    break;
                }
                const unsigned len = 24 + body;
                if (sendto(s, buf + at, len, 0, &to, sizeof to) != (int)len) errors++;
                printf("fwsync: out %u bytes (cmd %u seq %u)\n", len, buf[at + 6], (unsigned)be32(buf + at + 8));
                out++;
                at += (int)((unsigned)(n - at) < slot ? (unsigned)(n - at) : slot);
            }
        }
        if (p[1].revents & POLLIN) {
            const int n = recvfrom(s, dgram, sizeof dgram, 0, NULL, NULL);
            if (n <= 0) continue;
            const int rc = write(dev, dgram, (unsigned)n);
            const int e = rc < 0 ? errno : 0;
            if (rc < 0) errors++;
            printf("fwsync: in %d bytes rc %d errno %d\n", n, rc, e);
            in++;
        }
    }
    printf("fwsync: done out=%u in=%u errors=%u\n", out, in, errors);
    return errors ? 1 : 0;
}
