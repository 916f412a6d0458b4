// Weak placeholders for the neighbour-discovery, prefix, group-record and
// multicast-routing services the address code calls, until their owners'
// code lands; each does the least that keeps addresses usable.
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"

extern "C" {

__attribute__((weak)) int nd6_debug = 0;
__attribute__((weak)) int nd6_useloopback = 1;
__attribute__((weak)) int ip6_use_tempaddr = 0;
__attribute__((weak)) int ip6_temp_preferred_lifetime = 86400;
__attribute__((weak)) int ip6_temp_valid_lifetime = 604800;
__attribute__((weak)) int ip6_temp_regen_advance = 5;
__attribute__((weak)) struct nd_prhead nd_prefix = {nullptr};

// Interface data with the attach defaults.
__attribute__((weak)) struct nd6_ifdata* nd6_ifattach(struct ifnet* ifp) {
    auto* ndi = static_cast<struct nd6_ifdata*>(kern_malloc(sizeof(struct nd6_ifdata), M_ZEROFILL));
    ndi->flags = NDF_PERFORM_NUD | NDF_AUTO_LINKLOCAL;
    ndi->max_mtu = static_cast<uint32_t>(ifp->if_mtu);
    ndi->base_reachable_time = ND6_REACHABLE_TIME_MS;
    ndi->retrans_timer = ND6_RETRANS_TIMER_MS;
    ndi->initialized = 1;
    return ndi;
}
__attribute__((weak)) void nd6_ifdetach(struct ifnet*, struct in6_ifdata* ext) { kern_free(ext->nd_info); }
__attribute__((weak)) struct nd6_ifdata* ND_IFINFO(const struct ifnet* ifp) {
    const struct in6_ifdata* ext = in6_ifdata_of(ifp);
    return ext != nullptr ? ext->nd_info : nullptr;
}
__attribute__((weak)) void nd6_purge(struct ifnet*, struct in6_ifdata*) {}
// Routes to our own addresses go through the loopback interface.
__attribute__((weak)) void nd6_rtrequest(int req, struct rtentry* rt, const struct rt_addrinfo*) {
    if (req != RTM_ADD || (rt->rt_flags & RTF_HOST) == 0 || !nd6_useloopback || lo0ifp == nullptr) return;
    struct ifnet* ifp = rt->rt_ifp;
    if (ifp == nullptr || (ifp->if_flags & IFF_LOOPBACK) != 0) return;
    const auto* key = reinterpret_cast<const struct sockaddr_in6*>(rt_getkey(rt));
    if (in6ifa_ifpwithaddr(ifp, &key->sin6_addr) != nullptr) rt->rt_ifp = lo0ifp;
}
// Detection as with a count of 0: the address is usable at once.
__attribute__((weak)) void nd6_dad_start(struct in6_ifaddr* ia, int) { ia->flags6 &= ~IN6_IFF_TENTATIVE; }
__attribute__((weak)) void nd6_dad_stop(struct in6_ifaddr*) {}
__attribute__((weak)) void nd6_newaddrmsg(struct in6_ifaddr*) {}

// Memberships without group records.
__attribute__((weak)) struct in6_multi_mship* in6_joingroup(struct ifnet*, struct in6_addr*, int* errorp, int) {
    auto* imm = static_cast<struct in6_multi_mship*>(kern_malloc(sizeof(struct in6_multi_mship), M_NONBLOCK | M_ZEROFILL));
    *errorp = imm == nullptr ? ENOBUFS : 0;
    return imm;
}
__attribute__((weak)) int in6_leavegroup(struct in6_multi_mship* imm) {
    kern_free(imm);
    return 0;
}
__attribute__((weak)) void in6_delmulti(struct in6_multi*) {}
__attribute__((weak)) void in6_savemkludge(struct in6_ifaddr*) {}
__attribute__((weak)) void in6_restoremkludge(struct in6_ifaddr*, struct ifnet*) {}
__attribute__((weak)) void in6_createmkludge(struct ifnet*) {}
__attribute__((weak)) void in6_purgemkludge(struct ifnet*) {}

// A bare prefix list: no routes, no timers.
__attribute__((weak)) struct nd_prefix* nd6_prefix_lookup(const struct nd_prefix_request* key) {
    for (struct nd_prefix* pr : ilist<&nd_prefix::ndpr_entry>(nd_prefix)) {
        if (pr->ifp == key->ifp && pr->prefix_len == key->prefix_len &&
            memcmp(&pr->prefix.sin6_addr, &key->prefix.sin6_addr, sizeof(struct in6_addr)) == 0)
            return pr;
    }
    return nullptr;
}
__attribute__((weak)) int nd6_prelist_add(const struct nd_prefix_request* pr, struct nd_defrouter*,
                                          struct nd_prefix** newp) {
    auto* n = static_cast<struct nd_prefix*>(kern_malloc(sizeof(struct nd_prefix), M_NONBLOCK | M_ZEROFILL));
    if (n == nullptr) return ENOMEM;
    n->ifp = pr->ifp;
    n->prefix = pr->prefix;
    n->prefix_len = pr->prefix_len;
    in6_prefixlen2mask(&n->mask, pr->prefix_len);
    n->valid_lifetime = pr->valid_lifetime;
    n->preferred_lifetime = pr->preferred_lifetime;
    n->ra_flags = pr->ra_flags;
    ilist<&nd_prefix::ndpr_entry>(nd_prefix).insert_head(n);
    if (newp != nullptr) *newp = n;
    return 0;
}
__attribute__((weak)) void prelist_remove(struct nd_prefix* pr) {
    if (pr->refcnt > 0) return;
    ilist<&nd_prefix::ndpr_entry>::remove(pr);
    kern_free(pr);
}
__attribute__((weak)) void pfxlist_onlink_check(void) {}
__attribute__((weak)) int in6_tmpifadd(const struct in6_ifaddr*, int, int) { return 0; }
__attribute__((weak)) int nd6_ioctl(unsigned long, void*, struct ifnet*) { return EOPNOTSUPP; }

__attribute__((weak)) void ip6_mrouter_detach(struct ifnet*) {}
__attribute__((weak)) int mrt6_ioctl(u_long, void*) { return EINVAL; }

}  // extern "C"
