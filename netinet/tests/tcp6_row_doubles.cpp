// Weak doubles of what the TCP row of the Internet6 switch names, for host
// programs that leave some or all of TCP's sources out: whatever TCP code
// a program keeps takes their place.  No IPv6 segment is taken, no IPv6
// stream socket can be made.

#include "netinet/in_proto.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {

int attach_none(struct socket*, int) { return EOPNOTSUPP; }
void detach_none(struct socket*) {}
int nam_none(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int nam_l_none(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int so2_none(struct socket*, struct socket*) { return EOPNOTSUPP; }
int l_none(struct socket*, struct lwp*) { return EOPNOTSUPP; }
int so_none(struct socket*) { return EOPNOTSUPP; }
int ioctl_none(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
int stat_none(struct socket*, struct stat*) { return EOPNOTSUPP; }
int rcvd_none(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int recvoob_none(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
int send_none(struct socket*, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int sendoob_none(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int purgeif_none(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int usrreq_none(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }

}  // namespace

extern "C" {

__attribute__((weak)) int tcp6_input(struct mbuf** mp, int*, int) {
    m_freem(*mp);
    *mp = nullptr;
    return IPPROTO_DONE;
}
__attribute__((weak)) void* tcp6_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }
__attribute__((weak)) void tcp6_mtudisc_callback(const struct in6_addr*) {}
__attribute__((weak)) void tcp_init_common(unsigned int) {}
__attribute__((weak)) void tcp_fasttimo(void) {}
__attribute__((weak)) void tcp_drainstub(void) {}
__attribute__((weak)) int tcp_ctloutput_wrapper(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }
extern __attribute__((weak)) const struct proto_usrreqs tcp_usrreqs = {
    attach_none, detach_none, nam_none,   nam_l_none,   so2_none,     nam_l_none, l_none,
    so_none,     so_none,     so_none,    ioctl_none,   stat_none,    nam_none,   nam_none,
    rcvd_none,   recvoob_none, send_none, sendoob_none, purgeif_none, usrreq_none,
};

}  // extern "C"
