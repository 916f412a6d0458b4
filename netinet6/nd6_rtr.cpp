// Router discovery on a host and stateless address autoconfiguration
// (RFC 4861 6.3, RFC 4862, RFC 4191 preferences, RFC 3041 temporary
// addresses): the default-router list with the IPv6 default route, the
// prefix list with the on-link state of each prefix, and the addresses
// formed from advertised prefixes.
#include "netinet6/nd6_rtr.h"

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// A tail queue's last pointer must refer to its own first pointer while empty, or the first
// insert_tail would write through null. The list is kept sorted by router preference, highest
// first.
struct nd_drhead nd_defrouter = {nullptr, &nd_defrouter.tqh_first};
struct nd_prhead nd_prefix = {nullptr};
// Counts the default and prefix routes added here. New routers and new prefixes are refused once
// it reaches ip6_rtadv_maxroutes, so each add and delete has to be counted exactly once.
int nd6_numroutes = 0;
// Seconds. in6_tmpifadd makes no temporary address whose preferred lifetime would be this short or
// shorter.
int ip6_temp_regen_advance = 5;
}

// The do/while makes the macro a single statement, usable in an unbraced if/else. The arguments
// are evaluated only when nd6_debug is set, so they must have no side effects.
#define nd6log(level, ...)                         \
    do {                                           \
        if (nd6_debug) log((level), __VA_ARGS__);  \
    } while (0)

namespace {

using defrouter = struct nd_defrouter;
using prefix = struct nd_prefix;

inline auto routers() { return itailq<&defrouter::dr_entry>(nd_defrouter); }
inline auto prefixes() { return ilist<&prefix::ndpr_entry>(nd_prefix); }
inline auto pfxrouters(prefix* pr) { return ilist<&nd_pfxrouter::pfr_entry>(pr->routers); }

constexpr uint32_t kTwoHours = 2 * 60 * 60;
// Milliseconds, that is one hour; a larger advertised reachable time is ignored.
constexpr uint32_t kMaxReachableMs = 3600000;

// Compares the 16 address bytes and nothing else; where the interface matters, the caller has to
// compare it as well.
inline bool addr_equal(const struct in6_addr* a, const struct in6_addr* b) { return memcmp(a, b, 16) == 0; }

inline const struct sockaddr* sa(const struct sockaddr_in6* s) {
    return reinterpret_cast<const struct sockaddr*>(s);
}

// RFC 4191: the reserved value counts as medium.
int rtpref(uint8_t ra_flags) {
    // The two-bit field is mapped to 1, 0 and -1 so that preferences can be compared with plain <
    // and <=, which the raw encoding would not allow.
    switch (ra_flags & ND_RA_FLAG_RTPREF_MASK) {
        case ND_RA_FLAG_RTPREF_HIGH:
            return 1;
        case ND_RA_FLAG_RTPREF_LOW:
            return -1;
        default:
            return 0;
    }
}

inline bool forwarding() { return ip6_forwarding != 0; }

inline defrouter* routers_next(defrouter* dr) { return dr->dr_entry.tqe_next; }

// An interface without neighbour discovery data counts as not accepting advertisements.
bool accepts_rtadv(const struct ifnet* ifp) {
    const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    return ndi != nullptr && nd6_accepts_rtadv(ndi);
}

// Above INCOMPLETE counts as reachable.
bool neighbour_reachable(const struct in6_addr* a, struct ifnet* ifp) {
    // A missing route, or one with no link-layer record, means the neighbour has not been resolved
    // and so is not reachable.
    struct rtentry* rt = nd6_lookup(a, 0, ifp);
    if (rt == nullptr) return false;
    const auto* ln = static_cast<const struct llinfo_nd6*>(rt->rt_llinfo);
    return ln != nullptr && ln->ln_state > ND_STATE_INCOMPLETE;
}

const char* ifname(const struct ifnet* ifp) { return ifp != nullptr ? ifp->if_xname : "?"; }

// Calls f on the interface's IPv6 addresses until f returns false. The next entry is read before
// the call, so f may remove the address it is given.
template <class F>
void for_each_in6(struct ifnet* ifp, F f) {
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr;) {
        struct ifaddr* next = IFADDR_NEXT(ifa);
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6 && !f(ifatoia6(ifa))) return;
        ifa = next;
    }
}

// Insertion before the first router of lower preference keeps the list
// sorted, equal preferences in arrival order.
void defrtrlist_insert(defrouter* dr) {
    auto q = routers();
    // The comparison is strict, so equals are passed over: with high, medium, low in the list, a
    // new medium router goes in just before the low one.
    for (defrouter* d : q) {
        if (rtpref(d->ra_flags) < rtpref(dr->ra_flags)) {
            q.insert_before(d, dr);
            return;
        }
    }
    q.insert_tail(dr);
}

// The advertising-router list update of one advertisement.
defrouter* defrtrlist_update(const defrouter& nw) {
    // Handles four cases: a known router withdrawn, a known router refreshed, an unknown router
    // withdrawn (ignored), and a new router. Returns the list entry, or null when the router is
    // not on the list afterwards.
    splsoftnet_scope s;
    struct in6_ifdata* ext = in6_ifdata_of(nw.ifp);
    defrouter* dr = defrouter_lookup(&nw.router_addr, nw.ifp);
    if (dr != nullptr) {
        // A zero lifetime means the sender is no longer a default router. The entry is freed here,
        // so the caller gets null and not the old pointer.
        if (nw.router_lifetime == 0) {
            defrtrlist_del(dr, ext);
            return nullptr;
        }
        const int oldpref = rtpref(dr->ra_flags);
        dr->ra_flags = nw.ra_flags;
        dr->router_lifetime = nw.router_lifetime;
        dr->expire = nw.expire;
        // With the preference unchanged the list order still holds, so neither a move nor a new
        // selection is needed.
        if (rtpref(nw.ra_flags) == oldpref) return dr;
        // The entry has to leave the list before it is inserted again, and its ra_flags must
        // already be the new ones, because the insertion reads them to find the place.
        routers().remove(dr);
        defrtrlist_insert(dr);
        defrouter_select();
        return dr;
    }
    if (nw.router_lifetime == 0) return nullptr;
    if (ext == nullptr) return nullptr;
    // A negative ip6_maxifdefrouters turns the per-interface limit off; zero admits no router at
    // all.
    if (ip6_maxifdefrouters >= 0 && ext->router_count >= static_cast<uint32_t>(ip6_maxifdefrouters)) return nullptr;
    if (nd6_numroutes >= ip6_rtadv_maxroutes) {
        icmp6_statinc(ICMP6_STAT_DROPPED_RAROUTE);
        return nullptr;
    }
    // This runs on the packet input path and must not sleep, so the allocation may fail. The
    // router is then not recorded until a later advertisement succeeds.
    dr = static_cast<defrouter*>(kmem_intr_zalloc(sizeof(*dr), KM_NONBLOCK));
    if (dr == nullptr) return nullptr;
    dr->router_addr = nw.router_addr;
    dr->ra_flags = nw.ra_flags;
    dr->router_lifetime = nw.router_lifetime;
    dr->expire = nw.expire;
    dr->ifp = nw.ifp;
    // The fields are filled in before this point because both the insertion and defrouter_select
    // read the flags, address and interface from the list entry.
    defrtrlist_insert(dr);
    defrouter_select();
    ext->router_count++;
    return dr;
}

// A prefix has at most one link per router: prelist_update looks here before adding one, and
// nd6_prelist_add adds one only to a prefix it has just made.
struct nd_pfxrouter* pfxrtr_lookup(prefix* pr, defrouter* dr) {
    for (struct nd_pfxrouter* pfr : pfxrouters(pr))
        if (pfr->router == dr) return pfr;
    return nullptr;
}

// Frees the link, so a caller walking the prefix's router list must use the safe() form.
void pfxrtr_del(prefix* pr, struct nd_pfxrouter* pfr) {
    pfxrouters(pr).remove(pfr);
    kmem_intr_free(pfr, sizeof(*pfr));
}

// A router counts only if its interface is up, its link is not down and its neighbour entry is
// resolved. One such router is enough; a prefix with no routers gives false.
bool find_pfxlist_reachable_router(prefix* pr) {
    for (struct nd_pfxrouter* pfr : pfxrouters(pr)) {
        defrouter* dr = pfr->router;
        struct ifnet* ifp = dr->ifp;
        if ((ifp->if_flags & IFF_UP) == 0 || ifp->if_link_state == LINK_STATE_DOWN) continue;
        if (neighbour_reachable(&dr->router_addr, ifp)) return true;
    }
    return false;
}

// Non-link-local prefixes: the ones the on-link checks are about.
inline bool managed_prefix(const prefix* pr) { return !IN6_IS_ADDR_LINKLOCAL(&pr->prefix.sin6_addr); }

// Makes room on one interface by dropping prefixes that are detached or that no router advertises
// any more, together with the addresses autoconfigured from them.
void purge_detached(struct ifnet* ifp) {
    splsoftnet_scope s;
    for (prefix* pr : prefixes().safe()) {
        if (pr->ifp != ifp || !managed_prefix(pr)) continue;
        if ((pr->state_flags & NDPRF_DETACHED) == 0 && pr->routers.lh_first != nullptr) continue;
        // The successor is saved first because in6_purgeaddr may take the current address off the
        // list.
        for (struct in6_ifaddr *ia = in6_ifaddr, *next; ia != nullptr; ia = next) {
            next = ia->next;
            if ((ia->flags6 & IN6_IFF_AUTOCONF) != 0 && ia->prefix == pr) in6_purgeaddr(&ia->ifa);
        }
        // A prefix still referred to by some address stays on the list, as prelist_remove would
        // not free it either.
        if (pr->refcnt == 0) prelist_remove(pr);
    }
}

// Remaining seconds of an address's valid lifetime at now.
uint32_t remaining_valid(const struct in6_ifaddr* ia, int64_t now) {
    // The stored lifetime counts from updatetime, so with valid_time 7200 and an update 1000
    // seconds ago, 6200 remain. An infinite lifetime does not age, and one that has run out gives
    // 0 rather than wrapping round.
    const uint32_t vt = ia->lifetime.valid_time;
    if (vt == ND6_INFINITE_LIFETIME) return ND6_INFINITE_LIFETIME;
    const int64_t age = now - ia->updatetime;
    if (age > static_cast<int64_t>(vt)) return 0;
    return vt - static_cast<uint32_t>(age);
}

// A temporary address's lifetime limited by its age (RFC 3041).
uint32_t temp_limit(uint32_t lt, int limit, int64_t age) {
    // The desync factor is charged as if it were extra age. With a limit of 86400, a factor of 300
    // and an age of 3600, the cap is 82500 seconds; once age and factor reach the limit it is 0.
    const int64_t used = age + ip6_desync_factor;
    const uint32_t cap = used >= limit ? 0 : static_cast<uint32_t>(limit - used);
    // Infinity is tested by name for clarity of the rule: a temporary address gets the cap even
    // when the prefix itself does not expire.
    if (lt == ND6_INFINITE_LIFETIME || lt > cap) return cap;
    return lt;
}

// The lifetime update of an address formed from the advertised prefix
// (RFC 4862 5.5.3 e), with the two-hour rule against short-lived spoofs.
void update_address_lifetimes(struct in6_ifaddr* ia, const struct nd_prefix_request& npr, struct mbuf* m) {
    const int64_t now = time_second;
    const uint32_t remaining = remaining_valid(ia, now);
    uint32_t vltime;
    // An advertisement may freely lengthen the lifetime or set it above two hours, but an
    // unauthenticated one cannot cut it below two hours. Given 600 advertised, 86400 remaining
    // becomes 7200, while 3600 remaining stays 3600.
    if (npr.valid_lifetime > kTwoHours || npr.valid_lifetime > remaining) {
        vltime = npr.valid_lifetime;
    } else if (remaining > kTwoHours) {
        vltime = kTwoHours;
    } else if ((m->m_flags & (M_AUTHIPHDR | M_AUTHIPDGM)) == (M_AUTHIPHDR | M_AUTHIPDGM)) {
        vltime = npr.valid_lifetime;
    } else {
        vltime = remaining;
    }
    // The preferred lifetime has no two-hour rule and is taken as advertised.
    uint32_t pltime = npr.preferred_lifetime;
    struct in6_lifetimes lt = {};
    lt.valid_time = vltime;
    lt.pref_time = pltime;
    // An absolute time of 0 stands for no expiry, which is why an infinite lifetime is not added
    // to now.
    lt.expire = vltime == ND6_INFINITE_LIFETIME ? 0 : now + vltime;
    lt.preferred = pltime == ND6_INFINITE_LIFETIME ? 0 : now + pltime;
    if ((ia->flags6 & IN6_IFF_TEMPORARY) != 0) {
        const int64_t age = now - ia->createtime;
        lt.valid_time = temp_limit(vltime, ip6_temp_valid_lifetime, age);
        lt.pref_time = temp_limit(pltime, ip6_temp_preferred_lifetime, age);
    }
    ia->lifetime = lt;
    // remaining_valid measures from updatetime, so it has to be set together with the new
    // lifetimes; an old value would charge the past age a second time.
    ia->updatetime = now;
}

// A new autoconfigured address: the prefix's bits and the link-local
// address's identifier.
struct in6_ifaddr* in6_ifadd(const struct nd_prefix_request& npr, int mcast) {
    struct ifnet* ifp = npr.ifp;
    // The interface identifier is borrowed from the link-local address, so without one no address
    // can be formed and null is returned.
    struct in6_ifaddr* ll = in6ifa_ifpforlinklocal(ifp, 0);
    if (ll == nullptr) return nullptr;
    const int llplen = in6_mask2len(&ll->prefixmask.sin6_addr, nullptr);
    // The two masks must meet exactly: with a 64-bit link-local prefix, a /64 advertisement leaves
    // 64 identifier bits, while a /48 would leave 16 bits that neither side supplies.
    if (llplen != npr.prefix_len) {
        nd6log(LOG_INFO, "in6_ifadd: wrong prefixlen for %s (prefix=%d ifid=%d)\n", ifname(ifp), npr.prefix_len,
               128 - llplen);
        return nullptr;
    }
    struct in6_alias_request ifra = {};
    strlcpy(ifra.name, ifp->if_xname, sizeof(ifra.name));
    struct in6_addr mask;
    in6_prefixlen2mask(&mask, npr.prefix_len);
    ifra.addr = sin6_of({});
    // Takes the bits under the mask from the prefix and the others from the link-local address.
    // For a /64, bytes 0 to 7 come from the prefix and bytes 8 to 15 from the identifier.
    for (int i = 0; i < 16; i++)
        ifra.addr.sin6_addr.s6_addr[i] = (npr.prefix.sin6_addr.s6_addr[i] & mask.s6_addr[i]) |
                                         (ll->addr.sin6_addr.s6_addr[i] & static_cast<uint8_t>(~mask.s6_addr[i]));
    ifra.prefixmask = sin6_of(mask);
    ifra.lifetime.valid_time = npr.valid_lifetime;
    ifra.lifetime.pref_time = npr.preferred_lifetime;
    ifra.flags = IN6_IFF_AUTOCONF;
    // The address may exist without being tied to this prefix, for instance when configured by
    // hand. It is left alone, and null tells the caller not to attach it.
    if (in6ifa_ifpwithaddr(ifp, &ifra.addr.sin6_addr) != nullptr) {
        // every advertisement of the prefix
        if (LOG_RATECHECK())
            log(LOG_INFO, "in6_ifadd: %s is already configured\n", ip6_sprintf(&ifra.addr.sin6_addr));
        return nullptr;
    }
    // An advertisement sent to a multicast address reaches many hosts at once, so duplicate
    // address detection is asked to start after a delay.
    const int error = in6_update_ifa(ifp, &ifra, nullptr, mcast ? IN6_IFAUPDATE_DADDELAY : 0);
    if (error != 0) {
        nd6log(LOG_ERR, "in6_ifadd: failed to make ifaddr %s on %s (errno=%d)\n", ip6_sprintf(&ifra.addr.sin6_addr),
               ifname(ifp), error);
        return nullptr;
    }
    // in6_update_ifa returns only an error code, so the new address is looked up to hand it back.
    return in6ifa_ifpwithaddr(ifp, &ifra.addr.sin6_addr);
}

// Works in two stages. First the prefix is recorded or refreshed and linked to its router; then,
// if it is marked autonomous, addresses already formed from it get new lifetimes, or a first
// address is made. A null dr means the sender is not a listed default router, and no link is made.
void prelist_update(const struct nd_prefix_request& npr, defrouter* dr, struct mbuf* m, int mcast) {
    splsoftnet_scope s;
    prefix* pr = nd6_prefix_lookup(&npr);
    if (pr != nullptr) {
        // The flags are only added to, so a later advertisement without the on-link bit does not
        // take a prefix off the link.
        pr->ra_flags |= npr.ra_flags & (NDPRF_RA_ONLINK | NDPRF_RA_AUTONOMOUS);
        // Lifetimes of the prefix itself follow only advertisements that speak about the link; an
        // autonomous-only one affects just the addresses further down.
        if ((npr.ra_flags & NDPRF_RA_ONLINK) != 0) {
            pr->valid_lifetime = npr.valid_lifetime;
            pr->preferred_lifetime = npr.preferred_lifetime;
            (void)in6_init_prefix_ltimes(pr);
            pr->last_update = time_uptime;
            // The prefix may be off-link because an earlier attempt failed, it was detached, or
            // another interface holds the route, so each refresh tries again.
            if ((pr->state_flags & NDPRF_ONLINK) == 0) {
                const int e = nd6_prefix_onlink(pr);
                if (e != 0)
                    nd6log(LOG_ERR, "prelist_update: failed to make the prefix %s/%d on-link on %s (errno=%d)\n",
                           ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, ifname(pr->ifp), e);
            }
        }
        if (dr != nullptr && pfxrtr_lookup(pr, dr) == nullptr) pfxrtr_add(pr, dr);
    } else {
        // An unknown prefix that is already expired, or that serves neither purpose, is not worth
        // an entry.
        if (npr.valid_lifetime == 0 || (npr.ra_flags & (NDPRF_RA_ONLINK | NDPRF_RA_AUTONOMOUS)) == 0) return;
        if (nd6_numroutes >= ip6_rtadv_maxroutes) {
            icmp6_statinc(ICMP6_STAT_DROPPED_RAROUTE);
            return;
        }
        const int e = nd6_prelist_add(&npr, dr, &pr);
        if (e != 0) {
            nd6log(LOG_NOTICE, "prelist_update: nd6_prelist_add failed for %s/%d on %s errno=%d, returnpr=%p\n",
                   ip6_sprintf(&npr.prefix.sin6_addr), npr.prefix_len, ifname(npr.ifp), e, static_cast<void*>(pr));
            return;
        }
        // Kept for autoconfiguration only: the link says nothing about it.
        if ((npr.ra_flags & NDPRF_RA_ONLINK) == 0) {
            // With zero lifetimes the entry has no on-link life of its own, while the addresses
            // formed below still use the lifetimes in npr.
            pr->valid_lifetime = 0;
            pr->preferred_lifetime = 0;
            (void)in6_init_prefix_ltimes(pr);
        }
    }

    if ((npr.ra_flags & NDPRF_RA_AUTONOMOUS) == 0) return;
    // A preferred lifetime above the valid one is contradictory, so the option changes no address.
    if (npr.preferred_lifetime > npr.valid_lifetime) return;

    struct in6_ifaddr* first = nullptr;
    // Refreshes the autoconfigured addresses tied to this prefix, temporary ones included; anycast
    // addresses are left out. The callback returns true throughout so that the walk covers the
    // whole interface.
    for_each_in6(npr.ifp, [&](struct in6_ifaddr* ia) {
        if ((ia->flags6 & IN6_IFF_AUTOCONF) == 0 || (ia->flags6 & IN6_IFF_ANYCAST) != 0) return true;
        if (ia->prefix != pr) return true;
        if (first == nullptr) first = ia;
        update_address_lifetimes(ia, npr, m);
        return true;
    });
    // If the prefix already has an address, the refresh was enough. A zero valid lifetime must not
    // create a new one.
    if (first != nullptr || npr.valid_lifetime == 0) return;

    const int idlen = in6_if2idlen(npr.ifp);
    if (idlen < 0) {
        log(LOG_ERR, "prelist_update: IFID undefined (%s)\n", ifname(npr.ifp));
        return;
    }
    // Prefix and identifier have to fill the address exactly: with a 64-bit identifier only a /64
    // passes.
    if (idlen + npr.prefix_len != 128) {
        nd6log(LOG_INFO, "prelist_update: invalid prefixlen %d for %s, ignored\n", npr.prefix_len, ifname(npr.ifp));
        return;
    }
    struct in6_ifaddr* ia = in6_ifadd(npr, mcast);
    if (ia == nullptr) return;
    // The pointer and the reference go together: refcnt is what keeps prelist_remove from freeing
    // a prefix that an address still points to.
    ia->prefix = pr;
    pr->refcnt++;
    if (ip6_use_tempaddr) {
        // A failure here is only logged; the public address made above remains in use.
        const int e = in6_tmpifadd(ia, 1, 1);
        if (e != 0) nd6log(LOG_NOTICE, "prelist_update: failed to create a temporary address, errno=%d\n", e);
    }
    // The new address has just gained its prefix, so its detached state can be worked out only
    // now.
    pfxlist_onlink_check();
}

// The host routes through link-local routers, by router and by route, so
// that a router's end removes its own routes without a walk of the whole
// table (a redirect flood evicts a router with every new one).  Records
// follow the routes through the address hook; a route whose record could
// not be made sends the next flush through the whole table.
struct gwroute {
    // Each record sits on two hash chains at once, one by gateway and one by route. The prev
    // members point at the pointer leading to the record, so it can be unlinked without walking
    // the chain.
    gwroute* gw_next;
    gwroute** gw_prev;
    gwroute* rt_next;
    gwroute** rt_prev;
    struct rtentry* rt;  // compared only: a route taken out unseen leaves it stale
    // The destination is copied so that rt6_flush can look the route up in the table again without
    // following rt.
    struct sockaddr_in6 dst;
    struct in6_addr gw;
};
// Both hash tables have this many buckets.
constexpr unsigned kGwBuckets = 64;
gwroute* gw_buckets[kGwBuckets];
gwroute* rt_buckets[kGwBuckets];
// Set when a record could not be allocated. From then on the records are incomplete, and the next
// rt6_flush has to walk the table instead.
bool gwroutes_missed;

auto by_gateway(const struct in6_addr& g) {
    uint32_t w[4];
    memcpy(w, &g, sizeof w);
    // The four words are folded into one, and the shifts bring the higher bytes down to the low
    // bits that the modulo keeps. For h = 0x10000 the folded value is 0x10101, bucket 1, where h
    // alone would give bucket 0.
    const uint32_t h = w[0] ^ w[1] ^ w[2] ^ w[3];
    return ilist<&gwroute::gw_next, &gwroute::gw_prev>(gw_buckets[(h ^ (h >> 16) ^ (h >> 8)) % kGwBuckets]);
}
auto by_route(const struct rtentry* rt) {
    // The pointer's low four bits are shifted out because alignment makes them much the same for
    // different routes.
    const auto a = reinterpret_cast<uintptr_t>(rt);
    return ilist<&gwroute::rt_next, &gwroute::rt_prev>(rt_buckets[((a >> 4) ^ (a >> 10)) % kGwBuckets]);
}

// What rt6_flush removes: a host route, not static, through a link-local
// IPv6 gateway.
bool gwroute_kind(const struct rtentry* rt) {
    // Masking three flags and comparing with two requires UP and HOST to be set and STATIC to be
    // clear in a single test.
    if (rt == nullptr || (rt->rt_flags & (RTF_UP | RTF_HOST | RTF_STATIC)) != (RTF_UP | RTF_HOST)) return false;
    if (rt->rt_gateway == nullptr || rt->rt_gateway->sa_family != AF_INET6) return false;
    const auto* key = rt_getkey(rt);
    // A key longer than sockaddr_in6 would not fit in the record's dst.
    if (key == nullptr || key->sa_family != AF_INET6 || key->sa_len > sizeof(struct sockaddr_in6)) return false;
    return IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway)->sin6_addr);
}

// The buckets are found from the record's own gw and rt, not from the route's present gateway,
// which may have changed. These two members must therefore stay as they are while the record is
// linked.
void gwroute_drop(gwroute* n) {
    by_gateway(n->gw).remove(n);
    by_route(n->rt).remove(n);
    kern_free(n);
}

// Returns 0 for a route that does not match, so it can be told apart from a failed delete, whose
// error is passed on. Static routes and network routes are kept even when they use the gateway.
int rt6_deleteroute(struct rtentry* rt, void* arg) {
    const auto* gate = static_cast<const struct in6_addr*>(arg);
    if (rt->rt_gateway == nullptr || rt->rt_gateway->sa_family != AF_INET6) return 0;
    const auto* g = reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway);
    if (!addr_equal(gate, &g->sin6_addr)) return 0;
    if ((rt->rt_flags & RTF_STATIC) != 0 || (rt->rt_flags & RTF_HOST) == 0) return 0;
    return rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
}

const struct in6_addr& gateway_of(const struct rtentry* rt) {
    return reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway)->sin6_addr;
}

// The whole-table flush: removes the routes through the gateway and
// records the others.
int rt6_flush_and_note(struct rtentry* rt, void* arg) {
    // Returns 0 whatever happens to a route, so that one failed delete does not end the walk.
    if (!gwroute_kind(rt)) return 0;
    if (addr_equal(&gateway_of(rt), static_cast<const struct in6_addr*>(arg)))
        (void)rt6_deleteroute(rt, arg);
    else
        nd6_gwroute_note(rt);
    return 0;
}

}  // namespace

extern "C" {

// ---- Advertisements and solicitations.

void nd6_rs_input(struct mbuf* m, int off, int icmp6len) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    struct ip6_hdr ip6;
    struct nd_opts ndopts;
    char* lladdr = nullptr;
    int lladdrlen = 0;
    int noff;
    struct mbuf* n;

    // Solicitations matter to a router only: the packet is dropped without an error count unless
    // this node forwards and the interface does not itself accept advertisements.
    if (!forwarding() || accepts_rtadv(ifp)) goto freeit;
    memcpy(&ip6, mtod(m, const void*), sizeof(ip6));
    // A router lowers the hop limit when it forwards, so 255 shows that the packet was sent from
    // this link.
    if (ip6.ip6_hlim != 255) {
        nd6log(LOG_ERR, "nd6_rs_input: invalid hlim (%d) from %s to %s on %s\n", ip6.ip6_hlim,
               ip6_sprintf(&ip6.ip6_src), ip6_sprintf(&ip6.ip6_dst), ifname(ifp));
        goto bad;
    }
    // A sender that has no address yet gives nothing to enter in the neighbour cache.
    if (IN6_IS_ADDR_UNSPECIFIED(&ip6.ip6_src)) goto freeit;
    if (icmp6len < static_cast<int>(sizeof(struct nd_router_solicit))) goto bad;
    // m_pulldown frees the chain when it fails, so this path returns without m_freem. On success
    // the message is contiguous from noff within n.
    n = m_pulldown(m, off, icmp6len, &noff);
    if (n == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    nd6_option_init(mtod(n, uint8_t*) + noff + sizeof(struct nd_router_solicit),
                    icmp6len - static_cast<int>(sizeof(struct nd_router_solicit)), &ndopts);
    if (nd6_options(&ndopts) < 0) {
        nd6log(LOG_INFO, "nd6_rs_input: invalid ND option, ignored\n");
        goto freeit;
    }
    if (ndopts.nd_opts_src_lladdr != nullptr) {
        lladdr = reinterpret_cast<char*>(ndopts.nd_opts_src_lladdr + 1);
        // Option lengths count units of 8 bytes and include the type and length bytes. A 6-byte
        // link-layer address therefore takes 2 + 6 = 8 bytes, length 1.
        lladdrlen = ndopts.nd_opts_src_lladdr->nd_opt_len << 3;
    }
    // An option of the wrong size for this interface would put a malformed link-layer address in
    // the neighbour cache.
    if (lladdr != nullptr && nd6_lladdr_optlen(ifp->if_addrlen) != lladdrlen) {
        nd6log(LOG_INFO, "nd6_rs_input: lladdrlen mismatch for %s (if %d, RS packet %d)\n",
               ip6_sprintf(&ip6.ip6_src), ifp->if_addrlen, lladdrlen - 2);
        goto bad;
    }
    (void)nd6_cache_lladdr(ifp, &ip6.ip6_src, lladdr, lladdrlen, ND_ROUTER_SOLICIT, 0);
freeit:
    m_freem(m);
    return;
bad:
    icmp6_statinc(ICMP6_STAT_BADRS);
    m_freem(m);
}

// Takes an advertisement apart in order: link parameters, the router itself, prefixes, MTU, then
// the sender's link-layer address. The router comes before the prefixes because each prefix is
// linked to the entry it yields.
void nd6_ra_input(struct mbuf* m, int off, int icmp6len) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    struct nd6_ifdata* ndi = ND_IFINFO(ifp);
    struct ip6_hdr ip6;
    struct nd_opts ndopts;
    struct nd_router_advert ra;
    defrouter* dr = nullptr;
    char* lladdr = nullptr;
    int lladdrlen = 0;
    int noff;
    uint8_t* base;
    struct mbuf* n;

    if (ndi == nullptr || !nd6_accepts_rtadv(ndi)) goto freeit;
    memcpy(&ip6, mtod(m, const void*), sizeof(ip6));
    if (ip6.ip6_hlim != 255) {
        nd6log(LOG_ERR, "nd6_ra_input: invalid hlim (%d) from %s to %s on %s\n", ip6.ip6_hlim,
               ip6_sprintf(&ip6.ip6_src), ip6_sprintf(&ip6.ip6_dst), ifname(ifp));
        goto bad;
    }
    // Routers are identified by their link-local address, which is also what the default route and
    // the host routes through them use as gateway.
    if (!IN6_IS_ADDR_LINKLOCAL(&ip6.ip6_src)) {
        nd6log(LOG_ERR, "nd6_ra_input: src %s is not link-local\n", ip6_sprintf(&ip6.ip6_src));
        goto bad;
    }
    if (icmp6len < static_cast<int>(sizeof(ra))) goto bad;
    n = m_pulldown(m, off, icmp6len, &noff);
    // The chain is already freed by m_pulldown here, so neither exit label may be used.
    if (n == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    base = mtod(n, uint8_t*) + noff;
    memcpy(&ra, base, sizeof(ra));
    nd6_option_init(base + sizeof(ra), icmp6len - static_cast<int>(sizeof(ra)), &ndopts);
    if (nd6_options(&ndopts) < 0) {
        nd6log(LOG_INFO, "nd6_ra_input: invalid ND option, ignored\n");
        goto freeit;
    }

    {
        const uint32_t reachable = ntohl(ra.nd_ra_reachable);
        const uint32_t retrans = ntohl(ra.nd_ra_retransmit);
        // Zero means the router leaves the value unspecified. The randomised reachable_time is
        // recomputed only when the base changes, so that repeated advertisements do not keep
        // restarting it.
        if (reachable != 0 && reachable <= kMaxReachableMs && reachable != ndi->base_reachable_time) {
            ndi->base_reachable_time = reachable;
            ndi->reachable_time = nd6_compute_rtime(reachable);
            ndi->recalc_timer = nd6_recalc_reachtm_interval;
        }
        if (retrans != 0) ndi->retrans_timer = retrans;
        if (ra.nd_ra_curhoplimit != 0) {
            // The hop limit can be raised by an advertisement but not lowered: with 64 current,
            // 128 is taken and 32 is logged and ignored. Otherwise one sender could keep packets
            // from reaching distant hosts.
            if (ndi->cur_hop_limit < ra.nd_ra_curhoplimit) {
                ndi->cur_hop_limit = ra.nd_ra_curhoplimit;
            } else if (ndi->cur_hop_limit > ra.nd_ra_curhoplimit && LOG_RATECHECK()) {
                log(LOG_ERR,
                    "nd_ra_input: lower CurHopLimit sent from %s on %s (current=%d, received=%d), ignored\n",
                    ip6_sprintf(&ip6.ip6_src), ifname(ifp), ndi->cur_hop_limit, ra.nd_ra_curhoplimit);
            }
        }
    }

    {
        // This is only a template on the stack; defrtrlist_update copies it into a list entry. The
        // result is null for a zero lifetime or a refused router, and the prefixes are then
        // handled without a router link.
        defrouter nw = {};
        nw.router_addr = ip6.ip6_src;
        nw.ra_flags = ra.nd_ra_flags_reserved;
        nw.router_lifetime = ntohs(ra.nd_ra_router_lifetime);
        nw.expire = static_cast<uint32_t>(time_uptime) + nw.router_lifetime;
        nw.ifp = ifp;
        dr = defrtrlist_update(nw);
    }

    if (ndopts.nd_opts_pi != nullptr) {
        auto* pt = reinterpret_cast<uint8_t*>(ndopts.nd_opts_pi);
        // The end pointer is the start of the last prefix option, not the byte after it, hence the
        // <= in the loop. Other option types may lie between the two and are skipped by their
        // length.
        auto* end = reinterpret_cast<uint8_t*>(ndopts.nd_opts_pi_end);
        for (; pt <= end; pt += reinterpret_cast<struct nd_opt_hdr*>(pt)->nd_opt_len << 3) {
            const auto* h = reinterpret_cast<struct nd_opt_hdr*>(pt);
            if (h->nd_opt_len == 0) break;  // the parser has stopped such a list already
            if (h->nd_opt_type != ND_OPT_PREFIX_INFORMATION) continue;
            struct nd_opt_prefix_info pi;
            // Four units of 8 bytes are the 32 bytes of nd_opt_prefix_info, so the memcpy below
            // stays within the option.
            if (h->nd_opt_len != 4) {
                nd6log(LOG_INFO, "nd6_ra_input: invalid option len %d for prefix information option, ignored\n",
                       h->nd_opt_len);
                continue;
            }
            memcpy(&pi, pt, sizeof(pi));
            // The length is used to build a mask over a 128-bit address, so it must be checked
            // before it reaches prelist_update.
            if (pi.nd_opt_pi_prefix_len > 128) {
                nd6log(LOG_INFO, "nd6_ra_input: invalid prefix len %d for prefix information option, ignored\n",
                       pi.nd_opt_pi_prefix_len);
                continue;
            }
            // Link-local and multicast prefixes are not for a router to advertise; a bad option is
            // skipped and the following ones are still read.
            if (IN6_IS_ADDR_MULTICAST(&pi.nd_opt_pi_prefix) || IN6_IS_ADDR_LINKLOCAL(&pi.nd_opt_pi_prefix)) {
                nd6log(LOG_INFO, "nd6_ra_input: invalid prefix %s, ignored\n", ip6_sprintf(&pi.nd_opt_pi_prefix));
                continue;
            }
            struct nd_prefix_request npr = {};
            npr.ifp = ifp;
            npr.prefix = sin6_of(pi.nd_opt_pi_prefix);
            npr.prefix_len = pi.nd_opt_pi_prefix_len;
            if ((pi.nd_opt_pi_flags_reserved & ND_OPT_PI_FLAG_ONLINK) != 0) npr.ra_flags |= NDPRF_RA_ONLINK;
            if ((pi.nd_opt_pi_flags_reserved & ND_OPT_PI_FLAG_AUTO) != 0) npr.ra_flags |= NDPRF_RA_AUTONOMOUS;
            npr.valid_lifetime = ntohl(pi.nd_opt_pi_valid_time);
            npr.preferred_lifetime = ntohl(pi.nd_opt_pi_preferred_time);
            // The last argument asks for delayed duplicate detection when the advertisement went
            // to a multicast group.
            prelist_update(npr, dr, m, IN6_IS_ADDR_MULTICAST(&ip6.ip6_dst) ? 1 : 0);
        }
    }

    if (ndopts.nd_opts_mtu != nullptr && ndopts.nd_opts_mtu->nd_opt_len == 1) {
        struct nd_opt_mtu mo;
        memcpy(&mo, ndopts.nd_opts_mtu, sizeof(mo));
        const unsigned long mtu = ntohl(mo.nd_opt_mtu_mtu);
        // The ceiling is the smaller of the interface MTU and max_mtu, where a max_mtu of 0 means
        // none is set. With if_mtu 1500 and max_mtu 0, an advertised 9000 is ignored and 1400 is
        // taken.
        const unsigned long maxmtu =
            ndi->max_mtu != 0 && ndi->max_mtu < ifp->if_mtu ? ndi->max_mtu : static_cast<unsigned long>(ifp->if_mtu);
        if (mtu < ND6_IPV6_MINMTU) {
            nd6log(LOG_INFO, "nd6_ra_input: bogus mtu option mtu=%lu sent from %s, ignoring\n", mtu,
                   ip6_sprintf(&ip6.ip6_src));
        } else if (mtu > maxmtu) {
            nd6log(LOG_INFO, "nd6_ra_input: bogus mtu mtu=%lu sent from %s; exceeds maxmtu %lu, ignoring\n", mtu,
                   ip6_sprintf(&ip6.ip6_src), maxmtu);
        } else {
            const uint32_t old = ndi->link_mtu;
            ndi->link_mtu = static_cast<uint32_t>(mtu);
            // The system-wide maximum is derived from the interfaces' values, so it is recomputed
            // only after a real change.
            if (old != ndi->link_mtu) in6_setmaxmtu();
        }
    }

    if (ndopts.nd_opts_src_lladdr != nullptr) {
        lladdr = reinterpret_cast<char*>(ndopts.nd_opts_src_lladdr + 1);
        lladdrlen = ndopts.nd_opts_src_lladdr->nd_opt_len << 3;
    }
    if (lladdr != nullptr && nd6_lladdr_optlen(ifp->if_addrlen) != lladdrlen) {
        nd6log(LOG_INFO, "nd6_ra_input: lladdrlen mismatch for %s (if %d, RA packet %d)\n",
               ip6_sprintf(&ip6.ip6_src), ifp->if_addrlen, lladdrlen - 2);
        goto bad;
    }
    (void)nd6_cache_lladdr(ifp, &ip6.ip6_src, lladdr, lladdrlen, ND_ROUTER_ADVERT, 0);
    // Entering the sender in the neighbour cache may have made it reachable, which changes which
    // prefixes and addresses count as detached.
    pfxlist_onlink_check();
freeit:
    m_freem(m);
    return;
bad:
    icmp6_statinc(ICMP6_STAT_BADRA);
    m_freem(m);
}

// ---- Default routers.

struct nd_defrouter* defrouter_lookup(const struct in6_addr* addr, struct ifnet* ifp) {
    // The interface is part of the key, since the same link-local address may belong to different
    // routers on two links.
    for (defrouter* dr : routers())
        if (dr->ifp == ifp && addr_equal(addr, &dr->router_addr)) return dr;
    return nullptr;
}

// Tells routing socket listeners about a route. The interface and source address are added to the
// message only when the route has them, and the bits in rti_addrs have to match the slots filled.
void nd6_rtmsg(int cmd, struct rtentry* rt) {
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = rt_getkey(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    if (rt->rt_ifp != nullptr) {
        if (rt->rt_ifp->if_dl != nullptr) {
            info.rti_info[RTAX_IFP] = rt->rt_ifp->if_dl->ifa_addr;
            info.rti_addrs |= RTA_IFP;
        }
        if (rt->rt_ifa != nullptr) {
            info.rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
            info.rti_addrs |= RTA_IFA;
        }
    }
    rt_missmsg(cmd, &info, rt->rt_flags, 0);
}

void defrouter_addreq(struct nd_defrouter* dr) {
    // The unspecified address with an all-zero mask matches every destination, which makes this
    // the default route.
    const struct sockaddr_in6 def = sin6_of({});
    const struct sockaddr_in6 mask = sin6_of({});
    const struct sockaddr_in6 gate = sin6_of(dr->router_addr);
    splsoftnet_scope s;
    struct rtentry* newrt = nullptr;
    const int error = rtrequest(RTM_ADD, sa(&def), sa(&gate), sa(&mask), RTF_GATEWAY, &newrt);
    if (newrt != nullptr) {
        nd6_rtmsg(RTM_ADD, newrt);
        // rtrequest hands the new route back with a reference, which is dropped once the message
        // is sent; the table keeps its own.
        rtfree(newrt);
        nd6_numroutes++;
    }
    // The flag records that this router holds the default route; defrouter_select and
    // defrtrlist_del rely on it to know what to withdraw.
    if (error == 0) dr->installed = 1;
}

void defrouter_delreq(struct nd_defrouter* dr) {
    const struct sockaddr_in6 def = sin6_of({});
    const struct sockaddr_in6 mask = sin6_of({});
    const struct sockaddr_in6 gate = sin6_of(dr->router_addr);
    struct rtentry* oldrt = nullptr;
    (void)rtrequest(RTM_DELETE, sa(&def), sa(&gate), sa(&mask), RTF_GATEWAY, &oldrt);
    if (oldrt != nullptr) {
        nd6_rtmsg(RTM_DELETE, oldrt);
        // Counted out here even when a route cache still holds it.
        nd6_numroutes--;
        // A deleted route that nobody holds is still ours to free. rtfree drops a reference first,
        // so one is added for it to drop; with other holders, the last of them frees it.
        if (oldrt->rt_refcnt <= 0) {
            oldrt->rt_refcnt++;
            rtfree(oldrt);
        }
    }
    dr->installed = 0;
}

// Withdraws the default routes but keeps the routers on the list, from which defrouter_select can
// install one again.
void defrouter_reset(void) {
    for (defrouter* dr : routers().safe()) defrouter_delreq(dr);
}

// Removes a router with everything that refers to it and frees it, so dr must not be used
// afterwards. A null ext is looked up from the router's interface.
void defrtrlist_del(struct nd_defrouter* dr, struct in6_ifdata* ext) {
    if (ext == nullptr) ext = in6_ifdata_of(dr->ifp);
    if (ext == nullptr) return;
    // On a host, the host routes through this router end with it; this is done while the entry
    // still holds its address.
    if (!forwarding() && accepts_rtadv(dr->ifp)) rt6_flush(&dr->router_addr, dr->ifp);
    const bool was_installed = dr->installed != 0;
    if (was_installed) defrouter_delreq(dr);
    // The router has to be off the list before defrouter_select runs, or it could be chosen again
    // as the successor.
    routers().remove(dr);
    // The links hold a plain pointer to the router, so they must all go before it is freed;
    // pfxlist_onlink_check follows these pointers too.
    for (prefix* pr : prefixes()) {
        struct nd_pfxrouter* pfr = pfxrtr_lookup(pr, dr);
        if (pfr != nullptr) pfxrtr_del(pr, pfr);
    }
    pfxlist_onlink_check();
    // A new choice is needed only if the default route went with this router.
    if (was_installed) defrouter_select();
    if (ext->router_count == 0)
        log(LOG_WARNING, "defrtrlist_del: negative count on %s\n", ifname(dr->ifp));
    else
        ext->router_count--;
    kmem_intr_free(dr, sizeof(*dr));
}

// Chooses one router for the default route: the first reachable one in preference order, else the
// next in turn. The installed router is kept when it is reachable and the candidate is not
// strictly better, so equals do not trade places.
void defrouter_select(void) {
    splsoftnet_scope s;
    if (forwarding()) {
        nd6log(LOG_WARNING, "defrouter_select: called unexpectedly (forwarding=%d, accept_rtadv=%d)\n",
               ip6_forwarding, ip6_accept_rtadv);
        return;
    }
    auto q = routers();
    if (q.empty()) return;
    defrouter* selected = nullptr;
    defrouter* installed = nullptr;
    for (defrouter* dr : q) {
        // The installed one is found on any interface, so that its route
        // goes before another is added in its place.
        if (dr->installed) {
            if (installed == nullptr)
                installed = dr;
            else
                log(LOG_ERR, "defrouter_select: more than one router is installed\n");
        }
        if (!accepts_rtadv(dr->ifp)) continue;
        // The list is sorted by preference, so the first reachable router is also among the best.
        // The loop goes on afterwards to find the installed one.
        if (selected == nullptr && neighbour_reachable(&dr->router_addr, dr->ifp)) selected = dr;
    }
    if (selected == nullptr) {
        // None reachable: try the next one in turn.
        if (installed != nullptr && routers_next(installed) != nullptr)
            selected = routers_next(installed);
        else
            selected = q.first();
    } else if (installed != nullptr && accepts_rtadv(installed->ifp) &&
               neighbour_reachable(&installed->router_addr, installed->ifp) &&
               rtpref(selected->ra_flags) <= rtpref(installed->ra_flags)) {
        // With both at medium the installed router stays; a reachable high one would replace it.
        selected = installed;
    }
    // The old route must go before the new one is added, since both have the same destination and
    // mask.
    if (selected != installed) {
        if (installed != nullptr) defrouter_delreq(installed);
        if (selected != nullptr) defrouter_addreq(selected);
    }
}

// ---- Prefixes.

struct nd_prefix* nd6_prefix_lookup(const struct nd_prefix_request* key) {
    // Two prefixes are the same entry only if interface, length and the leading prefix_len bits
    // agree, so the same prefix on two interfaces has two entries.
    for (prefix* pr : prefixes())
        if (pr->ifp == key->ifp && pr->prefix_len == key->prefix_len &&
            in6_are_prefix_equal(&key->prefix.sin6_addr, &pr->prefix.sin6_addr, pr->prefix_len))
            return pr;
    return nullptr;
}

// Turns the relative lifetimes into absolute uptimes, with 0 for infinite. On a contradiction it
// returns EINVAL and leaves the old times in place.
int in6_init_prefix_ltimes(struct nd_prefix* pr) {
    if (pr->preferred_lifetime > pr->valid_lifetime) {
        nd6log(LOG_INFO, "in6_init_prefix_ltimes: preferred lifetime(%d) is greater than valid lifetime(%d)\n",
               static_cast<int>(pr->preferred_lifetime), static_cast<int>(pr->valid_lifetime));
        return EINVAL;
    }
    const int64_t now = time_uptime;
    pr->preferred = pr->preferred_lifetime == ND6_INFINITE_LIFETIME ? 0 : now + pr->preferred_lifetime;
    pr->expire = pr->valid_lifetime == ND6_INFINITE_LIFETIME ? 0 : now + pr->valid_lifetime;
    return 0;
}

// Creates the entry, puts it on the list, brings it on-link if so advertised and links it to the
// router. Failure to install the route is only logged: the entry is kept and pfxlist_onlink_check
// can try again. Callers check for an existing entry first.
int nd6_prelist_add(const struct nd_prefix_request* npr, struct nd_defrouter* dr, struct nd_prefix** newp) {
    struct in6_ifdata* ext = in6_ifdata_of(npr->ifp);
    if (ext == nullptr) return EINVAL;
    if (ip6_maxifprefixes >= 0) {
        // Cleaning starts at half the limit, before space runs out: with a limit of 16, from the
        // eighth prefix on. The second test then refuses the prefix if 16 are still there. A
        // negative setting turns both off.
        if (ext->prefix_count >= static_cast<uint32_t>(ip6_maxifprefixes) / 2) purge_detached(npr->ifp);
        if (ext->prefix_count >= static_cast<uint32_t>(ip6_maxifprefixes)) return ENOMEM;
    }
    auto* pr = static_cast<prefix*>(kmem_intr_zalloc(sizeof(prefix), KM_NONBLOCK));
    if (pr == nullptr) return ENOMEM;
    pr->ifp = npr->ifp;
    pr->prefix = npr->prefix;
    pr->prefix_len = npr->prefix_len;
    pr->valid_lifetime = npr->valid_lifetime;
    pr->preferred_lifetime = npr->preferred_lifetime;
    pr->ra_flags = npr->ra_flags;
    // The entry is not on the list yet, so a failure can simply free it; newp is set only after
    // this point.
    const int e = in6_init_prefix_ltimes(pr);
    if (e != 0) {
        kmem_intr_free(pr, sizeof(*pr));
        return e;
    }
    pr->last_update = time_uptime;
    if (newp != nullptr) *newp = pr;
    in6_prefixlen2mask(&pr->mask, pr->prefix_len);
    // Host bits are cleared because the address serves as the route's destination.
    for (int i = 0; i < 16; i++) pr->prefix.sin6_addr.s6_addr[i] &= pr->mask.s6_addr[i];
    {
        splsoftnet_scope s;
        prefixes().insert_head(pr);
    }
    if ((pr->ra_flags & NDPRF_RA_ONLINK) != 0) {
        const int oe = nd6_prefix_onlink(pr);
        if (oe != 0)
            nd6log(LOG_ERR, "nd6_prelist_add: failed to make the prefix %s/%d on-link on %s (errno=%d)\n",
                   ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, ifname(pr->ifp), oe);
    }
    if (dr != nullptr) pfxrtr_add(pr, dr);
    ext->prefix_count++;
    return 0;
}

// Takes the prefix off the link at once, but frees it only when no address refers to it. A caller
// must not touch pr afterwards unless it knows that refcnt was above zero.
void prelist_remove(struct nd_prefix* pr) {
    pr->valid_lifetime = 0;
    pr->preferred_lifetime = 0;
    // The route is withdrawn while the entry is still listed and intact, because
    // nd6_prefix_offlink uses its address and mask.
    if ((pr->state_flags & NDPRF_ONLINK) != 0) {
        const int e = nd6_prefix_offlink(pr);
        if (e != 0)
            nd6log(LOG_ERR, "prelist_remove: failed to make %s/%d offlink on %s, errno=%d\n",
                   ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, ifname(pr->ifp), e);
    }
    // Addresses still refer to it: freed once the last of them goes.
    if (pr->refcnt > 0) return;
    {
        splsoftnet_scope s;
        prefixes().remove(pr);
        for (struct nd_pfxrouter* pfr : pfxrouters(pr).safe()) pfxrtr_del(pr, pfr);
        struct in6_ifdata* ext = in6_ifdata_of(pr->ifp);
        if (ext != nullptr) {
            if (ext->prefix_count == 0)
                log(LOG_WARNING, "prelist_remove: negative count on %s\n", ifname(pr->ifp));
            else
                ext->prefix_count--;
        }
    }
    kmem_intr_free(pr, sizeof(*pr));
    // The removed prefix may have been the one with a reachable router, so the state of the others
    // is worked out again.
    pfxlist_onlink_check();
}

// An allocation failure leaves the prefix without this link; prelist_update tries again at the
// router's next advertisement.
void pfxrtr_add(struct nd_prefix* pr, struct nd_defrouter* dr) {
    auto* pfr = static_cast<struct nd_pfxrouter*>(kmem_intr_zalloc(sizeof(struct nd_pfxrouter), KM_NONBLOCK));
    if (pfr == nullptr) return;
    pfr->router = dr;
    pfxrouters(pr).insert_head(pfr);
    pfxlist_onlink_check();
}

int nd6_prefix_onlink(struct nd_prefix* pr) {
    struct ifnet* ifp = pr->ifp;
    if ((pr->state_flags & NDPRF_ONLINK) != 0) {
        nd6log(LOG_ERR, "nd6_prefix_onlink: %s/%d is already on-link\n", ip6_sprintf(&pr->prefix.sin6_addr),
               pr->prefix_len);
        return EEXIST;
    }
    // Only one interface can hold the route for a given prefix. If another entry already has it, 0
    // is returned with NDPRF_ONLINK still clear on this one, so success does not imply that the
    // flag is set.
    for (prefix* opr : prefixes()) {
        if (opr == pr || (opr->state_flags & NDPRF_ONLINK) == 0) continue;
        if (opr->prefix_len == pr->prefix_len &&
            in6_are_prefix_equal(&pr->prefix.sin6_addr, &opr->prefix.sin6_addr, pr->prefix_len))
            return 0;
    }
    struct ifaddr* ifa = nullptr;
    // The route needs an address of the interface as its gateway. A usable link-local one is
    // preferred, and otherwise the first IPv6 address found will do.
    struct in6_ifaddr* ll = in6ifa_ifpforlinklocal(ifp, IN6_IFF_ANYCAST | IN6_IFF_NOTREADY);
    if (ll != nullptr) {
        ifa = &ll->ifa;
    } else {
        for (struct ifaddr* a = IFADDR_FIRST(ifp); a != nullptr; a = IFADDR_NEXT(a))
            if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
                ifa = a;
                break;
            }
    }
    if (ifa == nullptr) {
        nd6log(LOG_NOTICE, "nd6_prefix_onlink: failed to find any ifaddr to add route for a prefix(%s/%d) on %s\n",
               ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, ifname(ifp));
        // Not an error: the prefix stays off-link until a later check finds an address on the
        // interface.
        return 0;
    }
    const struct sockaddr_in6 mask = sin6_of(pr->mask);
    // On links with neighbour resolution the prefix route is made cloning, so that each
    // destination gets its own host route to hold the link-layer address.
    int flags = static_cast<int>(ifa->ifa_flags) | RTF_UP;
    if (nd6_need_cache(ifp))
        flags |= RTF_CLONING;
    else
        flags &= ~RTF_CLONING;
    struct rtentry* rt = nullptr;
    const int error = rtrequest(RTM_ADD, sa(&pr->prefix), ifa->ifa_addr, sa(&mask), flags, &rt);
    if (error == 0) {
        if (rt != nullptr) nd6_rtmsg(RTM_ADD, rt);
        // The count and the flag change together here and in nd6_prefix_offlink.
        nd6_numroutes++;
        pr->state_flags |= NDPRF_ONLINK;
    } else {
        nd6log(LOG_ERR,
               "nd6_prefix_onlink: failed to add route for a prefix (%s/%d) on %s, gw=%s, mask=%s, flags=%lx "
               "errno = %d\n",
               ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, ifname(ifp),
               ip6_sprintf(&reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr),
               ip6_sprintf(&pr->mask), static_cast<unsigned long>(flags), error);
    }
    // Drops the reference that came with the new route.
    if (rt != nullptr) rtfree(rt);
    return error;
}

int nd6_prefix_offlink(struct nd_prefix* pr) {
    if ((pr->state_flags & NDPRF_ONLINK) == 0) {
        nd6log(LOG_ERR, "nd6_prefix_offlink: %s/%d is already off-link\n", ip6_sprintf(&pr->prefix.sin6_addr),
               pr->prefix_len);
        return EEXIST;
    }
    const struct sockaddr_in6 mask = sin6_of(pr->mask);
    struct rtentry* rt = nullptr;
    const int error = rtrequest(RTM_DELETE, sa(&pr->prefix), nullptr, sa(&mask), 0, &rt);
    if (error == 0) {
        // The flag is cleared before the search below, because nd6_prefix_onlink looks for another
        // entry that holds the route and would otherwise still find this one.
        pr->state_flags &= ~NDPRF_ONLINK;
        if (rt != nullptr) {
            nd6_rtmsg(RTM_DELETE, rt);
            nd6_numroutes--;
        }
        // Another interface's equal prefix takes the route over.
        for (prefix* opr : prefixes()) {
            if (opr == pr) continue;
            // Entries already on-link need nothing, and detached ones have no reachable router to
            // justify a route.
            if ((opr->state_flags & (NDPRF_ONLINK | NDPRF_DETACHED)) != 0) continue;
            if (opr->prefix_len != pr->prefix_len ||
                !in6_are_prefix_equal(&pr->prefix.sin6_addr, &opr->prefix.sin6_addr, pr->prefix_len))
                continue;
            const int e = nd6_prefix_onlink(opr);
            if (e != 0)
                nd6log(LOG_ERR, "nd6_prefix_offlink: failed to recover a prefix %s/%d from %s to %s (errno = %d)\n",
                       ip6_sprintf(&opr->prefix.sin6_addr), opr->prefix_len, ifname(pr->ifp), ifname(opr->ifp),
                       e);
        }
    } else {
        nd6log(LOG_ERR, "nd6_prefix_offlink: failed to delete route: %s/%d on %s (errno = %d)\n",
               ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, ifname(pr->ifp), error);
    }
    // As in defrouter_delreq, an unreferenced route is given one reference for rtfree to drop.
    if (rt != nullptr && rt->rt_refcnt <= 0) {
        rt->rt_refcnt++;
        rtfree(rt);
    }
    return error;
}

// Works out again which prefixes and autoconfigured addresses are detached, meaning their routers
// cannot be reached while others can. It goes in three steps: mark the prefixes, bring their
// routes into line with the marks, then update the addresses. Called after changes to routers,
// prefixes, links or neighbours.
void pfxlist_onlink_check(void) {
    splsoftnet_scope s;
    bool any_reachable = false;
    for (prefix* pr : prefixes())
        if ((pr->ra_flags & NDPRF_RA_ONLINK) != 0 && find_pfxlist_reachable_router(pr)) {
            any_reachable = true;
            break;
        }
    // True if there are routers but not one of them is linked to a prefix. The prefixes on the
    // list then probably belong to a link the host has left, so they are judged by reachability as
    // well.
    bool routers_without_prefixes = false;
    if (!any_reachable && !routers().empty()) {
        routers_without_prefixes = true;
        for (defrouter* dr : routers()) {
            for (prefix* pr : prefixes())
                if (pfxrtr_lookup(pr, dr) != nullptr) {
                    routers_without_prefixes = false;
                    break;
                }
            if (!routers_without_prefixes) break;
        }
    }
    for (prefix* pr : prefixes()) {
        if (!managed_prefix(pr) || (pr->ra_flags & NDPRF_RA_ONLINK) == 0) continue;
        // If nothing is reachable and some router does advertise a prefix, reachability tells
        // nothing, and the prefixes are taken as attached rather than losing every route.
        if (any_reachable || routers_without_prefixes) {
            if (find_pfxlist_reachable_router(pr))
                pr->state_flags &= ~NDPRF_DETACHED;
            else
                pr->state_flags |= NDPRF_DETACHED;
        } else {
            pr->state_flags &= ~NDPRF_DETACHED;
        }
    }
    // The marks are complete before routes change: nd6_prefix_offlink offers the route to an equal
    // prefix on another interface, and it must see whether that one is detached.
    for (prefix* pr : prefixes()) {
        if (!managed_prefix(pr) || (pr->ra_flags & NDPRF_RA_ONLINK) == 0) continue;
        const bool detached = (pr->state_flags & NDPRF_DETACHED) != 0;
        const bool onlink = (pr->state_flags & NDPRF_ONLINK) != 0;
        // This prefix may have been brought on-link or off-link by an earlier turn of the loop, so
        // the flags are read afresh for each.
        if (detached && onlink) {
            const int e = nd6_prefix_offlink(pr);
            if (e != 0)
                nd6log(LOG_ERR, "pfxlist_onlink_check: failed to make %s/%d offlink, errno=%d\n",
                       ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, e);
        } else if (!detached && !onlink) {
            const int e = nd6_prefix_onlink(pr);
            if (e != 0)
                nd6log(LOG_ERR, "pfxlist_onlink_check: failed to make %s/%d onlink, errno=%d\n",
                       ip6_sprintf(&pr->prefix.sin6_addr), pr->prefix_len, e);
        }
    }
    // Addresses are compared only with each other: they are detached by reachability only if at
    // least one of them has a prefix with a reachable router.
    bool addr_with_router = false;
    for (struct in6_ifaddr* ia = in6_ifaddr; ia != nullptr; ia = ia->next)
        if ((ia->flags6 & IN6_IFF_AUTOCONF) != 0 && ia->prefix != nullptr &&
            find_pfxlist_reachable_router(ia->prefix)) {
            addr_with_router = true;
            break;
        }
    for (struct in6_ifaddr* ia = in6_ifaddr; ia != nullptr; ia = ia->next) {
        if ((ia->flags6 & IN6_IFF_AUTOCONF) == 0) continue;
        if (addr_with_router) {
            if (ia->prefix == nullptr) continue;
            if (find_pfxlist_reachable_router(ia->prefix)) {
                if ((ia->flags6 & IN6_IFF_DETACHED) != 0) {
                    // While it was detached another host may have taken the address, so it goes
                    // back to tentative and duplicate detection runs again.
                    ia->flags6 = (ia->flags6 & ~IN6_IFF_DETACHED) | IN6_IFF_TENTATIVE;
                    nd6_dad_start(ia, 0);
                }
            } else if ((ia->flags6 & IN6_IFF_DETACHED) == 0) {
                ia->flags6 |= IN6_IFF_DETACHED;
                nd6_newaddrmsg(ia);
            }
        } else if ((ia->flags6 & IN6_IFF_DETACHED) != 0) {
            ia->flags6 = (ia->flags6 & ~IN6_IFF_DETACHED) | IN6_IFF_TENTATIVE;
            nd6_dad_start(ia, 0);
        }
    }
}

// ---- Temporary addresses.

int in6_tmpifadd(const struct in6_ifaddr* ia0, int forcegen, int dad_delay) {
    struct ifnet* ifp = ia0->ifa.ifa_ifp;
    struct in6_alias_request ifra = {};
    strlcpy(ifra.name, ifp->if_xname, sizeof(ifra.name));
    ifra.addr = ia0->addr;
    ifra.prefixmask = ia0->prefixmask;
    const struct in6_addr& mask = ifra.prefixmask.sin6_addr;
    // Only the prefix bits of the public address are kept; the loop below fills in a random
    // identifier.
    for (int i = 0; i < 16; i++) ifra.addr.sin6_addr.s6_addr[i] &= mask.s6_addr[i];
    // Tries up to four identifiers, with tries running from 0 to 3, and gives up with EEXIST if
    // the fourth is taken too.
    for (int tries = 0;; tries++) {
        uint8_t ifid[8];
        if (in6_get_tmpifid(ifp, ifid, &ia0->addr.sin6_addr.s6_addr[8], forcegen) != 0) {
            nd6log(LOG_NOTICE, "in6_tmpifadd: failed to find a good random IFID\n");
            return EINVAL;
        }
        for (int i = 8; i < 16; i++)
            ifra.addr.sin6_addr.s6_addr[i] = (ifra.addr.sin6_addr.s6_addr[i] & mask.s6_addr[i]) |
                                             (ifid[i - 8] & static_cast<uint8_t>(~mask.s6_addr[i]));
        bool exists = false;
        for (struct in6_ifaddr* ia = in6_ifaddr; ia != nullptr; ia = ia->next)
            if (addr_equal(&ia->addr.sin6_addr, &ifra.addr.sin6_addr)) {
                exists = true;
                break;
            }
        if (!exists) break;
        if (tries == 3) {
            nd6log(LOG_NOTICE, "in6_tmpifadd: failed to find a unique random IFID\n");
            return EEXIST;
        }
        // The generator must produce a fresh identifier, since without this it might return the
        // one just found in use.
        forcegen = 1;
    }

    const int64_t now = time_second;
    uint32_t vltime = static_cast<uint32_t>(ip6_temp_valid_lifetime);
    // The address must not outlive the public one it derives from: with a setting of 604800 and
    // 86400 seconds left on the public address, it gets 86400. An expired one gives 0, not a
    // wrapped value.
    if (ia0->lifetime.valid_time != ND6_INFINITE_LIFETIME) {
        const uint32_t left = ia0->lifetime.expire > now ? static_cast<uint32_t>(ia0->lifetime.expire - now) : 0;
        if (left < vltime) vltime = left;
    }
    // The desync factor shortens the preferred time so that hosts do not renew in step: 86400 with
    // a factor of 300 gives 86100, cut further to what the public address has left.
    uint32_t pltime = static_cast<uint32_t>(ip6_temp_preferred_lifetime - ip6_desync_factor);
    if (ia0->lifetime.pref_time != ND6_INFINITE_LIFETIME) {
        const uint32_t left =
            ia0->lifetime.preferred > now ? static_cast<uint32_t>(ia0->lifetime.preferred - now) : 0;
        if (left < pltime) pltime = left;
    }
    // Too short to be of use before its successor is due.
    if (pltime <= static_cast<uint32_t>(ip6_temp_regen_advance)) return 0;
    ifra.lifetime.valid_time = vltime;
    ifra.lifetime.pref_time = pltime;
    ifra.flags = IN6_IFF_AUTOCONF | IN6_IFF_TEMPORARY;
    const int error = in6_update_ifa(ifp, &ifra, nullptr, dad_delay ? IN6_IFAUPDATE_DADDELAY : 0);
    if (error != 0) return error;
    struct in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, &ifra.addr.sin6_addr);
    if (ia == nullptr) {
        nd6log(LOG_ERR, "in6_tmpifadd: ifa update succeeded, but we got no ifaddr\n");
        return EINVAL;
    }
    // The temporary address takes its own reference on the prefix, so the prefix stays until both
    // addresses are gone.
    ia->prefix = ia0->prefix;
    if (ia->prefix != nullptr) ia->prefix->refcnt++;
    pfxlist_onlink_check();
    return 0;
}

// ---- Routes through routers, and the default interface.

void nd6_gwroute_note(struct rtentry* rt) {
    splsoftnet_scope s;
    // An old record may carry a former gateway, so it is dropped first; this also keeps a route
    // from being recorded twice.
    nd6_gwroute_forget(rt);
    if (!gwroute_kind(rt)) return;
    auto* n = static_cast<gwroute*>(kern_malloc(sizeof(gwroute), M_NONBLOCK | M_ZEROFILL));
    if (n == nullptr) {
        // The route itself is unaffected; the flag only makes the next flush find it by walking
        // the table.
        gwroutes_missed = true;
        return;
    }
    n->rt = rt;
    memcpy(&n->dst, rt_getkey(rt), sizeof n->dst);
    n->gw = gateway_of(rt);
    by_gateway(n->gw).insert_head(n);
    by_route(rt).insert_head(n);
}

void nd6_gwroute_forget(struct rtentry* rt) {
    splsoftnet_scope s;
    // Only the pointer value is compared, so this works without reading the route.
    for (gwroute* n : by_route(rt).safe())
        if (n->rt == rt) gwroute_drop(n);
}

void rt6_flush(const struct in6_addr* gateway, struct ifnet*) {
    if (!IN6_IS_ADDR_LINKLOCAL(gateway)) return;
    splsoftnet_scope s;
    // The callbacks take a non-const argument, so they are given a copy of the address.
    struct in6_addr g = *gateway;
    if (gwroutes_missed) {
        // A route went unrecorded: the whole table, recording the rest anew.
        gwroutes_missed = false;
        (void)rt_walktree(AF_INET6, rt6_flush_and_note, &g);
        // The walk has already removed the routes through this gateway, so the records need not be
        // searched.
        return;
    }
    for (gwroute* n : by_gateway(g).safe()) {
        // Different gateways can share a bucket.
        if (!addr_equal(&n->gw, &g)) continue;
        // The record's pointer is only compared: the route is the table's
        // own for the destination, or the record is stale.
        struct rtentry* rt = rtalloc1(reinterpret_cast<const struct sockaddr*>(&n->dst), 0);
        if (rt != n->rt || !gwroute_kind(rt))
            gwroute_drop(n);
        else if (!addr_equal(&gateway_of(rt), &g))
            nd6_gwroute_note(rt);  // moved to another gateway unseen
        else if (rt6_deleteroute(rt, &g) != 0)
            gwroute_drop(n);  // the delete hook drops it otherwise
        // Releases the reference taken by rtalloc1, whether or not the route has been deleted
        // meanwhile.
        if (rt != nullptr) rtfree(rt);
    }
}

// An index of 0 clears the default interface. A negative or unknown index gives EINVAL and leaves
// the present setting in place.
int nd6_setdefaultiface(int ifindex) {
    struct ifnet* ifp = nullptr;
    if (ifindex < 0) return EINVAL;
    if (ifindex != 0) {
        ifp = if_byindex(static_cast<u_int>(ifindex));
        if (ifp == nullptr) return EINVAL;
    }
    // Index, interface pointer and default scope change together, and only when the index differs.
    if (nd6_defifindex != ifindex) {
        nd6_defifindex = ifindex;
        nd6_defifp = ifp;
        scope6_setdefault(ifp);
    }
    return 0;
}

}  // extern "C"
