// The link domain (family 18): building and comparing link-level
// addresses, the extra link addresses of an interface through link-domain
// socket ioctls, and the exporter of per-CPU protocol statistics.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr size_t kSdlHeader = offsetof(struct sockaddr_dl, sdl_data);

// The difference at the first differing byte, 0 when all n agree.
int bytes_diff(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return 0;
}

size_t min_sz(size_t a, size_t b) { return a < b ? a : b; }


int link_attach(struct socket* so, int) {
    sosetlock(so);
    return 0;
}
void link_detach(struct socket* so) RELEASE(*so->so_lock) { sofree(so); }
int link_accept(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int link_connect(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int link_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }
int link_bind(struct socket*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
int link_listen(struct socket*, struct lwp*) { return EOPNOTSUPP; }
int link_disconnect(struct socket*) { return EOPNOTSUPP; }
int link_shutdown(struct socket*) { return EOPNOTSUPP; }
int link_abort(struct socket*) { return EOPNOTSUPP; }
int link_stat(struct socket*, struct stat*) { return EOPNOTSUPP; }
int link_peeraddr(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int link_sockaddr(struct socket*, struct mbuf*) { return EOPNOTSUPP; }
int link_rcvd(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int link_recvoob(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }
int link_send(struct socket*, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp*) {
    // The callee owns both chains.
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int link_sendoob(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}
int link_purgeif(struct socket*, struct ifnet*) { return EOPNOTSUPP; }
int link_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { return EOPNOTSUPP; }
void link_init(void) {}

const struct proto_usrreqs link_usrreqs = {
    link_attach,  link_detach,   link_accept,  link_connect,  link_connect2, link_bind,    link_listen,
    link_disconnect, link_shutdown, link_abort, link_ioctl,  link_stat,     link_peeraddr, link_sockaddr,
    link_rcvd,    link_recvoob,  link_send,    link_sendoob,  link_purgeif,  link_usrreq,
};

const struct protosw linksw[] = {
    {SOCK_DGRAM, &linkdomain, 0, PR_ATOMIC | PR_ADDR | PR_PURGEIF, nullptr, nullptr, nullptr, nullptr,
     &link_usrreqs, link_init, nullptr, nullptr, nullptr},
};

struct ifaddr* find_equal(struct ifnet* ifp, const struct sockaddr* sa) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family == sa->sa_family && sockaddr_cmp(ifa->ifa_addr, sa) == 0) return ifa;
    }
    return nullptr;
}

struct ifaddr* first_link(struct ifnet* ifp) {
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family == AF_LINK) return ifa;
    }
    return nullptr;
}

struct sum_args {
    uint64_t* sum;
    u_int n;
};

void sum_cpu(void* p, void* arg, struct cpu_info*) {
    auto* a = static_cast<sum_args*>(arg);
    const auto* c = static_cast<const uint64_t*>(p);
    for (u_int i = 0; i < a->n; i++) a->sum[i] += c[i];
}

}  // namespace

extern "C" {

struct domain linkdomain = {
    AF_LINK, "link", nullptr, nullptr, nullptr, linksw, linksw + 1,
    nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, sockaddr_dl_cmp, nullptr, nullptr,
    {nullptr, nullptr}, nullptr, 0, 0, {nullptr},
};

uint8_t sockaddr_dl_measure(uint8_t namelen, uint8_t addrlen) {
    return static_cast<uint8_t>(kSdlHeader + namelen + addrlen);
}

struct sockaddr_dl* sockaddr_dl_init(struct sockaddr_dl* sdl, socklen_t socklen, uint16_t ifindex, uint8_t type,
                                     const void* name, uint8_t namelen, const void* addr, uint8_t addrlen) {
    if (name == nullptr) namelen = 0;
    if (addr == nullptr) addrlen = 0;
    sdl->sdl_family = AF_LINK;
    sdl->sdl_slen = 0;
    const size_t len = kSdlHeader + namelen + addrlen;
    if (socklen < len) {
        sdl->sdl_len = static_cast<uint8_t>(socklen);
        return nullptr;
    }
    sdl->sdl_len = static_cast<uint8_t>(len);
    sdl->sdl_index = ifindex;
    sdl->sdl_type = type;
    memset(sdl->sdl_data, 0, namelen + addrlen);
    if (namelen != 0) memcpy(sdl->sdl_data, name, namelen);
    sdl->sdl_nlen = namelen;
    if (addrlen != 0) memcpy(LLADDR(sdl), addr, addrlen);
    sdl->sdl_alen = addrlen;
    return sdl;
}

struct sockaddr_dl* sockaddr_dl_setaddr(struct sockaddr_dl* sdl, socklen_t socklen, const void* addr,
                                        uint8_t addrlen) {
    const size_t len = kSdlHeader + sdl->sdl_nlen + addrlen;
    if (socklen < len) return nullptr;
    memcpy(LLADDR(sdl), addr, addrlen);
    sdl->sdl_alen = addrlen;
    sdl->sdl_len = static_cast<uint8_t>(len);
    return sdl;
}

struct sockaddr* sockaddr_dl_alloc(uint16_t ifindex, uint8_t type, const void* name, uint8_t namelen,
                                   const void* addr, uint8_t addrlen, int flags) {
    const socklen_t len = sockaddr_dl_measure(name != nullptr ? namelen : 0, addr != nullptr ? addrlen : 0);
    struct sockaddr* sa = sockaddr_alloc(AF_LINK, len, flags);
    if (sa == nullptr) return nullptr;
    if (sockaddr_dl_init(satosdl(sa), len, ifindex, type, name, namelen, addr, addrlen) == nullptr) {
        sockaddr_free(sa);
        return nullptr;
    }
    return sa;
}

int sockaddr_dl_cmp(const struct sockaddr* sa1, const struct sockaddr* sa2) {
    const auto* a = satocsdl(sa1);
    const auto* b = satocsdl(sa2);
    const auto* pa = reinterpret_cast<const uint8_t*>(a);
    const auto* pb = reinterpret_cast<const uint8_t*>(b);
    const size_t L = min_sz(a->sdl_len, b->sdl_len);
    const int lendiff = static_cast<int>(a->sdl_len) - static_cast<int>(b->sdl_len);
    int rc;

    // Index and type.
    if (L > 2) {
        if ((rc = bytes_diff(pa + 2, pb + 2, min_sz(L, 5) - 2)) != 0) return rc;
        if (L < 5 && lendiff != 0) return lendiff;
    } else if (lendiff != 0) {
        return lendiff;
    }
    // The name.
    if (L > kSdlHeader) {
        const size_t n = min_sz(a->sdl_nlen, b->sdl_nlen);
        const size_t lim = min_sz(n, L - kSdlHeader);
        if ((rc = bytes_diff(pa + kSdlHeader, pb + kSdlHeader, lim)) != 0) return rc;
        if (lim < n && lendiff != 0) return lendiff;
    } else if (lendiff != 0) {
        return lendiff;
    }
    // Equal lengths below the full header: the header bytes past the
    // length are not part of either address.
    if (L < kSdlHeader) return L > 5 ? bytes_diff(pa + 5, pb + 5, L - 5) : 0;
    if (a->sdl_nlen != b->sdl_nlen) return static_cast<int>(a->sdl_nlen) - static_cast<int>(b->sdl_nlen);
    // The address.
    const size_t g = kSdlHeader + a->sdl_nlen;
    if (g < L) {
        const size_t n = min_sz(a->sdl_alen, b->sdl_alen);
        const size_t lim = min_sz(n, L - g);
        if ((rc = bytes_diff(pa + g, pb + g, lim)) != 0) return rc;
        if (lim < n && lendiff != 0) return lendiff;
    } else if (lendiff != 0) {
        return lendiff;
    }
    if (a->sdl_alen != b->sdl_alen) return static_cast<int>(a->sdl_alen) - static_cast<int>(b->sdl_alen);
    if (a->sdl_slen == b->sdl_slen) return lendiff;
    return static_cast<int>(a->sdl_slen) - static_cast<int>(b->sdl_slen);
}

int link_ioctl(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    if (cmd != SIOCALIFADDR && cmd != SIOCGLIFADDR && cmd != SIOCDLIFADDR) return ENOTTY;
    if (ifp == nullptr) return EINVAL;
    auto* iflr = static_cast<struct if_linkaddrreq*>(data);
    const auto* rsdl = reinterpret_cast<const struct sockaddr_dl*>(&iflr->iflr_addr);
    if (rsdl->sdl_family != AF_LINK || rsdl->sdl_alen != ifp->if_addrlen) return EINVAL;
    // The name and address the request claims must lie within its own
    // address and within the request's area.
    const size_t claimed = kSdlHeader + rsdl->sdl_nlen + rsdl->sdl_alen;
    if (claimed > rsdl->sdl_len || claimed > sizeof(iflr->iflr_addr)) return EINVAL;

    union {
        struct sockaddr sa;
        struct sockaddr_dl sdl;
        struct sockaddr_storage ss;
    } u;
    if (sockaddr_dl_init(&u.sdl, sizeof(u), ifp->if_index, ifp->if_type, ifp->if_xname,
                         static_cast<uint8_t>(strnlen(ifp->if_xname, IFNAMSIZ)), CLLADDR(rsdl),
                         rsdl->sdl_alen) == nullptr)
        return EINVAL;
    if ((iflr->iflr_flags & IFLR_PREFIX) != 0 && iflr->iflr_prefixlen != 8u * rsdl->sdl_alen) return EINVAL;

    bool reinit = false;
    int error = 0;
    const int s = splnet();
    struct ifaddr* ifa = find_equal(ifp, &u.sa);
    switch (cmd) {
        case SIOCDLIFADDR:
            if (ifa == nullptr)
                error = EADDRNOTAVAIL;
            else if (ifa == ifp->if_dl || ifa == ifp->if_hwdl)
                error = EBUSY;
            else {
                rt_newaddrmsg(RTM_DELETE, ifa, 0, nullptr);
                ifa_remove(ifp, ifa);
            }
            break;
        case SIOCGLIFADDR:
            if ((iflr->iflr_flags & IFLR_PREFIX) == 0) ifa = first_link(ifp);
            if (ifa == nullptr) {
                error = EADDRNOTAVAIL;
                break;
            }
            iflr->iflr_flags = 0;
            if (ifa == ifp->if_dl) iflr->iflr_flags |= IFLR_ACTIVE;
            if (ifa == ifp->if_hwdl) iflr->iflr_flags |= IFLR_FACTORY;
            memset(&iflr->iflr_addr, 0, sizeof(iflr->iflr_addr));
            memcpy(&iflr->iflr_addr, ifa->ifa_addr, min_sz(ifa->ifa_addr->sa_len, sizeof(iflr->iflr_addr)));
            break;
        case SIOCALIFADDR: {
            if (ifa == nullptr) {
                const struct sockaddr_dl* nsdl;
                ifa = if_dl_create(ifp, &nsdl);
                if (ifa == nullptr) {
                    error = ENOMEM;
                    break;
                }
                memcpy(ifa->ifa_addr, &u.sdl, u.sdl.sdl_len);
                ifa_insert(ifp, ifa);
                rt_newaddrmsg(RTM_ADD, ifa, 0, nullptr);
            }
            if ((iflr->iflr_flags & IFLR_ACTIVE) != 0 && ifa != ifp->if_dl) {
                if_activate_sadl(ifp, ifa, satocsdl(ifa->ifa_addr));
                rt_newaddrmsg(RTM_CHANGE, ifa, 0, nullptr);
                reinit = true;
            }
            break;
        }
    }
    splx(s);
    // The hardware takes the new address when it is reinitialised.
    if (error == 0 && reinit && (ifp->if_flags & IFF_RUNNING) != 0 && ifp->if_init != nullptr)
        return ifp->if_init(ifp);
    return error;
}

int netstat_sysctl(struct percpu* stat, u_int ncounters, const int* name, u_int namelen, void* oldp,
                   size_t* oldlenp, const void* newp, size_t newlen, const int* oname, struct lwp* l,
                   const struct sysctlnode* rnode) {
    const size_t size = ncounters * sizeof(uint64_t);
    auto* sum = static_cast<uint64_t*>(kmem_zalloc(size, KM_NONBLOCK));
    if (sum == nullptr) return ENOMEM;
    sum_args args = {sum, ncounters};
    percpu_foreach(stat, sum_cpu, &args);
    struct sysctlnode node = *rnode;
    node.sysctl_flags &= ~(SYSCTL_F_READWRITE | SYSCTL_F_ANYWRITE | SYSCTL_F_IMMEDIATE);
    node.sysctl_data = sum;
    node.sysctl_size = size;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    kmem_free(sum, size);
    return error;
}

}  // extern "C"

DOMAIN_DEFINE(linkdomain);
