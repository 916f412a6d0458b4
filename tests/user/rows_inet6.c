// Rows of UDP, TCP and raw IPv6 sockets over the loopback interface (::1 on
// lo0, and 127.0.0.1 for the IPv4-mapped rows).  IPV6_V6ONLY is set on every
// socket the rows make, as the two systems' defaults differ.  ROW rows are
// compared with the native run; ROW_PRIV rows (raw sockets) run on the board
// alone.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#define LOOPBACK_INDEX 1  // "lo"
#else
#include "ipc_user.h"
#include "socket_user.h"
int close(int fd);

#define AF_INET 2
#define AF_INET6 24
#define SOCK_RAW 3
#define IPPROTO_IPV6 41
#define IPPROTO_ICMPV6 58
#define SO_REUSEADDR 0x0004
#define SO_RCVBUF 0x1002
#define IPV6_UNICAST_HOPS 4
#define IPV6_MULTICAST_HOPS 10
#define IPV6_JOIN_GROUP 12
#define IPV6_CHECKSUM 26
#define IPV6_V6ONLY 27
#define IPV6_RECVPKTINFO 36
#define IPV6_PKTINFO 46
#define LOOPBACK_INDEX 1  // lo0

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
struct in6_addr {
    uint8_t s6_addr[16];
};
struct sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    struct in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};
struct ipv6_mreq {
    struct in6_addr ipv6mr_multiaddr;
    unsigned ipv6mr_interface;
};
struct in6_pktinfo {
    struct in6_addr ipi6_addr;
    unsigned ipi6_ifindex;
};
_Static_assert(sizeof(struct sockaddr_in6) == 28, "IPv6 address");
_Static_assert(sizeof(struct in6_pktinfo) == 20, "packet information");
static uint16_t htons(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }
static uint32_t htonl(uint32_t v) { return ((uint32_t)htons((uint16_t)v) << 16) | htons((uint16_t)(v >> 16)); }
#define ntohs htons
#endif

static const uint8_t ANY6[16];
static const uint8_t LO6[16] = {[15] = 1};
static const uint8_t MAPPED_LO[16] = {[10] = 0xff, [11] = 0xff, [12] = 127, [15] = 1};
static const uint8_t MAPPED_ANY[16] = {[10] = 0xff, [11] = 0xff};
// A link-scope group from the range kept for documentation.
static const uint8_t GROUP[16] = {0xff, 0x02, [10] = 0x0d, [11] = 0xb8, [15] = 1};

static int same_bytes(const void* a, const void* b, size_t n) {
    const uint8_t *x = a, *y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 0;
    return 1;
}
static int same16(const void* a, const void* b) { return same_bytes(a, b, 16); }

static void sin6_set(struct sockaddr_in6* s, const uint8_t* a, uint16_t port) {
    memset(s, 0, sizeof *s);
#ifndef ROWS_NATIVE
    s->sin6_len = sizeof *s;
#endif
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    memcpy(&s->sin6_addr, a, 16);
}

static void sin_set(struct sockaddr_in* s, uint32_t a, uint16_t port) {
    memset(s, 0, sizeof *s);
#ifndef ROWS_NATIVE
    s->sin_len = sizeof *s;
#endif
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr.s_addr = htonl(a);
}

static void close_keep(int s) {
    const int e = errno;
    if (s >= 0) close(s);
    errno = e;
}

// An IPv6 socket of type with IPV6_V6ONLY as given.
static int sock6(int type, int v6only) {
    const int s = socket(AF_INET6, type, 0);
    if (s < 0) return -1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        close_keep(s);
        return -1;
    }
    return s;
}

// An IPv6 socket bound to addr:port (0: the system's choice); its address
// in *out when given.
static int bound6(int type, int v6only, const uint8_t* addr, uint16_t port, struct sockaddr_in6* out) {
    const int s = sock6(type, v6only);
    if (s < 0) return -1;
    struct sockaddr_in6 a;
    sin6_set(&a, addr, port);
    socklen_t len = sizeof a;
    if (bind(s, &a, sizeof a) != 0 || getsockname(s, &a, &len) != 0) {
        close_keep(s);
        return -1;
    }
    if (out != NULL) *out = a;
    return s;
}

static int bound4(int type, uint32_t addr, uint16_t port) {
    const int s = socket(AF_INET, type, 0);
    if (s < 0) return -1;
    struct sockaddr_in a;
    sin_set(&a, addr, port);
    if (bind(s, &a, sizeof a) != 0) {
        close_keep(s);
        return -1;
    }
    return s;
}

static int readable(int s, int ms) {
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms);
}

// Family, length, address and port of an address as digits: 1 each where
// it is AF_INET6, 28 bytes, the address given and the port given (any
// non-zero port when port is 0).
static long addr_digits(const struct sockaddr_in6* a, socklen_t len, const uint8_t* addr, uint16_t port) {
    return (a->sin6_family == AF_INET6) * 1000 + (len == sizeof *a) * 100 + same16(&a->sin6_addr, addr) * 10 +
           (port ? a->sin6_port == port : a->sin6_port != 0);
}

// ---- UDP over ::1 ----

static long r_udp6_socket(void) {
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    close(s);
    return 0;
}

static long r_udp6_bind_lo(void) {
    struct sockaddr_in6 a;
    const int s = bound6(SOCK_DGRAM, 1, LO6, 0, &a);
    if (s < 0) return -1;
    close(s);
    return addr_digits(&a, sizeof a, LO6, 0);
}

static long r_udp6_unbound_name(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    struct sockaddr_in6 a;
    memset(&a, 0xee, sizeof a);
    socklen_t len = sizeof a;
    long r = getsockname(s, &a, &len);
    if (r == 0) r = addr_digits(&a, len, ANY6, 0) - (a.sin6_port != 0) + (a.sin6_port == 0);
    close_keep(s);
    return r;
}

static long r_udp6_unconnected_peer(void) {
    const int s = bound6(SOCK_DGRAM, 1, LO6, 0, NULL);
    if (s < 0) return -2;
    struct sockaddr_in6 a;
    socklen_t len = sizeof a;
    const long r = getpeername(s, &a, &len);
    close_keep(s);
    return r;
}

static long r_udp6_roundtrip(void) {
    struct sockaddr_in6 aa, ba;
    const int a = bound6(SOCK_DGRAM, 1, LO6, 0, &aa), b = bound6(SOCK_DGRAM, 1, LO6, 0, &ba);
    long r = -2;
    if (a >= 0 && b >= 0 && sendto(b, "hello", 5, 0, &aa, sizeof aa) == 5 && readable(a, 2000) == 1) {
        char buf[16];
        struct sockaddr_in6 from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(a, buf, sizeof buf, 0, &from, &flen);
        r = n * 10000 + addr_digits(&from, flen, LO6, ba.sin6_port) * (same_bytes(buf, "hello", 5));
    }
    close_keep(a);
    close_keep(b);
    return r;
}

static long r_udp6_connected_names(void) {
    struct sockaddr_in6 ba, peer, mine;
    const int b = bound6(SOCK_DGRAM, 1, LO6, 0, &ba), a = sock6(SOCK_DGRAM, 1);
    long r = -2;
    socklen_t plen = sizeof peer, mlen = sizeof mine;
    if (a >= 0 && b >= 0 && connect(a, &ba, sizeof ba) == 0 && getpeername(a, &peer, &plen) == 0 &&
        getsockname(a, &mine, &mlen) == 0)
        r = addr_digits(&peer, plen, LO6, ba.sin6_port) * 10000 + addr_digits(&mine, mlen, LO6, 0);
    close_keep(a);
    close_keep(b);
    return r;
}

static long r_udp6_bind_taken(void) {
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_DGRAM, 1, LO6, 0, &aa);
    if (a < 0) return -2;
    const int b = bound6(SOCK_DGRAM, 1, LO6, ntohs(aa.sin6_port), NULL);
    close_keep(a);
    close_keep(b);
    return b < 0 ? -1 : 0;
}

// Of a socket bound to :: and one bound to ::1 on the same port (both
// with SO_REUSEADDR), which gets a datagram sent to ::1: 10 for the exact
// one, 1 for the wildcard one.
static long r_udp6_exact_before_wildcard(void) {
    const int one = 1;
    const int w = sock6(SOCK_DGRAM, 1), e = sock6(SOCK_DGRAM, 1), c = sock6(SOCK_DGRAM, 1);
    long r = -2;
    struct sockaddr_in6 wa, ea;
    socklen_t len = sizeof wa;
    if (w >= 0 && e >= 0 && c >= 0 && setsockopt(w, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        setsockopt(e, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
        sin6_set(&wa, ANY6, 0);
        if (bind(w, &wa, sizeof wa) == 0 && getsockname(w, &wa, &len) == 0) {
            sin6_set(&ea, LO6, ntohs(wa.sin6_port));
            r = -3;
            if (bind(e, &ea, sizeof ea) == 0 && sendto(c, "x", 1, 0, &ea, sizeof ea) == 1) {
                (void)readable(e, 1000);
                char buf[4];
                r = (recvfrom(e, buf, sizeof buf, MSG_DONTWAIT, NULL, NULL) == 1) * 10 +
                    (recvfrom(w, buf, sizeof buf, MSG_DONTWAIT, NULL, NULL) == 1);
            }
        }
    }
    close_keep(w);
    close_keep(e);
    close_keep(c);
    return r;
}

static long sized_send6(size_t len) {
    static char big[65600];
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_DGRAM, 1, LO6, 0, &aa), b = bound6(SOCK_DGRAM, 1, LO6, 0, NULL);
    const int size = 140000;
    long r = -2;
    for (size_t i = 0; i < len; i++) big[i] = (char)(i * 7 + 3);
    if (a >= 0 && b >= 0 && setsockopt(b, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
        setsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) {
        r = sendto(b, big, len, 0, &aa, sizeof aa);
        if (r == (long)len) {
            memset(big, 0, len);
            r = -4;
            if (readable(a, 3000) == 1) r = recvfrom(a, big, sizeof big, 0, NULL, NULL);
            for (size_t i = 0; r == (long)len && i < len; i++)
                if (big[i] != (char)(i * 7 + 3)) r = -5;
        }
    }
    close_keep(a);
    close_keep(b);
    return r;
}
// Longer than lo0's MTU on the board: fragmented and reassembled there.
static long r_udp6_40000(void) { return sized_send6(40000); }
static long r_udp6_65527(void) { return sized_send6(65527); }
static long r_udp6_65528(void) { return sized_send6(65528); }

// ---- IPv4-mapped addresses and IPV6_V6ONLY ----

// An IPv4 datagram to 127.0.0.1 on the port of a UDP6 socket bound to ::
// with V6ONLY as given: 0 when it did not arrive, else the sender's
// address digits (::ffff:127.0.0.1).
static long v4_to_any6(int v6only) {
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_DGRAM, v6only, ANY6, 0, &aa), c = socket(AF_INET, SOCK_DGRAM, 0);
    long r = -2;
    struct sockaddr_in to;
    sin_set(&to, 0x7f000001u, ntohs(aa.sin6_port));
    if (a >= 0 && c >= 0 && sendto(c, "v4", 2, 0, &to, sizeof to) == 2) {
        r = 0;
        if (readable(a, 1000) == 1) {
            struct sockaddr_in6 from;
            socklen_t flen = sizeof from;
            char buf[4];
            r = recvfrom(a, buf, sizeof buf, 0, &from, &flen) == 2 ? addr_digits(&from, flen, MAPPED_LO, 0) : -3;
        }
    }
    close_keep(a);
    close_keep(c);
    return r;
}
static long r_v4_to_any6_v6only_off(void) { return v4_to_any6(0); }
static long r_v4_to_any6_v6only_on(void) { return v4_to_any6(1); }

// A UDP6 socket with V6ONLY off sends to ::ffff:127.0.0.1: the IPv4
// socket reads it from 127.0.0.1 (10), and the sender's name is mapped (1).
static long r_udp6_mapped_send(void) {
    const int d = bound4(SOCK_DGRAM, 0x7f000001u, 0), s = sock6(SOCK_DGRAM, 0);
    long r = -2;
    struct sockaddr_in da;
    socklen_t dlen = sizeof da;
    if (d >= 0 && s >= 0 && getsockname(d, &da, &dlen) == 0) {
        struct sockaddr_in6 to, mine;
        sin6_set(&to, MAPPED_LO, ntohs(da.sin_port));
        socklen_t mlen = sizeof mine;
        r = -3;
        if (connect(s, &to, sizeof to) == 0 && getsockname(s, &mine, &mlen) == 0 &&
            sendto(s, "m", 1, 0, NULL, 0) == 1 && readable(d, 1000) == 1) {
            struct sockaddr_in from;
            socklen_t flen = sizeof from;
            char buf[4];
            r = (recvfrom(d, buf, sizeof buf, 0, &from, &flen) == 1 && from.sin_addr.s_addr == htonl(0x7f000001u)) *
                    10 +
                (addr_digits(&mine, mlen, MAPPED_LO, 0) == 1111);
        }
    }
    close_keep(d);
    close_keep(s);
    return r;
}

#ifndef ROWS_NATIVE
static long r_udp6_mapped_send_v6only(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    struct sockaddr_in6 to;
    sin6_set(&to, MAPPED_LO, 9);
    const long r = sendto(s, "m", 1, 0, &to, sizeof to);
    close_keep(s);
    return r;
}
#endif

static long r_bind_mapped_v6only(void) {
    const int s = bound6(SOCK_DGRAM, 1, MAPPED_LO, 0, NULL);
    close_keep(s);
    return s < 0 ? -1 : 0;
}

// IPv4 then IPv6 wildcard binds on one port (v6first: the other way
// round): the second bind's result.
static long wildcard_pair(int v6only, int v6first) {
    struct sockaddr_in6 aa;
    int first, second;
    if (v6first) {
        first = bound6(SOCK_DGRAM, v6only, ANY6, 0, &aa);
        second = first < 0 ? -1 : bound4(SOCK_DGRAM, 0, ntohs(aa.sin6_port));
    } else {
        first = bound4(SOCK_DGRAM, 0, 0);
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        const int named = first >= 0 && getsockname(first, &a, &len) == 0;
        second = named ? bound6(SOCK_DGRAM, v6only, ANY6, ntohs(a.sin_port), NULL) : -1;
    }
    const long r = first < 0 ? -2 : second < 0 ? -1 : 0;
    close_keep(first);
    close_keep(second);
    return r;
}
#ifndef ROWS_NATIVE
static long r_v6_then_v4_v6only_off(void) { return wildcard_pair(0, 1); }
#endif
static long r_v6_then_v4_v6only_on(void) { return wildcard_pair(1, 1); }
#ifndef ROWS_NATIVE
static long r_v4_then_v6_v6only_off(void) { return wildcard_pair(0, 0); }
#endif
static long r_v4_then_v6_v6only_on(void) { return wildcard_pair(1, 0); }

// A socket bound to :: (V6ONLY as given), then a dual socket binding
// ::ffff:0.0.0.0 on its port: the second bind's result.
static long mapped_any_after_any(int v6only) {
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_DGRAM, v6only, ANY6, 0, &aa);
    if (a < 0) return -2;
    const int b = bound6(SOCK_DGRAM, 0, MAPPED_ANY, ntohs(aa.sin6_port), NULL);
    close_keep(a);
    close_keep(b);
    return b < 0 ? -1 : 0;
}
static long r_mapped_any_after_any_v6only_off(void) { return mapped_any_after_any(0); }
static long r_mapped_any_after_any_v6only_on(void) { return mapped_any_after_any(1); }

static long r_v6only_after_bind(void) {
    const int s = bound6(SOCK_DGRAM, 1, LO6, 0, NULL);
    if (s < 0) return -2;
    const int off = 0;
    const long r = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    close_keep(s);
    return r;
}

// A bind to ::ffff:0.0.0.0 with V6ONLY off takes IPv4 datagrams for any
// address (digits of the sender); an IPv6 datagram to the port goes past
// it (sent, not read: 0).
static long r_bind_mapped_any(void) {
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_DGRAM, 0, MAPPED_ANY, 0, &aa), c = socket(AF_INET, SOCK_DGRAM, 0);
    const int c6 = sock6(SOCK_DGRAM, 1);
    long r = -2;
    struct sockaddr_in to;
    sin_set(&to, 0x7f000001u, ntohs(aa.sin6_port));
    struct sockaddr_in6 to6;
    sin6_set(&to6, LO6, ntohs(aa.sin6_port));
    if (a >= 0 && c >= 0 && c6 >= 0 && sendto(c, "v4", 2, 0, &to, sizeof to) == 2 && readable(a, 1000) == 1) {
        struct sockaddr_in6 from;
        socklen_t flen = sizeof from;
        char buf[4];
        r = recvfrom(a, buf, sizeof buf, 0, &from, &flen) == 2 ? addr_digits(&from, flen, MAPPED_LO, 0) * 10 : -3;
        if (sendto(c6, "v6", 2, 0, &to6, sizeof to6) == 2) {
            (void)readable(a, 300);
            r += recvfrom(a, buf, sizeof buf, MSG_DONTWAIT, NULL, NULL) == 2;
        }
    }
    close_keep(a);
    close_keep(c);
    close_keep(c6);
    return r;
}

// ---- TCP over ::1 and mapped ----

// A connection from a socket of family cfam to lfam's listener at addr
// (the listener bound to :: with V6ONLY as given when IPv6): the accepted
// peer's address digits against want (0 when none was accepted), with
// "hello" carried across.
static long tcp_pair(int lfam, int v6only, int cfam, const uint8_t* want) {
    int l, c = -1, d = -1;
    uint16_t port = 0;
    if (lfam == AF_INET6) {
        struct sockaddr_in6 la;
        l = bound6(SOCK_STREAM, v6only, ANY6, 0, &la);
        port = la.sin6_port;
    } else {
        l = bound4(SOCK_STREAM, 0x7f000001u, 0);
        struct sockaddr_in la;
        socklen_t len = sizeof la;
        if (l >= 0 && getsockname(l, &la, &len) == 0) port = la.sin_port;
    }
    long r = -2;
    if (l < 0 || listen(l, 4) != 0) goto out;
    if (cfam == AF_INET6) {
        c = sock6(SOCK_STREAM, 0);
        struct sockaddr_in6 to;
        sin6_set(&to, lfam == AF_INET6 ? LO6 : MAPPED_LO, ntohs(port));
        r = c < 0 ? -2 : connect(c, &to, sizeof to);
    } else {
        c = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to;
        sin_set(&to, 0x7f000001u, ntohs(port));
        r = c < 0 ? -2 : connect(c, &to, sizeof to);
    }
    if (r != 0) goto out;
    r = -3;
    if (readable(l, 2000) == 1) {
        struct sockaddr_in6 from;
        socklen_t flen = sizeof from;
        d = accept(l, &from, &flen);
        char buf[8];
        if (d >= 0 && sendto(c, "hello", 5, 0, NULL, 0) == 5 && readable(d, 2000) == 1 &&
            recvfrom(d, buf, sizeof buf, 0, NULL, NULL) == 5 && same_bytes(buf, "hello", 5))
            r = lfam == AF_INET6 ? addr_digits(&from, flen, want, 0) : 1;
    }
out:
    close_keep(l);
    close_keep(c);
    close_keep(d);
    return r;
}
static long r_tcp6_lo(void) { return tcp_pair(AF_INET6, 1, AF_INET6, LO6); }
static long r_tcp6_v4_client_v6only_off(void) { return tcp_pair(AF_INET6, 0, AF_INET, MAPPED_LO); }
static long r_tcp6_v4_client_v6only_on(void) { return tcp_pair(AF_INET6, 1, AF_INET, MAPPED_LO); }
static long r_tcp6_to_mapped_v4_listener(void) { return tcp_pair(AF_INET, 0, AF_INET6, NULL); }

static long r_tcp6_names(void) {
    struct sockaddr_in6 la, mine, peer;
    const int l = bound6(SOCK_STREAM, 1, LO6, 0, &la), c = sock6(SOCK_STREAM, 1);
    long r = -2;
    socklen_t mlen = sizeof mine, plen = sizeof peer;
    if (l >= 0 && c >= 0 && listen(l, 1) == 0 && connect(c, &la, sizeof la) == 0 &&
        getsockname(c, &mine, &mlen) == 0 && getpeername(c, &peer, &plen) == 0)
        r = addr_digits(&mine, mlen, LO6, 0) * 10000 + addr_digits(&peer, plen, LO6, la.sin6_port);
    close_keep(l);
    close_keep(c);
    return r;
}

static long r_tcp6_bind_taken(void) {
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_STREAM, 1, LO6, 0, &aa);
    if (a < 0 || listen(a, 1) != 0) return -2;
    const int b = bound6(SOCK_STREAM, 1, LO6, ntohs(aa.sin6_port), NULL);
    close_keep(a);
    close_keep(b);
    return b < 0 ? -1 : 0;
}

// ---- options ----

static long int_opt(int type, int name, int value) {
    const int s = sock6(type, 1);
    if (s < 0) return -2;
    const long r = setsockopt(s, IPPROTO_IPV6, name, &value, sizeof value);
    close_keep(s);
    return r;
}
static long r_hops_minus1(void) { return int_opt(SOCK_DGRAM, IPV6_UNICAST_HOPS, -1); }
static long r_hops_minus2(void) { return int_opt(SOCK_DGRAM, IPV6_UNICAST_HOPS, -2); }
static long r_hops_256(void) { return int_opt(SOCK_DGRAM, IPV6_UNICAST_HOPS, 256); }
static long r_mhops_256(void) { return int_opt(SOCK_DGRAM, IPV6_MULTICAST_HOPS, 256); }

static long r_hops_255_read(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    int v = 255;
    socklen_t len = sizeof v;
    long r = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
    v = 0;
    if (r == 0) r = getsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, &len) == 0 ? v : -1;
    close_keep(s);
    return r;
}

static long r_v6only_read(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    int v = 0;
    socklen_t len = sizeof v;
    const long r = getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len) == 0 ? v * 10 + (len == sizeof v) : -1;
    close_keep(s);
    return r;
}

static long join_twice(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    struct ipv6_mreq m;
    memset(&m, 0, sizeof m);
    memcpy(&m.ipv6mr_multiaddr, GROUP, 16);
    m.ipv6mr_interface = LOOPBACK_INDEX;
    long r = setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    if (r == 0) r = setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    close_keep(s);
    return r;
}
static long r_join_twice(void) { return join_twice(); }

static long r_join_unicast(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    struct ipv6_mreq m;
    memset(&m, 0, sizeof m);
    memcpy(&m.ipv6mr_multiaddr, LO6, 16);
    m.ipv6mr_interface = LOOPBACK_INDEX;
    const long r = setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    close_keep(s);
    return r;
}

// A datagram to ::1 read with IPV6_RECVPKTINFO: 10 for a packet-information
// message naming ::1, 1 for its interface being the loopback's.
static long r_recv_pktinfo(void) {
    struct sockaddr_in6 aa;
    const int a = bound6(SOCK_DGRAM, 1, LO6, 0, &aa), b = sock6(SOCK_DGRAM, 1);
    const int on = 1;
    long r = -2;
    if (a >= 0 && b >= 0 && setsockopt(a, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 &&
        sendto(b, "pi", 2, 0, &aa, sizeof aa) == 2 && readable(a, 2000) == 1) {
        char data[4];
        static uint8_t ctl[256];
        struct iovec iov = {data, sizeof data};
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        r = recvmsg(a, &m, 0);
        if (r == 2) {
            r = 0;
#ifdef ROWS_NATIVE
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != NULL; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO) continue;
                struct in6_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof pi);
#else
            for (uint32_t at = 0; at + CMSG_HDR <= m.msg_controllen;) {
                struct cmsghdr* c = (struct cmsghdr*)(ctl + at);
                if (c->cmsg_len < CMSG_HDR) break;
                at += (c->cmsg_len + 7u) & ~7u;
                if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO) continue;
                struct in6_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof pi);
#endif
                r = same16(&pi.ipi6_addr, LO6) * 10 + (pi.ipi6_ifindex == LOOPBACK_INDEX);
            }
        }
    }
    close_keep(a);
    close_keep(b);
    return r;
}

// A sticky IPV6_PKTINFO of :: and index 0 removes the option.
static long r_sticky_pktinfo_clear(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    struct in6_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    const long r = setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    close_keep(s);
    return r;
}

// A sticky IPV6_PKTINFO naming an address no interface has: checked only
// when a datagram goes out.
static long r_sticky_pktinfo_foreign(void) {
    const int s = sock6(SOCK_DGRAM, 1);
    if (s < 0) return -2;
    struct in6_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    static const uint8_t doc[16] = {0x20, 0x01, 0x0d, 0xb8, [15] = 0x99};
    memcpy(&pi.ipi6_addr, doc, 16);
    const long r = setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    close_keep(s);
    return r;
}

#ifndef ROWS_NATIVE
// ---- raw IPv6 sockets (privileged) ----

static long raw_checksum(int proto, int offset) {
    const int s = socket(AF_INET6, SOCK_RAW, proto);
    if (s < 0) return -2;
    const long r = setsockopt(s, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset);
    close_keep(s);
    return r;
}
static long r_raw_checksum_icmp6(void) { return raw_checksum(IPPROTO_ICMPV6, 2); }
static long r_raw_checksum_icmp6_other(void) { return raw_checksum(IPPROTO_ICMPV6, 4); }
static long r_raw_checksum_odd(void) { return raw_checksum(200, 3); }
static long r_raw_checksum_even(void) { return raw_checksum(200, 4); }
static long r_raw_checksum_off(void) { return raw_checksum(200, -1); }

static long r_raw_checksum_icmp6_read(void) {
    const int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (s < 0) return -2;
    int v = 0;
    socklen_t len = sizeof v;
    const long r = getsockopt(s, IPPROTO_IPV6, IPV6_CHECKSUM, &v, &len) == 0 ? v : -1;
    close_keep(s);
    return r;
}

// A raw socket of protocol 200 with its checksum at offset 2 sends 8 bytes
// to ::1; a second one reads them with the checksum filled in: the
// length, and 1 when the 16-bit sum over pseudo-header and data is zero.
static long r_raw_checksum_filled(void) {
    const int a = socket(AF_INET6, SOCK_RAW, 200), b = socket(AF_INET6, SOCK_RAW, 200);
    const int off = 2;
    long r = -2;
    struct sockaddr_in6 lo;
    sin6_set(&lo, LO6, 0);
    uint8_t out[8] = {1, 2, 0, 0, 5, 6, 7, 8};
    if (a >= 0 && b >= 0 && setsockopt(b, IPPROTO_IPV6, IPV6_CHECKSUM, &off, sizeof off) == 0 &&
        sendto(b, out, sizeof out, 0, &lo, sizeof lo) == 8 && readable(a, 2000) == 1) {
        uint8_t in[64];
        const int n = recvfrom(a, in, sizeof in, 0, NULL, NULL);
        uint32_t sum = 0;
        for (int i = 0; i < 16; i += 2) sum += 2u * (uint32_t)(LO6[i] << 8 | LO6[i + 1]);
        sum += (uint32_t)n + 200;
        for (int i = 0; i + 1 < n; i += 2) sum += (uint32_t)(in[i] << 8 | in[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        r = n * 10 + (sum == 0xffff);
    }
    close_keep(a);
    close_keep(b);
    return r;
}
#endif

static const struct row rows[] = {
    ROW("a UDP6 socket opens", r_udp6_socket, 0, 0),
    ROW("bind to ::1 port 0: getsockname gives AF_INET6, 28 bytes, ::1 and a port", r_udp6_bind_lo, 1111, 0),
    ROW("getsockname of an unbound UDP6 socket: AF_INET6, 28 bytes, :: port 0", r_udp6_unbound_name, 1111, 0),
    ROW("getpeername of an unconnected UDP6 socket", r_udp6_unconnected_peer, -1, ENOTCONN),
    ROW("a datagram over ::1: its data and the sender's address", r_udp6_roundtrip, 51111, 0),
    ROW("a connected UDP6 socket: getpeername gives the peer, getsockname ::1", r_udp6_connected_names, 11111111, 0),
    ROW("a second bind to ::1 and a bound port without reuse options", r_udp6_bind_taken, -1, EADDRINUSE),
    ROW("a datagram to ::1 goes to the socket bound to ::1, not to the one bound to ::",
        r_udp6_exact_before_wildcard, 10, 0),
    ROW("a datagram of 40000 bytes over ::1 arrives whole", r_udp6_40000, 40000, 0),
    ROW("a datagram of 65527 bytes over ::1 arrives whole", r_udp6_65527, 65527, 0),
    ROW("a datagram of 65528 bytes is too long", r_udp6_65528, -1, EMSGSIZE),
    ROW("IPV6_V6ONLY set to 1 reads back as 1", r_v6only_read, 11, 0),
    ROW("V6ONLY off: an IPv4 datagram reaches a socket bound to ::, from ::ffff:127.0.0.1",
        r_v4_to_any6_v6only_off, 1111, 0),
    ROW("V6ONLY on: an IPv4 datagram does not reach a socket bound to ::", r_v4_to_any6_v6only_on, 0, 0),
    ROW("V6ONLY off: a send to ::ffff:127.0.0.1 reaches an IPv4 socket, the local name mapped", r_udp6_mapped_send,
        11, 0),
    ROW_BOARD("V6ONLY on: a send to ::ffff:127.0.0.1 (the native host finds no route instead)",
              r_udp6_mapped_send_v6only, -1, EINVAL),
    ROW("V6ONLY on: bind to ::ffff:127.0.0.1", r_bind_mapped_v6only, -1, EINVAL),
    ROW_BOARD("V6ONLY off: :: bound, then 0.0.0.0 on its port (only mapped binds meet IPv4 ones; native: "
              "EADDRINUSE)", r_v6_then_v4_v6only_off, 0, 0),
    ROW("V6ONLY on: :: bound, then 0.0.0.0 on its port", r_v6_then_v4_v6only_on, 0, 0),
    ROW_BOARD("V6ONLY off: 0.0.0.0 bound, then :: on its port (native: EADDRINUSE)", r_v4_then_v6_v6only_off, 0,
              0),
    ROW("V6ONLY off: :: bound, then ::ffff:0.0.0.0 on its port", r_mapped_any_after_any_v6only_off, -1, EADDRINUSE),
    ROW("V6ONLY on: :: bound, then ::ffff:0.0.0.0 on its port", r_mapped_any_after_any_v6only_on, 0, 0),
    ROW("V6ONLY on: 0.0.0.0 bound, then :: on its port", r_v4_then_v6_v6only_on, 0, 0),
    ROW("IPV6_V6ONLY after bind", r_v6only_after_bind, -1, EINVAL),
    ROW("bound to ::ffff:0.0.0.0: IPv4 datagrams arrive mapped, IPv6 ones do not", r_bind_mapped_any, 11110, 0),
    ROW("TCP6 over ::1: accepted from ::1, data across", r_tcp6_lo, 1111, 0),
    ROW("TCP6 over ::1: getsockname and getpeername of the connecting socket", r_tcp6_names, 11111111, 0),
    ROW("V6ONLY off: an IPv4 connection to a TCP6 listener on ::, accepted from ::ffff:127.0.0.1",
        r_tcp6_v4_client_v6only_off, 1111, 0),
    ROW("V6ONLY on: an IPv4 connection to a TCP6 listener on ::", r_tcp6_v4_client_v6only_on, -1, ECONNREFUSED),
    ROW("a TCP6 socket connects to an IPv4 listener through ::ffff:127.0.0.1", r_tcp6_to_mapped_v4_listener, 1, 0),
    ROW("a second TCP6 bind to a listener's ::1 and port", r_tcp6_bind_taken, -1, EADDRINUSE),
    ROW("IPV6_UNICAST_HOPS -1 (the default)", r_hops_minus1, 0, 0),
    ROW("IPV6_UNICAST_HOPS -2", r_hops_minus2, -1, EINVAL),
    ROW("IPV6_UNICAST_HOPS 256", r_hops_256, -1, EINVAL),
    ROW("IPV6_UNICAST_HOPS 255 reads back", r_hops_255_read, 255, 0),
    ROW("IPV6_MULTICAST_HOPS 256", r_mhops_256, -1, EINVAL),
    ROW("joining a group twice on the loopback", r_join_twice, -1, EADDRINUSE),
    ROW("joining a unicast address", r_join_unicast, -1, EINVAL),
    ROW("IPV6_RECVPKTINFO: ::1 and the loopback's index with the datagram", r_recv_pktinfo, 11, 0),
    ROW("sticky IPV6_PKTINFO of :: and index 0", r_sticky_pktinfo_clear, 0, 0),
    ROW("sticky IPV6_PKTINFO of an address no interface has", r_sticky_pktinfo_foreign, 0, 0),
    ROW_PRIV("IPV6_CHECKSUM 2 on an ICMPv6 raw socket", r_raw_checksum_icmp6, 0, 0),
    ROW_PRIV("IPV6_CHECKSUM 4 on an ICMPv6 raw socket", r_raw_checksum_icmp6_other, -1, EINVAL),
    ROW_PRIV("IPV6_CHECKSUM of an ICMPv6 raw socket reads 2", r_raw_checksum_icmp6_read, 2, 0),
    ROW_PRIV("IPV6_CHECKSUM 3 (odd) on a raw socket", r_raw_checksum_odd, -1, EINVAL),
    ROW_PRIV("IPV6_CHECKSUM 4 on a raw socket", r_raw_checksum_even, 0, 0),
    ROW_PRIV("IPV6_CHECKSUM -1 on a raw socket (odd, like 3)", r_raw_checksum_off, -1, EINVAL),
    ROW_PRIV("a raw socket's checksum at offset 2 is filled in over ::1", r_raw_checksum_filled, 81, 0),
};

ROWS_MAIN(rows)
