// IPv6 interface addresses.
#pragma once

#include <stdint.h>

#include "netinet6/in6.h"

struct ifnet;
struct in6_ifaddr;
struct socket;
struct sockaddr;

extern "C" {
extern int in6_maxmtu;  // largest MTU of an IPv6 interface

// The reactions to interface changes.
void in6_if_up(struct ifnet* ifp);
void in6_if_down(struct ifnet* ifp);
void in6_if_link_up(struct ifnet* ifp);
void in6_if_link_down(struct ifnet* ifp);
// Removes the interface's IPv6 addresses and groups.
void in6_purgeif(struct ifnet* ifp);
int in6_control(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);
int in6_localaddr(const struct in6_addr* a);
struct in6_ifaddr* in6ifa_ifpwithaddr(const struct ifnet* ifp, const struct in6_addr* a);
// Nonzero when the address record is flagged deprecated (0x10); NULL: 0.
int in6ifa_deprecated(const struct in6_ifaddr* ia);
// Rewrites an IPv4-mapped sockaddr_in6 in nam into a sockaddr_in.
void in6_sin6_2_sin_in_sock(struct sockaddr* nam);
}
