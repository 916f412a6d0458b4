// The application proxy framework's entry points as NAT calls them.  The
// framework is a later module; until it lands these answer "no entry"
// (netinet/ip_fil_standin.cpp).
#pragma once

#include <stdint.h>

struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_nat_rule;
struct ipf_nat_session;
struct ipf_proxy;
struct ipf_proxy_session;

// Takes a reference; none when no proxy of that protocol and label.
ipf_proxy* ipf_proxy_lookup(void* arg, uint32_t pr, const char* name);
void ipf_proxy_deref(ipf_proxy* aproxy);
// 1 the packet may be handed to the rule's proxy, 0 not.
int ipf_proxy_ok(ipf_pktinfo* fin, void* tcp, ipf_nat_rule* np);
int ipf_proxy_new(ipf_pktinfo* fin, ipf_nat_session* nat);
int ipf_proxy_match(ipf_pktinfo* fin, ipf_nat_session* nat);
// -1 drop, 0 no proxy session, 1 handled.
int ipf_proxy_check(ipf_pktinfo* fin, ipf_nat_session* nat);
void ipf_proxy_free(ipf_main_soft* softc, ipf_proxy_session* aps);
int ipf_proxy_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, void* ctx);
void ipf_proxy_flush(void* arg, int how);
ipf_nat_rule* ipf_proxy_rule_fwd(ipf_nat_session* nat);
ipf_nat_rule* ipf_proxy_rule_rev(ipf_nat_session* nat);
