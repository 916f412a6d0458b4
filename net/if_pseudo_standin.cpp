// Stand-ins of the pseudo-interfaces' services (net/if_pseudo_standin.h;
// the encapsulation entry points in netinet/in_proto.h).
// Each one handed a packet frees it.

#include "net/if_pseudo_standin.h"

#include "netinet/in_proto.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// stand-in: network pseudo-interfaces.  No VLAN or aggregation
// exists, so nothing is ever handed on.
__attribute__((weak)) void vlan_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void vlan_ifdetach(struct ifnet*) {}
__attribute__((weak)) void agr_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_lacp_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_marker_input(struct ifnet*, struct mbuf* m) { m_freem(m); }

// stand-in: network pseudo-interfaces.  No tunnel is registered, so every
// encapsulated packet is raw IP input's.
__attribute__((weak)) void encap_init(void) {}
__attribute__((weak)) void encap4_input(struct mbuf* m, int off, int proto) { rip_input(m, off, proto); }

}  // extern "C"
