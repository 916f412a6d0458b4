// gif over IPv6: the outer IPv6 header on the way out, the checks of the
// outer header on the way in, and path-MTU reports about the outer path.

#include "net/if_gif.h"
#include "net/ip_encap.h"

#include "lib/libkern/libkern.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_proto.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

// Carries IPv4 and IPv6 packets inside IPv6 for gif interfaces. in6_gif_attach registers a softc
// for its address pair; in6_gif_input then checks the outer header against that pair, strips it
// and passes the inner packet to gif_input. in6_gif_output does the reverse, sending over the
// route cached in gif_ro. That cache is shared: in6_gif_ctlinput and in6_gif_detach drop it, and
// the next output looks the route up again. Input and output both take over the mbuf, on failure
// too.
struct sockaddr_in6* sin6_of(struct sockaddr* sa) { return reinterpret_cast<struct sockaddr_in6*>(sa); }

// IFF_LINK1 turns on ECN handling. Output and input both ask here, so the flag governs both
// directions of this end.
int ecn_mode(const struct ifnet* ifp) { return (ifp->if_flags & IFF_LINK1) != 0 ? ECN_ALLOWED : ECN_NOCARE; }

// Reverse-path test: the route back to src must leave through the interface the packet came in on.
// No route counts as a failure. rt_ifp is read before rtfree gives up the reference.
bool ingress_ok(const struct in6_addr& src, struct ifnet* rcvif) {
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = src;
    struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&sin6), 0);
    if (rt == nullptr) return false;
    const bool ok = rt->rt_ifp == rcvif;
    rtfree(rt);
    return ok;
}

bool outer_ok(const struct gif_softc* sc, const struct ip6_hdr* ip6, struct ifnet* rcvif) {
    const struct sockaddr_in6* psrc = sin6_of(sc->gif_psrc);
    const struct sockaddr_in6* pdst = sin6_of(sc->gif_pdst);
    if (psrc == nullptr || pdst == nullptr || psrc->sin6_family != AF_INET6 || pdst->sin6_family != AF_INET6)
        return false;
    // Roles are swapped on input: the packet's destination is our gif_psrc and its source the
    // peer, gif_pdst.
    if (!IN6_ARE_ADDR_EQUAL(&ip6->ip6_dst, &psrc->sin6_addr) || !IN6_ARE_ADDR_EQUAL(&ip6->ip6_src, &pdst->sin6_addr))
        return false;
    // IFF_LINK2 switches the reverse-path test off, and a packet without a receiving interface
    // skips it.
    if ((sc->gif_if.if_flags & IFF_LINK2) == 0 && rcvif != nullptr && !ingress_ok(ip6->ip6_src, rcvif)) return false;
    return true;
}

int drop(struct mbuf* m) {
    m_freem(m);
    ip6_statinc(IP6_STAT_NOGIF);
    return IPPROTO_DONE;
}

void* ctlinput_wrapper(int cmd, const struct sockaddr* sa, void* d) { return in6_gif_ctlinput(cmd, sa, d); }
int ctloutput_wrapper(int op, struct socket* so, struct sockopt* sopt) { return rip6_ctloutput(op, so, sopt); }

}  // namespace

extern "C" {

const struct encap6_protosw in6_gif_protosw = {
    {SOCK_RAW, &inet6domain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, ctlinput_wrapper, ctloutput_wrapper,
     &rip6_usrreqs, nullptr, nullptr, nullptr, nullptr},
    in6_gif_input,
};

int in6_gif_output(struct ifnet* ifp, int family, struct mbuf* m) {
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    struct sockaddr_in6* psrc = sin6_of(sc->gif_psrc);
    struct sockaddr_in6* pdst = sin6_of(sc->gif_pdst);
    if (psrc == nullptr || pdst == nullptr || psrc->sin6_family != AF_INET6 || pdst->sin6_family != AF_INET6) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    uint8_t proto;
    uint8_t itos;
    switch (family) {
    case AF_INET:
        // The inner header must be contiguous before its TOS is read. m_pullup frees the chain
        // when it fails, so there is nothing left to free here.
        if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV4;
        itos = mtod(m, struct ip*)->ip_tos;
        break;
    case AF_INET6:
        if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) &&
            (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)
            return ENOBUFS;
        proto = IPPROTO_IPV6;
        // The flow word holds 4 bits of version, 8 of traffic class and 20 of flow label.
        // 0x6b800000 >> 20 is 0x6b8, and the cast drops the version to leave 0xb8.
        itos = static_cast<uint8_t>(ntohl(mtod(m, struct ip6_hdr*)->ip6_flow) >> 20);
        break;
    default:
        m_freem(m);
        return EAFNOSUPPORT;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&pdst->sin6_addr)) {
        m_freem(m);
        return ENETUNREACH;
    }
    struct ip6_hdr h = {};
    uint8_t otos = 0;
    ip_ecn_ingress(ecn_mode(ifp), &otos, &itos);
    // Version 6; the flow label stays 0.
    h.ip6_flow = htonl(6u << 28 | static_cast<uint32_t>(otos) << 20);
    h.ip6_nxt = proto;
    h.ip6_hlim = static_cast<uint8_t>(ip6_gif_hlim);
    h.ip6_src = psrc->sin6_addr;
    h.ip6_dst = pdst->sin6_addr;

    m = m_prepend_len(m, sizeof(struct ip6_hdr), MBUF_NOWAIT);
    if (m == nullptr) return ENOBUFS;
    // The new header must lie in one piece for the memcpy that follows.
    if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) && (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)
        return ENOBUFS;
    memcpy(mtod(m, void*), &h, sizeof h);

    int hit;
    struct rtentry* rt = rtcache_lookup2(&sc->gif_ro, sc->gif_pdst, 1, &hit);
    // A route that leads back through this same gif would wrap the packet again without end.
    if (rt == nullptr || rt->rt_ifp == ifp) {
        m_freem(m);
        return ENETUNREACH;
    }
    // IPV6_MINMTU holds the outer packet to the IPv6 minimum of 1280 bytes instead of relying on
    // the path's MTU.
    return ip6_output(m, nullptr, &sc->gif_ro, IPV6_MINMTU, nullptr, nullptr, nullptr);
}

int in6_gif_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    *mp = nullptr;
    // The softc that in6_gif_attach gave to encap_attach.
    auto* sc = static_cast<struct gif_softc*>(encap_getarg(m));
    if (sc == nullptr || (sc->gif_if.if_flags & IFF_UP) == 0) return drop(m);
    struct ifnet* ifp = &sc->gif_if;
    // m_copydata may not run past the end of the chain, so the length is tested first.
    if (m->m_pkthdr.pktlen < static_cast<int>(sizeof(struct ip6_hdr))) return drop(m);
    struct ip6_hdr outer;
    // A copy, because m_adj removes the outer header while its ECN bits are still needed, and
    // because the chain need not be contiguous.
    m_copydata(m, 0, sizeof outer, &outer);
    if (!outer_ok(sc, &outer, m->m_pkthdr.rcvif)) return drop(m);
    const uint32_t oflow = outer.ip6_flow;
    const uint8_t otos = static_cast<uint8_t>(ntohl(oflow) >> 20);
    m_adj(m, *offp);
    int af;
    switch (proto) {
    case IPPROTO_IPV4:
        // The ECN step may rewrite the inner header, so it must be writable and contiguous. If
        // m_pullup fails, m is null and the m_freem below does nothing.
        if (m_makewritable(&m, 0, sizeof(struct ip), MBUF_NOWAIT) != 0 ||
            (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)) {
            m_freem(m);
            return IPPROTO_DONE;
        }
        ip_ecn_egress_header(ecn_mode(ifp), &otos, mtod(m, struct ip*));
        af = AF_INET;
        break;
    case IPPROTO_IPV6:
        if (m_makewritable(&m, 0, sizeof(struct ip6_hdr), MBUF_NOWAIT) != 0 ||
            (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) &&
             (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)) {
            m_freem(m);
            return IPPROTO_DONE;
        }
        ip6_ecn_egress(ecn_mode(ifp), &oflow, &mtod(m, struct ip6_hdr*)->ip6_flow);
        af = AF_INET6;
        break;
    default:
        return drop(m);
    }
    gif_input(m, af, ifp);
    return IPPROTO_DONE;
}

int in6_gif_attach(struct gif_softc* sc) {
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr) return EINVAL;
    struct sockaddr_in6 mask = {};
    mask.sin6_len = sizeof mask;
    memset(&mask.sin6_addr, 0xff, sizeof mask.sin6_addr);
    const auto* m = reinterpret_cast<const struct sockaddr*>(&mask);
    // All-ones masks match the two addresses exactly. Protocol -1 accepts any inner protocol, so
    // one registration covers IPv4 and IPv6, and in6_gif_input drops the others.
    sc->encap_cookie6 = encap_attach(AF_INET6, -1, sc->gif_psrc, m, sc->gif_pdst, m, &in6_gif_protosw.sw, sc);
    return sc->encap_cookie6 == nullptr ? EEXIST : 0;
}

int in6_gif_detach(struct gif_softc* sc) {
    const int error = sc->encap_cookie6 != nullptr ? encap_detach(sc->encap_cookie6) : ENOENT;
    // The cookie is kept if encap_detach fails, so the detach can be tried again; the cached route
    // is dropped either way.
    if (error == 0) sc->encap_cookie6 = nullptr;
    rtcache_free(&sc->gif_ro);
    return error;
}

void* in6_gif_ctlinput(int cmd, const struct sockaddr* sa, void* d) {
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6)) return nullptr;
    // The range test must come before cmd indexes inet6ctlerrmap.
    if (cmd < 0 || cmd >= PRC_NCMDS || cmd == PRC_HOSTDEAD || inet6ctlerrmap[cmd] == 0) return nullptr;
    auto* ip6cp = static_cast<struct ip6_ctlinput_args*>(d);
    if (ip6cp == nullptr || ip6cp->ip6 == nullptr) return nullptr;
    // The walk does not stop at a match, since several tunnels may hold a route to the same
    // destination. The address compared is the destination of the outer header quoted in the
    // report.
    for (struct gif_softc* sc : ilist<&gif_softc::gif_list>(gif_softc_list)) {
        if ((sc->gif_if.if_flags & IFF_RUNNING) == 0 || sc->gif_psrc == nullptr ||
            sc->gif_psrc->sa_family != AF_INET6)
            continue;
        const struct sockaddr* dst = rtcache_getdst(&sc->gif_ro);
        if (dst == nullptr || dst->sa_family != AF_INET6) continue;
        if (IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const struct sockaddr_in6*>(dst)->sin6_addr, &ip6cp->ip6->ip6_dst))
            rtcache_free(&sc->gif_ro);
    }
    return nullptr;
}

}  // extern "C"
