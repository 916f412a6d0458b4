// GRE tunnels: the "gre" interfaces, their 4-byte framing, the send queue
// drained by a soft interrupt onto the transport socket, the receive
// upcall that feeds the protocol queues, the configuration commands that
// make or take over that socket, and the thread that holds its descriptor.

#include "net/if_gre.h"

#include <machine/cpu.h>

#include "appletalk/ddp_var.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

constexpr short kGreFlags = static_cast<short>(IFF_POINTOPOINT | IFF_MULTICAST | IFF_LINK0);
constexpr int kGreMinMtu = 576;

const struct sockaddr* sstocsa(const struct sockaddr_storage* ss) {
    return reinterpret_cast<const struct sockaddr*>(ss);
}

// Request records come from the user: an address longer than the storage
// it is copied into is refused rather than read past its record.
int copy_addr(struct sockaddr_storage* dst, const struct sockaddr* src) {
    if (src->sa_len > sizeof(*dst) || src->sa_len < offsetof(struct sockaddr, sa_data)) return EINVAL;
    memset(dst, 0, sizeof(*dst));
    memcpy(dst, src, src->sa_len);
    return 0;
}

void set_any(struct sockaddr_storage* ss) {
    const struct sockaddr* any = sockaddr_any(sstocsa(ss));
    if (any == nullptr) any = sockaddr_any_by_family(AF_INET);
    memset(ss, 0, sizeof(*ss));
    if (any != nullptr) memcpy(ss, any, any->sa_len);
}

void evcnt_attach_all(struct gre_softc* sc) {
    const char* const g = sc->sc_if.if_xname;
    evcnt_attach_dynamic(&sc->sc_recv_ev, EVCNT_KIND_MISC, nullptr, g, "recv");
    evcnt_attach_dynamic(&sc->sc_block_ev, EVCNT_KIND_MISC, &sc->sc_recv_ev, g, "would block");
    evcnt_attach_dynamic(&sc->sc_error_ev, EVCNT_KIND_MISC, &sc->sc_recv_ev, g, "error");
    evcnt_attach_dynamic(&sc->sc_pullup_ev, EVCNT_KIND_MISC, &sc->sc_recv_ev, g, "pullup failed");
    evcnt_attach_dynamic(&sc->sc_unsupp_ev, EVCNT_KIND_MISC, &sc->sc_recv_ev, g, "unsupported");
    evcnt_attach_dynamic(&sc->sc_send_ev, EVCNT_KIND_MISC, nullptr, g, "send");
    evcnt_attach_dynamic(&sc->sc_oflow_ev, EVCNT_KIND_MISC, &sc->sc_send_ev, g, "overflow");
}

void evcnt_detach_all(struct gre_softc* sc) {
    evcnt_detach(&sc->sc_oflow_ev);
    evcnt_detach(&sc->sc_send_ev);
    evcnt_detach(&sc->sc_unsupp_ev);
    evcnt_detach(&sc->sc_pullup_ev);
    evcnt_detach(&sc->sc_error_ev);
    evcnt_detach(&sc->sc_block_ev);
    evcnt_detach(&sc->sc_recv_ev);
}

// After the first record changed: record links and tails agree again.
void rcv_sync(struct sockbuffer* sb, struct mbuf* nextrecord) {
    if (sb->sb_mb != nullptr)
        sb->sb_mb->m_nextpkt = nextrecord;
    else
        sb->sb_mb = nextrecord;
    if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    } else if (sb->sb_mb->m_nextpkt == nullptr) {
        sb->sb_lastrecord = sb->sb_mb;
    }
}

// One record's data from the receive buffer, never sleeping; the socket
// is locked (the upcall runs under the socket layer's wake-up).  0 with
// *mp NULL: nothing, the socket can receive no more.
int gre_takeone(struct socket* so, struct mbuf** mp) REQUIRES(*so->so_lock) {
    struct sockbuffer* const sb = &so->so_rcv;
    const struct protosw* const pr = so->so_proto;
    struct lwp* const l = curlwp;
    *mp = nullptr;
    for (;;) {
        int error = sblock(sb, MBUF_NOWAIT);
        if (error != 0) return error;
        struct mbuf* m = sb->sb_mb;
        if (m == nullptr) {
            if (so->so_error != 0) {
                error = so->so_error;
                so->so_error = 0;
            } else if ((so->so_state & SS_CANTRCVMORE) != 0) {
                error = 0;
            } else if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 &&
                       (pr->pr_flags & PR_CONNREQUIRED) != 0) {
                error = ENOTCONN;
            } else {
                error = EWOULDBLOCK;
            }
            sbunlock(sb);
            return error;
        }
        if (l != nullptr) l->l_ru.ru_msgrcv++;
        struct mbuf* const nextrecord = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if ((pr->pr_flags & PR_ADDR) != 0 && m->m_type == MT_SONAME) {
            sbfree(sb, m);
            m = m_free(m);
        }
        while (m != nullptr && m->m_type == MT_CONTROL) {
            struct mbuf* const cm = m;
            m = m->m_next;
            cm->m_next = nullptr;
            sbfree(sb, cm);
            sb->sb_mb = m;
            rcv_sync(sb, nextrecord);
            const struct domain* const dom = pr->pr_domain;
            if (dom != nullptr && dom->dom_dispose != nullptr &&
                mtod(cm, const struct cmsghdr*)->cmsg_type == SCM_RIGHTS) {
                sounlock(so);
                dom->dom_dispose(cm);
                solock(so);
            }
            m_free(cm);
            // The lock was let go: the record may have gone meanwhile.
            if (sb->sb_mb != m) m = nullptr;
        }
        struct mbuf* top = nullptr;
        struct mbuf** tail = &top;
        u_long taken = 0;
        bool eor = false;
        const bool oob = m != nullptr && m->m_type == MT_OOBDATA;
        while (m != nullptr) {
            if ((m->m_type == MT_OOBDATA) != oob) break;
            if (so->so_oobmark != 0 && taken >= so->so_oobmark) break;
            struct mbuf* const next = m->m_next;
            sbfree(sb, m);
            m->m_next = nullptr;
            *tail = m;
            tail = &m->m_next;
            taken += static_cast<u_long>(m->m_len);
            eor = (m->m_flags & M_EOR) != 0;
            m = next;
            if (eor) break;
        }
        so->so_state &= ~SS_RCVATMARK;
        if (so->so_oobmark != 0) {
            so->so_oobmark = so->so_oobmark > taken ? so->so_oobmark - taken : 0;
            if (so->so_oobmark == 0) so->so_state |= SS_RCVATMARK;
        }
        sb->sb_mb = m;
        rcv_sync(sb, nextrecord);
        if (m != nullptr) {
            m_freem(top);
            sbdroprecord(sb);
            sbunlock(sb);
            return ENOMEM;
        }
        if ((pr->pr_flags & PR_WANTRCVD) != 0 && so->so_pcb != nullptr) (void)pr->pr_usrreqs->pr_rcvd(so, 0, l);
        if (top == nullptr && !eor && (so->so_state & SS_CANTRCVMORE) == 0) {
            sbunlock(sb);
            continue;
        }
        sbunlock(sb);
        *mp = top;
        return 0;
    }
}

// In the descriptor thread: a descriptor it held, unless it is gone.
void close_held(int fd) {
    if (fd != -1 && fd_getfile(static_cast<unsigned>(fd)) != nullptr) (void)fd_close(static_cast<unsigned>(fd));
}

void msg_wait(struct gre_softc* sc) REQUIRES(sc->sc_mtx) {
    sc->sc_waiters++;
    cv_wait(&sc->sc_condvar, &sc->sc_mtx);
    sc->sc_waiters--;
}

// The protocol and socket type that the link-0 and link-2 bits choose;
// false for neither bit.
bool flags_to_proto(short flags, int* proto, int* type) {
    switch (flags & (IFF_LINK0 | IFF_LINK2)) {
        case IFF_LINK0:
            *proto = IPPROTO_GRE;
            *type = SOCK_RAW;
            return true;
        case IFF_LINK0 | IFF_LINK2:
            *proto = IPPROTO_UDP;
            *type = SOCK_DGRAM;
            return true;
        case IFF_LINK2:
            *proto = 0;
            *type = 0;
            return true;
        default:
            return false;
    }
}

bool addr_check(const struct gre_soparm* sp) {
    return sockaddr_any(sstocsa(&sp->sp_src)) != nullptr && sockaddr_any(sstocsa(&sp->sp_dst)) != nullptr;
}

// Protocol 0 is installed as it is chosen, the socket staying: only then
// may a socket of any type be handed over, as no encapsulation chosen
// means.
void no_encapsulation(struct gre_softc* sc) {
    sc->sc_soparm.sp_proto = 0;
    sc->sc_soparm.sp_type = 0;
}

// Takes the socket at fd in the calling process into sp and installs sp.
int gre_sosetsock(struct gre_softc* sc, struct gre_soparm* sp, int fd) {
    if (fd < 0) return EBADF;
    const auto ufd = static_cast<unsigned>(fd);
    struct file* const fp = fd_getfile(ufd);
    if (fp == nullptr) return EBADF;
    int error = 0;
    struct socket* so = nullptr;
    struct mbuf* m = nullptr;
    struct sockaddr_storage src, dst;
    if (fp->f_type != FTYPE_SOCKET) {
        error = ENOTSOCK;
        goto out;
    }
    so = static_cast<struct socket*>(fp->f_data);
    {
        const struct protosw* const pr = so->so_proto;
        if ((pr->pr_flags & PR_ATOMIC) == 0 || (sp->sp_type != 0 && so->so_type != sp->sp_type) ||
            (sp->sp_proto != 0 && pr->pr_protocol != 0 && pr->pr_protocol != sp->sp_proto)) {
            error = EINVAL;
            goto out;
        }
        m = getsombuf(so, MT_SONAME);
        if (m == nullptr) {
            error = ENOBUFS;
            goto out;
        }
        memset(&src, 0, sizeof src);
        memset(&dst, 0, sizeof dst);
        solock(so);
        m->m_len = 0;
        error = pr->pr_usrreqs->pr_sockaddr(so, m);
        if (error == 0) error = copy_addr(&src, mtod(m, const struct sockaddr*));
        if (error == 0) {
            m->m_len = 0;
            error = pr->pr_usrreqs->pr_peeraddr(so, m);
        }
        if (error == 0) error = copy_addr(&dst, mtod(m, const struct sockaddr*));
        sounlock(so);
        m_freem(m);
        if (error != 0) goto out;
    }
    if (!gre_fp_send(sc, GRE_M_SETFP, fp)) {
        error = EBUSY;
        goto out;
    }
    sp->sp_src = src;
    sp->sp_dst = dst;
    sp->sp_so = so;
out:
    fd_putfile(ufd);
    if (error == 0) {
        sc->sc_if.if_flags &= static_cast<short>(~IFF_RUNNING);
        gre_reconf(sc, sp);
    }
    return error;
}

// Makes the socket sp describes, bound and connected, and installs it;
// with the interface down or an address unset installs sp alone.
int gre_socreate(struct gre_softc* sc, struct gre_soparm* sp) {
    struct ifnet* const ifp = &sc->sc_if;
    if ((ifp->if_flags & IFF_UP) == 0 || gre_is_nullconf(sp)) {
        ifp->if_flags &= static_cast<short>(~IFF_RUNNING);
        gre_reconf(sc, sp);
        return 0;
    }
    struct lwp* const l = curlwp;
    int fd;
    int error = fsocreate(sp->sp_src.ss_family, nullptr, sp->sp_type, sp->sp_proto, &fd);
    if (error != 0) return error;
    const auto ufd = static_cast<unsigned>(fd);
    struct socket* so;
    error = fd_getsock(ufd, &so);
    if (error != 0) {
        if (fd_getfile(ufd) != nullptr) (void)fd_close(ufd);
        return error;
    }
    struct mbuf* const m = getsombuf(so, MT_SONAME);
    if (m == nullptr) {
        (void)fd_close(ufd);
        return ENOBUFS;
    }
    m->m_len = sp->sp_src.ss_len;
    memcpy(mtod(m, void*), &sp->sp_src, sp->sp_src.ss_len);
    error = sobind(so, m, l);
    if (error == 0) {
        m->m_len = sp->sp_dst.ss_len;
        memcpy(mtod(m, void*), &sp->sp_dst, sp->sp_dst.ss_len);
        solock(so);
        error = soconnect(so, m, l);
        sounlock(so);
    }
    if (error != 0) {
        m_freem(m);
        (void)fd_close(ufd);
        return error;
    }
    const int ttl = ip_gre_ttl;
    const int one = 1;
    (void)so_setsockopt(l, so, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    (void)so_setsockopt(l, so, SOL_SOCKET, SO_NO_HEADER, &one, sizeof one);
    m_freem(m);
    fd_putfile(ufd);
    error = gre_sosetsock(sc, sp, fd);
    if (fd_getfile(ufd) != nullptr) (void)fd_close(ufd);
    return error;
}

}  // namespace

struct if_clone gre_cloner = IF_CLONE_INITIALIZER("gre", gre_clone_create, gre_clone_destroy);

void greattach(int) { if_clone_attach(&gre_cloner); }

int gre_clone_create(struct if_clone* ifc, int unit) {
    const struct sockaddr* any = sockaddr_any_by_family(AF_INET);
    if (any == nullptr) any = sockaddr_any_by_family(AF_INET6);
    // Neither family: no tunnel address could ever be set.
    if (any == nullptr) return EAFNOSUPPORT;
    auto* sc = static_cast<struct gre_softc*>(kmem_zalloc(sizeof(struct gre_softc), KM_SLEEPOK));
    struct ifnet* const ifp = &sc->sc_if;
    mutex_init(&sc->sc_mtx, MUTEX_DRIVER, SPL_SOFTNET);
    cv_init(&sc->sc_condvar, "gre fp");
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_type = IFT_TUNNEL_GRE;
    ifp->if_hdrlen = GRE_HDRLEN;
    ifp->if_mtu = GRE_MTU;
    ifp->if_addrlen = 0;
    ifp->if_dlt = DLT_NULL;
    ifp->if_flags = static_cast<short>(IFF_POINTOPOINT | IFF_MULTICAST);
    ifp->if_output = gre_output;
    ifp->if_ioctl = gre_ioctl;
    memcpy(&sc->sc_soparm.sp_src, any, any->sa_len);
    memcpy(&sc->sc_soparm.sp_dst, any, any->sa_len);
    sc->sc_soparm.sp_proto = IPPROTO_GRE;
    sc->sc_soparm.sp_type = SOCK_RAW;
    sc->sc_fd = -1;
    sc->sc_nextfd = -1;
    const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, gre_fp_recvloop, sc, nullptr, "%s",
                                     ifp->if_xname);
    if (error != 0) {
        cv_destroy(&sc->sc_condvar);
        mutex_destroy(&sc->sc_mtx);
        kmem_free(sc, sizeof(*sc));
        return error;
    }
    evcnt_attach_all(sc);
    // The queue keeps one slot free: one more slot than packets held.
    sc->sc_snd.bq_q = pcq_create(GRE_SNDQ_LEN + 1, KM_SLEEPOK);
    ifp->if_flags = kGreFlags;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, sizeof(uint32_t), &ifp->if_bpf);
    return 0;
}

int gre_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    bpf_detach(ifp);
    const int s = splnet();
    if_detach(ifp);
    gre_reconf(sc, nullptr);
    mutex_enter(&sc->sc_mtx);
    while (sc->sc_msg != GRE_M_NONE) msg_wait(sc);
    sc->sc_msg = GRE_M_STOP;
    cv_broadcast(&sc->sc_condvar);
    // The thread clears the message as it leaves; until then it may still
    // be reading the record.
    while (sc->sc_msg == GRE_M_STOP || sc->sc_waiters > 0) cv_wait(&sc->sc_condvar, &sc->sc_mtx);
    mutex_exit(&sc->sc_mtx);
    splx(s);
    cv_destroy(&sc->sc_condvar);
    mutex_destroy(&sc->sc_mtx);
    gre_bufq_purge(&sc->sc_snd);
    pcq_destroy(sc->sc_snd.bq_q);
    evcnt_detach_all(sc);
    kmem_free(sc, sizeof(*sc));
    return 0;
}

int gre_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    int error = 0;
    uint16_t ptype;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        m_freem(m);
        error = ENETDOWN;
        goto end;
    }
    // The tunnel's own send routed back into the tunnel (its remote end
    // reached through itself): queueing it again would keep greintr
    // draining a queue it refills, each pass a larger packet, for ever.
    if (struct lwp* const self = curlwp; self != nullptr && __atomic_load_n(&sc->sc_sender, __ATOMIC_RELAXED) == self) {
        m_freem(m);
        error = ELOOP;
        goto end;
    }
    if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, dst->sa_family, m);
    m->m_flags &= ~(M_BCAST | M_MCAST);
    switch (dst->sa_family) {
        case AF_APPLETALK:
            ptype = GRE_PROTO_ATALK;
            break;
        case AF_INET6:
            ptype = GRE_PROTO_IPV6;
            break;
        case AF_INET:
            ptype = GRE_PROTO_IP;
            break;
        default:
            ifp->if_snd.ifq_drops++;
            m_freem(m);
            error = EAFNOSUPPORT;
            goto end;
    }
    if (M_LEADINGSPACE(m) >= static_cast<int>(sizeof(struct gre_h)) && !M_READONLY(m)) {
        m->m_data -= sizeof(struct gre_h);
        m->m_len += static_cast<int>(sizeof(struct gre_h));
        m->m_pkthdr.pktlen += static_cast<int>(sizeof(struct gre_h));
    } else {
        m = m_prepend(m, sizeof(struct gre_h), MBUF_NOWAIT);
        if (m == nullptr) {
            ifp->if_snd.ifq_drops++;
            error = ENOBUFS;
            goto end;
        }
    }
    {
        auto* gh = mtod(m, struct gre_h*);
        gh->flags = 0;
        gh->ptype = htons(ptype);
    }
    ifp->if_opackets++;
    ifp->if_obytes += static_cast<uint64_t>(m->m_pkthdr.pktlen);
    m->m_pkthdr.csum_flags = 0;
    m->m_pkthdr.csum_data = 0;
    if (!pcq_put(sc->sc_snd.bq_q, m)) {
        sc->sc_oflow_ev.ev_count++;
        sc->sc_snd.bq_drops++;
        m_freem(m);
        error = ENOBUFS;
        goto end;
    }
    softint_schedule(sc->sc_si);
    return 0;
end:
    ifp->if_oerrors++;
    return error;
}

void greintr(void* arg) {
    auto* sc = static_cast<struct gre_softc*>(arg);
    struct socket* const so = sc->sc_soparm.sp_so;
    struct lwp* const l = curlwp;
    sc->sc_send_ev.ev_count++;
    while (auto* m = static_cast<struct mbuf*>(pcq_get(sc->sc_snd.bq_q))) {
        if (so == nullptr) {
            m_freem(m);
            continue;
        }
        const long len = m->m_pkthdr.pktlen;
        if (l != nullptr && l->l_proc != nullptr) l->l_ru.ru_msgsnd++;
        solock(so);
        if (sblock(&so->so_snd, MBUF_NOWAIT) != 0) {
            sounlock(so);
            m_freem(m);
            continue;
        }
        bool sent = false;
        if ((so->so_state & SS_CANTSENDMORE) != 0) {
        } else if (so->so_error != 0) {
            so->so_error = 0;
        } else if ((so->so_state & SS_ISCONNECTED) == 0) {
        } else if (len > static_cast<long>(so->so_snd.sb_hiwat) || len > sbspace(&so->so_snd)) {
        } else {
            __atomic_store_n(&sc->sc_sender, l, __ATOMIC_RELAXED);
            (void)so->so_proto->pr_usrreqs->pr_send(so, m, nullptr, nullptr, l);
            __atomic_store_n(&sc->sc_sender, nullptr, __ATOMIC_RELAXED);
            sent = true;
        }
        if (!sent) m_freem(m);
        sbunlock(&so->so_snd);
        sounlock(so);
    }
}

void gre_receive(struct socket* so, void* arg, int, int) REQUIRES(*so->so_lock) {
    auto* sc = static_cast<struct gre_softc*>(arg);
    struct ifnet* const ifp = &sc->sc_if;
    sc->sc_recv_ev.ev_count++;
    struct mbuf* m;
    const int error = gre_takeone(so, &m);
    if (error == EWOULDBLOCK) {
        sc->sc_block_ev.ev_count++;
        return;
    }
    if (error != 0 || m == nullptr) {
        sc->sc_error_ev.ev_count++;
        return;
    }
    // A record's data need not begin with a packet header (a stream of
    // mbufs appended as a record): the queues below want one.
    if ((m->m_flags & M_PKTHDR) == 0) {
        struct mbuf* const h = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (h == nullptr) {
            m_freem(m);
            sc->sc_pullup_ev.ev_count++;
            return;
        }
        h->m_len = 0;
        h->m_next = m;
        m = h;
    }
    int total = 0;
    for (const struct mbuf* n = m; n != nullptr; n = n->m_next) total += n->m_len;
    m->m_pkthdr.pktlen = total;
    m = m_pullup(m, sizeof(struct gre_h));
    if (m == nullptr) {
        sc->sc_pullup_ev.ev_count++;
        return;
    }
    const int len = m->m_pkthdr.pktlen;
    ifp->if_ipackets++;
    ifp->if_ibytes += static_cast<uint64_t>(len);
    const auto* gh = mtod(m, const struct gre_h*);
    const uint16_t flags = ntohs(gh->flags);
    int hlen = sizeof(struct gre_h);
    if ((flags & (GRE_CP | GRE_RP)) != 0) hlen += 4;
    if ((flags & GRE_KP) != 0) hlen += 4;
    if ((flags & GRE_SP) != 0) hlen += 4;
    if ((flags & GRE_RP) != 0) {
        ifp->if_ierrors++;
        sc->sc_unsupp_ev.ev_count++;
        m_freem(m);
        return;
    }
    pktqueue_t* pktq = nullptr;
    uint32_t af;
    switch (ntohs(gh->ptype)) {
        case GRE_PROTO_IP:
            pktq = ip_pktq;
            af = AF_INET;
            break;
        case GRE_PROTO_IPV6:
            pktq = ip6_pktq;
            af = AF_INET6;
            break;
        case GRE_PROTO_ATALK:
            af = AF_APPLETALK;
            break;
        default:
            ifp->if_noproto++;
            sc->sc_unsupp_ev.ev_count++;
            m_freem(m);
            return;
    }
    if (hlen > len) {
        m_freem(m);
        ifp->if_ierrors++;
        return;
    }
    m_adj(m, hlen);
    if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, af, m);
    m->m_pkthdr.rcvif = ifp;
    if (af != AF_APPLETALK) {
        // The family's queue is absent while that protocol is.
        if (pktq == nullptr || !pktq_enqueue(pktq, m, 0)) m_freem(m);
        return;
    }
    {
        const int s = splnet();
        if (IF_QFULL(&atintrq1)) {
            IF_DROP(&atintrq1);
            splx(s);
            m_freem(m);
        } else {
            if_enqueue_tail(&atintrq1, m);
            splx(s);
        }
    }
    schednetisr(NETISR_ATALK);
}

void gre_bufq_purge(struct gre_bufq* bq) {
    while (auto* m = static_cast<struct mbuf*>(pcq_get(bq->bq_q))) m_freem(m);
}

void gre_clearconf(struct gre_soparm* sp, bool force) {
    if (force || sp->sp_bysock) {
        set_any(&sp->sp_src);
        set_any(&sp->sp_dst);
        sp->sp_bysock = false;
    }
    sp->sp_so = nullptr;
}

bool sockaddr_is_anyaddr(const struct sockaddr* sa) {
    socklen_t anylen = 0;
    socklen_t len = 0;
    const void* const anyaddr = sockaddr_anyaddr(sa, &anylen);
    if (anyaddr == nullptr) return false;
    const void* const addr = sockaddr_const_addr(sa, &len);
    if (addr == nullptr || len > anylen) return false;
    return memcmp(addr, anyaddr, len) == 0;
}

bool gre_is_nullconf(const struct gre_soparm* sp) {
    return sockaddr_is_anyaddr(sstocsa(&sp->sp_src)) || sockaddr_is_anyaddr(sstocsa(&sp->sp_dst));
}

// A socket being replaced is detached (upcall and soft interrupt gone)
// before the thread lets its descriptor go; a handed-over socket's
// descriptor becomes the installed one's only in that same step, so the
// installed socket's descriptor is held for as long as it is installed.
void gre_reconf(struct gre_softc* sc, const struct gre_soparm* newsoparm) {
    struct ifnet* const ifp = &sc->sc_if;
    for (;;) {
        struct socket* const so = sc->sc_soparm.sp_so;
        if (so != nullptr) {
            solock(so);
            so->so_rcv.sb_flags &= ~SB_UPCALL;
            so->so_upcall = nullptr;
            so->so_upcallarg = nullptr;
            sounlock(so);
            if (sc->sc_si != nullptr) softint_disestablish(sc->sc_si);
            sc->sc_si = nullptr;
        }
        mutex_enter(&sc->sc_mtx);
        const bool held = sc->sc_fd != -1 || sc->sc_nextfd != -1;
        mutex_exit(&sc->sc_mtx);
        if (so != nullptr || held) (void)gre_fp_send(sc, GRE_M_DELFP, nullptr);
        if (so != nullptr) gre_clearconf(&sc->sc_soparm, false);
        if (newsoparm != nullptr) {
            sc->sc_soparm = *newsoparm;
            newsoparm = nullptr;
        }
        struct socket* const nso = sc->sc_soparm.sp_so;
        if (nso == nullptr) break;
        sc->sc_si = softint_establish(SOFTINT_NET, greintr, sc);
        solock(nso);
        nso->so_upcallarg = sc;
        nso->so_upcall = gre_receive;
        nso->so_rcv.sb_flags |= SB_UPCALL;
        sounlock(nso);
        // Down, or nothing to send from: the new socket goes again, the
        // addresses stay.
        if ((ifp->if_flags & IFF_UP) != 0 && sc->sc_si != nullptr) break;
    }
    if (sc->sc_soparm.sp_so != nullptr) {
        ifp->if_flags |= IFF_RUNNING;
    } else {
        gre_bufq_purge(&sc->sc_snd);
        ifp->if_flags &= static_cast<short>(~IFF_RUNNING);
    }
}

bool gre_fp_send(struct gre_softc* sc, enum gre_msg msg, struct file* fp) {
    mutex_enter(&sc->sc_mtx);
    while (sc->sc_msg != GRE_M_NONE) msg_wait(sc);
    sc->sc_fp = fp;
    sc->sc_msg = msg;
    cv_broadcast(&sc->sc_condvar);
    while (sc->sc_msg != GRE_M_STOP && sc->sc_msg != GRE_M_OK && sc->sc_msg != GRE_M_ERR) msg_wait(sc);
    const int answer = sc->sc_msg;
    sc->sc_msg = GRE_M_NONE;
    sc->sc_fp = nullptr;
    cv_broadcast(&sc->sc_condvar);
    mutex_exit(&sc->sc_mtx);
    return answer != GRE_M_ERR;
}

void gre_fp_recvloop(void* arg) {
    auto* sc = static_cast<struct gre_softc*>(arg);
    mutex_enter(&sc->sc_mtx);
    for (;;) {
        const int msg = sc->sc_msg;
        struct file* const fp = sc->sc_fp;
        int closefd = -1;
        int closefd2 = -1;
        switch (msg) {
            case GRE_M_DELFP:
                closefd = sc->sc_fd;
                sc->sc_fd = sc->sc_nextfd;
                sc->sc_nextfd = -1;
                break;
            case GRE_M_STOP:
                closefd = sc->sc_fd;
                closefd2 = sc->sc_nextfd;
                sc->sc_fd = sc->sc_nextfd = -1;
                mutex_exit(&sc->sc_mtx);
                close_held(closefd);
                close_held(closefd2);
                mutex_enter(&sc->sc_mtx);
                sc->sc_msg = GRE_M_NONE;
                cv_broadcast(&sc->sc_condvar);
                mutex_exit(&sc->sc_mtx);
                kthread_exit(0);
                return;
            case GRE_M_SETFP: {
                mutex_exit(&sc->sc_mtx);
                int nfd = -1;
                const int error = fd_dup(fp, 0, &nfd, false);
                mutex_enter(&sc->sc_mtx);
                if (error != 0) {
                    sc->sc_msg = GRE_M_ERR;
                    cv_broadcast(&sc->sc_condvar);
                    continue;
                }
                closefd = sc->sc_nextfd;
                sc->sc_nextfd = nfd;
                break;
            }
            default:
                msg_wait(sc);
                continue;
        }
        mutex_exit(&sc->sc_mtx);
        close_held(closefd);
        mutex_enter(&sc->sc_mtx);
        sc->sc_msg = GRE_M_OK;
        cv_broadcast(&sc->sc_condvar);
    }
}

int gre_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    auto* ifr = static_cast<struct ifreq*>(data);
    auto* lifr = static_cast<struct if_linkaddrreq*>(data);
    switch (cmd) {
        case GRESADDRS:
        case GRESADDRD:
        case GRESPROTO:
        case GRESSOCK:
        case GREDSOCK:
            if (kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE,
                                        KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp, reinterpret_cast<void*>(cmd),
                                        nullptr) != 0)
                return EPERM;
            break;
        default:
            break;
    }
    const int s = splnet();
    struct gre_soparm sp = sc->sc_soparm;
    sp.sp_so = nullptr;
    int error = 0;
    int proto = 0;
    int type = 0;
    switch (cmd) {
        case GRESADDRS:
        case GRESADDRD:
            gre_clearconf(&sp, false);
            error = copy_addr(cmd == GRESADDRS ? &sp.sp_src : &sp.sp_dst, &ifr->ifr_addr);
            if (error == 0 && !addr_check(&sp)) error = EINVAL;
            if (error == 0) error = gre_socreate(sc, &sp);
            break;
        case SIOCSLIFPHYADDR: {
            const auto* src = reinterpret_cast<const struct sockaddr*>(&lifr->iflr_addr);
            const auto* dst = reinterpret_cast<const struct sockaddr*>(&lifr->iflr_dstaddr);
            if (src->sa_family != dst->sa_family) {
                error = EAFNOSUPPORT;
                break;
            }
            error = copy_addr(&sp.sp_src, src);
            if (error == 0) error = copy_addr(&sp.sp_dst, dst);
            if (error == 0 && !addr_check(&sp)) error = EINVAL;
            if (error == 0) error = gre_socreate(sc, &sp);
            break;
        }
        case SIOCGLIFPHYADDR:
            if (gre_is_nullconf(&sc->sc_soparm)) {
                error = EADDRNOTAVAIL;
                break;
            }
            memcpy(&lifr->iflr_addr, &sc->sc_soparm.sp_src, sizeof(lifr->iflr_addr));
            memcpy(&lifr->iflr_dstaddr, &sc->sc_soparm.sp_dst, sizeof(lifr->iflr_dstaddr));
            break;
        case GREGADDRS:
            error = ifreq_setaddr(cmd, ifr, sstocsa(&sc->sc_soparm.sp_src));
            break;
        case GREGADDRD:
            error = ifreq_setaddr(cmd, ifr, sstocsa(&sc->sc_soparm.sp_dst));
            break;
        case GRESPROTO: {
            gre_clearconf(&sp, false);
            const int oproto = sp.sp_proto;
            const int otype = sp.sp_type;
            proto = static_cast<uint16_t>(ifr->ifr_flags);
            switch (proto) {
                case IPPROTO_UDP:
                    ifp->if_flags |= IFF_LINK0 | IFF_LINK2;
                    type = SOCK_DGRAM;
                    break;
                case IPPROTO_GRE:
                    ifp->if_flags |= IFF_LINK0;
                    ifp->if_flags &= static_cast<short>(~IFF_LINK2);
                    type = SOCK_RAW;
                    break;
                case 0:
                    ifp->if_flags &= static_cast<short>(~IFF_LINK0);
                    ifp->if_flags |= IFF_LINK2;
                    type = 0;
                    break;
                default:
                    error = EPROTONOSUPPORT;
                    break;
            }
            if (error != 0) break;
            sp.sp_proto = proto;
            sp.sp_type = type;
            if (proto == 0) no_encapsulation(sc);
            if ((proto == oproto || proto == 0) && (type == otype || type == 0)) break;
            if (proto == IPPROTO_UDP || proto == IPPROTO_GRE) error = gre_socreate(sc, &sp);
            break;
        }
        case GREGPROTO:
            ifr->ifr_flags = static_cast<short>(sc->sc_soparm.sp_proto);
            break;
        case GRESSOCK:
            gre_clearconf(&sp, true);
            ifp->if_flags |= IFF_UP;
            sp.sp_bysock = true;
            error = gre_sosetsock(sc, &sp, static_cast<int>(ifr->ifr_value));
            break;
        case GREDSOCK:
            if (sp.sp_bysock) ifp->if_flags &= static_cast<short>(~IFF_UP);
            gre_clearconf(&sp, false);
            error = gre_socreate(sc, &sp);
            break;
        case SIOCDIFPHYADDR:
            gre_clearconf(&sp, true);
            ifp->if_flags &= static_cast<short>(~IFF_UP);
            error = gre_socreate(sc, &sp);
            break;
        case SIOCINITIFADDR:
            if ((ifp->if_flags & IFF_UP) != 0) break;
            gre_clearconf(&sp, false);
            ifp->if_flags |= IFF_UP;
            error = gre_socreate(sc, &sp);
            break;
        case SIOCSIFFLAGS:
            error = ifioctl_common(ifp, cmd, data);
            if (error != 0) break;
            if (!flags_to_proto(ifr->ifr_flags, &proto, &type)) {
                error = EINVAL;
                break;
            }
            if (proto == 0) no_encapsulation(sc);
            gre_clearconf(&sp, false);
            if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING) &&
                (proto == sp.sp_proto || proto == 0) && (type == sp.sp_type || type == 0))
                break;
            sp.sp_proto = proto;
            sp.sp_type = type;
            if (proto == IPPROTO_UDP || proto == IPPROTO_GRE) {
                error = gre_socreate(sc, &sp);
                break;
            }
            if ((ifp->if_flags & IFF_UP) == 0 && sc->sc_soparm.sp_so != nullptr) {
                // A handed-over socket goes with the interface going down.
                ifp->if_flags &= static_cast<short>(~IFF_RUNNING);
                gre_reconf(sc, &sp);
            }
            break;
        case SIOCSIFMTU:
            if (ifr->ifr_mtu < kGreMinMtu) {
                error = EINVAL;
                break;
            }
            [[fallthrough]];
        case SIOCGIFMTU:
            error = ifioctl_common(ifp, cmd, data);
            if (error == ENETRESET) error = 0;
            break;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
            if (ifr->ifr_addr.sa_family != AF_INET && ifr->ifr_addr.sa_family != AF_INET6) error = EAFNOSUPPORT;
            break;
        default:
            error = ifioctl_common(ifp, cmd, data);
            break;
    }
    splx(s);
    return error;
}
