// Link-layer addresses from a user program, through a link-domain socket:
// the test Ethernet interface etest0's own address (02:00:5e:10:00:00,
// active; locally administered, so no factory address) read with
// SIOCGLIFADDR and net.sdl, a second address from the documentation range
// added, listed, made active (net.sdl follows it) and refused deletion
// while active; the inactive first address deleted, added back and made
// active again, and the second deleted.  Every request's result is printed as
//   lladdr STEP RC ERRNO FLAGS HEX    (HEX: the address record returned)
// and checked here.
//
//   link_addr_calls SDL          as the superuser: makes and destroys etest0
//   link_addr_calls SDL user     as an ordinary user, on the etest0 the test
//                                made: reading is open, changing refused
//   link_addr_calls SDL factory  as the superuser, on the test's lleth0,
//                                whose own address 00:00:5e:00:53:01 is a
//                                factory one: listed so, and never deleted
// SDL is net.sdl's node number.

#include "fs_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "if_user.h"

#define AF_LINK 18
#define CTL_NET 4
#define IFT_ETHER 6

static const char* ifname = "etest0";
static const unsigned char* own;
static const unsigned char etest_own[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x00};
static const unsigned char factory_own[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
// The own address's flags while it is active.
static int own_active = IFLR_ACTIVE;
static const unsigned char second[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x2a};
static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x53, 0x2b};

static int number(const char* s) {
    int n = 0;
    while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    return n;
}

static int same(const void* a, const void* b, size_t n) {
    const unsigned char *p = a, *q = b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 0;
    return 1;
}

static int ls = -1;
static int sdl_node = -1;
static int ifindex;

static void hexline(char* out, const unsigned char* p, int n) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        out[2 * i] = hex[p[i] >> 4];
        out[2 * i + 1] = hex[p[i] & 15];
    }
    out[2 * n] = '\0';
}

// One link address request: the error (0 on success); *lr is what came back.
static int link_req(const char* step, unsigned long cmd, const unsigned char* mac, int alen, uint32_t flags,
                    struct linkreq* lr) {
    memset(lr, 0, sizeof *lr);
    memcpy(lr->name, ifname, strlen(ifname));
    lr->flags = flags;
    lr->prefixlen = (flags & IFLR_PREFIX) ? 8u * (unsigned)alen : 0;
    lr->addr[0] = (unsigned char)(8 + alen);
    lr->addr[1] = AF_LINK;
    lr->addr[6] = (unsigned char)alen;
    if (mac != 0) memcpy(lr->addr + 8, mac, (size_t)alen);
    const int rc = ioctl(ls, cmd, lr);
    const int e = rc == 0 ? 0 : errno;
    char hex[2 * 32 + 1];
    hexline(hex, lr->addr, lr->addr[0] <= 32 ? lr->addr[0] : 32);
    printf("lladdr %s %d %d 0x%x %s\n", step, rc, e, (unsigned)lr->flags, hex);
    return e;
}

// The address record SIOCGLIFADDR returns for mac on etest0.
static int is_record_of(const struct linkreq* lr, const unsigned char* mac) {
    const unsigned char* a = lr->addr;
    const int n = (int)strlen(ifname);
    return a[0] == 8 + n + 6 && a[1] == AF_LINK && (a[2] | a[3] << 8) == ifindex && a[4] == IFT_ETHER && a[5] == n &&
           a[6] == 6 && a[7] == 0 && same(a + 8, ifname, (size_t)n) && same(a + 8 + n, mac, 6);
}

// Lists mac: its flags, or -errno.
static int listed(const char* step, const unsigned char* mac) {
    struct linkreq lr;
    const int e = link_req(step, SIOCGLIFADDR, mac, 6, IFLR_PREFIX, &lr);
    if (e != 0) return -e;
    CHECK(is_record_of(&lr, mac));
    return (int)lr.flags;
}

// net.sdl for etest0: the active address.
static void sdl_is(const char* step, const unsigned char* mac) {
    const int mib[3] = {CTL_NET, sdl_node, ifindex};
    size_t len = 0;
    int rc = __sysctl(mib, 3, 0, &len, 0, 0);
    CHECK(rc == 0 && len == 6);
    unsigned char got[8] = {0};
    len = sizeof got;
    rc = __sysctl(mib, 3, got, &len, 0, 0);
    char hex[2 * 8 + 1];
    hexline(hex, got, len <= 8 ? (int)len : 8);
    printf("lladdr sdl-%s %d %d %u %s\n", step, rc, rc ? errno : 0, (unsigned)len, hex);
    CHECK(rc == 0 && len == 6 && same(got, mac, 6));
}

static int if_request(unsigned long cmd, const char* name, struct ifreq* ifr) {
    memset(ifr, 0, sizeof *ifr);
    memcpy(ifr->ifr_name, name, strlen(name));
    return ioctl(ls, cmd, ifr) == 0 ? 0 : errno;
}

int main(int argc, char** argv) {
    if (argc < 2) exit(1);
    sdl_node = number(argv[1]);
    const int as_user = argc > 2 && argv[2][0] == 'u';
    const int factory = argc > 2 && argv[2][0] == 'f';
    own = etest_own;
    if (factory) {
        ifname = "lleth0";
        own = factory_own;
        own_active = IFLR_ACTIVE | IFLR_FACTORY;
    }
    ls = socket(AF_LINK, SOCK_DGRAM, 0);
    CHECK(ls >= 0);
    if (ls < 0) exit(failures);
    struct ifreq ifr;
    struct linkreq lr;

    if (!as_user && !factory) CHECK(if_request(SIOCIFCREATE, ifname, &ifr) == 0);
    CHECK(if_request(SIOCGIFINDEX, ifname, &ifr) == 0);
    ifindex = ifr.ifr_ifru.ifru_index;
    CHECK(ifindex > 0);

    // Without a prefix the request names the interface's first link address.
    CHECK(link_req("first", SIOCGLIFADDR, 0, 6, 0, &lr) == 0);
    CHECK(lr.flags == (uint32_t)own_active);
    CHECK(is_record_of(&lr, own));
    CHECK(listed("own", own) == own_active);
    sdl_is("own", own);
    {
        const int mib[3] = {CTL_NET, sdl_node, 250};
        unsigned char got[8];
        size_t len = sizeof got;
        CHECK(__sysctl(mib, 3, got, &len, 0, 0) == -1 && errno == ENODEV);
    }

    if (as_user) {
        // The interface-setting authorisation refuses an ordinary user.
        CHECK(link_req("user-add", SIOCALIFADDR, second, 6, 0, &lr) == EPERM);
        CHECK(listed("user-unlisted", second) == -EADDRNOTAVAIL);
        CHECK(link_req("user-activate", SIOCALIFADDR, own, 6, IFLR_ACTIVE, &lr) == EPERM);
        CHECK(link_req("user-delete", SIOCDLIFADDR, own, 6, 0, &lr) == EPERM);
        CHECK(if_request(SIOCIFCREATE, "etest1", &ifr) == EPERM);
        sdl_is("user", own);
        CHECK(close(ls) == 0);
        exit(failures);
    }

    // Malformed: an address of another length, a prefix that is not the
    // whole address, a group address.
    CHECK(link_req("short", SIOCALIFADDR, second, 4, 0, &lr) == EINVAL);
    memset(&lr, 0, sizeof lr);
    memcpy(lr.name, ifname, strlen(ifname));
    lr.flags = IFLR_PREFIX;
    lr.prefixlen = 24;
    lr.addr[0] = 14, lr.addr[1] = AF_LINK, lr.addr[6] = 6;
    memcpy(lr.addr + 8, own, 6);
    CHECK(ioctl(ls, SIOCGLIFADDR, &lr) == -1 && errno == EINVAL);
    CHECK(link_req("group", SIOCALIFADDR, group, 6, 0, &lr) == EINVAL);
    CHECK(listed("unlisted", second) == -EADDRNOTAVAIL);

    // Added: listed with neither flag, the first address still active.
    CHECK(link_req("add", SIOCALIFADDR, second, 6, 0, &lr) == 0);
    CHECK(listed("added", second) == 0);
    CHECK(listed("own-after-add", own) == own_active);
    sdl_is("added", own);
    // Adding it again changes nothing.
    CHECK(link_req("add-again", SIOCALIFADDR, second, 6, 0, &lr) == 0);
    CHECK(listed("added-again", second) == 0);

    // Activated.
    CHECK(link_req("activate", SIOCALIFADDR, second, 6, IFLR_ACTIVE, &lr) == 0);
    CHECK(listed("active", second) == IFLR_ACTIVE);
    CHECK(listed("own-inactive", own) == (own_active & ~IFLR_ACTIVE));
    sdl_is("active", second);
    CHECK(link_req("delete-active", SIOCDLIFADDR, second, 6, 0, &lr) == EBUSY);
    CHECK(listed("still-active", second) == IFLR_ACTIVE);

    if (factory) {
        // The factory address stays, active or not.
        CHECK(link_req("delete-factory", SIOCDLIFADDR, own, 6, 0, &lr) == EBUSY);
        CHECK(listed("factory-kept", own) == IFLR_FACTORY);
        CHECK(link_req("reactivate", SIOCALIFADDR, own, 6, IFLR_ACTIVE, &lr) == 0);
    } else {
        // The inactive first address is no factory one: it can go, and
        // come back.
        CHECK(link_req("delete-own", SIOCDLIFADDR, own, 6, 0, &lr) == 0);
        CHECK(listed("own-deleted", own) == -EADDRNOTAVAIL);
        sdl_is("own-deleted", second);
        CHECK(link_req("readd", SIOCALIFADDR, own, 6, IFLR_ACTIVE, &lr) == 0);
    }
    CHECK(listed("own-active", own) == own_active);
    CHECK(listed("second-inactive", second) == 0);
    sdl_is("reactivated", own);
    CHECK(link_req("delete", SIOCDLIFADDR, second, 6, 0, &lr) == 0);
    CHECK(listed("deleted", second) == -EADDRNOTAVAIL);
    CHECK(link_req("delete-again", SIOCDLIFADDR, second, 6, 0, &lr) == EADDRNOTAVAIL);
    CHECK(link_req("first-after", SIOCGLIFADDR, 0, 6, 0, &lr) == 0);
    CHECK(is_record_of(&lr, own));
    sdl_is("deleted", own);

    if (factory) {
        CHECK(link_req("delete-factory-active", SIOCDLIFADDR, own, 6, 0, &lr) == EBUSY);
    } else {
        CHECK(if_request(SIOCIFDESTROY, ifname, &ifr) == 0);
        CHECK(link_req("gone", SIOCGLIFADDR, 0, 6, 0, &lr) == ENXIO);
    }
    CHECK(close(ls) == 0);
    exit(failures);
}
