// Doubles of what TCP tracking and ICMP error matching call outside
// their files: the state table's match, bucket and log, the rule scan and
// the ISN generator.  No test framework: the fuzzer links them too.
#include "netinet/tests/ip_state_tcp_doubles.h"

#include <string.h>

#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/tcp.h"

namespace sttcp_test {
uint32_t g_next_isn;
uint32_t g_scan_verdict = 0;
ipf_rule* g_scan_start;
int g_scans;
std::vector<unsigned> g_logged;
}  // namespace sttcp_test

using namespace sttcp_test;

uint32_t ipf_newisn(ipf_pktinfo*) { return g_next_isn; }

void ipf_state_log(ipf_main_soft*, ipf_state_entry*, unsigned int why) { g_logged.push_back(why); }

uint32_t ipf_scanlist(ipf_pktinfo* fin, uint32_t pass) {
    g_scans++;
    g_scan_start = fin->pi_fr;
    // What a scan leaves behind, for the caller to put back.
    fin->pi_fr = nullptr;
    fin->pi_rule = 77;
    return g_scan_verdict != 0 ? g_scan_verdict : pass;
}

uint32_t ipf_state_bucket(const ipf_state_soft* softs, uint32_t hv) {
    const uint32_t size = softs->ipf_state_size;
    return (hv + softs->ipf_state_seed[hv % size]) % size;
}

// Addresses forward or reversed, and the ports with a header.
ipf_state_entry* ipf_matchsrcdst(ipf_pktinfo* fin, ipf_state_entry* is, const ipf_addr* src, const ipf_addr* dst,
                                 tcphdr* tcp, uint32_t) {
    const size_t n = is->is_v == 6 ? 16 : 4;
    const bool fwd = memcmp(src, &is->is_src, n) == 0 && memcmp(dst, &is->is_dst, n) == 0;
    const bool rev = memcmp(src, &is->is_dst, n) == 0 && memcmp(dst, &is->is_src, n) == 0;
    if (!fwd && !rev) return nullptr;
    if (tcp != nullptr) {
        const uint16_t sp = static_cast<uint16_t>(is->is_ps.is_ts.ts_sport);
        const uint16_t dp = static_cast<uint16_t>(is->is_ps.is_ts.ts_dport);
        if (fwd && !(tcp->th_sport == sp && tcp->th_dport == dp)) return nullptr;
        if (!fwd && !(tcp->th_sport == dp && tcp->th_dport == sp)) return nullptr;
    }
    fin->pi_rev = fwd ? 0 : 1;
    return is;
}
