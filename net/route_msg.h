// Routing messages: the records a routing socket reads and writes and
// the net.route.rtable dumps return.  Every message is one of these
// headers followed by the socket addresses its address mask names, in
// slot order, each taking its length rounded up to 8 bytes (8 for length
// 0), zero padded.  Integers are in host order.
//
// The release-5.0 routing domain (family 17) carries the older forms:
// version 3, 4-byte address rounding, a 76-byte route header with 32-bit
// metrics, a 20-byte address header and the two older interface records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "net/route.h"

#define RTM_MSG_VERSION 4
#define RTM_MSG_VERSION_50 3

// Message types beyond the routing table's requests and notices
// (net/route.h has those, and the address slots and their bits).
#define RTM_LOCK 8
#define RTM_OIFINFO 14    // release-1.4 interface record (family 17 only)
#define RTM_OIFINFO50 15  // release-5.0 interface record (family 17 only)
#define RTM_IEEE80211 17
#define RTM_SETGATE 18
#define RTM_CHGADDR 21

// Announcement "what".
#define IFAN_ARRIVAL 0
#define IFAN_DEPARTURE 1

// The metrics as messages carry them (the route's own record, in its order).
struct rt_msg_metrics {
    uint64_t locks;
    uint64_t mtu;
    uint64_t hopcount;
    uint64_t recvpipe;
    uint64_t sendpipe;
    uint64_t ssthresh;
    uint64_t rtt;
    uint64_t rttvar;
    uint64_t expire;
    uint64_t pksent;
};
static_assert(sizeof(struct rt_msg_metrics) == 80);

struct rt_message_header {
    uint16_t msglen;  // header + addresses
    uint8_t version;
    uint8_t type;
    uint16_t index;  // interface index
    uint16_t pad0;
    int32_t flags;  // route flags
    int32_t addrs;  // address mask
    int32_t pid;    // sender; set by the kernel for requests
    int32_t seq;    // the sender's, echoed
    int32_t error;
    uint32_t use;    // low 32 bits of the route's use count
    uint32_t inits;  // metrics to set
    uint32_t pad1;
    struct rt_msg_metrics metrics;
};
static_assert(sizeof(struct rt_message_header) == 120);
static_assert(offsetof(struct rt_message_header, flags) == 8);
static_assert(offsetof(struct rt_message_header, addrs) == 12);
static_assert(offsetof(struct rt_message_header, pid) == 16);
static_assert(offsetof(struct rt_message_header, seq) == 20);
static_assert(offsetof(struct rt_message_header, error) == 24);
static_assert(offsetof(struct rt_message_header, use) == 28);
static_assert(offsetof(struct rt_message_header, inits) == 32);
static_assert(offsetof(struct rt_message_header, metrics) == 40);

struct rt_addr_message_header {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    int32_t addrs;
    int32_t flags;   // the address's flags
    int32_t metric;  // the address's metric
    uint16_t index;
    uint16_t pad0;
    uint32_t pad1;
};
static_assert(sizeof(struct rt_addr_message_header) == 24);
static_assert(offsetof(struct rt_addr_message_header, addrs) == 4);
static_assert(offsetof(struct rt_addr_message_header, flags) == 8);
static_assert(offsetof(struct rt_addr_message_header, metric) == 12);
static_assert(offsetof(struct rt_addr_message_header, index) == 16);

// The interface's data block travels as the interface holds it.
static_assert(sizeof(struct if_data) == 136);

struct rt_if_message_header {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    int32_t addrs;
    int32_t flags;  // the interface's 16-bit flags, sign-extended
    uint16_t index;
    uint16_t pad0;
    struct if_data data;
};
static_assert(sizeof(struct rt_if_message_header) == 152);
static_assert(offsetof(struct rt_if_message_header, data) == 16);
static_assert(offsetof(struct rt_if_message_header, data.ifi_link_state) == 20);
static_assert(offsetof(struct rt_if_message_header, data.ifi_mtu) == 24);
static_assert(offsetof(struct rt_if_message_header, data.ifi_ipackets) == 48);
static_assert(offsetof(struct rt_if_message_header, data.ifi_noproto) == 128);
static_assert(offsetof(struct rt_if_message_header, data.ifi_lastchange.tv_sec) == 136);
static_assert(offsetof(struct rt_if_message_header, data.ifi_lastchange.tv_nsec) == 144);

#define RTM_IFNAMSIZ 16
struct rt_announce_header {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    uint16_t index;
    char name[RTM_IFNAMSIZ];  // NUL-terminated
    uint16_t what;            // IFAN_*, or the wireless event
};
static_assert(sizeof(struct rt_announce_header) == 24);
static_assert(offsetof(struct rt_announce_header, name) == 6);
static_assert(offsetof(struct rt_announce_header, what) == 22);

// ---- Release-5.0 layouts (family 17).

// 32-bit metrics, in this order (the bits are the same metrics').
struct rt_msg_metrics50 {
    uint32_t locks;
    uint32_t mtu;
    uint32_t hopcount;
    uint32_t expire;
    uint32_t recvpipe;
    uint32_t sendpipe;
    uint32_t ssthresh;
    uint32_t rtt;
    uint32_t rttvar;
    uint32_t pksent;
};
static_assert(sizeof(struct rt_msg_metrics50) == 40);

struct rt_message_header50 {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    uint16_t index;
    uint16_t pad0;
    int32_t flags;
    int32_t addrs;
    int32_t pid;
    int32_t seq;
    int32_t error;
    uint32_t use;
    uint32_t inits;
    struct rt_msg_metrics50 metrics;
};
static_assert(sizeof(struct rt_message_header50) == 76);
static_assert(offsetof(struct rt_message_header50, inits) == 32);
static_assert(offsetof(struct rt_message_header50, metrics) == 36);

struct rt_addr_message_header50 {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    int32_t addrs;
    int32_t flags;
    int32_t metric;
    uint16_t index;
    uint16_t pad0;
};
static_assert(sizeof(struct rt_addr_message_header50) == 20);

// Type 15: the current header fields, then 128 bytes of data with the
// change time in seconds and microseconds and no link state.
struct rt_if_data50 {
    uint8_t type;
    uint8_t addrlen;
    uint8_t hdrlen;
    uint8_t pad0;
    int32_t link_state;  // always 0
    uint64_t mtu;
    int64_t metric;
    uint64_t baudrate;
    uint64_t ipackets;
    uint64_t ierrors;
    uint64_t opackets;
    uint64_t oerrors;
    uint64_t collisions;
    uint64_t ibytes;
    uint64_t obytes;
    uint64_t imcasts;
    uint64_t omcasts;
    uint64_t iqdrops;
    uint64_t noproto;
    int32_t lastchange_sec;
    uint32_t lastchange_usec;
};
static_assert(sizeof(struct rt_if_data50) == 128);

struct rt_if_message_header50 {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    int32_t addrs;
    int32_t flags;
    uint16_t index;
    uint16_t pad0;
    struct rt_if_data50 data;
};
static_assert(sizeof(struct rt_if_message_header50) == 144);

// Type 14: the release-1.4 record, all 32-bit.
struct rt_if_data14 {
    uint8_t type;
    uint8_t addrlen;
    uint8_t hdrlen;
    uint8_t pad0;
    uint32_t mtu;
    int32_t metric;
    uint32_t baudrate;
    uint32_t ipackets;
    uint32_t ierrors;
    uint32_t opackets;
    uint32_t oerrors;
    uint32_t collisions;
    uint32_t ibytes;
    uint32_t obytes;
    uint32_t imcasts;
    uint32_t omcasts;
    uint32_t iqdrops;
    uint32_t noproto;
    int32_t lastchange_sec;
    uint32_t lastchange_usec;
};
static_assert(sizeof(struct rt_if_data14) == 68);

struct rt_if_message_header14 {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    int32_t addrs;
    int32_t flags;
    uint16_t index;
    uint16_t pad0;
    struct rt_if_data14 data;
};
static_assert(sizeof(struct rt_if_message_header14) == 84);

// Address area rounding.
constexpr int rt_msg_roundup(int len) { return len > 0 ? (len + 7) & ~7 : 8; }
constexpr int rt_msg_roundup50(int len) { return len > 0 ? (len + 3) & ~3 : 4; }

// Header bytes for a message type; 0 for a type the layout does not have.
constexpr int rt_msg_header_size(int type) {
    switch (type) {
        case RTM_NEWADDR: case RTM_DELADDR: case RTM_CHGADDR: case RTM_IFANNOUNCE: case RTM_IEEE80211:
            return 24;
        case RTM_OIFINFO: case RTM_OIFINFO50:
            return 0;
        case RTM_IFINFO:
            return 152;
        default:
            return 120;
    }
}
constexpr int rt_msg_header_size50(int type) {
    switch (type) {
        case RTM_NEWADDR: case RTM_DELADDR: case RTM_CHGADDR:
            return 20;
        case RTM_OIFINFO:
            return 84;
        case RTM_OIFINFO50:
            return 144;
        case RTM_IFANNOUNCE: case RTM_IEEE80211:
            return 24;
        case RTM_IFINFO:
            return 152;
        default:
            return 76;
    }
}

// net.route.rtable operations: (family, operation, argument).
#define RTSYSCTL_DUMP 1      // every route
#define RTSYSCTL_FLAGS 2     // routes with any of the argument's flags
#define RTSYSCTL_IFLIST14 3  // family 17 only: type 14 interface records
#define RTSYSCTL_IFLIST50 4  // family 17 only: type 15 interface records
#define RTSYSCTL_IFLIST 5    // interfaces (argument: one index, or 0) and their addresses

struct ifnet;
struct ifaddr;
struct lwp;
struct mbuf;
struct rtentry;
struct sysctlnode;
struct rt_addrinfo;

// The pass of a net.route.rtable dump.
struct rt_dump_state {
    int w_op;
    int w_arg;
    int w_given;    // bytes the caller offered
    int w_needed;   // starts at -w_given
    char* w_where;  // user write position, NULL when measuring only
    int w_tmemsize;
    int w_tmemneeded;
    char* w_tmem;  // work buffer: the record being built
    struct lwp* w_lwp;
};

extern "C" {
// The release-5.0 routing domain's producers (net/rtsock_50.cpp); the
// current domain's call them first.
void compat_50_rt_missmsg(int type, const struct rt_addrinfo* info, int flags, int error);
void compat_50_rt_ifmsg(struct ifnet* ifp);
void compat_50_rt_newaddrmsg(int cmd, struct ifaddr* ifa, int error, struct rtentry* rt);
void compat_50_rt_ifannouncemsg(struct ifnet* ifp, int what);
void compat_50_rt_ieee80211msg(struct ifnet* ifp, int what, const void* data, size_t data_len);
// A wireless event of the interface, with up to one buffer of data.
void rt_ieee80211msg(struct ifnet* ifp, int what, const void* data, size_t data_len);
int compat_50_route_output(struct mbuf* m, ...);
// The release-5.0 domain's message builder (no addresses unless info
// names them) and its queue to the listeners.
struct mbuf* compat_50_rt_msg1(int type, struct rt_addrinfo* info, const void* data, int len);
void compat_50_route_enqueue(struct mbuf* m, int family);

// net.route.rtable's (and net.oroute.rtable's) handler: name is (family,
// operation, argument).
int route_sysctl_rtable(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                        size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);
int compat_50_route_sysctl_rtable(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp,
                                  size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

// Open routing sockets of each domain, and messages its full queue dropped.
int route_listeners(void);
int route_queue_drops(void);
int compat_50_route_listeners(void);
int compat_50_route_queue_drops(void);
// Delivers what the queue holds now, as the soft interrupt would.
void route_deliver_now(void);
void compat_50_route_deliver_now(void);
}
