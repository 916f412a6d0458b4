// TCP on a real Ethernet interface for the host's peers
// (tests/net/tcp_check.py): the interface given an address, then stream
// sockets that Linux on the far side of the wire talks to.
//
//   tcp_peer IFNAME COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order:
//   a ADDR/LEN           adds the address to the interface: "inaddr ADDR ok"
//   n PORT               prints "lfready cmds", then takes more commands
//                        from one UDP datagram on PORT
//   e TAG PORT           listens on PORT, prints "lfready TAG", accepts one
//                        connection and sends back every byte it reads
//                        until the peer's FIN, then closes: "tcpecho TAG
//                        BYTES ERRNO ADDR PORT"
//   c TAG ADDR PORT N    connects to ADDR:PORT, sends N bytes of the
//                        pattern (byte i is (i * 7 + i / 251) & 0xff), shuts
//                        its sending side and reads to the peer's FIN:
//                        "tcpsent TAG SENT READ ERRNO"
//   sysctl NAME VALUE    sets an integer node by name: "insysctl NAME OLD
//                        NEW ERRNO"
//   stat TAG NAME        an array of 64-bit counters by name: "instat TAG
//                        NAME I=V..." for the non-zero ones
//   sleep MS
//   r TAG PORT MS        listens on PORT, prints "lfready TAG", accepts one
//                        connection, reads nothing for MS ms, then reads
//                        to the peer's FIN, checking each byte against the
//                        pattern: "tcprecv TAG BYTES MISMATCHES ERRNO"
//   sink TAG PORT        listens on PORT, prints "lfready TAG", accepts one
//                        connection and reads (and drops) every byte until
//                        the peer's FIN, then closes: "tcprecv TAG BYTES
//                        ERRNO"
// Commands for tests/net/tcp_route_check.py:
//   hold TAG PORT        prints "lfready TAG" and waits for one datagram on
//                        PORT (the peer's side of a case done)
//   k TAG ADDR PORT MS   connects to ADDR:PORT with SO_KEEPALIVE, prints
//                        "lfready TAG" and waits up to MS for the
//                        connection to end: "tcpkeep TAG ERRNO ELAPSED_MS"
//                        (errno 0: still up at the end of the wait)
//   x TAG PORT           listens on PORT, prints "lfready TAG", accepts one
//                        connection, reads 4 bytes, drops the connection
//                        through net.inet.tcp.drop, then reads again:
//                        "tcpdrop TAG DROP_ERRNO READ_ERRNO"
//   and inet_route.c's i, mtu, fwd, route, st and j.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define AF_INET 2
#define SIOCAIFADDR 0x8040691aUL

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
static char buf[16384];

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

static void do_addr(const char* text) {
    struct in_aliasreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifra_name - 1; i++) r.ifra_name[i] = ifname[i];
    uint32_t a = 0;
    CHECK(parse_addr(text, &a));
    const char* slash = find(text, '/');
    const unsigned len = slash ? num(slash + 1) : 32;
    const uint32_t host_mask = len == 0 ? 0 : 0xffffffffu << (32 - len);
    const uint8_t m[4] = {(uint8_t)(host_mask >> 24), (uint8_t)(host_mask >> 16), (uint8_t)(host_mask >> 8),
                          (uint8_t)host_mask};
    uint32_t mask;
    memcpy(&mask, m, 4);
    r.ifra_addr = sin_of(a, 0);
    r.ifra_mask = sin_of(mask, 0);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const int rc = ioctl(s, SIOCAIFADDR, &r);
    CHECK(rc == 0);
    close(s);
    printf("inaddr %s %s\n", text, rc == 0 ? "ok" : "failed");
}

// Writes all of p, or stops at the first error (its errno, else 0).
static int write_all(int s, const char* p, size_t n) {
    while (n > 0) {
        const int w = write(s, p, n);
        if (w <= 0) return w < 0 ? errno : 5;  // EIO: nothing written
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static void do_echo(const char* tag, unsigned port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(l >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(l, &me, sizeof me) == 0);
    CHECK(listen(l, 4) == 0);
    printf("lfready %s\n", tag);
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    memset(&from, 0, sizeof from);
    const int s = accept(l, &from, &flen);
    CHECK(s >= 0);
    unsigned long total = 0;
    int err = s < 0 ? errno : 0;
    while (s >= 0 && err == 0) {
        const int n = read(s, buf, sizeof buf);
        if (n < 0) err = errno;
        if (n <= 0) break;
        total += (unsigned long)n;
        err = write_all(s, buf, (size_t)n);
    }
    char a[16];
    addr_text(from.sin_addr, a, sizeof a);
    printf("tcpecho %s %lu %d %s %u\n", tag, total, err, a, be16(from.sin_port));
    if (s >= 0) close(s);
    close(l);
}

// A sink for the bulk measures: receiving only, so that the count of a
// run is the receive path's.
static void do_sink(const char* tag, unsigned port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(l >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(l, &me, sizeof me) == 0);
    CHECK(listen(l, 1) == 0);
    printf("lfready %s\n", tag);
    const int s = accept(l, 0, 0);
    CHECK(s >= 0);
    unsigned long total = 0;
    int err = s < 0 ? errno : 0;
    while (s >= 0) {
        const int n = read(s, buf, sizeof buf);
        if (n < 0) err = errno;
        if (n <= 0) break;
        total += (unsigned long)n;
    }
    printf("tcprecv %s %lu %d\n", tag, total, err);
    if (s >= 0) close(s);
    close(l);
}

static void do_connect(const char* tag, const char* addr, unsigned port, unsigned long count) {
    uint32_t a = 0;
    CHECK(parse_addr(addr, &a));
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in to = sin_of(a, port);
    int err = connect(s, &to, sizeof to) == 0 ? 0 : errno;
    unsigned long sent = 0, got = 0;
    while (err == 0 && sent < count) {
        size_t n = sizeof buf;
        if (n > count - sent) n = (size_t)(count - sent);
        for (size_t i = 0; i < n; i++) {
            const unsigned long k = sent + i;
            buf[i] = (char)((k * 7 + k / 251) & 0xff);
        }
        err = write_all(s, buf, n);
        if (err == 0) sent += n;
    }
    if (err == 0) CHECK(shutdown(s, SHUT_WR) == 0);
    while (err == 0) {
        const int n = read(s, buf, sizeof buf);
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += (unsigned long)n;
    }
    printf("tcpsent %s %lu %lu %d\n", tag, sent, got, err);
    close(s);
}

static void do_recv(const char* tag, unsigned port, unsigned ms) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(l >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(l, &me, sizeof me) == 0);
    CHECK(listen(l, 4) == 0);
    printf("lfready %s\n", tag);
    const int s = accept(l, 0, 0);
    CHECK(s >= 0);
    int err = s < 0 ? errno : 0;
    // The receive buffer fills and the window closes while nothing reads.
    if (s >= 0) msleep((int)ms);
    unsigned long total = 0, bad = 0;
    while (s >= 0 && err == 0) {
        const int n = read(s, buf, sizeof buf);
        if (n < 0) err = errno;
        if (n <= 0) break;
        for (int i = 0; i < n; i++) {
            const unsigned long k = total + (unsigned long)i;
            if (buf[i] != (char)((k * 7 + k / 251) & 0xff)) bad++;
        }
        total += (unsigned long)n;
    }
    printf("tcprecv %s %lu %lu %d\n", tag, total, bad, err);
    if (s >= 0) close(s);
    close(l);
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
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    printf("lfready cmds\n");
    const int n = recvfrom(s, buf, sizeof buf - 1, 0, 0, 0);
    CHECK(n > 0);
    if (n > 0) {
        buf[n] = '\0';
        add_words(buf);
    }
    close(s);
}

// ---- Commands for tests/net/tcp_route_check.py.

#define SO_KEEPALIVE 0x0008
#define CLOCK_MONOTONIC 3

int inet_route_command(char** words, int* i, int left, const char** ifname);

static long now_ms(void) {
    struct timespec ts;
    memset(&ts, 0, sizeof ts);
    (void)__clock_gettime50(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void do_hold(const char* tag, unsigned port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    printf("lfready %s\n", tag);
    char b[16];
    CHECK(recvfrom(s, b, sizeof b, 0, 0, 0) >= 0);
    close(s);
}

static void do_keepalive(const char* tag, const char* addr, unsigned port, unsigned ms) {
    uint32_t a = 0;
    CHECK(parse_addr(addr, &a));
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(s >= 0);
    const int on = 1;
    CHECK(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0);
    struct sockaddr_in to = sin_of(a, port);
    int err = connect(s, &to, sizeof to) == 0 ? 0 : errno;
    CHECK(err == 0);
    printf("lfready %s\n", tag);
    const long t0 = now_ms();
    struct pollfd p = {s, POLLIN, 0};
    // Readable once the connection ends: the read then gives its error.
    if (err == 0 && poll(&p, 1, (int)ms) == 1) {
        const int n = read(s, buf, sizeof buf);
        err = n < 0 ? errno : 0;
    }
    printf("tcpkeep %s %d %ld\n", tag, err, now_ms() - t0);
    close(s);
}

// net.inet.tcp.drop's request: the foreign then the local address, each
// in a 128-byte slot.
static int drop_connection(const struct sockaddr_in* foreign, const struct sockaddr_in* local) {
    int mib[12];
    const int depth = sysctl_mib("net.inet.tcp.drop", mib);
    if (depth == 0) return -1;
    static uint8_t req[256];
    memset(req, 0, sizeof req);
    memcpy(req, foreign, sizeof *foreign);
    memcpy(req + 128, local, sizeof *local);
    return __sysctl(mib, (unsigned)depth, 0, 0, req, sizeof req) == 0 ? 0 : errno;
}

static void do_drop(const char* tag, unsigned port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(l >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(l, &me, sizeof me) == 0);
    CHECK(listen(l, 1) == 0);
    printf("lfready %s\n", tag);
    struct sockaddr_in from, local;
    socklen_t flen = sizeof from, llen = sizeof local;
    memset(&from, 0, sizeof from);
    memset(&local, 0, sizeof local);
    const int s = accept(l, &from, &flen);
    CHECK(s >= 0);
    CHECK(getsockname(s, &local, &llen) == 0);
    size_t got = 0;
    while (s >= 0 && got < 4) {
        const int n = read(s, buf + got, 4 - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    CHECK(got == 4);
    const int drop_err = drop_connection(&from, &local);
    const int n = s >= 0 ? read(s, buf, sizeof buf) : -1;
    printf("tcpdrop %s %d %d\n", tag, drop_err, n < 0 ? errno : 0);
    if (s >= 0) close(s);
    close(l);
}

// Runs the command at words[*i], leaving *i on its last word; 0 when it
// is none of these.
static int route_check_command(int* i, int left) {
    const char* c = words[*i];
    if (same(c, "hold") && left >= 2) {
        do_hold(words[*i + 1], num(words[*i + 2]));
        *i += 2;
    } else if (same(c, "k") && left >= 4) {
        do_keepalive(words[*i + 1], words[*i + 2], num(words[*i + 3]), num(words[*i + 4]));
        *i += 4;
    } else if (same(c, "x") && left >= 2) {
        do_drop(words[*i + 1], num(words[*i + 2]));
        *i += 2;
    } else {
        return inet_route_command(words, i, left, &ifname);
    }
    return 1;
}

int main(int ac, char** av) {
    if (ac < 2) {
        printf("usage: tcp_peer IFNAME COMMAND...\n");
        exit(2);
    }
    ifname = av[1];
    for (int a = 2; a < ac; a++) add_words(av[a]);
    for (int i = 0; i < nwords; i++) {
        const char* c = words[i];
        const int left = nwords - i - 1;
        if (same(c, "a") && left >= 1) {
            do_addr(words[++i]);
        } else if (same(c, "n") && left >= 1) {
            do_more(num(words[++i]));
        } else if (same(c, "e") && left >= 2) {
            do_echo(words[i + 1], num(words[i + 2]));
            i += 2;
        } else if (same(c, "c") && left >= 4) {
            do_connect(words[i + 1], words[i + 2], num(words[i + 3]), num(words[i + 4]));
            i += 4;
        } else if (same(c, "sysctl") && left >= 2) {
            do_sysctl(words[i + 1], words[i + 2]);
            i += 2;
        } else if (same(c, "stat") && left >= 2) {
            do_stat(words[i + 1], words[i + 2]);
            i += 2;
        } else if (same(c, "r") && left >= 3) {
            do_recv(words[i + 1], num(words[i + 2]), num(words[i + 3]));
            i += 3;
        } else if (same(c, "sink") && left >= 2) {
            do_sink(words[i + 1], num(words[i + 2]));
            i += 2;
        } else if (same(c, "sleep") && left >= 1) {
            msleep((int)num(words[++i]));
        } else if (route_check_command(&i, left)) {
        } else {
            printf("tcp_peer: bad command %s\n", c);
            failures++;
            break;
        }
    }
    printf("lfdone %d\n", failures);
    exit(0);
}
