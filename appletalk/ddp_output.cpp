// DDP output: the long header of a socket's datagram, and routing a
// packet along a cached route with the phase 1 link header where the
// address is phase 1.

#include <stdarg.h>

#include "appletalk/at_var.h"
#include "appletalk/ddp.h"
#include "appletalk/ddp_var.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

using aa_list = itailq<&at_ifaddr::link>;

// Sends DDP packets: ddp_output puts a long header built from the socket's two addresses in front
// of the data, and ddp_route sends the result along a cached route. ddp_input uses ddp_route as
// well, for packets it forwards. The route's gateway selects the at_ifaddr record, which in turn
// decides the link header and the next hop. The route cache must already hold the destination,
// since ddp_route does no lookup for a new one.
bool in_range(uint16_t net, const struct at_ifaddr* aa) {
    const u_int n = at_ntohs(net);
    return at_ntohs(aa->first_net) <= n && n <= at_ntohs(aa->last_net);
}

}  // namespace

extern "C" {

int ddp_output(struct mbuf* m, ...) {
    va_list ap;
    va_start(ap, m);
    struct ddpcb* ddp = va_arg(ap, struct ddpcb*);
    va_end(ap);

    m = m_prepend_len(m, sizeof(struct ddpehdr), MBUF_NOWAIT);
    if (m == nullptr) return ENOBUFS;
    struct ddpehdr h;
    // pktlen already includes the 12 header bytes: 100 bytes of data give 112. The hop bits above
    // the length start at 0.
    h.deh_bytes = at_htons(static_cast<uint16_t>(m->m_pkthdr.pktlen & DDP_LENMASK));
    h.deh_sum = 0;
    h.deh_dnet = ddp->foreign.at_net;
    h.deh_snet = ddp->local.at_net;
    h.deh_dnode = ddp->foreign.at_node;
    h.deh_snode = ddp->local.at_node;
    h.deh_dport = ddp->foreign.at_port;
    h.deh_sport = ddp->local.at_port;
    libkern::memcpy(mtod(m, void*), &h, sizeof(h));
    // Summed after the header is in place, because the sum covers its addresses and ports.
    if (ddp_cksum) {
        const uint16_t sum = at_htons(at_cksum(m, 4));
        libkern::memcpy(mtod(m, uint8_t*) + 2, &sum, sizeof(sum));
    }
    return ddp_route(m, &ddp->route);
}

int ddp_route(struct mbuf* m, struct route_cache* ro) {
    struct rtentry* rt = rtcache_validate(ro);
    if (rt == nullptr || rt->rt_gateway == nullptr) {
        m_freem(m);
        return EINVAL;
    }
    const struct sockaddr_at* gate = satocsat(rt->rt_gateway);
    struct at_ifaddr* aa = nullptr;
    for (struct at_ifaddr* a : aa_list(at_ifaddr))
        if (in_range(gate->at_net, a)) {
            aa = a;
            break;
        }
    if (aa == nullptr) {
        m_freem(m);
        return EINVAL;
    }

    const struct sockaddr_at* dst = satocsat(rtcache_getdst(ro));
    struct ifnet* ifp = rt->rt_ifp;
    bool bcast = false;
    // lo0ifp may be null, hence the check of ifp below.
    if (aa->address.at_net == dst->at_net) {
        if (aa->address.at_node == dst->at_node)
            ifp = lo0ifp;  // for this node
        else if (dst->at_node == ATADDR_BCAST)
            bcast = true;
    }
    if (ifp == nullptr) {
        m_freem(m);
        return ENETUNREACH;
    }
    // With range 10-20, a packet for 15.7 is addressed to that node itself and one for 30.7 to the
    // gateway.
    const bool local_cable = in_range(dst->at_net, aa);

    if ((aa->flags & AA_PHASE2) == 0) {
        m = m_prepend_len(m, sizeof(struct elaphdr), MBUF_NOWAIT);
        if (m == nullptr) return ENOBUFS;
        struct elaphdr elh;
        elh.el_dnode = local_cable ? dst->at_node : gate->at_node;
        elh.el_snode = aa->address.at_node;
        // The type is fixed because both callers pass packets with a long header.
        elh.el_type = ELAP_DDPEXTEND;
        libkern::memcpy(mtod(m, void*), &elh, sizeof(elh));
    }
    const struct sockaddr* lldst = local_cable ? sattocsa(dst) : sattocsa(gate);
    rt->rt_use++;

    // Sockets of this node hear their own network's broadcasts too.
    if (bcast && dst->at_family == AF_APPLETALK && lo0ifp != nullptr) {
        // Copied before if_output takes the packet; if the copy fails, only local listeners miss
        // the broadcast.
        struct mbuf* copy = m_copypacket(m, MBUF_NOWAIT);
        if (copy != nullptr) (void)looutput(lo0ifp, copy, sattocsa(dst), nullptr);
    }
    return ifp->if_output(ifp, m, lldst, nullptr);
}

}  // extern "C"
