// UDP over IPv6 (RFC 768, RFC 8200: the checksum is mandatory): input and
// delivery, also of the IPv4 datagrams IPv4 input offers sockets that
// accept IPv4-mapped peers, output (mapped peers as IPv4), control input,
// the user requests and net.inet6.udp6.  The pcbs share udbtable with UDP
// over IPv4.

#include "netinet6/udp6_var.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/udp.h"
#include "netinet/udp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kCtlNet = 4;
constexpr int kUdpProto = 17;
// udp6_input returns this on every path, since the datagram has by then been freed or handed on
// and the caller must not touch it again.
constexpr int kConsumed = 257;

// Per-CPU array of UDP6_NSTATS counters. It is null until udp6_init allocates it, and udp6_statinc
// drops counts made before that.
percpu_t* udp6stat_percpu;

inline bool addr_eq(const struct in6_addr* a, const struct in6_addr* b) { return memcmp(a, b, sizeof *a) == 0; }
inline bool unspec(const struct in6_addr* a) { return IN6_IS_ADDR_UNSPECIFIED(a); }
inline bool mapped(const struct in6_addr* a) { return IN6_IS_ADDR_V4MAPPED(a); }

inline struct sockaddr* sin6tosa(struct sockaddr_in6* s) { return reinterpret_cast<struct sockaddr*>(s); }

// The one's-complement sum folded to 16 bits, not inverted.
uint32_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The loop repeats because adding the carry back can carry again: 0x1ffff gives 0xffff + 1 =
    // 0x10000, which folds once more to 1.
    return static_cast<uint32_t>(sum);
}

// An address's share of the pseudo-header sum.  Every scope that carries
// an embedded zone (link-local unicast, interface- and link-local
// multicast) leaves its zone word out, as the wire address has 0 there.
uint64_t addr_sum(const struct in6_addr* a) {
    uint64_t s = 0;
    // For multicast the low four bits of the second byte give the scope: ff01:: and ff02:: are
    // zoned, while ff05:: and ff0e:: are summed whole.
    const bool zoned = IN6_IS_ADDR_LINKLOCAL(a) ||
                       (IN6_IS_ADDR_MULTICAST(a) && ((a->s6_addr[1] & 0x0f) == 1 || (a->s6_addr[1] & 0x0f) == 2));
    for (int i = 0; i < 8; i++) {
        // Word 1 (bytes 2 and 3) holds the embedded zone. fe80::1 on zone 3 is kept as fe80:3::1
        // and must add 0xfe80 + 1 = 0xfe81, not 0xfe84, or the receiver's checksum would not
        // match.
        if (i == 1 && zoned) continue;
        // Words are built high byte first, so the sum is in host order on any machine and
        // udp6_output converts the folded result with htons.
        s += static_cast<uint32_t>(a->s6_addr[2 * i] << 8 | a->s6_addr[2 * i + 1]);
    }
    return s;
}

int sysctl_net_inet6_udp6_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(udp6stat_percpu, UDP6_NSTATS, SYSCTLFN_CALL(rnode));
}

void sysctl_net_inet6_udp6_setup() {
    const struct sysctlnode* inet6 = nullptr;
    const struct sysctlnode* udp6 = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &inet6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet6", nullptr, nullptr,
                         0, nullptr, 0, kCtlNet, PF_INET6, SYSCTL_PATH_END);
    // The leaves below hang from udp6, so without that node there is nothing to attach them to and
    // the setup ends here.
    if (sysctl_createv(nullptr, 0, &inet6, &udp6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "udp6", "UDPv6 related settings",
                       nullptr, 0, nullptr, 0, IPPROTO_UDP, SYSCTL_PATH_END) != 0)
        return;
    struct int_leaf {
        const char* name;
        const char* desc;
        int* var;
        int num;
    };
    const int_leaf leaves[] = {
        {"sendspace", "Default UDP send buffer size", &udp6_sendspace, UDP6CTL_SENDSPACE},
        {"recvspace", "Default UDP receive buffer size", &udp6_recvspace, UDP6CTL_RECVSPACE},
        {"do_loopback_cksum", "Perform UDP checksum on loopback", &udp_do_loopback_cksum, UDP6CTL_LOOPBACKCKSUM},
    };
    // Each leaf points at the live variable, so a written value is what the next reader of that
    // variable sees. The buffer sizes are read at attach and leave existing sockets as they are.
    for (const int_leaf& f : leaves)
        (void)sysctl_createv(nullptr, 0, &udp6, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             f.name, f.desc, nullptr, 0, f.var, 0, f.num, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &udp6, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "pcblist",
                         "UDP protocol control block list", sysctl_inpcblist, 0, &udbtable, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &udp6, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats", "UDPv6 statistics",
                         sysctl_net_inet6_udp6_stats, 0, nullptr, 0, UDP6CTL_STATS, SYSCTL_PATH_END);
}

// Does the multicast-delivery walk give this pcb a copy?
bool mcast_takes(struct in6pcb* p, const struct in6_addr* src, uint16_t sport, const struct in6_addr* dst,
                 uint16_t dport) {
    // Ports are compared as they came off the wire; both sides are in network byte order.
    if (p->local_port != dport) return false;
    const bool only6 = (p->flags & IN6PCBF_V6ONLY) != 0;
    // A set local address must equal the destination. An unset one accepts any destination, except
    // that an IPV6_V6ONLY socket refuses mapped (IPv4) ones.
    if (!unspec(&in6pcb_laddr(p))) {
        if (!addr_eq(&in6pcb_laddr(p), dst)) return false;
    } else if (only6 && mapped(dst)) {
        return false;
    }
    // The same test for the peer, where a connected pcb also compares the port. A pcb bound to ::
    // port 5353 without a peer takes datagrams from any IPv6 source; once connected to fe80::1
    // port 5353 it takes those of that address and port alone.
    if (!unspec(&in6pcb_faddr(p))) {
        if (!addr_eq(&in6pcb_faddr(p), src) || p->foreign_port != sport) return false;
    } else if (only6 && mapped(src)) {
        return false;
    }
    return true;
}

// The IPv4 datagram of a mapped destination: the header area first holds
// the pseudo-header, whose sum in_cksum takes together with the datagram.
int output_v4(struct in6pcb* p, struct mbuf* m, const struct in6_addr* src, const struct in6_addr* dst,
              uint16_t dport, int ulen) {
    // The caller has prepended room for both headers and filled in the UDP one with a zero
    // checksum. It has also refused lengths that would overflow ip_len.
    auto* ip = mtod(m, struct ip*);
    auto* uh = reinterpret_cast<struct udphdr*>(ip + 1);
    memset(ip, 0, sizeof *ip);
    ip->ip_p = kUdpProto;
    // For the checksum ip_len holds the UDP length, as the pseudo-header wants. With 8 bytes of
    // payload it is 16 here and becomes 36 once the sum is taken. The zeroed fields add nothing to
    // the sum.
    ip->ip_len = htons(static_cast<uint16_t>(ulen));
    ip->ip_src.s_addr = src->s6_addr32[3];
    ip->ip_dst.s_addr = dst->s6_addr32[3];
    uh->uh_sum = static_cast<uint16_t>(in_cksum(m, static_cast<int>(sizeof *ip) + ulen));
    // In UDP over IPv4 a checksum of 0 means that none was computed, so a computed 0 is sent as
    // 0xffff, which is equal in one's complement.
    if (uh->uh_sum == 0) uh->uh_sum = 0xffff;
    (void)dport;
    // The real header fields may be written only after in_cksum has run, because they share their
    // bytes with the pseudo-header. ip_output fills in the version and header length.
    ip->ip_len = htons(static_cast<uint16_t>(sizeof *ip + ulen));
    ip->ip_ttl = static_cast<uint8_t>(in6_selecthlim(p, nullptr));
    ip->ip_tos = 0;
    // Mapped traffic counts in the IPv4 UDP statistics, not in those of udp6.
    udp_statinc(UDP_STAT_OPACKETS);
    struct socket* so = p->head.socket;
    return ip_output(m, nullptr, &p->route, so->so_options & (SO_DONTROUTE | SO_BROADCAST), nullptr, so);
}

}  // namespace

extern "C" {

// Both sizes are given to soreserve when a socket is attached.
int udp6_sendspace = 9216;
int udp6_recvspace = 42080;

void udp6_statinc(unsigned int stat) {
    if (stat >= UDP6_NSTATS || udp6stat_percpu == nullptr) return;
    // percpu_getref keeps the thread on this CPU until percpu_putref, so the plain increment needs
    // no lock or atomic operation. The two calls must stay paired.
    auto* c = static_cast<uint64_t*>(percpu_getref(udp6stat_percpu));
    c[stat]++;
    percpu_putref(udp6stat_percpu);
}

void udp6_init(void) {
    sysctl_net_inet6_udp6_setup();
    // The null test lets a repeated call keep the counters already allocated.
    if (udp6stat_percpu == nullptr) udp6stat_percpu = percpu_alloc(sizeof(uint64_t) * UDP6_NSTATS);
    udp_init_common();
}

int udp6_input_checksum(struct mbuf* m, const struct udphdr* uh, int off, int len) {
    // This test comes first, so with the loopback setting off even a zero checksum field passes on
    // a looped-back datagram.
    if ((m->m_flags & M_LOOP) != 0 && !udp_do_loopback_cksum) return 0;
    if (uh->uh_sum == 0) {
        udp6_statinc(UDP6_STAT_NOSUM);
        return -1;
    }
    // The hardware's verdict counts only if the receiving interface has UDPv6 receive checksumming
    // enabled. Otherwise M_CSUM_UDPv6 is masked away and the sum is computed in software.
    uint32_t mask = M_CSUM_TCP_UDP_BAD | M_CSUM_DATA;
    const struct ifnet* rcvif = m->m_pkthdr.rcvif;
    if (rcvif != nullptr && (rcvif->if_csum_flags_rx & M_CSUM_UDPv6) != 0) mask |= M_CSUM_UDPv6;
    const uint32_t flags = m->m_pkthdr.csum_flags & mask;
    // Exactly this flag, without the BAD or DATA bit, means that the hardware checked the sum and
    // found it good.
    if (flags == M_CSUM_UDPv6) return 0;
    // A hardware verdict of bad short-circuits the software sum. Any other combination, such as no
    // flags at all, goes to in6_cksum over len bytes from off.
    if (flags == (M_CSUM_UDPv6 | M_CSUM_TCP_UDP_BAD) || in6_cksum(m, kUdpProto, off, len) != 0) {
        udp6_statinc(UDP6_STAT_BADSUM);
        return -1;
    }
    return 0;
}

// The input path holds softnet_lock, the socket's lock under another name.
void udp6_sendup(struct mbuf* m, int off, struct sockaddr* src, struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    if (so == nullptr || so->so_proto->pr_domain->dom_family != AF_INET6) return;
    struct in6pcb* p = sotoin6pcb(so);
    if (p == nullptr) return;
    // Each receiver gets its own packet, as m_adj below trims it and the socket buffer keeps it.
    // If no mbuf is available the datagram is dropped for this socket without being counted.
    struct mbuf* n = m_copypacket(m, MBUF_NOWAIT);
    if (n == nullptr) return;
    struct mbuf* opts = nullptr;
    // An IPv4 datagram (mapped source) has no IPv6 header to report from.
    if (!mapped(&reinterpret_cast<struct sockaddr_in6*>(src)->sin6_addr) &&
        ((p->flags & IN6PCBF_CONTROLOPTS) != 0 || (so->so_options & SO_RECV_TIMESTAMP) != 0))
        ip6_savecontrol(p, &opts, mtod(n, struct ip6_hdr*), n);
    // The headers may be cut off only now, because ip6_savecontrol reads the IPv6 header at the
    // front of n.
    m_adj(n, off);
    // A return of 0 means that the buffer took neither the data nor the control chain, so both are
    // freed here. On success they belong to the socket buffer.
    if (sbappendaddr(&so->so_rcv, src, n, opts) == 0) {
        m_freem(n);
        m_freem(opts);
        so->so_rcv.sb_overflowed++;
        udp6_statinc(UDP6_STAT_FULLSOCK);
        return;
    }
    sorwakeup(so);
}

int udp6_realinput(int af, struct sockaddr_in6* src, struct sockaddr_in6* dst, struct mbuf* m, int off) {
    // Even for AF_INET both addresses must come as sockaddr_in6, with the IPv4 addresses in mapped
    // form.
    if ((af != AF_INET6 && af != AF_INET) || src->sin6_family != AF_INET6 || dst->sin6_family != AF_INET6) return 0;
    // Copied before sa6_recoverscope moves the embedded zone into sin6_scope_id. The pcb lookups
    // need the embedded form, while the receiving socket is given the recovered one.
    const struct in6_addr src6 = src->sin6_addr;
    if (sa6_recoverscope(src) != 0) return 0;
    const uint16_t sport = src->sin6_port, dport = dst->sin6_port;
    const int payload = off + static_cast<int>(sizeof(struct udphdr));
    const struct in6_addr* d = &dst->sin6_addr;

    const bool mcast =
        IN6_IS_ADDR_MULTICAST(d) || (af == AF_INET && mapped(d) && (d->s6_addr[12] & 0xf0) == 0xe0);
    if (mcast) {
        int takers = 0;
        for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(udbtable.queue)) {
            // The queue also holds the pcbs of UDP over IPv4. The cast below is valid only after
            // this test.
            if (ph->family != AF_INET6) continue;
            auto* p = reinterpret_cast<struct in6pcb*>(ph);
            if (!mcast_takes(p, &src6, sport, d, dport)) continue;
            struct socket* so = p->head.socket;
            udp6_sendup(m, payload, sin6tosa(src), so);
            // A match counts even when udp6_sendup could not queue the copy, so a full receive
            // buffer is not reported to the caller as a port without listener.
            takers++;
            // Without a reuse option the first taker is the only one.
            if (so == nullptr || (so->so_options & (SO_REUSEADDR | SO_REUSE_PORT)) == 0) break;
        }
        return takers;
    }
    // A pcb connected to exactly this peer wins over one that is merely bound to the port, which
    // is looked up second.
    struct in6pcb* p = in6_pcblookup_connect(&udbtable, &src6, sport, d, dport, 0, nullptr);
    if (p == nullptr) {
        // The miss is counted in the statistics of UDP over IPv4, also for IPv6 datagrams, and
        // does not mean that the datagram is lost.
        udp_statinc(UDP_STAT_PCBHASHMISS);
        p = in6_pcblookup_bind(&udbtable, d, dport, 0);
        if (p == nullptr) return 0;
    }
    udp6_sendup(m, payload, sin6tosa(src), p->head.socket);
    return 1;
}

int udp6_input(struct mbuf** mp, int* offp, int) {
    struct mbuf* m = *mp;
    const int off = *offp;
    udp6_statinc(UDP6_STAT_IPACKETS);
    // What is left behind the IPv6 header and any extension headers: the UDP header and its
    // payload.
    const int plen = m->m_pkthdr.pktlen - off;

    struct udphdr* uh;
    if (m->m_len >= off + static_cast<int>(sizeof(struct udphdr))) {
        uh = reinterpret_cast<struct udphdr*>(mtod(m, char*) + off);
    } else {
        int noff = 0;
        // m_pulldown frees the whole chain when it fails, so the error path below must not free m
        // again.
        struct mbuf* n = m_pulldown(m, off, sizeof(struct udphdr), &noff);
        if (n == nullptr) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            return kConsumed;
        }
        if (n->m_len < noff + static_cast<int>(sizeof(struct udphdr))) panic("m_pulldown malfunction");
        uh = reinterpret_cast<struct udphdr*>(mtod(n, char*) + noff);
    }
    // Headers pulled together across buffers can leave it at an odd
    // address: read it from aligned storage then.
    struct udphdr aligned;
    if ((reinterpret_cast<uintptr_t>(uh) & 1) != 0) {
        __builtin_memcpy(&aligned, uh, sizeof aligned);
        uh = &aligned;
    }
    const struct ip6_hdr* ip6 = mtod(m, const struct ip6_hdr*);

    // A jumbogram (RFC 2675) carries 0 for a length that does not fit.
    const int ulen = ntohs(uh->uh_ulen);
    // The length must match exactly, so trailing bytes also make the datagram bad. With 70000
    // bytes behind the headers a field of 0 is accepted; with 100 bytes it is not.
    if (ulen != plen && !(ulen == 0 && plen > 0xffff)) {
        udp6_statinc(UDP6_STAT_BADLEN);
        m_freem(m);
        return kConsumed;
    }
    // A mapped address in a real IPv6 header would make the sender look like an IPv4 peer to the
    // sockets, so such datagrams are dropped, as is destination port 0. Neither case is counted as
    // an error.
    if (uh->uh_dport == 0 || mapped(&ip6->ip6_src) || mapped(&ip6->ip6_dst)) {
        m_freem(m);
        return kConsumed;
    }
    // plen is passed rather than ulen, which is 0 for a jumbogram.
    if (udp6_input_checksum(m, uh, off, plen) != 0) {
        m_freem(m);
        return kConsumed;
    }

    // Starting from sa6_any sets the family that udp6_realinput tests. The addresses keep their
    // embedded zones.
    struct sockaddr_in6 src = sa6_any, dst = sa6_any;
    src.sin6_port = uh->uh_sport;
    src.sin6_addr = ip6->ip6_src;
    dst.sin6_port = uh->uh_dport;
    dst.sin6_addr = ip6->ip6_dst;
    if (udp6_realinput(AF_INET6, &src, &dst, m, off) == 0) {
        // No ICMPv6 error answers a multicast datagram, since every host without a listener would
        // otherwise reply to the sender.
        if ((m->m_flags & M_MCAST) != 0) {
            udp6_statinc(UDP6_STAT_NOPORTMCAST);
            m_freem(m);
            return kConsumed;
        }
        udp6_statinc(UDP6_STAT_NOPORT);
        // icmp6_error takes over m, so this branch does not free it.
        icmp6_error(m, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0);
        return kConsumed;
    }
    m_freem(m);
    return kConsumed;
}

// With addr the datagram goes to that address and an unbound socket gets a port first; without it
// the pcb must be connected. Both cases settle src, dst, dport and v4 for the common part that
// builds the headers. addr is read but stays the caller's.
int udp6_output(struct in6pcb* p, struct mbuf* m, struct mbuf* addr, struct mbuf* control, struct lwp* l) {
    struct socket* so = p->head.socket;
    struct ip6_pktopts one_shot;
    struct ip6_pktopts* optp = p->output_options;
    bool have_one_shot = false;
    struct sockaddr_in6 sin6;
    bool ambiguous = false;
    int error = 0;
    struct in6_addr src, dst;
    uint16_t dport;
    bool v4;
    struct ifnet* oifp = nullptr;

    if (addr != nullptr) {
        if (addr->m_len != static_cast<int>(sizeof sin6)) {
            error = EINVAL;
            goto release;
        }
        // Working on a copy keeps sa6_embedscope from changing the caller's address.
        memcpy(&sin6, mtod(addr, const void*), sizeof sin6);
        if (sin6.sin6_family != AF_INET6) {
            error = EAFNOSUPPORT;
            goto release;
        }
        // No zone was given and no default applies. If the address needs one, it is taken further
        // down from the interface that source selection picks.
        ambiguous = sin6.sin6_scope_id == 0 && !ip6_use_defzone;
        error = sa6_embedscope(&sin6, ip6_use_defzone);
        if (error != 0) goto release;
    }
    if (control != nullptr) {
        // Cleared whatever happens: a failed parse may hold copies already.
        ip6_initpktopts(&one_shot);
        // Set before parsing, so that the cleanup at release also runs when ip6_setpktopts fails.
        have_one_shot = true;
        error = ip6_setpktopts(control, &one_shot, p->output_options, l != nullptr ? l->l_cred : kauth_cred_get(),
                               kUdpProto);
        if (error != 0) goto release;
        optp = &one_shot;
    }

    if (addr != nullptr) {
        if (sin6.sin6_port == 0) {
            error = EADDRNOTAVAIL;
            goto release;
        }
        if (!unspec(&in6pcb_faddr(p))) {
            error = EISCONN;
            goto release;
        }
        dst = sin6.sin6_addr;
        dport = sin6.sin6_port;
        const struct in6_addr& laddr = in6pcb_laddr(p);
        v4 = mapped(&dst);
        if (v4) {
            // An IPv4 destination needs a socket that is not IPV6_V6ONLY and whose local address
            // is unset or itself mapped; a real IPv6 source cannot go into an IPv4 header.
            if ((p->flags & IN6PCBF_V6ONLY) != 0 || !(unspec(&laddr) || mapped(&laddr))) {
                error = EINVAL;
                goto release;
            }
            if (unspec(&laddr)) {
                struct sockaddr_in sin;
                struct in_addr a;
                a.s_addr = dst.s6_addr32[3];
                sockaddr_in_init(&sin, &a, 0);
                struct sockaddr_in* s4 = in_selectsrc(&sin, &p->route, so->so_options, nullptr, &error);
                if (s4 == nullptr) {
                    if (error == 0) error = EADDRNOTAVAIL;
                    goto release;
                }
                src = {};
                src.s6_addr[10] = src.s6_addr[11] = 0xff;
                src.s6_addr32[3] = s4->sin_addr.s_addr;
            } else {
                src = laddr;
            }
        } else {
            error = 0;
            struct in6_addr* s6 = in6_selectsrc(&sin6, optp, p->moptions, &p->route, &in6pcb_laddr(p), &oifp, &error);
            if (s6 != nullptr && oifp != nullptr && ambiguous) {
                error = in6_setscope(&sin6.sin6_addr, oifp, nullptr);
                if (error != 0) goto release;
                // dst was copied before the zone was known, so it has to be taken again.
                dst = sin6.sin6_addr;
            }
            if (s6 == nullptr) {
                if (error == 0) error = EADDRNOTAVAIL;
                goto release;
            }
            src = *s6;
        }
        // The first send from an unbound socket picks a local port here, which later sends then
        // reuse.
        if (p->local_port == 0) {
            struct sockaddr_in6 any = sa6_any;
            any.sin6_addr = src;
            error = sa6_recoverscope(&any);
            if (error != 0) goto release;
            error = in6_pcbsetport(&any, p, l);
            if (error != 0) {
                in6pcb_laddr(p) = sa6_any.sin6_addr;
                goto release;
            }
        }
    } else {
        if (unspec(&in6pcb_faddr(p))) {
            error = ENOTCONN;
            goto release;
        }
        v4 = mapped(&in6pcb_faddr(p));
        // The option can have been set after connecting to a mapped peer, so it is tested on each
        // send.
        if (v4 && (p->flags & IN6PCBF_V6ONLY) != 0) {
            // a user's send at any rate
            if (LOG_RATECHECK())
                log(LOG_INFO, "udp6_output: IPV6_V6ONLY option was set for a connected socket\n");
            error = EINVAL;
            goto release;
        }
        src = in6pcb_laddr(p);
        dst = in6pcb_faddr(p);
        dport = p->foreign_port;
    }

    {
        const int len = m->m_pkthdr.pktlen;
        // 28 bytes for IPv4 and 48 for IPv6. The largest payload to a mapped peer is therefore
        // 65535 - 28 = 65507 bytes.
        const int hlen = (v4 ? static_cast<int>(sizeof(struct ip)) : static_cast<int>(sizeof(struct ip6_hdr))) +
                         static_cast<int>(sizeof(struct udphdr));
        // The IPv4 total length, header included, has 16 bits.
        if (v4 && len + hlen > 0xffff) {
            error = EMSGSIZE;
            goto release;
        }
        m = m_prepend_len(m, hlen, MBUF_NOWAIT);
        if (m == nullptr) {
            error = ENOBUFS;
            goto release;
        }
        const int plen = len + static_cast<int>(sizeof(struct udphdr));
        // The UDP header takes the last 8 bytes of the prepended space, right before the payload.
        auto* uh = reinterpret_cast<struct udphdr*>(mtod(m, char*) + hlen - sizeof(struct udphdr));
        uh->uh_sport = p->local_port;
        uh->uh_dport = dport;
        // A length beyond 16 bits is sent as 0, the jumbogram form that udp6_input accepts.
        uh->uh_ulen = plen <= 0xffff ? htons(static_cast<uint16_t>(plen)) : 0;
        uh->uh_sum = 0;

        if (v4) {
            error = output_v4(p, m, &src, &dst, dport, plen);
            // output_v4 has consumed the chain. Clearing m keeps the code at release from freeing
            // it twice; the same holds after ip6_output.
            m = nullptr;
            goto release;
        }

        auto* ip6 = mtod(m, struct ip6_hdr*);
        // The pcb supplies only the bits under the flow mask; the top four bits are the version,
        // 6.
        ip6->ip6_flow = (p->flowinfo & htonl(IPV6_FLOWINFO_MASK)) | htonl(0x60000000u);
        ip6->ip6_plen = plen <= 0xffff ? htons(static_cast<uint16_t>(plen)) : 0;
        ip6->ip6_nxt = kUdpProto;
        // A still valid cached route lets in6_selecthlim take the outgoing interface into account.
        struct rtentry* rt = rtcache_validate(&p->route);
        ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(p, rt != nullptr ? rt->rt_ifp : nullptr));
        ip6->ip6_src = src;
        ip6->ip6_dst = dst;
        // Only the pseudo-header is summed here. The length goes in as two 16-bit halves: 70000 is
        // 0x11170 and adds 1 + 0x1170.
        const uint64_t sum = addr_sum(&src) + addr_sum(&dst) + (static_cast<uint32_t>(plen) >> 16) +
                             (static_cast<uint32_t>(plen) & 0xffff) + kUdpProto;
        // The partial sum is stored without inverting it. M_CSUM_UDPv6 asks the layers below to
        // add the UDP header and payload and finish the checksum at the offset in csum_data.
        uh->uh_sum = htons(static_cast<uint16_t>(fold(sum)));
        m->m_pkthdr.csum_flags = M_CSUM_UDPv6;
        m->m_pkthdr.csum_data = offsetof(struct udphdr, uh_sum);
        udp6_statinc(UDP6_STAT_OPACKETS);
        error = ip6_output(m, optp, &p->route, 0, p->moptions, so, nullptr);
        m = nullptr;
    }

release:
    // m is null here if it was sent or could not be extended, and m_freem then does nothing.
    m_freem(m);
    if (have_one_shot) ip6_clearpktopts(&one_shot, -1);
    m_freem(control);
    return error;
}

void udp6_notify(struct in6pcb* p, int error) {
    struct socket* so = p->head.socket;
    // The error is stored before both wakeups, so a sleeping reader or writer finds it when it
    // runs.
    so->so_error = static_cast<u_short>(error);
    sorwakeup(so);
    sowwakeup(so);
}

void* udp6_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6)) return nullptr;
    // cmd indexes inet6ctlerrmap below, so it has to be in range first.
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    in6_pcb_notify_fn notify = udp6_notify;
    // A redirect concerns the route rather than one datagram. Dropping arg leads to the
    // notification at the end, with ports 0 and no particular local address.
    if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
        notify = in6_rtchange;
        arg = nullptr;
    } else if (cmd == PRC_HOSTDEAD) {
        arg = nullptr;
    } else if (cmd == PRC_MSGSIZE) {
        notify = in6_rtchange;
    } else if (inet6ctlerrmap[cmd] == 0) {
        // Commands without an error number in the map have nothing to report to a socket.
        return nullptr;
    }
    auto* ip6cp = static_cast<struct ip6_ctlinput_args*>(arg);
    const auto* dst6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    if (ip6cp != nullptr && ip6cp->ip6 != nullptr) {
        struct mbuf* m = ip6cp->packet;
        const int off = ip6cp->offset;
        // Four bytes, the two ports, are all that is needed of the quoted datagram. If they are
        // missing, a size message still reaches icmp6_mtudisc_update, but with 0 because no socket
        // could be matched.
        if (m == nullptr || m->m_pkthdr.pktlen < off + 4) {
            if (cmd == PRC_MSGSIZE) icmp6_mtudisc_update(ip6cp, 0);
            return nullptr;
        }
        uint16_t ports[2];
        m_copydata(m, off, sizeof ports, ports);
        // The quoted datagram is one this host sent, so its source port is the local port and its
        // destination port the peer's. The lookup below therefore passes the destination first, as
        // the foreign side.
        const uint16_t sport = ports[0], dport = ports[1];
        const struct sockaddr_in6* src = ip6cp->source != nullptr ? ip6cp->source : &sa6_any;
        if (cmd == PRC_MSGSIZE) {
            const bool connected = in6_pcblookup_connect(&udbtable, &dst6->sin6_addr, dport, &src->sin6_addr, sport,
                                                         0, nullptr) != nullptr;
            // The flag tells whether a connected socket really talks to that destination.
            icmp6_mtudisc_update(ip6cp, connected ? 1 : 0);
        }
        (void)in6_pcbnotify(&udbtable, sa, dport, reinterpret_cast<const struct sockaddr*>(src), sport, cmd,
                            ip6cp->argument, notify);
        return nullptr;
    }
    const struct sockaddr_in6* src = ip6cp != nullptr && ip6cp->source != nullptr ? ip6cp->source : &sa6_any;
    (void)in6_pcbnotify(&udbtable, sa, 0, reinterpret_cast<const struct sockaddr*>(src), 0, cmd,
                        ip6cp != nullptr ? ip6cp->argument : nullptr, notify);
    return nullptr;
}

int udp6_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    splsoftnet_scope spl;
    const int family = so->so_proto->pr_domain->dom_family;
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    // There are no options at the UDP level here; other levels go to the IP layer of the socket's
    // own family.
    if (sopt->sopt_level == IPPROTO_UDP) return EINVAL;
    return family == AF_INET ? ip_ctloutput(op, so, sopt) : ip6_ctloutput(op, so, sopt);
}

int udp6_usrreq(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                struct lwp*) {
    // Both chains are freed before any test, so they are gone whatever is returned. nam is left
    // alone.
    m_freem(m);
    m_freem(control);
    (void)nam;
    if (so->so_pcb == nullptr) return EINVAL;
    if (req >= 18 && req <= 21) return EOPNOTSUPP;
    panic("udp6_usrreq");
}

}  // extern "C"

// ---- The user requests.

namespace {

struct in6pcb* pcb_of(struct socket* so) { return sotoin6pcb(so); }

int udp6_attach_wrapper(struct socket* so, int) {
    // The socket needs its lock before in6_pcballoc ties it to the shared table.
    sosetlock(so);
    int error;
    {
        splsoftnet_scope spl;
        error = in6_pcballoc(so, &udbtable);
    }
    if (error != 0) return error;
    error = soreserve(so, udp6_sendspace, udp6_recvspace);
    if (error != 0) return error;
    pcb_of(so)->checksum_offset = -1;
    return 0;
}

void udp6_detach_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    in6_pcbdetach(pcb_of(so));
}

int udp6_accept_wrapper(struct socket*, struct mbuf*) { return EOPNOTSUPP; }

int udp6_connect_wrapper(struct socket* so, struct mbuf* nam, struct lwp* l) REQUIRES(*so->so_lock) {
    struct in6pcb* p = pcb_of(so);
    // A connected socket must be disconnected before it can get another peer.
    if (!unspec(&in6pcb_faddr(p))) return EISCONN;
    splsoftnet_scope spl;
    const int error = in6_pcbconnect(p, nam, l);
    if (error == 0) soisconnected(so);
    return error;
}

int udp6_connect2_wrapper(struct socket*, struct socket*) { return EOPNOTSUPP; }

int udp6_bind_wrapper(struct socket* so, struct mbuf* nam, struct lwp* l) {
    splsoftnet_scope spl;
    return in6_pcbbind(pcb_of(so), nam, l);
}

int udp6_listen_wrapper(struct socket*, struct lwp*) { return EOPNOTSUPP; }

int udp6_disconnect_wrapper(struct socket* so) {
    struct in6pcb* p = pcb_of(so);
    if (unspec(&in6pcb_faddr(p))) return ENOTCONN;
    // Without a descriptor the disconnect releases pcb and socket.
    const bool goes = (so->so_state & SS_NOFDREF) != 0;
    {
        // Whether the socket goes away has to be read before this, as so and p may no longer exist
        // after in6_pcbdisconnect and must not be touched then.
        splsoftnet_scope spl;
        in6_pcbdisconnect(p);
        if (goes) return 0;
        // The local address returns to the wildcard but the port stays, which is why the pcb ends
        // up in INP_BOUND.
        in6pcb_laddr(p) = sa6_any.sin6_addr;
    }
    so->so_state &= ~SS_ISCONNECTED;
    in6_pcbstate(p, INP_BOUND);
    return 0;
}

int udp6_shutdown_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    // Only sending is closed; datagrams can still be received.
    socantsendmore(so);
    return 0;
}

int udp6_abort_wrapper(struct socket* so) {
    splsoftnet_scope spl;
    // The state change comes before the detach, which gives up the pcb.
    soisdisconnected(so);
    in6_pcbdetach(pcb_of(so));
    return 0;
}

int udp6_ioctl_wrapper(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    return in6_control(so, cmd, data, ifp);
}

int udp6_stat_wrapper(struct socket*, struct stat*) { return 0; }

int udp6_peeraddr_wrapper(struct socket* so, struct mbuf* nam) {
    in6_setpeeraddr(pcb_of(so), nam);
    return 0;
}

int udp6_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    in6_setsockaddr(pcb_of(so), nam);
    return 0;
}

int udp6_rcvd_wrapper(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int udp6_recvoob_wrapper(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

int udp6_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp* l) {
    splsoftnet_scope spl;
    // udp6_output consumes m and control even on failure, so there is nothing to free here.
    return udp6_output(pcb_of(so), m, nam, control, l);
}

int udp6_sendoob_wrapper(struct socket*, struct mbuf* m, struct mbuf* control) {
    // A refused request still owns its chains and has to free them.
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}

int udp6_purgeif_wrapper(struct socket*, struct ifnet* ifp) {
    // Takes softnet_lock itself, so the caller must not hold it already. The pcbs are visited both
    // before and after in6_purgeif, and the lock spans all three steps so that no input runs
    // between them.
    mutex_enter(softnet_lock);
    in6_pcbpurgeif0(&udbtable, ifp);
    in6_purgeif(ifp);
    in6_pcbpurgeif(&udbtable, ifp);
    mutex_exit(softnet_lock);
    return 0;
}

int udp6_usrreq_wrapper(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                        struct lwp* l) {
    return udp6_usrreq(so, req, m, nam, control, l);
}

}  // namespace

// The socket layer enters through this table. Operations that make no sense for datagrams, such as
// accept and listen, have entries returning EOPNOTSUPP, so no slot named here is null.
extern "C" const struct proto_usrreqs udp6_usrreqs = {
    .pr_attach = udp6_attach_wrapper,
    .pr_detach = udp6_detach_wrapper,
    .pr_accept = udp6_accept_wrapper,
    .pr_connect = udp6_connect_wrapper,
    .pr_connect2 = udp6_connect2_wrapper,
    .pr_bind = udp6_bind_wrapper,
    .pr_listen = udp6_listen_wrapper,
    .pr_disconnect = udp6_disconnect_wrapper,
    .pr_shutdown = udp6_shutdown_wrapper,
    .pr_abort = udp6_abort_wrapper,
    .pr_ioctl = udp6_ioctl_wrapper,
    .pr_stat = udp6_stat_wrapper,
    .pr_peeraddr = udp6_peeraddr_wrapper,
    .pr_sockaddr = udp6_sockaddr_wrapper,
    .pr_rcvd = udp6_rcvd_wrapper,
    .pr_recvoob = udp6_recvoob_wrapper,
    .pr_send = udp6_send_wrapper,
    .pr_sendoob = udp6_sendoob_wrapper,
    .pr_purgeif = udp6_purgeif_wrapper,
    .pr_usrreq = udp6_usrreq_wrapper,
};
