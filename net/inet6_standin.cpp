// Stand-ins of the IPv6 services (net/inet6_standin.h).

#include "net/inet6_standin.h"

#include "sys/mbuf.h"

extern "C" {

// stand-in: IPv6.  No neighbour discovery: no link address is
// ever known, and the packet is freed.
__attribute__((weak)) bool nd6_storelladdr(struct ifnet*, struct rtentry*, struct mbuf* m, const struct sockaddr*,
                                           uint8_t*, size_t) {
    m_freem(m);
    return false;
}

// stand-in: IPv6.  Nothing defers checksums yet.
__attribute__((weak)) void ip6_undefer_csum(struct mbuf*, size_t, int) {}

// stand-in: IPv6.  Not configured, so nothing reacts to interfaces.
__attribute__((weak)) bool in6_present = false;
__attribute__((weak)) void in6_if_up(struct ifnet*) {}
__attribute__((weak)) void in6_if_down(struct ifnet*) {}
__attribute__((weak)) void in6_if_link_up(struct ifnet*) {}
__attribute__((weak)) void in6_if_link_down(struct ifnet*) {}
__attribute__((weak)) void nd6_setmtu(struct ifnet*) {}

}  // extern "C"
