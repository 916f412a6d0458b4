// The filter in the kernel: the pseudo-device attach, the character device
// `ipl` with its eight minors, the authorization listener, the packet hooks
// on the IPv4 and IPv6 filter heads and the interface events, and the
// half-second timer.
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/pfil.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_ext.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_output.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/event.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/time.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/rwlock.h"
#include "sys/select.h"
#include "sys/socket.h"
#include "sys/systm.h"
#include "sys/uio.h"

ipf_main_soft ipfmain;
int (*ipf_checkp)(void* ctx, void* ip, int hlen, struct ifnet* ifp, int out, struct mbuf** mp);
int (*ipf_savep)(void* ctx, void* ip, int hlen, struct ifnet* ifp, int out, struct mbuf** mp);
uint16_t ipid;

namespace {

kauth_listener_t ipf_listener;

int fail(ipf_main_soft* softc, int last, int error) {
    softc->last_error = last;
    return error;
}

pfil_head_t* head_of(int af) { return pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(static_cast<uintptr_t>(af))); }
pfil_head_t* ifevent_head() { return pfil_head_get(PFIL_TYPE_IFNET, nullptr); }

}  // namespace

// The filter's requests are left to the security model: the listener only
// has an opinion about nothing, so a plain user who can open the device for
// writing is still refused control.
int ipf_listener_cb(struct kauth_cred*, int, void*, void*, void*, void*, void*) { return KA_DEFER; }

int ipf_priv_check(struct lwp* l) {
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_FIREWALL, KAUTH_REQ_NETWORK_FIREWALL_FW, nullptr,
                                   nullptr, nullptr);
}

extern "C" void ipfilterattach(int) {
    ipf_listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, ipf_listener_cb, nullptr);
    if (ipf_load_all() == 0) (void)ipf_create_all(&ipfmain);
}

// ---------------------------------------------------------------------
// Enable and disable.

int ipfattach(ipf_main_soft* softc) {
    if (softc->running >= 1 || ipf_checkp == ipf_check) {
        kern::printf("IP Filter: already initialized\n");
        return fail(softc, 130017, EBUSY);
    }
    if (ipf_init_all(softc) < 0) return fail(softc, 130015, EIO);

    pfil_head_t* ph4 = head_of(AF_INET);
    pfil_head_t* ph6 = head_of(AF_INET6);
    pfil_head_t* phif = ifevent_head();
    if (ph4 == nullptr && ph6 == nullptr) {
        if (phif == nullptr) {
            (void)ipf_fini_all(softc);
            return fail(softc, 130016, ENODEV);
        }
    } else {
        if (ph4 != nullptr) {
            if (int error = pfil_add_hook(ipf_check_wrapper, nullptr, PFIL_ALL, ph4)) {
                softc->last_error = 130013;
                (void)ipf_fini_all(softc);
                return error;
            }
        }
        if (ph6 != nullptr) {
            if (int error = pfil_add_hook(ipf_check_wrapper6, nullptr, PFIL_ALL, ph6)) {
                if (ph4 != nullptr) (void)pfil_remove_hook(ipf_check_wrapper, nullptr, PFIL_ALL, ph4);
                softc->last_error = 130014;
                (void)ipf_fini_all(softc);
                return error;
            }
        }
    }
    if (phif != nullptr) (void)pfil_add_hook(ipf_pfilsync, nullptr, PFIL_IFNET, phif);

    for (struct selinfo& si : softc->selinfo) selinit(&si);
    ipf_savep = ipf_checkp;
    ipf_checkp = ipf_check;
    if (softc->control_forwarding & 1) ipforwarding = 1;
    ipid = 0;
    callout_init(&softc->timer, CALLOUT_MPSAFE);
    softc->running = 1;
    callout_reset(&softc->timer, hz / 2, ipf_timer_func, softc);
    return 0;
}

int ipfdetach(ipf_main_soft* softc) {
    if (softc->running > 0) callout_halt(&softc->timer, nullptr);
    ipf_checkp = ipf_savep;
    (void)ipf_flush(softc, 0, 0x400c000);
    (void)ipf_flush(softc, 0, 0xc000);
    if (softc->control_forwarding & 2) ipforwarding = 0;

    if (pfil_head_t* phif = ifevent_head()) (void)pfil_remove_hook(ipf_pfilsync, nullptr, PFIL_IFNET, phif);
    if (pfil_head_t* ph4 = head_of(AF_INET)) {
        if (int error = pfil_remove_hook(ipf_check_wrapper, nullptr, PFIL_ALL, ph4))
            return fail(softc, 130011, error);
    }
    if (pfil_head_t* ph6 = head_of(AF_INET6)) {
        if (int error = pfil_remove_hook(ipf_check_wrapper6, nullptr, PFIL_ALL, ph6))
            return fail(softc, 130012, error);
    }
    for (struct selinfo& si : softc->selinfo) seldestroy(&si);
    (void)ipf_fini_all(softc);
    return 0;
}

void ipf_timer_func(void* arg) {
    ipf_main_soft* softc = static_cast<ipf_main_soft*>(arg);
    rw_guard g(&softc->global_lock, RW_READER);
    if (softc->running > 0) ipf_slowtimer(softc);
    if (softc->running == 1 || softc->running == -1) callout_reset(&softc->timer, hz / 2, ipf_timer_func, softc);
}

int ipf_pfilsync(void*, struct mbuf**, struct ifnet*, int) {
    (void)ipf_sync(&ipfmain, nullptr);
    return 0;
}

// ---------------------------------------------------------------------
// Hooks.

int ipf_check_wrapper(void*, struct mbuf** mp, struct ifnet* ifp, int dir) {
    if (int error = m_makewritable(mp, 0, M_COPYALL, MBUF_NOWAIT)) {
        m_freem(*mp);
        *mp = nullptr;
        return error;
    }
    struct mbuf* m = *mp;
    struct ip* ip = mtod(m, struct ip*);
    const int hlen = ip->ip_hl << 2;
    if (dir == PFIL_OUT && (m->m_pkthdr.csum_flags & (M_CSUM_TCPv4 | M_CSUM_UDPv4)) != 0) {
        in_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~(M_CSUM_TCPv4 | M_CSUM_UDPv4);
    }
    return ipf_check(&ipfmain, ip, hlen, ifp, dir == PFIL_OUT, mp);
}

int ipf_check_wrapper6(void*, struct mbuf** mp, struct ifnet* ifp, int dir) {
    struct mbuf* m = *mp;
    if (dir == PFIL_OUT && (m->m_pkthdr.csum_flags & (M_CSUM_TCPv6 | M_CSUM_UDPv6)) != 0) {
        in6_delayed_cksum(m);
        m->m_pkthdr.csum_flags &= ~(M_CSUM_TCPv6 | M_CSUM_UDPv6);
    }
    return ipf_check(&ipfmain, mtod(m, struct ip*), 40, ifp, dir == PFIL_OUT, mp);
}

// ---------------------------------------------------------------------
// The device.

namespace {

uint32_t unit_of(dev_t dev) { return devsw_minor(dev); }

// The instance is made when the pseudo-device attaches; should that have
// failed there is nothing behind the device.
bool attached(const ipf_main_soft* softc) { return softc->tuneables != nullptr; }

// The commands of minor 0 that work while the filter is off: enable, the
// tuneables and the status record.
bool allowed_disabled(unsigned long cmd) {
    switch (cmd) {
        case IPFC_ENABLE:
        case IPFC_TUNE_NEXT:
        case IPFC_TUNE_GET:
        case IPFC_TUNE_SET:
        case IPFC_GETSTAT:
        case IPFC_GETFLAGS:
            return true;
        default:
            return false;
    }
}

}  // namespace

int ipfopen(dev_t dev, int, int, struct lwp*) {
    if (!attached(&ipfmain)) return ENXIO;
    const uint32_t unit = unit_of(dev);
    if (unit > IPL_LOGLOOKUP || unit == IPL_LOGSCAN) return ENXIO;
    return 0;
}

int ipfclose(dev_t dev, int, int, struct lwp*) { return unit_of(dev) > IPL_LOGCOUNT ? ENXIO : 0; }

int ipfioctl(dev_t dev, unsigned long cmd, void* data, int mode, struct lwp* l) {
    ipf_main_soft* softc = &ipfmain;
    if (!attached(softc)) return ENXIO;
    const uint32_t unit = unit_of(dev);
    if ((mode & FWRITE) != 0 && ipf_priv_check(l) != 0) return fail(softc, 130005, EPERM);
    if (unit > IPL_LOGCOUNT) return fail(softc, 130002, ENXIO);
    if (softc->running <= 0 && cmd != IPFC_GETERROR) {
        if (unit != IPL_LOGIPF) return fail(softc, 130003, EIO);
        if (!allowed_disabled(cmd)) return fail(softc, 130004, EIO);
    }
    const int uid = static_cast<int>(kauth_cred_getuid(l->l_cred));
    return ipf_ioctlswitch(softc, static_cast<int>(unit), data, cmd, mode, uid, l);
}

int ipfread(dev_t dev, struct uio* uio, int) {
    ipf_main_soft* softc = &ipfmain;
    if (softc->running < 1) return fail(softc, 130006, EIO);
    const uint32_t unit = unit_of(dev);
    if (unit == IPL_LOGSYNC) return ipf_sync_read != nullptr ? ipf_sync_read(softc, uio) : ENXIO;
    if (unit > IPL_LOGCOUNT) return fail(softc, 130002, ENXIO);
    return ipf_log_read != nullptr ? ipf_log_read(softc, static_cast<int>(unit), uio) : 0;
}

int ipfwrite(dev_t dev, struct uio* uio, int) {
    ipf_main_soft* softc = &ipfmain;
    if (softc->running < 1) return fail(softc, 130008, EIO);
    if (unit_of(dev) == IPL_LOGSYNC && ipf_sync_write != nullptr) return ipf_sync_write(softc, uio);
    return fail(softc, 130009, ENXIO);
}

int ipfpoll(dev_t dev, int events, struct lwp* l) {
    ipf_main_soft* softc = &ipfmain;
    const uint32_t unit = unit_of(dev);
    if (unit > IPL_LOGCOUNT) return fail(softc, 130010, ENXIO);
    int revents = 0;
    const int rd = events & (POLLIN | POLLRDNORM);
    switch (unit) {
        case IPL_LOGAUTH:
            if (rd && ipf_auth_waiting != nullptr && ipf_auth_waiting(softc)) revents |= rd;
            break;
        case IPL_LOGSYNC:
            if (rd && ipf_sync_canread != nullptr && ipf_sync_canread(softc->sync_soft)) revents |= rd;
            if (events & POLLOUT) revents |= POLLOUT;
            break;
        case IPL_LOGIPF:
        case IPL_LOGNAT:
        case IPL_LOGSTATE:
            if (rd && ipf_log_canread != nullptr && ipf_log_canread(softc, static_cast<int>(unit))) revents |= rd;
            break;
        default:
            break;
    }
    if (rd != 0 && (revents & rd) == 0) selrecord(l, &softc->selinfo[unit]);
    return revents;
}

extern "C" {
const struct cdevsw ipl_cdevsw = {
    .d_open = ipfopen,
    .d_close = ipfclose,
    .d_read = ipfread,
    .d_write = ipfwrite,
    .d_ioctl = ipfioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = ipfpoll,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};
}
