// TCP input: every segment, IPv4 or IPv6, is checked here, matched to its
// connection and handed to the listener's SYN cache, a TIME_WAIT
// vestige or the connection's state machine (netinet/tcp_input_state.cpp);
// segments that belong to nothing draw a rate-limited reset.
//
// Runs in the network soft interrupts under softnet_lock.  The packet is
// ours from entry: every path frees it, passes it on or sends it back.

#include "netinet/tcp_input_private.h"

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

// While this is zero, the software sum is skipped for IPv4 packets from a loopback interface and
// for IPv6 packets marked M_LOOP. Verdicts already supplied by the hardware are still honoured.
int tcp_do_loopback_cksum = 0;
// Limit per second on the ACKs that answer unacceptable resets. It has its own clock and counter
// below, apart from those for resets, so a burst of one kind does not use up the other's
// allowance.
int tcp_ackdrop_ppslim = 100;
struct timeval tcp_rst_ppslim_last;
int tcp_rst_ppslim_count;
struct timeval tcp_ackdrop_ppslim_last;
int tcp_ackdrop_ppslim_count;

}  // extern "C"

namespace tcp_in {

constexpr int kTcpProto = 6;

// Adds the carries back into the low 16 bits until none remain. One round may not be enough:
// 0x2fffe becomes 0xfffe + 2 = 0x10000, and the second round makes that 1.
inline uint32_t fold16(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

namespace {

constexpr uint32_t kIn6RecvControlMask = 0xc07f0000u;  // the IPv6 receive-control option bits
constexpr int kIcmp6DstUnreach = 1;
constexpr int kIcmp6UnreachAddr = 3;
constexpr int kIp6DstOffset = 24;

uint16_t ntoh16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t ntoh32(uint32_t v) { return __builtin_bswap32(v); }

bool ip4_multicast(struct in_addr a) { return (ntoh32(a.s_addr) >> 28) == 0xe; }

// Dotted IPv4 and the usual IPv6 text forms for the refused-connection log.
void fmt4(char* buf, size_t len, const void* a) {
    const auto* p = static_cast<const uint8_t*>(a);
    snprintf(buf, len, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
}

// Writes the eight groups in hex and replaces the longest run of zero groups with "::". For
// 2001:db8:0:0:1:0:0:1 both runs have length 2 and the first one wins, giving 2001:db8::1:0:0:1.
void fmt6(char* buf, size_t len, const struct in6_addr* a) {
    uint16_t w[8];
    for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(a->s6_addr[2 * i] << 8 | a->s6_addr[2 * i + 1]);
    // Starting bestlen at 1 leaves a lone zero group written as 0, since a run must be longer than
    // this to be chosen. With best at -1 their sum is 0, so the separator test further down
    // behaves normally when there is no run.
    int best = -1, bestlen = 1;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) j++;
        if (j - i > bestlen) {
            best = i;
            bestlen = j - i;
        }
        i = j;
    }
    size_t at = 0;
    buf[0] = '\0';
    // snprintf returns the length it wanted, not what it wrote, so at can pass len. The loop test
    // stops then, before len - at could wrap around.
    for (int i = 0; i < 8 && at < len; i++) {
        if (i == best) {
            at += static_cast<size_t>(snprintf(buf + at, len - at, "::"));
            i += bestlen - 1;
            continue;
        }
        // The group right after the run takes no colon of its own, because "::" has already
        // supplied it.
        const bool sep = i > 0 && i != best + bestlen;
        at += static_cast<size_t>(snprintf(buf + at, len - at, sep ? ":%x" : "%x", w[i]));
    }
}

// Builds ::ffff:a.b.c.d, the form under which an IPv6 socket's pcb is found for IPv4 traffic.
void mapped6(struct in6_addr* a6, struct in_addr a) {
    for (uint8_t& b : a6->s6_addr) b = 0;
    a6->s6_addr[10] = 0xff;
    a6->s6_addr[11] = 0xff;
    __builtin_memcpy(&a6->s6_addr[12], &a, 4);
}

// The IPv6 pointer is tested because only one of ip and ip6 is set, according to the segment's
// family.
bool dst_multicast(const segment& s) {
    if (s.family == AF_INET) return ip4_multicast(s.ip->ip_dst);
    return s.ip6 != nullptr && IN6_IS_ADDR_MULTICAST(&s.ip6->ip6_dst);
}

bool dst_broadcast(const segment& s) {
    return s.family == AF_INET && in_broadcast(s.ip->ip_dst, s.m->m_pkthdr.rcvif);
}

// The pcb of the segment's connection, else of a listener, filling the
// vestige record when a TIME_WAIT vestige matches instead.
struct pcb_header* lookup(segment& s) {
    // Exact matches come before listeners, or a listener would take segments of a live connection.
    // An IPv4 segment tries the IPv4 pcbs first and then the IPv6 ones under mapped addresses, so
    // the result may be an in6pcb even though the segment's family is AF_INET. Ports are passed in
    // network order.
    struct tcphdr* th = s.th;
    struct vtw_match* vp = &s.vestige;
    if (s.family == AF_INET) {
        struct ip* ip = s.ip;
        struct inpcb* inp = in_pcblookup_connect(&tcbtable, ip->ip_src, th->th_sport, ip->ip_dst, th->th_dport, vp);
        if (inp != nullptr) return &inp->head;
        // A vestige is an exact match as well, so the search ends here with null. The caller must
        // look at vestige.valid before taking null to mean that nobody wants the segment.
        if (vp->valid) return nullptr;
        tcp_statinc(TCP_STAT_PCBHASHMISS);
        inp = in_pcblookup_bind(&tcbtable, ip->ip_dst, th->th_dport);
        if (inp != nullptr) return &inp->head;
        struct in6_addr src6, dst6;
        mapped6(&src6, ip->ip_src);
        mapped6(&dst6, ip->ip_dst);
        struct in6pcb* in6p = in6_pcblookup_connect(&tcbtable, &src6, th->th_sport, &dst6, th->th_dport, 0, vp);
        if (in6p != nullptr) return &in6p->head;
        if (vp->valid) return nullptr;
        tcp_statinc(TCP_STAT_PCBHASHMISS);
        in6p = in6_pcblookup_bind(&tcbtable, &dst6, th->th_dport, 0);
        return in6p != nullptr ? &in6p->head : nullptr;
    }
    struct ip6_hdr* ip6 = s.ip6;
    struct in6pcb* in6p =
        in6_pcblookup_connect(&tcbtable, &ip6->ip6_src, th->th_sport, &ip6->ip6_dst, th->th_dport, 0, vp);
    if (in6p != nullptr) return &in6p->head;
    if (vp->valid) return nullptr;
    tcp_statinc(TCP_STAT_PCBHASHMISS);
    in6p = in6_pcblookup_bind(&tcbtable, &ip6->ip6_dst, th->th_dport, 0);
    return in6p != nullptr ? &in6p->head : nullptr;
}

// The ports are swapped here because the header keeps them in network order throughout;
// tcp_fields_to_host leaves them alone.
void log_refused(const segment& s) {
    char src[48], dst[48];
    const int sport = ntoh16(s.th->th_sport), dport = ntoh16(s.th->th_dport);
    if (s.family == AF_INET) {
        fmt4(dst, sizeof dst, &s.ip->ip_dst);
        fmt4(src, sizeof src, &s.ip->ip_src);
        log(LOG_INFO, "Connection attempt to TCP %s:%d from %s:%d\n", dst, dport, src, sport);
    } else {
        fmt6(dst, sizeof dst, &s.ip6->ip6_dst);
        fmt6(src, sizeof src, &s.ip6->ip6_src);
        log(LOG_INFO, "Connection attempt to TCP [%s]:%d from [%s]:%d\n", dst, dport, src, sport);
    }
}

// The two socket addresses of the segment: the peer (src) and the local
// end (dst).
union sockaddr_any {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};

void segment_addrs(const segment& s, sockaddr_any* src, sockaddr_any* dst) {
    // Clearing the whole union gives fixed values to the members not set below, such as the
    // padding in sockaddr_in and the flow and scope fields in sockaddr_in6.
    __builtin_memset(src, 0, sizeof *src);
    __builtin_memset(dst, 0, sizeof *dst);
    if (s.family == AF_INET) {
        src->sin.sin_length = dst->sin.sin_length = sizeof(struct sockaddr_in);
        src->sin.sin_family = dst->sin.sin_family = AF_INET;
        src->sin.sin_addr = s.ip->ip_src;
        src->sin.sin_port = s.th->th_sport;
        dst->sin.sin_addr = s.ip->ip_dst;
        dst->sin.sin_port = s.th->th_dport;
    } else {
        src->sin6.sin6_len = dst->sin6.sin6_len = sizeof(struct sockaddr_in6);
        src->sin6.sin6_family = dst->sin6.sin6_family = AF_INET6;
        src->sin6.sin6_addr = s.ip6->ip6_src;
        src->sin6.sin6_port = s.th->th_sport;
        dst->sin6.sin6_addr = s.ip6->ip6_dst;
        dst->sin6.sin6_port = s.th->th_dport;
    }
}

// What the listener path leaves to the caller.
struct listen_result {
    // When true, the packet has been consumed and the two pointers are null. When false, the
    // caller still owns the packet and goes on with tp and so, the connection just made, in place
    // of the listener's.
    bool done;
    struct tcpcb* tp;
    struct socket* so;
};

// Sorts a listener's segment by its SYN, ACK and RST bits: a bare SYN goes to the SYN cache, an
// RST clears a cached entry, and a bare ACK may complete a handshake. Everything else is refused
// with a reset. The header fields must already be in host order.
listen_result listen_path(segment& s, struct socket* so) {
    sockaddr_any src, dst;
    segment_addrs(s, &src, &dst);
    const int flags = s.thflags & (TH_SYN | TH_ACK | TH_RST);
    if (flags == TH_SYN) {
        if (s.family == AF_INET6) {
            if (IN6_IS_ADDR_MULTICAST(&s.ip6->ip6_dst)) {
                m_freem(s.m);
                return {true, nullptr, nullptr};
            }
            // Unless deprecated addresses are allowed, a new connection to one is refused with a
            // reset. Established connections don't come through here, so they keep working on such
            // an address.
            if (ip6_use_deprecated == 0 &&
                in6ifa_deprecated(in6ifa_ifpwithaddr(s.m->m_pkthdr.rcvif, &s.ip6->ip6_dst))) {
                reply_reset(nullptr, s);
                return {true, nullptr, nullptr};
            }
        } else if (ip4_multicast(s.ip->ip_dst) || in_broadcast(s.ip->ip_dst, s.m->m_pkthdr.rcvif)) {
            m_freem(s.m);
            return {true, nullptr, nullptr};
        }
        bool self;
        if (s.family == AF_INET)
            self = s.ip->ip_src.s_addr == s.ip->ip_dst.s_addr;
        else
            self = __builtin_memcmp(&s.ip6->ip6_src, &s.ip6->ip6_dst, sizeof(struct in6_addr)) == 0;
        // A SYN whose two ends have the same address and port would make the listener converse
        // with itself, so it is counted and dropped without an answer.
        if (self && s.th->th_sport == s.th->th_dport) {
            tcp_statinc(TCP_STAT_BADSYN);
            m_freem(s.m);
            return {true, nullptr, nullptr};
        }
        // A nonzero return means the cache has taken the packet, which must not be touched again.
        // With the accept queue over its limit the cache isn't called at all, and the SYN is
        // dropped silently, leaving the peer to retransmit.
        if (so->so_qlen <= so->so_qlimit &&
            syn_cache_add(&src.sa, &dst.sa, s.th, static_cast<unsigned>(s.tlen), so, s.m, s.optp, s.optlen,
                          &s.opti) != 0)
            return {true, nullptr, nullptr};
        m_freem(s.m);
        return {true, nullptr, nullptr};
    }
    if (s.thflags & TH_RST) {
        syn_cache_reset(&src.sa, &dst.sa, s.th);
        m_freem(s.m);
        return {true, nullptr, nullptr};
    }
    if ((s.thflags & (TH_ACK | TH_SYN)) == TH_ACK) {
        struct socket* so2 = syn_cache_get(&src.sa, &dst.sa, s.th, static_cast<unsigned>(s.toff),
                                           static_cast<unsigned>(s.tlen), so, s.m);
        // The packet went with the attempt, so freeing it or building a reset from it here would
        // use it twice.
        if (so2 == SYN_CACHE_CONSUMED) return {true, nullptr, nullptr};
        if (so2 != nullptr) {
            struct tcpcb* tp = sototcpcb(so2);
            if (tp != nullptr) {
                // The window was scaled earlier with the listener's shift. It is worked out again
                // from the raw header field with the shift of the new connection.
                s.tiwin = static_cast<uint32_t>(s.th->th_win) << tp->snd_wind_shift;
                return {false, tp, so2};
            }
        }
    }
    // Reached by an ACK that yields no connection, by SYN with ACK, and by segments with none of
    // the three bits.
    tcp_statinc(TCP_STAT_BADSYN);
    reply_reset(nullptr, s);
    return {true, nullptr, nullptr};
}

// Answers for a vestige: no block, straight from the received packet.
void vestige_ack(segment& s) {
    // The acknowledgment is the end of the peer's segment, and the sequence number is whatever the
    // peer last acknowledged. Since th_seq and tlen are read here, any trimming must be finished
    // first.
    tcp_respond(nullptr, s.m, s.m, s.th, s.th->th_seq + static_cast<uint32_t>(s.tlen), s.th->th_ack, TH_ACK);
}

void vestige_limited_ack(segment& s) {
    if (ppsratecheck(&tcp_ackdrop_ppslim_last, &tcp_ackdrop_ppslim_count, tcp_ackdrop_ppslim))
        vestige_ack(s);
    else
        m_freem(s.m);
}

// A segment for a connection that left TIME-WAIT early: the vestige keeps
// the old receive next and window and answers as TIME-WAIT would.
void vestige_path(segment& s) {
    // The checksum covers the bytes as sent, so it has to be verified before the fields are
    // swapped to host order.
    if (tcp_input_checksum(s.family, s.m, s.th, s.toff, s.off, s.tlen) != 0) {
        m_freem(s.m);
        return;
    }
    tcp_fields_to_host(s.th);
    struct tcphdr* th = s.th;
    const tcp_seq rcv_nxt = s.vestige.rcv_nxt;
    const uint32_t rcv_wnd = s.vestige.rcv_wnd;
    bool dupseg = false;
    // Signed distance by which the segment starts before the next expected byte. With rcv_nxt
    // 5001, a repeated FIN at 5000 without data gives 1: greater than its length 0, so it is a
    // full duplicate, and its ACK bit then restarts the vestige's timer.
    int32_t todrop = SEQ_SUB(rcv_nxt, th->th_seq);
    if (todrop > 0) {
        if (th->th_flags & TH_SYN) {
            skip_syn(th);
            // The SYN occupies one sequence number, so skipping it uses up one of the numbers to
            // be dropped.
            todrop--;
        }
        // Nothing new is left if the old part covers all the data. When it equals the data length
        // exactly, a FIN still sits at rcv_nxt and is new, so that segment takes the other branch.
        if (todrop > s.tlen || (todrop == s.tlen && (th->th_flags & TH_FIN) == 0)) {
            if (th->th_flags & TH_RST) {
                m_freem(s.m);
                return;
            }
            tcp_statinc(TCP_STAT_RCVDUPPACK);
            tcp_statadd(TCP_STAT_RCVDUPBYTE, static_cast<uint64_t>(s.tlen));
            th->th_flags &= ~(TH_FIN | TH_RST);
            todrop = s.tlen;
            dupseg = true;
        } else {
            // Tested before th_seq is moved: the trim below would bring the segment up to rcv_nxt
            // and make an inexact reset look exact.
            if ((th->th_flags & TH_RST) && th->th_seq != rcv_nxt) {
                vestige_limited_ack(s);
                return;
            }
            tcp_statinc(TCP_STAT_RCVPARTDUPPACK);
            tcp_statadd(TCP_STAT_RCVPARTDUPBYTE, static_cast<uint64_t>(todrop));
        }
        th->th_seq += static_cast<uint32_t>(todrop);
        // The urgent offset counts from th_seq, so it shrinks by the amount th_seq advances. If it
        // pointed into the dropped bytes, the urgent flag goes too.
        if (th->th_urp > todrop) {
            th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
        } else {
            th->th_urp = 0;
            th->th_flags &= ~TH_URG;
        }
        s.tlen -= todrop;
    }
    s.thflags = th->th_flags;
    // Old bytes were trimmed above, so what remains is new data for a socket that no longer
    // exists. The peer is told with a reset.
    if (s.tlen != 0) {
        tcp_statinc(TCP_STAT_RCVAFTERCLOSE);
        reset_now(nullptr, s);
        return;
    }
    todrop = SEQ_SUB(th->th_seq, rcv_nxt + rcv_wnd);
    if (todrop > 0) {
        tcp_statinc(TCP_STAT_RCVPACKAFTERWIN);
        // No block is left that could be restarted for a new connection, so a SYN beyond the old
        // window is refused.
        if ((th->th_flags & TH_SYN) && SEQ_GT(th->th_seq, rcv_nxt)) {
            reset_now(nullptr, s);
            return;
        }
        if (rcv_wnd == 0 && th->th_seq == rcv_nxt) {
            tcp_statinc(TCP_STAT_RCVWINPROBE);
            th->th_flags &= ~(TH_PUSH | TH_FIN);
            dupseg = true;
        } else {
            if (th->th_flags & TH_RST)
                m_freem(s.m);
            else
                vestige_ack(s);
            return;
        }
    }
    // Only a reset at exactly rcv_nxt ends the vestige. One elsewhere gets a rate-limited ACK,
    // from which a genuine peer can learn the right number and reset again.
    if (th->th_flags & TH_RST) {
        if (th->th_seq == rcv_nxt) {
            vtw_del(s.vestige.ctl, s.vestige.vtw);
            m_freem(s.m);
        } else {
            vestige_limited_ack(s);
        }
        return;
    }
    if (th->th_flags & TH_ACK) {
        vtw_restart(&s.vestige);
        vestige_ack(s);
    } else if (dupseg) {
        vestige_ack(s);
    } else {
        m_freem(s.m);
    }
}

// The range [off, off + len) in one writable mbuf, as m_pulldown finds
// it; the first mbuf, where a driver leaves the headers, without its walk.
[[gnu::always_inline]] inline struct mbuf* header_range(struct mbuf* m, int off, int len, int* noff) {
    // Comparing len with m_len - off avoids overflow in off + len. A read-only mbuf is turned down
    // because the header fields are later swapped in place. If m_pulldown fails it has freed the
    // chain, so callers must not free it again.
    if (off >= 0 && len <= m->m_len - off && !M_READONLY(m)) {
        *noff = off;
        return m;
    }
    return m_pulldown(m, off, len, noff);
}

// Acceptance: the headers, their lengths and the fast timestamp layout.
// false when the packet was consumed.
bool accept_segment(segment& s) {
    struct mbuf* m = s.m;
    const int version = *mtod(m, const uint8_t*) >> 4;
    if (version != 4 && version != 6) {
        m_freem(m);
        return false;
    }
    int noff = 0;
    struct mbuf* n = header_range(m, s.toff, sizeof(struct tcphdr), &noff);
    if (n == nullptr) {
        tcp_statinc(TCP_STAT_RCVSHORT);
        return false;
    }
    if (n->m_len < noff + static_cast<int>(sizeof(struct tcphdr))) panic("m_pulldown malfunction");
    s.th = reinterpret_cast<struct tcphdr*>(mtod(n, char*) + noff);
    if (version == 4) {
        s.family = AF_INET;
        s.ip = mtod(m, struct ip*);
        s.ip6 = nullptr;
        // The IPv4 length field is still in network order. At this point tlen counts TCP header
        // and data together; the header is subtracted once its length has been checked.
        s.tlen = ntoh16(s.ip->ip_len) - s.toff;
        s.iptos = s.ip->ip_tos;
        // A length claiming bytes the packet lacks would send the checksum
        // and the trims past its end.
        if (s.toff + s.tlen > m->m_pkthdr.pktlen) {
            tcp_statinc(TCP_STAT_RCVSHORT);
            m_freem(m);
            return false;
        }
    } else {
        s.family = AF_INET6;
        s.ip = nullptr;
        s.ip6 = mtod(m, struct ip6_hdr*);
        // IPv4 segments are looked up under mapped addresses, so a mapped address in a real IPv6
        // header could match the pcb of an IPv4 conversation. An unspecified source can't be
        // answered, and TCP has no multicast.
        if (IN6_IS_ADDR_V4MAPPED(&s.ip6->ip6_src) || IN6_IS_ADDR_V4MAPPED(&s.ip6->ip6_dst) ||
            IN6_IS_ADDR_UNSPECIFIED(&s.ip6->ip6_src) || IN6_IS_ADDR_MULTICAST(&s.ip6->ip6_dst)) {
            m_freem(m);
            return false;
        }
        s.tlen = m->m_pkthdr.pktlen - s.toff;
        // The traffic class lies between the 4-bit version and the 20-bit flow label: 0x60200000
        // >> 20 is 0x602, and the mask leaves 0x02.
        s.iptos = static_cast<int>((ntoh32(s.ip6->ip6_flow) >> 20) & 0xff);
    }
    // The header length is given in 32-bit words: a value of 8 means 32 bytes, 12 of them options.
    // Anything below 20 bytes or beyond the segment is rejected before options are read.
    s.off = s.th->th_off << 2;
    if (s.off < static_cast<int>(sizeof(struct tcphdr)) || s.off > s.tlen) {
        tcp_statinc(TCP_STAT_RCVBADOFF);
        m_freem(m);
        return false;
    }
    s.tlen -= s.off;
    if (s.off > static_cast<int>(sizeof(struct tcphdr))) {
        n = header_range(m, s.toff, s.off, &noff);
        if (n == nullptr) {
            tcp_statinc(TCP_STAT_RCVSHORT);
            return false;
        }
        if (n->m_len < noff + s.off) panic("m_pulldown malfunction");
        // Pulling the options together can move the header, so th and the IP pointer are taken
        // afresh rather than reused.
        s.th = reinterpret_cast<struct tcphdr*>(mtod(n, char*) + noff);
        if (version == 4)
            s.ip = mtod(m, struct ip*);
        else
            s.ip6 = mtod(m, struct ip6_hdr*);
        s.optp = reinterpret_cast<u_char*>(s.th + 1);
        s.optlen = s.off - static_cast<int>(sizeof(struct tcphdr));
        // The usual layout, NOP NOP timestamp, needs no parser.
        if ((s.optlen == TCPOLEN_TSTAMP_APPA || (s.optlen > TCPOLEN_TSTAMP_APPA && s.optp[12] == TCPOPT_EOL)) &&
            be32dec(s.optp) == TCPOPT_TSTAMP_HDR && (s.th->th_flags & TH_SYN) == 0) {
            s.opti.ts_present = 1;
            s.opti.ts_val = be32dec(s.optp + 4);
            s.opti.ts_ecr = be32dec(s.optp + 8);
            // The timestamp has already been read, so the options are cleared and nothing is left
            // to parse.
            s.optp = nullptr;
            s.optlen = 0;
        }
    }
    s.thflags = s.th->th_flags;
    return true;
}

}  // namespace

// The polite form of reset_now: it also stays silent for multicast and broadcast destinations,
// where many hosts could answer one segment. Either way the packet is consumed.
void reply_reset(struct tcpcb* tp, segment& s) {
    if ((s.th->th_flags & TH_RST) || dst_multicast(s) || dst_broadcast(s)) {
        m_freem(s.m);
        return;
    }
    reset_now(tp, s);
}

void reset_now(struct tcpcb* tp, segment& s) {
    struct tcphdr* th = s.th;
    // Answering a reset with a reset could go on for ever between two hosts. The test is repeated
    // here because some callers come directly.
    if (th->th_flags & TH_RST) {
        m_freem(s.m);
        return;
    }
    // The reset must carry numbers the peer will accept. If it sent an ACK, that value becomes our
    // sequence number. Otherwise we send sequence 0 and acknowledge what arrived: a SYN at 1000
    // without data is answered with ack 1001.
    if (th->th_flags & TH_ACK) {
        (void)tcp_respond(tp, s.m, s.m, th, 0, th->th_ack, TH_RST);
    } else {
        tcp_seq ack = th->th_seq + static_cast<uint32_t>(s.tlen);
        if (th->th_flags & TH_SYN) ack++;
        (void)tcp_respond(tp, s.m, s.m, th, ack, 0, TH_RST | TH_ACK);
    }
}

void limited_reset(struct tcpcb* tp, segment& s) {
    if (ppsratecheck(&tcp_rst_ppslim_last, &tcp_rst_ppslim_count, tcp_rst_ppslim))
        reply_reset(tp, s);
    else
        m_freem(s.m);
}

}  // namespace tcp_in

using tcp_in::segment;

extern "C" {

// Swaps in place, so each call must be matched to the header's current order; a second call undoes
// the first, which is how tcp_fields_to_net works. The ports stay in network order.
void tcp_fields_to_host(struct tcphdr* th) {
    th->th_seq = __builtin_bswap32(th->th_seq);
    th->th_ack = __builtin_bswap32(th->th_ack);
    th->th_win = __builtin_bswap16(th->th_win);
    th->th_urp = __builtin_bswap16(th->th_urp);
}

void tcp_fields_to_net(struct tcphdr* th) { tcp_fields_to_host(th); }

int tcp_input_checksum(int af, struct mbuf* m, const struct tcphdr* th, int toff, int off, int tlen) {
    (void)th;
    struct ifnet* rcvif = m->m_pkthdr.rcvif;
    const uint32_t rx = rcvif != nullptr ? rcvif->if_csum_flags_rx : 0;
    bool good;
    if (af == AF_INET) {
        // The hardware's TCP flag counts only if the receiving interface has that offload enabled.
        // Otherwise it is masked out, none of the hardware cases match, and the sum is skipped for
        // loopback or done in software.
        const uint32_t f = m->m_pkthdr.csum_flags &
                           (M_CSUM_DATA | M_CSUM_TCP_UDP_BAD | ((rx & M_CSUM_TCPv4) != 0 ? M_CSUM_TCPv4 : 0));
        if (f == (M_CSUM_TCPv4 | M_CSUM_TCP_UDP_BAD)) {
            good = false;
        } else if (f == (M_CSUM_TCPv4 | M_CSUM_DATA)) {
            uint32_t sum = m->m_pkthdr.csum_data;
            // Some hardware sums only the TCP bytes. The pseudo-header, made of both addresses,
            // the protocol and the TCP length, then has to be added here.
            if (m->m_pkthdr.csum_flags & M_CSUM_NO_PSEUDOHDR) {
                const struct ip* ip = mtod(m, const struct ip*);
                const uint32_t src = __builtin_bswap32(ip->ip_src.s_addr);
                const uint32_t dst = __builtin_bswap32(ip->ip_dst.s_addr);
                const uint32_t rest =
                    (m->m_pkthdr.csum_data + static_cast<uint32_t>(tlen + off) + tcp_in::kTcpProto) & 0xffff;
                sum = tcp_in::fold16(static_cast<uint64_t>(src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) +
                             rest);
            }
            // A sum that includes the checksum field itself comes to 0xffff when the data is
            // intact.
            good = (sum ^ 0xffff) == 0;
        } else if (f == M_CSUM_TCPv4) {
            good = true;
        } else if (rcvif != nullptr && (rcvif->if_flags & IFF_LOOPBACK) != 0 && tcp_do_loopback_cksum == 0) {
            good = true;
        } else {
            good = in4_cksum(m, tcp_in::kTcpProto, toff, tlen + off) == 0;
        }
    } else if (af == AF_INET6) {
        const uint32_t f = m->m_pkthdr.csum_flags &
                           (M_CSUM_DATA | M_CSUM_TCP_UDP_BAD | ((rx & M_CSUM_TCPv6) != 0 ? M_CSUM_TCPv6 : 0));
        if (f == M_CSUM_TCPv6)
            good = true;
        else if (f == (M_CSUM_TCPv6 | M_CSUM_TCP_UDP_BAD))
            good = false;
        else if ((m->m_flags & M_LOOP) != 0 && tcp_do_loopback_cksum == 0)
            good = true;
        else
            good = in6_cksum(m, tcp_in::kTcpProto, static_cast<uint32_t>(toff), static_cast<uint32_t>(tlen + off)) == 0;
    } else {
        good = true;
    }
    // A bad sum is only counted here; the caller still owns the packet and must free it.
    if (good) return 0;
    tcp_statinc(TCP_STAT_RCVBADSUM);
    return -1;
}

int tcp6_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    if (m->m_flags & M_ANYCAST6) {
        if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr))) {
            m = m_pullup(m, sizeof(struct ip6_hdr));
            *mp = m;
            // m_pullup frees the packet when it fails, so there is nothing to free here.
            if (m == nullptr) {
                tcp_statinc(TCP_STAT_RCVSHORT);
                return tcp_in::kIp6Done;
            }
        }
        icmp6_error(m, tcp_in::kIcmp6DstUnreach, tcp_in::kIcmp6UnreachAddr, tcp_in::kIp6DstOffset);
        return tcp_in::kIp6Done;
    }
    // Extension headers pulled together across buffers can leave the TCP
    // header, read in place, at any address of a later buffer: unless the
    // whole header sits aligned in the first buffer, the packet is copied
    // into fresh storage, where it starts aligned.
    const int off = *offp;
    bool scattered = (reinterpret_cast<uintptr_t>(mtod(m, char*) + off) & 3) != 0 ||
                     m->m_len < off + static_cast<int>(sizeof(struct tcphdr));
    if (!scattered) {
        // The upper half of byte 12 is the header length in words: 0x80 gives 8 << 2 = 32. Reading
        // it is possible because the first test found the fixed 20 bytes in this buffer.
        const int thlen = (mtod(m, const uint8_t*)[off + 12] >> 4) << 2;
        // A header claiming to extend past the packet isn't worth a copy, since accept_segment
        // rejects it by its length.
        scattered = m->m_len < off + thlen && off + thlen <= m->m_pkthdr.pktlen;
    }
    if (scattered) {
        struct mbuf* d = m_defrag(m, MBUF_NOWAIT);
        if (d == nullptr) {
            // m_defrag leaves the original packet alone when it fails, so it has to be freed here.
            m_freem(m);
            *mp = nullptr;
            tcp_statinc(TCP_STAT_RCVSHORT);
            return tcp_in::kIp6Done;
        }
        *mp = m = d;
    }
    tcp_input(m, *offp, proto);
    return tcp_in::kIp6Done;
}

void tcp_input(struct mbuf* m, int toff, int proto) {
    (void)proto;
    tcp_statinc(TCP_STAT_RCVTOTAL);
    segment s;  // no braces: the vestige record is not cleared
    s.m = m;
    s.toff = toff;
    s.vestige.valid = 0;
    if (m->m_flags & (M_BCAST | M_MCAST | M_ANYCAST6)) {
        m_freem(m);
        return;
    }
    if (!tcp_in::accept_segment(s)) return;

    bool checked = false;
    // Runs at most twice. The second pass happens only after connection_input asks for a new
    // lookup.
    for (int pass = 0;; pass++) {
        struct pcb_header* ph = tcp_in::lookup(s);
        if (ph == nullptr) {
            if (s.vestige.valid) {
                tcp_in::vestige_path(s);
                return;
            }
            tcp_statinc(TCP_STAT_NOPORT);
            if (tcp_log_refused && (s.thflags & (TH_SYN | TH_ACK | TH_RST)) == TH_SYN) tcp_in::log_refused(s);
            // The reset is computed from th_seq and th_ack, so they must be in host order first.
            tcp_fields_to_host(s.th);
            tcp_in::limited_reset(nullptr, s);
            return;
        }
        // Both families are tested because an IPv4 segment may have matched an in6pcb, for which
        // the cast would be wrong. A min_ttl of 0 lets everything through.
        if (ph->family == AF_INET && s.family == AF_INET &&
            s.ip->ip_ttl < reinterpret_cast<struct inpcb*>(ph)->min_ttl) {
            m_freem(s.m);
            return;
        }
        auto* tp = static_cast<struct tcpcb*>(ph->proto_pcb);
        struct socket* so = ph->socket;
        if (tp == nullptr) {
            tcp_fields_to_host(s.th);
            tcp_in::limited_reset(nullptr, s);
            return;
        }
        if (tp->state == TCPS_CLOSED) {
            m_freem(s.m);
            return;
        }
        // A segment looked up again is already verified and in host order.
        if (!checked) {
            if (tcp_input_checksum(s.family, s.m, s.th, s.toff, s.off, s.tlen) != 0) {
                m_freem(s.m);
                return;
            }
            checked = true;
        }
        tcp_fields_to_host(s.th);
        s.tiwin = s.th->th_win;
        // The window in a SYN is never scaled, as scaling is still being negotiated there.
        if ((s.thflags & TH_SYN) == 0) s.tiwin <<= tp->snd_wind_shift;
        if (ph->family == AF_INET6 && s.family == AF_INET6) {
            auto* in6p = reinterpret_cast<struct in6pcb*>(ph);
            if (in6p->flags & tcp_in::kIn6RecvControlMask) {
                // The stored control data describes the latest segment only, so the old chain is
                // freed before a new one is built.
                m_freem(in6p->options);
                in6p->options = nullptr;
                ip6_savecontrol(in6p, &in6p->options, s.ip6, s.m);
            }
        }
        if (so->so_options & SO_ACCEPTCONN) {
            tcp_in::listen_result r = tcp_in::listen_path(s, so);
            if (r.done) return;
            // The segment that completed the handshake continues below as the new connection's
            // first input, so its data isn't lost.
            tp = r.tp;
            so = r.so;
        }
        if (tcp_in::connection_input(tp, so, s) != tcp_in::verdict::relookup) return;
        // A new SYN for a connection in TIME-WAIT: its block is gone; the
        // listener (or nobody) takes the segment.  Once is enough.
        if (pass > 0) {
            m_freem(s.m);
            return;
        }
        // Each pass expects wire order at its start, because every route out of the lookup swaps
        // the fields itself. The vestige flag is cleared too, so that an old match can't be
        // mistaken for a new one.
        tcp_fields_to_net(s.th);
        s.vestige.valid = 0;
    }
}

}  // extern "C"
