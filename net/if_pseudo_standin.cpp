// Stand-ins of the pseudo-interfaces' services (net/if_pseudo_standin.h;
// the encapsulation entry points in netinet/in_proto.h; the PPP line
// discipline in net/if_pppvar.h).
// Each one handed a packet frees it; the PPPoE queues accept nothing
// (limit 0), so their frames are counted as drops and freed.

#include "net/if_pseudo_standin.h"

#include "netinet/in_proto.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/tty.h"

extern "C" {

// stand-in: network pseudo-interfaces.  No VLAN, bridge or aggregation
// exists, so nothing is ever handed on.
__attribute__((weak)) void vlan_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void vlan_ifdetach(struct ifnet*) {}
__attribute__((weak)) int bridge_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return ENETDOWN;
}
__attribute__((weak)) void bridge_ifdetach(struct ifnet*) {}
__attribute__((weak)) void agr_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_lacp_input(struct ifnet*, struct mbuf* m) { m_freem(m); }
__attribute__((weak)) void ieee8023ad_marker_input(struct ifnet*, struct mbuf* m) { m_freem(m); }

// stand-in: network pseudo-interfaces.  No PPPoE: queues that are always
// full and no soft interrupt.
__attribute__((weak)) struct ifq ppoediscinq;
__attribute__((weak)) struct ifq ppoeinq;
__attribute__((weak)) void* pppoe_softintr;

// stand-in: asynchronous PPP line discipline.  The "ppp" discipline that
// pppattach registers: no line half exists to attach a terminal to a
// unit, so setting it fails with ENXIO.
namespace {
int ppp_standin_open(dev_t, struct tty*) { return ENXIO; }
}  // namespace
__attribute__((weak)) struct linedisc ppp_disc = {
    "ppp", {}, 0, 0, ppp_standin_open, ttylclose, ttread, ttwrite, ttynullioctl, ttyinput, ttstart, ttymodem, ttpoll,
};

// stand-in: network pseudo-interfaces.  No tunnel is registered, so every
// encapsulated packet is raw IP input's.
__attribute__((weak)) void encap_init(void) {}
__attribute__((weak)) void encap4_input(struct mbuf* m, int off, int proto) { rip_input(m, off, proto); }

}  // extern "C"
