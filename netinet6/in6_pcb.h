// The IPv6 protocol control block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/route.h"  // struct route_cache
#include "netinet/in_pcb.h"  // struct pcb_header
#include "netinet6/ip6.h"

struct ip6_pktopts;
struct ip6_moptions;
struct lwp;
struct ifnet;

// Flags of struct in6pcb.
#define IN6PCBF_V6ONLY 0x8000
#define IN6PCBF_LOW_PORT 0x2000000
#define IN6PCBF_EPHEMERAL 0x4000000
#define IN6PCBF_ANY_LOCAL 0x8000000
#define IN6PCBF_MTU_NOTIFY 0x80000000u
// The receive-control bits a UDP socket may ask for (see ip6_pktopts.h).
#define IN6PCBF_CONTROLOPTS 0xc07f0000u

// The IPv6 pcb; family 24 in its header.
struct in6pcb {
    struct pcb_header head;
    struct route_cache route;
    uint16_t foreign_port;  // network order; 0 unless connected
    uint16_t local_port;    // network order; 0 unless bound
    uint32_t flowinfo;      // first header word as sent, network order
    uint32_t flags;         // IN6PCBF_* and the receive-control bits
    int hop_limit;          // -1: not set
    struct ip6_hdr ip6_template;  // source: local address; destination: foreign
    struct mbuf* options;
    struct ip6_pktopts* output_options;
    struct ip6_moptions* moptions;
    void* icmp6_filter;
    int checksum_offset;
    uint8_t defer_port;
};
static_assert(offsetof(struct in6pcb, head) == 0, "the header comes first");

static inline struct in6_addr& in6pcb_laddr(struct in6pcb* p) { return p->ip6_template.ip6_src; }
static inline struct in6_addr& in6pcb_faddr(struct in6pcb* p) { return p->ip6_template.ip6_dst; }
static inline struct in6pcb* sotoin6pcb(const struct socket* so) {
    auto* ph = static_cast<struct pcb_header*>(so->so_pcb);
    return ph != nullptr && ph->family == AF_INET6 ? reinterpret_cast<struct in6pcb*>(ph) : nullptr;
}

typedef void (*in6_pcb_notify_fn)(struct in6pcb* in6p, int error);

extern "C" {
extern const uint8_t inet6ctlerrmap[21];  // control command -> error

// Once per table, at start-up (may sleep); the first call makes the pool.
void in6_pcbinit(struct inpcb_table* table, int bindhashsize, int connecthashsize);
void in6pcb_poolinit(void);
// 0 or ENOBUFS; never sleeps.
int in6_pcballoc(struct socket* so, struct inpcb_table* table);
int in6_pcbbind(struct in6pcb* in6p, struct mbuf* nam, struct lwp* l);
// Binds sin6's port (an ephemeral one when 0) to the address already in
// the pcb; the pcb's local address is left to the caller on failure.
int in6_pcbbind_port(struct in6pcb* in6p, struct sockaddr_in6* sin6, struct lwp* l);
int in6_pcbconnect(struct in6pcb* in6p, struct mbuf* nam, struct lwp* l);
void in6_pcbdisconnect(struct in6pcb* in6p);
void in6_pcbdetach(struct in6pcb* in6p);
void in6_pcbstate(struct in6pcb* in6p, int state);
struct in6pcb* in6_pcblookup_connect(struct inpcb_table* table, const struct in6_addr* faddr, u_int fport,
                                     const struct in6_addr* laddr, u_int lport, int faith,
                                     struct vtw_match* vp);
// The IPv6 pcb of (laddr, lport) with the fewest wildcards, or NULL; a
// vestige that matches better is reported in *vp instead.
struct in6pcb* in6_pcblookup_port(struct inpcb_table* table, const struct in6_addr* laddr, u_int lport,
                                  int lookup_wildcard, struct vtw_match* vp);
// Bound pcbs only: exact address, then ::ffff:0.0.0.0 (for a mapped
// address), then ::.  faith: only pcbs with IN6PCBF_ANY_LOCAL.
struct in6pcb* in6_pcblookup_bind(struct inpcb_table* table, const struct in6_addr* laddr, u_int lport,
                                  int faith);
// How many pcbs were told; notify may release the pcb it is given.
int in6_pcbnotify(struct inpcb_table* table, const struct sockaddr* dst, u_int fport, const struct sockaddr* src,
                  u_int lport, int cmd, void* cmdarg, in6_pcb_notify_fn notify);
struct rtentry* in6_pcbrtentry(struct in6pcb* in6p);
void in6_rtchange(struct in6pcb* in6p, int error);
void in6_losing(struct in6pcb* in6p);
void in6_pcbpurgeif0(struct inpcb_table* table, struct ifnet* ifp);
void in6_pcbpurgeif(struct inpcb_table* table, struct ifnet* ifp);
void in6_setsockaddr(struct in6pcb* in6p, struct mbuf* nam);
void in6_setpeeraddr(struct in6pcb* in6p, struct mbuf* nam);
int in6_selecthlim(struct in6pcb* in6p, struct ifnet* ifp);
}
