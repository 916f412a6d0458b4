// The IPv4 layer around UDP and raw IP for their host tests: a small pcb
// table and doubles of IP output, ICMP errors, the checksum, the
// broadcast test and the IPv6 offer, each recording what it was handed
// (inet4_doubles.cpp); the Internet domain and IPv4 input are the real
// ones.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "netinet/in.h"

struct ifnet;
struct mbuf;
struct socket;

namespace inet4_test {

// One datagram ip_output was handed: its bytes and arguments.
struct sent {
    std::vector<uint8_t> bytes;
    int flags;
    uint32_t csum_flags;
    uint32_t csum_data;
    bool had_options;
};
extern std::vector<sent> output;
extern int output_error;  // what ip_output returns

// One icmp_error call.
struct icmp_sent {
    int type, code;
    std::vector<uint8_t> quoted;  // the datagram as handed over
};
extern std::vector<icmp_sent> icmp_errors;

// One offer of an IPv4 datagram to the IPv6 sockets (udp6_realinput):
// the two 28-byte socket addresses, and the datagram's length; each call
// answers mapped_takers.
struct mapped_offer {
    std::vector<uint8_t> src, dst;
    int af, off, pktlen;
};
extern std::vector<mapped_offer> mapped;
extern int mapped_takers;

// Counter i of ipstat_percpu (the current CPU's).
uint64_t ipstat(int i);

// The interface addresses: 192.0.2.1/24 (broadcast 192.0.2.255) on the
// test interface, 127.0.0.1 on lo0.
constexpr uint32_t kHost = 0xc0000201;       // 192.0.2.1
constexpr uint32_t kPeer = 0xc0000202;       // 192.0.2.2
constexpr uint32_t kOther = 0xc0000203;      // 192.0.2.3
constexpr uint32_t kBcast = 0xc00002ff;      // 192.0.2.255
constexpr uint32_t kGroup = 0xe9fc0001;      // 233.252.0.1
constexpr uint32_t kLoop = 0x7f000001;       // 127.0.0.1

// The interface 192.0.2.1 is on (datagram() sets it as the receiver).
struct ifnet* test_interface();

// in_pcbconnect fails with this (0: it works).
extern int connect_error;

struct in_addr addr(uint32_t host_order);
uint16_t port(uint16_t host_order);

// The domain, the interfaces and the counters, once; then every test
// starts with empty records.
void setup();
void reset();

// An mbuf holding a struct sockaddr_in.
struct mbuf* sin_mbuf(uint32_t a, uint16_t p, uint8_t len = 16, uint8_t family = AF_INET);

// An IPv4 datagram of protocol proto with the given payload (20-byte
// header, network order, header checksum not filled), as ip_input hands it
// to a protocol: a packet header, the receiving interface set.
struct mbuf* datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t>& payload,
                      uint8_t ttl = 64, bool loopback = false);

// The one's-complement sum of bytes as 16-bit words, folded, not inverted.
uint16_t sum16(const std::vector<uint8_t>& bytes);
// The Internet checksum (RFC 1071) of bytes, inverted; with the IPv4
// pseudo-header of (src, dst, proto, length) when proto is nonzero.
uint16_t cksum(const std::vector<uint8_t>& bytes, uint32_t src = 0, uint32_t dst = 0, uint8_t proto = 0);

// Every record queued on so's receive buffer: the sender's address and
// the data.
struct record {
    struct sockaddr_in from;
    std::string data;
    std::string control;  // the control messages' bytes
};
std::vector<record> queued(struct socket* so);

}  // namespace inet4_test
