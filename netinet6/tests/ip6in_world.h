// The world of the IPv6 input tests: three interfaces of the tests' own
// (tst0 index 1, tst1 index 2, lo0 index 3) with IPv6 addresses whose host
// routes go through lo0, packet builders, and the recorders that stand in
// for what input hands on (--wrap in tests/host/tests.cmake): ICMPv6
// errors, the upper protocols, forwarding, zones, groups, neighbour
// discovery's interface flags and multicast forwarding.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/if.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"

struct mbuf;

namespace ip6w {

using Bytes = std::vector<uint8_t>;

struct Iface {
    struct ifnet ifp = {};
    uint64_t stats[IN6_IFSTAT_NCOUNTERS] = {};
    struct in6_ifdata data = {};
    struct nd6_ifdata nd = {};
};
extern Iface eth0, eth1, lo0;

// Addresses of this node: eth0 has kLocal, kTentative (tentative),
// kAnycast (anycast) and kLinkLocal (fe80::1, zone 1); lo0 has ::1.
extern const struct in6_addr kLocal, kTentative, kAnycast, kLinkLocal, kPeer, kRemote, kGroup;
struct in6_addr addr(const char* text);

// What the neighbours were handed.
struct Error {
    int type, code, param;
    Bytes quote;
};
struct Upper {
    const char* who;  // "udp6", "rip6", "icmp6", "pim6"
    int proto, off;
    Bytes bytes;
    uint32_t flags;
    bool tagged;
    struct in6_addr tag_addr;
};
struct Forwarded {
    int srcrt;
    Bytes bytes;
};
extern std::vector<Error> errors;
extern std::vector<Upper> upper;
extern std::vector<Forwarded> forwarded;
extern std::set<std::pair<std::string, struct ifnet*>> groups;  // joined (address bytes, interface)
extern int mforward_result;

// Packet builders.  A header chain is the bytes after the fixed header.
Bytes ip6_header(const struct in6_addr& src, const struct in6_addr& dst, int nxt, int plen, int hlim = 64);
// Hop-by-hop or destination options: nxt, length byte and opts (whose size
// + 2 must be a multiple of 8).
Bytes opts_hdr(int nxt, const Bytes& opts);
Bytes frag_hdr(int nxt, int off, bool more, uint32_t ident);
Bytes rthdr(int nxt, int segleft, int type = 0);
Bytes udp(int len);  // a UDP header and len - 8 bytes of pattern
Bytes cat(std::initializer_list<Bytes> parts);
// The whole packet: header (payload length = chain size unless plen >= 0),
// the chain, trailing junk.
Bytes packet(const struct in6_addr& src, const struct in6_addr& dst, int nxt, const Bytes& chain, int plen = -1,
             int trailing = 0);

// The packet in an mbuf chain received on ifp: data at align mod 4, split
// into two buffers after split bytes when split > 0, in a cluster when asked.
struct mbuf* mbuf_of(const Bytes& b, struct ifnet* ifp, int align = 0, int split = 0, bool cluster = false);
Bytes bytes_of(struct mbuf* m);

uint64_t stat(int i);
struct Counters {
    uint64_t v[IP6_NSTATS];
    Counters();
    uint64_t since(int i) const { return stat(i) - v[i]; }
};

void world_up();

struct World : ::testing::Test {
    int saved_forwarding = 0, saved_nest = 0, saved_maxfrag = 0, saved_maxfragpackets = 0;
    unsigned mbufs = 0, clusters = 0;
    void SetUp() override;
    void TearDown() override;
    // Through the queue and its soft interrupt, as the interfaces hand it.
    static void input(struct mbuf* m);
    static void input(const Bytes& b, struct ifnet* ifp = &eth0.ifp) { input(mbuf_of(b, ifp)); }
};

}  // namespace ip6w
