// Weak temporary definitions of the statistics services the reassembly
// queue counts through, and of the option parser the options fuzzer
// drives, until their owners provide them.

#include "netinet/tcp_var.h"

extern "C" {

__attribute__((weak)) void tcp_statinc(unsigned int) {}
__attribute__((weak)) void tcp_statadd(unsigned int, uint64_t) {}

__attribute__((weak)) int tcp_dooptions(struct tcpcb*, const u_char*, int, struct tcphdr*, struct tcp_opt_info*) {
    return 0;
}

}  // extern "C"
