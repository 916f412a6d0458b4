// Destination lists (lookup type 3): named lists of next hops, an
// interface and an address each, from which a new flow gets one by a
// policy (round robin, fewest connections, random, or a keyed MD5 hash of
// the packet's addresses).  A list never matches addresses.
//
// Locks: the instance's `lookup_lock` guards the lists of every unit and
// each list's node array (writers change them, readers select and
// iterate); a list's `ipld_lock` guards its last choice and its node
// chain during selection and node deletion; a node's `ipfd_lock` its
// reference and states counts.
//
// Kernel records are native; user space sees `ipf_dstlist_wire` (80
// bytes) and the first 92 bytes of `ipf_dstlist_node_wire`, converted
// field by field, pointer slots 0 unless the caller may see kernel
// addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "sys/mutex.h"

struct ipf_token;
struct ipf_lookup_op;
struct ipf_lookup_flush;
struct ipf_lookup_iter;

// Selection policies (`ipld_policy`).
inline constexpr int IPLDP_NONE = 0;
inline constexpr int IPLDP_ROUNDROBIN = 1;
inline constexpr int IPLDP_CONNECTION = 2;
inline constexpr int IPLDP_RANDOM = 3;
inline constexpr int IPLDP_HASHED = 4;
inline constexpr int IPLDP_SRCHASH = 5;
inline constexpr int IPLDP_DSTHASH = 6;

inline constexpr uint32_t IPDST_DELETE = 0x1;  // list and node flags

// Bytes of a node record before its interface name.
inline constexpr uint32_t IPF_DSTNODE_FIXED = 92;
// Longest interface name a node takes.
inline constexpr int IPF_DSTNODE_NAMEMAX = 128;

struct ipf_dstlist_node;

struct ipf_dstlist {
    ipf_dstlist* ipld_next;          // lists of the same unit, creation order
    ipf_dstlist** ipld_pnext;
    kmutex_t ipld_lock;
    uint32_t ipld_seed;              // keys the hash policies
    int32_t ipld_unit;
    int32_t ipld_ref;
    uint32_t ipld_flags;
    int32_t ipld_nodes;
    int32_t ipld_maxnodes;           // capacity of ipld_dests
    int32_t ipld_policy;
    ipf_dstlist_node** ipld_dests;   // insertion order
    ipf_dstlist_node* ipld_selected; // chosen last
    char ipld_name[16];
};

struct ipf_dstlist_node {
    ipf_dstlist_node* ipfd_next;     // insertion order
    ipf_dstlist_node** ipfd_pnext;   // previous node's next, or ipld_dests[0]
    kmutex_t ipfd_lock;
    ipf_dest ipfd_dest;              // fd_name 0: the name below; -1 none
    uint32_t ipfd_flags;
    uint32_t ipfd_size;              // 92 + name length, as user space counts
    int32_t ipfd_states;             // flows that chose this node and live
    int32_t ipfd_ref;
    int32_t ipfd_uid;
    int32_t ipfd_namelen;
    char ipfd_names[];               // the name and a NUL
};

// ---- Records user space sees.
struct ipf_dstlist_wire {
    uint32_t ipld_next;
    uint32_t ipld_pnext;
    uint8_t ipld_lock[20];
    uint32_t ipld_seed;
    int32_t ipld_unit;
    int32_t ipld_ref;
    uint32_t ipld_flags;
    int32_t ipld_nodes;
    int32_t ipld_maxnodes;
    int32_t ipld_policy;
    uint32_t ipld_dests;
    uint32_t ipld_selected;
    char ipld_name[16];
};
static_assert(sizeof(ipf_dstlist_wire) == 80);
static_assert(offsetof(ipf_dstlist_wire, ipld_seed) == 28 && offsetof(ipf_dstlist_wire, ipld_nodes) == 44);
static_assert(offsetof(ipf_dstlist_wire, ipld_policy) == 52 && offsetof(ipf_dstlist_wire, ipld_name) == 64);

struct ipf_dstlist_node_wire {
    uint32_t ipfd_next;
    uint32_t ipfd_pnext;
    uint8_t ipfd_lock[20];
    ipf_dest_wire ipfd_dest;
    uint32_t ipfd_zero;
    uint32_t ipfd_flags;
    uint32_t ipfd_size;
    int32_t ipfd_states;
    int32_t ipfd_ref;
    int32_t ipfd_uid;
    char ipfd_names[4];              // the name's first bytes (the rest follows in a request)
};
static_assert(sizeof(ipf_dstlist_node_wire) == IPF_DSTNODE_FIXED);
static_assert(offsetof(ipf_dstlist_node_wire, ipfd_dest) == 28 && offsetof(ipf_dstlist_node_wire, ipfd_flags) == 68);
static_assert(offsetof(ipf_dstlist_node_wire, ipfd_states) == 76 && offsetof(ipf_dstlist_node_wire, ipfd_uid) == 84);
static_assert(offsetof(ipf_dstlist_node_wire, ipfd_names) == 88);

struct ipf_dstlist_statistics {
    uint32_t ipls_list[9];           // kernel addresses
    uint32_t ipls_numlists;
    uint32_t ipls_nomem;
    uint32_t ipls_numnodes;
    uint32_t ipls_numdereflists;
    uint32_t ipls_numderefnodes;
};
static_assert(sizeof(ipf_dstlist_statistics) == 56);

// The backend's context (kernel only): per unit -1, 0-7 (index unit + 1)
// its lists in creation order; the counters of the statistics record
// (its list slots are filled only in the copy the command returns).
struct ipf_dstl_softc {
    ipf_dstlist* dstlist[9];
    ipf_dstlist** tails[9];
    ipf_dstlist_statistics stats;
};

// ---- The backend (slots of the lookup framework's operation table).
void* ipf_dstlist_soft_create(ipf_main_soft* softc);
void ipf_dstlist_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_dstlist_soft_init(ipf_main_soft* softc, void* arg);
void ipf_dstlist_soft_fini(ipf_main_soft* softc, void* arg);
int ipf_dstlist_addr_find(ipf_main_soft* softc, void* list, int version, void* addr, uint32_t bytes);
size_t ipf_dstlist_flush(ipf_main_soft* softc, void* arg, ipf_lookup_flush* op);
int ipf_dstlist_iter_deref(ipf_main_soft* softc, void* arg, int what, int unit, void* object);
int ipf_dstlist_iter_next(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* it);
int ipf_dstlist_node_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);
int ipf_dstlist_node_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);
int ipf_dstlist_stats_get(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_dstlist_table_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_dstlist_table_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_dstlist_table_deref(ipf_main_soft* softc, void* arg, void* list);
void* ipf_dstlist_table_find(void* arg, int unit, const char* name);
void* ipf_dstlist_select_ref(void* arg, int unit, const char* name);
// Chooses a node for the packet: 0 with the node's destination copied to
// `dest` (or, without one, its address to `addr`: one word for IPv4, four
// for IPv6), -1 when none fits.  The node's states count grows by one;
// whoever keeps the choice gives it back with ipf_dstlist_node_release.
// Takes `lookup_lock` for reading; never sleeps.
int ipf_dstlist_select_node(ipf_pktinfo* fin, void* list, uint32_t* addr, ipf_dest* dest);
void ipf_dstlist_expire(ipf_main_soft* softc, void* arg);
void ipf_dstlist_sync(ipf_main_soft* softc, void* arg);

// A flow that ipf_dstlist_select_node gave `chosen` (its copy of the
// node's destination) has gone: the node of `list` it names counts one
// state fewer.  Nothing when the node has since left the list.  Takes
// `lookup_lock` for reading; never sleeps.
void ipf_dstlist_node_release(ipf_main_soft* softc, void* list, const ipf_dest* chosen);

// ---- Supporting operations.
int ipf_dstlist_node_deref(void* arg, ipf_dstlist_node* node);
int ipf_dstlist_node_free(void* arg, ipf_dstlist* list, ipf_dstlist_node* node);
void ipf_dstlist_table_free(void* arg, ipf_dstlist* list);
int ipf_dstlist_table_remove(ipf_main_soft* softc, void* arg, ipf_dstlist* list);

// Record conversions (the pointer slots through ipf_kaddr_out).
void ipf_dstlist_to_wire(const ipf_dstlist* list, kauth_cred_t cred, ipf_dstlist_wire* w);
void ipf_dstlist_node_to_wire(const ipf_dstlist_node* node, kauth_cred_t cred, ipf_dstlist_node_wire* w);
