// Raw IPv6 sockets: the pcb table, the counters and the entry points the
// protocol switch, ICMPv6, PIM and the tunnels call (netinet6/raw_ip6.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/sysctl.h"

struct inpcb_table;
struct mbuf;
struct proto_usrreqs;
struct sockaddr;
struct sockaddr_in6;
struct socket;
struct sockopt;

// Socket buffer space of a raw IPv6 socket.
#define RIP6_SENDSPACE 8192
#define RIP6_RECVSPACE 8192

// Any of these pcb flag bits asks for control messages on input.
#define RIP6_CONTROL_FLAGS 0xc07f0000u

// Counters of rip6stat_percpu.
#define RIP6_STAT_IPACKETS 0   // handed to raw input
#define RIP6_STAT_ISUM 1       // checksum verifications made
#define RIP6_STAT_BADSUM 2     // verifications that failed
#define RIP6_STAT_NOSOCK 3     // taken by no socket
#define RIP6_STAT_NOSOCKMCAST 4  // of those, link-level multicast
#define RIP6_STAT_FULLSOCK 5   // lost to a full receive buffer
#define RIP6_STAT_OPACKETS 6   // sent by sockets other than ICMPv6 ones
#define RIP6_NSTATS 7

// net.inet6.raw6 and its statistics node.
#define RAW6CTL_NODE 255
#define RAW6CTL_STATS 1

// What rip6_input and the other IPv6 input routines return: consumed.
#define RIP6_INPUT_DONE 257

struct percpu;

extern "C" {

extern struct inpcb_table raw6cbtable;
extern const struct proto_usrreqs rip6_usrreqs;
extern struct percpu* rip6stat_percpu;  // RIP6_NSTATS uint64_t per CPU

void rip6_statinc(u_int stat);
void rip6_init(void);
// Always consumes *mp; returns RIP6_INPUT_DONE.
int rip6_input(struct mbuf** mp, int* offp, int proto);
// Consumes m and control on every path.
int rip6_output(struct mbuf* m, struct socket* so, struct sockaddr_in6* dst, struct mbuf* control);
void* rip6_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
int rip6_ctloutput(int op, struct socket* so, struct sockopt* sopt);
int rip6_usrreq(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                struct lwp* l);
int sysctl_net_inet6_raw6_stats(SYSCTLFN_ARGS);

}  // extern "C"
