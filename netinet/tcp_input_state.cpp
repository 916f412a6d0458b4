// The connection state machine of TCP input (RFC 9293 order: sequence
// check, RST, SYN, ACK, URG, data, FIN) with RFC 7323 timestamps, RFC
// 5961 challenge acknowledgements, header prediction for bulk transfer,
// delayed ACKs, receive-buffer autosizing and the hand-over of finished
// connections to the TIME_WAIT vestiges.

#include <stddef.h>
#include <stdint.h>

#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_congctl.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_input_private.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace tcp_in {

namespace {

// 24 days of slow ticks: older timestamps and RTT samples are not trusted.
constexpr uint32_t kPawsIdle = 24u * 24 * 60 * 60 * PR_SLOWHZ;
static_assert(kPawsIdle == 4147200);

uint32_t initial_window(const struct tcpcb* tp) {
    int iw = tcp_init_win;
    bool local = false;
    if (tp->inpcb != nullptr)
        local = in_localaddr(inpcb_faddr(tp->inpcb)) != 0;
    else if (tp->in6pcb != nullptr)
        local = in6_localaddr(&in6pcb_faddr(tp->in6pcb)) != 0;
    if (local) iw = tcp_init_win_local;
    if (iw < 0) iw = 0;
    if (iw > 10) iw = 10;
    const uint32_t mss = tp->peer_mss;
    const uint32_t floor = 2 * mss > static_cast<uint32_t>(tcp_init_win_max[iw])
                               ? 2 * mss
                               : static_cast<uint32_t>(tcp_init_win_max[iw]);
    const uint32_t want = static_cast<uint32_t>(iw) * mss;
    return want < floor ? want : floor;
}

void drop(segment& s) { m_freem(s.m); }

// Acknowledge at once; never in answer to a RST.
void acknowledge(struct tcpcb* tp, segment& s) {
    const bool rst = (s.th->th_flags & TH_RST) != 0;
    m_freem(s.m);
    if (rst) return;
    tp->flags |= TCPF_ACK_NOW;
    (void)tcp_output(tp);
}

// A challenge (RFC 5961): an ACK, also for a RST, within the drop-and-
// acknowledge limit.
void limited_acknowledge(struct tcpcb* tp, segment& s) {
    m_freem(s.m);
    if (!ppsratecheck(&tcp_ackdrop_ppslim_last, &tcp_ackdrop_ppslim_count, tcp_ackdrop_ppslim)) return;
    tp->flags |= TCPF_ACK_NOW;
    (void)tcp_output(tp);
}

void adopt_window_shifts(struct tcpcb* tp) {
    if ((tp->flags & (TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED)) ==
        (TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED)) {
        tp->snd_wind_shift = tp->req_snd_shift;
        tp->rcv_wind_shift = tp->req_rcv_shift;
    }
}

// Send-buffer bookkeeping common to both ACK paths once acked bytes left.
void note_acked_pmtu(struct tcpcb* tp, tcp_seq ack, uint32_t acked) {
    if ((tp->flags & TCPF_PMTU_PENDING) && SEQ_GT(ack, tp->pmtu_icmp_seq)) tp->flags &= ~TCPF_PMTU_PENDING;
    if (acked > tp->pmtu_mss_acked) tp->pmtu_mss_acked = acked;
}

void rtt_sample(struct tcpcb* tp, tcp_seq ack, uint32_t ts_rtt) {
    if (ts_rtt != 0)
        tcp_xmit_timer(tp, ts_rtt - 1);
    else if (tp->rtt_start != 0 && SEQ_GT(ack, tp->rtt_seq))
        tcp_xmit_timer(tp, tcp_now - tp->rtt_start);
}

bool reass_empty(const struct tcpcb* tp) { return tp->reass_queue.tqh_first == nullptr; }

// Header prediction: a pure ACK of new data, or in-sequence data with
// nothing queued, on an established connection.  true when it took the
// segment.
// softnet_lock is held, the socket's lock under another name.
bool predict(struct tcpcb* tp, struct socket* so, segment& s, uint32_t ts_rtt) NO_THREAD_SAFETY_ANALYSIS {
    struct tcphdr* th = s.th;
    if (s.tlen == 0) {
        if (!(SEQ_GT(th->th_ack, tp->snd_una) && SEQ_LEQ(th->th_ack, tp->snd_max) && tp->cwnd >= tp->snd_wnd &&
              tp->partial_acks < 0))
            return false;
        rtt_sample(tp, th->th_ack, ts_rtt);
        const uint32_t acked = th->th_ack - tp->snd_una;
        tcp_statadd(TCP_STAT_RCVACKBYTE, acked);
        tcp_statinc(TCP_STAT_PREDACK);
        tcp_statinc(TCP_STAT_RCVACKPACK);
        nd6_hint(tp);
        if (static_cast<int64_t>(acked) > static_cast<int64_t>(tp->sndhint_data_off) - tp->sndhint_mbuf_off)
            tp->t_lastm = nullptr;
        sbdrop(&so->so_snd, static_cast<int>(acked));
        tp->sndhint_data_off -= static_cast<int>(acked);
        note_acked_pmtu(tp, th->th_ack, acked);
        if (SEQ_GT(th->th_ack, tp->rexmt_high)) tp->rexmt_high = th->th_ack;
        tp->snd_una = tp->snd_fack = th->th_ack;
        m_freem(s.m);
        if (tp->snd_una == tp->snd_max)
            tcp_timer_disarm(tp, TCPT_REXMT);
        else if (!tcp_timer_isarmed(tp, TCPT_PERSIST))
            tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
        sowwakeup(so);
        if (so->so_snd.sb_cc != 0) (void)tcp_output(tp);
        return true;
    }
    if (th->th_ack != tp->snd_una || !reass_empty(tp) || s.tlen > sbspace(&so->so_rcv)) return false;
    tp->rcv_nxt += static_cast<uint32_t>(s.tlen);
    tcp_statinc(TCP_STAT_PREDDAT);
    tcp_statinc(TCP_STAT_RCVPACK);
    tcp_statadd(TCP_STAT_RCVBYTE, static_cast<uint64_t>(s.tlen));
    nd6_hint(tp);
    // Grow the receive buffer when more than 7/8 of it filled within one
    // timestamp tick of the peer's echo.
    u_long newsize = 0;
    if (tcp_do_autorcvbuf && s.opti.ts_ecr != 0 && (so->so_rcv.sb_flags & SB_AUTOSIZE)) {
        if (tp->rcvbuf_auto_ts < s.opti.ts_ecr && s.opti.ts_ecr - tp->rcvbuf_auto_ts <= 1) {
            const u_long hiwat = so->so_rcv.sb_hiwat;
            if (tp->rcvbuf_auto_count > (hiwat / 8) * 7 && hiwat < static_cast<u_long>(tcp_autorcvbuf_max)) {
                newsize = hiwat + static_cast<u_long>(tcp_autorcvbuf_inc);
                if (newsize > static_cast<u_long>(tcp_autorcvbuf_max)) newsize = static_cast<u_long>(tcp_autorcvbuf_max);
            }
            tp->rcvbuf_auto_count = 0;
            tp->rcvbuf_auto_ts = 0;
        } else {
            tp->rcvbuf_auto_count += static_cast<uint32_t>(s.tlen);
        }
    }
    if (so->so_state & SS_CANTRCVMORE) {
        m_freem(s.m);
    } else {
        if (newsize != 0 && sbreserve(&so->so_rcv, newsize, so) == 0) so->so_rcv.sb_flags &= ~SB_AUTOSIZE;
        m_adj(s.m, s.hdroptlen);
        sbappendstream(&so->so_rcv, s.m);
    }
    sorwakeup(so);
    tcp_setup_ack(tp, th);
    if (tp->flags & TCPF_ACK_NOW) (void)tcp_output(tp);
    return true;
}

// Trims front duplicates off the segment; true when it was consumed.
bool trim_front(struct tcpcb* tp, segment& s, bool* dupseg) {
    struct tcphdr* th = s.th;
    int32_t todrop = SEQ_SUB(tp->rcv_nxt, th->th_seq);
    if (todrop <= 0) return false;
    if (th->th_flags & TH_SYN) {
        skip_syn(th);
        todrop--;
    }
    if (todrop > s.tlen || (todrop == s.tlen && (th->th_flags & TH_FIN) == 0)) {
        if (th->th_flags & TH_RST) {
            drop(s);
            return true;
        }
        tp->flags |= TCPF_ACK_NOW;
        tcp_statinc(TCP_STAT_RCVDUPPACK);
        tcp_statadd(TCP_STAT_RCVDUPBYTE, static_cast<uint64_t>(s.tlen));
        th->th_flags &= ~TH_FIN;
        todrop = s.tlen;
        *dupseg = true;
    } else {
        if ((th->th_flags & TH_RST) && th->th_seq != tp->rcv_nxt) {
            limited_acknowledge(tp, s);
            return true;
        }
        tcp_statinc(TCP_STAT_RCVPARTDUPPACK);
        tcp_statadd(TCP_STAT_RCVPARTDUPBYTE, static_cast<uint64_t>(todrop));
    }
    // A window or keepalive probe one below rcv_nxt, or an old SYN, repeats
    // no data: an empty block would report a duplicate that never came.
    if (todrop > 0) tcp_new_dsack(tp, th->th_seq, static_cast<uint32_t>(todrop));
    s.hdroptlen += todrop;
    th->th_seq += static_cast<uint32_t>(todrop);
    s.tlen -= todrop;
    if (todrop < th->th_urp) {
        th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
    } else {
        th->th_urp = 0;
        th->th_flags &= ~TH_URG;
    }
    return false;
}

// Where a segment's processing goes on after a step.
enum class next {
    done,           // consumed
    relookup,       // the block was closed: look the segment up again
    go_on,          // the next check
    window_update,  // the send window, urgent data, data and FIN
    urgent,         // urgent data, data and FIN
};

// What the steps of one segment hand on to the later ones.
struct pass {
    uint32_t ts_rtt;     // the timestamp echo's RTT sample plus one, or 0
    bool need_output;    // the send window opened or everything was acked
    bool dupseg;         // the data repeated what came before
};

// Every segment: the idle timers, the options, SACK holes, ECN; the RTT
// sample the timestamp echo gives.
uint32_t every_segment(struct tcpcb* tp, segment& s) {
    struct tcphdr* th = s.th;
    tp->last_rcv_time = tcp_now;
    if (TCPS_HAVEESTABLISHED(tp->state)) tcp_timer_arm(tp, TCPT_KEEP, tp->keep_idle);
    tp->sack_rcv_flags &= ~TCPSACK_NEWLY_SACKED;
    if (s.optp != nullptr) (void)tcp_dooptions(tp, s.optp, s.optlen, th, &s.opti);
    if (tp->flags & TCPF_SACK_ON) tcp_del_sackholes(tp, th);
    if (tp->flags & TCPF_ECN_ON) {
        if (th->th_flags & TH_CWR) tp->flags &= ~TCPF_ECN_SEND_ECE;
        switch (s.iptos & 0x3) {
            case 0x2:
                tcp_statinc(TCP_STAT_ECN_ECT);
                break;
            case 0x3:
                tp->flags |= TCPF_ECN_SEND_ECE;
                tcp_statinc(TCP_STAT_ECN_CE);
                break;
            default:
                break;
        }
        if ((th->th_flags & TH_ECE) && SEQ_GEQ(tp->snd_una, tp->recover)) tp->congctl->cong_exp(tp);
    }
    uint32_t ts_rtt = 0;
    if (s.opti.ts_present && s.opti.ts_ecr != 0) {
        ts_rtt = tcp_now - tp->ts_base - s.opti.ts_ecr + 1;
        if (ts_rtt > kPawsIdle) ts_rtt = 0;
    }
    return ts_rtt;
}

// Header prediction on an established connection; not for a segment
// telling of a loss.  true when it took the segment.
bool predicted(struct tcpcb* tp, struct socket* so, segment& s, uint32_t ts_rtt) {
    struct tcphdr* th = s.th;
    if (!(tp->state == TCPS_ESTABLISHED && (th->th_flags & static_cast<uint8_t>(~TH_PUSH)) == TH_ACK &&
          (tp->sack_rcv_flags & TCPSACK_NEWLY_SACKED) == 0 &&
          (!s.opti.ts_present || SEQ_GEQ(s.opti.ts_val, tp->ts_recent)) && th->th_seq == tp->rcv_nxt &&
          s.tiwin != 0 && s.tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_max))
        return false;
    if (s.opti.ts_present && SEQ_LEQ(th->th_seq, tp->last_ack_sent)) {
        tp->ts_recent_time = tcp_now;
        tp->ts_recent = s.opti.ts_val;
    }
    return predict(tp, so, s, ts_rtt);
}

// The receive window as it stands.
void receive_window(struct tcpcb* tp, struct socket* so) {
    long win = sbspace(&so->so_rcv);
    if (win < 0) win = 0;
    const int32_t adv = SEQ_SUB(tp->rcv_adv_edge, tp->rcv_nxt);
    tp->rcv_wnd = static_cast<uint32_t>(win > adv ? win : adv);
    tp->rcvbuf_auto_count = 0;
    tp->rcvbuf_auto_ts = 0;
}

// SYN-SENT: our SYN is out; this should answer it.
// softnet_lock is held, the socket's lock under another name.
next syn_sent(struct tcpcb* tp, struct socket* so, segment& s) NO_THREAD_SAFETY_ANALYSIS {
    struct tcphdr* th = s.th;
    const bool ack = (th->th_flags & TH_ACK) != 0;
    if (ack && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max))) {
        reply_reset(tp, s);
        return next::done;
    }
    if (th->th_flags & TH_RST) {
        if (ack) (void)tcp_drop(tp, ECONNREFUSED);
        drop(s);
        return next::done;
    }
    if ((th->th_flags & TH_SYN) == 0) {
        drop(s);
        return next::done;
    }
    if (ack) {
        tp->snd_una = th->th_ack;
        if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
        if (SEQ_LT(tp->rexmt_high, tp->snd_una)) tp->rexmt_high = tp->snd_una;
        tcp_timer_disarm(tp, TCPT_REXMT);
        if ((th->th_flags & TH_ECE) && tcp_do_ecn) {
            tp->flags |= TCPF_ECN_ON;
            tcp_statinc(TCP_STAT_ECN_SHS);
        }
    }
    tp->irs = th->th_seq;
    tp->rcv_nxt = tp->rcv_adv_edge = th->th_seq + 1;
    tp->flags |= TCPF_ACK_NOW;
    tcp_mss_from_peer(tp, s.opti.maxseg);
    tp->cwnd = (tp->flags & TCPF_SYN_RETRANSMITTED) ? tp->peer_mss : initial_window(tp);
    tcp_rmx_rtt(tp);
    if (ack) {
        tcp_statinc(TCP_STAT_CONNECTS);
        tcp_established(tp);
        soisconnected(so);
        adopt_window_shifts(tp);
        (void)tcp_reass_lock_try(tp);
        (void)tcp_reass(tp, nullptr, nullptr, &s.tlen);
        if (tp->rtt_start != 0) tcp_xmit_timer(tp, tcp_now - tp->rtt_start);
    } else {
        tp->state = TCPS_SYN_RECEIVED;
    }
    th->th_seq++;
    if (static_cast<uint32_t>(s.tlen) > tp->rcv_wnd) {
        const int todrop = s.tlen - static_cast<int>(tp->rcv_wnd);
        m_adj(s.m, -todrop);
        s.tlen = static_cast<int>(tp->rcv_wnd);
        th->th_flags &= ~TH_FIN;
        tcp_statinc(TCP_STAT_RCVPACKAFTERWIN);
        tcp_statadd(TCP_STAT_RCVBYTEAFTERWIN, static_cast<uint64_t>(todrop));
    }
    tp->snd_wl1 = th->th_seq - 1;
    tp->rcv_up = th->th_seq;
    return ack ? next::window_update : next::urgent;
}

// PAWS: a timestamp older than the last one echoed is a duplicate, unless
// the connection idled so long that the clock may have wrapped.
next paws(struct tcpcb* tp, segment& s) {
    struct tcphdr* th = s.th;
    if (static_cast<uint32_t>(tcp_now - tp->ts_recent_time) <= kPawsIdle) {
        tcp_statinc(TCP_STAT_RCVDUPPACK);
        tcp_statadd(TCP_STAT_RCVDUPBYTE, static_cast<uint64_t>(s.tlen));
        tcp_statinc(TCP_STAT_PAWSDROP);
        // Only what lies below rcv_nxt is held here; a block reaching
        // above it would tell the peer that data it must resend arrived.
        const int32_t held = SEQ_SUB(tp->rcv_nxt, th->th_seq);
        if (held > 0) tcp_new_dsack(tp, th->th_seq, static_cast<uint32_t>(held < s.tlen ? held : s.tlen));
        acknowledge(tp, s);
        return next::done;
    }
    tp->ts_recent = 0;
    return next::go_on;
}

// Data beyond the window is cut off; a segment wholly beyond it is a
// window probe, a new SYN for a connection in TIME-WAIT, or answered.
next trim_back(struct tcpcb* tp, segment& s) {
    struct tcphdr* th = s.th;
    const int32_t todrop = SEQ_SUB(th->th_seq + static_cast<uint32_t>(s.tlen), tp->rcv_nxt + tp->rcv_wnd);
    if (todrop <= 0) return next::go_on;
    tcp_statinc(TCP_STAT_RCVPACKAFTERWIN);
    if (todrop < s.tlen) {
        tcp_statadd(TCP_STAT_RCVBYTEAFTERWIN, static_cast<uint64_t>(todrop));
    } else {
        tcp_statadd(TCP_STAT_RCVBYTEAFTERWIN, static_cast<uint64_t>(s.tlen));
        if ((th->th_flags & TH_SYN) && tp->state == TCPS_TIME_WAIT && SEQ_GT(th->th_seq, tp->rcv_nxt)) {
            (void)tcp_close(tp);
            return next::relookup;
        }
        if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
            tp->flags |= TCPF_ACK_NOW;
            tcp_statinc(TCP_STAT_RCVWINPROBE);
        } else {
            acknowledge(tp, s);
            return next::done;
        }
    }
    m_adj(s.m, -todrop);
    s.tlen -= todrop;
    th->th_flags &= ~(TH_PUSH | TH_FIN);
    return next::go_on;
}

// The sequence checks of a synchronized connection: the SYN-ACK's ACK,
// PAWS, both ends of the window, data nobody will read; the timestamp to
// echo.
next check_sequence(struct tcpcb* tp, struct socket* so, segment& s, pass& p) {
    struct tcphdr* th = s.th;
    // Our SYN-ACK is out; an ACK must acknowledge it.
    if (tp->state == TCPS_SYN_RECEIVED && (th->th_flags & TH_ACK) &&
        (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max))) {
        reply_reset(tp, s);
        return next::done;
    }
    if (s.opti.ts_present && (th->th_flags & TH_RST) == 0 && tp->ts_recent != 0 &&
        SEQ_LT(s.opti.ts_val, tp->ts_recent) && paws(tp, s) == next::done)
        return next::done;
    if (trim_front(tp, s, &p.dupseg)) return next::done;
    // Data for a socket nobody can read any more.
    if ((so->so_state & SS_NOFDREF) && tp->state > TCPS_CLOSE_WAIT && s.tlen != 0) {
        (void)tcp_close(tp);
        tcp_statinc(TCP_STAT_RCVAFTERCLOSE);
        reply_reset(nullptr, s);
        return next::done;
    }
    if (next n = trim_back(tp, s); n != next::go_on) return n;
    if (s.opti.ts_present && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
        SEQ_LEQ(tp->last_ack_sent,
                th->th_seq + static_cast<uint32_t>(s.tlen) + ((th->th_flags & (TH_SYN | TH_FIN)) ? 1 : 0))) {
        tp->ts_recent = s.opti.ts_val;
        tp->ts_recent_time = tcp_now;
    }
    return next::go_on;
}

// An acceptable RST: how it ends the connection in each state.
void reset_by_state(struct tcpcb* tp, struct socket* so) {
    switch (tp->state) {
        case TCPS_SYN_RECEIVED:
            so->so_error = ECONNREFUSED;
            break;
        case TCPS_ESTABLISHED:
        case TCPS_CLOSE_WAIT:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
            so->so_error = ECONNRESET;
            break;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
        case TCPS_TIME_WAIT:
            (void)tcp_close(tp);
            return;
        default:
            return;
    }
    tp->state = TCPS_CLOSED;
    tcp_statinc(TCP_STAT_DROPS);
    (void)tcp_close(tp);
}

// RST, SYN, and a segment without ACK.
next control_bits(struct tcpcb* tp, struct socket* so, segment& s) {
    struct tcphdr* th = s.th;
    if (th->th_flags & TH_RST) {
        if (th->th_seq != tp->rcv_nxt) {
            limited_acknowledge(tp, s);
            return next::done;
        }
        reset_by_state(tp, so);
        drop(s);
        return next::done;
    }
    if (th->th_flags & TH_SYN) {
        if (th->th_seq == tp->rcv_nxt)
            (void)tcp_respond(tp, s.m, s.m, th, 0, th->th_ack - 1, TH_ACK);
        else
            limited_acknowledge(tp, s);
        return next::done;
    }
    if ((th->th_flags & TH_ACK) == 0) {
        if (tp->flags & TCPF_ACK_NOW)
            acknowledge(tp, s);
        else
            drop(s);
        return next::done;
    }
    return next::go_on;
}

// SYN-RECEIVED: the ACK of our SYN-ACK establishes the connection.
// softnet_lock is held, the socket's lock under another name.
next syn_received(struct tcpcb* tp, struct socket* so, segment& s) NO_THREAD_SAFETY_ANALYSIS {
    struct tcphdr* th = s.th;
    if (SEQ_GT(tp->snd_una, th->th_ack) || SEQ_GT(th->th_ack, tp->snd_max)) {
        reply_reset(tp, s);
        return next::done;
    }
    tcp_statinc(TCP_STAT_CONNECTS);
    soisconnected(so);
    tcp_established(tp);
    adopt_window_shifts(tp);
    (void)tcp_reass_lock_try(tp);
    (void)tcp_reass(tp, nullptr, nullptr, &s.tlen);
    tp->snd_wl1 = th->th_seq - 1;
    return next::go_on;
}

// A duplicate or old acknowledgement.  One that tells of data newly held
// above snd_una is a duplicate (RFC 6675) even when it carries data, a new
// window or repeats old data: the peer's own data, or its probe, is then
// the only word of a loss, and ignoring it left the loss to the
// retransmit timer.
next duplicate_ack(struct tcpcb* tp, segment& s, const pass& p) {
    struct tcphdr* th = s.th;
    const bool sacked = (tp->flags & TCPF_SACK_ON) && (tp->sack_rcv_flags & TCPSACK_NEWLY_SACKED);
    const bool pure = s.tlen == 0 && !p.dupseg && s.tiwin == tp->snd_wnd;
    if (s.tlen != 0 && !sacked) {
        if (th->th_seq == tp->rcv_nxt || SEQ_GEQ(th->th_ack, tp->snd_una - tp->max_peer_wnd))
            return next::window_update;
        acknowledge(tp, s);
        return next::done;
    }
    if (!pure && !sacked) return next::window_update;
    tcp_statinc(TCP_STAT_RCVDUPACK);
    if (!tcp_timer_isarmed(tp, TCPT_REXMT) || th->th_ack != tp->snd_una) {
        tp->dup_acks = 0;
        return next::window_update;
    }
    // In recovery too each duplicate counts: one more segment has left
    // the network, so one more may go (the window grows by one
    // segment).  Counted only outside recovery, dup_acks would stay at
    // the threshold and nothing would go until the next partial ACK:
    // without that ACK clock a lost retransmission or a small window
    // ends in a timeout.
    if (tp->dup_acks < INT16_MAX) tp->dup_acks++;
    if (tp->partial_acks < 0) {
        if (tp->dup_acks == tcprexmtthresh ||
            ((tp->flags & TCPF_SACK_ON) &&
             SEQ_SUB(tp->snd_fack, th->th_ack) > static_cast<int32_t>(tp->seg_size) * tcprexmtthresh)) {
            if (tp->congctl->fast_retransmit(tp, th) != 0 || !pure) return next::window_update;
            drop(s);
            return next::done;
        }
    }
    if (tp->dup_acks > tcprexmtthresh) {
        tp->cwnd += tp->seg_size;
        (void)tcp_output(tp);
        if (!pure) return next::window_update;
        drop(s);
        return next::done;
    }
    return next::window_update;
}

// What an ACK of new data does in each closing state.
next acked_by_state(struct tcpcb* tp, struct socket* so, segment& s, bool ourfinisacked) {
    switch (tp->state) {
        case TCPS_FIN_WAIT_1:
            if (ourfinisacked) {
                if (so->so_state & SS_CANTRCVMORE) {
                    soisdisconnected(so);
                    if (tp->max_idle != 0) tcp_timer_arm(tp, TCPT_2MSL, tp->max_idle);
                }
                tp->state = TCPS_FIN_WAIT_2;
            }
            break;
        case TCPS_CLOSING:
            if (ourfinisacked) {
                tp->state = TCPS_TIME_WAIT;
                tcp_canceltimers(tp);
                tcp_timer_arm(tp, TCPT_2MSL, 2 * tp->msl);
                soisdisconnected(so);
            }
            break;
        case TCPS_LAST_ACK:
            if (ourfinisacked) {
                (void)tcp_close(tp);
                drop(s);
                return next::done;
            }
            break;
        case TCPS_TIME_WAIT:
            tcp_timer_arm(tp, TCPT_2MSL, 2 * tp->msl);
            acknowledge(tp, s);
            return next::done;
        default:
            break;
    }
    return next::window_update;
}

// An acknowledgement of new data: the RTT, the timers, the congestion
// window and the send buffer.
// softnet_lock is held, the socket's lock under another name.
next new_ack(struct tcpcb* tp, struct socket* so, segment& s, pass& p) NO_THREAD_SAFETY_ANALYSIS {
    struct tcphdr* th = s.th;
    tp->congctl->fast_retransmit_newack(tp, th);
    if (SEQ_GT(th->th_ack, tp->snd_max)) {
        tcp_statinc(TCP_STAT_RCVACKTOOMUCH);
        acknowledge(tp, s);
        return next::done;
    }
    const uint32_t acked = th->th_ack - tp->snd_una;
    tcp_statinc(TCP_STAT_RCVACKPACK);
    tcp_statadd(TCP_STAT_RCVACKBYTE, acked);
    rtt_sample(tp, th->th_ack, p.ts_rtt);
    if (th->th_ack == tp->snd_max) {
        tcp_timer_disarm(tp, TCPT_REXMT);
        p.need_output = true;
    } else if (!tcp_timer_isarmed(tp, TCPT_PERSIST)) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    }
    tp->congctl->newack(tp, th);
    nd6_hint(tp);
    const u_long held = so->so_snd.sb_cc;
    bool ourfinisacked;
    if (acked > held) {
        // Everything sent and our FIN too.
        tp->snd_wnd = tp->snd_wnd > held ? tp->snd_wnd - static_cast<uint32_t>(held) : 0;
        sbdrop(&so->so_snd, static_cast<int>(held));
        ourfinisacked = true;
    } else {
        if (static_cast<int64_t>(acked) > static_cast<int64_t>(tp->sndhint_data_off) - tp->sndhint_mbuf_off)
            tp->t_lastm = nullptr;
        sbdrop(&so->so_snd, static_cast<int>(acked));
        tp->sndhint_data_off -= static_cast<int>(acked);
        tp->snd_wnd = acked >= tp->snd_wnd ? 0 : tp->snd_wnd - acked;
        ourfinisacked = false;
    }
    sowwakeup(so);
    note_acked_pmtu(tp, th->th_ack, acked);
    if (SEQ_LT(tp->snd_fack, th->th_ack)) tp->snd_fack = th->th_ack;
    if (SEQ_LT(tp->snd_nxt, th->th_ack)) tp->snd_nxt = th->th_ack;
    tp->snd_una = th->th_ack;
    if (SEQ_LT(tp->rexmt_high, th->th_ack)) tp->rexmt_high = th->th_ack;
    return acked_by_state(tp, so, s, ourfinisacked);
}

// Every state past SYN-SENT: the sequence checks, the control bits and
// the acknowledgement.
next synchronized(struct tcpcb* tp, struct socket* so, segment& s, pass& p) {
    if (next n = check_sequence(tp, so, s, p); n != next::go_on) return n;
    if (next n = control_bits(tp, so, s); n != next::go_on) return n;
    if (tp->state == TCPS_SYN_RECEIVED && syn_received(tp, so, s) == next::done) return next::done;
    if (SEQ_LEQ(s.th->th_ack, tp->snd_una)) return duplicate_ack(tp, s, p);
    return new_ack(tp, so, s, p);
}

// The send window from a newer segment, or a larger window from the same.
void window_update(struct tcpcb* tp, segment& s, pass& p) {
    struct tcphdr* th = s.th;
    if ((th->th_flags & TH_ACK) &&
        (SEQ_LT(tp->snd_wl1, th->th_seq) ||
         (tp->snd_wl1 == th->th_seq &&
          (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && s.tiwin > tp->snd_wnd))))) {
        if (s.tlen == 0 && tp->snd_wl2 == th->th_ack && s.tiwin > tp->snd_wnd) tcp_statinc(TCP_STAT_RCVWINUPD);
        tp->snd_wnd = s.tiwin;
        tp->snd_wl1 = th->th_seq;
        tp->snd_wl2 = th->th_ack;
        if (s.tiwin > tp->max_peer_wnd) tp->max_peer_wnd = s.tiwin;
        p.need_output = true;
    }
}

// The urgent pointer: a new mark for the reader, and the urgent byte out
// of the stream unless it is read inline.
// softnet_lock is held, the socket's lock under another name.
void urgent_input(struct tcpcb* tp, struct socket* so, segment& s) NO_THREAD_SAFETY_ANALYSIS {
    struct tcphdr* th = s.th;
    if (!((th->th_flags & TH_URG) && th->th_urp != 0 && !TCPS_HAVERCVDFIN(tp->state))) {
        if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) tp->rcv_up = tp->rcv_nxt;
        return;
    }
    if (th->th_urp + so->so_rcv.sb_cc > sb_max) {
        th->th_urp = 0;
        th->th_flags &= ~TH_URG;
        return;
    }
    if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
        tp->rcv_up = th->th_seq + th->th_urp;
        so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
        if (so->so_oobmark == 0) so->so_state |= SS_RCVATMARK;
        sohasoutofband(so);
        tp->oob_flags &= ~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    }
    // Only a pointer within this segment's data names a byte of it.
    if (th->th_urp <= s.tlen && (so->so_options & SO_OOBINLINE) == 0) tcp_pulloutofband(so, th, s.m, s.hdroptlen);
}

// The data to the socket, in order at once or through reassembly; the
// FIN flag once everything before it is in.
int data_input(struct tcpcb* tp, struct socket* so, segment& s) {
    struct tcphdr* th = s.th;
    if ((s.tlen == 0 && (th->th_flags & TH_FIN) == 0) || TCPS_HAVERCVDFIN(tp->state)) {
        m_freem(s.m);
        return 0;
    }
    (void)tcp_reass_lock_try(tp);
    if (th->th_seq == tp->rcv_nxt && reass_empty(tp) && tp->state == TCPS_ESTABLISHED) {
        tcp_setup_ack(tp, th);
        tp->rcv_nxt += static_cast<uint32_t>(s.tlen);
        const int fin = th->th_flags & TH_FIN;
        tcp_statinc(TCP_STAT_RCVPACK);
        tcp_statadd(TCP_STAT_RCVBYTE, static_cast<uint64_t>(s.tlen));
        nd6_hint(tp);
        if (so->so_state & SS_CANTRCVMORE) {
            m_freem(s.m);
        } else {
            m_adj(s.m, s.hdroptlen);
            sbappendstream(&so->so_rcv, s.m);
        }
        tp->flags &= ~TCPF_REASS_BUSY;
        sorwakeup(so);
        return fin;
    }
    m_adj(s.m, s.hdroptlen);
    const int fin = tcp_reass(tp, th, s.m, &s.tlen);
    tp->flags |= TCPF_ACK_NOW;
    return fin;
}

// The peer's FIN: the reader sees the end, and each state moves on.
void fin_by_state(struct tcpcb* tp, struct socket* so) {
    if (!TCPS_HAVERCVDFIN(tp->state)) {
        socantrcvmore(so);
        tp->flags |= TCPF_ACK_NOW;
        tp->rcv_nxt++;
    }
    switch (tp->state) {
        case TCPS_ESTABLISHED:
            tp->state = TCPS_CLOSE_WAIT;
            break;
        case TCPS_FIN_WAIT_1:
            tp->state = TCPS_CLOSING;
            break;
        case TCPS_FIN_WAIT_2:
            tp->state = TCPS_TIME_WAIT;
            tcp_canceltimers(tp);
            tcp_timer_arm(tp, TCPT_2MSL, 2 * tp->msl);
            soisdisconnected(so);
            break;
        case TCPS_TIME_WAIT:
            tcp_timer_arm(tp, TCPT_2MSL, 2 * tp->msl);
            break;
        default:
            break;
    }
}

// What is due goes out; a closed connection in TIME-WAIT nobody holds
// becomes a vestige.
void finish(struct tcpcb* tp, struct socket* so, const pass& p) {
    if (p.need_output || (tp->flags & TCPF_ACK_NOW)) (void)tcp_output(tp);
    if (tp->state == TCPS_TIME_WAIT && (so->so_state & SS_NOFDREF) && reass_empty(tp)) {
        const bool v4 = tp->family == AF_INET;
        const bool has_pcb = v4 ? tp->inpcb != nullptr : tp->in6pcb != nullptr;
        const int enable = v4 ? tcp4_vtw_enable : tcp6_vtw_enable;
        if (has_pcb && (enable & 0x1)) (void)vtw_add(tp->family, tp);
    }
}

}  // namespace

verdict connection_input(struct tcpcb* tp, struct socket* so, segment& s) {
    s.hdroptlen = s.toff + s.off;
    pass p{every_segment(tp, s), false, false};
    if (predicted(tp, so, s, p.ts_rtt)) return verdict::done;
    receive_window(tp, so);
    const next n = tp->state == TCPS_SYN_SENT ? syn_sent(tp, so, s) : synchronized(tp, so, s, p);
    if (n == next::done) return verdict::done;
    if (n == next::relookup) return verdict::relookup;
    if (n == next::window_update) window_update(tp, s, p);
    urgent_input(tp, so, s);
    const int fin = data_input(tp, so, s);
    if (fin && TCPS_HAVEESTABLISHED(tp->state)) fin_by_state(tp, so);
    finish(tp, so, p);
    return verdict::done;
}

}  // namespace tcp_in

extern "C" {

void tcp_setup_ack(struct tcpcb* tp, const struct tcphdr* th) {
    if ((tp->flags & TCPF_DELAYED_ACK) || (tcp_ack_on_push && (th->th_flags & TH_PUSH))) {
        tp->flags |= TCPF_ACK_NOW;
        return;
    }
    tp->flags |= TCPF_DELAYED_ACK;
    tcp_delack_arm(tp);
}

void tcp_pulloutofband(struct socket* so, const struct tcphdr* th, struct mbuf* m, int off) {
    int cnt = off + th->th_urp - 1;
    while (cnt >= 0) {
        if (m == nullptr) break;
        if (m->m_len > cnt) {
            char* cp = mtod(m, char*) + cnt;
            struct tcpcb* tp = sototcpcb(so);
            tp->oob_byte = static_cast<uint8_t>(*cp);
            tp->oob_flags |= TCPOOB_HAVEDATA;
            __builtin_memmove(cp, cp + 1, static_cast<size_t>(m->m_len - cnt - 1));
            m->m_len--;
            return;
        }
        cnt -= m->m_len;
        m = m->m_next;
    }
    panic("tcp_pulloutofband");
}

void nd6_hint(struct tcpcb* tp) {
    if (tp == nullptr || tp->in6pcb == nullptr || tp->family != AF_INET6) return;
    struct rtentry* rt = rtcache_validate(&tp->in6pcb->route);
    if (rt != nullptr) nd6_nud_hint(rt, nullptr, 0);
}

}  // extern "C"
