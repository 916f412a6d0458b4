// DDP: the protocol control blocks of DDP sockets and their port chains,
// the statistics, the settings, input (appletalk/ddp_input.cpp), output
// and routing (appletalk/ddp_output.cpp) and the user requests
// (appletalk/ddp_usrreq.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "appletalk/at.h"
#include "net/route.h"

struct at_ifaddr;
struct elaphdr;
struct ifnet;
struct ifq;
struct mbuf;
struct percpu;
struct proto_usrreqs;
struct protosw;
struct socket;

struct ddpcb {
    struct sockaddr_at foreign;  // port 0: not connected
    struct sockaddr_at local;    // port 0: unbound
    struct route_cache route;    // toward foreign
    struct socket* socket;
    // On ddpcb: the next pcb, and the previous one's next field.
    struct ddpcb** prev;
    struct ddpcb* next;
    // On the chain of ddp_ports for the local port, likewise.
    struct ddpcb** port_prev;
    struct ddpcb* port_next;
};

#define sotoddpcb(so) (static_cast<struct ddpcb*>((so)->so_pcb))

// Statistic indices of ddpstat_percpu.
#define DDP_STAT_SHORT 0        // short-header packets received
#define DDP_STAT_LONG 1         // long-header packets received
#define DDP_STAT_NOSUM 2        // long headers without checksum
#define DDP_STAT_BADSUM 3       // bad checksum
#define DDP_STAT_TOOSHORT 4     // header could not be made contiguous
#define DDP_STAT_TOOSMALL 5     // shorter than the length field
#define DDP_STAT_FORWARD 6      // forwarded
#define DDP_STAT_ENCAP 7        // not counted
#define DDP_STAT_CANTFORWARD 8  // forwarding failed
#define DDP_STAT_NOSOCKSPACE 9  // receive buffer full
#define DDP_NSTATS 10

// The DDP ports: chain p - 1 holds the pcbs bound to port p.
#define DDP_NPORTS 255

extern "C" {

extern struct ddpcb* ddpcb;  // all pcbs, newest first
extern struct ddpcb* ddp_ports[DDP_NPORTS];
extern struct percpu* ddpstat_percpu;

extern u_long ddp_sendspace;  // 587
extern u_long ddp_recvspace;  // 15075

// Compute checksums on output and verify them on input.
extern int ddp_cksum;
// Forward packets for other nodes.  Off: a host relays nothing.
extern int ddp_forward;
// Forward only along routes whose interface is the receiving one.
extern int ddp_firewall;
extern struct route_cache forwro;

// Phase 1 frames (link header first) and phase 2 frames with the looped
// back packets; soft interrupt 16 drains them.
extern struct ifq atintrq1;
extern struct ifq atintrq2;

extern const struct protosw atalksw[];
extern const struct proto_usrreqs ddp_usrreqs;

void ddp_statinc(u_int stat);

void atintr(void* arg);
void ddp_input(struct mbuf* m, struct ifnet* ifp, const struct elaphdr* elh, int phase);
// The output slot of atalksw: ddp_output(m, struct ddpcb*).
int ddp_output(struct mbuf* m, ...);
int ddp_route(struct mbuf* m, struct route_cache* ro);
uint16_t at_cksum(struct mbuf* m, int skip);

void ddp_init(void);
int at_pcbsetaddr(struct ddpcb* ddp, struct mbuf* addr);
int at_pcbconnect(struct ddpcb* ddp, struct mbuf* addr);
void ddp_detach(struct socket* so);
struct ddpcb* ddp_search(const struct sockaddr_at* from, const struct sockaddr_at* to, const struct at_ifaddr* aa);

}  // extern "C"
