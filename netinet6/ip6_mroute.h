// IPv6 multicast routing: the kernel's half of a routing daemon's tables
// (mifs and the forwarding cache), the daemon's records and messages, and
// PIM input (netinet6/ip6_mroute.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet6/in6.h"
#include "netinet6/ip6.h"
#include "sys/sysctl.h"

struct ifnet;
struct mbuf;
struct percpu;
struct socket;
struct sockopt;

// Socket options of the daemon's ICMPv6 raw socket, IPv6 level (41).
#define MRT6_DONE 101
#define MRT6_ADD_MIF 102
#define MRT6_DEL_MIF 103
#define MRT6_ADD_MFC 104
#define MRT6_DEL_MFC 105
#define MRT6_PIM 107
#define MRT6_INIT 108

#define MAXMIFS 64
#define MIFF_REGISTER 0x1   // mif flag: the register interface
#define MF6CTBLSIZ 256      // forwarding-cache chains
#define MAX_UPQ6 5          // packets held per unresolved entry
#define UPCALL_EXPIRE 6     // expiry ticks of an unresolved entry
#define MF6C_NO_PARENT 0xffff
#define MIF_NONE 0xffff     // reg_mif_num when there is no register mif

// Message types of struct mrt6_upcall.
#define MRT6MSG_NOCACHE 1
#define MRT6MSG_WRONGMIF 2
#define MRT6MSG_WHOLEPKT 3

typedef uint16_t mifi_t;

// The set of mifs to forward to: mif n is bit n % 32 of word n / 32.
struct if_set6 {
    uint32_t ifs_bits[8];
};
static inline void IF6_SET(int n, struct if_set6* s) { s->ifs_bits[n / 32] |= 1u << (n % 32); }
static inline bool IF6_ISSET(int n, const struct if_set6* s) { return (s->ifs_bits[n / 32] >> (n % 32)) & 1u; }

// Option 102's record.
struct mif6ctl {
    mifi_t mif6c_mifi;
    uint8_t mif6c_flags;  // MIFF_*
    uint8_t mif6c_pad;
    uint16_t mif6c_pifi;  // interface index
};
static_assert(sizeof(struct mif6ctl) == 6);

// Options 104 and 105's record.
struct mf6cctl {
    struct sockaddr_in6 mf6cc_origin;
    struct sockaddr_in6 mf6cc_mcastgrp;
    mifi_t mf6cc_parent;
    uint8_t mf6cc_pad[2];
    struct if_set6 mf6cc_ifset;
};
static_assert(sizeof(struct mf6cctl) == 92);
static_assert(offsetof(struct mf6cctl, mf6cc_parent) == 56 && offsetof(struct mf6cctl, mf6cc_ifset) == 60);

// Counter ioctls, through in6_control.
#define SIOCGETSGCNT_IN6 0xc050756aul
#define SIOCGETMIFCNT_IN6 0xc028756bul

struct sioc_sg_req6 {
    struct sockaddr_in6 src;
    struct sockaddr_in6 grp;
    uint64_t pktcnt;
    uint64_t bytecnt;
    uint64_t wrong_if;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct sioc_sg_req6) == 80);
static_assert(offsetof(struct sioc_sg_req6, pktcnt) == 56 && offsetof(struct sioc_sg_req6, wrong_if) == 72);

struct sioc_mif_req6 {
    mifi_t mifi;
    uint8_t pad[6];
    uint64_t icount;
    uint64_t ocount;
    uint64_t ibytes;
    uint64_t obytes;
};
static_assert(sizeof(struct sioc_mif_req6) == 40);
static_assert(offsetof(struct sioc_mif_req6, icount) == 8 && offsetof(struct sioc_mif_req6, obytes) == 32);

// The message queued on the daemon's socket.
struct mrt6_upcall {
    uint8_t im6_mbz;
    uint8_t im6_msgtype;  // MRT6MSG_*
    mifi_t im6_mif;       // host order
    uint16_t im6_plen;    // types 1, 2: the packet's payload length, network order
    uint8_t im6_nxt;
    uint8_t im6_hlim;
    struct in6_addr im6_src;
    struct in6_addr im6_dst;
};
static_assert(sizeof(struct mrt6_upcall) == 40);

// One mif.
struct mif6_entry {
    uint8_t flags;  // MIFF_*
    struct ifnet* ifp;  // null: slot free
    uint64_t pkt_in;
    uint64_t pkt_out;
    uint64_t bytes_in;
    uint64_t bytes_out;
};

// A packet held for the daemon.
struct mf6c_pending {
    struct mbuf* m;
    struct ifnet* ifp;  // arrival interface; cleared when it goes away
    struct mf6c_pending* next;
};

// One forwarding-cache entry; unresolved while stall is set.
struct mf6c_entry {
    struct sockaddr_in6 origin;
    struct sockaddr_in6 group;
    mifi_t parent;  // MF6C_NO_PARENT while unresolved
    struct if_set6 ifset;
    uint64_t pkt_cnt;
    uint64_t byte_cnt;
    uint64_t wrong_if;
    int expire;  // quarter-second ticks left; 0: none
    struct mf6c_pending* stall;
    struct mf6c_entry* next;
};

// mrt6stat indices (4, 5, 9, 10 and 11 are never counted).
#define MRT6_STAT_MFC_LOOKUPS 0
#define MRT6_STAT_MFC_MISSES 1
#define MRT6_STAT_UPCALLS 2
#define MRT6_STAT_NO_ROUTE 3
#define MRT6_STAT_BAD_TUNNEL 4
#define MRT6_STAT_CANT_TUNNEL 5
#define MRT6_STAT_WRONG_IF 6
#define MRT6_STAT_UPQ_OVFLW 7
#define MRT6_STAT_CACHE_CLEANUPS 8
#define MRT6_STAT_DROP_SEL 9
#define MRT6_STAT_Q_OVERFLOW 10
#define MRT6_STAT_PKT2LARGE 11
#define MRT6_STAT_UPQ_SOCKFULL 12
#define MRT6_NSTATS 13

// PIM counters, per CPU.
#define PIM6_STAT_RCV_TOTAL 0
#define PIM6_STAT_RCV_TOOSHORT 1
#define PIM6_STAT_RCV_BADSUM 2
#define PIM6_STAT_RCV_BADVERSION 3
#define PIM6_STAT_RCV_REGISTERS 4
#define PIM6_STAT_RCV_BADREGISTERS 5
#define PIM6_STAT_SND_REGISTERS 6
#define PIM6_NSTATS 7

// net.inet6.pim6 and its statistics node.
#define PIM6CTL_NODE 103
#define PIM6CTL_STATS 1

// PIM version 2 (RFC 4601).
#define PIM_VERSION 2
#define PIM_REGISTER 1
#define PIM_NULL_REGISTER 0x40000000u  // of the register's flags word, host order
#define PIM_MINLEN 8
#define PIM6_REG_MINLEN 48  // register header and an IPv6 header

struct pim6 {
    uint8_t pim_ver_type;  // version high nibble, type low
    uint8_t pim_rsv;
    uint16_t pim_cksum;
};
static_assert(sizeof(struct pim6) == 4);

extern "C" {

extern struct socket* ip6_mrouter;  // null while routing is off
extern int ip6_mrouter_ver;
extern int pim6;
extern mifi_t nummifs;
extern mifi_t reg_mif_num;
extern struct mif6_entry mif6table[MAXMIFS];
extern struct mf6c_entry* mf6ctable[MF6CTBLSIZ];
extern uint8_t n6expire[MF6CTBLSIZ];
extern uint64_t mrt6stat[MRT6_NSTATS];
extern struct percpu* pim6stat_percpu;  // PIM6_NSTATS uint64_t per CPU

int ip6_mrouter_set(struct socket* so, struct sockopt* sopt);
int ip6_mrouter_get(struct socket* so, struct sockopt* sopt);
int ip6_mrouter_done(void);
void ip6_mrouter_detach(struct ifnet* ifp);
// Never consumes m; nonzero tells the caller to drop it.
int ip6_mforward(struct ip6_hdr* ip6, struct ifnet* ifp, struct mbuf* m);
int ip6_mdq(struct mbuf* m, struct ifnet* ifp, struct mf6c_entry* rt);
int mrt6_ioctl(u_long cmd, void* data);
void expire_upcalls(void* arg);
// 0, or -1 with mm freed.
int socket_send(struct socket* so, struct mbuf* mm, struct sockaddr_in6* src);
int del_m6if(mifi_t mifi);
void pim6_init(void);
// Always consumes *mp; returns 257.
int pim6_input(struct mbuf** mp, int* offp, int proto);
int sysctl_net_inet6_pim6_stats(SYSCTLFN_ARGS);

}  // extern "C"
