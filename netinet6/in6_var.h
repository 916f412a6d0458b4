// IPv6 interface addresses (netinet6/in6.cpp), the per-interface IPv6 data
// block, the address ioctls and their argument records
// (netinet6/in6_control.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "net/if.h"
#include "netinet6/in6.h"

struct in6_multi;
struct in6_multi_mship;
struct in6_zone_ids;
struct nd6_ifdata;
struct nd_prefix;
struct rtentry;
struct socket;
struct sockaddr;
struct sockaddr_in;

// Absolute times are seconds of time_second, 0 = never; the relative ones
// are seconds, IN6_LIFETIME_INFINITE = infinite.
struct in6_lifetimes {
    int64_t expire;
    int64_t preferred;
    uint32_t valid_time;
    uint32_t pref_time;
};
static_assert(sizeof(struct in6_lifetimes) == 24);

#define IN6_LIFETIME_INFINITE 0xffffffffu

// flags6 of an address.
#define IN6_IFF_ANYCAST 0x01
#define IN6_IFF_TENTATIVE 0x02
#define IN6_IFF_DUPLICATED 0x04
#define IN6_IFF_DETACHED 0x08
#define IN6_IFF_DEPRECATED 0x10
#define IN6_IFF_NODAD 0x20
#define IN6_IFF_AUTOCONF 0x40
#define IN6_IFF_TEMPORARY 0x80
#define IN6_IFF_NOTREADY (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)

// One IPv6 address of an interface.  The generic part comes first, so the
// interface layer's ifaddr pointer and this record are the same address.
struct in6_ifaddr {
    struct ifaddr ifa;
    struct sockaddr_in6 addr;  // zone embedded
    struct sockaddr_in6 dstaddr;  // point-to-point and loopback only; length 0 unset
    struct sockaddr_in6 prefixmask;  // length 0 until set
    struct in6_ifaddr* next;  // in6_ifaddr, creation order
    struct {
        struct in6_multi* lh_first;
    } multiaddrs;  // groups kept across the interface going down and up
    uint32_t flags6;
    struct in6_lifetimes lifetime;
    int64_t createtime;
    int64_t updatetime;
    struct nd_prefix* prefix;  // holds one count of its reference counter
    struct {
        struct in6_multi_mship* lh_first;
    } memberships;  // newest first
};

static inline struct in6_ifaddr* ifatoia6(struct ifaddr* ifa) { return reinterpret_cast<struct in6_ifaddr*>(ifa); }

// The input of in6_update_ifa and the add request (128 bytes).
struct in6_alias_request {
    char name[IFNAMSIZ];
    struct sockaddr_in6 addr;
    struct sockaddr_in6 dstaddr;
    struct sockaddr_in6 prefixmask;
    uint32_t flags;  // flags6 bits
    struct in6_lifetimes lifetime;
};
static_assert(sizeof(struct in6_alias_request) == 128 && offsetof(struct in6_alias_request, flags) == 100 &&
                  offsetof(struct in6_alias_request, lifetime) == 104,
              "in6_alias_request layout");

// The older add request: both absolute times in 32 bits (120 bytes).
struct in6_alias_request50 {
    char name[IFNAMSIZ];
    struct sockaddr_in6 addr;
    struct sockaddr_in6 dstaddr;
    struct sockaddr_in6 prefixmask;
    uint32_t flags;
    struct {
        int32_t expire;
        int32_t preferred;
        uint32_t valid_time;
        uint32_t pref_time;
    } lifetime;
};
static_assert(sizeof(struct in6_alias_request50) == 120 && offsetof(struct in6_alias_request50, lifetime) == 104,
              "in6_alias_request50 layout");

// Counters of the per-interface statistics blocks.
#define IN6_IFSTAT_NCOUNTERS 20
#define ICMP6_IFSTAT_NCOUNTERS 34

// The per-address requests (288 bytes).
struct in6_if_request {
    char name[IFNAMSIZ];
    union {
        struct sockaddr_in6 addr;
        uint32_t flags6;
        struct in6_lifetimes lifetime;
        uint64_t stats[IN6_IFSTAT_NCOUNTERS];
        uint64_t icmp6_stats[ICMP6_IFSTAT_NCOUNTERS];
    } u;
};
static_assert(sizeof(struct in6_if_request) == 288 && offsetof(struct in6_if_request, u) == 16,
              "in6_if_request layout");

// The generic address request of the interface layer (280 bytes).
using if_laddr_request = struct if_linkaddrreq;

// IPv6 data of one interface (if_afdata[AF_INET6]).
struct in6_ifdata {
    uint64_t* stats;  // IN6_IFSTAT_NCOUNTERS
    uint64_t* icmp6_stats;  // ICMP6_IFSTAT_NCOUNTERS
    struct nd6_ifdata* nd_info;
    struct in6_zone_ids* scope_zones;
    uint32_t prefix_count;
    uint32_t router_count;
};

#if defined(__arm__)
static_assert(sizeof(struct in6_ifdata) == 24);
#endif

static inline struct in6_ifdata* in6_ifdata_of(const struct ifnet* ifp) {
    return static_cast<struct in6_ifdata*>(ifp->if_afdata[AF_INET6]);
}

// Address ioctls of the IPv6 family (the generic and multicast-routing ones
// are in sys/sockio.h and netinet6/ip6_mroute.h).
#define SIOCSIFADDR_IN6 0x8120690cu  // in6_if_request
#define SIOCSIFDSTADDR_IN6 0x8120690eu  // in6_if_request
#define SIOCSIFNETMASK_IN6 0x81206916u  // in6_if_request
#define SIOCDIFADDR_IN6 0x81206919u  // in6_if_request
#define OSIOCAIFADDR_IN6 0x8078691au  // in6_alias_request50
#define SIOCAIFADDR_IN6 0x8080696bu  // in6_alias_request
#define SIOCGIFADDR_IN6 0xc1206921u  // in6_if_request
#define SIOCGIFDSTADDR_IN6 0xc1206922u
#define SIOCGIFNETMASK_IN6 0xc1206925u
#define SIOCGIFAFLAG_IN6 0xc1206949u
#define SIOCGIFALIFETIME_IN6 0xc1206951u
#define OSIOCGIFALIFETIME_IN6 0xc120696au
#define SIOCGIFSTAT_IN6 0xc1206953u
#define SIOCGIFSTAT_ICMP6 0xc1206954u
// Retired prefix requests: EOPNOTSUPP.
#define SIOCSIFPREFIX_IN6 0x80486964u
#define SIOCGIFPREFIX_IN6 0xc0486965u
#define SIOCDIFPREFIX_IN6 0x80486966u
#define SIOCAIFPREFIX_IN6 0x806c6967u
#define SIOCCIFPREFIX_IN6 0x806c6968u
#define SIOCSGIFPREFIX_IN6 0x806c6969u
// Tunnel endpoints: not handled here (ENOTTY).
#define OSIOCSIFPHYADDR_IN6 0x80786946u
#define SIOCSIFPHYADDR_IN6 0x8080696eu
#define SIOCGIFPSRCADDR_IN6 0xc1206947u
#define SIOCGIFPDSTADDR_IN6 0xc1206948u

// in6_update_ifa flags.
#define IN6_IFAUPDATE_DADDELAY 0x1  // random delays before reports and detection

extern "C" {
extern int in6_maxmtu;  // largest MTU of an IPv6 interface
extern struct in6_ifaddr* in6_ifaddr;  // every address, creation order

// The reactions to interface changes.
void in6_if_up(struct ifnet* ifp);
void in6_if_down(struct ifnet* ifp);
void in6_if_link_up(struct ifnet* ifp);
void in6_if_link_down(struct ifnet* ifp);
// Removes the interface's IPv6 addresses and groups.
void in6_purgeif(struct ifnet* ifp);
int in6_control(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);

// The inet6 domain's interface hooks: the in6_ifdata block.
void* in6_domifattach(struct ifnet* ifp);
void in6_domifdetach(struct ifnet* ifp, void* data);

int in6_update_ifa(struct ifnet* ifp, struct in6_alias_request* ifra, struct in6_ifaddr* ia, int flags);
void in6_purgeaddr(struct ifaddr* ifa);
void in6_unlink_ifa(struct in6_ifaddr* ia, struct ifnet* ifp);
void in6_ifloop_request(int cmd, struct ifaddr* ifa);
void in6_ifaddloop(struct ifaddr* ifa);
void in6_ifremloop(struct ifaddr* ifa);

struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a);
struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet* ifp, uint32_t ignoreflags);
struct in6_ifaddr* in6_ifawithifp(struct ifnet* ifp, const struct in6_addr* dst);
int in6_localaddr(const struct in6_addr* a);
int in6_is_addr_deprecated(const struct sockaddr_in6* sa6);
// Nonzero when the address record is flagged deprecated (0x10); NULL: 0.
int in6ifa_deprecated(const struct in6_ifaddr* ia);

int in6_matchlen(const struct in6_addr* a, const struct in6_addr* b);
int in6_are_prefix_equal(const struct in6_addr* a, const struct in6_addr* b, int len);
void in6_prefixlen2mask(struct in6_addr* mask, int len);
// lim: end of the bytes to look at; NULL or beyond the 16 bytes: all 16.
int in6_mask2len(const struct in6_addr* mask, const uint8_t* lim);
// One of 8 rotating static buffers: valid until eight further calls.
char* ip6_sprintf(const struct in6_addr* a);

void in6_sin6_2_sin(struct sockaddr_in* sin, const struct sockaddr_in6* sin6);
void in6_sin_2_v4mapsin6(const struct sockaddr_in* sin, struct sockaddr_in6* sin6);
// Rewrites an IPv4-mapped sockaddr_in6 in nam into a sockaddr_in.
void in6_sin6_2_sin_in_sock(struct sockaddr* nam);
void in6_sin_2_v4mapsin6_in_sock(struct sockaddr** nam);

int in6_if2idlen(const struct ifnet* ifp);
void in6_setmaxmtu(void);
int in6if_do_dad(const struct ifnet* ifp);
}

// A route or lookup key for an address: family and length set, port, flow
// label and scope zero.
inline struct sockaddr_in6 sin6_of(const struct in6_addr& a) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr = a;
    return s;
}
