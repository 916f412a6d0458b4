// Packets the filter makes or routes itself: TCP resets and ICMP errors
// answering a blocked packet, the fast route out of a chosen interface
// (with IPv4 fragmentation), re-injection of held packets, reverse-path
// source checks and the interface addresses rules refer to.
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_ext.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/nd6.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Entry points of other filter parts used here.
IPF_WEAK int ipf_dstlist_select_node(ipf_pktinfo* fin, void* group, uint32_t* addr, ipf_dest* pfdp);
// A weak function with no definition linked in has a null address, which is why ipf_fastroute
// tests each of these before calling it.
IPF_WEAK ipf_rule* ipf_state_check(ipf_pktinfo* fin, uint32_t* passp);
IPF_WEAK int ipf_nat_checkout(ipf_pktinfo* fin, uint32_t* passp);

namespace {

// Ones-complement sum of a contiguous buffer, folded, not complemented.
uint32_t sum16(const void* p, size_t len, uint32_t sum = 0) {
    // Reading single bytes works at any alignment and turns big-endian words into a host-order
    // sum. The sum argument chains pieces, and only the last piece may have an odd length, since
    // an odd tail is padded as the high byte of a word: bytes 12 34 56 (hex) give 0x1234 + 0x5600
    // = 0x6834.
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(b[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Complements a host-order sum and swaps it for storing in a header: 0x6834 becomes 0x97cb before
// the swap.
uint16_t cksum_net(uint32_t sum) { return htons(static_cast<uint16_t>(~sum & 0xffff)); }

// The IPv6 pseudo-header sum (RFC 8200 section 8.1) over a built packet.
uint16_t cksum6(const struct ip6_hdr* ip6, const void* l4, uint32_t len, uint8_t nxt) {
    // The addresses must already be in the header, and the checksum field inside l4 must be zero.
    // The length and next header come from the arguments, so those header fields are not read
    // here.
    uint32_t s = sum16(&ip6->ip6_src, 16);
    s = sum16(&ip6->ip6_dst, 16, s);
    // The 32-bit length counts as two 16-bit words, high half first.
    s += len >> 16;
    s += len & 0xffff;
    s += nxt;
    return cksum_net(sum16(l4, len, s));
}

// A header buffer for a generated packet with room for the link header.
struct mbuf* gen_buffer(int len) {
    // Runs without sleeping, so running out of buffers is an ordinary result that callers must
    // handle as null.
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (m == nullptr) return nullptr;
    if (max_linkhdr + len > MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        // m_clget returns nothing; a missing M_EXT flag is how its failure shows.
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    // The gap left in front lets the interface prepend its link header without allocating another
    // mbuf.
    m->m_data += max_linkhdr;
    if (M_TRAILINGSPACE(m) < len) {
        m_freem(m);
        return nullptr;
    }
    m->m_len = len;
    m->m_pkthdr.pktlen = len;
    m->m_pkthdr.rcvif = nullptr;
    // Callers depend on the zeroes: checksum fields must start at zero, the IPv4 reset sums the
    // blank IP header as a pseudo-header, and header fields nobody sets go out as zero.
    libkern::memset(mtod(m, void*), 0, static_cast<size_t>(len));
    return m;
}

// ICMP types answered with the ICMPv6 equivalent; -1 none.
int icmptoicmp6types(int type) {
    // Echo request and reply, unreachable, redirect, time exceeded and parameter problem have a
    // counterpart; for other types ipf_send_icmp_err gives up on IPv6.
    switch (type) {
        case 0:
            return 129;
        case 3:
            return 1;
        case 5:
            return 137;
        case 8:
            return 128;
        case 11:
            return 3;
        case 12:
            return 4;
        default:
            return -1;
    }
}

}  // namespace

int ipf_send_reset(ipf_pktinfo* fin) {
    const auto* tcp = static_cast<const struct tcphdr*>(fin->pi_dp);
    // A reset is never answered with a reset, or two ends could keep answering each other.
    if (tcp == nullptr || (tcp->th_flags & TH_RST) != 0) return -1;
    // A checksum found bad while the packet was described stays bad.
    if (fin->pi_cksum == -1 || ipf_checkl4sum(fin) == -1) return -1;

    const int hlen = fin->pi_v == 6 ? static_cast<int>(sizeof(struct ip6_hdr)) : static_cast<int>(sizeof(struct ip));
    struct mbuf* m = gen_buffer(hlen + static_cast<int>(sizeof(struct tcphdr)));
    if (m == nullptr) return -1;
    auto* tcp2 = reinterpret_cast<struct tcphdr*>(mtod(m, uint8_t*) + hlen);
    tcp2->th_sport = tcp->th_dport;
    tcp2->th_dport = tcp->th_sport;
    // The reset must look acceptable to the peer. If the segment carried an ACK, its
    // acknowledgement number is the sequence number the peer expects next, and no ACK is needed in
    // return.
    if (tcp->th_flags & TH_ACK) {
        tcp2->th_seq = tcp->th_ack;
        tcp2->th_flags = TH_RST;
        tcp2->th_ack = 0;
    } else {
        // Without an ACK, the reset instead acknowledges all that the segment occupied: its data
        // plus one for SYN and one for FIN. A bare SYN with sequence 1000, pi_dlen 20 and th_off 5
        // has no data, so the answer acknowledges 1001. A negative length counts as zero.
        const int datalen = static_cast<int>(fin->pi_dlen) - (tcp->th_off << 2);
        uint32_t ack = ntohl(tcp->th_seq) + static_cast<uint32_t>(datalen > 0 ? datalen : 0);
        if (tcp->th_flags & TH_SYN) ack++;
        if (tcp->th_flags & TH_FIN) ack++;
        tcp2->th_seq = 0;
        tcp2->th_ack = htonl(ack);
        tcp2->th_flags = TH_RST | TH_ACK;
    }
    tcp2->th_x2 = 0;
    tcp2->th_off = sizeof(struct tcphdr) >> 2;
    tcp2->th_win = tcp->th_win;
    tcp2->th_sum = 0;
    tcp2->th_urp = 0;

    if (fin->pi_v == 6) {
        auto* ip6 = mtod(m, struct ip6_hdr*);
        const auto* oip6 = reinterpret_cast<const struct ip6_hdr*>(fin->pi_ip);
        // This copies the version and traffic class bits along with the flow label; ipf_send_ip
        // later overwrites the first byte.
        ip6->ip6_flow = oip6->ip6_flow;
        ip6->ip6_plen = htons(sizeof(struct tcphdr));
        ip6->ip6_nxt = IPPROTO_TCP;
        ip6->ip6_src = fin->pi_dst.in6;
        ip6->ip6_dst = fin->pi_src.in6;
        tcp2->th_sum = cksum6(ip6, tcp2, sizeof(struct tcphdr), IPPROTO_TCP);
    } else {
        // The IP header's place first holds the pseudo-header, so the sum
        // over the 40 bytes is the TCP checksum.
        auto* ip = mtod(m, struct ip*);
        // This works because the rest of the header is still zero: ip_p is the low byte of its
        // word, with a zero TTL above it, and ip_len briefly holds the TCP length, 20.
        ip->ip_p = IPPROTO_TCP;
        ip->ip_len = htons(sizeof(struct tcphdr));
        ip->ip_src = fin->pi_dst.in4;
        ip->ip_dst = fin->pi_src.in4;
        tcp2->th_sum = cksum_net(sum16(ip, sizeof(struct ip) + sizeof(struct tcphdr)));
        // Now the real total, 40, in host order, because ipf_send_ip does the swap.
        ip->ip_len = static_cast<uint16_t>(sizeof(struct ip) + sizeof(struct tcphdr));
    }
    return ipf_send_ip(fin, m);
}

int ipf_send_icmp_err(int type, ipf_pktinfo* fin, int dst) {
    ipf_main_soft* softc = fin->pi_main_soft;
    // The type and code are IPv4 ICMP numbers, also when the packet is IPv6. The code is not an
    // argument: the caller leaves it in pi_icode.
    if (type < 0 || type > 18 || fin->pi_icode < 0 || fin->pi_icode > 13) return -1;
    if (fin->pi_cksum == -1 || ipf_checkl4sum(fin) == -1) return -1;
    if (fin->pi_v == 4 && fin->pi_p == IPPROTO_ICMP && (fin->pi_flx & PI_SHORT) == 0) {
        const auto* ic = static_cast<const uint8_t*>(fin->pi_dp);
        if (ic == nullptr) return 0;
        switch (ic[0]) {
            case ICMP_ECHO:
            case ICMP_TSTAMP:
            case ICMP_IREQ:
            case ICMP_MASKREQ:
                break;
            default:
                // Over IPv4, only queries get an error back. Errors and replies are dropped from
                // consideration with 0, which the caller sees as success, so that one error cannot
                // set off another.
                return 0;
        }
    }
    if (fin->pi_m == nullptr) return -1;
    const int plen = static_cast<int>(fin->pi_plen);
    struct ifnet* ifp = fin->pi_ifp;

    struct mbuf* m;
    int hlen, quote;
    if (fin->pi_v == 6) {
        const int t6 = icmptoicmp6types(type);
        if (t6 < 0) return -1;
        hlen = sizeof(struct ip6_hdr);
        // The offending header and what else fits, up to the minimum MTU.
        const int want = max_linkhdr + plen + 88 > MHLEN ? MCLBYTES - max_linkhdr : MHLEN - max_linkhdr;
        quote = plen;
        // 40 bytes of outer header, 8 of ICMPv6 header and 1232 quoted make exactly 1280, the
        // minimum IPv6 MTU.
        if (quote > 40 + 1192) quote = 40 + 1192;
        if (quote > want - hlen - 8) quote = want - hlen - 8;
        if (quote < 40) return -1;
        m = gen_buffer(hlen + 8 + quote);
        if (m == nullptr) return -1;
        uint8_t* p = mtod(m, uint8_t*);
        p[hlen] = static_cast<uint8_t>(t6);
    } else {
        hlen = sizeof(struct ip);
        const int ohl = fin->pi_hlen;
        // The IP header with its options plus at most 8 payload bytes, enough for the ports. A
        // 60-byte packet with a 20-byte header has 28 bytes quoted, so the whole error is 56
        // bytes.
        quote = ohl + (plen - ohl < 8 ? plen - ohl : 8);
        if (quote < ohl) quote = ohl;
        m = gen_buffer(hlen + 8 + quote);
        if (m == nullptr) return -1;
        mtod(m, uint8_t*)[hlen] = static_cast<uint8_t>(type);
    }
    uint8_t* p = mtod(m, uint8_t*);
    p[hlen + 1] = static_cast<uint8_t>(fin->pi_icode);
    if (fin->pi_v == 4 && type == ICMP_UNREACH && fin->pi_icode == ICMP_UNREACH_NEEDFRAG) {
        // The MTU reported is the caller's pi_mtu if set, then the interface's, and as a last
        // resort the packet's length less 20, so that it is not zero for a packet longer than
        // that.
        uint32_t mtu = fin->pi_mtu;
        if (mtu == 0 && ipf_dest_real(ifp)) mtu = ifp->if_mtu;
        if (mtu == 0) mtu = static_cast<uint32_t>(plen - 20);
        reinterpret_cast<struct icmp*>(p + hlen)->icmp_nextmtu = htons(static_cast<uint16_t>(mtu));
    }
    // The offending packet's header and first bytes, as it came.
    if ((fin->pi_m->m_flags & M_PKTHDR) == 0 || quote > fin->pi_m->m_pkthdr.pktlen - fin->pi_ipoff) {
        // m_copydata must not be asked for more than the chain holds, so a packet shorter than its
        // claimed length gets no error. From here on, each early return has to free m.
        m_freem(m);
        return -1;
    }
    m_copydata(fin->pi_m, fin->pi_ipoff, quote, p + hlen + 8);

    // The source: the packet's destination, or the receiving interface's
    // first usable address.
    ipf_addr src{};
    // With dst set, the error seems to come from the host the packet was meant for; otherwise the
    // interface must have an address of the right family or nothing is sent.
    if (dst) {
        src = fin->pi_dst;
    } else if (ipf_ifpaddr(softc, fin->pi_v == 6 ? 6 : 4, FRI_NORMAL, ifp, &src, nullptr) == -1) {
        m_freem(m);
        return -1;
    }
    const int icmplen = 8 + quote;
    if (fin->pi_v == 6) {
        auto* ip6 = mtod(m, struct ip6_hdr*);
        ip6->ip6_flow = reinterpret_cast<const struct ip6_hdr*>(fin->pi_ip)->ip6_flow;
        ip6->ip6_plen = htons(static_cast<uint16_t>(icmplen));
        ip6->ip6_nxt = IPPROTO_ICMPV6;
        ip6->ip6_src = src.in6;
        ip6->ip6_dst = fin->pi_src.in6;
        // Unlike ICMPv4 below, the ICMPv6 checksum covers the pseudo-header, so both addresses
        // have to be filled in first.
        const uint16_t c = cksum6(ip6, p + hlen, static_cast<uint32_t>(icmplen), IPPROTO_ICMPV6);
        libkern::memcpy(p + hlen + 2, &c, 2);
    } else {
        auto* ip = mtod(m, struct ip*);
        ip->ip_src = src.in4;
        ip->ip_dst = fin->pi_src.in4;
        ip->ip_p = IPPROTO_ICMP;
        // Host order, as ipf_send_ip expects.
        ip->ip_len = static_cast<uint16_t>(hlen + icmplen);
        const uint16_t c = cksum_net(sum16(p + hlen, static_cast<size_t>(icmplen)));
        libkern::memcpy(p + hlen + 2, &c, 2);
    }
    return ipf_send_ip(fin, m);
}

int ipf_send_ip(ipf_pktinfo* fin, struct mbuf* m) {
    ipf_main_soft* softc = fin->pi_main_soft;
    int hlen;
    if (fin->pi_v == 6) {
        auto* ip6 = mtod(m, struct ip6_hdr*);
        // Sets version 6 and clears the upper half of the traffic class; the flow label copied by
        // the caller stays.
        mtod(m, uint8_t*)[0] = 0x60;
        ip6->ip6_hlim = 64;
        hlen = sizeof(struct ip6_hdr);
    } else {
        auto* ip = mtod(m, struct ip*);
        ip->ip_v = 4;
        ip->ip_hl = sizeof(struct ip) >> 2;
        // Callers must hand over ip_len in host order; swapping it earlier as well would undo this
        // on a little-endian machine.
        ip->ip_len = htons(ip->ip_len);
        ip->ip_tos = fin->pi_tos;
        ip->ip_id = htons(ipf_nextipid(softc));
        ip->ip_off = ip_mtudisc ? htons(IP_DF) : 0;
        ip->ip_ttl = static_cast<uint8_t>(ip_defttl);
        // Left at zero, which makes ipf_fastroute compute the sum or leave it to the interface.
        ip->ip_sum = 0;
        hlen = sizeof(struct ip);
    }
    // The new packet gets a description of its own, so the steps that follow do not act on the one
    // being answered. No rule or direction is set here, so ipf_fastroute treats an IPv4 answer as
    // inbound and takes it through accounting, state and NAT as it leaves.
    ipf_pktinfo fnew{};
    fnew.pi_main_soft = softc;
    fnew.pi_ifp = fin->pi_ifp;
    fnew.pi_flx = PI_NOCKSUM;
    fnew.pi_m = m;
    fnew.pi_mp = &m;
    fnew.pi_ip = mtod(m, struct ip*);
    fnew.pi_hlen = static_cast<uint16_t>(hlen);
    fnew.pi_family = fin->pi_v == 6 ? AF_INET6 : AF_INET;
    if (ipf_makefrip(hlen, fnew.pi_ip, &fnew) == -1) return -1;
    return ipf_fastroute(m, &m, &fnew, nullptr);
}

// ---------------------------------------------------------------------
// Fast route.

namespace {

int fastroute6(struct mbuf* m, ipf_pktinfo* fin, ipf_dest* fdp) {
    // The mbuf is used up on every path: freed here, or handed to icmp6_error or nd6_output.
    auto* ip6 = mtod(m, struct ip6_hdr*);
    struct sockaddr_in6 dst6{};
    dst6.sin6_len = sizeof dst6;
    dst6.sin6_family = AF_INET6;
    struct ifnet* ifp = fin->pi_ifp;
    if (fdp != nullptr && !IN6_IS_ADDR_UNSPECIFIED(&fdp->fd_ip6.in6)) {
        dst6.sin6_addr = fdp->fd_ip6.in6;
        if (ipf_dest_real(fdp->fd_ptr)) ifp = static_cast<struct ifnet*>(fdp->fd_ptr);
    } else {
        dst6.sin6_addr = ip6->ip6_dst;
    }
    // The kernel keeps a link-local address's interface index in its second 16-bit word; without
    // it the route lookup could not tell one link from another.
    if (ifp != nullptr && IN6_IS_ADDR_LINKLOCAL(&dst6.sin6_addr))
        dst6.sin6_addr.s6_addr16[1] = htons(ifp->if_index);
    struct rtentry* rt = rtalloc1(reinterpret_cast<struct sockaddr*>(&dst6), 0);
    if (rt == nullptr || (ifp == nullptr && rt->rt_ifp == nullptr)) {
        if (rt != nullptr) rtfree(rt);
        m_freem(m);
        return EHOSTUNREACH;
    }
    if (ifp == nullptr) ifp = rt->rt_ifp;
    // The neighbour to resolve is the gateway if the route has an IPv6 one, and the final
    // destination otherwise.
    const struct sockaddr_in6* dst = &dst6;
    if ((rt->rt_flags & RTF_GATEWAY) && rt->rt_gateway != nullptr && rt->rt_gateway->sa_family == AF_INET6)
        dst = reinterpret_cast<const struct sockaddr_in6*>(rt->rt_gateway);
    // Neighbour discovery may hold a smaller MTU than the interface: with if_mtu 1500 and a link
    // value of 1400, a 1450-byte packet is refused.
    uint32_t mtu = ifp->if_mtu;
    const uint32_t link = nd6_linkmtu_of(ifp), maxm = nd6_maxmtu_of(ifp);
    if (link != 0 && link < ifp->if_mtu)
        mtu = link;
    else if (maxm != 0 && maxm < ifp->if_mtu)
        mtu = maxm;
    int error;
    if (m->m_pkthdr.pktlen > static_cast<int>(mtu)) {
        // Too big for the way out: tell the sender the MTU (RFC 8201), as
        // the stack's own forwarding would.
        icmp6_error(m, ICMP6_PACKET_TOO_BIG, 0, static_cast<int>(mtu));
        // The sender has been told, yet the caller still counts this as a failure.
        error = EMSGSIZE;
    } else {
        error = nd6_output(ifp, ifp, m, dst, rt);
    }
    // Released only now, because dst may point at the gateway address stored inside the route.
    rtfree(rt);
    return error;
}

// Sends each packet of a chain (m_nextpkt), freeing the rest after a failure.
int send_chain(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry* rt) {
    int error = 0;
    for (struct mbuf* next; m != nullptr; m = next) {
        // The link is read and cut before sending, since if_output takes the mbuf over and it may
        // be gone afterwards.
        next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if (error == 0)
            error = ifp->if_output(ifp, m, dst, rt);
        else
            m_freem(m);
    }
    return error;
}

}  // namespace

int ipf_fastroute(struct mbuf* m0, struct mbuf** mpp, ipf_pktinfo* fin, ipf_dest* fdp) {
    // The packet belongs to this function from here on, whatever it returns, and clearing *mpp
    // keeps the caller from touching it again. Each call adds one to either fastroute_ok or
    // fastroute_fail.
    ipf_main_soft* softc = fin->pi_main_soft;
    struct mbuf* m = m0;
    *mpp = nullptr;
    // Flags left from reception would be read on output as requests for checksum offload.
    m->m_pkthdr.csum_flags = 0;
    ipf_rule* fr = fin->pi_fr;
    int error = 0;

    if (fin->pi_v == 6) {
        // IPv6 packets finish here and do not reach the accounting, state and NAT steps below.
        error = fastroute6(m, fin, fdp);
        if (error == 0)
            softc->fastroute_ok++;
        else
            softc->fastroute_fail++;
        return error;
    }

    // Where to: the given destination (a destination list gives one of
    // its nodes), else the packet's own interface.
    ipf_dest node{};
    if (fr != nullptr && (fr->fr_flags & FR_KEEPSTATE) == 0 && fdp != nullptr && fdp->fd_type == FRD_DSTLIST) {
        if (ipf_dstlist_select_node != nullptr &&
            ipf_dstlist_select_node(fin, fdp->fd_ptr, node.fd_ip6.i6, &node) == 0)
            fdp = &node;
    }
    struct ifnet* ifp = fin->pi_ifp;
    // A given destination overrides the packet's interface even when its own is unusable. In that
    // case only a rule with FR_FASTROUTE goes on, and the route found below supplies the
    // interface.
    if (fdp != nullptr) ifp = ipf_dest_real(fdp->fd_ptr) ? static_cast<struct ifnet*>(fdp->fd_ptr) : nullptr;
    if (ifp == nullptr && (fr == nullptr || (fr->fr_flags & FR_FASTROUTE) == 0)) {
        m_freem(m);
        softc->fastroute_fail++;
        return -2;
    }

    // The route.
    auto* ip = mtod(m, struct ip*);
    struct sockaddr_in sin{};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    // An all-zero address in the destination means that only the interface was chosen, so the
    // packet's own destination is looked up.
    sin.sin_addr = (fdp != nullptr && fdp->fd_ip6.i6[0] != 0) ? fdp->fd_ip6.in4 : ip->ip_dst;
    // Resolving (cloning) lookup, as the stack's own output does: a
    // directly attached next hop needs its host route for ARP.
    struct rtentry* rt = rtalloc1(sintosa(&sin), 1);
    if (rt != nullptr && ifp == nullptr) ifp = rt->rt_ifp;
    if (rt == nullptr || ifp == nullptr) {
        error = in_localaddr(sin.sin_addr) ? EHOSTUNREACH : ENETUNREACH;
        if (rt != nullptr) rtfree(rt);
        m_freem(m);
        softc->fastroute_fail++;
        return error;
    }
    const struct sockaddr* dst = sintosa(&sin);
    if ((rt->rt_flags & RTF_GATEWAY) && rt->rt_gateway != nullptr) dst = rt->rt_gateway;

    // An inbound packet routed out is, for now, an outbound one on its
    // new interface.
    const bool dup = fr != nullptr && fdp == &fr->fr_dif;
    if (fin->pi_out == 0 && !dup) {
        // The accounting, state and NAT code reads the interface and direction from fin, so both
        // are switched for these calls. They are put back before the NAT result is examined, so
        // the early return also leaves fin as the caller had it.
        struct ifnet* sifp = fin->pi_ifp;
        fin->pi_ifp = ifp;
        fin->pi_out = 1;
        (void)ipf_acctpkt(fin);
        fin->pi_fr = nullptr;
        // Receives the state table's verdict, which is not used: the routing decision has already
        // been made.
        uint32_t pass = 0;
        if ((fr == nullptr || (fr->fr_flags & FR_RETMASK) == 0) && ipf_state_check != nullptr)
            (void)ipf_state_check(fin, &pass);
        int nat = 0;
        if (ipf_nat_checkout != nullptr) nat = ipf_nat_checkout(fin, nullptr);
        fin->pi_ifp = sifp;
        fin->pi_out = 0;
        fin->pi_fr = fr;
        // NAT refused the packet, so it is dropped. A result of 1 means the header's checksum no
        // longer holds, and zeroing it asks for a new one below.
        if (nat == -1) {
            rtfree(rt);
            m_freem(m);
            softc->fastroute_fail++;
            return -1;
        }
        if (nat == 1) ip->ip_sum = 0;
    } else {
        ip->ip_sum = 0;
    }

    // Out whole.
    const int hlen = ip->ip_hl << 2;
    const int len = ntohs(ip->ip_len);
    if (static_cast<uint64_t>(ifp->if_mtu) >= static_cast<uint64_t>(len)) {
        // A zero ip_sum is the sign that a checksum is due. If the interface computes it, the flag
        // is enough; otherwise a nonzero sum is sent as it stands.
        if (ifp->if_csum_flags_tx & M_CSUM_IPv4)
            m->m_pkthdr.csum_flags |= M_CSUM_IPv4;
        else if (ip->ip_sum == 0)
            ip->ip_sum = static_cast<uint16_t>(in_cksum(m, hlen));
        error = ifp->if_output(ifp, m, dst, rt);
    } else if ((ntohs(ip->ip_off) & IP_DF) != 0 || static_cast<long>(ifp->if_mtu) - hlen < 8) {
        // Too big and not to be cut: the sender hears the way out's MTU,
        // by way of the interface the packet came in on.
        const int icode = fin->pi_icode;
        const uint32_t smtu = fin->pi_mtu;
        fin->pi_icode = ICMP_UNREACH_NEEDFRAG;
        fin->pi_mtu = static_cast<uint32_t>(ifp->if_mtu);
        (void)ipf_send_icmp_err(ICMP_UNREACH, fin, 1);
        fin->pi_icode = icode;
        fin->pi_mtu = smtu;
        m_freem(m);
        error = EMSGSIZE;
    } else {
        // Cut into pieces of the interface's size: the stack's fragmenter
        // computes each header checksum unless the interface does.
        m->m_pkthdr.csum_flags = M_CSUM_IPv4;
        // The pieces come back linked through m_nextpkt, starting at m. At MTU 1500, a 4000-byte
        // packet with a 20-byte header carries 1480, 1480 and 1020 bytes of payload.
        error = ip_fragment(m, ifp, ifp->if_mtu);
        if (error == 0) {
            error = send_chain(ifp, m, dst, rt);
        }
    }
    // dst may be the route's own gateway address, so the route is held until all sending is over.
    rtfree(rt);
    if (error == 0)
        softc->fastroute_ok++;
    else
        softc->fastroute_fail++;
    return error;
}

int ipf_inject(ipf_pktinfo* fin, struct mbuf* m) {
    if (fin->pi_v == 6) {
        // Takes ownership of m in both directions. An outbound packet goes to the output routine
        // marked as forwarded, so its existing header is kept; an inbound one joins the input
        // queue to be processed again.
        if (fin->pi_out) return ip6_output(m, nullptr, nullptr, IPV6_FORWARDING, nullptr, nullptr, nullptr);
        if (!pktq_enqueue(ip6_pktq, m, 0)) {
            m_freem(m);
            return ENOBUFS;
        }
        return 0;
    }
    if (fin->pi_out) return ip_output(m, nullptr, nullptr, IP_FORWARDING, nullptr, nullptr);
    if (!pktq_enqueue(ip_pktq, m, 0)) {
        // A refused enqueue leaves the mbuf with the caller, so it has to be freed here.
        m_freem(m);
        return ENOBUFS;
    }
    return 0;
}

int ipf_verifysrc(ipf_pktinfo* fin) {
    struct sockaddr_in sin{};
    sin.sin_length = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = fin->pi_src.in4;
    // Returns 1 when the route back to the source leaves by the interface the packet arrived on.
    // No route at all counts as a mismatch, and so does a legitimate path that is asymmetric.
    struct rtentry* rt = rtalloc1(sintosa(&sin), 0);
    if (rt == nullptr) return 0;
    // The comparison is made before rtfree, after which rt must not be read.
    const bool ok = rt->rt_ifp == fin->pi_ifp;
    rtfree(rt);
    return ok ? 1 : 0;
}

int ipf_ifpaddr(ipf_main_soft*, int v, int atype, void* ifptr, ipf_addr* inp, ipf_addr* inpmask) {
    // On -1, for an unusable interface or one without a fitting address, inp and inpmask are left
    // untouched.
    if (!ipf_dest_real(ifptr)) return -1;
    auto* ifp = static_cast<struct ifnet*>(ifptr);
    const int af = v == 6 ? AF_INET6 : AF_INET;
    struct ifaddr* found = nullptr;
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa)) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != af) continue;
        if (af == AF_INET6) {
            const auto* a = &reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            // These addresses mean nothing beyond the link or the host, so the search moves on to
            // the next one.
            if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_LOOPBACK(a)) continue;
        }
        found = ifa;
        break;
    }
    if (found == nullptr) return -1;
    // Only this many mask bytes are set to 0xff. IPv4 results fill the first 4 bytes and leave the
    // other 12 zero, so the full 16 can be copied for either family.
    const size_t alen = af == AF_INET ? 4 : 16;
    auto bytes_of = [&](const struct sockaddr* sa, uint8_t* out) {
        libkern::memset(out, 0, 16);
        // An interface without a netmask or peer address yields zeroes rather than an error.
        if (sa == nullptr) return;
        if (af == AF_INET)
            libkern::memcpy(out, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, 4);
        else
            libkern::memcpy(out, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, 16);
    };
    uint8_t addr[16], mask[16], full[16] = {};
    libkern::memset(full, 0xff, alen);
    bytes_of(found->ifa_addr, addr);
    bytes_of(found->ifa_netmask, mask);
    uint8_t outa[16] = {}, outm[16] = {};
    switch (atype) {
        case FRI_BROADCAST:
        case FRI_PEERADDR:
            // Broadcast and peer addresses share one field in the interface address, so one case
            // serves both.
            bytes_of(found->ifa_dstaddr, outa);
            libkern::memcpy(outm, full, 16);
            break;
        case FRI_NETWORK:
        case FRI_NETMASKED:
            // Both kinds give the network address, for example 77 under a mask byte of 240 gives
            // 64. They differ in the mask returned: FRI_NETMASKED gives the interface's, so a rule
            // covers the network, while FRI_NETWORK gives a full one that matches just that
            // address.
            for (size_t i = 0; i < 16; i++) outa[i] = addr[i] & mask[i];
            libkern::memcpy(outm, atype == FRI_NETMASKED ? mask : full, 16);
            break;
        default:
            libkern::memcpy(outa, addr, 16);
            libkern::memcpy(outm, full, 16);
            break;
    }
    if (inp != nullptr) libkern::memcpy(inp, outa, 16);
    if (inpmask != nullptr) libkern::memcpy(inpmask, outm, 16);
    return 0;
}

uint32_t ipf_newisn(ipf_pktinfo* fin) {
    // The ports as they stand in the header (network order).
    const auto* ports = static_cast<const uint16_t*>(fin->pi_dp);
    const uint16_t sport = ports != nullptr ? ports[0] : 0, dport = ports != nullptr ? ports[1] : 0;
    if (fin->pi_v == 4) return tcp_new_iss1(&fin->pi_src.in4, &fin->pi_dst.in4, sport, dport, 4, 0);
    // All 128 bits of IPv6 addresses feed the generator.
    if (fin->pi_v == 6) return tcp_new_iss1(&fin->pi_src.in6, &fin->pi_dst.in6, sport, dport, 16, 0);
    return 0;
}

uint32_t ipf_random(void) { return cprng_fast32(); }

int ipf_deliverlocal(ipf_main_soft*, int v, void* ifptr, ipf_addr* addr) {
    if (!ipf_dest_real(ifptr) || addr == nullptr) return 0;
    auto* ifp = static_cast<struct ifnet*>(ifptr);
    const int af = v == 6 ? AF_INET6 : AF_INET;
    // Looks through all addresses of the family, link-local and loopback included, unlike
    // ipf_ifpaddr, which settles on one.
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa)) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != af) continue;
        const void* own = af == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
        // For IPv4 only the first 4 bytes of addr are compared, so the rest may hold anything.
        if (libkern::memcmp(own, addr, af == AF_INET ? 4 : 16) == 0) return 1;
    }
    return 0;
}
