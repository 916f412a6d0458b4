// Stand-ins of the pseudo-interfaces' services (net/if_pseudo_standin.h).
// Each one handed a packet frees it.

#include "net/if_pseudo_standin.h"

#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// stand-in: network pseudo-interfaces.  No aggregation exists, so
// nothing is ever handed on.
__attribute__((weak)) void agr_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_lacp_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_marker_input(struct ifnet*, struct mbuf* m) { m_freem(m); }

}  // extern "C"
