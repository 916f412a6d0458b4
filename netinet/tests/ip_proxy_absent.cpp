// The proxy frame's entry points for test programs that link NAT without
// the frame: no proxy is registered, so none is found and no NAT rule
// carries one.
#include "netinet/ip_proxy.h"

#include "sys/errno.h"

int ipf_proxy_main_load(void) { return 0; }
int ipf_proxy_main_unload(void) { return 0; }
static char proxy_absent_context;
void* ipf_proxy_soft_create(ipf_main_soft*) { return &proxy_absent_context; }
int ipf_proxy_soft_init(ipf_main_soft*, void*) { return 0; }
int ipf_proxy_soft_fini(ipf_main_soft*, void*) { return 0; }
void ipf_proxy_soft_destroy(ipf_main_soft*, void*) {}
ipf_proxy* ipf_proxy_lookup(void*, uint32_t, const char*) { return nullptr; }
void ipf_proxy_deref(ipf_proxy*) {}
int ipf_proxy_ok(ipf_pktinfo*, void*, ipf_nat_rule*) { return 0; }
int ipf_proxy_new(ipf_pktinfo*, ipf_nat_session*) { return -1; }
int ipf_proxy_match(ipf_pktinfo*, ipf_nat_session*) { return -1; }
int ipf_proxy_check(ipf_pktinfo*, ipf_nat_session*) { return 0; }
void ipf_proxy_free(ipf_main_soft*, ipf_proxy_session*) {}
int ipf_proxy_ioctl(ipf_main_soft*, void*, uint32_t, int, void*) { return EINVAL; }
void ipf_proxy_flush(void*, int) {}
ipf_nat_rule* ipf_proxy_rule_fwd(ipf_nat_session*) { return nullptr; }
ipf_nat_rule* ipf_proxy_rule_rev(ipf_nat_session*) { return nullptr; }
