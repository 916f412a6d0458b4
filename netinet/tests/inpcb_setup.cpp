// The pcb tests' protocol (netinet/tests/inpcb_setup.h).

#include "netinet/tests/inpcb_setup.h"

namespace pcbtest {

// Provides a small protocol whose handlers pass socket calls on to the Internet pcb functions over
// one shared table. A socket call finds its row in pcbtestsw through pcbtestdomain, and from there
// reaches the handlers in usrreqs. Attach creates the pcb that bind, connect and the address
// queries then look up through pcb(so), so it has to come first. No packet is ever sent:
// connecting just changes state, and sending frees the data.
struct inpcb_table table;

namespace {

// The lock and the 4096-byte buffer reservations come first; a pcb enters the table only once both
// are in place.
int t_attach(struct socket* so, int) {
    sosetlock(so);
    const int error = soreserve(so, 4096, 4096);
    if (error != 0) return error;
    return in_pcballoc(so, &table);
}
void t_detach(struct socket* so) { in_pcbdetach(pcb(so)); }
int t_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
// There is no handshake, so even a stream socket counts as connected once in_pcbconnect accepts
// the peer; on an error its state stays as it was.
int t_connect(struct socket* so, struct mbuf* nam, struct lwp* l) {
    const int error = in_pcbconnect(pcb(so), nam, l);
    if (error == 0) soisconnected(so);
    return error;
}
int t_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int t_bind(struct socket* so, struct mbuf* nam, struct lwp* l) { return in_pcbbind(pcb(so), nam, l); }
int t_listen(struct socket*, struct lwp*) { return 0; }
int t_disconnect(struct socket* so) {
    soisdisconnected(so);
    in_pcbdisconnect(pcb(so));
    return 0;
}
int t_shutdown(struct socket* so) {
    socantsendmore(so);
    return 0;
}
// Goes further than t_disconnect: the pcb is detached, so pcb(so) must not be used afterwards.
int t_abort(struct socket* so) {
    soisdisconnected(so);
    in_pcbdetach(pcb(so));
    return 0;
}
int t_ioctl(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int t_stat(struct socket*, struct stat*) { return 0; }
int t_peeraddr(struct socket* so, struct mbuf* nam) {
    in_setpeeraddr(pcb(so), nam);
    return 0;
}
int t_sockaddr(struct socket* so, struct mbuf* nam) {
    in_setsockaddr(pcb(so), nam);
    return 0;
}
int t_rcvd(struct socket*, int, struct lwp*) { return 0; }
int t_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
// Reports success but drops the data. Both chains belong to the handler by now, and control may be
// null, which m_freem accepts.
int t_send(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    m_freem(m);
    m_freem(control);
    return 0;
}
// Refusing the call does not hand the chains back, so they are freed here as well.
int t_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int t_purgeif(struct socket*, struct ifnet*) { return 0; }
int t_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

// Filled by position: the order must match the members of proto_usrreqs, and handlers of equal
// signature could be swapped without a compile error.
const struct proto_usrreqs usrreqs = {
    t_attach,   t_detach,   t_accept,   t_connect,  t_connect2, t_bind,    t_listen,
    t_disconnect, t_shutdown, t_abort,  t_ioctl,    t_stat,     t_peeraddr, t_sockaddr,
    t_rcvd,     t_recvoob,  t_send,     t_sendoob,  t_purgeif,  t_usrreq,
};

}  // namespace

// All three rows share usrreqs and so the one table. The domain below marks the end as pcbtestsw +
// 3, which must change when a row is added or removed.
const struct protosw pcbtestsw[] = {
    {SOCK_DGRAM, &pcbtestdomain, 17, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, &usrreqs, nullptr,
     nullptr, nullptr, nullptr},
    {SOCK_STREAM, &pcbtestdomain, 6, PR_CONNREQUIRED | PR_LISTEN, nullptr, nullptr, nullptr, nullptr, &usrreqs,
     nullptr, nullptr, nullptr, nullptr},
    {SOCK_SEQPACKET, &pcbtestdomain, 5, PR_ATOMIC | PR_CONNREQUIRED, nullptr, nullptr, nullptr, nullptr, &usrreqs,
     nullptr, nullptr, nullptr, nullptr},
};
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain pcbtestdomain = {.dom_family = kFamily,
                                      .dom_name = "pcbtest",
                                      .dom_protosw = pcbtestsw,
                                      .dom_protoswNPROTOSW = pcbtestsw + 3};
#pragma GCC diagnostic pop

}  // namespace pcbtest
