// The state table's entry points as the rest of the filter calls them.
// The table itself is a later module; until it lands these answer "no
// entry" (netinet/ip_fil_standin.cpp).
#pragma once

#include <stdint.h>

struct ifnet;
struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_rule;
struct ipf_state_entry;   // 624-byte state entry
struct ipf_tuneable;
struct ipf_token;

// 0 created; -1 locked, unfit, out of window or insert failed; -2 ICMPv6
// not a query; -3 ICMP not a query; -4 TCP reset; 1 table full; 2 ...
int ipf_state_add(ipf_main_soft* softc, ipf_pktinfo* fin, ipf_state_entry** stsave, int flags);
// Hit: fills *passp, marks the packet stateful, returns the entry's rule.
ipf_rule* ipf_state_check(ipf_pktinfo* fin, uint32_t* passp);
int ipf_state_insert(ipf_main_soft* softc, ipf_state_entry* is, int rev);
void ipf_state_setqueue(ipf_main_soft* softc, ipf_state_entry* is, int rev);
int ipf_state_del(ipf_main_soft* softc, ipf_state_entry* is, int why);
void ipf_state_deref(ipf_main_soft* softc, ipf_state_entry** isp);
void ipf_state_setlock(void* arg, int tmp);
void ipf_state_expire(ipf_main_soft* softc);
int ipf_state_flush(ipf_main_soft* softc, int which, int proto);
void ipf_state_sync(ipf_main_soft* softc, void* ifp);
int ipf_state_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx);

// -- TCP state tracking entry points NAT uses with its own queue table
// (stand-ins until the state module lands; added for the NAT ageing code).
struct ipf_timeoutqueue;
struct ipf_queueentry;
// Sets up the twelve TCP timeout queues of `table` from the instance's TCP
// timeouts, chained in state order.
void ipf_sttab_init(ipf_main_soft* softc, ipf_timeoutqueue* table);
void ipf_sttab_destroy(ipf_timeoutqueue* table);
// 1 accepted, 0 refused.
int ipf_tcp_age(ipf_queueentry* tqe, ipf_pktinfo* fin, ipf_timeoutqueue* table, int flags, int update);
