// The lookup framework's entry points (pools, hash tables, destination
// lists) as the rest of the filter calls them.  The framework is a later
// module; until it lands these answer "no entry"
// (netinet/ip_fil_standin.cpp).
#pragma once

#include <stdint.h>

struct ifnet;
struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_group;
struct ipf_dest;
union ipf_addr;

// Lookup object types.
inline constexpr int IPLT_NONE = 0;
inline constexpr int IPLT_POOL = 1;
inline constexpr int IPLT_HASH = 2;
// IPLT_DSTLIST (3) is declared in netinet/ip_nat.h for now.

// Address find of a backend: 0 found, 1 not found, -1 error.
typedef int (*ipf_lookupfunc_t)(ipf_main_soft* softc, void* table, int version, void* addr, uint32_t len);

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
