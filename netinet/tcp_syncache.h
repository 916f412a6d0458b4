// The SYN cache: a listening socket keeps one compact entry per half-open
// connection in a keyed hash table instead of a socket and a tcpcb; the
// entry answers with the SYN-ACK, retransmits it from its own callout and
// turns into a connection only when the completing ACK arrives
// (netinet/tcp_syncache.cpp).
//
// Everything runs under softnet_lock; the buckets, the count and the
// listeners' lists change with network interrupts blocked.  An entry
// leaves the cache by removal (unlinked, timer stopped) and release
// (marked dead, timer rescheduled): only its own timer frees it, so a
// handler that has already started never meets freed memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/route.h"  // struct route_cache
#include "netinet/in.h"
#include "sys/callout.h"
#include "sys/socket.h"

struct mbuf;
struct socket;
struct tcpcb;
struct tcphdr;
struct tcp_opt_info;

// Buckets of the table; the limits default to 35 entries a bucket on
// average, and three times that in any one bucket.
constexpr unsigned tcp_syn_cache_size = 293;
constexpr int TCP_SYN_CACHE_LIMIT_DEFAULT = 293 * 35;   // 10255
constexpr int TCP_SYN_BUCKET_LIMIT_DEFAULT = 3 * 35;    // 105

// sc_flags.
#define SYNF_UNREACH 0x1    // an ICMP unreachable arrived
#define SYNF_TIMESTAMP 0x2  // timestamps agreed
#define SYNF_DEAD 0x4       // removed; the timer frees it
#define SYNF_SACK 0x8       // SACK agreed
#define SYNF_ECN 0x10       // ECN setup requested

// sc_shifts when no window scaling was agreed (the low nibble 15).
#define SYN_CACHE_NO_WSCALE 0xff

// A socket address of either Internet family (room for the 28 bytes of
// an IPv6 one), compared byte for byte over its length byte.
constexpr size_t SYN_CACHE_SOCKADDR_ROOM = 28;
union syn_cache_sockaddr {
    struct sockaddr sa;
    struct sockaddr_in sin;
    uint8_t bytes[SYN_CACHE_SOCKADDR_ROOM];
};
static_assert(sizeof(union syn_cache_sockaddr) == SYN_CACHE_SOCKADDR_ROOM);

// One half-open connection (pool "synpl").
struct syn_cache_entry {
    struct {
        struct syn_cache_entry* tqe_next;
        struct syn_cache_entry** tqe_prev;
    } bucket_link;  // its bucket, oldest first
    callout_t sc_timer;               // syn_cache_timer (entry); multiprocessor-safe
    struct route_cache sc_route;      // for the SYN-ACK; handed to the connection
    uint32_t sc_win;                  // window offered in the SYN-ACK
    int bucket_index;
    uint32_t sc_hash;                 // of the address pair
    uint32_t sc_ts_recent;            // TSval of the latest SYN, echoed
    uint32_t sc_ts_base;              // tcp_now - 1 when made
    union syn_cache_sockaddr sc_src;  // the peer
    union syn_cache_sockaddr sc_dst;  // the local end
    uint32_t sc_irs;
    uint32_t sc_iss;
    uint32_t sc_rexmt_cur;            // current SYN-ACK interval, slow ticks
    uint32_t sc_rexmt_total;          // intervals used so far, slow ticks
    uint16_t sc_rexmt_shift;          // SYN-ACK retransmissions so far
    uint16_t sc_flags;                // SYNF_*
    struct mbuf* sc_ip_opts;          // reversed source route of the SYN, or NULL
    uint16_t sc_peer_mss;             // 0: the SYN had none
    uint16_t sc_our_mss;
    uint8_t sc_shifts;                // low nibble ours, high nibble the peer's; 0xff: none
    struct tcpcb* sc_listener;        // NULL once removed
    struct {
        struct syn_cache_entry* le_next;
        struct syn_cache_entry** le_prev;
    } listener_link;  // the listener's syn_cache_list
};
#if defined(__arm__)
static_assert(sizeof(struct syn_cache_entry) == 188, "a SYN-cache entry is 188 bytes");
static_assert(offsetof(struct syn_cache_entry, sc_src) == 88 && offsetof(struct syn_cache_entry, sc_irs) == 144 &&
                  offsetof(struct syn_cache_entry, sc_listener) == 176,
              "SYN-cache entry layout");
#endif

// A bucket: its entries oldest first, and their number.
struct syn_cache_bucket {
    struct {
        struct syn_cache_entry* tqh_first;
        struct syn_cache_entry** tqh_last;
    } queue;
    uint16_t length;
};

extern "C" {

extern struct syn_cache_bucket tcp_syn_cache[tcp_syn_cache_size];
extern int syn_cache_count;       // entries in the cache
extern int tcp_syn_cache_limit;   // net.inet.tcp.syn_cache_limit
extern int tcp_syn_bucket_limit;  // net.inet.tcp.syn_bucket_limit
extern uint32_t syn_hash1, syn_hash2;

void syn_cache_init(void);
// src the peer, dst the local end; th's fields other than the ports are in
// host order.  1: m was consumed; 0: nothing done, the caller drops m.
int syn_cache_add(struct sockaddr* src, struct sockaddr* dst, struct tcphdr* th, unsigned int tlen,
                  struct socket* so, struct mbuf* m, uint8_t* optp, int optlen, struct tcp_opt_info* oi);
// The new connection's socket, NULL (no entry), or (struct socket*)-1: m
// was consumed (answered or dropped).
struct socket* syn_cache_get(struct sockaddr* src, struct sockaddr* dst, struct tcphdr* th, unsigned int toff,
                             unsigned int tlen, struct socket* so, struct mbuf* m);
void syn_cache_reset(struct sockaddr* src, struct sockaddr* dst, struct tcphdr* th);
// th as quoted by ICMP: network order.
void syn_cache_unreach(const struct sockaddr* src, const struct sockaddr* dst, struct tcphdr* th);
void syn_cache_cleanup(struct tcpcb* tp);
struct syn_cache_entry* syn_cache_lookup(const struct sockaddr* src, const struct sockaddr* dst,
                                         struct syn_cache_bucket** headp);
void syn_cache_insert(struct syn_cache_entry* sc, struct tcpcb* tp);
// Sends the SYN-ACK; m (the SYN, or NULL) is freed.  0 or an error number.
int syn_cache_respond(struct syn_cache_entry* sc, struct mbuf* m);
void syn_cache_timer(void* arg);

}  // extern "C"
