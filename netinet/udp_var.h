// UDP over IPv4: the pcb table shared with UDP over IPv6, settings,
// statistics and entry points (netinet/udp_usrreq.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct inpcb;
struct inpcb_table;
struct ip;
struct lwp;
struct mbuf;
struct proto_usrreqs;
struct sockaddr;
struct sockaddr_in;
struct socket;
struct sockopt;
struct udphdr;

// Statistic indices of udpstat_percpu (UDP over IPv6 counts here too).
#define UDP_STAT_IPACKETS 0     // datagrams received
#define UDP_STAT_HDROPS 1       // header could not be made contiguous
#define UDP_STAT_BADSUM 2       // bad checksum
#define UDP_STAT_BADLEN 3       // UDP length past the IP payload or below 8
#define UDP_STAT_NOPORT 4       // unicast to a port nobody listens on
#define UDP_STAT_NOPORTBCAST 5  // broadcast or multicast nobody took
#define UDP_STAT_FULLSOCK 6     // receive buffer full
#define UDP_STAT_PCBHASHMISS 7  // connect-hash misses before the bind hash
#define UDP_STAT_OPACKETS 8     // datagrams sent
#define UDP_NSTATS 9

// net.inet.udp node numbers (pcblist gets one at creation).
#define UDPCTL_CHECKSUM 1
#define UDPCTL_SENDSPACE 2
#define UDPCTL_RECVSPACE 3
#define UDPCTL_LOOPBACKCKSUM 4
#define UDPCTL_STATS 5

// Bind and connect hash size of udbtable (udbhashsize, netinet/in_pcb.h).
#define UDBHASHSIZE 128

extern "C" {

extern struct inpcb_table udbtable;

// Settings (net.inet.udp).
extern int udpcksum;
extern int udp_sendspace;
extern int udp_recvspace;
extern int udp_do_loopback_cksum;

extern const struct proto_usrreqs udp_usrreqs;

void udp_init(void);
// The one-time set-up shared by UDP over IPv4 and IPv6.
void udp_init_common(void);
void udp_statinc(unsigned int stat);

void udp_input(struct mbuf* m, int off, int proto);
int udp_output(struct mbuf* m, struct inpcb* inp);
// Queues a copy of the datagram (UDP header at off) to so; m stays the
// caller's.
void udp4_sendup(struct mbuf* m, int off, struct sockaddr* src, struct socket* so);
// 0 when the checksum of the datagram at off of family af is good, -1 when not.
int udp_input_checksum(int af, struct mbuf* m, const struct udphdr* uh, int off, int len);

void* udp_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
void udp_notify(struct inpcb* inp, int error);
int udp_ctloutput(int op, struct socket* so, struct sockopt* sopt);
int udp_usrreq(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
               struct lwp* l);

}  // extern "C"
