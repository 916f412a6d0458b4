// IPv4 output: options, header, identification, route, interface and
// source address, multicast loop-back and broadcast checks, the outbound
// filter, checksum hand-off to what the interface can do, segmentation
// offload, and fragmentation of datagrams larger than the path MTU.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_offload.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"

extern "C" {
// The transports' loopback checksum switches (UDP and TCP own them).
extern int udp_do_loopback_cksum;
extern int tcp_do_loopback_cksum;
}

namespace {

// The transport checksums that may still be pending in csum_flags. They cover the whole datagram
// and must be settled before it is cut, while M_CSUM_IPv4 is settled for each fragment's own
// header.
constexpr uint32_t CSUM_TRANSPORT = M_CSUM_TCPv4 | M_CSUM_UDPv4;

// The interface's first IPv4 address, or NULL.
struct in_ifaddr* first_inaddr(struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) return ifatoia(ifa);
    }
    return nullptr;
}

// The source address ia gives toward dst, through its selection hook.
struct in_addr source_of(struct in_ifaddr* ia, const struct sockaddr* dst) {
    struct ifaddr* ifa = &ia->ifa;
    if (ifa->ifa_getifa != nullptr) {
        struct ifaddr* sel = ifa->ifa_getifa(ifa, dst);
        if (sel != nullptr) ifa = sel;
    }
    return ifatoia(ifa)->addr.sin_addr;
}

// Computes the deferred transport checksum in software unless this is a
// loopback interface and the transport keeps its checksums off there;
// the transport flags go either way.
void finish_transport_cksum(struct mbuf* m, struct ifnet* ifp) {
    const uint32_t f = m->m_pkthdr.csum_flags;
    if ((f & CSUM_TRANSPORT) == 0) return;
    bool compute = true;
    if ((ifp->if_flags & IFF_LOOPBACK) != 0) {
        // On loopback one enabled switch is enough if its flag is set on the packet. With
        // udp_do_loopback_cksum at zero, a UDP packet keeps its checksum field as the transport
        // left it.
        compute = ((f & M_CSUM_UDPv4) != 0 && udp_do_loopback_cksum) ||
                  ((f & M_CSUM_TCPv4) != 0 && tcp_do_loopback_cksum);
    }
    if (compute) in_delayed_cksum(m);
    m->m_pkthdr.csum_flags &= ~CSUM_TRANSPORT;
}

// Inserts the options of opt behind the 20-byte header of m; returns the
// packet (perhaps with a new first mbuf) and the inserted length in *phlen.
struct mbuf* ip_insertoptions(struct mbuf* m, struct mbuf* opt, int* phlen) {
    auto* p = mtod(opt, struct ipoption*);
    auto* ip = mtod(m, struct ip*);
    // The option mbuf begins with the 4-byte first-hop address and the bytes to insert follow: an
    // m_len of 12 gives 8 option bytes and a 28-byte header. The option length must be a multiple
    // of 4, because ip_output stores the header length in 32-bit words.
    const int optlen = opt->m_len - static_cast<int>(sizeof(p->ipopt_dst));
    *phlen = 0;
    if (optlen <= 0 || optlen + ntohs(ip->ip_len) > IP_MAXPACKET) return m;  // sent without options
    // ip_output reads ip_dst only after this call, so routing follows the first hop.
    if (p->ipopt_dst.s_addr != INADDR_ANY) ip->ip_dst = p->ipopt_dst;
    // With enough writable room in front, the packet grows downwards: m_data moves back and the
    // header is copied to the new front, which opens the gap for the options. The old and new
    // header positions overlap when optlen is below 20, hence memmove.
    if (M_LEADINGSPACE(m) >= optlen && !M_READONLY(m)) {
        m->m_data -= optlen;
        m->m_len += optlen;
        memmove(mtod(m, char*), mtod(m, char*) + optlen, sizeof(struct ip));
    } else {
        struct mbuf* n = m_gethdr(MBUF_NOWAIT, MT_HEADER);
        if (n == nullptr) return m;
        // Otherwise the IP header moves to a new mbuf that also takes over the packet header, and
        // m is left with the payload alone. max_linkhdr keeps space for a link-level header in
        // front.
        m_move_pkthdr(n, m);
        n->m_data += max_linkhdr;
        memcpy(mtod(n, char*), mtod(m, char*), sizeof(struct ip));
        m->m_data += sizeof(struct ip);
        m->m_len -= static_cast<int>(sizeof(struct ip));
        n->m_len = optlen + static_cast<int>(sizeof(struct ip));
        n->m_next = m;
        m = n;
    }
    ip = mtod(m, struct ip*);
    memcpy(ip + 1, p->ipopt_list, static_cast<size_t>(optlen));
    m->m_pkthdr.pktlen += optlen;
    ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) + optlen));
    *phlen = optlen;
    return m;
}

}  // namespace

extern "C" {

// Takes m over whatever the result: it goes to the interface, stays with the filter or is freed,
// so the caller must not touch it afterwards. Failures that still own m leave through bad, which
// frees it and joins done; paths on which m is already gone jump to done directly.
int ip_output(struct mbuf* m, struct mbuf* opt, struct route_cache* ro, int flags, struct ip_moptions* imo,
              struct socket* so) {
    struct route_cache iproute = {};
    struct ifnet* ifp = nullptr;
    struct in_ifaddr* ia = nullptr;
    struct rtentry* rt = nullptr;
    const struct sockaddr* nexthop = nullptr;
    struct sockaddr_in dst;
    u_long mtu = 0;
    bool mtu_unlocked = false;
    int hlen = static_cast<int>(sizeof(struct ip));
    int error = 0;
    struct ip* ip;

    // Options go behind the header, the first hop becoming the destination.
    if (opt != nullptr) {
        int optlen = 0;
        m = ip_insertoptions(m, opt, &optlen);
        hlen += optlen;
    }
    // Read only now because ip_insertoptions may return a packet with another first mbuf and
    // another destination.
    ip = mtod(m, struct ip*);

    // A header of our own making is completed here; forwarded and raw
    // headers are taken as they are.
    if ((flags & (IP_FORWARDING | IP_RAWOUTPUT)) == 0) {
        ip->ip_v = IPVERSION;
        // Counted in 32-bit words: 20 bytes give 5, and 8 bytes of options make it 7.
        ip->ip_hl = static_cast<uint8_t>(hlen >> 2);
        ip->ip_off = 0;
        ip_statinc(IP_STAT_LOCALOUT);
    } else {
        hlen = ip->ip_hl << 2;
    }

    // A cache for another destination is dropped; a stale route is looked
    // up again.
    if (ro == nullptr) ro = &iproute;
    sockaddr_in_init(&dst, &ip->ip_dst, 0);
    {
        const struct sockaddr* cached = rtcache_getdst(ro);
        if (cached != nullptr && (cached->sa_family != AF_INET ||
                                  satocsin(cached)->sin_addr.s_addr != ip->ip_dst.s_addr))
            rtcache_free(ro);
        // A valid cached route is used as it is and a stale one is looked up again. With neither,
        // only the destination is recorded; the lookup itself waits for rtcache_init below, in the
        // one branch that cannot do without a route.
        rt = rtcache_validate(ro);
        if (rt == nullptr) {
            rt = rtcache_update(ro, 1);
            if (rt == nullptr) (void)rtcache_setdst(ro, sintocsa(&dst));
        }
    }

    // The interface, its MTU and the address to send from.
    const bool mcast = IN_MULTICAST(ntohl(ip->ip_dst.s_addr));
    const bool lbcast = ip->ip_dst.s_addr == htonl(INADDR_BROADCAST);
    nexthop = sintocsa(&dst);
    // The routing table is bypassed, so the destination must belong to an attached interface. The
    // TTL of 1 keeps routers from passing the datagram on.
    if (flags & IP_ROUTETOIF) {
        struct ifaddr* ifa = ifa_ifwithladdr(sintocsa(&dst));
        if (ifa == nullptr) {
            ip_statinc(IP_STAT_NOROUTE);
            error = ENETUNREACH;
            goto bad;
        }
        ia = ifatoia(ifa);
        ifp = ifa->ifa_ifp;
        mtu = ifp->if_mtu;
        ip->ip_ttl = 1;
    } else if ((mcast || lbcast) && imo != nullptr && imo->multicast_ifp != nullptr) {
        ifp = imo->multicast_ifp;
        mtu = ifp->if_mtu;
        ia = first_inaddr(ifp);
    } else {
        if (rt == nullptr) rt = rtcache_init(ro);
        if (rt == nullptr) {
            ip_statinc(IP_STAT_NOROUTE);
            error = EHOSTUNREACH;
            goto bad;
        }
        ifp = rt->rt_ifp;
        ia = rt->rt_ifa != nullptr ? ifatoia(rt->rt_ifa) : nullptr;
        // A route MTU of 0 means that none is recorded. A route with 1400 over an interface with
        // 1500 gives 1400, so a 1450-byte datagram without TSO is fragmented or refused.
        mtu = rt->rt_rmx.rmx_mtu != 0 ? rt->rt_rmx.rmx_mtu : ifp->if_mtu;
        rt->rt_use++;
        if ((rt->rt_flags & RTF_GATEWAY) != 0 && rt->rt_gateway != nullptr) nexthop = rt->rt_gateway;
    }
    // Path MTU discovery works by lowering the route's MTU. Where that value is locked, setting
    // Don't Fragment would bring only errors, so the bit is added further down only for an
    // unlocked route.
    if (rt != nullptr && (rt->rt_rmx.rmx_locks & RTV_MTU) == 0) mtu_unlocked = true;

    if (mcast || lbcast) {
        // Multicast and limited broadcast.
        m->m_flags |= mcast ? M_MCAST : M_BCAST;
        ip->ip_ttl = imo != nullptr ? imo->multicast_ttl : IP_DEFAULT_MULTICAST_TTL;
        if (ifp == nullptr || (mcast && (ifp->if_flags & IFF_MULTICAST) == 0) ||
            (lbcast && (ifp->if_flags & (IFF_BROADCAST | IFF_POINTOPOINT)) == 0)) {
            ip_statinc(IP_STAT_NOROUTE);
            error = ENETUNREACH;
            goto bad;
        }
        if (ip->ip_src.s_addr == INADDR_ANY) {
            struct in_ifaddr* sia = first_inaddr(ifp);
            if (sia == nullptr) {
                error = EADDRNOTAVAIL;
                goto bad;
            }
            ip->ip_src = source_of(sia, sintocsa(&dst));
        }
        if (mcast && in_multi_group(ip->ip_dst, ifp, flags) &&
            (imo == nullptr || imo->multicast_loop)) {
            // A member here: a copy for this host, checksums complete.
            struct mbuf* copy = m_copypacket(m, MBUF_NOWAIT);
            if (copy != nullptr && copy->m_len < hlen) copy = m_pullup(copy, hlen);
            if (copy != nullptr) {
                if (copy->m_pkthdr.csum_flags & CSUM_TRANSPORT) {
                    in_delayed_cksum(copy);
                    copy->m_pkthdr.csum_flags &= ~CSUM_TRANSPORT;
                }
                auto* cip = mtod(copy, struct ip*);
                cip->ip_sum = 0;
                cip->ip_sum = static_cast<uint16_t>(in_cksum(copy, hlen));
                (void)looutput(ifp, copy, sintocsa(&dst), nullptr);
            }
        }
        // A TTL of 0 confines the datagram to this host, and a loopback interface would deliver a
        // group's datagram a second time. Nothing is sent then, and the call still reports
        // success.
        if (ip->ip_ttl == 0 || (ifp->if_flags & IFF_LOOPBACK) != 0) {
            m_freem(m);
            goto done;
        }
        // Drops a gateway that the route may have supplied: group and broadcast addresses map to
        // link addresses by themselves.
        nexthop = sintocsa(&dst);
    } else {
        // Unicast, and the broadcast addresses of attached networks.
        if (ip->ip_src.s_addr == INADDR_ANY && ia != nullptr) ip->ip_src = source_of(ia, sintocsa(&dst));
        // Tested after the source is filled in, so it covers an address set by the caller as well
        // as a selected one.
        if (IN_MULTICAST(ntohl(ip->ip_src.s_addr))) {
            ip_statinc(IP_STAT_ODROPPED);
            error = EADDRNOTAVAIL;
            goto bad;
        }
        // The next hop is tested, not the final destination, so a datagram leaving through a
        // gateway is judged by the gateway's address.
        if (in_broadcast(satocsin(nexthop)->sin_addr, ifp)) {
            if ((ifp->if_flags & IFF_BROADCAST) == 0) {
                error = EADDRNOTAVAIL;
                goto bad;
            }
            if ((flags & IP_ALLOWBROADCAST) == 0) {
                error = EACCES;
                goto bad;
            }
            // Broadcasts are never fragmented.
            if (ntohs(ip->ip_len) > ifp->if_mtu) {
                error = EMSGSIZE;
                goto bad;
            }
            m->m_flags |= M_BCAST;
        } else {
            m->m_flags &= ~M_BCAST;
        }
    }

    // Identification: none for datagrams too small to be fragmented.
    if ((flags & (IP_FORWARDING | IP_NOIPNEWID)) == 0) {
        const int len = ntohs(ip->ip_len);
        if (len < IP_MINFRAGSIZE) {
            ip->ip_id = 0;
        } else if (ip_do_randomid) {
            ip->ip_id = ip_randomid(ip_ids, ia != nullptr ? ia->idsalt : 0);
        } else {
            // A TSO packet becomes several datagrams that each need an identifier, so a run of num
            // is reserved. With len 4020, hlen 20 and segsz 1460, (4000 + 1459) / 1460 gives 3.
            uint32_t num = 1;
            if ((m->m_pkthdr.csum_flags & M_CSUM_TSOv4) != 0 && m->m_pkthdr.segsz != 0)
                num = (static_cast<uint32_t>(len - hlen) + m->m_pkthdr.segsz - 1) / m->m_pkthdr.segsz;
            if (num == 0) num = 1;
            uint16_t id;
            // A run that would pass 0xffff starts over at 1, so it never wraps in its middle. With
            // ip_id at 65534 and num 3, the packet gets 1 and ip_id becomes 4.
            if (static_cast<uint32_t>(ip_id) + num > 0xffff) {
                id = 1;
                ip_id = static_cast<uint16_t>(num + 1);
            } else {
                id = ip_id;
                ip_id = static_cast<uint16_t>(ip_id + num);
            }
            ip->ip_id = htons(id);
        }
    }

    // Path MTU discovery.
    if ((flags & IP_MTUDISC) != 0 && mtu_unlocked) ip->ip_off |= htons(IP_DF);

    // Outbound filter: a non-zero result means it kept the packet.
    if (inet_pfil_hook != nullptr) {
        // The hook may replace the packet or rewrite its header, so m, ip and hlen are taken
        // afresh afterwards. It has to run before the checksums are finished and the datagram is
        // cut: it then sees whole datagrams, and its changes are covered by the header checksum
        // computed below.
        error = pfil_run_hooks(inet_pfil_hook, &m, ifp, PFIL_OUT);
        if (error != 0) goto done;
        if (m == nullptr) goto done;
        ip = mtod(m, struct ip*);
        hlen = ip->ip_hl << 2;
    }

    // The header checksum is the interface's to do unless sent in software.
    m->m_pkthdr.csum_data = (m->m_pkthdr.csum_data & 0xffff) | (static_cast<uint32_t>(hlen) << 16);
    if ((ifp->if_flags & IFF_LOOPBACK) == 0 || ip_do_loopback_cksum) m->m_pkthdr.csum_flags |= M_CSUM_IPv4;

    {
        const bool tso = (m->m_pkthdr.csum_flags & M_CSUM_TSOv4) != 0;
        // Fits, or the interface (or its emulation) cuts it.
        if (ntohs(ip->ip_len) <= mtu || tso) {
            ip->ip_sum = 0;
            // A TSO packet keeps its flags, as its checksums depend on segments that do not exist
            // yet. For others, sw is the requested work that the interface cannot do; what it can
            // do stays flagged, with ip_sum left at 0.
            if (!tso) {
                const uint32_t sw = m->m_pkthdr.csum_flags & ~static_cast<uint32_t>(ifp->if_csum_flags_tx);
                if (sw & M_CSUM_IPv4) {
                    ip->ip_sum = static_cast<uint16_t>(in_cksum(m, hlen));
                    m->m_pkthdr.csum_flags &= ~M_CSUM_IPv4;
                }
                if (sw & CSUM_TRANSPORT) finish_transport_cksum(m, ifp);
            }
            const struct sockaddr* to = mcast ? sintocsa(&dst) : nexthop;
            if (tso && (ifp->if_capenable & IFCAP_TSOv4) == 0)
                error = ip_tso_output(ifp, m, to, rt);
            else
                error = ifp->if_output(ifp, m, to, rt);
            goto done;
        }

        // Too big: fragment, unless Don't Fragment forbids it.
        finish_transport_cksum(m, ifp);
        if ((ip->ip_off & htons(IP_DF)) != 0) {
            // EMSGSIZE alone does not tell which size would have passed, so the MTU is left in the
            // socket's pcb.
            if ((flags & IP_RETURNMTU) != 0 && so != nullptr) {
                struct inpcb* inp = sotoinpcb(so);
                if (inp != nullptr) inp->error_mtu = static_cast<int>(mtu);
            }
            ip_statinc(IP_STAT_CANTFRAG);
            error = EMSGSIZE;
            goto bad;
        }
        // The transport checksum had to be finished before this point, whatever the interface can
        // do, because no single fragment holds all the bytes it covers.
        error = ip_fragment(m, ifp, mtu);
        // On failure ip_fragment has already freed the whole chain; going to bad would free m
        // twice.
        if (error != 0) goto done;
        const struct sockaddr* to = mcast ? sintocsa(&dst) : nexthop;
        for (struct mbuf* next; m != nullptr; m = next) {
            // The link is read and cleared before the hand-off, since the mbuf belongs to the
            // interface afterwards. Once one fragment fails the rest are freed, as the receiver
            // could not reassemble the datagram.
            next = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            if (error == 0)
                error = ifp->if_output(ifp, m, to, rt);
            else
                m_freem(m);
        }
        if (error == 0) ip_statinc(IP_STAT_FRAGMENTED);
    }

done:
    // A temporary cache goes on every exit; a caller's keeps the route found.
    if (ro == &iproute) rtcache_free(&iproute);
    return error;
bad:
    m_freem(m);
    goto done;
}

// Makes m the first fragment and chains the others behind it through m_nextpkt in offset order.
// Returns 0 with the chain, or an error with all of it freed. The datagram must be longer than one
// fragment, which ip_output ensures: otherwise the trim below would get a positive count and cut
// at the front.
int ip_fragment(struct mbuf* m, struct ifnet* ifp, u_long mtu) {
    auto* ip = mtod(m, struct ip*);
    const int hlen = ip->ip_hl << 2;
    const uint32_t sw = ifp != nullptr ? m->m_pkthdr.csum_flags & ~static_cast<uint32_t>(ifp->if_csum_flags_tx)
                                       : m->m_pkthdr.csum_flags;
    const long room = static_cast<long>(mtu) - hlen;
    // Offsets are stored in units of 8 bytes, so every piece but the last must be a multiple of 8.
    // With hlen 20, an mtu of 1500 gives 1480, and 1006 gives 986, rounded down to 984.
    const int len = room > 0 ? static_cast<int>(room & ~7L) : 0;
    if (len < 8) {
        m_freem(m);
        return EMSGSIZE;
    }
    const int totlen = ntohs(ip->ip_len);
    const uint16_t off0 = ntohs(ip->ip_off);
    int error = 0;
    int fragments = 0;
    struct mbuf** mnext = &m->m_nextpkt;

    // The first len bytes stay in m. For totlen 4000, hlen 20 and len 1480, off takes the values
    // 1500 and 2980, with flen 1480 and then 1020.
    for (int off = hlen + len; off < totlen; off += len) {
        struct mbuf* m0 = m_gethdr(MBUF_NOWAIT, MT_HEADER);
        if (m0 == nullptr) {
            error = ENOBUFS;
            ip_statinc(IP_STAT_ODROPPED);
            break;
        }
        *mnext = m0;
        // Linked before it is complete, so that a break further down leaves it where the clean-up
        // at the end finds it.
        mnext = &m0->m_nextpkt;
        m0->m_data += max_linkhdr;
        auto* mhip = mtod(m0, struct ip*);
        *mhip = *ip;
        m0->m_flags |= m->m_flags & (M_BCAST | M_MCAST);
        int mhlen = static_cast<int>(sizeof(struct ip));
        if (hlen > mhlen) {
            // Options without the copied bit stay in the first fragment, so this header can be
            // shorter than hlen but not longer, and the piece still fits the MTU.
            mhlen = ip_optcopy(ip, mhip) + static_cast<int>(sizeof(struct ip));
            mhip->ip_hl = static_cast<uint8_t>(mhlen >> 2);
        }
        m0->m_len = mhlen;
        const int flen = off + len >= totlen ? totlen - off : len;
        // The datagram may itself be a fragment: its own offset is added, and its last piece keeps
        // IP_MF if more was to follow. An off of 2980 with hlen 20 adds 370 units.
        uint16_t moff = static_cast<uint16_t>(((off - hlen) >> 3) + (off0 & ~IP_MF));
        if ((off0 & IP_MF) != 0 || off + flen < totlen) moff |= IP_MF;
        mhip->ip_off = htons(moff);
        mhip->ip_len = htons(static_cast<uint16_t>(mhlen + flen));
        m0->m_next = m_copym(m, off, flen, MBUF_NOWAIT);
        if (m0->m_next == nullptr) {
            error = ENOBUFS;
            ip_statinc(IP_STAT_ODROPPED);
            break;
        }
        m0->m_pkthdr.pktlen = mhlen + flen;
        m0->m_pkthdr.rcvif = nullptr;
        mhip->ip_sum = 0;
        if (sw & M_CSUM_IPv4) {
            mhip->ip_sum = static_cast<uint16_t>(in_cksum(m0, mhlen));
        } else {
            m0->m_pkthdr.csum_flags |= m->m_pkthdr.csum_flags & M_CSUM_IPv4;
            m0->m_pkthdr.csum_data |= static_cast<uint32_t>(mhlen) << 16;
        }
        ip_statinc(IP_STAT_OFRAGMENTS);
        fragments++;
    }

    // The first fragment is the datagram cut short.
    m_adj(m, hlen + len - totlen);
    m->m_pkthdr.pktlen = hlen + len;
    ip->ip_off = htons(static_cast<uint16_t>(off0 | IP_MF));
    ip->ip_len = htons(static_cast<uint16_t>(hlen + len));
    ip->ip_sum = 0;
    if (sw & M_CSUM_IPv4) {
        ip->ip_sum = static_cast<uint16_t>(in_cksum(m, hlen));
        m->m_pkthdr.csum_flags &= ~M_CSUM_IPv4;
    }

    if (ifp != nullptr) {
        const int s = splnet();
        // A partly queued datagram is useless to the receiver, so it is given up when the queue
        // lacks room for the fragments behind the first. splnet keeps the queue counters still
        // meanwhile.
        if (ifp->if_snd.ifq_maxlen - ifp->if_snd.ifq_len < fragments && error == 0) {
            error = ENOBUFS;
            ip_statinc(IP_STAT_ODROPPED);
            IF_DROP(&ifp->if_snd);
        }
        splx(s);
    }
    if (error != 0) {
        for (struct mbuf* next; m != nullptr; m = next) {
            next = m->m_nextpkt;
            m_freem(m);
        }
    }
    return error;
}

// Copies the options that each fragment must carry and returns their length padded to a multiple
// of 4. A 7-byte loose source route is copied and gets one IPOPT_EOL, giving 8; a record route
// lacks the copied bit and is left out.
int ip_optcopy(struct ip* ip, struct ip* jp) {
    const auto* cp = reinterpret_cast<const uint8_t*>(ip + 1);
    auto* dp = reinterpret_cast<uint8_t*>(jp + 1);
    int cnt = (ip->ip_hl << 2) - static_cast<int>(sizeof(struct ip));
    for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        const uint8_t opt = cp[0];
        if (opt == IPOPT_EOL) break;
        if (opt == IPOPT_NOP) {
            *dp++ = IPOPT_NOP;
            optlen = 1;
            continue;
        }
        if (cnt < 2) break;
        optlen = cp[1];
        // The length byte counts itself and the type byte, so less than 2 is malformed, and 0
        // would keep the loop from advancing. An option that runs past the header is cut to what
        // remains.
        if (optlen < 2) break;
        if (optlen > cnt) optlen = cnt;
        if (IPOPT_COPIED(opt)) {
            memcpy(dp, cp, static_cast<size_t>(optlen));
            dp += optlen;
        }
    }
    int n = static_cast<int>(dp - reinterpret_cast<uint8_t*>(jp + 1));
    for (; (n & 3) != 0; n++) *dp++ = IPOPT_EOL;
    return n;
}

u_int ip_optlen(struct inpcb* inp) {
    return inp->options != nullptr ? static_cast<u_int>(inp->options->m_len) : 0;
}

// Needs the IP header contiguous in the first mbuf and the field's offset in the low half of
// csum_data. The pending flags are left for the callers to clear.
void in_delayed_cksum(struct mbuf* m) {
    auto* ip = mtod(m, struct ip*);
    const int hlen = ip->ip_hl << 2;
    uint16_t sum = static_cast<uint16_t>(in4_cksum(m, 0, hlen, ntohs(ip->ip_len) - hlen));
    // In UDP a zero field means that no checksum was computed, so a computed zero is sent as
    // 0xffff, its equal in one's complement arithmetic.
    if (sum == 0 && (m->m_pkthdr.csum_flags & M_CSUM_UDPv4) != 0) sum = 0xffff;
    const int at = hlen + static_cast<int>(m->m_pkthdr.csum_data & 0xffff);
    // For UDP behind a 20-byte header the field is at 20 + 6 = 26. It can lie beyond the first
    // mbuf, for instance after ip_insertoptions gave the header an mbuf of its own; m_copyback
    // then follows the chain.
    if (at + static_cast<int>(sizeof sum) <= m->m_len)
        memcpy(mtod(m, char*) + at, &sum, sizeof sum);
    else
        m_copyback(m, at, sizeof sum, &sum);
}

}  // extern "C"
