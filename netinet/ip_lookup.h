// The lookup framework: the dispatcher between the filter (rules, NAT
// rules, group maps, routing targets) and the three kinds of lookup object
// (address pools, hash tables, destination lists), and the lookup device
// (minor 6).
//
// The requests of the lookup device hold only 32-bit integers and one user
// address (a 32-bit slot), so each is its own wire form: the kernel reads
// and writes them in the ioctl argument area as they are.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ifnet;
struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_group;
struct ipf_dest;
struct ipf_token;
union ipf_addr;

// Lookup object types.
inline constexpr int IPLT_NONE = 0;
inline constexpr int IPLT_POOL = 1;
inline constexpr int IPLT_HASH = 2;
// IPLT_DSTLIST (3) is declared in netinet/ip_nat.h.
inline constexpr int IPLT_ALL = -1;
inline constexpr int IPLT_NBACKENDS = 3;

// Units of lookup objects: -1 (all / any) or a filter device unit 0-7.
inline constexpr int IPL_LOGALL = -1;
inline constexpr int IPL_LOOKUP_MAXUNIT = 7;

// Bit of a table add's argument asking for an anonymous table.
inline constexpr uint32_t IPOOL_ANON = 0x80000000u;

// Iterator class of lookup iterators (byte 0 of the token type).
inline constexpr int IPFGENITER_LOOKUP = 8;
// What a lookup iteration walks.
inline constexpr int IPFLOOKUPITER_LIST = 0;
inline constexpr int IPFLOOKUPITER_NODE = 1;

// ---------------------------------------------------------------------
// Requests of the lookup device (user ABI).

struct ipf_lookup_op {
    int32_t iplo_type;     // IPLT_*
    int32_t iplo_unit;     // -1 or 0-7
    uint32_t iplo_arg;     // IPOOL_ANON; other bits the backend's
    char iplo_name[16];    // NUL-padded; byte 15 forced to NUL
    uint32_t iplo_size;    // bytes of the record at iplo_struct
    uint32_t iplo_struct;  // user address of the backend's record
};
static_assert(sizeof(ipf_lookup_op) == 36, "lookup request is 36 bytes");
static_assert(offsetof(ipf_lookup_op, iplo_unit) == 4 && offsetof(ipf_lookup_op, iplo_arg) == 8 &&
                  offsetof(ipf_lookup_op, iplo_name) == 12 && offsetof(ipf_lookup_op, iplo_size) == 28 &&
                  offsetof(ipf_lookup_op, iplo_struct) == 32,
              "lookup request offsets");

struct ipf_lookup_flush {
    int32_t iplf_type;     // IPLT_* or -1 for all
    int32_t iplf_unit;     // -1 or 0-7
    uint32_t iplf_arg;     // unused
    uint32_t iplf_count;   // out: tables removed
    char iplf_name[16];    // byte 15 forced to NUL
};
static_assert(sizeof(ipf_lookup_flush) == 32, "lookup flush request is 32 bytes");
static_assert(offsetof(ipf_lookup_flush, iplf_count) == 12 && offsetof(ipf_lookup_flush, iplf_name) == 16,
              "lookup flush request offsets");

// Object type 18.  Bytes 4-7 read as one word are the token type.
struct ipf_lookup_iter {
    uint32_t ili_nitems;   // items wanted (one is returned per call)
    uint8_t ili_key;       // iterator class: IPFGENITER_LOOKUP
    uint8_t ili_type;      // IPLT_*
    uint8_t ili_otype;     // IPFLOOKUPITER_*
    int8_t ili_unit;       // -1 or 0-7
    char ili_name[16];     // table whose nodes are wanted
    uint32_t ili_data;     // user address receiving one record
};
static_assert(sizeof(ipf_lookup_iter) == 28, "lookup iterator is 28 bytes");
static_assert(offsetof(ipf_lookup_iter, ili_key) == 4 && offsetof(ipf_lookup_iter, ili_type) == 5 &&
                  offsetof(ipf_lookup_iter, ili_otype) == 6 && offsetof(ipf_lookup_iter, ili_unit) == 7 &&
                  offsetof(ipf_lookup_iter, ili_name) == 8 && offsetof(ipf_lookup_iter, ili_data) == 24,
              "lookup iterator offsets");

// The token type of an iteration: bytes 4-7 of the request as one word.
uint32_t ipf_lookup_iter_tokentype(const ipf_lookup_iter* it);

// Commands of the lookup device.
#define IPFC_LOOKUP_ADDTABLE 0xc024723cUL   // ipf_lookup_op, written back for anonymous tables
#define IPFC_LOOKUP_DELTABLE 0xc024723dUL   // ipf_lookup_op
#define IPFC_LOOKUP_STAT 0xc0247240UL       // ipf_lookup_op
#define IPFC_LOOKUP_STAT_IN 0x80247240UL
#define IPFC_LOOKUP_FLUSH 0xc0207241UL      // ipf_lookup_flush, count written back
#define IPFC_LOOKUP_ADDNODE 0xc0247243UL    // ipf_lookup_op
#define IPFC_LOOKUP_ADDNODE_IN 0x80247243UL
#define IPFC_LOOKUP_DELNODE 0xc0247244UL    // ipf_lookup_op
#define IPFC_LOOKUP_DELNODE_IN 0x80247244UL
#define IPFC_LOOKUP_ITER 0xc034725fUL       // object header, object type 18
// IPFC_TOKEN_DEL (0xc004725e) in netinet/ip_fil_obj.h.

// Last-error numbers of the framework.
enum : int {
    IPFL_ERR_BADCMD = 50001,
    IPFL_ERR_NOWRITE = 50002,   // a change through a descriptor not open for writing
    IPFL_ERR_ADDNODE_UNIT = 50003,
    IPFL_ERR_NOAUTH = 50004,    // a change without the firewall authorization
    IPFL_ERR_ADDNODE_TYPE = 50012,
    IPFL_ERR_DELNODE_UNIT = 50013,
    IPFL_ERR_DELNODE_TYPE = 50021,
    IPFL_ERR_ADDTABLE_UNIT = 50023,
    IPFL_ERR_ADDTABLE_TYPE = 50026,
    IPFL_ERR_DELTABLE_UNIT = 50029,
    IPFL_ERR_DELTABLE_TYPE = 50030,
    IPFL_ERR_STAT_UNIT = 50032,
    IPFL_ERR_STAT_TYPE = 50033,
    IPFL_ERR_FLUSH_UNIT = 50035,
    IPFL_ERR_FLUSH_TYPE = 50036,
    IPFL_ERR_ITER_CLASS = 50039,
    IPFL_ERR_ITER_TOKEN = 50040,
    IPFL_ERR_ITER_TYPE = 50041,
};

// ---------------------------------------------------------------------
// Backends.

// Address find of a backend: 0 found, 1 not found, -1 error.
typedef int (*ipf_lookupfunc_t)(ipf_main_soft* softc, void* table, int version, void* addr, uint32_t len);

// A backend's operation table, slots in this order.  Slots a backend does
// not have are null.
struct ipf_lookup_backend {
    int ipfl_type;                                                                            // 0
    void* (*ipfl_create)(ipf_main_soft* softc);                                               // 1
    void (*ipfl_destroy)(ipf_main_soft* softc, void* arg);                                    // 2
    int (*ipfl_init)(ipf_main_soft* softc, void* arg);                                        // 3
    void (*ipfl_fini)(ipf_main_soft* softc, void* arg);                                       // 4
    ipf_lookupfunc_t ipfl_addr_find;                                                          // 5
    size_t (*ipfl_flush)(ipf_main_soft* softc, void* arg, ipf_lookup_flush* fop);             // 6
    int (*ipfl_iter_deref)(ipf_main_soft* softc, void* arg, int what, int unit, void* obj);   // 7
    int (*ipfl_iter_next)(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* it); // 8
    int (*ipfl_node_add)(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);        // 9
    int (*ipfl_node_del)(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid);        // 10
    int (*ipfl_stats_get)(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);                // 11
    int (*ipfl_table_add)(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);                // 12
    int (*ipfl_table_del)(ipf_main_soft* softc, void* arg, ipf_lookup_op* op);                // 13
    int (*ipfl_table_deref)(ipf_main_soft* softc, void* arg, void* table);                    // 14
    void* (*ipfl_table_find)(void* arg, int unit, const char* name);                          // 15
    void* (*ipfl_select_add_ref)(void* arg, int unit, const char* name);                      // 16
    int (*ipfl_select_node)(ipf_pktinfo* fin, void* group, uint32_t* addr, ipf_dest* pfdp);  // 17
    void (*ipfl_expire)(ipf_main_soft* softc, void* arg);                                     // 18
    void (*ipfl_sync)(ipf_main_soft* softc, void* arg);                                       // 19
};

// The backends, each defined by its module.  A backend not linked in is
// absent (its address is null) and the framework passes over it.
extern const ipf_lookup_backend ipf_pool_backend;
extern const ipf_lookup_backend ipf_htable_backend __attribute__((weak));
extern const ipf_lookup_backend ipf_dstlist_backend __attribute__((weak));

// The framework's context (softc->lookup_soft): the backend contexts, in
// the order pools, hash tables, destination lists.
struct ipf_lookup_softc {
    void* ipf_back[IPLT_NBACKENDS];
};
// A backend's context in the instance, or null.
void* ipf_lookup_backend_soft(ipf_main_soft* softc, int type);

// ---------------------------------------------------------------------
// Entry points.

// Module life cycle (also declared with the instance).
void* ipf_lookup_soft_create(ipf_main_soft* softc);
int ipf_lookup_soft_init(ipf_main_soft* softc, void* arg);
int ipf_lookup_soft_fini(ipf_main_soft* softc, void* arg);
void ipf_lookup_soft_destroy(ipf_main_soft* softc, void* arg);

// Select an object by unit and name (a reference is taken) or by number.
void* ipf_lookup_res_name(ipf_main_soft* softc, int unit, uint32_t type, const char* name, ipf_lookupfunc_t* funcptr);
void* ipf_lookup_res_num(ipf_main_soft* softc, int unit, uint32_t type, uint32_t number, ipf_lookupfunc_t* funcptr);
// No reference taken.
void* ipf_lookup_find_htable(ipf_main_soft* softc, int unit, const char* name);
void ipf_lookup_deref(ipf_main_soft* softc, int type, void* ptr);
void ipf_lookup_iterderef(ipf_main_soft* softc, uint32_t type, void* data);
int ipf_lookup_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx);
void ipf_lookup_expire(ipf_main_soft* softc);
void ipf_lookup_sync(ipf_main_soft* softc, void* ifp);

// Group maps of the hash-table backend.
ipf_group* ipf_iphmfindgroup(ipf_main_soft* softc, void* table, void* addr);
// The table's flags word (direction bits of a group map).
uint32_t ipf_htable_flags(const void* table);

// Destination lists: choose a node for a packet; 0 chosen, -1 none.
int ipf_dstlist_select_node(ipf_pktinfo* fin, void* group, uint32_t* addr, ipf_dest* pfdp);
void* ipf_dstlist_select_ref(void* arg, int unit, const char* name);
