// Raw IPv4 sockets: the pcb table and the entry points the protocol
// switch does not name (netinet/raw_ip.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct in_addr;
struct inpcb;
struct inpcb_table;
struct lwp;
struct mbuf;
struct proto_usrreqs;
struct sockaddr;
struct socket;
struct sockopt;

// Socket buffer space of a raw socket.
#define RIP_SENDSPACE 8192
#define RIP_RECVSPACE 8192

// net.inet.raw hangs under net.inet as node 255 (the raw protocol number).
#define RIPCTL_NODE 255

extern "C" {

extern struct inpcb_table rawcbtable;
extern const struct proto_usrreqs rip_usrreqs;

void rip_init(void);
void rip_input(struct mbuf* m, int off, int proto);
void* rip_ctlinput(int cmd, const struct sockaddr* sa, void* arg);
int rip_ctloutput(int op, struct socket* so, struct sockopt* sopt);

// The address checks of connect and send; nam's address becomes the
// foreign address.
int rip_connect_pcb(struct inpcb* inp, struct mbuf* nam);
// Calls notify(pcb, errno) for every IPv4 pcb of table with protocol 0 or
// proto connected from laddr to faddr; returns how many.
int rip_pcbnotify(struct inpcb_table* table, struct in_addr faddr, struct in_addr laddr, int proto, int errno_,
                  void (*notify)(struct inpcb*, int));
int rip_usrreq(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
               struct lwp* l);

}  // extern "C"
