// Interface ioctls on any socket, the generic handler every interface
// understands, cloners, the one-second watchdog, the flag, promiscuity
// and multicast requests of protocols and pseudo-interfaces, and the
// interface sysctl nodes (net/if.h).

#include <machine/cpu.h>

#include "compat/common/if_compat.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/pktqueue.h"
#include "sys/ilist.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kCtlNet = 4;

struct {
    struct if_clone* lh_first;
} if_cloners;

callout_t if_slowtimo_ch;
kauth_listener_t if_listener;

// The set requests that need the interface-setting authorisation.
constexpr u_long kPrivilegedCodes[] = {
    SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCADDMULTI, SIOCDELMULTI, SIOCSIFMTU, SIOCSIFMEDIA, SIOCSIFCAP, SIOCZIFDATA,
    SIOCALIFADDR, SIOCDLIFADDR, SIOCSIFADDRPREF,
    // Driver and pseudo-interface set requests.
    0x80406946u, 0x80906949u, 0x8118694au, 0x8080696eu, 0x801c697bu, 0x801c6988u, 0x801c69f4u, 0xc01c69f5u,
    0xc09069e6u, 0x803869e8u, 0x801869eau, 0x801269eeu, 0x801669f0u,
};

bool privileged(u_long cmd) {
    for (u_long c : kPrivilegedCodes)
        if (c == cmd) return true;
    return false;
}

int authorize_set(struct lwp* l, struct ifnet* ifp, u_long cmd) {
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                   reinterpret_cast<void*>(cmd), nullptr);
}

int if_listener_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    const auto req = static_cast<int>(reinterpret_cast<intptr_t>(arg0));
    if (action == KAUTH_NETWORK_INTERFACE &&
        (req == KAUTH_REQ_NETWORK_INTERFACE_REQ17 || req == KAUTH_REQ_NETWORK_INTERFACE_REQ19))
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

int list_cloners(struct if_clonerreq* ifcr) {
    ifcr->ifcr_total = if_cloners_count;
    if (ifcr->ifcr_buffer == nullptr) return 0;
    if (ifcr->ifcr_count < 0) return EINVAL;
    int count = ifcr->ifcr_count < if_cloners_count ? ifcr->ifcr_count : if_cloners_count;
    char* dst = ifcr->ifcr_buffer;
    for (struct if_clone* ifc = if_cloners.lh_first; ifc != nullptr && count > 0;
         ifc = ifc->ifc_list.le_next, count--, dst += IFNAMSIZ) {
        char name[IFNAMSIZ] = {};
        if (strlcpy(name, ifc->ifc_name, sizeof(name)) >= sizeof(name)) return ENAMETOOLONG;
        const int error = copyout(name, dst, sizeof(name));
        if (error != 0) return error;
    }
    return 0;
}

void ifnet_lock_enter(struct ifnet_lock* il) ACQUIRE(il->il_lock) {
    kpreempt_disable();
    (*static_cast<uint64_t*>(percpu_getref(il->il_nenter)))++;
    percpu_putref(il->il_nenter);
    kpreempt_enable();
    mutex_enter(&il->il_lock);
}

void ifnet_lock_exit(struct ifnet_lock* il) RELEASE(il->il_lock) {
    il->il_nexit++;
    mutex_exit(&il->il_lock);
}

int ifcap_set(struct ifnet* ifp, const struct if_capreq* ifcr) {
    const uint64_t want = ifcr->ifcr_capenable;
    if ((want & ~ifp->if_capabilities) != 0) return EINVAL;
    if (want == ifp->if_capenable) return 0;
    static const struct {
        uint64_t cap;
        int csum;
        bool tx;
    } kMap[] = {
        {IFCAP_CSUM_IPv4_Tx, M_CSUM_IPv4, true},   {IFCAP_CSUM_IPv4_Rx, M_CSUM_IPv4, false},
        {IFCAP_CSUM_TCPv4_Tx, M_CSUM_TCPv4, true}, {IFCAP_CSUM_TCPv4_Rx, M_CSUM_TCPv4, false},
        {IFCAP_CSUM_UDPv4_Tx, M_CSUM_UDPv4, true}, {IFCAP_CSUM_UDPv4_Rx, M_CSUM_UDPv4, false},
        {IFCAP_CSUM_TCPv6_Tx, M_CSUM_TCPv6, true}, {IFCAP_CSUM_TCPv6_Rx, M_CSUM_TCPv6, false},
        {IFCAP_CSUM_UDPv6_Tx, M_CSUM_UDPv6, true}, {IFCAP_CSUM_UDPv6_Rx, M_CSUM_UDPv6, false},
    };
    int tx = 0, rx = 0;
    for (const auto& e : kMap)
        if ((want & e.cap) != 0) (e.tx ? tx : rx) |= e.csum;
    ifp->if_csum_flags_tx = tx;
    ifp->if_csum_flags_rx = rx;
    ifp->if_capenable = want;
    return (ifp->if_flags & IFF_UP) != 0 ? ENETRESET : 0;
}

// The nodes of an absent protocol queue read as 0.
int pktq_node(SYSCTLFN_ARGS, pktqueue_t* pq, int selector) {
    if (pq == nullptr) {
        struct sysctlnode node = *rnode;
        int zero = 0;
        node.sysctl_data = &zero;
        node.sysctl_flags &= ~(SYSCTL_F_READWRITE | SYSCTL_F_ANYWRITE);
        return sysctl_lookup(SYSCTLFN_CALL(&node));
    }
    if (selector == PKTQ_MAXLEN) return sysctl_pktq_maxlen(SYSCTLFN_CALL(rnode), pq);
    return sysctl_pktq_count(SYSCTLFN_CALL(rnode), pq, static_cast<u_int>(selector));
}

}  // namespace

extern "C" {

kmutex_t if_clone_mtx;
int if_cloners_count;

int sysctl_net_ip_pktq_items(SYSCTLFN_ARGS) { return pktq_node(SYSCTLFN_CALL(rnode), ip_pktq, PKTQ_NITEMS); }
int sysctl_net_ip_pktq_drops(SYSCTLFN_ARGS) { return pktq_node(SYSCTLFN_CALL(rnode), ip_pktq, PKTQ_DROPS); }
int sysctl_net_ip_pktq_maxlen(SYSCTLFN_ARGS) { return pktq_node(SYSCTLFN_CALL(rnode), ip_pktq, PKTQ_MAXLEN); }
int sysctl_net_ip6_pktq_items(SYSCTLFN_ARGS) { return pktq_node(SYSCTLFN_CALL(rnode), ip6_pktq, PKTQ_NITEMS); }
int sysctl_net_ip6_pktq_drops(SYSCTLFN_ARGS) { return pktq_node(SYSCTLFN_CALL(rnode), ip6_pktq, PKTQ_DROPS); }
int sysctl_net_ip6_pktq_maxlen(SYSCTLFN_ARGS) { return pktq_node(SYSCTLFN_CALL(rnode), ip6_pktq, PKTQ_MAXLEN); }

void sysctl_net_pktq_setup(struct sysctllog** clog, int pf) {
    const bool v6 = pf == PF_INET6;
    const int proto = v6 ? 41 : 0;
    const int ifqnum = v6 ? 42 : 21;
    const struct sysctlnode* cnode = nullptr;
    if (sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, v6 ? "inet6" : "inet",
                       v6 ? "PF_INET6 related settings" : "PF_INET related settings", nullptr, 0, nullptr, 0,
                       kCtlNet, pf, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, v6 ? "ip6" : "ip",
                       v6 ? "IPv6 related settings" : "IPv4 related settings", nullptr, 0, nullptr, 0, kCtlNet,
                       pf, proto, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(clog, 0, nullptr, &cnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ifq",
                       "Protocol input queue controls", nullptr, 0, nullptr, 0, kCtlNet, pf, proto, ifqnum,
                       SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(clog, 0, &cnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_INT, "len",
                         "Current input queue length", v6 ? sysctl_net_ip6_pktq_items : sysctl_net_ip_pktq_items,
                         0, nullptr, 0, 1, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, &cnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "maxlen", "Maximum allowed input queue length",
                         v6 ? sysctl_net_ip6_pktq_maxlen : sysctl_net_ip_pktq_maxlen, 0, nullptr, 0, 2,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, &cnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_INT, "drops",
                         "Packets dropped due to full input queue",
                         v6 ? sysctl_net_ip6_pktq_drops : sysctl_net_ip_pktq_drops, 0, nullptr, 0, 4,
                         SYSCTL_PATH_END);
}

int if_sdl_sysctl(SYSCTLFN_ARGS) {
    if (namelen != 1) return EINVAL;
    const int idx = name[0];
    if (idx < 0 || static_cast<size_t>(idx) >= if_indexlim || ifindex2ifnet == nullptr ||
        ifindex2ifnet[idx] == nullptr)
        return ENODEV;
    const struct sockaddr_dl* sdl = ifindex2ifnet[idx]->if_sadl;
    if (sdl == nullptr) {
        *oldlenp = 0;
        return 0;
    }
    if (oldp == nullptr) {
        *oldlenp = sdl->sdl_alen;
        return 0;
    }
    const size_t len = *oldlenp < sdl->sdl_alen ? *oldlenp : sdl->sdl_alen;
    const int error = sysctl_copyout(l, CLLADDR(sdl), oldp, len);
    if (error == 0 && *oldlenp >= sdl->sdl_alen) *oldlenp = sdl->sdl_alen;
    return error;
}

SYSCTL_SETUP(sysctl_net_sdl_setup, "net.sdl") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "sdl",
                         "Get active link-layer address", if_sdl_sysctl, 0, nullptr, 0, kCtlNet, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}

void ifinit(void) {
    sysctl_net_pktq_setup(nullptr, PF_INET);
    sysctl_net_pktq_setup(nullptr, PF_INET6);
    callout_init(&if_slowtimo_ch, 0);
    callout_setfunc(&if_slowtimo_ch, if_slowtimo, nullptr);
    if_slowtimo(nullptr);
    if_listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, if_listener_cb, nullptr);
    ifioctl = doifioctl;
}

void if_slowtimo(void*) {
    const int s = splnet();
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (ifp->if_timer == 0 || --ifp->if_timer != 0) continue;
        if (ifp->if_watchdog != nullptr) ifp->if_watchdog(ifp);
    }
    splx(s);
    callout_schedule(&if_slowtimo_ch, hz);
}

int doifioctl(struct socket* so, u_long cmd, void* data, struct lwp* l) {
    switch (cmd) {
        case SIOCGIFCONF:
            return ifconf(cmd, data);
        case OSIOCGIFCONF:
        case OOSIOCGIFCONF:
            return compat_ifconf(cmd, data);
        case SIOCINITIFADDR:
            return EPERM;
        case OSIOCGIFDATA:
        case OSIOCZIFDATA:
            return compat_ifdatareq(l, cmd, data);
        default:
            break;
    }

    const u_long ocmd = cmd;
    cmd = compat_cvtcmd(cmd);
    struct ifreq ifrb;
    auto* ifr = static_cast<struct ifreq*>(data);
    void* arg = data;
    if (cmd != ocmd) {
        // An older request: its name and 16-byte address in the current layout.
        memset(&ifrb, 0, sizeof(ifrb));
        memcpy(&ifrb, data, 32);
        ifr = &ifrb;
        arg = &ifrb;
    }

    struct ifnet* ifp = ifunit(ifr->ifr_name);
    int error;
    switch (cmd) {
        case SIOCIFCREATE:
        case SIOCIFDESTROY:
            if (l != nullptr && (error = authorize_set(l, ifp, cmd)) != 0) return error;
            mutex_enter(&if_clone_mtx);
            error = cmd == SIOCIFCREATE ? if_clone_create(ifr->ifr_name) : if_clone_destroy(ifr->ifr_name);
            mutex_exit(&if_clone_mtx);
            return error;
        case SIOCIFGCLONERS:
            return list_cloners(static_cast<struct if_clonerreq*>(data));
        default:
            break;
    }
    if (ifp == nullptr) return ENXIO;
    if (l != nullptr && privileged(cmd) && (error = authorize_set(l, ifp, cmd)) != 0) return error;

    struct ifnet_lock* il = ifp->if_ioctl_lock;
    ifnet_lock_enter(il);
    const short oif_flags = ifp->if_flags;
    error = ifp->if_ioctl(ifp, cmd, arg);
    if (error == ENOTTY) {
        // An older request has its own address conventions on the way to
        // the protocol and back.
        if (cmd != ocmd)
            error = compat_ifioctl(so, ocmd, cmd, arg, l);
        else if (so != nullptr && so->so_proto != nullptr)
            error = so->so_proto->pr_usrreqs->pr_ioctl(so, cmd, arg, ifp);
        else
            error = EOPNOTSUPP;
    }
    if (((oif_flags ^ ifp->if_flags) & IFF_UP) != 0 && (ifp->if_flags & IFF_UP) != 0 && in6_present) {
        const int s = splnet();
        in6_if_up(ifp);
        splx(s);
    }
    if (cmd != ocmd) memcpy(data, &ifrb, 32);
    ifnet_lock_exit(il);
    return error;
}

int ifioctl_common(struct ifnet* ifp, u_long cmd, void* data) {
    auto* ifr = static_cast<struct ifreq*>(data);
    switch (cmd) {
        case SIOCGIFFLAGS:
            ifr->ifr_flags = ifp->if_flags;
            return 0;
        case SIOCSIFFLAGS: {
            const short nflags = ifr->ifr_flags;
            if ((ifp->if_flags & IFF_UP) != 0 && (nflags & IFF_UP) == 0) {
                const int s = splnet();
                if_down(ifp);
                splx(s);
            }
            if ((nflags & IFF_UP) != 0 && (ifp->if_flags & IFF_UP) == 0) {
                const int s = splnet();
                if_up(ifp);
                splx(s);
            }
            ifp->if_flags = static_cast<short>((nflags & IFF_USERFLAGS) | (ifp->if_flags & IFF_CANTCHANGE));
            return 0;
        }
        case SIOCGIFMETRIC:
            ifr->ifr_metric = static_cast<int>(ifp->if_metric);
            return 0;
        case SIOCSIFMETRIC:
            ifp->if_metric = ifr->ifr_metric;
            return 0;
        case SIOCGIFMTU:
            ifr->ifr_mtu = static_cast<int>(ifp->if_mtu);
            return 0;
        case SIOCSIFMTU: {
            const auto mtu = static_cast<uint64_t>(static_cast<int64_t>(ifr->ifr_mtu));
            if (mtu == ifp->if_mtu) return 0;
            ifp->if_mtu = mtu;
            if (in6_present) nd6_setmtu(ifp);
            return ENETRESET;
        }
        case SIOCGIFDLT:
            ifr->ifr_dlt = ifp->if_dlt;
            return 0;
        case SIOCGIFINDEX:
            ifr->ifr_index = ifp->if_index;
            return 0;
        case SIOCGIFCAP: {
            auto* ifcr = static_cast<struct if_capreq*>(data);
            ifcr->ifcr_capabilities = ifp->if_capabilities;
            ifcr->ifcr_capenable = ifp->if_capenable;
            return 0;
        }
        case SIOCSIFCAP:
            return ifcap_set(ifp, static_cast<const struct if_capreq*>(data));
        case SIOCGIFDATA:
        case SIOCZIFDATA: {
            auto* ifdr = static_cast<struct if_datareq*>(data);
            ifdr->ifdr_data = ifp->if_data;
            if (cmd == SIOCZIFDATA) {
                ifp->if_ipackets = ifp->if_ierrors = ifp->if_opackets = ifp->if_oerrors = 0;
                ifp->if_collisions = ifp->if_ibytes = ifp->if_obytes = ifp->if_imcasts = 0;
                ifp->if_omcasts = ifp->if_iqdrops = ifp->if_noproto = 0;
                struct timespec ts;
                getnanotime(&ts);
                ifp->if_lastchange.tv_sec = ts.tv_sec;
                ifp->if_lastchange.tv_nsec = static_cast<int32_t>(ts.tv_nsec);
            }
            return 0;
        }
        default:
            return ENOTTY;
    }
}

namespace {

// The records of ifconf, counted (out == nullptr) or, up to max of them,
// written to out.  Runs at the network level without sleeping: the lists
// cannot change under it.  ENAMETOOLONG for a name that fills its field.
int ifconf_records(struct ifreq* out, size_t max, size_t* count) {
    size_t n = 0;
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        if (strlcpy(ifr.ifr_name, ifp->if_xname, sizeof(ifr.ifr_name)) >= sizeof(ifr.ifr_name))
            return ENAMETOOLONG;
        if (IFADDR_FIRST(ifp) == nullptr) {
            if (out != nullptr && n < max) out[n] = ifr;
            n++;
            continue;
        }
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            const struct sockaddr* sa = ifa->ifa_addr;
            memset(&ifr.ifr_space, 0, sizeof(ifr.ifr_space));
            memcpy(&ifr.ifr_space, sa, sa->sa_len < sizeof(ifr.ifr_space) ? sa->sa_len : sizeof(ifr.ifr_space));
            if (out != nullptr && n < max) out[n] = ifr;
            n++;
        }
    }
    *count = n;
    return 0;
}

}  // namespace

// The records are gathered into a kernel buffer and copied out after: a
// copy-out may sleep, and an address or interface could go meanwhile.
int ifconf(u_long, void* data) {
    auto* ifl = static_cast<struct if_listreq*>(data);
    size_t records = 0;
    int error;
    {
        splnet_scope s;
        error = ifconf_records(nullptr, 0, &records);
    }
    if (error != 0) return error;
    if (ifl->ifl_buf == nullptr) {
        ifl->ifl_len = static_cast<int>(records * sizeof(struct ifreq));
        return 0;
    }
    // A record is written only whole; records that came since the count
    // are left out, as if the list had been read a moment earlier.
    const size_t space = ifl->ifl_len > 0 ? static_cast<size_t>(ifl->ifl_len) : 0;
    size_t max = space / sizeof(struct ifreq);
    if (max > records) max = records;
    struct ifreq* buf = nullptr;
    if (max > 0) {
        buf = static_cast<struct ifreq*>(kern_malloc(max * sizeof(struct ifreq), M_ZEROFILL));
        splnet_scope s;
        error = ifconf_records(buf, max, &records);
    }
    const size_t n = records < max ? records : max;
    if (error == 0) error = copyout(buf, ifl->ifl_buf, n * sizeof(struct ifreq));
    kern_free(buf);
    if (error != 0) return error;
    ifl->ifl_len = static_cast<int>(n * sizeof(struct ifreq));
    return 0;
}

int ifreq_setaddr(u_long cmd, struct ifreq* ifr, const struct sockaddr* sa) {
    // An older request's area is the 16 bytes after its name.
    const size_t len = compat_cvtcmd(cmd) == cmd ? sizeof(ifr->ifr_space) : 16;
    if (sa->sa_len > len) return EFBIG;
    memset(&ifr->ifr_ifru, 0, len);
    memcpy(&ifr->ifr_ifru, sa, sa->sa_len);
    return 0;
}

int ifaddrpref_ioctl(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    switch (cmd) {
        case SIOCSIFADDRPREF:
            if (authorize_set(curlwp, ifp, cmd) != 0) return EPERM;
            break;
        case SIOCGIFADDRPREF:
            break;
        default:
            return EOPNOTSUPP;
    }
    if (ifp == nullptr || data == nullptr) panic("invalid argument to %s", "ifaddrpref_ioctl");
    auto* ifap = static_cast<struct if_prefreq*>(data);
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&ifap->ifpref_addr);
    const int family = so->so_proto->pr_domain->dom_family;
    if (sa->sa_family != family) return EINVAL;
    const struct sockaddr* any = sockaddr_any_by_family(static_cast<sa_family_t>(family));
    if (any == nullptr || sa->sa_len != any->sa_len) return EINVAL;

    struct sockaddr_storage want, have;
    if (sockaddr_externalize(reinterpret_cast<struct sockaddr*>(&want), sizeof(want), sa) != 0) return EINVAL;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != family) continue;
        if (sockaddr_externalize(reinterpret_cast<struct sockaddr*>(&have), sizeof(have), ifa->ifa_addr) != 0)
            continue;
        if (sockaddr_cmp(reinterpret_cast<struct sockaddr*>(&want), reinterpret_cast<struct sockaddr*>(&have)) != 0)
            continue;
        if (cmd == SIOCSIFADDRPREF) {
            ifa->ifa_preference = ifap->ifpref_pref;
        } else {
            memset(&ifap->ifpref_addr, 0, sizeof(ifap->ifpref_addr));
            memcpy(&ifap->ifpref_addr, ifa->ifa_addr,
                   ifa->ifa_addr->sa_len < sizeof(ifap->ifpref_addr) ? ifa->ifa_addr->sa_len
                                                                     : sizeof(ifap->ifpref_addr));
            ifap->ifpref_pref = ifa->ifa_preference;
        }
        return 0;
    }
    return EADDRNOTAVAIL;
}

// ---- Cloners.

void if_clone_attach(struct if_clone* ifc) {
    ilist<&if_clone::ifc_list>(if_cloners.lh_first).insert_head(ifc);
    if_cloners_count++;
}

void if_clone_detach(struct if_clone* ifc) {
    ilist<&if_clone::ifc_list>(if_cloners.lh_first).remove(ifc);
    if_cloners_count--;
}

struct if_clone* if_clone_lookup(const char* name, int* unitp) {
    char prefix[IFNAMSIZ];
    size_t i = 0;
    for (; i < IFNAMSIZ && name[i] != '\0' && (name[i] < '0' || name[i] > '9'); i++) prefix[i] = name[i];
    if (i == 0 || i >= IFNAMSIZ || name[i] == '\0') return nullptr;
    prefix[i] = '\0';
    // The prefix may name a module to load: only driver-name characters.
    for (size_t j = 0; j < i; j++)
        if ((prefix[j] < 'a' || prefix[j] > 'z') && prefix[j] != '_') return nullptr;

    struct if_clone* ifc = nullptr;
    for (bool tried = false;; tried = true) {
        for (ifc = if_cloners.lh_first; ifc != nullptr; ifc = ifc->ifc_list.le_next)
            if (strcmp(ifc->ifc_name, prefix) == 0) break;
        if (ifc != nullptr || tried) break;
        char modname[3 + IFNAMSIZ];
        (void)kern::snprintf(modname, sizeof(modname), "if_%s", prefix);
        if (module_autoload(modname, MODULE_CLASS_DRIVER) != 0) break;
    }
    if (ifc == nullptr) return nullptr;

    int unit = 0;
    for (; i < IFNAMSIZ && name[i] != '\0'; i++) {
        if (name[i] < '0' || name[i] > '9') return nullptr;
        if (unit > 214748363) return nullptr;
        unit = unit * 10 + (name[i] - '0');
    }
    if (unitp != nullptr) *unitp = unit;
    return ifc;
}

int if_clone_create(const char* name) {
    int unit;
    struct if_clone* ifc = if_clone_lookup(name, &unit);
    if (ifc == nullptr) return EINVAL;
    if (ifunit(name) != nullptr) return EEXIST;
    return ifc->ifc_create(ifc, unit);
}

int if_clone_destroy(const char* name) {
    struct if_clone* ifc = if_clone_lookup(name, nullptr);
    if (ifc == nullptr) return EINVAL;
    struct ifnet* ifp = ifunit(name);
    if (ifp == nullptr) return ENXIO;
    if (ifc->ifc_destroy == nullptr) return EOPNOTSUPP;
    return ifc->ifc_destroy(ifp);
}

// ---- Requests of protocols and pseudo-interfaces.

int if_addr_init(struct ifnet* ifp, struct ifaddr* ifa, bool src) {
    if (ifp->if_initaddr != nullptr) return ifp->if_initaddr(ifp, ifa, src);
    if (!src) {
        const int rc = ifp->if_ioctl(ifp, SIOCSIFDSTADDR, ifa);
        if (rc != ENOTTY) return rc;
    }
    return ifp->if_ioctl(ifp, SIOCINITIFADDR, ifa);
}

int if_flags_set(struct ifnet* ifp, short flags) {
    if (ifp->if_setflags != nullptr) return ifp->if_setflags(ifp, flags);
    const short old = ifp->if_flags;
    const short direct = static_cast<short>((old ^ flags) & IFF_CANTCHANGE);
    ifp->if_flags ^= direct;
    // A down interface takes promiscuous mode when it is brought up.
    if (static_cast<short>(old ^ flags) == IFF_PROMISC && (old & IFF_UP) == 0) return 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = static_cast<short>(flags & IFF_USERFLAGS);
    const int rc = ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    if (rc != 0) ifp->if_flags ^= direct;
    return rc;
}

int ifpromisc(struct ifnet* ifp, int pswitch) {
    if (pswitch) {
        if (++ifp->if_pcount > 1) return 0;
        const int rc = if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_PROMISC));
        if (rc != 0) ifp->if_pcount--;
        return rc;
    }
    // An "off" nobody switched on would leave the count below zero, and
    // the next "on" would then not enable the mode.
    if (ifp->if_pcount <= 0) {
        log(LOG_WARNING, "%s: promiscuous mode off without a matching on, ignored\n", ifp->if_xname);
        return 0;
    }
    if (--ifp->if_pcount > 0) return 0;
    const int rc = if_flags_set(ifp, static_cast<short>(ifp->if_flags & ~IFF_PROMISC));
    if (rc != 0) ifp->if_pcount++;
    return rc;
}

int if_mcast_op(struct ifnet* ifp, u_long cmd, const struct sockaddr* sa) {
    if (ifp->if_mcastop != nullptr) return ifp->if_mcastop(ifp, cmd, sa);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    const int rc = ifreq_setaddr(cmd, &ifr, sa);
    if (rc != 0) return rc;
    return ifp->if_ioctl(ifp, cmd, &ifr);
}

}  // extern "C"
