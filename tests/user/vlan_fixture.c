// VLAN interfaces over a real Ethernet interface for the host's peers
// (tests/net/vlan_check.py, tests/net/l2relay.py on the far side).
//
//   vlan_fixture PARENT COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order:
//   v NAME TAG ADDR/LEN  makes NAME, puts it on PARENT with TAG, adds the
//                        address and brings it up: "vlconf NAME TAG MTU"
//   edge                 the requests' refusals on a scratch interface:
//                        "vledge WHAT ERRNO" each
//   w TAG PORT           prints "lfready TAG", then waits for a UDP
//                        datagram "END" on PORT; prints "vlend TAG"
//   r TAG GROUP ADDR PORT  joins GROUP on the interface holding ADDR,
//                        prints "lfready TAG" and reads one datagram on
//                        PORT (20 s at most): "vlrecv TAG LENGTH TEXT",
//                        LENGTH -1 when none came
//   u NAME               takes NAME off its parent: "vlunconf NAME RC"
//   d NAME               destroys NAME: "vldestroy NAME RC"

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"

#define ENOENT 2
#define EBUSY 16
#define EINVAL 22

#define IPPROTO_IP 0
#define IP_ADD_MEMBERSHIP 12

struct ip_mreq {
    uint32_t imr_multiaddr;
    uint32_t imr_interface;
};

#define SIOCSETVLAN 0x80906939ul
#define SIOCGETVLAN 0xc090693aul

struct vlan_config_req {
    char parent[16];
    uint16_t tag;
};
_Static_assert(sizeof(struct vlan_config_req) == 18, "vlan_config_req is 18 bytes");

static const char* parent;
static int ctl = -1;

static void name_into(char* field, const char* name) {
    memset(field, 0, 16);
    for (size_t i = 0; name[i] && i < 15; i++) field[i] = name[i];
}

static int plain(unsigned long cmd, const char* name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    name_into(ifr.ifr_name, name);
    return ioctl(ctl, cmd, &ifr) < 0 ? errno : 0;
}

// A set or get request with its record; the record's address is the
// request's data pointer.
static int vlan_req(unsigned long cmd, const char* name, struct vlan_config_req* vlr) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    name_into(ifr.ifr_name, name);
    void* p = vlr;
    memcpy(ifr.ifr_ifru.ifru_space, &p, sizeof p);
    return ioctl(ctl, cmd, &ifr) < 0 ? errno : 0;
}

static int set_vlan(const char* name, const char* on, unsigned tag) {
    struct vlan_config_req vlr;
    memset(&vlr, 0, sizeof vlr);
    if (on != 0) name_into(vlr.parent, on);
    vlr.tag = (uint16_t)tag;
    return vlan_req(SIOCSETVLAN, name, &vlr);
}

static int get_flags(const char* name, short* flags) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    name_into(ifr.ifr_name, name);
    const int rc = ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0 ? errno : 0;
    *flags = ifr.ifr_ifru.ifru_flags;
    return rc;
}

static int get_mtu(const char* name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    name_into(ifr.ifr_name, name);
    CHECK(ioctl(ctl, SIOCGIFMTU, &ifr) == 0);
    return ifr.ifr_ifru.ifru_mtu;
}

static void do_vlan(const char* name, unsigned tag, const char* addr) {
    CHECK(plain(SIOCIFCREATE, name) == 0);
    CHECK(set_vlan(name, parent, tag) == 0);
    struct vlan_config_req got;
    memset(&got, 0xee, sizeof got);
    CHECK(vlan_req(SIOCGETVLAN, name, &got) == 0);
    CHECK(same(got.parent, parent) && got.tag == tag);
    uint32_t a = 0;
    do_addr_on(name, addr, 0, &a);
    short flags = 0;
    CHECK(get_flags(name, &flags) == 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    name_into(ifr.ifr_name, name);
    ifr.ifr_ifru.ifru_flags = (short)(flags | IFF_UP);
    CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
    printf("vlconf %s %u %d\n", name, tag, get_mtu(name));
}

// What a user sees refused, on an interface of its own.
static void do_edge(void) {
    const char* scratch = "vlan99";
    CHECK(plain(SIOCIFCREATE, scratch) == 0);
    struct {
        const char* what;
        const char* on;
        unsigned tag;
        int want;
    } rows[] = {
        {"tag4096", 0, 4096, EINVAL},
        {"noparent", "nosuch0", 1, ENOENT},
        {"tag4095", 0, 4095, 0},
        {"again", 0, 7, EBUSY},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const int rc = set_vlan(scratch, rows[i].on ? rows[i].on : parent, rows[i].tag);
        printf("vledge %s %d\n", rows[i].what, rc);
        CHECK(rc == rows[i].want);
    }
    struct vlan_config_req got;
    CHECK(vlan_req(SIOCGETVLAN, scratch, &got) == 0);
    CHECK(same(got.parent, parent) && got.tag == 4095);
    CHECK(set_vlan(scratch, 0, 0) == 0);
    CHECK(vlan_req(SIOCGETVLAN, scratch, &got) == 0);
    CHECK(got.parent[0] == '\0' && got.tag == 0);
    // A set request with the parent named in all 16 bytes: the name ends at
    // the 15th.
    struct vlan_config_req full;
    memset(full.parent, 'x', 16);
    for (size_t i = 0; parent[i] && i < 15; i++) full.parent[i] = parent[i];
    full.parent[strlen(parent) < 15 ? strlen(parent) : 15] = 'x';
    full.tag = 3;
    const int rc = vlan_req(SIOCSETVLAN, scratch, &full);
    printf("vledge fullname %d\n", rc);
    CHECK(rc == ENOENT);
    CHECK(plain(SIOCIFDESTROY, scratch) == 0);
}

static void do_wait(const char* tag, unsigned port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    printf("lfready %s\n", tag);
    char buf[64];
    for (;;) {
        const int n = recvfrom(s, buf, sizeof buf - 1, 0, 0, 0);
        if (n < 0) {
            failures++;
            break;
        }
        if (n == 3 && buf[0] == 'E' && buf[1] == 'N' && buf[2] == 'D') break;
    }
    close(s);
    printf("vlend %s\n", tag);
}

// The group reaches the VLAN only if the join went on to the parent's
// filter.
static void do_group(const char* tag, const char* group, const char* addr, unsigned port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    struct ip_mreq mr;
    CHECK(parse_addr(group, &mr.imr_multiaddr));
    CHECK(parse_addr(addr, &mr.imr_interface));
    CHECK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0);
    printf("lfready %s\n", tag);
    char buf[128];
    // Linux sends for a few seconds: a group that never arrives ends the
    // wait rather than the boot.
    struct pollfd pfd = {s, POLLIN, 0};
    const int n = poll(&pfd, 1, 20000) == 1 ? recvfrom(s, buf, sizeof buf - 1, 0, 0, 0) : -1;
    CHECK(n > 0);
    int k = 0;
    while (k < n && k < (int)sizeof buf - 1 && buf[k] > ' ' && buf[k] < 127) k++;
    buf[k] = '\0';
    printf("vlrecv %s %d %s\n", tag, n, k ? buf : "-");
    close(s);
}

int main(int ac, char** av) {
    if (ac < 2) {
        printf("usage: vlan_fixture PARENT COMMAND...\n");
        exit(2);
    }
    parent = av[1];
    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(ctl >= 0);
    for (int a = 2; a < ac; a++) add_words(av[a]);
    for (int i = 0; i < nwords; i++) {
        const char* c = words[i];
        const int left = nwords - i - 1;
        if (same(c, "v") && left >= 3) {
            do_vlan(words[i + 1], num(words[i + 2]), words[i + 3]);
            i += 3;
        } else if (same(c, "edge")) {
            do_edge();
        } else if (same(c, "w") && left >= 2) {
            do_wait(words[i + 1], num(words[i + 2]));
            i += 2;
        } else if (same(c, "r") && left >= 4) {
            do_group(words[i + 1], words[i + 2], words[i + 3], num(words[i + 4]));
            i += 4;
        } else if (same(c, "u") && left >= 1) {
            const int rc = set_vlan(words[i + 1], 0, 0);
            printf("vlunconf %s %d\n", words[i + 1], rc);
            CHECK(rc == 0);
            i++;
        } else if (same(c, "d") && left >= 1) {
            const int rc = plain(SIOCIFDESTROY, words[i + 1]);
            printf("vldestroy %s %d\n", words[i + 1], rc);
            CHECK(rc == 0);
            i++;
        } else {
            printf("vlan_fixture: bad command %s\n", c);
            failures++;
            break;
        }
    }
    printf("lfdone %d\n", failures);
    exit(0);
}
