// Link aggregation interfaces ("agr"): Ethernet ports added to one
// interface share its address; each outgoing frame leaves on one port
// picked by the type's operations, frames received on collecting ports come
// up as received on the aggregation.
//
// Two locks: the configuration lock (adaptive) guards the gate that lets
// destruction wait out the ioctls, and the port-list hold counts; the
// interrupt lock (spin, network level) guards port membership and flags
// against transmit, the timer and LACP input.  They are never held
// together.  Transmit and LACP output run a port's Ethernet output under
// the interrupt lock, so a port's send-queue lock nests inside it.

#include "net/if_agrvar.h"

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if_dl.h"
#include "net/if_media.h"
#include "netinet/if_inarp.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/xcall.h"

extern "C" {
// Ties the "agr" name to the create and destroy functions below; nothing can be created through it
// until agrattach registers it.
struct if_clone agr_cloner = IF_CLONE_INITIALIZER("agr", agr_clone_create, agr_clone_destroy);
}

namespace {

using port_list = itailq<&agr_port::port_q>;
// The returned object is only a view: insertions and removals through it change sc_ports in the
// state itself.
port_list ports(struct agr_state* sc) { return port_list(sc->sc_ports); }

// The request's union carries a pointer to the caller's agr_ioc_req. The bytes are copied out
// rather than cast, and the result goes to copyin and copyout, not to a direct access.
void* ifr_data_ptr(struct ifreq* ifr) {
    void* p;
    memcpy(&p, &ifr->ifr_ifru, sizeof(p));
    return p;
}

// The record ends with room for the port's original link-level address, so a 6-byte address gives
// sizeof(struct agr_port) + 6. The same sum is passed to kmem_free, so if_addrlen must not change
// between allocation and release.
size_t port_size(const struct ifnet* ifp) { return sizeof(struct agr_port) + ifp->if_addrlen; }

// ---- Port-list holds.
void ports_rdlock(struct agr_state* sc) {
    // The mutex covers only the counting. The hold itself is the count, so a holder can sleep or
    // call a driver without keeping the mutex. A reader waits for an active writer, not for one
    // that is still waiting.
    mutex_enter(&sc->sc_ioctl_lock);
    while (sc->sc_wrports) cv_wait(&sc->sc_ports_cv, &sc->sc_ioctl_lock);
    sc->sc_rdports++;
    mutex_exit(&sc->sc_ioctl_lock);
}
void ports_rdunlock(struct agr_state* sc) {
    mutex_enter(&sc->sc_ioctl_lock);
    // Only a writer waits for the count to reach zero, so earlier releases wake nobody.
    if (--sc->sc_rdports == 0) cv_broadcast(&sc->sc_ports_cv);
    mutex_exit(&sc->sc_ioctl_lock);
}
// Exclusive hold: waits until there is neither a writer nor a reader. It is not recursive, so code
// run by agr_setport must not take either hold on the same aggregation again.
void ports_wrlock(struct agr_state* sc) {
    mutex_enter(&sc->sc_ioctl_lock);
    while (sc->sc_wrports || sc->sc_rdports != 0) cv_wait(&sc->sc_ports_cv, &sc->sc_ioctl_lock);
    sc->sc_wrports = true;
    mutex_exit(&sc->sc_ioctl_lock);
}
void ports_wrunlock(struct agr_state* sc) {
    mutex_enter(&sc->sc_ioctl_lock);
    sc->sc_wrports = false;
    // Readers and writers sleep on the same condition variable, so all are woken and each tests
    // its own condition again.
    cv_broadcast(&sc->sc_ports_cv);
    mutex_exit(&sc->sc_ioctl_lock);
}

// ---- Promiscuous propagation.
int config_promisc(struct agr_port* port, void* arg) {
    const bool on = *static_cast<bool*>(arg);
    const bool held = (port->port_flags & AGRPORT_PROMISC) != 0;
    // ifpromisc counts its requests, so the flag makes sure this aggregation holds at most one on
    // a port. Calling again with the same setting changes nothing.
    if (on == held) return 0;
    const int error = ifpromisc(port->port_ifp, on ? 1 : 0);
    // The flag follows only a successful change; after a failure it still tells what is held, and
    // a later call tries again.
    if (error == 0) {
        if (on)
            port->port_flags |= AGRPORT_PROMISC;
        else
            port->port_flags &= ~AGRPORT_PROMISC;
    }
    return error;
}
void agr_config_promisc(struct agr_state* sc) {
    bool on = (agr_ifp(sc)->if_flags & IFF_PROMISC) != 0;
    (void)agr_port_foreach(sc, config_promisc, &on);
}

// Without a port there is no Ethernet attachment to send or receive on.
int agr_output_none(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    // An output routine owns the mbuf it is given, so it is freed here even though the call fails.
    m_freem(m);
    return ENETDOWN;
}
void agr_input_none(struct ifnet*, struct mbuf* m) { m_freem(m); }

// Retirement undoes the Ethernet attachment (packet capture, multicast
// list), so that the next first port attaches a clean interface once.
void agr_retire_type(struct agr_state* sc) {
    // The order matters: the type's destructor is reached through sc_iftop, so it runs before the
    // pointer is cleared. A null sc_iftop then makes agr_start drop frames and agrtimer_tick
    // return without arming itself again.
    struct ifnet* ifp = agr_ifp(sc);
    agrtimer_stop(sc);
    sc->sc_iftop->iftop_dtor(sc);
    sc->sc_iftop = nullptr;
    ether_ifdetach(ifp);
    // From here the interface returns to the state agr_clone_create gives it. Type and address
    // length are set before if_alloc_sadl, here as there, so that the new link-level address
    // matches them.
    ifp->if_ioctl = agr_ioctl;
    ifp->if_output = agr_output_none;
    ifp->if_input = agr_input_none;
    ifp->if_type = IFT_OTHER;
    ifp->if_dlt = 0;
    ifp->if_addrlen = 0;
    ifp->if_flags &= static_cast<short>(~IFF_RUNNING);
    if_alloc_sadl(ifp);
}

// Undoes whatever the port's flags say was done, so it serves a port that failed at any stage of
// agr_addport as well as a complete one. Each flag is cleared once its step is undone. An error is
// remembered and returned, but the later steps still run.
int agrport_cleanup(struct agr_state* sc, struct agr_port* port) {
    struct ifnet* ifp_port = port->port_ifp;
    int result = 0;
    if (port->port_flags & AGRPORT_PROMISC) {
        const int error = ifpromisc(ifp_port, 0);
        if (error != 0) {
            kern::printf("%s: config_promisc error %d\n", "agrport_cleanup", error);
            result = error;
        } else {
            port->port_flags &= ~AGRPORT_PROMISC;
        }
    }
    // Gives the port back the address saved in port_origlladdr, by building a link-level sockaddr
    // and a temporary ifaddr on the stack for the driver's SIOCINITIFADDR.
    if (port->port_flags & AGRPORT_LADDRCHANGED) {
        union {
            struct sockaddr sa;
            struct sockaddr_dl sdl;
            struct sockaddr_storage ss;
        } u;
        (void)sockaddr_dl_init(&u.sdl, sizeof(u), ifp_port->if_index, ifp_port->if_type, nullptr, 0,
                               port->port_origlladdr, ifp_port->if_addrlen);
        struct ifaddr ifa;
        memset(&ifa, 0, sizeof(ifa));
        ifa.ifa_addr = &u.sa;
        ifa.ifa_ifp = ifp_port;
        int error;
        // Once attached, the port's if_ioctl is agr_ioctl_filter, so the driver's saved handler is
        // called directly. If the port never got that far, port_ioctl is null and if_ioctl is
        // still the driver's own.
        if (port->port_ioctl != nullptr)
            error = port->port_ioctl(ifp_port, SIOCINITIFADDR, &ifa);
        else
            error = ifp_port->if_ioctl(ifp_port, SIOCINITIFADDR, &ifa);
        if (error == 0) {
            port->port_flags &= ~AGRPORT_LADDRCHANGED;
        } else {
            kern::printf("%s: if_init error %d\n", "agrport_cleanup", error);
            result = error;
        }
    }
    // Unlinking, the count and the handler change together under the interrupt lock, so agr_start
    // cannot pick a port that is half removed.
    agr_lock(sc);
    if (port->port_flags & AGRPORT_ATTACHED) {
        ifp_port->if_agrprivate = nullptr;
        ports(sc).remove(port);
        sc->sc_nports--;
        ifp_port->if_ioctl = port->port_ioctl;
        port->port_flags &= ~AGRPORT_ATTACHED;
    }
    agr_unlock(sc);
    return result;
}

bool has_protocol_address(struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        // Every interface may carry its own AF_LINK entry, so only an address of another family
        // counts as use by a protocol.
        if (ifa->ifa_addr->sa_family != AF_LINK) return true;
    }
    return false;
}

// Runs under the write hold taken by agr_setport. The port is marked AGRPORT_LARVAL until the last
// step, which keeps agr_port_foreach and the timer away from it. Failures before the address
// change free the record at once; later ones go through undo.
int agr_addport(struct ifnet* ifp, struct ifnet* ifp_port) {
    struct agr_state* sc = ifp_to_agr(ifp);
    if (ifp_port->if_ioctl == nullptr) return EOPNOTSUPP;
    // A port belongs to at most one aggregation; if_agrprivate is set while it is a member.
    if (ifp_port->if_agrprivate != nullptr) return EBUSY;
    // An interface whose start routine is agr_start is itself an aggregation, so aggregations
    // cannot be nested.
    if (ifp_port->if_start == agr_start) return EINVAL;

    auto* port = static_cast<struct agr_port*>(kmem_zalloc(port_size(ifp_port), KM_SLEEPOK));
    port->port_flags = AGRPORT_LARVAL;
    if (has_protocol_address(ifp_port)) {
        kmem_free(port, port_size(ifp_port));
        return EBUSY;
    }

    int error;
    // The first port decides the type: it must be Ethernet, and its arrival constructs the type's
    // state and starts the timer. Later ports must match the interface type and address length set
    // by then.
    if (sc->sc_nports == 0) {
        if (ifp_port->if_type != IFT_ETHER) {
            kmem_free(port, port_size(ifp_port));
            return EPROTONOSUPPORT;
        }
        sc->sc_iftop = &agrether_ops;
        if ((error = sc->sc_iftop->iftop_ctor(sc, ifp_port)) != 0) {
            sc->sc_iftop = nullptr;
            kmem_free(port, port_size(ifp_port));
            return error;
        }
        agrtimer_start(sc);
    } else if (ifp->if_type != ifp_port->if_type || ifp->if_addrlen != ifp_port->if_addrlen) {
        kmem_free(port, port_size(ifp_port));
        return EINVAL;
    }

    // The original address must be saved before if_addr_init replaces it with the aggregation's,
    // or agrport_cleanup would have nothing to restore.
    memcpy(port->port_origlladdr, CLLADDR(ifp_port->if_sadl), ifp_port->if_addrlen);
    bool cleanup_failed = false;
    error = if_addr_init(ifp_port, ifp->if_dl, true);
    if (error != 0) {
        kern::printf("%s: if_addr_init error %d\n", "agr_addport", error);
        goto undo;
    }
    port->port_flags |= AGRPORT_LADDRCHANGED;
    ifp->if_type = ifp_port->if_type;

    // Membership becomes visible in one step under the interrupt lock. The driver's handler is
    // saved before the filter replaces it, because the filter passes requests on through
    // port_ioctl.
    agr_lock(sc);
    port->port_ifp = ifp_port;
    ifp_port->if_agrprivate = port;
    port->port_agrifp = ifp;
    ports(sc).insert_tail(port);
    sc->sc_nports++;
    port->port_ioctl = ifp_port->if_ioctl;
    ifp_port->if_ioctl = agr_ioctl_filter;
    port->port_flags |= AGRPORT_ATTACHED;
    agr_unlock(sc);

    if ((error = sc->sc_iftop->iftop_portinit(sc, port)) != 0) {
        kern::printf("%s: portinit error %d\n", "agr_addport", error);
        goto undo;
    }
    ifp->if_flags |= IFF_RUNNING;
    {
        // Called directly, since agr_port_foreach would skip a port that is still larval. A
        // failure here does not stop the port from being added.
        bool on = (ifp->if_flags & IFF_PROMISC) != 0;
        (void)config_promisc(port, &on);
    }
    if ((error = sc->sc_iftop->iftop_configmulti_port(sc, port, true)) != 0) {
        kern::printf("%s: configmulti error %d\n", "agr_addport", error);
        // The type's port state stays with a port whose set-up failed
        // half-way; take it down before the port goes.
        (void)sc->sc_iftop->iftop_portfini(sc, port);
        goto undo;
    }
    agr_lock(sc);
    // From now on the port takes part in agr_port_foreach and in the timer's port pass.
    port->port_flags &= ~AGRPORT_LARVAL;
    agr_unlock(sc);
    return 0;

undo:
    if (agrport_cleanup(sc, port) != 0) {
        kern::printf("%s: error on cleanup\n", "agr_addport");
        cleanup_failed = true;
    }
    // If the failed port was the only one, the type constructed for it is taken down as well. With
    // other ports present the count is not zero and the type stays.
    if (sc->sc_nports == 0) agr_retire_type(sc);
    if (!cleanup_failed) kmem_free(port, port_size(ifp_port));
    return error;
}

// Runs under the write hold from agr_setport. The type's port state goes first, then the multicast
// set-up, then address and membership; each step runs only if the one before succeeded, and the
// record is freed only after all three.
int agr_remport(struct ifnet* ifp, struct ifnet* ifp_port) {
    struct agr_state* sc = ifp_to_agr(ifp);
    struct agr_port* port = ifp_to_port(ifp_port);
    if (port == nullptr) return ENOENT;
    if (port->port_agrifp != ifp) return EINVAL;

    agr_lock(sc);
    // Makes agr_port_foreach and the timer skip the port before its state is taken apart.
    port->port_flags |= AGRPORT_DETACHING;
    agr_unlock(sc);

    int result = 0;
    int error = sc->sc_iftop->iftop_portfini(sc, port);
    if (error != 0) {
        kern::printf("%s: portfini error %d\n", "agr_remport", error);
        result = error;
    }
    if (error == 0) {
        error = sc->sc_iftop->iftop_configmulti_port(sc, port, false);
        if (error != 0) {
            kern::printf("%s: configmulti_port error %d\n", "agr_remport", error);
            result = error;
        }
    }
    if (error == 0) {
        error = agrport_cleanup(sc, port);
        if (error != 0) {
            kern::printf("%s: agrport_cleanup error %d\n", "agr_remport", error);
            result = error;
        }
    }
    if (error == 0) kmem_free(port, port_size(ifp_port));
    if (sc->sc_nports == 0 && sc->sc_iftop != nullptr) agr_retire_type(sc);
    return result;
}

int agr_setconfig(struct ifnet* ifp, const struct agr_ioc_req* ar) {
    char name[IFNAMSIZ];
    memset(name, 0, sizeof(name));
    size_t len = ar->ar_buflen;
    // Keeps the last byte zero, so the name is terminated whatever the caller sends. With an
    // IFNAMSIZ of 16, a length of 40 copies 15 bytes.
    if (len > IFNAMSIZ - 1) len = IFNAMSIZ - 1;
    int error = copyin(ar->ar_buf, name, len);
    if (error != 0) return error;
    struct ifnet* ifp_port = ifunit(name);
    if (ifp_port == nullptr) return ENOENT;
    return agr_setport(ifp, ar->ar_cmd, ifp_port);
}

}  // namespace

// Entry for adding or removing a port by interface pointer, also used by agr_setconfig once it has
// looked up the name. The write hold spans the whole change, so a reader sees the list before or
// after it; the caller must hold neither kind.
extern "C" int agr_setport(struct ifnet* ifp, int cmd, struct ifnet* ifp_port) {
    struct agr_state* sc = ifp_to_agr(ifp);
    int error;
    ports_wrlock(sc);
    switch (cmd) {
        case AGRCMD_ADDPORT:
            error = agr_addport(ifp, ifp_port);
            break;
        case AGRCMD_REMPORT:
            error = agr_remport(ifp, ifp_port);
            break;
        default:
            error = EINVAL;
            break;
    }
    ports_wrunlock(sc);
    return error;
}

namespace {

int agr_getportlist(struct agr_state* sc, struct agr_ioc_req* ar) {
    const size_t need = sizeof(struct agr_portlist_hdr) + sizeof(struct agr_portinfo_rec) * sc->sc_nports;
    // A null buffer asks for the size: with three ports, one header plus three records.
    // agr_getconfig copies the request back, which is how the caller learns it.
    if (ar->ar_buf == nullptr) {
        ar->ar_buflen = static_cast<uint32_t>(need);
        return 0;
    }
    size_t left = ar->ar_buflen;
    auto* cp = static_cast<uint8_t*>(ar->ar_buf);
    if (left < sizeof(struct agr_portlist_hdr)) return E2BIG;
    struct agr_portlist_hdr hdr;
    hdr.apl_nports = static_cast<uint32_t>(sc->sc_nports);
    int error = copyout(&hdr, cp, sizeof(hdr));
    if (error != 0) return error;
    cp += sizeof(hdr);
    left -= sizeof(hdr);
    for (struct agr_port* port : ports(sc)) {
        // A buffer too small for all records ends in E2BIG, but the header and the records that
        // fitted have already been copied out.
        if (left < sizeof(struct agr_portinfo_rec)) return E2BIG;
        struct agr_portinfo_rec rec;
        // Cleared first so that padding and unused fields do not carry kernel stack contents to
        // the caller.
        memset(&rec, 0, sizeof(rec));
        memcpy(rec.api_ifname, port->port_ifp->if_xname, IFNAMSIZ);
        // The port's flags are masked, not translated, so the collecting and distributing bits
        // must have the same values in both flag sets.
        rec.api_flags = port->port_flags & (AGRPORTINFO_COLLECTING | AGRPORTINFO_DISTRIBUTING);
        if ((error = copyout(&rec, cp, sizeof(rec))) != 0) return error;
        cp += sizeof(rec);
        left -= sizeof(rec);
    }
    return 0;
}

int agr_getconfig(struct agr_state* sc, struct ifreq* ifr) {
    struct agr_ioc_req ar;
    int error = copyin(ifr_data_ptr(ifr), &ar, sizeof(ar));
    if (error != 0) return error;
    if (ar.ar_version != AGRREQ_VERSION) return EINVAL;
    ports_rdlock(sc);
    if (ar.ar_cmd == AGRCMD_PORTLIST)
        error = agr_getportlist(sc, &ar);
    else
        error = EINVAL;
    ports_rdunlock(sc);
    // The request goes back only on success; after an error the caller's ar_buflen is unchanged.
    if (error == 0) error = copyout(&ar, ifr_data_ptr(ifr), sizeof(ar));
    return error;
}

int vlan_add_each(struct agr_port* port, void* arg) { return agr_vlan_add(port, arg); }
int vlan_del_each(struct agr_port* port, void* arg) { return agr_vlan_del(port, arg); }

int agr_setflags(struct agr_state* sc, void* data) {
    struct ethercom* ec = &sc->sc_ec;
    bool force = false;
    // Ports are told only when the VLAN count leaves or reaches zero; sc_nvlans remembers the
    // count at the last such change. Going from 0 to 2 adds to each port and stores 2, 2 to 3 does
    // nothing, and 3 to 0 deletes and stores 0.
    if (ec->ec_nvlans != 0 && sc->sc_nvlans == 0) {
        (void)agr_port_foreach(sc, vlan_add_each, &force);
        sc->sc_nvlans = ec->ec_nvlans;
    } else if (ec->ec_nvlans == 0 && sc->sc_nvlans != 0) {
        (void)agr_port_foreach(sc, vlan_del_each, &force);
        sc->sc_nvlans = 0;
    }
    const int error = ifioctl_common(agr_ifp(sc), SIOCSIFFLAGS, data);
    if (error != 0) return error;
    // Comes after the common handler so that the ports follow the interface flags as that handler
    // left them.
    agr_config_promisc(sc);
    return 0;
}

int agr_ioctl_multi(struct agr_state* sc, u_long cmd, struct ifreq* ifr) {
    ports_rdlock(sc);
    int error;
    // Without a port sc_iftop is null, so the count must be tested first. The read hold keeps the
    // last port, and with it the type, from going away during the call.
    if (sc->sc_nports == 0)
        error = EINVAL;
    else
        error = sc->sc_iftop->iftop_configmulti_ifreq(sc, ifr, cmd == SIOCADDMULTI);
    ports_rdunlock(sc);
    return error;
}

void agr_xc_nop(void*, void*) {}

// The media of a port that is up and running, Ethernet/none otherwise.
uint32_t agrport_media(struct agr_port* port) {
    struct ifnet* ifp = port->port_ifp;
    int media = IFM_ETHER | IFM_NONE;
    int status = IFM_AVALID;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING)) {
        struct ifmediareq ifmr;
        memset(&ifmr, 0, sizeof(ifmr));
        if (agrport_ioctl(port, SIOCGIFMEDIA, &ifmr) == 0) {
            media = ifmr.ifm_active;
            status = ifmr.ifm_status;
        }
    }
    // A valid status without the active bit means no link. A port that is down keeps the initial
    // IFM_AVALID and ends up here too, while valid and active together leave the driver's media as
    // reported.
    if ((status & (IFM_AVALID | IFM_ACTIVE)) == IFM_AVALID || media == IFM_NONE) media = IFM_ETHER | IFM_NONE;
    return static_cast<uint32_t>(media);
}

}  // namespace

extern "C" {

void agrattach(int) { if_clone_attach(&agr_cloner); }

// For the LACP code, which cannot name the lock to the analysis.
void agr_lock(struct agr_state* sc) NO_THREAD_SAFETY_ANALYSIS { mutex_enter(&sc->sc_lock); }
void agr_unlock(struct agr_state* sc) NO_THREAD_SAFETY_ANALYSIS { mutex_exit(&sc->sc_lock); }

// Goes to the driver's saved handler and so past agr_ioctl_filter, which may answer EBUSY. The
// port must be attached, as port_ioctl is null before that.
int agrport_ioctl(struct agr_port* port, u_long cmd, void* arg) {
    return port->port_ioctl(port->port_ifp, cmd, arg);
}

// Visits ports that are fully set up, skipping those being added or removed, and stops at the
// first non-zero result, which it returns. It takes no lock or hold itself; the list must stay
// unchanged while it runs.
int agr_port_foreach(struct agr_state* sc, int (*func)(struct agr_port*, void*), void* arg) {
    for (struct agr_port* port : ports(sc)) {
        if (port->port_flags & (AGRPORT_LARVAL | AGRPORT_DETACHING)) continue;
        const int error = func(port, arg);
        if (error != 0) return error;
    }
    return 0;
}

// The new interface has no port: its output and input drop everything, and the zeroed state leaves
// sc_iftop null. The first agr_addport gives it a type. Locks, timer and handlers are ready before
// if_attach makes the interface known.
int agr_clone_create(struct if_clone* ifc, int unit) {
    auto* sc = static_cast<struct agr_state*>(kmem_zalloc(sizeof(struct agr_state), KM_SLEEPOK));
    struct ifnet* ifp = agr_ifp(sc);
    ports(sc).init();
    mutex_init(&sc->sc_ioctl_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NET);
    cv_init(&sc->sc_ports_cv, "agrports");
    cv_init(&sc->sc_gate_cv, "agrsoftc");
    agrtimer_init(sc);
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<short>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_start = agr_start;
    ifp->if_ioctl = agr_ioctl;
    ifp->if_output = agr_output_none;
    ifp->if_input = agr_input_none;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    ifp->if_type = IFT_OTHER;
    ifp->if_dlt = 0;
    ifp->if_addrlen = 0;
    if_alloc_sadl(ifp);
    return 0;
}

// First closes the gate and drains running ioctls, then refuses if ports remain, and only then
// detaches. The gate holds AGR_GATE_OPEN or the error for callers: EBUSY while undecided, ENXIO
// once destruction is certain.
int agr_clone_destroy(struct ifnet* ifp) {
    struct agr_state* sc = ifp_to_agr(ifp);
    mutex_enter(&sc->sc_ioctl_lock);
    if (sc->sc_gate != AGR_GATE_OPEN) {
        const int error = sc->sc_gate;
        mutex_exit(&sc->sc_ioctl_lock);
        return error;
    }
    sc->sc_gate = EBUSY;
    while (sc->sc_nioctl != 0) cv_wait(&sc->sc_gate_cv, &sc->sc_ioctl_lock);
    if (sc->sc_nports > 0) {
        // Destruction is refused, so the ioctls that queued at the gate are let through as if
        // nothing had happened.
        sc->sc_gate = AGR_GATE_OPEN;
        cv_broadcast(&sc->sc_gate_cv);
        mutex_exit(&sc->sc_ioctl_lock);
        return EBUSY;
    }
    sc->sc_gate = ENXIO;
    cv_broadcast(&sc->sc_gate_cv);
    mutex_exit(&sc->sc_ioctl_lock);

    if_detach(ifp);
    // The timer is halted before its lock and the state are destroyed, since a tick uses both.
    agrtimer_destroy(sc);

    mutex_enter(&sc->sc_ioctl_lock);
    cv_broadcast(&sc->sc_gate_cv);
    while (sc->sc_nioctl != 0 || sc->sc_ngateq != 0) cv_wait(&sc->sc_gate_cv, &sc->sc_ioctl_lock);
    mutex_exit(&sc->sc_ioctl_lock);
    // Waits until each CPU has run an empty function, so that code still on its way out elsewhere
    // is past its use of the state before it is freed.
    if (ncpuonline == ncpu) xc_wait(xc_broadcast(0, agr_xc_nop, nullptr, nullptr));

    cv_destroy(&sc->sc_ports_cv);
    cv_destroy(&sc->sc_gate_cv);
    mutex_destroy(&sc->sc_lock);
    mutex_destroy(&sc->sc_ioctl_lock);
    kmem_free(sc, sizeof(*sc));
    return 0;
}

// Each request passes the gate before it does anything. It is counted in sc_ngateq while it may be
// waiting and in sc_nioctl while it runs, and agr_clone_destroy waits for both counts before
// freeing the state.
int agr_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct agr_state* sc = ifp_to_agr(ifp);
    auto* ifr = static_cast<struct ifreq*>(data);

    mutex_enter(&sc->sc_ioctl_lock);
    sc->sc_ngateq++;
    while (sc->sc_gate == EBUSY) cv_wait(&sc->sc_gate_cv, &sc->sc_ioctl_lock);
    sc->sc_ngateq--;
    if (sc->sc_gate != AGR_GATE_OPEN) {
        const int error = sc->sc_gate;
        // A destruction waits for the gate's queue to empty.
        cv_broadcast(&sc->sc_gate_cv);
        mutex_exit(&sc->sc_ioctl_lock);
        return error;
    }
    sc->sc_nioctl++;
    mutex_exit(&sc->sc_ioctl_lock);

    int error = 0;
    int s = splnet();
    switch (cmd) {
        case SIOCSETAGR: {
            // Authorization, user copies and port changes run at the caller's interrupt level. The
            // level is raised again afterwards to pair with the common splx below.
            splx(s);
            error = kauth_authorize_network(curlwp->l_cred, KAUTH_NETWORK_INTERFACE,
                                            KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>(cmd)), nullptr);
            if (error == 0) {
                struct agr_ioc_req ar;
                error = copyin(ifr_data_ptr(ifr), &ar, sizeof(ar));
                if (error == 0 && ar.ar_version != AGRREQ_VERSION) error = EINVAL;
                if (error == 0) error = agr_setconfig(ifp, &ar);
            }
            s = splnet();
            break;
        }
        case SIOCGETAGR:
            splx(s);
            error = agr_getconfig(sc, ifr);
            s = splnet();
            break;
        case SIOCSIFFLAGS:
            error = agr_setflags(sc, data);
            break;
        case SIOCADDMULTI:
        case SIOCDELMULTI:
            error = agr_ioctl_multi(sc, cmd, ifr);
            break;
        case SIOCINITIFADDR: {
            auto* ifa = static_cast<struct ifaddr*>(data);
            ports_rdlock(sc);
            // An address needs a port, because without one there is no Ethernet attachment for ARP
            // to work on.
            if (sc->sc_nports == 0) {
                error = EINVAL;
            } else {
                ifp->if_flags |= IFF_UP;
                if (ifa->ifa_addr->sa_family == AF_INET) arp_ifinit(ifp, ifa);
            }
            ports_rdunlock(sc);
            break;
        }
        default:
            error = ifioctl_common(ifp, cmd, data);
            break;
    }
    splx(s);

    mutex_enter(&sc->sc_ioctl_lock);
    // The last request to finish wakes a destruction waiting at the closed gate.
    if (--sc->sc_nioctl == 0) cv_broadcast(&sc->sc_gate_cv);
    mutex_exit(&sc->sc_ioctl_lock);
    return error;
}

int agr_ioctl_filter(struct ifnet* ifp, u_long cmd, void* data) {
    struct agr_port* port = ifp_to_port(ifp);
    // What would change the port's addresses, MTU, capabilities, media or
    // membership behind the aggregation's back.
    switch (cmd) {
        case 0x801c697bu:
        case 0x8040691au:
        case 0x80406946u:
        case 0x8090690cu:
        case 0x8090690eu:
        case 0x80906913u:
        case 0x80906916u:
        case 0x80906918u:
        case 0x80906919u:
        case 0x80906931u:
        case 0x80906932u:
        case 0x80906939u:
        case 0x80906949u:
        case 0x8090697fu:
        case 0x8118691cu:
        case 0x8118691eu:
        case 0x8118694au:
        case 0xc0486984u:
        case 0xc0906935u:
        case 0xc0906982u:
            return EBUSY;
        default:
            // Everything else goes to the driver's own handler, saved when the port was attached.
            return port->port_ioctl(ifp, cmd, data);
    }
}

// Takes ownership of a frame received on a port. One from a port that is not collecting is freed
// and counted as an input error of the aggregation.
void agr_input(struct ifnet* ifp_port, struct mbuf* m) {
    struct agr_port* port = ifp_to_port(ifp_port);
    struct ifnet* ifp = port->port_agrifp;
    if ((port->port_flags & AGRPORT_COLLECTING) == 0) {
        m_freem(m);
        ifp->if_ierrors++;
        return;
    }
    ifp->if_ipackets++;
    // Set before capture and input, so that the layers above see the aggregation as the receiving
    // interface and not the port.
    m->m_pkthdr.rcvif = ifp;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    ifp->if_input(ifp, m);
}

// Empties the send queue under the interrupt lock, so the port picked for a frame stays a member
// until its output returns. A frame with no port to leave on is dropped and counted, and the loop
// goes on.
void agr_start(struct ifnet* ifp) {
    struct agr_state* sc = ifp_to_agr(ifp);
    agr_lock(sc);
    while (struct mbuf* m = if_snd_dequeue(ifp)) {
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        struct agr_port* port = sc->sc_iftop != nullptr ? sc->sc_iftop->iftop_select_tx_port(sc, m) : nullptr;
        if (port == nullptr) {
            m_freem(m);
            ifp->if_oerrors++;
            continue;
        }
        if (agr_xmit_frame(port->port_ifp, m) != 0)
            ifp->if_oerrors++;
        else
            ifp->if_opackets++;
    }
    agr_unlock(sc);
    ifp->if_flags &= static_cast<short>(~IFF_OACTIVE);
}

// Sends a frame that already has its link-level header. The header moves into the destination
// address and is cut from the mbuf, because the port's output puts one in front again. With a
// 14-byte header, a 60-byte frame is passed down as 46 bytes. The mbuf is consumed on failure too.
int agr_xmit_frame(struct ifnet* ifp_port, struct mbuf* m) {
    const int hdrlen = ifp_port->if_hdrlen;
    if (m->m_pkthdr.pktlen < hdrlen) {
        m_freem(m);
        return EINVAL;
    }
    union {
        struct sockaddr sa;
        uint8_t bytes[128];
    } dst;
    memset(&dst, 0, sizeof(dst));
    // Two bytes of length and family, then the header as it stands.
    if (hdrlen > static_cast<int>(sizeof(dst) - 2)) {
        m_freem(m);
        return EINVAL;
    }
    // This family tells the Ethernet output that the header is complete, so it keeps the source
    // address as given.
    dst.sa.sa_family = pseudo_AF_HDRCMPLT;
    dst.sa.sa_len = static_cast<uint8_t>(hdrlen);
    m_copydata(m, 0, hdrlen, dst.sa.sa_data);
    m_adj(m, hdrlen);
    return ifp_port->if_output(ifp_port, m, &dst.sa, nullptr);
}

// ---- The one-second timer.

void agrtimer_init(struct agr_state* sc) {
    callout_init(&sc->sc_callout, 0);
    callout_setfunc(&sc->sc_callout, agrtimer_tick, sc);
}
void agrtimer_start(struct agr_state* sc) { callout_schedule(&sc->sc_callout, hz); }
// Does not wait for a tick that is already running, unlike the callout_halt in agrtimer_destroy.
void agrtimer_stop(struct agr_state* sc) { (void)callout_stop(&sc->sc_callout); }
void agrtimer_destroy(struct agr_state* sc) {
    (void)callout_halt(&sc->sc_callout, nullptr);
    callout_destroy(&sc->sc_callout);
}

void agrtimer_tick(void* arg) {
    auto* sc = static_cast<struct agr_state*>(arg);
    const struct agr_type_ops* iftop = sc->sc_iftop;
    // After the type is retired a late tick ends here without scheduling another; agrtimer_start
    // begins the series again with the next first port.
    if (iftop == nullptr) return;
    const int s = splnet();
    if (iftop->iftop_tick != nullptr) {
        agr_lock(sc);
        iftop->iftop_tick(sc);
        agr_unlock(sc);
    }
    if (iftop->iftop_porttick != nullptr) {
        for (struct agr_port* port : ports(sc)) {
            if (port->port_flags & (AGRPORT_LARVAL | AGRPORT_DETACHING)) continue;
            // The driver's media request may take its own locks: asked
            // before the spin lock is taken.
            const uint32_t media = agrport_media(port);
            agr_lock(sc);
            // The type hears of a media change before its port tick, and only when the value
            // differs from the last one seen.
            if (media != port->port_media) {
                port->port_media = media;
                if (iftop->iftop_portstate != nullptr) iftop->iftop_portstate(port);
            }
            iftop->iftop_porttick(sc, port);
            agr_unlock(sc);
        }
    }
    splx(s);
    // The callout fires once per scheduling, so each tick arms the next after its work is done.
    callout_schedule(&sc->sc_callout, hz);
}

}  // extern "C"
