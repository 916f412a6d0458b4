// inet_peer's commands for routing, forwarding and groups
// (tests/net/inet_route_check.py):
//
//   i IFNAME             later commands act on IFNAME
//   mtu N                sets the interface's MTU; "inmtu IFNAME N RC ERRNO"
//   cap N                turns on exactly the offloads N (hexadecimal) of
//                        the interface; "incap IFNAME N RC ERRNO"
//   fwd N                sets net.inet.ip.forwarding; "infwd OLD NEW RC"
//   route DST/LEN GW     adds a route through the routing socket;
//                        "inroute DST GW RC ERRNO"
//   st TAG               net.inet.ip.stats: "instats TAG V0 V1 ..."
//   j GROUP ADDR         joins GROUP on the interface holding ADDR and keeps
//                        the socket; "injoin GROUP RC ERRNO"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define AF_INET 2
#define PF_ROUTE 34
#define SOCK_RAW 3
#define IPPROTO_IP 0
#define IP_ADD_MEMBERSHIP 12
#define CTL_NET 4
#define IPCTL_FORWARDING 1
#define IPCTL_STATS 24
#define IP_NSTATS 30
#define RTM_ADD 1
#define RTM_VERSION 4
#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTA_NETMASK 0x4
#define RTF_UP 0x1
#define RTF_GATEWAY 0x2
#define RTF_STATIC 0x800

struct sin4 {
    uint8_t len, family;
    uint16_t port;
    uint8_t addr[4];
    char zero[8];
};

// The routing message header, 120 bytes.
struct rt_hdr {
    uint16_t msglen;
    uint8_t version, type;
    uint16_t index, pad0;
    int32_t flags, addrs, pid, seq, err;
    uint32_t use, inits, pad1;
    uint64_t metrics[10];
};
_Static_assert(sizeof(struct rt_hdr) == 120, "route header");

static int eq(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static unsigned number(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (unsigned)(*s - '0');
    return v;
}

// a.b.c.d[/len] into bytes; the prefix length (32 without one), or -1.
static int dotted(const char* s, uint8_t out[4]) {
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4) v = v * 10 + (unsigned)(*s++ - '0'), digits++;
        if (digits == 0 || v > 255) return -1;
        out[i] = (uint8_t)v;
        if (i < 3 && *s++ != '.') return -1;
    }
    if (*s == '\0') return 32;
    if (*s != '/') return -1;
    const unsigned len = number(s + 1);
    return len <= 32 ? (int)len : -1;
}

static struct sin4 sin4_of(const uint8_t a[4]) {
    struct sin4 s;
    memset(&s, 0, sizeof s);
    s.len = sizeof s;
    s.family = AF_INET;
    memcpy(s.addr, a, 4);
    return s;
}

static void set_mtu(const char* ifname, unsigned mtu) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifr_name - 1; i++) r.ifr_name[i] = ifname[i];
    r.ifr_ifru.ifru_mtu = (int)mtu;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int rc = ioctl(s, SIOCSIFMTU, &r);
    printf("inmtu %s %u %d %d\n", ifname, mtu, rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
    close(s);
}

static void set_caps(const char* ifname, unsigned caps) {
    struct if_capreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifcr_name - 1; i++) r.ifcr_name[i] = ifname[i];
    r.ifcr_capenable = caps;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int rc = ioctl(s, SIOCSIFCAP, &r);
    printf("incap %s %x %d %d\n", ifname, caps, rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
    close(s);
}

static void set_forwarding(unsigned on) {
    const int mib[] = {CTL_NET, AF_INET, IPPROTO_IP, IPCTL_FORWARDING};
    int old = -1;
    const int val = (int)on;
    size_t len = sizeof old;
    const int rc = __sysctl(mib, 4, &old, &len, &val, sizeof val);
    int now = -1;
    len = sizeof now;
    CHECK(__sysctl(mib, 4, &now, &len, 0, 0) == 0);
    printf("infwd %d %d %d\n", old, now, rc);
    CHECK(rc == 0 && now == val);
}

static void add_route(const char* dst, const char* gw) {
    uint8_t d[4], g[4], m[4];
    const int len = dotted(dst, d);
    CHECK(len >= 0 && dotted(gw, g) == 32);
    const uint32_t mask = len == 0 ? 0 : 0xffffffffu << (32 - len);
    for (int i = 0; i < 4; i++) m[i] = (uint8_t)(mask >> (24 - 8 * i));
    static unsigned char msg[sizeof(struct rt_hdr) + 3 * sizeof(struct sin4)];
    memset(msg, 0, sizeof msg);
    struct rt_hdr* h = (struct rt_hdr*)msg;
    h->msglen = sizeof msg;
    h->version = RTM_VERSION;
    h->type = RTM_ADD;
    h->flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    h->addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    h->seq = 1;
    const struct sin4 sa[3] = {sin4_of(d), sin4_of(g), sin4_of(m)};
    memcpy(msg + sizeof *h, sa, sizeof sa);
    const int s = socket(PF_ROUTE, SOCK_RAW, 0);
    CHECK(s >= 0);
    const long n = write(s, msg, sizeof msg);
    printf("inroute %s %s %ld %d\n", dst, gw, n, n < 0 ? errno : 0);
    CHECK(n == (long)sizeof msg);
    close(s);
}

static void print_stats(const char* tag) {
    const int mib[] = {CTL_NET, AF_INET, IPPROTO_IP, IPCTL_STATS};
    static uint64_t v[IP_NSTATS];
    size_t len = sizeof v;
    memset(v, 0, sizeof v);
    const int rc = __sysctl(mib, 4, v, &len, 0, 0);
    CHECK(rc == 0 && len == sizeof v);
    char line[240];
    int at = snprintf(line, sizeof line, "instats %s", tag);
    for (int i = 0; i < IP_NSTATS && at < (int)sizeof line - 12; i++)
        at += snprintf(line + at, sizeof line - (size_t)at, " %u", (unsigned)v[i]);
    printf("%s\n", line);
}

static void join(const char* group, const char* ifaddr) {
    uint8_t g[4], a[4];
    CHECK(dotted(group, g) == 32 && dotted(ifaddr, a) == 32);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);  // kept: the membership lives with it
    CHECK(s >= 0);
    uint8_t mreq[8];
    memcpy(mreq, g, 4);
    memcpy(mreq + 4, a, 4);
    const int rc = setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, mreq, sizeof mreq);
    printf("injoin %s %d %d\n", group, rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
}

// Runs the command at words[*i], leaving *i on its last word; 0 when it
// is none of these.
int inet_route_command(char** words, int* i, int left, const char** ifname) {
    char** w = words + *i;
    const char* c = w[0];
    int used = -1;
    if (eq(c, "i") && left >= 1) {
        *ifname = w[1];
        used = 1;
    } else if (eq(c, "mtu") && left >= 1) {
        set_mtu(*ifname, number(w[1]));
        used = 1;
    } else if (eq(c, "cap") && left >= 1) {
        unsigned v = 0;
        for (const char* p = w[1]; *p; p++) v = v * 16 + (unsigned)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
        set_caps(*ifname, v);
        used = 1;
    } else if (eq(c, "fwd") && left >= 1) {
        set_forwarding(number(w[1]));
        used = 1;
    } else if (eq(c, "route") && left >= 2) {
        add_route(w[1], w[2]);
        used = 2;
    } else if (eq(c, "st") && left >= 1) {
        print_stats(w[1]);
        used = 1;
    } else if (eq(c, "j") && left >= 2) {
        join(w[1], w[2]);
        used = 2;
    }
    if (used < 0) return 0;
    *i += used;
    return 1;
}
