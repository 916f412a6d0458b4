// Vestigial TIME_WAIT: a connection that reaches TIME-WAIT after its last
// descriptor went is replaced by a small fixed-size entry (a vestige)
// that keeps what TIME-WAIT needs, and the connection is closed at once
// (netinet/tcp_vtw.cpp).
//
// Each family has a preallocated entry array shared by four classes
// (class 0 owns all of it; classes 1, 2, 3, for remote, local and loopback
// lifetimes, own a third each), and a pool of fat pointers: one 64-byte
// cache line holds 15 encoded tags, so a lookup rejects most slots
// without touching an entry.  Two 512-chain hashes (by 4-tuple, by local
// port) are built of them.  A 200 ms callout ages the entries; while any
// vestige lives the store's hooks hang on tcbtable so that lookups and
// port selection see vestiges.
//
// Everything runs under softnet_lock (vtw_tick takes it itself).
// Addresses and ports are kept as the pcbs keep them (network order).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/in.h"
#include "netinet/in_pcb.h"  // struct vtw_match, struct vtw_hooks
#include "sys/callout.h"
#include "sys/sysctl.h"
#include "sys/time.h"

struct in6_addr;
struct tcpcb;

inline constexpr int VTW_NCLASS = 4;           // class 0 and the three lifetime classes
inline constexpr int VTW_NENTRIES = 16;        // default of tcp_vtw_entries
inline constexpr int FATP_NTAGS = 15;          // slots of one fat pointer
inline constexpr uint32_t FATP_HASH_SIZE = 512;  // chains of each hash
inline constexpr uint32_t FATP_HASH_MASK = FATP_HASH_SIZE - 1;

// A fat pointer: word 0 holds the slot bits (0-14) and the 1-based index
// of the next fat pointer of its chain (15-31, 0 ends the chain); words
// 1-15 hold the slot tags.
struct fatp {
    uint32_t word0;
    uint32_t slot_tag[FATP_NTAGS];
};
typedef struct fatp fatp_t;
static_assert(sizeof(fatp_t) == 64, "a fat pointer is one cache line");

inline constexpr uint32_t FATP_SLOT_MASK = (1u << FATP_NTAGS) - 1;
inline constexpr int FATP_NEXT_SHIFT = 15;

constexpr uint32_t fatp_slot_bits(const fatp_t* fp) { return fp->word0 & FATP_SLOT_MASK; }
constexpr uint32_t fatp_next_index(const fatp_t* fp) { return fp->word0 >> FATP_NEXT_SHIFT; }
constexpr void fatp_set_next_index(fatp_t* fp, uint32_t next) {
    fp->word0 = (fp->word0 & FATP_SLOT_MASK) | (next << FATP_NEXT_SHIFT);
}

// The entry.  The IPv4 and IPv6 forms add only their two addresses.
struct vtw {
    struct timeval expire;  // uptime at which it ends; {0, -1}: released by aging
    uint32_t addr_key;      // ((fat pointer index + 1) << 4) | slot in the 4-tuple hash
    uint32_t port_key;      // the same in the port hash; both inverted on removal
    uint32_t rcv_nxt;
    uint32_t rcv_wnd;  // never written: 0
    uint32_t snd_nxt;
    uint8_t reserved;
    uint8_t msl_class : 2;
    uint8_t reuse_port : 1;  // the socket had the port-reuse option (0x200)
    uint8_t reuse_addr : 1;  // SO_REUSEADDR
    uint8_t v6only : 1;      // IPv6 pcb flag 0x8000
    uint8_t hashed : 1;
    uint8_t : 2;
    uint32_t uid;  // of the socket's owner
    uint16_t lport;
    uint16_t fport;
};
typedef struct vtw vtw_t;

struct vtw_v4 {
    vtw_t common;
    uint32_t laddr;
    uint32_t faddr;
};
typedef struct vtw_v4 vtw_v4_t;

struct vtw_v6 {
    vtw_t common;
    uint8_t laddr[16];  // zone ids embedded as the pcbs keep them
    uint8_t faddr[16];
};
typedef struct vtw_v6 vtw_v6_t;

struct fatp_pool;

// A class: the range of the entry array it hands out, in order, and frees
// in age order.
struct vtw_class {
    struct fatp_pool* fat;     // the family's pool
    struct vtw_class* class0;  // the family's class 0
    vtw_t* first;
    vtw_t* last;
    vtw_t* next_alloc;  // wraps from last to first
    vtw_t* oldest;      // NULL until the first allocation
    int free_count;
    int used_count;
    uint32_t index_mask;  // 2^index_bits - 1
    uint8_t is_v4 : 1;
    uint8_t is_v6 : 1;
    uint8_t index_bits : 6;
    uint8_t class_index : 3;
    uint8_t : 5;
};

struct fatp_pool {
    struct vtw_class* owner;  // class 0
    fatp_t* first;
    fatp_t* last;
    fatp_t* free_list;  // linked through next_index
    uint32_t hash_mask;
    int free_count;
    int used_count;
    fatp_t** addr_hash;  // FATP_HASH_SIZE chain heads
    fatp_t** port_hash;  // FATP_HASH_SIZE chain heads
};

// The single iteration over the vestiges of a local port of a family.
struct vtw_port_iter {
    uint8_t laddr[16];
    uint16_t port;
    int wildcard;            // 0 or 1
    struct vtw_class* store;  // class 0; NULL: not set up, or ended
    fatp_t* fatp;            // current fat pointer, NULL before the first
    int slot;                // next slot to examine
};

// Internal counters; nothing reads them.  Index 0 of a pair is the 4-tuple
// hash, 1 the port hash.
struct vtw_stats {
    uint64_t ins;
    uint64_t del;
    uint64_t kill;  // entries reclaimed before their time
    uint64_t look[2];
    uint64_t hit[2];
    uint64_t miss[2];
    uint64_t probe[2];   // slots examined
    uint64_t losing[2];  // slots whose tag matched a different entry
    uint64_t max_chain[2];
    uint64_t max_probe[2];
    uint64_t max_loss[2];
};
static_assert(sizeof(struct vtw_stats) == 19 * 8);

extern "C" {

extern struct vtw_class vtw_tcpv4[VTW_NCLASS];
extern struct vtw_class vtw_tcpv6[VTW_NCLASS];
extern struct fatp_pool fat_tcpv4;
extern struct fatp_pool fat_tcpv6;
extern struct vtw_port_iter tcp_ports_iterator_v4;
extern struct vtw_port_iter tcp_ports_iterator_v6;
extern struct vtw_stats vtw_stats;
extern const uint32_t fatp_xtra[16];  // per-slot mixing constants; the 16th unused

extern int tcp4_vtw_enable;      // bit 0x1: IPv4 connections leave vestiges
extern int tcp6_vtw_enable;      // bit 0x1: IPv6 connections leave vestiges
extern int tcp_vtw_entries;      // entries per family
extern int tcp_vtw_was_enabled;  // 1 while the tick runs and the hooks hang on tcbtable
extern callout_t vtw_cs;
extern struct vtw_hooks tcp_hooks;

// TIME-WAIT length by locality, in slow (500 ms) ticks: 2 x MSL seconds.
extern int tcp_msl_enable;  // 0: one class for all
extern int tcp_msl_loop;
extern int tcp_msl_local;
extern int tcp_msl_remote;
extern int tcp_msl_remote_threshold;

// From TCP initialisation: the callout, the class families, and the
// stores of families already switched on.  Returns the first error.
int vtw_earlyinit(void);
// Allocates a family's store once: 0, EAFNOSUPPORT or ENOMEM.
int vtw_control_init(int af);
// The class for a connection's MSL, starting the tick and attaching the
// hooks; NULL for another family or a store not set up.
struct vtw_class* vtw_control(int af, uint32_t msl);
// 1 when the TIME-WAIT block was replaced by a vestige (and closed).
int vtw_add(int af, struct tcpcb* tp);
struct vtw_class* vtw_del(struct vtw_class* ctl, vtw_t* vtw);
// Frees the class's entries expired at *when (NULL: the oldest and those
// expiring with it); returns the entries still in use.
int vtw_age(struct vtw_class* ctl, struct timeval* when);
void vtw_tick(void* arg);
void vtw_inshash_v4(struct vtw_class* ctl, vtw_t* vtw);
void vtw_inshash_v6(struct vtw_class* ctl, vtw_t* vtw);
// Restarts the lifetime of the vestige a lookup returned.
void vtw_restart(struct vtw_match* vp);

int tcp_lookup_v4(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport, struct vtw_match* res);
int tcp_lookup_v6(const struct in6_addr* faddr, uint16_t fport, const struct in6_addr* laddr, uint16_t lport,
                  struct vtw_match* res);
struct vtw_port_iter* tcp_init_ports_v4(struct in_addr laddr, u_int port, int wild);
struct vtw_port_iter* tcp_init_ports_v6(const struct in6_addr* laddr, u_int port, int wild);
int tcp_next_port_v4(struct vtw_port_iter* it, struct vtw_match* res);
int tcp_next_port_v6(struct vtw_port_iter* it, struct vtw_match* res);
int vtw_export_v4(struct vtw_class* ctl, vtw_t* vtw, struct vtw_match* res);
int vtw_export_v6(struct vtw_class* ctl, vtw_t* vtw, struct vtw_match* res);

// The handler of net.inet.tcp.vtw.enable and net.inet6.tcp6.vtw.enable.
int sysctl_tcp_vtw_enable(SYSCTLFN_ARGS);

}  // extern "C"
