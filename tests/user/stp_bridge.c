// Spanning-tree bridges for tests/net/bridge_stp_check.py: bridge0 (and
// any other the commands name) made with the members and settings of the
// commands, brought up, then every member's port state read back through
// the bridge's member command (2) twice a second and reported as it
// changes, until the time is up.  Commands (commas between words):
//
//   br:NAME      the bridge the words after it apply to (made when new)
//   stp:IF       a member taking part in the spanning tree
//   plain:IF     a member without it
//   prio:N       bridge priority          hello:S fwd:S maxage:S   times in seconds
//   secs:N       how long to report (default 60)
//
// Times in the lines are milliseconds of the monotonic clock since the
// bridges came up.
// Lines: "stp_bridge: ready" and "lfready stp" (the host's cue), "stp_bridge:
// IF state N at MS ms",
// "stp_bridge: done"; a failed request "stp_bridge: CMD IF error E".

#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"
#include "peer_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

#define SIOCSDRVSPEC 0x801c697bul
#define SIOCGDRVSPEC 0xc01c697bul

#define BRIDGE_ADD 0
#define BRIDGE_GIFFLAGS 2
#define BRIDGE_SIFFLAGS 3
#define BRIDGE_SPRI 14
#define BRIDGE_SHT 16
#define BRIDGE_SFD 18
#define BRIDGE_SMA 20
#define MEMBER_STP 0x4

struct drvspec {
    char name[16];
    uint32_t cmd;
    uint32_t len;
    void* data;
};
_Static_assert(sizeof(struct drvspec) == 28, "driver-specific request is 28 bytes");

struct member_req {
    char ifname[16];
    uint32_t flags;
    uint8_t state;
    uint8_t priority;
    uint8_t path_cost;
    uint8_t portno;
};
_Static_assert(sizeof(struct member_req) == 24, "member request is 24 bytes");

#define MAX_MEMBERS 8
#define MAX_BRIDGES 4

static int sock;
static char members[MAX_MEMBERS][16];
static int member_bridge[MAX_MEMBERS];
static int nmembers;
static char bridges[MAX_BRIDGES][16];
static int nbridges;
static int cur;  // the bridge the commands apply to

static void copy_name(char* out, const char* in, size_t len) {
    memset(out, 0, 16);
    memcpy(out, in, len < 15 ? len : 15);
}

static int drvspec_on(int br, unsigned long req, uint32_t cmd, void* data, uint32_t len) {
    struct drvspec d;
    memset(&d, 0, sizeof d);
    memcpy(d.name, bridges[br], 16);
    d.cmd = cmd;
    d.len = len;
    d.data = data;
    return ioctl(sock, req, &d) < 0 ? errno : 0;
}

static int member_cmd(int br, unsigned long req, uint32_t cmd, const char* ifname, struct member_req* m) {
    copy_name(m->ifname, ifname, strlen(ifname));
    return drvspec_on(br, req, cmd, m, sizeof *m);
}

static int set_up(const char* ifname) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    copy_name(r.ifr_name, ifname, strlen(ifname));
    if (ioctl(sock, SIOCGIFFLAGS, &r) < 0) return errno;
    r.ifr_ifru.ifru_flags |= IFF_UP;
    return ioctl(sock, SIOCSIFFLAGS, &r) < 0 ? errno : 0;
}

static int memcmp_16(const char* a, const char* b) {
    for (int i = 0; i < 16; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int key_is(const char* w, size_t klen, const char* key) {
    if (strlen(key) != klen) return 0;
    for (size_t i = 0; i < klen; i++)
        if (w[i] != key[i]) return 0;
    return 1;
}

static unsigned now_ms(void) {
    struct timespec ts;
    if (__clock_gettime50(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return (unsigned)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static void report(const char* what, const char* ifname, int e) {
    if (e != 0) {
        printf("stp_bridge: %s %s error %d\n", what, ifname, e);
        failures++;
    }
}

// Selects the bridge, made at its first mention.
static void select_bridge(const char* name, size_t len) {
    char n[16];
    copy_name(n, name, len);
    for (cur = 0; cur < nbridges; cur++)
        if (memcmp_16(bridges[cur], n)) return;
    if (nbridges == MAX_BRIDGES) {
        cur = 0;
        return;
    }
    memcpy(bridges[nbridges], n, 16);
    cur = nbridges++;
    struct ifreq cr;
    memset(&cr, 0, sizeof cr);
    memcpy(cr.ifr_name, n, 16);
    report("create", n, ioctl(sock, SIOCIFCREATE, &cr) < 0 ? errno : 0);
}

static void setting(uint32_t cmd, const char* what, unsigned v, int wide) {
    union {
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
    } s;
    memset(&s, 0, sizeof s);
    if (wide)
        s.u16 = (uint16_t)v;
    else
        s.u8 = (uint8_t)v;
    report(what, bridges[cur], drvspec_on(cur, SIOCSDRVSPEC, cmd, &s, sizeof s));
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) add_words(argv[i]);
    sock = socket(AF_LOCAL, SOCK_DGRAM, 0);
    CHECK(sock >= 0);
    select_bridge("bridge0", 7);

    unsigned secs = 60;
    for (int i = 0; i < nwords; i++) {
        const char* w = words[i];
        const char* colon = find(w, ':');
        if (colon == 0) continue;
        const char* v = colon + 1;
        const size_t klen = (size_t)(colon - w);
        if (key_is(w, klen, "br")) {
            select_bridge(v, strlen(v));
        } else if (key_is(w, klen, "stp") || key_is(w, klen, "plain")) {
            if (nmembers == MAX_MEMBERS) continue;
            const int stp = key_is(w, klen, "stp");
            copy_name(members[nmembers], v, strlen(v));
            member_bridge[nmembers] = cur;
            report("up", v, set_up(v));
            struct member_req m;
            memset(&m, 0, sizeof m);
            report("add", v, member_cmd(cur, SIOCSDRVSPEC, BRIDGE_ADD, v, &m));
            if (stp) {
                memset(&m, 0, sizeof m);
                int e = member_cmd(cur, SIOCGDRVSPEC, BRIDGE_GIFFLAGS, v, &m);
                report("gifflags", v, e);
                m.flags |= MEMBER_STP;
                report("sifflags", v, member_cmd(cur, SIOCSDRVSPEC, BRIDGE_SIFFLAGS, v, &m));
            }
            nmembers++;
        } else if (key_is(w, klen, "prio")) {
            setting(BRIDGE_SPRI, "prio", num(v), 1);
        } else if (key_is(w, klen, "hello")) {
            setting(BRIDGE_SHT, "hello", num(v), 0);
        } else if (key_is(w, klen, "fwd")) {
            setting(BRIDGE_SFD, "fwd", num(v), 0);
        } else if (key_is(w, klen, "maxage")) {
            setting(BRIDGE_SMA, "maxage", num(v), 0);
        } else if (key_is(w, klen, "secs")) {
            secs = num(v);
        }
    }
    for (int b = 0; b < nbridges; b++) report("up", bridges[b], set_up(bridges[b]));
    const unsigned t0 = now_ms();
    printf("stp_bridge: ready\n");
    printf("lfready stp\n");

    int last[MAX_MEMBERS];
    for (int i = 0; i < nmembers; i++) last[i] = -1;
    for (unsigned ms = 0; ms <= secs * 1000; ms = now_ms() - t0) {
        for (int i = 0; i < nmembers; i++) {
            struct member_req m;
            memset(&m, 0, sizeof m);
            const int e = member_cmd(member_bridge[i], SIOCGDRVSPEC, BRIDGE_GIFFLAGS, members[i], &m);
            if (e != 0) {
                report("gifflags", members[i], e);
                continue;
            }
            if (m.state != last[i]) {
                last[i] = m.state;
                printf("stp_bridge: %s state %d at %u ms\n", members[i], m.state, ms);
            }
        }
        msleep(500);
    }
    printf("stp_bridge: done\n");
    CHECK(close(sock) == 0);
    exit(failures);
}
