// Stand-in of the IPv4 domain record (family 2) with only its routing
// table hooks, so that an IPv4 table exists and routes can be added
// before the IPv4 protocols do.

#include "net/route.h"
#include "sys/domain.h"

extern "C" {

// stand-in: IPv4 protocols.  No protocols, no socket addresses of its
// own: the table attaches at bit 32 (the address, past length, family and
// port), keys are at most 34 bytes, and addresses compare over the 4
// address bytes.
__attribute__((weak)) struct domain inetdomain = {
    .dom_family = AF_INET,
    .dom_name = "internet",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = nullptr,
    .dom_protoswNPROTOSW = nullptr,
    .dom_rtattach = rt_inithead,
    .dom_rtoffset = 32,
    .dom_maxrtkey = 34,
    .dom_ifattach = nullptr,
    .dom_ifdetach = nullptr,
    .dom_sockaddr_const_addr = nullptr,
    .dom_sockaddr_addr = nullptr,
    .dom_sockaddr_cmp = nullptr,
    .dom_sockaddr_externalize = nullptr,
    .dom_sa_any = nullptr,
    .dom_ifqueues = {nullptr, nullptr},
    .dom_next = nullptr,
    .dom_sa_cmpofs = 4,
    .dom_sa_cmplen = 4,
    .dom_rtcache = {nullptr},
};

}  // extern "C"

DOMAIN_DEFINE(inetdomain);
