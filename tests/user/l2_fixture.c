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
// Between the phases the kernel test sends frames through the members
// (net/tests/bridge_board_test.cpp) and checks the forwarding matrix.
// Run as the superuser.

#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"
#include "peer_user.h"

int ioctl(int fd, unsigned long cmd, ...);
int close(int fd);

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
static const char bridge[] = "bridge0";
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
    memcpy(ifd.ifd_name, bridge, sizeof bridge);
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
        CHECK(0);
    }
    CHECK(close(sock) == 0);
    exit(failures);
}
