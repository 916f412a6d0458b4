// Neighbour discovery: the per-interface data, the neighbour cache, the
// wire messages and options, solicitations, advertisements and duplicate
// address detection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "sys/callout.h"

struct ifnet;
struct in6_ifaddr;
struct in6_ifdata;
struct mbuf;
struct rt_addrinfo;
struct rtentry;
struct sockaddr;
struct sockaddr_dl;

// ---- Per-interface data.

#define NDF_PERFORM_NUD 0x1
#define NDF_ACCEPT_RTADV 0x2
#define NDF_IPV6_DISABLED 0x8
#define NDF_OVERRIDE_RTADV 0x10
#define NDF_AUTO_LINKLOCAL 0x20

#define ND6_REACHABLE_TIME_MS 30000  // base reachable time at attach
#define ND6_RETRANS_TIMER_MS 1000
#define ND6_IPV6_MINMTU 1280
#define ND6_ARCNET_MAXMTU 60480
#define ND6_FDDI_MAXMTU 4352

struct nd6_ifdata {
    uint32_t link_mtu;  // learned from advertisements; 0 none
    uint32_t max_mtu;   // largest the link type allows
    uint32_t base_reachable_time;  // ms
    uint32_t reachable_time;       // s, randomised
    uint32_t retrans_timer;        // ms
    uint32_t flags;                // NDF_*
    int recalc_timer;              // s to the next re-randomisation
    uint8_t cur_hop_limit;
    uint8_t initialized;
    uint8_t tmp_history[8];
    uint8_t tmp_base_ifid[8];
    uint8_t tmp_random_ifid[8];
};
static_assert(offsetof(struct nd6_ifdata, recalc_timer) == 24 && offsetof(struct nd6_ifdata, cur_hop_limit) == 28 &&
                  offsetof(struct nd6_ifdata, tmp_history) == 30 && sizeof(struct nd6_ifdata) == 56,
              "nd6_ifdata layout");

// ---- Neighbour entries.

#define ND_STATE_PURGE (-3)
#define ND_STATE_NONE (-2)
#define ND_STATE_INCOMPLETE 0
#define ND_STATE_REACHABLE 1
#define ND_STATE_STALE 2
#define ND_STATE_DELAY 3
#define ND_STATE_PROBE 4

// One per neighbour host route (its rt_llinfo), on the LRU list, most
// recently used first.
struct llinfo_nd6 {
    struct llinfo_nd6* ln_next;
    struct llinfo_nd6** ln_prev;
    struct rtentry* ln_rt;
    struct mbuf* ln_held;  // oldest first, through m_nextpkt
    int ln_probes;
    uint32_t ln_expire;  // time_second of the timer; 0 none
    int16_t ln_state;
    uint16_t ln_is_router;
    int ln_hint_count;
    callout_t ln_timer;
};

// Permanent: no timer and a known address.
static inline bool ND6_LLINFO_PERMANENT(const struct llinfo_nd6* ln) {
    return ln->ln_expire == 0 && ln->ln_state > ND_STATE_INCOMPLETE;
}

// ---- Wire messages (network byte order), after the 40-byte IPv6 header.

struct nd_router_solicit {  // 133
    struct icmp6_hdr nd_rs_hdr;  // data: reserved
    // options
};
static_assert(sizeof(struct nd_router_solicit) == 8);

struct nd_router_advert {  // 134
    struct icmp6_hdr nd_ra_hdr;  // data: hop limit, flags, router lifetime (s)
    uint32_t nd_ra_reachable;        // ms
    uint32_t nd_ra_retransmit;       // ms
    // options
};
static_assert(sizeof(struct nd_router_advert) == 16);
#define nd_ra_curhoplimit nd_ra_hdr.icmp6_data8[0]
#define nd_ra_flags_reserved nd_ra_hdr.icmp6_data8[1]
#define nd_ra_router_lifetime nd_ra_hdr.icmp6_data16[1]
#define ND_RA_FLAG_MANAGED 0x80
#define ND_RA_FLAG_OTHER 0x40
#define ND_RA_FLAG_HOME_AGENT 0x20
#define ND_RA_FLAG_RTPREF_MASK 0x18  // RFC 4191
#define ND_RA_FLAG_RTPREF_HIGH 0x08
#define ND_RA_FLAG_RTPREF_MEDIUM 0x00
#define ND_RA_FLAG_RTPREF_LOW 0x18
#define ND_RA_FLAG_RTPREF_RSV 0x10

struct nd_neighbor_solicit {  // 135
    struct icmp6_hdr nd_ns_hdr;  // data: reserved
    struct in6_addr nd_ns_target;
    // options
};
static_assert(sizeof(struct nd_neighbor_solicit) == 24);

struct nd_neighbor_advert {  // 136
    struct icmp6_hdr nd_na_hdr;  // data byte 0: ND_NA_FLAG_*
    struct in6_addr nd_na_target;
    // options
};
static_assert(sizeof(struct nd_neighbor_advert) == 24);
#define nd_na_flags nd_na_hdr.icmp6_data8[0]
#define ND_NA_FLAG_ROUTER 0x80
#define ND_NA_FLAG_SOLICITED 0x40
#define ND_NA_FLAG_OVERRIDE 0x20

struct nd_redirect {  // 137
    struct icmp6_hdr nd_rd_hdr;  // data: reserved
    struct in6_addr nd_rd_target;
    struct in6_addr nd_rd_dst;
    // options
};
static_assert(sizeof(struct nd_redirect) == 40);

// ---- Options.

#define ND_OPT_SOURCE_LINKADDR 1
#define ND_OPT_TARGET_LINKADDR 2
#define ND_OPT_PREFIX_INFORMATION 3
#define ND_OPT_REDIRECTED_HEADER 4
#define ND_OPT_MTU 5
#define ND_OPT_ROUTE_INFO 24  // RFC 4191
#define ND_OPT_MAX 5          // highest type nd6_options keeps

struct nd_opt_hdr {
    uint8_t nd_opt_type;
    uint8_t nd_opt_len;  // units of 8 bytes, header included
};

struct nd_opt_prefix_info {  // 3
    uint8_t nd_opt_pi_type;
    uint8_t nd_opt_pi_len;  // 4
    uint8_t nd_opt_pi_prefix_len;
    uint8_t nd_opt_pi_flags_reserved;
    uint32_t nd_opt_pi_valid_time;
    uint32_t nd_opt_pi_preferred_time;
    uint32_t nd_opt_pi_reserved2;
    struct in6_addr nd_opt_pi_prefix;
};
static_assert(sizeof(struct nd_opt_prefix_info) == 32);
#define ND_OPT_PI_FLAG_ONLINK 0x80
#define ND_OPT_PI_FLAG_AUTO 0x40
#define ND_OPT_PI_FLAG_ROUTER 0x20

struct nd_opt_rd_hdr {  // 4, followed by as much of the packet as fits
    uint8_t nd_opt_rh_type;
    uint8_t nd_opt_rh_len;
    uint16_t nd_opt_rh_reserved1;
    uint32_t nd_opt_rh_reserved2;
};
static_assert(sizeof(struct nd_opt_rd_hdr) == 8);

struct nd_opt_mtu {  // 5
    uint8_t nd_opt_mtu_type;
    uint8_t nd_opt_mtu_len;  // 1
    uint16_t nd_opt_mtu_reserved;
    uint32_t nd_opt_mtu_mtu;
};
static_assert(sizeof(struct nd_opt_mtu) == 8);

struct nd_opt_route_info {  // 24, followed by 0, 8 or 16 prefix bytes
    uint8_t nd_opt_rti_type;
    uint8_t nd_opt_rti_len;
    uint8_t nd_opt_rti_prefixlen;
    uint8_t nd_opt_rti_flags;
    uint32_t nd_opt_rti_lifetime;
};
static_assert(sizeof(struct nd_opt_route_info) == 8);

// Parse state of one message's options.
struct nd_opts {
    struct nd_opt_hdr* nd_opt_array[ND_OPT_MAX + 1];  // first of each type; slot 0 unused
    struct nd_opt_hdr* nd_opts_search;  // next to read; NULL when finished
    struct nd_opt_hdr* nd_opts_last;    // end of the area
    int nd_opts_done;                   // the end was reached exactly
    struct nd_opt_prefix_info* nd_opts_pi_end;  // the last prefix option seen
};
#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LINKADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LINKADDR]
#define nd_opts_pi nd_opt_array[ND_OPT_PREFIX_INFORMATION]
#define nd_opts_rh nd_opt_array[ND_OPT_REDIRECTED_HEADER]
#define nd_opts_mtu nd_opt_array[ND_OPT_MTU]

// Length of a link-layer option carrying an address of addrlen bytes.
constexpr int nd6_lladdr_optlen(int addrlen) { return (addrlen + 2 + 7) & ~7; }

extern "C" {

// ---- Tunables.
extern int nd6_prune;      // s, period of nd6_timer
extern int nd6_delay;      // s in DELAY
extern int nd6_umaxtries;  // unicast probes in PROBE
extern int nd6_mmaxtries;  // multicast probes in INCOMPLETE
extern int nd6_useloopback;
extern int nd6_maxnudhint;
extern int nd6_debug;
extern int nd6_maxqueuelen;  // held packets per neighbour; negative: as 0
extern int nd6_gctimer;      // s of a STALE entry
extern int nd6_maxndopt;
extern int nd6_recalc_reachtm_interval;

// ---- State.
extern int nd6_inuse;
extern int nd6_allocated;
extern int nd6_defifindex;
extern struct ifnet* nd6_defifp;
extern callout_t nd6_slowtimo_ch;
extern callout_t nd6_timer_ch;
extern const struct sockaddr_in6 all1_sa;

// ---- Interface data.
void nd6_init(void);
struct nd6_ifdata* nd6_ifattach(struct ifnet* ifp);
void nd6_ifdetach(struct ifnet* ifp, struct in6_ifdata* ext);
// The interface's data, or NULL before IPv6 attaches to it.
struct nd6_ifdata* ND_IFINFO(const struct ifnet* ifp);
void nd6_setmtu(struct ifnet* ifp);
void nd6_setmtu0(struct ifnet* ifp, struct nd6_ifdata* ndi);
// Effective link MTU (link_mtu, else max_mtu, else the interface's).
uint32_t nd6_linkmtu(const struct ifnet* ifp);
// The interface's link_mtu and max_mtu; 0 unknown.
uint32_t nd6_linkmtu_of(const struct ifnet* ifp);
uint32_t nd6_maxmtu_of(const struct ifnet* ifp);
uint32_t nd6_compute_rtime(uint32_t base_ms);
bool nd6_accepts_rtadv(const struct nd6_ifdata* ndi);
bool nd6_need_cache(const struct ifnet* ifp);
const uint8_t* nd6_ifptomac(const struct ifnet* ifp);
void nd6_purge(struct ifnet* ifp, struct in6_ifdata* ext);

// ---- The cache.
struct rtentry* nd6_lookup(const struct in6_addr* addr6, int create, struct ifnet* ifp);
struct rtentry* nd6_lookup1(const struct in6_addr* addr6, int create, struct ifnet* ifp, int cloning);
int nd6_is_addr_neighbor(const struct sockaddr_in6* addr, struct ifnet* ifp);
struct llinfo_nd6* nd6_free(struct rtentry* rt, int gc);
void nd6_nud_hint(struct rtentry* rt, struct in6_addr* dst6, int force);
void nd6_rtrequest(int req, struct rtentry* rt, const struct rt_addrinfo* info);
// Owns m on every path.
int nd6_output(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
               struct rtentry* rt);
// The fragments of one datagram, linked by m_nextpkt: as nd6_output on
// each in turn, the neighbour looked up once when the first goes out; the
// first error ends the train, the rest freed.  Owns them all.
int nd6_output_train(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
                     struct rtentry* rt);
void nd6_llinfo_release_pkts(struct llinfo_nd6* ln, struct ifnet* ifp, struct rtentry* rt);
// true when the link address is known (in desten); otherwise the packet
// is freed.
bool nd6_storelladdr(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                     uint8_t* desten, size_t destlen);
struct rtentry* nd6_cache_lladdr(struct ifnet* ifp, struct in6_addr* from, char* lladdr, int lladdrlen, int type,
                                 int code);
void nd6_llinfo_settimer(struct llinfo_nd6* ln, long ticks);
long nd6_retrans_ticks(const struct ifnet* ifp);
void nd6_llinfo_timer(void* arg);
void nd6_timer(void* arg);
void nd6_slowtimo(void* arg);
// Entries on the LRU list, most recent first (for listings and tests).
struct llinfo_nd6* nd6_llinfo_first(void);
struct llinfo_nd6* nd6_llinfo_next(struct llinfo_nd6* ln);

// ---- Options.
void nd6_option_init(void* opt, int icmp6len, struct nd_opts* ndopts);
struct nd_opt_hdr* nd6_option(struct nd_opts* ndopts);
int nd6_options(struct nd_opts* ndopts);

// ---- Solicitations, advertisements, detection.
void nd6_ns_output(struct ifnet* ifp, const struct in6_addr* daddr6, const struct in6_addr* taddr6,
                   struct llinfo_nd6* ln, int dad);
void nd6_na_output(struct ifnet* ifp, const struct in6_addr* daddr6_0, const struct in6_addr* taddr6,
                   u_long flags, int tlladdr, const struct sockaddr* sdl0);
void nd6_ns_input(struct mbuf* m, int off, int icmp6len);
void nd6_na_input(struct mbuf* m, int off, int icmp6len);
void nd6_dad_start(struct in6_ifaddr* ia, int xtick);
void nd6_dad_stop(struct in6_ifaddr* ia);
void nd6_dad_duplicated(struct in6_ifaddr* ia);
void nd6_dad_timer(struct in6_ifaddr* ia);
void nd6_newaddrmsg(struct in6_ifaddr* ia);
}
