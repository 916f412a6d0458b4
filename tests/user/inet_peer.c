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
//   sleep MS

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define AF_INET 2
#define SIOCAIFADDR 0x8040691aUL
#define SO_BROADCAST 0x0020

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
static char buf[2048];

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
    struct sockaddr_in to = sin_of(a, port);
    const int n = sendto(s, text, strlen(text), 0, &to, sizeof to);
    printf("insend %s %u %d %d\n", addr, port, n, n < 0 ? errno : 0);
    close(s);
}

static char words_text[1024];
static char* words[256];

int main(int ac, char** av) {
    if (ac < 2) {
        printf("usage: inet_peer IFNAME COMMAND...\n");
        exit(2);
    }
    ifname = av[1];
    // The commands as words, each argument split at commas too (the
    // launcher passes only a few arguments).
    int argc = 0;
    size_t used = 0;
    for (int a = 2; a < ac; a++) {
        for (const char* p = av[a]; *p != '\0';) {
            if (argc >= (int)(sizeof words / sizeof words[0]) - 1) break;
            words[argc++] = words_text + used;
            while (*p != '\0' && *p != ',' && used < sizeof words_text - 1) words_text[used++] = *p++;
            words_text[used++] = '\0';
            if (*p == ',') p++;
        }
    }
    for (int i = 0; i < argc; i++) {
        const char* c = words[i];
        const int left = argc - i - 1;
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
        } else if (same(c, "b")) {
            broadcast = 1;
        } else if (same(c, "sleep") && left >= 1) {
            msleep((int)num(words[++i]));
        } else {
            printf("inet_peer: bad command %s\n", c);
            failures++;
            break;
        }
    }
    printf("lfdone %d\n", failures);
    exit(0);
}
