// The IPv4 and ARP services the interface layer, Ethernet and
// the loopback call before those protocols exist (net/inet_standin.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"

struct mbuf;
struct rtentry;
struct sockaddr;

extern "C" {

// Legacy input queue of ARP.
extern struct ifq arpintrq;

// Loopback checksum switches: non-zero computes deferred checksums of
// packets sent over a loopback interface.
extern int ip_do_loopback_cksum;
extern int udp_do_loopback_cksum;
extern int tcp_do_loopback_cksum;

// true when the 6-byte address is known (in desten); otherwise ARP holds
// or frees the packet.
bool arpresolve(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                uint8_t* desten, size_t destlen);
void arp_ifinit(struct ifnet* ifp, struct ifaddr* ifa);
void revarpinput(struct mbuf* m);
void ip_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);

}  // extern "C"
