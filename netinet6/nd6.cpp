// The neighbour cache (RFC 4861): per-interface data, entries hung on host
// routes whose gateways are link-level addresses, address resolution on
// output, the link-layer destination for Ethernet framing, option parsing,
// cache updates from received messages, and the timers.
//
// Times are seconds of time_second; entry timers are callouts in ticks.

#include "netinet6/nd6.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Keeps IPv6 neighbour entries hung on host routes. The routing code calls nd6_rtrequest to create
// and free them; nd6_output finds the entry for a packet and sends, or holds the packet while
// solicitations run. nd6_llinfo_timer moves an entry on when time passes, nd6_cache_lladdr when a
// message brings a link-level address, which also releases held packets. Entries share the list
// ln_lru and the counter nd6_inuse, and the timers take softnet_lock before touching them.
// nd6_init has to run before any router or timer work, as it sets up the router queue and both
// callouts.
#define ndebug(...)                         \
    do {                                    \
        if (nd6_debug != 0) log(__VA_ARGS__); \
    } while (0)

namespace {

constexpr int kRtfAnnounce = 0x20000;  // answer solicitations for it (proxy)
constexpr int kIftFddi = 15, kIftPpp = 23, kIftArcnet = 35, kIftVirtual = 53, kIftIeee80211 = 71,
              kIftTunnel = 131, kIftVlan = 135, kIftIeee1394 = 144, kIftBridge = 209, kIftGenericTunnel = 240,
              kIftCarp = 248;
// Both the period of nd6_slowtimo and the amount it takes off each interface's recalc_timer, so
// the countdown stays in real seconds only while the two uses agree.
constexpr int kSlowTimo = 3600;  // s
// Bounds the old entries looked at for each new one, so creating an entry costs the same however
// long the list is.
constexpr int kMaxGcVisits = 10;

using ln_queue = itailq<&llinfo_nd6::ln_next, &llinfo_nd6::ln_prev>;

// Entries by last use: the head was used or created most recently, the tail is where nd6_rtrequest
// starts collecting. The initializer points tqh_last at the list's own first pointer, so the list
// is a valid empty queue even before nd6_init.
struct {
    struct llinfo_nd6* tqh_first;
    struct llinfo_nd6** tqh_last;
} ln_lru = {nullptr, &ln_lru.tqh_first};

bool nd6_init_done;

const struct sockaddr* sa_of(const struct sockaddr_in6* s) { return reinterpret_cast<const struct sockaddr*>(s); }
// The cast holds for AF_INET6 keys only; is_neighbor_route checks the family for routes that come
// from upper layers.
const struct sockaddr_in6* sin6_key(const struct rtentry* rt) {
    return reinterpret_cast<const struct sockaddr_in6*>(rt_getkey(rt));
}

struct llinfo_nd6* ln_of(const struct rtentry* rt) { return static_cast<struct llinfo_nd6*>(rt->rt_llinfo); }

// A neighbour route: link information, no gateway, a link-level gateway
// and an entry.
bool is_neighbor_route(const struct rtentry* rt) {
    // Upper layers hand in routes of either family; only ours carry entries.
    return rt_getkey(rt) != nullptr && rt_getkey(rt)->sa_family == AF_INET6 && (rt->rt_flags & (RTF_GATEWAY | RTF_LLINFO)) == RTF_LLINFO && rt->rt_llinfo != nullptr &&
           rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_LINK;
}

// reachable_time is already in seconds, since nd6_compute_rtime divides by 1000. Without neighbour
// data the fallback is 30 seconds.
long reachable_ticks(const struct ifnet* ifp) {
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    return sectohz(ndi != nullptr ? ndi->reachable_time : 30);
}

// Frees the whole chain of held packets. The chain is taken off the entry first, and each next
// pointer is read before its packet is freed.
void free_held(struct llinfo_nd6* ln) {
    struct mbuf* m = ln->ln_held;
    ln->ln_held = nullptr;
    while (m != nullptr) {
        struct mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = next;
    }
}

// Solicited-node group of a: ff02::1:ffXX:XXXX.
struct in6_addr solicited_node(const struct in6_addr* a) {
    // Only the low 24 bits of the address go in: 2001:db8::abcd:1234 gives bytes cd 12 34 and so
    // ff02::1:ffcd:1234. Addresses that differ only above those bits share a group. The zone is
    // not set here; callers add it with in6_setscope.
    struct in6_addr g = {};
    g.s6_addr[0] = 0xff;
    g.s6_addr[1] = 0x02;
    g.s6_addr[11] = 0x01;
    g.s6_addr[12] = 0xff;
    g.s6_addr[13] = a->s6_addr[13];
    g.s6_addr[14] = a->s6_addr[14];
    g.s6_addr[15] = a->s6_addr[15];
    return g;
}

// Joins the solicited-node group of the route's address, so that solicitations for a proxied
// neighbour reach this node. The zone must be embedded before in6_addmulti, which takes zoned
// addresses. NULL if the scope or the join fails.
struct in6_multi* proxy_group_join(struct rtentry* rt, struct ifnet* ifp) {
    struct in6_addr g = solicited_node(&sin6_key(rt)->sin6_addr);
    if (in6_setscope(&g, ifp, nullptr) != 0) return nullptr;
    int error = 0;
    struct in6_multi* in6m = in6_addmulti(&g, ifp, &error, 0);
    if (in6m == nullptr)
        ndebug(LOG_ERR, "%s: failed to join %s (errno=%d)\n", ifp->if_xname, ip6_sprintf(&g), error);
    return in6m;
}

// Drops one join of the group, found by the same derivation as in proxy_group_join. A group
// without a record on ifp is passed over.
void proxy_group_leave(struct rtentry* rt, struct ifnet* ifp) {
    struct in6_addr g = solicited_node(&sin6_key(rt)->sin6_addr);
    if (in6_setscope(&g, ifp, nullptr) != 0) return;
    struct in6_multi* in6m = in6_lookup_multi(&g, ifp);
    if (in6m != nullptr) in6_delmulti(in6m);
}

// Removes the host route of rt (its delete hook frees the entry).
void delete_neighbor_route(struct rtentry* rt) {
    struct rtentry* gone = nullptr;
    (void)rtrequest(RTM_DELETE, rt_getkey(rt), nullptr, rt_mask(rt), 0, &gone);
    // A deleted route that nobody references still has to be freed here, and its count is raised
    // first so that rtfree has a reference to drop. If others hold references, the route is left
    // to them.
    if (gone != nullptr) {
        nd6_rtmsg(RTM_DELETE, gone);
        if (gone->rt_refcnt <= 0) {
            gone->rt_refcnt++;
            rtfree(gone);
        }
    }
}

// ---- Routers and prefixes, as far as the cache needs them.

using dr_queue = itailq<&nd_defrouter::dr_entry>;
using pr_list = ilist<&nd_prefix::ndpr_entry>;

// True if a lies in a prefix that is on ifp and currently marked on-link; prefixes known but
// off-link do not count.
bool prefix_onlink_match(const struct in6_addr* a, const struct ifnet* ifp) {
    for (struct nd_prefix* pr : pr_list(nd_prefix)) {
        if (pr->ifp != ifp || (pr->state_flags & NDPRF_ONLINK) == 0) continue;
        if (in6_are_prefix_equal(&pr->prefix.sin6_addr, a, pr->prefix_len)) return true;
    }
    return false;
}

// Router expiry is in time_uptime seconds, and 0 means no expiry. The safe() walk is needed
// because defrtrlist_del takes the current element off the queue.
void defrouter_expire_all() {
    const uint32_t now = static_cast<uint32_t>(time_uptime);
    for (struct nd_defrouter* dr : dr_queue(nd_defrouter).safe())
        if (dr->expire != 0 && dr->expire < now) defrtrlist_del(dr, nullptr);
}

// Lifetimes count from last_update. With last_update 1000 and a lifetime of 60 the prefix stays at
// 1060 (60 < 60 is false) and goes at 1061. The signed 64-bit comparison keeps large lifetimes
// from wrapping.
void prefix_expire_all() {
    const int64_t now = time_uptime;
    for (struct nd_prefix* pr : pr_list(nd_prefix).safe())
        if (pr->valid_lifetime != ND6_INFINITE_LIFETIME &&
            static_cast<int64_t>(pr->valid_lifetime) < now - pr->last_update)
            prelist_remove(pr);
}

void purge_routers_prefixes(struct ifnet* ifp, struct in6_ifdata* ext) {
    // Uninstalled routers first, so removing them selects no new route.
    for (struct nd_defrouter* dr : dr_queue(nd_defrouter).safe())
        if (dr->ifp == ifp && dr->installed == 0) defrtrlist_del(dr, ext);
    for (struct nd_defrouter* dr : dr_queue(nd_defrouter).safe())
        if (dr->ifp == ifp) defrtrlist_del(dr, ext);
    // The use count is cleared before prelist_remove, so counts left by addresses do not stand
    // when an interface's prefixes are taken away.
    for (struct nd_prefix* pr : pr_list(nd_prefix).safe()) {
        if (pr->ifp != ifp) continue;
        pr->refcnt = 0;
        prelist_remove(pr);
    }
}

// Declared early because nd6_timer calls it; the definition follows the first extern "C" block.
int regen_tmpaddr(struct in6_ifaddr* ia0);

}  // namespace

extern "C" {

// Seconds between runs of nd6_timer.
int nd6_prune = 1;
// Seconds an entry waits in DELAY for a confirmation before it is probed.
int nd6_delay = 5;
// Unicast probes sent in PROBE before the neighbour is given up.
int nd6_umaxtries = 3;
// Multicast solicitations sent in INCOMPLETE before resolution fails.
int nd6_mmaxtries = 3;
int nd6_useloopback = 1;
// Unforced hints an entry accepts. With 0 the first hint already raises the count to 1, above the
// limit, so only forced hints take effect.
int nd6_maxnudhint = 0;
int nd6_debug = 0;
// Packets held per unresolved entry; when full, the oldest gives way to the newest.
int nd6_maxqueuelen = 1;
// Seconds a STALE entry may stay unused before it is collected; 86400 is one day.
int nd6_gctimer = 86400;
// Options nd6_options reads before it stops; the check comes after counting, so the eleventh is
// still recorded.
int nd6_maxndopt = 10;
int nd6_recalc_reachtm_interval = 7200;

// Entries alive now, compared with ip6_neighborgcthresh; nd6_allocated below counts creations and
// never goes down.
int nd6_inuse;
int nd6_allocated;
// Index of the interface on which a host without routers takes every address as a neighbour;
// nd6_purge resets it with 0.
int nd6_defifindex;
struct ifnet* nd6_defifp;
callout_t nd6_slowtimo_ch;
callout_t nd6_timer_ch;
// Host mask of all ones, used when nd6_lookup1 adds a route for a single address.
const struct sockaddr_in6 all1_sa = {
    sizeof(struct sockaddr_in6), AF_INET6, 0, 0,
    {{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}}, 0};

struct llinfo_nd6* nd6_llinfo_first(void) { return ln_queue(ln_lru).first(); }
struct llinfo_nd6* nd6_llinfo_next(struct llinfo_nd6* ln) { return ln->ln_next; }

// Runs once; a second call would reset the router queue and live callouts, so it only logs.
// nd6_slowtimo is started here, while nd6_timer's callout is only initialized and begins with the
// first call of nd6_timer.
void nd6_init(void) {
    if (nd6_init_done) {
        log(LOG_NOTICE, "nd6_init called more than once(ignored)\n");
        return;
    }
    nd6_init_done = true;
    dr_queue(nd_defrouter).init();
    callout_init(&nd6_slowtimo_ch, CALLOUT_MPSAFE);
    callout_init(&nd6_timer_ch, CALLOUT_MPSAFE);
    callout_reset(&nd6_slowtimo_ch, sectohz(kSlowTimo), nd6_slowtimo, nullptr);
}

// NULL for a null interface, one without IPv6 data, or one whose neighbour data is gone. Callers
// must test the result or use a default.
struct nd6_ifdata* ND_IFINFO(const struct ifnet* ifp) {
    if (ifp == nullptr) return nullptr;
    const auto* ext = static_cast<const struct in6_ifdata*>(ifp->if_afdata[AF_INET6]);
    return ext != nullptr ? ext->nd_info : nullptr;
}

// Turns a base in milliseconds into a random time in whole seconds, from about half to one and a
// half times the base. For 30000: the fixed part is 29 * 512 = 14848, the random part lies between
// 0 and 29696, so the sum is at most 44544 and the result is 14 to 44 seconds.
uint32_t nd6_compute_rtime(uint32_t base_ms) {
    const uint32_t r = cprng_fast32();
    return ((r & (base_ms & ~0x3ffu)) + (base_ms >> 10) * 512u) / 1000u;
}

// With NDF_OVERRIDE_RTADV the interface's own flag decides alone; otherwise the global
// ip6_accept_rtadv must agree as well.
bool nd6_accepts_rtadv(const struct nd6_ifdata* ndi) {
    if ((ndi->flags & NDF_OVERRIDE_RTADV) != 0) return (ndi->flags & NDF_ACCEPT_RTADV) != 0;
    return (ndi->flags & NDF_ACCEPT_RTADV) != 0 && ip6_accept_rtadv != 0;
}

// Builds the neighbour data and returns it; the caller attaches it to the interface. recalc_timer
// starts at zero from M_ZEROFILL, so the first run of nd6_slowtimo already draws a new reachable
// time.
struct nd6_ifdata* nd6_ifattach(struct ifnet* ifp) {
    auto* nd = static_cast<struct nd6_ifdata*>(kern_malloc(sizeof(struct nd6_ifdata), M_ZEROFILL));
    nd->initialized = 1;
    nd->cur_hop_limit = 64;
    nd->base_reachable_time = ND6_REACHABLE_TIME_MS;
    nd->reachable_time = nd6_compute_rtime(nd->base_reachable_time);
    nd->retrans_timer = ND6_RETRANS_TIMER_MS;
    nd->flags = NDF_PERFORM_NUD | NDF_ACCEPT_RTADV;
    // Loopback gets an automatic link-local address regardless of the global setting; other
    // interfaces follow ip6_auto_linklocal, and bridges are left out.
    if ((ifp->if_flags & IFF_LOOPBACK) != 0 || (ip6_auto_linklocal != 0 && ifp->if_type != kIftBridge))
        nd->flags |= NDF_AUTO_LINKLOCAL;
    // The data is passed directly because ND_IFINFO cannot find it before the caller has attached
    // it.
    nd6_setmtu0(ifp, nd);
    return nd;
}

// The purge must come before the free, since nd6_purge still reads ext->nd_info to decide whether
// to choose a new default router.
void nd6_ifdetach(struct ifnet* ifp, struct in6_ifdata* ext) {
    nd6_purge(ifp, ext);
    kern_free(ext->nd_info);
    ext->nd_info = nullptr;
}

void nd6_setmtu(struct ifnet* ifp) {
    struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    if (ndi != nullptr) nd6_setmtu0(ifp, ndi);
}

// Sets max_mtu from the interface MTU, capped for ARCnet and FDDI. The log line appears only when
// the value crosses below the IPv6 minimum: a change from 1500 to 1000 logs, a repeat at 1000 does
// not, nor does the first call at attach, where the old value is 0.
void nd6_setmtu0(struct ifnet* ifp, struct nd6_ifdata* ndi) {
    const uint32_t omaxmtu = ndi->max_mtu;
    uint32_t mtu = static_cast<uint32_t>(ifp->if_mtu);
    if (ifp->if_type == kIftArcnet && mtu > ND6_ARCNET_MAXMTU) mtu = ND6_ARCNET_MAXMTU;
    if (ifp->if_type == kIftFddi && mtu > ND6_FDDI_MAXMTU) mtu = ND6_FDDI_MAXMTU;
    ndi->max_mtu = mtu;
    if (omaxmtu >= ND6_IPV6_MINMTU && ndi->max_mtu < ND6_IPV6_MINMTU)
        log(LOG_NOTICE, "nd6_setmtu0: new link MTU on %s (%lu) is too small for IPv6 which needs %lu\n",
            ifp->if_xname, static_cast<unsigned long>(ndi->max_mtu), static_cast<unsigned long>(ND6_IPV6_MINMTU));
    // The system-wide maximum is recomputed here only when this link exceeds it.
    if (ndi->max_mtu > static_cast<uint32_t>(in6_maxmtu)) in6_setmaxmtu();
}

// Effective MTU: link_mtu if set and below the interface's, else max_mtu on the same terms, else
// the interface's. With an interface MTU of 1500, a link_mtu of 1400 gives 1400, while 9000 is
// passed over. Zero means not set.
uint32_t nd6_linkmtu(const struct ifnet* ifp) {
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    const uint32_t ifmtu = static_cast<uint32_t>(ifp->if_mtu);
    if (ndi == nullptr) return ifmtu;
    if (ndi->link_mtu != 0 && ndi->link_mtu < ifmtu) return ndi->link_mtu;
    if (ndi->max_mtu != 0 && ndi->max_mtu < ifmtu) return ndi->max_mtu;
    return ifmtu;
}
// The raw value, without the comparison nd6_linkmtu makes; 0 stands for both unset and no
// neighbour data. nd6_maxmtu_of works the same way.
uint32_t nd6_linkmtu_of(const struct ifnet* ifp) {
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    return ndi != nullptr ? ndi->link_mtu : 0;
}
uint32_t nd6_maxmtu_of(const struct ifnet* ifp) {
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    return ndi != nullptr ? ndi->max_mtu : 0;
}

// Interface types whose neighbours get entries. For the others nd6_resolve sends without
// resolution and nd6_rtrequest gives cloned routes no entry.
bool nd6_need_cache(const struct ifnet* ifp) {
    switch (ifp->if_type) {
        case IFT_ETHER:
        case kIftFddi:
        case kIftPpp:
        case kIftArcnet:
        case kIftTunnel:
        case kIftIeee1394:
        case kIftGenericTunnel:
        case kIftCarp:
            return true;
        default:
            return false;
    }
}

// The result points into the interface's own link-level sockaddr, so it must not be freed or kept
// beyond that sockaddr. NULL if the type is not listed or no address is set.
const uint8_t* nd6_ifptomac(const struct ifnet* ifp) {
    switch (ifp->if_type) {
        case IFT_ETHER:
        case kIftFddi:
        case kIftArcnet:
        case kIftVirtual:
        case kIftIeee80211:
        case kIftVlan:
        case kIftIeee1394:
        case kIftCarp:
            return ifp->if_sadl != nullptr ? reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)) : nullptr;
        default:
            return nullptr;
    }
}

void nd6_slowtimo(void*) {
    mutex_enter(softnet_lock);
    callout_reset(&nd6_slowtimo_ch, sectohz(kSlowTimo), nd6_slowtimo, nullptr);
    for (struct ifnet* ifp = ifnet_list.tqh_first; ifp != nullptr; ifp = ifp->if_list.tqe_next) {
        struct nd6_ifdata* nd = ND_IFINFO(ifp);
        // A zero base has nothing to randomize, so such an interface keeps its reachable time.
        if (nd == nullptr || nd->base_reachable_time == 0) continue;
        // With the interval at 7200 and steps of 3600, the timer goes 7200, 3600, 0 and the
        // reachable time is drawn anew every second run.
        nd->recalc_timer -= kSlowTimo;
        if (nd->recalc_timer <= 0) {
            nd->recalc_timer = nd6_recalc_reachtm_interval;
            nd->reachable_time = nd6_compute_rtime(nd->base_reachable_time);
        }
    }
    mutex_exit(softnet_lock);
}

// ---- Lookups.

struct rtentry* nd6_lookup1(const struct in6_addr* addr6, int create, struct ifnet* ifp, int cloning) {
    const struct sockaddr_in6 sin6 = sin6_of(*addr6);
    struct rtentry* rt = rtalloc1(sa_of(&sin6), create);
    // rtalloc1 may return a wider route that merely covers the address. When an entry is wanted
    // such a route is given back and a host route is added below.
    if (rt != nullptr && (rt->rt_flags & RTF_LLINFO) == 0 && create != 0) {
        rtfree(rt);
        rt = nullptr;
    }
    if (rt == nullptr) {
        if (create == 0 || ifp == nullptr) return nullptr;
        // The new route needs an address of ifp to hang on; without a suitable one the lookup
        // fails.
        struct ifaddr* ifa = ifaof_ifpforaddr(sa_of(&sin6), ifp);
        if (ifa == nullptr) return nullptr;
        // RTF_CLONING is cleared because the new route stands for one neighbour and must not serve
        // as a template for others.
        const int flags = (static_cast<int>(ifa->ifa_flags) | RTF_HOST | RTF_LLINFO) & ~RTF_CLONING;
        // The interface address is only a first gateway. The RTM_ADD case of nd6_rtrequest swaps
        // it for an empty link-level address and creates the entry.
        if (rtrequest(RTM_ADD, sa_of(&sin6), ifa->ifa_addr, sa_of(&all1_sa), flags, &rt) != 0 || rt == nullptr)
            return nullptr;
        // nd6_rtrequest marks entries from RTM_ADD as REACHABLE, as if a user had given the
        // address. Here none is known yet, so the state goes back to NONE and resolution can
        // start.
        if (ln_of(rt) != nullptr) ln_of(rt)->ln_state = ND_STATE_NONE;
    }
    // The caller gets the route without a reference of its own: it must not rtfree the result, nor
    // keep it past anything that may delete the route.
    rt->rt_refcnt--;
    // With cloning set, a cloning or cloned route also counts, if it is on ifp or on another
    // member of the same bridge. nd6_is_addr_neighbor uses this to ask about reachability without
    // creating an entry.
    if (cloning != 0 && (rt->rt_flags & (RTF_CLONING | RTF_CLONED)) != 0 &&
        (rt->rt_ifp == ifp || (ifp != nullptr && rt->rt_ifp != nullptr && rt->rt_ifp->if_bridge != nullptr &&
                               rt->rt_ifp->if_bridge == ifp->if_bridge)))
        return rt;
    // The interface is taken from the route's address, not from rt_ifp, because nd6_rtrequest may
    // point rt_ifp at loopback for this node's own addresses.
    if (is_neighbor_route(rt) && (ifp == nullptr || (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_ifp == ifp)))
        return rt;
    if (create != 0)
        ndebug(LOG_DEBUG, "nd6_lookup: failed to lookup %s (if = %s)\n", ip6_sprintf(addr6),
               ifp != nullptr ? ifp->if_xname : "unspec");
    return nullptr;
}

struct rtentry* nd6_lookup(const struct in6_addr* addr6, int create, struct ifnet* ifp) {
    return nd6_lookup1(addr6, create, ifp, 0);
}

int nd6_is_addr_neighbor(const struct sockaddr_in6* addr, struct ifnet* ifp) {
    // A link-local address is a neighbour exactly when its zone is that of ifp: zone 2 matches
    // only an interface whose zone is 2. The work is done on a copy because sa6_recoverscope
    // changes the sockaddr.
    if (IN6_IS_ADDR_LINKLOCAL(&addr->sin6_addr)) {
        struct sockaddr_in6 s = *addr;
        uint32_t zone = 0;
        if (sa6_recoverscope(&s) != 0) return 0;
        if (in6_setscope(&s.sin6_addr, ifp, &zone) != 0) return 0;
        return s.sin6_scope_id == zone ? 1 : 0;
    }
    if (prefix_onlink_match(&addr->sin6_addr, ifp)) return 1;
    // A host that knows no router treats all destinations as on-link, but only on the chosen
    // default interface.
    if (ip6_forwarding == 0 && dr_queue(nd_defrouter).empty() && nd6_defifindex == ifp->if_index) return 1;
    // Last resort: an existing route that shows the address to be directly reachable. Nothing is
    // created.
    return nd6_lookup1(&addr->sin6_addr, 0, ifp, 1) != nullptr ? 1 : 0;
}

// ---- Entry life.

// The retransmit delay of an interface: its timer a router may set to any
// 32-bit count of milliseconds.
long nd6_retrans_ticks(const struct ifnet* ifp) {
    // Without neighbour data the protocol default applies, so callers can pass any interface.
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    return mstohz(ndi != nullptr ? ndi->retrans_timer : ND6_RETRANS_TIMER_MS);
}

// Negative ticks stop the timer and set ln_expire to 0. Zero does not stop it: the callout fires
// as soon as it can, which nd6_rtrequest uses to push old entries out.
void nd6_llinfo_settimer(struct llinfo_nd6* ln, long ticks) {
    const int s = splsoftnet();
    if (ticks < 0) {
        ln->ln_expire = 0;
        callout_stop(&ln->ln_timer);
    } else {
        ln->ln_expire = static_cast<uint32_t>(time_second + ticks / hz);
        callout_reset(&ln->ln_timer, static_cast<int>(ticks), nd6_llinfo_timer, ln);
    }
    splx(s);
}

// Removes the entry with its route and returns the next one on the list, so a walker can go on
// after ln is gone. With gc set the entry may be kept instead, and the next one is returned all
// the same.
struct llinfo_nd6* nd6_free(struct rtentry* rt, int gc) {
    struct llinfo_nd6* ln = ln_of(rt);
    const struct in6_addr in6 = sin6_key(rt)->sin6_addr;
    nd6_llinfo_settimer(ln, -1);
    if (ip6_forwarding == 0) {
        const int s = splsoftnet();
        struct nd_defrouter* dr = defrouter_lookup(&in6, rt->rt_ifp);
        const bool router = dr != nullptr;
        // A stale entry of a router with a running lifetime survives collection. Its timer is set
        // to what is left of that lifetime, so 600 seconds left means another look in 600 seconds;
        // if the lifetime is already over, nd6_gctimer is used.
        if (router && dr->expire != 0 && ln->ln_state == ND_STATE_STALE && gc != 0) {
            const long left = static_cast<long>(dr->expire) - static_cast<long>(time_uptime);
            nd6_llinfo_settimer(ln, left > 0 ? sectohz(left) : sectohz(nd6_gctimer));
            splx(s);
            return ln->ln_next;
        }
        // Routes that go through this router are dropped, since its link-level address is about to
        // be forgotten.
        if (ln->ln_is_router != 0 || router) rt6_flush(&in6, rt->rt_ifp);
        if (router) {
            // The state is lowered first, so that the prefix check and router selection that
            // follow find this router unresolved instead of choosing it on its old state.
            ln->ln_state = ND_STATE_INCOMPLETE;
            pfxlist_onlink_check();
            defrouter_select();
        }
        splx(s);
    }
    // Read before the deletion, because the delete hook frees ln.
    struct llinfo_nd6* next = ln->ln_next;
    delete_neighbor_route(rt);
    return next;
}

// Runs when an entry's time is up and takes the step its state calls for. A state that needs more
// time arms the timer again; otherwise the entry is freed or left without a timer.
void nd6_llinfo_timer(void* arg) {
    auto* ln = static_cast<struct llinfo_nd6*>(arg);
    mutex_enter(softnet_lock);
    struct rtentry* rt = ln->ln_rt;
    if (rt == nullptr) panic("ln->ln_rt == NULL");
    if (rt->rt_ifp == nullptr) panic("ln->ln_rt->rt_ifp == NULL");
    if (rt->rt_llinfo != nullptr && rt->rt_llinfo != ln) panic("rt_llinfo(%p) is not equal to ln(%p)", rt->rt_llinfo, ln);
    if (rt_getkey(rt) == nullptr) panic("dst=0 in nd6_timer(ln=%p)", ln);
    struct ifnet* ifp = rt->rt_ifp;
    const struct in6_addr dst = sin6_key(rt)->sin6_addr;
    struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    // The callout has fired, so no expiry is pending; nd6_llinfo_settimer sets a new one where a
    // case below arms it.
    ln->ln_expire = 0;
    switch (ln->ln_state) {
        case ND_STATE_INCOMPLETE:
            // nd6_resolve sent the first solicitation and set the count to 1. With a limit of 3
            // the first two expiries send the second and third, and the third expiry gives up. The
            // null destination makes these multicast, as the link-level address is unknown.
            if (ln->ln_probes < nd6_mmaxtries) {
                ln->ln_probes++;
                nd6_llinfo_settimer(ln, nd6_retrans_ticks(ifp));
                nd6_ns_output(ifp, nullptr, &dst, ln, 0);
            } else {
                // The oldest held packet is taken off to be returned in an ICMPv6 error, the rest
                // are freed. This must precede nd6_free, whose delete hook frees everything still
                // on the entry.
                struct mbuf* m = ln->ln_held;
                if (m != nullptr) {
                    ln->ln_held = m->m_nextpkt;
                    m->m_nextpkt = nullptr;
                    free_held(ln);
                    icmp6_error2(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0, ifp);
                }
                (void)nd6_free(rt, 0);
            }
            break;
        case ND_STATE_REACHABLE:
            // The address stays usable; only its confirmation has run out. The next packet moves
            // the entry to DELAY in nd6_resolve, and without traffic it is collected after
            // nd6_gctimer.
            ln->ln_state = ND_STATE_STALE;
            nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
            break;
        case ND_STATE_STALE:
        case ND_STATE_PURGE:
            (void)nd6_free(rt, 1);
            break;
        case ND_STATE_DELAY:
            // No confirmation came during the delay, so the neighbour is asked directly, by
            // unicast to the cached address. Where unreachability detection is off the entry goes
            // back to STALE.
            if (ndi != nullptr && (ndi->flags & NDF_PERFORM_NUD) != 0) {
                ln->ln_probes = 1;
                ln->ln_state = ND_STATE_PROBE;
                nd6_llinfo_settimer(ln, nd6_retrans_ticks(ifp));
                nd6_ns_output(ifp, &dst, &dst, ln, 0);
            } else {
                ln->ln_state = ND_STATE_STALE;
                nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
            }
            break;
        case ND_STATE_PROBE:
            // The first probe went out on leaving DELAY, so a limit of 3 means three unicast
            // probes in all, after which the entry is freed and the address resolved anew on next
            // use.
            if (ln->ln_probes < nd6_umaxtries) {
                ln->ln_probes++;
                nd6_llinfo_settimer(ln, nd6_retrans_ticks(ifp));
                nd6_ns_output(ifp, &dst, &dst, ln, 0);
            } else {
                (void)nd6_free(rt, 0);
            }
            break;
        // NONE ends here with no action: a cloned entry starts with a zero timer, and resolution
        // waits for the first packet.
        default:
            break;
    }
    mutex_exit(softnet_lock);
}

// The hook the routing code calls for changes to a route. RTM_ADD and RTM_RESOLVE set up the
// link-level gateway and the entry, RTM_DELETE undoes them, and RTM_LLINFO_UPD announces an
// address without changing the route.
void nd6_rtrequest(int req, struct rtentry* rt, const struct rt_addrinfo* info) {
    struct ifnet* ifp = rt->rt_ifp;
    struct sockaddr* gate = rt->rt_gateway;
    struct llinfo_nd6* ln = ln_of(rt);
    if (req == RTM_LLINFO_UPD) {
        struct ifaddr* ifa = info != nullptr ? info->rti_ifa : nullptr;
        if (ifa == nullptr || ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) return;
        const auto* ia = reinterpret_cast<const struct in6_ifaddr*>(ifa);
        struct in6_addr all = {};
        // ff02::1, all nodes on the link, so that every neighbour hears the unsolicited
        // advertisement.
        all.s6_addr[0] = 0xff, all.s6_addr[1] = 0x02, all.s6_addr[15] = 1;
        const int error = in6_setscope(&all, ifa->ifa_ifp, nullptr);
        if (error != 0) {
            log(LOG_ERR, "%s: failed to set scope %s (errno=%d)\n", "nd6_rtrequest", ifa->ifa_ifp->if_xname, error);
            return;
        }
        // An anycast address may be held by several nodes, so its advertisement must not override
        // what neighbours have cached.
        const u_long flags = (ia->flags6 & IN6_IFF_ANYCAST) != 0 ? 0 : ND_NA_FLAG_OVERRIDE;
        nd6_na_output(ifa->ifa_ifp, &all, &ia->addr.sin6_addr, flags, 1, nullptr);
        return;
    }
    // Done before the gateway check below, so that routes through a gateway, which leave there,
    // are covered too.
    if (req == RTM_DELETE)
        nd6_gwroute_forget(rt);
    else if (req == RTM_ADD || req == RTM_RESOLVE)
        nd6_gwroute_note(rt);
    if ((rt->rt_flags & RTF_GATEWAY) != 0) return;
    if (!nd6_need_cache(ifp) && (rt->rt_flags & RTF_HOST) == 0) return;
    // A clone for an address that is not a direct neighbour gets no entry, and the flag it
    // inherited is cleared so later code does not expect one.
    if (req == RTM_RESOLVE &&
        (!nd6_need_cache(ifp) || !nd6_is_addr_neighbor(sin6_key(rt), ifp))) {
        rt->rt_flags &= ~RTF_LLINFO;
        return;
    }
    switch (req) {
        case RTM_ADD:
            // Cloning templates, and routes flagged for link information without an entry yet, get
            // an empty link-level gateway to be filled on resolution.
            if ((rt->rt_flags & RTF_CLONING) != 0 || ((rt->rt_flags & RTF_LLINFO) != 0 && ln == nullptr)) {
                // The union gives room for link-level addresses that do not fit in a plain
                // sockaddr_dl.
                union {
                    struct sockaddr_dl sdl;
                    uint8_t b[128];
                } null_sdl = {};
                if (sockaddr_dl_init(&null_sdl.sdl, sizeof null_sdl, ifp->if_index, ifp->if_type, nullptr, 0,
                                     nullptr, 0) == nullptr) {
                    printf("%s.%d: sockaddr_dl_init(, %zu, ) failed on %s\n", "nd6_rtrequest", 1315,
                           sizeof null_sdl, ifp->if_xname);
                } else {
                    // Room for the address to come, in the clones too.
                    const uint8_t room = sockaddr_dl_measure(0, ifp->if_addrlen);
                    // sdl_len limits what sockaddr_dl_setaddr may write later, so it must cover
                    // the full address even while that is empty, and is never less than the
                    // structure itself.
                    null_sdl.sdl.sdl_len = room > sizeof(struct sockaddr_dl) ? room : sizeof(struct sockaddr_dl);
                    (void)rt_setgate(rt, sdltosa(&null_sdl.sdl));
                    // Read again, because rt_setgate replaces the gateway and the old pointer may
                    // no longer be valid.
                    gate = rt->rt_gateway;
                }
                if (ln != nullptr) nd6_llinfo_settimer(ln, 0);
                // A template stands for no single neighbour, so it gets a gateway but no entry.
                if ((rt->rt_flags & RTF_CLONING) != 0) break;
            }
            [[fallthrough]];
        case RTM_RESOLVE: {
            // On shared links the gateway must be link-level and long enough for the interface's
            // address; otherwise the route stays without an entry. Point-to-point and loopback
            // links need no such address.
            if ((ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) == 0) {
                if (gate == nullptr || gate->sa_family != AF_LINK ||
                    gate->sa_len < sockaddr_dl_measure(satosdl(gate)->sdl_nlen, ifp->if_addrlen)) {
                    log(LOG_DEBUG, "nd6_rtrequest: bad gateway value: %s\n", ifp->if_xname);
                    break;
                }
                satosdl(gate)->sdl_type = ifp->if_type;
                // nd6_purge finds the entries of an interface by this index.
                satosdl(gate)->sdl_index = ifp->if_index;
            }
            if (ln != nullptr) break;
            // The allocation may not sleep, so it can fail. The route then remains without an
            // entry, and nd6_resolve copes with that.
            ln = static_cast<struct llinfo_nd6*>(kern_malloc(sizeof *ln, M_NONBLOCK | M_ZEROFILL));
            if (ln == nullptr) {
                log(LOG_DEBUG, "nd6_rtrequest: malloc failed\n");
                break;
            }
            nd6_inuse++;
            nd6_allocated++;
            rt->rt_llinfo = ln;
            ln->ln_rt = rt;
            callout_init(&ln->ln_timer, CALLOUT_MPSAFE);
            if (req == RTM_ADD) {
                // Made by a user with an address: no timer.
                ln->ln_state = ND_STATE_REACHABLE;
                ln->ln_hint_count = 0;
            } else {
                ln->ln_state = ND_STATE_NONE;
                nd6_llinfo_settimer(ln, 0);
            }
            rt->rt_flags |= RTF_LLINFO;
            // Inserted before the collection below, whose loop stops when this entry has become
            // the tail.
            ln_queue(ln_lru).insert_head(ln);

            // Over the threshold (a negative one turns this off), up to ten entries are moved from
            // the tail to the head. With three others, C oldest, the visits are C, B, A, and then
            // ln is last and the loop ends. Permanent entries are moved too and use up a visit.
            if (ip6_neighborgcthresh >= 0 && nd6_inuse >= ip6_neighborgcthresh) {
                ln_queue q(ln_lru);
                for (int i = 0; i < kMaxGcVisits && q.last() != ln; i++) {
                    struct llinfo_nd6* old = q.last();
                    q.remove(old);
                    q.insert_head(old);
                    if (ND6_LLINFO_PERMANENT(old)) continue;
                    // Resolved entries become STALE and unresolved ones PURGE; both make the timer
                    // call nd6_free with gc set. No route is deleted inside this hook.
                    old->ln_state = old->ln_state > ND_STATE_INCOMPLETE ? ND_STATE_STALE : ND_STATE_PURGE;
                    nd6_llinfo_settimer(old, 0);
                }
            }

            struct in6_ifaddr* own = in6ifa_ifpwithaddr(ifp, &sin6_key(rt)->sin6_addr);
            if (own != nullptr) {
                // One of this node's own addresses: no timer, since it needs no confirmation, and
                // the gateway gets the interface's own link-level address.
                nd6_llinfo_settimer(ln, -1);
                ln->ln_state = ND_STATE_REACHABLE;
                ln->ln_hint_count = 0;
                const uint8_t* mac = nd6_ifptomac(ifp);
                if (mac != nullptr && gate != nullptr && gate->sa_family == AF_LINK &&
                    sockaddr_dl_setaddr(satosdl(gate), gate->sa_len, mac, ifp->if_addrlen) == nullptr)
                    printf("%s.%d: sockaddr_dl_setaddr(, %d, ) failed on %s\n", "nd6_rtrequest", 1469,
                           gate->sa_len, ifp->if_xname);
                if (nd6_useloopback != 0 && lo0ifp != nullptr) {
                    // Traffic to ourselves goes through loopback. The route's address is still the
                    // one on the real interface, which is how nd6_lookup1 can match it by
                    // interface.
                    rt->rt_ifp = lo0ifp;
                    struct ifaddr* ownifa = reinterpret_cast<struct ifaddr*>(own);
                    if (rt->rt_ifa != ownifa) rt_replace_ifa(rt, ownifa);
                    rt->rt_flags &= ~RTF_CLONED;
                }
            } else if ((rt->rt_flags & kRtfAnnounce) != 0) {
                // A proxied address is answered for by this node, so its entry never times out,
                // and the group join lets solicitations for it arrive.
                nd6_llinfo_settimer(ln, -1);
                ln->ln_state = ND_STATE_REACHABLE;
                ln->ln_hint_count = 0;
                if ((ifp->if_flags & IFF_MULTICAST) != 0) (void)proxy_group_join(rt, ifp);
            }
            break;
        }
        case RTM_DELETE:
            if (ln == nullptr) break;
            if ((rt->rt_flags & kRtfAnnounce) != 0 && (ifp->if_flags & IFF_MULTICAST) != 0)
                proxy_group_leave(rt, ifp);
            nd6_inuse--;
            ln_queue(ln_lru).remove(ln);
            // The timer holds ln as its argument, so it is stopped and destroyed before the entry
            // is freed. Clearing rt_llinfo and the flag makes is_neighbor_route reject the route
            // from then on.
            nd6_llinfo_settimer(ln, -1);
            callout_destroy(&ln->ln_timer);
            rt->rt_llinfo = nullptr;
            rt->rt_flags &= ~RTF_LLINFO;
            free_held(ln);
            kern_free(ln);
            break;
        default:
            break;
    }
}

// ---- Output.

void nd6_llinfo_release_pkts(struct llinfo_nd6* ln, struct ifnet* ifp, struct rtentry* rt) {
    // The chain is taken off before sending, so that anything nd6_output holds again starts a new
    // queue instead of extending this loop. The caller must have moved the state above INCOMPLETE,
    // or the packets would just be held again.
    struct mbuf* m = ln->ln_held;
    ln->ln_held = nullptr;
    // Copied, so the destination stays valid whatever happens to the route while the packets go
    // out.
    const struct sockaddr_in6 dst = *sin6_key(rt);
    while (m != nullptr) {
        struct mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        (void)nd6_output(ifp, ifp, m, &dst, rt);
        m = next;
    }
}

namespace {

// Negative, so it cannot be taken for an errno value or for the 0 that means held.
constexpr int kSend = -1;

// The neighbour for m: kSend when m is to go out now, to *sendrt; otherwise
// m was held for resolution or freed, and the result is the error to
// return (0 when held).
int nd6_resolve(struct ifnet* ifp, struct mbuf* m, const struct sockaddr_in6* dst, struct rtentry* rt0,
                struct rtentry** sendrt) {
    struct rtentry* rt = rt0;
    struct llinfo_nd6* ln = nullptr;
    int error = 0;
    // Ethernet, the usual case, without the call.
    if (IN6_IS_ADDR_MULTICAST(&dst->sin6_addr) || (ifp->if_type != IFT_ETHER && !nd6_need_cache(ifp))) goto sendpkt;

    if (rt != nullptr) {
        // The route went down since the caller looked it up. It is looked up once more, used
        // without a reference, and accepted only if it still leaves by the same interface.
        if ((rt->rt_flags & RTF_UP) == 0) {
            rt0 = rt = rtalloc1(sa_of(dst), 1);
            if (rt == nullptr) goto unreach;
            rt->rt_refcnt--;
            if (rt->rt_ifp != ifp) goto unreach;
        }
        if ((rt->rt_flags & RTF_GATEWAY) != 0) {
            const auto* gw6 = reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway);
            // The next hop must be on this link and not be one of our own addresses. A
            // point-to-point link has just one other end, so there the packet can go regardless.
            if (!nd6_is_addr_neighbor(gw6, ifp) || in6ifa_ifpwithaddr(ifp, &gw6->sin6_addr) != nullptr) {
                if ((ifp->if_flags & IFF_POINTOPOINT) != 0) goto sendpkt;
                goto unreach;
            }
            // The route to the gateway is cached in rt_gwroute while it is up; its entry, not one
            // for the final destination, is what gets resolved.
            if (rt->rt_gwroute != nullptr && (rt->rt_gwroute->rt_flags & RTF_UP) != 0) {
                rt = rt->rt_gwroute;
            } else {
                if (rt->rt_gwroute != nullptr) {
                    rtfree(rt->rt_gwroute);
                    rt->rt_gwroute = nullptr;
                }
                // The reference from rtalloc1 is kept by rt_gwroute and released when a route
                // found down is replaced.
                struct rtentry* gwrt = rtalloc1(rt->rt_gateway, 1);
                if (gwrt == nullptr) goto unreach;
                // The route to a gateway must itself be direct and on the same interface; a
                // further gateway would leave no neighbour to resolve.
                if ((gwrt->rt_flags & RTF_GATEWAY) != 0 || gwrt->rt_ifp != ifp) {
                    rtfree(gwrt);
                    goto unreach;
                }
                rt->rt_gwroute = gwrt;
                rt = gwrt;
            }
        }
    }

    if (rt != nullptr && (rt->rt_flags & RTF_LLINFO) != 0) {
        ln = ln_of(rt);
    } else if (nd6_is_addr_neighbor(dst, ifp)) {
        rt = nd6_lookup(&dst->sin6_addr, 1, ifp);
        if (rt != nullptr) ln = ln_of(rt);
    }
    if (ln == nullptr || rt == nullptr) {
        const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
        if ((ifp->if_flags & IFF_POINTOPOINT) == 0 && (ndi == nullptr || (ndi->flags & NDF_PERFORM_NUD) == 0)) {
            // Every packet a user sends there; the next hop and the
            // interface, never a kernel address, leave in the line.
            if (LOG_RATECHECK())
                log(LOG_DEBUG, "nd6_output: can't allocate llinfo for %s on %s\n", ip6_sprintf(&dst->sin6_addr),
                    ifp->if_xname);
            m_freem(m);
            return EIO;
        }
        goto sendpkt;
    }

    {
        // Use moves the entry to the head, away from the tail where collection begins.
        ln_queue q(ln_lru);
        if (q.first() != ln) {
            q.remove(ln);
            q.insert_head(ln);
        }
    }
    // A point-to-point link needs no address resolution, so an unresolved entry goes straight to
    // STALE and the packet is sent.
    if ((ifp->if_flags & IFF_POINTOPOINT) != 0 && ln->ln_state <= ND_STATE_INCOMPLETE) {
        ln->ln_state = ND_STATE_STALE;
        nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
    }
    // The first packet after confirmation lapsed still goes out at once with the cached address.
    // The entry gets nd6_delay seconds for a confirmation before nd6_llinfo_timer starts probing.
    if (ln->ln_state == ND_STATE_STALE) {
        ln->ln_probes = 0;
        ln->ln_state = ND_STATE_DELAY;
        nd6_llinfo_settimer(ln, sectohz(nd6_delay));
    }
    if (ln->ln_state > ND_STATE_INCOMPLETE) goto sendpkt;

    {
        if (ln->ln_state == ND_STATE_NONE) ln->ln_state = ND_STATE_INCOMPLETE;
        int i = 0;
        // Pointing at the link instead of the packet makes appending to an empty queue the same as
        // to a full one. i counts the packets held before m.
        struct mbuf** tail = &ln->ln_held;
        while (*tail != nullptr) {
            tail = &(*tail)->m_nextpkt;
            i++;
        }
        m->m_nextpkt = nullptr;
        *tail = m;
        // A negative limit holds like 0: the newest packet only when none was.
        while (i >= nd6_maxqueuelen && ln->ln_held != nullptr && ln->ln_held != m) {
            // With a limit of 1 and one packet held, i is 1, so the old one is freed and only m
            // stays. With a limit of 3 and two held, i is 2 and all three stay.
            struct mbuf* old = ln->ln_held;
            ln->ln_held = old->m_nextpkt;
            old->m_nextpkt = nullptr;
            m_freem(old);
            i--;
        }
        // Only the first packet starts solicitation; later ones join the queue while the timer
        // repeats the request.
        if (!ND6_LLINFO_PERMANENT(ln) && ln->ln_probes == 0) {
            ln->ln_probes = 1;
            nd6_llinfo_settimer(ln, nd6_retrans_ticks(ifp));
            nd6_ns_output(ifp, nullptr, &dst->sin6_addr, ln, 0);
        }
        // Held counts as success for the caller, and the entry now owns m.
        return 0;
    }

sendpkt:
    *sendrt = rt;
    return kSend;

unreach:
    m_freem(m);
    error = EHOSTUNREACH;
    return error;
}

// After a packet of a train went with error, each of rest goes by send
// while none has failed; the others are freed.  The first error stays.
extern "C++" template <typename Send>
int send_rest(int error, struct mbuf* rest, Send send) {
    while (rest != nullptr) {
        struct mbuf* m = rest;
        rest = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if (error == 0)
            error = send(m);
        else
            m_freem(m);
    }
    return error;
}

// m, then the packets of rest (m_nextpkt), all resolved to rt.
int nd6_send(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, struct mbuf* rest,
             const struct sockaddr_in6* dst, struct rtentry* rt) {
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    // An interface with IPv6 disabled sends nothing; both the first packet and the rest are freed
    // here, so the caller has nothing to release.
    if (ndi != nullptr && (ndi->flags & NDF_IPV6_DISABLED) != 0) {
        m_freem(m);
        m_freem_packets(rest);
        return ENETDOWN;
    }
    // Loopback output is given the original interface instead of loopback itself, so the packet
    // stays tied to the interface it was meant for.
    struct ifnet* outifp = (ifp->if_flags & IFF_LOOPBACK) != 0 ? origifp : ifp;
    if (rest == nullptr) return (*ifp->if_output)(outifp, m, sa_of(dst), rt);
    // Ethernet takes the whole train in one call, so the packets are linked together again; other
    // outputs get them one by one through send_rest.
    if (ifp->if_output == ether_output) {
        m->m_nextpkt = rest;
        return ether_output_train(outifp, m, sa_of(dst), rt);
    }
    return send_rest((*ifp->if_output)(outifp, m, sa_of(dst), rt), rest,
                     [&](struct mbuf* p) { return (*ifp->if_output)(outifp, p, sa_of(dst), rt); });
}

}  // namespace

int nd6_output(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
               struct rtentry* rt0) {
    struct rtentry* rt = nullptr;
    const int r = nd6_resolve(ifp, m, dst, rt0, &rt);
    return r == kSend ? nd6_send(ifp, origifp, m, nullptr, dst, rt) : r;
}

int nd6_output_train(struct ifnet* ifp, struct ifnet* origifp, struct mbuf* m, const struct sockaddr_in6* dst,
                     struct rtentry* rt0) {
    // Cut off before resolving, because nd6_resolve uses m_nextpkt for the queue of held packets
    // and would lose the rest of the train.
    struct mbuf* rest = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    struct rtentry* rt = nullptr;
    int error = nd6_resolve(ifp, m, dst, rt0, &rt);
    // What sends the first sends the others.
    if (error == kSend) return nd6_send(ifp, origifp, m, rest, dst, rt);
    // Held or dropped: the others take the same way, each on its own.
    return send_rest(error, rest, [&](struct mbuf* p) { return nd6_output(ifp, origifp, p, dst, rt0); });
}

bool nd6_storelladdr(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                     uint8_t* desten, size_t destlen) {
    const auto* d6 = reinterpret_cast<const struct sockaddr_in6*>(dst);
    // Multicast needs no entry, as the link-level address follows from the group. On false, m has
    // been freed and the caller must not touch it.
    if ((m->m_flags & M_MCAST) != 0) {
        switch (ifp->if_type) {
            case IFT_ETHER:
            case kIftFddi:
                if (destlen < 6) break;
                // 33:33 followed by the low 32 bits of the group: ff02::1:ffcd:1234 goes to
                // 33:33:ff:cd:12:34.
                desten[0] = 0x33;
                desten[1] = 0x33;
                memcpy(desten + 2, &d6->sin6_addr.s6_addr[12], 4);
                return true;
            case kIftIeee1394: {
                const size_t n = destlen < ifp->if_addrlen ? destlen : ifp->if_addrlen;
                if (ifp->if_broadcastaddr == nullptr) break;
                memcpy(desten, ifp->if_broadcastaddr, n);
                return true;
            }
            case kIftArcnet:
                if (destlen < 1) break;
                desten[0] = 0;
                return true;
            default:
                break;
        }
        m_freem(m);
        return false;
    }
    if (rt == nullptr) {
        m_freem(m);
        return false;
    }
    if (rt->rt_gateway == nullptr || rt->rt_gateway->sa_family != AF_LINK) {
        printf("%s: something odd happens\n", "nd6_storelladdr");
        m_freem(m);
        return false;
    }
    const struct sockaddr_dl* sdl = satocsdl(rt->rt_gateway);
    // Length 0 means the neighbour is not resolved, and an address longer than the buffer would
    // overrun desten; both drop the packet.
    if (sdl->sdl_alen == 0 || sdl->sdl_alen > destlen) {
        printf("%s: sdl_alen == %u, dst=%s, if=%s\n", "nd6_storelladdr", sdl->sdl_alen,
               ip6_sprintf(&d6->sin6_addr), ifp->if_xname);
        m_freem(m);
        return false;
    }
    if (sdl->sdl_alen == ETHER_ADDR_LEN) {
        ether_addr_put(desten, reinterpret_cast<const uint8_t*>(CLLADDR(sdl)));
    } else {
        memcpy(desten, CLLADDR(sdl), sdl->sdl_alen);
    }
    return true;
}

// ---- Cache updates.

struct rtentry* nd6_cache_lladdr(struct ifnet* ifp, struct in6_addr* from, char* lladdr, int lladdrlen, int type,
                                 int code) {
    if (from == nullptr) panic("from == NULL in nd6_cache_lladdr");
    if (IN6_IS_ADDR_UNSPECIFIED(from)) return nullptr;
    bool is_new = false;
    // Looked up without creating first, because the state and the router flag are set differently
    // for a new entry.
    struct rtentry* rt = nd6_lookup(from, 0, ifp);
    if (rt != nullptr) {
        // Addresses set by hand are not replaced by what messages claim.
        if ((rt->rt_flags & RTF_STATIC) != 0) return nullptr;
    } else {
        rt = nd6_lookup1(from, 1, ifp, 0);
        if (rt == nullptr) return nullptr;
        is_new = true;
    }
    if (!is_neighbor_route(rt)) {
        if (rt->rt_llinfo != nullptr) (void)nd6_free(rt, 0);
        return nullptr;
    }
    struct llinfo_nd6* ln = ln_of(rt);
    struct sockaddr_dl* sdl = satosdl(rt->rt_gateway);
    // The old address must be compared before sockaddr_dl_setaddr overwrites it below.
    const bool olladdr = sdl->sdl_alen != 0;
    const bool llchange = olladdr && lladdr != nullptr && memcmp(lladdr, LLADDR(sdl), ifp->if_addrlen) != 0;
    if (lladdr != nullptr &&
        sockaddr_dl_setaddr(sdl, sdl->sdl_len, lladdr, ifp->if_addrlen) == nullptr)
        printf("%s.%d: sockaddr_dl_setaddr(, %d, ) failed on %s\n", "nd6_cache_lladdr", 1979, sdl->sdl_len,
               ifp->if_xname);

    bool do_update = false;
    // A new entry, a first address or a changed one leads to STALE: the address is usable but not
    // confirmed. Repeating the known address changes nothing, so a REACHABLE entry is not set
    // back. A new entry without an address stays NONE.
    if (is_new) {
        do_update = true;
        ln->ln_state = lladdr != nullptr ? ND_STATE_STALE : ND_STATE_NONE;
    } else if (lladdr != nullptr && (!olladdr || llchange)) {
        do_update = true;
        ln->ln_state = ND_STATE_STALE;
    }
    if (do_update && ln->ln_state == ND_STATE_STALE) {
        nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
        // The state is already STALE here, so nd6_output sends these packets instead of holding
        // them again.
        if (ln->ln_held != nullptr) nd6_llinfo_release_pkts(ln, ifp, rt);
    }
    // What the message says about the sender: a solicitation for routers comes from a host, an
    // advertisement from a router. A neighbour solicitation tells nothing, so it only sets the
    // flag on a new entry.
    switch (type) {
        case ND_ROUTER_SOLICIT:
            ln->ln_is_router = 0;
            break;
        case ND_ROUTER_ADVERT:
            if ((!is_new && (olladdr || lladdr != nullptr)) || (is_new && lladdr != nullptr)) ln->ln_is_router = 1;
            break;
        case ND_NEIGHBOR_SOLICIT:
            if (is_new) ln->ln_is_router = 0;
            break;
        case ND_REDIRECT:
            // A redirect to a router proves the target is one; any other redirect leaves the flag
            // of a known neighbour alone.
            if (code == ND_REDIRECT_ROUTER)
                ln->ln_is_router = 1;
            else if (is_new)
                ln->ln_is_router = 0;
            break;
        default:
            break;
    }
    if (do_update) {
        nd6_rtmsg(RTM_CHANGE, rt);
        const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
        // A router's entry was created or changed, which may make it a better or worse choice as
        // default router. This matters only on hosts that accept advertisements.
        if (ln->ln_is_router != 0 && ip6_forwarding == 0 && ndi != nullptr && nd6_accepts_rtadv(ndi))
            defrouter_select();
    }
    return rt;
}

// Upper layers report that traffic gets through, which confirms the neighbour without probes.
// Without a route, the entry for dst6 is looked up on any interface.
void nd6_nud_hint(struct rtentry* rt, struct in6_addr* dst6, int force) {
    if (rt == nullptr) {
        if (dst6 == nullptr) return;
        rt = nd6_lookup1(dst6, 0, nullptr, 0);
        if (rt == nullptr) return;
    }
    if (!is_neighbor_route(rt)) return;
    struct llinfo_nd6* ln = ln_of(rt);
    // Below REACHABLE the address is not resolved, so there is nothing a hint could confirm.
    if (ln->ln_state < ND_STATE_REACHABLE) return;
    if (force == 0) {
        // With a limit of 2 the first and second hints are taken and the third is ignored; a
        // forced hint bypasses the count.
        ln->ln_hint_count++;
        if (ln->ln_hint_count > nd6_maxnudhint) return;
    }
    ln->ln_state = ND_STATE_REACHABLE;
    if (!ND6_LLINFO_PERMANENT(ln)) nd6_llinfo_settimer(ln, reachable_ticks(rt->rt_ifp));
}

// ---- Options.

void nd6_option_init(void* opt, int icmp6len, struct nd_opts* ndopts) {
    memset(ndopts, 0, sizeof *ndopts);
    ndopts->nd_opts_search = static_cast<struct nd_opt_hdr*>(opt);
    // One past the end of the option area; nd6_option treats this being NULL as the sign of an
    // earlier failure.
    ndopts->nd_opts_last = reinterpret_cast<struct nd_opt_hdr*>(static_cast<uint8_t*>(opt) + icmp6len);
    if (icmp6len == 0) {
        ndopts->nd_opts_done = 1;
        ndopts->nd_opts_search = nullptr;
    }
}

// Returns the next option and moves on. NULL means either the end, with nd_opts_last still set, or
// a malformed option, with the whole structure zeroed. After the latter, another call without
// nd6_option_init panics.
struct nd_opt_hdr* nd6_option(struct nd_opts* ndopts) {
    if (ndopts == nullptr) panic("ndopts == NULL in nd6_option");
    if (ndopts->nd_opts_last == nullptr) panic("uninitialized ndopts in nd6_option");
    if (ndopts->nd_opts_search == nullptr || ndopts->nd_opts_done != 0) return nullptr;
    struct nd_opt_hdr* o = ndopts->nd_opts_search;
    auto* p = reinterpret_cast<uint8_t*>(o);
    auto* last = reinterpret_cast<uint8_t*>(ndopts->nd_opts_last);
    // The length byte must lie inside the area before it is read.
    if (p + 1 >= last || o->nd_opt_len == 0 ||
        static_cast<size_t>(last - p) < static_cast<size_t>(o->nd_opt_len) * 8) {
        memset(ndopts, 0, sizeof *ndopts);
        return nullptr;
    }
    // Lengths count units of 8 bytes, so a length of 4 moves on by 32. Zero was rejected above, as
    // it would never advance.
    p += static_cast<size_t>(o->nd_opt_len) * 8;
    ndopts->nd_opts_search = reinterpret_cast<struct nd_opt_hdr*>(p);
    if (p == last) {
        ndopts->nd_opts_done = 1;
        ndopts->nd_opts_search = nullptr;
    }
    return o;
}

// Sorts the options into nd_opt_array by type. Returns 0, or -1 if one is malformed, in which case
// nothing already collected remains.
int nd6_options(struct nd_opts* ndopts) {
    if (ndopts == nullptr) panic("ndopts == NULL in nd6_options");
    if (ndopts->nd_opts_last == nullptr) panic("uninitialized ndopts in nd6_options");
    if (ndopts->nd_opts_search == nullptr) return 0;
    int i = 0;
    for (;;) {
        struct nd_opt_hdr* nd_opt = nd6_option(ndopts);
        // Tells a malformed option from the end of the list: only failure clears nd_opts_last.
        if (nd_opt == nullptr && ndopts->nd_opts_last == nullptr) {
            icmp6_statinc(ICMP6_STAT_ND_BADOPT);
            memset(ndopts, 0, sizeof *ndopts);
            return -1;
        }
        if (nd_opt == nullptr) break;
        switch (nd_opt->nd_opt_type) {
            case ND_OPT_SOURCE_LINKADDR:
            case ND_OPT_TARGET_LINKADDR:
            case ND_OPT_MTU:
            case ND_OPT_REDIRECTED_HEADER:
                // The first of several options of the same type is kept.
                if (ndopts->nd_opt_array[nd_opt->nd_opt_type] != nullptr)
                    ndebug(LOG_INFO, "duplicated ND6 option found (type=%d)\n", nd_opt->nd_opt_type);
                else
                    ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
                break;
            case ND_OPT_PREFIX_INFORMATION:
                // Several prefixes are legitimate in one message: the array keeps the first,
                // nd_opts_pi_end the last, and a reader walks the options between them.
                if (ndopts->nd_opt_array[ND_OPT_PREFIX_INFORMATION] == nullptr)
                    ndopts->nd_opt_array[ND_OPT_PREFIX_INFORMATION] = nd_opt;
                ndopts->nd_opts_pi_end = reinterpret_cast<struct nd_opt_prefix_info*>(nd_opt);
                break;
            default:
                ndebug(LOG_DEBUG, "nd6_options: unsupported option %d - option ignored\n", nd_opt->nd_opt_type);
                break;
        }
        i++;
        // Stopping here is not an error; the options read so far stay usable and the result is 0.
        if (i > nd6_maxndopt) {
            icmp6_statinc(ICMP6_STAT_ND_TOOMANYOPT);
            ndebug(LOG_INFO, "too many loop in nd opt\n");
            break;
        }
        if (ndopts->nd_opts_done != 0) break;
    }
    return 0;
}

// ---- Periodic work.

void nd6_timer(void*) {
    // Arms itself again on each run, with nd6_prune read anew, so a changed interval takes effect
    // at the next run.
    callout_reset(&nd6_timer_ch, sectohz(nd6_prune), nd6_timer, nullptr);
    mutex_enter(softnet_lock);
    defrouter_expire_all();
    const time_t now = time_second;
restart:
    for (struct in6_ifaddr* ia = in6_ifaddr; ia != nullptr;) {
        struct in6_ifaddr* next = ia->next;
        // Seconds since the lifetimes were last updated; both are measured from there. With
        // preferred 600 and valid 1200 an address is deprecated at age 601 and removed at 1201.
        const uint32_t age = static_cast<uint32_t>(now - ia->updatetime);
        const uint32_t vl = ia->lifetime.valid_time, pl = ia->lifetime.pref_time;
        if (vl != IN6_LIFETIME_INFINITE && vl < age) {
            int regen = -1;
            // The replacement is made before the purge, because regen_tmpaddr reads the prefix and
            // interface of the old address.
            if (ip6_use_tempaddr != 0 && (ia->flags6 & IN6_IFF_TEMPORARY) != 0) regen = regen_tmpaddr(ia);
            in6_purgeaddr(&ia->ifa);
            // A new address was added, so the saved next pointer may no longer fit the list, and
            // the walk starts over.
            if (regen == 0) goto restart;
        } else if (pl != IN6_LIFETIME_INFINITE && pl < age) {
            // Only the change to deprecated is announced and replaced. Because the flag is set
            // before a restart, the next pass does not create another address for the same one.
            const bool was = (ia->flags6 & IN6_IFF_DEPRECATED) != 0;
            if (!was) {
                ia->flags6 |= IN6_IFF_DEPRECATED;
                nd6_newaddrmsg(ia);
            }
            if (ip6_use_tempaddr != 0 && (ia->flags6 & IN6_IFF_TEMPORARY) != 0 && !was &&
                regen_tmpaddr(ia) == 0)
                goto restart;
        } else if ((ia->flags6 & IN6_IFF_DEPRECATED) != 0) {
            // The lifetimes were renewed after the address had been deprecated, so it is preferred
            // again.
            ia->flags6 &= ~IN6_IFF_DEPRECATED;
            nd6_newaddrmsg(ia);
        }
        ia = next;
    }
    prefix_expire_all();
    mutex_exit(softnet_lock);
}

}  // extern "C"

namespace {
// Makes a new temporary address for the prefix of ia0, based on the public address there. Returns
// 0 only if one was created, which tells nd6_timer to restart its walk; -1 otherwise.
int regen_tmpaddr(struct in6_ifaddr* ia0) {
    struct ifnet* ifp = ia0->ifa.ifa_ifp;
    struct in6_ifaddr* public_ifa = nullptr;
    const time_t now = time_second;
    for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
        auto* it = reinterpret_cast<struct in6_ifaddr*>(ifa);
        if ((it->flags6 & IN6_IFF_AUTOCONF) == 0 || it->prefix == nullptr || it->prefix != ia0->prefix) continue;
        const uint32_t age = static_cast<uint32_t>(now - it->updatetime);
        const bool deprecated = it->lifetime.pref_time != IN6_LIFETIME_INFINITE && it->lifetime.pref_time < age;
        if ((it->flags6 & IN6_IFF_TEMPORARY) != 0) {
            // Another temporary address on the prefix is still preferred, so no new one is needed.
            if (!deprecated) return -1;
            continue;
        }
        if (!deprecated) public_ifa = it;
    }
    // Without a public address that is still preferred there is nothing to derive a temporary one
    // from.
    if (public_ifa == nullptr) return -1;
    const int e = in6_tmpifadd(public_ifa, 0, 0);
    if (e != 0) {
        log(LOG_NOTICE, "regen_tmpaddr: failed to create a new tmp addr, errno=%d\n", e);
        return -1;
    }
    return 0;
}
}  // namespace

extern "C" {

void nd6_purge(struct ifnet* ifp, struct in6_ifdata* ext) {
    // nd6_ifdetach passes the data itself; other callers may give NULL to use what is attached to
    // the interface.
    if (ext == nullptr) ext = static_cast<struct in6_ifdata*>(ifp->if_afdata[AF_INET6]);
    if (ext == nullptr) return;
    purge_routers_prefixes(ifp, ext);
    if (nd6_defifindex == ifp->if_index) nd6_setdefaultiface(0);
    // A new default router is chosen only after those of this interface are gone, so none of them
    // can be picked again.
    if (ip6_forwarding == 0 && ext->nd_info != nullptr && nd6_accepts_rtadv(ext->nd_info)) defrouter_select();
    ln_queue q(ln_lru);
    // Matched by the index in the link-level gateway, since rt_ifp of this node's own addresses
    // may be loopback. nd6_free destroys ln and returns its successor; gc is 0 so that router
    // entries are not kept.
    for (struct llinfo_nd6* ln = q.first(); ln != nullptr;) {
        struct rtentry* rt = ln->ln_rt;
        struct llinfo_nd6* next = ln->ln_next;
        if (rt != nullptr && rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_LINK &&
            satocsdl(rt->rt_gateway)->sdl_index == ifp->if_index)
            next = nd6_free(rt, 0);
        ln = next;
    }
}

}  // extern "C"
