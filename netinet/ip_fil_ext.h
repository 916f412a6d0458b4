// Entry points of the filter modules that the control code and the device
// call, declared weak so that the control code links while a module is
// not built: each call site tests the function before calling it.  The
// prototypes are the modules' own (their headers declare the same).
#pragma once

#include <stdint.h>

struct ipf_main_soft;
struct ipf_rule;
struct ipf_token;
struct ipf_state_entry;
struct ipf_nat_session;
struct ipf_nat_rule;
struct ipf_hostmap_entry;
struct uio;

#define IPF_WEAK __attribute__((weak))

// Packet log.
IPF_WEAK int ipf_log_read(ipf_main_soft* softc, int unit, struct uio* uio);
IPF_WEAK int ipf_log_clear(ipf_main_soft* softc, int unit);
IPF_WEAK int ipf_log_canread(ipf_main_soft* softc, int unit);
IPF_WEAK int ipf_log_bytesused(ipf_main_soft* softc, int unit);

// Authorization queue.
IPF_WEAK int ipf_auth_precmd(ipf_main_soft* softc, unsigned long cmd, ipf_rule* fr, ipf_rule** frptr);
IPF_WEAK ipf_rule** ipf_auth_rulehead(ipf_main_soft* softc);
IPF_WEAK int ipf_auth_waiting(ipf_main_soft* softc);
IPF_WEAK int ipf_auth_setlock(ipf_main_soft* softc, int tmp);
IPF_WEAK int ipf_auth_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);

// Synchronisation.
IPF_WEAK int ipf_sync_read(ipf_main_soft* softc, struct uio* uio);
IPF_WEAK int ipf_sync_write(ipf_main_soft* softc, struct uio* uio);
IPF_WEAK int ipf_sync_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);
IPF_WEAK int ipf_sync_canread(void* arg);
IPF_WEAK int ipf_sync_canwrite(void);

// NAT.
IPF_WEAK int ipf_nat_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);
IPF_WEAK void ipf_nat_setlock(void* softn, int value);
IPF_WEAK void ipf_nat_deref(ipf_main_soft* softc, ipf_nat_session** natp);
IPF_WEAK void ipf_nat_rule_deref(ipf_main_soft* softc, ipf_nat_rule** inp);
IPF_WEAK void ipf_nat_hostmapdel(ipf_main_soft* softc, ipf_hostmap_entry** hmp);

// State table.
IPF_WEAK int ipf_state_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx);
IPF_WEAK void ipf_state_setlock(void* arg, int tmp);
IPF_WEAK void ipf_state_deref(ipf_main_soft* softc, ipf_state_entry** isp);

// Fragment cache.
IPF_WEAK void ipf_frag_setlock(void* arg, int tmp);
IPF_WEAK void* ipf_frag_stats(void* arg);
IPF_WEAK int ipf_frag_pkt_next(ipf_main_soft* softc, ipf_token* token, void* itp);
IPF_WEAK void ipf_frag_pkt_deref(ipf_main_soft* softc, void* data);
IPF_WEAK void ipf_frag_nat_deref(ipf_main_soft* softc, void* data);

// Lookup tables.
typedef int (*ipf_lookupfunc_t)(ipf_main_soft* softc, void* table, int version, void* addr, uint32_t len);
IPF_WEAK int ipf_lookup_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx);
IPF_WEAK void* ipf_lookup_res_name(ipf_main_soft* softc, int unit, uint32_t type, const char* name,
                                   ipf_lookupfunc_t* funcptr);
IPF_WEAK void* ipf_lookup_res_num(ipf_main_soft* softc, int unit, uint32_t type, uint32_t number,
                                  ipf_lookupfunc_t* funcptr);
IPF_WEAK void ipf_lookup_deref(ipf_main_soft* softc, int type, void* ptr);
IPF_WEAK void ipf_lookup_iterderef(ipf_main_soft* softc, uint32_t type, void* data);

// The hook a NAT rule intake registers with the record fuzzer (none until
// the NAT control code is built).
IPF_WEAK int ipf_nat_rule_intake(ipf_main_soft* softc, const void* rec, uint32_t len);
