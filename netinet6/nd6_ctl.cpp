// The neighbour-discovery requests of IPv6 sockets and the router and
// prefix lists of net.inet6.icmp6: what user programs read and tune.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/route.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

using defrouter = struct nd_defrouter;
using prefix = struct nd_prefix;

// These adapters let range-for walk the kernel's queue heads in place; they hold no elements, so a
// loop that may unlink the current element has to iterate over safe().
inline auto routers() { return itailq<&defrouter::dr_entry>(nd_defrouter); }
inline auto prefixes() { return ilist<&prefix::ndpr_entry>(nd_prefix); }
inline auto pfxrouters(prefix* pr) { return ilist<&nd_pfxrouter::pfr_entry>(pr->routers); }

constexpr int64_t kTimeMax = INT64_MAX;

// When the prefix stops being valid; 0 never.
int64_t prefix_expiry(const prefix* pr) {
    // 0 is free to mean "never", since an infinite lifetime has no end to report.
    if (pr->valid_lifetime == ND6_INFINITE_LIFETIME) return 0;
    // The limit is tested by subtraction because the sum itself could overflow. With last_update
    // 1000 and a lifetime of 600 the result is 1600; a sum that would reach or pass kTimeMax is
    // reported as kTimeMax.
    if (pr->last_update < kTimeMax - static_cast<int64_t>(pr->valid_lifetime))
        return pr->last_update + pr->valid_lifetime;
    return kTimeMax;
}

// Kernel addresses carry the zone inside the address, so fe80:2::1 here means fe80::1 on interface
// 2. The zone is cleared in a copy, which leaves the address held by the live list untouched.
struct in6_addr zone_cleared(const struct in6_addr& a) {
    struct in6_addr c = a;
    (void)in6_clearscope(&c);
    return c;
}

// A socket address with the zone moved into sin6_scope_id.
bool user_sin6(const struct in6_addr& a, struct sockaddr_in6* out) {
    memset(out, 0, sizeof(*out));
    out->sin6_len = sizeof(*out);
    out->sin6_family = AF_INET6;
    out->sin6_addr = a;
    // On false the address, family and length are already filled in; the callers log the failure
    // and still export the record.
    return sa6_recoverscope(out) == 0;
}

// Calls f for the IPv6 addresses of ifp until f returns true, and reports whether that happened. A
// visitor that must see every address returns false, as the one in set_ifinfo_flags does. The
// family test comes before ifatoia6, whose conversion only holds for IPv6 entries.
template <class F>
bool for_each_in6(struct ifnet* ifp, F f) {
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa))
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6 && f(ifatoia6(ifa))) return true;
    return false;
}

// Every bit of flags6 must be set on the same link-local address. With flags6 0 the mask test is
// trivially true, so the call asks whether there is a link-local address at all.
bool has_linklocal(struct ifnet* ifp, uint32_t flags6) {
    return for_each_in6(ifp, [&](struct in6_ifaddr* ia) {
        return IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr) && (ia->flags6 & flags6) == flags6;
    });
}

void list_routers(struct in6_drlist* dl) {
    // The record is both request and reply: the name is kept aside while everything else is
    // zeroed, so entries past the last router read as zero.
    char name[16];
    memcpy(name, dl->ifname, sizeof(name));
    memset(dl, 0, sizeof(*dl));
    memcpy(dl->ifname, name, sizeof(name));
    splsoftnet_scope s;
    int i = 0;
    for (defrouter* dr : routers()) {
        // The reply has a fixed array, so routers past ND6_LIST_MAX are left out without an error.
        // The sysctl path has no such limit.
        if (i >= ND6_LIST_MAX) break;
        auto& e = dl->defrouter[i++];
        e.rtaddr = zone_cleared(dr->router_addr);
        e.flags = dr->ra_flags;
        e.rtlifetime = dr->router_lifetime;
        e.expire = dr->expire;
        e.if_index = dr->ifp->if_index;
    }
}

void list_prefixes(struct in6_prlist* pl) {
    char name[16];
    memcpy(name, pl->ifname, sizeof(name));
    memset(pl, 0, sizeof(*pl));
    memcpy(pl->ifname, name, sizeof(name));
    // Holds the softnet level until return, so the prefix list and its router lists stay put
    // during the nested walk.
    splsoftnet_scope s;
    int i = 0;
    for (prefix* pr : prefixes()) {
        if (i >= ND6_LIST_MAX) break;
        auto& e = pl->prefix[i++];
        e.prefix = pr->prefix.sin6_addr;
        e.raflags = pr->ra_flags;
        e.prefixlen = pr->prefix_len;
        e.origin = 0;
        e.vltime = pr->valid_lifetime;
        e.pltime = pr->preferred_lifetime;
        // The field is 32 bits wide here, so the 64-bit expiry is narrowed; fill_prefixes hands it
        // over without the cast.
        e.expire = static_cast<uint32_t>(prefix_expiry(pr));
        e.if_index = pr->ifp->if_index;
        int j = 0;
        for (struct nd_pfxrouter* pfr : pfxrouters(pr)) {
            // Only the first ND6_LIST_MAX routers are stored, but j counts them all. advrtrs can
            // therefore exceed the number of filled entries, and a reader must bound its loop by
            // the array size too.
            if (j < ND6_LIST_MAX) e.advrtr[j] = zone_cleared(pfr->router->router_addr);
            j++;
        }
        e.advrtrs = static_cast<uint16_t>(j);
    }
}

// Enabling, disabling and link-local configuration follow the flags the
// caller gives.  Enabling over a duplicated link-local address is refused
// and changes nothing.
int set_ifinfo_flags(struct ifnet* ifp, struct nd6_ifdata* ndi, struct in6_ndireq* nd) {
    // The old flags are kept because ndi->flags is changed along the way; the tests below compare
    // old with new to find transitions, so repeating the current setting of NDF_IPV6_DISABLED does
    // nothing.
    const uint32_t oflags = ndi->flags;
    const uint32_t nflags = nd->ndi.flags;
    if ((oflags & NDF_IPV6_DISABLED) != 0 && (nflags & NDF_IPV6_DISABLED) == 0) {
        if (has_linklocal(ifp, IN6_IFF_DUPLICATED)) {
            // A refusal the caller sees, not only in its record.
            nd->ndi.flags = nflags | NDF_IPV6_DISABLED;
            log(LOG_ERR, "Cannot enable an interface with a link-local address marked duplicate.\n");
            return EADDRINUSE;
        } else {
            // The flag must be cleared before in6_if_up: nd6_dad_start returns at once while it is
            // set, and the addresses would stay tentative.
            ndi->flags &= ~NDF_IPV6_DISABLED;
            if ((ifp->if_flags & IFF_UP) != 0) in6_if_up(ifp);
        }
    } else if ((oflags & NDF_IPV6_DISABLED) == 0 && (nflags & NDF_IPV6_DISABLED) != 0) {
        // Turning IPv6 off ends running detections and makes the addresses tentative, so that they
        // have to pass detection again once IPv6 is back on.
        ndi->flags |= NDF_IPV6_DISABLED;
        for_each_in6(ifp, [](struct in6_ifaddr* ia) {
            nd6_dad_stop(ia);
            ia->flags6 |= IN6_IFF_TENTATIVE;
            return false;
        });
    }
    // Turning the flag on attaches at once. If it was on already, the interface is attached only
    // when IPv6 is wanted, the interface is up and no link-local address exists, which lets a
    // caller restore a deleted one by setting the same flags again.
    if ((nflags & NDF_AUTO_LINKLOCAL) != 0) {
        if ((oflags & NDF_AUTO_LINKLOCAL) == 0) {
            ndi->flags |= NDF_AUTO_LINKLOCAL;
            in6_ifattach(ifp, nullptr);
        } else if ((nflags & NDF_IPV6_DISABLED) == 0 && (ifp->if_flags & IFF_UP) != 0 && !has_linklocal(ifp, 0)) {
            in6_ifattach(ifp, nullptr);
        }
    }
    // The caller's word replaces the whole flag set: a bit left out is cleared, so a caller
    // changing one flag must read the others first and send them back.
    ndi->flags = nflags;
    return 0;
}

// A zero in a numeric field means "leave as it is". The MTU is checked before anything is stored,
// so EINVAL leaves the interface unchanged. The flags have no such "unchanged" value and are
// applied last.
int set_ifinfo(struct ifnet* ifp, struct nd6_ifdata* ndi, struct in6_ndireq* nd) {
    const struct nd6_ifdata_image& in = nd->ndi;
    if (in.link_mtu != 0) {
        if (in.link_mtu < ND6_IPV6_MINMTU || in.link_mtu > nd6_linkmtu(ifp)) return EINVAL;
        ndi->link_mtu = in.link_mtu;
    }
    // reachable_time is derived from the base value, so both change together; writing the same
    // base again does not disturb the derived time.
    if (in.base_reachable_time != 0 && in.base_reachable_time != ndi->base_reachable_time) {
        ndi->base_reachable_time = in.base_reachable_time;
        ndi->reachable_time = nd6_compute_rtime(in.base_reachable_time);
    }
    if (in.retrans_timer != 0) ndi->retrans_timer = in.retrans_timer;
    if (in.cur_hop_limit != 0) ndi->cur_hop_limit = in.cur_hop_limit;
    return set_ifinfo_flags(ifp, ndi, nd);
}

// Copies field by field because the image given to user programs is a separate type from the
// kernel's own structure. link_mtu is the stored setting here, not the result of nd6_linkmtu.
void image_of(const struct nd6_ifdata* ndi, struct nd6_ifdata_image* out) {
    out->link_mtu = ndi->link_mtu;
    out->max_mtu = ndi->max_mtu;
    out->base_reachable_time = ndi->base_reachable_time;
    out->reachable_time = ndi->reachable_time;
    out->retrans_timer = ndi->retrans_timer;
    out->flags = ndi->flags;
    out->recalc_timer = ndi->recalc_timer;
    out->cur_hop_limit = ndi->cur_hop_limit;
    out->initialized = ndi->initialized;
    memcpy(out->tmp_history, ndi->tmp_history, 8);
    memcpy(out->tmp_base_ifid, ndi->tmp_base_ifid, 8);
    memcpy(out->tmp_random_ifid, ndi->tmp_random_ifid, 8);
}

int get_nbrinfo(struct ifnet* ifp, struct in6_nbrinfo* nb) {
    // The zone is put into a copy, so the caller gets its address back as it was sent.
    struct in6_addr a = nb->addr;
    const int error = in6_setscope(&a, ifp, nullptr);
    if (error != 0) return error;
    splsoftnet_scope s;
    struct rtentry* rt = nd6_lookup1(&a, 0, ifp, 0);
    const auto* ln = rt != nullptr ? static_cast<const struct llinfo_nd6*>(rt->rt_llinfo) : nullptr;
    // Covers both a missing route and a route without neighbour data. The fields are copied out
    // while the softnet level is still held, since ln belongs to the route.
    if (ln == nullptr) return EINVAL;
    nb->state = ln->ln_state;
    nb->asked = ln->ln_probes;
    nb->isrouter = ln->ln_is_router;
    nb->expire = static_cast<int32_t>(ln->ln_expire);
    return 0;
}

void flush_prefixes() {
    splsoftnet_scope s;
    for (prefix* pr : prefixes().safe()) {
        // Link-local prefixes survive a flush, together with the addresses that depend on them.
        if (IN6_IS_ADDR_LINKLOCAL(&pr->prefix.sin6_addr)) continue;
        for (struct in6_ifaddr *ia = in6_ifaddr, *next; ia != nullptr; ia = next) {
            // The successor is read first because in6_purgeaddr may release ia.
            next = ia->next;
            // Only autoconfigured addresses formed from this very prefix go. They are purged
            // before prelist_remove so that none is left pointing at a removed prefix.
            if ((ia->flags6 & IN6_IFF_AUTOCONF) != 0 && ia->prefix == pr) in6_purgeaddr(&ia->ifa);
        }
        prelist_remove(pr);
    }
}

void flush_routers() {
    splsoftnet_scope s;
    // The current default choice is withdrawn before the entries are deleted, and selection runs
    // once more at the end, when the list has been emptied.
    defrouter_reset();
    for (defrouter* dr : routers().safe()) defrtrlist_del(dr, nullptr);
    defrouter_select();
}

// The records of the sysctl lists, written into buf while they fit;
// returns the length all of them need.
size_t fill_routers(uint8_t* buf, size_t space) {
    size_t need = 0;
    splsoftnet_scope s;
    for (defrouter* dr : routers()) {
        // need grows for every router, written or not, so a null buf merely measures. With room
        // for two records and three routers, two are written and the size of three is returned.
        if (buf != nullptr && need + sizeof(struct in6_defrouter) <= space) {
            struct in6_defrouter d = {};
            if (!user_sin6(dr->router_addr, &d.rtaddr))
                log(LOG_ERR, "scope error in router list (%s)\n", ip6_sprintf(&dr->router_addr));
            d.flags = dr->ra_flags;
            d.rtlifetime = dr->router_lifetime;
            d.expire = dr->expire;
            d.if_index = dr->ifp->if_index;
            memcpy(buf + need, &d, sizeof(d));
        }
        need += sizeof(struct in6_defrouter);
    }
    return need;
}

size_t fill_prefixes(uint8_t* buf, size_t space) {
    size_t need = 0;
    splsoftnet_scope s;
    for (prefix* pr : prefixes()) {
        // Each prefix record is followed directly by one sockaddr_in6 per advertising router. This
        // branch adds up that size without writing: for two routers, one in6_prefix plus two
        // sockaddr_in6.
        if (buf == nullptr || need + sizeof(struct in6_prefix) > space) {
            need += sizeof(struct in6_prefix);
            for (struct nd_pfxrouter* pfr : pfxrouters(pr)) {
                (void)pfr;
                need += sizeof(struct sockaddr_in6);
            }
            continue;
        }
        struct in6_prefix p = {};
        if (!user_sin6(pr->prefix.sin6_addr, &p.prefix))
            log(LOG_ERR, "scope error in prefix list (%s)\n", ip6_sprintf(&pr->prefix.sin6_addr));
        p.raflags = pr->ra_flags;
        p.prefixlen = pr->prefix_len;
        p.origin = 0;
        p.vltime = pr->valid_lifetime;
        p.pltime = pr->preferred_lifetime;
        p.expire = prefix_expiry(pr);
        p.flags = pr->state_flags;
        p.refcnt = pr->refcnt;
        p.if_index = pr->ifp->if_index;
        // The place of the prefix record is remembered and skipped; it is written after its
        // routers, because advrtrs is known only once they have been walked.
        const size_t at = need;
        need += sizeof(struct in6_prefix);
        uint16_t advrtrs = 0;
        for (struct nd_pfxrouter* pfr : pfxrouters(pr)) {
            advrtrs++;
            if (need + sizeof(struct sockaddr_in6) > space) continue;
            struct sockaddr_in6 r;
            if (!user_sin6(pfr->router->router_addr, &r))
                log(LOG_ERR, "scope error in prefix list (%s)\n", ip6_sprintf(&pfr->router->router_addr));
            memcpy(buf + need, &r, sizeof(r));
            need += sizeof(r);
        }
        p.advrtrs = advrtrs;
        memcpy(buf + at, &p, sizeof(p));
    }
    return need;
}

}  // namespace

extern "C" int nd6_ioctl(unsigned long cmd, void* data, struct ifnet* ifp) {
    // ndi stays null without an interface or without neighbour-discovery state on it; the requests
    // that need it answer EINVAL. data must point to the structure that belongs to cmd, as each
    // case casts it unchecked.
    struct nd6_ifdata* ndi = ifp != nullptr ? ND_IFINFO(ifp) : nullptr;
    switch (cmd) {
        case SIOCGDRLST_IN6:
            list_routers(static_cast<struct in6_drlist*>(data));
            return 0;
        case SIOCGPRLST_IN6:
            list_prefixes(static_cast<struct in6_prlist*>(data));
            return 0;
        case OSIOCGIFINFO_IN6: {
            if (ndi == nullptr) return EINVAL;
            auto* o = static_cast<struct in6_ondireq*>(data);
            memset(&o->ndi, 0, sizeof(o->ndi));
            // This older request reports the MTU in effect, from nd6_linkmtu, whereas
            // SIOCGIFINFO_IN6 reports the stored setting.
            o->ndi.link_mtu = nd6_linkmtu(ifp);
            o->ndi.max_mtu = ndi->max_mtu;
            o->ndi.base_reachable_time = ndi->base_reachable_time;
            o->ndi.reachable_time = ndi->reachable_time;
            o->ndi.retrans_timer = ndi->retrans_timer;
            o->ndi.flags = ndi->flags;
            o->ndi.recalc_timer = ndi->recalc_timer;
            o->ndi.cur_hop_limit = ndi->cur_hop_limit;
            return 0;
        }
        case SIOCGIFINFO_IN6:
            if (ndi == nullptr) return EINVAL;
            image_of(ndi, &static_cast<struct in6_ndireq*>(data)->ndi);
            return 0;
        case SIOCSIFINFO_IN6:
            if (ndi == nullptr) return EINVAL;
            return set_ifinfo(ifp, ndi, static_cast<struct in6_ndireq*>(data));
        case SIOCSIFINFO_FLAGS:
            if (ndi == nullptr) return EINVAL;
            return set_ifinfo_flags(ifp, ndi, static_cast<struct in6_ndireq*>(data));
        case SIOCSNDFLUSH_IN6:
            // Makes the choice of default router afresh without deleting any router, unlike
            // SIOCSRTRFLUSH_IN6, which empties the list.
            defrouter_reset();
            defrouter_select();
            return 0;
        case SIOCSPFXFLUSH_IN6:
            flush_prefixes();
            return 0;
        case SIOCSRTRFLUSH_IN6:
            flush_routers();
            return 0;
        case SIOCGNBRINFO_IN6:
            if (ifp == nullptr) return EINVAL;
            return get_nbrinfo(ifp, static_cast<struct in6_nbrinfo*>(data));
        case SIOCGDEFIFACE_IN6:
            static_cast<struct in6_ndifreq*>(data)->ifindex = nd6_defifindex;
            return 0;
        case SIOCSDEFIFACE_IN6:
            return nd6_setdefaultiface(static_cast<struct in6_ndifreq*>(data)->ifindex);
        default:
            return 0;
    }
}

extern "C" int nd6_sysctl(int name, void* oldp, size_t* oldlenp, const void* newp, size_t) {
    // Both lists are read-only through sysctl.
    if (newp != nullptr) return EPERM;
    if (oldp != nullptr && oldlenp == nullptr) return EINVAL;
    if (name != ICMPV6CTL_ND6_DRLIST && name != ICMPV6CTL_ND6_PRLIST) return ENOPROTOOPT;
    auto fill = name == ICMPV6CTL_ND6_DRLIST ? fill_routers : fill_prefixes;
    // Measured first: anyone may read these lists, so the kernel buffer
    // is never larger than what the lists need, whatever the caller offers.
    const size_t need = fill(nullptr, 0);
    // The caller's size has to be read before the next line overwrites it with the needed size.
    // That size is left there on ENOMEM and for a null oldp, so a program can ask first and then
    // allocate.
    const size_t given = oldlenp != nullptr ? *oldlenp : 0;
    if (oldlenp != nullptr) *oldlenp = need;
    if (oldp == nullptr) return 0;
    if (need > given) return ENOMEM;
    if (need == 0) return 0;
    auto* buf = static_cast<uint8_t*>(kmem_alloc(need, KM_SLEEPOK));
    if (buf == nullptr) return ENOMEM;
    // The lists may have grown while the buffer was being found.
    size_t got = fill(buf, need);
    int error = 0;
    if (got > need) {
        *oldlenp = got;
        error = ENOMEM;
    } else {
        // If the lists shrank, got is below need and only the bytes filled this time are copied
        // out.
        error = copyout(buf, oldp, got);
        *oldlenp = got;
    }
    // The size must be the one given to kmem_alloc, so it is need even when got differs.
    kmem_free(buf, need);
    return error;
}
