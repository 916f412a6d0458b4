// The layer-2 board fixture: cloned Ethernet interfaces joined to bridges
// through the interface requests on a local-domain socket, as a
// configuration program does it.  argv[1] chooses the phase:
//   "setup":    etest20..22 and bridge0 made and brought up, the three
//               joined; then a table of bridge requests with their expected
//               results (members, refusals, lengths, directions, times,
//               listings), the record layouts as user programs see them,
//               and the forwarding queue's nodes net.interfaces.bridge0.fwdq;
//   "teardown": the address table the kernel's frames left behind, listed;
//               the bridge destroyed, its former members no longer
//               promiscuous, the interfaces destroyed;
//   "wire SECS": bridge0 over the board's tlp0, tlp1 and tlp2 for Linux on
//               their taps (tests/net/bridge_check.py): "lfready bridge",
//               SECS seconds of relaying, then every address entry as
//               "l2_fixture: entry IF aa:bb:cc:dd:ee:ff" and
//               "l2_fixture: done".
//   "taps":     bridge0 over three taps cloned from /l2/tap: frames
//               written to one tap's descriptor read back from the others
//               (the forwarding matrix, a station that moves), the address
//               table after it, the members gone with their descriptors;
//   "vlan":     vlan0 (VID 5) over a tap: tagged ARP requests written to
//               the tap are answered tagged, 64 bytes at least, other VIDs
//               and untagged ones not;
//   "agr":      agr0 over two taps with no partner: LACPDUs of one system
//               on both, both ports distributing once defaulted, an ARP
//               request answered out of exactly one port, sixteen askers'
//               replies spread over both, each asker's always on one;
//   "lacp":     agr0 and agr1 over two tap pairs that this program relays:
//               every port's last LACPDU in sync, collecting and
//               distributing with the other system as partner;
//   "stp":      bridge0 and bridge1 over two relayed tap pairs with the
//               spanning tree: bridge0 (priority 0x1000) forwards on both,
//               bridge1 blocks exactly one port; a broadcast crosses the
//               loop once; with bridge1's root port cut the other forwards.
// Between the first phases the kernel test sends frames through the members
// (net/tests/bridge_board_test.cpp) and checks the forwarding matrix.
// Run as the superuser.

#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "peer_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);
int open(const char* path, int flags, ...);
long read(int fd, void* buf, size_t len);
long write(int fd, const void* buf, size_t len);

#define O_RDWR 2
#define TAPGIFNAME 0x40906500ul
#define SIOCSETVLAN 0x80906939ul
#define SIOCSETAGR 0x80906939ul
#define SIOCGETAGR 0xc090693aul

#define IFF_RUNNING 0x40
#define SIOCSDRVSPEC 0x801c697bul
#define SIOCGDRVSPEC 0xc01c697bul

struct if_drvspec_req {
    char ifd_name[16];
    uint32_t ifd_cmd;
    uint32_t ifd_len;
    void* ifd_data;
};
_Static_assert(sizeof(struct if_drvspec_req) == 28, "if_drvspec_req is 28 bytes");

struct member_req {
    char name[16];
    uint32_t flags;
    uint8_t state, priority, path_cost, portno;
};
_Static_assert(sizeof(struct member_req) == 24, "bridge_member_req is 24 bytes");

struct list_req {
    uint32_t len;
    void* buf;
};
_Static_assert(sizeof(struct list_req) == 8, "the list records are 8 bytes");

struct addr_req {
    char name[16];
    uint32_t expire;
    uint8_t flags;
    uint8_t addr[6];
    uint8_t pad;
};
_Static_assert(sizeof(struct addr_req) == 28, "bridge_addr_req is 28 bytes");

enum { ADD = 0, DEL = 1, GIFFLAGS = 2, SIFFLAGS = 3, SCACHE = 4, GCACHE = 5, GIFS = 6, RTS = 7, SADDR = 8,
       STO = 9, GTO = 10, DADDR = 11, FLUSH = 12, GPRI = 13, SPRI = 14, GHT = 15, SHT = 16, GFD = 17, SFD = 18,
       GMA = 19, SMA = 20, SIFPRIO = 21, SIFCOST = 22 };

static const char* const members[] = {"etest20", "etest21", "etest22"};
static const char* bridge = "bridge0";
static int sock;

static int ifreq_call(unsigned long cmd, const char* name, short flags, struct ifreq* out) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_ifru.ifru_flags = flags;
    int r = ioctl(sock, cmd, &ifr);
    if (out != 0) *out = ifr;
    return r < 0 ? errno : 0;
}

static short flags_of(const char* name) {
    struct ifreq got;
    CHECK(ifreq_call(SIOCGIFFLAGS, name, 0, &got) == 0);
    return got.ifr_ifru.ifru_flags;
}

static int drv(int get, uint32_t cmd, void* arg, uint32_t len) {
    struct if_drvspec_req ifd;
    memset(&ifd, 0, sizeof ifd);
    memcpy(ifd.ifd_name, bridge, strlen(bridge));
    ifd.ifd_cmd = cmd;
    ifd.ifd_len = len;
    ifd.ifd_data = arg;
    int r = ioctl(sock, get ? SIOCGDRVSPEC : SIOCSDRVSPEC, &ifd);
    return r < 0 ? errno : 0;
}

static int member_call(int get, uint32_t cmd, const char* name, struct member_req* io) {
    struct member_req req;
    memset(&req, 0, sizeof req);
    if (io != 0) req = *io;
    memset(req.name, 0, sizeof req.name);
    memcpy(req.name, name, strlen(name) < 16 ? strlen(name) : 16);
    int e = drv(get, cmd, &req, sizeof req);
    if (io != 0) *io = req;
    return e;
}

static int setting(int get, uint32_t cmd, uint32_t* value, uint32_t len) { return drv(get, cmd, value, len); }

// One request of the table: which command, how it is sent, what comes back.
struct row {
    const char* what;
    int get;
    uint32_t cmd;
    const char* name;  // member requests; NULL: a 4-byte setting
    uint32_t value;    // the setting, or the member request's flags
    uint32_t len;      // 0: the command's own length
    int error;
    int check;  // a setting read back: its expected value
};

static const struct row rows[] = {
    {"member twice", 0, ADD, "etest20", 0, 0, EEXIST, -1},
    {"no such interface", 0, ADD, "etest99", 0, 0, ENOENT, -1},
    {"no such member", 0, DEL, "etest99", 0, 0, ENOENT, -1},
    {"command 23", 0, 23, 0, 0, 4, EINVAL, -1},
    {"get form of a set", 1, SCACHE, 0, 5, 4, EINVAL, -1},
    {"set form of a get", 0, GCACHE, 0, 5, 4, EINVAL, -1},
    {"wrong length", 0, SCACHE, 0, 5, 8, EINVAL, -1},
    {"limit unchanged", 1, GCACHE, 0, 0, 4, 0, 100},
    {"time-out", 0, STO, 0, 600, 4, 0, -1},
    {"time-out read", 1, GTO, 0, 0, 4, 0, 600},
    {"hello 0", 0, SHT, 0, 0, 4, EINVAL, -1},
    {"hello 1", 0, SHT, 0, 1, 4, 0, -1},
    {"hello read", 1, GHT, 0, 0, 4, 0, 1},
    {"forward delay 0", 0, SFD, 0, 0, 4, EINVAL, -1},
    {"forward delay read", 1, GFD, 0, 0, 4, 0, 15},
    {"max age 0", 0, SMA, 0, 0, 4, EINVAL, -1},
    {"max age read", 1, GMA, 0, 0, 4, 0, 20},
    {"priority", 0, SPRI, 0, 0xffff, 4, 0, -1},
    {"priority read", 1, GPRI, 0, 0, 4, 0, 0xffff},
    {"member flags", 0, SIFFLAGS, "etest21", 0x3, 0, 0, -1},
    {"member flags of a stranger", 0, SIFFLAGS, "etest99", 0x3, 0, ENOENT, -1},
};

static void run_rows(void) {
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const struct row* r = &rows[i];
        int e;
        uint32_t v = r->value;
        if (r->name != 0) {
            struct member_req req;
            memset(&req, 0, sizeof req);
            req.flags = r->value;
            e = member_call(r->get, r->cmd, r->name, &req);
        } else {
            e = setting(r->get, r->cmd, &v, r->len);
        }
        if (e != r->error) printf("l2_fixture: %s: %d, expected %d\n", r->what, e, r->error);
        CHECK(e == r->error);
        if (r->check >= 0 && e == 0) {
            uint32_t mask = r->cmd == GHT || r->cmd == GFD || r->cmd == GMA ? 0xff
                            : r->cmd == GPRI                                ? 0xffff
                                                                             : 0xffffffffu;
            if ((v & mask) != (uint32_t)r->check) printf("l2_fixture: %s: read %lu\n", r->what, (unsigned long)(v & mask));
            CHECK((v & mask) == (uint32_t)r->check);
        }
    }
}

static void list_members(void) {
    struct member_req recs[4];
    struct list_req l = {0, recs};
    memset(recs, 0xee, sizeof recs);
    CHECK(drv(1, GIFS, &l, sizeof l) == 0);
    CHECK(l.len == 72);
    l.len = 47;
    CHECK(drv(1, GIFS, &l, sizeof l) == 0);
    CHECK(l.len == 72 && ((unsigned char*)recs)[0] == 0xee);
    l.len = sizeof recs;
    CHECK(drv(1, GIFS, &l, sizeof l) == 0);
    CHECK(l.len == 72);
    for (int i = 0; i < 3; i++) {
        CHECK(same(recs[i].name, members[2 - i]));  // newest first
        CHECK(recs[i].flags == 3 && recs[i].priority == 128 && recs[i].path_cost == 55);
        struct member_req one;
        memset(&one, 0, sizeof one);
        CHECK(member_call(1, GIFFLAGS, members[2 - i], &one) == 0);
        CHECK(one.portno == recs[i].portno && one.flags == 3);
    }
    l.buf = (void*)16;
    CHECK(drv(1, GIFS, &l, sizeof l) == EFAULT);
}

// The number of the child of mib[0..depth) called name, or -1: the node
// records (96 bytes: number at 4, name at 8) of a query.
static int child(int* mib, unsigned depth, const char* name) {
    static char nodes[96 * 16];
    static uint32_t query[24] = {0x01000000};  // a node record: the version
    size_t len = sizeof nodes;
    mib[depth] = -2;
    if (__sysctl(mib, depth + 1, nodes, &len, query, sizeof query) != 0) return -1;
    for (size_t i = 0; i + 96 <= len; i += 96) {
        if (same(nodes + i + 8, name)) {
            int n;
            memcpy(&n, nodes + i + 4, 4);
            return n;
        }
    }
    return -1;
}

static void forwarding_queue_nodes(void) {
    int mib[8] = {4};
    unsigned depth = 1;
    static const char* const path[] = {"interfaces", "bridge0", "fwdq"};
    for (size_t i = 0; i < 3; i++) {
        const int n = child(mib, depth, path[i]);
        if (n < 0) printf("l2_fixture: no node %s\n", path[i]);
        CHECK(n >= 0);
        if (n < 0) return;
        mib[depth++] = n;
    }
    static const struct {
        const char* name;
        int value;
    } leaves[] = {{"len", 0}, {"maxlen", 256}, {"drops", 0}};
    for (size_t i = 0; i < 3; i++) {
        mib[depth] = child(mib, depth, leaves[i].name);
        CHECK(mib[depth] >= 0);
        int v = -1;
        size_t len = sizeof v;
        CHECK(__sysctl(mib, depth + 1, &v, &len, NULL, 0) == 0);
        CHECK(len == sizeof v && v == leaves[i].value);
    }
    // maxlen is writable, the counts are not.
    mib[depth] = child(mib, depth, "maxlen");
    int v = 128;
    CHECK(__sysctl(mib, depth + 1, NULL, NULL, &v, sizeof v) == 0);
    v = -1;
    size_t len = sizeof v;
    CHECK(__sysctl(mib, depth + 1, &v, &len, NULL, 0) == 0 && v == 128);
    v = 256;
    CHECK(__sysctl(mib, depth + 1, NULL, NULL, &v, sizeof v) == 0);
    mib[depth] = child(mib, depth, "drops");
    CHECK(__sysctl(mib, depth + 1, NULL, NULL, &v, sizeof v) != 0);
}

static void setup(void) {
    for (int i = 0; i < 3; i++) {
        CHECK(ifreq_call(SIOCIFCREATE, members[i], 0, 0) == 0);
        CHECK(ifreq_call(SIOCSIFFLAGS, members[i], IFF_UP, 0) == 0);
    }
    CHECK(ifreq_call(SIOCIFCREATE, bridge, 0, 0) == 0);
    CHECK(ifreq_call(SIOCIFCREATE, bridge, 0, 0) == EEXIST);
    for (int i = 0; i < 3; i++) {
        CHECK(member_call(0, ADD, members[i], 0) == 0);
        CHECK((flags_of(members[i]) & IFF_PROMISC) != 0);
    }
    run_rows();
    list_members();
    forwarding_queue_nodes();
    CHECK(ifreq_call(SIOCSIFFLAGS, bridge, IFF_UP, 0) == 0);
    CHECK((flags_of(bridge) & IFF_RUNNING) != 0);
    // A zero-length address listing is no size query.
    struct list_req l = {0, 0};
    CHECK(drv(1, RTS, &l, sizeof l) == 0 && l.len == 0);
}

static void teardown(int learned) {
    struct addr_req recs[16];
    struct list_req l = {sizeof recs, recs};
    CHECK(drv(1, RTS, &l, sizeof l) == 0);
    CHECK(l.len % sizeof recs[0] == 0);
    const int n = (int)(l.len / sizeof recs[0]);
    if (n < learned) printf("l2_fixture: %d entries, expected at least %d\n", n, learned);
    CHECK(n >= learned);
    for (int i = 0; i < n; i++) {
        CHECK(recs[i].flags == 0 && recs[i].pad == 0);
        CHECK(recs[i].expire > 0 && recs[i].expire <= 600);
        CHECK(same(recs[i].name, "etest20") || same(recs[i].name, "etest21") || same(recs[i].name, "etest22"));
    }
    struct member_req flush;
    memset(&flush, 0, sizeof flush);
    CHECK(drv(0, FLUSH, &flush, sizeof flush) == 0);
    l.len = sizeof recs;
    CHECK(drv(1, RTS, &l, sizeof l) == 0 && l.len == 0);

    CHECK(member_call(0, DEL, "etest21", 0) == 0);
    CHECK((flags_of("etest21") & IFF_PROMISC) == 0);
    CHECK(ifreq_call(SIOCIFDESTROY, bridge, 0, 0) == 0);
    for (int i = 0; i < 3; i++) {
        CHECK((flags_of(members[i]) & IFF_PROMISC) == 0);
        CHECK(ifreq_call(SIOCIFDESTROY, members[i], 0, 0) == 0);
    }
}

static void wire(unsigned secs) {
    static const char* const tulips[] = {"tlp0", "tlp1", "tlp2"};
    CHECK(ifreq_call(SIOCIFCREATE, bridge, 0, 0) == 0);
    for (int i = 0; i < 3; i++) {
        CHECK(ifreq_call(SIOCSIFFLAGS, tulips[i], IFF_UP, 0) == 0);
        CHECK(member_call(0, ADD, tulips[i], 0) == 0);
    }
    CHECK(ifreq_call(SIOCSIFFLAGS, bridge, IFF_UP, 0) == 0);
    printf("lfready bridge\n");
    for (unsigned ms = 0; ms < secs * 1000; ms += 500) msleep(500);
    struct addr_req recs[32];
    struct list_req l = {sizeof recs, recs};
    CHECK(drv(1, RTS, &l, sizeof l) == 0);
    for (unsigned i = 0; i < l.len / sizeof recs[0]; i++) {
        const uint8_t* a = recs[i].addr;
        printf("l2_fixture: entry %s %02x:%02x:%02x:%02x:%02x:%02x\n", recs[i].name, a[0], a[1], a[2], a[3], a[4],
               a[5]);
    }
    CHECK(ifreq_call(SIOCIFDESTROY, bridge, 0, 0) == 0);
    for (int i = 0; i < 3; i++) CHECK((flags_of(tulips[i]) & IFF_PROMISC) == 0);
    printf("l2_fixture: done\n");
}

// ---- Cloned taps: the program holds the far end of every member's cable.

#define MAXTAPS 4

// The user library has no memcmp: 0 when equal.
static int bytes_differ(const void* a, const void* b, size_t n) {
    const unsigned char *p = a, *q = b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 1;
    return 0;
}
#define memcmp bytes_differ
static int tapfd[MAXTAPS];
static char tapname[MAXTAPS][16];
static unsigned char frame_buf[2048];

// Up unless they are to join an aggregation first: up, they would hold
// IPv6 link-local addresses, and a port joining holds none.
static void taps_open(int n, int up) {
    for (int i = 0; i < n; i++) {
        tapfd[i] = open("/l2/tap", O_RDWR);
        CHECK(tapfd[i] >= 0);
        char rec[144];
        memset(rec, 0, sizeof rec);
        CHECK(ioctl(tapfd[i], TAPGIFNAME, rec) == 0);
        rec[15] = '\0';
        memcpy(tapname[i], rec, 16);
        if (up) CHECK(ifreq_call(SIOCSIFFLAGS, tapname[i], IFF_UP, 0) == 0);
    }
}

// A tap whose descriptor came from the cloning node goes with it.
static void taps_close(int n) {
    for (int i = 0; i < n; i++) {
        CHECK(ifreq_call(SIOCIFDESTROY, tapname[i], 0, 0) == EBUSY);
        CHECK(close(tapfd[i]) == 0);
        struct ifreq gone;
        CHECK(ifreq_call(SIOCGIFFLAGS, tapname[i], 0, &gone) == ENXIO);
    }
}

// One frame the kernel has queued on tap i, or 0 when none is.
static long tap_take(int i) {
    struct pollfd p = {tapfd[i], POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    const long n = read(tapfd[i], frame_buf, sizeof frame_buf);
    CHECK(n > 0);
    return n > 0 ? n : 0;
}

static void taps_drain(int n) {
    for (int i = 0; i < n; i++)
        while (tap_take(i) > 0) {
        }
}

static void tap_put(int i, const unsigned char* f, size_t n) { CHECK(write(tapfd[i], f, n) == (long)n); }

static int add_member(const char* name, uint32_t flags) {
    struct member_req req;
    memset(&req, 0, sizeof req);
    int e = member_call(0, ADD, name, 0);
    if (e != 0 || flags == 0) return e;
    CHECK(member_call(1, GIFFLAGS, name, &req) == 0);
    req.flags = flags;
    return member_call(0, SIFFLAGS, name, &req);
}

static void host_addr(unsigned char* a, int h) {
    static const unsigned char base[6] = {0x02, 0x00, 0x5e, 0x10, 0x21, 0x00};
    memcpy(a, base, 6);
    a[5] = (unsigned char)(0x30 + h);
}

enum tap_dest { T_HOST, T_BCAST, T_MCAST };

// Frames written to tap `in` from host `src`; which taps carry them out.
static const struct tap_row {
    int in;
    enum tap_dest kind;
    int dest, src;
    unsigned out;
} tap_rows[] = {
    {0, T_BCAST, 0, 0, 0x6},  // flooded; host 0 learned behind tap 0
    {1, T_BCAST, 0, 1, 0x5},  // host 1 behind tap 1
    {2, T_HOST, 0, 2, 0x1},   // known: out of tap 0 alone
    {0, T_HOST, 1, 0, 0x2},   // known: out of tap 1 alone
    {0, T_HOST, 0, 3, 0x0},   // both on tap 0's side: dropped
    {1, T_HOST, 7, 1, 0x5},   // unknown: flooded
    {2, T_MCAST, 0, 2, 0x3},  // a group: flooded
    {2, T_BCAST, 0, 0, 0x3},  // host 0 moves behind tap 2
    {1, T_HOST, 0, 1, 0x4},   // and is reached there
};

// Where the table puts each host at the end (tap index), -1: absent.
static const int tap_where[8] = {2, 1, 2, 0, -1, -1, -1, -1};

static void taps_matrix(void) {
    taps_open(3, 1);
    bridge = "bridge0";
    CHECK(ifreq_call(SIOCIFCREATE, bridge, 0, 0) == 0);
    for (int i = 0; i < 3; i++) CHECK(add_member(tapname[i], 0) == 0);
    CHECK(ifreq_call(SIOCSIFFLAGS, bridge, IFF_UP, 0) == 0);
    msleep(200);
    taps_drain(3);
    static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    for (size_t r = 0; r < sizeof tap_rows / sizeof tap_rows[0]; r++) {
        const struct tap_row* t = &tap_rows[r];
        unsigned char f[60];
        memset(f, 0, sizeof f);
        if (t->kind == T_HOST) host_addr(f, t->dest);
        else if (t->kind == T_BCAST) memset(f, 0xff, 6);
        else memcpy(f, mcast, 6);
        host_addr(f + 6, t->src);
        f[12] = 0x88;  // an experimental type no protocol takes
        f[13] = 0xb5;
        f[14] = (unsigned char)r;
        tap_put(t->in, f, sizeof f);
        msleep(100);
        unsigned out = 0;
        for (int i = 0; i < 3; i++) {
            long n;
            while ((n = tap_take(i)) > 0)
                if (n == (long)sizeof f && memcmp(frame_buf, f, sizeof f) == 0) out |= 1u << i;
        }
        if (out != t->out) printf("l2_fixture: tap row %d: out on 0x%x, expected 0x%x\n", (int)r, out, t->out);
        CHECK(out == t->out);
    }
    struct addr_req recs[16];
    struct list_req l = {sizeof recs, recs};
    CHECK(drv(1, RTS, &l, sizeof l) == 0);
    int seen[8] = {0};
    for (unsigned i = 0; i < l.len / sizeof recs[0]; i++) {
        unsigned char a[6];
        host_addr(a, 0);
        if (memcmp(recs[i].addr, a, 5) != 0) continue;  // the taps' own traffic
        const int h = recs[i].addr[5] - 0x30;
        CHECK(h >= 0 && h < 8 && tap_where[h] >= 0);
        if (h < 0 || h >= 8 || tap_where[h] < 0) continue;
        seen[h]++;
        if (!same(recs[i].name, tapname[tap_where[h]]))
            printf("l2_fixture: host %d behind %s, expected %s\n", h, recs[i].name, tapname[tap_where[h]]);
        CHECK(same(recs[i].name, tapname[tap_where[h]]));
    }
    for (int h = 0; h < 8; h++) CHECK(seen[h] == (tap_where[h] >= 0));
    taps_close(3);
    // Their descriptors closed, the taps have left the bridge.
    struct member_req m[4];
    struct list_req ml = {sizeof m, m};
    CHECK(drv(1, GIFS, &ml, sizeof ml) == 0 && ml.len == 0);
    CHECK(ifreq_call(SIOCIFDESTROY, bridge, 0, 0) == 0);
}

// ---- VLAN over a tap.

struct vlan_config_req {
    char vlr_parent[16];
    uint16_t vlr_tag;
};
_Static_assert(sizeof(struct vlan_config_req) == 18, "vlan_config_req is 18 bytes");

static int data_req(unsigned long cmd, const char* name, void* data) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strlen(name));
    memcpy(ifr.ifr_ifru.ifru_space, &data, sizeof data);
    return ioctl(sock, cmd, &ifr) < 0 ? errno : 0;
}

static unsigned char asker[6] = {0x02, 0x00, 0x5e, 0x10, 0x22, 0x01};

// An ARP request from 10.97.net.2 for 10.97.net.1 at f, tagged with vid
// unless vid < 0: its length.
static size_t arp_request(unsigned char* f, int vid, int net) {
    memset(f, 0, 64);
    memset(f, 0xff, 6);
    memcpy(f + 6, asker, 6);
    size_t o = 12;
    if (vid >= 0) {
        f[12] = 0x81;
        f[14] = (unsigned char)(vid >> 8);
        f[15] = (unsigned char)vid;
        o = 16;
    }
    static const unsigned char head[8] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4};
    memcpy(f + o, head, 8);
    f[o + 9] = 1;
    memcpy(f + o + 10, asker, 6);
    const unsigned char spa[4] = {10, 97, (unsigned char)net, 2}, tpa[4] = {10, 97, (unsigned char)net, 1};
    memcpy(f + o + 16, spa, 4);
    memcpy(f + o + 26, tpa, 4);
    return vid >= 0 ? 64 : 60;
}

// f (n bytes) is the ARP reply of 10.97.net.1 to the asker, behind VID
// vid or untagged (vid < 0).
static int is_arp_reply(const unsigned char* f, long n, int vid, int net) {
    size_t o = 12;
    if (vid >= 0) {
        if (n < 16 || f[12] != 0x81 || f[13] != 0 || ((f[14] & 0xf) << 8 | f[15]) != vid) return 0;
        o = 16;
    }
    const unsigned char spa[4] = {10, 97, (unsigned char)net, 1};
    return n >= (long)(o + 30) && f[o] == 0x08 && f[o + 1] == 0x06 && f[o + 9] == 2 &&
           memcmp(f + o + 16, spa, 4) == 0 && memcmp(f + o + 20, asker, 6) == 0 && memcmp(f, asker, 6) == 0;
}

static const struct vlan_row {
    int vid;  // -1: untagged
    int answered;
} vlan_rows[] = {{5, 1}, {6, 0}, {-1, 0}, {5, 1}};

static void vlan_over_tap(void) {
    taps_open(1, 1);
    CHECK(ifreq_call(SIOCIFCREATE, "vlan0", 0, 0) == 0);
    struct vlan_config_req vlr;
    memset(&vlr, 0, sizeof vlr);
    memcpy(vlr.vlr_parent, tapname[0], strlen(tapname[0]));
    vlr.vlr_tag = 5;
    CHECK(data_req(SIOCSETVLAN, "vlan0", &vlr) == 0);
    uint32_t a;
    do_addr_on("vlan0", "10.97.5.1/24", 0, &a);
    msleep(200);
    for (size_t r = 0; r < sizeof vlan_rows / sizeof vlan_rows[0]; r++) {
        unsigned char f[64];
        const size_t n = arp_request(f, vlan_rows[r].vid, 5);
        tap_put(0, f, n);
        msleep(100);
        int answers = 0;
        long got;
        while ((got = tap_take(0)) > 0) {
            // Everything leaving is tagged with VID 5 and at least the
            // minimum frame once the tag is in.
            const int tagged = got >= 16 && frame_buf[12] == 0x81 && frame_buf[13] == 0;
            if (tagged && (((frame_buf[14] & 0xf) << 8 | frame_buf[15]) != 5 || got < 64))
                printf("l2_fixture: vlan row %d: a tagged frame of %ld bytes, VID %d\n", (int)r, got,
                       (frame_buf[14] & 0xf) << 8 | frame_buf[15]);
            CHECK(!tagged || (((frame_buf[14] & 0xf) << 8 | frame_buf[15]) == 5 && got >= 64));
            if (is_arp_reply(frame_buf, got, 5, 5)) {
                answers++;
                CHECK(got == 64);
            }
            CHECK(!is_arp_reply(frame_buf, got, -1, 5));
        }
        if (answers != vlan_rows[r].answered) printf("l2_fixture: vlan row %d: %d answers\n", (int)r, answers);
        CHECK(answers == vlan_rows[r].answered);
    }
    CHECK(ifreq_call(SIOCIFDESTROY, "vlan0", 0, 0) == 0);
    taps_close(1);
}

// ---- Link aggregation over taps.

struct agr_ioc_req {
    int32_t ar_version;
    int32_t ar_cmd;
    void* ar_buf;
    uint32_t ar_buflen;
};
_Static_assert(sizeof(struct agr_ioc_req) == 16, "agr_ioc_req is 16 bytes");

static int agr_port(const char* agr, int cmd, const char* port) {
    char name[16];
    memset(name, 0, sizeof name);
    memcpy(name, port, strlen(port));
    struct agr_ioc_req ar = {2, cmd, name, sizeof name};
    return data_req(SIOCSETAGR, agr, &ar);
}

// The collecting|distributing flags of the first two ports of agr, ORed
// as (port 0) | (port 1) << 2, or -1.
static int agr_flags(const char* agr) {
    struct {
        uint32_t n;
        struct {
            char name[16];
            uint32_t flags;
        } rec[2];
    } list;
    memset(&list, 0, sizeof list);
    struct agr_ioc_req ar = {2, 3, &list, sizeof list};
    if (data_req(SIOCGETAGR, agr, &ar) != 0 || list.n != 2) return -1;
    return (int)((list.rec[0].flags & 3) | (list.rec[1].flags & 3) << 2);
}

static int is_lacpdu(const unsigned char* f, long n) {
    static const unsigned char slow[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
    return n >= 124 && memcmp(f, slow, 6) == 0 && f[12] == 0x88 && f[13] == 0x09 && f[14] == 1;
}

#define LACP_ACTOR_SYSTEM 20
#define LACP_ACTOR_STATE 32
#define LACP_PARTNER_SYSTEM 40
#define LACP_IN_SERVICE 0x38  // synchronization, collecting, distributing

static void agr_make(const char* agr, int first) {
    CHECK(ifreq_call(SIOCIFCREATE, agr, 0, 0) == 0);
    for (int i = first; i < first + 2; i++) {
        const int e = agr_port(agr, 1, tapname[i]);
        if (e != 0) printf("l2_fixture: %s joins %s: %d\n", tapname[i], agr, e);
        CHECK(e == 0);
        CHECK(ifreq_call(SIOCSIFFLAGS, tapname[i], IFF_UP, 0) == 0);
    }
}

static void agr_unmake(const char* agr, int first) {
    CHECK(ifreq_call(SIOCIFDESTROY, agr, 0, 0) == EBUSY);  // ports still in it
    for (int i = first; i < first + 2; i++) CHECK(agr_port(agr, 2, tapname[i]) == 0);
    CHECK(ifreq_call(SIOCIFDESTROY, agr, 0, 0) == 0);
}

static void agr_over_taps(void) {
    taps_open(2, 0);
    agr_make("agr0", 0);
    uint32_t a;
    do_addr_on("agr0", "10.97.6.1/24", 0, &a);
    int lacpdus[2] = {0, 0}, replies[2] = {0, 0}, flags = -1;
    unsigned char system[2][6];
    for (int s = 0; s < 30 && (replies[0] + replies[1] == 0 || lacpdus[0] == 0 || lacpdus[1] == 0); s++) {
        flags = agr_flags("agr0");
        if (flags == 0xf) {
            unsigned char f[64];
            tap_put(0, f, arp_request(f, -1, 6));
        }
        msleep(500);
        for (int i = 0; i < 2; i++) {
            long n;
            while ((n = tap_take(i)) > 0) {
                if (is_lacpdu(frame_buf, n)) {
                    memcpy(system[i], frame_buf + LACP_ACTOR_SYSTEM, 6);
                    lacpdus[i]++;
                }
                if (is_arp_reply(frame_buf, n, -1, 6)) replies[i]++;
            }
        }
    }
    printf("l2_fixture: agr lacpdus %d %d replies %d %d flags 0x%x\n", lacpdus[0], lacpdus[1], replies[0],
           replies[1], flags);
    CHECK(lacpdus[0] > 0 && lacpdus[1] > 0 && memcmp(system[0], system[1], 6) == 0);
    CHECK(flags == 0xf);
    CHECK(replies[0] + replies[1] == 1);
    // Sixteen askers, each asking twice: each one's replies leave by one
    // port, the same both times, and the askers use both ports.
    int port_of[16], used = 0;
    for (int round = 0; round < 2; round++) {
        for (int h = 0; h < 16; h++) {
            asker[5] = (unsigned char)(0x40 + h);
            unsigned char f[64];
            tap_put(h & 1, f, arp_request(f, -1, 6));
            msleep(50);
            int on = -1, n_replies = 0;
            for (int i = 0; i < 2; i++) {
                long n;
                while ((n = tap_take(i)) > 0)
                    if (is_arp_reply(frame_buf, n, -1, 6)) {
                        on = i;
                        n_replies++;
                    }
            }
            CHECK(n_replies == 1);
            if (round == 0) {
                port_of[h] = on;
                used |= on >= 0 ? 1 << on : 0;
            } else if (on != port_of[h]) {
                printf("l2_fixture: agr: asker %d answered on %d, before on %d\n", h, on, port_of[h]);
                CHECK(0);
            }
        }
    }
    asker[5] = 0x01;
    printf("l2_fixture: agr ports used 0x%x\n", used);
    CHECK(used == 3);
    agr_unmake("agr0", 0);
    taps_close(2);
}

// A cut cable: tap i is down and the relay passes nothing to or from it.
static int cut[MAXTAPS];

// Frames between tap i and tap i+2 carried both ways for ms milliseconds;
// each_frame sees every one with the tap it left.
static void relay(int ms, void (*each_frame)(int from, long n)) {
    for (int t = 0; t < ms; t += 20) {
        for (int i = 0; i < 4; i++) {
            long n;
            while (!cut[i] && (n = tap_take(i)) > 0) {
                if (each_frame != 0) each_frame(i, n);
                if (!cut[(i + 2) % 4]) tap_put((i + 2) % 4, frame_buf, (size_t)n);
            }
        }
        msleep(20);
    }
}

static unsigned char last_pdu[4][64];
static int pdus[4];

static void keep_lacpdu(int from, long n) {
    if (!is_lacpdu(frame_buf, n)) return;
    memcpy(last_pdu[from], frame_buf, 64);
    pdus[from]++;
}

static void lacp_between_guests(void) {
    taps_open(4, 0);
    agr_make("agr0", 0);
    agr_make("agr1", 2);
    CHECK(ifreq_call(SIOCSIFFLAGS, "agr0", IFF_UP, 0) == 0);
    CHECK(ifreq_call(SIOCSIFFLAGS, "agr1", IFF_UP, 0) == 0);
    // Distributing sets no need-to-transmit: the bit shows in the next
    // periodic LACPDU, 30 s apart with long time-outs.
    relay(45000, keep_lacpdu);
    for (int i = 0; i < 4; i++) {
        const unsigned char* p = last_pdu[i];
        const unsigned char* other = last_pdu[(i + 2) % 4];
        printf("l2_fixture: lacp %s: %d pdus, state 0x%02x\n", tapname[i], pdus[i], p[LACP_ACTOR_STATE]);
        CHECK(pdus[i] > 0);
        CHECK((p[LACP_ACTOR_STATE] & LACP_IN_SERVICE) == LACP_IN_SERVICE);
        CHECK(memcmp(p + LACP_PARTNER_SYSTEM, other + LACP_ACTOR_SYSTEM, 6) == 0);
        CHECK(memcmp(p + LACP_ACTOR_SYSTEM, other + LACP_ACTOR_SYSTEM, 6) != 0);
    }
    CHECK(agr_flags("agr0") == 0xf && agr_flags("agr1") == 0xf);
    agr_unmake("agr0", 0);
    agr_unmake("agr1", 2);
    taps_close(4);
}

// ---- The spanning tree between two guest bridges.

static const unsigned char* marker;
static int marked;

static void count_marked(int from, long n) {
    (void)from;
    if (n == 60 && memcmp(frame_buf, marker, 60) == 0) marked++;
}

static void stp_states(const char* const* bridges, int* state) {
    for (int i = 0; i < 4; i++) {
        bridge = bridges[i / 2];
        struct member_req m;
        memset(&m, 0, sizeof m);
        CHECK(member_call(1, GIFFLAGS, tapname[i], &m) == 0);
        state[i] = m.state;
        printf("l2_fixture: stp %s %s state %d\n", bridge, tapname[i], state[i]);
    }
}

static void stp_between_guests(void) {
    taps_open(4, 1);
    static const char* const bridges[2] = {"bridge0", "bridge1"};
    for (int b = 0; b < 2; b++) {
        bridge = bridges[b];
        CHECK(ifreq_call(SIOCIFCREATE, bridge, 0, 0) == 0);
        for (int i = 2 * b; i < 2 * b + 2; i++) CHECK(add_member(tapname[i], 0x7) == 0);
        uint32_t v = 1;
        CHECK(setting(0, SHT, &v, 4) == 0);
        v = 4;
        CHECK(setting(0, SFD, &v, 4) == 0);
        v = 6;
        CHECK(setting(0, SMA, &v, 4) == 0);
        v = b == 0 ? 0x1000 : 0x8000;
        CHECK(setting(0, SPRI, &v, 4) == 0);
        CHECK(ifreq_call(SIOCSIFFLAGS, bridge, IFF_UP, 0) == 0);
    }
    // tap i of bridge0 is cabled to tap i+2 of bridge1: a loop.
    relay(20000, 0);
    int state[4];
    stp_states(bridges, state);
    CHECK(state[0] == 3 && state[1] == 3);  // the root's ports are designated
    CHECK((state[2] == 3 && state[3] == 4) || (state[2] == 4 && state[3] == 3));
    // A broadcast from a third host on tap 0's cable crosses the loop once.
    unsigned char f[60];
    memset(f, 0, sizeof f);
    memset(f, 0xff, 6);
    host_addr(f + 6, 5);
    f[12] = 0x88;
    f[13] = 0xb5;
    tap_put(0, f, sizeof f);
    marked = 0;
    marker = f;
    relay(3000, count_marked);
    if (marked != 1) printf("l2_fixture: stp: the broadcast left %d times\n", marked);
    CHECK(marked == 1);
    // Bridge1's root port cut: after max age its other port forwards.
    const int root_port = state[2] == 3 ? 2 : 3;
    CHECK(ifreq_call(SIOCSIFFLAGS, tapname[root_port], 0, 0) == 0);
    cut[root_port] = 1;
    relay(20000, 0);
    stp_states(bridges, state);
    CHECK(state[5 - root_port] == 3);
    CHECK(state[root_port] == 0);
    cut[root_port] = 0;
    for (int b = 0; b < 2; b++) {
        bridge = bridges[b];
        CHECK(ifreq_call(SIOCIFDESTROY, bridge, 0, 0) == 0);
    }
    bridge = "bridge0";
    taps_close(4);
}

static const struct {
    const char* name;
    void (*run)(void);
} tap_phases[] = {
    {"taps", taps_matrix}, {"vlan", vlan_over_tap}, {"agr", agr_over_taps},
    {"lacp", lacp_between_guests}, {"stp", stp_between_guests},
};

int main(int argc, char** argv) {
    sock = socket(AF_LOCAL, SOCK_DGRAM, 0);
    CHECK(sock >= 0);
    if (argc > 1 && same(argv[1], "setup")) {
        setup();
    } else if (argc > 2 && same(argv[1], "wire")) {
        unsigned secs = 0;
        for (const char* p = argv[2]; *p >= '0' && *p <= '9'; p++) secs = secs * 10 + (unsigned)(*p - '0');
        wire(secs);
    } else if (argc > 2 && same(argv[1], "teardown")) {
        teardown(argv[2][0] - '0');
    } else {
        int found = 0;
        for (size_t i = 0; argc > 1 && i < sizeof tap_phases / sizeof tap_phases[0]; i++)
            if (same(argv[1], tap_phases[i].name)) {
                printf("l2_fixture: phase %s\n", argv[1]);
                tap_phases[i].run();
                found = 1;
            }
        CHECK(found);
    }
    CHECK(close(sock) == 0);
    exit(failures);
}
