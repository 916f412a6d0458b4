// inet_peer's commands for IP tunnels (tests/net/tunnel_check.py):
//
//   tif NAME             creates the interface NAME ("gif0"); "intif NAME RC
//                        ERRNO"
//   tun NAME SRC DST     sets its outer addresses (IPv4); "intun NAME RC
//                        ERRNO"
//   tun6 NAME SRC DST    sets its outer addresses (IPv6); "intun6 NAME RC
//                        ERRNO"
//   p2p NAME ADDR PEER   gives it the inner address ADDR with PEER at the
//                        far end; "inp2p NAME RC ERRNO"
//   flags NAME HEX       turns the interface flags HEX on (link0 1000,
//                        link1 2000, link2 4000); "inflags NAME RC ERRNO"

#include "fs_user.h"
#include "if_user.h"
#include "inet6_peer.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define SOCK_DGRAM 2
#define SIOCSIFPHYADDR 0x80406946ul
#define SIOCSIFPHYADDR_IN6 0x8080696eul

static void name_of(char out[16], const char* name) {
    memset(out, 0, 16);
    for (size_t i = 0; name[i] && i < 15; i++) out[i] = name[i];
}

static int parse(const char* text, struct sockaddr_in* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sin_len = sizeof *sa;
    sa->sin_family = AF_INET;
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        while (*text >= '0' && *text <= '9' && digits < 4) v = v * 10 + (unsigned)(*text++ - '0'), digits++;
        if (digits == 0 || v > 255) return -1;
        b[i] = (uint8_t)v;
        if (i < 3 && *text++ != '.') return -1;
    }
    memcpy(&sa->sin_addr, b, 4);
    return *text == '\0' ? 0 : -1;
}

static void report(const char* what, const char* name, int rc) {
    printf("%s %s %d %d\n", what, name, rc, rc < 0 ? errno : 0);
}

static void create(const char* name) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    name_of(r.ifr_name, name);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    report("intif", name, ioctl(s, SIOCIFCREATE, &r));
    close(s);
}

static void pair(unsigned long cmd, const char* what, const char* name, const char* a, const char* b, int host) {
    struct in_aliasreq r;
    memset(&r, 0, sizeof r);
    name_of(r.ifra_name, name);
    CHECK(parse(a, &r.ifra_addr) == 0 && parse(b, &r.ifra_broadaddr) == 0);
    if (host) {
        r.ifra_mask.sin_len = sizeof r.ifra_mask;
        r.ifra_mask.sin_family = AF_INET;
        r.ifra_mask.sin_addr = 0xffffffffu;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    report(what, name, ioctl(s, cmd, &r));
    close(s);
}

static void pair6(const char* name, const char* a, const char* b) {
    struct in6_alias_request r;
    memset(&r, 0, sizeof r);
    name_of(r.name, name);
    r.addr.sin6_len = r.dstaddr.sin6_len = sizeof r.addr;
    r.addr.sin6_family = r.dstaddr.sin6_family = AF_INET6;
    CHECK(parse6(a, r.addr.sin6_addr) && parse6(b, r.dstaddr.sin6_addr));
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    report("intun6", name, ioctl(s, SIOCSIFPHYADDR_IN6, &r));
    close(s);
}

static void flags_on(const char* name, const char* hex) {
    unsigned v = 0;
    for (const char* p = hex; *p; p++) v = v * 16 + (unsigned)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    name_of(r.ifr_name, name);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(s >= 0);
    int rc = ioctl(s, SIOCGIFFLAGS, &r);
    if (rc == 0) {
        r.ifr_ifru.ifru_flags = (short)(r.ifr_ifru.ifru_flags | (short)v);
        rc = ioctl(s, SIOCSIFFLAGS, &r);
    }
    report("inflags", name, rc);
    close(s);
}

int tunnel_command(char** words, int* i, int left) {
    char** w = words + *i;
    const char* c = w[0];
    int used = -1;
    if (same(c, "tif") && left >= 1) {
        create(w[1]);
        used = 1;
    } else if (same(c, "tun") && left >= 3) {
        pair(SIOCSIFPHYADDR, "intun", w[1], w[2], w[3], 0);
        used = 3;
    } else if (same(c, "tun6") && left >= 3) {
        pair6(w[1], w[2], w[3]);
        used = 3;
    } else if (same(c, "flags") && left >= 2) {
        flags_on(w[1], w[2]);
        used = 2;
    } else if (same(c, "p2p") && left >= 3) {
        pair(SIOCAIFADDR, "inp2p", w[1], w[2], w[3], 1);
        used = 3;
    }
    if (used < 0) return 0;
    *i += used;
    return 1;
}
