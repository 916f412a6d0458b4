// ICMPv6: received messages are checked, counted, answered (echo), passed
// to neighbour discovery, MLD and node information, applied (redirects),
// turned into control input of the protocol named in the quoted header,
// and finally offered to raw ICMPv6 sockets.  Errors about received
// packets are built here under their suppression rules and a rate limit;
// packet-too-big reports lower path MTUs on host routes that expire.

#include "netinet6/icmp6.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_proto.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/nodeinfo.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"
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

// One budget of errors per second for the whole node: icmp6_ratelimit applies it to every error
// type and to redirects alike.
int icmp6errppslim = 100;
int icmp6_rediraccept = 1;
int icmp6_redirtimeout = 600;
int icmp6_nodeinfo = 1;
// These two marks bound the number of timed path-MTU routes. A report is refused once the count
// exceeds its mark: an unvalidated one is still taken at 256 routes but not at 257, a validated
// one is taken up to 1280. A negative mark lifts the bound.
int icmp6_mtudisc_hiwat = 1280;
int icmp6_mtudisc_lowat = 256;
// Seconds a learned path MTU lasts. icmp6_init reads it when it creates the timer queue.
int pmtu_expire = 600;

// Until icmp6_init has created this queue, icmp6_mtudisc_update changes no route's MTU, since it
// insists on a timer first.
struct rttimer_queue* icmp6_mtudisc_timeout_q;
struct rttimer_queue* icmp6_redirect_timeout_q;
struct percpu* icmp6stat_percpu;

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
constexpr int kPfInet6 = 24;
constexpr int kIcmp6Node = 58;
constexpr int kIpv6MinMtu = 1280;
// Offending packets are cut so that the error fits the minimum MTU.
constexpr int kQuoteMax = kIpv6MinMtu - static_cast<int>(sizeof(struct ip6_hdr)) - ICMP6_MINLEN;
// Reports below this are raised to it when validated (RFC 8201's floor
// less the fragment header the sender then adds).
constexpr uint32_t kMtuFloor = 1272;
// A reported MTU of this size or less is dropped even when the report was validated; values
// between it and the floor are raised instead.
constexpr uint32_t kMtuNonsense = 55;
// An address with one of these flags may not be the source of a reply or a redirect: it is shared
// by several nodes, or not yet known to be unique, or known not to be.
constexpr uint32_t kNotUsableFlags = IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED;
// The pcb flags that ask for receive control messages.
constexpr uint32_t kRecvControlMask = 0xc07f0000u;

// The running state of ppsratecheck, kept between calls; a second copy would mean a second budget.
struct timeval icmp6errppslim_last;
int icmp6errpps_count;

// The last reply's route: replies tend to go to one peer after another
// (an echo run, a burst of errors), and a hit saves the table lookup.
// Route changes invalidate it like every other cache of the family.
struct route_cache icmp6_reflect_rt;

// Head of the registered path-MTU listeners. Entries are added by icmp6_mtudisc_callback_register
// and called from icmp6_mtudisc_update.
struct {
    struct icmp6_mtudisc_callback* lh_first;
} icmp6_mtudisc_callbacks;

struct sysctllog* icmp6_sysctllog;

using callback_list = ilist<&icmp6_mtudisc_callback::mc_list>;

inline struct sockaddr* sin6tosa(struct sockaddr_in6* s) { return reinterpret_cast<struct sockaddr*>(s); }

inline bool in6_equal(const struct in6_addr& a, const struct in6_addr& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// len bytes at off in one buffer, or NULL with the packet freed.
template <class T>
T* pulldown(struct mbuf* m, int off, int len) {
    int o = 0;
    // The bytes may end up in a later buffer of the chain, so the result is that buffer's data
    // plus the offset in o, not the packet's start plus off. After NULL the caller must neither
    // use nor free m.
    struct mbuf* n = m_pulldown(m, off, len, &o);
    return n == nullptr ? nullptr : reinterpret_cast<T*>(mtod(n, char*) + o);
}

// The first len bytes contiguous and writable; NULL when that failed (the
// packet is gone then).
struct mbuf* pullup_writable(struct mbuf* m, int len) {
    // A buffer can be long enough and still share its storage with a copy. Writing there would
    // change the other holder's packet, so a read-only buffer is pulled up too. The packet may
    // move, and pointers into it have to be taken again.
    if (m->m_len < len || M_READONLY(m)) m = m_pullup(m, len);
    return m;
}

// The link MTU the path-MTU rule compares with.
uint32_t link_mtu(const struct ifnet* ifp) {
    // A missing interface yields 0, and since no MTU is below 0, icmp6_mtudisc_update then leaves
    // the route alone.
    if (ifp == nullptr) return 0;
    const uint32_t ifmtu = ifp->if_mtu;
    const uint32_t lm = nd6_linkmtu_of(ifp);
    // Neighbour discovery may lower the interface's MTU but not raise it. With if_mtu 1500, a link
    // MTU of 1400 gives 1400; one of 9000 is passed over, the maximum is tried the same way, and
    // 1500 remains if that does not help.
    if (lm != 0 && lm < ifmtu) return lm;
    const uint32_t mm = nd6_maxmtu_of(ifp);
    if (mm != 0 && mm < ifmtu) return mm;
    return ifmtu;
}

// A copy of the packet its receiver may write into, or NULL.
struct mbuf* writable_copy(struct mbuf* m) {
    // m_copym may share clusters with the original. Only when the copy turns out to be read-only
    // is the data really duplicated, and the shared copy is released whether or not that worked.
    struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
    if (n != nullptr && M_READONLY(n)) {
        struct mbuf* d = m_dup(n, 0, M_COPYALL, MBUF_NOWAIT);
        m_freem(n);
        n = d;
    }
    return n;
}

// The control command of an error type and code, or -1 for a bad code.
int error_command(int type, int code) {
    // Callers test for a negative result, count a bad code and then leave the message to the raw
    // sockets without telling any protocol. PRC_NCMDS is not negative, so it does go on to the
    // protocols.
    switch (type) {
    case ICMP6_DST_UNREACH:
        switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE:
        case ICMP6_DST_UNREACH_BEYONDSCOPE:
            return PRC_UNREACH_NET;
        case ICMP6_DST_UNREACH_ADMIN:
            return PRC_UNREACH_PROTOCOL;
        case ICMP6_DST_UNREACH_ADDR:
            return PRC_HOSTDEAD;
        case ICMP6_DST_UNREACH_NOPORT:
            return PRC_UNREACH_PORT;
        default:
            return -1;
        }
    case ICMP6_PACKET_TOO_BIG:
        return PRC_MSGSIZE;
    case ICMP6_TIME_EXCEEDED:
        if (code == ICMP6_TIME_EXCEED_TRANSIT) return PRC_TIMXCEED_INTRANS;
        if (code == ICMP6_TIME_EXCEED_REASSEMBLY) return PRC_TIMXCEED_REASS;
        return -1;
    case ICMP6_PARAM_PROB:
        if (code == ICMP6_PARAMPROB_HEADER || code == ICMP6_PARAMPROB_OPTION) return PRC_PARAMPROB;
        if (code == ICMP6_PARAMPROB_NEXTHEADER) return PRC_UNREACH_PROTOCOL;
        return -1;
    default:
        // An error type nobody knows: a command no protocol acts on.
        return PRC_NCMDS;
    }
}

// Queues the message, without its first off bytes, on one socket and takes over m in every case.
void deliver_to(struct in6pcb* in6p, struct mbuf* m, int off, const struct sockaddr_in6* src) {
    struct socket* so = in6p->head.socket;
    struct mbuf* opts = nullptr;
    // The control messages are built from the IPv6 header, so this has to happen before m_adj
    // strips that header.
    if ((in6p->flags & kRecvControlMask) != 0) ip6_savecontrol(in6p, &opts, mtod(m, struct ip6_hdr*), m);
    m_adj(m, off);
    // Zero means nothing was queued, so the packet and the control chain still belong to this
    // function and both are freed. The reader is woken only after a successful append.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(src), m, opts) == 0) {
        m_freem(m);
        m_freem(opts);
        return;
    }
    sorwakeup(so);
}

// Offers the message to the raw ICMPv6 sockets; consumes m.
void icmp6_deliver_raw(struct mbuf* m, int off) {
    if (m->m_len < off + ICMP6_MINLEN && (m = m_pullup(m, off + ICMP6_MINLEN)) == nullptr) return;
    const struct ip6_hdr* ip6 = mtod(m, const struct ip6_hdr*);
    const int type = reinterpret_cast<const struct icmp6_hdr*>(mtod(m, char*) + off)->icmp6_type;
    // Inside the kernel a link-local address carries its zone within the address itself;
    // sa6_recoverscope moves it to the scope id so that the application sees a plain address.
    struct sockaddr_in6 src = sin6_of(ip6->ip6_src);
    if (sa6_recoverscope(&src) != 0) {
        m_freem(m);
        return;
    }
    // Delivery lags one match behind: a socket is served when the next match is found, and the
    // final one gets m itself. Three matching sockets cost two copies, a single one costs none.
    // When a copy fails, only that socket misses the message.
    struct in6pcb* last = nullptr;
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(raw6cbtable.queue)) {
        if (ph->family != AF_INET6) continue;
        auto* in6p = reinterpret_cast<struct in6pcb*>(ph);
        if (in6p->ip6_template.ip6_nxt != IPPROTO_ICMPV6) continue;
        // An unspecified local or foreign address on the socket matches everything; a bound or
        // connected socket sees only packets for or from that address.
        if (!IN6_IS_ADDR_UNSPECIFIED(&in6pcb_laddr(in6p)) && !in6_equal(in6pcb_laddr(in6p), ip6->ip6_dst)) continue;
        if (!IN6_IS_ADDR_UNSPECIFIED(&in6pcb_faddr(in6p)) && !in6_equal(in6pcb_faddr(in6p), ip6->ip6_src)) continue;
        const auto* filter = static_cast<const struct icmp6_filter*>(in6p->icmp6_filter);
        if (filter != nullptr && ICMP6_FILTER_WILLBLOCK(type, filter)) continue;
        if (last != nullptr) {
            struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
            if (n != nullptr) deliver_to(last, n, off, &src);
        }
        last = in6p;
    }
    if (last != nullptr) {
        deliver_to(last, m, off, &src);
        return;
    }
    m_freem(m);
    // IPv6 input counted it delivered before handing it here.
    if (ip6stat_percpu != nullptr) {
        auto* s = static_cast<uint64_t*>(percpu_getref(ip6stat_percpu));
        s[IP6_STAT_DELIVERED]--;
        percpu_putref(ip6stat_percpu);
    }
}

// An error message: the protocol of the quoted packet hears of it, then
// the raw sockets.  Consumes m.
void icmp6_notify_upper(struct mbuf* m, int off, int icmp6len, int cmd) {
    // Below this length there is no complete quoted IPv6 header, so neither the destination nor
    // the protocol concerned can be known.
    if (icmp6len < ICMP6_ERROR_MINLEN) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        m_freem(m);
        return;
    }
    auto* icmp6 = pulldown<struct icmp6_hdr>(m, off, ICMP6_ERROR_MINLEN);
    if (icmp6 == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    // Pull-downs further in leave these bytes where they are.
    auto* eip6 = reinterpret_cast<struct ip6_hdr*>(icmp6 + 1);
    int nxt = eip6->ip6_nxt;
    int eoff = off + ICMP6_ERROR_MINLEN;
    struct in6_addr finaldst = {};
    bool have_final = false;
    // Walks the quoted extension headers until one it cannot step over, leaving its number in nxt
    // and its offset in eoff. A quoted IPv6 header, an 8-byte hop-by-hop header and UDP move eoff
    // from off + 48 to off + 56 and end with nxt 17. A failed pull-down has already freed the
    // packet, so those exits only count and return.
    for (bool more = true; more;) {
        switch (nxt) {
        case IPPROTO_HOPOPTS:
        case IPPROTO_DSTOPTS:
        case IPPROTO_AH: {
            auto* eh = pulldown<uint8_t>(m, eoff, 2);
            if (eh == nullptr) {
                icmp6_statinc(ICMP6_STAT_TOOSHORT);
                return;
            }
            // The authentication header counts its length in 4-byte units less two, the option
            // headers in 8-byte units less one: a length byte of 4 means 24 bytes in the first
            // case and 40 in the second.
            eoff += nxt == IPPROTO_AH ? (eh[1] + 2) * 4 : (eh[1] + 1) * 8;
            nxt = eh[0];
            break;
        }
        case IPPROTO_ROUTING: {
            auto* rh = pulldown<uint8_t>(m, eoff, 4);
            if (rh == nullptr) {
                icmp6_statinc(ICMP6_STAT_TOOSHORT);
                return;
            }
            const int rhlen = (rh[1] + 1) * 8;
            // With segments left in a type 0 header, the quoted destination was only the next stop
            // and the real one is still in the address list. With none left, the quoted
            // destination is already the final one.
            if (rh[3] != 0 && rh[2] == 0) {
                rh = pulldown<uint8_t>(m, eoff, rhlen);
                if (rh == nullptr) {
                    icmp6_statinc(ICMP6_STAT_TOOSHORT);
                    return;
                }
                const int len = rh[1];
                // Each address takes two length units, so an odd length is not a whole number of
                // addresses and is not used. A length of 4 holds two addresses, the last one
                // starting at byte 24 of a 40-byte header.
                if (len % 2 == 0 && len >= 2) {
                    // The last of its len / 2 addresses, after 8 bytes.
                    memcpy(&finaldst, rh + 8 + (len / 2 - 1) * 16, sizeof finaldst);
                    have_final = true;
                }
            }
            eoff += rhlen;
            nxt = rh[0];
            break;
        }
        case IPPROTO_FRAGMENT: {
            auto* fh = pulldown<uint8_t>(m, eoff, 8);
            if (fh == nullptr) {
                icmp6_statinc(ICMP6_STAT_TOOSHORT);
                return;
            }
            // Only a first fragment shows what follows.
            if (((fh[2] << 8 | fh[3]) & 0xfff8) != 0) {
                // nxt keeps the fragment header's number and eoff its offset, because a later
                // fragment holds no upper-layer header to point at.
                more = false;
                break;
            }
            nxt = fh[0];
            eoff += 8;
            break;
        }
        default:
            more = false;
            break;
        }
    }

    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    // Addresses travel without zones, so the quoted ones are given the zone of the receiving
    // interface before they can match local routes and sockets. If that fails the message is
    // dropped, and the raw sockets do not see it either.
    struct sockaddr_in6 dst = sin6_of(have_final ? finaldst : eip6->ip6_dst);
    if (in6_setscope(&dst.sin6_addr, rcvif, nullptr) != 0) {
        m_freem(m);
        return;
    }
    struct sockaddr_in6 src = sin6_of(eip6->ip6_src);
    if (in6_setscope(&src.sin6_addr, rcvif, nullptr) != 0) {
        m_freem(m);
        return;
    }
    src.sin6_flowinfo = eip6->ip6_flow & htonl(IPV6_FLOWLABEL_MASK);

    uint32_t notifymtu = ntohl(icmp6->icmp6_mtu);
    // These arguments point into the packet and at locals of this function, so they are good only
    // for the duration of the pr_ctlinput call. The MTU is passed along for packet-too-big alone;
    // in other types that field means something else.
    struct ip6_ctlinput_args ip6cp = {};
    ip6cp.packet = m;
    ip6cp.icmp6 = icmp6;
    ip6cp.ip6 = eip6;
    ip6cp.offset = eoff;
    ip6cp.source = &src;
    ip6cp.argument = icmp6->icmp6_type == ICMP6_PACKET_TOO_BIG ? &notifymtu : nullptr;
    ip6cp.next_header = static_cast<uint8_t>(nxt);
    // The final destination as quoted: the path-MTU update embeds the zone
    // itself.
    struct in6_addr quoted_final = have_final ? finaldst : eip6->ip6_dst;
    ip6cp.final_destination = &quoted_final;

    const struct protosw* pr = &inet6sw[ip6_protox[nxt]];
    if (pr->pr_ctlinput != nullptr) (void)pr->pr_ctlinput(cmd, sin6tosa(&dst), &ip6cp);
    // This must come last: it consumes m, and the control input above still reads the quoted
    // headers through ip6cp.
    icmp6_deliver_raw(m, off);
}

// A redirect's addresses for the logs; one buffer, as the logs are serial.
const char* icmp6_redirect_diag(const struct in6_addr* src, const struct in6_addr* dst,
                                const struct in6_addr* tgt) {
    // The result is overwritten by the next call, so it has to be logged at once and not kept.
    static char buf[1024];
    snprintf(buf, sizeof buf, "(src=%s dst=%s tgt=%s)", ip6_sprintf(src), ip6_sprintf(dst), ip6_sprintf(tgt));
    return buf;
}

int sysctl_net_inet6_icmp6_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(icmp6stat_percpu, ICMP6_NSTATS, SYSCTLFN_CALL(rnode));
}

// The router and prefix lists take no further name components.
int sysctl_net_inet6_icmp6_nd6(SYSCTLFN_ARGS) {
    // One handler serves both lists; the number of the node it was called through tells nd6_sysctl
    // which one is wanted.
    if (namelen != 0) return EINVAL;
    return nd6_sysctl(rnode->sysctl_num, oldp, oldlenp, newp, newlen);
}

}  // namespace

extern "C" {

// Counts into this CPU's own array, held by the reference between getref and putref. Calls made
// before icmp6_init has allocated the counters, or with a number out of range, are ignored.
void icmp6_statinc(u_int stat) {
    if (stat >= ICMP6_NSTATS || icmp6stat_percpu == nullptr) return;
    auto* s = static_cast<uint64_t*>(percpu_getref(icmp6stat_percpu));
    s[stat]++;
    percpu_putref(icmp6stat_percpu);
}

// An interface may lack IPv6 state or its counters, for instance when it is only being set up;
// such counts are dropped, so callers need not check.
void icmp6_ifstat_inc(struct ifnet* ifp, u_int stat) {
    if (ifp == nullptr || stat >= ICMP6_IFSTAT_NSTATS) return;
    struct in6_ifdata* ext = in6_ifdata_of(ifp);
    if (ext == nullptr || ext->icmp6_stats == nullptr) return;
    ext->icmp6_stats[stat]++;
}

void icmp6_ifoutstat_inc(struct ifnet* ifp, int type, int code) {
    if (ifp == nullptr) return;
    icmp6_ifstat_inc(ifp, ICMP6_IFSTAT_OUTMSG);
    u_int pos;
    switch (type) {
    case ICMP6_DST_UNREACH:
        icmp6_ifstat_inc(ifp, ICMP6_IFSTAT_OUTDSTUNREACH);
        // An administrative refusal counts twice, as an unreachable message and under its own
        // counter.
        if (code == ICMP6_DST_UNREACH_ADMIN) icmp6_ifstat_inc(ifp, ICMP6_IFSTAT_OUTADMINPROHIB);
        return;
    case ICMP6_PACKET_TOO_BIG: pos = ICMP6_IFSTAT_OUTPKTTOOBIG; break;
    case ICMP6_TIME_EXCEEDED: pos = ICMP6_IFSTAT_OUTTIMEEXCEED; break;
    case ICMP6_PARAM_PROB: pos = ICMP6_IFSTAT_OUTPARAMPROB; break;
    case ICMP6_ECHO_REQUEST: pos = ICMP6_IFSTAT_OUTECHO; break;
    case ICMP6_ECHO_REPLY: pos = ICMP6_IFSTAT_OUTECHOREPLY; break;
    case MLD_LISTENER_QUERY: pos = ICMP6_IFSTAT_OUTMLDQUERY; break;
    case MLD_LISTENER_REPORT: pos = ICMP6_IFSTAT_OUTMLDREPORT; break;
    case MLD_LISTENER_DONE: pos = ICMP6_IFSTAT_OUTMLDDONE; break;
    case ND_ROUTER_SOLICIT: pos = ICMP6_IFSTAT_OUTROUTERSOLICIT; break;
    case ND_ROUTER_ADVERT: pos = ICMP6_IFSTAT_OUTROUTERADVERT; break;
    case ND_NEIGHBOR_SOLICIT: pos = ICMP6_IFSTAT_OUTNEIGHBORSOLICIT; break;
    case ND_NEIGHBOR_ADVERT: pos = ICMP6_IFSTAT_OUTNEIGHBORADVERT; break;
    case ND_REDIRECT: pos = ICMP6_IFSTAT_OUTREDIRECT; break;
    // A type without a counter of its own has by now been included in the total of sent messages.
    default: return;
    }
    icmp6_ifstat_inc(ifp, pos);
}

void icmp6_errcount(int type, int code) {
    u_int pos = ICMP6_STAT_UNKNOWN;
    switch (type) {
    case ICMP6_DST_UNREACH:
        // The code is added to the first counter of its group, so the counters must stay in code
        // order. Destination unreachable with code 3 lands three places after NOROUTE; code 7 is
        // out of range and counts as unknown.
        if (code >= ICMP6_DST_UNREACH_NOROUTE && code <= ICMP6_DST_UNREACH_NOPORT)
            pos = ICMP6_STAT_DST_UNREACH_NOROUTE + static_cast<u_int>(code);
        break;
    case ICMP6_PACKET_TOO_BIG:
        pos = ICMP6_STAT_PACKET_TOO_BIG;
        break;
    case ICMP6_TIME_EXCEEDED:
        if (code == ICMP6_TIME_EXCEED_TRANSIT || code == ICMP6_TIME_EXCEED_REASSEMBLY)
            pos = ICMP6_STAT_TIME_EXCEED_TRANSIT + static_cast<u_int>(code);
        break;
    case ICMP6_PARAM_PROB:
        if (code >= ICMP6_PARAMPROB_HEADER && code <= ICMP6_PARAMPROB_OPTION)
            pos = ICMP6_STAT_PARAMPROB_HEADER + static_cast<u_int>(code);
        break;
    case ND_REDIRECT:
        pos = ICMP6_STAT_REDIRECT;
        break;
    default:
        break;
    }
    icmp6_statinc(pos);
}

int icmp6_ratelimit(const struct in6_addr* dst, int type, int code) {
    (void)dst;
    (void)type;
    (void)code;
    // ppsratecheck returns 0 once this second's budget is used up. The result is turned round: 1
    // tells the caller not to send.
    return ppsratecheck(&icmp6errppslim_last, &icmp6errpps_count, icmp6errppslim) == 0 ? 1 : 0;
}

void icmp6_init(void) {
    struct sysctllog** log = &icmp6_sysctllog;
    const struct sysctlnode* node = nullptr;
    // The variables below hang from the icmp6 node, so they are created only if both parent nodes
    // were. The timers, counters and MLD further down are set up either way.
    if (sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet6",
                       "PF_INET6 related settings", nullptr, 0, nullptr, 0, kCtlNet, kPfInet6, SYSCTL_PATH_END) == 0 &&
        sysctl_createv(log, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "icmp6", "ICMPv6 related settings",
                       nullptr, 0, nullptr, 0, kCtlNet, kPfInet6, kIcmp6Node, SYSCTL_PATH_END) == 0) {
        const int rw = SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE;
        struct int_node {
            const char* name;
            const char* desc;
            int* var;
            int num;
        };
        // Each row becomes one read-write integer bound directly to its variable, so a new value
        // takes effect wherever the variable is next read, with no range check in between.
        const struct int_node ints[] = {
            {"rediraccept", "Accept and process redirect messages", &icmp6_rediraccept, ICMPV6CTL_REDIRACCEPT},
            {"redirtimeout", "Redirect generated route lifetime", &icmp6_redirtimeout, ICMPV6CTL_REDIRTIMEOUT},
            {"nd6_prune", "Neighbor discovery prune interval", &nd6_prune, ICMPV6CTL_ND6_PRUNE},
            {"nd6_delay", "First probe delay time", &nd6_delay, ICMPV6CTL_ND6_DELAY},
            {"nd6_umaxtries", "Number of unicast discovery attempts", &nd6_umaxtries, ICMPV6CTL_ND6_UMAXTRIES},
            {"nd6_mmaxtries", "Number of multicast discovery attempts", &nd6_mmaxtries, ICMPV6CTL_ND6_MMAXTRIES},
            {"nd6_useloopback", "Use loopback interface for local traffic", &nd6_useloopback,
             ICMPV6CTL_ND6_USELOOPBACK},
            {"nodeinfo", "Respond to node information requests", &icmp6_nodeinfo, ICMPV6CTL_NODEINFO},
            {"errppslimit", "Maximum ICMP errors sent per second", &icmp6errppslim, ICMPV6CTL_ERRPPSLIMIT},
            {"nd6_maxnudhint", "Maximum neighbor unreachable hint count", &nd6_maxnudhint, ICMPV6CTL_ND6_MAXNUDHINT},
            // Both marks carry the same description.
            {"mtudisc_hiwat", "Low mark on MTU Discovery route timers", &icmp6_mtudisc_hiwat,
             ICMPV6CTL_MTUDISC_HIWAT},
            {"mtudisc_lowat", "Low mark on MTU Discovery route timers", &icmp6_mtudisc_lowat,
             ICMPV6CTL_MTUDISC_LOWAT},
            {"nd6_debug", "Enable neighbor discovery debug output", &nd6_debug, ICMPV6CTL_ND6_DEBUG},
            {"maxqueuelen", "max packet queue len for a unresolved ND", &nd6_maxqueuelen, ICMPV6CTL_ND6_MAXQLEN},
        };
        (void)sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats",
                             "ICMPv6 transmission statistics", sysctl_net_inet6_icmp6_stats, 0, nullptr, 0,
                             ICMPV6CTL_STATS, SYSCTL_PATH_END);
        for (const struct int_node& n : ints)
            (void)sysctl_createv(log, 0, &node, nullptr, rw, SYSCTL_T_INT, n.name, n.desc, nullptr, 0, n.var,
                                 sizeof(int), n.num, SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "nd6_drlist",
                             "Default router list", sysctl_net_inet6_icmp6_nd6, 0, nullptr, 0, ICMPV6CTL_ND6_DRLIST,
                             SYSCTL_PATH_END);
        (void)sysctl_createv(log, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "nd6_prlist",
                             "Prefix list", sysctl_net_inet6_icmp6_nd6, 0, nullptr, 0, ICMPV6CTL_ND6_PRLIST,
                             SYSCTL_PATH_END);
    }
    mld_init();
    // The null tests keep a second call from replacing queues whose timers are pending, or
    // counters already in use.
    if (icmp6_mtudisc_timeout_q == nullptr)
        icmp6_mtudisc_timeout_q = rt_timer_queue_create(static_cast<u_int>(pmtu_expire));
    if (icmp6_redirect_timeout_q == nullptr)
        icmp6_redirect_timeout_q = rt_timer_queue_create(static_cast<u_int>(icmp6_redirtimeout));
    if (icmp6stat_percpu == nullptr) icmp6stat_percpu = percpu_alloc(sizeof(uint64_t) * ICMP6_NSTATS);
}

// Takes over the packet: *mp is cleared and each path either frees m or passes it on. Length,
// contiguity and checksum are settled before the type is looked at. In the switch, break means m
// is still owned and goes on to the raw sockets, while return means a handler has consumed it.
int icmp6_input(struct mbuf** mp, int* offp, int proto) {
    (void)proto;
    struct mbuf* m = *mp;
    const int off = *offp;
    const int icmp6len = m->m_pkthdr.pktlen - off;
    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    *mp = nullptr;

    icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_MSG);
    if (icmp6len < ICMP6_MINLEN) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ERROR);
        m_freem(m);
        return ICMP6_INPUT_DONE;
    }
    if ((m = pullup_writable(m, off + ICMP6_MINLEN)) == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return ICMP6_INPUT_DONE;
    }
    {
        // The sum runs over the message with its checksum field in place plus the pseudo-header,
        // so an intact message gives 0 and any other value is an error.
        const int sum = in6_cksum(m, IPPROTO_ICMPV6, static_cast<uint32_t>(off), static_cast<uint32_t>(icmp6len));
        if (sum != 0) {
            if (nd6_debug)
                log(LOG_ERR, "ICMP6 checksum error(%d|%x) %s\n",
                    reinterpret_cast<struct icmp6_hdr*>(mtod(m, char*) + off)->icmp6_type, sum,
                    ip6_sprintf(&mtod(m, struct ip6_hdr*)->ip6_src));
            icmp6_statinc(ICMP6_STAT_CHECKSUM);
            icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ERROR);
            m_freem(m);
            return ICMP6_INPUT_DONE;
        }
    }
    // Taken only now, as the pull-up may have moved the header.
    auto* icmp6 = reinterpret_cast<struct icmp6_hdr*>(mtod(m, char*) + off);
    const int type = icmp6->icmp6_type;
    const int code = icmp6->icmp6_code;
    icmp6_statinc(ICMP6_STAT_INHIST + static_cast<u_int>(type));

    // Handlers that take a copy: on a buffer shortage the packet itself
    // goes to them and the raw sockets get nothing.
    auto hand_over = [&](void (*fn)(struct mbuf*, int, int)) -> bool {
        // The handler consumes what it is given. A false result tells the caller that this was m
        // itself, which must then not be touched again.
        struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
        if (n == nullptr) {
            fn(m, off, icmp6len);
            return false;
        }
        fn(n, off, icmp6len);
        return true;
    };
    auto bad_code = [&] { icmp6_statinc(ICMP6_STAT_BADCODE); };
    auto bad_len = [&] { icmp6_statinc(ICMP6_STAT_BADLEN); };

    switch (type) {
    case ICMP6_DST_UNREACH: {
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_DSTUNREACH);
        if (code == ICMP6_DST_UNREACH_ADMIN) icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ADMINPROHIB);
        const int cmd = error_command(type, code);
        if (cmd < 0) {
            bad_code();
            break;
        }
        icmp6_notify_upper(m, off, icmp6len, cmd);
        return ICMP6_INPUT_DONE;
    }
    case ICMP6_PACKET_TOO_BIG:
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_PKTTOOBIG);
        icmp6_notify_upper(m, off, icmp6len, PRC_MSGSIZE);
        return ICMP6_INPUT_DONE;
    case ICMP6_TIME_EXCEEDED:
    case ICMP6_PARAM_PROB: {
        icmp6_ifstat_inc(rcvif, type == ICMP6_TIME_EXCEEDED ? ICMP6_IFSTAT_TIMEEXCEED : ICMP6_IFSTAT_PARAMPROB);
        const int cmd = error_command(type, code);
        if (cmd < 0) {
            bad_code();
            break;
        }
        icmp6_notify_upper(m, off, icmp6len, cmd);
        return ICMP6_INPUT_DONE;
    }
    case ICMP6_ECHO_REQUEST: {
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ECHO);
        if (code != 0) {
            bad_code();
            break;
        }
        // The reply is written into the copy so that the raw sockets still get the request
        // unchanged. Without a copy the request itself becomes the reply, and raw records that
        // nothing is left for them.
        struct mbuf* n = writable_copy(m);
        const bool raw = n != nullptr;
        if (n == nullptr) n = m;
        if ((n = pullup_writable(n, off + ICMP6_MINLEN)) == nullptr) {
            // The failed pull-up freed n. If n was the copy, the request survives and is still
            // delivered; if it was the request, there is nothing more to do.
            if (!raw) return ICMP6_INPUT_DONE;
            break;
        }
        auto* nicmp6 = reinterpret_cast<struct icmp6_hdr*>(mtod(n, char*) + off);
        nicmp6->icmp6_type = ICMP6_ECHO_REPLY;
        nicmp6->icmp6_code = 0;
        icmp6_statinc(ICMP6_STAT_REFLECT);
        icmp6_statinc(ICMP6_STAT_OUTHIST + ICMP6_ECHO_REPLY);
        icmp6_reflect(n, static_cast<size_t>(off));
        if (!raw) return ICMP6_INPUT_DONE;
        break;
    }
    case ICMP6_ECHO_REPLY:
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ECHOREPLY);
        if (code != 0) bad_code();
        break;
    case MLD_LISTENER_QUERY:
    case MLD_LISTENER_REPORT: {
        if (icmp6len < MLD_MINLEN) {
            bad_len();
            break;
        }
        icmp6_ifstat_inc(rcvif, type == MLD_LISTENER_QUERY ? ICMP6_IFSTAT_MLDQUERY : ICMP6_IFSTAT_MLDREPORT);
        struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
        if (n == nullptr) {
            // With no memory for a copy, multicast listener state takes precedence and the raw
            // sockets lose the message.
            mld_input(m, off);
            return ICMP6_INPUT_DONE;
        }
        mld_input(n, off);
        break;
    }
    case MLD_LISTENER_DONE:
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_MLDDONE);
        // Done messages are not passed to mld_input; they are counted and then offered to the raw
        // sockets, short ones included.
        if (icmp6len < MLD_MINLEN) bad_len();
        break;
    case ND_ROUTER_SOLICIT:
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ROUTERSOLICIT);
        if (code != 0) {
            bad_code();
            break;
        }
        if (!hand_over(nd6_rs_input)) return ICMP6_INPUT_DONE;
        break;
    case ND_ROUTER_ADVERT:
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_ROUTERADVERT);
        if (code != 0) {
            bad_code();
            break;
        }
        if (icmp6len < static_cast<int>(sizeof(struct nd_router_advert))) {
            bad_len();
            break;
        }
        if (!hand_over(nd6_ra_input)) return ICMP6_INPUT_DONE;
        break;
    case ND_NEIGHBOR_SOLICIT:
    case ND_NEIGHBOR_ADVERT:
        icmp6_ifstat_inc(rcvif,
                         type == ND_NEIGHBOR_SOLICIT ? ICMP6_IFSTAT_NEIGHBORSOLICIT : ICMP6_IFSTAT_NEIGHBORADVERT);
        if (code != 0) {
            bad_code();
            break;
        }
        // One test covers both types, because solicitations and advertisements have fixed parts of
        // the same size: an 8-byte header and a 16-byte target address.
        if (icmp6len < static_cast<int>(sizeof(struct nd_neighbor_solicit))) {
            bad_len();
            break;
        }
        if (!hand_over(type == ND_NEIGHBOR_SOLICIT ? nd6_ns_input : nd6_na_input)) return ICMP6_INPUT_DONE;
        break;
    case ND_REDIRECT: {
        icmp6_ifstat_inc(rcvif, ICMP6_IFSTAT_REDIRECT);
        if (code != 0) {
            bad_code();
            break;
        }
        if (icmp6len < static_cast<int>(sizeof(struct nd_redirect))) {
            bad_len();
            break;
        }
        struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
        if (n == nullptr) {
            // The same bargain as for neighbour discovery: when no copy can be had, the redirect
            // is applied and the raw sockets go without.
            icmp6_redirect_input(m, off);
            return ICMP6_INPUT_DONE;
        }
        icmp6_redirect_input(n, off);
        break;
    }
    case ICMP6_ROUTER_RENUMBERING:
        if (code > ICMP6_ROUTER_RENUMBERING_RESULT_MAX)
            bad_code();
        else if (icmp6len < 16)
            bad_len();
        break;
    case ICMP6_NI_QUERY:
        // The responder leaves the query with its caller, so it can still go to the raw sockets
        // without a copy having been made.
        ni6_respond(m, off);
        break;
    case ICMP6_NI_REPLY:
        if (code != 0) bad_code();
        break;
    case MLD_MTRACE_RESP:
    case MLD_MTRACE:
        break;
    default:
        if (nd6_debug) {
            const struct ip6_hdr* ip6 = mtod(m, const struct ip6_hdr*);
            log(LOG_DEBUG, "icmp6_input: unknown type %d(src=%s, dst=%s, ifid=%d)\n", type,
                ip6_sprintf(&ip6->ip6_src), ip6_sprintf(&ip6->ip6_dst), rcvif != nullptr ? rcvif->if_index : 0);
        }
        // Types below the echo request are the error class. Even an unknown error quotes a packet,
        // so the protocol concerned is told; unknown informational types go to the raw sockets
        // alone.
        if (type < ICMP6_ECHO_REQUEST) {
            icmp6_notify_upper(m, off, icmp6len, PRC_NCMDS);
            return ICMP6_INPUT_DONE;
        }
        break;
    }
    icmp6_deliver_raw(m, off);
    return ICMP6_INPUT_DONE;
}

// For callers whose packet has no zones in its addresses yet: they are embedded from ifp first,
// since icmp6_error reuses these addresses for its reply. Consumes m, and without an interface
// just drops it.
void icmp6_error2(struct mbuf* m, int type, int code, int param, struct ifnet* ifp) {
    if (ifp == nullptr) {
        m_freem(m);
        return;
    }
    if ((m = pullup_writable(m, sizeof(struct ip6_hdr))) == nullptr) return;
    struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);
    if (in6_setscope(&ip6->ip6_src, ifp, nullptr) != 0 || in6_setscope(&ip6->ip6_dst, ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    icmp6_error(m, type, code, param);
}

// Consumes m and sends at most one error about it. The first two counters record the wish to send,
// so they grow even when a rule below suppresses the message.
void icmp6_error(struct mbuf* m, int type, int code, int param) {
    icmp6_statinc(ICMP6_STAT_ERROR);
    icmp6_errcount(type, code);
    // An error quotes the packet it is about, so here it would send decrypted contents back over
    // the network.
    if ((m->m_flags & M_DECRYPTED) != 0) {
        icmp6_statinc(ICMP6_STAT_CANTERROR);
        m_freem(m);
        return;
    }
    if ((m = pullup_writable(m, sizeof(struct ip6_hdr))) == nullptr) return;
    struct ip6_hdr* oip6 = mtod(m, struct ip6_hdr*);

    // A node may tell a group about a packet too big or an option it must
    // know (RFC 4443 2.4 e.3); nothing else.
    const bool may_tell_group = type == ICMP6_PACKET_TOO_BIG || (type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_OPTION);
    if (((m->m_flags & (M_BCAST | M_MCAST)) != 0 || IN6_IS_ADDR_MULTICAST(&oip6->ip6_dst)) && !may_tell_group) {
        m_freem(m);
        return;
    }
    // Such a source does not name a single node that could be told.
    if (IN6_IS_ADDR_UNSPECIFIED(&oip6->ip6_src) || IN6_IS_ADDR_MULTICAST(&oip6->ip6_src)) {
        m_freem(m);
        return;
    }
    int nxt = -1;
    const int off = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
    if (off >= 0 && nxt == IPPROTO_ICMPV6) {
        auto* icp = pulldown<struct icmp6_hdr>(m, off, ICMP6_MINLEN);
        if (icp == nullptr) {
            icmp6_statinc(ICMP6_STAT_TOOSHORT);
            return;
        }
        // An error about an error or a redirect could set two nodes answering each other without
        // end. Queries and echo messages are at or above the limit and may be reported on.
        if (icp->icmp6_type < ICMP6_ECHO_REQUEST || icp->icmp6_type == ND_REDIRECT) {
            icmp6_statinc(ICMP6_STAT_CANTERROR);
            m_freem(m);
            return;
        }
    }
    // The pull-down above may have rearranged the chain, so the header pointer is taken afresh.
    oip6 = mtod(m, struct ip6_hdr*);
    // The rate check comes after the suppression rules, so packets that would get no error anyway
    // do not use up the budget.
    if (icmp6_ratelimit(&oip6->ip6_src, type, code)) {
        icmp6_statinc(ICMP6_STAT_TOOFREQ);
        m_freem(m);
        return;
    }
    // A negative count trims the tail: a 1500-byte packet is cut by 268 to 1232 bytes, and the 48
    // bytes of headers put in front bring the error to exactly 1280.
    if (m->m_pkthdr.pktlen > kQuoteMax) m_adj(m, kQuoteMax - m->m_pkthdr.pktlen);

    // The reply's addresses keep their zones; the quoted ones lose them.
    const struct in6_addr osrc = oip6->ip6_src;
    const struct in6_addr odst = oip6->ip6_dst;
    (void)in6_clearscope(&oip6->ip6_src);
    (void)in6_clearscope(&oip6->ip6_dst);

    m = m_prepend_len(m, ICMP6_ERROR_MINLEN, MBUF_NOWAIT);
    if (m == nullptr) {
        if (nd6_debug) log(LOG_DEBUG, "ENOBUFS in icmp6_error %d\n", __LINE__);
        return;
    }
    if (m->m_len < ICMP6_ERROR_MINLEN && (m = m_pullup(m, ICMP6_ERROR_MINLEN)) == nullptr) return;

    struct ip6_hdr* nip6 = mtod(m, struct ip6_hdr*);
    // The addresses are those of the offending packet, not yet exchanged; icmp6_reflect turns them
    // round as it does for an echo request.
    nip6->ip6_src = osrc;
    nip6->ip6_dst = odst;
    nip6->ip6_nxt = IPPROTO_ICMPV6;
    auto* icmp6 = reinterpret_cast<struct icmp6_hdr*>(nip6 + 1);
    icmp6->icmp6_type = static_cast<uint8_t>(type);
    icmp6->icmp6_code = static_cast<uint8_t>(code);
    // The same 32-bit field carries the pointer of a parameter problem and the MTU of a
    // packet-too-big message, so param serves for both.
    icmp6->icmp6_pptr = htonl(static_cast<uint32_t>(param));
    // With no receiving interface recorded, icmp6_reflect uses the default hop limit and not that
    // of a link.
    m->m_pkthdr.rcvif = nullptr;

    icmp6_statinc(ICMP6_STAT_OUTHIST + static_cast<u_int>(type & 0xff));
    icmp6_reflect(m, sizeof(struct ip6_hdr));
}

// Sends a message back to its source and consumes m. The caller has set type, code and body; off
// is where the ICMPv6 header starts, and it cannot be less than the IPv6 header's length.
void icmp6_reflect(struct mbuf* m, size_t off) {
    constexpr int hlen = sizeof(struct ip6_hdr);
    if (off < sizeof(struct ip6_hdr)) {
        if (nd6_debug)
            log(LOG_DEBUG, "sanity fail: off=%lx, sizeof(ip6)=%lx in %s:%d\n", static_cast<unsigned long>(off),
                static_cast<unsigned long>(hlen), __FILE__, __LINE__);
        m_freem(m);
        return;
    }
    if (off > sizeof(struct ip6_hdr)) {
        // Extension headers are not returned: the saved header goes back
        // right in front of the ICMPv6 header.
        struct ip6_hdr saved;
        m_copydata(m, 0, hlen, &saved);
        // With off 56 there are 16 bytes of extension headers: dropping 16 from the front leaves
        // the ICMPv6 header at byte 40, and the saved header overwrites the 40 bytes before it.
        m_adj(m, static_cast<int>(off) - hlen);
        if ((m = pullup_writable(m, hlen + ICMP6_MINLEN)) == nullptr) return;
        memcpy(mtod(m, void*), &saved, sizeof saved);
    } else if ((m = pullup_writable(m, hlen + ICMP6_MINLEN)) == nullptr) {
        return;
    }
    struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);
    auto* icmp6 = reinterpret_cast<struct icmp6_hdr*>(ip6 + 1);
    const int type = icmp6->icmp6_type;
    const int code = icmp6->icmp6_code;
    ip6->ip6_nxt = IPPROTO_ICMPV6;
    // The old destination is saved before it is overwritten, as it is the first candidate for the
    // reply's source.
    const struct in6_addr origdst = ip6->ip6_dst;
    ip6->ip6_dst = ip6->ip6_src;

    // Answer from the address the packet came to, when it is usable.
    const struct in6_addr* src = nullptr;
    struct in6_addr chosen;
    if (!IN6_IS_ADDR_MULTICAST(&origdst)) {
        // The record made on input spares a search of the addresses. If it exists but marks the
        // address unusable, the address table is not consulted and ordinary source selection
        // follows.
        if (const struct ip6_aux_record* aux = ip6_getdstifaddr(m); aux != nullptr) {
            if ((aux->addr_flags & kNotUsableFlags) == 0) {
                chosen = aux->addr;
                src = &chosen;
            }
        } else {
            struct sockaddr_in6 sa = sin6_of(origdst);
            struct ifaddr* ifa = ifa_ifwithaddr(sin6tosa(&sa));
            if (ifa != nullptr && (ifatoia6(ifa)->flags6 & kNotUsableFlags) == 0) {
                chosen = origdst;
                src = &chosen;
            }
        }
    }
    // Reached for packets sent to a group, to an address that is not ours, or to an unusable one.
    // The choice is copied into chosen before the temporary route is released, and without any
    // source the reply is dropped.
    if (src == nullptr) {
        struct sockaddr_in6 dst = sin6_of(ip6->ip6_dst);
        struct route_cache ro = {};
        int error = 0;
        const struct in6_addr* picked = in6_selectsrc(&dst, nullptr, nullptr, &ro, nullptr, nullptr, &error);
        if (picked != nullptr) {
            chosen = *picked;
            src = &chosen;
        }
        rtcache_free(&ro);
        if (src == nullptr) {
            if (nd6_debug)
                log(LOG_DEBUG, "icmp6_reflect: source can't be determined: dst=%s, error=%d\n",
                    ip6_sprintf(&dst.sin6_addr), error);
            m_freem(m);
            return;
        }
    }
    ip6->ip6_src = *src;
    // Only the version is set: the request's traffic class and flow label are not carried into the
    // reply.
    ip6->ip6_flow = htonl(static_cast<uint32_t>(IPV6_VERSION) << 24);
    const int plen = m->m_pkthdr.pktlen - hlen;
    // A length that does not fit the 16-bit field is written as 0.
    ip6->ip6_plen = plen <= 0xffff ? htons(static_cast<uint16_t>(plen)) : 0;
    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    const struct nd6_ifdata* ndi = rcvif != nullptr ? ND_IFINFO(rcvif) : nullptr;
    ip6->ip6_hlim = ndi != nullptr ? ndi->cur_hop_limit : static_cast<uint8_t>(ip6_defhlim);
    m->m_pkthdr.csum_flags = 0;
    // The field takes part in the sum, so it must be zero while the checksum is computed.
    icmp6->icmp6_cksum = 0;
    icmp6->icmp6_cksum =
        static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, hlen, static_cast<uint32_t>(plen)));
    // The buffer may have come in as a multicast; left in place, these flags would mark the
    // unicast reply as one.
    m->m_flags &= ~(M_BCAST | M_MCAST);

    struct ifnet* outif = nullptr;
    // ip6_output consumes the message, which is why type and code were saved earlier. The
    // interface counters can be updated only when it reports which interface it chose.
    const int error = ip6_output(m, nullptr, &icmp6_reflect_rt, IPV6_MINMTU, nullptr, nullptr, &outif);
    if (outif != nullptr) {
        if (error != 0) icmp6_ifstat_inc(outif, ICMP6_IFSTAT_OUTERROR);
        icmp6_ifoutstat_inc(outif, type, code);
    }
}

void icmp6_redirect_input(struct mbuf* m, int off) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    // Redirects are for hosts: a forwarding node picks its own next hops and ignores them, as does
    // one where the sysctl turns them off.
    if (ifp == nullptr || ip6_forwarding != 0 || icmp6_rediraccept == 0) {
        m_freem(m);
        return;
    }
    const int icmp6len = ntohs(mtod(m, struct ip6_hdr*)->ip6_plen);
    auto* nd_rd = pulldown<struct nd_redirect>(m, off, icmp6len);
    if (nd_rd == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    const struct ip6_hdr* ip6 = mtod(m, const struct ip6_hdr*);
    const struct in6_addr src6 = ip6->ip6_src;
    struct in6_addr redtgt6 = nd_rd->nd_rd_target;
    struct in6_addr reddst6 = nd_rd->nd_rd_dst;
    // Counts and frees the packet but cannot leave the function, so each use is followed by a
    // return. Routes still held must be released separately.
    auto reject = [&] {
        icmp6_statinc(ICMP6_STAT_BADREDIRECT);
        m_freem(m);
    };
    if (in6_setscope(&redtgt6, ifp, nullptr) != 0 || in6_setscope(&reddst6, ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    if (!IN6_IS_ADDR_LINKLOCAL(&src6)) {
        if (nd6_debug)
            log(LOG_ERR, "ICMP6 redirect sent from %s rejected; must be from linklocal\n", ip6_sprintf(&src6));
        reject();
        return;
    }
    // Every router lowers the hop limit, so 255 shows that the message was sent on this link.
    if (ip6->ip6_hlim != 255) {
        if (nd6_debug)
            log(LOG_ERR, "ICMP6 redirect sent from %s rejected; hlim=%d (must be 255)\n", ip6_sprintf(&src6),
                ip6->ip6_hlim);
        reject();
        return;
    }
    {
        struct sockaddr_in6 sin6 = sin6_of(reddst6);
        // Looks up the current route to the redirected destination without creating one. The
        // reference has to be given back on each of the ways out below.
        struct rtentry* rt = rtalloc1(sin6tosa(&sin6), 0);
        if (rt == nullptr) {
            if (nd6_debug)
                log(LOG_ERR, "ICMP6 redirect rejected; no route found for redirect dst: %s\n",
                    icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
            reject();
            return;
        }
        if (rt->rt_gateway == nullptr || rt->rt_gateway->sa_family != AF_INET6) {
            if (nd6_debug)
                log(LOG_ERR,
                    "ICMP6 redirect rejected; no route with inet6 gateway found for redirect dst: %s\n",
                    icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
            rtfree(rt);
            reject();
            return;
        }
        struct sockaddr_in6 gw;
        memcpy(&gw, rt->rt_gateway, sizeof gw);
        // Only the router this node now uses for the destination may send it elsewhere. Both
        // addresses carry their zone, so the same fe80 address on another link does not match.
        if (!in6_equal(gw.sin6_addr, src6)) {
            if (nd6_debug)
                log(LOG_ERR, "ICMP6 redirect rejected; not equal to gw-for-src=%s (must be same): %s\n",
                    ip6_sprintf(&gw.sin6_addr), icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
            rtfree(rt);
            reject();
            return;
        }
        rtfree(rt);
    }
    if (IN6_IS_ADDR_MULTICAST(&reddst6)) {
        if (nd6_debug)
            log(LOG_ERR, "ICMP6 redirect rejected; redirect dst must be unicast: %s\n",
                icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
        reject();
        return;
    }
    // A link-local target names a better router; a target equal to the destination says the
    // destination is itself on the link. For a link-local destination both can hold, and the
    // on-link case then wins below.
    const bool is_router = IN6_IS_ADDR_LINKLOCAL(&redtgt6);
    const bool is_onlink = in6_equal(redtgt6, reddst6);
    if (!is_router && !is_onlink) {
        if (nd6_debug)
            log(LOG_ERR, "ICMP6 redirect rejected; neither router case nor onlink case: %s\n",
                icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
        reject();
        return;
    }
    struct nd_opts ndopts;
    nd6_option_init(nd_rd + 1, icmp6len - static_cast<int>(sizeof(struct nd_redirect)), &ndopts);
    if (nd6_options(&ndopts) < 0) {
        if (nd6_debug)
            log(LOG_INFO, "icmp6_redirect_input: invalid ND option, rejected: %s\n",
                icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
        m_freem(m);
        return;
    }
    char* lladdr = nullptr;
    int lladdrlen = 0;
    if (ndopts.nd_opts_tgt_lladdr != nullptr) {
        // The pointer skips the option's two header bytes while the length covers the whole
        // option, so the comparison below is between option lengths. For a 6-byte Ethernet address
        // the length field is 1, which makes 8.
        lladdr = reinterpret_cast<char*>(ndopts.nd_opts_tgt_lladdr + 1);
        lladdrlen = ndopts.nd_opts_tgt_lladdr->nd_opt_len << 3;
    }
    if (lladdr != nullptr && lladdrlen != nd6_lladdr_optlen(ifp->if_addrlen)) {
        if (nd6_debug)
            log(LOG_INFO, "icmp6_redirect_input: lladdrlen mismatch for %s (if %d, icmp6 packet %d): %s\n",
                ip6_sprintf(&redtgt6), ifp->if_addrlen, lladdrlen - 2,
                icmp6_redirect_diag(&src6, &reddst6, &redtgt6));
        reject();
        return;
    }
    (void)nd6_cache_lladdr(ifp, &redtgt6, lladdr, lladdrlen, ND_REDIRECT,
                           is_onlink ? ND_REDIRECT_ONLINK : ND_REDIRECT_ROUTER);

    struct sockaddr_in6 sdst = sin6_of(reddst6);
    if (!is_onlink) {
        // Caps the routes that redirects may create; a negative limit lifts the cap. The neighbour
        // cache has been updated by now even if no route is added.
        if (ip6_maxdynroutes >= 0 && icmp6_redirect_timeout_q != nullptr &&
            rt_timer_count(icmp6_redirect_timeout_q) >= static_cast<unsigned long>(ip6_maxdynroutes)) {
            m_freem(m);
            return;
        }
        struct sockaddr_in6 sgw = sin6_of(redtgt6);
        struct sockaddr_in6 ssrc = sin6_of(src6);
        struct rtentry* newrt = nullptr;
        rtredirect(sin6tosa(&sdst), sin6tosa(&sgw), nullptr, RTF_GATEWAY | RTF_HOST, sin6tosa(&ssrc), &newrt);
        // newrt stays null when no route was installed or changed. Otherwise it comes with a
        // reference, which is dropped once the expiry timer has been started.
        if (newrt != nullptr) {
            nd6_gwroute_note(newrt);  // a route changed in place reaches no hook
            if (icmp6_redirect_timeout_q != nullptr)
                (void)rt_timer_add(newrt, icmp6_redirect_timeout, icmp6_redirect_timeout_q);
            rtfree(newrt);
        }
    }
    // Both cases end here: the protocols are told, so that they can stop using routes they hold
    // for this destination.
    pfctlinput(PRC_REDIRECT_HOST, sin6tosa(&sdst));
    m_freem(m);
}

// Tells the sender of m0 about a better first hop. Consumes m0, only borrows rt, and counts the
// attempt before deciding whether anything is sent.
void icmp6_redirect_output(struct mbuf* m0, struct rtentry* rt) {
    icmp6_errcount(ND_REDIRECT, 0);
    struct ifnet* ifp = rt != nullptr ? rt->rt_ifp : nullptr;
    if (ip6_forwarding == 0 || m0 == nullptr || rt == nullptr || (rt->rt_flags & RTF_UP) == 0 || ifp == nullptr) {
        m_freem(m0);
        return;
    }
    {
        const struct ip6_hdr* sip6 = mtod(m0, const struct ip6_hdr*);
        struct sockaddr_in6 src_sa = sin6_of(sip6->ip6_src);
        // The sender must be on the link, since a redirect does not help a node further away. The
        // rate limit is tested last, so refused packets leave the budget alone.
        if (nd6_is_addr_neighbor(&src_sa, ifp) == 0 || IN6_IS_ADDR_MULTICAST(&sip6->ip6_dst) ||
            icmp6_ratelimit(&sip6->ip6_src, ND_REDIRECT, 0)) {
            m_freem(m0);
            return;
        }
    }
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (m == nullptr) {
        m_freem(m0);
        return;
    }
    m_clget(m, MBUF_NOWAIT);
    m->m_len = 0;
    // m_clget may fail and leave just the small buffer, so the room is measured and not assumed.
    // It is then capped at 1280 so that the redirect fits any IPv6 link.
    int maxlen = M_TRAILINGSPACE(m);
    if (maxlen > kIpv6MinMtu) maxlen = kIpv6MinMtu;
    const int optlen_ll = nd6_lladdr_optlen(ifp->if_addrlen);
    auto give_up = [&] {
        m_freem(m);
        m_freem(m0);
    };
    if (maxlen < 48 + optlen_ll) {
        give_up();
        return;
    }
    // Receivers take redirects from link-local sources alone, as icmp6_redirect_input does, so
    // without a usable one nothing is sent.
    struct in6_ifaddr* ia = in6ifa_ifpforlinklocal(ifp, kNotUsableFlags);
    if (ia == nullptr) {
        give_up();
        return;
    }
    const struct in6_addr ifp_ll6 = ia->addr.sin6_addr;
    const struct in6_addr* router_ll6 = nullptr;
    struct in6_addr router_buf;
    if ((rt->rt_flags & RTF_GATEWAY) != 0 && rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_INET6) {
        struct sockaddr_in6 gw;
        memcpy(&gw, rt->rt_gateway, sizeof gw);
        if (IN6_IS_ADDR_LINKLOCAL(&gw.sin6_addr)) {
            router_buf = gw.sin6_addr;
            router_ll6 = &router_buf;
        }
    }
    const struct ip6_hdr* sip6 = mtod(m0, const struct ip6_hdr*);
    struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);
    memset(ip6, 0, sizeof(struct ip6_hdr) + sizeof(struct nd_redirect));
    ip6->ip6_flow = htonl(static_cast<uint32_t>(IPV6_VERSION) << 24);
    ip6->ip6_nxt = IPPROTO_ICMPV6;
    ip6->ip6_hlim = 255;
    ip6->ip6_src = ifp_ll6;
    ip6->ip6_dst = sip6->ip6_src;
    auto* nd_rd = reinterpret_cast<struct nd_redirect*>(ip6 + 1);
    nd_rd->nd_rd_hdr.icmp6_type = ND_REDIRECT;
    nd_rd->nd_rd_hdr.icmp6_code = 0;
    if ((rt->rt_flags & RTF_GATEWAY) != 0) {
        // A gateway known only by a global address cannot be advertised: the receiver would find
        // it neither link-local nor equal to the destination.
        if (router_ll6 == nullptr) {
            give_up();
            return;
        }
        nd_rd->nd_rd_target = *router_ll6;
        nd_rd->nd_rd_dst = sip6->ip6_dst;
    } else {
        // The destination is on the link itself, which is expressed by making target and
        // destination the same.
        nd_rd->nd_rd_target = sip6->ip6_dst;
        nd_rd->nd_rd_dst = sip6->ip6_dst;
    }
    int len = static_cast<int>(sizeof(struct ip6_hdr) + sizeof(struct nd_redirect));
    auto* p = reinterpret_cast<uint8_t*>(nd_rd + 1);

    // The target's link-layer address when the cache knows it (the route
    // comes without a reference).
    if (struct rtentry* rt_tgt = nd6_lookup(&nd_rd->nd_rd_target, 0, ifp); rt_tgt != nullptr) {
        const struct sockaddr* g = rt_tgt->rt_gateway;
        // 80 is the IPv6 header plus the fixed redirect, so the option is added only if it fits.
        // The entry must also be a real link-layer one and not a route through a gateway.
        if (maxlen >= 80 + optlen_ll && (rt_tgt->rt_flags & RTF_LLINFO) != 0 &&
            (rt_tgt->rt_flags & RTF_GATEWAY) == 0 && g != nullptr && g->sa_family == AF_LINK) {
            const auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(g);
            if (sdl->sdl_alen != 0) {
                memset(p, 0, static_cast<size_t>(optlen_ll));
                p[0] = ND_OPT_TARGET_LINKADDR;
                p[1] = static_cast<uint8_t>(optlen_ll >> 3);
                // In a link-layer socket address the interface name comes first and the address
                // follows it. The bytes cleared above pad the option to a multiple of 8.
                memcpy(p + 2, sdl->sdl_data + sdl->sdl_nlen, ifp->if_addrlen);
                p += optlen_ll;
                len += optlen_ll;
            }
        }
    }
    m->m_len = len;
    m->m_pkthdr.pktlen = len;

    if ((m0->m_flags & M_DECRYPTED) != 0 || len > maxlen) {
        m_freem(m0);
        m0 = nullptr;
    } else {
        // The redirected-header option quotes as much as fits.
        const int room = (maxlen - len) & ~7;
        auto* nd_opt_rh = reinterpret_cast<struct nd_opt_rd_hdr*>(p);
        // With 1280 bytes and 88 used, room is 1192 and 8 of it go to the option header, so at
        // most 1184 bytes are quoted. A shorter packet is cut to a multiple of 8, since option
        // lengths count in eights: 100 bytes become 96, and the length field is 13.
        if (room - 8 < m0->m_pkthdr.pktlen) {
            m_adj(m0, (room - 8) - m0->m_pkthdr.pktlen);
        } else {
            const int extra = m0->m_pkthdr.pktlen % 8;
            if (extra != 0) m_adj(m0, -extra);
        }
        const int quoted = m0->m_pkthdr.pktlen;
        if (quoted <= 0) {
            m_freem(m0);
            m0 = nullptr;
        } else {
            memset(nd_opt_rh, 0, sizeof *nd_opt_rh);
            nd_opt_rh->nd_opt_rh_type = ND_OPT_REDIRECTED_HEADER;
            nd_opt_rh->nd_opt_rh_len = static_cast<uint8_t>((quoted + 8) >> 3);
            m->m_len += 8;
            // Only the option header lies in this buffer; the quote is appended as further
            // buffers. m_cat does not adjust the packet length, so the quote is added to it here.
            m->m_pkthdr.pktlen += 8 + quoted;
            if ((m0 = pullup_writable(m0, sizeof(struct ip6_hdr))) != nullptr) {
                struct ip6_hdr* qip6 = mtod(m0, struct ip6_hdr*);
                (void)in6_clearscope(&qip6->ip6_src);
                (void)in6_clearscope(&qip6->ip6_dst);
                m_cat(m, m0);
                m0 = nullptr;
            } else {
                // The quote went with the pull-up: send without it.
                m->m_len -= 8;
                m->m_pkthdr.pktlen = m->m_len;
            }
        }
    }
    // Zones have no meaning outside this node, so they are cleared from target and destination,
    // and before the checksum, which has to match the bytes that are sent.
    ip6 = mtod(m, struct ip6_hdr*);
    nd_rd = reinterpret_cast<struct nd_redirect*>(ip6 + 1);
    (void)in6_clearscope(&nd_rd->nd_rd_target);
    (void)in6_clearscope(&nd_rd->nd_rd_dst);
    const int plen = m->m_pkthdr.pktlen - static_cast<int>(sizeof(struct ip6_hdr));
    ip6->ip6_plen = htons(static_cast<uint16_t>(plen));
    nd_rd->nd_rd_hdr.icmp6_cksum = 0;
    nd_rd->nd_rd_hdr.icmp6_cksum =
        static_cast<uint16_t>(in6_cksum(m, IPPROTO_ICMPV6, sizeof(struct ip6_hdr), static_cast<uint32_t>(plen)));

    struct ifnet* outif = nullptr;
    const int error = ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, &outif);
    if (outif != nullptr) {
        if (error != 0) icmp6_ifstat_inc(outif, ICMP6_IFSTAT_OUTERROR);
        icmp6_ifstat_inc(outif, ICMP6_IFSTAT_OUTMSG);
        icmp6_ifstat_inc(outif, ICMP6_IFSTAT_OUTREDIRECT);
    }
    icmp6_statinc(ICMP6_STAT_OUTHIST + ND_REDIRECT);
}

// Registering the same function twice is harmless: the second call finds it and returns 0. The
// allocation may sleep, so this is not for interrupt context. New entries go to the front and are
// called first.
int icmp6_mtudisc_callback_register(void (*func)(struct in6_addr*)) {
    callback_list list(icmp6_mtudisc_callbacks.lh_first);
    for (struct icmp6_mtudisc_callback* mc : list)
        if (mc->mc_func == func) return 0;
    auto* mc = static_cast<struct icmp6_mtudisc_callback*>(
        kmem_alloc(sizeof(struct icmp6_mtudisc_callback), KM_SLEEPOK));
    if (mc == nullptr) return ENOMEM;
    list.new_entry(mc);
    mc->mc_func = func;
    list.insert_head(mc);
    return 0;
}

// Applies a packet-too-big report to the route of its destination. validated is the caller's word
// that the quoted packet belongs to traffic of this node; it raises the table limit and decides
// what happens to small values.
void icmp6_mtudisc_update(struct ip6_ctlinput_args* ip6cp, int validated) {
    const auto* icmp6 = static_cast<const struct icmp6_hdr*>(ip6cp->icmp6);
    if (icmp6 == nullptr || ip6cp->final_destination == nullptr) return;
    uint32_t mtu = ntohl(icmp6->icmp6_mtu);
    int limit = validated ? icmp6_mtudisc_hiwat : icmp6_mtudisc_lowat;
    if (mtu < kMtuFloor) {
        // A validated report of 1000 is raised to 1272, an unvalidated one is dropped, and 50 is
        // dropped in either case.
        if (mtu <= kMtuNonsense || !validated) return;
        mtu = kMtuFloor;
        limit = icmp6_mtudisc_hiwat;
    }
    if (limit >= 0 && icmp6_mtudisc_timeout_q != nullptr &&
        rt_timer_count(icmp6_mtudisc_timeout_q) > static_cast<unsigned long>(limit))
        return;

    struct sockaddr_in6 sin6 = sin6_of(*ip6cp->final_destination);
    struct ifnet* rcvif = ip6cp->packet != nullptr ? ip6cp->packet->m_pkthdr.rcvif : nullptr;
    if (in6_setscope(&sin6.sin6_addr, rcvif, nullptr) != 0) return;

    if (struct rtentry* rt = rtalloc1(sin6tosa(&sin6), 1); rt != nullptr) {
        bool ok = true;
        // The MTU holds for one destination only, so a network route is not altered: a host route
        // through the same gateway is added, takes over the metrics and replaces the first route
        // in rt. Each route's reference is released once.
        if ((rt->rt_flags & RTF_HOST) == 0) {
            struct rtentry* nrt = nullptr;
            const int error = rtrequest(RTM_ADD, sin6tosa(&sin6), rt->rt_gateway, nullptr,
                                        RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC, &nrt);
            if (error != 0 || nrt == nullptr) {
                rtfree(rt);
                ok = false;
            } else {
                nrt->rt_rmx = rt->rt_rmx;
                rtfree(rt);
                rt = nrt;
            }
        }
        if (ok && (icmp6_mtudisc_timeout_q == nullptr ||
                   rt_timer_add(rt, icmp6_mtudisc_timeout, icmp6_mtudisc_timeout_q) != 0)) {
            // The timer must be in place before the MTU is written, or a lowered value would never
            // expire.
            rtfree(rt);
            ok = false;
        }
        if (ok) {
            // The MTU moves only downwards, stays below the link's own, and respects a lock. With
            // 1500 on the route, a report of 1400 is stored and a later one of 1450 changes
            // nothing.
            if ((rt->rt_flags & RTF_HOST) != 0 && (rt->rt_rmx.rmx_locks & RTV_MTU) == 0 &&
                (rt->rt_rmx.rmx_mtu == 0 || rt->rt_rmx.rmx_mtu > mtu) && mtu < link_mtu(rt->rt_ifp)) {
                rt->rt_rmx.rmx_mtu = mtu;
                icmp6_statinc(ICMP6_STAT_PMTUCHG);
            }
            rtfree(rt);
        }
    }
    // The listeners are called even when no route could be found or changed, with the zone already
    // embedded in the address. A report refused by the limits above does not get this far.
    for (struct icmp6_mtudisc_callback* mc : callback_list(icmp6_mtudisc_callbacks.lh_first))
        mc->mc_func(&sin6.sin6_addr);
}

void icmp6_mtudisc_timeout(struct rtentry* rt, struct rttimer* r) {
    (void)r;
    if (rt == nullptr) panic("icmp6_mtudisc_timeout: bad route to timeout");
    // A host route added for the report is deleted outright. A route that existed before is kept
    // and its MTU reset to 0, which icmp6_mtudisc_update treats as not set; a locked MTU stays as
    // it is.
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST)) {
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    } else if ((rt->rt_rmx.rmx_locks & RTV_MTU) == 0) {
        rt->rt_rmx.rmx_mtu = 0;
    }
}

void icmp6_redirect_timeout(struct rtentry* rt, struct rttimer* r) {
    (void)r;
    if (rt == nullptr) panic("icmp6_redirect_timeout: bad route to timeout");
    constexpr int kFlags = RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC;
    // All three flags are required, so a timed route that is not marked dynamic is left in place
    // when the redirect's lifetime ends.
    if ((rt->rt_flags & kFlags) == kFlags)
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
}

// Options of other levels belong to the raw IPv6 handler. At this level the filter is the one
// option known, and it can be read or set only on a socket that has a filter record.
int icmp6_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    if (sopt->sopt_level != IPPROTO_ICMPV6) return rip6_ctloutput(op, so, sopt);
    if (op != PRCO_GETOPT && op != PRCO_SETOPT) return 0;
    if (sopt->sopt_name != ICMP6_FILTER) return ENOPROTOOPT;
    struct in6pcb* in6p = sotoin6pcb(so);
    auto* filter = in6p != nullptr ? static_cast<struct icmp6_filter*>(in6p->icmp6_filter) : nullptr;
    if (filter == nullptr) return EINVAL;
    if (op == PRCO_GETOPT) return sockopt_set(sopt, filter, sizeof *filter);
    // The new filter is read into a local first, so a failed or wrongly sized request leaves the
    // one in use untouched.
    struct icmp6_filter f;
    const int error = sockopt_get(sopt, &f, sizeof f);
    if (error != 0) return error;
    *filter = f;
    return 0;
}

}  // extern "C"
