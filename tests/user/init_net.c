// init's network: the interfaces the boot line names get their addresses,
// then the machine stays up answering (the kernel echoes ICMP itself; a
// TCP echo service on port 7 here) until a key on the console.
//
//   inet=IFNAME,A.B.C.D/LEN[,PEER]     inet6=IFNAME,X:X::X/LEN     ping=A.B.C.D
//   cap=IFNAME    a capture descriptor on the interface from its address on;
//                 after ping= its type ("init: cap IFNAME dlt N") and
//                 records (tests/user/bpf_records.h, prefix "init: cap")
//
// Each may be given more than once.  A bad one is reported ("init: ...")
// and skipped; the others still hold.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"
#include "init_net.h"
#include "bpf_ioctl.h"
#include "bpf_records.h"

#define POLLERR 0x8
#ifndef SOCK_RAW
#define SOCK_RAW 3
#endif
#define SO_REUSEADDR 0x0004
#define IPPROTO_IPV6 41
#define IPV6_V6ONLY 27
#define ECHO_PORT 7
// Clients served at once; more wait in the listen queue.
#define ECHO_CLIENTS 4
// A client that neither sends nor takes anything for this long is dropped,
// so a silent peer cannot hold its place for ever.
#define ECHO_IDLE_MS 300000

static int inet_up(const char* ifname) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; ifname[i] && i < sizeof r.ifr_name - 1; i++) r.ifr_name[i] = ifname[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno;
    int err = ioctl(s, SIOCGIFFLAGS, &r) == 0 ? 0 : errno;
    if (err == 0 && (r.ifr_ifru.ifru_flags & IFF_UP) == 0) {
        r.ifr_ifru.ifru_flags |= IFF_UP;
        err = ioctl(s, SIOCSIFFLAGS, &r) == 0 ? 0 : errno;
    }
    close(s);
    return err;
}

// "LEN" of 1 to 3 digits, at most max; -1 when it is not one.
static int prefix_len(const char* s, int max) {
    int v = 0, digits = 0;
    for (; *s >= '0' && *s <= '9'; s++, digits++) v = v * 10 + (*s - '0');
    return *s == '\0' && digits >= 1 && digits <= 3 && v <= max ? v : -1;
}

static int starts(const char* s, const char* head) {
    while (*head && *s == *head) s++, head++;
    return *head == '\0';
}

static int only_of(const char* s, const char* set) {
    for (; *s; s++)
        if (find(set, *s) == 0) return 0;
    return 1;
}

// One inet= or inet6= word (value: what follows the '='): 1 when the
// interface has the address.
static int configure_one(const char* word, const char* value, int six) {
    char ifname[16], addr[48];
    const char* comma = find(value, ',');
    const char* slash = comma ? find(comma, '/') : 0;
    if (comma == 0 || slash == 0) {
        printf("init: %s: expected %s=INTERFACE,ADDRESS/PREFIX\n", word, six ? "inet6" : "inet");
        return 0;
    }
    const size_t nlen = (size_t)(comma - value), alen = (size_t)(slash - comma - 1);
    if (nlen == 0 || nlen >= sizeof ifname) {
        printf("init: %s: bad interface name\n", word);
        return 0;
    }
    memcpy(ifname, value, nlen), ifname[nlen] = '\0';
    uint8_t a6[16];
    uint32_t a4 = 0;
    int ok = alen > 0 && alen < sizeof addr;
    if (ok) {
        memcpy(addr, comma + 1, alen), addr[alen] = '\0';
        ok = six ? only_of(addr, "0123456789abcdefABCDEF:") && parse6(addr, a6)
                 : only_of(addr, "0123456789.") && parse_addr(addr, &a4);
    }
    if (!ok) {
        printf("init: %s: bad address\n", word);
        return 0;
    }
    // A point-to-point link's far end may follow: inet=IF,A.B.C.D/LEN,PEER.
    char plen[8];
    const char* peer_text = six ? 0 : find(slash, ',');
    const size_t llen = peer_text ? (size_t)(peer_text - slash - 1) : sizeof plen;
    uint32_t peer = 0;
    if (peer_text && (llen >= sizeof plen || !only_of(peer_text + 1, "0123456789.") || !parse_addr(peer_text + 1, &peer))) {
        printf("init: %s: bad peer address\n", word);
        return 0;
    }
    if (peer_text) memcpy(plen, slash + 1, llen), plen[llen] = '\0';
    const int len = prefix_len(peer_text ? plen : slash + 1, six ? 128 : 32);
    if (len < 0) {
        printf("init: %s: bad prefix length\n", word);
        return 0;
    }
    int err = inet_up(ifname);
    if (err == ENXIO) {
        printf("init: %s: no interface %s\n", word, ifname);
        return 0;
    }
    if (err == 0)
        err = six ? inet6_addr_add(ifname, a6, (unsigned)len)
                  : inet_addr_add(ifname, a4, (unsigned)len, peer_text ? &peer : 0);
    if (err != 0) {
        printf("init: %s: the address was not added: error %d\n", word, err);
        return 0;
    }
    printf("init: %s has %s/%d\n", ifname, addr, len);
    return 1;
}

// ping=A.B.C.D: echo requests until three replies (the far end may still
// be starting), at most 30: "init: ping ADDR SEQ ok|bad|timeout" each.
static void ping_peer(const char* text) {
    uint32_t a = 0;
    const int s = parse_addr(text, &a) ? socket(AF_INET, SOCK_RAW, 1 /* IPPROTO_ICMP */) : -1;
    if (s < 0) {
        printf("init: ping=%s: bad address or no raw socket\n", text);
        return;
    }
    for (int seq = 1, ok = 0; seq <= 30 && ok < 3; seq++) {
        int got = 0;
        const char* verdict = icmp_echo_once(s, a, 56, seq, &got);
        ok += verdict[0] == 'o';
        printf("init: ping %s %d %s\n", text, seq, verdict);
    }
    close(s);
}

static int capture_open(const char* ifname) {
    struct {
        char name[16];
        uint8_t rest[128];
    } ifr;
    memset(&ifr, 0, sizeof ifr);
    for (int i = 0; i < 15 && ifname[i] != '\0'; i++) ifr.name[i] = ifname[i];
    const int fd = open("/dev/bpf", O_RDWR);
    unsigned dlt = 0, on = 1;
    const struct {
        int64_t sec;
        int32_t usec, pad;
    } t = {1, 0, 0};
    if (fd < 0 || ioctl(fd, BIOCSETIF, &ifr) != 0 || ioctl(fd, BIOCGDLT, &dlt) != 0 ||
        ioctl(fd, BIOCIMMEDIATE, &on) != 0 || ioctl(fd, BIOCSRTIMEOUT, &t) != 0) {
        printf("init: cap=%s: no capture: error %d\n", ifname, errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    printf("init: cap %s dlt %u\n", ifname, dlt);
    return fd;
}

// What the descriptor holds, read until a read times out empty.
static void capture_print(int fd, const char* ifname) {
    static uint8_t capbuf[1 << 15];
    unsigned blen = 0;
    if (ioctl(fd, BIOCGBLEN, &blen) != 0 || blen == 0 || blen > sizeof capbuf) blen = sizeof capbuf;
    for (int reads = 0; reads < 64; reads++) {
        const int got = read(fd, capbuf, blen);
        if (got <= 0) break;
        bpf_print_records(capbuf, got, "init: cap", ifname);
    }
    close(fd);
}

int init_net_configure(int* inet4, int* inet6) {
    *inet4 = *inet6 = 0;
    static char args[512];
    int mib[12];
    const int depth = sysctl_mib("machdep.bootargs", mib);
    size_t len = sizeof args - 1;
    if (depth <= 0) {
        printf("init: the kernel has no machdep.bootargs: no interface is configured\n");
        return 0;
    }
    if (__sysctl(mib, (unsigned)depth, args, &len, 0, 0) != 0) {
        printf("init: machdep.bootargs cannot be read: error %d\n", errno);
        return 0;
    }
    args[len < sizeof args ? len : sizeof args - 1] = '\0';
    int asked = 0;
    const char* ping_to = 0;
    const char* cap_on = 0;
    for (char* p = args; *p != '\0';) {
        while (*p == ' ' || *p == '\t') p++;
        char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
        if (*p != '\0') *p++ = '\0';
        if (starts(word, "ping=")) ping_to = word + 5;
        if (starts(word, "cap=")) cap_on = word + 4;
        const int six = starts(word, "inet6=");
        if (!six && !starts(word, "inet=")) continue;
        asked = 1;
        if (configure_one(word, word + (six ? 6 : 5), six)) {
            if (six) *inet6 = 1;
            else *inet4 = 1;
        }
    }
    const int cap = cap_on != 0 ? capture_open(cap_on) : -1;
    if (ping_to != 0) ping_peer(ping_to);
    if (cap >= 0) capture_print(cap, cap_on);
    return asked;
}

static int echo_listener(int family) {
    const int s = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    const int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        struct sockaddr_in6 me;
        memset(&me, 0, sizeof me);
        me.sin6_len = sizeof me;
        me.sin6_family = AF_INET6;
        me.sin6_port = be16(ECHO_PORT);
        rc = bind(s, &me, sizeof me);
    } else {
        struct sockaddr_in me = sin_of(0, ECHO_PORT);
        rc = bind(s, &me, sizeof me);
    }
    if (rc != 0 || listen(s, 8) != 0) {
        printf("init: the TCP echo service on port %d (%s) cannot listen: error %d\n", ECHO_PORT,
               family == AF_INET6 ? "IPv6" : "IPv4", errno);
        close(s);
        return -1;
    }
    return s;
}

struct echo_client {
    int fd;     // -1: a free place
    int eof;    // the peer has sent its FIN
    size_t len, off;
    int64_t last;  // ms of its last progress
    char buf[2048];
};

static int64_t now_ms(void) {
    struct timespec t;
    if (__clock_gettime50(CLOCK_MONOTONIC, &t) != 0) return 0;
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// One step of a client poll found ready; 0 once it is done with.
static int echo_step(struct echo_client* c, short revents) {
    if (c->len == c->off && !c->eof && (revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = recvfrom(c->fd, c->buf, sizeof c->buf, MSG_DONTWAIT, 0, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) c->eof = 1;
        c->len = (size_t)n, c->off = 0;
        c->last = now_ms();
    } else if (c->off < c->len && (revents & (POLLOUT | POLLHUP | POLLERR))) {
        const int n = sendto(c->fd, c->buf + c->off, c->len - c->off, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c->off += (size_t)n;
        c->last = now_ms();
    }
    // Everything it sent has gone back: its FIN closes our side too.
    return !(c->eof && c->off == c->len);
}

static void echo_accept(int listener, struct echo_client* clients) {
    for (int i = 0; i < ECHO_CLIENTS; i++) {
        struct echo_client* c = &clients[i];
        if (c->fd >= 0) continue;
        const int fd = accept(listener, 0, 0);
        if (fd < 0) return;
        c->fd = fd, c->eof = 0, c->len = c->off = 0, c->last = now_ms();
        return;
    }
}

// Reads the console one key at a time, without echo (and with reception
// back on: init's start turned it off).
static void console_keys(int console) {
    unsigned int t[11];
    if (ioctl(console, 0x402c7413UL /* TIOCGETA */, t) != 0) return;
    t[2] |= 0x800u /* CREAD */;
    t[3] &= ~(0x100u /* ICANON */ | 0x8u /* ECHO */);
    unsigned char* cc = (unsigned char*)&t[4];
    cc[16] = 1;  // VMIN
    cc[17] = 0;  // VTIME
    (void)ioctl(console, 0x802c7414UL /* TIOCSETA */, t);
}

void init_net_serve(int console, int inet4, int inet6) {
    static struct echo_client clients[ECHO_CLIENTS];
    for (int i = 0; i < ECHO_CLIENTS; i++) clients[i].fd = -1;
    const int listeners[2] = {inet4 ? echo_listener(AF_INET) : -1, inet6 ? echo_listener(AF_INET6) : -1};
    console_keys(console);
    printf("init: up; TCP echo on port %d; press a key on the console to halt\n", ECHO_PORT);
    user_console_drain();
    for (;;) {
        struct pollfd p[3 + ECHO_CLIENTS];
        int free_places = 0;
        memset(p, 0, sizeof p);
        p[0].fd = console, p[0].events = POLLIN;
        for (int i = 0; i < ECHO_CLIENTS; i++) {
            const struct echo_client* c = &clients[i];
            p[3 + i].fd = c->fd;
            p[3 + i].events = c->off < c->len ? POLLOUT : POLLIN;
            free_places += c->fd < 0;
        }
        // While every place is taken the listen queue holds the rest.
        for (int l = 0; l < 2; l++) p[1 + l].fd = free_places ? listeners[l] : -1, p[1 + l].events = POLLIN;
        if (poll(p, 3 + ECHO_CLIENTS, 1000) < 0 && errno != EINTR) {
            printf("init: poll failed: error %d\n", errno);
            msleep(1000);
            continue;
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char key;
            if (read(console, &key, 1) == 1) break;
        }
        for (int l = 0; l < 2; l++)
            if (p[1 + l].revents & POLLIN) echo_accept(listeners[l], clients);
        const int64_t now = now_ms();
        for (int i = 0; i < ECHO_CLIENTS; i++) {
            struct echo_client* c = &clients[i];
            if (c->fd < 0 || p[3 + i].fd != c->fd) continue;
            if (!echo_step(c, p[3 + i].revents) || now - c->last > ECHO_IDLE_MS) {
                close(c->fd);
                c->fd = -1;
            }
        }
    }
    for (int i = 0; i < ECHO_CLIENTS; i++)
        if (clients[i].fd >= 0) close(clients[i].fd);
    for (int l = 0; l < 2; l++)
        if (listeners[l] >= 0) close(listeners[l]);
}
