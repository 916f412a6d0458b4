// The interface requests as a user program of this system sees them: the
// 144-byte interface request, the 280-byte link-address request and the
// request codes and flags the test programs use.
#pragma once

#include <stdint.h>

#define IFF_UP 0x1
#define IFF_DEBUG 0x4
#define IFF_PROMISC 0x100

#define SIOCSIFFLAGS 0x80906910ul
#define SIOCGIFFLAGS 0xc0906911ul
#define SIOCALIFADDR 0x8118691cul
#define SIOCGLIFADDR 0xc118691dul
#define SIOCDLIFADDR 0x8118691eul
#define SIOCIFDESTROY 0x80906979ul
#define SIOCIFCREATE 0x8090697aul
#define SIOCGIFMTU 0xc090697eul
#define SIOCSIFMTU 0x8090697ful
#define SIOCGIFINDEX 0xc090698cul
#define SIOCSIFCAP 0x80206975ul

#define IFLR_PREFIX 0x8000
#define IFLR_ACTIVE 0x4000
#define IFLR_FACTORY 0x2000

// The name, then the union.
struct ifreq {
    char ifr_name[16];
    union {
        short ifru_flags;
        int ifru_mtu;
        int ifru_index;
        char ifru_space[128];
    } ifr_ifru;
};
_Static_assert(sizeof(struct ifreq) == 144, "ifreq is 144 bytes");

// The offloads an interface has and those turned on.
struct if_capreq {
    char ifcr_name[16];
    uint64_t ifcr_capabilities;
    uint64_t ifcr_capenable;
};
_Static_assert(sizeof(struct if_capreq) == 32, "if_capreq is 32 bytes");

// Its addresses are sockaddr_dl records: length, family, index (2), type,
// name length, address length, selector length, then the name and the
// address.
struct linkreq {
    char name[16];
    uint32_t flags;
    uint32_t prefixlen;
    unsigned char addr[128];
    unsigned char dstaddr[128];
};
_Static_assert(sizeof(struct linkreq) == 280, "if_linkaddrreq is 280 bytes");
