// The routing socket from a user program: every message a routing socket
// reads is printed in hex ("rtmsg STEP HEX", "ortmsg STEP HEX" for the
// release-5.0 domain, family 17), with each request's result ("rtret
// STEP RC ERRNO") and the net.route.rtable dumps ("rtdump STEP RC ERRNO
// LEN HEX").  net/tests/rtsock_board_check.py decodes them with
// tools/route_decode.py and checks what each step produced.  The message
// records are built here from their published layouts, not from the
// kernel's headers.
//
// "root" runs every step; "user" (an ordinary user) shows that only the
// reading request is open to everybody.  A second argument names the
// interfaces (PREFIX0 exists, PREFIX1 is created), a third the interface
// that takes link addresses; a fourth, "keep", leaves PREFIX1 in place.

#include "fs_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"

int geteuid(void);

#define PF_ROUTE 34
#define PF_OROUTE 17
#define AF_INET 2
#define AF_LINK 18
#define SOCK_RAW 3
#define SO_USELOOPBACK 0x0040

#define RTM_ADD 1
#define RTM_DELETE 2
#define RTM_CHANGE 3
#define RTM_GET 4
#define RTM_IFANNOUNCE 16

#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTA_NETMASK 0x4
#define RTA_IFP 0x10
#define RTA_IFA 0x20

#define RTF_UP 0x1
#define RTF_GATEWAY 0x2
#define RTF_STATIC 0x800
#define RTF_CLONING 0x100
#define RTV_MTU 0x1

// Request header, 120 bytes (76 in the release-5.0 form).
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
    uint64_t metrics[10];  // locks, MTU, ...
};
_Static_assert(sizeof(struct rtreq) == 120, "route header");

static int seq;

static char* to_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    static char line[2 * 8192 + 2];
    if (n > 8192) n = 8192;
    for (size_t i = 0; i < n; i++) {
        line[2 * i] = digits[p[i] >> 4];
        line[2 * i + 1] = digits[p[i] & 15];
    }
    line[2 * n] = '\0';
    if (n == 0) line[0] = '-', line[1] = '\0';
    return line;
}

// The console takes 256 bytes a write: a long line goes out in pieces,
// each further one a line of its own starting "+ ".
static void put_line(const char* head, const char* hex) {
    char line[256];
    size_t at = 0;
    for (const char* c = head; *c != '\0' && at < 48; c++) line[at++] = *c;
    size_t left = strlen(hex);
    do {
        size_t k = left < 200 ? left : 200;
        memcpy(line + at, hex, k);
        at += k;
        line[at++] = '\n';
        (void)__ktest_write(line, at);
        hex += k;
        left -= k;
        line[0] = '+';
        line[1] = ' ';
        at = 2;
    } while (left > 0);
}

static void hex_line(const char* tag, const char* step, const unsigned char* p, size_t n) {
    char head[64];
    snprintf(head, sizeof head, "%s %s ", tag, step);
    put_line(head, to_hex(p, n));
}

// Prints every message the socket has now or gets within a moment.
static int drain(int s, const char* tag, const char* step) {
    static unsigned char buf[2048];
    int count = 0;
    for (;;) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 300) <= 0) break;
        long n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, 0, 0);
        if (n <= 0) break;
        hex_line(tag, step, buf, (size_t)n);
        count++;
    }
    return count;
}

static void put_in(unsigned char* at, const unsigned char a[4]) {
    memset(at, 0, 16);
    at[0] = 16;
    at[1] = AF_INET;
    memcpy(at + 4, a, 4);
}

// A request with the given addresses (each a complete socket address),
// padded to 8 bytes, for the mask's lowest bits (a get's interface bits
// may go without addresses); returns its length.
static int build_n(unsigned char* msg, int type, int flags, int addrs, const unsigned char* const* sa, int nsa,
                   int version, int hdr) {
    memset(msg, 0, 512);
    struct rtreq* h = (struct rtreq*)msg;
    h->version = (uint8_t)version;
    h->type = (uint8_t)type;
    h->flags = flags;
    h->addrs = addrs;
    h->seq = ++seq;
    if (hdr == 76) {
        // The old header ends its which-metrics word at 36; the metrics
        // follow as ten 32-bit words.
        h->pad1 = 0;
    }
    int len = hdr;
    int k = 0;
    int align = hdr == 76 ? 4 : 8;
    for (int i = 0; i < 9 && k < nsa; i++) {
        if (!(addrs & (1 << i))) continue;
        const unsigned char* a = sa[k++];
        int l = a[0];
        memcpy(msg + len, a, (size_t)l);
        len += l ? (l + align - 1) / align * align : align;
    }
    h->msglen = (uint16_t)len;
    return len;
}
#define build(msg, type, flags, addrs, sa, version, hdr) \
    build_n(msg, type, flags, addrs, sa, (int)(sizeof(sa) / sizeof(sa[0])), version, hdr)

static void request(int s, const char* step, unsigned char* msg, int len) {
    long rc = write(s, msg, (size_t)len);
    printf("rtret %s %ld %d\n", step, rc, rc < 0 ? errno : 0);
}

static int ifindex(int s, const char* name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    if (ioctl(s, SIOCGIFINDEX, &ifr) != 0) return 0;
    return ifr.ifr_ifru.ifru_index;
}

static int set_up(int s, const char* name, int up) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
    if (up)
        ifr.ifr_ifru.ifru_flags |= IFF_UP;
    else
        ifr.ifr_ifru.ifru_flags &= ~IFF_UP;
    return ioctl(s, SIOCSIFFLAGS, &ifr);
}

// A link-level address naming an interface by index only.
static void put_dl(unsigned char* at, int index) {
    memset(at, 0, 20);
    at[0] = 20;
    at[1] = AF_LINK;
    at[2] = (unsigned char)index;
    at[3] = (unsigned char)(index >> 8);
}

static unsigned char dumpbuf[8192];

static void dump(const char* step, int family, int af, int op, int arg, size_t offer) {
    int mib[6] = {4, family, 0, af, op, arg};
    unsigned char* buf = dumpbuf;
    size_t len = offer;
    int rc = __sysctl(mib, 6, offer ? buf : 0, &len, 0, 0);
    const int err = rc < 0 ? errno : 0;
    const size_t shown = offer && (rc == 0 || err == ENOMEM) ? len : 0;
    char head[64];
    snprintf(head, sizeof head, "rtdump %s %d %d %u ", step, rc, err, (unsigned)len);
    put_line(head, to_hex(buf, shown));
}

static const unsigned char net192[4] = {192, 0, 2, 0};
static const unsigned char mask24[4] = {255, 255, 255, 0};
static const unsigned char net198[4] = {198, 51, 100, 0};
static const unsigned char net198_64[4] = {198, 51, 100, 64};
static const unsigned char mask26[4] = {255, 255, 255, 192};
static const unsigned char gw198[4] = {198, 51, 100, 7};

// The interfaces: unit 0 is there, unit 1 is made and destroyed.
static char if0[16] = "lo0", if1[16] = "lo1";
// The interface whose link addresses are added and deleted (one with
// 6-byte link addresses).
static char ifll[16] = "lo1";
static int destroy_unit1 = 1;

static void as_root(void) {
    int s = socket(PF_ROUTE, SOCK_RAW, 0);
    int s2 = socket(PF_ROUTE, SOCK_RAW, 0);
    int os = socket(PF_OROUTE, SOCK_RAW, 0);
    CHECK(s >= 0 && s2 >= 0 && os >= 0);
    int lo0 = ifindex(s, if0);
    printf("rtinfo unit0 %d\n", lo0);

    // A cloned loopback interface arrives, goes up and down, and leaves.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, if1, strlen(if1));
    int created = ioctl(s, SIOCIFCREATE, &ifr);
    printf("rtret create %d %d\n", created, created ? errno : 0);
    drain(s, "rtmsg", "create");
    drain(os, "ortmsg", "create");
    drain(s2, "rtmsg2", "create");
    const char* ifname = created == 0 ? if1 : if0;
    printf("rtret up %d %d\n", set_up(s, ifname, 1), errno);
    drain(s, "rtmsg", "up");
    drain(os, "ortmsg", "up");
    printf("rtret down %d %d\n", set_up(s, ifname, 0), errno);
    drain(s, "rtmsg", "down");
    drain(os, "ortmsg", "down");
    drain(s2, "rtmsg2", "updown");

    // Link addresses added and deleted on it.
    int ls = socket(AF_LINK, SOCK_DGRAM, 0);
    printf("rtret linksock %d %d\n", ls >= 0 ? 0 : -1, ls >= 0 ? 0 : errno);
    if (ls >= 0) {
        struct linkreq lr;
        memset(&lr, 0, sizeof lr);
        memcpy(lr.name, ifll, strlen(ifll));
        static const unsigned char mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
        lr.addr[0] = 8 + 6;
        lr.addr[1] = AF_LINK;
        lr.addr[6] = 6;
        memcpy(lr.addr + 8, mac, 6);
        int rc = ioctl(ls, SIOCALIFADDR, &lr);
        printf("rtret lladd %d %d\n", rc, rc ? errno : 0);
        drain(s, "rtmsg", "lladd");
        rc = ioctl(ls, SIOCDLIFADDR, &lr);
        printf("rtret lldel %d %d\n", rc, rc ? errno : 0);
        drain(s, "rtmsg", "lldel");
        close(ls);
    }
    drain(s2, "rtmsg2", "ll");

    // 192.0.2.0/24 through lo0's link address: added, got, changed, deleted.
    static unsigned char msg[512];
    unsigned char dst[16], mask[16], gate[20], dst2[16], mask2[16], gw[16];
    put_in(dst, net192);
    put_in(mask, mask24);
    mask[0] = 8;  // cut to its significant bytes
    put_dl(gate, lo0);
    {
        const unsigned char* sa[] = {dst, gate, mask};
        int len = build(msg, RTM_ADD, RTF_UP | RTF_STATIC, RTA_DST | RTA_GATEWAY | RTA_NETMASK, sa, 4, 120);
        request(s, "add", msg, len);
        drain(s, "rtmsg", "add");
    }
    {
        const unsigned char* sa[] = {dst, mask};
        int len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK | RTA_IFP | RTA_IFA, sa, 4, 120);
        request(s, "get", msg, len);
        drain(s, "rtmsg", "get");
    }
    {
        const unsigned char* sa[] = {dst, mask};
        int len = build(msg, RTM_CHANGE, RTF_UP | RTF_STATIC, RTA_DST | RTA_NETMASK, sa, 4, 120);
        struct rtreq* h = (struct rtreq*)msg;
        h->inits = RTV_MTU;
        h->metrics[1] = 1280;
        request(s, "change", msg, len);
        drain(s, "rtmsg", "change");
        len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "getchanged", msg, len);
        drain(s, "rtmsg", "getchanged");
    }
    // A second route, so that a short buffer can hold one of two.
    unsigned char dst3[16];
    static const unsigned char net203[4] = {203, 0, 113, 0};
    put_in(dst3, net203);
    {
        const unsigned char* sa[] = {dst3, gate, mask};
        int len = build(msg, RTM_ADD, RTF_UP | RTF_STATIC, RTA_DST | RTA_GATEWAY | RTA_NETMASK, sa, 4, 120);
        request(s, "add2", msg, len);
        drain(s, "rtmsg", "add2");
    }
    // The table as sysctl dumps it: sized, whole, and into a short buffer.
    dump("size", PF_ROUTE, 0, 1, 0, 0);
    dump("whole", PF_ROUTE, 0, 1, 0, 8192);
    // Room for the first message and one byte of the next.
    dump("short", PF_ROUTE, 0, 1, 0, (size_t)(dumpbuf[0] | dumpbuf[1] << 8) + 1);
    dump("iflist", PF_ROUTE, 0, 5, 0, 8192);
    dump("oiflist14", PF_OROUTE, 0, 3, 0, 8192);
    dump("oiflist50", PF_OROUTE, 0, 4, 0, 8192);
    dump("badop", PF_ROUTE, 0, 9, 0, 8192);
    {
        const unsigned char* sa[] = {dst3, mask};
        int len = build(msg, RTM_DELETE, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "delete2", msg, len);
        drain(s, "rtmsg", "delete2");
    }
    {
        const unsigned char* sa[] = {dst, mask};
        int len = build(msg, RTM_DELETE, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "delete", msg, len);
        drain(s, "rtmsg", "delete");
    }

    // A clone: a gateway route's gateway under a cloning route.
    put_in(dst, net198);
    put_in(mask, mask24);
    {
        const unsigned char* sa[] = {dst, gate, mask};
        int len = build(msg, RTM_ADD, RTF_UP | RTF_CLONING | RTF_STATIC, RTA_DST | RTA_GATEWAY | RTA_NETMASK, sa,
                        4, 120);
        request(s, "cloning", msg, len);
        drain(s, "rtmsg", "cloning");
    }
    put_in(dst2, net198_64);
    put_in(mask2, mask26);
    put_in(gw, gw198);
    {
        const unsigned char* sa[] = {dst2, gw, mask2};
        int len = build(msg, RTM_ADD, RTF_UP | RTF_GATEWAY | RTF_STATIC, RTA_DST | RTA_GATEWAY | RTA_NETMASK, sa,
                        4, 120);
        request(s, "viaclone", msg, len);
        drain(s, "rtmsg", "viaclone");
        const unsigned char* del[] = {dst2, mask2};
        len = build(msg, RTM_DELETE, 0, RTA_DST | RTA_NETMASK, del, 4, 120);
        request(s, "delvia", msg, len);
        drain(s, "rtmsg", "delvia");
    }
    {
        const unsigned char* sa[] = {dst, mask};
        int len = build(msg, RTM_DELETE, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "delcloning", msg, len);
        drain(s, "rtmsg", "delcloning");
    }

    // Requests the kernel refuses.
    drain(s, "rtmsg", "before");
    drain(s2, "rtmsg2", "before");
    {
        const unsigned char* sa[] = {dst, mask};
        int len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "shortlen", msg, len - 1);  // written length differs from the header's
        drain(s2, "rtmsg2", "shortlen");
        len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK, sa, 3, 120);
        request(s, "version", msg, len);
        drain(s2, "rtmsg2", "version");
        len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK | RTA_GATEWAY, sa, 4, 120);
        // Gateway bit set, no address for it (the walk stops at the end).
        ((struct rtreq*)msg)->addrs = RTA_DST | 0x100;
        ((struct rtreq*)msg)->msglen = (uint16_t)(120 + 16);
        request(s, "missingaddr", msg, 120 + 16);
        drain(s2, "rtmsg2", "missingaddr");
        unsigned char longkey[64];
        memset(longkey, 0, sizeof longkey);
        longkey[0] = 64;
        longkey[1] = AF_INET;
        const unsigned char* sl[] = {longkey};
        len = build(msg, RTM_GET, 0, RTA_DST, sl, 4, 120);
        request(s, "longkey", msg, len);
        drain(s2, "rtmsg2", "longkey");
        // An add whose key stops short of the address, and one whose mask
        // cannot hold its own length and family bytes.
        static const unsigned char shortkey[3] = {3, AF_INET, 0}, onemask[1] = {1};
        const unsigned char* sk[] = {shortkey, gate};
        len = build(msg, RTM_ADD, RTF_UP | RTF_STATIC, RTA_DST | RTA_GATEWAY, sk, 4, 120);
        request(s, "shortkey", msg, len);
        drain(s2, "rtmsg2", "shortkey");
        put_in(dst2, net198);
        const unsigned char* om[] = {dst2, gate, onemask};
        len = build(msg, RTM_ADD, RTF_UP | RTF_STATIC, RTA_DST | RTA_GATEWAY | RTA_NETMASK, om, 4, 120);
        request(s, "onemask", msg, len);
        drain(s2, "rtmsg2", "onemask");
        len = build(msg, 99, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "badtype", msg, len);
        drain(s2, "rtmsg2", "badtype");
        len = build(msg, RTM_IFANNOUNCE, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "fakeannounce", msg, len);
        drain(s2, "rtmsg2", "fakeannounce");
    }

    // Use-loopback off: the writer does not hear its echo, the other does.
    {
        int off = 0;
        CHECK(setsockopt(s, SOL_SOCKET, SO_USELOOPBACK, &off, sizeof off) == 0);
        drain(s, "rtmsg", "flush");
        drain(s2, "rtmsg2", "flush");
        const unsigned char* sa[] = {dst, mask};
        int len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK, sa, 4, 120);
        request(s, "noloop", msg, len);
        drain(s, "rtmsg", "noloop");
        drain(s2, "rtmsg2", "noloop");
        int on = 1;
        CHECK(setsockopt(s, SOL_SOCKET, SO_USELOOPBACK, &on, sizeof on) == 0);
    }

    // The release-5.0 domain: a 76-byte get request.
    {
        const unsigned char* sa[] = {dst, mask};
        put_in(dst, net192);
        mask[0] = 8;
        int len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK, sa, 3, 76);
        request(os, "oget", msg, len);
        drain(os, "ortmsg", "oget");
    }

    if (created == 0 && destroy_unit1) {
        int rc = ioctl(s, SIOCIFDESTROY, &ifr);
        printf("rtret destroy %d %d\n", rc, rc ? errno : 0);
        drain(s, "rtmsg", "destroy");
        drain(os, "ortmsg", "destroy");
    }
    close(os);
    close(s2);
    close(s);
}

static void as_user(void) {
    printf("rtinfo euid %d\n", geteuid());
    int s = socket(PF_ROUTE, SOCK_RAW, 0);
    int s2 = socket(PF_ROUTE, SOCK_RAW, 0);
    CHECK(s >= 0 && s2 >= 0);
    int lo0 = ifindex(s, if0);
    static unsigned char msg[512];
    unsigned char dst[16], mask[16], gate[20];
    put_in(dst, net192);
    put_in(mask, mask24);
    mask[0] = 8;
    put_dl(gate, lo0);
    const unsigned char* sa[] = {dst, gate, mask};
    int len = build(msg, RTM_ADD, RTF_UP | RTF_STATIC, RTA_DST | RTA_GATEWAY | RTA_NETMASK, sa, 4, 120);
    request(s, "uadd", msg, len);
    drain(s2, "rtmsg2", "uadd");
    const unsigned char* sg[] = {dst, mask};
    len = build(msg, RTM_GET, 0, RTA_DST | RTA_NETMASK, sg, 4, 120);
    request(s, "uget", msg, len);
    drain(s2, "rtmsg2", "uget");
    len = build(msg, RTM_IFANNOUNCE, 0, RTA_DST | RTA_NETMASK, sg, 4, 120);
    request(s, "ufake", msg, len);
    drain(s2, "rtmsg2", "ufake");
    close(s2);
    close(s);
}

int main(int argc, char** argv) {
    if (argc > 2) {
        snprintf(if0, sizeof if0, "%s0", argv[2]);
        snprintf(if1, sizeof if1, "%s1", argv[2]);
    }
    if (argc > 3) snprintf(ifll, sizeof ifll, "%s", argv[3]);
    // "keep": unit 1 stays (its departure is not asked for).
    if (argc > 4 && argv[4][0] == 'k') destroy_unit1 = 0;
    printf("rtinfo names %s %s %s\n", if0, if1, ifll);
    if (argc > 1 && argv[1][0] == 'u')
        as_user();
    else
        as_root();
    printf("rtdone\n");
    return 0;
}
