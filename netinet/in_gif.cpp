// gif over IPv4: the outer IPv4 header on the way out, and on the way in
// the checks that the outer header came from the tunnel's far end before
// the inner packet is handed on.

#include "net/if_gif.h"
#include "net/ip_encap.h"

#include "lib/libkern/libkern.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/raw_ip.h"
#include "netinet6/ip6.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

struct sockaddr_in* sin_of(struct sockaddr* sa) { return reinterpret_cast<struct sockaddr_in*>(sa); }

int ecn_mode(const struct ifnet* ifp) { return (ifp->if_flags & IFF_LINK1) != 0 ? ECN_ALLOWED : ECN_NOCARE; }

bool is_local_broadcast(struct in_addr a) {
    for (struct in_ifaddr* ia = in_ifaddrhead.tqh_first; ia != nullptr; ia = ia->list_link.tqe_next)
        if ((ia->ifa.ifa_ifp->if_flags & IFF_BROADCAST) != 0 && ia->ia_broadaddr.sin_addr.s_addr == a.s_addr)
            return true;
    return false;
}

// Only the route back to the source may have brought the packet.
bool ingress_ok(struct in_addr src, struct ifnet* rcvif) {
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = src;
    struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&sin), 0);
    if (rt == nullptr) return false;
    const bool ok = rt->rt_ifp == rcvif;
    rtfree(rt);
    return ok;
}

bool outer_ok(const struct gif_softc* sc, const struct ip* ip, struct ifnet* rcvif) {
    const struct sockaddr_in* psrc = sin_of(sc->gif_psrc);
    const struct sockaddr_in* pdst = sin_of(sc->gif_pdst);
    if (psrc == nullptr || pdst == nullptr || psrc->sin_family != AF_INET || pdst->sin_family != AF_INET)
        return false;
    if (ip->ip_dst.s_addr != psrc->sin_addr.s_addr || ip->ip_src.s_addr != pdst->sin_addr.s_addr) return false;
    const uint32_t s = ntohl(ip->ip_src.s_addr);
    if (IN_MULTICAST(s)) return false;
    const uint32_t first = s >> 24;
    if (first == 0 || first == 127 || first == 255) return false;
    if (is_local_broadcast(ip->ip_src)) return false;
    if ((sc->gif_if.if_flags & IFF_LINK2) == 0 && rcvif != nullptr && !ingress_ok(ip->ip_src, rcvif)) return false;
    return true;
}

void drop(struct mbuf* m) {
    m_freem(m);
    ip_statinc(IP_STAT_NOGIF);
}

}  // namespace

extern "C" {

const struct protosw in_gif_protosw = {
    SOCK_RAW, &inetdomain, 0, PR_ATOMIC | PR_ADDR, in_gif_input, nullptr, nullptr, rip_ctloutput_wrapper,
    &rip_usrreqs, nullptr, nullptr, nullptr, nullptr,
};

int in_gif_output(struct ifnet* ifp, int family, struct mbuf* m) {
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    struct sockaddr_in* psrc = sin_of(sc->gif_psrc);
    struct sockaddr_in* pdst = sin_of(sc->gif_pdst);
    if (psrc == nullptr || pdst == nullptr || psrc->sin_family != AF_INET || pdst->sin_family != AF_INET) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    uint8_t proto;
    uint8_t tos;
    switch (family) {
    case AF_INET:
        if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV4;
        tos = mtod(m, struct ip*)->ip_tos;
        break;
    case AF_INET6:
        if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) &&
            (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV6;
        tos = static_cast<uint8_t>(ntohl(mtod(m, struct ip6_hdr*)->ip6_flow) >> 20);
        break;
    default:
        m_freem(m);
        return EAFNOSUPPORT;
    }

    struct ip iphdr = {};
    iphdr.ip_src = psrc->sin_addr;
    if (pdst->sin_addr.s_addr == INADDR_ANY) {
        m_freem(m);
        return ENETUNREACH;
    }
    iphdr.ip_dst = pdst->sin_addr;
    iphdr.ip_p = proto;
    iphdr.ip_ttl = static_cast<uint8_t>(ip_gif_ttl);
    iphdr.ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.pktlen + static_cast<int>(sizeof(struct ip))));
    ip_ecn_ingress(ecn_mode(ifp), &iphdr.ip_tos, &tos);

    m = m_prepend_len(m, sizeof(struct ip), MBUF_NOWAIT);
    if (m == nullptr) return ENOBUFS;
    if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
        return ENOBUFS;
    memcpy(mtod(m, void*), &iphdr, sizeof iphdr);

    int hit;
    struct rtentry* rt = rtcache_lookup2(&sc->gif_ro, sc->gif_pdst, 1, &hit);
    if (rt == nullptr) {
        m_freem(m);
        return ENETUNREACH;
    }
    // The outer packet would come back into this tunnel.
    if (rt->rt_ifp == ifp) {
        rtcache_free(&sc->gif_ro);
        m_freem(m);
        return ENETUNREACH;
    }
    return ip_output(m, nullptr, &sc->gif_ro, 0, nullptr, nullptr);
}

void in_gif_input(struct mbuf* m, int off, int proto) {
    auto* sc = static_cast<struct gif_softc*>(encap_getarg(m));
    if (sc == nullptr || (sc->gif_if.if_flags & IFF_UP) == 0) {
        drop(m);
        return;
    }
    struct ifnet* ifp = &sc->gif_if;
    struct ip outer;
    m_copydata(m, 0, sizeof outer, &outer);
    if (!outer_ok(sc, &outer, m->m_pkthdr.rcvif)) {
        drop(m);
        return;
    }
    const uint8_t otos = outer.ip_tos;
    m_adj(m, off);
    int af;
    switch (proto) {
    case IPPROTO_IPV4: {
        if (m_makewritable(&m, 0, sizeof(struct ip), MBUF_NOWAIT) != 0 ||
            (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)) {
            m_freem(m);
            return;
        }
        ip_ecn_egress_header(ecn_mode(ifp), &otos, mtod(m, struct ip*));
        af = AF_INET;
        break;
    }
    case IPPROTO_IPV6: {
        if (m_makewritable(&m, 0, sizeof(struct ip6_hdr), MBUF_NOWAIT) != 0 ||
            (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) &&
             (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)) {
            m_freem(m);
            return;
        }
        auto* ip6 = mtod(m, struct ip6_hdr*);
        uint8_t itos = static_cast<uint8_t>(ntohl(ip6->ip6_flow) >> 20);
        ip_ecn_egress(ecn_mode(ifp), &otos, &itos);
        ip6->ip6_flow = htonl((ntohl(ip6->ip6_flow) & ~(0xffu << 20)) | static_cast<uint32_t>(itos) << 20);
        af = AF_INET6;
        break;
    }
    default:
        drop(m);
        return;
    }
    gif_input(m, af, ifp);
}

int in_gif_attach(struct gif_softc* sc) {
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr) return EINVAL;
    struct sockaddr_in mask = {};
    mask.sin_length = sizeof mask;
    mask.sin_addr.s_addr = 0xffffffffu;
    const auto* m = reinterpret_cast<const struct sockaddr*>(&mask);
    sc->encap_cookie4 = encap_attach(AF_INET, -1, sc->gif_psrc, m, sc->gif_pdst, m, &in_gif_protosw, sc);
    return sc->encap_cookie4 == nullptr ? EEXIST : 0;
}

int in_gif_detach(struct gif_softc* sc) {
    const int error = sc->encap_cookie4 != nullptr ? encap_detach(sc->encap_cookie4) : ENOENT;
    if (error == 0) sc->encap_cookie4 = nullptr;
    rtcache_free(&sc->gif_ro);
    return error;
}

}  // extern "C"
