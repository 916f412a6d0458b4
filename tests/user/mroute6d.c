// An IPv6 multicast-routing daemon for inet_peer (tests/net/mroute6_check.py):
// a child process owning the kernel's routing tables through an ICMPv6 raw
// socket, answering each missing-cache message with an entry that forwards
// the flow from its arrival mif to every other interface mif.
//
//   mrd TAG PORT N IF...  starts the daemon with mifs 0..N-1 on the named
//                         interfaces ("register": the register mif, with
//                         PIM processing on and a PIM socket read too);
//                         "mrdinit TAG RC ERRNO", "mrdmif TAG MIF NAME RC
//                         ERRNO" each, "mrdopt TAG WHAT RC ERRNO" for the
//                         options other sockets are refused, then "mrdopt
//                         TAG pim VALUE 0 0"; then it takes requests, one
//                         UDP datagram each on IPv4 PORT, answered with
//                         the lines it prints:
//                           stats TAG2   "mrdsg TAG2 SRC GRP PKTS BYTES
//                                        WRONGIF RC ERRNO" for every entry
//                                        it added, "mrdcnt TAG2 MIF IN OUT
//                                        IBYTES OBYTES RC ERRNO" for every
//                                        mif and one past them
//                           delay MS     answers later messages after MS
//                           ignore N     leaves the next N messages
//                                        unanswered
//                           register 0|1 later entries forward to the
//                                        register mif too
//                           rcvbuf N     the routing socket's receive buffer
//                           delmif N     MRT6_DEL_MIF: "mrddel TAG mif N RC
//                                        ERRNO"
//                           addmif N IF  MRT6_ADD_MIF again: "mrdmif ..."
//                           delmfc GRP   MRT6_DEL_MFC of the entry it added
//                                        for GRP: "mrddel TAG mfc GRP RC
//                                        ERRNO"
//                           pause MS     reads nothing for MS, then answers
//                           done         MRT6_DONE: "mrddone TAG RC ERRNO",
//                                        and the daemon exits
//                           quit         the daemon exits without it
//                                        (closing the socket ends routing)
//                         It prints "mrdup TAG TYPE MIF SRC DST HLIM PLEN"
//                         per message (HLIM and PLEN the held packet's, 0
//                         for type 3), "mrdwhole TAG LENGTH SRC DST HLIM"
//                         for the packet a type 3 carries, "mrdmfc TAG SRC
//                         GRP PARENT OUTSET RC ERRNO" per entry added,
//                         "mrdpim TAG LENGTH SRC VERTYPE FLAGS" per PIM
//                         message read.
//   mrdwait TAG           waits for the daemon: "mrdexit TAG STATUS"
//   s6h ADDR PORT HOPS TEXT  sends TEXT to the group ADDR out of the
//                         interface with hop limit HOPS: "in6send ADDR PORT
//                         RESULT ERRNO"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "inet6_peer.h"

#define AF_LOCAL 1
#define SOCK_RAW 3
#define IPPROTO_IPV6 41
#define IPPROTO_ICMPV6 58
#define IPPROTO_PIM 103
#define IPV6_MULTICAST_IF 9
#define IPV6_MULTICAST_HOPS 10
#define ICMP6_FILTER 18
#define MRT6_DONE 101
#define MRT6_ADD_MIF 102
#define MRT6_DEL_MIF 103
#define MRT6_ADD_MFC 104
#define MRT6_DEL_MFC 105
#define MRT6_PIM 107
#define MRT6_INIT 108
#define MIFF_REGISTER 0x1
#define SIOCGETSGCNT_IN6 0xc050756aUL
#define SIOCGETMIFCNT_IN6 0xc028756bUL

struct mif6ctl {
    uint16_t mifi;
    uint8_t flags;
    uint8_t pad;
    uint16_t pifi;
};
_Static_assert(sizeof(struct mif6ctl) == 6, "mif record is 6 bytes");

struct mf6cctl {
    struct sockaddr_in6 origin, group;
    uint16_t parent;
    uint8_t pad[2];
    uint32_t ifset[8];
};
_Static_assert(sizeof(struct mf6cctl) == 92, "cache record is 92 bytes");

struct sioc_sg_req6 {
    struct sockaddr_in6 src, grp;
    uint64_t pktcnt, bytecnt, wrong_if;
};
_Static_assert(sizeof(struct sioc_sg_req6) == 80, "source-group counters are 80 bytes");

struct sioc_mif_req6 {
    uint16_t mifi;
    uint8_t pad[6];
    uint64_t icount, ocount, ibytes, obytes;
};
_Static_assert(sizeof(struct sioc_mif_req6) == 40, "mif counters are 40 bytes");

struct mrt6msg {
    uint8_t mbz, msgtype;
    uint16_t mif;
    uint8_t plen[2], nxt, hlim;
    uint8_t src[16], dst[16];
};
_Static_assert(sizeof(struct mrt6msg) == 40, "routing message is 40 bytes");

#define MAX_MIFS 8
#define MAX_ENTRIES 32

static const char* tag;
static int nmifs;
static int registered[MAX_MIFS];
static struct {
    uint8_t src[16], grp[16];
} added[MAX_ENTRIES];
static int nadded;
static int delay_ms, ignoring, to_register;
static char reply[4096];
static size_t reply_len;
static int daemon_pid;
static const char* daemon_tag;

static int same16(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 16; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static struct sockaddr_in6 sin6_with(const uint8_t* a) {
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof s);
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    memcpy(s.sin6_addr, a, 16);
    return s;
}

// Printed, and kept for the request's answer.
static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printf("%s\n", line);
    const size_t n = strlen(line);
    if (reply_len + n + 1 < sizeof reply) {
        memcpy(reply + reply_len, line, n);
        reply[reply_len + n] = '\n';
        reply_len += n + 1;
    }
}

static void answer(int s, const struct mrt6msg* m) {
    char src[48], dst[48];
    text6(m->src, src, sizeof src);
    text6(m->dst, dst, sizeof dst);
    if (ignoring > 0) {
        ignoring--;
        return;
    }
    if (delay_ms > 0) msleep(delay_ms);
    struct mf6cctl c;
    memset(&c, 0, sizeof c);
    c.origin = sin6_with(m->src);
    c.group = sin6_with(m->dst);
    c.parent = m->mif;
    for (int i = 0; i < nmifs; i++)
        if (i != m->mif && (!registered[i] || to_register)) c.ifset[i / 32] |= 1u << (i % 32);
    const int rc = setsockopt(s, IPPROTO_IPV6, MRT6_ADD_MFC, &c, sizeof c);
    say("mrdmfc %s %s %s %u %x %d %d", tag, src, dst, m->mif, (unsigned)c.ifset[0], rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
    if (rc == 0 && nadded < MAX_ENTRIES) {
        memcpy(added[nadded].src, m->src, 16);
        memcpy(added[nadded].grp, m->dst, 16);
        nadded++;
    }
}

// Routing options from sockets that are not the routing socket.
static void refused_options(void) {
    static const struct {
        const char* what;
        int protocol, option, value;
    } rows[] = {
        {"init-pim-socket", IPPROTO_PIM, MRT6_INIT, 1},
        {"init-value-2", IPPROTO_ICMPV6, MRT6_INIT, 2},
        {"init-again", IPPROTO_ICMPV6, MRT6_INIT, 1},
        {"pim-other", IPPROTO_ICMPV6, MRT6_PIM, 1},
    };
    for (unsigned k = 0; k < sizeof rows / sizeof rows[0]; k++) {
        const int o = socket(AF_INET6, SOCK_RAW, rows[k].protocol);
        CHECK(o >= 0);
        const int rc = setsockopt(o, IPPROTO_IPV6, rows[k].option, &rows[k].value, sizeof rows[k].value);
        say("mrdopt %s %s %d %d", tag, rows[k].what, rc, rc < 0 ? errno : 0);
        close(o);
    }
}

static void routing_message(int s, const uint8_t* p, int n, const struct sockaddr_in6* from) {
    // Anything else on the socket is ICMPv6, whose type is never 0.
    if (n < (int)sizeof(struct mrt6msg) || p[0] != 0) return;
    struct mrt6msg m;
    memcpy(&m, p, sizeof m);
    char src[48], dst[48];
    text6(m.src, src, sizeof src);
    text6(m.dst, dst, sizeof dst);
    // The message comes from the packet's source.
    CHECK(from->sin6_len == sizeof *from && from->sin6_family == AF_INET6);
    if (m.msgtype != 3) CHECK(same16(from->sin6_addr, m.src));
    if (m.msgtype == 3 && n >= (int)sizeof m + 40) CHECK(same16(from->sin6_addr, p + sizeof m + 8));
    reply_len = 0;
    say("mrdup %s %u %u %s %s %u %u", tag, m.msgtype, m.mif, src, dst, m.hlim, (unsigned)(m.plen[0] << 8 | m.plen[1]));
    if (m.msgtype == 1) answer(s, &m);
    if (m.msgtype == 3 && n >= (int)sizeof m + 40) {
        const uint8_t* h = p + sizeof m;
        text6(h + 8, src, sizeof src);
        text6(h + 24, dst, sizeof dst);
        say("mrdwhole %s %d %s %s %u", tag, n - (int)sizeof m, src, dst, h[7]);
    }
}

static void pim_message(const uint8_t* p, int n, const struct sockaddr_in6* from) {
    char src[48];
    text6(from->sin6_addr, src, sizeof src);
    const unsigned flags = n >= 8 ? (unsigned)p[4] << 24 | (unsigned)p[5] << 16 | (unsigned)p[6] << 8 | p[7] : 0;
    reply_len = 0;
    say("mrdpim %s %d %s %02x %08x", tag, n, src, n > 0 ? p[0] : 0, flags);
}

static void stats(int s, const char* tag2) {
    for (int i = 0; i < nadded; i++) {
        struct sioc_sg_req6 r;
        memset(&r, 0, sizeof r);
        r.src = sin6_with(added[i].src);
        r.grp = sin6_with(added[i].grp);
        const int rc = ioctl(s, SIOCGETSGCNT_IN6, &r);
        char src[48], grp[48];
        text6(added[i].src, src, sizeof src);
        text6(added[i].grp, grp, sizeof grp);
        say("mrdsg %s %s %s %u %u %u %d %d", tag2, src, grp, (unsigned)r.pktcnt, (unsigned)r.bytecnt,
            (unsigned)r.wrong_if, rc, rc < 0 ? errno : 0);
    }
    for (int i = 0; i <= nmifs; i++) {
        struct sioc_mif_req6 r;
        memset(&r, 0, sizeof r);
        r.mifi = (uint16_t)i;
        const int rc = ioctl(s, SIOCGETMIFCNT_IN6, &r);
        say("mrdcnt %s %d %u %u %u %u %d %d", tag2, i, (unsigned)r.icount, (unsigned)r.ocount, (unsigned)r.ibytes,
            (unsigned)r.obytes, rc, rc < 0 ? errno : 0);
    }
}

static void add_mif(int s, int mif, const char* name, const char* ifname) {
    struct mif6ctl mc;
    memset(&mc, 0, sizeof mc);
    mc.mifi = (uint16_t)mif;
    mc.pifi = (uint16_t)if_index_of(ifname);
    mc.flags = registered[mif] ? MIFF_REGISTER : 0;
    const int rc = setsockopt(s, IPPROTO_IPV6, MRT6_ADD_MIF, &mc, sizeof mc);
    say("mrdmif %s %d %s %d %d", tag, mif, name, rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
}

static void del_mfc(int s, const char* grp) {
    int rc = -1, err = ESRCH;
    for (int i = 0; i < nadded; i++) {
        char g[48];
        text6(added[i].grp, g, sizeof g);
        if (!same(g, grp)) continue;
        struct mf6cctl c;
        memset(&c, 0, sizeof c);
        c.origin = sin6_with(added[i].src);
        c.group = sin6_with(added[i].grp);
        rc = setsockopt(s, IPPROTO_IPV6, MRT6_DEL_MFC, &c, sizeof c);
        err = rc < 0 ? errno : 0;
        break;
    }
    say("mrddel %s mfc %s %d %d", tag, grp, rc, err);
}

// The daemon's life; its failures are its exit status.
static int run_daemon(unsigned port, int n, char** names, int ready) {
    const int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    CHECK(s >= 0);
    struct {
        uint32_t words[8];
    } filter;
    memset(&filter, 0, sizeof filter);  // the routing messages only
    CHECK(setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0);
    const int on = 1;
    int rc = setsockopt(s, IPPROTO_IPV6, MRT6_INIT, &on, sizeof on);
    say("mrdinit %s %d %d", tag, rc, rc < 0 ? errno : 0);
    CHECK(rc == 0);
    int pim = -1;
    nmifs = n < MAX_MIFS ? n : MAX_MIFS;
    for (int i = 0; i < nmifs; i++) {
        registered[i] = same(names[i], "register");
        // A register mif still names a real interface (any will do).
        add_mif(s, i, names[i], registered[i] ? names[0] : names[i]);
        if (registered[i] && pim < 0) {
            CHECK(setsockopt(s, IPPROTO_IPV6, MRT6_PIM, &on, sizeof on) == 0);
            pim = socket(AF_INET6, SOCK_RAW, IPPROTO_PIM);
            CHECK(pim >= 0);
        }
    }
    refused_options();
    if (pim >= 0) {
        int v = -1;
        socklen_t vlen = sizeof v;
        rc = getsockopt(s, IPPROTO_IPV6, MRT6_PIM, &v, &vlen);
        say("mrdopt %s pim %d %d %d", tag, v, rc, rc < 0 ? errno : 0);
    }
    const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(ctl >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(ctl, &me, sizeof me) == 0);
    CHECK(write(ready, "r", 1) == 1);
    static uint8_t buf[2048];
    for (int done = 0; !done;) {
        struct pollfd fds[3] = {{s, POLLIN, 0}, {ctl, POLLIN, 0}, {pim, POLLIN, 0}};
        const int k = poll(fds, pim >= 0 ? 3 : 2, -1);
        CHECK(k > 0);
        if (k <= 0) break;
        if (fds[0].revents & POLLIN) {
            struct sockaddr_in6 from;
            socklen_t flen = sizeof from;
            const int got = recvfrom(s, buf, sizeof buf, 0, &from, &flen);
            CHECK(got >= 0);
            routing_message(s, buf, got, &from);
        }
        if (pim >= 0 && (fds[2].revents & POLLIN)) {
            struct sockaddr_in6 from;
            socklen_t flen = sizeof from;
            const int got = recvfrom(pim, buf, sizeof buf, 0, &from, &flen);
            CHECK(got >= 0);
            if (got >= 0) pim_message(buf, got, &from);
        }
        if (fds[1].revents & POLLIN) {
            struct sockaddr_in from;
            socklen_t flen = sizeof from;
            const int got = recvfrom(ctl, buf, sizeof buf - 1, 0, &from, &flen);
            CHECK(got >= 0);
            if (got < 0) continue;
            buf[got] = '\0';
            char* arg = (char*)buf;
            while (*arg && *arg != ' ') arg++;
            if (*arg) *arg++ = '\0';
            reply_len = 0;
            if (same((char*)buf, "stats")) {
                stats(s, arg);
            } else if (same((char*)buf, "delay")) {
                delay_ms = (int)num(arg);
                say("mrdset %s delay %d", tag, delay_ms);
            } else if (same((char*)buf, "ignore")) {
                ignoring = (int)num(arg);
                say("mrdset %s ignore %d", tag, ignoring);
            } else if (same((char*)buf, "register")) {
                to_register = (int)num(arg);
                say("mrdset %s register %d", tag, to_register);
            } else if (same((char*)buf, "rcvbuf")) {
                const int size = (int)num(arg);
                rc = setsockopt(s, SOL_SOCKET, 0x1002 /* SO_RCVBUF */, &size, sizeof size);
                say("mrdset %s rcvbuf %d %d %d", tag, size, rc, rc < 0 ? errno : 0);
                CHECK(rc == 0);
            } else if (same((char*)buf, "delmif")) {
                const uint16_t mif = (uint16_t)num(arg);
                rc = setsockopt(s, IPPROTO_IPV6, MRT6_DEL_MIF, &mif, sizeof mif);
                say("mrddel %s mif %u %d %d", tag, mif, rc, rc < 0 ? errno : 0);
            } else if (same((char*)buf, "addmif")) {
                char* name = arg;
                while (*name && *name != ' ') name++;
                if (*name) *name++ = '\0';
                const int mif = (int)num(arg);
                if (mif < nmifs && !registered[mif]) add_mif(s, mif, name, name);
                else failures++;
            } else if (same((char*)buf, "delmfc")) {
                del_mfc(s, arg);
            } else if (same((char*)buf, "pause")) {
                msleep((int)num(arg));
                say("mrdset %s paused %u", tag, num(arg));
            } else if (same((char*)buf, "quit")) {
                say("mrdquit %s", tag);
                done = 1;
            } else if (same((char*)buf, "done")) {
                rc = setsockopt(s, IPPROTO_IPV6, MRT6_DONE, 0, 0);
                say("mrddone %s %d %d", tag, rc, rc < 0 ? errno : 0);
                CHECK(rc == 0);
                done = 1;
            } else {
                say("mrdbad %s %s", tag, (char*)buf);
                failures++;
            }
            CHECK(sendto(ctl, reply, reply_len, 0, &from, flen) == (int)reply_len);
        }
    }
    close(ctl);
    if (pim >= 0) close(pim);
    close(s);
    return failures;
}

static void start_daemon(const char* t, unsigned port, int n, char** names) {
    int sv[2];
    CHECK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) == 0);
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        close(sv[0]);
        tag = t;
        failures = 0;
        raw_exit(run_daemon(port, n, names, sv[1]) != 0);
    }
    close(sv[1]);
    // Its tables in place before the next command.
    char c = 0;
    CHECK(read(sv[0], &c, 1) == 1 && c == 'r');
    close(sv[0]);
    daemon_pid = pid;
    daemon_tag = t;
}

static void wait_daemon(const char* t) {
    int status = -1;
    const int rc = daemon_pid > 0 ? __wait450(daemon_pid, &status, 0, 0) : -1;
    printf("mrdexit %s %d\n", t, rc == daemon_pid ? status : -1);
    CHECK(rc == daemon_pid && status == 0 && same(t, daemon_tag));
    daemon_pid = 0;
}

static void send_hops(const char* ifname, const char* addr, unsigned port, int hops, const char* text) {
    uint8_t a[16];
    CHECK(parse6(addr, a));
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    const unsigned index = if_index_of(ifname);
    CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0);
    CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0);
    struct sockaddr_in6 to = sin6_with(a);
    to.sin6_port = be16(port);
    const int r = sendto(s, text, strlen(text), 0, &to, sizeof to);
    printf("in6send %s %u %d %d\n", addr, port, r, r < 0 ? errno : 0);
    close(s);
}

// Runs the command at w[*i], leaving *i on its last word; 0 when it is
// none of these.
int mroute6_command(char** w, int* i, int left, const char* ifname) {
    const char* c = w[*i];
    char** a = w + *i + 1;
    int used;
    if (same(c, "mrd") && left >= 3 && left >= 3 + (int)num(a[2])) {
        start_daemon(a[0], num(a[1]), (int)num(a[2]), a + 3);
        used = 3 + (int)num(a[2]);
    } else if (same(c, "mrdwait") && left >= 1) {
        wait_daemon(a[0]);
        used = 1;
    } else if (same(c, "s6h") && left >= 4) {
        send_hops(ifname, a[0], num(a[1]), (int)num(a[2]), a[3]);
        used = 4;
    } else {
        return 0;
    }
    *i += used;
    return 1;
}
