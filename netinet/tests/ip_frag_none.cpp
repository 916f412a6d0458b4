// No fragment cache, for the test programs that link NAT without the
// filter's modules: nothing is entered or known, as when the cache is
// locked.

#include "netinet/ip_fil.h"
#include "netinet/ip_frag.h"
#include "sys/errno.h"

int ipf_frag_new(ipf_main_soft*, ipf_pktinfo*, uint32_t) { return -1; }
ipf_rule* ipf_frag_known(ipf_pktinfo*, uint32_t*) { return nullptr; }
int ipf_frag_natnew(ipf_main_soft*, ipf_pktinfo*, uint32_t, ipf_nat_session*) { return -1; }
ipf_nat_session* ipf_frag_natknown(ipf_pktinfo*) { return nullptr; }
void ipf_frag_natforget(ipf_main_soft*, void*) {}
int ipf_frag_ipidnew(ipf_pktinfo*, uint32_t) { return -1; }
uint32_t ipf_frag_ipidknown(ipf_pktinfo*) { return 0xffffffffu; }
int ipf_frag_nat_next(ipf_main_soft*, ipf_token*, void*) { return ESRCH; }
void ipf_frag_nat_deref(ipf_main_soft*, void*) {}
