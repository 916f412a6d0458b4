// Rows of the old numbers of release 3.0 and before: the 1.3 status layout, the old directory entries, the 28-byte file handles, the old socket call and the 1.6 signal action.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 295 on a null context: the copy faults before anything is loaded.
static long r_sigreturn14_null(void) { return compat_16___sigreturn14(NULL); }

// ---- fs

// ---- time

// ---- sig

// ---- ipc

// ---- net

#include "socket_user.h"
#include "if_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

#define NET_AF_INET 2
#define NET_OSIOCSIFADDR 0x8020690cul
#define NET_OSIOCGIFADDR 0xc020690dul
#define NET_OSIOCSIFNETMASK 0x80206916ul
#define NET_OSIOCGIFNETMASK 0xc0206915ul
#define NET_OSIOCGIFFLAGS 0xc0206911ul
#define NET_OSIOCGIFMTU 0xc020697eul
#define NET_SIOCGIFADDR 0xc0906921ul
#define NET_SIOCGIFNETMASK 0xc0906925ul
#define NET_SIOCGIFCONF 0xc0086926ul
#define NET_OSIOCGIFCONF 0xc0086914ul
#define NET_OOSIOCGIFCONF 0xc0086924ul

// The old 32-byte request and the list request {length, buffer}.
struct net_oifreq {
    char name[16];
    unsigned char addr[16];
};
_Static_assert(sizeof(struct net_oifreq) == 32, "old ifreq is 32 bytes");
struct net_listreq {
    int len;
    void* buf;
};

// 97 answers a family no domain serves as the older releases did, where
// the current call says EAFNOSUPPORT.
static long r_socket97_family99(void) {
    errno = 0;
    const int cur = socket(99, SOCK_DGRAM, 0);
    if (cur >= 0 || errno != EAFNOSUPPORT) return 1000 + errno;
    return compat_30_socket(99, SOCK_DGRAM, 0);
}

// 97 opens the socket the current call opens.
static long r_socket97_inet(void) {
    const int s = compat_30_socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    const long r = getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? type : -2;
    close(s);
    return r;
}

// Digest of an old list: each record's name and its address as the old
// layout holds it (16 bytes, or the whole of a longer address); the count
// in *n.
static uint32_t net_old_list_digest(const unsigned char* b, int len, int* n) {
    uint32_t h = OLD_DIGEST_INIT;
    int p = 0;
    *n = 0;
    while (p + 32 <= len) {
        const int salen = b[p + 16];
        const int size = salen <= 16 ? 32 : 16 + salen;
        if (p + size > len) break;
        h = old_digest_bytes(h, b + p, (size_t)size);
        p += size;
        (*n)++;
    }
    return p == len ? h : 0;
}

// The current list narrowed to the old records.
static uint32_t net_cur_list_digest(const struct ifreq* r, int len, int* n) {
    uint32_t h = OLD_DIGEST_INIT;
    *n = len / (int)sizeof(struct ifreq);
    for (int i = 0; i < *n; i++) {
        const unsigned char* a = (const unsigned char*)r[i].ifr_ifru.ifru_space;
        h = old_digest_bytes(h, r[i].ifr_name, 16);
        h = old_digest_bytes(h, a, a[0] <= 16 ? 16 : a[0]);
    }
    return h;
}

static long net_list_against_current(unsigned long code) {
    static unsigned char old[4096];
    static struct ifreq cur[24];
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    struct net_listreq ol = {sizeof old, old};
    struct net_listreq cl = {sizeof cur, cur};
    struct net_listreq size = {0, 0};
    long r = -1;
    if (ioctl(s, code, &ol) == 0 && ioctl(s, NET_SIOCGIFCONF, &cl) == 0 && ioctl(s, code, &size) == 0) {
        int n_old, n_cur;
        const uint32_t ho = net_old_list_digest(old, ol.len, &n_old);
        const uint32_t hc = net_cur_list_digest(cur, cl.len, &n_cur);
        // The sized request counts what the filled one wrote.
        r = n_old == 0 || n_old != n_cur || size.len != ol.len ? 1 : old_rows_agree(ho, hc);
    }
    close(s);
    return r;
}
static long r_oifconf(void) { return net_list_against_current(NET_OSIOCGIFCONF); }
static long r_ooifconf(void) { return net_list_against_current(NET_OOSIOCGIFCONF); }

// Forty bytes hold one old record.
static long r_oifconf_forty(void) {
    unsigned char b[40];
    memset(b, 0x5a, sizeof b);
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_listreq l = {40, b};
    const long r = ioctl(s, NET_OSIOCGIFCONF, &l) == 0 && b[32] == 0x5a ? l.len : -1;
    close(s);
    return r;
}

static int net_oreq(int s, unsigned long code, const char* name, const unsigned char* addr,
                    struct net_oifreq* out) {
    struct net_oifreq q;
    memset(&q, 0, sizeof q);
    memcpy(q.name, name, strlen(name));
    if (addr != 0) memcpy(q.addr, addr, 16);
    const int r = ioctl(s, code, &q);
    if (out != 0) *out = q;
    return r < 0 ? errno : 0;
}

static int net_creq(int s, unsigned long code, const char* name, struct ifreq* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->ifr_name, name, strlen(name));
    return ioctl(s, code, out) < 0 ? errno : 0;
}

// A 4.3 program sets the address and mask of an etest interface with the
// old requests (the family as 16 bits) and reads them, its flags and MTU
// back; the current requests report the same.
static long r_old_ifreqs_etest(void) {
    const char* name = "etest7";
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 1;
    struct ifreq cr;
    if (net_creq(s, SIOCIFCREATE, name, &cr) != 0) return 2;
    static const unsigned char addr[16] = {2, 0, 0, 0, 198, 51, 100, 2};
    static const unsigned char mask[16] = {2, 0, 0, 0, 255, 255, 255, 0};
    struct net_oifreq oa, om, of, ou;
    struct ifreq ca, cm, cf, cu;
    long r;
    // A failing step answers 100 times its place plus its error.
    int step = 0, e = 0;
    if ((++step, e = net_oreq(s, NET_OSIOCSIFADDR, name, addr, 0)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCSIFNETMASK, name, mask, 0)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFADDR, name, 0, &oa)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFNETMASK, name, 0, &om)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFFLAGS, name, 0, &of)) == 0 &&
        (++step, e = net_oreq(s, NET_OSIOCGIFMTU, name, 0, &ou)) == 0 &&
        (++step, e = net_creq(s, NET_SIOCGIFADDR, name, &ca)) == 0 &&
        (++step, e = net_creq(s, NET_SIOCGIFNETMASK, name, &cm)) == 0 &&
        (++step, e = net_creq(s, SIOCGIFFLAGS, name, &cf)) == 0 &&
        (++step, e = net_creq(s, SIOCGIFMTU, name, &cu)) == 0) {
        uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
        // The old answers: a 16-bit family, then the address bytes.
        const struct net_oifreq* o[2] = {&oa, &om};
        const struct ifreq* c[2] = {&ca, &cm};
        for (int i = 0; i < 2; i++) {
            const unsigned char* ca8 = (const unsigned char*)c[i]->ifr_ifru.ifru_space;
            ho = old_digest(ho, (uint32_t)(o[i]->addr[0] | o[i]->addr[1] << 8));
            ho = old_digest_bytes(ho, o[i]->addr + 2, 14);
            hc = old_digest(hc, ca8[1]);
            hc = old_digest_bytes(hc, ca8 + 2, 14);
        }
        short oflags;
        int omtu;
        memcpy(&oflags, of.addr, sizeof oflags);
        memcpy(&omtu, ou.addr, sizeof omtu);
        ho = old_digest(old_digest(ho, (uint32_t)oflags), (uint32_t)omtu);
        hc = old_digest(old_digest(hc, (uint32_t)cf.ifr_ifru.ifru_flags), (uint32_t)cu.ifr_ifru.ifru_mtu);
        // And what was set is what the current query reports.
        const unsigned char* got = (const unsigned char*)ca.ifr_ifru.ifru_space;
        const int set_seen = got[0] == 16 && got[1] == NET_AF_INET && got[4] == addr[4] && got[5] == addr[5] &&
                             got[6] == addr[6] && got[7] == addr[7];
        r = set_seen ? old_rows_agree(ho, hc) : 4;
    } else {
        r = 100L * step + e;
    }
    (void)net_creq(s, SIOCIFDESTROY, name, &cr);
    close(s);
    return r;
}

// An old request for an interface that does not exist.
static long r_old_ifreq_unknown(void) {
    const int s = socket(NET_AF_INET, SOCK_DGRAM, 0);
    struct net_oifreq q;
    const int e = net_oreq(s, NET_OSIOCGIFADDR, "nosuch9", 0, &q);
    close(s);
    return rows_err(e);
}

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("295 on a null context: EFAULT", r_sigreturn14_null, -1, EFAULT),

    // ---- fs

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net
    ROW_BOARD("97 family 99: EPROTONOSUPPORT", r_socket97_family99, -1, EPROTONOSUPPORT),
    ROW_BOARD("97 inet datagram: a datagram socket (type 2)", r_socket97_inet, 2, 0),
    ROW_BOARD("old list 0xc0086914 agrees with the current list", r_oifconf, 0, 0),
    ROW_BOARD("old list 0xc0086924 agrees with the current list", r_ooifconf, 0, 0),
    ROW_BOARD("old list into 40 bytes: one record of 32", r_oifconf_forty, 32, 0),
    ROW_BOARD("old address query on no interface: ENXIO", r_old_ifreq_unknown, -1, ENXIO),
    ROW_PRIV("old address, mask, flags and MTU requests on etest agree with the current", r_old_ifreqs_etest, 0, 0),

    // ---- dev

};

ROWS_MAIN(rows)
