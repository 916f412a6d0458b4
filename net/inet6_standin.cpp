// Stand-ins of the IPv6 services (net/inet6_standin.h).

#include "net/inet6_standin.h"

#include "netinet/in_pcb.h"
#include "sys/errno.h"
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

// stand-in: IPv6.  The default port ranges, which nothing but their sysctl
// nodes reads before IPv6 pcbs exist.
__attribute__((weak)) int ip6_anonportmin = 49152;
__attribute__((weak)) int ip6_anonportmax = 65535;
__attribute__((weak)) int ip6_lowportmin = 600;
__attribute__((weak)) int ip6_lowportmax = 1023;

// stand-in: IPv6.  No IPv6 pcb holds any port.
__attribute__((weak)) struct in6pcb* in6_pcblookup_port(struct inpcb_table*, const struct in6_addr*, u_int, int,
                                                        struct vtw_match* vp) {
    if (vp != nullptr) vp->valid = 0;
    return nullptr;
}

// stand-in: IPv6.  No IPv6 sockets take IPv4-mapped datagrams.
__attribute__((weak)) int udp6_realinput(int, struct sockaddr_in6*, struct sockaddr_in6*, struct mbuf*, int) {
    return 0;
}
// stand-in: IPv6.  No IPv6-level options.
__attribute__((weak)) int ip6_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }

}  // extern "C"
