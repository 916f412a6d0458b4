// The IP packet filter's instance, its shared records and the life cycle
// of its modules.
//
// One instance, `ipfmain`, holds the contexts of every module (log, lookup
// tables, synchronisation, state, NAT, fragment cache, authorization queue,
// proxies).  This header is what every filter source includes: the
// instance, its statistics and status record, the tuneable rows, the
// timeout queues, the netmask sets, the packet description and the life
// cycle prototypes of every module.
//
// Kernel structures are native; each record that crosses to user space has
// a separate fixed-width wire struct whose pointer slots are 32-bit words
// filled through ipf_kaddr_out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine/types.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "sys/callout.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/select.h"

struct ifnet;
struct ip;
struct ip6_frag;
struct mbuf;

// Owned by the rules code (netinet/ip_fil_rule.h).
struct ipf_rule;
struct ipf_group;
struct ipf_dest;
// Owned by the control code (netinet/ip_fil_obj.h).
struct ipf_token;

struct ipf_main_soft;
typedef struct ipf_main_soft ipf_main_softc_t;

// ---- Addresses: IPv4 in the first word (the rest zero) or IPv6, network order.
union ipf_addr {
    uint32_t i6[4];
    uint16_t i6_16[8];
    uint8_t bytes[16];
    struct in_addr in4;
    struct in6_addr in6;
};
static_assert(sizeof(union ipf_addr) == 16);

// ---- Locks.  Every filter mutex is a spin mutex at the network level: the
// packet path takes them from interrupt context.
#define IPF_MUTEX_IPL SPL_NET
void ipf_mutex_init(kmutex_t* m);

// ---- Per-direction packet statistics (76 words; the word positions are
// part of the status record).
struct ipf_statistics {
    uint32_t st_icmp_coalesce;    // 0: IPv4 ICMP errors not made contiguous
    uint32_t st_tcp_frag;         // 1: TCP in non-first fragments
    uint32_t st_tcp_pullup;       // 2: TCP header pull-up failures
    uint32_t st_tcp_small;        // 3: TCP too short for the header
    uint32_t st_tcp_bad_off;      // 4: TCP data offset below 5 words
    uint32_t st_tcp_bad_flags;    // 5: TCP flag combinations refused
    uint32_t st_udp_pullup;       // 6: IPv4 UDP header pull-up failures
    uint32_t st_lost;             // 7: packets lost while being described
    uint32_t st_v6_ah_bad;        // 8
    uint32_t st_v6_lost;          // 9: IPv6 packets lost during pull-up
    uint32_t st_v6_frag_short;    // 10: IPv6 first fragments too short
    uint32_t st_v6_dst_bad;       // 11: bad destination-options headers
    uint32_t st_v6_esp_pullup;    // 12
    uint32_t st_v6_ext_short;     // 13: extension header below 8 bytes
    uint32_t st_v6_ext_pullup;    // 14
    uint32_t st_v6_ext_hlen;      // 15: extension header longer than the data
    uint32_t st_v6_frag_bad;      // 16
    uint32_t st_unused17;         // 17
    uint32_t st_unused18;         // 18
    uint32_t st_v6_gre_pullup;    // 19
    uint32_t st_v6_icmp_pullup;   // 20
    uint32_t st_v6_rh_bad;        // 21: bad routing headers
    uint32_t st_v6_badttl;        // 22: hop limits below min_ttl
    uint32_t st_v4_ah_bad;        // 23
    uint32_t st_v4_ah_pullup;     // 24
    uint32_t st_v4_esp_pullup;    // 25
    uint32_t st_v4_cipso_len;     // 26: CIPSO options too long
    uint32_t st_v4_cipso_tag;     // 27: CIPSO options with bad tags
    uint32_t st_v4_gre_frag;      // 28
    uint32_t st_v4_gre_pullup;    // 29
    uint32_t st_v4_icmp_frag;     // 30
    uint32_t st_v4_icmp_pullup;   // 31
    uint32_t st_v4_badttl;        // 32: TTLs below min_ttl
    uint32_t st_v4_badsrc;        // 33: sources that failed verification
    uint32_t st_unused34;         // 34
    uint32_t st_coalesce_fail;    // 35: packets not made contiguous
    uint32_t st_pass;             // 36
    uint32_t st_block;            // 37
    uint32_t st_nomatch;          // 38
    uint32_t st_short;            // 39
    uint32_t st_pass_logged;      // 40
    uint32_t st_block_logged;     // 41
    uint32_t st_nomatch_logged;   // 42
    uint32_t st_ret;              // 43: ICMP errors (in) / TCP resets (out) sent
    uint32_t st_acct;             // 44: accounting hits (inbound block only)
    uint32_t st_frag_fail;        // 45
    uint32_t st_frag_new;         // 46
    uint32_t st_keepfrag_nofrag;  // 47
    uint32_t st_state_fail;       // 48
    uint32_t st_state_new;        // 49
    uint32_t st_unused50;         // 50
    uint32_t st_unused51;         // 51
    uint32_t st_proxy_badcksum;   // 52
    uint32_t st_pull;             // 53: pull-ups performed
    uint32_t st_pull_fail;        // 54
    uint32_t st_unused55;         // 55
    uint32_t st_ipv6;             // 56
    uint32_t st_ppslimit;         // 57: blocked by a packets-per-second limit
    uint32_t st_ipid;             // 58: identifications rewritten (inbound block only)
    uint32_t st_blocked[17];      // 59-75: blocked packets by reason code
};
static_assert(sizeof(struct ipf_statistics) == 76 * 4);
static_assert(offsetof(struct ipf_statistics, st_tcp_bad_flags) == 5 * 4);
static_assert(offsetof(struct ipf_statistics, st_coalesce_fail) == 35 * 4);
static_assert(offsetof(struct ipf_statistics, st_pass) == 36 * 4);
static_assert(offsetof(struct ipf_statistics, st_ipid) == 58 * 4);
static_assert(offsetof(struct ipf_statistics, st_blocked) == 59 * 4);

// ---- Tuneables.
struct ipf_tuneable;
typedef int (*ipf_tune_func_t)(struct ipf_main_soft* softc, struct ipf_tuneable* row, uint32_t value);

// One row.  In a module's template `tu_target.offset` is the offset of the
// variable in that module's context; in the live copy (ipf_tune_array_copy)
// `tu_target.addr` is its address.  Arrays end with a row whose name is null.
struct ipf_tuneable {
    union {
        size_t offset;
        void* addr;
    } tu_target;
    const char* tu_name;
    uint32_t tu_min;
    uint32_t tu_max;
    int tu_size;  // 1, 2 or 4
    int tu_flags;
    struct ipf_tuneable* tu_next;
    ipf_tune_func_t tu_func;  // optional: called instead of storing the value
};
#define IPFT_RDONLY 0x1  // shown as read-only
#define IPFT_WRDISABLED 0x2  // not while the filter is running

// Template row of a variable of `type` within the context `ctx`.
#define IPF_TUNE_ROW(ctx, field, name, min, max, flags, func) \
    {{offsetof(ctx, field)}, name, min, max, static_cast<int>(sizeof(((ctx*)nullptr)->field)), flags, nullptr, func}
#define IPF_TUNE_END {{0}, nullptr, 0, 0, 0, 0, nullptr, nullptr}

// The tuneable control record (object type 13), 104 bytes.  The cookie is
// an opaque row identifier, never an address: it is only compared with the
// rows on the chain.
struct ipf_tunerec {
    uint32_t tr_cookie;
    uint32_t tr_value;  // a 1- or 2-byte variable in the first bytes (little-endian)
    uint32_t tr_min;
    uint32_t tr_max;
    uint32_t tr_size;
    uint32_t tr_flags;
    char tr_name[80];
};
static_assert(sizeof(struct ipf_tunerec) == 104);
static_assert(offsetof(struct ipf_tunerec, tr_flags) == 20);
static_assert(offsetof(struct ipf_tunerec, tr_name) == 24);

// Tuneable control commands (the rules device's command numbers).
#define IPF_TUNE_GETNEXT 87
#define IPF_TUNE_GET 88
#define IPF_TUNE_SET 89

// ---- The filter status record (object type 1), 820 bytes.
struct ipf_statrec {
    struct ipf_statistics sr_stats[2];  // 0: inbound, 304: outbound
    uint32_t sr_rules[2][2];            // 608: [direction][set]
    uint32_t sr_acct[2][2];             // 624
    uint32_t sr_reserved640;            // 640: not written
    uint32_t sr_groups[8][2];           // 644: [unit][set]
    uint32_t sr_fastroute_ok;           // 708
    uint32_t sr_fastroute_fail;         // 712
    uint32_t sr_log_ok;                 // 716: log records written (minor 0)
    uint32_t sr_log_fail;               // 720: lost
    uint32_t sr_ht_nomem;               // 724
    uint32_t sr_ht_max_hits;            // 728
    uint32_t sr_ticks;                  // 732
    uint32_t sr_minus1[4];              // 736: -1
    uint32_t sr_reserved752[4];         // 752: not written
    uint32_t sr_default_pass;           // 768
    uint32_t sr_active;                 // 772
    int32_t sr_running;                 // 776
    uint32_t sr_one;                    // 780: 1
    uint32_t sr_features;               // 784
    char sr_version[32];                // 788
};
static_assert(sizeof(struct ipf_statrec) == 820);
static_assert(offsetof(struct ipf_statrec, sr_rules) == 608);
static_assert(offsetof(struct ipf_statrec, sr_acct) == 624);
static_assert(offsetof(struct ipf_statrec, sr_groups) == 644);
static_assert(offsetof(struct ipf_statrec, sr_fastroute_ok) == 708);
static_assert(offsetof(struct ipf_statrec, sr_ticks) == 732);
static_assert(offsetof(struct ipf_statrec, sr_default_pass) == 768);
static_assert(offsetof(struct ipf_statrec, sr_features) == 784);
static_assert(offsetof(struct ipf_statrec, sr_version) == 788);

#define IPF_FEATURES 0x14e
#define IPF_STATREC_MINVERSION 5010000

// ---- Timeout queues.
struct ipf_queueentry;

struct ipf_timeoutqueue {
    kmutex_t tq_lock;
    u_int tq_ttl;                          // ticks given to entries appended
    struct ipf_queueentry* tq_head;
    struct ipf_queueentry** tq_tail;       // last entry's next link; &tq_head when empty
    struct ipf_timeoutqueue* tq_next;      // the owner's list of queues
    struct ipf_timeoutqueue** tq_pnext;
    int tq_ref;
    u_int tq_flags;
};
#define IPF_TQ_USER 0x1    // made by ipf_addtimeoutqueue
#define IPF_TQ_DELETE 0x2  // no references left: free when flushed

// Embedded in state, NAT and proxy records (36 bytes on the board).
struct ipf_queueentry {
    struct ipf_queueentry** qe_pnext;  // the link that points here
    struct ipf_queueentry* qe_next;
    struct ipf_timeoutqueue* qe_queue;
    void* qe_parent;     // the record that embeds this entry
    u_int qe_die;        // tick of expiry
    u_int qe_touched;    // tick of the last renewal
    u_int qe_flags;
    u_int qe_state[2];   // TCP state of each side (state module)
};
#if defined(__arm__)
static_assert(sizeof(struct ipf_queueentry) == 36);
#endif

// The twelve TCP timeout queues are indexed by TCP state number.
#define IPF_TCP_NSTATES 12

// ---- Netmask sets: the prefix lengths in use, masks sorted longest first.
struct ipf_inet_maskset {
    uint32_t ms_masks[33];  // host order
    int ms_count[33];       // by prefix length
    int ms_nmasks;
};
struct ipf_inet6_maskset {
    union ipf_addr ms_masks[129];  // network order
    int ms_count[129];
    int ms_nmasks;
};

// ---- The packet description.
struct ipf_pktinfo {
    struct ipf_main_soft* pi_main_soft;  // 0
    struct ifnet* pi_ifp;                // 4
    struct ipf_rule* pi_fr;              // 8: rule that matched last
    int pi_out;                          // 12: 0 in, 1 out
    uint8_t pi_v;                        // 16: IP version (low 4 bits)
    uint8_t pi_tos;                      // 17
    uint8_t pi_ttl;                      // 18
    uint8_t pi_p;                        // 19: protocol (IPv6: last header reached)
    uint32_t pi_optmsk;                  // 20: IPv4 option / IPv6 extension bits
    union ipf_addr pi_src;               // 24
    union ipf_addr pi_dst;               // 40
    uint16_t pi_secmsk;                  // 56
    uint16_t pi_auth;                    // 58
    uint32_t pi_flx;                     // 60: PI_* condition flags
    uint32_t pi_zero64;                  // 64
    uint32_t pi_data[2];                 // 68: ports, ICMP type/code and id, GRE call id
    uint8_t pi_tcpf;                     // 76: TCP flags
    uint8_t pi_cipso_level;              // 77: highest CIPSO level seen
    uint8_t pi_zero78[10];               // 78
    uint32_t pi_dlen;                    // 88: bytes after the headers walked
    uint32_t pi_plen;                    // 92: total packet length
    int32_t pi_rule;                     // 96: number of the matching rule
    uint16_t pi_hlen;                    // 100: IP header length
    char pi_group[16];                   // 102
    void* pi_dp;                         // 120: layer-4 header
    uint32_t pi_crc;                     // 124: hash
    int pi_family;                       // 128: AF_INET / AF_INET6
    int pi_icode;                        // 132
    uint32_t pi_mtu;                     // 136
    int pi_rev;                          // 140
    int pi_ipoff;                        // 144: IP header offset in the first buffer
    uint32_t pi_id;                      // 148
    uint16_t pi_zero152;                 // 152
    uint16_t pi_off;                     // 154: fragment offset in bytes
    int pi_depth;                        // 156
    int pi_error;                        // 160
    int pi_cksum;                        // 164: 1 good, -1 bad, 0 unchecked
    int pi_reason;                       // 168
    uint32_t pi_pktnum;                  // 172
    void* pi_nattag;                     // 176
    struct ipf_dest* pi_dif;             // 180: dup-to
    struct ipf_dest* pi_tif;             // 184: to / reply-to
    struct ip* pi_ip;                    // 188: IP header
    struct mbuf** pi_mp;                 // 192: the caller's packet pointer
    struct mbuf* pi_m;                   // 196: the packet; null once dropped
    struct ip6_frag* pi_fraghdr;         // 200
};
#if defined(__arm__)
static_assert(sizeof(struct ipf_pktinfo) == 204);
static_assert(offsetof(struct ipf_pktinfo, pi_flx) == 60);
static_assert(offsetof(struct ipf_pktinfo, pi_group) == 102);
static_assert(offsetof(struct ipf_pktinfo, pi_dp) == 120);
static_assert(offsetof(struct ipf_pktinfo, pi_fraghdr) == 200);
#endif

// The description as it crosses to user space (authorization records):
// the same offsets, pointers as 32-bit words.
struct ipf_pktinfo_rec {
    uint32_t pr_main_soft;
    uint32_t pr_ifp;
    uint32_t pr_fr;
    int32_t pr_out;
    uint8_t pr_v, pr_tos, pr_ttl, pr_p;
    uint32_t pr_optmsk;
    uint8_t pr_src[16];
    uint8_t pr_dst[16];
    uint16_t pr_secmsk, pr_auth;
    uint32_t pr_flx;
    uint32_t pr_zero64;
    uint32_t pr_data[2];
    uint8_t pr_tcpf, pr_cipso_level;
    uint8_t pr_zero78[10];
    uint32_t pr_dlen, pr_plen;
    int32_t pr_rule;
    uint16_t pr_hlen;
    char pr_group[16];
    uint32_t pr_dp;
    uint32_t pr_crc;
    int32_t pr_family, pr_icode;
    uint32_t pr_mtu;
    int32_t pr_rev, pr_ipoff;
    uint32_t pr_id;
    uint16_t pr_zero152, pr_off;
    int32_t pr_depth, pr_error, pr_cksum, pr_reason;
    uint32_t pr_pktnum;
    uint32_t pr_nattag, pr_dif, pr_tif, pr_ip, pr_mp, pr_m, pr_fraghdr;
};
static_assert(sizeof(struct ipf_pktinfo_rec) == 204);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_flx) == 60);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_dlen) == 88);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_group) == 102);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_dp) == 120);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_ipoff) == 144);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_off) == 154);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_cksum) == 164);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_nattag) == 176);
static_assert(offsetof(struct ipf_pktinfo_rec, pr_fraghdr) == 200);

// Fills `out` (zeroed first) from `pi`; pointer slots only for a caller
// that may see kernel addresses.
void ipf_pktinfo_export(const kauth_cred_t cred, const struct ipf_pktinfo* pi, struct ipf_pktinfo_rec* out);

// Condition flags (pi_flx).
#define PI_TCPUDP 0x1
#define PI_OPTIONS 0x2  // IPv4 options; IPv6 carrying IPv6
#define PI_FRAG 0x4
#define PI_SHORT 0x8
#define PI_NATED 0x10
#define PI_MULTICAST 0x20
#define PI_BROADCAST 0x40
#define PI_MBCAST 0x80
#define PI_STATE 0x100
#define PI_BADNAT 0x200
#define PI_BAD 0x400
#define PI_OOW 0x800
#define PI_ICMPERR 0x1000
#define PI_FRAGBODY 0x2000
#define PI_BADSRC 0x4000
#define PI_LOWTTL 0x8000
#define PI_IPV6EXT 0x10000
#define PI_COALESCE 0x20000
#define PI_NEWNAT 0x40000
#define PI_ICMPQUERY 0x80000
#define PI_AH 0x200000
#define PI_NOCKSUM 0x20000000

// Option / extension header bit tables.
struct ipf_optlist {
    uint16_t ol_val;  // option, level or header number
    uint32_t ol_bit;
};
extern const struct ipf_optlist ipopts[];     // IPv4 option number -> bit; ends with bit 0
extern const struct ipf_optlist secopt[];     // RFC 1108 level byte -> bit
extern const struct ipf_optlist ip6exthdr[];  // IPv6 header number -> bit
// The bit of `val` in `table`, 0 when absent.
uint32_t ipf_optbit(const struct ipf_optlist* table, unsigned val);

// ---- The instance.
struct ipf_main_soft {
    kmutex_t ipid_lock;
    kmutex_t queue_lock;
    krwlock_t rules_lock;
    krwlock_t frag_lock;
    krwlock_t global_lock;
    krwlock_t tokens_lock;
    krwlock_t state_table_lock;
    krwlock_t nat_table_lock;
    krwlock_t lookup_lock;
    int dynamic;
    int running;  // 1 enabled, 0 never enabled, -1 disabled after running
    uint32_t flags;  // tuneable "ipf_flags"
    uint32_t active;
    uint32_t control_forwarding;
    uint32_t update_ipid;
    uint32_t chksrc;
    uint32_t default_pass;
    uint32_t min_ttl;
    uint32_t icmp_minfragmtu;
    int last_error;
    // Initial lifetimes of the state and NAT queues, in ticks.
    uint32_t tcp_idle_timeout;
    uint32_t tcp_close_wait;
    uint32_t tcp_last_ack;
    uint32_t tcp_timeout;
    uint32_t tcp_syn_sent;
    uint32_t tcp_syn_received;
    uint32_t tcp_closed;
    uint32_t tcp_half_closed;
    uint32_t tcp_time_wait;
    uint32_t udp_timeout;
    uint32_t udp_ack_timeout;
    uint32_t icmp_timeout;
    uint32_t icmp_ack_timeout;
    uint32_t ip_timeout;
    u_int ticks;  // half-second ticks
    int user_queues;
    int ht_nomem;
    int ht_max_hits;
    int fastroute_ok;
    int fastroute_fail;
    struct ipf_tuneable* tuneables;
    // Module contexts (each module's own type).
    void* frag_soft;
    void* nat_soft;
    void* state_soft;
    void* auth_soft;
    void* proxy_soft;
    void* sync_soft;
    void* lookup_soft;
    void* log_soft;
    struct ipf_group* groups[8][2];   // [unit][set]: 0 filter, 3 auth, 7 accounting
    struct ipf_rule* rules[2][2];     // [direction][set]
    struct ipf_rule* acct[2][2];      // [direction][set]
    struct ipf_rule* expiring[2];     // [set], sorted by expiry tick
    struct ipf_token* tokens_head;
    struct ipf_token** tokens_tail;
    callout_t timer;
    struct selinfo selinfo[8];        // by device minor
    struct ipf_statistics stats[2];   // 0 in, 1 out
    // The main table's live copy (freed by ipf_main_soft_destroy).
    struct ipf_tuneable* main_tuneables;
};

// Flags of `flags` (tuneable "ipf_flags").
#define IPF_FLAG_LOGPASS 0x10000000
#define IPF_FLAG_LOGBLOCK 0x20000000
#define IPF_FLAG_LOGNOMATCH 0x40000000
#define IPF_FLAG_LOGMASK 0x70000000

#define IPF_DEFAULT_PASS 0x8000002u

// The instance and the IPv4 identification counter (guarded by ipid_lock),
// defined with the attachment code.
extern struct ipf_main_soft ipfmain;
extern uint16_t ipid;

// Reply types expected for ICMP queries (-1 none).
extern int icmpreplytype4[19];
extern int icmpreplytype6[202];

// The address for a caller the system lets see kernel addresses (the test
// kern.proc uses); 0 otherwise, and for a missing credential.
uint32_t ipf_kaddr_out(const kauth_cred_t cred, const void* p);

// ---- Life cycle: the instance.
int ipf_load_all(void);
int ipf_unload_all(void);
struct ipf_main_soft* ipf_create_all(struct ipf_main_soft* storage);
int ipf_init_all(struct ipf_main_soft* softc);
int ipf_fini_all(struct ipf_main_soft* softc);
void ipf_destroy_all(struct ipf_main_soft* softc);

int ipf_main_load(void);
int ipf_main_unload(void);
struct ipf_main_soft* ipf_main_soft_create(struct ipf_main_soft* storage);
int ipf_main_soft_init(struct ipf_main_soft* softc);
int ipf_main_soft_fini(struct ipf_main_soft* softc);
void ipf_main_soft_destroy(struct ipf_main_soft* softc);

// ---- Life cycle: the modules (implemented with each module; lookup,
// state, fragments and proxies by stand-ins until they land).  create
// returns the module context or null; init and fini 0 or non-zero.
int ipf_state_main_load(void);
int ipf_state_main_unload(void);
int ipf_nat_main_load(void);
int ipf_nat_main_unload(void);
int ipf_frag_main_load(void);
int ipf_frag_main_unload(void);
int ipf_auth_main_load(void);
int ipf_auth_main_unload(void);
int ipf_proxy_main_load(void);
int ipf_proxy_main_unload(void);
int ipf_log_main_load(void);
int ipf_log_main_unload(void);

void* ipf_log_soft_create(struct ipf_main_soft* softc);
int ipf_log_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_log_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_log_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_lookup_soft_create(struct ipf_main_soft* softc);
int ipf_lookup_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_lookup_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_lookup_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_sync_soft_create(struct ipf_main_soft* softc);
int ipf_sync_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_sync_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_sync_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_state_soft_create(struct ipf_main_soft* softc);
int ipf_state_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_state_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_state_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_nat_soft_create(struct ipf_main_soft* softc);
int ipf_nat_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_nat_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_nat_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_frag_soft_create(struct ipf_main_soft* softc);
int ipf_frag_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_frag_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_frag_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_auth_soft_create(struct ipf_main_soft* softc);
int ipf_auth_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_auth_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_auth_soft_destroy(struct ipf_main_soft* softc, void* arg);
void* ipf_proxy_soft_create(struct ipf_main_soft* softc);
int ipf_proxy_soft_init(struct ipf_main_soft* softc, void* arg);
int ipf_proxy_soft_fini(struct ipf_main_soft* softc, void* arg);
void ipf_proxy_soft_destroy(struct ipf_main_soft* softc, void* arg);

// What the slow timer and the tuneables call in the modules.
void ipf_token_expire(struct ipf_main_soft* softc);   // control code
void ipf_frag_expire(struct ipf_main_soft* softc);
void ipf_state_expire(struct ipf_main_soft* softc);
void ipf_nat_expire(struct ipf_main_soft* softc);
void ipf_auth_expire(struct ipf_main_soft* softc);
void ipf_lookup_expire(struct ipf_main_soft* softc);
void ipf_sync_expire(struct ipf_main_soft* softc);
int ipf_state_settimeout(struct ipf_main_soft* softc, struct ipf_tuneable* row, uint32_t value);
int ipf_nat_settimeout(struct ipf_main_soft* softc, struct ipf_tuneable* row, uint32_t value);
uint32_t ipf_log_logok(struct ipf_main_soft* softc, int minor);
uint32_t ipf_log_failures(struct ipf_main_soft* softc, int minor);

// ---- Tuneables.
struct ipf_tuneable* ipf_tune_array_copy(void* base, size_t size, const struct ipf_tuneable* tmpl);
int ipf_tune_array_link(struct ipf_main_soft* softc, struct ipf_tuneable* array);
int ipf_tune_array_unlink(struct ipf_main_soft* softc, struct ipf_tuneable* array);
int ipf_tune_add(struct ipf_main_soft* softc, struct ipf_tuneable* row);
int ipf_tune_add_array(struct ipf_main_soft* softc, struct ipf_tuneable* rows);
int ipf_tune_del(struct ipf_main_soft* softc, struct ipf_tuneable* row);
int ipf_tune_del_array(struct ipf_main_soft* softc, struct ipf_tuneable* rows);
struct ipf_tuneable* ipf_tune_findbyname(struct ipf_main_soft* softc, const char* name);
// Commands 87-89 on a record already copied in; the caller copies it back
// out when the result is 0.  Errors store the last error.
int ipf_ipftune(struct ipf_main_soft* softc, u_long cmd, struct ipf_tunerec* rec);
int ipf_settimeout(struct ipf_main_soft* softc, struct ipf_tuneable* row, uint32_t value);
int ipf_settimeout_tcp(struct ipf_tuneable* row, uint32_t value, struct ipf_timeoutqueue* table);
void ipf_apply_timeout(struct ipf_timeoutqueue* q, u_int seconds);

// ---- Timer, statistics, status.
// The half-second work; the caller holds global_lock for reading.  The
// timer callout and the poll records are set up by the attachment code.
void ipf_slowtimer(struct ipf_main_soft* softc);
void ipf_rule_expire(struct ipf_main_soft* softc);
// Fills `rec`, whose caller-sent contents are kept in the reserved words.
void ipf_getstat(struct ipf_main_soft* softc, const kauth_cred_t cred, struct ipf_statrec* rec, uint32_t version);
// Fills `rec` (when not null) and clears the counters, both under rules_lock.
int ipf_zerostats(struct ipf_main_soft* softc, const kauth_cred_t cred, struct ipf_statrec* rec, uint32_t version);
u_short ipf_nextipid(struct ipf_main_soft* softc);

// ---- Timeout queues.
struct ipf_timeoutqueue* ipf_addtimeoutqueue(struct ipf_main_soft* softc, struct ipf_timeoutqueue** list,
                                             u_int seconds);
int ipf_deletetimeoutqueue(struct ipf_timeoutqueue* q);
void ipf_freetimeoutqueue(struct ipf_main_soft* softc, struct ipf_timeoutqueue* q);
void ipf_queueappend(u_int ticks, struct ipf_queueentry* tqe, struct ipf_timeoutqueue* q, void* parent);
void ipf_queuefront(struct ipf_queueentry* tqe);
void ipf_queueback(u_int ticks, struct ipf_queueentry* tqe);
void ipf_movequeue(u_int ticks, struct ipf_queueentry* tqe, struct ipf_timeoutqueue* from,
                   struct ipf_timeoutqueue* to);
void ipf_deletequeueentry(struct ipf_queueentry* tqe);
// Delete one entry's record; 0 when it was removed.
typedef int (*ipf_queue_delete_t)(struct ipf_main_soft* softc, void* parent);
int ipf_queueflush(struct ipf_main_soft* softc, ipf_queue_delete_t deletefn, struct ipf_timeoutqueue* queues,
                   struct ipf_timeoutqueue* userqueues, u_int* inuse, u_int size, u_int lowater);
// Queue set-up and teardown helpers for the modules: an empty queue of `ttl`
// ticks with its lock, and its lock destroyed.
void ipf_queue_init(struct ipf_timeoutqueue* q, u_int ttl);
void ipf_queue_destroy(struct ipf_timeoutqueue* q);

// ---- Netmask sets.
void ipf_inet_mask_add(int bits, struct ipf_inet_maskset* set);
void ipf_inet_mask_del(int bits, struct ipf_inet_maskset* set);
void ipf_inet6_mask_add(int bits, const union ipf_addr* mask, struct ipf_inet6_maskset* set);
void ipf_inet6_mask_del(int bits, const union ipf_addr* mask, struct ipf_inet6_maskset* set);

// ---- Shared helpers.
int count4bits(uint32_t mask);  // mask in network order
int count6bits(const uint32_t* mask);
const char* memstr(const char* pattern, const char* buf, size_t plen, size_t blen);
// The stored query's type and identifier (as stored) against the packet's
// ICMP header; with `rev` the packet must be the reply.
int ipf_matchicmpqueryreply(int v, uint8_t stored_type, uint16_t stored_id, const uint8_t* icmp, int rev);

// ---- Packet description and checksums.
int ipf_makefrip(int hlen, struct ip* ip, struct ipf_pktinfo* pi);
int ipf_pr_pullup(struct ipf_pktinfo* pi, int bytes);
void* ipf_pullup(struct mbuf* m, struct ipf_pktinfo* pi, int len);
int ipf_coalesce(struct ipf_pktinfo* pi);
int ipf_checkl4sum(struct ipf_pktinfo* pi);
int ipf_checkv4sum(struct ipf_pktinfo* pi);
int ipf_checkv6sum(struct ipf_pktinfo* pi);
u_short fr_cksum(struct ipf_pktinfo* pi, struct ip* ip, int l4proto, void* l4hdr);
u_short ipf_pcksum(struct ipf_pktinfo* pi, int hlen, u_int sum);
u_short ipf_cksum(const u_short* buf, int len);
u_int mbufchainlen(const struct mbuf* m);
