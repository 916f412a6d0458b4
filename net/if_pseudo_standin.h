// The link-aggregation services Ethernet calls
// before those pseudo-interfaces exist (net/if_pseudo_standin.cpp).
#pragma once

#include "net/if.h"

struct mbuf;
struct rtentry;
struct sockaddr;

extern "C" {

// Each consumes the packet.
void agr_input(struct ifnet* ifp, struct mbuf* m);
void ieee8023ad_lacp_input(struct ifnet* ifp, struct mbuf* m);
void ieee8023ad_marker_input(struct ifnet* ifp, struct mbuf* m);

}  // extern "C"
