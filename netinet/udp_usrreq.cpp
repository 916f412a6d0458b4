// UDP over IPv4 (RFC 768): input with its checksum and delivery rules,
// output, control input, the UDP socket option and the user requests.
// The pcb table is shared with UDP over IPv6, which also receives the
// IPv4 datagrams no IPv4 socket takes when its sockets accept
// IPv4-mapped peers.

#include "netinet/udp_var.h"

#include <stddef.h>
#include <stdint.h>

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
#include "netinet6/udp6_var.h"
#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/udp.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/once.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Moves IPv4 datagrams between the IP layer and sockets, with udbtable as the shared state that
// ties both directions together. udp_input checks length and checksum, finds the matching pcbs and
// queues copies through udp4_sendup; datagrams no IPv4 socket settles go on to udp6_realinput.
// Sending runs from udp_send_wrapper, with a temporary connect if an address is given, to
// udp_output, which reads both ends from the pcb. The socket layer enters through the udp_usrreqs
// table, and network errors return through udp_ctlinput to udp_notify. udp_init_common must have
// set up the table and counters before a pcb is made.
constexpr int kCtlNet = 4;
constexpr int kUdpProto = 17;

// Raises to the soft network level for a scope.

percpu_t* udpstat_percpu;

// A plain byte swap, so it assumes a little-endian host and works in both directions: udp_output
// uses it to go to network order as well.
uint16_t ntohs16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t ntohl32(uint32_t v) { return __builtin_bswap32(v); }

// The one's-complement sum of 32-bit words, folded to 16 bits (not inverted).
uint32_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // One round of folding may leave a new carry, hence the loop: 0x2fffe gives 0xfffe + 2 =
    // 0x10000, which gives 0 + 1 = 1.
    return static_cast<uint32_t>(sum);
}

int do_udpinit() {
    in_pcbinit(&udbtable, udbhashsize, udbhashsize);
    // A separate array of UDP_NSTATS counters for each CPU. Until this pointer is set, udp_statinc
    // drops what it is told to count.
    udpstat_percpu = percpu_alloc(sizeof(uint64_t) * UDP_NSTATS);
    return 0;
}

int sysctl_net_inet_udp_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(udpstat_percpu, UDP_NSTATS, SYSCTLFN_CALL(rnode));
}

// Builds the tree from the top, each call passing on the node made before it as parent. Without
// the udp node the leaves would have nothing to hang from, so set-up ends there; a leaf that fails
// is merely absent.
void sysctl_net_inet_udp_setup() {
    const struct sysctlnode* inet = nullptr;
    const struct sysctlnode* udp = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &inet, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet", nullptr, nullptr, 0,
                         nullptr, 0, kCtlNet, PF_INET, SYSCTL_PATH_END);
    if (sysctl_createv(nullptr, 0, &inet, &udp, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "udp", "UDPv4 related settings",
                       nullptr, 0, nullptr, 0, IPPROTO_UDP, SYSCTL_PATH_END) != 0)
        return;
    // A row ties a sysctl leaf directly to its variable, with no handler in between. Another
    // integer setting needs a row here plus its variable and UDPCTL number in netinet/udp_var.h.
    struct int_leaf {
        const char* name;
        const char* desc;
        int* var;
        int num;
    };
    const int_leaf leaves[] = {
        {"checksum", "Compute UDP checksums", &udpcksum, UDPCTL_CHECKSUM},
        {"sendspace", "Default UDP send buffer size", &udp_sendspace, UDPCTL_SENDSPACE},
        {"recvspace", "Default UDP receive buffer size", &udp_recvspace, UDPCTL_RECVSPACE},
        {"do_loopback_cksum", "Perform UDP checksum on loopback", &udp_do_loopback_cksum, UDPCTL_LOOPBACKCKSUM},
    };
    for (const int_leaf& f : leaves)
        (void)sysctl_createv(nullptr, 0, &udp, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             f.name, f.desc, nullptr, 0, f.var, 0, f.num, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &udp, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "pcblist",
                         "UDP protocol control block list", sysctl_inpcblist, 0, &udbtable, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &udp, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats", "UDP statistics",
                         sysctl_net_inet_udp_stats, 0, nullptr, 0, UDPCTL_STATS, SYSCTL_PATH_END);
}

// Verifies a non-zero checksum; false when it is bad.
bool udp4_cksum_ok(struct mbuf* m, const struct ip* ip, int off, int len) {
    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    uint32_t flags = m->m_pkthdr.csum_flags;
    // The driver's flags count only if the interface claims receive checksumming for UDP over
    // IPv4. Otherwise, or with no receiving interface, they become 0 and the software sum below
    // decides.
    const uint32_t claims = rcvif != nullptr ? rcvif->if_csum_flags_rx : 0;
    flags &= (claims & M_CSUM_UDPv4) != 0 ? (M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD | M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR)
                                          : 0;
    if ((flags & M_CSUM_UDPv4) != 0) {
        if ((flags & M_CSUM_TCP_UDP_BAD) != 0) return false;
        if ((flags & M_CSUM_DATA) != 0) {
            uint64_t sum = m->m_pkthdr.csum_data & 0xffff;
            if ((flags & M_CSUM_NO_PSEUDOHDR) != 0) {
                const uint32_t src = ntohl32(ip->ip_src.s_addr);
                const uint32_t dst = ntohl32(ip->ip_dst.s_addr);
                sum += (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) +
                       static_cast<uint32_t>(len) + kUdpProto;
            }
            return fold(sum) == 0xffff;
        }
        // Neither the bad flag nor a raw sum: the hardware has verified the datagram itself.
        return true;
    }
    // Loopback datagrams cross no wire, so they skip the software sum unless udp_do_loopback_cksum
    // is set.
    const bool loop = rcvif != nullptr && (rcvif->if_flags & IFF_LOOPBACK) != 0;
    if (loop && udp_do_loopback_cksum == 0) return true;
    // in4_cksum returns the inverted sum, so good is 0 here where the folded hardware sum has to
    // be 0xffff.
    return in4_cksum(m, kUdpProto, off, len) == 0;
}

// An IPv6 socket address (28 bytes: length, family, port, flow, address,
// scope) of the IPv4-mapped form ::ffff:a.
struct mapped_sin6 {
    // Aligned to 4 because sa() presents the bytes as a sockaddr_in6, which has 32-bit members.
    // The pointer from sa() is good only as long as this object lives.
    alignas(4) uint8_t b[28];
    struct sockaddr_in6* sa() { return reinterpret_cast<struct sockaddr_in6*>(b); }
};

// The port is copied as it stands, so it must already be in network byte order.
void sin6_mapped(mapped_sin6* s6, struct in_addr a, uint16_t port) {
    uint8_t* b = s6->b;
    for (size_t i = 0; i < sizeof s6->b; i++) b[i] = 0;
    b[0] = 28;
    b[1] = AF_INET6;
    __builtin_memcpy(b + 2, &port, 2);
    b[8 + 10] = 0xff;
    b[8 + 11] = 0xff;
    __builtin_memcpy(b + 8 + 12, &a, 4);
}

bool is_multicast(struct in_addr a) { return (ntohl32(a.s_addr) >> 28) == 0xe; }

}  // namespace

extern "C" {

struct inpcb_table udbtable;
// Governs output only. With 0, udp_output sends a checksum field of 0, while input goes on
// verifying the non-zero checksums it receives.
int udpcksum = 1;
// This and udp_recvspace are in bytes and are read at attach, so a change leaves existing sockets
// as they are.
int udp_sendspace = 9216;
int udp_recvspace = 41600;
int udp_do_loopback_cksum = 0;

void udp_statinc(unsigned int stat) {
    // An index outside the array, or a call before udp_init_common, is ignored.
    if (stat >= UDP_NSTATS || udpstat_percpu == nullptr) return;
    // The reference keeps the thread on this CPU's counters until percpu_putref, so the two calls
    // must stay paired around the increment.
    auto* c = static_cast<uint64_t*>(percpu_getref(udpstat_percpu));
    c[stat]++;
    percpu_putref(udpstat_percpu);
}

void udp_init_common(void) {
    ONCE_DECL(once);
    (void)RUN_ONCE(&once, do_udpinit);
}

void udp_init(void) {
    sysctl_net_inet_udp_setup();
    udp_init_common();
}

// len is the UDP length, header included, and m must start with the IP header, since the addresses
// for the pseudo-header are read there. A bad sum is counted here, but m stays with the caller,
// who has to free it.
int udp_input_checksum(int af, struct mbuf* m, const struct udphdr* uh, int off, int len) {
    if (af != AF_INET) return -1;
    if (uh->uh_sum == 0) return 0;
    const struct ip* ip = mtod(m, const struct ip*);
    if (!udp4_cksum_ok(m, ip, off, len)) {
        udp_statinc(UDP_STAT_BADSUM);
        return -1;
    }
    return 0;
}

// The input path holds softnet_lock, the socket's lock under another name.
void udp4_sendup(struct mbuf* m, int off, struct sockaddr* src, struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    // Callers pass the pcb's socket pointer unchecked, so a pcb without a socket ends here.
    if (so == nullptr) return;
    const int family = so->so_proto->pr_domain->dom_family;
    if (family != AF_INET && family != AF_INET6) return;
    // Each receiver gets its own copy because udp_input may offer the same datagram to several
    // sockets and still needs the headers afterwards. If no mbuf is to be had, this socket
    // silently misses the datagram.
    struct mbuf* n = m_copypacket(m, MBUF_NOWAIT);
    if (n == nullptr) return;
    struct mbuf* opts = nullptr;
    if (family == AF_INET) {
        struct inpcb* inp = sotoinpcb(so);
        if (inp != nullptr &&
            ((inp->flags & PCBF_CONTROLOPTS) != 0 || (so->so_options & (SO_OLD_TIMESTAMP | SO_RECV_TIMESTAMP)))) {
            // Must come before the m_adj below, which cuts off the IP header that is passed here.
            ip_savecontrol(inp, &opts, mtod(n, struct ip*), n);
        }
    }
    // Leaves only the data: with a 20-byte IP header, 28 bytes go.
    m_adj(n, off + static_cast<int>(sizeof(struct udphdr)));
    // A return of 0 means nothing was queued, so the copy and its control data are still owned
    // here and both must be freed.
    if (sbappendaddr(&so->so_rcv, src, n, opts) == 0) {
        m_freem(n);
        m_freem(opts);
        so->so_rcv.sb_overflowed++;
        udp_statinc(UDP_STAT_FULLSOCK);
        return;
    }
    sorwakeup(so);
}

// Owns m from here on: each path either frees it or passes it to a call that consumes it. off is
// where the UDP header starts, counted from the IP header at the front of m.
void udp_input(struct mbuf* m, int off, int proto) {
    (void)proto;
    udp_statinc(UDP_STAT_IPACKETS);

    struct udphdr* uh;
    if (m->m_len >= off + static_cast<int>(sizeof(struct udphdr))) {
        uh = reinterpret_cast<struct udphdr*>(mtod(m, char*) + off);
    } else {
        int noff = 0;
        // On failure m_pulldown has already freed the chain, so the error path must not free m
        // again. On success the header lies at noff within n, which need not be the first mbuf.
        struct mbuf* n = m_pulldown(m, off, sizeof(struct udphdr), &noff);
        if (n == nullptr) {
            udp_statinc(UDP_STAT_HDROPS);
            return;
        }
        if (n->m_len < noff + static_cast<int>(sizeof(struct udphdr))) panic("m_pulldown malfunction");
        uh = reinterpret_cast<struct udphdr*>(mtod(n, char*) + noff);
    }
    struct ip* ip = mtod(m, struct ip*);

    // Port 0 is no valid destination. The datagram goes without an ICMP error, and only the
    // received count shows it.
    if (uh->uh_dport == 0) {
        m_freem(m);
        return;
    }

    const int ulen = ntohs16(uh->uh_ulen);
    const int iplen = ntohs16(ip->ip_len);
    // The IP packet may be longer than the datagram, but not shorter. With off 20, ulen 12 and
    // iplen 40, m_adj gets 12 + 20 - 40 = -8, and a negative count trims 8 bytes from the tail;
    // with iplen 30 the datagram is cut short and is dropped.
    if (iplen != off + ulen) {
        if (iplen < off + ulen || ulen < static_cast<int>(sizeof(struct udphdr))) {
            udp_statinc(UDP_STAT_BADLEN);
            m_freem(m);
            return;
        }
        m_adj(m, ulen + off - iplen);
    }

    if (uh->uh_sum != 0 && udp_input_checksum(AF_INET, m, uh, off, ulen) != 0) {
        m_freem(m);
        return;
    }

    // The sender as the receiving socket will see it; port and address stay in network byte order.
    struct sockaddr_in src = {};
    src.sin_length = sizeof src;
    src.sin_family = AF_INET;
    src.sin_port = uh->uh_sport;
    src.sin_addr = ip->ip_src;
    struct sockaddr_in dst = src;
    dst.sin_port = uh->uh_dport;
    dst.sin_addr = ip->ip_dst;

    int takers = 0;
    // A group or broadcast datagram can have several receivers, so the whole table is walked
    // instead of hashed.
    if (is_multicast(ip->ip_dst) || in_broadcast(ip->ip_dst, m->m_pkthdr.rcvif)) {
        for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(udbtable.queue)) {
            struct inpcb* inp = pcbtoinpcb(ph);
            if (inp == nullptr) continue;
            if (inp->local_port != uh->uh_dport) continue;
            // INADDR_ANY in the pcb matches any address. A pcb bound to a particular address needs
            // that exact destination, and a connected one also needs its peer's address and port.
            if (inpcb_laddr(inp).s_addr != INADDR_ANY && inpcb_laddr(inp).s_addr != ip->ip_dst.s_addr) continue;
            if (inpcb_faddr(inp).s_addr != INADDR_ANY &&
                (inpcb_faddr(inp).s_addr != ip->ip_src.s_addr || inp->foreign_port != uh->uh_sport))
                continue;
            struct socket* so = inp->head.socket;
            udp4_sendup(m, off, sintosa(&src), so);
            // Counts the match, not the delivery: udp4_sendup reports nothing, so a socket with a
            // full buffer still counts as a taker.
            takers++;
            // Without a reuse option the first taker is the only one.
            if (so == nullptr || (so->so_options & (SO_REUSEADDR | SO_REUSE_PORT)) == 0) break;
        }
        // A broadcast that an IPv4 socket took ends here, while a multicast is offered to the IPv6
        // sockets as well.
        if (takers > 0 && !is_multicast(ip->ip_dst)) {
            m_freem(m);
            return;
        }
    } else {
        // The full match of both ends is tried first, so a connected socket wins over one merely
        // bound to the same port.
        struct inpcb* inp =
            in_pcblookup_connect(&udbtable, ip->ip_src, uh->uh_sport, ip->ip_dst, uh->uh_dport, nullptr);
        if (inp == nullptr) {
            udp_statinc(UDP_STAT_PCBHASHMISS);
            inp = in_pcblookup_bind(&udbtable, ip->ip_dst, uh->uh_dport);
        }
        if (inp != nullptr && ip->ip_ttl >= inp->min_ttl) {
            udp4_sendup(m, off, sintosa(&src), inp->head.socket);
            m_freem(m);
            return;
        }
    }

    // The IPv6 lookup wants IPv6 addresses, so both ends are given in mapped form. Its result is
    // added to the takers, and m is still owned here afterwards.
    mapped_sin6 src6, dst6;
    sin6_mapped(&src6, ip->ip_src, uh->uh_sport);
    sin6_mapped(&dst6, ip->ip_dst, uh->uh_dport);
    takers += udp6_realinput(AF_INET, src6.sa(), dst6.sa(), m, off);
    if (takers == 0) {
        // A broadcast or multicast must not be answered with an ICMP error, or every host on the
        // link might reply at once.
        if ((m->m_flags & (M_BCAST | M_MCAST)) != 0) {
            udp_statinc(UDP_STAT_NOPORTBCAST);
            m_freem(m);
            return;
        }
        udp_statinc(UDP_STAT_NOPORT);
        // icmp_error consumes m, hence the return without a free.
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
        return;
    }
    m_freem(m);
}

// Expects m to hold the data alone and the pcb to be connected, at least for this call, as both
// addresses and ports come from it. m is consumed whether or not the send succeeds.
int udp_output(struct mbuf* m, struct inpcb* inp) {
    const int len = m->m_pkthdr.pktlen;
    constexpr int hdrlen = sizeof(struct ip) + sizeof(struct udphdr);
    static_assert(hdrlen == 28);

    m = m_prepend_len(m, hdrlen, MBUF_NOWAIT);
    if (m == nullptr) return ENOBUFS;
    // Keeps the 16-bit length fields from wrapping: the largest payload is 65535 - 28 = 65507
    // bytes.
    if (len + hdrlen > IP_MAXPACKET) {
        m_freem(m);
        return EMSGSIZE;
    }

    auto* ip = mtod(m, struct ip*);
    auto* uh = reinterpret_cast<struct udphdr*>(mtod(m, char*) + sizeof(struct ip));
    // The prepended bytes hold garbage; header fields not set below reach ip_output as 0.
    __builtin_memset(ip, 0, sizeof *ip);
    ip->ip_p = kUdpProto;
    ip->ip_src = inpcb_laddr(inp);
    ip->ip_dst = inpcb_faddr(inp);
    uh->uh_sport = inp->local_port;
    uh->uh_dport = inp->foreign_port;
    const uint16_t ulen = static_cast<uint16_t>(len + sizeof(struct udphdr));
    uh->uh_ulen = ntohs16(ulen);
    uh->uh_sum = 0;

    if (udpcksum) {
        const uint32_t s = ntohl32(ip->ip_src.s_addr);
        const uint32_t d = ntohl32(ip->ip_dst.s_addr);
        const uint32_t sum = fold(static_cast<uint64_t>(s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) +
                                  ulen + kUdpProto);
        uh->uh_sum = ntohs16(static_cast<uint16_t>(sum));
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4;
        m->m_pkthdr.csum_data = offsetof(struct udphdr, uh_sum);
    } else {
        m->m_pkthdr.csum_flags = 0;
    }

    ip->ip_len = ntohs16(static_cast<uint16_t>(len + hdrlen));
    ip->ip_ttl = inp->ip_template.ip_ttl;
    ip->ip_tos = inp->ip_template.ip_tos;
    udp_statinc(UDP_STAT_OPACKETS);

    struct socket* so = inp->head.socket;
    // Of the socket's options only these two are passed on as output flags; the rest are masked
    // out.
    return ip_output(m, inp->options, &inp->route, so->so_options & (SO_DONTROUTE | SO_BROADCAST),
                     inp->moptions, so);
}

// Both sides are woken so that a thread blocked in either receiving or sending finds so_error.
void udp_notify(struct inpcb* inp, int error) {
    struct socket* so = inp->head.socket;
    so->so_error = static_cast<u_short>(error);
    sorwakeup(so);
    sowwakeup(so);
}

void* udp_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in)) return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    const struct in_addr faddr = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
    const int error = inetctlerrmap[cmd];
    // A redirect is no error for the sockets: in_rtchange only deals with the routes held by the
    // pcbs that talk to this address, whatever their ports.
    if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
        in_pcbnotifyall(&udbtable, faddr, 0, in_rtchange);
        return nullptr;
    }
    // A dead host concerns all pcbs with that peer, so the embedded packet in arg is not
    // consulted.
    if (cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&udbtable, faddr, error, udp_notify);
        return nullptr;
    }
    if (error == 0) return nullptr;
    auto* ip = static_cast<struct ip*>(arg);
    if (ip != nullptr) {
        // The embedded packet is one this host sent, so its destination port is the foreign one
        // and its source the local one. ip_hl counts 32-bit words: 5 << 2 = 20 bytes to the UDP
        // header.
        const auto* uh = reinterpret_cast<const struct udphdr*>(reinterpret_cast<const char*>(ip) + (ip->ip_hl << 2));
        (void)in_pcbnotify(&udbtable, faddr, uh->uh_dport, ip->ip_src, uh->uh_sport, error, udp_notify);
    } else {
        in_pcbnotifyall(&udbtable, faddr, error, udp_notify);
    }
    return nullptr;
}

int udp_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    splsoftnet_scope spl;
    const int family = so->so_proto->pr_domain->dom_family;
    // Options of other levels belong to the IP layer of the socket's own family, which may be
    // IPv6.
    if (sopt->sopt_level != IPPROTO_UDP) {
        if (family == AF_INET) return ip_ctloutput(op, so, sopt);
        if (family == AF_INET6) return ip6_ctloutput(op, so, sopt);
        return EAFNOSUPPORT;
    }
    if (op != PRCO_SETOPT) return EINVAL;
    if (sopt->sopt_name != UDP_ENCAP) return ENOPROTOOPT;
    int optval = 0;
    const int error = sockopt_getint(sopt, &optval);
    if (error != 0) return error;
    struct inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    // The two encapsulation flags exclude each other, so setting one clears the other in the same
    // assignment, and 0 clears both. An unknown value leaves the flags untouched.
    switch (optval) {
        case 0:
            inp->flags &= ~(PCBF_ESP_IN_UDP | PCBF_ESP_IN_UDP_NON_IKE);
            return 0;
        case UDP_ENCAP_ESP_IN_UDP:
            inp->flags = (inp->flags & ~PCBF_ESP_IN_UDP_NON_IKE) | PCBF_ESP_IN_UDP;
            return 0;
        case UDP_ENCAP_ESP_IN_UDP_NON_IKE:
            inp->flags = (inp->flags & ~PCBF_ESP_IN_UDP) | PCBF_ESP_IN_UDP_NON_IKE;
            return 0;
        default:
            return EINVAL;
    }
}

int udp_usrreq(struct socket* so, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) {
    // The requests have their own functions in udp_usrreqs, so a call that gets here with a pcb is
    // a kernel bug.
    if (so->so_pcb == nullptr) return EINVAL;
    panic("udp_usrreq");
}

}  // extern "C"

// ---- The user requests.

namespace {

int udp_attach_wrapper(struct socket* so, int) {
    sosetlock(so);
    // Sizes already set on the socket are kept; the defaults apply if either buffer has none.
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        const int error = soreserve(so, udp_sendspace, udp_recvspace);
        if (error != 0) return error;
    }
    const int s = splsoftnet();
    const int error = in_pcballoc(so, &udbtable);
    splx(s);
    if (error != 0) return error;
    // udp_output copies its TTL from this template, so it has to be filled in before the first
    // send.
    sotoinpcb(so)->ip_template.ip_ttl = static_cast<uint8_t>(ip_defttl);
    return 0;
}

void udp_detach_wrapper(struct socket* so) {
    const int s = splsoftnet();
    in_pcbdetach(sotoinpcb(so));
    splx(s);
}

// Listening is refused below, so no UDP socket should ever have a connection to accept.
int udp_accept_wrapper(struct socket*, struct mbuf*) { panic("udp_accept"); }

int udp_connect_wrapper(struct socket* so, struct mbuf* nam, struct lwp* l) REQUIRES(*so->so_lock) {
    splsoftnet_scope spl;
    const int error = in_pcbconnect(sotoinpcb(so), nam, l);
    // Nothing goes out on the wire. The connected state only fixes the peer, and udp_send_wrapper
    // tests it to decide whether an address is needed or forbidden.
    if (error == 0) soisconnected(so);
    return error;
}

int udp_connect2_wrapper(struct socket*, struct socket*) { return EOPNOTSUPP; }

int udp_bind_wrapper(struct socket* so, struct mbuf* nam, struct lwp* l) {
    splsoftnet_scope spl;
    return in_pcbbind(sotoinpcb(so), nam, l);
}

int udp_listen_wrapper(struct socket*, struct lwp*) { return EOPNOTSUPP; }

int udp_disconnect_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    struct inpcb* inp = sotoinpcb(so);
    // Cleared by hand because soisdisconnected would also close both directions, and a
    // disconnected UDP socket must stay usable.
    so->so_state &= ~SS_ISCONNECTED;
    in_pcbdisconnect(inp);
    // The address connect may have chosen is given up. The state change comes last and returns the
    // pcb to the bound ones, where the lookup by local port finds it.
    inpcb_laddr(inp).s_addr = INADDR_ANY;
    in_pcbstate(inp, INP_BOUND);
    return 0;
}

int udp_shutdown_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    socantsendmore(so);
    return 0;
}

int udp_abort_wrapper(struct socket*) { panic("udp_abort"); }

int udp_ioctl_wrapper(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    return in_control(so, cmd, data, ifp);
}

int udp_stat_wrapper(struct socket*, struct stat*) { return 0; }

int udp_peeraddr_wrapper(struct socket* so, struct mbuf* nam) {
    splsoftnet_scope spl;
    in_setpeeraddr(sotoinpcb(so), nam);
    return 0;
}

int udp_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    splsoftnet_scope spl;
    in_setsockaddr(sotoinpcb(so), nam);
    return 0;
}

int udp_rcvd_wrapper(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int udp_recvoob_wrapper(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

int udp_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l) {
    // Control data is not supported, so a non-empty mbuf is refused; an empty one is just freed.
    // Every error return from here on frees m, since the caller has given it up.
    if (control != nullptr && control->m_len != 0) {
        m_freem(control);
        m_freem(m);
        return EINVAL;
    }
    m_freem(control);
    struct inpcb* inp = sotoinpcb(so);
    // Held through connect, send and disconnect, so the temporary peer is set and removed at one
    // raised level.
    splsoftnet_scope spl;
    if (nam == nullptr) {
        if ((so->so_state & SS_ISCONNECTED) == 0) {
            m_freem(m);
            return ENOTCONN;
        }
        return udp_output(m, inp);
    }
    if ((so->so_state & SS_ISCONNECTED) != 0) {
        m_freem(m);
        return EISCONN;
    }
    // A temporary connect for this one datagram; the pcb goes back to
    // its bound state under its old local address afterwards.
    const struct in_addr laddr = inpcb_laddr(inp);
    int error = in_pcbconnect(inp, nam, l);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    error = udp_output(m, inp);
    // Undone even if the send failed, with the send's error kept for the return. The local address
    // is restored after the disconnect and before the pcb becomes bound again.
    in_pcbdisconnect(inp);
    inpcb_laddr(inp) = laddr;
    in_pcbstate(inp, INP_BOUND);
    return error;
}

int udp_sendoob_wrapper(struct socket*, struct mbuf* m, struct mbuf* control) {
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}

int udp_purgeif_wrapper(struct socket*, struct ifnet* ifp) {
    // Held over all three steps, so input, which needs the same lock, cannot run while the
    // interface is only partly removed.
    mutex_enter(softnet_lock);
    in_pcbpurgeif0(&udbtable, ifp);
    in_purgeif(ifp);
    in_pcbpurgeif(&udbtable, ifp);
    mutex_exit(softnet_lock);
    return 0;
}

int udp_usrreq_wrapper(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                       struct lwp* l) {
    return udp_usrreq(so, req, m, nam, control, l);
}

}  // namespace

// The socket layer's way into the functions above.
extern "C" const struct proto_usrreqs udp_usrreqs = {
    .pr_attach = udp_attach_wrapper,
    .pr_detach = udp_detach_wrapper,
    .pr_accept = udp_accept_wrapper,
    .pr_connect = udp_connect_wrapper,
    .pr_connect2 = udp_connect2_wrapper,
    .pr_bind = udp_bind_wrapper,
    .pr_listen = udp_listen_wrapper,
    .pr_disconnect = udp_disconnect_wrapper,
    .pr_shutdown = udp_shutdown_wrapper,
    .pr_abort = udp_abort_wrapper,
    .pr_ioctl = udp_ioctl_wrapper,
    .pr_stat = udp_stat_wrapper,
    .pr_peeraddr = udp_peeraddr_wrapper,
    .pr_sockaddr = udp_sockaddr_wrapper,
    .pr_rcvd = udp_rcvd_wrapper,
    .pr_recvoob = udp_recvoob_wrapper,
    .pr_send = udp_send_wrapper,
    .pr_sendoob = udp_sendoob_wrapper,
    .pr_purgeif = udp_purgeif_wrapper,
    .pr_usrreq = udp_usrreq_wrapper,
};
