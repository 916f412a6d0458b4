// Doubles of the filter modules for the instance's host tests: every call
// is recorded by name in `calls`; the life-cycle step named by `fail_at`
// fails.  The state and NAT timeout setters apply "tcp_" rows to the TCP
// queue tables below, as those modules do.
#pragma once

#include <string>
#include <vector>

#include "netinet/ip_fil.h"
#include "sys/ilist.h"

namespace ipf_test {
extern std::vector<std::string> calls;
extern std::string fail_at;
extern ipf_timeoutqueue state_tcp[IPF_TCP_NSTATES];
extern ipf_timeoutqueue nat_tcp[IPF_TCP_NSTATES];
extern uint32_t log_ok, log_fail;
void reset();
}  // namespace ipf_test
