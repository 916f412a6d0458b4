// A host on the far side of a tap: the board routes between its wire
// interface argv[1] (192.0.2.2/24, Linux at 192.0.2.1) and the interface
// this program clones from /tappeer/tap (203.0.113.1/24), on whose cable
// the program is 203.0.113.2 with the link address 02:00:00:00:97:02: it
// answers ARP requests for that address and echo requests to it, until
// argv[2] echoes have been answered or 60 seconds pass without a frame.
// With argv[3] "bridge" the board does not route: bridge0 joins argv[1]
// and the tap, and the program is 192.0.2.2 on Linux's own network,
// answering Linux's ping and arping until argv[2] echoes and four ARP
// requests are answered, then until 5 quiet seconds pass.
// Prints "lfready tap" once both interfaces are up and "taphost N M K" at
// the end (echoes answered, ARP requests answered, other frames).

#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"

int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
long write(int fd, const void* buf, size_t len);
int close(int fd);
int ioctl(int fd, unsigned long cmd, ...);

#define O_RDWR 2
#define POLLIN 0x1
#define TAPGIFNAME 0x40906500ul
#define SIOCSDRVSPEC 0x801c697bul

struct if_drvspec_req {
    char ifd_name[16];
    uint32_t ifd_cmd;
    uint32_t ifd_len;
    void* ifd_data;
};

struct member_req {
    char name[16];
    uint32_t flags;
    uint8_t state, priority, path_cost, portno;
};

static const unsigned char our_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x97, 0x02};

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

static void put_sum(unsigned char* at, uint16_t v) {
    at[0] = (unsigned char)(v >> 8);
    at[1] = (unsigned char)v;
}

// The frame's link addresses swapped, ours as the source.
static void answer_link(unsigned char* f) {
    memcpy(f, f + 6, 6);
    memcpy(f + 6, our_mac, 6);
}

// An ARP request for `me` turned into the reply in place: its length, or 0.
static long arp_reply(unsigned char* f, long n, const unsigned char* me) {
    if (n < 42 || f[12] != 0x08 || f[13] != 0x06 || f[20] != 0 || f[21] != 1 || differ(f + 38, me, 4)) return 0;
    answer_link(f);
    f[21] = 2;
    memcpy(f + 32, f + 22, 10);  // the asker becomes the target
    memcpy(f + 22, our_mac, 6);
    memcpy(f + 28, me, 4);
    if (n < 60) {
        memset(f + n, 0, (size_t)(60 - n));
        n = 60;
    }
    return n;
}

// An echo request to `me` turned into the reply in place: 1, or 0.
static int echo_reply(unsigned char* f, long n, const unsigned char* me) {
    if (n < 14 + 28 || f[12] != 0x08 || f[13] != 0x00) return 0;
    unsigned char* p = f + 14;
    const long hl = (long)(p[0] & 0xf) * 4;
    const long len = (long)(p[2] << 8 | p[3]);
    if ((p[0] >> 4) != 4 || hl < 20 || len < hl + 8 || 14 + len > n || p[9] != 1 || differ(p + 16, me, 4) ||
        p[hl] != 8)
        return 0;
    answer_link(f);
    unsigned char a[4];
    memcpy(a, p + 12, 4);
    memcpy(p + 12, p + 16, 4);
    memcpy(p + 16, a, 4);
    p[8] = 64;
    p[10] = p[11] = 0;
    put_sum(p + 10, sum16(p, (size_t)hl));
    p[hl] = 0;
    p[hl + 2] = p[hl + 3] = 0;
    put_sum(p + hl + 2, sum16(p + hl, (size_t)(len - hl)));
    return 1;
}

static int ifreq_call(int s, unsigned long cmd, const char* name, short flags) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_ifru.ifru_flags = flags;
    return ioctl(s, cmd, &ifr) < 0 ? errno : 0;
}

// bridge0 made over the wire and the tap, everything up.
static void bridge_up(const char* wire, const char* tap) {
    const int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    CHECK(ifreq_call(s, SIOCIFCREATE, "bridge0", 0) == 0);
    const char* const members[] = {wire, tap};
    for (int i = 0; i < 2; i++) {
        CHECK(ifreq_call(s, SIOCSIFFLAGS, members[i], IFF_UP) == 0);
        struct member_req m;
        memset(&m, 0, sizeof m);
        memcpy(m.name, members[i], strlen(members[i]));
        struct if_drvspec_req d;
        memset(&d, 0, sizeof d);
        memcpy(d.ifd_name, "bridge0", 7);
        d.ifd_cmd = 0;  // add a member
        d.ifd_len = sizeof m;
        d.ifd_data = &m;
        CHECK(ioctl(s, SIOCSDRVSPEC, &d) == 0);
    }
    CHECK(ifreq_call(s, SIOCSIFFLAGS, "bridge0", IFF_UP) == 0);
    CHECK(close(s) == 0);
}

int main(int argc, char** argv) {
    CHECK(argc > 2);
    if (argc <= 2) exit(failures);
    const int want = (int)num(argv[2]);
    const int bridged = argc > 3 && same(argv[3], "bridge");
    uint32_t wire, local, me;
    if (!bridged) {
        do_addr_on(argv[1], "192.0.2.2/24", 0, &wire);
        do_sysctl("net.inet.ip.forwarding", "1");
    }
    const int fd = open("/tappeer/tap", O_RDWR);
    CHECK(fd >= 0);
    char rec[144];
    memset(rec, 0, sizeof rec);
    CHECK(ioctl(fd, TAPGIFNAME, rec) == 0);
    rec[15] = '\0';
    printf("tapif %s\n", rec);
    if (bridged) {
        bridge_up(argv[1], rec);
        CHECK(parse_addr("192.0.2.2", &me));
    } else {
        do_addr_on(rec, "203.0.113.1/24", "203.0.113.255", &local);
        CHECK(parse_addr("203.0.113.2", &me));
    }
    printf("lfready tap\n");
    static unsigned char buf[2048];
    int echoes = 0, arps = 0, other = 0;
    // Bridged, Linux's ping and arping each ask at least once: the end is
    // a quiet spell once both have been seen.
    while (fd >= 0 && (bridged || echoes < want)) {
        const int done = bridged && echoes >= want && arps >= 4;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, done ? 5000 : 60000) <= 0) break;
        long n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        long r;
        if ((r = arp_reply(buf, n, (const unsigned char*)&me)) > 0) {
            CHECK(write(fd, buf, (size_t)r) == r);
            arps++;
        } else if (echo_reply(buf, n, (const unsigned char*)&me)) {
            CHECK(write(fd, buf, (size_t)n) == n);
            echoes++;
        } else {
            other++;
        }
    }
    printf("taphost %d %d %d\n", echoes, arps, other);
    CHECK(echoes == want && arps >= (bridged ? 4 : 1));
    if (fd >= 0) CHECK(close(fd) == 0);
    if (bridged) {
        const int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
        CHECK(s >= 0 && ifreq_call(s, SIOCIFDESTROY, "bridge0", 0) == 0);
        CHECK(close(s) == 0);
    }
    exit(failures);
}
