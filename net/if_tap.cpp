// tap: virtual Ethernet interfaces, pseudo-devices of the device tree,
// each with a character device for its cable.  A unit made by opening the
// cloning node belongs to that descriptor and goes with its last close.

#include "net/if_tap.h"

#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "sys/conf.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/pmf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/siginfo.h"
#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/uio.h"

extern "C" {
int tap_node;
}

namespace {

constexpr int kCtlNet = 4;
constexpr int kMediaFdx = 0x00100000;
constexpr int kMedia1000T = IFM_ETHER | 0x10;
constexpr int kMedia100TX = IFM_ETHER | 6;
constexpr int kMedia10T = IFM_ETHER | 3;
constexpr uint8_t kAddrPrefix[3] = {0xf2, 0x0b, 0xa4};
constexpr int kAddrText = 18;  // "xx:xx:xx:xx:xx:xx" and its NUL

struct tap_softc* unit_softc(int unit) { return static_cast<struct tap_softc*>(device_lookup_private(&tap_cd, unit)); }

int unit_of(dev_t dev) { return static_cast<int>(devsw_minor(dev)); }

int file_unit(const struct file* fp) { return static_cast<int>(reinterpret_cast<intptr_t>(fp->f_data)); }

struct ifnet* tap_ifp(struct tap_softc* sc) { return &sc->sc_ec.ec_if; }

// Creating interfaces is a network privilege, whichever node the caller
// came through.
int tap_authorize(struct lwp* l) {
    kauth_cred_t cred = l != nullptr ? l->l_cred : kauth_cred_get();
    return kauth_authorize_network(cred, KAUTH_NETWORK_INTERFACE_TUN, KAUTH_REQ_NETWORK_INTERFACE_TUN_ADD, nullptr,
                                   nullptr, nullptr);
}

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

int snd_head_len(struct ifnet* ifp) {
    snd_lock(ifp);
    const struct mbuf* m = ifp->if_snd.ifq_head;
    const int len = m != nullptr ? m->m_pkthdr.pktlen : 0;
    snd_unlock(ifp);
    return len;
}

// Frames nobody will read still count as sent, and the capture sees them.
void drain_as_sent(struct ifnet* ifp) {
    for (struct mbuf* m; (m = snd_dequeue(ifp)) != nullptr;) {
        ifp->if_opackets++;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        m_freem(m);
    }
}

void notify_readers(struct tap_softc* sc) {
    wakeup(sc);
    selnotify(&sc->sc_rsel, 0, 0);
    if ((sc->sc_flags & TAP_ASYNCIO) != 0 && sc->sc_sih != nullptr) softint_schedule(sc->sc_sih);
}

void drop_softint(struct tap_softc* sc) {
    if (sc->sc_sih != nullptr) {
        softint_disestablish(sc->sc_sih);
        sc->sc_sih = nullptr;
    }
}

const struct filterops tap_read_filterops = {1, nullptr, tap_kqdetach, tap_kqread};
const struct filterops tap_seltrue_filterops = {1, nullptr, tap_kqdetach, filt_seltrue};

int tap_fops_read(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int flags) {
    return tap_dev_read(file_unit(fp), uio, flags);
}
int tap_fops_write(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int flags) {
    return tap_dev_write(file_unit(fp), uio, flags);
}
int tap_fops_ioctl(struct file* fp, unsigned long cmd, void* data) {
    return tap_dev_ioctl(file_unit(fp), cmd, data, curlwp);
}
int tap_fops_poll(struct file* fp, int events) { return tap_dev_poll(file_unit(fp), events, curlwp); }
int tap_fops_kqfilter(struct file* fp, struct knote* kn) { return tap_dev_kqfilter(file_unit(fp), kn); }

int tap_fops_stat(struct file* fp, struct stat* st) {
    const int unit = file_unit(fp);
    struct tap_softc* sc = unit_softc(unit);
    if (sc == nullptr) return ENXIO;
    memset(st, 0, sizeof *st);
    st->st_dev = devsw_dev(static_cast<uint32_t>(cdevsw_lookup_major(&tap_cdevsw)), static_cast<uint32_t>(unit));
    st->st_atimespec = sc->sc_atime;
    st->st_mtimespec = sc->sc_mtime;
    st->st_ctimespec = sc->sc_btime;
    st->st_birthtimespec = sc->sc_btime;
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    return 0;
}

int tap_fops_close(struct file* fp) {
    struct tap_softc* sc = unit_softc(file_unit(fp));
    if (sc == nullptr) return ENXIO;
    const int error = tap_dev_close(sc);
    if (error == 0 && (sc->sc_flags & TAP_GOING) == 0) (void)tap_clone_destroyer(sc->sc_dev);
    return error;
}

}  // namespace

extern "C" {

struct cfattach tap_ca = {
    "tap", {}, sizeof(struct tap_softc), DEVF_PRIV_ALLOC, tap_match, tap_attach, tap_detach, nullptr, nullptr, nullptr,
};

struct if_clone tap_cloners = IF_CLONE_INITIALIZER("tap", tap_clone_create, tap_clone_destroy);

const struct cdevsw tap_cdevsw = {
    .d_open = tap_cdev_open,
    .d_close = tap_cdev_close,
    .d_read = tap_cdev_read,
    .d_write = tap_cdev_write,
    .d_ioctl = tap_cdev_ioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = tap_cdev_poll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = tap_cdev_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

const struct fileops tap_fileops = {
    .fo_read = tap_fops_read,
    .fo_write = tap_fops_write,
    .fo_ioctl = tap_fops_ioctl,
    .fo_fcntl = fnullop_fcntl,
    .fo_poll = tap_fops_poll,
    .fo_stat = tap_fops_stat,
    .fo_close = tap_fops_close,
    .fo_kqfilter = tap_fops_kqfilter,
    .fo_restart = fnullop_restart,
    .fo_mmap = nullptr,
};

void tapattach(int) {
    // The compiled configuration may have registered the attachment already.
    const int error = config_cfattach_attach(tap_cd.cd_name, &tap_ca);
    if (error != 0 && error != EEXIST) {
        aprint_error("%s: unable to register cfattach\n", tap_cd.cd_name);
        // Only a registered driver record can be taken off the list.
        if (config_cfdriver_lookup(tap_cd.cd_name) == &tap_cd) (void)config_cfdriver_detach(&tap_cd);
        return;
    }
    if_clone_attach(&tap_cloners);
}

SYSCTL_SETUP(sysctl_tap_setup, "net.link.tap subtree setup") {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "link", nullptr, nullptr, 0,
                       nullptr, 0, kCtlNet, AF_LINK, SYSCTL_PATH_END) != 0 ||
        node == nullptr)
        return;
    if (sysctl_createv(clog, 0, &node, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "tap", nullptr, nullptr, 0, nullptr,
                       0, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        node == nullptr)
        return;
    tap_node = node->sysctl_num;
}

int tap_sysctl_handler(SYSCTLFN_ARGS) {
    struct sysctlnode node = *rnode;
    auto* const sc = static_cast<struct tap_softc*>(node.sysctl_data);
    struct ifnet* const ifp = tap_ifp(sc);
    char addr[kAddrText] = {};
    (void)ether_snprintf(addr, sizeof addr, reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)));
    node.sysctl_data = addr;
    node.sysctl_size = sizeof addr;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    const size_t len = strnlen(addr, sizeof addr);
    if (len < 11 || len > 17) return EINVAL;
    uint8_t enaddr[ETHER_ADDR_LEN];
    if (ether_aton_r(enaddr, sizeof enaddr, addr) != 0) return EINVAL;
    if_set_sadl(ifp, enaddr, ETHER_ADDR_LEN, false);
    return 0;
}

int tap_match(device_t, struct cfdata*, void*) { return 1; }

void tap_attach(device_t, device_t self, void*) {
    auto* const sc = static_cast<struct tap_softc*>(device_private(self));
    sc->sc_dev = self;
    sc->sc_sih = nullptr;
    uint8_t enaddr[ETHER_ADDR_LEN];
    memcpy(enaddr, kAddrPrefix, sizeof kAddrPrefix);
    (void)cprng_fast(enaddr + 3, 3);
    getnanotime(&sc->sc_btime);
    sc->sc_atime = sc->sc_mtime = sc->sc_btime;

    if (!pmf_device_register1(self, nullptr, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    char text[kAddrText];
    aprint_verbose_dev(self, "Ethernet address %s\n", ether_snprintf(text, sizeof text, enaddr));

    ifmedia_init(&sc->sc_im, 0, tap_mediachange, tap_mediastatus);
    ifmedia_add(&sc->sc_im, kMedia1000T, 0, nullptr);
    ifmedia_add(&sc->sc_im, kMedia1000T | kMediaFdx, 0, nullptr);
    ifmedia_add(&sc->sc_im, kMedia100TX, 0, nullptr);
    ifmedia_add(&sc->sc_im, kMedia100TX | kMediaFdx, 0, nullptr);
    ifmedia_add(&sc->sc_im, kMedia10T, 0, nullptr);
    ifmedia_add(&sc->sc_im, kMedia10T | kMediaFdx, 0, nullptr);
    ifmedia_add(&sc->sc_im, IFM_ETHER | IFM_AUTO, 0, nullptr);
    ifmedia_set(&sc->sc_im, IFM_ETHER | IFM_AUTO);

    struct ifnet* const ifp = tap_ifp(sc);
    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = tap_ioctl;
    ifp->if_start = tap_start;
    ifp->if_stop = tap_stop;
    ifp->if_init = tap_init;
    sc->sc_ec.ec_capabilities = ETHERCAP_VLAN_MTU | ETHERCAP_JUMBO_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    sc->sc_flags = 0;

    if (const int error = sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_STRING,
                                         device_xname(self), nullptr, tap_sysctl_handler, 0, sc, kAddrText, kCtlNet,
                                         AF_LINK, tap_node, device_unit(self), SYSCTL_PATH_END);
        error != 0)
        aprint_error_dev(self, "sysctl_createv returned %d, ignoring\n", error);

    mutex_init(&sc->sc_rdlock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&sc->sc_kqlock, MUTEX_DEFAULT, SPL_NET);
    selinit(&sc->sc_rsel);
}

int tap_detach(device_t self, int) {
    auto* const sc = static_cast<struct tap_softc*>(device_private(self));
    struct ifnet* const ifp = tap_ifp(sc);
    sc->sc_flags |= TAP_GOING;
    {
        spl_scope<splnet> s;
        tap_stop(ifp, 1);
        if_down(ifp);
    }
    drop_softint(sc);
    if (const int error =
            sysctl_destroyv(nullptr, kCtlNet, AF_LINK, tap_node, device_unit(self), SYSCTL_PATH_END);
        error != 0)
        aprint_error_dev(self, "sysctl_destroyv returned %d, ignoring\n", error);
    ether_ifdetach(ifp);
    if_detach(ifp);
    ifmedia_removeall(&sc->sc_im);
    seldestroy(&sc->sc_rsel);
    mutex_destroy(&sc->sc_rdlock);
    mutex_destroy(&sc->sc_kqlock);
    pmf_device_deregister(self);
    return 0;
}

int tap_mediachange(struct ifnet*) { return 0; }

void tap_mediastatus(struct ifnet* ifp, struct ifmediareq* req) {
    auto* const sc = static_cast<struct tap_softc*>(ifp->if_softc);
    req->ifm_active = sc->sc_im.ifm_cur != nullptr ? sc->sc_im.ifm_cur->ifm_media : 0;
}

int tap_init(struct ifnet* ifp) {
    ifp->if_flags |= IFF_RUNNING;
    tap_start(ifp);
    return 0;
}

void tap_start(struct ifnet* ifp) {
    auto* const sc = static_cast<struct tap_softc*>(ifp->if_softc);
    if ((sc->sc_flags & TAP_INUSE) != 0) {
        if (ifp->if_snd.ifq_len == 0) return;
        ifp->if_flags |= IFF_OACTIVE;
        notify_readers(sc);
    } else {
        drain_as_sent(ifp);
    }
}

void tap_stop(struct ifnet* ifp, int) {
    auto* const sc = static_cast<struct tap_softc*>(ifp->if_softc);
    ifp->if_flags &= static_cast<short>(~IFF_RUNNING);
    notify_readers(sc);
}

void tap_softintr(void* arg) {
    auto* const sc = static_cast<struct tap_softc*>(arg);
    if ((sc->sc_flags & TAP_ASYNCIO) == 0) return;
    if ((tap_ifp(sc)->if_flags & IFF_RUNNING) != 0)
        fownsignal(sc->sc_pgid, SIGIO, POLL_IN, POLLIN | POLLRDNORM, nullptr);
    else
        fownsignal(sc->sc_pgid, SIGIO, POLL_HUP, 0, nullptr);
}

struct tap_softc* tap_clone_creator(int unit) {
    auto* const cf = static_cast<struct cfdata*>(kmem_zalloc(sizeof(struct cfdata), KM_SLEEPOK));
    cf->cf_name = tap_cd.cd_name;
    cf->cf_atname = tap_ca.ca_name;
    if (unit == -1) {
        // The first free unit from 0 up.
        cf->cf_unit = 0;
        cf->cf_fstate = CFSTATE_STAR;
    } else {
        cf->cf_unit = static_cast<int16_t>(unit);
        cf->cf_fstate = CFSTATE_NOTFOUND;
    }
    device_t dev = config_attach_pseudo(cf);
    if (dev == nullptr) {
        kmem_free(cf, sizeof *cf);
        return nullptr;
    }
    return static_cast<struct tap_softc*>(device_private(dev));
}

int tap_clone_create(struct if_clone* ifc, int unit) {
    if (unit < 0 || unit > INT16_MAX || tap_clone_creator(unit) == nullptr) {
        aprint_error("%s%d: unable to attach an instance\n", tap_cd.cd_name, unit);
        return ENXIO;
    }
    (void)ifc;
    return 0;
}

int tap_clone_destroy(struct ifnet* ifp) {
    auto* const sc = static_cast<struct tap_softc*>(ifp->if_softc);
    // The descriptor names its unit by number: destroyed under it, the
    // number could go to a new unit, which that descriptor's close would
    // then destroy.  Its close ends the unit.
    if ((sc->sc_flags & TAP_CLONED) != 0) return EBUSY;
    return tap_clone_destroyer(sc->sc_dev);
}

int tap_clone_destroyer(device_t dev) {
    struct cfdata* const cf = device_cfdata(dev);
    const int error = config_detach(dev, 0);
    if (error != 0) {
        // The device still names the row: it stays with it.
        aprint_error_dev(dev, "unable to detach instance\n");
        return error;
    }
    kmem_free(cf, sizeof *cf);
    return 0;
}

int tap_cdev_open(dev_t dev, int, int, struct lwp* l) {
    if (const int error = tap_authorize(l); error != 0) return error;
    if (devsw_minor(dev) == TAP_CLONER) {
        struct file* fp;
        int fd;
        if (const int error = fd_allocfile(&fp, &fd); error != 0) return error;
        struct tap_softc* sc = tap_clone_creator(-1);
        if (sc == nullptr) {
            fd_abort(curlwp->l_proc, fp, static_cast<unsigned>(fd));
            return ENXIO;
        }
        sc->sc_flags |= TAP_INUSE | TAP_CLONED;
        return fd_clone(fp, static_cast<unsigned>(fd), FREAD | FWRITE, &tap_fileops,
                        reinterpret_cast<void*>(static_cast<intptr_t>(device_unit(sc->sc_dev))));
    }
    struct tap_softc* sc = unit_softc(unit_of(dev));
    if (sc == nullptr) return ENXIO;
    if ((sc->sc_flags & TAP_INUSE) != 0) return EBUSY;
    sc->sc_flags |= TAP_INUSE;
    return 0;
}

int tap_dev_close(struct tap_softc* sc) {
    struct ifnet* const ifp = tap_ifp(sc);
    {
        spl_scope<splnet> s;
        ifp->if_flags &= static_cast<short>(~IFF_OACTIVE);
        drain_as_sent(ifp);
    }
    drop_softint(sc);
    sc->sc_flags &= ~(TAP_INUSE | TAP_ASYNCIO);
    return 0;
}

int tap_cdev_close(dev_t dev, int, int, struct lwp*) {
    struct tap_softc* sc = unit_softc(unit_of(dev));
    if (sc == nullptr) return ENXIO;
    return tap_dev_close(sc);
}

int tap_cdev_read(dev_t dev, struct uio* uio, int flags) { return tap_dev_read(unit_of(dev), uio, flags); }
int tap_cdev_write(dev_t dev, struct uio* uio, int flags) { return tap_dev_write(unit_of(dev), uio, flags); }
int tap_cdev_ioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp* l) {
    return tap_dev_ioctl(unit_of(dev), cmd, data, l);
}
int tap_cdev_poll(dev_t dev, int events, struct lwp* l) { return tap_dev_poll(unit_of(dev), events, l); }
int tap_cdev_kqfilter(dev_t dev, struct knote* kn) { return tap_dev_kqfilter(unit_of(dev), kn); }

int tap_dev_read(int unit, struct uio* uio, int) {
    struct tap_softc* sc = unit_softc(unit);
    if (sc == nullptr) return ENXIO;
    struct ifnet* const ifp = tap_ifp(sc);
    getnanotime(&sc->sc_atime);
    if ((ifp->if_flags & IFF_UP) == 0) return EHOSTDOWN;
    const bool nbio = (sc->sc_flags & TAP_NBIO) != 0;
    if (nbio) {
        if (!mutex_tryenter(&sc->sc_rdlock)) return EWOULDBLOCK;
    } else {
        mutex_enter(&sc->sc_rdlock);
    }
    int s = splnet();
    while (ifp->if_snd.ifq_len == 0) {
        ifp->if_flags &= static_cast<short>(~IFF_OACTIVE);
        mutex_exit(&sc->sc_rdlock);
        splx(s);
        if (nbio) return EWOULDBLOCK;
        if (const int error = tsleep(sc, PCATCH | 24, "tap", 0); error != 0) return error;
        if ((ifp->if_flags & IFF_UP) == 0) return EHOSTDOWN;
        if (nbio) {
            if (!mutex_tryenter(&sc->sc_rdlock)) return EWOULDBLOCK;
        } else {
            mutex_enter(&sc->sc_rdlock);
        }
        s = splnet();
    }
    struct mbuf* m = snd_dequeue(ifp);
    ifp->if_flags &= static_cast<short>(~IFF_OACTIVE);
    splx(s);
    if (m == nullptr) {
        mutex_exit(&sc->sc_rdlock);
        return 0;
    }
    ifp->if_opackets++;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    int error = 0;
    while (m != nullptr && uio->uio_resid > 0 && error == 0) {
        const size_t len = uio->uio_resid < size_t(m->m_len) ? uio->uio_resid : size_t(m->m_len);
        if (len > 0) error = uiomove(mtod(m, void*), len, uio);
        m = m_free(m);
    }
    m_freem(m);
    mutex_exit(&sc->sc_rdlock);
    return error;
}

int tap_dev_write(int unit, struct uio* uio, int) {
    struct tap_softc* sc = unit_softc(unit);
    if (sc == nullptr) return ENXIO;
    struct ifnet* const ifp = tap_ifp(sc);
    getnanotime(&sc->sc_mtime);
    // Nothing larger can be a frame; without a bound one write could take
    // every mbuf in the system.
    if (uio->uio_resid > TAP_WRITE_MAX) {
        ifp->if_ierrors++;
        return EMSGSIZE;
    }
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) {
        ifp->if_ierrors++;
        return ENOBUFS;
    }
    m->m_pkthdr.pktlen = static_cast<int>(uio->uio_resid);
    struct mbuf* top = m;
    struct mbuf** mp = &top;
    int error = 0;
    while (error == 0 && uio->uio_resid > 0) {
        if (m == nullptr) {
            m = m_get(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                error = ENOBUFS;
                break;
            }
        }
        m->m_len = static_cast<int>(uio->uio_resid < size_t(MHLEN) ? uio->uio_resid : size_t(MHLEN));
        error = uiomove(mtod(m, void*), size_t(m->m_len), uio);
        *mp = m;
        mp = &m->m_next;
        m = nullptr;
    }
    if (error != 0) {
        ifp->if_ierrors++;
        m_freem(top);
        return error;
    }
    ifp->if_ipackets++;
    top->m_pkthdr.rcvif = ifp;
    if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, top);
    spl_scope<splnet> s;
    ifp->if_input(ifp, top);
    return 0;
}

int tap_dev_ioctl(int unit, unsigned long cmd, void* data, struct lwp*) {
    struct tap_softc* sc = unit_softc(unit);
    if (sc == nullptr) return ENXIO;
    struct ifnet* const ifp = tap_ifp(sc);
    switch (cmd) {
    case TAPGIFNAME:
    case TAPGIFNAME_SHORT:
        strlcpy(static_cast<char*>(data), ifp->if_xname, IFNAMSIZ);
        return 0;
    case FIONBIO:
        if (*static_cast<int*>(data) != 0)
            sc->sc_flags |= TAP_NBIO;
        else
            sc->sc_flags &= ~TAP_NBIO;
        return 0;
    case FIOASYNC:
        if (*static_cast<int*>(data) != 0) {
            if (sc->sc_sih == nullptr) {
                sc->sc_sih = softint_establish(SOFTINT_CLOCK, tap_softintr, sc);
                if (sc->sc_sih == nullptr) return EBUSY;
            }
            sc->sc_flags |= TAP_ASYNCIO;
        } else {
            sc->sc_flags &= ~TAP_ASYNCIO;
            drop_softint(sc);
        }
        return 0;
    case FIONREAD: {
        spl_scope<splnet> s;
        *static_cast<int*>(data) = snd_head_len(ifp);
        return 0;
    }
    case TIOCSPGRP:
    case FIOSETOWN:
        return fsetown(&sc->sc_pgid, cmd, data);
    case TIOCGPGRP:
    case FIOGETOWN:
        return fgetown(sc->sc_pgid, cmd, data);
    default:
        return ENOTTY;
    }
}

int tap_dev_poll(int unit, int events, struct lwp* l) {
    struct tap_softc* sc = unit_softc(unit);
    if (sc == nullptr) return POLLERR;
    struct ifnet* const ifp = tap_ifp(sc);
    int revents = 0;
    if ((events & (POLLIN | POLLRDNORM)) != 0) {
        spl_scope<splnet> s;
        if (ifp->if_snd.ifq_len != 0) {
            revents |= events & (POLLIN | POLLRDNORM);
        } else {
            mutex_spin_enter(&sc->sc_kqlock);
            selrecord(l != nullptr ? l : curlwp, &sc->sc_rsel);
            mutex_spin_exit(&sc->sc_kqlock);
        }
    }
    revents |= events & (POLLOUT | POLLWRNORM);
    return revents;
}

int tap_dev_kqfilter(int unit, struct knote* kn) {
    struct tap_softc* sc = unit_softc(unit);
    if (sc == nullptr) return ENXIO;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        kn->kn_fop = &tap_read_filterops;
        break;
    case EVFILT_WRITE:
        kn->kn_fop = &tap_seltrue_filterops;
        break;
    default:
        return EINVAL;
    }
    kn->kn_hook = sc;
    mutex_spin_enter(&sc->sc_kqlock);
    islist<&knote::kn_selnext>(sc->sc_rsel.sel_klist).insert_head(kn);
    mutex_spin_exit(&sc->sc_kqlock);
    return 0;
}

void tap_kqdetach(struct knote* kn) {
    auto* const sc = static_cast<struct tap_softc*>(kn->kn_hook);
    mutex_spin_enter(&sc->sc_kqlock);
    islist<&knote::kn_selnext>(sc->sc_rsel.sel_klist).remove(kn);
    mutex_spin_exit(&sc->sc_kqlock);
}

int tap_kqread(struct knote* kn, long) {
    auto* const sc = static_cast<struct tap_softc*>(kn->kn_hook);
    spl_scope<splnet> s;
    const int len = snd_head_len(tap_ifp(sc));
    kn->kn_kevent.data = len;
    return len != 0;
}

int tap_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    auto* const sc = static_cast<struct tap_softc*>(ifp->if_softc);
    spl_scope<splnet> s;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCSIFMEDIA_SHORT:
    case SIOCGIFMEDIA:
        return ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->sc_im, cmd);
    case SIOCSIFPHYADDR: {
        const auto* const sa = reinterpret_cast<const struct sockaddr*>(static_cast<const char*>(data) + IFNAMSIZ);
        if (sa->sa_family != AF_LINK) return EINVAL;
        if_set_sadl(ifp, sa->sa_data, ETHER_ADDR_LEN, false);
        return 0;
    }
    default: {
        const int error = ether_ioctl(ifp, cmd, data);
        return error == ENETRESET ? 0 : error;
    }
    }
}

}  // extern "C"
