// The Internet6 domain (family 24): its record, the protocol switch, the
// next-header map over it, and the routines the rows name that belong to
// the domain itself (in6_proto.cpp).
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "netinet/in.h"
#include "sys/domain.h"
#include "sys/protosw.h"

struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;

// Rows of inet6sw.
#define INET6SW_NROWS 12
#define INET6SW_IP6 0
#define INET6SW_UDP 1
#define INET6SW_TCP 2
#define INET6SW_RAW 3
#define INET6SW_ICMP6 4
#define INET6SW_DSTOPTS 5
#define INET6SW_ROUTING 6
#define INET6SW_FRAGMENT 7
#define INET6SW_IPV4 8
#define INET6SW_IPV6 9
#define INET6SW_PIM 10
#define INET6SW_RAWWILD 11

// An IPv6 input slot: takes the packet pointer and the offset of the
// header it handles; returns the following next header with *offp
// advanced (and *mp possibly replaced), or 257 when it consumed the packet.
typedef int (*ip6_input_fn)(struct mbuf** mp, int* offp, int proto);

extern "C" {

extern struct domain inet6domain;
// Rows as struct protosw sees them; pr_input is empty, since IPv6 inputs
// have their own signature: inet6sw_input holds them, row for row.
extern const struct protosw inet6sw[INET6SW_NROWS];
extern const ip6_input_fn inet6sw_input[INET6SW_NROWS];
// Next header -> row of inet6sw (ip6_init fills it).
extern uint8_t ip6_protox[IPPROTO_MAX];

// The domain's init: IPv6 is present from here on.
void in6_init(void);
// Init of the TCP row: IPv6 path-MTU changes reach TCP; TCP's state for a
// 40-byte network header.
void tcp6_init(void);

// Control slots: each calls its protocol's routine with the same arguments
// (TCP's control output is the IPv4 domain's tcp_ctloutput_wrapper).
void* encap6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);
int icmp6_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt);
int rip6_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt);
void* rip6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);
void* tcp6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);
int udp6_ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt);
void* udp6_ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* arg);

// IPv6 tunnels (the network pseudo-interfaces): packets no tunnel takes
// go to the raw input.
int encap6_input(struct mbuf** mp, int* offp, int proto);
void* encap6_ctlinput(int cmd, const struct sockaddr* sa, void* arg);

}  // extern "C"
