// Calls into IPv6 services whose owners have not published them yet
// (netinet6/pending_ip6out.cpp has the weak placeholders).  Goes when the
// owners' declarations land.
#pragma once

#include <stdint.h>

struct mbuf;

extern "C" {
// IPv6 input: the hop-by-hop header at offset 40; 0 with *offp past it,
// nonzero when the packet is gone.
int ip6_hopopts_input(uint32_t* plenp, uint32_t* rtalertp, struct mbuf** mp, int* offp);
}
