// UDP over IPv6.
#pragma once

#include "netinet6/in6.h"

struct mbuf;

extern "C" {
// Offers a UDP datagram (header at off) of family af (2 for IPv4 input)
// to the IPv6 sockets bound to src/dst; returns how many took a copy.  m
// stays the caller's.
int udp6_realinput(int af, struct sockaddr_in6* src, struct sockaddr_in6* dst, struct mbuf* m, int off);
}
