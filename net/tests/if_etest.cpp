// The test image's Ethernet interfaces, cloner "etest": each behaves as a
// driver would towards packet capture and Ethernet framing, with no wire.
// What its start hook takes from the send queue is tapped and dropped; what
// it receives (the capture device's feedback writes hand frames to the
// input hook) goes straight to ether_input, which taps nothing.  In-kernel
// tests may keep what is sent instead and read it back (net/tests/if_etest.h).

#include "net/tests/if_etest.h"

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"

namespace {

struct etest_softc {
    struct ethercom sc_ec;  // first: the interface is the softc's start
    struct ifq sc_kept;     // sent frames kept for etest_take
};

etest_softc* sc_of(struct ifnet* ifp) { return static_cast<etest_softc*>(ifp->if_softc); }

int etest_clone_create(struct if_clone* ifc, int unit);
int etest_clone_destroy(struct ifnet* ifp);

struct if_clone etest_cloner = IF_CLONE_INITIALIZER("etest", etest_clone_create, etest_clone_destroy);

void etest_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) {
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        struct ifq* kept = &sc_of(ifp)->sc_kept;
        if (kept->ifq_maxlen > 0 && !IF_QFULL(kept)) {
            if_enqueue_tail(kept, m);
            continue;
        }
        if (kept->ifq_maxlen > 0) IF_DROP(kept);
        m_freem(m);
    }
}

// With no receive filter there is nothing to reload when the group list
// changes, as a driver would.
int etest_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    const int error = ether_ioctl(ifp, cmd, data);
    return error == ENETRESET ? 0 : error;
}

int etest_init(struct ifnet* ifp) {
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

void etest_stop(struct ifnet* ifp, int) { ifp->if_flags &= ~IFF_RUNNING; }

int etest_clone_create(struct if_clone* ifc, int unit) {
    auto* sc = static_cast<etest_softc*>(kmem_zalloc(sizeof(etest_softc), KM_SLEEPOK));
    struct ifnet* ifp = &sc->sc_ec.ec_if;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = etest_ioctl;
    ifp->if_start = etest_start;
    ifp->if_init = etest_init;
    ifp->if_stop = etest_stop;
    // Locally administered, one address per unit.
    const uint8_t lla[ETHER_ADDR_LEN] = {0x02, 0x00, 0x5e, 0x10, static_cast<uint8_t>(unit >> 8),
                                         static_cast<uint8_t>(unit)};
    if_attach(ifp);
    ether_ifattach(ifp, lla);
    return 0;
}

int etest_clone_destroy(struct ifnet* ifp) {
    etest_keep(ifp, 0);
    ether_ifdetach(ifp);
    if_detach(ifp);
    kmem_free(ifp->if_softc, sizeof(etest_softc));
    return 0;
}

}  // namespace

void etest_keep(struct ifnet* ifp, int limit) {
    struct ifq* kept = &sc_of(ifp)->sc_kept;
    const int s = splnet();
    if (limit == 0) if_purge_queue(kept);
    kept->ifq_maxlen = limit;
    kept->ifq_drops = 0;
    splx(s);
}

struct mbuf* etest_take(struct ifnet* ifp) {
    const int s = splnet();
    struct mbuf* m = if_dequeue(&sc_of(ifp)->sc_kept);
    splx(s);
    return m;
}

int etest_kept_dropped(struct ifnet* ifp) { return sc_of(ifp)->sc_kept.ifq_drops; }

void if_etest_attach(void) {
    static bool attached;
    if (!attached) if_clone_attach(&etest_cloner);
    attached = true;
}
