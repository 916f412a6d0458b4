// Weak temporary definitions of what the IPv6 input path and the Internet6
// switch call in code other branches are building.  Each does the least.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_output.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {

int no_attach(struct socket*, int) { return EAFNOSUPPORT; }
void no_detach(struct socket*) {}
int no_nam(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int no_nam_l(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int no_so2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int no_l(struct socket*, struct lwp*) { return EOPNOTSUPP; }
int no_so(struct socket*) { return EOPNOTSUPP; }
int no_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int no_stat(struct socket*, struct stat*) { return EOPNOTSUPP; }
int no_rcvd(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int no_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
int no_send(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int no_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int no_purgeif(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int no_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

int consume(struct mbuf** mp) {
    m_freem(*mp);
    *mp = nullptr;
    return IPPROTO_DONE;
}

}  // namespace

extern "C" {

// pending: in6addr (scope zones).  Link-scoped addresses carry the
// interface index as their zone; ::1 only on a loopback interface.
__attribute__((weak)) int in6_setscope(struct in6_addr* addr, const struct ifnet* ifp, uint32_t* zoneid) {
    if (IN6_IS_ADDR_LOOPBACK(addr)) {
        if ((ifp->if_flags & IFF_LOOPBACK) == 0) return EINVAL;
        if (zoneid != nullptr) *zoneid = 0;
        return 0;
    }
    const uint32_t zone = IN6_IS_SCOPE_EMBEDDABLE(addr) ? ifp->if_index : 0;
    if (zoneid != nullptr) *zoneid = zone;
    if (zone != 0) addr->s6_addr16[1] = htons(static_cast<uint16_t>(zone));
    return 0;
}
__attribute__((weak)) int in6_clearscope(struct in6_addr* addr) {
    if (!IN6_IS_SCOPE_EMBEDDABLE(addr) || addr->s6_addr16[1] == 0) return 0;
    addr->s6_addr16[1] = 0;
    return 1;
}
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6* sin6) {
    if (IN6_IS_SCOPE_EMBEDDABLE(&sin6->sin6_addr)) {
        sin6->sin6_scope_id = ntohs(sin6->sin6_addr.s6_addr16[1]);
        sin6->sin6_addr.s6_addr16[1] = 0;
    }
    return 0;
}
__attribute__((weak)) void scope6_init(void) {}
// pending: in6addr.  No IPv6 addresses; text is the eight groups in hex.
__attribute__((weak)) struct in6_ifaddr* in6_ifawithifp(struct ifnet*, const struct in6_addr*) { return nullptr; }
__attribute__((weak)) char* ip6_sprintf(const struct in6_addr* a) {
    static char buf[INET6_ADDRSTRLEN];
    static const char hex[] = "0123456789abcdef";
    char* p = buf;
    for (int i = 0; i < 8; i++) {
        const uint16_t w = ntohs(a->s6_addr16[i]);
        bool lead = true;
        for (int s = 12; s >= 0; s -= 4) {
            const int d = (w >> s) & 0xf;
            if (d == 0 && lead && s != 0) continue;
            lead = false;
            *p++ = hex[d];
        }
        if (i != 7) *p++ = ':';
    }
    *p = '\0';
    return buf;
}
__attribute__((weak)) void* in6_domifattach(struct ifnet*) { return nullptr; }
__attribute__((weak)) void in6_domifdetach(struct ifnet*, void*) {}
__attribute__((weak)) callout_t in6_tmpaddrtimer_ch;
__attribute__((weak)) int ip6_temp_regen_advance = 5;
__attribute__((weak)) int ip6_desync_factor = 0;
__attribute__((weak)) void in6_tmpaddrtimer(void*) {}
// pending: in6pcb.  No policy table; no UDP6 sockets.
__attribute__((weak)) void addrsel_policy_init(void) {}
__attribute__((weak)) void udp6_init(void) {}
__attribute__((weak)) int udp6_input(struct mbuf** mp, int*, int) { return consume(mp); }
__attribute__((weak)) void* udp6_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
__attribute__((weak)) int udp6_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
extern __attribute__((weak)) const struct proto_usrreqs udp6_usrreqs = {
    no_attach, no_detach, no_nam,   no_nam_l,  no_so2,    no_nam_l,   no_l,
    no_so,     no_so,     no_so,    no_ioctl,  no_stat,   no_nam,     no_nam,
    no_rcvd,   no_recvoob, no_send, no_sendoob, no_purgeif, no_usrreq};
// pending: nd6.  No interface data; the timer does nothing.
__attribute__((weak)) int nd6_debug = 0;
__attribute__((weak)) callout_t nd6_timer_ch;
__attribute__((weak)) void nd6_init(void) {}
__attribute__((weak)) void nd6_timer(void*) {}
__attribute__((weak)) struct nd6_ifdata* ND_IFINFO(const struct ifnet*) { return nullptr; }
// pending: nd6rtr.  No routes from advertisements.
__attribute__((weak)) int nd6_numroutes = 0;
// pending: icmp6.  No groups joined; ICMPv6 input consumes.
__attribute__((weak)) struct in6_multi* in6_lookup_multi(const struct in6_addr*, const struct ifnet*) {
    return nullptr;
}
__attribute__((weak)) void icmp6_init(void) {}
__attribute__((weak)) int icmp6_input(struct mbuf** mp, int*, int) { return consume(mp); }
__attribute__((weak)) int icmp6_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
__attribute__((weak)) int icmp6_mtudisc_callback_register(void (*)(struct in6_addr*)) { return 0; }
// pending: ip6out.  Nothing is forwarded.
__attribute__((weak)) void ip6_forward(struct mbuf* m, int) { m_freem(m); }
// pending: mroute6.  No multicast routing, no raw IPv6 sockets.
__attribute__((weak)) struct socket* ip6_mrouter = nullptr;
__attribute__((weak)) int ip6_mforward(struct ip6_hdr*, struct ifnet*, struct mbuf*) { return 0; }
__attribute__((weak)) void pim6_init(void) {}
__attribute__((weak)) int pim6_input(struct mbuf** mp, int*, int) { return consume(mp); }
__attribute__((weak)) void rip6_init(void) {}
__attribute__((weak)) int rip6_input(struct mbuf** mp, int*, int) { return consume(mp); }
__attribute__((weak)) int rip6_output(struct mbuf* m, struct socket*, struct sockaddr_in6*, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EAFNOSUPPORT;
}
__attribute__((weak)) void* rip6_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
__attribute__((weak)) int rip6_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
extern __attribute__((weak)) const struct proto_usrreqs rip6_usrreqs = {
    no_attach, no_detach, no_nam,   no_nam_l,  no_so2,    no_nam_l,   no_l,
    no_so,     no_so,     no_so,    no_ioctl,  no_stat,   no_nam,     no_nam,
    no_rcvd,   no_recvoob, no_send, no_sendoob, no_purgeif, no_usrreq};

}  // extern "C"
