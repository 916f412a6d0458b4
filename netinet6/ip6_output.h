// IPv6 output, checksums and identifiers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/ip6.h"

struct ifnet;
struct in6pcb;
struct ip6_moptions;
struct ip6_pktopts;
struct mbuf;
struct route_cache;
struct socket;
struct sockopt;

extern "C" {
// Owns m on every path.
int ip6_output(struct mbuf* m, struct ip6_pktopts* opt, struct route_cache* ro, int flags,
               struct ip6_moptions* im6o, struct socket* so, struct ifnet** ifpp);
int ip6_optlen(const struct in6pcb* in6p);
uint32_t ip6_randomflowlabel(void);
// 0 when the sum over the pseudo-header and len bytes at off is good.
int in6_cksum(struct mbuf* m, uint8_t nxt, uint32_t off, uint32_t len);
void ip6_undefer_csum(struct mbuf* m, size_t hdrlen, int csum_flags);
// The IPv6-level socket options (op 0 get, 1 set).
int ip6_ctloutput(int op, struct socket* so, struct sockopt* sopt);
}
