// Default routers, prefixes and stateless address autoconfiguration, and
// the neighbour-discovery requests and lists user programs read.
//
// The global list heads carry the names of their records (`nd_defrouter`,
// `nd_prefix`), so those record types are always written with `struct`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/in6.h"
#include "sys/fcntl.h"  // _IOWR

struct ifnet;
struct in6_ifaddr;
struct in6_ifdata;
struct mbuf;
struct rtentry;
struct nd_pfxrouter;

// One default router.
struct nd_defrouter {
    struct {
        struct nd_defrouter* tqe_next;
        struct nd_defrouter** tqe_prev;
    } dr_entry;
    struct in6_addr router_addr;  // zone embedded
    uint8_t ra_flags;             // byte 5 of its last advertisement
    uint16_t router_lifetime;     // seconds
    uint32_t expire;              // time_uptime at arrival plus the lifetime
    struct ifnet* ifp;
    int installed;  // the default route goes through it
};

// Bits of nd_prefix::ra_flags and nd_prefix_request::ra_flags.
#define NDPRF_RA_ONLINK 0x1
#define NDPRF_RA_AUTONOMOUS 0x2
// Bits of nd_prefix::state_flags.
#define NDPRF_ONLINK 0x1    // its interface route is installed
#define NDPRF_DETACHED 0x2  // no reachable router advertises it

#define ND6_INFINITE_LIFETIME 0xffffffffu

struct nd_prefix {
    struct ifnet* ifp;
    struct {
        struct nd_prefix* le_next;
        struct nd_prefix** le_prev;
    } ndpr_entry;  // newest first
    struct sockaddr_in6 prefix;  // masked to prefix_len
    struct in6_addr mask;
    uint32_t valid_lifetime;  // seconds, ND6_INFINITE_LIFETIME
    uint32_t preferred_lifetime;
    int64_t expire;     // absolute, 0 never
    int64_t preferred;  // absolute, 0 never
    int64_t last_update;
    uint32_t ra_flags;  // NDPRF_RA_*
    int state_flags;    // NDPRF_ONLINK, NDPRF_DETACHED
    struct {
        struct nd_pfxrouter* lh_first;
    } routers;
    uint8_t prefix_len;
    int refcnt;  // one per address formed from it
};

// A prefix as callers describe it.
struct nd_prefix_request {
    struct ifnet* ifp;
    struct sockaddr_in6 prefix;
    uint8_t prefix_len;
    uint32_t valid_lifetime;
    uint32_t preferred_lifetime;
    uint32_t ra_flags;  // NDPRF_RA_*
};

// One router advertising a prefix.
struct nd_pfxrouter {
    struct {
        struct nd_pfxrouter* le_next;
        struct nd_pfxrouter** le_prev;
    } pfr_entry;
    struct nd_defrouter* router;
};

struct nd_drhead {
    struct nd_defrouter* tqh_first;
    struct nd_defrouter** tqh_last;
};
struct nd_prhead {
    struct nd_prefix* lh_first;
};

// ---- Records of the ioctl requests: machine byte order, interface name first.

#define ND6_LIST_MAX 10  // entries of the ioctl lists; routers per prefix entry

struct in6_drlist {
    char ifname[16];
    struct {
        struct in6_addr rtaddr;  // zone cleared
        uint8_t flags;
        uint8_t pad0;
        uint16_t rtlifetime;
        uint32_t expire;
        uint16_t if_index;
        uint16_t pad1;
    } defrouter[ND6_LIST_MAX];
};
static_assert(sizeof(struct in6_drlist) == 296);

struct in6_prlist {
    char ifname[16];
    struct {
        struct in6_addr prefix;
        uint32_t raflags;  // NDPRF_RA_*
        uint8_t prefixlen;
        uint8_t origin;  // always 0
        uint16_t pad0;
        uint32_t vltime;
        uint32_t pltime;
        uint32_t expire;  // low 32 bits
        uint16_t if_index;
        uint16_t advrtrs;  // all advertising routers, also those not listed
        struct in6_addr advrtr[ND6_LIST_MAX];  // zone cleared
    } prefix[ND6_LIST_MAX];
};
static_assert(sizeof(struct in6_prlist) == 2016);

// The image of an interface's neighbour-discovery data.
struct nd6_ifdata_image {
    uint32_t link_mtu;
    uint32_t max_mtu;
    uint32_t base_reachable_time;  // ms
    uint32_t reachable_time;       // s
    uint32_t retrans_timer;        // ms
    uint32_t flags;                // NDF_*
    int32_t recalc_timer;
    uint8_t cur_hop_limit;
    uint8_t initialized;
    uint8_t tmp_history[8];
    uint8_t tmp_base_ifid[8];
    uint8_t tmp_random_ifid[8];
};

struct in6_ndireq {
    char ifname[16];
    struct nd6_ifdata_image ndi;
};
static_assert(sizeof(struct in6_ndireq) == 72);
static_assert(offsetof(struct in6_ndireq, ndi.tmp_history) == 46);

// The short form: the effective link MTU in link_mtu.
struct in6_ondireq {
    char ifname[16];
    struct {
        uint32_t link_mtu;
        uint32_t max_mtu;
        uint32_t base_reachable_time;
        uint32_t reachable_time;
        uint32_t retrans_timer;
        uint32_t flags;
        int32_t recalc_timer;
        uint8_t cur_hop_limit;
        uint8_t pad[3];
    } ndi;
};
static_assert(sizeof(struct in6_ondireq) == 48);

struct in6_nbrinfo {
    char ifname[16];
    struct in6_addr addr;
    int asked;     // solicitations sent
    int isrouter;
    int state;     // ND_STATE_*
    int32_t expire;
};
static_assert(sizeof(struct in6_nbrinfo) == 48);

struct in6_ndifreq {
    char ifname[16];
    int ifindex;
};
static_assert(sizeof(struct in6_ndifreq) == 20);

#define SIOCGDRLST_IN6 _IOWR('i', 74, struct in6_drlist)
#define SIOCGPRLST_IN6 _IOWR('i', 75, struct in6_prlist)
#define OSIOCGIFINFO_IN6 _IOWR('i', 76, struct in6_ondireq)
#define SIOCSNDFLUSH_IN6 _IOWR('i', 77, char[288])
#define SIOCGNBRINFO_IN6 _IOWR('i', 78, struct in6_nbrinfo)
#define SIOCSPFXFLUSH_IN6 _IOWR('i', 79, char[288])
#define SIOCSRTRFLUSH_IN6 _IOWR('i', 80, char[288])
#define SIOCSDEFIFACE_IN6 _IOWR('i', 85, struct in6_ndifreq)
#define SIOCGDEFIFACE_IN6 _IOWR('i', 86, struct in6_ndifreq)
#define SIOCSIFINFO_FLAGS _IOWR('i', 87, struct in6_ndireq)
#define SIOCGIFINFO_IN6 _IOWR('i', 108, struct in6_ndireq)
#define SIOCSIFINFO_IN6 _IOWR('i', 109, struct in6_ndireq)
static_assert(SIOCGDRLST_IN6 == 0xc128694au && SIOCGPRLST_IN6 == 0xc7e0694bu && OSIOCGIFINFO_IN6 == 0xc030694cu &&
              SIOCSNDFLUSH_IN6 == 0xc120694du && SIOCGNBRINFO_IN6 == 0xc030694eu &&
              SIOCSPFXFLUSH_IN6 == 0xc120694fu && SIOCSRTRFLUSH_IN6 == 0xc1206950u &&
              SIOCSDEFIFACE_IN6 == 0xc0146955u && SIOCGDEFIFACE_IN6 == 0xc0146956u &&
              SIOCSIFINFO_FLAGS == 0xc0486957u && SIOCGIFINFO_IN6 == 0xc048696cu &&
              SIOCSIFINFO_IN6 == 0xc048696du);

// ---- Records of the sysctl lists net.inet6.icmp6.nd6_drlist and nd6_prlist.

#define ICMPV6CTL_ND6_DRLIST 19
#define ICMPV6CTL_ND6_PRLIST 20


struct in6_defrouter {
    struct sockaddr_in6 rtaddr;  // zone in sin6_scope_id
    uint8_t flags;
    uint8_t pad0;
    uint16_t rtlifetime;
    uint32_t expire;
    uint16_t if_index;
    uint16_t pad1;
};
static_assert(sizeof(struct in6_defrouter) == 40);

// Followed by one sockaddr_in6 per advertising router that fits.
struct in6_prefix {
    struct sockaddr_in6 prefix;  // zone in sin6_scope_id
    uint32_t raflags;
    uint8_t prefixlen;
    uint8_t origin;
    uint16_t pad0;
    uint32_t vltime;
    uint32_t pltime;
    uint32_t pad1;
    int64_t expire;
    int flags;   // NDPRF_ONLINK, NDPRF_DETACHED
    int refcnt;
    uint16_t if_index;
    uint16_t advrtrs;
    uint32_t pad2;
};
static_assert(sizeof(struct in6_prefix) == 72);
static_assert(offsetof(struct in6_prefix, expire) == 48 && offsetof(struct in6_prefix, if_index) == 64);
#if defined(__arm__)
static_assert(alignof(struct in6_prefix) == 8);
#endif

extern "C" {
extern struct nd_drhead nd_defrouter;  // descending preference, equal ones in arrival order
extern struct nd_prhead nd_prefix;     // newest first
extern int nd6_numroutes;              // default and prefix routes this code added
extern int ip6_temp_regen_advance;     // 5 s before a temporary address deprecates
// Settings of net.inet6.ip6 (netinet6/ip6_var.h) these lists follow.
extern int ip6_rtadv_maxroutes;        // 100
extern int ip6_maxifprefixes;          // 16 per interface; negative: no limit
extern int ip6_maxifdefrouters;        // 16 per interface; negative: no limit
extern int ip6_use_tempaddr;           // 0
extern int ip6_temp_preferred_lifetime;  // 86400 s
extern int ip6_temp_valid_lifetime;      // 604800 s

// Consume m.
void nd6_ra_input(struct mbuf* m, int off, int icmp6len);
void nd6_rs_input(struct mbuf* m, int off, int icmp6len);

struct nd_defrouter* defrouter_lookup(const struct in6_addr* addr, struct ifnet* ifp);
void defrouter_select(void);
// Deletes every installed default route, leaving the list.
void defrouter_reset(void);
void defrouter_addreq(struct nd_defrouter* dr);
void defrouter_delreq(struct nd_defrouter* dr);
// ext NULL: the router's interface's data.
void defrtrlist_del(struct nd_defrouter* dr, struct in6_ifdata* ext);

struct nd_prefix* nd6_prefix_lookup(const struct nd_prefix_request* key);
int nd6_prelist_add(const struct nd_prefix_request* pr, struct nd_defrouter* dr, struct nd_prefix** newp);
void prelist_remove(struct nd_prefix* pr);
void pfxrtr_add(struct nd_prefix* pr, struct nd_defrouter* dr);
int nd6_prefix_onlink(struct nd_prefix* pr);
int nd6_prefix_offlink(struct nd_prefix* pr);
void pfxlist_onlink_check(void);
int in6_init_prefix_ltimes(struct nd_prefix* pr);

int in6_tmpifadd(const struct in6_ifaddr* ia0, int forcegen, int dad_delay);

// Deletes the dynamic host routes through a link-local gateway.
void rt6_flush(const struct in6_addr* gateway, struct ifnet* ifp);
// Keep rt6_flush's record of the routes through each gateway: a route
// added or changed (again), and one removed.
void nd6_gwroute_note(struct rtentry* rt);
void nd6_gwroute_forget(struct rtentry* rt);
void nd6_rtmsg(int cmd, struct rtentry* rt);
int nd6_setdefaultiface(int ifindex);

// Requests 74-109 from in6_control; other codes: 0, nothing done.
int nd6_ioctl(unsigned long cmd, void* data, struct ifnet* ifp);
// net.inet6.icmp6 nodes 19 and 20.
int nd6_sysctl(int name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);
}
