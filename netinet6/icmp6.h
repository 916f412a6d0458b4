// ICMPv6 (RFC 4443): the message header, types and codes, the raw-socket
// type filter, the statistics and per-interface counters, the settings
// and the services the IPv6 layer and the transports call
// (netinet6/icmp6.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "netinet6/ip6.h"

struct ifnet;
struct mbuf;
struct rtentry;
struct rttimer;
struct rttimer_queue;
struct sockaddr;
struct socket;
struct sockopt;
struct sysctlnode;

// The 8-byte header every message starts with; multi-byte fields in
// network order.
struct icmp6_hdr {
    uint8_t icmp6_type;
    uint8_t icmp6_code;
    uint16_t icmp6_cksum;
    union {
        uint32_t icmp6_un_data32[1];  // parameter problem pointer, MTU
        uint16_t icmp6_un_data16[2];  // echo identifier and sequence
        uint8_t icmp6_un_data8[4];
    } icmp6_dataun;
};
static_assert(sizeof(struct icmp6_hdr) == 8);
static_assert(offsetof(struct icmp6_hdr, icmp6_dataun) == 4);

#define icmp6_data32 icmp6_dataun.icmp6_un_data32
#define icmp6_data16 icmp6_dataun.icmp6_un_data16
#define icmp6_data8 icmp6_dataun.icmp6_un_data8
#define icmp6_pptr icmp6_data32[0]
#define icmp6_mtu icmp6_data32[0]
#define icmp6_id icmp6_data16[0]
#define icmp6_seq icmp6_data16[1]
#define icmp6_maxdelay icmp6_data16[0]

// Types.  Below 128: errors; 128 and above: informational.
#define ICMP6_DST_UNREACH 1
#define ICMP6_PACKET_TOO_BIG 2
#define ICMP6_TIME_EXCEEDED 3
#define ICMP6_PARAM_PROB 4
#define ICMP6_INFOMSG_MASK 0x80
#define ICMP6_ECHO_REQUEST 128
#define ICMP6_ECHO_REPLY 129
#define MLD_LISTENER_QUERY 130
#define MLD_LISTENER_REPORT 131
#define MLD_LISTENER_DONE 132
#define ND_ROUTER_SOLICIT 133
#define ND_ROUTER_ADVERT 134
#define ND_NEIGHBOR_SOLICIT 135
#define ND_NEIGHBOR_ADVERT 136
#define ND_REDIRECT 137
#define ICMP6_ROUTER_RENUMBERING 138
#define ICMP6_NI_QUERY 139
#define ICMP6_NI_REPLY 140
#define MLD_MTRACE_RESP 200
#define MLD_MTRACE 201

// Codes.
#define ICMP6_DST_UNREACH_NOROUTE 0
#define ICMP6_DST_UNREACH_ADMIN 1
#define ICMP6_DST_UNREACH_BEYONDSCOPE 2
#define ICMP6_DST_UNREACH_ADDR 3
#define ICMP6_DST_UNREACH_NOPORT 4
#define ICMP6_TIME_EXCEED_TRANSIT 0
#define ICMP6_TIME_EXCEED_REASSEMBLY 1
#define ICMP6_PARAMPROB_HEADER 0
#define ICMP6_PARAMPROB_NEXTHEADER 1
#define ICMP6_PARAMPROB_OPTION 2
#define ND_REDIRECT_ONLINK 0
#define ND_REDIRECT_ROUTER 1
#define ICMP6_ROUTER_RENUMBERING_RESULT_MAX 1  // highest code of type 138

// Offsets and sizes the input and error paths share.
#define ICMP6_MINLEN 8
#define ICMPV6_PLD_MAXLEN 1232  // the quote of an error: 1280 - 40 - 8
#define ICMP6_ERROR_MINLEN 48   // an error quoting a whole IPv6 header

// The type filter of a raw ICMPv6 socket (RFC 3542): bit (type % 32) of
// word (type / 32) set passes the type.
struct icmp6_filter {
    uint32_t icmp6_filt[8];
};
static_assert(sizeof(struct icmp6_filter) == 32);

// Socket option at level 58 (IPPROTO_ICMPV6).
#define ICMP6_FILTER 18

static inline void ICMP6_FILTER_SETPASSALL(struct icmp6_filter* f) {
    for (uint32_t& w : f->icmp6_filt) w = 0xffffffffu;
}
static inline void ICMP6_FILTER_SETBLOCKALL(struct icmp6_filter* f) {
    for (uint32_t& w : f->icmp6_filt) w = 0;
}
static inline void ICMP6_FILTER_SETPASS(int type, struct icmp6_filter* f) {
    f->icmp6_filt[(type & 0xff) >> 5] |= 1u << (type & 31);
}
static inline void ICMP6_FILTER_SETBLOCK(int type, struct icmp6_filter* f) {
    f->icmp6_filt[(type & 0xff) >> 5] &= ~(1u << (type & 31));
}
static inline bool ICMP6_FILTER_WILLPASS(int type, const struct icmp6_filter* f) {
    return (f->icmp6_filt[(type & 0xff) >> 5] & (1u << (type & 31))) != 0;
}
static inline bool ICMP6_FILTER_WILLBLOCK(int type, const struct icmp6_filter* f) {
    return !ICMP6_FILTER_WILLPASS(type, f);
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

// A path-MTU callback: called with the destination (zone embedded) after
// a packet-too-big report was applied.  Newest first; never removed.
struct icmp6_mtudisc_callback {
    struct {
        struct icmp6_mtudisc_callback* le_next;
        struct icmp6_mtudisc_callback** le_prev;
    } mc_list;
    void (*mc_func)(struct in6_addr*);
};

// Statistic indices (per-CPU uint64_t counters, ICMP6_NSTATS of them).
#define ICMP6_STAT_ERROR 0         // icmp6_error calls
#define ICMP6_STAT_CANTERROR 1     // no error about an error, a redirect or a decrypted packet
#define ICMP6_STAT_TOOFREQ 2       // errors and redirects over the rate limit
#define ICMP6_STAT_OUTHIST 3       // + type: sent
#define ICMP6_STAT_BADCODE 259
#define ICMP6_STAT_TOOSHORT 260    // too short, or not made contiguous
#define ICMP6_STAT_CHECKSUM 261
#define ICMP6_STAT_BADLEN 262      // too short for its type
#define ICMP6_STAT_REFLECT 263     // replies generated
#define ICMP6_STAT_INHIST 264      // + type: received with a good checksum
#define ICMP6_STAT_ND_TOOMANYOPT 520
#define ICMP6_STAT_OUTERRHIST 521  // the error histogram, 13 positions:
#define ICMP6_STAT_DST_UNREACH_NOROUTE 521
#define ICMP6_STAT_DST_UNREACH_ADMIN 522
#define ICMP6_STAT_DST_UNREACH_BEYONDSCOPE 523
#define ICMP6_STAT_DST_UNREACH_ADDR 524
#define ICMP6_STAT_DST_UNREACH_NOPORT 525
#define ICMP6_STAT_PACKET_TOO_BIG 526
#define ICMP6_STAT_TIME_EXCEED_TRANSIT 527
#define ICMP6_STAT_TIME_EXCEED_REASSEMBLY 528
#define ICMP6_STAT_PARAMPROB_HEADER 529
#define ICMP6_STAT_PARAMPROB_NEXTHEADER 530
#define ICMP6_STAT_PARAMPROB_OPTION 531
#define ICMP6_STAT_REDIRECT 532
#define ICMP6_STAT_UNKNOWN 533
#define ICMP6_STAT_PMTUCHG 534     // path MTUs lowered
#define ICMP6_STAT_ND_BADOPT 535
#define ICMP6_STAT_BADNS 536
#define ICMP6_STAT_BADNA 537
#define ICMP6_STAT_BADRS 538
#define ICMP6_STAT_BADRA 539
#define ICMP6_STAT_BADREDIRECT 540
#define ICMP6_STAT_DROPPED_RAROUTE 541
#define ICMP6_NSTATS 542

// Per-interface counters: the icmp6_stats block of struct in6_ifdata.
#define ICMP6_IFSTAT_MSG 0
#define ICMP6_IFSTAT_ERROR 1
#define ICMP6_IFSTAT_DSTUNREACH 2
#define ICMP6_IFSTAT_ADMINPROHIB 3
#define ICMP6_IFSTAT_TIMEEXCEED 4
#define ICMP6_IFSTAT_PARAMPROB 5
#define ICMP6_IFSTAT_PKTTOOBIG 6
#define ICMP6_IFSTAT_ECHO 7
#define ICMP6_IFSTAT_ECHOREPLY 8
#define ICMP6_IFSTAT_ROUTERSOLICIT 9
#define ICMP6_IFSTAT_ROUTERADVERT 10
#define ICMP6_IFSTAT_NEIGHBORSOLICIT 11
#define ICMP6_IFSTAT_NEIGHBORADVERT 12
#define ICMP6_IFSTAT_REDIRECT 13
#define ICMP6_IFSTAT_MLDQUERY 14
#define ICMP6_IFSTAT_MLDREPORT 15
#define ICMP6_IFSTAT_MLDDONE 16
#define ICMP6_IFSTAT_OUTMSG 17
#define ICMP6_IFSTAT_OUTERROR 18
#define ICMP6_IFSTAT_OUTDSTUNREACH 19
#define ICMP6_IFSTAT_OUTADMINPROHIB 20
#define ICMP6_IFSTAT_OUTTIMEEXCEED 21
#define ICMP6_IFSTAT_OUTPARAMPROB 22
#define ICMP6_IFSTAT_OUTPKTTOOBIG 23
#define ICMP6_IFSTAT_OUTECHO 24
#define ICMP6_IFSTAT_OUTECHOREPLY 25
#define ICMP6_IFSTAT_OUTROUTERSOLICIT 26
#define ICMP6_IFSTAT_OUTROUTERADVERT 27
#define ICMP6_IFSTAT_OUTNEIGHBORSOLICIT 28
#define ICMP6_IFSTAT_OUTNEIGHBORADVERT 29
#define ICMP6_IFSTAT_OUTREDIRECT 30
#define ICMP6_IFSTAT_OUTMLDQUERY 31
#define ICMP6_IFSTAT_OUTMLDREPORT 32
#define ICMP6_IFSTAT_OUTMLDDONE 33
#define ICMP6_IFSTAT_NSTATS 34

// net.inet6.icmp6 nodes (node 58 under net.inet6).
#define ICMPV6CTL_STATS 1
#define ICMPV6CTL_REDIRACCEPT 2
#define ICMPV6CTL_REDIRTIMEOUT 3
#define ICMPV6CTL_ND6_PRUNE 6
#define ICMPV6CTL_ND6_DELAY 8
#define ICMPV6CTL_ND6_UMAXTRIES 9
#define ICMPV6CTL_ND6_MMAXTRIES 10
#define ICMPV6CTL_ND6_USELOOPBACK 11
#define ICMPV6CTL_NODEINFO 13
#define ICMPV6CTL_ERRPPSLIMIT 14
#define ICMPV6CTL_ND6_MAXNUDHINT 15
#define ICMPV6CTL_MTUDISC_HIWAT 16
#define ICMPV6CTL_MTUDISC_LOWAT 17
#define ICMPV6CTL_ND6_DEBUG 18
#define ICMPV6CTL_ND6_DRLIST 19
#define ICMPV6CTL_ND6_PRLIST 20
#define ICMPV6CTL_ND6_MAXQLEN 24

// The return of an IPv6 input slot that consumed its packet.
#define ICMP6_INPUT_DONE 257

extern "C" {

// Settings (net.inet6.icmp6).
extern int icmp6errppslim;        // errors and redirects per second; < 0 no limit
extern int icmp6_rediraccept;
extern int icmp6_redirtimeout;    // seconds
extern int icmp6_nodeinfo;
extern int icmp6_mtudisc_hiwat;   // host routes of validated reports; < 0 no limit
extern int icmp6_mtudisc_lowat;   // of unvalidated reports
extern int pmtu_expire;           // seconds; fixed at boot

extern struct rttimer_queue* icmp6_mtudisc_timeout_q;
extern struct rttimer_queue* icmp6_redirect_timeout_q;
extern struct percpu* icmp6stat_percpu;

void icmp6_init(void);
// Returns ICMP6_INPUT_DONE; takes *mp.
int icmp6_input(struct mbuf** mp, int* offp, int proto);
// Owns m.
void icmp6_error(struct mbuf* m, int type, int code, int param);
// For a packet held before its addresses carried zones; owns m.
void icmp6_error2(struct mbuf* m, int type, int code, int param, struct ifnet* ifp);
// Sends m back to its source, ICMPv6 header at off; owns m.
void icmp6_reflect(struct mbuf* m, size_t off);
void icmp6_redirect_input(struct mbuf* m, int off);
void icmp6_redirect_output(struct mbuf* m, struct rtentry* rt);
void icmp6_mtudisc_update(struct ip6_ctlinput_args* ip6cp, int validated);
int icmp6_mtudisc_callback_register(void (*func)(struct in6_addr*));
int icmp6_ctloutput(int op, struct socket* so, struct sockopt* sopt);
// Nonzero: over the error rate limit.
int icmp6_ratelimit(const struct in6_addr* dst, int type, int code);
// The error histogram entry (521..533) of a requested error or redirect.
void icmp6_errcount(int type, int code);
void icmp6_statinc(u_int stat);
// Counts position stat of the interface's block; no interface: nothing.
void icmp6_ifstat_inc(struct ifnet* ifp, u_int stat);
// The output count by type: 17, then the position of the type (and 20
// for destination unreachable code 1).
void icmp6_ifoutstat_inc(struct ifnet* ifp, int type, int code);
void icmp6_mtudisc_timeout(struct rtentry* rt, struct rttimer* r);
void icmp6_redirect_timeout(struct rtentry* rt, struct rttimer* r);

}  // extern "C"
