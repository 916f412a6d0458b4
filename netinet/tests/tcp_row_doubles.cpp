// Doubles of the TCP row of the Internet switch for host programs that
// leave TCP's sources out: no stream socket can be made, so no connection
// exists; received segments are freed and the timers, drain and control
// routines have nothing to do.

#include "netinet/in_proto.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {

// A refused attach leaves no protocol state behind, so the handlers below never look at the socket
// they are given.
int tcp_attach_none(struct socket*, int) { return EOPNOTSUPP; }
void tcp_detach_none(struct socket*) {}
int tcp_accept_none(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int tcp_connect_none(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int tcp_connect2_none(struct socket*, struct socket*) { return EOPNOTSUPP; }
int tcp_bind_none(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int tcp_listen_none(struct socket*, struct lwp*) { return EOPNOTSUPP; }
int tcp_disconnect_none(struct socket*) { return EOPNOTSUPP; }
int tcp_shutdown_none(struct socket*) { return EOPNOTSUPP; }
int tcp_abort_none(struct socket*) { return EOPNOTSUPP; }
int tcp_ioctl_none(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int tcp_stat_none(struct socket*, struct stat*) { return EOPNOTSUPP; }
int tcp_peeraddr_none(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int tcp_sockaddr_none(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int tcp_rcvd_none(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int tcp_recvoob_none(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// The send handler owns the data and control chains even when it refuses, so both are freed before
// the error goes back; without that each refused send would leak them. m_freem takes a null chain,
// so a send without control data needs no test. The unnamed address chain is not freed here.
int tcp_send_none(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int tcp_sendoob_none(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int tcp_purgeif_none(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int tcp_usrreq_none(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) {
    return EOPNOTSUPP;
}

}  // namespace

extern "C" {

// The entries are positional and must follow the member order of proto_usrreqs. Accept, peeraddr
// and sockaddr have the same signature, so a swap among them would still compile. The extern is
// needed because a const object at namespace scope otherwise has internal linkage in C++.
extern const struct proto_usrreqs tcp_usrreqs = {
    tcp_attach_none,     tcp_detach_none,   tcp_accept_none,   tcp_connect_none,  tcp_connect2_none,
    tcp_bind_none,       tcp_listen_none,   tcp_disconnect_none, tcp_shutdown_none, tcp_abort_none,
    tcp_ioctl_none,      tcp_stat_none,     tcp_peeraddr_none, tcp_sockaddr_none, tcp_rcvd_none,
    tcp_recvoob_none,    tcp_send_none,     tcp_sendoob_none,  tcp_purgeif_none,  tcp_usrreq_none,
};

void tcp_init(void) {}
void tcp_fasttimo(void) {}
void tcp_drainstub(void) {}

// Input takes ownership of the segment, so dropping it means freeing it.
void tcp_input(struct mbuf* m, int, int) { m_freem(m); }

void* tcp_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
// ENOPROTOOPT is the error for an unknown option, unlike the EOPNOTSUPP of the socket requests.
int tcp_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }

// Static storage makes this zero without an initializer.
int tcp_do_loopback_cksum;  // loopback segments go unchecked

}  // extern "C"
