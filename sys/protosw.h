// Protocol switches: how the socket layer reaches a protocol.  Each
// domain keeps an array of `struct protosw`; each entry names the
// protocol's user-request table, `struct proto_usrreqs`, whose 20 slots
// every protocol fills (a slot that does not apply returns EOPNOTSUPP).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

struct domain;
struct ifnet;
struct lwp;
struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct stat;

// The socket operations of a protocol, in slot order.
struct proto_usrreqs {
    int (*pr_attach)(struct socket* so, int proto);
    void (*pr_detach)(struct socket* so);
    int (*pr_accept)(struct socket* so, struct mbuf* nam);
    int (*pr_connect)(struct socket* so, struct mbuf* nam, struct lwp* l);
    int (*pr_connect2)(struct socket* so, struct socket* so2);
    int (*pr_bind)(struct socket* so, struct mbuf* nam, struct lwp* l);
    int (*pr_listen)(struct socket* so, struct lwp* l);
    int (*pr_disconnect)(struct socket* so);
    int (*pr_shutdown)(struct socket* so);
    int (*pr_abort)(struct socket* so);
    int (*pr_ioctl)(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);
    int (*pr_stat)(struct socket* so, struct stat* sb);
    int (*pr_peeraddr)(struct socket* so, struct mbuf* nam);
    int (*pr_sockaddr)(struct socket* so, struct mbuf* nam);
    int (*pr_rcvd)(struct socket* so, int flags, struct lwp* l);
    int (*pr_recvoob)(struct socket* so, struct mbuf* m, int flags);
    // The callee owns both chains.
    int (*pr_send)(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l);
    int (*pr_sendoob)(struct socket* so, struct mbuf* m, struct mbuf* control);
    int (*pr_purgeif)(struct socket* so, struct ifnet* ifp);
    // The generic request entry.
    int (*pr_usrreq)(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                     struct lwp* l);
};

struct protosw {
    int pr_type;                     // socket type served
    struct domain* pr_domain;        // the owning domain
    short pr_protocol;               // protocol number
    short pr_flags;                  // PR_*
    void (*pr_input)(struct mbuf* m, int off, int proto);
    int (*pr_output)(struct mbuf* m, ...);
    void* (*pr_ctlinput)(int cmd, const struct sockaddr* sa, void* arg);
    int (*pr_ctloutput)(int op, struct socket* so, struct sockopt* sopt);
    const struct proto_usrreqs* pr_usrreqs;
    void (*pr_init)(void);
    void (*pr_fasttimo)(void);  // every 200 ms
    void (*pr_slowtimo)(void);  // every 500 ms
    void (*pr_drain)(void);
};

// Protocol flags.
#define PR_ATOMIC 0x01        // each send is one record
#define PR_ADDR 0x02          // each record carries the sender's address
#define PR_CONNREQUIRED 0x04  // a connection is required
#define PR_WANTRCVD 0x08      // wants pr_rcvd after the user read
#define PR_RIGHTS 0x10        // passes access rights
#define PR_LISTEN 0x20        // supports listening
#define PR_LASTHDR 0x40
#define PR_ABRTACPTDIS 0x80   // accept of an already disconnected connection fails
#define PR_PURGEIF 0x100      // purge on interface detach

// ctloutput operations.
#define PRCO_GETOPT 0
#define PRCO_SETOPT 1

// Control-input commands (pfctlinput).
#define PRC_IFDOWN 0
#define PRC_ROUTEDEAD 1
#define PRC_IFUP 2
#define PRC_QUENCH2 3
#define PRC_QUENCH 4
#define PRC_MSGSIZE 5
#define PRC_HOSTDEAD 6
#define PRC_HOSTUNREACH 7
#define PRC_UNREACH_NET 8
#define PRC_UNREACH_HOST 9
#define PRC_UNREACH_PROTOCOL 10
#define PRC_UNREACH_PORT 11
#define PRC_UNREACH_NEEDFRAG 12
#define PRC_UNREACH_SRCFAIL 13
#define PRC_REDIRECT_NET 14
#define PRC_REDIRECT_HOST 15
#define PRC_REDIRECT_TOSNET 16
#define PRC_REDIRECT_TOSHOST 17
#define PRC_TIMXCEED_INTRANS 18
#define PRC_TIMXCEED_REASS 19
#define PRC_PARAMPROB 20
#define PRC_NCMDS 21

// The generic request codes of pr_usrreq.
#define PRU_ATTACH 0
#define PRU_DETACH 1
#define PRU_BIND 2
#define PRU_LISTEN 3
#define PRU_CONNECT 4
#define PRU_ACCEPT 5
#define PRU_DISCONNECT 6
#define PRU_SHUTDOWN 7
#define PRU_RCVD 8
#define PRU_SEND 9
#define PRU_ABORT 10
#define PRU_CONTROL 11
#define PRU_SENSE 12
#define PRU_RCVOOB 13
#define PRU_SENDOOB 14
#define PRU_SOCKADDR 15
#define PRU_PEERADDR 16
#define PRU_CONNECT2 17
#define PRU_FASTTIMO 18
#define PRU_SLOWTIMO 19
#define PRU_PROTORCV 20
#define PRU_PROTOSEND 21
#define PRU_PURGEIF 22
#define PRU_NREQ 23
