// What the host tests of TCP's user requests share: root's network
// rights and socket-address mbufs.
#pragma once

#include <string.h>

#include "netinet/in.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"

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

}  // namespace tcp_usrreq_setup
