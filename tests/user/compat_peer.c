// The interface requests of earlier releases on a real interface, for
// compat/tests/compat_if_check.py (tests/user/inet_peer.c's commands):
//   oa ADDR/LEN   sets the address, then its mask, with the old 32-byte
//                 requests, the family as a 4.3 program writes it (16 bits
//                 in the first two bytes): "inoaddr ADDR ok" or
//                 "inoaddr ADDR failed ERRNO"
//   ostat TAG     the interface's old data, then its current data:
//                 "inostat TAG old V*13 cur V*13", the eleven counters (low
//                 words: the runtime's printf has no 64-bit conversion)
//                 then the last change in seconds and microseconds

#include "if_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

#define OSIOCSIFADDR 0x8020690cul
#define OSIOCSIFNETMASK 0x80206916ul
#define OSIOCGIFDATA 0xc0906980ul
#define SIOCGIFDATA 0xc0986985ul

struct oifreq {
    char name[16];
    unsigned char addr[16];
};
_Static_assert(sizeof(struct oifreq) == 32, "old ifreq is 32 bytes");

struct oifdata {
    char name[16];
    unsigned char head[8];
    uint64_t mtu, metric, baudrate;
    uint64_t counters[11];
    int32_t lastchange_sec;
    uint32_t lastchange_usec;
};
_Static_assert(sizeof(struct oifdata) == 144, "old interface data is 144 bytes");

struct cifdata {
    char name[16];
    unsigned char head[8];
    uint64_t mtu, metric, baudrate;
    uint64_t counters[11];
    int64_t lastchange_sec;
    int32_t lastchange_nsec, pad;
};
_Static_assert(sizeof(struct cifdata) == 152, "interface data is 152 bytes");

static int old_set(int s, unsigned long cmd, const char* ifname, uint32_t a) {
    struct oifreq r;
    memset(&r, 0, sizeof r);
    memcpy(r.name, ifname, strlen(ifname));
    // A 16-bit family 2, then the port and the address.
    r.addr[0] = AF_INET;
    memcpy(r.addr + 4, &a, 4);
    return ioctl(s, cmd, &r) < 0 ? errno : 0;
}

static void do_oaddr(const char* ifname, const char* text) {
    uint32_t a = 0;
    CHECK(parse_addr(text, &a));
    const char* slash = find(text, '/');
    const unsigned len = slash ? num(slash + 1) : 32;
    uint32_t m = len >= 32 ? 0xffffffffu : ~(0xffffffffu >> len);
    // The mask as the wire holds it.
    m = (m >> 24) | ((m >> 8) & 0xff00u) | ((m << 8) & 0xff0000u) | (m << 24);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    int e = old_set(s, OSIOCSIFADDR, ifname, a);
    if (e == 0) e = old_set(s, OSIOCSIFNETMASK, ifname, m);
    CHECK(e == 0);
    if (e == 0)
        printf("inoaddr %s ok\n", text);
    else
        printf("inoaddr %s failed %d\n", text, e);
    close(s);
}

static void do_ostat(const char* ifname, const char* tag) {
    struct oifdata o;
    struct cifdata c;
    memset(&o, 0, sizeof o);
    memset(&c, 0, sizeof c);
    memcpy(o.name, ifname, strlen(ifname));
    memcpy(c.name, ifname, strlen(ifname));
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int eo = ioctl(s, OSIOCGIFDATA, &o) < 0 ? errno : 0;
    const int ec = ioctl(s, SIOCGIFDATA, &c) < 0 ? errno : 0;
    close(s);
    CHECK(eo == 0 && ec == 0);
    // One write, so that the line is not split among others.
    char line[320];
    size_t n = (size_t)snprintf(line, sizeof line, "inostat %s old", tag);
    for (int k = 0; k < 11; k++) n += (size_t)snprintf(line + n, sizeof line - n, " %u", (unsigned)o.counters[k]);
    n += (size_t)snprintf(line + n, sizeof line - n, " %d %u cur", (int)o.lastchange_sec,
                          (unsigned)o.lastchange_usec);
    for (int k = 0; k < 11; k++) n += (size_t)snprintf(line + n, sizeof line - n, " %u", (unsigned)c.counters[k]);
    (void)snprintf(line + n, sizeof line - n, " %d %d", (int)c.lastchange_sec, (int)(c.lastchange_nsec / 1000));
    printf("%s\n", line);
}

int compat_command(char** words, int* i, int left, const char* ifname) {
    char** w = words + *i;
    if (same(w[0], "oa") && left >= 1) {
        do_oaddr(ifname, w[1]);
        *i += 1;
        return 1;
    }
    if (same(w[0], "ostat") && left >= 1) {
        do_ostat(ifname, w[1]);
        *i += 1;
        return 1;
    }
    return 0;
}
