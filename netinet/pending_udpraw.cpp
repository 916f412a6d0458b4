// Temporary weak definitions of routines other branches are building,
// so that this branch links.  Each does the least: packets are freed,
// requests fail.

#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// Lets UDP and raw IP link without the IP output, ICMP and pcb code, and makes each request end
// cleanly. A routine that is handed a packet to send frees it, since its caller has given it up.
// Creating, binding or connecting a pcb returns an error, lookups find nothing, and teardown calls
// are empty because no pcb was ever set up by these stubs.
__attribute__((weak)) int udbhashsize = UDBHASHSIZE;

__attribute__((weak)) int ip_output(struct mbuf* m, struct mbuf*, struct route_cache*, int, struct ip_moptions*,
                                    struct socket*) {
    // Output owns the packet whether or not it succeeds; without this the failed send would leak
    // the whole chain.
    m_freem(m);
    return ENETUNREACH;
}
__attribute__((weak)) int ip_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
// A correct checksum gives 0 in the BSD stack, so -1 makes a received packet count as damaged.
__attribute__((weak)) int in4_cksum(struct mbuf*, uint8_t, int, int) { return -1; }

// The offending packet is consumed by the call, even though no ICMP message is built from it.
__attribute__((weak)) void icmp_error(struct mbuf* n, int, int, uint32_t, int) { m_freem(n); }

__attribute__((weak)) int in_control(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
__attribute__((weak)) void in_purgeif(struct ifnet*) {}
__attribute__((weak)) int in_broadcast(struct in_addr, struct ifnet*) { return 0; }

__attribute__((weak)) void in_pcbinit(struct inpcb_table*, int, int) {}
// Failing here means the socket gets no pcb, so the bind and connect stubs below are a second
// barrier.
__attribute__((weak)) int in_pcballoc(struct socket*, struct inpcb_table*) { return ENOBUFS; }
__attribute__((weak)) int in_pcbbind(struct inpcb*, struct mbuf*, struct lwp*) { return EINVAL; }
__attribute__((weak)) int in_pcbconnect(struct inpcb*, struct mbuf*, struct lwp*) { return EINVAL; }
__attribute__((weak)) void in_pcbdisconnect(struct inpcb*) {}
__attribute__((weak)) void in_pcbdetach(struct inpcb*) {}
__attribute__((weak)) void in_pcbstate(struct inpcb*, int) {}
// The vestige match is left as the caller initialised it, so neither a pcb nor a vestige is
// reported.
__attribute__((weak)) struct inpcb* in_pcblookup_connect(struct inpcb_table*, struct in_addr, u_int, struct in_addr,
                                                         u_int, struct vtw_match*) {
    return nullptr;
}
__attribute__((weak)) struct inpcb* in_pcblookup_bind(struct inpcb_table*, struct in_addr, u_int) { return nullptr; }
// The count of notified pcbs is 0, which lets a caller tell that nobody was listening.
__attribute__((weak)) int in_pcbnotify(struct inpcb_table*, struct in_addr, u_int, struct in_addr, u_int, int,
                                       in_pcb_notify_fn) {
    return 0;
}
__attribute__((weak)) void in_pcbnotifyall(struct inpcb_table*, struct in_addr, int, in_pcb_notify_fn) {}
__attribute__((weak)) void in_pcbpurgeif0(struct inpcb_table*, struct ifnet*) {}
__attribute__((weak)) void in_pcbpurgeif(struct inpcb_table*, struct ifnet*) {}
__attribute__((weak)) void in_rtchange(struct inpcb*, int) {}
// The mbuf is not written, so its length and contents stay as the caller prepared them.
__attribute__((weak)) void in_setsockaddr(struct inpcb*, struct mbuf*) {}
__attribute__((weak)) void in_setpeeraddr(struct inpcb*, struct mbuf*) {}
__attribute__((weak)) int sysctl_inpcblist(SYSCTLFN_ARGS) { return EOPNOTSUPP; }

}  // extern "C"
