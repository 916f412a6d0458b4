// inet_peer's neighbour-discovery commands (tests/net/nd6_check.py), on the
// interface the last "i" named:
//
//   ping6 TAG ADDR SIZE N  echo requests of SIZE data bytes from a raw
//                        ICMPv6 socket, one at a time: "in6ping TAG SEQ
//                        LENGTH ok|bad|timeout"
//   host NAME            the host name: "nd6host NAME RC ERRNO"
//   nd6rtr TAG           the default-router list: "nd6dr TAG ADDR FLAGS
//                        LIFETIME INDEX" each, in the list's order, then
//                        "nd6drend TAG COUNT"
//   nd6pfx TAG           the prefix list: "nd6pr TAG PREFIX/LEN VLTIME
//                        PLTIME FLAGS ROUTERS INDEX" each, then "nd6prend
//                        TAG COUNT"
//   af6 TAG ADDR         the address's flags and lifetimes: "nd6af TAG ADDR
//                        FLAGS VALID PREFERRED VALID_LEFT PREFERRED_LEFT"
//                        (seconds; a left of -1 is never), or "nd6af TAG
//                        ADDR none ERRNO"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"

#define SOCK_RAW 3
#define IPPROTO_ICMPV6 58
#define SIOCGIFAFLAG_IN6 0xc1206949UL
#define SIOCGIFALIFETIME_IN6 0xc1206951UL

static uint8_t out6[4096];
static uint8_t in6[4096];

static uint16_t ping_seq_at(const uint8_t* p) { return (uint16_t)(p[6] << 8 | p[7]); }

static void ping6(const char* ifname, const char* tag, const char* addr, unsigned size, int count) {
    uint8_t a[16];
    CHECK(parse6(addr, a));
    CHECK(size + 8 <= sizeof out6 && size + 8 <= sizeof in6);
    if (size + 8 > sizeof out6) return;
    const int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    CHECK(s >= 0);
    struct sockaddr_in6 to = sin6_of(a, 0, ifname);
    for (int seq = 1; seq <= count; seq++) {
        // The kernel fills in the checksum of a raw ICMPv6 socket.
        memset(out6, 0, 8);
        out6[0] = 128;
        out6[4] = 0x53, out6[5] = 0x06;
        out6[6] = (uint8_t)(seq >> 8), out6[7] = (uint8_t)seq;
        for (unsigned i = 0; i < size; i++) out6[8 + i] = (uint8_t)(i * 3 + (unsigned)seq);
        CHECK(sendto(s, out6, size + 8, 0, &to, sizeof to) == (int)(size + 8));
        const char* verdict = "timeout";
        int got = 0;
        // Five seconds in all: the socket hears every ICMPv6 message, and
        // advertisements alone would keep a per-read wait going.
        struct timespec now;
        CHECK(__clock_gettime50(CLOCK_MONOTONIC, &now) == 0);
        const int64_t end_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000 + 5000;
        for (;;) {
            CHECK(__clock_gettime50(CLOCK_MONOTONIC, &now) == 0);
            const int64_t left = end_ms - (now.tv_sec * 1000 + now.tv_nsec / 1000000);
            struct pollfd pfd = {s, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, (int)left) <= 0) break;
            struct sockaddr_in6 from;
            socklen_t flen = sizeof from;
            const int n = recvfrom(s, in6, sizeof in6, 0, &from, &flen);
            if (n < 8 || in6[0] != 129 || in6[4] != 0x53 || in6[5] != 0x06 || ping_seq_at(in6) != (uint16_t)seq)
                continue;
            got = n - 8;
            int same_data = got == (int)size;
            for (unsigned i = 0; same_data && i < size; i++) same_data = in6[8 + i] == out6[8 + i];
            int same_from = 1;
            for (int i = 0; i < 16; i++) same_from &= from.sin6_addr[i] == a[i];
            verdict = same_data && same_from ? "ok" : "bad";
            break;
        }
        printf("in6ping %s %d %d %s\n", tag, seq, got, verdict);
    }
    close(s);
}

static void set_host(const char* name) {
    // kern.hostname by number: kern has more children than a name lookup
    // reads.
    static const int mib[2] = {1, 10};
    const int rc = __sysctl(mib, 2, 0, 0, name, strlen(name) + 1);
    printf("nd6host %s %d %d\n", name, rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
}

// The records of net.inet6.icmp6.nd6_drlist and nd6_prlist.
struct defrouter6 {
    struct sockaddr_in6 rtaddr;
    uint8_t flags, pad0;
    uint16_t rtlifetime;
    uint32_t expire;
    uint16_t if_index, pad1;
};
_Static_assert(sizeof(struct defrouter6) == 40, "default router record");

struct prefix6 {
    struct sockaddr_in6 prefix;
    uint32_t raflags;
    uint8_t prefixlen, origin;
    uint16_t pad0;
    uint32_t vltime, pltime, pad1;
    int64_t expire;
    int flags, refcnt;
    uint16_t if_index, advrtrs;
    uint32_t pad2;
};
_Static_assert(sizeof(struct prefix6) == 72, "prefix record");

static uint64_t list6[1024];

static size_t read_list(const char* name) {
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    CHECK(depth > 0);
    size_t len = sizeof list6;
    const int rc = depth > 0 ? __sysctl(mib, (unsigned)depth, list6, &len, 0, 0) : -1;
    CHECK(rc == 0);
    return rc == 0 ? len : 0;
}

static void routers6(const char* tag) {
    const size_t len = read_list("net.inet6.icmp6.nd6_drlist");
    const struct defrouter6* d = (const struct defrouter6*)list6;
    size_t n = 0;
    for (; (n + 1) * sizeof *d <= len; n++) {
        char a[48];
        text6(d[n].rtaddr.sin6_addr, a, sizeof a);
        printf("nd6dr %s %s 0x%x %u %u\n", tag, a, d[n].flags, d[n].rtlifetime, d[n].if_index);
    }
    printf("nd6drend %s %u\n", tag, (unsigned)n);
}

static void prefixes6(const char* tag) {
    const size_t len = read_list("net.inet6.icmp6.nd6_prlist");
    const uint8_t* p = (const uint8_t*)list6;
    size_t at = 0, n = 0;
    while (at + sizeof(struct prefix6) <= len) {
        // Records follow each other unaligned, each with its advertising
        // routers' addresses after it.
        struct prefix6 r;
        memcpy(&r, p + at, sizeof r);
        char a[48];
        text6(r.prefix.sin6_addr, a, sizeof a);
        printf("nd6pr %s %s/%u %u %u 0x%x %u %u\n", tag, a, r.prefixlen, (unsigned)r.vltime, (unsigned)r.pltime,
               (unsigned)r.flags, r.advrtrs, r.if_index);
        at += sizeof r + r.advrtrs * sizeof(struct sockaddr_in6);
        n++;
    }
    printf("nd6prend %s %u\n", tag, (unsigned)n);
}

struct if_request6 {
    char name[16];
    union {
        struct sockaddr_in6 addr;
        uint32_t flags6;
        struct {
            int64_t expire, preferred;
            uint32_t valid_time, pref_time;
        } lifetime;
        uint64_t pad[34];
    } u;
};
_Static_assert(sizeof(struct if_request6) == 288, "per-address request");

static void address6(const char* ifname, const char* tag, const char* text) {
    uint8_t a[16];
    CHECK(parse6(text, a));
    struct if_request6 r;
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    unsigned flags = 0;
    int rc = 0;
    for (int pass = 0; pass < 2 && rc == 0; pass++) {
        memset(&r, 0, sizeof r);
        for (size_t i = 0; ifname[i] && i < sizeof r.name - 1; i++) r.name[i] = ifname[i];
        r.u.addr = sin6_of(a, 0, ifname);
        rc = ioctl(s, pass == 0 ? SIOCGIFAFLAG_IN6 : SIOCGIFALIFETIME_IN6, &r);
        if (pass == 0) flags = r.u.flags6;
    }
    close(s);
    if (rc < 0) {
        printf("nd6af %s %s none %d\n", tag, text, errno);
        return;
    }
    struct timespec now;
    CHECK(__clock_gettime50(0, &now) == 0);
    const int vleft = r.u.lifetime.expire ? (int)(r.u.lifetime.expire - now.tv_sec) : -1;
    const int pleft = r.u.lifetime.preferred ? (int)(r.u.lifetime.preferred - now.tv_sec) : -1;
    printf("nd6af %s %s 0x%x %u %u %d %d\n", tag, text, flags, (unsigned)r.u.lifetime.valid_time,
           (unsigned)r.u.lifetime.pref_time, vleft, pleft);
}

// Runs the command at words[*i], leaving *i on its last word; 0 when it
// is none of these.
int nd6_command(char** w, int* i, int left, const char* ifname) {
    const char* c = w[*i];
    const char* const* a = (const char* const*)w + *i + 1;
    int used;
    if (same(c, "ping6") && left >= 4) {
        ping6(ifname, a[0], a[1], num(a[2]), (int)num(a[3]));
        used = 4;
    } else if (same(c, "host") && left >= 1) {
        set_host(a[0]);
        used = 1;
    } else if (same(c, "nd6rtr") && left >= 1) {
        routers6(a[0]);
        used = 1;
    } else if (same(c, "nd6pfx") && left >= 1) {
        prefixes6(a[0]);
        used = 1;
    } else if (same(c, "af6") && left >= 2) {
        address6(ifname, a[0], a[1]);
        used = 2;
    } else {
        return 0;
    }
    *i += used;
    return 1;
}
