// The fragment cache: what the first fragment of a datagram was decided,
// kept for the fragments that follow it.  Three caches of one entry type:
// the filter cache (the rule that passed the datagram), the NAT cache (the
// session that translated it) and the IP-id cache (the identification the
// check gave its first fragment).
//
// Locking: the filter cache is guarded by the instance's `frag_lock`, the
// NAT and IP-id caches by the context's own locks.  A lock guards its
// cache's chains, list and the entries' counters and reference counts; the
// statistics block is updated under whichever cache lock the operation
// holds.  NAT-cache expiry and clearing take `nat_table_lock` first.
//
// Entries are native structures; the iterators copy them out as
// `ipf_frag_rec`, the statistics as `ipf_frag_stat_rec`, pointer slots
// filled through ipf_kaddr_out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"
#include "sys/kauth.h"
#include "sys/rwlock.h"

struct ifnet;
struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_rule;
struct ipf_nat_session;
struct ipf_token;

// Option bits that take part in the key.
constexpr uint32_t IPF_FRAG_OPTMASK = 0x7ff00;

// The key, compared bytewise as one block (48 bytes on the board; keys are
// built zeroed so that the host's padding compares too).
struct ipf_frag_key {
    struct ifnet* fk_ifp;
    union ipf_addr fk_src;
    union ipf_addr fk_dst;
    uint32_t fk_optmsk;  // option bits & IPF_FRAG_OPTMASK
    uint16_t fk_secmsk;
    uint16_t fk_auth;
    uint32_t fk_id;      // identification
};

// One entry of any of the three caches.
struct ipf_frag_entry {
    ipf_frag_entry* ipfr_hnext;    // 0: hash chain
    ipf_frag_entry** ipfr_hprev;   // 4
    ipf_frag_entry* ipfr_next;     // 8: the cache's list, oldest first
    ipf_frag_entry** ipfr_prev;    // 12
    union {
        void* ipfr_data;           // 16: NAT session (NAT cache)
        uint32_t ipfr_ipid;        //     new identification (IP-id cache)
    };
    struct ipf_rule* ipfr_rule;    // 20: referenced; null when none
    uint32_t ipfr_ttl;             // 24: die tick
    uint32_t ipfr_pkts;            // 28
    uint32_t ipfr_bytes;           // 32: sum of total lengths
    uint32_t ipfr_badorder;        // 36: fragments out of order
    int32_t ipfr_ref;              // 40
    uint16_t ipfr_off;             // 44: next expected offset, 8-byte units
    uint16_t ipfr_firstend;        // 46: end of the first fragment's payload; 0 unknown
    uint8_t ipfr_p;                // 48: protocol
    uint8_t ipfr_seen0;            // 49: first fragment seen
    uint16_t ipfr_zero50;          // 50
    struct ipf_frag_key ipfr_key;  // 52
    uint32_t ipfr_pass;            // 100: verdict flags at creation
    uint32_t ipfr_v;               // 104: 4 or 6
};
#if defined(__arm__)
static_assert(sizeof(struct ipf_frag_key) == 48);
static_assert(sizeof(struct ipf_frag_entry) == 108);
static_assert(offsetof(struct ipf_frag_entry, ipfr_data) == 16);
static_assert(offsetof(struct ipf_frag_entry, ipfr_ref) == 40);
static_assert(offsetof(struct ipf_frag_entry, ipfr_off) == 44);
static_assert(offsetof(struct ipf_frag_entry, ipfr_key) == 52);
static_assert(offsetof(struct ipf_frag_entry, ipfr_pass) == 100);
#endif

// The entry as the iterators copy it out (108 bytes).
struct ipf_frag_rec {
    uint32_t fr_hnext;
    uint32_t fr_hprev;
    uint32_t fr_next;
    uint32_t fr_prev;
    uint32_t fr_data;
    uint32_t fr_rule;
    uint32_t fr_ttl;
    uint32_t fr_pkts;
    uint32_t fr_bytes;
    uint32_t fr_badorder;
    int32_t fr_ref;
    uint16_t fr_off;
    uint16_t fr_firstend;
    uint8_t fr_p;
    uint8_t fr_seen0;
    uint16_t fr_zero50;
    uint32_t fr_ifp;
    uint8_t fr_src[16];
    uint8_t fr_dst[16];
    uint32_t fr_optmsk;
    uint16_t fr_secmsk;
    uint16_t fr_auth;
    uint32_t fr_id;
    uint32_t fr_pass;
    uint32_t fr_v;
};
static_assert(sizeof(struct ipf_frag_rec) == 108);
static_assert(offsetof(struct ipf_frag_rec, fr_data) == 16);
static_assert(offsetof(struct ipf_frag_rec, fr_rule) == 20);
static_assert(offsetof(struct ipf_frag_rec, fr_ttl) == 24);
static_assert(offsetof(struct ipf_frag_rec, fr_ref) == 40);
static_assert(offsetof(struct ipf_frag_rec, fr_off) == 44);
static_assert(offsetof(struct ipf_frag_rec, fr_firstend) == 46);
static_assert(offsetof(struct ipf_frag_rec, fr_p) == 48);
static_assert(offsetof(struct ipf_frag_rec, fr_seen0) == 49);
static_assert(offsetof(struct ipf_frag_rec, fr_ifp) == 52);
static_assert(offsetof(struct ipf_frag_rec, fr_src) == 56);
static_assert(offsetof(struct ipf_frag_rec, fr_dst) == 72);
static_assert(offsetof(struct ipf_frag_rec, fr_optmsk) == 88);
static_assert(offsetof(struct ipf_frag_rec, fr_secmsk) == 92);
static_assert(offsetof(struct ipf_frag_rec, fr_auth) == 94);
static_assert(offsetof(struct ipf_frag_rec, fr_id) == 96);
static_assert(offsetof(struct ipf_frag_rec, fr_pass) == 100);
static_assert(offsetof(struct ipf_frag_rec, fr_v) == 104);

// Statistics shared by the three caches.
struct ipf_frag_statistics {
    uint32_t ifs_exists;     // 0: creation met an entry with the key
    uint32_t ifs_nomem;      // 4
    uint32_t ifs_new;        // 8
    uint32_t ifs_hits;       // 12
    uint32_t ifs_expire;     // 16: entries freed
    uint32_t ifs_inuse;      // 20: entries allocated, all caches
    uint32_t ifs_retrans0;   // 24: first fragment repeated
    uint32_t ifs_short;      // 28
    uint32_t ifs_bad;        // 32
    uint32_t ifs_overlap;    // 36
    uint32_t ifs_unordered;  // 40
    uint32_t ifs_strict;     // 44
    uint32_t ifs_miss;       // 48
    uint32_t ifs_maximum;    // 52
    uint32_t ifs_newbad;     // 56: not a fragment, or bad
    uint32_t ifs_newrestrictnot0;  // 60: non-first under strict checking
    struct ipf_frag_entry** ifs_table;   // 64: filter cache's hash table
    struct ipf_frag_entry** ifs_nattab;  // 68: NAT cache's hash table
};
#if defined(__arm__)
static_assert(sizeof(struct ipf_frag_statistics) == 72);
#endif

// The statistics as the rules device copies them out (object type 4).
struct ipf_frag_stat_rec {
    uint32_t ifs_counters[16];  // offsets 0-60, in the order above
    uint32_t ifs_table;         // 64: kernel address slot
    uint32_t ifs_nattab;        // 68: kernel address slot
};
static_assert(sizeof(struct ipf_frag_stat_rec) == 72);
static_assert(offsetof(struct ipf_frag_stat_rec, ifs_table) == 64);
static_assert(offsetof(struct ipf_frag_stat_rec, ifs_nattab) == 68);

// The module's context, one per instance.
struct ipf_frag_soft {
    krwlock_t ipfr_ipidfrag;  // IP-id cache
    krwlock_t ipfr_natfrag;   // NAT cache
    int frag_size;            // tuneable: buckets per cache, entry limit of all three
    int frag_ttl;             // tuneable: lifetime, ticks
    int ipfr_lock;            // non-zero: nothing created, found or expired
    int ipfr_inited;
    ipf_frag_entry* ipfr_list;        // filter cache, oldest first
    ipf_frag_entry** ipfr_tail;
    ipf_frag_entry* ipfr_natlist;     // NAT cache
    ipf_frag_entry** ipfr_nattail;
    ipf_frag_entry* ipfr_ipidlist;    // IP-id cache
    ipf_frag_entry** ipfr_ipidtail;
    ipf_frag_entry** ipfr_heads;      // frag_size chains each
    ipf_frag_entry** ipfr_nattab;
    ipf_frag_entry** ipfr_ipidtab;
    struct ipf_frag_statistics ipfr_stats;
    struct ipf_tuneable* ipfr_tune;   // live copy of the module's tuneables
    uint32_t ipfr_tabsize;            // chains per table, frag_size when they were made
};

#define IPF_FRAG_SIZE 257
#define IPF_FRAG_TTL 120

// The rule a fragment that overlaps its datagram's first fragment meets:
// block quick (made by ipf_frag_main_load).
extern struct ipf_rule ipfr_block;

// Module life cycle (the instance calls these; prototypes in ip_fil.h).
// ipf_frag_main_load, ipf_frag_main_unload, ipf_frag_soft_create,
// ipf_frag_soft_init (0, or -1/-2/-3 for the table that failed),
// ipf_frag_soft_fini, ipf_frag_soft_destroy.

// Filter cache: 0 entered, -1 locked or refused.
int ipf_frag_new(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass);
// The rule remembered for earlier fragments (verdict in *passp), or none.
ipf_rule* ipf_frag_known(ipf_pktinfo* fin, uint32_t* passp);
// NAT cache: 0 entered, -1 refused, the lock value when locked.
int ipf_frag_natnew(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass, ipf_nat_session* nat);
ipf_nat_session* ipf_frag_natknown(ipf_pktinfo* fin);
// Clears every NAT-cache entry that names the session `ptr` (it is going).
void ipf_frag_natforget(ipf_main_soft* softc, void* ptr);
// IP-identification cache: 0 entered, -1 refused, the lock value when
// locked; the remembered identification, 0xffffffff unknown.
int ipf_frag_ipidnew(ipf_pktinfo* fin, uint32_t ipid);
uint32_t ipf_frag_ipidknown(ipf_pktinfo* fin);
void ipf_frag_setlock(void* arg, int tmp);
// The statistics block, table pointers filled in (ipf_frag_stats_export
// makes the user's record of it).
void* ipf_frag_stats(void* arg);
void ipf_frag_expire(ipf_main_soft* softc);
void ipf_frag_clear(ipf_main_soft* softc);
// One step of iteration over the filter (type 3) or NAT (type 6) cache;
// `itp` is the generic iterator record already copied in.
int ipf_frag_pkt_next(ipf_main_soft* softc, ipf_token* token, void* itp);
int ipf_frag_nat_next(ipf_main_soft* softc, ipf_token* token, void* itp);
// Drops the caller's reference under `lock` (for writing); the last one
// frees the entry.  *frp is cleared.
void ipf_frag_deref(void* arg, ipf_frag_entry** frp, krwlock_t* lock);
// Token release of the fragment iterators (types 3 and 6).
void ipf_frag_pkt_deref(ipf_main_soft* softc, void* data);
void ipf_frag_nat_deref(ipf_main_soft* softc, void* data);

// The records user space sees: `out` zeroed, then filled field by field;
// pointer slots only for a caller that may see kernel addresses.
void ipf_frag_to_rec(const kauth_cred_t cred, const ipf_frag_entry* fr, ipf_frag_rec* out);
inline void ipf_frag_stats_export(const kauth_cred_t cred, const ipf_frag_statistics* st, ipf_frag_stat_rec* out) {
    const uint32_t c[16] = {st->ifs_exists,   st->ifs_nomem,     st->ifs_new,       st->ifs_hits,
                            st->ifs_expire,   st->ifs_inuse,     st->ifs_retrans0,  st->ifs_short,
                            st->ifs_bad,      st->ifs_overlap,   st->ifs_unordered, st->ifs_strict,
                            st->ifs_miss,     st->ifs_maximum,   st->ifs_newbad,    st->ifs_newrestrictnot0};
    for (int i = 0; i < 16; i++) out->ifs_counters[i] = c[i];
    out->ifs_table = ipf_kaddr_out(cred, st->ifs_table);
    out->ifs_nattab = ipf_kaddr_out(cred, st->ifs_nattab);
}
