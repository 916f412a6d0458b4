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

}  // extern "C"
