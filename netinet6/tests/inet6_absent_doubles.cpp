// Weak doubles of what the interface layer, Ethernet, the loopback and the
// IPv4 transports call of IPv6, for host programs that leave the IPv6
// sources out: IPv6 is not configured there, nothing IPv6 is sent or
// found, and whatever IPv6 code a program keeps takes their place.

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"

#include "net/pktqueue.h"
#include "netinet/in_pcb.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// No IPv6 input queue: the interface layer drops what it would queue.
__attribute__((weak)) pktqueue_t* ip6_pktq = nullptr;

// No neighbour discovery: no link address is
// ever known, and the packet is freed.
__attribute__((weak)) bool nd6_storelladdr(struct ifnet*, struct rtentry*, struct mbuf* m, const struct sockaddr*,
                                           uint8_t*, size_t) {
    m_freem(m);
    return false;
}

// Without IPv6 no packet carries a deferred IPv6 checksum.
__attribute__((weak)) void ip6_undefer_csum(struct mbuf*, size_t, int) {}

// Not configured, so nothing reacts to interfaces.
__attribute__((weak)) bool in6_present = false;
__attribute__((weak)) void in6_if_up(struct ifnet*) {}
__attribute__((weak)) void in6_if_down(struct ifnet*) {}
__attribute__((weak)) void in6_if_link_up(struct ifnet*) {}
__attribute__((weak)) void in6_if_link_down(struct ifnet*) {}
__attribute__((weak)) void nd6_setmtu(struct ifnet*) {}

// The default port ranges, which nothing but their sysctl
// nodes reads before IPv6 pcbs exist.
__attribute__((weak)) int ip6_anonportmin = 49152;
__attribute__((weak)) int ip6_anonportmax = 65535;
__attribute__((weak)) int ip6_lowportmin = 600;
__attribute__((weak)) int ip6_lowportmax = 1023;

// No IPv6 pcb holds any port.
__attribute__((weak)) struct in6pcb* in6_pcblookup_port(struct inpcb_table*, const struct in6_addr*, u_int, int,
                                                        struct vtw_match* vp) {
    if (vp != nullptr) vp->valid = 0;
    return nullptr;
}

// No IPv6 sockets take IPv4-mapped datagrams.
__attribute__((weak)) int udp6_realinput(int, struct sockaddr_in6*, struct sockaddr_in6*, struct mbuf*, int) {
    return 0;
}
// No IPv6-level options.
__attribute__((weak)) int ip6_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }

// The unspecified address, the control-command errors
// and the defaults the transports read.
extern __attribute__((weak)) const struct sockaddr_in6 sa6_any = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};
extern __attribute__((weak)) const uint8_t inet6ctlerrmap[21] = {0,  0,  0,  0,  0,  EMSGSIZE, EHOSTDOWN,
                                                          EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH,
                                                          ECONNREFUSED, ECONNREFUSED, EMSGSIZE, EHOSTUNREACH,
                                                          0,  0,  0,  0,  0,  0,  ENOPROTOOPT};
__attribute__((weak)) int ip6_defhlim = 64;
__attribute__((weak)) int ip6_auto_flowlabel = 1;
__attribute__((weak)) int ip6_use_deprecated = 1;
__attribute__((weak)) int ip6_use_defzone = 0;
__attribute__((weak)) int in6_maxmtu = 0;

// No IPv6 pcb can be made, bound or connected.
__attribute__((weak)) int in6_pcballoc(struct socket*, struct inpcb_table*) { return EAFNOSUPPORT; }
__attribute__((weak)) int in6_pcbbind(struct in6pcb*, struct mbuf*, struct lwp*) { return EAFNOSUPPORT; }
__attribute__((weak)) int in6_pcbconnect(struct in6pcb*, struct mbuf*, struct lwp*) { return EAFNOSUPPORT; }
// No IPv6 pcb exists to disconnect, release or rehash.
__attribute__((weak)) void in6_pcbdisconnect(struct in6pcb*) {}
__attribute__((weak)) void in6_pcbdetach(struct in6pcb*) {}
__attribute__((weak)) void in6_pcbstate(struct in6pcb*, int) {}
// Lookups find nothing, the IPv4-mapped fallbacks
// included.
__attribute__((weak)) struct in6pcb* in6_pcblookup_connect(struct inpcb_table*, const struct in6_addr*, u_int,
                                                           const struct in6_addr*, u_int, int,
                                                           struct vtw_match* vp) {
    if (vp != nullptr) vp->valid = 0;
    return nullptr;
}
__attribute__((weak)) struct in6pcb* in6_pcblookup_bind(struct inpcb_table*, const struct in6_addr*, u_int, int) {
    return nullptr;
}
// No IPv6 pcb to notify: 0.
__attribute__((weak)) int in6_pcbnotify(struct inpcb_table*, const struct sockaddr*, u_int, const struct sockaddr*,
                                        u_int, int, void*, in6_pcb_notify_fn) {
    return 0;
}
// No IPv6 routes: none cached, nothing to drop.
__attribute__((weak)) struct rtentry* in6_pcbrtentry(struct in6pcb*) { return nullptr; }
__attribute__((weak)) void in6_rtchange(struct in6pcb*, int) {}
__attribute__((weak)) void in6_losing(struct in6pcb*) {}
__attribute__((weak)) void in6_pcbpurgeif0(struct inpcb_table*, struct ifnet*) {}
__attribute__((weak)) void in6_pcbpurgeif(struct inpcb_table*, struct ifnet*) {}
// No IPv6 addresses or groups on any interface.
__attribute__((weak)) void in6_purgeif(struct ifnet*) {}
// Never reached without IPv6 pcbs; the name stays as it is.
__attribute__((weak)) void in6_setsockaddr(struct in6pcb*, struct mbuf*) {}
__attribute__((weak)) void in6_setpeeraddr(struct in6pcb*, struct mbuf*) {}
// Turns ::ffff:a.b.c.d with its port into a sockaddr_in
// in place.
__attribute__((weak)) void in6_sin6_2_sin_in_sock(struct sockaddr* nam) {
    struct sockaddr_in6 sin6;
    __builtin_memcpy(&sin6, nam, sizeof(sin6));
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_port = sin6.sin6_port;
    __builtin_memcpy(&sin.sin_addr, &sin6.sin6_addr.s6_addr[12], sizeof(sin.sin_addr));
    __builtin_memcpy(nam, &sin, sizeof(sin));
}
// No IPv6 address ioctls.
__attribute__((weak)) int in6_control(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
// No zones: the address stays as given.
__attribute__((weak)) int sa6_embedscope(struct sockaddr_in6*, int) { return 0; }

// Nothing can be sent: the packet is freed.
__attribute__((weak)) int ip6_output(struct mbuf* m, struct ip6_pktopts*, struct route_cache*, int,
                                     struct ip6_moptions*, struct socket*, struct ifnet**) {
    m_freem(m);
    return ENETUNREACH;
}
// No packet options, no flow labels, no checksum work
// (nothing IPv6 arrives), the default hop limit, no control messages.
__attribute__((weak)) int ip6_optlen(const struct in6pcb*) { return 0; }
__attribute__((weak)) uint32_t ip6_randomflowlabel(void) { return 0; }
__attribute__((weak)) int in6_cksum(struct mbuf*, uint8_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) int in6_selecthlim(struct in6pcb*, struct ifnet*) { return ip6_defhlim; }
__attribute__((weak)) void ip6_savecontrol(struct in6pcb*, struct mbuf**, struct ip6_hdr*, struct mbuf*) {}
// No IPv6 addresses: nothing is local.
__attribute__((weak)) int in6_localaddr(const struct in6_addr*) { return 0; }
__attribute__((weak)) struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet*, const struct in6_addr*) {
    return nullptr;
}
__attribute__((weak)) int in6ifa_deprecated(const struct in6_ifaddr*) { return 0; }
// No ICMPv6: error packets are freed, reports ignored.
__attribute__((weak)) void icmp6_error(struct mbuf* m, int, int, int) { m_freem(m); }
__attribute__((weak)) void icmp6_mtudisc_update(struct ip6_ctlinput_args*, int) {}
// No neighbour cache to hint or to report MTUs.
__attribute__((weak)) void nd6_nud_hint(struct rtentry*, struct in6_addr*, int) {}
__attribute__((weak)) uint32_t nd6_linkmtu_of(const struct ifnet*) { return 0; }
__attribute__((weak)) uint32_t nd6_maxmtu_of(const struct ifnet*) { return 0; }

}  // extern "C"
