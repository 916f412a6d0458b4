// What the doubles of netinet/tests/ip_state_tcp_doubles.cpp answer and
// saw.
#pragma once

#include <stdint.h>

#include <vector>

#include "netinet/ip_fil.h"
#include "netinet/ip_state.h"

namespace sttcp_test {
extern uint32_t g_next_isn;             // ipf_newisn
extern uint32_t g_scan_verdict;         // ipf_scanlist (0: the pass it was given)
extern ipf_rule* g_scan_start;          // the rule the last scan started at
extern int g_scans;
extern std::vector<unsigned> g_logged;  // ipf_state_log reasons
}  // namespace sttcp_test
