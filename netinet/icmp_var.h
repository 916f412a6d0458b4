// ICMP's statistics, sysctl settings and the services other IPv4 code
// calls: errors, reflection, Path MTU Discovery (netinet/ip_icmp.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct icmp;
struct in_addr;
struct mbuf;
struct rtentry;
struct rttimer;
struct rttimer_queue;
struct sockaddr_in;
struct sysctlnode;

// Statistic indices (per-CPU uint64_t counters, ICMP_NSTATS of them).
#define ICMP_STAT_ERROR 0         // icmp_error calls, redirects excepted
#define ICMP_STAT_OLDSHORT 1      // not counted
#define ICMP_STAT_OLDICMP 2       // no error about an ICMP error
#define ICMP_STAT_BADCODE 3       // bad code, or an error about a multicast destination
#define ICMP_STAT_TOOSHORT 4      // shorter than 8 bytes or not contiguous
#define ICMP_STAT_CHECKSUM 5      // bad checksum
#define ICMP_STAT_BADLEN 6        // too short for its type
#define ICMP_STAT_REFLECT 7       // replies sent
#define ICMP_STAT_PMTUCHG 8       // path MTU changes
#define ICMP_STAT_BMCASTECHO 9    // broadcast/multicast echo not answered
#define ICMP_STAT_BMCASTTSTAMP 10 // broadcast/multicast timestamp not answered
#define ICMP_STAT_OUTHIST 16      // + type: generated
#define ICMP_STAT_INHIST 57       // + type: received
#define ICMP_NSTATS 98

// net.inet.icmp nodes (node 1 under net.inet).
#define ICMPCTL_MASKREPL 1
#define ICMPCTL_RETURNDATABYTES 3
#define ICMPCTL_ERRPPSLIMIT 4
#define ICMPCTL_REDIRACCEPT 5
#define ICMPCTL_REDIRTIMEOUT 6
#define ICMPCTL_STATS 7
#define ICMPCTL_BMCASTECHO 8

// Range of returndatabytes.
#define ICMP_RETURNDATABYTES_MIN 8
#define ICMP_RETURNDATABYTES_MAX 512

// Path MTU plateaus (RFC 1191).
#define ICMP_MTU_PLATEAUS 14

// A registered Path-MTU callback: called with the foreign address after
// a route's MTU was updated.
struct icmp_mtudisc_callback {
    struct {
        struct icmp_mtudisc_callback* le_next;
        struct icmp_mtudisc_callback** le_prev;
    } mc_list;
    void (*mc_func)(struct in_addr);
};

extern "C" {

extern int icmpmaskrepl;
extern int icmpreturndatabytes;
extern int icmperrppslim;
extern int icmp_rediraccept;
extern int icmp_redirtimeout;
extern int icmpbmcastecho;
extern struct rttimer_queue* icmp_redirect_timeout_q;
// The destination icmp_mtudisc applies a report to (under softnet_lock).
extern struct sockaddr_in icmpsrc;
extern const int mtu_table[ICMP_MTU_PLATEAUS];

void icmp_init(void);
void icmp_input(struct mbuf* m, int hlen, int proto);
// Consumes n in every case.
void icmp_error(struct mbuf* n, int type, int code, uint32_t dest, int destmtu);
void icmp_reflect(struct mbuf* m);
void icmp_send(struct mbuf* m, struct mbuf* opts);
void icmp_mtudisc(struct icmp* icp, struct in_addr faddr);
int icmp_mtudisc_callback_register(void (*func)(struct in_addr));
int icmp_ratelimit(const struct in_addr* dst, int type, int code);
void icmp_statinc(u_int stat);
uint32_t iptime(void);
int ip_next_mtu(int mtu, int dir);
void icmp_redirect_timeout(struct rtentry* rt, struct rttimer* r);
void icmp_mtudisc_timeout(struct rtentry* rt, struct rttimer* r);

}  // extern "C"
