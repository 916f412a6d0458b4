// Weak temporary definitions of the statistics services the reassembly
// queue counts through, and of the option parser the options fuzzer
// drives, until their owners provide them.

#include "netinet/tcp_var.h"
#include "sys/percpu.h"

extern "C" {

__attribute__((weak)) struct percpu* tcpstat_percpu;

__attribute__((weak)) void tcp_statadd(unsigned int stat, uint64_t amount) {
    if (tcpstat_percpu == nullptr || stat >= TCP_NSTATS) return;
    auto* c = static_cast<uint64_t*>(percpu_getref(tcpstat_percpu));
    c[stat] += amount;
    percpu_putref(tcpstat_percpu);
}

__attribute__((weak)) void tcp_statinc(unsigned int stat) { tcp_statadd(stat, 1); }

__attribute__((weak)) int tcp_dooptions(struct tcpcb*, const u_char*, int, struct tcphdr*, struct tcp_opt_info*) {
    return 0;
}

}  // extern "C"
