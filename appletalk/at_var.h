// AppleTalk interface addresses: one record per configured address of an
// interface, the list of all of them, the address requests that configure
// them, their routes, and the lookups AARP, DDP and Ethernet use
// (appletalk/at_control.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "appletalk/at.h"
#include "net/if.h"
#include "sys/callout.h"
#include "sys/sockio.h"

struct domain;

// The interface address requests of group 'i' an AppleTalk socket serves.
#ifndef SIOCGIFADDR
#define SIOCGIFADDR 0xc0906921u  // ifreq, address at byte 16
#endif
#ifndef SIOCSIFADDR
#define SIOCSIFADDR 0x8090690cu  // ifreq
#endif
#ifndef SIOCAIFADDR
#define SIOCAIFADDR 0x8040691au  // at_aliasreq
#endif
#ifndef SIOCDIFADDR
#define SIOCDIFADDR 0x80906919u  // ifreq
#endif

struct at_ifaddr {
    // Its address and destination pointers designate `address` (the
    // destination moves to `broadcast` on broadcast and point-to-point
    // interfaces once configured), its netmask pointer `netmask`.
    struct ifaddr ifa;
    // The node's own address; the range part holds the range of the last
    // configuration request.
    struct sockaddr_at address;
    struct sockaddr_at broadcast;
    struct sockaddr_at netmask;
    int flags;  // AA_*
    uint16_t first_net;  // the cable range, network order
    uint16_t last_net;
    int probe_count;  // probes still to send for the candidate
    struct {
        struct at_ifaddr* tqe_next;
        struct at_ifaddr** tqe_prev;
    } link;  // on at_ifaddr
    callout_t probe_callout;  // aarpprobe
};

#define AA_ROUTED 0x1   // routes installed
#define AA_PROBING 0x2  // a node number is being probed
#define AA_PHASE2 0x4   // phase 2 address

#define ifatoaa(ifa) (reinterpret_cast<struct at_ifaddr*>(ifa))
#define aatoifa(aa) (&(aa)->ifa)

// The alias request (64 bytes): only the address is read.
struct at_aliasreq {
    char ifra_name[IFNAMSIZ];
    struct sockaddr_at ifra_addr;
    struct sockaddr_at ifra_broadaddr;
    struct sockaddr_at ifra_mask;
};
static_assert(sizeof(struct at_aliasreq) == 64, "at_aliasreq layout");

struct at_ifaddrhead {
    struct at_ifaddr* tqh_first;
    struct at_ifaddr** tqh_last;
};

extern "C" {

// Every AppleTalk address of every interface.  The first record gives
// unbound sockets their address, so a new record goes in front of a
// loopback interface's record that is first.
extern struct at_ifaddrhead at_ifaddr;

extern struct domain atalkdomain;

// The address requests (get, set, add, delete); ENOTTY for others.
int at_control(u_long cmd, void* data, struct ifnet* ifp);
// Configures aa with the requested address: probes for a free node
// (sleeping), then installs the routes.  The old address is kept on
// failure.
int at_ifinit(struct ifnet* ifp, struct at_ifaddr* aa, const struct sockaddr_at* sat);
// One route to net/node (network order) under the mask masknet/masknode.
int aa_dosingleroute(struct at_ifaddr* aa, uint16_t net, uint8_t node, uint16_t masknet, uint8_t masknode,
                     int cmd, int flags);
// The routes covering networks first..last (host order) in aligned
// power-of-two blocks; RTM_ADD stops at the first error and takes back
// the blocks it added, RTM_DELETE removes every block and returns 0.
int aa_dorangeroute(struct at_ifaddr* aa, u_int first, u_int last, int cmd);
int at_scrub(struct ifnet* ifp, struct at_ifaddr* aa);
void at_purgeaddr(struct ifaddr* ifa);
void at_purgeif(struct ifnet* ifp);

// The interface's address on sat's network (or, in phase 2, whose range
// holds it), or NULL.
struct at_ifaddr* at_ifawithnet(const struct sockaddr_at* sat, struct ifnet* ifp);
// 1 for node 255 on network 0 or on the range of a broadcast interface.
int at_broadcast(const struct sockaddr_at* sat);
int sockaddr_at_cmp(const struct sockaddr* a, const struct sockaddr* b);

}  // extern "C"
