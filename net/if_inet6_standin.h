// The IPv6 protocols' reactions to interface changes
// (net/if_inet6_standin.cpp holds them until IPv6 exists).
#pragma once

struct ifnet;

extern "C" {
// True when IPv6 is configured.
extern bool in6_present;
void in6_if_up(struct ifnet* ifp);
void in6_if_down(struct ifnet* ifp);
void in6_if_link_up(struct ifnet* ifp);
void in6_if_link_down(struct ifnet* ifp);
// The interface's MTU changed.
void nd6_setmtu(struct ifnet* ifp);
}
