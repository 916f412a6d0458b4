// A small filter instance for the NAT translation tests: the NAT context
// with its tables, sessions and rules made by hand, packets built from
// bytes and described the way the filter's parser describes them, and an
// independent checksum recompute.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"

namespace natx_test {

using Bytes = std::vector<uint8_t>;

struct World {
    ipf_main_soft* softc = nullptr;
    ipf_nat_soft* softn = nullptr;
    std::vector<ipf_nat_session*> owned;
    std::vector<ipf_nat_rule*> rules;
    std::vector<ipf_hostmap_entry*> hostmaps;
    struct Deleted {
        ipf_nat_session* nat;
        int reason;
    };
    std::vector<Deleted> deleted;
    int adds = 0, clones = 0, updates = 0;
    bool fail_add = false;
};
extern World* g_world;

inline constexpr uint32_t kWorldTableSize = 2047, kWorldRulesSize = 127;

// Makes the instance and its NAT context with empty tables (g_world = w);
// world_down frees them with every session, rule and host map made.
void world_up(World* w);
void world_down(World* w);
// A rule of `kind` on the rule list; map <src>/<mask> -> <nsrc> (the
// session-creation double gives it source port sport, keeping the
// packet's when 0); rdr <dst> port lo-hi -> <ndst> port nlo-nhi.
ipf_nat_rule* world_rule(uint32_t kind);
ipf_nat_rule* world_map_rule(const char* src, const char* mask, const char* nsrc, uint16_t sport, uint32_t flags = 0);
ipf_nat_rule* world_rdr_rule(const char* dst, uint16_t lo, uint16_t hi, const char* ndst, uint16_t nlo, uint16_t nhi,
                             uint32_t flags);

// The session hash values as the tables key them.
void world_hashvalues(const ipf_nat_session* nat, uint32_t hv[2]);
// Deltas, pseudo-header sum and the tables, as session finalisation does.
void world_finalise(ipf_nat_session* nat);
void world_unlink(ipf_nat_session* nat);

// Fills fin from the IPv4 packet at ip (hlen header bytes) the way the
// parser does: addresses, protocol, ports, ICMP words, lengths, flags.
void describe(ipf_pktinfo* fin, uint8_t* ip, int hlen);

uint32_t addr(const char* dotted);  // network order

// Packet builders (valid checksums); payload bytes follow the header.
Bytes tcp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags,
                 const Bytes& options = {}, size_t payload = 0);
Bytes udp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, size_t payload = 8,
                 bool zero_sum = false);
Bytes icmp_echo(const char* src, const char* dst, uint8_t type, uint16_t id, uint16_t seq);
// An ICMP error of type/code from src to dst quoting the first `quote`
// bytes of `inner` (a whole packet).
Bytes icmp_error(const char* src, const char* dst, uint8_t type, uint8_t code, const Bytes& inner, size_t quote);
// Puts the checksums of a packet right (after a test changed its bytes).
void fix_checksums(Bytes& pkt);

// Full recompute: "" when every checksum of the packet is right, else
// which is wrong.  UDP checksums of 0 are accepted.
std::string check_sums(const Bytes& pkt);
// The IPv4 header checksum alone (quoted headers).
bool ip_header_ok(const Bytes& hdr);

uint16_t get16(const Bytes& b, size_t off);
uint32_t get32(const Bytes& b, size_t off);  // network order as read

}  // namespace natx_test
