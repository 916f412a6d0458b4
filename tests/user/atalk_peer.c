// AppleTalk on a real Ethernet interface for the host's peers
// (tests/net/atalk_check.py): an address on the interface by the address
// requests of an AppleTalk socket, then DDP sockets the far side talks to.
//
//   atalk_peer IFNAME COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order:
//   a PHASE FIRST LAST NET NODE  adds an address (node acquired by probing);
//                        prints "attime SECONDS" before the request, then
//                        "ataddr PHASE ERRNO NET NODE FIRST LAST" as read back
//   d PHASE              deletes the phase's address: "atdel PHASE ERRNO"
//   e TAG PORT N         DDP echo on PORT: prints "lfready TAG", then echoes
//                        N datagrams back, a line each:
//                        "atddp TAG LENGTH NET NODE PORT"
//   x TAG NET NODE PORT TEXT  sends TEXT from a socket on an automatic port
//                        and waits up to 20 s for the answer:
//                        "atreply TAG LENGTH NET NODE PORT TEXT" or
//                        "atreply TAG none ERRNO"
//   r TAG                prints "lfready TAG" and waits for the host's
//                        datagram on port 200 ("atgo TAG")
//   sleep MS

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"

#define AF_APPLETALK 16
#define SIOCGIFADDR 0xc0906921UL
#define SIOCDIFADDR 0x80906919UL

struct sockaddr_at {
    uint8_t at_length;
    uint8_t at_family;
    uint8_t at_port;
    uint8_t at_pad0;
    uint16_t at_net;  // network order
    uint8_t at_node;
    uint8_t at_pad1;
    uint8_t at_phase;
    uint8_t at_pad2;
    uint16_t at_first_net;
    uint16_t at_last_net;
    uint8_t at_pad3[2];
};
_Static_assert(sizeof(struct sockaddr_at) == 16, "sockaddr_at is 16 bytes");

struct at_aliasreq {
    char ifra_name[16];
    struct sockaddr_at ifra_addr;
    struct sockaddr_at ifra_broadaddr;
    struct sockaddr_at ifra_mask;
};
_Static_assert(sizeof(struct at_aliasreq) == 64, "alias request is 64 bytes");

static const char* ifname;
static char buf[1024];

static struct sockaddr_at sat_of(unsigned net, unsigned node, unsigned port) {
    struct sockaddr_at s;
    memset(&s, 0, sizeof s);
    s.at_length = sizeof s;
    s.at_family = AF_APPLETALK;
    s.at_net = be16(net);
    s.at_node = (uint8_t)node;
    s.at_port = (uint8_t)port;
    return s;
}

static void name_into(char* to) {
    for (size_t i = 0; ifname[i] && i < 15; i++) to[i] = ifname[i];
}

static int atsock(void) {
    const int s = socket(AF_APPLETALK, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    return s;
}

// The phase's address as the interface holds it; errno or 0.
static int get_addr(int s, unsigned phase, struct sockaddr_at* out) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    name_into(r.ifr_name);
    struct sockaddr_at want = sat_of(0, 0, 0);
    want.at_phase = (uint8_t)phase;
    memcpy(r.ifr_ifru.ifru_space, &want, sizeof want);
    if (ioctl(s, SIOCGIFADDR, &r) != 0) return errno;
    memcpy(out, r.ifr_ifru.ifru_space, sizeof *out);
    return 0;
}

static void do_addr(unsigned phase, unsigned first, unsigned last, unsigned net, unsigned node) {
    struct at_aliasreq r;
    memset(&r, 0, sizeof r);
    name_into(r.ifra_name);
    r.ifra_addr = sat_of(net, node, 0);
    r.ifra_addr.at_phase = (uint8_t)phase;
    r.ifra_addr.at_first_net = be16(first);
    r.ifra_addr.at_last_net = be16(last);
    const int s = atsock();
    struct timespec ts;
    CHECK(__clock_gettime50(0, &ts) == 0);
    printf("attime %u\n", (unsigned)ts.tv_sec);
    const int err = ioctl(s, SIOCAIFADDR, &r) == 0 ? 0 : errno;
    struct sockaddr_at got;
    memset(&got, 0, sizeof got);
    const int gerr = get_addr(s, phase, &got);
    CHECK(gerr == 0);
    close(s);
    printf("ataddr %u %d %u %u %u %u\n", phase, err, be16(got.at_net), got.at_node, be16(got.at_first_net),
           be16(got.at_last_net));
}

static void do_delete(unsigned phase) {
    const int s = atsock();
    struct sockaddr_at have;
    int err = get_addr(s, phase, &have);
    if (err == 0) {
        struct ifreq r;
        memset(&r, 0, sizeof r);
        name_into(r.ifr_name);
        have.at_phase = (uint8_t)phase;
        memcpy(r.ifr_ifru.ifru_space, &have, sizeof have);
        err = ioctl(s, SIOCDIFADDR, &r) == 0 ? 0 : errno;
    }
    close(s);
    printf("atdel %u %d\n", phase, err);
}

static int bound(unsigned port) {
    const int s = atsock();
    struct sockaddr_at me = sat_of(0, 0, port);
    CHECK(bind(s, &me, sizeof me) == 0);
    return s;
}

static void do_echo(const char* tag, unsigned port, int count) {
    const int s = bound(port);
    printf("lfready %s\n", tag);
    for (int i = 0; i < count; i++) {
        struct sockaddr_at from;
        socklen_t flen = sizeof from;
        const int n = recvfrom(s, buf, sizeof buf, 0, &from, &flen);
        CHECK(n >= 0);
        if (n < 0) break;
        printf("atddp %s %d %u %u %u\n", tag, n, be16(from.at_net), from.at_node, from.at_port);
        const int sent = sendto(s, buf, (size_t)n, 0, &from, sizeof from);
        if (sent != n) printf("atddp %s echo failed %d %d\n", tag, sent, errno);
        CHECK(sent == n);
    }
    close(s);
}

static void do_exchange(const char* tag, unsigned net, unsigned node, unsigned port, const char* text) {
    // Bound to an automatic port first: network 0, this cable, needs a
    // socket that knows its own network.
    const int s = bound(0);
    struct sockaddr_at to = sat_of(net, node, port);
    const int n = sendto(s, text, strlen(text), 0, &to, sizeof to);
    if (n != (int)strlen(text)) {
        printf("atreply %s none %d\n", tag, errno);
        close(s);
        return;
    }
    struct pollfd p = {s, 1, 0};
    if (poll(&p, 1, 20000) != 1) {
        printf("atreply %s none 0\n", tag);
        close(s);
        return;
    }
    struct sockaddr_at from;
    socklen_t flen = sizeof from;
    const int got = recvfrom(s, buf, sizeof buf - 1, 0, &from, &flen);
    CHECK(got >= 0);
    buf[got < 0 ? 0 : got] = '\0';
    printf("atreply %s %d %u %u %u %s\n", tag, got, be16(from.at_net), from.at_node, from.at_port, buf);
    close(s);
}

static void do_ready(const char* tag) {
    const int s = bound(200);
    printf("lfready %s\n", tag);
    struct sockaddr_at from;
    socklen_t flen = sizeof from;
    CHECK(recvfrom(s, buf, sizeof buf, 0, &from, &flen) >= 0);
    printf("atgo %s\n", tag);
    close(s);
}

int main(int ac, char** av) {
    if (ac < 2) {
        printf("usage: atalk_peer IFNAME COMMAND...\n");
        exit(2);
    }
    ifname = av[1];
    for (int a = 2; a < ac; a++) add_words(av[a]);
    for (int i = 0; i < nwords; i++) {
        const char* c = words[i];
        const int left = nwords - i - 1;
        if (same(c, "a") && left >= 5) {
            do_addr(num(words[i + 1]), num(words[i + 2]), num(words[i + 3]), num(words[i + 4]), num(words[i + 5]));
            i += 5;
        } else if (same(c, "d") && left >= 1) {
            do_delete(num(words[++i]));
        } else if (same(c, "e") && left >= 3) {
            do_echo(words[i + 1], num(words[i + 2]), (int)num(words[i + 3]));
            i += 3;
        } else if (same(c, "x") && left >= 5) {
            do_exchange(words[i + 1], num(words[i + 2]), num(words[i + 3]), num(words[i + 4]), words[i + 5]);
            i += 5;
        } else if (same(c, "r") && left >= 1) {
            do_ready(words[++i]);
        } else if (same(c, "sleep") && left >= 1) {
            msleep((int)num(words[++i]));
        } else {
            printf("atalk_peer: bad command %s\n", c);
            failures++;
            break;
        }
    }
    printf("lfdone %d\n", failures);
    exit(0);
}
