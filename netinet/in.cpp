// IPv4 interface addresses and multicast group records: the address list
// and hash, the address ioctls, installing and removing an address with
// its prefix route, the broadcast and locality tests, source selection,
// and the reference-counted group records that IGMP drives.

#include "netinet/in_var.h"

#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet/igmp_var.h"
#include "netinet/in.h"
#include "netinet/in_seam.h"
#include "netinet/ip_var.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/rwlock.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "lib/libkern/hash.h"
#include "sys/intr.h"

extern "C" {

// The tail pointer starts out aimed at the list's own first pointer, so the list is a valid empty
// one even before in_init runs.
struct in_ifaddrhead_t in_ifaddrhead = {nullptr, &in_ifaddrhead.tqh_first};
struct in_ifaddrhashhead* in_ifaddrhashtbl;
u_long in_ifaddrhash;
struct in_multihashhead* in_multihashtbl;
u_long in_multihash;
// Covers the group hash, the reference counts and in_multientries: writers in in_addmulti and
// in_delmulti, readers in in_multi_group. Code that walks the hash or calls in_lookup_multi
// directly must hold it already.
krwlock_t in_multilock;
int in_multientries;
int in_maxmtu;
// Both switches are writable through the sysctl nodes made in in_init and are read afresh on each
// test: subnetsarelocal by in_localaddr, hostzeroisbroadcast by in_broadcast.
int subnetsarelocal = 1;
int hostzeroisbroadcast = 1;

#ifdef KERNEL_TEST_HOOKS
int (*in_igmp_join_test_hook)(struct in_multi* inm);
#endif

}  // extern "C"

namespace {

struct pool in_multi_pool;

using ia_list = itailq<&in_ifaddr::list_link>;
using ia_hash = ilist<&in_ifaddr::hash_link>;
using inm_hash = ilist<&in_multi::hash_link>;

constexpr int kCtlNet = 4;

inline struct sockaddr* sa(struct sockaddr_in* sin) { return sintosa(sin); }

// Mixing in the interface index tends to spread one group joined on several interfaces over
// several chains. Different pairs can still share a chain, so in_lookup_multi compares both
// address and interface.
struct in_multihashhead* inm_bucket(struct in_addr a, const struct ifnet* ifp) {
    return &in_multihashtbl[(ifp->if_index ^ a.s_addr) % IN_MULTI_HASH_SIZE];
}

// A socket address of the group, for the interface's filter.
struct sockaddr_in group_sin(struct in_addr a) {
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, &a, 0);
    return sin;
}

// The classful mask (host order) of a host-order address.
uint32_t classful_mask(uint32_t i) {
    if (IN_CLASSA(i)) return IN_CLASSA_NET;
    if (IN_CLASSB(i)) return IN_CLASSB_NET;
    return IN_CLASSC_NET;
}

// Host and prefix routes: an address on a loopback or point-to-point
// interface is reached through its peer.
bool host_routed(const struct in_ifaddr* ia) {
    return (ia->ifa.ifa_ifp->if_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0;
}
int route_flags(const struct in_ifaddr* ia) { return host_routed(ia) ? RTF_UP | RTF_HOST : RTF_UP; }

// The prefix the address's route is for (network order).  The address is
// read through ifa_addr, which in_ifinit may aim at the previous address.
in_addr_t prefix_of(const struct in_ifaddr* ia) {
    if (host_routed(ia)) return ia->dstaddr.sin_addr.s_addr;
    return satocsin(ia->ifa.ifa_addr)->sin_addr.s_addr & ia->subnetmask.s_addr;
}

// A record from ia_create has family 0 until in_ifinit stores an address, so this also tells a
// configured record from an empty one. Walks of the global list need it, because empty records are
// on that list too.
bool is_inet(const struct in_ifaddr* ia) { return ia->addr.sin_family == AF_INET; }

// A 16-byte IPv4 socket address from a request: exactly 16 bytes are
// read, and the stored copy says 16, whatever length the caller wrote.
void take_sin(struct sockaddr_in* to, const void* from) {
    memcpy(to, from, sizeof(*to));
    to->sin_length = sizeof(*to);
}

// Whatever error the authorization returns, the caller sees EPERM. The ioctl number travels in a
// pointer-sized argument and is not an address to follow.
int authorize(struct ifnet* ifp, u_long cmd) {
    if (kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV,
                                ifp, reinterpret_cast<void*>(cmd), nullptr) != 0)
        return EPERM;
    return 0;
}

// A new, empty address record on ifp, on the global list (the list's
// reference) and the interface's.
struct in_ifaddr* ia_create(struct ifnet* ifp) {
    // The allocation may not sleep, so it can fail under memory pressure; in_control turns the
    // null into ENOBUFS. The zero fill matters: a zero family means no address yet, a zero
    // subnetmask makes in_ifinit choose the classful one, and a null allhosts makes it join the
    // all-hosts group.
    auto* ia = static_cast<struct in_ifaddr*>(kern_malloc(sizeof(struct in_ifaddr), M_NONBLOCK | M_ZEROFILL));
    if (ia == nullptr) return nullptr;
    // The generic part points into this same record, so the addresses change in place and the
    // record must not be copied or moved. in_ifinit re-aims ifa_addr for a moment while it drops
    // an old route.
    ia->ifa.ifa_addr = sa(&ia->addr);
    ia->ifa.ifa_dstaddr = sa(&ia->dstaddr);
    ia->ifa.ifa_netmask = sa(&ia->sockmask);
    splsoftnet_scope s;
    ia_list(in_ifaddrhead).insert_tail(ia);
    // Pays for the place on the global list; in_purgeaddr gives it back with ifafree once the
    // record is off both lists.
    ifaref(&ia->ifa);
    ifa_insert(ifp, &ia->ifa);
    // Length 8 reaches just to the end of sin_addr (offset 4 plus 4 bytes); in_ifinit later trims
    // it to the last nonzero mask byte.
    ia->sockmask.sin_length = 8;
    ia->sockmask.sin_family = AF_INET;
    // On a broadcast interface dstaddr holds the broadcast address, on a point-to-point one the
    // peer. The same field serves both, so the interface flags decide how to read it.
    if ((ifp->if_flags & IFF_BROADCAST) != 0) {
        ia->dstaddr.sin_length = sizeof(ia->dstaddr);
        ia->dstaddr.sin_family = AF_INET;
    }
    ihead_init(ia->multiaddrs);
    // The remainder lies between 0 and 65534.
    ia->idsalt = static_cast<uint16_t>(cprng_fast32() % 65535);
    return ia;
}

// Test builds can make the join fail here, which exercises the undo path of in_addmulti without
// touching IGMP.
int igmp_join(struct in_multi* inm) {
#ifdef KERNEL_TEST_HOOKS
    if (in_igmp_join_test_hook != nullptr) return in_igmp_join_test_hook(inm);
#endif
    return igmp_joingroup(inm);
}

// The mbuf argument carries the ioctl number, not a packet; PFIL_IFADDR tells the hooks so, and
// they must not dereference it. The hooks' result is ignored, since the address change has already
// taken place.
void run_addr_hooks(u_long cmd, struct ifnet* ifp) {
    (void)pfil_run_hooks(if_pfil, reinterpret_cast<struct mbuf**>(cmd), ifp, PFIL_IFADDR);
}

// Prefix length of a contiguous mask (network order bytes).
u_int mask2len(struct in_addr mask) {
    const auto* p = reinterpret_cast<const uint8_t*>(&mask);
    u_int len = 0;
    int i = 0;
    for (; i < 4 && p[i] == 0xff; i++) len += 8;
    if (i < 4)
        for (uint8_t b = p[i]; (b & 0x80) != 0; b = static_cast<uint8_t>(b << 1)) len++;
    return len;
}

}  // namespace

extern "C" {

// Must run before any address or group is added: the bucket tables, the group pool and the lock
// are all set up here.
void in_init(void) {
    pool_init(&in_multi_pool, sizeof(struct in_multi), 0, 0, 0, "inmltpl", nullptr, SPL_SOFTNET);
    ia_list(in_ifaddrhead).init();
    in_ifaddrhashtbl =
        static_cast<struct in_ifaddrhashhead*>(hashinit(IN_IFADDR_HASH_SIZE, HT_LIST, true, &in_ifaddrhash));
    in_multihashtbl =
        static_cast<struct in_multihashhead*>(hashinit(IN_MULTI_HASH_SIZE, HT_LIST, true, &in_multihash));
    rw_init(&in_multilock);

    // The first two calls fill in inet and ip, which the later calls use as parents, so the nodes
    // have to be made from the top down.
    const struct sysctlnode* inet = nullptr;
    const struct sysctlnode* ip = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &inet, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet",
                         "PF_INET related settings", nullptr, 0, nullptr, 0, kCtlNet, PF_INET, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &inet, &ip, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ip", "IPv4 related settings",
                         nullptr, 0, nullptr, 0, IPPROTO_IP, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "subnetsarelocal", "Whether logical subnets are considered local", nullptr, 0,
                         &subnetsarelocal, 0, IPCTL_SUBNETSARELOCAL, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "hostzerobroadcast", "All zeroes address is broadcast address", nullptr, 0,
                         &hostzeroisbroadcast, 0, IPCTL_HOSTZEROBROADCAST, SYSCTL_PATH_END);
}

// ---- Address ioctls.

int in_control(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    switch (cmd) {
        case SIOCSIFADDRPREF:
        case SIOCGIFADDRPREF:
            if (ifp == nullptr) return EINVAL;
            return ifaddrpref_ioctl(so, cmd, data, ifp);
        case SIOCALIFADDR:
        case SIOCGLIFADDR:
        case SIOCDLIFADDR:
            if (ifp == nullptr) return EINVAL;
            return in_lifaddr_ioctl(so, cmd, data, ifp);
        case SIOCSIFADDR:
        case SIOCSIFDSTADDR:
        case SIOCSIFBRDADDR:
        case SIOCSIFNETMASK:
        case SIOCDIFADDR:
        case SIOCAIFADDR:
        case SIOCGIFALIAS:
        case SIOCGIFADDR:
        case SIOCGIFDSTADDR:
        case SIOCGIFBRDADDR:
        case SIOCGIFNETMASK:
            break;
        default:
            return ENOTTY;
    }

    // Two views of one buffer; the command decides which is valid, and the wrong one would read
    // the address at the wrong layout.
    auto* ifr = static_cast<struct ifreq*>(data);
    auto* ifra = static_cast<struct in_alias_request*>(data);
    // The address a request names (the alias requests' own layout).
    const struct sockaddr_in* rsin = cmd == SIOCAIFADDR || cmd == SIOCGIFALIAS
                                         ? &ifra->addr
                                         : reinterpret_cast<const struct sockaddr_in*>(&ifr->ifr_addr);

    // Requests that name no particular address work on this one. The alias requests and
    // SIOCDIFADDR replace it below with the record that matches the given address.
    struct in_ifaddr* ia = ifp != nullptr ? in_get_ia_from_ifp(ifp) : nullptr;
    int error;

    // Family checks and the choice of address, in the order the requests
    // make them.
    switch (cmd) {
        case SIOCSIFADDR:
        case SIOCSIFDSTADDR:
        case SIOCAIFADDR:
            if (rsin->sin_family != AF_INET) return EAFNOSUPPORT;
            break;
        default:
            break;
    }
    switch (cmd) {
        case SIOCAIFADDR:
        case SIOCGIFALIAS:
        case SIOCDIFADDR:
            if (rsin->sin_family == AF_INET) {
                ia = ifp != nullptr ? in_get_ia_on_iface(rsin->sin_addr, ifp) : nullptr;
                // For SIOCAIFADDR a miss is no error: the null leads to a new record in the next
                // pass.
                if (ia == nullptr && cmd != SIOCAIFADDR) return EADDRNOTAVAIL;
            } else {
                // SIOCAIFADDR cannot get here, as its family was checked above. A SIOCDIFADDR with
                // AF_UNSPEC goes on and deletes the interface's default address; any other family
                // is refused.
                if (ia == nullptr) return EADDRNOTAVAIL;
                if (cmd == SIOCGIFALIAS || rsin->sin_family != AF_UNSPEC) return EAFNOSUPPORT;
            }
            break;
        default:
            break;
    }

    // Remembers that the record was made for this request, so that a failure at the end removes it
    // again instead of leaving an empty address on the interface.
    bool created = false;
    switch (cmd) {
        case SIOCSIFADDR:
        case SIOCAIFADDR:
            if ((error = authorize(ifp, cmd)) != 0) return error;
            if (ia == nullptr) {
                if (ifp == nullptr) return EINVAL;
                if ((ia = ia_create(ifp)) == nullptr) return ENOBUFS;
                created = true;
            }
            break;
        case SIOCSIFDSTADDR:
            // A null ifp always gives a null ia, so this test also guards the if_flags read below.
            if (ia == nullptr) return EADDRNOTAVAIL;
            if ((error = authorize(ifp, cmd)) != 0) return error;
            if ((ifp->if_flags & IFF_POINTOPOINT) == 0) return EINVAL;
            break;
        case SIOCSIFBRDADDR:
            if ((error = authorize(ifp, cmd)) != 0) return error;
            if (ia == nullptr) return EADDRNOTAVAIL;
            if ((ifp->if_flags & IFF_BROADCAST) == 0) return EINVAL;
            break;
        case SIOCSIFNETMASK:
            if (ia == nullptr) return EADDRNOTAVAIL;
            if ((error = authorize(ifp, cmd)) != 0) return error;
            break;
        case SIOCDIFADDR:
            if ((error = authorize(ifp, cmd)) != 0) return error;
            break;
        case SIOCGIFALIAS:
            break;
        case SIOCGIFADDR:
        case SIOCGIFNETMASK:
            if (ia == nullptr) return EADDRNOTAVAIL;
            break;
        case SIOCGIFDSTADDR:
            if (ia == nullptr) return EADDRNOTAVAIL;
            if ((ifp->if_flags & IFF_POINTOPOINT) == 0) return EINVAL;
            break;
        case SIOCGIFBRDADDR:
            if (ia == nullptr) return EADDRNOTAVAIL;
            if ((ifp->if_flags & IFF_BROADCAST) == 0) return EINVAL;
            break;
        default:
            break;
    }

    error = 0;
    switch (cmd) {
        case SIOCGIFADDR:
            return ifreq_setaddr(cmd, ifr, sa(&ia->addr));
        case SIOCGIFBRDADDR:
        case SIOCGIFDSTADDR:
            return ifreq_setaddr(cmd, ifr, sa(&ia->dstaddr));
        case SIOCGIFNETMASK: {
            struct sockaddr_in mask = ia->sockmask;
            mask.sin_length = sizeof(mask);
            return ifreq_setaddr(cmd, ifr, sa(&mask));
        }

        case SIOCSIFDSTADDR: {
            // Kept for two uses: to put the peer back if the interface refuses the new one, and to
            // name the old host route when it is deleted.
            const struct sockaddr_in old = ia->dstaddr;
            take_sin(&ia->dstaddr, &ifr->ifr_dstaddr);
            if ((error = if_addr_init(ifp, &ia->ifa, false)) != 0) {
                ia->dstaddr = old;
                return error;
            }
            // The host route is keyed on the peer address, so the old peer has to be back in the
            // record while the old route is deleted, and the new one in place before the new route
            // is added.
            if ((ia->ifa.ifa_flags & IFA_ROUTE) != 0) {
                const struct sockaddr_in peer = ia->dstaddr;
                ia->dstaddr = old;
                (void)rtinit(&ia->ifa, RTM_DELETE, RTF_HOST);
                ia->dstaddr = peer;
                (void)rtinit(&ia->ifa, RTM_ADD, RTF_UP | RTF_HOST);
            }
            return 0;
        }

        case SIOCSIFBRDADDR:
            // Family unchecked, but never more than the record holds.
            take_sin(&ia->dstaddr, &ifr->ifr_broadaddr);
            return 0;

        // The old prefix route must go before the mask changes, because prefix_of derives its key
        // from the current mask. in_ifinit then keeps the address (null sin) and builds the new
        // prefix and route.
        case SIOCSIFNETMASK:
            (void)in_scrubprefix(ia);
            take_sin(&ia->sockmask, &ifr->ifr_addr);
            ia->subnetmask = ia->sockmask.sin_addr;
            return in_ifinit(ifp, ia, nullptr, 0);

        case SIOCSIFADDR:
            // A scrub of 1 makes in_ifinit drop the previous address's route: this request
            // replaces the address, while SIOCAIFADDR adds one beside it.
            error = in_ifinit(ifp, ia, reinterpret_cast<const struct sockaddr_in*>(&ifr->ifr_addr), 1);
            if (error == 0) run_addr_hooks(cmd, ifp);
            break;

        case SIOCAIFADDR: {
            struct sockaddr_in naddr;
            // take_sin sets the copy's length to 16, so the zero-length test below has to look at
            // the request itself.
            take_sin(&naddr, &ifra->addr);
            // A zero-length address keeps the current one; a record made
            // for the request has none, and takes the address given.
            bool changed = created;
            if (ifra->addr.sin_length == 0 && !created)
                naddr = ia->addr;
            else if (!is_inet(ia) || naddr.sin_addr.s_addr != ia->addr.sin_addr.s_addr)
                changed = true;
            if (ifra->mask.sin_length != 0) {
                // Without the route flag in_scrubprefix would just announce a deleted address, so
                // it is called just when there is a route to drop. The call comes before the new
                // mask is stored, as the route is found by the old one.
                if ((ia->ifa.ifa_flags & IFA_ROUTE) != 0) (void)in_scrubprefix(ia);
                take_sin(&ia->sockmask, &ifra->mask);
                ia->subnetmask = ia->sockmask.sin_addr;
                changed = true;
            }
            if ((ifp->if_flags & IFF_POINTOPOINT) != 0 && ifra->dstaddr.sin_family == AF_INET) {
                // If the mask step already dropped the route, the flag is clear and this is
                // skipped. Otherwise the route has to go while dstaddr still names the old peer.
                if ((ia->ifa.ifa_flags & IFA_ROUTE) != 0) (void)in_scrubprefix(ia);
                take_sin(&ia->dstaddr, &ifra->dstaddr);
                changed = true;
            }
            // No scrub is asked for, since any route affected by a new mask or peer was dropped
            // above. With nothing changed, the interface is not initialized again.
            if (naddr.sin_family == AF_INET && changed) error = in_ifinit(ifp, ia, &naddr, 0);
            // This has to follow in_ifinit, which writes the computed broadcast address into
            // dstaddr and would overwrite the caller's choice.
            if (error == 0 && (ifp->if_flags & IFF_BROADCAST) != 0 && ifra->dstaddr.sin_family == AF_INET)
                take_sin(&ia->dstaddr, &ifra->dstaddr);
            if (error == 0) run_addr_hooks(cmd, ifp);
            break;
        }

        case SIOCGIFALIAS:
            memcpy(&ifra->mask, &ia->sockmask, sizeof(ifra->mask));
            // A zeroed dstaddr, family included, tells the caller that there is no peer or
            // broadcast address.
            if ((ifp->if_flags & (IFF_POINTOPOINT | IFF_BROADCAST)) != 0 && ia->dstaddr.sin_family == AF_INET)
                memcpy(&ifra->dstaddr, &ia->dstaddr, sizeof(ifra->dstaddr));
            else
                memset(&ifra->dstaddr, 0, sizeof(ifra->dstaddr));
            return 0;

        case SIOCDIFADDR:
            // The purge drops the list references and may free the record, so the hooks get the
            // interface and nothing of ia.
            in_purgeaddr(&ia->ifa);
            run_addr_hooks(cmd, ifp);
            return 0;

        default:
            break;
    }
    // A failed request must not leave a half-made record behind. in_purgeaddr copes with one that
    // never got an address: no route to scrub, no hash entry, no group.
    if (error != 0 && created) in_purgeaddr(&ia->ifa);
    return error;
}

// Translates the prefix-length style requests into the ones in_control handles: adding becomes
// SIOCAIFADDR, deleting finds the matching record and becomes SIOCDIFADDR, and the privilege
// checks happen there. Reading is answered here directly.
int in_lifaddr_ioctl(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    auto* iflr = static_cast<struct if_linkaddrreq*>(data);
    const auto* addr = reinterpret_cast<const struct sockaddr_in*>(&iflr->iflr_addr);
    const auto* dst = reinterpret_cast<const struct sockaddr_in*>(&iflr->iflr_dstaddr);
    const bool prefix = (iflr->iflr_flags & IFLR_PREFIX) != 0;

    switch (cmd) {
        case SIOCALIFADDR:
        case SIOCDLIFADDR:
        case SIOCGLIFADDR:
            // A SIOCGLIFADDR without IFLR_PREFIX asks for the first IPv4 address and names none,
            // so its address fields are not checked.
            if (cmd != SIOCGLIFADDR || prefix) {
                if (addr->sin_family != AF_INET || addr->sin_length != sizeof(struct sockaddr_in)) return EINVAL;
                if (dst->sin_family != AF_UNSPEC && dst->sin_family != AF_INET) return EINVAL;
                if (dst->sin_length != 0 && dst->sin_length != sizeof(struct sockaddr_in)) return EINVAL;
                if (iflr->iflr_prefixlen > 32) return EINVAL;
            }
            break;
        default:
            return EOPNOTSUPP;
    }

    if (cmd == SIOCALIFADDR) {
        if (prefix) return EINVAL;
        struct in_alias_request ifra;
        memset(&ifra, 0, sizeof(ifra));
        memcpy(ifra.name, iflr->iflr_name, sizeof(ifra.name));
        memcpy(&ifra.addr, addr, sizeof(ifra.addr));
        if (dst->sin_family == AF_INET) memcpy(&ifra.dstaddr, dst, sizeof(ifra.dstaddr));
        ifra.mask.sin_length = sizeof(ifra.mask);
        ifra.mask.sin_family = AF_INET;
        in_len2mask(&ifra.mask.sin_addr, iflr->iflr_prefixlen);
        return in_control(so, SIOCAIFADDR, &ifra, ifp);
    }

    if (!prefix && iflr->iflr_prefixlen > 32) return EINVAL;
    struct in_addr mask{};
    struct in_addr match{};
    bool any = false;
    if (prefix) {
        in_len2mask(&mask, iflr->iflr_prefixlen);
        match = addr->sin_addr;
        if ((match.s_addr & ~mask.s_addr) != 0) return EINVAL;
    } else if (cmd == SIOCGLIFADDR) {
        any = true;
    } else {
        // A delete without IFLR_PREFIX matches the whole address, so no neighbour in the same
        // prefix can be removed by mistake.
        mask.s_addr = 0xffffffffu;
        match = addr->sin_addr;
    }

    struct in_ifaddr* ia = nullptr;
    struct ifaddr* ifa;
    // The first match wins, so a prefix request acts on one address even when several share the
    // prefix.
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        struct in_ifaddr* c = ifatoia(ifa);
        if (any || (c->addr.sin_addr.s_addr & mask.s_addr) == match.s_addr) {
            ia = c;
            break;
        }
    }
    if (ia == nullptr) return EADDRNOTAVAIL;

    if (cmd == SIOCGLIFADDR) {
        memset(&iflr->iflr_addr, 0, sizeof(iflr->iflr_addr));
        memcpy(&iflr->iflr_addr, &ia->addr, sizeof(ia->addr));
        memset(&iflr->iflr_dstaddr, 0, sizeof(iflr->iflr_dstaddr));
        if ((ifp->if_flags & IFF_POINTOPOINT) != 0) memcpy(&iflr->iflr_dstaddr, &ia->dstaddr, sizeof(ia->dstaddr));
        iflr->iflr_prefixlen = mask2len(ia->sockmask.sin_addr);
        iflr->iflr_flags = 0;
        return 0;
    }

    // Passes the address found, not the one asked for: a prefix request has named a network, and
    // SIOCDIFADDR looks up an exact address.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, iflr->iflr_name, sizeof(ifr.ifr_name));
    memcpy(&ifr.ifr_addr, &ia->addr, sizeof(ia->addr));
    return in_control(so, SIOCDIFADDR, &ifr, ifp);
}

// ---- Installing and removing addresses.

int in_ifinit(struct ifnet* ifp, struct in_ifaddr* ia, const struct sockaddr_in* sin, int scrub) {
    struct sockaddr_in oldaddr = ia->addr;
    {
        splsoftnet_scope s;
        // The bucket depends on the address, so the record leaves its chain before the address
        // changes and enters the one for the new address. The raised level keeps soft network
        // processing from seeing the steps between.
        if (ia_hash::linked(ia)) ia_hash::remove(ia);
        if (sin != nullptr) take_sin(&ia->addr, sin);
        ia_hash(in_ifaddr_bucket(ia->addr.sin_addr)->lh_first).insert_head(ia);
    }

    int error;
    {
        splnet_scope s;
        // The new address is already in the record here, so the interface's initialization can
        // read it through the ifaddr it is given.
        error = if_addr_init(ifp, &ia->ifa, true);
    }
    if (error != 0) {
        splsoftnet_scope s;
        ia_hash::remove(ia);
        ia->addr = oldaddr;
        // A record that had no address before was in no chain and stays out of the hash.
        if (oldaddr.sin_family == AF_INET) ia_hash(in_ifaddr_bucket(ia->addr.sin_addr)->lh_first).insert_head(ia);
        return error;
    }

    if (scrub != 0 && oldaddr.sin_family == AF_INET) {
        // prefix_of reads through ifa_addr, so aiming it at the saved copy makes in_scrubprefix
        // work on the old prefix. It must be aimed back before returning, as oldaddr lives on this
        // stack frame.
        ia->ifa.ifa_addr = sa(&oldaddr);
        (void)in_scrubprefix(ia);
        ia->ifa.ifa_addr = sa(&ia->addr);
    }

    const uint32_t i = ntohl(ia->addr.sin_addr.s_addr);
    const in_addr_t cmask = htonl(classful_mask(i));
    // An unset mask becomes the classful one. A mask left from an earlier address is nonzero and
    // is kept.
    if (ia->subnetmask.s_addr == 0) {
        ia->subnetmask.s_addr = cmask;
        ia->sockmask.sin_addr.s_addr = cmask;
    }
    ia->netmask.s_addr = cmask & ia->subnetmask.s_addr;
    ia->subnet.s_addr = ia->addr.sin_addr.s_addr & ia->subnetmask.s_addr;
    ia->net.s_addr = ia->addr.sin_addr.s_addr & ia->netmask.s_addr;
    in_socktrim(&ia->sockmask);

    in_setmaxmtu();
    ia->ifa.ifa_metric = static_cast<int>(ifp->if_metric);

    if ((ifp->if_flags & IFF_BROADCAST) != 0) {
        ia->dstaddr.sin_length = sizeof(ia->dstaddr);
        ia->dstaddr.sin_family = AF_INET;
        ia->dstaddr.sin_addr.s_addr = ia->subnet.s_addr | ~ia->subnetmask.s_addr;
        ia->netbroadcast.s_addr = ia->net.s_addr | ~ia->netmask.s_addr;
    } else if ((ifp->if_flags & IFF_LOOPBACK) != 0) {
        // A loopback address is its own peer, so prefix_of yields the address itself and the host
        // route leads to it.
        ia->dstaddr = ia->addr;
    } else if ((ifp->if_flags & IFF_POINTOPOINT) != 0) {
        // Without a peer there is nothing to route to; the setup ends here, before the all-hosts
        // join, and is finished when a later call finds a peer set.
        if (ia->dstaddr.sin_family != AF_INET) return 0;
    }

    // One route per prefix: when an address of the same prefix holds it
    // already, only announce this one.
    const in_addr_t prefix = prefix_of(ia);
    bool held = false;
    for (struct in_ifaddr* x : ia_list(in_ifaddrhead)) {
        if (is_inet(x) && (x->ifa.ifa_flags & IFA_ROUTE) != 0 && prefix_of(x) == prefix) {
            held = true;
            break;
        }
    }
    error = 0;
    if (held) {
        rt_newaddrmsg(RTM_NEWADDR, &ia->ifa, 0, nullptr);
    } else {
        error = rtinit(&ia->ifa, RTM_ADD, route_flags(ia));
        // IFA_ROUTE marks the record that owns the prefix route. If the route exists already
        // (EEXIST), the address counts as installed but does not own it, so removing the address
        // will not delete that route.
        if (error == 0)
            ia->ifa.ifa_flags |= IFA_ROUTE;
        else if (error == EEXIST)
            error = 0;
    }

    // Joined once per record, as later calls find allhosts set. A failed join leaves it null
    // without failing the request, and the next in_ifinit tries again.
    if ((ifp->if_flags & IFF_MULTICAST) != 0 && ia->allhosts == nullptr) {
        struct in_addr all = {htonl(INADDR_ALLHOSTS_GROUP)};
        ia->allhosts = in_addmulti(&all, ifp);
    }
    return error;
}

void in_ifscrub(struct ifnet* ifp, struct in_ifaddr* ia) { (void)in_scrubprefix(ia); }

int in_scrubprefix(struct in_ifaddr* ia) {
    if ((ia->ifa.ifa_flags & IFA_ROUTE) == 0) {
        rt_newaddrmsg(RTM_DELADDR, &ia->ifa, 0, nullptr);
        return 0;
    }
    const int flags = host_routed(ia) ? RTF_HOST : 0;
    const in_addr_t prefix = prefix_of(ia);
    for (struct in_ifaddr* x : ia_list(in_ifaddrhead)) {
        if (x == ia || !is_inet(x) || prefix_of(x) != prefix) continue;
        // An address that already owns a route has no use for this one.
        if ((x->ifa.ifa_flags & IFA_ROUTE) != 0) continue;
        // Hand the route to the other address of the prefix.
        (void)rtinit(&ia->ifa, RTM_DELETE, flags);
        ia->ifa.ifa_flags &= ~IFA_ROUTE;
        // The old route is gone by now, so the same prefix can be added for x. If the add fails,
        // neither record is marked as owner and the error goes to the caller.
        const int error = rtinit(&x->ifa, RTM_ADD, route_flags(x));
        if (error == 0) x->ifa.ifa_flags |= IFA_ROUTE;
        return error;
    }
    (void)rtinit(&ia->ifa, RTM_DELETE, flags);
    ia->ifa.ifa_flags &= ~IFA_ROUTE;
    return 0;
}

void in_purgeaddr(struct ifaddr* ifa) {
    struct in_ifaddr* ia = ifatoia(ifa);
    struct ifnet* ifp = ifa->ifa_ifp;
    // The route goes first, while the record still has the address and mask that name it. An empty
    // record has neither.
    if (is_inet(ia)) (void)in_scrubprefix(ia);
    {
        splsoftnet_scope s;
        if (ia_hash::linked(ia)) ia_hash::remove(ia);
        ifa_remove(ifp, ifa);
        ia_list(in_ifaddrhead).remove(ia);
    }
    // Gives back the reference taken in in_ifinit; the group itself stays if another address on
    // the interface or a socket still holds it.
    if (ia->allhosts != nullptr) {
        in_delmulti(ia->allhosts);
        ia->allhosts = nullptr;
    }
    // Drops the global list's reference, which may free the record, so neither ifa nor ia may be
    // used after this.
    ifafree(ifa);
    in_setmaxmtu();
}

void in_purgeif(struct ifnet* ifp) {
    // Purging the addresses may leave the all-hosts group through igmp_leavegroup, so IGMP's own
    // state for the interface is cleared after that.
    if_purgeaddrs(ifp, AF_INET, in_purgeaddr);
    igmp_purgeif(ifp);
}

void in_setmaxmtu(void) {
    uint64_t maxmtu = 0;
    for (struct in_ifaddr* ia : ia_list(in_ifaddrhead)) {
        struct ifnet* ifp = ia->ifa.ifa_ifp;
        // Passes interfaces that are up and not loopback.
        if ((ifp->if_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
        if (ifp->if_mtu > maxmtu) maxmtu = ifp->if_mtu;
    }
    // With no such interface left, the last value stays in force and in_maxmtu does not fall to 0.
    if (maxmtu != 0) in_maxmtu = static_cast<int>(maxmtu);
}

void in_len2mask(struct in_addr* mask, u_int len) {
    auto* p = reinterpret_cast<uint8_t*>(mask);
    memset(p, 0, sizeof(*mask));
    if (len > 32) len = 32;
    u_int i = 0;
    for (; i < len / 8; i++) p[i] = 0xff;
    // The shift leaves the top len % 8 bits set in the low byte: length 20 fills two bytes, then
    // 0xff00 >> 4 = 0xff0, cut to 0xf0, gives 255.255.240.0. Length 32 has no remainder, so
    // nothing is written past the fourth byte.
    if (len % 8 != 0) p[i] = static_cast<uint8_t>(0xff00u >> (len % 8));
}

void in_socktrim(struct sockaddr_in* sin) {
    const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    const u_int base = offsetof(struct sockaddr_in, sin_addr);
    sin->sin_length = 0;
    for (int i = 3; i >= 0; i--) {
        if (p[i] != 0) {
            sin->sin_length = static_cast<uint8_t>(base + static_cast<u_int>(i) + 1);
            break;
        }
    }
}

// ---- Tests on addresses.

int in_broadcast(struct in_addr a, struct ifnet* ifp) {
    // These two count as broadcast on any interface, even with a null ifp.
    if (a.s_addr == INADDR_ANY || a.s_addr == INADDR_BROADCAST) return 1;
    if (ifp == nullptr || (ifp->if_flags & IFF_BROADCAST) == 0) return 0;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const struct in_ifaddr* ia = ifatoia(ifa);
        if (a.s_addr == ia->addr.sin_addr.s_addr) continue;
        if (a.s_addr == ia->dstaddr.sin_addr.s_addr || a.s_addr == ia->netbroadcast.s_addr ||
            (hostzeroisbroadcast != 0 && (a.s_addr == ia->subnet.s_addr || a.s_addr == ia->net.s_addr)))
            return 1;
    }
    return 0;
}

int in_localaddr(struct in_addr a) {
    for (const struct in_ifaddr* ia : ia_list(in_ifaddrhead)) {
        if (!is_inet(ia)) continue;
        if (subnetsarelocal != 0 ? (a.s_addr & ia->netmask.s_addr) == ia->net.s_addr
                                 : (a.s_addr & ia->subnetmask.s_addr) == ia->subnet.s_addr)
            return 1;
    }
    return 0;
}

int in_canforward(struct in_addr a) {
    const uint32_t i = ntohl(a.s_addr);
    const uint32_t first = i >> 24;
    // From 224 up lie multicast, the reserved class E and the limited broadcast address; none of
    // these is forwarded, nor are network 0 and the loopback network.
    if (first >= 224) return 0;
    if (first == 0 || first == IN_LOOPBACKNET) return 0;
    return 1;
}

char* in_fmtaddr(struct in_addr a) {
    // One buffer is shared by all callers, so a result holds until the next call; two calls in one
    // print statement would show the same text.
    static char buf[INET_ADDRSTRLEN];
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    snprintf(buf, sizeof(buf), "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return buf;
}

struct sockaddr_in* in_selectsrc(struct sockaddr_in* sin, struct route_cache* ro, int soopts,
                                 struct ip_moptions* mopts, int* errorp) {
    struct in_ifaddr* ia = nullptr;
    if ((soopts & SO_DONTROUTE) != 0) {
        // The caller wants to bypass routing, so a cached route is dropped and the address is
        // chosen from the attached networks below.
        if (ro != nullptr) rtcache_free(ro);
    } else if (ro != nullptr) {
        int hit;
        struct rtentry* rt = rtcache_lookup2(ro, sa(sin), 1, &hit);
        // A route through loopback says nothing about an address that others can reach, so it is
        // passed over and the search below decides.
        if (rt != nullptr && rt->rt_ifp != nullptr && (rt->rt_ifp->if_flags & IFF_LOOPBACK) == 0 &&
            rt->rt_ifa != nullptr && rt->rt_ifa->ifa_addr->sa_family == AF_INET)
            ia = ifatoia(rt->rt_ifa);
    }
    if (ia == nullptr) {
        // The port is cleared so that the lookup compares just the address, and is put back at
        // once because sin belongs to the caller.
        const in_port_t port = sin->sin_port;
        sin->sin_port = 0;
        struct ifaddr* ifa = ifa_ifwithladdr(sa(sin));
        sin->sin_port = port;
        if (ifa != nullptr && ifa->ifa_addr->sa_family == AF_INET) ia = ifatoia(ifa);
        if (ia == nullptr) {
            // Last resort: the first configured address on an interface that is not loopback.
            for (struct in_ifaddr* x : ia_list(in_ifaddrhead)) {
                if (is_inet(x) && (x->ifa.ifa_ifp->if_flags & IFF_LOOPBACK) == 0) {
                    ia = x;
                    break;
                }
            }
        }
        if (ia == nullptr) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
    }
    // The interface chosen for multicast overrides the result so far. This runs after the general
    // choice, so that one must have found an address first.
    if (IN_MULTICAST(ntohl(sin->sin_addr.s_addr)) && mopts != nullptr && mopts->multicast_ifp != nullptr) {
        ia = in_get_ia_from_ifp(mopts->multicast_ifp);
        if (ia == nullptr) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
    }
    // A record can carry a selector that swaps in a preferred source address for this destination;
    // a null answer means that none is usable.
    if (ia->ifa.ifa_getifa != nullptr) {
        struct ifaddr* ifa = ia->ifa.ifa_getifa(&ia->ifa, sa(sin));
        if (ifa == nullptr) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
        ia = ifatoia(ifa);
    }
    // Points into the address record and is not a copy, so the caller must not change it. *errorp
    // is written on failure alone.
    return &ia->addr;
}

// ---- Group records.

struct in_multi* in_addmulti(struct in_addr* ap, struct ifnet* ifp) {
    // Held for writing from the lookup to the insert, so two callers cannot both miss and create
    // the same group twice. igmp_joingroup also expects the lock.
    rw_enter(&in_multilock, RW_WRITER);
    struct in_multi* inm = in_lookup_multi(*ap, ifp);
    if (inm != nullptr) {
        inm->refcount++;
        rw_exit(&in_multilock);
        return inm;
    }
    inm = static_cast<struct in_multi*>(pool_get(&in_multi_pool, PR_NONBLOCK));
    if (inm == nullptr) {
        rw_exit(&in_multilock);
        return nullptr;
    }
    memset(inm, 0, sizeof(*inm));
    inm->addr = *ap;
    inm->ifp = ifp;
    inm->refcount = 1;
    struct sockaddr_in sin = group_sin(*ap);
    // The interface's filter opens before IGMP joins, so that traffic for the group can be
    // received once the join is announced.
    if (if_mcast_op(ifp, SIOCADDMULTI, sa(&sin)) != 0) {
        rw_exit(&in_multilock);
        pool_put(&in_multi_pool, inm);
        return nullptr;
    }
    if (igmp_join(inm) != 0) {
        // The interface keeps no group the host did not join.
        (void)if_mcast_op(ifp, SIOCDELMULTI, sa(&sin));
        rw_exit(&in_multilock);
        pool_put(&in_multi_pool, inm);
        return nullptr;
    }
    // Hashed after both steps have succeeded, so no failure path has to take the record out again.
    inm_hash(inm_bucket(*ap, ifp)->lh_first).insert_head(inm);
    in_multientries++;
    rw_exit(&in_multilock);
    return inm;
}

void in_delmulti(struct in_multi* inm) {
    rw_enter(&in_multilock, RW_WRITER);
    // Other holders remain, so the membership stays. The caller must not use its pointer after
    // this call in either case.
    if (--inm->refcount != 0) {
        rw_exit(&in_multilock);
        return;
    }
    // IGMP leaves while the record is complete and the lock is held; the filter, the hash entry
    // and the memory follow, in the reverse order of in_addmulti.
    igmp_leavegroup(inm);
    struct sockaddr_in sin = group_sin(inm->addr);
    (void)if_mcast_op(inm->ifp, SIOCDELMULTI, sa(&sin));
    inm_hash::remove(inm);
    in_multientries--;
    rw_exit(&in_multilock);
    pool_put(&in_multi_pool, inm);
}

// The caller holds in_multilock, for reading or writing; without it the record found could be
// freed at any moment.
struct in_multi* in_lookup_multi(struct in_addr addr, struct ifnet* ifp) {
    for (struct in_multi* inm : inm_hash(inm_bucket(addr, ifp)->lh_first))
        if (inm->addr.s_addr == addr.s_addr && inm->ifp == ifp) return inm;
    return nullptr;
}

// The lock is taken unless the caller holds it (IN_MULTI_LOCKED).
bool in_multi_group(struct in_addr addr, struct ifnet* ifp, int flags) NO_THREAD_SAFETY_ANALYSIS {
    const bool locked = (flags & IN_MULTI_LOCKED) != 0;
    if (!locked) rw_enter(&in_multilock, RW_READER);
    // The answer describes the moment of the lookup; once the lock is dropped, the membership may
    // change.
    const bool member = in_lookup_multi(addr, ifp) != nullptr;
    if (!locked) rw_exit(&in_multilock);
    return member;
}

// Starts a walk over all groups. The caller keeps in_multilock from here through the last
// in_next_multi, because the step holds a bare pointer to the next record.
struct in_multi* in_first_multi(struct in_multistep* step) {
    step->i_n = 0;
    step->i_inm = in_multihashtbl[0].lh_first;
    return in_next_multi(step);
}

struct in_multi* in_next_multi(struct in_multistep* step) {
    while (step->i_inm == nullptr) {
        // The last bucket has been used up, so the walk ends; further calls return null again.
        if (step->i_n >= IN_MULTI_HASH_SIZE - 1) return nullptr;
        step->i_n++;
        step->i_inm = in_multihashtbl[step->i_n].lh_first;
    }
    struct in_multi* inm = step->i_inm;
    // The step moves on before the record is returned, so i_inm names the next record in the
    // chain, or null to make the next call look for another bucket.
    step->i_inm = inm->hash_link.le_next;
    return inm;
}

// Held across calls in the mode the caller asks (both).
void in_multi_lock(int op) NO_THREAD_SAFETY_ANALYSIS { rw_enter(&in_multilock, op == RW_WRITER ? RW_WRITER : RW_READER); }
void in_multi_unlock(void) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&in_multilock); }
int in_multi_lock_held(void) { return rw_lock_held(&in_multilock); }

}  // extern "C"
