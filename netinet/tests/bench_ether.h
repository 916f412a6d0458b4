// The IPv4 benches' Ethernet interface: attached with a start routine of
// the bench's own, given an address, and the peer's ARP entry made by a
// request from it.
#pragma once

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "netinet/if_inarp.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/spl.h"

namespace bench_ether {

inline int ioctl(struct ifnet* i, u_long cmd, void* data) {
    const int error = ether_ioctl(i, cmd, data);
    return error == ENETRESET ? 0 : error;
}

inline struct sockaddr_in sin_of(uint32_t a, uint16_t port = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

// ifp as "bench" unit at own_addr/24 (broadcast bcast), link address own;
// peer at peer_addr announced by its ARP request.  False when the address
// is refused.
inline bool up(struct ifnet* ifp, int unit, void (*start)(struct ifnet*), const uint8_t* own, uint32_t own_addr,
               uint32_t bcast, const uint8_t* peer, uint32_t peer_addr) {
    if_initname(ifp, "bench", unit);
    ifp->if_start = start;
    ifp->if_ioctl = ioctl;
    if_attach(ifp);
    ether_ifattach(ifp, own);
    ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    struct in_alias_request r = {};
    memcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin_of(own_addr);
    r.mask = sin_of(0xffffff00u);
    r.dstaddr = sin_of(bcast);
    if (in_control(nullptr, SIOCAIFADDR, &r, ifp) != 0) return false;

    uint8_t arp[28] = {0, 1, 0x08, 0, 6, 4, 0, 1};
    memcpy(arp + 8, peer, 6);
    for (int i = 0; i < 4; i++) arp[14 + i] = static_cast<uint8_t>(peer_addr >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) arp[24 + i] = static_cast<uint8_t>(own_addr >> (24 - 8 * i));
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m, void*), arp, sizeof arp);
    m->m_len = m->m_pkthdr.pktlen = sizeof arp;
    m->m_pkthdr.rcvif = ifp;
    m->m_flags |= M_BCAST;
    const int s = splnet();
    if_enqueue_tail(&arpintrq, m);
    splx(s);
    arpintr(nullptr);
    return true;
}

}  // namespace bench_ether
