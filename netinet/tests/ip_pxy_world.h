// A small world for the application proxies' tests: a filter instance with
// just the NAT and state contexts the proxies touch, packets built from
// bytes and described as the parser does, and doubles of the NAT and state
// calls that record every probe handed to them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "netinet/ip_fil.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_state.h"

namespace pxy_test {

using Bytes = std::vector<uint8_t>;

// What a NAT or state double was given.
struct Call {
    enum Kind { NAT_ADD, STATE_ADD, OUTLOOKUP, INLOOKUP, NAT_PENDING, STATE_PENDING, RULE_DEREF, STATE_LOOKUP } kind;
    ipf_pktinfo fi;      // the probe as passed
    uint8_t l4[20];      // its layer-4 header
    uint32_t flags;
    int dir;
    uint32_t p;           // lookups: protocol
    uint32_t a1, a2;      // lookups: the two addresses (network order)
    ipf_nat_rule* np;
    // The real packet's IP header at the time of the call.
    uint16_t ip_len;
    uint8_t ip_p;
    uint32_t ip_src, ip_dst;
    void* obj;  // session or entry concerned
};

struct World {
    ipf_main_soft* softc = nullptr;
    ipf_nat_soft* softn = nullptr;
    ipf_state_soft* softs = nullptr;
    std::vector<Call> calls;
    std::vector<ipf_nat_session*> sessions;     // made by the NAT double
    std::vector<ipf_state_entry*> states;       // made by the state double
    std::vector<ipf_nat_rule*> rules;           // made by the rule builders
    ipf_timeoutqueue natq{}, stateq{};          // where made sessions and entries age
    bool fail_nat_add = false, fail_state_add = false;
    // Lookups answer with a made session whose probe had this destination
    // port (host order) and protocol; 0: none.
    bool lookup_finds_made = true;
    ipf_nat_session* lookup_result = nullptr;  // overrides when set
    size_t count(Call::Kind k) const;
    const Call* last(Call::Kind k) const;
};
extern World* g_world;

void world_up(World* w);
void world_down(World* w);

uint32_t addr(const char* dotted);  // network order

// A NAT session of the given direction and addresses (untranslated source
// osrc -> odst, translated nsrc -> ndst) and ports, with a rule of its own.
ipf_nat_session* nat_session(int dir, int proto, const char* osrc, const char* odst, const char* nsrc, const char* ndst,
                         uint16_t osport, uint16_t odport, uint16_t nsport, uint16_t ndport);

// IPv4 packets with valid checksums.
Bytes tcp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                 uint8_t flags, const Bytes& payload);
Bytes udp_packet(const char* src, const char* dst, uint16_t sport, uint16_t dport, const Bytes& payload);
Bytes text(const std::string& s);

// A packet in an mbuf chain with its description; owns both.
struct Pkt {
    ipf_pktinfo fin{};
    struct mbuf* m = nullptr;
    Pkt(const Bytes& b, int out, size_t split = 0);  // split: bytes in the first mbuf, 0 all
    ~Pkt();
    Pkt(const Pkt&) = delete;
    Pkt& operator=(const Pkt&) = delete;
    Bytes bytes() const;  // the chain as it stands
};

// A proxy session for a NAT session, with the proxy's new already run.
struct Session {
    ipf_proxy_session aps{};
    ipf_nat_session* nat = nullptr;
};

// Runs python3 with the script and arguments; its exit status, stdout in out.
int run_python(const std::string& script, const std::vector<std::string>& args, std::string* out);
// Checks rewritten packets independently with scapy (netinet/tests/pxy_check.py):
// "" when every IP header checksum and length agrees, else the complaint.
std::string scapy_check(const std::vector<Bytes>& pkts);

uint16_t get16(const Bytes& b, size_t off);
uint32_t get32(const Bytes& b, size_t off);

}  // namespace pxy_test
