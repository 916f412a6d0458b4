// The loopback interfaces: lo0 made at start-up and never destroyed,
// further units through the "lo" cloner.  Output hands each packet straight
// to the host's own input queue of its family.

#include "net/if_loop.h"

#include <machine/intr.h>

#include "appletalk/ddp_var.h"
#include "net/bpf.h"
#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/udp6_var.h"
#include "netinet/udp_var.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/in_offload.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/systm.h"

// Turns packets sent on a loopback interface around into the host's own input path. loopattach
// makes unit 0 and registers the cloner; loop_clone_create installs looutput and loioctl as the
// hooks through which the stack then enters. For each packet looutput runs the BPF tap, the route
// check, the output counters and the checksum work in turn, then queues it under splnet. lo0ifp is
// the shared state: it names the unit that cannot be destroyed and supplies the MTU that
// lortrequest copies into routes.
struct ifnet* lo0ifp;
struct if_clone loop_cloner = IF_CLONE_INITIALIZER("lo", loop_clone_create, loop_clone_destroy);

void loopattach(int) {
    (void)loop_clone_create(&loop_cloner, 0);
    if_clone_attach(&loop_cloner);
}

int loop_clone_create(struct if_clone* ifc, int unit) {
    struct ifnet* ifp = if_alloc(IFT_LOOP);
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_mtu = LOMTU;
    ifp->if_flags = IFF_LOOPBACK | IFF_MULTICAST | IFF_RUNNING;
    ifp->if_ioctl = loioctl;
    ifp->if_output = looutput;
    ifp->if_type = IFT_LOOP;
    ifp->if_hdrlen = 0;
    ifp->if_addrlen = 0;
    ifp->if_dlt = DLT_NULL;
    // Set before if_attach, so the pointer is already valid once unit 0 is on the interface list.
    if (unit == 0) lo0ifp = ifp;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, sizeof(uint32_t), &ifp->if_bpf);
    return 0;
}

int loop_clone_destroy(struct ifnet* ifp) {
    if (ifp == lo0ifp) return EPERM;
    bpf_detach(ifp);
    if_detach(ifp);
    if_free(ifp);
    return 0;
}

int looutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt) {
    if ((m->m_flags & M_PKTHDR) == 0) panic("looutput: no header mbuf");
    if ((ifp->if_flags & IFF_LOOPBACK) && ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, dst->sa_family, m);
    m->m_pkthdr.rcvif = ifp;

    // A blackhole route drops in silence and reports success, while a reject route reports host or
    // network unreachable. Both leave before the output counters.
    if (rt != nullptr && (rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE))) {
        m_freem(m);
        if (rt->rt_flags & RTF_BLACKHOLE) return 0;
        return (rt->rt_flags & RTF_HOST) ? EHOSTUNREACH : ENETUNREACH;
    }

    // Read now because the mbuf belongs to the input queue after the enqueue, and the input
    // counters still need its length.
    const int len = m->m_pkthdr.pktlen;
    ifp->if_opackets++;
    ifp->if_obytes += static_cast<uint64_t>(len);
    m_tag_delete_nonpersistent(m);

    pktqueue_t* pktq = nullptr;
    struct ifq* ifq = nullptr;
    switch (dst->sa_family) {
    case AF_APPLETALK:
        ifq = &atintrq2;
        break;
    case AF_INET6: {
        int undo = 0;
        // undo gathers the deferred checksums whose loopback switch is on, and only those are
        // filled in. With the switches off the packet goes on without them.
        if (udp_do_loopback_cksum) undo |= m->m_pkthdr.csum_flags & M_CSUM_UDPv6;
        if (tcp_do_loopback_cksum) undo |= m->m_pkthdr.csum_flags & M_CSUM_TCPv6;
        if (undo != 0) ip6_undefer_csum(m, 0, undo);
        m->m_flags |= M_LOOP;
        // Left set, these output requests would be read as receive results on the input side.
        m->m_pkthdr.csum_flags = 0;
        pktq = ip6_pktq;
        if (pktq == nullptr) goto no_queue;
        break;
    }
    case AF_INET: {
        int undo = 0;
        if (udp_do_loopback_cksum) undo |= m->m_pkthdr.csum_flags & M_CSUM_UDPv4;
        if (tcp_do_loopback_cksum) undo |= m->m_pkthdr.csum_flags & M_CSUM_TCPv4;
        if (ip_do_loopback_cksum) undo |= m->m_pkthdr.csum_flags & M_CSUM_IPv4;
        if (undo != 0) ip_undefer_csum(m, 0, undo);
        m->m_pkthdr.csum_flags = 0;
        pktq = ip_pktq;
        if (pktq == nullptr) goto no_queue;
        break;
    }
    default:
        kern::printf("%s: can't handle af%d\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        return EAFNOSUPPORT;
    }

    {
        const int s = splnet();
        if (pktq != nullptr) {
            if (!pktq_enqueue(pktq, m, 0)) {
                splx(s);
                m_freem(m);
                return ENOBUFS;
            }
        } else {
            if (IF_QFULL(ifq)) {
                IF_DROP(ifq);
                splx(s);
                m_freem(m);
                return ENOBUFS;
            }
            if_enqueue_tail(ifq, m);
            schednetisr(NETISR_ATALK);
        }
        // Counted only after a successful enqueue, so a packet dropped at a full queue shows in
        // if_opackets but not in if_ipackets.
        ifp->if_ipackets++;
        ifp->if_ibytes += static_cast<uint64_t>(len);
        splx(s);
    }
    return 0;

no_queue:
    // The family's input has not been set up: nothing could take it.
    m_freem(m);
    return ENOBUFS;
}

void lortrequest(int, struct rtentry* rt, const struct rt_addrinfo*) {
    if (rt != nullptr && lo0ifp != nullptr) rt->rt_rmx.rmx_mtu = lo0ifp->if_mtu;
}

int loioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* ifr = static_cast<struct ifreq*>(data);
    switch (cmd) {
    case SIOCINITIFADDR:
        ifp->if_flags |= IFF_UP;
        static_cast<struct ifaddr*>(data)->ifa_rtrequest = lortrequest;
        return 0;
    case SIOCSIFMTU: {
        // The cast also catches negative values: -1 becomes 4294967295, which is above LOMTU_MAX.
        if (static_cast<unsigned>(ifr->ifr_mtu) > LOMTU_MAX) return EINVAL;
        const int error = ifioctl_common(ifp, cmd, data);
        // ENETRESET asks a driver to reprogram its hardware; a loopback has none, so the change is
        // complete.
        return error == ENETRESET ? 0 : error;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr) return EAFNOSUPPORT;
        switch (ifr->ifr_addr.sa_family) {
        case AF_INET:
        case AF_INET6:
            return 0;
        default:
            return EAFNOSUPPORT;
        }
    default:
        return ifioctl_common(ifp, cmd, data);
    }
}
