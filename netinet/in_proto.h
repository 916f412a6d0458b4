// The Internet domain (family 2): its record, the protocol switch and
// the tables over it, and the routines the switch rows name.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "netinet/in.h"
#include "sys/domain.h"
#include "sys/protosw.h"

struct inpcb;
struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;

// Rows of inetsw.
#define INETSW_NROWS 9
#define INETSW_IP 0
#define INETSW_UDP 1
#define INETSW_TCP 2
#define INETSW_RAW 3
#define INETSW_ICMP 4
#define INETSW_IPV4 5
#define INETSW_IPV6 6
#define INETSW_IGMP 7
#define INETSW_RAWWILD 8

extern "C" {

extern struct domain inetdomain;
extern const struct protosw inetsw[INETSW_NROWS];
// IP protocol number -> row of inetsw (ip_init fills it).
extern u_char ip_protox[IPPROTO_MAX];
// Control command (PRC_*) -> the error reported to sockets, 0 for none.
extern const int inetctlerrmap[PRC_NCMDS];

// The domain's accessors: the sin_addr bytes, and in *lenp (when given)
// how many of them the address's own length covers (0..4).
void* sockaddr_in_addr(struct sockaddr* sa, socklen_t* lenp);
const void* sockaddr_in_const_addr(const struct sockaddr* sa, socklen_t* lenp);

// The control slots of the UDP, TCP and raw rows: each calls its
// protocol's routine with the same arguments.
void* udp_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);
int udp_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt);
void* tcp_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);
int tcp_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt);
void* rip_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);
int rip_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt);

// ---- The routines of the rows.  Input: (packet, IP header length,
// protocol); the packet is the callee's.
// UDP.
void udp_init(void);
void udp_input(struct mbuf* m, int off, int proto);
void* udp_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
int udp_ctloutput(int op, struct socket* so, struct sockopt* sopt);
extern const struct proto_usrreqs udp_usrreqs;
// TCP.
void tcp_init(void);
void tcp_input(struct mbuf* m, int off, int proto);
void* tcp_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
int tcp_ctloutput(int op, struct socket* so, struct sockopt* sopt);
void tcp_fasttimo(void);
void tcp_drainstub(void);
extern const struct proto_usrreqs tcp_usrreqs;
// Raw IP.
void rip_init(void);
void rip_input(struct mbuf* m, int off, int proto);
// Consumes m.
int rip_output(struct mbuf* m, struct inpcb* inp);
void* rip_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
int rip_ctloutput(int op, struct socket* so, struct sockopt* sopt);
extern const struct proto_usrreqs rip_usrreqs;
// ICMP.
void icmp_init(void);
void icmp_input(struct mbuf* m, int off, int proto);
// IGMP.
void igmp_init(void);
void igmp_input(struct mbuf* m, int off, int proto);
void igmp_fasttimo(void);
void igmp_slowtimo(void);
// IP-in-IP encapsulation (tunnels): packets no tunnel takes go to rip_input.
void encap_init(void);
void encap4_input(struct mbuf* m, int off, int proto);

}  // extern "C"
