// IPv6 packet options (sticky and per-packet), multicast options and the
// IPv6-level socket options.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/route.h"  // struct route_cache
#include "netinet6/in6.h"

struct ifnet;
struct in6_multi_mship;
struct ip6_dest;
struct ip6_hbh;
struct ip6_rthdr;
struct mbuf;
struct socket;
struct sockopt;
typedef struct kauth_cred* kauth_cred_t;

// Option numbers at level 41; the control-message types are the same
// numbers (19-25 in the older numbering).
#define IPV6_UNICAST_HOPS 4
#define IPV6_MULTICAST_IF 9
#define IPV6_MULTICAST_HOPS 10
#define IPV6_MULTICAST_LOOP 11
#define IPV6_JOIN_GROUP 12
#define IPV6_LEAVE_GROUP 13
#define IPV6_PORTRANGE 14
#define IPV6_PORTALGO 17
#define IPV6_2292PKTINFO 19
#define IPV6_2292HOPLIMIT 20
#define IPV6_2292NEXTHOP 21
#define IPV6_2292HOPOPTS 22
#define IPV6_2292DSTOPTS 23
#define IPV6_2292RTHDR 24
#define IPV6_2292PKTOPTIONS 25
#define IPV6_CHECKSUM 26
#define IPV6_V6ONLY 27
#define IPV6_ANY_LOCAL 29
#define IPV6_RTHDRDSTOPTS 35
#define IPV6_RECVPKTINFO 36
#define IPV6_RECVHOPLIMIT 37
#define IPV6_RECVRTHDR 38
#define IPV6_RECVHOPOPTS 39
#define IPV6_RECVDSTOPTS 40
#define IPV6_RECVRTHDRDSTOPTS 41
#define IPV6_USE_MIN_MTU 42
#define IPV6_RECVPATHMTU 43
#define IPV6_PATHMTU 44
#define IPV6_PKTINFO 46
#define IPV6_HOPLIMIT 47
#define IPV6_NEXTHOP 48
#define IPV6_HOPOPTS 49
#define IPV6_DSTOPTS 50
#define IPV6_RTHDR 51
#define IPV6_RECVTCLASS 57
#define IPV6_TCLASS_BYTE 58
#define IPV6_TCLASS 61
#define IPV6_DONTFRAG 62
#define IPV6_PREFER_TEMPADDR 63

// IPV6_PORTRANGE values.
#define IPV6_PORTRANGE_DEFAULT 0
#define IPV6_PORTRANGE_HIGH 1
#define IPV6_PORTRANGE_LOW 2

// Receive-control and mode flags of struct in6pcb's flags.
#define IN6PCBF_RECV_PKTINFO 0x10000
#define IN6PCBF_RECV_HOPLIMIT 0x20000
#define IN6PCBF_RECV_HOPOPTS 0x40000
#define IN6PCBF_RECV_DSTOPTS 0x80000
#define IN6PCBF_RECV_RTHDR 0x100000
#define IN6PCBF_RECV_RTHDRDSTOPTS 0x200000
#define IN6PCBF_RECV_TCLASS 0x400000
#define IN6PCBF_HIGH_PORT 0x1000000
#define IN6PCBF_RFC2292 0x40000000

#define IPV6_DEFAULT_MULTICAST_LOOP 1

// Source and outgoing interface of a packet.
struct in6_pktinfo {
    struct in6_addr ipi6_addr;
    uint32_t ipi6_ifindex;
};
static_assert(sizeof(struct in6_pktinfo) == 20);

// IPV6_JOIN_GROUP / IPV6_LEAVE_GROUP request.
struct ipv6_mreq {
    struct in6_addr ipv6mr_multiaddr;
    uint32_t ipv6mr_interface;
};
static_assert(sizeof(struct ipv6_mreq) == 20);

// IPV6_PATHMTU record.
struct ip6_mtuinfo {
    struct sockaddr_in6 ip6m_addr;
    uint32_t ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);

#define IP6PO_DONTFRAG 0x04

// Packet options; -1 means "not set" in the signed fields.
struct ip6_pktopts {
    int ip6po_hlim;
    struct in6_pktinfo* ip6po_pktinfo;
    struct sockaddr* ip6po_nexthop;  // a sockaddr_in6, zone embedded
    struct route_cache ip6po_nextroute;
    struct ip6_hbh* ip6po_hbh;
    struct ip6_dest* ip6po_dest1;  // before the routing header
    struct ip6_rthdr* ip6po_rthdr;
    struct route_cache ip6po_route;  // to the routing header's first hop
    struct ip6_dest* ip6po_dest2;    // after the routing header
    int ip6po_tclass;
    int ip6po_minmtu;  // -1 multicast only, 0 never, 1 always
    int ip6po_prefer_tempaddr;
    uint32_t ip6po_flags;  // IP6PO_*
};

#define IP6PO_MINMTU_MCASTONLY -1
#define IP6PO_MINMTU_DISABLE 0
#define IP6PO_MINMTU_ALL 1

// Multicast options.
struct ip6_moptions {
    struct ifnet* im6o_multicast_ifp;
    uint8_t im6o_multicast_hlim;
    uint8_t im6o_multicast_loop;
    struct {
        struct in6_multi_mship* lh_first;
    } im6o_memberships;
};

extern "C" {
int ip6_ctloutput(int op, struct socket* so, struct sockopt* sopt);
int ip6_raw_ctloutput(int op, struct socket* so, struct sockopt* sopt);
void ip6_initpktopts(struct ip6_pktopts* opt);
// optname -1 clears all.
void ip6_clearpktopts(struct ip6_pktopts* opt, int optname);
int ip6_setpktopts(struct mbuf* control, struct ip6_pktopts* opt, struct ip6_pktopts* stickyopt,
                   kauth_cred_t cred, int uproto);
int ip6_pcbopt(int optname, const uint8_t* buf, int len, struct ip6_pktopts** pktopt, kauth_cred_t cred,
               int uproto);
struct ip6_pktopts* ip6_copypktopts(const struct ip6_pktopts* src, int canwait);
void ip6_freepcbopts(struct ip6_pktopts* opt);
void ip6_freemoptions(struct ip6_moptions* im6o);
}
