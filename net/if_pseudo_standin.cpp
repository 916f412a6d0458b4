// Stand-ins of the pseudo-interfaces' services (net/if_pseudo_standin.h).
// Each one handed a packet frees it.

#include "net/if_pseudo_standin.h"

#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// stand-in: network pseudo-interfaces.  No bridge or aggregation exists,
// so nothing is ever handed on.
__attribute__((weak)) int bridge_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return ENETDOWN;
}
__attribute__((weak)) void bridge_ifdetach(struct ifnet*) {}
__attribute__((weak)) void agr_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_lacp_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_marker_input(struct ifnet*, struct mbuf* m) { m_freem(m); }

}  // extern "C"
