// inet_peer's IPv6 commands for the checks behind Linux routers
// (tests/net/inet6_router_check.py), on the interface the last "i" named:
//
//   gw6 DST/LEN GATEWAY  a static gateway route (a link-local gateway in
//                        the interface's zone): "in6gw DST RC ERRNO"
//   rtm6 TAG ADDR        the table's route for ADDR: "in6rtm TAG ADDR FLAGS
//                        GATEWAY MTU" (GATEWAY "-" when it is not an IPv6
//                        address, a link-local one without its zone) or
//                        "in6rtm TAG ADDR none ERRNO"
//   t6 TAG ADDR PORT N   a TCP6 connection sending N bytes of the pattern
//                        byte i = (7i + 13) mod 256, then its end, then
//                        reading until the peer's: "in6tcp TAG SENT ERRNO"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"

#define PF_ROUTE 34
#define SOCK_RAW 3
#define RTM_ADD 1
#define RTM_GET 4
#define RTM_VERSION 4
#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTA_NETMASK 0x4
#define RTF_UP 0x1
#define RTF_GATEWAY 0x2
#define RTF_HOST 0x4
#define RTF_STATIC 0x800

static char tcpbuf[4096];

static int link_local(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

// A routing-socket address: the kernel keeps a link-local address with its
// zone in bytes 2-3, and takes it that way.
static struct sockaddr_in6 route_sa(const uint8_t* a, const char* ifname) {
    struct sockaddr_in6 s = sin6_of(a, 0, ifname);
    if (link_local(a)) {
        const unsigned index = if_index_of(ifname);
        s.sin6_addr[2] = (uint8_t)(index >> 8), s.sin6_addr[3] = (uint8_t)index;
        s.sin6_scope_id = 0;
    }
    return s;
}

static void gateway6(const char* ifname, const char* dst, const char* gw) {
    uint8_t d[16], g[16], m[16];
    CHECK(parse6(dst, d));
    CHECK(parse6(gw, g));
    const char* slash = find(dst, '/');
    const unsigned len = slash ? num(slash + 1) : 128;
    memset(m, 0, sizeof m);
    for (unsigned b = 0; b < len && b < 128; b++) m[b / 8] |= (uint8_t)(0x80 >> (b % 8));
    static unsigned char msg[sizeof(struct rt_msghdr6) + 3 * 32];
    memset(msg, 0, sizeof msg);
    struct rt_msghdr6* h = (struct rt_msghdr6*)msg;
    h->msglen = sizeof *h + (len < 128 ? 3 : 2) * 32;
    h->version = RTM_VERSION;
    h->type = RTM_ADD;
    h->flags = RTF_UP | RTF_GATEWAY | RTF_STATIC | (len < 128 ? 0 : RTF_HOST);
    h->addrs = RTA_DST | RTA_GATEWAY | (len < 128 ? RTA_NETMASK : 0);
    h->seq = 3;
    struct sockaddr_in6 sa = route_sa(d, ifname);
    memcpy(msg + sizeof *h, &sa, sizeof sa);
    sa = route_sa(g, ifname);
    memcpy(msg + sizeof *h + 32, &sa, sizeof sa);
    if (len < 128) {
        sa = sin6_of(m, 0, ifname);
        sa.sin6_scope_id = 0;
        memcpy(msg + sizeof *h + 64, &sa, sizeof sa);
    }
    const int s = socket(PF_ROUTE, SOCK_RAW, 0);
    CHECK(s >= 0);
    const long n = write(s, msg, h->msglen);
    printf("in6gw %s %ld %d\n", dst, n, n < 0 ? errno : 0);
    CHECK(n == (long)h->msglen);
    close(s);
}

static void route_metrics6(const char* ifname, const char* tag, const char* addr) {
    static unsigned char msg[1024];
    uint8_t a[16];
    CHECK(parse6(addr, a));
    const struct sockaddr_in6 dst = route_sa(a, ifname);
    const unsigned char* gw;
    const int rc = route_get6(&dst, msg, sizeof msg, &gw);
    const struct rt_msghdr6* h = (const struct rt_msghdr6*)msg;
    if (rc < 0) {
        printf("in6rtm %s %s none timeout\n", tag, addr);
        return;
    }
    if (rc > 0) {
        printf("in6rtm %s %s none %d\n", tag, addr, rc);
        return;
    }
    char g[48] = "-";
    if (gw != 0 && gw[1] == AF_INET6) gateway_text6(gw, g, sizeof g);
    printf("in6rtm %s %s 0x%x %s %u\n", tag, addr, (unsigned)h->flags, g, (unsigned)h->metrics[1]);
}

static void tcp6(const char* ifname, const char* tag, const char* addr, unsigned port, long total) {
    uint8_t a[16];
    CHECK(parse6(addr, a));
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(s >= 0);
    const struct sockaddr_in6 to = sin6_of(a, port, ifname);
    long sent = 0;
    int err = 0;
    if (connect(s, &to, sizeof to) != 0) err = errno;
    while (err == 0 && sent < total) {
        long chunk = total - sent < (long)sizeof tcpbuf ? total - sent : (long)sizeof tcpbuf;
        for (long i = 0; i < chunk; i++) tcpbuf[i] = (char)((sent + i) * 7 + 13);
        const long n = write(s, tcpbuf, (size_t)chunk);
        if (n <= 0) err = n < 0 ? errno : -1;
        else sent += n;
    }
    if (err == 0 && shutdown(s, 1) != 0) err = errno;
    while (err == 0) {
        const long n = read(s, tcpbuf, sizeof tcpbuf);
        if (n < 0) err = errno;
        if (n <= 0) break;
    }
    printf("in6tcp %s %ld %d\n", tag, sent, err);
    close(s);
}

// Runs the command at words[*i], leaving *i on its last word; 0 when it
// is none of these.
int inet6_route_command(char** w, int* i, int left, const char* ifname) {
    const char* c = w[*i];
    const char* const* a = (const char* const*)w + *i + 1;
    int used;
    if (same(c, "gw6") && left >= 2) {
        gateway6(ifname, a[0], a[1]);
        used = 2;
    } else if (same(c, "rtm6") && left >= 2) {
        route_metrics6(ifname, a[0], a[1]);
        used = 2;
    } else if (same(c, "t6") && left >= 4) {
        tcp6(ifname, a[0], a[1], num(a[2]), (long)num(a[3]));
        used = 4;
    } else {
        return 0;
    }
    *i += used;
    return 1;
}
