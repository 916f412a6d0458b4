// Network interfaces: the interface record every driver fills and hands to
// if_attach, the send queue, protocol address records, the per-interface
// ioctl lock, the user request records of the interface ioctls, and the
// interface layer's calls (net/if.cpp).
//
// The interface list, the index tables and the address lists have no lock
// of their own: they change in thread context at network priority and are
// read by code at network priority or under softnet_lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/socket.h"

struct ifnet;
struct ifaddr;
struct lwp;
struct mbuf;
struct percpu;
struct pfil_head;
struct rtentry;
struct rt_addrinfo;
struct socket;
struct sockaddr_dl;
struct sysctllog;
struct sysctlnode;

#define IFNAMSIZ 16
#define IF_NAMESIZE IFNAMSIZ

// Families indexing the per-family data slots (AF_MAX).
#define IF_AFDATA_SLOTS 35

// ---- Interface flags.
#define IFF_UP 0x0001
#define IFF_BROADCAST 0x0002
#define IFF_DEBUG 0x0004  // the user's; no effect here
#define IFF_LOOPBACK 0x0008
#define IFF_POINTOPOINT 0x0010
#define IFF_NOTRAILERS 0x0020  // the user's; no effect here
#define IFF_RUNNING 0x0040
#define IFF_NOARP 0x0080
#define IFF_PROMISC 0x0100
#define IFF_ALLMULTI 0x0200
#define IFF_OACTIVE 0x0400
#define IFF_SIMPLEX 0x0800
#define IFF_LINK0 0x1000
#define IFF_LINK1 0x2000
#define IFF_LINK2 0x4000
#define IFF_MULTICAST 0x8000
// Owned by the kernel and drivers, and those a user may set.
#define IFF_CANTCHANGE 0x8f52
#define IFF_USERFLAGS 0x70ad

// Link states.
#define LINK_STATE_UNKNOWN 0
#define LINK_STATE_DOWN 1
#define LINK_STATE_UP 2

// Interface types used here.
#define IFT_OTHER 0x01
#define IFT_ETHER 0x06
#define IFT_PPP 0x17
#define IFT_LOOP 0x18

// Offload capabilities and the checksum work they stand for.
#define IFCAP_CSUM_IPv4_Rx 0x00100
#define IFCAP_CSUM_IPv4_Tx 0x00200
#define IFCAP_CSUM_TCPv4_Rx 0x00400
#define IFCAP_CSUM_TCPv4_Tx 0x00800
#define IFCAP_CSUM_UDPv4_Rx 0x01000
#define IFCAP_CSUM_UDPv4_Tx 0x02000
#define IFCAP_CSUM_TCPv6_Rx 0x04000
#define IFCAP_CSUM_TCPv6_Tx 0x08000
#define IFCAP_CSUM_UDPv6_Rx 0x10000
#define IFCAP_CSUM_UDPv6_Tx 0x20000

// The interface data the statistics requests copy whole: 136 bytes on
// every machine.
struct if_timestamp {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t tv_pad;
};

struct if_data {
    uint8_t ifi_type;
    uint8_t ifi_addrlen;
    uint8_t ifi_hdrlen;
    uint8_t ifi_pad;
    int ifi_link_state;
    uint64_t ifi_mtu;
    int64_t ifi_metric;
    uint64_t ifi_baudrate;
    uint64_t ifi_ipackets;
    uint64_t ifi_ierrors;
    uint64_t ifi_opackets;
    uint64_t ifi_oerrors;
    uint64_t ifi_collisions;
    uint64_t ifi_ibytes;
    uint64_t ifi_obytes;
    uint64_t ifi_imcasts;
    uint64_t ifi_omcasts;
    uint64_t ifi_iqdrops;
    uint64_t ifi_noproto;
    struct if_timestamp ifi_lastchange;
};
static_assert(sizeof(struct if_data) == 136, "interface data is 136 bytes");
static_assert(offsetof(struct if_data, ifi_mtu) == 8 && offsetof(struct if_data, ifi_ipackets) == 32 &&
                  offsetof(struct if_data, ifi_lastchange) == 120,
              "interface data layout");

// A queue of packets chained through m_nextpkt: an interface's send queue
// and the legacy input queues.  The lock, when set, is taken for every
// enqueue and purge.
struct ifq {
    struct mbuf* ifq_head;
    struct mbuf* ifq_tail;
    int ifq_len;
    int ifq_maxlen;
    int ifq_drops;
    kmutex_t* ifq_lock;
};

#define IF_QFULL(ifq) ((ifq)->ifq_len >= (ifq)->ifq_maxlen)
#define IF_DROP(ifq) ((ifq)->ifq_drops++)
#define IF_IS_EMPTY(ifq) ((ifq)->ifq_len == 0)

// Serialises the ioctls of one interface and lets detach wait for them:
// an entry is counted on the caller's CPU before the mutex is taken, the
// exit under it.
struct ifnet_lock {
    kmutex_t il_lock;
    uint64_t il_nexit;
    struct percpu* il_nenter;  // uint64_t per CPU
    kcondvar_t il_emptied;
};

struct ifaddr_data {
    uint64_t ifad_inbytes;
    uint64_t ifad_outbytes;
};

// A protocol address of an interface.  Records come from kern_malloc
// (zero-filled); whoever drops the last reference frees the record with
// ifafree.
struct ifaddr {
    struct sockaddr* ifa_addr;
    struct sockaddr* ifa_dstaddr;  // or the broadcast address
#define ifa_broadaddr ifa_dstaddr
    struct sockaddr* ifa_netmask;
    struct ifnet* ifa_ifp;
    struct {
        struct ifaddr* tqe_next;
        struct ifaddr** tqe_prev;
    } ifa_list;
    struct ifaddr_data ifa_data;
    void (*ifa_rtrequest)(int cmd, struct rtentry* rt, const struct rt_addrinfo* info);
    u_int ifa_flags;
    int ifa_refcnt;
    int ifa_metric;
    struct ifaddr* (*ifa_getifa)(struct ifaddr* ifa, const struct sockaddr* dst);
    uint32_t* ifa_seqno;
    int16_t ifa_preference;
};
#define IFA_ROUTE 0x1  // a route is installed through this address

struct ifnet {
    void* if_softc;
    struct {
        struct ifnet* tqe_next;
        struct ifnet** tqe_prev;
    } if_list;
    struct {
        struct ifaddr* tqh_first;
        struct ifaddr** tqh_last;
    } if_addrlist;
    char if_xname[IFNAMSIZ];
    int if_pcount;
    void* if_bpf;
    uint16_t if_index;
    short if_timer;
    short if_flags;
    struct if_data if_data;
    int (*if_output)(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
    void (*if_input)(struct ifnet* ifp, struct mbuf* m);
    void (*if_start)(struct ifnet* ifp);
    int (*if_ioctl)(struct ifnet* ifp, u_long cmd, void* data);
    int (*if_init)(struct ifnet* ifp);
    void (*if_stop)(struct ifnet* ifp, int disable);
    void (*if_watchdog)(struct ifnet* ifp);
    void (*if_drain)(struct ifnet* ifp);
    struct ifq if_snd;
    struct ifaddr* if_dl;                // the active link address
    const struct sockaddr_dl* if_sadl;   // its address
    struct ifaddr* if_hwdl;              // the factory one, or NULL
    const uint8_t* if_broadcastaddr;
    void* if_bridge;
    void* if_bridgeif;
    int if_dlt;
    struct pfil_head* if_pfil;
    uint64_t if_capabilities;
    uint64_t if_capenable;
    int if_csum_flags_tx;
    int if_csum_flags_rx;
    void* if_afdata[IF_AFDATA_SLOTS];
    void* if_agrprivate;
    uint64_t if_index_gen;
    struct sysctllog* if_sysctl_log;
    int (*if_initaddr)(struct ifnet* ifp, struct ifaddr* ifa, bool src);
    int (*if_mcastop)(struct ifnet* ifp, u_long cmd, const struct sockaddr* sa);
    int (*if_setflags)(struct ifnet* ifp, short flags);
    struct ifnet_lock* if_ioctl_lock;
};

#define if_type if_data.ifi_type
#define if_addrlen if_data.ifi_addrlen
#define if_hdrlen if_data.ifi_hdrlen
#define if_link_state if_data.ifi_link_state
#define if_mtu if_data.ifi_mtu
#define if_metric if_data.ifi_metric
#define if_baudrate if_data.ifi_baudrate
#define if_ipackets if_data.ifi_ipackets
#define if_ierrors if_data.ifi_ierrors
#define if_opackets if_data.ifi_opackets
#define if_oerrors if_data.ifi_oerrors
#define if_collisions if_data.ifi_collisions
#define if_ibytes if_data.ifi_ibytes
#define if_obytes if_data.ifi_obytes
#define if_imcasts if_data.ifi_imcasts
#define if_omcasts if_data.ifi_omcasts
#define if_iqdrops if_data.ifi_iqdrops
#define if_noproto if_data.ifi_noproto
#define if_lastchange if_data.ifi_lastchange

#define IFADDR_FIRST(ifp) ((ifp)->if_addrlist.tqh_first)
#define IFADDR_NEXT(ifa) ((ifa)->ifa_list.tqe_next)
#define IFADDR_FOREACH(ifa, ifp) for ((ifa) = IFADDR_FIRST(ifp); (ifa) != NULL; (ifa) = IFADDR_NEXT(ifa))
#define IFNET_FIRST() (ifnet_list.tqh_first)
#define IFNET_NEXT(ifp) ((ifp)->if_list.tqe_next)
#define IFNET_FOREACH(ifp) for ((ifp) = IFNET_FIRST(); (ifp) != NULL; (ifp) = IFNET_NEXT(ifp))

// ---- The user request records of the interface ioctls.
struct ifreq {
    char ifr_name[IFNAMSIZ];
    union {
        struct sockaddr ifru_addr;
        struct sockaddr ifru_dstaddr;
        struct sockaddr ifru_broadaddr;
        struct sockaddr_storage ifru_space;
        short ifru_flags;
        int ifru_metric;
        int ifru_mtu;
        int ifru_dlt;
        u_int ifru_value;
        int ifru_index;
        int ifru_media;
        void* ifru_data;  // a request's own record, in the caller's space
    } ifr_ifru;
};
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_dstaddr
#define ifr_broadaddr ifr_ifru.ifru_broadaddr
#define ifr_space ifr_ifru.ifru_space
#define ifr_flags ifr_ifru.ifru_flags
#define ifr_metric ifr_ifru.ifru_metric
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_dlt ifr_ifru.ifru_dlt
#define ifr_value ifr_ifru.ifru_value
#define ifr_index ifr_ifru.ifru_index
#define ifr_media ifr_ifru.ifru_media
static_assert(sizeof(struct ifreq) == 144 && offsetof(struct ifreq, ifr_ifru) == 16, "ifreq layout");

// The interface list request (buffer of ifreq records).
struct if_listreq {
    int ifl_len;
    union {
        char* iflu_buf;
        struct ifreq* iflu_req;
    } ifl_ifclu;
};
#define ifl_buf ifl_ifclu.iflu_buf
#define ifl_req ifl_ifclu.iflu_req

struct if_clonerreq {
    int ifcr_total;
    int ifcr_count;
    char* ifcr_buffer;  // count names of IFNAMSIZ bytes
};

struct if_capreq {
    char ifcr_name[IFNAMSIZ];
    uint64_t ifcr_capabilities;
    uint64_t ifcr_capenable;
};
static_assert(sizeof(struct if_capreq) == 32, "if_capreq layout");

struct if_datareq {
    char ifdr_name[IFNAMSIZ];
    struct if_data ifdr_data;
};
static_assert(sizeof(struct if_datareq) == 152 && offsetof(struct if_datareq, ifdr_data) == 16,
              "if_datareq layout");

struct if_prefreq {
    char ifpref_name[IFNAMSIZ];
    int16_t ifpref_pref;
    struct sockaddr_storage ifpref_addr;
};
static_assert(sizeof(struct if_prefreq) == 152 && offsetof(struct if_prefreq, ifpref_addr) == 24,
              "if_prefreq layout");

struct if_linkaddrreq {
    char iflr_name[IFNAMSIZ];
    uint32_t iflr_flags;
#define IFLR_PREFIX 0x8000
#define IFLR_ACTIVE 0x4000
#define IFLR_FACTORY 0x2000
    uint32_t iflr_prefixlen;
    struct sockaddr_storage iflr_addr;
    struct sockaddr_storage iflr_dstaddr;
};
static_assert(sizeof(struct if_linkaddrreq) == 280 && offsetof(struct if_linkaddrreq, iflr_addr) == 24 &&
                  offsetof(struct if_linkaddrreq, iflr_dstaddr) == 152,
              "if_linkaddrreq layout");

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct if_listreq) == 8, "if_listreq layout");
static_assert(sizeof(struct if_clonerreq) == 12, "if_clonerreq layout");
#endif

// ---- Cloners: pseudo-interfaces made on demand ("lo0").
struct if_clone {
    struct {
        struct if_clone* le_next;
        struct if_clone** le_prev;
    } ifc_list;
    const char* ifc_name;
    int ifc_namelen;
    int (*ifc_create)(struct if_clone* ifc, int unit);
    int (*ifc_destroy)(struct ifnet* ifp);
};
#define IF_CLONE_INITIALIZER(name, create, destroy) \
    { {nullptr, nullptr}, name, sizeof(name) - 1, create, destroy }

// What the routing socket's interface announcement says.
#define IFAN_ARRIVAL 0
#define IFAN_DEPARTURE 1

// Filter-hook events of if_pfil.
#define PFIL_IFNET_ATTACH 0
#define PFIL_IFNET_DETACH 1

extern "C" {

extern struct ifnet_head {
    struct ifnet* tqh_first;
    struct ifnet** tqh_last;
} ifnet_list;
extern struct ifnet** ifindex2ifnet;
extern struct ifaddr** ifnet_addrs;
extern size_t if_indexlim;
extern int ifqmaxlen;  // 256: a send queue's default limit
extern struct pfil_head* if_pfil;
extern kmutex_t if_clone_mtx;
extern int if_cloners_count;

// Start-up: before autoconfiguration, then after it (with the domains).
void ifinit1(void);
void ifinit(void);

struct ifnet* if_alloc(u_char type);
void if_free(struct ifnet* ifp);
void if_initname(struct ifnet* ifp, const char* name, int unit);
void if_attach(struct ifnet* ifp);
void if_attachdomain(void);
void if_attachdomain1(struct ifnet* ifp);
void if_deactivate(struct ifnet* ifp);
void if_detach(struct ifnet* ifp);

// Link-level address records.
void if_alloc_sadl(struct ifnet* ifp);
void if_set_sadl(struct ifnet* ifp, const void* lla, u_char len, bool factory);
void if_free_sadl(struct ifnet* ifp);
struct ifaddr* if_dl_create(const struct ifnet* ifp, const struct sockaddr_dl** sdlp);
void if_activate_sadl(struct ifnet* ifp, struct ifaddr* ifa, const struct sockaddr_dl* sdl);
void if_deactivate_sadl(struct ifnet* ifp);

void ifa_insert(struct ifnet* ifp, struct ifaddr* ifa);
void ifa_remove(struct ifnet* ifp, struct ifaddr* ifa);
void if_purgeaddrs(struct ifnet* ifp, int family, void (*purge)(struct ifaddr*));
// Frees a record whose count has reached 0 (the routing table's).
void ifafree(struct ifaddr* ifa);
static inline void ifaref(struct ifaddr* ifa) { ifa->ifa_refcnt++; }

// Lookups; deactivated interfaces are skipped.
struct ifaddr* ifa_ifwithaddr(const struct sockaddr* addr);
struct ifaddr* ifa_ifwithdstaddr(const struct sockaddr* addr);
struct ifaddr* ifa_ifwithnet(const struct sockaddr* addr);
struct ifaddr* ifa_ifwithladdr(const struct sockaddr* addr);
struct ifaddr* ifa_ifwithaf(int af);
struct ifaddr* ifaof_ifpforaddr(const struct sockaddr* addr, struct ifnet* ifp);
struct ifnet* ifunit(const char* name);
struct ifnet* if_byindex(u_int idx);

void link_rtrequest(int cmd, struct rtentry* rt, const struct rt_addrinfo* info);

void if_up(struct ifnet* ifp);
void if_down(struct ifnet* ifp);
void if_link_state_change(struct ifnet* ifp, int link_state);

// Both free the packet on failure (55 when the queue is full).
int ifq_enqueue(struct ifnet* ifp, struct mbuf* m);
int ifq_enqueue2(struct ifnet* ifp, struct ifq* ifq, struct mbuf* m);
// A queue's lock, when it has one; the analysis cannot follow a lock taken
// only then.
static inline void ifq_lock_enter(struct ifq* ifq) NO_THREAD_SAFETY_ANALYSIS {
    if (ifq->ifq_lock != nullptr) mutex_enter(ifq->ifq_lock);
}
static inline void ifq_lock_exit(struct ifq* ifq) NO_THREAD_SAFETY_ANALYSIS {
    if (ifq->ifq_lock != nullptr) mutex_exit(ifq->ifq_lock);
}
// The packet onto the queue under its lock; a full queue counts a drop and
// frees it (ENOBUFS).
int ifq_put(struct ifq* ifq, struct mbuf* m);
// Plain queue operations; the caller holds the queue's lock if it has one.
void if_enqueue_tail(struct ifq* ifq, struct mbuf* m);
struct mbuf* if_dequeue(struct ifq* ifq);
void if_purge_queue(struct ifq* ifq);
// A driver's start routine on its send queue, under the queue's lock when
// it has one: the head packet left in place (null when empty), and the
// head taken off.  A driver peeks, loads the packet, and takes it off only
// once the chip has it, so a full ring leaves it queued.
// The analysis cannot follow a lock taken only when the queue has one.
static inline struct mbuf* if_snd_poll(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* qlock = ifp->if_snd.ifq_lock;
    if (qlock != nullptr) mutex_enter(qlock);
    struct mbuf* m = ifp->if_snd.ifq_head;
    if (qlock != nullptr) mutex_exit(qlock);
    return m;
}
// The queue's lock is optional, as above.
static inline struct mbuf* if_snd_dequeue(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* qlock = ifp->if_snd.ifq_lock;
    if (qlock != nullptr) mutex_enter(qlock);
    struct mbuf* m = if_dequeue(&ifp->if_snd);
    if (qlock != nullptr) mutex_exit(qlock);
    return m;
}

// The hooks of a deactivated interface.
int if_nulloutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt);
void if_nullinput(struct ifnet* ifp, struct mbuf* m);
void if_nullstart(struct ifnet* ifp);
int if_nullioctl(struct ifnet* ifp, u_long cmd, void* data);
int if_nullinit(struct ifnet* ifp);
void if_nullstop(struct ifnet* ifp, int disable);
void if_nullwatchdog(struct ifnet* ifp);
void if_nulldrain(struct ifnet* ifp);

// ---- Ioctls, cloners, periodic work.
int doifioctl(struct socket* so, u_long cmd, void* data, struct lwp* l);
int ifioctl_common(struct ifnet* ifp, u_long cmd, void* data);
int ifconf(u_long cmd, void* data);
int ifreq_setaddr(u_long cmd, struct ifreq* ifr, const struct sockaddr* sa);
int ifaddrpref_ioctl(struct socket* so, u_long cmd, void* data, struct ifnet* ifp);

void if_clone_attach(struct if_clone* ifc);
void if_clone_detach(struct if_clone* ifc);
struct if_clone* if_clone_lookup(const char* name, int* unitp);
int if_clone_create(const char* name);
int if_clone_destroy(const char* name);

void if_slowtimo(void* arg);

int if_addr_init(struct ifnet* ifp, struct ifaddr* ifa, bool src);
int if_flags_set(struct ifnet* ifp, short flags);
int ifpromisc(struct ifnet* ifp, int pswitch);
int if_mcast_op(struct ifnet* ifp, u_long cmd, const struct sockaddr* sa);

// The mbuf pools' drain: every interface's drain hook.
void mbuf_drain_interfaces(void);
// The first 6-byte link-level address on the interface list, walked in
// order with each interface's addresses, into node; false when there is
// none.  The caller raises the level to the VM level.
bool uuid_if_linkaddr(uint8_t node[6]);

// Sysctl: net.sdl.<index> (the active link address) and the protocol
// input queues' nodes net.inet.ip.ifq and net.inet6.ip6.ifq.
int if_sdl_sysctl(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                  const int* oname, struct lwp* l, const struct sysctlnode* rnode);
void sysctl_net_pktq_setup(struct sysctllog** clog, int pf);

}  // extern "C"

// if_xname for the kernel printf's "name: " prefixes: "?" for null.
const char* prf_ifnet_xname(struct ifnet* ifp);
