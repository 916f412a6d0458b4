// The Internet domain (family 2): its record, the protocol switch, the
// error map of control commands, the socket-address accessors and the
// control slots that forward to UDP, TCP and raw IP.

#include "netinet/in_proto.h"

#include <stdarg.h>

#include "net/route.h"
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

// The output slot takes a variable argument list; these unpack it for the
// routines' own signatures.
int ip_output_slot(struct mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    struct mbuf* opt = va_arg(ap, struct mbuf*);
    struct route_cache* ro = va_arg(ap, struct route_cache*);
    const int flags = va_arg(ap, int);
    struct ip_moptions* imo = va_arg(ap, struct ip_moptions*);
    struct socket* so = va_arg(ap, struct socket*);
    va_end(ap);
    return ip_output(m, opt, ro, flags, imo, so);
}

int rip_output_slot(struct mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    struct inpcb* inp = va_arg(ap, struct inpcb*);
    va_end(ap);
    return rip_output(m, inp);
}

constexpr short kDgramFlags = PR_ATOMIC | PR_ADDR | PR_PURGEIF;  // 0x103
constexpr short kStreamFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN | PR_ABRTACPTDIS | PR_PURGEIF;  // 0x1ac
constexpr short kRawFlags = PR_ATOMIC | PR_ADDR | PR_LASTHDR;  // 0x43
static_assert(kDgramFlags == 0x103 && kStreamFlags == 0x1ac && kRawFlags == 0x43);

socklen_t covered(const struct sockaddr* sa) {
    const int n = static_cast<int>(sa->sa_len) - static_cast<int>(offsetof(struct sockaddr_in, sin_addr));
    if (n <= 0) return 0;
    return n > 4 ? 4 : static_cast<socklen_t>(n);
}

}  // namespace

extern "C" {

const struct sockaddr_in in_any = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}};

u_char ip_protox[IPPROTO_MAX];

const struct protosw inetsw[INETSW_NROWS] = {
    {0, &inetdomain, IPPROTO_IP, 0, nullptr, ip_output_slot, nullptr, nullptr, nullptr, ip_init, ip_fasttimo,
     ip_slowtimo, ip_drainstub},
    {SOCK_DGRAM, &inetdomain, IPPROTO_UDP, kDgramFlags, udp_input, nullptr, udp_ctlinput_wrapper,
     udp_ctloutput_wrapper, &udp_usrreqs, udp_init, nullptr, nullptr, nullptr},
    {SOCK_STREAM, &inetdomain, IPPROTO_TCP, kStreamFlags, tcp_input, nullptr, tcp_ctlinput_wrapper,
     tcp_ctloutput_wrapper, &tcp_usrreqs, tcp_init, tcp_fasttimo, nullptr, tcp_drainstub},
    {SOCK_RAW, &inetdomain, IPPROTO_RAW, kDgramFlags, rip_input, rip_output_slot, rip_ctlinput_wrapper,
     rip_ctloutput_wrapper, &rip_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inetdomain, IPPROTO_ICMP, kRawFlags, icmp_input, rip_output_slot, rip_ctlinput_wrapper,
     rip_ctloutput_wrapper, &rip_usrreqs, icmp_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inetdomain, IPPROTO_IPV4, kRawFlags, encap4_input, rip_output_slot, rip_ctlinput_wrapper,
     rip_ctloutput_wrapper, &rip_usrreqs, encap_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inetdomain, IPPROTO_IPV6, kRawFlags, encap4_input, rip_output_slot, rip_ctlinput_wrapper,
     rip_ctloutput_wrapper, &rip_usrreqs, encap_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inetdomain, IPPROTO_IGMP, kRawFlags, igmp_input, rip_output_slot, rip_ctlinput_wrapper,
     rip_ctloutput_wrapper, &rip_usrreqs, igmp_init, igmp_fasttimo, igmp_slowtimo, nullptr},
    {SOCK_RAW, &inetdomain, 0, kRawFlags, rip_input, rip_output_slot, rip_ctlinput_wrapper, rip_ctloutput_wrapper,
     &rip_usrreqs, rip_init, nullptr, nullptr, nullptr},
};

const int inetctlerrmap[PRC_NCMDS] = {
    0,            0, 0, 0, 0,      EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED,
    ECONNREFUSED, 0, EHOSTUNREACH, 0, 0, 0,  0,         0,            0,            ENOPROTOOPT,
};

void* sockaddr_in_addr(struct sockaddr* sa, socklen_t* lenp) {
    if (lenp != nullptr) *lenp = covered(sa);
    return &satosin(sa)->sin_addr;
}

const void* sockaddr_in_const_addr(const struct sockaddr* sa, socklen_t* lenp) {
    if (lenp != nullptr) *lenp = covered(sa);
    return &satocsin(sa)->sin_addr;
}

void* udp_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return udp_ctlinput(cmd, sa, arg); }
int udp_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return udp_ctloutput(op, so, sopt); }
void* tcp_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return tcp_ctlinput(cmd, sa, arg); }
int tcp_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return tcp_ctloutput(op, so, sopt); }
void* rip_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return rip_ctlinput(cmd, sa, arg); }
int rip_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return rip_ctloutput(op, so, sopt); }

// Addresses compare over the 4 address bytes (offset 4), so two that
// differ only in port are equal.
struct domain inetdomain = {
    .dom_family = AF_INET,
    .dom_name = "internet",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = inetsw,
    .dom_protoswNPROTOSW = &inetsw[INETSW_NROWS],
    .dom_rtattach = rt_inithead,
    .dom_rtoffset = 32,
    .dom_maxrtkey = 34,
    .dom_ifattach = nullptr,
    .dom_ifdetach = nullptr,
    .dom_sockaddr_const_addr = sockaddr_in_const_addr,
    .dom_sockaddr_addr = sockaddr_in_addr,
    .dom_sockaddr_cmp = nullptr,
    .dom_sockaddr_externalize = nullptr,
    .dom_sa_any = reinterpret_cast<const struct sockaddr*>(&in_any),
    .dom_ifqueues = {nullptr, nullptr},
    .dom_next = nullptr,
    .dom_sa_cmpofs = offsetof(struct sockaddr_in, sin_addr),
    .dom_sa_cmplen = sizeof(struct in_addr),
    .dom_rtcache = {nullptr},
};

}  // extern "C"

DOMAIN_DEFINE(inetdomain);
