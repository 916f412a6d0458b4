// What the ICMP and IGMP host tests run on: two Ethernet-like interfaces
// (192.0.2.1/24 and 203.0.113.1/24) and a loopback one, the IPv4 address lists and
// hash over them, the routing table, and the routines ICMP and IGMP hand
// packets to, recorded rather than run (linked with --wrap, see
// tests/host/tests.cmake): IPv4 output, raw-socket input, the address
// choices of the address layer and the group-record walk; the checksum
// is the platform's.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"

namespace inet_test {

// One ip_output call.
struct Sent {
    std::vector<uint8_t> bytes;  // the whole datagram
    std::vector<uint8_t> opts;   // the options buffer, first hop included
    int flags = 0;
    bool imo = false;            // multicast options given
    struct ifnet* imo_ifp = nullptr;
    int imo_ttl = -1, imo_loop = -1;
    struct ifnet* rcvif = nullptr;
    uint32_t mflags = 0;
    int pktlen = 0;
    bool pkthdr_ok = false;      // the packet length agrees with the chain
    bool tag11 = false;          // carries a tag of type 11
};
// One rip_input call.
struct Raw {
    std::vector<uint8_t> bytes;
    int off = 0, proto = 0;
};

extern std::vector<Sent> sent;
extern std::vector<Raw> raw;

// in_selectsrc's answer (NULL: none) and ip_srcroute's (empty: none).
extern struct sockaddr_in* selectsrc_answer;
extern std::vector<uint8_t> srcroute_answer;
// The group records in_first_multi/in_next_multi walk.
extern std::vector<struct in_multi*> groups;

constexpr uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d);
}

struct World {
    struct ifnet ifp = {};   // tst0: 192.0.2.1/24, broadcast 192.0.2.255
    struct in_ifaddr ia = {};
    struct ifnet lo = {};    // lo0: 127.0.0.1/8
    struct in_ifaddr lia = {};
    struct ifnet ifp2 = {};  // tst1: 203.0.113.1/24
    struct in_ifaddr ia2 = {};
};
// Made once; the tests leave it as they found it.
World* world();

// Sets up what the first test needs: mbufs, sysctl, routing, the world,
// ICMP's and IGMP's init; then clears the records.
void setup();
void clear_records();

// RFC 1071 over the bytes.
uint16_t cksum(const uint8_t* p, size_t n);
// A datagram: header (with options, padded by the caller to a multiple
// of 4) and payload; the header checksum is filled in.
std::vector<uint8_t> datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t>& payload,
                              const std::vector<uint8_t>& options = {}, uint16_t off = 0);
// An ICMP or IGMP message with its checksum at bytes 2-3.
std::vector<uint8_t> message(uint8_t type, uint8_t code, const std::vector<uint8_t>& rest);
// A packet chain of the bytes, received on rcvif with mbuf flags mflags;
// the first mbuf holds first bytes (all that fit a header mbuf by
// default), the rest follow in plain mbufs.
struct mbuf* chain(const std::vector<uint8_t>& bytes, struct ifnet* rcvif, uint32_t mflags = 0,
                   size_t first = static_cast<size_t>(-1));
std::vector<uint8_t> bytes_of(struct mbuf* m);

// Outstanding mbufs (header and plain).
unsigned mbufs_out();

// Big-endian reads of a byte vector.
inline uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// net.inet.<proto>.<leaf> through the sysctl tree.
int inet_sysctl(int proto, int leaf, int* oldv, const int* newv);
// The number of net.inet.<proto>.<leaf>.
int leaf_number(int proto, const char* leaf);
// The counters of a stats node, summed.
std::vector<uint64_t> stats(int proto, int leaf, size_t n);

}  // namespace inet_test
