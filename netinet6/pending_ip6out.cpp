// Weak placeholders of the IPv6 services that IPv6 output, options and
// forwarding call before their owners land; each does the least.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_src.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/pending_ip6out.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"

namespace {

inline bool scoped(const struct in6_addr* a) {
    if (IN6_IS_ADDR_LINKLOCAL(a)) return true;
    return IN6_IS_ADDR_MULTICAST(a) && ((a->s6_addr[1] & 0x0f) == 1 || (a->s6_addr[1] & 0x0f) == 2);
}

// The placeholder group records: joined groups, counted.
struct in6_multihead pending_groups;

}  // namespace

extern "C" {

// IPv6 input (ip6in): counters, settings, the hop-by-hop check.
__attribute__((weak)) struct percpu* ip6stat_percpu = nullptr;
__attribute__((weak)) void ip6_statinc(u_int) {}
__attribute__((weak)) void in6_ifstat_inc(struct ifnet*, u_int) {}
__attribute__((weak)) struct pfil_head* inet6_pfil_hook = nullptr;
__attribute__((weak)) struct route_cache ip6_forward_rt = {};
__attribute__((weak)) int ip6_forwarding = 0;
__attribute__((weak)) int ip6_sendredirects = 1;
__attribute__((weak)) int ip6_log_interval = 5;
__attribute__((weak)) int ip6_defmcasthlim = 1;
__attribute__((weak)) int ip6_hopopts_input(uint32_t*, uint32_t*, struct mbuf**, int*) { return 0; }

// Addresses and zones (in6addr): the interface index is every
// link-scoped zone.
__attribute__((weak)) struct in6_ifaddr* in6_ifawithifp(struct ifnet*, const struct in6_addr*) { return nullptr; }
__attribute__((weak)) int in6_setscope(struct in6_addr* in6, const struct ifnet* ifp, uint32_t* ret_id) {
    if (IN6_IS_ADDR_LOOPBACK(in6)) {
        if ((ifp->if_flags & IFF_LOOPBACK) == 0) return EINVAL;
        if (ret_id != nullptr) *ret_id = 0;
        return 0;
    }
    const uint32_t zone = scoped(in6) ? ifp->if_index : 0;
    if (ret_id != nullptr) *ret_id = zone;
    if (zone != 0) in6->s6_addr16[1] = htons(static_cast<uint16_t>(zone));
    return 0;
}
__attribute__((weak)) int in6_clearscope(struct in6_addr* in6) {
    if (!scoped(in6) || in6->s6_addr16[1] == 0) return 0;
    in6->s6_addr16[1] = 0;
    return 1;
}
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6* sin6) {
    if (sin6->sin6_scope_id != 0) return EINVAL;
    if (scoped(&sin6->sin6_addr)) {
        sin6->sin6_scope_id = ntohs(sin6->sin6_addr.s6_addr16[1]);
        sin6->sin6_addr.s6_addr16[1] = 0;
    }
    return 0;
}

__attribute__((weak)) char* ip6_sprintf(const struct in6_addr*) {
    static char unknown[] = "?";
    return unknown;
}

// Route selection (in6pcb): the multicast interface or the packet-info interface
// when named, else the route of the cache.
__attribute__((weak)) int in6_selectroute(struct sockaddr_in6* dst, struct ip6_pktopts* opts,
                                          struct ip6_moptions* mopts, struct route_cache* ro,
                                          struct ifnet** retifp, struct rtentry** retrt, int clone) {
    if (retrt != nullptr) *retrt = nullptr;
    struct ifnet* ifp = nullptr;
    if (opts != nullptr && opts->ip6po_pktinfo != nullptr && opts->ip6po_pktinfo->ipi6_ifindex != 0)
        ifp = if_byindex(opts->ip6po_pktinfo->ipi6_ifindex);
    if (ifp == nullptr && IN6_IS_ADDR_MULTICAST(&dst->sin6_addr) && mopts != nullptr)
        ifp = mopts->im6o_multicast_ifp;
    if (ifp != nullptr) {
        if (retifp != nullptr) *retifp = ifp;
        return 0;
    }
    int hit;
    struct rtentry* rt = rtcache_lookup2(ro, reinterpret_cast<const struct sockaddr*>(dst), clone, &hit);
    if (rt == nullptr || (rt->rt_flags & RTF_UP) == 0 || rt->rt_ifp == nullptr) return EHOSTUNREACH;
    if (retifp != nullptr) *retifp = rt->rt_ifp;
    if (retrt != nullptr) *retrt = rt;
    return 0;
}

// Neighbour discovery (nd6): straight to the interface.
__attribute__((weak)) int nd6_output(struct ifnet* ifp, struct ifnet*, struct mbuf* m,
                                     const struct sockaddr_in6* dst, struct rtentry* rt) {
    return ifp->if_output(ifp, m, reinterpret_cast<const struct sockaddr*>(dst), rt);
}
__attribute__((weak)) int nd6_is_addr_neighbor(const struct sockaddr_in6*, struct ifnet*) { return 0; }

// ICMPv6 (icmp6): no redirects.
__attribute__((weak)) void icmp6_redirect_output(struct mbuf* m, struct rtentry*) { m_freem(m); }

// Multicast routing (mroute6): none.
__attribute__((weak)) struct socket* ip6_mrouter = nullptr;
__attribute__((weak)) int ip6_mforward(struct ip6_hdr*, struct ifnet*, struct mbuf*) { return 0; }

// Group records (icmp6): counted, told to the interface, no MLD.
__attribute__((weak)) struct in6_multi* in6_lookup_multi(const struct in6_addr* addr, const struct ifnet* ifp) {
    for (struct in6_multi* in6m = pending_groups.lh_first; in6m != nullptr; in6m = in6m->link.le_next) {
        if (in6m->ifp == ifp && memcmp(&in6m->addr, addr, sizeof *addr) == 0) return in6m;
    }
    return nullptr;
}
__attribute__((weak)) struct in6_multi* in6_addmulti(struct in6_addr* addr, struct ifnet* ifp, int* errorp, int) {
    struct in6_multi* in6m = in6_lookup_multi(addr, ifp);
    if (in6m != nullptr) {
        in6m->refcount++;
        return in6m;
    }
    in6m = static_cast<struct in6_multi*>(kmem_zalloc(sizeof *in6m, KM_NONBLOCK));
    if (in6m == nullptr) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    in6m->addr = *addr;
    in6m->ifp = ifp;
    in6m->refcount = 1;
    ilist<&in6_multi::link>(pending_groups.lh_first).insert_head(in6m);
    return in6m;
}
__attribute__((weak)) void in6_delmulti(struct in6_multi* in6m) {
    if (--in6m->refcount != 0) return;
    ilist<&in6_multi::link>(pending_groups.lh_first).remove(in6m);
    kmem_free(in6m, sizeof *in6m);
}
__attribute__((weak)) struct in6_multi_mship* in6_joingroup(struct ifnet* ifp, struct in6_addr* addr, int* errorp,
                                                            int delay) {
    auto* imm = static_cast<struct in6_multi_mship*>(kmem_zalloc(sizeof(struct in6_multi_mship), KM_NONBLOCK));
    if (imm == nullptr) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    imm->multi = in6_addmulti(addr, ifp, errorp, delay);
    if (imm->multi == nullptr) {
        kmem_free(imm, sizeof *imm);
        return nullptr;
    }
    return imm;
}
__attribute__((weak)) int in6_leavegroup(struct in6_multi_mship* imm) {
    if (imm->multi != nullptr) in6_delmulti(imm->multi);
    kmem_free(imm, sizeof *imm);
    return 0;
}

}  // extern "C"
