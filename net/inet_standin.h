// The IPv4, ARP and AppleTalk services the interface layer, Ethernet and
// the loopback call before those protocols exist (net/inet_standin.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"

struct mbuf;
struct rtentry;
struct sockaddr;

// An AppleTalk address of an interface; aa_flags 0x4 marks phase 2.
struct at_ifaddr {
    struct ifaddr aa_ifa;
    int aa_flags;
};
#define AFA_PHASE2 0x4

extern "C" {

// Legacy input queues of ARP and of AppleTalk (phase 1 and phase 2).
extern struct ifq arpintrq;
extern struct ifq atintrq1;
extern struct ifq atintrq2;

// Loopback UDP checksum switch: non-zero computes deferred UDP checksums
// of packets sent over a loopback interface.
extern int udp_do_loopback_cksum;

// true when the 6-byte address is known (in desten); otherwise ARP holds
// or frees the packet.
bool arpresolve(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                uint8_t* desten, size_t destlen);
void arp_ifinit(struct ifnet* ifp, struct ifaddr* ifa);
void revarpinput(struct mbuf* m);
bool aarpresolve(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, uint8_t* desten);
void aarpinput(struct ifnet* ifp, struct mbuf* m);

// The interface's AppleTalk address for the network of sat, or NULL.
struct at_ifaddr* at_ifawithnet(const struct sockaddr* sat, struct ifnet* ifp);

}  // extern "C"
