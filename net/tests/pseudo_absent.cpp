// Weak doubles of the pseudo-interfaces' services that Ethernet and the
// Internet protocol switches call, for host programs built over part of
// the network layers that leave those interfaces out: no VLAN, bridge,
// aggregation or tunnel exists there, so whatever would be handed on is
// freed.  A program that links an interface gets its own routines.

#include "net/ieee8023ad.h"
#include "net/if_agrvar.h"
#include "net/if_bridgevar.h"
#include "net/if_vlanvar.h"
#include "net/ip_encap.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

__attribute__((weak)) void vlan_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void vlan_ifdetach(struct ifnet*) {}
__attribute__((weak)) bool vlan_tag_configured(struct ifnet*, uint16_t) { return false; }
__attribute__((weak)) int bridge_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return ENETDOWN;
}
__attribute__((weak)) void bridge_ifdetach(struct ifnet*) {}
__attribute__((weak)) void agr_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) int ieee8023ad_lacp_input(struct ifnet*, struct mbuf* m) {
    m_freem(m);
    return 0;
}
__attribute__((weak)) int ieee8023ad_marker_input(struct ifnet*, struct mbuf* m) {
    m_freem(m);
    return 0;
}
__attribute__((weak)) void encap_init(void) {}
__attribute__((weak)) void encap4_input(struct mbuf* m, int, int) { m_freem(m); }
__attribute__((weak)) int encap6_input(struct mbuf** mp, int*, int) {
    m_freem(*mp);
    *mp = nullptr;
    return IPPROTO_DONE;
}
__attribute__((weak)) void* encap6_ctlinput(int, const struct sockaddr*, void*) { return nullptr; }

}  // extern "C"
