// The IPv6 services Ethernet and the loopback call before IPv6 exists
// (net/inet6_standin.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ifnet;
struct mbuf;
struct rtentry;
struct sockaddr;

extern "C" {

// true when the link address is known (in desten); otherwise neighbour
// discovery holds or frees the packet.
bool nd6_storelladdr(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                     uint8_t* desten, size_t destlen);
void ip6_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);

}  // extern "C"
