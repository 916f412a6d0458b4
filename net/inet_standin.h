// The IPv4 and AppleTalk services the interface layer, Ethernet and the
// loopback call before those protocols exist (net/inet_standin.cpp).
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

// Legacy input queues of AppleTalk (phase 1 and phase 2).
extern struct ifq atintrq1;
extern struct ifq atintrq2;

bool aarpresolve(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, uint8_t* desten);
void aarpinput(struct ifnet* ifp, struct mbuf* m);

// The interface's AppleTalk address for the network of sat, or NULL.
struct at_ifaddr* at_ifawithnet(const struct sockaddr* sat, struct ifnet* ifp);

}  // extern "C"
