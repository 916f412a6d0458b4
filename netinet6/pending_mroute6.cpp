// Weak placeholders of the IPv6 routines raw sockets and multicast routing
// call whose owners have not landed yet; each does the least.

#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "netinet6/in6_pcb.h"
#include "sys/percpu.h"

extern "C" {

// IPv6 input (ip6in).
__attribute__((weak)) percpu_t* ip6stat_percpu = nullptr;
__attribute__((weak)) int ip6_log_interval = 5;
__attribute__((weak)) int ip6_mcast_pmtu = 0;
// Has nothing to count into while ip6stat_percpu is null; ip6_delivered_undo in raw_ip6.cpp tests
// for that same null before it takes a count back.
__attribute__((weak)) void ip6_statinc(u_int) {}
__attribute__((weak)) void in6_ifstat_inc(struct ifnet*, u_int) {}
// Ignores the offset and gives the address of the fixed header's own next header byte, so
// rip6_input computes pointer 6 from it. The IPv6 header must lie whole in the first mbuf.
__attribute__((weak)) uint8_t* ip6_get_prevhdr(struct mbuf* m, int) { return &mtod(m, struct ip6_hdr*)->ip6_nxt; }

// IPv6 output and options (ip6out).
__attribute__((weak)) int64_t ip6_log_time = 0;
__attribute__((weak)) void ip6_mloopback(struct ifnet*, struct mbuf*, const struct sockaddr_in6*) {}
__attribute__((weak)) void ip6_clearpktopts(struct ip6_pktopts*, int) {}
// Neither the control mbuf nor the socket's own options are read: opt ends up holding plain
// defaults. The -1 values mean "not set", since 0 would be a real hop limit or traffic class.
__attribute__((weak)) int ip6_setpktopts(struct mbuf*, struct ip6_pktopts* opt, struct ip6_pktopts*, kauth_cred_t,
                                         int) {
    __builtin_memset(opt, 0, sizeof *opt);
    opt->ip6po_hlim = -1;
    opt->ip6po_tclass = -1;
    opt->ip6po_minmtu = IP6PO_MINMTU_MCASTONLY;
    opt->ip6po_prefer_tempaddr = -1;
    return 0;
}
// With this in place IPV6_CHECKSUM fails on a raw socket, as rip6_ctloutput hands that option
// straight here.
__attribute__((weak)) int ip6_raw_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }

// Addresses and zones (in6addr).
__attribute__((weak)) int in6_setscope(struct in6_addr*, const struct ifnet*, uint32_t* zoneid) {
    // Callers that don't want the zone pass null, as rip6_output and rip6_connect_wrapper do.
    if (zoneid != nullptr) *zoneid = 0;
    return 0;
}
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6*) { return 0; }
// The string is static and shared by all callers, so none may free it or write to it.
__attribute__((weak)) char* ip6_sprintf(const struct in6_addr*) {
    static char unknown[] = "?";
    return unknown;
}

// Source selection and pcbs (in6pcb).
__attribute__((weak)) struct in6_addr* in6_selectsrc(struct sockaddr_in6*, struct ip6_pktopts*, struct ip6_moptions*,
                                                     struct route_cache*, struct in6_addr*, struct ifnet**,
                                                     int* errorp) {
    *errorp = EADDRNOTAVAIL;
    // Null together with an error is what rip6_output and rip6_connect_wrapper test for; both then
    // give up with EADDRNOTAVAIL.
    return nullptr;
}
// Does real work, unlike its neighbours: rip6_init needs a table whose queue rip6_input can walk.
__attribute__((weak)) void in6_pcbinit(struct inpcb_table* table, int bindhashsize, int connecthashsize) {
    in_pcbinit(table, bindhashsize, connecthashsize);
}

// ICMPv6 and groups (icmp6).
__attribute__((weak)) void icmp6_statinc(u_int) {}
__attribute__((weak)) void icmp6_ifoutstat_inc(struct ifnet*, int, int) {}
__attribute__((weak)) struct in6_multi* in6_lookup_multi(const struct in6_addr*, const struct ifnet*) {
    return nullptr;
}

// Neighbour discovery (nd6).
__attribute__((weak)) uint32_t nd6_linkmtu(const struct ifnet* ifp) { return ifp->if_mtu; }
__attribute__((weak)) int nd6_output(struct ifnet*, struct ifnet*, struct mbuf* m, const struct sockaddr_in6*,
                                     struct rtentry*) {
    // The packet belongs to this call, so it is freed here; the 0 returned tells the caller it was
    // sent.
    m_freem(m);
    return 0;
}

}  // extern "C"
