// TCP output: decides whether a segment is due and what it carries (new
// or retransmitted data, SACK hole retransmissions, SYN, FIN, window
// updates, ACKs, probes), builds header and options from the
// connection's template and hands the packet to IP; arms the retransmit
// and persist timers.

#include "lib/libkern/libkern.h"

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
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_offload.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

#ifndef IFCAP_TSOv6
#define IFCAP_TSOv6 0x40000
#endif

extern "C" {

const uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK,  // CLOSED
    0,                // LISTEN
    TH_SYN,           // SYN-SENT
    TH_SYN | TH_ACK,  // SYN-RECEIVED
    TH_ACK,           // ESTABLISHED
    TH_ACK,           // CLOSE-WAIT
    TH_FIN | TH_ACK,  // FIN-WAIT-1
    TH_FIN | TH_ACK,  // CLOSING
    TH_FIN | TH_ACK,  // LAST-ACK
    TH_ACK,           // FIN-WAIT-2
    TH_ACK,           // TIME-WAIT
};

int tcp_cwm = 0;
int tcp_cwm_burstsize = 4;

}  // extern "C"

namespace {

constexpr int kMaxBurst = 4;
constexpr uint32_t kIPv6MinMTU = 1280;

struct segsize {
    uint32_t tx;  // what we send
    uint32_t rx;  // what we expect to receive
    bool alwaysfrag;
    struct rtentry* rt;
};

inline uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }
inline long minl(long a, long b) { return a < b ? a : b; }


// The foreign address is on a directly attached network.
bool foreign_is_local(struct tcpcb* tp) {
    if (tp->inpcb != nullptr) return in_localaddr(inpcb_faddr(tp->inpcb)) != 0;
    if (tp->in6pcb != nullptr) {
        const struct in6_addr* fa = &in6pcb_faddr(tp->in6pcb);
        if (IN6_IS_ADDR_V4MAPPED(fa)) {
            struct in_addr a;
            memcpy(&a, &fa->s6_addr[12], 4);
            return in_localaddr(a) != 0;
        }
        return in6_localaddr(fa) != 0;
    }
    return false;
}

// Segment sizes from the route and the options in use.  0, or EMSGSIZE
// when the headers leave no room for a byte of data.
// softnet_lock is held, the socket's lock under another name.
int segment_size(struct tcpcb* tp, struct socket* so, int hdrlen, segsize* out) NO_THREAD_SAFETY_ANALYSIS {
    struct inpcb* inp = tp->inpcb;
    struct in6pcb* in6p = tp->in6pcb;
    long size = tcp_mssdflt;
    out->alwaysfrag = false;
    struct rtentry* rt = inp != nullptr ? in_pcbrtentry(inp) : in6_pcbrtentry(in6p);
    out->rt = rt;
    if (rt != nullptr && rt->rt_ifp != nullptr) {
        struct ifnet* ifp = rt->rt_ifp;
        const uint64_t mtu = rt->rt_rmx.rmx_mtu;
        if (tp->mtudisc && mtu != 0) {
            if (in6p == nullptr || mtu >= kIPv6MinMTU) {
                size = static_cast<long>(mtu) - hdrlen;
            } else {
                // Below the IPv6 minimum every packet carries a fragment header.
                size = static_cast<long>(kIPv6MinMTU - 8) - hdrlen;
                out->alwaysfrag = true;
            }
        } else if (ifp->if_flags & IFF_LOOPBACK) {
            size = static_cast<long>(ifp->if_mtu) - hdrlen;
        } else if (inp != nullptr && (tp->mtudisc || in_localaddr(inpcb_faddr(inp)))) {
            size = static_cast<long>(ifp->if_mtu) - hdrlen;
        } else if (in6p != nullptr) {
            if (IN6_IS_ADDR_V4MAPPED(&in6pcb_faddr(in6p))) {
                if (tp->mtudisc || foreign_is_local(tp)) size = static_cast<long>(ifp->if_mtu) - hdrlen;
            } else {
                uint32_t m = kIPv6MinMTU;
                if (tp->mtudisc) {
                    m = static_cast<uint32_t>(ifp->if_mtu);
                    const uint32_t link = nd6_linkmtu_of(ifp);
                    const uint32_t maxmtu = nd6_maxmtu_of(ifp);
                    if (link != 0 && link < m)
                        m = link;
                    else if (maxmtu != 0 && maxmtu < m)
                        m = maxmtu;
                }
                size = static_cast<long>(m) - hdrlen;
            }
        }
    }
    long optlen = tcp_optlen(tp);
    if (inp != nullptr) optlen += ip_optlen(inp);
    if (in6p != nullptr && tp->family == AF_INET6) optlen += ip6_optlen(in6p);
    size -= optlen;
    // No room for data, or a peer (or socket option) segment size that the
    // options eat up: a zero segment size would send empty segments in a
    // loop.
    if (size <= 0 || tp->peer_mss <= optlen) return EMSGSIZE;
    uint32_t tx = min32(static_cast<uint32_t>(size), tp->peer_mss - static_cast<uint32_t>(optlen));
    const uint32_t half = static_cast<uint32_t>(so->so_snd.sb_hiwat / 2);
    if (half <= tx) tx = half;  // a segment never exceeds half the send buffer
    if (tx == 0) return EMSGSIZE;
    out->tx = tx;
    out->rx = tp->our_mss > optlen ? min32(static_cast<uint32_t>(size), tp->our_mss - static_cast<uint32_t>(optlen))
                                   : static_cast<uint32_t>(size);
    return 0;
}

// Copies len bytes at send-buffer offset off behind the header in m, or
// chains a copy; false when mbufs ran out.
bool attach_data(struct tcpcb* tp, struct sockbuffer* sb, struct mbuf* m, long off, long len) {
    if (off == 0 || tp->t_lastm == nullptr || off != tp->sndhint_data_off + tp->sndhint_len) {
        tp->t_lastm = sb->sb_mb;
        tp->sndhint_mbuf_off = static_cast<int>(off);
    } else {
        tp->sndhint_mbuf_off += tp->sndhint_len;
    }
    while (tp->sndhint_mbuf_off > 0) {
        if (tp->t_lastm == nullptr) panic("tp->t_lastm == NULL");
        if (tp->sndhint_mbuf_off < tp->t_lastm->m_len) break;
        tp->sndhint_mbuf_off -= tp->t_lastm->m_len;
        tp->t_lastm = tp->t_lastm->m_next;
    }
    if (tp->t_lastm == nullptr) panic("tp->t_lastm == NULL");
    tp->sndhint_data_off = static_cast<int>(off);
    tp->sndhint_len = static_cast<int>(len);
    if (M_TRAILINGSPACE(m) >= len) {
        m_copydata(tp->t_lastm, tp->sndhint_mbuf_off, static_cast<int>(len), mtod(m, uint8_t*) + m->m_len);
        m->m_len += static_cast<int>(len);
        return true;
    }
    m->m_next = m_copym(tp->t_lastm, tp->sndhint_mbuf_off, static_cast<int>(len), MBUF_NOWAIT);
    return m->m_next != nullptr;
}

// A packet-header mbuf with room for hdr bytes behind the link header.
struct mbuf* header_mbuf(int hdr) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (m == nullptr) return nullptr;
    if (hdr + max_linkhdr > MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    m->m_data += max_linkhdr;
    m->m_len = hdr;
    return m;
}

// The SACK option's blocks: the pending D-SACK block first, then the
// reassembly entries most recently changed first.
int sack_blocks(struct tcpcb* tp, int n, uint8_t* p) {
    int k = 0;
    if (tp->sack_rcv_flags & TCPSACK_DSACK_PENDING) {
        be32enc(p, tp->dsack_block.start);
        be32enc(p + 4, tp->dsack_block.end);
        tp->sack_rcv_flags &= ~TCPSACK_DSACK_PENDING;
        p += 8;
        k++;
    }
    for (struct tcp_reass_entry* e : itailq<&tcp_reass_entry::time_link>(tp->time_queue)) {
        if (k >= n) break;
        be32enc(p, e->seg_seq);
        be32enc(p + 4, e->seg_seq + e->seg_len + ((e->seg_flags & TH_FIN) ? 1 : 0));
        p += 8;
        k++;
    }
    // Fewer entries than counted: zero blocks would claim sequence 0..0.
    for (; k < n; k++, p += 8) memset(p, 0, 8);
    return n;
}

inline void reass_busy(struct tcpcb* tp, bool on) {
    splnet_scope s;
    if (on)
        tp->flags |= TCPF_REASS_BUSY;
    else
        tp->flags &= ~TCPF_REASS_BUSY;
}

}  // namespace

extern "C" {

void tcp_setpersist(struct tcpcb* tp) {
    if (tcp_timer_isarmed(tp, TCPT_REXMT)) panic("tcp_output REXMT");
    // SRTT + 2 RTTVAR in slow ticks.
    uint32_t t = static_cast<uint32_t>(((tp->srtt >> 2) + tp->rttvar) >> 3);
    if (static_cast<int32_t>(t) < 0) t = 0;
    if (t < tp->rtt_min) t = tp->rtt_min;
    const uint64_t scaled = uint64_t{t} * static_cast<uint32_t>(tcp_backoff[tp->rexmt_shift]);
    const uint32_t v = scaled > TCPTV_PERSMAX ? TCPTV_PERSMAX : static_cast<uint32_t>(scaled);
    tcp_timer_arm(tp, TCPT_PERSIST, TCPT_RANGESET(v, TCPTV_PERSMIN, TCPTV_PERSMAX));
    if (tp->rexmt_shift < TCP_MAXRXTSHIFT) tp->rexmt_shift++;
}

}  // extern "C"

namespace {

// What one call works with: the connection, its route and segment sizes.
struct out_conn {
    struct tcpcb* tp;
    struct inpcb* inp;
    struct in6pcb* in6p;
    struct socket* so;
    struct route_cache* ro;
    int hdrlen;
    segsize ss;
    bool use_tso;
    bool idle;
};

// One segment: what it carries and, once built, its header's parts.
struct out_seg {
    struct sockbuffer* sb;
    long count;
    bool tso;
    int nsack;
    uint32_t seglen;
    int flags;
    long off;
    long win;
    int sack_bytes_rxmt;
    struct sack_hole* p;
    bool sack_rxmit;
    long len;
    bool sendalot;
    long rwin;
    long maxrwin;
    int optlen;
    int hdr;
    uint8_t ecn;
    bool rxmit_advanced;
    long w;
};

// ---- Before the first segment.

// The connection, its header length and segment sizes, and the windows
// rescaled to them; 0, or why nothing can be sent.
int output_begin(struct tcpcb* tp, out_conn& c) {
    c.tp = tp;
    c.inp = tp->inpcb;
    c.in6p = tp->in6pcb;
    if (tp->family == AF_INET) {
        if (c.inp == nullptr && c.in6p == nullptr) return EINVAL;
        c.hdrlen = static_cast<int>(sizeof(struct ip) + sizeof(struct tcphdr));
    } else if (tp->family == AF_INET6) {
        if (c.in6p == nullptr) return EINVAL;
        c.hdrlen = static_cast<int>(sizeof(struct ip6_hdr) + sizeof(struct tcphdr));
    } else {
        return EAFNOSUPPORT;
    }
    c.so = c.inp != nullptr ? c.inp->head.socket : c.in6p->head.socket;
    c.ro = c.inp != nullptr ? &c.inp->route : &c.in6p->route;

    segsize ss;
    if (int error = segment_size(tp, c.so, c.hdrlen, &ss)) return error;
    c.ss = ss;
    const uint32_t txsegsize = c.ss.tx;
    if (txsegsize != tp->seg_size) {
        if (txsegsize < tp->seg_size && tp->seg_size != 0) {
            // Keep whole segments of the windows.
            tp->cwnd = max32(txsegsize, txsegsize * (tp->cwnd / tp->seg_size));
            tp->ssthresh = max32(txsegsize, txsegsize * (tp->ssthresh / tp->seg_size));
        }
        tp->seg_size = static_cast<uint16_t>(txsegsize);
    }

    c.use_tso = false;
    if (struct rtentry* vrt = rtcache_validate(c.ro); vrt != nullptr && !c.ss.alwaysfrag)
        c.use_tso = (vrt->rt_ifp->if_capenable & (c.inp != nullptr ? IFCAP_TSOv4 : IFCAP_TSOv6)) != 0;

    c.idle = tp->snd_max == tp->snd_una;
    if (tcp_cwm == 0) {
        if (c.idle && tcp_now - tp->last_rcv_time >= tp->rexmt_cur) {
            // Idle past a retransmit timeout: restart from the initial window.
            int iw = foreign_is_local(tp) ? tcp_init_win_local : tcp_init_win;
            if (iw < 0) iw = 0;
            if (iw > 10) iw = 10;
            const uint32_t cap = max32(2 * txsegsize, static_cast<uint32_t>(tcp_init_win_max[iw]));
            tp->cwnd = min32(tp->cwnd, min32(static_cast<uint32_t>(iw) * txsegsize, cap));
        }
    } else {
        tp->cwnd = min32(tp->cwnd, txsegsize * static_cast<uint32_t>(tcp_cwm_burstsize) + (tp->snd_nxt - tp->snd_una));
    }
    return 0;
}

// ---- Deciding what and whether to send.

// The state's flags, the offset into the send buffer and the usable window;
// room for the SACK blocks comes off the segment.  Holds the reassembly
// queue busy until the options are written.
void decide_start(const out_conn& c, out_seg& g) {
    struct tcpcb* tp = c.tp;
    g.sb = &c.so->so_snd;
    g.count = static_cast<long>(g.sb->sb_cc);
    g.tso = c.use_tso && (tp->flags & (TCPF_ECN_SEND_CWR | TCPF_ECN_SEND_ECE)) == 0;
    reass_busy(tp, true);

    g.nsack = tcp_sack_numblks(tp);
    g.seglen = c.ss.tx;
    if (g.nsack > 0) {
        const uint32_t sackopt = static_cast<uint32_t>(g.nsack) * TCPOLEN_SACK + 4;
        // Equal would leave segments without a byte of data.
        if (c.ss.tx <= sackopt) {
            g.nsack = 0;
        } else {
            g.seglen = c.ss.tx - sackopt;
            if (tp->sack_rcv_flags & TCPSACK_DSACK_PENDING) g.tso = false;
        }
    }

    g.flags = tcp_outflags[tp->state];
    g.off = SEQ_SUB(tp->snd_nxt, tp->snd_una);
    g.win = min32(tp->snd_wnd, tp->cwnd);
    g.sack_bytes_rxmt = 0;
    g.p = nullptr;
    g.sack_rxmit = false;
    g.len = 0;
}

// With SACK on: the next hole below recover to resend, if any.
void decide_sack_hole(const out_conn& c, out_seg& g) {
    struct tcpcb* tp = c.tp;
    if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
        tcp_sack_adjust(tp);
        g.off = SEQ_SUB(tp->snd_nxt, tp->snd_una);
        g.win = min32(tp->snd_wnd, tp->cwnd);
    }
    if (tp->partial_acks >= 0) {
        int rxmt = 0;
        g.p = tcp_sack_output(tp, &rxmt);
        g.sack_bytes_rxmt = rxmt;
    }
    if (g.p == nullptr) return;
    long cwin = static_cast<long>(min32(tp->snd_wnd, tp->cwnd)) - g.sack_bytes_rxmt;
    if (cwin < 0) cwin = 0;
    if (SEQ_LEQ(g.p->sh_end, tp->recover)) {
        g.len = minl(SEQ_SUB(g.p->sh_end, g.p->sh_rxmit), cwin);
    } else if (SEQ_GEQ(g.p->sh_rxmit, tp->recover)) {
        g.p = nullptr;  // nothing below recover to retransmit
        g.len = 0;
    } else {
        g.len = minl(SEQ_SUB(tp->recover, g.p->sh_rxmit), cwin);
    }
    if (g.p != nullptr) {
        g.off = SEQ_SUB(g.p->sh_rxmit, tp->snd_una);
        if (g.off + g.len > g.count) g.len = g.count - g.off;
        g.sack_rxmit = g.len > 0;
    }
    if (!g.sack_rxmit) {
        // New data then goes from snd_nxt, not from the hole.
        g.p = nullptr;
        g.len = 0;
        g.off = SEQ_SUB(tp->snd_nxt, tp->snd_una);
    }
}

// How many new bytes the windows let go, and whether the FIN may go too.
void decide_length(const out_conn& c, out_seg& g) {
    struct tcpcb* tp = c.tp;
    if (tp->force_send) {
        if (g.win == 0) {
            // A probe of one byte; a FIN only when no data is left.
            if (g.off < g.count) g.flags &= ~TH_FIN;
            g.win = 1;
        } else {
            tcp_timer_disarm(tp, TCPT_PERSIST);
            tp->rexmt_shift = 0;
        }
    }

    if (!g.sack_rxmit) {
        if ((tp->flags & TCPF_SACK_ON) == 0 || tp->partial_acks < 0) {
            g.len = minl(g.count, g.win) - g.off;
            if (g.win < g.count) g.flags &= ~TH_FIN;
        } else {
            // In recovery, new data past the holes within the remaining cwnd.
            g.len = minl(g.count, tp->snd_wnd) - g.off;
            if (static_cast<long>(tp->snd_wnd) < g.count) g.flags &= ~TH_FIN;
            if (g.len > 0) {
                // Signed: the retransmissions may have used up more.
                const long cwin = static_cast<int32_t>(tp->cwnd - (tp->snd_nxt - tp->recovery_new_data) -
                                                       static_cast<uint32_t>(g.sack_bytes_rxmt));
                if (cwin < 0) {
                    g.len = 0;
                    g.flags &= ~TH_FIN;
                } else if (cwin < g.len) {
                    g.len = cwin;
                    g.flags &= ~TH_FIN;
                }
            }
        }
    }

    if (g.len < 0) {
        // The window shrank below what was sent (or the FIN is out).
        g.flags &= ~TH_FIN;
        g.len = 0;
        if (g.win == 0) {
            tcp_timer_disarm(tp, TCPT_REXMT);
            tp->rexmt_shift = 0;
            tp->snd_nxt = tp->snd_una;
            if (!tcp_timer_isarmed(tp, TCPT_PERSIST)) tcp_setpersist(tp);
        }
    }
}

// A send buffer kept nearly full by a large window grows by a step.
void grow_send_buffer(const out_conn& c, out_seg& g) {
    struct tcpcb* tp = c.tp;
    struct sockbuffer* sb = g.sb;
    const u_long hw = sb->sb_hiwat;
    if (hw <= (tp->snd_wnd / 4) * 5 && sb->sb_cc >= (hw / 8) * 7 &&
        sb->sb_cc < static_cast<u_long>(tcp_autosndbuf_max) && g.count + SEQ_SUB(tp->snd_una, tp->snd_nxt) <= g.win) {
        u_long want = hw + static_cast<u_long>(tcp_autosndbuf_inc);
        if (want > static_cast<u_long>(tcp_autosndbuf_max)) want = static_cast<u_long>(tcp_autosndbuf_max);
        if (sbreserve(sb, want, c.so) == 0) sb->sb_flags &= ~SB_AUTOSIZE;
    }
}

// The length cut to one segment, or to whole segments for the interface
// to cut; more to send after this one when it was cut.
void decide_segment(const out_conn& c, out_seg& g) {
    if (g.len > static_cast<long>(g.seglen)) {
        if (g.tso) {
            // Room for the largest headers: the IP length is 16 bits.
            g.len = minl(g.len, IP_MAXPACKET - c.hdrlen - MAX_TCPOPTLEN);
            g.len -= g.len % static_cast<long>(g.seglen);
            if (g.len <= static_cast<long>(g.seglen)) g.tso = false;
        } else {
            g.len = g.seglen;
        }
        g.flags &= ~TH_FIN;
        g.sendalot = true;
    } else {
        g.sendalot = g.sack_rxmit;
        g.tso = false;
    }
    if (g.sack_rxmit &&
        SEQ_LT(g.p->sh_rxmit + static_cast<uint32_t>(g.len), c.tp->snd_una + static_cast<uint32_t>(g.count)))
        g.flags &= ~TH_FIN;
}

// Data worth a segment (Nagle), a window update worth telling, or a
// flag or ACK that must go; notes the receive space the header offers.
// softnet_lock is held, the socket's lock under another name.
bool decide_worth_sending(const out_conn& c, out_seg& g) NO_THREAD_SAFETY_ANALYSIS {
    struct tcpcb* tp = c.tp;
    struct socket* so = c.so;
    g.rwin = sbspace(&so->so_rcv);
    g.maxrwin = static_cast<long>(TCP_MAXWIN) << tp->rcv_wind_shift;

    const long len = g.len;
    if (len > 0) {
        if (len >= static_cast<long>(g.seglen)) return true;
        // Nagle: a short segment only when nothing is outstanding.
        if ((so->so_state & SS_MORETOCOME) == 0 && (c.idle || (tp->flags & TCPF_NO_DELAY)) && g.off + len >= g.count)
            return true;
        if (tp->force_send) return true;
        if (len >= static_cast<long>(tp->max_peer_wnd / 2)) return true;
        if (SEQ_LT(tp->snd_nxt, tp->snd_max)) return true;
        if (g.sack_rxmit) return true;
    }
    if (g.rwin > 0) {
        const long adv = minl(g.rwin, g.maxrwin) - SEQ_SUB(tp->rcv_adv_edge, tp->rcv_nxt);
        if (adv >= 2 * static_cast<long>(c.ss.rx) || 2 * adv >= static_cast<long>(so->so_rcv.sb_hiwat)) return true;
    }
    return (tp->flags & TCPF_ACK_NOW) || (g.flags & (TH_SYN | TH_RST | TH_FIN)) || SEQ_GT(tp->snd_up, tp->snd_una);
}

// Nothing goes: a timer makes sure something will.
void arm_idle_timers(const out_conn& c, const out_seg& g) {
    struct tcpcb* tp = c.tp;
    if ((tp->flags & TCPF_SACK_ON) && SEQ_GT(tp->snd_max, tp->snd_una) && !tcp_timer_isarmed(tp, TCPT_REXMT) &&
        !tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    } else if (g.count != 0 && !tcp_timer_isarmed(tp, TCPT_REXMT) && !tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        tp->rexmt_shift = 0;
        tcp_setpersist(tp);
    }
    reass_busy(tp, false);
}

// The next segment's plan; false when none goes now.
bool decide(const out_conn& c, out_seg& g) {
    decide_start(c, g);
    if (c.tp->flags & TCPF_SACK_ON) decide_sack_hole(c, g);
    decide_length(c, g);
    if (tcp_do_autosndbuf && (g.sb->sb_flags & SB_AUTOSIZE)) grow_send_buffer(c, g);
    decide_segment(c, g);
    if (decide_worth_sending(c, g)) return true;
    arm_idle_timers(c, g);
    return false;
}

// ---- Options.

// The segment's options (MSS, window scale and SACK permitted on a SYN,
// timestamps, SACK blocks); frees the reassembly queue again.
// softnet_lock is held, the socket's lock under another name.
void build_options(const out_conn& c, out_seg& g, uint8_t* opt) NO_THREAD_SAFETY_ANALYSIS {
    struct tcpcb* tp = c.tp;
    const int flags = g.flags;
    int optlen = 0;
    if (flags & TH_SYN) {
        tp->snd_nxt = tp->iss;
        tp->our_mss =
            static_cast<uint16_t>(tcp_mss_to_advertise(c.ss.rt != nullptr ? c.ss.rt->rt_ifp : nullptr, tp->family));
        if ((tp->flags & TCPF_NO_OPTIONS) == 0) {
            opt[0] = TCPOPT_MAXSEG;
            opt[1] = TCPOLEN_MAXSEG;
            be16enc(opt + 2, tp->our_mss);
            optlen = 4;
            if ((tp->flags & TCPF_WSCALE_REQUESTED) && ((flags & TH_ACK) == 0 || (tp->flags & TCPF_WSCALE_RECEIVED))) {
                opt[optlen++] = TCPOPT_NOP;
                opt[optlen++] = TCPOPT_WINDOW;
                opt[optlen++] = TCPOLEN_WINDOW;
                opt[optlen++] = tp->req_rcv_shift;
            }
            if (tcp_do_sack) {
                opt[optlen++] = TCPOPT_SACK_PERMITTED;
                opt[optlen++] = TCPOLEN_SACK_PERMITTED;
                opt[optlen++] = TCPOPT_NOP;
                opt[optlen++] = TCPOPT_NOP;
            }
        }
    }
    if ((tp->flags & (TCPF_TS_REQUESTED | TCPF_NO_OPTIONS)) == TCPF_TS_REQUESTED && (flags & TH_RST) == 0 &&
        ((flags & (TH_SYN | TH_ACK)) == TH_SYN || (tp->flags & TCPF_TS_RECEIVED))) {
        const uint32_t tsval = tcp_now - tp->ts_base;
        be32enc(opt + optlen, TCPOPT_TSTAMP_HDR);
        be32enc(opt + optlen + 4, tsval);
        be32enc(opt + optlen + 8, tp->ts_recent);
        optlen += TCPOLEN_TSTAMP_APPA;
        if (tp->rcvbuf_auto_ts == 0 && (c.so->so_rcv.sb_flags & SB_AUTOSIZE)) tp->rcvbuf_auto_ts = tsval;
    }
    if (g.nsack > 0 && optlen + g.nsack * TCPOLEN_SACK + 4 < MAX_TCPOPTLEN) {
        opt[optlen++] = TCPOPT_NOP;
        opt[optlen++] = TCPOPT_NOP;
        opt[optlen++] = TCPOPT_SACK;
        opt[optlen++] = static_cast<uint8_t>(g.nsack * TCPOLEN_SACK + 2);
        optlen += sack_blocks(tp, g.nsack, opt + optlen) * TCPOLEN_SACK;
    }
    g.optlen = optlen;
    reass_busy(tp, false);
}

// ---- The header.

// The packet with its data, counted; nullptr when mbufs ran out.
struct mbuf* build_packet(const out_conn& c, out_seg& g) {
    struct tcpcb* tp = c.tp;
    g.hdr = c.hdrlen + g.optlen;
    if (g.len <= 0) {
        if (tp->flags & TCPF_ACK_NOW)
            tcp_statinc(TCP_STAT_SNDACKS);
        else if (g.flags & (TH_SYN | TH_FIN | TH_RST))
            tcp_statinc(TCP_STAT_SNDCTRL);
        else if (SEQ_GT(tp->snd_up, tp->snd_una))
            tcp_statinc(TCP_STAT_SNDURG);
        else
            tcp_statinc(TCP_STAT_SNDWINUP);
        return header_mbuf(g.hdr);
    }
    if (tp->force_send && g.len == 1) {
        tcp_statinc(TCP_STAT_SNDPROBE);
    } else if (g.sack_rxmit || SEQ_LT(tp->snd_nxt, tp->snd_max)) {
        // A hole is resent from its own position; snd_nxt stays put.
        tp->rexmit_packets++;
        tcp_statinc(TCP_STAT_SNDREXMITPACK);
        tcp_statadd(TCP_STAT_SNDREXMITBYTE, static_cast<uint64_t>(g.len));
    } else {
        tcp_statinc(TCP_STAT_SNDPACK);
        tcp_statadd(TCP_STAT_SNDBYTE, static_cast<uint64_t>(g.len));
    }
    struct mbuf* m = header_mbuf(g.hdr);
    if (m == nullptr) return nullptr;
    if (!attach_data(tp, g.sb, m, g.off, g.len)) {
        m_freem(m);
        return nullptr;
    }
    if (g.off + g.len == g.count) g.flags |= TH_PUSH;
    return m;
}

// The ECN marks: ECE|CWR on the SYN that offers it, ECT on new data, CWR
// on the first new data after a reduction, ECE while the peer must hear of
// a congestion.
void build_ecn(const out_conn& c, out_seg& g) {
    struct tcpcb* tp = c.tp;
    g.ecn = IPTOS_ECN_NOTECT;
    if (tp->state == TCPS_SYN_SENT && tcp_do_ecn) {
        if ((tp->flags & TCPF_SYN_RETRANSMITTED) == 0) {
            g.flags |= TH_ECE | TH_CWR;
            tp->ecn_retries = static_cast<uint8_t>(tcp_ecn_maxretries);
        } else if (tp->ecn_retries > 0) {
            g.flags |= TH_ECE | TH_CWR;
            tp->ecn_retries--;
        }
    }
    if (tp->flags & TCPF_ECN_ON) {
        if (g.len > 0 && SEQ_GEQ(tp->snd_nxt, tp->snd_max) && !(tp->force_send && g.len == 1)) {
            g.ecn = IPTOS_ECN_ECT0;
            tcp_statinc(TCP_STAT_ECN_ECT);
            // CWR rides on new data (RFC 3168 6.1.2).
            if (tp->flags & TCPF_ECN_SEND_CWR) {
                g.flags |= TH_CWR;
                tp->flags &= ~TCPF_ECN_SEND_CWR;
            }
        }
        if (tp->flags & TCPF_ECN_SEND_ECE) g.flags |= TH_ECE;
    }
}

// The TCP header from the connection's template: sequence, ACK, options,
// window, urgent pointer, flags and the checksum's start.
// softnet_lock is held, the socket's lock under another name.
void build_header(const out_conn& c, out_seg& g, const uint8_t* opt, struct mbuf* m) NO_THREAD_SAFETY_ANALYSIS {
    struct tcpcb* tp = c.tp;
    struct socket* so = c.so;
    const int hdrlen = c.hdrlen;
    const long len = g.len;
    m->m_pkthdr.rcvif = nullptr;
    m->m_pkthdr.pktlen = g.hdr + static_cast<int>(len);
    if (tp->hdr_template == nullptr || tp->hdr_template->m_len < hdrlen) panic("tcp_output");
    memcpy(mtod(m, uint8_t*), mtod(tp->hdr_template, uint8_t*), static_cast<size_t>(hdrlen));
    auto* th = reinterpret_cast<struct tcphdr*>(mtod(m, uint8_t*) + hdrlen - sizeof(struct tcphdr));

    build_ecn(c, g);

    g.rxmit_advanced = false;
    if (g.sack_rxmit) {
        th->th_seq = htonl(g.p->sh_rxmit);
        g.p->sh_rxmit += static_cast<uint32_t>(len);
        g.rxmit_advanced = true;
    } else if (len > 0 || (g.flags & (TH_SYN | TH_FIN)) || tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        th->th_seq = htonl(tp->snd_nxt);
    } else {
        th->th_seq = htonl(tp->snd_max);
    }
    th->th_ack = htonl(tp->rcv_nxt);
    if (g.optlen > 0) {
        memcpy(th + 1, opt, static_cast<size_t>(g.optlen));
        th->th_off = static_cast<uint8_t>((sizeof(struct tcphdr) + static_cast<size_t>(g.optlen)) >> 2);
    }

    // Silly-window avoidance, and never shrink what was offered.
    long w = g.rwin < 0 ? 0 : g.rwin;
    if (w < static_cast<long>(so->so_rcv.sb_hiwat / 4) && w < static_cast<long>(c.ss.rx)) w = 0;
    if (w > g.maxrwin) w = g.maxrwin;
    const long offered = SEQ_SUB(tp->rcv_adv_edge, tp->rcv_nxt);
    if (w < offered) w = offered;
    g.w = w;
    const uint16_t wire_win = static_cast<uint16_t>((static_cast<unsigned long>(w) >> tp->rcv_wind_shift) & 0xffff);
    th->th_win = htons(wire_win);
    if (wire_win == 0) tp->zero_win_sent++;

    if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
        uint32_t urp = tp->snd_up - tp->snd_nxt;
        if (urp > 65535) urp = 65535;
        th->th_urp = htons(static_cast<uint16_t>(urp));
        g.flags |= TH_URG;
    } else {
        tp->snd_up = tp->snd_una;  // dragged along
    }
    th->th_flags = static_cast<uint8_t>(g.flags);

    m->m_pkthdr.csum_data = offsetof(struct tcphdr, th_sum);
    if (!g.tso) {
        m->m_pkthdr.csum_flags = tp->family == AF_INET ? M_CSUM_TCPv4 : M_CSUM_TCPv6;
        if (const uint32_t tl = static_cast<uint32_t>(len) + static_cast<uint32_t>(g.optlen)) {
            uint32_t sum = uint32_t{th->th_sum} + htons(static_cast<uint16_t>(tl));
            sum = (sum & 0xffff) + (sum >> 16);
            th->th_sum = static_cast<uint16_t>(sum);
        }
    } else {
        m->m_pkthdr.segsz = g.seglen;
        m->m_pkthdr.csum_flags = tp->family == AF_INET ? M_CSUM_TSOv4 : M_CSUM_TSOv6;
    }
}

// ---- Timers.

// snd_nxt and snd_max past the segment, an RTT timed, and the retransmit
// or persist timer running for what is now outstanding.
// softnet_lock is held, the socket's lock under another name.
void advance_and_arm(const out_conn& c, const out_seg& g) NO_THREAD_SAFETY_ANALYSIS {
    struct tcpcb* tp = c.tp;
    const long len = g.len;
    if (tp->force_send && tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        // A probe while persisting: the window edge moves, snd_nxt stays.
        if (SEQ_GT(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_max))
            tp->snd_max = tp->snd_nxt + static_cast<uint32_t>(len);
        return;
    }
    const tcp_seq startseq = tp->snd_nxt;
    if (!g.sack_rxmit) {
        if (g.flags & (TH_SYN | TH_FIN)) tp->snd_nxt++;
        tp->snd_nxt += static_cast<uint32_t>(len);
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
            tp->snd_max = tp->snd_nxt;
            if (tp->rtt_start == 0) {
                tp->rtt_start = tcp_now;
                tp->rtt_seq = startseq;
                tcp_statinc(TCP_STAT_SEGSTIMED);
            }
        }
    }
    if (tcp_timer_isarmed(tp, TCPT_REXMT)) return;
    if ((g.sack_rxmit && tp->snd_nxt != tp->snd_max) || tp->snd_nxt != tp->snd_una) {
        if (tcp_timer_isarmed(tp, TCPT_PERSIST)) {
            tcp_timer_disarm(tp, TCPT_PERSIST);
            tp->rexmt_shift = 0;
        }
        tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    } else if (len == 0 && c.so->so_snd.sb_cc != 0 && !tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        tp->rexmt_shift = 0;
        tcp_setpersist(tp);
    }
}

// ---- Sending.

// The IP header's own fields, and the packet to IP or IPv6.
int send_packet(const out_conn& c, const out_seg& g, struct mbuf* m) {
    struct tcpcb* tp = c.tp;
    struct socket* so = c.so;
    const int mtudisc_flag = tp->mtudisc ? IP_MTUDISC : 0;
    const int dontroute = so->so_options & SO_DONTROUTE;
    if (tp->family == AF_INET) {
        auto* ip = mtod(m, struct ip*);
        ip->ip_len = htons(static_cast<uint16_t>(g.hdr + g.len));
        if (c.inp != nullptr) {
            ip->ip_ttl = c.inp->ip_template.ip_ttl;
            ip->ip_tos = static_cast<uint8_t>(c.inp->ip_template.ip_tos | g.ecn);
        } else {
            ip->ip_ttl = static_cast<uint8_t>(in6_selecthlim(c.in6p, nullptr));
            ip->ip_tos = g.ecn;
        }
        return ip_output(m, c.inp != nullptr ? c.inp->options : nullptr, c.ro, mtudisc_flag | dontroute, nullptr, so);
    }
    auto* ip6 = mtod(m, struct ip6_hdr*);
    ip6->ip6_nxt = IPPROTO_TCP;
    struct rtentry* vrt = rtcache_validate(c.ro);
    ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(c.in6p, vrt != nullptr ? vrt->rt_ifp : nullptr));
    ip6->ip6_flow |= htonl(static_cast<uint32_t>(g.ecn) << 20);
    ip6->ip6_plen = htons(static_cast<uint16_t>(g.hdr + g.len - sizeof(struct ip6_hdr)));
    return ip6_output(m, c.in6p->output_options, c.ro, dontroute, nullptr, so, nullptr);
}

// The segment did not go: the hole gives its bytes back and the delayed
// ACK stays due; what the caller is told.
int send_failed(const out_conn& c, const out_seg& g, int error) {
    struct tcpcb* tp = c.tp;
    if (g.rxmit_advanced) g.p->sh_rxmit -= static_cast<uint32_t>(g.len);
    if (tp->flags & TCPF_DELAYED_ACK) callout_reset(&tp->delack_callout, tcp_delack_ticks, tcp_delack, tp);
    if (error == ENOBUFS) {
        tcp_statinc(TCP_STAT_SELFQUENCH);
        if (c.inp != nullptr) tcp_quench(c.inp, 0);
        if (c.in6p != nullptr) tcp6_quench(c.in6p, 0);
        return 0;
    }
    if ((error == EHOSTUNREACH || error == ENETDOWN) && TCPS_HAVERCVDSYN(tp->state)) {
        tp->soft_error = static_cast<int16_t>(error);
        return 0;
    }
    return error;
}

// The segment went: the window offered and the ACK it carried.
void note_sent(const out_conn& c, const out_seg& g) {
    struct tcpcb* tp = c.tp;
    const uint32_t sent = static_cast<uint32_t>(g.hdr + g.len);
    if (tp->pmtu_mtu_sent < sent) tp->pmtu_mtu_sent = sent;
    tcp_statinc(TCP_STAT_SNDTOTAL);
    if (tp->flags & TCPF_DELAYED_ACK) tcp_statinc(TCP_STAT_DELACK);
    if (g.w > 0 && SEQ_GT(tp->rcv_nxt + static_cast<uint32_t>(g.w), tp->rcv_adv_edge))
        tp->rcv_adv_edge = tp->rcv_nxt + static_cast<uint32_t>(g.w);
    tp->last_ack_sent = tp->rcv_nxt;
    tp->flags &= ~TCPF_ACK_NOW;
    if (tp->flags & TCPF_DELAYED_ACK) {
        tp->flags &= ~TCPF_DELAYED_ACK;
        callout_stop(&tp->delack_callout);
    }
}

}  // namespace

extern "C" {

int tcp_output(struct tcpcb* tp) {
    out_conn c;
    if (int error = output_begin(tp, c)) return error;
    int maxburst = kMaxBurst;
    for (;;) {
        out_seg g;
        if (!decide(c, g)) return 0;
        uint8_t opt[MAX_TCPOPTLEN];
        build_options(c, g, opt);
        g.w = 0;
        int error = ENOBUFS;
        if (struct mbuf* m = build_packet(c, g)) {
            build_header(c, g, opt, m);
            advance_and_arm(c, g);
            error = send_packet(c, g, m);
        } else {
            g.rxmit_advanced = false;
        }
        if (error != 0) return send_failed(c, g, error);
        note_sent(c, g);
        if (!g.sendalot) return 0;
        if (tp->congctl != &tcp_reno_ctl && --maxburst <= 0) return 0;
    }
}

}  // extern "C"
