// DDP input: the AppleTalk soft interrupt drains the two input queues,
// each packet is checked, matched to a local address and delivered to a
// DDP socket, or forwarded.

#include <machine/intr.h>

#include "appletalk/at_var.h"
#include "appletalk/ddp.h"
#include "appletalk/ddp_var.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

extern "C" {

// Carries received DDP packets from two queues into a socket's receive buffer, or back out along a
// route. atintr empties atintrq2 and then atintrq1 under softnet_lock, drops packets whose
// interface has no record of the matching phase and passes the rest to ddp_input. That function
// turns the long or short header into two addresses and picks the at_ifaddr record the destination
// belongs to. It then either forwards through forwro and ddp_route, or verifies the checksum and
// delivers to the socket ddp_search finds. ddp_input owns the packet from the call on and uses it
// up on every path.
struct ifq atintrq1;
struct ifq atintrq2;
// Governs both directions: ddp_output fills in the checksum, and ddp_input verifies one that is
// not zero.
int ddp_cksum = 1;
int ddp_forward = 0;
int ddp_firewall = 0;
// The one route cache all forwarded packets share; it holds the destination of the latest lookup.
struct route_cache forwro;
struct percpu* ddpstat_percpu;

}  // extern "C"

namespace {

using aa_list = itailq<&at_ifaddr::link>;

struct at_ifaddr* record_of(struct ifnet* ifp, bool phase2) {
    for (struct at_ifaddr* aa : aa_list(at_ifaddr))
        if (aa->ifa.ifa_ifp == ifp && ((aa->flags & AA_PHASE2) != 0) == phase2) return aa;
    return nullptr;
}

// Only the removal runs at splnet, which keeps network interrupts off the queue links; the packet
// is processed at the caller's level.
struct mbuf* dequeue(struct ifq* q) {
    const int s = splnet();
    struct mbuf* m = if_dequeue(q);
    splx(s);
    return m;
}

bool in_range(u_int net, u_int first, u_int last) { return first <= net && net <= last; }

}  // namespace

extern "C" {

void ddp_statinc(u_int stat) {
    // Before ddp_init has allocated the counters an event is simply not counted.
    if (ddpstat_percpu == nullptr) return;
    auto* c = static_cast<uint64_t*>(percpu_getref(ddpstat_percpu));
    c[stat]++;
    percpu_putref(ddpstat_percpu);
}

// Adds each byte and rotates the 16-bit sum left by one, so byte order matters. Bytes 0x80, 0x01
// give 0x0080, rotated 0x0100, then 0x0101, rotated 0x0202. skip may span several buffers. A
// result of 0 becomes 0xffff because 0 in the header means that no checksum was sent.
uint16_t at_cksum(struct mbuf* m, int skip) {
    uint16_t sum = 0;
    for (; m != nullptr; m = m->m_next) {
        const auto* p = mtod(m, const uint8_t*);
        int len = m->m_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        p += skip;
        len -= skip;
        skip = 0;
        for (int i = 0; i < len; i++) {
            sum = static_cast<uint16_t>(sum + p[i]);
            sum = static_cast<uint16_t>(sum << 1 | sum >> 15);
        }
    }
    return sum == 0 ? 0xffff : sum;
}

void atintr(void*) {
    mutex_enter(softnet_lock);
    while (struct mbuf* m = dequeue(&atintrq2)) {
        struct ifnet* ifp = m->m_pkthdr.rcvif;
        if (ifp == nullptr || record_of(ifp, true) == nullptr) {
            m_freem(m);
            continue;
        }
        ddp_input(m, ifp, nullptr, 2);
    }
    while (struct mbuf* m = dequeue(&atintrq1)) {
        struct ifnet* ifp = m->m_pkthdr.rcvif;
        if (ifp == nullptr || record_of(ifp, false) == nullptr) {
            m_freem(m);
            continue;
        }
        // m_pullup frees the chain when it fails, so there is nothing left to free here.
        if (m->m_len < static_cast<int>(sizeof(struct elaphdr)) &&
            (m = m_pullup(m, sizeof(struct elaphdr))) == nullptr) {
            ddp_statinc(DDP_STAT_TOOSHORT);
            continue;
        }
        struct elaphdr elh;
        // Copied out before m_adj cuts it off. Removing 3 bytes can leave the DDP header at an odd
        // address, which is why ddp_input copies its headers too instead of reading them in place.
        libkern::memcpy(&elh, mtod(m, const void*), sizeof(elh));
        m_adj(m, sizeof(elh));
        if (elh.el_type == ELAP_DDPEXTEND)
            ddp_input(m, ifp, nullptr, 1);
        else
            ddp_input(m, ifp, &elh, 1);
    }
    mutex_exit(softnet_lock);
}

void ddp_input(struct mbuf* m, struct ifnet* ifp, const struct elaphdr* elh, int phase) {
    struct sockaddr_at from {};
    struct sockaddr_at to {};
    from.at_length = to.at_length = sizeof(struct sockaddr_at);
    from.at_family = to.at_family = AF_APPLETALK;
    struct at_ifaddr* aa = nullptr;
    uint16_t dbytes;
    uint16_t sum = 0;
    int hdrlen;

    if (elh == nullptr) {
        ddp_statinc(DDP_STAT_LONG);
        hdrlen = sizeof(struct ddpehdr);
        if (m->m_len < hdrlen && (m = m_pullup(m, hdrlen)) == nullptr) {
            ddp_statinc(DDP_STAT_TOOSHORT);
            return;
        }
        struct ddpehdr h;
        libkern::memcpy(&h, mtod(m, const void*), sizeof(h));
        dbytes = at_ntohs(h.deh_bytes);
        sum = at_ntohs(h.deh_sum);
        if (sum == 0) ddp_statinc(DDP_STAT_NOSUM);
        from.at_net = h.deh_snet;
        from.at_node = h.deh_snode;
        from.at_port = h.deh_sport;
        to.at_net = h.deh_dnet;
        to.at_node = h.deh_dnode;
        to.at_port = h.deh_dport;
        // Network 0 means the cable the packet arrived on, so only records of that interface and
        // phase qualify. On a loopback interface any node number is accepted.
        if (to.at_net == ATADDR_ANYNET) {
            for (struct at_ifaddr* a : aa_list(at_ifaddr)) {
                if (a->ifa.ifa_ifp != ifp) continue;
                if (phase == 1 && (a->flags & AA_PHASE2)) continue;
                if (phase == 2 && (a->flags & AA_PHASE2) == 0) continue;
                if (a->address.at_node == to.at_node || to.at_node == ATADDR_BCAST ||
                    (ifp->if_flags & IFF_LOOPBACK)) {
                    aa = a;
                    break;
                }
            }
        } else {
            const u_int dnet = at_ntohs(to.at_net);
            for (struct at_ifaddr* a : aa_list(at_ifaddr)) {
                // Node 0 on the first network of a range matches the record whatever its own node
                // is; ddp_search has a matching case.
                if (to.at_net == a->first_net && to.at_node == 0) {
                    aa = a;
                    break;
                }
                // Records of all interfaces are tried here. With range 10-20 and node 7,
                // destinations 15.7 and 15.255 match and 21.7 does not. A startup network is
                // matched on the node alone.
                if ((in_range(dnet, at_ntohs(a->first_net), at_ntohs(a->last_net)) ||
                     in_range(dnet, ATADDR_STARTUP_FIRST, ATADDR_STARTUP_LAST)) &&
                    (a->address.at_node == to.at_node || to.at_node == ATADDR_BCAST)) {
                    aa = a;
                    break;
                }
            }
        }
    } else {
        ddp_statinc(DDP_STAT_SHORT);
        hdrlen = sizeof(struct ddpshdr);
        if (m->m_len < hdrlen && (m = m_pullup(m, hdrlen)) == nullptr) {
            ddp_statinc(DDP_STAT_TOOSHORT);
            return;
        }
        struct ddpshdr h;
        libkern::memcpy(&h, mtod(m, const void*), sizeof(h));
        dbytes = at_ntohs(h.dsh_bytes);
        // Both networks stay 0, as a short header has none; ddp_search then uses the network of
        // the record.
        from.at_node = elh->el_snode;
        from.at_port = h.dsh_sport;
        to.at_node = elh->el_dnode;
        to.at_port = h.dsh_dport;
        for (struct at_ifaddr* a : aa_list(at_ifaddr)) {
            if (a->ifa.ifa_ifp == ifp && (a->flags & AA_PHASE2) == 0 &&
                (a->address.at_node == to.at_node || to.at_node == ATADDR_BCAST)) {
                aa = a;
                break;
            }
        }
        // Short packets stay on their cable.
        if (aa == nullptr) {
            m_freem(m);
            return;
        }
    }

    // A length that does not even cover the header is as broken as one
    // beyond the packet.
    const int dlen = DDP_LEN(dbytes);
    if (m->m_pkthdr.pktlen < dlen || dlen < hdrlen) {
        ddp_statinc(DDP_STAT_TOOSMALL);
        m_freem(m);
        return;
    }
    // Cuts bytes behind the datagram, such as link padding: 60 bytes with a length of 40 lose 20
    // at the tail. This has to precede at_cksum, which sums to the end of the chain.
    if (m->m_pkthdr.pktlen > dlen) m_adj(m, dlen - m->m_pkthdr.pktlen);

    // Not for this node: no record matched, or it is a broadcast for another interface's network.
    // Short packets never get in here, since their record is on ifp, so the packet still starts
    // with a long header.
    if (aa == nullptr ||
        (to.at_node == ATADDR_BCAST && aa->ifa.ifa_ifp != ifp && (ifp->if_flags & IFF_LOOPBACK) == 0)) {
        if (!ddp_forward) {
            m_freem(m);
            return;
        }
        struct sockaddr_at dst {};
        dst.at_length = sizeof(dst);
        dst.at_family = AF_APPLETALK;
        dst.at_net = to.at_net;
        dst.at_node = to.at_node;
        int hit;
        struct rtentry* rt = rtcache_lookup2(&forwro, sattocsa(&dst), 1, &hit);
        // With the firewall on, a packet goes further only if its route leaves by the interface it
        // came in on.
        if (ddp_firewall && (rt == nullptr || rt->rt_ifp != ifp)) {
            m_freem(m);
            return;
        }
        // A datagram that has crossed the most routers allowed ends here,
        // or a routing loop would carry it forever.
        const u_int hops = DDP_HOPS(dbytes);
        if (hops >= DDP_MAXHOPS) {
            ddp_statinc(DDP_STAT_CANTFORWARD);
            m_freem(m);
            return;
        }
        // Replaces the hop bits and keeps the length: 0x0428 (1 hop, 40 bytes) becomes 0x0828. The
        // checksum stays valid because it starts at offset 4, behind this field.
        dbytes = static_cast<uint16_t>((dbytes & ~(DDP_HOPMASK << DDP_HOPSHIFT)) | ((hops + 1) << DDP_HOPSHIFT));
        const uint16_t wire = at_htons(dbytes);
        libkern::memcpy(mtod(m, void*), &wire, sizeof(wire));
        // ddp_route takes the destination from forwro, so the lookup above must come first; it
        // also disposes of the packet on failure.
        if (ddp_route(m, &forwro) != 0)
            ddp_statinc(DDP_STAT_CANTFORWARD);
        else
            ddp_statinc(DDP_STAT_FORWARD);
        return;
    }

    // Must run before m_adj removes the header, whose addresses and ports are part of the sum.
    if (elh == nullptr && ddp_cksum && sum != 0 && at_cksum(m, 4) != sum) {
        ddp_statinc(DDP_STAT_BADSUM);
        m_freem(m);
        return;
    }
    m_adj(m, hdrlen);

    struct ddpcb* ddp = ddp_search(&from, &to, aa);
    if (ddp == nullptr) {
        m_freem(m);
        return;
    }
    // A return of 0 means the buffer had no room and the packet is still ours to free.
    if (sbappendaddr(&ddp->socket->so_rcv, sattocsa(&from), m, nullptr) == 0) {
        ddp_statinc(DDP_STAT_NOSOCKSPACE);
        m_freem(m);
        return;
    }
    sorwakeup(ddp->socket);
}

}  // extern "C"
