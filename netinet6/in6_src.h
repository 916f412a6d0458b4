// IPv6 source-address and route selection, the hop-limit choice, the
// ephemeral-port hand-off of IPv6 pcbs and the address-selection policy
// table (netinet6/in6_src.cpp).  Callers hold softnet_lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/in6.h"

struct ifnet;
struct in6pcb;
struct ip6_moptions;
struct ip6_pktopts;
struct lwp;
struct route_cache;
struct rtentry;

// One policy of the address-selection table (RFC 3484).
struct in6_addr_policy {
    struct sockaddr_in6 addr;
    struct sockaddr_in6 mask;  // its address is the prefix mask
    int32_t precedence;
    int32_t label;  // -1: not applicable
    uint64_t use_count;  // lookups that returned the entry
};
static_assert(sizeof(struct in6_addr_policy) == 72);
static_assert(offsetof(struct in6_addr_policy, label) == 60 && offsetof(struct in6_addr_policy, use_count) == 64);

// A table entry.
struct addrsel_policyent {
    struct {
        struct addrsel_policyent* tqe_next;
        struct addrsel_policyent** tqe_prev;
    } ape_entry;
    struct in6_addr_policy ape_policy;
};
#if defined(__arm__)
static_assert(sizeof(struct addrsel_policyent) == 80);
#endif

// in6_src_ioctl commands.
#define SIOCAADDRCTL_POLICY 0x8048756cUL
#define SIOCDADDRCTL_POLICY 0x8048756dUL

extern "C" {

// The policy of lookups no entry matches: all zero, label -1.
extern struct in6_addr_policy defaultaddrpolicy;

// 0, EHOSTUNREACH or EAFNOSUPPORT; the interface and route found go to
// *retifp and *retrt (either may be NULL).
int in6_selectroute(struct sockaddr_in6* dst, struct ip6_pktopts* opts, struct ip6_moptions* mopts,
                    struct route_cache* ro, struct ifnet** retifp, struct rtentry** retrt, int clone);
// The source for dst (a pointer into an address record or laddr), or NULL
// with *errorp set.  The outgoing interface goes to *ifpp when asked.
struct in6_addr* in6_selectsrc(struct sockaddr_in6* dst, struct ip6_pktopts* opts, struct ip6_moptions* mopts,
                               struct route_cache* ro, struct in6_addr* laddr, struct ifnet** ifpp, int* errorp);
int in6_selecthlim(struct in6pcb* in6p, struct ifnet* ifp);
// An ephemeral port for the pcb; enters the bound state.
int in6_pcbsetport(struct sockaddr_in6* sin6, struct in6pcb* in6p, struct lwp* l);

// The policy table (empty unless in6_src_ioctl fills it; nothing wires
// the ioctl or the sysctl handler to users).
void addrsel_policy_init(void);
const struct in6_addr_policy* lookup_addrsel_policy(const struct sockaddr_in6* key);
int in6_src_ioctl(unsigned long cmd, void* data);
int in6_src_sysctl(void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

}  // extern "C"
