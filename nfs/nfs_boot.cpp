// The diskless boot (nfs/nfsdiskless.h): the boot interface configured by
// BOOTP/DHCP, a default route, the root's handle from the server's mount
// daemon and the NFS port from its port mapper; and the interface
// requests the boot makes through sockets of its own.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "nfs/krpc.h"
#include "nfs/nfsdiskless.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsproto.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/time.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/systm.h"

int nfs_boot_rfc951 = 1;

namespace {

// Seconds given to a link to come up after a change.
constexpr int kLinkSettle = 3;
constexpr uint32_t kMountV3 = 3;

struct sockaddr_in inet_sockaddr(uint32_t addr) {
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    return sin;
}

// An IPv4 datagram socket for interface requests; what failed printed
// under the caller's name.
struct socket* request_socket(const char* who, struct lwp* l, int* errorp) {
    struct socket* so = nullptr;
    *errorp = socreate(AF_INET, &so, SOCK_DGRAM, 0, l, nullptr);
    if (*errorp != 0) {
        kern::printf("%s: socreate, error=%d\n", who, *errorp);
        return nullptr;
    }
    return so;
}

void ifreq_for(struct ifreq* ifr, const struct ifnet* ifp) {
    memset(ifr, 0, sizeof *ifr);
    strlcpy(ifr->ifr_name, ifp->if_xname, sizeof ifr->ifr_name);
}

size_t chain_length(const struct mbuf* m) {
    size_t n = 0;
    for (; m != nullptr; m = m->m_next) n += static_cast<size_t>(m->m_len);
    return n;
}

uint32_t chain_word(struct mbuf* m, size_t off) {
    uint32_t w;
    m_copydata(m, static_cast<int>(off), 4, &w);
    return ntohl(w);
}

// The mount daemon's answer: status, then the handle (version 3: its
// length, at most 64; older versions: 32 bytes).  Anything shorter than
// what it declares is EBADRPC.
int mount_reply_handle(struct mbuf* m, uint32_t vers, struct nfs_bootmount* ndm) {
    const size_t len = chain_length(m);
    if (len < 4) return EBADRPC;
    if (const uint32_t status = chain_word(m, 0); status != 0) return static_cast<int>(status);
    size_t off = 4, fhlen = NFSX_V2FH;
    if (vers == kMountV3) {
        if (len < 8) return EBADRPC;
        fhlen = chain_word(m, 4);
        off = 8;
        if (fhlen > NFSX_V3FHMAX) return EBADRPC;
    }
    if (len - off < fhlen) return EBADRPC;
    m_copydata(m, static_cast<int>(off), static_cast<int>(fhlen), ndm->ndm_fh);
    ndm->ndm_args.fhsize = static_cast<int>(fhlen);
    return 0;
}

// Mounts path at the server's mount daemon, from version 3 (2 when the
// mount is version 2) down to 1 while the daemon is older; the version
// used comes back in *versp.
int mountd_call(struct nfs_bootmount* ndm, const char* path, uint32_t* versp, struct mbuf** replyp,
                struct lwp* l) {
    uint32_t vers = (ndm->ndm_args.flags & NFSMNT_NFSV3) != 0 ? kMountV3 : 2;
    int error = 0;
    for (; vers >= 1; vers--) {
        struct sockaddr_in sin = ndm->ndm_saddr;
        error = krpc_portmap(&sin, RPCPROG_MNT, vers, IPPROTO_UDP, &sin.sin_port, l);
        // Port 0: no daemon of that version is registered.
        if (error == 0 && sin.sin_port == 0) error = EIO;
        if (error != 0) continue;
        struct mbuf* m = xdr_string_encode(path, strlen(path));
        if (m == nullptr) return ENOMEM;
        error = krpc_call(&sin, RPCPROG_MNT, vers, RPCMNT_MOUNT, &m, nullptr, l);
        if (error != EPROGMISMATCH) {
            *versp = vers;
            *replyp = m;
            return error;
        }
    }
    kern::printf("nfs_boot: mountd error=%d\n", error);
    return error;
}

int nfs_boot_getfh(struct nfs_bootmount* ndm, struct lwp* l) {
    const char* colon = ndm->ndm_host;
    while (*colon != '\0' && *colon != ':') colon++;
    if (*colon == '\0') {
        kern::printf("nfs_boot: getfh - no pathname\n");
        return EIO;
    }
    uint32_t vers = 0;
    struct mbuf* m = nullptr;
    int error = mountd_call(ndm, colon + 1, &vers, &m, l);
    if (error == 0) {
        if (vers != kMountV3) ndm->ndm_args.flags &= ~NFSMNT_NFSV3;
        error = mount_reply_handle(m, vers, ndm);
    }
    m_freem(m);
    if (error != 0) kern::printf("nfs_boot: mountd `%s', error=%d\n", ndm->ndm_host, error);
    return error;
}

int nfs_boot_nfsport(struct nfs_bootmount* ndm, struct lwp* l) {
    const uint32_t vers = (ndm->ndm_args.flags & NFSMNT_NFSV3) != 0 ? 3 : 2;
    const uint32_t proto = ndm->ndm_args.sotype == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    uint16_t port = 0;
    int error = krpc_portmap(&ndm->ndm_saddr, NFS_PROG, vers, proto, &port, l);
    if (error != 0 && proto == IPPROTO_TCP) error = krpc_portmap(&ndm->ndm_saddr, NFS_PROG, vers, IPPROTO_UDP, &port, l);
    if (error == 0 && port == 0) error = EIO;
    if (error != 0) {
        kern::printf("nfs_boot: portmap NFS, error=%d\n", error);
        return error;
    }
    ndm->ndm_saddr.sin_port = port;
    return 0;
}

void nfs_boot_defroute(struct in_addr gw) {
    const struct sockaddr_in dst = inet_sockaddr(INADDR_ANY);
    const struct sockaddr_in gate = inet_sockaddr(gw.s_addr);
    const struct sockaddr_in mask = inet_sockaddr(INADDR_ANY);
    const int error = rtrequest(RTM_ADD, reinterpret_cast<const struct sockaddr*>(&dst),
                                reinterpret_cast<const struct sockaddr*>(&gate),
                                reinterpret_cast<const struct sockaddr*>(&mask), RTF_UP | RTF_GATEWAY | RTF_STATIC,
                                nullptr);
    if (error != 0) kern::printf("nfs_boot: add route, error=%d\n", error);
}

void nfs_boot_mountargs(struct nfs_bootmount* ndm) {
    struct nfs_args* args = &ndm->ndm_args;
    args->version = NFS_ARGSVERSION;
    args->addr = reinterpret_cast<struct sockaddr*>(&ndm->ndm_saddr);
    args->addrlen = ndm->ndm_saddr.sin_length;
    args->sotype = SOCK_DGRAM;
    args->fh = ndm->ndm_fh;
    args->fhsize = 0;
    args->flags = NFSMNT_NOCONN | NFSMNT_RESVPORT | NFSMNT_NFSV3;
    args->hostname = ndm->ndm_host;
}

}  // namespace

extern "C" {

int nfs_boot_init(struct nfs_bootinfo* nd, struct lwp* l) {
    const char* name = root_device != nullptr ? device_xname(root_device) : "?";
    struct ifnet* ifp = root_device != nullptr ? ifunit(name) : nullptr;
    if (ifp == nullptr) {
        kern::printf("nfs_boot: '%s' not found\n", name);
        return ENXIO;
    }
    nd->nd_ifp = ifp;
    if (nfs_boot_rfc951 == 0) return EADDRNOTAVAIL;
    kern::printf("nfs_boot: trying DHCP/BOOTP\n");
    int flags = 0;
    int error = nfs_bootdhcp(nd, l, &flags);
    if (error != 0) return error;
    if (nd->nd_mtu >= NFS_BOOT_MINMTU) nfs_boot_setmtu(ifp, nd->nd_mtu, l);
    if (nd->nd_gwip.s_addr != 0) nfs_boot_defroute(nd->nd_gwip);
    struct nfs_bootmount* ndm = &nd->nd_root;
    nfs_boot_mountargs(ndm);
    error = nfs_boot_getfh(ndm, l);
    if (error == 0) error = nfs_boot_nfsport(ndm, l);
    if (error != 0) nfs_boot_cleanup(nd, l);
    return error;
}

void nfs_boot_cleanup(struct nfs_bootinfo* nd, struct lwp* l) {
    (void)nfs_boot_deladdress(nd->nd_ifp, l, nd->nd_myip.s_addr);
    (void)nfs_boot_ifupdown(nd->nd_ifp, l, 0);
    nfs_boot_flushrt(nd->nd_ifp);
}

int nfs_boot_ifupdown(struct ifnet* ifp, struct lwp* l, int up) {
    int error;
    struct socket* so = request_socket("ifupdown", l, &error);
    if (so == nullptr) return error;
    struct ifreq ifr;
    ifreq_for(&ifr, ifp);
    if ((error = (*ifioctl)(so, SIOCGIFFLAGS, &ifr, l)) != 0) {
        kern::printf("ifupdown: GIFFLAGS, error=%d\n", error);
    } else {
        ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
        if ((error = (*ifioctl)(so, SIOCSIFFLAGS, &ifr, l)) != 0) kern::printf("ifupdown: SIFFLAGS, error=%d\n", error);
    }
    if (error == 0 && up) (void)kpause("nfsbif", false, kLinkSettle * hz, nullptr);
    (void)soclose(so);
    return error;
}

int nfs_boot_setaddress(struct ifnet* ifp, struct lwp* l, uint32_t addr, uint32_t netmask, uint32_t braddr) {
    int error;
    struct socket* so = request_socket("setaddress", l, &error);
    if (so == nullptr) return error;
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = inet_sockaddr(addr);
    if (netmask != 0) r.mask = inet_sockaddr(netmask);
    if (braddr != 0) r.dstaddr = inet_sockaddr(braddr);
    if ((error = (*ifioctl)(so, SIOCAIFADDR, &r, l)) != 0)
        kern::printf("setaddress, error=%d\n", error);
    else
        (void)kpause("nfsbtd", false, kLinkSettle * hz, nullptr);
    (void)soclose(so);
    return error;
}

int nfs_boot_deladdress(struct ifnet* ifp, struct lwp* l, uint32_t addr) {
    int error;
    struct socket* so = request_socket("deladdress", l, &error);
    if (so == nullptr) return error;
    struct ifreq ifr;
    ifreq_for(&ifr, ifp);
    const struct sockaddr_in sin = inet_sockaddr(addr);
    memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if ((error = (*ifioctl)(so, SIOCDIFADDR, &ifr, l)) != 0) kern::printf("deladdress, error=%d\n", error);
    (void)soclose(so);
    return error;
}

void nfs_boot_setmtu(struct ifnet* ifp, int mtu, struct lwp* l) {
    int error;
    struct socket* so = request_socket("setmtu", l, &error);
    if (so == nullptr) return;
    struct ifreq ifr;
    ifreq_for(&ifr, ifp);
    if ((error = (*ifioctl)(so, SIOCGIFMTU, &ifr, l)) != 0) {
        kern::printf("setmtu: GIFMTU, error=%d\n", error);
    } else {
        ifr.ifr_mtu = mtu;
        if ((error = (*ifioctl)(so, SIOCSIFMTU, &ifr, l)) != 0) kern::printf("setmtu: SIFMTU, error=%d\n", error);
    }
    (void)soclose(so);
}

void nfs_boot_flushrt(struct ifnet* ifp) { (void)rt_walktree(AF_INET, nfs_boot_delroute, ifp); }

int nfs_boot_delroute(struct rtentry* rt, void* arg) {
    if (rt->rt_ifp != static_cast<struct ifnet*>(arg)) return 0;
    const int error = rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    if (error != 0) kern::printf("%s: del route, error=%d\n", "nfs_boot_delroute", error);
    return 0;
}

}  // extern "C"
