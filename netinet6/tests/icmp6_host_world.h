// What the ICMPv6 and MLD host tests run on: two Ethernet-like interfaces
// with IPv6 addresses and per-interface data, a loopback one, a routing
// table for family 24, a protocol switch whose UDP row records control
// input, and the routines ICMPv6 and MLD hand packets to, recorded rather
// than run (linked with --wrap, see tests/host/tests.cmake): IPv6 output,
// the checksum, zones, the neighbour-discovery and node-information
// inputs, socket delivery, source selection and the group operations of
// the interfaces.  The clock follows the callout ticks.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "sys/mbuf.h"

namespace icmp6_test {

// One ip6_output call.
struct Sent {
    std::vector<uint8_t> bytes;
    int flags = 0;
    bool hbh = false;            // packet options with a hop-by-hop header
    int po_hlim = 0;
    bool im6o = false;
    struct ifnet* im6o_ifp = nullptr;
    int im6o_hlim = -1, im6o_loop = -1;
    struct ifnet* rcvif = nullptr;
    bool pkthdr_ok = false;      // the packet length agrees with the chain
};
// A packet handed to another part's input (neighbour discovery, node
// information).
struct Handed {
    std::string to;
    std::vector<uint8_t> bytes;
    int off = 0;
};
// One control-input call of the test switch's UDP row.
struct Ctl {
    int cmd = 0;
    struct sockaddr_in6 dst = {};
    struct sockaddr_in6 src = {};
    struct in6_addr final_dst = {};
    int offset = 0;
    int nxt = -1;
    bool has_mtu = false;
    uint32_t mtu = 0;
};
// One sbappendaddr call.
struct Appended {
    struct sockbuffer* sb = nullptr;  // the socket's so_rcv
    bool control = false;
    std::vector<uint8_t> bytes;
    struct sockaddr_in6 from = {};
};
struct McastOp {
    u_long cmd;
    struct in6_addr group;
};

extern std::vector<Sent> sent;
extern std::vector<Handed> handed;
extern std::vector<Ctl> ctl;
extern std::vector<Appended> appended;
extern std::vector<McastOp> mcast_ops;
extern std::vector<struct in6_addr> mtu_callbacks;
extern int mcast_error;                      // if_mcast_op's answer
extern const struct in6_addr* selectsrc_answer;  // in6_selectsrc's; NULL: none
extern bool copies_fail;                     // m_copym finds no buffers

// Addresses: text forms of 2001:db8::/32 and fe80::/64.
struct in6_addr a6(const char* text);
// With the zone of interface index in bytes 2-3.
struct in6_addr zoned(const char* text, uint16_t index);

struct Iface {
    struct ifnet ifp = {};
    struct in6_ifdata ext = {};
    uint64_t stats[IN6_IFSTAT_NCOUNTERS] = {};
    uint64_t icmp6_stats[ICMP6_IFSTAT_NSTATS] = {};
    struct nd6_ifdata nd = {};
};
struct World {
    Iface eth;   // tst0, index 1: fe80::1 and 2001:db8::1
    struct in6_ifaddr ll = {};
    struct in6_ifaddr global = {};
    Iface eth2;  // tst1, index 2: addresses the tests add and remove
    Iface lo;    // lo0, index 3
    struct in6_ifaddr lo_ll = {};
};
World* world();

// Sets up what the first test needs (mbufs, sysctl, routing, the world,
// ICMPv6's init) and clears the records.
void setup();
void clear_records();

// Adds or removes an address of ifp (first in its list when front).
void add_addr(struct ifnet* ifp, struct in6_ifaddr* ia, const struct in6_addr& a, uint32_t flags6 = 0,
              bool front = false);
void remove_addr(struct ifnet* ifp, struct in6_ifaddr* ia);

// An IPv6 packet: the header and the payload (extension headers and the
// upper layer); the payload length is filled in unless plen >= 0.
std::vector<uint8_t> packet6(const struct in6_addr& src, const struct in6_addr& dst, uint8_t nxt,
                             const std::vector<uint8_t>& payload, uint8_t hlim = 64, int plen = -1);
// An ICMPv6 message after 40 bytes of IPv6 header in pkt, its checksum
// filled in (the zones left out of the pseudo-header).
std::vector<uint8_t> icmp6_packet(const struct in6_addr& src, const struct in6_addr& dst, uint8_t type,
                                  uint8_t code, const std::vector<uint8_t>& body, uint8_t hlim = 64);
// The checksum over the pseudo-header and the len bytes at off of b is
// right (0).
bool icmp6_sum_ok(const std::vector<uint8_t>& b, size_t off = 40);
// A packet chain of the bytes received on rcvif; the first mbuf holds
// first bytes (all that fit a header mbuf by default), the rest follow.
struct mbuf* chain(const std::vector<uint8_t>& bytes, struct ifnet* rcvif, uint32_t mflags = 0,
                   size_t first = static_cast<size_t>(-1));
std::vector<uint8_t> bytes_of(struct mbuf* m);
unsigned mbufs_out();

inline uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

// The counters, summed over the CPUs, through net.inet6.icmp6.stats.
std::vector<uint64_t> icmp6_stats();
// ICMPv6 input of a whole packet with the ICMPv6 header at off.
void input(struct mbuf* m, int off = 40);

// A raw ICMPv6 pcb on raw6cbtable with all types passing.
struct RawPcb {
    struct socket so = {};
    struct in6pcb in6p = {};
    struct icmp6_filter filter = {};
    RawPcb();
    ~RawPcb();
};

}  // namespace icmp6_test
