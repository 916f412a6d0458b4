// The IGMP host: group report states, per-interface router records,
// statistics and the entry points of in_addmulti/in_delmulti and the
// protocol switch (netinet/igmp.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct ifnet;
struct in_multi;
struct mbuf;

// Statistic indices (per-CPU uint64_t counters).
#define IGMP_STAT_IPV4 0      // not counted
#define IGMP_STAT_RCV_TOTAL 1
#define IGMP_STAT_RCV_TOOSHORT 2
#define IGMP_STAT_RCV_BADSUM 3
#define IGMP_STAT_RCV_QUERIES 4
#define IGMP_STAT_RCV_BADQUERIES 5
#define IGMP_STAT_RCV_REPORTS 6
#define IGMP_STAT_RCV_BADREPORTS 7
#define IGMP_STAT_RCV_OURREPORTS 8
#define IGMP_STAT_SND_REPORTS 9
#define IGMP_NSTATS 10

// Group report states (in_multi.inm_state).
#define IGMP_DELAYING_MEMBER 1
#define IGMP_IDLE_MEMBER 2
#define IGMP_LAZY_MEMBER 3
#define IGMP_SLEEPING_MEMBER 4
#define IGMP_AWAKENING_MEMBER 5

// Router versions of a router record.
#define IGMP_v1_ROUTER 1
#define IGMP_v2_ROUTER 2

// Fast ticks per second (the fast timer runs every 200 ms) and the random
// report delay bound, in fast ticks (10 s).
#define IGMP_FASTHZ 5
#define IGMP_RANDOM_DELAY_TICKS 50
// Slow ticks a version-1 router is remembered after its last query.
#define IGMP_AGE_THRESHOLD 540

// What this host knows of the multicast routers of one interface.
struct igmp_router_info {
    struct {
        struct igmp_router_info* le_next;
        struct igmp_router_info** le_prev;
    } rti_link;
    struct ifnet* rti_ifp;
    int rti_type;   // IGMP_v1_ROUTER or IGMP_v2_ROUTER
    int rti_age;    // slow ticks since the last version-1 query
};

extern "C" {

extern int igmp_timers_on;

void igmp_init(void);
void igmp_input(struct mbuf* m, int hlen, int proto);
// Called with in_multilock held for writing; 0 or ENOMEM.
int igmp_joingroup(struct in_multi* inm);
void igmp_leavegroup(struct in_multi* inm);
void igmp_fasttimo(void);
void igmp_slowtimo(void);
void igmp_purgeif(struct ifnet* ifp);
void igmp_sendpkt(struct in_multi* inm, int type);

}  // extern "C"
