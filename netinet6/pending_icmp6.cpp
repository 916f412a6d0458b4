// Weak placeholders for the services ICMPv6 and MLD call whose owners have
// not landed on this branch; each does the least.

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_proto.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/nodeinfo.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

extern "C" {

#define WEAK __attribute__((weak))

// IPv6 input (ip6in).
WEAK int ip6_forwarding = 0;
WEAK int ip6_maxdynroutes = 4096;
WEAK struct percpu* ip6stat_percpu = nullptr;
extern WEAK const struct protosw inet6sw[INET6SW_NROWS] = {};
WEAK uint8_t ip6_protox[IPPROTO_MAX] = {};
WEAK int ip6_lasthdr(struct mbuf*, int, int, int*) { return -1; }
WEAK struct ip6_aux_record* ip6_getdstifaddr(struct mbuf*) { return nullptr; }

// Addresses and zones (in6addr).
WEAK struct in6_ifaddr* in6_ifaddr = nullptr;
WEAK struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet*, uint32_t) { return nullptr; }
WEAK int in6_setscope(struct in6_addr*, const struct ifnet*, uint32_t* zoneid) {
    if (zoneid != nullptr) *zoneid = 0;
    return 0;
}
WEAK int in6_clearscope(struct in6_addr*) { return 0; }
WEAK int sa6_recoverscope(struct sockaddr_in6*) { return 0; }
WEAK char* ip6_sprintf(const struct in6_addr*) {
    static char unknown[] = "?";
    return unknown;
}

// Source selection (in6pcb).
WEAK struct in6_addr* in6_selectsrc(struct sockaddr_in6*, struct ip6_pktopts*, struct ip6_moptions*,
                                    struct route_cache*, struct in6_addr*, struct ifnet**, int* errorp) {
    if (errorp != nullptr) *errorp = EADDRNOTAVAIL;
    return nullptr;
}

// Neighbour discovery (nd6).
WEAK int nd6_prune = 1;
WEAK int nd6_delay = 5;
WEAK int nd6_umaxtries = 3;
WEAK int nd6_mmaxtries = 3;
WEAK int nd6_useloopback = 1;
WEAK int nd6_maxnudhint = 0;
WEAK int nd6_debug = 0;
WEAK int nd6_maxqueuelen = 1;
WEAK struct nd6_ifdata* ND_IFINFO(const struct ifnet*) { return nullptr; }
WEAK struct rtentry* nd6_lookup(const struct in6_addr*, int, struct ifnet*) { return nullptr; }
WEAK int nd6_is_addr_neighbor(const struct sockaddr_in6*, struct ifnet*) { return 0; }
WEAK struct rtentry* nd6_cache_lladdr(struct ifnet*, struct in6_addr*, char*, int, int, int) { return nullptr; }
WEAK void nd6_option_init(void*, int, struct nd_opts* ndopts) { *ndopts = {}; }
WEAK int nd6_options(struct nd_opts*) { return 0; }
WEAK void nd6_ns_input(struct mbuf* m, int, int) { m_freem(m); }
WEAK void nd6_na_input(struct mbuf* m, int, int) { m_freem(m); }

// Routers, prefixes, lists and node information (nd6rtr).
WEAK void nd6_rs_input(struct mbuf* m, int, int) { m_freem(m); }
WEAK void nd6_ra_input(struct mbuf* m, int, int) { m_freem(m); }
WEAK int nd6_sysctl(int, void*, size_t*, const void*, size_t) { return EOPNOTSUPP; }
WEAK void ni6_respond(struct mbuf*, int) {}

// Raw IPv6 sockets and multicast routing (mroute6).
WEAK struct inpcb_table raw6cbtable = {};
WEAK int rip6_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
WEAK struct socket* ip6_mrouter = nullptr;

}  // extern "C"
