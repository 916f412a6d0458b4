// stf: 6to4.  There is no configured far end: the outer destination comes
// from each packet's 6to4 destination (or next hop), the outer source from
// the interface's own 6to4 address.  Reception is claimed by a match
// function, so only IPv4 addressed to our 6to4 IPv4 address arrives, and
// both directions refuse addresses that never belong in 6to4 traffic.

#include "net/if_stf.h"

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/ip_encap.h"
#include "net/pktqueue.h"
#include "netinet/in.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/raw_ip.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {
struct stf_softc_head stf_softc_list;
}

namespace {

bool is_6to4(const struct in6_addr* a) { return a->s6_addr[0] == 0x20 && a->s6_addr[1] == 0x02; }

struct in_addr embedded(const struct in6_addr* a) {
    struct in_addr v;
    memcpy(&v, &a->s6_addr[2], sizeof v);
    return v;
}

int ecn_mode(const struct ifnet* ifp) { return (ifp->if_flags & IFF_LINK1) != 0 ? ECN_ALLOWED : ECN_NOCARE; }

int isrfc1918addr(struct in_addr in) {
    const uint32_t a = ntohl(in.s_addr);
    return (a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8;
}

struct in6_ifaddr* stf_getsrcifa6(struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
        auto* ia6 = reinterpret_cast<struct in6_ifaddr*>(ifa);
        if (!is_6to4(&ia6->addr.sin6_addr)) continue;
        if (in_get_ia(embedded(&ia6->addr.sin6_addr)) == nullptr) continue;
        return ia6;
    }
    return nullptr;
}

int stf_checkaddr4(struct stf_softc* sc, struct in_addr in, struct ifnet* inifp) {
    const uint32_t a = ntohl(in.s_addr);
    if (IN_MULTICAST(a)) return -1;
    const uint32_t first = a >> 24;
    if (first == 0 || first == 127 || first == 255) return -1;
    if (isrfc1918addr(in)) return -1;
    if ((a >> 16) == 0xa9fe) return -1;  // 169.254/16
    for (struct in_ifaddr* ia = in_ifaddrhead.tqh_first; ia != nullptr; ia = ia->list_link.tqe_next)
        if ((ia->ifa.ifa_ifp->if_flags & IFF_BROADCAST) != 0 && ia->ia_broadaddr.sin_addr.s_addr == in.s_addr)
            return -1;
    if (sc != nullptr && (sc->sc_if.if_flags & IFF_LINK2) == 0 && inifp != nullptr) {
        struct sockaddr_in sin = {};
        sin.sin_length = sizeof sin;
        sin.sin_family = AF_INET;
        sin.sin_addr = in;
        struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&sin), 0);
        if (rt == nullptr) return -1;
        const bool ok = rt->rt_ifp == inifp;
        rtfree(rt);
        if (!ok) return -1;
    }
    return 0;
}

int stf_checkaddr6(struct stf_softc* sc, const struct in6_addr* in6, struct ifnet* inifp) {
    if (is_6to4(in6)) return stf_checkaddr4(sc, embedded(in6), inifp);
    if (IN6_IS_ADDR_V4COMPAT(in6) || IN6_IS_ADDR_V4MAPPED(in6)) return -1;
    if (in6->s6_addr[0] == 0xfe && (in6->s6_addr[1] & 0x80) != 0) return -1;
    if (IN6_IS_ADDR_MULTICAST(in6) && (IPV6_ADDR_MC_SCOPE(in6) == 1 || IPV6_ADDR_MC_SCOPE(in6) == 2)) return -1;
    return 0;
}

using stf_list = ilist<&stf_softc::sc_list>;

}  // namespace

extern "C" {

const struct protosw in_stf_protosw = {
    SOCK_RAW, &inetdomain, IPPROTO_IPV6, PR_ATOMIC | PR_ADDR, in_stf_input, nullptr, nullptr,
    rip_ctloutput_wrapper, &rip_usrreqs, nullptr, nullptr, nullptr, nullptr,
};

struct if_clone stf_cloner = IF_CLONE_INITIALIZER("stf", stf_clone_create, stf_clone_destroy);

void stfattach(int) {
    stf_list(stf_softc_list).init();
    if_clone_attach(&stf_cloner);
}

int stf_clone_create(struct if_clone* ifc, int unit) {
    if (stf_softc_list.lh_first != nullptr) return EEXIST;
    auto* sc = static_cast<struct stf_softc*>(kmem_zalloc(sizeof(struct stf_softc), KM_SLEEPOK));
    struct ifnet* ifp = &sc->sc_if;
    if_initname(ifp, ifc->ifc_name, unit);
    sc->encap_cookie = encap_attach_func(AF_INET, IPPROTO_IPV6, stf_encapcheck, &in_stf_protosw, sc);
    if (sc->encap_cookie == nullptr) {
        printf("%s: unable to attach encap\n", ifp->if_xname);
        kmem_free(sc, sizeof(struct stf_softc));
        return EIO;
    }
    ifp->if_softc = sc;
    ifp->if_flags = 0;
    ifp->if_mtu = STF_MTU;
    ifp->if_type = IFT_STF;
    ifp->if_dlt = DLT_NULL;
    ifp->if_ioctl = stf_ioctl;
    ifp->if_output = stf_output;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, sizeof(uint32_t), &ifp->if_bpf);
    stf_list(stf_softc_list).insert_head(sc);
    return 0;
}

int stf_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct stf_softc*>(ifp->if_softc);
    stf_list::remove(sc);
    (void)encap_detach(sc->encap_cookie);
    bpf_detach(ifp);
    if_detach(ifp);
    rtcache_free(&sc->sc_ro);
    kmem_free(sc, sizeof(struct stf_softc));
    return 0;
}

int stf_encapcheck(struct mbuf* m, int, int proto, void* arg) {
    auto* sc = static_cast<struct stf_softc*>(arg);
    if (sc == nullptr) return 0;
    if ((sc->sc_if.if_flags & IFF_UP) == 0 || (sc->sc_if.if_flags & IFF_LINK0) != 0) return 0;
    if (proto != IPPROTO_IPV6) return 0;
    if (m->m_pkthdr.pktlen < static_cast<int>(sizeof(struct ip))) return 0;
    struct ip ip;
    m_copydata(m, 0, sizeof ip, &ip);
    if (ip.ip_v != 4) return 0;
    struct in6_ifaddr* ia6 = stf_getsrcifa6(&sc->sc_if);
    if (ia6 == nullptr) return 0;
    const struct in_addr mine = embedded(&ia6->addr.sin6_addr);
    if (ip.ip_dst.s_addr != mine.s_addr) return 0;
    struct in_addr mask;
    memcpy(&mask, &ia6->prefixmask.sin6_addr.s6_addr[2], sizeof mask);
    if ((ip.ip_src.s_addr & mask.s_addr) != (mine.s_addr & mask.s_addr)) return 0;
    return 32;
}

void in_stf_input(struct mbuf* m, int off, int proto) {
    auto* sc = static_cast<struct stf_softc*>(encap_getarg(m));
    if (proto != IPPROTO_IPV6 || sc == nullptr || (sc->sc_if.if_flags & IFF_UP) == 0) {
        m_freem(m);
        return;
    }
    struct ifnet* ifp = &sc->sc_if;
    struct ip ip;
    m_copydata(m, 0, sizeof ip, &ip);
    if (stf_checkaddr4(sc, ip.ip_dst, nullptr) < 0 || stf_checkaddr4(sc, ip.ip_src, m->m_pkthdr.rcvif) < 0) {
        m_freem(m);
        return;
    }
    const uint8_t otos = ip.ip_tos;
    m_adj(m, off);
    if (m_makewritable(&m, 0, sizeof(struct ip6_hdr), MBUF_NOWAIT) != 0) {
        m_freem(m);
        return;
    }
    if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) && (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)
        return;
    auto* ip6 = mtod(m, struct ip6_hdr*);
    if (stf_checkaddr6(sc, &ip6->ip6_dst, nullptr) < 0 || stf_checkaddr6(sc, &ip6->ip6_src, m->m_pkthdr.rcvif) < 0) {
        m_freem(m);
        return;
    }
    uint8_t itos = static_cast<uint8_t>(ntohl(ip6->ip6_flow) >> 20);
    ip_ecn_egress(ecn_mode(ifp), &otos, &itos);
    ip6->ip6_flow = htonl((ntohl(ip6->ip6_flow) & ~(0xffu << 20)) | static_cast<uint32_t>(itos) << 20);

    m->m_pkthdr.rcvif = ifp;
    if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, AF_INET6, m);
    const int len = m->m_pkthdr.pktlen;
    spl_scope<splnet> s;
    if (ip6_pktq != nullptr && pktq_enqueue(ip6_pktq, m, 0)) {
        ifp->if_ipackets++;
        ifp->if_ibytes += static_cast<uint64_t>(len);
    } else {
        m_freem(m);
    }
}

int stf_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    auto* sc = static_cast<struct stf_softc*>(ifp->if_softc);
    if ((ifp->if_flags & IFF_UP) == 0) {
        m_freem(m);
        return ENETDOWN;
    }
    struct in6_ifaddr* ia6 = stf_getsrcifa6(ifp);
    if (ia6 == nullptr) {
        m_freem(m);
        ifp->if_oerrors++;
        return ENETDOWN;
    }
    if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) &&
        (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr) {
        ifp->if_oerrors++;
        return ENOBUFS;
    }
    const auto* ip6 = mtod(m, const struct ip6_hdr*);
    const uint8_t itos = static_cast<uint8_t>(ntohl(ip6->ip6_flow) >> 20);
    const struct in6_addr* where;
    if (is_6to4(&ip6->ip6_dst)) {
        where = &ip6->ip6_dst;
    } else {
        // IPv6 output hands the gateway of a gateway route as dst.
        const struct sockaddr* next = dst;
        if (next != nullptr && next->sa_family == AF_INET6 &&
            is_6to4(&reinterpret_cast<const struct sockaddr_in6*>(next)->sin6_addr)) {
            where = &reinterpret_cast<const struct sockaddr_in6*>(next)->sin6_addr;
        } else {
            m_freem(m);
            ifp->if_oerrors++;
            return ENETUNREACH;
        }
    }
    const struct in_addr odst = embedded(where);
    if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, AF_INET6, m);

    m = m_prepend_len(m, sizeof(struct ip), MBUF_NOWAIT);
    if (m != nullptr && m->m_len < static_cast<int>(sizeof(struct ip))) m = m_pullup(m, sizeof(struct ip));
    if (m == nullptr) {
        ifp->if_oerrors++;
        return ENOBUFS;
    }
    struct ip iphdr = {};
    iphdr.ip_src = embedded(&ia6->addr.sin6_addr);
    iphdr.ip_dst = odst;
    iphdr.ip_p = IPPROTO_IPV6;
    iphdr.ip_ttl = static_cast<uint8_t>(ip_gif_ttl);
    iphdr.ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.pktlen));
    ip_ecn_ingress(ecn_mode(ifp), &iphdr.ip_tos, &itos);
    memcpy(mtod(m, void*), &iphdr, sizeof iphdr);

    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = odst;
    int hit;
    struct rtentry* ort = rtcache_lookup2(&sc->sc_ro, reinterpret_cast<struct sockaddr*>(&sin), 1, &hit);
    if (ort == nullptr) {
        m_freem(m);
        ifp->if_oerrors++;
        return ENETUNREACH;
    }
    if (ort->rt_ifp == ifp) {
        rtcache_free(&sc->sc_ro);
        m_freem(m);
        ifp->if_oerrors++;
        return ENETUNREACH;
    }
    ifp->if_opackets++;
    ifp->if_obytes += static_cast<uint64_t>(m->m_pkthdr.pktlen - static_cast<int>(sizeof(struct ip)));
    return ip_output(m, nullptr, &sc->sc_ro, 0, nullptr, nullptr);
}

int stf_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* ifr = static_cast<struct ifreq*>(data);
    int error;
    switch (cmd) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<struct ifaddr*>(data);
        if (ifa == nullptr || ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) return EAFNOSUPPORT;
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
        if (!is_6to4(&sin6->sin6_addr) || isrfc1918addr(embedded(&sin6->sin6_addr))) return EINVAL;
        ifa->ifa_rtrequest = stf_rtrequest;
        ifp->if_flags |= IFF_UP;
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        return ifr != nullptr && ifr->ifr_addr.sa_family == AF_INET6 ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU:
        if (ifr->ifr_mtu < STF_MTU_MIN || ifr->ifr_mtu > STF_MTU_MAX) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    default:
        return ifioctl_common(ifp, cmd, data);
    }
}

void stf_rtrequest(int, struct rtentry* rt, const struct rt_addrinfo*) {
    if (rt == nullptr) return;
    struct stf_softc* sc = stf_softc_list.lh_first;
    rt->rt_rmx.rmx_mtu = sc != nullptr ? sc->sc_if.if_mtu : STF_MTU;
}

}  // extern "C"
