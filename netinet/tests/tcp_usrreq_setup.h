// What the host tests of TCP's user requests share: root's network
// rights, socket-address mbufs and the world they run in.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/domain.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

extern "C" struct domain inetdomain;

namespace tcp_usrreq_setup {

// A network-scope listener that lets root do anything.
inline int allow_root(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// An mbuf holding the IPv4 socket address a:p (host order).
inline struct mbuf* sin_mbuf(uint32_t a, uint16_t p) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    auto* sin = mtod(m, struct sockaddr_in*);
    memset(sin, 0, sizeof *sin);
    sin->sin_length = sizeof *sin;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(p);
    sin->sin_addr.s_addr = htonl(a);
    m->m_len = sizeof *sin;
    return m;
}

// Once per program: the sysctl tree, kauth's models with root let do
// anything on the network, sockets, routes, IPv4 and lo0 up.
inline void world_up() {
    static bool once;
    if (once) return;
    once = true;
    sysctl_init();
    kauth_test::models_up();
    (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, allow_root, nullptr);
    soinit();
    domain_attach(&inetdomain);
    rt_init();
    ifinit1();
    in_init();
    ASSERT_EQ(inet_loopback_up(), 0);
}

}  // namespace tcp_usrreq_setup
