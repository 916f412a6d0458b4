// IPv4 on a real Ethernet interface for the host's peers
// (tests/net/inet_check.py): the interface given an address, then sockets
// that Linux on the far side of the wire talks to.
//
//   inet_peer IFNAME COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order:
//   a ADDR/LEN [BCAST]   adds the address (and broadcast) to the interface
//   w TAG PORT           prints "lfready TAG", then waits for a UDP datagram
//                        "END" on PORT; prints "inend TAG ADDR"
//   u TAG PORT N         UDP echo on PORT: prints "lfready TAG", then echoes
//                        N datagrams back to their senders, a line each:
//                        "inudp TAG LENGTH ADDR PORT"
//   s ADDR PORT TEXT     sends TEXT to ADDR:PORT from an unbound socket
//   b                    later s commands set SO_BROADCAST first
//   mif                  later s commands send groups' datagrams from the
//                        interface of the address added (IP_MULTICAST_IF)
//   r TAG PORT N [GROUP] prints "lfready TAG" and reads N datagrams on PORT
//                        (after joining GROUP on the interface), a line
//                        each: "inrecv TAG LENGTH ADDR PORT TEXT"
//   sysctl NAME VALUE    sets an integer node by name: "insysctl NAME OLD
//                        NEW ERRNO"
//   stat TAG NAME        an array of 64-bit counters by name: "instat TAG
//                        NAME I=V..." for the non-zero ones
//   ping TAG ADDR SIZE N echo requests of SIZE bytes from a raw socket, one
//                        at a time: "inping TAG SEQ LENGTH ok|bad|timeout"
//   arp ADDR             the table's route for ADDR: "inarp ADDR FLAGS
//                        LLADDR" or "inarp ADDR none ERRNO"
//   n PORT               prints "lfready cmds", then takes more commands
//                        from one datagram on PORT
//   sleep MS
// and those of tests/user/inet_route.c.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define AF_INET 2
#define SIOCAIFADDR 0x8040691aUL
#define SO_BROADCAST 0x0020

int inet_route_command(char** words, int* i, int left, const char** ifname);

struct sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    char sin_zero[8];
};
_Static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");

struct in_aliasreq {
    char ifra_name[16];
    struct sockaddr_in ifra_addr;
    struct sockaddr_in ifra_broadaddr;
    struct sockaddr_in ifra_mask;
};
_Static_assert(sizeof(struct in_aliasreq) == 64, "alias request is 64 bytes");

static const char* ifname;
static int broadcast;
static int multicast_if;
static uint32_t my_addr;
static char buf[8192];

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static const char* find(const char* s, char c) {
    for (; *s; s++)
        if (*s == c) return s;
    return 0;
}

static unsigned num(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (unsigned)(*s - '0');
    return v;
}

static void msleep(int ms) { (void)poll(0, 0, ms); }

static uint16_t be16(unsigned v) { return (uint16_t)(((v & 0xff) << 8) | ((v >> 8) & 0xff)); }

// a.b.c.d as the wire holds it; 0 when the text is not one.
static int parse_addr(const char* s, uint32_t* out) {
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4) v = v * 10 + (unsigned)(*s++ - '0'), digits++;
        if (digits == 0 || v > 255) return 0;
        b[i] = (uint8_t)v;
        if (i < 3 && *s++ != '.') return 0;
    }
    memcpy(out, b, 4);
    return *s == '\0' || *s == '/';
}

static void addr_text(uint32_t a, char* out, size_t size) {
    const uint8_t* b = (const uint8_t*)&a;
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

static struct sockaddr_in sin_of(uint32_t addr, unsigned port) {
    struct sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = be16(port);
    s.sin_addr = addr;
    return s;
}

static void do_addr(const char* text, const char* bcast) {
    struct in_aliasreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifra_name - 1; i++) r.ifra_name[i] = ifname[i];
    uint32_t a = 0, b = 0;
    CHECK(parse_addr(text, &a));
    const char* slash = find(text, '/');
    const unsigned len = slash ? num(slash + 1) : 32;
    const uint32_t host_mask = len == 0 ? 0 : 0xffffffffu << (32 - len);
    const uint8_t m[4] = {(uint8_t)(host_mask >> 24), (uint8_t)(host_mask >> 16), (uint8_t)(host_mask >> 8),
                          (uint8_t)host_mask};
    uint32_t mask;
    memcpy(&mask, m, 4);
    my_addr = a;
    r.ifra_addr = sin_of(a, 0);
    r.ifra_mask = sin_of(mask, 0);
    if (bcast != 0) {
        CHECK(parse_addr(bcast, &b));
        r.ifra_broadaddr = sin_of(b, 0);
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int rc = ioctl(s, SIOCAIFADDR, &r);
    CHECK(rc == 0);
    close(s);
    printf("inaddr %s %s\n", text, rc == 0 ? "ok" : "failed");
}

static int bound_socket(unsigned port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    return s;
}

static void do_wait(const char* tag, unsigned port) {
    const int s = bound_socket(port);
    printf("lfready %s\n", tag);
    for (;;) {
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(s, buf, sizeof buf, 0, &from, &flen);
        CHECK(n >= 0);
        if (n < 0) break;
        if (n == 3 && buf[0] == 'E' && buf[1] == 'N' && buf[2] == 'D') {
            char a[16];
            addr_text(from.sin_addr, a, sizeof a);
            printf("inend %s %s\n", tag, a);
            break;
        }
    }
    close(s);
}

static void do_echo(const char* tag, unsigned port, int count) {
    const int s = bound_socket(port);
    printf("lfready %s\n", tag);
    for (int i = 0; i < count; i++) {
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(s, buf, sizeof buf, 0, &from, &flen);
        CHECK(n >= 0);
        if (n < 0) break;
        char a[16];
        addr_text(from.sin_addr, a, sizeof a);
        printf("inudp %s %d %s %u\n", tag, n, a, be16(from.sin_port));
        CHECK(sendto(s, buf, (size_t)n, 0, &from, flen) == n);
    }
    close(s);
}

static void do_send(const char* addr, unsigned port, const char* text) {
    uint32_t a = 0;
    CHECK(parse_addr(addr, &a));
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    if (broadcast) {
        const int on = 1;
        CHECK(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0);
    }
    if (multicast_if) CHECK(setsockopt(s, 0 /* IPPROTO_IP */, 9 /* IP_MULTICAST_IF */, &my_addr, sizeof my_addr) == 0);
    struct sockaddr_in to = sin_of(a, port);
    const int n = sendto(s, text, strlen(text), 0, &to, sizeof to);
    printf("insend %s %u %d %d\n", addr, port, n, n < 0 ? errno : 0);
    close(s);
}


#define IPPROTO_IP 0
#define IP_ADD_MEMBERSHIP 12

struct ip_mreq {
    uint32_t imr_multiaddr;
    uint32_t imr_interface;
};

static void do_recv(const char* tag, unsigned port, int count, const char* group) {
    const int s = bound_socket(port);
    if (group != 0) {
        struct ip_mreq mr;
        CHECK(parse_addr(group, &mr.imr_multiaddr));
        mr.imr_interface = my_addr;
        CHECK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0);
    }
    printf("lfready %s\n", tag);
    for (int i = 0; i < count; i++) {
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(s, buf, sizeof buf - 1, 0, &from, &flen);
        CHECK(n >= 0);
        if (n < 0) break;
        // The text as far as it is printable, for the check to compare.
        int k = 0;
        while (k < n && k < 64 && buf[k] > ' ' && buf[k] < 127) k++;
        buf[k] = '\0';
        char a[16];
        addr_text(from.sin_addr, a, sizeof a);
        printf("inrecv %s %d %s %u %s\n", tag, n, a, be16(from.sin_port), k ? buf : "-");
    }
    close(s);
}

// A node's number path from its dotted name, level by level through the
// tree's queries; the number of levels, 0 when a name is missing.
struct knode {
    uint32_t flags;
    int32_t num;
    char name[32];
    uint8_t rest[56];
};
_Static_assert(sizeof(struct knode) == 96, "sysctl nodes are 96 bytes");
#define SYSCTL_OP_QUERY (-2)
#define SYSCTL_VERSION 0x01000000u

static int sysctl_mib(const char* name, int* mib) {
    static struct knode kids[64];
    int depth = 0;
    while (*name != '\0' && depth < 10) {
        char part[32];
        size_t n = 0;
        while (*name != '\0' && *name != '.' && n < sizeof part - 1) part[n++] = *name++;
        part[n] = '\0';
        if (*name == '.') name++;
        struct knode q;
        memset(&q, 0, sizeof q);
        q.flags = SYSCTL_VERSION;
        mib[depth] = SYSCTL_OP_QUERY;
        size_t len = sizeof kids;
        if (__sysctl(mib, (unsigned)depth + 1, kids, &len, &q, sizeof q) != 0) return 0;
        int found = 0;
        for (size_t i = 0; i < len / sizeof kids[0]; i++) {
            if (same(kids[i].name, part)) {
                mib[depth] = kids[i].num;
                found = 1;
                break;
            }
        }
        if (!found) return 0;
        depth++;
    }
    return depth;
}

static void do_sysctl(const char* name, const char* value) {
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    CHECK(depth > 0);
    int old = -1;
    const int v = value[0] == '-' ? -(int)num(value + 1) : (int)num(value);
    size_t olen = sizeof old;
    const int rc = depth > 0 ? __sysctl(mib, (unsigned)depth, &old, &olen, &v, sizeof v) : -1;
    printf("insysctl %s %d %d %d\n", name, old, v, rc == 0 ? 0 : errno);
}

static void do_stat(const char* tag, const char* name) {
    static uint64_t c[128];
    int mib[12];
    const int depth = sysctl_mib(name, mib);
    CHECK(depth > 0);
    size_t len = sizeof c;
    memset(c, 0, sizeof c);
    const int rc = depth > 0 ? __sysctl(mib, (unsigned)depth, c, &len, 0, 0) : -1;
    CHECK(rc == 0);
    char line[1024];
    int at = snprintf(line, sizeof line, "instat %s %s", tag, name);
    for (size_t i = 0; rc == 0 && i < len / sizeof c[0] && at < (int)sizeof line - 32; i++)
        if (c[i] != 0) at += snprintf(line + at, sizeof line - (size_t)at, " %u=%u", (unsigned)i, (unsigned)c[i]);
    printf("%s\n", line);
}

// The route the table gives for ADDR, as a routing socket's get request
// reads it: "inarp ADDR FLAGS LLADDR" (the gateway's link address, "-"
// when it has none), or "inarp ADDR none ERRNO".
#define PF_ROUTE 34
#define SOCK_RAW 3
#define RTM_GET 4
#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define AF_LINK 18

struct rtreq {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    uint16_t index;
    uint16_t pad0;
    int32_t flags;
    int32_t addrs;
    int32_t pid;
    int32_t seq;
    int32_t err;
    uint32_t use;
    uint32_t inits;
    uint32_t pad1;
    uint64_t metrics[10];
};
_Static_assert(sizeof(struct rtreq) == 120, "route header");

static void do_arp(const char* addr) {
    static unsigned char msg[1024];
    uint32_t a = 0;
    CHECK(parse_addr(addr, &a));
    const int s = socket(PF_ROUTE, SOCK_RAW, 0);
    CHECK(s >= 0);
    memset(msg, 0, sizeof msg);
    struct rtreq* h = (struct rtreq*)msg;
    h->version = 4;
    h->type = RTM_GET;
    h->addrs = RTA_DST;
    h->seq = 1;
    struct sockaddr_in dst = sin_of(a, 0);
    memcpy(msg + sizeof *h, &dst, sizeof dst);
    h->msglen = (uint16_t)(sizeof *h + sizeof dst);
    if (write(s, msg, h->msglen) < 0) {
        printf("inarp %s none %d\n", addr, errno);
        close(s);
        return;
    }
    // Our own request's answer (the socket sees others' messages too).
    for (;;) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) {
            printf("inarp %s none timeout\n", addr);
            break;
        }
        const long n = recvfrom(s, msg, sizeof msg, 0, 0, 0);
        if (n < (long)sizeof *h) continue;
        if (h->type != RTM_GET || h->seq != 1) continue;
        if (h->err != 0) {
            printf("inarp %s none %d\n", addr, (int)h->err);
            break;
        }
        char ll[24] = "-";
        size_t at = sizeof *h;
        for (int bit = 0; bit < 9 && at < (size_t)n; bit++) {
            if (!(h->addrs & (1 << bit))) continue;
            const unsigned char* sa = msg + at;
            if (bit == 1 && sa[1] == AF_LINK && sa[6] == 6) {
                const unsigned char* m = sa + 8 + sa[5];
                snprintf(ll, sizeof ll, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
            }
            at += sa[0] ? (sa[0] + 7u) / 8u * 8u : 8u;
        }
        printf("inarp %s 0x%x %s\n", addr, (unsigned)h->flags, ll);
        break;
    }
    close(s);
}

// Echo requests of SIZE data bytes to ADDR from a raw socket, one at a
// time: "inping TAG SEQ LENGTH ok" when the reply has the request's data,
// "inping TAG SEQ LENGTH bad" when not, "inping TAG SEQ 0 timeout".
static uint16_t sum16(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) s += (uint32_t)(p[n - 1] << 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

static uint8_t echo_out[8192];

static int same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static void do_ping(const char* tag, const char* addr, unsigned size, int count) {
    uint32_t a = 0;
    CHECK(parse_addr(addr, &a));
    CHECK(size + 8 <= sizeof echo_out && size + 8 + 60 <= sizeof buf);
    const int s = socket(AF_INET, SOCK_RAW, 1 /* IPPROTO_ICMP */);
    CHECK(s >= 0);
    struct sockaddr_in to = sin_of(a, 0);
    for (int seq = 1; seq <= count; seq++) {
        memset(echo_out, 0, 8);
        echo_out[0] = 8;
        echo_out[4] = 0x53, echo_out[5] = 0x04;
        echo_out[6] = (uint8_t)(seq >> 8), echo_out[7] = (uint8_t)seq;
        for (unsigned i = 0; i < size; i++) echo_out[8 + i] = (uint8_t)(i * 3 + (unsigned)seq);
        const uint16_t c = sum16(echo_out, size + 8);
        echo_out[2] = (uint8_t)(c >> 8), echo_out[3] = (uint8_t)c;
        CHECK(sendto(s, echo_out, size + 8, 0, &to, sizeof to) == (int)(size + 8));
        const char* verdict = "timeout";
        int got = 0;
        for (;;) {
            struct pollfd pfd = {s, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) break;
            const int n = recvfrom(s, buf, sizeof buf, 0, 0, 0);
            if (n < 20) continue;
            const int hl = (buf[0] & 15) * 4;
            const uint8_t* icmp = (const uint8_t*)buf + hl;
            if (n < hl + 8 || icmp[0] != 0 || icmp[4] != 0x53 || icmp[5] != 0x04 || icmp[6] != (uint8_t)(seq >> 8) ||
                icmp[7] != (uint8_t)seq)
                continue;
            got = n - hl - 8;
            verdict = got == (int)size && same_bytes(icmp + 8, echo_out + 8, size) && sum16(icmp, (size_t)(n - hl)) == 0
                          ? "ok"
                          : "bad";
            break;
        }
        printf("inping %s %d %d %s\n", tag, seq, got, verdict);
    }
    close(s);
}

static char words_text[8192];
static char* words[1024];
static int nwords;
static size_t words_used;

// Adds text's words (commas between them) to the end of the list.
static void add_words(const char* p) {
    while (*p != '\0') {
        if (nwords >= (int)(sizeof words / sizeof words[0]) - 1 || words_used >= sizeof words_text - 1) break;
        words[nwords++] = words_text + words_used;
        while (*p != '\0' && *p != ',' && words_used < sizeof words_text - 1) words_text[words_used++] = *p++;
        words_text[words_used++] = '\0';
        if (*p == ',') p++;
    }
}

// The rest of the commands from one datagram on port (the boot line holds
// only a few): prints "lfready cmds" and adds the datagram's words.
static void do_more(unsigned port) {
    const int s = bound_socket(port);
    printf("lfready cmds\n");
    const int n = recvfrom(s, buf, sizeof buf - 1, 0, 0, 0);
    CHECK(n > 0);
    if (n > 0) {
        buf[n] = '\0';
        add_words(buf);
    }
    close(s);
}

int main(int ac, char** av) {
    if (ac < 2) {
        printf("usage: inet_peer IFNAME COMMAND...\n");
        exit(2);
    }
    ifname = av[1];
    // The commands as words, each argument split at commas too (the
    // launcher passes only a few arguments).
    for (int a = 2; a < ac; a++) add_words(av[a]);
    for (int i = 0; i < nwords; i++) {
        const char* c = words[i];
        const int left = nwords - i - 1;
        if (same(c, "a") && left >= 1) {
            const char* bcast = left >= 2 && find(words[i + 2], '.') ? words[i + 2] : 0;
            do_addr(words[i + 1], bcast);
            i += bcast ? 2 : 1;
        } else if (same(c, "w") && left >= 2) {
            do_wait(words[i + 1], num(words[i + 2]));
            i += 2;
        } else if (same(c, "u") && left >= 3) {
            do_echo(words[i + 1], num(words[i + 2]), (int)num(words[i + 3]));
            i += 3;
        } else if (same(c, "s") && left >= 3) {
            do_send(words[i + 1], num(words[i + 2]), words[i + 3]);
            i += 3;
        } else if (same(c, "r") && left >= 3) {
            const char* group = left >= 4 && find(words[i + 4], '.') ? words[i + 4] : 0;
            do_recv(words[i + 1], num(words[i + 2]), (int)num(words[i + 3]), group);
            i += group ? 4 : 3;
        } else if (same(c, "sysctl") && left >= 2) {
            do_sysctl(words[i + 1], words[i + 2]);
            i += 2;
        } else if (same(c, "stat") && left >= 2) {
            do_stat(words[i + 1], words[i + 2]);
            i += 2;
        } else if (same(c, "ping") && left >= 4) {
            do_ping(words[i + 1], words[i + 2], num(words[i + 3]), (int)num(words[i + 4]));
            i += 4;
        } else if (same(c, "arp") && left >= 1) {
            do_arp(words[++i]);
        } else if (same(c, "n") && left >= 1) {
            do_more(num(words[++i]));
        } else if (same(c, "mif")) {
            multicast_if = 1;
        } else if (same(c, "b")) {
            broadcast = 1;
        } else if (same(c, "sleep") && left >= 1) {
            msleep((int)num(words[++i]));
        } else if (inet_route_command(words, &i, left, &ifname)) {
            // i is on the command's last word
        } else {
            printf("inet_peer: bad command %s\n", c);
            failures++;
            break;
        }
    }
    printf("lfdone %d\n", failures);
    exit(0);
}
