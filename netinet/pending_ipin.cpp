// Weak placeholders for what IPv4 input and the Internet switch call of
// the address, output, reassembly, identifier, ICMP, IGMP, UDP, raw IP and
// port-selection code until that code is merged.  Each does the least:
// frees what it is handed and reports an error.

#include "netinet/icmp_var.h"
#include "netinet/igmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/portalgo.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {

// The no_ routines exist to fill the slots of NO_USRREQS, so their parameter lists must match the
// members of proto_usrreqs. Refusing the attach already tells the socket layer that the protocol
// is unusable.
int no_attach(struct socket*, int) { return EOPNOTSUPP; }
// Returns nothing, so it cannot report an error; no_attach set nothing up that would need undoing.
void no_detach(struct socket*) {}
int no_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int no_connect(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int no_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int no_bind(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int no_listen(struct socket*, struct lwp*) { return EOPNOTSUPP; }
int no_sock(struct socket*) { return EOPNOTSUPP; }
int no_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int no_stat(struct socket*, struct stat*) { return EOPNOTSUPP; }
int no_addr(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int no_rcvd(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int no_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// Sending hands over both chains, the data and the control message, so both are freed before the
// error returns; otherwise each refused send would leak them.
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

// The initialiser is positional: its 20 entries must follow the member order of proto_usrreqs.
// Seventeen routines fill them, as no_sock serves three slots in a row and no_addr two. Swapping
// two entries of the same signature would still compile, so check the order by hand whenever the
// struct changes.
#define NO_USRREQS                                                                                          \
    {no_attach, no_detach, no_accept,  no_connect, no_connect2, no_bind,   no_listen,  no_sock,  no_sock,   \
     no_sock,   no_ioctl,  no_stat,    no_addr,    no_addr,     no_rcvd,   no_recvoob, no_send,  no_sendoob, \
     no_purgeif, no_usrreq}

}  // namespace

extern "C" {

// Addresses (netinet/in.cpp): none is ever configured.
__attribute__((weak)) struct in_ifaddrhead_t in_ifaddrhead;
// Stays null, because the in_init here allocates no table.
__attribute__((weak)) struct in_ifaddrhashhead* in_ifaddrhashtbl;
__attribute__((weak)) void in_init(void) {}
__attribute__((weak)) int in_canforward(struct in_addr) { return 0; }
// False for whatever group and interface are asked about, so no multicast membership is ever
// reported.
__attribute__((weak)) bool in_multi_group(struct in_addr, struct ifnet*, int) { return false; }

// Output, reassembly, identifiers, checksums.
__attribute__((weak)) int ip_output(struct mbuf* m, struct mbuf* opt, struct route_cache*, int, struct ip_moptions*,
                                    struct socket*) {
    // The packet belongs to ip_output from the call on, whatever it returns.
    m_freem(m);
    m_freem(opt);
    return ENETUNREACH;
}
__attribute__((weak)) void ip_reass_init(void) {}
// An error leaves the fragment with the caller, so this must neither free it nor clear the
// pointer; freeing here as the input stubs do would make the caller's own free a second one.
__attribute__((weak)) int ip_reass_packet(struct mbuf**, struct ip*) { return EINVAL; }
__attribute__((weak)) void ip_reass_slowtimo(void) {}
__attribute__((weak)) void ip_reass_drain(void) {}
__attribute__((weak)) struct ipid_state* ip_id_init(void) { return nullptr; }
// A header that carries a correct checksum sums to 0, so a receiver comparing with 0 accepts what
// it is given.
__attribute__((weak)) int in_cksum(struct mbuf*, int) { return 0; }

// ICMP and IGMP.
__attribute__((weak)) void icmp_error(struct mbuf* n, int, int, uint32_t, int) { m_freem(n); }
// The clock stands at 0, so the difference between two readings is 0 as well.
__attribute__((weak)) uint32_t iptime(void) { return 0; }
__attribute__((weak)) void icmp_init(void) {}
// A protocol's input routine owns the datagram and has no result to hand back, so freeing it is
// the least it can do; the IGMP, UDP and raw IP ones follow the same rule.
__attribute__((weak)) void icmp_input(struct mbuf* m, int, int) { m_freem(m); }
__attribute__((weak)) void igmp_init(void) {}
__attribute__((weak)) void igmp_input(struct mbuf* m, int, int) { m_freem(m); }
__attribute__((weak)) void igmp_fasttimo(void) {}
__attribute__((weak)) void igmp_slowtimo(void) {}

// UDP and raw IP.
__attribute__((weak)) void udp_init(void) {}
__attribute__((weak)) void udp_input(struct mbuf* m, int, int) { m_freem(m); }
__attribute__((weak)) void* udp_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
// ENOPROTOOPT reports an unknown option, where the request stubs above use EOPNOTSUPP for an
// operation that is refused.
__attribute__((weak)) int udp_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
// The macro is expanded once here and once for rip_usrreqs, giving two separate weak tables, so a
// real definition of one replaces it without touching the other.
extern __attribute__((weak)) const struct proto_usrreqs udp_usrreqs = NO_USRREQS;
__attribute__((weak)) void rip_init(void) {}
__attribute__((weak)) void rip_input(struct mbuf* m, int, int) { m_freem(m); }
// Frees the packet before failing, so the sender keeps nothing to release; the pcb is left alone.
__attribute__((weak)) int rip_output(struct mbuf* m, struct inpcb*) {
    m_freem(m);
    return EOPNOTSUPP;
}
__attribute__((weak)) void* rip_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
__attribute__((weak)) int rip_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
extern __attribute__((weak)) const struct proto_usrreqs rip_usrreqs = NO_USRREQS;

// Port selection.
__attribute__((weak)) int sysctl_net_inet_ip_ports(SYSCTLFN_ARGS) { return EOPNOTSUPP; }
// Returns 0, not an error, so setup counts as done although no node is created.
__attribute__((weak)) int portalgo_sysctl_setup(struct sysctllog**, const struct sysctlnode*, int) { return 0; }

}  // extern "C"
