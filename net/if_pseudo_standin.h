// The VLAN and bridge services Ethernet calls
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

}  // extern "C"
