// What the IPv6 pcb, source-selection and UDP6 host tests start from: the
// socket layer with a family-24 domain of the tests' own (UDP6's user
// requests over udbtable, and a stream row over a table of its own),
// interfaces and IPv6 addresses the tests lay down by hand, and recorders
// of the IPv6 and IPv4 output, ICMPv6 errors and IPv4 source selection
// (linked in with --wrap, netinet6/tests/in6pcb_setup.cpp).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/portalgo.h"
#include "netinet/udp_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/udp6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

namespace in6test {

extern struct domain testdomain6;
// The stream row's pcbs.
extern struct inpcb_table streamtable;

// What the recorders saw.
struct sent {
    std::vector<uint8_t> bytes;  // the whole packet
    uint32_t csum_flags;
    uint32_t csum_data;
    int hlim;  // IPv6 hop limit or IPv4 TTL
};
struct icmp6_err {
    int type, code, param;
};
struct recorders {
    std::vector<sent> out6, out4;
    std::vector<icmp6_err> icmp6;
    std::vector<int> mtudisc;       // validated flags
    struct in_addr v4src = {};      // in_selectsrc's answer; 0: none
};
extern recorders rec;

struct in6_addr a6(const char* s);
std::string str6(const struct in6_addr& a);

inline struct sockaddr_in6 sin6_of(const char* a, uint16_t port = 0, uint32_t scope = 0) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    if (a != nullptr) s.sin6_addr = a6(a);
    s.sin6_scope_id = scope;
    return s;
}

inline struct mbuf* name_mbuf(const struct sockaddr_in6& s, int len = sizeof(struct sockaddr_in6)) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = len;
    return m;
}

inline struct in6pcb* pcb(struct socket* so) { return static_cast<struct in6pcb*>(so->so_pcb); }

// One address of a test interface; zone embedded as the kernel keeps it.
struct test_addr {
    struct in6_ifaddr ia = {};
};

struct Fixture : ::testing::Test {
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // An interface of the tests' own (index assigned by if_attach).
    struct ifnet* iface(const char* name, short flags = IFF_UP | IFF_MULTICAST);
    // An address on ifp; a link-local one gets the interface's zone.
    struct in6_ifaddr* addr(struct ifnet* ifp, const char* a, uint32_t flags6 = 0, uint32_t pref_time = ND6_INFINITE_LIFETIME);

    // A network route dst/plen through our address via (flags besides up);
    // deleted at the end of the test.
    void route(const char* dst, int plen, const char* via, int flags = 0);

    struct socket* make(int type = SOCK_DGRAM, int options = 0, bool v6only = true);
    static int bind(struct socket* so, const struct sockaddr_in6& s, int len = sizeof(struct sockaddr_in6));
    static int connect(struct socket* so, const struct sockaddr_in6& s);
    // sendto(2) of n bytes of 0xa5.
    static int sendto(struct socket* so, int n, const struct sockaddr_in6* to);
    static uint16_t lport(struct socket* so) { return ntohs(pcb(so)->local_port); }

    std::vector<struct socket*> made;
    std::vector<struct ifnet*> ifs;
    std::vector<std::unique_ptr<test_addr>> addrs;
    struct route_row {
        struct sockaddr_in6 dst, mask;
    };
    std::vector<route_row> routes;
};

}  // namespace in6test
