// libFuzzer target: PIM messages, multicast packets and the daemon's
// socket options into IPv6 multicast routing.  Each input runs against a
// fresh daemon socket with mif 0 on tst0, mif 1 on tst1, the register mif
// 2 and a cache entry for 2001:db8::2 -> ff0e::db8:1 forwarding to mifs 1
// and 2, plus a raw PIM socket.  Byte 0 says what the rest is:
//   low two bits 0: a PIM message from 2001:db8::2 to 2001:db8::1 on tst0,
//                   its checksum fixed first when bit 2 is set;
//                1: an IPv6 packet (its first 40 bytes the header) for
//                   ip6_mforward, received on tst0, or sent by this node
//                   with bit 2;
//                2: byte 1 picks an option of 101-108 and the rest is its
//                   value, set on the daemon's socket;
//   bit 3 turns PIM processing on.
// Closing the sockets must then give back every mbuf.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/tests/mroute6_world.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

using namespace mr6_test;

// The routing socket is left out of the build; its announcements go nowhere.
extern "C" {
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

int setopt(struct socket* so, int name, const void* v, size_t len) {
    struct sockopt sopt;
    sockopt_init(&sopt, IPPROTO_IPV6, name, len);
    if (len != 0) (void)sockopt_set(&sopt, v, len);
    const int error = sosetopt(so, &sopt);
    sockopt_destroy(&sopt);
    return error;
}

void add_mif(struct socket* so, int mifi, const struct ifnet* ifp, int flags) {
    const struct mif6ctl mc = {static_cast<mifi_t>(mifi), static_cast<uint8_t>(flags), 0, ifp->if_index};
    (void)setopt(so, MRT6_ADD_MIF, &mc, sizeof mc);
}

struct mbuf* mbuf_of(const uint8_t* p, size_t n, struct ifnet* rcvif) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(n), p);
    m->m_pkthdr.rcvif = rcvif;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    if (size < 1 || size > 4096) return 0;
    kauth_test::acting_as root(kauth_test::kRoot);
    const unsigned before = pool_cache_outstanding(mb_cache);

    struct socket* daemon = nullptr;
    struct socket* raw = nullptr;
    if (socreate(AF_INET6, &daemon, SOCK_RAW, IPPROTO_ICMPV6, curlwp, nullptr) != 0) abort();
    if (socreate(AF_INET6, &raw, SOCK_RAW, IPPROTO_PIM, curlwp, nullptr) != 0) abort();
    const int one = 1;
    if (setopt(daemon, MRT6_INIT, &one, sizeof one) != 0) abort();
    add_mif(daemon, 0, &tst0, 0);
    add_mif(daemon, 1, &tst1, 0);
    add_mif(daemon, 2, &tst0, MIFF_REGISTER);
    struct mf6cctl mfc = {};
    mfc.mf6cc_origin = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, kPeer, 0};
    mfc.mf6cc_mcastgrp = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, kGroup, 0};
    IF6_SET(1, &mfc.mf6cc_ifset);
    IF6_SET(2, &mfc.mf6cc_ifset);
    (void)setopt(daemon, MRT6_ADD_MFC, &mfc, sizeof mfc);
    if ((data[0] & 0x8) != 0) (void)setopt(daemon, MRT6_PIM, &one, sizeof one);

    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    switch (data[0] & 0x3) {
        case 0: {
            std::vector<uint8_t> msg(p, p + n);
            if ((data[0] & 0x4) != 0 && msg.size() >= 4) {
                msg[2] = msg[3] = 0;
                const bool reg = (msg[0] & 0xf) == PIM_REGISTER && msg.size() >= 8;
                const std::vector<uint8_t> covered(msg.begin(), reg ? msg.begin() + 8 : msg.end());
                const uint16_t c = cksum6(kPeer, kHost, IPPROTO_PIM, covered);
                msg[2] = static_cast<uint8_t>(c >> 8);
                msg[3] = static_cast<uint8_t>(c);
            }
            struct mbuf* m = packet(kPeer, kHost, IPPROTO_PIM, msg, &tst0);
            int off = sizeof(struct ip6_hdr);
            mutex_enter(softnet_lock);
            (void)pim6_input(&m, &off, IPPROTO_PIM);
            mutex_exit(softnet_lock);
            break;
        }
        case 1: {
            if (n < sizeof(struct ip6_hdr)) break;
            struct mbuf* m = mbuf_of(p, n, (data[0] & 0x4) != 0 ? nullptr : &tst0);
            if (m == nullptr) break;
            if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr))) m = m_pullup(m, sizeof(struct ip6_hdr));
            if (m == nullptr) break;
            mutex_enter(softnet_lock);
            (void)ip6_mforward(mtod(m, struct ip6_hdr*), &tst0, m);
            mutex_exit(softnet_lock);
            m_freem(m);
            break;
        }
        case 2: {
            if (n < 1) break;
            static const int names[] = {MRT6_DONE, MRT6_ADD_MIF, MRT6_DEL_MIF, MRT6_ADD_MFC,
                                        MRT6_DEL_MFC, 106, MRT6_PIM, MRT6_INIT};
            (void)setopt(daemon, names[p[0] % 8], p + 1, n - 1);
            break;
        }
        default:
            break;
    }
    (void)drain(daemon);
    (void)drain(raw);
    (void)soclose(raw);
    (void)soclose(daemon);
    if (ip6_mrouter != nullptr || nummifs != 0 || reg_mif_num != MIF_NONE) abort();
    if (pool_cache_outstanding(mb_cache) != before) abort();
    return 0;
}
