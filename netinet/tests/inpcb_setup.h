// What the pcb host tests start from: the socket layer (net_host_setup,
// the sysctl tree, the superuser model and the socket layer's own
// listener) with a small datagram and stream protocol of the tests' own
// (family 30) whose pcbs live in one Internet pcb table, and IPv4
// addresses configured on two interfaces of the tests' own:
//   192.0.2.1     on an interface without broadcast,
//   198.51.100.1  on a broadcast interface (broadcast 198.51.100.255).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/portalgo.h"
#include "sys/domain.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/protosw.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/uidinfo.h"

namespace pcbtest {

constexpr int kFamily = 30;

extern struct inpcb_table table;

inline struct inpcb* pcb(struct socket* so) { return static_cast<struct inpcb*>(so->so_pcb); }

// The tests' protocol family: datagram (17), stream (6) and seqpacket
// (5) rows over `table` (netinet/tests/inpcb_setup.cpp).
extern struct domain pcbtestdomain;

inline struct in_addr addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    struct in_addr r;
    r.s_addr = htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d);
    return r;
}

inline struct sockaddr_in sin_of(struct in_addr a, uint16_t port) {
    struct sockaddr_in s;
    sockaddr_in_init(&s, &a, htons(port));
    return s;
}

// An mbuf holding a socket address (len bytes of it).
inline struct mbuf* name_mbuf(const struct sockaddr_in& s, int len = sizeof(struct sockaddr_in)) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = len;
    return m;
}

// Two interfaces and their IPv4 addresses, on the global list and hash.
struct test_addrs {
    struct ifnet plain = {};
    struct ifnet bcast = {};
    struct in_ifaddr ia[2] = {};
    bool linked = false;

    static void link(struct in_ifaddr* ia, struct ifnet* ifp, struct in_addr a, struct in_addr b) {
        ia->ifa.ifa_ifp = ifp;
        ia->addr = sin_of(a, 0);
        ia->dstaddr = sin_of(b, 0);
        ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
        ia->ifa.ifa_dstaddr = reinterpret_cast<struct sockaddr*>(&ia->dstaddr);
        itailq<&in_ifaddr::list_link>(in_ifaddrhead).insert_tail(ia);
        ilist<&in_ifaddr::hash_link>(*in_ifaddr_bucket(a)).insert_head(ia);
    }
    void up() {
        if (in_ifaddrhead.tqh_last == nullptr) itailq<&in_ifaddr::list_link>(in_ifaddrhead).init();
        if (in_ifaddrhashtbl == nullptr)
            in_ifaddrhashtbl = static_cast<struct in_ifaddrhashhead*>(
                hashinit(IN_IFADDR_HASH_SIZE, HT_LIST, true, &in_ifaddrhash));
        plain.if_flags = IFF_UP;
        bcast.if_flags = IFF_UP | IFF_BROADCAST;
        link(&ia[0], &plain, addr4(192, 0, 2, 1), addr4(0, 0, 0, 0));
        link(&ia[1], &bcast, addr4(198, 51, 100, 1), addr4(198, 51, 100, 255));
        linked = true;
    }
    void down() {
        if (!linked) return;
        linked = false;
        for (struct in_ifaddr& a : ia) {
            ilist<&in_ifaddr::hash_link>::remove(&a);
            itailq<&in_ifaddr::list_link>(in_ifaddrhead).remove(&a);
        }
    }
};

// A path top.<family>.<protocol> of the tests' own in the sysctl tree,
// standing for net.inet.ip or net.inet.udp: the top node is named top
// and gets a free number.  Returns the protocol node, its path in path[].
inline const struct sysctlnode* test_tree(const char* top, int family, int protocol, int path[3]) {
    const struct sysctlnode *t = nullptr, *f = nullptr, *p = nullptr;
    EXPECT_EQ(sysctl_createv(nullptr, 0, nullptr, &t, 0, CTLTYPE_NODE, top, nullptr, nullptr, 0, nullptr, 0,
                             CTL_CREATE, CTL_EOL),
              0);
    EXPECT_EQ(sysctl_createv(nullptr, 0, &t, &f, 0, CTLTYPE_NODE, "family", nullptr, nullptr, 0, nullptr, 0, family,
                             CTL_EOL),
              0);
    EXPECT_EQ(sysctl_createv(nullptr, 0, &f, &p, 0, CTLTYPE_NODE, "protocol", nullptr, nullptr, 0, nullptr, 0,
                             protocol, CTL_EOL),
              0);
    path[0] = t->sysctl_num;
    path[1] = family;
    path[2] = protocol;
    return p;
}

// The socket layer over the tests' protocol, the addresses above, and
// each test's sockets closed at its end.
struct Fixture : ::testing::Test {
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (once) return;
        once = true;
        sysctl_init();
        // The fast generator the random port algorithms draw from, set
        // up as start-up does.
        net_host_random();
        kauth_test::scopes_up();
        ASSERT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), 0);
        soinit();
        domain_attach(&pcbtestdomain);
        // Small hash arrays, so that chains are shared.
        in_pcbinit(&table, 4, 4);
    }
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        addrs.up();
        anonportmin = 49152;
        anonportmax = 65535;
        lowportmin = 600;
        lowportmax = 1023;
        inet4_portalgo = PORTALGO_QEL;
        memset(inet4_reserve, 0, sizeof inet4_reserve);
        memset(portalgo_next_ephemeral, 0, sizeof portalgo_next_ephemeral);
        table.vtw_hooks = nullptr;
    }
    void TearDown() override {
        for (struct socket* so : made) (void)soclose(so);
        made.clear();
        addrs.down();
        EXPECT_EQ(table.queue.tqh_first, nullptr) << "pcbs left in the table";
        table.vtw_hooks = nullptr;
    }

    // A socket of the given type owned by uid (root by default).
    struct socket* make(int type = SOCK_DGRAM, uid_t uid = kauth_test::kRoot, int options = 0) {
        kauth_test::acting_as who(uid);
        struct socket* so = nullptr;
        EXPECT_EQ(socreate(kFamily, &so, type, 0, curlwp, nullptr), 0);
        if (so == nullptr) return nullptr;
        so->so_options = static_cast<short>(so->so_options | options);
        made.push_back(so);
        return so;
    }
    void forget(struct socket* so) { std::erase(made, so); }

    // bind(2) and connect(2) as user uid.
    static int bind(struct socket* so, const struct sockaddr_in& s, uid_t uid = kauth_test::kRoot,
                    int len = sizeof(struct sockaddr_in)) {
        kauth_test::acting_as who(uid);
        struct mbuf* m = name_mbuf(s, len);
        const int error = sobind(so, m, curlwp);
        m_freem(m);
        return error;
    }
    static int bind_any(struct socket* so, uid_t uid = kauth_test::kRoot) {
        kauth_test::acting_as who(uid);
        solock(so);
        const int error = in_pcbbind(pcb(so), nullptr, curlwp);
        sounlock(so);
        return error;
    }
    static int connect(struct socket* so, struct sockaddr_in* s, uid_t uid = kauth_test::kRoot) {
        kauth_test::acting_as who(uid);
        struct mbuf* m = name_mbuf(*s);
        solock(so);
        const int error = soconnect(so, m, curlwp);
        sounlock(so);
        memcpy(s, mtod(m, const void*), sizeof *s);  // what connect made of it
        m_freem(m);
        return error;
    }
    static uint16_t lport(struct socket* so) { return ntohs(pcb(so)->local_port); }

    static inline test_addrs addrs;
    std::vector<struct socket*> made;
};

}  // namespace pcbtest
