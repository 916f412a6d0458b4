// AppleTalk interface addresses: the address requests, node acquisition by
// probing, the routes of an address, removal, and the lookups AARP, DDP
// and Ethernet use.

#include <machine/intr.h>

#include "appletalk/aarp.h"
#include "appletalk/at_var.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
struct at_ifaddrhead at_ifaddr = {nullptr, &at_ifaddr.tqh_first};
}

namespace {

using aa_list = itailq<&at_ifaddr::link>;

// The probe wait: interruptible, at the priority the sleeping request
// has always used.
constexpr int kProbeSleepPri = PCATCH | 0x28;
constexpr int kProbes = 10;

// Same length and family bytes, network and node.
bool same_address(const struct sockaddr_at* a, const struct sockaddr_at* b) {
    return a->at_length == b->at_length && a->at_family == b->at_family && a->at_net == b->at_net &&
           a->at_node == b->at_node;
}

// Phase byte 1 is phase 1, anything else phase 2.
bool phase_matches(const struct at_ifaddr* aa, uint8_t phase) {
    return phase == 1 ? (aa->flags & AA_PHASE2) == 0 : (aa->flags & AA_PHASE2) != 0;
}

struct sockaddr_at at_sockaddr(uint16_t net, uint8_t node) {
    struct sockaddr_at sat {};
    sat.at_length = sizeof(sat);
    sat.at_family = AF_APPLETALK;
    sat.at_net = net;
    sat.at_node = node;
    return sat;
}

struct at_ifaddr* first_of(struct ifnet* ifp) {
    if (ifp == nullptr) return nullptr;
    for (struct at_ifaddr* aa : aa_list(at_ifaddr))
        if (aa->ifa.ifa_ifp == ifp) return aa;
    return nullptr;
}

struct at_ifaddr* next_of(struct at_ifaddr* aa) { return aa->link.tqe_next; }

// The address of an ifreq request or of an alias request.
const struct sockaddr_at* request_address(u_long cmd, void* data) {
    if (cmd == SIOCAIFADDR) return &static_cast<struct at_aliasreq*>(data)->ifra_addr;
    return satocsat(&static_cast<struct ifreq*>(data)->ifr_addr);
}

// Phase 2 broadcasts (AARP requests and probes, DDP to node 255) go to
// the AppleTalk multicast address: a phase 2 record keeps the interface's
// filter open to it for as long as the record lives.
void phase2_multicast(struct ifnet* ifp, u_long cmd) {
    if ((ifp->if_flags & IFF_MULTICAST) == 0 || (ifp->if_mcastop == nullptr && ifp->if_ioctl == nullptr)) return;
    struct sockaddr sa {};
    sa.sa_len = sizeof(sa);
    sa.sa_family = AF_UNSPEC;
    libkern::memcpy(sa.sa_data, atmulticastaddr, sizeof(atmulticastaddr));
    (void)if_mcast_op(ifp, cmd, &sa);
}

struct at_ifaddr* new_record(struct ifnet* ifp, uint8_t phase) {
    auto* aa = static_cast<struct at_ifaddr*>(kern_malloc(sizeof(struct at_ifaddr), M_ZEROFILL));
    if (aa == nullptr) return nullptr;
    callout_init(&aa->probe_callout, 0);
    aa_list list(at_ifaddr);
    struct at_ifaddr* first = list.first();
    if (first != nullptr && (first->ifa.ifa_ifp->if_flags & IFF_LOOPBACK))
        list.insert_head(aa);
    else
        list.insert_tail(aa);
    ifaref(&aa->ifa);  // the list's
    ifa_insert(ifp, &aa->ifa);
    aa->ifa.ifa_addr = sattosa(&aa->address);
    aa->ifa.ifa_dstaddr = sattosa(&aa->address);
    aa->ifa.ifa_netmask = sattosa(&aa->netmask);
    aa->ifa.ifa_ifp = ifp;
    if (phase == 1) {
        aa->flags &= ~AA_PHASE2;
    } else {
        aa->flags |= AA_PHASE2;
        phase2_multicast(ifp, SIOCADDMULTI);
    }
    return aa;
}

}  // namespace

extern "C" {

int at_control(u_long cmd, void* data, struct ifnet* ifp) {
    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCAIFADDR:
    case SIOCDIFADDR:
        break;
    default:
        return ENOTTY;
    }
    const struct sockaddr_at* sat = request_address(cmd, data);
    struct at_ifaddr* aa = first_of(ifp);

    if (cmd == SIOCGIFADDR) {
        for (; aa != nullptr; aa = next_of(aa)) {
            if (aa->ifa.ifa_ifp != ifp) continue;
            if (sat->at_phase == 1 && (aa->flags & AA_PHASE2) == 0) break;
            if (sat->at_phase == 2 && (aa->flags & AA_PHASE2) != 0) break;
            if (sat->at_phase != 1 && sat->at_phase != 2) break;
        }
        if (aa == nullptr) return EADDRNOTAVAIL;
        struct sockaddr_at reply = aa->address;
        reply.at_phase = (aa->flags & AA_PHASE2) ? 2 : 1;
        reply.at_first_net = aa->first_net;
        reply.at_last_net = aa->last_net;
        return ifreq_setaddr(cmd, static_cast<struct ifreq*>(data), sattocsa(&reply));
    }

    if (cmd == SIOCDIFADDR) {
        // Only the record with this address and phase goes; a delete that
        // names nothing fails and makes nothing.
        struct at_ifaddr* found = nullptr;
        for (struct at_ifaddr* a = aa; a != nullptr; a = next_of(a)) {
            if (a->ifa.ifa_ifp != ifp || !phase_matches(a, sat->at_phase)) continue;
            if (sat->at_family == AF_APPLETALK && !same_address(&a->address, sat)) continue;
            found = a;
            break;
        }
        if (found == nullptr) return EADDRNOTAVAIL;
        aa = found;
    } else if (cmd == SIOCAIFADDR && sat->at_family == AF_APPLETALK) {
        struct at_ifaddr* found = nullptr;
        for (struct at_ifaddr* a = aa; a != nullptr; a = next_of(a))
            if (a->ifa.ifa_ifp == ifp && same_address(&a->address, sat)) {
                found = a;
                break;
            }
        aa = found;
    }

    if (kauth_authorize_network(curlwp->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                reinterpret_cast<void*>(cmd), nullptr) != 0)
        return EPERM;

    for (; aa != nullptr; aa = next_of(aa))
        if (aa->ifa.ifa_ifp == ifp && phase_matches(aa, sat->at_phase)) break;
    // Adding the address a record already has changes nothing, its
    // routes included.
    if (cmd == SIOCAIFADDR && aa != nullptr && same_address(sat, &aa->address)) return 0;
    if (aa != nullptr) {
        if (aa->flags & AA_ROUTED) (void)at_scrub(ifp, aa);
    } else {
        if (ifp == nullptr) panic("at_control");
        aa = new_record(ifp, sat->at_phase);
        if (aa == nullptr) return ENOBUFS;
    }

    switch (cmd) {
    case SIOCSIFADDR:
        return at_ifinit(ifp, aa, sat);
    case SIOCAIFADDR:
        return at_ifinit(ifp, aa, sat);
    default:  // SIOCDIFADDR
        at_purgeaddr(&aa->ifa);
        return 0;
    }
}

int at_ifinit(struct ifnet* ifp, struct at_ifaddr* aa, const struct sockaddr_at* sat) {
    splnet_scope spl;
    const struct sockaddr_at oldaddr = aa->address;
    const uint16_t oldfirst = aa->first_net;
    const uint16_t oldlast = aa->last_net;
    // A failure keeps the old address; nothing probes for it any more.
    auto restore = [&] {
        aa->address = oldaddr;
        aa->first_net = oldfirst;
        aa->last_net = oldlast;
        aa->flags &= ~AA_PROBING;
        callout_stop(&aa->probe_callout);
    };

    libkern::memset(&aa->address, 0, sizeof(aa->address));
    aa->address.at_phase = sat->at_phase;
    aa->address.at_first_net = sat->at_first_net;
    aa->address.at_last_net = sat->at_last_net;
    aa->first_net = sat->at_first_net;
    aa->last_net = sat->at_last_net;
    aa->address.at_length = sat->at_length;
    aa->address.at_family = AF_APPLETALK;

    const int first = at_ntohs(aa->first_net);
    const int last = at_ntohs(aa->last_net);

    if (ifp->if_flags & IFF_LOOPBACK) {
        aa->address.at_net = sat->at_net;
        aa->address.at_node = sat->at_node;
    } else {
        aa->flags |= AA_PROBING;
        const int nnets = last - first + 1;
        int net;
        if ((aa->flags & AA_PHASE2) == 0) {
            net = at_ntohs(sat->at_net);
        } else if (sat->at_net == 0) {
            net = first;
            if (nnets > 1) net = first + static_cast<int>(static_cast<uint64_t>(time_second) % (last - first));
        } else {
            net = at_ntohs(sat->at_net);
            if (net < first || net > last) {
                restore();
                return EINVAL;
            }
        }
        int node = sat->at_node != 0 ? sat->at_node : static_cast<int>(time_second & 0xff);
        if (nnets <= 0) {
            restore();
            return EADDRINUSE;
        }
        bool acquired = false;
        for (int j = 0; j < nnets && !acquired; j++) {
            aa->address.at_net = at_htons(static_cast<uint16_t>(net));
            const int step = static_cast<int>(time_second | 1) & 0xff;
            for (int i = 0; i < 256; i++) {
                if (node >= 1 && node <= 253) {
                    aa->address.at_node = static_cast<uint8_t>(node);
                    aa->probe_count = kProbes;
                    callout_reset(&aa->probe_callout, hz / 5, aarpprobe, ifp);
                    if (tsleep(aa, kProbeSleepPri, "at_ifinit", 0) != 0) {
                        kern::printf("at_ifinit: timeout?!\n");
                        restore();
                        return EINTR;
                    }
                    if ((aa->flags & AA_PROBING) == 0) {
                        acquired = true;
                        break;
                    }
                }
                node = (node + step) % 256;
            }
            if (acquired) break;
            node = static_cast<int>(time_second & 0xff);
            net = first + ((net - first + 1) % nnets);
        }
        if (!acquired) {
            restore();
            return EADDRINUSE;
        }
    }

    int error = if_addr_init(ifp, &aa->ifa, true);
    if (error != 0) {
        restore();
        return error;
    }
    aa->netmask = at_sockaddr(0xffff, 0);
    aa->broadcast = at_sockaddr(0, 0);
    aa->ifa.ifa_metric = ifp->if_metric;
    if (ifp->if_flags & IFF_BROADCAST) {
        aa->broadcast.at_net = 0;
        aa->broadcast.at_node = ATADDR_BCAST;
        aa->ifa.ifa_broadaddr = sattosa(&aa->broadcast);
        if (first > last)
            error = EINVAL;
        else
            error = aa_dorangeroute(aa, static_cast<u_int>(first), static_cast<u_int>(last), RTM_ADD);
    } else if (ifp->if_flags & IFF_POINTOPOINT) {
        aa->ifa.ifa_dstaddr = sattosa(&aa->broadcast);
        error = aa_dosingleroute(aa, 0, 0, 0, 0, RTM_ADD, RTF_UP);
    } else if (ifp->if_flags & IFF_LOOPBACK) {
        error = aa_dosingleroute(aa, aa->address.at_net, aa->address.at_node, at_htons(0xffff), 0, RTM_ADD,
                                 RTF_UP);
    }
    if (error != 0) {
        if (aa->flags & AA_ROUTED) (void)at_scrub(ifp, aa);
        restore();
        return error;
    }
    aa->ifa.ifa_flags |= IFA_ROUTE;
    aa->flags |= AA_ROUTED;
    return 0;
}

int aa_dosingleroute(struct at_ifaddr* aa, uint16_t net, uint8_t node, uint16_t masknet, uint8_t masknode,
                     int cmd, int flags) {
    const struct sockaddr_at addr = at_sockaddr(net, node);
    const struct sockaddr_at mask = at_sockaddr(masknet, masknode);
    const struct sockaddr* gate = aa->ifa.ifa_addr;
    if (masknode != 0) {
        flags |= RTF_HOST;
        gate = aa->ifa.ifa_dstaddr;
    }
    return rtrequest(cmd, sattocsa(&addr), gate, sattocsa(&mask), flags, nullptr);
}

int aa_dorangeroute(struct at_ifaddr* aa, u_int first, u_int last, int cmd) {
    for (u_int net = first; net <= last;) {
        u_int size = 1;
        if ((net & 1) == 0 && net + 1 <= last) {
            size = 2;
            while ((net & (2 * size - 1)) == 0 && net + 2 * size - 1 <= last) size *= 2;
        }
        const uint16_t mask = static_cast<uint16_t>(~(size - 1) & 0xffff);
        const int error = aa_dosingleroute(aa, at_htons(static_cast<uint16_t>(net)), 0, at_htons(mask), 0, cmd,
                                           cmd == RTM_ADD ? RTF_UP : 0);
        if (cmd == RTM_ADD && error != 0) {
            // The blocks before this one are those of first..net - 1.
            if (net > first) (void)aa_dorangeroute(aa, first, net - 1, RTM_DELETE);
            return error;
        }
        net += size;
    }
    return 0;
}

int at_scrub(struct ifnet* ifp, struct at_ifaddr* aa) {
    int error = 0;
    if (ifp->if_flags & IFF_LOOPBACK) {
        error = aa_dosingleroute(aa, aa->address.at_net, aa->address.at_node, aa->netmask.at_net,
                                 aa->netmask.at_node, RTM_DELETE, 0);
    } else if (ifp->if_flags & IFF_POINTOPOINT) {
        error = rtinit(&aa->ifa, RTM_DELETE, RTF_HOST);
    } else if (ifp->if_flags & IFF_BROADCAST) {
        const u_int first = at_ntohs(aa->first_net);
        const u_int last = at_ntohs(aa->last_net);
        error = first > last ? EINVAL : aa_dorangeroute(aa, first, last, RTM_DELETE);
    }
    aa->ifa.ifa_flags &= ~IFA_ROUTE;
    aa->flags &= ~AA_ROUTED;
    return error;
}

void at_purgeaddr(struct ifaddr* ifa) {
    struct at_ifaddr* aa = ifatoaa(ifa);
    struct ifnet* ifp = ifa->ifa_ifp;
    if (aa->flags & AA_ROUTED) (void)at_scrub(ifp, aa);
    // The callout must not outlive the record.
    aa->flags &= ~AA_PROBING;
    callout_stop(&aa->probe_callout);
    if (aa->flags & AA_PHASE2) phase2_multicast(ifp, SIOCDELMULTI);
    // A record without an address may have left the interface's list
    // already, dropped there by the interface's detach.
    struct ifaddr* on;
    IFADDR_FOREACH(on, ifp) {
        if (on == ifa) break;
    }
    if (on != nullptr) ifa_remove(ifp, ifa);
    aa_list(at_ifaddr).remove(aa);
    ifafree(ifa);
}

// By the list of records rather than by the interface's address family: a
// record whose first configuration failed has no address yet, and must
// not outlive its interface.
void at_purgeif(struct ifnet* ifp) {
    for (struct at_ifaddr* aa : aa_list(at_ifaddr).safe())
        if (aa->ifa.ifa_ifp == ifp) at_purgeaddr(&aa->ifa);
}

struct at_ifaddr* at_ifawithnet(const struct sockaddr_at* sat, struct ifnet* ifp) {
    struct ifaddr* ifa;
    const u_int net = at_ntohs(sat->at_net);
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != AF_APPLETALK) continue;
        struct at_ifaddr* aa = ifatoaa(ifa);
        if (aa->address.at_net == sat->at_net) return aa;
        if (aa->address.at_phase == 2 && at_ntohs(aa->address.at_first_net) <= net &&
            net <= at_ntohs(aa->address.at_last_net))
            return aa;
    }
    return nullptr;
}

int at_broadcast(const struct sockaddr_at* sat) {
    if (sat->at_node != ATADDR_BCAST) return 0;
    if (sat->at_net == ATADDR_ANYNET) return 1;
    const u_int net = at_ntohs(sat->at_net);
    for (struct at_ifaddr* aa : aa_list(at_ifaddr)) {
        if ((aa->ifa.ifa_ifp->if_flags & IFF_BROADCAST) && at_ntohs(aa->first_net) <= net &&
            net <= at_ntohs(aa->last_net))
            return 1;
    }
    return 0;
}

int sockaddr_at_cmp(const struct sockaddr* sa1, const struct sockaddr* sa2) {
    const auto* a = reinterpret_cast<const uint8_t*>(sa1);
    const auto* b = reinterpret_cast<const uint8_t*>(sa2);
    const u_int n = sa1->sa_len < sa2->sa_len ? sa1->sa_len : sa2->sa_len;
    if (n > 4) {
        const u_int len = n > 8 ? 4 : n - 4;
        const int rc = libkern::memcmp(a + 4, b + 4, len);
        if (rc != 0) return rc;
    }
    return static_cast<int>(sa1->sa_len) - static_cast<int>(sa2->sa_len);
}

}  // extern "C"
