// The loopback interfaces lo0, lo1, ...: every packet sent on them comes
// back into the host's own input queues (net/if_loop.cpp).
#pragma once

#include <machine/types.h>

struct ifnet;
struct if_clone;
struct mbuf;
struct rtentry;
struct rt_addrinfo;
struct sockaddr;

#define LOMTU 33192       // MTU at creation
#define LOMTU_MAX 65960   // largest MTU a loopback accepts

extern "C" {

extern struct ifnet* lo0ifp;
extern struct if_clone loop_cloner;

int loop_clone_create(struct if_clone* ifc, int unit);
int loop_clone_destroy(struct ifnet* ifp);
// Owns m: frees it on every failure.
int looutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
int loioctl(struct ifnet* ifp, u_long cmd, void* data);
// The route-request hook of loopback addresses: routes through them get
// lo0's MTU.
void lortrequest(int cmd, struct rtentry* rt, const struct rt_addrinfo* info);

}  // extern "C"

// The pseudo-device attach routine: lo0 and the "lo" cloner.
extern "C" void loopattach(int n);
