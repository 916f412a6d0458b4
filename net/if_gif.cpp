// gif: the "gif" interfaces.  Output is queued and encapsulated by the
// tunnel's own network soft interrupt, so that one tunnel's output never
// runs inside another's; the outer family's half (in_gif, in6_gif) builds
// the outer header and registers the address pair for reception with the
// encapsulation table.

#include "net/if_gif.h"

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/ip_encap.h"
#include "net/pktqueue.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

extern "C" {
// Each interface joins this list in gif_clone_create and leaves it in gif_clone_destroy.
// gif_set_tunnel walks it to refuse an address pair that another interface already holds.
struct gif_softc_head gif_softc_list;
}

namespace {

// IFF_UP and IFF_RUNNING are left out on purpose: the first comes with an address
// (SIOCINITIFADDR), the second with a configured tunnel.
constexpr short kGifFlags = static_cast<short>(IFF_POINTOPOINT | IFF_MULTICAST);

using gif_list = ilist<&gif_softc::gif_list>;

// IFF_RUNNING follows the two outer addresses alone; it does not look at gif_si, which gif_output
// tests for itself.
void set_running(struct gif_softc* sc) {
    if (sc->gif_psrc != nullptr && sc->gif_pdst != nullptr)
        sc->gif_if.if_flags |= IFF_RUNNING;
    else
        sc->gif_if.if_flags &= ~IFF_RUNNING;
}

// The old source address picks which family's registration to drop, so this has to run while that
// address is still in place. An interface with no tunnel yet passes null and gets 0.
int detach_by_family(struct gif_softc* sc, const struct sockaddr* src) {
    if (src == nullptr) return 0;
    switch (src->sa_family) {
    case AF_INET:
        return in_gif_detach(sc);
    case AF_INET6:
        return in6_gif_detach(sc);
    default:
        return 0;
    }
}

// Checks shared by the three set requests.
int check_pair(const struct sockaddr* src, const struct sockaddr* dst) {
    // Both ends must share a family, since one outer header carries both addresses.
    if (src->sa_family != dst->sa_family) return EINVAL;
    switch (src->sa_family) {
    case AF_INET:
        // The length must match exactly because later code trusts sa_len: copy_addr, for one,
        // copies that many bytes.
        return src->sa_len == sizeof(struct sockaddr_in) && dst->sa_len == sizeof(struct sockaddr_in) ? 0 : EINVAL;
    case AF_INET6:
        return src->sa_len == sizeof(struct sockaddr_in6) && dst->sa_len == sizeof(struct sockaddr_in6) ? 0
                                                                                                       : EINVAL;
    default:
        return EAFNOSUPPORT;
    }
}

// Copies an outer address out to a request, with room as the size of the caller's field. An IPv6
// tunnel asked for through SIOCGIFPSRCADDR has an sa_len of 28 against a room of 16, so the caller
// gets EINVAL rather than an overrun. With no tunnel set the answer is EADDRNOTAVAIL.
int copy_addr(void* to, const struct sockaddr* sa, size_t room) {
    if (sa == nullptr) return EADDRNOTAVAIL;
    if (sa->sa_len > room) return EINVAL;
    memcpy(to, sa, sa->sa_len);
    return 0;
}

void count_oerror(struct ifnet* ifp) { ifp->if_oerrors++; }

// Packets queued for a soft interrupt that is going away would wait there
// for good: counted as output errors and freed.
void purge_send_queue(struct ifnet* ifp) {
    spl_scope<splnet> s;
    ifq_lock_enter(&ifp->if_snd);
    // The length is read under the same lock as the purge, so the count matches the packets freed.
    const int n = ifp->if_snd.ifq_len;
    if_purge_queue(&ifp->if_snd);
    ifq_lock_exit(&ifp->if_snd);
    ifp->if_oerrors += static_cast<uint64_t>(n);
}

}  // namespace

extern "C" {

struct if_clone gif_cloner = IF_CLONE_INITIALIZER("gif", gif_clone_create, gif_clone_destroy);

void gifattach(int) {
    // The list must be ready before the cloner is registered, because gif_clone_create inserts
    // into it.
    gif_list(gif_softc_list).init();
    if_clone_attach(&gif_cloner);
}

int gif_clone_create(struct if_clone* ifc, int unit) {
    // Zeroed memory leaves the addresses and gif_si null, so gif_output answers ENETDOWN until
    // gif_set_tunnel succeeds.
    auto* sc = static_cast<struct gif_softc*>(kmem_zalloc(sizeof(struct gif_softc), KM_SLEEPOK));
    if_initname(&sc->gif_if, ifc->ifc_name, unit);
    gifattach0(sc);
    gif_list(gif_softc_list).insert_head(sc);
    return 0;
}

void gifattach0(struct gif_softc* sc) {
    struct ifnet* ifp = &sc->gif_if;
    sc->encap_cookie4 = sc->encap_cookie6 = nullptr;
    ifp->if_softc = sc;
    ifp->if_addrlen = 0;
    ifp->if_mtu = GIF_MTU;
    ifp->if_flags = kGifFlags;
    ifp->if_type = IFT_GIF;
    ifp->if_dlt = DLT_NULL;
    ifp->if_ioctl = gif_ioctl;
    ifp->if_output = gif_output;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    // The header length matches the int-sized address family that gif_output puts before each
    // packet and gifintr shows to bpf.
    bpf_attach(ifp, DLT_NULL, sizeof(uint32_t), &ifp->if_bpf);
}

int gif_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    // Goes first: it takes down the soft interrupt, whose argument is sc, long before sc is freed
    // below.
    gif_delete_tunnel(ifp);
    gif_list::remove(sc);
    // A registration still held here must not outlive the interface.
    if (sc->encap_cookie4 != nullptr) (void)encap_detach(sc->encap_cookie4);
    if (sc->encap_cookie6 != nullptr) (void)encap_detach(sc->encap_cookie6);
    bpf_detach(ifp);
    if_detach(ifp);
    // The cached route lives inside sc, so its reference has to be given up before the memory
    // goes.
    rtcache_free(&sc->gif_ro);
    kmem_free(sc, sizeof(struct gif_softc));
    return 0;
}

// Does no encapsulation itself: it puts the inner family before the packet, queues it and
// schedules gifintr. A return of 0 therefore means queued, not sent; later failures show up only
// in if_oerrors.
int gif_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    static int nest;
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    int error = 0;
    if (++nest > 1) {
        log(LOG_NOTICE, "gif_output: recursively called too many times(%d)\n", nest);
        m_freem(m);
        error = EIO;
        goto end;
    }
    m->m_flags &= ~(M_BCAST | M_MCAST);
    // A failed reconfiguration leaves the addresses without the soft
    // interrupt: nothing may be queued for it.
    if ((ifp->if_flags & IFF_UP) == 0 || sc->gif_psrc == nullptr || sc->gif_pdst == nullptr ||
        sc->gif_si == nullptr) {
        m_freem(m);
        error = ENETDOWN;
        goto end;
    }
    // In the leading space when the first mbuf has it, as most packets do.
    m = m_prepend_len(m, sizeof(int), MBUF_NOWAIT);
    if (m == nullptr) {
        error = ENOBUFS;
        goto end;
    }
    {
        // The queue holds only mbufs, so the family travels in the packet: 100 bytes go in as 104,
        // and gifintr cuts them back to 100. The braces matter too, as C++ rejects the earlier
        // jumps to end if they cross an initialization in the same scope.
        const int af = dst->sa_family;
        memcpy(mtod(m, void*), &af, sizeof af);
    }
    // Checksum requests describe the inner packet and must not be applied to the outer one built
    // later.
    m->m_pkthdr.csum_flags = 0;
    m->m_pkthdr.csum_data = 0;
    {
        spl_scope<splnet> s;
        if (ifq_put(&ifp->if_snd, m) != 0) {
            error = ENOBUFS;
            goto end;
        }
    }
    softint_schedule(sc->gif_si);
end:
    nest = 0;
    if (error != 0) count_oerror(ifp);
    return error;
}

// Drains the whole queue on each run, since several schedule calls may collapse into one run.
void gifintr(void* arg) {
    auto* sc = static_cast<struct gif_softc*>(arg);
    struct ifnet* ifp = &sc->gif_if;
    for (;;) {
        struct mbuf* m;
        {
            // The raised level covers only the dequeue, so encapsulation runs without holding off
            // network interrupts.
            spl_scope<splnet> s;
            m = if_snd_dequeue(ifp);
        }
        if (m == nullptr) break;
        // m_pullup frees the chain when it fails, so there is nothing left to free here.
        if (m->m_len < static_cast<int>(sizeof(int)) && (m = m_pullup(m, sizeof(int))) == nullptr) {
            ifp->if_oerrors++;
            continue;
        }
        int family;
        memcpy(&family, mtod(m, void*), sizeof family);
        // Tapped before m_adj, while the family word that DLT_NULL expects is still in front.
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        m_adj(m, sizeof(int));
        // Read now because the packet belongs to the output routine after the call. The family
        // word is already gone, so if_obytes counts inner bytes only.
        const int len = m->m_pkthdr.pktlen;
        int error;
        const struct sockaddr* src = sc->gif_psrc;
        if (src != nullptr && src->sa_family == AF_INET) {
            mutex_enter(softnet_lock);
            error = in_gif_output(ifp, family, m);
            mutex_exit(softnet_lock);
        } else if (src != nullptr && src->sa_family == AF_INET6) {
            mutex_enter(softnet_lock);
            error = in6_gif_output(ifp, family, m);
            mutex_exit(softnet_lock);
        } else {
            m_freem(m);
            error = ENETDOWN;
        }
        if (error == 0) {
            ifp->if_opackets++;
            ifp->if_obytes += static_cast<uint64_t>(len);
        } else {
            ifp->if_oerrors++;
        }
    }
}

// Hands a decapsulated packet to the input queue of its inner family af. It consumes m on every
// path, by queueing or freeing it.
void gif_input(struct mbuf* m, int af, struct ifnet* ifp) {
    if (ifp == nullptr) {
        m_freem(m);
        return;
    }
    m->m_pkthdr.rcvif = ifp;
    // No family word precedes the packet on input, so the family is passed to bpf separately.
    if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, static_cast<uint32_t>(af), m);
    pktqueue_t* pktq;
    switch (af) {
    case AF_INET:
        pktq = ip_pktq;
        break;
    case AF_INET6:
        pktq = ip6_pktq;
        break;
    default:
        m_freem(m);
        return;
    }
    const int len = m->m_pkthdr.pktlen;
    spl_scope<splnet> s;
    // A refused packet stays ours to free, and only accepted ones are counted.
    if (pktq != nullptr && pktq_enqueue(pktq, m, 0)) {
        ifp->if_ipackets++;
        ifp->if_ibytes += static_cast<uint64_t>(len);
    } else {
        m_freem(m);
    }
}

// Replaces the tunnel's address pair in order: stop the soft interrupt, unregister the old pair,
// install the new one, register it. The old addresses are kept until registration succeeds, so the
// failure path can put them back.
int gif_set_tunnel(struct ifnet* ifp, const struct sockaddr* src, const struct sockaddr* dst) {
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    spl_scope<splsoftnet> s;
    int error = 0;
    // Declared ahead of the first goto, which may not jump over an initialization.
    struct sockaddr* osrc = nullptr;
    struct sockaddr* odst = nullptr;
    for (struct gif_softc* o : gif_list(gif_softc_list)) {
        // Skipping sc itself lets an interface be given its current pair again.
        if (o == sc || o->gif_psrc == nullptr || o->gif_pdst == nullptr) continue;
        // Only the same pair in the same direction clashes. If another interface has A to B,
        // asking for A to B fails with the present tunnel untouched, while B to A passes.
        if (sockaddr_cmp(o->gif_pdst, dst) == 0 && sockaddr_cmp(o->gif_psrc, src) == 0) {
            error = EADDRNOTAVAIL;
            goto out;
        }
    }
    if (sc->gif_si != nullptr) {
        softint_disestablish(sc->gif_si);
        sc->gif_si = nullptr;
    }
    (void)detach_by_family(sc, sc->gif_psrc);
    osrc = sc->gif_psrc;
    odst = sc->gif_pdst;
    sc->gif_psrc = sc->gif_pdst = nullptr;

    sc->gif_si = softint_establish(SOFTINT_NET, gifintr, sc);
    if (sc->gif_si == nullptr) {
        error = ENOMEM;
        goto bad;
    }
    // Either copy can come back null, which is why the failure path tests each one before freeing
    // it.
    sc->gif_psrc = sockaddr_dup(src, 0);
    sc->gif_pdst = sockaddr_dup(dst, 0);
    if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr) {
        error = ENOMEM;
        goto bad;
    }
    // The attach routines are given only sc, so both addresses must already be stored in it.
    switch (sc->gif_psrc->sa_family) {
    case AF_INET:
        error = in_gif_attach(sc);
        break;
    case AF_INET6:
        error = in6_gif_attach(sc);
        break;
    default:
        error = EINVAL;
        break;
    }
    if (error != 0) goto bad;
    if (osrc != nullptr) sockaddr_free(osrc);
    if (odst != nullptr) sockaddr_free(odst);
    // What waited for the old soft interrupt goes out through the new one.
    if (ifp->if_snd.ifq_len != 0) softint_schedule(sc->gif_si);
    goto out;

bad:
    if (sc->gif_psrc != nullptr) sockaddr_free(sc->gif_psrc);
    if (sc->gif_pdst != nullptr) sockaddr_free(sc->gif_pdst);
    // On a first configuration these are null, so set_running then clears IFF_RUNNING.
    sc->gif_psrc = osrc;
    sc->gif_pdst = odst;
    if (sc->gif_si != nullptr) {
        softint_disestablish(sc->gif_si);
        sc->gif_si = nullptr;
    }
    purge_send_queue(ifp);
out:
    set_running(sc);
    return error;
}

// May be called on an interface with no tunnel, as gif_clone_destroy can do. Both families are
// detached because the addresses that would tell which one was in use are gone by then.
void gif_delete_tunnel(struct ifnet* ifp) {
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    spl_scope<splsoftnet> s;
    // Stopped before the addresses are freed, because gifintr reads them.
    if (sc->gif_si != nullptr) {
        softint_disestablish(sc->gif_si);
        sc->gif_si = nullptr;
    }
    purge_send_queue(ifp);
    if (sc->gif_psrc != nullptr) sockaddr_free(sc->gif_psrc);
    if (sc->gif_pdst != nullptr) sockaddr_free(sc->gif_pdst);
    // Cleared so that a second call does not free them again.
    sc->gif_psrc = sc->gif_pdst = nullptr;
    (void)in_gif_detach(sc);
    (void)in6_gif_detach(sc);
    ifp->if_flags &= ~IFF_RUNNING;
}

// The three set requests only pick out src and dst and leave the switch for the shared checks at
// the end; every other case returns from inside it.
int gif_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sc = static_cast<struct gif_softc*>(ifp->if_softc);
    auto* ifr = static_cast<struct ifreq*>(data);
    const struct sockaddr* src = nullptr;
    const struct sockaddr* dst = nullptr;
    int error;
    switch (cmd) {
    case SIOCINITIFADDR:
        ifp->if_flags |= IFF_UP;
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr) return EAFNOSUPPORT;
        return ifr->ifr_addr.sa_family == AF_INET || ifr->ifr_addr.sa_family == AF_INET6 ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU:
        if (ifr->ifr_mtu < GIF_MTU_MIN || ifr->ifr_mtu > GIF_MTU_MAX) return EINVAL;
        error = ifioctl_common(ifp, cmd, data);
        // ENETRESET asks the driver to reinitialize after the change; there is no hardware here to
        // reset, so it counts as success.
        return error == ENETRESET ? 0 : error;
    case SIOCSIFPHYADDR: {
        auto* r = static_cast<struct in_alias_request*>(data);
        src = reinterpret_cast<const struct sockaddr*>(&r->addr);
        dst = reinterpret_cast<const struct sockaddr*>(&r->dstaddr);
        break;
    }
    case SIOCSIFPHYADDR_IN6: {
        auto* r = static_cast<struct in6_alias_request*>(data);
        src = reinterpret_cast<const struct sockaddr*>(&r->addr);
        dst = reinterpret_cast<const struct sockaddr*>(&r->dstaddr);
        break;
    }
    // This request can carry either family, so the family tests after check_pair leave it out.
    case SIOCSLIFPHYADDR: {
        auto* r = static_cast<struct if_linkaddrreq*>(data);
        src = reinterpret_cast<const struct sockaddr*>(&r->iflr_addr);
        dst = reinterpret_cast<const struct sockaddr*>(&r->iflr_dstaddr);
        break;
    }
    case SIOCDIFPHYADDR:
        gif_delete_tunnel(ifp);
        return 0;
    case SIOCGIFPSRCADDR:
        return copy_addr(&ifr->ifr_addr, sc->gif_psrc, sizeof(struct sockaddr_in));
    case SIOCGIFPSRCADDR_IN6:
        return copy_addr(&static_cast<struct in6_if_request*>(data)->u.addr, sc->gif_psrc,
                         sizeof(struct sockaddr_in6));
    case SIOCGIFPDSTADDR:
        return copy_addr(&ifr->ifr_addr, sc->gif_pdst, sizeof(struct sockaddr_in));
    case SIOCGIFPDSTADDR_IN6:
        return copy_addr(&static_cast<struct in6_if_request*>(data)->u.addr, sc->gif_pdst,
                         sizeof(struct sockaddr_in6));
    case SIOCGLIFPHYADDR: {
        auto* r = static_cast<struct if_linkaddrreq*>(data);
        // Both ends are tested first, so a missing one is reported before anything is written to
        // the request.
        if (sc->gif_psrc == nullptr || sc->gif_pdst == nullptr) return EADDRNOTAVAIL;
        error = copy_addr(&r->iflr_addr, sc->gif_psrc, sizeof r->iflr_addr);
        if (error == 0) error = copy_addr(&r->iflr_dstaddr, sc->gif_pdst, sizeof r->iflr_dstaddr);
        return error;
    }
    default:
        return ifioctl_common(ifp, cmd, data);
    }

    error = check_pair(src, dst);
    if (error != 0) return error;
    // check_pair accepts both families, so a well-formed IPv6 pair sent through the IPv4 request
    // is turned away here.
    if (cmd == SIOCSIFPHYADDR && src->sa_family != AF_INET) return EAFNOSUPPORT;
    if (cmd == SIOCSIFPHYADDR_IN6 && src->sa_family != AF_INET6) return EAFNOSUPPORT;
    return gif_set_tunnel(ifp, src, dst);
}

}  // extern "C"
