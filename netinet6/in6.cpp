// IPv6 interface addresses: creating and updating them with their groups,
// routes and duplicate address detection, removing them, the reaction to
// link changes, the per-interface IPv6 data, and the address arithmetic
// the rest of IPv6 shares.
#include "netinet6/in6_var.h"

#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
extern char hostname[];
extern int hostnamelen;

// Recomputed by in6_setmaxmtu over the attached non-loopback interfaces; it stays 0 until one of
// them yields a nonzero MTU.
int in6_maxmtu = 0;
// Head of the list of IPv6 addresses across interfaces, linked through in6_ifaddr::next.
// in6_update_ifa appends at the tail and in6_unlink_ifa removes; an entry on the list holds one
// reference.
struct in6_ifaddr* in6_ifaddr = nullptr;
}

namespace {

using ia6_list = islist<&in6_ifaddr::next>;
using mship_list = ilist<&in6_multi_mship::link>;
using multi_list = ilist<&in6_multi::link>;

// Type 242, the redundancy pseudo-interface: its shared addresses are
// never probed.
constexpr u_char IFT_CARP = 0xf2;

// The do/while wrapper makes the macro a single statement, which the unbraced if/else in
// in6_update_ifa relies on. The arguments are evaluated only while nd6_debug is nonzero, so they
// must not have needed side effects.
#define ndlog(level, ...)                          \
    do {                                           \
        if (nd6_debug) log(level, __VA_ARGS__);    \
    } while (0)

struct sockaddr* sa(struct sockaddr_in6* s) { return reinterpret_cast<struct sockaddr*>(s); }
const struct sockaddr* csa(const struct sockaddr_in6* s) { return reinterpret_cast<const struct sockaddr*>(s); }
struct in6_ifaddr* ia_of(struct ifaddr* ifa) { return ifatoia6(ifa); }
const struct sockaddr_in6* sin6_cast(const struct sockaddr* s) {
    return reinterpret_cast<const struct sockaddr_in6*>(s);
}

// Compares all 16 bytes, including a zone id that in6_setscope has embedded, so both sides must be
// in the same form, embedded or not.
bool addr_eq(const struct in6_addr* a, const struct in6_addr* b) { return memcmp(a, b, sizeof(*a)) == 0; }

// The mask is cleared first because in6_prefixlen2mask leaves its output untouched when the length
// is outside 0..128.
struct in6_addr mask_of(int len) {
    struct in6_addr m;
    memset(&m, 0, sizeof(m));
    in6_prefixlen2mask(&m, len);
    return m;
}

// Builds ff<b1>::<last>, so group(0x02, 1) is ff02::1. It is constexpr so that the all-nodes table
// can be built at compile time.
constexpr struct in6_addr group(uint8_t b1, uint8_t last) {
    struct in6_addr a{};
    a.s6_addr[0] = 0xff;
    a.s6_addr[1] = b1;
    a.s6_addr[15] = last;
    return a;
}

// Turns relative lifetimes in seconds into absolute times, with 0 standing for "no end". At now =
// 1000 a valid_time of 3600 gives expire = 4600, while an infinite one gives 0. A valid_time of 0
// gives expire = now, not 0, so it can't be mistaken for infinite.
void lifetimes_from(struct in6_lifetimes* lt, const struct in6_lifetimes* req, int64_t now) {
    *lt = *req;
    lt->expire = req->valid_time == IN6_LIFETIME_INFINITE ? 0 : now + req->valid_time;
    lt->preferred = req->pref_time == IN6_LIFETIME_INFINITE ? 0 : now + req->pref_time;
}

int count_inet6(struct ifnet* ifp) {
    int n = 0;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family == AF_INET6) n++;
    }
    return n;
}

// A route for a multicast /32 through this address: an existing route of
// another interface is taken over, an absent one is added.
int mcast_route(struct in6_ifaddr* ia, struct ifnet* ifp, const struct sockaddr_in6* mltaddr) {
    static const struct sockaddr_in6 mltmask = sin6_of(mask_of(32));
    struct rtentry* rt = rtalloc1(csa(mltaddr), 0);
    if (rt != nullptr) {
        const struct sockaddr_in6* key = sin6_cast(rt_getkey(rt));
        // rtalloc1 may return a shorter match such as a default route, so the key itself is
        // compared. Four bytes are the 32 bits of the mask; bytes 2 and 3 carry the zone id
        // embedded by in6_setscope, so ff02::1 in zone 3 is looked up as ff02:3::/32, apart from
        // other links.
        const bool same = memcmp(&key->sin6_addr, &mltaddr->sin6_addr, 4) == 0;
        if (same && rt->rt_ifp != ifp) {
            rt_replace_ifa(rt, &ia->ifa);
            rt->rt_ifp = ifp;
        }
        // Drops the reference rtalloc1 returned. The key lives inside the route, so the comparison
        // has to be finished by now.
        rtfree(rt);
        if (same) return 0;
    }
    struct rt_addrinfo info;
    memset(&info, 0, sizeof(info));
    info.rti_info[RTAX_DST] = csa(mltaddr);
    info.rti_info[RTAX_GATEWAY] = csa(&ia->addr);
    info.rti_info[RTAX_NETMASK] = csa(&mltmask);
    info.rti_info[RTAX_IFA] = csa(&ia->addr);
    // rti_addrs must name exactly the rti_info slots filled above.
    info.rti_addrs = 1 << RTAX_DST | 1 << RTAX_GATEWAY | 1 << RTAX_NETMASK | 1 << RTAX_IFA;
    info.rti_flags = RTF_UP | RTF_CLONING;
    info.rti_ifa = &ia->ifa;
    return rtrequest1(RTM_ADD, &info, nullptr);
}

// Joins group on ifp for ia, remembering the membership; the error of a
// failed join, 0 when it succeeded.
int join(struct in6_ifaddr* ia, struct ifnet* ifp, struct in6_addr* grp, int delay,
         struct in6_multi_mship** immp = nullptr) {
    int error = 0;
    struct in6_multi_mship* imm = in6_joingroup(ifp, grp, &error, delay);
    if (imm == nullptr) {
        ndlog(LOG_WARNING, "in6_update_ifa: addmulti failed for %s on %s (errno=%d)\n", ip6_sprintf(grp),
              ifp->if_xname, error);
        // A failed join may leave error at 0; ENOBUFS keeps the caller from taking that for
        // success.
        return error != 0 ? error : ENOBUFS;
    }
    // in6_purgeaddr leaves the groups on this list, so a membership missing from it would outlive
    // the address.
    mship_list(ia->memberships).insert_head(imm);
    if (immp != nullptr) *immp = imm;
    return 0;
}

// Stops at the first mandatory failure without undoing earlier joins or routes: the memberships
// are already on ia, and in6_update_ifa calls in6_purgeaddr on error. The solicited-node
// membership goes back through llsol_imm so that detection can be timed after its report.
int join_link_groups(struct in6_ifaddr* ia, struct ifnet* ifp, int flags, struct in6_multi_mship** llsol_imm) {
    // A random 0 to hz-1 ticks, under a second, spreads out the reports of nodes that configure
    // addresses at the same moment.
    const int delay = (flags & IN6_IFAUPDATE_DADDELAY) != 0 ? static_cast<int>(cprng_fast32() % hz) : 0;

    // Solicited-node group ff02::1:ffXX:XXXX.
    struct in6_addr llsol = group(0x02, 0);
    llsol.s6_addr[11] = 0x01;
    llsol.s6_addr[12] = 0xff;
    // The low 24 bits of the address select the group: an address ending in 12:3456 joins
    // ff02::1:ff12:3456.
    memcpy(&llsol.s6_addr[13], &ia->addr.sin6_addr.s6_addr[13], 3);
    if (in6_setscope(&llsol, ifp, nullptr) != 0) {
        log(LOG_ERR, "in6_update_ifa: in6_setscope failed\n");
        return EINVAL;
    }
    int error = join(ia, ifp, &llsol, delay, llsol_imm);
    if (error != 0) return error;

    // Link-local and interface-local all-nodes, each with its /32 route.
    static constexpr struct in6_addr allnodes[2] = {group(0x02, 1), group(0x01, 1)};
    for (int i = 0; i < 2; i++) {
        // A fresh copy for each group, because in6_setscope writes the zone into the address and
        // the table is constant.
        struct sockaddr_in6 mltaddr = sin6_of(allnodes[i]);
        if ((error = in6_setscope(&mltaddr.sin6_addr, ifp, nullptr)) != 0) return error;
        if ((error = mcast_route(ia, ifp, &mltaddr)) != 0) return error;
        if ((error = join(ia, ifp, &mltaddr.sin6_addr, 0)) != 0) return error;
        if (i == 0) {
            // The node-information group is a courtesy: its failure is not.
            struct sockaddr_in6 ni;
            if (in6_nigroup(ifp, hostname, hostnamelen, &ni) == 0) (void)join(ia, ifp, &ni.sin6_addr, delay);
        }
    }
    return 0;
}

// Among ifp's IPv6 addresses matching pred, the one of highest preference
// (the first on ties), or null.
template <class Pred>
struct in6_ifaddr* best_of_ifp(const struct ifnet* ifp, Pred pred) {
    struct in6_ifaddr* best = nullptr;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ia_of(ifa);
        if (!pred(ia)) continue;
        // The strict comparison is what keeps the first of several equal preferences.
        if (best == nullptr || ia->ifa.ifa_preference > best->ifa.ifa_preference) best = ia;
    }
    return best;
}

}  // namespace

extern "C" {

// ---- The per-interface IPv6 data.

void* in6_domifattach(struct ifnet* ifp) {
    auto* ext = static_cast<struct in6_ifdata*>(kern_malloc(sizeof(struct in6_ifdata), M_ZEROFILL));
    ext->stats = static_cast<uint64_t*>(kern_malloc(IN6_IFSTAT_NCOUNTERS * sizeof(uint64_t), M_ZEROFILL));
    ext->icmp6_stats = static_cast<uint64_t*>(kern_malloc(ICMP6_IFSTAT_NCOUNTERS * sizeof(uint64_t), M_ZEROFILL));
    ext->nd_info = nd6_ifattach(ifp);
    ext->scope_zones = scope6_ifattach(ifp);
    return ext;
}

void in6_domifdetach(struct ifnet* ifp, void* data) {
    auto* ext = static_cast<struct in6_ifdata*>(data);
    // Runs before anything is freed because it is handed the whole structure, not just its own
    // part.
    nd6_ifdetach(ifp, ext);
    kern_free(ext->stats);
    kern_free(ext->icmp6_stats);
    scope6_ifdetach(ext->scope_zones);
    kern_free(ext);
}

// ---- Creating and updating.

int in6_update_ifa(struct ifnet* ifp, struct in6_alias_request* ifra, struct in6_ifaddr* ia, int flags) {
    if (ifp == nullptr || ifra == nullptr) return EINVAL;
    // Holds off network interrupts until the scope ends, on each return path, since the address
    // lists are also changed from interrupt level.
    splnet_scope s;

    if ((ifp->if_flags & IFF_POINTOPOINT) != 0 && ifra->dstaddr.sin6_family != AF_INET6 &&
        ifra->dstaddr.sin6_family != AF_UNSPEC)
        return EAFNOSUPPORT;

    // The mask decides the prefix length; a new address needs one.
    int plen;
    if (ifra->prefixmask.sin6_len > sizeof(struct sockaddr_in6)) return EINVAL;
    if (ia == nullptr && ifra->prefixmask.sin6_len == 0) return EINVAL;
    if (ifra->prefixmask.sin6_len != 0) {
        // Only the bytes the caller's sin6_len covers are read as mask. The address starts at
        // offset 8, so a length of 16 supplies 8 mask bytes; if they are all 0xff, plen is 64.
        const auto* lim = reinterpret_cast<const uint8_t*>(&ifra->prefixmask) + ifra->prefixmask.sin6_len;
        plen = in6_mask2len(&ifra->prefixmask.sin6_addr, lim);
        // Rejects masks with holes (-1) as well as an empty mask (0), so no address is set up here
        // with a /0 prefix.
        if (plen <= 0) return EINVAL;
    } else {
        plen = in6_mask2len(&ia->prefixmask.sin6_addr, nullptr);
    }

    // Working on a copy leaves the caller's request unchanged when the zone is embedded below.
    struct sockaddr_in6 dst6 = ifra->dstaddr;
    const bool peer_capable = (ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) != 0;
    if (peer_capable && dst6.sin6_family == AF_INET6) {
        uint32_t zone;
        if (in6_setscope(&dst6.sin6_addr, ifp, &zone) != 0) return EINVAL;
        // A zone the caller named must be the one this interface is in; 0 means none was named and
        // the interface's zone is filled in.
        if (dst6.sin6_scope_id != 0 && dst6.sin6_scope_id != zone) return EINVAL;
        dst6.sin6_scope_id = zone;
        if (sa6_embedscope(&dst6, 0) != 0) return EINVAL;
    }
    if (dst6.sin6_family == AF_INET6 && !peer_capable) {
        ndlog(LOG_INFO, "in6_update_ifa: a destination can be specified for a p2p or a loopback IF only\n");
        return EINVAL;
    }
    if (dst6.sin6_family == AF_INET6 && plen != 128) {
        ndlog(LOG_INFO, "in6_update_ifa: prefixlen should be 128 when dstaddr is specified\n");
        return EINVAL;
    }

    const struct in6_lifetimes* lt = &ifra->lifetime;
    if (lt->pref_time > lt->valid_time) return EINVAL;
    // For a new address a zero lifetime succeeds without creating anything. For an existing one
    // the update goes on, and lifetimes_from sets it to expire now.
    if (lt->valid_time == 0) {
        ndlog(LOG_INFO, "in6_update_ifa: valid lifetime is 0 for %s\n", ip6_sprintf(&ifra->addr.sin6_addr));
        if (ia == nullptr) return 0;
    }

    const int64_t now = time_second;
    bool hostIsNew = false;
    if (ia == nullptr) {
        // Router advertisements call in at interrupt level: never wait.
        ia = static_cast<struct in6_ifaddr*>(kern_malloc(sizeof(struct in6_ifaddr), M_NONBLOCK | M_ZEROFILL));
        if (ia == nullptr) return ENOBUFS;
        // Length and family must be set before ifa_insert, because walks over the interface's
        // addresses, count_inet6 among them, read sa_family. The address itself is filled in
        // later.
        ia->addr.sin6_len = sizeof(ia->addr);
        ia->addr.sin6_family = AF_INET6;
        ia->createtime = now;
        ia->ifa.ifa_addr = sa(&ia->addr);
        ia->ifa.ifa_netmask = sa(&ia->prefixmask);
        // Only point-to-point and loopback interfaces expose a destination. The storage is zeroed,
        // so dstaddr.sin6_len stays 0 until a destination is set; in6_purgeaddr tests for that.
        ia->ifa.ifa_dstaddr = peer_capable ? sa(&ia->dstaddr) : nullptr;
        ia->ifa.ifa_ifp = ifp;
        ia6_list list(in6_ifaddr);
        if (list.empty()) {
            list.insert_head(ia);
        } else {
            // Appending at the tail keeps the list in order of creation.
            struct in6_ifaddr* last = list.first();
            while (last->next != nullptr) last = last->next;
            ia6_list::insert_after(last, ia);
        }
        // The reference for the in6_ifaddr list, given back by the ifafree at the end of
        // in6_unlink_ifa.
        ifaref(&ia->ifa);
        ifa_insert(ifp, &ia->ifa);
        hostIsNew = true;
    }

    int error = 0;
    // Saved because flags6 is overwritten from the request below, while the choice to probe
    // depends on the earlier state.
    const uint32_t oldflags = ia->flags6;
    ia->updatetime = now;
    if (ifra->prefixmask.sin6_len != 0) {
        // A new address still has a mask length of 0 here and passes. An existing one may repeat
        // its mask but not change it: going from /64 to /48 gives EINVAL.
        if (ia->prefixmask.sin6_len != 0 && in6_mask2len(&ia->prefixmask.sin6_addr, nullptr) != plen) {
            ndlog(LOG_INFO, "in6_update_ifa: the prefix length of an existing (%s) address should not be changed\n",
                  ip6_sprintf(&ia->addr.sin6_addr));
            error = EINVAL;
            goto unlink;
        }
        ia->prefixmask = ifra->prefixmask;
    }

    if (dst6.sin6_family == AF_INET6 && !addr_eq(&dst6.sin6_addr, &ia->dstaddr.sin6_addr)) {
        // The route to the old destination has to go before dstaddr is overwritten, since rtinit
        // finds the destination through the address.
        if ((ia->ifa.ifa_flags & IFA_ROUTE) != 0) {
            if (rtinit(&ia->ifa, RTM_DELETE, RTF_HOST) != 0)
                ndlog(LOG_ERR, "in6_update_ifa: failed to remove a route to the old destination: %s\n",
                      ip6_sprintf(&ia->dstaddr.sin6_addr));
            else
                ia->ifa.ifa_flags &= ~IFA_ROUTE;
        }
        ia->dstaddr = dst6;
    }

    lifetimes_from(&ia->lifetime, lt, now);

    // The request replaces the old flags, but a caller can't declare an address duplicate.
    ia->flags6 = ifra->flags & ~IN6_IFF_DUPLICATED;
    if (ifp->if_link_state == LINK_STATE_DOWN) {
        // Nothing can be probed on a dead link: wait for it to come up.
        ia->flags6 |= IN6_IFF_DETACHED;
        ia->flags6 &= ~(IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED);
    } else if ((hostIsNew || (oldflags & IN6_IFF_NOTREADY) != 0) && in6if_do_dad(ifp) &&
               (ifra->flags & IN6_IFF_NODAD) == 0) {
        // Without detection nothing would ever clear the flag.
        ia->flags6 |= IN6_IFF_TENTATIVE;
    }
    // Ending the preferred lifetime now keeps the timer values in agreement with the requested
    // flag.
    if ((ifra->flags & IN6_IFF_DEPRECATED) != 0) {
        ia->lifetime.pref_time = 0;
        ia->lifetime.preferred = now;
    }

    // Interface initialisation.
    {
        // The count already includes a new address, inserted above, so naddrs <= 1 means this is
        // the interface's only IPv6 address and if_addr_init has to run. The braces matter too:
        // C++ forbids a goto that jumps into the scope of an initialised variable, and unlink lies
        // further down.
        const int naddrs = count_inet6(ifp);
        ia->addr = ifra->addr;
        ia->addr.sin6_len = sizeof(ia->addr);
        ia->addr.sin6_family = AF_INET6;
        if (naddrs <= 1 && (error = if_addr_init(ifp, &ia->ifa, true)) != 0) goto unlink;
        ia->ifa.ifa_metric = static_cast<int>(ifp->if_metric);
        // Testing IFA_ROUTE keeps a repeated update from adding the same host route twice.
        if (plen == 128 && ia->dstaddr.sin6_family == AF_INET6 && (ia->ifa.ifa_flags & IFA_ROUTE) == 0) {
            if ((error = rtinit(&ia->ifa, RTM_ADD, RTF_UP | RTF_HOST)) != 0) goto unlink;
            ia->ifa.ifa_flags |= IFA_ROUTE;
        }
        if (hostIsNew) {
            // Set before in6_ifaddloop, because adding a route calls the address's rtrequest hook.
            ia->ifa.ifa_rtrequest = nd6_rtrequest;
            in6_ifaddloop(&ia->ifa);
        } else {
            nd6_newaddrmsg(ia);
        }
        // Picks up multicast records that in6_unlink_ifa put aside with in6_savemkludge when an
        // earlier address was removed.
        if ((ifp->if_flags & IFF_MULTICAST) != 0) in6_restoremkludge(ia, ifp);
    }

    {
        struct in6_multi_mship* llsol = nullptr;
        if (hostIsNew && (ifp->if_flags & IFF_MULTICAST) != 0 &&
            (error = join_link_groups(ia, ifp, flags, &llsol)) != 0) {
            // By now routes and memberships may exist, so the full purge is needed, not just
            // in6_unlink_ifa. It drops the list reference, so ia must not be used afterwards.
            in6_purgeaddr(&ia->ifa);
            return error;
        }
        // An address created while the link is down is detached, not tentative, and is skipped
        // here; in6_if_link_up starts its detection later.
        if (hostIsNew && in6if_do_dad(ifp) && (ifra->flags & IN6_IFF_NODAD) == 0 &&
            (ia->flags6 & IN6_IFF_TENTATIVE) != 0) {
            int delay = 0;
            if ((flags & IN6_IFAUPDATE_DADDELAY) != 0) {
                // Not before the solicited-node report still to be sent.
                int mindelay = 0;
                const int maxdelay = hz;
                const struct in6_multi* m = llsol != nullptr ? llsol->multi : nullptr;
                // With hz = 100 and a report due in 30 ticks, delay becomes 30 + (0..69), and
                // nd6_dad_start gets 31 to 100 ticks.
                if (m != nullptr && m->state == MLD_STATE_REPORT_PENDING && m->timer > 0) mindelay = m->timer;
                if (mindelay < maxdelay)
                    delay = mindelay + static_cast<int>(cprng_fast32() % static_cast<uint32_t>(maxdelay - mindelay));
            }
            nd6_dad_start(ia, delay + 1);
        }
    }
    return 0;

unlink:
    // Only an address created by this call is taken out again; an existing one stays configured.
    if (hostIsNew) in6_unlink_ifa(ia, ifp);
    return error;
}

// ---- Removing.

void in6_purgeaddr(struct ifaddr* ifa) {
    struct ifnet* ifp = ifa->ifa_ifp;
    struct in6_ifaddr* ia = ia_of(ifa);
    // Comes first, so that no detection still running refers to the address once it is released.
    nd6_dad_stop(ia);
    if ((ifa->ifa_flags & IFA_ROUTE) != 0 && ia->dstaddr.sin6_len != 0) {
        const int error = rtinit(ifa, RTM_DELETE, RTF_HOST);
        if (error != 0)
            log(LOG_ERR, "in6_purgeaddr: failed to remove a route to the p2p destination: %s on %s, errno=%d\n",
                ip6_sprintf(&ia->addr.sin6_addr), ifp->if_xname, error);
        else
            ifa->ifa_flags &= ~IFA_ROUTE;
    }
    // Must come before in6_unlink_ifa: in6_ifremloop counts the addresses equal to this one on the
    // in6_ifaddr list and expects to find this one among them.
    in6_ifremloop(ifa);
    mship_list memberships(ia->memberships);
    while (struct in6_multi_mship* imm = memberships.remove_head()) (void)in6_leavegroup(imm);
    in6_unlink_ifa(ia, ifp);
}

void in6_unlink_ifa(struct in6_ifaddr* ia, struct ifnet* ifp) {
    splnet_scope s;
    ifa_remove(ifp, &ia->ifa);
    // Matches by pointer, since several interfaces may carry the same address. A missing entry is
    // reported and the teardown goes on.
    if (ia6_list(in6_ifaddr).remove_if([ia](struct in6_ifaddr* x) { return x == ia; }) == nullptr)
        printf("Couldn't unlink in6_ifaddr from in6_ifaddr\n");

    if (ia->multiaddrs.lh_first != nullptr) {
        if (ifp->if_output == if_nulloutput) {
            // The interface is going away: nobody will take the groups over.
            while (struct in6_multi* m = ia->multiaddrs.lh_first) {
                // Read beforehand because in6_delmulti may free m. A record with several joins
                // stays at the head and is deleted again; the test below ends the loop if a record
                // stays although its last join was dropped, which would otherwise loop forever.
                const uint32_t joins = m->refcount;
                in6_delmulti(m);
                if (ia->multiaddrs.lh_first == m && joins <= 1) break;
            }
        } else {
            in6_savemkludge(ia);
        }
    }

    if (ia->prefix != nullptr) {
        ia->prefix->refcnt--;
        ia->prefix = nullptr;
    } else if ((ia->flags6 & IN6_IFF_AUTOCONF) != 0) {
        ndlog(LOG_NOTICE, "in6_unlink_ifa: autoconf'ed address %p has no prefix\n", static_cast<void*>(ia));
    }
    // Runs after the prefix has lost this address, so the check sees the new state.
    if ((ia->flags6 & IN6_IFF_AUTOCONF) != 0) pfxlist_onlink_check();
    // Has to be last: this may free ia.
    ifafree(&ia->ifa);
}

void in6_purgeif(struct ifnet* ifp) {
    // The addresses go first, while the interface's IPv6 state that their removal uses is still in
    // place.
    if_purgeaddrs(ifp, AF_INET6, in6_purgeaddr);
    in6_ifdetach(ifp);
}

// ---- Loop-back host routes.

void in6_ifloop_request(int cmd, struct ifaddr* ifa) {
    static const struct sockaddr_in6 mask128 = sin6_of(mask_of(128));
    struct rtentry* nrt = nullptr;
    const int error = rtrequest(cmd, ifa->ifa_addr, ifa->ifa_addr, csa(&mask128), RTF_UP | RTF_HOST | RTF_LLINFO, &nrt);
    if (error != 0) {
        log(LOG_ERR, "in6_ifloop_request: %s operation failed for %s (errno=%d)\n", cmd == RTM_ADD ? "ADD" : "DELETE",
            ip6_sprintf(&ia_of(ifa)->addr.sin6_addr), error);
        return;
    }
    if (nrt == nullptr) return;
    if (cmd == RTM_ADD) {
        // The route may have been attached to another interface address; it is bound to the one
        // that asked for it.
        if (nrt->rt_ifa != ifa) rt_replace_ifa(nrt, ifa);
        // A tentative address is announced when its detection ends.
        if ((ia_of(ifa)->flags6 & IN6_IFF_TENTATIVE) == 0) rt_newaddrmsg(RTM_ADD, ifa, 0, nrt);
        // Gives back the reference rtrequest took for returning the new route; the routing table
        // keeps the entry.
        nrt->rt_refcnt--;
    } else {
        rt_newaddrmsg(cmd, ifa, 0, nrt);
        // A deleted route that nobody holds must be freed here. rtfree drops a reference, so one
        // is added first.
        if (nrt->rt_refcnt <= 0) {
            nrt->rt_refcnt++;
            rtfree(nrt);
        }
    }
}

// Adds the route only if the lookup doesn't already end in a host route on a loopback interface,
// so repeated calls do no harm.
void in6_ifaddloop(struct ifaddr* ifa) {
    struct rtentry* rt = rtalloc1(ifa->ifa_addr, 0);
    const bool looped = rt != nullptr && (rt->rt_flags & RTF_HOST) != 0 && rt->rt_ifp != nullptr &&
                        (rt->rt_ifp->if_flags & IFF_LOOPBACK) != 0;
    if (!looped) in6_ifloop_request(RTM_ADD, ifa);
    if (rt != nullptr) rtfree(rt);
}

// Deletes the loop-back route unless another interface has the same address, in which case the
// route is handed over to that one. A duplicate on the same interface doesn't count, because alt
// is set only for a different interface.
void in6_ifremloop(struct ifaddr* ifa) {
    const struct in6_ifaddr* ia = ia_of(ifa);
    int matches = 0;
    struct in6_ifaddr* alt = nullptr;
    for (struct in6_ifaddr* x : ia6_list(in6_ifaddr)) {
        if (!addr_eq(&x->addr.sin6_addr, &ia->addr.sin6_addr)) continue;
        matches++;
        if (x->ifa.ifa_ifp != ifa->ifa_ifp) alt = x;
        // One equal address elsewhere settles the matter; the exact count is not needed.
        if (matches > 1 && alt != nullptr) break;
    }
    if (matches == 0) return;
    struct rtentry* rt = rtalloc1(ifa->ifa_addr, 0);
    if (rt == nullptr) return;
    const bool looped = (rt->rt_flags & RTF_HOST) != 0 && rt->rt_ifp != nullptr &&
                        (rt->rt_ifp->if_flags & IFF_LOOPBACK) != 0;
    // Another interface with the same address keeps the route alive.
    if (looped && matches > 1 && alt != nullptr) rt_replace_ifa(rt, &alt->ifa);
    rtfree(rt);
    if (looped && (matches == 1 || alt == nullptr)) in6_ifloop_request(RTM_DELETE, ifa);
}

// ---- Lookups.

struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a) {
    return best_of_ifp(ifp, [a](const struct in6_ifaddr* ia) { return addr_eq(&ia->addr.sin6_addr, a); });
}

// An address carrying any of the bits in ignoreflags is skipped; 0 accepts all link-local
// addresses.
struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet* ifp, uint32_t ignoreflags) {
    return best_of_ifp(ifp, [ignoreflags](const struct in6_ifaddr* ia) {
        return IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr) && (ia->flags6 & ignoreflags) == 0;
    });
}

// Picks a source address on ifp for dst. The first pass wants the same scope and the longest
// common prefix, with preference breaking ties. The second takes any usable address by preference.
// A deprecated address is returned only if both fail and ip6_use_deprecated allows it; otherwise
// the result is null.
struct in6_ifaddr* in6_ifawithifp(struct ifnet* ifp, const struct in6_addr* dst) {
    constexpr uint32_t skip = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED;
    const int dst_scope = in6_addrscope(dst);
    struct in6_ifaddr* besta = nullptr;
    struct in6_ifaddr* dep[2] = {nullptr, nullptr};
    int blen = -1;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ia_of(ifa);
        if ((ia->flags6 & skip) != 0) continue;
        if ((ia->flags6 & IN6_IFF_DEPRECATED) != 0) {
            if (ip6_use_deprecated) dep[0] = ia;
            continue;
        }
        if (in6_addrscope(&ia->addr.sin6_addr) != dst_scope) continue;
        const int tlen = in6_matchlen(&ia->addr.sin6_addr, dst);
        if (besta == nullptr || tlen > blen ||
            (tlen == blen && ia->ifa.ifa_preference > besta->ifa.ifa_preference)) {
            besta = ia;
            blen = tlen;
        }
    }
    if (besta != nullptr) return besta;

    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ia_of(ifa);
        if ((ia->flags6 & skip) != 0) continue;
        if ((ia->flags6 & IN6_IFF_DEPRECATED) != 0) {
            if (ip6_use_deprecated) dep[1] = ia;
            continue;
        }
        if (besta == nullptr || ia->ifa.ifa_preference > besta->ifa.ifa_preference) besta = ia;
    }
    if (besta != nullptr) return besta;
    return dep[0] != nullptr ? dep[0] : dep[1];
}

// Loopback and link-local addresses count as local at once; others must fall in the prefix of a
// configured address. With a /128 mask only the address itself matches, so a point-to-point peer
// is not local on that account.
int in6_localaddr(const struct in6_addr* a) {
    if (IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_LINKLOCAL(a)) return 1;
    for (const struct in6_ifaddr* ia : ia6_list(in6_ifaddr)) {
        bool match = true;
        for (int i = 0; i < 4 && match; i++)
            match = ((a->s6_addr32[i] ^ ia->addr.sin6_addr.s6_addr32[i]) & ia->prefixmask.sin6_addr.s6_addr32[i]) == 0;
        if (match) return 1;
    }
    return 0;
}

// One deprecated entry is enough, even if another interface holds the same address undeprecated.
int in6_is_addr_deprecated(const struct sockaddr_in6* sa6) {
    for (const struct in6_ifaddr* ia : ia6_list(in6_ifaddr)) {
        if (addr_eq(&ia->addr.sin6_addr, &sa6->sin6_addr) && (ia->flags6 & IN6_IFF_DEPRECATED) != 0) return 1;
    }
    return 0;
}

int in6ifa_deprecated(const struct in6_ifaddr* ia) {
    return ia != nullptr && (ia->flags6 & IN6_IFF_DEPRECATED) != 0;
}

// ---- Address arithmetic and text.

int in6_matchlen(const struct in6_addr* a, const struct in6_addr* b) {
    int match = 0;
    for (int i = 0; i < 16; i++) {
        const uint8_t x = a->s6_addr[i] ^ b->s6_addr[i];
        if (x == 0) {
            match += 8;
            continue;
        }
        // Ends within the byte because x is nonzero here.
        for (uint8_t bit = 0x80; (x & bit) == 0; bit >>= 1) match++;
        break;
    }
    return match;
}

int in6_are_prefix_equal(const struct in6_addr* a, const struct in6_addr* b, int len) {
    if (len < 0 || len > 128) {
        log(LOG_ERR, "in6_are_prefix_equal: invalid prefix length(%d)\n", len);
        return 0;
    }
    const int bytes = len / 8;
    const int bits = len % 8;
    if (memcmp(a, b, static_cast<size_t>(bytes)) != 0) return 0;
    // Only the top bits of the partial byte count. For len 20, bytes is 2 and bits is 4: 0xa5 and
    // 0xa9 differ by 0x0c, which shifted right by 4 is 0, so they are equal. At len 128 bits is 0,
    // and the byte past the end is not read.
    if (bits != 0 && ((a->s6_addr[bytes] ^ b->s6_addr[bytes]) >> (8 - bits)) != 0) return 0;
    return 1;
}

// On a bad length the mask is left as it was, so a caller can't rely on it being written.
void in6_prefixlen2mask(struct in6_addr* mask, int len) {
    if (len < 0 || len > 128) {
        log(LOG_ERR, "in6_prefixlen2mask: invalid prefix length(%d)\n", len);
        return;
    }
    memset(mask, 0, sizeof(*mask));
    const int bytes = len / 8;
    memset(mask->s6_addr, 0xff, static_cast<size_t>(bytes));
    // For len 67, 8 bytes are 0xff and the next is 0xff00 >> 3 = 0x1fe0, cut to 0xe0. The test
    // keeps len 128 from writing a 17th byte.
    if (len % 8 != 0) mask->s6_addr[bytes] = static_cast<uint8_t>(0xff00 >> (len % 8));
}

// Reads a prefix length back from a mask, stopping at lim0 if that lies before the end; null means
// the whole mask. Eight 0xff bytes, 0xe0 and zeros give 64 + 3 = 67.
int in6_mask2len(const struct in6_addr* mask, const uint8_t* lim0) {
    const uint8_t* p = mask->s6_addr;
    const uint8_t* end = p + sizeof(*mask);
    const uint8_t* lim = lim0 == nullptr || lim0 > end ? end : lim0;
    int len = 0;
    for (; p < lim && *p == 0xff; p++) len += 8;
    if (p < lim) {
        int bits = 0;
        for (uint8_t y = 0x80; y != 0 && (*p & y) != 0; y >>= 1) bits++;
        // Only a byte that starts with ones is checked for stray ones.
        if (bits != 0) {
            // Shifting out the leading ones must leave nothing: 0xa0 has one leading one, leaves
            // 0x40 and is refused.
            const uint8_t rest = static_cast<uint8_t>(*p << bits);
            if (rest != 0) return -1;
            len += bits;
        }
        p++;
    }
    for (; p < lim; p++) {
        if (*p != 0) return -1;
    }
    return len;
}

// Returns one of eight static buffers in rotation, so up to eight results can share one log call.
// The ninth call overwrites the first result, and none may be kept or freed.
char* ip6_sprintf(const struct in6_addr* a) {
    static char bufs[8][48];
    static unsigned next;
    char* const out = bufs[next];
    next = (next + 1) % 8;

    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(a->s6_addr[2 * i] << 8 | a->s6_addr[2 * i + 1]);
    // The first run of two or more zero groups.
    int run = -1, runlen = 0;
    for (int i = 0; i < 8 && run < 0;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) j++;
        if (j - i >= 2) {
            run = i;
            runlen = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    char* cp = out;
    for (int i = 0; i < 8; i++) {
        if (i == run) {
            *cp++ = ':';
            if (i == 0) *cp++ = ':';
            i += runlen - 1;
            continue;
        }
        bool lead = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (g[i] >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is kept so that a zero group prints as
            // "0".
            if (lead && d == 0 && shift != 0) continue;
            lead = false;
            *cp++ = hex[d];
        }
        if (i != 7) *cp++ = ':';
    }
    *cp = '\0';
    return out;
}

// ---- IPv4-mapped conversions.

void in6_sin6_2_sin(struct sockaddr_in* sin, const struct sockaddr_in6* sin6) {
    memset(sin, 0, sizeof(*sin));
    sin->sin_length = sizeof(*sin);
    sin->sin_family = AF_INET;
    sin->sin_port = sin6->sin6_port;
    memcpy(&sin->sin_addr, &sin6->sin6_addr.s6_addr[12], sizeof(sin->sin_addr));
}

void in6_sin_2_v4mapsin6(const struct sockaddr_in* sin, struct sockaddr_in6* sin6) {
    memset(sin6, 0, sizeof(*sin6));
    sin6->sin6_len = sizeof(*sin6);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = sin->sin_port;
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    memcpy(&sin6->sin6_addr.s6_addr[12], &sin->sin_addr, sizeof(sin->sin_addr));
}

// nam must have room for a full sockaddr_in6, which is read from it. The shorter IPv4 form goes
// back into the same buffer, and the local copies keep input and output from overlapping.
void in6_sin6_2_sin_in_sock(struct sockaddr* nam) {
    struct sockaddr_in6 sin6;
    memcpy(&sin6, nam, sizeof(sin6));
    struct sockaddr_in sin;
    in6_sin6_2_sin(&sin, &sin6);
    memcpy(nam, &sin, sizeof(sin));
}

// The IPv6 form doesn't fit in the IPv4 buffer, so *nam is replaced with a new allocation. The old
// one is released with kern_free: it must have come from kern_malloc, and other pointers to it
// become stale.
void in6_sin_2_v4mapsin6_in_sock(struct sockaddr** nam) {
    auto* sin6 = static_cast<struct sockaddr_in6*>(kern_malloc(sizeof(struct sockaddr_in6), 0));
    struct sockaddr_in sin;
    memcpy(&sin, *nam, sizeof(sin));
    in6_sin_2_v4mapsin6(&sin, sin6);
    kern_free(*nam);
    *nam = reinterpret_cast<struct sockaddr*>(sin6);
}

// ---- Interface properties.

int in6_if2idlen(const struct ifnet* ifp) {
    switch (ifp->if_type) {
        case 6: case 9: case 15: case 23: case 24: case 32: case 35: case 53: case 71: case 135: case 144: case 240:
            break;
        default: {
            // every advertisement on such a link
            if (LOG_RATECHECK()) kern::printf("in6_if2idlen: unknown link type (%d)\n", ifp->if_type);
            break;
        }
    }
    return 64;
}

void in6_setmaxmtu(void) {
    unsigned long maxmtu = 0;
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (in6_ifdata_of(ifp) == nullptr || (ifp->if_flags & IFF_LOOPBACK) != 0) continue;
        const unsigned long ifmtu = ifp->if_mtu;
        const unsigned long link = nd6_linkmtu_of(ifp);
        const unsigned long max = nd6_maxmtu_of(ifp);
        // nd6_linkmtu_of wins if it is nonzero and below the interface MTU, then nd6_maxmtu_of on
        // the same terms. With an interface MTU of 1500, a link value of 1400 gives 1400; a link
        // value of 0 and a maximum of 9000 give 1500.
        const unsigned long mtu = link != 0 && link < ifmtu ? link : (max != 0 && max < ifmtu ? max : ifmtu);
        if (mtu > maxmtu) maxmtu = mtu;
    }
    // With no suitable interface the previous value stays in force.
    if (maxmtu != 0) in6_maxmtu = static_cast<int>(maxmtu);
}

// Nonzero only when the interface is both up and running; on one that can't send, a probe would
// prove nothing.
int in6if_do_dad(const struct ifnet* ifp) {
    if ((ifp->if_flags & IFF_LOOPBACK) != 0) return 0;
    if (ifp->if_type == IFT_CARP) return 0;
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

// ---- Interface and link events.

void in6_if_up(struct ifnet* ifp) {
    // Attaching comes first, so that addresses it sets up are covered by the walk in
    // in6_if_link_up.
    in6_ifattach(ifp, nullptr);
    in6_if_link_up(ifp);
}

void in6_if_down(struct ifnet* ifp) { in6_if_link_down(ifp); }

// Reverses in6_if_link_down: detached addresses become tentative and are probed again, as another
// node may have taken them meanwhile. Where no detection applies they are announced as usable at
// once. Does nothing while the link is down or the interface isn't both up and running.
void in6_if_link_up(struct ifnet* ifp) {
    if (ifp->if_link_state == LINK_STATE_DOWN) return;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) return;
    splnet_scope s;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ia_of(ifa);
        if ((ia->flags6 & IN6_IFF_DETACHED) != 0) {
            ia->flags6 &= ~IN6_IFF_DETACHED;
            if (in6if_do_dad(ifp)) {
                ia->flags6 |= IN6_IFF_TENTATIVE;
                ndlog(LOG_ERR, "in6_if_up: %s marked tentative\n", ip6_sprintf(&ia->addr.sin6_addr));
            } else if ((ia->flags6 & IN6_IFF_TENTATIVE) == 0) {
                nd6_newaddrmsg(ia);
            }
        }
        // Outside the detached test, so an address that was already tentative is probed too. The
        // delay of 1 to hz ticks keeps the addresses from all being probed at once.
        if ((ia->flags6 & IN6_IFF_TENTATIVE) != 0) nd6_dad_start(ia, static_cast<int>(cprng_fast32() % hz) + 1);
    }
    pfxlist_onlink_check();
}

void in6_if_link_down(struct ifnet* ifp) {
    pfxlist_onlink_check();
    splnet_scope s;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ia_of(ifa);
        // Detection is stopped before TENTATIVE is cleared below; a probe that got no answer on a
        // dead link would prove nothing.
        nd6_dad_stop(ia);
        // An address already detached is not announced a second time when both the interface and
        // the link report going down.
        if ((ia->flags6 & IN6_IFF_DETACHED) == 0) {
            ndlog(LOG_DEBUG, "in6_if_down: %s marked detached\n", ip6_sprintf(&ia->addr.sin6_addr));
            ia->flags6 &= ~IN6_IFF_TENTATIVE;
            ia->flags6 |= IN6_IFF_DETACHED;
            nd6_newaddrmsg(ia);
        }
    }
}

}  // extern "C"
