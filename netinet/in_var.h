// IPv4 interface addresses and multicast group records (netinet/in.cpp):
// the address record with its global list and hash, the group record with
// its hash and lock, the address ioctl argument, and the lookups the
// protocols share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "netinet/in.h"
#include "sys/rwlock.h"
#include "sys/sockio.h"

struct igmp_router_info;
struct in_multi;
struct ip_moptions;
struct kauth_cred;
struct route_cache;
struct socket;

// One IPv4 address of an interface.  The generic part comes first, so the
// interface layer's ifaddr pointer and this record are the same address.
struct in_ifaddr {
    struct ifaddr ifa;  // addr/dstaddr/netmask pointers aim at the fields below
    struct in_addr net;  // addr & netmask
    struct in_addr netmask;  // classful mask, narrowed to subnetmask when shorter
    struct in_addr subnet;  // addr & subnetmask
    struct in_addr subnetmask;  // the configured mask
    struct in_addr netbroadcast;  // net | ~netmask
    struct {
        struct in_ifaddr* le_next;
        struct in_ifaddr** le_prev;
    } hash_link;
    struct {
        struct in_ifaddr* tqe_next;
        struct in_ifaddr** tqe_prev;
    } list_link;
    struct sockaddr_in addr;
    struct sockaddr_in dstaddr;  // the peer, or the broadcast address
    struct sockaddr_in sockmask;  // sin_len trimmed to the last non-zero byte
    struct {
        struct in_multi* lh_first;
    } multiaddrs;
    struct in_multi* allhosts;  // 224.0.0.1 joined for this address
    uint16_t idsalt;  // 0..65534
};
#define ia_broadaddr dstaddr

static inline struct in_ifaddr* ifatoia(struct ifaddr* ifa) {
    return reinterpret_cast<struct in_ifaddr*>(ifa);
}

// One group joined on one interface.
struct in_multi {
    struct {
        struct in_multi* le_next;
        struct in_multi** le_prev;
    } hash_link;
    struct igmp_router_info* rti;
    struct ifnet* ifp;
    struct in_addr addr;
    u_int refcount;
    u_int timer;  // IGMP report timer in fast ticks, 0 = not running
    u_int state;  // IGMP membership state
};

// Argument of the add-alias and get-alias requests (64 bytes).
struct in_alias_request {
    char name[IFNAMSIZ];
    struct sockaddr_in addr;
    struct sockaddr_in dstaddr;  // peer or broadcast address
    struct sockaddr_in mask;
};
static_assert(sizeof(struct in_alias_request) == 64);

// Address ioctls of the Internet family (the rest are in sys/sockio.h).
#define SIOCSIFADDR 0x8090690cu  // ifreq
#define SIOCSIFBRDADDR 0x80906913u  // ifreq
#define SIOCSIFNETMASK 0x80906916u  // ifreq
#define SIOCDIFADDR 0x80906919u  // ifreq
#define SIOCAIFADDR 0x8040691au  // in_alias_request
#define SIOCGIFALIAS 0xc040691bu  // in_alias_request
#define SIOCGIFADDR 0xc0906921u  // ifreq
#define SIOCGIFDSTADDR 0xc0906922u  // ifreq
#define SIOCGIFBRDADDR 0xc0906923u  // ifreq
#define SIOCGIFNETMASK 0xc0906925u  // ifreq

// Both hashes: 509 buckets.
#define IN_IFADDR_HASH_SIZE 509u
#define IN_MULTI_HASH_SIZE 509u

struct in_ifaddrhashhead {
    struct in_ifaddr* lh_first;
};
struct in_multihashhead {
    struct in_multi* lh_first;
};
struct in_ifaddrhead_t {
    struct in_ifaddr* tqh_first;
    struct in_ifaddr** tqh_last;
};

// Cursor of in_first_multi/in_next_multi.
struct in_multistep {
    u_int i_n;  // bucket index
    struct in_multi* i_inm;  // next record
};

extern "C" {

extern struct in_ifaddrhead_t in_ifaddrhead;  // creation order
extern struct in_ifaddrhashhead* in_ifaddrhashtbl;
extern u_long in_ifaddrhash;  // hashinit's mask; buckets are picked modulo 509
extern struct in_multihashhead* in_multihashtbl;
extern u_long in_multihash;
extern krwlock_t in_multilock;
extern int in_multientries;
extern int in_maxmtu;
extern int subnetsarelocal;  // net.inet.ip.subnetsarelocal
extern int hostzeroisbroadcast;  // net.inet.ip.hostzerobroadcast

void in_init(void);
int in_control(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);
int in_lifaddr_ioctl(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);
int in_ifinit(struct ifnet* ifp, struct in_ifaddr* ia, const struct sockaddr_in* sin, int scrub);
void in_ifscrub(struct ifnet* ifp, struct in_ifaddr* ia);
int in_scrubprefix(struct in_ifaddr* ia);
void in_purgeaddr(struct ifaddr* ifa);
void in_purgeif(struct ifnet* ifp);
void in_setmaxmtu(void);
void in_len2mask(struct in_addr* mask, u_int len);
void in_socktrim(struct sockaddr_in* sin);
int in_broadcast(struct in_addr a, struct ifnet* ifp);
int in_localaddr(struct in_addr a);
int in_canforward(struct in_addr a);
char* in_fmtaddr(struct in_addr a);
struct sockaddr_in* in_selectsrc(struct sockaddr_in* sin, struct route_cache* ro, int soopts,
                                 struct ip_moptions* mopts, int* errorp);

struct in_multi* in_addmulti(struct in_addr* ap, struct ifnet* ifp);
void in_delmulti(struct in_multi* inm);
struct in_multi* in_lookup_multi(struct in_addr addr, struct ifnet* ifp);
bool in_multi_group(struct in_addr addr, struct ifnet* ifp, int flags);
struct in_multi* in_first_multi(struct in_multistep* step);
struct in_multi* in_next_multi(struct in_multistep* step);
void in_multi_lock(int op);  // RW_READER or RW_WRITER
void in_multi_unlock(void);
int in_multi_lock_held(void);

// Interface attach and detach hooks of the Internet domain.
void* in_domifattach(struct ifnet* ifp);
void in_domifdetach(struct ifnet* ifp, void* aux);

}  // extern "C"

// ---- Lookups shared by the protocols.

// The bucket of address a: its network-order bytes read as one word,
// modulo 509.
static inline struct in_ifaddrhashhead* in_ifaddr_bucket(struct in_addr a) {
    return &in_ifaddrhashtbl[a.s_addr % IN_IFADDR_HASH_SIZE];
}

// The first record of a's hash chain carrying address a, on any interface.
static inline struct in_ifaddr* in_get_ia(struct in_addr a) {
    for (struct in_ifaddr* ia = in_ifaddr_bucket(a)->lh_first; ia != nullptr; ia = ia->hash_link.le_next)
        if (ia->addr.sin_addr.s_addr == a.s_addr) return ia;
    return nullptr;
}

// The record of address a on interface ifp.
static inline struct in_ifaddr* in_get_ia_on_iface(struct in_addr a, struct ifnet* ifp) {
    for (struct in_ifaddr* ia = in_ifaddr_bucket(a)->lh_first; ia != nullptr; ia = ia->hash_link.le_next)
        if (ia->addr.sin_addr.s_addr == a.s_addr && ia->ifa.ifa_ifp == ifp) return ia;
    return nullptr;
}

// The first IPv4 address of ifp, or none.
static inline struct in_ifaddr* in_get_ia_from_ifp(struct ifnet* ifp) {
    for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next)
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) return ifatoia(ifa);
    return nullptr;
}

// in_multi_group flag: the caller already holds in_multilock.
#define IN_MULTI_LOCKED 0x40
