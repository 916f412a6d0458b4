// IPv6 route and source-address selection (RFC 3484 with a rule for
// interfaces that are up), the hop-limit choice, the ephemeral-port
// hand-off of IPv6 pcbs and the address-selection policy table.
//
// Nothing wires the policy table's ioctl or sysctl handler to users, so it
// stays empty: every lookup gives the default policy and rule 6 never
// decides.

#include "netinet6/in6_src.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/portalgo.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using policy_queue = itailq<&addrsel_policyent::ape_entry>;

// A tail-queue head laid out by hand; policy_queue wraps it wherever the list is used. When empty,
// tqh_last must point at tqh_first, because the first insertion at the tail writes through it.
struct {
    struct addrsel_policyent* tqh_first;
    struct addrsel_policyent** tqh_last;
} addrsel_policytab = {nullptr, &addrsel_policytab.tqh_first};

// Compares all 16 bytes, so an embedded zone counts: the same link-local address on two links is
// unequal.
inline bool addr_eq(const struct in6_addr* a, const struct in6_addr* b) { return memcmp(a, b, sizeof *a) == 0; }

// Callers return through here at the point of failure, so each unreachable result is counted once.
int no_route(int error) {
    if (error == EHOSTUNREACH) ip6_statinc(IP6_STAT_NOROUTE);
    return error;
}

// Finds the interface and route for dst, trying in turn the packet-info interface, the multicast
// option's interface, the next hop and the route to dst. Success means at least one of interface
// and route is known, so either may still be null. On failure the result pointers are left
// untouched, and callers must have set them beforehand.
int selectroute(struct sockaddr_in6* dst, struct ip6_pktopts* opts, struct ip6_moptions* mopts,
                struct route_cache* ro, struct ifnet** retifp, struct rtentry** retrt, int clone, int norouteok) {
    struct ifnet* ifp = nullptr;
    struct rtentry* rt = nullptr;
    const bool mcast = IN6_IS_ADDR_MULTICAST(&dst->sin6_addr);
    const struct in6_pktinfo* pi = opts != nullptr ? opts->ip6po_pktinfo : nullptr;
    const uint32_t pi_index = pi != nullptr ? pi->ipi6_ifindex : 0;
    bool nexthop = false;

    if (pi_index != 0) {
        ifp = if_byindex(pi_index);
        // An interface alone is enough when the caller accepts having no route, asked for none, or
        // sends to a multicast address. Otherwise the lookup goes on and its route is checked
        // against this index further down.
        if (ifp != nullptr && (norouteok || retrt == nullptr || mcast)) goto done;
    } else if (mcast && mopts != nullptr && mopts->im6o_multicast_ifp != nullptr) {
        ifp = mopts->im6o_multicast_ifp;
        goto done;
    }

    if (opts != nullptr && opts->ip6po_nexthop != nullptr) {
        const struct sockaddr* nh = opts->ip6po_nexthop;
        if (nh->sa_family != AF_INET6) return EAFNOSUPPORT;
        nexthop = true;
        int hit = 0;
        struct route_cache* nro = &opts->ip6po_nextroute;
        struct rtentry* nrt = rtcache_lookup2(nro, nh, 1, &hit);
        // The next hop must be a direct neighbour, so a route through another gateway is refused.
        // Freeing the cache drops the unsuitable route, and the next attempt starts afresh.
        if (nrt == nullptr || (nrt->rt_flags & RTF_GATEWAY) != 0 ||
            !nd6_is_addr_neighbor(reinterpret_cast<const struct sockaddr_in6*>(nh), nrt->rt_ifp)) {
            rtcache_free(nro);
            return no_route(EHOSTUNREACH);
        }
        ifp = nrt->rt_ifp;
        // Without cloning, the route to the next hop is the answer. With cloning, the code goes on
        // to look up dst itself, while ifp stays the next hop's interface.
        if (!clone) {
            rt = nrt;
            goto done;
        }
    }

    if (ro != nullptr) {
        struct sockaddr_in6 key = *dst;
        // Cleared in a copy, so the caller keeps its scope id.
        key.sin6_scope_id = 0;
        int hit = 0;
        rt = rtcache_lookup2(ro, reinterpret_cast<const struct sockaddr*>(&key), clone, &hit);
        // The next hop has already settled the interface, so a missing route to dst is no error
        // here.
        if (nexthop) goto done;
        if (rt == nullptr) return no_route(EHOSTUNREACH);
        ifp = rt->rt_ifp;
        // A route over loopback is let through although its index differs, as happens when the
        // destination is one of our own addresses. With index 2 requested, a route over ordinary
        // interface 3 gives EHOSTUNREACH.
        if (pi_index != 0 && (ifp == nullptr || ((ifp->if_flags & IFF_LOOPBACK) == 0 && ifp->if_index != pi_index)))
            return no_route(EHOSTUNREACH);
    }

done:
    if (ifp == nullptr && rt == nullptr) return no_route(EHOSTUNREACH);
    if (retifp != nullptr) *retifp = ifp;
    if (retrt != nullptr) *retrt = rt;
    return 0;
}

// Preferred lifetime over: counted from the last update.
bool deprecated(const struct in6_ifaddr* ia) {
    // With a preferred time of 100 and an update at 1000, the address is still preferred at 1100
    // and deprecated from 1101. The signed comparison keeps it preferred when the clock is behind
    // updatetime.
    const uint32_t pref = ia->lifetime.pref_time;
    return pref != ND6_INFINITE_LIFETIME && static_cast<int64_t>(pref) < time_second - ia->updatetime;
}

// The zone an address would carry on ifp; false when it cannot go there.
bool zone_on(const struct in6_addr* a, const struct ifnet* ifp, uint32_t* zone) {
    // in6_setscope writes the zone into the address it is given, hence the copy.
    struct in6_addr tmp = *a;
    return in6_setscope(&tmp, ifp, zone) == 0;
}

// Policy of an address (the label matters only with a configured table).
int label_of(const struct in6_addr* a) {
    struct sockaddr_in6 key = sa6_any;
    key.sin6_addr = *a;
    return lookup_addrsel_policy(&key)->label;
}

// Contiguous mask check through the common helper.
bool mask_ok(const struct in6_addr_policy& p) { return in6_mask2len(&p.mask.sin6_addr, nullptr) >= 0; }

// Address and mask must both be equal, and p.addr must already be masked. Otherwise two spellings
// of one prefix would count as different policies.
struct addrsel_policyent* find_policy(const struct in6_addr_policy& p) {
    for (struct addrsel_policyent* e : policy_queue(addrsel_policytab))
        if (addr_eq(&e->ape_policy.addr.sin6_addr, &p.addr.sin6_addr) &&
            addr_eq(&e->ape_policy.mask.sin6_addr, &p.mask.sin6_addr))
            return e;
    return nullptr;
}

}  // namespace

extern "C" {

// Label -1 means no label. in6_selectsrc skips rule 6 when the destination has it, and
// in6_src_ioctl refuses it for real entries.
struct in6_addr_policy defaultaddrpolicy = {{}, {}, 0, -1, 0};

int in6_selectroute(struct sockaddr_in6* dst, struct ip6_pktopts* opts, struct ip6_moptions* mopts,
                    struct route_cache* ro, struct ifnet** retifp, struct rtentry** retrt, int clone) {
    return selectroute(dst, opts, mopts, ro, retifp, retrt, clone, 0);
}

// Returns a pointer into an interface address, or laddr itself, not a copy; the caller must not
// outlive or modify what it points to. Null comes with *errorp set. A packet-info address wins
// over laddr, and laddr over the scan of all addresses.
struct in6_addr* in6_selectsrc(struct sockaddr_in6* dstsock, struct ip6_pktopts* opts, struct ip6_moptions* mopts,
                               struct route_cache* ro, struct in6_addr* laddr, struct ifnet** ifpp, int* errorp) {
    struct in6_addr dst = dstsock->sin6_addr;
    *errorp = 0;
    if (ifpp != nullptr) *ifpp = nullptr;

    struct ifnet* ifp = nullptr;
    struct rtentry* rt = nullptr;
    // A failure does not end the call: an explicit source can still be returned with *errorp 0.
    // The error is reported below if no interface is known. Cloning is requested for unicast
    // destinations.
    int route_error =
        selectroute(dstsock, opts, mopts, ro, &ifp, &rt, !IN6_IS_ADDR_MULTICAST(&dst), 1);
    if (route_error == 0 && rt != nullptr) {
        if ((rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE)) != 0)
            route_error = (rt->rt_flags & RTF_HOST) != 0 ? EHOSTUNREACH : ENETUNREACH;
        else if (rt->rt_ifa != nullptr && rt->rt_ifa->ifa_ifp != nullptr)
            ifp = rt->rt_ifa->ifa_ifp;  // looped to one of ours: that address's interface
    }
    if (ifpp != nullptr) *ifpp = ifp;

    struct in6_pktinfo* pi = opts != nullptr ? opts->ip6po_pktinfo : nullptr;
    if (pi != nullptr && !IN6_IS_ADDR_UNSPECIFIED(&pi->ipi6_addr)) {
        struct sockaddr_in6 src = sa6_any;
        src.sin6_addr = pi->ipi6_addr;
        // Interface addresses are stored with their zone embedded, so the requested one needs its
        // zone before the lookup can match.
        if (ifp != nullptr) {
            *errorp = in6_setscope(&src.sin6_addr, ifp, nullptr);
            if (*errorp != 0) return nullptr;
        }
        struct ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const struct sockaddr*>(&src));
        // The address must be ours and usable as a source. Deprecation is not tested, since the
        // caller asked for this very address.
        if (ifa == nullptr ||
            (ifatoia6(ifa)->flags6 & (IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED)) != 0) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
        // Writes the zoned form back into the caller's options.
        pi->ipi6_addr = src.sin6_addr;
        return &ifatoia6(ifa)->addr.sin6_addr;
    }

    if (laddr != nullptr && !IN6_IS_ADDR_UNSPECIFIED(laddr)) return laddr;

    if (ifp == nullptr) {
        *errorp = route_error != 0 ? route_error : EHOSTUNREACH;
        return nullptr;
    }

    // The destination's zone on the outgoing interface; a candidate's own interface must place the
    // destination in the same zone.
    uint32_t odstzone = 0;
    {
        struct in6_addr tmp = dst;
        *errorp = in6_setscope(&tmp, ifp, &odstzone);
        if (*errorp != 0) return nullptr;
        dst = tmp;
    }
    const int dst_scope = in6_addrscope(&dst);
    const int dst_label = label_of(&dst);
    int prefer_temp = ip6_prefer_tempaddr;
    // -1 in the options leaves the system setting in force; any other value overrides it.
    if (opts != nullptr && opts->ip6po_prefer_tempaddr != -1) prefer_temp = opts->ip6po_prefer_tempaddr != 0;

    struct in6_ifaddr* best = nullptr;
    // -1 in best_match means not computed yet. Rule 14 fills it in when needed.
    int best_scope = 0, best_label = -1, best_match = -1;
    for (struct in6_ifaddr* ia = in6_ifaddr; ia != nullptr; ia = ia->next) {
        struct ifnet* iaifp = ia->ifa.ifa_ifp;
        uint32_t z1 = 0, z2 = 0;
        if (!zone_on(&dstsock->sin6_addr, iaifp, &z1) || z1 != odstzone) continue;
        struct in6_addr bare = ia->addr.sin6_addr;
        (void)in6_clearscope(&bare);
        // The candidate must belong to the same zone on the outgoing interface as on its own. A
        // link-local address of one link is thus dropped when sending over another, while a global
        // address passes. The embedded zone is removed first so that both calls start from the
        // plain address.
        if (!zone_on(&bare, ifp, &z1) || !zone_on(&bare, iaifp, &z2) || z1 != z2) continue;
        if ((ia->flags6 & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED)) != 0) continue;
        const bool dep = deprecated(ia);
        if (dep && !ip6_use_deprecated) continue;

        // Rule 1: the destination itself.
        if (addr_eq(&ia->addr.sin6_addr, &dst)) return &ia->addr.sin6_addr;

        const int scope = in6_addrscope(&ia->addr.sin6_addr);
        int match = -1;
        int label = -1;
        bool take = false;
        if (best == nullptr) {
            take = true;
        } else {
            // Rule 2: the smallest scope that still reaches the destination.
            if (best_scope < scope) {
                if (best_scope < dst_scope) take = true;
                goto decided;
            }
            if (scope < best_scope) {
                if (scope >= dst_scope) take = true;
                goto decided;
            }
            // Rule 3: avoid deprecated addresses.
            {
                const bool best_dep = deprecated(best);
                if (best_dep != dep) {
                    // The two differ here, so the candidate wins exactly when the best is the
                    // deprecated one.
                    take = best_dep;
                    goto decided;
                }
            }
            // Rule 5: the outgoing interface.
            {
                const bool best_on = best->ifa.ifa_ifp == ifp, new_on = iaifp == ifp;
                if (best_on != new_on) {
                    take = new_on;
                    goto decided;
                }
            }
            // Rule 6: matching label.
            if (dst_label != -1) {
                label = label_of(&ia->addr.sin6_addr);
                const bool best_same = best_label == dst_label, new_same = label == dst_label;
                if (best_same != new_same) {
                    take = new_same;
                    goto decided;
                }
            }
            // Rule 7: temporary addresses as the socket or the system prefer.
            {
                const bool best_tmp = (best->flags6 & IN6_IFF_TEMPORARY) != 0;
                const bool new_tmp = (ia->flags6 & IN6_IFF_TEMPORARY) != 0;
                if (best_tmp != new_tmp) {
                    // Exactly one of the two is temporary. If temporary addresses are preferred,
                    // the candidate wins by being temporary; if not, it wins because the best is.
                    take = prefer_temp ? new_tmp : best_tmp;
                    goto decided;
                }
            }
            // Rule 8: interfaces that are up.
            {
                const bool best_up = (best->ifa.ifa_ifp->if_flags & IFF_UP) != 0;
                const bool new_up = (iaifp->if_flags & IFF_UP) != 0;
                if (best_up != new_up) {
                    take = new_up;
                    goto decided;
                }
            }
            // Rule 14: the longest common prefix; the earlier one on a tie.
            if (best_match < 0) best_match = in6_matchlen(&best->addr.sin6_addr, &dst);
            match = in6_matchlen(&ia->addr.sin6_addr, &dst);
            // For 2001:db8:1::9, a best of 2001:db8:2::1 shares 46 bits and a candidate
            // 2001:db8:1::5 shares 124, so the candidate is taken.
            take = match > best_match;
        }
    decided:
        if (!take) continue;
        // The four values must change together, as later rounds compare against them. If an
        // earlier rule decided, match is still -1 and is computed on demand; a label not yet
        // looked up is fetched here.
        best = ia;
        best_scope = scope;
        best_label = dst_label != -1 ? (label != -1 ? label : label_of(&ia->addr.sin6_addr)) : -1;
        best_match = match;
    }
    if (best == nullptr) {
        *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    return &best->addr.sin6_addr;
}

// The socket's setting comes first, then the interface's current limit, then the system default. A
// socket limit of 0 counts as set.
int in6_selecthlim(struct in6pcb* in6p, struct ifnet* ifp) {
    if (in6p != nullptr && in6p->hop_limit >= 0) return in6p->hop_limit;
    if (ifp != nullptr) {
        const struct in6_ifdata* d = in6_ifdata_of(ifp);
        if (d != nullptr && d->nd_info != nullptr) return d->nd_info->cur_hop_limit;
    }
    return ip6_defhlim;
}

// Gives the pcb an ephemeral port. Permission is checked and the port chosen before the pcb's
// fields are changed here. A null l means the current credentials.
int in6_pcbsetport(struct sockaddr_in6* sin6, struct in6pcb* in6p, struct lwp* l) {
    struct socket* so = in6p->head.socket;
    kauth_cred_t cred = l != nullptr ? l->l_cred : kauth_cred_get();
    const bool low = (in6p->flags & IN6PCBF_LOW_PORT) != 0;
    const int req = low ? KAUTH_REQ_NETWORK_BIND_PRIVPORT : KAUTH_REQ_NETWORK_BIND_PORT;
    if (kauth_authorize_network(cred, KAUTH_NETWORK_BIND, req, so, sin6, nullptr) != 0) return EACCES;
    uint16_t lport = 0;
    const int error = portalgo_randport(&lport, &in6p->head, cred);
    if (error != 0) return error;
    in6p->flags |= IN6PCBF_EPHEMERAL;
    // A choice deferred to connect (0) hands out nothing yet.
    if (lport != 0) {
        if (low)
            in6p->head.table->last_low_port = lport;
        else
            in6p->head.table->last_port = lport;
    }
    // lport is in host order up to here. The port must be stored before the state becomes bound,
    // because bound pcbs are looked up by address and port.
    in6p->local_port = htons(lport);
    in6_pcbstate(in6p, INP_BOUND);
    return 0;
}

void addrsel_policy_init(void) {
    policy_queue q(addrsel_policytab);
    // The safe iteration is needed because the loop frees the entry it stands on.
    for (struct addrsel_policyent* e : q.safe()) {
        q.remove(e);
        kmem_free(e, sizeof *e);
    }
    defaultaddrpolicy = {};
    // Clearing the structure leaves label 0, which would count as a real label, so -1 must be put
    // back.
    defaultaddrpolicy.label = -1;
}

// Returns the matching policy with the longest mask, or the default, never null. Each hit raises
// the entry's use count; the default's count is left alone.
const struct in6_addr_policy* lookup_addrsel_policy(const struct sockaddr_in6* key) {
    struct in6_addr_policy* found = nullptr;
    int found_len = -1;
    for (struct addrsel_policyent* e : policy_queue(addrsel_policytab)) {
        struct in6_addr_policy* p = &e->ape_policy;
        const uint8_t* m = p->mask.sin6_addr.s6_addr;
        const uint8_t* k = key->sin6_addr.s6_addr;
        const uint8_t* want = p->addr.sin6_addr.s6_addr;
        int len = 0;
        bool ok = true;
        // Stopping at the first zero mask byte relies on contiguous masks, which in6_src_ioctl
        // enforces. The stored address needs no masking here, since it was masked on entry.
        for (int i = 0; i < 16 && m[i] != 0; i++) {
            if ((k[i] & m[i]) != want[i]) {
                ok = false;
                break;
            }
            // For 0xf0 the complement is 0x0f; shifted to the top byte it has 4 leading zeros, so
            // 4 bits are added. 0xff is handled apart because __builtin_clz(0) is undefined.
            len += m[i] == 0xff ? 8 : __builtin_clz(static_cast<unsigned>(static_cast<uint8_t>(~m[i])) << 24);
        }
        // Starting from -1 lets a mask of length 0 match as a catch-all.
        if (ok && len > found_len) {
            found = p;
            found_len = len;
        }
    }
    if (found == nullptr) return &defaultaddrpolicy;
    found->use_count++;
    return found;
}

// Adds or deletes one policy. EEXIST answers a prefix already present, ESRCH the deletion of an
// unknown one.
int in6_src_ioctl(unsigned long cmd, void* data) {
    if (cmd != SIOCAADDRCTL_POLICY && cmd != SIOCDADDRCTL_POLICY) return EOPNOTSUPP;
    struct in6_addr_policy p;
    memcpy(&p, data, sizeof p);
    if (p.label == -1) return EINVAL;
    if (!mask_ok(p)) return EINVAL;
    // Clears the host bits, so 2001:db8::1 with a 32-bit mask becomes 2001:db8::. Both find_policy
    // and the lookup depend on this form.
    for (int i = 0; i < 4; i++) p.addr.sin6_addr.s6_addr32[i] &= p.mask.sin6_addr.s6_addr32[i];
    // The caller's count is ignored; a new entry starts at zero.
    p.use_count = 0;
    policy_queue q(addrsel_policytab);
    struct addrsel_policyent* e = find_policy(p);
    if (cmd == SIOCAADDRCTL_POLICY) {
        if (e != nullptr) return EEXIST;
        e = static_cast<struct addrsel_policyent*>(kmem_zalloc(sizeof *e, KM_SLEEPOK));
        e->ape_policy = p;
        q.insert_tail(e);
        return 0;
    }
    if (e == nullptr) return ESRCH;
    q.remove(e);
    kmem_free(e, sizeof *e);
    return 0;
}

// Copies the policies out, read-only. A null oldp asks for the size alone.
int in6_src_sysctl(void* oldp, size_t* oldlenp, const void* newp, size_t) {
    splsoftnet_scope s;
    if (newp != nullptr) return EPERM;
    if (oldp != nullptr && oldlenp == nullptr) return EINVAL;
    const size_t room = oldlenp != nullptr ? *oldlenp : 0;
    size_t n = 0;
    int error = 0;
    for (struct addrsel_policyent* e : policy_queue(addrsel_policytab)) {
        const size_t at = n * sizeof(struct in6_addr_policy);
        // Copies whole entries while they fit, but keeps counting. With three entries and room for
        // two, two are copied, *oldlenp becomes the size of three and the result is ENOMEM, so the
        // caller can retry with enough room.
        if (error == 0 && oldp != nullptr && at + sizeof(struct in6_addr_policy) <= room)
            error = copyout(&e->ape_policy, static_cast<uint8_t*>(oldp) + at, sizeof e->ape_policy);
        n++;
        // A failed copyout ends the call before *oldlenp is updated.
        if (error != 0) return error;
    }
    if (oldlenp != nullptr) *oldlenp = n * sizeof(struct in6_addr_policy);
    if (oldp != nullptr && n * sizeof(struct in6_addr_policy) > room) return ENOMEM;
    return 0;
}

}  // extern "C"
