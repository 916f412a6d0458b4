// Rows of UDP and raw IPv4 sockets over the loopback interface (127.0.0.1,
// which must be configured on lo0).  ROW rows are portable and compared
// with the native run; ROW_BOARD rows check where this system deliberately
// differs from the native host; ROW_PRIV rows are the raw sockets' (root
// only) and run on the board alone.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include "ipc_user.h"
#include "socket_user.h"
int close(int fd);

#define AF_INET 2
#define SOCK_RAW 3
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_UDP 17
#define IPPROTO_RAW 255
#define IP_HDRINCL 2
#define SO_REUSEADDR 0x0004
#define SO_REUSEPORT 0x0200
#define SO_RCVBUF 0x1002
#define UDP_ENCAP 100

struct in_addr {
    uint32_t s_addr;
};
struct sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};
_Static_assert(sizeof(struct sockaddr_in) == 16, "IPv4 address");
static uint16_t htons(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }
static uint32_t htonl(uint32_t v) { return ((uint32_t)htons((uint16_t)v) << 16) | htons((uint16_t)(v >> 16)); }
#define ntohs htons
#define ntohl htonl
#endif

#define LOOPBACK 0x7f000001u

static void sin_set(struct sockaddr_in* s, uint32_t a, uint16_t port) {
    memset(s, 0, sizeof *s);
#ifndef ROWS_NATIVE
    s->sin_len = sizeof *s;
#endif
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr.s_addr = htonl(a);
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choice; its
// address in *out when given.
static int udp_bound(struct sockaddr_in* out) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in a;
    sin_set(&a, LOOPBACK, 0);
    socklen_t len = sizeof a;
    if (bind(s, &a, sizeof a) != 0 || getsockname(s, &a, &len) != 0) {
        close(s);
        return -1;
    }
    if (out != NULL) *out = a;
    return s;
}

// Waits up to ms for the socket to be readable (or to have an error).
static int readable(int s, int ms) {
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms);
}

static void close2(int a, int b) {
    const int e = errno;
    close(a);
    close(b);
    errno = e;
}

static int same5(const char* b) {
    const char* w = "hello";
    for (int i = 0; i < 5; i++)
        if (b[i] != w[i]) return 0;
    return 1;
}

// ---- UDP ----

static long r_udp_socket(void) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    close(s);
    return 0;
}

static long r_udp_so_type(void) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -2;
    int v = 0;
    socklen_t len = sizeof v;
    const long r = getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) == 0 ? v : -1;
    close(s);
    return r;
}

static long r_udp_bind_ephemeral(void) {
    struct sockaddr_in a;
    const int s = udp_bound(&a);
    if (s < 0) return -1;
    close(s);
    return (a.sin_family == AF_INET) * 100 + (a.sin_addr.s_addr == htonl(LOOPBACK)) * 10 + (a.sin_port != 0);
}

static long r_udp_roundtrip(void) {
    struct sockaddr_in aa, ba;
    const int a = udp_bound(&aa), b = udp_bound(&ba);
    if (a < 0 || b < 0) return -2;
    long r = -3;
    if (sendto(b, "hello", 5, 0, &aa, sizeof aa) == 5 && readable(a, 2000) == 1) {
        char buf[16];
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(a, buf, sizeof buf, 0, &from, &flen);
        r = n * 100 + (flen == sizeof from) * 10 +
            (from.sin_port == ba.sin_port && from.sin_addr.s_addr == ba.sin_addr.s_addr && same5(buf));
    }
    close2(a, b);
    return r;
}

static long r_udp_send_unconnected(void) {
    const int s = udp_bound(NULL);
    if (s < 0) return -2;
    const long r = sendto(s, "x", 1, 0, NULL, 0);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}

static long r_udp_connected(void) {
    struct sockaddr_in aa, ba, peer;
    const int a = udp_bound(&aa), b = udp_bound(&ba);
    if (a < 0 || b < 0) return -2;
    long r = -3;
    socklen_t plen = sizeof peer;
    if (connect(a, &ba, sizeof ba) == 0 && getpeername(a, &peer, &plen) == 0 && sendto(a, "ping", 4, 0, NULL, 0) == 4 &&
        readable(b, 2000) == 1) {
        char buf[8];
        r = recvfrom(b, buf, sizeof buf, 0, NULL, NULL) * 10 + (peer.sin_port == ba.sin_port);
    }
    close2(a, b);
    return r;
}

static long r_udp_connected_filters(void) {
    struct sockaddr_in aa, ba, ca;
    const int a = udp_bound(&aa), b = udp_bound(&ba), c = udp_bound(&ca);
    if (a < 0 || b < 0 || c < 0) return -2;
    long r = -3;
    if (connect(a, &ba, sizeof ba) == 0 && sendto(c, "other", 5, 0, &aa, sizeof aa) == 5) {
        (void)readable(a, 300);
        char buf[8];
        r = recvfrom(a, buf, sizeof buf, MSG_DONTWAIT, NULL, NULL);
    }
    const int e = errno;
    close(a);
    close(b);
    close(c);
    errno = e;
    return r;
}

static long r_udp_sendto_keeps_unbound(void) {
    struct sockaddr_in ba, mine, peer;
    const int b = udp_bound(&ba);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (b < 0 || s < 0) return -2;
    long r = -3;
    socklen_t mlen = sizeof mine, plen = sizeof peer;
    if (sendto(s, "x", 1, 0, &ba, sizeof ba) == 1 && getsockname(s, &mine, &mlen) == 0) {
        const int pe = getpeername(s, &peer, &plen);
        r = (mine.sin_addr.s_addr == 0) * 100 + (mine.sin_port != 0) * 10 + (pe == -1 && errno == ENOTCONN);
    }
    close2(s, b);
    return r;
}

static long r_udp_refused(void) {
    struct sockaddr_in gone;
    const int g = udp_bound(&gone);
    if (g < 0) return -2;
    close(g);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -2;
    long r = -3;
    if (connect(s, &gone, sizeof gone) == 0 && sendto(s, "x", 1, 0, NULL, 0) == 1) {
        (void)readable(s, 2000);
        char buf[4];
        r = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, NULL, NULL);
    }
    const int e = errno;
    close(s);
    errno = e;
    return r;
}

static long sized_send(size_t len) {
    static char big[65600];
    struct sockaddr_in aa;
    const int a = udp_bound(&aa), b = udp_bound(NULL);
    if (a < 0 || b < 0) return -2;
    const int size = 140000;
    long r = -3;
    if (setsockopt(b, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
        setsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) {
        r = sendto(b, big, len, 0, &aa, sizeof aa);
        if (r == (long)len) {
            r = -4;
            if (readable(a, 3000) == 1) r = recvfrom(a, big, sizeof big, 0, NULL, NULL);
        }
    }
    close2(a, b);
    return r;
}
static long r_udp_65507(void) { return sized_send(65507); }
static long r_udp_65508(void) { return sized_send(65508); }

static long reuse_pair(int opt) {
    struct sockaddr_in aa;
    const int one = 1;
    const int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    if (a < 0 || b < 0) return -2;
    long r = -3;
    if (opt != 0) {
        (void)setsockopt(a, SOL_SOCKET, opt, &one, sizeof one);
        (void)setsockopt(b, SOL_SOCKET, opt, &one, sizeof one);
    }
    sin_set(&aa, LOOPBACK, 0);
    socklen_t len = sizeof aa;
    if (bind(a, &aa, sizeof aa) == 0 && getsockname(a, &aa, &len) == 0) r = bind(b, &aa, sizeof aa);
    close2(a, b);
    return r;
}
static long r_udp_bind_taken(void) { return reuse_pair(0); }
static long r_udp_bind_reuseport(void) { return reuse_pair(SO_REUSEPORT); }

static long r_raw_unprivileged(void) {
    const int s = socket(AF_INET, SOCK_RAW, 200);
    if (s >= 0) close(s);
    return s < 0 ? -1 : 0;
}

#ifndef ROWS_NATIVE
static long r_udp_sendto_connected(void) {
    struct sockaddr_in ba;
    const int a = udp_bound(NULL), b = udp_bound(&ba);
    if (a < 0 || b < 0) return -2;
    long r = -3;
    if (connect(a, &ba, sizeof ba) == 0) r = sendto(a, "x", 1, 0, &ba, sizeof ba);
    close2(a, b);
    return r;
}

static long encap(int op, int value) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -2;
    long r;
    if (op) {
        r = setsockopt(s, IPPROTO_UDP, UDP_ENCAP, &value, sizeof value);
    } else {
        socklen_t len = sizeof value;
        r = getsockopt(s, IPPROTO_UDP, UDP_ENCAP, &value, &len);
    }
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
static long r_encap_esp(void) { return encap(1, 1); }
static long r_encap_non_ike(void) { return encap(1, 2); }
static long r_encap_bad(void) { return encap(1, 3); }
static long r_encap_get(void) { return encap(0, 0); }

// ---- raw sockets (privileged) ----

struct ip4 {
    uint8_t vhl, tos;
    uint16_t len, id, off;
    uint8_t ttl, p;
    uint16_t sum;
    uint32_t src, dst;
};
_Static_assert(sizeof(struct ip4) == 20, "IPv4 header");

static int raw(int proto) { return socket(AF_INET, SOCK_RAW, proto); }

static long r_raw_roundtrip(void) {
    const int a = raw(200), b = raw(200);
    if (a < 0 || b < 0) return -2;
    struct sockaddr_in lo;
    sin_set(&lo, LOOPBACK, 0);
    long r = -3;
    if (sendto(b, "12345", 5, 0, &lo, sizeof lo) == 5 && readable(a, 2000) == 1) {
        unsigned char buf[64];
        const int n = recvfrom(a, buf, sizeof buf, 0, NULL, NULL);
        struct ip4 h;
        memcpy(&h, buf, sizeof h);
        r = n * 10 + (h.len == 5 && h.p == 200);
    }
    close2(a, b);
    return r;
}

static long r_raw_hdrincl_reads_8(void) {
    const int s = raw(200);
    if (s < 0) return -2;
    int v = 1;
    socklen_t len = sizeof v;
    long r = -3;
    if (setsockopt(s, IPPROTO_IP, IP_HDRINCL, &v, sizeof v) == 0 &&
        getsockopt(s, IPPROTO_IP, IP_HDRINCL, &v, &len) == 0)
        r = v;
    close(s);
    return r;
}

// A header-included send of a 28-byte datagram of protocol p to
// 127.0.0.1, with header length hl words and the total length as given.
static long hdrincl_send(int proto, uint8_t p, int hl, uint16_t total) {
    const int s = raw(proto);
    if (s < 0) return -2;
    const int one = 1;
    if (setsockopt(s, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) {
        close(s);
        return -3;
    }
    unsigned char pkt[28];
    memset(pkt, 0, sizeof pkt);
    struct ip4 h = {(uint8_t)(0x40 | hl), 0, total, 0, 0, 64, p, 0, htonl(LOOPBACK), htonl(LOOPBACK)};
    memcpy(pkt, &h, sizeof h);
    struct sockaddr_in lo;
    sin_set(&lo, LOOPBACK, 0);
    const long r = sendto(s, pkt, sizeof pkt, 0, &lo, sizeof lo);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
static long r_hdrincl_good(void) { return hdrincl_send(IPPROTO_RAW, 200, 5, 28); }
static long r_hdrincl_short_header(void) { return hdrincl_send(IPPROTO_RAW, 200, 4, 28); }
static long r_hdrincl_header_past_data(void) { return hdrincl_send(IPPROTO_RAW, 200, 15, 28); }
static long r_hdrincl_network_order(void) { return hdrincl_send(IPPROTO_RAW, 200, 5, htons(28)); }

static long r_raw_sendto_connected(void) {
    const int s = raw(200);
    if (s < 0) return -2;
    struct sockaddr_in lo;
    sin_set(&lo, LOOPBACK, 0);
    long r = -3;
    if (connect(s, &lo, sizeof lo) == 0) r = sendto(s, "x", 1, 0, &lo, sizeof lo);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}

static long r_protocol_unreachable(void) {
    const int icmp = raw(IPPROTO_ICMP);
    if (icmp < 0) return -2;
    long r = -3;
    if (hdrincl_send(IPPROTO_RAW, 201, 5, 28) == 28) {
        for (int i = 0; i < 5 && readable(icmp, 2000) == 1; i++) {
            unsigned char buf[128];
            const int n = recvfrom(icmp, buf, sizeof buf, 0, NULL, NULL);
            if (n < 28) continue;
            const int hl = (buf[0] & 0xf) * 4;
            if (buf[hl] == 3) {  // destination unreachable
                r = buf[hl] * 10 + buf[hl + 1];
                break;
            }
        }
    }
    close(icmp);
    return r;
}
#endif

static const struct row rows[] = {
    ROW("a UDP socket opens", r_udp_socket, 0, 0),
    ROW("SO_TYPE of a UDP socket", r_udp_so_type, SOCK_DGRAM, 0),
    ROW("bind to 127.0.0.1 port 0 picks a port, and getsockname reports it", r_udp_bind_ephemeral, 111, 0),
    ROW("a datagram between two sockets: its data and the sender's address", r_udp_roundtrip, 511, 0),
    ROW("send without a destination on an unconnected socket", r_udp_send_unconnected, -1, EDESTADDRREQ),
    ROW("connect, getpeername, then send reaches the peer", r_udp_connected, 41, 0),
    ROW("a connected socket does not receive from another sender", r_udp_connected_filters, -1, EAGAIN),
    ROW("sendto on an unbound socket: a port, still 0.0.0.0 and no peer afterwards", r_udp_sendto_keeps_unbound,
        111, 0),
    ROW("a connected socket that sent to a closed port reads ECONNREFUSED", r_udp_refused, -1, ECONNREFUSED),
    ROW("a datagram of 65507 bytes arrives whole", r_udp_65507, 65507, 0),
    ROW("a datagram of 65508 bytes is too long", r_udp_65508, -1, EMSGSIZE),
    ROW("a second bind to a bound port without reuse options", r_udp_bind_taken, -1, EADDRINUSE),
    ROW("a second bind to a bound port when both sockets reuse the port", r_udp_bind_reuseport, 0, 0),
    ROW("a raw socket for an ordinary user", r_raw_unprivileged, -1, EPERM),
    ROW_BOARD("sendto with an address on a connected UDP socket (the native host sends it)", r_udp_sendto_connected,
              -1, EISCONN),
    ROW_BOARD("UDP_ENCAP 1, ESP in UDP (the native host numbers its values otherwise)", r_encap_esp, 0, 0),
    ROW_BOARD("UDP_ENCAP 2, ESP in UDP behind the non-IKE marker (native: other values)", r_encap_non_ike, 0, 0),
    ROW_BOARD("UDP_ENCAP 3 (native: other values)", r_encap_bad, -1, EINVAL),
    ROW_BOARD("UDP_ENCAP cannot be read (the native host reads it)", r_encap_get, -1, EINVAL),
    ROW_PRIV("a raw socket of protocol 200 gets another's datagram, header first, payload length in host order",
             r_raw_roundtrip, 251, 0),
    ROW_PRIV("IP_HDRINCL reads back as 8", r_raw_hdrincl_reads_8, 8, 0),
    ROW_PRIV("a header-included datagram is sent", r_hdrincl_good, 28, 0),
    ROW_PRIV("a header-included datagram with a 4-word header", r_hdrincl_short_header, -1, EINVAL),
    ROW_PRIV("a header-included datagram whose header runs past the data", r_hdrincl_header_past_data, -1, EINVAL),
    ROW_PRIV("a header-included datagram with its total length in network order", r_hdrincl_network_order, -1,
             EINVAL),
    ROW_PRIV("sendto with an address on a connected raw socket", r_raw_sendto_connected, -1, EISCONN),
    ROW_PRIV("a datagram of a protocol nobody serves comes back as ICMP protocol unreachable",
             r_protocol_unreachable, 32, 0),
};

ROWS_MAIN(rows)
