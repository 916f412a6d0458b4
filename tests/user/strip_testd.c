// The board's end of a STRIP line for the host's modem double
// (tests/net/strip_check.py): it sets the "strip" discipline on a
// terminal, gives the unit 192.0.2.2/24 with a host route to 192.0.2.1
// through radio 0000-0001, and keeps the line while Linux pings across,
// printing the unit's capture ("stcaprec"/"stcapdata" lines) on "cap" and
// finishing on "end" (UDP port 9999).
//
//   strip_testd TTY
//
// Lines "strip-testd: ..." on the console; the last is "strip-testd: done,
// N failed".

#define static_assert _Static_assert
#include "bpf_ioctl.h"
#include "bpf_records.h"
#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "sys/termios.h"
#include "sys/ttycom.h"

int getpid(void);

#define SLIOCGUNIT_REQ 0x40047458ul
#define DLT_SLIP_TYPE 8
#define PF_ROUTE 34
#define SOCK_RAW_TYPE 3
#define RTM_ADD 1
#define RTM_VERSION 4
#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTF_UP 0x1
#define RTF_HOST 0x4
#define RTF_STATIC 0x800
#define AF_LINK_FAMILY 18
#define SIOCGIFINDEX_REQ 0xc090698cul


#define FAIL(...)                                    \
    do {                                             \
        printf("strip-testd: FAILED: " __VA_ARGS__); \
        failures++;                                  \
    } while (0)

static void raw_line(int fd) {
    struct termios t;
    CHECK(ioctl(fd, TIOCGETA, &t) == 0);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | CFLOWRTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.in_speed = t.out_speed = 115200;
    CHECK(ioctl(fd, TIOCSETA, &t) == 0);
}

static int set_discipline(int fd, const char* name) {
    char rec[32];
    memset(rec, 0, sizeof rec);
    for (int i = 0; name[i]; i++) rec[i] = name[i];
    return ioctl(fd, TIOCSLINED, rec) == 0 ? 0 : errno;
}

static int if_create(const char* name) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int rc = ioctl(s, SIOCIFCREATE, &r) == 0 ? 0 : errno;
    close(s);
    return rc;
}

static int if_index_of(const char* name) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; name[i] && i < 15; i++) r.ifr_name[i] = name[i];
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int rc = ioctl(s, SIOCGIFINDEX_REQ, &r);
    close(s);
    return rc == 0 ? r.ifr_ifru.ifru_index : -1;
}

struct sin4 {
    uint8_t len, family;
    uint16_t port;
    uint8_t addr[4];
    char zero[8];
};
struct sdl {
    uint8_t len, family;
    uint16_t index;
    uint8_t type, nlen, alen, slen;
    uint8_t data[12];
    uint8_t pad[4];  // addresses in a routing message are padded to 8 bytes
};
struct rt_hdr {
    uint16_t msglen;
    uint8_t version, type;
    uint16_t index, pad0;
    int32_t flags, addrs, pid, seq, err;
    uint32_t use, inits, pad1;
    uint64_t metrics[10];
};
_Static_assert(sizeof(struct rt_hdr) == 120, "route header");

// A host route to dst whose gateway is the radio on the interface.
static int add_radio_route(const uint8_t dst[4], int ifindex, const uint8_t radio[4]) {
    static unsigned char msg[sizeof(struct rt_hdr) + sizeof(struct sin4) + sizeof(struct sdl)];
    memset(msg, 0, sizeof msg);
    struct rt_hdr* h = (struct rt_hdr*)msg;
    h->msglen = sizeof msg;
    h->version = RTM_VERSION;
    h->type = RTM_ADD;
    h->flags = RTF_UP | RTF_HOST | RTF_STATIC;
    h->addrs = RTA_DST | RTA_GATEWAY;
    h->seq = 1;
    struct sin4 d;
    memset(&d, 0, sizeof d);
    d.len = sizeof d;
    d.family = AF_INET;
    memcpy(d.addr, dst, 4);
    struct sdl g;
    memset(&g, 0, sizeof g);
    g.len = 20;
    g.family = AF_LINK_FAMILY;
    g.index = (uint16_t)ifindex;
    g.type = 28;
    g.alen = 4;
    memcpy(g.data, radio, 4);
    memcpy(msg + sizeof *h, &d, sizeof d);
    memcpy(msg + sizeof *h + sizeof d, &g, sizeof g);
    const int s = socket(PF_ROUTE, SOCK_RAW_TYPE, 0);
    if (s < 0) return errno;
    const long n = write(s, msg, sizeof msg);
    const int rc = n == (long)sizeof msg ? 0 : errno;
    close(s);
    return rc;
}

static int bpf_open(const char* ifname, int dlt_expected) {
    const int fd = open("/dev/bpf", O_RDWR);
    if (fd < 0) {
        FAIL("open /dev/bpf: errno %d\n", errno);
        return -1;
    }
    unsigned blen = 65536, one = 1;
    (void)ioctl(fd, BIOCSBLEN, &blen);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    for (int i = 0; ifname[i] && i < 15; i++) r.ifr_name[i] = ifname[i];
    if (ioctl(fd, BIOCSETIF, &r) != 0) {
        FAIL("BIOCSETIF %s: errno %d\n", ifname, errno);
        close(fd);
        return -1;
    }
    CHECK(ioctl(fd, BIOCIMMEDIATE, &one) == 0);
    unsigned dlt = 0;
    CHECK(ioctl(fd, BIOCGDLT, &dlt) == 0);
    if ((int)dlt != dlt_expected) FAIL("%s's capture has link type %u, not %d\n", ifname, dlt, dlt_expected);
    return fd;
}

static uint8_t capbuf[65536];
static void dump_capture(int fd, const char* prefix, const char* tag) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        const int got = read(fd, capbuf, sizeof capbuf);
        if (got <= 0) break;
        bpf_print_records(capbuf, got, prefix, tag);
    }
    printf("%send %s\n", prefix, tag);
}

static int line(const char* tty) {
    const int fd = open(tty, O_RDWR);
    if (fd < 0) {
        FAIL("open %s: errno %d\n", tty, errno);
        return 1;
    }
    raw_line(fd);
    const int rc = if_create("strip0");
    if (rc != 0 && rc != EEXIST) FAIL("create strip0: errno %d\n", rc);
    if (set_discipline(fd, "strip") != 0) {
        FAIL("the strip discipline on %s: errno %d\n", tty, errno);
        return 1;
    }
    int unit = -1;
    CHECK(ioctl(fd, SLIOCGUNIT_REQ, &unit) == 0);
    char name[16];
    snprintf(name, sizeof name, "strip%d", unit);
    uint32_t me;
    CHECK(parse_addr("192.0.2.2", &me));
    if (inet_addr_add(name, me, 24, 0) != 0) {
        FAIL("%s's address: errno %d\n", name, errno);
        return 1;
    }
    static const uint8_t peer[4] = {192, 0, 2, 1}, radio[4] = {0x00, 0x00, 0x00, 0x01};
    const int idx = if_index_of(name);
    if (idx <= 0 || add_radio_route(peer, idx, radio) != 0) {
        FAIL("the route to radio 0000-0001: index %d, errno %d\n", idx, errno);
        return 1;
    }
    const int cap = bpf_open(name, DLT_SLIP_TYPE);
    uint32_t any = 0;
    const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = sin_of(any, 9999);
    if (ctl < 0 || bind(ctl, &at, sizeof at) != 0) {
        FAIL("bind udp 9999: errno %d\n", errno);
        return 1;
    }
    printf("strip-testd: line up on %s\n", name);
    for (;;) {
        struct pollfd p = {ctl, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        char cmd[16];
        const int n = recvfrom(ctl, cmd, sizeof cmd - 1, 0, 0, 0);
        if (n <= 0) continue;
        cmd[n] = 0;
        if (same(cmd, "cap")) dump_capture(cap, "stcap", name);
        if (same(cmd, "end")) break;
    }
    return 0;
}

// As init (no arguments), the first word of /etc/strip-testd is the line.
static char conf[64];

int main(int argc, char** argv) {
    const int as_init = getpid() == 1;
    const char* tty = argc >= 2 ? argv[1] : 0;
    if (as_init) {
        if (user_console_open() < 0) reboot(0, NULL);
        const int fd = open("/etc/strip-testd", O_RDONLY);
        const int n = fd >= 0 ? read(fd, conf, sizeof conf - 1) : -1;
        if (fd >= 0) close(fd);
        for (int i = 0; i < n; i++)
            if (conf[i] == ' ' || conf[i] == '\n') conf[i] = 0;
        if (n > 0) tty = conf;
    }
    int rc = 1;
    if (tty != 0)
        rc = line(tty);
    else
        printf("usage: strip_testd TTY\n");
    if (rc != 0 && failures == 0) failures = 1;
    printf("strip-testd: done, %d failed\n", failures);
    if (as_init) {
        user_console_drain();
        reboot(0, NULL);  // a reset ends the emulator's run
    }
    return failures != 0;
}
