// Neighbour discovery.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/in6.h"

struct ifnet;
struct mbuf;
struct rtentry;
struct sockaddr;

extern "C" {
// true when the link address is known (in desten); otherwise neighbour
// discovery holds or frees the packet.
bool nd6_storelladdr(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                     uint8_t* desten, size_t destlen);
// The interface's MTU changed.
void nd6_setmtu(struct ifnet* ifp);
void nd6_nud_hint(struct rtentry* rt, struct in6_addr* dst6, int force);
// The interface's neighbour-discovery link MTU and largest MTU; 0 unknown.
uint32_t nd6_linkmtu_of(const struct ifnet* ifp);
uint32_t nd6_maxmtu_of(const struct ifnet* ifp);
}
