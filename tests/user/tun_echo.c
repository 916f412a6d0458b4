// The far end of tun0 for Linux's ping: the board routes between its
// wire interface argv[1] (192.0.2.2/24, Linux at 192.0.2.1) and tun0
// (198.51.100.1, peer 198.51.100.2); this program, on /tunpeer/tun0,
// answers every echo request to the peer address with the reply, until
// argv[2] have been answered or 60 seconds pass without a request.
// Prints "lfready tun" once both interfaces are up and "tunecho N M" at
// the end (requests answered, other packets read).

#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"

int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
long write(int fd, const void* buf, size_t len);
int close(int fd);

#define O_RDWR 2
#define POLLIN 0x1

static int differ(const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 1;
    return 0;
}

static uint16_t sum16(const unsigned char* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) s += (uint32_t)(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// An echo request to `to` turned into its reply in place; 0 when it is
// not one.
static int make_reply(unsigned char* p, long n, const unsigned char* to) {
    if (n < 28 || (p[0] >> 4) != 4) return 0;
    const long hl = (long)(p[0] & 0xf) * 4;
    if (hl < 20 || n < hl + 8 || p[9] != 1 || differ(p + 16, to, 4) || p[hl] != 8) return 0;
    unsigned char a[4];
    memcpy(a, p + 12, 4);
    memcpy(p + 12, p + 16, 4);
    memcpy(p + 16, a, 4);
    p[8] = 64;
    p[10] = p[11] = 0;
    const uint16_t ip = sum16(p, (size_t)hl);
    p[10] = (unsigned char)(ip >> 8);
    p[11] = (unsigned char)ip;
    p[hl] = 0;
    p[hl + 2] = p[hl + 3] = 0;
    const uint16_t ic = sum16(p + hl, (size_t)(n - hl));
    p[hl + 2] = (unsigned char)(ic >> 8);
    p[hl + 3] = (unsigned char)ic;
    return 1;
}

int main(int argc, char** argv) {
    CHECK(argc > 2);
    if (argc <= 2) exit(failures);
    const int want = (int)num(argv[2]);
    uint32_t wire, local, peer;
    do_addr_on(argv[1], "192.0.2.2/24", 0, &wire);
    do_sysctl("net.inet.ip.forwarding", "1");
    const int fd = open("/tunpeer/tun0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(parse_addr("198.51.100.1", &local) && parse_addr("198.51.100.2", &peer));
    CHECK(inet_addr_add("tun0", local, 32, &peer) == 0);
    printf("lfready tun\n");
    static unsigned char buf[2048];
    int answered = 0, other = 0;
    while (fd >= 0 && answered < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        const long n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (make_reply(buf, n, (const unsigned char*)&peer)) {
            CHECK(write(fd, buf, (size_t)n) == n);
            answered++;
        } else {
            other++;
        }
    }
    printf("tunecho %d %d\n", answered, other);
    CHECK(answered == want);
    if (fd >= 0) CHECK(close(fd) == 0);
    exit(failures);
}
