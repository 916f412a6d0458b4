// The IPv6 services the interface layer, Ethernet and the loopback call
// before IPv6 exists
// (net/inet6_standin.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ifnet;
struct mbuf;
struct rtentry;
struct sockaddr;
struct sockaddr_in6;
struct socket;
struct sockopt;

extern "C" {

// true when the link address is known (in desten); otherwise neighbour
// discovery holds or frees the packet.
bool nd6_storelladdr(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                     uint8_t* desten, size_t destlen);
void ip6_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);

// The IPv6 protocols' reactions to interface changes; in6_present is true
// when IPv6 is configured.
extern bool in6_present;
void in6_if_up(struct ifnet* ifp);
void in6_if_down(struct ifnet* ifp);
void in6_if_link_up(struct ifnet* ifp);
void in6_if_link_down(struct ifnet* ifp);
// The interface's MTU changed.
void nd6_setmtu(struct ifnet* ifp);

// The IPv6 ephemeral port ranges (net.inet6.ip6.anonportmin, anonportmax,
// lowportmin, lowportmax).
extern int ip6_anonportmin;
extern int ip6_anonportmax;
extern int ip6_lowportmin;
extern int ip6_lowportmax;

// Offers a UDP datagram (header at off) of family af (2 for IPv4 input)
// to the IPv6 sockets bound to src/dst; returns how many took a copy.  m
// stays the caller's.
int udp6_realinput(int af, struct sockaddr_in6* src, struct sockaddr_in6* dst, struct mbuf* m, int off);
// The IPv6-level socket options (op 0 get, 1 set).
int ip6_ctloutput(int op, struct socket* so, struct sockopt* sopt);

}  // extern "C"
