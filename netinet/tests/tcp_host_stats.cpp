// The TCP statistics as the reassembly and SACK tests see them: the
// program links every call of tcp_statinc and tcp_statadd here (--wrap),
// whoever defines them, and the counts go to one array of the tests' own.

#include "netinet/tests/tcp_host_tcpcb.h"

namespace tcp_test {
uint64_t counted[TCP_NSTATS];
}

extern "C" {

void __wrap_tcp_statadd(unsigned int stat, uint64_t amount) {
    EXPECT_LT(stat, static_cast<unsigned int>(TCP_NSTATS));
    if (stat < TCP_NSTATS) tcp_test::counted[stat] += amount;
}

void __wrap_tcp_statinc(unsigned int stat) { __wrap_tcp_statadd(stat, 1); }

}  // extern "C"
