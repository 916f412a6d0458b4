// The fragment cache's entry points as the rest of the filter calls
// them.  The cache is a later module; until it lands these answer "no
// entry" (netinet/ip_fil_standin.cpp).
#pragma once

#include <stdint.h>

struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_rule;
struct ipf_nat_session;
struct ipf_token;
struct ipf_frag_entry;

// Filter cache: 0 entered, -1 locked or not created.
int ipf_frag_new(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass);
// The rule remembered for earlier fragments (verdict in *passp), or none.
ipf_rule* ipf_frag_known(ipf_pktinfo* fin, uint32_t* passp);
// NAT cache.
int ipf_frag_natnew(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass, ipf_nat_session* nat);
ipf_nat_session* ipf_frag_natknown(ipf_pktinfo* fin);
void ipf_frag_natforget(ipf_main_soft* softc, void* ptr);
// IP-identification cache: remembered identification, 0xffffffff unknown.
int ipf_frag_ipidnew(ipf_pktinfo* fin, uint32_t ipid);
uint32_t ipf_frag_ipidknown(ipf_pktinfo* fin);
void ipf_frag_setlock(void* arg, int tmp);
void* ipf_frag_stats(void* arg);
void ipf_frag_expire(ipf_main_soft* softc);
void ipf_frag_clear(ipf_main_soft* softc);
int ipf_frag_pkt_next(ipf_main_soft* softc, ipf_token* token, void* itp);
int ipf_frag_nat_next(ipf_main_soft* softc, ipf_token* token, void* itp);
void ipf_frag_deref(void* arg, ipf_frag_entry** frp);
// Token release of the fragment iterators (types 3 and 6).
void ipf_frag_pkt_deref(ipf_main_soft* softc, void* data);
void ipf_frag_nat_deref(ipf_main_soft* softc, void* data);
