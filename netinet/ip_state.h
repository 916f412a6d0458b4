// The state table: flows a keep-state rule let through, found again for
// their later packets in both directions without walking the rules.
//
// The entry is a native structure (native pointers, 624 bytes on the
// board); it crosses to user space (ioctl object 10, the save record, the
// synchronisation record) only as `ipf_state_entry_wire`, converted field
// by field.  The statistics record holds no native pointer: its four
// pointer slots are filled on read through ipf_kaddr_out.
//
// Locking: the instance's state_table_lock guards the table (readers for
// lookup and creation, writers for expiry, flush, retried wildcard
// lookups, rehash and removal); the context's insertion lock orders list
// and bucket changes among concurrent creators; each entry's is_lock its
// counters, references, queue moves and TCP sides.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "sys/kauth.h"
#include "sys/mutex.h"

struct ifnet;
struct tcphdr;
struct ipf_sync_list;

// ---- TCP tracking data (one per direction, 24 bytes).
struct ipf_tcp_side {
    uint32_t td_end;        // highest sequence sent plus length: next expected
    uint32_t td_maxend;     // highest sequence the receiver accepts
    uint32_t td_maxwin;     // maximum window seen (scaled), never below 1
    uint32_t td_winscale;   // 0-14
    uint32_t td_maxseg;     // from the MSS option
    uint32_t td_winflags;   // TCP_WSCALE_*, TCP_SACK_PERMIT
};
static_assert(sizeof(ipf_tcp_side) == 24);

constexpr uint32_t TCP_WSCALE_SEEN = 0x1;
constexpr uint32_t TCP_WSCALE_FIRST = 0x2;  // next non-SYN window replaces the maximum
constexpr uint32_t TCP_SACK_PERMIT = 0x4;

// TCP states: the values of the queue entry's two state slots and the
// index of the twelve TCP timeout queues.
constexpr int IPF_TCPS_LISTEN = 0;
constexpr int IPF_TCPS_SYN_SENT = 1;
constexpr int IPF_TCPS_SYN_RECEIVED = 2;
constexpr int IPF_TCPS_HALF_ESTAB = 3;  // picked up in mid-flight
constexpr int IPF_TCPS_ESTABLISHED = 4;
constexpr int IPF_TCPS_CLOSE_WAIT = 5;
constexpr int IPF_TCPS_FIN_WAIT_1 = 6;
constexpr int IPF_TCPS_CLOSING = 7;
constexpr int IPF_TCPS_LAST_ACK = 8;
constexpr int IPF_TCPS_FIN_WAIT_2 = 9;  // never entered
constexpr int IPF_TCPS_TIME_WAIT = 10;
constexpr int IPF_TCPS_CLOSED = 11;
static_assert(IPF_TCPS_CLOSED + 1 == IPF_TCP_NSTATES);

// ---- Verdict flags the state table reads from rules (rule offset 160).
constexpr uint32_t FR_LOGFIRST = 0x20000;    // log only the packet that made the entry
constexpr uint32_t FR_STSTRICT = 0x80000;    // strict TCP: out-of-order segments refused
constexpr uint32_t FR_STATESYNC = 0x200000;  // synchronise the entry to peers
constexpr uint32_t FR_NEWISN = 0x400000;     // rewrite initial sequence numbers
constexpr uint32_t FR_NOICMPERR = 0x800000;  // no ICMP error passes against the entry
constexpr uint32_t FR_STLOOSE = 0x1000000;   // loose TCP: no window checks

// ---- State flags (is_flags).  SI_W_SPORT 0x100, SI_W_DPORT 0x200,
// SI_WILDP, SI_NEWFR 0x1000, SI_CLONE 0x2000 and SI_CLONED 0x4000 are the
// session flags of netinet/ip_nat.h, with the same meaning here.
constexpr uint32_t SI_W_SADDR = 0x400;
constexpr uint32_t SI_W_DADDR = 0x800;
constexpr uint32_t SI_WILDA = SI_W_SADDR | SI_W_DADDR;
constexpr uint32_t SI_NEWCLONE = 0x8000;
constexpr uint32_t IS_TCPFSM = 0x10000;
constexpr uint32_t IS_STRICT = 0x20000;
constexpr uint32_t IS_ISNSYN = 0x40000;
constexpr uint32_t IS_ISNACK = 0x80000;
constexpr uint32_t IS_STATESYNC = 0x100000;
constexpr uint32_t IS_LOOSE = 0x200000;
constexpr uint32_t IS_INHERITED = 0x0fffff00;  // caller flags kept at creation
// Entries that are wildcards in the lookup's sense (clones are not).
constexpr uint32_t SI_WILDMASK = 0x2f00;

// Queue-entry flag: the entry uses its rule's own timeout queues.
constexpr u_int IPF_QE_RULEQ = 0x1;

// Reasons of ipf_state_del (they reach the log record).
constexpr int ISL_NEW = 0;
constexpr int ISL_CLONE = 1;
constexpr int ISL_STATECHANGE = 2;
constexpr int ISL_EXPIRE = 0xffff;
constexpr int ISL_FLUSH = 0xfffe;
constexpr int ISL_REMOVE = 0xfffd;
constexpr int ISL_INTERMEDIATE = 0xfffc;
constexpr int ISL_KILLED = 0xfffb;
constexpr int ISL_ORPHAN = 0xfffa;
constexpr int ISL_UNLOAD = 0xfff9;

// Packet-flag fingerprint masks (creation; lookups with and without a
// TCP/UDP header; ICMP error matching).
constexpr uint32_t IPF_STATE_FLXMASK_NEW = 0x5c7e3;
constexpr uint32_t IPF_STATE_FLXMASK_TCPUDP = 0x5cfe3;
constexpr uint32_t IPF_STATE_FLXMASK_ICMPERR = 0x3;

// Packet flags of the filter's own lookups (same bits as NAT's).
constexpr uint32_t PI_STATE_NOWILD = 0x40000000u;  // no wildcard search
constexpr uint32_t PI_STATE_IGNORE = 0x80000000u;  // a probe: fill nothing in

// ---- The entry.
struct ipf_state_tcpinfo {
    uint32_t ts_sport;  // the 16-bit network-order port read as a native integer
    uint32_t ts_dport;
    ipf_tcp_side ts_data[2];  // [0] the creating packet's sender, [1] the other side
};
struct ipf_state_icmpinfo {
    uint16_t ici_id;   // network order
    uint16_t ici_seq;
    uint8_t ici_type;
    uint8_t ici_code;
};
union ipf_state_l4 {
    ipf_state_tcpinfo is_ts;
    ipf_state_icmpinfo is_ics;
    uint8_t is_raw[56];
};
static_assert(sizeof(ipf_state_l4) == 56);

struct ipf_state_entry {
    kmutex_t is_lock;                         // 0
    uint8_t is_lockpad[20 - sizeof(kmutex_t)];
    ipf_state_entry* is_next;                 // 20: global list
    ipf_state_entry** is_pnext;               // 24
    ipf_state_entry* is_hnext;                // 28: hash chain
    ipf_state_entry** is_phnext;              // 32: null while not hashed
    ipf_state_entry** is_me;                  // 36: caller-held pointer, or null
    void* is_ifp[4];                          // 40: index 2 x out + reply
    ipf_sync_list* is_sync;                   // 56
    ipf_rule* is_rule;                        // 60
    ipf_timeoutqueue* is_tqehead[2];          // 64: rule-based queues [forward, reply]
    void* is_unused72;                        // 72
    uint32_t is_pad76;                        // 76
    uint64_t is_pkts[4];                      // 80: index 2 x reply + out
    uint64_t is_bytes[4];                     // 112
    uint64_t is_icmppkts[4];                  // 144
    ipf_queueentry is_sti;                    // 176
    uint32_t is_unused212[2];                 // 212
    int32_t is_ref;                           // 220
    int32_t is_isninc[2];                     // 224: new-ISN offsets
    uint16_t is_sumd[2];                      // 232: their checksum adjustments
    ipf_addr is_src;                          // 236
    ipf_addr is_dst;                          // 252
    uint32_t is_pass;                         // 268
    uint8_t is_p;                             // 272
    uint8_t is_v;                             // 273
    uint16_t is_pad274;                       // 274
    int32_t is_family;                        // 276
    uint32_t is_hv;                           // 280: bucket index
    uint32_t is_tag;                          // 284: the rule's log tag
    uint32_t is_opt[2];                       // 288
    uint32_t is_optmsk[2];                    // 296
    uint16_t is_sec;                          // 304
    uint16_t is_secmsk;                       // 306
    uint16_t is_auth;                         // 308
    uint16_t is_authmsk;                      // 310
    ipf_state_l4 is_ps;                       // 312
    uint32_t is_flags;                        // 368
    uint32_t is_flx[2][2];                    // 372: [out][reply]
    uint32_t is_rulen;                        // 388
    uint32_t is_s0[2];                        // 392: first sequence of each side
    uint32_t is_rawhv;                        // 400: the unreduced flow hash (zero on the wire)
    ipf_dest is_dif;                          // 404: dup-to
    ipf_dest is_tifs[2];                      // 440: to [forward, reply]
    char is_group[FR_GROUPLEN];               // 512
    uint8_t is_unused528[32];                 // 528
    char is_ifname[4][LIFNAMSIZ];             // 560
};
#if defined(__arm__)
static_assert(sizeof(ipf_state_entry) == 624);
static_assert(offsetof(ipf_state_entry, is_sti) == 176);
static_assert(offsetof(ipf_state_entry, is_ref) == 220);
static_assert(offsetof(ipf_state_entry, is_ps) == 312);
static_assert(offsetof(ipf_state_entry, is_dif) == 404);
static_assert(offsetof(ipf_state_entry, is_ifname) == 560);
#endif

// The entry as user space and the synchronisation see it (624 bytes,
// little-endian host order, pointer slots 32-bit).
struct ipf_state_entry_wire {
    uint8_t is_lock[20];
    uint32_t is_next, is_pnext, is_hnext, is_phnext, is_me;
    uint32_t is_ifp[4];
    uint32_t is_sync;
    uint32_t is_rule;
    uint32_t is_tqehead[2];
    uint32_t is_unused72;
    uint32_t is_pad76;
    uint64_t is_pkts[4];
    uint64_t is_bytes[4];
    uint64_t is_icmppkts[4];
    ipf_queueentry_wire is_sti;
    uint32_t is_unused212[2];
    int32_t is_ref;
    int32_t is_isninc[2];
    uint16_t is_sumd[2];
    uint8_t is_src[16];
    uint8_t is_dst[16];
    uint32_t is_pass;
    uint8_t is_p, is_v;
    uint16_t is_pad274;
    int32_t is_family;
    uint32_t is_hv;
    uint32_t is_tag;
    uint32_t is_opt[2];
    uint32_t is_optmsk[2];
    uint16_t is_sec, is_secmsk, is_auth, is_authmsk;
    uint8_t is_ps[56];   // ipf_state_l4 image
    uint32_t is_flags;
    uint32_t is_flx[2][2];
    uint32_t is_rulen;
    uint32_t is_s0[2];
    uint32_t is_unused400;
    ipf_dest_wire is_dif;
    ipf_dest_wire is_tifs[2];
    char is_group[16];
    uint8_t is_unused528[32];
    char is_ifname[4][16];
};
static_assert(sizeof(ipf_state_entry_wire) == 624);
static_assert(offsetof(ipf_state_entry_wire, is_next) == 20);
static_assert(offsetof(ipf_state_entry_wire, is_me) == 36);
static_assert(offsetof(ipf_state_entry_wire, is_ifp) == 40);
static_assert(offsetof(ipf_state_entry_wire, is_sync) == 56);
static_assert(offsetof(ipf_state_entry_wire, is_rule) == 60);
static_assert(offsetof(ipf_state_entry_wire, is_tqehead) == 64);
static_assert(offsetof(ipf_state_entry_wire, is_pkts) == 80);
static_assert(offsetof(ipf_state_entry_wire, is_bytes) == 112);
static_assert(offsetof(ipf_state_entry_wire, is_icmppkts) == 144);
static_assert(offsetof(ipf_state_entry_wire, is_sti) == 176);
static_assert(offsetof(ipf_state_entry_wire, is_sti.qe_state) == 204);
static_assert(offsetof(ipf_state_entry_wire, is_ref) == 220);
static_assert(offsetof(ipf_state_entry_wire, is_isninc) == 224);
static_assert(offsetof(ipf_state_entry_wire, is_sumd) == 232);
static_assert(offsetof(ipf_state_entry_wire, is_src) == 236);
static_assert(offsetof(ipf_state_entry_wire, is_dst) == 252);
static_assert(offsetof(ipf_state_entry_wire, is_pass) == 268);
static_assert(offsetof(ipf_state_entry_wire, is_p) == 272);
static_assert(offsetof(ipf_state_entry_wire, is_family) == 276);
static_assert(offsetof(ipf_state_entry_wire, is_hv) == 280);
static_assert(offsetof(ipf_state_entry_wire, is_tag) == 284);
static_assert(offsetof(ipf_state_entry_wire, is_opt) == 288);
static_assert(offsetof(ipf_state_entry_wire, is_optmsk) == 296);
static_assert(offsetof(ipf_state_entry_wire, is_sec) == 304);
static_assert(offsetof(ipf_state_entry_wire, is_auth) == 308);
static_assert(offsetof(ipf_state_entry_wire, is_ps) == 312);
static_assert(offsetof(ipf_state_entry_wire, is_flags) == 368);
static_assert(offsetof(ipf_state_entry_wire, is_flx) == 372);
static_assert(offsetof(ipf_state_entry_wire, is_rulen) == 388);
static_assert(offsetof(ipf_state_entry_wire, is_s0) == 392);
static_assert(offsetof(ipf_state_entry_wire, is_unused400) == 400);
static_assert(offsetof(ipf_state_entry_wire, is_dif) == 404);
static_assert(offsetof(ipf_state_entry_wire, is_tifs) == 440);
static_assert(offsetof(ipf_state_entry_wire, is_group) == 512);
static_assert(offsetof(ipf_state_entry_wire, is_unused528) == 528);
static_assert(offsetof(ipf_state_entry_wire, is_ifname) == 560);

// The entry out: every field converted; pointer slots through
// ipf_kaddr_out (so 0 for a null or unprivileged `cred`), lock bytes zero,
// the unreduced hash not shown.
void ipf_state_to_wire(const ipf_state_entry* is, ipf_state_entry_wire* out, const kauth_cred_t cred);
// The entry in: `is` is filled from the record with every kernel pointer,
// queue link, reference count and lock left zero; names end in a NUL;
// destination pointers are null (resolve them by name afterwards).
void ipf_state_from_wire(const ipf_state_entry_wire* in, ipf_state_entry* is);

// ---- Statistics (object type 11, 2,348 bytes, stored in place).  The
// pointer slots stay zero in the stored copy and are filled on read.
struct ipf_state_statistics {
    uint32_t iss_active;              // 0
    uint32_t iss_active_proto[256];   // 4
    uint32_t iss_add_bad;             // 1028
    uint32_t iss_add_dup;             // 1032
    uint32_t iss_add_locked;          // 1036
    uint32_t iss_add_oow;             // 1040
    uint32_t iss_bucket_full;         // 1044
    uint32_t iss_check_bad;           // 1048
    uint32_t iss_check_miss;          // 1052
    uint32_t iss_check_nattag;        // 1056
    uint32_t iss_check_notag;         // 1060
    uint32_t iss_clone_nomem;         // 1064
    uint32_t iss_cloned;              // 1068
    uint32_t iss_expire;              // 1072: non-TCP entries freed
    uint32_t iss_fin;                 // 1076: TCP entries freed
    uint32_t iss_flush_all;           // 1080
    uint32_t iss_flush_closing;       // 1084
    uint32_t iss_flush_queue;         // 1088
    uint32_t iss_flush_idle;          // 1092: by idle time
    uint32_t iss_flush_lowwater;      // 1096: low-water flushes
    uint32_t iss_hits;                // 1100
    uint32_t iss_icmp6_icmperr;       // 1104
    uint32_t iss_icmp6_miss;          // 1108
    uint32_t iss_icmp6_notinfo;       // 1112
    uint32_t iss_icmp6_notquery;      // 1116
    uint32_t iss_icmp_bad;            // 1120
    uint32_t iss_icmp_banned;         // 1124
    uint32_t iss_icmp_headblock;      // 1128
    uint32_t iss_icmp_hits;           // 1132
    uint32_t iss_icmp_icmperr;        // 1136
    uint32_t iss_icmp_miss;           // 1140
    uint32_t iss_icmp_notquery;       // 1144
    uint32_t iss_icmp_short;          // 1148
    uint32_t iss_icmp_toomany;        // 1152
    uint32_t iss_inuse;               // 1156: hash buckets in use
    uint32_t iss_list;                // 1160: pointer slot
    uint32_t iss_log_fail;            // 1164
    uint32_t iss_log_ok;              // 1168
    uint32_t iss_lookup_badifp;       // 1172
    uint32_t iss_lookup_badport;      // 1176
    uint32_t iss_lookup_miss;         // 1180
    uint32_t iss_max;                 // 1184: table full
    uint32_t iss_max_ref;             // 1188: rule's limit
    uint32_t iss_max_track;           // 1192: per-source limit
    uint32_t iss_miss_mask;           // 1196
    uint32_t iss_nomem;               // 1200
    uint32_t iss_oow;                 // 1204
    uint32_t iss_orphan;              // 1208
    uint32_t iss_proto[256];          // 1212: created per protocol
    uint32_t iss_scan_block;          // 2236
    uint32_t iss_state_max;           // 2240
    uint32_t iss_state_size;          // 2244
    uint32_t iss_states[IPF_TCP_NSTATES];  // 2248
    uint32_t iss_table;               // 2296: pointer slot
    uint32_t iss_tcp_closing;         // 2300
    uint32_t iss_tcp_oow;             // 2304
    uint32_t iss_tcp_rstadd;          // 2308
    uint32_t iss_tcp_toosmall;        // 2312
    uint32_t iss_tcp_badopt;          // 2316
    uint32_t iss_tcp_fsm;             // 2320
    uint32_t iss_tcp_strict;          // 2324
    uint32_t iss_tcptab;              // 2328: pointer slot
    uint32_t iss_ticks;               // 2332
    uint32_t iss_wild;                // 2336
    uint32_t iss_winsack;             // 2340
    uint32_t iss_bucketlen;           // 2344: pointer slot
};
static_assert(sizeof(ipf_state_statistics) == 2348);
static_assert(offsetof(ipf_state_statistics, iss_add_bad) == 1028);
static_assert(offsetof(ipf_state_statistics, iss_hits) == 1100);
static_assert(offsetof(ipf_state_statistics, iss_icmp6_icmperr) == 1104);
static_assert(offsetof(ipf_state_statistics, iss_icmp_bad) == 1120);
static_assert(offsetof(ipf_state_statistics, iss_icmp_toomany) == 1152);
static_assert(offsetof(ipf_state_statistics, iss_list) == 1160);
static_assert(offsetof(ipf_state_statistics, iss_max) == 1184);
static_assert(offsetof(ipf_state_statistics, iss_orphan) == 1208);
static_assert(offsetof(ipf_state_statistics, iss_proto) == 1212);
static_assert(offsetof(ipf_state_statistics, iss_scan_block) == 2236);
static_assert(offsetof(ipf_state_statistics, iss_states) == 2248);
static_assert(offsetof(ipf_state_statistics, iss_table) == 2296);
static_assert(offsetof(ipf_state_statistics, iss_tcp_strict) == 2324);
static_assert(offsetof(ipf_state_statistics, iss_tcptab) == 2328);
static_assert(offsetof(ipf_state_statistics, iss_winsack) == 2340);
static_assert(offsetof(ipf_state_statistics, iss_bucketlen) == 2344);

// ---- Per-instance context.
struct ipf_state_soft {
    kmutex_t ipf_stinsert;             // insertion lock
    // tuneables
    uint32_t ipf_state_logging;
    uint32_t ipf_state_lock;
    uint32_t ipf_state_max;
    uint32_t ipf_state_maxbucket;
    uint32_t ipf_state_size;
    uint32_t ipf_state_wm_freq;
    uint32_t ipf_state_wm_high;
    uint32_t ipf_state_wm_low;
    int ipf_state_doflush;             // the table passed the high-water mark
    int ipf_state_inited;
    u_int ipf_state_wm_last;           // tick of the last low-water flush
    uint32_t* ipf_state_seed;          // one word per bucket
    uint32_t ipf_state_seed_size;      // words in ipf_state_seed
    ipf_state_entry* ipf_state_list;   // every entry
    ipf_state_entry** ipf_state_table; // ipf_state_size chains
    u_int* ipf_state_bucketlen;        // ipf_state_size lengths
    ipf_timeoutqueue* ipf_state_usertq;  // rule-based queues
    // Fixed queues, chained in this order (the delete queue ends it).
    ipf_timeoutqueue ipf_state_tcptq[IPF_TCP_NSTATES];
    ipf_timeoutqueue ipf_state_udptq;
    ipf_timeoutqueue ipf_state_udpacktq;
    ipf_timeoutqueue ipf_state_icmptq;
    ipf_timeoutqueue ipf_state_icmpacktq;
    ipf_timeoutqueue ipf_state_iptq;
    ipf_timeoutqueue ipf_state_pending;
    ipf_timeoutqueue ipf_state_deletetq;
    ipf_state_statistics ipf_state_stats;
    ipf_tuneable* ipf_state_tune;      // live copy of ipf_state_tuneables
};

inline ipf_state_soft* ipf_state_softc(const ipf_main_soft* softc) {
    return static_cast<ipf_state_soft*>(softc->state_soft);
}

// ---- Life cycle (ipf_state_main_load/unload and the soft_* of
// netinet/ip_fil.h) and the table.

// 0 created; -1 locked, unfit, out of window or insert failed; -2 ICMPv6
// not a query; -3 ICMP not a query; -4 TCP reset; 1 table full; 2 rule
// limit; 3 duplicate; 4 bucket full; 5 no memory.
int ipf_state_add(ipf_main_soft* softc, ipf_pktinfo* fin, ipf_state_entry** stsave, int flags);
// Hit: fills *passp, marks the packet stateful, returns the entry's rule.
ipf_rule* ipf_state_check(ipf_pktinfo* fin, uint32_t* passp);
// Hash lookup; a hit returns with state_table_lock held for reading and
// *ifqp (when given) set for ICMP, ICMPv6 and other protocols.
ipf_state_entry* ipf_state_lookup(ipf_pktinfo* fin, tcphdr* tcp, ipf_timeoutqueue** ifqp);
// Match one entry: may fill wildcards or clone (the clone is returned).
ipf_state_entry* ipf_matchsrcdst(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_addr* src, const ipf_addr* dst,
                                 tcphdr* tcp, uint32_t cmask);
// Links an entry into the table (caller holds state_table_lock, for
// reading or writing).  0, or -1 when the rule's per-source limit refuses
// it.  Returns with the entry's lock released.
int ipf_state_insert(ipf_main_soft* softc, ipf_state_entry* is, int rev);
void ipf_ipsmove(ipf_state_soft* softs, ipf_state_entry* is, uint32_t hv);
int ipf_state_rehash(ipf_main_soft* softc, ipf_tuneable* t, uint32_t newsize);
// Remaining references (0: freed).  Caller holds state_table_lock for writing.
int ipf_state_del(ipf_main_soft* softc, ipf_state_entry* is, int why);
void ipf_state_deref(ipf_main_soft* softc, ipf_state_entry** isp);
void ipf_state_setpending(ipf_main_soft* softc, ipf_state_entry* is);
void ipf_state_setlock(void* arg, int tmp);
void ipf_state_expire(ipf_main_soft* softc);
// which: 0 all, 1 closing TCP, 2 low water, 5-11 one TCP queue, >= 30
// idle seconds; proto 4 or 6 limits it, 0 all.  Caller holds
// state_table_lock for writing.  Returns the number removed.
int ipf_state_flush(ipf_main_soft* softc, int which, int proto);
int ipf_state_flush_entry(ipf_main_soft* softc, void* entry);
void ipf_state_setqueue(ipf_main_soft* softc, ipf_state_entry* is, int rev);
ipf_timeoutqueue* ipf_state_add_tq(ipf_main_soft* softc, int ttl);
void ipf_state_sync(ipf_main_soft* softc, void* ifp);
// Fills `out` from the live statistics: table, list, TCP queue and
// bucket-length slots through ipf_kaddr_out(cred, ...), state_max,
// state_size and the tick.
void ipf_state_stats_export(ipf_main_soft* softc, const kauth_cred_t cred, ipf_state_statistics* out);
// The bucket of an unreduced flow hash: (h + seed[h mod size]) mod size.
uint32_t ipf_state_bucket(const ipf_state_soft* softs, uint32_t hv);

// Control device (minor 2; "stctl").
int ipf_state_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx);
// State log record of `is` for `why` (an ISL_* reason).
void ipf_state_log(ipf_main_soft* softc, ipf_state_entry* is, unsigned int why);

// ---- TCP state tracking entry points ("tcp": implemented in
// ip_state_tcp.cpp / ip_state_icmp.cpp; the same prototypes may be
// repeated in netinet/ip_state_tcp.h).
struct ipf_timeoutqueue;
struct ipf_queueentry;
// Sets up the twelve TCP timeout queues of `table` from the instance's TCP
// timeouts, chained in state order.
void ipf_sttab_init(ipf_main_soft* softc, ipf_timeoutqueue* table);
void ipf_sttab_destroy(ipf_timeoutqueue* table);
// 1 accepted, 0 refused.
int ipf_tcp_age(ipf_queueentry* tqe, ipf_pktinfo* fin, ipf_timeoutqueue* table, int flags, int update);
// 1 parsed whole, 0 truncated or header too short, -1 a known option
// with a wrong length.
int ipf_tcpoptions(ipf_state_soft* softs, ipf_pktinfo* fin, tcphdr* tcp, ipf_tcp_side* td);
// The window and state step of a lookup for one TCP candidate, under the
// entry's lock: 1 accept, 0 refuse (the packet may be marked out of window).
int ipf_tcp_window_check(ipf_pktinfo* fin, tcphdr* tcp, ipf_state_entry* is);
void ipf_checknewisn(ipf_pktinfo* fin, ipf_state_entry* is);
void ipf_fixoutisn(ipf_pktinfo* fin, ipf_state_entry* is);
void ipf_fixinisn(ipf_pktinfo* fin, ipf_state_entry* is);
// An IPv4 ICMP error that missed: the entry of the quoted packet, returned
// with state_table_lock held for reading, or null.
ipf_state_entry* ipf_checkicmpmatchingstate(ipf_pktinfo* fin);
ipf_state_entry* ipf_checkicmp6matchingstate(ipf_pktinfo* fin);
int ipf_allowstateicmp(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_addr* src);
