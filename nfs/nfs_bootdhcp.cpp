// The diskless host's configuration by BOOTP (RFC 951, with the RFC 1048
// vendor extensions) and DHCP (RFC 2131 and 2132): a discover or plain
// BOOTP request, and when the server speaks DHCP the request of what it
// offered; the answer's address, mask, router, names, MTU, root server
// and root path go to the diskless record.

#include <stddef.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "netinet/in.h"
#include "nfs/bootp.h"
#include "nfs/krpc.h"
#include "nfs/nfsdiskless.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {
extern char hostname[];
extern int hostnamelen;
extern char domainname[];
extern int domainnamelen;
extern char ostype[];
extern char osrelease[];
extern char machine[];
}

namespace {

constexpr int kBootpMinLen = 300;
constexpr int kBootpFixed = 44;
constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr int kRootPathMax = 80;
constexpr uint32_t kLeaseSeconds = 300;
constexpr int kMulticastTtl = 7;
// Hardware types: Ethernet (also FDDI), IEEE 802 networks.
constexpr uint8_t kHwEthernet = 1;
constexpr uint8_t kHwIeee802 = 6;
// Interface types by their numbers in the interface MIB.
constexpr uint8_t kIftFddi = 0x0f;
constexpr uint8_t kIftIso88025 = 0x09;

const uint8_t vm_rfc1048[4] = {99, 130, 83, 99};

enum : uint8_t {
    TAG_PAD = 0,
    TAG_SUBNET_MASK = 1,
    TAG_GATEWAY = 3,
    TAG_HOST_NAME = 12,
    TAG_DOMAIN_NAME = 15,
    TAG_SWAP_SERVER = 16,
    TAG_ROOT_PATH = 17,
    TAG_INTERFACE_MTU = 26,
    TAG_REQ_ADDR = 50,
    TAG_LEASETIME = 51,
    TAG_OVERLOAD = 52,
    TAG_DHCP_MSGTYPE = 53,
    TAG_SERVERID = 54,
    TAG_PARAM_REQ = 55,
    TAG_CLASSID = 60,
    TAG_END = 255,
};
enum : uint8_t { DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5 };

// The transaction ids of every exchange sequence; incremented before each.
uint32_t bootp_xid = 0xffffff00u;

struct dotted {
    char s[INET_ADDRSTRLEN];
    explicit dotted(struct in_addr a) {
        const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
        kern::snprintf(s, sizeof s, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    }
};

uint8_t* put_option(uint8_t* p, uint8_t tag, const void* data, uint8_t len) {
    *p++ = tag;
    *p++ = len;
    memcpy(p, data, len);
    return p + len;
}

uint8_t* bootp_addvend(uint8_t* p) {
    static const uint8_t wanted[] = {TAG_SUBNET_MASK, TAG_GATEWAY,   TAG_HOST_NAME,    TAG_DOMAIN_NAME,
                                     TAG_ROOT_PATH,   TAG_SWAP_SERVER, TAG_INTERFACE_MTU};
    p = put_option(p, TAG_PARAM_REQ, wanted, sizeof wanted);
    char vci[64];
    const int n = kern::snprintf(vci, sizeof vci, "%s:%s:kernel:%s", ostype, machine, osrelease);
    const size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof vci ? static_cast<size_t>(n) : sizeof vci - 1);
    p = put_option(p, TAG_CLASSID, vci, static_cast<uint8_t>(len));
    *p++ = TAG_END;
    return p;
}

// The options after the cookie and message type of a DHCP request for
// what the offer held.
void bootp_request_options(struct bootp* bp, const struct bootpcontext* bpc) {
    uint8_t* p = bp->bp_vend + sizeof vm_rfc1048;
    memset(p, 0, sizeof bp->bp_vend - sizeof vm_rfc1048);
    const uint8_t type = DHCPREQUEST;
    p = put_option(p, TAG_DHCP_MSGTYPE, &type, 1);
    p = put_option(p, TAG_REQ_ADDR, &bpc->replybuf->bp_yiaddr, 4);
    p = put_option(p, TAG_SERVERID, &bpc->dhcp_serverip, 4);
    const uint32_t lease = htonl(kLeaseSeconds);
    p = put_option(p, TAG_LEASETIME, &lease, 4);
    (void)bootp_addvend(p);
}

// Prints why a reply is ignored, naming its next server.
int bad_reply(const struct bootp* bp) {
    kern::printf(" (bad reply from %s)\n", dotted(bp->bp_siaddr).s);
    return -1;
}

// Walks the options of a copied reply: 0 to accept, -1 to ignore.
int check_options(struct bootpcontext* bpc) {
    const struct bootp* bp = bpc->replybuf;
    const uint8_t* p = bp->bp_vend + sizeof vm_rfc1048;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(bp) + bpc->replylen;
    while (p < end) {
        const uint8_t tag = *p++;
        if (tag == TAG_END) break;
        if (tag == TAG_PAD) continue;
        if (p >= end || *p > end - p - 1) {
            kern::printf("nfs_boot: option %d too long", tag);
            return bad_reply(bp);
        }
        const uint8_t len = *p++;
        if (tag == TAG_DHCP_MSGTYPE) {
            if (len < 1 || p[0] != bpc->expected_dhcpmsgtype) return -1;
            bpc->dhcp_ok = true;
        } else if (tag == TAG_SERVERID && len >= 4) {
            memcpy(&bpc->dhcp_serverip, p, 4);
        }
        p += len;
    }
    return 0;
}

struct options_found {
    struct in_addr netmask = {0}, gateway = {0}, rootserver = {0};
    const uint8_t* myname = nullptr;
    const uint8_t* mydomain = nullptr;
    const uint8_t* rootpath = nullptr;
    uint8_t myname_len = 0, mydomain_len = 0, rootpath_len = 0;
    int mtu = 0;
    bool overload_sname = false;
};

void take_addr(struct in_addr* to, const uint8_t* p, uint8_t len, const char* what) {
    if (len < 4)
        kern::printf("nfs_boot: %s < 4 bytes\n", what);
    else
        memcpy(&to->s_addr, p, 4);
}

void take_option(struct options_found* o, uint8_t tag, const uint8_t* p, uint8_t len) {
    switch (tag) {
    case TAG_SUBNET_MASK:
        take_addr(&o->netmask, p, len, "subnet mask");
        break;
    case TAG_GATEWAY:
        take_addr(&o->gateway, p, len, "routers");
        break;
    case TAG_HOST_NAME:
        o->myname = p, o->myname_len = len;
        break;
    case TAG_DOMAIN_NAME:
        o->mydomain = p, o->mydomain_len = len;
        break;
    case TAG_SWAP_SERVER:
        take_addr(&o->rootserver, p, len, "swap server");
        break;
    case TAG_ROOT_PATH:
        if (len < kRootPathMax)
            o->rootpath = p, o->rootpath_len = len;
        else
            kern::printf("nfs_boot: rootpath >= %d bytes\n", kRootPathMax);
        break;
    case TAG_INTERFACE_MTU:
        if (len == 2)
            o->mtu = (p[0] << 8) | p[1];
        else
            kern::printf("nfs_boot: interface-mtu len != 2 (%d)\n", len);
        break;
    case TAG_OVERLOAD:
        if (len >= 1 && (p[0] & 0x2) != 0) o->overload_sname = true;
        break;
    default:
        break;
    }
}

// The options of the accepted reply (whose lengths the filter checked).
void find_options(const struct bootp* bp, int len, struct options_found* o) {
    o->rootserver = bp->bp_siaddr;
    const uint8_t* p = bp->bp_vend + sizeof vm_rfc1048;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(bp) + len;
    while (p < end) {
        const uint8_t tag = *p++;
        if (tag == TAG_END) break;
        if (tag == TAG_PAD) continue;
        if (p >= end || *p > end - p - 1) break;
        const uint8_t n = *p++;
        take_option(o, tag, p, n);
        p += n;
    }
}

void set_name(char* to, int* lenp, const uint8_t* from, uint8_t len, const char* what) {
    memcpy(to, from, len);
    to[len] = '\0';
    *lenp = len;
    kern::printf("nfs_boot: my_%s=%s\n", what, to);
}

void set_myaddrs(struct nfs_bootinfo* nd, const struct bootp* bp, const struct options_found* o, int* flags) {
    if (!(*flags & NFS_BOOT_HAS_MYIP)) {
        nd->nd_myip = bp->bp_yiaddr;
        kern::printf("nfs_boot: my_addr=%s\n", dotted(nd->nd_myip).s);
        *flags |= NFS_BOOT_HAS_MYIP;
    }
    if (!(*flags & NFS_BOOT_HAS_MASK)) {
        nd->nd_mask = o->netmask;
        kern::printf("nfs_boot: my_mask=%s\n", dotted(nd->nd_mask).s);
        *flags |= NFS_BOOT_HAS_MASK;
    }
    if (!(*flags & NFS_BOOT_HAS_GWIP)) {
        nd->nd_gwip = o->gateway;
        kern::printf("nfs_boot: gateway=%s\n", dotted(nd->nd_gwip).s);
        *flags |= NFS_BOOT_HAS_GWIP;
    }
}

void set_server(struct nfs_bootmount* ndm, const struct bootp* bp, const struct options_found* o, int* flags) {
    if (!(*flags & NFS_BOOT_HAS_SERVADDR)) {
        memset(&ndm->ndm_saddr, 0, sizeof ndm->ndm_saddr);
        ndm->ndm_saddr.sin_length = sizeof ndm->ndm_saddr;
        ndm->ndm_saddr.sin_family = AF_INET;
        ndm->ndm_saddr.sin_addr = o->rootserver;
        *flags |= NFS_BOOT_HAS_SERVADDR;
    }
    if (!(*flags & NFS_BOOT_HAS_SERVER)) {
        const size_t sname = strnlen(bp->bp_sname, sizeof bp->bp_sname - 1);
        if (!o->overload_sname && sname != 0 && o->rootserver.s_addr == bp->bp_siaddr.s_addr) {
            memcpy(ndm->ndm_host, bp->bp_sname, sname);
            ndm->ndm_host[sname] = '\0';
        } else {
            strlcpy(ndm->ndm_host, dotted(o->rootserver).s, sizeof ndm->ndm_host);
        }
        *flags |= NFS_BOOT_HAS_SERVER;
    }
    if (!(*flags & NFS_BOOT_HAS_ROOTPATH) && o->rootpath != nullptr) {
        const size_t have = strlen(ndm->ndm_host);
        if (have + 1 + o->rootpath_len + 1 <= sizeof ndm->ndm_host) {
            ndm->ndm_host[have] = ':';
            memcpy(ndm->ndm_host + have + 1, o->rootpath, o->rootpath_len);
            ndm->ndm_host[have + 1 + o->rootpath_len] = '\0';
            *flags |= NFS_BOOT_HAS_ROOTPATH;
        }
    }
}

void bootp_extract(const struct bootp* bp, int len, struct nfs_bootinfo* nd, int* flags) {
    struct options_found o;
    find_options(bp, len, &o);
    if (o.myname != nullptr) set_name(hostname, &hostnamelen, o.myname, o.myname_len, "name");
    if (o.mydomain != nullptr) set_name(domainname, &domainnamelen, o.mydomain, o.mydomain_len, "domain");
    set_myaddrs(nd, bp, &o, flags);
    if (o.mtu >= NFS_BOOT_MINMTU) {
        nd->nd_mtu = o.mtu;
        kern::printf("nfs_boot: mtu=%d\n", nd->nd_mtu);
    }
    set_server(&nd->nd_root, bp, &o, flags);
}

int hardware_type(const struct ifnet* ifp, uint8_t* htype) {
    const struct sockaddr_dl* sdl = ifp->if_sadl;
    const uint8_t type = sdl != nullptr ? sdl->sdl_type : 0;
    if (type == kIftIso88025) {
        *htype = kHwIeee802;
    } else if (type == IFT_ETHER || type == kIftFddi) {
        *htype = kHwEthernet;
    } else {
        kern::printf("bootp: unsupported interface type %d\n", type);
        return EINVAL;
    }
    return 0;
}

int socket_options(struct socket* so, struct lwp* l) {
    const int on = 1;
    const uint8_t ttl = kMulticastTtl;
    int error = so_setsockopt(nullptr, so, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
    if (error == 0) error = nfs_boot_enbroadcast(so);
    if (error == 0) error = so_setsockopt(nullptr, so, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (error == 0) error = nfs_boot_setrecvtimo(so);
    if (error == 0) error = nfs_boot_sobind_ipport(so, kClientPort, l);
    return error;
}

// The discover (or BOOTP request) in a cluster of its own.
struct mbuf* bootp_request(const struct bootpcontext* bpc, uint8_t htype) {
    struct mbuf* m = m_getcl(MBUF_WAIT, MT_DATA, M_PKTHDR);
    if (m == nullptr) return nullptr;
    auto* bp = mtod(m, struct bootp*);
    memset(bp, 0, sizeof *bp);
    bp->bp_op = kBootRequest;
    bp->bp_htype = htype;
    bp->bp_hlen = bpc->halen;
    bp->bp_xid = bpc->xid;
    memcpy(bp->bp_chaddr, bpc->haddr, bpc->halen);
    memcpy(bp->bp_vend, vm_rfc1048, sizeof vm_rfc1048);
    const uint8_t type = DHCPDISCOVER;
    (void)bootp_addvend(put_option(bp->bp_vend + sizeof vm_rfc1048, TAG_DHCP_MSGTYPE, &type, 1));
    m->m_len = m->m_pkthdr.pktlen = sizeof *bp;
    m->m_pkthdr.rcvif = nullptr;
    return m;
}

// Both exchanges on the socket; the accepted reply is in the context.
int bootp_exchange(struct socket* so, struct bootpcontext* bpc, uint8_t htype, struct lwp* l) {
    struct mbuf* m = bootp_request(bpc, htype);
    struct sockaddr_in sin = {};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = INADDR_BROADCAST;
    sin.sin_port = htons(kServerPort);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    if (m == nullptr || nam == nullptr) {
        m_freem(m);
        m_freem(nam);
        return ENOBUFS;
    }
    memcpy(mtod(nam, void*), &sin, sizeof sin);
    nam->m_len = sizeof sin;
    bpc->expected_dhcpmsgtype = DHCPOFFER;
    int error = nfs_boot_sendrecv(so, nam, bootpset, m, bootpcheck, nullptr, nullptr, bpc, l);
    if (error == 0 && bpc->dhcp_ok) {
        bootp_request_options(mtod(m, struct bootp*), bpc);
        bpc->expected_dhcpmsgtype = DHCPACK;
        bpc->dhcp_ok = false;
        error = nfs_boot_sendrecv(so, nam, bootpset, m, bootpcheck, nullptr, nullptr, bpc, l);
    }
    m_freem(m);
    m_freem(nam);
    return error;
}

// The exchange on a socket of its own: a reply in bpc, or an error.
int bootp_configure(struct nfs_bootinfo* nd, struct lwp* l, struct bootpcontext* bpc, int* flags) {
    struct socket* so = nullptr;
    int error = socreate(AF_INET, &so, SOCK_DGRAM, 0, l, nullptr);
    if (error != 0) {
        kern::printf("bootp: socreate, error=%d\n", error);
        return error;
    }
    uint8_t htype = 0;
    error = hardware_type(nd->nd_ifp, &htype);
    if (error == 0) error = socket_options(so, l);
    if (error == 0) {
        const struct sockaddr_dl* sdl = nd->nd_ifp->if_sadl;
        bpc->haddr = reinterpret_cast<const uint8_t*>(CLLADDR(sdl));
        bpc->halen = sdl->sdl_alen < sizeof bootp::bp_chaddr ? sdl->sdl_alen : sizeof bootp::bp_chaddr;
        bpc->xid = ++bootp_xid;
        error = bootp_exchange(so, bpc, htype, l);
    }
    if (error == 0) {
        kern::printf("nfs_boot: %s next-server: %s\n", bpc->dhcp_ok ? "DHCP" : "BOOTP",
                     dotted(bpc->replybuf->bp_siaddr).s);
        bootp_extract(bpc->replybuf, bpc->replylen, nd, flags);
    }
    (void)soclose(so);
    return error;
}

}  // namespace

extern "C" {

int bootpset(struct mbuf* m, void* context, int waited) {
    (void)context;
    mtod(m, struct bootp*)->bp_secs = htons(static_cast<uint16_t>(waited));
    return 0;
}

int bootpcheck(struct mbuf** mp, void* context) {
    auto* bpc = static_cast<struct bootpcontext*>(context);
    struct mbuf* m = *mp;
    int len = 0;
    for (const struct mbuf* n = m; n != nullptr; n = n->m_next) len += n->m_len;
    if (len < kBootpMinLen || len > static_cast<int>(sizeof(struct bootp))) return -1;
    if (m->m_len < kBootpFixed && (*mp = m = m_pullup(m, kBootpFixed)) == nullptr) return -1;
    const auto* bp = mtod(m, const struct bootp*);
    if (bp->bp_op != kBootReply || bp->bp_hlen != bpc->halen || memcmp(bp->bp_chaddr, bpc->haddr, bpc->halen) != 0 ||
        bp->bp_xid != bpc->xid)
        return -1;
    m_copydata(m, 0, len, bpc->replybuf);
    bpc->replylen = len;
    bp = bpc->replybuf;
    if (bp->bp_yiaddr.s_addr == INADDR_ANY || bp->bp_yiaddr.s_addr == INADDR_BROADCAST) {
        kern::printf("nfs_boot: wrong IP addr %s", dotted(bp->bp_yiaddr).s);
        return bad_reply(bp);
    }
    if (memcmp(bp->bp_vend, vm_rfc1048, sizeof vm_rfc1048) != 0) {
        kern::printf("nfs_boot: reply missing options");
        return bad_reply(bp);
    }
    return check_options(bpc);
}

int nfs_bootdhcp(struct nfs_bootinfo* nd, struct lwp* l, int* flags) {
    struct ifnet* ifp = nd->nd_ifp;
    const uint32_t myip = (*flags & NFS_BOOT_HAS_MYIP) ? nd->nd_myip.s_addr : INADDR_ANY;
    const uint32_t mask = (*flags & NFS_BOOT_HAS_MASK) ? nd->nd_mask.s_addr : INADDR_ANY;
    int error = nfs_boot_setaddress(ifp, l, myip, mask, INADDR_BROADCAST);
    if (error != 0) {
        kern::printf("nfs_boot: set ifaddr zero, error=%d\n", error);
        return error;
    }
    struct bootpcontext bpc = {};
    bpc.replybuf = static_cast<struct bootp*>(kmem_alloc(sizeof(struct bootp), KM_SLEEPOK));
    if (bpc.replybuf == nullptr) panic("nfs_boot: malloc reply buf");
    error = bootp_configure(nd, l, &bpc, flags);
    kmem_free(bpc.replybuf, sizeof(struct bootp));
    (void)nfs_boot_deladdress(ifp, l, myip);
    if (error == 0) {
        error = nfs_boot_setaddress(ifp, l, nd->nd_myip.s_addr, nd->nd_mask.s_addr, INADDR_ANY);
        if (error != 0) kern::printf("nfs_boot: set ifaddr real, error=%d\n", error);
    }
    if (error == 0 && (*flags & NFS_BOOT_ALLINFO) != NFS_BOOT_ALLINFO) {
        kern::printf("nfs_boot: missing options (need IP, netmask, gateway, next-server, root-path)\n");
        return EADDRNOTAVAIL;
    }
    if (error != 0) {
        (void)nfs_boot_ifupdown(ifp, l, 0);
        nfs_boot_flushrt(ifp);
    }
    return error;
}

}  // extern "C"
