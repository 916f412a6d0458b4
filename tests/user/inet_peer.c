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
// and those of tests/user/inet_route.c, tests/user/inet6_peer.c,
// tests/user/tunnel_peer.c and tests/user/compat_peer.c.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"

#define SO_BROADCAST 0x0020

int inet_route_command(char** words, int* i, int left, const char** ifname);
int inet6_command(char** words, int* i, int left, const char* ifname);
int tunnel_command(char** words, int* i, int left);
int compat_command(char** words, int* i, int left, const char* ifname);

static const char* ifname;
static int broadcast;
static int multicast_if;
static uint32_t my_addr;
// Room for a datagram filling a 9000-byte MTU.
static char buf[9216];

static void do_addr(const char* text, const char* bcast) { do_addr_on(ifname, text, bcast, &my_addr); }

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
static void do_ping(const char* tag, const char* addr, unsigned size, int count) {
    uint32_t a = 0;
    CHECK(parse_addr(addr, &a));
    CHECK(size <= 8192);
    const int s = socket(AF_INET, SOCK_RAW, 1 /* IPPROTO_ICMP */);
    CHECK(s >= 0);
    for (int seq = 1; seq <= count; seq++) {
        int got = 0;
        const char* verdict = icmp_echo_once(s, a, size, seq, &got);
        printf("inping %s %d %d %s\n", tag, seq, got, verdict);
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
        } else if (inet6_command(words, &i, left, ifname)) {
            // i is on the command's last word
        } else if (inet_route_command(words, &i, left, &ifname)) {
            // i is on the command's last word
        } else if (tunnel_command(words, &i, left)) {
            // i is on the command's last word
        } else if (compat_command(words, &i, left, ifname)) {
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
