// A filter instance with a state context of the tests' own for the TCP
// tracking and ICMP error tests: the TCP and other timeout queues and a
// small hash table, entries laid out by hand as the state table makes
// them, segments and errors built from bytes, and doubles of the state
// table's match, bucket and log, the rule scan and the ISN generator.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netinet/ip_fil.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "netinet/tests/ip_state_tcp_doubles.h"

namespace sttcp_test {

using Bytes = std::vector<uint8_t>;

// One IPv4 TCP segment and its description; the description points into
// `bytes` (or, once attached, into a chain).
struct Segment {
    Bytes bytes;
    ipf_pktinfo fin{};
    tcphdr* tcp() const { return static_cast<tcphdr*>(fin.pi_dp); }
    void attach(struct mbuf* m);
};

// Side 0 is 10.0.0.1 port 1025, side 1 192.0.2.9 port 80; dir 0 is the
// creating direction.  Checksums are right.
Segment segment(int dir, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t win, size_t payload = 0,
                const Bytes& opts = {});

inline constexpr uint32_t kTableSize = 61;

extern ipf_main_soft g_softc;

class StateWorld : public inet_test::MbufCount {
protected:
    ipf_main_soft& softc = g_softc;
    ipf_state_soft* softs = nullptr;
    void SetUp() override;
    void TearDown() override;

    // An entry as the state table makes it from the SYN of side 0 with
    // window win: aged once, on the queue of its state.
    ipf_state_entry* entry_from_syn(uint32_t isn, uint16_t win);
    // From an ACK caught in mid-flight (no state machine).
    ipf_state_entry* entry_midflight(uint32_t seq, uint32_t ack, uint16_t win);
    // Both sides established with windows of 65535, next sequences a and b.
    struct Established {
        ipf_state_entry* is;
        uint32_t a, b;
    };
    Established established(uint32_t a, uint32_t b);
    // Entries linked into the hash table (ICMP tests).
    void hash_in(ipf_state_entry* is, uint32_t hv);
    void free_entry(ipf_state_entry* is);
    // Runs tcp_isn_check.py over the packets: its exit status.
    int run_checker(const std::vector<Bytes>& pkts);
};

}  // namespace sttcp_test
