// IPv6 multicast group records and Multicast Listener Discovery version 1
// (RFC 2710): the records, memberships, the parking store of records whose
// interface lost its last IPv6 address, and the MLD message
// (netinet6/mld6.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>
#include <machine/types.h>

#include "netinet6/in6.h"
#include "sys/callout.h"

struct ifnet;
struct in6_ifaddr;
struct mbuf;

// The MLD message after the IPv6 header; multi-byte fields in network order.
struct mld_hdr {
    uint8_t mld_type;       // 130 query, 131 report, 132 done
    uint8_t mld_code;
    uint16_t mld_cksum;
    uint16_t mld_maxdelay;  // milliseconds
    uint16_t mld_reserved;
    struct in6_addr mld_addr;  // the group; zone cleared
};
static_assert(sizeof(struct mld_hdr) == 24);
#define MLD_MINLEN 24

// MLD state of a group record.
#define MLD_STATE_OTHER_REPORTED 0   // another listener answered last
#define MLD_STATE_REPORTED_LAST 1    // this node sent the last report
#define MLD_STATE_REPORT_PENDING 2   // the first report is still to go
#define IN6M_NO_TIMER (-1)

// One group on one interface, one per join count.
struct in6_multi {
    struct {
        struct in6_multi* le_next;
        struct in6_multi** le_prev;
    } link;                 // in the owning address's multiaddrs, or parked
    struct in6_addr addr;   // zone embedded
    struct ifnet* ifp;
    struct in6_ifaddr* ia;  // holds a reference; NULL while parked
    uint32_t refcount;      // joins
    uint32_t state;         // MLD_STATE_*
    int timer;              // ticks to the pending report, IN6M_NO_TIMER
    struct timeval timer_expire;
    callout_t timer_ch;     // mld_timeo
};

// The heads of the lists of group records and memberships.
struct in6_multihead {
    struct in6_multi* lh_first;
};

// A membership: a socket's or an address's hold on a group record.
struct in6_multi_mship {
    struct in6_multi* multi;  // NULL once the record is gone
    struct {
        struct in6_multi_mship* le_next;
        struct in6_multi_mship** le_prev;
    } link;
};
using in6_membership = in6_multi_mship;

struct in6_membershiphead {
    struct in6_multi_mship* lh_first;
};

// The parking store of one interface.
struct in6_mkludge {
    struct {
        struct in6_mkludge* le_next;
        struct in6_mkludge** le_prev;
    } link;  // in in6_mk
    struct ifnet* ifp;
    struct in6_multihead mkheadname;  // parked records
};

// The two multicast listing records (net.inet6.multicast and
// multicast_kludge).
#define IN6_MULTICAST_RECORD 36  // owning address, group, refcount
#define IN6_MKLUDGE_RECORD 20    // group, refcount

extern "C" {

extern struct {
    struct in6_mkludge* lh_first;
} in6_mk;

// Joins group addr (zone embedded) on ifp; after delay ticks the first
// report (0: now).  NULL with *errorp set on failure.
struct in6_multi* in6_addmulti(struct in6_addr* addr, struct ifnet* ifp, int* errorp, int delay);
void in6_delmulti(struct in6_multi* in6m);
struct in6_multi_mship* in6_joingroup(struct ifnet* ifp, struct in6_addr* addr, int* errorp, int delay);
int in6_leavegroup(struct in6_multi_mship* imm);
// The record of group addr in the multiaddrs of ifp's first IPv6
// address, or NULL.
struct in6_multi* in6_lookup_multi(const struct in6_addr* addr, const struct ifnet* ifp);
// Types 130 and 131 from ICMPv6 input; owns m.
void mld_input(struct mbuf* m, int off);
void mld_init(void);

// The parking store.
void in6_savemkludge(struct in6_ifaddr* oia);
void in6_restoremkludge(struct in6_ifaddr* ia, struct ifnet* ifp);
void in6_createmkludge(struct ifnet* ifp);
void in6_purgemkludge(struct ifnet* ifp);

}  // extern "C"
