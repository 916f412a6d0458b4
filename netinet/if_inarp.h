// ARP and reverse ARP for IPv4 (netinet/if_arp.cpp): the per-route
// resolution record, the statistics, the tunables, and the entry points the
// Ethernet layer, IPv4 address configuration and the debugger call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "net/if_arp.h"

struct domain;
struct percpu;
struct mbuf;
struct rtentry;
struct rt_addrinfo;
struct sockaddr;

// The route flag asking for a gratuitous request when the route is added.
#ifndef RTF_ANNOUNCE
#define RTF_ANNOUNCE 0x20000
#endif

// One per ARP route (kern_malloc), on the list `llinfo_arp`, newest first.
struct llinfo_arp {
    struct {
        struct llinfo_arp* le_next;
        struct llinfo_arp** le_prev;
    } la_link;
    struct rtentry* la_rt;
    struct mbuf* la_hold;  // the last packet sent while unresolved
    long la_asked;         // requests since the last resolution
};

// A host socket address of family 2 with the proxy marker of published
// (proxy) ARP entries in its last field: a lookup with sin_other =
// SIN_PROXY only finds routes published for proxy answers.  Addresses in
// network order, as in struct sockaddr_in, whose first eight bytes it shares.
struct sockaddr_inarp {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint32_t sin_srcaddr;
    uint16_t sin_tos;
    uint16_t sin_other;
};
static_assert(sizeof(struct sockaddr_inarp) == 16 && offsetof(struct sockaddr_inarp, sin_other) == 14,
              "sockaddr_inarp layout");
#define SIN_PROXY 1

// Statistics: indexes into the per-CPU array `arpstat_percpu`.
#define ARP_STAT_SNDTOTAL 0     // packets sent
#define ARP_STAT_SNDREPLY 1     // replies sent
#define ARP_STAT_SENDREQUEST 2  // requests sent
#define ARP_STAT_RCVTOTAL 3     // packets received
#define ARP_STAT_RCVREQUEST 4   // requests received
#define ARP_STAT_RCVREPLY 5     // replies received
#define ARP_STAT_RCVMCAST 6     // link-layer broadcast or multicast
#define ARP_STAT_RCVBADPROTO 7  // protocol other than IPv4
#define ARP_STAT_RCVBADLEN 8    // truncated, or wrong hardware length
#define ARP_STAT_RCVZEROTPA 9   // target protocol address 0.0.0.0
#define ARP_STAT_RCVZEROSPA 10  // sender protocol address 0.0.0.0
#define ARP_STAT_RCVNOINT 11    // no IPv4 address on the interface
#define ARP_STAT_RCVLOCALSHA 12 // our own link address as sender
#define ARP_STAT_RCVBCASTSHA 13 // broadcast link address as sender
#define ARP_STAT_RCVLOCALSPA 14 // duplicate IP address
#define ARP_STAT_RCVOVERPERM 15 // refused overwrite of a static entry
#define ARP_STAT_RCVOVERINT 16  // refused overwrite from another interface
#define ARP_STAT_RCVOVER 17     // entry overwritten by a new link address
#define ARP_STAT_RCVLENCHG 18   // link address length changed
#define ARP_STAT_DFRTOTAL 19    // packets held for resolution
#define ARP_STAT_DFRSENT 20     // held packets sent after resolution
#define ARP_STAT_DFRDROPPED 21  // held packets dropped
#define ARP_STAT_ALLOCFAIL 22   // ARP records that could not be made
#define ARP_NSTATS 23

extern "C" {

// The legacy input queue of ARP frames (soft interrupt NETISR_ARP).
extern struct ifq arpintrq;

extern struct percpu* arpstat_percpu;
extern struct domain arpdomain;

// Tunables, in seconds except arp_maxtries.
extern int arpt_prune;
extern int arpt_keep;
extern int arpt_down;
extern int arpt_refresh;
extern int arp_maxtries;
extern int useloopback;
extern int log_movements;
extern int log_permanent_modify;
extern int log_wrong_iface;

extern int arp_inuse;
extern int arp_allocated;

void arp_statinc(unsigned int stat);

// Announces the address with a gratuitous request (unless it is 0.0.0.0)
// and makes ARP the route hook of the address.
void arp_ifinit(struct ifnet* ifp, struct ifaddr* ifa);
void arp_rtrequest(int req, struct rtentry* rt, const struct rt_addrinfo* info);

// true with the link address written to desten (destlen bytes at most);
// false when the packet is held waiting for the address, or freed.
bool arpresolve(struct ifnet* ifp, struct rtentry* rt, struct mbuf* m, const struct sockaddr* dst,
                uint8_t* desten, size_t destlen);
// Broadcasts a request for tip from sip; addresses in network order.
void arprequest(struct ifnet* ifp, const uint32_t* sip, const uint32_t* tip, const uint8_t* enaddr);

// The ARP soft interrupt, and its input of one packet (the interface from
// the packet header); both consume the packet.
void arpintr(void* arg);
void in_arpinput(struct mbuf* m);

void revarpinput(struct mbuf* m);
void revarprequest(struct ifnet* ifp);
// Asks for our own address; 0 with both written, or ENETUNREACH.
int revarpwhoarewe(struct ifnet* ifp, uint32_t* serv_in, uint32_t* clnt_in);

void arp_init(void);
void arp_drainstub(void);
void arp_fasttimo(void);
void arp_drain(void);
int arpioctl(unsigned long cmd, void* data);

// Up to 16 bytes of a link address as "xx:xx:...", in one of three static
// buffers used in turn.
const char* lla_snprintf(const uint8_t* adrp, int len);

// The debugger's "show arptab".
void db_show_arptab(void);

}  // extern "C"
