// The IPv6 benches' Ethernet interface: attached with a start routine of
// the bench's own, given a /64 address that is ready at once, and the
// peer made a user's static neighbour (REACHABLE, no timer).
#pragma once

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "sys/errno.h"
#include "sys/spl.h"

namespace bench_ether6 {

inline int ioctl(struct ifnet* i, u_long cmd, void* data) {
    const int error = ether_ioctl(i, cmd, data);
    return error == ENETRESET ? 0 : error;
}

// 2001:db8:NET::LAST.
constexpr struct sockaddr_in6 sin6_of(uint8_t net, uint8_t last) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr.s6_addr[0] = 0x20, s.sin6_addr.s6_addr[1] = 0x01;
    s.sin6_addr.s6_addr[2] = 0x0d, s.sin6_addr.s6_addr[3] = 0xb8;
    s.sin6_addr.s6_addr[5] = net;
    s.sin6_addr.s6_addr[15] = last;
    return s;
}

// a/64 on ifp, usable at once as detection leaves an address once it has
// run; null when refused.
inline struct in6_ifaddr* add_ready_address(struct ifnet* ifp, const struct sockaddr_in6& a) {
    struct in6_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = a;
    r.prefixmask.sin6_len = sizeof r.prefixmask;
    r.prefixmask.sin6_family = AF_INET6;
    in6_prefixlen2mask(&r.prefixmask.sin6_addr, 64);
    r.flags = IN6_IFF_NODAD;
    r.lifetime.valid_time = r.lifetime.pref_time = IN6_LIFETIME_INFINITE;
    {
        const int s = splsoftnet();
        // Straight to the address layer: users may not ask for no detection.
        const int error = in6_update_ifa(ifp, &r, nullptr, 0);
        splx(s);
        if (error != 0) return nullptr;
    }
    struct in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, &a.sin6_addr);
    if (ia != nullptr) ia->flags6 &= ~IN6_IFF_TENTATIVE;
    return ia;
}

// ifp as NAME unit 0 with own_addr/64 (no detection) and link address
// own; peer_addr at link address peer in *peer_rt.  False when a step is
// refused.
inline bool up(struct ifnet* ifp, const char* name, void (*start)(struct ifnet*), const uint8_t* own,
               const struct sockaddr_in6& own_addr, const uint8_t* peer, const struct sockaddr_in6& peer_addr,
               struct rtentry** peer_rt) {
    if_initname(ifp, name, 0);
    ifp->if_start = start;
    ifp->if_ioctl = ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, own);
    ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    if (ifp->if_afdata[AF_INET6] == nullptr) return false;

    struct in6_ifaddr* ia = add_ready_address(ifp, own_addr);
    if (ia == nullptr || (ia->flags6 & IN6_IFF_NOTREADY) != 0) return false;

    union {
        struct sockaddr_dl sdl;
        uint8_t b[20];
    } gw = {};
    if (sockaddr_dl_init(&gw.sdl, sizeof gw, ifp->if_index, IFT_ETHER, nullptr, 0, peer, 6) == nullptr) return false;
    gw.sdl.sdl_len = sizeof gw;
    struct rt_addrinfo info = {};
    info.rti_info[RTAX_DST] = reinterpret_cast<const struct sockaddr*>(&peer_addr);
    info.rti_info[RTAX_GATEWAY] = sdltosa(&gw.sdl);
    info.rti_flags = RTF_HOST | RTF_STATIC;
    info.rti_ifa = &ia->ifa;
    if (rtrequest1(RTM_ADD, &info, peer_rt) != 0 || *peer_rt == nullptr) return false;
    const auto* ln = static_cast<const struct llinfo_nd6*>((*peer_rt)->rt_llinfo);
    return ln != nullptr && ln->ln_state == ND_STATE_REACHABLE;
}

}  // namespace bench_ether6
