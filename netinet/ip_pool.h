// Address pools (lookup type 1): named sets of IPv4 and IPv6 prefixes, each
// with a value saying whether an address whose best match it is matches
// the pool (0) or not (1), kept in a radix tree per pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/ip_lookup.h"
#include "netinet/radix_ipf.h"

struct ipf_pool_node;

struct ipf_pool {
    ipf_pool* ipo_next;          // same unit, newest first
    ipf_pool** ipo_pnext;
    ipf_rx_head* ipo_head;
    ipf_pool_node* ipo_list;     // nodes in the order added
    ipf_pool_node** ipo_tail;
    void* ipo_nextaddr;          // unused
    void* ipo_radix;             // the backend's radix support
    uint32_t ipo_hits;
    int ipo_unit;
    int ipo_flags;               // IPOOL_DELETE, IPOOL_ANONFLAG
    int ipo_ref;
    char ipo_name[16];
};
inline constexpr int IPOOL_DELETE = 0x1;
inline constexpr int IPOOL_ANONFLAG = 0x2;

struct ipf_pool_node {
    ipf_rx_node ipn_nodes[2];    // the entry's leaf and internal node
    ipf_addr_key ipn_addr;
    ipf_addr_key ipn_mask;
    int ipn_uid;
    int ipn_info;                // 0 matches, non-zero negated
    int ipn_ref;
    char ipn_name[16];
    uint64_t ipn_hits;
    uint64_t ipn_bytes;
    uint32_t ipn_die;            // die tick, 0 never
    ipf_pool_node* ipn_next;
    ipf_pool_node** ipn_pnext;
    ipf_pool_node* ipn_dnext;    // expiry list, earliest first
    ipf_pool_node** ipn_pdnext;
    ipf_pool* ipn_owner;
};

// ---- Records crossing to user space.

// A radix node as the 240-byte node record carries it: pointer slots are
// 32-bit words, 0 unless the caller may see kernel addresses.
struct ipf_rx_node_rec {
    uint32_t left, right, parent, dupkey, masks, mymask, addrkey, maskkey, addroff, maskoff;
    uint32_t lastmask;
    uint32_t bitmask;
    int32_t offset;
    int32_t index;
    int32_t maskbitcount;
    int32_t root;
};
static_assert(sizeof(ipf_rx_node_rec) == 64, "radix node record is 64 bytes");

struct ipf_pool_rec {
    uint32_t ipo_next, ipo_pnext, ipo_head, ipo_list, ipo_tail;
    uint32_t ipo_nextaddr;       // zero
    uint32_t ipo_radix;
    uint32_t ipo_hits;
    int32_t ipo_unit;
    int32_t ipo_flags;
    int32_t ipo_ref;
    char ipo_name[16];
};
static_assert(sizeof(ipf_pool_rec) == 60, "pool record is 60 bytes");
static_assert(offsetof(ipf_pool_rec, ipo_radix) == 24 && offsetof(ipf_pool_rec, ipo_hits) == 28 &&
                  offsetof(ipf_pool_rec, ipo_unit) == 32 && offsetof(ipf_pool_rec, ipo_flags) == 36 &&
                  offsetof(ipf_pool_rec, ipo_ref) == 40 && offsetof(ipf_pool_rec, ipo_name) == 44,
              "pool record offsets");

struct ipf_pool_node_rec {
    ipf_rx_node_rec ipn_nodes[2];  // zero in requests
    ipf_addr_key ipn_addr;
    ipf_addr_key ipn_mask;
    int32_t ipn_uid;
    int32_t ipn_info;
    int32_t ipn_ref;
    char ipn_name[16];
    uint32_t ipn_pad;
    uint64_t ipn_hits;
    uint64_t ipn_bytes;
    uint32_t ipn_die;            // request: seconds to live, 0 never
    uint32_t ipn_next, ipn_pnext, ipn_dnext, ipn_pdnext, ipn_owner;
};
static_assert(sizeof(ipf_pool_node_rec) == 240, "pool node record is 240 bytes");
static_assert(offsetof(ipf_pool_node_rec, ipn_addr) == 128 && offsetof(ipf_pool_node_rec, ipn_mask) == 148 &&
                  offsetof(ipf_pool_node_rec, ipn_uid) == 168 && offsetof(ipf_pool_node_rec, ipn_info) == 172 &&
                  offsetof(ipf_pool_node_rec, ipn_ref) == 176 && offsetof(ipf_pool_node_rec, ipn_name) == 180 &&
                  offsetof(ipf_pool_node_rec, ipn_pad) == 196 && offsetof(ipf_pool_node_rec, ipn_hits) == 200 &&
                  offsetof(ipf_pool_node_rec, ipn_bytes) == 208 && offsetof(ipf_pool_node_rec, ipn_die) == 216 &&
                  offsetof(ipf_pool_node_rec, ipn_next) == 220 && offsetof(ipf_pool_node_rec, ipn_owner) == 236,
              "pool node record offsets");

struct ipf_pool_stat_rec {
    uint32_t ipls_pools;
    uint32_t ipls_tables;        // always 0
    uint32_t ipls_nodes;
    uint32_t ipls_list[9];       // first pool of units -1, 0..7
};
static_assert(sizeof(ipf_pool_stat_rec) == 48, "pool statistics are 48 bytes");

// The backend's context (kernel only).
struct ipf_pool_softc {
    ipf_rx_support* ipf_radix;
    ipf_pool* ipf_pool_list[9];   // index unit + 1
    uint32_t ipls_pools;
    uint32_t ipls_nodes;
    ipf_pool_node* ipf_node_explist;
};

// ---- Backend operations.
void* ipf_pool_soft_create(ipf_main_soft* softc);
void ipf_pool_soft_destroy(ipf_main_soft* softc, void* arg);
int ipf_pool_soft_init(ipf_main_soft* softc, void* arg);
void ipf_pool_soft_fini(ipf_main_soft* softc, void* arg);
int ipf_pool_search(ipf_main_soft* softc, void* tptr, int ipversion, void* dptr, uint32_t bytes);
size_t ipf_pool_flush(ipf_main_soft* softc, void* arg, ipf_lookup_flush* fp);
int ipf_pool_iter_deref(ipf_main_soft* softc, void* arg, int what, int unit, void* obj);
int ipf_pool_iter_next(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* ilp);
int ipf_pool_node_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);
int ipf_pool_node_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);
int ipf_pool_stats_get(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_pool_table_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_pool_table_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);
int ipf_pool_deref(ipf_main_soft* softc, void* arg, void* pool);
void* ipf_pool_find(void* arg, int unit, const char* name);
void* ipf_pool_select_add_ref(void* arg, int unit, const char* name);
void ipf_pool_expire(ipf_main_soft* softc, void* arg);

// ---- Supporting operations.
ipf_pool* ipf_pool_exists(ipf_pool_softc* softp, int unit, const char* name);
int ipf_pool_destroy(ipf_main_soft* softc, ipf_pool_softc* softp, int unit, const char* name);
void ipf_pool_free(ipf_main_soft* softc, ipf_pool_softc* softp, ipf_pool* ipo);
int ipf_pool_remove_node(ipf_main_soft* softc, ipf_pool_softc* softp, ipf_pool* ipo, ipf_pool_node* ipe);
