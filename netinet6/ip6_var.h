// IPv6 input: its settings and the receive-side services.
#pragma once

#include <stdint.h>

#include "netinet6/ip6.h"

struct in6pcb;
struct mbuf;

extern "C" {
extern int ip6_defhlim;          // default hop limit
extern int ip6_auto_flowlabel;   // nonzero: random flow labels
extern int ip6_use_deprecated;   // accept deprecated local addresses
extern int ip6_use_defzone;
// net.inet6.ip6.anonportmin, anonportmax, lowportmin, lowportmax.
extern int ip6_anonportmin;
extern int ip6_anonportmax;
extern int ip6_lowportmin;
extern int ip6_lowportmax;

void ip6_savecontrol(struct in6pcb* in6p, struct mbuf** mp, struct ip6_hdr* ip6, struct mbuf* m);
}
