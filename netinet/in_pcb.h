// Internet protocol control blocks: the per-protocol table of pcbs with its
// port, bind and connect hash chains, the header every Internet pcb (IPv4
// and IPv6) starts with, the IPv4 pcb, and bind, connect, the lookups,
// notification and interface purge (netinet/in_pcb.cpp).  The connection
// list and port-range sysctl handlers are in netinet/in_pcb_sysctl.cpp.
//
// Everything here runs under softnet_lock; chain changes of allocation and
// release also block network interrupts.  Addresses and ports are kept in
// network byte order; the hashes work on host-order values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/route.h"  // struct route_cache
#include "netinet/in.h"
#include "netinet/ip.h"
#include "sys/kauth.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

struct ifnet;
struct in6_addr;
struct in6pcb;
struct ip_moptions;
struct lwp;
struct mbuf;
struct rtentry;
struct inpcb_table;

// pcb states, and the chain each one is on besides the queue and the port
// chain.
#define INP_ATTACHED 0   // neither
#define INP_BOUND 1      // bind chain of (local address, local port)
#define INP_CONNECTED 2  // connect chain of the 4-tuple

// port_algo of a pcb that follows its family's selection.
#define PORTALGO_DEFAULT 0xffff

// The common head of every Internet pcb; family tells struct inpcb (2)
// from struct in6pcb (24).
struct pcb_header {
    struct {
        struct pcb_header* le_next;
        struct pcb_header** le_prev;
    } hash_link;  // bind chain (bound) or connect chain (connected)
    struct {
        struct pcb_header* le_next;
        struct pcb_header** le_prev;
    } port_link;  // port chain of the current local port, always
    struct {
        struct pcb_header* tqe_next;
        struct pcb_header** tqe_prev;
    } queue_link;  // the table's queue
    int family;
    void* proto_pcb;  // the transport's own block (TCP's tcpcb), or NULL
    int state;        // INP_*
    int port_algo;    // 0..5, or PORTALGO_DEFAULT
    struct socket* socket;
    struct inpcb_table* table;
};

// A bucket of one of the table's hash arrays (hashinit HT_LIST).
struct pcb_chain_head {
    struct pcb_header* lh_first;
};

struct vtw_class;
struct vtw;
struct vtw_hooks;

// One table per transport protocol, shared by its IPv4 and IPv6 pcbs.
struct inpcb_table {
    struct {
        struct pcb_header* tqh_first;
        struct pcb_header** tqh_last;
    } queue;  // every pcb, newest first
    struct pcb_chain_head* port_table;
    struct pcb_chain_head* bind_table;
    struct pcb_chain_head* connect_table;
    uint32_t port_mask;
    uint32_t bind_mask;
    uint32_t connect_mask;
    uint16_t last_port;      // last ephemeral port of the anonymous range
    uint16_t last_low_port;  // last ephemeral port of the low range
    struct vtw_hooks* vtw_hooks;  // TIME_WAIT vestiges consulted by lookups; NULL: none
};

// flags of struct inpcb.
#define PCBF_RECV_OPTS 0x1            // receive-options switch (no control message)
#define PCBF_RECV_RETOPTS 0x2         // receive reverse-route-options switch
#define PCBF_RECV_DSTADDR 0x4         // report the destination address
#define PCBF_HDR_INCLUDED 0x8         // raw: the user supplies the IP header
#define PCBF_LOW_PORT 0x20            // ephemeral ports from the low range
#define PCBF_EPHEMERAL 0x40           // the local port was chosen by the system
#define PCBF_RECV_IF 0x80             // report the receiving interface
#define PCBF_ESP_IN_UDP_NON_IKE 0x100
#define PCBF_ESP_IN_UDP 0x200
#define PCBF_NO_HEADER 0x400          // raw: deliver without the IP header
#define PCBF_RECV_TTL 0x800           // report the TTL
#define PCBF_RECV_PKTINFO_DST 0x1000  // packet information, destination address
#define PCBF_RECV_PKTINFO_SRC 0x2000  // packet information, source address
#define PCBF_CONTROLOPTS                                                                            \
    (PCBF_RECV_OPTS | PCBF_RECV_RETOPTS | PCBF_RECV_DSTADDR | PCBF_RECV_IF | PCBF_RECV_TTL | \
     PCBF_RECV_PKTINFO_DST | PCBF_RECV_PKTINFO_SRC)

// The IPv4 pcb.  The local address is ip_template's source address field,
// the foreign address its destination address field; 0.0.0.0 is the
// wildcard.
struct inpcb {
    struct pcb_header head;
    struct route_cache route;  // toward the foreign address
    uint16_t foreign_port;     // 0 unless connected
    uint16_t local_port;       // 0 unless bound
    uint32_t flags;            // PCBF_*
    struct ip ip_template;     // tos and ttl copied into every datagram
    struct mbuf* options;      // IP options to insert on output, or NULL
    struct ip_moptions* moptions;
    int error_mtu;     // MTU of the last EMSGSIZE; -1 at allocation
    uint8_t min_ttl;   // smaller TTLs are not delivered; 0 at allocation
    uint8_t defer_port;  // the ephemeral port waits for the foreign address
};
static_assert(offsetof(struct inpcb, head) == 0, "the header comes first");

static inline struct in_addr& inpcb_laddr(struct inpcb* inp) { return inp->ip_template.ip_src; }
static inline struct in_addr& inpcb_faddr(struct inpcb* inp) { return inp->ip_template.ip_dst; }
static inline const struct in_addr& inpcb_laddr(const struct inpcb* inp) { return inp->ip_template.ip_src; }
static inline const struct in_addr& inpcb_faddr(const struct inpcb* inp) { return inp->ip_template.ip_dst; }

static inline struct pcb_header* sotopcb(const struct socket* so) {
    return static_cast<struct pcb_header*>(so->so_pcb);
}
// The socket's IPv4 pcb, or NULL (none, or a pcb of another family).
static inline struct inpcb* sotoinpcb(const struct socket* so) {
    auto* ph = static_cast<struct pcb_header*>(so->so_pcb);
    return ph != nullptr && ph->family == AF_INET ? reinterpret_cast<struct inpcb*>(ph) : nullptr;
}
static inline struct inpcb* pcbtoinpcb(struct pcb_header* ph) {
    return ph != nullptr && ph->family == AF_INET ? reinterpret_cast<struct inpcb*>(ph) : nullptr;
}

// What a TIME_WAIT vestige store reports of one vestige.  The address
// fields hold an IPv4 address in their first 4 bytes.
struct vtw_match {
    uint8_t faddr[16];
    uint8_t laddr[16];
    uint16_t fport;  // network order
    uint16_t lport;  // network order
    uint32_t valid : 1;
    uint32_t ipv4 : 1;
    uint32_t reuse_addr : 1;  // the reuse options of the socket that left it
    uint32_t reuse_port : 1;
    uint32_t v6only : 1;  // an IPv6 vestige whose socket had IPV6_V6ONLY
    uint32_t : 27;
    uint32_t uid;  // its owner's user id
    // What TCP input answers a vestige with, and the store's own.
    uint32_t rcv_nxt;
    uint32_t rcv_wnd;
    uint32_t snd_nxt;
    struct vtw* vtw;
    struct vtw_class* ctl;
};

// The operations of a vestige store attached to a table, in this order.
struct vtw_hooks {
    // An iteration context over the vestiges of a local port.
    void* (*init_ports4)(struct in_addr laddr, uint16_t lport, int wild);
    // Nonzero while it wrote one more vestige of that port into res.
    int (*next_port4)(void* ctx, struct vtw_match* res);
    // Fills res when a vestige of exactly that connection exists.
    void (*lookup4)(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport,
                    struct vtw_match* res);
    void* (*init_ports6)(const struct in6_addr* laddr, uint16_t lport, int wild);
    int (*next_port6)(void* ctx, struct vtw_match* res);
    void (*lookup6)(const struct in6_addr* faddr, uint16_t fport, const struct in6_addr* laddr,
                    uint16_t lport, struct vtw_match* res);
};

// One record of the connection list (sysctl_inpcblist), as user programs
// read it: little-endian, 64-bit fields 8-byte aligned, unused bytes 0.
struct kinfo_pcb {
    uint64_t ki_pcbaddr;   // the pcb; 0 unless the reader is privileged
    uint64_t ki_ppcbaddr;  // proto_pcb; likewise
    uint64_t ki_sockaddr;  // the socket; likewise
    uint32_t ki_family;    // of the socket's domain
    uint32_t ki_type;      // of the socket's protosw row
    uint32_t ki_protocol;  // of that row
    uint32_t ki_pflags;    // the pcb's flags
    uint32_t ki_sostate;
    uint32_t ki_prstate;   // the pcb's state
    uint32_t ki_tstate;    // TCP: the tcpcb's state
    uint32_t ki_tflags;    // TCP: the tcpcb's flags
    uint64_t ki_rcvq;      // bytes in the receive buffer
    uint64_t ki_sndq;      // bytes in the send buffer
    union {
        struct sockaddr_in ki_s4;
        uint8_t ki_s[264];
    } ki_src;  // local address and port
    union {
        struct sockaddr_in ki_d4;
        uint8_t ki_d[264];
    } ki_dst;  // foreign address and port, when connected
    uint64_t ki_unp[5];  // local-domain sockets only
};
static_assert(sizeof(struct kinfo_pcb) == 640, "the connection-list record is 640 bytes");
static_assert(offsetof(struct kinfo_pcb, ki_rcvq) == 56 && offsetof(struct kinfo_pcb, ki_src) == 72 &&
                  offsetof(struct kinfo_pcb, ki_dst) == 336 && offsetof(struct kinfo_pcb, ki_unp) == 600,
              "connection-list record layout");

typedef void (*in_pcb_notify_fn)(struct inpcb* inp, int error);

extern "C" {

// Bucket counts of TCP's and UDP's tables.
extern int tcbhashsize;
extern int udbhashsize;

// May sleep.  The first call also creates the pool "inpcbpl".
void in_pcbinit(struct inpcb_table* table, int bindhashsize, int connecthashsize);
// 0 or ENOBUFS; never sleeps.  so->so_pcb points at the new pcb.
int in_pcballoc(struct socket* so, struct inpcb_table* table);
// nam: an mbuf holding a struct sockaddr_in, or NULL for any address and
// any port.  A failed bind leaves the pcb unbound.
int in_pcbbind(struct inpcb* inp, struct mbuf* nam, struct lwp* l);
// Binds sin's port (an ephemeral one when 0) for the address already in
// the pcb.
int in_pcbbind_port(struct inpcb* inp, struct sockaddr_in* sin, kauth_cred_t cred);
// A destination of 0.0.0.0 or 255.255.255.255 is rewritten in the caller's
// sockaddr.
int in_pcbconnect(struct inpcb* inp, struct mbuf* nam, struct lwp* l);
void in_pcbdisconnect(struct inpcb* inp);
// Frees the pcb and sofree()s the socket, which drops its lock;
// softnet_lock is held again on return.
void in_pcbdetach(struct inpcb* inp);
void in_pcbstate(struct inpcb* inp, int state);

// The pcb of (laddr, lport) with the fewest wildcards, or NULL; a TIME_WAIT
// vestige that matches better is copied into *vp (valid set) instead.
struct inpcb* in_pcblookup_port(struct inpcb_table* table, struct in_addr laddr, u_int lport,
                                int lookup_wildcard, struct vtw_match* vp);
// The pcb of exactly this connection; without one, *vp reports a vestige.
struct inpcb* in_pcblookup_connect(struct inpcb_table* table, struct in_addr faddr, u_int fport,
                                   struct in_addr laddr, u_int lport, struct vtw_match* vp);
// The bound pcb of (laddr, lport), else of (0.0.0.0, lport).
struct inpcb* in_pcblookup_bind(struct inpcb_table* table, struct in_addr laddr, u_int lport);

// How many pcbs of the 4-tuple were notified.
int in_pcbnotify(struct inpcb_table* table, struct in_addr faddr, u_int fport, struct in_addr laddr,
                 u_int lport, int error, in_pcb_notify_fn notify);
// Every pcb with that foreign address; notify may release the pcb.
void in_pcbnotifyall(struct inpcb_table* table, struct in_addr faddr, int error, in_pcb_notify_fn notify);

// The interface is going: its multicast memberships, and cached routes
// through it.
void in_pcbpurgeif0(struct inpcb_table* table, struct ifnet* ifp);
void in_pcbpurgeif(struct inpcb_table* table, struct ifnet* ifp);

void in_losing(struct inpcb* inp);
void in_rtchange(struct inpcb* inp, int error);
struct rtentry* in_pcbrtentry(struct inpcb* inp);

// Write a struct sockaddr_in (length 16) into nam.
void in_setsockaddr(struct inpcb* inp, struct mbuf* nam);
void in_setpeeraddr(struct inpcb* inp, struct mbuf* nam);

// Connection-list handler of every Internet protocol: the node's data is
// the table; 640-byte records (struct kinfo_pcb).
int sysctl_inpcblist(SYSCTLFN_ARGS);
// Port-range nodes of net.inet.ip (10, 11, 16, 17) and net.inet6.ip6
// (28, 29, 30, 31).
int sysctl_net_inet_ip_ports(SYSCTLFN_ARGS);

// The IPv6 pcb lookup by port, for IPv6 sockets bound to IPv4-mapped
// addresses (net/inet6_standin.cpp until IPv6 exists).
struct in6pcb* in6_pcblookup_port(struct inpcb_table* table, const struct in6_addr* laddr, u_int lport,
                                  int lookup_wildcard, struct vtw_match* vp);

}  // extern "C"
