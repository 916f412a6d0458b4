// The address ioctls of IPv6 sockets: add, update, query and delete
// interface addresses, the generic address requests, per-interface
// statistics, and the neighbour-discovery and multicast-routing requests
// passed on to their owners.
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/pfil.h"
#include "netinet/in_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// The requests that change state: they need the socket privilege.
constexpr u_long privileged_cmds[] = {
    OSIOCAIFADDR_IN6, SIOCAIFADDR_IN6,  SIOCDIFADDR_IN6,   SIOCALIFADDR,      SIOCDLIFADDR,       SIOCSDEFIFACE_IN6,
    SIOCSIFINFO_FLAGS, SIOCSIFINFO_IN6, SIOCSNDFLUSH_IN6, SIOCSPFXFLUSH_IN6, SIOCSRTRFLUSH_IN6,
};

// Requests handed whole to nd6_ioctl. The setters and flushes among them also stand in
// privileged_cmds, so a new one that changes state needs an entry in both lists.
constexpr u_long nd6_cmds[] = {
    SIOCSDEFIFACE_IN6, SIOCGDEFIFACE_IN6, OSIOCGIFINFO_IN6,  SIOCGNBRINFO_IN6, SIOCSIFINFO_FLAGS, SIOCGIFINFO_IN6,
    SIOCSIFINFO_IN6,   SIOCSNDFLUSH_IN6,  SIOCSPFXFLUSH_IN6, SIOCSRTRFLUSH_IN6, SIOCGDRLST_IN6,    SIOCGPRLST_IN6,
};

// Kept as a list so that these requests get a log line and EOPNOTSUPP instead of the ENOTTY of an
// unknown command.
constexpr u_long prefix_cmds[] = {
    SIOCSIFPREFIX_IN6, SIOCGIFPREFIX_IN6, SIOCDIFPREFIX_IN6, SIOCAIFPREFIX_IN6, SIOCCIFPREFIX_IN6, SIOCSGIFPREFIX_IN6,
};

// The requests naming one address of the interface.
constexpr u_long per_address_cmds[] = {
    SIOCSIFADDR_IN6,       SIOCSIFDSTADDR_IN6, SIOCSIFNETMASK_IN6,  SIOCDIFADDR_IN6,     OSIOCAIFADDR_IN6,
    SIOCAIFADDR_IN6,       SIOCGIFADDR_IN6,    SIOCGIFDSTADDR_IN6,  SIOCGIFNETMASK_IN6,  SIOCGIFAFLAG_IN6,
    SIOCGIFALIFETIME_IN6,  OSIOCGIFALIFETIME_IN6, SIOCGIFSTAT_IN6, SIOCGIFSTAT_ICMP6,   OSIOCSIFPHYADDR_IN6,
    SIOCSIFPHYADDR_IN6,    SIOCGIFPSRCADDR_IN6, SIOCGIFPDSTADDR_IN6,
};

// N is deduced from the array, so the lists need no terminator and can grow without a change here.
template <size_t N>
constexpr bool in(const u_long (&set)[N], u_long cmd) {
    for (u_long c : set) {
        if (c == cmd) return true;
    }
    return false;
}

// Flags that a caller may not pass in: an add or update carrying one of them ends in EINVAL before
// the address is touched.
constexpr uint32_t IN6_IFF_USER_REJECT =
    IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED | IN6_IFF_NODAD | IN6_IFF_AUTOCONF;
static_assert(IN6_IFF_USER_REJECT == 0x6e);

// Length and family must both fit; in6_control1 has tested only the family by the time it calls
// this.
bool is_sin6(const struct sockaddr_in6* s) {
    return s->sin6_len == sizeof(struct sockaddr_in6) && s->sin6_family == AF_INET6;
}

// time + lifetime as an absolute time, saturating rather than wrapping.
int64_t abs_time(int64_t base, uint32_t lifetime) {
    // The test subtracts because the signed sum itself could overflow. With base INT64_MAX - 10
    // and lifetime 20 the limit is INT64_MAX - 20, base lies above it, and INT64_MAX is returned.
    if (base > INT64_MAX - static_cast<int64_t>(lifetime)) return INT64_MAX;
    return base + lifetime;
}

// Everything before the lifetime is copied as one block, which needs both structs to agree up to
// that offset; the lifetime goes field by field, so its members may differ in width.
void widen(struct in6_alias_request* to, const struct in6_alias_request50* from) {
    memcpy(to, from, offsetof(struct in6_alias_request50, lifetime));
    to->lifetime.expire = from->lifetime.expire;
    to->lifetime.preferred = from->lifetime.preferred;
    to->lifetime.valid_time = from->lifetime.valid_time;
    to->lifetime.pref_time = from->lifetime.pref_time;
}

// out may be the same object as a, as in the address search of in6_lifaddr_ioctl, because each
// word is read before it is written.
void masked(struct in6_addr* out, const struct in6_addr* a, const struct in6_addr* mask) {
    for (int i = 0; i < 4; i++) out->s6_addr32[i] = a->s6_addr32[i] & mask->s6_addr32[i];
}

// Ties an address just added or updated to its on-link prefix, creating the prefix if it is not
// listed yet. ia must be the interface's entry for ifra->addr.
int add_prefix(struct ifnet* ifp, const struct in6_alias_request* ifra, struct in6_ifaddr* ia) {
    // An update without a mask keeps the address's own.
    const struct in6_addr* mask =
        ifra->prefixmask.sin6_len != 0 ? &ifra->prefixmask.sin6_addr : &ia->prefixmask.sin6_addr;
    const int plen = in6_mask2len(mask, nullptr);
    // A 128-bit mask covers just the address itself, and a length of 0 or less gives no usable
    // prefix; neither is an error, the address simply goes without one.
    if (plen == 128 || plen <= 0) return 0;

    struct nd_prefix_request pr;
    memset(&pr, 0, sizeof(pr));
    pr.ifp = ifp;
    pr.prefix = ifra->addr;
    // Host bits are cleared so that addresses of one subnet look up the same prefix: a 64-bit mask
    // keeps the first two 32-bit words and zeroes the last two.
    masked(&pr.prefix.sin6_addr, &ifra->addr.sin6_addr, mask);
    pr.prefix_len = static_cast<uint8_t>(plen);
    pr.ra_flags = NDPRF_RA_ONLINK | ((ifra->flags & IN6_IFF_AUTOCONF) != 0 ? NDPRF_RA_AUTONOMOUS : 0);
    pr.valid_lifetime = ifra->lifetime.valid_time;
    pr.preferred_lifetime = ifra->lifetime.pref_time;

    // Look up first: a second address of the same subnet must share the listed prefix and its
    // count.
    struct nd_prefix* pfx = nd6_prefix_lookup(&pr);
    if (pfx == nullptr) {
        const int error = nd6_prelist_add(&pr, nullptr, &pfx);
        if (error != 0) return error;
        if (pfx == nullptr) {
            log(LOG_ERR, "nd6_prelist_add succeeded but no prefix\n");
            return EINVAL;
        }
    }
    // The count goes up once per address, when it is first bound. An update of a bound address
    // must skip this, or refcnt would not return to 0 and SIOCDIFADDR_IN6 would keep the prefix.
    if (ia->prefix == nullptr) {
        ia->prefix = pfx;
        pfx->refcnt++;
        // Only the first address bound to the prefix asks for a temporary one. A failure is logged
        // and not returned, as the address itself is already in place.
        if ((ia->flags6 & IN6_IFF_AUTOCONF) != 0 && ip6_use_tempaddr && pfx->refcnt == 1) {
            const int error = in6_tmpifadd(ia, 1, 0);
            if (error != 0) log(LOG_NOTICE, "in6_control: failed to create a temporary address, errno=%d\n", error);
        }
    }
    return 0;
}

// Serves the link-address requests. Add and delete are rewritten as SIOCAIFADDR_IN6 and
// SIOCDIFADDR_IN6 and sent through in6_control; the query is answered here, in the caller's
// buffer.
int in6_lifaddr_ioctl(struct socket* so, u_long cmd, struct if_linkaddrreq* iflr, struct ifnet* ifp) {
    if (iflr == nullptr) panic("invalid argument to in6_lifaddr_ioctl");
    auto* addr = reinterpret_cast<struct sockaddr_in6*>(&iflr->iflr_addr);
    auto* dst = reinterpret_cast<struct sockaddr_in6*>(&iflr->iflr_dstaddr);
    const bool prefix = (iflr->iflr_flags & IFLR_PREFIX) != 0;

    // A query without IFLR_PREFIX takes no address as input, so only the other forms are checked.
    // The destination may be left out, with family AF_UNSPEC and length 0.
    if (cmd != SIOCGLIFADDR || prefix) {
        if (addr->sin6_family != AF_INET6 || addr->sin6_len != sizeof(struct sockaddr_in6)) return EINVAL;
        if (dst->sin6_family != AF_UNSPEC && dst->sin6_family != AF_INET6) return EINVAL;
        if (dst->sin6_len != 0 && dst->sin6_len != sizeof(struct sockaddr_in6)) return EINVAL;
    }
    if (iflr->iflr_prefixlen > 128) return EINVAL;

    if (cmd == SIOCALIFADDR) {
        const struct in6_ifaddr* ll = nullptr;
        // With IFLR_PREFIX the caller supplies the upper 64 bits and the interface's link-local
        // address the lower 64. Hence the prefix may not be longer than 64 and the last two words
        // must be 0, since they are overwritten below.
        if (prefix) {
            ll = in6ifa_ifpforlinklocal(ifp, 0);
            if (ll == nullptr) return EADDRNOTAVAIL;
            if (iflr->iflr_prefixlen > 64) return EINVAL;
            if (addr->sin6_addr.s6_addr32[2] != 0 || addr->sin6_addr.s6_addr32[3] != 0) return EINVAL;
        }
        struct in6_alias_request ifra;
        memset(&ifra, 0, sizeof(ifra));
        memcpy(ifra.name, ifp->if_xname, sizeof(ifra.name));
        ifra.addr = *addr;
        if (ll != nullptr) memcpy(&ifra.addr.sin6_addr.s6_addr[8], &ll->addr.sin6_addr.s6_addr[8], 8);
        if (dst->sin6_family != AF_UNSPEC) {
            ifra.dstaddr = *dst;
            if (ll != nullptr) memcpy(&ifra.dstaddr.sin6_addr.s6_addr[8], &ll->addr.sin6_addr.s6_addr[8], 8);
        }
        // add_prefix reads a nonzero length as "a mask was given", so it has to be set even for a
        // prefix length of 0.
        ifra.prefixmask.sin6_len = sizeof(struct sockaddr_in6);
        ifra.prefixmask.sin6_family = AF_INET6;
        in6_prefixlen2mask(&ifra.prefixmask.sin6_addr, static_cast<int>(iflr->iflr_prefixlen));
        // IFLR_PREFIX belongs to this request's own flags and must not reach the address flags.
        // The rest still pass the IN6_IFF_USER_REJECT test.
        ifra.flags = iflr->iflr_flags & ~IFLR_PREFIX;
        ifra.lifetime.valid_time = IN6_LIFETIME_INFINITE;
        ifra.lifetime.pref_time = IN6_LIFETIME_INFINITE;
        // Through the front door again, privilege check included.
        return in6_control(so, SIOCAIFADDR_IN6, &ifra, ifp);
    }
    if (cmd != SIOCGLIFADDR && cmd != SIOCDLIFADDR) return EOPNOTSUPP;

    // Three searches: by prefix, by exact address (a 128-bit mask, for delete), or the first IPv6
    // address of the interface. The last clears compare and leaves mask and match unset, so the
    // loop must stop before using them.
    struct in6_addr mask, match;
    bool compare = true;
    if (prefix) {
        in6_prefixlen2mask(&mask, static_cast<int>(iflr->iflr_prefixlen));
        masked(&match, &addr->sin6_addr, &mask);
        // Bits set beyond the prefix length are refused: with length 32, a nonzero second word
        // gives EINVAL.
        if (memcmp(&match, &addr->sin6_addr, sizeof(match)) != 0) return EINVAL;
    } else if (cmd == SIOCGLIFADDR) {
        compare = false;
    } else {
        in6_prefixlen2mask(&mask, 128);
        match = addr->sin6_addr;
    }

    struct in6_ifaddr* found = nullptr;
    struct ifaddr* ifa;
    // The first match wins, so a delete by prefix removes one address per call even when several
    // lie under it.
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ifatoia6(ifa);
        if (!compare) {
            found = ia;
            break;
        }
        // Work on a copy: the stored address may carry its zone in bytes 2-3, which would spoil
        // the comparison with the caller's, and the listed entry must stay as it is.
        struct in6_addr candidate = ia->addr.sin6_addr;
        in6_clearscope(&candidate);
        masked(&candidate, &candidate, &mask);
        if (memcmp(&candidate, &match, sizeof(match)) == 0) {
            found = ia;
            break;
        }
    }
    if (found == nullptr) return EADDRNOTAVAIL;

    if (cmd == SIOCGLIFADDR) {
        // Clear the whole field, not just the part a sockaddr_in6 covers, so that no input bytes
        // are left in the answer.
        memset(&iflr->iflr_addr, 0, sizeof(iflr->iflr_addr));
        *addr = found->addr;
        int error = sa6_recoverscope(addr);
        if (error != 0) return error;
        memset(&iflr->iflr_dstaddr, 0, sizeof(iflr->iflr_dstaddr));
        // Without a point-to-point link the destination stays all zero, which reads as AF_UNSPEC.
        if ((ifp->if_flags & IFF_POINTOPOINT) != 0) {
            *dst = found->dstaddr;
            if ((error = sa6_recoverscope(dst)) != 0) return error;
        }
        iflr->iflr_prefixlen = static_cast<uint32_t>(in6_mask2len(&found->prefixmask.sin6_addr, nullptr));
        iflr->iflr_flags = found->flags6;
        return 0;
    }

    struct in6_if_request ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.name, ifp->if_xname, sizeof(ifr.name));
    ifr.u.addr = found->addr;
    return in6_control(so, SIOCDIFADDR_IN6, &ifr, ifp);
}

// Runs the request after in6_control has checked privilege and raised spl. Requests that can do
// without an interface come first; past the null test below, ifp is dereferenced freely.
int in6_control1(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    switch (cmd) {
        case SIOCSIFADDR:
        case SIOCSIFDSTADDR:
        case SIOCSIFBRDADDR:
        case SIOCSIFNETMASK:
            return EOPNOTSUPP;
        case SIOCGETSGCNT_IN6:
        case SIOCGETMIFCNT_IN6:
            return mrt6_ioctl(cmd, data);
        case SIOCSIFADDRPREF:
        case SIOCGIFADDRPREF:
            if (ifp == nullptr) return EINVAL;
            return ifaddrpref_ioctl(so, cmd, data, ifp);
        default:
            break;
    }
    if (ifp == nullptr) return EOPNOTSUPP;
    if (in(nd6_cmds, cmd)) return nd6_ioctl(cmd, data, ifp);
    if (in(prefix_cmds, cmd)) {
        log(LOG_NOTICE, "prefix ioctls are now invalidated. please use ifconfig.\n");
        return EOPNOTSUPP;
    }
    if (cmd == SIOCALIFADDR || cmd == SIOCGLIFADDR || cmd == SIOCDLIFADDR)
        return in6_lifaddr_ioctl(so, cmd, static_cast<struct if_linkaddrreq*>(data), ifp);
    // Membership is tested before data is read, since an unknown command may carry some other
    // structure.
    if (!in(per_address_cmds, cmd)) return ENOTTY;

    // Both alias layouts and the per-address request carry the address at
    // the same place; the old layout is widened before anything else.
    struct in6_alias_request wide;
    struct in6_alias_request* ifra = static_cast<struct in6_alias_request*>(data);
    if (cmd == OSIOCAIFADDR_IN6) {
        widen(&wide, static_cast<const struct in6_alias_request50*>(data));
        ifra = &wide;
    }
    auto* ifr = static_cast<struct in6_if_request*>(data);
    // For the current layout, ifra->addr and ifr->u.addr are the same storage, so the zone
    // embedded through sa6 is also seen through ifra. For the old layout both point into wide, and
    // the caller's structure is not modified.
    struct sockaddr_in6* sa6 = cmd == OSIOCAIFADDR_IN6 ? &wide.addr : &ifr->u.addr;
    static_assert(offsetof(struct in6_alias_request, addr) == offsetof(struct in6_if_request, u));

    struct in6_ifaddr* ia = nullptr;
    if (sa6->sin6_family == AF_INET6) {
        // A scope id from the caller decides the zone, otherwise ifp does. This must precede the
        // lookup, because listed addresses are held with the zone embedded.
        const int error =
            sa6->sin6_scope_id != 0 ? sa6_embedscope(sa6, 0) : in6_setscope(&sa6->sin6_addr, ifp, nullptr);
        if (error != 0) return error;
        ia = in6ifa_ifpwithaddr(ifp, &sa6->sin6_addr);
    }

    // This first switch only validates. After it ia is non-null for the delete and for the address
    // queries; for an add, null means a new address.
    switch (cmd) {
        case SIOCSIFADDR_IN6:
        case SIOCSIFDSTADDR_IN6:
        case SIOCSIFNETMASK_IN6:
            return EINVAL;
        case SIOCDIFADDR_IN6:
            // With a family other than AF_INET6 nothing was looked up, so a delete ends here with
            // EADDRNOTAVAIL, while an add gets EAFNOSUPPORT below.
            if (ia == nullptr) return EADDRNOTAVAIL;
            [[fallthrough]];
        case OSIOCAIFADDR_IN6:
        case SIOCAIFADDR_IN6:
            if (!is_sin6(sa6)) return EAFNOSUPPORT;
            break;
        case SIOCGIFADDR_IN6:
        case SIOCGIFDSTADDR_IN6:
        case SIOCGIFNETMASK_IN6:
        case SIOCGIFAFLAG_IN6:
        case SIOCGIFALIFETIME_IN6:
        case OSIOCGIFALIFETIME_IN6:
            if (ia == nullptr) return EADDRNOTAVAIL;
            break;
        case SIOCGIFSTAT_IN6:
        case SIOCGIFSTAT_ICMP6:
            break;
        // Reached by the physical-address requests, which are listed in per_address_cmds but not
        // served here.
        default:
            return ENOTTY;
    }

    switch (cmd) {
        case SIOCGIFADDR_IN6:
            ifr->u.addr = ia->addr;
            return sa6_recoverscope(&ifr->u.addr);
        case SIOCGIFDSTADDR_IN6:
            if ((ifp->if_flags & IFF_POINTOPOINT) == 0) return EINVAL;
            ifr->u.addr = ia->dstaddr;
            return sa6_recoverscope(&ifr->u.addr);
        case SIOCGIFNETMASK_IN6:
            // A mask carries no zone, so there is nothing to recover.
            ifr->u.addr = ia->prefixmask;
            return 0;
        case SIOCGIFAFLAG_IN6:
            ifr->u.flags6 = ia->flags6;
            return 0;
        case SIOCGIFALIFETIME_IN6:
        case OSIOCGIFALIFETIME_IN6: {
            // From the last update: expire may have been moved since.
            struct in6_lifetimes lt = ia->lifetime;
            // An infinite lifetime keeps its stored time. Otherwise, with updatetime 1000 and
            // valid_time 600, the answer is 1600.
            if (lt.valid_time != IN6_LIFETIME_INFINITE) lt.expire = abs_time(ia->updatetime, lt.valid_time);
            if (lt.pref_time != IN6_LIFETIME_INFINITE) lt.preferred = abs_time(ia->updatetime, lt.pref_time);
            ifr->u.lifetime = lt;
            return 0;
        }
        case SIOCGIFSTAT_IN6:
        case SIOCGIFSTAT_ICMP6: {
            const bool icmp = cmd == SIOCGIFSTAT_ICMP6;
            const size_t n = icmp ? ICMP6_IFSTAT_NCOUNTERS : IN6_IFSTAT_NCOUNTERS;
            // Zeroed first, so an interface without IPv6 data or without these counters reports
            // zeros and success.
            memset(&ifr->u, 0, n * sizeof(uint64_t));
            const struct in6_ifdata* ext = in6_ifdata_of(ifp);
            const uint64_t* from = ext == nullptr ? nullptr : icmp ? ext->icmp6_stats : ext->stats;
            if (from != nullptr) memcpy(icmp ? ifr->u.icmp6_stats : ifr->u.stats, from, n * sizeof(uint64_t));
            return 0;
        }
        case OSIOCAIFADDR_IN6:
        case SIOCAIFADDR_IN6: {
            if ((ifra->flags & IN6_IFF_USER_REJECT) != 0) return EINVAL;
            int error = in6_update_ifa(ifp, ifra, ia, 0);
            if (error != 0) return error;
            // Looked up again because ia was null for a new address, and because the update may
            // have left no address at all.
            ia = in6ifa_ifpwithaddr(ifp, &ifra->addr.sin6_addr);
            // A zero valid lifetime made nothing.
            if (ia == nullptr) return 0;
            if ((error = add_prefix(ifp, ifra, ia)) != 0) return error;
            pfxlist_onlink_check();
            (void)pfil_run_hooks(if_pfil, reinterpret_cast<struct mbuf**>(SIOCAIFADDR_IN6), ifp, PFIL_IFADDR);
            return 0;
        }
        case SIOCDIFADDR_IN6: {
            // Save the prefix before the purge, as ia must not be read after it. The prefix goes
            // only if no other address still counts on it.
            struct nd_prefix* pr = ia->prefix;
            in6_purgeaddr(&ia->ifa);
            if (pr != nullptr && pr->refcnt == 0) prelist_remove(pr);
            (void)pfil_run_hooks(if_pfil, reinterpret_cast<struct mbuf**>(SIOCDIFADDR_IN6), ifp, PFIL_IFADDR);
            return 0;
        }
        default:
            return ENOTTY;
    }
}

}  // namespace

// The privilege check comes before any work, so a refused request changes nothing. Link-address
// requests pass through here twice, the second time under the command they were turned into.
extern "C" int in6_control(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    if (in(privileged_cmds, cmd) && kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_SOCKET,
                                                            KAUTH_REQ_NETWORK_SOCKET_SETPRIV, so, nullptr, nullptr) != 0)
        return EPERM;
    splnet_scope s;
    return in6_control1(so, cmd, data, ifp);
}
