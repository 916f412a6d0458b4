// The IPv6 services the interface layer, Ethernet and the loopback call
// before IPv6 exists
// (net/inet6_standin.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/route.h"  // struct route_cache
#include "netinet/in_pcb.h"  // struct pcb_header

struct ifnet;
struct in6_ifaddr;
struct ip6_moptions;
struct ip6_pktopts;
struct lwp;
struct mbuf;
struct rtentry;
struct sockaddr;
struct socket;
struct sockopt;

// The records the transports share with IPv6, in the layouts IPv6 will
// keep: the address, its socket address, the header and the pcb.
struct in6_addr {
    union {
        uint8_t s6_addr[16];
        uint16_t s6_addr16[8];
        uint32_t s6_addr32[4];
    };
};
static_assert(sizeof(struct in6_addr) == 16);

struct sockaddr_in6 {
    uint8_t sin6_len;  // 28
    uint8_t sin6_family;  // AF_INET6
    uint16_t sin6_port;  // network order
    uint32_t sin6_flowinfo;
    struct in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);

#define IPV6_VERSION 0x60
#define IPV6_VERSION_MASK 0xf0
#define IPV6_FLOWLABEL_MASK 0x000fffffu  // of the first word, host order
#define IPV6_FLOWINFO_MASK 0x0fffffffu   // traffic class and flow label, host order

struct ip6_hdr {
    uint32_t ip6_flow;  // version, traffic class, flow label; network order
    uint16_t ip6_plen;  // payload length
    uint8_t ip6_nxt;    // next header
    uint8_t ip6_hlim;   // hop limit
    struct in6_addr ip6_src;
    struct in6_addr ip6_dst;
};
static_assert(sizeof(struct ip6_hdr) == 40);

// The first byte: version in the high nibble.
static inline uint8_t ip6_vfc(const struct ip6_hdr* ip6) { return *reinterpret_cast<const uint8_t*>(ip6); }

constexpr bool IN6_IS_ADDR_UNSPECIFIED(const struct in6_addr* a) {
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
// ::ffff:a.b.c.d
constexpr bool IN6_IS_ADDR_V4MAPPED(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr[8] == 0 && a->s6_addr[9] == 0 &&
           a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}
constexpr bool IN6_IS_ADDR_LINKLOCAL(const struct in6_addr* a) {
    return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}
constexpr bool IN6_IS_ADDR_MULTICAST(const struct in6_addr* a) { return a->s6_addr[0] == 0xff; }
// Multicast of link-local scope (2).
constexpr bool IN6_IS_ADDR_MC_LINKLOCAL(const struct in6_addr* a) {
    return a->s6_addr[0] == 0xff && (a->s6_addr[1] & 0x0f) == 0x02;
}
constexpr bool IN6_IS_ADDR_LOOPBACK(const struct in6_addr* a) {
    return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == 0 && a->s6_addr[12] == 0 &&
           a->s6_addr[13] == 0 && a->s6_addr[14] == 0 && a->s6_addr[15] == 1;
}

// Flags of struct in6pcb.
#define IN6PCBF_V6ONLY 0x8000
#define IN6PCBF_LOW_PORT 0x2000000
#define IN6PCBF_EPHEMERAL 0x4000000
#define IN6PCBF_ANY_LOCAL 0x8000000
#define IN6PCBF_MTU_NOTIFY 0x80000000u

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

// What ICMPv6 hands the transports' control input with an error report.
struct ip6_ctlinput_args {
    struct mbuf* packet;             // the ICMPv6 packet, ICMPv6's own
    void* icmp6;                     // its ICMPv6 header
    struct ip6_hdr* ip6;             // the quoted header
    int offset;                      // of the header after the quoted chain
    const struct sockaddr_in6* source;  // quoted source, flow label in sin6_flowinfo
    const struct sockaddr* destination;  // unset
    const struct in6_addr* final_destination;
    void* argument;                  // packet too big: the uint32_t MTU
    uint8_t next_header;
};

typedef void (*in6_pcb_notify_fn)(struct in6pcb* in6p, int error);

extern "C" {

// true when the link address is known (in desten); otherwise neighbour
// discovery holds or frees the packet.
bool nd6_storelladdr(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                     uint8_t* desten, size_t destlen);
void ip6_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);

// The IPv6 protocols' reactions to interface changes; in6_present is true
// when IPv6 is configured.
extern bool in6_present;
void in6_if_up(struct ifnet* ifp);
void in6_if_down(struct ifnet* ifp);
void in6_if_link_up(struct ifnet* ifp);
void in6_if_link_down(struct ifnet* ifp);
// The interface's MTU changed.
void nd6_setmtu(struct ifnet* ifp);

// The IPv6 ephemeral port ranges (net.inet6.ip6.anonportmin, anonportmax,
// lowportmin, lowportmax).
extern int ip6_anonportmin;
extern int ip6_anonportmax;
extern int ip6_lowportmin;
extern int ip6_lowportmax;

// Offers a UDP datagram (header at off) of family af (2 for IPv4 input)
// to the IPv6 sockets bound to src/dst; returns how many took a copy.  m
// stays the caller's.
int udp6_realinput(int af, struct sockaddr_in6* src, struct sockaddr_in6* dst, struct mbuf* m, int off);
// The IPv6-level socket options (op 0 get, 1 set).
int ip6_ctloutput(int op, struct socket* so, struct sockopt* sopt);

// What the transports call of IPv6's pcbs, output, checksums, ICMPv6 and
// neighbour discovery.
extern const struct sockaddr_in6 sa6_any;      // length 28, family 24, all else 0
extern const uint8_t inet6ctlerrmap[21];       // control command -> error
extern int ip6_defhlim;                        // default hop limit
extern int ip6_auto_flowlabel;                 // nonzero: random flow labels
extern int ip6_use_deprecated;                 // accept deprecated local addresses
extern int ip6_use_defzone;
extern int in6_maxmtu;                         // largest MTU of an IPv6 interface

int in6_pcballoc(struct socket* so, struct inpcb_table* table);
int in6_pcbbind(struct in6pcb* in6p, struct mbuf* nam, struct lwp* l);
int in6_pcbconnect(struct in6pcb* in6p, struct mbuf* nam, struct lwp* l);
void in6_pcbdisconnect(struct in6pcb* in6p);
void in6_pcbdetach(struct in6pcb* in6p);
void in6_pcbstate(struct in6pcb* in6p, int state);
struct in6pcb* in6_pcblookup_connect(struct inpcb_table* table, const struct in6_addr* faddr, u_int fport,
                                     const struct in6_addr* laddr, u_int lport, int faith,
                                     struct vtw_match* vp);
struct in6pcb* in6_pcblookup_bind(struct inpcb_table* table, const struct in6_addr* laddr, u_int lport,
                                  int faith);
int in6_pcbnotify(struct inpcb_table* table, const struct sockaddr* dst, u_int fport, const struct sockaddr* src,
                  u_int lport, int cmd, void* cmdarg, in6_pcb_notify_fn notify);
struct rtentry* in6_pcbrtentry(struct in6pcb* in6p);
void in6_rtchange(struct in6pcb* in6p, int error);
void in6_losing(struct in6pcb* in6p);
void in6_pcbpurgeif0(struct inpcb_table* table, struct ifnet* ifp);
void in6_pcbpurgeif(struct inpcb_table* table, struct ifnet* ifp);
// Removes the interface's IPv6 addresses and groups.
void in6_purgeif(struct ifnet* ifp);
void in6_setsockaddr(struct in6pcb* in6p, struct mbuf* nam);
void in6_setpeeraddr(struct in6pcb* in6p, struct mbuf* nam);
// Rewrites an IPv4-mapped sockaddr_in6 in nam into a sockaddr_in.
void in6_sin6_2_sin_in_sock(struct sockaddr* nam);
int in6_control(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);
int sa6_embedscope(struct sockaddr_in6* sin6, int defaultok);

// Owns m on every path.
int ip6_output(struct mbuf* m, struct ip6_pktopts* opt, struct route_cache* ro, int flags,
               struct ip6_moptions* im6o, struct socket* so, struct ifnet** ifpp);
int ip6_optlen(const struct in6pcb* in6p);
uint32_t ip6_randomflowlabel(void);
// 0 when the sum over the pseudo-header and len bytes at off is good.
int in6_cksum(struct mbuf* m, uint8_t nxt, uint32_t off, uint32_t len);
int in6_selecthlim(struct in6pcb* in6p, struct ifnet* ifp);
void ip6_savecontrol(struct in6pcb* in6p, struct mbuf** mp, struct ip6_hdr* ip6, struct mbuf* m);
int in6_localaddr(const struct in6_addr* a);
struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a);
// Nonzero when the address record is flagged deprecated (0x10); NULL: 0.
int in6ifa_deprecated(const struct in6_ifaddr* ia);
// Owns m.
void icmp6_error(struct mbuf* m, int type, int code, int param);
void icmp6_mtudisc_update(struct ip6_ctlinput_args* ip6cp, int validated);
void nd6_nud_hint(struct rtentry* rt, struct in6_addr* dst6, int force);
// The interface's neighbour-discovery link MTU and largest MTU; 0 unknown.
uint32_t nd6_linkmtu_of(const struct ifnet* ifp);
uint32_t nd6_maxmtu_of(const struct ifnet* ifp);

}  // extern "C"
