// ICMP for IPv4: received messages are checked, answered (echo,
// timestamp, address mask), applied (redirects) or turned into control
// commands of the transport named in the quoted header, and then passed
// to raw sockets; errors about received datagrams are built here under a
// rate limit; Path MTU Discovery updates host routes and tells TCP.

#include "netinet/icmp_var.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

int icmpmaskrepl = 0;
int icmpreturndatabytes = 8;
int icmperrppslim = 100;
int icmp_rediraccept = 1;
int icmp_redirtimeout = 600;
int icmpbmcastecho = 0;
struct rttimer_queue* icmp_redirect_timeout_q;
struct percpu* icmpstat_percpu;
// The destination icmp_mtudisc works on: set by input before the control
// input, and by TCP's retransmit timer for a report it held back.
struct sockaddr_in icmpsrc = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {}};

// RFC 1191's plateaus, largest first; 0 ends the table.
const int mtu_table[ICMP_MTU_PLATEAUS] = {65535, 65280, 32000, 17914, 9180, 8166, 4352,
                                          2002,  1492,  1006,  508,   296,  68,   0};

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
constexpr int kPfInet = 2;
constexpr int kIcmpNode = 1;  // net.inet.icmp

// The packet tag that follows an error back to its cause's sender.
constexpr int kTagFollowsError = 11;

// The error window of icmp_error and icmp_ratelimit.
struct timeval icmperrppslim_last;
int icmperrpps_count;

// Scratch addresses of the input path (under softnet_lock).
struct sockaddr_in icmpdst = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {}};
struct sockaddr_in icmpgw = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {}};

struct {
    struct icmp_mtudisc_callback* lh_first;
} icmp_mtudisc_callbacks;

struct sysctllog* icmp_sysctllog;

using callback_list = ilist<&icmp_mtudisc_callback::mc_list>;

inline bool in_multicast(struct in_addr a) { return IN_MULTICAST(ntohl(a.s_addr)); }

// The control command of an error type and code, or -1 for a code the
// type does not have.
int error_command(int type, int code) {
    switch (type) {
    case ICMP_UNREACH:
        switch (code) {
        case ICMP_UNREACH_NET:
        case ICMP_UNREACH_NET_UNKNOWN:
        case ICMP_UNREACH_NET_PROHIB:
        case ICMP_UNREACH_TOSNET:
            return PRC_UNREACH_NET;
        case ICMP_UNREACH_HOST:
        case ICMP_UNREACH_HOST_UNKNOWN:
        case ICMP_UNREACH_ISOLATED:
        case ICMP_UNREACH_HOST_PROHIB:
        case ICMP_UNREACH_TOSHOST:
        case ICMP_UNREACH_ADMIN_PROHIBIT:
        case ICMP_UNREACH_HOST_PREC:
        case ICMP_UNREACH_PREC_CUTOFF:
            return PRC_UNREACH_HOST;
        case ICMP_UNREACH_PROTOCOL:
            return PRC_UNREACH_PROTOCOL;
        case ICMP_UNREACH_PORT:
            return PRC_UNREACH_PORT;
        case ICMP_UNREACH_NEEDFRAG:
            return PRC_MSGSIZE;
        case ICMP_UNREACH_SRCFAIL:
            return PRC_UNREACH_SRCFAIL;
        default:
            return -1;
        }
    case ICMP_SOURCEQUENCH:
        return code == 0 ? PRC_QUENCH : -1;
    case ICMP_TIMXCEED:
        if (code == ICMP_TIMXCEED_INTRANS) return PRC_TIMXCEED_INTRANS;
        if (code == ICMP_TIMXCEED_REASS) return PRC_TIMXCEED_REASS;
        return -1;
    case ICMP_PARAMPROB:
        return code <= ICMP_PARAMPROB_OPTABSENT ? PRC_PARAMPROB : -1;
    default:
        return -1;
    }
}

// Whether an error message of icmplen bytes holds the whole quoted
// header and the 8 bytes after it.
bool quote_fits(const struct icmp* icp, int icmplen) {
    return icmplen >= static_cast<int>(ICMP_ADVLENMIN) && icp->icmp_ip.ip_hl >= 5 &&
           icmplen >= static_cast<int>(ICMP_ADVLEN(icp));
}

// The reply's source: one of our addresses the datagram was sent to, the
// receiving interface's broadcast address it was sent to, the address the
// routing table picks when it is on the receiving interface, that
// interface's first address, or any address not on a loopback interface.
const struct in_addr* reflect_source(struct in_addr t, struct in_addr dst, struct ifnet* rcvif) {
    if (struct in_ifaddr* ia = in_get_ia(t); ia != nullptr) return &ia->addr.sin_addr;
    if (rcvif != nullptr && (rcvif->if_flags & IFF_BROADCAST) != 0) {
        for (struct ifaddr* ifa = rcvif->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next) {
            if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
            struct in_ifaddr* ia = ifatoia(ifa);
            if (ia->ia_broadaddr.sin_addr.s_addr == t.s_addr) return &ia->addr.sin_addr;
        }
    }
    if (rcvif != nullptr) {
        struct sockaddr_in sin = {sizeof sin, AF_INET, 0, dst, {}};
        struct route_cache ro = {};
        int error = 0;
        const struct sockaddr_in* picked = in_selectsrc(&sin, &ro, 0, nullptr, &error);
        struct in_ifaddr* ia = picked != nullptr ? in_get_ia_on_iface(picked->sin_addr, rcvif) : nullptr;
        rtcache_free(&ro);
        if (ia != nullptr) return &ia->addr.sin_addr;
        if ((ia = in_get_ia_from_ifp(rcvif)) != nullptr) return &ia->addr.sin_addr;
    }
    for (struct in_ifaddr* ia = in_ifaddrhead.tqh_first; ia != nullptr; ia = ia->list_link.tqe_next)
        if ((ia->ifa.ifa_ifp->if_flags & IFF_LOOPBACK) == 0) return &ia->addr.sin_addr;
    return nullptr;
}

// The reply options of a datagram with optlen bytes of options at cp:
// the reversed source route (or a bare 0.0.0.0 first hop) followed by
// the received Record Route, Timestamp and Security options, padded to a
// multiple of 4.  None when no buffer can be had.
struct mbuf* reflect_options(const uint8_t* cp, int optlen) {
    struct mbuf* opts = ip_srcroute();
    if (opts == nullptr && (opts = m_get(MBUF_NOWAIT, MT_DATA)) != nullptr) {
        opts->m_len = sizeof(struct in_addr);
        mtod(opts, struct in_addr*)->s_addr = 0;
    }
    if (opts == nullptr) return nullptr;
    // The options buffer holds a first hop and at most 40 option bytes.
    const int limit = static_cast<int>(sizeof(struct ipoption));
    for (int cnt = optlen, len; cnt > 0; cnt -= len, cp += len) {
        const int opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL) break;
        if (opt == IPOPT_NOP) {
            len = 1;
        } else {
            if (cnt < IPOPT_OLEN + 1) break;
            len = cp[IPOPT_OLEN];
            if (len < IPOPT_OLEN + 1 || len > cnt) break;
        }
        if (opt != IPOPT_RR && opt != IPOPT_TS && opt != IPOPT_SECURITY) continue;
        if (opts->m_len + len > limit) break;
        memcpy(mtod(opts, uint8_t*) + opts->m_len, cp, static_cast<size_t>(len));
        opts->m_len += len;
    }
    while (opts->m_len % 4 != 0 && opts->m_len < limit) {
        mtod(opts, uint8_t*)[opts->m_len] = IPOPT_EOL;
        opts->m_len++;
    }
    return opts;
}

// Host order, only the value a write may change; the rest through
// sysctl_lookup.
int int_node(SYSCTLFN_ARGS, int* value, int* out) {
    int v = *value;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    node.sysctl_size = sizeof v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    *out = v;
    if (error != 0) return error;
    return newp == nullptr ? -1 : 0;
}

}  // namespace

extern "C" {

void icmp_statinc(u_int stat) {
    if (stat >= ICMP_NSTATS) return;
    auto* s = static_cast<uint64_t*>(percpu_getref(icmpstat_percpu));
    s[stat]++;
    percpu_putref(icmpstat_percpu);
}

int sysctl_net_inet_icmp_returndatabytes(SYSCTLFN_ARGS) {
    int v;
    const int r = int_node(SYSCTLFN_CALL(rnode), &icmpreturndatabytes, &v);
    if (r != 0) return r < 0 ? 0 : r;
    if (v < ICMP_RETURNDATABYTES_MIN || v > ICMP_RETURNDATABYTES_MAX) return EINVAL;
    icmpreturndatabytes = v;
    return 0;
}

int sysctl_net_inet_icmp_redirtimeout(SYSCTLFN_ARGS) {
    int v;
    const int r = int_node(SYSCTLFN_CALL(rnode), &icmp_redirtimeout, &v);
    if (r != 0) return r < 0 ? 0 : r;
    if (v < 0) return EINVAL;
    mutex_enter(softnet_lock);
    icmp_redirtimeout = v;
    if (icmp_redirect_timeout_q == nullptr) {
        if (v != 0) icmp_redirect_timeout_q = rt_timer_queue_create(static_cast<u_int>(v));
    } else if (v != 0) {
        rt_timer_queue_change(icmp_redirect_timeout_q, v);
    } else {
        rt_timer_queue_destroy(icmp_redirect_timeout_q, 1);
        icmp_redirect_timeout_q = nullptr;
    }
    mutex_exit(softnet_lock);
    return 0;
}

int sysctl_net_inet_icmp_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(icmpstat_percpu, ICMP_NSTATS, SYSCTLFN_CALL(rnode));
}

void icmp_init(void) {
    struct sysctllog** log = &icmp_sysctllog;
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet",
                       "PF_INET related settings", nullptr, 0, nullptr, 0, kCtlNet, kPfInet, SYSCTL_PATH_END) == 0 &&
        sysctl_createv(log, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "icmp", "ICMPv4 related settings",
                       nullptr, 0, nullptr, 0, kCtlNet, kPfInet, kIcmpNode, SYSCTL_PATH_END) == 0) {
        const int rw = SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE;
        (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, "maskrepl",
                             "Respond to ICMP_MASKREQ messages", nullptr, 0, &icmpmaskrepl, sizeof icmpmaskrepl, ICMPCTL_MASKREPL,
                             SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, "returndatabytes",
                             "Number of bytes to return in an ICMP error message",
                             sysctl_net_inet_icmp_returndatabytes, 0, &icmpreturndatabytes, sizeof icmpreturndatabytes,
                             ICMPCTL_RETURNDATABYTES, SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, "errppslimit",
                             "Maximum number of outgoing ICMP error messages per second", nullptr, 0,
                             &icmperrppslim, sizeof icmperrppslim, ICMPCTL_ERRPPSLIMIT, SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, "rediraccept",
                             "Accept ICMP_REDIRECT messages", nullptr, 0, &icmp_rediraccept, sizeof icmp_rediraccept,
                             ICMPCTL_REDIRACCEPT, SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, "redirtimeout",
                             "Lifetime of ICMP_REDIRECT generated routes", sysctl_net_inet_icmp_redirtimeout, 0,
                             &icmp_redirtimeout, sizeof icmp_redirtimeout, ICMPCTL_REDIRTIMEOUT, SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats",
                             "ICMP statistics", sysctl_net_inet_icmp_stats, 0, nullptr, 0, ICMPCTL_STATS,
                             SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, "bmcastecho",
                             "Respond to ICMP_ECHO or ICMP_TIMESTAMP message to the broadcast or multicast",
                             nullptr, 0, &icmpbmcastecho, sizeof icmpbmcastecho, ICMPCTL_BMCASTECHO, SYSCTL_PATH_END);
    }
    if (icmp_redirtimeout != 0 && icmp_redirect_timeout_q == nullptr)
        icmp_redirect_timeout_q = rt_timer_queue_create(static_cast<u_int>(icmp_redirtimeout));
    if (icmpstat_percpu == nullptr) icmpstat_percpu = percpu_alloc(sizeof(uint64_t) * ICMP_NSTATS);
}

uint32_t iptime(void) {
    struct timeval atv;
    microtime(&atv);
    const uint32_t t = static_cast<uint32_t>((atv.tv_sec % (24 * 60 * 60)) * 1000 + atv.tv_usec / 1000);
    return htonl(t);
}

int icmp_ratelimit(const struct in_addr* dst, int type, int code) {
    (void)dst;
    (void)type;
    (void)code;
    return ppsratecheck(&icmperrppslim_last, &icmperrpps_count, icmperrppslim) == 0 ? 1 : 0;
}

void icmp_error(struct mbuf* n, int type, int code, uint32_t dest, int destmtu) {
    struct ip* oip = mtod(n, struct ip*);
    const int oiphlen = oip->ip_hl << 2;
    struct mbuf* m;
    struct icmp* icp;
    struct ip* nip;
    int icmplen, datalen;

    if (type != ICMP_REDIRECT) icmp_statinc(ICMP_STAT_ERROR);
    if ((n->m_flags & M_DECRYPTED) != 0) goto freeit;
    // Only a first fragment, or a whole datagram, may cause an error.
    if ((ntohs(oip->ip_off) & (IP_OFFMASK | IP_RF)) != 0) goto freeit;
    if (oip->ip_p == IPPROTO_ICMP && type != ICMP_REDIRECT && n->m_len >= oiphlen + ICMP_MINLEN &&
        !ICMP_INFOTYPE(reinterpret_cast<struct icmp*>(mtod(n, char*) + oiphlen)->icmp_type)) {
        icmp_statinc(ICMP_STAT_OLDICMP);
        goto freeit;
    }
    if ((n->m_flags & (M_BCAST | M_MCAST)) != 0) goto freeit;
    if (icmp_ratelimit(&oip->ip_src, type, code)) goto freeit;

    // The quote: the header and up to returndatabytes of what follows, as
    // far as the chain holds it, within one cluster with our own headers.
    datalen = ntohs(oip->ip_len) - oiphlen;
    if (datalen < 0) datalen = 0;
    icmplen = oiphlen + (datalen < icmpreturndatabytes ? datalen : icmpreturndatabytes);
    if ((n->m_flags & M_PKTHDR) != 0 && icmplen > n->m_pkthdr.pktlen) icmplen = n->m_pkthdr.pktlen;
    if (icmplen < oiphlen) goto freeit;
    if (icmplen + static_cast<int>(sizeof(struct ip)) + ICMP_MINLEN > MCLBYTES)
        icmplen = MCLBYTES - static_cast<int>(sizeof(struct ip)) - ICMP_MINLEN;

    m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (m == nullptr) goto freeit;
    // The IP header goes in front of the message in the same buffer: a
    // header mbuf keeps 20 bytes in front of a message at its end only up
    // to a 172-byte quote; longer ones take a cluster.
    if (static_cast<int>(sizeof(struct ip)) + ICMP_MINLEN + icmplen <= MHLEN) {
        m->m_len = icmplen + ICMP_MINLEN;
        m_align(m, m->m_len);
    } else {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            goto freeit;
        }
        m->m_data += sizeof(struct ip);
        m->m_len = icmplen + ICMP_MINLEN;
    }
    if (type > ICMP_MAXTYPE) panic("icmp_error");
    icmp_statinc(ICMP_STAT_OUTHIST + static_cast<u_int>(type));
    icp = mtod(m, struct icmp*);
    icp->icmp_type = static_cast<uint8_t>(type);
    if (type == ICMP_REDIRECT) {
        icp->icmp_gwaddr.s_addr = dest;
    } else {
        icp->icmp_void = 0;
        if (type == ICMP_PARAMPROB) {
            icp->icmp_pptr = static_cast<uint8_t>(code);
            code = 0;
        } else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG && destmtu != 0) {
            icp->icmp_nextmtu = htons(static_cast<uint16_t>(destmtu));
        }
    }
    icp->icmp_code = static_cast<uint8_t>(code);
    m_copydata(n, 0, icmplen, &icp->icmp_ip);
    // A reassembled datagram's header holds the whole length and no
    // fragment bits under its first fragment's checksum: the quoted
    // header gets a checksum of its own, so its reader sees a sound one.
    icp->icmp_ip.ip_sum = 0;
    icp->icmp_ip.ip_sum = static_cast<uint16_t>(cpu_in_cksum(m, oiphlen, ICMP_MINLEN, 0));

    if (M_LEADINGSPACE(m) < static_cast<int>(sizeof(struct ip))) panic("icmp_error: no room for the header");
    m->m_data -= sizeof(struct ip);
    m->m_len += sizeof(struct ip);
    m->m_pkthdr.pktlen = m->m_len;
    m->m_pkthdr.rcvif = (n->m_flags & M_PKTHDR) != 0 ? n->m_pkthdr.rcvif : nullptr;
    nip = mtod(m, struct ip*);
    nip->ip_v = IPVERSION;
    nip->ip_hl = sizeof(struct ip) >> 2;
    nip->ip_tos = 0;
    nip->ip_len = htons(static_cast<uint16_t>(m->m_len));
    nip->ip_id = 0;
    nip->ip_off = 0;
    nip->ip_ttl = 0;
    nip->ip_p = IPPROTO_ICMP;
    nip->ip_sum = 0;
    nip->ip_src = oip->ip_src;
    nip->ip_dst = oip->ip_dst;
    if ((n->m_flags & M_PKTHDR) != 0) {
        if (struct m_tag* mtag = m_tag_find(n, kTagFollowsError, nullptr); mtag != nullptr) {
            m_tag_unlink(n, mtag);
            m_tag_prepend(m, mtag);
        }
    }
    icmp_reflect(m);

freeit:
    m_freem(n);
}

void icmp_input(struct mbuf* m, int hlen, int proto) {
    struct ip* ip = mtod(m, struct ip*);
    struct icmp* icp;
    const int icmplen = ntohs(ip->ip_len) - hlen;
    int code, cmd, i;

    if (icmplen < ICMP_MINLEN) {
        icmp_statinc(ICMP_STAT_TOOSHORT);
        m_freem(m);
        return;
    }
    i = hlen + (icmplen < static_cast<int>(ICMP_ADVLENMIN) ? icmplen : static_cast<int>(ICMP_ADVLENMIN));
    if ((m->m_len < i || M_READONLY(m)) && (m = m_pullup(m, i)) == nullptr) {
        icmp_statinc(ICMP_STAT_TOOSHORT);
        return;
    }
    ip = mtod(m, struct ip*);
    m->m_data += hlen;
    m->m_len -= hlen;
    i = in_cksum(m, icmplen);
    m->m_data -= hlen;
    m->m_len += hlen;
    if (i != 0) {
        icmp_statinc(ICMP_STAT_CHECKSUM);
        m_freem(m);
        return;
    }
    icp = reinterpret_cast<struct icmp*>(mtod(m, char*) + hlen);
    if (icp->icmp_type > ICMP_MAXTYPE) goto raw;
    icmp_statinc(ICMP_STAT_INHIST + icp->icmp_type);
    code = icp->icmp_code;

    switch (icp->icmp_type) {
    case ICMP_UNREACH:
    case ICMP_SOURCEQUENCH:
    case ICMP_TIMXCEED:
    case ICMP_PARAMPROB: {
        cmd = error_command(icp->icmp_type, code);
        if (cmd < 0) {
            icmp_statinc(ICMP_STAT_BADCODE);
            goto raw;
        }
        if (!quote_fits(icp, icmplen)) {
            icmp_statinc(ICMP_STAT_BADLEN);
            m_freem(m);
            return;
        }
        // The transport reads its ports or sequence number past the quoted
        // header, which may carry options: have all of it contiguous.
        i = hlen + static_cast<int>(ICMP_ADVLEN(icp));
        if (m->m_len < i) {
            if ((m = m_pullup(m, i)) == nullptr) {
                icmp_statinc(ICMP_STAT_TOOSHORT);
                return;
            }
            ip = mtod(m, struct ip*);
            icp = reinterpret_cast<struct icmp*>(mtod(m, char*) + hlen);
        }
        if (in_multicast(icp->icmp_ip.ip_dst)) {
            icmp_statinc(ICMP_STAT_BADCODE);
            goto raw;
        }
        icmpsrc.sin_addr = icp->icmp_ip.ip_dst;
        const struct protosw* pr = &inetsw[ip_protox[icp->icmp_ip.ip_p]];
        if (pr->pr_ctlinput != nullptr) (void)pr->pr_ctlinput(cmd, sintosa(&icmpsrc), &icp->icmp_ip);
        goto raw;
    }

    case ICMP_ECHO:
        if (icmpbmcastecho == 0 && (m->m_flags & (M_MCAST | M_BCAST)) != 0) {
            icmp_statinc(ICMP_STAT_BMCASTECHO);
            goto raw;
        }
        icp->icmp_type = ICMP_ECHOREPLY;
        goto reflect;

    case ICMP_TSTAMP:
        if (icmplen < static_cast<int>(ICMP_TSLEN)) {
            icmp_statinc(ICMP_STAT_BADLEN);
            goto raw;
        }
        if (icmpbmcastecho == 0 && (m->m_flags & (M_MCAST | M_BCAST)) != 0) {
            icmp_statinc(ICMP_STAT_BMCASTTSTAMP);
            goto raw;
        }
        icp->icmp_type = ICMP_TSTAMPREPLY;
        icp->icmp_rtime = iptime();
        icp->icmp_ttime = icp->icmp_rtime;
        goto reflect;

    case ICMP_MASKREQ: {
        if (icmpmaskrepl == 0) goto raw;
        if (icmplen < ICMP_MASKLEN) {
            icmp_statinc(ICMP_STAT_BADLEN);
            goto raw;
        }
        struct ifnet* rcvif = m->m_pkthdr.rcvif;
        if (rcvif == nullptr) goto raw;
        if (ip->ip_dst.s_addr == htonl(INADDR_ANY) || ip->ip_dst.s_addr == htonl(INADDR_BROADCAST))
            icmpdst.sin_addr = ip->ip_src;
        else
            icmpdst.sin_addr = ip->ip_dst;
        struct ifaddr* ifa = ifaof_ifpforaddr(sintosa(&icmpdst), rcvif);
        if (ifa == nullptr) goto raw;
        struct in_ifaddr* ia = ifatoia(ifa);
        icp->icmp_type = ICMP_MASKREPLY;
        icp->icmp_mask = ia->sockmask.sin_addr.s_addr;
        if (ip->ip_src.s_addr == htonl(INADDR_ANY)) {
            if ((rcvif->if_flags & IFF_BROADCAST) != 0)
                ip->ip_src = ia->ia_broadaddr.sin_addr;
            else if ((rcvif->if_flags & IFF_POINTOPOINT) != 0)
                ip->ip_src = ia->dstaddr.sin_addr;
        }
        goto reflect;
    }

    case ICMP_REDIRECT: {
        if (code > ICMP_REDIRECT_TOSHOST) {
            icmp_statinc(ICMP_STAT_BADCODE);
            goto raw;
        }
        if (icmp_rediraccept == 0) {
            m_freem(m);
            return;
        }
        if (!quote_fits(icp, icmplen)) {
            icmp_statinc(ICMP_STAT_BADLEN);
            goto raw;
        }
        // The router that sent it, the better first hop, the destination.
        icmpgw.sin_addr = ip->ip_src;
        icmpdst.sin_addr = icp->icmp_gwaddr;
        icmpsrc.sin_addr = icp->icmp_ip.ip_dst;
        struct rtentry* newrt = nullptr;
        rtredirect(sintosa(&icmpsrc), sintosa(&icmpdst), nullptr, RTF_GATEWAY | RTF_HOST, sintosa(&icmpgw),
                   &newrt);
        if (newrt != nullptr && icmp_redirtimeout != 0 && icmp_redirect_timeout_q != nullptr) {
            const int error = rt_timer_add(newrt, icmp_redirect_timeout, icmp_redirect_timeout_q);
            if (error != 0)
                log(LOG_ERR, "ICMP:  redirect failed to register timeout for route to %x, code %d\n",
                    static_cast<unsigned>(ntohl(icp->icmp_ip.ip_dst.s_addr)), error);
        }
        if (newrt != nullptr) rtfree(newrt);
        pfctlinput(PRC_REDIRECT_HOST, sintosa(&icmpsrc));
        goto raw;
    }

    default:
        goto raw;
    }

reflect:
    icmp_statinc(ICMP_STAT_REFLECT);
    icmp_statinc(ICMP_STAT_OUTHIST + icp->icmp_type);
    icmp_reflect(m);
    return;

raw:
    rip_input(m, hlen, proto);
}

void icmp_reflect(struct mbuf* m) {
    struct ip* ip = mtod(m, struct ip*);
    const int hlen = ip->ip_hl << 2;
    const int optlen = hlen - static_cast<int>(sizeof(struct ip));
    struct mbuf* opts = nullptr;

    if (!in_canforward(ip->ip_src) && (ntohl(ip->ip_src.s_addr) >> IN_CLASSA_NSHIFT) != IN_LOOPBACKNET) {
        m_freem(m);
        return;
    }
    const struct in_addr t = ip->ip_dst;
    ip->ip_dst = ip->ip_src;
    const struct in_addr* src = reflect_source(t, ip->ip_dst, m->m_pkthdr.rcvif);
    if (src == nullptr) {
        m_freem(m);
        return;
    }
    ip->ip_src = *src;
    ip->ip_ttl = MAXTTL;

    if (optlen > 0) {
        if (m->m_len < hlen) {
            if ((m = m_pullup(m, hlen)) == nullptr) return;
            ip = mtod(m, struct ip*);
        }
        opts = reflect_options(reinterpret_cast<const uint8_t*>(ip + 1), optlen);
        // The datagram itself goes without them.
        ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) - optlen));
        ip->ip_hl = sizeof(struct ip) >> 2;
        memmove(ip + 1, reinterpret_cast<char*>(ip) + hlen, static_cast<size_t>(m->m_len - hlen));
        m->m_len -= optlen;
        if ((m->m_flags & M_PKTHDR) != 0) m->m_pkthdr.pktlen -= optlen;
    }
    m_tag_delete_nonpersistent(m);
    m->m_flags &= ~(M_BCAST | M_MCAST);
    m->m_pkthdr.csum_flags = 0;
    icmp_send(m, opts);
    if (opts != nullptr) m_free(opts);
}

void icmp_send(struct mbuf* m, struct mbuf* opts) {
    struct ip* ip = mtod(m, struct ip*);
    const int hlen = ip->ip_hl << 2;
    m->m_data += hlen;
    m->m_len -= hlen;
    struct icmp* icp = mtod(m, struct icmp*);
    icp->icmp_cksum = 0;
    icp->icmp_cksum = static_cast<uint16_t>(in_cksum(m, ntohs(ip->ip_len) - hlen));
    m->m_data -= hlen;
    m->m_len += hlen;
    (void)ip_output(m, opts, nullptr, 0, nullptr, nullptr);
}

int icmp_mtudisc_callback_register(void (*func)(struct in_addr)) {
    callback_list list(icmp_mtudisc_callbacks.lh_first);
    for (struct icmp_mtudisc_callback* mc : list)
        if (mc->mc_func == func) return 0;
    auto* mc = static_cast<struct icmp_mtudisc_callback*>(kmem_alloc(sizeof(struct icmp_mtudisc_callback), KM_SLEEPOK));
    if (mc == nullptr) return ENOMEM;
    list.new_entry(mc);
    mc->mc_func = func;
    list.insert_head(mc);
    return 0;
}

void icmp_mtudisc(struct icmp* icp, struct in_addr faddr) {
    int mtu = ntohs(icp->icmp_nextmtu);
    struct rtentry* rt = rtalloc1(sintosa(&icmpsrc), 1);
    if (rt == nullptr) return;

    // Our own host route carries the discovered MTU.
    if ((rt->rt_flags & RTF_HOST) == 0) {
        struct rtentry* nrt = nullptr;
        const int error = rtrequest(RTM_ADD, sintosa(&icmpsrc), rt->rt_gateway, nullptr,
                                    RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC, &nrt);
        if (error != 0 || nrt == nullptr) {
            rtfree(rt);
            return;
        }
        nrt->rt_rmx = rt->rt_rmx;
        rtfree(rt);
        rt = nrt;
    }
    if (ip_mtudisc_timeout_q == nullptr || rt_timer_add(rt, icmp_mtudisc_timeout, ip_mtudisc_timeout_q) != 0) {
        rtfree(rt);
        return;
    }

    const int ifmtu = rt->rt_ifp != nullptr ? static_cast<int>(rt->rt_ifp->if_mtu) : 0;
    if (mtu == 0) {
        // A router of the old kind: guess from the quoted datagram.
        mtu = ntohs(icp->icmp_ip.ip_len);
        if (rt->rt_rmx.rmx_mtu != 0 && static_cast<uint64_t>(mtu) > rt->rt_rmx.rmx_mtu)
            mtu -= icp->icmp_ip.ip_hl << 2;
        if (mtu == 0) mtu = rt->rt_rmx.rmx_mtu != 0 ? static_cast<int>(rt->rt_rmx.rmx_mtu) : ifmtu;
        for (int i = 0; i < ICMP_MTU_PLATEAUS; i++)
            if (mtu > mtu_table[i]) {
                mtu = mtu_table[i];
                break;
            }
    }

    if ((rt->rt_rmx.rmx_locks & RTV_MTU) == 0) {
        if (mtu < 296 || mtu > ifmtu) {
            rt->rt_rmx.rmx_locks |= RTV_MTU;
        } else if (rt->rt_rmx.rmx_mtu == 0 || rt->rt_rmx.rmx_mtu > static_cast<uint64_t>(mtu)) {
            icmp_statinc(ICMP_STAT_PMTUCHG);
            rt->rt_rmx.rmx_mtu = static_cast<uint64_t>(mtu);
        }
    }
    rtfree(rt);

    for (struct icmp_mtudisc_callback* mc : callback_list(icmp_mtudisc_callbacks.lh_first)) mc->mc_func(faddr);
}

int ip_next_mtu(int mtu, int dir) {
    int i;
    for (i = 0; i < ICMP_MTU_PLATEAUS - 1; i++)
        if (mtu >= mtu_table[i]) break;
    if (dir < 0) return i == 0 ? 0 : mtu_table[i - 1];
    if (mtu_table[i] == 0) return 0;
    if (mtu > mtu_table[i]) return mtu_table[i];
    return mtu_table[i + 1];
}

void icmp_mtudisc_timeout(struct rtentry* rt, struct rttimer* r) {
    (void)r;
    if (rt == nullptr) panic("icmp_mtudisc_timeout:  bad route to timeout");
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST)) {
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    } else if ((rt->rt_rmx.rmx_locks & RTV_MTU) == 0) {
        rt->rt_rmx.rmx_mtu = 0;
    }
}

void icmp_redirect_timeout(struct rtentry* rt, struct rttimer* r) {
    (void)r;
    if (rt == nullptr) panic("icmp_redirect_timeout:  bad route to timeout");
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
}

}  // extern "C"
