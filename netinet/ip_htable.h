// Lookup hash tables (lookup type 2): address tables, which rules test an
// address against like a pool, and group maps, whose entries name the rule
// group a packet jumps to.  Entries are probed under every netmask length
// in use, longest first, so the longest containing entry wins.
//
// Every table and entry is guarded by the instance's `lookup_lock`: readers
// for packet-time lookups and iteration reads, writers for every change
// (the lookup framework takes it for the control commands and expiry).
//
// Kernel records are native; what user space sends and reads is the
// fixed-width `ipf_htable_wire` (2,948 bytes) and `ipf_htable_entry_wire`
// (120 bytes), converted field by field.  Pointer slots going out are 0
// unless the caller may see kernel addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"

struct ipf_group;
struct ipf_token;
struct ipf_lookup_op;
struct ipf_lookup_flush;
struct ipf_lookup_iter;

// Table types (`iph_type`); the anonymous bit is the kernel's.
inline constexpr uint32_t IPHASH_LOOKUP = 0;
inline constexpr uint32_t IPHASH_GROUPMAP = 1;
inline constexpr uint32_t IPHASH_ANON = 0x80000000u;
// Table flags (`iph_flags`): the rest of the word is the group map's
// direction bits, handed to group creation.
inline constexpr uint32_t IPHASH_DELETE = 0x2;

struct ipf_htable_entry;

struct ipf_htable {
    ipf_htable* iph_next;            // tables of the same unit, newest first
    ipf_htable** iph_pnext;
    ipf_htable_entry** iph_table;    // bucket heads, iph_size of them
    ipf_htable_entry* iph_list;      // every entry, in insertion order
    ipf_htable_entry** iph_tail;
    ipf_inet6_maskset iph_v6_masks;  // prefix lengths in use, longest first
    ipf_inet_maskset iph_v4_masks;
    uint32_t iph_size;               // buckets, non-zero
    uint32_t iph_seed;               // kept for user space; hashing ignores it
    uint32_t iph_flags;
    int32_t iph_unit;                // -1 or 0-7
    int32_t iph_ref;
    uint32_t iph_type;
    uint32_t iph_maskset[4];         // zeroed at creation, not maintained
    char iph_name[16];
};

struct ipf_htable_entry {
    ipf_htable_entry* ipe_next;      // the table's list
    ipf_htable_entry** ipe_pnext;
    ipf_htable_entry* ipe_hnext;     // the bucket chain
    ipf_htable_entry** ipe_phnext;
    ipf_htable_entry* ipe_dnext;     // the expiry list, earliest first
    ipf_htable_entry** ipe_pdnext;
    ipf_htable* ipe_owner;
    ipf_group* ipe_group;            // group maps: the rule group
    ipf_addr ipe_addr;               // network order, masked
    ipf_addr ipe_mask;
    uint64_t ipe_hits;
    uint64_t ipe_bytes;
    uint32_t ipe_die;                // die tick, 0 never
    int32_t ipe_uid;                 // owner
    int32_t ipe_ref;
    int32_t ipe_unit;
    uint8_t ipe_family;              // 2 IPv4, 24 IPv6
    char ipe_group_name[16];
};

// ---- Records user space sees.
struct ipf_htable_wire {
    uint8_t iph_lock[20];
    uint32_t iph_next;
    uint32_t iph_pnext;
    uint32_t iph_table;
    uint32_t iph_list;
    uint32_t iph_tail;
    uint8_t iph_v6_masks[16 * 129];  // network order
    int32_t iph_v6_count[129];
    int32_t iph_v6_nmasks;
    uint32_t iph_v4_masks[33];       // network order
    int32_t iph_v4_count[33];
    int32_t iph_v4_nmasks;
    uint32_t iph_size;
    uint32_t iph_seed;
    uint32_t iph_flags;
    int32_t iph_unit;
    int32_t iph_ref;
    uint32_t iph_type;
    uint32_t iph_maskset[4];
    char iph_name[16];
};
static_assert(sizeof(ipf_htable_wire) == 2948);
static_assert(offsetof(ipf_htable_wire, iph_next) == 20 && offsetof(ipf_htable_wire, iph_tail) == 36);
static_assert(offsetof(ipf_htable_wire, iph_v6_masks) == 40 && offsetof(ipf_htable_wire, iph_v4_masks) == 2624);
static_assert(offsetof(ipf_htable_wire, iph_size) == 2892 && offsetof(ipf_htable_wire, iph_flags) == 2900);
static_assert(offsetof(ipf_htable_wire, iph_unit) == 2904 && offsetof(ipf_htable_wire, iph_type) == 2912);
static_assert(offsetof(ipf_htable_wire, iph_maskset) == 2916 && offsetof(ipf_htable_wire, iph_name) == 2932);

struct ipf_htable_entry_wire {
    uint32_t ipe_next;
    uint32_t ipe_pnext;
    uint32_t ipe_hnext;
    uint32_t ipe_phnext;
    uint32_t ipe_dnext;
    uint32_t ipe_pdnext;
    uint32_t ipe_owner;
    uint32_t ipe_ptr;
    uint32_t ipe_addr[4];
    uint32_t ipe_mask[4];
    uint64_t ipe_hits;
    uint64_t ipe_bytes;
    uint32_t ipe_die;
    int32_t ipe_uid;
    int32_t ipe_ref;
    int32_t ipe_unit;
    uint8_t ipe_family;
    uint8_t ipe_pad[3];
    char ipe_group[16];
    uint32_t ipe_zero;
};
static_assert(sizeof(ipf_htable_entry_wire) == 120);
static_assert(offsetof(ipf_htable_entry_wire, ipe_ptr) == 28 && offsetof(ipf_htable_entry_wire, ipe_addr) == 32);
static_assert(offsetof(ipf_htable_entry_wire, ipe_hits) == 64 && offsetof(ipf_htable_entry_wire, ipe_die) == 80);
static_assert(offsetof(ipf_htable_entry_wire, ipe_unit) == 92 && offsetof(ipf_htable_entry_wire, ipe_family) == 96);
static_assert(offsetof(ipf_htable_entry_wire, ipe_group) == 100);

struct ipf_htable_statistics {
    uint32_t iphs_tables;            // first table of the unit (kernel address)
    uint32_t iphs_numtables;
    uint32_t iphs_numnodes;
    uint32_t iphs_nomem;
    uint32_t iphs_pad[16];
};
static_assert(sizeof(ipf_htable_statistics) == 80);

// The backend's context (kernel only): per unit -1, 0-7 (index unit + 1)
// its counters and its tables, newest first; the entries that expire,
// earliest first.
struct ipf_htable_softc {
    uint32_t ipht_nomem[9];
    uint32_t ipf_nhtables[9];
    uint32_t ipf_nhtnodes[9];
    ipf_htable* ipf_htables[9];
    ipf_htable_entry* ipf_node_explist;
};

// Last errors beyond the table of refusals: an entry that cannot be
// allocated, an entry whose family or mask has no prefix length, and a
// group map entry whose rule group cannot be had.
inline constexpr int IPHT_ERR_ENTRY_NOMEM = 30027;
inline constexpr int IPHT_ERR_ENTRY_MASK = 30028;
inline constexpr int IPHT_ERR_ENTRY_GROUP = 30029;

// ---- The backend (slots of the lookup framework's operation table).
void* ipf_htable_soft_create(ipf_main_soft* softc);
void ipf_htable_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_htable_soft_init(ipf_main_soft* softc, void* arg);
void ipf_htable_soft_fini(ipf_main_soft* softc, void* arg);
int ipf_iphmfindip(ipf_main_soft* softc, void* table, int version, void* addr, uint32_t bytes);
size_t ipf_htable_flush(ipf_main_soft* softc, void* arg, ipf_lookup_flush* op);
int ipf_htable_iter_deref(ipf_main_soft* softc, void* arg, int what, int unit, void* object);
int ipf_htable_iter_next(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* it);
int ipf_htable_node_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);
int ipf_htable_node_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);
int ipf_htable_stats_get(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_htable_table_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_htable_table_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_htable_deref(ipf_main_soft* softc, void* arg, void* table);
void* ipf_htable_exists(void* arg, int unit, const char* name);
void* ipf_htable_select_add_ref(void* arg, int unit, const char* name);
void ipf_htable_expire(ipf_main_soft* softc, void* arg);

// ---- Used by the framework and the rules.
// No deleted tables; no reference taken.
ipf_htable* ipf_htable_find(void* arg, int unit, const char* name);
int ipf_htable_create(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
ipf_htable_entry* ipf_htent_find(ipf_htable* iph, const ipf_htable_entry* rec);
// The entry holding the IPv4 address (network order); the caller holds
// `lookup_lock`.
ipf_htable_entry* ipf_iphmfind(ipf_htable* iph, uint32_t addr);
// Group maps: the group of the entry holding the IPv4 address `addr`
// points at; takes `lookup_lock` for reading.
ipf_group* ipf_iphmfindgroup(ipf_main_soft* softc, void* table, void* addr);
uint32_t ipf_htable_flags(const void* table);
int ipf_htent_remove(ipf_main_soft* softc, void* arg, ipf_htable* iph, ipf_htable_entry* ipe);
int ipf_htable_clear(ipf_main_soft* softc, void* arg, ipf_htable* iph);
int ipf_htable_remove(void* arg, ipf_htable* iph);
void ipf_htable_free(void* arg, ipf_htable* iph);

// Record conversions (the pointer slots through ipf_kaddr_out).
void ipf_htable_to_wire(const ipf_htable* iph, kauth_cred_t cred, ipf_htable_wire* w);
void ipf_htable_entry_to_wire(const ipf_htable_entry* ipe, kauth_cred_t cred, ipf_htable_entry_wire* w);
