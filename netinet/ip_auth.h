// The authorization queue: packets that an authorize rule (action 3)
// holds for a user-space authorizer on minor 3, the answers that release
// them, the private rules answers with keep state leave behind, and the
// authorization rules scanned for pre-authorize verdicts (action 4).
//
// `ipf_auth_entry` and `ipf_authstat` cross to user space (object types 12
// and 3); they are built field by field, pointer slots as 32-bit words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"
#include "sys/rwlock.h"

struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_rule;
struct mbuf;

constexpr int IPF_AUTH_SIZE = 32;          // ring entries
constexpr int IPF_AUTH_DEFAULT_AGE = 600;  // ticks (5 minutes)
constexpr uint32_t IPF_AUTH_SAVEDFLAGS = 0x110;  // state, translated: kept out of the held copy
constexpr int IPF_AUTH_FREE = -1;      // fra_index of a free slot
constexpr int IPF_AUTH_ANSWERED = -2;  // fra_index of an answered slot

// Commands of minor 3.
constexpr unsigned long SIOCAUTHLOCK = 0xc004724f;   // 79: exchange the lock word
constexpr unsigned long SIOCAUTHADD = 0x8034723c;    // 60: add an authorization rule
constexpr unsigned long SIOCAUTHDEL = 0x8034723d;    // 61: delete one
constexpr unsigned long SIOCAUTHFLUSH = 0xc0047241;  // 65: release every held packet
constexpr unsigned long SIOCAUTHW = 0xc034724c;      // 76: wait for a held packet
constexpr unsigned long SIOCAUTHR = 0xc034724d;      // 77: answer a held packet
constexpr unsigned long SIOCATHST = 0xc034724e;      // 78: statistics
constexpr unsigned long SIOCAUTHITER = 0xc034725c;   // 92: iterate the rules (token type 4)

// The authorization record (object type 12, 228 bytes).
struct ipf_auth_entry {
    int32_t fra_age;     // remaining lifetime in ticks
    uint32_t fra_len;    // caller's record: packet bytes wanted (0 none)
    int32_t fra_index;   // slot; IPF_AUTH_FREE, IPF_AUTH_ANSWERED
    uint32_t fra_pass;   // held: the asking rule's flags; answer: the verdict
    uint8_t fra_info[204];  // the packet description as held (object type 2 layout)
    uint32_t fra_buf;    // caller's record: user address for the packet bytes
    uint32_t fra_flx;    // description flags 0x110 taken out of the held copy
};
static_assert(sizeof(ipf_auth_entry) == 228);
static_assert(offsetof(ipf_auth_entry, fra_index) == 8);
static_assert(offsetof(ipf_auth_entry, fra_pass) == 12);
static_assert(offsetof(ipf_auth_entry, fra_info) == 16);
static_assert(offsetof(ipf_auth_entry, fra_buf) == 220);
static_assert(offsetof(ipf_auth_entry, fra_flx) == 224);
// Offsets within fra_info that answers are checked against.
constexpr size_t IPF_AUTH_INFO_IDENT = 148;  // identification
constexpr size_t IPF_AUTH_INFO_MATCH = 132;  // bytes compared when claiming

// Authorization statistics (object type 3, 48 bytes).
struct ipf_authstat {
    uint64_t fas_hits;      // answered packets claimed
    uint64_t fas_miss;      // packets that found no answered entry
    uint32_t fas_nospace;   // refused: ring full
    uint32_t fas_added;     // held
    uint32_t fas_sendfail;  // outbound re-injection failures
    uint32_t fas_sendok;    // outbound re-injections
    uint32_t fas_queok;     // inbound re-injections
    uint32_t fas_quefail;   // inbound re-injection failures
    uint32_t fas_expire;    // expired or flushed entries and rules
    uint32_t fas_faelist;   // kernel address of the rule entries (0 unless privileged)
};
static_assert(sizeof(ipf_authstat) == 48);
static_assert(offsetof(ipf_authstat, fas_nospace) == 16);
static_assert(offsetof(ipf_authstat, fas_expire) == 40);
static_assert(offsetof(ipf_authstat, fas_faelist) == 44);

// A held packet's slot and an authorization rule entry; defined with the
// code (they hold native descriptions and rules).
struct ipf_auth_slot;
struct ipf_auth_rent;

// The authorization module's context.  `ipf_authlk` guards the ring, the
// counters and the three lists; `ipf_authmx` only serialises sleepers.
struct ipf_auth_softc {
    krwlock_t ipf_authlk;
    kmutex_t ipf_authmx;
    int ipf_auth_size;        // ring entries
    int ipf_auth_waiting;     // held, not yet answered
    int ipf_auth_replies;     // answered, not yet claimed
    int ipf_auth_defaultage;  // lifetime of entries and rules
    int ipf_auth_lock;        // while non-zero nothing is held or answered
    ipf_authstat ipf_auth_stats;  // fas_faelist unused here
    ipf_auth_slot* ipf_auth;  // the ring
    mbuf** ipf_auth_pkts;     // one packet per slot
    int ipf_auth_start;       // oldest slot in use
    int ipf_auth_end;         // next slot to fill
    int ipf_auth_next;        // next slot the wait command reports; wait channel
    uint32_t ipf_auth_gen;    // packets held so far (under ipf_authmx): no lost wake-ups
    ipf_auth_rent* ipf_auth_entries;  // rules added by user space
    ipf_rule* ipf_auth_ip;            // first of them: the list scanned for pre-authorize
    ipf_rule* ipf_auth_rules;         // private rules of answered packets
};

// Holds `m` for the authorizer: 1 held (the queue owns it), 0 not.
int ipf_auth_new(mbuf* m, ipf_pktinfo* fin);
// The rule (and verdict in *passp) of an answered packet, or null.
ipf_rule* ipf_auth_check(ipf_pktinfo* fin, uint32_t* passp);
uint32_t ipf_auth_pre_scanlist(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass);
// Adds (60) or deletes (61) an authorization rule for `frrequest` unit 3;
// `frptr` is the insertion link (add) or the rule found (delete).
int ipf_auth_precmd(ipf_main_soft* softc, unsigned long cmd, ipf_rule* fr, ipf_rule** frptr);
ipf_rule** ipf_auth_rulehead(ipf_main_soft* softc);
int ipf_auth_waiting(ipf_main_soft* softc);
int ipf_auth_setlock(ipf_main_soft* softc, int tmp);
void ipf_auth_expire(ipf_main_soft* softc);
// The commands of minor 3.  `mode` is the descriptor's open mode; `ctx`
// the calling thread (tokens).
// Drops an iteration token's reference on an authorization rule entry
// (token type 4); `entryp` is cleared.
void ipf_auth_deref(ipf_main_soft* softc, void** entryp);
int ipf_auth_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);

void* ipf_auth_soft_create(ipf_main_soft* softc);
int ipf_auth_soft_init(ipf_main_soft* softc, void* arg);
int ipf_auth_soft_fini(ipf_main_soft* softc, void* arg);
void ipf_auth_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_auth_main_load(void);
int ipf_auth_main_unload(void);
