// Weak temporary definitions of what the IPv4 output and reassembly code
// calls before its owners' code is merged.

#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"

extern "C" {

__attribute__((weak)) struct percpu* ipstat_percpu;
__attribute__((weak)) void ip_statinc(u_int stat) {
    if (ipstat_percpu == nullptr || stat >= IP_NSTATS) return;
    auto* c = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    c[stat]++;
    percpu_putref(ipstat_percpu);
}
__attribute__((weak)) int ip_do_randomid;
__attribute__((weak)) struct ipid_state* ip_ids;
__attribute__((weak)) uint16_t ip_id;
__attribute__((weak)) struct pfil_head* inet_pfil_hook;
__attribute__((weak)) bool in_multi_group(struct in_addr, struct ifnet*, int) { return false; }
__attribute__((weak)) int in_broadcast(struct in_addr, struct ifnet*) { return 0; }

}  // extern "C"
