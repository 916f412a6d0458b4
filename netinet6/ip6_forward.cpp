// IPv6 forwarding: hop limit, the route of the shared forwarding cache,
// scope zones that must not be crossed, the outgoing link MTU, redirects
// to senders on the same link, and ICMPv6 errors from a copy of the
// packet's start.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/nd6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// Takes one received packet through checks that can each end its journey, then hands it to
// neighbour output. ip6_forward owns the packet and disposes of it on every path. After the hop
// limit is lowered it also holds a short copy, which becomes the ICMPv6 error or redirect, or is
// freed. The route comes from the shared ip6_forward_rt cache, and log messages share one rate
// limit through ip6_log_time.
int64_t ip6_log_time = 0;
}

namespace {

// What an ICMPv6 error may quote, so the error fits the minimum MTU.
constexpr int QUOTE_MAX = 1232;

// A true result also starts the next quiet period, so call it only when about to log. With a last
// message at 100 and an interval of 5, second 105 is still silent and 106 logs.
bool log_due() {
    const int64_t now = time_second;
    if (ip6_log_time + ip6_log_interval >= now) return false;
    ip6_log_time = now;
    return true;
}

u_long link_mtu(const struct ifnet* ifp) {
    const uint32_t lm = nd6_linkmtu_of(ifp), mx = nd6_maxmtu_of(ifp);
    // Zero means no value, and a value not below the interface MTU is ignored. With an interface
    // MTU of 1500, a link value of 1400 gives 1400; with 0 there and a maximum of 1280, the result
    // is 1280.
    if (lm != 0 && lm < ifp->if_mtu) return lm;
    if (mx != 0 && mx < ifp->if_mtu) return mx;
    return static_cast<u_long>(ifp->if_mtu);
}

void drop(struct mbuf* m, struct mbuf* mcopy) {
    m_freem(m);
    m_freem(mcopy);
}

}  // namespace

extern "C" void ip6_forward(struct mbuf* m, int srcrt) {
    auto* ip6 = mtod(m, struct ip6_hdr*);
    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    m->m_pkthdr.csum_flags = 0;

    // These packets are dropped without an ICMPv6 error, as there is no single sender or receiver
    // to answer for.
    if ((m->m_flags & (M_BCAST | M_MCAST)) != 0 || IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst) ||
        IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_src)) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        if (log_due()) {
            log(LOG_DEBUG, "cannot forward from %s to %s nxt %d received on %s\n", ip6_sprintf(&ip6->ip6_src),
                ip6_sprintf(&ip6->ip6_dst), ip6->ip6_nxt, rcvif != nullptr ? rcvif->if_xname : "?");
        }
        m_freem(m);
        return;
    }
    // A packet arriving with 1 ends here, and one arriving with 2 leaves with 1. No copy exists
    // yet, so the error takes the packet itself.
    if (ip6->ip6_hlim <= 1) {
        icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
        return;
    }
    ip6->ip6_hlim--;

    // 1280 less 40 bytes of IPv6 header and 8 of ICMPv6 header leaves 1232.
    const int qlen = m->m_pkthdr.pktlen < QUOTE_MAX ? m->m_pkthdr.pktlen : QUOTE_MAX;
    // Must be taken while the packet is still ours. It may be NULL when memory is short;
    // forwarding goes on, and later errors are then skipped.
    struct mbuf* mcopy = m_copym(m, 0, qlen, MBUF_NOWAIT);

    struct sockaddr_in6 dst_sa = sin6_of(ip6->ip6_dst);
    int hit;
    // The input lookup left the cache on this destination; a filter that
    // rewrote it (srcrt) needs a lookup of its own, which this gives too.
    struct rtentry* rt =
        rtcache_lookup2(&ip6_forward_rt, reinterpret_cast<const struct sockaddr*>(&dst_sa), 1, &hit);
    if (rt == nullptr || (rt->rt_flags & RTF_UP) == 0 || rt->rt_ifp == nullptr) {
        ip6_statinc(IP6_STAT_NOROUTE);
        if (mcopy != nullptr) icmp6_error(mcopy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOROUTE, 0);
        m_freem(m);
        return;
    }
    struct ifnet* outif = rt->rt_ifp;

    {
        // Zones are worked out on local copies, so the header keeps its addresses. Passing this
        // block also guarantees that rcvif is not NULL further down.
        struct in6_addr src = ip6->ip6_src;
        uint32_t inzone = 0, outzone = 0;
        if (rcvif == nullptr || in6_setscope(&src, outif, &outzone) != 0 || in6_setscope(&src, rcvif, &inzone) != 0) {
            ip6_statinc(IP6_STAT_CANTFORWARD);
            ip6_statinc(IP6_STAT_BADSCOPE);
            drop(m, mcopy);
            return;
        }
        // A source whose zone differs between the two links could not be answered from beyond, so
        // the sender is told. A destination mismatch below is dropped silently.
        if (inzone != outzone) {
            ip6_statinc(IP6_STAT_CANTFORWARD);
            ip6_statinc(IP6_STAT_BADSCOPE);
            in6_ifstat_inc(outif, IP6_IFSTAT_IN_DISCARD);
            if (log_due()) {
                log(LOG_DEBUG, "cannot forward src %s, dst %s, nxt %d, rcvif %s, outif %s\n",
                    ip6_sprintf(&ip6->ip6_src), ip6_sprintf(&ip6->ip6_dst), ip6->ip6_nxt, rcvif->if_xname,
                    outif->if_xname);
            }
            if (mcopy != nullptr) icmp6_error(mcopy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE, 0);
            m_freem(m);
            return;
        }
        struct in6_addr dst = ip6->ip6_dst;
        if (in6_setscope(&dst, rcvif, &inzone) != 0 || in6_setscope(&dst, outif, &outzone) != 0 ||
            inzone != outzone) {
            ip6_statinc(IP6_STAT_CANTFORWARD);
            ip6_statinc(IP6_STAT_BADSCOPE);
            drop(m, mcopy);
            return;
        }
    }

    const u_long mtu = link_mtu(outif);
    if (static_cast<u_long>(m->m_pkthdr.pktlen) > mtu) {
        in6_ifstat_inc(outif, IP6_IFSTAT_IN_TOOBIG);
        // Routers do not fragment IPv6; the reported MTU lets the sender choose a smaller size.
        if (mcopy != nullptr) icmp6_error(mcopy, ICMP6_PACKET_TOO_BIG, 0, static_cast<int>(mtu));
        m_freem(m);
        return;
    }

    const struct sockaddr_in6* nexthop = (rt->rt_flags & RTF_GATEWAY) != 0
                                             ? reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway)
                                             : reinterpret_cast<const struct sockaddr_in6*>(rtcache_getdst(&ip6_forward_rt));

    bool redirect = false;
    // A redirect makes sense only if the packet leaves by the link it came in on, its destination
    // was not rewritten, and the route did not itself come from a redirect.
    if (outif == rcvif && !srcrt && ip6_sendredirects && (rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED)) == 0) {
        if ((outif->if_flags & IFF_POINTOPOINT) != 0 && nd6_is_addr_neighbor(&dst_sa, outif)) {
            // Sent back out it would only come back again.
            if (mcopy != nullptr) icmp6_error(mcopy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0);
            m_freem(m);
            return;
        }
        redirect = true;
    }
    // For a loopback route the receiving interface is passed on as the origin, in place of the
    // loopback one.
    struct ifnet* origifp = (outif->if_flags & IFF_LOOPBACK) != 0 ? rcvif : outif;

    // Embedded zone numbers mean something only inside this host and must not reach the filter or
    // the wire. The next hop was chosen before this.
    in6_clearscope(&ip6->ip6_src);
    in6_clearscope(&ip6->ip6_dst);

    int error = 0;
    if (inet6_pfil_hook != nullptr) {
        error = pfil_run_hooks(inet6_pfil_hook, &m, outif, PFIL_OUT);
        // The filter kept the packet without an error, so nothing is reported. A filter may also
        // replace the packet, so ip6 must not be used after the hooks.
        if (error == 0 && m == nullptr) {
            m_freem(mcopy);
            return;
        }
        if (error != 0) {
            m_freem(m);
            m = nullptr;
        }
    }
    if (error == 0) {
        // Takes over the packet whether or not it succeeds; from here only mcopy is left to
        // dispose of.
        error = nd6_output(outif, origifp, m, nexthop, rt);
        if (error != 0) {
            in6_ifstat_inc(outif, IP6_IFSTAT_OUT_DISCARD);
            ip6_statinc(IP6_STAT_CANTFORWARD);
        } else {
            ip6_statinc(IP6_STAT_FORWARD);
            in6_ifstat_inc(outif, IP6_IFSTAT_OUT_FORWARD);
            // The redirect goes out only after the packet itself was passed on, and it uses up the
            // copy.
            if (redirect) {
                ip6_statinc(IP6_STAT_REDIRECTSENT);
                if (mcopy != nullptr) icmp6_redirect_output(mcopy, rt);
            } else {
                m_freem(mcopy);
            }
            return;
        }
    }
    if (mcopy == nullptr) return;
    // These two errors end silently; other failures, including a filter's refusal, are reported as
    // address unreachable.
    if (error == EMSGSIZE || error == ENOBUFS) {
        m_freem(mcopy);
        return;
    }
    icmp6_error(mcopy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0);
}
