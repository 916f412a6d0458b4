// The routing table: one radix tree of routes per address family, the
// route entry every protocol holds on to, the request engine, lookups with
// cloning, redirects and interface-address routes (net/route.cpp); route
// caches and route timers (net/rtcache.cpp).
//
// Everything here runs at the soft-network level (the entry points raise
// it) and, on protocol paths, under softnet_lock; reference counts are
// plain integers changed at that level.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "net/radix.h"
#include "sys/socket.h"

struct ifaddr;
struct ifnet;
struct rttimer;
struct rttimer_queue;

// ---- Route flags.
#define RTF_UP 0x1
#define RTF_GATEWAY 0x2
#define RTF_HOST 0x4
#define RTF_REJECT 0x8
#define RTF_DYNAMIC 0x10    // made by a redirect
#define RTF_MODIFIED 0x20   // gateway changed by a redirect
#define RTF_DONE 0x40       // message completed
#define RTF_MASK 0x80       // kept when a change rewrites the flags
#define RTF_CLONING 0x100   // lookups with cloning make host routes from it
#define RTF_XRESOLVE 0x200  // its clones are announced for resolution
#define RTF_LLINFO 0x400    // carries link information
#define RTF_STATIC 0x800    // not inherited by clones
#define RTF_BLACKHOLE 0x1000
#define RTF_CLONED 0x2000

// ---- Requests (also the routing messages' types).
#define RTM_ADD 1
#define RTM_DELETE 2
#define RTM_CHANGE 3
#define RTM_GET 4
#define RTM_LOSING 5
#define RTM_REDIRECT 6
#define RTM_MISS 7
#define RTM_RESOLVE 11
#define RTM_NEWADDR 12
#define RTM_DELADDR 13
#define RTM_IFANNOUNCE 16
#define RTM_LLINFO_UPD 19
#define RTM_IFINFO 20

// ---- Address slots of a request block, and their mask bits.
#define RTAX_DST 0
#define RTAX_GATEWAY 1
#define RTAX_NETMASK 2
#define RTAX_GENMASK 3
#define RTAX_IFP 4
#define RTAX_IFA 5
#define RTAX_AUTHOR 6
#define RTAX_BRD 7
#define RTAX_TAG 8
#define RTAX_MAX 9

#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTA_NETMASK 0x4
#define RTA_GENMASK 0x8
#define RTA_IFP 0x10
#define RTA_IFA 0x20
#define RTA_AUTHOR 0x40
#define RTA_BRD 0x80
#define RTA_TAG 0x100

// ---- Metric bits (locks, and the which-metrics word of messages).
#define RTV_MTU 0x1
#define RTV_HOPCOUNT 0x2
#define RTV_EXPIRE 0x4
#define RTV_RPIPE 0x8
#define RTV_SPIPE 0x10
#define RTV_SSTHRESH 0x20
#define RTV_RTT 0x40
#define RTV_RTTVAR 0x80

// The network scope's route action (kauth).
#define KAUTH_REQ_NETWORK_ROUTE 7

// Address families with a table slot: 0..35.
#define RT_TABLES_SLOTS 36

struct rt_route_metrics {
    uint64_t rmx_locks;  // RTV_* bits the kernel must not change
    uint64_t rmx_mtu;
    uint64_t rmx_hopcount;
    uint64_t rmx_recvpipe;
    uint64_t rmx_sendpipe;
    uint64_t rmx_ssthresh;
    uint64_t rmx_rtt;
    uint64_t rmx_rttvar;
    uint64_t rmx_expire;  // seconds of time_uptime; 0: never
    uint64_t rmx_pksent;
};
static_assert(sizeof(struct rt_route_metrics) == 80, "route metrics are 80 bytes");

struct rtentry {
    // The leaf and internal node linking the entry into its tree; the
    // leaf's key is the entry's key, its mask the entry's netmask.
    struct radix_treenode rt_nodes[2];
    struct sockaddr* rt_gateway;  // private copy
    int rt_flags;
    int rt_refcnt;  // holders; the tree holds none
    uint64_t rt_use;
    struct ifnet* rt_ifp;
    struct ifaddr* rt_ifa;  // holds one reference
    uint32_t rt_ifa_seqno;
    void* rt_llinfo;  // the family's, set and freed by the address's hook
    struct rt_route_metrics rt_rmx;
    struct rtentry* rt_gwroute;  // holds one reference
    struct {
        struct rttimer* lh_first;
    } rt_timer;
    struct rtentry* rt_parent;  // cloned routes: holds one reference
    struct sockaddr* _rt_key;   // private copy
    struct sockaddr* rt_tag;    // private copy, or none
};

static inline const struct sockaddr* rt_getkey(const struct rtentry* rt) { return rt->_rt_key; }
static inline const struct sockaddr* rt_mask(const struct rtentry* rt) {
    return reinterpret_cast<const struct sockaddr*>(rt->rt_nodes[0].rn_mask);
}

// A request: the caller fills the addresses and flags; rt_getifa fills
// the interface address and interface.
struct rt_addrinfo {
    int rti_addrs;  // RTA_* of the slots present
    const struct sockaddr* rti_info[RTAX_MAX];
    int rti_flags;
    struct ifaddr* rti_ifa;
    struct ifnet* rti_ifp;
};

struct rt_statistics {
    uint64_t rts_badredirect;
    uint64_t rts_dynamic;     // host routes made by redirects
    uint64_t rts_newgateway;  // gateways changed by redirects
    uint64_t rts_unreach;     // failed lookups
    uint64_t rts_wildcard;    // nothing counts it
};

// A destination with the route last found for it.  A cache with a route
// is on its family's list in the domain record, or on the invalid list.
struct route_cache {
    struct rtentry* ro_rt;  // holds one reference
    struct sockaddr* ro_sa;  // owned by the cache
    struct {
        struct route_cache* le_next;
        struct route_cache** le_prev;
    } ro_rtcache_next;
    uint8_t ro_invalid;
};

// Per-route timers in queues sharing one timeout, checked once a second.
struct rttimer {
    struct {
        struct rttimer* tqe_next;
        struct rttimer** tqe_prev;
    } rtt_next;  // in its queue
    struct {
        struct rttimer* le_next;
        struct rttimer** le_prev;
    } rtt_link;  // on its route
    struct rttimer_queue* rtt_queue;
    struct rtentry* rtt_rt;
    void (*rtt_func)(struct rtentry* rt, struct rttimer* r);  // none: delete the route
    uint64_t rtt_time;  // time_uptime when armed
};

struct rttimer_queue {
    long rtq_timeout;  // seconds
    unsigned long rtq_count;
    struct {
        struct rttimer* tqh_first;
        struct rttimer** tqh_last;
    } rtq_head;
    struct {
        struct rttimer_queue* le_next;
        struct rttimer_queue** le_prev;
    } rtq_link;
};

extern "C" {

extern struct radix_head* rt_tables[RT_TABLES_SLOTS];
extern struct rt_statistics rtstat;
extern int rttrash;  // out of the tree, not yet freed

// ---- Tables.
void rt_init(void);
void rtbl_init(void);
struct radix_head* rt_gettable(sa_family_t af);
int rt_inithead(void** head, int off);
struct rtentry* rt_matchaddr(struct radix_head* rnh, const struct sockaddr* dst);
struct rtentry* rt_lookup(struct radix_head* rnh, const struct sockaddr* dst, const struct sockaddr* netmask);
int rt_addaddr(struct radix_head* rnh, struct rtentry* rt, const struct sockaddr* netmask);
struct rtentry* rt_deladdr(struct radix_head* rnh, const struct sockaddr* dst, const struct sockaddr* netmask);
int rt_walktree(sa_family_t family, int (*f)(struct rtentry*, void*), void* v);
void rt_assert_inactive(const struct rtentry* rt);

// ---- Entries and requests.
int rtrequest1(int req, struct rt_addrinfo* info, struct rtentry** ret_nrt);
int rtrequest(int req, const struct sockaddr* dst, const struct sockaddr* gateway, const struct sockaddr* netmask,
              int flags, struct rtentry** ret_nrt);
struct rtentry* rtalloc1(const struct sockaddr* dst, int report);
void rtfree(struct rtentry* rt);
int rt_setgate(struct rtentry* rt, const struct sockaddr* gate);
void rt_settag(struct rtentry* rt, const struct sockaddr* tag);
struct sockaddr* rt_gettag(struct rtentry* rt);
int rt_getifa(struct rt_addrinfo* info);
struct ifaddr* ifa_ifwithroute(int flags, const struct sockaddr* dst, const struct sockaddr* gateway);
bool rt_ifa_connected(const struct rtentry* rt, const struct ifaddr* ifa);
void rt_replace_ifa(struct rtentry* rt, struct ifaddr* ifa);
struct ifaddr* rt_get_ifa(struct rtentry* rt);
void ifafree(struct ifaddr* ifa);
void rt_maskedcopy(const struct sockaddr* src, struct sockaddr* dst, const struct sockaddr* netmask);
void rtredirect(const struct sockaddr* dst, const struct sockaddr* gateway, const struct sockaddr* netmask,
                int flags, const struct sockaddr* src, struct rtentry** rtp);
int rtdeletemsg(struct rtentry* rt);
int rtinit(struct ifaddr* ifa, int cmd, int flags);
int rtflushclone1(struct rtentry* rt, void* arg);

// ---- The routing socket's announcements (net/rtsock.cpp).
void rt_missmsg(int type, const struct rt_addrinfo* info, int flags, int error);
void rt_ifmsg(struct ifnet* ifp);
void rt_newaddrmsg(int cmd, struct ifaddr* ifa, int error, struct rtentry* rt);
void rt_ifannouncemsg(struct ifnet* ifp, int what);

// ---- Route timers.
void rt_timer_init(void);
struct rttimer_queue* rt_timer_queue_create(u_int timeout);
void rt_timer_queue_change(struct rttimer_queue* rtq, long timeout);
unsigned long rt_timer_count(struct rttimer_queue* rtq);
void rt_timer_queue_remove_all(struct rttimer_queue* rtq, int destroy);
void rt_timer_queue_destroy(struct rttimer_queue* rtq, int destroy);
void rt_timer_remove_all(struct rtentry* rt, int destroy);
int rt_timer_add(struct rtentry* rt, void (*f)(struct rtentry*, struct rttimer*), struct rttimer_queue* queue);
void rt_timer_timer(void* arg);

// ---- Route caches.
void rtcache(struct route_cache* ro);
struct rtentry* _rtcache_init(struct route_cache* ro, int clone);
struct rtentry* rtcache_init(struct route_cache* ro);
struct rtentry* rtcache_init_noclone(struct route_cache* ro);
void rtcache_clear(struct route_cache* ro);
struct rtentry* rtcache_update(struct route_cache* ro, int clone);
void rtcache_free(struct route_cache* ro);
int rtcache_setdst(struct route_cache* ro, const struct sockaddr* sa);
void rtcache_copy(struct route_cache* new_ro, const struct route_cache* old_ro);
struct rtentry* rtcache_lookup2(struct route_cache* ro, const struct sockaddr* dst, int clone, int* hitp);
void rtcache_invalidate(struct route_cache** list);
void rtflushall(int family);

// The cached route when the cache is valid (not invalidated, its route up
// with an interface), else none.
struct rtentry* rtcache_validate(const struct route_cache* ro);
static inline const struct sockaddr* rtcache_getdst(const struct route_cache* ro) { return ro->ro_sa; }

}  // extern "C"
