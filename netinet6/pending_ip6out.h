// Calls into IPv6 services whose owners have not published them yet, and
// the counter positions this code counts (netinet6/pending_ip6out.cpp has
// the weak placeholders).  Goes when the owners' headers land.
#pragma once

#include <stdint.h>

#include "netinet6/in6.h"

struct ifnet;
struct in6_ifaddr;
struct ip6_moptions;
struct ip6_pktopts;
struct mbuf;
struct pfil_head;
struct route_cache;
struct rtentry;
struct sockaddr;

// Positions of the IPv6 statistics.
namespace ip6out_stat {
constexpr int TOTAL = 0;
constexpr int FORWARD = 7;
constexpr int CANTFORWARD = 8;
constexpr int REDIRECTSENT = 9;
constexpr int LOCALOUT = 11;
constexpr int ODROPPED = 12;
constexpr int FRAGMENTED = 14;
constexpr int OFRAGMENTS = 15;
constexpr int NOROUTE = 18;
constexpr int BADSCOPE = 21;
constexpr int FASTFORWARD = 400;
constexpr int FASTFORWARDFLOWS = 401;
}  // namespace ip6out_stat

// Positions of an interface's IPv6 counters.
namespace ip6out_ifstat {
constexpr int OUT_TOOBIG = 2;
constexpr int IN_DISCARD = 7;
constexpr int OUT_FORWARD = 9;
constexpr int OUT_REQUEST = 10;
constexpr int OUT_DISCARD = 11;
constexpr int OUT_FRAGOK = 12;
constexpr int OUT_FRAGFAIL = 13;
constexpr int OUT_FRAGCREAT = 14;
constexpr int OUT_MCAST = 19;
}  // namespace ip6out_ifstat

extern "C" {
// IPv6 input.
void ip6_statinc(int idx);
void ip6_stataddn(int idx, uint64_t n);
void ip6_statset(int idx, uint64_t v);
void in6_ifstat_inc(struct ifnet* ifp, int idx);
extern struct pfil_head* inet6_pfil_hook;
extern struct route_cache ip6_forward_rt;
extern int ip6_forwarding;
extern int ip6_sendredirects;
extern int ip6_log_interval;
extern int ip6_defmcasthlim;
int ip6_hopopts_input(uint32_t* plenp, uint32_t* rtalertp, struct mbuf** mp, int* offp);
// Addresses and zones.
struct in6_ifaddr* in6_ifawithifp(struct ifnet* ifp, const struct in6_addr* dst);
int in6_setscope(struct in6_addr* in6, const struct ifnet* ifp, uint32_t* ret_id);
int in6_clearscope(struct in6_addr* in6);
int sa6_recoverscope(struct sockaddr_in6* sin6);
char* ip6_sprintf(const struct in6_addr* addr);
// Multicast routing.
extern struct socket* ip6_mrouter;
int ip6_mforward(struct ip6_hdr* ip6, struct ifnet* ifp, struct mbuf* m);
}
