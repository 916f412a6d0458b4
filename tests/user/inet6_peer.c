// inet_peer's IPv6 commands (tests/net/inet6_check.py), on the interface
// the last "i" named (else the one inet_peer was started on):
//
//   a6 ADDR/LEN          adds the address; "in6addr ADDR RC ERRNO"
//   nb6 ADDR MAC         a static link-level host route, the neighbour's
//                        link address (no resolution needed); "in6nb ADDR
//                        RC ERRNO"
//   u6 TAG PORT N        UDP6 echo on PORT: "lfready TAG", then N datagrams
//                        back to their senders: "in6udp TAG LENGTH ADDR PORT";
//                        a datagram "END" stops it early: "in6end TAG ADDR"
//   s6 ADDR PORT DATA    sends DATA (a text, or #N: N bytes of the pattern
//                        byte i = (7i + N) mod 256) from an unbound socket;
//                        "in6send ADDR PORT RESULT ERRNO"
//   r6 TAG PORT N [GROUP] "lfready TAG", reads N datagrams on PORT (having
//                        joined GROUP on the interface): "in6recv TAG LENGTH
//                        ADDR PORT TEXT", TEXT "pattern" for a whole pattern
//   mif6                 later s6 commands send groups' datagrams out of the
//                        interface
//   rt6 ADDR             the table's route for ADDR: "in6rt ADDR FLAGS INDEX"
//                        (the route's interface) or "in6rt ADDR none ERRNO"
//   stat6 TAG NAME       a counter array of any length: "in6stat TAG NAME
//                        I=V..." for the non-zero ones
// and those of tests/user/nd6_peer.c, tests/user/inet6_route_peer.c and
// tests/user/icmp6_tools_peer.c;
//   mrd, mrdwait, s6h    the multicast-routing daemon's (tests/user/mroute6d.c)
// Link-local addresses take the interface's zone.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"

int mroute6_command(char** w, int* i, int left, const char* ifname);

#define AF_LINK 18
#define PF_ROUTE 34
#define SOCK_RAW 3
#define IPPROTO_IPV6 41
#define IPV6_MULTICAST_IF 9
#define IPV6_JOIN_GROUP 12
#define RTM_ADD 1
#define RTM_GET 4
#define RTM_VERSION 4
#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTF_UP 0x1
#define RTF_HOST 0x4
#define RTF_STATIC 0x800

int nd6_command(char** w, int* i, int left, const char* ifname);
int inet6_route_command(char** w, int* i, int left, const char* ifname);
int icmp6_tools_command(char** w, int* i, int left, const char* ifname);

static int mif6;
static char buf6[70000];

// RFC 5952's text: lower case, the longest run of two or more zero
// groups (the first of equals) as "::".
void text6(const uint8_t* a, char* out, size_t size) {
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = (uint16_t)(a[2 * i] << 8 | a[2 * i + 1]);
    int best = -1, bestlen = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) j++;
        if (j - i > bestlen) best = i, bestlen = j - i;
        i = j > i ? j : i + 1;
    }
    size_t at = 0;
    for (int i = 0; i < 8 && at + 6 < size; i++) {
        if (i == best) {
            out[at++] = ':';
            if (i == 0) out[at++] = ':';
            i += bestlen - 1;
            continue;
        }
        at += (size_t)snprintf(out + at, size - at, "%x%s", g[i], i < 7 ? ":" : "");
    }
    out[at] = '\0';
}

unsigned if_index_of(const char* name) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; name[i] && i < sizeof r.ifr_name - 1; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int rc = ioctl(s, SIOCGIFINDEX, &r);
    close(s);
    CHECK(rc == 0);
    return rc == 0 ? (unsigned)r.ifr_ifru.ifru_index : 0;
}

struct sockaddr_in6 sin6_of(const uint8_t* a, unsigned port, const char* ifname) {
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof s);
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_port = be16(port);
    if (a) memcpy(s.sin6_addr, a, 16);
    const int scoped = a && ((a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] == 0xff && (a[1] & 0x0f) <= 2));
    if (scoped) s.sin6_scope_id = if_index_of(ifname);
    return s;
}

static void add6(const char* ifname, const char* text) {
    uint8_t a[16];
    CHECK(parse6(text, a));
    const char* slash = find(text, '/');
    const int err = inet6_addr_add(ifname, a, slash ? num(slash + 1) : 128);
    printf("in6addr %s %d %d\n", text, err == 0 ? 0 : -1, err);
    CHECK(err == 0);
}

static int hexbyte(const char* s) {
    int v = 0;
    for (int i = 0; i < 2; i++) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

static void neighbour6(const char* ifname, const char* addr, const char* mac) {
    uint8_t a[16], ll[6];
    CHECK(parse6(addr, a));
    for (int i = 0; i < 6; i++) {
        const int v = hexbyte(mac + 3 * i);
        CHECK(v >= 0);
        ll[i] = (uint8_t)v;
    }
    static unsigned char msg[sizeof(struct rt_msghdr6) + 32 + 24];
    memset(msg, 0, sizeof msg);
    struct rt_msghdr6* h = (struct rt_msghdr6*)msg;
    h->msglen = sizeof msg;
    h->version = RTM_VERSION;
    h->type = RTM_ADD;
    h->flags = RTF_UP | RTF_HOST | RTF_STATIC;
    h->addrs = RTA_DST | RTA_GATEWAY;
    h->seq = 1;
    const struct sockaddr_in6 dst = sin6_of(a, 0, ifname);
    memcpy(msg + sizeof *h, &dst, sizeof dst);
    unsigned char* sdl = msg + sizeof *h + 32;
    const unsigned index = if_index_of(ifname);
    sdl[0] = 20, sdl[1] = AF_LINK, sdl[2] = (uint8_t)index, sdl[3] = (uint8_t)(index >> 8);
    sdl[4] = 6 /* Ethernet */, sdl[5] = 0, sdl[6] = 6, sdl[7] = 0;
    memcpy(sdl + 8, ll, 6);
    const int s = socket(PF_ROUTE, SOCK_RAW, 0);
    CHECK(s >= 0);
    const long n = write(s, msg, sizeof msg);
    printf("in6nb %s %ld %d\n", addr, n, n < 0 ? errno : 0);
    CHECK(n == (long)sizeof msg);
    close(s);
}

int route_get6(const struct sockaddr_in6* dst, unsigned char* buf, size_t size, const unsigned char** gw) {
    static int seq;
    memset(buf, 0, size);
    struct rt_msghdr6* h = (struct rt_msghdr6*)buf;
    h->msglen = sizeof *h + 32;
    h->version = RTM_VERSION;
    h->type = RTM_GET;
    h->addrs = RTA_DST;
    h->seq = ++seq;
    memcpy(buf + sizeof *h, dst, sizeof *dst);
    *gw = 0;
    const int s = socket(PF_ROUTE, SOCK_RAW, 0);
    if (s < 0) return errno;
    if (write(s, buf, h->msglen) < 0) {
        const int e = errno;
        close(s);
        return e;
    }
    const int want = h->seq;
    int rc = -1;
    for (;;) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) break;
        const long n = recvfrom(s, buf, size, 0, 0, 0);
        if (n < (long)sizeof *h || h->type != RTM_GET || h->seq != want) continue;
        rc = h->err;
        if (rc != 0) break;
        // Each address rounded up to 8 bytes, in the order of their bits.
        const unsigned char* p = buf + sizeof *h;
        for (int bit = 0; bit < 8 && p < buf + n; bit++) {
            if ((h->addrs & (1 << bit)) == 0) continue;
            if (bit == 1) *gw = p;
            p += p[0] > 0 ? (p[0] + 7) & ~7 : 8;
        }
        break;
    }
    close(s);
    return rc;
}

void gateway_text6(const unsigned char* gw, char* out, size_t size) {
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

static void route6(const char* ifname, const char* addr) {
    static unsigned char msg[1024];
    uint8_t a[16];
    CHECK(parse6(addr, a));
    const struct sockaddr_in6 dst = sin6_of(a, 0, ifname);
    const unsigned char* gw;
    const int rc = route_get6(&dst, msg, sizeof msg, &gw);
    const struct rt_msghdr6* h = (const struct rt_msghdr6*)msg;
    if (rc < 0) printf("in6rt %s none timeout\n", addr);
    else if (rc > 0) printf("in6rt %s none %d\n", addr, rc);
    else printf("in6rt %s 0x%x %u\n", addr, (unsigned)h->flags, (unsigned)h->index);
}

static int bound6(const char* ifname, unsigned port) {
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in6 me = sin6_of(0, port, ifname);
    CHECK(bind(s, &me, sizeof me) == 0);
    const int size = 140000;
    CHECK(setsockopt(s, SOL_SOCKET, 0x1002 /* SO_RCVBUF */, &size, sizeof size) == 0);
    CHECK(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0);
    return s;
}

static void echo6(const char* ifname, const char* tag, unsigned port, int count) {
    const int s = bound6(ifname, port);
    printf("lfready %s\n", tag);
    for (int i = 0; i < count; i++) {
        struct sockaddr_in6 from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(s, buf6, sizeof buf6, 0, &from, &flen);
        CHECK(n >= 0);
        if (n < 0) break;
        char a[48];
        text6(from.sin6_addr, a, sizeof a);
        if (n == 3 && buf6[0] == 'E' && buf6[1] == 'N' && buf6[2] == 'D') {
            printf("in6end %s %s\n", tag, a);
            break;
        }
        printf("in6udp %s %d %s %u\n", tag, n, a, be16(from.sin6_port));
        CHECK(sendto(s, buf6, (size_t)n, 0, &from, flen) == n);
    }
    close(s);
}

static int is_pattern(const char* p, int n) {
    for (int i = 0; i < n; i++)
        if ((uint8_t)p[i] != (uint8_t)(i * 7 + n)) return 0;
    return 1;
}

static void send6(const char* ifname, const char* addr, unsigned port, const char* data) {
    uint8_t a[16];
    CHECK(parse6(addr, a));
    size_t n = strlen(data);
    const char* p = data;
    if (data[0] == '#') {
        n = num(data + 1);
        CHECK(n <= sizeof buf6);
        if (n > sizeof buf6) n = 0;
        for (size_t i = 0; i < n; i++) buf6[i] = (char)(i * 7 + n);
        p = buf6;
    }
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int size = 140000;
    CHECK(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0);
    if (mif6) {
        const unsigned index = if_index_of(ifname);
        CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0);
    }
    struct sockaddr_in6 to = sin6_of(a, port, ifname);
    const int r = sendto(s, p, n, 0, &to, sizeof to);
    printf("in6send %s %u %d %d\n", addr, port, r, r < 0 ? errno : 0);
    close(s);
}

static void recv6(const char* ifname, const char* tag, unsigned port, int count, const char* group) {
    const int s = bound6(ifname, port);
    if (group != 0) {
        struct {
            uint8_t addr[16];
            unsigned index;
        } mr;
        CHECK(parse6(group, mr.addr));
        mr.index = if_index_of(ifname);
        const int rc = setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr);
        printf("in6join %s %d %d\n", group, rc, rc < 0 ? errno : 0);
        CHECK(rc == 0);
    }
    printf("lfready %s\n", tag);
    for (int i = 0; i < count; i++) {
        struct sockaddr_in6 from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(s, buf6, sizeof buf6 - 1, 0, &from, &flen);
        CHECK(n >= 0);
        if (n < 0) break;
        int k = 0;
        while (k < n && k < 64 && buf6[k] > ' ' && buf6[k] < 127) k++;
        const char* what = k == n && k > 0 ? buf6 : n > 0 && is_pattern(buf6, n) ? "pattern" : "-";
        buf6[k] = '\0';
        char a[48];
        text6(from.sin6_addr, a, sizeof a);
        printf("in6recv %s %d %s %u %s\n", tag, n, a, be16(from.sin6_port), what);
    }
    close(s);
}

static void stat6(const char* tag, const char* name) {
    static uint64_t c[1024];
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    CHECK(depth > 0);
    size_t len = sizeof c;
    memset(c, 0, sizeof c);
    const int rc = depth > 0 ? __sysctl(mib, (unsigned)depth, c, &len, 0, 0) : -1;
    CHECK(rc == 0);
    static char line[8192];
    int at = snprintf(line, sizeof line, "in6stat %s %s", tag, name);
    for (size_t i = 0; rc == 0 && i < len / sizeof c[0] && at < (int)sizeof line - 32; i++)
        if (c[i] != 0) at += snprintf(line + at, sizeof line - (size_t)at, " %u=%u", (unsigned)i, (unsigned)c[i]);
    printf("%s\n", line);
}

// Runs the command at words[*i], leaving *i on its last word; 0 when it
// is none of these.
int inet6_command(char** w, int* i, int left, const char* ifname) {
    const char* c = w[*i];
    const char* const* a = (const char* const*)w + *i + 1;
    int used;
    if (same(c, "a6") && left >= 1) {
        add6(ifname, a[0]);
        used = 1;
    } else if (same(c, "nb6") && left >= 2) {
        neighbour6(ifname, a[0], a[1]);
        used = 2;
    } else if (same(c, "u6") && left >= 3) {
        echo6(ifname, a[0], num(a[1]), (int)num(a[2]));
        used = 3;
    } else if (same(c, "s6") && left >= 3) {
        send6(ifname, a[0], num(a[1]), a[2]);
        used = 3;
    } else if (same(c, "r6") && left >= 3) {
        const char* group = left >= 4 && a[3][0] == 'f' && find(a[3], ':') ? a[3] : 0;
        recv6(ifname, a[0], num(a[1]), (int)num(a[2]), group);
        used = group ? 4 : 3;
    } else if (same(c, "mif6")) {
        mif6 = 1;
        used = 0;
    } else if (same(c, "rt6") && left >= 1) {
        route6(ifname, a[0]);
        used = 1;
    } else if (same(c, "stat6") && left >= 2) {
        stat6(a[0], a[1]);
        used = 2;
    } else if (inet6_route_command(w, i, left, ifname)) {
        return 1;
    } else {
        return nd6_command(w, i, left, ifname) || icmp6_tools_command(w, i, left, ifname) ||
               mroute6_command(w, i, left, ifname);
    }
    *i += used;
    return 1;
}
