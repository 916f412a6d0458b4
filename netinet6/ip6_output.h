// IPv6 output and fragmentation, forwarding and the flow cache,
// identifiers, flow labels, checksums and offload emulation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/route.h"  // struct route_cache
#include "netinet6/ip6.h"

struct ifnet;
struct in6pcb;
struct ip6_moptions;
struct ip6_pktopts;
struct mbuf;
struct rtentry;
struct sockaddr;
struct sockaddr_in6;
struct socket;
struct sockopt;

// ip6_output flags.
#define IPV6_UNSPECSRC 0x01   // the unspecified source is allowed
#define IPV6_FORWARDING 0x02  // the packet is being forwarded
#define IPV6_MINMTU 0x04      // use the minimum MTU

#define IPV6_MMTU 1280     // the minimum link MTU
#define IPV6_MAXPACKET 65535
#define IPV6_MAXOPTHDR 2048  // longest option header kept in a cluster

// The interface capability of cutting TCP/IPv6 segments (if_capenable).
#ifndef IFCAP_TSOv6
#define IFCAP_TSOv6 0x40000
#endif

// A fragment identification or flow label generator.
struct ip6_idgen {
    uint32_t bits;             // width of the result
    uint32_t reseed_interval;  // seconds
    uint32_t max_count;        // values between re-initialisations
    uint32_t gen;              // generator of the multiplicative group
    uint32_t n;                // prime modulus
    uint32_t agen;             // base of the multiplier
    uint32_t m;                // modulus of the congruential step
    uint32_t factors[4];       // prime factors of n - 1, 0 ends
    uint32_t counter;          // values since the last re-initialisation
    uint32_t msb;              // toggled at each re-initialisation
    uint32_t x;
    uint32_t seed;
    uint32_t seed2;
    uint32_t a;
    uint32_t b;
    uint32_t g;
    int64_t reseed_time;  // seconds of time_uptime
};

// What ip6_tso_output hands each segment to.
struct ip6_tso_output_ctx {
    struct ifnet* ifp;
    struct ifnet* origifp;
    const struct sockaddr_in6* dst;
    struct rtentry* rt;
};

// Segment output routine of tcp6_segment: consumes the segment.
typedef int (*tcp6_segment_output_t)(void* ctx, struct mbuf* m);

// A remembered forwarded flow.
struct ip6flow {
    struct {
        struct ip6flow* le_next;
        struct ip6flow** le_prev;
    } ip6f_list;  // on ip6flowlist
    struct {
        struct ip6flow* le_next;
        struct ip6flow** le_prev;
    } ip6f_hash;  // on its bucket
    struct in6_addr ip6f_dst;
    struct in6_addr ip6f_src;
    struct route_cache ip6f_ro;
    uint32_t ip6f_flow;  // first header word, network order
    uint64_t ip6f_uses;
    uint64_t ip6f_last_uses;
    uint64_t ip6f_dropped;
    uint64_t ip6f_forwarded;
    uint32_t ip6f_timer;  // slow tick of expiry; 0: none
};

struct ip6flowhead {
    struct ip6flow* lh_first;
};

#define IP6FLOW_HASHSIZE 64
#define IP6FLOW_MAXFLOWS 256
#define IP6FLOW_TIMER 10  // slow ticks a flow lives without use

extern "C" {
// Flow cache.
extern int ip6_hashsize;
extern struct ip6flowhead* ip6flowtable;
extern int ip6_maxflows;
extern int ip6flow_inuse;
extern struct ip6flowhead ip6flowlist;
// Seconds of the last forwarding log line.
extern int64_t ip6_log_time;

// Owns m on every path.
int ip6_output(struct mbuf* m, struct ip6_pktopts* opt, struct route_cache* ro, int flags,
               struct ip6_moptions* im6o, struct socket* so, struct ifnet** ifpp);
int ip6_getpmtu(struct route_cache* ro_pmtu, struct route_cache* ro, struct ifnet* ifp,
                const struct in6_addr* dst, u_long* mtup, int* alwaysfragp);
void ip6_mloopback(struct ifnet* ifp, struct mbuf* m, const struct sockaddr_in6* dst);
void in6_delayed_cksum(struct mbuf* m);
int ip6_optlen(const struct in6pcb* in6p);

// Forwarding; owns m.
void ip6_forward(struct mbuf* m, int srcrt);

// The flow cache: a standalone component that nothing calls.
size_t ip6flow_hash(const struct ip6_hdr* ip6);
struct ip6flow* ip6flow_lookup(const struct ip6_hdr* ip6);
void ip6flow_create(struct route_cache* ro, struct mbuf* m);
int ip6flow_fastforward(struct mbuf** mp);
void ip6flow_addstats(struct ip6flow* ip6f);
void ip6flow_free(struct ip6flow* ip6f);
struct ip6flow* ip6flow_reap(int just_one);
void ip6flow_slowtimo(void);
void ip6flow_poolinit(void);
int ip6flow_init(int table_size);
int ip6flow_invalidate_all(int new_size);

// Identifiers and flow labels.
extern struct ip6_idgen randomtab_32;
extern struct ip6_idgen randomtab_20;
uint32_t ip6_randomid(void);
uint32_t ip6_randomflowlabel(void);

// The complemented sum over the pseudo-header and len bytes at off, ready
// to store; nxt 0 sums the bytes alone.  Over a received packet whose
// checksum field is in the range, 0 means good.
int in6_cksum(struct mbuf* m, uint8_t nxt, uint32_t off, uint32_t len);

// Offload emulation.
int ip6_tso_output(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
                   struct rtentry* rt);
int ip6_tso_output_callback(void* ctx, struct mbuf* m);
// Cuts m (IPv6 header, TCP header, payload) into segments of segsz payload
// bytes, the last one possibly shorter; consumes m.
int tcp6_segment(struct mbuf* m, tcp6_segment_output_t output, void* ctx);
void ip6_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);

// The IPv6-level socket options (op 0 get, 1 set); see ip6_pktopts.h.
int ip6_ctloutput(int op, struct socket* so, struct sockopt* sopt);
}
