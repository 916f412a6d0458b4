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
// and those of tests/user/tunnel_peer.c (tests/net/tunnel_check.py).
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
//   and inet_route.c's i, mtu, cap, fwd, route, st and j.

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"

static const char* ifname;
static char buf[16384];

static void do_addr(const char* text) {
    uint32_t a;
    do_addr_on(ifname, text, 0, &a);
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

#define SO_LINGER 0x0080

// Closes a connected socket once the peer has taken everything sent on it:
// the machine resets as soon as the program ends, and data still queued
// then would never reach the peer.  The wait is bounded (30 s).
static void close_drained(int s) {
    const struct {
        int l_onoff;
        int l_linger;  // seconds
    } l = {1, 30};
    CHECK(setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0);
    CHECK(close(s) == 0);
}

// Byte k of the stream the bulk cases send and check.
static char pattern(unsigned long k) { return (char)((k * 7 + k / 251) & 0xff); }

// A stream socket listening on port, once "lfready TAG" is out.
static int listen_ready(const char* tag, unsigned port, int backlog) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(l >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(l, &me, sizeof me) == 0);
    CHECK(listen(l, backlog) == 0);
    printf("lfready %s\n", tag);
    return l;
}

static void do_echo(const char* tag, unsigned port) {
    const int l = listen_ready(tag, port, 4);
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
    if (s >= 0) close_drained(s);
    close(l);
}

// A sink for the bulk measures: receiving only, so that the count of a
// run is the receive path's.
static void do_sink(const char* tag, unsigned port) {
    const int l = listen_ready(tag, port, 1);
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
    if (s >= 0) close_drained(s);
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
        for (size_t i = 0; i < n; i++) buf[i] = pattern(sent + i);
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
    if (err == 0)
        close_drained(s);
    else
        close(s);
}

static void do_recv(const char* tag, unsigned port, unsigned ms) {
    const int l = listen_ready(tag, port, 4);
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
        for (int i = 0; i < n; i++)
            if (buf[i] != pattern(total + (unsigned long)i)) bad++;
        total += (unsigned long)n;
    }
    printf("tcprecv %s %lu %lu %d\n", tag, total, bad, err);
    if (s >= 0) close_drained(s);
    close(l);
}

// ---- Commands for tests/net/tcp_route_check.py.

#define SO_KEEPALIVE 0x0008
#define CLOCK_MONOTONIC 3

int inet_route_command(char** words, int* i, int left, const char** ifname);
int tunnel_command(char** words, int* i, int left);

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
    const int l = listen_ready(tag, port, 1);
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
    } else if (tunnel_command(words, i, left)) {
        // i is on the command's last word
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
