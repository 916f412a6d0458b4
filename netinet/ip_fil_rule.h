// Filter rules: the rule record with its wire form, the type-1 match
// record, rule groups, rule destinations, verdict flags, source-address
// tracking trees, and the entry points of rule scanning, rule references,
// groups, flushing and the per-packet check.
//
// Kernel records are native structures (native pointers); a rule crosses
// to user space only through `ipf_rule_wire` (408 bytes plus its names),
// converted field by field by ipf_rule_to_wire / ipf_rule_from_wire.
//
// Locking: rule lists, groups and the active set are guarded by the
// instance's `rules_lock` (read for scans, write for changes); a rule's
// counters (hits, bytes, rate window) and its reference count by its own
// `fr_lock`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "lib/libkern/rb.h"
#include "netinet/ip_fil.h"
#include "sys/mutex.h"

struct ifnet;
struct ip;
struct mbuf;
struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_rule;
struct ipf_group;

// ---- verdict flags (rule offset 160, also the verdict of a scan)
constexpr uint32_t FR_CMDMASK = 0xf;
constexpr uint32_t FR_BLOCK = 1;
constexpr uint32_t FR_PASS = 2;
constexpr uint32_t FR_AUTH = 3;
constexpr uint32_t FR_PREAUTH = 4;
constexpr uint32_t FR_ACCOUNT = 5;
constexpr uint32_t FR_SKIP = 6;
constexpr uint32_t FR_DECAPSULATE = 8;
constexpr uint32_t FR_CALL = 9;
constexpr uint32_t FR_LOG = 0x10;
constexpr uint32_t FR_LOGMASK = 0x1f;      // action and log: 0x10 alone = log-only rule
constexpr uint32_t FR_CALLNOW = 0x20;
constexpr uint32_t FR_NOTSRCIP = 0x40;
constexpr uint32_t FR_NOTDSTIP = 0x80;
constexpr uint32_t FR_QUICK = 0x100;
constexpr uint32_t FR_KEEPFRAG = 0x200;
constexpr uint32_t FR_KEEPSTATE = 0x400;
constexpr uint32_t FR_FASTROUTE = 0x800;
constexpr uint32_t FR_RETRST = 0x1000;
constexpr uint32_t FR_RETICMP = 0x2000;
constexpr uint32_t FR_FAKEICMP = 0x3000;   // ICMP error sourced from the packet's own destination
constexpr uint32_t FR_RETMASK = 0x3000;
constexpr uint32_t FR_OUTQUE = 0x4000;
constexpr uint32_t FR_INQUE = 0x8000;
constexpr uint32_t FR_INOUT = FR_INQUE | FR_OUTQUE;
constexpr uint32_t FR_LOGORBLOCK = 0x40000;
constexpr uint32_t FR_COPIED = 0x2000000;
constexpr uint32_t FR_INACTIVE = 0x4000000;
constexpr uint32_t FR_NOMATCH = 0x8000000;
// The instance's log-all bits of `flags` are IPF_FLAG_LOG* (netinet/ip_fil.h).

// ---- rule types (offset 156)
constexpr uint32_t FR_T_NONE = 0;
constexpr uint32_t FR_T_IPF = 1;        // 176-byte match record
constexpr uint32_t FR_T_BPFOPC = 2;     // BPF program
constexpr uint32_t FR_T_CALLFUNC = 3;   // kernel function (built-in rules only)
constexpr uint32_t FR_T_IPFEXPR = 5;    // match array
constexpr uint32_t FR_T_BUILTIN = 0x40000000;

// ---- port comparison operators
constexpr uint32_t FR_NONE = 0;
constexpr uint32_t FR_EQUAL = 1;
constexpr uint32_t FR_NEQUAL = 2;
constexpr uint32_t FR_LESST = 3;
constexpr uint32_t FR_GREATERT = 4;
constexpr uint32_t FR_LESSTE = 5;
constexpr uint32_t FR_GREATERTE = 6;
constexpr uint32_t FR_OUTRANGE = 7;   // below low or above high
constexpr uint32_t FR_INRANGE = 8;    // strictly between
constexpr uint32_t FR_INCRANGE = 9;   // between, both included

// ---- address types of the match record
constexpr int32_t FRI_NORMAL = 0;      // literal address and mask
constexpr int32_t FRI_DYNAMIC = 1;     // the interface's address
constexpr int32_t FRI_LOOKUP = 2;      // lookup table
constexpr int32_t FRI_NETWORK = 4;     // the interface's network number
constexpr int32_t FRI_BROADCAST = 5;   // the interface's broadcast address
constexpr int32_t FRI_PEERADDR = 6;    // the interface's peer address
constexpr int32_t FRI_NETMASKED = 7;   // the interface's network with its netmask

// ---- match array (type 5) commands; the high 16 bits name a protocol
constexpr uint32_t IPF_EXP_IP_PR = 1;
constexpr uint32_t IPF_EXP_IP_ADDR = 2;
constexpr uint32_t IPF_EXP_IP_SRCADDR = 3;
constexpr uint32_t IPF_EXP_IP_DSTADDR = 4;
constexpr uint32_t IPF_EXP_IP6_ADDR = 5;
constexpr uint32_t IPF_EXP_IP6_SRCADDR = 6;
constexpr uint32_t IPF_EXP_IP6_DSTADDR = 7;
constexpr uint32_t IPF_EXP_TCP_FLAGS = 0x60001;
constexpr uint32_t IPF_EXP_TCP_PORT = 0x60002;
constexpr uint32_t IPF_EXP_TCP_SPORT = 0x60003;
constexpr uint32_t IPF_EXP_TCP_DPORT = 0x60004;
constexpr uint32_t IPF_EXP_UDP_PORT = 0x110002;
constexpr uint32_t IPF_EXP_UDP_SPORT = 0x110003;
constexpr uint32_t IPF_EXP_UDP_DPORT = 0x110004;
constexpr uint32_t IPF_EXP_END = 0xffffffff;
constexpr uint32_t IPF_EXP_MINWORDS = 6;
constexpr uint32_t IPF_EXP_MAXWORDS = 1024;

// ---- group units
constexpr int IPL_LOGIPF = 0;    // filter rules
constexpr int IPL_LOGAUTH = 3;   // authorization rules
constexpr int IPL_LOGCOUNT = 7;  // accounting rules
constexpr int IPL_LOGSIZE = 8;
constexpr size_t FR_GROUPLEN = 16;

// Scan nesting limit: a group scanned this deep returns the verdict as is.
constexpr int IPF_MAXDEPTH = 16;

// ---- block reasons (description offset 168; statistics words 59 + reason)
constexpr int FRB_BLOCKED = 0;
constexpr int FRB_LOGFAIL = 1;
constexpr int FRB_PPSRATE = 2;
constexpr int FRB_JUMBO = 3;
constexpr int FRB_MAKEFRIP = 4;
constexpr int FRB_STATEADD = 5;
constexpr int FRB_UPDATEIPID = 6;
constexpr int FRB_LOGFAIL2 = 7;
constexpr int FRB_DECAPFRIP = 8;
constexpr int FRB_AUTHNEW = 9;
constexpr int FRB_AUTHCAPTURE = 10;
constexpr int FRB_COALESCE = 11;
constexpr int FRB_PULLUP = 12;   // not used
constexpr int FRB_AUTHFEEDBACK = 13;
constexpr int FRB_BADFRAG = 14;
constexpr int FRB_NATV4 = 15;
constexpr int FRB_NATV6 = 16;
constexpr int FRB_MAX_VALUE = 16;

// Rule function: returns the rule to use for the packet, or none.
typedef ipf_rule* (*ipfunc_t)(ipf_pktinfo* fin, uint32_t* passp);
typedef int (*ipfuncinit_t)(ipf_main_soft* softc, ipf_rule* fr);
typedef void (*ipfuncfini_t)(ipf_main_soft* softc, ipf_rule* fr);
// Lookup table function: 0 found, non-zero not found, -1 error.
typedef int (*lookupfunc_t)(ipf_main_soft* softc, void* table, int version, void* addr, uint32_t len);

// ---- the type-1 match record (176 bytes on either side; the lookup
// pointers of the mask half are 16 bytes on a 64-bit host too)
union ipf_matchval {
    ipf_addr a;
    struct {
        uint16_t type;      // lookup table type
        uint16_t subtype;   // 0 by number, 1 by name
        int32_t num;        // number, or name offset in the rule's names
        uint32_t pad[2];
    } lookup;
};
union ipf_matchmask {
    ipf_addr a;
    struct {
        void* table;        // the referenced lookup object
        lookupfunc_t func;  // its address find
    } lookup;
};
static_assert(sizeof(ipf_matchval) == 16 && sizeof(ipf_matchmask) == 16);

struct ipf_portcmp {
    uint32_t op;   // FR_NONE .. FR_INCRANGE
    uint32_t lo;
    uint32_t hi;
};

// Port and TCP-flag test record (match record offsets 132-159).
struct ipf_tcpudp {
    uint8_t tu_fmask;   // TCP flags mask
    uint8_t tu_flags;   // TCP flags value
    uint8_t tu_pad[2];
    ipf_portcmp tu_src;
    ipf_portcmp tu_dst;
};

struct ipf_match {
    // values, laid out as description offsets 16-63
    uint32_t fri_vtpw;      // version / TOS / TTL / protocol word (bytes in that order)
    uint32_t fri_optmsk;
    ipf_matchval fri_src;
    ipf_matchval fri_dst;
    uint32_t fri_secauth;   // security mask (low half) / authority (high half)
    uint32_t fri_flags;     // condition flags
    uint32_t fri_zero[4];
    // masks
    uint32_t frm_vtpw;
    uint32_t frm_optmsk;
    ipf_matchmask frm_src;
    ipf_matchmask frm_dst;
    uint32_t frm_secauth;
    uint32_t frm_flags;
    uint32_t frm_zero[4];
    uint32_t fri_icmp;      // value in the high 16 bits, mask in the low
    ipf_tcpudp fri_tuc;
    int32_t fri_satype;     // source address type (FRI_*)
    int32_t fri_datype;
    int32_t fri_sifpidx;    // interface name offsets for address types 1, 4-7
    int32_t fri_difpidx;
};
static_assert(sizeof(ipf_match) == 176);
static_assert(offsetof(ipf_match, fri_secauth) == 40 && offsetof(ipf_match, frm_vtpw) == 64);
static_assert(offsetof(ipf_match, frm_src) == 72 && offsetof(ipf_match, fri_icmp) == 128);
static_assert(offsetof(ipf_match, fri_tuc) == 132 && offsetof(ipf_match, fri_tuc) + offsetof(ipf_tcpudp, tu_src) == 136);
static_assert(offsetof(ipf_match, fri_satype) == 160 && offsetof(ipf_match, fri_difpidx) == 172);

// The match record as user space sees it: lookup pointers are 32-bit
// slots (zero outwards unless the caller may see kernel addresses).
struct ipf_match_wire {
    uint8_t b[176];
};
static_assert(sizeof(ipf_match_wire) == 176);

// ---- destinations (to, reply-to, dup-to)
constexpr int32_t FRD_NORMAL = 0;
constexpr int32_t FRD_DSTLIST = 1;

struct ipf_dest {
    void* fd_ptr;        // ifnet, destination list, or (void*)-1 for a named interface that is absent
    uint32_t fd_word;
    ipf_addr fd_ip6;
    int32_t fd_type;     // FRD_*
    int32_t fd_name;     // name offset, -1 none
    int32_t fd_local;    // 1 when the address is one of the interface's own
};
inline bool ipf_dest_real(const void* p) { return p != nullptr && p != reinterpret_cast<void*>(-1); }

struct ipf_dest_wire {
    uint32_t fd_ptr;
    uint32_t fd_word;
    uint32_t fd_ip6[4];
    int32_t fd_type;
    int32_t fd_name;
    int32_t fd_local;
};
static_assert(sizeof(ipf_dest_wire) == 36);

// ---- source tracking (host tracking) trees
struct ipf_host_node {
    rb_node hn_entry;
    ipf_addr hn_addr;     // masked to the tree's prefix length
    uint8_t hn_len;       // 4 or 16
    uint8_t hn_family;    // 2 or 24
    uint16_t hn_pad;
    int32_t hn_references;
};

struct ipf_host_track {
    rb_tree ht_tree;
    uint32_t ht_max_nodes;      // 0 = tracking off
    uint32_t ht_max_per_node;
    int32_t ht_netmask;         // prefix length applied to addresses
    uint32_t ht_cur_nodes;
};

// The tree as it crosses in a rule (offset 344, 32 bytes): the tree head
// is kernel-only and travels as zeros.
struct ipf_host_track_wire {
    uint32_t ht_tree[4];
    uint32_t ht_max_nodes;
    uint32_t ht_max_per_node;
    int32_t ht_netmask;
    uint32_t ht_cur_nodes;
};
static_assert(sizeof(ipf_host_track_wire) == 32);

// ---- the rule
struct ipf_rule {
    kmutex_t fr_lock;                 // counters and references
    ipf_rule* fr_next;
    ipf_rule** fr_pnext;
    ipf_group* fr_grp;                // group this rule belongs to
    ipf_group* fr_grphead;            // group this rule heads
    ipf_group* fr_icmpgrp;            // ICMP group this rule heads
    void* fr_isc;                     // (void*)-1 once loaded
    ipf_rule* fr_dnext;               // expiry list
    ipf_rule** fr_pdnext;
    void* fr_ifas[4];                 // resolved interfaces; (void*)-1 name given but absent
    void* fr_ptr;                     // private pointer of the rule function
    uint32_t fr_comment;
    int32_t fr_size;                  // base plus names
    int32_t fr_ref;
    int32_t fr_statecnt;
    uint32_t fr_die;                  // expiry tick (0 none)
    uint32_t fr_cksum;
    uint32_t fr_pad96[2];
    uint64_t fr_hits;                 // for the insert commands, the insert position
    uint64_t fr_bytes;
    struct timeval fr_lastpkt;        // current rate-limit second
    int fr_curpps;
    void* fr_data;                    // ipf_match, BPF program or match array
    ipfunc_t fr_func;
    int32_t fr_dsize;
    int32_t fr_pps;
    uint32_t fr_type;
    uint32_t fr_flags;
    uint32_t fr_logtag;
    uint32_t fr_collect;
    uint32_t fr_arg;
    uint32_t fr_loglevel;
    uint8_t fr_family;                // 0 any, 2, 24
    uint8_t fr_icode;                 // reply code; decapsulation: allowed inner protocol
    uint8_t fr_pad182[2];
    int32_t fr_group;                 // name offsets, -1 none
    int32_t fr_grhead;
    int32_t fr_ifnames[4];
    uint32_t fr_pad208[2];
    uint32_t fr_nattag[4];            // all-zero = no tag
    uint32_t fr_pad232;
    ipf_dest fr_tifs[2];              // to, reply-to
    ipf_dest fr_dif;                  // dup-to
    ipf_host_track fr_srctrack;
    uint32_t fr_pad376;
    int32_t fr_statemax;              // state-table option (read by the state module)
    int32_t fr_icmphead;              // name offset of the ICMP group this rule heads
    uint32_t fr_age[2];               // two non-TCP state lifetimes
    int32_t fr_namelen;
    char* fr_names;                   // names area: fr_namelen bytes, in the same allocation
};

// Rules (and their data) live in kern_malloc blocks.  ipf_rule_alloc
// gives a zeroed rule with its names area (fr_namelen bytes plus a NUL),
// name offsets -1; ipf_rule_free frees the rule and fr_data.
constexpr int32_t IPF_RULE_MAXNAMES = 65536;
ipf_rule* ipf_rule_alloc(int32_t namelen);
void ipf_rule_free(ipf_rule* fr);
// The name at `off` of the names area, or null when off is -1 or outside.
const char* ipf_rule_name(const ipf_rule* fr, int32_t off);
inline uint32_t ipf_rule_action(const ipf_rule* fr) { return fr->fr_flags & FR_CMDMASK; }

// ---- the rule on the wire (object type 0): 408-byte base, then names
constexpr size_t IPF_RULE_WIRE_BASE = 400;
struct ipf_rule_wire {
    uint8_t fr_lock[20];
    uint32_t fr_next;
    uint32_t fr_pnext;
    uint32_t fr_grp;
    uint32_t fr_grphead;
    uint32_t fr_icmpgrp;
    uint32_t fr_isc;
    uint32_t fr_dnext;
    uint32_t fr_pdnext;
    uint32_t fr_ifas[4];
    uint32_t fr_ptr;
    uint32_t fr_comment;
    int32_t fr_size;
    int32_t fr_ref;
    int32_t fr_statecnt;
    uint32_t fr_die;
    uint32_t fr_cksum;
    uint32_t fr_pad96[2];
    uint32_t fr_hits[2];         // 64-bit, native word order
    uint32_t fr_bytes[2];
    uint32_t fr_lastpkt[4];
    int fr_curpps;
    uint32_t fr_data;
    uint32_t fr_func;
    int32_t fr_dsize;
    int32_t fr_pps;
    uint32_t fr_type;
    uint32_t fr_flags;
    uint32_t fr_logtag;
    uint32_t fr_collect;
    uint32_t fr_arg;
    uint32_t fr_loglevel;
    uint8_t fr_family;
    uint8_t fr_icode;
    uint8_t fr_pad182[2];
    int32_t fr_group;
    int32_t fr_grhead;
    int32_t fr_ifnames[4];
    uint32_t fr_pad208[2];
    uint32_t fr_nattag[4];
    uint32_t fr_pad232;
    ipf_dest_wire fr_tifs[2];
    ipf_dest_wire fr_dif;
    ipf_host_track_wire fr_srctrack;
    uint32_t fr_pad376;
    int32_t fr_statemax;
    int32_t fr_icmphead;
    uint32_t fr_age[2];
    int32_t fr_namelen;
    char fr_names[8];            // offset 400: the names area begins here (fr_namelen bytes)
};
static_assert(sizeof(ipf_rule_wire) == 408);
static_assert(offsetof(ipf_rule_wire, fr_next) == 20 && offsetof(ipf_rule_wire, fr_ifas) == 52);
static_assert(offsetof(ipf_rule_wire, fr_ptr) == 68 && offsetof(ipf_rule_wire, fr_size) == 76);
static_assert(offsetof(ipf_rule_wire, fr_die) == 88 && offsetof(ipf_rule_wire, fr_cksum) == 92);
static_assert(offsetof(ipf_rule_wire, fr_hits) == 104 && offsetof(ipf_rule_wire, fr_bytes) == 112);
static_assert(offsetof(ipf_rule_wire, fr_lastpkt) == 120 && offsetof(ipf_rule_wire, fr_curpps) == 136);
static_assert(offsetof(ipf_rule_wire, fr_data) == 140 && offsetof(ipf_rule_wire, fr_func) == 144);
static_assert(offsetof(ipf_rule_wire, fr_dsize) == 148 && offsetof(ipf_rule_wire, fr_pps) == 152);
static_assert(offsetof(ipf_rule_wire, fr_type) == 156 && offsetof(ipf_rule_wire, fr_flags) == 160);
static_assert(offsetof(ipf_rule_wire, fr_logtag) == 164 && offsetof(ipf_rule_wire, fr_arg) == 172);
static_assert(offsetof(ipf_rule_wire, fr_loglevel) == 176 && offsetof(ipf_rule_wire, fr_family) == 180);
static_assert(offsetof(ipf_rule_wire, fr_icode) == 181 && offsetof(ipf_rule_wire, fr_group) == 184);
static_assert(offsetof(ipf_rule_wire, fr_grhead) == 188 && offsetof(ipf_rule_wire, fr_ifnames) == 192);
static_assert(offsetof(ipf_rule_wire, fr_nattag) == 216 && offsetof(ipf_rule_wire, fr_tifs) == 236);
static_assert(offsetof(ipf_rule_wire, fr_dif) == 308 && offsetof(ipf_rule_wire, fr_srctrack) == 344);
static_assert(offsetof(ipf_rule_wire, fr_statemax) == 380 && offsetof(ipf_rule_wire, fr_icmphead) == 384);
static_assert(offsetof(ipf_rule_wire, fr_age) == 388 && offsetof(ipf_rule_wire, fr_namelen) == 396);

// Conversions. Outwards, pointer slots are filled only when `kaddr` is
// true (the caller may see kernel addresses) and the lock bytes are zero;
// the names follow at offset 400 of `out` (room: fr_size bytes).
void ipf_rule_to_wire(const ipf_rule* fr, ipf_rule_wire* out, const kauth_cred_t cred);
// Inwards every pointer slot, the lock, the references, the state count
// and the counters are discarded: the kernel fills its own.  The caller
// has allocated `fr` with its names area (ipf_rule_alloc) and sets
// fr_data itself; `bytes` is what `in` holds (names beyond are zero).
void ipf_rule_from_wire(const ipf_rule_wire* in, size_t bytes, ipf_rule* fr);
void ipf_match_to_wire(const ipf_match* m, ipf_match_wire* out, const kauth_cred_t cred);
void ipf_match_from_wire(const ipf_match_wire* in, ipf_match* m);

// ---- groups
struct ipf_group {
    ipf_group* fg_next;
    ipf_rule* fg_head;      // the rule that heads the group
    ipf_rule* fg_start;     // first rule in the group
    ipf_group** fg_set;     // the group list this group is on
    uint32_t fg_flags;      // FR_INQUE / FR_OUTQUE
    int32_t fg_ref;
    char fg_name[FR_GROUPLEN];
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(ipf_group) == 40);
static_assert(sizeof(ipf_dest) == 36 && sizeof(ipf_host_track) == 32 && sizeof(ipf_host_node) == 36);
#endif

// ---- built-in rule functions
struct ipf_funcdef {
    char ipfu_name[32];
    ipfunc_t ipfu_addr;
    ipfuncinit_t ipfu_init;
    ipfuncfini_t ipfu_fini;
};
extern const ipf_funcdef ipf_availfuncs[];  // ends with an empty name
// The function slot of a rule: none, or "-1" (no function, not called).
#define IPF_FUNC_NONE (reinterpret_cast<ipfunc_t>(-1))
// A handle from user space that names no function of the table.
#define IPF_FUNC_BAD (reinterpret_cast<ipfunc_t>(-2))
// Functions cross to user space (rule offset 144, command 86) as handles:
// 0 none, row + 1 of ipf_availfuncs, 0xffffffff for -1; never addresses.
uint32_t ipf_func_cookie(ipfunc_t fn);
ipfunc_t ipf_func_from_cookie(uint32_t cookie);
// The table row of a function, or null.
const ipf_funcdef* ipf_findfunc(ipfunc_t fn);

// Command 86 record (44 bytes): name, function address, private, unused.
struct ipf_funcresolve_wire {
    char ipfu_name[32];
    uint32_t ipfu_addr;
    uint32_t ipfu_ptr;
    uint32_t ipfu_unused;
};
static_assert(sizeof(ipf_funcresolve_wire) == 44);

// ---- scanning and matching (rules_lock held for reading)
uint32_t ipf_scanlist(ipf_pktinfo* fin, uint32_t pass);
int ipf_tcpudpchk(const ipf_pktinfo* fin, const ipf_tcpudp* tu);
int ipf_matchtag(const uint32_t* tag1, const uint32_t* tag2);
int ipf_matcharray_verify(const uint32_t* array, int bytes);
int ipf_matcharray_load(ipf_main_soft* softc, void* data, void* unused, uint32_t** arrayptr);
ipf_rule* ipf_srcgrpmap(ipf_pktinfo* fin, uint32_t* passp);
ipf_rule* ipf_dstgrpmap(ipf_pktinfo* fin, uint32_t* passp);
int ipf_grpmapinit(ipf_main_soft* softc, ipf_rule* fr);
void ipf_grpmapfini(ipf_main_soft* softc, ipf_rule* fr);

// ---- groups and references
ipf_group* ipf_findgroup(ipf_main_soft* softc, const char* group, int unit, int set, ipf_group*** fgpp);
ipf_group* ipf_group_add(ipf_main_soft* softc, const char* group, ipf_rule* head, uint32_t flags, int unit, int set);
void ipf_group_del(ipf_main_soft* softc, ipf_group* group, ipf_rule* fr);
ipf_rule* ipf_getrulen(ipf_main_soft* softc, int unit, const char* group, uint32_t n);
ipf_rule* ipf_nextrule(ipf_main_soft* softc, int active, int unit, ipf_rule* fr, int out);
// 0 freed, 1 kept (not copied in), -1 references remain.
int ipf_derefrule(ipf_main_soft* softc, ipf_rule** frp);
void ipf_rule_delete(ipf_main_soft* softc, ipf_rule* fr);
void ipf_fixskip(ipf_rule** listp, ipf_rule* rp, int addremove);
int ipf_flush(ipf_main_soft* softc, int unit, int flags);
int ipf_flushlist(ipf_main_soft* softc, int* nfreedp, ipf_rule** listp);
// Command 86: `data` is the command's user argument (44-byte record).
int ipf_resolvefunc(ipf_main_soft* softc, void* data);
int ipf_synclist(ipf_main_soft* softc, ipf_rule* fr, void* ifp);
int ipf_sync(ipf_main_soft* softc, void* ifp);
int ipf_resolvedest(ipf_main_soft* softc, const char* base, ipf_dest* fdp, int v);
void* ipf_resolvenic(ipf_main_soft* softc, const char* name, int v);
// Implemented with the generated packets (device code): the address and
// mask of an interface-derived address type (FRI_DYNAMIC, FRI_NETWORK ..),
// 0 or -1 when the interface has no such address; and 1 when `addr` is one
// of the interface's own addresses.
int ipf_ifpaddr(ipf_main_soft* softc, int v, int atype, void* ifptr, ipf_addr* inp, ipf_addr* inpmask);
int ipf_deliverlocal(ipf_main_soft* softc, int v, void* ifp, ipf_addr* addr);

// ---- source tracking
int ipf_ht_node_add(ipf_main_soft* softc, ipf_host_track* htp, int family, const ipf_addr* addr);
int ipf_ht_node_del(ipf_host_track* htp, int family, const ipf_addr* addr);
void ipf_rb_ht_init(ipf_host_track* head);
void ipf_rb_ht_flush(ipf_host_track* head);
void ipf_rb_rb_walktree(ipf_host_track* head, void (*fn)(ipf_host_node*, void*), void* arg);
void ipf_rb_ht_freenode(ipf_host_node* node, void* arg);
void ipf_ht_node_make_key(const ipf_host_track* htp, ipf_host_node* key, int family, const ipf_addr* addr);
int ipf_ht_node_cmp(const ipf_host_node* a, const ipf_host_node* b);
int ipf_rb_compare_nodes(void* ctx, const void* a, const void* b);
int ipf_rb_compare_key(void* ctx, const void* node, const void* key);

// ---- the per-packet check
// 0: the packet may go on (*mp may have been emptied: the filter took it);
// otherwise the packet has been freed, *mp emptied, and the error returned.
// `ctx` is the instance (ipf_main_soft); the form is that of ipf_checkp.
int ipf_check(void* ctx, void* ip, int hlen, struct ifnet* ifp, int out, struct mbuf** mp);
int ipf_acctpkt(ipf_pktinfo* fin);
// Writes a new IPv4 identification and adjusts the header checksum
// incrementally (ones-complement update, RFC 1624).
void ipf_ipid_rewrite(struct ip* ip, uint16_t newid_net);
