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

#define SIOCGNBRINFO_IN6 0xc030694eUL

struct nbr_record {
    char name[16];
    uint8_t addr[16];
    int asked, isrouter, state;
    uint32_t expire;
};
_Static_assert(sizeof(struct nbr_record) == 48, "neighbour record is 48 bytes");

static unsigned char rtbuf[2048];

static void name_into(char* dst, const char* ifname) {
    memset(dst, 0, 16);
    for (size_t i = 0; ifname[i] && i < 15; i++) dst[i] = ifname[i];
}

// The route for a (its zone the interface's when scoped): 0 with the
// reply in rtbuf and its gateway at *gw (or 0), else the error.
static int route_get(const char* ifname, const uint8_t* a, const unsigned char** gw) {
    const struct sockaddr_in6 dst = sin6_of(a, 0, ifname);
    const int rc = route_get6(&dst, rtbuf, sizeof rtbuf, gw);
    return rc < 0 ? 60 /* ETIMEDOUT */ : rc;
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
    if (rc == 0 && route_get(ifname, r.addr, &gw) == 0) gateway_text6(gw, ll, sizeof ll);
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
    gateway_text6(gw, g, sizeof g);
    printf("in6rtg %s 0x%x %s\n", text, (unsigned)((struct rt_msghdr6*)rtbuf)->flags, g);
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
