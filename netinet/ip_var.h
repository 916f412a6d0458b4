// The IPv4 layer's kernel interface: the overlay and option records, the
// per-socket multicast options, the statistics indices, ip_output's
// flags, the net.inet.ip variables and the entry points of input and
// forwarding (ip_input.cpp), output and fragmentation (ip_output.cpp),
// socket options, reassembly, identifiers and checksums.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "netinet/in.h"
#include "netinet/ip.h"

struct ifnet;
struct in_ifaddr;
struct in_multi;
struct inpcb;
struct mbuf;
struct percpu;
struct pfil_head;
struct route_cache;
struct rttimer_queue;
struct socket;
struct sockopt;

// The header as the transport checksums see it: the pseudo-header laid
// over the first 20 bytes of the datagram.
struct ipovly {
    uint8_t ih_x1[9];  // zero while summing
    uint8_t ih_pr;     // protocol
    uint16_t ih_len;   // transport length, network order
    struct in_addr ih_src;
    struct in_addr ih_dst;
};
static_assert(sizeof(struct ipovly) == 20);

// An options buffer's contents: the first hop (0.0.0.0 for none) and the
// option bytes inserted behind the header.
#define MAX_IPOPTLEN 40
struct ipoption {
    struct in_addr ipopt_dst;
    int8_t ipopt_list[MAX_IPOPTLEN];
};
static_assert(sizeof(struct ipoption) == 44);

// Per-socket multicast options, from kmem_intr_alloc; a record back at
// its defaults (no interface, TTL 1, loop 1, no memberships) is freed.
struct ip_moptions {
    struct ifnet* multicast_ifp;    // outgoing interface, none: routing decides
    struct in_addr multicast_addr;  // 0.0.0.n when the interface was named by index, else 0
    uint8_t multicast_ttl;          // IP_DEFAULT_MULTICAST_TTL
    uint8_t multicast_loop;         // IP_DEFAULT_MULTICAST_LOOP
    uint16_t num_memberships;
    struct in_multi* membership[IP_MAX_MEMBERSHIPS];
};
static_assert(offsetof(struct ip_moptions, membership) == sizeof(void*) + 8);
static_assert(sizeof(struct ip_moptions) == sizeof(void*) * 21 + 8);

// Statistics: indices of the per-CPU 64-bit counters of ipstat_percpu.
#define IP_STAT_TOTAL 0          // taken from the queue with an address configured
#define IP_STAT_BADSUM 1         // header checksum errors
#define IP_STAT_TOOSHORT 2       // packet shorter than the total length
#define IP_STAT_TOOSMALL 3       // no room for the 20-byte header
#define IP_STAT_BADHLEN 4        // header length below 20 or not contiguous
#define IP_STAT_BADLEN 5         // total length below the header length
#define IP_STAT_FRAGMENTS 6      // fragments received
#define IP_STAT_FRAGDROPPED 7    // fragments dropped (duplicates, limits, memory)
#define IP_STAT_FRAGTIMEOUT 8    // fragment queues timed out
#define IP_STAT_FORWARD 9        // forwarded
#define IP_STAT_FASTFORWARD 10   // kept for the layout
#define IP_STAT_CANTFORWARD 11   // not forwardable, group not joined, address down
#define IP_STAT_REDIRECTSENT 12  // redirects sent
#define IP_STAT_NOPROTO 13       // no protocol serves the datagram
#define IP_STAT_DELIVERED 14     // delivered to a protocol
#define IP_STAT_LOCALOUT 15      // generated locally
#define IP_STAT_ODROPPED 16      // output dropped
#define IP_STAT_REASSEMBLED 17   // datagrams reassembled
#define IP_STAT_FRAGMENTED 18    // datagrams fragmented
#define IP_STAT_OFRAGMENTS 19    // output fragments created
#define IP_STAT_CANTFRAG 20      // Don't Fragment and too big
#define IP_STAT_BADOPTIONS 21    // option errors
#define IP_STAT_NOROUTE 22       // output without a route
#define IP_STAT_BADVERS 23       // version not 4
#define IP_STAT_RAWOUT 24        // raw output with caller-built headers
#define IP_STAT_BADFRAGS 25      // malformed fragments
#define IP_STAT_RCVMEMDROP 26    // fragments dropped for lack of memory
#define IP_STAT_TOOLONG 27       // reassembled datagrams over 65535 bytes
#define IP_STAT_NOGIF 28         // tunnel packets without a tunnel
#define IP_STAT_BADADDR 29       // illegal source or destination
#define IP_NSTATS 30

// ip_output flags.  0x10 and 0x20 equal SO_DONTROUTE and SO_BROADCAST, so
// a socket's option bits pass through.
#define IP_FORWARDING 0x1       // forwarding: header complete, no new identification
#define IP_RAWOUTPUT 0x2        // the header came from a raw socket
#define IP_RETURNMTU 0x4        // on EMSGSIZE store the MTU in the pcb's error_mtu
#define IP_NOIPNEWID 0x8        // keep the header's identification
#define IP_ROUTETOIF 0x10       // do not route: the interface of the destination's network
#define IP_ALLOWBROADCAST 0x20  // broadcast destinations allowed
#define IP_IGMP_MCAST 0x40      // the caller holds in_multilock
#define IP_MTUDISC 0x400        // path MTU discovery: set Don't Fragment

// The random identification state (ip_id.cpp).
struct ipid_state;

extern "C" {

// net.inet.ip variables (ip_input.cpp unless noted).
extern int ipforwarding;          // forwarding, default 0
extern int ipsendredirects;       // redirect, 1
extern int ip_defttl;             // ttl, 64
extern int ip_forwsrcrt;          // forwsrcrt, 1
extern int ip_directedbcast;      // directed-broadcast, 0
extern int ip_allowsrcrt;         // allowsrcrt, 1
extern int ip_mtudisc;            // mtudisc, 1
extern int ip_mtudisc_timeout;    // mtudisctimeout, 600 seconds
extern int ip_gif_ttl;            // gifttl, 30
extern int ip_gre_ttl;            // grettl, 30
extern int ip_checkinterface;     // checkinterface, 0
extern int ip_do_randomid;        // random_id, 0
extern int ip_do_loopback_cksum;  // do_loopback_cksum, 0
// The IPv4 port ranges (nodes 10, 11, 16, 17; handler sysctl_net_inet_ip_ports).
extern int anonportmin;           // 49152
extern int anonportmax;           // 65535
extern int lowportmin;            // 600
extern int lowportmax;            // 1023
extern int ip_maxfragpackets;     // maxfragpackets, 200 (ip_reass.cpp)

// IP_NSTATS per-CPU uint64_t counters, summed by the stats node.
extern struct percpu* ipstat_percpu;
extern struct pfil_head* inet_pfil_hook;  // family 2's packet-filter hooks
extern struct rttimer_queue* ip_mtudisc_timeout_q;  // path MTU routes' timers
extern struct route_cache ipforward_rt;   // forwarding and ip_rtaddr
extern struct ipid_state* ip_ids;         // random identifications
extern uint16_t ip_id;                    // the sequential identification counter

// ---- Input, forwarding, options, control messages (ip_input.cpp).
void ip_init(void);
void ipintr(void* arg);
// Adds one to counter index of ipstat_percpu.
void ip_statinc(u_int stat);
// Forwards m (consumed); srcrt: source-routed or redirected by a filter,
// so no redirect is sent.
void ip_forward(struct mbuf* m, int srcrt);
// The address of the interface of the route to dst, or NULL.
struct in_ifaddr* ip_rtaddr(struct in_addr dst);
// The reverse of the source route the datagram being delivered ended
// here, as an options buffer (first hop, then the option), or NULL.
struct mbuf* ip_srcroute(void);
// Appends the control messages that inp asked for to the chain at *mp.
void ip_savecontrol(struct inpcb* inp, struct mbuf** mp, struct ip* ip, struct mbuf* m);
void ip_slowtimo(void);
void ip_fasttimo(void);
void ip_drainstub(void);
void ip_drain(void);

// ---- Output and fragmentation (ip_output.cpp).
// Always consumes m.  opt, ro, imo may be NULL; so only for IP_RETURNMTU.
int ip_output(struct mbuf* m, struct mbuf* opt, struct route_cache* ro, int flags, struct ip_moptions* imo,
              struct socket* so);
int ip_fragment(struct mbuf* m, struct ifnet* ifp, u_long mtu);
// Copies the options of ip copied into fragments behind jp's base
// header; the copied length padded to a multiple of 4.
int ip_optcopy(struct ip* ip, struct ip* jp);
u_int ip_optlen(struct inpcb* inp);
// Stores the deferred TCP or UDP checksum; leaves the flags to the caller.
void in_delayed_cksum(struct mbuf* m);

// ---- Socket options and multicast options (ip_ctloutput.cpp).
int ip_ctloutput(int op, struct socket* so, struct sockopt* sopt);
int ip_getoptval(const struct sockopt* sopt, uint8_t* val, u_int limit);
struct ifnet* ip_multicast_if(struct in_addr* a, int* ifindexp);
int ip_setmoptions(struct ip_moptions** imop, const struct sockopt* sopt);
int ip_getmoptions(struct ip_moptions* imo, struct sockopt* sopt);
void ip_freemoptions(struct ip_moptions* imo);

// ---- Reassembly (ip_reass.cpp).
void ip_reass_init(void);
// 0 with *mp NULL (kept or dropped) or the whole datagram; an error
// leaves the fragment to the caller.
int ip_reass_packet(struct mbuf** mp, struct ip* ip);
void ip_reass_slowtimo(void);
void ip_reass_drain(void);

// ---- Identifiers and checksums (ip_id.cpp, in_cksum.cpp).
struct ipid_state* ip_id_init(void);
void ip_id_fini(struct ipid_state* ids);
// Network order, never 0.
uint16_t ip_randomid(struct ipid_state* ids, uint16_t salt);
int in_cksum(struct mbuf* m, int len);
// nxt 0: the plain sum of len bytes at off; else with the pseudo-header.
int in4_cksum(struct mbuf* m, uint8_t nxt, int off, int len);

}  // extern "C"
