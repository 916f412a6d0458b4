// Rows of TCP sockets over the loopback interface (127.0.0.1, which must be
// configured on lo0): the connection calls, data both ways, closing with
// and without a reset, the TCP-level options and urgent data.  ROW rows
// are portable and compared with the native run; ROW_BOARD rows check
// values this system reports in its own form; ROW_PRIV rows switch the
// vestigial TIME-WAIT store on and off (root only, board only).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include "ipc_user.h"
#include "socket_user.h"
int close(int fd);

#define AF_INET 2
#define IPPROTO_TCP 6
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define SO_REUSEADDR 0x0004
#define SO_LINGER 0x0080
#define MSG_OOB 0x1

struct linger {
    int l_onoff;
    int l_linger;
};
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

static int same_addr(const struct sockaddr_in* a, const struct sockaddr_in* b) {
    return a->sin_family == b->sin_family && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// Closes up to three descriptors (-1: none), keeping errno.
static void close3(int a, int b, int c) {
    const int e = errno;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (c >= 0) close(c);
    errno = e;
}

// Waits up to ms for the socket to be readable (or to have an error).
static int readable(int s, int ms) {
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms);
}

static void nap(int ms) { (void)poll(NULL, 0, ms); }

// A TCP socket bound to 127.0.0.1 on a port of the system's choice,
// listening when backlog >= 0; its address in *out.
static int tcp_bound(struct sockaddr_in* out, int backlog) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in a;
    sin_set(&a, LOOPBACK, 0);
    socklen_t len = sizeof a;
    if (bind(s, &a, sizeof a) != 0 || getsockname(s, &a, &len) != 0 || (backlog >= 0 && listen(s, backlog) != 0)) {
        close3(s, -1, -1);
        return -1;
    }
    if (out != NULL) *out = a;
    return s;
}

// A connected pair over 127.0.0.1: *c the connecting side, *a the
// accepted one; the listener is closed.  0, or -1 with errno.
static int tcp_pair(int* c, int* a) {
    struct sockaddr_in la;
    *c = *a = -1;
    const int l = tcp_bound(&la, 1);
    if (l < 0) return -1;
    *c = socket(AF_INET, SOCK_STREAM, 0);
    if (*c < 0 || connect(*c, &la, sizeof la) != 0 || readable(l, 2000) != 1 || (*a = accept(l, NULL, NULL)) < 0) {
        close3(l, *c, -1);
        *c = *a = -1;
        return -1;
    }
    close3(l, -1, -1);
    return 0;
}

// Reads exactly n bytes (waiting up to 2 s for each part); the count read.
static int read_n(int s, char* buf, int n) {
    int got = 0;
    while (got < n && readable(s, 2000) == 1) {
        const int r = recvfrom(s, buf + got, (size_t)(n - got), 0, NULL, NULL);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

static int same_bytes(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

// ---- opening and connecting ----

static long r_socket(void) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int v = 0;
    socklen_t len = sizeof v;
    const long r = getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) == 0 ? v : -2;
    close3(s, -1, -1);
    return r;
}

static long r_connect_accept(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -1;
    close3(c, a, -1);
    return 0;
}

static long r_names(void) {
    struct sockaddr_in la;
    const int l = tcp_bound(&la, 1);
    if (l < 0) return -2;
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, &la, sizeof la) != 0) {
        close3(l, c, -1);
        return -3;
    }
    struct sockaddr_in from, cname, cpeer, aname, apeer;
    socklen_t flen = sizeof from, l1 = sizeof cname, l2 = sizeof cpeer, l3 = sizeof aname, l4 = sizeof apeer;
    const int a = accept(l, &from, &flen);
    long r = -4;
    if (a >= 0 && getsockname(c, &cname, &l1) == 0 && getpeername(c, &cpeer, &l2) == 0 &&
        getsockname(a, &aname, &l3) == 0 && getpeername(a, &apeer, &l4) == 0)
        r = same_addr(&cpeer, &la) * 1000 + same_addr(&aname, &la) * 100 + same_addr(&apeer, &cname) * 10 +
            (same_addr(&from, &cname) && flen == sizeof from);
    close3(l, c, a);
    return r;
}

static long r_getpeername_unconnected(void) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -2;
    struct sockaddr_in p;
    socklen_t len = sizeof p;
    const long r = getpeername(s, &p, &len);
    close3(s, -1, -1);
    return r;
}

static long r_connect_refused(void) {
    struct sockaddr_in gone;
    const int g = tcp_bound(&gone, -1);
    if (g < 0) return -2;
    close3(g, -1, -1);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -2;
    const long r = connect(s, &gone, sizeof gone);
    close3(s, -1, -1);
    return r;
}

static long r_connect_twice(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    long r = -3;
    if (getpeername(c, &peer, &len) == 0) r = connect(c, &peer, sizeof peer);
    close3(c, a, -1);
    return r;
}

static long r_accept_not_listening(void) {
    const int s = tcp_bound(NULL, -1);
    if (s < 0) return -2;
    const long r = accept(s, NULL, NULL);
    close3(s, -1, -1);
    return r;
}

// ---- data ----

static long r_data_both_ways(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    char buf[8];
    long r = -3;
    if (sendto(c, "hello", 5, 0, NULL, 0) == 5 && read_n(a, buf, 5) == 5 && same_bytes(buf, "hello", 5) &&
        sendto(a, "world!", 6, 0, NULL, 0) == 6 && read_n(c, buf, 6) == 6)
        r = 5 * 10 + same_bytes(buf, "world!", 6);
    close3(c, a, -1);
    return r;
}

// 64 KiB one way: the stream keeps order and content across segments.
static long r_data_bulk(void) {
    static char out[65536], in[65536];
    for (int i = 0; i < (int)sizeof out; i++) out[i] = (char)(i * 7 + (i >> 8));
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    int sent = 0, got = 0;
    while (got < (int)sizeof in) {
        if (sent < (int)sizeof out) {
            const int n = sendto(c, out + sent, sizeof out - (size_t)sent, MSG_DONTWAIT, NULL, 0);
            if (n > 0) sent += n;
        }
        if (readable(a, 2000) != 1) break;
        const int n = recvfrom(a, in + got, sizeof in - (size_t)got, 0, NULL, NULL);
        if (n <= 0) break;
        got += n;
    }
    const long r = got == (int)sizeof in && same_bytes(in, out, (int)sizeof in) ? got : -3;
    close3(c, a, -1);
    return r;
}

// ---- closing ----

// After shutdown for writing, the peer reads what was sent and then the
// end of the stream; the other direction still works.
static long r_shutdown_eof(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    char buf[8];
    long r = -3;
    if (sendto(c, "bye", 3, 0, NULL, 0) == 3 && shutdown(c, SHUT_WR) == 0 && read_n(a, buf, 3) == 3 &&
        readable(a, 2000) == 1) {
        const int eof = recvfrom(a, buf, sizeof buf, 0, NULL, NULL);
        r = (eof == 0) * 100 + (sendto(a, "x", 1, 0, NULL, 0) == 1 && read_n(c, buf, 1) == 1) * 10 + 1;
    }
    close3(c, a, -1);
    return r;
}

static long r_send_after_shutdown(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    long r = -3;
    if (shutdown(c, SHUT_WR) == 0) r = sendto(c, "x", 1, MSG_NOSIGNAL, NULL, 0);
    close3(c, a, -1);
    return r;
}

// A close with SO_LINGER on and a zero time resets the connection: the
// peer's next read fails with ECONNRESET.
static long r_linger_zero_resets(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    const struct linger lg = {1, 0};
    if (setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        close3(c, a, -1);
        return -3;
    }
    close3(c, -1, -1);
    long r = -4;
    if (readable(a, 2000) == 1) {
        char buf[4];
        r = recvfrom(a, buf, sizeof buf, 0, NULL, NULL);
    }
    close3(a, -1, -1);
    return r;
}

// ---- options ----

static long nodelay(int value) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -2;
    int v = -1;
    socklen_t len = sizeof v;
    long r = -3;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 &&
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0)
        r = v;
    close3(s, -1, -1);
    return r;
}
static long r_nodelay_on(void) { return nodelay(1) != 0; }
static long r_nodelay_off(void) { return nodelay(0); }

static long maxseg_fresh(int value) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -2;
    int v = -1;
    socklen_t len = sizeof v;
    long r = setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value);
    if (r == 0) r = getsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &v, &len) == 0 ? v : -3;
    close3(s, -1, -1);
    return r;
}
static long r_maxseg_500(void) { return maxseg_fresh(500); }
static long r_maxseg_negative(void) { return maxseg_fresh(-1); }
static long r_maxseg_huge(void) { return maxseg_fresh(65536); }

static long r_maxseg_connected(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    int v = -1;
    socklen_t len = sizeof v;
    long r = -3;
    if (getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &v, &len) == 0 && v > 0) {
        const int smaller = 500;
        r = setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &smaller, sizeof smaller);
    }
    close3(c, a, -1);
    return r;
}

// ---- urgent data ----

// Two bytes and one urgent byte: the urgent byte is read apart, once, and
// the stream holds the two others.  0 while the urgent byte has not come.
static long urgent(int* second) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    long r = -3;
    if (sendto(c, "ab", 2, 0, NULL, 0) == 2 && sendto(c, "!", 1, MSG_OOB, NULL, 0) == 1 && readable(a, 2000) == 1) {
        char oob = 0;
        int n = -1;
        for (int i = 0; i < 20 && n < 0; i++) {
            n = recvfrom(a, &oob, 1, MSG_OOB, NULL, NULL);
            if (n < 0) nap(50);
        }
        char buf[4];
        const int normal = n == 1 ? read_n(a, buf, 2) : -1;
        r = (n == 1 && oob == '!') * 100 + (normal == 2 && same_bytes(buf, "ab", 2)) * 10 + 1;
        if (second != NULL) {
            *second = recvfrom(a, &oob, 1, MSG_OOB, NULL, NULL) < 0 ? errno : 0;
        }
    }
    close3(c, a, -1);
    return r;
}
static long r_urgent(void) { return urgent(NULL); }
static long r_urgent_twice(void) {
    int second = -1;
    const long r = urgent(&second);
    if (r != 111) return -3;
    return rows_err(second);
}

#ifndef ROWS_NATIVE
// A segment size of 0 is refused here; the native host takes it as its
// default.
static long r_maxseg_zero(void) { return maxseg_fresh(0); }

// This system reports TCP_NODELAY as the block's flag bit.
static long r_nodelay_flag_value(void) { return nodelay(1); }

// And the segment size it will send, as set; the native host reports the
// size in use.
static long r_maxseg_reads_back_connected(void) {
    int c, a;
    if (tcp_pair(&c, &a) != 0) return -2;
    const int smaller = 500;
    int v = -1;
    socklen_t len = sizeof v;
    long r = -3;
    if (setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &smaller, sizeof smaller) == 0 &&
        getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &v, &len) == 0)
        r = v;
    close3(c, a, -1);
    return r;
}

// ---- vestiges of TIME-WAIT (privileged: the switch is a sysctl node) ----

// A node's number path from its dotted name, through the tree's queries;
// the number of levels, 0 when a name is missing.
struct knode {
    uint32_t flags;
    int32_t num;
    char name[32];
    uint8_t rest[56];
};
_Static_assert(sizeof(struct knode) == 96, "sysctl nodes are 96 bytes");
#define SYSCTL_OP_QUERY (-2)
#define SYSCTL_VERSION 0x01000000u

static int same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

static int sysctl_mib(const char* name, int* mib) {
    static struct knode kids[64];
    int depth = 0;
    while (*name != '\0' && depth < 8) {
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
        for (size_t i = 0; i < len / sizeof kids[0] && !found; i++) {
            if (same_name(kids[i].name, part)) {
                mib[depth] = kids[i].num;
                found = 1;
            }
        }
        if (!found) return 0;
        depth++;
    }
    return depth;
}

// Sets net.inet.tcp.vtw.enable; its old value in *old.
static int vtw_switch(int value, int* old) {
    int mib[8];
    const int depth = sysctl_mib("net.inet.tcp.vtw.enable", mib);
    if (depth == 0) return -1;
    size_t len = sizeof *old;
    return __sysctl(mib, (unsigned)depth, old, &len, &value, sizeof value);
}

// IPv4 TCP pcbs whose local port is port (network order), from the
// 640-byte records of net.inet.tcp.pcblist.
static int pcbs_on_port(uint16_t port) {
    static unsigned char recs[32 * 640];
    int mib[12];
    const int depth = sysctl_mib("net.inet.tcp.pcblist", mib);
    if (depth == 0) return -1;
    mib[depth] = 0;
    mib[depth + 1] = 0;
    mib[depth + 2] = 640;
    mib[depth + 3] = 32;
    size_t len = sizeof recs;
    if (__sysctl(mib, (unsigned)depth + 4, recs, &len, NULL, 0) != 0) return -1;
    int n = 0;
    for (size_t i = 0; i + 640 <= len; i += 640) {
        struct sockaddr_in src;
        memcpy(&src, recs + i + 72, sizeof src);
        n += src.sin_port == port;
    }
    return n;
}

// An actively closed loopback connection in TIME-WAIT, with the store's
// switch at on: whether a pcb still holds its local port, whether a new
// connect over the same 4-tuple is refused as in use, and whether, after
// the loopback lifetime (2 s), the 4-tuple is free again (the listener is
// gone: ECONNREFUSED).  The digits of pcbs*100 + in-use*10 + free.
static long time_wait_with_switch(int on) {
    int old = 0;
    if (vtw_switch(on, &old) != 0) return -2;
    int c, a;
    long r = -3;
    struct sockaddr_in mine, peer;
    socklen_t ml = sizeof mine, pl = sizeof peer;
    if (tcp_pair(&c, &a) == 0 && getsockname(c, &mine, &ml) == 0 && getpeername(c, &peer, &pl) == 0) {
        char buf[4];
        close3(c, -1, -1);
        (void)read_n(a, buf, 1);  // the end of the stream
        close3(a, -1, -1);
        nap(300);
        const int pcbs = pcbs_on_port(mine.sin_port);
        const int one = 1;
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        int in_use = 0;
        if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(s, &mine, sizeof mine) == 0)
            in_use = connect(s, &peer, sizeof peer) == -1 && errno == EADDRINUSE;
        close3(s, -1, -1);
        nap(2400);
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        int freed = 0;
        if (t >= 0 && setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(t, &mine, sizeof mine) == 0)
            freed = connect(t, &peer, sizeof peer) == -1 && errno == ECONNREFUSED;
        close3(t, -1, -1);
        r = pcbs * 100 + in_use * 10 + freed;
    }
    int ignored;
    (void)vtw_switch(old, &ignored);
    return r;
}
static long r_time_wait_vestige(void) { return time_wait_with_switch(1); }
static long r_time_wait_pcb(void) { return time_wait_with_switch(0); }
#endif

static const struct row rows[] = {
    ROW("a TCP socket opens, of type SOCK_STREAM", r_socket, SOCK_STREAM, 0),
    ROW("bind, listen, connect and accept over 127.0.0.1", r_connect_accept, 0, 0),
    ROW("getsockname and getpeername of both ends and accept's address agree", r_names, 1111, 0),
    ROW("getpeername of an unconnected TCP socket", r_getpeername_unconnected, -1, ENOTCONN),
    ROW("connect to a port nobody listens on", r_connect_refused, -1, ECONNREFUSED),
    ROW("connect on a connected socket", r_connect_twice, -1, EISCONN),
    ROW("accept on a socket that is not listening", r_accept_not_listening, -1, EINVAL),
    ROW("data both ways: 5 bytes one way, 6 back, in order", r_data_both_ways, 51, 0),
    ROW("64 KiB one way arrive whole and in order", r_data_bulk, 65536, 0),
    ROW("shutdown for writing: the peer reads the data, then the end; it can still send back", r_shutdown_eof, 111, 0),
    ROW("send after shutdown for writing", r_send_after_shutdown, -1, EPIPE),
    ROW("close with SO_LINGER 0 resets the connection: the peer reads ECONNRESET", r_linger_zero_resets, -1,
        ECONNRESET),
    ROW("TCP_NODELAY set to 1 reads back as on", r_nodelay_on, 1, 0),
    ROW("TCP_NODELAY set to 0 reads back as 0", r_nodelay_off, 0, 0),
    ROW("TCP_MAXSEG 500 on a fresh socket reads back as 500", r_maxseg_500, 500, 0),
    ROW("TCP_MAXSEG -1 is refused", r_maxseg_negative, -1, EINVAL),
    ROW("TCP_MAXSEG 65536 is refused", r_maxseg_huge, -1, EINVAL),
    ROW("TCP_MAXSEG of a connected socket is positive, and 500 may be set", r_maxseg_connected, 0, 0),
    ROW("an urgent byte is read apart with MSG_OOB; the stream holds the rest", r_urgent, 111, 0),
    ROW("the urgent byte read a second time", r_urgent_twice, -1, EINVAL),
    ROW_BOARD("TCP_MAXSEG 0 is refused (the native host: its default)", r_maxseg_zero, -1, EINVAL),
    ROW_BOARD("TCP_NODELAY reads back as its flag bit, 4 (the native host: 1)", r_nodelay_flag_value, 4, 0),
    ROW_BOARD("TCP_MAXSEG of a connected socket reads back as set (the native host: the size in use)",
              r_maxseg_reads_back_connected, 500, 0),
    ROW_PRIV("TIME-WAIT as a vestige: no pcb holds the port, the 4-tuple stays in use, free after 2 s",
             r_time_wait_vestige, 11, 0),
    ROW_PRIV("TIME-WAIT without vestiges: the pcb holds the port, the 4-tuple stays in use, free after 2 s",
             r_time_wait_pcb, 111, 0),
};

ROWS_MAIN(rows)
