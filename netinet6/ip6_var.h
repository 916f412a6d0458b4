// The IPv6 layer's receive side: statistics (global and per interface),
// the net.inet6.ip6 settings, the arrival-address tag, the input path and
// its header walkers (ip6_input.cpp, dest6.cpp, route6.cpp), and fragment
// reassembly (frag6.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "netinet6/ip6.h"
#include "sys/sysctl.h"

struct ifnet;
struct in6pcb;
struct m_tag;
struct mbuf;
struct percpu;
struct pfil_head;
struct route_cache;

// ---- Statistics: indices of the IP6_NSTATS per-CPU 64-bit counters.
#define IP6_STAT_TOTAL 0          // received (the flow cache's included)
#define IP6_STAT_TOOSHORT 1       // shorter than a length field claims
#define IP6_STAT_TOOSMALL 2       // below the minimum, or options past their header
#define IP6_STAT_FRAGMENTS 3      // fragments received
#define IP6_STAT_FRAGDROPPED 4    // fragments dropped
#define IP6_STAT_FRAGTIMEOUT 5    // dropped after a reassembly timeout
#define IP6_STAT_FRAGOVERFLOW 6   // dropped at a reassembly limit
#define IP6_STAT_FORWARD 7        // forwarded
#define IP6_STAT_CANTFORWARD 8    // not forwarded
#define IP6_STAT_REDIRECTSENT 9   // redirects sent
#define IP6_STAT_DELIVERED 10     // handed to the next header
#define IP6_STAT_LOCALOUT 11      // sent by this node
#define IP6_STAT_ODROPPED 12      // output dropped
#define IP6_STAT_REASSEMBLED 13   // datagrams reassembled
#define IP6_STAT_FRAGMENTED 14    // datagrams fragmented
#define IP6_STAT_OFRAGMENTS 15    // fragments created
#define IP6_STAT_CANTFRAG 16      // never counted
#define IP6_STAT_BADOPTIONS 17    // bad options or header errors
#define IP6_STAT_NOROUTE 18       // no route
#define IP6_STAT_BADVERS 19       // not version 6
#define IP6_STAT_RAWOUT 20        // never counted
#define IP6_STAT_BADSCOPE 21      // address scope errors
#define IP6_STAT_NOTMEMBER 22     // multicast for a group not joined
#define IP6_STAT_NXTHIST 23       // + the fixed header's next header (256)
#define IP6_STAT_M1 279           // one buffer, no external storage
#define IP6_STAT_M2M 280          // chain, no external storage: + receiving index (32)
#define IP6_STAT_M2M_SLOTS 32
#define IP6_STAT_MEXT1 312        // one buffer with external storage
#define IP6_STAT_MEXT2M 313       // chain whose first buffer has external storage
#define IP6_STAT_EXTHDRTOOLONG 314  // never counted
#define IP6_STAT_NOGIF 315        // for the tunnel input, no tunnel took it
#define IP6_STAT_TOOMANYHDR 316   // header chain past the nesting limit
// 317 to 397 are never counted.
#define IP6_STAT_FORWARD_CACHEHIT 398   // ip6_forward_rt hits on input
#define IP6_STAT_FORWARD_CACHEMISS 399  // and misses
#define IP6_STAT_FASTFORWARD 400        // forwarded by the flow cache
#define IP6_STAT_FASTFORWARDFLOWS 401   // flows in use (set, not added)
#define IP6_NSTATS 402

// ---- Per-interface counters: indices into the IP6_IFSTAT_NCOUNTERS
// 64-bit words that the interface's IPv6 data points to.
#define IP6_IFSTAT_IN_RECEIVE 0
#define IP6_IFSTAT_IN_HDRERR 1      // bad version, too short, bad options, second routing header, chain too long
#define IP6_IFSTAT_IN_TOOBIG 2      // too big for the outgoing link (outgoing interface)
#define IP6_IFSTAT_IN_NOROUTE 3     // never counted
#define IP6_IFSTAT_IN_ADDRERR 4
#define IP6_IFSTAT_IN_PROTOUNKNOWN 5
#define IP6_IFSTAT_IN_TRUNCATED 6
#define IP6_IFSTAT_IN_DISCARD 7
#define IP6_IFSTAT_IN_DELIVER 8
#define IP6_IFSTAT_OUT_FORWARD 9    // outgoing interface
#define IP6_IFSTAT_OUT_REQUEST 10
#define IP6_IFSTAT_OUT_DISCARD 11
#define IP6_IFSTAT_OUT_FRAGOK 12
#define IP6_IFSTAT_OUT_FRAGFAIL 13
#define IP6_IFSTAT_OUT_FRAGCREAT 14
#define IP6_IFSTAT_REASS_REQD 15
#define IP6_IFSTAT_REASS_OK 16
#define IP6_IFSTAT_REASS_FAIL 17
#define IP6_IFSTAT_IN_MCAST 18
#define IP6_IFSTAT_OUT_MCAST 19
#define IP6_IFSTAT_NCOUNTERS 20

// ---- The arrival-address tag: the node's own address that best matches
// the destination on the delivering interface.  At most one per packet.
#define PACKET_TAG_INET6 26
struct ip6_aux_record {
    struct in6_addr addr;
    uint32_t zero;        // stays 0
    uint32_t addr_flags;  // that address's flags6
};
static_assert(sizeof(struct ip6_aux_record) == 24);
static_assert(offsetof(struct ip6_aux_record, addr_flags) == 20);

// ---- Fragment reassembly records (frag6.cpp).
// One fragment held for reassembly.
struct frag6_entry {
    struct frag6_entry* down;   // toward larger offsets
    struct frag6_entry** up;
    struct mbuf* m;             // as received, IPv6 header in front
    int offset;                 // of the fragment data in m: fragment header offset + 8
    int frglen;                 // fragment data bytes
    int off;                    // fragment offset in bytes
    uint16_t mff;               // more fragments follow
};

// One datagram being reassembled, keyed by (ident, src, dst).
struct frag6_queue {
    uint8_t nxt;  // from the fragment with offset 0
    struct {
        struct frag6_entry* tqh_first;  // ascending offsets
        struct frag6_entry** tqh_last;
    } frags;
    uint32_t ident;  // network order
    uint8_t ttl;     // slow-timer ticks left
    struct in6_addr src;  // zones embedded
    struct in6_addr dst;
    struct frag6_queue* next;  // on ip6q, newest first
    struct frag6_queue** prev;
    int unfrglen;  // unfragmentable headers' length once offset 0 arrived, else -1
    int nfrag;     // fragments held
};

extern "C" {

// ---- net.inet6.ip6 settings (ip6_sysctl.cpp).
extern int ip6_forwarding;         // forwarding, 0
extern int ip6_sendredirects;      // redirect, 1
extern int ip6_defhlim;            // hlim, 64
extern int ip6_maxfragpackets;     // maxfragpackets, 200 (negative: no limit)
extern int ip6_accept_rtadv;       // accept_rtadv, 0
extern int ip6_rtadv_maxroutes;    // rtadv_maxroutes, 100
extern int ip6_keepfaith;          // keepfaith, 0
extern int ip6_log_interval;       // log_interval, 5
extern int ip6_hdrnestlimit;       // hdrnestlimit, 50 (0: no limit)
extern int ip6_dad_count;          // dad_count, 1
extern int ip6_auto_flowlabel;     // auto_flowlabel, 1
extern int ip6_defmcasthlim;       // defmcasthlim, 1
extern int ip6_gif_hlim;           // gifhlim, 30
extern int ip6_use_deprecated;     // use_deprecated, 1
extern int ip6_rr_prune;           // rr_prune, 5
extern int ip6_v6only;             // v6only, 1
extern int ip6_auto_linklocal;     // auto_linklocal, 1
// Port ranges, handler sysctl_net_inet_ip_ports.
extern int ip6_anonportmin;        // 49152
extern int ip6_anonportmax;        // 65535
extern int ip6_lowportmin;         // 600
extern int ip6_lowportmax;         // 1023
extern int ip6_use_tempaddr;       // use_tempaddr, 0
extern int ip6_prefer_tempaddr;    // prefer_tempaddr, 0
extern int ip6_temp_preferred_lifetime;  // temppltime, 86400
extern int ip6_temp_valid_lifetime;      // tempvltime, 604800
extern int ip6_maxfrags;           // maxfrags, 200 (negative: no limit)
extern int ip6_use_defzone;        // use_defaultzone, 0
extern int ip6_mcast_pmtu;         // mcast_pmtu, 0
extern int ip6_neighborgcthresh;   // neighborgcthresh, 2048
extern int ip6_maxifprefixes;      // maxifprefixes, 16
extern int ip6_maxifdefrouters;    // maxifdefrouters, 16
extern int ip6_maxdynroutes;       // maxdynroutes, 4096

// ---- Input state (ip6_input.cpp).
extern struct percpu* ip6stat_percpu;      // IP6_NSTATS counters per CPU
extern struct pfil_head* inet6_pfil_hook;  // family 24's packet-filter hooks
extern struct route_cache ip6_forward_rt;  // input lookups and forwarding

// Creates the net.inet6.ip6 tree and the protocol map, the queue, the
// reassembly, zone, policy and neighbour state and the timers.
void ip6_init(void);
void ip6intr(void* arg);
// Consumes m on every path.
void ip6_input(struct mbuf* m);
// Adds one to counter stat of the current CPU (no bound check).
void ip6_statinc(u_int stat);
// Adds one to per-interface counter idx of ifp (NULL: nothing).
void in6_ifstat_inc(struct ifnet* ifp, u_int idx);
// The action of the unrecognised option at optp (off: its offset in m):
// its data length to skip it, or -1 when m was consumed.
int ip6_unknown_opt(uint8_t* optp, struct mbuf* m, int off);
// The hop-by-hop header at offset 40 (input, and output's check of the
// header it was given): 0 with *offp past it, -1 when the packet is gone.
int ip6_hopopts_input(uint32_t* plenp, uint32_t* rtalertp, struct mbuf** mp, int* offp);
// Protocol-switch inputs of the destination-options and routing headers.
int dest6_input(struct mbuf** mp, int* offp, int proto);
int route6_input(struct mbuf** mp, int* offp, int proto);
// Appends the control messages in6p asked for to the chain at *mp.
void ip6_savecontrol(struct in6pcb* in6p, struct mbuf** mp, struct ip6_hdr* ip6, struct mbuf* m);
// Queues a path-MTU message for dst (zones embedded) on in6p's socket.
void ip6_notify_pmtu(struct in6pcb* in6p, const struct sockaddr_in6* dst, uint32_t* mtu);
// The next-header byte that names the header at off.
uint8_t* ip6_get_prevhdr(struct mbuf* m, int off);
// One step of the chain from the header proto at off: the following
// header's offset, -1 when there is none.
int ip6_nexthdr(struct mbuf* m, int off, int proto, int* nxtp);
// The offset of the last header reachable from proto at off.
int ip6_lasthdr(struct mbuf* m, int off, int proto, int* nxtp);
// The arrival-address tag: create or find, find, delete, its record.
struct m_tag* ip6_addaux(struct mbuf* m);
struct m_tag* ip6_findaux(struct mbuf* m);
void ip6_delaux(struct mbuf* m);
struct ip6_aux_record* ip6_getdstifaddr(struct mbuf* m);
int sysctl_net_inet6_ip6_stats(SYSCTLFN_ARGS);

// ---- Reassembly (frag6.cpp).
extern unsigned frag6_nfrags;       // fragments in all queues
extern unsigned frag6_nfragpackets;  // queues
void frag6_init(void);
// Row 7's input: the reassembled datagram's next header with *mp and
// *offp replaced (*offp = where the fragment header was), or IPPROTO_DONE.
int frag6_input(struct mbuf** mp, int* offp, int proto);
// For the packet filter: 0 with the whole datagram, EINVAL with *mp NULL.
int ip6_reass_packet(struct mbuf** mp, int offset);
void frag6_freef(struct frag6_queue* q);
void frag6_slowtimo(void);
void frag6_fasttimo(void);
void frag6_drainstub(void);
void frag6_drain(void);

}  // extern "C"
