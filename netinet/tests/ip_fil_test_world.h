// A filter instance for the rule and check tests, the rules they build
// through the real rule records, packets in real mbufs, and the recorders
// of the modules the check calls (linked with --wrap, so they stand in
// whether or not the module itself is linked).
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "sys/mbuf.h"

namespace filter_test {

using Bytes = std::vector<uint8_t>;

// What the modules around the check answered and saw.
struct World {
    // ipf_log_pkt: result, calls
    int log_result = 0;
    int log_calls = 0;
    // ipf_state_add / ipf_state_check
    int state_add_result = -1;
    int state_add_calls = 0;
    ipf_rule* state_rule = nullptr;   // returned by ipf_state_check
    uint32_t state_pass = 0;
    uint32_t state_flx = 0;           // condition flags the state check adds
    // fragment cache
    ipf_rule* frag_rule = nullptr;
    uint32_t frag_pass = 0;
    int frag_new_result = 0;
    int frag_new_calls = 0;
    uint32_t ipid_known = 0xffffffffu;  // ipf_frag_ipidknown
    std::vector<uint32_t> ipid_new;     // ipf_frag_ipidnew arguments
    // authorization
    ipf_rule* auth_rule = nullptr;
    int auth_new_result = 0;
    int auth_new_calls = 0;
    // NAT
    int nat_in_result = 0;
    int nat_out_result = 0;
    int nat_calls = 0;
    int nat_uncreate_calls = 0;
    // replies and routing
    int resets = 0;
    int reset_result = 0;
    int icmp_errors = 0;
    int icmp_type = -1;
    int icmp_dst = -1;
    int fastroutes = 0;
    const ipf_dest* fastroute_dest = nullptr;
    bool verifysrc = true;
    uint16_t next_ipid = 0x1234;
    bool kaddr = false;  // ipf_kaddr_out shows addresses
    // lookups
    void* lookup_table = nullptr;
    uint32_t lookup_flags = 0;
    ipf_group* grpmap_group = nullptr;
    int lookup_derefs = 0;
};
World& world();
void reset_world();

// A zeroed, running instance with its locks.
ipf_main_soft* instance();

// Rules through the real records: type 1 with a match record, given flags.
struct RuleSpec {
    uint32_t flags = FR_PASS | FR_INQUE;
    uint32_t type = FR_T_IPF;
    uint8_t proto = 0;         // 0: any
    uint32_t src = 0, srcmask = 0, dst = 0, dstmask = 0;  // network order
    ipf_portcmp sport{}, dport{};
    uint8_t tcpfmask = 0, tcpf = 0;
    uint32_t icmp = 0;         // value << 16 | mask
    uint32_t arg = 0;
    std::string group;         // group the rule belongs to
    std::string head;          // group the rule heads
    uint8_t icode = 0;
    int pps = 0;
};
ipf_rule* make_rule(const RuleSpec& spec);
// Links a rule at the end of a list (filter list, group's list).
void append(ipf_rule** list, ipf_rule* fr);
// A group in unit 0, set 0, headed by `head` (its rule gets fr_grphead).
ipf_group* head_group(ipf_main_soft* softc, ipf_rule* head, const std::string& name);
// Rules in `group` go on its list, with fr_grp set.
void add_to_group(ipf_group* g, ipf_rule* fr);
// Frees every rule and group of the instance's lists (set 0).
void clear_rules(ipf_main_soft* softc);

// Packets.
Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, const Bytes& l4, uint16_t id = 1, uint16_t off = 0,
           uint8_t ttl = 64);
Bytes udp(uint16_t sport, uint16_t dport, size_t payload);
Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags);
Bytes icmp(uint8_t type, uint8_t code);
Bytes gre(uint8_t b0, uint16_t proto, size_t extra_words);
struct mbuf* packet(const Bytes& b);
// Internet checksum of a header, as the wire carries it.
uint16_t cksum(const uint8_t* p, size_t n);
uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d);  // network order

// A description of `m` as the check makes it (ipf_makefrip's double).
void describe(ipf_main_soft* softc, ipf_pktinfo* fin, struct mbuf* m, int out);

}  // namespace filter_test
