// Stand-ins of the pseudo-interfaces' services (net/if_pseudo_standin.h;
// the encapsulation entry points in netinet/in_proto.h).
// Each one handed a packet frees it.

#include "net/if_pseudo_standin.h"

#include "netinet/in_proto.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// stand-in: network pseudo-interfaces.  No VLAN or bridge
// exists, so nothing is ever handed on.
__attribute__((weak)) void vlan_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void vlan_ifdetach(struct ifnet*) {}
__attribute__((weak)) int bridge_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return ENETDOWN;
}
__attribute__((weak)) void bridge_ifdetach(struct ifnet*) {}

// stand-in: network pseudo-interfaces.  No tunnel is registered, so every
// encapsulated packet is raw IP input's.
__attribute__((weak)) void encap_init(void) {}
__attribute__((weak)) void encap4_input(struct mbuf* m, int off, int proto) { rip_input(m, off, proto); }

}  // extern "C"
