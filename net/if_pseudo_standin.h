// The VLAN, bridge, link-aggregation and PPPoE services Ethernet calls
// before those pseudo-interfaces exist (net/if_pseudo_standin.cpp).
#pragma once

#include "net/if.h"

struct mbuf;
struct rtentry;
struct sockaddr;

extern "C" {

// Each consumes the packet.
void vlan_input(struct ifnet* ifp, struct mbuf* m);
void vlan_ifdetach(struct ifnet* ifp);
int bridge_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
void bridge_ifdetach(struct ifnet* ifp);
void agr_input(struct ifnet* ifp, struct mbuf* m);
void ieee8023ad_lacp_input(struct ifnet* ifp, struct mbuf* m);
void ieee8023ad_marker_input(struct ifnet* ifp, struct mbuf* m);

// The PPPoE discovery and session input queues and the soft interrupt
// (a softint_establish cookie) that drains them.
extern struct ifq ppoediscinq;
extern struct ifq ppoeinq;
extern void* pppoe_softintr;

}  // extern "C"
