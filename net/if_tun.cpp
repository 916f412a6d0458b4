// tun: a layer-3 point-to-point interface coupled to the character device
// of the same unit.  A unit destroyed while its device is open stays on
// tunz_softc_list until the close (or the next creation of that unit), so
// an open descriptor never points at freed memory.

#include "net/if_tun.h"

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet6/in6.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/siginfo.h"
#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/uio.h"

extern "C" {
// Guards the two unit lists. Where both locks are needed it is taken before a unit's tun_lock, as
// in tun_find_unit and tun_clone_destroy; taking them the other way round could deadlock.
kmutex_t tun_softc_lock;
int tundebug = 0;
}

namespace {

struct tun_list_head {
    struct tun_softc* lh_first;
};
tun_list_head tun_softc_list;
// Records whose interface is destroyed but whose device is still open. tun_find_zunit takes them
// off again, for tunclose to free or tun_clone_create to reuse.
tun_list_head tunz_softc_list;

using tun_list = ilist<&tun_softc::tun_list>;

int unit_of(dev_t dev) { return static_cast<int>(devsw_minor(dev)); }

// The queue may have no lock of its own, so a null ifq_lock means nothing to take. The condition
// must match in snd_unlock, which is why the analysis is turned off for both.
void snd_lock(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    if (ifp->if_snd.ifq_lock != nullptr) mutex_enter(ifp->if_snd.ifq_lock);
}
void snd_unlock(struct ifnet* ifp) NO_THREAD_SAFETY_ANALYSIS {
    if (ifp->if_snd.ifq_lock != nullptr) mutex_exit(ifp->if_snd.ifq_lock);
}

struct mbuf* snd_dequeue(struct ifnet* ifp) {
    snd_lock(ifp);
    struct mbuf* m = if_dequeue(&ifp->if_snd);
    snd_unlock(ifp);
    return m;
}

// Length of the first queued packet, not the sum of the queue: with packets of 100 and 1500 bytes
// waiting it gives 100. An empty queue gives 0, so a caller that must tell empty from zero-length
// has to look at the head pointer too.
int snd_head_len(struct ifnet* ifp) {
    snd_lock(ifp);
    const struct mbuf* m = ifp->if_snd.ifq_head;
    const int len = m != nullptr ? m->m_pkthdr.pktlen : 0;
    snd_unlock(ifp);
    return len;
}

void snd_purge(struct ifnet* ifp) {
    snd_lock(ifp);
    if_purge_queue(&ifp->if_snd);
    snd_unlock(ifp);
}

// The record's own parts, once nothing refers to it any more.
void tun_free(struct tun_softc* tp) {
    seldestroy(&tp->tun_rsel);
    seldestroy(&tp->tun_wsel);
    // A record whose soft interrupt was never established has a null handle here.
    if (tp->tun_isih != nullptr) softint_disestablish(tp->tun_isih);
    mutex_destroy(&tp->tun_lock);
    kmem_free(tp, sizeof *tp);
}

bool inet_nonzero(const struct sockaddr* sa) {
    return sa != nullptr && sa->sa_family == AF_INET &&
           reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr != 0;
}

bool inet6_nonzero(const struct sockaddr* sa) {
    return sa != nullptr && sa->sa_family == AF_INET6 &&
           !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr);
}

// The unit lock held.
void tuninit(struct tun_softc* tp) {
    struct ifnet* const ifp = &tp->tun_if;
    if (tundebug) kern::printf("%s: tuninit\n", ifp->if_xname);
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
    tp->tun_flags &= static_cast<uint16_t>(~(TUN_IASET | TUN_DSTADDR));
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        const struct sockaddr* sa = ifa->ifa_addr;
        if (inet_nonzero(sa)) {
            tp->tun_flags |= TUN_IASET;
            if ((ifp->if_flags & IFF_POINTOPOINT) != 0 && inet_nonzero(ifa->ifa_dstaddr))
                tp->tun_flags |= TUN_DSTADDR;
        } else if (inet6_nonzero(sa)) {
            tp->tun_flags |= TUN_IASET;
            if ((ifp->if_flags & IFF_POINTOPOINT) != 0) {
                if (inet6_nonzero(ifa->ifa_dstaddr)) tp->tun_flags |= TUN_DSTADDR;
            } else {
                tp->tun_flags &= static_cast<uint16_t>(~TUN_DSTADDR);
            }
        }
    }
}

// Copies a packet out in order, freeing it; what the buffer cannot take
// is dropped.
int copy_out_packet(struct ifnet* ifp, struct mbuf* m, struct uio* uio) {
    int error = 0;
    // One read takes one packet. For a chain of 200 and 300 bytes and a 250-byte buffer, the loop
    // copies 200, then 50, and frees both mbufs; the last 250 bytes are lost rather than kept for
    // the next read.
    while (m != nullptr && uio->uio_resid > 0 && error == 0) {
        const size_t len = uio->uio_resid < size_t(m->m_len) ? uio->uio_resid : size_t(m->m_len);
        if (len > 0) error = uiomove(mtod(m, void*), len, uio);
        m = m_free(m);
    }
    // Reached with mbufs left when the buffer filled exactly at an mbuf boundary or a copy failed
    // early; m_freem releases the rest of the chain.
    if (m != nullptr) {
        if (tundebug) kern::printf("Dropping mbuf\n");
        m_freem(m);
    }
    if (error != 0) ifp->if_ierrors++;
    return error;
}

// The attach slot is null because tunkqfilter itself hooks the knote up.
const struct filterops tunread_filtops = {1, nullptr, filt_tunrdetach, filt_tunread};
// Writing is reported as possible at once through filt_seltrue. The detach routine is shared with
// the read filter since tunkqfilter puts both kinds of knote on the list in tun_rsel.
const struct filterops tun_seltrue_filtops = {1, nullptr, filt_tunrdetach, filt_seltrue};

}  // namespace

extern "C" {

struct if_clone tun_cloner = IF_CLONE_INITIALIZER("tun", tun_clone_create, tun_clone_destroy);

const struct cdevsw tun_cdevsw = {
    .d_open = tunopen,
    .d_close = tunclose,
    .d_read = tunread,
    .d_write = tunwrite,
    .d_ioctl = tunioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = tunpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = tunkqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

// Must run before a unit is created or looked up, as it sets up the lock and both lists. The
// cloner is registered last, so a create request through it finds them ready.
void tunattach(int) {
    mutex_init(&tun_softc_lock, MUTEX_DEFAULT, SPL_NET);
    tun_list(tun_softc_list).init();
    tun_list(tunz_softc_list).init();
    if_clone_attach(&tun_cloner);
}

// The unit comes back locked, or not at all: a lock the analysis cannot
// name, here and in the device entry points that release it.
struct tun_softc* tun_find_unit(dev_t dev) NO_THREAD_SAFETY_ANALYSIS {
    const int unit = unit_of(dev);
    mutex_enter(&tun_softc_lock);
    struct tun_softc* tp = nullptr;
    for (struct tun_softc* t : tun_list(tun_softc_list))
        if (t->tun_unit == unit) {
            tp = t;
            break;
        }
    // The unit lock is taken before the list lock is let go. tun_clone_destroy needs both to
    // unlink a unit, so it cannot slip in between and free the record just found.
    if (tp != nullptr) mutex_enter(&tp->tun_lock);
    mutex_exit(&tun_softc_lock);
    return tp;
}

// Finds a zombie and unlinks it in one step under the list lock, so the caller becomes its sole
// owner and two callers cannot both get it. The record comes back unlocked, or null if there is
// none.
struct tun_softc* tun_find_zunit(int unit) {
    mutex_enter(&tun_softc_lock);
    struct tun_softc* tp = nullptr;
    for (struct tun_softc* t : tun_list(tunz_softc_list))
        if (t->tun_unit == unit) {
            tp = t;
            break;
        }
    if (tp != nullptr) tun_list::remove(tp);
    mutex_exit(&tun_softc_lock);
    return tp;
}

int tun_clone_create(struct if_clone* ifc, int unit) {
    struct tun_softc* tp = tun_find_zunit(unit);
    if (tp != nullptr) {
        // Just the interface part is wiped. The lock, the select records, the soft interrupt and
        // the flags live on, because a descriptor is still open on this record; TUN_OPEN therefore
        // stays set, and another open gets EBUSY until the old one closes.
        memset(&tp->tun_if, 0, sizeof tp->tun_if);
    } else {
        tp = static_cast<struct tun_softc*>(kmem_zalloc(sizeof *tp, KM_SLEEPOK));
        tp->tun_unit = unit;
        mutex_init(&tp->tun_lock, MUTEX_DEFAULT, SPL_NET);
        selinit(&tp->tun_rsel);
        selinit(&tp->tun_wsel);
    }
    struct ifnet* const ifp = &tp->tun_if;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = tp;
    ifp->if_mtu = TUNMTU;
    ifp->if_type = IFT_TUNNEL;
    ifp->if_flags = IFF_POINTOPOINT;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_output = tun_output;
    ifp->if_ioctl = tun_ioctl;
    ifp->if_dlt = DLT_NULL;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, sizeof(uint32_t), &ifp->if_bpf);
    tp->tun_flags |= TUN_INITED;
    // A reused zombie still has the handle from its first life; establishing a second one would
    // leak the first.
    if (tp->tun_isih == nullptr) tp->tun_isih = softint_establish(SOFTINT_CLOCK, tun_i_softintr, tp);
    mutex_enter(&tun_softc_lock);
    // Linking comes last, since from here on the device entry points can find the unit and expect
    // a complete interface.
    tun_list(tun_softc_list).insert_head(tp);
    mutex_exit(&tun_softc_lock);
    return 0;
}

// Takes the interface down and unlinks the unit, then either frees the record or, if the device is
// open, leaves it for tunclose. The open test and the move between lists happen under both locks,
// so a lookup sees the unit as live or not at all.
int tun_clone_destroy(struct ifnet* ifp) {
    auto* const tp = static_cast<struct tun_softc*>(ifp->if_softc);
    {
        spl_scope<splnet> s;
        snd_purge(ifp);
        ifp->if_flags &= static_cast<short>(~IFF_RUNNING);
    }
    bool zombie = false;
    mutex_enter(&tun_softc_lock);
    mutex_enter(&tp->tun_lock);
    tun_list::remove(tp);
    if ((tp->tun_flags & TUN_OPEN) != 0) {
        zombie = true;
        // tunwrite tests this flag again after copying its data, so a write under way gives up
        // instead of feeding a detached interface.
        tp->tun_flags &= static_cast<uint16_t>(~TUN_INITED);
        tun_list(tunz_softc_list).insert_head(tp);
    }
    mutex_exit(&tun_softc_lock);
    // A sleeping reader is woken so that it looks the unit up again, no longer finds it and
    // returns ENXIO.
    if ((tp->tun_flags & TUN_RWAIT) != 0) {
        tp->tun_flags &= static_cast<uint16_t>(~TUN_RWAIT);
        wakeup(tp);
    }
    selnotify(&tp->tun_rsel, 0, 0);
    // The signal is sent after the unit lock is dropped, so what it needs is copied while the lock
    // still protects it.
    const bool signal = (tp->tun_flags & TUN_ASYNC) != 0 && tp->tun_pgid != 0;
    const int pgid = tp->tun_pgid;
    mutex_exit(&tp->tun_lock);
    if (signal) fownsignal(pgid, SIGIO, POLL_HUP, 0, nullptr);

    bpf_detach(ifp);
    if_detach(ifp);
    // The ifnet is embedded in the record, so freeing has to wait until bpf and the interface
    // layer have let go of it.
    if (!zombie) tun_free(tp);
    return 0;
}

// Opening a missing unit creates it, and a unit has one opener at a time: a second open gets
// EBUSY. Permission is checked first, so a refused caller creates nothing.
int tunopen(dev_t dev, int, int, struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    kauth_cred_t cred = l != nullptr ? l->l_cred : kauth_cred_get();
    if (const int error = kauth_authorize_network(cred, KAUTH_NETWORK_INTERFACE_TUN,
                                                  KAUTH_REQ_NETWORK_INTERFACE_TUN_ADD, nullptr, nullptr, nullptr);
        error != 0)
        return error;
    spl_scope<splnet> s;
    struct tun_softc* tp = tun_find_unit(dev);
    if (tp == nullptr) {
        (void)tun_clone_create(&tun_cloner, unit_of(dev));
        // The result of the creation is ignored; this second lookup decides, and it also returns
        // the unit locked, as the code below expects.
        tp = tun_find_unit(dev);
        if (tp == nullptr) return ENXIO;
    }
    int error = 0;
    if ((tp->tun_flags & TUN_OPEN) != 0) {
        error = EBUSY;
    } else {
        tp->tun_flags |= TUN_OPEN;
        if (tundebug) kern::printf("%s: open\n", tp->tun_if.if_xname);
    }
    mutex_exit(&tp->tun_lock);
    return error;
}

// Ends the open, but leaves a live interface in place for a later open: queued packets are
// dropped, the interface is brought down and its IPv4 and IPv6 routes are removed.
int tunclose(dev_t dev, int, int, struct lwp*) NO_THREAD_SAFETY_ANALYSIS {
    spl_scope<splnet> s;
    // The zombie list is tried first. Such a unit had its interface torn down by
    // tun_clone_destroy, so the record alone remains to be freed.
    if (struct tun_softc* z = tun_find_zunit(unit_of(dev)); z != nullptr) {
        tun_free(z);
        return 0;
    }
    struct tun_softc* tp = tun_find_unit(dev);
    if (tp == nullptr) return 0;
    struct ifnet* const ifp = &tp->tun_if;
    tp->tun_flags &= static_cast<uint16_t>(~TUN_OPEN);
    // With no owner left, tun_i_softintr sends nothing even if it was already scheduled.
    tp->tun_pgid = 0;
    selnotify(&tp->tun_rsel, 0, 0);
    if (tundebug) kern::printf("%s: closed\n", ifp->if_xname);
    // Read under the lock for use below: the routes are deleted as host routes if a peer address
    // was set.
    const bool host_route = (tp->tun_flags & TUN_DSTADDR) != 0;
    mutex_exit(&tp->tun_lock);

    snd_purge(ifp);
    if ((ifp->if_flags & IFF_UP) != 0) {
        if_down(ifp);
        if ((ifp->if_flags & IFF_RUNNING) != 0) {
            struct ifaddr* ifa;
            IFADDR_FOREACH(ifa, ifp) {
                const int af = ifa->ifa_addr != nullptr ? ifa->ifa_addr->sa_family : AF_UNSPEC;
                if (af == AF_INET || af == AF_INET6) (void)rtinit(ifa, RTM_DELETE, host_route ? RTF_HOST : 0);
            }
        }
    }
    return 0;
}

// Queues a packet for the reader, with a prefix if the unit's mode asks for one. The mbuf is
// consumed whatever happens, queued or freed, so the caller must not touch it afterwards.
int tun_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    auto* const tp = static_cast<struct tun_softc*>(ifp->if_softc);
    const int s = splnet();
    mutex_enter(&tp->tun_lock);
    if (tundebug) kern::printf("%s: tun_output\n", ifp->if_xname);
    bool queued = false;
    // TUN_READY is compared as a whole mask; having some of its bits is not enough.
    if ((tp->tun_flags & TUN_READY) != TUN_READY) {
        if (tundebug) kern::printf("%s: not ready 0%o\n", ifp->if_xname, tp->tun_flags);
    } else {
        // Done before a prefix is added, so a listener sees the bare packet and gets the family
        // separately.
        if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, dst->sa_family, m);
        bool keep = true;
        switch (dst->sa_family) {
        case AF_INET:
        case AF_INET6:
            if ((tp->tun_flags & TUN_PREPADDR) != 0) {
                // The whole destination address goes in front, sa_len bytes of it: 16 for an IPv4
                // sockaddr, 28 for an IPv6 one.
                m = m_prepend_len(m, dst->sa_len, MBUF_NOWAIT);
                if (m != nullptr) memcpy(mtod(m, void*), dst, dst->sa_len);
            } else if ((tp->tun_flags & TUN_IFHEAD) != 0) {
                m = m_prepend_len(m, sizeof(uint32_t), MBUF_NOWAIT);
                if (m != nullptr) {
                    // The family travels in network byte order; tunwrite turns it back with ntohl.
                    const uint32_t af = htonl(dst->sa_family);
                    memcpy(mtod(m, void*), &af, sizeof af);
                }
            } else if (dst->sa_family == AF_INET6) {
                // Without a prefix the family cannot be passed along, and tunwrite takes bare
                // packets as IPv4, so IPv6 is dropped in this mode.
                keep = false;
            }
            // A failed prepend has already freed the chain and left m null, which also keeps the
            // final m_freem from running on it.
            if (m == nullptr) {
                IF_DROP(&ifp->if_snd);
                keep = false;
            }
            break;
        case AF_UNSPEC:
            break;
        default:
            keep = false;
            break;
        }
        if (keep) {
            snd_lock(ifp);
            if (IF_QFULL(&ifp->if_snd)) {
                IF_DROP(&ifp->if_snd);
                snd_unlock(ifp);
                ifp->if_collisions++;
            } else {
                // The length is read before the packet is queued. Once the queue lock is released
                // a purge, which does not take the unit lock, may free the mbuf.
                const int len = m->m_pkthdr.pktlen;
                if_enqueue_tail(&ifp->if_snd, m);
                snd_unlock(ifp);
                queued = true;
                ifp->if_opackets++;
                ifp->if_obytes += uint64_t(len);
            }
        }
    }
    if (queued) {
        // The flag is cleared with the wakeup, so further packets cause no more wakeups until a
        // reader sleeps again.
        if ((tp->tun_flags & TUN_RWAIT) != 0) {
            tp->tun_flags &= static_cast<uint16_t>(~TUN_RWAIT);
            wakeup(tp);
        }
        // The signal is left to a soft interrupt, as this point holds the unit lock at splnet.
        if ((tp->tun_flags & TUN_ASYNC) != 0 && tp->tun_pgid != 0) softint_schedule(tp->tun_isih);
        selnotify(&tp->tun_rsel, 0, 0);
    }
    mutex_exit(&tp->tun_lock);
    splx(s);
    if (!queued && m != nullptr) m_freem(m);
    // A packet this unit cannot carry is its own business: the sender
    // learns nothing, as with a lossy link.
    return 0;
}

void tun_i_softintr(void* arg) {
    auto* const tp = static_cast<struct tun_softc*>(arg);
    // Tested again because async mode may have been turned off, or the device closed, between
    // scheduling and running.
    if ((tp->tun_flags & TUN_ASYNC) != 0 && tp->tun_pgid != 0)
        fownsignal(tp->tun_pgid, SIGIO, POLL_IN, POLLIN | POLLRDNORM, nullptr);
}

int tun_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* const tp = static_cast<struct tun_softc*>(ifp->if_softc);
    auto* const ifr = static_cast<struct ifreq*>(data);
    spl_scope<splnet> s;
    switch (cmd) {
    case SIOCINITIFADDR:
        mutex_enter(&tp->tun_lock);
        tuninit(tp);
        if (tundebug) kern::printf("%s: address set\n", ifp->if_xname);
        mutex_exit(&tp->tun_lock);
        return 0;
    case SIOCSIFBRDADDR:
        if (tundebug) kern::printf("%s: broadcast address set\n", ifp->if_xname);
        return 0;
    case SIOCSIFMTU: {
        // Both limits are themselves accepted.
        if (ifr->ifr_mtu < TUN_MIN_MTU || ifr->ifr_mtu > TUNMTU) return EINVAL;
        const int error = ifioctl_common(ifp, cmd, data);
        if (tundebug) kern::printf("%s: interface mtu set\n", ifp->if_xname);
        // ENETRESET asks the driver to reinitialise; a new MTU needs nothing of the kind here, so
        // it counts as success.
        return error == ENETRESET ? 0 : error;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (ifr == nullptr) return EAFNOSUPPORT;
        // No multicast filter is kept: the request is accepted or refused by address family alone.
        return ifr->ifr_addr.sa_family == AF_INET || ifr->ifr_addr.sa_family == AF_INET6 ? 0 : EAFNOSUPPORT;
    default:
        return ifioctl_common(ifp, cmd, data);
    }
}

int tunioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp*) NO_THREAD_SAFETY_ANALYSIS {
    spl_scope<splnet> s;
    struct tun_softc* tp = tun_find_unit(dev);
    if (tp == nullptr) return ENXIO;
    struct ifnet* const ifp = &tp->tun_if;
    // Read before the command is known, so data must point at a readable int for each request,
    // even those that merely return a value.
    const int v = *static_cast<int*>(data);
    int error = 0;
    switch (cmd) {
    case TUNSDEBUG:
        // The debug switch is global: setting it through one unit affects the others as well.
        tundebug = v;
        break;
    case TUNGDEBUG:
        *static_cast<int*>(data) = tundebug;
        break;
    case TUNSIFMODE: {
        const int mode = v & (IFF_POINTOPOINT | IFF_BROADCAST);
        // Exactly one of the two modes must be given. With both bits set, mode equals neither
        // constant and the request fails with EINVAL, as it does with none.
        if (mode != IFF_POINTOPOINT && mode != IFF_BROADCAST) {
            error = EINVAL;
        } else if ((ifp->if_flags & IFF_UP) != 0) {
            error = EBUSY;
        } else {
            ifp->if_flags &= static_cast<short>(~(IFF_BROADCAST | IFF_POINTOPOINT | IFF_MULTICAST));
            ifp->if_flags |= static_cast<short>(v);
        }
        break;
    }
    case TUNSLMODE:
        if (v != 0) {
            // The two prefix formats exclude each other, so turning one on turns the other off.
            // Turning one off does not bring the other back; packets then go without a prefix.
            tp->tun_flags |= TUN_PREPADDR;
            tp->tun_flags &= static_cast<uint16_t>(~TUN_IFHEAD);
        } else {
            tp->tun_flags &= static_cast<uint16_t>(~TUN_PREPADDR);
        }
        break;
    case TUNSIFHEAD:
        if (v != 0) {
            tp->tun_flags |= TUN_IFHEAD;
            tp->tun_flags &= static_cast<uint16_t>(~TUN_PREPADDR);
        } else {
            tp->tun_flags &= static_cast<uint16_t>(~TUN_IFHEAD);
        }
        break;
    // The answer is the flag's own bit or 0, so callers should test for nonzero rather than for 1.
    case TUNGIFHEAD:
        *static_cast<int*>(data) = (tp->tun_flags & TUN_IFHEAD) != 0 ? TUN_IFHEAD : 0;
        break;
    case FIONBIO:
        if (v != 0)
            tp->tun_flags |= TUN_NBIO;
        else
            tp->tun_flags &= static_cast<uint16_t>(~TUN_NBIO);
        break;
    case FIOASYNC:
        if (v != 0)
            tp->tun_flags |= TUN_ASYNC;
        else
            tp->tun_flags &= static_cast<uint16_t>(~TUN_ASYNC);
        break;
    // Gives the size of the next packet, which is what one read can return, and 0 when none waits.
    case FIONREAD:
        *static_cast<int*>(data) = snd_head_len(ifp);
        break;
    case TIOCSPGRP:
    case FIOSETOWN:
        error = fsetown(&tp->tun_pgid, cmd, data);
        break;
    case TIOCGPGRP:
    case FIOGETOWN:
        error = fgetown(tp->tun_pgid, cmd, data);
        break;
    default:
        error = ENOTTY;
        break;
    }
    mutex_exit(&tp->tun_lock);
    return error;
}

// Returns one packet, sleeping until there is one unless TUN_NBIO is set. The unit is looked up
// afresh after each sleep, since it may be destroyed meanwhile.
int tunread(dev_t dev, struct uio* uio, int) NO_THREAD_SAFETY_ANALYSIS {
    const int s = splnet();
    struct tun_softc* tp = tun_find_unit(dev);
    if (tp == nullptr) {
        splx(s);
        return ENXIO;
    }
    struct ifnet* ifp = &tp->tun_if;
    // Kept to recognise the interface after a sleep: the same unit number may by then belong to a
    // new one with another index.
    const uint16_t index = ifp->if_index;
    if (tundebug) kern::printf("%s: read\n", ifp->if_xname);
    if ((tp->tun_flags & TUN_READY) != TUN_READY) {
        if (tundebug) kern::printf("%s: not ready 0%o\n", ifp->if_xname, tp->tun_flags);
        mutex_exit(&tp->tun_lock);
        splx(s);
        return EHOSTDOWN;
    }
    tp->tun_flags &= static_cast<uint16_t>(~TUN_RWAIT);
    struct mbuf* m;
    while ((m = snd_dequeue(ifp)) == nullptr) {
        if ((tp->tun_flags & TUN_NBIO) != 0) {
            mutex_exit(&tp->tun_lock);
            splx(s);
            return EWOULDBLOCK;
        }
        tp->tun_flags |= TUN_RWAIT;
        // PNORELOCK makes mtsleep return without retaking tun_lock, which may no longer exist by
        // then. That is why the error path has no mutex_exit and why the lookup below must supply
        // the lock. The lock is given up as the sleep begins, so a wakeup from tun_output is not
        // missed.
        if (mtsleep(tp, PCATCH | PNORELOCK | 22, "tunread", 0, &tp->tun_lock) != 0) {
            splx(s);
            return EINTR;
        }
        // The unit may have gone, and its number been taken again.
        tp = tun_find_unit(dev);
        if (tp == nullptr || tp->tun_if.if_index != index) {
            if (tp != nullptr) mutex_exit(&tp->tun_lock);
            splx(s);
            return ENXIO;
        }
        ifp = &tp->tun_if;
    }
    // The packet is off the queue and belongs to this call, so the lock and the raised level are
    // dropped before the copy, which may fault on user memory.
    mutex_exit(&tp->tun_lock);
    splx(s);
    return copy_out_packet(ifp, m, uio);
}

// Takes one packet per write: strips the prefix the mode calls for, copies the rest into an mbuf
// chain and hands it to the input queue of its family. A bare packet is taken as IPv4.
int tunwrite(dev_t dev, struct uio* uio, int) NO_THREAD_SAFETY_ANALYSIS {
    struct tun_softc* tp = tun_find_unit(dev);
    if (tp == nullptr) return ENXIO;
    mutex_exit(&tp->tun_lock);
    struct ifnet* const ifp = &tp->tun_if;
    if (tundebug) kern::printf("%s: tunwrite\n", ifp->if_xname);

    int error = 0;
    uint32_t family = AF_INET;
    if ((tp->tun_flags & TUN_PREPADDR) != 0) {
        if (uio->uio_resid < sizeof(struct sockaddr)) return EIO;
        struct sockaddr dst;
        error = uiomove(&dst, sizeof dst, uio);
        // Of the address just the family is used, but its full length must be consumed or the rest
        // would be read as packet data. With sa_len 28, 16 bytes are read at once and the other 12
        // here.
        if (error == 0 && dst.sa_len > sizeof dst) {
            // The rest of a longer address, a byte at a time.
            for (size_t n = dst.sa_len - sizeof dst; n > 0 && error == 0 && uio->uio_resid > 0; n--) {
                uint8_t c;
                error = uiomove(&c, 1, uio);
            }
        }
        family = dst.sa_family;
    } else if ((tp->tun_flags & TUN_IFHEAD) != 0) {
        if (uio->uio_resid < sizeof(uint32_t)) return EIO;
        uint32_t af = 0;
        error = uiomove(&af, sizeof af, uio);
        family = ntohl(af);
    }
    // The prefix is already consumed, so the limit applies to the packet alone.
    if (uio->uio_resid > TUN_WRITE_MAX) {
        if (tundebug) kern::printf("%s: len=%lu!\n", ifp->if_xname, static_cast<unsigned long>(uio->uio_resid));
        return EIO;
    }
    pktqueue_t* pq;
    switch (family) {
    case AF_INET:
        pq = ip_pktq;
        break;
    case AF_INET6:
        pq = ip6_pktq;
        break;
    default:
        return EAFNOSUPPORT;
    }

    // Saved now because uiomove counts uio_resid down to 0 during the copy.
    const int tlen = static_cast<int>(uio->uio_resid);
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    // The first mbuf also carries the packet header and holds MHLEN bytes; later ones hold MLEN. A
    // packet of MHLEN + 10 bytes thus takes two mbufs, the second with 10 bytes.
    int mlen = MHLEN;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    while (error == 0 && uio->uio_resid > 0) {
        m->m_len = static_cast<int>(uio->uio_resid < size_t(mlen) ? uio->uio_resid : size_t(mlen));
        error = uiomove(mtod(m, void*), size_t(m->m_len), uio);
        *mp = m;
        // The mbuf is linked before the copy's error is looked at, so that m_freem(top) below
        // frees it too.
        mp = &m->m_next;
        // A further mbuf is fetched just when bytes remain, so the chain does not end in an empty
        // one.
        if (error == 0 && uio->uio_resid > 0) {
            m = m_get(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                error = ENOBUFS;
                break;
            }
            mlen = MLEN;
        }
    }
    if (top == nullptr) {
        // An empty packet: the header mbuf alone.
        top = m;
        m->m_len = 0;
    }
    // If reading the prefix failed, the loop was skipped and top is the lone header mbuf, freed
    // here like a partly filled chain.
    if (error != 0) {
        m_freem(top);
        ifp->if_ierrors++;
        return error;
    }
    top->m_pkthdr.pktlen = tlen;
    top->m_pkthdr.rcvif = ifp;
    if (ifp->if_bpf != nullptr) bpf_mtap_af(ifp->if_bpf, family, top);

    spl_scope<splnet> s;
    mutex_enter(&tp->tun_lock);
    // The interface may have been destroyed while the data was being copied without the lock, so
    // its state is checked again before the packet goes in.
    if ((tp->tun_flags & TUN_INITED) == 0) {
        mutex_exit(&tp->tun_lock);
        m_freem(top);
        return ENXIO;
    }
    // A queue that refuses the packet leaves it with the caller, which has to free it.
    if (pq == nullptr || !pktq_enqueue(pq, top, 0)) {
        ifp->if_collisions++;
        mutex_exit(&tp->tun_lock);
        m_freem(top);
        return ENOBUFS;
    }
    ifp->if_ipackets++;
    ifp->if_ibytes += uint64_t(tlen);
    mutex_exit(&tp->tun_lock);
    return 0;
}

int tunpoll(dev_t dev, int events, struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    spl_scope<splnet> s;
    struct tun_softc* tp = tun_find_unit(dev);
    // A unit that is gone reports no events rather than an error.
    if (tp == nullptr) return 0;
    struct ifnet* const ifp = &tp->tun_if;
    if (tundebug) kern::printf("%s: tunpoll\n", ifp->if_xname);
    int revents = 0;
    if ((events & (POLLIN | POLLRDNORM)) != 0) {
        const int qlen = ifp->if_snd.ifq_len;
        if (qlen > 0) {
            if (tundebug) kern::printf("%s: tunpoll q=%d\n", ifp->if_xname, qlen);
            revents |= events & (POLLIN | POLLRDNORM);
        } else {
            if (tundebug) kern::printf("%s: tunpoll waiting\n", ifp->if_xname);
            // Recorded under the unit lock, which tun_output also holds while queueing; a packet
            // cannot arrive unnoticed between the length test and this call.
            selrecord(l != nullptr ? l : curlwp, &tp->tun_rsel);
        }
    }
    // Writing does not wait for room, so it is reported as ready whenever asked for.
    revents |= events & (POLLOUT | POLLWRNORM);
    mutex_exit(&tp->tun_lock);
    return revents;
}

void filt_tunrdetach(struct knote* kn) {
    auto* const tp = static_cast<struct tun_softc*>(kn->kn_hook);
    mutex_enter(&tp->tun_lock);
    islist<&knote::kn_selnext>(tp->tun_rsel.sel_klist).remove(kn);
    mutex_exit(&tp->tun_lock);
}

// Takes the queue lock but not tun_lock, because selnotify is called with tun_lock held and can
// run this filter.
int filt_tunread(struct knote* kn, long) {
    auto* const tp = static_cast<struct tun_softc*>(kn->kn_hook);
    const int len = snd_head_len(&tp->tun_if);
    kn->kn_kevent.data = len;
    // The head pointer decides, not the length, so a queued packet of zero length still counts as
    // readable.
    return tp->tun_if.if_snd.ifq_head != nullptr;
}

int tunkqfilter(dev_t dev, struct knote* kn) NO_THREAD_SAFETY_ANALYSIS {
    spl_scope<splnet> s;
    struct tun_softc* tp = tun_find_unit(dev);
    if (tp == nullptr) return 0;
    int error = 0;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        kn->kn_fop = &tunread_filtops;
        break;
    case EVFILT_WRITE:
        kn->kn_fop = &tun_seltrue_filtops;
        break;
    default:
        error = EINVAL;
        break;
    }
    // The knote is hooked up just for a filter accepted above; filt_tunrdetach relies on both
    // kn_hook and the list entry.
    if (error == 0) {
        kn->kn_hook = tp;
        islist<&knote::kn_selnext>(tp->tun_rsel.sel_klist).insert_head(kn);
    }
    mutex_exit(&tp->tun_lock);
    return error;
}

}  // extern "C"
