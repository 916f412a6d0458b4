// The IPv4 domain as the routing table sees it, for the route tests: only
// the table hooks (attach at bit 32, keys of at most 34 bytes, addresses
// compared over their 4 address bytes) and no protocols, whose start-up
// would arm timers before a test's machine exists.

#include "net/route.h"
#include "netinet/in.h"
#include "sys/domain.h"

extern "C" {

// The any-address of the left-out switch file.
const struct sockaddr_in in_any = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {0, 0, 0, 0, 0, 0, 0, 0}};

struct domain inetdomain = {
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
