// The world the router, prefix, request and node-information tests run
// in: interfaces of the tests' own carrying IPv6 and neighbour-discovery
// data, and recording doubles (linked with --wrap) of the routing table,
// the neighbour cache, the address layer, the option parser and ICMPv6
// replies and counters.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"

namespace nd6rtr_test {

struct in6_addr addr6(const char* s);
std::string str6(const struct in6_addr& a);

struct test_if {
    struct ifnet ifp;
    struct in6_ifdata ext;
    struct nd6_ifdata ndi;
};

// One route of the doubled IPv6 table.
struct route {
    struct rtentry rt;
    struct sockaddr_in6 key;
    struct sockaddr_in6 mask;
    alignas(8) uint8_t gate[64];
};

struct world {
    std::map<std::string, std::unique_ptr<route>> routes;  // "dst/len"
    std::vector<std::unique_ptr<route>> gone;              // deleted, kept for late readers
    std::map<std::string, std::unique_ptr<route>> neighbours;  // "ifindex addr"
    std::map<unsigned, int> icmp6_stats;
    std::vector<std::vector<uint8_t>> replies;  // sent through icmp6_reflect
    std::vector<std::unique_ptr<struct in6_ifaddr>> addrs;
    std::vector<size_t> kmem_sizes;  // kmem_alloc requests
    std::vector<std::vector<uint8_t>> tmpifids;  // handed out in turn
    int update_error = 0;
    std::vector<std::string> cached;  // nd6_cache_lladdr: "type source"
    int rtmsgs = 0;
};

world& w();

// Sets the neighbour's state (ND_STATE_*); below INCOMPLETE removes it.
void set_neighbour(struct ifnet* ifp, const char* a, int state);
// The default route's gateway, or "" without one.
std::string default_gateway();
bool has_route(const char* dst, int len);
struct rtentry* find_route(const char* dst, int len);
// A route of the doubled table as another part would add it.
void add_route(const char* dst, int len, const char* gateway, int flags);
struct in6_ifaddr* add_address(struct ifnet* ifp, const char* a, int plen, uint32_t flags6,
                               uint32_t vltime = ND6_INFINITE_LIFETIME, uint32_t pltime = ND6_INFINITE_LIFETIME);
struct in6_ifaddr* find_address(struct ifnet* ifp, const char* a);
int count_addresses(struct ifnet* ifp, uint32_t flags6);

struct World : ::testing::Test {
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    test_if* attach(const char* name, int unit, uint32_t ndflags = NDF_ACCEPT_RTADV | NDF_OVERRIDE_RTADV);
    std::vector<test_if*> made;
    unsigned mb0 = 0;
};

}  // namespace nd6rtr_test
