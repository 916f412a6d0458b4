// The Internet6 domain (family 24): its record, the protocol switch with
// the input routines beside it, the next-header map, the socket-address
// externalize hook, the domain and TCP
// inits and the control slots that forward to the protocols.

#include "netinet6/in6_proto.h"

#include <stdarg.h>

#include "lib/libkern/libkern.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_proto.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

// Adapts the variadic output slot of the switch to the fixed arguments of rip6_output. The caller
// must pass a socket, a destination and a control mbuf after m, in this order and as real
// pointers: va_arg checks neither type nor count, and a wrong list is undefined behaviour.
int rip6_output_slot(struct mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    struct socket* so = va_arg(ap, struct socket*);
    struct sockaddr_in6* dst = va_arg(ap, struct sockaddr_in6*);
    struct mbuf* control = va_arg(ap, struct mbuf*);
    va_end(ap);
    return rip6_output(m, so, dst, control);
}

// Used by the IPPROTO_RAW row as well as by UDP, so a flag added here changes both.
constexpr short kDgramFlags = PR_ATOMIC | PR_ADDR | PR_PURGEIF;  // 0x103
constexpr short kStreamFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN | PR_ABRTACPTDIS | PR_PURGEIF;  // 0x1ac
// PR_LASTHDR is the difference from kHdrFlags: 0x43 against 0x3.
constexpr short kRawFlags = PR_ATOMIC | PR_ADDR | PR_LASTHDR;  // 0x43
constexpr short kHdrFlags = PR_ATOMIC | PR_ADDR;  // 0x3
// Pins the numeric values, so a changed PR_* constant or a flag added above stops the build until
// the number here is changed too.
static_assert(kDgramFlags == 0x103 && kStreamFlags == 0x1ac && kRawFlags == 0x43 && kHdrFlags == 0x3);

// Registration takes a non-const address; TCP's callback reads it only.
void tcp6_mtudisc_notify(struct in6_addr* faddr) { tcp6_mtudisc_callback(faddr); }

}  // namespace

extern "C" {

bool in6_present = false;
// Static storage starts as zeros, and zero is row 0, whose input slot is null. The map therefore
// gives no usable input routine until ip6_init has filled it.
uint8_t ip6_protox[IPPROTO_MAX];


// The initializers are positional: type, domain, protocol, flags, input, output, control input,
// control output, user requests, init, fast timer, slow timer, drain. Row order must follow the
// INET6SW_* indexes and inet6sw_input; moving one row means moving all three. The three
// extension-header rows (5 to 7) have no user requests, so they serve input alone. Rows 8 and 9
// name the same encap_init, which must therefore bear being run for both. The last row has
// protocol 0 and ends in the raw input.
const struct protosw inet6sw[INET6SW_NROWS] = {
    {0, &inet6domain, IPPROTO_IPV6, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ip6_init, frag6_fasttimo,
     frag6_slowtimo, frag6_drainstub},
    {SOCK_DGRAM, &inet6domain, IPPROTO_UDP, kDgramFlags, nullptr, nullptr, udp6_ctlinput_wrapper,
     udp6_ctloutput_wrapper, &udp6_usrreqs, udp6_init, nullptr, nullptr, nullptr},
    {SOCK_STREAM, &inet6domain, IPPROTO_TCP, kStreamFlags, nullptr, nullptr, tcp6_ctlinput_wrapper,
     tcp_ctloutput_wrapper, &tcp_usrreqs, tcp6_init, tcp_fasttimo, nullptr, tcp_drainstub},
    {SOCK_RAW, &inet6domain, IPPROTO_RAW, kDgramFlags, nullptr, rip6_output_slot, rip6_ctlinput_wrapper,
     rip6_ctloutput_wrapper, &rip6_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_ICMPV6, kRawFlags, nullptr, rip6_output_slot, rip6_ctlinput_wrapper,
     icmp6_ctloutput_wrapper, &rip6_usrreqs, icmp6_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_DSTOPTS, kHdrFlags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_ROUTING, kHdrFlags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_FRAGMENT, kHdrFlags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_IPV4, kRawFlags, nullptr, rip6_output_slot, encap6_ctlinput_wrapper,
     rip6_ctloutput_wrapper, &rip6_usrreqs, encap_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_IPV6, kRawFlags, nullptr, rip6_output_slot, encap6_ctlinput_wrapper,
     rip6_ctloutput_wrapper, &rip6_usrreqs, encap_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, IPPROTO_PIM, kRawFlags, nullptr, rip6_output_slot, nullptr, rip6_ctloutput_wrapper,
     &rip6_usrreqs, pim6_init, nullptr, nullptr, nullptr},
    {SOCK_RAW, &inet6domain, 0, kRawFlags, nullptr, rip6_output_slot, nullptr, rip6_ctloutput_wrapper,
     &rip6_usrreqs, rip6_init, nullptr, nullptr, nullptr},
};

// Indexed by the same row number as inet6sw: a next header that ip6_protox maps to 4 is handed to
// icmp6_input. Slot 0 is null and must not be called. Both raw rows (3 and 11) share rip6_input,
// and both tunnel rows (8 and 9) share encap6_input.
const ip6_input_fn inet6sw_input[INET6SW_NROWS] = {
    nullptr,      udp6_input,   tcp6_input,  rip6_input,   icmp6_input,  dest6_input,
    route6_input, frag6_input,  encap6_input, encap6_input, pim6_input,  rip6_input,
};

void in6_init(void) { in6_present = true; }

// Runs as the init slot of the TCP row.
void tcp6_init(void) {
    icmp6_mtudisc_callback_register(tcp6_mtudisc_notify);
    tcp_init_common(sizeof(struct ip6_hdr));
}

void* encap6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return encap6_ctlinput(cmd, sa, arg); }
int icmp6_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return icmp6_ctloutput(op, so, sopt); }
int rip6_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return rip6_ctloutput(op, so, sopt); }
void* rip6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return rip6_ctlinput(cmd, sa, arg); }
void* tcp6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return tcp6_ctlinput(cmd, sa, arg); }
int udp6_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return udp6_ctloutput(op, so, sopt); }
void* udp6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg) { return udp6_ctlinput(cmd, sa, arg); }

// Copies an address out with its scope in the form users see. The source stays as it was, and on
// an error nothing has been written to dst.
int sockaddr_in6_externalize(struct sockaddr* dst, uint32_t dstlen, const struct sockaddr* src) {
    // sa_len must cover a whole sockaddr_in6 (28 bytes) and fit the destination: with sa_len 28, a
    // dstlen of 28 passes and 24 gives EINVAL. This bounds both copies below.
    if (src->sa_len > dstlen || src->sa_len < sizeof(struct sockaddr_in6)) return EINVAL;
    struct sockaddr_in6 sin6;
    memcpy(&sin6, src, sizeof(sin6));
    // Works on the local copy, moving a zone embedded in the address to sin6_scope_id.
    const int error = sa6_recoverscope(&sin6);
    if (error != 0) return error;
    // The first copy carries any bytes beyond the 28 of the structure; the second then lays the
    // converted structure over the start. In the other order the kernel form would overwrite the
    // converted one.
    memcpy(dst, src, src->sa_len);
    memcpy(dst, &sin6, sizeof(sin6));
    return 0;
}

// Routing keys and the generic ordering see family and address only
// (the 16 bytes at offset 8): ports, flow information and scope ids differ
// freely between equal addresses.
struct domain inet6domain = {
    .dom_family = AF_INET6,
    .dom_name = "internet6",
    .dom_init = in6_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = inet6sw,
    .dom_protoswNPROTOSW = &inet6sw[INET6SW_NROWS],
    .dom_rtattach = rt_inithead,
    .dom_rtoffset = 64,
    .dom_maxrtkey = 60,
    .dom_ifattach = in6_domifattach,
    .dom_ifdetach = in6_domifdetach,
    .dom_sockaddr_const_addr = nullptr,
    .dom_sockaddr_addr = nullptr,
    .dom_sockaddr_cmp = nullptr,
    .dom_sockaddr_externalize = sockaddr_in6_externalize,
    .dom_sa_any = reinterpret_cast<const struct sockaddr*>(&in6_any),
    .dom_ifqueues = {nullptr, nullptr},
    .dom_next = nullptr,
    .dom_sa_cmpofs = offsetof(struct sockaddr_in6, sin6_addr),
    .dom_sa_cmplen = sizeof(struct in6_addr),
    .dom_rtcache = {nullptr},
};

}  // extern "C"

// Makes the record known to the generic domain code, which reaches the init routine and the rows
// through it.
DOMAIN_DEFINE(inet6domain);
