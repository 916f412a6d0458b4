// inet_peer's commands for the ICMPv6 and neighbour-discovery checks against
// crafted-packet tools (tests/net/icmp6_tools_check.py), on the interface
// the last "i" named:
//
//   nbi6 ADDR            the neighbour entry: "in6nbi ADDR RC ERRNO STATE
//                        ROUTER LLADDR" (LLADDR "-" when the route has none)
//   drl6 TAG             the default routers: "in6dr TAG ADDR FLAGS LIFETIME
//                        INDEX" each, then "in6drn TAG COUNT ERRNO"
//   prl6 TAG             the prefixes: "in6pr TAG PREFIX/LEN FLAGS VALID
//                        PREFERRED ROUTERS" each, then "in6prn TAG COUNT ERRNO"
//   rtg6 ADDR            the table's route for ADDR with its gateway:
//                        "in6rtg ADDR FLAGS GATEWAY" (an address, a link
//                        address or "-"), or "in6rtg ADDR none ERRNO"
//   mb6 TAG              mbufs in use (all types) and drops: "in6mb TAG
//                        INUSE DROPS"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"

#define AF_LINK 18
#define PF_ROUTE 34
#define SOCK_RAW 3
#define SIOCGNBRINFO_IN6 0xc030694eUL
#define RTM_GET 4
#define RTM_VERSION 4
#define RTA_DST 0x1
#define RTA_GATEWAY 0x2

struct nbr_record {
    char name[16];
    uint8_t addr[16];
    int asked, isrouter, state;
    uint32_t expire;
};
_Static_assert(sizeof(struct nbr_record) == 48, "neighbour record is 48 bytes");

struct rt_header6 {
    uint16_t msglen;
    uint8_t version, type;
    uint16_t index, pad0;
    int32_t flags, addrs, pid, seq, err;
    uint32_t use, inits, pad1;
    uint64_t metrics[10];
};
_Static_assert(sizeof(struct rt_header6) == 120, "route header");

static unsigned char rtbuf[2048];

static void name_into(char* dst, const char* ifname) {
    memset(dst, 0, 16);
    for (size_t i = 0; ifname[i] && i < 15; i++) dst[i] = ifname[i];
}

static void put_sin6(unsigned char* at, const uint8_t* a) {
    memset(at, 0, 28);
    at[0] = 28, at[1] = AF_INET6;
    memcpy(at + 8, a, 16);
}

static unsigned index_of(const char* ifname) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifr_name - 1; i++) r.ifr_name[i] = ifname[i];
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    const int rc = s >= 0 ? ioctl(s, SIOCGIFINDEX, &r) : -1;
    if (s >= 0) close(s);
    return rc == 0 ? (unsigned)r.ifr_ifru.ifru_index : 0;
}

// The route for a (its zone the interface's when scoped): 0 with the
// reply in rtbuf and its gateway at *gw (or 0), else the error.
static int route_get(const char* ifname, const uint8_t* a, const unsigned char** gw) {
    memset(rtbuf, 0, sizeof rtbuf);
    struct rt_header6* h = (struct rt_header6*)rtbuf;
    h->msglen = sizeof *h + 32;
    h->version = RTM_VERSION;
    h->type = RTM_GET;
    h->addrs = RTA_DST;
    h->seq = 61;
    put_sin6(rtbuf + sizeof *h, a);
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) {
        const unsigned index = index_of(ifname);
        memcpy(rtbuf + sizeof *h + 24, &index, 4);
    }
    *gw = 0;
    const int s = socket(PF_ROUTE, SOCK_RAW, 0);
    if (s < 0) return errno;
    if (write(s, rtbuf, h->msglen) < 0) {
        const int e = errno;
        close(s);
        return e;
    }
    int rc = -1;
    while (rc < 0) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) {
            rc = 60;
            break;
        }
        const long n = recvfrom(s, rtbuf, sizeof rtbuf, 0, 0, 0);
        if (n < (long)sizeof *h || h->type != RTM_GET || h->seq != 61) continue;
        if (h->err != 0) {
            rc = h->err;
            break;
        }
        rc = 0;
        unsigned char* p = rtbuf + sizeof *h;
        for (int bit = 0; bit < 8 && p < rtbuf + n; bit++) {
            if ((h->addrs & (1 << bit)) == 0) continue;
            if (bit == 1) *gw = p;
            p += p[0] > 0 ? (p[0] + 7) & ~7 : 8;
        }
    }
    close(s);
    return rc;
}

static void gateway_text(const unsigned char* gw, char* out, size_t size) {
    if (gw == 0) {
        snprintf(out, size, "-");
    } else if (gw[1] == AF_INET6) {
        // Link-local gateways come with their zone in the address.
        uint8_t a[16];
        memcpy(a, gw + 8, 16);
        if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) a[2] = a[3] = 0;
        text6(a, out, size);
    } else if (gw[1] == AF_LINK && gw[6] == 6) {
        const unsigned char* m = gw + 8 + gw[5];
        snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    } else {
        snprintf(out, size, "-");
    }
}

static void neighbour_info(const char* ifname, const char* text) {
    struct nbr_record r;
    memset(&r, 0, sizeof r);
    name_into(r.name, ifname);
    CHECK(parse6(text, r.addr));
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int rc = ioctl(s, SIOCGNBRINFO_IN6, &r);
    const int e = rc < 0 ? errno : 0;
    close(s);
    char ll[48] = "-";
    const unsigned char* gw;
    if (rc == 0 && route_get(ifname, r.addr, &gw) == 0) gateway_text(gw, ll, sizeof ll);
    printf("in6nbi %s %d %d %d %d %s\n", text, rc, e, rc == 0 ? r.state : 0, rc == 0 ? r.isrouter : 0, ll);
}

static void route_gateway(const char* ifname, const char* text) {
    uint8_t a[16];
    CHECK(parse6(text, a));
    const unsigned char* gw;
    const int rc = route_get(ifname, a, &gw);
    if (rc != 0) {
        printf("in6rtg %s none %d\n", text, rc);
        return;
    }
    char g[48];
    gateway_text(gw, g, sizeof g);
    printf("in6rtg %s 0x%x %s\n", text, (unsigned)((struct rt_header6*)rtbuf)->flags, g);
}

static unsigned char listbuf[8192];

// A list node of net.inet6.icmp6 read whole: its length, or -errno.
static long read_list(const char* name) {
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    if (depth <= 0) return -2;
    size_t len = sizeof listbuf;
    memset(listbuf, 0, sizeof listbuf);
    if (__sysctl(mib, (unsigned)depth, listbuf, &len, 0, 0) != 0) return -errno;
    return (long)len;
}

static uint16_t u16at(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t u32at(const unsigned char* p) { return (uint32_t)u16at(p) | (uint32_t)u16at(p + 2) << 16; }

static void routers(const char* tag) {
    const long n = read_list("net.inet6.icmp6.nd6_drlist");
    int count = 0;
    for (long at = 0; n > 0 && at + 40 <= n; at += 40, count++) {
        char a[48];
        text6(listbuf + at + 8, a, sizeof a);
        printf("in6dr %s %s 0x%x %u %u\n", tag, a, listbuf[at + 28], u16at(listbuf + at + 30),
               u16at(listbuf + at + 36));
    }
    printf("in6drn %s %d %ld\n", tag, count, n < 0 ? -n : 0);
}

static void prefixes(const char* tag) {
    const long n = read_list("net.inet6.icmp6.nd6_prlist");
    int count = 0;
    for (long at = 0; n > 0 && at + 72 <= n; count++) {
        const unsigned char* p = listbuf + at;
        char a[48];
        text6(p + 8, a, sizeof a);
        const unsigned nrtr = u16at(p + 66);
        printf("in6pr %s %s/%u 0x%x %u %u %u\n", tag, a, p[32], (unsigned)u32at(p + 28), (unsigned)u32at(p + 36),
               (unsigned)u32at(p + 40), nrtr);
        at += 72 + 28 * (long)nrtr;
    }
    printf("in6prn %s %d %ld\n", tag, count, n < 0 ? -n : 0);
}

static void mbufs(const char* tag) {
    static struct {
        uint32_t mbufs, clusters, spare, clfree, drops, wait, drain;
        uint16_t types[256];
    } ms;
    _Static_assert(sizeof ms == 540, "kern.mbuf.stats record");
    static const int mib[] = {1 /* kern */, 39 /* mbuf */, 6 /* stats */};
    size_t len = sizeof ms;
    const int rc = __sysctl(mib, 3, &ms, &len, 0, 0);
    CHECK(rc == 0);
    unsigned inuse = 0;
    for (int t = 0; t < 256; t++) inuse += ms.types[t];
    printf("in6mb %s %u %u\n", tag, rc == 0 ? inuse : 0, (unsigned)ms.drops);
}

// Runs the command at w[*i], leaving *i on its last word; 0 when it is none
// of these.
int icmp6_tools_command(char** w, int* i, int left, const char* ifname) {
    const char* c = w[*i];
    const char* const* a = (const char* const*)w + *i + 1;
    int used = 1;
    if (same(c, "nbi6") && left >= 1) neighbour_info(ifname, a[0]);
    else if (same(c, "drl6") && left >= 1) routers(a[0]);
    else if (same(c, "prl6") && left >= 1) prefixes(a[0]);
    else if (same(c, "rtg6") && left >= 1) route_gateway(ifname, a[0]);
    else if (same(c, "mb6") && left >= 1) mbufs(a[0]);
    else return 0;
    *i += used;
    return 1;
}
