// Scope zones (netinet6/scope6.cpp): inside the kernel a link-local
// unicast address and an interface- or link-local multicast address carry
// their zone in bytes 2-3; at the user boundary it moves to sin6_scope_id.
#pragma once

#include <stdint.h>

#include "netinet6/in6.h"

struct ifnet;

// Address scopes (RFC 4291).
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_INTFACELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL 0x08
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

// Zone ids by scope value: one table per interface, one of defaults.
struct in6_zone_ids {
    uint32_t s6id_list[16];
};
static_assert(sizeof(struct in6_zone_ids) == 64);

extern "C" {
extern struct in6_zone_ids sid_default;

void scope6_init(void);
struct in6_zone_ids* scope6_ifattach(struct ifnet* ifp);
void scope6_ifdetach(struct in6_zone_ids* sid);
int scope6_set(struct ifnet* ifp, const struct in6_zone_ids* idlist);
int scope6_get(const struct ifnet* ifp, struct in6_zone_ids* idlist);
void scope6_setdefault(struct ifnet* ifp);
int scope6_get_default(struct in6_zone_ids* idlist);
uint32_t scope6_addr2default(const struct in6_addr* addr);

int in6_addrscope(const struct in6_addr* addr);
int in6_setzoneid(struct in6_addr* addr, uint32_t zoneid);
// zoneid may be NULL.
int in6_setscope(struct in6_addr* addr, const struct ifnet* ifp, uint32_t* zoneid);
int in6_clearscope(struct in6_addr* addr);
int sa6_embedscope(struct sockaddr_in6* sin6, int defaultok);
int sa6_recoverscope(struct sockaddr_in6* sin6);
}
