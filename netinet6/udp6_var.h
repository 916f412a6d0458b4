// UDP over IPv6: statistics, settings and entry points
// (netinet6/udp6_usrreq.cpp).  The pcbs live in udbtable, shared with UDP
// over IPv4.
#pragma once

#include <stdint.h>

#include "netinet6/in6.h"

struct in6pcb;
struct ip6_hdr;
struct lwp;
struct mbuf;
struct proto_usrreqs;
struct sockaddr;
struct socket;
struct sockopt;
struct udphdr;

// Statistic indices of udp6stat_percpu.
#define UDP6_STAT_IPACKETS 0     // datagrams received
#define UDP6_STAT_HDROPS 1       // not counted
#define UDP6_STAT_BADSUM 2       // bad checksum
#define UDP6_STAT_NOSUM 3        // checksum field 0 (dropped)
#define UDP6_STAT_BADLEN 4       // UDP length does not match the payload
#define UDP6_STAT_NOPORT 5       // unicast to a port nobody listens on
#define UDP6_STAT_NOPORTMCAST 6  // multicast nobody took
#define UDP6_STAT_FULLSOCK 7     // receive buffer full
#define UDP6_STAT_PCBHASHMISS 8  // not counted
#define UDP6_STAT_OPACKETS 9     // datagrams sent over IPv6
#define UDP6_NSTATS 10

// net.inet6.udp6 node numbers (pcblist gets one at creation).
#define UDP6CTL_SENDSPACE 1
#define UDP6CTL_RECVSPACE 2
#define UDP6CTL_LOOPBACKCKSUM 3
#define UDP6CTL_STATS 4

extern "C" {

extern int udp6_sendspace;  // 9216
extern int udp6_recvspace;  // 42080

extern const struct proto_usrreqs udp6_usrreqs;

void udp6_init(void);
void udp6_statinc(unsigned int stat);

// Always 257 (consumed).
int udp6_input(struct mbuf** mp, int* offp, int proto);
// Offers a UDP datagram (header at off) of family af (2 for IPv4 input)
// to the IPv6 sockets bound to src/dst; returns how many took a copy.  m
// stays the caller's.
int udp6_realinput(int af, struct sockaddr_in6* src, struct sockaddr_in6* dst, struct mbuf* m, int off);
// 0 good, -1 bad (counted).
int udp6_input_checksum(struct mbuf* m, const struct udphdr* uh, int off, int len);
// Queues a copy (payload at off) to so; m stays the caller's.
void udp6_sendup(struct mbuf* m, int off, struct sockaddr* src, struct socket* so);
// Consumes m and control on every path.
int udp6_output(struct in6pcb* in6p, struct mbuf* m, struct mbuf* addr, struct mbuf* control, struct lwp* l);
void udp6_notify(struct in6pcb* in6p, int error);
void* udp6_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
int udp6_ctloutput(int op, struct socket* so, struct sockopt* sopt);
int udp6_usrreq(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                struct lwp* l);

}  // extern "C"
