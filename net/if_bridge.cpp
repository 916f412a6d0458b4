// The Ethernet bridge: its cloner, the members' input hook, the per-bridge
// forwarding queue and its soft interrupt, the members' output path and
// the bridge interface's own hooks.

#include "net/if_bridgevar.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/pfil.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "net/if_dl.h"


extern "C" {

struct bridge_list_head bridge_list;
kmutex_t bridge_list_lock;
struct pool bridge_rtnode_pool;

}  // extern "C"

namespace {

int bridge_clone_create(struct if_clone* ifc, int unit);
int bridge_clone_destroy(struct ifnet* ifp);

struct if_clone bridge_cloner = IF_CLONE_INITIALIZER("bridge", bridge_clone_create, bridge_clone_destroy);

constexpr int kCtlNet = 4;

using bridges = ilist<&bridge_state::sc_list>;

inline const uint8_t* lladdr(const struct ifnet* ifp) {
    return ifp->if_sadl != nullptr ? reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)) : nullptr;
}

inline bool same_addr(const uint8_t* a, const uint8_t* b) { return b != nullptr && libkern::memcmp(a, b, ETHER_ADDR_LEN) == 0; }

inline bool running(const struct ifnet* ifp) { return (ifp->if_flags & IFF_RUNNING) != 0; }

inline bool stp_blocked(const struct bridge_member* bif) {
    return (bif->bif_flags & BRIDGE_MEMBER_STP) != 0 && bridge_member_blocked(bif);
}

// Disabled or blocking only: a listening or learning port still has frames
// relayed to it on the forwarding side.
inline bool stp_closed(const struct bridge_member* bif) {
    return (bif->bif_flags & BRIDGE_MEMBER_STP) != 0 &&
           (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_BLOCKING);
}

inline struct bridge_member* member_of(const struct ifnet* ifp) {
    return static_cast<struct bridge_member*>(ifp->if_bridgeif);
}

// The interface behind which addr was learned, or null.
struct ifnet* rt_lookup_if(struct bridge_state* sc, const uint8_t* addr) {
    mutex_enter(sc->sc_rtlist_lock);
    struct bridge_rtnode* brt = bridge_rtnode_lookup(sc, addr);
    struct ifnet* ifp = brt != nullptr ? brt->brt_ifp : nullptr;
    mutex_exit(sc->sc_rtlist_lock);
    return ifp;
}

void attach_sysctl(struct bridge_state* sc) {
    struct ifnet* ifp = &sc->sc_if;
    struct sysctllog** log = &ifp->if_sysctl_log;
    const struct sysctlnode *rnode = nullptr, *qnode = nullptr;
    const int perm = SYSCTL_F_PERMANENT;
    if (sysctl_createv(log, 0, nullptr, &rnode, perm, SYSCTL_T_NODE, "interfaces", "Per-interface controls",
                       nullptr, 0, nullptr, 0, kCtlNet, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &rnode, &rnode, perm, SYSCTL_T_NODE, ifp->if_xname, "Interface controls", nullptr,
                       0, nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &rnode, &qnode, perm, SYSCTL_T_NODE, "fwdq", "Protocol input queue controls",
                       nullptr, 0, nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &qnode, nullptr, perm | SYSCTL_F_READONLY, SYSCTL_T_INT, "len",
                       "Current forwarding queue length", bridge_sysctl_fwdq_items, 0, sc, 0, SYSCTL_OP_CREATE,
                       SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &qnode, nullptr, perm | SYSCTL_F_READWRITE, SYSCTL_T_INT, "maxlen",
                       "Maximum allowed forwarding queue length", bridge_sysctl_fwdq_maxlen, 0, sc, 0,
                       SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &qnode, nullptr, perm | SYSCTL_F_READONLY, SYSCTL_T_INT, "drops",
                       "Packets dropped due to full forwarding queue", bridge_sysctl_fwdq_drops, 0, sc, 0,
                       SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0)
        aprint_error("%s: could not attach sysctl nodes\n", ifp->if_xname);
}

int bridge_clone_create(struct if_clone* ifc, int unit) {
    auto* sc = static_cast<struct bridge_state*>(kmem_zalloc(sizeof(struct bridge_state), KM_SLEEPOK));
    // A bridge without its table would fault on the first frame: refuse it.
    sc->sc_rthash = static_cast<struct bridge_rthead*>(
        kmem_zalloc(BRIDGE_RTHASH_SIZE * sizeof(struct bridge_rthead), KM_NONBLOCK));
    if (sc->sc_rthash == nullptr) {
        kmem_free(sc, sizeof(*sc));
        return ENOMEM;
    }
    sc->sc_fwd_pktq = pktq_create(BRIDGE_FWDQ_MAXLEN, bridge_forward, sc);
    if (sc->sc_fwd_pktq == nullptr) {
        kmem_free(sc->sc_rthash, BRIDGE_RTHASH_SIZE * sizeof(struct bridge_rthead));
        kmem_free(sc, sizeof(*sc));
        return ENOMEM;
    }
    sc->sc_rthash_key = cprng_fast32();
    sc->sc_rtlist_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NET);

    sc->sc_brtmax = BRIDGE_RTABLE_MAX;
    sc->sc_brttimeout = BRIDGE_RTABLE_TIMEOUT;
    sc->sc_bridge_max_age = BSTP_DEFAULT_MAX_AGE;
    sc->sc_bridge_hello_time = BSTP_DEFAULT_HELLO_TIME;
    sc->sc_bridge_forward_delay = BSTP_DEFAULT_FORWARD_DELAY;
    sc->sc_bridge_priority = BSTP_DEFAULT_BRIDGE_PRIORITY;
    sc->sc_hold_time = BSTP_DEFAULT_HOLD_TIME;
    callout_init(&sc->sc_brcallout, 0);
    callout_init(&sc->sc_bstpcallout, 0);

    struct ifnet* ifp = &sc->sc_if;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_mtu = ETHERMTU;
    ifp->if_ioctl = bridge_ioctl;
    ifp->if_output = bridge_output;
    ifp->if_start = bridge_start;
    ifp->if_stop = bridge_stop;
    ifp->if_init = bridge_init;
    ifp->if_type = IFT_BRIDGE;
    ifp->if_addrlen = 0;
    ifp->if_dlt = DLT_EN10MB;
    ifp->if_hdrlen = ETHER_HDR_LEN;

    attach_sysctl(sc);
    if_attach(ifp);
    if_alloc_sadl(ifp);

    mutex_enter(&bridge_list_lock);
    bridges(bridge_list).insert_head(sc);
    mutex_exit(&bridge_list_lock);
    return 0;
}

int bridge_clone_destroy(struct ifnet* ifp) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_softc);
    pktq_barrier(sc->sc_fwd_pktq);

    const int s = splnet();
    bridge_stop(ifp, 1);
    while (struct bridge_member* bif = sc->sc_iflist.lh_first) {
        struct ifnet* mifp = bif->bif_ifp;
        bridge_delete_member(sc, bif);
        if (mifp->if_type == IFT_ETHER) (void)ifpromisc(mifp, 0);
    }
    mutex_enter(&bridge_list_lock);
    bridges::remove(sc);
    mutex_exit(&bridge_list_lock);
    splx(s);

    if_detach(ifp);
    pktq_flush(sc->sc_fwd_pktq);
    pktq_destroy(sc->sc_fwd_pktq);
    (void)callout_halt(&sc->sc_brcallout, nullptr);
    (void)callout_halt(&sc->sc_bstpcallout, nullptr);
    callout_destroy(&sc->sc_brcallout);
    callout_destroy(&sc->sc_bstpcallout);
    bridge_rtflush(sc, 1);
    kmem_free(sc->sc_rthash, BRIDGE_RTHASH_SIZE * sizeof(struct bridge_rthead));
    (void)mutex_obj_free(sc->sc_rtlist_lock);
    kmem_free(sc, sizeof(*sc));
    return 0;
}

// Floods m to the members of sc for bridge_forward: true when m itself
// was sent.
bool flood_forward(struct bridge_state* sc, struct ifnet* src_if, struct mbuf* m, bool bmcast) {
    bool used = false;
    for (struct bridge_member* bif = sc->sc_iflist.lh_first; bif != nullptr; bif = bif->bif_next.le_next) {
        struct ifnet* dst_if = bif->bif_ifp;
        if (dst_if == src_if) continue;
        if (stp_closed(bif)) continue;
        if (!bmcast && (bif->bif_flags & BRIDGE_MEMBER_DISCOVER) == 0) continue;
        if (!running(dst_if)) continue;
        struct mbuf* mc;
        if (bmcast || bif->bif_next.le_next != nullptr) {
            mc = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
            if (mc == nullptr) {
                sc->sc_if.if_oerrors++;
                continue;
            }
        } else {
            mc = m;
            used = true;
        }
        bridge_enqueue(sc, dst_if, mc, 1);
    }
    return used;
}

void forward_one(struct bridge_state* sc, struct mbuf* m) {
    struct ifnet* bifp = &sc->sc_if;
    struct ifnet* src_if = m->m_pkthdr.rcvif;
    bifp->if_ipackets++;
    bifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.pktlen);

    struct bridge_member* sbif = src_if != nullptr ? bridge_lookup_member_if(sc, src_if) : nullptr;
    if (sbif == nullptr || stp_blocked(sbif)) {
        m_freem(m);
        return;
    }
    const auto* eh = mtod(m, const struct ether_header*);
    if ((sbif->bif_flags & BRIDGE_MEMBER_LEARNING) != 0 && !ETHER_IS_MULTICAST(eh->ether_shost)) {
        static const uint8_t zero[ETHER_ADDR_LEN] = {};
        if (libkern::memcmp(eh->ether_shost, zero, ETHER_ADDR_LEN) != 0)
            (void)bridge_rtupdate(sc, eh->ether_shost, src_if, 0, BRIDGE_ADDR_DYNAMIC);
    }
    if ((sbif->bif_flags & BRIDGE_MEMBER_STP) != 0 && sbif->bif_state == BSTP_IFSTATE_LEARNING) {
        m_freem(m);
        return;
    }

    const bool bmcast = (m->m_flags & (M_BCAST | M_MCAST)) != 0;
    struct ifnet* dst_if = nullptr;
    if (!bmcast) {
        dst_if = rt_lookup_if(sc, eh->ether_dhost);
        if (dst_if == src_if) {
            m_freem(m);
            return;
        }
    } else {
        bifp->if_imcasts++;
    }

    if (bifp->if_pfil != nullptr && pfil_has_hooks(bifp->if_pfil, PFIL_IN)) {
        if (pfil_run_hooks(bifp->if_pfil, &m, src_if, PFIL_IN) != 0) {
            if (m != nullptr) m_freem(m);
            return;
        }
        if (m == nullptr) return;
    }

    if (dst_if == nullptr) {
        const bool used = flood_forward(sc, src_if, m, bmcast);
        if (bmcast)
            ether_input(src_if, m);
        else if (!used)
            m_freem(m);
        return;
    }
    if (!running(dst_if)) {
        m_freem(m);
        return;
    }
    struct bridge_member* dbif = bridge_lookup_member_if(sc, dst_if);
    if (dbif == nullptr || stp_closed(dbif)) {
        m_freem(m);
        return;
    }
    bridge_enqueue(sc, dst_if, m, 1);
}

}  // namespace

extern "C" {

void bridgeattach(int) {
    pool_init(&bridge_rtnode_pool, sizeof(struct bridge_rtnode), 0, 0, 0, "brtpl", nullptr, SPL_NET);
    bridges(bridge_list).init();
    mutex_init(&bridge_list_lock, MUTEX_DEFAULT, SPL_NET);
    if_clone_attach(&bridge_cloner);
}

void bridge_input(struct ifnet* ifp, struct mbuf* m) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_bridge);
    if (sc == nullptr || !running(&sc->sc_if)) {
        ether_input(ifp, m);
        return;
    }
    struct bridge_member* bif = bridge_lookup_member_if(sc, ifp);
    if (bif == nullptr) {
        ether_input(ifp, m);
        return;
    }
    // A runt has no addresses to relay by; Ethernet input counts it.
    if (m->m_pkthdr.pktlen < ETHER_HDR_LEN) {
        ether_input(ifp, m);
        return;
    }
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return;
    const auto* eh = mtod(m, const struct ether_header*);

    bool to_queue_or_stp = true;
    if ((m->m_flags & (M_BCAST | M_MCAST)) == 0) {
        if (ETHER_IS_MULTICAST(eh->ether_dhost)) {
            m->m_flags |= libkern::memcmp(eh->ether_dhost, etherbroadcastaddr, ETHER_ADDR_LEN) == 0 ? M_BCAST : M_MCAST;
        } else if (!stp_blocked(bif)) {
            for (struct bridge_member* mbif = sc->sc_iflist.lh_first; mbif != nullptr;
                 mbif = mbif->bif_next.le_next) {
                const uint8_t* own = lladdr(mbif->bif_ifp);
                if (same_addr(eh->ether_dhost, own)) {
                    if ((mbif->bif_flags & BRIDGE_MEMBER_LEARNING) != 0)
                        (void)bridge_rtupdate(sc, eh->ether_shost, ifp, 0, BRIDGE_ADDR_DYNAMIC);
                    m->m_pkthdr.rcvif = mbif->bif_ifp;
                    ether_input(mbif->bif_ifp, m);
                    return;
                }
                if (same_addr(eh->ether_shost, own)) {
                    m_freem(m);
                    return;
                }
            }
        } else {
            to_queue_or_stp = false;  // straight to the spanning-tree step
        }
    }

    if (!to_queue_or_stp || (bif->bif_flags & BRIDGE_MEMBER_STP) != 0) {
        if (libkern::memcmp(eh->ether_dhost, bstp_etheraddr, ETHER_ADDR_LEN) == 0) {
            bstp_input(sc, bif, m);
            return;
        }
        if (bridge_member_blocked(bif)) {
            ether_input(ifp, m);
            return;
        }
    }
    if (!pktq_enqueue(sc->sc_fwd_pktq, m, 0)) m_freem(m);
}

void bridge_forward(void* arg) {
    auto* sc = static_cast<struct bridge_state*>(arg);
    mutex_enter(softnet_lock);
    const int s = splnet();
    if (running(&sc->sc_if)) {
        while (struct mbuf* m = pktq_dequeue(sc->sc_fwd_pktq)) forward_one(sc, m);
    } else {
        // Frames queued before the bridge went down can no longer be
        // relayed; left queued they would also hold off the barrier that
        // destruction waits on.
        while (struct mbuf* m = pktq_dequeue(sc->sc_fwd_pktq)) m_freem(m);
    }
    splx(s);
    mutex_exit(softnet_lock);
}

int bridge_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_bridge);
    if (sc == nullptr) {
        // The bridge interface itself (or a former member): it has no
        // link address and no framing of its own, so nothing it is handed
        // can leave; say so rather than pretend it was sent.
        m_freem(m);
        ifp->if_oerrors++;
        return EOPNOTSUPP;
    }
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return 0;

    const int s = splnet();
    if (!running(&sc->sc_if)) {
        if (running(ifp))
            bridge_enqueue(sc, ifp, m, 0);
        else
            m_freem(m);
        splx(s);
        return 0;
    }
    const auto* eh = mtod(m, const struct ether_header*);
    if (!ETHER_IS_MULTICAST(eh->ether_dhost)) {
        struct ifnet* dst_if = rt_lookup_if(sc, eh->ether_dhost);
        if (dst_if != nullptr) {
            if (running(dst_if))
                bridge_enqueue(sc, dst_if, m, 0);
            else
                m_freem(m);
            splx(s);
            return 0;
        }
    }
    bool used = false;
    for (struct bridge_member* bif = sc->sc_iflist.lh_first; bif != nullptr; bif = bif->bif_next.le_next) {
        struct ifnet* dst_if = bif->bif_ifp;
        if (!running(dst_if)) continue;
        if (dst_if != ifp && stp_blocked(bif)) continue;
        struct mbuf* mc;
        if (bif->bif_next.le_next != nullptr) {
            mc = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
            if (mc == nullptr) {
                sc->sc_if.if_oerrors++;
                continue;
            }
        } else {
            mc = m;
            used = true;
        }
        bridge_enqueue(sc, dst_if, mc, 0);
    }
    if (!used) m_freem(m);
    splx(s);
    return 0;
}

void bridge_enqueue(struct bridge_state* sc, struct ifnet* dst_ifp, struct mbuf* m, int runfilt) {
    struct ifnet* bifp = &sc->sc_if;
    m->m_pkthdr.csum_flags = 0;
    if (runfilt != 0 && bifp->if_pfil != nullptr && pfil_has_hooks(bifp->if_pfil, PFIL_OUT)) {
        if (pfil_run_hooks(bifp->if_pfil, &m, dst_ifp, PFIL_OUT) != 0) {
            if (m != nullptr) m_freem(m);
            return;
        }
        if (m == nullptr) return;
    }
    const int len = m->m_pkthdr.pktlen;
    const bool mcast = (m->m_flags & M_MCAST) != 0;
    // The member's own counts and start are the interface layer's.
    if (ifq_enqueue(dst_ifp, m) != 0) {
        bifp->if_oerrors++;
        return;
    }
    bifp->if_opackets++;
    bifp->if_obytes += static_cast<uint64_t>(len);
    if (mcast) bifp->if_omcasts++;
}

int bridge_init(struct ifnet* ifp) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_softc);
    if (running(ifp)) return 0;
    callout_reset(&sc->sc_brcallout, bridge_rtable_prune_period * hz, bridge_timer, sc);
    ifp->if_flags |= IFF_RUNNING;
    bstp_initialization(sc);
    return 0;
}

void bridge_stop(struct ifnet* ifp, int) {
    auto* sc = static_cast<struct bridge_state*>(ifp->if_softc);
    if (!running(ifp)) return;
    (void)callout_stop(&sc->sc_brcallout);
    bstp_stop(sc);
    bridge_rtflush(sc, 0);
    ifp->if_flags &= ~IFF_RUNNING;
}

void bridge_start(struct ifnet* ifp) { kern::printf("%s: bridge_start() called\n", ifp->if_xname); }

}  // extern "C"
